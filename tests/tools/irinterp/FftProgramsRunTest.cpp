// The programs the driver's fixed-function translators write run in the
// interpreter after the IL front end, without errors or undefined reads,
// when every register they read before writing it (constants, vertex and
// pixel inputs) has a value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Every register other than a temporary that an instruction reads, and
// every declared register, gets four positive floats that differ by
// register and component; `scale` gives a second set.
void giveInputs(IrInterpreter& interpreter, const IrProgram& program, float scale) {
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
        uint32_t words[4];
        for (int c = 0; c < 4; ++c)
            words[c] = bits(scale * (0.25f + 0.5f * static_cast<float>(c) +
                                     0.0625f * static_cast<float>((number & 15) + kind % 7)));
        interpreter.setInput(kind, number, words);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->isDeclaration()) give(in->operand(0).kind, in->operand(0).number);
            for (int i = 1; i <= in->srcCount; ++i)
                give(in->operand(i).kind, in->operand(i).number);
        }
    }
}

std::string linesOf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

void expectRuns(const iltest::FftProgramCase& c) {
    ASSERT_FALSE(c.tokens.empty()) << c.name;
    FrontEndHarness b;
    b.wholeBuild = true;
    ASSERT_EQ(b.translateTokens(c.tokens), 0) << c.name << ": " << b.abortReason;
    for (float scale : {1.0f, 3.5f}) {
        IrInterpreter interpreter(b.ctx);
        giveInputs(interpreter, *b.program, scale);
        const InterpreterResult r = interpreter.run(*b.program);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error << "\n" << b.dump();
        EXPECT_TRUE(r.undefinedReads.empty()) << c.name << "\n"
                                              << linesOf(r.undefinedReads) << b.dump();
        ASSERT_FALSE(r.outputs.empty()) << c.name;
        for (const InterpreterOutput& out : r.outputs)
            EXPECT_TRUE(out.value.written != 0)
                << c.name << " output " << out.kind << " " << out.number;
        if (b.program->shaderKind == 0) {
            bool position = false;
            for (const InterpreterOutput& out : r.outputs) position |= out.kind == REGTYPE_EP;
            EXPECT_TRUE(position) << c.name;
        }
    }
}

TEST(FftProgramsRun, VertexPrograms) {
    const std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    EXPECT_GE(cases.size(), 10u);
    for (const iltest::FftProgramCase& c : cases) expectRuns(c);
}

TEST(FftProgramsRun, PixelPrograms) {
    const std::vector<iltest::FftProgramCase> cases = iltest::pixelProgramCases();
    EXPECT_GE(cases.size(), 8u);
    for (const iltest::FftProgramCase& c : cases) expectRuns(c);
}

}  // namespace
