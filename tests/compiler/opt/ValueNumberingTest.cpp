// Value numbering of whole programs: IL programs built by the front end,
// numbered over their dominator tree, and run in the interpreter before
// and after on a table of inputs (ordinary values, both zeros,
// infinities, NaN, denormals); the outputs must agree bit for bit and the
// program must verify.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using valuetest::bits;
using valuetest::instructionsWithOpcode;

// Input words: every row gives each input register four of these.
const std::vector<uint32_t>& inputWords() {
    static const std::vector<uint32_t> words = {
        bits(1.0f),  bits(-2.5f),  0x00000000u, 0x80000000u, 0x7F800000u,  0xFF800000u,
        0x7FC00000u, 0x00000001u,  0x807FFFFFu, bits(0.5f),  bits(3.0e9f), bits(-0.25f),
        bits(7.0f),  bits(1e-30f), bits(0.1f),  bits(-3.0f), 0xFFFFFFFFu,
    };
    return words;
}

class ValueNumberingTest : public ::testing::Test {
protected:
    ValueNumberingTest() { valuetest::prepareHarness(h); }

    void build(const std::string& body, const char* header = "ps") {
        valuetest::buildProgram(h, body, header);
    }

    // Numbers the program between two runs of the table; the program must
    // verify and the outputs of every row must agree: same outputs in the
    // same order, the same components written, the same words, except that
    // a NaN matches any NaN.
    // Numbering puts the operands of commutative opcodes in value order; a
    // float add or multiply of two NaNs gives one of them, which one depending
    // on the order (and on the host compiler's own operand order in the
    // evaluation), so NaN payloads are not compared. Zeros, infinities and
    // every other word are compared bit for bit.
    void numberKeepingMeaning(const ValueSimplifierHooks* simplifier = nullptr) {
        valuetest::expectOutputsKept(
            h, inputWords(), [&] { walk.run(*h.program, simplifier); }, false, true, nullptr,
            &outputs);
    }

    size_t count(uint32_t opcode) const {
        return instructionsWithOpcode(*h.program, opcode).size();
    }

    FrontEndHarness h;
    valuetest::TestWalk walk{h.ctx};
    std::vector<InterpreterResult> outputs;
};

TEST_F(ValueNumberingTest, RepeatedComputationIsReplacedByTheFirst) {
    build(
        "add r0, c10, c11\n"
        "add r1, c10, c11\n"
        "mul r2, r0, r1\n"
        "mov ec0, r2");
    ASSERT_EQ(count(OP_ADD_V), 2u);
    numberKeepingMeaning();
    const std::vector<IrInstruction*> adds = instructionsWithOpcode(*h.program, OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    const std::vector<IrInstruction*> muls = instructionsWithOpcode(*h.program, OP_MUL_V);
    ASSERT_EQ(muls.size(), 1u);
    EXPECT_EQ(muls[0]->operand(1).definition, adds[0]);
    EXPECT_EQ(muls[0]->operand(2).definition, adds[0]);
    // The second add, and the move into the export's temporary (the same
    // value as the product).
    EXPECT_EQ(h.program->transformCounters[COUNT_VALUE_REPLACED_INSTRUCTION], 2);
    EXPECT_EQ(h.program->transformCounters[COUNT_VALUE_REPLACED], 2);
    EXPECT_EQ(h.program->transformCounters[COUNT_VALUE_REPLACED_PHI], 0);
}

// Without option 11 no rule runs and nothing becomes a move, but the
// computation and result lookups still replace instructions.
TEST_F(ValueNumberingTest, WithoutRewritesLookupsStillReplace) {
    h.enabledOptions = {9};
    build(
        "add r0, c10, c11\n"
        "add r1, c10, c11\n"
        "add r2.x, c10, c11\n"
        "mul r3, r0, r1\n"
        "add r3, r3, r2\n"
        "mov ec0, r3");
    const size_t movesBefore = count(OP_MOV);
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 3u) << "r1 replaced; the partial r2 stays an add";
    EXPECT_EQ(count(OP_MOV), movesBefore);
    EXPECT_EQ(h.program->transformCounters[COUNT_VALUE_REWRITE], 0);
}

TEST_F(ValueNumberingTest, CommutedOperandsAreTheSameComputation) {
    build(
        "add r0, c10, c11\n"
        "add r1, c11, c10\n"
        "mul r2, r0, c0\n"
        "mul r3, c0, r1\n"
        "add r4, r2, r3\n"
        "mov ec0, r4");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 2u);
    EXPECT_EQ(count(OP_MUL_V), 1u);
}

// Reading a constant negated and reading a literal that holds the negated
// constant are the same operand.
TEST_F(ValueNumberingTest, NegatedConstantMeetsTheNegatedLiteral) {
    build(
        "def c0, 2.0, 2.0, 2.0, 2.0\n"
        "def c1, -2.0, -2.0, -2.0, -2.0\n"
        "mul r0, c10, -c0\n"
        "mul r1, c10, c1\n"
        "add r2, r0, r1\n"
        "mov ec0, r2");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_MUL_V), 1u);
}

// +0.0 and -0.0 are different constants: sums with them stay apart, and
// so do their results in the outputs (-0.0 + 0.0 is +0.0, -0.0 + -0.0 is
// -0.0).
TEST_F(ValueNumberingTest, PositiveAndNegativeZeroStayApart) {
    build(
        "def c0, 0.0, 0.0, 0.0, 0.0\n"
        "def c1, -0.0, -0.0, -0.0, -0.0\n"
        "add r0, c10, c0\n"
        "add r1, c10, c1\n"
        "mov ec0, r0\n"
        "mov ec1, r1");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 2u);
    bool differ = false;
    for (const InterpreterResult& r : outputs) {
        ASSERT_EQ(r.outputs.size(), 2u);
        differ |= std::memcmp(r.outputs[0].value.words, r.outputs[1].value.words, 16) != 0;
    }
    EXPECT_TRUE(differ) << "the two products differ for some input\n" << h.dump();
}

// A partial write of a value an earlier instruction computed becomes a
// move from it, writing only its components (option 11).
TEST_F(ValueNumberingTest, PartialWriteOfAnEarlierValueBecomesAMove) {
    build(
        "add r0, c10, c11\n"
        "mov r1, c12\n"
        "add r1.x, c10, c11\n"
        "mul r2, r0, r1\n"
        "mov ec0, r2");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 1u);
    EXPECT_EQ(h.program->transformCounters[COUNT_VALUE_REWRITE], 1);
    IrInstruction* add = instructionsWithOpcode(*h.program, OP_ADD_V)[0];
    bool found = false;
    for (IrInstruction* move : instructionsWithOpcode(*h.program, OP_MOV)) {
        if (move->operand(1).definition != add) continue;
        found = true;
        EXPECT_EQ(move->operand(0).selector, WRITE_MASK_X);
        EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);
        EXPECT_TRUE(move->hasPreviousValue());
    }
    EXPECT_TRUE(found) << h.dump();
}

// With the rewrite limit reached, nothing is rewritten.
TEST_F(ValueNumberingTest, RewriteLimitStopsRewrites) {
    h.ctx.limitWord = [](void*, int index) { return index == 0 ? 0 : 0x7FFFFFFF; };
    build(
        "add r0, c10, c11\n"
        "mov r1, c12\n"
        "add r1.x, c10, c11\n"
        "mul r2, r0, r1\n"
        "mov ec0, r2");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 2u);
    EXPECT_EQ(h.program->transformCounters[COUNT_VALUE_REWRITE], 0);
}

// The cover lookup (option 10): a value whose components another
// instruction holds in another order becomes a swizzled move of it.
TEST_F(ValueNumberingTest, CoverLookupMakesASwizzledMove) {
    h.enabledOptions = {9, 10, 11};
    build(
        "add r0, c10, c11\n"
        "add r1, c10.yxwz, c11.yxwz\n"
        "mul r2, r0, r1\n"
        "mov ec0, r2");
    numberKeepingMeaning();
    ASSERT_EQ(count(OP_ADD_V), 1u) << h.dump();
    IrInstruction* add = instructionsWithOpcode(*h.program, OP_ADD_V)[0];
    bool found = false;
    for (IrInstruction* move : instructionsWithOpcode(*h.program, OP_MOV))
        if (move->operand(1).definition == add) {
            found = true;
            EXPECT_EQ(move->operand(1).selector, 0x02030001u);  // y x w z
        }
    EXPECT_TRUE(found) << h.dump();
}

// Without option 10 the same program keeps both adds.
TEST_F(ValueNumberingTest, NoCoverLookupWithoutItsOption) {
    build(
        "add r0, c10, c11\n"
        "add r1, c10.yxwz, c11.yxwz\n"
        "mul r2, r0, r1\n"
        "mov ec0, r2");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 2u);
}

// Scopes follow the dominator tree: a value computed before an if serves
// both branches; a value computed in one branch does not serve the other.
TEST_F(ValueNumberingTest, BranchesSeeTheDominatorButNotEachOther) {
    build(
        "add r0, c10, c11\n"
        "ifc:3 c12.x, c13.x\n"
        "add r1, c10, c11\n"
        "mul r2, c10, c12\n"
        "mov r5, r2\n"
        "else\n"
        "mul r3, c10, c12\n"
        "mov r6, r3\n"
        "endif\n"
        "mul r4, r0, c13\n"
        "mov ec0, r4");
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_ADD_V), 1u) << "the add in the then-branch is the one before the if";
    EXPECT_EQ(count(OP_MUL_V), 3u) << "the two branches keep their own products";
}

// A whole corpus: the fixed-function programs whose blocks form one chain
// (no value meets another at a join) keep their outputs when numbered.
TEST(ValueNumberingCorpus, StraightLineFixedFunctionProgramsKeepTheirMeaning) {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    int numbered = 0;
    for (const iltest::FftProgramCase& c : cases) {
        FrontEndHarness h;
        valuetest::prepareHarness(h);
        h.enabledOptions = {9, 10, 11};
        h.wholeBuild = true;
        ASSERT_EQ(h.translateTokens(c.tokens), 0) << c.name;
        bool chain = true;
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            chain &= b->successorCount() <= 1 && b->predecessorCount() <= 1;
        if (!chain) continue;
        auto run = [&](float scale) {
            IrInterpreter interpreter(h.ctx);
            for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
                for (IrInstruction* in = b->firstInstruction();
                     in != nullptr && in != b->endMarker(); in = IrInstruction::fromNode(in->next))
                    for (int i = 0; i <= in->srcCount; ++i) {
                        const uint32_t kind = in->operand(i).kind;
                        const int32_t number = in->operand(i).number;
                        if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) continue;
                        uint32_t words[4];
                        for (int k = 0; k < 4; ++k)
                            words[k] = bits(
                                scale * (0.25f + 0.5f * static_cast<float>(k) +
                                         0.0625f * static_cast<float>((number & 15) + kind % 7)));
                        interpreter.setInput(kind, number, words);
                    }
            return interpreter.run(*h.program);
        };
        const InterpreterResult before[2] = {run(1.0f), run(-3.5f)};
        valuetest::TestWalk walk(h.ctx);
        walk.run(*h.program);
        EXPECT_EQ(valuetest::verifierMessages(*h.program), "") << c.name << "\n" << h.dump();
        const InterpreterResult after[2] = {run(1.0f), run(-3.5f)};
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(before[k].ok) << c.name << ": " << before[k].error;
            ASSERT_TRUE(after[k].ok) << c.name << ": " << after[k].error << "\n" << h.dump();
            std::string difference;
            EXPECT_TRUE(valuetest::sameOutputsModulo(before[k], after[k], false, &difference))
                << c.name << ": " << difference << "\n"
                << h.dump();
        }
        ++numbered;
    }
    EXPECT_GE(numbered, 5);
}

}  // namespace
