// The IR's view of an opcode: the source count a category fixes, the
// opcode-id predicates and the queries on the target's property records.
#include "compiler/ir/Opcode.h"

#include <array>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrTarget.h"

namespace zel {

// Category rules ----------------------------------------------------------

namespace {

// How a category fixes the source count: a count (0-8), or a rule for the
// categories whose count depends on the instruction or the opcode.
enum CategorySources : int8_t {
    SOURCES_NOT_FIXED = -1,     // the instruction's own count applies
    SOURCES_OWN = -2,           // the instruction's own count
    SOURCES_OWN_LESS_ONE = -3,  // one fewer than the instruction's own
    SOURCES_BY_OPCODE = -4,     // category 37: two, one or none by opcode
    SOURCES_ONE_OR_TWO = -5,    // category 42: one with one own source, else two
};

constexpr int8_t categorySources(uint32_t category) {
    switch (category) {
        case 4:
        case 6:
        case 7:
        case 8:
        case 12:
        case 15:
        case 18:
        case 20:
        case 21:
        case 25:
        case 27:
        case 38:
        case 49:
        case 54:
        case 55:
        case 63: return 1;
        case 11:
        case 13:
        case 19:
        case 26:
        case 39:
        case 40:
        case 41:
        case 43:
        case 48:
        case 51:
        case 52:
        case 53:
        case 56:
        case 57:
        case 60: return 2;
        case 16:
        case 36:
        case 58:
        case 59:
        case 61: return 3;
        case 17: return 8;
        case 22:
        case 29:
        case 30: return 0;
        case 14: return SOURCES_OWN_LESS_ONE;
        case 23:
        case 24:
        case 28:
        case 50:
        case 62: return SOURCES_OWN;
        case 37: return SOURCES_BY_OPCODE;
        case 42: return SOURCES_ONE_OR_TWO;
        default: return SOURCES_NOT_FIXED;  // 0-3, 5, 9, 10, 31-35, 44-47
    }
}

constexpr uint32_t CATEGORY_COUNT = 64;  // categories above 63 fix nothing
constexpr auto CATEGORY_SOURCES = [] {
    std::array<int8_t, CATEGORY_COUNT> table{};
    for (uint32_t c = 0; c < CATEGORY_COUNT; ++c) table[c] = categorySources(c);
    return table;
}();

constexpr bool hasOneExtraSource(uint32_t id) {
    return (id >= OP_296 && id <= OP_305) || id == OP_307;
}
constexpr bool hasTwoExtraSources(uint32_t id) { return id >= OP_311 && id <= OP_324; }

// Sources an opcode adds to its category's count (fetches with a further
// operand or two).
constexpr uint8_t extraSources(uint32_t id) {
    if (hasOneExtraSource(id) || id == OP_276 || id == OP_286 || id == OP_292) return 1;
    return hasTwoExtraSources(id) ? 2 : 0;
}

constexpr auto EXTRA_SOURCES = [] {
    std::array<uint8_t, OPCODE_ID_COUNT> table{};
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) table[id] = extraSources(id);
    return table;
}();

}  // namespace

// Both tables are read whenever a category is set; sourceCountFor then
// answers without them.
void OpcodeDescriptor::deriveSourceRule() {
    sourceRule_ = SourceRule::FIXED;
    if (category >= CATEGORY_COUNT) {
        sourceBase_ = -1;
        return;
    }
    const int32_t extra = opcodeId < OPCODE_ID_COUNT ? EXTRA_SOURCES[opcodeId] : 0;
    int32_t n = CATEGORY_SOURCES[category];
    switch (n) {
        case SOURCES_NOT_FIXED: sourceBase_ = -1; return;
        case SOURCES_OWN:
            sourceRule_ = SourceRule::OWN_PLUS;
            n = 0;
            break;
        case SOURCES_OWN_LESS_ONE:
            sourceRule_ = SourceRule::OWN_PLUS;
            n = -1;
            break;
        case SOURCES_BY_OPCODE:
            if (opcodeId == OP_308 || opcodeId == OP_310 || opcodeId == OP_322 ||
                opcodeId == OP_324)
                n = 2;
            else
                n = opcodeId == OP_328 ? 0 : 1;
            break;
        case SOURCES_ONE_OR_TWO:
            sourceRule_ = SourceRule::ONE_OR_TWO_PLUS;
            n = 0;
            break;
        default: break;
    }
    sourceBase_ = static_cast<int8_t>(n + extra);
}

// Id predicates -----------------------------------------------------------

bool opcodeHasOneExtraSource(const OpcodeDescriptor& d) { return hasOneExtraSource(d.opcodeId); }
bool opcodeHasTwoExtraSources(const OpcodeDescriptor& d) { return hasTwoExtraSources(d.opcodeId); }
bool reducedFetchKeepsThirdCoordinate(const OpcodeDescriptor& d) {
    return d.opcodeId == OP_282 || d.opcodeId == OP_303 || d.opcodeId == OP_318;
}
uint32_t reducedFetchOpcode(uint32_t id) {
    switch (id) {
        case OP_282: return OP_280;
        case OP_299: return OP_300;
        case OP_303: return OP_302;
        case OP_314: return OP_315;
        default: return OP_279;
    }
}

// Property queries --------------------------------------------------------

bool isScalarUnitInstruction(const IrContext& ctx, const IrInstruction& instruction) {
    return opcodeIsScalarUnit(instruction.opcode(), ctx);
}
bool isScalarUnitInstructionIfEnabled(const IrContext& ctx, const IrInstruction& instruction) {
    return ctx.target != nullptr && (ctx.target->flags() & 0x10) != 0 &&
           isScalarUnitInstruction(ctx, instruction);
}
bool isVectorAluInstruction(const IrContext& ctx, const IrInstruction& instruction) {
    const OpcodeProperty* p = opcodePropertyOf(instruction.opcode(), ctx);
    return p != nullptr && (p->flags & OPCODE_VECTOR_UNIT) != 0 &&
           (p->flags & OPCODE_CROSS_COMPONENT) == 0;
}

bool isTargetRestrictedFetchOpcode(uint32_t opcode) {
    switch (opcode) {
        case 169:
        case 278:
        case 282:
        case 299:
        case 303:
        case 314:
        case 318: return true;
        default: return false;
    }
}

bool isPlacementRestricted(const IrInstruction& instruction, uint32_t targetFlags) {
    if ((instruction.descriptor->flags & OPCODE_FLAG_PLACEMENT_RESTRICTED) != 0) return true;
    return (targetFlags & TARGET_FLAG_RESTRICTED_FETCHES) != 0 &&
           isTargetRestrictedFetchOpcode(instruction.opcode());
}

}  // namespace zel
