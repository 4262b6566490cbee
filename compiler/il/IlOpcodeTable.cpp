// IL opcode table: the 351 IlOpcodeRecords built from IlOpcodes.def, the
// listing mnemonics, the register-type maps and the matrix operand spans.
#include "compiler/il/il.h"

#include <array>

#include "compiler/ir/Opcode.h"

namespace zel {

namespace il {
namespace {

// Filled once at compile time as `TABLE` and only read afterwards. Both arrays are indexed by the
// opcode number, so the accessors below need a bounds check but no search.
struct OpcodeTable {
    std::array<IlOpcodeRecord, IL_OPCODE_COUNT> records{};
    std::array<const char*, IL_OPCODE_COUNT> names{};
};

// Every row starts as unsupported with an empty name, then each `IL_OPCODE` entry overwrites the
// row of its own id. The entries may therefore come in any order, and an opcode without one stays
// unsupported. The counts share one word: dst 1, src 2, trl 0 packs to 0x10002. A dst above 15
// would spill into the trl bits.
constexpr OpcodeTable buildTable() {
    OpcodeTable table{};
    for (uint32_t op = 0; op < IL_OPCODE_COUNT; ++op) {
        table.records[op] = {0, 0, IL_CLASS_UNSUPPORTED, 0};
        table.names[op] = "";
    }
#define IL_OPCODE(id, cls, ir, dst, src, trl, recipe, name, enumerator)           \
    table.records[id] = {ir, (src) | ((dst) << 16) | ((trl) << 20), cls, recipe}; \
    table.names[id] = name;
#include "compiler/il/IlOpcodes.def"
#undef IL_OPCODE
    // Opcodes the reader reads but this target never translates; named for
    // listings only.
    table.names[IL_OPCODE_DATA] = "data";
    return table;
}

constexpr OpcodeTable TABLE = buildTable();

constexpr uint32_t countClass(uint32_t cls) {
    uint32_t n = 0;
    for (const IlOpcodeRecord& r : TABLE.records) n += r.opcodeClass == cls ? 1 : 0;
    return n;
}
// The counts asserted here and below add up to 351, so moving a row to another class means
// changing two of them.
static_assert(countClass(IL_CLASS_UNSUPPORTED) == 236, "236 rows are class 2");
static_assert(countClass(IL_CLASS_NOTHING) == 1 && countClass(IL_CLASS_HAND_WRITTEN) == 21 &&
                  countClass(IL_CLASS_SKIPPED) == 6 && countClass(IL_CLASS_SINGLE) == 17 &&
                  countClass(IL_CLASS_RECIPE) == 68 && countClass(IL_CLASS_SUB_OPCODE) == 1 &&
                  countClass(IL_CLASS_SPLIT) == 1,
              "class counts of the opcode table");

struct RegisterTypeNames {
    const char* vertex;
    const char* pixel;
};

// The macro drops `code`, so a row's place in the .def file is its index: rows must stay in
// ascending code order without gaps.
constexpr RegisterTypeNames REGISTER_TYPES[IL_REGISTER_TYPE_COUNT] = {
#define IL_REGISTER_TYPE(code, suffix, vertexName, pixelName) {vertexName, pixelName},
#include "compiler/il/IlRegisterTypes.def"
#undef IL_REGISTER_TYPE
};

}  // namespace

const IlOpcodeRecord* ilOpcodeTable() { return TABLE.records.data(); }

const IlOpcodeRecord* ilOpcodeRecord(uint32_t opcode) {
    return opcode < IL_OPCODE_COUNT ? &TABLE.records[opcode] : nullptr;
}

// Out-of-range opcodes and unnamed rows both give an empty view.
std::string_view ilOpcodeName(uint32_t opcode) {
    return opcode < IL_OPCODE_COUNT ? TABLE.names[opcode] : "";
}

// Null means an unknown code or a program type without a column.
const char* ilRegisterTypeName(uint32_t programType, uint32_t code) {
    if (code >= IL_REGISTER_TYPE_COUNT) return nullptr;
    switch (programType) {
        case 0:
        case 4:
        case 5: return REGISTER_TYPES[code].vertex;
        case 1: return REGISTER_TYPES[code].pixel;
        default: return nullptr;
    }
}

// Counts registers beyond the first: M3X2 at position 2 gives 1, so that operand spans two.
uint32_t ilMatrixExtraRows(uint32_t opcode, uint32_t position) {
    switch (opcode) {
        case IL_OPCODE_30: return position == 1 ? 3 : 0;
        case IL_OPCODE_98: return position <= 1 ? 3 : 0;
        case IL_OPCODE_M4X4:
        case IL_OPCODE_M3X4: return position == 2 ? 3 : 0;
        case IL_OPCODE_M4X3:
        case IL_OPCODE_M3X3: return position == 2 ? 2 : 0;
        case IL_OPCODE_M3X2: return position == 2 ? 1 : 0;
        default: return 0;
    }
}

}  // namespace il

}  // namespace zel
