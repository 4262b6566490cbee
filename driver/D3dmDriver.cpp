// The adapter object: identifier, capabilities, modes, formats, the primary
// surface, and the entry-point work on contexts and resources.
#include "driver/D3dmDriver.h"

#include <cstring>
#include <new>

#include "driver/DriverMemory.h"
#include "driver/ObjectRegistry.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "contracts/platform/gdi.h"

namespace d3dm {
namespace {

// Holds a plain pointer that owns nothing. Constructing another driver replaces it, and freeLists
// clears it only if it still names the driver being torn down, so an older driver going away
// leaves a newer one in place.
D3dmDriver* driverSingleton = nullptr;

// Stored as UTF-16 with the terminator included in sizeof: these 11 characters take 24 bytes.
// fillAdapterInfo copies sizeof bytes, so a longer name must still fit the 512 units of its field.
constexpr char16_t DRIVER_NAME[] = u"VARROW_D3DM";
constexpr char16_t DRIVER_DESCRIPTION[] = u"Norvik Varrow D3D Mobile Driver";
constexpr std::uint32_t DRIVER_VERSION_LOW = 0x10000;

// {6245EBC8-5BB8-4487-BBBE-B3BEB8C2E2DD} in the platform's GUID layout:
// a little-endian 32-bit word, two little-endian 16-bit words, 8 bytes.
constexpr std::uint8_t DEVICE_GUID[16] = {0xC8, 0xEB, 0x45, 0x62, 0xB8, 0x5B, 0x87, 0x44,
                                          0xBB, 0xBE, 0xB3, 0xBE, 0xB8, 0xC2, 0xE2, 0xDD};

// The order is the runtime's word order, so an entry must not be inserted or dropped. Word 4
// (0x00042FEA) has bits 0 and 12 clear, and bit 0 is what createPrimarySurface passes on as the
// placement of the primary surface. Word 32 is 4.
constexpr std::uint32_t CAPABILITIES[CAPS_WORDS] = {
    0,   0,          0x80000001, 0x1009080C, 0x00042FEA, 111,        0x013B6187, 255,    2047, 2047,
    31,  255,        0x00084208, 0x00004607, 0x07030700, 0x03000300, 23,         13,     1024, 1024,
    128, 1024,       16,         0xFFFF,     0xFFFFF800, 0xFFFFF800, 2048,       2048,   0,    255,
    255, 0x03807FFE, 4,          4,          59,         8,          0x8000,     0xFFFF, 0,
};

// Mask 50: render target, primary and back buffer; 10: render target and
// texture level; 4: depth-stencil.
constexpr FormatEntry FORMAT_LIST[FORMAT_ENTRY_COUNT] = {
    {4, 50, 1}, {7, 50, 1}, {6, 50, 1}, {2, 50, 1}, {7, 10, 9}, {4, 10, 9},
    {6, 10, 9}, {2, 10, 9}, {24, 4, 0}, {23, 4, 0}, {25, 4, 0},
};

// The position here is the mode index. Start-up uses mode 0, so the first primary surface has
// format 2.
constexpr std::uint32_t MODE_FORMATS[MODE_COUNT] = {2, 7, 6, 4};

// A null destination skips the copy, so the runtime can leave out a list it does not want and
// still receive its count. The zero-size test covers an empty blob, whose source pointer is null.
void copyOut(void* dest, const void* source, std::size_t bytes) {
    if (dest && bytes != 0) std::memcpy(dest, source, bytes);
}

}  // namespace

D3dmDriver* currentDriver() { return driverSingleton; }

// The driver is published before init runs, so currentDriver can return an object whose lists and
// primary surface are not built yet.
D3dmDriver::D3dmDriver() { driverSingleton = this; }

// The body runs before the members are destroyed, so the primary surface is deleted while the
// compiler instance in compilerHost_ still exists.
D3dmDriver::~D3dmDriver() { freeLists(); }

// The order matters at the end: createPrimarySurface reads the capability words and the mode list,
// so both must be filled first. The first non-zero result stops the chain. Whatever was allocated
// up to then stays in the members, and freeLists releases it.
HRESULT D3dmDriver::init(PxlDevice* device) {
    device_ = device;
    if (!device) return E_FAIL;
    HRESULT hr = fillAdapterInfo();
    if (hr == 0) hr = buildModeList();
    if (hr == 0) hr = buildFormatList();
    if (hr == 0) hr = buildExtraLists();
    if (hr == 0) hr = compilerHost_.init();
    if (hr != 0) return hr;
    blobSize_ = 0;
    blob_ = nullptr;
    further_[0] = further_[1] = 0;
    return createPrimarySurface(currentMode_);
}

// Needs device_ to be set, which init does first. It cannot fail, but returns an HRESULT so that
// init can chain it with the other steps.
HRESULT D3dmDriver::fillAdapterInfo() {
    DWORD info[2] = {0, 0};
    pxl_device_getinfo(device_, info);
    // Clearing the whole record first zeroes the tails of both names and the two words that are
    // not assigned below, since the runtime receives all 2088 bytes.
    std::memset(&adapterId_, 0, sizeof adapterId_);
    std::memcpy(adapterId_.driverName, DRIVER_NAME, sizeof DRIVER_NAME);
    std::memcpy(adapterId_.description, DRIVER_DESCRIPTION, sizeof DRIVER_DESCRIPTION);
    adapterId_.driverVersion[0] = DRIVER_VERSION_LOW;
    adapterId_.driverVersion[1] = 0;
    adapterId_.deviceInfo0 = info[0];
    adapterId_.deviceInfo1 = info[1];
    std::memcpy(adapterId_.deviceGuid, DEVICE_GUID, sizeof DEVICE_GUID);
    std::memcpy(caps_, CAPABILITIES, sizeof caps_);
    return 0;
}

// Every mode has the current screen size; they differ only in format. The count is set after the
// allocation succeeds, so on failure it stays 0 and createPrimarySurface refuses any index.
HRESULT D3dmDriver::buildModeList() {
    modes_ = static_cast<DisplayMode*>(driverMalloc(MODE_COUNT * sizeof(DisplayMode)));
    if (!modes_) return E_OUTOFMEMORY;
    const auto width = static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN));
    const auto height = static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN));
    for (std::uint32_t i = 0; i < MODE_COUNT; ++i)
        modes_[i] = DisplayMode{width, height, 0, MODE_FORMATS[i]};
    modeCount_ = MODE_COUNT;
    currentMode_ = 0;
    return 0;
}

// Entries are appended at formatCount_, which must be 0 on entry because the block has room for
// exactly FORMAT_ENTRY_COUNT of them. The table's order is kept, and isFormatSupported depends on
// it.
HRESULT D3dmDriver::buildFormatList() {
    formats_ = static_cast<FormatEntry*>(driverMalloc(FORMAT_ENTRY_COUNT * sizeof(FormatEntry)));
    if (!formats_) return E_OUTOFMEMORY;
    for (const FormatEntry& entry : FORMAT_LIST) formats_[formatCount_++] = entry;
    return 0;
}

// Each list is a single zero word. Each count becomes 1 only once its block exists, so a failed
// allocation leaves a count of 0 beside the null pointer.
HRESULT D3dmDriver::buildExtraLists() {
    extra1_ = static_cast<std::uint32_t*>(driverMalloc(4));
    if (!extra1_) return E_OUTOFMEMORY;
    extra1_[0] = 0;
    extra1Count_ = 1;
    extra2_ = static_cast<std::uint32_t*>(driverMalloc(4));
    if (!extra2_) return E_OUTOFMEMORY;
    extra2_[0] = 0;
    extra2Count_ = 1;
    return 0;
}

// Replaces the primary surface with one of the given mode. A bad index is refused before anything
// is deleted, so the present surface survives it; after that point the old surface is gone even if
// a later step fails.
HRESULT D3dmDriver::createPrimarySurface(std::uint32_t modeIndex) {
    if (modeIndex >= modeCount_) return E_FAIL;
    delete primary_;
    primary_ = nullptr;
    display_ = nullptr;
    auto* surface = new (std::nothrow) Surface;
    if (!surface) return E_OUTOFMEMORY;
    // Ownership is taken before the surface is initialised, so if that fails the object is still
    // deleted by freeLists or by the next call here.
    primary_ = surface;
    const DisplayMode& mode = modes_[modeIndex];
    const HRESULT hr = surface->init(mode.width, mode.height, mode.format,
                                     caps_[CAPS_PLACEMENT_WORD] & 1, 0, SURFACE_PRIMARY, nullptr);
    if (hr < 0) return hr;
    // Must come before the bind, which compares the surface with the mode currentMode_ names.
    currentMode_ = modeIndex;
    return bindDisplaySurface(surface);
}

// Accepts a surface only if its size and format equal the current mode's; otherwise display_ keeps
// its value. The driver takes no ownership through display_.
HRESULT D3dmDriver::bindDisplaySurface(Surface* surface) {
    const DisplayMode& mode = modes_[currentMode_];
    if (surface->width() != mode.width || surface->height() != mode.height ||
        surface->format() != mode.format)
        return E_FAIL;
    display_ = surface;
    return 0;
}

void D3dmDriver::freeLists() {
    // Done before the surface is deleted, so code reached from its destructor that asks for the
    // current driver gets null and not one half torn down.
    if (driverSingleton == this) driverSingleton = nullptr;
    delete primary_;
    primary_ = nullptr;
    display_ = nullptr;
    driverFree(extra1_);
    extra1_ = nullptr;
    driverFree(formats_);
    formats_ = nullptr;
    driverFree(modes_);
    modes_ = nullptr;
    driverFree(extra2_);
    extra2_ = nullptr;
    driverFree(blob_);
    blob_ = nullptr;
}

// Only clears pointers and deletes nothing, because the resource is already being destroyed.
// Without this, freeLists or createPrimarySurface would delete the primary surface a second time.
void D3dmDriver::forgetResource(const Resource* resource) {
    if (resource == primary_) {
        primary_ = nullptr;
        display_ = nullptr;
    }
}

// Looks for entries with this format whose kindMask has the bit for this type, then checks usage
// bits 1 and 8 against them; other usage bits are ignored.
bool D3dmDriver::isFormatSupported(std::uint32_t format, std::uint32_t usage,
                                   std::uint32_t type) const {
    // Shifting a 32-bit value by 32 or more is undefined, so such a type is refused before the
    // mask is built.
    if (type >= 32) return false;
    bool supported = false;
    for (std::uint32_t i = 0; i < formatCount_; ++i) {
        const FormatEntry& entry = formats_[i];
        if (entry.format != format || !(entry.kindMask & (1u << type))) continue;
        // The last matching entry decides, since the loop does not stop. For format 7, type 1 and
        // usage 8, the entry {7, 50, 1} gives false because it lacks bit 8, then {7, 10, 9} gives
        // true.
        supported = !((usage & 1) && !(entry.usage & 1)) && !((usage & 8) && !(entry.usage & 8));
    }
    return supported;
}

// The cast relies on the registry lookup being limited to the RESOURCE kind; a handle of another
// kind must not reach it.
Resource* D3dmDriver::findResource(std::uint32_t handle) {
    return static_cast<Resource*>(ObjectRegistry::find(handle, TrackedKind::RESOURCE));
}

// Works on a local copy of the record and fills the buffers it points to. No buffer sizes are
// passed in, so each non-null destination must hold its whole list: 4 modes take 64 bytes, 11
// formats 132 and the capabilities 156.
void D3dmDriver::getDriverInfo(void* record) {
    auto info = readRecord<DriverInfoRecord>(record);
    copyOut(info.adapterIdDest, &adapterId_, ADAPTER_ID_SIZE);
    copyOut(info.capsDest, caps_, sizeof caps_);
    info.modeCount = modeCount_;
    copyOut(info.modeListDest, modes_, modeCount_ * sizeof(DisplayMode));
    info.currentMode = currentMode_;
    info.formatCount = formatCount_;
    copyOut(info.formatListDest, formats_, formatCount_ * sizeof(FormatEntry));
    info.extraList1Count = extra1Count_;
    copyOut(info.extraList1Dest, extra1_, extra1Count_ * 4);
    info.extraList2Count = extra2Count_;
    copyOut(info.extraList2Dest, extra2_, extra2Count_ * 4);
    info.blobSize = blobSize_;
    copyOut(info.blobDest, blob_, blobSize_);
    info.further0 = further_[0];
    info.further1 = further_[1];
    info.result = 0;
    // Write back only the out words: the in words stay as the runtime wrote them.
    writeField(record, offsetof(DriverInfoRecord, modeCount), info.modeCount);
    writeField(record, offsetof(DriverInfoRecord, currentMode), info.currentMode);
    writeField(record, offsetof(DriverInfoRecord, formatCount), info.formatCount);
    writeField(record, offsetof(DriverInfoRecord, extraList1Count), info.extraList1Count);
    writeField(record, offsetof(DriverInfoRecord, extraList2Count), info.extraList2Count);
    writeField(record, offsetof(DriverInfoRecord, blobSize), info.blobSize);
    writeField(record, offsetof(DriverInfoRecord, further0), info.further0);
    writeField(record, offsetof(DriverInfoRecord, further1), info.further1);
    writeField(record, offsetof(DriverInfoRecord, result), info.result);
}

// On success the record receives the handle and the context carries one reference for the runtime.
// On each failure the handle is written as 0 beside the error.
void D3dmDriver::createContext(void* record) {
    const auto in = readRecord<CreateContextRecord>(record);
    auto* context = new (std::nothrow) RenderContext;
    if (!context) {
        writeField(record, offsetof(CreateContextRecord, context), std::uint32_t{0});
        writeField(record, offsetof(CreateContextRecord, result), E_OUTOFMEMORY);
        return;
    }
    // A context the registry could not take would have no handle: it is
    // refused as out of memory, as a resource is.
    const HRESULT hr = ObjectRegistry::contains(context) ? context->init(this) : E_OUTOFMEMORY;
    context->setCreationParams(in.value0, in.presentMode, in.value2);
    if (hr < 0) {
        delete context;
        writeField(record, offsetof(CreateContextRecord, context), std::uint32_t{0});
        writeField(record, offsetof(CreateContextRecord, result), hr);
        return;
    }
    writeField(record, offsetof(CreateContextRecord, context), ObjectRegistry::handleOf(context));
    writeField(record, offsetof(CreateContextRecord, result), hr);
    // This is the runtime's own reference, the one destroyContext gives back.
    addObjectRef(context);
}

void D3dmDriver::destroyContext(void* record) {
    const auto in = readRecord<HandleResultRecord>(record);
    HRESULT hr = 0;
    // A zero handle counts as nothing to destroy and succeeds.
    if (in.handle != 0) {
        RenderContext* context = RenderContext::findLive(in.handle);
        // A context whose runtime reference is already gone is alive only
        // for its resources: a second destroy must not take their reference.
        if (!context || context->runtimeReleased()) {
            hr = E_FAIL;
        } else {
            // Marked before the release, because the release may drop the last reference and the
            // context must not be touched afterwards.
            context->markRuntimeReleased();
            releaseObjectRef(context);
        }
    }
    writeField(record, offsetof(HandleResultRecord, result), hr);
}

void D3dmDriver::createResource(void* record) {
    auto rec = readRecord<CreateResourceRecord>(record);
    HRESULT hr = E_FAIL;
    Resource* object = nullptr;

    // The primary surface is not created here: the runtime gets the handle, size and format of the
    // one the driver already owns, and the context word is not looked at.
    if (rec.type == RESOURCE_PRIMARY) {
        if (Surface* primary = primary_) {
            writeField(record, offsetof(CreateResourceRecord, format), primary->format());
            writeField(record, offsetof(CreateResourceRecord, width), primary->width());
            writeField(record, offsetof(CreateResourceRecord, height), primary->height());
            writeField(record, offsetof(CreateResourceRecord, handle),
                       ObjectRegistry::handleOf(primary));
            writeField(record, offsetof(CreateResourceRecord, size), primary->size());
            writeField(record, offsetof(CreateResourceRecord, placement), primary->placement());
            hr = 0;
        } else {
            writeField(record, offsetof(CreateResourceRecord, handle), std::uint32_t{0});
        }
        writeField(record, offsetof(CreateResourceRecord, result), hr);
        return;
    }

    RenderContext* context = nullptr;
    bool contextOk = true;
    // A zero context is allowed and reaches the creators as null. A non-zero one must be live and
    // still held by the runtime, otherwise hr keeps its initial E_FAIL.
    if (rec.context != 0) {
        context = RenderContext::findLive(rec.context);
        contextOk = context && !context->runtimeReleased();
    }
    if (contextOk) {
        switch (rec.type) {
            case RESOURCE_RENDER_TARGET:
                hr = createRenderTargetSurface(rec, context, object);
                break;
            case RESOURCE_DEPTH_STENCIL:
                hr = createDepthStencilSurface(rec, context, object);
                break;
            case RESOURCE_TEXTURE_LEVEL: hr = createTextureLevel(rec, context, object); break;
            case RESOURCE_BACK_BUFFER: hr = createBackBufferSurface(rec, context, object); break;
            case RESOURCE_VERTEX_BUFFER: hr = createVertexBuffer(rec, context, object); break;
            case RESOURCE_INDEX_BUFFER: hr = createIndexBuffer(rec, context, object); break;
            default: hr = E_FAIL; break;
        }
    }
    // Handles are only honoured while their object is in the registry: a
    // resource the registry could not take (it failed to grow) would hand the
    // runtime a handle that every later entry refuses, and could never be
    // freed. It is refused as out of memory instead.
    if (hr >= 0 && object && !ObjectRegistry::contains(object)) hr = E_OUTOFMEMORY;
    // A creator may fail after setting object, so it is deleted here; deleting null does nothing.
    // Success without an object is turned into E_FAIL so the runtime never sees a good result with
    // a zero handle.
    if (hr < 0 || !object) {
        delete object;
        if (hr >= 0) hr = E_FAIL;
        writeField(record, offsetof(CreateResourceRecord, handle), std::uint32_t{0});
    } else {
        writeField(record, offsetof(CreateResourceRecord, handle),
                   ObjectRegistry::handleOf(object));
        writeField(record, offsetof(CreateResourceRecord, size), object->size());
        writeField(record, offsetof(CreateResourceRecord, placement), object->placement());
    }
    writeField(record, offsetof(CreateResourceRecord, result), hr);
}

void D3dmDriver::destroyResource(void* record) {
    const auto in = readRecord<HandleResultRecord>(record);
    HRESULT hr = 0;
    // Handle 0 and the primary's handle succeed without any work, since the driver owns the
    // primary surface and frees it itself. Any other resource is deleted at once.
    if (in.handle != 0 && in.handle != ObjectRegistry::handleOf(primary_)) {
        if (Resource* resource = findResource(in.handle))
            delete resource;
        else
            hr = E_FAIL;
    }
    writeField(record, offsetof(HandleResultRecord, result), hr);
}

void D3dmDriver::lockResource(void* record) {
    const auto in = readRecord<LockResourceRecord>(record);
    HRESULT hr = E_FAIL;
    if (Resource* resource = findResource(in.handle)) {
        LockOutput out{};
        hr = resource->lock(in.rect, in.flags, out, 3);
        // Pitch and address are written only when the lock succeeds; after a failure those words
        // keep what the caller had in them.
        if (hr >= 0) {
            writeField(record, offsetof(LockResourceRecord, pitch), out.pitch);
            writeField(record, offsetof(LockResourceRecord, address),
                       static_cast<void*>(out.address));
        }
    }
    writeField(record, offsetof(LockResourceRecord, result), hr);
}

// A handle that no longer names a live resource gives E_FAIL; otherwise the resource's own unlock
// result is passed on.
void D3dmDriver::unlockResource(void* record) {
    const auto in = readRecord<HandleResultRecord>(record);
    HRESULT hr = E_FAIL;
    if (Resource* resource = findResource(in.handle)) hr = resource->unlock();
    writeField(record, offsetof(HandleResultRecord, result), hr);
}

// Kind 0 succeeds without looking at the handle. Kinds 1 and 2 need a live resource and succeed
// only if its placement is 2; any other kind is reported as unsupported.
void D3dmDriver::queryResource(void* record) {
    const auto in = readRecord<QueryResourceRecord>(record);
    HRESULT hr;
    switch (in.kind) {
        case 0: hr = 0; break;
        case 1:
        case 2:
            if (Resource* resource = findResource(in.handle))
                hr = resource->placement() == 2 ? 0 : HR_INVALID_CALL;
            else
                hr = E_FAIL;
            break;
        default: hr = HR_UNSUPPORTED; break;
    }
    writeField(record, offsetof(QueryResourceRecord, result), hr);
}

}  // namespace d3dm
