// The 3D runtime's side of the driver interface, as the host programs and
// tests play it: the entry table, the names the runtime gives the driver's
// records, and a command-buffer writer with one method per opcode.
//
// The records themselves are the contract both sides include
// (contracts/d3dm/Records.h): there is one layout of each.
// Handles are the 32-bit words the driver wrote into its records; the
// runtime never makes one from a pointer. The writer appends the driver's
// command records byte for byte, so the buffers have the runtime's exact
// layout (little-endian, 32-bit words) in every build.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/d3dm/Records.h"

namespace d3dm_runtime {

using Word = std::uint32_t;

// The slots of the entry table (SLOT_GET_DRIVER_INFO ... DRIVER_ENTRY_COUNT).
using EntrySlot = d3dm::DriverEntrySlot;
using enum d3dm::DriverEntrySlot;

using EntryFn = d3dm::DriverEntryFn;
using InitializeFn = DWORD (*)(EntryFn* table);

struct EntryTable {
    EntryFn entries[DRIVER_ENTRY_COUNT] = {};
    Word call(EntrySlot slot, void* record) const { return entries[slot](record); }
};

// The entry records under the runtime's names; every field starts at zero.
using RuntimeRect = d3dm::Rect;
using GetDriverInfoArgs = d3dm::DriverInfoRecord;
using CreateContextArgs = d3dm::CreateContextRecord;
using HandleArgs = d3dm::HandleResultRecord;
using CreateResourceArgs = d3dm::CreateResourceRecord;
using LockResourceArgs = d3dm::LockResourceRecord;
using ProcessCommandBufferArgs = d3dm::ProcessCommandBufferRecord;
using QueryVertexStreamArgs = d3dm::QueryVertexStreamRecord;
using UnsupportedArgs = d3dm::UnsupportedRecord;
using QueryResourceArgs = d3dm::QueryResourceRecord;

// Value formats of numbers in command records.
constexpr Word VALUE_FLOAT = d3dm::VALUE_FORMAT_FLOAT;
constexpr Word VALUE_FIXED = d3dm::VALUE_FORMAT_FIXED;

inline Word floatBits(float value) { return std::bit_cast<Word>(value); }
// 16.16 fixed point of an integer or a float.
inline Word fixed(double value) {
    return static_cast<Word>(static_cast<std::int32_t>(value * 65536.0));
}

static_assert(std::endian::native == std::endian::little,
              "records are written as the host lays them out");

// Writes a command buffer in the runtime's layout. Each method appends one
// command (header and records); the `*s` forms write several records under
// one header.
class CommandBufferWriter {
public:
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::uint8_t* data() { return bytes_.data(); }
    Word size() const { return static_cast<Word>(bytes_.size()); }
    void clear() { bytes_.clear(); }

    // Raw pieces, for malformed buffers in tests.
    void header(std::uint8_t opcode, std::uint16_t count) {
        record(d3dm::CommandHeader{opcode, 0, count});
    }
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void word(Word value) { record(value); }
    void words(std::initializer_list<Word> values) {
        for (Word value : values) word(value);
    }
    void rect(const RuntimeRect& r) { record(r); }
    // One record of the driver's declaration, as its bytes. Command records
    // hold only 32-bit words (handles included), so their bytes are the
    // same in every build.
    template <typename Record>
    void record(const Record& value) {
        static_assert(std::is_trivially_copyable_v<Record>);
        const auto* first = reinterpret_cast<const std::uint8_t*>(&value);
        bytes_.insert(bytes_.end(), first, first + sizeof value);
    }

    void beginScene(std::uint16_t count = 1) { header(d3dm::CMD_BEGIN_SCENE, count); }
    void endScene(std::uint16_t count = 1) { header(d3dm::CMD_END_SCENE, count); }

    void present(Word source, RuntimeRect sourceRect, RuntimeRect destRect,
                 std::initializer_list<RuntimeRect> clips = {}) {
        header(d3dm::CMD_PRESENT, 1);
        record(d3dm::PresentRecord{source, sourceRect, destRect, static_cast<Word>(clips.size())});
        for (const RuntimeRect& clip : clips) rect(clip);
    }
    void copyRect(Word source, RuntimeRect sourceRect, Word dest, std::int32_t x, std::int32_t y) {
        header(d3dm::CMD_COPY_RECT, 1);
        record(d3dm::CopyRectRecord{source, sourceRect, dest, x, y});
    }
    void clear(Word flags, Word color, float z, Word stencil,
               std::initializer_list<RuntimeRect> rects) {
        header(d3dm::CMD_CLEAR, 1);
        record(d3dm::ClearRecord{flags, color, floatBits(z), stencil,
                                 static_cast<Word>(rects.size())});
        for (const RuntimeRect& r : rects) rect(r);
    }
    void setRenderTarget(Word color, Word depth) {
        header(d3dm::CMD_SET_RENDER_TARGET, 1);
        record(d3dm::SetRenderTargetRecord{color, depth});
    }
    void setRenderState(Word id, Word value) {
        header(d3dm::CMD_SET_RENDER_STATE, 1);
        record(d3dm::SetRenderStateRecord{id, value});
    }
    // Several (id, value) pairs under one header.
    void setRenderStates(std::initializer_list<std::pair<Word, Word>> states) {
        header(d3dm::CMD_SET_RENDER_STATE, static_cast<std::uint16_t>(states.size()));
        for (const auto& [id, value] : states) record(d3dm::SetRenderStateRecord{id, value});
    }
    void setTransform(Word type, const Word values[16], Word format) {
        d3dm::TransformRecord transform{type, {}, format};
        std::memcpy(transform.values, values, sizeof transform.values);
        header(d3dm::CMD_SET_TRANSFORM, 1);
        record(transform);
    }
    void setTransformFloat(Word type, const float values[16]) {
        Word bits[16];
        for (int i = 0; i < 16; ++i) bits[i] = floatBits(values[i]);
        setTransform(type, bits, VALUE_FLOAT);
    }
    void setViewport(Word x, Word y, Word width, Word height, float minZ, float maxZ) {
        header(d3dm::CMD_SET_VIEWPORT, 1);
        record(d3dm::ViewportRecord{x, y, width, height, minZ, maxZ});
    }
    void setMaterial(const Word values[13], Word format) {
        d3dm::MaterialRecord material{{}, format};
        std::memcpy(material.values, values, sizeof material.values);
        header(d3dm::CMD_SET_MATERIAL, 1);
        record(material);
    }
    void reserved10(Word value = 0) {
        header(d3dm::CMD_RESERVED_10, 1);
        word(value);
    }
    // Operation 0 (enable) or 1 (disable).
    void lightEnable(Word index, bool enable) {
        header(d3dm::CMD_LIGHT, 1);
        record(d3dm::LightRecordHead{index, enable ? 0u : 1u});
    }
    // Operation 2 (set and enable) or 3 (set and disable), 23 words of light data.
    void lightSet(Word index, const Word data[d3dm::LIGHT_DATA_WORDS], Word format,
                  bool enable = true) {
        d3dm::LightSetRecord light{index, enable ? 2u : 3u, {}, format};
        std::memcpy(light.data, data, sizeof light.data);
        header(d3dm::CMD_LIGHT, 1);
        record(light);
    }
    void setTextureStageState(std::uint16_t stage, std::uint16_t type, Word value) {
        header(d3dm::CMD_SET_TEXTURE_STAGE_STATE, 1);
        record(d3dm::TextureStageStateRecord{stage, type, value});
    }
    void reserved13(Word value = 0) {
        header(d3dm::CMD_RESERVED_13, 1);
        word(value);
    }
    // Selector 0 writes 8 bytes, selector 1 writes 8 + 256 words.
    void reserved14(Word selector, Word first = 0) {
        header(d3dm::CMD_RESERVED_14, 1);
        words({first, selector});
        if (selector == 1)
            for (int i = 0; i < 256; ++i) word(0);
    }
    void processVertices(Word sourceStart, Word destIndex, Word count, Word destBuffer,
                         Word flags) {
        header(d3dm::CMD_PROCESS_VERTICES, 1);
        record(d3dm::ProcessVerticesRecord{sourceStart, destIndex, count, destBuffer, flags});
    }
    void drawPrimitive(Word type, Word startVertex, Word primitiveCount) {
        header(d3dm::CMD_DRAW_PRIMITIVE, 1);
        record(d3dm::DrawPrimitiveRecord{type, startVertex, primitiveCount});
    }
    void drawIndexedPrimitive(Word type, Word minIndex, Word vertexCount, Word startIndex,
                              Word primitiveCount, Word baseVertex) {
        header(d3dm::CMD_DRAW_INDEXED_PRIMITIVE, 1);
        record(d3dm::DrawIndexedPrimitiveRecord{type, minIndex, vertexCount, startIndex,
                                                primitiveCount, baseVertex});
    }
    void setStreamSource(Word stream, Word buffer) {
        header(d3dm::CMD_SET_STREAM_SOURCE, 1);
        record(d3dm::SetStreamSourceRecord{stream, buffer, 0});
    }
    void setIndices(Word buffer) {
        header(d3dm::CMD_SET_INDICES, 1);
        record(d3dm::SetIndicesRecord{buffer, 0});
    }
    void colorFill(Word color, Word surface, RuntimeRect r) {
        header(d3dm::CMD_COLOR_FILL, 1);
        record(d3dm::ColorFillRecord{color, surface, r});
    }
    void stretchRect(Word source, RuntimeRect sourceRect, Word dest, RuntimeRect destRect,
                     Word filter) {
        header(d3dm::CMD_STRETCH_RECT, 1);
        record(d3dm::StretchRectRecord{source, sourceRect, dest, destRect, filter});
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace d3dm_runtime
