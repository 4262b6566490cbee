// Opcode descriptors: the table, the category rules and the queries.
//
// The 402 descriptors live in one static array; OpcodeTable::init rewrites
// each from its compiled-in row (category, id, usage class, built-in flags)
// and stores its address in the id's slot. The category fixes the source
// count; the row fixes the setup and the overridden slots.
#include "compiler/ir/IrTarget.h"
#include "compiler/opcodes/OpcodeDescriptor.h"

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrContext.h"
#include "compiler/opcodes/CategoryEncoders.h"

namespace zel {

namespace {

// The list is included with a row macro that turns each entry into one initialiser. Initialisation
// is positional, so the macro's field order has to match the member order of OpcodeRow. The macro
// takes the enumerator but leaves it out of the row.
constexpr OpcodeRow OPCODE_ROWS[] = {
#define ZEL_OPCODE(id, category, usage, flags, dsts, srcs, setup, iflags, outputList, extra, \
                   overrides, xc, name, enumerator)                                          \
    {id, category, usage, flags, dsts, srcs, setup, iflags, outputList, extra, overrides, xc, name},
#include "compiler/ir/OpcodeList.def"
#undef ZEL_OPCODE
};
// init walks the rows and g_descriptors with the same index up to OPCODE_FILLED_COUNT, so a list
// of another length has to stop the build.
static_assert(sizeof(OPCODE_ROWS) / sizeof(OPCODE_ROWS[0]) == OPCODE_FILLED_COUNT,
              "the opcode list has 402 rows");

// Strict rise rules out duplicate ids, which would make two descriptors compete for one slot. It
// also means that checking the last id bounds them all, so init can index g_slots by row id
// without a range test. Ids 7, 7 fail at the second row.
constexpr bool rowsRiseStrictly() {
    for (uint32_t i = 1; i < OPCODE_FILLED_COUNT; ++i)
        if (OPCODE_ROWS[i].id <= OPCODE_ROWS[i - 1].id) return false;
    return OPCODE_ROWS[OPCODE_FILLED_COUNT - 1].id < OPCODE_ID_COUNT;
}
static_assert(rowsRiseStrictly(), "opcode rows are in rising id order and below 427");

// Process-wide descriptors and slots (zero-initialised static storage).
OpcodeDescriptor g_descriptors[OPCODE_FILLED_COUNT];
// Indexed by opcode id, unlike g_descriptors, which follows row order. With 402 distinct ids in
// 427 slots, 25 slots stay null, and all of them are null until the first init.
OpcodeDescriptor* g_slots[OPCODE_ID_COUNT];
// Whether init has filled the descriptors, and the descriptors whose
// category setCategory changed since the last init (each once).
bool g_filled = false;
// One place per descriptor is enough because setCategory enters a descriptor at most once between
// two inits.
OpcodeDescriptor* g_changed[OPCODE_FILLED_COUNT];
uint32_t g_changedCount = 0;

}  // namespace

// The index into this array is the row position, not the opcode id; the ids have gaps.
const OpcodeRow* opcodeRows() { return OPCODE_ROWS; }

void OpcodeTable::init() {
    if (g_filled) {
        // Flags are only ever set and the rest never changes: the changed
        // categories are all that differs from the rows.
        for (uint32_t i = 0; i < g_changedCount; ++i) {
            g_changed[i]->category = g_changed[i]->row().category;
            // The source rule follows from the category, so it is derived again after each
            // category write, here and in setCategory.
            g_changed[i]->deriveSourceRule();
        }
        g_changedCount = 0;
        return;
    }
    g_filled = true;
    for (uint32_t i = 0; i < OPCODE_FILLED_COUNT; ++i) {
        const OpcodeRow& row = OPCODE_ROWS[i];
        OpcodeDescriptor& d = g_descriptors[i];
        d.row_ = &row;
        d.category = row.category;
        d.opcodeId = row.id;
        d.usageClass = row.usageClass;
        d.flags |= row.flags;  // flags are only ever set
        d.deriveSourceRule();
        // Descriptors have static storage and are rewritten in place, so pointers to them stay
        // valid across later inits.
        g_slots[row.id] = &d;
    }
}

// The descriptor is shared by every instruction of its opcode, so the new category holds for all
// of them, not just the one being set up.
void OpcodeTable::setCategory(OpcodeDescriptor& descriptor, uint32_t category) {
    if (descriptor.category == category) return;
    bool noted = false;
    // Changing A, then B, then A again leaves two entries. A descriptor that is set back to its
    // row's category stays listed, which is harmless: init writes the same value again.
    for (uint32_t i = 0; i < g_changedCount && !noted; ++i) noted = g_changed[i] == &descriptor;
    if (!noted) g_changed[g_changedCount++] = &descriptor;
    descriptor.category = category;
    descriptor.deriveSourceRule();
}

OpcodeDescriptor* OpcodeTable::lookup(uint32_t id, IrContext& ctx) {
    if (id >= OPCODE_ID_COUNT)
        ctx.fail(IR_ERROR_UNSUPPORTED_OPCODE, "opcode id beyond the opcode table");
    return g_slots[id];
}

OpcodeDescriptor* OpcodeTable::find(uint32_t id) {
    return id < OPCODE_ID_COUNT ? g_slots[id] : nullptr;
}

namespace {

// Stateless adapter that gives the IR's virtual table interface the static functions of this
// library.
class TableForIr final : public IrOpcodeTable {
public:
    OpcodeDescriptor* lookup(uint32_t id, IrContext& ctx) const override {
        return OpcodeTable::lookup(id, ctx);
    }
    void setupInstruction(OpcodeDescriptor& descriptor, IrInstruction& instruction,
                          IrContext& ctx) const override {
        // The qualification is needed: the member function hides the namespace one of the same
        // name, so an unqualified call would call itself without end.
        zel::setupInstruction(descriptor, instruction, ctx);
    }
};

const TableForIr g_tableForIr;

}  // namespace

const IrOpcodeTable& OpcodeTable::forIr() { return g_tableForIr; }

// Hook slots --------------------------------------------------------------

bool evaluateComponent(const OpcodeDescriptor& d, uint32_t* result, const uint32_t* record,
                       IrContext& ctx) {
    // Hooks are found by opcode id, so a category change does not alter which rule runs. The same
    // holds for the other hook functions below.
    auto hook = opcodeHooks(d.opcodeId).evaluateComponent;
    return d.overrides(OV_E) && hook != nullptr ? hook(d, result, record, ctx) : false;
}

void evaluateDotProduct(const OpcodeDescriptor& d, uint32_t* result, const uint32_t* a,
                        const uint32_t* b, const uint32_t* c, IrContext& ctx) {
    auto hook = opcodeHooks(d.opcodeId).evaluateDotProduct;
    // Without a rule, result keeps whatever it held, and the void return gives the caller no sign
    // of it.
    if (d.overrides(OV_D) && hook != nullptr) hook(d, result, a, b, c, ctx);
}

void compareResult(const OpcodeDescriptor& d, uint32_t* result, bool truth) {
    if (!d.overrides(OV_R)) return;
    // The range test relies on the enumerators between these two being exactly the float compares.
    // 0x3F800000 is the bit pattern of 1.0f, so a true compare in the range writes 1.0 and one
    // outside it writes a full mask.
    if (d.opcodeId >= OP_SETE_V && d.opcodeId <= OP_SETNE_V)
        *result = truth ? 0x3F800000u : 0u;
    else
        *result = truth ? 0xFFFFFFFFu : 0u;
}

int simplifyHook(const OpcodeDescriptor& d, ValueRecord* value, uint32_t* constants,
                 IrContext& ctx) {
    auto hook = opcodeHooks(d.opcodeId).simplifyHook;
    // The default has to be 3, since 0 would end the simplifier's step before the generic rules
    // run.
    return d.overrides(OV_H) && hook != nullptr ? hook(d, value, constants, ctx)
                                                : SIMPLIFY_CONTINUE;
}

int normaliseIndexSource(const OpcodeDescriptor& d, IrInstruction& instruction, IrContext& ctx) {
    auto hook = opcodeHooks(d.opcodeId).normaliseIndexSource;
    return d.overrides(OV_N) && hook != nullptr ? hook(d, instruction, ctx) : 0;
}

bool foldConstant(const OpcodeDescriptor& d, IrInstruction& instruction, IrContext& ctx) {
    auto hook = opcodeHooks(d.opcodeId).foldConstant;
    return d.overrides(OV_Z) && hook != nullptr ? hook(d, instruction, ctx) : false;
}

uint32_t combineHook(const OpcodeDescriptor& d, IrInstruction* user, int operandIndex,
                     IrInstruction& instruction, IrContext& ctx) {
    auto hook = opcodeHooks(d.opcodeId).combineHook;
    // The default 0x4 lacks the COMBINE_AGAIN bit 0x1, so a loop that repeats on that bit stops
    // here.
    return d.overrides(OV_K) && hook != nullptr ? hook(d, user, operandIndex, instruction, ctx)
                                                : COMBINE_UNCHANGED;
}

bool combinePattern(const OpcodeDescriptor& d, IrInstruction& instruction, IrContext& ctx) {
    auto hook = opcodeHooks(d.opcodeId).combinePattern;
    return d.overrides(OV_P) && hook != nullptr ? hook(d, instruction, ctx) : false;
}

// Category rules ----------------------------------------------------------

uint32_t componentClass(const OpcodeDescriptor& d, const IrInstruction& instruction,
                        IrContext& ctx) {
    // The scalar test and the category below come from the instruction, while the usage class
    // comes from the descriptor passed in.
    const bool scalar = opcodeIsScalarUnit(instruction.opcode(), ctx);
    if (d.usageClass == 0 && scalar) return 1;
    // Class 15 means the class depends on the instruction. With 15, category 20 gives 9 even on
    // the scalar unit; another category gives 1 if scalar, else 0. A fixed class such as 3 is
    // returned as it is.
    if (d.usageClass != 15) return d.usageClass;
    const uint32_t c = instruction.category();
    if (c == 20 || c == 36 || c == 37) return 9;
    return scalar ? 1 : 0;
}

void dispatchToEmitter(const OpcodeDescriptor& d, IrInstruction& instruction,
                       InstructionEmitter& emitter, void* clause, IrContext& ctx) {
    // Dispatch has two stages: categories with an encoder are handled and return here, and NONE
    // falls through to the group hooks below.
    switch (encoderOfCategory(d.category)) {
        case InstructionEncoder::ALU: emitter.emitAlu(instruction, clause, ctx); return;
        case InstructionEncoder::EXPORT_ALU:
            emitter.emitExportAlu(instruction, clause, ctx);
            return;
        case InstructionEncoder::MOVE: emitter.emitMove(instruction, clause, ctx); return;
        case InstructionEncoder::EMPTY_EXPORT:
            emitter.emitAluWithoutResult(instruction, clause, ctx);
            return;
        case InstructionEncoder::COPIED_EXPORT:
            emitter.emitAluLinkedDestination(instruction, clause, ctx);
            return;
        case InstructionEncoder::TEXTURE_FETCH:
            emitter.emitTextureFetch(instruction, clause, ctx);
            emitter.recordFetchUsage(instruction, ctx);
            return;
        case InstructionEncoder::VERTEX_FETCH:
            emitter.emitVertexFetch(instruction, clause, ctx);
            return;
        case InstructionEncoder::NONE: break;
    }
    switch (d.category) {
        case 14:
        case 39:
        case 40:
        case 41:
        case 42:
        case 43:
        case 48:
        case 49:
        case 50:
        case 52:
        case 54:
        case 63: emitter.emitGroupHook(d.category, instruction, clause, ctx); return;
        case 51:
        // Category 53 is passed as group 51, so the hook cannot tell the two apart by its group
        // argument.
        case 53: emitter.emitGroupHook(51, instruction, clause, ctx); return;
        default: return;  // no emitter operation: nothing is emitted
    }
}

}  // namespace zel
