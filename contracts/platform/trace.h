// Call traces and failure injection shared by every platform stand-in.
//
// Each stand-in records one line per call in a named trace ("loader",
// "registry", "dv", ...) that tests read back, and asks shouldFail() at
// each point where the real platform can fail, so tests can make the n-th
// call, or every call, of a point fail.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#define ZEL_HOST_API __attribute__((visibility("default")))

namespace host {

class ZEL_HOST_API CallTrace {
public:
    explicit CallTrace(std::string name);
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    const std::string& name() const { return name_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }

    void record(std::string line);
    // printf-style; formats only when the trace is on.
    void recordf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::vector<std::string> lines() const;
    // Lines that start with `prefix`, in order.
    std::vector<std::string> linesStartingWith(std::string_view prefix) const;
    std::size_t size() const;
    void clear();

private:
    std::string name_;
    volatile bool enabled_ = true;
};

// Records one line in two traces (a stand-in's own and one shared by several
// stand-ins, so a test can read the order of calls across them); formats
// only when either trace is on.
ZEL_HOST_API void recordInBoth(CallTrace& first, CallTrace& second, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZEL_HOST_API void recordInBothV(CallTrace& first, CallTrace& second, const char* format,
                                va_list args) __attribute__((format(printf, 3, 0)));

// The process-wide trace of the given name, created on first use.
ZEL_HOST_API CallTrace& trace(std::string_view name);
// Clears every trace.
ZEL_HOST_API void clearTraces();

// Failure points. A point is a name such as "RegSetValueExW" or
// "module:libgles_cm". failNth(point, n) makes the n-th call from now fail
// (1 = the next one), once; failAlways makes every call fail until reset.
ZEL_HOST_API void failNth(std::string_view point, unsigned n);
ZEL_HOST_API void failAlways(std::string_view point, bool on = true);
ZEL_HOST_API void resetFailures();
// Asked by a stand-in at a failure point; counts the call.
ZEL_HOST_API bool shouldFail(std::string_view point);
// How often the point has been asked since the last resetFailures().
ZEL_HOST_API unsigned callCount(std::string_view point);

// A failure point named once and asked often (allocators, hot calls):
// same rules as shouldFail(name), without the name look-up per call.
class ZEL_HOST_API FailPoint {
public:
    explicit FailPoint(std::string_view name);
    bool shouldFail();

    struct State;

private:
    State* state_;
};

// The failure point every allocating stand-in asks besides its own (os_
// memory, render backend objects, GPU memory, virtual memory, GDI objects,
// the client libraries' objects), so that failNth(ALLOCATION_POINT, n)
// fails the n-th allocation across all of them in call order.
inline constexpr std::string_view ALLOCATION_POINT = "allocation";
// Asked by an allocating stand-in: asks its own point and the shared
// allocation point (both count the call) and answers whether either fails.
ZEL_HOST_API bool allocationShouldFail(FailPoint& own);
ZEL_HOST_API bool allocationShouldFail(std::string_view own);

}  // namespace host
