// The records the runtime hands the driver: one record per entry point and
// the command-buffer records, declared once for both sides (the driver, and
// the runtime's side in host/d3dm_runtime and the tests).
//
// In the 32-bit build every record is laid out as on the phone (ILP32,
// little-endian, 32-bit words), checked by ZEL_LAYOUT_CHECK. Addresses that
// records carry (destinations, the lock address, the command buffer) are
// real pointers, so in the 64-bit build they are 64-bit and those records
// are wider. Object handles are 32-bit words in both builds (see
// ObjectRegistry): the command-buffer records hold only 32-bit words, so the
// command-buffer format is the same in both builds, which plain
// static_asserts check.
//
// The entry records' fields start at zero, as the runtime clears a record
// before it fills the words it sends. The driver reads and writes records
// through memcpy (readRecord, writeField), never by casting a caller's
// pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Abi.h"
#include "contracts/platform/types.h"

namespace d3dm {

// HRESULTs of the runtime's interface beyond the platform's own.
constexpr HRESULT HR_UNSUPPORTED = static_cast<HRESULT>(0x8D3D0828u);
constexpr HRESULT HR_INVALID_CALL = static_cast<HRESULT>(0x8D3D086Du);
constexpr HRESULT HR_ALREADY_LOCKED = static_cast<HRESULT>(0x8D3D086Eu);

// Words of the runtime's entry table, in order.
enum DriverEntrySlot : std::uint32_t {
    SLOT_GET_DRIVER_INFO = 0,
    SLOT_CREATE_CONTEXT = 1,
    SLOT_DESTROY_CONTEXT = 2,
    SLOT_CREATE_RESOURCE = 3,
    SLOT_DESTROY_RESOURCE = 4,
    SLOT_LOCK_RESOURCE = 5,
    SLOT_UNLOCK_RESOURCE = 6,
    SLOT_PROCESS_COMMAND_BUFFER = 7,
    SLOT_QUERY_VERTEX_STREAM = 8,
    SLOT_UNSUPPORTED = 9,
    SLOT_QUERY_RESOURCE = 10,
    DRIVER_ENTRY_COUNT = 11,
};

// Every entry point takes one record and answers 1.
using DriverEntryFn = DWORD (*)(void* record);

enum ResourceType : std::uint32_t {
    RESOURCE_RENDER_TARGET = 1,
    RESOURCE_DEPTH_STENCIL = 2,
    RESOURCE_TEXTURE_LEVEL = 3,
    RESOURCE_PRIMARY = 4,
    RESOURCE_BACK_BUFFER = 5,
    RESOURCE_VERTEX_BUFFER = 6,
    RESOURCE_INDEX_BUFFER = 7,
};

// Offsets of the phone's layout (32-bit build only).
#define D3DM_LAYOUT_OFFSET(type, field, offset) ZEL_LAYOUT_CHECK(offsetof(type, field) == (offset))
// Offsets that hold in both builds (records of 32-bit words only).
#define D3DM_CHECK_OFFSET(type, field, offset)  static_assert(offsetof(type, field) == (offset))

// The destinations are the runtime's buffers the driver copies its lists
// into; a null destination is skipped (its count is still written).
struct DriverInfoRecord {
    void* adapterIdDest = nullptr;
    void* capsDest = nullptr;
    std::uint32_t modeCount = 0;
    void* modeListDest = nullptr;
    std::uint32_t currentMode = 0;
    std::uint32_t formatCount = 0;
    void* formatListDest = nullptr;
    std::uint32_t extraList1Count = 0;
    void* extraList1Dest = nullptr;
    std::uint32_t extraList2Count = 0;
    void* extraList2Dest = nullptr;
    std::uint32_t blobSize = 0;
    void* blobDest = nullptr;
    std::uint32_t further0 = 0;
    std::uint32_t further1 = 0;
    HRESULT result = 0;
};
ZEL_LAYOUT_CHECK(sizeof(DriverInfoRecord) == 64);
D3DM_LAYOUT_OFFSET(DriverInfoRecord, modeCount, 8);
D3DM_LAYOUT_OFFSET(DriverInfoRecord, formatListDest, 24);
D3DM_LAYOUT_OFFSET(DriverInfoRecord, extraList2Dest, 40);
D3DM_LAYOUT_OFFSET(DriverInfoRecord, blobDest, 48);
D3DM_LAYOUT_OFFSET(DriverInfoRecord, result, 60);

struct CreateContextRecord {
    std::uint32_t value0 = 0;
    std::uint32_t presentMode = 0;
    std::uint32_t value2 = 0;
    std::uint32_t context = 0;  // handle
    HRESULT result = 0;
};
static_assert(sizeof(CreateContextRecord) == 20);
D3DM_CHECK_OFFSET(CreateContextRecord, context, 12);
D3DM_CHECK_OFFSET(CreateContextRecord, result, 16);

struct HandleResultRecord {  // destroy context, destroy resource, unlock resource
    std::uint32_t handle = 0;
    HRESULT result = 0;
};
static_assert(sizeof(HandleResultRecord) == 8);

struct CreateResourceRecord {
    std::uint32_t type = 0;
    std::uint32_t format = 0;
    std::uint32_t unused8 = 0;
    std::uint32_t usage = 0;
    std::uint32_t placement = 0;
    std::uint32_t size = 0;
    std::uint32_t fvf = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t level = 0;
    std::uint32_t levelCount = 0;
    std::uint32_t context = 0;  // handle
    std::uint32_t handle = 0;
    HRESULT result = 0;
};
static_assert(sizeof(CreateResourceRecord) == 56);
D3DM_CHECK_OFFSET(CreateResourceRecord, usage, 12);
D3DM_CHECK_OFFSET(CreateResourceRecord, fvf, 24);
D3DM_CHECK_OFFSET(CreateResourceRecord, level, 36);
D3DM_CHECK_OFFSET(CreateResourceRecord, context, 44);
D3DM_CHECK_OFFSET(CreateResourceRecord, handle, 48);
D3DM_CHECK_OFFSET(CreateResourceRecord, result, 52);

struct Rect {
    std::int32_t left, top, right, bottom;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};
static_assert(sizeof(Rect) == 16);

struct LockResourceRecord {
    Rect rect = {};  // or the byte offset of a buffer lock in rect.left
    std::uint32_t pitch = 0;
    void* address = nullptr;  // the CPU address of the locked rectangle or offset
    std::uint32_t handle = 0;
    std::uint32_t flags = 0;
    HRESULT result = 0;
};
ZEL_LAYOUT_CHECK(sizeof(LockResourceRecord) == 36);
D3DM_CHECK_OFFSET(LockResourceRecord, pitch, 16);
D3DM_LAYOUT_OFFSET(LockResourceRecord, address, 20);
D3DM_LAYOUT_OFFSET(LockResourceRecord, handle, 24);
D3DM_LAYOUT_OFFSET(LockResourceRecord, result, 32);

struct ProcessCommandBufferRecord {
    std::uint32_t context = 0;  // handle
    // The runtime's buffer: present, clear and copy write their clipped
    // rectangles back into it.
    void* buffer = nullptr;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    HRESULT result = 0;
};
ZEL_LAYOUT_CHECK(sizeof(ProcessCommandBufferRecord) == 20);
D3DM_LAYOUT_OFFSET(ProcessCommandBufferRecord, buffer, 4);
D3DM_LAYOUT_OFFSET(ProcessCommandBufferRecord, result, 16);

struct QueryVertexStreamRecord {
    std::uint32_t context = 0;  // handle
    std::uint32_t bound = 0;
    HRESULT result = 0;
};
static_assert(sizeof(QueryVertexStreamRecord) == 12);

struct UnsupportedRecord {
    std::uint32_t words[4] = {};
    HRESULT result = 0;
};
static_assert(sizeof(UnsupportedRecord) == 20);

struct QueryResourceRecord {
    std::uint32_t kind = 0;
    std::uint32_t unused4 = 0;
    std::uint32_t unused8 = 0;
    std::uint32_t handle = 0;
    std::uint32_t unused16 = 0;
    HRESULT result = 0;
};
static_assert(sizeof(QueryResourceRecord) == 24);
D3DM_CHECK_OFFSET(QueryResourceRecord, handle, 12);
D3DM_CHECK_OFFSET(QueryResourceRecord, result, 20);

// Copies a record out of and back into the runtime's memory.
template <typename T>
T readRecord(const void* source) {
    T value;
    std::memcpy(&value, source, sizeof value);
    return value;
}
template <typename T>
void writeRecord(void* dest, const T& value) {
    std::memcpy(dest, &value, sizeof value);
}
// Writes one field of a record in the runtime's memory.
template <typename T>
void writeField(void* record, std::size_t offset, const T& value) {
    std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

// ---------------------------------------------------------------------------
// Command buffer.

enum CommandOpcode : std::uint8_t {
    CMD_BEGIN_SCENE = 0,
    CMD_END_SCENE = 1,
    CMD_PRESENT = 2,
    CMD_COPY_RECT = 3,
    CMD_CLEAR = 4,
    CMD_SET_RENDER_TARGET = 5,
    CMD_SET_RENDER_STATE = 6,
    CMD_SET_TRANSFORM = 7,
    CMD_SET_VIEWPORT = 8,
    CMD_SET_MATERIAL = 9,
    CMD_RESERVED_10 = 10,
    CMD_LIGHT = 11,
    CMD_SET_TEXTURE_STAGE_STATE = 12,
    CMD_RESERVED_13 = 13,
    CMD_RESERVED_14 = 14,
    CMD_PROCESS_VERTICES = 15,
    CMD_DRAW_PRIMITIVE = 16,
    CMD_DRAW_INDEXED_PRIMITIVE = 17,
    CMD_SET_STREAM_SOURCE = 18,
    CMD_SET_INDICES = 19,
    CMD_COLOR_FILL = 20,
    CMD_STRETCH_RECT = 21,
};
constexpr std::uint32_t CMD_LAST = CMD_STRETCH_RECT;

struct CommandHeader {
    std::uint8_t opcode;
    std::uint8_t spare;
    std::uint16_t count;
};
static_assert(sizeof(CommandHeader) == 4);

struct PresentRecord {  // followed by clipCount rectangles
    std::uint32_t source;
    Rect sourceRect;
    Rect destRect;
    std::uint32_t clipCount;
};
static_assert(sizeof(PresentRecord) == 40);
D3DM_CHECK_OFFSET(PresentRecord, destRect, 20);
D3DM_CHECK_OFFSET(PresentRecord, clipCount, 36);

struct CopyRectRecord {
    std::uint32_t source;
    Rect sourceRect;
    std::uint32_t dest;
    std::int32_t destX;
    std::int32_t destY;
};
static_assert(sizeof(CopyRectRecord) == 32);
D3DM_CHECK_OFFSET(CopyRectRecord, dest, 20);

struct ClearRecord {  // followed by rectCount rectangles
    std::uint32_t flags;
    std::uint32_t color;
    std::uint32_t z;
    std::uint32_t stencil;
    std::uint32_t rectCount;
};
static_assert(sizeof(ClearRecord) == 20);
D3DM_CHECK_OFFSET(ClearRecord, rectCount, 16);

struct SetRenderTargetRecord {
    std::uint32_t color;
    std::uint32_t depth;
};
static_assert(sizeof(SetRenderTargetRecord) == 8);

struct SetRenderStateRecord {
    std::uint32_t id;
    std::uint32_t value;
};
static_assert(sizeof(SetRenderStateRecord) == 8);

struct ViewportRecord {
    std::uint32_t x, y, width, height;
    float minZ, maxZ;
};
static_assert(sizeof(ViewportRecord) == 24);

struct MaterialRecord {
    std::uint32_t values[13];  // twelve colour values and the power
    std::uint32_t format;
};
static_assert(sizeof(MaterialRecord) == 56);

constexpr std::uint32_t LIGHT_DATA_WORDS = 23;
struct LightRecordHead {
    std::uint32_t index;
    std::uint32_t operation;
};
struct LightSetRecord {
    std::uint32_t index;
    std::uint32_t operation;
    std::uint32_t data[LIGHT_DATA_WORDS];
    std::uint32_t format;
};
static_assert(sizeof(LightSetRecord) == 104);
D3DM_CHECK_OFFSET(LightSetRecord, format, 100);

struct TextureStageStateRecord {
    std::uint16_t stage;
    std::uint16_t type;
    std::uint32_t value;
};
static_assert(sizeof(TextureStageStateRecord) == 8);

struct ProcessVerticesRecord {
    std::uint32_t sourceStart;
    std::uint32_t destIndex;
    std::uint32_t count;
    std::uint32_t destBuffer;
    std::uint32_t flags;
};
static_assert(sizeof(ProcessVerticesRecord) == 20);

struct DrawPrimitiveRecord {
    std::uint32_t type;
    std::uint32_t startVertex;
    std::uint32_t primitiveCount;
};
static_assert(sizeof(DrawPrimitiveRecord) == 12);

struct DrawIndexedPrimitiveRecord {
    std::uint32_t type;
    std::uint32_t minIndex;
    std::uint32_t vertexCount;
    std::uint32_t startIndex;
    std::uint32_t primitiveCount;
    std::uint32_t baseVertex;
};
static_assert(sizeof(DrawIndexedPrimitiveRecord) == 24);

struct SetStreamSourceRecord {
    std::uint32_t stream;
    std::uint32_t buffer;
    std::uint32_t unused;
};
static_assert(sizeof(SetStreamSourceRecord) == 12);

struct SetIndicesRecord {
    std::uint32_t buffer;
    std::uint32_t unused;
};
static_assert(sizeof(SetIndicesRecord) == 8);

struct ColorFillRecord {
    std::uint32_t color;
    std::uint32_t surface;
    Rect rect;
};
static_assert(sizeof(ColorFillRecord) == 24);

struct StretchRectRecord {
    std::uint32_t source;
    Rect sourceRect;
    std::uint32_t dest;
    Rect destRect;
    std::uint32_t filter;
};
static_assert(sizeof(StretchRectRecord) == 44);
D3DM_CHECK_OFFSET(StretchRectRecord, destRect, 24);
D3DM_CHECK_OFFSET(StretchRectRecord, filter, 40);

#undef D3DM_CHECK_OFFSET
#undef D3DM_LAYOUT_OFFSET

// --- Transforms -------------------------------------------------------------

constexpr std::uint32_t VALUE_FORMAT_FLOAT = 30;
constexpr std::uint32_t VALUE_FORMAT_FIXED = 31;

// A transform as the runtime sends it: {type, 16 row-major values, format}.
// The values are float bits or 16.16 fixed point, by `format`.
struct TransformRecord {
    std::uint32_t type;
    std::uint32_t values[16];
    std::uint32_t format;
};
static_assert(sizeof(TransformRecord) == 72);

}  // namespace d3dm
