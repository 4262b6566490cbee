// Opcode descriptors: the table, the category rules and the queries.
//
// The 402 descriptors live in one static array; OpcodeTable::init rewrites
// each from its compiled-in row (category, id, usage class, built-in flags)
// and stores its address in the id's slot. The category fixes the source
// count; the row fixes the setup and the overridden slots.
#include "compiler/opcodes/OpcodeDescriptor.h"

#include "compiler/core/IrInstruction.h"
#include "compiler/core/IrTarget.h"

namespace {

constexpr OpcodeRow OPCODE_ROWS[] = {
#define ZEL_OPCODE(id, category, usage, flags, dsts, srcs, setup, iflags, outputList, extra, \
                   overrides, xc, name)                                                     \
  {id, category, usage, flags, dsts, srcs, setup, iflags, outputList, extra, overrides, xc, name},
#include "compiler/opcodes/OpcodeList.def"
#undef ZEL_OPCODE
};
static_assert(sizeof(OPCODE_ROWS) / sizeof(OPCODE_ROWS[0]) == OPCODE_FILLED_COUNT,
              "the opcode list has 402 rows");

constexpr bool rowsRiseStrictly() {
  for (uint32_t i = 1; i < OPCODE_FILLED_COUNT; ++i)
    if (OPCODE_ROWS[i].id <= OPCODE_ROWS[i - 1].id) return false;
  return OPCODE_ROWS[OPCODE_FILLED_COUNT - 1].id < OPCODE_ID_COUNT;
}
static_assert(rowsRiseStrictly(), "opcode rows are in rising id order and below 427");

// Process-wide descriptors and slots (zero-initialised static storage).
OpcodeDescriptor g_descriptors[OPCODE_FILLED_COUNT];
OpcodeDescriptor* g_slots[OPCODE_ID_COUNT];

}  // namespace

const OpcodeRow* opcodeRows() { return OPCODE_ROWS; }

void OpcodeTable::init() {
  for (uint32_t i = 0; i < OPCODE_FILLED_COUNT; ++i) {
    const OpcodeRow& row = OPCODE_ROWS[i];
    OpcodeDescriptor& d = g_descriptors[i];
    d.row_ = &row;
    d.category = row.category;
    d.opcodeId = row.id;
    d.usageClass = row.usageClass;
    d.flags |= row.flags;  // flags are only ever set
    g_slots[row.id] = &d;
  }
}

OpcodeDescriptor* OpcodeTable::lookup(uint32_t id, IrContext& ctx) {
  if (id >= OPCODE_ID_COUNT) ctx.fail(IR_ERROR_UNSUPPORTED_OPCODE);
  return g_slots[id];
}

OpcodeDescriptor* OpcodeTable::find(uint32_t id) {
  return id < OPCODE_ID_COUNT ? g_slots[id] : nullptr;
}

// Hook slots --------------------------------------------------------------

bool OpcodeDescriptor::evaluateComponent(uint32_t* result, const uint32_t* record,
                                         IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).evaluateComponent;
  return overrides(OV_E) && hook != nullptr ? hook(*this, result, record, ctx) : false;
}

void OpcodeDescriptor::evaluateDotProduct(uint32_t* result, const uint32_t* a, const uint32_t* b,
                                          const uint32_t* c, IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).evaluateDotProduct;
  if (overrides(OV_D) && hook != nullptr) hook(*this, result, a, b, c, ctx);
}

void OpcodeDescriptor::compareResult(uint32_t* result, bool truth) const {
  if (!overrides(OV_R)) return;
  if (opcodeId >= 38 && opcodeId <= 41)
    *result = truth ? 0x3F800000u : 0u;
  else
    *result = truth ? 0xFFFFFFFFu : 0u;
}

int OpcodeDescriptor::simplifyHook(ValueRecord* value, uint32_t* constants, IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).simplifyHook;
  return overrides(OV_H) && hook != nullptr ? hook(*this, value, constants, ctx)
                                            : SIMPLIFY_CONTINUE;
}

int OpcodeDescriptor::normaliseIndexSource(IrInstruction& instruction, IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).normaliseIndexSource;
  return overrides(OV_N) && hook != nullptr ? hook(*this, instruction, ctx) : 0;
}

bool OpcodeDescriptor::foldConstant(IrInstruction& instruction, IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).foldConstant;
  return overrides(OV_Z) && hook != nullptr ? hook(*this, instruction, ctx) : false;
}

uint32_t OpcodeDescriptor::combineHook(IrInstruction* user, int operandIndex,
                                       IrInstruction& instruction, IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).combineHook;
  return overrides(OV_K) && hook != nullptr ? hook(*this, user, operandIndex, instruction, ctx)
                                            : COMBINE_UNCHANGED;
}

bool OpcodeDescriptor::combinePattern(IrInstruction& instruction, IrContext& ctx) const {
  auto hook = opcodeHooks(opcodeId).combinePattern;
  return overrides(OV_P) && hook != nullptr ? hook(*this, instruction, ctx) : false;
}

// Category rules ----------------------------------------------------------

int32_t OpcodeDescriptor::sourceCount(const IrInstruction& instruction) const {
  const uint32_t c = category;
  const int32_t own = instruction.srcCount;
  int32_t n;
  switch (c) {
    case 4: case 6: case 7: case 8: case 12: case 15: case 18: case 20: case 21:
    case 25: case 27: case 38: case 49: case 54: case 55: case 63:
      n = 1;
      break;
    case 11: case 13: case 19: case 26: case 39: case 40: case 41: case 43: case 48:
    case 51: case 52: case 53: case 56: case 57: case 60:
      n = 2;
      break;
    case 16: case 36: case 58: case 59: case 61:
      n = 3;
      break;
    case 17:
      n = 8;
      break;
    case 22: case 29: case 30:
      n = 0;
      break;
    case 14:
      n = own - 1;
      break;
    case 23: case 24: case 28: case 50: case 62:
      n = own;
      break;
    case 37:
      n = (opcodeId == 308 || opcodeId == 310 || opcodeId == 322 || opcodeId == 324) ? 2
          : opcodeId == 328                                                         ? 0
                                                                                    : 1;
      break;
    case 42:
      n = own == 1 ? 1 : 2;
      break;
    default:  // 0-3, 5, 9, 10, 31-35, 44-47 and anything above 63
      return -1;
  }
  if (opcodeHasOneExtraSource(*this) || opcodeId == 276 || opcodeId == 286 || opcodeId == 292)
    return n + 1;
  if (opcodeHasTwoExtraSources(*this)) return n + 2;
  return n;
}

uint32_t OpcodeDescriptor::componentClass(const IrInstruction& instruction, IrContext& ctx) const {
  const bool scalar = opcodeIsScalarUnit(instruction.opcode(), ctx);
  if (usageClass == 0 && scalar) return 1;
  if (usageClass != 15) return usageClass;
  const uint32_t c = instruction.category();
  if (c == 20 || c == 36 || c == 37) return 9;
  return scalar ? 1 : 0;
}

void OpcodeDescriptor::dispatchToEmitter(IrInstruction& instruction, InstructionEmitter& emitter,
                                         void* clause, IrContext& ctx) const {
  switch (category) {
    case 6:
      emitter.emitAluWithoutResult(instruction, clause, ctx);
      return;
    case 7: case 11:
      emitter.emitAluLinkedDestination(instruction, clause, ctx);
      return;
    case 9: case 13: case 15: case 16: case 17: case 19: case 22:
    case 55: case 56: case 57: case 58: case 59: case 60: case 61:
      emitter.emitAlu(instruction, clause, ctx);
      return;
    case 18:
      emitter.emitExportAlu(instruction, clause, ctx);
      return;
    case 20: case 36: case 37:
      emitter.emitTextureFetch(instruction, clause, ctx);
      emitter.recordFetchUsage(instruction, ctx);
      return;
    case 21:
      emitter.emitMove(instruction, clause, ctx);
      return;
    case 38:
      emitter.emitVertexFetch(instruction, clause, ctx);
      return;
    case 14: case 39: case 40: case 41: case 42: case 43: case 48: case 49: case 50: case 52:
    case 54: case 63:
      emitter.emitGroupHook(category, instruction, clause, ctx);
      return;
    case 51: case 53:
      emitter.emitGroupHook(51, instruction, clause, ctx);
      return;
    default:
      return;  // no emitter operation: nothing is emitted
  }
}

// Id predicates -----------------------------------------------------------

bool opcodeHasOneExtraSource(const OpcodeDescriptor& d) {
  return (d.opcodeId >= 296 && d.opcodeId <= 305) || d.opcodeId == 307;
}
bool opcodeHasTwoExtraSources(const OpcodeDescriptor& d) {
  return d.opcodeId >= 311 && d.opcodeId <= 324;
}
bool reducedFetchKeepsThirdCoordinate(const OpcodeDescriptor& d) {
  return d.opcodeId == 282 || d.opcodeId == 303 || d.opcodeId == 318;
}
uint32_t reducedFetchOpcode(uint32_t id) {
  switch (id) {
    case 282: return 280;
    case 299: return 300;
    case 303: return 302;
    case 314: return 315;
    default: return 279;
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
  return opcodeHasProperty(id, zel::OPCODE_COMMUTATIVE, ctx);
}
bool opcodeIsScalarUnit(uint32_t id, const IrContext& ctx) {
  return opcodeHasProperty(id, zel::OPCODE_SCALAR_UNIT, ctx);
}
bool opcodeHasPropertyBit3(uint32_t id, const IrContext& ctx) {
  return opcodeHasProperty(id, zel::OPCODE_ORDINARY, ctx);
}
bool opcodeIsDotProduct(uint32_t id, const IrContext& ctx) {
  return opcodeHasProperty(id, zel::OPCODE_DOT_PRODUCT, ctx);
}
bool opcodeHasPropertyBit7(uint32_t id, const IrContext& ctx) {
  return opcodeHasProperty(id, zel::OPCODE_CROSS_COMPONENT, ctx);
}
bool opcodeReplicatesResult(uint32_t id, const IrContext& ctx) {
  return opcodeHasProperty(id, zel::OPCODE_REPLICATED_RESULT, ctx);
}
bool opcodeHasPropertyBit9(uint32_t id, const IrContext& ctx) {
  return opcodeHasProperty(id, zel::OPCODE_NOT_REPLICATED, ctx);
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
  return p != nullptr && (p->flags & zel::OPCODE_VECTOR_UNIT) != 0 &&
         (p->flags & zel::OPCODE_CROSS_COMPONENT) == 0;
}
