/*
 * Reduces partial writes: instructions that write some components of a register and carry the rest
 * over from a previous-value operand, which sits at index srcCount. Two writes become one in three
 * ways: the later instruction takes over the earlier one's mask and swizzles, one output move
 * absorbs another, or the instruction turns in place into a MIX that picks its components from
 * several sources. The rewrites test their conditions before they change an operand, then move the
 * uses and let go of the earlier write if nothing reads it. Definitions carry use counts, and use
 * lists when keepsUseLists says so, so direct edits must keep both forms right. The MIX rewrites
 * run while the program's MIX count is below its limit.
 */
#include "compiler/simplify/PartialWrites.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PtrVector.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/MovePropagation.h"
#include "compiler/simplify/Reassociation.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// A move made to keep a partial write (or a phi) from reading a MIX.
constexpr uint32_t INSTR_SEPARATING_MOVE = 0x10000000;

// isMove tests this category and not an opcode, so a merge that needs two equal opcodes has to
// compare them as well, as canMergeOutputWrite does.
constexpr uint32_t CATEGORY_MOVE_INSTRUCTION = 21;

// A constant mask byte (MASK_ZERO, MASK_ONE) counts as written too, although it reads no source.
// Code that needs a component fed by a source compares with MASK_WRITTEN instead.
bool writes(WriteMask mask, uint32_t c) { return selectorByte(mask, c) != MASK_SKIPPED; }

// An instruction of these categories ends the chain walk in mergeOutputWrites before its readers
// are searched.
bool isFetchInstruction(const IrInstruction& instruction) {
    const uint32_t c = instruction.category();
    return c == 20 || c == 36 || c == 37;
}

bool isMove(const IrInstruction& instruction) {
    return instruction.category() == CATEGORY_MOVE_INSTRUCTION;
}

// Swizzles are left out of the comparison on purpose of the merges: two operands with different
// swizzles can still be joined into one, but one operand can't carry two sets of modifiers.
bool sameModifiers(const IrOperand& a, const IrOperand& b) {
    return a.negated() == b.negated() && a.absolute() == b.absolute();
}

// Operand i names `definition` (its register fields too); no use changes.
void nameDefinition(IrInstruction& instruction, int i, IrInstruction* definition) {
    IrOperand& o = instruction.operand(i);
    o.definition = definition;
    // A null definition clears the link and leaves kind, number and reg with their old values.
    if (definition != nullptr) {
        o.kind = definition->operand(0).kind;
        o.number = definition->operand(0).number;
        o.reg = definition->operand(0).reg;
    }
}

// The previous-value operand goes; its definition loses the use.
void dropPreviousValue(IrInstruction& instruction, IrContext& ctx) {
    // Read before the removal, since afterwards no operand names the old definition.
    IrInstruction* old = instruction.operand(instruction.srcCount).definition;
    const bool lists = keepsUseLists(ctx);
    instruction.removePreviousValueOperand(lists, ctx);
    // Without use lists the count is lowered here by hand; with them the removal call has been
    // told to keep the lists, and a second drop would count the loss twice.
    if (!lists && old != nullptr) old->dropUse();
}

// The previous-value operand (added when missing) reads `definition`
// through `swizzle`, uses moved accordingly.
void setPreviousValue(IrInstruction& instruction, IrInstruction* definition, Swizzle swizzle,
                      IrContext& ctx) {
    // relinkSource moves the use from the old definition to the new one, so this branch needs no
    // counting of its own.
    if (instruction.hasPreviousValue()) {
        relinkSource(instruction, instruction.srcCount, definition, ctx);
    } else {
        const bool lists = keepsUseLists(ctx);
        instruction.setPreviousValueOperand(definition, lists, ctx);
        if (!lists && definition != nullptr) definition->addUse(*ctx.program);
    }
    // srcCount is read again after the operand may have been added, so it is the index of the
    // previous-value operand in both branches.
    nameDefinition(instruction, instruction.srcCount, definition);
    instruction.operand(instruction.srcCount).selector = swizzle;
}

// Without a target there is nothing to refuse a swizzle, so each one is accepted.
bool acceptsSwizzle(Swizzle swizzle, const IrInstruction* definition, const IrContext& ctx) {
    return ctx.target == nullptr || ctx.target->acceptsCombinedSwizzle(swizzle, definition, false);
}

// Places `instruction` right after `position` (after the phis when the
// position is a phi).
void placeAfter(IrInstruction& instruction, IrInstruction& position) {
    // Phis stay together at the head of a block, so nothing may be put between two of them.
    if (position.isPhi())
        position.owner->insertAfterPhis(&instruction);
    else
        position.owner->insertInstructionAfter(&position, &instruction);
}

// A new move (opcode 48) of `value` writing `mask`, reading the written
// components in place, with one use to come; not placed.
IrInstruction* newSeparatingMove(IrInstruction& value, WriteMask mask, uint32_t needed,
                                 IrContext& ctx) {
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    move->operand(0).kind = REGTYPE_R;
    // The move's register number is its own id, so it writes a register of its own instead of the
    // one it copies.
    move->operand(0).number = move->id;
    move->operand(0).selector = mask;
    move->srcCount = 1;
    // The raw count starts at the program's base, which stands for no uses. The caller's relink of
    // the reader then adds the first one.
    move->useCountRaw = ctx.program->useCountBase;
    Swizzle swizzle = SWIZZLE_NONE;
    // Component c reads component c. A mask that writes components 0 and 3 gives the selector
    // bytes 0, unused, unused, 3.
    for (uint32_t c = 0; c < 4; ++c)
        if (writes(mask, c)) swizzle = withSelectorByte(swizzle, c, static_cast<uint8_t>(c));
    relinkSource(*move, 1, &value, ctx);
    nameDefinition(*move, 1, &value);
    move->operand(1).selector = swizzle;
    move->operand(1).modifiers = 0;
    // The needed bit is the one of the instruction that will read the move, so both are marked
    // alike.
    move->flags[0] |= INSTR_SEPARATING_MOVE | needed;
    return move;
}

// Merging with the previous write ------------------------------------------------

struct SourcePairing {
    // Entry i is the source of P that pairs with source i of X. Index 0 is the destination and
    // takes no part; the start value pairs the sources in order.
    int partner[4] = {0, 1, 2, 3};
};

// A missing definition pairs with nothing, so after a successful pairing the callers can use the
// definitions without a null test.
bool operandsPair(const IrInstruction& x, int i, const IrInstruction& p, int j) {
    const IrOperand& a = x.operand(i);
    const IrOperand& b = p.operand(j);
    return a.definition != nullptr && a.definition == b.definition && sameModifiers(a, b);
}

// Tries the sources in order first, then with 1 and 2 exchanged if the opcode commutes; a third
// source keeps its place. For X = a * b and P = b * a, partner[1] becomes 2, so X's swizzle of a
// is joined with the one on P's second source. After a failure the pairing may hold the exchanged
// order and must not be used.
bool findPairing(const IrInstruction& x, const IrInstruction& p, int n, const IrContext& ctx,
                 SourcePairing* pairing) {
    bool straight = true;
    for (int i = 1; i <= n; ++i) straight = straight && operandsPair(x, i, p, i);
    if (straight) return true;
    if (n < 2 || !opcodeSourcesCommute(x.opcode(), ctx)) return false;
    pairing->partner[1] = 2;
    pairing->partner[2] = 1;
    for (int i = 1; i <= n; ++i)
        if (!operandsPair(x, i, p, pairing->partner[i])) return false;
    return true;
}

// Output-register writes ------------------------------------------------------------

bool sameOutputRegister(const IrInstruction& a, const IrInstruction& b) {
    return a.operand(0).kind == b.operand(0).kind && a.operand(0).number == b.operand(0).number;
}

// Exports count as well as flagged output writes, since both put a value in the register and their
// order matters.
bool writesOutputRegisterOf(const IrInstruction& in, const IrInstruction& x) {
    return in.isLive() &&
           ((in.flags[0] & INSTR_OUTPUT_WRITE) != 0 || in.category() == CATEGORY_EXPORT) &&
           sameOutputRegister(in, x);
}

// Whether no other write of the output register lies between a and b (in
// one block): merging moves one write to the other's place.
bool nothingWritesBetween(const IrInstruction& a, const IrInstruction& b) {
    if (a.owner == nullptr || a.owner != b.owner) return false;
    const IrList& list = a.owner->instructions();
    // The order of a and b isn't known, so the first pass walks forward from a and the second from
    // b. Just the pass that meets the other instruction gives an answer.
    for (int pass = 0; pass < 2; ++pass) {
        const IrInstruction& from = pass == 0 ? a : b;
        const IrInstruction& to = pass == 0 ? b : a;
        bool clean = true;
        for (const IrListNode* n = from.next; n != nullptr && n != &list.tail; n = n->next) {
            const IrInstruction* in = IrInstruction::fromNode(n);
            if (in == &to) return clean;
            // The walk goes on after such a write, because it matters only if the other
            // instruction turns out to lie behind it.
            if (writesOutputRegisterOf(*in, a)) clean = false;
        }
    }
    // Reached when neither pass met the other instruction, for example when a and b are the same
    // one. The answer is then the cautious one.
    return false;
}

// An output write the merge can take over: a move of one source, with no
// previous value and no extra sources.
bool isMergeableOutputMove(const IrInstruction& in) {
    // With one source and no previous value, the mask and a single swizzle describe the whole
    // write, which is what mergeOutputWrite copies.
    return in.isLive() && (in.flags[0] & INSTR_OUTPUT_WRITE) != 0 && isMove(in) &&
           !in.hasPreviousValue() && in.srcCount == 1 && in.operand(1).definition != nullptr;
}

// Whether candidate u (reading chain[k]) can merge into x (reading
// chain[0]): same opcode, modifiers, saturate and shift, other components,
// nothing writing the register between them, and every component u reads
// passed through unchanged from chain[k] to chain[0].
bool canMergeOutputWrite(const IrInstruction& x, const IrInstruction& u,
                         IrInstruction* const* chain, int k) {
    if (&u == &x || !isMergeableOutputMove(u) || !sameOutputRegister(u, x)) return false;
    // The same opcode is required on top of both being moves, because x keeps its own opcode for
    // the components it takes over.
    if (u.opcode() != x.opcode() || u.operand(1).definition != chain[k]) return false;
    if (!sameModifiers(u.operand(1), x.operand(1)) || u.saturate != x.saturate ||
        u.outputShift != x.outputShift)
        return false;
    const WriteMask uMask = u.operand(0).selector;
    // Both masks must be disjoint: a component written by both would depend on which write came
    // last.
    if (writeMasksOverlap(uMask, x.operand(0).selector)) return false;
    if (!nothingWritesBetween(x, u)) return false;
    const Swizzle uSwizzle = u.operand(1).selector;
    for (uint32_t p = 0; p < 4; ++p) {
        // Components written by a constant mask byte read nothing, so there is no path through the
        // chain to check for them.
        if (selectorByte(uMask, p) != MASK_WRITTEN) continue;
        const uint8_t s = selectorByte(uSwizzle, p);
        if (s > 3) return false;
        // After the merge u's components are read from chain[0] instead of chain[k], so each link
        // before k must skip component s and pass it on in place. If chain[0] writes components 0
        // to 2 and takes 3 from chain[1], a u that reads component 3 of chain[1] may merge; one
        // that reads component 0 may not. The links before k have a previous-value operand,
        // because the walk goes past a link only when it has one.
        for (int j = 0; j < k; ++j) {
            const IrInstruction& q = *chain[j];
            if (selectorByte(q.operand(0).selector, s) != MASK_SKIPPED) return false;
            if (selectorByte(q.operand(q.srcCount).selector, s) != s) return false;
        }
    }
    return true;
}

void mergeOutputWrite(IrInstruction& x, IrInstruction& u, IrContext& ctx) {
    countTransform(ctx.program, COUNT_OUTPUT_WRITES_MERGED);
    const WriteMask uMask = u.operand(0).selector;
    WriteMask mask = x.operand(0).selector;
    Swizzle swizzle = x.operand(1).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!writes(uMask, c)) continue;
        mask = withSelectorByte(mask, c, selectorByte(uMask, c));
        // A constant byte keeps its constant through the mask, so the swizzle position stays
        // unused.
        const uint8_t s = selectorByte(uMask, c) == MASK_WRITTEN
                              ? selectorByte(u.operand(1).selector, c)
                              : SWIZZLE_UNUSED;
        swizzle = withSelectorByte(swizzle, c, s);
    }
    x.operand(0).selector = mask;
    x.operand(1).selector = swizzle;
    // x goes on reading chain[0] with the use it already has, so the merge just loses u's uses.
    // Without use lists they are dropped by hand before u is removed.
    if (!keepsUseLists(ctx))
        for (int i = 1; i <= u.srcCount; ++i)
            if (IrInstruction* d = u.operand(i).definition) d->dropUse();
    u.remove(ctx);
}

// The walk shared by both forms: Q runs from x's source down its
// partial-write chain (at most four instructions); `find` answers the
// candidate among Q's readers, or null. It runs under the option that
// splits an export's w from its x, y and z.
template <class Find>
void mergeOutputWrites(IrInstruction& x, IrContext& ctx, Find find) {
    // Works on a move that writes within components 0 to 2 or component 3 alone, the two halves
    // the split option produces.
    if (!isMergeableOutputMove(x) || !writesOnlyXyzOrOnlyW(x.operand(0).selector) ||
        !ctx.isOptionEnabled(OPTION_SPLIT_EXPORT_W))
        return;
    IrInstruction* chain[4] = {};
    IrInstruction* q = x.operand(1).definition;
    for (int k = 0; k < 4 && q != nullptr && q->isLive(); ++k) {
        // Checked before `find`, so the readers of such an instruction are not candidates, even
        // when it is x's direct source.
        if (isFetchInstruction(*q) || q->isDeclaration()) return;
        chain[k] = q;
        // The nearest link is searched first and one merge ends the walk, because x's mask has
        // changed and the test above would have to run again.
        if (IrInstruction* u = find(chain, k)) {
            mergeOutputWrite(x, *u, ctx);
            return;
        }
        // Without a previous value the chain ends here, and the operand read below would be an
        // ordinary source.
        if (!q->hasPreviousValue()) return;
        q = q->operand(q->srcCount).definition;
    }
}

// MIX merges ---------------------------------------------------------------------

bool mixMergesAllowed(const IrContext& ctx) {
    // The null test of the program has to come before the count, which dereferences it.
    return ctx.isOptionEnabled(OPTION_MIX_MERGES) && ctx.program != nullptr &&
           mixCount(*ctx.program) < mixLimit(ctx);
}

// The instruction (unlinked) becomes, in place, a MIX of `sources` sources
// (all empty, swizzles unused) writing `mask`: its id, use count, readers
// and INSTR_NEEDED flag stay. The caller links it and fills the sources.
IrInstruction* reinitialiseAsMix(IrInstruction& x, WriteMask mask, int sources, IrContext& ctx) {
    // Saved first, because reinitialise starts the instruction afresh and the flag is put back
    // afterwards.
    const uint32_t needed = x.flags[0] & INSTR_NEEDED;
    IrInstruction* mix = x.reinitialise(OP_MIX, ctx);
    mix->flags[0] |= needed;
    IrOperand& d = mix->operand(0);
    d.kind = REGTYPE_MIX;
    d.number = mix->id;
    d.selector = mask;
    for (int k = 1; k <= sources; ++k) {
        // An instruction with fewer operands than the MIX needs gets the missing slot first;
        // operand(k) may be used only after that.
        if (k >= mix->operandCount()) mix->setOperandDefinitionRaw(k, nullptr, ctx);
        mix->operand(k).clear();
        mix->operand(k).selector = SWIZZLE_NONE;
    }
    mix->srcCount = sources;
    return mix;
}

// Changes no use count. A caller either lets a use the instruction already had carry over or pairs
// this with addReaderUse and dropReaderUse. Modifier bits other than negate and absolute are
// masked off.
void fillMixSource(IrInstruction& mix, int k, IrInstruction* definition, Swizzle swizzle,
                   uint32_t modifiers) {
    nameDefinition(mix, k, definition);
    mix.operand(k).selector = swizzle;
    mix.operand(k).modifiers = modifiers & (OPERAND_NEGATE | OPERAND_ABS);
}

// Swizzle s with every position the mask does not write plainly unused.
Swizzle restrictToWritten(Swizzle s, WriteMask mask) {
    // Positions with a constant mask byte are cleared too, since their value comes from the mask
    // and not from a source.
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_WRITTEN) s = withSelectorByte(s, c, SWIZZLE_UNUSED);
    return s;
}

// Whether the instruction passes the components `p` writes (and it does
// not) through from its previous value unchanged.
bool passesThroughInPlace(const IrInstruction& x, WriteMask xMask, WriteMask pMask) {
    // Components that X writes, or that P doesn't write, are not tested. If X writes component 0
    // and P writes 0 and 1, just component 1 counts: X's previous-value selector there must be 1
    // or unused.
    const Swizzle previous = x.operand(x.srcCount).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!writes(pMask, c) || writes(xMask, c)) continue;
        const uint8_t s = selectorByte(previous, c);
        if (s != c && s != SWIZZLE_UNUSED) return false;
    }
    return true;
}

// The propagation is an extra step: the MIX is already complete and stays valid if the user
// doesn't take over its sources, so the `changed` answer is not passed on.
void followWithPropagation(IrInstruction* user, int n, IrInstruction& mix, IrContext& ctx) {
    bool changed = false;
    if (user != nullptr && mix.isLive()) propagateMoveIntoUser(*user, n, mix, ctx, &changed);
}

// Case A1: X (a move of inline literals S) and its previous write P become
// one MIX placed after P.
void mergeLiteralMoveIntoMix(IrInstruction* user, int n, IrInstruction& x, IrInstruction& p,
                             IrContext& ctx) {
    countTransform(ctx.program, COUNT_MIX_CREATED);
    const WriteMask xMask = x.operand(0).selector;
    const WriteMask pMask = p.operand(0).selector;
    // Copied by value, because x's operands are cleared when it turns into the MIX.
    const IrOperand s = x.operand(1);
    const bool pIsMix = p.opcode() == OP_MIX;
    const bool pIsMove = isMove(p);
    // The MIX goes right behind P if P is an ordinary instruction of the same block; otherwise it
    // returns to x's old place. Both x's old neighbour and its block are noted now, before x is
    // detached.
    IrInstruction* const anchor = p.owner == x.owner && !p.isDeclaration() ? &p : nullptr;
    IrInstruction* const before = IrInstruction::fromNode(x.prev);
    Block* const block = x.owner;

    // x's bytes win, and P fills the components x leaves. The constant bytes of a MIX are copied,
    // because its sources are pulled in and P is no longer read. For another P the new MIX reads
    // P's register, where a constant already lies as a plain value, so the byte becomes
    // MASK_WRITTEN.
    WriteMask mask = WRITE_MASK_NONE;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writes(xMask, c))
            mask = withSelectorByte(mask, c, selectorByte(xMask, c));
        else if (writes(pMask, c))
            mask = withSelectorByte(mask, c, pIsMix ? selectorByte(pMask, c) : MASK_WRITTEN);
    }
    const Swizzle valueSwizzle = restrictToWritten(s.selector, xMask);

    // The sources P's MIX reads, with X's components taken out.
    const int copied = pIsMix ? p.srcCount - (p.hasPreviousValue() ? 1 : 0) : 0;
    // Eight slots are enough because mergePartialMovesIntoMix refuses a MIX with a larger
    // srcCount.
    IrOperand sources[8];
    const int kept = copied;
    for (int k = 1; k <= kept; ++k) sources[k - 1] = p.operand(k);

    x.detach();
    // A MIX P gives its own sources plus the literals; another P gives two sources, P itself and
    // the literals.
    IrInstruction* mix = reinitialiseAsMix(x, mask, pIsMix ? kept + 1 : 2, ctx);
    if (pIsMix) {
        for (int k = 1; k <= kept; ++k) {
            Swizzle swizzle = sources[k - 1].selector;
            // Takes x's components away from P's sources. If P reads a at components 0 and 1 and b
            // at 2 and 3, and x writes 3, the result reads a at 0 and 1, b at 2 and the literals
            // at 3.
            for (uint32_t c = 0; c < 4; ++c)
                if (writes(xMask, c) || !writes(pMask, c))
                    swizzle = withSelectorByte(swizzle, c, SWIZZLE_UNUSED);
            fillMixSource(*mix, k, sources[k - 1].definition, swizzle, sources[k - 1].modifiers);
            addReaderUse(sources[k - 1].definition, mix, ctx);
        }
        fillMixSource(*mix, kept + 1, s.definition, valueSwizzle, 0);
        // The use x held on P through its previous value ends here, as P's sources are now read
        // directly. The use of the literals carries over from x's first operand.
        dropReaderUse(&p, mix, ctx);
    } else {
        Swizzle swizzle = SWIZZLE_NONE;
        for (uint32_t c = 0; c < 4; ++c)
            if (writes(pMask, c) && !writes(xMask, c))
                swizzle = withSelectorByte(swizzle, c, static_cast<uint8_t>(c));
        // P was x's previous value and is now a source, so the existing use carries over and no
        // count changes. The swizzle reads in place what P writes and x doesn't.
        fillMixSource(*mix, 1, &p, swizzle, 0);
        fillMixSource(*mix, 2, s.definition, valueSwizzle, 0);
    }
    // Moving up to P is possible because the other source is a literal operand, which doesn't
    // depend on anything computed between P and x.
    if (anchor != nullptr)
        placeAfter(*mix, *anchor);
    else
        block->insertInstructionAfter(before, mix);
    // P stays if something else reads it, so the merge doesn't assume that x was its last reader.
    releaseIfUnused(&p, ctx);
    if (pIsMove) followWithPropagation(user, n, *mix, ctx);
}

// Case A2: X stays in place as a MIX of S and the inline literals P (a
// move without previous value) copies.
void mergeIntoMixOfPrevious(IrInstruction* user, int n, IrInstruction& x, IrInstruction& p,
                            IrContext& ctx) {
    countTransform(ctx.program, COUNT_MIX_CREATED);
    const WriteMask xMask = x.operand(0).selector;
    const WriteMask pMask = p.operand(0).selector;
    const IrOperand s = x.operand(1);
    const IrOperand literal = p.operand(1);
    IrInstruction* const before = IrInstruction::fromNode(x.prev);
    Block* const block = x.owner;

    // Starts from x's mask and adds P's bytes where x writes nothing. The literal swizzle is cut
    // down at the same time, so no component is supplied by both sources.
    WriteMask mask = xMask;
    Swizzle literalSwizzle = literal.selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writes(xMask, c) || !writes(pMask, c))
            literalSwizzle = withSelectorByte(literalSwizzle, c, SWIZZLE_UNUSED);
        else
            mask = withSelectorByte(mask, c, selectorByte(pMask, c));
    }
    // Constant mask bytes of P write their constants without a source.
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(pMask, c) != MASK_WRITTEN)
            literalSwizzle = withSelectorByte(literalSwizzle, c, SWIZZLE_UNUSED);

    x.detach();
    IrInstruction* mix = reinitialiseAsMix(x, mask, 2, ctx);
    fillMixSource(*mix, 1, s.definition, restrictToWritten(s.selector, xMask), 0);
    // Unlike S, which the caller checked to be unmodified, the literals keep the negate and
    // absolute flags they had in P.
    fillMixSource(*mix, 2, literal.definition, literalSwizzle, literal.modifiers);
    // The MIX reads the literals directly and P no more, so one use moves from P to the literal
    // declaration. S keeps the use x already had.
    dropReaderUse(&p, mix, ctx);
    addReaderUse(literal.definition, mix, ctx);
    // Back to x's own place and not up to P, because S may be computed between the two.
    block->insertInstructionAfter(before, mix);
    releaseIfUnused(&p, ctx);
    followWithPropagation(user, n, *mix, ctx);
}

// Case B: a clone K of X (without previous value) takes X's place and X
// becomes a MIX of K and the inline literals P (a plain move) copies.
void splitIntoMixOfClone(IrInstruction* user, int n, IrInstruction& x, IrInstruction& p,
                         IrContext& ctx) {
    countTransform(ctx.program, COUNT_MIX_CREATED);
    IrProgram& program = *ctx.program;
    const WriteMask pMask = p.operand(0).selector;
    const IrOperand literal = p.operand(1);

    IrInstruction* k = IrInstruction::clone(x, ctx, false);
    // The clone's operands hold no counted uses yet (the loop below adds them), so its previous
    // value is cleared with no use to drop.
    if (k->hasPreviousValue()) {
        k->operand(k->srcCount).clear();
        --k->srcCount;
        k->flags[0] &= ~INSTR_PREVIOUS_VALUE;
    }
    // K gets a register number of its own, so that the MIX, which keeps x's id, can read K and not
    // its own result.
    k->operand(0).number = k->id;
    k->useCountRaw = program.useCountBase;
    x.owner->insertInstructionBefore(&x, k);
    // Each source use moves from x to its clone. The use of P is dropped separately after the
    // loop, as K no longer has that operand.
    for (int i = 1; i <= k->srcCount; ++i) {
        IrInstruction* d = k->operand(i).definition;
        dropReaderUse(d, &x, ctx);
        addReaderUse(d, k, ctx);
    }
    dropReaderUse(&p, &x, ctx);

    const WriteMask kMask = k->operand(0).selector;
    WriteMask mask = kMask;
    Swizzle kSwizzle = SWIZZLE_NONE;
    uint32_t literalChannels = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writes(kMask, c)) {
            kSwizzle = withSelectorByte(kSwizzle, c, static_cast<uint8_t>(c));
            // K has already put its constants into its register, so the MIX reads these components
            // like the others. Constant bytes of P are copied as they are, because the MIX reads
            // P's literals and not P.
            mask = withSelectorByte(mask, c, MASK_WRITTEN);
        } else if (writes(pMask, c)) {
            mask = withSelectorByte(mask, c, selectorByte(pMask, c));
            // One flag bit per selector byte: components 2 and 3 set bits 16 and 24, giving
            // 0x01010000. Constant bytes of P stay out, as they need no source.
            if (selectorByte(pMask, c) == MASK_WRITTEN) literalChannels |= 1u << (8 * c);
        }
    }

    x.detach();
    IrInstruction* mix = reinitialiseAsMix(x, mask, 2, ctx);
    fillMixSource(*mix, 1, k, kSwizzle, 0);
    fillMixSource(*mix, 2, literal.definition, restrictSwizzle(literal.selector, literalChannels),
                  literal.modifiers);
    addReaderUse(k, mix, ctx);
    addReaderUse(literal.definition, mix, ctx);
    // K stands where x stood, so the MIX right behind it is still ahead of x's readers.
    k->owner->insertInstructionAfter(k, mix);
    releaseIfUnused(&p, ctx);
    followWithPropagation(user, n, *mix, ctx);
}

// Constants through a MIX ------------------------------------------------------------

// What M supplies at the components X leaves alone.
struct MixContents {
    uint32_t zeroSet = 0;  // bit c: M holds a zero there
    uint32_t oneSet = 0;   // bit c: M holds 1.0 there
    // The exact words are kept beside the two sets, so that a zero with a sign can be told from
    // one without.
    uint32_t words[4] = {};
    // One register at most, because X has a single previous-value operand to carry it on.
    IrInstruction* registerSource = nullptr;
    Swizzle registerSwizzle = SWIZZLE_NONE;  // X's new previous-value swizzle
};

// Reads M at every component X passes through from it; false when M holds
// anything but 0.0, 1.0 and the components of one unmodified register
// source there, or when X reads M other than in place.
bool readMixContents(const IrInstruction& x, const IrInstruction& m, MixContents* out) {
    // Fills *out as it goes, so after a false answer the contents are incomplete and must be
    // dropped.
    const WriteMask xMask = x.operand(0).selector;
    const WriteMask mMask = m.operand(0).selector;
    const Swizzle previous = x.operand(x.srcCount).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writes(xMask, c)) continue;
        const uint8_t pc = selectorByte(previous, c);
        // X asks nothing of M here, so whatever M holds doesn't matter.
        if (pc == SWIZZLE_UNUSED) continue;
        if (pc != c) return false;
        const uint8_t mb = selectorByte(mMask, c);
        uint32_t word = 0;
        if (mb == MASK_SKIPPED) continue;
        if (mb == MASK_ZERO || mb == MASK_ONE) {
            word = mb == MASK_ZERO ? FLOAT_ZERO : FLOAT_ONE;
        } else {
            // Looks for the first source whose swizzle uses this component. If there is none, M
            // supplies nothing there and the component is passed over.
            int k = 1;
            while (k <= m.srcCount && selectorByte(m.operand(k).selector, c) == SWIZZLE_UNUSED) ++k;
            if (k > m.srcCount) continue;
            const IrOperand& source = m.operand(k);
            const uint8_t s = selectorByte(source.selector, c);
            IrInstruction* d = source.definition;
            if (d == nullptr || s > 3) return false;
            if (d->isLiteralDeclaration()) {
                if (!d->isLiteralComponentDefined(s)) return false;
                // Absolute is applied before negate: a literal of -1.0 with both flags gives -1.0
                // and is refused below, while with absolute alone it gives 1.0 and is accepted.
                word = applyNegateModifier(m, k, applyAbsModifier(m, k, d->literalValue(s)));
            } else {
                // The register becomes X's previous value, which is set with a swizzle and no
                // modifiers, so a modified source can't be carried over.
                if (source.negated() || source.absolute()) return false;
                if (out->registerSource != nullptr && out->registerSource != d) return false;
                out->registerSource = d;
                out->registerSwizzle = withSelectorByte(out->registerSwizzle, c, s);
                continue;
            }
        }
        if (isZeroWord(word))
            out->zeroSet |= 1u << c;
        else if (word == FLOAT_ONE)
            out->oneSet |= 1u << c;
        else
            return false;
        out->words[c] = word;
    }
    return true;
}

// The marking of X's sources that read 1.0 at a component M fills with
// 1.0 (bit 2 source 1, bit 1 source 2, bit 0 source 3); -1 when no
// marking gives 1.0.
int oneMarking(const IrInstruction& x, uint32_t oneSet) {
    // With no 1.0 to make, zeros in all the sources are tried. Otherwise a product uses 1 * 1 (+
    // 0), marking 6, which also holds if both factors are negated; an add uses 0 + 1 or, with
    // source 2 negated, 1 - 0; a multiply-add whose factor signs differ uses 0 * 0 + 1. This is a
    // first choice by sign alone: constantsGiveMixValues decides whether it really works.
    if (oneSet == 0) return 0;
    const uint32_t opcode = x.opcode();
    const bool n1 = x.operand(1).negated();
    const bool n2 = x.operand(2).negated();
    if ((opcode == OP_MUL_V || opcode == OP_MULADD_V) && n1 == n2) return 6;
    if (opcode == OP_ADD_V && !n2) return 2;
    if (opcode == OP_ADD_V && n2 && !n1) return 4;
    if (opcode == OP_MULADD_V && !x.operand(3).negated()) return 1;
    return -1;
}

// For g = 6, sources 1 and 2 are marked and source 3 is not.
bool marked(int g, int i) { return ((g >> (3 - i)) & 1) != 0; }

// The placement of the constants in one source's MIX.
struct ConstantPlacement {
    // Positions are components of the source's new MIX, and -1 means that the constant isn't
    // needed.
    bool needOne = false;
    bool needZero = false;
    int onePosition = -1;
    int zeroPosition = -1;
};

bool placeConstants(const IrInstruction& x, int i, int g, const MixContents& contents,
                    ConstantPlacement* out) {
    // A marked source needs 1.0 for M's ones, an unmarked one needs 0.0 there, and all of them
    // need 0.0 for M's zeros. One source may therefore need both constants.
    out->needOne = contents.oneSet != 0 && marked(g, i);
    out->needZero = contents.zeroSet != 0 || (contents.oneSet != 0 && !marked(g, i));
    const WriteMask xMask = x.operand(0).selector;
    const Swizzle swizzle = x.operand(i).selector;
    int free[4];
    int count = 0;
    // A constant can go where X writes nothing and the source's swizzle reads nothing. If X writes
    // components 0 to 2, just position 3 can be free, so a source that needs both constants fails.
    for (uint32_t p = 0; p < 4; ++p)
        if (!writes(xMask, p) && selectorByte(swizzle, p) == SWIZZLE_UNUSED)
            free[count++] = static_cast<int>(p);
    int next = 0;
    if (out->needOne) {
        if (next >= count) return false;
        out->onePosition = free[next++];
    }
    if (out->needZero) {
        if (next >= count) return false;
        out->zeroPosition = free[next++];
    }
    return true;
}

// Whether X, reading the planned constants, computes exactly M's word at
// every component M fills with 0.0 or 1.0 (modifiers, output shift,
// saturate and the sign of a zero included).
bool constantsGiveMixValues(const IrInstruction& x, int sources, int g, const MixContents& contents,
                            IrContext& ctx) {
    for (uint32_t c = 0; c < 4; ++c) {
        const bool one = ((contents.oneSet >> c) & 1) != 0;
        const bool zero = ((contents.zeroSet >> c) & 1) != 0;
        if (!one && !zero) continue;
        uint32_t record[4] = {0, 0, 0, 0};
        for (int i = 1; i <= sources && i <= 3; ++i) {
            const uint32_t word = one && marked(g, i) ? FLOAT_ONE : FLOAT_ZERO;
            // The words pass through X's own modifiers, as they will when X reads them. Sources
            // are numbered from 1, so record[0] stays unused.
            record[i] = applyNegateModifier(x, i, applyAbsModifier(x, i, word));
        }
        uint32_t result = 0;
        if (!evaluateComponent(*x.descriptor, &result, record, ctx)) return false;
        result = applySaturate(x, applyOutputShift(x, result));
        // Compared bit by bit, so 0.0 and -0.0 differ. An output shift that doubles the result
        // turns a planned 1.0 into 2.0, and the rewrite is refused.
        if (result != contents.words[c]) return false;
    }
    return true;
}

bool pushConstantsThroughMix(IrInstruction& x, IrInstruction& m, IrContext& ctx) {
    // Gives X = op(a, b) the components M held as constants: its sources get the constants in
    // spare components, and X computes them itself. Say X adds into components 0 and 1 and M holds
    // 1.0 in 2. Source 1's new MIX then holds 0.0 in component 2 and source 2's holds 1.0, so X
    // writes 0 + 1 there and needs M no more.
    const uint32_t opcode = x.opcode();
    if (opcode != OP_ADD_V && opcode != OP_MUL_V && opcode != OP_MULADD_V) return false;
    if (m.hasPreviousValue() || x.hasExtraSources() || m.srcCount < 1) return false;
    const WriteMask xMask = x.operand(0).selector;
    const IrInstruction* first = m.operand(1).definition;
    if (!(first != nullptr && first->hasRegisterResult()) &&
        !swizzleWithinWriteMask(m.operand(1).selector, xMask))
        return false;
    MixContents contents;
    if (!readMixContents(x, m, &contents)) return false;
    if (contents.oneSet == 0 && contents.zeroSet == 0) return false;
    const int g = oneMarking(x, contents.oneSet);
    if (g < 0) return false;
    const int sources = x.fixedSourceCount();
    if (sources < 2 || sources > 3) return false;
    // Indexed by source number from 1. The placements of all sources are settled before the first
    // change, since a failure halfway would leave X partly rewritten.
    ConstantPlacement placements[4];
    for (int i = 1; i <= sources; ++i) {
        if (x.operand(i).definition == nullptr) return false;
        if (!placeConstants(x, i, g, contents, &placements[i])) return false;
    }
    if (!constantsGiveMixValues(x, sources, g, contents, ctx)) return false;

    countTransform(ctx.program, COUNT_CONSTANTS_THROUGH_MIX);
    const uint32_t filled = contents.oneSet | contents.zeroSet;
    WriteMask newMask = xMask;
    // X now computes the filled components itself, so they join its mask.
    for (uint32_t c = 0; c < 4; ++c)
        if ((filled >> c) & 1) newMask = withSelectorByte(newMask, c, MASK_WRITTEN);
    for (int i = 1; i <= sources; ++i) {
        const ConstantPlacement& place = placements[i];
        IrInstruction* d = x.operand(i).definition;
        const Swizzle old = x.operand(i).selector;
        WriteMask mixMask = WRITE_MASK_NONE;
        Swizzle swizzle = SWIZZLE_NONE;
        // The new MIX applies the old swizzle, and X reads the result in place. Position p of the
        // MIX holds what X used to read at p, which leaves the other positions for the constants.
        for (uint32_t p = 0; p < 4; ++p) {
            if (selectorByte(old, p) == SWIZZLE_UNUSED) continue;
            mixMask = withSelectorByte(mixMask, p, MASK_WRITTEN);
            swizzle = withSelectorByte(swizzle, p, static_cast<uint8_t>(p));
        }
        // The old value plus one source per constant. At least one constant is needed, as M holds
        // a 0.0 or 1.0 at some component.
        const int n = place.needOne && place.needZero ? 3 : 2;
        IrInstruction* mix = createMixInstruction(n, WRITE_MASK_NONE, *d, ctx,
                                                  place.needOne ? FLOAT_ONE : FLOAT_ZERO);
        mix->operand(1).selector = old;
        if (place.needOne) {
            mixMask = withSelectorByte(mixMask, place.onePosition, MASK_WRITTEN);
            mix->operand(2).selector = withSelectorByte(SWIZZLE_NONE, place.onePosition,
                                                        static_cast<uint8_t>(place.onePosition));
        }
        if (place.needZero) {
            const int k = place.needOne ? 3 : 2;
            mixMask = withSelectorByte(mixMask, place.zeroPosition, MASK_WRITTEN);
            mix->operand(k).selector = withSelectorByte(SWIZZLE_NONE, place.zeroPosition,
                                                        static_cast<uint8_t>(place.zeroPosition));
        }
        mix->operand(0).selector = mixMask;
        // At the filled components X reads the spare position that holds the constant, so several
        // components can share one position.
        for (uint32_t c = 0; c < 4; ++c) {
            if ((contents.oneSet >> c) & 1)
                swizzle = withSelectorByte(
                    swizzle, c,
                    static_cast<uint8_t>(marked(g, i) ? place.onePosition : place.zeroPosition));
            else if ((contents.zeroSet >> c) & 1)
                swizzle = withSelectorByte(swizzle, c, static_cast<uint8_t>(place.zeroPosition));
        }
        mix->useCountRaw = ctx.program->useCountBase;
        // The MIX reads X's old source, which is available at X, and must itself be ready when X
        // reads it.
        x.owner->insertInstructionBefore(&x, mix);
        relinkSource(x, i, mix, ctx);
        nameDefinition(x, i, mix);
        x.operand(i).selector = swizzle;
        // A source that was already a MIX would leave two in a row, so the older one is offered
        // for merging into the new one.
        if (d->opcode() == OP_MIX && d->isLive()) mergeMixIntoMix(*d, *mix, ctx);
    }
    x.operand(0).selector = newMask;

    // The link to M goes first. A previous value is added again below if M also passed on
    // components of a register.
    dropPreviousValue(x, ctx);
    Swizzle kept = contents.registerSwizzle;
    for (uint32_t c = 0; c < 4; ++c)
        if (writes(newMask, c)) kept = withSelectorByte(kept, c, SWIZZLE_UNUSED);
    if (contents.registerSource != nullptr && kept != SWIZZLE_NONE)
        setPreviousValue(x, contents.registerSource, kept, ctx);
    // M goes last, after X has taken its own use of the register that M read.
    releaseIfUnused(&m, ctx);
    return true;
}

}  // namespace

// Tests the positions of the swizzle, not the components it selects: a selector 3 at position 0 is
// fine if the mask writes component 0.
bool swizzleWithinWriteMask(Swizzle swizzle, WriteMask mask) {
    for (uint32_t p = 0; p < 4; ++p)
        if (selectorByte(swizzle, p) != SWIZZLE_UNUSED && !writes(mask, p)) return false;
    return true;
}

// On success X computes P's components as well, and P itself is left in place. The caller must
// read P beforehand and release it afterwards, as tryMergeWithPreviousWrite does. On failure X is
// unchanged.
bool mergeWithPreviousWrite(IrInstruction& x, IrContext& ctx) {
    if (!x.isLive() || !x.hasPreviousValue() || x.hasExtraSources() ||
        !isVectorAluInstruction(ctx, x))
        return false;
    const int pv = x.srcCount;
    IrInstruction* p = x.operand(pv).definition;
    if (p == nullptr || p == &x || !p->isLive() || p->opcode() != x.opcode() ||
        p->hasExtraSources())
        return false;
    const WriteMask xMask = x.operand(0).selector;
    const WriteMask pMask = p->operand(0).selector;
    // One instruction has one saturate setting and one output shift, so both must agree before it
    // can stand for two.
    if (writeMasksOverlap(xMask, pMask) || x.saturate != p->saturate ||
        x.outputShift != p->outputShift || !writeMasksCompatible(x, *p, ctx))
        return false;
    // X must take P's components from P in place.
    if (!passesThroughInPlace(x, xMask, pMask)) return false;
    const int n = x.fixedSourceCount();
    if (n < 1 || n > 3 || p->fixedSourceCount() != n) return false;
    SourcePairing pairing;
    if (!findPairing(x, *p, n, ctx, &pairing)) return false;

    // The new swizzles are collected here and stored after every source has passed, so that a
    // refusal at a later source leaves X as it was.
    Swizzle merged[4] = {};
    for (int i = 1; i <= n; ++i) {
        const IrInstruction* d = x.operand(i).definition;
        const Swizzle own = x.operand(i).selector;
        const Swizzle partner = p->operand(pairing.partner[i]).selector;
        // For literals the target has to accept the two swizzles alone and also P's swizzle with
        // its unused positions filled from X's, besides the joined one tested below.
        if (d->isLiteralDeclaration() &&
            (!acceptsSwizzle(own, d, ctx) || !acceptsSwizzle(partner, d, ctx) ||
             !acceptsSwizzle(fillUnusedSwizzle(partner, own), d, ctx)))
            return false;
        // P's selectors replace X's at the components P writes. If X reads a at component 3 and P
        // reads it at 0 to 2, both in place, the joined swizzle is 0, 1, 2, 3.
        Swizzle s = own;
        for (uint32_t c = 0; c < 4; ++c)
            if (writes(pMask, c)) s = withSelectorByte(s, c, selectorByte(partner, c));
        if (!acceptsSwizzle(s, d, ctx)) return false;
        merged[i] = s;
    }

    WriteMask mask = xMask;
    for (uint32_t c = 0; c < 4; ++c)
        if (writes(pMask, c)) mask = withSelectorByte(mask, c, selectorByte(pMask, c));
    x.operand(0).selector = mask;
    for (int i = 1; i <= n; ++i) x.operand(i).selector = merged[i];
    // P began the register's value, so X now holds everything there was and has nothing to carry
    // over.
    if (!p->hasPreviousValue()) {
        dropPreviousValue(x, ctx);
        return true;
    }
    const Swizzle xPrevious = x.operand(pv).selector;
    const Swizzle pPrevious = p->operand(p->srcCount).selector;
    Swizzle previous = SWIZZLE_NONE;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writes(mask, c)) continue;
        const uint8_t o = selectorByte(xPrevious, c);
        // X skips P and reads P's own previous value, so the two swizzles are chained. If X takes
        // a component from P's component 3 and P takes that from component 0, X now reads
        // component 0. An unused selector is kept as it is.
        previous = withSelectorByte(previous, c, o <= 3 ? selectorByte(pPrevious, o) : o);
    }
    setPreviousValue(x, p->operand(p->srcCount).definition, previous, ctx);
    return true;
}

bool tryMergeWithPreviousWrite(IrInstruction& x, IrContext& ctx) {
    const bool moveMerge = isMove(x) && ctx.isOptionEnabled(OPTION_MERGE_PREVIOUS_MOVE);
    const bool anyMerge = ctx.isOptionEnabled(OPTION_MERGE_PREVIOUS_ANY) &&
                          !ctx.isOptionEnabled(OPTION_SPLIT_COMPONENTS);
    if ((!moveMerge && !anyMerge) || !x.hasPreviousValue()) return false;
    // Read before the merge, which takes P out of X's previous-value operand.
    IrInstruction* p = x.operand(x.srcCount).definition;
    if (!mergeWithPreviousWrite(x, ctx)) return false;
    countTransform(ctx.program, COUNT_PREVIOUS_WRITE_MERGED);
    releaseIfUnused(p, ctx);
    return true;
}

// Finds candidates through the use lists of the chain's links, so without lists it changes
// nothing.
void mergePartialWriteWithSibling(IrInstruction& x, IrContext& ctx) {
    mergeOutputWrites(x, ctx, [&](IrInstruction* const* chain, int k) -> IrInstruction* {
        const IrPtrVector* readers = chain[k]->uses;
        if (readers == nullptr) return nullptr;
        for (uint32_t r = 0; r < readers->size(); ++r) {
            IrInstruction* u = readers->get<IrInstruction>(r);
            if (u != nullptr && canMergeOutputWrite(x, *u, chain, k)) return u;
        }
        return nullptr;
    });
}

// Takes its candidates from the program's output list and so works without use lists.
// canMergeOutputWrite picks out those that read chain[k]; the list is searched again at each link.
void mergePartialWriteInProgram(IrInstruction& x, IrContext& ctx) {
    const IrPtrVector* outputs = ctx.program != nullptr ? ctx.program->outputList : nullptr;
    if (outputs == nullptr) return;
    mergeOutputWrites(x, ctx, [&](IrInstruction* const* chain, int k) -> IrInstruction* {
        for (uint32_t r = 0; r < outputs->size(); ++r) {
            IrInstruction* u = outputs->get<IrInstruction>(r);
            if (u != nullptr && canMergeOutputWrite(x, *u, chain, k)) return u;
        }
        return nullptr;
    });
}

bool mergePartialMovesIntoMix(IrInstruction* user, int n, IrInstruction& x, IrContext& ctx) {
    // A user is required because the MIX is offered to it afterwards; a phi is refused, since it
    // should not read a MIX.
    if (!mixMergesAllowed(ctx) || user == nullptr || user->isPhi()) return false;
    if (!x.isLive() || !x.hasPreviousValue() || x.hasExtraSources() || x.owner == nullptr ||
        (x.flags[0] & INSTR_OUTPUT_WRITE) != 0 ||
        !RegisterTypeTable::isGeneralRegister(x.operand(0).kind))
        return false;
    IrInstruction* p = x.operand(x.srcCount).definition;
    if (p == nullptr || p == &x || !p->isLive() || p->owner == nullptr) return false;
    const WriteMask xMask = x.operand(0).selector;
    const WriteMask pMask = p->operand(0).selector;
    // The rewrites take P's components from the place where P wrote them, so X must not rearrange
    // them.
    if (!passesThroughInPlace(x, xMask, pMask)) return false;
    const bool pIsPlainMove = isMove(*p) && !p->hasPreviousValue() && !p->hasExtraSources() &&
                              p->srcCount == 1 && p->saturate == 0 && p->outputShift == 0 &&
                              p->operand(1).definition != nullptr;

    if (isMove(x)) {
        // Two operands are expected here: the copied value and the previous value.
        if (!isUnmodifiedSource(x, 1) || x.srcCount != 2 || x.operand(1).definition == nullptr)
            return false;
        // If P itself carries older components, X and P together must write all four, because the
        // MIX is built from their written components and would lose the rest.
        if (p->hasPreviousValue()) {
            for (uint32_t c = 0; c < 4; ++c)
                if (!writes(xMask, c) && !writes(pMask, c)) return false;
        }
        // Literals in X are tried first. If X's value is no such literal, the same is tried with
        // the literals P copies, and then the MIX stays at X's place.
        if (operandLiteralsEncodable(x, 1, x, ctx)) {
            if (p->opcode() == OP_MIX && p->srcCount > 8) return false;
            mergeLiteralMoveIntoMix(user, n, x, *p, ctx);
            return true;
        }
        if (pIsPlainMove && operandLiteralsEncodable(*p, 1, *p, ctx)) {
            mergeIntoMixOfPrevious(user, n, x, *p, ctx);
            return true;
        }
        return false;
    }
    // X is a real operation here and can't become a MIX itself, so its clone does the work and P
    // has to be the literal move.
    if (pIsPlainMove && isUnmodifiedSource(*p, 1) && operandLiteralsEncodable(*p, 1, *p, ctx)) {
        splitIntoMixOfClone(user, n, x, *p, ctx);
        return true;
    }
    return false;
}

bool combinePartialWriteThroughMix(IrInstruction* user, int n, IrInstruction& x, IrContext& ctx) {
    if (!mixMergesAllowed(ctx) || !x.isLive() || x.owner == nullptr) return false;
    IrInstruction* m = x.hasPreviousValue() ? x.operand(x.srcCount).definition : nullptr;
    if (m == nullptr || m->opcode() != OP_MIX || !m->isLive() || m->owner == nullptr) {
        // No MIX lies behind x, but x may be one that a phi reads. The phi then gets a move of x
        // to read, and the answer is still false, as x itself is unchanged.
        if (user != nullptr && user->isPhi() && x.opcode() == OP_MIX &&
            user->operand(n).definition == &x) {
            IrInstruction* move =
                newSeparatingMove(x, x.operand(0).selector, user->flags[0] & INSTR_NEEDED, ctx);
            placeAfter(*move, x);
            relinkSource(*user, n, move, ctx);
            nameDefinition(*user, n, move);
        }
        return false;
    }
    // Computing the constants in x removes the need for M and is tried first. The separating move
    // is the fallback and keeps M alive.
    if (pushConstantsThroughMix(x, *m, ctx)) return true;
    IrInstruction* move =
        newSeparatingMove(*m, m->operand(0).selector, x.flags[0] & INSTR_NEEDED, ctx);
    placeAfter(*move, *m);
    // The move copies M's components in place, so x's old swizzle fits it unchanged.
    const Swizzle previous = x.operand(x.srcCount).selector;
    setPreviousValue(x, move, previous, ctx);
    return true;
}

}  // namespace zel
