#include "contracts/platform/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::clearTraces();
        host::clearShownMessages();
        host::resetFailures();
    }
    // Runs even when a fatal assertion ends a test early, so a manual clock or an injected failure
    // can't leak into the next test.
    void TearDown() override {
        host::useRealClock();
        host::resetFailures();
    }
};

TEST_F(ShellTest, MessageBoxPrintsCaptionAndTextAsUtf8) {
    HWND window = GetForegroundWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetForegroundWindow(), window);

    ::testing::internal::CaptureStdout();
    int answer = MessageBoxW(window, u"Stra\u00dfe \U0001F600 ok", u"Quillmoor's Tessaroot", MB_OK);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, IDOK);
    // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
    // the "e" would become part of it.
    EXPECT_EQ(printed,
              "Quillmoor's Tessaroot: Stra\xC3\x9F"
              "e \xF0\x9F\x98\x80 ok\n");

    std::vector<host::ShownMessage> shown = host::shownMessages();
    // Fatal, because indexing shown[0] in an empty vector would be undefined.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].window, window);
    EXPECT_EQ(shown[0].caption, u"Quillmoor's Tessaroot");
    EXPECT_EQ(shown[0].text, u"Stra\u00dfe \U0001F600 ok");
    EXPECT_EQ(shown[0].type, MB_OK);
    EXPECT_THAT(host::trace("shell").lines(),
                ::testing::ElementsAre("GetForegroundWindow", "GetForegroundWindow",
                                       "MessageBoxW \"Quillmoor's Tessaroot\" \"Stra\xC3\x9F"
                                       "e \xF0\x9F\x98\x80 ok\" "
                                       "type=0x0 -> 1"));
}

TEST_F(ShellTest, MessageBoxAndForegroundWindowCanFail) {
    host::failAlways("MessageBoxW");
    // Only the first call fails; the second, at the end of the test, gets a window again.
    host::failNth("GetForegroundWindow", 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OK), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(host::shownMessages().empty());
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_NE(GetForegroundWindow(), nullptr);
}

TEST_F(ShellTest, NullTextAndCaption) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_OK), IDOK);
    // A null caption prints as "Error" and a null text as nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: \n");
}

// On the manual clock timeGetTime answers the set time and Sleep advances
// it, wrapping at 2^32 as the platform's millisecond counter does.
TEST_F(ShellTest, ManualClockAdvancesOnSleep) {
    host::useManualClock(1000);
    EXPECT_TRUE(host::manualClock());
    EXPECT_EQ(timeGetTime(), 1000u);
    EXPECT_EQ(timeGetTime(), 1000u);
    Sleep(12);
    EXPECT_EQ(timeGetTime(), 1012u);
    host::advanceClock(5);
    EXPECT_EQ(timeGetTime(), 1017u);
    // Sixteen below 2^32, so sleeping 32 passes the wrap and leaves 16 (0x10).
    host::setClock(0xFFFFFFF0u);
    Sleep(32);
    EXPECT_EQ(timeGetTime(), 0x10u);
    // The list must match in full: advanceClock and setClock add no line of their own.
    EXPECT_THAT(host::trace("timer").lines(),
                ::testing::ElementsAre("timeGetTime 1000", "timeGetTime 1000", "Sleep 12",
                                       "timeGetTime 1012", "timeGetTime 1017", "Sleep 32",
                                       "timeGetTime 16"));
    host::useRealClock();
    EXPECT_FALSE(host::manualClock());
}

// The real clock never runs backwards and Sleep waits at least as long as
// asked (to the clock's millisecond resolution).
TEST_F(ShellTest, RealClockIsMonotonicAndSleepWaits) {
    DWORD before = timeGetTime();
    Sleep(20);
    DWORD after = timeGetTime();
    // Allows one millisecond less than asked; the unsigned difference stays right if the counter
    // wraps in between.
    EXPECT_GE(after - before, 19u);
    Sleep(0);
    DWORD later = timeGetTime();
    // Unsigned differences: a clock running backwards would show as a huge one.
    EXPECT_LT(later - after, 0x80000000u);
    EXPECT_LT(later - before, 0x80000000u);
}

TEST_F(ShellTest, Utf8ConversionsRejectMalformedInput) {
    std::u16string text;
    ASSERT_TRUE(host::utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", text));
    EXPECT_EQ(text, u"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(host::utf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A low surrogate without its high half becomes U+FFFD (EF BF BD), whereas utf16 below refuses
    // bad input outright.
    const char16_t lone[] = {u'x', 0xDC00, u'y', 0};
    EXPECT_EQ(host::utf8(lone), "x\xEF\xBF\xBDy");
    // In order: an overlong "/", an encoded surrogate (U+D800), a truncated sequence, a stray
    // continuation byte, U+110000 just past the last code point, and a byte UTF-8 never uses.
    for (const char* bad :
         {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(host::utf16(bad, text));
    }
}

}  // namespace
