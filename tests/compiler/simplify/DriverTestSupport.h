// Test support of the simplifier's driver and replacement helpers: IL
// programs built by the front end, numbered over their dominator tree with
// a simplifier step the test chooses, and run in the interpreter before and
// after on a table of inputs (ordinary values, both zeros, infinities, NaN,
// denormals, INT_MIN's pattern); the outputs must agree and the program
// must verify.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/simplify/Simplifier.h"
#include "compiler/simplify/ValueQueries.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace zel::drivertest {

using valuetest::bits;
using valuetest::isNaN;
using valuetest::sameOutputsModulo;

// Input words: every row gives each input register four of these.
inline const std::vector<uint32_t>& inputWords() {
    static const std::vector<uint32_t> words = {
        bits(1.0f),  bits(-2.5f),  0x00000000u, 0x80000000u, 0x7F800000u,  0xFF800000u,
        0x7FC00000u, 0x00000001u,  0x807FFFFFu, bits(0.5f),  bits(3.0e9f), bits(-0.25f),
        bits(7.0f),  bits(1e-30f), bits(0.1f),  bits(-3.0f), 0xFFFFFFFFu,  bits(1.5e38f),
    };
    return words;
}

// Numbers a register-form program over the dominator tree as the
// optimiser's walk does for programs without phis: an instruction put
// behind the one being numbered is numbered in its turn; each survivor's
// sources name their definitions and its destination becomes the
// register's current value. With `resumeBehindRemoved` what the transforms
// put behind an instruction that numbering then removed is numbered too
// (the walk goes on behind the instruction before it); without, the walk
// goes on with the instruction that followed the removed one.
class DriverWalk {
public:
    explicit DriverWalk(IrContext& ctx, bool resumeBehindRemoved = false)
        : ctx_(ctx), resumeBehindRemoved_(resumeBehindRemoved) {}

    void run(IrProgram& program, const ValueSimplifierHooks* simplifier,
             const ValueWalkHooks* hooks = nullptr) {
        program_ = &program;
        DominatorTree* tree = DominatorTree::init(program, ctx_);
        tree->compute();
        numbering_ = ValueNumbering::start(ctx_, simplifier, hooks);
        visit(program.entry);
        numbering_->finish();
        program.flags |= PROGRAM_LINKED;
    }

private:
    void visit(Block* block) {
        block->valueStackStamp = ++stamp_;
        const int32_t level = numbering_->pushScope(block);
        for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();) {
            IrInstruction* before = IrInstruction::fromNode(in->prev);
            IrInstruction* next = IrInstruction::fromNode(in->next);
            if (in->isLive() && !in->isBlockMarker()) {
                if (number(in, level))
                    next = IrInstruction::fromNode(in->next);
                else if (resumeBehindRemoved_ && (before->isLive() || before->isBlockMarker()))
                    next = IrInstruction::fromNode(before->next);
            }
            in = next;
        }
        IrPtrVector* children = block->dominatorChildren();
        for (uint32_t i = 0; i < children->size(); ++i) visit(children->get<Block>(i));
        block->popDefinitionValues();
        numbering_->popScope();
    }

    bool number(IrInstruction* in, int32_t level) {
        ValueRecord* record = ValueRecord::create(in, ctx_);
        record->collectSourceDefinitions();
        for (int n = 1; n <= in->srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
            if (in->operand(n).definition != nullptr && record->sourceDefinitions[n] == nullptr)
                record->sourceDefinitions[n] = in->operand(n).definition;
        if (record->findEquivalentOrInsert(*program_, level, 0)) return false;
        IrInstruction* current = record->instruction;
        for (int n = 1; n <= current->srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
            if (IrInstruction* d = record->sourceDefinition(n))
                current->setOperandDefinitionRaw(n, d, ctx_);
        if (current->dstCount != 0 && current->operand(0).reg != nullptr &&
            current->owner != nullptr)
            current->owner->recordDefinition(current->operand(0).reg, record);
        return true;
    }

    IrContext& ctx_;
    const bool resumeBehindRemoved_;
    IrProgram* program_ = nullptr;
    ValueNumbering* numbering_ = nullptr;
    int32_t stamp_ = 0;
};

// The simplifier step value numbering calls while a test numbers its
// program: `step` (simplifyInstruction when unset), then `after` with the
// record and the step's answer.
struct Probe {
    std::function<bool(ValueRecord*, IrContext&)> step;
    std::function<void(ValueRecord*, bool)> after;
};

inline Probe& probe() {
    static Probe p;
    return p;
}

inline bool probeStep(ValueRecord* record, IrContext& ctx) {
    Probe& p = probe();
    const bool answer = p.step ? p.step(record, ctx) : simplifyInstruction(record, ctx);
    if (p.after) p.after(record, answer);
    return answer;
}

class DriverFixture : public ::testing::Test {
protected:
    DriverFixture() {
        valuetest::prepareHarness(h);
        hooks.simplifyInstruction = &probeStep;
        h.ctx.simplifierRules = &simplifierRuleTable();
    }
    ~DriverFixture() override { probe() = Probe{}; }

    void build(const std::string& body, const char* header = "ps") {
        valuetest::buildProgram(h, body, header);
    }

    // Runs the program on every row of the input table (runOnInputWords).
    std::vector<InterpreterResult> runTable() {
        return valuetest::runOnInputWords(h.ctx, *h.program, inputWords());
    }

    void number() { walk.run(*h.program, &hooks); }

    // Numbers the program between two runs of the table; the outputs must
    // agree on every row and the program must verify.
    void numberKeepingMeaning(bool zeroSignFree = false) {
        valuetest::expectOutputsKept(
            h, inputWords(), [this] { number(); }, zeroSignFree);
    }

    std::vector<IrInstruction*> withOpcode(uint32_t opcode) const {
        return valuetest::instructionsWithOpcode(*h.program, opcode);
    }

    // The live float literal declaration whose component 0 holds `x`.
    IrInstruction* literalHolding(float x) const {
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                if (in->isLive() && in->isLiteralDeclaration() &&
                    in->isLiteralComponentDefined(0) && in->literalValue(0) == bits(x))
                    return in;
        return nullptr;
    }

    FrontEndHarness h;
    DriverWalk walk{h.ctx};
    ValueSimplifierHooks hooks{};
};

}  // namespace zel::drivertest
