// The export directory of d3dm_zel.dll: its entry and its one export.
#include "driver/DriverEntry.h"
#include "contracts/platform/module.h"

namespace {

BOOL moduleEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return d3dm::driverDllMain(module, reason, reserved);
}

const ModuleExport exports[] = {ZEL_EXPORT(D3DM_Initialize)};

}  // namespace

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION, "d3dm_zel.dll", moduleEntry, exports, 1, 1};
