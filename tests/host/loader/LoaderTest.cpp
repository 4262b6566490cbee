#include "contracts/platform/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> events;

void note(const char* module, DWORD reason) {
    static const char* const names[] = {"process-detach", "process-attach", "thread-attach",
                                        "thread-detach"};
    events.push_back(std::string(module) + " " + names[reason]);
}

INT_PTR leafValue() { return 42; }
INT_PTR leafOther() { return 7; }

BOOL leafEntry(HINSTANCE, DWORD reason, LPVOID) {
    note("leaf", reason);
    return TRUE;
}
const ModuleExport leafExports[] = {ZEL_EXPORT(leafValue), ZEL_EXPORT(leafOther)};
const ModuleImage leafImage{MODULE_IMAGE_VERSION, "leaf.dll", leafEntry, leafExports, 2, 1};

// Loads "leaf" while it is being attached and releases it at detach.
HMODULE nestedLeaf = nullptr;
BOOL outerEntry(HINSTANCE self, DWORD reason, LPVOID) {
    note("outer", reason);
    if (reason == DLL_PROCESS_ATTACH) {
        nestedLeaf = LoadLibraryW(u"leaf.dll");
        return nestedLeaf != nullptr;
    }
    if (reason == DLL_PROCESS_DETACH) FreeLibrary(nestedLeaf);
    return TRUE;
}
const ModuleImage outerImage{MODULE_IMAGE_VERSION, "outer.dll", outerEntry, nullptr, 0, 1};

BOOL refusingEntry(HINSTANCE, DWORD reason, LPVOID) {
    note("refusing", reason);
    return FALSE;
}
const ModuleImage refusingImage{MODULE_IMAGE_VERSION, "refusing.dll", refusingEntry, nullptr, 0, 1};

BOOL quietEntry(HINSTANCE self, DWORD reason, LPVOID) {
    note("quiet", reason);
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(self);
    return TRUE;
}
const ModuleImage quietImage{MODULE_IMAGE_VERSION, "quiet.dll", quietEntry, nullptr, 0, 1};

const ModuleExport forwardingExports[] = {
    ZEL_FORWARD("value", "leaf.leafValue"),
    ZEL_FORWARD("byOrdinal", "leaf.#2"),
    ZEL_FORWARD("twoHops", "forwarding.value"),
    ZEL_FORWARD("missingTarget", "nosuchmodule.value"),
    ZEL_FORWARD("missingEntry", "leaf.nosuchentry"),
    ZEL_FORWARD("malformed", "leafValue"),
};
const ModuleImage forwardingImage{MODULE_IMAGE_VERSION,
                                  "forwarding.dll",
                                  nullptr,
                                  forwardingExports,
                                  std::size(forwardingExports),
                                  1};

const ModuleExport cycleAExports[] = {ZEL_FORWARD("f", "cycleb.f")};
const ModuleExport cycleBExports[] = {ZEL_FORWARD("f", "cyclea.f")};
const ModuleImage cycleAImage{MODULE_IMAGE_VERSION, "cyclea.dll", nullptr, cycleAExports, 1, 1};
const ModuleImage cycleBImage{MODULE_IMAGE_VERSION, "cycleb.dll", nullptr, cycleBExports, 1, 1};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        host::resetFailures();
        host::registerModuleImage(u"leaf", &leafImage);
        host::registerModuleImage(u"outer", &outerImage);
        host::registerModuleImage(u"refusing", &refusingImage);
        host::registerModuleImage(u"quiet", &quietImage);
        host::registerModuleImage(u"forwarding", &forwardingImage);
        host::registerModuleImage(u"cyclea", &cycleAImage);
        host::registerModuleImage(u"cycleb", &cycleBImage);
    }
    void TearDown() override {
        for (const char16_t* name :
             {u"leaf", u"outer", u"refusing", u"quiet", u"forwarding", u"cyclea", u"cycleb"}) {
            EXPECT_EQ(host::moduleLoadCount(name), 0) << host::narrow(name) << " left loaded";
            host::registerModuleImage(name, nullptr);
        }
    }
};

template <typename Fn>
Fn entryAs(HMODULE module, const char16_t* name) {
    return reinterpret_cast<Fn>(GetProcAddressW(module, name));
}

TEST_F(LoaderTest, AttachOnFirstLoadDetachOnLastRelease) {
    HMODULE first = LoadLibraryW(u"leaf.dll");
    HMODULE second = LoadLibraryW(u"LEAF.DLL");  // names compare without case
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(host::moduleLoadCount(u"leaf"), 2);
    EXPECT_EQ(events, std::vector<std::string>{"leaf process-attach"});

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(events, (std::vector<std::string>{"leaf process-attach", "leaf process-detach"}));
    EXPECT_FALSE(FreeLibrary(first)) << "a released handle is no longer a module";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LoaderTest, LoadsNestInsideAnAttach) {
    HMODULE outer = LoadLibraryW(u"outer.dll");
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(host::moduleLoadCount(u"leaf"), 1);
    ASSERT_TRUE(FreeLibrary(outer));
    EXPECT_EQ(events, (std::vector<std::string>{"outer process-attach", "leaf process-attach",
                                                "outer process-detach", "leaf process-detach"}));
}

TEST_F(LoaderTest, FailingAttachUnloadsAndFailsTheLoad) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"refusing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(host::moduleLoadCount(u"refusing"), 0);
    EXPECT_EQ(events, std::vector<std::string>{"refusing process-attach"});
}

TEST_F(LoaderTest, EntriesByNameAndOrdinal) {
    HMODULE leaf = LoadLibraryW(u"leaf.dll");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(entryAs<INT_PTR (*)()>(leaf, u"leafValue")(), 42);
    EXPECT_EQ(reinterpret_cast<INT_PTR (*)()>(GetProcAddressW(leaf, MAKEINTRESOURCEW(2)))(), 7);
    EXPECT_EQ(GetProcAddressW(leaf, MAKEINTRESOURCEW(3)), nullptr);
    EXPECT_EQ(GetProcAddressW(leaf, u"LeafValue"), nullptr) << "entry names compare with case";
    EXPECT_EQ(GetProcAddressW(leaf, u"nosuch"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddressW(nullptr, u"leafValue"), nullptr);

    host::failNth("entry:leaf!leafValue", 1);
    EXPECT_EQ(GetProcAddressW(leaf, u"leafValue"), nullptr);
    EXPECT_NE(GetProcAddressW(leaf, u"leafValue"), nullptr) << "the failure was for one call";
    FreeLibrary(leaf);
}

TEST_F(LoaderTest, ForwardersLoadAndHoldTheirTarget) {
    HMODULE forwarding = LoadLibraryW(u"forwarding.dll");
    ASSERT_NE(forwarding, nullptr);
    EXPECT_EQ(host::moduleLoadCount(u"leaf"), 0) << "targets load on first lookup";

    FARPROC value = GetProcAddressW(forwarding, u"value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(reinterpret_cast<INT_PTR (*)()>(value)(), 42);
    EXPECT_EQ(entryAs<INT_PTR (*)()>(forwarding, u"byOrdinal")(), 7);
    EXPECT_EQ(GetProcAddressW(forwarding, u"twoHops"), value);
    EXPECT_EQ(host::moduleLoadCount(u"leaf"), 1) << "one reference however many lookups";

    EXPECT_EQ(GetProcAddressW(forwarding, u"missingTarget"), nullptr);
    EXPECT_EQ(GetProcAddressW(forwarding, u"missingEntry"), nullptr);
    EXPECT_EQ(GetProcAddressW(forwarding, u"malformed"), nullptr);

    FreeLibrary(forwarding);
    EXPECT_EQ(host::moduleLoadCount(u"leaf"), 0) << "released with the forwarding module";
}

TEST_F(LoaderTest, ForwardingCycleFailsCleanly) {
    HMODULE a = LoadLibraryW(u"cyclea.dll");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetProcAddressW(a, u"f"), nullptr);
    FreeLibrary(a);
}

TEST_F(LoaderTest, RefusedAndMissingNames) {
    for (const char16_t* name :
         {u"", u"../leaf.dll", u"..", u"sub/leaf.dll", u"sub\\leaf.dll", u"/tmp/leaf.dll",
          u"C:leaf.dll", u"le af.dll", u"l\u00e9af.dll", u".dll"}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(name), nullptr) << host::narrow(name);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << host::narrow(name);
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(LoadLibraryW(u"nosuchmodule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    host::failAlways("module:leaf");
    EXPECT_EQ(LoadLibraryW(u"leaf.dll"), nullptr);
    host::failAlways("module:leaf", false);
    EXPECT_TRUE(events.empty());
}

TEST_F(LoaderTest, ThreadExitReachesModulesThatKeepThreadNotifications) {
    HMODULE leaf = LoadLibraryW(u"leaf.dll");
    HMODULE quiet = LoadLibraryW(u"quiet.dll");
    ASSERT_TRUE(leaf && quiet);
    events.clear();
    std::thread worker([] { host::watchCurrentThread(); });
    worker.join();
    EXPECT_EQ(events, std::vector<std::string>{"leaf thread-detach"});

    events.clear();
    std::thread unwatched([] {});
    unwatched.join();
    std::thread loading([] {
        HMODULE again = LoadLibraryW(u"leaf.dll");  // the loader watches its callers
        FreeLibrary(again);
    });
    loading.join();
    EXPECT_EQ(events, std::vector<std::string>{"leaf thread-detach"});
    FreeLibrary(quiet);
    FreeLibrary(leaf);
}

// ---------------------------------------------------------------------------
// Module files that are damaged, foreign or not files at all: each is refused
// with its reason, and none crashes the process.

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the last loadable segment of an ELF file of this process's class ends
// in the file: past it lie only sections the dynamic loader never maps.
std::size_t mappedEnd(const std::string& bytes) {
    using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
    using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
    Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::size_t end = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD)
            end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

class ModuleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zel-modules.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        chmod(folder_.c_str(), 0755);  // entered by the unprivileged child below
        const char* saved = std::getenv("ZEL_MODULE_PATH");
        savedPath_ = saved ? saved : "";
        setenv("ZEL_MODULE_PATH", folder_.c_str(), 1);
        sample_ = readBytes(LOADER_SAMPLE_MODULE);
        ASSERT_GT(mappedEnd(sample_), 8192u);
        host::clearTraces();
    }

    void TearDown() override {
        setenv("ZEL_MODULE_PATH", savedPath_.c_str(), 1);
        fs::remove_all(folder_);
    }

    void put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), mode);
    }

    // The sample module with one header field changed.
    template <typename T>
    std::string patched(std::size_t offset, T value) const {
        std::string bytes = sample_;
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return bytes;
    }

    std::string folder_;
    std::string savedPath_;
    std::string sample_;
};

TEST_F(ModuleFileTest, DamagedAndForeignModulesAreRefusedWithTheirReason) {
    const bool own64 = sizeof(void*) == 8;
    struct Case {
        const char* name;
        std::string bytes;
        DWORD error;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", ERROR_BAD_EXE_FORMAT, "is empty"},
        {"garbage", std::string(5000, '\x5A'), ERROR_BAD_EXE_FORMAT,
         "not a shared library (no ELF header)"},
        {"text", "#!/bin/sh\necho hello\n", ERROR_BAD_EXE_FORMAT,
         "not a shared library (no ELF header)"},
        {"magic_only",
         "\x7f"
         "ELF",
         ERROR_BAD_EXE_FORMAT, "not a shared library (no ELF header)"},
        {"header_only", sample_.substr(0, 40), ERROR_BAD_EXE_FORMAT, "shorter than an ELF header"},
        {"four_k", sample_.substr(0, 4096), ERROR_BAD_EXE_FORMAT,
         "truncated: its loadable segment"},
        {"last_byte", sample_.substr(0, mappedEnd(sample_) - 1), ERROR_BAD_EXE_FORMAT,
         "truncated: its loadable segment"},
        {"half", sample_.substr(0, mappedEnd(sample_) / 2), ERROR_BAD_EXE_FORMAT,
         "truncated: its loadable segment"},
        {"other_class", patched<unsigned char>(EI_CLASS, own64 ? ELFCLASS32 : ELFCLASS64),
         ERROR_BAD_EXE_FORMAT,
         own64 ? "built for 32-bit processes, this process is 64-bit"
               : "built for 64-bit processes, this process is 32-bit"},
        {"arm", patched<Elf32_Half>(offsetof(Elf32_Ehdr, e_machine), EM_ARM), ERROR_BAD_EXE_FORMAT,
         own64 ? "built for 32-bit ARM, this process is x86-64"
               : "built for 32-bit ARM, this process is 32-bit x86"},
        {"program", patched<Elf32_Half>(offsetof(Elf32_Ehdr, e_type), ET_EXEC),
         ERROR_BAD_EXE_FORMAT, "not a shared library (ELF file type 2)"},
        {"foreign", readBytes(LOADER_FOREIGN_LIBRARY), ERROR_BAD_EXE_FORMAT,
         "not a module: it has no module image (zelModuleImage)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(std::string(c.name) + ".so", c.bytes);
        host::clearTraces();
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(host::widen(std::string(c.name) + ".dll").c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        std::string file = folder_ + "/" + c.name + ".so";
        EXPECT_THAT(host::lastErrorDetail(), HasSubstr(file + ": "));
        EXPECT_THAT(host::lastErrorDetail(), HasSubstr(c.reason));
        EXPECT_EQ(host::lastErrorText(),
                  host::lastErrorDetail() + " (error " + std::to_string(c.error) + ")");
        EXPECT_EQ(host::trace("loader").lines(),
                  std::vector<std::string>{"bad-module " + std::string(c.name) + ": " +
                                           host::lastErrorDetail()});
        EXPECT_EQ(host::moduleLoadCount(host::widen(c.name)), 0);
    }

    // The whole module loads from the same folder.
    put("whole.so", sample_);
    HMODULE whole = LoadLibraryW(u"whole.dll");
    ASSERT_NE(whole, nullptr) << host::lastErrorText();
    EXPECT_EQ(reinterpret_cast<INT_PTR (*)()>(GetProcAddressW(whole, u"sampleAnswer"))(), 42);
    EXPECT_TRUE(FreeLibrary(whole));
}

// Cut anywhere, the module is refused or (cut only in what is not mapped)
// loads and works: it never crashes the process.
TEST_F(ModuleFileTest, ModuleCutAnywhereNeverCrashes) {
    const std::size_t step = std::max<std::size_t>(1, sample_.size() / 97);
    const std::size_t mapped = mappedEnd(sample_);
    int refused = 0, cutInMappedPart = 0;
    for (std::size_t size = 0; size < sample_.size(); size += step) {
        std::string name = "cut" + std::to_string(size);
        put(name + ".so", sample_.substr(0, size));
        HMODULE module = LoadLibraryW(host::widen(name).c_str());
        cutInMappedPart += size < mapped;
        if (!module) {
            refused += size < mapped;
            EXPECT_THAT(host::lastErrorDetail(), HasSubstr(name + ".so: ")) << size;
            continue;
        }
        FARPROC answer = GetProcAddressW(module, u"sampleAnswer");
        ASSERT_NE(answer, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<INT_PTR (*)()>(answer)(), 42);
        FreeLibrary(module);
    }
    // Every cut into what the dynamic loader maps is refused.
    EXPECT_EQ(refused, cutInMappedPart);
    EXPECT_GT(cutInMappedPart, 0);
}

// A folder, an unreadable file and no file at all: each says what it is.
TEST_F(ModuleFileTest, FoldersUnreadableAndMissingModulesSayWhy) {
    fs::create_directory(folder_ + "/folder.so");
    EXPECT_EQ(LoadLibraryW(u"folder.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(host::lastErrorDetail(), folder_ + "/folder.so: is a folder, not a module");

    EXPECT_EQ(LoadLibraryW(u"absent.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(host::lastErrorDetail(), "no file absent.so in " + folder_);
    EXPECT_EQ(host::trace("loader").lines().back(),
              "missing absent: no file absent.so in " + folder_);

    setenv("ZEL_MODULE_PATH", (folder_ + "/nowhere").c_str(), 1);
    EXPECT_EQ(LoadLibraryW(u"absent.dll"), nullptr);
    EXPECT_THAT(host::lastErrorDetail(),
                HasSubstr("the module folder " + folder_ + "/nowhere cannot be read: "));
    setenv("ZEL_MODULE_PATH", folder_.c_str(), 1);

    // Unreadable: the superuser reads anything, so the load runs in a child
    // that gives up its privileges first.
    put("locked.so", sample_, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        std::string report = LoadLibraryW(u"locked.dll")
                                 ? "loaded"
                                 : std::to_string(GetLastError()) + " " + host::lastErrorDetail();
        ssize_t written = write(pipeFds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 4);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, "5 " + folder_ + "/locked.so: cannot be opened: Permission denied");
}

// An entry forwarded to a module that cannot be loaded says so, naming the
// module and its reason.
const ModuleExport brokenForwardExports[] = {ZEL_FORWARD("value", "garbage.value")};
const ModuleImage brokenForwardImage{
    MODULE_IMAGE_VERSION, "brokenforward.dll", nullptr, brokenForwardExports, 1, 1};

TEST_F(ModuleFileTest, ForwardToABadModuleSaysWhichAndWhy) {
    put("garbage.so", "not a module");
    host::registerModuleImage(u"brokenforward", &brokenForwardImage);
    HMODULE forwarding = LoadLibraryW(u"brokenforward.dll");
    ASSERT_NE(forwarding, nullptr);
    EXPECT_EQ(GetProcAddressW(forwarding, u"value"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(host::lastErrorDetail(),
              "forwarded to garbage.value, whose module cannot be loaded: " + folder_ +
                  "/garbage.so: not a shared library (no ELF header)");
    EXPECT_EQ(GetProcAddressW(forwarding, u"other"), nullptr);
    EXPECT_EQ(host::lastErrorDetail(), "brokenforward has no entry \"other\"");
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(host::lastErrorDetail(), "");
    FreeLibrary(forwarding);
    host::registerModuleImage(u"brokenforward", nullptr);
}

}  // namespace
