// Fixture for opcode-rule tests: a linked-form program with one body block,
// helpers to build instructions, literals and opaque leaves, and the check
// that a rewrite keeps the program's results.
//
// A fragment ends in exports (export(instruction)); the interpreter runs the
// program on every row of a table of leaf values before and after the
// rewrite and the exported words must agree bit for bit. The table covers
// ordinary values, both zeros, infinities, NaN, denormals and the integer
// extremes, one column per leaf (rows rotate through the values so that
// leaves differ).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/ir/IrTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace zel::test {

inline uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float floatOf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Leaf values: floats (ordinary, signed zeros, infinities, NaN, the
// smallest and largest denormals, values near rounding boundaries) and
// integer words (0, 1, -1, INT_MIN, INT_MAX).
inline const std::vector<uint32_t>& ruleInputWords() {
    static const std::vector<uint32_t> words = {
        bitsOf(1.0f),   bitsOf(-2.5f),  bitsOf(0.5f),  0x00000000u,         0x80000000u,
        0x7F800000u,    0xFF800000u,    0x7FC00000u,   0x00000001u,         0x807FFFFFu,
        bitsOf(3.0e9f), bitsOf(-0.25f), bitsOf(7.0f),  bitsOf(1e-30f),      0xFFFFFFFFu,
        0x7FFFFFFFu,    bitsOf(0.1f),   bitsOf(-3.0f), bitsOf(16777217.0f),
    };
    return words;
}

inline bool isNaNWord(uint32_t w) {
    return (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu) != 0;
}
inline bool isInfinityWord(uint32_t w) { return (w & 0x7FFFFFFFu) == 0x7F800000u; }
inline bool isZeroWord(uint32_t w) { return (w & 0x7FFFFFFFu) == 0; }

// The leaf values without the ones `drop` names, for rules that are by
// design not exact on them.
inline std::vector<uint32_t> ruleInputWordsWithout(const std::function<bool(uint32_t)>& drop) {
    std::vector<uint32_t> words;
    for (uint32_t w : ruleInputWords())
        if (!drop(w)) words.push_back(w);
    return words;
}
inline std::vector<uint32_t> finiteWords() {
    return ruleInputWordsWithout([](uint32_t w) { return isNaNWord(w) || isInfinityWord(w); });
}
inline std::vector<uint32_t> wordsWithoutNaN() { return ruleInputWordsWithout(isNaNWord); }

// Every live instruction's use count equals the number of live sources
// that read it, and its use list (when it has one) holds as many entries;
// every instruction with a use list, live or not, counts as many uses as the
// list holds.
inline void expectUseCountsConsistent(const IrProgram& program) {
    std::vector<const IrInstruction*> all;
    std::vector<const IrInstruction*> read;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        const IrList& list = b->instructions();
        for (const IrListNode* n = list.head.next; n != &list.tail; n = n->next) {
            const IrInstruction* in = IrInstruction::fromNode(n);
            if (in->uses != nullptr) {
                EXPECT_EQ(in->useCount(program), static_cast<int32_t>(in->uses->size()))
                    << "use list of %" << in->id;
            }
            if (!in->isLive()) continue;
            all.push_back(in);
            for (int i = 1; i <= in->srcCount; ++i)
                if (const IrInstruction* d = in->operand(i).definition) read.push_back(d);
        }
    }
    for (const IrInstruction* in : all) {
        int count = 0;
        for (const IrInstruction* d : read)
            if (d == in) ++count;
        EXPECT_EQ(in->useCount(program), count) << "uses of %" << in->id;
        if (in->uses != nullptr) {
            EXPECT_EQ(static_cast<int>(in->uses->size()), count) << "use list of %" << in->id;
        }
    }
}

class RuleFixture : public ::testing::Test {
protected:
    RuleFixture() { newProgram(); }

    // A new program of the fixture's shape (ENTRY, body, EXIT) in place of
    // the current one, without leaves: the next case of a table starts on it.
    void newProgram() {
        leaves.clear();
        program = IrProgram::create(context, 0, true);
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        context.program = program;
        body = Block::create(context);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
    }

    // An instruction of `opcode` at the end of the body, its destination
    // named by its id (a computation's destination is a temporary, R).
    IrInstruction* emit(uint32_t opcode) {
        IrInstruction* i = body->appendInstruction(IrInstruction::create(opcode, context));
        i->operand(0).number = i->id;
        if (i->dstCount != 0 && i->operand(0).kind == REGISTER_TYPE_NONE && !i->isDeclaration())
            i->operand(0).kind = REGTYPE_R;
        return i;
    }
    // An instruction of `opcode` reading the given definitions (identity
    // swizzles), writing every component.
    IrInstruction* op(uint32_t opcode, std::initializer_list<IrInstruction*> sources) {
        IrInstruction* i = emit(opcode);
        int n = 1;
        for (IrInstruction* s : sources) link(i, n++, s);
        return i;
    }
    void link(IrInstruction* user, int i, IrInstruction* definition,
              uint32_t swizzle = SWIZZLE_IDENTITY) {
        user->setOperandDefinition(i, definition, true, context);
        user->operand(i).selector = swizzle;
    }
    // An opaque value the interpreter gives a value from the input table.
    IrInstruction* leaf() {
        IrInstruction* i = emit(OP_INPUT_DECL);
        leaves.push_back(i);
        return i;
    }
    // A literal declaration (K, in ENTRY) holding the values in x, y, z, w
    // order, all four defined, so that an identity swizzle reads them where
    // they were given. An existing declaration that holds them in that order
    // is shared, as the compiler shares literals; otherwise a new one is made
    // and indexed for later lookups.
    IrInstruction* floatLiteral(float x, float y, float z, float w) {
        const float values[4] = {x, y, z, w};
        LiteralComponent pairs[4];
        for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_FLOAT, bitsOf(values[c])};
        return makeLiteral(pairs);
    }
    IrInstruction* floatLiteral(float v) { return floatLiteral(v, v, v, v); }
    IrInstruction* intLiteral(int32_t x, int32_t y, int32_t z, int32_t w) {
        const int32_t values[4] = {x, y, z, w};
        LiteralComponent pairs[4];
        for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_INTEGER, static_cast<uint32_t>(values[c])};
        return makeLiteral(pairs);
    }
    IrInstruction* intLiteral(int32_t v) { return intLiteral(v, v, v, v); }
    // An export of `value` (all components, read through `swizzle`) to the
    // colour output register n.
    IrInstruction* exportValue(IrInstruction* value, int32_t n = 0,
                               uint32_t swizzle = SWIZZLE_IDENTITY) {
        return exportIn(body, value, n, swizzle);
    }
    // The same at the end of `block`.
    IrInstruction* exportIn(Block* block, IrInstruction* value, int32_t n,
                            uint32_t swizzle = SWIZZLE_IDENTITY) {
        IrInstruction* e = block->appendInstruction(IrInstruction::create(OP_EXPORT, context));
        link(e, 1, value, swizzle);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = n;
        e->operand(0).selector = WRITE_MASK_ALL;
        return e;
    }

    // Compile options on for the rules under test.
    void enable(std::initializer_list<int> options) {
        for (int o : options) t.options.push_back(o);
    }
    // One call of the instruction's combine hook, for the given user and
    // operand index.
    uint32_t combine(IrInstruction* instruction, IrInstruction* user = nullptr,
                     int operandIndex = 0) {
        return combineHook(*instruction->descriptor, user, operandIndex, *instruction, context);
    }
    int32_t counter(TransformCounter c) const { return program->transformCounters[c]; }
    void expectUseCountsConsistent() { test::expectUseCountsConsistent(*program); }

    // Runs the program on every row of the table; one result per row.
    std::vector<InterpreterResult> runTable() { return runTableOn(ruleInputWords()); }
    // The same on another table of leaf words (leaf k, component c of row r
    // takes word (r + 3k + c) mod n).
    std::vector<InterpreterResult> runTableOn(const std::vector<uint32_t>& words) {
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < words.size(); ++row) {
            IrInterpreter interpreter(context);
            for (size_t k = 0; k < leaves.size(); ++k) {
                uint32_t value[4];
                for (int c = 0; c < 4; ++c) value[c] = words[(row + 3 * k + c) % words.size()];
                interpreter.setLeafValue(leaves[k], value);
            }
            results.push_back(interpreter.run(*program));
        }
        return results;
    }

    // Runs `rewrite` between two runs of the table: the outputs must agree
    // on every row, and the program must still verify.
    void expectMeaningKept(const std::function<void()>& rewrite) {
        const std::vector<InterpreterResult> before = runTable();
        for (const auto& r : before) ASSERT_TRUE(r.ok) << r.error;
        rewrite();
        verify();
        const std::vector<InterpreterResult> after = runTable();
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error;
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference, nanMatch))
                << "row " << row << ": " << difference;
        }
    }

    // As expectMeaningKept on the table `words`, stricter: no run reads an
    // unwritten component, and after the rewrite the use counts and lists
    // agree with the program's reads. Failures show the listing.
    void expectMeaningKeptOnWords(const std::vector<uint32_t>& words,
                                  const std::function<void()>& rewrite) {
        const std::vector<InterpreterResult> before = runTableOn(words);
        for (const auto& r : before) {
            ASSERT_TRUE(r.ok) << r.error << "\n" << dump();
            ASSERT_TRUE(r.undefinedReads.empty()) << r.undefinedReads[0] << "\n" << dump();
        }
        rewrite();
        verify();
        expectUseCountsConsistent();
        const std::vector<InterpreterResult> after = runTableOn(words);
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << dump();
            EXPECT_TRUE(after[row].undefinedReads.empty()) << after[row].undefinedReads[0] << "\n"
                                                           << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference, nanMatch))
                << "row " << row << ": " << difference << "\n"
                << dump();
        }
    }

    // The IR verifier finds nothing wrong (its messages in the failure).
    void verify() {
        std::string messages;
        IrTextSink sink{
            [](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
            &messages};
        EXPECT_EQ(verifyProgram(*program, sink), 0) << messages;
    }
    // The program's listing, for failure messages.
    std::string dump() {
        std::string listing;
        IrTextSink sink{
            [](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
            &listing};
        dumpProgram(*program, sink);
        return listing;
    }

    IrInstruction* makeLiteral(const LiteralComponent pairs[4]) {
        uint32_t swizzle = SWIZZLE_IDENTITY;
        IrInstruction* shared = program->registers->findOrCreateLiteralDecl(4, pairs, &swizzle);
        if (swizzle == SWIZZLE_IDENTITY) return shared;
        IrInstruction* d = IrInstruction::create(OP_LITERAL, context);
        d->operand(0).kind = REGTYPE_K;
        d->operand(0).number = program->registers->nextLiteralNumber();
        for (int c = 0; c < 4; ++c) d->setLiteralComponent(c, pairs[c].kind, pairs[c].value);
        d->setLiteralDefinedBits(0xF);
        d->operand(1).selector = SWIZZLE_IDENTITY;
        program->entry->insertDeclaration(d);
        program->registers->indexLiteral(4, d);
        return d;
    }

    TestIrContext t;
    IrContext& context = t.ctx;
    IrProgram* program = nullptr;
    Block* body = nullptr;
    std::vector<IrInstruction*> leaves;
    // How the meaning checks compare words: exactly, unless a rule reorders
    // a sum or a product (then any NaN matches any NaN; see NanMatch).
    NanMatch nanMatch = NanMatch::EXACT;
};

}  // namespace zel::test
