// The IL translator's state and its operations, shared by the files that
// implement them: IlTranslator.cpp (main loop, plain and split
// instructions), IlOperands.cpp (source and destination operands),
// IlRecipeInterpreter.cpp (expansion recipes), IlControlFlow.cpp
// (structured blocks), IlDeclarations.cpp (declarations, subroutines,
// exports) and IlTextureSample.cpp (texture samples). Internal to the
// front end.
#pragma once

#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/SparseSet.h"
#include "compiler/il/IlInstructionForms.h"
#include "compiler/il/IlLiteralOperands.h"
#include "compiler/il/IlReader.h"
#include "compiler/il/IlRecipes.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/il/il.h"
#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel::il::detail {

constexpr uint32_t IL_TYPE_CONSTANT_BUFFER = 31;
constexpr uint32_t IL_TYPE_DEFAULT_CONSTANT_BUFFER = 54;
constexpr uint32_t IL_TYPE_CBI = 59;
constexpr uint32_t IL_TYPE_CLI = 60;
constexpr uint32_t IL_TYPE_VLI = 61;
constexpr uint32_t IL_TYPE_OLI = 62;

constexpr uint32_t MASK_W = 0x00010101;

// Lowest IL number of input bounds nothing has widened yet.
constexpr int32_t NO_INPUT_DECLARED = 99999;

// Program flag: a loop-counter index was defined outside any loop.
constexpr uint32_t PROGRAM_FLAG_INDEX_OUTSIDE_LOOP = 0x08000000;
// Program flag of a paired compile's role: outputs selected at run time are
// written through the program's working instruction lists.
constexpr uint32_t PROGRAM_FLAG_DEFERRED_OUTPUTS = 0x100000;

inline uint32_t replicate(uint32_t component) { return component * 0x01010101u; }

// byte p = inner[outer[p]] where outer[p] names a component.
inline uint32_t composeSwizzle(uint32_t inner, uint32_t outer) {
    uint32_t s = 0;
    for (int p = 0; p < 4; ++p) {
        const uint32_t o = selectorByte(outer, p);
        s |= (o <= 3 ? selectorByte(inner, static_cast<int>(o)) : o) << (8 * p);
    }
    return s;
}

// IR write-mask byte of an IL destination mode.
inline uint32_t maskByteOfMode(uint32_t mode) { return mode == 0 ? 1 : mode == 1 ? 0 : mode; }

// The components an IR write mask writes (a byte other than 1), bit c for
// component c.
inline uint32_t componentsOfMask(uint32_t mask) {
    uint32_t components = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (((mask >> (8 * c)) & 0xFF) != 1) components |= 1u << c;
    return components;
}

inline uint32_t destinationModifier(const uint32_t* tok) {
    return ilHasModifier(tok[0]) ? tok[1] : IL_DEST_WRITE_ALL;
}

inline uint32_t sourceModifier(const uint32_t* tok) {
    return ilHasModifier(tok[0]) ? tok[1] : IL_SOURCE_IDENTITY;
}

// Tokens of one operand part: the token, its modifier, its address tokens
// and its immediate.
inline uint32_t partLength(const uint32_t* part) {
    const uint32_t mode = ilRelativeMode(part[0]);
    return 1 + (ilHasModifier(part[0]) ? 1 : 0) +
           (mode == 1   ? 1
            : mode == 2 ? 2
                        : 0) +
           (ilHasImmediate(part[0]) ? 1 : 0);
}

inline const uint32_t* partAddress(const uint32_t* part) {
    return part + 1 + (ilHasModifier(part[0]) ? 1 : 0);
}

inline uint32_t partImmediate(const uint32_t* part) {
    if (!ilHasImmediate(part[0])) return 0;
    return part[partLength(part) - 1];
}

// What an operand reads: a register and the swizzle applied to it.
struct Value {
    uint32_t kind;
    int32_t number;
    uint32_t swizzle;
    bool negate;
    bool absolute;
};

struct ConditionRecord {
    bool flag;
};

struct CallFrame {
    const int32_t* recipe;
    int32_t index;
    Block* block;
};

// One source modifier being lowered: the modifier bits still to apply, the
// value read so far, whether a step has applied the selects already, and
// the list that takes the auxiliary instructions.
struct SourceLowering {
    uint32_t mod;
    Value value;
    bool consumed;
    IrPtrVector* list;
};

// One translation: the state of IlTranslator::translate.
class Translator {
public:
    Translator(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options)
        : program_(program),
          ctx_(*program.ctx),
          reader_(reader),
          options_(options),
          target_(options.target != nullptr ? options.target : &defaultTarget_) {
        std::memset(knownRegisterTypes_, UNKNOWN_REGISTER_TYPE, sizeof knownRegisterTypes_);
    }

    void run();

private:
    // Helpers ------------------------------------------------------------------
    [[noreturn]] void fail(int code, const char* reason = nullptr) { ctx_.fail(code, reason); }
    // The IR register type of an IL register type code. The target's map is
    // fixed for the compile, so each code's answer is kept after its first
    // question (operands ask several times per IL instruction); a code the
    // target does not map fails the compile every time it is asked.
    uint32_t internalType(uint32_t ilCode) {
        if (ilCode < IL_REGISTER_TYPE_COUNT && knownRegisterTypes_[ilCode] != UNKNOWN_REGISTER_TYPE)
            return knownRegisterTypes_[ilCode];
        const uint32_t type = program_.registerTypeFromIl(ilCode);
        if (ilCode < IL_REGISTER_TYPE_COUNT)
            knownRegisterTypes_[ilCode] = static_cast<uint8_t>(type);
        return type;
    }
    int32_t newTemporary() { return ctx_.nextTemporaryNumber(); }
    // New instructions come from the opcode's prepared form where it has one.
    IrInstruction* make(uint32_t opcode) { return forms_.make(opcode, ctx_); }
    void place(IrInstruction* in, Block* block) { appendIrInstruction(program_, in, block); }
    void placeHere(IrInstruction* in) { place(in, current_); }
    static void setDestination(IrInstruction* in, uint32_t kind, int32_t number, uint32_t mask) {
        IrOperand& d = in->operand(0);
        d.reg = nullptr;
        d.kind = kind;
        d.number = number;
        d.selector = mask;
    }
    static void setSource(IrInstruction* in, int i, const Value& v) {
        IrOperand& s = in->operand(i);
        s.reg = nullptr;
        s.kind = v.kind;
        s.number = v.number;
        s.selector = v.swizzle;
        s.setFlags(OPERAND_NEGATE, v.negate);
        s.setFlags(OPERAND_ABS, v.absolute);
    }
    void setLiteral(IrInstruction* in, int i, float a, float b, float c, float d,
                    bool negate = false) {
        const float values[4] = {a, b, c, d};
        literals_.setFloat(*in, ctx_, i, values);
        in->operand(i).setFlags(OPERAND_NEGATE, negate);
    }
    void setLiteral(IrInstruction* in, int i, float v, bool negate = false) {
        setLiteral(in, i, v, v, v, v, negate);
    }
    static Value temp(int32_t number, uint32_t swizzle = SWIZZLE_IDENTITY) {
        return Value{REGTYPE_R, number, swizzle, false, false};
    }
    void appendList(IrPtrVector* list, Block* block) {
        for (uint32_t i = 0; i < list->size(); ++i) place(list->get<IrInstruction>(i), block);
        list->clear();
    }
    // Writes a temporary's name into an operand token (IL type 4).
    void rewriteToken(uint32_t* tok, uint32_t ilType, int32_t number) {
        if (number < -32768 || number > 0xFFFF)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "temporary number leaves 16 bits");
        const uint32_t keep = tok[0] & (IL_OPERAND_MODIFIER | IL_OPERAND_SECOND_PART | 0x78000000u);
        tok[0] = keep | (ilType << 16) | (static_cast<uint32_t>(number) & 0xFFFF);
    }
    static int32_t tokenNumber(const uint32_t* tok) {
        return static_cast<int16_t>(tok[0] & 0xFFFF);
    }
    // The end of the main program or of a subroutine, and a subroutine's
    // label, stand outside every if and loop.
    void requireNoOpenStructure() {
        if (!ifs_->empty() || !loops_->empty())
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "end or label inside an if or loop");
    }
    uint32_t control() const { return ilControl(reader_.instructionToken()); }

    // Checks ------------------------------------------------------------------
    void checkOperandNumbers();

    // Operands ----------------------------------------------------------------
    void translateSource(uint32_t* tok, IrPtrVector* list);
    void lowerRelativeSource(uint32_t* tok, IrPtrVector* list);
    void translateResourceOperand(uint32_t* tok, IrPtrVector* list);
    void translateResourceStore(uint32_t* tok, IrPtrVector* list);
    int32_t loadIndexedOperand(const uint32_t* part, uint32_t base, uint32_t type,
                               IrPtrVector* list);
    Value scaleIndex(uint32_t type, Value index, uint32_t immediate, IrPtrVector* list);
    Value scaledAddressIndex(uint32_t type, Value address, uint32_t immediate, IrPtrVector* list);
    Value addressOperandValue(const uint32_t* part);
    void lowerSourceModifier(uint32_t* tok, IrPtrVector* list);
    Value readLoweredSource(SourceLowering& s);
    void lowerConstantSelects(SourceLowering& s);
    void lowerArithmeticModifiers(SourceLowering& s);
    void lowerNegateAndSaturate(SourceLowering& s);
    // An auxiliary instruction of `opcode` writing temporary `t` under
    // `mask`: made, given its sources by `sources`, then pushed on `list`.
    template <class Sources>
    void pushAuxiliary(IrPtrVector* list, uint32_t opcode, int32_t t, uint32_t mask,
                       Sources&& sources) {
        IrInstruction* in = make(opcode);
        setDestination(in, REGTYPE_R, t, mask);
        sources(in);
        list->push(in);
    }
    // One lowering step: a new temporary written whole by an auxiliary
    // instruction, which the steps after it read.
    template <class Sources>
    void lowerIntoTemporary(SourceLowering& s, uint32_t opcode, Sources&& sources) {
        const int32_t t = newTemporary();
        pushAuxiliary(s.list, opcode, t, WRITE_MASK_ALL, sources);
        s.value = temp(t);
    }
    // Rewrites a destination whose modifiers take auxiliary instructions to
    // name the temporary the instruction writes. For a destination row (row
    // >= 0) it records what the row's state below says.
    void translateDestination(uint32_t* tok, IrPtrVector* list, int row = -1);
    // The modifiers' auxiliary instructions: a multiply for the shift, moves
    // of the constant components, a saturating move for a clamp the recipe
    // cannot do; the last writes `real`.
    void moveDestinationThroughTemporary(uint32_t* tok, IrPtrVector* list, const Value& real,
                                         int row);
    // The temporary the auxiliary instructions go through, made by the
    // first that needs it.
    struct DestinationTemporary {
        int32_t number = 0;
        bool made = false;
    };
    int32_t destinationTemporary(DestinationTemporary& t);
    struct MovedDestination;
    // Moves of 0.0 and 1.0 into the temporary's constant components; true
    // when there are any.
    bool writeConstantComponents(uint32_t mod, IrPtrVector* list, DestinationTemporary& t,
                                 MovedDestination& moved);
    // After a recipe: the auxiliary instructions of each moved destination
    // read and write only the components the recipe wrote into the
    // temporary (and the constant ones), so the real destination's other
    // components keep their old values.
    void narrowMovedDestinations();
    uint32_t destinationMask(const uint32_t* tok, IrInstruction* in, uint32_t callerMask,
                             bool keptFlag);
    // Source `slot` of `in` reads through the token's modifier: its selects
    // (through `pending`, a swizzle the caller applies first, then reset to
    // identity), a full negation and the absolute value. Inline: every
    // source of every instruction takes it.
    void applySourceModifier(uint32_t& pending, const uint32_t* tok, IrInstruction* in, int slot) {
        IrOperand& o = in->operand(slot);
        const uint32_t mod = tok != nullptr ? sourceModifier(tok) : IL_SOURCE_IDENTITY;
        uint32_t swizzle = 0;
        if (pending == SWIZZLE_IDENTITY) {
            // The usual case: the modifier's four selects, spread from
            // nibbles to bytes.
            const uint32_t selects = mod & 0x7777u;
            swizzle = (selects & 0x7u) | ((selects & 0x70u) << 4) | ((selects & 0x700u) << 8) |
                      ((selects & 0x7000u) << 12);
        } else {
            for (int c = 0; c < 4; ++c) {
                const uint32_t p = selectorByte(pending, c);
                swizzle |= (p <= 3 ? ilSelect(mod, p) : p) << (8 * c);
            }
        }
        o.selector = swizzle;
        if (tok != nullptr) {
            if ((mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL) o.modifiers ^= OPERAND_NEGATE;
            if (mod & IL_SOURCE_ABS) o.modifiers |= OPERAND_ABS;
        }
        pending = SWIZZLE_IDENTITY;
    }
    // The register an operand token names, read whole. Inline: every
    // operand of every instruction asks.
    Value operandValue(const uint32_t* tok) {
        const uint32_t type = ilRegisterType(tok[0]);
        int32_t number = tokenNumber(tok);
        // Targets with feature bit 7 keep the fog input in register 15.
        if (type == IL_REGISTER_INFOG && ctx_.target != nullptr && (ctx_.target->flags() & 0x80))
            number = 15;
        return Value{internalType(type), number, SWIZZLE_IDENTITY, false, false};
    }
    void lowerImmediateIndex(uint32_t* tok);
    Value loopIndexRegister(uint32_t kind, int32_t number, int32_t base, IrPtrVector* list);
    Value relativeDestination(uint32_t* tok);
    const uint32_t* destinationAddress(const uint32_t* tok, uint32_t& immediate) const;
    Value destinationIndex(const uint32_t* address);
    void translateOutputStore(uint32_t* tok, IrPtrVector* list);
    // Its two forms: a relatively addressed output of a vertex or domain
    // program, and a store to local memory of a hull program.
    void storeIndexedOutput(uint32_t* tok, IrPtrVector* list, const uint32_t* address,
                            uint32_t immediate, uint32_t kind, uint32_t mask);
    void storeOutputToLocalMemory(uint32_t* tok, IrPtrVector* list, const uint32_t* address,
                                  uint32_t immediate, uint32_t mask, uint32_t mod);
    void deferOutputWrite(uint32_t* tok, uint32_t kind, uint32_t mask);
    void recordLocalStore(int32_t index, uint32_t mask, int32_t address, int32_t value,
                          IrPtrVector* list);
    void setIntLiteral(IrInstruction* in, int slot, int32_t value) {
        const int32_t values[4] = {value, value, value, value};
        setIntLiteralOperand(*in, ctx_, slot, values);
    }
    // Memory, scratch and input operands (IlMemoryOperands.cpp).
    int32_t memoryBase(uint32_t which);
    void setupMemoryBase();
    Value partIndex(const uint32_t* part, int32_t scale, IrPtrVector* list);
    int32_t loadComponents(int32_t address, IrPtrVector* list);
    int32_t readMemoryOperand(const uint32_t* tok, IrPtrVector* list);
    int32_t readScratchOperand(const uint32_t* tok, IrPtrVector* list);
    int32_t cachedInput(uint32_t slot, uint32_t element, bool singleGroup);
    int32_t translateTwoPartOperand(const uint32_t* tok, IrPtrVector* list);
    void reserveIndexedInputRegisters(const uint32_t* part, int32_t offset, int32_t n,
                                      IrPtrVector* list);
    int32_t translateIndexedInputOperand(const uint32_t* tok, IrPtrVector* list);
    // The IL types translateSpecialSource may take (memory, scratch and the
    // input kinds it reads); false for every other source, without a call.
    static bool isSpecialSourceType(uint32_t type) {
        return type == IL_REGISTER_MEMORY || type == IL_REGISTER_CODE_51 ||
               type == IL_REGISTER_SCRATCH || type == IL_REGISTER_CODE_33;
    }
    bool translateSpecialSource(uint32_t* tok, IrPtrVector* list);

    // Instructions -------------------------------------------------------------
    void translatePlain(const IlOpcodeRecord& record, bool split);
    void prepareOperands(uint32_t opcode, const IlOpcodeRecord& record);
    void translateHandWritten(uint32_t opcode, const IlOpcodeRecord& record);

    // Recipes -----------------------------------------------------------------
    void expandRecipe(const int32_t* recipe);
    void executeStep();
    void runOperandStep(int32_t step, const int32_t* args);
    void runInstructionStep(int32_t step, const int32_t* args);
    void runConditionStep(int32_t step, const int32_t* args);
    void runCallStep(int32_t step);
    void callRecipe(const int32_t* recipe, Block* block);
    void completeIfReady();
    void bindRecipeOperand(int32_t step, int slot);
    void bindTemporary(int n, int slot);
    void biasedSource();
    uint32_t stepLength(const int32_t* at) const;
    int32_t skipTo(int32_t kind) const;

    // Control flow ------------------------------------------------------------
    void openIf(int32_t kind);
    void elseBranch();
    void endIf();
    void openLoop();
    void endLoop();
    void jump(bool isBreak);
    void insertBehindLast(Block* block, bool edge = true);
    Block* newBlock(int32_t depth);
    LoopHeaderBlock* innermostLoop() const {
        return loops_->empty() ? nullptr : loops_->get<LoopHeaderBlock>(loops_->size() - 1);
    }
    IfHeaderBlock* innermostIf() const {
        return ifs_->empty() ? nullptr : ifs_->get<IfHeaderBlock>(ifs_->size() - 1);
    }

    // Declarations and others -------------------------------------------------
    void declareInputRange();
    void declareUnwrittenDefaults();
    void declareInterpolatedInput();
    void declareInputWithUsage();
    void declareResource();
    void declareIndexedArray();
    void declareVertexInput();
    void declareOutputWithUsage();
    void defineConstant(uint32_t ilType, int32_t number, uint32_t count, const uint32_t* values,
                        bool create);
    void subroutineLabel();
    void call();
    void subroutineReturn();
    void memoryExport();
    void vertexFetch(uint32_t stream, const uint32_t* destination, uint32_t routing, Block* block,
                     const uint32_t* source);
    void earlyExit(uint32_t opcode, uint32_t word);
    SubrEntryBlock* findSubroutine(uint32_t label) const;
    void importConstants();
    void declareRequestConstants();

    // Texture samples ---------------------------------------------------------
    void sample();
    // The steps of a sample, in order.
    void sampleMaskedResource();
    IlSamplerState* readSamplerState(uint32_t token, uint32_t sampler, uint32_t rowFlags);
    void copySampleSources(uint32_t count, int32_t copies[3]);
    int32_t copyArrayIndex(int32_t coordinate);
    void projectCubeCoordinate(int32_t coordinate);
    IrInstruction* scaleByResourceConstant(IrInstruction* fetch, uint32_t resource);
    // A resource, sampler or constant-buffer number moved by the target's
    // offsets for the program's role in a paired compile.
    uint32_t pairedNumber(IlFrontEndTarget::PairedNumber kind, uint32_t n) const {
        if (program_.isPairedSecondary()) n += target_->pairedOffset(kind, false);
        if (program_.isPairedPrimary()) n += target_->pairedOffset(kind, true);
        return n;
    }
    // A resource slot below the target's limit and inside the program's
    // resource table (its input records).
    uint32_t checkedResource(uint32_t r) const {
        if (r >= target_->resourceLimit() || r >= static_cast<uint32_t>(program_.inputRecordCount))
            ctx_.fail(COMPILE_ERROR_INDEX_LIMIT, "resource slot beyond the table");
        return r;
    }
    uint32_t resourceWord(uint32_t r, int word) const {
        return program_.inputRecords[checkedResource(r)].words[word];
    }
    uint32_t resourceKindWord(uint32_t r) const {
        const uint32_t kind = resourceWord(r, RESOURCE_WORD_KIND);
        return kind == 1 ? 0 : kind == 2 ? 1 : 2;
    }
    // Widens the pixel-input or vertex-input IL number bounds by n.
    void notePixelInput(int32_t n) {
        widenRange(program_.pixelInputs, n, n);
        program_.rangeFlags |= INPUT_RANGE_PIXEL_DECLARED;
    }
    void noteVertexInput(int32_t n) {
        widenRange(program_.vertexInputs, n, n);
        program_.rangeFlags |= INPUT_RANGE_VERTEX_DECLARED;
    }
    static void widenRange(ProgramInputRange& range, int32_t lowest, int32_t highest) {
        if (lowest < range.lowest) range.lowest = lowest;
        if (highest > range.highest) range.highest = highest;
    }

    // Answers of internalType by IL code; UNKNOWN_REGISTER_TYPE: not asked yet.
    static constexpr uint8_t UNKNOWN_REGISTER_TYPE = 0xFF;
    static_assert(REGISTER_TYPE_COUNT <= UNKNOWN_REGISTER_TYPE, "an IR register type fits a byte");
    uint8_t knownRegisterTypes_[IL_REGISTER_TYPE_COUNT];

    IrProgram& program_;
    IrContext& ctx_;
    IlReader& reader_;
    const IlTranslatorOptions& options_;
    IlFrontEndTarget defaultTarget_;
    IlFrontEndTarget* target_;
    InstructionForms forms_;
    LiteralOperands literals_;

    Block* current_ = nullptr;
    Block* last_ = nullptr;  // the insertion point
    int32_t depth_ = 0;
    IrPtrVector* loops_ = nullptr;
    IrPtrVector* ifs_ = nullptr;
    IrPtrVector* preceding_ = nullptr;
    IrPtrVector* following_ = nullptr;
    SubrEntryBlock* subroutine_ = nullptr;
    int32_t cbiCounter_ = 0;
    int32_t indexRegisterCounter_ = 0;  // TBI, TRI and SBI registers
    Block* firstBlock_ = nullptr;       // the first block after ENTRY
    // Cached two-part input declarations: one group per input slot, or the
    // single group the target may ask for.
    IrPtrVector* cachedInputs_ = nullptr;
    IrPtrVector* singleGroupInputs_ = nullptr;
    // The input declared with usage code 11 in program types other than 0
    // and 1: its register number (-1 none) and its declared components.
    int32_t specialInput_ = -1;
    uint32_t specialInputMask_ = 0;
    bool memoryExported_ = false;

    // Recipe expansion state.
    IrInstruction* instruction_ = nullptr;
    int slot_ = 0;
    uint32_t pendingSwizzle_ = SWIZZLE_IDENTITY;
    uint32_t pendingMask_ = WRITE_MASK_ALL;
    bool precedence_ = false;
    int32_t temporaries_[9] = {};
    bool hasTemporary_[9] = {};
    // Per destination row: the register the IL destination named before its
    // modifiers moved the result into a temporary, whether they did, and
    // the first recipe instruction that writes the row. A recipe's read of
    // its destination up to that instruction reads the register's old value.
    Value destinationBefore_[IlReader::MAX_ROWS] = {};
    bool destinationMoved_[IlReader::MAX_ROWS] = {};
    IrInstruction* destinationWriter_[IlReader::MAX_ROWS] = {};
    // Per destination row moved into a temporary: the auxiliary
    // instructions that read the temporary (the shift's multiply, the move
    // after the constants, the clamping move), the components a constant
    // writes, and the components the recipe writes (bit c for component c).
    struct MovedDestination {
        IrInstruction* shift = nullptr;
        IrInstruction* moves[2] = {};
        uint32_t constants = 0;
        uint32_t written = 0;
    };
    MovedDestination movedDestination_[IlReader::MAX_ROWS] = {};
    IrPtrVector* conditions_ = nullptr;
    IrPtrVector* frames_ = nullptr;
    const int32_t* recipe_ = nullptr;
    int32_t index_ = 0;
    int32_t nextIndex_ = -1;  // set by steps that move elsewhere
    bool done_ = false;
    uint32_t recipeDepth_ = 0;
};

}  // namespace zel::il::detail
