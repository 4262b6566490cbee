// The shell and the multimedia timer: message boxes, the foreground window,
// timeGetTime and Sleep.
//
// MessageBoxW has no screen here: it prints "caption: text" to standard
// output (UTF-8) and answers IDOK. The timer runs from a monotonic clock;
// tests can switch it to a manual clock whose time they set, and on which
// Sleep advances the time instead of waiting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"

// MessageBoxW buttons and icons (type argument) and answers.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

extern "C" {
ZEL_HOST_API int MessageBoxW(HWND window, LPCWSTR text, LPCWSTR caption, UINT type);
ZEL_HOST_API HWND GetForegroundWindow();
// Milliseconds of a monotonic clock, wrapping at 2^32.
ZEL_HOST_API DWORD timeGetTime();
ZEL_HOST_API void Sleep(DWORD milliseconds);
}

namespace host {

// The window GetForegroundWindow answers.
ZEL_HOST_API HWND foregroundWindow();

// Calls record lines in trace("shell") ("MessageBoxW ...",
// "GetForegroundWindow ...") and trace("timer") ("timeGetTime 1000",
// "Sleep 12"). Failure points: "MessageBoxW" (answers 0, prints nothing),
// "GetForegroundWindow" (answers null).

// A message box shown by MessageBoxW, newest last.
struct ShownMessage {
    HWND window;
    std::u16string text;
    std::u16string caption;
    UINT type;
};
ZEL_HOST_API std::vector<ShownMessage> shownMessages();
ZEL_HOST_API void clearShownMessages();

// Manual clock: timeGetTime answers the set time and Sleep(ms) adds ms to
// it without waiting. useRealClock() goes back to the monotonic clock.
ZEL_HOST_API void useManualClock(DWORD now);
ZEL_HOST_API void useRealClock();
ZEL_HOST_API bool manualClock();
ZEL_HOST_API void setClock(DWORD now);
ZEL_HOST_API void advanceClock(DWORD milliseconds);

// UTF-16 <-> UTF-8. An unpaired surrogate becomes U+FFFD in utf8();
// utf16() answers false for input that is not well-formed UTF-8.
ZEL_HOST_API std::string utf8(std::u16string_view text);
ZEL_HOST_API bool utf16(std::string_view text, std::u16string& out);

}  // namespace host
