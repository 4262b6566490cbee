// The platform registry: keys under three predefined roots, each key holding
// named values of a type and a byte string.
//
// Here the registry lives in one text file shared by every process of the
// user: $ZEL_REGISTRY_FILE when set, otherwise $XDG_STATE_HOME/zel/registry or
// ~/.local/state/zel/registry. Key and value names compare without regard to
// case. Every change (a created key, a stored value) is written through at
// once, atomically: a temporary file in the same folder is written, synced
// and renamed over the registry. A registry file that is a symbolic link is
// written where the link points, and a write keeps the file's mode; a file
// with no write permission is refused (ERROR_ACCESS_DENIED), not replaced.
// The temporary file has one fixed name beside the registry (".registry.tmp"
// for a file named "registry"), used only under the folder lock, so a writer
// killed half-way leaves at most that one file, which the next write replaces.
// A file changed by another process is read again before the next call uses
// it. A damaged file is reported (ERROR_BADDB and a message on stderr naming
// the file and line) and never overwritten.
//
// File format, version 1 (UTF-8, one item per line):
//
//   zel-registry 1
//   [HKLM\Software\Quillmoor\Tessaroot]
//   "SlowMode"=dword:00000001
//   @=sz:"unnamed value, \"quoted\" \\ \n \u0007"
//   "Blob"=hex(3):01,00
//
// A key line names the root (HKCR, HKCU, HKLM) and the full key path, and is
// followed by the key's values. The writer gives a key a line of its own only
// when it holds values or has no sub-keys: the keys on the way to it are
// implied, so the file grows with its keys, not with the square of their
// depth. A key's sub-keys follow it, in the order they were created. Value names are quoted ("@"
// is the unnamed value). Inside quotes, \\ \" \n \r \t and \uXXXX (one UTF-16
// unit: other control characters, unpaired surrogates) are the escapes. A
// REG_DWORD value is "dword:" and eight hex digits; a REG_SZ value whose data
// is one terminated string is "sz:" and a quoted string; any other value is
// "hex(type):" and its bytes. Blank lines and lines starting with '#' are
// ignored.
#pragma once

#include <string>

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The predefined roots.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x80000000u));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x80000002u));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Access rights of a key handle.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Registry errors beyond those of contracts/platform/types.h.
constexpr DWORD ERROR_KEY_DELETED = 1018;

// What the registry holds, as the platform's registry does: the longest
// key-name component and value name, in UTF-16 units; the deepest key, in
// components below its root; the largest value, in bytes. A file or a call
// beyond them is refused (a file as damaged, a call as a bad parameter).
constexpr DWORD REGISTRY_MAX_KEY_NAME = 255;
constexpr DWORD REGISTRY_MAX_VALUE_NAME = 16383;
constexpr DWORD REGISTRY_MAX_DEPTH = 512;
constexpr DWORD REGISTRY_MAX_VALUE_SIZE = 1u << 20;

extern "C" {
ZEL_HOST_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                   PHKEY result);
ZEL_HOST_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                      LPBYTE data, LPDWORD dataSize);
ZEL_HOST_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                                     DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES security,
                                     PHKEY result, LPDWORD disposition);
ZEL_HOST_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                    const BYTE* data, DWORD dataSize);
ZEL_HOST_API LSTATUS RegFlushKey(HKEY key);
ZEL_HOST_API LSTATUS RegCloseKey(HKEY key);
}

namespace host {

// Test controls. Every call records one line in trace("registry") and asks
// shouldFail("<function name>"); an injected failure answers
// ERROR_ACCESS_DENIED (RegFlushKey: ERROR_REGISTRY_IO_FAILED) and changes
// nothing.

// The file the registry lives in, as the next call will use it.
ZEL_HOST_API std::string registryFile();
// Uses `path` instead of the environment's choice; an empty path goes back
// to the environment.
ZEL_HOST_API void setRegistryFile(std::string path);
// Key handles that are open (not yet closed).
ZEL_HOST_API int openRegistryKeyCount();
// Closes every open key handle and forgets the cached file contents, so the
// next call reads the file afresh.
ZEL_HOST_API void resetRegistry();

}  // namespace host
