// The slow-mode settings program.
//
// Each run flips the registry value SlowMode (REG_DWORD under
// HKLM\Software\Quillmoor\Tessaroot; 1 = slow mode on, anything else or
// nothing = off) and tells the phone's owner the new state in a message box.
// The EGL proxy reads the value at most every 10 seconds, which is why both
// texts say so. The program owns the value: the proxy only reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/platform/registry.h"

// Root keyword, key and value name in one 8-bit path.
inline constexpr const char* SLOW_MODE_PATH = "HKLM\\Software\\Quillmoor\\Tessaroot\\SlowMode";

inline constexpr const char16_t* MESSAGE_CAPTION = u"Quillmoor's Tessaroot";
inline constexpr const char16_t* ENABLED_TEXT =
    u"Anti-Stutter mode ENABLED (slow) - takes 10 seconds to go into effect!";
inline constexpr const char16_t* DISABLED_TEXT =
    u"Anti-Stutter mode DISABLED (fast) - takes 10 seconds to go into effect!";
// Shown instead of the new state when the new value could not be stored;
// the stored value is then unchanged.
inline constexpr const char16_t* WRITE_FAILED_TEXT =
    u"Anti-Stutter mode could not be changed - the setting could not be saved.";

// Exit codes of the program.
constexpr int EXIT_MODE_CHANGED = 0;
constexpr int EXIT_MODE_UNCHANGED = 1;

// The parts of a registry path: a list owning a copy of each part, grown in
// steps of 4 entries.
class RegistryPathParts {
public:
    static constexpr std::size_t GROWTH = 4;

    void append(std::string_view part);
    std::size_t size() const { return parts_.size(); }
    std::size_t capacity() const { return parts_.capacity(); }
    const std::string& operator[](std::size_t index) const { return parts_[index]; }

private:
    std::vector<std::string> parts_;
};

// Cuts `path` at every backslash (empty parts included) into `parts`.
void registryPathCut(std::string_view path, RegistryPathParts& parts);

// Splits "ROOT\key\...\value" into root, key and value name. With more than
// two parts, the first chooses the root by exact comparison ("HKCR", "HKCU",
// "HKLM"; any other word, and any path of two parts or fewer, gives
// HKEY_LOCAL_MACHINE), the middle parts joined by backslashes are the key and
// the last part is the value name; "Default" names the key's unnamed value.
// A path of two parts or fewer gives an empty key and value name.
void registryPathSplit(std::string_view path, HKEY& root, std::u16string& key,
                       std::u16string& valueName);

// The REG_DWORD value at `path`, or `defaultValue` when the key or value is
// missing or the value is not a four-byte REG_DWORD.
DWORD registryReadDword(std::string_view path, DWORD defaultValue);

// Stores `value` as a REG_DWORD at `path`, creating the key when needed.
// Answers whether the value was stored; when it was not, the stored value is
// unchanged.
bool registryWriteDword(std::string_view path, DWORD value);

// The program: flips SlowMode, shows the new state and answers the exit code
// (EXIT_MODE_UNCHANGED, after a message saying so, when the value could not
// be stored).
int modeToggleMain();
