// D3dmDriver: the one adapter object of the module. It keeps the GPU device
// handle and holds what the runtime asks about the adapter: the adapter
// identifier, the capabilities, the display modes, the format list, two
// one-entry extra lists and the primary surface. It embeds the compiler
// host through which the process's one compiler instance is created.
#pragma once

#include <cstdint>

#include "driver/CompilerHost.h"
#include "driver/DriverMemory.h"
#include "contracts/d3dm/Records.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"

namespace d3dm {

class RenderContext;
class Resource;
class Surface;
struct MipContainer;

constexpr std::uint32_t ADAPTER_ID_SIZE = 2088;
constexpr std::uint32_t CAPS_WORDS = 39;
constexpr std::uint32_t MODE_COUNT = 4;
constexpr std::uint32_t FORMAT_ENTRY_COUNT = 11;

// Capability words the driver reads itself.
constexpr std::uint32_t CAPS_PLACEMENT_WORD = 4;  // bit 0 primary, bit 12 render targets
constexpr std::uint32_t CAPS_STAGE_COUNT_WORD = 32;

struct DisplayMode {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t reserved;
    std::uint32_t format;
};
static_assert(sizeof(DisplayMode) == 16);

struct FormatEntry {
    std::uint32_t format;
    std::uint32_t kindMask;  // bit n = ResourceType n
    std::uint32_t usage;
};
static_assert(sizeof(FormatEntry) == 12);

// The adapter identifier in the runtime's layout.
struct AdapterIdentifier {
    char16_t driverName[512];
    char16_t description[512];
    std::uint32_t driverVersion[2];  // 64-bit value, low word first
    std::uint32_t word2056;
    std::uint32_t deviceInfo0;
    std::uint32_t word2064;
    std::uint32_t deviceInfo1;
    std::uint8_t deviceGuid[16];
};
static_assert(sizeof(AdapterIdentifier) == ADAPTER_ID_SIZE);
static_assert(offsetof(AdapterIdentifier, description) == 1024);
static_assert(offsetof(AdapterIdentifier, driverVersion) == 2048);
static_assert(offsetof(AdapterIdentifier, deviceInfo0) == 2060);
static_assert(offsetof(AdapterIdentifier, deviceInfo1) == 2068);
static_assert(offsetof(AdapterIdentifier, deviceGuid) == 2072);

class D3dmDriver : public DriverObject {
public:
    D3dmDriver();
    virtual ~D3dmDriver();
    D3dmDriver(const D3dmDriver&) = delete;
    D3dmDriver& operator=(const D3dmDriver&) = delete;

    virtual HRESULT init(PxlDevice* device);
    virtual HRESULT buildModeList();
    virtual HRESULT buildFormatList();
    virtual HRESULT fillAdapterInfo();
    virtual HRESULT buildExtraLists();

    HRESULT createPrimarySurface(std::uint32_t modeIndex);
    HRESULT bindDisplaySurface(Surface* surface);
    void freeLists();

    // Entry-point work; each reads and writes the runtime's record.
    void getDriverInfo(void* record);
    void createContext(void* record);
    void destroyContext(void* record);
    void createResource(void* record);
    void destroyResource(void* record);
    void lockResource(void* record);
    void unlockResource(void* record);
    void queryResource(void* record);

    bool isFormatSupported(std::uint32_t format, std::uint32_t usage, std::uint32_t type) const;
    // The live resource `handle` names (see ObjectRegistry), or null.
    static Resource* findResource(std::uint32_t handle);

    // Drops every reference the driver holds to a resource being destroyed.
    void forgetResource(const Resource* resource);

    std::uint32_t capsWord(std::uint32_t index) const { return caps_[index]; }
    const AdapterIdentifier& adapterIdentifier() const { return adapterId_; }
    const DisplayMode* modes() const { return modes_; }
    std::uint32_t modeCount() const { return modeCount_; }
    std::uint32_t currentMode() const { return currentMode_; }
    const FormatEntry* formats() const { return formats_; }
    std::uint32_t formatCount() const { return formatCount_; }
    Surface* primarySurface() const { return primary_; }
    Surface* displaySurface() const { return display_; }
    PxlDevice* device() const { return device_; }
    ShaderCompilerHost& compilerHost() { return compilerHost_; }
    MipContainer* pendingContainer() const { return pendingContainer_; }
    void setPendingContainer(MipContainer* container) { pendingContainer_ = container; }

private:
    AdapterIdentifier adapterId_ = {};
    std::uint32_t caps_[CAPS_WORDS] = {};
    std::uint32_t modeCount_ = 0;
    DisplayMode* modes_ = nullptr;
    std::uint32_t currentMode_ = 0;
    std::uint32_t formatCount_ = 0;
    FormatEntry* formats_ = nullptr;
    std::uint32_t extra1Count_ = 0;
    std::uint32_t* extra1_ = nullptr;
    std::uint32_t further_[2] = {};
    std::uint32_t extra2Count_ = 0;
    std::uint32_t* extra2_ = nullptr;
    std::uint32_t blobSize_ = 0;
    void* blob_ = nullptr;
    MipContainer* pendingContainer_ = nullptr;
    Surface* primary_ = nullptr;
    Surface* display_ = nullptr;
    PxlDevice* device_ = nullptr;
    ShaderCompilerHost compilerHost_;
};

// The driver singleton the entry points use: set by the constructor, cleared
// by freeLists.
D3dmDriver* currentDriver();
// The panel-settings record kept at attach.
PanelSettings* panelSettingsRecord();

}  // namespace d3dm
