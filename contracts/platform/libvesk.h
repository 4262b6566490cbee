// libvesk: the description of the device's display panel.
//
// get_panel_settings answers a pointer to one process-wide record of 32-bit
// words that stays valid for the life of the process; callers keep the
// pointer and read the words afresh when they need them. Tests set the
// record through host::panelSettings(). Only the words and bits below have
// a meaning for the system; the rest are zero.
#pragma once

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"

constexpr int PANEL_SETTINGS_WORDS = 32;

struct PanelSettings {
    DWORD words[PANEL_SETTINGS_WORDS];
};
static_assert(sizeof(PanelSettings) == 4 * PANEL_SETTINGS_WORDS);

// Word 0.
constexpr DWORD PANEL0_OPEN_FLAG_1000 = 0x1;         // library-open flag 0x1000
constexpr DWORD PANEL0_NO_PRESENT = 0x2;             // presentation switched off
constexpr DWORD PANEL0_OPEN_FLAG_80 = 0x8;           // library-open flag 0x80
constexpr DWORD PANEL0_OPEN_FLAG_100 = 0x10;         // with 0x8: library-open flags 0x180
constexpr DWORD PANEL0_OPEN_FLAG_400 = 0x20000;      // library-open flag 0x400
constexpr DWORD PANEL0_MULTISAMPLE_80000 = 0x80000;  // multisample support and speed bits
constexpr DWORD PANEL0_MULTISAMPLE_100000 = 0x100000;
constexpr DWORD PANEL0_MULTISAMPLE_400000 = 0x400000;
constexpr DWORD PANEL0_MULTISAMPLE_2_BUFFER = 0x800000;   // 2-sample buffers
constexpr DWORD PANEL0_MULTISAMPLE_4_BUFFER = 0x1000000;  // 4-sample buffers
constexpr DWORD PANEL0_NO_BLIT = 0x4000000;               // GDI blit switched off
constexpr DWORD PANEL0_DEVICE_OPEN_MODE = 0x80000000u;    // device 1 opened in mode 1
// Word 1.
constexpr DWORD PANEL1_OPEN_FLAG_2000 = 0x4;  // library-open flag 0x2000
// Word 14: the presentation mode; low three bits 2 select the flip path.
constexpr int PANEL_PRESENT_MODE_WORD = 14;
constexpr DWORD PANEL_PRESENT_MODE_MASK = 0x7;
constexpr DWORD PANEL_PRESENT_FLIP = 2;

extern "C" {
// Never null: the record exists for the whole process.
ZEL_HOST_API PanelSettings* get_panel_settings(void);
}

namespace host {

// The record get_panel_settings answers; tests write its words directly.
ZEL_HOST_API PanelSettings& panelSettings();
// All words back to zero.
ZEL_HOST_API void resetPanelSettings();

}  // namespace host
