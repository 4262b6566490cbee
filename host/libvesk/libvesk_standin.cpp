// The panel-settings record: one per process, all words zero until a test
// sets them.
#include "contracts/platform/libvesk.h"

#include <cstring>

namespace {

PanelSettings& record() {
    static PanelSettings settings{};  // trivially destructible: valid until the process ends
    return settings;
}

}  // namespace

PanelSettings* get_panel_settings(void) {
    host::trace("vesk").record("get_panel_settings");
    return &record();
}

namespace host {

PanelSettings& panelSettings() { return record(); }

void resetPanelSettings() { std::memset(&record(), 0, sizeof(PanelSettings)); }

}  // namespace host
