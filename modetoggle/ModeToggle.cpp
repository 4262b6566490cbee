// The slow-mode settings program: registry path splitting, DWORD read and
// write, and the main block.

#include "modetoggle/ModeToggle.h"

#include <cstring>

#include "contracts/platform/loader.h"
#include "contracts/platform/shell.h"

namespace {

// Full access, as the program has always asked for, also for reading.
constexpr REGSAM KEY_ACCESS = KEY_ALL_ACCESS;

}  // namespace

void RegistryPathParts::append(std::string_view part) {
    if (parts_.size() == parts_.capacity()) parts_.reserve(parts_.capacity() + GROWTH);
    parts_.emplace_back(part);
}

void registryPathCut(std::string_view path, RegistryPathParts& parts) {
    for (;;) {
        std::size_t cut = path.find('\\');
        parts.append(path.substr(0, cut));
        if (cut == std::string_view::npos) return;
        path.remove_prefix(cut + 1);
    }
}

void registryPathSplit(std::string_view path, HKEY& root, std::u16string& key,
                       std::u16string& valueName) {
    root = HKEY_LOCAL_MACHINE;
    key.clear();
    valueName.clear();

    // A trailing backslash leaves an empty last part: the value name is empty.
    RegistryPathParts parts;
    registryPathCut(path, parts);
    if (parts.size() <= 2) return;

    if (parts[0] == "HKCR")
        root = HKEY_CLASSES_ROOT;
    else if (parts[0] == "HKCU")
        root = HKEY_CURRENT_USER;
    else if (parts[0] == "HKLM")
        root = HKEY_LOCAL_MACHINE;

    std::string joined;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (i > 1) joined.push_back('\\');
        joined += parts[i];
    }
    key = host::widen(joined);
    const std::string& last = parts[parts.size() - 1];
    if (last != "Default") valueName = host::widen(last);
}

DWORD registryReadDword(std::string_view path, DWORD defaultValue) {
    HKEY root;
    std::u16string keyName, valueName;
    registryPathSplit(path, root, keyName, valueName);

    DWORD word = defaultValue;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, keyName.c_str(), 0, KEY_ACCESS, &key) != ERROR_SUCCESS) return word;
    // Read into a buffer of its own: a value of another type or size (a
    // REG_SZ, two bytes of REG_BINARY) is not a DWORD and must not overwrite
    // part of the default.
    BYTE data[4];
    DWORD type = REG_DWORD;
    DWORD size = sizeof data;
    LSTATUS status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, data, &size);
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data)
        std::memcpy(&word, data, sizeof word);
    RegCloseKey(key);
    return word;
}

bool registryWriteDword(std::string_view path, DWORD value) {
    HKEY root;
    std::u16string keyName, valueName;
    registryPathSplit(path, root, keyName, valueName);

    HKEY key = nullptr;
    if (RegOpenKeyExW(root, keyName.c_str(), 0, KEY_ACCESS, &key) != ERROR_SUCCESS) {
        key = nullptr;
        if (RegCreateKeyExW(root, keyName.c_str(), 0, nullptr, 0, KEY_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
    }
    BYTE data[sizeof value];
    std::memcpy(data, &value, sizeof value);
    bool stored =
        RegSetValueExW(key, valueName.c_str(), 0, REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
    // A stored value is in effect whatever the flush answers: the registry
    // serves it from then on.
    RegFlushKey(key);
    RegCloseKey(key);
    return stored;
}

int modeToggleMain() {
    bool slow = registryReadDword(SLOW_MODE_PATH, 0) == 1;
    slow = !slow;
    if (!registryWriteDword(SLOW_MODE_PATH, slow ? 1 : 0)) {
        MessageBoxW(GetForegroundWindow(), WRITE_FAILED_TEXT, MESSAGE_CAPTION,
                    MB_OK | MB_ICONERROR);
        return EXIT_MODE_UNCHANGED;
    }
    MessageBoxW(GetForegroundWindow(), slow ? ENABLED_TEXT : DISABLED_TEXT, MESSAGE_CAPTION, MB_OK);
    return EXIT_MODE_CHANGED;
}
