// Module loading by name, entry lookup by name and module release, as the
// platform's loader does them.
//
// A name such as u"libEGL_org.dll" names the shared library libEGL_org.so
// in the module folder: $ZEL_MODULE_PATH when set, otherwise the folder that
// holds this library (the build's output folder). Names compare without
// regard to case; names with path separators or ".." are refused.
//
// The first load calls the module's entry with DLL_PROCESS_ATTACH (a FALSE
// answer unloads it again and fails the load); the last release calls it with
// DLL_PROCESS_DETACH. When a thread ends, modules that did not switch thread
// notifications off get DLL_THREAD_DETACH. Loads may nest inside an entry.
// Forwarded exports load their target module (which the forwarding module
// then keeps loaded) and answer the target's entry.
//
// A module file is checked before it is mapped: a folder, an unreadable,
// empty or truncated file, a file that is no ELF shared library of this
// process's architecture, and a shared library without a module image are
// refused with an error code (ERROR_ACCESS_DENIED for a folder or an
// unreadable file, ERROR_BAD_EXE_FORMAT for the others, ERROR_MOD_NOT_FOUND
// when there is no file) and never crash the process. The reason, naming the
// module's file, is kept as the thread's last-error detail and recorded in
// the trace ("missing <module>: <reason>", "bad-module <module>: <reason>").
#pragma once

#include <string>
#include <vector>

#include "contracts/platform/module.h"
#include "contracts/platform/trace.h"

extern "C" {
ZEL_HOST_API HMODULE LoadLibraryW(LPCWSTR name);
ZEL_HOST_API BOOL FreeLibrary(HMODULE module);
ZEL_HOST_API FARPROC GetProcAddressW(HMODULE module, LPCWSTR name);
ZEL_HOST_API BOOL DisableThreadLibraryCalls(HMODULE module);
ZEL_HOST_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
}

// The ordinal form of a GetProcAddressW name argument.
inline LPCWSTR MAKEINTRESOURCEW(WORD ordinal) {
    return reinterpret_cast<LPCWSTR>(static_cast<UINT_PTR>(ordinal));
}

namespace host {

// Deepest chain of forwarders followed before a lookup gives up.
constexpr int MAX_FORWARD_DEPTH = 8;

// The export directory of a loaded module, or null for a handle that is not
// a live module.
ZEL_HOST_API const ModuleImage* moduleImage(HMODULE module);
// How many loads of the module are outstanding (0 when not loaded).
ZEL_HOST_API int moduleLoadCount(std::u16string_view name);
// Serves loads of `name` from an image in this process instead of a shared
// library (for tests of the loader itself); null removes the registration.
ZEL_HOST_API void registerModuleImage(std::u16string_view name, const ModuleImage* image);
// The folder modules are loaded from.
ZEL_HOST_API std::string moduleFolder();
// Makes the calling thread known to the loader, so that its end is reported
// to modules. The loader and the platform stand-ins call it on entry; it is
// cheap after the first call on a thread.
ZEL_HOST_API void watchCurrentThread();

// Why the calling thread's last failed LoadLibraryW or GetProcAddressW
// failed, in words ("/modules/libEGL_org.so: truncated: ..."); empty after
// SetLastError or when the failure had no more to say than its code.
ZEL_HOST_API std::string lastErrorDetail();
// "<detail> (error <code>)", or "error <code>" without a detail: what a
// program prints when a module or an entry cannot be had.
ZEL_HOST_API std::string lastErrorText();

// Failure points: "module:<name>" (lower case, without ".dll") makes the
// module missing; "entry:<module>!<name>" makes an entry missing.

// UTF-16 <-> 8-bit helpers for the ASCII names the platform uses.
ZEL_HOST_API std::string narrow(std::u16string_view text);
ZEL_HOST_API std::u16string widen(std::string_view text);

}  // namespace host
