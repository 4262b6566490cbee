// Attach and detach of the driver module, D3DM_Initialize and the eleven
// entry points. Each entry point takes one runtime record, answers 1 and
// leaves its HRESULT in the record; every handle in a record is checked
// against the object registry (and contexts against the live ones) before it
// is used.
#include "driver/DriverEntry.h"

#include <new>

#include "driver/D3dmDriver.h"
#include "driver/ObjectRegistry.h"
#include "driver/RenderContext.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/loader.h"

namespace d3dm {
namespace {

// The owning pointer of the one driver, created at attach.
D3dmDriver* ownedDriver = nullptr;
PanelSettings* panelSettings = nullptr;

BOOL processAttach(HINSTANCE module);
void processDetach();

BOOL processAttach(HINSTANCE module) {
    DisableThreadLibraryCalls(module);
    if (!ObjectRegistry::create(ObjectRegistry::INITIAL_CAPACITY)) return FALSE;
    ownedDriver = new (std::nothrow) D3dmDriver;
    if (!ownedDriver) {
        processDetach();
        return FALSE;
    }
    panelSettings = get_panel_settings();
    PxlDevice* device = openGpuDevice();
    if (ownedDriver->init(device) < 0) {
        // The loader does not call the entry again after a refused attach:
        // undo everything here.
        processDetach();
        return FALSE;
    }
    return TRUE;
}

void processDetach() {
    PxlDevice* device = nullptr;
    if (ownedDriver) {
        device = ownedDriver->device();
        ownedDriver->freeLists();
    }
    ObjectRegistry::deleteAll(TrackedKind::RESOURCE);
    // Contexts the runtime never destroyed would outlive the driver they
    // point to (and keep their backend contexts past the device's close):
    // they go with the module.
    while (RenderContext* context = RenderContext::firstLive()) delete context;
    if (ownedDriver) {
        delete ownedDriver;
        ownedDriver = nullptr;
    }
    if (device) closeGpuDevice(device);
    ObjectRegistry::destroy();
}

// Entry points are only valid while attached; outside that window they
// answer E_FAIL in the record's result word.
D3dmDriver* driverOrFail(void* record, std::size_t resultOffset) {
    D3dmDriver* driver = currentDriver();
    if (!driver && record) writeField(record, resultOffset, E_FAIL);
    return record ? driver : nullptr;
}

}  // namespace

PanelSettings* panelSettingsRecord() { return panelSettings; }

PxlDevice* openGpuDevice() {
    if (pxl_library_open(0) != 0) return nullptr;
    if (pxl_device_getcount() == 0) return nullptr;
    const int mode = panelSettings && (panelSettings->words[0] & 0x80000000u) ? 1 : 0;
    return pxl_device_open(1, mode);
}

void closeGpuDevice(PxlDevice* device) {
    pxl_device_close(device);
    pxl_library_close();
}

BOOL driverDllMain(HINSTANCE module, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: return processAttach(module);
        case DLL_PROCESS_DETACH: processDetach(); return TRUE;
        default: return TRUE;
    }
}

void fillDriverTable(DriverEntryFn* table) {
    table[SLOT_GET_DRIVER_INFO] = entryGetDriverInfo;
    table[SLOT_CREATE_CONTEXT] = entryCreateContext;
    table[SLOT_DESTROY_CONTEXT] = entryDestroyContext;
    table[SLOT_CREATE_RESOURCE] = entryCreateResource;
    table[SLOT_DESTROY_RESOURCE] = entryDestroyResource;
    table[SLOT_LOCK_RESOURCE] = entryLockResource;
    table[SLOT_UNLOCK_RESOURCE] = entryUnlockResource;
    table[SLOT_PROCESS_COMMAND_BUFFER] = entryProcessCommandBuffer;
    table[SLOT_QUERY_VERTEX_STREAM] = entryQueryVertexStream;
    table[SLOT_UNSUPPORTED] = entryUnsupported;
    table[SLOT_QUERY_RESOURCE] = entryQueryResource;
}

DWORD entryGetDriverInfo(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(DriverInfoRecord, result)))
        driver->getDriverInfo(record);
    return 1;
}

DWORD entryCreateContext(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(CreateContextRecord, result)))
        driver->createContext(record);
    else if (record)
        writeField(record, offsetof(CreateContextRecord, context), std::uint32_t{0});
    return 1;
}

DWORD entryDestroyContext(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(HandleResultRecord, result)))
        driver->destroyContext(record);
    return 1;
}

DWORD entryCreateResource(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(CreateResourceRecord, result)))
        driver->createResource(record);
    else if (record)
        writeField(record, offsetof(CreateResourceRecord, handle), std::uint32_t{0});
    return 1;
}

DWORD entryDestroyResource(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(HandleResultRecord, result)))
        driver->destroyResource(record);
    return 1;
}

DWORD entryLockResource(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(LockResourceRecord, result)))
        driver->lockResource(record);
    return 1;
}

DWORD entryUnlockResource(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(HandleResultRecord, result)))
        driver->unlockResource(record);
    return 1;
}

DWORD entryProcessCommandBuffer(void* record) {
    if (!driverOrFail(record, offsetof(ProcessCommandBufferRecord, result))) return 1;
    const auto in = readRecord<ProcessCommandBufferRecord>(record);
    RenderContext* context = RenderContext::findLive(in.context);
    HRESULT hr = E_FAIL;
    if (context && (in.buffer || in.start >= in.end))
        hr = context->processCommandBuffer(static_cast<std::uint8_t*>(in.buffer), in.start, in.end);
    writeField(record, offsetof(ProcessCommandBufferRecord, result), hr);
    return 1;
}

DWORD entryQueryVertexStream(void* record) {
    if (!driverOrFail(record, offsetof(QueryVertexStreamRecord, result))) return 1;
    const auto in = readRecord<QueryVertexStreamRecord>(record);
    std::uint32_t bound = 0;
    HRESULT hr = E_FAIL;
    if (RenderContext* context = RenderContext::findLive(in.context))
        hr = context->queryVertexStream(bound);
    writeField(record, offsetof(QueryVertexStreamRecord, bound), bound);
    writeField(record, offsetof(QueryVertexStreamRecord, result), hr);
    return 1;
}

DWORD entryUnsupported(void* record) {
    if (record) writeField(record, offsetof(UnsupportedRecord, result), HR_UNSUPPORTED);
    return 1;
}

DWORD entryQueryResource(void* record) {
    if (D3dmDriver* driver = driverOrFail(record, offsetof(QueryResourceRecord, result)))
        driver->queryResource(record);
    return 1;
}

}  // namespace d3dm

DWORD D3DM_Initialize(d3dm::DriverEntryFn* table) {
    if (!table) return 0;
    d3dm::fillDriverTable(table);
    return 1;
}
