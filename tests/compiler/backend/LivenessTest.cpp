// Per-component liveness on small hand-built programs, checked bit by bit,
// and on random straight-line blocks against a brute-force backward scan.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/Liveness.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "TargetProgramFixture.h"

namespace zel {
namespace {

// Eight registers at four components each give sets of 32 bits, with valid register numbers 0 to
// 7.
constexpr int32_t REGISTERS = 8;
// A swizzle holds one selector byte per position, lowest byte first: 0 to 3 pick x to w, and 4
// reads nothing. So 0x04040401 reads y alone, in the first position.
constexpr Swizzle SWIZZLE_Y = 0x04040401;
constexpr Swizzle SWIZZLE_Z = 0x04040402;
constexpr Swizzle SWIZZLE_X = 0x04040400;

using Bits = std::set<uint32_t>;

// The bits of register `reg`'s components named in `components` ("xzw").
Bits comps(int32_t reg, const char* components) {
    // Component c of register r is bit 4 * r + c, so comps(2, "y") is {9} and comps(3, "yzw") is
    // {13, 14, 15}. The letters must come from "xyzw", as find has no index to give for another
    // one.
    Bits bits;
    for (const char* p = components; *p != 0; ++p) {
        const std::string names = "xyzw";
        bits.insert(4 * static_cast<uint32_t>(reg) + static_cast<uint32_t>(names.find(*p)));
    }
    return bits;
}
// Set union. The left operand is taken by value, so neither argument changes, and a bit present in
// both appears once.
Bits operator+(Bits a, const Bits& b) {
    a.insert(b.begin(), b.end());
    return a;
}
// Turns a bit vector into a set that gtest can compare and print. A null vector gives the empty
// set, the same as a vector with no bits on.
Bits bitsOf(const BitVector* set) {
    Bits bits;
    for (uint32_t i = 0; set != nullptr && i < set->bitCount; ++i)
        if (set->test(i)) bits.insert(i);
    return bits;
}

// Builds programs by hand on top of the fixture's program: the helpers add blocks and
// instructions, the test adds the edges, and run() fills the live sets of the blocks.
class LivenessTest : public TargetProgramFixture {
protected:
    LivenessTest() {
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        ctx.program = program;
        // entryLink names the entry block of the routine a block belongs to. The main program's
        // entry links to itself, and EXIT links back to it.
        program->entry->entryLink = program->entry;
        program->exit->entryLink = program->entry;
    }

    // A plain block placed in front of EXIT (layout order only).
    Block* block() {
        // Each new block goes directly before EXIT, so blocks stand in the layout in the order
        // they were created. It has no edges until the caller adds them.
        Block* b = Block::create(ctx);
        program->insertBlockBefore(program->exit, b);
        b->entryLink = program->entry;
        return b;
    }
    // Places a block of a given kind after another one, for layouts that block() cannot make, such
    // as a subroutine behind EXIT. A null `routine` marks the block as a routine's own entry,
    // which links to itself.
    template <class Kind>
    Kind* place(Kind* b, Block* after, Block* routine) {
        program->insertBlockAfter(after, b);
        b->entryLink = routine != nullptr ? routine : b;
        return b;
    }

    // An instruction writing `mask` of register `reg`, reading the given
    // sources (ADDv for two, MOV otherwise).
    IrInstruction* def(Block* b, int32_t reg, WriteMask mask = WRITE_MASK_ALL,
                       std::initializer_list<std::pair<IrInstruction*, Swizzle>> sources = {}) {
        const uint32_t opcode = sources.size() == 2 ? OP_ADD_V : OP_MOV;
        IrInstruction* i = b->appendInstruction(IrInstruction::create(opcode, ctx));
        // Operand 0 is the destination, and its selector is the write mask with one byte per
        // component, x lowest: 0 written, 1 kept, 2 the constant 0.0, 3 the constant 1.0.
        i->operand(0).number = reg;
        i->operand(0).kind = REGTYPE_R;
        i->operand(0).selector = mask;
        // Sources start at operand 1, behind the destination, and follow the order of the list.
        int n = 1;
        for (const auto& [definition, swizzle] : sources) {
            i->setOperandDefinition(n, definition, true, ctx);
            i->operand(n++).selector = swizzle;
        }
        return i;
    }
    // A partial write of `mask` over `previous`.
    IrInstruction* partial(Block* b, int32_t reg, WriteMask mask, IrInstruction* source,
                           Swizzle swizzle, IrInstruction* previous) {
        // The previous value is separate from the ordinary source. Components whose mask byte is 1
        // are taken from it, and it may live in a different register than `reg`.
        IrInstruction* i = def(b, reg, mask, {{source, swizzle}});
        i->setPreviousValueOperand(previous, true, ctx);
        return i;
    }
    // The flag joins an instruction to the one after it, so a run is a stretch of flagged
    // instructions plus the next one, which need not carry the flag itself.
    static void group(IrInstruction* i) { i->flags[0] |= INSTR_GROUPED; }

    // Reads `registers` at the time of the call, so a test that needs other set sizes changes the
    // field first. It can be called again after the program is edited.
    LivenessRun run() { return computeComponentLiveness(*program, *target, registers); }

    // The register numbers the sets cover.
    int32_t registers = REGISTERS;
};

TEST_F(LivenessTest, ReadOfOneComponentBeforeAWriteOfAnother) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* d = def(program->entry, 2);
    // Reads bit 9 (R2.y), while the next instruction writes bit 8 (R2.x). Liveness kept per
    // register instead of per component could not tell the two apart.
    def(body, 3, WRITE_MASK_X, {{d, SWIZZLE_Y}});
    def(body, 2, WRITE_MASK_X);
    run();
    EXPECT_EQ(bitsOf(body->liveIn), comps(2, "y"));
    EXPECT_EQ(bitsOf(body->liveDefined), comps(2, "x") + comps(3, "x"));
    EXPECT_EQ(bitsOf(body->liveOut), Bits{});
    EXPECT_EQ(bitsOf(program->entry->liveOut), comps(2, "y"));
    // ENTRY writes all of R2 itself, so the y that the body needs does not reach further up.
    EXPECT_EQ(bitsOf(program->entry->liveIn), Bits{});
}

TEST_F(LivenessTest, PartialWriteKeepsItsPreviousValuesComponents) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* r3 = def(program->entry, 3, 0x00000001);  // R3.yzw
    IrInstruction* r1 = def(program->entry, 1);
    // Writes R5.x and keeps yzw from R3. The kept components are live as bits of register 3 (13,
    // 14, 15) but are defined as bits of register 5 (21, 22, 23).
    partial(body, 5, WRITE_MASK_X, r1, SWIZZLE_X, r3);
    run();
    // x of the previous value is not written anywhere in its chain: not live.
    EXPECT_EQ(bitsOf(body->liveIn), comps(3, "yzw") + comps(1, "x"));
    EXPECT_EQ(bitsOf(body->liveDefined), comps(5, "xyzw"));
}

TEST_F(LivenessTest, PartialWriteOverAChainAsksTheWholeChain) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* r1 = def(program->entry, 1);
    IrInstruction* low = def(program->entry, 4, WRITE_MASK_Z);
    // Links y of R4 over z of R4, so the value `mid` stands for both components although its own
    // mask writes just y.
    IrInstruction* mid = partial(program->entry, 4, WRITE_MASK_Y, r1, SWIZZLE_X, low);
    // Keeps yzw of `mid`. Its own mask answers for y and its previous value answers for z, while
    // no link answers for w, which is why w is neither live nor defined below.
    partial(body, 6, WRITE_MASK_X, r1, SWIZZLE_X, mid);
    run();
    // The chain of register 4 holds y and z; w was never written.
    EXPECT_EQ(bitsOf(body->liveIn), comps(4, "yz") + comps(1, "x"));
    EXPECT_EQ(bitsOf(body->liveDefined), comps(6, "xyz"));
}

TEST_F(LivenessTest, ConstantComponentsAreDefinitions) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* d = def(program->entry, 1);
    // Mask bytes from the low end are 00, 02, 03, 01. The constants in y and z count as writes.
    // The kept w has no previous value behind it, so it is not a definition.
    def(body, 2, 0x01030200, {{d, SWIZZLE_X}});  // x written, y 0.0, z 1.0, w kept
    run();
    EXPECT_EQ(bitsOf(body->liveDefined), comps(2, "xyz"));
}

// A component an earlier link of the chain set to 0.0 or 1.0 is a value the
// partial write keeps: live into it, and defined by it.
TEST_F(LivenessTest, KeptConstantComponentsStayLive) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* r1 = def(program->entry, 1);
    // x and w are kept with no previous value, so this link supplies just y and z, both as
    // constants.
    IrInstruction* low = def(program->entry, 4, 0x01030201, {{r1, SWIZZLE_X}});  // y 0.0, z 1.0
    partial(body, 6, WRITE_MASK_X, r1, SWIZZLE_X, low);
    run();
    EXPECT_EQ(bitsOf(body->liveIn), comps(4, "yz") + comps(1, "x"));
    EXPECT_EQ(bitsOf(body->liveDefined), comps(6, "xyz"));
}

TEST_F(LivenessTest, OperandForwardedInsideACoIssueRunIsNotLive) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* old = def(program->entry, 2);
    IrInstruction* a = def(body, 2);
    // Reads the R2 value from ENTRY although `a`, earlier in the same run, writes R2. A run reads
    // before it writes, so z stays live into the body; as separate instructions, the write by `a`
    // would end it.
    IrInstruction* b = def(body, 3, WRITE_MASK_ALL, {{old, SWIZZLE_Z}});
    group(a);
    group(b);
    // Ends the run begun by the two flagged instructions. Both sources name `a`, a member of this
    // run, so x and y of R2 are passed on inside it and do not show up as live.
    def(body, 4, WRITE_MASK_ALL, {{a, SWIZZLE_X}, {a, SWIZZLE_Y}});
    run();
    // The last reader's definition is two members back in its run.
    EXPECT_EQ(bitsOf(body->liveIn), comps(2, "z"));
}

TEST_F(LivenessTest, ReadsOfARunComeBeforeItsWrites) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* old = def(program->entry, 2);
    IrInstruction* reader = def(body, 3, WRITE_MASK_X, {{old, SWIZZLE_Y}});
    // The flag on the reader is enough to pull the following writer into its run.
    group(reader);
    IrInstruction* writer = def(body, 2, WRITE_MASK_Y);
    EXPECT_EQ(writer->flags[0] & INSTR_GROUPED, 0u);
    run();
    EXPECT_EQ(bitsOf(body->liveIn), comps(2, "y"));

    // Without the run the writer still comes after the reader.
    reader->flags[0] &= ~INSTR_GROUPED;
    // The sets are computed afresh from the edited program. Scanning backward, the write of bit 9
    // is met first and the read then sets it again, so the result is the same.
    run();
    EXPECT_EQ(bitsOf(body->liveIn), comps(2, "y"));
}

TEST_F(LivenessTest, SameRegisterWrittenThenReadInOneRunIsLiveIn) {
    // The writer is in the run but after the reader of the older value of
    // the same register: the read happens first.
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* old = def(program->entry, 2);
    IrInstruction* writer = def(body, 2, WRITE_MASK_X);
    group(writer);
    // The source is the definition `old`, not `writer`, so nothing is forwarded even though both
    // use R2. What counts is which instruction the operand names, not its register number.
    def(body, 3, WRITE_MASK_X, {{old, SWIZZLE_X}});
    run();
    EXPECT_EQ(bitsOf(body->liveIn), comps(2, "x"));
}

TEST_F(LivenessTest, IgnoredInstructionsNeitherReadNorWrite) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* d = def(program->entry, 1);
    IrInstruction* dead = def(body, 2, WRITE_MASK_ALL, {{d, SWIZZLE_X}});
    // Without INSTR_LIVE the instruction is skipped, so neither its read of R1.x nor its write of
    // R2 may reach the sets.
    dead->flags[0] &= ~INSTR_LIVE;
    // Built by hand because def() makes only MOV and ADDv. The phi names R1 as a source and R3 as
    // its destination, and neither may appear.
    IrInstruction* phi = body->appendInstruction(IrInstruction::create(OP_PHI, ctx));
    phi->operand(0).number = 3;
    phi->operand(0).kind = REGTYPE_R;
    phi->operand(0).selector = WRITE_MASK_ALL;
    phi->setOperandDefinition(1, d, true, ctx);
    phi->operand(1).selector = SWIZZLE_IDENTITY;
    run();
    EXPECT_EQ(bitsOf(body->liveIn), Bits{});
    EXPECT_EQ(bitsOf(body->liveDefined), Bits{});
}

TEST_F(LivenessTest, Diamond) {
    Block* header = block();
    Block* left = block();
    Block* right = block();
    Block* join = block();
    program->entry->addEdge(header);
    header->addEdge(left);
    header->addEdge(right);
    left->addEdge(join);
    right->addEdge(join);
    join->addEdge(program->exit);
    IrInstruction* w = def(program->entry, 4);
    IrInstruction* v = def(header, 1);
    IrInstruction* l = def(left, 2, WRITE_MASK_X, {{v, SWIZZLE_X}});
    // A different definition from `l`, but it writes the same bit, R2.x. That ends the liveness
    // coming up from the join, so on this side only R4.w goes on to the header.
    def(right, 2, WRITE_MASK_X);
    def(join, 5, WRITE_MASK_ALL, {{l, SWIZZLE_X}, {w, SWIZZLE_WWWW}});
    const LivenessRun result = run();
    // With no back edge and no call, one sweep over the blocks settles the sets.
    EXPECT_EQ(result.sweeps, 1);
    EXPECT_EQ(bitsOf(join->liveIn), comps(2, "x") + comps(4, "w"));
    EXPECT_EQ(bitsOf(left->liveOut), comps(2, "x") + comps(4, "w"));
    EXPECT_EQ(bitsOf(left->liveIn), comps(1, "x") + comps(4, "w"));
    EXPECT_EQ(bitsOf(right->liveIn), comps(4, "w"));
    // OUT is the union over the successors: {4, 19} from the left and {19} from the right give {4,
    // 19}, that is R1.x and R4.w.
    EXPECT_EQ(bitsOf(header->liveOut), comps(1, "x") + comps(4, "w"));
    EXPECT_EQ(bitsOf(header->liveIn), comps(4, "w"));
    EXPECT_EQ(bitsOf(program->entry->liveOut), comps(4, "w"));
    EXPECT_EQ(bitsOf(program->entry->liveIn), Bits{});
    EXPECT_EQ(bitsOf(program->exit->liveOut), Bits{});
}

TEST_F(LivenessTest, LoopHeaderSeesUsesAfterTheBackEdge) {
    Block* loop = block();
    Block* body = block();
    Block* after = block();
    program->entry->addEdge(loop);
    loop->addEdge(body);
    loop->addEdge(after);
    body->addEdge(loop);
    after->addEdge(program->exit);
    IrInstruction* carried = def(program->entry, 2);
    IrInstruction* tail = def(program->entry, 3);
    def(body, 6, WRITE_MASK_X, {{carried, SWIZZLE_Y}});
    // Writes the same component the instruction above reads. The read comes first, so R2.y is live
    // into the body, and this new value is what the next trip round the loop reads.
    def(body, 2, WRITE_MASK_Y);
    // R3.z is read only after the loop, yet it must stay live through the body as well, because
    // the path from the body to this block goes back through the header.
    def(after, 7, WRITE_MASK_X, {{tail, SWIZZLE_Z}});
    run();
    // y of register 2 is read at the top of the body before the body writes
    // it again: live around the back edge.
    EXPECT_EQ(bitsOf(body->liveIn), comps(2, "y") + comps(3, "z"));
    EXPECT_EQ(bitsOf(body->liveOut), comps(2, "y") + comps(3, "z"));
    EXPECT_EQ(bitsOf(loop->liveIn), comps(2, "y") + comps(3, "z"));
    EXPECT_EQ(bitsOf(loop->liveOut), comps(2, "y") + comps(3, "z"));
    EXPECT_EQ(bitsOf(after->liveIn), comps(3, "z"));
    EXPECT_EQ(bitsOf(program->entry->liveOut), comps(2, "y") + comps(3, "z"));
}

TEST_F(LivenessTest, CallRunsASecondSweepThatReachesTheSubroutineExit) {
    // The layout becomes ENTRY, call, back, EXIT, routine, inner, leave. The call and its return
    // point belong to the main program, the last three blocks to the subroutine.
    CallBlock* call = place(CallBlock::create(1, ctx), program->entry, program->entry);
    Block* back = place(Block::create(ctx), call, program->entry);
    SubrEntryBlock* routine = place(SubrEntryBlock::create(1, ctx), program->exit, nullptr);
    Block* inner = place(Block::create(ctx), routine, routine);
    SubrExitBlock* leave = place(SubrExitBlock::create(routine, ctx), inner, routine);
    routine->callers = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    // The test adds no edge from the call to the routine or from the routine's exit to the return
    // point. These two links, from the routine to its caller and from the call to its routine, tie
    // them together.
    routine->callers->push(call);
    call->subroutine = routine;
    program->entry->addEdge(call);
    call->addEdge(back);
    back->addEdge(program->exit);
    program->exit->addEdge(routine);
    routine->addEdge(inner);
    inner->addEdge(leave);

    IrInstruction* r1 = def(program->entry, 1);
    IrInstruction* r3 = def(program->entry, 3);
    IrInstruction* g = def(inner, 2, WRITE_MASK_ALL, {{r3, SWIZZLE_Z}});
    // Needs R1, which the subroutine never touches, and R2, which the subroutine writes. R1.x
    // therefore has to be carried through the routine, and R2.y has to end at the write inside it.
    def(back, 4, WRITE_MASK_ALL, {{r1, SWIZZLE_X}, {g, SWIZZLE_Y}});

    const LivenessRun result = run();
    EXPECT_EQ(result.sweeps, 2);
    EXPECT_EQ(bitsOf(back->liveIn), comps(1, "x") + comps(2, "y"));
    // The subroutine's exit sees its return point.
    EXPECT_EQ(bitsOf(leave->liveOut), comps(1, "x") + comps(2, "y"));
    EXPECT_EQ(bitsOf(inner->liveIn), comps(1, "x") + comps(3, "z"));
    EXPECT_EQ(bitsOf(routine->liveOut), comps(1, "x") + comps(3, "z"));
    // The entry's IN is left as the first sweep found it.
    EXPECT_EQ(bitsOf(routine->liveIn), comps(3, "z"));
    EXPECT_EQ(bitsOf(routine->liveDefined), comps(2, "xyzw"));
    // The call defines what the subroutine defines and reads what it reads.
    EXPECT_EQ(bitsOf(call->liveDefined), comps(2, "xyzw"));
    // The union of what the return point needs (R1.x, R2.y) and what the routine's entry needs
    // (R3.z).
    EXPECT_EQ(bitsOf(call->liveOut), comps(1, "x") + comps(2, "y") + comps(3, "z"));
    // OUT without the four R2 bits the routine defines leaves R1.x and R3.z.
    EXPECT_EQ(bitsOf(call->liveIn), comps(1, "x") + comps(3, "z"));
    EXPECT_EQ(bitsOf(program->entry->liveIn), Bits{});
}

TEST_F(LivenessTest, MirrorBlockKeepsTheValuesOfItsAnyBlockLive) {
    AnyBlock* any = AnyBlock::create(ctx);
    IfHeaderBlock* header = IfHeaderBlock::create(nullptr, nullptr, any, ctx);
    Block* then = Block::create(ctx);
    Block* other = Block::create(ctx);
    MirrorBlock* mirror = MirrorBlock::create(any, ctx);
    // The footer comes with the header, so it is fetched from there instead of being created here.
    IfFooterBlock* footer = header->footer;
    header->elseBlock = other;
    Block* after = program->entry;
    // Inserts each block behind the one before it, so the list order is the layout order, with the
    // ANY branch ahead of the else branch.
    for (Block* b : std::initializer_list<Block*>{header, any, then, other, mirror, footer}) {
        program->insertBlockAfter(after, b);
        b->entryLink = program->entry;
        after = b;
    }
    // The else path runs header, other, mirror, footer, and the ANY path runs any, then, footer.
    // The mirror sits on the path that does not compute the branch's values, where they would
    // otherwise not be live.
    program->entry->addEdge(header);
    header->addEdge(other);
    any->addEdge(then);
    then->addEdge(footer);
    other->addEdge(mirror);
    mirror->addEdge(footer);
    footer->addEdge(program->exit);

    IrInstruction* incoming = def(program->entry, 1, 0x01010000);  // xy
    // Read in the branch below but left out of the incoming values on purpose, to show that the
    // lists are collected again.
    IrInstruction* unlisted = def(program->entry, 3, WRITE_MASK_X);
    // Listed as incoming although it is not live, to show that such an entry is dropped.
    IrInstruction* gone = def(program->entry, 6);
    gone->flags[0] &= ~INSTR_LIVE;
    IrInstruction* local = def(any, 2, WRITE_MASK_ALL, {{incoming, SWIZZLE_X}});
    def(then, 5, WRITE_MASK_ALL, {{local, SWIZZLE_IDENTITY}, {unlisted, SWIZZLE_XXXX}});
    any->addIncomingValue(incoming);
    any->addIncomingValue(gone);
    any->addLocalValue(local);

    run();
    // The dead value was dropped, and the values were collected again from
    // the branch: the value read there but not listed joined the incoming ones.
    EXPECT_FALSE(any->incomingValues->contains(gone));
    EXPECT_TRUE(any->incomingValues->contains(incoming));
    EXPECT_TRUE(any->incomingValues->contains(unlisted));
    EXPECT_EQ(any->localValues->size(), 1u);
    EXPECT_TRUE(any->localValues->contains(local));
    // The values count with all the components they write: the branch reads only x of R1, but y is
    // written too and is held live. R3 contributes x alone, as that is all its mask writes.
    EXPECT_EQ(bitsOf(mirror->liveIn), comps(1, "xy") + comps(2, "xyzw") + comps(3, "x"));
    EXPECT_EQ(bitsOf(header->liveDefined), comps(2, "xyzw"));
    // R2 is among the header's definitions, so it stops here, while the two incoming values go on
    // up to ENTRY.
    EXPECT_EQ(bitsOf(header->liveIn), comps(1, "xy") + comps(3, "x"));
}

TEST_F(LivenessTest, TargetOperationUsesTheRegisterMapsAndMarksTheProgram) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    IrInstruction* d = def(program->entry, 7);
    def(body, 0, WRITE_MASK_X, {{d, SWIZZLE_Y}});
    // The set size comes from these maps, not from the `registers` field that run() passes: 4 * (2
    // + 6) = 32 bits, which leaves R7 as the highest number that fits.
    program->createRegisterMaps(2, 6);
    target->computeLiveness(nullptr, program, 0, nullptr);
    EXPECT_NE(program->flags & PROGRAM_FLAG_COMPONENT_LIVENESS, 0u);
    EXPECT_EQ(body->liveIn->bitCount, 32u);
    EXPECT_EQ(bitsOf(body->liveIn), comps(7, "y"));
    // Releasing the sets also clears the blocks' pointers, so the sets must be examined before
    // this call.
    program->releaseLivenessSets();
    EXPECT_EQ(body->liveIn, nullptr);
}

TEST_F(LivenessTest, RegisterNumberBeyondTheSetsIsAnError) {
    Block* body = block();
    program->entry->addEdge(body);
    body->addEdge(program->exit);
    // REGISTERS is one past the last valid number: R8.y would be bit 33 in a set of 32 bits.
    IrInstruction* d = def(program->entry, REGISTERS);
    def(body, 0, WRITE_MASK_X, {{d, SWIZZLE_Y}});
    try {
        run();
        // Reached only if run() returns normally. An exception of another type is not caught here
        // and fails the test as well.
        FAIL() << "expected the compile to end";
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_REGISTER_ALLOCATION);
    }
}

// Random control flow (forward branches and loops over a chain of blocks)
// against a plain fixed point over per-block read and write sets that the
// test works out itself: every block's IN and OUT, whatever order the
// analysis computes the blocks in and however many passes it skips. The
// register counts give sets of one word, exactly two and four words (the
// walk takes two words at a time), one word past them, and many words.
TEST_F(LivenessTest, RandomLoopsAndBranchesMatchAPlainFixedPoint) {
    // A fixed seed and plain modulo give the same programs on every run, so a failing round can be
    // repeated. pick(n) returns 0 to n - 1 and needs n to be at least 1.
    std::mt19937 random(20261217);
    auto pick = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    // At four bits per register these give sets of 32, 64, 128, 132 and 520 bits.
    const int32_t registerCounts[] = {REGISTERS, 16, 32, 33, 130};
    for (int round = 0; round < 200; ++round) {
        registers = registerCounts[round % 5];
        // Each round starts from a fresh program, so the flags and entry links that the fixture's
        // constructor set on its own program have to be set again.
        program = IrProgram::create(ctx, 0, true);
        ctx.program = program;
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        program->entry->entryLink = program->entry;
        program->exit->entryLink = program->entry;
        const int32_t count = 2 + pick(10);
        std::vector<Block*> blocks;
        for (int32_t k = 0; k < count; ++k) blocks.push_back(block());
        program->entry->addEdge(blocks[0]);
        for (int32_t k = 0; k < count; ++k) {
            Block* b = blocks[static_cast<size_t>(k)];
            // The chain edge makes each block reachable and gives it a way to EXIT.
            b->addEdge(k + 1 < count ? blocks[static_cast<size_t>(k + 1)] : program->exit);
            // The target is block 0 to k, so a block may also loop to itself.
            if (pick(3) == 0) b->addEdge(blocks[static_cast<size_t>(pick(k + 1))]);  // a loop
            // Skips at least one block. The guard keeps pick's argument at 1 or more: with count 5
            // and k 1, pick(2) gives block 3 or 4. Chain, loop and skip targets never coincide, so
            // no edge is added twice.
            if (k + 2 < count && pick(3) == 0)
                b->addEdge(blocks[static_cast<size_t>(k + 2 + pick(count - k - 2))]);
        }
        // Inputs in ENTRY, then each block's instructions read any
        // definition (of any block) and write a whole register.
        std::vector<IrInstruction*> definitions;
        for (int32_t r = 0; r < 3; ++r) definitions.push_back(def(program->entry, pick(registers)));
        std::vector<Bits> uses(static_cast<size_t>(count)), writes(static_cast<size_t>(count));
        // Each instruction with its block index and its swizzle, which stays 0 until the sources
        // are linked. Entries are in block order and, within a block, in program order; the use
        // and write sets below rely on that.
        std::vector<std::pair<IrInstruction*, std::pair<size_t, Swizzle>>> pending;
        for (int32_t k = 0; k < count; ++k) {
            for (int32_t n = pick(4); n > 0; --n) {
                IrInstruction* i = def(blocks[static_cast<size_t>(k)], pick(registers));
                pending.push_back({i, {static_cast<size_t>(k), 0}});
                definitions.push_back(i);
            }
        }
        // Sources are linked once every definition exists, so that a block
        // may read what a later block writes (around a loop).
        for (auto& [i, where] : pending) {
            // The source may be an input, an instruction of another block, a later one in the same
            // block, or the instruction itself.
            IrInstruction* source =
                definitions[static_cast<size_t>(pick(static_cast<int32_t>(definitions.size())))];
            Swizzle swizzle = 0;
            // About one selector in five is 4 and reads nothing; the others name a component.
            for (uint32_t k = 0; k < 4; ++k)
                swizzle =
                    withSelectorByte(swizzle, k, static_cast<uint8_t>(pick(5) == 0 ? 4 : pick(4)));
            i->setOperandDefinition(1, source, true, ctx);
            i->operand(1).selector = swizzle;
            where.second = swizzle;
        }
        for (const auto& [i, where] : pending) {
            const size_t k = where.first;
            // Reads are tracked by the register the source definition writes, so a write to that
            // register by another instruction hides the read just the same.
            const int32_t sourceRegister = i->operandDefinition(1)->operand(0).number;
            for (uint32_t p = 0; p < 4; ++p) {
                const uint8_t c = selectorByte(where.second, p);
                const uint32_t b = 4 * static_cast<uint32_t>(sourceRegister) + c;
                // Only a read with no earlier write in its block needs the value on entry. After a
                // write of R2 (bits 8 to 11), a later read of bit 9 in that block adds nothing.
                if (c < 4 && writes[k].count(b) == 0) uses[k].insert(b);
            }
            // Writes are added after the instruction's own reads, so an instruction that reads the
            // register it writes still counts as a use.
            for (uint32_t c = 0; c < 4; ++c)
                writes[k].insert(4 * static_cast<uint32_t>(i->operand(0).number) + c);
        }
        // The plain fixed point: every block every pass until nothing moves.
        std::vector<Bits> in(static_cast<size_t>(count)), out(static_cast<size_t>(count));
        for (bool changed = true; changed;) {
            changed = false;
            // Going from the last block to the first lets liveness travel up the chain within one
            // pass. The order affects the number of passes, not the result.
            for (int32_t k = count - 1; k >= 0; --k) {
                const size_t kk = static_cast<size_t>(k);
                // OUT is the union of the successors' IN. EXIT is not in `blocks`, so an edge to
                // it adds nothing.
                Bits o;
                for (uint32_t s = 0; s < blocks[kk]->successorCount(); ++s)
                    for (int32_t j = 0; j < count; ++j)
                        if (blocks[kk]->successor(s) == blocks[static_cast<size_t>(j)])
                            o = o + in[static_cast<size_t>(j)];
                // IN is the block's own uses plus what passes through it: with uses {9}, OUT {9,
                // 20} and writes {8, 9, 10, 11}, IN is {9, 20}.
                Bits n = uses[kk];
                for (uint32_t b : o)
                    if (writes[kk].count(b) == 0) n.insert(b);
                // Compared before the old sets are overwritten, as another pass is needed if
                // either one moved.
                changed |= n != in[kk] || o != out[kk];
                in[kk] = n;
                out[kk] = o;
            }
        }
        run();
        // Adds the round number to the message of a failing check below.
        SCOPED_TRACE("round " + std::to_string(round));
        for (int32_t k = 0; k < count; ++k) {
            const size_t kk = static_cast<size_t>(k);
            ASSERT_EQ(bitsOf(blocks[kk]->liveIn), in[kk]) << "block " << k;
            ASSERT_EQ(bitsOf(blocks[kk]->liveOut), out[kk]) << "block " << k;
        }
        // blocks[0] is ENTRY's one successor, so what it needs on entry is what ENTRY must leave
        // live.
        ASSERT_EQ(bitsOf(program->entry->liveOut), in[0]);
    }
}

// Random straight-line blocks against a backward scan over the instructions'
// own records.
struct Record {
    int32_t reg = 0;
    // One mask byte per component. The zeros mean written, so an input's record, which keeps this
    // default, writes all four.
    uint8_t mask[4] = {};
    // Index into `records` of the value that kept components come from, or -1 for none.
    int32_t previous = -1;
    // Pairs of a source's index in `records` and the swizzle it is read with.
    std::vector<std::pair<int32_t, Swizzle>> sources;
    bool live = true;
    // Whether this record is joined to the one after it, as with group().
    bool grouped = false;
    IrInstruction* instruction = nullptr;
};

// Keeps a record beside each generated instruction, so the expected sets can be worked out without
// asking the analysis or walking the IR.
class LivenessOracleTest : public LivenessTest {
protected:
    // Whether the chain from record r writes component c: a link that does
    // not keep it (a computed value or a constant), else the answer of its
    // previous value.
    bool chainWrites(int32_t r, int c) const {
        // Ends because `previous` always points to an earlier record. Whether a link is live plays
        // no part, and running off the chain at -1 means the component was never written.
        for (; r >= 0; r = records[static_cast<size_t>(r)].previous)
            if (records[static_cast<size_t>(r)].mask[c] != MASK_SKIPPED) return true;
        return false;
    }
    static uint32_t bit(const Record& record, int c) {
        return 4 * static_cast<uint32_t>(record.reg) + static_cast<uint32_t>(c);
    }
    // Adds the bits that a read of record d touches. With swizzle 0x04040401 and a record for R2,
    // just bit 9 is added; selectors of 4 are skipped.
    void addRead(Bits& live, int32_t d, Swizzle swizzle) const {
        for (uint32_t k = 0; k < 4; ++k) {
            const uint8_t c = selectorByte(swizzle, k);
            if (c < 4) live.insert(bit(records[static_cast<size_t>(d)], c));
        }
    }

    // In program order, inputs first and then the body, so comparing two indices tells which
    // instruction comes first.
    std::vector<Record> records;
};

TEST_F(LivenessOracleTest, RandomStraightLineBlocks) {
    std::mt19937 random(20261215);
    auto pick = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    auto randomSwizzle = [&]() {
        Swizzle s = 0;
        for (uint32_t k = 0; k < 4; ++k)
            s = withSelectorByte(s, k, static_cast<uint8_t>(pick(6) == 0 ? 4 : pick(4)));
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        program = IrProgram::create(ctx, 0, true);
        ctx.program = program;
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        program->entry->entryLink = program->entry;
        program->exit->entryLink = program->entry;
        Block* body = block();
        Block* tail = block();
        program->entry->addEdge(body);
        body->addEdge(tail);
        tail->addEdge(program->exit);
        // The indices and instruction pointers in the old records belong to the previous round's
        // program.
        records.clear();

        // Inputs: every component of a few registers, in ENTRY.
        const int32_t inputs = 3;
        for (int32_t r = 0; r < inputs; ++r) {
            Record record;
            record.reg = pick(REGISTERS);
            record.instruction = def(program->entry, record.reg);
            records.push_back(record);
        }
        // The first body record. The scan below stops here, so runs do not reach into ENTRY.
        const size_t firstBody = records.size();
        const int32_t count = 1 + pick(14);
        for (int32_t n = 0; n < count; ++n) {
            Record record;
            record.reg = pick(REGISTERS);
            // Shapes 0 to 4 have two sources, 5 to 7 have one, and 8 and 9 have one source plus a
            // previous value.
            const int32_t shape = pick(10);
            // Taken before this record is added, so sources and previous values point backward
            // only and chains cannot form a cycle.
            const int32_t earlier = static_cast<int32_t>(records.size());
            const int32_t sources = shape < 5 ? 2 : 1;
            for (int32_t s = 0; s < sources; ++s)
                record.sources.push_back({pick(earlier), randomSwizzle()});
            // Of eight draws, five write the component, two keep it and one sets it to a constant.
            for (int c = 0; c < 4; ++c) {
                const int32_t m = pick(8);
                record.mask[c] = static_cast<uint8_t>(m < 5   ? MASK_WRITTEN
                                                      : m < 7 ? MASK_SKIPPED
                                                              : MASK_ZERO + pick(2));
            }
            if (shape >= 8) {
                record.previous = pick(earlier);
                // Forces at least one kept component, so that the previous value matters.
                record.mask[pick(4)] = MASK_SKIPPED;
            }
            WriteMask mask = 0;
            for (int c = 0; c < 4; ++c)
                mask = withSelectorByte(mask, static_cast<uint32_t>(c), record.mask[c]);
            IrInstruction* i;
            // A reference into the vector, valid only until the push_back at the end of this
            // iteration, which may move the records.
            const Record& a = records[static_cast<size_t>(record.sources[0].first)];
            if (sources == 2) {
                const Record& b = records[static_cast<size_t>(record.sources[1].first)];
                i = def(body, record.reg, mask,
                        {{a.instruction, record.sources[0].second},
                         {b.instruction, record.sources[1].second}});
            } else {
                i = def(body, record.reg, mask, {{a.instruction, record.sources[0].second}});
            }
            if (record.previous >= 0)
                i->setPreviousValueOperand(
                    records[static_cast<size_t>(record.previous)].instruction, true, ctx);
            record.grouped = pick(3) == 0;
            if (record.grouped) group(i);
            // About one in ten is not live. Such a record can still be picked later as a source or
            // a previous value.
            record.live = pick(10) != 0;
            if (!record.live) i->flags[0] &= ~INSTR_LIVE;
            record.instruction = i;
            records.push_back(record);
        }
        // The tail reads a few values.
        Bits tailReads;
        // Up to three reads that write no component, so the tail's IN is just the union of what
        // they read.
        for (int32_t n = pick(4); n > 0; --n) {
            const int32_t d = pick(static_cast<int32_t>(records.size()));
            const Swizzle s = randomSwizzle();
            def(tail, 0, WRITE_MASK_NONE, {{records[static_cast<size_t>(d)].instruction, s}});
            addRead(tailReads, d, s);
        }

        // Backward scan over the runs of the body.
        Bits live = tailReads;
        Bits defined;
        size_t end = records.size();
        while (end > firstBody) {
            // Finds the run that ends at `end`. With records 3, 4 and 5 in the body and only 4
            // grouped, `begin` moves from 5 to 4 and stops there, as 3 is not joined to 4. A flag
            // on the body's last record has no effect.
            size_t begin = end - 1;
            while (begin > firstBody && records[begin - 1].grouped) --begin;
            Bits reads, writes;
            for (size_t k = begin; k < end; ++k) {
                const Record& record = records[k];
                // A record that is not live keeps its place in the run but neither reads nor
                // writes.
                if (!record.live) continue;
                for (const auto& [d, swizzle] : record.sources) {
                    const size_t dk = static_cast<size_t>(d);
                    // The value is forwarded from an earlier live member of the same run, so the
                    // register itself is not read. A source that is not live forwards nothing, and
                    // its register counts as read.
                    if (dk >= begin && dk < k && records[dk].live) continue;
                    addRead(reads, d, swizzle);
                }
                // No check against k is needed here, since a previous value is always an earlier
                // record.
                const bool previousForwarded = record.previous >= 0 &&
                                               static_cast<size_t>(record.previous) >= begin &&
                                               records[static_cast<size_t>(record.previous)].live;
                for (int c = 0; c < 4; ++c) {
                    // Kept means that this mask skips the component and the chain behind it has a
                    // value there. Without such a value, the component is neither read nor
                    // written.
                    const bool kept = record.previous >= 0 && record.mask[c] == MASK_SKIPPED &&
                                      chainWrites(record.previous, c);
                    if (kept && !previousForwarded)
                        reads.insert(bit(records[static_cast<size_t>(record.previous)], c));
                    // A kept component is defined in this record's register even when it was
                    // forwarded, whereas the read above is charged to the previous value's
                    // register.
                    if (record.mask[c] != MASK_SKIPPED || kept) writes.insert(bit(record, c));
                }
            }
            // Writes are removed before reads are added, as a run reads before it writes. If R2.y
            // is both read and written in the run, bit 9 is erased and then set again, so it is
            // live in.
            for (uint32_t w : writes) live.erase(w);
            live.insert(reads.begin(), reads.end());
            // Definitions add up over the whole body and are never removed, whatever is read
            // later.
            defined.insert(writes.begin(), writes.end());
            end = begin;
        }

        run();
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(bitsOf(tail->liveIn), tailReads);
        ASSERT_EQ(bitsOf(body->liveOut), tailReads);
        // Checked apart from IN, because a definition that nothing reads leaves no trace in the
        // live sets.
        ASSERT_EQ(bitsOf(body->liveDefined), defined);
        ASSERT_EQ(bitsOf(body->liveIn), live);
        ASSERT_EQ(bitsOf(program->entry->liveOut), live);
    }
}

}  // namespace
}  // namespace zel
