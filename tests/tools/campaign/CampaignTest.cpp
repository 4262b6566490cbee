// The campaign's generator, its reduction steps and its classification of
// differences; and one reduction through the real compiler.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "tools/campaign/Campaign.h"
#include "tools/campaign/ProgramGenerator.h"
#include "tools/ilasm/IlAssembler.h"

namespace {

using namespace zel::campaign;

constexpr uint64_t SEEDS = 400;

std::string allPrograms(uint32_t features = FEATURE_ALL) {
    std::string all;
    for (uint64_t seed = 1; seed <= SEEDS; ++seed)
        all += programText(generateProgram(
            seed, seed % 2 == 0 ? ProgramKind::VERTEX : ProgramKind::PIXEL, features));
    return all;
}

TEST(CampaignGenerator, ProgramsAreRepeatableAndEverySeedIsItsOwn) {
    EXPECT_EQ(programText(generateProgram(7, ProgramKind::PIXEL)),
              programText(generateProgram(7, ProgramKind::PIXEL)));
    // Seed n + 1 is no shifted copy of seed n: no two seeds give one program.
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= SEEDS; ++seed)
        EXPECT_TRUE(seen.insert(programText(generateProgram(seed, ProgramKind::PIXEL))).second)
            << "seed " << seed;
}

TEST(CampaignGenerator, EveryProgramIsIlTheAssemblerReads) {
    for (uint64_t seed = 1; seed <= SEEDS; ++seed)
        for (ProgramKind kind : {ProgramKind::VERTEX, ProgramKind::PIXEL}) {
            const std::string text = programText(generateProgram(seed, kind));
            EXPECT_NO_THROW(iltest::assembleIl(text)) << "seed " << seed << "\n" << text;
        }
}

// The generator writes each construct it promises (a generator that lost
// one would test nothing there).
TEST(CampaignGenerator, ProgramsHoldEveryForm) {
    const std::string all = allPrograms();
    std::vector<std::string> forms = {
        "\nvs\n",  "\nps\n", "else\n",    "loop i",  "endloop", "\nbreak\n", "\ncontinue\n",
        "if b",    "call ",  "callnz b",  "label ",  "\nret\n", "end_main",  "op55 ",
        "[a0.x]",  "[a0.y]", "[aL]",      "mov a0.", "_inv",    "_bias",     "_x2,",
        "_bx2",    "_sign",  "_abs",      "_dy",     "_dz",     "_dw",       "_sat",
        "_x4",     "_x8",    "_d2",       "_d4",     "_d8",     ".-",        ", -",
        "sample:", "op94:",  "op95:",     "op96:",   "op97:",   "op59:",     "op37 ",
        "op38 ",   "op51 ",  "matrix:4 ", "op98 ",   "op30 ",   "op168 ",    "op57 "};
    for (const char* code : {"0", "1", "2", "3", "4", "5"})
        for (const char* head : {"ifc:", "breakc:", "continuec:", "op13:", "op86:"})
            forms.push_back(std::string("\n") + head + code + " ");
    for (const char* head :
         {"abs",  "add",  "clamp", "crs",  "dist", "dp3",     "dp4",   "exp",  "exp2",
          "lerp", "mad",  "max",   "min",  "mov",  "mov_out", "mul",   "nrm",  "pow",
          "rcp",  "rsq",  "sqrt",  "sub",  "op2",  "op4",     "op5",   "op11", "op12",
          "op18", "op32", "op33",  "op36", "op46", "op47",    "op48",  "op49", "op54",
          "op56", "op58", "op60",  "op61", "op70", "op72",    "op77",  "op80", "op82",
          "op84", "op87", "op88",  "op89", "op92", "op99",    "op100", "op189"})
        EXPECT_TRUE(all.find(std::string("\n") + head + " ") != std::string::npos ||
                    all.find(std::string("\n") + head + ":") != std::string::npos)
            << head;
    for (const std::string& form : forms) EXPECT_NE(all.find(form), std::string::npos) << form;
    // Positional destinations: constant and untouched components.
    EXPECT_NE(all.find("_0"), std::string::npos);
    EXPECT_NE(all.find("1_"), std::string::npos);
}

TEST(CampaignGenerator, FeaturesLeaveTheirConstructsOut) {
    const std::string all =
        allPrograms(FEATURE_ALL & ~(FEATURE_CALLS | FEATURE_KILLS | FEATURE_RELATIVE |
                                    FEATURE_SAMPLES | FEATURE_GRADIENTS | FEATURE_OPCODE_57 |
                                    FEATURE_LOOP_EXITS | FEATURE_INVERT | FEATURE_OPCODE_168));
    for (const char* form : {"call",  "label", "op55",  "[a0",      "[aL]", "mov a0", "sample",
                             "op94",  "op95",  "op96",  "op97",     "op59", "op37 ",  "op38 ",
                             "op51 ", "op57 ", "break", "continue", "_inv", "op168 "})
        EXPECT_EQ(all.find(form), std::string::npos) << form;
}

TEST(CampaignGenerator, TextReadsBackAsTheSameProgram) {
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        const Program p = generateProgram(seed, ProgramKind::PIXEL);
        const Program q = parseProgram(programText(p));
        ASSERT_EQ(programText(q), programText(p));
        ASSERT_EQ(q.size(), p.size());
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(q[i].kind, p[i].kind) << i;
            EXPECT_EQ(q[i].hasDestination, p[i].hasDestination) << p[i].text();
        }
    }
}

// One step of every kind the reducer takes, on a small program.
TEST(CampaignReduction, StepsDropLinesConstructsAndModifiers) {
    const Program p = parseProgram(
        "ps\n"
        "mov r0, in0\n"
        "mov r1, -c4[a0.x].x-y_abs_bias\n"
        "ifc:2 r0.x, in1\n"
        "add r0.xy_sat, r0, r1\n"
        "else\n"
        "mul r0, r0, in2\n"
        "endif\n"
        "mov ec0, r0\n"
        "end\n");
    std::set<std::string> steps;
    for (const Program& q : smallerPrograms(p)) steps.insert(programText(q));
    const auto has = [&](const std::string& text) { return steps.count(text) != 0; };
    const std::string head = "ps\nmov r0, in0\n";
    const std::string tail = "mov ec0, r0\nend\n";
    const std::string r1 = "mov r1, -c4[a0.x].x-y_abs_bias\n";
    // A line dropped; the output write is kept.
    EXPECT_TRUE(has("ps\n" + r1 +
                    "ifc:2 r0.x, in1\nadd r0.xy_sat, r0, r1\nelse\nmul r0, r0, "
                    "in2\nendif\n" +
                    tail));
    for (const std::string& s : steps) EXPECT_NE(s.find("mov ec0"), std::string::npos);
    // The construct whole, its else part, its markers.
    EXPECT_TRUE(has(head + r1 + tail));
    EXPECT_TRUE(has(head + r1 + "ifc:2 r0.x, in1\nadd r0.xy_sat, r0, r1\nendif\n" + tail));
    EXPECT_TRUE(has(head + r1 + "add r0.xy_sat, r0, r1\nmul r0, r0, in2\n" + tail));
    // An instruction made a move; each modifier, the select, the relative
    // index, the mask and the saturate dropped; a source made an input.
    const std::string rest =
        "ifc:2 r0.x, in1\nadd r0.xy_sat, r0, r1\nelse\nmul r0, r0, in2\nendif\n";
    EXPECT_TRUE(has(head + r1 +
                    "ifc:2 r0.x, in1\nmov r0.xy_sat, r0\nelse\nmul r0, r0, in2\nendif\n" + tail));
    for (const char* simpler :
         {"c4[a0.x].x-y_abs_bias", "-c4.x-y_abs_bias", "-c4[a0.x].x-y_bias", "-c4[a0.x].x-y_abs",
          "-c4[a0.x]_abs_bias", "-c4[a0.x].xy_abs_bias", "in0"})
        EXPECT_TRUE(has(head + "mov r1, " + simpler + "\n" + rest + tail)) << simpler;
    EXPECT_TRUE(has(head + r1 +
                    "ifc:2 r0.x, in1\nadd r0_sat, r0, r1\nelse\nmul r0, r0, in2\nendif\n" + tail));
    EXPECT_TRUE(has(head + r1 +
                    "ifc:2 r0.x, in1\nadd r0.xy, r0, r1\nelse\nmul r0, r0, in2\nendif\n" + tail));
}

TEST(CampaignReduction, ReadsOfNothingAreRecognised) {
    EXPECT_TRUE(
        readsOnlyWrittenTemporaries(parseProgram("ps\nmov r0, in0\nadd r1, r0, -r0\nend\n")));
    EXPECT_FALSE(readsOnlyWrittenTemporaries(parseProgram("ps\nadd r1, in0, -r0\nend\n")));
    EXPECT_FALSE(readsOnlyWrittenTemporaries(parseProgram("ps\nifc:0 r2.x, in0\nendif\nend\n")));
    EXPECT_TRUE(readsOnlyWrittenTemporaries(parseProgram("ps\nop98 r1, c0\nmov r0, r4\nend\n")));
}

TEST(CampaignClassification, OnlyNanPayloadsAreNamedByTheirWords) {
    struct Case {
        uint32_t ir, microcode;
        DifferenceClass expected;
    };
    const Case cases[] = {
        {0x7FC00000u, 0xFFC00000u, DifferenceClass::NAN_PAYLOAD},
        {0x7FC00001u, 0x7F800001u, DifferenceClass::NAN_PAYLOAD},
        {0x00000000u, 0x80000000u, DifferenceClass::NONE},  // the sign of a zero
        {0x7F800000u, 0x7FC00000u, DifferenceClass::NONE},  // infinity against NaN
        {0x7F800000u, 0xFF800000u, DifferenceClass::NONE},  // the sign of an infinity
        {0x00000001u, 0x80000001u, DifferenceClass::NONE},  // the sign of a denormal
        {0x00000001u, 0x00000000u, DifferenceClass::NONE},  // a denormal flushed
        {0x3F800000u, 0x3F800001u, DifferenceClass::NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyWords(c.ir, c.microcode), c.expected)
            << std::hex << c.ir << " " << c.microcode;
}

class CampaignCompile : public gputest::CompilerFixture<> {};

// A refusal reduces to the statement it comes from: a sampler beyond the
// target's limit, in the middle of a generated program.
TEST_F(CampaignCompile, ARefusalReducesToItsStatement) {
    Program p = generateProgram(11, ProgramKind::PIXEL, FEATURE_ALL & ~FEATURE_CALLS);
    Statement sample;
    sample.head = "sample:200";
    sample.operands = {"r0", "in1"};
    sample.hasDestination = true;
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2), sample);
    const Verdict v = checkProgram(instance_, p);
    ASSERT_EQ(v.outcome, Outcome::REFUSED) << programText(p);
    const Reduction r = reduceProgram(instance_, p, v);
    EXPECT_EQ(checkProgram(instance_, r.program).detail, v.detail);
    const std::string text = programText(r.program);
    EXPECT_NE(text.find("sample:200 r0, in"), std::string::npos) << text;
    EXPECT_LE(r.program.size(), 6u) << text;
}

// A refusal names the interface's result, the session's error and the
// reason the compiler gave, so that a campaign counts refusals by their
// cause. A float-to-integer conversion has no instruction on this target;
// one whose value is never used is removed before it reaches the emitter.
TEST_F(CampaignCompile, ARefusalNamesItsResultErrorAndReason) {
    struct Case {
        const char* program;
        Outcome outcome;
        const char* detail;
    };
    const Case cases[] = {
        {"ps\nsample:200 r0, in1\nmov ec0, r0\nend\n", Outcome::REFUSED,
         "result 6 (error 5): resource slot beyond the table"},
        {"vs\ndcl_vinput:0 v0\nop168 r3, v0\nmov ep0, v0\nmov intex0, r3\nend\n", Outcome::REFUSED,
         "result 4 (error 13): opcode beyond the hardware opcode map"},
        {"vs\ndcl_vinput:0 v0\nop168 r3, v0\nmov ep0, v0\nmov intex0, v0\nend\n", Outcome::AGREE,
         ""},
    };
    for (const Case& c : cases) {
        const Verdict v = checkProgram(instance_, parseProgram(c.program));
        EXPECT_EQ(v.outcome, c.outcome) << c.program << v.detail;
        EXPECT_EQ(v.detail, c.detail) << c.program;
    }
}

// Rows with a negative component kill the pixel in both runs; the other
// rows' exports are compared.
TEST_F(CampaignCompile, KilledPixelsAreComparedByTheirKill) {
    const Verdict v =
        checkProgram(instance_, parseProgram("ps\nop55 in0\nadd ec0, in0, c1\nend\n"));
    EXPECT_EQ(v.outcome, Outcome::AGREE) << v.detail;
}

// A quad that a regrouped product parts before its gradient (the product
// steers an if one way in one pixel, the other way in its neighbours) is
// an allowed difference of the regrouping's class; reported strictly, it
// is a difference of its row that names the lost gradient.
TEST_F(CampaignCompile, AQuadPartedByARegroupedProductIsAllowed) {
    const Program p = parseProgram(
        "ps\nmov r4, in0\nmov r5, in0\nloop i0\nifc:1 in1.w, r4\nelse\nmov r4_d4, in0_dw\n"
        "continuec:4 in0, in0\nendif\nloop i0\nop38 r5, in0\nendloop\nendloop\nmov ec0, r5\n"
        "end\n");
    const Verdict v = checkProgram(instance_, p);
    EXPECT_EQ(v.outcome, Outcome::ALLOWED) << v.detail;
    EXPECT_TRUE(v.quads);
    ASSERT_EQ(v.allowed.size(), 1u);
    EXPECT_EQ(v.allowed.begin()->first, DifferenceClass::CONSTANTS_REGROUPED);
    EXPECT_GT(v.allowed.begin()->second, 0u);
    const Verdict strict = checkProgram(instance_, p, true);
    EXPECT_EQ(strict.outcome, Outcome::DIFFER);
    EXPECT_TRUE(strict.firstIsGradient);
    EXPECT_NE(strict.detail.find("the microcode's quad has no gradient"), std::string::npos)
        << strict.detail;
}

TEST_F(CampaignCompile, AnAgreeingProgramAgrees) {
    const Verdict v =
        checkProgram(instance_, parseProgram("ps\nmov r0, in0\nadd ec0, r0, c1\nend\n"));
    EXPECT_EQ(v.outcome, Outcome::AGREE) << v.detail;
}

}  // namespace
