// The late program passes: memory-export chains (a straight chain under the
// depth limit, a loop header's phi stopping the pass, the OP_287 wrapper,
// phis that merge nothing, literals forwarded into stores), colour-alpha
// resource marking (texture fetches feeding alpha or only x, y, z, dot
// products, conditional selects, the stamps lapsing), input-fetch grouping
// (three fetches of one input through MFN 0, the program's results kept in
// the IR interpreter, moves that would change a value refused), the BARRIER
// block, fetch-usage recording and the constant-slot passes. The driver's
// fixed-function programs go through the alpha marking (checked against
// the interpreter: every resource whose fetches change an alpha output is
// marked) and the vertex ones through the fetch grouping in the program
// build (results unchanged, verifier clean).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/il/IlTranslator.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/LatePasses.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using zel::test::bitsOf;

// A target that records the usage marks and answers the memory-export,
// constant-buffer and constant-slot questions as a test sets them.
class RecordingTarget : public TestTarget {
public:
    void markResourceReferenced(uint32_t resource) const override {
        referenced.push_back(resource);
    }
    void markFetchResourceForRegister(uint32_t reg, uint32_t resource) const override {
        registerMarks.push_back({reg, resource});
    }
    void countFetchResourceUse(uint32_t resource) const override { counted.push_back(resource); }
    void markFetchResourceForComponent(uint32_t component, uint32_t resource) const override {
        componentMarks.push_back({component, resource});
    }
    int32_t memoryExportCount() const override { return exportCount; }
    bool memoryExportPresent(int32_t i) const override {
        return i >= 0 && i < 32 && ((presentExports >> i) & 1u) != 0;
    }
    bool patchesConstantBufferLoads() const override { return patchesLoads; }
    int32_t allocateConstantSlot(IrContext& ctx, uint32_t kind, uint32_t literalKind,
                                 int32_t preferred) const override {
        slotRequests.push_back({literalKind, preferred});
        if (slotsExhausted) return -1;
        return TestTarget::allocateConstantSlot(ctx, kind, literalKind, preferred);
    }

    mutable std::vector<uint32_t> referenced;
    mutable std::vector<std::pair<uint32_t, uint32_t>> registerMarks;
    mutable std::vector<uint32_t> counted;
    mutable std::vector<std::pair<uint32_t, uint32_t>> componentMarks;
    mutable std::vector<std::pair<uint32_t, int32_t>> slotRequests;
    int32_t exportCount = 0;
    uint32_t presentExports = 0;
    bool patchesLoads = false;
    bool slotsExhausted = false;
};

class LateFixture : public test::RuleFixture {
protected:
    LateFixture() { context.target = &target; }

    // An OP_270-like chain instruction reading `source`.
    IrInstruction* chain(uint32_t opcode, IrInstruction* source, Block* block = nullptr) {
        Block* in = block != nullptr ? block : body;
        IrInstruction* i = in->appendInstruction(IrInstruction::create(opcode, context));
        i->operand(0).kind = REGTYPE_R;
        i->operand(0).number = i->id;
        link(i, 1, source);
        return i;
    }
    // The memory export of `value` to MEM n, on the output list.
    IrInstruction* memoryExport(IrInstruction* value, int32_t n = 0, Block* block = nullptr) {
        Block* in = block != nullptr ? block : body;
        IrInstruction* e = in->appendInstruction(IrInstruction::create(OP_EXPORT, context));
        link(e, 1, value);
        e->operand(0).kind = REGTYPE_MEM;
        e->operand(0).number = n;
        e->operand(0).selector = WRITE_MASK_ALL;
        if (!program->outputList->contains(e)) program->addOutputInstruction(e);
        return e;
    }
    // A texture sample of resource `resource` reading `coordinates`.
    IrInstruction* sample(uint32_t resource, IrInstruction* coordinates) {
        IrInstruction* s = op(OP_169, {coordinates});
        s->perChannel[1] = resource;
        return s;
    }
    std::set<uint32_t> referenced() const {
        return {target.referenced.begin(), target.referenced.end()};
    }

    RecordingTarget target;
};

// Memory-export chains -------------------------------------------------------------------

// A straight chain E <- B <- A of two links: with the default limit 1, B
// (count 2) goes and the export reads A (count 1); with limit 2 both stay.
TEST_F(LateFixture, StraightChainKeepsAsManyLinksAsTheLimit) {
    struct Case {
        int32_t limit;
        bool bStays;
    };
    for (const Case c : {Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(c.limit);
        newProgram();
        program->shaderKind = 2;
        program->exportChainDepthLimit = c.limit;
        IrInstruction* value = leaf();
        IrInstruction* a = chain(OP_270, value);
        IrInstruction* b = chain(OP_270, a);
        IrInstruction* e = memoryExport(b);
        ASSERT_EQ(findMemoryExport(*program, 0), e);
        EXPECT_EQ(memoryChainNext(*e, 1), b);
        EXPECT_EQ(memoryChainNext(*b, 1), a);
        EXPECT_EQ(memoryChainNext(*a, 1), value);
        simplifyMemoryExportChains(*program, context);
        EXPECT_TRUE(a->isLive());
        EXPECT_EQ(a->perChannel[3], 1u);
        EXPECT_EQ(a->perChannel[4], 1u);
        EXPECT_EQ(b->perChannel[3], 2u);
        EXPECT_EQ(b->isLive(), c.bStays);
        EXPECT_EQ(e->operandDefinition(1), c.bStays ? b : a);
        EXPECT_EQ(program->flags & PROGRAM_FLAG_CHAIN_THROUGH_LOOP, 0u);
        verify();
        expectUseCountsConsistent();
    }
}

// Links above the first L go however long the chain; plain instructions
// between links go with the link above them, an OP_289 at the top becomes
// an OP_270 and an OP_287 wrapper in front of the value goes.
TEST_F(LateFixture, LongChainIsCutBehindTheFirstLink) {
    program->shaderKind = 2;
    IrInstruction* value = leaf();
    IrInstruction* a = chain(OP_270, value);
    IrInstruction* between = op(OP_ADD_V, {a, leaf()});
    IrInstruction* b = chain(OP_270, between);
    IrInstruction* c = chain(OP_289, b);
    IrInstruction* wrapper = chain(OP_287, c);
    IrInstruction* e = memoryExport(wrapper);
    simplifyMemoryExportChains(*program, context);
    EXPECT_FALSE(wrapper->isLive());
    EXPECT_EQ(c->opcode(), uint32_t{OP_270});
    EXPECT_TRUE(a->isLive());
    EXPECT_FALSE(between->isLive());
    EXPECT_FALSE(b->isLive());
    EXPECT_FALSE(c->isLive());
    EXPECT_EQ(e->operandDefinition(1), a);
    verify();
    expectUseCountsConsistent();
}

// An instruction of a cut chain that another reader still needs stays.
TEST_F(LateFixture, CutKeepsWhatOtherReadersNeed) {
    program->shaderKind = 2;
    IrInstruction* a = chain(OP_270, leaf());
    IrInstruction* shared = op(OP_ADD_V, {a, leaf()});
    IrInstruction* b = chain(OP_270, shared);
    IrInstruction* e = memoryExport(b);
    IrInstruction* other = exportValue(shared, 0);
    simplifyMemoryExportChains(*program, context);
    EXPECT_FALSE(b->isLive());
    EXPECT_TRUE(shared->isLive());
    EXPECT_EQ(other->operandDefinition(1), shared);
    EXPECT_EQ(e->operandDefinition(1), a);
    verify();
    expectUseCountsConsistent();
}

// Other kinds, and an export that is not on the output list, are left alone.
TEST_F(LateFixture, ChainPassWorksOnlyOnKindTwoExports) {
    IrInstruction* a = chain(OP_270, leaf());
    IrInstruction* b = chain(OP_270, a);
    IrInstruction* e = memoryExport(b);
    simplifyMemoryExportChains(*program, context);
    EXPECT_TRUE(b->isLive());
    EXPECT_EQ(e->operandDefinition(1), b);
    program->shaderKind = 2;
    EXPECT_EQ(findMemoryExport(*program, 1), nullptr);
    EXPECT_FALSE(simplifyMemoryExportChain(*program, 1, context));
}

// With program flag 0x10000000 every export the target reports present is
// simplified; without it only export 0.
TEST_F(LateFixture, EveryPresentMemoryExportWithTheFlag) {
    program->shaderKind = 2;
    IrInstruction* b0 = chain(OP_270, chain(OP_270, leaf()));
    IrInstruction* b1 = chain(OP_270, chain(OP_270, leaf()));
    IrInstruction* b2 = chain(OP_270, chain(OP_270, leaf()));
    memoryExport(b0, 0);
    memoryExport(b1, 1);
    memoryExport(b2, 2);
    simplifyMemoryExportChains(*program, context);
    EXPECT_FALSE(b0->isLive());
    EXPECT_TRUE(b1->isLive());
    target.exportCount = 3;
    target.presentExports = 0x4;
    program->flags |= PROGRAM_FLAG_ALL_MEMORY_EXPORTS;
    simplifyMemoryExportChains(*program, context);
    EXPECT_TRUE(b1->isLive());
    EXPECT_FALSE(b2->isLive());
    verify();
}

// A phi whose sources reach the same link merges nothing: it goes and its
// readers read that link. A phi that joins a chain without links to one
// with a link (count 0, length 1) sets flag 0x1000000 for the later passes.
TEST_F(LateFixture, PhisOfChains) {
    for (const bool oneChain : {true, false}) {
        SCOPED_TRACE(oneChain);
        newProgram();
        program->shaderKind = 2;
        // ENTRY -> body -> IF_HEADER -> then / else -> IF_FOOTER -> EXIT.
        body->removeEdge(program->exit);
        IrInstruction* a = chain(OP_270, leaf());
        IrInstruction* plain = leaf();
        IrInstruction* condition = op(OP_IF, {leaf()});
        condition->unlink();
        IfHeaderBlock* h = IfHeaderBlock::create(nullptr, nullptr, nullptr, context);
        h->condition = condition;
        h->appendInstruction(condition);
        Block* elseBlock = Block::create(context);
        h->elseBlock = elseBlock;
        program->insertBlockAfter(body, h);
        program->insertBlockAfter(h, h->thenBlock);
        program->insertBlockAfter(h->thenBlock, elseBlock);
        program->insertBlockAfter(elseBlock, h->footer);
        body->addEdge(h);
        h->addEdge(elseBlock);
        h->thenBlock->addEdge(h->footer);
        elseBlock->addEdge(h->footer);
        h->footer->addEdge(program->exit);
        IrInstruction* phi = h->footer->prependInstruction(IrInstruction::create(OP_PHI, context));
        phi->operand(0).kind = REGTYPE_R;
        phi->srcCount = 2;
        link(phi, 1, a);
        link(phi, 2, oneChain ? a : plain);
        IrInstruction* e = memoryExport(phi, 0, h->footer);
        verify();
        simplifyMemoryExportChains(*program, context);
        EXPECT_TRUE(a->isLive());
        if (oneChain) {
            EXPECT_FALSE(phi->isLive());
            EXPECT_EQ(e->operandDefinition(1), a);
            EXPECT_EQ(program->flags & PROGRAM_FLAG_CHAIN_THROUGH_LOOP, 0u);
        } else {
            EXPECT_TRUE(phi->isLive());
            EXPECT_EQ(phi->perChannel[3], 0u);
            EXPECT_EQ(phi->perChannel[4], 1u);
            EXPECT_EQ(e->operandDefinition(1), phi);
            EXPECT_NE(program->flags & PROGRAM_FLAG_CHAIN_THROUGH_LOOP, 0u);
        }
        verify();
        expectUseCountsConsistent();
    }
}

// The chain pass gives up at a loop header's phi with flag 0x1000000; only
// the changes made before remain (the OP_287 wrapper went).
TEST_F(LateFixture, LoopHeaderPhiStopsThePass) {
    program->shaderKind = 2;
    body->removeEdge(program->exit);
    target.nextSlot = 1;  // the counterless loop's KI slot, within the limit
    LoopHeaderBlock* loop = LoopHeaderBlock::create(5, nullptr, true, context);
    Block* loopBody = Block::create(context);
    Block* x = Block::create(context);
    Block* next = Block::create(context);
    program->insertBlockAfter(body, loop);
    program->insertBlockAfter(loop, loopBody);
    program->insertBlockAfter(loopBody, loop->footer);
    program->insertBlockAfter(loop->footer, x);
    program->insertBlockAfter(x, loop->postFooter);
    program->insertBlockAfter(loop->postFooter, next);
    body->addEdge(loop);
    loop->addEdge(loopBody);
    loopBody->addEdge(loop->footer);
    loop->footer->addEdge(loop);
    loop->addEdge(x);
    x->addEdge(loop->postFooter);
    loop->postFooter->addEdge(next);
    next->addEdge(program->exit);
    IrInstruction* start = chain(OP_270, leaf());
    IrInstruction* phi = loop->prependInstruction(IrInstruction::create(OP_PHI, context));
    phi->srcCount = 2;
    link(phi, 1, start);
    IrInstruction* step = chain(OP_270, phi, loopBody);
    link(phi, 2, step);
    IrInstruction* after = chain(OP_270, phi, next);
    IrInstruction* wrapper = chain(OP_287, after, next);
    IrInstruction* e = memoryExport(wrapper, 0, next);
    verify();
    program->flags |= PROGRAM_FLAG_CHAIN_THROUGH_LOOP;
    EXPECT_TRUE(simplifyMemoryExportChain(*program, 0, context));
    EXPECT_NE(program->flags & PROGRAM_FLAG_CHAIN_THROUGH_LOOP, 0u);
    EXPECT_FALSE(wrapper->isLive());
    EXPECT_EQ(e->operandDefinition(1), after);
    EXPECT_TRUE(after->isLive());
    EXPECT_TRUE(phi->isLive());
    EXPECT_TRUE(step->isLive());
    simplifyMemoryExportChains(*program, context);
    verify();
    expectUseCountsConsistent();
}

// A store of the chain whose source 2 is a move of literal x reads the
// literal itself, through the composed swizzle, when the link above it is
// finished; a negating move is not passed over.
TEST_F(LateFixture, LiteralForwardedIntoChainStores) {
    program->shaderKind = 2;
    program->exportChainDepthLimit = 4;
    IrInstruction* literal = floatLiteral(3.0f, 5.0f, 7.0f, 9.0f);
    IrInstruction* move = op(OP_MOV, {literal});
    move->operand(1).selector = makeSelector(0, 2, 1, 3);
    IrInstruction* negated = op(OP_MOV, {literal});
    negated->operand(1).setFlags(OPERAND_NEGATE, true);
    auto store = [&](IrInstruction* previous, IrInstruction* source2) {
        IrInstruction* s = op(OP_MEM_STORE, {leaf()});
        s->srcCount = 3;
        link(s, 2, source2, makeSelector(1, 1, 1, 1));
        link(s, 3, previous);
        return s;
    };
    IrInstruction* a = chain(OP_270, leaf());
    IrInstruction* plain = store(a, move);
    IrInstruction* kept = store(plain, negated);
    IrInstruction* b = chain(OP_270, kept);
    memoryExport(b);
    EXPECT_EQ(memoryChainNext(*b, 1), a);
    EXPECT_TRUE(forwardChainLiteral(*program, *b, 1, context));
    EXPECT_EQ(plain->operandDefinition(2), literal);
    // Position p read move component 1, which the move took from literal z.
    EXPECT_EQ(plain->operand(2).selector, makeSelector(2, 2, 2, 2));
    EXPECT_EQ(kept->operandDefinition(2), negated);
    EXPECT_FALSE(forwardChainLiteral(*program, *b, 1, context));
    verify();
    expectUseCountsConsistent();
}

// A fresh limit-1 pass over E <- B <- OP_214 <- A: B keeps its count 1 and
// reads through the OP_214 to the chain below it.
TEST_F(LateFixture, ChainedOperationUnderALinkIsSkipped) {
    program->shaderKind = 2;
    IrInstruction* value = leaf();
    IrInstruction* operation = op(OP_214, {leaf(), value});
    IrInstruction* b = chain(OP_270, operation);
    IrInstruction* e = memoryExport(b);
    EXPECT_EQ(memoryChainNext(*b, 1), value);
    simplifyMemoryExportChains(*program, context);
    EXPECT_TRUE(b->isLive());
    EXPECT_FALSE(operation->isLive());
    EXPECT_EQ(b->operandDefinition(1), value);
    EXPECT_EQ(e->operandDefinition(1), b);
    verify();
    expectUseCountsConsistent();
}

// The dead-instruction removal the chain pass runs after a change: what no
// output or kept instruction reaches goes, counts are exact afterwards, an
// output that writes nothing keeps nothing alive.
TEST_F(LateFixture, UnreachedInstructionsAreRemovedAndUsesRecounted) {
    IrInstruction* used = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* unused = op(OP_MUL_V, {used, used});
    IrInstruction* silentSource = op(OP_MOV, {leaf()});
    IrInstruction* silent = exportValue(silentSource, 1);
    silent->operand(0).selector = WRITE_MASK_NONE;
    silent->flags[0] &= ~INSTR_KEEP;
    ASSERT_TRUE(program->outputList->contains(silent));
    exportValue(used, 0);
    used->useCountRaw += 7;  // a stale count
    IrInstruction* kept = op(OP_MOV, {leaf()});
    kept->flags[0] |= INSTR_KEEP;
    const int32_t run = program->deadCodePassCount;
    removeDeadInstructions(*program, context, false);
    const int32_t removed = program->removedInstructionCounts[run];
    EXPECT_FALSE(unused->isLive());
    EXPECT_FALSE(silent->isLive());
    EXPECT_FALSE(silentSource->isLive());
    EXPECT_TRUE(kept->isLive());
    EXPECT_TRUE(kept->operandDefinition(1)->isLive());
    EXPECT_TRUE(used->isLive());
    EXPECT_GE(removed, 4);
    verify();
    expectUseCountsConsistent();
}

// Colour alpha -----------------------------------------------------------------------------

// A texture fetch that feeds the alpha of the colour export is marked; one
// that feeds only x, y, z (the w comes from a literal through the partial
// write) is not, nor is one behind an export that does not write w.
TEST_F(LateFixture, AlphaFedByATextureFetchMarksItsResource) {
    IrInstruction* alpha = sample(5, leaf());
    exportValue(op(OP_MUL_V, {alpha, leaf()}), 0);

    IrInstruction* colour = sample(6, leaf());
    IrInstruction* base = op(OP_MOV, {floatLiteral(1.0f)});
    IrInstruction* xyz = op(OP_MOV, {colour});
    xyz->operand(0).selector = makeSelector(0, 0, 0, 1);
    xyz->setPreviousValueOperand(base, true, context).selector = SWIZZLE_IDENTITY;
    exportValue(xyz, 1);

    IrInstruction* hidden = sample(7, leaf());
    IrInstruction* noW = exportValue(hidden, 2);
    noW->operand(0).selector = makeSelector(0, 0, 0, 1);

    const int32_t stamp = program->passStamp;
    markColorAlphaSources(*program, context);
    EXPECT_EQ(referenced(), std::set<uint32_t>{5});
    EXPECT_EQ(program->passStamp, stamp + 15);
    // The marks lapsed: a second run marks the same resource again.
    target.referenced.clear();
    markColorAlphaSources(*program, context);
    EXPECT_EQ(referenced(), std::set<uint32_t>{5});
    verify();
}

// How a result component maps to source components: a dot product reads
// every component of both sources for w; a scalar instruction reads its
// replicated component; a conditional select follows only its values.
TEST_F(LateFixture, AlphaFollowsComponentClasses) {
    struct Case {
        const char* name;
        std::function<IrInstruction*()> build;
        std::set<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"dot product",
         [this]() {
             IrInstruction* d = op(OP_DOT4_V, {sample(1, leaf()), leaf()});
             link(d, 1, d->operandDefinition(1), makeSelector(0, 0, 0, 0));
             return d;
         },
         {1}},
        {"swizzled move reads the component named for w",
         [this]() {
             IrInstruction* m = op(OP_MOV, {sample(2, leaf())});
             link(m, 1, m->operandDefinition(1), makeSelector(3, 3, 3, 0));
             IrInstruction* other = sample(3, leaf());
             IrInstruction* partial = op(OP_MOV, {other});
             partial->operand(0).selector = makeSelector(1, 1, 1, 0);
             partial->setPreviousValueOperand(m, true, context).selector = SWIZZLE_IDENTITY;
             return partial;
         },
         {3}},
        {"conditional select",
         [this]() {
             return op(OP_CNDE_V, {sample(4, leaf()), sample(5, leaf()), sample(6, leaf())});
         },
         {5, 6}},
        {"phi",
         [this]() {
             IrInstruction* phi = body->prependInstruction(IrInstruction::create(OP_PHI, context));
             phi->operand(0).kind = REGTYPE_R;
             phi->srcCount = 2;
             link(phi, 1, sample(7, leaf()));
             link(phi, 2, sample(8, leaf()));
             return phi;
         },
         {7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        target.referenced.clear();
        exportValue(c.build(), 0);
        markColorAlphaSources(*program, context);
        EXPECT_EQ(referenced(), c.expected);
    }
}

// Input fetches -----------------------------------------------------------------------------

// Register-form program of the fixture's shape.
class GroupingFixture : public LateFixture {
protected:
    GroupingFixture() {
        program->flags &= ~(PROGRAM_LINKED | PROGRAM_USE_LISTS);
        input = program->registers->findOrCreate(REGTYPE_BARY_HOS, 0, 0);
    }
    IlRegister* temporary(int32_t n) { return program->registers->findOrCreate(REGTYPE_R, n, 0); }
    IrInstruction* place(IrInstruction* in) {
        body->appendInstruction(in);
        program->bindOperandRegisters(in);
        return in;
    }
    IrInstruction* fetch(int32_t destination, uint32_t mask, uint32_t stream,
                         uint32_t swizzle = SWIZZLE_IDENTITY) {
        IrInstruction* f = IrInstruction::create(OP_VFETCH, context);
        f->operand(0).kind = REGTYPE_R;
        f->operand(0).number = destination;
        f->operand(0).selector = mask;
        f->operand(1).kind = REGTYPE_BARY_HOS;
        f->operand(1).number = 0;
        f->operand(1).selector = swizzle;
        f->perChannel[1] = stream;
        return place(f);
    }
    IrInstruction* registerOp(uint32_t opcode, int32_t destination,
                              std::initializer_list<int32_t> sources) {
        IrInstruction* in = IrInstruction::create(opcode, context);
        in->operand(0).kind = REGTYPE_R;
        in->operand(0).number = destination;
        in->operand(0).selector = WRITE_MASK_ALL;
        int i = 1;
        for (int32_t s : sources) {
            in->operand(i).kind = REGTYPE_R;
            in->operand(i).number = s;
            in->operand(i).selector = SWIZZLE_IDENTITY;
            ++i;
        }
        return place(in);
    }
    IrInstruction* output(int32_t source, int32_t n) {
        IrInstruction* e = IrInstruction::create(OP_EXPORT, context);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = n;
        e->operand(0).selector = WRITE_MASK_ALL;
        e->operand(1).kind = REGTYPE_R;
        e->operand(1).number = source;
        e->operand(1).selector = SWIZZLE_IDENTITY;
        return place(e);
    }
    std::vector<InterpreterResult> run() {
        std::vector<InterpreterResult> results;
        for (uint32_t w : test::ruleInputWords()) {
            IrInterpreter interpreter(context);
            const uint32_t words[4] = {w, bitsOf(0.25f), w ^ 0x80000000u, bitsOf(-3.0f)};
            // BARY_HOS 0 is a copy of its physical input.
            interpreter.setInput(REGTYPE_P, 0, words);
            results.push_back(interpreter.run(*program));
        }
        return results;
    }
    void expectSameResults(const std::vector<InterpreterResult>& before) {
        const std::vector<InterpreterResult> after = run();
        ASSERT_EQ(before.size(), after.size());
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << dump();
        }
    }

    IlRegister* input = nullptr;
};

// Three fetches of the same BARY_HOS input with the same swizzle: the first
// writes MFN 0, a copy moves MFN 0 into its former destination, the other
// two follow the copy and read MFN 0 as an extra source.
TEST_F(GroupingFixture, ThreeFetchesOfOneInputShareTheFirst) {
    IrInstruction* f1 = fetch(1, makeSelector(0, 0, 0, 1), 0);
    IrInstruction* add = registerOp(OP_ADD_V, 10, {1, 1});
    add->operand(1).selector = add->operand(2).selector = makeSelector(0, 1, 2, 2);
    IrInstruction* f2 = fetch(2, WRITE_MASK_ALL, 1);
    registerOp(OP_MUL_V, 11, {10, 2});
    IrInstruction* f3 = fetch(3, WRITE_MASK_ALL, 2);
    output(10, 0);
    output(11, 1);
    output(3, 2);
    output(2, 3);
    const std::vector<InterpreterResult> before = run();
    for (const InterpreterResult& r : before) {
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(r.undefinedReads.empty()) << r.undefinedReads[0];
        ASSERT_EQ(r.outputs.size(), 4u);
        for (const InterpreterOutput& o : r.outputs) EXPECT_NE(o.value.written, 0);
    }

    groupInputFetches(*program, context);

    IlRegister* mfn = program->registers->find(REGTYPE_MFN, 0, 0);
    ASSERT_NE(mfn, nullptr);
    EXPECT_EQ(f1->operand(0).reg, mfn);
    EXPECT_EQ(f1->operand(0).selector, WRITE_MASK_ALL);
    IrInstruction* copy = IrInstruction::fromNode(f1->next);
    ASSERT_EQ(copy->opcode(), uint32_t{OP_INDEX_LOAD});
    EXPECT_EQ(copy->operand(0).reg, temporary(1));
    EXPECT_EQ(copy->operand(0).selector, makeSelector(0, 0, 0, 1));
    EXPECT_EQ(copy->operand(1).reg, mfn);
    EXPECT_EQ(f1->perChannel[3], static_cast<uint32_t>(copy->id));
    EXPECT_EQ(f1->perChannel[4], 4u);
    // The emitter finds the copy and the group's dwords through the first
    // fetch; the other members have no copy.
    uint32_t count = 0;
    EXPECT_EQ(groupedFetchCopy(*f1, &count), copy);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(groupedFetchCopy(*f2, &count), nullptr);
    EXPECT_EQ(groupedFetchCopy(*copy, &count), nullptr);
    EXPECT_EQ(IrInstruction::fromNode(copy->next), f2);
    EXPECT_EQ(IrInstruction::fromNode(f2->next), f3);
    for (IrInstruction* member : {f2, f3}) {
        ASSERT_EQ(member->srcCount, 2);
        EXPECT_EQ(member->operand(2).reg, mfn);
        EXPECT_TRUE(mfn->uses->contains(member));
    }
    EXPECT_TRUE(mfn->definitions->contains(f1));
    EXPECT_TRUE(temporary(1)->definitions->contains(copy));
    EXPECT_FALSE(temporary(1)->definitions->contains(f1));
    verify();
    expectSameResults(before);
}

// Fetches of another input, another swizzle or another block are not
// grouped; one fetch alone stays as it is.
TEST_F(GroupingFixture, OnlyFetchesOfOneInputAndSwizzleGroup) {
    IrInstruction* single = fetch(1, WRITE_MASK_ALL, 0, SWIZZLE_XXXX);
    IrInstruction* g1 = fetch(2, WRITE_MASK_ALL, 1);
    IrInstruction* g2 = fetch(3, WRITE_MASK_ALL, 2);
    IrInstruction* prim = IrInstruction::create(OP_VFETCH, context);
    prim->operand(0).kind = REGTYPE_R;
    prim->operand(0).number = 4;
    prim->operand(1).kind = REGTYPE_R;
    prim->operand(1).number = 9;
    place(prim);
    for (int32_t r : {1, 2, 3, 4}) output(r, r);
    const std::vector<InterpreterResult> before = run();
    groupInputFetches(*program, context);
    EXPECT_EQ(single->operand(0).reg, temporary(1));
    EXPECT_EQ(single->srcCount, 1);
    EXPECT_EQ(prim->srcCount, 1);
    EXPECT_EQ(g1->operand(0).kind, uint32_t{REGTYPE_MFN});
    EXPECT_EQ(g2->srcCount, 2);
    EXPECT_EQ(valuetest::instructionsWithOpcode(*program, OP_INDEX_LOAD).size(), 1u);
    verify();
    expectSameResults(before);
}

// A member whose move behind the copy would change a value stays where it
// is, outside the group: here an instruction between reads the register
// the member writes, and another writes it.
TEST_F(GroupingFixture, MemberThatCannotMoveStaysOutside) {
    IrInstruction* f1 = fetch(1, WRITE_MASK_ALL, 0);
    registerOp(OP_ADD_V, 10, {2, 1});  // reads r2 before the second fetch writes it
    IrInstruction* f2 = fetch(2, WRITE_MASK_ALL, 1);
    registerOp(OP_MOV, 3, {1});
    IrInstruction* f3 = fetch(3, WRITE_MASK_ALL, 2);  // r3 written in between
    IrInstruction* f4 = fetch(4, WRITE_MASK_ALL, 3);
    for (int32_t r : {10, 2, 3, 4}) output(r, r);
    const std::vector<InterpreterResult> before = run();
    groupInputFetches(*program, context);
    EXPECT_EQ(f1->operand(0).kind, uint32_t{REGTYPE_MFN});
    EXPECT_EQ(f2->srcCount, 1);
    EXPECT_EQ(f3->srcCount, 1);
    EXPECT_EQ(f4->srcCount, 2);
    EXPECT_EQ(IrInstruction::fromNode(IrInstruction::fromNode(f1->next)->next), f4);
    verify();
    expectSameResults(before);
}

// Barrier -------------------------------------------------------------------------------------

class BarrierFixture : public LateFixture {
protected:
    // ENTRY -> body -> last -> EXIT.
    BarrierFixture() {
        body->removeEdge(program->exit);
        last = Block::create(context);
        program->insertBlockAfter(body, last);
        body->addEdge(last);
        last->addEdge(program->exit);
        program->barrierInstruction = IrInstruction::create(OP_MOV, context);
    }
    Block* last = nullptr;
};

TEST_F(BarrierFixture, BarrierBlockGoesBehindTheFlaggedBlock) {
    last->flags |= BLOCK_FLAG_BARRIER_PATH;
    BarrierBlock* barrier = insertBarrierBlock(*program, context);
    ASSERT_NE(barrier, nullptr);
    EXPECT_EQ(program->nextBlock(last), barrier);
    EXPECT_TRUE(last->isPredecessorOf(barrier));
    ASSERT_NE(barrier->instruction(), nullptr);
    EXPECT_NE(barrier->instruction(), program->barrierInstruction);
    EXPECT_EQ(barrier->instruction()->opcode(), uint32_t{OP_MOV});
    EXPECT_EQ(barrier->instruction()->owner, barrier);
    EXPECT_EQ(barrier->program, program);
    verify();
}

// The walk passes unflagged blocks back to the flagged one.
TEST_F(BarrierFixture, WalkGoesBackToTheFlaggedBlock) {
    body->flags |= BLOCK_FLAG_BARRIER_PATH;
    BarrierBlock* barrier = insertBarrierBlock(*program, context);
    ASSERT_NE(barrier, nullptr);
    EXPECT_EQ(program->nextBlock(body), barrier);
    verify();
}

TEST_F(BarrierFixture, NothingWhenTheWalkMeetsABarrierFirstOrNoBarrierExists) {
    body->flags |= BLOCK_FLAG_BARRIER_PATH;
    BarrierBlock* existing = BarrierBlock::create(nullptr, context);
    last->removeEdge(program->exit);
    program->insertBlockAfter(last, existing);
    last->addEdge(existing);
    existing->addEdge(program->exit);
    const uint32_t blocks = program->blockCount();
    EXPECT_EQ(insertBarrierBlock(*program, context), nullptr);
    EXPECT_EQ(program->blockCount(), blocks);
    program->barrierInstruction = nullptr;
    body->flags |= BLOCK_FLAG_BARRIER_PATH;
    EXPECT_EQ(insertBarrierBlock(*program, context), nullptr);
    // Without any flagged block the walk runs out at ENTRY.
    newProgram();
    program->barrierInstruction = IrInstruction::create(OP_MOV, context);
    EXPECT_EQ(insertBarrierBlock(*program, context), nullptr);
}

// A flag inside an if's then-branch goes up to the header; the walk from
// EXIT meets the footer of that header and puts the barrier behind it.
TEST_F(BarrierFixture, FlagInsideAnIfPlacesTheBarrierBehindItsFooter) {
    last->removeEdge(program->exit);
    IrInstruction* condition = op(OP_IF, {leaf()});
    condition->unlink();
    IfHeaderBlock* h = IfHeaderBlock::create(nullptr, nullptr, nullptr, context);
    h->condition = condition;
    h->appendInstruction(condition);
    program->insertBlockAfter(last, h);
    program->insertBlockAfter(h, h->thenBlock);
    program->insertBlockAfter(h->thenBlock, h->footer);
    Block* after = Block::create(context);
    program->insertBlockAfter(h->footer, after);
    last->addEdge(h);
    h->addEdge(h->footer);
    h->thenBlock->addEdge(h->footer);
    h->footer->addEdge(after);
    after->addEdge(program->exit);
    verify();
    h->thenBlock->flags |= BLOCK_FLAG_BARRIER_PATH;
    BarrierBlock* barrier = insertBarrierBlock(*program, context);
    EXPECT_NE(h->flags & BLOCK_FLAG_BARRIER_PATH, 0u);
    EXPECT_NE(program->entry->flags & BLOCK_FLAG_BARRIER_PATH, 0u);
    ASSERT_NE(barrier, nullptr);
    EXPECT_EQ(program->nextBlock(h->footer), barrier);
    verify();
}

// Fetch usage ------------------------------------------------------------------------------------

TEST_F(LateFixture, FetchUsageMarksSamplerCountAndWrittenChannels) {
    il::IlSamplerState* state = context.make<il::IlSamplerState>(IR_POOL_PROGRAM);
    state->sampler = 3;
    IrInstruction* s = sample(9, leaf());
    s->perChannel[4] = il::addSamplerState(*program, state);
    s->operand(0).selector = makeSelector(0, 0, 1, 2);  // z skipped, w written as 0.0
    recordFetchUsage(context, *s);
    EXPECT_EQ(target.registerMarks, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 9}}));
    EXPECT_EQ(target.counted, std::vector<uint32_t>{9});
    EXPECT_EQ(target.componentMarks,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 9}, {1, 9}, {3, 9}}));

    // OP_275 marks no sampler map; an instruction that reads no resource
    // records nothing.
    target.registerMarks.clear();
    target.counted.clear();
    IrInstruction* other = op(OP_275, {leaf()});
    other->perChannel[1] = 4;
    other->perChannel[4] = s->perChannel[4];
    recordFetchUsage(context, *other);
    EXPECT_TRUE(target.registerMarks.empty());
    EXPECT_EQ(target.counted, std::vector<uint32_t>{4});
    target.counted.clear();
    recordFetchUsage(context, *op(OP_ADD_V, {leaf(), leaf()}));
    EXPECT_TRUE(target.counted.empty());
}

// Constant slots ---------------------------------------------------------------------------------

class SlotFixture : public LateFixture {
protected:
    IrInstruction* driverConstant(uint32_t reference) {
        IrInstruction* m = op(OP_MOV, {});
        const uint32_t references[4] = {reference, reference, reference, reference};
        setDriverConstantOperand(*m, context, 1, references);
        return m->operandDefinition(1);
    }
};

TEST_F(SlotFixture, DriverConstantsTakeTheirSlotsBeforeAllocation) {
    IrInstruction* literal = floatLiteral(2.0f);
    IrInstruction* driver = driverConstant(11);
    const int32_t literalNumber = literal->operand(0).number;
    ASSERT_LT(driver->operand(0).number, 0);
    assignDriverConstantSlots(*program, context);
    EXPECT_EQ(driver->operand(0).number, 100);
    EXPECT_EQ(literal->operand(0).number, literalNumber);
    EXPECT_EQ(driver->flags[0] & INSTR_KEEP, 0u);
    ASSERT_EQ(target.slotRequests.size(), 1u);
    EXPECT_EQ(target.slotRequests[0].first, uint32_t{LITERAL_DRIVER_CONSTANT});

    // The literal pass takes defined component-0 literals only.
    target.slotRequests.clear();
    assignLiteralSlots(*program, context);
    EXPECT_EQ(literal->operand(0).number, 101);
    EXPECT_EQ(driver->operand(0).number, 100);
    ASSERT_EQ(target.slotRequests.size(), 1u);
    EXPECT_EQ(target.slotRequests[0].first, uint32_t{LITERAL_FLOAT});
    verify();
}

// A target that patches constant-buffer loads: every load reading the
// driver constant reads the slot as an integer literal in source 2, and the
// declaration is kept.
TEST_F(SlotFixture, PatchedConstantBufferLoadsReadTheSlot) {
    target.patchesLoads = true;
    IrInstruction* driver = driverConstant(12);
    IrInstruction* load = op(OP_CB_LOAD, {driver, leaf()});
    IrInstruction* unrelated = op(OP_CB_LOAD, {floatLiteral(1.0f), leaf()});
    IrInstruction* unrelatedSource = unrelated->operandDefinition(2);
    assignDriverConstantSlots(*program, context);
    const int32_t slot = driver->operand(0).number;
    EXPECT_EQ(slot, 100);
    EXPECT_NE(driver->flags[0] & INSTR_KEEP, 0u);
    IrInstruction* index = load->operandDefinition(2);
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(index->isLiteralDeclaration());
    for (int c = 0; c < 4; ++c) {
        const uint32_t component = selectorByte(load->operand(2).selector, c);
        ASSERT_LT(component, 4u);
        EXPECT_EQ(index->literalKind(component), uint32_t{LITERAL_INTEGER});
        EXPECT_EQ(index->literalValue(component), static_cast<uint32_t>(slot));
    }
    EXPECT_EQ(unrelated->operandDefinition(2), unrelatedSource);
    verify();
    expectUseCountsConsistent();
}

TEST_F(SlotFixture, NoSlotLeftIsACompileError) {
    driverConstant(13);
    floatLiteral(4.0f);
    target.slotsExhausted = true;
    for (auto pass : {&assignDriverConstantSlots, &assignLiteralSlots}) {
        try {
            pass(*program, context);
            ADD_FAILURE() << "no error";
        } catch (const IrAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_CONSTANTS_EXHAUSTED);
        }
    }
}

// The driver's programs -----------------------------------------------------------------------------

// The register names of a program's declarations before SSA construction,
// which renames the destinations of pinned declarations.
struct DeclarationName {
    const IrInstruction* declaration;
    uint32_t kind;
    int32_t number;
};

// Input words of a corpus program: every register read (and every
// declared one, under its name before SSA when known) gets a value derived
// from its name and the row.
void giveInputs(IrInterpreter& interpreter, const IrProgram& program, uint32_t row,
                const std::vector<DeclarationName>& names = {}) {
    static const float BASES[] = {0.25f, -0.5f, 0.0f, -0.0f, 1.5f};
    auto words = [row](uint32_t kind, int32_t number, uint32_t out[4]) {
        for (int c = 0; c < 4; ++c) {
            const float scale = 1.0f + 0.125f * static_cast<float>((number & 7) + kind % 5 + c);
            out[c] = bitsOf(BASES[(row + static_cast<uint32_t>(c)) % 5] * scale);
        }
        if (row == 5) out[1] = 0x00000001u;  // a denormal
        if (row == 6) out[2] = 0x7F800000u;  // an infinity
    };
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
        uint32_t w[4];
        words(kind, number, w);
        interpreter.setInput(kind, number, w);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            for (int i = 1; i <= in->srcCount; ++i)
                give(in->operand(i).kind, in->operand(i).number);
            if (in->isDeclaration()) give(in->operand(0).kind, in->operand(0).number);
        }
    for (const DeclarationName& name : names) {
        if (!name.declaration->isLive() || name.kind == REGTYPE_R) continue;
        uint32_t w[4];
        words(name.kind, name.number, w);
        interpreter.setInput(name.declaration->operand(0).kind, name.declaration->operand(0).number,
                             w);
    }
}

// One build of a corpus program; `group` runs the fetch grouping as the
// target's vertex fix-ups do.
struct CorpusBuild {
    explicit CorpusBuild(bool group) : grouping(group) {
        h.wholeBuild = true;
        if (group) {
            h.translatorOptions.runShaderTypeFixups = [](void* user, int32_t kind) {
                auto* self = static_cast<CorpusBuild*>(user);
                if (kind == 0) groupInputFetches(*self->h.program, self->h.ctx);
            };
            h.translatorOptions.targetStepsUser = this;
        }
    }
    void rememberDeclarationNames() {
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            for (IrInstruction* in : FrontEndHarness::instructionsOf(b))
                if (in->isDeclaration() || in->category() == 35)
                    names.push_back({in, in->operand(0).kind, in->operand(0).number});
    }
    std::vector<InterpreterResult> run() {
        std::vector<InterpreterResult> results;
        for (uint32_t row = 0; row < 7; ++row) {
            IrInterpreter interpreter(h.ctx);
            giveInputs(interpreter, *h.program, row, names);
            results.push_back(interpreter.run(*h.program));
        }
        return results;
    }
    FrontEndHarness h;
    bool grouping;
    std::vector<DeclarationName> names;
};

// Every vertex program's fetches group in the program build; the program
// verifies and computes what the ungrouped build computes.
TEST(LatePassesCorpus, VertexProgramsGroupTheirFetches) {
    int grouped = 0;
    auto cases = iltest::vertexProgramCases();
    cases.push_back(iltest::largestVertexProgram());
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        CorpusBuild plain(false);
        ASSERT_EQ(plain.h.translateTokens(c.tokens), 0) << plain.h.abortReason;
        CorpusBuild groupedBuild(true);
        ASSERT_EQ(groupedBuild.h.translateTokens(c.tokens), 0) << groupedBuild.h.abortReason;
        std::string messages;
        ASSERT_EQ(groupedBuild.h.verify(&messages), 0) << messages << groupedBuild.h.dump();
        if (!valuetest::instructionsWithOpcode(*groupedBuild.h.program, OP_INDEX_LOAD).empty())
            ++grouped;
        const std::vector<InterpreterResult> before = plain.run();
        const std::vector<InterpreterResult> after = groupedBuild.run();
        ASSERT_TRUE(before[0].ok) << before[0].error;
        EXPECT_TRUE(before[0].undefinedReads.empty()) << before[0].undefinedReads[0];
        for (size_t row = 0; row < before.size(); ++row) {
            if (!before[row].ok) continue;
            ASSERT_TRUE(after[row].ok) << after[row].error;
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << groupedBuild.h.dump();
        }
    }
    EXPECT_GT(grouped, 0);
}

// A grouped vertex program goes on through SSA construction like any other:
// MFN 0 and the copies take part in the renaming, and the results stay.
TEST(LatePassesCorpus, GroupedVertexProgramsGoThroughSsa) {
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases()) {
        SCOPED_TRACE(c.name);
        CorpusBuild b(true);
        ASSERT_EQ(b.h.translateTokens(c.tokens), 0) << b.h.abortReason;
        if (valuetest::instructionsWithOpcode(*b.h.program, OP_INDEX_LOAD).empty()) continue;
        b.rememberDeclarationNames();
        const std::vector<InterpreterResult> before = b.run();
        ASSERT_TRUE(before[0].ok) << before[0].error;
        b.h.enabledOptions = {7, 8, 9, 11, 17, 20};
        valuetest::useVarrowProperties(b.h.target);
        valuetest::useValueRecords<FrontEndHarness>(b.h.ctx);
        b.h.ctx.phiCopyTemporaryCounter = 1000000;
        try {
            runSsaPasses(*b.h.program, b.h.ctx);
        } catch (const IrAbort& abort) {
            FAIL() << "SSA: " << abort.code << " " << (abort.reason ? abort.reason : "");
        }
        std::string messages;
        ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
        const std::vector<InterpreterResult> after = b.run();
        for (size_t row = 0; row < before.size(); ++row) {
            if (!before[row].ok) continue;
            ASSERT_TRUE(after[row].ok) << after[row].error;
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << b.h.dump();
        }
    }
}

// The alpha marking over every program in SSA form: nothing in the program
// changes, every marked resource is one a fetch of the program reads, and
// every resource whose fetch results change the alpha of a colour export in
// the interpreter is marked.
TEST(LatePassesCorpus, ColourAlphaSourcesOfTheDriversPrograms) {
    class RecordingFrontEndTarget2 : public FrontEndTestTarget {
    public:
        void markResourceReferenced(uint32_t resource) const override { marked.insert(resource); }
        mutable std::set<uint32_t> marked;
    };
    int programsWithMarks = 0;
    auto cases = iltest::pixelProgramCases();
    for (const auto& v : iltest::vertexProgramCases()) cases.push_back(v);
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrontEndHarness h;
        h.wholeBuild = true;
        ASSERT_EQ(h.translateTokens(c.tokens), 0) << h.abortReason;
        h.enabledOptions = {7, 8, 9, 11, 17, 20};
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        h.ctx.phiCopyTemporaryCounter = 1000000;
        try {
            runSsaPasses(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            FAIL() << "SSA: " << abort.code;
        }
        RecordingFrontEndTarget2 recording;
        static_cast<FrontEndTestTarget&>(recording) = h.target;
        h.ctx.target = &recording;
        const std::string listing = h.dump();
        markColorAlphaSources(*h.program, h.ctx);
        EXPECT_EQ(h.dump(), listing);
        std::string messages;
        EXPECT_EQ(h.verify(&messages), 0) << messages;
        std::set<uint32_t> resources;
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            for (IrInstruction* in : FrontEndHarness::instructionsOf(b))
                if (in->isLive() && (in->descriptor->flags & OPCODE_FLAG_FETCH_RESOURCE) != 0)
                    resources.insert(in->perChannel[1]);
        for (uint32_t r : recording.marked) EXPECT_TRUE(resources.count(r) != 0) << r;
        if (!recording.marked.empty()) ++programsWithMarks;
        // Interpreter check: perturbing one resource's fetches.
        auto alphas = [&](int32_t perturbed) {
            IrInterpreter interpreter(h.ctx);
            giveInputs(interpreter, *h.program, 0);
            interpreter.setFetchModel(
                [perturbed](uint32_t resource, const uint32_t coordinates[4], uint32_t result[4]) {
                    IrInterpreter::defaultFetch(resource, coordinates, result);
                    if (static_cast<int32_t>(resource) == perturbed)
                        for (int k = 0; k < 4; ++k) result[k] ^= 0x00400000u;
                });
            const InterpreterResult r = interpreter.run(*h.program);
            std::vector<uint32_t> out;
            for (const InterpreterOutput& o : r.outputs)
                if (o.kind == REGTYPE_EC) out.push_back(o.value.has(3) ? o.value.words[3] : 0u);
            return out;
        };
        const std::vector<uint32_t> reference = alphas(-1);
        for (uint32_t r : resources) {
            if (alphas(static_cast<int32_t>(r)) != reference) {
                EXPECT_TRUE(recording.marked.count(r) != 0) << "resource " << r << "\n" << listing;
            }
        }
        h.ctx.target = &h.target;
    }
    EXPECT_GT(programsWithMarks, 0);
}

}  // namespace
