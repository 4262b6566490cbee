// The IR's view of an opcode: the source count a category fixes, the
// opcode-id predicates and the queries on the target's property records.
#include "compiler/ir/Opcode.h"

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrTarget.h"

namespace zel {

// Category rules ----------------------------------------------------------

int32_t OpcodeDescriptor::sourceCount(const IrInstruction& instruction) const {
    const uint32_t c = category;
    const int32_t own = instruction.srcCount;
    int32_t n;
    switch (c) {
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
        case 63: n = 1; break;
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
        case 60: n = 2; break;
        case 16:
        case 36:
        case 58:
        case 59:
        case 61: n = 3; break;
        case 17: n = 8; break;
        case 22:
        case 29:
        case 30: n = 0; break;
        case 14: n = own - 1; break;
        case 23:
        case 24:
        case 28:
        case 50:
        case 62: n = own; break;
        case 37:
            if (opcodeId == OP_308 || opcodeId == OP_310 || opcodeId == OP_322 ||
                opcodeId == OP_324)
                n = 2;
            else
                n = opcodeId == OP_328 ? 0 : 1;
            break;
        case 42: n = own == 1 ? 1 : 2; break;
        default:  // 0-3, 5, 9, 10, 31-35, 44-47 and anything above 63
            return -1;
    }
    if (opcodeHasOneExtraSource(*this) || opcodeId == OP_276 || opcodeId == OP_286 ||
        opcodeId == OP_292)
        return n + 1;
    if (opcodeHasTwoExtraSources(*this)) return n + 2;
    return n;
}

// Id predicates -----------------------------------------------------------

bool opcodeHasOneExtraSource(const OpcodeDescriptor& d) {
    return (d.opcodeId >= OP_296 && d.opcodeId <= OP_305) || d.opcodeId == OP_307;
}
bool opcodeHasTwoExtraSources(const OpcodeDescriptor& d) {
    return d.opcodeId >= OP_311 && d.opcodeId <= OP_324;
}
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

namespace {
const OpcodeProperty* property(uint32_t id, const IrContext& ctx) {
    return ctx.target != nullptr ? ctx.target->opcodeProperty(id) : nullptr;
}
}  // namespace

bool opcodeHasProperty(uint32_t id, uint32_t mask, const IrContext& ctx) {
    const OpcodeProperty* p = property(id, ctx);
    return p != nullptr && (p->flags & mask) != 0;
}
bool opcodeIsCommutative(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_COMMUTATIVE, ctx);
}
bool opcodeIsScalarUnit(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_SCALAR_UNIT, ctx);
}
bool opcodeHasPropertyBit3(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_ORDINARY, ctx);
}
bool opcodeIsDotProduct(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_DOT_PRODUCT, ctx);
}
bool opcodeHasPropertyBit7(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_CROSS_COMPONENT, ctx);
}
bool opcodeReplicatesResult(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_REPLICATED_RESULT, ctx);
}
bool opcodeHasPropertyBit9(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_NOT_REPLICATED, ctx);
}
uint32_t opcodeCounterpart(uint32_t id, const IrContext& ctx) {
    const OpcodeProperty* p = property(id, ctx);
    return p != nullptr ? static_cast<uint32_t>(p->counterpart) : 0;
}
int32_t opcodePropertyWord3(uint32_t id, const IrContext& ctx) {
    const OpcodeProperty* p = property(id, ctx);
    return p != nullptr ? p->hardwareOpcode : -1;
}
uint32_t opcodePropertyWord4(uint32_t id, const IrContext& ctx) {
    const OpcodeProperty* p = property(id, ctx);
    return p != nullptr ? static_cast<uint32_t>(p->opcodeClass) : 0;
}
bool isScalarUnitInstruction(const IrContext& ctx, const IrInstruction& instruction) {
    return opcodeIsScalarUnit(instruction.opcode(), ctx);
}
bool isScalarUnitInstructionIfEnabled(const IrContext& ctx, const IrInstruction& instruction) {
    return ctx.target != nullptr && (ctx.target->flags() & 0x10) != 0 &&
           isScalarUnitInstruction(ctx, instruction);
}
bool isVectorAluInstruction(const IrContext& ctx, const IrInstruction& instruction) {
    const OpcodeProperty* p = property(instruction.opcode(), ctx);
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
