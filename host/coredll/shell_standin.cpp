// Shell and multimedia timer stand-ins: message boxes printed to standard
// output, a fixed foreground window, and a clock that tests can drive.

#include "contracts/platform/shell.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// The trace is looked up on the first call and the reference kept, so later calls skip the lookup
// by name.
host::CallTrace& shellTrace() {
    static host::CallTrace& t = host::trace("shell");
    return t;
}

host::CallTrace& timerTrace() {
    static host::CallTrace& t = host::trace("timer");
    return t;
}

// The one window of the host's screen.
const HWND FOREGROUND_WINDOW = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x00010010u));

// The mutex guards the list: adding, copying and clearing all hold it.
struct Messages {
    std::mutex mutex;
    std::vector<host::ShownMessage> shown;
};

// The object is never deleted, so a message box shown while static destructors run still finds a
// live mutex and list.
Messages& messages() {
    static Messages* instance = new Messages;  // used from exit paths
    return *instance;
}

// This flag chooses which clock timeGetTime reads and whether Sleep really waits; manualNow counts
// only while it is set.
std::atomic<bool> manual{false};
std::atomic<DWORD> manualNow{0};

// Both parts are widened before the arithmetic, so only the final cast drops bits: 5 s and
// 250000000 ns give 5000 + 250 = 5250.
DWORD monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Wraps at 2^32 ms (49.7 days), as the platform's timer does.
    return static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000u +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000000u);
}

// Expects a code point that is not a surrogate, which utf8 ensures by replacing lone ones first.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Building a view from a null pointer is undefined, so null becomes an empty view. The view
// borrows the caller's text.
std::u16string_view orEmpty(LPCWSTR text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

extern "C" {

int MessageBoxW(HWND window, LPCWSTR text, LPCWSTR caption, UINT type) {
    // A null caption shows the platform's default caption.
    std::u16string_view shownCaption =
        caption ? std::u16string_view(caption) : std::u16string_view(u"Error");
    std::string captionText = host::utf8(shownCaption);
    std::string bodyText = host::utf8(orEmpty(text));
    // A forced failure is tested after the conversion so the trace can still show both texts, but
    // the box is neither listed nor printed.
    if (host::shouldFail("MessageBoxW")) {
        shellTrace().recordf("MessageBoxW \"%s\" \"%s\" type=0x%x -> 0 (failed)",
                             captionText.c_str(), bodyText.c_str(), type);
        return 0;
    }
    shellTrace().recordf("MessageBoxW \"%s\" \"%s\" type=0x%x -> %d", captionText.c_str(),
                         bodyText.c_str(), type, IDOK);
    {
        // The lock also covers the printing, so boxes from several threads appear on standard
        // output in the order they have in the list.
        Messages& m = messages();
        std::lock_guard lock(m.mutex);
        m.shown.push_back(
            {window, std::u16string(orEmpty(text)), std::u16string(shownCaption), type});
        std::fprintf(stdout, "%s: %s\n", captionText.c_str(), bodyText.c_str());
        std::fflush(stdout);
    }
    return IDOK;
}

HWND GetForegroundWindow() {
    if (host::shouldFail("GetForegroundWindow")) {
        shellTrace().record("GetForegroundWindow -> null (failed)");
        return nullptr;
    }
    shellTrace().record("GetForegroundWindow");
    return FOREGROUND_WINDOW;
}

DWORD timeGetTime() {
    DWORD now = manual.load() ? manualNow.load() : monotonicMilliseconds();
    timerTrace().recordf("timeGetTime %u", now);
    return now;
}

// On the manual clock this returns at once and moves the time instead: Sleep(50) at 1000 makes
// timeGetTime give 1050.
void Sleep(DWORD milliseconds) {
    timerTrace().recordf("Sleep %u", milliseconds);
    if (manual.load()) {
        manualNow.fetch_add(milliseconds);
        return;
    }
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // The nanosecond field must stay below one second, hence the split: 1500 ms is 1 s and
    // 500000000 ns.
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the wait, nanosleep stores the remaining time in left, so the loop
    // resumes with the rest rather than starting over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

}  // extern "C"

namespace host {

HWND foregroundWindow() { return FOREGROUND_WINDOW; }

// Returns a copy made under the lock, so the caller can walk it while other threads show more
// boxes.
std::vector<ShownMessage> shownMessages() {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    return m.shown;
}

void clearShownMessages() {
    Messages& m = messages();
    std::lock_guard lock(m.mutex);
    m.shown.clear();
}

// The time is stored before the flag, so a thread that sees the manual clock switched on does not
// read the time from before the switch.
void useManualClock(DWORD now) {
    manualNow.store(now);
    manual.store(true);
}

void useRealClock() { manual.store(false); }

bool manualClock() { return manual.load(); }

// Does not switch clocks: while the real clock is in use, timeGetTime ignores this value, and
// useManualClock later overwrites it.
void setClock(DWORD now) { manualNow.store(now); }

void advanceClock(DWORD milliseconds) { manualNow.fetch_add(milliseconds); }

std::string utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner, including a high one at the very end, becomes
            // U+FFFD, so such text does not survive a round trip through utf16.
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

// Strict, unlike utf8: the first malformed sequence returns false, and out then holds what was
// converted before it. Empty text succeeds with an empty result.
bool utf16(std::string_view text, std::u16string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t c;
        int extra;
        // The smallest code point that needs this sequence length; C0 80 decodes to 0, below 0x80,
        // and is refused.
        char32_t least;
        if (lead < 0x80) {
            c = lead;
            extra = 0;
            least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
            least = 0x10000;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end: E2 82 at the end of the text leaves 2
        // bytes where 3 are needed.
        if (text.size() - i <= static_cast<std::size_t>(extra) && extra > 0) return false;
        for (int k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are not UTF-8.
        if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        if (c >= 0x10000) {
            // The reverse of the joining in utf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits
            // give D83D and low ten bits DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += 1 + extra;
    }
    return true;
}

}  // namespace host
