// The program build: the exports each kind of program must have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/Opcode.h"
#include "tests/compiler/il/FrontEndHarness.h"

using namespace zel;

namespace {

// The tests look for exports, and for the moves that complete them, in the exit block.
std::vector<IrInstruction*> exitInstructions(const FrontEndHarness& h) {
    return FrontEndHarness::instructionsOf(h.program->exit);
}

TEST(ProgramBuild, VertexProgramWithoutPositionFails) {
    FrontEndHarness h;
    EXPECT_EQ(h.build("vs\nmov r0, v0\nend"), COMPILE_ERROR_NO_POSITION_EXPORT);
}

TEST(ProgramBuild, PartialPositionGetsZeroZeroOne) {
    FrontEndHarness h;
    ASSERT_EQ(h.build("vs\nmov ep0.xy, v0\nend"), 0);
    const std::vector<IrInstruction*> exits = exitInstructions(h);
    // The filling move and the export it feeds must both be there before they are inspected.
    ASSERT_GE(exits.size(), 2u);
    IrInstruction* move = exits[0];
    EXPECT_EQ(move->opcode(), OP_MOV);
    // A destination selector has one byte per channel with x lowest, and a 1 marks a channel that
    // is not written. Here x and y hold 1, so the move leaves the program's own values alone.
    EXPECT_EQ(move->operand(0).selector, 0x00000101u) << "z and w written";
    // The move writes the register the export reads, so the filled z and w join the x and y that
    // the program wrote.
    EXPECT_EQ(move->operand(0).reg, h.program->positionExport->operand(1).reg);
    // The export itself is widened from xy to all four channels.
    EXPECT_EQ(h.program->positionExport->operand(0).selector, WRITE_MASK_ALL);
    EXPECT_EQ(h.verify(), 0) << h.dump();

    // A position written in full needs no filling, so no move may appear in the exit block.
    FrontEndHarness full;
    ASSERT_EQ(full.build("vs\nmov ep0, v0\nend"), 0);
    for (IrInstruction* in : exitInstructions(full)) EXPECT_NE(in->opcode(), OP_MOV);
    EXPECT_EQ(full.verify(), 0) << full.dump();
}

TEST(ProgramBuild, PixelProgramWithoutExportsExportsColourZero) {
    FrontEndHarness h;
    ASSERT_EQ(h.build("ps\nmov r0, in0\nend"), 0);
    ASSERT_NE(h.program->colorExport0, nullptr);
    EXPECT_EQ(h.program->colorExport0->owner, h.program->exit);
    EXPECT_EQ(h.program->colorExport0->operand(0).kind, static_cast<uint32_t>(REGTYPE_EC));
    EXPECT_EQ(h.verify(), 0) << h.dump();

    // A program that writes ec0 itself must not get the default export on top of its own.
    FrontEndHarness written;
    ASSERT_EQ(written.build("ps\nmov ec0, in0\nend"), 0);
    int exports = 0;
    for (IrInstruction* in : exitInstructions(written)) exports += in->opcode() == OP_EXPORT;
    EXPECT_EQ(exports, 1);
}

TEST(ProgramBuild, DepthExportIsRewrittenIntoTheDepthRange) {
    FrontEndHarness h;
    ASSERT_EQ(h.build("ps\nmov ec0, in0\nmov ez0, in1\nend"), 0);
    IrInstruction* depth = h.program->depthExport;
    ASSERT_NE(depth, nullptr);
    // Collects the opcodes in front of the depth export in its block, stopping at the export, so
    // that the steps feeding it can be compared in order.
    std::vector<uint32_t> before;
    for (IrInstruction* in : FrontEndHarness::instructionsOf(depth->owner)) {
        if (in == depth) break;
        before.push_back(in->opcode());
    }
    // The iterator arithmetic below needs at least three elements.
    ASSERT_GE(before.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(before.end() - 3, before.end()),
              (std::vector<uint32_t>{OP_MAX_V, OP_MUL_V, OP_MULADD_V}));
    IrInstruction* mad = FrontEndHarness::instructionsOf(depth->owner)[before.size() - 1];
    // The export must read the result of the last step, the multiply-add, and not the value the
    // program wrote to ez0.
    EXPECT_EQ(depth->operand(1).reg, mad->operand(0).reg);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(ProgramBuild, PartialWritesReadTheirPreviousValue) {
    FrontEndHarness h;
    // The first two moves each write half of r0 and the third writes all of r1, so one program
    // covers both cases.
    ASSERT_EQ(h.build("vs\nmov r0.xy, v0\nmov r0.zw, v1\nmov r1, v2\nmov ep0, r0\nend"), 0);
    const std::vector<IrInstruction*> moves = h.instructions();
    ASSERT_GE(moves.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(moves[i]->hasPreviousValue()) << i;
        // A move has one source of its own. The previous value is added as a second one and names
        // the destination register, so the channels not written are carried over.
        EXPECT_EQ(moves[i]->srcCount, 2);
        EXPECT_EQ(moves[i]->operand(2).reg, moves[i]->operand(0).reg);
    }
    EXPECT_FALSE(moves[2]->hasPreviousValue()) << "a whole write reads nothing more";
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(ProgramBuild, PixelInputsArePinnedInOrder) {
    FrontEndHarness h;
    ASSERT_EQ(h.build("ps\ndcl_input_usage t12:2\ndcl_input_usage t12:3\ndcl_input_usage t12:4\n"
                      "add r0, t12:2, t12:3\nadd ec0, r0, t12:4\nend"),
              0);
    for (int32_t n = 2; n <= 4; ++n) {
        // Input t12:n is found as PIVO register n. Its position equals its number here because the
        // declared numbers are consecutive and the first one is placed at 2.
        IlRegister* reg = h.program->registers->find(REGTYPE_PIVO, n, 0);
        ASSERT_NE(reg, nullptr) << n;
        EXPECT_EQ(reg->position, n);
        EXPECT_TRUE(reg->flags & REGISTER_FLAG_FIXED_POSITION);
    }
    EXPECT_EQ(h.program->pixelInputOffset, 0);
    // Bits 2, 3 and 4, one for each placed input.
    EXPECT_EQ(h.program->pixelInputMask, 0x1Cu);
    EXPECT_EQ(h.program->highestPixelInputPosition, 4);
    EXPECT_EQ(h.program->firstRange.lowest, 2) << "taken from the pixel-input bounds";
    EXPECT_EQ(h.program->firstRange.highest, 4);

    // A number the program never declares leaves no gap.
    FrontEndHarness gap;
    ASSERT_EQ(
        gap.build("ps\ndcl_input_usage t12:2\ndcl_input_usage t12:4\nadd ec0, t12:2, t12:4\nend"),
        0);
    // Inputs are packed in order from the first one: 2 stays at position 2, and 4 moves down to 3
    // because 3 was not declared. A position therefore cannot be worked out from the input number
    // alone.
    EXPECT_EQ(gap.program->registers->find(REGTYPE_PIVO, 4, 0)->position, 3);
}

TEST(ProgramBuild, VertexInputsStartAtTheFirstFreePosition) {
    FrontEndHarness h;
    ASSERT_EQ(h.build("vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\ndcl_vinput:2 v2\ndcl_vinput:3 v3\n"
                      "mov ep0, v0\nend"),
              0);
    for (int32_t n = 0; n <= 3; ++n)
        EXPECT_EQ(h.program->registers->find(REGTYPE_V, n, 0)->position, n + 1) << n;
    // The offset is the distance from input number to position: v0 sits at 1 and v3 at 4. The
    // range below keeps the program's own numbers, 0 to 3.
    EXPECT_EQ(h.program->vertexInputOffset, 1);
    EXPECT_EQ(h.program->secondRange.lowest, 0);
    EXPECT_EQ(h.program->secondRange.highest, 3);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(ProgramBuild, RegisterRecordsAndLayout) {
    FrontEndHarness h;
    ASSERT_EQ(
        h.build("ps\ndcl_input_usage t12:2\ndcl_input_usage t12:3\nadd ec0, t12:2, t12:3\nend"), 0);
    // One file of 64 registers.
    EXPECT_EQ(h.program->registerFileBase[0], 0);
    EXPECT_EQ(h.program->registerFileEnd[0], 64);
    // The other three files are empty, with base and end both at the end of file 0.
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(h.program->registerFileBase[k], 64);
        EXPECT_EQ(h.program->registerFileEnd[k], 64);
    }
    // The placed inputs are used and reserved; nothing else is.
    ASSERT_NE(h.program->unusedRegisters, nullptr);
    EXPECT_EQ(h.program->unusedRegisters->bitCount, 64u);
    // Both queries are checked over the whole file, so a stray mark on some other register would
    // also fail the test.
    for (int32_t p = 0; p < 64; ++p) {
        EXPECT_EQ(h.program->isPhysicalRegisterUnused(p), p != 2 && p != 3) << p;
        EXPECT_EQ(h.program->isPhysicalRegisterAllocatable(p), p != 2 && p != 3) << p;
    }
    EXPECT_EQ(h.program->countUsedPhysicalRegisters(), 2);
    EXPECT_TRUE(h.program->flags & PROGRAM_FLAG_PHYSICAL_REGISTER_USED);
    // Input records: the input limit plus one, zeroed; no extra records.
    ASSERT_EQ(h.program->inputRecordCount, 33);
    for (int32_t i = 0; i < h.program->inputRecordCount; ++i)
        for (uint32_t w : h.program->inputRecords[i].words) EXPECT_EQ(w, 0u);
    EXPECT_EQ(h.program->extraInputRecords, nullptr);

    // A small register file still gets 32 bits of registers.
    FrontEndHarness small;
    small.target.registerFile0 = 8;
    ASSERT_EQ(small.build("vs\nmov ep0, v0\nend"), 0);
    // The set is sized in whole 32-bit words, so its bit count can exceed the number of registers.
    // The count of 8 below is the real size of the file.
    EXPECT_EQ(small.program->unusedRegisters->bitCount, 32u);
    EXPECT_EQ(small.program->generalRegisterCount(), 8);
}

TEST(ProgramBuild, RegisterSetsStartAfreshForEveryBuild) {
    // Marks left on the program before the build do not survive it.
    FrontEndHarness h;
    // The hook marks the registers before the build runs. Registers 9 and 40 fall in different
    // 32-bit words of the set, so clearing just the first word would not be enough.
    h.prepareProgram = [](IrProgram& program) {
        program.markPhysicalRegisterUsedAndReserved(9);
        program.markPhysicalRegisterUsedAndReserved(40);
    };
    ASSERT_EQ(h.build("ps\ndcl_input_usage t12:2\nadd ec0, t12:2, t12:2\nend"), 0);
    EXPECT_TRUE(h.program->isPhysicalRegisterUnused(9));
    EXPECT_TRUE(h.program->isPhysicalRegisterAllocatable(40));
    // The one used register is the placed input t12:2.
    EXPECT_EQ(h.program->countUsedPhysicalRegisters(), 1);
}

// Keeps the pointer it is given and does not copy the records, so the test can check that the
// target received the program's own array and not a duplicate.
class ExtraRecordTarget : public RecordingFrontEndTarget {
public:
    void prepareExtraInputRecords(ProgramExtraRecord* records, int32_t count) override {
        prepared = records;
        preparedCount = count;
    }
    ProgramExtraRecord* prepared = nullptr;
    int32_t preparedCount = 0;
};

TEST(ProgramBuild, ExtraInputRecordsReachTheTargetZeroed) {
    FrontEndHarness h;
    h.target.extraRecords = 3;
    h.target.inputSlots = 8;
    ExtraRecordTarget extra;
    // The override has to be in place before the build, which is when the records are handed over.
    h.frontEndOverride = &extra;
    ASSERT_EQ(h.build("vs\nmov ep0, v0\nend"), 0);
    // Eight input slots plus one.
    EXPECT_EQ(h.program->inputRecordCount, 9);
    ASSERT_EQ(h.program->extraInputRecordCount, 3);
    EXPECT_EQ(extra.prepared, h.program->extraInputRecords);
    EXPECT_EQ(extra.preparedCount, 3);
    for (int32_t i = 0; i < 3; ++i)
        for (uint32_t w : h.program->extraInputRecords[i].words) EXPECT_EQ(w, 0u);
}

TEST(ProgramBuild, ResourceSlotsOutsideTheInputRecordsAreRefused) {
    // A target whose input records are fewer than its resource slots: a
    // declaration or sample past the records fails instead of writing
    // beyond them.
    FrontEndHarness h;
    // A limit of 3 gives four records, 0 to 3. Resource 4 is the first one past them, and resource
    // 3 below is the last that fits.
    h.target.inputSlots = 3;
    EXPECT_EQ(h.build("ps\ndcl_resource:4|0x2A000000\nmov ec0, in0\nend"),
              COMPILE_ERROR_INDEX_LIMIT);
    FrontEndHarness ok;
    ok.target.inputSlots = 3;
    ASSERT_EQ(ok.build("ps\ndcl_resource:3|0x2A000000\nmov ec0, in0\nend"), 0);
    // The record is indexed by the resource number, so the declaration shows up in the last
    // record.
    EXPECT_EQ(ok.program->inputRecords[3].words[il::RESOURCE_WORD_KIND], 1u);
    // A negative input limit is a target fault.
    FrontEndHarness bad;
    bad.target.inputSlots = -1;
    EXPECT_EQ(bad.build("vs\nmov ep0, v0\nend"), COMPILE_ERROR_UNSUPPORTED_OPCODE);
    // The early failure must not leave any host allocation behind either.
    bad.host.releaseAll();
    EXPECT_EQ(bad.host.outstanding, 0);
}

TEST(ProgramBuild, InputsPastTheRegisterFileFailWithoutInputSpilling) {
    // The inputs take positions 2, 3 and 4, so the program needs a file of at least five registers
    // although it declares three inputs.
    const char* il =
        "ps\ndcl_input_usage t12:2\ndcl_input_usage t12:3\ndcl_input_usage t12:4\n"
        "add r0, t12:2, t12:3\nadd ec0, r0, t12:4\nend";
    // The bit 0x8000 in the flags marks a target that can spill inputs, and the spilling field is
    // the switch that turns this on for the compile. A build is refused when the bit is set, the
    // switch is off and an input lies past the file.
    struct Case {
        uint32_t flags;
        int32_t file;
        bool spilling;
        int code;
    };
    const Case cases[] = {
        {0x105843 | 0x8000, 4, false,
         COMPILE_ERROR_REGISTER_ALLOCATION},  // position 4 is past a 4-register file
        {0x105843 | 0x8000, 5, false, COMPILE_OK},
        {0x105843 | 0x8000, 4, true, COMPILE_OK},  // the retry with spilling places it
        {0x105843, 4, false, COMPILE_OK},          // targets that do not spill never fail here
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.target.targetFlags = c.flags;
        h.target.registerFile0 = c.file;
        // This harness turns spilling on through the translator's options. The second one below
        // leaves those alone and uses the context, so each switch is shown to work by itself.
        h.translatorOptions.inputSpilling = c.spilling;
        EXPECT_EQ(h.build(il), c.code) << c.file << " " << c.spilling;
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0);
        // The IR context's switch (the retry policy's) does the same.
        FrontEndHarness viaContext;
        viaContext.target.targetFlags = c.flags;
        viaContext.target.registerFile0 = c.file;
        viaContext.contextInputSpilling = c.spilling;
        EXPECT_EQ(viaContext.build(il), c.code) << "context " << c.file << " " << c.spilling;
    }
}

TEST(ProgramBuild, ScratchKeptInRegistersSitsBetweenPixelAndVertexInputs) {
    // Target flag that keeps scratch arrays in general registers. The harnesses below add it to
    // their default flags.
    constexpr uint32_t SCRATCH_IN_REGISTERS = 0x80000;
    // Pixel inputs 0 and 1, then the three registers of scratch array 0.
    FrontEndHarness ps;
    ps.target.targetFlags |= SCRATCH_IN_REGISTERS;
    ASSERT_EQ(ps.build("ps\ndcl_input_usage t12:0\ndcl_input_usage t12:1\nop119 t49:0#3\n"
                       "add ec0, t12:0, t12:1\nend"),
              0);
    // The base is a physical register, the first one after the two pixel inputs. The scratch range
    // counts from that base, so 0 to 2 stands for registers 2 to 4.
    EXPECT_EQ(ps.program->scratchRegisterBase, 2);
    EXPECT_EQ(ps.program->scratchRange.lowest, 0);
    EXPECT_EQ(ps.program->scratchRange.highest, 2);
    // Registers 0 to 4 are taken, two by inputs and three by scratch, and the rest stay free.
    for (int32_t p = 0; p < 8; ++p) {
        EXPECT_EQ(ps.program->isPhysicalRegisterUnused(p), p > 4) << p;
        EXPECT_EQ(ps.program->isPhysicalRegisterAllocatable(p), p > 4) << p;
    }
    EXPECT_EQ(ps.program->pixelInputMask, 0x3u) << "scratch registers are not pixel inputs";

    // A vertex program: the scratch base is raised to the smallest vertex
    // input count (1), so the scratch takes 1-3 and the vertex inputs follow
    // at 4; a loop-counter index moves by the scratch base.
    FrontEndHarness vs;
    vs.target.targetFlags |= SCRATCH_IN_REGISTERS;
    ASSERT_EQ(vs.build("vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nop119 t49:0#3\n"
                       "loop i0\nmov r0, t30:2[aL]\nendloop\nadd ep0, v0, v1\nend"),
              0);
    // There are no pixel inputs to push the base up, so it comes from the minimum of 1 and
    // register 0 stays unused.
    EXPECT_EQ(vs.program->scratchRegisterBase, 1);
    EXPECT_EQ(vs.program->registers->find(REGTYPE_V, 0, 0)->position, 4);
    EXPECT_EQ(vs.program->registers->find(REGTYPE_V, 1, 0)->position, 5);
    EXPECT_EQ(vs.program->vertexInputOffset, 4);
    EXPECT_TRUE(vs.program->isPhysicalRegisterUnused(0));
    // Three scratch registers and two vertex inputs. Register 0 is not counted.
    EXPECT_EQ(vs.program->countUsedPhysicalRegisters(), 5);
    // The loop counter's instruction may sit in any block, so all blocks are searched.
    IrInstruction* counter = nullptr;
    for (Block* b : vs.blocks())
        for (IrInstruction* in : FrontEndHarness::instructionsOf(b))
            if (in->opcode() == OP_127) counter = in;
    ASSERT_NE(counter, nullptr);
    // The base 2 from t30:2[aL] plus the scratch base 1. Without the move the loop would index the
    // wrong registers.
    EXPECT_EQ(counter->companionValue, 3u);
    EXPECT_EQ(vs.verify(), 0) << vs.dump();

    // Without the target flag the array is only bookkept.
    FrontEndHarness plain;
    ASSERT_EQ(plain.build("vs\ndcl_vinput:0 v0\nop119 t49:0#3\nmov ep0, v0\nend"), 0);
    EXPECT_TRUE(plain.program->scratchRange.isEmpty());
    // With no scratch in registers the vertex input goes back to position 1, compared with 4
    // above.
    EXPECT_EQ(plain.program->registers->find(REGTYPE_V, 0, 0)->position, 1);
    EXPECT_EQ(plain.program->countUsedPhysicalRegisters(), 1);
}

TEST(ProgramBuild, ScratchPastTheRegisterFileFailsWithoutInputSpilling) {
    // Two inputs at 0 and 1 followed by three scratch registers need five registers in all.
    const char* il =
        "ps\ndcl_input_usage t12:0\ndcl_input_usage t12:1\nop119 t49:0#3\n"
        "add ec0, t12:0, t12:1\nend";
    struct Case {
        int32_t file;
        bool spilling;
        int code;
    };
    // Scratch registers 2-4 of a four-register file.
    const Case cases[] = {
        {4, false, COMPILE_ERROR_REGISTER_ALLOCATION},
        {5, false, COMPILE_OK},
        {4, true, COMPILE_OK},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        // 0x80000 keeps the scratch in registers, and 0x8000 makes the target one that can spill
        // inputs, so that the spilling switch decides the outcome in a file of four.
        h.target.targetFlags |= 0x80000 | 0x8000;
        h.target.registerFile0 = c.file;
        h.contextInputSpilling = c.spilling;
        EXPECT_EQ(h.build(il), c.code) << c.file << " " << c.spilling;
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0);
    }
}

TEST(ProgramBuild, IndexedOutputWritesAreCopiedToEveryOutputOfTheRange) {
    FrontEndHarness h;
    // The declared range is outputs 2 to 4. The write names output 2 plus the loop counter, so
    // which output it reaches is not known when compiling.
    ASSERT_EQ(
        h.build("vs\nop20 t17:2, t17:4\nloop i0\nmov intex2[aL].xy, r1\nendloop\nmov ep0, v0\nend"),
        0);
    // The indexed write is recognised by its OLI destination.
    IrInstruction* write = nullptr;
    for (IrInstruction* in : h.instructions())
        if (in->operand(0).kind == REGTYPE_OLI) write = in;
    ASSERT_NE(write, nullptr);
    // Three copies behind the write, one per output 2-4, each pinned.
    IrInstruction* at = write;
    // The copies must follow the write directly and in ascending order, so each step moves one
    // node on from the last.
    for (int32_t j = 2; j <= 4; ++j) {
        at = IrInstruction::fromNode(at->next);
        ASSERT_EQ(at->opcode(), OP_INDEX_LOAD) << j;
        // The companion value tells the copy which output it stands for, to be matched against the
        // index at run time.
        EXPECT_EQ(at->companionValue, static_cast<uint32_t>(j));
        // Only x and y are written, the same channels as in the indexed write. The other two keep
        // the previous value checked below.
        EXPECT_EQ(at->operand(0).selector, 0x01010000u);
        EXPECT_EQ(at->operand(1).reg, write->operand(0).reg) << "reads the written register";
        EXPECT_EQ(at->operand(2).reg, at->operand(0).reg) << "and the previous value";
        // Each copy has a fixed register whose position equals the output number, and that
        // register must be marked as used.
        EXPECT_EQ(at->operand(0).reg->position, j);
        EXPECT_TRUE(at->operand(0).reg->flags & REGISTER_FLAG_FIXED_POSITION);
        EXPECT_FALSE(h.program->isPhysicalRegisterUnused(j));
        // Every output of the range also needs its own export instruction, found through its INTEX
        // register.
        IrInstruction* e = h.program->registers->find(REGTYPE_INTEX, j, 0)->outputInstruction();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->perChannel[8], 0x00000101u) << "exported channel by channel";
    }
    EXPECT_EQ(h.program->pixelInputOffset, 0);
}

// Each output of an indexed range is copied into its own fixed register, so
// a range past the register file fails before any copy is made, unless the
// target spills inputs. A 16-bit register number allows 65,536 outputs: such
// a range once cost seconds per compile in copies that could never be held.
TEST(ProgramBuild, IndexedOutputRangePastTheRegisterFileIsRefusedBeforeItsCopies) {
    // The copies field is the expected number of index loads and is compared only when the build
    // succeeds. The last output's position decides the result: 5 is the last register of a file of
    // six, while 6 is past it.
    struct Case {
        const char* range;
        int32_t file;
        bool spilling;  // the target spills inputs and spilling is on
        int code;
        size_t copies;
    };
    const Case cases[] = {
        {"t17:2, t17:5", 6, false, COMPILE_OK, 4},  // positions 2-5 of six
        {"t17:2, t17:6", 6, false, COMPILE_ERROR_REGISTER_ALLOCATION, 0},
        {"t17:2, t17:6", 6, true, COMPILE_OK, 5},
        {"t17:0, t17:32767", 64, false, COMPILE_ERROR_REGISTER_ALLOCATION, 0},
        {"t17:0, t17:5", 6, false, COMPILE_OK, 6},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.target.registerFile0 = c.file;
        // Spilling needs both the target's bit and the context's switch. With them the range 2 to
        // 6 gets all five copies, although position 6 lies outside the file.
        if (c.spilling) {
            h.target.targetFlags |= 0x8000;
            h.contextInputSpilling = true;
        }
        const std::string il = std::string("vs\nop20 ") + c.range +
                               "\nloop i0\nmov intex2[aL].xy, r1\nendloop\nmov ep0, v0\nend";
        ASSERT_EQ(h.build(il), c.code) << c.range << " in " << c.file;
        // A refused build has no finished program to count copies in.
        if (c.code != COMPILE_OK) continue;
        size_t copies = 0;
        for (IrInstruction* in : h.instructions()) copies += in->opcode() == OP_INDEX_LOAD;
        EXPECT_EQ(copies, c.copies) << c.range;
    }
}

// Option 61 separates w from xyz, and option 63 makes one export per channel. Channels the program
// does not write get no export: ec0.xyz under 61 has no w part, and ec0.yw under 63 gives two
// exports instead of four.
TEST(ProgramBuild, ExportSplitsByOption) {
    struct Case {
        int option;
        const char* il;
        // These are destination selectors, where a byte of 1 means not written: 0x01000000 exports
        // xyz, and 0x01010001 exports y alone.
        std::vector<uint32_t> masks;  // the exports of EXIT, in order
    };
    const Case cases[] = {
        {0, "ps\nmov ec0, in0\nend", {WRITE_MASK_ALL}},
        {61, "ps\nmov ec0, in0\nend", {0x01000000u, WRITE_MASK_W}},
        {61, "ps\nmov ec0.xyz, in0\nend", {0x01000000u}},
        {63, "ps\nmov ec0, in0\nend", {0x01010100u, 0x01010001u, 0x01000101u, 0x00010101u}},
        {63, "ps\nmov ec0.yw, in0\nend", {0x01010001u, 0x00010101u}},
        {61, "vs\nmov ep0, v0\nend", {WRITE_MASK_ALL}},  // the position stays whole
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.enabledOptions = {c.option};
        ASSERT_EQ(h.build(c.il), 0) << c.il;
        // The masks are gathered in block order, so the comparison also fixes the order of the
        // split parts, x before y before z before w.
        std::vector<uint32_t> masks;
        for (IrInstruction* in : exitInstructions(h))
            if (in->opcode() == OP_EXPORT) masks.push_back(in->operand(0).selector);
        EXPECT_EQ(masks, c.masks) << c.option << " " << c.il << "\n" << h.dump();
        for (IrInstruction* in : exitInstructions(h)) {
            if (in->opcode() == OP_EXPORT) {
                // The exports made by a split must be entered in the program's output list like
                // the original one.
                EXPECT_TRUE(h.program->outputList->contains(in)) << c.il;
            }
        }
        EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
    }
}

TEST(ProgramBuild, EveryBlockLinksToItsEntry) {
    FrontEndHarness h;
    // Inlining is turned off so that the subroutine keeps its own entry and blocks.
    h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(h.build("vs\ncall 3\nmov ep0, v0\nend_main\nlabel 3\nmov r0, c0\nret\nend"), 0);
    // The walk remembers the latest entry it passed and expects each block to link to it. This
    // relies on the blocks of a routine being listed after its entry and before the next one.
    Block* entry = nullptr;
    for (Block* b : h.blocks()) {
        if (b->isEntry() || b->isSubrEntry()) entry = b;
        EXPECT_EQ(b->entryLink, entry) << b->id;
    }
    // The last entry met must be the subroutine's. Otherwise the loop would have checked just the
    // main program.
    EXPECT_TRUE(entry->isSubrEntry()) << "the subroutine's blocks link to its entry";
}

TEST(ProgramBuild, SelectedOutputCopiesAndLoopIndexBases) {
    // A type-34 output selected by an address operand is copied to every
    // output of the range like a loop-indexed one.
    FrontEndHarness h;
    ASSERT_EQ(h.build("vs\nop20 t17:2, t17:3\nmov t34:3[r1.y], r2\nmov ep0, v0\nend"), 0);
    // The selecting write is recognised by its ORI destination, where the loop-indexed form has
    // OLI.
    IrInstruction* select = nullptr;
    for (IrInstruction* in : h.instructions())
        if (in->operand(0).kind == REGTYPE_ORI) select = in;
    ASSERT_NE(select, nullptr);
    // The two copies stand directly behind the select, for outputs 2 and 3 in that order.
    IrInstruction* first = IrInstruction::fromNode(select->next);
    IrInstruction* second = IrInstruction::fromNode(first->next);
    EXPECT_EQ(first->opcode(), OP_INDEX_LOAD);
    EXPECT_EQ(first->companionValue, 2u);
    EXPECT_EQ(second->opcode(), OP_INDEX_LOAD);
    EXPECT_EQ(second->companionValue, 3u);
    EXPECT_EQ(second->operand(0).reg->position, 3);

    // A loop-counter index keeps its base when the vertex inputs move.
    FrontEndHarness l;
    ASSERT_EQ(l.build("vs\ndcl_vinput:0 v0\nloop i0\nmov r0, t30:2[aL]\nendloop\nmov ep0, v0\nend"),
              0);
    EXPECT_EQ(l.program->vertexInputOffset, 1);
    IrInstruction* counter = nullptr;
    for (Block* b : l.blocks())
        for (IrInstruction* in : FrontEndHarness::instructionsOf(b))
            if (in->opcode() == OP_127) counter = in;
    ASSERT_NE(counter, nullptr);
    // The base stays at the 2 written in t30:2[aL], although v0 now sits at position 1. It moves
    // when scratch is kept in registers, as tested above, and not because of the vertex input
    // offset.
    EXPECT_EQ(counter->companionValue, 2u);
}

TEST(ProgramBuild, TargetStepsRunAroundTheTranslation) {
    // The hooks receive nothing but a user pointer, so this record gives them both the harness, to
    // look at the program in mid-build, and the list where they note their turn.
    struct Record {
        FrontEndHarness* h;
        std::vector<std::string> steps;
    };
    FrontEndHarness h;
    Record record{&h, {}};
    h.translatorOptions.targetStepsUser = &record;
    // ENTRY followed directly by EXIT shows that no block has been translated yet. A hook that
    // runs at the wrong time records a different string, which the comparison at the end reports.
    h.translatorOptions.declareFixedLiterals = [](void* user) {
        Record& r = *static_cast<Record*>(user);
        // ENTRY exists and nothing is translated yet.
        r.steps.push_back(r.h->program->entry != nullptr &&
                                  r.h->program->firstBlock() == r.h->program->entry &&
                                  r.h->program->nextBlock(r.h->program->entry) == r.h->program->exit
                              ? "literals"
                              : "literals too late");
    };
    // The position export comes into being during translation, so its presence shows that
    // translation has run. The kind passed for this vertex program is 0.
    h.translatorOptions.runShaderTypeFixups = [](void* user, int32_t kind) {
        Record& r = *static_cast<Record*>(user);
        // The translation is done; the position is not completed yet.
        const bool translated = r.h->program->positionExport != nullptr;
        r.steps.push_back(std::string("fixups ") + std::to_string(kind) +
                          (translated ? "" : " too early"));
    };
    // Compares addresses, so the hook must be given the very program that the harness is building.
    // It completes nothing itself, which the last checks rely on.
    h.translatorOptions.completePositionExport = [](void* user, IrProgram& program) {
        Record& r = *static_cast<Record*>(user);
        r.steps.push_back(&program == r.h->program ? "position" : "position of another program");
    };
    ASSERT_EQ(h.build("vs\nmov ep0.xy, v0\nend"), 0);
    // One comparison covers the order, the number of calls and the state each hook saw.
    EXPECT_EQ(record.steps, (std::vector<std::string>{"literals", "fixups 0", "position"}));
    // The target's step replaces the build's own completion: z and w are
    // still unwritten.
    EXPECT_EQ(h.program->positionExport->operand(0).selector & 0x0000FFFFu, 0u);
    EXPECT_NE(h.program->positionExport->operand(0).selector, WRITE_MASK_ALL);
}

}  // namespace
