// Combine hooks of the float add and of the opcodes that only rebalance
// chains, and the two chain rules shared by the associative opcodes.
//
// The float add hook tries, in order: folding two weighted compare masks
// into halved 1.0/0.0 compares, the chain rules, forming a multiply-add from
// a multiply operand (a new record or in place), summing three components of
// one value into a dot product, folding a shifted move into a multiply-add,
// moving the addend of a multiply-add chain inwards, and forming the dot
// product plus addend.
//
// Requires: the linked form; use counts (and use lists when the program
// keeps them) consistent. Changes: only the instruction handed in and the
// definitions it reads; every rule either changes nothing or leaves a
// consistent program. Float rewrites that reassociate (the chain rules,
// chainMultiplyAdds) change rounding by design; the rewrites that push a
// negation into a product (multiply-add forms) differ from the original in
// the sign of a zero product when the addend is -0.0, because the product
// of a zero factor is +0.0 whatever the signs.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/CombineRules.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/HookInstall.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Instruction flags used here.
constexpr uint32_t INSTR_CHAIN_MARK = 0x100000;

// Register kind of a per-user clone of a duplicated definition.
constexpr uint32_t CLONE_KIND = 54;

// A source names the register its definition writes.
void nameDefinitionRegister(IrOperand& o, const IrInstruction* definition) {
    if (definition == nullptr) return;
    o.reg = definition->operand(0).reg;
    o.kind = definition->operand(0).kind;
    o.number = definition->operand(0).number;
}

// Source i now reads definition and names its register (keeping the
// operand's modifiers and swizzle until the caller sets them): the new
// definition takes its use before the old one gives its use back.
void relinkNamingRegister(IrInstruction& instruction, int i, IrInstruction* definition,
                          IrContext& ctx) {
    IrInstruction* old = instruction.operand(i).definition;
    addReaderUse(definition, &instruction, ctx);
    instruction.setOperandDefinitionRaw(i, definition, ctx);
    nameDefinitionRegister(instruction.operand(i), definition);
    dropReaderUse(old, &instruction, ctx);
}

// The channels an operand's swizzle reads (channel flags over components).
ChannelFlags readOf(const IrInstruction& instruction, int i) {
    return readComponents(instruction.operand(i).selector);
}

ChannelFlags writtenOf(const IrInstruction& instruction) {
    return writtenChannels(instruction.operand(0).selector);
}

// One source of a rebuilt instruction.
struct NewSource {
    IrInstruction* definition;
    uint32_t modifiers;  // OPERAND_NEGATE | OPERAND_ABS
    Swizzle swizzle;
};

// Rebuilds the sources of instruction as opcode's: the new sources take
// their uses first, then the old ones give theirs back (nothing is removed
// here); the previous-value operand stays behind the new sources.
void replaceSources(IrInstruction& instruction, uint32_t opcode, const NewSource* sources,
                    int count, IrContext& ctx) {
    const bool hadPrevious = instruction.hasPreviousValue();
    IrOperand previous{};
    if (hadPrevious) previous = instruction.operand(instruction.srcCount);
    IrInstruction* old[8] = {};
    int oldCount = 0;
    const int last = hadPrevious ? instruction.srcCount - 1 : instruction.srcCount;
    for (int i = 1; i <= last && oldCount < 8; ++i)
        old[oldCount++] = instruction.operand(i).definition;
    for (int k = 0; k < count; ++k) addReaderUse(sources[k].definition, &instruction, ctx);
    for (int k = 0; k < oldCount; ++k) dropReaderUse(old[k], &instruction, ctx);
    for (int i = 1; i <= instruction.srcCount; ++i) {
        instruction.clearOperand(i);
        instruction.operand(i).selector = SWIZZLE_IDENTITY;
    }
    instruction.descriptor = OpcodeTable::lookup(opcode, ctx);
    for (int k = 0; k < count; ++k) {
        const int i = k + 1;
        instruction.setOperandDefinitionRaw(i, sources[k].definition, ctx);
        IrOperand& o = instruction.operand(i);
        nameDefinitionRegister(o, sources[k].definition);
        o.selector = sources[k].swizzle;
        o.setFlags(OPERAND_NEGATE, (sources[k].modifiers & OPERAND_NEGATE) != 0);
        o.setFlags(OPERAND_ABS, (sources[k].modifiers & OPERAND_ABS) != 0);
    }
    instruction.srcCount = count;
    if (hadPrevious) {
        instruction.setOperandDefinitionRaw(count + 1, previous.definition, ctx);
        instruction.operand(count + 1) = previous;
        instruction.srcCount = count + 1;
    }
}

uint32_t modifiersOf(const IrOperand& o) { return o.modifiers & (OPERAND_NEGATE | OPERAND_ABS); }

Swizzle composed(const IrOperand& inner, const IrOperand& outer) {
    return composeSwizzles(InnerSwizzle{inner.selector}, OuterSwizzle{outer.selector});
}

// The swizzle reading the first component `swizzle` uses in x, nothing
// elsewhere.
Swizzle firstComponentInX(Swizzle swizzle) {
    const int32_t c = firstSwizzleComponent(swizzle);
    return makeSelector(static_cast<uint8_t>(c < 0 ? 4 : c), 4, 4, 4);
}

}  // namespace

// The reserved per-channel word, read as four bytes.
uint32_t reservedChannelWord(const IrInstruction& instruction) { return instruction.reserved2; }

bool hasSingleReservedChannelByte(const IrInstruction& instruction) {
    const uint32_t w = reservedChannelWord(instruction);
    int set = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (selectorByte(w, i) != 0) ++set;
    return set == 1;
}

// Chain rules ------------------------------------------------------------------------

bool isChainRoot(const IrInstruction* user, int operandIndex, const IrInstruction& instruction) {
    if (operandIndex > instruction.fixedSourceCount()) return false;
    return user == nullptr || user->opcode() != instruction.opcode();
}

namespace {

// A marked chain member that writes a single channel.
bool isMarkedSingleChannel(const IrInstruction* d) {
    return d != nullptr && (d->flags[0] & INSTR_CHAIN_MARK) != 0 &&
           isSingleChannelMask(d->operand(0).selector);
}

// Every source of p defined by a marked single-channel member reads that
// channel in every channel p writes.
void readMarkedSingleChannels(IrInstruction& p) {
    const WriteMask mask = p.operand(0).selector;
    for (int i = 1; i <= 2; ++i) {
        IrInstruction* d = p.operand(i).definition;
        if (!isMarkedSingleChannel(d)) continue;
        const uint8_t c = static_cast<uint8_t>(singleChannelOfMask(d->operand(0).selector));
        Swizzle s = SWIZZLE_NONE;
        for (uint32_t k = 0; k < 4; ++k)
            if (selectorByte(mask, k) != MASK_SKIPPED) s = withSelectorByte(s, k, c);
        p.operand(i).selector = s;
    }
}

}  // namespace

namespace {

// Every member lies in the top's block before it (the measure follows only
// same-block definitions); the walks of the rebalancing rely on it.
bool chainLiesBeforeTop(const IrInstruction& deepest, const IrInstruction& top) {
    const IrListNode* n = &deepest;
    while (n != nullptr && n != &top && !top.owner->instructions().isEnd(n)) n = n->next;
    return n == &top;
}

// Normalises the path down to the deepest member: every member writes the
// top's mask and is read through the identity over it; the members are
// marked.
void normaliseChainPath(IrInstruction& top, IrInstruction* deepest, IrContext& ctx) {
    const WriteMask mask = top.operand(0).selector;
    const uint32_t opcode = top.opcode();
    const Swizzle identity = restrictSwizzle(SWIZZLE_IDENTITY, writtenChannels(mask));
    IrInstruction* u = &top;
    for (;;) {
        u->flags[0] |= INSTR_CHAIN_MARK;
        const int d = deeperChainOperand(*u);
        IrInstruction* member = u->operand(d).definition;
        if (member == nullptr || member->opcode() != opcode || member->owner != top.owner ||
            !isChainableOperand(*u, d, member, ctx))
            break;
        const IrOperand& link = u->operand(d);
        for (int i = 1; i <= 2; ++i)
            member->operand(i).selector = composed(member->operand(i), link);
        member->operand(0).selector = mask;
        u->operand(d).selector = identity;
        if (member == deepest) {
            member->flags[0] |= INSTR_CHAIN_MARK;
            break;
        }
        u = member;
    }
}

// Order words: the instructions from the deepest member up to the top are
// numbered by their place in the block (negative, so that no instruction
// outside the run can be mistaken for one inside it). Answers their ids.
IrPtrVector* numberRunByPlace(IrInstruction* deepest, IrInstruction& top, IrContext& ctx) {
    IrPtrVector* saved = IrPtrVector::create(ctx, IR_POOL_PASS, 8);
    int32_t position = INT32_MIN;
    for (IrListNode* n = deepest; n != &top; n = n->next) {
        IrInstruction* in = IrInstruction::fromNode(n);
        saved->pushWord(static_cast<uint32_t>(in->id));
        in->id = position++;
    }
    return saved;
}

// Rotates: top(A(B, ..), S) becomes top(B, A(S, ..)) two levels at a time.
void rotateChain(IrInstruction& top, int depth, IrContext& ctx) {
    auto inRun = [&](const IrInstruction* d) {
        return d != nullptr && d->owner == top.owner && d->id < 0 && d != &top;
    };
    int remaining = depth;
    IrInstruction* head = &top;
    IrInstruction* u = &top;
    while (remaining > 2) {
        const int da = deeperChainOperand(*head);
        IrInstruction* a = head->operand(da).definition;
        if (a == nullptr) break;
        const int db = deeperChainOperand(*a);
        IrInstruction* b = a->operand(db).definition;
        const int su = shallowerChainOperand(*u);
        IrInstruction* s = u->operand(su).definition;
        if (b == nullptr || s == nullptr) break;
        const IrOperand linkA = head->operand(da);
        const IrOperand linkB = a->operand(db);
        const IrOperand linkS = u->operand(su);
        // top's deeper source reads B, U's shallower source reads A, A's
        // deeper source reads S, each as it was read before.
        relinkNamingRegister(*head, da, b, ctx);
        head->operand(da).copyModifiersAndSwizzle(linkB);
        relinkNamingRegister(*u, su, a, ctx);
        u->operand(su).copyModifiersAndSwizzle(linkA);
        relinkNamingRegister(*a, db, s, ctx);
        a->operand(db).copyModifiersAndSwizzle(linkS);
        if (inRun(s) && s->id > a->id) moveInstructionBefore(*a, *u);
        remaining -= 2;
        head = b;
        u = a;
    }
}

// Restores the order words; members computing a replicated value compute
// one channel (f, the first channel the top writes); the marks go.
void restoreRunAndNarrow(IrInstruction* deepest, IrInstruction& top, const IrPtrVector& saved,
                         int32_t f) {
    const WriteMask singleMask = SINGLE_CHANNEL_MASKS[f];
    const Swizzle replicate = REPLICATE_SWIZZLES[f];
    for (IrListNode* n = deepest; n != &top; n = n->next) {
        IrInstruction* p = IrInstruction::fromNode(n);
        p->id = static_cast<int32_t>(
            saved.wordAt(static_cast<uint32_t>(static_cast<int64_t>(p->id) - INT32_MIN)));
        if ((p->flags[0] & INSTR_CHAIN_MARK) == 0) continue;
        bool replicated = true;
        for (int i = 1; i <= 2; ++i)
            if (!isReplicateSwizzle(p->operand(i).selector) &&
                !isMarkedSingleChannel(p->operand(i).definition))
                replicated = false;
        if (replicated) {
            p->operand(0).selector = singleMask;
            const int d = deeperChainOperand(*p);
            if (isIdentitySwizzle(p->operand(d).selector))
                p->operand(d).selector =
                    restrictSwizzle(replicate, writtenChannels(p->operand(0).selector));
        }
        readMarkedSingleChannels(*p);
    }
    readMarkedSingleChannels(top);
    for (IrListNode* n = deepest; n != top.next; n = n->next)
        IrInstruction::fromNode(n)->flags[0] &= ~INSTR_CHAIN_MARK;
}

}  // namespace

bool rebalanceChain(const OpcodeDescriptor& descriptor, IrInstruction* user, int operandIndex,
                    IrInstruction& instruction, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_COMBINE)) return false;
    IrInstruction& top = instruction;
    IrInstruction* deepest = nullptr;
    int maximum = 0;
    const int depth = measureSameOpcodeChain(top, 0, ctx, &deepest, &maximum);
    if (deepest == nullptr || deepest == &top || depth < ctx.limit(LIMIT_CHAIN_THRESHOLD))
        return false;
    if (!chainLiesBeforeTop(*deepest, top)) return false;
    const int32_t f = firstWrittenChannel(top.operand(0).selector);
    if (f < 0 || f > 3) return false;

    normaliseChainPath(top, deepest, ctx);
    countTransform(ctx.program, COUNT_CHAIN_REBALANCED);
    const IrPtrVector* saved = numberRunByPlace(deepest, top, ctx);
    rotateChain(top, depth, ctx);
    restoreRunAndNarrow(deepest, top, *saved, f);
    return true;
}

namespace {

// What regrouping needs of I = op(X, O) read through source a: X computes
// I's operation on the operand (the same opcode, or the product of a
// multiply-add), is read once and plainly, at least one of its sources
// replicates one channel as O does, and O is a literal or an input.
bool canRegroup(IrInstruction& in, int a, IrInstruction* x, IrInstruction* other,
                bool absDistributes, IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    if (x == nullptr || other == nullptr) return false;
    if (x->opcode() != in.opcode() &&
        !(in.opcode() == OP_MULADD_V && x->opcode() == OP_MUL_V && a <= 2))
        return false;
    if (!x->hasSingleUseNotKept(program) || x->saturate != 0 || x->outputShift != 0) return false;
    if (in.operand(a).absolute() && !absDistributes) return false;
    if (!isReplicateSwizzle(in.operand(3 - a).selector)) return false;
    if (!isReplicateSwizzle(x->operand(1).selector) && !isReplicateSwizzle(x->operand(2).selector))
        return false;
    SourceReadQueries queries;
    queries.targetFlags = ctx.target != nullptr ? ctx.target->flags() : queries.targetFlags;
    if (!definitionCoversSourceRead(in, a, *x, queries, ctx)) return false;
    return other->isLiteralDeclaration() || other->category() == 33;
}

// The operand's modifiers move into the inner instruction (the value is
// the same; kept even when the rule goes no further).
void moveOperandModifiersInside(IrInstruction& in, int a, IrInstruction& x,
                                bool negateDistributes) {
    if (in.operand(a).absolute()) {
        for (int i = 1; i <= 2; ++i) {
            x.operand(i).setFlags(OPERAND_ABS, true);
            x.operand(i).setFlags(OPERAND_NEGATE, false);
        }
        in.operand(a).setFlags(OPERAND_ABS, false);
    }
    if (negateDistributes && in.operand(a).negated()) {
        for (int i = 1; i <= 2; ++i) x.operand(i).setFlags(OPERAND_NEGATE, !x.operand(i).negated());
        in.operand(a).setFlags(OPERAND_NEGATE, false);
    }
}

// The source n of X that stays (the other moves up), 0 when none fits;
// `fold` tells whether n and I's second source are single literals whose
// result can be folded (n's literal in *stayLiteral).
int stayingSource(const IrInstruction& x, const IrInstruction& other, bool secondIsLiteral,
                  const IrProgram& program, bool* fold, LiteralComponent* stayLiteral) {
    const bool rx1 = isReplicateSwizzle(x.operand(1).selector);
    const bool rx2 = isReplicateSwizzle(x.operand(2).selector);
    auto readsSingleLiteral = [&](int i, LiteralComponent* out) {
        return operandSingleLiteral(x, i, x.operand(0).selector, out);
    };
    auto def = [&](int i) { return x.operand(i).definition; };
    auto isInput = [&](int i) { return def(i) != nullptr && def(i)->category() == 33; };
    auto isLiteral = [&](int i) { return def(i) != nullptr && def(i)->isLiteralDeclaration(); };
    *fold = false;
    if (rx1 != rx2) {
        const int n = rx1 ? 1 : 2;
        *fold = secondIsLiteral && readsSingleLiteral(n, stayLiteral);
        return n;
    }
    if (other.category() == 33) {
        if (isInput(1) && isInput(2)) {
            if (!other.hasSingleUseNotKept(program)) return 0;
            const bool s1 = def(1)->hasSingleUseNotKept(program);
            const bool s2 = def(2)->hasSingleUseNotKept(program);
            if (s1 == s2) return 0;
            return s1 ? 1 : 2;
        }
        if (isInput(1) != isInput(2)) return isInput(1) ? 1 : 2;
        if (isLiteral(1) != isLiteral(2)) return isLiteral(1) ? 1 : 2;
        return 0;
    }
    if (!isLiteral(1) && !isLiteral(2)) {
        if (isInput(1) == isInput(2)) return 0;
        return isInput(1) ? 1 : 2;
    }
    if (!secondIsLiteral) return 0;
    int n = 0;
    if (readsSingleLiteral(2, stayLiteral))
        n = 2;
    else if (readsSingleLiteral(1, stayLiteral))
        n = 1;
    else
        return 0;
    *fold = true;
    return n;
}

// The folded constant op(O, N) as a literal of the target's constant pool,
// null when the target has none (or the value is not known).
IrInstruction* foldedPoolLiteral(IrInstruction& in, const IrInstruction& x,
                                 const LiteralComponent& second,
                                 const LiteralComponent& stayLiteral, Swizzle* literalSwizzle,
                                 IrContext& ctx) {
    uint32_t record[3] = {UNKNOWN_COMPONENT_VALUE, second.value, stayLiteral.value};
    uint32_t value = UNKNOWN_COMPONENT_VALUE;
    if (!evaluateComponent(*x.descriptor, &value, record, ctx) ||
        value == UNKNOWN_COMPONENT_VALUE || ctx.target == nullptr)
        return nullptr;
    const uint32_t values[4] = {value, value, value, value};
    *literalSwizzle = restrictSwizzle(SWIZZLE_IDENTITY, writtenOf(in));
    return ctx.target->findConstantPoolLiteral(*ctx.program, values, literalSwizzle);
}

// K's swizzle as I reads it: I's source-a swizzle picks x's channels.
Swizzle movingSwizzleOf(const IrInstruction& in, int a, const IrInstruction& x, int k) {
    const WriteMask mask = in.operand(0).selector;
    Swizzle movingSwizzle = SWIZZLE_NONE;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) == MASK_SKIPPED) continue;
        const uint8_t p = selectorByte(in.operand(a).selector, c);
        const uint8_t byte = p < 4 ? selectorByte(x.operand(k).selector, p) : SWIZZLE_UNUSED;
        movingSwizzle = withSelectorByte(movingSwizzle, c, byte);
    }
    return movingSwizzle;
}

}  // namespace

bool regroupConstants(const OpcodeDescriptor& descriptor, IrInstruction& instruction,
                      int operandIndex, bool absDistributes, bool negateDistributes,
                      IrContext& ctx) {
    IrInstruction& in = instruction;
    const int a = operandIndex;
    if (a != 1 && a != 2) return false;
    const int o = 3 - a;
    IrInstruction* x = in.operand(a).definition;
    IrInstruction* other = in.operand(o).definition;
    if (!canRegroup(in, a, x, other, absDistributes, ctx)) return false;
    LiteralComponent second{};
    const bool secondIsLiteral = operandSingleLiteral(in, 2, in.operand(0).selector, &second);
    moveOperandModifiersInside(in, a, *x, negateDistributes);

    // n: the source of x that stays; k: the one that moves up.
    bool fold = false;
    LiteralComponent stayLiteral{};
    const int n = stayingSource(*x, *other, secondIsLiteral, *ctx.program, &fold, &stayLiteral);
    if (n == 0) return false;
    const int k = 3 - n;
    IrInstruction* moving = x->operand(k).definition;
    if (moving == nullptr) return false;
    IrInstruction* literal = nullptr;
    Swizzle literalSwizzle = SWIZZLE_NONE;
    if (fold) {
        literal = foldedPoolLiteral(in, *x, second, stayLiteral, &literalSwizzle, ctx);
        if (literal == nullptr && isReplicateSwizzle(x->operand(1).selector) &&
            isReplicateSwizzle(x->operand(2).selector))
            return false;
    }
    const Swizzle movingSwizzle = movingSwizzleOf(in, a, *x, k);
    // Both links are asked for before anything changes, so that a refusal
    // leaves the two instructions as they are.
    if (!targetAcceptsSource(in, o, moving, ctx)) return false;
    if (literal == nullptr && !targetAcceptsSource(*x, k, other, ctx)) return false;

    // I reads K where it read O, and x's one channel where it read x.
    const WriteMask mask = in.operand(0).selector;
    const IrOperand otherLink = in.operand(o);
    const IrOperand movingLink = x->operand(k);
    relinkNamingRegister(in, o, moving, ctx);
    in.operand(o).selector = movingSwizzle;
    in.operand(o).setFlags(OPERAND_ABS, movingLink.absolute());
    in.operand(o).setFlags(OPERAND_NEGATE, movingLink.negated());
    Swizzle readX = SWIZZLE_NONE;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_SKIPPED) readX = withSelectorByte(readX, c, 0);
    in.operand(a).selector = readX;
    x->operand(0).selector = WRITE_MASK_X;

    if (literal != nullptr) {
        // The folded literal takes the inner instruction's place.
        relinkNamingRegister(in, a, literal, ctx);
        in.operand(a).selector = literalSwizzle;
        releaseIfUnused(x, ctx);
    } else {
        // x computes op(N, O) in one channel, in front of I.
        relinkNamingRegister(*x, k, other, ctx);
        x->operand(k).selector = firstComponentInX(otherLink.selector);
        x->operand(k).setFlags(OPERAND_ABS, otherLink.absolute());
        x->operand(k).setFlags(OPERAND_NEGATE, otherLink.negated());
        x->operand(n).selector = firstComponentInX(x->operand(n).selector);
        moveInstructionBefore(*x, in);
    }
    countTransform(ctx.program, COUNT_CONSTANTS_REGROUPED);
    return true;
}

void runChainRules(IrInstruction* user, int operandIndex, IrInstruction& instruction, bool multiply,
                   IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_COMBINE) || isMarkedNeeded(instruction) ||
        ctx.isConservativeFolding() || operandIndex > instruction.fixedSourceCount())
        return;
    const uint32_t opcode = instruction.opcode();
    if (user == nullptr ||
        (user->opcode() != opcode && !(multiply && user->opcode() == OP_MULADD_V)))
        rebalanceChain(*instruction.descriptor, user, operandIndex, instruction, ctx);
    for (int i = 1; i <= 2; ++i) {
        IrInstruction* d = instruction.operand(i).definition;
        if (d != nullptr && d->opcode() == opcode)
            regroupConstants(*instruction.descriptor, instruction, i, multiply, !multiply, ctx);
    }
}

// Float add rules ---------------------------------------------------------------------

namespace {

// One source of an add that carries a weighted compare: the compare, the
// instruction between (an and or a halving move) and which form it is.
struct WeightedCompare {
    IrInstruction* compare = nullptr;
    IrInstruction* between = nullptr;
    bool fromMask = false;  // and(mask, 0.25), the compare becomes a float compare
    uint32_t floatOpcode = 0;
};

// The integer compare's mask result can be replaced by a 1.0/0.0 float
// compare of the same words only where the two agree on every input: an
// equality (or inequality) with a literal that is neither zero nor NaN in
// every component read, and normal or infinite. Float equality with such a
// value holds exactly when the words are equal; signed order, +0.0 against
// -0.0 and NaN words make every other case differ.
bool maskCompareConvertsExactly(const IrInstruction& q, uint32_t* floatOpcode) {
    const int kind = compareKindOf(q);
    if (kind == COMPARE_EQUAL)
        *floatOpcode = OP_SETE_V;
    else if (kind == COMPARE_NOT_EQUAL)
        *floatOpcode = OP_SETNE_V;
    else
        return false;
    if (q.hasSourceModifier(1) || q.hasSourceModifier(2)) return false;
    const WriteMask mask = q.operand(0).selector;
    for (int i = 1; i <= 2; ++i) {
        const IrInstruction* d = q.operand(i).definition;
        if (d == nullptr || !d->isLiteralDeclaration()) continue;
        bool usable = true;
        bool any = false;
        for (uint32_t p = 0; p < 4 && usable; ++p) {
            if (selectorByte(mask, p) != MASK_WRITTEN) continue;
            const uint8_t c = selectorByte(q.operand(i).selector, p);
            uint32_t v = 0;
            if (!readLiteralComponent(d, c, &v)) {
                usable = false;
                break;
            }
            // A denormal could compare equal to a zero where the hardware
            // flushes denormals: only normal and infinite values qualify.
            if ((v & 0x7F800000u) == 0 || isNaNWord(v)) usable = false;
            any = true;
        }
        if (usable && any) return true;
    }
    return false;
}

bool matchWeightedCompare(const IrInstruction& in, int i, IrContext& ctx, WeightedCompare* out) {
    const IrOperand& src = in.operand(i);
    IrInstruction* between = src.definition;
    if (between == nullptr || between->saturate != 0 || between->hasPreviousValue() ||
        between->hasConstantWriteComponent() || between->hasSourceModifier(1) ||
        !definerWritesReadComponents(in, i))
        return false;
    IrInstruction* q = between->operand(1).definition;
    if (q == nullptr || q->hasPreviousValue() || q->hasConstantWriteComponent() ||
        !definerWritesReadComponents(*between, 1))
        return false;
    if (between->opcode() == OP_AND) {
        if (between->outputShift != 0 || !sourceIsIntConstant(*between, 2, FLOAT_QUARTER) ||
            src.absolute())
            return false;
        if (!q->descriptor->isIntegerCompare() ||
            opcodeHasProperty(q->opcode(), PROPERTY_KEEPS_INTEGER_MASK, ctx) ||
            !q->hasSingleUse(*ctx.program) || q->saturate != 0 || q->outputShift != 0)
            return false;
        uint32_t floatOpcode = 0;
        if (!maskCompareConvertsExactly(*q, &floatOpcode)) return false;
        *out = WeightedCompare{q, between, true, floatOpcode};
        return true;
    }
    if (between->opcode() == OP_MOV && between->outputShift == -1) {
        if (!q->descriptor->isFloatCompare()) return false;
        // Only a compare whose truth is 1.0: the halved sum of masks would
        // not be the sum of halved masks.
        uint32_t truth = 0;
        compareResult(*q->descriptor, &truth, true);
        if (truth != FLOAT_ONE || q->saturate != 0 || q->outputShift != 0) return false;
        *out = WeightedCompare{q, between, false, 0};
        return true;
    }
    return false;
}

}  // namespace

bool combineCompareWeights(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    // The rule halves the add's result through its output shift; an add
    // that already scales its result is left alone.
    if (in.outputShift != 0) return false;
    if (in.operand(1).definition == in.operand(2).definition) return false;
    WeightedCompare w[3];
    for (int i = 1; i <= 2; ++i)
        if (!matchWeightedCompare(in, i, ctx, &w[i])) return false;
    countTransform(ctx.program, COUNT_COMPARE_WEIGHTS_COMBINED);
    for (int i = 1; i <= 2; ++i) {
        IrInstruction* q = w[i].compare;
        IrInstruction* between = w[i].between;
        if (w[i].fromMask) {
            q->changeOpcode(w[i].floatOpcode, ctx);
            q->outputShift = -1;
        }
        // The instruction between keeps its value (0.25 or 0.0) for any
        // other reader as a halving move of the halved compare.
        if (between->opcode() != OP_MOV) convertToMove(*between, 1, false, ctx);
        between->outputShift = -1;
        const Swizzle swizzle = composed(between->operand(1), in.operand(i));
        relinkNamingRegister(in, i, q, ctx);
        in.operand(i).selector = swizzle;
        releaseIfUnused(between, ctx);
    }
    in.outputShift = -1;
    return true;
}

namespace {

// I = add(P, E) as a multiply-add: the sources of the product P, then E.
// With abs on I's operand of P both factors take it and the first one the
// operand's negate; otherwise the factors keep their modifiers and the
// first is negated once more when I negates P.
void multiplyAddSources(const IrInstruction& in, int p, NewSource* sources) {
    const IrInstruction& product = *in.operand(p).definition;
    const IrOperand& link = in.operand(p);
    for (int k = 0; k < 2; ++k) {
        const IrOperand& factor = product.operand(k + 1);
        sources[k].definition = factor.definition;
        sources[k].swizzle = composed(factor, link);
        if (link.absolute()) {
            sources[k].modifiers = OPERAND_ABS | (k == 0 ? (link.modifiers & OPERAND_NEGATE) : 0);
        } else {
            sources[k].modifiers = modifiersOf(factor);
            if (k == 0 && link.negated()) sources[k].modifiers ^= OPERAND_NEGATE;
        }
    }
    const IrOperand& addend = in.operand(3 - p);
    sources[2] = NewSource{addend.definition, modifiersOf(addend), addend.selector};
}

uint32_t multiplyAddOpcodeFor(uint32_t productOpcode) {
    return productOpcode == OP_MUL_NZ ? OP_262 : OP_MULADD_V;
}

// Moving I's negate of P onto a factor changes the sign of a zero product
// of the multiply whose zero factor gives +0.0: -(0 * b) is -0.0, (-0) * b
// is +0.0 (and -|0 * b| is -0.0, -|0| * |b| +0.0); the sum with a zero
// addend then keeps that sign. A session keeping zero signs does not make
// the move (the IEEE product, whose sign follows its factors, keeps it).
bool negateChangesZeroSign(const IrInstruction& in, int p, const IrInstruction& product,
                           const IrContext& ctx) {
    return product.opcode() == OP_MUL_V && in.operand(p).negated() && ctx.keepsZeroSigns();
}

// A per-user copy of a duplicated definition, placed just before `before`,
// numbered by its own id, of kind 54, read by nobody yet.
IrInstruction* cloneDuplicatedBefore(IrInstruction& definition, IrInstruction& before,
                                     IrContext& ctx) {
    IrInstruction* copy = IrInstruction::clone(definition, ctx, false);
    copy->operand(0).number = copy->id;
    copy->operand(0).kind = CLONE_KIND;
    copy->useCountRaw = ctx.program->useCountBase;
    if (keepsUseLists(ctx) && copy->uses == nullptr) copy->uses = IrInstruction::newUseList(ctx);
    moveInstructionBefore(*copy, before);
    for (int i = 1; i <= copy->srcCount; ++i) addReaderUse(copy->operand(i).definition, copy, ctx);
    return copy;
}

bool productChannelsMatch(const IrInstruction& in, int p) {
    return readOf(in, p) == writtenOf(*in.operand(p).definition);
}

}  // namespace

bool formMultiplyAdd(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    const IrProgram& program = *ctx.program;
    const bool ieeeShift =
        ctx.target != nullptr && ctx.target->supportsOutputShift(in.outputShift, 1);
    auto opcodeOf = [&](int i) {
        const IrInstruction* d = in.operand(i).definition;
        return d != nullptr ? d->opcode() : 0u;
    };
    int p = 0;
    if (opcodeOf(1) == OP_MUL_V)
        p = 1;
    else if (opcodeOf(2) == OP_MUL_V)
        p = 2;
    else if (ieeeShift && opcodeOf(1) == OP_MUL_NZ)
        p = 1;
    else if (ieeeShift && opcodeOf(2) == OP_MUL_NZ)
        p = 2;
    if (p == 0) return false;
    IrInstruction* product = in.operand(p).definition;
    IrInstruction* addend = in.operand(3 - p).definition;
    if (addend == nullptr || product->readsOwnDestination() || addend->readsOwnDestination())
        return false;
    if (p == 1 && addend->opcode() == product->opcode() && product->useCount(program) > 1 &&
        addend->useCount(program) < product->useCount(program)) {
        p = 2;
        std::swap(product, addend);
    }
    if (!productChannelsMatch(in, p) || product->saturate != 0 || product->outputShift != 0 ||
        negateChangesZeroSign(in, p, *product, ctx))
        return false;
    if (product->useCount(program) > 1) {
        if ((product->flags[0] & INSTR_SHARED_PRODUCT) != 0) return false;
        if (in.hasSingleUseNotKept(program) && addend->hasRegisterResult()) return false;
    }
    if (isDuplicatedCategory(addend) && (isDuplicatedCategory(product->operand(1).definition) ||
                                         isDuplicatedCategory(product->operand(2).definition)))
        return false;
    if (!product->hasSingleUseNotKept(program) && !addend->hasSingleUseNotKept(program))
        return false;

    NewSource sources[3];
    multiplyAddSources(in, p, sources);
    for (int k = 0; k < 3; ++k)
        if (!targetAcceptsSource(in, k + 1, sources[k].definition, ctx)) return false;
    countTransform(ctx.program, COUNT_MULTIPLY_ADD_FORMED);
    const uint32_t opcode = multiplyAddOpcodeFor(product->opcode());
    replaceSources(in, opcode, sources, 3, ctx);
    releaseIfUnused(product, ctx);
    if (product->isLive()) {
        // The product stays for its other readers: the multiply-add gets its
        // own copies of duplicated factors.
        for (int k = 1; k <= 2; ++k) {
            IrInstruction* factor = in.operand(k).definition;
            if (!isDuplicatedCategory(factor)) continue;
            IrInstruction* copy = cloneDuplicatedBefore(*factor, in, ctx);
            relinkNamingRegister(in, k, copy, ctx);
        }
    }
    return true;
}

bool formMultiplyAddInPlace(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    const IrProgram& program = *ctx.program;
    int p = 0;
    for (int i = 1; i <= 2 && p == 0; ++i) {
        const IrInstruction* d = in.operand(i).definition;
        if (d == nullptr || (d->opcode() != OP_MUL_V && d->opcode() != OP_MUL_NZ)) continue;
        if (d->opcode() == OP_MUL_NZ &&
            (ctx.target == nullptr || !ctx.target->supportsOutputShift(in.outputShift, 1))) {
            if (i == 1) return false;  // a refused source 1 ends the search
            continue;
        }
        if (in.operand(i).absolute() || !definerWritesReadComponents(in, i) ||
            d->readsOwnDestination() || d->saturate != 0 || d->outputShift != 0 ||
            !d->hasSingleUseNotKept(program) || negateChangesZeroSign(in, i, *d, ctx))
            continue;
        p = i;
    }
    if (p == 0 || in.operand(3 - p).definition == nullptr) return false;
    IrInstruction* product = in.operand(p).definition;
    NewSource sources[3];
    multiplyAddSources(in, p, sources);
    for (int k = 0; k < 3; ++k)
        if (!targetAcceptsSource(in, k + 1, sources[k].definition, ctx)) return false;
    countTransform(ctx.program, COUNT_MULTIPLY_ADD_FORMED_IN_PLACE);
    for (int k = 0; k < 2; ++k)
        if (isDuplicatedCategory(sources[k].definition))
            sources[k].definition =
                duplicatePerUserDefinition(*sources[k].definition, ctx, keepsUseLists(ctx));
    replaceSources(in, multiplyAddOpcodeFor(product->opcode()), sources, 3, ctx);
    releaseIfUnused(product, ctx);
    return true;
}

bool sumComponentsToDot3(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    const IrProgram& program = *ctx.program;
    if (!hasSingleReservedChannelByte(in) || !isSingleChannelMask(in.operand(0).selector))
        return false;
    const int32_t channel = singleChannelOfMask(in.operand(0).selector);
    for (int xi = 1; xi <= 2; ++xi) {
        IrInstruction* x = in.operand(xi).definition;
        const int ti = 3 - xi;
        IrInstruction* t = in.operand(ti).definition;
        if (x == nullptr || t == nullptr || x->opcode() != OP_ADD_V) continue;
        if (!x->hasSingleUseNotKept(program) || x->readsOwnDestination() ||
            !hasSingleReservedChannelByte(*x) || !isSingleChannelMask(x->operand(0).selector))
            continue;
        // One value read three times; a duplicated definition only when it is
        // the same instruction each time.
        IrInstruction* value = x->operand(1).definition;
        if (value != x->operand(2).definition || value != t) continue;
        if (x->operand(1).absolute() || x->operand(2).absolute() || x->saturate != 0 ||
            x->outputShift != 0 || in.operand(ti).absolute() || in.hasSourceModifier(xi))
            continue;
        const bool negate = in.operand(ti).negated();
        if (x->operand(1).negated() != negate || x->operand(2).negated() != negate) continue;
        // I must read x in the channel x writes.
        const int32_t xc = singleChannelOfMask(x->operand(0).selector);
        if (selectorByte(in.operand(xi).selector, channel) != xc) continue;
        const uint8_t c[3] = {selectorByte(x->operand(1).selector, xc),
                              selectorByte(x->operand(2).selector, xc),
                              selectorByte(in.operand(ti).selector, channel)};
        if (c[0] > 3 || c[1] > 3 || c[2] > 3) continue;
        static constexpr uint8_t ORDERS[6][3] = {{0, 1, 2}, {0, 2, 1}, {2, 1, 0},
                                                 {2, 0, 1}, {1, 2, 0}, {1, 0, 2}};
        Swizzle chosen = SWIZZLE_NONE;
        bool found = false;
        for (int alternative = 0; alternative < 2 && !found; ++alternative) {
            if (alternative == 1 && isDuplicatedCategory(value)) break;
            for (const auto& order : ORDERS) {
                const Swizzle s = makeSelector(c[order[0]], c[order[1]], c[order[2]], 4);
                const bool accepted =
                    ctx.target == nullptr ||
                    (alternative == 0 ? ctx.target->acceptsDotSwizzle(s)
                                      : ctx.target->acceptsDotSwizzleAlternative(s));
                if (accepted) {
                    chosen = s;
                    found = true;
                    break;
                }
            }
        }
        if (!found) continue;
        if (!targetAcceptsSource(in, 1, value, ctx)) return false;
        countTransform(ctx.program, COUNT_COMPONENTS_SUMMED_TO_DOT3);
        const NewSource sources[2] = {
            {value, negate ? OPERAND_NEGATE : 0u, chosen},
            {nullptr, 0u, SWIZZLE_IDENTITY},
        };
        replaceSources(in, OP_DOT3_V, sources, 2, ctx);
        const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        setFloatLiteralOperand(in, ctx, 2, ones);
        releaseIfUnused(x, ctx);
        return true;
    }
    return false;
}

bool foldShiftedMoveIntoMultiplyAdd(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    if (in.outputShift != 0 || ctx.target == nullptr) return false;
    const IrProgram& program = *ctx.program;
    for (int i = 1; i <= 2; ++i) {
        IrInstruction* v = in.operand(i).definition;
        if (v == nullptr || v->category() != 21 || v->saturate != 0 || v->hasPreviousValue() ||
            v->outputShift == 0 || v->readsOwnDestination() || v->operand(1).definition == nullptr)
            continue;
        const uint32_t scale = outputShiftScale(v->outputShift);
        const uint32_t values[4] = {scale, scale, scale, scale};
        Swizzle swizzle = restrictSwizzle(SWIZZLE_IDENTITY, writtenOf(in));
        IrInstruction* literal =
            ctx.target->findConstantPoolLiteral(*ctx.program, values, &swizzle);
        if (literal == nullptr) continue;
        const IrOperand& link = in.operand(i);
        const IrOperand& moved = v->operand(1);
        NewSource sources[3];
        uint32_t modifiers;
        if (link.absolute())
            modifiers = OPERAND_ABS | (link.modifiers & OPERAND_NEGATE);
        else
            modifiers = (moved.modifiers & OPERAND_ABS) |
                        ((moved.negated() != link.negated()) ? OPERAND_NEGATE : 0u);
        sources[0] = NewSource{moved.definition, modifiers, composed(moved, link)};
        sources[1] = NewSource{literal, 0u, swizzle};
        const IrOperand& addend = in.operand(3 - i);
        sources[2] = NewSource{addend.definition, modifiersOf(addend), addend.selector};
        if (!targetAcceptsSource(in, 1, sources[0].definition, ctx) ||
            !targetAcceptsSource(in, 2, literal, ctx))
            continue;
        countTransform(ctx.program, COUNT_SHIFTED_MOVE_FOLDED);
        literal->operand(0).selector =
            uniteWriteMasks(literal->operand(0).selector, readComponentsMask(swizzle));
        if (isDuplicatedCategory(sources[0].definition) && !v->hasSingleUse(program))
            sources[0].definition = cloneDuplicatedBefore(*sources[0].definition, in, ctx);
        replaceSources(in, OP_MULADD_V, sources, 3, ctx);
        releaseIfUnused(v, ctx);
        return true;
    }
    return false;
}

bool chainMultiplyAdds(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    if (in.saturate != 0) return false;
    const IrProgram& program = *ctx.program;
    for (int e = 1; e <= 2; ++e) {
        IrInstruction* b = in.operand(e).definition;
        const int ti = 3 - e;
        IrInstruction* t = in.operand(ti).definition;
        if (b == nullptr || t == nullptr || b->opcode() != OP_MULADD_V) continue;
        if (in.hasSourceModifier(e) || !definerWritesReadComponents(in, e) ||
            !b->hasSingleUseNotKept(program) || b->readsOwnDestination() || b->saturate != 0 ||
            b->outputShift != 0 || b->operand(3).absolute() || !definerWritesReadComponents(*b, 3))
            continue;
        IrInstruction* n = b->operand(3).definition;
        if (n == nullptr || n->opcode() != OP_MUL_V || !n->hasSingleUseNotKept(program) ||
            n->saturate != 0 || n->outputShift != 0 || n == t)
            continue;
        const Swizzle se = in.operand(e).selector;
        bool twice = false;
        for (uint32_t j = 0; j < 4; ++j)
            for (uint32_t k = j + 1; k < 4; ++k)
                if (selectorByte(se, j) < 4 && selectorByte(se, j) == selectorByte(se, k))
                    twice = true;
        if (twice || !t->dominates(*n)) continue;

        // Map I's channels to B's and N's.
        const Swizzle st = in.operand(ti).selector;
        const Swizzle sb3 = b->operand(3).selector;
        Swizzle new1 = SWIZZLE_NONE, new2 = SWIZZLE_NONE, newT = SWIZZLE_NONE, newB3 = SWIZZLE_NONE;
        ChannelFlags used = 0;
        bool valid = true;
        for (uint32_t j = 0; j < 4; ++j) {
            const uint8_t tj = selectorByte(st, j);
            if (tj == SWIZZLE_UNUSED) continue;
            const uint8_t m = selectorByte(se, j);
            if (m > 3) {
                valid = false;
                break;
            }
            const uint8_t nn = selectorByte(sb3, m);
            if (nn > 3) {
                valid = false;
                break;
            }
            new1 = withSelectorByte(new1, m, selectorByte(n->operand(1).selector, nn));
            new2 = withSelectorByte(new2, m, selectorByte(n->operand(2).selector, nn));
            newT = withSelectorByte(newT, m, tj);
            newB3 = withSelectorByte(newB3, m, m);
            used = withSelectorByte(used, m, 1);
        }
        if (!valid || used == 0) continue;
        if (!targetAcceptsSource(*n, 3, t, ctx)) continue;
        countTransform(ctx.program, COUNT_MULTIPLY_ADDS_CHAINED);
        // N = z * w + T, computed in B's channels that I reads.
        uint32_t tModifiers = modifiersOf(in.operand(ti));
        if (b->operand(3).negated()) tModifiers ^= OPERAND_NEGATE;
        const NewSource inner[3] = {
            {n->operand(1).definition, modifiersOf(n->operand(1)), new1},
            {n->operand(2).definition, modifiersOf(n->operand(2)), new2},
            {t, tModifiers, newT},
        };
        replaceSources(*n, OP_MULADD_V, inner, 3, ctx);
        n->operand(0).selector = restrictWriteMask(b->operand(0).selector, used);
        n->operand(0).number = n->id;
        b->operand(3).selector = newB3;
        b->operand(0).selector = restrictWriteMask(b->operand(0).selector, used);
        // I = move of B.
        const NewSource moved[1] = {{b, modifiersOf(in.operand(e)), se}};
        replaceSources(in, OP_MOV, moved, 1, ctx);
        return true;
    }
    return false;
}

bool formDot3PlusAdd(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction& in = instruction;
    if (!isReplicateSwizzle(in.operand(1).selector) || !isReplicateSwizzle(in.operand(2).selector))
        return false;
    int a = 0;
    for (int i = 1; i <= 2 && a == 0; ++i) {
        const IrInstruction* d = in.operand(i).definition;
        if (d != nullptr && d->opcode() == OP_DOT3_V && isChainableOperand(in, i, d, ctx)) a = i;
    }
    if (a == 0) return false;
    IrInstruction* dot = in.operand(a).definition;
    const IrInstruction* second = in.operand(2).definition;
    if (dot->readsOwnDestination() || (second != nullptr && second->readsOwnDestination()))
        return false;
    const IrOperand& addend = in.operand(3 - a);
    const NewSource sources[3] = {
        {dot->operand(1).definition, modifiersOf(dot->operand(1)), dot->operand(1).selector},
        {dot->operand(2).definition, modifiersOf(dot->operand(2)), dot->operand(2).selector},
        {addend.definition, modifiersOf(addend), fillUnusedWithFirst(addend.selector)},
    };
    for (int k = 0; k < 3; ++k)
        if (!targetAcceptsSource(in, k + 1, sources[k].definition, ctx)) return false;
    countTransform(ctx.program, COUNT_DOT3_PLUS_ADD_FORMED);
    replaceSources(in, OP_158, sources, 3, ctx);
    releaseIfUnused(dot, ctx);
    return true;
}

// Hooks ------------------------------------------------------------------------------

namespace {

uint32_t addCombineHook(const OpcodeDescriptor& descriptor, IrInstruction* user, int operandIndex,
                        IrInstruction& instruction, IrContext& ctx) {
    uint32_t answer = 0;
    const bool weighted = combineCompareWeights(instruction, ctx);
    if (weighted) answer = COMBINE_AGAIN;
    if (!ctx.isOptionEnabled(OPTION_COMBINE) || isMarkedNeeded(instruction)) return answer;
    runChainRules(user, operandIndex, instruction, false, ctx);
    if (weighted) return answer;
    if (formMultiplyAdd(instruction, ctx)) return 0;
    if (ctx.isOptionEnabled(OPTION_MULTIPLY_ADD_IN_PLACE) &&
        formMultiplyAddInPlace(instruction, ctx))
        return 0;
    if (ctx.isOptionEnabled(OPTION_SUM_TO_DOT3) && sumComponentsToDot3(instruction, ctx)) return 0;
    if (foldShiftedMoveIntoMultiplyAdd(instruction, ctx)) return 0;
    if (ctx.isOptionEnabled(OPTION_CHAIN_MULTIPLY_ADDS) &&
        ctx.isOptionEnabled(OPTION_REASSOCIATE)) {
        if (chainMultiplyAdds(instruction, ctx))
            return instruction.hasPreviousValue() ? COMBINE_PROGRESS
                                                  : (COMBINE_PROGRESS | COMBINE_AGAIN);
    }
    if (ctx.isOptionEnabled(OPTION_DOT3_PLUS_ADD)) formDot3PlusAdd(instruction, ctx);
    return 0;
}

uint32_t chainCombineHook(const OpcodeDescriptor& descriptor, IrInstruction* user, int operandIndex,
                          IrInstruction& instruction, IrContext& ctx) {
    if (isChainRoot(user, operandIndex, instruction))
        rebalanceChain(descriptor, user, operandIndex, instruction, ctx);
    return 0;
}

}  // namespace

void installAddCombineHooks(OpcodeHooks* slots) {
    slots[OP_ADD_V].combineHook = addCombineHook;
    slots[OP_ADD_S].combineHook = addCombineHook;
    for (uint32_t id : {OP_184, OP_185, OP_OR, OP_XOR, OP_200, OP_201, OP_202, OP_203})
        slots[id].combineHook = chainCombineHook;
}

}  // namespace zel
