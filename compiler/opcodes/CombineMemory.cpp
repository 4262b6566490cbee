// Combine hooks of the texture fetches with a reducible coordinate, of the
// load and store, and of the memory access; the load and store's address
// normalisation.
//
// A fetch whose last coordinate component is the constant 0.0 becomes the
// shorter fetch the target implements; a load or store whose address is
// x + o with x proven non-negative and o a non-negative literal takes o as
// its immediate offset; the address normalisation moves the computation of
// a load or store address into component x.
//
// Requires: the linked form of the IR (the address rules enumerate users
// through the use lists). Changes: the instruction, the definitions it
// absorbs (released when they lose their last use) and the program's
// transform counters. A rule that finds a condition false changes nothing.
#include <cstdint>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/HookInstall.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Per-channel words of a load or store naming its immediate offset: the
// register kind of the offset and its value.
constexpr int OFFSET_KIND_WORD = 4;
constexpr int OFFSET_VALUE_WORD = 5;

// Channel c of the instruction's destination is written plainly.
bool writesChannel(const IrInstruction& instruction, int32_t c) {
    return c >= 0 && c < 4 &&
           selectorByte(instruction.operand(0).selector, static_cast<uint32_t>(c)) == MASK_WRITTEN;
}

// Fetches ------------------------------------------------------------------------

// A fetch whose fourth coordinate component is a move of +0.0 or -0.0
// becomes the reduced fetch the target implements; for the fetches that
// keep their third coordinate it moves into the fourth position.
bool reduceFetchLastCoordinate(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t reduced = reducedFetchOpcode(instruction.opcode());
    if (ctx.target == nullptr || !ctx.target->supportsOpcode(reduced)) return false;
    const Swizzle coordinate = instruction.operand(1).selector;
    int component = selectorByte(coordinate, 3);
    IrInstruction* source = instruction.operandDefinition(1);
    if (component > 3 || source == nullptr) return false;
    const IrInstruction* move = findComponentDefinition(source, &component);
    if (move == nullptr || move->category() != 21) return false;
    uint32_t word = 0;
    if (!readLiteralComponent(
            move->operandDefinition(1),
            selectorByte(move->operand(1).selector, static_cast<uint32_t>(component)), &word) ||
        !isZeroWord(word))
        return false;
    OpcodeDescriptor* descriptor = OpcodeTable::find(reduced);
    if (descriptor == nullptr) return false;
    const bool keepsThird = reducedFetchKeepsThirdCoordinate(*instruction.descriptor);
    // The opcode changes, the operands stay.
    instruction.descriptor = descriptor;
    Swizzle s = coordinate;
    if (keepsThird) {
        s = withSelectorByte(s, 3, selectorByte(s, 2));
        s = withSelectorByte(s, 2, SWIZZLE_UNUSED);
    } else {
        s = withSelectorByte(s, 3, SWIZZLE_UNUSED);
    }
    instruction.operand(1).selector = s;
    countTransform(ctx.program, COUNT_FETCH_COORDINATE_REDUCED);
    return true;
}

uint32_t fetchCombineHook(const OpcodeDescriptor&, IrInstruction*, int, IrInstruction& instruction,
                          IrContext& ctx) {
    reduceFetchLastCoordinate(instruction, ctx);
    return 0;
}

// Load and store offsets ------------------------------------------------------------------

// The non-negativity proof: a worklist of (instruction, component) pairs,
// each visited once, over literals, integer adds and multiplies, phis and
// bare moves.
class NonNegativeProof {
public:
    explicit NonNegativeProof(IrContext& ctx) : ctx_(ctx) {}

    bool holdsFor(IrInstruction* start, uint32_t component) {
        const int32_t counter = ctx_.instructionCounter;
        // Four bits per instruction id; a session that has numbered more
        // instructions than that can index is not searched.
        if (counter <= 0 || counter > 0x0FFFFFFF) return false;
        const uint32_t bits = static_cast<uint32_t>(counter) * 4u;
        visited_ = BitVector::initIn(ctx_.alloc(IR_POOL_PASS, BitVector::bytesFor(bits)), bits);
        instructions_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
        components_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
        push(start, component);
        while (!instructions_->empty()) {
            IrInstruction* g = static_cast<IrInstruction*>(instructions_->popBack());
            const uint32_t m = components_->wordAt(components_->size() - 1);
            components_->popBack();
            if (g->id < 0 || g->id >= counter) return false;
            const uint32_t key = static_cast<uint32_t>(g->id) * 4u + m;
            if (visited_->test(key)) continue;
            if (g->hasPreviousValue()) return false;
            visited_->set(key);
            if (!visit(*g, m)) return false;
        }
        return true;
    }

private:
    void push(IrInstruction* instruction, uint32_t component) {
        instructions_->push(instruction);
        components_->pushWord(component);
    }

    bool visit(const IrInstruction& g, uint32_t m) {
        if (g.isLiteralDeclaration()) {
            uint32_t word = 0;
            return readLiteralComponent(&g, m, &word) && (word & SIGN_BIT) == 0;
        }
        const uint32_t op = g.opcode();
        // A sign-bit modifier on an integer operand is no negation but can
        // make any word negative, so the arithmetic must read plain words.
        const bool arithmetic = op == OP_IADD || op == OP_IMUL;
        if (!arithmetic && op != OP_PHI && !isBareMove(g)) return false;
        for (int i = 1; i <= g.srcCount; ++i) {
            IrInstruction* d = g.operandDefinition(i);
            if (d == nullptr) return false;
            if (arithmetic && g.hasSourceModifier(i)) return false;
            const uint32_t c = selectorByte(g.operand(i).selector, m);
            if (c > 3) return false;
            const bool written = d->isLiteralDeclaration()
                                     ? d->isLiteralComponentDefined(static_cast<int>(c))
                                     : writesChannel(*d, static_cast<int32_t>(c));
            if (!written) return false;
            push(d, c);
        }
        return true;
    }

    IrContext& ctx_;
    BitVector* visited_ = nullptr;
    IrPtrVector* instructions_ = nullptr;
    IrPtrVector* components_ = nullptr;
};

// a[v + o] with v proven non-negative and o a non-negative literal becomes
// a[v] with immediate offset o (added to an offset the instruction already
// has).
bool foldNonNegativeAddressOffset(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* add = instruction.operandDefinition(2);
    const IrOperand& address = instruction.operand(2);
    if (add == nullptr || add->opcode() != OP_IADD || replicatedComponent(address.selector) != 0 ||
        address.negated() || address.absolute() || !writesChannel(*add, 0))
        return false;
    int v = 0;
    if (add->operandDefinition(2) != nullptr && add->operandDefinition(2)->hasRegisterResult())
        v = 2;
    else if (add->operandDefinition(1) != nullptr && add->operandDefinition(1)->hasRegisterResult())
        v = 1;
    else
        return false;
    const int k = 3 - v;
    const IrOperand variable = add->operand(v);
    const IrOperand constant = add->operand(k);
    if (selectorByte(variable.selector, 0) != 0 || add->hasSourceModifier(v) ||
        add->hasSourceModifier(k))
        return false;
    // Only a literal is a known offset; any other constant side would be
    // dropped from the address.
    uint32_t offset = 0;
    if (!readLiteralComponent(constant.definition, selectorByte(constant.selector, 0), &offset) ||
        (offset & SIGN_BIT) != 0)
        return false;
    // An offset folded earlier stays part of the address.
    uint32_t base = 0;
    const uint32_t kind = instruction.perChannel[OFFSET_KIND_WORD];
    if (kind == REGTYPE_LOAD_STORE_OFFSET)
        base = instruction.perChannel[OFFSET_VALUE_WORD];
    else if (kind != 0)
        return false;
    if ((base & SIGN_BIT) != 0 || offset > 0x7FFFFFFFu - base) return false;

    NonNegativeProof proof(ctx);
    if (!proof.holdsFor(add, 0)) return false;

    countTransform(ctx.program, COUNT_ADDRESS_OFFSET_FOLDED);
    const Swizzle s =
        composeSwizzles(InnerSwizzle{variable.selector}, OuterSwizzle{address.selector});
    relinkSource(instruction, 2, variable.definition, ctx);
    instruction.operand(2).selector = s;
    instruction.perChannel[OFFSET_VALUE_WORD] = base + offset;
    instruction.perChannel[OFFSET_KIND_WORD] = REGTYPE_LOAD_STORE_OFFSET;
    releaseIfUnused(add, ctx);
    return true;
}

uint32_t loadStoreCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                              IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_ADDRESS_OFFSET) &&
        foldNonNegativeAddressOffset(instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

// Address normalisation -------------------------------------------------------------------

// Moves the computation of a load or store address into component x: walks
// from the address definition through bare moves and at most one integer
// add of a literal to the instruction G that computes the address, then
// makes G (and the add) produce it in x, retargeting their readers.
class AddressMove {
public:
    AddressMove(IrInstruction& access, IrContext& ctx) : access_(access), ctx_(ctx) {}

    // The instruction whose component x now holds the address; `start`
    // when nothing could be moved.
    IrInstruction* run(IrInstruction* start) {
        start_ = start;
        if (!ctx_.program->keepsUseLists() || !walk()) return start_;
        return isVectorAluInstruction(ctx_, *g_) ? moveVectorResult() : moveReplicatedResult();
    }

private:
    // Step 1: the walk. False when the address stays where it is.
    bool walk() {
        IrInstruction* x = start_;
        IrInstruction* from = nullptr;
        int32_t c = 0;
        for (int steps = 0; x != nullptr && steps < 4096; ++steps) {
            if (isBareMove(*x)) {
                const uint32_t next =
                    selectorByte(x->operand(1).selector, static_cast<uint32_t>(c));
                if (!writesChannel(*x, c) || next > 3) return false;
                from = x;
                c = static_cast<int32_t>(next);
                x = x->operandDefinition(1);
                continue;
            }
            if (x->opcode() == OP_IADD && add_ == nullptr) {
                if (!x->hasSingleUse(*ctx_.program) && !writesChannel(*x, 0)) return false;
                const bool writesX = writesChannel(*x, 0);
                int literalSide = 0;
                if (isLiteral(*x, 1) && !(writesX && isIdentitySwizzle(x->operand(2).selector)))
                    literalSide = 1;
                else if (isLiteral(*x, 2) &&
                         !(writesX && isIdentitySwizzle(x->operand(1).selector)))
                    literalSide = 2;
                if (literalSide != 0) {
                    const int walkSide = 3 - literalSide;
                    const uint32_t next =
                        selectorByte(x->operand(walkSide).selector, static_cast<uint32_t>(c));
                    if (!writesChannel(*x, c) || next > 3) return false;
                    add_ = x;
                    addFrom_ = from;
                    addChannel_ = c;
                    walkSide_ = walkSide;
                    from = x;
                    c = static_cast<int32_t>(next);
                    x = x->operandDefinition(walkSide);
                    continue;
                }
            }
            break;
        }
        if (x == nullptr || !writesChannel(*x, c)) return false;
        g_ = x;
        from_ = from;
        c_ = c;
        return true;
    }

    static bool isLiteral(const IrInstruction& instruction, int i) {
        const IrInstruction* d = instruction.operandDefinition(i);
        return d != nullptr && d->isLiteralDeclaration();
    }

    // Step 2: whether every reader of `x` allows the move. The walk's own
    // reader of x is allowed when it has at most one use; the access itself
    // is relinked; a vector ALU reader whose previous-value operand is not x
    // is allowed when it reads only components that survive (`only` >= 0:
    // that component alone survives); with xReaders, a reader that reads x
    // in component x alone (or nothing) is allowed.
    bool usersAllow(IrInstruction& x, IrInstruction* from, bool xReaders, int32_t only) {
        IrPtrVector* uses = x.uses;
        if (uses == nullptr) return true;
        for (uint32_t u = 0; u < uses->size(); ++u) {
            IrInstruction* user = uses->get<IrInstruction>(u);
            if (user == &access_) continue;
            if (user == from && user->useCount(*ctx_.program) <= 1) continue;
            if (isVectorAluInstruction(ctx_, *user) && !readsAsPreviousValue(*user, x) &&
                (only < 0 || readsOnly(*user, x, static_cast<uint32_t>(only))))
                continue;
            if (xReaders && readsOnly(*user, x, 0)) continue;
            return false;
        }
        return true;
    }

    static bool readsAsPreviousValue(const IrInstruction& user, const IrInstruction& x) {
        return user.hasPreviousValue() && user.operand(user.srcCount).definition == &x;
    }

    // Every source of `user` that reads x reads component k or nothing.
    static bool readsOnly(const IrInstruction& user, const IrInstruction& x, uint32_t k) {
        for (int i = 1; i <= user.srcCount; ++i) {
            if (user.operand(i).definition != &x) continue;
            const Swizzle s = user.operand(i).selector;
            for (uint32_t p = 0; p < 4; ++p) {
                const uint32_t b = selectorByte(s, p);
                if (b != SWIZZLE_UNUSED && b != k) return false;
            }
        }
        return true;
    }

    // Every position of every reader of x that reads component k reads x
    // instead.
    void retarget(IrInstruction& x, uint32_t k) {
        if (k == 0 || x.uses == nullptr) return;
        IrPtrVector* uses = x.uses;
        for (uint32_t u = 0; u < uses->size(); ++u) {
            IrInstruction* user = uses->get<IrInstruction>(u);
            if (uses->indexOf(user) != static_cast<int32_t>(u)) continue;  // seen
            for (int i = 1; i <= user->srcCount; ++i) {
                IrOperand& o = user->operand(i);
                if (o.definition != &x) continue;
                for (uint32_t p = 0; p < 4; ++p)
                    if (selectorByte(o.selector, p) == k)
                        o.selector = withSelectorByte(o.selector, p, 0);
            }
        }
    }

    // G writes its value in x instead of channel c.
    void moveChannelToX(bool moveSources) {
        const uint32_t c = static_cast<uint32_t>(c_);
        IrOperand& destination = g_->operand(0);
        destination.selector = withSelectorByte(destination.selector, 0, MASK_WRITTEN);
        destination.selector = withSelectorByte(destination.selector, c, MASK_SKIPPED);
        if (!moveSources) return;
        const int32_t fixed = g_->fixedSourceCount();
        for (int i = 1; i <= fixed; ++i) {
            IrOperand& o = g_->operand(i);
            o.selector = withSelectorByte(o.selector, 0, selectorByte(o.selector, c));
            o.selector = withSelectorByte(o.selector, c, SWIZZLE_UNUSED);
        }
    }

    // The add computes literal + G.x in its channel x alone.
    IrInstruction* rewriteAdd() {
        const uint32_t a = static_cast<uint32_t>(addChannel_);
        const int literalSide = 3 - walkSide_;
        if (add_->operandDefinition(walkSide_) != g_) {
            const IrOperand kept = add_->operand(walkSide_);
            relinkSource(*add_, walkSide_, g_, ctx_);
            add_->operand(walkSide_).copyModifiersAndSwizzle(kept);
        }
        IrOperand& walkOperand = add_->operand(walkSide_);
        walkOperand.selector = withSelectorByte(walkOperand.selector, 0, 0);
        if (a != 0) {
            walkOperand.selector = withSelectorByte(walkOperand.selector, a, SWIZZLE_UNUSED);
            IrOperand& literalOperand = add_->operand(literalSide);
            literalOperand.selector = withSelectorByte(literalOperand.selector, 0,
                                                       selectorByte(literalOperand.selector, a));
            literalOperand.selector = withSelectorByte(literalOperand.selector, a, SWIZZLE_UNUSED);
        }
        add_->operand(0).selector = WRITE_MASK_X;
        return add_;
    }

    // A reader of G that is not the walk (or the access) would see the
    // address move; the readers of the add see its other channels go.
    bool addUsersAllow() {
        return add_ == nullptr || usersAllow(*add_, addFrom_, false, addChannel_);
    }

    // Step 3: G is a vector ALU instruction.
    IrInstruction* moveVectorResult() {
        const bool writesX = writesChannel(*g_, 0);
        if (writesX) {
            for (int i = 1; i <= g_->srcCount; ++i) {
                const Swizzle s = g_->operand(i).selector;
                if (selectorByte(s, 0) != selectorByte(s, static_cast<uint32_t>(c_))) return start_;
            }
            if (c_ == 0 && (add_ == nullptr || addChannel_ == 0))
                return add_ != nullptr ? add_ : g_;
        } else if (!previousValueSkipsX()) {
            return start_;
        }
        if (!usersAllow(*g_, from_, writesX, -1) || !addUsersAllow()) return start_;
        retarget(*g_, static_cast<uint32_t>(c_));
        if (add_ != nullptr) retarget(*add_, static_cast<uint32_t>(addChannel_));
        if (c_ != 0 && !writesX) moveChannelToX(true);
        return add_ != nullptr ? rewriteAdd() : g_;
    }

    // Step 4: G computes one value and replicates it into its channels.
    IrInstruction* moveReplicatedResult() {
        if (!opcodeReplicatesResult(g_->opcode(), ctx_)) return start_;
        if (writesChannel(*g_, 0)) {
            if (add_ == nullptr) return g_;
            // Without the add's readers moving, the address keeps its add.
            if (!addUsersAllow()) return start_;
            retarget(*add_, static_cast<uint32_t>(addChannel_));
            return rewriteAdd();
        }
        if (!previousValueSkipsX() || !usersAllow(*g_, from_, false, -1) || !addUsersAllow())
            return start_;
        retarget(*g_, static_cast<uint32_t>(c_));
        if (add_ != nullptr) retarget(*add_, static_cast<uint32_t>(addChannel_));
        if (c_ != 0) moveChannelToX(false);
        return add_ != nullptr ? rewriteAdd() : g_;
    }

    bool previousValueSkipsX() const {
        return !g_->hasPreviousValue() ||
               selectorByte(g_->operand(g_->srcCount).selector, 0) == SWIZZLE_UNUSED;
    }

    IrInstruction& access_;
    IrContext& ctx_;
    IrInstruction* start_ = nullptr;
    IrInstruction* g_ = nullptr;     // the instruction computing the address
    IrInstruction* from_ = nullptr;  // the walk's reader of G (null when G is the start)
    int32_t c_ = 0;                  // G's component holding the address
    IrInstruction* add_ = nullptr;   // the integer add of a literal taken on the walk
    IrInstruction* addFrom_ = nullptr;
    int32_t addChannel_ = 0;  // the add's own channel holding the address
    int walkSide_ = 0;        // the add's source the walk went on through
};

int loadStoreNormaliseIndexSource(const OpcodeDescriptor&, IrInstruction& instruction,
                                  IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_ADDRESS_OFFSET)) return 0;
    IrInstruction* d = instruction.operandDefinition(2);
    // The walk starts at the component the access reads, x.
    if (d == nullptr || selectorByte(instruction.operand(2).selector, 0) != 0) return 0;
    AddressMove move(instruction, ctx);
    IrInstruction* n = move.run(d);
    if (n != d) relinkSource(instruction, 2, n, ctx);
    return 0;
}

// Memory accesses -------------------------------------------------------------------------------

// Per-channel word of a paired store: the distance of its two addresses in
// words.
constexpr int PAIR_DISTANCE_WORD = 9;
// Addresses of a pair lie less than this many bytes apart.
constexpr int64_t PAIR_RANGE = 256;

// Where a store's address (source 1 of OP_371) comes from: a constant, or a
// base value plus a constant (an integer add of a literal to a definition
// read in one component, without modifiers).
struct MemoryAddress {
    bool constant = false;  // the address is `offset` itself
    bool based = false;     // the address is base.component + `offset`
    const IrInstruction* base = nullptr;
    uint32_t component = 0;
    int64_t offset = 0;
};

// The literal word that position `position` of source i of `instruction`
// reads, when the source reads a constant-file literal without modifiers.
bool knownConstant(const IrInstruction& instruction, int i, uint32_t position, uint32_t* word) {
    const IrOperand& o = instruction.operand(i);
    if (o.definition == nullptr || o.negated() || o.absolute()) return false;
    const uint32_t kind = o.definition->operand(0).kind;
    if (kind >= REGISTER_TYPE_COUNT || !RegisterTypeTable::isConstantFile(kind)) return false;
    return readLiteralComponent(o.definition, selectorByte(o.selector, position), word);
}

// The address source 1 of a store reads in its position x.
MemoryAddress memoryAddressOf(const IrInstruction& access) {
    MemoryAddress a;
    uint32_t word = 0;
    if (knownConstant(access, 1, 0, &word)) {
        a.constant = true;
        a.offset = static_cast<int32_t>(word);
        return a;
    }
    const IrOperand& address = access.operand(1);
    const IrInstruction* add = address.definition;
    if (add == nullptr || address.negated() || address.absolute()) return a;
    const uint32_t c = selectorByte(address.selector, 0);
    if (add->opcode() == OP_IADD && c < 4 && writesChannel(*add, static_cast<int32_t>(c)) &&
        !hasSaturateOrShift(*add) && add->operand(1).definition != nullptr &&
        !add->hasSourceModifier(1) && knownConstant(*add, 2, c, &word) &&
        selectorByte(add->operand(1).selector, c) < 4) {
        a.based = true;
        a.base = add->operand(1).definition;
        a.component = selectorByte(add->operand(1).selector, c);
        a.offset = static_cast<int32_t>(word);
    }
    return a;
}

// Whether `address` (based) adds its constant to what source 1 of `store`
// reads at x: the same definition and component, without modifiers.
bool addsToAddressOf(const MemoryAddress& address, const IrInstruction& store) {
    const IrOperand& o = store.operand(1);
    return address.based && o.definition != nullptr && o.definition == address.base &&
           !o.negated() && !o.absolute() && selectorByte(o.selector, 0) == address.component;
}

// Whether the only reader of `previous` is the chain link (source 3) of
// `access`, so that nothing else sees memory between the two stores.
bool onlyReaderIsChainLink(const IrInstruction& previous, const IrInstruction& access,
                           const IrContext& ctx) {
    if (previous.useCount(*ctx.program) != 1) return false;
    if (previous.uses != nullptr && ctx.program->keepsUseLists() &&
        (previous.uses->size() != 1 || previous.uses->at(0) != &access))
        return false;
    for (int i = 1; i <= access.srcCount; ++i)
        if (access.operand(i).definition == &previous && i != 3) return false;
    return true;
}

// Pairs a store into memory (OP_371: address in source 1, data in source
// 2, the previous access of its chain in source 3) with the store it is
// chained after when their addresses lie close: the two become one paired
// store (OP_372: the lower address in source 1, its data in source 2, the
// data at the higher address in source 3, their distance in words in
// per-channel word 9, the earlier store's own previous access in source 4)
// and the earlier store goes.
//
// The earlier store's write moves to the later one's place, so the pair is
// formed only when that cannot be seen: both stores are in the same block
// with the earlier one first, write the same destination the same way, and
// nothing but the later store's chain link reads the earlier one. The
// distance must be a whole number of words above 0: the paired store writes
// its second value that many words above the first.
bool pairMemoryAccesses(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* previous = instruction.previousAccessDefinition();
    if (previous == nullptr || previous->opcode() != OP_371 || !previous->isLive() ||
        previous == &instruction || instruction.srcCount < 3 || previous->srcCount < 2)
        return false;
    if (previous->owner == nullptr || previous->owner != instruction.owner ||
        !previous->dominates(instruction) || !onlyReaderIsChainLink(*previous, instruction, ctx))
        return false;
    const IrOperand& d1 = instruction.operand(0);
    const IrOperand& d0 = previous->operand(0);
    if (d1.kind != d0.kind || d1.number != d0.number || d1.selector != d0.selector ||
        hasSaturateOrShift(instruction) || hasSaturateOrShift(*previous) ||
        (previous->flags[0] & INSTR_NEEDED) != 0)
        return false;

    const MemoryAddress mine = memoryAddressOf(instruction);
    const MemoryAddress theirs = memoryAddressOf(*previous);
    int64_t myOffset = 0;
    int64_t theirOffset = 0;
    if ((mine.constant && theirs.constant) ||
        (mine.based && theirs.based && mine.base == theirs.base &&
         mine.component == theirs.component)) {
        myOffset = mine.offset;
        theirOffset = theirs.offset;
    } else if (addsToAddressOf(mine, *previous) && mine.offset >= 0 && mine.offset < PAIR_RANGE) {
        // This store's base is the earlier store's address itself.
        myOffset = mine.offset;
        theirOffset = 0;
    } else {
        return false;
    }
    const int64_t distance =
        myOffset > theirOffset ? myOffset - theirOffset : theirOffset - myOffset;
    if (distance == 0 || distance >= PAIR_RANGE || distance % 4 != 0) return false;

    countTransform(ctx.program, COUNT_MEMORY_ACCESSES_PAIRED);
    IrInstruction* const myAddress = instruction.operand(1).definition;
    // OP_372 has one more fixed source: the chain link moves to source 4.
    instruction.changeOpcode(OP_372, ctx);
    IrOperand& third = instruction.operand(3);
    third.clear();
    third.selector = SWIZZLE_IDENTITY;
    const IrOperand theirAddress = previous->operand(1);
    const IrOperand theirData = previous->operand(2);
    if (myOffset > theirOffset) {
        const IrOperand myData = instruction.operand(2);
        setSourceOperand(instruction, 3, myData.definition, myData.selector, myData.absolute(),
                         myData.negated(), ctx);
        setSourceOperand(instruction, 2, theirData.definition, theirData.selector,
                         theirData.absolute(), theirData.negated(), ctx);
        setSourceOperand(instruction, 1, theirAddress.definition, theirAddress.selector,
                         theirAddress.absolute(), theirAddress.negated(), ctx);
    } else {
        setSourceOperand(instruction, 3, theirData.definition, theirData.selector,
                         theirData.absolute(), theirData.negated(), ctx);
    }
    instruction.perChannel[PAIR_DISTANCE_WORD] = static_cast<uint32_t>(distance / 4);
    // The earlier store's own previous access is the pair's.
    IrInstruction* earlier = previous->srcCount >= 3 ? previous->operand(3).definition : nullptr;
    relinkSource(instruction, 4, earlier, ctx);
    if (earlier == nullptr) {
        instruction.operand(4).clear();
        instruction.srcCount = 3;
    }
    // The earlier store goes; address computations nothing reads any more
    // go with it.
    IrInstruction* dropped[2] = {previous->operand(1).definition, myAddress};
    for (int i = 1; i <= previous->srcCount; ++i) relinkSource(*previous, i, nullptr, ctx);
    previous->remove(ctx);
    for (IrInstruction* d : dropped) releaseIfUnused(d, ctx);
    return true;
}

uint32_t memoryAccessCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                                 IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_PAIR_MEMORY_ACCESSES)) pairMemoryAccesses(instruction, ctx);
    return 0;
}

}  // namespace

void installMemoryCombineHooks(OpcodeHooks* slots) {
    for (uint32_t id : REDUCIBLE_FETCH_OPCODES) slots[id].combineHook = fetchCombineHook;
    for (uint32_t id : {OP_LOAD, OP_STORE}) {
        slots[id].combineHook = loadStoreCombineHook;
        slots[id].normaliseIndexSource = loadStoreNormaliseIndexSource;
    }
    slots[OP_371].combineHook = memoryAccessCombineHook;
}

}  // namespace zel
