// Test support of value numbering: the Varrow opcode properties for a test
// target, the value-record callbacks of a test context, a small walk that
// numbers a program the way the optimiser's SSA walk does for programs
// whose values never meet at a join (no phis needed), and the check that a
// rewrite keeps a program's outputs on a table of input words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tools/irinterp/IrInterpreter.h"

namespace zel::valuetest {

// The rule fixture's float word helpers under the names these tests use.
inline uint32_t bits(float f) { return test::bitsOf(f); }
using test::floatOf;
inline bool isNaN(uint32_t word) { return test::isNaNWord(word); }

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

// A harness (the IL front end's, or one like it) set up for numbering: the
// Varrow opcode properties, value records, options 9 and 11 on.
template <class Harness>
void prepareHarness(Harness& h) {
    useVarrowProperties(h.target);
    useValueRecords<Harness>(h.ctx);
    h.enabledOptions = {9, 11};
}

// Builds the IL program `body` under `header` (its version line) in the
// harness; the front end must accept it.
template <class Harness>
void buildProgram(Harness& h, const std::string& body, const char* header = "ps") {
    const std::string text = std::string(header) + "\n" + body + "\nend\n";
    ASSERT_EQ(h.build(text), 0) << h.abortReason << "\n" << text;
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
            // As in the optimiser's walk, what numbering puts behind an
            // instruction that stays (the rest of a write a rule split a
            // component off) is numbered in its turn.
            if (in->isLive() && in->category() != 29 && in->category() != 30 && number(in, level) &&
                in->isLinked())
                next = IrInstruction::fromNode(in->next);
            in = next;
        }
        IrPtrVector* children = block->dominatorChildren();
        for (uint32_t i = 0; i < children->size(); ++i) visit(children->get<Block>(i));
        block->popDefinitionValues();
        numbering->popScope();
    }

    // False when numbering removed the instruction.
    bool number(IrInstruction* in, int32_t level) {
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
            return false;
        }
        IrInstruction* current = record->instruction;
        for (int n = 1; n <= current->srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
            current->setOperandDefinitionRaw(n, record->sourceDefinition(n), ctx_);
        if (current->dstCount != 0 && current->operand(0).reg != nullptr &&
            current->owner != nullptr)
            current->owner->recordDefinition(current->operand(0).reg, record);
        return true;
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

// Runs the program once per row of `words`: every register other than a
// temporary that the program reads or declares gets four of the words,
// rotated by row and register. With `literalDeclarations` false the
// registers of literal declarations get none from their declarations (their
// undefined components stay undefined unless a source reads the register).
inline std::vector<InterpreterResult> runOnInputWords(IrContext& ctx, const IrProgram& program,
                                                      const std::vector<uint32_t>& words,
                                                      bool literalDeclarations = true) {
    std::vector<InterpreterResult> results;
    for (size_t row = 0; row < words.size(); ++row) {
        IrInterpreter interpreter(ctx);
        auto give = [&](uint32_t kind, int32_t number) {
            if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
            uint32_t value[4];
            for (int c = 0; c < 4; ++c)
                value[c] = words[(row + 5 * static_cast<size_t>(number & 7) + 3 * kind +
                                  static_cast<size_t>(c)) %
                                 words.size()];
            interpreter.setInput(kind, number, value);
        };
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                if (in->isDeclaration() && (literalDeclarations || !in->isLiteralDeclaration()))
                    give(in->operand(0).kind, in->operand(0).number);
                for (int i = 1; i <= in->srcCount; ++i)
                    give(in->operand(i).kind, in->operand(i).number);
            }
        results.push_back(interpreter.run(program));
    }
    return results;
}

// How two output words are compared: bit for bit, any NaN matching any NaN
// (which NaN an operation passes on is not part of the value); with
// `zeroSignFree` +0.0 and -0.0 also match.
inline bool sameWord(uint32_t p, uint32_t q, bool zeroSignFree) {
    return p == q || (isNaN(p) && isNaN(q)) || (zeroSignFree && ((p | q) & 0x7FFFFFFFu) == 0);
}

// Two runs' outputs agree: the same outputs in the same order, the same
// components written, and sameWord on every written component.
inline bool sameOutputsModulo(const InterpreterResult& a, const InterpreterResult& b,
                              bool zeroSignFree, std::string* difference) {
    if (a.ok != b.ok || a.outputs.size() != b.outputs.size()) return sameOutputs(a, b, difference);
    for (size_t i = 0; i < a.outputs.size(); ++i) {
        const InterpreterOutput& x = a.outputs[i];
        const InterpreterOutput& y = b.outputs[i];
        if (x.kind != y.kind || x.number != y.number || x.value.written != y.value.written)
            return sameOutputs(a, b, difference);
        for (int c = 0; c < 4; ++c) {
            if (!x.value.has(c)) continue;
            const uint32_t p = x.value.words[c];
            const uint32_t q = y.value.words[c];
            if (sameWord(p, q, zeroSignFree)) continue;
            *difference = "output " + std::to_string(i) + " component " + std::to_string(c) + ": " +
                          std::to_string(p) + " against " + std::to_string(q);
            return false;
        }
    }
    return true;
}

// What a rewrite of a harness's program must keep: `rewrite` runs between
// two runs of the program on `words` (runOnInputWords); every run succeeds,
// the program verifies afterwards and each row's outputs agree as
// sameOutputsModulo says. The runs before and after are left in `before`
// and `after` when given. Failures show the listings before and after.
template <class Harness>
void expectOutputsKept(Harness& h, const std::vector<uint32_t>& words,
                       const std::function<void()>& rewrite, bool zeroSignFree = false,
                       bool literalDeclarations = true,
                       std::vector<InterpreterResult>* before = nullptr,
                       std::vector<InterpreterResult>* after = nullptr) {
    std::vector<InterpreterResult> first =
        runOnInputWords(h.ctx, *h.program, words, literalDeclarations);
    if (before != nullptr) *before = first;
    for (const InterpreterResult& r : first) ASSERT_TRUE(r.ok) << r.error << "\n" << h.dump();
    const std::string original = h.dump();
    rewrite();
    EXPECT_EQ(verifierMessages(*h.program), "") << h.dump();
    std::vector<InterpreterResult> second =
        runOnInputWords(h.ctx, *h.program, words, literalDeclarations);
    if (after != nullptr) *after = second;
    for (size_t row = 0; row < first.size(); ++row) {
        ASSERT_TRUE(second[row].ok) << second[row].error << "\n" << h.dump();
        std::string difference;
        EXPECT_TRUE(sameOutputsModulo(first[row], second[row], zeroSignFree, &difference))
            << "row " << row << ": " << difference << "\nbefore:\n"
            << original << "after:\n"
            << h.dump();
    }
}

}  // namespace zel::valuetest
