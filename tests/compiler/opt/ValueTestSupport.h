// Test support of value numbering: the Varrow opcode properties for a test
// target, the value-record callbacks of a test context, and a small walk
// that numbers a program the way the optimiser's SSA walk does for
// programs whose values never meet at a join (no phis needed).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/backend/TargetTables.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "tests/compiler/ir/IrTestSupport.h"

namespace zel::valuetest {

// The Varrow target's opcode property records.
inline void useVarrowProperties(TestTarget& target) {
    target.properties.assign(OPCODE_PROPERTY_TABLE, OPCODE_PROPERTY_TABLE + OPCODE_PROPERTY_COUNT);
}

// Value records through the context's callbacks, for a host that keeps its
// context in the member `ctx`.
template <class Host>
IrContext& contextOfHost(void* host) {
    return static_cast<Host*>(host)->ctx;
}
template <class Host>
void useValueRecords(IrContext& ctx) {
    installValueRecordCallbacks<&contextOfHost<Host>>(ctx);
}

// Numbers every instruction of a program in register form and links each
// source to the definition numbering leaves for it, walking the dominator
// tree from ENTRY: a block's scope is pushed when the walk enters it and
// popped when it leaves. What the optimiser's walk adds (phis, move
// propagation, subroutines, folding known ifs) is left out, so the
// program must not need a phi.
class TestWalk {
public:
    explicit TestWalk(IrContext& ctx) : ctx_(ctx) {}

    void run(IrProgram& program, const ValueSimplifierHooks* simplifier = nullptr,
             const ValueWalkHooks* hooks = nullptr) {
        program_ = &program;
        DominatorTree* tree = DominatorTree::init(*program_, ctx_);
        tree->compute();
        numbering = ValueNumbering::start(ctx_, simplifier, hooks);
        visit(program_->entry);
        numbering->finish();
        // Linked form; the registers stay bound to their instructions (the
        // optimiser releases them after its walk), so the SSA-form check of
        // one definition per register does not apply yet.
        program_->flags |= PROGRAM_LINKED;
    }

    ValueNumbering* numbering = nullptr;
    // Instructions numbering removed, in walk order.
    std::vector<const IrInstruction*> removed;

private:
    void visit(Block* block) {
        block->valueStackStamp = ++stamp_;
        const int32_t level = numbering->pushScope(block);
        EXPECT_EQ(numbering->blockAt(level), block);
        for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();) {
            IrInstruction* next = IrInstruction::fromNode(in->next);
            if (in->isLive() && in->category() != 29 && in->category() != 30) number(in, level);
            in = next;
        }
        IrPtrVector* children = block->dominatorChildren();
        for (uint32_t i = 0; i < children->size(); ++i) visit(children->get<Block>(i));
        block->popDefinitionValues();
        numbering->popScope();
    }

    void number(IrInstruction* in, int32_t level) {
        EXPECT_FALSE(in->isPhi()) << "the test walk numbers programs without phis";
        ValueRecord* record = ValueRecord::create(in, ctx_);
        record->collectSourceDefinitions();
        for (int n = 1; n <= in->srcCount; ++n) {
            if (n >= VALUE_RECORD_SOURCE_SLOTS) break;
            if (in->operand(n).definition != nullptr && record->sourceDefinitions[n] == nullptr)
                record->sourceDefinitions[n] = in->operand(n).definition;
        }
        ValueRecord* survivor = nullptr;
        if (record->findEquivalentOrInsert(*program_, level, 0, &survivor)) {
            removed.push_back(in);
            return;
        }
        IrInstruction* current = record->instruction;
        for (int n = 1; n <= current->srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
            current->setOperandDefinitionRaw(n, record->sourceDefinition(n), ctx_);
        if (current->dstCount != 0 && current->operand(0).reg != nullptr &&
            current->owner != nullptr)
            current->owner->recordDefinition(current->operand(0).reg, record);
    }

    IrContext& ctx_;
    IrProgram* program_ = nullptr;
    int32_t stamp_ = 0;
};

// Instructions of a program by opcode (live ones, every block).
inline std::vector<IrInstruction*> instructionsWithOpcode(const IrProgram& program,
                                                          uint32_t opcode) {
    std::vector<IrInstruction*> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && in->opcode() == opcode) out.push_back(in);
    return out;
}

inline std::string verifierMessages(const IrProgram& program) {
    std::string messages;
    IrTextSink sink{[](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
                    &messages};
    const int problems = verifyProgram(program, sink);
    return problems == 0 ? std::string() : messages;
}

}  // namespace zel::valuetest
