/*
 * Exercises the Reg calls together with the text file that keeps keys and values between runs. A
 * typical test stores something through the calls, compares the exact text of the file, then calls
 * host::resetRegistry so that the next read must come from the file and not from memory. The
 * fixture chooses the file through ZEL_REGISTRY_FILE, and clears cached keys, injected failures
 * and traces, since these belong to the whole process. Other tests put damaged, foreign or linked
 * files in place and check the status, the message and the file afterwards. Two tests fork
 * writers, which end without returning into the test framework.
 */
#include "contracts/platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/platform/loader.h"
#include "contracts/platform/shell.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A handle value that no call in these tests returned, and not null either, so a refusal has to
// come from a look-up and not from a null check.
const HKEY BOGUS_KEY = reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x1234));
// Passed where a root such as HKEY_LOCAL_MACHINE could stand; the registry must answer
// ERROR_INVALID_HANDLE and not take it for one of its roots.
const HKEY UNKNOWN_ROOT = reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x80000003u));

std::vector<BYTE> wideBytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    // The terminator belongs to the stored data. Without it the value would not be one terminated
    // string, and the file would hold it as hex(1) instead of sz.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Every test runs against its own registry file in a fresh folder; the
// folder that holds the file does not exist until the first write.
class RegistryTest : public ::testing::Test {
protected:
    // Runs before each test body. The environment variable has to be in place before the registry
    // is first used, because the file's location is taken from it.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zel-registry-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // Neither state nor state/zel exists yet; a test that writes through the registry
        // therefore also checks that the missing folders are made.
        file_ = folder_ + "/state/zel/registry";
        setenv("ZEL_REGISTRY_FILE", file_.c_str(), 1);
        host::setRegistryFile("");
        host::resetRegistry();
        host::resetFailures();
        host::clearTraces();
    }

    // Drops the cached registry and any failure still waiting before the folder goes, so that the
    // next test in this process starts from neither.
    void TearDown() override {
        host::resetRegistry();
        host::resetFailures();
        unsetenv("ZEL_REGISTRY_FILE");
        fs::remove_all(folder_);
    }

    // Answers the whole file byte for byte. A file that cannot be opened gives an empty text, so a
    // check that something is absent also holds when there is no file; tests that need the file to
    // be missing ask fs::exists.
    std::string fileText() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Replaces the registry file as a whole with the given text, behind the back of the running
    // registry. Nothing is reset here: a test that wants the cache dropped calls
    // host::resetRegistry itself, and one that checks for noticed changes leaves it out.
    void writeFile(const std::string& text) const {
        fs::create_directories(fs::path(file_).parent_path());
        // Written to a new inode, as another process's registry would be.
        std::string temp = file_ + ".new";
        {
            // The inner block closes the stream, and so flushes it, before the rename; otherwise
            // the file could appear under its final name with part of the text still in the
            // buffer.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        fs::rename(temp, file_);
    }

    // Opens the key, making it if needed, and hands the open handle to the caller, who must close
    // it with RegCloseKey. It uses EXPECT_EQ because the ASSERT macros return without a value and
    // cannot stand in a function that returns one; after a failure the test goes on with whatever
    // key holds.
    HKEY create(HKEY root, const char16_t* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
            static_cast<LSTATUS>(ERROR_SUCCESS));
        return key;
    }

    // Passes the four bytes of the value as they lie in memory. The tests read 1 back as 01 00 00
    // 00, so they count on a machine that stores the low byte first.
    void setDword(HKEY key, const char16_t* name, DWORD value) {
        EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
    }

    // Reads a value of at most 64 bytes; answers the status.
    LSTATUS query(HKEY key, const char16_t* name, DWORD& type, std::vector<BYTE>& data) {
        // The filler makes bytes that the call reports but does not write stand out as EE, where
        // zeros could pass for real data.
        data.assign(64, 0xEE);
        DWORD size = 64;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        // On success the buffer shrinks to the size the call reported. On failure it is emptied
        // and size is ignored, because after ERROR_MORE_DATA that is the size needed, not the size
        // delivered.
        data.resize(status == ERROR_SUCCESS ? size : 0);
        return status;
    }

    std::string folder_;
    // Lies at state/zel/registry below folder_. In some tests this path is a folder or a symbolic
    // link instead of a plain file.
    std::string file_;
};

// Works in two halves: first the exact text of the file is compared, which pins the format, then
// the cache is dropped and the same values are read back, which proves that the text loses
// nothing.
TEST_F(RegistryTest, ValuesOfEveryKindSurviveAReloadFromTheFile) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot");
    setDword(key, u"SlowMode", 1);
    std::vector<BYTE> text = wideBytes(u"say \"hi\" \\ tab\there\nnext \u00e9 \U0001F600 \u0007");
    ASSERT_EQ(RegSetValueExW(key, u"", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())), 0);
    const BYTE blob[] = {0x01, 0x00, 0xFF};
    ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, 3), 0);
    // Null data is accepted when the size is 0 and gives an empty value that exists;
    // BadNamesAndArgumentsAreRefused shows the same null refused with a size of 4.
    ASSERT_EQ(RegSetValueExW(key, u"Empty", 0, REG_BINARY, nullptr, 0), 0);
    // Names may hold any character: quotes, a backslash, an unpaired surrogate.
    const char16_t oddName[] = {u'a', u'"', u'\\', 0xD800, u'b', 0};
    setDword(key, oddName, 7);
    // A REG_SZ value that is not one terminated string keeps its exact bytes.
    const BYTE rawString[] = {u'x', 0, 0, 0, u'y', 0};
    // The six bytes are x, a zero unit and y: a terminator in the middle and none at the end.
    // Written as sz the value would come back different, so the file must fall back to hex(1),
    // where 1 is the type number of REG_SZ.
    ASSERT_EQ(RegSetValueExW(key, u"Raw", 0, REG_SZ, rawString, 6), 0);
    EXPECT_EQ(RegCloseKey(key), 0);
    HKEY user = create(HKEY_CURRENT_USER, u"Empty\\Key");
    EXPECT_EQ(RegCloseKey(user), 0);

    std::string written = fileText();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix: the format line must come first.
    EXPECT_EQ(written.rfind("zel-registry 1\n", 0), 0u);
    EXPECT_THAT(written,
                HasSubstr("[HKLM\\Software\\Quillmoor\\Tessaroot]\n\"SlowMode\"=dword:00000001\n"));
    // The value with the empty name is written as @. Its terminator does not appear in the text,
    // yet the comparison with the stored bytes further down includes it, so the reader must add it
    // again.
    EXPECT_THAT(
        written,
        HasSubstr(
            "@=sz:\"say \\\"hi\\\" \\\\ tab\\there\\nnext \xC3\xA9 \xF0\x9F\x98\x80 \\u0007\"\n"));
    EXPECT_THAT(written, HasSubstr("\"Blob\"=hex(3):01,00,ff\n"));
    EXPECT_THAT(written, HasSubstr("\"Empty\"=hex(3):\n"));
    EXPECT_THAT(written, HasSubstr("\"a\\\"\\\\\\ud800b\"=dword:00000007\n"));
    EXPECT_THAT(written, HasSubstr("\"Raw\"=hex(1):78,00,00,00,79,00\n"));
    EXPECT_THAT(written, HasSubstr("[HKCU\\Empty\\Key]\n"));

    // Forget everything cached; all of it must come back from the file.
    host::resetRegistry();
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot", 0, KEY_READ, &key), 0);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(query(key, u"SlowMode", type, data), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, (std::vector<BYTE>{1, 0, 0, 0}));
    // Stored under an empty name and asked for with a null one: both mean the default value of the
    // key.
    ASSERT_EQ(query(key, nullptr, type, data), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, text);
    ASSERT_EQ(query(key, u"Blob", type, data), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, (std::vector<BYTE>{1, 0, 0xFF}));
    ASSERT_EQ(query(key, u"Empty", type, data), 0);
    EXPECT_TRUE(data.empty());
    ASSERT_EQ(query(key, oddName, type, data), 0);
    EXPECT_EQ(data, (std::vector<BYTE>{7, 0, 0, 0}));
    ASSERT_EQ(query(key, u"Raw", type, data), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, std::vector<BYTE>(rawString, rawString + 6));
    EXPECT_EQ(RegCloseKey(key), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Empty\\Key", 0, KEY_READ, &key), 0);
    EXPECT_EQ(RegCloseKey(key), 0);
}

// Two spellings of one name must reach one value, while the file keeps the first spelling. The
// check is made through the calls and again in the text, because a second entry in the file would
// be a duplicate that the reader refuses.
TEST_F(RegistryTest, KeyAndValueNamesCompareWithoutCase) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor");
    setDword(key, u"SlowMode", 1);
    setDword(key, u"SLOWMODE", 2);  // the same value
    EXPECT_EQ(RegCloseKey(key), 0);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\quillMOOR", 0, KEY_READ, &key), 0);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(query(key, u"slowmode", type, data), 0);
    EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));
    EXPECT_EQ(RegCloseKey(key), 0);
    // Beyond ASCII too.
    HKEY accented = create(HKEY_LOCAL_MACHINE, u"\u00e9t\u00e9\\\u0436");
    EXPECT_EQ(RegCloseKey(accented), 0);
    // U+00C9 must find U+00E9, and the Cyrillic U+0416 must find U+0436, which folding of the
    // letters A to Z alone would not do.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\u00c9T\u00c9\\\u0416", 0, KEY_READ, &key), 0);
    EXPECT_EQ(RegCloseKey(key), 0);

    // One value, stored under the name it was first given.
    std::string written = fileText();
    EXPECT_THAT(written, HasSubstr("[HKLM\\Software\\Quillmoor]\n\"SlowMode\"=dword:00000002\n"));
    EXPECT_EQ(written.find("SLOWMODE"), std::string::npos);
}

// Follows one small tree through opening and creating, with the disposition telling whether a key
// was made or found, and counts the open handles at the end.
TEST_F(RegistryTest, CreateOpensExistingKeysAndMakesMissingParents) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, KEY_ALL_ACCESS, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(fs::exists(file_));  // a failed open writes nothing

    DWORD disposition = 0;
    // Software and Software\A are missing as well, so one call makes three levels; the later open
    // of Software\A proves that the parent is a key in its own right.
    HKEY first = create(HKEY_LOCAL_MACHINE, u"Software\\A\\B", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY second = create(HKEY_LOCAL_MACHINE, u"software\\a\\b", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Opening a key twice gives two handles, and each must be closed on its own.
    EXPECT_NE(first, second);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, KEY_ALL_ACCESS, &key), 0);
    // A sub-key relative to an open key.
    HKEY child = create(key, u"C", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A\\C", 0, KEY_READ, &same), 0);
    // An empty sub-key names the key itself.
    HKEY itself = nullptr;
    EXPECT_EQ(RegOpenKeyExW(first, u"", 0, KEY_READ, &itself), 0);
    // The six are first, second, key, child, same and itself. The failed open at the start of the
    // test must not have added a seventh.
    EXPECT_EQ(host::openRegistryKeyCount(), 6);
    for (HKEY k : {first, second, key, child, same, itself}) EXPECT_EQ(RegCloseKey(k), 0);
    EXPECT_EQ(host::openRegistryKeyCount(), 0);
}

TEST_F(RegistryTest, BadNamesAndArgumentsAreRefused) {
    HKEY key = nullptr;
    // The paths hold an empty part in the middle, at the start and at the end, and a control
    // character. Creating and opening must agree, or one call could make a key that the other can
    // never reach.
    for (const char16_t* path : {u"A\\\\B", u"\\A", u"A\\", u"A\\\u0001"}) {
        SCOPED_TRACE(host::utf8(path));
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  static_cast<LSTATUS>(ERROR_INVALID_NAME));
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key),
                  static_cast<LSTATUS>(ERROR_INVALID_NAME));
    }
    // One character more than the 255 that a key name may have.
    std::u16string tooLong(256, u'k');
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_NAME));
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_ALL_ACCESS, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    // None of the refused calls so far may have made the file, nor the folders above it.
    EXPECT_FALSE(fs::exists(file_));

    key = create(HKEY_LOCAL_MACHINE, u"A");
    // A REG_DWORD is four bytes; anything else would not read back as one.
    WORD half = 1;
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&half), 2),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_BINARY, nullptr, 4),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    DWORD reserved = 0, word = 0, size = 4;
    // No value V exists, since both attempts to store it were refused, yet the answer is
    // ERROR_INVALID_PARAMETER and not ERROR_FILE_NOT_FOUND: arguments are checked before the value
    // is looked up.
    EXPECT_EQ(
        RegQueryValueExW(key, u"V", &reserved, nullptr, reinterpret_cast<BYTE*>(&word), &size),
        static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    // A buffer without a size pointer is refused, as the call could not know how much fits into
    // it.
    EXPECT_EQ(
        RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), nullptr),
        static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegCloseKey(key), 0);
    EXPECT_THAT(fileText(), ::testing::Not(HasSubstr("\"V\"")));
}

// Handles are checked on every use: unknown, closed and unknown-root
// handles answer ERROR_INVALID_HANDLE and leave nothing behind.
TEST_F(RegistryTest, UnknownAndClosedHandlesAreRefused) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"A");
    ASSERT_EQ(RegCloseKey(key), 0);
    DWORD word = 1;
    // Covers a handle never given out, an unknown root, a handle already closed and null. The cast
    // gives all four entries the type HKEY, which the list needs to have one element type.
    for (HKEY bad : {BOGUS_KEY, UNKNOWN_ROOT, key, static_cast<HKEY>(nullptr)}) {
        // Starts as something other than null, so that the check after the open proves that a
        // failed call clears the result.
        HKEY out = BOGUS_KEY;
        DWORD size = 4;
        EXPECT_EQ(RegOpenKeyExW(bad, u"A", 0, KEY_ALL_ACCESS, &out),
                  static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(RegCreateKeyExW(bad, u"B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
                  static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(
            RegQueryValueExW(bad, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(RegSetValueExW(bad, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
                  static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(RegFlushKey(bad), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(RegCloseKey(bad), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    }
    // A new handle never takes the number of a closed one.
    HKEY again = create(HKEY_LOCAL_MACHINE, u"A");
    EXPECT_NE(again, key);
    EXPECT_EQ(RegCloseKey(again), 0);
    // The roots are always valid and closing one does nothing.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);
    EXPECT_EQ(RegFlushKey(HKEY_CLASSES_ROOT), 0);
    EXPECT_THAT(fileText(), ::testing::Not(HasSubstr("\"V\"")));
}

// The rights asked for when opening stay with the handle. Reading rights allow neither storing a
// value nor making a sub-key, and KEY_SET_VALUE alone does not allow a query; the file is checked
// at the end for both refused changes.
TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"A");
    setDword(key, u"V", 5);
    EXPECT_EQ(RegCloseKey(key), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &key), 0);
    DWORD word = 9;
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    HKEY child = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(key, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
        static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegCloseKey(key), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_SET_VALUE, &key), 0);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegCloseKey(key), 0);
    EXPECT_THAT(fileText(), HasSubstr("\"V\"=dword:00000005\n"));
    EXPECT_THAT(fileText(), ::testing::Not(HasSubstr("Child")));
}

// A too-small buffer answers ERROR_MORE_DATA and the needed size and leaves
// the buffer alone; the type and size always say what the value is, so a
// caller can tell a REG_SZ or a two-byte value from a REG_DWORD.
TEST_F(RegistryTest, QueryReportsTypeAndSize) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"A");
    std::vector<BYTE> text = wideBytes(u"slow");
    ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())),
              0);
    const BYTE two[] = {1, 0};
    ASSERT_EQ(RegSetValueExW(key, u"Two", 0, REG_BINARY, two, 2), 0);

    // All three start with values that a careless call could leave in place: the buffer has a
    // pattern to compare, and type claims REG_DWORD although Text is a REG_SZ.
    DWORD word = 0xAABBCCDD, type = REG_DWORD, size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(&word), &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    // The size needed for u"slow" with its terminator: 4 * 2 + 2 bytes.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(word, 0xAABBCCDDu);

    type = REG_DWORD;
    size = 4;
    // A two-byte value fits into the four-byte buffer and the call succeeds, so success alone does
    // not mean that a whole DWORD was read; only the type and the size tell.
    EXPECT_EQ(RegQueryValueExW(key, u"Two", nullptr, &type, reinterpret_cast<BYTE*>(&word), &size),
              0);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(type, REG_BINARY);

    size = 0;
    // With no buffer the call only reports the size and succeeds even though size starts at 0. A
    // caller can ask first and then allocate, as the next steps do with the 10 bytes.
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(size, 10u);
    // With every output null the query still succeeds, so it can serve to ask whether a value
    // exists.
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<BYTE> exact(10);
    size = 10;
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, exact.data(), &size), 0);
    EXPECT_EQ(exact, text);

    size = 4;
    EXPECT_EQ(
        RegQueryValueExW(key, u"Missing", nullptr, &type, reinterpret_cast<BYTE*>(&word), &size),
        static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCloseKey(key), 0);
}

// Each call can be made to fail; a failed call changes neither the file nor
// what later calls see.
TEST_F(RegistryTest, InjectedFailuresChangeNothing) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"A");
    setDword(key, u"V", 1);
    std::string before = fileText();

    // The count starts at this call: RegSetValueExW already ran once inside setDword, and still
    // the very next call is the one that fails.
    host::failNth("RegSetValueExW", 1);
    DWORD word = 2;
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    host::failNth("RegCreateKeyExW", 1);
    HKEY out = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &out, nullptr),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    host::failNth("RegOpenKeyExW", 1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_ALL_ACCESS, &out),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    host::failNth("RegFlushKey", 1);
    // A failed flush answers an I/O error, where the other four calls answer ERROR_ACCESS_DENIED.
    EXPECT_EQ(RegFlushKey(key), static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED));
    host::failNth("RegQueryValueExW", 1);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(fileText(), before);

    // An injected failure is used up by one call, so the same query now succeeds and must find the
    // old value 1, not the refused 2.
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
              0);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"B", 0, KEY_ALL_ACCESS, &out),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegFlushKey(key), 0);
    EXPECT_EQ(RegCloseKey(key), 0);
    // Both calls count, the one in setDword and the one that was made to fail.
    EXPECT_EQ(host::callCount("RegSetValueExW"), 2u);
}

TEST_F(RegistryTest, EveryCallIsTraced) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Q");
    setDword(key, u"SlowMode", 1);
    DWORD word = 0, size = 4;
    RegQueryValueExW(key, u"SlowMode", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size);
    RegFlushKey(key);
    RegCloseKey(key);
    // Closed a second time on purpose: the trace must record refused calls as well.
    RegCloseKey(key);
    std::vector<std::string> lines = host::trace("registry").lines();
    ASSERT_EQ(lines.size(), 6u);
    // The dot matches the single character between the two names, the backslash, without escaping
    // it for both C++ and the regular expression.
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex(
                    "RegCreateKeyExW HKLM \"Software.Q\" access=0xf003f -> 0 #[0-9]+ created"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              "RegSetValueExW #[0-9]+ \"SlowMode\" type=4 size=4 value=1 -> 0"));
    EXPECT_THAT(lines[2], ::testing::MatchesRegex(
                              "RegQueryValueExW #[0-9]+ \"SlowMode\" type=4 size=4 -> 0"));
    EXPECT_THAT(lines[3], ::testing::MatchesRegex("RegFlushKey #[0-9]+ -> 0"));
    EXPECT_THAT(lines[4], ::testing::MatchesRegex("RegCloseKey #[0-9]+ -> 0"));
    // A handle that is no longer open has no number to show, so its raw value is traced in hex; 6
    // is ERROR_INVALID_HANDLE.
    EXPECT_THAT(lines[5], ::testing::MatchesRegex("RegCloseKey 0x[0-9a-f]+ -> 6"));
}

// A damaged file gives ERROR_BADDB and a message naming the file and the
// line, and is never overwritten; once repaired, the registry works again.
// A key line of `depth` components below HKLM, each named `name`.
std::string deepKeyLine(int depth, const std::string& name = "a") {
    std::string line = "[HKLM";
    // Each level adds two characters with the default name. At 513 levels the key is 4 + 513 * 2 =
    // 1030 characters long, the number that the message for a too deep key must quote.
    for (int i = 0; i < depth; ++i) line += "\\" + name;
    return line + "]\n";
}

// Runs one loop over many damaged texts: the file is put in place, an open, a create and a store
// must all answer ERROR_BADDB, and the file must still hold the same bytes.
TEST_F(RegistryTest, DamagedFileIsReportedAndNeverOverwritten) {
    struct Damage {
        std::string text;
        // Has to occur somewhere in the message; the rest of the message is free, apart from the
        // file's path, its length and its single line.
        const char* reason;
    };
    const std::string header = "zel-registry 1\n";
    const Damage damages[] = {
        {"", "empty file"},
        {"[HKLM\\A]\n", "line 1: not a registry file"},
        {"zel-registry 2\n", "line 1: unsupported format version"},
        {"zel-registry 1\n\"V\"=dword:00000001\n", "line 2: value outside a key"},
        {"zel-registry 1\n[HKXX\\A]\n", "line 2: unknown root"},
        {"zel-registry 1\n[HKLM\\A\n", "line 2: key line without closing"},
        {"zel-registry 1\n[HKLM\\A\\\\B]\n", "line 2: bad key name"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=dword:0001\n", "line 3: dword needs eight hex digits"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=dword:000000012\n", "line 3: unexpected text"},
        {"zel-registry 1\n[HKLM\\A]\n\"V=dword:00000001\n", "line 3: string without closing quote"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=sz:\"a\\q\"\n", "line 3: unknown escape"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=sz:\"\xC0\xAF\"\n", "line 3: string is not UTF-8"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=hex(4):01,00\n",
         "line 3: a REG_DWORD value holds four bytes"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=hex(3):1,2\n", "line 3: hex byte needs two hex digits"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=float:1.0\n", "line 3: unknown value type"},
        {"zel-registry 1\n[HKLM\\A]\n\"V\"=dword:00000001\n\"v\"=dword:00000002\n",
         "line 4: value \"v\" appears twice"},
        // Beyond what the registry holds.
        {header + deepKeyLine(REGISTRY_MAX_DEPTH + 1),
         "(1030 characters) is 513 levels deep; the registry holds 512"},
        {header + "[HKLM\\A\\" + std::string(REGISTRY_MAX_KEY_NAME + 1, 'k') + "]\n",
         "line 2: key name \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...\" "
         "(256 "
         "characters) is longer than 255 characters"},
        {header + "[HKLM\\A]\n\"" + std::string(REGISTRY_MAX_VALUE_NAME + 1, 'v') +
             "\"=dword:00000001\n",
         "line 3: value name \"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv...\" "
         "(16384 "
         "characters) is longer than 16383 characters"},
        {header + "[HKLM\\A]\n\"V\"=sz:\"" + std::string(REGISTRY_MAX_VALUE_SIZE / 2, 's') + "\"\n",
         "line 3: value larger than 1048576 bytes, the most the registry holds"},
        {header + "[HKLM\\A]\n\"V\"=hex(3):00" +
             [] {
                 std::string bytes;
                 // Together with the 00 in front this makes 1048577 bytes, one more than a value
                 // may hold.
                 for (DWORD i = 0; i < REGISTRY_MAX_VALUE_SIZE; ++i) bytes += ",ff";
                 return bytes;
             }() +
             "\n",
         "line 3: value larger than 1048576 bytes"},
        {header + "[" + std::string(100000, 'R') + "]\n", "line 2: unknown root \"RRRR"},
    };
    for (const Damage& damage : damages) {
        // Some of these texts run to megabytes, so a failure shows only the first 200 characters.
        SCOPED_TRACE(damage.text.substr(0, 200));
        writeFile(damage.text);
        // Starts each case afresh, so that the damage is read and reported again although the case
        // before it was reported too.
        host::resetRegistry();
        ::testing::internal::CaptureStderr();
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_ALL_ACCESS, &key),
                  static_cast<LSTATUS>(ERROR_BADDB));
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  static_cast<LSTATUS>(ERROR_BADDB));
        DWORD word = 1;
        // Stores directly on a root, as no key can be opened while the file is damaged. The root
        // handle itself is valid, so the answer must be ERROR_BADDB and not ERROR_INVALID_HANDLE.
        EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"V", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&word), 4),
                  static_cast<LSTATUS>(ERROR_BADDB));
        // Holds what all three calls printed, which is why a single line break below shows that
        // the damage was reported once.
        std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(message, HasSubstr(file_));
        EXPECT_THAT(message, HasSubstr(damage.reason));
        // The message quotes no more than the start of a long line.
        EXPECT_LT(message.size(), file_.size() + 300) << message;
        // Said once, not on every call.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        // The create and the store above would both have written the file, had they not been
        // refused.
        EXPECT_EQ(fileText(), damage.text);
    }

    // Repaired by hand: read again and usable.
    writeFile("zel-registry 1\n# repaired\n\n[HKLM\\A]\r\n\"V\"=dword:0000000a\n");
    HKEY key = nullptr;
    // No reset comes before this call: the registry has to notice by itself that the file was
    // replaced. The repaired text also shows that a comment, an empty line and a line ending in CR
    // LF are accepted.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_ALL_ACCESS, &key), 0);
    DWORD word = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
              0);
    EXPECT_EQ(word, 10u);
    EXPECT_EQ(RegCloseKey(key), 0);
}

// What the registry holds at most is read and written back; the writer gives
// only leaves and keys with values a line, so a chain of keys costs its own
// length in the file, not the square of it.
TEST_F(RegistryTest, KeysAndValuesAtTheLimitsSurviveAndTheFileGrowsWithItsKeys) {
    std::u16string path;
    // Builds 512 names of 255 characters, cycling through the alphabet. A name and its separator
    // take 256 characters, so the first n levels are 256 * n - 1 characters of the path; the open
    // near the end of the test cuts out two levels, 511 characters, that way.
    for (DWORD i = 0; i < REGISTRY_MAX_DEPTH; ++i)
        path += (i ? u"\\" : u"") + std::u16string(REGISTRY_MAX_KEY_NAME, u'a' + i % 26);
    HKEY deepest = create(HKEY_LOCAL_MACHINE, path.c_str());
    std::u16string longName(REGISTRY_MAX_VALUE_NAME, u'n');
    std::vector<BYTE> big(REGISTRY_MAX_VALUE_SIZE, 0x5A);
    ASSERT_EQ(RegSetValueExW(deepest, longName.c_str(), 0, REG_BINARY, big.data(),
                             static_cast<DWORD>(big.size())),
              0);
    EXPECT_EQ(RegCloseKey(deepest), 0);
    // One line for the deepest key; the keys on the way are implied.
    std::string written = fileText();
    EXPECT_EQ(std::count(written.begin(), written.end(), '['), 1);
    // A byte costs three characters in the hex form, two digits and a comma. The 100 characters on
    // top cover the header, brackets and type, and leave no room for writing the path a second
    // time.
    EXPECT_LT(written.size(), path.size() + longName.size() + 3 * big.size() + 100);

    // Past the limits, creating and storing are refused and change nothing.
    HKEY key = nullptr;
    std::u16string tooDeep = path + u"\\x";
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, tooDeep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &deepest), 0);
    // The same step too deep as before, now from an open handle: the depth counts from the root
    // and not from the key that the path starts at.
    EXPECT_EQ(RegCreateKeyExW(deepest, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    // Now one byte over the limit, just as longName is one character over below.
    big.push_back(0);
    EXPECT_EQ(
        RegSetValueExW(deepest, u"Big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
        static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    longName += u'n';
    DWORD word = 1;
    EXPECT_EQ(RegSetValueExW(deepest, longName.c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&word), 4),
              static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegCloseKey(deepest), 0);
    EXPECT_EQ(fileText(), written);

    // All of it comes back from the file.
    host::resetRegistry();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &deepest), 0);
    // Takes off the extra character again, so that this is the name the value was stored under.
    longName.pop_back();
    std::vector<BYTE> back(REGISTRY_MAX_VALUE_SIZE);
    DWORD size = static_cast<DWORD>(back.size()), type = 0;
    ASSERT_EQ(RegQueryValueExW(deepest, longName.c_str(), nullptr, &type, back.data(), &size), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(back, std::vector<BYTE>(REGISTRY_MAX_VALUE_SIZE, 0x5A));
    EXPECT_EQ(RegCloseKey(deepest), 0);
    // Every key on the way exists.
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.substr(0, 2 * 256 - 1).c_str(), 0, KEY_READ, &key),
        0);
    EXPECT_EQ(RegCloseKey(key), 0);
}

// A small file nested far deeper than the registry holds (60 KB, 30,000
// levels) is refused as damaged: nothing is made from it, nothing is written
// over it, and no tool that changes a value rewrites it into something
// larger.
TEST_F(RegistryTest, DeepSmallFileIsRefusedAndLeftUnchanged) {
    std::string text = "zel-registry 1\n" + deepKeyLine(30000) + "\"SlowMode\"=dword:00000001\n";
    ASSERT_GT(text.size(), 60000u);
    writeFile(text);
    ::testing::internal::CaptureStderr();
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_BADDB));
    DWORD word = 0;
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"SlowMode", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&word), 4),
              static_cast<LSTATUS>(ERROR_BADDB));
    std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(message, HasSubstr("damaged registry file: line 2: key \"HKLM\\a\\a"));
    EXPECT_THAT(message, HasSubstr("is 30000 levels deep; the registry holds 512; the file is "
                                   "left unchanged"));
    EXPECT_EQ(fileText(), text);
    // The refused create must not leave an open handle behind.
    EXPECT_EQ(host::openRegistryKeyCount(), 0);
}

// Many sibling keys and many values in one key are read back: lookups by
// name go through an index, so reading stays in proportion to the file.
TEST_F(RegistryTest, WideFileIsRead) {
    constexpr int COUNT = 20000;
    std::string text = "zel-registry 1\n[HKLM\\Wide]\n";
    // The values are written before the sub-keys, in counting order and not sorted, so the
    // comparison at the end also proves that the registry keeps the order of the file.
    for (int i = 0; i < COUNT; ++i) text += "\"v" + std::to_string(i) + "\"=dword:00000001\n";
    for (int i = 0; i < COUNT; ++i) text += "[HKLM\\Wide\\k" + std::to_string(i) + "]\n";
    writeFile(text);
    HKEY key = nullptr;
    // Asks for the last key with other capitals than the file uses, so the look-up must fold case
    // over all 20000 names.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"wide\\K19999", 0, KEY_READ, &key), 0);
    EXPECT_EQ(RegCloseKey(key), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Wide", 0, KEY_ALL_ACCESS, &key), 0);
    DWORD word = 0, size = 4;
    EXPECT_EQ(
        RegQueryValueExW(key, u"V19999", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
        0);
    EXPECT_EQ(word, 1u);
    // Written back unchanged but for the implied key lines the writer leaves out.
    setDword(key, u"v0", 1);
    setDword(key, u"v0", 2);
    EXPECT_EQ(RegCloseKey(key), 0);
    std::string expected = text;
    // The 19 characters are the whole text \"v0\"=dword:00000001: 4 for the quoted name, 1 for the
    // equals sign, 6 for the type and 8 for the digits.
    expected.replace(expected.find("\"v0\"=dword:00000001"), 19, "\"v0\"=dword:00000002");
    std::string written = fileText();
    // Line breaks are taken out of both texts, so empty lines make no difference, while any change
    // in content or order still does.
    written.erase(std::remove(written.begin(), written.end(), '\n'), written.end());
    expected.erase(std::remove(expected.begin(), expected.end(), '\n'), expected.end());
    EXPECT_EQ(written, expected);
}

// A registry file that cannot be read (here: a folder in its place) is an
// I/O error, reported once, and nothing is written in its place.
TEST_F(RegistryTest, UnreadableFileIsReportedAndLeftAlone) {
    // Makes a folder at the very path of the registry file. Unlike file permissions, this stops
    // even the superuser from reading it as a file.
    fs::create_directories(file_);
    ::testing::internal::CaptureStderr();
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_ALL_ACCESS, &key),
              static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED));
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED));
    std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(message, HasSubstr(file_ + ": cannot be read"));
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_TRUE(fs::is_empty(file_));
    EXPECT_EQ(host::openRegistryKeyCount(), 0);
}

// Another process replaces the file: the next call sees its contents, and a
// change made here keeps what the other process wrote.
TEST_F(RegistryTest, ChangesOfOtherProcessesAreSeen) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Q");
    setDword(key, u"SlowMode", 1);
    writeFile(
        "zel-registry "
        "1\n[HKLM\\Software\\Q]\n\"SlowMode\"=dword:00000000\n\"Other\"=dword:00000003\n");

    // Starts at 9, so that the 0 expected below can come only from the replaced file.
    DWORD word = 9, size = 4;
    EXPECT_EQ(
        RegQueryValueExW(key, u"SlowMode", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
        0);
    EXPECT_EQ(word, 0u);
    setDword(key, u"Mine", 4);
    // Other was never read through this handle, yet it survives: the change is applied to the
    // file's current contents, and the new value goes after those already there.
    EXPECT_THAT(fileText(), HasSubstr("\"Other\"=dword:00000003\n\"Mine\"=dword:00000004\n"));

    // The key removed behind an open handle.
    writeFile("zel-registry 1\n[HKLM\\Software]\n");
    EXPECT_EQ(
        RegQueryValueExW(key, u"SlowMode", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
        static_cast<LSTATUS>(ERROR_KEY_DELETED));
    EXPECT_EQ(
        RegSetValueExW(key, u"SlowMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
        static_cast<LSTATUS>(ERROR_KEY_DELETED));
    // A handle whose key is gone refuses reading and storing, but is still open and must still be
    // closed.
    EXPECT_EQ(RegCloseKey(key), 0);
    // A removed file is an empty registry.
    fs::remove(file_);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// Writes go through a temporary file and a rename: none is left behind, and
// processes writing at the same time lose none of each other's values.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Shared");
    // Closed before the fork, so that each child works with a handle it opened itself.
    EXPECT_EQ(RegCloseKey(key), 0);
    constexpr int WRITERS = 3;
    constexpr int VALUES = 15;
    std::vector<pid_t> children;
    for (int writer = 0; writer < WRITERS; ++writer) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY mine = nullptr;
            bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_ALL_ACCESS, &mine) == 0;
            // Stops at the first failed store; the exit status then carries the result, since a
            // failed expectation in a child would not reach the parent's report.
            for (int i = 0; ok && i < VALUES; ++i) {
                std::u16string name =
                    host::widen("w" + std::to_string(writer) + "v" + std::to_string(i));
                // Differs for every writer and value, as i stays below 100: writer 2 ends with
                // 214. A value stored under the wrong name would show.
                DWORD value = static_cast<DWORD>(writer * 100 + i);
                ok = RegSetValueExW(mine, name.c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), 4) == 0;
            }
            // Leaves at once, without exit handlers or TearDown, which would delete the folder
            // while the other writers still use it.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children must have ended before the parent reads, or missing values would say nothing.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &key), 0);
    for (int writer = 0; writer < WRITERS; ++writer) {
        for (int i = 0; i < VALUES; ++i) {
            std::u16string name =
                host::widen("w" + std::to_string(writer) + "v" + std::to_string(i));
            DWORD word = 0, size = 4;
            ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&word), &size),
                      0)
                << host::utf8(name);
            EXPECT_EQ(word, static_cast<DWORD>(writer * 100 + i));
        }
    }
    EXPECT_EQ(RegCloseKey(key), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(file_).parent_path()))
        names.push_back(entry.path().filename().string());
    // Nothing but the registry may be left in the folder, neither temporary files nor any other
    // helper file.
    EXPECT_EQ(names, std::vector<std::string>{"registry"});
}

// The names in the registry's folder.
std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Writers killed at any moment leave at most the one temporary file, and the
// next write leaves nothing but the registry, which holds a whole state:
// every value that some write completed. Temporary files that writers of
// earlier versions named at random are cleaned up as well.
TEST_F(RegistryTest, KilledWritersLeaveNothingAfterTheNextWrite) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Killed");
    EXPECT_EQ(RegCloseKey(key), 0);
    const std::string folder = fs::path(file_).parent_path().string();
    // The strays hold a text that breaks off inside a key line; taken for the registry, it would
    // be refused as damaged.
    for (const char* stray : {".registry.Ab12Cd", ".registry.zzzzzz", ".registry.tmp"})
        std::ofstream(folder + "/" + stray) << "zel-registry 1\n[HKLM\\Half";
    // Close to the names that are cleaned up, but not the same: one has the prefix with another
    // ending, the other the ending with another prefix. Both must survive.
    std::ofstream(folder + "/.registry.keep") << "not ours";
    std::ofstream(folder + "/other.Ab12Cd") << "not ours";

    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Large values make each write long enough to be cut in half.
            std::vector<BYTE> blob(256 * 1024, static_cast<BYTE>(round));
            HKEY mine = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Killed", 0, KEY_ALL_ACCESS, &mine) != 0)
                _exit(1);
            // Has no end of its own: the child stops only when it is killed. If it cannot open the
            // key it exits with 1, which the parent's check for a signal then reports.
            for (DWORD i = 0;; ++i) {
                blob[0] = static_cast<BYTE>(i);
                RegSetValueExW(mine, u"Blob", 0, REG_BINARY, blob.data(),
                               static_cast<DWORD>(blob.size()));
            }
        }
        // Spreads the kills between 20 and 60 milliseconds. The remainder is taken before the sum:
        // round 5 waits 20000 + 39595 microseconds, round 6 waits 20000 + 47514 % 40000 = 27514.
        usleep(static_cast<useconds_t>(20000 + 7919 * round % 40000));
        // SIGKILL cannot be caught, so the writer gets no chance to tidy up its temporary file.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    // That the key can be opened at all shows that no kill left a half-written registry.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Killed", 0, KEY_ALL_ACCESS, &key), 0);
    setDword(key, u"After", 1);
    EXPECT_EQ(RegCloseKey(key), 0);
    EXPECT_EQ(folderNames(folder),
              (std::vector<std::string>{".registry.keep", "other.Ab12Cd", "registry"}));
    // The file is whole: read afresh, it answers the value written last.
    host::resetRegistry();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Killed", 0, KEY_READ, &key), 0);
    DWORD word = 0, size = 4;
    EXPECT_EQ(
        RegQueryValueExW(key, u"After", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
        0);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(RegCloseKey(key), 0);
}

// A registry file behind symbolic links (relative or absolute, a chain, or
// one naming a file not made yet) is written where the links point: the links
// stay links and the file keeps its mode.
TEST_F(RegistryTest, LinkedFileIsWrittenWhereTheLinkPoints) {
    const fs::path state = fs::path(file_).parent_path();
    const fs::path real = fs::path(folder_) / "real";
    fs::create_directories(state);
    fs::create_directories(real);
    struct Case {
        const char* what;
        // Runs after the old link and target are gone, and leaves a link at file_; the target may
        // be missing.
        std::function<void()> make;  // links file_ to real/registry
    };
    // The relative link starts at state/zel, where file_ lies, so two steps up reach folder_ and
    // then real/registry. This first case makes no target, the other two do.
    const Case cases[] = {
        {"relative link to a new file", [&] { fs::create_symlink("../../real/registry", file_); }},
        {"absolute link to an existing file",
         [&] {
             std::ofstream(real / "registry") << "zel-registry 1\n[HKLM\\Old]\n";
             // This mode, and 0604 in the next case, differ from the 0600 that a new file gets, so
             // a mode that was not carried over would show.
             fs::permissions(real / "registry", fs::perms(0640));
             fs::create_symlink(real / "registry", file_);
         }},
        {"chain of links",
         [&] {
             std::ofstream(real / "registry") << "zel-registry 1\n";
             fs::permissions(real / "registry", fs::perms(0604));
             fs::create_symlink("registry", real / "middle");
             fs::create_symlink(real / "middle", file_);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link itself and not what it points to; the target goes with the folder real
        // in the next step.
        fs::remove(file_);
        fs::remove_all(real);
        fs::create_directories(real);
        c.make();
        host::resetRegistry();
        std::error_code missing;
        // Takes the mode before the write. The error code keeps a missing target from throwing and
        // afterwards tells the cases apart.
        fs::perms before = fs::status(real / "registry", missing).permissions();
        HKEY key = create(HKEY_LOCAL_MACHINE, u"Linked");
        setDword(key, u"V", 5);
        EXPECT_EQ(RegCloseKey(key), 0);
        // A rename onto file_ itself would have put a plain file in place of the link.
        EXPECT_TRUE(fs::is_symlink(file_));
        std::ifstream in(real / "registry");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_THAT(text, HasSubstr("[HKLM\\Linked]\n\"V\"=dword:00000005\n"));
        fs::perms after = fs::status(real / "registry").permissions();
        // A new target gets 0600; an existing one keeps its mode, 0640 or 0604.
        EXPECT_EQ(after, missing ? fs::perms(0600) : before);
        EXPECT_EQ(folderNames(state.string()), std::vector<std::string>{"registry"});
    }

    // Links that go round are refused with a clear message, and left alone.
    fs::remove(file_);
    // The two links name each other and file_ leads into the circle, so following them never
    // reaches a file.
    fs::create_symlink("loop", state / "loop2");
    fs::create_symlink("loop2", state / "loop");
    fs::create_symlink("loop", file_);
    host::resetRegistry();
    ::testing::internal::CaptureStderr();
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(file_ + ": cannot be read: Too many levels of symbolic links"));
    EXPECT_TRUE(fs::is_symlink(file_));
}

// Every write keeps the file's mode; a file that nobody may write is refused
// and left as it is, even for the superuser.
TEST_F(RegistryTest, WritesKeepTheModeAndReadOnlyFilesAreRefused) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Mode");
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));
    fs::permissions(file_, fs::perms(0644));
    // As a write puts a new file in place of the old one, the mode does not stay by itself; the
    // writer has to carry 0644 over.
    setDword(key, u"V", 1);
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0644));

    // Takes away all rights to write. The system would still let the superuser write, so the
    // refusal has to come from the registry looking at the mode.
    fs::permissions(file_, fs::perms(0444));
    std::string before = fileText();
    ::testing::internal::CaptureStderr();
    DWORD word = 2;
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    HKEY child = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(key, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
        static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(file_ + ": is read-only (mode 0444); the file is left unchanged"));
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0444));
    // Reading goes on.
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size),
              0);
    // The refused store had word at 2, so a 1 here was read from the registry.
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(RegCloseKey(key), 0);
}

// Asks only for the path and opens nothing, so the folders named here need not exist. The order it
// pins is: a path set by the program, ZEL_REGISTRY_FILE, XDG_STATE_HOME, then HOME.
TEST_F(RegistryTest, LocationComesFromTheEnvironment) {
    EXPECT_EQ(host::registryFile(), file_);
    host::setRegistryFile(folder_ + "/other");
    // ZEL_REGISTRY_FILE is still set at this point, so the path set by the program wins over it.
    EXPECT_EQ(host::registryFile(), folder_ + "/other");
    host::setRegistryFile("");

    const char* home = std::getenv("HOME");
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv.
    // Afterwards the pointer only tells whether the variable was set.
    std::string savedHome = home ? home : "";
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string savedState = state ? state : "";
    unsetenv("ZEL_REGISTRY_FILE");
    setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(host::registryFile(), "/somewhere/state/zel/registry");
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/someone", 1);
    // Without XDG_STATE_HOME the path gains .local/state below HOME, the default that the XDG base
    // directory specification gives for it.
    EXPECT_EQ(host::registryFile(), "/home/someone/.local/state/zel/registry");
    if (home) setenv("HOME", savedHome.c_str(), 1);
    if (state) setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    setenv("ZEL_REGISTRY_FILE", file_.c_str(), 1);
}

}  // namespace
