// The panel-settings record is one process-wide record that tests set.
#include "contracts/platform/libvesk.h"

#include <gtest/gtest.h>

namespace {

TEST(LibveskTest, AnswersTheRecordTestsSet) {
    host::resetPanelSettings();
    PanelSettings* panel = get_panel_settings();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel, &host::panelSettings());
    EXPECT_EQ(panel->words[0], 0u);
    host::panelSettings().words[0] = PANEL0_DEVICE_OPEN_MODE | PANEL0_NO_BLIT;
    host::panelSettings().words[PANEL_PRESENT_MODE_WORD] = PANEL_PRESENT_FLIP;
    // Callers keep the pointer and read the words afresh.
    EXPECT_EQ(panel->words[0], 0x84000000u);
    EXPECT_EQ(get_panel_settings()->words[14] & PANEL_PRESENT_MODE_MASK, PANEL_PRESENT_FLIP);
    host::resetPanelSettings();
    EXPECT_EQ(panel->words[0], 0u);
    EXPECT_EQ(panel->words[14], 0u);
}

}  // namespace
