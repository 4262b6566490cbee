// The emitter operation that encodes an instruction of each category: the
// one routing both the opcode table's emitter dispatch (dispatchToEmitter)
// and the assembly walk read, from one table, once per instruction, so that
// the walk calls the emitter directly. NONE: the category encodes nothing
// (control instructions, the group hooks).
#pragma once

#include <cstdint>

namespace zel {

enum class InstructionEncoder : uint8_t {
    NONE,
    ALU,
    EXPORT_ALU,
    MOVE,
    EMPTY_EXPORT,   // category 6
    COPIED_EXPORT,  // categories 7 and 11
    TEXTURE_FETCH,  // encoded, then its resource usage recorded
    VERTEX_FETCH,
};

namespace detail {
constexpr InstructionEncoder encoderOfCategoryCase(uint32_t category) {
    switch (category) {
        case 6: return InstructionEncoder::EMPTY_EXPORT;
        case 7:
        case 11: return InstructionEncoder::COPIED_EXPORT;
        case 9:
        case 13:
        case 15:
        case 16:
        case 17:
        case 19:
        case 22:
        case 55:
        case 56:
        case 57:
        case 58:
        case 59:
        case 60:
        case 61: return InstructionEncoder::ALU;
        case 18: return InstructionEncoder::EXPORT_ALU;
        case 20:
        case 36:
        case 37: return InstructionEncoder::TEXTURE_FETCH;
        case 21: return InstructionEncoder::MOVE;
        case 38: return InstructionEncoder::VERTEX_FETCH;
        default: return InstructionEncoder::NONE;
    }
}
// Every category with an encoder lies below this.
inline constexpr uint32_t ENCODED_CATEGORY_LIMIT = 64;
struct EncoderTable {
    InstructionEncoder byCategory[ENCODED_CATEGORY_LIMIT];
};
constexpr EncoderTable makeEncoderTable() {
    EncoderTable table{};
    for (uint32_t c = 0; c < ENCODED_CATEGORY_LIMIT; ++c)
        table.byCategory[c] = encoderOfCategoryCase(c);
    return table;
}
inline constexpr EncoderTable ENCODER_TABLE = makeEncoderTable();
}  // namespace detail

inline InstructionEncoder encoderOfCategory(uint32_t category) {
    return category < detail::ENCODED_CATEGORY_LIMIT ? detail::ENCODER_TABLE.byCategory[category]
                                                     : InstructionEncoder::NONE;
}

}  // namespace zel
