// The module's entry (attach and detach), its one export D3DM_Initialize and
// the eleven entry points it hands the runtime.
#pragma once

#include "contracts/d3dm/Records.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/types.h"

namespace d3dm {

// Module entry: process attach and detach; every other reason answers TRUE.
BOOL driverDllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
// Fills the runtime's eleven-word table.
void fillDriverTable(DriverEntryFn* table);

PxlDevice* openGpuDevice();
void closeGpuDevice(PxlDevice* device);

DWORD entryGetDriverInfo(void* record);
DWORD entryCreateContext(void* record);
DWORD entryDestroyContext(void* record);
DWORD entryCreateResource(void* record);
DWORD entryDestroyResource(void* record);
DWORD entryLockResource(void* record);
DWORD entryUnlockResource(void* record);
DWORD entryProcessCommandBuffer(void* record);
DWORD entryQueryVertexStream(void* record);
DWORD entryUnsupported(void* record);
DWORD entryQueryResource(void* record);

}  // namespace d3dm

// The module's only export: stores the eleven entry points in the runtime's
// table and answers 1; a null table is refused with 0.
DWORD D3DM_Initialize(d3dm::DriverEntryFn* table);
