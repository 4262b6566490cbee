// IR instructions: the fields of a new instruction, use counts against the
// base, rewiring, removal and its cascade, in-place re-initialisation, clones,
// overflow operands; pointer vectors made together.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

// A new instruction's operands are empty (no register or definition, number
// -1, no register kind, no modifiers); its destination writes every
// component, a vector instruction's sources read xyzw and a scalar-unit
// instruction's first source reads w and the others x. The same holds when
// the memory it is built in held other bytes before.
TEST(NewInstructionTest, OperandsStartEmpty) {
    TestIrContext t;
    // The target runs the scalar add on its scalar unit.
    t.target.properties.resize(OP_ADD_S + 1);
    t.target.properties[OP_ADD_S] = {OPCODE_SCALAR_UNIT, 0, static_cast<int32_t>(OP_ADD_S), -1, 0};
    struct Case {
        uint32_t opcode;
        uint32_t firstSource;
        uint32_t otherSources;
    };
    const Case cases[] = {{OP_ADD_V, 0x03020100u, 0x03020100u}, {OP_ADD_S, 0x03030303u, 0u}};
    for (const Case& c : cases) {
        for (const unsigned char fill : {0x00, 0xAB}) {
            SCOPED_TRACE(::testing::Message() << "opcode " << c.opcode << " fill " << int(fill));
            alignas(IrInstruction) unsigned char memory[sizeof(IrInstruction)];
            std::memset(memory, fill, sizeof memory);
            const IrInstruction* in = IrInstruction::init(memory, c.opcode, t.ctx);
            for (int i = 0; i < 6; ++i) {
                SCOPED_TRACE(i);
                const IrOperand& o = in->operand(i);
                EXPECT_EQ(o.reg, nullptr);
                EXPECT_EQ(o.definition, nullptr);
                EXPECT_EQ(o.number, -1);
                EXPECT_EQ(o.kind, REGISTER_TYPE_NONE);
                EXPECT_EQ(o.modifiers, 0u);
                const uint32_t selector =
                    i == 0 ? 0x00000000u : (i == 1 ? c.firstSource : c.otherSources);
                EXPECT_EQ(o.selector, selector);
            }
            EXPECT_EQ(in->saturate, 0);
            EXPECT_EQ(in->outputShift, 0);
            EXPECT_EQ(in->uses, nullptr);
            EXPECT_EQ(in->owner, nullptr);
            EXPECT_EQ(in->overflow, nullptr);
            EXPECT_EQ(in->literalRemapSwizzle, 0x03020100u);
            for (uint32_t word : in->perChannel) EXPECT_EQ(word, 0u);
            EXPECT_EQ(in->flags[0] & INSTR_LIVE, INSTR_LIVE);
        }
    }
}

// Vectors made together are independent: each starts empty, and filling one
// to its first capacity or growing another past it leaves the rest alone.
TEST(PointerVectorTest, VectorsMadeTogetherAreIndependent) {
    TestIrContext t;
    IrPtrVector* v[3];
    IrPtrVector::createSeveral(t.ctx, IR_POOL_PROGRAM, v, 3);
    for (IrPtrVector* vector : v) EXPECT_TRUE(vector->empty());
    int items[6];
    v[0]->push(&items[0]);
    v[0]->push(&items[1]);
    v[2]->push(&items[2]);
    v[1]->push(&items[3]);
    v[1]->push(&items[4]);
    v[1]->push(&items[5]);  // past the first capacity
    v[2]->insertAt(0, &items[4]);
    ASSERT_EQ(v[0]->size(), 2u);
    EXPECT_EQ(v[0]->at(0), &items[0]);
    EXPECT_EQ(v[0]->at(1), &items[1]);
    ASSERT_EQ(v[1]->size(), 3u);
    EXPECT_EQ(v[1]->at(0), &items[3]);
    EXPECT_EQ(v[1]->at(1), &items[4]);
    EXPECT_EQ(v[1]->at(2), &items[5]);
    ASSERT_EQ(v[2]->size(), 2u);
    EXPECT_EQ(v[2]->at(0), &items[4]);
    EXPECT_EQ(v[2]->at(1), &items[2]);
}

// A vector keeps its context and pool in one word: growing asks its own
// pool of its own context for the new storage, whichever pool it is.
TEST(PointerVectorTest, GrowingTakesStorageFromTheVectorsOwnPool) {
    static int askedPool = -1;
    TestIrContext t;
    t.ctx.allocate = [](void* h, int pool, size_t bytes) {
        askedPool = pool;
        return static_cast<TestIrContext*>(h)->host.allocate(pool, bytes);
    };
    int items[5];
    for (const int pool : {IR_POOL_REQUEST, IR_POOL_PROGRAM, IR_POOL_PASS}) {
        SCOPED_TRACE(pool);
        IrPtrVector* several[2];
        IrPtrVector::createSeveral(t.ctx, pool, several, 2);
        for (IrPtrVector* v : {IrPtrVector::create(t.ctx, pool), several[1]}) {
            v->push(&items[0]);
            v->push(&items[1]);
            askedPool = -1;
            for (int k = 2; k < 5; ++k) v->push(&items[k]);
            EXPECT_EQ(askedPool, pool);
            ASSERT_EQ(v->size(), 5u);
            for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(v->at(k), &items[k]);
        }
    }
}

// growTo opens null entries up to the size asked for, past the capacity
// too, keeps the entries there, and never shrinks the vector.
TEST(PointerVectorTest, GrowToOpensNullEntriesAndKeepsTheOthers) {
    TestIrContext t;
    IrPtrVector* v = IrPtrVector::create(t.ctx, IR_POOL_PROGRAM);
    int items[3];
    v->push(&items[0]);
    v->growTo(1);
    ASSERT_EQ(v->size(), 1u);
    for (const uint32_t n : {3u, 4u, 37u}) {
        const uint32_t before = v->size();
        v->growTo(n);
        ASSERT_EQ(v->size(), n);
        EXPECT_EQ(v->at(0), &items[0]);
        if (before > 1) {
            EXPECT_EQ(v->at(before - 1), &items[1]);
        }
        for (uint32_t i = before; i < n; ++i) EXPECT_EQ(v->at(i), nullptr) << n << " " << i;
        v->set(n - 1, &items[1]);
    }
    v->growTo(2);
    EXPECT_EQ(v->size(), 37u);
    v->push(&items[2]);
    EXPECT_EQ(v->at(37), &items[2]);
}

// A linked program that keeps use lists, with one plain block to fill.
class LinkedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = IrProgram::create(t.ctx, 1, true);
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        body = Block::create(t.ctx);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
    }
    IrInstruction* emit(uint32_t opcode) {
        return body->appendInstruction(IrInstruction::create(opcode, t.ctx));
    }
    void link(IrInstruction* user, int i, IrInstruction* definition) {
        user->setOperandDefinition(i, definition, true, t.ctx);
    }
    int32_t uses(const IrInstruction* i) const { return i->useCount(*program); }
    uint32_t listed(const IrInstruction* definition, const IrInstruction* user) const {
        uint32_t n = 0;
        for (void* u : *definition->uses) n += u == user;
        return n;
    }

    TestIrContext t;
    IrProgram* program = nullptr;
    Block* body = nullptr;
};

// Every reading source is one entry and one count; the base forgets all
// counts at once and new uses count up from it.
TEST_F(LinkedProgramTest, UseCountsAgainstTheBase) {
    IrInstruction* d = emit(OP_ADD_V);
    IrInstruction* u = emit(OP_ADD_V);
    link(u, 1, d);
    link(u, 2, d);
    EXPECT_EQ(uses(d), 2);
    EXPECT_EQ(listed(d, u), 2u);
    EXPECT_TRUE(u->isUnused(*program));

    program->useCountBase += 10;  // forget every count
    EXPECT_EQ(uses(d), 0);
    IrInstruction* v = emit(OP_ADD_V);
    link(v, 1, d);
    EXPECT_EQ(uses(d), 1);  // max(count, base) + 1
    EXPECT_TRUE(d->hasSingleUse(*program));
    d->flags[0] |= INSTR_NEEDED;
    EXPECT_FALSE(d->hasSingleUseNotKept(*program));

    // Dropping one of two reading sources removes one entry.
    link(u, 2, nullptr);
    EXPECT_EQ(listed(d, u), 1u);
}

TEST_F(LinkedProgramTest, RewiringMovesTheUse) {
    IrInstruction* a = emit(OP_ADD_V);
    IrInstruction* b = emit(OP_ADD_V);
    IrInstruction* u = emit(OP_ADD_V);
    link(u, 1, a);
    link(u, 1, b);
    EXPECT_EQ(uses(a), 0);
    EXPECT_EQ(listed(a, u), 0u);
    EXPECT_EQ(uses(b), 1);
    EXPECT_EQ(u->operandDefinition(1), b);

    // Without use lists the link alone changes.
    u->setOperandDefinition(2, a, false, t.ctx);
    EXPECT_EQ(u->operandDefinition(2), a);
    EXPECT_EQ(uses(a), 0);
    // setSourceFromDefinition counts exactly one use either way.
    program->flags &= ~PROGRAM_USE_LISTS;
    u->setSourceFromDefinition(2, a, t.ctx);
    EXPECT_EQ(uses(a), 1);
}

// Removing an unused reader takes per-user duplicated definitions with it
// when they lose their last use, and counts each use off exactly once.
TEST_F(LinkedProgramTest, RemoveIfUnusedCascades) {
    IrInstruction* a = emit(OP_ADD_V);
    IrInstruction* e = emit(OP_DUP1);  // category 25
    link(e, 1, a);
    IrInstruction* d = emit(OP_DUP2);  // category 26
    link(d, 1, e);
    link(d, 2, a);
    IrInstruction* u = emit(OP_MOV);
    link(u, 1, d);
    ASSERT_EQ(uses(a), 2);

    // Kept or used instructions stay and nothing changes.
    u->flags[0] |= INSTR_KEEP;
    EXPECT_FALSE(u->removeIfUnused(t.ctx, false));
    EXPECT_EQ(uses(d), 1);
    u->flags[0] &= ~INSTR_KEEP;
    EXPECT_FALSE(d->removeIfUnused(t.ctx, false));

    EXPECT_TRUE(u->removeIfUnused(t.ctx, false));
    EXPECT_FALSE(u->isLive());
    EXPECT_FALSE(d->isLive());
    EXPECT_FALSE(e->isLive());
    EXPECT_TRUE(a->isLive());
    EXPECT_EQ(uses(a), 0);
    EXPECT_EQ(listed(a, e), 0u);
    EXPECT_EQ(listed(a, d), 0u);
    EXPECT_EQ(body->firstInstruction(), a);
    EXPECT_EQ(IrInstruction::fromNode(a->next), body->endMarker());
}

TEST_F(LinkedProgramTest, RemoveReleasesSourcesAndHandsOnGrouping) {
    IrInstruction* a = emit(OP_ADD_V);
    IrInstruction* g = emit(OP_ADD_V);
    IrInstruction* u = emit(OP_ADD_V);
    link(u, 1, a);
    g->flags[0] |= INSTR_GROUPED;
    u->remove(t.ctx);
    EXPECT_EQ(uses(a), 0);
    EXPECT_EQ(listed(a, u), 0u);
    EXPECT_EQ(g->flags[0] & INSTR_GROUPED, 0u);  // u had no group flag

    IrInstruction* w = emit(OP_ADD_V);
    link(w, 1, a);
    w->removeKeepingUseCounts(t.ctx);
    EXPECT_EQ(uses(a), 1);
    EXPECT_EQ(listed(a, w), 0u);
}

TEST_F(LinkedProgramTest, RemovingTheLastDeclarationMovesTheMark) {
    EntryBlock* entry = program->entry;
    IrInstruction* first = IrInstruction::create(OP_DECL, t.ctx);
    IrInstruction* second = IrInstruction::create(OP_DECL, t.ctx);
    entry->insertDeclaration(first);
    entry->insertDeclaration(second);
    EXPECT_EQ(entry->lastDeclaration, second);
    second->remove(t.ctx);
    EXPECT_EQ(entry->lastDeclaration, first);
}

// Regression: a clone used to share its source's use list and attached
// values, so bookkeeping on one corrupted the other.
TEST_F(LinkedProgramTest, CloneHasItsOwnUseListAndNoAttachedValues) {
    IrInstruction* d = emit(OP_ADD_V);
    IrInstruction* u = emit(OP_ADD_V);
    link(u, 1, d);
    // Attachments as a walk leaves them: an own record (never read here)
    // and an incoming value.
    d->attachedValues.own = reinterpret_cast<ValueRecord*>(d);
    d->attachedValues.incoming = IrPtrVector::create(t.ctx, IR_POOL_PASS);
    d->attachedValues.incoming->push(nullptr);
    d->attachedValues.incoming->push(d);

    IrInstruction* c = IrInstruction::clone(*d, t.ctx, false);
    EXPECT_NE(c->id, d->id);
    EXPECT_EQ(c->owner, nullptr);
    EXPECT_FALSE(c->isLinked());
    EXPECT_EQ(uses(c), 0);
    ASSERT_NE(c->uses, nullptr);
    EXPECT_NE(c->uses, d->uses);
    EXPECT_TRUE(c->uses->empty());
    EXPECT_EQ(c->attachedValues.own, nullptr);
    EXPECT_EQ(c->attachedValues.incoming, nullptr);

    IrInstruction* v = emit(OP_ADD_V);
    link(v, 1, c);
    EXPECT_EQ(listed(d, v), 0u);
    EXPECT_EQ(d->uses->size(), 1u);
    EXPECT_EQ(uses(d), 1);

    EXPECT_EQ(IrInstruction::clone(*d, t.ctx, true)->id, 0);
}

// Operands past the inline ones are the clone's own: equal to the
// original's, stored apart, so that changing one leaves the other.
TEST_F(LinkedProgramTest, CloneHasOverflowOperandsOfItsOwn) {
    IrInstruction* phi = emit(OP_PHI);
    IrInstruction* d = emit(OP_ADD_V);
    for (int i = 1; i <= 8; ++i) phi->setOperandDefinitionRaw(i, i == 7 ? d : nullptr, t.ctx);
    phi->srcCount = 8;
    phi->operand(7).selector = 0x00010203;
    IrInstruction* c = IrInstruction::clone(*phi, t.ctx, false);
    ASSERT_EQ(c->srcCount, 8);
    ASSERT_NE(c->overflow, nullptr);
    EXPECT_NE(c->overflow, phi->overflow);
    EXPECT_EQ(c->operandCount(), phi->operandCount());
    EXPECT_EQ(c->operand(7).definition, d);
    EXPECT_EQ(c->operand(7).selector, 0x00010203u);
    EXPECT_NE(&c->operand(7), &phi->operand(7));
    c->operand(7).selector = SWIZZLE_IDENTITY;
    EXPECT_EQ(phi->operand(7).selector, 0x00010203u);
    EXPECT_EQ(c->useCountRaw, 0);
    EXPECT_EQ(c->prev, nullptr);
    EXPECT_EQ(c->next, nullptr);
}

// In-place re-initialisation keeps the instruction's id, use count, use
// list and place; overflow operands become its own.
TEST_F(LinkedProgramTest, CopyFromKeepsIdCountsAndPlace) {
    IrInstruction* src = emit(OP_PHI);
    for (int i = 1; i <= 8; ++i) src->setOperandDefinitionRaw(i, nullptr, t.ctx);
    src->srcCount = 8;
    src->operand(7).selector = 0x00010203;
    IrInstruction* target = emit(OP_ADD_V);
    IrInstruction* reader = emit(OP_ADD_V);
    link(reader, 1, target);
    const int32_t id = target->id;
    IrListNode* const prev = target->prev;

    target->copyFrom(*src, t.ctx);
    EXPECT_EQ(target->id, id);
    EXPECT_EQ(uses(target), 1);
    EXPECT_EQ(listed(target, reader), 1u);
    EXPECT_EQ(target->prev, prev);
    EXPECT_EQ(target->owner, body);
    EXPECT_EQ(target->opcode(), OP_PHI);
    EXPECT_EQ(target->srcCount, 8);
    ASSERT_NE(target->overflow, nullptr);
    EXPECT_NE(target->overflow, src->overflow);
    EXPECT_EQ(target->operand(7).selector, 0x00010203u);
    target->operand(7).selector = 0;
    EXPECT_EQ(src->operand(7).selector, 0x00010203u);
}

TEST_F(LinkedProgramTest, ChangeOpcodeReshapesExtraSources) {
    IrInstruction* prevValue = emit(OP_ADD_V);
    IrInstruction* mad = emit(OP_MULADD_V);  // category 16: three fixed sources
    mad->setPreviousValueOperand(prevValue, true, t.ctx);
    ASSERT_EQ(mad->srcCount, 4);
    mad->operand(3).selector = 0x01010101;
    mad->changeOpcode(OP_MOV, t.ctx);  // category 21: one fixed source
    EXPECT_EQ(mad->srcCount, 2);
    EXPECT_EQ(mad->operandDefinition(2), prevValue);
    EXPECT_EQ(mad->operand(3).kind, REGISTER_TYPE_NONE);
    EXPECT_EQ(mad->operandDefinition(4), nullptr);
    EXPECT_EQ(uses(prevValue), 1);  // counts move with the operands

    mad->changeOpcode(OP_MULADD_V, t.ctx);
    EXPECT_EQ(mad->srcCount, 4);
    EXPECT_EQ(mad->operandDefinition(4), prevValue);
    EXPECT_EQ(mad->operandDefinition(2), nullptr);
}

TEST_F(LinkedProgramTest, PreviousValueOperand) {
    IrInstruction* d = emit(OP_ADD_V);
    IrInstruction* add = emit(OP_ADD_V);
    link(add, 1, d);
    add->setPreviousValueOperand(d, true, t.ctx);
    EXPECT_EQ(add->srcCount, 3);
    EXPECT_EQ(add->operand(3).selector, SWIZZLE_NONE);
    EXPECT_FALSE(add->hasExtraSources());
    add->flags[0] &= ~INSTR_PREVIOUS_VALUE;
    EXPECT_TRUE(add->hasExtraSources());
    add->flags[0] |= INSTR_PREVIOUS_VALUE;
    ASSERT_EQ(uses(d), 2);

    add->removePreviousValueOperand(true, t.ctx);
    EXPECT_EQ(add->srcCount, 2);
    EXPECT_EQ(listed(d, add), 1u);
    EXPECT_EQ(uses(d), 1);
    EXPECT_FALSE(add->hasPreviousValue());

    // A source added later goes in front of the previous-value operand.
    add->setPreviousValueOperand(d, true, t.ctx);
    add->operand(3).selector = 0x00000000;
    IrInstruction* e = emit(OP_ADD_V);
    EXPECT_EQ(add->appendSource(e, t.ctx), 3);
    EXPECT_EQ(add->operandDefinition(4), d);
    EXPECT_EQ(add->operand(4).selector, 0x00000000u);
    EXPECT_EQ(add->operandDefinition(3), e);
    // Nothing is added to a phi's fixed shape categories 24-26.
    EXPECT_EQ(emit(OP_DUP1)->appendSource(e, t.ctx), 0);
}

TEST_F(LinkedProgramTest, OverflowOperandsAreAddedInOrder) {
    IrInstruction* phi = emit(OP_PHI);
    EXPECT_EQ(phi->overflow, nullptr);
    phi->setOperandDefinitionRaw(6, nullptr, t.ctx);
    ASSERT_NE(phi->overflow, nullptr);
    EXPECT_EQ(phi->overflow->size(), 1u);
    EXPECT_EQ(phi->operand(6).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(phi->operand(6).number, -1);
    EXPECT_THROW(phi->setOperandDefinitionRaw(8, nullptr, t.ctx), IrAbort);
    phi->setOperandDefinitionRaw(7, nullptr, t.ctx);
    EXPECT_EQ(phi->overflow->size(), 2u);
}

TEST_F(LinkedProgramTest, SaveRestoreAndDominance) {
    IrInstruction* a = emit(OP_ADD_V);
    IrInstruction* b = emit(OP_ADD_V);
    link(b, 1, a);
    SavedIdAndUseCount saved;
    a->saveIdAndUseCount(saved, 3);
    a->id = 999;
    a->useCountRaw = 0;
    a->restoreIdAndUseCount(saved);
    EXPECT_EQ(uses(a), 1);
    EXPECT_NE(a->id, 999);
    EXPECT_EQ(saved.which, 0u);

    EXPECT_TRUE(a->dominates(*b));
    EXPECT_TRUE(a->dominates(*a));
    EXPECT_FALSE(b->dominates(*a));
}

// Each check of the IR that ends the compile names itself: the code and a
// reason of its own reach the context's abort callback.
TEST_F(LinkedProgramTest, FailuresNameTheirCheck) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {"id beyond the table", [&] { IrInstruction::create(OPCODE_ID_COUNT, t.ctx); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode id beyond the opcode table"},
        {"id without a row", [&] { IrInstruction::create(325, t.ctx); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode id without a descriptor"},
        {"change to an id without a row", [&] { emit(OP_ADD_V)->changeOpcode(326, t.ctx); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "new opcode id without a descriptor"},
        {"operand gap", [&] { emit(OP_PHI)->setOperandDefinitionRaw(7, nullptr, t.ctx); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "operand added past the next slot"},
        {"register without a class",
         [&] { RegisterTypeTable::createRegister(0, REGTYPE_PSB, 0, t.ctx); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "register type without a register class"},
        {"float constant limit", [&] { program->registers->findOrCreate(REGTYPE_C, 256, 0); },
         COMPILE_ERROR_FLOAT_CONSTANT_INDEX, "C register beyond the float constant limit"},
        {"scratch array number", [&] { program->reserveScratchArray(-1); },
         COMPILE_ERROR_SCRATCH_REGISTERS, "scratch array number out of range"},
        {"refused allocation",
         [&] {
             auto allocate = t.ctx.allocate;
             t.ctx.allocate = [](void*, int, size_t) -> void* { return nullptr; };
             try {
                 IrInstruction::create(OP_ADD_V, t.ctx);
             } catch (...) {
                 t.ctx.allocate = allocate;
                 throw;
             }
         },
         COMPILE_ERROR_OUT_OF_MEMORY, "pool allocation refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
            ADD_FAILURE() << "no abort";
        } catch (const IrAbort& abort) {
            EXPECT_EQ(abort.code, c.code);
            ASSERT_NE(abort.reason, nullptr);
            EXPECT_STREQ(abort.reason, c.reason);
        }
    }
}

TEST(IrInstructionHelpers, QuantizeToFixed) {
    EXPECT_EQ(quantizeToFixed(5.0f, 3, 4), 62);
    EXPECT_EQ(quantizeToFixed(-9.0f, 3, 4), -64);
    EXPECT_EQ(quantizeToFixed(1.03f, 3, 4), 16);
    EXPECT_EQ(quantizeToFixed(-1.03f, 3, 4), -16);
    EXPECT_EQ(quantizeToFixed(__builtin_nanf(""), 3, 4), -64);
    EXPECT_TRUE(isRegisterRelativeCode(0x402));
    EXPECT_TRUE(isLoopRelativeCode(0x301));
}

TEST_F(LinkedProgramTest, KindPredicates) {
    IrInstruction* index = emit(OP_INDEX_LOAD);  // category 27
    index->operand(0).kind = REGTYPE_SBI;
    EXPECT_TRUE(index->isResourceIndexLoad());
    EXPECT_FALSE(index->isConstantIndexLoad());
    index->operand(0).kind = REGTYPE_KC_AL;
    EXPECT_TRUE(index->isConstantIndexLoad());
    IrInstruction* lds = emit(OP_ADD_V);
    lds->operand(0).kind = REGTYPE_LDS;
    link(index, 1, lds);
    EXPECT_TRUE(index->isIndexLoadFromLds());  // through the definition
    lds->operand(0).kind = REGTYPE_ORI;
    EXPECT_TRUE(index->isIndexLoadFromOutputIndex());
    EXPECT_EQ(index->operandRelativeMode(1), 0x102u);
    lds->companionValue = 9;
    EXPECT_EQ(index->operandCompanionValue(1), 9u);
    IrInstruction* queue = emit(OP_ADD_V);
    queue->operand(0).kind = REGTYPE_LDS_Q;
    link(lds, 2, queue);
    EXPECT_EQ(lds->ldsQueueSourceIndex(), 2);

    // A move into SBI reads its own destination; an SR write that reads SR of
    // the same number directly does too.
    IrInstruction* move = emit(OP_MOV);
    move->operand(0).kind = REGTYPE_SBI;
    EXPECT_TRUE(move->isMoveToSbi());
    EXPECT_TRUE(move->readsOwnDestination());
    IrInstruction* sr = emit(OP_ADD_V);
    sr->operand(0).kind = REGTYPE_SR;
    sr->operand(0).number = 3;
    sr->operand(2).kind = REGTYPE_SR;
    sr->operand(2).number = 3;
    EXPECT_TRUE(sr->readsOwnDestination());
    sr->operand(2).number = 4;
    EXPECT_FALSE(sr->readsOwnDestination());

    // An input declaration with a usage of its own is special.
    IrInstruction* input = emit(OP_INPUT_DECL);
    input->perChannel[4] = 24;
    EXPECT_TRUE(input->isSpecialInputDeclaration(t.ctx));
    input->perChannel[4] = 41;
    EXPECT_FALSE(input->isSpecialInputDeclaration(t.ctx));
    input->setComponentImport(2, 1, 7, 0);
    EXPECT_TRUE(input->isSpecialInputDeclaration(t.ctx));
    EXPECT_EQ(input->importDefaultSwizzle(), 0x04050404u);

    IrInstruction* fetch = emit(OP_SAMPLE_102);
    fetch->setFixed34ParameterA(5.0f);
    EXPECT_EQ(fetch->fetchParameters->offsetX, 62);
    fetch->setFixed34ParameterB(-9.0f);
    EXPECT_EQ(static_cast<int16_t>(fetch->fetchParameters->offsetX), -64);
    emit(OP_ADD_V)->setFixed34ParameterA(1.0f);  // no fetch record: nothing written

    EXPECT_TRUE(emit(OP_LOAD)->isIndexedRead());
    EXPECT_FALSE(emit(OP_CB_LOAD)->isIndexedRead());
    EXPECT_TRUE(emit(OP_MEM_STORE)->isMemoryExportWrite());

    IrInstruction* access = emit(OP_371);
    EXPECT_EQ(access->category(), 57u);
    link(access, 1, lds);
    EXPECT_EQ(access->addressSourceDefinition(), lds);
    EXPECT_EQ(access->chainSourceDefinition(), lds);
}
}  // namespace
