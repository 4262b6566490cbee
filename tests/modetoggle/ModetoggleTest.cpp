#include "modetoggle/ModeToggle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "contracts/platform/loader.h"
#include "contracts/platform/shell.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* rootWord(HKEY root) {
    if (root == HKEY_CLASSES_ROOT) return "HKCR";
    if (root == HKEY_CURRENT_USER) return "HKCU";
    if (root == HKEY_LOCAL_MACHINE) return "HKLM";
    return "?";
}

struct SplitCase {
    const char* path;
    const char* root;
    const char* key;
    const char* value;
};

// Root words match exactly and only with more than two parts; "Default"
// names the unnamed value; a trailing backslash gives an empty value name;
// empty parts in the middle stay in the key.
TEST(RegistryPathSplitTest, SplitsRootKeyAndValueName) {
    const SplitCase cases[] = {
        {"HKLM\\Software\\Quillmoor\\Tessaroot\\SlowMode", "HKLM", "Software\\Quillmoor\\Tessaroot",
         "SlowMode"},
        {"HKCU\\Software\\A\\B", "HKCU", "Software\\A", "B"},
        {"HKCR\\A\\B", "HKCR", "A", "B"},
        {"HKLM\\A\\B", "HKLM", "A", "B"},
        {"XY\\Software\\A\\B", "HKLM", "Software\\A", "B"},
        {"hkcu\\Software\\A\\B", "HKLM", "Software\\A", "B"},
        {"HKCU \\A\\B", "HKLM", "A", "B"},
        {"HKLM\\Software\\A\\Default", "HKLM", "Software\\A", ""},
        {"HKCU\\A\\default", "HKCU", "A", "default"},
        {"HKLM\\X", "HKLM", "", ""},
        {"HKCU\\X", "HKLM", "", ""},
        {"HKCR", "HKLM", "", ""},
        {"", "HKLM", "", ""},
        {"HKLM\\A\\B\\", "HKLM", "A\\B", ""},
        {"HKCU\\A\\", "HKCU", "A", ""},
        {"HKLM\\\\A\\B", "HKLM", "\\A", "B"},
        {"HKLM\\A\\\\B", "HKLM", "A\\", "B"},
        {"HKLM\\\\", "HKLM", "", ""},
        {"HKLM\\A\\B\\C\\D\\E\\F\\G\\V", "HKLM", "A\\B\\C\\D\\E\\F\\G", "V"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Whatever the outputs held before is replaced.
        HKEY root = HKEY_CLASSES_ROOT;
        std::u16string key = u"stale", value = u"stale";
        registryPathSplit(c.path, root, key, value);
        EXPECT_STREQ(rootWord(root), c.root);
        EXPECT_EQ(host::utf8(key), c.key);
        EXPECT_EQ(host::utf8(value), c.value);
    }
}

TEST(RegistryPathSplitTest, PartsKeepEmptyPiecesAndGrowByFour) {
    RegistryPathParts parts;
    EXPECT_EQ(parts.capacity(), 0u);
    registryPathCut("A\\\\B\\", parts);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts.capacity(), 4u);
    EXPECT_EQ(parts[0], "A");
    EXPECT_EQ(parts[1], "");
    EXPECT_EQ(parts[2], "B");
    EXPECT_EQ(parts[3], "");
    registryPathCut("C\\D\\E\\F\\G", parts);
    EXPECT_EQ(parts.size(), 9u);
    EXPECT_EQ(parts.capacity(), 12u);
    EXPECT_EQ(parts[8], "G");
}

// Each test gets its own registry file; the program runs in-process with its
// output captured.
class ModeToggleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zel-modetoggle-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        file_ = folder_ + "/registry";
        setenv("ZEL_REGISTRY_FILE", file_.c_str(), 1);
        host::resetRegistry();
        host::resetFailures();
        host::clearTraces();
        host::clearShownMessages();
    }

    void TearDown() override {
        host::resetRegistry();
        host::resetFailures();
        unsetenv("ZEL_REGISTRY_FILE");
        fs::remove_all(folder_);
    }

    void writeFile(const std::string& text) const {
        std::ofstream out(file_ + ".new", std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        fs::rename(file_ + ".new", file_);
    }

    std::string fileText() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Stores SlowMode with the given file-format data ("dword:00000001").
    void storeSlowMode(const std::string& data) const {
        writeFile("zel-registry 1\n[HKLM\\Software\\Quillmoor\\Tessaroot]\n\"SlowMode\"=" + data +
                  "\n");
    }

    // SlowMode as the file holds it now, or nothing.
    std::optional<DWORD> storedSlowMode() {
        host::resetRegistry();
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot", 0, KEY_READ,
                          &key) != 0)
            return std::nullopt;
        DWORD word = 0, type = 0, size = 4;
        LSTATUS status = RegQueryValueExW(key, u"SlowMode", nullptr, &type,
                                          reinterpret_cast<BYTE*>(&word), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS || type != REG_DWORD || size != 4) return std::nullopt;
        return word;
    }

    // Runs the main block; answers its exit code and keeps what it printed.
    int run() {
        ::testing::internal::CaptureStdout();
        int code = modeToggleMain();
        printed_ = ::testing::internal::GetCapturedStdout();
        return code;
    }

    std::u16string shownText() const {
        std::vector<host::ShownMessage> shown = host::shownMessages();
        return shown.size() == 1 ? shown[0].text
                                 : u"<" + host::widen(std::to_string(shown.size())) + u" boxes>";
    }

    std::string folder_;
    std::string file_;
    std::string printed_;
};

struct ToggleCase {
    const char* stored;  // file-format data of SlowMode, or null for none
    DWORD written;
    const char16_t* text;
};

// Only 1 means slow mode on; any other value, a value of another type or
// size, and no value at all mean off, so the run switches it on.
TEST_F(ModeToggleTest, FlipsTheStoredValueAndShowsTheNewState) {
    const ToggleCase cases[] = {
        {"dword:00000001", 0, DISABLED_TEXT}, {"dword:00000000", 1, ENABLED_TEXT},
        {"dword:00000002", 1, ENABLED_TEXT},  {"dword:ffffffff", 1, ENABLED_TEXT},
        {nullptr, 1, ENABLED_TEXT},           {"sz:\"1\"", 1, ENABLED_TEXT},
        {"hex(3):01,00", 1, ENABLED_TEXT},    {"hex(3):01,00,00,00,00", 1, ENABLED_TEXT},
    };
    for (const ToggleCase& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "no value");
        if (c.stored)
            storeSlowMode(c.stored);
        else
            writeFile("zel-registry 1\n[HKLM\\Software\\Quillmoor\\Tessaroot]\n");
        host::clearShownMessages();
        EXPECT_EQ(run(), EXIT_MODE_CHANGED);
        EXPECT_EQ(storedSlowMode(), std::optional<DWORD>(c.written));
        ASSERT_EQ(host::shownMessages().size(), 1u);
        host::ShownMessage shown = host::shownMessages()[0];
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.caption, u"Quillmoor's Tessaroot");
        EXPECT_EQ(shown.type, MB_OK);
        EXPECT_EQ(shown.window, host::foregroundWindow());
        EXPECT_EQ(printed_, "Quillmoor's Tessaroot: " + host::utf8(c.text) + "\n");
        EXPECT_EQ(host::openRegistryKeyCount(), 0);
    }
}

// Without a registry file, the first run creates the key and switches slow
// mode on; the second switches it off.
TEST_F(ModeToggleTest, FirstRunCreatesTheKeyAndSwitchesOn) {
    EXPECT_EQ(run(), EXIT_MODE_CHANGED);
    EXPECT_EQ(shownText(), ENABLED_TEXT);
    EXPECT_THAT(fileText(),
                HasSubstr("[HKLM\\Software\\Quillmoor\\Tessaroot]\n\"SlowMode\"=dword:00000001\n"));
    host::clearShownMessages();
    EXPECT_EQ(run(), EXIT_MODE_CHANGED);
    EXPECT_EQ(shownText(), DISABLED_TEXT);
    EXPECT_EQ(storedSlowMode(), std::optional<DWORD>(0));
}

// The registry calls in order, with full access for both the read and the
// write, and every key closed.
TEST_F(ModeToggleTest, RegistryCallsOfOneRun) {
    storeSlowMode("dword:00000001");
    EXPECT_EQ(run(), EXIT_MODE_CHANGED);
    std::vector<std::string> lines = host::trace("registry").lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith(
                    "RegOpenKeyExW HKLM \"Software\\Quillmoor\\Tessaroot\" access=0xf003f -> 0 #"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              "RegQueryValueExW #[0-9]+ \"SlowMode\" type=4 size=4 -> 0"));
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("RegCloseKey #[0-9]+ -> 0"));
    EXPECT_THAT(lines[3],
                ::testing::StartsWith(
                    "RegOpenKeyExW HKLM \"Software\\Quillmoor\\Tessaroot\" access=0xf003f -> 0 #"));
    EXPECT_THAT(lines[4], ::testing::MatchesRegex(
                              "RegSetValueExW #[0-9]+ \"SlowMode\" type=4 size=4 value=0 -> 0"));
    EXPECT_THAT(lines[5], ::testing::MatchesRegex("RegFlushKey #[0-9]+ -> 0"));
    EXPECT_THAT(lines[6], ::testing::MatchesRegex("RegCloseKey #[0-9]+ -> 0"));
}

TEST_F(ModeToggleTest, ReadDwordAnswersTheDefaultForAnythingButAFourByteDword) {
    const char* path = "HKLM\\Software\\Quillmoor\\Tessaroot\\SlowMode";
    EXPECT_EQ(registryReadDword(path, 7), 7u);  // no file, no key
    writeFile("zel-registry 1\n[HKLM\\Software\\Quillmoor\\Tessaroot]\n");
    EXPECT_EQ(registryReadDword(path, 7), 7u);  // no value
    for (const char* data : {"sz:\"1\"", "sz:\"\"", "hex(3):01,00", "hex(3):01,00,00,00,00",
                             "hex(3):", "hex(11):01,00,00,00"}) {
        SCOPED_TRACE(data);
        storeSlowMode(data);
        EXPECT_EQ(registryReadDword(path, 0xAABBCCDDu), 0xAABBCCDDu);
    }
    storeSlowMode("dword:12345678");
    EXPECT_EQ(registryReadDword(path, 7), 0x12345678u);
    // The unnamed value, by "Default".
    writeFile("zel-registry 1\n[HKCU\\A]\n@=dword:00000005\n");
    EXPECT_EQ(registryReadDword("HKCU\\A\\Default", 0), 5u);
    EXPECT_EQ(host::openRegistryKeyCount(), 0);
}

TEST_F(ModeToggleTest, WriteDwordCreatesKeysUnderTheChosenRoot) {
    EXPECT_TRUE(registryWriteDword("HKCU\\Software\\A\\B", 3));
    EXPECT_TRUE(registryWriteDword("HKCR\\X\\Default", 4));
    EXPECT_THAT(fileText(), HasSubstr("[HKCU\\Software\\A]\n\"B\"=dword:00000003\n"));
    EXPECT_THAT(fileText(), HasSubstr("[HKCR\\X]\n@=dword:00000004\n"));
    EXPECT_EQ(registryReadDword("HKCU\\Software\\A\\B", 0), 3u);
    // A path the registry cannot hold as a key is not written.
    EXPECT_FALSE(registryWriteDword("HKLM\\\\A\\B", 1));
    EXPECT_EQ(host::openRegistryKeyCount(), 0);
}

// When the new value cannot be stored, the run says that the mode could not
// be changed, leaves the stored value as it was and exits non-zero.
TEST_F(ModeToggleTest, FailedWriteIsReportedAndChangesNothing) {
    struct Failure {
        const char* points[2];
    };
    const Failure failures[] = {
        {{"RegSetValueExW", nullptr}},
        {{"RegOpenKeyExW", "RegCreateKeyExW"}},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.points[0]);
        storeSlowMode("dword:00000001");
        std::string before = fileText();
        host::resetFailures();
        host::clearShownMessages();
        for (const char* point : failure.points)
            if (point) host::failAlways(point);
        EXPECT_EQ(run(), EXIT_MODE_UNCHANGED);
        host::resetFailures();
        EXPECT_EQ(fileText(), before);
        ASSERT_EQ(host::shownMessages().size(), 1u);
        host::ShownMessage shown = host::shownMessages()[0];
        EXPECT_EQ(shown.text, WRITE_FAILED_TEXT);
        EXPECT_EQ(shown.caption, u"Quillmoor's Tessaroot");
        EXPECT_EQ(shown.type, MB_OK | MB_ICONERROR);
        EXPECT_EQ(printed_, "Quillmoor's Tessaroot: " + host::utf8(WRITE_FAILED_TEXT) + "\n");
        EXPECT_EQ(host::openRegistryKeyCount(), 0);
    }

    // Without a file, a failed write leaves no file behind.
    fs::remove(file_);
    host::failAlways("RegSetValueExW");
    EXPECT_EQ(run(), EXIT_MODE_UNCHANGED);
    host::resetFailures();
    EXPECT_EQ(storedSlowMode(), std::nullopt);
}

// A failed flush does not undo a stored value: the new state is in effect
// and is shown.
TEST_F(ModeToggleTest, FailedFlushStillShowsTheStoredState) {
    storeSlowMode("dword:00000000");
    host::failAlways("RegFlushKey");
    EXPECT_EQ(run(), EXIT_MODE_CHANGED);
    host::resetFailures();
    EXPECT_EQ(shownText(), ENABLED_TEXT);
    EXPECT_EQ(storedSlowMode(), std::optional<DWORD>(1));
}

TEST_F(ModeToggleTest, DamagedRegistryIsLeftAloneAndReported) {
    const std::string damaged =
        "zel-registry 1\n[HKLM\\Software\\Quillmoor\\Tessaroot]\n\"SlowMode\"=dword:1\n";
    writeFile(damaged);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), EXIT_MODE_UNCHANGED);
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr(file_));
    EXPECT_THAT(errors, HasSubstr("line 3"));
    EXPECT_EQ(shownText(), WRITE_FAILED_TEXT);
    EXPECT_EQ(fileText(), damaged);
}

// The program itself, run twice as its own process against one registry
// file: ENABLED, then DISABLED.
class ModeToggleProgramTest : public ModeToggleTest {
protected:
    // Runs the program; answers its exit code and keeps its output.
    int runProgram() {
        char self[PATH_MAX] = {};
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        EXPECT_GT(length, 0);
        std::string program =
            (fs::path(std::string(self, static_cast<std::size_t>(length))).parent_path() /
             "modetoggle")
                .string();
        FILE* pipe = popen(("'" + program + "' 2>&1").c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        if (!pipe) return -1;
        printed_.clear();
        char buffer[256];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) printed_.append(buffer, n);
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ModeToggleProgramTest, TwoRunsShowEnabledThenDisabled) {
    EXPECT_EQ(runProgram(), 0);
    EXPECT_EQ(
        printed_,
        "Quillmoor's Tessaroot: Anti-Stutter mode ENABLED (slow) - takes 10 seconds to go into "
        "effect!\n");
    EXPECT_EQ(storedSlowMode(), std::optional<DWORD>(1));
    EXPECT_EQ(runProgram(), 0);
    EXPECT_EQ(
        printed_,
        "Quillmoor's Tessaroot: Anti-Stutter mode DISABLED (fast) - takes 10 seconds to go into "
        "effect!\n");
    EXPECT_EQ(storedSlowMode(), std::optional<DWORD>(0));
}

TEST_F(ModeToggleProgramTest, DamagedRegistryMakesTheProgramFail) {
    const std::string damaged = "zel-registry 1\n[HKLM\\Software\n";
    writeFile(damaged);
    EXPECT_EQ(runProgram(), EXIT_MODE_UNCHANGED);
    EXPECT_THAT(printed_, HasSubstr("damaged registry file"));
    EXPECT_THAT(printed_,
                HasSubstr("Quillmoor's Tessaroot: Anti-Stutter mode could not be changed"));
    EXPECT_EQ(fileText(), damaged);
}

}  // namespace
