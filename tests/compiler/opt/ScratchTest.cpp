// Scratch memory: the program's bookkeeping of scratch arrays (numbers,
// sizes, layout, growth), the scratch declaration and the spill array, the
// predicates, the spilling of inputs into scratch and the promotion of
// small arrays into registers.
//
// Spilling is shown to keep the program's meaning with the IR interpreter
// (which runs scratch stores and loads) on inputs with signed zeros,
// infinities, NaN and denormals, on hand-built programs and on the
// programs the driver's fixed-function translators write. On the Varrow
// target (no flag 0x8000) every pass is inert; the passes are exercised on
// a test target with scratch spilling and 64 registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Scratch.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace zel::test {
namespace {

constexpr uint32_t VARROW_FLAGS = 0x105843;

// A target with scratch spilling (flag 0x8000) and 64 general registers.
class ScratchTarget : public TestTarget {
public:
    ScratchTarget() {
        targetFlags = VARROW_FLAGS | TARGET_FLAG_SCRATCH_SPILLING;
        fileSizes[0] = 64;
    }
};

// A linked program (ENTRY, body, EXIT) on the scratch target, with input
// declarations at fixed positions and helpers to read them and export.
class ScratchFixture : public ::testing::Test {
protected:
    ScratchFixture() {
        context.target = &target;
        context.scratchPromotionEnabled = [](void*) { return promotionSwitch(); };
        context.inputSpillingEnabled = [](void*) { return spillingSwitch(); };
        newProgram(1);
    }

    static bool& promotionSwitch() {
        static bool on = false;
        return on;
    }
    static bool& spillingSwitch() {
        static bool on = false;
        return on;
    }
    ~ScratchFixture() override {
        promotionSwitch() = false;
        spillingSwitch() = false;
    }

    void newProgram(int32_t kind, bool useLists = true) {
        program = IrProgram::create(context, kind, true);
        program->flags |= PROGRAM_LINKED | (useLists ? PROGRAM_USE_LISTS : 0);
        context.program = program;
        body = newBlockAfter(program->entry);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
        inputs.clear();
    }
    Block* newBlockAfter(Block* after) {
        Block* b = Block::create(context);
        program->insertBlockAfter(after, b);
        return b;
    }

    // An input declaration at fixed position p, its register used and
    // reserved as input placement leaves it.
    IrInstruction* input(int32_t p) {
        IrInstruction* d = IrInstruction::create(OP_INPUT_DECL, context);
        d->operand(0).kind = REGTYPE_R;
        d->operand(0).number = p;
        d->operand(0).selector = WRITE_MASK_ALL;
        d->flags[0] |= INSTR_FIXED_POSITION;
        program->entry->insertDeclaration(d);
        program->markPhysicalRegisterUsedAndReserved(p);
        inputs.push_back(d);
        return d;
    }
    void inputsAt(int32_t first, int32_t last) {
        for (int32_t p = first; p <= last; ++p) input(p);
    }
    // An instruction at the end of `block` reading `sources` (identity
    // swizzles), its destination a temporary named by its id.
    IrInstruction* op(Block* block, uint32_t opcode,
                      std::initializer_list<IrInstruction*> sources) {
        IrInstruction* i = block->appendInstruction(IrInstruction::create(opcode, context));
        i->operand(0).kind = REGTYPE_R;
        i->operand(0).number = i->id;
        i->operand(0).selector = WRITE_MASK_ALL;
        int n = 1;
        for (IrInstruction* s : sources) {
            i->operand(n).clear();
            relinkSource(*i, n, s, context);
            i->operand(n).selector = SWIZZLE_IDENTITY;
            ++n;
        }
        return i;
    }
    IrInstruction* exportIn(Block* block, IrInstruction* value, int32_t n,
                            uint32_t swizzle = SWIZZLE_IDENTITY) {
        IrInstruction* e = block->appendInstruction(IrInstruction::create(OP_EXPORT, context));
        e->operand(1).clear();
        relinkSource(*e, 1, value, context);
        e->operand(1).selector = swizzle;
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = n;
        e->operand(0).selector = WRITE_MASK_ALL;
        return e;
    }
    // Every input added to the next and exported: each input is read.
    void sumAllInputs(Block* block) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            IrInstruction* next = inputs[(k + 1) % inputs.size()];
            exportIn(block, op(block, OP_ADD_V, {inputs[k], next}), static_cast<int32_t>(k));
        }
    }

    std::vector<IrInstruction*> live(uint32_t opcode) const {
        return valuetest::instructionsWithOpcode(*program, opcode);
    }
    int countLive() const {
        int n = 0;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                n += in->isLive();
        return n;
    }

    // Runs on the rows of the rule table (input k, component c of row r
    // takes word (r + 3k + c) mod n).
    std::vector<InterpreterResult> runRows() {
        const std::vector<uint32_t>& words = ruleInputWords();
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < words.size(); ++row) {
            IrInterpreter interpreter(context);
            for (size_t k = 0; k < inputs.size(); ++k) {
                uint32_t value[4];
                for (int c = 0; c < 4; ++c) value[c] = words[(row + 3 * k + c) % words.size()];
                interpreter.setInput(inputs[k]->operand(0).kind, inputs[k]->operand(0).number,
                                     value);
            }
            results.push_back(interpreter.run(*program));
        }
        return results;
    }
    std::string dump() {
        std::string text;
        dumpProgram(
            *program,
            IrTextSink{[](void* u, const char* t) { *static_cast<std::string*>(u) += t; }, &text});
        return text;
    }
    void verify() { EXPECT_EQ(valuetest::verifierMessages(*program), "") << dump(); }

    // Spills, and checks that the outputs stay bit for bit, that nothing
    // reads an unwritten component, and that the program verifies.
    void expectSpillKeepsMeaning() {
        const std::vector<InterpreterResult> before = runRows();
        for (const auto& r : before) {
            ASSERT_TRUE(r.ok) << r.error << "\n" << dump();
            ASSERT_TRUE(r.undefinedReads.empty()) << r.undefinedReads[0];
        }
        spillInputsToScratch(*program, context);
        verify();
        expectUseCountsConsistent(*program);
        const std::vector<InterpreterResult> after = runRows();
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << dump();
            EXPECT_TRUE(after[row].undefinedReads.empty()) << after[row].undefinedReads[0] << "\n"
                                                           << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << dump();
        }
    }

    // The compile error a call raises (0 for none).
    template <class F>
    int errorOf(F&& f) {
        try {
            f();
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }

    TestIrContext t;
    IrContext& context = t.ctx;
    ScratchTarget target;
    IrProgram* program = nullptr;
    Block* body = nullptr;
    std::vector<IrInstruction*> inputs;
};

// Bookkeeping ---------------------------------------------------------------------------------

using ScratchBookkeeping = ScratchFixture;

// Arrays are laid out back to back in number order; an unsized array counts
// 0: with sizes 4, 0 and 2, array 3 starts at 6.
TEST_F(ScratchBookkeeping, OffsetIsTheSumOfTheSizesBefore) {
    for (int32_t n = 0; n < 4; ++n) EXPECT_EQ(program->reserveScratchArray(n), n);
    program->setScratchArraySize(0, 4);
    program->setScratchArraySize(2, 2);
    program->setScratchArraySize(3, 5);
    EXPECT_EQ(program->scratchOffset(0), 0);
    EXPECT_EQ(program->scratchOffset(1), 4);
    EXPECT_EQ(program->scratchOffset(2), 4);
    EXPECT_EQ(program->scratchOffset(3), 6);
    EXPECT_EQ(program->scratchOffset(4), 11);
    // Numbers beyond the sized ones add nothing.
    EXPECT_EQ(program->scratchOffset(40), 11);
}

// With all 32 numbers in use the next array is 32, and the in-use vector
// has doubled to 64 bits with the first 32 still set.
TEST_F(ScratchBookkeeping, AllocationBeyondTheCapacityDoublesIt) {
    for (int32_t n = 0; n < 32; ++n) EXPECT_EQ(program->allocateScratchArray(), n);
    EXPECT_EQ(program->scratchInUse->bitCount, 32u);
    EXPECT_EQ(program->allocateScratchArray(), 32);
    EXPECT_EQ(program->scratchInUse->bitCount, 64u);
    EXPECT_EQ(program->scratchCapacity, 64);
    for (uint32_t n = 0; n <= 32; ++n) EXPECT_TRUE(program->scratchInUse->test(n)) << n;
    for (uint32_t n = 33; n < 64; ++n) EXPECT_FALSE(program->scratchInUse->test(n)) << n;
    // A released number is the next one handed out.
    program->releaseScratchArray(5);
    EXPECT_FALSE(program->scratchInUse->test(5));
    EXPECT_EQ(program->allocateScratchArray(), 5);
}

// An IL-named number beyond the capacity doubles it until it fits; numbers
// the program cannot track abort with error 20.
TEST_F(ScratchBookkeeping, ReservationGrowsAndRefusesNumbersOutOfRange) {
    EXPECT_EQ(program->reserveScratchArray(100), 100);
    EXPECT_EQ(program->scratchInUse->bitCount, 128u);
    EXPECT_TRUE(program->scratchInUse->test(100));
    EXPECT_EQ(program->scratchArraySize(100), 0);
    EXPECT_EQ(errorOf([&] { program->reserveScratchArray(-1); }), COMPILE_ERROR_SCRATCH_REGISTERS);
    EXPECT_EQ(errorOf([&] { program->reserveScratchArray(MAX_SCRATCH_ARRAYS); }),
              COMPILE_ERROR_SCRATCH_REGISTERS);
}

// The first array marked creates the size vector and the 1024-bit vector
// of arrays kept out of promotion; releasing an array clears its bit and
// its size.
TEST_F(ScratchBookkeeping, MarkingCreatesTheSizeVectorAndReleasingClears) {
    EXPECT_EQ(program->scratchSizes, nullptr);
    program->markScratchArray(3);
    ASSERT_NE(program->scratchSizes, nullptr);
    ASSERT_NE(program->scratchExcludedFromPromotion, nullptr);
    EXPECT_EQ(program->scratchExcludedFromPromotion->bitCount, SCRATCH_EXCLUDED_BITS);
    EXPECT_EQ(program->scratchArraySize(3), 0);
    program->setScratchArraySize(3, 7);
    EXPECT_EQ(program->scratchArraySize(3), 7);
    program->releaseScratchArray(3);
    EXPECT_FALSE(program->scratchInUse->test(3));
    EXPECT_EQ(program->scratchArraySize(3), 0);
    // Releasing a number never marked changes nothing.
    program->releaseScratchArray(1000);
    EXPECT_EQ(program->scratchArraySize(1000), 0);
}

// With target flag 0x80000 the scratch arrays are held in the registers
// behind the first input range: all their registers are used and reserved
// and the scratch range and base are set. With scratch spilling (0x8000)
// and the input-spilling switch off, a register beyond the file aborts with
// error 3; on Varrow nothing happens.
TEST_F(ScratchBookkeeping, RegistersForScratchHeldInTheRegisterFile) {
    target.targetFlags = VARROW_FLAGS;
    program->setScratchArraySize(program->reserveScratchArray(0), 3);
    program->reserveScratchRegisters();
    EXPECT_TRUE(program->scratchRange.isEmpty());
    EXPECT_EQ(program->countUsedPhysicalRegisters(), 0);

    target.targetFlags = VARROW_FLAGS | TARGET_FLAG_SCRATCH_IN_REGISTERS;
    newProgram(1);
    program->rangeFlags = INPUT_RANGE_FIRST_SET;
    program->firstRange.lowest = 2;
    program->firstRange.highest = 5;
    program->setScratchArraySize(program->reserveScratchArray(0), 3);
    program->setScratchArraySize(program->reserveScratchArray(1), 2);
    program->reserveScratchRegisters();
    EXPECT_EQ(program->scratchRange.lowest, 0);
    EXPECT_EQ(program->scratchRange.highest, 4);
    EXPECT_EQ(program->scratchRegisterBase, 4);
    for (int32_t p = 0; p < 12; ++p) {
        const bool scratch = p >= 4 && p < 9;
        EXPECT_EQ(program->isPhysicalRegisterUnused(p), !scratch) << p;
        EXPECT_EQ(program->isPhysicalRegisterAllocatable(p), !scratch) << p;
    }

    target.targetFlags =
        VARROW_FLAGS | TARGET_FLAG_SCRATCH_IN_REGISTERS | TARGET_FLAG_SCRATCH_SPILLING;
    newProgram(1);
    program->setScratchArraySize(program->reserveScratchArray(0), 70);
    EXPECT_EQ(errorOf([&] { program->reserveScratchRegisters(); }),
              COMPILE_ERROR_REGISTER_ALLOCATION);
    spillingSwitch() = true;
    newProgram(1);
    program->setScratchArraySize(program->reserveScratchArray(0), 70);
    EXPECT_EQ(errorOf([&] { program->reserveScratchRegisters(); }), 0);
    EXPECT_EQ(program->countUsedPhysicalRegisters(), 64);
}

// Declarations --------------------------------------------------------------------------------

// A scratch declaration names its array in its destination and words, sits
// in ENTRY, and sets its size in its words and the program's size vector;
// removing it gives the array back.
TEST_F(ScratchBookkeeping, DeclarationWordsSizeAndRemoval) {
    program->setScratchArraySize(program->reserveScratchArray(0), 3);
    const int32_t n = program->allocateScratchArray();
    IrInstruction* d = createScratchDeclaration(n, program->scratchOffset(n), context);
    EXPECT_EQ(d->owner, program->entry);
    EXPECT_TRUE(isScratchDeclaration(*d));
    EXPECT_EQ(d->operand(0).kind, REGTYPE_SMB);
    EXPECT_EQ(d->operand(0).number, 1);
    EXPECT_EQ(d->perChannel[SCRATCH_DECL_ARRAY_WORD], 1u);
    EXPECT_EQ(d->perChannel[SCRATCH_DECL_OFFSET_WORD], 3u);
    setScratchDeclarationSize(*program, *d, 9);
    EXPECT_EQ(d->perChannel[SCRATCH_DECL_SIZE_WORD], 9u);
    EXPECT_EQ(d->perChannel[SCRATCH_DECL_SIZE_COPY_WORD], 9u);
    EXPECT_EQ(program->scratchArraySize(1), 9);
    EXPECT_EQ(program->scratchOffset(2), 12);
    d->remove(context);
    EXPECT_FALSE(d->isLive());
    EXPECT_FALSE(program->scratchInUse->test(1));
    EXPECT_EQ(program->scratchArraySize(1), 0);
    EXPECT_TRUE(program->scratchInUse->test(0));
    verify();
}

// The spill array is made once: the lowest free number, laid out behind
// the arrays before it.
TEST_F(ScratchBookkeeping, SpillDeclarationIsMadeOnce) {
    program->setScratchArraySize(program->reserveScratchArray(0), 5);
    program->reserveScratchArray(2);
    IrInstruction* spill = spillScratchDeclaration(*program, context);
    EXPECT_EQ(spill->operand(0).number, 1);
    EXPECT_EQ(spill->perChannel[SCRATCH_DECL_OFFSET_WORD], 5u);
    EXPECT_EQ(spillScratchDeclaration(*program, context), spill);
    EXPECT_EQ(program->spillDeclaration, spill);
    EXPECT_EQ(live(OP_REG_DECL).size(), 1u);
}

// Predicates -----------------------------------------------------------------------------------

TEST_F(ScratchBookkeeping, Predicates) {
    IrInstruction* scratch = createScratchDeclaration(program->allocateScratchArray(), 0, context);
    IrInstruction* other = IrInstruction::create(OP_REG_DECL, context);
    other->operand(0).kind = REGTYPE_CK;
    EXPECT_TRUE(isScratchDeclaration(*scratch));
    EXPECT_FALSE(isScratchDeclaration(*other));
    EXPECT_TRUE(isScratchSlotInstruction(*IrInstruction::create(OP_SCRATCH_SLOT, context)));
    EXPECT_FALSE(isScratchSlotInstruction(*scratch));
    EXPECT_TRUE(IrInstruction::create(OP_LOAD, context)->isIndexedRead());
    EXPECT_FALSE(IrInstruction::create(OP_CB_LOAD, context)->isIndexedRead());
    EXPECT_FALSE(IrInstruction::create(OP_STORE, context)->isIndexedRead());
    EXPECT_TRUE(IrInstruction::create(OP_MEM_STORE, context)->isMemoryExportWrite());
    EXPECT_FALSE(IrInstruction::create(OP_STORE, context)->isMemoryExportWrite());

    // Constant file: by the definition's destination when there is one,
    // else by the operand's own kind.
    IrInstruction* a = input(0);
    IrInstruction* add = op(body, OP_ADD_V, {a, a});
    const int32_t literal[4] = {1, 2, 3, 4};
    setIntLiteralOperand(*add, context, 2, literal);
    EXPECT_FALSE(operandReadsConstantFile(*add, 1));
    EXPECT_TRUE(operandReadsConstantFile(*add, 2));
    IrInstruction* move = op(body, OP_MOV, {});
    move->srcCount = 1;
    move->operand(1).clear();
    move->operand(1).kind = REGTYPE_C;
    move->operand(1).number = 4;
    EXPECT_TRUE(operandReadsConstantFile(*move, 1));
    EXPECT_FALSE(operandReadsConstantFile(*move, 0));
    EXPECT_FALSE(operandReadsConstantFile(*move, 2));
}

// Input spilling --------------------------------------------------------------------------------

using InputSpilling = ScratchFixture;

// The inputs are spilled when they reach into the top 16 registers: with 64
// registers, a last input at position 46 (end 47, below 48) stays and one
// at 47 (end 48) is spilled.
TEST_F(InputSpilling, SpillsWhenTheInputsReachTheTopSixteenRegisters) {
    struct Case {
        int32_t first, last;
        bool spilled;
    };
    for (const Case c : {Case{40, 46, false}, Case{40, 47, true}, Case{46, 46, false},
                         Case{47, 47, true}, Case{0, 3, false}, Case{0, 63, true}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        newProgram(1);
        inputsAt(c.first, c.last);
        sumAllInputs(body);
        const int before = countLive();
        spillInputsToScratch(*program, context);
        EXPECT_EQ((program->flags & PROGRAM_INPUTS_SPILLED) != 0, c.spilled);
        EXPECT_EQ(program->inputSpillCount, c.spilled ? 1 : 0);
        EXPECT_EQ(live(OP_STORE).empty(), !c.spilled);
        if (!c.spilled) {
            EXPECT_EQ(countLive(), before);
        }
        verify();
    }
}

// Twenty inputs make two stores at the top of the block after ENTRY: 16
// from the first position and 4, chained from the array's declaration; the
// array holds every position up to the last input and is kept out of
// promotion.
TEST_F(InputSpilling, TwentyInputsMakeStoresOfSixteenAndFour) {
    inputsAt(28, 47);
    sumAllInputs(body);
    spillInputsToScratch(*program, context);
    const std::vector<IrInstruction*> stores = live(OP_STORE);
    ASSERT_EQ(stores.size(), 2u) << dump();
    EXPECT_EQ(body->firstInstruction(), stores[0]);
    EXPECT_EQ(IrInstruction::fromNode(stores[0]->next), stores[1]);
    const std::vector<IrInstruction*> declarations = live(OP_REG_DECL);
    ASSERT_EQ(declarations.size(), 1u);
    IrInstruction* array = declarations[0];
    EXPECT_TRUE(isScratchDeclaration(*array));
    EXPECT_EQ(array->owner, program->entry);
    EXPECT_EQ(array->perChannel[SCRATCH_DECL_SIZE_WORD], 48u);
    EXPECT_EQ(program->scratchArraySize(array->operand(0).number), 48);
    EXPECT_TRUE(program->scratchExcludedFromPromotion->test(
        static_cast<uint32_t>(array->operand(0).number)));

    const int32_t firsts[2] = {28, 44};
    const int32_t sizes[2] = {16, 4};
    IrInstruction* chain = array;
    for (int s = 0; s < 2; ++s) {
        IrInstruction* store = stores[s];
        EXPECT_EQ(store->operand(0).kind, REGTYPE_SMB);
        EXPECT_EQ(store->operand(0).number, array->operand(0).number);
        EXPECT_EQ(store->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(store->perChannel[SCRATCH_STORE_EXTRA_WORD], static_cast<uint32_t>(sizes[s] - 1));
        ASSERT_EQ(store->srcCount, 2 + sizes[s]);
        EXPECT_EQ(store->operandDefinition(1), inputs[firsts[s] - 28]);
        uint32_t index = 0;
        EXPECT_TRUE(readLiteralComponent(store->operandDefinition(2),
                                         selectorByte(store->operand(2).selector, 0), &index));
        EXPECT_EQ(static_cast<int32_t>(index), firsts[s]);
        EXPECT_EQ(store->previousAccessDefinition(), chain);
        for (int k = 1; k < sizes[s]; ++k)
            EXPECT_EQ(store->operandDefinition(3 + k), inputs[firsts[s] - 28 + k]);
        chain = store;
    }
    // Every input is kept, allocatable again and still marked used.
    for (IrInstruction* d : inputs) {
        EXPECT_NE(d->flags[0] & INSTR_KEEP, 0u);
        EXPECT_TRUE(program->isPhysicalRegisterAllocatable(d->operand(0).number));
        EXPECT_FALSE(program->isPhysicalRegisterUnused(d->operand(0).number));
    }
    // Every reader reads a load of the last store.
    for (IrInstruction* load : live(OP_LOAD)) {
        EXPECT_EQ(load->operandDefinition(1), stores[1]);
        EXPECT_NE(load->flags[1] & INSTR2_SPILLED_INPUT_LOAD, 0u);
        EXPECT_EQ(load->operand(0).kind, REGTYPE_R);
        EXPECT_EQ(load->operand(0).number, load->id);
    }
    EXPECT_EQ(live(OP_LOAD).size(), 20u);
    verify();
    expectUseCountsConsistent(*program);
}

// Two reads of one spilled input in a block share one load; in two blocks
// they get one load each.
TEST_F(InputSpilling, LoadsAreSharedWithinABlock) {
    inputsAt(40, 47);
    Block* second = newBlockAfter(body);
    body->removeEdge(program->exit);
    body->addEdge(second);
    second->addEdge(program->exit);
    IrInstruction* a = inputs[7];
    IrInstruction* first = op(body, OP_ADD_V, {a, inputs[0]});
    IrInstruction* again = op(body, OP_MUL_V, {a, a});
    exportIn(body, first, 0);
    exportIn(body, again, 1);
    IrInstruction* later = op(second, OP_ADD_V, {a, a});
    exportIn(second, later, 2);
    expectSpillKeepsMeaning();
    IrInstruction* load = first->operandDefinition(1);
    ASSERT_EQ(load->opcode(), OP_LOAD);
    EXPECT_EQ(again->operandDefinition(1), load);
    EXPECT_EQ(again->operandDefinition(2), load);
    EXPECT_EQ(load->owner, body);
    IrInstruction* other = later->operandDefinition(1);
    ASSERT_EQ(other->opcode(), OP_LOAD);
    EXPECT_NE(other, load);
    EXPECT_EQ(other->owner, second);
    EXPECT_EQ(later->operandDefinition(2), other);
    EXPECT_EQ(first->operandDefinition(2)->opcode(), OP_LOAD);
    EXPECT_NE(first->operandDefinition(2), load);
    // Three loads in all: a and inputs[0] in the body, a in the second block.
    EXPECT_EQ(live(OP_LOAD).size(), 3u);
    EXPECT_EQ(load->useCount(*program), 3);
}

// The spilled program computes what the original computed, bit for bit, on
// every row of inputs (signed zeros, infinities, NaN, denormals), with and
// without use lists, and reads every load from a stored element.
TEST_F(InputSpilling, SpilledProgramKeepsItsResults) {
    for (bool useLists : {true, false}) {
        SCOPED_TRACE(useLists ? "use lists" : "use counts");
        newProgram(1, useLists);
        inputsAt(30, 50);
        input(55);  // a gap: two runs of stores
        input(60);
        sumAllInputs(body);
        // A partial write whose other channels come from an input, and a
        // swizzled, negated read of another.
        IrInstruction* partial = op(body, OP_MUL_V, {inputs[3], inputs[4]});
        partial->operand(0).selector = WRITE_MASK_X;
        partial->setPreviousValueOperand(inputs[5], useLists, context).selector = SWIZZLE_IDENTITY;
        if (!useLists) inputs[5]->addUse(*program);
        exportIn(body, partial, 40);
        IrInstruction* negated = op(body, OP_ADD_V, {inputs[6], inputs[7]});
        negated->operand(1).selector = 0x00010203;
        negated->operand(2).modifiers |= OPERAND_NEGATE;
        exportIn(body, negated, 41, 0x01010101);
        expectSpillKeepsMeaning();
        // Runs 30-45, 46-50, 55 and 60.
        EXPECT_EQ(live(OP_STORE).size(), 4u);
        EXPECT_EQ(program->scratchArraySize(live(OP_REG_DECL)[0]->operand(0).number), 61);
    }
}

// The interpreter's scratch memory is real: a load of an element nothing
// stored is reported, so the comparisons above are not vacuous.
TEST_F(InputSpilling, InterpreterReportsLoadsOfElementsNothingStored) {
    inputsAt(44, 47);
    sumAllInputs(body);
    spillInputsToScratch(*program, context);
    IrInstruction* load = live(OP_LOAD)[0];
    const int32_t beyond[4] = {50, 50, 50, 50};
    setIntLiteralOperand(*load, context, 2, beyond);
    const InterpreterResult r = runRows()[0];
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(r.undefinedReads.empty());
    EXPECT_NE(r.undefinedReads[0].find("nothing stored"), std::string::npos) << r.undefinedReads[0];
}

// Readers in ENTRY run before the stores and phis read at the end of their
// predecessors: both keep reading the declarations. Scratch writes are not
// readers; the previous value of a memory-export write is.
TEST_F(InputSpilling, EntryReadersPhisAndScratchWrites) {
    inputsAt(44, 47);
    IrInstruction* inEntry = op(program->entry, OP_MOV, {inputs[0]});
    IrInstruction* phi = IrInstruction::create(OP_PHI, context);
    phi->operand(0).kind = REGTYPE_R;
    phi->operand(0).number = phi->id;
    body->insertAfterPhis(phi);
    phi->srcCount = 1;
    phi->operand(1).clear();
    relinkSource(*phi, 1, inputs[1], context);
    phi->operand(1).selector = SWIZZLE_IDENTITY;
    exportIn(body, phi, 0);
    exportIn(body, inEntry, 1);
    IrInstruction* exportWrite = op(body, OP_MEM_STORE, {inputs[2]});
    exportWrite->setPreviousValueOperand(inputs[3], true, context).selector = SWIZZLE_IDENTITY;
    spillInputsToScratch(*program, context);
    EXPECT_EQ(inEntry->operandDefinition(1), inputs[0]);
    EXPECT_EQ(phi->operandDefinition(1), inputs[1]);
    EXPECT_EQ(exportWrite->operandDefinition(1)->opcode(), OP_LOAD);
    ASSERT_TRUE(exportWrite->hasPreviousValue());
    EXPECT_EQ(exportWrite->operandDefinition(exportWrite->srcCount)->opcode(), OP_LOAD);
    // Phis stay first in their block: the stores come behind them.
    EXPECT_EQ(body->firstInstruction(), phi);
    verify();
    expectUseCountsConsistent(*program);
}

// A read through an indexed input (an index load of type TBI) reads the
// load at that index: source 2 is the index with the replicate swizzle of
// the index load's y selection, and the index load goes.
TEST_F(InputSpilling, IndexedInputReadsLoadAtTheIndex) {
    inputsAt(44, 47);
    sumAllInputs(body);
    IrInstruction* index = op(body, OP_MOV, {inputs[0]});
    IrInstruction* tbi = op(body, OP_INDEX_LOAD, {index});
    tbi->operand(0).kind = REGTYPE_TBI;
    tbi->operand(0).number = 1;
    tbi->operand(1).selector = makeSelector(0, 2, 0, 0);
    IrInstruction* reader = op(body, OP_MOV, {tbi});
    exportIn(body, reader, 9);
    spillInputsToScratch(*program, context);
    IrInstruction* load = reader->operandDefinition(1);
    ASSERT_EQ(load->opcode(), OP_LOAD) << dump();
    EXPECT_EQ(load->operandDefinition(2), index);
    EXPECT_EQ(load->operand(2).selector, SWIZZLE_ZZZZ);
    EXPECT_FALSE(tbi->isLive());
    verify();
    expectUseCountsConsistent(*program);
}

// A vertex program whose inputs are laid out by IL number (both ranges
// set) numbers its inputs consecutively from the second range's lowest
// number, here 0 raised to the target's minimum of 1, and sizes the array
// from the range; their old registers are unused and allocatable again.
TEST_F(InputSpilling, VertexInputsByIlNumberAreRenumbered) {
    newProgram(0);
    inputsAt(50, 53);
    program->rangeFlags = INPUT_RANGE_FIRST_SET | INPUT_RANGE_SECOND_SET;
    program->secondRange.lowest = 0;
    program->secondRange.highest = 5;
    sumAllInputs(body);
    spillInputsToScratch(*program, context);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(inputs[k]->operand(0).number, 1 + k);
        EXPECT_FALSE(program->isPhysicalRegisterUnused(1 + k));
        EXPECT_TRUE(program->isPhysicalRegisterUnused(50 + k));
        EXPECT_TRUE(program->isPhysicalRegisterAllocatable(50 + k));
    }
    EXPECT_EQ(program->scratchArraySize(live(OP_REG_DECL)[0]->operand(0).number), 7);
    ASSERT_EQ(live(OP_STORE).size(), 1u);
    verify();
}

// An array too small for the renumbered inputs grows to hold them all.
TEST_F(InputSpilling, RenumberedInputsNeverLieBeyondTheArray) {
    newProgram(0);
    inputsAt(50, 55);
    program->rangeFlags = INPUT_RANGE_FIRST_SET | INPUT_RANGE_SECOND_SET;
    program->secondRange.lowest = 3;
    program->secondRange.highest = 4;
    sumAllInputs(body);
    expectSpillKeepsMeaning();
    EXPECT_EQ(inputs[5]->operand(0).number, 8);
    EXPECT_EQ(program->scratchArraySize(live(OP_REG_DECL)[0]->operand(0).number), 9);
}

// More inputs than registers, an input position beyond the 64 the pass
// tracks and two inputs at one position abort with error 20 before
// anything is written out of bounds.
TEST_F(InputSpilling, InputsBeyondWhatTheRegistersHoldAbort) {
    target.fileSizes[0] = 32;
    newProgram(1);
    inputsAt(0, 40);
    sumAllInputs(body);
    EXPECT_EQ(errorOf([&] { spillInputsToScratch(*program, context); }),
              COMPILE_ERROR_SCRATCH_REGISTERS);

    target.fileSizes[0] = 128;
    newProgram(1);
    inputsAt(110, 113);
    sumAllInputs(body);
    EXPECT_EQ(errorOf([&] { spillInputsToScratch(*program, context); }),
              COMPILE_ERROR_SCRATCH_REGISTERS);

    target.fileSizes[0] = 64;
    newProgram(1);
    inputsAt(50, 52);
    input(51);
    sumAllInputs(body);
    EXPECT_EQ(errorOf([&] { spillInputsToScratch(*program, context); }),
              COMPILE_ERROR_SCRATCH_REGISTERS);

    // Vertex inputs renumbered past position 63.
    newProgram(0);
    inputsAt(50, 55);
    program->rangeFlags = INPUT_RANGE_FIRST_SET | INPUT_RANGE_SECOND_SET;
    program->secondRange.lowest = 60;
    program->secondRange.highest = 63;
    sumAllInputs(body);
    EXPECT_EQ(errorOf([&] { spillInputsToScratch(*program, context); }),
              COMPILE_ERROR_SCRATCH_REGISTERS);
}

// On the Varrow target (flags 0x105843: no scratch spilling) nothing
// happens, however high the inputs reach; programs of other kinds and a
// second run are left alone too.
TEST_F(InputSpilling, InertOnVarrowOtherKindsAndASecondRun) {
    target.targetFlags = VARROW_FLAGS;
    inputsAt(40, 63);
    sumAllInputs(body);
    const int before = countLive();
    spillInputsToScratch(*program, context);
    EXPECT_EQ(countLive(), before);
    EXPECT_EQ(program->flags & PROGRAM_INPUTS_SPILLED, 0u);
    EXPECT_EQ(program->scratchSizes, nullptr);

    target.targetFlags = VARROW_FLAGS | TARGET_FLAG_SCRATCH_SPILLING;
    newProgram(2);
    inputsAt(40, 63);
    sumAllInputs(body);
    spillInputsToScratch(*program, context);
    EXPECT_TRUE(live(OP_STORE).empty());

    newProgram(1);
    inputsAt(40, 63);
    sumAllInputs(body);
    spillInputsToScratch(*program, context);
    const int spilled = countLive();
    spillInputsToScratch(*program, context);
    EXPECT_EQ(countLive(), spilled);
    EXPECT_EQ(program->inputSpillCount, 1);
}

// The driver's programs ---------------------------------------------------------------------------

// Values for every declared register and every register read without a
// definition (inputs, constants) that differ by register and component.
// Row 0 has ordinary values only (so that every program runs to its end);
// the later rows put signed zeros, an infinity, NaN and a denormal among
// them.
void giveDeclaredValues(IrInterpreter& interpreter, const IrProgram& program, int row) {
    const uint32_t specials[6] = {0x80000000u, 0x00000000u, 0x7F800000u,
                                  0x7FC00000u, 0x00000001u, 0xBF800000u};
    auto give = [&](const IrOperand& d) {
        if (d.kind >= REGISTER_TYPE_NONE) return;
        uint32_t w[4];
        for (int c = 0; c < 4; ++c) {
            const int k = (d.number & 15) + static_cast<int>(d.kind % 7) + c + row;
            w[c] = row > 0 && k % 4 == 0
                       ? specials[(k / 4 + row) % 6]
                       : bitsOf(0.25f + 0.5f * static_cast<float>(k % 9) - static_cast<float>(row));
        }
        interpreter.setInput(d.kind, d.number, w);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            // Declarations take their values by register; temporaries are
            // computed, except the pinned inputs, which are named by position.
            if (in->isDeclaration() && in->dstCount != 0 &&
                (in->operand(0).kind != REGTYPE_R || (in->flags[0] & INSTR_FIXED_POSITION) != 0))
                give(in->operand(0));
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).definition == nullptr && in->operand(i).kind != REGTYPE_R)
                    give(in->operand(i));
        }
}

// Every fixed-function program of the driver, built through the IL front
// end and SSA on a scratch-spilling target, computes the same outputs after
// its inputs are spilled. Varrow keeps inputs movable (flag 0x2000), so the
// test pins each input declaration the way input placement would, at the
// top of the register file (positions 48 and up); vertex programs read
// their inputs through fetches and have none to spill.
bool expectDriverProgramSpills(const iltest::FftProgramCase& c) {
    SCOPED_TRACE(c.name);
    structtest::StructuralBuild b;
    b.h.target.targetFlags = VARROW_FLAGS | TARGET_FLAG_SCRATCH_SPILLING;
    b.h.enabledOptions = {7, 8, 9, 11, 17, 20};
    valuetest::useVarrowProperties(b.h.target);
    valuetest::useValueRecords<FrontEndHarness>(b.h.ctx);
    b.h.wholeBuild = true;
    EXPECT_EQ(b.h.translateTokens(c.tokens), 0) << b.h.abortReason;
    if (b.h.program == nullptr) return false;
    try {
        runSsaPasses(*b.h.program, b.h.ctx, nullptr);
    } catch (const IrAbort& abort) {
        ADD_FAILURE() << "SSA aborted: " << abort.code;
        return false;
    }
    IrProgram& program = *b.h.program;
    int32_t pinned = 0;
    for (IrInstruction* in = program.entry->firstInstruction(); in != program.entry->endMarker();
         in = IrInstruction::fromNode(in->next)) {
        if (!in->isLive() || in->opcode() != OP_INPUT_DECL) continue;
        in->operand(0).kind = REGTYPE_R;
        in->operand(0).number = 48 + pinned++;
        in->flags[0] |= INSTR_FIXED_POSITION;
        program.markPhysicalRegisterUsedAndReserved(in->operand(0).number);
    }
    std::vector<InterpreterResult> before;
    for (int row = 0; row < 3; ++row) {
        IrInterpreter interpreter(b.h.ctx);
        giveDeclaredValues(interpreter, program, row);
        before.push_back(interpreter.run(program));
    }
    EXPECT_TRUE(before[0].ok) << before[0].error;
    if (!before[0].ok) return false;
    const size_t instructions = b.h.instructions().size();
    spillInputsToScratch(program, b.h.ctx);
    if (pinned == 0) {
        EXPECT_EQ(program.flags & PROGRAM_INPUTS_SPILLED, 0u);
        EXPECT_EQ(b.h.instructions().size(), instructions);
        return false;
    }
    EXPECT_NE(program.flags & PROGRAM_INPUTS_SPILLED, 0u) << b.h.dump();
    EXPECT_FALSE(valuetest::instructionsWithOpcode(program, OP_LOAD).empty()) << b.h.dump();
    std::string messages;
    EXPECT_EQ(b.h.verify(&messages), 0) << messages;
    for (int row = 0; row < 3; ++row) {
        if (!before[row].ok) continue;
        IrInterpreter interpreter(b.h.ctx);
        giveDeclaredValues(interpreter, program, row);
        const InterpreterResult after = interpreter.run(program);
        EXPECT_TRUE(after.ok) << after.error << "\n" << b.h.dump();
        if (before[row].undefinedReads.empty()) {
            EXPECT_TRUE(after.undefinedReads.empty()) << after.undefinedReads[0];
        }
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[row], after, &difference))
            << "row " << row << ": " << difference << "\n"
            << b.h.dump();
    }
    return true;
}

TEST(ScratchDriverPrograms, VertexProgramsHaveNoInputsToSpill) {
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        EXPECT_FALSE(expectDriverProgramSpills(c));
}

TEST(ScratchDriverPrograms, PixelProgramsKeepTheirResultsWhenSpilled) {
    int spilled = 0;
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
        spilled += expectDriverProgramSpills(c);
    EXPECT_GE(spilled, 6);
}

// Promotion ------------------------------------------------------------------------------------

class Promotion : public ScratchFixture {
protected:
    // Array n of `size` registers, declared in ENTRY.
    IrInstruction* array(int32_t size) {
        const int32_t n = program->allocateScratchArray();
        IrInstruction* d = createScratchDeclaration(n, program->scratchOffset(n), context);
        setScratchDeclarationSize(*program, *d, size);
        return d;
    }
    IrInstruction* store(IrInstruction* chain, IrInstruction* value, int32_t index) {
        IrInstruction* s = op(body, OP_STORE, {value});
        s->operand(0).kind = REGTYPE_SMB;
        s->operand(0).number = chain->operand(0).number;
        const int32_t i[4] = {index, index, index, index};
        s->operand(2).clear();
        setIntLiteralOperand(*s, context, 2, i);
        s->srcCount = 3;
        s->operand(3).clear();
        relinkSource(*s, 3, chain, context);
        return s;
    }
    IrInstruction* load(IrInstruction* chain, IrInstruction* index) {
        IrInstruction* l = op(body, OP_LOAD, {chain, index});
        l->operand(2).selector = SWIZZLE_XXXX;
        return l;
    }
    IrInstruction* loadAt(IrInstruction* chain, int32_t index) {
        IrInstruction* l = op(body, OP_LOAD, {chain});
        const int32_t i[4] = {index, index, index, index};
        l->operand(2).clear();
        setIntLiteralOperand(*l, context, 2, i);
        return l;
    }
};

// Promotion needs the compile's switch, target flag 0x8000 and a sized
// array; on Varrow nothing changes.
TEST_F(Promotion, NeedsTheSwitchTheTargetFlagAndAnArray) {
    inputsAt(0, 3);
    EXPECT_FALSE(promoteScratchArrays(*program, context));
    promotionSwitch() = true;
    EXPECT_FALSE(promoteScratchArrays(*program, context));  // no array
    IrInstruction* a = array(4);
    exportIn(body, loadAt(store(a, inputs[0], 1), 1), 0);
    target.targetFlags = VARROW_FLAGS;
    const int before = countLive();
    EXPECT_FALSE(promoteScratchArrays(*program, context));
    EXPECT_EQ(countLive(), before);
    promotionSwitch() = false;
    target.targetFlags = VARROW_FLAGS | TARGET_FLAG_SCRATCH_SPILLING;
    EXPECT_FALSE(promoteScratchArrays(*program, context));
    EXPECT_EQ(countLive(), before);
}

// The array takes the registers behind the used ones: a store at a
// constant index becomes a move into its register at a fixed position, a
// read becomes a move of an indexed register read (an address load of the
// index into A 0 and an index load based at the array's register).
TEST_F(Promotion, StoresBecomeMovesAndReadsIndexedRegisterReads) {
    promotionSwitch() = true;
    inputsAt(0, 3);
    IrInstruction* a = array(4);
    IrInstruction* s = store(a, inputs[1], 2);
    IrInstruction* index = op(body, OP_MOV, {inputs[2]});
    IrInstruction* l = load(s, index);
    exportIn(body, l, 0);
    EXPECT_TRUE(promoteScratchArrays(*program, context));
    EXPECT_EQ(s->opcode(), OP_MOV);
    EXPECT_EQ(s->operand(0).kind, REGTYPE_R);
    EXPECT_EQ(s->operand(0).number, 6);
    EXPECT_NE(s->flags[0] & INSTR_FIXED_POSITION, 0u);
    EXPECT_EQ(s->srcCount, 1);
    EXPECT_EQ(s->operandDefinition(1), inputs[1]);
    EXPECT_EQ(l->opcode(), OP_MOV);
    IrInstruction* read = l->operandDefinition(1);
    ASSERT_EQ(read->opcode(), OP_INDEX_LOAD);
    EXPECT_EQ(read->operand(0).kind, REGTYPE_TBI);
    EXPECT_EQ(read->companionValue, 4u);
    IrInstruction* address = read->operandDefinition(1);
    EXPECT_EQ(address->opcode(), 193u);
    EXPECT_EQ(address->operand(0).kind, REGTYPE_A);
    EXPECT_EQ(address->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(address->operandDefinition(1), index);
    EXPECT_EQ(address->flags[0] & 0x404u, 0x404u);
    for (int32_t p = 4; p < 8; ++p) {
        EXPECT_FALSE(program->isPhysicalRegisterUnused(p));
        EXPECT_FALSE(program->isPhysicalRegisterAllocatable(p));
    }
    EXPECT_TRUE(program->isPhysicalRegisterUnused(8));
    verify();
    expectUseCountsConsistent(*program);
}

// A store at a computed index becomes a move into ORI 0 indexed by the
// register read; an array that does not fit stays in scratch and the next
// is tried at the same base; an excluded array ends the walk.
TEST_F(Promotion, ComputedStoresArraysThatDoNotFitAndExcludedArrays) {
    promotionSwitch() = true;
    inputsAt(0, 3);
    IrInstruction* big = array(61);
    IrInstruction* small = array(2);
    IrInstruction* kept = array(2);
    IrInstruction* after = array(2);
    program->scratchExcludedFromPromotion->set(static_cast<uint32_t>(kept->operand(0).number));
    IrInstruction* index = op(body, OP_MOV, {inputs[2]});
    IrInstruction* s = op(body, OP_STORE, {inputs[0], index});
    s->operand(0).kind = REGTYPE_SMB;
    s->operand(0).number = small->operand(0).number;
    s->operand(2).selector = SWIZZLE_XXXX;
    s->srcCount = 3;
    s->operand(3).clear();
    relinkSource(*s, 3, small, context);
    exportIn(body, loadAt(s, 1), 0);
    IrInstruction* bigStore = store(big, inputs[1], 0);
    exportIn(body, loadAt(bigStore, 0), 1);
    IrInstruction* keptStore = store(kept, inputs[1], 0);
    IrInstruction* afterStore = store(after, inputs[1], 0);
    EXPECT_TRUE(promoteScratchArrays(*program, context));
    EXPECT_EQ(bigStore->opcode(), OP_STORE);
    EXPECT_EQ(keptStore->opcode(), OP_STORE);
    EXPECT_EQ(afterStore->opcode(), OP_STORE);
    EXPECT_EQ(s->opcode(), OP_MOV);
    EXPECT_EQ(s->operand(0).kind, REGTYPE_ORI);
    ASSERT_EQ(s->srcCount, 2);
    EXPECT_EQ(s->operandDefinition(1), inputs[0]);
    ASSERT_EQ(s->operandDefinition(2)->opcode(), OP_INDEX_LOAD);
    EXPECT_EQ(s->operandDefinition(2)->companionValue, 4u);
    EXPECT_FALSE(program->isPhysicalRegisterUnused(5));
    EXPECT_TRUE(program->isPhysicalRegisterUnused(6));
    verify();
    expectUseCountsConsistent(*program);
}

// Arrays stay in scratch where promotion would clobber registers: a store
// at a constant index outside the array, registers behind the used count
// that are already taken, or a reader of the array that is no scratch
// access.
TEST_F(Promotion, ArraysStayWhereRegistersWouldBeClobbered) {
    promotionSwitch() = true;
    inputsAt(0, 3);
    IrInstruction* a = array(2);
    IrInstruction* outside = store(a, inputs[0], 2);
    exportIn(body, loadAt(outside, 0), 0);
    EXPECT_FALSE(promoteScratchArrays(*program, context));
    EXPECT_EQ(outside->opcode(), OP_STORE);

    newProgram(1);
    inputsAt(0, 3);
    input(5);  // used count 5, but register 5 is taken
    IrInstruction* b = array(2);
    IrInstruction* inside = store(b, inputs[0], 1);
    exportIn(body, loadAt(inside, 1), 0);
    EXPECT_FALSE(promoteScratchArrays(*program, context));
    EXPECT_EQ(inside->opcode(), OP_STORE);

    newProgram(1);
    inputsAt(0, 3);
    IrInstruction* c = array(2);
    IrInstruction* st = store(c, inputs[0], 1);
    exportIn(body, loadAt(st, 1), 0);
    op(body, OP_MOV, {st});  // a copy of the array's state
    EXPECT_FALSE(promoteScratchArrays(*program, context));
    EXPECT_EQ(st->opcode(), OP_STORE);
    verify();
}

}  // namespace
}  // namespace zel::test
