#include "platform/loader.h"

#include <gtest/gtest.h>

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

}  // namespace
