// IR core costs: the opcode table rebuild that every compile attempt runs,
// creating and removing an instruction, literal find-or-create, and
// building a 1,000-instruction program of 50 blocks.
#include <benchmark/benchmark.h>

#include <memory>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

// A linked program with use lists and one body block.
struct Fixture {
    Fixture() {
        program = IrProgram::create(t.ctx, 1, true);
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        body = Block::create(t.ctx);
        program->insertBlockAfter(program->entry, body);
        value = body->appendInstruction(IrInstruction::create(OP_ADD_V, t.ctx));
    }
    TestIrContext t;
    IrProgram* program;
    Block* body;
    IrInstruction* value;
};

void BM_OpcodeTableInit(benchmark::State& state) {
    for (auto _ : state) {
        OpcodeTable::init();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpcodeTableInit);

void BM_CreateAndRemoveInstruction(benchmark::State& state) {
    auto f = std::make_unique<Fixture>();
    int n = 0;
    for (auto _ : state) {
        IrInstruction* i = IrInstruction::create(OP_ADD_V, f->t.ctx);
        i->setOperandDefinition(1, f->value, true, f->t.ctx);
        i->setOperandDefinition(2, f->value, true, f->t.ctx);
        f->body->appendInstruction(i);
        i->remove(f->t.ctx);
        if (++n == 100000) {  // the pools only grow within an attempt: start a new one
            state.PauseTiming();
            f = std::make_unique<Fixture>();
            n = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_CreateAndRemoveInstruction);

// A request that finds an existing declaration (any subset, any order).
void BM_LiteralFindExisting(benchmark::State& state) {
    Fixture f;
    const LiteralComponent first[4] = {{LITERAL_FLOAT, 0x40400000},
                                       {LITERAL_FLOAT, 0x40000000},
                                       {LITERAL_FLOAT, 0x3F800000},
                                       {LITERAL_FLOAT, 0}};
    uint32_t swizzle;
    IrInstruction* existing = f.program->registers->findOrCreateLiteralDecl(4, first, &swizzle);
    const LiteralComponent pair[2] = {{LITERAL_FLOAT, 0x3F800000}, {LITERAL_FLOAT, 0x40400000}};
    // Every request must find the first declaration; one that made a new
    // declaration would measure the creation instead.
    if (existing == nullptr ||
        f.program->registers->findOrCreateLiteralDecl(2, pair, &swizzle) != existing) {
        state.SkipWithError("the pair does not find the declaration of its values");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(f.program->registers->findOrCreateLiteralDecl(2, pair, &swizzle));
}
BENCHMARK(BM_LiteralFindExisting);

// Requests for values not seen before: each makes and indexes a declaration.
void BM_LiteralCreateNew(benchmark::State& state) {
    auto f = std::make_unique<Fixture>();
    uint32_t v = 0;
    int n = 0;
    for (auto _ : state) {
        const LiteralComponent pairs[2] = {{LITERAL_FLOAT, ++v}, {LITERAL_FLOAT, v + 0x10000000}};
        uint32_t swizzle;
        benchmark::DoNotOptimize(
            f->program->registers->findOrCreateLiteralDecl(2, pairs, &swizzle));
        if (++n == 20000) {
            state.PauseTiming();
            f = std::make_unique<Fixture>();
            n = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_LiteralCreateNew);

// The operand-level entry: distinct values, sorting and swizzle composition.
void BM_SetFloatLiteralOperand(benchmark::State& state) {
    Fixture f;
    IrInstruction* mov = IrInstruction::create(OP_MOV, f.t.ctx);
    const float values[4] = {0.5f, 1.0f, 0.5f, 1.0f};
    for (auto _ : state) {
        mov->operand(1).selector = SWIZZLE_IDENTITY;
        setFloatLiteralOperand(*mov, f.t.ctx, 1, values);
    }
}
BENCHMARK(BM_SetFloatLiteralOperand);

// 50 blocks in a chain, 20 instructions each, every one reading the one
// before it and a literal; the whole attempt's pools released at the end.
void BM_Build1000InstructionProgram(benchmark::State& state) {
    for (auto _ : state) {
        TestIrContext t;
        IrProgram* program = IrProgram::create(t.ctx, 1, true);
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        Block* previous = program->entry;
        IrInstruction* last = nullptr;
        for (int b = 0; b < 50; ++b) {
            Block* block = Block::create(t.ctx);
            program->insertBlockAfter(previous, block);
            previous->addEdge(block);
            for (int k = 0; k < 20; ++k) {
                IrInstruction* i = IrInstruction::create(OP_ADD_V, t.ctx);
                if (last != nullptr) i->setOperandDefinition(1, last, true, t.ctx);
                const float v[4] = {static_cast<float>(k), 1.0f, 2.0f, 3.0f};
                setFloatLiteralOperand(*i, t.ctx, 2, v);
                last = block->appendInstruction(i);
            }
            previous = block;
        }
        previous->addEdge(program->exit);
        benchmark::DoNotOptimize(program->dfsPreorder());
        program->destroy();
        t.host.releaseAll();
    }
}
BENCHMARK(BM_Build1000InstructionProgram);

}  // namespace

BENCHMARK_MAIN();
