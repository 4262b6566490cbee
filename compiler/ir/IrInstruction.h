// IR instructions and their operands.
//
// An IrInstruction is one operation of the compiler's IR: a destination
// operand (slot 0) and its sources (slots 1..sourceCount), kept in the
// instruction list of a Block. Operands name their values in one of two
// forms chosen per program: register form names an IlRegister; linked form
// (program flag 0x4) points at the defining instruction, and with use lists
// kept (program flag 0x40) every definition lists and counts its users.
//
// Use counts are stored against the program's use-count base: the number of
// uses is (stored count - base) when positive, else 0, so raising the base
// forgets every count at once. Per-opcode shape comes from the opcode's
// descriptor setup, run once by IrInstruction::init.
#pragma once

#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

class Block;
class IlRegister;
class IrProgram;
class OpcodeDescriptor;
struct ValueRecord;

constexpr uint32_t REGISTER_TYPE_NONE = 115;

// Operand modifier bits.
constexpr uint32_t OPERAND_NEGATE = 0x1;
constexpr uint32_t OPERAND_ABS = 0x2;

// Instruction flag bits (first flag word).
constexpr uint32_t INSTR_LIVE = 0x1;
constexpr uint32_t INSTR_OUTPUT_WRITE = 0x2;
constexpr uint32_t INSTR_GROUPED = 0x4;
constexpr uint32_t INSTR_SIDE_EFFECT = 0x8;
constexpr uint32_t INSTR_KEEP = 0x10;
constexpr uint32_t INSTR_FIXED_POSITION = 0x40;
constexpr uint32_t INSTR_PREVIOUS_VALUE = 0x100;
constexpr uint32_t INSTR_NEEDED = 0x2000;
constexpr uint32_t INSTR_NO_WORK = 0x8000;
constexpr uint32_t INSTR_NO_EMIT = 0x10000;
// Set by the used-component analysis: a MUL that something other than an
// ADD reads (the add combines leave its product alone), and an instruction
// that a partial write continues as its previous value.
constexpr uint32_t INSTR_SHARED_PRODUCT = 0x20000;
constexpr uint32_t INSTR_PARTIAL_WRITE_CONTINUED = 0x400000;

// Program flag bits read by instructions.
constexpr uint32_t PROGRAM_RAW_NUMBERS = 0x1;
constexpr uint32_t PROGRAM_SSA = 0x2;
constexpr uint32_t PROGRAM_LINKED = 0x4;
constexpr uint32_t PROGRAM_USE_LISTS = 0x40;
constexpr uint32_t PROGRAM_LITERAL_SLOTS = 0x4000;
constexpr uint32_t PROGRAM_HAS_FETCH = 0x400000;
constexpr uint32_t PROGRAM_HAS_INDEXED = 0x2000000;

// Parameters of a texture fetch (fifteen 16-bit fields), in the order of
// the texture-fetch microcode fields they stand for (MicrocodeFields.def).
struct FetchParameters {
    uint16_t magFilter, minFilter, mipFilter, anisoFilter, arbitraryFilter;
    uint16_t volumeMagFilter, volumeMinFilter;
    uint16_t useComputedLod, registerLodMode;
    // The not-centroid bit: 1 (the default) samples at the pixel centre, 0 at
    // the centroid.
    uint16_t notCentroid;
    // The microcode's two 7-bit fields in front of the offsets
    // (TFETCH_RESERVED_A and TFETCH_RESERVED_B); nothing sets them yet.
    uint16_t reservedA, reservedB;
    uint16_t offsetX, offsetY, offsetZ;
};
static_assert(sizeof(FetchParameters) == 30, "fifteen 16-bit fields");

struct IrOperand {
    IlRegister* reg;
    IrInstruction* definition;
    int32_t number;
    uint32_t kind;
    uint32_t selector;  // swizzle of a source, write mask of the destination
    uint32_t modifiers;

    // The empty operand; the selector is left as it is.
    void clear() {
        reg = nullptr;
        definition = nullptr;
        number = -1;
        kind = REGISTER_TYPE_NONE;
        modifiers = 0;
    }
    void assign(const IrOperand& other) {
        reg = other.reg;
        definition = other.definition;
        number = other.number;
        kind = other.kind;
        selector = other.selector;
        modifiers = (modifiers & ~(OPERAND_NEGATE | OPERAND_ABS)) |
                    (other.modifiers & (OPERAND_NEGATE | OPERAND_ABS));
    }
    void copyModifiersAndSwizzle(const IrOperand& other) {
        selector = other.selector;
        modifiers = (modifiers & ~(OPERAND_NEGATE | OPERAND_ABS)) |
                    (other.modifiers & (OPERAND_NEGATE | OPERAND_ABS));
    }
    void setFlags(uint32_t bits, bool on) {
        modifiers = on ? (modifiers | bits) : (modifiers & ~bits);
    }
    bool negated() const { return (modifiers & OPERAND_NEGATE) != 0; }
    bool absolute() const { return (modifiers & OPERAND_ABS) != 0; }
};

// The value records attached to an instruction while its program's values
// are numbered (pass pool). Attachment 0 is the instruction's own record,
// held directly: most instructions only ever have that one. Attachment n
// (n >= 1, a phi's value arriving through source n, or a call's value copy)
// stands at index n of `incoming` (index 0 unused), made when the first one
// is attached.
struct AttachedValues {
    ValueRecord* own;
    IrPtrVector* incoming;

    // Whether anything was attached.
    bool any() const { return own != nullptr || incoming != nullptr; }
};

// {which, use count, id}: bit 0 of which saves the count, bit 1 the id.
struct SavedIdAndUseCount {
    uint32_t which;
    int32_t useCount;
    int32_t id;
};

class IrInstruction : public IrListNode {
public:
    // Construction -------------------------------------------------------
    // Constructs in place (memory zeroed); runs the opcode's setup.
    static IrInstruction* init(void* memory, uint32_t opcode, IrContext& ctx);
    // Allocates (pool 1) and constructs an unlinked instruction.
    static IrInstruction* create(uint32_t opcode, IrContext& ctx);
    static IrInstruction* createWithRegisters1(uint32_t opcode, IlRegister* destination,
                                               uint32_t mask, IlRegister* source1,
                                               uint32_t swizzle1, IrContext& ctx);
    static IrInstruction* createWithRegisters2(uint32_t opcode, IlRegister* destination,
                                               uint32_t mask, IlRegister* source1,
                                               uint32_t swizzle1, IlRegister* source2,
                                               uint32_t swizzle2, IrContext& ctx);
    static IrInstruction* createWithRegisters3(uint32_t opcode, IlRegister* destination,
                                               uint32_t mask, IlRegister* source1,
                                               uint32_t swizzle1, IlRegister* source2,
                                               uint32_t swizzle2, IlRegister* source3,
                                               uint32_t swizzle3, IrContext& ctx);
    // The blank a new instruction is copied from: every field zero except
    // those that do not start at zero (empty operands, the default write
    // mask and swizzles); scalarUnit chooses the sources' swizzles.
    static const IrInstruction& blank(bool scalarUnit);
    void clearFlags() { flags[0] = flags[1] = 0; }
    // A copy with its own use list (empty, when lists are kept), no attached
    // values, no links and no owner; a new id unless unregistered.
    static IrInstruction* clone(const IrInstruction& source, IrContext& ctx, bool unregistered);
    // Copies every field of other except id, use count, use list and
    // attached values; overflow operands become this instruction's own.
    void copyFrom(const IrInstruction& other, IrContext& ctx);

    // Opcode ---------------------------------------------------------------
    uint32_t opcode() const { return descriptor->opcodeId; }
    uint32_t category() const { return descriptor->category; }
    void changeOpcode(uint32_t opcode, IrContext& ctx);

    // Operand access -------------------------------------------------------
    // Operand i: inline for 0-5 (the common case), else from the overflow.
    IrOperand& operand(int i) { return i < 6 ? inlineOperands[i] : overflowOperand(i); }
    const IrOperand& operand(int i) const {
        return i < 6 ? inlineOperands[i] : const_cast<IrInstruction*>(this)->overflowOperand(i);
    }
    IrInstruction* operandDefinition(int i) const { return operand(i).definition; }
    int operandCount() const;  // 1 + number of operands stored (inline + overflow)
    void clearOperand(int i) { operand(i).clear(); }
    void setOperandDefinitionRaw(int i, IrInstruction* definition, IrContext& ctx);
    void setOperand(int i, const IrOperand& value, IrContext& ctx);
    void copyOperandFrom(int i, const IrInstruction& other, int j) {
        operand(i).assign(other.operand(j));
    }
    void bindOperandRegister(int i, IlRegister* reg);
    void appendSourceRegister(IlRegister* reg);
    void addSourceRegister(IlRegister* reg);
    int appendSource(IrInstruction* definition, IrContext& ctx);
    bool trySetSource(int i, IrInstruction* definition, bool abs, bool negate, uint32_t swizzle,
                      IrContext& ctx);
    void setSourceFromDefinition(int i, IrInstruction* definition, IrContext& ctx);
    // Source i reads IL register (kind, number) of the instruction's program;
    // for OP_CB_LOAD an integer literal of four components equal to number.
    void setSourceRegister(int i, uint32_t kind, int32_t number, IrContext& ctx);
    // Relative-addressing code of operand i's kind (the definition's
    // destination kind for a source with a definition). Inline: the
    // encoders and the allocator ask it of every operand.
    uint32_t operandRelativeMode(int i) const;
    uint32_t operandCompanionValue(int i) const;
    // The instruction's own ValueRecord (IrContext::makeValueRecord) when
    // nothing is attached yet.
    void createAttachedValues(IrContext& ctx);

    // Memory-operation sources ------------------------------------------------
    IrInstruction* previousAccessDefinition() const {
        return srcCount >= 3 ? operand(3).definition : nullptr;
    }
    IrInstruction* addressSourceDefinition() const {
        return operand(opcode() == OP_371 ? 1 : 2).definition;
    }
    IrInstruction* dataSourceDefinition() const {
        return operand(opcode() == OP_371 ? 2 : 1).definition;
    }
    int chainSourceIndex() const { return (category() == 55 || category() == 56) ? 2 : 1; }
    IrInstruction* chainSourceDefinition() const { return operand(chainSourceIndex()).definition; }
    IrInstruction* chainAddressDefinition() const {
        return operand(3 - chainSourceIndex()).definition;
    }
    void setChainSourceDefinition(IrInstruction* definition, bool keepLists, IrContext& ctx) {
        setOperandDefinition(chainSourceIndex(), definition, keepLists, ctx);
    }
    void setPreviousAccessDefinition(IrInstruction* definition, bool keepLists, IrContext& ctx) {
        setOperandDefinition(3, definition, keepLists, ctx);
    }

    // Fetch parameters: the value as signed 3.4 fixed point (quantizeToFixed
    // with 3 integer and 4 fraction bits) in the offset-x field; nothing
    // without a fetch-parameter record. The two IL operations that set such a
    // parameter both write the offset-x field: the second one's entry is
    // setFixed34ParameterB.
    void setFixed34ParameterA(float value);
    void setFixed34ParameterB(float value);

    // Use lists and counts -------------------------------------------------
    // Links operand i to definition; with keepLists, moves the use entry
    // and count from the old definition to the new one.
    void setOperandDefinition(int i, IrInstruction* definition, bool keepLists, IrContext& ctx);
    void removeFromSourceUseLists(IrContext& ctx);
    // A new empty use list in the pass pool. Every use list is made here,
    // so that the context's program notes that one may exist (see
    // IrProgram::useListsMade).
    static IrPtrVector* newUseList(IrContext& ctx, uint32_t capacity = 2);
    void dropSourceUseCounts(IrContext& ctx);
    void releaseSources(IrContext& ctx);
    void dropSourceUse(int i, IrContext& ctx);
    int32_t useCount(const IrProgram& program) const;
    bool hasSingleUse(const IrProgram& program) const { return useCount(program) == 1; }
    bool hasSingleUseNotKept(const IrProgram& program) const {
        return useCount(program) == 1 && (flags[0] & INSTR_NEEDED) == 0;
    }
    bool isUnused(const IrProgram& program) const { return useCount(program) == 0; }
    // Adds one use: max(count, base) + 1.
    void addUse(const IrProgram& program);
    // addUse with the program's use-count base in hand: a count below the
    // base (left from before the last recount) starts again from it.
    void addUseOver(int32_t base) { useCountRaw = (useCountRaw > base ? useCountRaw : base) + 1; }
    void dropUse() { --useCountRaw; }
    void saveIdAndUseCount(SavedIdAndUseCount& record, uint32_t which) const;
    void restoreIdAndUseCount(SavedIdAndUseCount& record);
    // Re-initialises the (unlinked) instruction in place as `opcode` (init),
    // keeping what its readers know it by: its id, its use count, its use
    // list and its attached values. Everything else starts afresh.
    IrInstruction* reinitialise(uint32_t opcode, IrContext& ctx);

    // Previous-value operand -----------------------------------------------
    bool hasPreviousValue() const { return (flags[0] & INSTR_PREVIOUS_VALUE) != 0; }
    // The definition the previous-value operand reads; null without one.
    IrInstruction* previousValueDefinition() const {
        return hasPreviousValue() ? operand(srcCount).definition : nullptr;
    }
    void getPreviousValueOperand(IrOperand& out) const;
    IrOperand& setPreviousValueOperand(IrInstruction* definition, bool keepLists, IrContext& ctx);
    void restorePreviousValueOperand(const IrOperand& saved, bool keepLists, IrContext& ctx);
    void removePreviousValueOperand(bool keepLists, IrContext& ctx);
    // Sources past the fixed ones and the previous-value operand.
    bool hasExtraSources() const {
        const int32_t n = fixedSourceCount() + (hasPreviousValue() ? 1 : 0);
        return n < srcCount;
    }
    // Sources the opcode fixes; the own count when the category fixes none.
    int32_t fixedSourceCount() const {
        const int32_t n = descriptor->sourceCountFor(srcCount);
        return n < 0 ? srcCount : n;
    }

    // Removal ------------------------------------------------------------------
    void detach() {
        unlink();
        flags[0] &= ~INSTR_LIVE;
    }
    void remove(IrContext& ctx);
    void removeKeepingUseCounts(IrContext& ctx);
    void removeLiteralDeclaration(IrContext& ctx);
    bool removeIfUnused(IrContext& ctx, bool countsDropped);
    bool dropUseAndRemoveIfUnused(IrContext& ctx);

    // Order ----------------------------------------------------------------
    bool dominates(const IrInstruction& other) const;

    // Declaration component words --------------------------------------------
    void setComponentUsage(int c, uint32_t usage, uint32_t number);
    void setComponentImport(int c, uint32_t mode, uint32_t usage, uint32_t number);
    uint32_t componentRegisterNumber(int c) const;
    uint32_t componentUsage(int c) const;
    uint32_t componentImportMode(int c) const;
    uint32_t importDefaultSwizzle() const;
    static void inputFetchKey(uint32_t* out1, uint32_t* out2, uint32_t* out3) {
        *out1 = 0;
        *out2 = 0;
        *out3 = 4;
    }
    bool isSpecialInputDeclaration(const IrContext& ctx) const;

    // Literal declaration fields (OP_LITERAL) ----------------------------
    uint32_t literalDefinedBits() const { return perChannel[0] & 0xff; }
    void setLiteralDefinedBits(uint32_t bits) {
        perChannel[0] = (perChannel[0] & ~0xffu) | (bits & 0xff);
    }
    uint32_t literalKind(int c) const { return perChannel[3 + 2 * c]; }
    uint32_t literalValue(int c) const { return perChannel[4 + 2 * c]; }
    void setLiteralComponent(int c, uint32_t kind, uint32_t value) {
        perChannel[3 + 2 * c] = kind;
        perChannel[4 + 2 * c] = value;
    }

    // Output writes ------------------------------------------------------------
    void makeOutputWrite(IrContext& ctx, uint32_t kind, int32_t number);

    // Predicates -----------------------------------------------------------
    bool hasFlag(int n) const { return (flags[n >> 5] >> (n & 31)) & 1; }
    bool isLive() const { return (flags[0] & INSTR_LIVE) != 0; }
    // Declarations: categories 31-34 and 45.
    bool isDeclaration() const {
        const uint32_t c = category();
        return (c >= 31 && c <= 34) || c == 45;
    }
    bool hasRegisterResult() const;
    bool isConditionalSelect() const;
    bool isComputation() const;
    bool isFetchOrMemoryOperation() const;
    bool isLiteralDeclaration() const;
    bool isLiteralComponentDefined(int c) const;
    bool isPhi() const { return opcode() == OP_PHI; }
    // A block's begin or end marker (categories 29 and 30).
    bool isBlockMarker() const {
        const uint32_t c = category();
        return c == CATEGORY_BEGIN || c == CATEGORY_END;
    }
    bool isSourceNegated(int i) const;
    bool isSourceAbsolute(int i) const;
    bool hasSourceModifier(int i) const { return isSourceNegated(i) || isSourceAbsolute(i); }
    int firstSourceReading(int c) const;
    // A store: a source and a memory, scratch, global or UAV destination.
    bool writesMemory() const {
        const uint32_t k = operand(0).kind;
        return srcCount != 0 && (k == REGTYPE_MEM || k == REGTYPE_SMB || k == REGTYPE_P_MEMORY ||
                                 k == REGTYPE_G || k == REGTYPE_UAV);
    }
    bool isMoveToSbi() const { return category() == 21 && operand(0).kind == REGTYPE_SBI; }
    bool writesSrOrSbi() const { return operand(0).kind == REGTYPE_SR || isMoveToSbi(); }
    bool hasConstantWriteComponent() const;
    bool hasPlainOperands() const;
    bool isPlainMove() const;
    bool isCkDeclaration() const;
    // Indexed reads: categories 41-43 except the constant-buffer load OP_CB_LOAD.
    bool isIndexedRead() const {
        const uint32_t c = category();
        return c >= 41 && c <= 43 && opcode() != OP_CB_LOAD;
    }
    bool isMemoryExportWrite() const { return opcode() == OP_MEM_STORE; }
    bool isIndexLoadFromOutputIndex() const;
    bool isResourceIndexLoad() const;
    bool isConstantIndexLoad() const;
    bool isIndexLoadFromLds() const;
    int ldsQueueSourceIndex() const;
    bool readsOwnDestination() const;
    bool encLiteralsEncodable(const IrContext& ctx, uint32_t swizzle) const;

    // Fields ---------------------------------------------------------------
    // Pointers first, then words, then bytes, then the operands, so that
    // nothing is padded in either build.
    IrPtrVector* uses;  // readers, one entry per reading source
    OpcodeDescriptor* descriptor;
    IrPtrVector* overflow;  // operands 6.. (IrOperand*), pool 1
    Block* owner;
    FetchParameters* fetchParameters;  // the record of per-channel word 4 of texture fetches
    AttachedValues attachedValues;
    uint32_t usedComponents;
    uint32_t perChannel[12];
    uint32_t flags[2];
    int32_t dstCount;
    int32_t srcCount;
    uint32_t fetchWords[2];
    // The scheduler's node of the instruction while its block's dependence
    // graph exists: the node's index + 1, 0 for none.
    uint32_t scheduleNodeWord;
    uint32_t emitterWord;
    int32_t outputShift;
    uint32_t companionValue;
    int32_t id;
    uint32_t stampWord;
    uint32_t reserved2;
    uint32_t literalRemapSwizzle;
    int32_t useCountRaw;
    uint8_t saturate;
    // Marks the scheduler leaves on fetches that run while a sampling
    // instruction's results are awaited: [0] under option 97 (opcodes 285
    // and 286), [1] under option 98 (category 43).
    uint8_t fetchMarks[2];
    IrOperand inlineOperands[6];

    static IrInstruction* fromNode(IrListNode* node) { return static_cast<IrInstruction*>(node); }
    static const IrInstruction* fromNode(const IrListNode* node) {
        return static_cast<const IrInstruction*>(node);
    }

private:
    IrOperand& overflowOperand(int i);
    void removeFromBlock(IrContext& ctx);
};

inline int32_t OpcodeDescriptor::sourceCount(const IrInstruction& instruction) const {
    return sourceCountFor(instruction.srcCount);
}

// A new vector (pass pool) for the instruction's incoming values: index 0
// unused, then for a phi one slot per source (a call's value copy has one).
IrPtrVector* newIncomingValues(const IrInstruction& instruction, IrContext& ctx);

// Fixed-point parameter: clamp to the signed range, scale by 2^fracBits,
// truncate toward zero; in single precision.
int32_t quantizeToFixed(float value, int intBits, int fracBits);
bool isRegisterRelativeCode(uint32_t code);
bool isLoopRelativeCode(uint32_t code);

// An ALU instruction that computes a value of its own: not a declaration, a
// fetch or memory operation, a MIX-like instruction (categories 24-26),
// OP_49 or OP_INDEX_LOAD. Such an instruction may write an output register
// directly.
bool isPlainAluInstruction(const IrInstruction& instruction);

// Asked of nearly every instruction by every pass after the front end: inline.
inline uint32_t IrInstruction::operandRelativeMode(int i) const {
    if (i == 0) return dstCount == 0 ? 0 : RegisterTypeTable::relativeCode(operand(0).kind);
    const IrOperand& o = operand(i);
    return RegisterTypeTable::relativeCode(o.definition != nullptr ? o.definition->operand(0).kind
                                                                   : o.kind);
}

inline bool IrInstruction::hasRegisterResult() const {
    return dstCount != 0 && RegisterTypeTable::isGeneralRegister(operand(0).kind) &&
           (flags[0] & INSTR_OUTPUT_WRITE) == 0 && category() != 31;
}

// A plain move that is not a partial write: its destination and source may
// share a register.
inline bool isCoalescableMove(const IrInstruction& instruction) {
    return instruction.isPlainMove() && !instruction.hasPreviousValue();
}

// Whether component `c` of `instruction`'s value was written: by its own
// write mask (a computed value, or the constant 0.0 or 1.0), or, where a
// partial write keeps it, by its previous value's chain.
inline bool isComponentWrittenInChain(const IrInstruction& instruction, int c) {
    for (const IrInstruction* d = &instruction; d != nullptr;) {
        if (selectorByte(d->operand(0).selector, static_cast<uint32_t>(c)) != MASK_SKIPPED)
            return true;
        if (!d->hasPreviousValue()) return false;
        d = d->operand(d->srcCount).definition;
    }
    return false;
}

}  // namespace zel
