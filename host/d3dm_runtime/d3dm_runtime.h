// The 3D runtime's side of the driver interface, as the host programs and
// tests play it: the records of the eleven driver entry points, the entry
// table, and a command-buffer writer with one method per opcode that writes
// the exact byte layouts the runtime sends (little-endian, 32-bit words,
// handles as 32-bit object addresses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace d3dm_runtime {

using Word = std::uint32_t;

enum EntrySlot : Word {
    GET_DRIVER_INFO = 0,
    CREATE_CONTEXT,
    DESTROY_CONTEXT,
    CREATE_RESOURCE,
    DESTROY_RESOURCE,
    LOCK_RESOURCE,
    UNLOCK_RESOURCE,
    PROCESS_COMMAND_BUFFER,
    QUERY_VERTEX_STREAM,
    UNSUPPORTED,
    QUERY_RESOURCE,
    ENTRY_COUNT,
};

using EntryFn = Word (*)(void* record);
using InitializeFn = Word (*)(EntryFn* table);

struct EntryTable {
    EntryFn entries[ENTRY_COUNT] = {};
    Word call(EntrySlot slot, void* record) const { return entries[slot](record); }
};

// Handle of an object, as records carry it.
template <typename T>
Word handleOf(T* pointer)
{
    return static_cast<Word>(reinterpret_cast<std::uintptr_t>(pointer));
}

struct RuntimeRect {
    std::int32_t left, top, right, bottom;
};
static_assert(sizeof(RuntimeRect) == 16);

struct GetDriverInfoArgs {
    Word adapterIdDest = 0, capsDest = 0, modeCount = 0, modeListDest = 0, currentMode = 0;
    Word formatCount = 0, formatListDest = 0, extra1Count = 0, extra1Dest = 0, extra2Count = 0;
    Word extra2Dest = 0, blobSize = 0, blobDest = 0, further0 = 0, further1 = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(GetDriverInfoArgs) == 64);

struct CreateContextArgs {
    Word value0 = 0, presentMode = 1, value2 = 0, context = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(CreateContextArgs) == 20);

struct HandleArgs {
    Word handle = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(HandleArgs) == 8);

struct CreateResourceArgs {
    Word type = 0, format = 0, unused8 = 0, usage = 0, placement = 0, size = 0, fvf = 0;
    Word width = 0, height = 0, level = 0, levelCount = 0, context = 0, handle = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(CreateResourceArgs) == 56);
static_assert(offsetof(CreateResourceArgs, context) == 44);

struct LockResourceArgs {
    RuntimeRect rect = {}; // rect.left is the byte offset of a buffer lock
    Word pitch = 0, address = 0, handle = 0, flags = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(LockResourceArgs) == 36);

struct ProcessCommandBufferArgs {
    Word context = 0, buffer = 0, start = 0, end = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(ProcessCommandBufferArgs) == 20);

struct QueryVertexStreamArgs {
    Word context = 0, bound = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(QueryVertexStreamArgs) == 12);

struct UnsupportedArgs {
    Word words[4] = {};
    std::int32_t result = 0;
};
static_assert(sizeof(UnsupportedArgs) == 20);

struct QueryResourceArgs {
    Word kind = 0, unused4 = 0, unused8 = 0, handle = 0, unused16 = 0;
    std::int32_t result = 0;
};
static_assert(sizeof(QueryResourceArgs) == 24);

// Value formats of numbers in command records.
constexpr Word VALUE_FLOAT = 30;
constexpr Word VALUE_FIXED = 31;

inline Word floatBits(float value)
{
    Word word;
    std::memcpy(&word, &value, 4);
    return word;
}
// 16.16 fixed point of an integer or a float.
inline Word fixed(double value) { return static_cast<Word>(static_cast<std::int32_t>(value * 65536.0)); }

// Writes a command buffer byte by byte in the runtime's layout. Each method
// appends one command (header and records); the `*s` forms write several
// records under one header.
class CommandBufferWriter {
public:
    enum Opcode : std::uint8_t {
        BEGIN_SCENE = 0, END_SCENE, PRESENT, COPY_RECT, CLEAR, SET_RENDER_TARGET,
        SET_RENDER_STATE, SET_TRANSFORM, SET_VIEWPORT, SET_MATERIAL, RESERVED_10, LIGHT,
        SET_TEXTURE_STAGE_STATE, RESERVED_13, RESERVED_14, PROCESS_VERTICES, DRAW_PRIMITIVE,
        DRAW_INDEXED_PRIMITIVE, SET_STREAM_SOURCE, SET_INDICES, COLOR_FILL, STRETCH_RECT,
    };

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::uint8_t* data() { return bytes_.data(); }
    Word size() const { return static_cast<Word>(bytes_.size()); }
    void clear() { bytes_.clear(); }

    // Raw pieces, for malformed buffers in tests.
    void header(std::uint8_t opcode, std::uint16_t count)
    {
        bytes_.push_back(opcode);
        bytes_.push_back(0);
        bytes_.push_back(static_cast<std::uint8_t>(count & 0xFF));
        bytes_.push_back(static_cast<std::uint8_t>(count >> 8));
    }
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void word(Word value)
    {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void words(std::initializer_list<Word> values)
    {
        for (Word value : values)
            word(value);
    }
    void rect(const RuntimeRect& r) { words({Word(r.left), Word(r.top), Word(r.right), Word(r.bottom)}); }

    void beginScene(std::uint16_t count = 1) { header(BEGIN_SCENE, count); }
    void endScene(std::uint16_t count = 1) { header(END_SCENE, count); }

    void present(Word source, RuntimeRect sourceRect, RuntimeRect destRect,
                 std::initializer_list<RuntimeRect> clips = {})
    {
        header(PRESENT, 1);
        word(source);
        rect(sourceRect);
        rect(destRect);
        word(static_cast<Word>(clips.size()));
        for (const RuntimeRect& clip : clips)
            rect(clip);
    }
    void copyRect(Word source, RuntimeRect sourceRect, Word dest, std::int32_t x, std::int32_t y)
    {
        header(COPY_RECT, 1);
        word(source);
        rect(sourceRect);
        words({dest, Word(x), Word(y)});
    }
    void clear(Word flags, Word color, float z, Word stencil, std::initializer_list<RuntimeRect> rects)
    {
        header(CLEAR, 1);
        words({flags, color, floatBits(z), stencil, static_cast<Word>(rects.size())});
        for (const RuntimeRect& r : rects)
            rect(r);
    }
    void setRenderTarget(Word color, Word depth)
    {
        header(SET_RENDER_TARGET, 1);
        words({color, depth});
    }
    void setRenderState(Word id, Word value)
    {
        header(SET_RENDER_STATE, 1);
        words({id, value});
    }
    // Several (id, value) pairs under one header.
    void setRenderStates(std::initializer_list<std::pair<Word, Word>> states)
    {
        header(SET_RENDER_STATE, static_cast<std::uint16_t>(states.size()));
        for (const auto& [id, value] : states)
            words({id, value});
    }
    void setTransform(Word type, const Word values[16], Word format)
    {
        header(SET_TRANSFORM, 1);
        word(type);
        for (int i = 0; i < 16; ++i)
            word(values[i]);
        word(format);
    }
    void setTransformFloat(Word type, const float values[16])
    {
        Word bits[16];
        for (int i = 0; i < 16; ++i)
            bits[i] = floatBits(values[i]);
        setTransform(type, bits, VALUE_FLOAT);
    }
    void setViewport(Word x, Word y, Word width, Word height, float minZ, float maxZ)
    {
        header(SET_VIEWPORT, 1);
        words({x, y, width, height, floatBits(minZ), floatBits(maxZ)});
    }
    void setMaterial(const Word values[13], Word format)
    {
        header(SET_MATERIAL, 1);
        for (int i = 0; i < 13; ++i)
            word(values[i]);
        word(format);
    }
    void reserved10(Word value = 0)
    {
        header(RESERVED_10, 1);
        word(value);
    }
    // Operation 0 (enable) or 1 (disable).
    void lightEnable(Word index, bool enable)
    {
        header(LIGHT, 1);
        words({index, enable ? 0u : 1u});
    }
    // Operation 2 (set and enable) or 3 (set and disable), 23 words of light data.
    void lightSet(Word index, const Word data[23], Word format, bool enable = true)
    {
        header(LIGHT, 1);
        words({index, enable ? 2u : 3u});
        for (int i = 0; i < 23; ++i)
            word(data[i]);
        word(format);
    }
    void setTextureStageState(std::uint16_t stage, std::uint16_t type, Word value)
    {
        header(SET_TEXTURE_STAGE_STATE, 1);
        word(Word(stage) | Word(type) << 16);
        word(value);
    }
    void reserved13(Word value = 0)
    {
        header(RESERVED_13, 1);
        word(value);
    }
    // Selector 0 writes 8 bytes, selector 1 writes 8 + 256 words.
    void reserved14(Word selector, Word first = 0)
    {
        header(RESERVED_14, 1);
        words({first, selector});
        if (selector == 1)
            for (int i = 0; i < 256; ++i)
                word(0);
    }
    void processVertices(Word sourceStart, Word destIndex, Word count, Word destBuffer, Word flags)
    {
        header(PROCESS_VERTICES, 1);
        words({sourceStart, destIndex, count, destBuffer, flags});
    }
    void drawPrimitive(Word type, Word startVertex, Word primitiveCount)
    {
        header(DRAW_PRIMITIVE, 1);
        words({type, startVertex, primitiveCount});
    }
    void drawIndexedPrimitive(Word type, Word minIndex, Word vertexCount, Word startIndex,
                              Word primitiveCount, Word baseVertex)
    {
        header(DRAW_INDEXED_PRIMITIVE, 1);
        words({type, minIndex, vertexCount, startIndex, primitiveCount, baseVertex});
    }
    void setStreamSource(Word stream, Word buffer)
    {
        header(SET_STREAM_SOURCE, 1);
        words({stream, buffer, 0});
    }
    void setIndices(Word buffer)
    {
        header(SET_INDICES, 1);
        words({buffer, 0});
    }
    void colorFill(Word color, Word surface, RuntimeRect r)
    {
        header(COLOR_FILL, 1);
        words({color, surface});
        rect(r);
    }
    void stretchRect(Word source, RuntimeRect sourceRect, Word dest, RuntimeRect destRect, Word filter)
    {
        header(STRETCH_RECT, 1);
        word(source);
        rect(sourceRect);
        word(dest);
        rect(destRect);
        word(filter);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace d3dm_runtime
