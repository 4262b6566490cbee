// Counted-loop conversion (see CountedLoops.h).
//
// The trip count is found by running the exit test on the values the
// variable takes, in the variable's own arithmetic: 32-bit integer adds
// (a value that leaves the 32-bit range ends the search unconverted) or
// single-precision float adds, each pass adding the step to the value of
// the pass before, exactly as the loop does. The compare and the branch are
// evaluated as the program evaluates them, so the count is the first pass
// whose test leaves the loop, whatever the compare kind, the limit or the
// side of the branch that leaves. No division is made, so a zero step or a
// huge quotient cannot fault; a zero step is refused all the same.
#include "compiler/opt/CountedLoops.h"

#include <cstdint>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/CompareRewriting.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

bool isAddOpcode(uint32_t opcode) {
    return opcode == OP_ADD_V || opcode == OP_ADD_S || opcode == OP_IADD;
}

bool hasModifiers(const IrInstruction& instruction, int i) {
    return instruction.operand(i).negated() || instruction.operand(i).absolute();
}

bool writesComponent(const IrInstruction& instruction, int c) {
    return c >= 0 && c < 4 &&
           selectorByte(instruction.operand(0).selector, static_cast<uint32_t>(c)) == MASK_WRITTEN;
}

// A move (OP_MOV) that writes component c itself from its source, without
// modifiers, saturate or output shift; a previous value may keep the other
// components.
bool isPlainMoveOf(const IrInstruction& instruction, int c) {
    return instruction.opcode() == OP_MOV && writesComponent(instruction, c) &&
           !hasModifiers(instruction, 1) && instruction.saturate == 0 &&
           instruction.outputShift == 0 && (instruction.flags[0] & INSTR_OUTPUT_WRITE) == 0;
}

// The component source i reads at result position p (4 and up: none).
int readComponent(const IrInstruction& instruction, int i, int p) {
    return selectorByte(instruction.operand(i).selector, static_cast<uint32_t>(p));
}

// The instruction whose own write gives component *c of `value`: `value`
// itself when it writes the component, else the one found along the chain
// of previous values that partial writes keep (each read through its
// swizzle, as the component is carried; *c follows it). Null when a write
// of 0.0 or 1.0 or a skipped component without a previous value ends the
// chain.
IrInstruction* componentWriter(IrInstruction* value, int* c) {
    // A bound on the chain, against a malformed program.
    constexpr int CHAIN_LIMIT = 64;
    for (int step = 0; value != nullptr && *c >= 0 && *c < 4 && step < CHAIN_LIMIT; ++step) {
        const uint8_t b = selectorByte(value->operand(0).selector, static_cast<uint32_t>(*c));
        if (b == MASK_WRITTEN) return value;
        if (b != MASK_SKIPPED || !value->hasPreviousValue()) return nullptr;
        *c = readComponent(*value, value->srcCount, *c);
        value = value->operand(value->srcCount).definition;
    }
    return nullptr;
}

// Live instructions of a block between its markers, in order.
PoolVector<IrInstruction*> instructionsOf(const Block& block, PoolMemory memory) {
    PoolVector<IrInstruction*> out(memory);
    for (IrInstruction* in = block.firstInstruction(); in != nullptr && in != block.endMarker();
         in = IrInstruction::fromNode(in->next))
        if (in->isLive() && !in->isBlockMarker()) out.push_back(in);
    return out;
}

bool isEmptyBlock(const Block& block) {
    for (IrInstruction* in = block.firstInstruction(); in != nullptr && in != block.endMarker();
         in = IrInstruction::fromNode(in->next))
        if (in->isLive() && !in->isBlockMarker()) return false;
    return true;
}

// The simplifier's move combines look through a move that source n of
// `user` reads; nothing without the rules.
void lookThroughMove(IrInstruction& user, int n, IrContext& ctx) {
    const SimplifierRuleTable* rules = ctx.simplifierRules;
    if (rules == nullptr) return;
    IrInstruction* move = user.operand(n).definition;
    if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) return;
    bool changed = false;
    if (rules->combineAroundMove != nullptr) {
        rules->combineAroundMove(move, ctx, &changed);
        move = user.operand(n).definition;
        if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) return;
    }
    if (rules->propagateMoveIntoUser != nullptr)
        rules->propagateMoveIntoUser(&user, n, move, ctx, &changed);
}

// A branch that holds nothing but its markers and goes straight to a BREAK
// of `loop`: that BREAK, else null.
Block* straightBreakOf(Block* branch, const LoopHeaderBlock* loop) {
    if (branch == nullptr || !branch->isSimple() || !isEmptyBlock(*branch) ||
        branch->successorCount() != 1 || branch->predecessorCount() != 1)
        return nullptr;
    Block* b = branch->successor(0);
    if (!b->isBreak() || static_cast<BreakBlock*>(b)->loop != loop) return nullptr;
    if (b->successorCount() != 1 || b->successor(0) != loop->postFooter) return nullptr;
    return b;
}

// The single-precision sum of two float words.
uint32_t floatAdd(uint32_t a, uint32_t b) { return wordOfFloat(floatOfWord(a) + floatOfWord(b)); }

// The float word of a 32-bit integer word (round to nearest).
uint32_t intToFloatWord(uint32_t v) {
    return wordOfFloat(static_cast<float>(static_cast<int32_t>(v)));
}

// The records of the program's loop constants (1-based index in the
// declaration's per-channel word 2).
IrPtrVector* recordList(const IrProgram& program) { return program.loopConstantRecords; }

}  // namespace

const LoopConstantRecord* loopConstantRecordOf(const IrProgram& program,
                                               const IrInstruction& declaration) {
    if (!declaration.isLiteralDeclaration() || declaration.operand(0).kind != REGTYPE_KI ||
        declaration.literalKind(0) != LITERAL_LOOP_CONSTANT)
        return nullptr;
    const IrPtrVector* records = recordList(program);
    const uint32_t index = declaration.perChannel[2];
    if (records == nullptr || index == 0 || index > records->size()) return nullptr;
    return records->get<LoopConstantRecord>(index - 1);
}

// Analysis ---------------------------------------------------------------------

bool LoopInfo::findLoopCounterInstruction(LoopHeaderBlock* header) {
    loopHeader = header;
    loopInstruction = nullptr;
    keepInduction = false;
    if (header->predecessorCount() != 2 || header->successorCount() != 2 ||
        header->hasContinue != 0 || header->breakCount != 1)
        return false;
    // Predecessor 0 enters the loop, predecessor 1 (the footer) carries
    // the values of the pass before: phi sources 1 and 2.
    if (header->predecessor(1) != header->footer || header->predecessor(0) == header->footer)
        return false;
    for (IrInstruction* in : instructionsOf(*header, ctx->memory(IR_POOL_PASS))) {
        if (in->opcode() == OP_LOOP_NC) {
            loopInstruction = in;
            loopCount = -1;
            return true;
        }
        if (in->opcode() != OP_LOOP) continue;
        const IrInstruction* d = in->operand(1).definition;
        if (d == nullptr || !d->isLiteralComponentDefined(0) ||
            d->literalKind(0) != LITERAL_INTEGER)
            return false;
        const uint32_t count = d->literalValue(0);
        if (count != 255 && count != 65535) return false;
        loopInstruction = in;
        loopCount = static_cast<int32_t>(count);
        return true;
    }
    return false;
}

bool LoopInfo::setInductionPhi(IrInstruction* phi) {
    inductionPhi = phi;
    if (!phi->isLive() || !phi->isPhi() || phi->srcCount != 2) return false;
    if (!writesComponent(*phi, component)) return false;
    if (phi->useCount(*program) != 2 || writtenChannelCount(phi->operand(0).selector) != 1)
        keepInduction = true;
    return true;
}

bool LoopInfo::findStartValue(IrInstruction* entryDefinition, uint32_t entrySwizzle) {
    startIsZero = startIsLiteral = false;
    start = LOOP_VALUE_UNKNOWN;
    startIndex = startBuffer = startComponent = -1;
    startFromBuffer = 0;
    int c = selectorByte(entrySwizzle, static_cast<uint32_t>(component));
    if (entryDefinition == nullptr || c > 3) return false;
    // Partial writes of other components (a register set one component at
    // a time) keep this one from their previous value.
    if (!entryDefinition->isLiteralDeclaration())
        entryDefinition = componentWriter(entryDefinition, &c);
    if (entryDefinition == nullptr) return false;
    const IrInstruction* literal = nullptr;
    if (entryDefinition->isLiteralDeclaration()) {
        literal = entryDefinition;
    } else {
        if (!isPlainMoveOf(*entryDefinition, c)) return false;
        IrInstruction* source = entryDefinition->operand(1).definition;
        c = readComponent(*entryDefinition, 1, c);
        if (source == nullptr || c > 3) return false;
        if (!source->isLiteralDeclaration()) source = componentWriter(source, &c);
        if (source == nullptr) return false;
        if (source->isLiteralDeclaration()) {
            literal = source;
        } else {
            // A driver constant: an index load into kc of a cb declaration.
            const IrInstruction* buffer = source->operand(1).definition;
            if (source->category() != CATEGORY_INDEX_LOAD ||
                source->operand(0).kind != REGTYPE_KC || buffer == nullptr ||
                buffer->opcode() != OP_REG_DECL || buffer->operand(0).kind != REGTYPE_CB)
                return false;
            startFromBuffer = 1;
            startIndex = static_cast<int32_t>(source->operandCompanionValue(0));
            startBuffer = buffer->operand(0).number;
            startComponent = c;
            return true;
        }
    }
    startComponent = c;
    if (!literal->isLiteralComponentDefined(c)) {
        startIndex = literal->operand(0).number;
        startBuffer = -1;
        return true;
    }
    start = literal->literalValue(c);
    startIsLiteral = true;
    return true;
}

bool LoopInfo::findIncrement(IrInstruction* loopCarriedDefinition, uint32_t carriedSwizzle) {
    increment = loopCarriedDefinition;
    step = LOOP_VALUE_UNKNOWN;
    kind = 0;
    stepAdd = nullptr;
    IrInstruction* add = loopCarriedDefinition;
    int c = selectorByte(carriedSwizzle, static_cast<uint32_t>(component));
    if (add == nullptr || c > 3) return false;
    if (add->category() == CATEGORY_MOVE) {
        if (!isPlainMoveOf(*add, c)) return false;
        if (add->useCount(*program) != 1) keepInduction = true;
        c = readComponent(*add, 1, c);
        add = add->operand(1).definition;
        if (add == nullptr || c > 3) return false;
    }
    if (!isAddOpcode(add->opcode()) || !writesComponent(*add, c) || add->saturate != 0 ||
        add->outputShift != 0)
        return false;
    int variable = 0;
    for (int i = 1; i <= 2 && variable == 0; ++i)
        if (add->operand(i).definition == inductionPhi && readComponent(*add, i, c) == component &&
            !hasModifiers(*add, i))
            variable = i;
    if (variable == 0) return false;
    const int other = 3 - variable;
    const IrInstruction* literal = add->operand(other).definition;
    const int lc = readComponent(*add, other, c);
    if (literal == nullptr || lc > 3 || !literal->isLiteralComponentDefined(lc)) return false;
    kind = add->opcode() == OP_IADD ? 1 : 2;
    uint32_t word = literal->literalValue(lc);
    if (kind == 2) {
        word = applyNegateModifier(*add, other, applyAbsModifier(*add, other, word));
    } else if (hasModifiers(*add, other)) {
        return false;
    }
    // A step of zero never moves the variable: the loop is left alone.
    if ((kind == 2 && (word & 0x7fffffffu) == 0) || (kind == 1 && word == 0)) return false;
    step = word;
    stepAdd = add;
    stepComponent = c;
    if (writtenChannelCount(add->operand(0).selector) != 1 || add->useCount(*program) != 1)
        keepInduction = true;
    return true;
}

bool LoopInfo::analyseExitTest(IrInstruction* condition, IfHeaderBlock* ifHeader,
                               bool* exitOnElse) {
    exitIf = ifHeader;
    breakBlock = nullptr;
    tested = nullptr;
    hasCompareKind = branchOnFalse = false;
    testsSteppedValue = variableConverted = false;
    limitKnown = false;
    limitConverted = 0;
    limitRegister = limitComponent = -1;
    limitBuffer = -1;
    direction = 0;
    if (condition == nullptr || ctx->target == nullptr ||
        !ctx->target->isLoopCounterMove(*ifHeader, *condition))
        return false;
    const uint32_t opcode = condition->opcode();
    if (opcode == OP_IF) {
        if (!analyseIfOnResult(*condition)) return false;
    } else if (opcode == OP_IF_CMP) {
        if (!analyseIfCompare(*condition)) return false;
    } else {
        return false;
    }
    testedVariable = direction == 2 ? 1 : 2;
    return findLeavingBranch(opcode, ifHeader, exitOnElse);
}

// The phi, the increment (or the add that makes it), either through an
// integer-to-float conversion.
bool LoopInfo::readsVariable(const IrInstruction& reader, int i, int p) {
    const IrInstruction* d = reader.operand(i).definition;
    int c = readComponent(reader, i, p);
    if (d == nullptr || c > 3 || hasModifiers(reader, i)) return false;
    bool converted = false;
    if (d->opcode() == OP_I2F) {
        if (hasModifiers(*d, 1) || d->saturate != 0 || d->outputShift != 0 ||
            !writesComponent(*d, c))
            return false;
        converted = true;
        c = readComponent(*d, 1, c);
        d = d->operand(1).definition;
        if (d == nullptr || c > 3) return false;
    }
    bool stepped;
    if (d == inductionPhi && c == component) {
        stepped = false;
    } else if (d == stepAdd && c == stepComponent) {
        stepped = true;
    } else if (d == increment && increment != stepAdd && writesComponent(*increment, c) &&
               readComponent(*increment, 1, c) == stepComponent) {
        stepped = true;
    } else {
        return false;
    }
    variableConverted = converted;
    testsSteppedValue = stepped;
    return true;
}

// A literal declaration, perhaps through an integer-to-float conversion; a
// limit read from a constant buffer is offered to the target's loop-bound
// hook and not taken.
bool LoopInfo::readsLimit(IrInstruction& reader, int i, int p, bool nanUnknown) {
    IrInstruction* d = reader.operand(i).definition;
    int c = readComponent(reader, i, p);
    if (d == nullptr || c > 3 || hasModifiers(reader, i)) return false;
    if (d->opcode() == OP_I2F) {
        if (hasModifiers(*d, 1) || d->saturate != 0 || d->outputShift != 0 ||
            !writesComponent(*d, c))
            return false;
        limitConverted = 1;
        c = readComponent(*d, 1, c);
        d = d->operand(1).definition;
        if (d == nullptr || c > 3) return false;
    }
    if (d->opcode() == OP_CB_LOAD) {
        const IrInstruction* constant = d->operand(1).definition;
        const uint32_t k = constant != nullptr ? constant->operand(0).kind : REGISTER_TYPE_NONE;
        if ((k == REGTYPE_K || k == REGTYPE_ENC) && ctx->isOptionEnabled(OPTION_LOOP_BOUND_HOOK))
            ctx->target->loopBoundHook(*d, c, *loopHeader);
        return false;
    }
    if (!d->isLiteralDeclaration()) return false;
    limitComponent = c;
    limitRegister = d->operand(0).number;
    limitBuffer = -1;
    if (!d->isLiteralComponentDefined(c)) return true;
    const uint32_t word = d->literalValue(c);
    if (nanUnknown && (word & 0x7fffffffu) > 0x7f800000u) return true;
    limitKnown = true;
    limit = word;
    return true;
}

// An if on the (in)equality with zero of one component of a compare or an
// add that reads the variable and a limit.
bool LoopInfo::analyseIfOnResult(IrInstruction& condition) {
    branchKind = compareKindOf(condition);
    if (branchKind != COMPARE_EQUAL && branchKind != COMPARE_NOT_EQUAL &&
        branchKind != COMPARE_EQUAL_INT && branchKind != COMPARE_NOT_EQUAL_INT)
        return false;
    branchOnFalse = branchKind == COMPARE_EQUAL || branchKind == COMPARE_EQUAL_INT;
    IrInstruction* d = condition.operand(1).definition;
    if (d == nullptr || hasModifiers(condition, 1)) return false;
    // The component the branch tests: the first one its swizzle uses.
    int p = 0;
    while (p < 3 && readComponent(condition, 1, p) == SWIZZLE_UNUSED) ++p;
    const int position = readComponent(condition, 1, p);
    if (position > 3 || !writesComponent(*d, position) || d->outputShift != 0 || d->saturate != 0 ||
        d->srcCount < 2)
        return false;
    const bool compare = d->descriptor->overrides(OV_R) &&
                         ((d->opcode() >= OP_SETE_V && d->opcode() <= OP_SETNE_V) ||
                          isIntegerCompareOpcode(d->opcode()));
    if (!compare && !isAddOpcode(d->opcode())) return false;
    int variable = 0;
    for (int i = 1; i <= 2 && variable == 0; ++i)
        if (readsVariable(*d, i, position)) variable = i;
    if (variable == 0 || !readsLimit(*d, 3 - variable, position, false)) return false;
    direction = variable == 2 ? 1 : 2;
    hasCompareKind = compare;
    compareKind = compare ? compareKindOf(*d) : COMPARE_EQUAL;
    tested = d;
    testedPosition = position;
    return true;
}

// An if that compares the variable with a limit itself (greater or equal).
bool LoopInfo::analyseIfCompare(IrInstruction& condition) {
    branchKind = compareKindOf(condition);
    if (branchKind != COMPARE_GREATER_EQUAL) return false;
    int variable = 0;
    for (int i = 1; i <= 2 && variable == 0; ++i)
        if (readsVariable(condition, i, 0)) variable = i;
    if (variable == 0 || !readsLimit(condition, 3 - variable, 0, true)) return false;
    direction = variable == 2 ? 1 : 2;
    compareKind = branchKind;
    tested = &condition;
    testedPosition = 0;
    return true;
}

// With a trip count that can be computed, the leaving branch is the one
// that breaks straight away; otherwise the test's kind and direction say
// which branch runs once the variable reaches the limit.
bool LoopInfo::findLeavingBranch(uint32_t opcode, IfHeaderBlock* ifHeader, bool* exitOnElse) {
    const bool computable = limitKnown && startIsLiteral;
    if (computable) {
        *exitOnElse = straightBreakOf(ifHeader->elseBlock, loopHeader) != nullptr;
    } else {
        if (compareKind != COMPARE_EQUAL && !(compareKind == COMPARE_GREATER && direction == 1) &&
            !(compareKind == COMPARE_GREATER_EQUAL && direction == 2))
            return false;
        const bool inverted =
            branchKind == COMPARE_NOT_EQUAL || branchKind == COMPARE_NOT_EQUAL_INT;
        *exitOnElse = opcode == OP_IF_CMP ? false : ((direction == 2) != inverted);
    }
    breakBlock =
        straightBreakOf(*exitOnElse ? ifHeader->elseBlock : ifHeader->thenBlock, loopHeader);
    return breakBlock != nullptr;
}

// Trip count ---------------------------------------------------------------------

namespace {

// The variable's next value: false when an integer leaves the 32-bit range.
bool stepValue(int32_t kind, uint32_t value, uint32_t step, uint32_t* next) {
    if (kind == 2) {
        *next = floatAdd(value, step);
        return true;
    }
    const int64_t sum = static_cast<int64_t>(static_cast<int32_t>(value)) +
                        static_cast<int64_t>(static_cast<int32_t>(step));
    if (sum < INT32_MIN || sum > INT32_MAX) return false;
    *next = static_cast<uint32_t>(static_cast<int32_t>(sum));
    return true;
}

}  // namespace

bool LoopInfo::thenTaken(uint32_t value) const {
    const uint32_t variable = variableConverted ? intToFloatWord(value) : value;
    const uint32_t bound = limitConverted != 0 ? intToFloatWord(limit) : limit;
    const uint32_t a = testedVariable == 1 ? variable : bound;
    const uint32_t b = testedVariable == 1 ? bound : variable;
    if (tested->opcode() == OP_IF_CMP) return evaluateCompareKind(branchKind, a, b);
    uint32_t word;
    if (hasCompareKind) {
        word = 0;
        compareResult(*tested->descriptor, &word, evaluateCompare(*tested, a, b));
    } else {
        word = tested->opcode() == OP_IADD ? a + b : floatAdd(a, b);
    }
    return evaluateCompareKind(branchKind, word, FLOAT_ZERO);
}

int32_t LoopInfo::tripCount(bool exitOnElse) const {
    if (!startIsLiteral || !limitKnown || tested == nullptr || kind == 0) return -1;
    uint32_t value = start;
    for (int32_t i = 0; i <= LOOP_COUNT_SEARCH_LIMIT + 1; ++i) {
        uint32_t seen = value;
        if (testsSteppedValue && !stepValue(kind, value, step, &seen)) return -1;
        // The then-branch is taken when the test holds; the loop is left
        // through the branch that leads to the BREAK.
        if (sameTruth(thenTaken(seen), !exitOnElse)) return i;
        if (!stepValue(kind, value, step, &value)) return -1;
    }
    return -1;
}

// Conversion -----------------------------------------------------------------------

namespace {

// The blocks the conversion works on: the header, the exit-test block q
// behind it, the header's exit x, the block behind the loop, and the exit
// if with the branch that stays in the loop and the one that leaves.
struct ConversionBlocks {
    LoopHeaderBlock* header;
    IfHeaderBlock* exit;
    Block* q;
    Block* x;
    Block* post;
    Block* survivor;
    Block* leaving;
    IfFooterBlock* ifFooter;
};

ConversionBlocks conversionBlocksOf(const LoopInfo& loop, bool exitOnElse) {
    IfHeaderBlock* exit = loop.exitIf;
    LoopHeaderBlock* header = loop.loopHeader;
    return {header,
            exit,
            header->successor(0),
            header->successor(1),
            header->postFooter,
            exitOnElse ? exit->thenBlock : exit->elseBlock,
            exitOnElse ? exit->elseBlock : exit->thenBlock,
            exit->footer};
}

// The shape the surgery relies on: the exit if's footer an empty block
// between one predecessor and one successor, the header's exit and the
// BREAK the only ways to the block behind the loop (whose phis merge just
// those two), and an exit-test block without phis, output writes or side
// effects, so that it can run again at the top of every pass.
bool hasConvertibleShape(const LoopInfo& loop, const ConversionBlocks& c) {
    IrContext& ctx = *loop.ctx;
    if (c.survivor == nullptr || c.ifFooter == nullptr || c.ifFooter->predecessorCount() != 1 ||
        c.ifFooter->successorCount() != 1 || !isEmptyBlock(*c.ifFooter) ||
        c.x->successorCount() != 1 || c.x->successor(0) != c.post ||
        c.post->predecessorCount() != 2 || c.post->predecessorIndex(loop.breakBlock) < 0 ||
        c.post->predecessorIndex(c.x) < 0)
        return false;
    for (IrInstruction* phi : instructionsOf(*c.post, ctx.memory(IR_POOL_PASS)))
        if (phi->isPhi() && phi->srcCount != 2) return false;
    for (IrInstruction* in : instructionsOf(*c.q, ctx.memory(IR_POOL_PASS)))
        if (in->isPhi() || (in->flags[0] & (INSTR_OUTPUT_WRITE | INSTR_SIDE_EFFECT)) != 0)
            return false;
    return true;
}

// The loop constant's count: the trip count when the limit is known (0 for
// a limit read at run time); false when the loop cannot be counted so.
bool loopConstantCount(const LoopInfo& loop, bool exitOnElse, int32_t* count) {
    *count = 0;
    if (loop.limitKnown) {
        if (!loop.startIsLiteral) return false;
        *count = loop.tripCount(exitOnElse);
        if (*count < 0 || *count >= LOOP_COUNT_SEARCH_LIMIT) return false;
        // The loop's own count ends it first: the exit test never leaves.
        if (loop.loopCount > 0 && *count >= loop.loopCount) return false;
    } else if (loop.startIsLiteral && !loop.startIsZero) {
        return false;
    }
    return true;
}

// The new loop constant in integer-literal slot `slot`, declared in ENTRY:
// the count itself, or a record that tells the driver where to read the
// limit and the start.
IrInstruction* declareLoopConstant(const LoopInfo& loop, int32_t slot, int32_t count) {
    IrContext& ctx = *loop.ctx;
    IrInstruction* declaration = IrInstruction::create(OP_LITERAL, ctx);
    IrOperand& destination = declaration->operand(0);
    destination.kind = REGTYPE_KI;
    destination.number = slot;
    destination.selector = WRITE_MASK_ALL;
    if (loop.limitKnown) {
        declaration->setLiteralComponent(0, LITERAL_INTEGER, static_cast<uint32_t>(count));
    } else {
        auto* record = static_cast<LoopConstantRecord*>(
            ctx.alloc(IR_POOL_PROGRAM, sizeof(LoopConstantRecord)));
        int32_t* w = record->words;
        w[0] = loop.limitRegister;
        w[1] = loop.limitBuffer;
        w[2] = loop.limitConverted;
        w[3] = loop.limitComponent;
        w[4] = loop.loopCount;
        w[5] = loop.startIsLiteral ? -1 : loop.startIndex;
        w[6] = loop.startIsLiteral ? -1 : loop.startBuffer;
        w[7] = loop.startIsLiteral ? 0 : loop.startFromBuffer;
        w[8] = loop.startIsLiteral ? -1 : loop.startComponent;
        IrPtrVector* records = recordList(*loop.program);
        records->push(record);
        declaration->setLiteralComponent(0, LITERAL_LOOP_CONSTANT, 0);
        declaration->perChannel[2] = records->size();
    }
    declaration->setLiteralDefinedBits(1);
    declaration->flags[0] |= INSTR_LIVE;
    loop.program->entry->insertDeclaration(declaration);
    return declaration;
}

// The loop instruction counts with the new constant; a loop without a
// counter becomes a counted one from the variable's start and step.
void countWithLoopConstant(const LoopInfo& loop, LoopHeaderBlock* header,
                           IrInstruction* declaration) {
    IrContext& ctx = *loop.ctx;
    --header->breakCount;
    if (header->counterless != 0 || loop.loopInstruction->opcode() == OP_LOOP_NC) {
        header->counterless = 0;
        header->repeat = 1;
        header->setStepAndStart(static_cast<int32_t>(loop.step), static_cast<int32_t>(loop.start));
        loop.loopInstruction->changeOpcode(OP_LOOP, ctx);
    }
    relinkSource(*loop.loopInstruction, 1, declaration, ctx);
}

// The ifs directly in the surviving branch now sit in the exit if's
// enclosing if.
void liftIfsOfSurvivingBranch(const ConversionBlocks& c) {
    for (Block* b = c.survivor; b != nullptr && b != c.ifFooter;) {
        if (b->isIfHeader()) {
            auto* nested = static_cast<IfHeaderBlock*>(b);
            nested->enclosingIf = c.exit->enclosingIf;
            b = nested->footer;
        } else if (b->isLoopHeader()) {
            b = static_cast<LoopHeaderBlock*>(b)->postFooter;
        }
        b = b != nullptr && b->hasSuccessors() ? b->successor(0) : nullptr;
    }
}

// The exit-test block runs at the top of each pass: its instructions are
// copied in front of themselves, and the loop's blocks from the surviving
// branch on (and the header's loop-carried phi sources) read the copies.
// Answers the originals, which go behind the loop once the values that
// leave it are settled.
PoolVector<IrInstruction*> copyExitTestToPassStart(const LoopInfo& loop,
                                                   const ConversionBlocks& c) {
    IrContext& ctx = *loop.ctx;
    PoolVector<IrInstruction*> originals = instructionsOf(*c.q, ctx.memory(IR_POOL_PASS));
    PoolVector<IrInstruction*> copies(ctx.memory(IR_POOL_PASS));
    auto copyOf = [&](IrInstruction* d) -> IrInstruction* {
        for (size_t k = 0; k < originals.size(); ++k)
            if (originals[k] == d) return copies[k];
        return nullptr;
    };
    for (IrInstruction* original : originals) {
        IrInstruction* copy = IrInstruction::clone(*original, ctx, false);
        if (copy->dstCount != 0 && copy->operand(0).kind == REGTYPE_R &&
            (copy->flags[0] & INSTR_FIXED_POSITION) == 0)
            copy->operand(0).number = copy->id;
        for (int i = 1; i <= copy->srcCount; ++i) {
            IrInstruction* d = copy->operand(i).definition;
            if (d == nullptr) continue;
            IrInstruction* mapped = copyOf(d);
            if (mapped == nullptr) mapped = d;
            copy->setOperandDefinitionRaw(i, mapped, ctx);
            addReaderUse(mapped, copy, ctx);
        }
        c.q->insertInstructionBefore(original, copy);
        copy->flags[0] |= INSTR_LIVE;
        copies.push_back(copy);
    }
    auto readCopies = [&](IrInstruction& in, int first, int last) {
        for (int i = first; i <= last; ++i)
            if (IrInstruction* copy = copyOf(in.operand(i).definition))
                relinkSource(in, i, copy, ctx);
    };
    for (Block* b = c.survivor; b != nullptr; b = loop.program->nextBlock(b)) {
        for (IrInstruction* in : instructionsOf(*b, ctx.memory(IR_POOL_PASS)))
            readCopies(*in, 1, in->srcCount);
        if (b == c.header->footer) break;
    }
    for (IrInstruction* phi : instructionsOf(*c.header, ctx.memory(IR_POOL_PASS)))
        if (phi->isPhi()) readCopies(*phi, 2, 2);
    return originals;
}

// Behind the loop, the value that came over the BREAK now comes from the
// block through which the count runs out; the BREAK's edge goes, and a phi
// left with one source becomes a move.
void takeBreakValuesFromExit(const LoopInfo& loop, const ConversionBlocks& c) {
    IrContext& ctx = *loop.ctx;
    Block* post = c.post;
    const int fromBreak = post->predecessorIndex(loop.breakBlock) + 1;
    const int fromExit = post->predecessorIndex(c.x) + 1;
    for (IrInstruction* phi : instructionsOf(*post, ctx.memory(IR_POOL_PASS))) {
        if (!phi->isPhi()) continue;
        const IrOperand kept = phi->operand(fromBreak);
        relinkSource(*phi, fromExit, kept.definition, ctx);
        phi->operand(fromExit).copyModifiersAndSwizzle(kept);
        dropReaderUse(phi->operand(fromBreak).definition, phi, ctx);
        for (int i = fromBreak; i < phi->srcCount; ++i) {
            phi->operand(i).assign(phi->operand(i + 1));
            phi->setOperandDefinitionRaw(i, phi->operand(i + 1).definition, ctx);
        }
        phi->clearOperand(phi->srcCount);
        --phi->srcCount;
    }
    post->removePredecessorAt(static_cast<uint32_t>(fromBreak - 1));
    loop.breakBlock->removeSuccessor(post);
    for (IrInstruction* phi : instructionsOf(*post, ctx.memory(IR_POOL_PASS))) {
        if (!phi->isPhi() || phi->srcCount != 1 || phi->operand(0).kind == REGTYPE_MEM) continue;
        const IrOperand result = phi->operand(0);
        const IrOperand source = phi->operand(1);
        const uint32_t needed = phi->flags[0] & INSTR_NEEDED;
        phi->detach();
        IrInstruction* move = phi->reinitialise(OP_MOV, ctx);
        move->operand(0) = result;
        move->setOperandDefinitionRaw(1, source.definition, ctx);
        move->operand(1) = source;
        move->flags[0] |= needed | INSTR_LIVE;
        post->insertAfterPhis(move);
    }
}

// Edges: the exit-test block leads into the surviving branch, the if's
// footer is bypassed, and the if, its leaving branch and the BREAK go.
void removeExitIf(const LoopInfo& loop, const ConversionBlocks& c) {
    IrContext& ctx = *loop.ctx;
    c.q->removeEdge(c.exit);
    c.exit->removeEdge(c.survivor);
    c.q->addEdge(c.survivor);
    c.survivor->immediateDominator = c.q;
    Block* footerPredecessor = c.ifFooter->predecessor(0);
    Block* footerSuccessor = c.ifFooter->successor(0);
    c.ifFooter->bypass(footerPredecessor, footerSuccessor);
    footerSuccessor->immediateDominator = footerPredecessor;
    c.ifFooter->deleteFromProgram();
    c.exit->removeEdge(c.leaving);
    c.leaving->removeEdge(loop.breakBlock);
    c.leaving->deleteFromProgram();
    loop.breakBlock->deleteFromProgram();
    IrInstruction* condition = c.exit->condition;
    c.exit->condition = nullptr;
    condition->remove(ctx);
    c.exit->deleteFromProgram();
}

}  // namespace

bool LoopInfo::convertToCountedLoop(bool exitOnElse) {
    const ConversionBlocks c = conversionBlocksOf(*this, exitOnElse);
    if (!hasConvertibleShape(*this, c)) return false;
    int32_t count = 0;
    if (!loopConstantCount(*this, exitOnElse, &count)) return false;
    const int32_t slot = ctx->target->allocateConstantSlot(*ctx, REGTYPE_KI, LITERAL_INTEGER, -1);
    if (slot < 0) return false;

    IrInstruction* declaration = declareLoopConstant(*this, slot, count);
    countWithLoopConstant(*this, c.header, declaration);
    liftIfsOfSurvivingBranch(c);
    const PoolVector<IrInstruction*> originals = copyExitTestToPassStart(*this, c);
    takeBreakValuesFromExit(*this, c);
    IrInstruction* exitEnd = c.x->endMarker();
    for (IrInstruction* original : originals) moveInstructionBefore(*original, *exitEnd);
    removeExitIf(*this, c);

    countTransform(program, COUNT_COUNTED_LOOP_CONVERTED);
    if (!limitKnown) countTransform(program, COUNT_COUNTED_LOOP_RUNTIME_LIMIT);
    return true;
}

// The pass ----------------------------------------------------------------------------

namespace {

// The exit if of a loop: behind the header's SIMPLE first successor.
IfHeaderBlock* exitTestOf(LoopHeaderBlock* header) {
    Block* q = header->successor(0);
    if (!q->isSimple() || q->predecessorCount() != 1 || q->successorCount() != 1) return nullptr;
    Block* h = q->successor(0);
    if (!h->isIfHeader() || h->predecessorCount() != 1 || h->successorCount() != 2) return nullptr;
    auto* exit = static_cast<IfHeaderBlock*>(h);
    if (exit->condition == nullptr || exit->condition->srcCount < 1 ||
        exit->condition->operand(1).definition == nullptr)
        return nullptr;
    return exit;
}

bool convertLoop(LoopHeaderBlock* header, IrProgram& program, IrContext& ctx) {
    LoopInfo info;
    info.program = &program;
    info.ctx = &ctx;
    if (!info.findLoopCounterInstruction(header)) return false;
    IfHeaderBlock* exit = exitTestOf(header);
    if (exit == nullptr) return false;
    // Compares against 0.0 in the exit-test block are rewritten first, and
    // the moves the tested instruction reads are looked through.
    Block* q = header->successor(0);
    for (IrInstruction* in : instructionsOf(*q, ctx.memory(IR_POOL_PASS)))
        if (in->isLive() && (in->opcode() == OP_SETGTE_V || in->opcode() == OP_SETNE_V))
            rewriteCompareOfSelect(*in, nullptr, 0, program, ctx);
    if (IrInstruction* tested = exit->condition->operand(1).definition)
        for (int n = 1; n <= tested->srcCount && tested->isLive(); ++n)
            lookThroughMove(*tested, n, ctx);

    for (IrInstruction* phi : instructionsOf(*header, ctx.memory(IR_POOL_PASS))) {
        if (!phi->isPhi()) continue;
        for (int c = 0; c < 4; ++c) {
            if (!phi->isLive()) break;
            info.component = c;
            info.keepInduction = false;
            if (!info.setInductionPhi(phi)) continue;
            IrInstruction* entry = phi->operand(1).definition;
            const uint32_t entrySwizzle = phi->operand(1).selector;
            lookThroughMove(*phi, 1, ctx);
            lookThroughMove(*phi, 2, ctx);
            if (entry == nullptr || !entry->isLive()) {
                entry = phi->operand(1).definition;
                if (entry == nullptr) continue;
            }
            if (!info.findStartValue(entry, entrySwizzle) ||
                !info.findIncrement(phi->operand(2).definition, phi->operand(2).selector))
                continue;
            if (info.startIsLiteral)
                info.startIsZero =
                    info.kind == 2 ? (info.start & 0x7fffffffu) == 0 : info.start == 0;
            bool exitOnElse = false;
            if (!info.analyseExitTest(exit->condition, exit, &exitOnElse)) continue;
            return info.convertToCountedLoop(exitOnElse);
        }
    }
    return false;
}

}  // namespace

bool convertCountedLoops(IrProgram& program, IrContext& ctx) {
    PoolVector<LoopHeaderBlock*> loops(ctx.memory(IR_POOL_PASS));
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->isLoopHeader()) loops.push_back(static_cast<LoopHeaderBlock*>(b));
    bool changed = false;
    for (LoopHeaderBlock* header : loops)
        if (convertLoop(header, program, ctx)) changed = true;
    if (!changed) return false;
    program.invalidateBlockOrders();
    removeDeadInstructions(program, ctx, false);
    program.canonicalizeBlocks(program.entry, program.exit);
    return true;
}

}  // namespace zel
