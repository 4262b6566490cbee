// Test support of the structural passes: IL programs through the whole
// program build with early-exit structuring and subroutine inlining (the
// IR verifier runs after each), and runs of two programs in the IR
// interpreter on one table of inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "compiler/ir/IrVerifier.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/Subroutines.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tools/irinterp/IrInterpreter.h"

namespace structtest {

using namespace zel;

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline std::string verifierText(const IrProgram& program, int* problems) {
    std::string text;
    *problems = verifyProgram(
        program,
        IrTextSink{[](void* u, const char* t) { *static_cast<std::string*>(u) += t; }, &text});
    return text;
}

// One program build. With `passes`, the build runs the structural passes
// (as the compile pipeline does) and notes the verifier's findings after
// each of them.
class StructuralBuild {
public:
    int build(const std::string& text, bool passes = true) {
        h.wholeBuild = true;
        h.translatorOptions.runStructuralPasses = passes ? &runPasses : nullptr;
        current() = this;
        const int code = h.translateTokens(iltest::assembleIl(text));
        current() = nullptr;
        return code;
    }
    // The build of the translation alone (no structural pass, no build
    // steps behind the translation).
    int translate(const std::string& text) {
        h.wholeBuild = false;
        return h.translateTokens(iltest::assembleIl(text));
    }

    FrontEndHarness h;
    int problemsAfterExits = -1;
    int problemsAfterInlining = -1;
    std::string problems;
    bool exitsWerePending = false;
    bool hadSubroutines = false;

private:
    static StructuralBuild*& current() {
        static thread_local StructuralBuild* build = nullptr;
        return build;
    }
    static void runPasses(IrProgram& program) {
        StructuralBuild* self = current();
        self->exitsWerePending = program.earlyExits != nullptr && !program.earlyExits->empty();
        self->hadSubroutines =
            program.subroutineEntries != nullptr && !program.subroutineEntries->empty();
        structurizeEarlyExits(program);
        self->problems += verifierText(program, &self->problemsAfterExits);
        inlineSubroutines(program);
        self->problems += verifierText(program, &self->problemsAfterInlining);
    }
};

// Values of v0 and c0-c3 and the count of loop i0 for one run.
struct InputRow {
    float v0[4];
    float c0[4];
    int32_t loopCount;
};

inline float nan() { return std::numeric_limits<float>::quiet_NaN(); }
inline float inf() { return std::numeric_limits<float>::infinity(); }
inline float denormal() { return std::numeric_limits<float>::denorm_min(); }

// Ordinary values, signed zeros, infinities, NaN and denormals in the
// compared registers, and loops run 0, 1, 2 and 3 times.
inline std::vector<InputRow> inputTable() {
    return {
        {{1.0f, 2.0f, 3.0f, 4.0f}, {0.5f, 5.0f, -1.0f, 0.0f}, 3},
        {{0.25f, 8.0f, -3.0f, 1.0f}, {0.5f, 5.0f, -1.0f, 0.0f}, 2},
        {{-0.0f, 0.0f, inf(), -inf()}, {0.0f, -0.0f, inf(), 1.0f}, 1},
        {{nan(), 1.0f, denormal(), -denormal()}, {1.0f, nan(), 0.0f, 0.0f}, 3},
        {{denormal(), -1.0f, 0.0f, 2.0f}, {0.0f, -denormal(), 5.0f, -inf()}, 0},
        {{inf(), -0.0f, 7.0f, nan()}, {-inf(), 0.0f, 7.0f, 3.0f}, 2},
        {{-2.0f, 6.0f, 1.0f, 1.0f}, {-1.0f, 6.0f, 1.0f, 1.0f}, 1},
    };
}

inline void giveInputs(IrInterpreter& interpreter, const InputRow& row) {
    auto put = [&](uint32_t kind, int32_t number, const float v[4]) {
        const uint32_t words[4] = {bits(v[0]), bits(v[1]), bits(v[2]), bits(v[3])};
        interpreter.setInput(kind, number, words);
    };
    put(REGTYPE_V, 0, row.v0);
    put(REGTYPE_C, 0, row.c0);
    const float c1[4] = {1.5f, -2.0f, 0.75f, 3.0f};
    const float c2[4] = {-0.0f, 10.0f, denormal(), -4.0f};
    const float c3[4] = {0.125f, inf(), -0.5f, 2.0f};
    put(REGTYPE_C, 1, c1);
    put(REGTYPE_C, 2, c2);
    put(REGTYPE_C, 3, c3);
    const uint32_t loop[4] = {static_cast<uint32_t>(row.loopCount), 0, 1, 0};
    interpreter.setInput(REGTYPE_I, 0, loop);
}

inline std::string lines(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& line : list) text += line + "\n";
    return text;
}

inline InterpreterResult runRow(FrontEndHarness& h, const InputRow& row) {
    IrInterpreter interpreter(h.ctx);
    giveInputs(interpreter, row);
    return interpreter.run(*h.program);
}

// Both programs run without errors or reads of unwritten components and
// export the same words on every row of the table.
inline void expectSameOutputs(FrontEndHarness& a, FrontEndHarness& b, const std::string& name) {
    for (const InputRow& row : inputTable()) {
        const InterpreterResult ra = runRow(a, row);
        const InterpreterResult rb = runRow(b, row);
        ASSERT_TRUE(ra.ok) << name << ": " << ra.error << "\n" << a.dump();
        ASSERT_TRUE(rb.ok) << name << ": " << rb.error << "\n" << b.dump();
        EXPECT_TRUE(ra.undefinedReads.empty()) << name << "\n"
                                               << lines(ra.undefinedReads) << a.dump();
        ASSERT_FALSE(ra.outputs.empty()) << name;
        std::string difference;
        EXPECT_TRUE(sameOutputs(ra, rb, &difference))
            << name << " (loop count " << row.loopCount << "): " << difference << "\n"
            << a.dump() << "compared with\n"
            << b.dump();
    }
}

// Input words: ordinary values, signed zeros, infinities, NaN and denormals.
inline const std::vector<uint32_t>& rowWords() {
    static const std::vector<uint32_t> words = {
        bits(1.0f),  bits(-0.0f), bits(0.0f),  bits(inf()),      bits(-inf()),
        bits(nan()), bits(2.5f),  bits(-3.0f), bits(denormal()), bits(-denormal()),
        bits(0.5f),  bits(-1.0f), bits(7.0f),  bits(0.0f),       bits(-2.0f),
        0x7FC00001u, bits(1.0f),  bits(-0.0f), bits(3.0f),
    };
    return words;
}

// One run per word of `words`: every declared register (inputs, constants,
// the temporaries input declarations write) and every register read
// without a definition reads four words of the table, rotated by row and
// register.
inline std::vector<InterpreterResult> runRows(FrontEndHarness& h,
                                              const std::vector<uint32_t>& words = rowWords()) {
    std::vector<InterpreterResult> results;
    for (size_t row = 0; row < words.size(); ++row) {
        IrInterpreter interpreter(h.ctx);
        auto give = [&](const IrOperand& d) {
            uint32_t value[4];
            for (size_t c = 0; c < 4; ++c)
                value[c] = words[(row + 7 * static_cast<size_t>(d.number & 15) + 3 * d.kind + c) %
                                 words.size()];
            interpreter.setInput(d.kind, d.number, value);
        };
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                if (in->isDeclaration()) give(in->operand(0));
                for (int i = 1; i <= in->srcCount; ++i)
                    if (in->operand(i).definition == nullptr) give(in->operand(i));
            }
        results.push_back(interpreter.run(*h.program));
    }
    return results;
}

// Both runs succeed on every row and export the same words.
inline void expectSameRuns(const std::vector<InterpreterResult>& before,
                           const std::vector<InterpreterResult>& after,
                           const std::string& listing) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t row = 0; row < before.size(); ++row) {
        ASSERT_TRUE(before[row].ok) << before[row].error << "\n" << listing;
        ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << listing;
        ASSERT_FALSE(before[row].outputs.empty());
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
            << "row " << row << ": " << difference << "\n"
            << listing;
    }
}

// Instructions of one opcode anywhere in the program.
inline int countOpcode(const IrProgram& program, uint32_t opcode) {
    int n = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->opcode() == opcode) ++n;
    return n;
}

inline int countKind(const IrProgram& program, BlockKind kind) {
    int n = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->kind() == kind) ++n;
    return n;
}

// The register names of a register-form program's declarations: the SSA
// passes rename the destinations of pinned declarations, while the inputs
// stay those of the registers the program declared.
using DeclarationNames = std::vector<std::pair<const IrInstruction*, std::pair<uint32_t, int32_t>>>;

inline DeclarationNames declarationNames(const IrProgram& program) {
    DeclarationNames names;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if ((in->category() >= 31 && in->category() <= 35) || in->category() == 45)
                names.push_back(
                    {in, {in->operand(0).kind, static_cast<int32_t>(in->operand(0).number)}});
    return names;
}

// Values for every register a program reads or declares, from one row of
// four base values (each register scales them by a factor of its own).
inline void giveRowInputs(IrInterpreter& interpreter, const IrProgram& program,
                          const DeclarationNames& names, const float base[4]) {
    auto words = [&](uint32_t kind, int32_t number, uint32_t out[4]) {
        for (int c = 0; c < 4; ++c) {
            const float scale = 1.0f + 0.125f * static_cast<float>((number & 7) + kind % 5 + c);
            out[c] = bits(base[c] * scale);
        }
    };
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
        uint32_t w[4];
        words(kind, number, w);
        interpreter.setInput(kind, number, w);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            for (int i = 1; i <= in->srcCount; ++i)
                give(in->operand(i).kind, in->operand(i).number);
    for (const auto& [declaration, name] : names) {
        if (!declaration->isLive() || name.first == REGTYPE_R) continue;
        uint32_t w[4];
        words(name.first, name.second, w);
        interpreter.setInput(declaration->operand(0).kind, declaration->operand(0).number, w);
    }
}

}  // namespace structtest
