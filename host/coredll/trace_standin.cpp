/*
 * Keeps named in-memory call logs and named failure switches. A trace is found or created by name,
 * and its lines sit in one table keyed by the trace's address, so recording, reading and clearing
 * share one mutex. A failure point is also created on first use of its name; asking it counts the
 * call and answers whether that call should fail, as armed beforehand by name. Its mutex covers
 * lookup and reset, while the counters are atomics asked without it. Neither table drops its named
 * entries, so references handed out stay valid.
 */
#include "contracts/platform/trace.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace host {
namespace {

struct TraceTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<CallTrace>, std::less<>> traces;
    // Lines live here rather than in CallTrace so the class stays small and
    // every trace shares one lock.
    std::map<const CallTrace*, std::vector<std::string>> lines;
};

TraceTable& traceTable() {
    static TraceTable* table = new TraceTable;  // never destroyed: used from exit paths
    return *table;
}

}  // namespace

struct FailPoint::State {
    std::atomic<unsigned> calls{0};
    std::atomic<unsigned> failAt{0};  // call number that fails once; 0 = none
    std::atomic<bool> always{false};
};

namespace {

struct FailTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<FailPoint::State>, std::less<>> points;
};

FailTable& failTable() {
    static FailTable* table = new FailTable;
    return *table;
}

FailPoint::State& failState(std::string_view name) {
    FailTable& table = failTable();
    std::lock_guard lock(table.mutex);
    auto it = table.points.find(name);
    if (it == table.points.end())
        it = table.points.emplace(std::string(name), std::make_unique<FailPoint::State>()).first;
    return *it->second;
}

bool askState(FailPoint::State& state) {
    // fetch_add returns the old count, so the first ask is call 1. Counting comes before both
    // tests, so calls that are made to fail are counted too.
    unsigned call = state.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (state.always.load(std::memory_order_relaxed)) return true;
    unsigned at = state.failAt.load(std::memory_order_relaxed);
    if (at != 0 && call == at) {
        state.failAt.store(0, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace

CallTrace::CallTrace(std::string name) : name_(std::move(name)) {}

void CallTrace::record(std::string line) {
    if (!enabled_) return;
    TraceTable& table = traceTable();
    std::lock_guard lock(table.mutex);
    // The entry appears with the first line; lines() and size() treat a missing entry as empty.
    table.lines[this].push_back(std::move(line));
}

void CallTrace::recordf(const char* format, ...) {
    if (!enabled_) return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    // Cuts the text at 511 characters plus the terminator.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    record(buffer);
}

std::vector<std::string> CallTrace::lines() const {
    TraceTable& table = traceTable();
    std::lock_guard lock(table.mutex);
    auto it = table.lines.find(this);
    return it == table.lines.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> CallTrace::linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    // Walks a temporary copy, so moving strings out leaves the stored lines intact. A line shorter
    // than the prefix does not match, and an empty prefix matches every line.
    for (std::string& line : lines())
        if (std::string_view(line).substr(0, prefix.size()) == prefix)
            out.push_back(std::move(line));
    return out;
}

std::size_t CallTrace::size() const {
    TraceTable& table = traceTable();
    std::lock_guard lock(table.mutex);
    auto it = table.lines.find(this);
    return it == table.lines.end() ? 0 : it->second.size();
}

void CallTrace::clear() {
    TraceTable& table = traceTable();
    std::lock_guard lock(table.mutex);
    table.lines.erase(this);
}

// Formats once because a va_list cannot be read twice without va_copy. The two appends lock
// separately, so another thread's line may fall between them.
void recordInBothV(CallTrace& first, CallTrace& second, const char* format, va_list args) {
    if (!first.enabled() && !second.enabled()) return;
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    first.record(buffer);
    second.record(buffer);
}

void recordInBoth(CallTrace& first, CallTrace& second, const char* format, ...) {
    va_list args;
    va_start(args, format);
    recordInBothV(first, second, format, args);
    va_end(args);
}

CallTrace& trace(std::string_view name) {
    TraceTable& table = traceTable();
    std::lock_guard lock(table.mutex);
    auto it = table.traces.find(name);
    if (it == table.traces.end())
        it = table.traces.emplace(std::string(name), std::make_unique<CallTrace>(std::string(name)))
                 .first;
    return *it->second;
}

void clearTraces() {
    TraceTable& table = traceTable();
    std::lock_guard lock(table.mutex);
    // Drops only the lines: callers keep references to the CallTrace objects.
    table.lines.clear();
}

void failNth(std::string_view point, unsigned n) {
    FailPoint::State& state = failState(point);
    // Counts from now: after 5 calls, n = 2 stores 7, so the second ask from here fails. Zero
    // disarms.
    state.failAt.store(n == 0 ? 0 : state.calls.load() + n);
}

void failAlways(std::string_view point, bool on) { failState(point).always.store(on); }

void resetFailures() {
    FailTable& table = failTable();
    std::lock_guard lock(table.mutex);
    // Resets each state in place, since FailPoint objects hold pointers to them.
    for (auto& [name, state] : table.points) {
        state->calls.store(0);
        state->failAt.store(0);
        state->always.store(false);
    }
}

bool shouldFail(std::string_view point) { return askState(failState(point)); }

unsigned callCount(std::string_view point) { return failState(point).calls.load(); }

FailPoint::FailPoint(std::string_view name) : state_(&failState(name)) {}

bool FailPoint::shouldFail() { return askState(*state_); }

namespace {

FailPoint::State& allocationState() {
    static FailPoint::State& state = failState(ALLOCATION_POINT);
    return state;
}

}  // namespace

bool allocationShouldFail(FailPoint& own) {
    // Both points are asked before the results are joined; a direct || would skip the shared count
    // whenever the own point fails.
    const bool ownFails = own.shouldFail();
    const bool sharedFails = askState(allocationState());
    return ownFails || sharedFails;
}

bool allocationShouldFail(std::string_view own) {
    const bool ownFails = shouldFail(own);
    const bool sharedFails = askState(allocationState());
    return ownFails || sharedFails;
}

}  // namespace host
