// Copy propagation of moves into the instructions that read them.
//
// Three shapes are handled. A move that writes some channels of its source
// over a previous value that itself passes the same source through there
// computes exactly that previous value, so its readers read the previous
// value. A source operand reads past the move: the user reads the move's
// source with the swizzles composed and the modifiers combined (through a
// MIX that reads the move, the MIX's source is rewritten instead). A
// previous-value operand that names a move of a whole register reads that
// register; two single-channel moves of one value become one move.
//
// Every change keeps the use counts in step by hand, and the use lists
// too when the program keeps them (the RewriteSupport helpers do both).
#include "compiler/ir/IlRegister.h"
#include "compiler/simplify/MovePropagation.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/opt/ValueRecord.h"

namespace zel {

namespace {

// Category of the instructions whose sources must not be rewritten here.
constexpr uint32_t CATEGORY_UNREWRITTEN = 28;

bool belowLimit(const IrContext& ctx) {
    return ctx.program->transformCounters[COUNT_MOVE_PROPAGATION] <
           ctx.limit(LIMIT_MOVE_PROPAGATIONS);
}

bool writesPlainly(WriteMask mask, uint32_t c) { return selectorByte(mask, c) == MASK_WRITTEN; }
bool skips(WriteMask mask, uint32_t c) { return selectorByte(mask, c) == MASK_SKIPPED; }

// The last source before the previous-value operand.
int lastOwnSource(const IrInstruction& in) {
    return in.hasPreviousValue() ? in.srcCount - 1 : in.srcCount;
}

// Every channel the instruction skips takes the previous value's own
// component there (or nothing at all): the previous value passes through.
bool previousValuePassesThrough(const IrInstruction& in) {
    if (!in.hasPreviousValue()) return true;
    const WriteMask mask = in.operand(0).selector;
    const Swizzle q = in.operand(in.srcCount).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!skips(mask, c)) continue;
        const uint8_t k = selectorByte(q, c);
        if (k != c && k != SWIZZLE_UNUSED) return false;
    }
    return true;
}

// Source i of `user` reads `definition`, named as `name` names it (the
// register fields of a source or destination operand).
void readDefinition(IrInstruction& user, int i, IrInstruction* definition, const IrOperand& name,
                    IrContext& ctx) {
    relinkSource(user, i, definition, ctx);
    IrOperand& o = user.operand(i);
    o.reg = name.reg;
    o.kind = name.kind;
    o.number = name.number;
}

bool hasModifier(const IrOperand& o) { return o.negated() || o.absolute(); }

bool isLoopIndexedRegister(const IrOperand& o) {
    const uint32_t kind = o.reg != nullptr ? o.reg->type
                          : o.definition != nullptr && o.definition->dstCount != 0
                              ? o.definition->operand(0).kind
                              : o.kind;
    return kind == REGTYPE_CLI || kind == REGTYPE_VLI;
}

// The first extra source of `user` (beyond the fixed sources, in front of
// the previous-value operand) that reads `move` reads `other` instead.
void replaceExtraSource(IrInstruction& user, const IrInstruction& move, IrInstruction* other,
                        const IrOperand& name, IrContext& ctx) {
    for (int i = user.fixedSourceCount() + 1; i <= lastOwnSource(user); ++i) {
        if (user.operand(i).definition != &move) continue;
        readDefinition(user, i, other, name, ctx);
        return;
    }
}

// A copy of `definition` in front of `position`, numbered by its own id,
// without uses yet; its sources gain a use.
IrInstruction* cloneInFrontOf(IrInstruction& definition, IrInstruction& position, uint32_t kind,
                              IrContext& ctx) {
    IrInstruction* copy = IrInstruction::clone(definition, ctx, false);
    copy->operand(0).kind = kind;
    copy->operand(0).number = copy->id;
    copy->operand(0).reg = nullptr;
    copy->useCountRaw = ctx.program->useCountBase;
    position.owner->insertInstructionBefore(&position, copy);
    copy->flags[0] |= INSTR_LIVE;
    for (int i = 1; i <= copy->srcCount; ++i) addReaderUse(copy->operand(i).definition, copy, ctx);
    return copy;
}

// Case 1: a move of S into some channels over P, where P passes S through
// in every channel the move writes, computes P itself.
bool propagateRepeatedPreviousValue(IrInstruction& user, int operandIndex, IrInstruction& read,
                                    IrInstruction& move, IrContext& ctx) {
    if (!move.hasPreviousValue() || !isIdentitySwizzle(move.operand(1).selector) ||
        !isUnmodifiedSource(move, 1) || writesConstantComponent(move.operand(0).selector) ||
        !belowLimit(ctx))
        return false;
    IrInstruction* source = move.operand(1).definition;
    IrInstruction* previous = move.previousValueDefinition();
    if (source == nullptr || previous == nullptr || !previousValuePassesThrough(move)) return false;
    const WriteMask moveMask = move.operand(0).selector;
    const WriteMask previousMask = previous->operand(0).selector;
    if (writeMasksOverlap(moveMask, previousMask) || previous->previousValueDefinition() != source)
        return false;
    // P's previous value must reach every channel the move writes as it is.
    const Swizzle q = previous->operand(previous->srcCount).selector;
    for (uint32_t c = 0; c < 4; ++c)
        if (!skips(moveMask, c) && selectorByte(q, c) != c) return false;

    countTransform(ctx.program, COUNT_MOVE_PROPAGATION);
    // The reader of the move: the user's operand, or the source of the MIX
    // the user reads.
    IrInstruction& reader = &read == &move ? user : read;
    const int index = &read == &move ? operandIndex : 1;
    readDefinition(reader, index, previous, previous->operand(0), ctx);
    releaseIfUnused(&move, ctx);
    return true;
}

// Where the fold must narrow an output write: the channels the user writes
// whose position reads a component that `read` leaves unwritten (without a
// previous value). Those channels carried no value; they are dropped from
// the user's write mask. Answers false when the user cannot be narrowed
// that way (not a move, or nothing would be left).
bool narrowOutputWrite(const IrInstruction& user, int operandIndex, const IrInstruction& read,
                       WriteMask* mask, ChannelFlags* dropped) {
    *mask = user.operand(0).selector;
    *dropped = 0;
    if ((user.flags[0] & INSTR_OUTPUT_WRITE) == 0 || read.hasPreviousValue()) return true;
    const WriteMask readMask = read.operand(0).selector;
    const Swizzle swizzle = user.operand(operandIndex).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint8_t k = selectorByte(swizzle, c);
        if (!writesPlainly(*mask, c) || k >= 4 || !skips(readMask, k)) continue;
        *mask = withSelectorByte(*mask, c, MASK_SKIPPED);
        *dropped = withSelectorByte(*dropped, c, 1);
    }
    if (*dropped == 0) return true;
    return user.category() == CATEGORY_MOVE && *mask != WRITE_MASK_NONE;
}

// The rewrite through a MIX W that reads the move M (W's source 1): W reads
// what M reads. D is M's source-1 definition.
namespace {

// M's definition D is no MIX: the MIX reads D directly, through M's
// swizzle composed with its own.
bool foldMoveOfValue(IrInstruction& user, IrInstruction& mix, IrInstruction& move,
                     IrInstruction& definition, IrContext& ctx) {
    const WriteMask moveMask = move.operand(0).selector;
    const Swizzle moveSwizzle = move.operand(1).selector;
    const Swizzle mixSwizzle = mix.operand(1).selector;
    Swizzle replaced = mixSwizzle;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t k = selectorByte(mixSwizzle, i);
        if (k == SWIZZLE_UNUSED) continue;
        if (k >= 4 || !writesPlainly(moveMask, k) || selectorByte(moveSwizzle, k) >= 4)
            return false;
        replaced = withSelectorByte(replaced, i, selectorByte(moveSwizzle, k));
    }
    countTransform(ctx.program, COUNT_MOVE_PROPAGATION);
    IrInstruction* source = &definition;
    IrOperand name = move.operand(1);
    if (isDuplicatedCategory(definition) && move.useCount(*ctx.program) > 1) {
        source = duplicatePerUserDefinition(definition, ctx, keepsUseLists(ctx));
        name = source->operand(0);
    }
    readDefinition(mix, 1, source, name, ctx);
    mix.operand(1).selector = replaced;
    replaceExtraSource(user, move, source, name, ctx);
    releaseIfUnused(&move, ctx);
    return true;
}

// Where each component the outer MIX takes from M comes from in the inner
// MIX D: D's value source (its component in *direct) or one of D's
// literals (*fromLiteral, with its value). False when a component has no
// such place.
bool traceComponentsThroughInnerMix(const IrInstruction& mix, const IrInstruction& move,
                                    const IrInstruction& definition, Swizzle* direct,
                                    bool fromLiteral[4], uint32_t literalValues[4]) {
    const WriteMask moveMask = move.operand(0).selector;
    const Swizzle moveSwizzle = move.operand(1).selector;
    const Swizzle mixSwizzle = mix.operand(1).selector;
    const WriteMask innerMask = definition.operand(0).selector;
    *direct = mixSwizzle;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t k = selectorByte(mixSwizzle, i);
        if (k == SWIZZLE_UNUSED) continue;
        // A component M does not write has no place in D: refused.
        if (k >= 4 || !writesPlainly(moveMask, k)) return false;
        const uint8_t p = selectorByte(moveSwizzle, k);
        if (p >= 4 || !writesPlainly(innerMask, p)) return false;
        const uint8_t fromValue = selectorByte(definition.operand(1).selector, p);
        if (fromValue != SWIZZLE_UNUSED) {
            if (fromValue > 4) return false;
            *direct = withSelectorByte(*direct, i, fromValue);
            continue;
        }
        bool found = false;
        for (int j = 2; j <= definition.srcCount && !found; ++j) {
            const uint8_t q = selectorByte(definition.operand(j).selector, p);
            if (q == SWIZZLE_UNUSED) continue;
            if (!readLiteralComponent(definition.operand(j).definition, q, &literalValues[i]))
                return false;
            found = true;
        }
        if (!found) return false;
        fromLiteral[i] = true;
        *direct = withSelectorByte(*direct, i, SWIZZLE_UNUSED);
    }
    return true;
}

// Component i of the MIX reads its literal value from a literal source it
// already has, or from one appended.
void readLiteralsInMix(IrInstruction& target, const bool fromLiteral[4],
                       const uint32_t literalValues[4], IrContext& ctx) {
    for (uint32_t i = 0; i < 4; ++i) {
        if (!fromLiteral[i]) continue;
        // Source 1 took position i before; no later source reads it yet.
        for (int s = 2; s <= target.srcCount; ++s)
            target.operand(s).selector =
                withSelectorByte(target.operand(s).selector, i, SWIZZLE_UNUSED);
        int chosen = 0;
        uint8_t component = 0;
        for (int s = 2; s <= target.srcCount && chosen == 0; ++s) {
            const IrInstruction* literal = target.operand(s).definition;
            if (literal == nullptr || !literal->isLiteralDeclaration()) continue;
            for (uint8_t q = 0; q < 4 && chosen == 0; ++q) {
                if (literal->isLiteralComponentDefined(q) &&
                    literal->literalValue(q) == literalValues[i]) {
                    chosen = s;
                    component = q;
                }
            }
        }
        if (chosen == 0) {
            chosen = target.srcCount + 1;
            setTrailingLiteralSource(target, literalValues[i], chosen, ctx);
            component = static_cast<uint8_t>(i);
        }
        IrOperand& o = target.operand(chosen);
        o.selector = withSelectorByte(o.selector, i, component);
    }
}

// D is a MIX too: each component W takes from M comes from D's value source
// or from one of D's literals, so the MIX (or its copy for this user) reads
// D's value source and those literals.
bool foldMoveOfMix(IrInstruction& user, int operandIndex, IrInstruction& mix, IrInstruction& move,
                   IrInstruction& definition, IrContext& ctx) {
    IrInstruction* inner = definition.operand(1).definition;
    if (inner == nullptr || mix.hasPreviousValue() || hasModifier(mix.operand(1)) ||
        definition.hasPreviousValue())
        return false;
    for (int j = 1; j <= definition.srcCount; ++j) {
        if (hasModifier(definition.operand(j))) return false;
        const IrInstruction* source = definition.operand(j).definition;
        if (j >= 2 && (source == nullptr || !source->isLiteralDeclaration())) return false;
    }
    Swizzle direct = SWIZZLE_NONE;
    uint32_t literalValues[4] = {};
    bool fromLiteral[4] = {};
    if (!traceComponentsThroughInnerMix(mix, move, definition, &direct, fromLiteral, literalValues))
        return false;

    countTransform(ctx.program, COUNT_MOVE_PROPAGATION);
    IrInstruction* target = &mix;
    if (mix.useCount(*ctx.program) > 1) {
        target = cloneInFrontOf(mix, user, REGTYPE_MIX, ctx);
        readDefinition(user, operandIndex, target, target->operand(0), ctx);
    }
    readLiteralsInMix(*target, fromLiteral, literalValues, ctx);
    readDefinition(*target, 1, inner, definition.operand(1), ctx);
    target->operand(1).selector = direct;
    replaceExtraSource(user, move, inner, definition.operand(1), ctx);
    releaseIfUnused(&move, ctx);
    return true;
}

}  // namespace

bool foldMoveThroughMix(IrInstruction& user, int operandIndex, IrInstruction& mix,
                        IrInstruction& move, IrContext& ctx) {
    IrInstruction* definition = move.operand(1).definition;
    if (definition == nullptr || user.isPhi()) return false;
    if (definition->category() != CATEGORY_MIX)
        return foldMoveOfValue(user, mix, move, *definition, ctx);
    return foldMoveOfMix(user, operandIndex, mix, move, *definition, ctx);
}

// Operand `operandIndex` of the user reads the move M, or a MIX reading M:
// the user (or the MIX) reads M's source-1 definition D instead; `swizzle`
// maps M's components to D's. On success the user's write mask becomes
// `mask`.
bool foldMoveIntoUser(IrInstruction& user, int operandIndex, IrInstruction& move, Swizzle swizzle,
                      WriteMask mask, ChannelFlags dropped, IrContext& ctx) {
    if ((move.flags[0] & INSTR_KEEP) != 0 || user.category() == CATEGORY_UNREWRITTEN) return false;
    IrInstruction* read = user.operand(operandIndex).definition;
    IrInstruction* definition = move.operand(1).definition;
    IrOperand& operand = user.operand(operandIndex);
    Swizzle composed = composeSwizzles(InnerSwizzle{swizzle}, OuterSwizzle{operand.selector});
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(dropped, c) != 0) composed = withSelectorByte(composed, c, SWIZZLE_UNUSED);
    if (ctx.target != nullptr &&
        !ctx.target->acceptsSwizzledSource(user, operandIndex, definition, composed))
        return false;

    if (read != &move) {
        // Through a MIX: the MIX's source cannot carry the move's modifiers.
        if (hasModifier(move.operand(1))) return false;
        if (!foldMoveThroughMix(user, operandIndex, *read, move, ctx)) return false;
        user.operand(0).selector = mask;
        return true;
    }

    const bool absUser = operand.absolute();
    const bool negUser = operand.negated();
    const bool absMove = move.operand(1).absolute();
    const bool negMove = move.operand(1).negated() && !absUser;
    const bool abs = absUser || absMove;
    const bool negate = negUser != negMove;
    if (ctx.target != nullptr &&
        !ctx.target->acceptsSourceWithModifiers(user, operandIndex, definition, negate, abs))
        return false;
    const bool extras = move.hasExtraSources();
    const uint32_t userCategory = user.category();
    if (extras && (user.isPhi() || (userCategory >= 24 && userCategory <= 26))) return false;

    countTransform(ctx.program, COUNT_MOVE_PROPAGATION);
    IrInstruction* source = definition;
    IrOperand name = move.operand(1);
    if (definition != nullptr) {
        if (isDuplicatedCategory(*definition) && move.useCount(*ctx.program) > 1) {
            source = duplicatePerUserDefinition(*definition, ctx, keepsUseLists(ctx));
            name = source->operand(0);
        } else if (definition->isResourceIndexLoad() && definition->owner != user.owner) {
            source = cloneInFrontOf(*definition, user, definition->operand(0).kind, ctx);
            name = source->operand(0);
        }
    }
    readDefinition(user, operandIndex, source, name, ctx);
    if (extras) {
        for (int i = move.fixedSourceCount() + 1; i <= lastOwnSource(move); ++i) {
            IrInstruction* extra = move.operand(i).definition;
            if (user.appendSource(extra, ctx) != 0) addReaderUse(extra, &user, ctx);
        }
    }
    IrOperand& updated = user.operand(operandIndex);
    updated.selector = composed;
    updated.setFlags(OPERAND_ABS, abs);
    updated.setFlags(OPERAND_NEGATE, negate);
    user.operand(0).selector = mask;
    releaseIfUnused(&move, ctx);
    return true;
}

// Case 2: operand `operandIndex` is one of the user's sources.
bool propagateIntoSource(IrInstruction& user, int operandIndex, IrInstruction& read,
                         IrInstruction& move, IrContext& ctx) {
    if (move.saturate != 0 || move.outputShift != 0 ||
        writesConstantComponent(move.operand(0).selector) || move.operandRelativeMode(0) != 0)
        return false;
    IrInstruction* definition = move.operand(1).definition;
    const IrOperand& moveSource = move.operand(1);
    if (user.isPhi() && (!isIdentitySwizzle(moveSource.selector) || definition == nullptr ||
                         !definition->hasRegisterResult() || hasModifier(moveSource)))
        return false;
    if (user.category() == CATEGORY_MIX) return false;
    const uint32_t userCategory = user.category();
    const bool indexOperand = operandIndex == 2 && userCategory >= 39 && userCategory <= 43;
    if (!indexOperand && user.isFetchOrMemoryOperation()) {
        const uint32_t kind = definition != nullptr ? definition->operand(0).kind : moveSource.kind;
        if (isDuplicatedCategory(definition) || RegisterTypeTable::isConstantFile(kind))
            return false;
    }
    if (!belowLimit(ctx)) return false;

    const WriteMask moveMask = move.operand(0).selector;
    // The components of M that the user's operand reads (through the MIX
    // when it reads one).
    const ChannelFlags readOfMove = readComponents(
        &read == &move ? user.operand(operandIndex).selector : read.operand(1).selector);
    Swizzle swizzle = moveSource.selector;
    if (IrInstruction* previous = move.previousValueDefinition()) {
        if (!previousValuePassesThrough(move)) return false;
        if (previous == definition && !hasModifier(moveSource)) {
            // The move's unwritten channels hold D's own components.
            for (uint32_t c = 0; c < 4; ++c)
                if (skips(moveMask, c)) swizzle = withSelectorByte(swizzle, c, c);
        } else {
            if (previous->category() != CATEGORY_MOVE ||
                previous->operand(1).definition != definition ||
                previous->operand(1).absolute() != moveSource.absolute() ||
                previous->operand(1).negated() != moveSource.negated() ||
                hasSaturateOrShift(*previous))
                return false;
            const WriteMask previousMask = previous->operand(0).selector;
            for (uint32_t c = 0; c < 4; ++c) {
                if (selectorByte(readOfMove, c) == 0 || !skips(moveMask, c)) continue;
                const uint8_t k = selectorByte(previous->operand(1).selector, c);
                if (!writesPlainly(previousMask, c) || k >= 4) return false;
                swizzle = withSelectorByte(swizzle, c, k);
            }
            if (user.isPhi() && !isIdentitySwizzle(swizzle)) return false;
        }
    }
    WriteMask mask;
    ChannelFlags dropped;
    if (!narrowOutputWrite(user, operandIndex, read, &mask, &dropped)) return false;
    return foldMoveIntoUser(user, operandIndex, move, swizzle, mask, dropped, ctx);
}

// Case 3: the user's previous-value operand is a move of a whole register.
bool propagateIntoPreviousValue(IrInstruction& user, int operandIndex, IrInstruction& move,
                                IrContext& ctx) {
    if (!user.hasPreviousValue() || operandIndex != user.srcCount ||
        user.operand(operandIndex).definition != &move)
        return false;
    IrInstruction* source = move.operand(1).definition;
    if (move.hasPreviousValue() || !isUnmodifiedSource(move, 1) ||
        writesConstantComponent(move.operand(0).selector) || move.operandRelativeMode(0) != 0 ||
        source == nullptr || !source->hasRegisterResult() ||
        !isIdentitySwizzle(move.operand(1).selector) || isDuplicatedCategory(*source) ||
        !belowLimit(ctx))
        return false;
    countTransform(ctx.program, COUNT_MOVE_PROPAGATION);
    if (move.useCount(*ctx.program) > 1) {
        readDefinition(user, operandIndex, source, move.operand(1), ctx);
        return true;
    }

    // One move of the same value over the other channels: one move writing
    // both. Every channel the user skips must take the move's own component
    // there (or nothing), so that dropping the previous value loses nothing.
    const WriteMask userMask = user.operand(0).selector;
    const WriteMask moveMask = move.operand(0).selector;
    const Swizzle q = user.operand(user.srcCount).selector;
    bool merge = user.category() == CATEGORY_MOVE && user.operand(1).definition == source &&
                 user.saturate == move.saturate && user.outputShift == move.outputShift &&
                 user.operand(1).negated() == move.operand(1).negated() &&
                 user.operand(1).absolute() == move.operand(1).absolute() &&
                 !user.hasExtraSources();
    for (uint32_t c = 0; c < 4 && merge; ++c) {
        const uint8_t k = selectorByte(q, c);
        if (skips(userMask, c) && k != c && k != SWIZZLE_UNUSED) merge = false;
    }
    if (!merge) {
        readDefinition(user, operandIndex, source, move.operand(1), ctx);
        releaseIfUnused(&move, ctx);
        return true;
    }
    Swizzle swizzle = user.operand(1).selector;
    for (uint32_t c = 0; c < 4; ++c)
        if (skips(userMask, c) && writesPlainly(moveMask, c))
            swizzle = withSelectorByte(swizzle, c, selectorByte(move.operand(1).selector, c));
    user.operand(1).selector = swizzle;
    user.operand(0).selector = mergeWriteMasks(moveMask, userMask);
    const bool lists = keepsUseLists(ctx);
    user.removePreviousValueOperand(lists, ctx);
    if (!lists) move.dropUse();
    // The move goes with its read of the source.
    releaseIfUnused(&move, ctx);
    return true;
}

}  // namespace

bool propagateMoveIntoUser(IrInstruction& user, int operandIndex, IrInstruction& instruction,
                           IrContext& ctx, bool* changed) {
    if (ctx.program == nullptr || operandIndex < 1 || operandIndex > user.srcCount ||
        user.operand(operandIndex).definition != &instruction)
        return false;
    IrInstruction* move =
        instruction.category() == CATEGORY_MIX ? instruction.operand(1).definition : &instruction;
    if (move == nullptr || move->category() != CATEGORY_MOVE ||
        !RegisterTypeTable::isGeneralRegister(move->operand(0).kind))
        return false;
    // A register indexed by a loop's counter is read through the counter of
    // the loop the reading instruction runs in, whichever loop the index was
    // taken in: read in an inner loop's body, it would take the inner loop's
    // counter. The move stays in its block and carries the value to readers
    // in other blocks.
    if (isLoopIndexedRegister(move->operand(1)) && user.owner != move->owner) return false;
    bool done = propagateRepeatedPreviousValue(user, operandIndex, instruction, *move, ctx);
    if (!done) {
        if (operandIndex <= user.fixedSourceCount())
            done = propagateIntoSource(user, operandIndex, instruction, *move, ctx);
        else if (&instruction == move)
            done = propagateIntoPreviousValue(user, operandIndex, *move, ctx);
    }
    if (done && changed != nullptr) *changed = true;
    return done;
}

}  // namespace zel
