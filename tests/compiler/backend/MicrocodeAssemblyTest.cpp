// Microcode assembly of straight-line programs: each test fills the ENTRY
// block with register-allocated instructions (virtual register n lives in
// physical register n), assembles the program and checks the control-flow
// fields and the disassembler's listing of the written words.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <bit>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "contracts/varrow/Disassembler.h"
#include "compiler/backend/InstructionEncoders.h"
#include "contracts/varrow/Microcode.h"
#include "compiler/backend/MicrocodeAssembly.h"
#include "compiler/backend/ProgramRecords.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/SchedulingModels.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "TargetProgramFixture.h"

using namespace zel;

namespace {

struct AssemblyFixture : TargetProgramFixture {
    AssemblyFixture() {
        mapProgram();
        host.hasOutput = true;
        emitter = std::make_unique<VarrowMicrocodeEmitter>(*program, *target, host);
    }

    // Maps every register of the program and gives it a fresh output record.
    void mapProgram() {
        program->createRegisterMaps(0, 128);
        for (int32_t n = 0; n < 128; ++n) program->setRegisterMapping(n, n % 64, 0);
        program->flags |= PROGRAM_FLAG_ALLOCATED;
        record = std::make_unique<VertexShaderInfo>();
        record->info.shaderKind = 0;
        host.output = &record->info;
    }

    IrInstruction* reg(int32_t number) {
        IrInstruction* definition = IrInstruction::create(OP_MOV, ctx);
        definition->operand(0).kind = REGTYPE_R;
        definition->operand(0).number = number;
        definition->operand(0).selector = WRITE_MASK_ALL;
        definition->flags[0] |= INSTR_LIVE;
        return definition;
    }
    // Appends to ENTRY an instruction writing `mask` of R `number`.
    IrInstruction* add(uint32_t opcode, std::vector<IrInstruction*> sources,
                       WriteMask mask = WRITE_MASK_ALL, int32_t number = 1,
                       uint32_t extraFlags = 0) {
        IrInstruction* instruction = IrInstruction::create(opcode, ctx);
        instruction->operand(0).kind = REGTYPE_R;
        instruction->operand(0).number = number;
        instruction->operand(0).selector = mask;
        instruction->flags[0] |= INSTR_LIVE | extraFlags;
        for (size_t i = 0; i < sources.size(); ++i) {
            IrOperand& operand = instruction->operand(static_cast<int>(i) + 1);
            operand.definition = sources[i];
            operand.reg = nullptr;
            operand.kind = sources[i]->operand(0).kind;
            operand.number = sources[i]->operand(0).number;
            operand.selector = SWIZZLE_IDENTITY;
            operand.modifiers = 0;
        }
        (into != nullptr ? into : program->entry)->appendInstruction(instruction);
        return instruction;
    }
    IrInstruction* vectorAdd(int32_t number, uint32_t extraFlags = 0) {
        return add(OP_ADD_V, {reg(40), reg(41)}, WRITE_MASK_ALL, number, extraFlags);
    }
    IrInstruction* exportGroup(uint32_t opcode, uint32_t sizeCount) {
        IrInstruction* group = IrInstruction::create(opcode, ctx);
        group->operand(0).kind = REGTYPE_P_RSC;
        group->flags[0] |= INSTR_LIVE | INSTR_NO_EMIT;
        group->perChannel[0] = sizeCount;
        program->entry->appendInstruction(group);
        return group;
    }

    // Assembles and writes the program into the record; answers the listing.
    std::string assemble() {
        assembler = std::make_unique<MicrocodeAssembler>(*program, *target, host, *emitter);
        assembler->assemble();
        assembler->writeProgram(record->info);
        MicrocodeStringPrinter printer;
        listingResult = printer.disassemble(record->info.microcode, record->info.microcodeSize / 4,
                                            0, nullptr, false);
        return printer.text;
    }
    const CfInstruction& cf(uint32_t i) const { return assembler->controlFlow(i); }

    // The block add() appends to; ENTRY when null.
    Block* into = nullptr;
    std::unique_ptr<VertexShaderInfo> record;
    std::unique_ptr<VarrowMicrocodeEmitter> emitter;
    std::unique_ptr<MicrocodeAssembler> assembler;
    int listingResult = -1;
};

bool contains(const std::string& text, const std::string& chunk) {
    return text.find(chunk) != std::string::npos;
}

// The assembler reads each instruction's encoder from a table of its own:
// for every category it must name the emitter operation that the opcode
// table's dispatch routes the category to, NONE where the dispatch reaches
// no operation (the group hooks, which the Varrow emitter leaves empty),
// and a texture fetch is the only encoder whose resource usage is recorded.
TEST_F(AssemblyFixture, EncoderOfEachCategoryIsTheOperationTheDispatchRoutesTo) {
    struct Recorder final : InstructionEmitter {
        InstructionEncoder seen = InstructionEncoder::NONE;
        int operations = 0;
        bool usageRecorded = false;
        void note(InstructionEncoder encoder) {
            seen = encoder;
            ++operations;
        }
        void emitAlu(IrInstruction&, void*, IrContext&) override { note(InstructionEncoder::ALU); }
        void emitExportAlu(IrInstruction&, void*, IrContext&) override {
            note(InstructionEncoder::EXPORT_ALU);
        }
        void emitMove(IrInstruction&, void*, IrContext&) override {
            note(InstructionEncoder::MOVE);
        }
        void emitAluWithoutResult(IrInstruction&, void*, IrContext&) override {
            note(InstructionEncoder::EMPTY_EXPORT);
        }
        void emitAluLinkedDestination(IrInstruction&, void*, IrContext&) override {
            note(InstructionEncoder::COPIED_EXPORT);
        }
        void emitTextureFetch(IrInstruction&, void*, IrContext&) override {
            note(InstructionEncoder::TEXTURE_FETCH);
        }
        void emitVertexFetch(IrInstruction&, void*, IrContext&) override {
            note(InstructionEncoder::VERTEX_FETCH);
        }
        void recordFetchUsage(IrInstruction&, IrContext&) override { usageRecorded = true; }
    };
    IrInstruction* instruction = reg(1);
    int encodedCategories = 0;
    for (uint32_t category = 0; category < 256; ++category) {
        OpcodeDescriptor descriptor;
        descriptor.category = category;
        Recorder recorder;
        dispatchToEmitter(descriptor, *instruction, recorder, nullptr, ctx);
        EXPECT_LE(recorder.operations, 1) << "category " << category;
        EXPECT_EQ(encoderOfCategory(category), recorder.seen) << "category " << category;
        EXPECT_EQ(recorder.usageRecorded, recorder.seen == InstructionEncoder::TEXTURE_FETCH)
            << "category " << category;
        if (recorder.seen != InstructionEncoder::NONE) ++encodedCategories;
    }
    // The categories the Varrow emitter encodes: an ALU family of fourteen,
    // three texture fetches, two copied exports and one each of the rest.
    EXPECT_EQ(encodedCategories, 23);
}

TEST_F(AssemblyFixture, SevenIndependentInstructionsFormTwoClauses) {
    for (int32_t r = 1; r <= 7; ++r) vectorAdd(r);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    // Two control-flow instructions: no padding, the first clause at 1.
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 6u);
    EXPECT_EQ(cf(0).get(CF_EXEC_ADDR), 1u);
    // The last real clause became EXEC_END; no empty exec follows.
    EXPECT_EQ(cf(1).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(1).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(1).get(CF_EXEC_ADDR), 7u);
    EXPECT_EQ(assembler->aluFetchCount(), 7u);
    EXPECT_TRUE(contains(text, "00 EXEC ADDR(0x1) CNT(0x6)")) << text;
    EXPECT_TRUE(contains(text, "01 EXEC_END ADDR(0x7) CNT(0x1)")) << text;
    EXPECT_EQ(record->info.microcodeSize, 2u * 6u + 7u * 12u);
    EXPECT_EQ(record->info.instructionCount, 9u);
    EXPECT_EQ(record->info.controlFlowInstructionCount, 2u);
    EXPECT_EQ(record->info.aluInstructionCount, 7u);
}

TEST_F(AssemblyFixture, CoIssuedPairSharesOneSlotAndALoneExecEndGetsANop) {
    vectorAdd(1, INSTR_GROUPED);
    add(OP_LOG_IEEE_S, {reg(42)}, WRITE_MASK_X, 2);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    EXPECT_EQ(assembler->aluFetchCount(), 1u);
    EXPECT_EQ(assembler->dualCount(), 1u);
    // EXEC_END and the padding NOP: the clause starts at address 1.
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(0).get(CF_EXEC_ADDR), 1u);
    EXPECT_EQ(cf(1).opcode(), CF_NOP);
    const AluInstruction& slot = assembler->aluFetch(0);
    EXPECT_EQ(slot.get(ALU_VECTOR_DEST), 1u);
    EXPECT_EQ(slot.get(ALU_VECTOR_WRITE_MASK), 0xFu);
    EXPECT_EQ(slot.get(ALU_SCALAR_DEST), 2u);
    EXPECT_EQ(slot.get(ALU_SCALAR_WRITE_MASK), 0x1u);
    EXPECT_TRUE(contains(text, "00 EXEC_END ADDR(0x1) CNT(0x1)")) << text;
    EXPECT_TRUE(contains(text, "01 NOP")) << text;
}

TEST_F(AssemblyFixture, ExportGroupHeadClosesTheClauseWithAlloc) {
    vectorAdd(1);
    vectorAdd(2);
    exportGroup(OP_EXPORT_GROUP_POS, 0);
    vectorAdd(3);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    // EXEC (2), ALLOC, EXEC_END (1), padding NOP.
    ASSERT_EQ(assembler->controlFlowCount(), 4u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 2u);
    EXPECT_EQ(cf(0).get(CF_EXEC_ADDR), 2u);
    EXPECT_EQ(cf(1).opcode(), CF_ALLOC);
    EXPECT_EQ(cf(1).get(CF_ALLOC_KIND), static_cast<uint32_t>(ALLOC_POSITION));
    EXPECT_EQ(cf(2).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(2).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(2).get(CF_EXEC_ADDR), 4u);
    EXPECT_EQ(cf(3).opcode(), CF_NOP);
    EXPECT_TRUE(contains(text, "ALLOC")) << text;
    EXPECT_EQ(program->startFlag, 0);
}

TEST_F(AssemblyFixture, AllocKindsAndSizesOfTheGroupHeads) {
    struct Case {
        uint32_t opcode;
        AllocKind kind;
    };
    const Case cases[] = {{OP_EXPORT_GROUP_POS, ALLOC_POSITION},
                          {OP_MEMEXPORT_MARK, ALLOC_MEMORY},
                          {OP_EXPORT_GROUP_PS, ALLOC_PARAM_PIXEL},
                          {OP_EXPORT_GROUP_VS, ALLOC_PARAM_PIXEL}};
    for (const Case& c : cases) exportGroup(c.opcode, 5);
    vectorAdd(1);
    assemble();
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cf(i).opcode(), CF_ALLOC);
        EXPECT_EQ(cf(i).get(CF_ALLOC_KIND), static_cast<uint32_t>(cases[i].kind));
        EXPECT_EQ(cf(i).get(CF_ALLOC_SIZE), 5u);
    }
    // An ALLOC as the first control-flow instruction sets the start flag.
    EXPECT_EQ(program->startFlag, 1);
}

TEST_F(AssemblyFixture, ProgramEndingInAnAllocKeepsTheEmptyExecEnd) {
    vectorAdd(1);
    exportGroup(OP_EXPORT_GROUP_PS, 0);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    ASSERT_EQ(assembler->controlFlowCount(), 4u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC);
    EXPECT_EQ(cf(1).opcode(), CF_ALLOC);
    EXPECT_EQ(cf(2).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(2).get(CF_EXEC_CNT), 0u);
    EXPECT_EQ(cf(3).opcode(), CF_NOP);
}

TEST_F(AssemblyFixture, Opcode49ClosesAClauseOfFourFirst) {
    for (int32_t r = 1; r <= 4; ++r) vectorAdd(r);
    IrInstruction* lit = add(OP_49, {reg(2)}, makeSelector(0, 0, 1, 0), 9);
    lit->operand(1).selector = makeSelector(4, 1, 0, 2);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 4u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC);
    // The expansion: two co-issued pairs, y's choice and the exponential
    // in one clause.
    EXPECT_EQ(cf(1).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(1).get(CF_EXEC_CNT), 4u);
    EXPECT_EQ(cf(1).get(CF_EXEC_ADDR), 5u);
    EXPECT_EQ(assembler->aluFetchCount(), 8u);
}

TEST_F(AssemblyFixture, Opcode49AfterThreeStaysInTheClauseUntilItIsFull) {
    for (int32_t r = 1; r <= 3; ++r) vectorAdd(r);
    IrInstruction* lit = add(OP_49, {reg(2)}, makeSelector(0, 0, 1, 0), 9);
    lit->operand(1).selector = makeSelector(4, 1, 0, 2);
    assemble();
    // The clause fills up with the first three of the expansion's four
    // instructions (the two co-issued pairs stay together); the exponential
    // opens the next.
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 6u);
    EXPECT_EQ(cf(1).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(1).get(CF_EXEC_CNT), 1u);
}

// The multiply reads the logarithm as the previous scalar result, which
// does not outlive a clause. With the source in the destination's register
// (copied first) and a kept component whose previous value sits in another
// register (moved first), the two moves take cycles of their own: after
// three instructions the logarithm filled the clause and the multiply
// opened the next. The clause now closes before the expansion.
TEST_F(AssemblyFixture, Opcode49KeepsTheLogarithmAndItsProductInOneClause) {
    for (int32_t r = 1; r <= 3; ++r) vectorAdd(r);
    IrInstruction* lit = add(OP_49, {reg(9), reg(5)}, makeSelector(0, 0, 1, 0), 9);
    lit->operand(1).selector = makeSelector(0, 1, 2, 3);
    lit->srcCount = 2;
    lit->flags[0] |= INSTR_PREVIOUS_VALUE;
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    ASSERT_EQ(assembler->controlFlowCount(), 2u) << text;
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 3u) << text;
    // The copy, the kept components, the two co-issued pairs, y's choice
    // and the exponential.
    EXPECT_EQ(cf(1).get(CF_EXEC_CNT), 6u) << text;
}

}  // namespace

namespace {

TEST_F(AssemblyFixture, ProgramOverTheLimitFailsWithoutWritingPastItsBuffers) {
    // Seven instructions and two control-flow instructions need 7 + 2/2 = 8.
    struct Case {
        int32_t limit;
        int32_t error;
    };
    const Case cases[] = {
        {3, COMPILE_ERROR_PROGRAM_TOO_LONG}, {7, COMPILE_ERROR_PROGRAM_TOO_LONG}, {8, COMPILE_OK}};
    for (int32_t r = 1; r <= 7; ++r) vectorAdd(r);
    const int32_t saved = target->instructionLimit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        target->instructionLimit = c.limit;
        EXPECT_EQ(errorOf([&] {
                      MicrocodeAssembler a(*program, *target, host, *emitter);
                      a.assemble();
                  }),
                  c.error);
    }
    target->instructionLimit = saved;
}

// A program longer than the assembler's first instruction blocks: every
// instruction placed before a block grew is still there after it, and the
// limit is still the target's.
TEST_F(AssemblyFixture, LongProgramKeepsEveryInstructionAcrossBlockGrowth) {
    constexpr uint32_t COUNT = 300;  // 300 ALU and 50 control-flow instructions
    for (uint32_t i = 0; i < COUNT; ++i) vectorAdd(1);
    // The assembler sizes its first blocks from the instructions made so
    // far; counting none makes each block start at its smallest and grow.
    ctx.instructionCounter = 0;
    assemble();
    ASSERT_EQ(assembler->aluFetchCount(), COUNT);
    for (uint32_t i = 1; i < COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(assembler->aluFetch(i).words, assembler->aluFetch(0).words,
                              sizeof(AluInstruction::words)),
                  0);
    }
    // The clauses cover the instructions in order, each starting where the
    // one before ended.
    uint32_t covered = 0;
    for (uint32_t i = 0; i < assembler->controlFlowCount(); ++i) {
        if (cf(i).opcode() == CF_NOP) continue;
        SCOPED_TRACE(i);
        const uint32_t base =
            assembler->controlFlowCount() * CF_INSTRUCTION_BYTES / MICROCODE_UNIT_BYTES;
        EXPECT_EQ(cf(i).get(CF_EXEC_ADDR), base + covered);
        covered += cf(i).get(CF_EXEC_CNT);
    }
    EXPECT_EQ(covered, COUNT);

    const int32_t saved = target->instructionLimit;
    for (const auto& [limit, error] : {std::pair{COUNT + 24, COMPILE_ERROR_PROGRAM_TOO_LONG},
                                       std::pair{COUNT + 25, COMPILE_OK}}) {
        SCOPED_TRACE(limit);
        target->instructionLimit = static_cast<int32_t>(limit);
        ctx.instructionCounter = 0;
        EXPECT_EQ(errorOf([&] {
                      MicrocodeAssembler a(*program, *target, host, *emitter);
                      a.assemble();
                  }),
                  error);
    }
    target->instructionLimit = saved;
}

TEST_F(AssemblyFixture, TooSmallOutputBufferIsProgramTooLong) {
    vectorAdd(1);
    MicrocodeAssembler a(*program, *target, host, *emitter);
    a.assemble();
    EXPECT_EQ(a.programSizeBytes(), 2u * 6u + 12u);
    std::vector<uint32_t> words(6, 0xAAAAAAAAu);
    EXPECT_EQ(errorOf([&] { a.writeProgram(std::span<uint32_t>(words.data(), 5)); }),
              COMPILE_ERROR_PROGRAM_TOO_LONG);
    EXPECT_EQ(words[5], 0xAAAAAAAAu);
    EXPECT_EQ(a.writeProgram(std::span<uint32_t>(words)), 6u);
}

TEST_F(AssemblyFixture, LoopNestingBeyondTheTargetIsError6) {
    vectorAdd(1);
    program->entry->loopDepth = 4;
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_OK);
    program->entry->loopDepth = 5;
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_NESTING_TOO_DEEP);
}

TEST_F(AssemblyFixture, MoveOntoItsOwnRegisterIsDropped) {
    IrInstruction* value = vectorAdd(5);
    IrInstruction* move = add(OP_MOV, {value}, WRITE_MASK_ALL, 5);
    IrInstruction* kept = add(OP_MOV, {value}, WRITE_MASK_ALL, 5, INSTR_MOVE_MUST_STAY);
    ASSERT_TRUE(isRedundantMoveAtEmission(*move, *program));
    assemble();
    EXPECT_EQ(assembler->statistics().droppedMoves, 1u);
    EXPECT_FALSE(move->isLive());
    EXPECT_TRUE(kept->isLive());
    EXPECT_EQ(assembler->aluFetchCount(), 2u);
    // A move into another register is not redundant.
    IrInstruction* other = add(OP_MOV, {value}, WRITE_MASK_ALL, 6);
    EXPECT_FALSE(isRedundantMoveAtEmission(*other, *program));
}

// A cycle may end on an instruction that encodes nothing: an index load
// closing the cycle of its MOVA, or a move dropped as redundant. The next
// cycle must start a new 96-bit instruction; joining the pending one would
// let its reads see the values from before the cycle's writes (a reader of
// a0 would read the old index).
TEST_F(AssemblyFixture, CycleEndingOnAnInstructionThatEncodesNothingCompletesTheSlot) {
    struct Case {
        const char* name;
        bool closes;  // the silent instruction ends the cycle
        std::function<IrInstruction*(IrInstruction* scalar)> silent;
    };
    const auto indexLoad = [&](IrInstruction* scalar, uint32_t flags) {
        IrInstruction* load = add(OP_INDEX_LOAD, {scalar}, WRITE_MASK_ALL, 1, flags);
        load->operand(0).kind = REGTYPE_CBI;
        return load;
    };
    const std::vector<Case> cases = {
        {"control index load", true, [&](IrInstruction* s) { return indexLoad(s, INSTR_NO_EMIT); }},
        {"index load without encoder", true, [&](IrInstruction* s) { return indexLoad(s, 0); }},
        {"dropped move", true,
         [&](IrInstruction*) {
             IrInstruction* value = reg(5);
             return add(OP_MOV, {value}, WRITE_MASK_ALL, 5);
         }},
        {"control index load in the same cycle", false,
         [&](IrInstruction* s) { return indexLoad(s, INSTR_NO_EMIT | INSTR_GROUPED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh program (mapped as the fixture maps its own) per case.
        program = IrProgram::create(ctx, 0, true);
        mapProgram();
        IrInstruction* scalar = add(OP_LOG_IEEE_S, {reg(42)}, WRITE_MASK_X, 2, INSTR_GROUPED);
        c.silent(scalar);
        vectorAdd(3);
        emitter = std::make_unique<VarrowMicrocodeEmitter>(*program, *target, host);
        const std::string text = assemble();
        EXPECT_EQ(assembler->aluFetchCount(), c.closes ? 2u : 1u) << text;
        EXPECT_EQ(assembler->dualCount(), c.closes ? 0u : 1u) << text;
    }
}

TEST_F(AssemblyFixture, SerializeMarksSetTheClauseBits) {
    program->entry->flags |= BLOCK_FLAG_EMIT_SERIAL;
    vectorAdd(1);
    vectorAdd(2);
    vectorAdd(3, INSTR_WAITS);
    assemble();
    // Bit 2n + 1 for instruction n: the first (serialize-first block) and
    // the third (waits).
    EXPECT_EQ(cf(0).get(CF_EXEC_SERIALIZE), (1u << 1) | (1u << 5));
}

TEST_F(AssemblyFixture, ClauseEndMarkClosesTheClause) {
    vectorAdd(1, INSTR_CLAUSE_END);
    vectorAdd(2);
    assemble();
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(1).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(1).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(1).get(CF_EXEC_ADDR), 2u);
}

}  // namespace

namespace {

struct ControlFlowFixture : AssemblyFixture {
    // Puts `block` behind `after` in the block list and answers it.
    template <typename B>
    B* place(Block* after, B* block) {
        program->insertBlockAfter(after, block);
        return block;
    }
    IrInstruction* addIn(Block* block, int32_t number) {
        into = block;
        IrInstruction* i = vectorAdd(number);
        into = nullptr;
        return i;
    }
};

// Structured control flow that runs by predication. The holder and the
// other registers the assembler takes are pinned; their register numbers map
// to physical registers through the program's maps.
struct PredicationFixture : ControlFlowFixture {
    PredicationFixture() {
        // Physical registers 0-9 are in use; taken registers come after.
        for (int32_t r = 0; r < 10; ++r) program->markPhysicalRegisterUsed(r);
    }

    // A one-source if condition of comparison `kind` reading R `number`
    // through `swizzle`.
    IrInstruction* condition(uint32_t kind, int32_t number = 3, Swizzle swizzle = SWIZZLE_IDENTITY,
                             uint32_t modifiers = 0) {
        IrInstruction* c = IrInstruction::create(OP_IF_REG, ctx);
        c->flags[0] |= INSTR_LIVE;
        IrOperand& source = c->operand(1);
        source.definition = reg(number);
        source.reg = nullptr;
        source.kind = REGTYPE_R;
        source.number = number;
        source.selector = swizzle;
        source.modifiers = modifiers;
        c->srcCount = 1;
        c->perChannel[0] = kind;
        return c;
    }

    // An if after `after`: header, then-block, optional else-block, footer.
    IfHeaderBlock* ifAfter(Block* after, IrInstruction* cond, bool withElse, bool innermost,
                           IfHeaderBlock* enclosing = nullptr) {
        IfHeaderBlock* header = IfHeaderBlock::create(cond, enclosing, nullptr, ctx);
        header->innermost = innermost ? 1 : 0;
        place(after, header);
        Block* last = place(header, header->thenBlock);
        if (withElse) {
            Block* elseBlock = place(last, Block::create(ctx));
            header->elseBlock = elseBlock;
            header->addEdge(elseBlock);
            elseBlock->addEdge(header->footer);
            last = elseBlock;
        }
        header->thenBlock->addEdge(header->footer);
        place(last, header->footer);
        return header;
    }

    // A loop after `after` with its header only; the caller places the rest.
    LoopHeaderBlock* loopAfter(Block* after, int32_t breaks, bool continues) {
        LoopHeaderBlock* header = place(after, LoopHeaderBlock::create(5, nullptr, false, ctx));
        header->breakCount = breaks;
        header->hasContinue = continues ? 1 : 0;
        return header;
    }

    static std::vector<IrInstruction*> live(Block* block) {
        std::vector<IrInstruction*> list;
        for (IrInstruction* i = block->firstInstruction(); i != block->endMarker();
             i = IrInstruction::fromNode(i->next))
            if (i->isLive()) list.push_back(i);
        return list;
    }
    static uint32_t modeOf(const IrInstruction* i) {
        return i->emitterWord & EMITTER_WORD_PREDICATE_MASK;
    }
    int32_t holderRegister() const { return assembler->predicateHolderRegister(); }
    // The physical register that pinned register number `n` lives in.
    int32_t physical(int32_t n) const { return program->physicalOf(n); }

    // Checks that `i` writes component mask `mask` of the holder.
    void expectWritesHolder(const IrInstruction* i, WriteMask mask = WRITE_MASK_W) const {
        EXPECT_EQ(i->operand(0).number, holderRegister());
        EXPECT_EQ(i->operand(0).selector, mask);
    }
    // Checks that source `s` of `i` reads the holder's w component.
    void expectReadsHolder(const IrInstruction* i, int s) const {
        EXPECT_EQ(i->operand(s).definition, nullptr);
        EXPECT_EQ(i->operand(s).number, physical(holderRegister()));
        EXPECT_EQ(i->operand(s).selector, SWIZZLE_WWWW);
    }
    // Checks that source `s` of `i` is the four-equal-floats literal `value`.
    static void expectLiteral(const IrInstruction* i, int s, float value) {
        const IrInstruction* literal = i->operand(s).definition;
        ASSERT_NE(literal, nullptr);
        ASSERT_TRUE(literal->isLiteralDeclaration());
        const uint32_t component = selectorByte(i->operand(s).selector, 0);
        EXPECT_EQ(literal->literalValue(static_cast<int>(component)),
                  std::bit_cast<uint32_t>(value));
    }
    uint32_t countOpcode(uint32_t opcode) const {
        uint32_t n = 0;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* i : live(b)) n += i->opcode() == opcode ? 1u : 0u;
        return n;
    }
};

// A fresh program for each case of a table.
struct PredicationCase final : PredicationFixture {
    void TestBody() override {}
};

// Predicate sets of the four comparison kinds at top level.
TEST_F(PredicationFixture, TopLevelIfWithElseSetsAndInvertsThePredicate) {
    const uint32_t expected[4] = {OP_PRED_SETE_S, OP_PRED_SETNE_S, OP_PRED_SETGT_S,
                                  OP_PRED_SETGTE_S};
    for (uint32_t kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        PredicationCase f;
        IrInstruction* cond = f.condition(kind, 3, makeSelector(0, 1, 2, 1), OPERAND_NEGATE);
        IfHeaderBlock* header = f.ifAfter(f.program->entry, cond, true, false);
        f.addIn(header->thenBlock, 2);
        f.addIn(header->elseBlock, 3);
        f.addIn(header->footer, 4);
        f.assemble();
        std::vector<IrInstruction*> head = f.live(header);
        ASSERT_EQ(head.size(), 1u);
        IrInstruction* set = head[0];
        EXPECT_EQ(set->opcode(), expected[kind]);
        f.expectWritesHolder(set);
        EXPECT_EQ(set->srcCount, 1);
        EXPECT_EQ(set->operand(1).number, 3);
        EXPECT_EQ(set->operand(1).selector, SWIZZLE_YYYY);  // the w select, replicated
        EXPECT_NE(set->operand(1).modifiers & OPERAND_NEGATE, 0u);
        EXPECT_EQ(f.modeOf(set), PREDICATE_NONE);
        // The else-part starts by inverting the predicate, itself unpredicated.
        std::vector<IrInstruction*> elsePart = f.live(header->elseBlock);
        ASSERT_EQ(elsePart.size(), 2u);
        EXPECT_EQ(elsePart[0]->opcode(), OP_PRED_SET_INV_S);
        f.expectWritesHolder(elsePart[0]);
        f.expectReadsHolder(elsePart[0], 1);
        EXPECT_EQ(f.modeOf(elsePart[0]), PREDICATE_NONE);
        EXPECT_EQ(f.modeOf(elsePart[1]), PREDICATE_WHEN_TRUE);
        EXPECT_EQ(f.modeOf(f.live(header->thenBlock)[0]), PREDICATE_WHEN_TRUE);
        // Back at top level: the footer is not predicated and needs no pop.
        std::vector<IrInstruction*> footer = f.live(header->footer);
        ASSERT_EQ(footer.size(), 1u);
        EXPECT_EQ(f.modeOf(footer[0]), PREDICATE_NONE);
        EXPECT_EQ(f.assembler->predicateStates().size(), 1u);
        // No jumps: one clause per block (header, then, else, footer), the
        // last one ending the program.
        ASSERT_EQ(f.assembler->controlFlowCount(), 4u);
        EXPECT_EQ(f.cf(0).opcode(), CF_EXEC);
        EXPECT_EQ(f.cf(0).get(CF_EXEC_CNT), 1u);
        EXPECT_EQ(f.cf(3).opcode(), CF_EXEC_END);
        EXPECT_EQ(f.assembler->aluFetchCount(), 5u);
    }
}

TEST_F(PredicationFixture, InnermostTopLevelIfKeepsNoPredicateRegister) {
    IfHeaderBlock* header = ifAfter(program->entry, condition(0), true, true);
    addIn(header->thenBlock, 2);
    addIn(header->elseBlock, 3);
    assemble();
    std::vector<IrInstruction*> head = live(header);
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0]->opcode(), OP_PRED_SETE_S);
    EXPECT_EQ(head[0]->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_EQ(holderRegister(), -1);  // never needed
    // The else-part runs where the hardware predicate is false.
    std::vector<IrInstruction*> elsePart = live(header->elseBlock);
    ASSERT_EQ(elsePart.size(), 1u);
    EXPECT_EQ(modeOf(elsePart[0]), PREDICATE_WHEN_FALSE);
    EXPECT_EQ(countOpcode(OP_PRED_SET_INV_S), 0u);
}

TEST_F(PredicationFixture, EmptyElseBlockNeedsNoInversion) {
    IfHeaderBlock* header = ifAfter(program->entry, condition(1), true, false);
    addIn(header->thenBlock, 2);
    assemble();
    EXPECT_EQ(countOpcode(OP_PRED_SET_INV_S), 0u);
}

TEST_F(PredicationFixture, NestedIfPushesAndItsFooterPops) {
    IfHeaderBlock* outer = ifAfter(program->entry, condition(0), false, false);
    IfHeaderBlock* inner =
        ifAfter(outer->thenBlock, condition(3, 4, SWIZZLE_IDENTITY), false, true, outer);
    // The inner if sits inside the outer then-part.
    outer->thenBlock->removeEdge(outer->footer);
    outer->thenBlock->addEdge(inner);
    inner->footer->addEdge(outer->footer);
    addIn(inner->thenBlock, 2);
    addIn(inner->footer, 3);
    assemble();
    std::vector<IrInstruction*> head = live(inner);
    ASSERT_EQ(head.size(), 1u);
    IrInstruction* push = head[0];
    EXPECT_EQ(push->opcode(), OP_PRED_SETGTE_PUSH_V);
    expectWritesHolder(push);
    EXPECT_EQ(push->srcCount, 2);
    expectReadsHolder(push, 1);
    EXPECT_EQ(push->operand(2).number, 4);
    EXPECT_EQ(push->operand(2).selector, SWIZZLE_WWWW);
    EXPECT_EQ(modeOf(live(inner->thenBlock)[0]), PREDICATE_WHEN_TRUE);
    // The inner footer is still inside the outer region.
    std::vector<IrInstruction*> footer = live(inner->footer);
    ASSERT_EQ(footer.size(), 2u);
    EXPECT_EQ(footer[0]->opcode(), OP_PRED_SET_POP_S);
    expectWritesHolder(footer[0]);
    expectReadsHolder(footer[0], 1);
    EXPECT_EQ(modeOf(footer[1]), PREDICATE_WHEN_TRUE);
    EXPECT_TRUE(live(outer->footer).empty());
}

TEST_F(PredicationFixture, UnknownComparisonKindIsACompileError) {
    for (uint32_t kind : {4u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(kind);
        PredicationCase f;
        IfHeaderBlock* header = f.ifAfter(f.program->entry, f.condition(kind), false, false);
        f.addIn(header->thenBlock, 2);
        EXPECT_EQ(f.errorOf([&] { f.assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);
    }
}

// A top-level loop with a break: the holder starts at 0.0, the break writes
// 20000.0, and LOOP_END leaves the loop when every lane has broken.
TEST_F(PredicationFixture, LoopWithBreakRunsByPredicate) {
    addIn(program->entry, 1);
    LoopHeaderBlock* header = loopAfter(program->entry, 1, false);
    Block* body = place(header, Block::create(ctx));
    BreakBlock* exitBlock = place(body, BreakBlock::create(header, 0, ctx));
    place(exitBlock, header->footer);
    place(header->footer, header->postFooter);
    addIn(body, 2);
    addIn(header->footer, 3);
    addIn(header->postFooter, 4);
    assemble();
    // The start of the running state, then the loop instruction, which
    // stays the header's last.
    std::vector<IrInstruction*> head = live(header);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[1], header->loopInstruction);
    EXPECT_EQ(head[0]->opcode(), OP_PRED_SETE_S);
    expectWritesHolder(head[0]);
    expectLiteral(head[0], 1, 0.0f);
    EXPECT_EQ(modeOf(live(body)[0]), PREDICATE_WHEN_TRUE);
    std::vector<IrInstruction*> brk = live(exitBlock);
    ASSERT_EQ(brk.size(), 1u);
    EXPECT_EQ(brk[0]->opcode(), OP_PRED_SET_RESTORE_S);
    expectWritesHolder(brk[0]);
    expectLiteral(brk[0], 1, 20000.0f);
    EXPECT_EQ(modeOf(brk[0]), PREDICATE_WHEN_TRUE);
    // A loop with breaks only leaves its footer alone.
    EXPECT_EQ(live(header->footer).size(), 1u);
    EXPECT_EQ(modeOf(live(header->postFooter)[0]), PREDICATE_NONE);
    EXPECT_EQ(assembler->predicateStates().size(), 1u);
    // The holder is a register taken after the used ones.
    EXPECT_EQ(physical(holderRegister()), 10);
    // EXEC, EXEC(header), LOOP_START, EXEC, EXEC(break), EXEC(footer),
    // LOOP_END, EXEC_END, empty EXEC_END, NOP.
    ASSERT_EQ(assembler->controlFlowCount(), 10u);
    EXPECT_EQ(cf(2).opcode(), CF_LOOP_START);
    EXPECT_EQ(cf(2).get(CF_LOOP_JUMP_ADDRESS), 7u);
    EXPECT_EQ(cf(6).opcode(), CF_LOOP_END);
    EXPECT_EQ(cf(6).get(CF_LOOP_END_START_ADDRESS), 3u);
    EXPECT_EQ(cf(6).get(CF_LOOP_END_PRED_BREAK), 1u);
    EXPECT_EQ(cf(6).get(CF_LOOP_END_COND), 0u);
    // The holder's constants are listed.
    ASSERT_NE(record->info.microcodeSize, 0u);
}

// Continues and breaks in one loop: the footer brings continued lanes back
// before its own code, which ends every iteration (the continue does not
// run it), and keeps broken ones off.
TEST_F(PredicationFixture, LoopWithContinueAndBreakComparesTheState) {
    LoopHeaderBlock* header = loopAfter(program->entry, 1, true);
    Block* body = place(header, Block::create(ctx));
    ContinueBlock* next = place(body, ContinueBlock::create(header, 0, ctx));
    BreakBlock* stop = place(next, BreakBlock::create(header, 0, ctx));
    place(stop, header->footer);
    place(header->footer, header->postFooter);
    addIn(body, 2);
    addIn(header->footer, 3);
    IrInstruction* footerCode = live(header->footer)[0];
    assemble();
    std::vector<IrInstruction*> cont = live(next);
    ASSERT_EQ(cont.size(), 1u);
    EXPECT_EQ(cont[0]->opcode(), OP_PRED_SET_RESTORE_S);
    expectLiteral(cont[0], 1, 10000.0f);
    EXPECT_EQ(modeOf(cont[0]), PREDICATE_WHEN_TRUE);
    std::vector<IrInstruction*> footer = live(header->footer);
    ASSERT_EQ(footer.size(), 3u);
    EXPECT_EQ(footer[0]->opcode(), OP_SETGT_V);
    expectWritesHolder(footer[0]);
    expectReadsHolder(footer[0], 1);
    expectLiteral(footer[0], 2, 10000.0f);
    EXPECT_EQ(footer[1]->opcode(), OP_PRED_SET_RESTORE_S);
    expectWritesHolder(footer[1]);
    EXPECT_EQ(footer[1]->operand(1).definition, footer[0]);
    EXPECT_EQ(footer[1]->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_EQ(footer[2], footerCode);
    // Header (1), body (1), the continue (1), break (1), footer (3).
    EXPECT_EQ(assembler->aluFetchCount(), 7u);
}

TEST_F(PredicationFixture, LoopWithContinuesOnlyResetsTheState) {
    LoopHeaderBlock* header = loopAfter(program->entry, 0, true);
    ContinueBlock* next = place(header, ContinueBlock::create(header, 0, ctx));
    place(next, header->footer);
    place(header->footer, header->postFooter);
    assemble();
    std::vector<IrInstruction*> footer = live(header->footer);
    ASSERT_EQ(footer.size(), 1u);
    EXPECT_EQ(footer[0]->opcode(), OP_PRED_SETE_S);
    expectWritesHolder(footer[0]);
    expectLiteral(footer[0], 1, 0.0f);
}

// Loops with exits inside a region save the region's state: three saves in
// the holder's x, y, z, then one new register each; the loop's end restores
// it. An eighth save is a compile error.
TEST_F(PredicationFixture, NestedLoopsSaveTheEnclosingState) {
    IfHeaderBlock* outer = ifAfter(program->entry, condition(0), false, false);
    Block* after = outer->thenBlock;
    std::vector<LoopHeaderBlock*> loops;
    for (int i = 0; i < 5; ++i) {
        loops.push_back(loopAfter(after, 1, false));
        after = loops.back();
    }
    // Close the innermost loop only.
    LoopHeaderBlock* innermost = loops.back();
    place(innermost, innermost->footer);
    place(innermost->footer, innermost->postFooter);
    addIn(innermost->postFooter, 2);
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);  // four left open
    const WriteMask holderMasks[3] = {WRITE_MASK_X, WRITE_MASK_Y, WRITE_MASK_Z};
    std::vector<int32_t> registers;
    for (size_t i = 0; i < loops.size(); ++i) {
        SCOPED_TRACE(i);
        // The save, then the loop instruction, which stays the header's
        // last.
        std::vector<IrInstruction*> head = live(loops[i]);
        ASSERT_EQ(head.size(), 2u);
        EXPECT_EQ(head[1], loops[i]->loopInstruction);
        IrInstruction* save = head[0];
        EXPECT_EQ(save->opcode(), OP_MOV_S);
        expectReadsHolder(save, 1);
        if (i < 3) {
            expectWritesHolder(save, holderMasks[i]);
        } else {
            EXPECT_NE(save->operand(0).number, holderRegister());
            // Component (save depth - 3) of a register of its own.
            EXPECT_EQ(save->operand(0).selector, i == 3 ? WRITE_MASK_X : WRITE_MASK_Y);
            registers.push_back(save->operand(0).number);
        }
    }
    EXPECT_NE(registers[0], registers[1]);
    // The fifth save (component y of a register of its own) comes back.
    std::vector<IrInstruction*> post = live(innermost->postFooter);
    ASSERT_EQ(post.size(), 2u);
    EXPECT_EQ(post[0]->opcode(), OP_PRED_SET_RESTORE_S);
    expectWritesHolder(post[0]);
    EXPECT_EQ(post[0]->operand(1).definition, live(innermost).front());
    EXPECT_EQ(post[0]->operand(1).selector, SWIZZLE_YYYY);
    EXPECT_EQ(modeOf(post[1]), PREDICATE_WHEN_TRUE);
    // The innermost LOOP_END: nested in regions, pred_break without cond.
    bool sawEnd = false;
    for (uint32_t i = 0; i < assembler->controlFlowCount(); ++i) {
        if (cf(i).opcode() != CF_LOOP_END) continue;
        sawEnd = true;
        EXPECT_EQ(cf(i).get(CF_LOOP_END_PRED_BREAK), 1u);
        EXPECT_EQ(cf(i).get(CF_LOOP_END_COND), 0u);
    }
    EXPECT_TRUE(sawEnd);
}

// A loop with a continue inside an if: the lanes the if left off stay off
// at the footer (they keep the state saved when the loop opened), broken
// lanes stay off, the others take the saved state (0.0) and come back.
TEST_F(PredicationFixture, LoopWithContinueInARegionKeepsTheRegionsLanesOff) {
    IfHeaderBlock* outer = ifAfter(program->entry, condition(0), false, false);
    LoopHeaderBlock* loop = loopAfter(outer->thenBlock, 1, true);
    ContinueBlock* next = place(loop, ContinueBlock::create(loop, 0, ctx));
    place(next, loop->footer);
    place(loop->footer, loop->postFooter);
    assemble();
    IrInstruction* save = live(loop).front();
    std::vector<IrInstruction*> footer = live(loop->footer);
    ASSERT_EQ(footer.size(), 3u);
    EXPECT_EQ(footer[0]->opcode(), OP_SETGT_V);
    EXPECT_NE(footer[0]->operand(0).number, holderRegister());
    expectReadsHolder(footer[0], 1);
    expectLiteral(footer[0], 2, 10000.0f);
    EXPECT_EQ(footer[1]->opcode(), OP_CNDE_V);
    expectWritesHolder(footer[1]);
    EXPECT_EQ(footer[1]->operand(1).definition, footer[0]);
    EXPECT_EQ(footer[1]->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_EQ(footer[1]->operand(2).definition, save);
    EXPECT_EQ(footer[1]->operand(2).selector, SWIZZLE_XXXX);
    expectReadsHolder(footer[1], 3);
    EXPECT_EQ(footer[2]->opcode(), OP_PRED_SET_RESTORE_S);
    EXPECT_EQ(footer[2]->operand(1).definition, footer[1]);
}

TEST_F(PredicationFixture, SaveStackLimitIsSeven) {
    for (int loopsInside : {7, 8}) {
        SCOPED_TRACE(loopsInside);
        PredicationCase f;
        IfHeaderBlock* outer = f.ifAfter(f.program->entry, f.condition(0), false, false);
        Block* after = outer->thenBlock;
        for (int i = 0; i < loopsInside; ++i) after = f.loopAfter(after, 1, false);
        // Seven saves fit (the open loops are the error); the eighth does not.
        EXPECT_EQ(f.errorOf([&] { f.assemble(); }), loopsInside == 7
                                                        ? COMPILE_ERROR_TARGET_SPECIFIC
                                                        : COMPILE_ERROR_NESTING_TOO_DEEP);
    }
}

// An if whose then-part is only a BREAK turns into a predicated write of
// the exit state; the BREAK block itself is not emitted.
TEST_F(PredicationFixture, ConditionalBreakScalesTheConditionIntoTheState) {
    struct Case {
        uint32_t kind;
        bool isContinue;
        uint32_t setOpcode;  // 0: the condition's source is used directly
    };
    const Case cases[] = {
        {0, false, OP_SETE_S}, {1, false, 0}, {2, true, OP_SETGT_S}, {3, false, OP_SETGTE_S}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        PredicationCase f;
        LoopHeaderBlock* loop = f.loopAfter(f.program->entry, 1, c.isContinue);
        IfHeaderBlock* test =
            f.ifAfter(loop, f.condition(c.kind, 6, makeSelector(0, 0, 0, 2)), true, true);
        Block* exitBlock = c.isContinue ? static_cast<Block*>(ContinueBlock::create(loop, 0, f.ctx))
                                        : static_cast<Block*>(BreakBlock::create(loop, 0, f.ctx));
        f.place(test->thenBlock, exitBlock);
        test->thenBlock->removeEdge(test->footer);
        test->thenBlock->addEdge(exitBlock);
        f.place(test->footer, loop->footer);
        f.place(loop->footer, loop->postFooter);
        f.addIn(test->footer, 2);
        f.assemble();
        std::vector<IrInstruction*> head = f.live(test);
        ASSERT_EQ(head.size(), c.setOpcode != 0 ? 3u : 2u);
        size_t at = 0;
        Swizzle valueSwizzle = makeSelector(0, 0, 0, 2);
        if (c.setOpcode != 0) {
            EXPECT_EQ(head[0]->opcode(), c.setOpcode);
            EXPECT_EQ(head[0]->operand(0).selector, WRITE_MASK_W);
            EXPECT_NE(head[0]->operand(0).number, f.holderRegister());
            EXPECT_EQ(head[0]->operand(1).number, 6);
            EXPECT_EQ(head[0]->operand(1).selector, valueSwizzle);
            valueSwizzle = SWIZZLE_WWWW;
            at = 1;
        }
        IrInstruction* scale = head[at];
        IrInstruction* restore = head[at + 1];
        EXPECT_EQ(scale->opcode(), OP_MUL_V);
        f.expectWritesHolder(scale);
        EXPECT_EQ(scale->operand(1).selector, valueSwizzle);
        f.expectLiteral(scale, 2, c.isContinue ? 10000.0f : 20000.0f);
        EXPECT_NE(scale->flags[0] & INSTR_GROUPED, 0u);  // co-issued with the restore
        EXPECT_EQ(restore->opcode(), OP_PRED_SET_RESTORE_S);
        EXPECT_EQ(restore->operand(0).selector, WRITE_MASK_NONE);
        const uint8_t w = selectorByte(valueSwizzle, 3);
        EXPECT_EQ(restore->operand(1).selector, makeSelector(w, w, w, w));
        for (IrInstruction* i : head) EXPECT_EQ(f.modeOf(i), PREDICATE_WHEN_TRUE);
        // The exit block's own state write never happens; the footer's
        // instructions follow the header's.
        EXPECT_TRUE(f.live(exitBlock).empty());
        EXPECT_EQ(f.modeOf(f.live(test->footer)[0]), PREDICATE_WHEN_TRUE);
        EXPECT_EQ(f.countOpcode(OP_PRED_SETE_S), 1u);  // only the loop's start
    }
}

TEST_F(PredicationFixture, ConditionalBreakOfAnUnknownKindIsACompileError) {
    LoopHeaderBlock* loop = loopAfter(program->entry, 1, false);
    IfHeaderBlock* test = ifAfter(loop, condition(5), true, true);
    BreakBlock* stop = place(test->thenBlock, BreakBlock::create(loop, 0, ctx));
    test->thenBlock->removeEdge(test->footer);
    test->thenBlock->addEdge(stop);
    place(test->footer, loop->footer);
    place(loop->footer, loop->postFooter);
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);
}

// A call at top level opens the running region; the subroutine placed
// after the program is called by its control-flow index and returns.
TEST_F(PredicationFixture, CallIsPatchedToItsSubroutine) {
    addIn(program->entry, 1);
    CallBlock* call = place(program->entry, CallBlock::create(7, ctx));
    SubrEntryBlock* entry = SubrEntryBlock::create(7, ctx);
    call->subroutine = entry;
    Block* last = program->exit;
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) last = b;
    place(last, entry);
    SubrExitBlock* exitBlock = place(entry, SubrExitBlock::create(entry, ctx));
    addIn(program->exit, 2);
    addIn(entry, 3);
    assemble();
    std::vector<IrInstruction*> callCode = live(call);
    ASSERT_EQ(callCode.size(), 1u);
    EXPECT_EQ(callCode[0]->opcode(), OP_PRED_SETE_S);
    expectWritesHolder(callCode[0]);
    expectLiteral(callCode[0], 1, 0.0f);
    EXPECT_EQ(modeOf(live(program->exit)[0]), PREDICATE_WHEN_TRUE);
    EXPECT_EQ(modeOf(live(entry)[0]), PREDICATE_WHEN_TRUE);
    // EXEC(entry), EXEC(call), CCALL, EXEC(exit), empty EXEC_END,
    // EXEC(subroutine), RETURN and the padding NOP.
    ASSERT_EQ(assembler->controlFlowCount(), 8u);
    EXPECT_EQ(cf(2).opcode(), CF_CALL);
    EXPECT_EQ(cf(2).get(CF_CALL_TARGET), 5u);
    EXPECT_EQ(cf(2).get(CF_CALL_MARK), 1u);
    EXPECT_EQ(cf(5).opcode(), CF_EXEC);
    EXPECT_EQ(cf(6).opcode(), CF_RETURN);
    EXPECT_EQ(call->startOffset, 5 * 6);
    EXPECT_EQ(call->callPosition, 2 * 6);
    (void)exitBlock;
}

TEST_F(PredicationFixture, CallToASubroutineNeverEmittedIsAnError) {
    CallBlock* call = place(program->entry, CallBlock::create(7, ctx));
    call->subroutine = SubrEntryBlock::create(7, ctx);
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);
}

TEST_F(ControlFlowFixture, LoopWithoutExitsBecomesLoopStartAndLoopEnd) {
    addIn(program->entry, 1);
    LoopHeaderBlock* header =
        place(program->entry, LoopHeaderBlock::create(5, nullptr, false, ctx));
    ASSERT_EQ(header->loopConstantRegister(), 5);
    header->repeat = 1;
    Block* body = place(header, Block::create(ctx));
    place(body, header->footer);
    place(header->footer, header->postFooter);
    addIn(body, 2);
    addIn(header->footer, 3);
    addIn(program->exit, 4);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    // EXEC, LOOP_START, EXEC, EXEC, LOOP_END, EXEC_END, the kept empty
    // EXEC_END and the padding NOP.
    ASSERT_EQ(assembler->controlFlowCount(), 8u);
    const uint32_t opcodes[] = {CF_EXEC,     CF_LOOP_START, CF_EXEC,     CF_EXEC,
                                CF_LOOP_END, CF_EXEC_END,   CF_EXEC_END, CF_NOP};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(cf(i).opcode(), opcodes[i]) << i;
    EXPECT_EQ(cf(1).get(CF_LOOP_JUMP_ADDRESS), 5u);
    EXPECT_EQ(cf(1).get(CF_LOOP_ID), 5u);
    EXPECT_EQ(cf(1).get(CF_LOOP_RESERVED), 1u);  // repeat loop
    EXPECT_EQ(cf(4).get(CF_LOOP_END_START_ADDRESS), 2u);
    EXPECT_EQ(cf(4).get(CF_LOOP_END_ID), 5u);
    EXPECT_EQ(cf(4).get(CF_LOOP_END_PRED_BREAK), 0u);
    EXPECT_EQ(cf(4).get(CF_LOOP_END_COND), 0u);
    EXPECT_EQ(cf(5).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(6).get(CF_EXEC_CNT), 0u);
    // Eight control-flow instructions: the clauses start at address 4.
    EXPECT_EQ(cf(0).get(CF_EXEC_ADDR), 4u);
    EXPECT_EQ(cf(5).get(CF_EXEC_ADDR), 7u);
    EXPECT_EQ(cf(6).get(CF_EXEC_ADDR), 8u);
}

TEST_F(ControlFlowFixture, BooleanIfWithElseJumpsAroundBothParts) {
    addIn(program->entry, 1);
    IrInstruction* condition = IrInstruction::create(OP_IF_REG, ctx);
    condition->flags[0] |= INSTR_LIVE;
    condition->operand(1).kind = REGTYPE_B;
    condition->operand(1).number = 3;
    condition->perChannel[0] = 1;
    IfHeaderSBlock* header = IfHeaderSBlock::create(condition, nullptr, ctx);
    ASSERT_NE(condition->flags[0] & INSTR_NO_EMIT, 0u);
    place(program->entry, header);
    Block* thenBlock = place(header, header->thenBlock);
    Block* elseBlock = place(thenBlock, Block::create(ctx));
    header->elseBlock = elseBlock;
    header->addEdge(elseBlock);
    place(elseBlock, header->footer);
    thenBlock->addEdge(header->footer);
    elseBlock->addEdge(header->footer);
    addIn(thenBlock, 2);
    addIn(elseBlock, 3);
    addIn(header->footer, 4);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    ASSERT_EQ(assembler->controlFlowCount(), 8u);
    const uint32_t opcodes[] = {CF_EXEC, CF_JUMP,     CF_EXEC,     CF_JUMP,
                                CF_EXEC, CF_EXEC_END, CF_EXEC_END, CF_NOP};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(cf(i).opcode(), opcodes[i]) << i;
    // The conditional jump on B3 skips the then-part and its jump.
    EXPECT_EQ(cf(1).get(CF_JUMP_ADDR), 4u);
    EXPECT_EQ(cf(1).get(CF_JUMP_BOOL), 3u);
    EXPECT_EQ(cf(1).get(CF_JUMP_COND), 0u);  // condition kind 1
    EXPECT_EQ(cf(1).get(CF_JUMP_FORCE), 0u);
    EXPECT_EQ(cf(1).get(CF_JUMP_FW_ONLY), 1u);
    // The then-part jumps over the else-part to the footer.
    EXPECT_EQ(cf(3).get(CF_JUMP_ADDR), 5u);
    EXPECT_EQ(cf(3).get(CF_JUMP_FORCE), 1u);
    EXPECT_TRUE(contains(text, "JUMP")) << text;
}

TEST_F(ControlFlowFixture, BooleanIfWithoutElseJumpsToTheFooter) {
    IrInstruction* condition = IrInstruction::create(OP_IF_REG, ctx);
    condition->flags[0] |= INSTR_LIVE;
    condition->operand(1).kind = REGTYPE_B;
    condition->operand(1).number = 7;
    condition->perChannel[0] = 0;
    IfHeaderSBlock* header = IfHeaderSBlock::create(condition, nullptr, ctx);
    place(program->entry, header);
    Block* thenBlock = place(header, header->thenBlock);
    place(thenBlock, header->footer);
    addIn(thenBlock, 2);
    assemble();
    // JUMP, EXEC (then), the final empty EXEC_END that the jump lands on,
    // and the padding NOP.
    ASSERT_EQ(assembler->controlFlowCount(), 4u);
    EXPECT_EQ(cf(0).opcode(), CF_JUMP);
    EXPECT_EQ(cf(0).get(CF_JUMP_ADDR), 2u);
    EXPECT_EQ(cf(0).get(CF_JUMP_COND), 1u);
    EXPECT_EQ(cf(0).get(CF_JUMP_BOOL), 7u);
    EXPECT_EQ(cf(1).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(1).get(CF_EXEC_CNT), 1u);
    EXPECT_EQ(cf(2).opcode(), CF_EXEC_END);
    EXPECT_EQ(cf(2).get(CF_EXEC_CNT), 0u);
}

TEST_F(ControlFlowFixture, PredicatedIfLeftOpenIsAnError) {
    IrInstruction* condition = IrInstruction::create(OP_IF_REG, ctx);
    condition->flags[0] |= INSTR_LIVE;
    condition->operand(1).kind = REGTYPE_R;
    condition->operand(1).number = 3;
    condition->srcCount = 1;
    IfHeaderBlock* header = IfHeaderBlock::create(condition, nullptr, nullptr, ctx);
    place(program->entry, header);
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);
}

TEST_F(ControlFlowFixture, LoopWithBreaksLeftOpenIsAnError) {
    LoopHeaderBlock* header =
        place(program->entry, LoopHeaderBlock::create(5, nullptr, false, ctx));
    header->breakCount = 1;
    place(header, header->footer);
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);
}

TEST_F(ControlFlowFixture, UnclosedLoopIsAnError) {
    LoopHeaderBlock* header =
        place(program->entry, LoopHeaderBlock::create(5, nullptr, false, ctx));
    addIn(header, 1);
    EXPECT_EQ(errorOf([&] { assemble(); }), COMPILE_ERROR_TARGET_SPECIFIC);
}

}  // namespace

namespace {

TEST_F(AssemblyFixture, LoneFetchClauseIsSerializedAndStartsTheProgram) {
    IrInstruction* sample = add(OP_SAMPLE_102, {reg(3)}, makeSelector(0, 0, 1, 1), 6);
    sample->operand(1).selector = makeSelector(1, 0, 4, 4);
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    EXPECT_EQ(assembler->fetchCount(), 1u);
    EXPECT_EQ(program->startFlag, 1);
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).opcode(), CF_EXEC_END);
    // Bit 0: instruction 0 is a fetch; bit 1: the lone clause behind the
    // program's only fetch waits for it.
    EXPECT_EQ(cf(0).get(CF_EXEC_SERIALIZE), 0x3u);
    EXPECT_EQ(record->info.aluInstructionCount, 0u);
    EXPECT_EQ(record->info.vertexFetchCount, 1u);
}

// The assembly expands every sample form the hardware lacks in place: the
// two level-of-detail samples get their SETTEXLOD in front and become plain
// samples; the sample with gradients gets its two gradient settings and
// keeps one source. Each rewritten sample is encoded once, as a fetch.
TEST_F(AssemblyFixture, SampleFormsTheHardwareLacksAreExpandedInPlace) {
    std::vector<IrInstruction*> samples;
    for (uint32_t opcode : {static_cast<uint32_t>(OP_115), static_cast<uint32_t>(OP_169)}) {
        IrInstruction* sample = add(opcode, {reg(1)}, WRITE_MASK_ALL, 4);
        sample->operand(1).selector = makeSelector(0, 1, 4, 2);
        samples.push_back(sample);
    }
    IrInstruction* gradient = add(OP_SAMPLE_117, {reg(1), reg(2), reg(3)}, WRITE_MASK_ALL, 5);
    gradient->srcCount = 3;
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    for (IrInstruction* sample : samples) {
        EXPECT_EQ(sample->opcode(), static_cast<uint32_t>(OP_SAMPLE_102));
        EXPECT_EQ(IrInstruction::fromNode(sample->prev)->opcode(),
                  static_cast<uint32_t>(OP_SETTEXLOD));
    }
    EXPECT_EQ(gradient->srcCount, 1);
    EXPECT_EQ(IrInstruction::fromNode(gradient->prev)->opcode(),
              static_cast<uint32_t>(OP_SETGRADIENTH));
    // Two samples with their level settings, the gradient pair and its
    // sample.
    EXPECT_EQ(assembler->fetchCount(), 7u);
}

TEST_F(AssemblyFixture, FetchesAndAluShareAClauseWithFetchBits) {
    vectorAdd(1);
    IrInstruction* sample = add(OP_SAMPLE_102, {reg(3)}, makeSelector(0, 0, 1, 1), 6);
    sample->operand(1).selector = makeSelector(1, 0, 4, 4);
    vectorAdd(2);
    assemble();
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).get(CF_EXEC_CNT), 3u);
    EXPECT_EQ(cf(0).get(CF_EXEC_SERIALIZE), 1u << 2);
    EXPECT_EQ(program->startFlag, 0);
    EXPECT_EQ(record->info.aluInstructionCount, 2u);
}

// An input declaration that receives the window position (usage 10 in
// component 0) names its register in the target's program words; other
// input declarations leave them alone.
void assembleWithInputDeclaration(AssemblyFixture& f, uint32_t usage) {
    f.target->colourExportRegister = 0;
    f.target->colourExported = 0;
    f.target->registerCountFromColour = 0;
    IrInstruction* input = f.add(OP_INPUT_DECL, {}, WRITE_MASK_ALL, 9, INSTR_NO_EMIT);
    input->setComponentImport(0, 3, usage, 0);
    f.vectorAdd(1);
    f.assemble();
}

TEST_F(AssemblyFixture, WindowPositionInputNamesItsRegisterForTheProgramWords) {
    assembleWithInputDeclaration(*this, 10);
    EXPECT_EQ(target->colourExportRegister, 9);
    EXPECT_EQ(target->colourExported, 1);
    EXPECT_EQ(target->registerCountFromColour, 1);
}

TEST_F(AssemblyFixture, OtherInputDeclarationsLeaveTheProgramWordsAlone) {
    assembleWithInputDeclaration(*this, 5);
    EXPECT_EQ(target->colourExportRegister, 0);
    EXPECT_EQ(target->colourExported, 0);
    EXPECT_EQ(target->registerCountFromColour, 0);
}

// A fetch marked as issued with the next instruction still fills its own
// 96-bit instruction: the next fetch goes into the one after it.
TEST_F(AssemblyFixture, FetchMarkedAsCoIssuedKeepsItsOwnInstruction) {
    IrInstruction* first = add(OP_VFETCH, {reg(0)}, WRITE_MASK_ALL, 5, INSTR_GROUPED);
    first->perChannel[VERTEX_FETCH_WORD_RESOURCE] = 1;
    IrInstruction* second = add(OP_VFETCH, {reg(0)}, WRITE_MASK_ALL, 6);
    second->perChannel[VERTEX_FETCH_WORD_RESOURCE] = 2;
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    EXPECT_EQ(assembler->fetchCount(), 2u);
    EXPECT_EQ(assembler->aluFetchCount(), 2u);
    EXPECT_TRUE(contains(text, "VFETCH R5.xyzw")) << text;
    EXPECT_TRUE(contains(text, "VFETCH R6.xyzw")) << text;
}

// Every vertex fetch leaves an input link record for the driver: kind 6,
// keyed by the element it fetches, with its register and the components it
// writes (8 for one it leaves alone).
TEST_F(AssemblyFixture, VertexFetchesLeaveInputLinkRecords) {
    IrInstruction* position = add(OP_VFETCH, {reg(0)}, WRITE_MASK_ALL, 5);
    position->perChannel[VERTEX_FETCH_WORD_RESOURCE] = 3;
    IrInstruction* colour = add(OP_VFETCH, {reg(0)}, makeSelector(0, 0, 1, 0), 6);
    colour->perChannel[VERTEX_FETCH_WORD_RESOURCE] = 7;
    const int32_t before = target->inputLinkCount;
    const std::string text = assemble();
    EXPECT_EQ(listingResult, 1) << text;
    ASSERT_EQ(target->inputLinkCount, before + 2);
    struct Want {
        int32_t semantic, reg;
        uint8_t select[4];
    };
    const Want wants[] = {{3, 5, {0, 1, 2, 3}}, {7, 6, {0, 1, 8, 3}}};
    for (int k = 0; k < 2; ++k) {
        const LinkSlotRecord& r = target->inputLinkTable[before + k];
        EXPECT_EQ(r.kind, 6) << k;
        EXPECT_EQ(r.valid, 1) << k;
        EXPECT_EQ(r.semantic, wants[k].semantic) << k;
        EXPECT_EQ(r.reg, wants[k].reg) << k;
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(r.slot[c], wants[k].reg) << k;
            EXPECT_EQ(r.componentSelect[c], wants[k].select[c]) << k << " " << c;
        }
    }
}

}  // namespace

namespace {

TEST_F(ControlFlowFixture, SerializeRequestOfAnEmptyBlockPassesToItsSuccessor) {
    Block* next = place(program->entry, Block::create(ctx));
    program->entry->addEdge(next);
    program->entry->flags |= BLOCK_FLAG_EMIT_SERIAL;
    addIn(next, 1);
    addIn(next, 2);
    assemble();
    EXPECT_NE(next->flags & BLOCK_FLAG_EMIT_SERIAL, 0u);
    ASSERT_EQ(assembler->controlFlowCount(), 2u);
    EXPECT_EQ(cf(0).get(CF_EXEC_SERIALIZE), 0x2u);
}

}  // namespace
