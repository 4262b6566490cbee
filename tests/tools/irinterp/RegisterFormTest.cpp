// The interpreter on register-form programs from the IL front end:
// registers keep the channels a partial write skips, declarations take
// their literal components and the inputs, and a run-time if takes the
// branch the reader takes when it folds the same if at compile time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

struct Built {
    FrontEndHarness h;
    InterpreterResult r;
};

std::vector<uint32_t> floats(float x, float y, float z, float w) {
    return {bits(x), bits(y), bits(z), bits(w)};
}

// Builds the IL text and runs it with the inputs (kind, number, words).
struct Given {
    uint32_t kind;
    int32_t number;
    std::vector<uint32_t> words;
};
void buildAndRun(Built& b, const std::string& text, const std::vector<Given>& inputs,
                 bool readerInlines = true) {
    b.h.wholeBuild = true;
    b.h.readerOptions.inlineSubroutines = readerInlines;
    ASSERT_EQ(b.h.translateTokens(iltest::assembleIl(text)), 0) << b.h.abortReason;
    IrInterpreter interpreter(b.h.ctx);
    for (const Given& g : inputs) interpreter.setInput(g.kind, g.number, g.words.data());
    b.r = interpreter.run(*b.h.program);
    ASSERT_TRUE(b.r.ok) << b.r.error << "\n" << b.h.dump();
}

std::vector<uint32_t> wordsOf(const InterpreterOutput& out) {
    return {out.value.words[0], out.value.words[1], out.value.words[2], out.value.words[3]};
}

const InterpreterOutput* outputOf(const InterpreterResult& r, uint32_t kind, int32_t number) {
    for (const InterpreterOutput& out : r.outputs)
        if (out.kind == kind && out.number == number) return &out;
    return nullptr;
}

// A partial write leaves the register's other channels as they were.
TEST(RegisterForm, PartialWritesKeepTheRegister) {
    Built b;
    buildAndRun(b, "vs\nmov r0, v0\nmov r0.y, c0\nadd r0.zw, r0, r0\nmov ep0, r0\nend",
                {{REGTYPE_V, 0, floats(1, 2, 3, 4)}, {REGTYPE_C, 0, floats(9, 8, 7, 6)}});
    EXPECT_TRUE(b.r.undefinedReads.empty());
    const InterpreterOutput* ep = outputOf(b.r, REGTYPE_EP, 0);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(wordsOf(*ep), floats(1, 8, 6, 8));
}

// Defined literal components come from the declaration; a constant the
// program only declares comes from the inputs; without one it is unwritten.
TEST(RegisterForm, DeclarationsTakeLiteralsThenInputs) {
    Built b;
    buildAndRun(b, "vs\ndef c3, 1.0, 2.0, 3.0, 4.0\nadd ep0, c3, c5\nend",
                {{REGTYPE_C, 5, floats(0.5f, 0.5f, 0.5f, 0.5f)}});
    EXPECT_TRUE(b.r.undefinedReads.empty()) << b.h.dump();
    const InterpreterOutput* ep = outputOf(b.r, REGTYPE_EP, 0);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(wordsOf(*ep), floats(1.5f, 2.5f, 3.5f, 4.5f));

    Built missing;
    buildAndRun(missing, "vs\nadd ep0, v0, c5\nend", {{REGTYPE_V, 0, floats(1, 1, 1, 1)}});
    EXPECT_EQ(missing.r.undefinedReads.size(), 4u);
    EXPECT_NE(missing.r.undefinedReads[0].find("reads C5.x, which nothing wrote"),
              std::string::npos)
        << missing.r.undefinedReads[0];
}

// The reader folds an if whose operands are defined constants; at run time
// the same if reads them from inputs. Both must take the same branch, for
// every compare code and for values below, equal to and above each other.
TEST(RegisterForm, RunTimeIfsAgreeWithTheReadersFolding) {
    const float pairs[][2] = {{1.0f, 2.0f}, {2.0f, 2.0f}, {3.0f, 2.0f}, {-0.0f, 0.0f}};
    for (int code = 0; code <= 5; ++code) {
        for (const auto& pair : pairs) {
            const std::string body = "ifc:" + std::to_string(code) +
                                     " c4.x, c5.x\nmov r0, c6\nelse\nmov r0, c7\nendif\n"
                                     "mov ep0, r0\nend";
            const std::string defs = "vs\ndef c4, " + std::to_string(pair[0]) +
                                     ", 0, 0, 0\ndef c5, " + std::to_string(pair[1]) +
                                     ", 0, 0, 0\n";
            const std::vector<Given> branches = {{REGTYPE_C, 6, floats(1, 1, 1, 1)},
                                                 {REGTYPE_C, 7, floats(2, 2, 2, 2)}};
            Built folded;
            buildAndRun(folded, defs + body, branches);
            std::vector<Given> inputs = branches;
            inputs.push_back({REGTYPE_C, 4, floats(pair[0], 0, 0, 0)});
            inputs.push_back({REGTYPE_C, 5, floats(pair[1], 0, 0, 0)});
            Built runTime;
            buildAndRun(runTime, "vs\n" + body, inputs);
            const InterpreterOutput* a = outputOf(folded.r, REGTYPE_EP, 0);
            const InterpreterOutput* b = outputOf(runTime.r, REGTYPE_EP, 0);
            ASSERT_TRUE(a != nullptr && b != nullptr);
            EXPECT_EQ(wordsOf(*a), wordsOf(*b))
                << "code " << code << " with " << pair[0] << ", " << pair[1] << "\n"
                << runTime.h.dump();
        }
    }
}

// A counted loop runs as often as its integer constant's x says.
TEST(RegisterForm, LoopsRunTheirCount) {
    for (uint32_t count : {0u, 1u, 3u}) {
        Built b;
        buildAndRun(b, "vs\nmov r0, c0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend",
                    {{REGTYPE_C, 0, floats(0, 0, 0, 0)},
                     {REGTYPE_C, 1, floats(1, 2, 3, 4)},
                     {REGTYPE_I, 0, {count, 0, 1, 0}}});
        EXPECT_TRUE(b.r.undefinedReads.empty());
        const InterpreterOutput* ep = outputOf(b.r, REGTYPE_EP, 0);
        ASSERT_NE(ep, nullptr);
        const float n = static_cast<float>(count);
        EXPECT_EQ(wordsOf(*ep), floats(n, 2 * n, 3 * n, 4 * n)) << count << "\n" << b.h.dump();
    }
}

// A constant read relative to the loop counter reads, on each pass,
// constant register base + counter: from 1 by 2, c4[aL] reads c5, c7, c9.
TEST(RegisterForm, LoopIndexedReadsFollowTheCounter) {
    Built b;
    buildAndRun(b, "vs\nmov r0, c0\nloop i0\nadd r0, r0, c4[aL]\nendloop\nmov ep0, r0\nend",
                {{REGTYPE_C, 0, floats(0, 0, 0, 0)},
                 {REGTYPE_C, 5, floats(1, 0, 0, 0)},
                 {REGTYPE_C, 7, floats(0, 10, 0, 0)},
                 {REGTYPE_C, 9, floats(0, 0, 100, 0)},
                 {REGTYPE_I, 0, {3u, 1u, 2u, 0u}}});
    EXPECT_TRUE(b.r.undefinedReads.empty());
    const InterpreterOutput* ep = outputOf(b.r, REGTYPE_EP, 0);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(wordsOf(*ep), floats(1, 10, 100, 0)) << b.h.dump();
}

// Subroutines called more than once stay calls when the reader does not
// inline them: the run follows each call into the body and back. Here
// label 1 is called twice and itself calls label 2 twice, so
// r0 = (((v0 + c1) * c2) * c2 + c1) * c2 * c2 per component.
TEST(RegisterForm, CalledSubroutinesRunOncePerCall) {
    const std::string il =
        "vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\n"
        "label 2\nmul r0, r0, c2\nret\n"
        "label 1\nadd r0, r0, c1\ncall 2\ncall 2\nret\nend";
    Built b;
    buildAndRun(b, il,
                {{REGTYPE_V, 0, floats(1.0f, -0.0f, 1e-45f, -3.0f)},
                 {REGTYPE_C, 1, floats(0.5f, 0.0f, 0.0f, 1.0f)},
                 {REGTYPE_C, 2, floats(2.0f, -1.0f, 0.5f, -1.0f)}},
                false);
    int calls = 0;
    for (Block* blk = b.h.program->firstBlock(); blk != nullptr; blk = b.h.program->nextBlock(blk))
        calls += blk->isCallBlock() ? 1 : 0;
    EXPECT_EQ(calls, 4) << b.h.dump();
    EXPECT_TRUE(b.r.undefinedReads.empty());
    const InterpreterOutput* ep = outputOf(b.r, REGTYPE_EP, 0);
    ASSERT_NE(ep, nullptr);
    // x: ((1.5 * 4) + 0.5) * 4 = 26; y: -0 + 0 = +0, four negations of a
    // zero keep +0; z: the denormal halved twice rounds to +0, then
    // (0 + 0) / 4 = +0; w: (-2 * 1 + 1) * 1 = -1.
    EXPECT_EQ(wordsOf(*ep), floats(26.0f, 0.0f, 0.0f, -1.0f)) << b.h.dump();
}

// A pixel kill (the IL kill of a register: any component below 0.0)
// kills the invocation; -0.0 and NaN do not. The outputs stay.
TEST(RegisterForm, KillOfARegisterKillsOnAnyNegativeComponent) {
    const uint32_t nan = 0x7FC00000u;
    struct Case {
        std::vector<uint32_t> value;
        bool kills;
    };
    const Case cases[] = {
        {floats(1, 2, 3, 4), false},
        {{0x80000000u, 0u, nan, 0x7F800000u}, false},
        {{1u, 1u, 1u, 0x80000001u}, true},  // a negative denormal
        {floats(1, -INFINITY, 1, 1), true},
    };
    for (const Case& c : cases) {
        Built b;
        buildAndRun(b, "ps\nmov r0, c0\nop55 r0\nmov ec0, c1\nend",
                    {{REGTYPE_C, 0, c.value}, {REGTYPE_C, 1, floats(1, 2, 3, 4)}});
        EXPECT_EQ(b.r.killed, c.kills) << std::hex << c.value[0] << " " << c.value[1] << " "
                                       << c.value[2] << " " << c.value[3] << "\n"
                                       << b.h.dump();
        const InterpreterOutput* ec = outputOf(b.r, REGTYPE_EC, 0);
        ASSERT_NE(ec, nullptr);
        EXPECT_EQ(wordsOf(*ec), floats(1, 2, 3, 4));
    }
}

// An input read relative to the loop counter reads, on each pass, input
// register base + counter (vertex inputs V, pixel inputs IN), apart from
// the constants a CLI register of the same number reads.
TEST(RegisterForm, LoopIndexedInputReadsFollowTheCounter) {
    struct Case {
        const char* il;
        uint32_t kind;
        uint32_t output;
    };
    const Case cases[] = {
        {"vs\nmov r0, c0\nloop i0\nadd r0, r0, v1[aL]\nadd r0, r0, c1[aL]\nendloop\n"
         "mov ep0, r0\nend",
         REGTYPE_V, REGTYPE_EP},
        {"ps\nmov r0, c0\nloop i0\nadd r0, r0, in1[aL]\nadd r0, r0, c1[aL]\nendloop\n"
         "mov ec0, r0\nend",
         REGTYPE_IN, REGTYPE_EC},
    };
    for (const Case& c : cases) {
        Built b;
        // From 0 by 2, twice: registers 1 and 3 of each file.
        buildAndRun(b, c.il,
                    {{REGTYPE_C, 0, floats(0.5f, -0.0f, 0, 0)},
                     {c.kind, 1, floats(1, -0.0f, 0, 0)},
                     {c.kind, 3, floats(10, -0.0f, 0, 0)},
                     {REGTYPE_C, 1, floats(100, -0.0f, INFINITY, 0)},
                     {REGTYPE_C, 3, floats(1000, -0.0f, -INFINITY, 1e-45f)},
                     {REGTYPE_I, 0, {2u, 0u, 2u, 0u}}});
        EXPECT_TRUE(b.r.undefinedReads.empty()) << b.h.dump();
        const InterpreterOutput* out = outputOf(b.r, c.output, 0);
        ASSERT_NE(out, nullptr);
        // y: -0 throughout stays -0; z: inf + -inf is NaN; w: the denormal.
        const std::vector<uint32_t> words = wordsOf(*out);
        EXPECT_EQ(words[0], bits(1111.5f)) << b.h.dump();
        EXPECT_EQ(words[1], 0x80000000u);
        EXPECT_TRUE((words[2] & 0x7FFFFFFFu) > 0x7F800000u) << std::hex << words[2];
        EXPECT_EQ(words[3], 0x00000001u);
    }
}

// A write of output intex2[aL] writes, on each pass, only the output the
// counter selects: intex(2 + counter). The front end copies the write into
// every output of the declared range 2-4; each copy leaves the outputs the
// pass does not select as they were. Here r1 = c0 + (pass + 1) * c1.
TEST(RegisterForm, LoopIndexedOutputWritesOnlyTheOutputTheCounterSelects) {
    struct Case {
        const char* name;
        std::vector<uint32_t> loop;  // count, start, step
        // x of intex2, intex3, intex4 (the written value's y is x's
        // negation, z and w keep the value intex written before the loop)
        float x[3];
    };
    const Case cases[] = {
        // Passes 0, 1, 2: each output once, in order.
        {"from 0 by 1", {3u, 0u, 1u, 0u}, {1.5f, 2.5f, 3.5f}},
        // Passes 0 and 2: intex3 keeps the value written before the loop.
        {"from 0 by 2", {2u, 0u, 2u, 0u}, {1.5f, 7.0f, 2.5f}},
        // Pass 1 only: the others keep theirs.
        {"from 1, once", {1u, 1u, 1u, 0u}, {7.0f, 1.5f, 7.0f}},
    };
    const std::string il =
        "vs\nop20 t17:2, t17:4\nmov intex2, c2\nmov intex3, c2\nmov intex4, c2\nmov r1, c0\n"
        "loop i0\nadd r1, r1, c1\nmov intex2[aL].xy, r1\nendloop\nmov ep0, v0\nend";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b;
        buildAndRun(b, il,
                    {{REGTYPE_V, 0, floats(0, 0, 0, 0)},
                     {REGTYPE_C, 0, floats(0.5f, -0.5f, 0, 0)},
                     {REGTYPE_C, 1, floats(1.0f, -1.0f, 0, 0)},
                     {REGTYPE_C, 2, floats(7.0f, 7.0f, -0.0f, INFINITY)},
                     {REGTYPE_I, 0, c.loop}});
        EXPECT_TRUE(b.r.undefinedReads.empty()) << b.r.undefinedReads[0];
        for (int32_t j = 2; j <= 4; ++j) {
            // The last write of each output is what it exports.
            const InterpreterOutput* out = nullptr;
            for (const InterpreterOutput& o : b.r.outputs)
                if (o.kind == REGTYPE_INTEX && o.number == j) out = &o;
            ASSERT_NE(out, nullptr) << j << "\n" << b.h.dump();
            const float x = c.x[j - 2];
            EXPECT_EQ(wordsOf(*out), floats(x, x == 7.0f ? 7.0f : -x, -0.0f, INFINITY))
                << "intex" << j << "\n"
                << b.h.dump();
        }
    }
}

}  // namespace
