// Constant-index folding (option 33) and its helpers.
//
// The walk visits every live instruction in block order and, per
// instruction: forwards moves into it; resolves an output-register index
// and constant-indexed constant (CBI) and temporary (TBI) reads to the
// instructions that write the named register; folds integer-tested
// selects; forwards move chains into memory accesses, resolves constant
// memory addresses and table reads; and evaluates computations whose
// sources are all constant. Register and table indices are computed in 64
// bits and checked before use, so a negative or huge index never reaches
// an array or wraps around.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/ConstantIndices.h"

#include <cmath>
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
#include "compiler/opt/Dominators.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Opcode properties whose results are integers.
constexpr uint32_t PROPERTY_INTEGER_RESULT = 0x4000 | 0x8000;
// Moves followed through at most this many links (a guard against a
// malformed cycle, far beyond any real chain).
constexpr int MAX_CHAIN_STEPS = 4096;
// Per-channel word 0 of an index load: byte 0 rounds a float index to the
// nearest integer, byte 1 marks an index that already is an integer.
constexpr uint32_t INDEX_ROUNDS = 0xff;
constexpr uint32_t INDEX_IS_INTEGER = 0xff00;

uint32_t componentBit(uint32_t c) { return 1u << c; }

// The write mask of the channels in `components` (bit c for channel c).
uint32_t maskOfComponents(uint32_t components) {
    uint32_t m = WRITE_MASK_NONE;
    for (uint32_t c = 0; c < 4; ++c)
        if ((components & componentBit(c)) != 0) m = withSelectorByte(m, c, MASK_WRITTEN);
    return m;
}

// Channels a mask writes in any way (computed or constant).
uint32_t writtenComponents(uint32_t mask) {
    uint32_t bits = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_SKIPPED) bits |= componentBit(c);
    return bits;
}

// The identity swizzle over `components`, unused elsewhere.
uint32_t identityOver(uint32_t components) {
    uint32_t s = SWIZZLE_NONE;
    for (uint32_t c = 0; c < 4; ++c)
        if ((components & componentBit(c)) != 0)
            s = withSelectorByte(s, c, static_cast<uint8_t>(c));
    return s;
}

// Components a swizzle selects at the positions `positions` (bit p).
uint32_t selectedComponents(uint32_t swizzle, uint32_t positions) {
    uint32_t bits = 0;
    for (uint32_t p = 0; p < 4; ++p) {
        if ((positions & componentBit(p)) == 0) continue;
        const uint32_t c = selectorByte(swizzle, p);
        if (c <= 3) bits |= componentBit(c);
    }
    return bits;
}

// The position a scalar-unit opcode reads source n at (the same for every
// written channel), as the scalar unit's read rules and the interpreter
// read it: source 1 at w, source 2 at x, source 3 at z.
uint32_t scalarReadPosition(int n) {
    switch (n) {
        case 1: return 3;
        case 3: return 2;
        default: return 0;
    }
}

bool isScalarUnit(const IrInstruction& instruction, IrContext& ctx) {
    return componentClass(*instruction.descriptor, instruction, ctx) == 1;
}

// An instruction that computes each written channel from the same
// position of each source: its unread positions may be dropped.
bool readsPerChannel(const IrInstruction& instruction, IrContext& ctx) {
    return instruction.isComputation() && !isScalarUnit(instruction, ctx) &&
           !opcodeIsDotProduct(instruction.opcode(), ctx);
}

// Positions (bit p) at which `instruction` reads source n: the positions
// it writes for a per-channel computation, else every position.
uint32_t readPositions(const IrInstruction& instruction, IrContext& ctx) {
    if (!readsPerChannel(instruction, ctx)) return 0xF;
    uint32_t bits = 0;
    for (uint32_t p = 0; p < 4; ++p)
        if (selectorByte(instruction.operand(0).selector, p) == MASK_WRITTEN)
            bits |= componentBit(p);
    return bits;
}

// Sources that take part in the computation: the previous-value operand
// and sources past the opcode's fixed count do not.
int computedSourceCount(const IrInstruction& instruction) {
    const int fixed = instruction.fixedSourceCount();
    const int own =
        instruction.hasPreviousValue() ? instruction.srcCount - 1 : instruction.srcCount;
    return fixed < own ? fixed : own;
}

// Source i now reads `definition` (its register named), keeping its
// swizzle and modifiers; the old definition loses the use.
void renameSource(IrInstruction& instruction, int i, IrInstruction* definition, IrContext& ctx) {
    relinkSource(instruction, i, definition, ctx);
    IrOperand& o = instruction.operand(i);
    o.kind = definition->operand(0).kind;
    o.number = definition->operand(0).number;
    o.reg = definition->operand(0).reg;
}

// Source i reads the four literal pairs (pairs[p] at position p where the
// swizzle `swizzle` uses p), without modifiers; the old definition loses
// the use and goes when unused.
void setLiteralSource(IrInstruction& instruction, int i, const LiteralComponent pairs[4],
                      uint32_t swizzle, IrContext& ctx) {
    IrInstruction* old = instruction.operand(i).definition;
    relinkSource(instruction, i, nullptr, ctx);
    IrOperand& o = instruction.operand(i);
    o.selector = swizzle;
    o.setFlags(OPERAND_ABS | OPERAND_NEGATE, false);
    setLiteralOperand(instruction, ctx, i, pairs);
    if (old != nullptr && !old->isLiteralDeclaration()) releaseIfUnused(old, ctx);
}

// The word of component c of a literal declaration; false when undefined.
bool literalWord(const IrInstruction& literal, uint32_t c, uint32_t* word) {
    if (c > 3 || !literal.isLiteralComponentDefined(static_cast<int>(c))) return false;
    *word = literal.literalValue(static_cast<int>(c));
    return true;
}

void storeKnownValues(IrInstruction& instruction, const uint32_t values[4], uint32_t components) {
    instruction.perChannel[KNOWN_VALUES_TAG_WORD] =
        KNOWN_VALUES_TAG | ((instruction.opcode() & 0xfffu) << 4) | (components & 0xfu);
    for (int c = 0; c < 4; ++c)
        if ((components & componentBit(static_cast<uint32_t>(c))) != 0)
            instruction.perChannel[KNOWN_VALUES_WORD + c] = values[c];
}

bool constantComponents(IrInstruction& definition, uint32_t values[4], uint32_t components,
                        IrContext& ctx, int depth) {
    if (depth > MAX_CHAIN_STEPS) return false;
    if (definition.isLiteralDeclaration()) {
        for (uint32_t c = 0; c < 4; ++c)
            if ((components & componentBit(c)) != 0 && !literalWord(definition, c, &values[c]))
                return false;
        return true;
    }
    if (definition.opcode() == OP_MOV) {
        forwardMoveChainIntoSource(definition, 1, ctx);
        const uint32_t mask = definition.operand(0).selector;
        const IrOperand& source = definition.operand(1);
        for (uint32_t c = 0; c < 4; ++c) {
            if ((components & componentBit(c)) == 0) continue;
            const uint32_t b = selectorByte(mask, c);
            if (b == MASK_ZERO || b == MASK_ONE) {
                values[c] = b == MASK_ZERO ? FLOAT_ZERO : FLOAT_ONE;
                continue;
            }
            if (b == MASK_SKIPPED) {
                IrInstruction* previous = definition.previousValueDefinition();
                if (previous == nullptr || !isComponentWrittenInChain(definition, c)) return false;
                const uint32_t from =
                    selectorByte(definition.operand(definition.srcCount).selector, c);
                uint32_t inner[4];
                if (from > 3 ||
                    !constantComponents(*previous, inner, componentBit(from), ctx, depth + 1))
                    return false;
                values[c] = inner[from];
                continue;
            }
            if (source.definition == nullptr || !source.definition->isLiteralDeclaration())
                return false;
            uint32_t word = 0;
            if (!literalWord(*source.definition, selectorByte(source.selector, c), &word))
                return false;
            word = applyNegateModifier(definition, 1, applyAbsModifier(definition, 1, word));
            word = applySaturate(definition, applyOutputShift(definition, word));
            values[c] = word;
        }
        return true;
    }
    if (ctx.isConstantRewriteEnabled()) return false;
    for (uint32_t c = 0; c < 4; ++c)
        if ((components & componentBit(c)) != 0 &&
            !knownChannelValue(definition, static_cast<int>(c), &values[c]))
            return false;
    return true;
}

// Every live instruction's use count becomes the number of live sources
// that read it. The walk removes a definition when its count reaches zero,
// so it must not start from a count the loop transforms left too low.
void recountReaders(IrProgram& program) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        const IrList& list = b->instructions();
        for (IrListNode* node = list.head.next; node != &list.tail; node = node->next)
            IrInstruction::fromNode(node)->useCountRaw = program.useCountBase;
    }
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        const IrList& list = b->instructions();
        for (IrListNode* node = list.head.next; node != &list.tail; node = node->next) {
            const IrInstruction* in = IrInstruction::fromNode(node);
            if (!in->isLive()) continue;
            for (int i = 1; i <= in->srcCount; ++i)
                if (IrInstruction* d = in->operand(i).definition) d->addUse(program);
        }
    }
}

// Steps of the walk --------------------------------------------------------------

class ConstantIndexFolding {
public:
    ConstantIndexFolding(IrProgram& program, IrContext& ctx) : program_(program), ctx_(ctx) {}

    void run();

private:
    void forwardMovesInto(IrInstruction& n);
    void foldOutputIndex(IrInstruction& n);
    void foldRelativeReads(IrInstruction& n);
    bool constantIndex(IrInstruction& load, int64_t* number);
    void resolveConstantRead(IrInstruction& n, int u, IrInstruction& load, int32_t number,
                             uint32_t needed);
    void resolveTemporaryRead(IrInstruction& n, int u, IrInstruction& load, int32_t number,
                              uint32_t needed);
    void foldIntegerSelect(IrInstruction& n);
    bool foldMemoryOrTable(IrInstruction& n);
    void foldMemoryRead(IrInstruction& n);
    void foldTableRead(IrInstruction& n);
    void evaluate(IrInstruction& n);
    void removeUnreadScratch();

    IrProgram& program_;
    IrContext& ctx_;
    bool dominatorsReady_ = false;
};

void ConstantIndexFolding::forwardMovesInto(IrInstruction& n) {
    const SimplifierRuleTable* rules = ctx_.simplifierRules;
    if (rules == nullptr) return;
    for (int i = 1; i <= n.srcCount; ++i) {
        IrInstruction* move = n.operand(i).definition;
        if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) continue;
        bool changed = false;
        if (rules->combineAroundMove != nullptr) {
            rules->combineAroundMove(move, ctx_, &changed);
            move = n.operand(i).definition;
            if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) continue;
        }
        if (rules->propagateMoveIntoUser != nullptr)
            rules->propagateMoveIntoUser(&n, i, move, ctx_, &changed);
    }
}

// A move to an output register chosen by index (ORI) whose index is a
// literal writes that register (a pinned R) directly.
void ConstantIndexFolding::foldOutputIndex(IrInstruction& n) {
    if (n.category() != CATEGORY_MOVE || n.operand(0).kind != REGTYPE_ORI || n.srcCount < 2) return;
    IrInstruction* load = n.operand(2).definition;
    if (load == nullptr || load->category() != CATEGORY_INDEX_LOAD || load->srcCount < 1) return;
    IrInstruction* index = load->operand(1).definition;
    if (index == nullptr) return;
    uint32_t component = selectorByte(load->operand(1).selector, 0);
    IrInstruction* literal = index;
    if (index->category() == CATEGORY_MOVE) {
        if (index->hasPreviousValue() || !hasNoModifiers(*index) || component > 3 ||
            selectorByte(index->operand(0).selector, component) != MASK_WRITTEN)
            return;
        component = selectorByte(index->operand(1).selector, component);
        literal = index->operand(1).definition;
    }
    uint32_t word = 0;
    if (literal == nullptr || !literal->isLiteralDeclaration() ||
        !literalWord(*literal, component, &word))
        return;
    // A register number must be one an operand can name.
    const int32_t number = static_cast<int32_t>(word);
    if (number < 0 || number > 0x7FFF) return;
    n.operand(0).kind = REGTYPE_R;
    n.operand(0).number = number;
    n.operand(0).reg = nullptr;
    n.flags[0] |= INSTR_FIXED_POSITION | INSTR_KEEP;
    removeExtraSource(n, load, ctx_);
    releaseIfUnused(load, ctx_);
    countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
}

// The register number an index load names when its index is constant.
bool ConstantIndexFolding::constantIndex(IrInstruction& load, int64_t* number) {
    if (load.srcCount < 1) return false;
    IrInstruction* index = load.operand(1).definition;
    if (index == nullptr || index->hasPreviousValue()) return false;
    uint32_t t = 0;
    if (index->isLiteralDeclaration()) {
        bool any = false;
        for (uint32_t p = 0; p < 4; ++p) {
            const uint32_t c = selectorByte(load.operand(1).selector, p);
            if (c > 3) continue;
            uint32_t word = 0;
            if (!literalWord(*index, c, &word) || (any && word != t)) return false;
            t = word;
            any = true;
        }
        if (!any) return false;
    } else {
        const uint32_t written = writtenComponents(index->operand(0).selector);
        if (written == 0 || !sourceSingleConstant(*index, &t, written, ctx_)) return false;
    }
    int64_t value;
    if ((load.perChannel[0] & INDEX_IS_INTEGER) != 0)
        value = static_cast<int32_t>(t);
    else
        value = floatIndexToInt(t, (load.perChannel[0] & INDEX_ROUNDS) != 0);
    *number = value + static_cast<int64_t>(static_cast<int32_t>(load.companionValue));
    return true;
}

void ConstantIndexFolding::foldRelativeReads(IrInstruction& n) {
    const int32_t limit = ctx_.target != nullptr ? ctx_.target->floatConstantLimit() : 256;
    for (int u = 1; u <= n.srcCount; ++u) {
        IrInstruction* load = n.operand(u).definition;
        if (load == nullptr || !load->isLive() || load->category() != CATEGORY_INDEX_LOAD) continue;
        const uint32_t kind = load->operand(0).kind;
        if (kind != REGTYPE_CBI && kind != REGTYPE_TBI) continue;
        int64_t number = 0;
        if (!constantIndex(*load, &number)) continue;
        // A number below 0 or at or above the limit names register 0, as a
        // number one past the limit does.
        if (number < 0 || number >= limit) number = 0;
        const uint32_t needed = selectedComponents(n.operand(u).selector, readPositions(n, ctx_));
        if (needed == 0) continue;
        if (kind == REGTYPE_CBI)
            resolveConstantRead(n, u, *load, static_cast<int32_t>(number), needed);
        else
            resolveTemporaryRead(n, u, *load, static_cast<int32_t>(number), needed);
    }
}

// Positions the reader does not compute from become unused.
void dropUnreadPositions(IrInstruction& n, int u, IrContext& ctx) {
    if (!readsPerChannel(n, ctx)) return;
    uint32_t s = n.operand(u).selector;
    for (uint32_t p = 0; p < 4; ++p)
        if (selectorByte(n.operand(0).selector, p) != MASK_WRITTEN)
            s = withSelectorByte(s, p, SWIZZLE_UNUSED);
    n.operand(u).selector = s;
}

void ConstantIndexFolding::resolveConstantRead(IrInstruction& n, int u, IrInstruction& load,
                                               int32_t number, uint32_t needed) {
    IrInstruction* writer = nullptr;
    Block* entry = program_.entry;
    const IrList& list = entry->instructions();
    for (IrListNode* node = list.tail.prev; node != &list.head; node = node->prev) {
        IrInstruction* w = IrInstruction::fromNode(node);
        if (!w->isLive() || w->dstCount == 0) continue;
        if (w->operand(0).kind == REGTYPE_C && w->operand(0).number == number &&
            (writtenComponents(w->operand(0).selector) & needed) != 0) {
            writer = w;
            break;
        }
    }
    if (writer == nullptr) writer = program_.registers->findOrCreateDeclaration(REGTYPE_C, number);
    renameSource(n, u, writer, ctx_);
    dropUnreadPositions(n, u, ctx_);
    releaseIfUnused(&load, ctx_);
    countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
}

void ConstantIndexFolding::resolveTemporaryRead(IrInstruction& n, int u, IrInstruction& load,
                                                int32_t number, uint32_t needed) {
    if (!dominatorsReady_) {
        computeDominators(program_, ctx_);
        dominatorsReady_ = true;
    }
    struct Piece {
        IrInstruction* writer;
        uint32_t components;
    };
    PoolVector<Piece> pieces(ctx_.memory(IR_POOL_PASS));
    IrInstruction* zeroWriter = nullptr;
    const uint32_t wanted = needed;
    IrInstruction* direct = nullptr;
    Block* block = n.owner;
    IrListNode* start = n.prev;
    int blocks = 0;
    while (block != nullptr && needed != 0 && direct == nullptr) {
        const IrList& list = block->instructions();
        for (IrListNode* node = start; node != nullptr && node != &list.head; node = node->prev) {
            IrInstruction* w = IrInstruction::fromNode(node);
            if (!w->isLive() || w->isBlockMarker() || w->dstCount == 0) continue;
            const IrOperand& d = w->operand(0);
            const bool kindMatches =
                d.kind == REGTYPE_P ||
                (d.kind == REGTYPE_R && (w->flags[0] & INSTR_FIXED_POSITION) != 0);
            if (!kindMatches) continue;
            const uint32_t writes = writtenComponents(d.selector);
            if (d.number == 0 && (writes & wanted) != 0) zeroWriter = w;
            if (d.number != number) continue;
            const uint32_t covered = writes & needed;
            if (covered == 0) continue;
            if (pieces.empty() && covered == needed) {
                direct = w;
                break;
            }
            pieces.push_back({w, covered});
            needed &= ~covered;
            if (needed == 0) break;
        }
        if (block == program_.entry || ++blocks > 100000) break;
        block = block->immediateDominator;
        if (block != nullptr) start = block->instructions().tail.prev;
    }
    if (direct != nullptr) {
        renameSource(n, u, direct, ctx_);
        dropUnreadPositions(n, u, ctx_);
        releaseIfUnused(&load, ctx_);
        countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
        return;
    }
    if (needed == 0) {
        // One move per writer, the newest first, each later one taking the
        // one before as its previous value.
        IrInstruction* previous = nullptr;
        for (const Piece& piece : pieces) {
            IrInstruction* move = IrInstruction::create(OP_MOV, ctx_);
            move->operand(0).kind = REGTYPE_R;
            move->operand(0).number = move->id;
            move->operand(0).selector = maskOfComponents(piece.components);
            n.owner->insertInstructionBefore(&n, move);
            relinkSource(*move, 1, piece.writer, ctx_);
            move->operand(1).kind = piece.writer->operand(0).kind;
            move->operand(1).number = piece.writer->operand(0).number;
            move->operand(1).selector = identityOver(piece.components);
            if (previous != nullptr) {
                move->setPreviousValueOperand(previous, program_.keepsUseLists(), ctx_).selector =
                    SWIZZLE_IDENTITY;
                if (!program_.keepsUseLists()) previous->addUse(program_);
            }
            previous = move;
        }
        renameSource(n, u, previous, ctx_);
        dropUnreadPositions(n, u, ctx_);
        releaseIfUnused(&load, ctx_);
        countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
        return;
    }
    if (zeroWriter != nullptr) {
        renameSource(n, u, zeroWriter, ctx_);
        dropUnreadPositions(n, u, ctx_);
        releaseIfUnused(&load, ctx_);
        countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
    }
    // Otherwise the read stays relative.
}

// Integer-tested selects with a constant test become moves of the taken
// operand.
void ConstantIndexFolding::foldIntegerSelect(IrInstruction& n) {
    const uint32_t opcode = n.opcode();
    if (opcode != OP_256 && opcode != OP_257 && opcode != OP_258) return;
    forwardMoveChainIntoSource(n, 1, ctx_);
    IrInstruction* test = n.operand(1).definition;
    if (test == nullptr || !test->isLiteralDeclaration()) return;
    // One word in every written channel, the modifiers applied.
    bool any = false;
    uint32_t v = 0;
    for (uint32_t p = 0; p < 4; ++p) {
        if (selectorByte(n.operand(0).selector, p) != MASK_WRITTEN) continue;
        uint32_t word = 0;
        if (!literalWord(*test, selectorByte(n.operand(1).selector, p), &word)) return;
        word = applyNegateModifier(n, 1, applyAbsModifier(n, 1, word));
        if (any && word != v) return;
        v = word;
        any = true;
    }
    if (!any) return;
    const int32_t value = static_cast<int32_t>(v);
    const bool first = (opcode == OP_257 && value > 0) || (opcode == OP_258 && value >= 0) ||
                       (opcode == OP_256 && value == 0);
    convertToMove(n, first ? 2 : 3, false, ctx_);
    countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
}

// The constant address of a memory access (source 2 at its first used
// position) plus the immediate offset it carries, in 64 bits.
bool constantAddress(IrInstruction& access, int64_t* address, IrContext& ctx) {
    IrInstruction* d = access.operand(2).definition;
    const int32_t first = firstSwizzleComponent(access.operand(2).selector);
    uint32_t v = 0;
    if (d == nullptr || first < 0 || first > 3 ||
        !sourceSingleConstant(*d, &v, componentBit(static_cast<uint32_t>(first)), ctx))
        return false;
    int64_t offset = 0;
    if (access.perChannel[4] == REGTYPE_LOAD_STORE_OFFSET)
        offset = static_cast<int32_t>(access.perChannel[5]);
    *address = static_cast<int32_t>(v) + offset;
    return true;
}

// A move of the memory write's data (with its mask and data swizzle)
// standing in front of `position`, its previous value `previous`.
IrInstruction* moveOfWrittenData(IrInstruction& write, IrInstruction* previous,
                                 IrInstruction& position, IrContext& ctx) {
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    move->operand(0).kind = REGTYPE_R;
    move->operand(0).number = move->id;
    move->operand(0).selector = write.operand(0).selector;
    position.owner->insertInstructionBefore(&position, move);
    IrInstruction* data = write.operand(1).definition;
    renameSource(*move, 1, data, ctx);
    move->operand(1).selector = write.operand(1).selector;
    if (previous != nullptr) {
        const bool lists = ctx.program->keepsUseLists();
        move->setPreviousValueOperand(previous, lists, ctx).selector = SWIZZLE_IDENTITY;
        if (!lists) previous->addUse(*ctx.program);
    }
    return move;
}

void ConstantIndexFolding::foldMemoryRead(IrInstruction& n) {
    IrInstruction* address = n.operand(2).definition;
    if (address == nullptr) return;
    const int32_t first = firstSwizzleComponent(n.operand(2).selector);
    uint32_t v = 0;
    if (first < 0 || first > 3 ||
        !sourceSingleConstant(*address, &v, componentBit(static_cast<uint32_t>(first)), ctx_))
        return;
    if (n.opcode() == OP_CB_LOAD) {
        if (address->isLiteralDeclaration()) return;
        const LiteralComponent pairs[4] = {
            {LITERAL_INTEGER, v}, {LITERAL_INTEGER, v}, {LITERAL_INTEGER, v}, {LITERAL_INTEGER, v}};
        setLiteralSource(n, 2, pairs, SWIZZLE_IDENTITY, ctx_);
        countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
        return;
    }
    if (n.srcCount != 2 || n.dstCount == 0) return;
    int64_t target = 0;
    if (!constantAddress(n, &target, ctx_)) return;
    uint32_t needed = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(n.operand(0).selector, c) == MASK_WRITTEN) needed |= componentBit(c);
    if (needed == 0) return;
    // The writes of the read's address, newest first, until every needed
    // component is written. Writes of another element or another array
    // are passed; anything else ends the walk without a result.
    PoolVector<IrInstruction*> hits(ctx_.memory(IR_POOL_PASS));
    IrInstruction* head = n.operand(1).definition;
    IrInstruction* w = head;
    for (int steps = 0; needed != 0; ++steps) {
        if (w == nullptr || steps > MAX_CHAIN_STEPS || !w->isLive() || w->dstCount == 0) return;
        const uint32_t category = w->category();
        if (category != CATEGORY_SCRATCH_WRITE && category != CATEGORY_SCRATCH_WRITE_B) return;
        // A write of several consecutive elements (sources past the third)
        // is not followed.
        if (!hasNoModifiers(*w) || w->srcCount != 3 || w->operand(1).definition == nullptr) return;
        if (w->operand(0).kind != head->operand(0).kind) return;
        int64_t at = 0;
        if (!constantAddress(*w, &at, ctx_)) return;
        if (at == target && w->operand(0).number == head->operand(0).number) {
            const uint32_t covered = needed & writtenComponents(w->operand(0).selector);
            if (covered != 0) {
                hits.push_back(w);
                needed &= ~covered;
            }
        }
        w = w->operand(3).definition;
    }
    // The older writes' moves, oldest first, each the previous value of the
    // next; the read becomes the move of the newest write's data.
    IrInstruction* previous = nullptr;
    for (size_t k = hits.size() - 1; k >= 1; --k)
        previous = moveOfWrittenData(*hits[k], previous, n, ctx_);
    IrInstruction& newest = *hits[0];
    const IrOperand destination = n.operand(0);
    const uint32_t keep = n.flags[0] & INSTR_NEEDED;
    dropReaderUse(head, &n, ctx_);
    dropReaderUse(address, &n, ctx_);
    releaseIfUnused(address, ctx_);
    Block* block = n.owner;
    IrInstruction* before = IrInstruction::fromNode(n.prev);
    n.unlink();
    IrInstruction* move = n.reinitialise(OP_MOV, ctx_);
    block->insertInstructionAfter(before, move);
    move->operand(0) = destination;
    move->operand(0).selector = newest.operand(0).selector;
    move->flags[0] |= keep;
    renameSource(*move, 1, newest.operand(1).definition, ctx_);
    move->operand(1).selector = newest.operand(1).selector;
    if (previous != nullptr) {
        const bool lists = program_.keepsUseLists();
        move->setPreviousValueOperand(previous, lists, ctx_).selector = SWIZZLE_IDENTITY;
        if (!lists) previous->addUse(program_);
    }
    countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
}

// A table read (opcode 294) at a constant index becomes a move of the
// table's four entries.
void ConstantIndexFolding::foldTableRead(IrInstruction& n) {
    forwardMoveChainIntoSource(n, 1, ctx_);
    IrInstruction* index = n.operand(1).definition;
    IrInstruction* table = n.srcCount >= 2 ? n.operand(2).definition : nullptr;
    if (index == nullptr || !index->isLiteralDeclaration() || table == nullptr ||
        table->operand(0).kind != REGTYPE_ICB)
        return;
    const int32_t first = firstSwizzleComponent(n.operand(1).selector);
    uint32_t word = 0;
    if (first < 0 || !literalWord(*index, static_cast<uint32_t>(first), &word)) return;
    const uint32_t kind = index->literalKind(first);
    if (kind != LITERAL_INTEGER && !(kind == LITERAL_FLOAT && !isNaNWord(word))) return;
    const int64_t v = static_cast<int32_t>(word);
    LiteralComponent pairs[4];
    for (int c = 0; c < 4; ++c) {
        const int64_t entry = 4 * v + c;
        const bool inside = program_.immediateConstants != nullptr && entry >= 0 &&
                            entry < static_cast<int64_t>(program_.immediateConstantCount);
        pairs[c] = {LITERAL_INTEGER,
                    inside ? program_.immediateConstants[static_cast<size_t>(entry)] : 0u};
    }
    // The read becomes the move in place: its id, position, readers and
    // needed flag stay.
    const IrOperand destination = n.operand(0);
    const uint32_t needed = n.flags[0] & INSTR_NEEDED;
    for (int i = 1; i <= n.srcCount; ++i) {
        IrInstruction* d = n.operand(i).definition;
        dropReaderUse(d, &n, ctx_);
        n.operand(i).definition = nullptr;
        if (d != nullptr && !d->isLiteralDeclaration()) releaseIfUnused(d, ctx_);
    }
    Block* block = n.owner;
    IrInstruction* before = IrInstruction::fromNode(n.prev);
    n.unlink();
    IrInstruction* move = n.reinitialise(OP_MOV, ctx_);
    block->insertInstructionAfter(before, move);
    move->operand(0) = destination;
    move->flags[0] |= needed;
    move->operand(1).selector = identityOver(writtenComponents(destination.selector));
    setLiteralOperand(*move, ctx_, 1, pairs);
    countTransform(&program_, COUNT_CONSTANT_INDEX_FOLDED);
}

// Step 6: instructions that are not evaluated. True when `n` is one.
bool ConstantIndexFolding::foldMemoryOrTable(IrInstruction& n) {
    const bool evaluable = n.isComputation() && n.dstCount != 0 &&
                           writtenComponents(n.operand(0).selector) != 0 &&
                           n.operandRelativeMode(0) == 0 && !n.hasConstantWriteComponent();
    if (evaluable) return false;
    const uint32_t category = n.category();
    if (n.isMemoryExportWrite() && n.srcCount == 3) {
        forwardMoveChainIntoSource(n, 2, ctx_);
    } else if ((category == CATEGORY_SCRATCH_WRITE || category == CATEGORY_SCRATCH_WRITE_B) &&
               hasNoModifiers(n)) {
        forwardMoveChainIntoSource(n, 2, ctx_);
        forwardMoveChainIntoSource(n, 1, ctx_);
    } else if (category >= 41 && category <= 43 && hasNoModifiers(n) && n.srcCount >= 2) {
        foldMemoryRead(n);
    } else if (n.opcode() == OP_294 && hasNoModifiers(n) && !n.hasPreviousValue()) {
        foldTableRead(n);
    } else if (n.isComputation() && hasNoModifiers(n) && (n.flags[0] & INSTR_OUTPUT_WRITE) == 0 &&
               !n.hasPreviousValue() && category != CATEGORY_INDEX_LOAD &&
               category != CATEGORY_DECLARATION) {
        for (int i = 1; i <= n.srcCount; ++i) forwardMoveChainIntoSource(n, i, ctx_);
    }
    return true;
}

// Step 7: a computation whose sources are all constant.
void ConstantIndexFolding::evaluate(IrInstruction& n) {
    // An instruction with an effect beyond its value is not replaced.
    if ((n.flags[0] & INSTR_SIDE_EFFECT) != 0) return;
    const int count = computedSourceCount(n);
    if (count < 1 || count > 3) return;
    const bool scalar = isScalarUnit(n, ctx_);
    const uint32_t mask = n.operand(0).selector;
    uint32_t written = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) == MASK_WRITTEN) written |= componentBit(c);
    if (written == 0) return;
    uint32_t sourceValues[4][4] = {};
    for (int i = 1; i <= count; ++i) forwardMoveChainIntoSource(n, i, ctx_);
    for (int i = 1; i <= count; ++i) {
        IrInstruction* d = n.operand(i).definition;
        if (d == nullptr) return;
        const uint32_t positions = scalar ? componentBit(scalarReadPosition(i)) : written;
        const uint32_t needed = selectedComponents(n.operand(i).selector, positions);
        if (needed == 0 || !sourceConstantComponents(*d, sourceValues[i], needed, ctx_)) return;
    }
    const bool integerResult = opcodeHasProperty(n.opcode(), PROPERTY_INTEGER_RESULT, ctx_);
    const bool shiftOrSaturate = n.outputShift != 0 || n.saturate != 0;
    uint32_t results[4] = {};
    for (uint32_t c = 0; c < 4; ++c) {
        if ((written & componentBit(c)) == 0) continue;
        uint32_t record[4] = {UNKNOWN_COMPONENT_VALUE, UNKNOWN_COMPONENT_VALUE,
                              UNKNOWN_COMPONENT_VALUE, UNKNOWN_COMPONENT_VALUE};
        for (int i = 1; i <= count; ++i) {
            const uint32_t position = scalar ? scalarReadPosition(i) : c;
            const uint32_t component = selectorByte(n.operand(i).selector, position);
            if (component > 3) return;
            uint32_t word = sourceValues[i][component];
            const IrOperand& o = n.operand(i);
            if ((o.absolute() || o.negated()) && isNaNWord(word)) return;
            word = applyNegateModifier(n, i, applyAbsModifier(n, i, word));
            record[i] = word;
        }
        uint32_t result = UNKNOWN_COMPONENT_VALUE;
        if (!evaluateComponent(*n.descriptor, &result, record, ctx_)) return;
        if (shiftOrSaturate) {
            if (isNaNWord(result)) return;
            result = applyOutputShift(n, result);
            if (isNaNWord(result)) return;
            result = applySaturate(n, result);
        }
        results[c] = result;
    }
    if (!ctx_.isConstantRewriteEnabled()) {
        storeKnownValues(n, results, written);
        countTransform(&program_, COUNT_CONSTANT_EVALUATED);
        return;
    }
    if (n.category() == CATEGORY_MOVE) return;
    const uint32_t kind = integerResult ? LITERAL_INTEGER : LITERAL_FLOAT;
    LiteralComponent pairs[4];
    uint32_t anyChannel = 0;
    while ((written & componentBit(anyChannel)) == 0) ++anyChannel;
    for (uint32_t c = 0; c < 4; ++c)
        pairs[c] = {kind, results[(written & componentBit(c)) != 0 ? c : anyChannel]};
    convertToMove(n, 1, false, ctx_);
    n.saturate = 0;
    n.outputShift = 0;
    setLiteralSource(n, 1, pairs, identityOver(written), ctx_);
    countTransform(&program_, COUNT_CONSTANT_EVALUATED);
}

// When no memory read other than constant-buffer loads remains, the last
// scratch-memory output write is not needed.
void ConstantIndexFolding::removeUnreadScratch() {
    bool readRemains = false;
    IrInstruction* lastScratchWrite = nullptr;
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
        const IrList& list = b->instructions();
        for (IrListNode* node = list.head.next; node != &list.tail; node = node->next) {
            IrInstruction* in = IrInstruction::fromNode(node);
            if (!in->isLive()) continue;
            if (in->isIndexedRead()) readRemains = true;
            if ((in->flags[0] & INSTR_OUTPUT_WRITE) != 0 && in->dstCount != 0 &&
                in->operand(0).kind == REGTYPE_SMB)
                lastScratchWrite = in;
        }
    }
    program_.memoryReadRemains = readRemains ? 1 : 0;
    if (readRemains || lastScratchWrite == nullptr || !lastScratchWrite->isUnused(program_)) return;
    IrInstruction& w = *lastScratchWrite;
    w.flags[0] &= ~INSTR_KEEP;
    if (program_.shaderKind != SHADER_KIND_GEOMETRY) program_.removeOutputInstruction(&w);
    for (int i = 1; i <= w.srcCount; ++i) dropReaderUse(w.operand(i).definition, &w, ctx_);
    PoolVector<IrInstruction*> sources(ctx_.memory(IR_POOL_PASS));
    for (int i = 1; i <= w.srcCount; ++i)
        if (IrInstruction* d = w.operand(i).definition) sources.push_back(d);
    for (int i = 1; i <= w.srcCount; ++i) w.operand(i).definition = nullptr;
    w.removeKeepingUseCounts(ctx_);
    for (IrInstruction* d : sources)
        if (!d->isLiteralDeclaration()) releaseIfUnused(d, ctx_);
}

void ConstantIndexFolding::run() {
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
        const IrList& list = b->instructions();
        for (IrListNode* node = list.head.next; node != &list.tail;) {
            IrInstruction* n = IrInstruction::fromNode(node);
            if (!n->isLive() || n->isBlockMarker()) {
                node = node->next;
                continue;
            }
            forwardMovesInto(*n);
            foldOutputIndex(*n);
            foldRelativeReads(*n);
            if (n->opcode() == OP_400 || n->opcode() == OP_401) {
                if (ctx_.target != nullptr) ctx_.target->ilTranslatorHook192(*n);
            }
            foldIntegerSelect(*n);
            IrListNode* const following = n->next;
            if (!foldMemoryOrTable(*n)) evaluate(*n);
            // The instruction stays in place (a table read is rewritten in
            // place); the walk goes on behind it.
            node = n->isLinked() ? n->next : following;
        }
    }
    removeUnreadScratch();
}

}  // namespace

bool knownChannelValue(const IrInstruction& instruction, int c, uint32_t* value) {
    if (c < 0 || c > 3) return false;
    const uint32_t tag = instruction.perChannel[KNOWN_VALUES_TAG_WORD];
    if ((tag & 0xffff0000u) != KNOWN_VALUES_TAG) return false;
    if (((tag >> 4) & 0xfffu) != (instruction.opcode() & 0xfffu)) return false;
    if ((tag & (1u << c)) == 0) return false;
    *value = instruction.perChannel[KNOWN_VALUES_WORD + c];
    return true;
}

int32_t floatIndexToInt(uint32_t word, bool round) {
    const double t = static_cast<double>(floatOfWord(word));
    if (std::isnan(t)) return 0;
    // In double the sum is exact for every float, so floor(t + 0.5) is the
    // mathematical one.
    const double f = std::floor(round ? t + 0.5 : t);
    if (f >= 2147483647.0) return INT32_MAX;
    if (f <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(f);
}

bool forwardMoveChainIntoSource(IrInstruction& instruction, int sourceIndex, IrContext& ctx) {
    if (sourceIndex < 1 || sourceIndex > instruction.srcCount) return false;
    IrOperand& source = instruction.operand(sourceIndex);
    IrInstruction* first = source.definition;
    if (first == nullptr || !first->isLive() || first->opcode() != OP_MOV ||
        !hasNoModifiers(*first) || (first->flags[0] & INSTR_OUTPUT_WRITE) != 0)
        return false;
    // The components read: the positions the swizzle uses.
    uint32_t swizzle = source.selector;
    bool negate = source.negated();
    bool absolute = source.absolute();
    IrInstruction* move = first;
    IrInstruction* end = nullptr;
    for (int steps = 0; steps < MAX_CHAIN_STEPS; ++steps) {
        // The move must compute every component read from it.
        const uint32_t mask = move->operand(0).selector;
        bool writesAll = true;
        for (uint32_t p = 0; p < 4; ++p) {
            const uint32_t c = selectorByte(swizzle, p);
            if (c == SWIZZLE_UNUSED) continue;
            if (c > 3 || selectorByte(mask, c) != MASK_WRITTEN) writesAll = false;
        }
        if (!writesAll) break;
        const IrOperand& inner = move->operand(1);
        if (inner.definition == nullptr) break;
        swizzle = composeSwizzles(InnerSwizzle{inner.selector}, OuterSwizzle{swizzle});
        // abs(anything(x)) is abs(x): once abs is taken, inner modifiers
        // change nothing.
        if (!absolute) {
            negate = negate != inner.negated();
            absolute = inner.absolute();
        }
        end = inner.definition;
        IrInstruction* next = end;
        if (!next->isLive() || next->opcode() != OP_MOV || next->saturate != 0 ||
            next->outputShift != 0 || next->hasConstantWriteComponent() ||
            next->operandRelativeMode(0) != 0 || (next->flags[0] & INSTR_OUTPUT_WRITE) != 0)
            break;
        move = next;
    }
    if (end == nullptr) return false;
    // The address of a memory access takes a rearranged read only of a
    // literal, through a replicated constant the target supplies.
    const uint32_t category = instruction.category();
    const bool addressOperand =
        sourceIndex == 2 &&
        (category == CATEGORY_SCRATCH_WRITE || category == CATEGORY_SCRATCH_WRITE_B ||
         (category >= 41 && category <= 43) || instruction.isMemoryExportWrite());
    if (addressOperand && !isIdentitySwizzle(swizzle)) {
        if (!end->isLiteralDeclaration() || ctx.target == nullptr || ctx.program == nullptr)
            return false;
        const int32_t c = firstSwizzleComponent(swizzle);
        uint32_t word = 0;
        if (c < 0 || !literalWord(*end, static_cast<uint32_t>(c), &word)) return false;
        const uint32_t values[4] = {word, word, word, word};
        uint32_t replicated = SWIZZLE_IDENTITY;
        IrInstruction* pool =
            ctx.target->findConstantPoolLiteral(*ctx.program, values, &replicated);
        if (pool == nullptr) return false;
        end = pool;
        // Every used position reads the replicated value.
        uint32_t s = SWIZZLE_NONE;
        for (uint32_t p = 0; p < 4; ++p)
            if (selectorByte(swizzle, p) != SWIZZLE_UNUSED)
                s = withSelectorByte(s, p, selectorByte(replicated, p));
        swizzle = s;
    }
    relinkSource(instruction, sourceIndex, end, ctx);
    IrOperand& o = instruction.operand(sourceIndex);
    o.selector = swizzle;
    o.setFlags(OPERAND_NEGATE, negate);
    o.setFlags(OPERAND_ABS, absolute);
    o.kind = end->operand(0).kind;
    o.number = end->operand(0).number;
    o.reg = end->operand(0).reg;
    // The chain's moves that lost their last reader go, from the first on.
    for (IrInstruction* m = first; m != nullptr && m != end && m->opcode() == OP_MOV;) {
        IrInstruction* next = m->operand(1).definition;
        if (!m->isLive() || !m->removeIfUnused(ctx, false)) break;
        m = next;
    }
    return true;
}

bool sourceConstantComponents(IrInstruction& definition, uint32_t values[4], uint32_t components,
                              IrContext& ctx) {
    return constantComponents(definition, values, components & 0xFu, ctx, 0);
}

bool sourceSingleConstant(IrInstruction& definition, uint32_t* value, uint32_t components,
                          IrContext& ctx) {
    uint32_t values[4] = {};
    if ((components & 0xFu) == 0 || !sourceConstantComponents(definition, values, components, ctx))
        return false;
    bool any = false;
    for (uint32_t c = 0; c < 4; ++c) {
        if ((components & componentBit(c)) == 0) continue;
        if (any && values[c] != *value) return false;
        *value = values[c];
        any = true;
    }
    return any;
}

bool removeExtraSource(IrInstruction& instruction, IrInstruction* definition, IrContext& ctx) {
    int k = 0;
    for (int i = 1; i <= instruction.srcCount && k == 0; ++i)
        if (instruction.operand(i).definition == definition) k = i;
    if (k == 0) return false;
    dropReaderUse(definition, &instruction, ctx);
    for (int i = k; i < instruction.srcCount; ++i)
        instruction.operand(i) = instruction.operand(i + 1);
    instruction.operand(instruction.srcCount).clear();
    instruction.operand(instruction.srcCount).selector = SWIZZLE_NONE;
    --instruction.srcCount;
    return true;
}

void foldConstantIndices(IrProgram& program, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_FOLD_CONSTANT_INDICES)) return;
    recountReaders(program);
    ConstantIndexFolding(program, ctx).run();
}

}  // namespace zel
