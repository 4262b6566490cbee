// The tools hook: the optional tools library, its shim entries and the
// target selection, through the library's exports.

#include "EglTestSupport.h"

namespace egltest {
namespace {

class EglToolsTest : public EglModuleTest {
protected:
    void SetUp() override {
        EglModuleTest::SetUp();
        host::failAlways("module:libvegltools", false);
    }
    std::vector<std::string> shims() { return host::trace("tools").linesStartingWith("shim "); }
};

// Without a tools library every call reaches the driver-level entries, and
// selecting the tools target changes nothing.
TEST_F(EglToolsTest, WithoutToolsLibraryEntriesStay) {
    host::failAlways("module:libvegltools");
    EGLDisplay display = initialisedDisplay();
    egl.veglToolsJumpTableSelectTarget(1);
    EXPECT_STREQ(egl.eglQueryString(display, EGL_VENDOR), "Norvik, Inc");
    EXPECT_TRUE(host::trace("tools").lines().empty());
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
}

// Target 1 routes every stub except eglInitialize and eglTerminate through
// the shims; target 0 restores the driver-level entries.
TEST_F(EglToolsTest, TargetOneRoutesStubsThroughShims) {
    EGLDisplay display = initialisedDisplay();
    EXPECT_EQ(host::moduleLoadCount(u"libvegltools.dll"), 1);
    EXPECT_EQ(host::trace("tools").lines(), std::vector<std::string>{"veglToolsInit 1"});
    egl.veglToolsJumpTableSelectTarget(1);
    EXPECT_STREQ(egl.eglQueryString(display, EGL_VENDOR), "Norvik, Inc");
    EXPECT_EQ(egl.eglGetDisplay(0), display);
    EGLint count = 0;
    EXPECT_EQ(egl.eglGetConfigs(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 36);
    EXPECT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    std::vector<std::string> expected = {"shim eglQueryString", "shim eglGetDisplay",
                                         "shim eglGetConfigs"};
    EXPECT_EQ(shims(), expected);
    egl.veglToolsJumpTableSelectTarget(0);
    host::trace("tools").clear();
    EXPECT_EQ(egl.eglGetDisplay(0), display);
    EXPECT_TRUE(shims().empty());
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
}

// A shim the tools library lacks keeps the driver-level entry in its slot.
TEST_F(EglToolsTest, MissingShimKeepsDefaultEntry) {
    host::failAlways("entry:libvegltools!veglShimAPI_eglGetDisplay");
    EGLDisplay display = initialisedDisplay();
    egl.veglToolsJumpTableSelectTarget(1);
    EXPECT_EQ(egl.eglGetDisplay(0), display);
    EXPECT_STREQ(egl.eglQueryString(display, EGL_VENDOR), "Norvik, Inc");
    EXPECT_EQ(shims(), std::vector<std::string>{"shim eglQueryString"});
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
}

// Two initialised displays attach the tools library once; the second
// termination releases it and puts the driver-level entries back.
TEST_F(EglToolsTest, ToolsLibraryIsReferenceCounted) {
    EGLDisplay first = initialisedDisplay(0);
    EGLDisplay second = initialisedDisplay(1);
    EXPECT_EQ(host::trace("tools").linesStartingWith("veglToolsInit").size(), 1u);
    EXPECT_EQ(host::moduleLoadCount(u"libvegltools.dll"), 1);
    egl.veglToolsJumpTableSelectTarget(1);
    EXPECT_EQ(egl.eglTerminate(first), EGL_TRUE);
    EXPECT_EQ(host::moduleLoadCount(u"libvegltools.dll"), 1);
    EXPECT_TRUE(host::trace("tools").linesStartingWith("veglToolsRelease").empty());
    EXPECT_EQ(egl.eglTerminate(second), EGL_TRUE);
    EXPECT_EQ(host::trace("tools").linesStartingWith("veglToolsRelease"),
              std::vector<std::string>{"veglToolsRelease 2"});
    EXPECT_EQ(host::moduleLoadCount(u"libvegltools.dll"), 0);
    host::trace("tools").clear();
    EXPECT_EQ(egl.eglGetDisplay(0), first);  // the default entry again
    EXPECT_TRUE(host::trace("tools").lines().empty());
}

}  // namespace
}  // namespace egltest
