// Programs the random-program campaign (tools/campaign) found differing,
// reduced, compiled and compared end to end, and run with the IR
// interpreter before every pass up to register allocation: each case is
// named after the fault it showed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/opcodes/RuleOptions.h"
#include "tests/compiler/core/TestHost.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "tests/host/varrow_gpu/ExplainedDifferences.h"
#include "tools/endtoend/CompileHarness.h"
#include "tools/ilasm/IlAssembler.h"

using namespace zel;

namespace {

struct FoundCase {
    std::string name;
    std::string il;
};

class CampaignFindings : public gputest::CompilerFixture<> {
protected:
    void runCases(const std::vector<FoundCase>& cases) {
        for (const FoundCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
            const gputest::Comparison result = gputest::compareProgram(instance_, tokens);
            EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.listing;
            // Every pass up to register allocation keeps the IR's outputs.
            EXPECT_EQ(gputest::firstStepChangingMeaning(instance_, tokens), "") << c.il;
        }
    }

    // Each program, compiled with its subroutines kept and the further
    // options given, agrees, and its microcode still calls.
    void runSubroutineCases(const std::vector<FoundCase>& cases,
                            std::vector<gputest::OptionSetting> options = {}) {
        options.insert(options.begin(), {OPTION_INLINE_SUBROUTINES, false});
        for (const FoundCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
            const gputest::Comparison result = gputest::compareProgram(instance_, tokens, options);
            EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.listing;
            EXPECT_NE(result.listing.find("CCALL"), std::string::npos) << "kept as a subroutine";
        }
    }

    // What a zero-sign rewrite may leave in an explained difference: the
    // sign bit of a zero alone, or whatever follows from it (an infinity
    // from a reciprocal of the zero, say).
    enum class ZeroSignEffect { SIGN_BIT_ONLY, WHAT_FOLLOWS };

    // Each program differs only where the zero-sign rewrites explain it,
    // and compiled with zero signs kept it agrees.
    void runZeroSignCases(const std::vector<FoundCase>& cases, ZeroSignEffect effect) {
        for (const FoundCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
            for (const gputest::ExplainedDifference& e : gputest::expectExplainedBy(
                     instance_, tokens, gputest::AllowedDifference::SIGNED_ZERO_FOLDING)) {
                if (effect == ZeroSignEffect::SIGN_BIT_ONLY) {
                    EXPECT_EQ(e.difference.ir ^ e.difference.microcode, 0x80000000u);
                }
            }
            const gputest::Comparison kept =
                gputest::compareProgram(instance_, tokens, {}, gputest::Folding::ZERO_SIGNS_KEPT);
            EXPECT_EQ(kept.firstProblem(), "") << c.il << "\n" << kept.listing;
        }
    }
};

const std::string VS = "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\n";

// The position export's value was written straight into the position by
// the instruction that computes it, dropping the export's own negate or
// absolute value (the microcode exported v0 + v1 for -(v0 + v1)).
TEST_F(CampaignFindings, DirectPositionWriteKeepsTheExportsModifier) {
    runCases({
        {"negated sum", VS + "add r1, v0, v1\nmov ep0, -r1\nend\n"},
        {"negated absolute value", VS + "abs r1, v0\nmov ep0, -r1\nend\n"},
        {"negated maximum", VS + "max r1, v0, v1\nmov r2, -r1\nmov ep0, r2\nend\n"},
        {"absolute value", VS + "add r1, v0, -v1\nmov ep0, r1_abs\nend\n"},
        {"with the point size",
         VS + "add r1, v0, v1\nmul r2, v0, v1\nmov ep0, -r1\nmov es0.x, r2.y\nend\n"},
        {"plain position still written directly", VS + "add r1, v0, v1\nmov ep0, r1\nend\n"},
    });
}

// A kill of a sum (a bias, an inverted source, a subtraction) compared with
// 0.0 was made a kill of the two addends, but the hardware kill tests one
// source against 0.0: the microcode tested the first addend alone (c1.z
// without the bias and its negation killed every pixel).
TEST_F(CampaignFindings, KillOfASumTestsTheSum) {
    const std::string END = "mov ec0, in0\nend\n";
    runCases({
        {"a swizzled, biased constant", "ps\nop55 c1.wzyw_bias\n" + END},
        {"a biased constant", "ps\nop55 c15_bias\n" + END},
        {"a swizzled constant", "ps\nop55 c1.wzyw\n" + END},
        {"a negated, swizzled constant", "ps\nop55 -c2.yxzw\n" + END},
        {"a biased input component", "ps\nop55 in3.w_bias\n" + END},
        {"a negated, biased temporary", "ps\nmov r7, in1\nop55 -r7_bias\n" + END},
        {"a swizzled, biased temporary", "ps\nmov r0, in2\nop55 r0.xxzz_bias\n" + END},
        {"a negated, inverted input", "ps\nop55 -in1.zzwx_inv\n" + END},
        {"an inverted temporary with a constant component",
         "ps\nmov r0, in2.xw1y\nop55 r0.zwyy_inv\n" + END},
        {"a difference", "ps\nsub r0, in0, c10\nop55 r0\n" + END},
    });
}

// A sample with gradients is expanded into its two gradient settings and a
// one-source sample; the expanded sample was expanded again (its descriptor
// still counts three sources) until the program was refused as too long.
TEST_F(CampaignFindings, SampleWithGradientsIsExpandedOnce) {
    runCases({
        {"alone", "ps\nop95:0 r0, in0, in0, in0\nmov ec0, r0\nend\n"},
        {"with other gradients",
         "ps\nmov r1, in1\nop95:1 r0, in0.wzyx, r1, -in2\nadd ec0, r0, in1\nend\n"},
        {"twice", "ps\nop95:0 r0, in0, in1, in2\nop95:1 r1, r0, in2, in1\nadd ec0, r0, r1\nend\n"},
    });
}

// A constant read moved into a register reused a move of the same constant
// that saturates (the saturate had been pushed into it from the move that
// read it): 2 * c8 - 1 was computed as sat(2) * c8 - 1.
TEST_F(CampaignFindings, ConstantReadCopyIsAPlainMove) {
    runCases({
        {"a biased constant",
         "ps\nmov r6_x2, in0.1\nmov r6.z, in0\nmov r0, c8\nmov r4, r6_sat\n"
         "dp3 r5, in0, r0_bx2\nadd ec0, in0, r5\nmul ec1, in0, r4\nend\n"},
        {"a doubled constant",
         "ps\nmov r6_x2, in0.1\nmov r6.z, in0\nmov r3, c0\nmov r3, r3_x2\n"
         "op95:0 r5, r3, in0, r6_sat\nloop i0\ncontinuec:4 r5, in0\nendloop\n"
         "mov ec0, in0\nadd ec1, in0, r3\nend\n"},
    });
}

// A sample with gradients lost its previous value when its expansion
// dropped the gradient sources: the operand last in line, now the
// coordinate, stood for it, and the components a partial write keeps were
// copied from the coordinate's register (r4.0y0_ came out as in0.x, s.y,
// in0.z, in0.w).
TEST_F(CampaignFindings, SampleWithGradientsKeepsItsPreviousValue) {
    const std::string PS = "ps\n";
    runCases({
        {"constant components", PS + "mov r4, in0\nop95:0 r4.0y0_, in0, in0, c16\n"
                                     "add ec0, in0, r4\nend\n"},
        {"a kept component read after", PS + "mov r7, in0\nmov r3, in1\n"
                                             "op95:0 r0, r3, in0, -r7\nmov r0.y, in0\n"
                                             "add ec0, in0, r0\nend\n"},
        {"constants of one", PS + "mov r0, in0\nop95:0 r5.x_11, in0, in0, -r0\n"
                                  "mov ec0, in0\nadd ec1, in0, r5.zwxx\nend\n"},
        {"kept and written", PS + "mov r5, in0\nop95:0 r5._1_w, in0, in0, r5_x2\n"
                                  "mov ec0, in0\nmul ec1, r5, in0\nend\n"},
        {"a kill of the result", PS + "mov r4, in0\nop95:0 r4._y00, c14, in0, in0\n"
                                      "mov r0, r4\nop55 r0.yxyz\nmov ec0, in0\nend\n"},
        {"an absolute value of the result",
         PS + "mov r1, in0.0wwx\nmov r3, c14\nop95:0 r3.x__1, in0, in0, r1.x\n"
              "mov ec0, in0\nmov ec1, r3_abs\nend\n"},
        {"a negated coordinate", PS + "mov r7, in0\nmov r1, in0\n"
                                      "op95:0 r1.x_0w, -r7, in0, in0\nop55 r1\n"
                                      "mov ec0, in0\nmov ec1, in0\nend\n"},
        {"a swizzled coordinate with a constant",
         PS + "mov r0, in0\nmov r3, in0\nabs r4, in0\n"
              "op95:0 r3.1__w, r0.wy0w, in0, in0\nmov ec0, r4_sign\n"
              "mul ec1, r3, in0\nend\n"},
        {"in a subroutine", PS + "mov r0, in0\ncall 1\nop55 r0\nmov ec0, in0\n"
                                 "end_main\nlabel 1\nop95:0 r0, in0, in0, c13\n"
                                 "mov r0.y, -in3\nret\nend\n"},
        {"normalised after", PS + "op95:0 r4, in0, in0, in0_abs\nnrm:0 r2, r4.xx0w\n"
                                  "mov ec0, r2\nmov ec1, in0\nend\n"},
        {"two constants of zero", PS + "abs r1, in0\nop95:0 r0.00z1, r1, in0, in0\n"
                                       "mov ec0, in0\nadd ec1, r0, in0\nend\n"},
        {"a constant gradient", PS + "mov r5, in0.zwzx\nop95:0 r5.1_zw, in0, c9, in0\n"
                                     "mov ec0, in0\nmul ec1, r5, in0\nend\n"},
        {"one component kept", PS + "mov r3, c2\nop95:0 r3.w, in0, c6, in0\nmov r0, r3\n"
                                    "mov ec0, r0.xzww_bx2\nend\n"},
        {"a kill of kept zeros", PS + "abs r5, in0\nop95:0 r5.0_0w, c15, in0, in0\n"
                                      "op55 r5\nmov ec0, in0\nend\n"},
    });
}

// The lighting coefficients' y is max(x, 0.0); the expansion made its 0.0
// as t - t, which is NaN for an infinite t (the microcode gave NaN where the
// IR gave +inf or +0.0).
TEST_F(CampaignFindings, LightingCoefficientsOfAnInfiniteValue) {
    runCases({
        {"an input", VS + "op57 intex0, v0\nmov ep0, v0\nend\n"},
        {"a negated, swizzled input", VS + "op57 r1, -v0.yxwz\nmov intex0, r1\nmov ep0, v0\nend\n"},
        {"a partial write", VS + "mov r1, v1\nop57 r1.xy, v0\nmov intex0, r1\nmov ep0, v0\nend\n"},
    });
}

// The lighting coefficients are computed by the hardware expansion: y^w
// with the hardware logarithm's rounding and w unlimited, x and w 1.0 for
// every value (the microcode gave 0.0 for a NaN), and a source read over
// three cycles while the destination is written. The IR computed y^w with
// another rounding of the logarithm and w limited to [-128, 128]; a source
// in the destination's register (an input that dies there, or the
// destination itself under a partial write) was overwritten before its
// last read; and a register the emitter takes for itself in a program
// whose registers the scheduler bound alone was a register in use.
TEST_F(CampaignFindings, LightingCoefficientsAsTheHardwareComputesThem) {
    runCases({
        {"the power of a swizzled, divided source",
         VS +
             "mov r4, v0\nop57 r1, r4.zw1w_dy\nmov ep0, v0\nmov intex0, r1\nmov intex1, v0\nend\n"},
        {"an input", VS + "op57 r1, v0\nmov ep0, v0\nmov intex0, r1\nmov intex1, v0\nend\n"},
        {"all four components of an input", "ps\nop57 r5, in0\nmov ec0, r5\nend\n"},
        {"an input that dies in the destination's register",
         "ps\nop57 r5, in0\nmov ec0, -r5\nmov ec1, in0\nend\n"},
        {"a sum in the destination's register",
         "ps\nadd r1, in0, c0\nop57 r5, r1\nmov ec0, r5\nend\n"},
        {"written in place over its source",
         "ps\nabs r5, in0\nop57 r5.xyw, r5.yyzw\nmov ec0, in0\nmov ec1, r5\nend\n"},
    });
}

// A partial write of the lighting coefficients whose kept components sit
// in another register (its previous value's): the expansion wrote the
// destination without them, so an if's then-path kept whatever the
// register held.
TEST_F(CampaignFindings, LightingCoefficientsKeepTheirPreviousValue) {
    runCases({
        {"in an if", VS + "mov r3, v0\nifc:5 c11, v0\nop57 r3.yw, v0\nendif\nmov ep0, v0\n"
                          "add intex0, v0, r3\nend\n"},
        {"y and w alone",
         VS + "mov r3, v0\nop57 r3.yw, v0\nmov ep0, v0\nadd intex0, v0, r3\nend\n"},
    });
}

// Loops with a continue. The loop footer's code (the copies that carry the
// loop's values into the next iteration) ran before the footer brought
// continued lanes back, so a lane that continued kept the values of the
// iteration before (a conditional continue ran none of it at all). A loop
// inside an if that tests the hardware predicate only (no if inside it)
// saved and restored a predicate register the if never wrote; and the
// footer brought back the lanes that the region around the loop had left
// off.
TEST_F(CampaignFindings, LoopFooterCodeRunsForContinuedLanes) {
    runCases({
        {"a value written before a conditional continue",
         VS + "loop i1\nmov r4, v0\ncontinuec:2 v0, v0\nendloop\nmov ep0, v0\n"
              "mul intex1, v0, r4\nend\n"},
        {"a conditional continue in a subroutine's loop",
         VS + "mov r0, v1\ncall 1\nmov ep0, r0\nmov intex0, v0\nmov intex1, v0\nend_main\n"
              "label 1\nloop i0\nmov r0, v0\ncontinuec:2 v0, v0\nendloop\nret\nend\n"},
        {"a loop with a continue in an if",
         VS + "mov r2, v0\nmov r4, c1\nifc:4 v0, r2.y\nloop i1\nmov r4, v0\n"
              "continuec:2 v0, v0\nendloop\nendif\nmov ep0, v0\nmul intex1, v0, r4\nend\n"},
        {"a loop with a continue in an else",
         VS + "mov r2, v0\nifc:4 v0, v0\nelse\nloop i1\nmov r2, v1\ncontinue\nendloop\n"
              "endif\nmov ep0, v0\nmov intex0, v0\nmov intex1, r2\nend\n"},
        {"a continue in an if of a loop in an else",
         VS + "mov r3, c14\nmov r0, r3\nifc:2 v0, v0\nelse\nloop i1\nifc:2 v0, r3\n"
              "continue\nendif\nmov r0, v0\nendloop\nendif\nmov ep0, v0\nmov intex0, r0\n"
              "mov intex1, v0\nend\n"},
        {"nested loops in an if of a loop",
         VS + "mov r1, v0\nmov r2, v0\nmov r5, v0\nloop i1\nifc:1 v0, r1.wyxx\nloop i0\n"
              "continuec:2 r5.wwxx, v0\nmov r1, c3\nendloop\nelse\nmov r5, r2\n"
              "mov r2, r1\nendif\nendloop\nmov ep0, r5\nmov intex0, v0\nmov intex1, v0\nend\n"},
        {"a kill in a continued loop in an else",
         "ps\nmov r2, in0\nifc:0 r2.z, in0\nelse\nloop i0\nop55 in0\ncontinue\nendloop\n"
         "endif\nmov ec0, in0\nmov ec1, in0\nend\n"},
    });
}

// Loop-counter-relative constant reads in both halves of one instruction:
// the instruction addresses only its first and second constant sources
// (A, B, C order) relative to the counter, so a scalar half reading c[aL]
// beside a vector move of c[aL] (sources A and B) read the constant at the
// base index; and a scalar half encoded first took the first relative bit
// that the vector half's source A then used.
TEST_F(CampaignFindings, RelativeConstantReadsOfBothHalvesOfAnInstruction) {
    runCases({
        {"a negated component moved by the scalar half",
         VS + "loop i0\nmov r4, c13[aL].y-zyw\nmul r5, v0, r4\nendloop\nmov ep0, v0\n"
              "mov intex0, r5\nend\n"},
        {"the plain component moved by the scalar half",
         VS + "loop i0\nmul r5, v0, c13[aL].y-zy-w\nendloop\nmov ep0, v0\nmov intex0, r5\nend\n"},
        {"added", VS + "loop i0\nadd r5, v0, c13[aL].y-zyw\nendloop\nmov ep0, v0\n"
                       "mov intex0, r5\nend\n"},
    });
}

// A literal read by one half of an instruction puts it in literal mode,
// where every constant source reads the literals: a vector move of c10 beside
// a scalar move of a literal 0.0 read literal 10 instead.
TEST_F(CampaignFindings, LiteralAndConstantReadsOfBothHalvesOfAnInstruction) {
    runCases({
        {"a swizzled constant with a negated and a 0.0 component",
         VS + "mov r2, c10.-wz-y0\nadd ep0, r2.zzxw, v0\nmov intex0, v0\nmov intex1, v0\nend\n"},
    });
}

// An instruction with three loop-counter-relative constant sources (the
// select of a logarithm's expansion reads c[aL] as A, B and C) read its
// third at the base index; the third is now copied into a register first.
TEST_F(CampaignFindings, ThirdRelativeConstantSourceIsReadFromACopy) {
    runCases({
        {"a logarithm of c[aL]", VS + "loop i0\nop58:0 r0, c4[aL]\nendloop\nmov ep0, v0\n"
                                      "mov intex0, v0\nmov intex1, r0\nend\n"},
    });
}

// A scalar operation of a register and a constant (the register-and-constant
// form) reads both of its operands, but only its first was checked when the
// assembler decided whether it may share the vector half's instruction: a
// loop-counter-relative constant as its second operand shared an
// instruction whose first and second constant sources were relative already
// (and was read at its base index); and when the two halves had to go into
// instructions of their own, the scalar's register was not seen to be the
// one the vector half writes, so it read the vector half's result instead
// of the value from before the cycle.
TEST_F(CampaignFindings, ScalarRegisterAndConstantFormReadsBothOperands) {
    runCases({
        {"a ceiling of c[aL] beside a product overwriting its fraction",
         VS + "mov r5, v0\nloop i0\nmov r0.x001, c10_dw\nop11 r5.xz, c8[aL]\n"
              "mul r1, r0, v0\nmov r5.zw, v0\nendloop\nmul ep0, r5, r1\nmov intex0, v0\n"
              "mov intex1, v0\nend\n"},
        {"the same with a reciprocal",
         VS + "mov r5, v0\nloop i0\nmov r0.x001, c10_dw\nop11 r5.xz, c8[aL]\n"
              "op32:0 r1, r0, v0\nmov r5.zw, v0\nendloop\nmul ep0, r5, r1\n"
              "mov intex0, v0\nmov intex1, v0\nend\n"},
        {"c[aL] added beside a vector move of c[aL]",
         VS + "loop i1\nmov r0, c12[aL]\nadd r4, v0, c7[aL]\nendloop\n"
              "dp3 r4.x1_1, v0, r0\nmov ep0, r4\nmov intex1, v0\nend\n"},
        {"a constant and c[aL] in a loop",
         VS + "mov r2, c14\nmov r5, v0\nloop i1\nmov r1, r5\nadd r3.0y0w, r5, r2\n"
              "op99 r5, c3[aL]\nendloop\nop89 r3, r1.x\nmov ep0, r3\nmov intex1, v0\n"
              "end\n"},
    });
}

// A vector move over its own source register split by the scheduler into a
// scalar move of one component and a vector move of the rest, both writing
// that register: the vector part read the component the scalar part had
// written a cycle before (v0.xx-x-z became x, x, -x, --x), so the negate
// was applied twice. Such a split is declined.
TEST_F(CampaignFindings, SplitMoveDoesNotReadWhatItsScalarPartWrote) {
    runCases({
        {"negated components of a dot product's source",
         VS + "mov r2, v0\nmov r3, v1.xxww\ncall 1\nop11 r3.xw, v0\n"
              "dp4 r4, v0.xx-x-z, c12\nmov ep0, r2\nmov intex0, r4\nadd intex1, r3, v0\n"
              "end_main\nlabel 1\nop92 r2, v0\nret\nend\n"},
        {"negated components of a product's source",
         VS + "mov r6, -v0.1\nmov r1, v0\nmov r4, v0.zxww\ncall 1\n"
              "add ep0, r6.1zwx, v1.y\nmul intex1, r4.-z-yxx, r1\nend_main\nlabel 1\n"
              "op98 r0, v0\nret\nend\n"},
    });
}

// Instructions that compute nothing (they write no component; the
// used-component analysis leaves them behind when nothing reads their
// result) kept naming their sources: a value read after a loop only by what
// was left of a cross product was kept as crossing blocks while its own
// source was dropped, and a cosine read only by a discarded export kept
// naming the operand dropped before it. Register allocation stopped on the
// read of the dropped value (error 3).
TEST_F(CampaignFindings, ValueReadOnlyByInstructionsThatComputeNothing) {
    runCases({
        {"a lerp's operand before a loop",
         "ps\nop61:0 r0, in0\nmov r5, r0_inv\nloop i0\nop98 r0, in0\nendloop\n"
         "lerp r3, in0, in0, r5\nmov r0, r2\ncrs ec1.w, r3, in0\nmov ec0, r0\nend\n"},
        {"a scaled value before an if",
         "ps\nmov r1, in0\nmov ec0, in0\nop89 ec1.zw, r1_bx2\nmov ec0, in0\n"
         "ifc:1 in0, in0\nsample:0 r4, in0\nelse\nmov r1, in3\nendif\nmov r5, r1\n"
         "mov ec0, r5\nend\n"},
    });
}

// An export that writes no component kept the loop computing its value
// alive until export lowering removed it; the scheduler then dropped the
// start of the loop body as unread and kept its last instruction, which
// crossed to a phi, reading the dropped value: the microcode read register
// 63 relative to the loop counter, outside the register file.
TEST_F(CampaignFindings, ComputationReadOnlyByAnExportThatWritesNothing) {
    runCases({
        {"a loop's value under nested ifs",
         VS + "ifc:5 v0, v0\nelse\nifc:3 v0, v0\nelse\nloop i1\nop77 r3, v0\nendloop\n"
              "endif\nendif\nop100 intex0.zw, r3, v0, v0\nmov ep0, v0\nmov intex1, v0\nend\n"},
    });
}

// A move of a literal 0.0 encoded first in its slot read the literal, which
// switches the slot's constants to the literals; the dot product joining it
// (it reads the register the move writes, so it could not take a slot of
// its own) then read literal 13 for caller constant 13.
TEST_F(CampaignFindings, ZeroMoveLeavesItsPartnersConstantToIt) {
    runCases({
        {"a reflection beside a move of 0.0",
         VS + "min r2, v0, v1.0yxw\nop82:0 r2.yz, v1.wyww, c13\nmov intex0, r2\nmov ep0, v0\n"
              "mov intex1, v0\nend\n"},
    });
}

// A conditional break whose compare is decided (0 > 0) in the then-arm of a
// per-pixel if: the code after the break's if can no longer run, and the
// outer if's footer, whose phis were still pending, lost them all, so the
// else-arm's write of r3 never reached the loop (ec0 read r3's value from
// before the loop).
TEST_F(CampaignFindings, DecidedBreakKeepsTheOtherArmsValues) {
    runCases({
        {"a decided break beside a write in the else-arm",
         "ps\nmov r3, in0\nloop i1\nifc:0 in0.z, in2.z\nmov r2, in0.0\nbreakc:4 r2, r2\nelse\n"
         "mov r3, in2\nendif\nendloop\nmov ec0, r3\nmov ec1, in0\nend\n"},
        {"the write in a subroutine",
         "ps\nmov r3, in0\nmov r5, in0\nloop i1\nifc:0 in0.z, in2.z\nmov r2, r5.0\n"
         "breakc:4 r2, r2\nelse\ncall 1\nendif\nendloop\nmov r5, r3\nmov ec0, r5\n"
         "mov ec1, in0\nend_main\nlabel 1\nmov r3, in2\nret\nend\n"},
    });
}

// A subroutine called from seven places, with ifs, loops and a loop of its
// own. Its entry's phis are made when a later block of the subroutine first
// reads the caller's value, after the entry's definitions were collected
// for the walks of the other calls: those walks pushed no value for the
// registers, so a register untouched by the subroutine (r5) read as
// undefined after the later calls. And hoisting a loop invariant out of the
// subroutine's loop climbed past the subroutine's entry into the main
// program, in front of a loop after the calls, which the earlier calls do
// not reach (c15_x2 read a product nothing had computed). The program is
// compared end to end and the SSA passes must keep its meaning; a later
// step's check (export lowering, where the exports are written through the
// values a call hands back) is not asserted here.
TEST_F(CampaignFindings, SubroutineWalkedForManyCallsKeepsTheCallersValues) {
    const std::string il =
        VS +
        "mov r0, v0\nmov r1, v0\nmov r3, v0\nmov r4, v0\nmov r5, v0\nifc:2 v0, v0\n"
        "call 1\ncallnz b2, 1\nendif\nifc:3 v0, v0\nifc:4 v0, r4\nifc:1 v0, v0\ncall 1\n"
        "endif\nendif\nendif\ncall 1\ncall 1\nifc:0 r0_dy, v0\nmov r1.0y11, v0\nloop i0\n"
        "continuec:4 v0, v1\nendloop\nifc:0 r0_dw, v0\nmov r1, v0\nendif\nendif\n"
        "ifc:3 r1, v0\nop4 r5, v0\nelse\nop2 r2, v0_inv\nendif\ncall 1\nloop i1\n"
        "callnz b3, 1\ncrs r4.x_1_, r2, r4\nendloop\nmov ep0, r1\nmov intex0, v0\n"
        "mov intex1, v0\nend_main\nlabel 1\nif b3\nif b3\nmov r3, c9\nendif\n"
        "op56 r0.x101_d2, v1\nendif\nifc:4 r5, r0.z\nloop i1\ndp3 r4.y_d4, c5_dw, v0\n"
        "op61:0 r1.0y__, v1\nloop i1\nexp r3, r4.xz0x\nop82:0 r2, r1, r1\n"
        "clamp r4, r0_inv, c15_x2, r4\nendloop\nbreakc:4 v1, r3\nendloop\nmov r3.yw, v0\n"
        "else\nop33 r4.z, v0, r3.wzyy_bx2, v0\nendif\nret\nend\n";
    const std::vector<uint32_t> tokens = iltest::assembleIl(il);
    const gputest::Comparison result = gputest::compareProgram(instance_, tokens);
    EXPECT_EQ(result.firstProblem(), "") << result.listing;
    const std::string step = gputest::firstStepChangingMeaning(instance_, tokens);
    EXPECT_EQ(step.find("step runSsaPasses"), std::string::npos) << step;
}

// A pixel program with two subroutines, each called from several places
// (a conditional call, calls in loops). Subroutine 1 expands op70 into
// copies of in0 that it reads in the same block; move propagation gives
// the copies in0's declaration, an instruction of ENTRY, stacked by the
// subroutine's walk. The reads went through a phi at the subroutine's
// entry as if the value came from the caller, and that phi's source for
// the first call (where the caller had not written the temporaries) was
// nothing. A stacked value now holds in the routine whose walk stacked it.
// The SSA passes must keep the program's meaning; the end-to-end difference
// this program still shows lies behind register allocation and is not
// asserted here.
TEST_F(CampaignFindings, SubroutineCopiesOfAnInputAreReadAsTheInput) {
    const std::string il =
        "ps\nmov r7, in0.1\nmov r0, in0\nmov r2, in0\nmov r3, in0\nmov r4, in0\nmov r5, in0\n"
        "mov a0, r7\ncallnz b1, 1\nloop i1\ncall 1\nendloop\nmov r3, r1\ncall 2\n"
        "callnz b1, 2\nloop i0\ncall 2\nifc:1 in0, in0\nop51 r3, r5\ncontinue\nendif\n"
        "endloop\nmov ec0, r3\nend_main\nlabel 1\nifc:3 r5_dy, in0\nifc:3 in0, r2\n"
        "op70 r3, in0, in0\nop5 r4, in0\nendif\nop4 r2.x1_0, r4\nendif\nifc:4 in0, in0\n"
        "op2 r5, in0\nmov r1, r3\nelse\nmov r1, in0\nop2 r5.y_d4, in0\nendif\nop30 r3, in0\n"
        "ret\nlabel 2\nifc:5 in0, in0\nifc:4 c7_x2, in0\nop82:1 r1, in0, in0\nendif\nendif\n"
        "loop i0\nif in0\nop30 r5, c12\nendif\nifc:4 r0.w_inv, in0\nmov r0, r1.wyzz\nelse\n"
        "op95:0 r4, in0, in0, c6\nclamp r0, r2, in2_bias_x2, in0\nendif\nop57 r2_x4, in0\n"
        "endloop\nifc:3 r2.y_inv, in0\nifc:4 r1.w_bias, in0\nmov r2, in0\nendif\nelse\n"
        "op57 r5, r3.yyxy\nendif\nop2 r3.yzw, r4.y\nifc:5 r5, in2.x\n"
        "op82:1 r4.yzw, c4.yzw0, c11[a0.y]_abs\nendif\nret\nend\n";
    const std::vector<uint32_t> tokens = iltest::assembleIl(il);
    const std::string step = gputest::firstStepChangingMeaning(instance_, tokens);
    EXPECT_EQ(step.find("step runSsaPasses"), std::string::npos) << step;
}

// A conditional continue whose condition is known. Folding the if took its
// header out of the dominator tree without handing on the blocks it
// dominated besides its branches: the loop footer, joined by the continue
// and by the code after the if, was never walked, so the loop header's phis
// lost their back-edge value (a value read after the loop named a phi that
// no longer existed, and the microcode kept the value from before the
// loop).
TEST_F(CampaignFindings, KnownContinueKeepsTheLoopsBackEdgeValues) {
    const std::string CALLS = "end_main\nlabel 1\n";
    runCases({
        {"a continue that never runs, in a subroutine's loop",
         VS + "mov r6, v0.1\nmov r5, v0\ncall 1\nmov ep0, r5\nmov intex0, v0\nmov intex1, v0\n" +
             CALLS + "loop i1\nifc:1 -r6, r6\ncontinue\nendif\nmov r5, c7\nendloop\nret\nend\n"},
        {"a swizzled value moved after a continue that never runs",
         VS +
             "mov r6, v0.1\nmov r7, v0.1\nmov r1, v0\ncall 1\nadd ep0, v0, r1\n"
             "mov intex0, v0\n" +
             CALLS +
             "loop i1\nifc:4 r7, r6_inv\ncontinue\nendif\nmov r1, r1.zwxw\nendloop\n"
             "ret\nend\n"},
        {"a conditional continue in an if",
         VS + "mov r0_sat, v0\nloop i1\nifc:5 r0, v1.0yxy\ncontinuec:3 v0, v0\nendif\n"
              "mov r2, v0\nendloop\nmov r3, r2\nmov ep0, v0\nmov intex0, v0\nmov intex1, r3\n"
              "end\n"},
        {"a conditional continue on one register",
         "ps\nmov r7, in0.1\nmov r2, r7\nloop i0\nmov r0, in0\ncontinuec:5 r2, r2\nendloop\n"
         "add ec0, in0, r0.xzy1\nmov ec1, in0\nend\n"},
        {"a continue after lighting coefficients",
         VS + "mov r4_sat, v0\nmov r3, r4\nloop i1\nop57 r2, v0\nifc:2 -r2, r3\ncontinue\n"
              "endif\nendloop\nmov ep0, v0\nmov intex0, v0\nmov intex1, r2\nend\n"},
        {"a conditional continue on constant components",
         VS + "mov r2, v0\nloop i0\nmov r0.x00_, v0\nmov r4, v0\n"
              "continuec:3 r0.zw0w, r2_sat\nendloop\nmov ep0, v0\nmov intex0, r4\n"
              "mov intex1, v0\nend\n"},
        {"a conditional continue on a saturated register in a subroutine",
         VS + "mov r6, v0.1\nmov r2, v0\ncall 1\nmov ep0, v0\nmov intex0, r2\nmov intex1, v0\n" +
             CALLS + "loop i0\nop98 r0, v0\ncontinuec:1 r1_sat, -r6\nendloop\nret\nend\n"},
        {"a constant moved before a conditional continue in a subroutine",
         VS + "mov r7, v0.1\nmov r4, v0\ncall 1\nmov r2, r4\nmov ep0, r2\nmov intex1, v0\n" +
             CALLS + "loop i0\nmov r4, c3\ncontinuec:4 r7, r2.0wxz\nendloop\nret\nend\n"},
        {"a conditional continue on a scaled register",
         "ps\nmov r7_x8, in0.1\nmov r3, in0\nop57 r0, in0\nmov r1, r7\nloop i0\n"
         "add r2, in0, in0\ncontinuec:2 r0, r1\nendloop\nifc:3 r2, in0\nmov r3, r3.z\nendif\n"
         "mul ec0, in0, r3\nmov ec1, in0\nend\n"},
        {"a conditional continue in an else",
         "ps\nmov r6, in0.1\nmov r2, in0\ncall 1\nmov ec0, r2\n" + CALLS +
             "loop i0\nifc:4 r6, r6\nmov r2, c5\nelse\ncontinuec:1 in0, in0\nendif\nendloop\n"
             "ret\nend\n"},
        {"a conditional continue in a then-branch",
         VS +
             "mov r7, v0.0\nmov r0, v0\ncall 1\ndp3 r1, v0, r0\nmov ep0, v0\nmov intex0, r1\n"
             "mov intex1, v0\n" +
             CALLS +
             "loop i1\nifc:4 r7, r7\nmov r3, v0\ncontinuec:1 v0, v0\nendif\nendloop\n"
             "mov r0, r3\nret\nend\n"},
    });
}

// A continue in the else-arm of an if in a loop, behind an if decided
// against it (a compare of r1.y with itself, r1.y written 0.0; a compare of
// 1.0 with v0.x * 0.0 once the product folds to 0.0). The loop footer, dominated by the outer if, was
// walked before the then-arm's join that became its only predecessor, and
// had no phis yet: the loop header's back edge took the register's value
// from before the if, so the loop never saw the then-arm's write.
TEST_F(CampaignFindings, LoopFooterLeftWithoutItsContinueKeepsTheBackEdgeValues) {
    runCases({
        {"a swizzled move in the then-arm",
         VS + "mov r0, v0\nmov r5, v0\nmov intex1, v0\nmov r1.10_w, v0\nloop i1\nif v0\n"
              "mov r0, r5.yyyz\nelse\nifc:0 r1.y, r1.y\ncontinue\nendif\nendif\nendloop\n"
              "mov intex0, v0\nmov ep0, v0\nadd intex1, v0, r0\nend\n"},
        {"a product written in the else-arm before the continue",
         VS + "mov r2, v0\nmov r5, v0\nloop i0\nif v0\nelse\nmul r2, v0, v1.0\n"
              "ifc:2 r2, r5.1wxz\ncontinue\nendif\nendif\nendloop\nmov ep0, v0\n"
              "mov intex0, v0\nadd intex1, v0, r2\nend\n"},
    });
}

// A constant read through the outer loop's counter, copied in the outer
// loop's body and read in an inner loop: copy propagation put the indexed
// read into the reader, where the microcode's loop counter is the inner
// loop's. The copy now stays in its block and carries the value. After the
// inner loop the counter is the outer loop's again.
TEST_F(CampaignFindings, ReadsIndexedByAnOuterLoopCounterStayInTheOuterLoop) {
    runCases({
        {"read in the inner loop",
         VS + "mov r4, v0\nloop i1\nmov r0, c12[aL]\nloop i0\ncrs r4, r4, r0\nendloop\n"
              "endloop\nmov ep0, r4\nmov intex0, v0\nend\n"},
        {"read after the inner loop, through the outer counter again",
         VS + "mov r4, v0\nloop i1\nmov r0, c12[aL]\nloop i0\nadd r4, r4, v1\nendloop\n"
              "add r4, r4, r0\nendloop\nmov ep0, r4\nmov intex0, v0\nend\n"},
    });
}

// An output written through a phi: export lowering made each of the phi's
// sources write the output where it is defined, which leaves the phi's
// value only if on the way into each edge that edge's source is written
// last. Sources of one block (a loop's value hoisted beside its entry
// value, a callnz's value beside the value from before it), an edge's
// source written before the other's (the value before an if, where the
// then-branch's source stood in a block that ran on both ways), and kept
// channels written before the loop's entry value all left the wrong value.
// So did a source that is a move in a then-branch: it handed its write on
// to the value it copies, which stood in front of the if and ran on both
// ways. And so did a partial write in an else-arm whose kept channels come
// from a value written in front of the if, after the then-arm's source (a
// value from before a loop): that kept value ran on the then-arm's way too.
TEST_F(CampaignFindings, PhiSourcesWriteTheOutputInEdgeOrder) {
    const std::string CALLS = "end_main\nlabel 1\n";
    runCases({
        {"a loop's value hoisted beside its entry value",
         VS + "mov r2, c9\nmov r5, c0\nloop i0\nmov r5, r2\nendloop\nmov ep0, v0\n"
              "mov intex0, r5\nmov intex1, v0\nend\n"},
        {"a partial write in a loop", VS + "mov r6, v0.1\nmov r3, r6\nloop i0\nmov r3.x111, v0\n"
                                           "endloop\nmov ep0, v0\nmov intex1, r3\nend\n"},
        {"a conditional call's value",
         VS +
             "mov r6, v0.1\nmov r5, c14\ncallnz b1, 1\nmov ep0, v0\nmov intex0, r5\n"
             "mov intex1, v0\n" +
             CALLS + "mov r5, r6\nret\nend\n"},
        {"a call's value and a conditional call's",
         VS +
             "mov r7, v0\nmov r0, v0\ncall 1\nmov r5, r7.yyxz\ncallnz b2, 1\nmov ep0, v0\n"
             "mov intex0, r5\nmov intex1, v0\n" +
             CALLS + "mov r5, -r0\nret\nend\n"},
        {"a value computed in an if and in a call",
         VS +
             "call 1\nifc:4 v0, v0\nop98 r1, v0\nendif\nmov ep0, v0\nmov intex0, v0\n"
             "mov intex1, r1\n" +
             CALLS + "op98 r0, v0\nret\nend\n"},
        {"a value moved in an else",
         VS + "mov r6, v0.1\nmov r6.z, v0\nmov r2, v0.x1xy\nifc:1 v0, v0\nelse\nmov r2, r6\n"
              "endif\nmov ep0, v0\nmov intex0, v0\nmov intex1, r2\nend\n"},
        {"an absolute value moved in a then-branch",
         VS + "abs r1, v0\nmov r2, c4\nifc:0 v0, v0\nmov r2, r1\nendif\nmov ep0, v0\n"
              "mov intex1, r2\nend\n"},
        {"a swizzled move in a then-branch",
         VS + "mov r0, v1.ywx1\nop98 r2, v0\nifc:5 v0, v0\nmov r4, r0.zwzz\nendif\n"
              "mov ep0, v0\nmov intex0, v0\nmov intex1, r4\nend\n"},
        {"a partial write in an else-arm keeping a value from in front of the if",
         VS +
             "call 1\nloop i0\nmov r5, v0\nendloop\nmov r2, v1.wywx\nif v0\ncall 1\nelse\n"
             "op70 r2.z, v0, r5\nendif\nmov ep0, v0\nmov intex1, r2\n" +
             CALLS + "op98 r1, v0\nret\nend\n"},
    });
}

// Lighting coefficients of a value computed in another block (before an
// if, in a subroutine, before a loop): the coefficients were marked as
// crossing blocks in place of their source, so the source was bound as a
// value of its own block and, with no reader there, dropped (the
// expansion read a register nothing wrote).
TEST_F(CampaignFindings, LightingCoefficientsOfAValueOfAnotherBlock) {
    const std::string CALLS = "end_main\nlabel 1\n";
    runCases({
        {"in an if, of a subroutine's value",
         VS +
             "mov r1, v0\nmov r3, v0\ncall 1\ncall 1\nifc:0 v0, v0\nop57 r3, r1\nendif\n"
             "mov ep0, r3\n" +
             CALLS + "mov r1, r3\nmov r1_sat, v0\nret\nend\n"},
        {"in an if, of a swizzled partial write",
         VS +
             "call 1\nmov r2.1_zw, v0\nmov r0, r2.yzxz\nifc:4 v0, v0\nop57 r5, r0\nendif\n"
             "call 1\nmov ep0, r5\nmov intex0, v0\nmov intex1, v0\n" +
             CALLS + "ifc:0 v0, v0\nmov r5, v0\nendif\nmul r2, v0, v0\nret\nend\n"},
        {"in an if of a subroutine, of a distance",
         VS +
             "mov r4, v0\nifc:0 v0, v0\nelse\ncall 1\nendif\ndist r1, v0, v0\ncall 1\n"
             "mov ep0, v0\nmov intex0, r4\nmov intex1, v0\n" +
             CALLS + "ifc:3 v0, v0\nop57 r4._yzw, r1\nendif\nret\nend\n"},
        {"in an if, of absolute values",
         VS + "abs r0, v0\nabs r1, c4\nabs r3, v0\nifc:2 r3.z, r1\nop57 r2, r0\nendif\n"
              "mov ep0, v0\nmov intex0, r2\nmov intex1, v0\nend\n"},
        {"in a loop", VS + "abs r1, v0\nmov r2, v0\nmov r5, v0\nifc:3 r5.yyxx, v0\nloop i1\n"
                           "nrm:0 r3, r2\nop57 r2.xyw, r1\nendloop\nelse\nloop i1\nexp r2, r1\n"
                           "endloop\nmov r3, r2\nendif\nmov ep0, v0\nmov intex0, v0\n"
                           "mov intex1, r3\nend\n"},
        {"after a call, of a saturated value",
         VS +
             "mov r2, v0\nmov r4, v0\nmov r0_sat, v0\ncall 1\nop57 r2, r0\nmov ep0, v0\n"
             "mul intex0, v0, r4\nmov intex1, r2\n" +
             CALLS + "mov r3, r0.xzzy\nifc:2 v0, r2_dy\nelse\nmov r4, r3\nendif\nret\nend\n"},
        {"in a subroutine called in a loop",
         VS +
             "mov r0, v0\ncall 1\nloop i1\nmov r1, v0\ncall 1\nendloop\nmov ep0, v0\n"
             "mul intex0, v0, r1\nmov intex1, v0\n" +
             CALLS +
             "ifc:0 v0, r0.wxyx\nelse\nifc:3 r1, v0\nop57 r0, c6_x2\nendif\nendif\n"
             "ret\nend\n"},
        {"in a subroutine conditionally called in a loop",
         VS +
             "mov r0, v0\nmov r1, v0\nmov r2, v0\nmov r4, c5\ncall 1\nloop i0\n"
             "mov r2.x101, r4\ncallnz b1, 1\nendloop\nmov ep0, r0\nmov intex0, v0\n"
             "mov intex1, v0\n" +
             CALLS + "ifc:1 r1, v0\nop57 r1, r2\nmov r0, v0\nendif\nret\nend\n"},
        {"in a subroutine, of a saturated value",
         VS +
             "mov r0, v0\nmov r4, v0\nif v0\ncall 1\nendif\nmov r0_sat, v0\ncallnz b3, 1\n"
             "if v0\nloop i0\nbreakc:2 v0, r4\nendloop\nendif\nmov ep0, v0\nmov intex0, v0\n"
             "mov intex1, v0\n" +
             CALLS + "op57 r4, r0\nret\nend\n"},
    });
}

// The folds that take +0.0 and -0.0 as one (-(+0.0) read as +0.0, x * 1.0
// -> x and x * 2^k -> a shift on the zero-factor multiply, a negate pushed
// into such a multiply, an abs dropped from a value known not negative)
// change the sign of a zero, and what follows turns that sign into more: a
// reciprocal or a reciprocal square root the infinity of the other sign,
// then a saturate 0.0 against 1.0, a sum NaN against an infinity, a compare
// the other branch. Compiled with just those folds left out each program
// agrees, so every difference is explained as a zero-sign fold, not only
// those in the sign bit.
TEST_F(CampaignFindings, ZeroSignFoldsExplainWhatFollowsFromTheSign) {
    const std::vector<FoundCase> cases = {
        {"a saturated reciprocal square root of -(+0.0)",
         "ps\nmov r5, in0\nmov r5, r5.1\nop49 r2, r5\nrsq:0 r0, -r2\nmov ec0, r0_sat\n"
         "mov ec1, in0\nend\n"},
        {"a negated divisor, divided by z",
         "ps\nop32:0 r1, in0, -in2_dz\nmov ec0, in0\nadd ec1, in0, r1.y\nend\n"},
        {"a negated divisor, divided by y",
         VS + "op32:0 r5, v0, -v1_dy\nmov ep0, v0\nadd intex1, v0, r5\nend\n"},
        {"a negated divisor, divided by w, then a logarithm",
         VS + "mov r1, v0\nop32:0 r4, v0, -r1.w_dw\nop60:0 r4, r4.z\nmov ep0, r4\n"
              "mov intex0, v0\nend\n"},
        {"a negated normal's reciprocal square root",
         VS + "nrm:0 r2, v0\nmov r1, -r2\nrsq:0 r2, r1\nmov r1, r2\n"
              "lerp intex0, v0.-wz-zy, v0, r1\nmov ep0, v0\nend\n"},
        {"a saturated opcode 12 of a divided source",
         "ps\nmov r2, in0\nmov r5, in0\nmov r3_sat, in0\nop5 r5.w, -r3\n"
         "op12 r2_sat, in0, r5.ywxw_dy\nmov ec0, in0\nmov ec1, r2\nend\n"},
        {"the absolute value of a saturated value",
         VS + "mov r5_sat, v1.z\nrsq:0 r0, r5_abs\nadd ep0, r0, v0\nmov intex0, v0\nend\n"},
        {"a reciprocal square root of -(+0.0) added",
         VS + "mov r7, v0.0\nrsq:0 r2, -r7\nmov ep0, v0\nadd intex0, v0, r2\n"
              "mov intex1, v0\nend\n"},
        {"a reciprocal of opcode 5 of a zero",
         VS + "op5 r4, c7.xxz0\nrcp:0 r3, r4\nmov ep0, v0\nadd intex0, r3, v0\n"
              "mov intex1, v0\nend\n"},
        {"a reciprocal of opcode 82 crossed in a loop",
         VS + "mov r3, v0\nop82:1 r3, r3.0, c7.zzw0\nrcp:0 r3, r3\nloop i1\n"
              "crs r0.0yz1, r3, v0\nmov r3.xw, v0\nendloop\nmov ep0, v0\nmov intex0, v0\n"
              "mul intex1, v0, r0\nend\n"},
        {"a quotient compared in a subroutine",
         VS + "mov r2, v0\nmov r5_d2, v0\nop32:0 r0, c5.ww0z, -r5\ncall 1\nmov ep0, r2\n"
              "mov intex0, v0\nmov intex1, v0\nend_main\nlabel 1\nifc:2 v0, r0\n"
              "mov r2, v0.yzyy\nendif\nret\nend\n"},
        {"a saturated quotient of a doubled value",
         VS + "mov r5, v0\nmov r4, r5.wzyw_x2\nop32:0 r2_sat, v0, -r4\ncall 1\n"
              "add ep0, v0, r4\nmov intex0, v0\nend_main\nlabel 1\nmov r4, r2\nret\nend\n"},
        {"a quotient by w = 1.0 (x * 1.0 -> x)",
         VS + "op32:0 r5, v0, v1.yzx1_dw\nmul ep0, v0, r5\nmov intex0, v0\nmov intex1, v0\n"
              "end\n"},
        {"a product with opcode 49's 1.0, divided (x * 1.0 -> x in the shift folding)",
         VS + "op57 r1, v0\nmul r0, v0, r1.x\nmov r2, r0_dw\nmov ep0, v0\n"
              "mul intex1, v0, r2\nend\n"},
        {"a matrix row of (0, 0, 1) taken as the component",
         VS + "mov r7, v0.1\nmov r3, v0\nmov r5.0yz_, r7.y0w0\nmatrix:3 r3, r5, v0\n"
              "mov ep0, v0\nmov intex0, v0\nmov intex1, r3\nend\n"},
        {"a zero factor's component recorded with its own sign",
         VS + "mov r7, v0.0\nmov r7.y_x8, v0.1\nmov r3_d8, r7\nop32:0 r1, -r3_sat, v0\n"
              "add ep0, v0, r1\nmov intex0, v0\nmov intex1, v0\nend\n"},
    };
    runZeroSignCases(cases, ZeroSignEffect::WHAT_FOLLOWS);
}

// The multiply of an inverted source distributed, a * (1 - c) -> a - a * c,
// and a zero-sign fold before it together: -(+0.0) read as +0.0 gives a
// reciprocal's +inf for -inf, and the distributed multiply makes of that
// NaN where the IR's product is an infinity. Neither rewrite alone explains
// the difference; left out together (the classes are tried so), the
// program agrees.
TEST_F(CampaignFindings, DistributedMultiplyOfAZeroSignFoldsInfinity) {
    const std::string il = VS +
                           "mov r2.0y_0, v0\nop5 r5, r2\nop32:0 r1, v0, r5\ncrs r3, c10_inv, r1\n"
                           "mov ep0, v0\nmov intex0, v0\nadd intex1, v0, r3.z\nend\n";
    const std::vector<uint32_t> tokens = iltest::assembleIl(il);
    gputest::expectExplainedBy(instance_, tokens, gputest::AllowedDifference::SIGNED_ZERO_FOLDING);
    EXPECT_NE(gputest::compareProgram(instance_, tokens, {}, gputest::Folding::ZERO_SIGNS_KEPT)
                  .firstProblem(),
              "");
    EXPECT_EQ(
        gputest::compareProgram(instance_, tokens, {{OPTION_INCREMENT_TO_MULTIPLY_ADD, false}},
                                gputest::Folding::ZERO_SIGNS_KEPT)
            .firstProblem(),
        "");
}

// A kill is a difference of a row like a component's: explained by a class
// when the compile without the class's rewrite agrees on it. Here the
// normalisations' chain of products is regrouped (option 36), x * rsq *
// 0.125 to rsq * (x * 0.125), and a denormal x underflows in one order and
// not in the other: the microcode kills a pixel the IR keeps. The rows
// after the kill are compared as well.
TEST_F(CampaignFindings, KillDifferenceOfARegroupedProductIsExplained) {
    const std::string il =
        "ps\nnrm:0 r3.x011_d8, in2.xxzw\nnrm:0 r3, -r3\nop55 r3\nmov ec0, in0\nmov ec1, in0\nend\n";
    const std::vector<uint32_t> tokens = iltest::assembleIl(il);
    gputest::Comparison result = gputest::compareProgram(instance_, tokens);
    EXPECT_EQ(result.failure, "");
    ASSERT_FALSE(result.differences.empty());
    EXPECT_TRUE(result.differences[0].kill);
    EXPECT_EQ(result.firstProblem(), result.differences[0].text());
    const std::vector<gputest::ExplainedDifference> explained =
        gputest::takeAllowedDifferences(instance_, tokens, result);
    EXPECT_EQ(result.firstProblem(), "") << result.listing;
    ASSERT_FALSE(explained.empty());
    for (const gputest::ExplainedDifference& e : explained)
        EXPECT_EQ(e.allowed, gputest::AllowedDifference::CONSTANTS_REGROUPED);
}

// A subroutine of x - 0.5 + 0.5 (opcode 84 of a biased source) called
// twice: the two copies hold the pair of leaves -0.5 and 0.5, and the
// reassociation that shares it (option 27) computes x + (-0.5 + 0.5),
// which keeps a denormal x that (x - 0.5) + 0.5 turns into 0.0. The
// difference is named by its own class (the constants' regrouping, option
// 36, makes the same difference without it), and without both the
// program agrees.
TEST_F(CampaignFindings, PairSharedByTwoChainsIsExplained) {
    const std::vector<uint32_t> tokens =
        iltest::assembleIl(VS +
                           "mov r3, v0\nmov r5, v0\ncallnz b1, 1\nmov r3, c14\ncallnz b3, 1\n"
                           "mov ep0, v0\nmov intex0, v0\nmov intex1, r5\nend_main\nlabel 1\n"
                           "op84 r5, r3_bias\nret\nend\n");
    gputest::expectExplainedBy(instance_, tokens,
                               gputest::AllowedDifference::SHARED_PAIR_REASSOCIATED);
    const gputest::Comparison without =
        gputest::compareProgram(instance_, tokens, {{27, false}, {36, false}});
    EXPECT_EQ(without.firstProblem(), "") << without.listing;
}

// The zero-factor multiply-add of a unit factor taken as a sum, x * 1.0 + c
// to x + c (or x * -1.0 + c to c - x): the product of a zero is +0.0
// whatever its sign, so for x = c = -0.0 the IR's sum is +0.0 where the
// microcode's is -0.0. The rewrite changes nothing but that sign: compiled
// with zero signs kept, each program agrees.
TEST_F(CampaignFindings, MultiplyAddOfAUnitFactorKeepsTheProductsZero) {
    const std::vector<FoundCase> cases = {
        {"a negated product plus a negated constant",
         VS + "mov r6, v0.1\nmov r5, v0\nmad intex1, -r5, r6, -c11\nmov ep0, v0\nend\n"},
        {"a blend with a weight of -1.0",
         "ps\nmov r6, -in0.1\nlerp r1, r6, in0, in0\nmov ec0, in0\nmov ec1, r1\nend\n"},
        {"opcode 82 of a unit vector",
         "ps\nmov r7, in0.1\nmov r5, c14.wxww\nmov r0, r7\nop82:0 r3, r5.zzxz, r0\n"
         "mov ec0, r3\nmov ec1, in0\nend\n"},
    };
    runZeroSignCases(cases, ZeroSignEffect::SIGN_BIT_ONLY);
}

// The absolute value is max(x, -x), and the maximum of two equal zeros is
// its first operand: for x = -(+0.0) the IR gives -0.0. The rewrites that
// take it as |x| (the negated pair, the sign classes of a saturated or
// compare result, the constant pair by its register's sign) give +0.0, and
// nothing else: compiled with zero signs kept, each program agrees.
TEST_F(CampaignFindings, AbsoluteValueOfANegatedZeroKeepsTheMaximumsSign) {
    const std::vector<FoundCase> cases = {
        {"of a saturated input",
         "ps\nmov r1_sat, in0\nabs r4, -r1\nmov ec0, r4\nmov ec1, in0\nend\n"},
        {"in place of a saturated input",
         VS + "mov r5_sat, v0\nabs r5, -r5\nmov ep0, r5\nmov intex0, v0\nmov intex1, v0\nend\n"},
        {"of a compare made in a subroutine",
         VS + "mov r5, v0\ncall 1\nabs r1, -r5\nmov ep0, r1\nmov intex1, v0\nend_main\n"
              "label 1\nop86:0 r5, v0, v0\nret\nend\n"},
        {"of constant zeros and a one",
         VS + "mov r7, v0.0\nmov r7.w, v0.1\nabs intex0, -r7\nmov ep0, v0\nmov intex1, v0\nend\n"},
    };
    runZeroSignCases(cases, ZeroSignEffect::SIGN_BIT_ONLY);
}

// Two more rewrites that change nothing but the sign of a zero: a select
// of a value and its negation taken as the absolute value (x > 0.0 ? x : -x
// is -0.0 for x = +0.0, x >= 0.0 ? x : -x is -0.0 for x = -0.0), and
// x * y + 0.0 taken as x * y (the sum is +0.0 where the product is -0.0).
// Compiled with zero signs kept, each program agrees.
TEST_F(CampaignFindings, SelectOfANegatedPairAndZeroAddendKeepTheZerosSign) {
    const std::vector<FoundCase> cases = {
        {"x > 0.0 ? x : -x of a saturated input",
         VS + "mov r1_sat, v0\nop13:3 r2, r1, r1, -r1\nmov ep0, v0\nmov intex0, r2\nend\n"},
        {"-x >= 0.0 ? -x : x of a saturated input",
         VS + "mov r1_sat, -v0\nop13:2 r2, -r1, -r1, r1\nmov ep0, v0\nmov intex0, r2\nend\n"},
        {"a negated product plus zero",
         VS + "mov r7, v0.0\nmad r1, -v0, v1, r7\nmov ep0, v0\nmov intex0, r1\nend\n"},
    };
    runZeroSignCases(cases, ZeroSignEffect::SIGN_BIT_ONLY);
}

// The lighting coefficients' y is x when x > 0.0, else +0.0: constant
// folding gives +0.0 for x = -0.0. The expansion took the maximum of x and
// +0.0, which answers -0.0 itself, and the IR run followed it: a folded
// program exported +0.0 where the IR gave -0.0.
TEST_F(CampaignFindings, LightingCoefficientsOfANegativeZero) {
    runCases({
        {"a negated zero", VS + "mov r7, v0.0\nop57 intex0, -r7\nmov ep0, v0\nend\n"},
        {"into a temporary",
         VS + "mov r7, v0.0\nop57 r4, -r7\nmov ep0, v0\nmov intex0, v0\nmov intex1, r4\nend\n"},
        {"in a subroutine",
         VS + "mov r7, v0.0\nmov r2, v0\ncall 1\nmov ep0, r2\nmov intex0, v0\nend_main\n"
              "label 1\nop57 r2, -r7\nret\nend\n"},
        {"of an input", "ps\nop57 r5, -in0\nmov ec0, r5\nend\n"},
    });
}

// A gradient of a negated or absolute source, or into a saturated
// destination: the gradient fetch kept the modifier, which a fetch does not
// apply (it reads its register and writes its result as they are), so the
// microcode took the gradient of the value without it, or left it
// unclamped. Such a source now goes through a copy that applies the
// modifier, and such a result through a saturating move.
TEST_F(CampaignFindings, GradientOfAModifiedSourceAppliesTheModifier) {
    runCases({
        {"a saturated horizontal gradient", "ps\nop37 r0_sat, in0\nmov ec0, r0\nend\n"},
        {"a saturated vertical gradient into an export",
         "ps\nop38 ec1_sat, in0\nmov ec0, in0\nend\n"},
        {"a saturated gradient a loop exit tests",
         "ps\nop37 r0_sat, in0\nloop i0\ncontinuec:2 in3.y, r0\nop55 in0\nendloop\n"
         "mov ec0, in0\nend\n"},
        {"a negated input", "ps\nop38 r2, -in3\nadd ec0, in0, r2\nmov ec1, in0\nend\n"},
        {"an absolute temporary", "ps\nsub r1, in0, in1\nop37 r2, r1_abs\nmov ec0, r2\nend\n"},
        {"a negated widths source", "ps\nop51 r2, -in1.yxwz\nmov ec0, r2\nend\n"},
        {"in a subroutine",
         "ps\nmov r4, in0\ncall 1\nmov ec0, in0\nadd ec1, in0, r4\nend_main\nlabel 1\n"
         "mov r3, in0\nop38 r4, -r3\nret\nend\n"},
    });
}

// Two gradients of different values: the halves of a gradient pair share a
// computation (same opcode, source and fetch words; the key leaves out the
// write mask), so the zw half took the xy half's values, which it never
// computed; those unset values then matched the zw half of the other
// gradient, and the second gradient's zw read the first one's source.
TEST_F(CampaignFindings, GradientHalvesOfDifferentValuesStayApart) {
    runCases({
        {"two vertical gradients",
         "ps\nop38 r5, c4.x\nop38 r3, in1.x\nmov ec0, in0\n"
         "mov ec1, r3\nend\n"},
        {"a vertical, then a horizontal gradient",
         "ps\nop38 r3, c15.w\nmov r5, in1.x\nop37 r1, r5\nmov ec0, in0\nmov ec1, r1\nend\n"},
        {"two horizontal gradients of one register's components",
         "ps\nmov r0, in0\nmov r4, r0.x1xz\nop37 r5, r4.z\nop37 r4, in0.z\nmov ec0, r4\n"
         "mov ec1, in0\nend\n"},
        {"in a subroutine",
         "ps\nmov r0, in0\nmov r4, in0\ncall 1\nmov ec0, in0\nmul ec1, in0, r0\nend_main\n"
         "label 1\nop38 r5, r4.y\nmov r1, in1.yxxy\nop37 r0, r1.yzyy\nret\nend\n"},
    });
}

// A loop whose body is invariant: the body's value was hoisted out of the
// loop, leaving a move of it in the loop, and export lowering made the
// hoisted instruction write the output itself, in front of the loop's
// entry value, which then overwrote it (the output held the entry value
// whether the loop ran or not). A copy reached through a phi now hands its
// write on only within its own block.
TEST_F(CampaignFindings, LoopValueHoistedOutOfTheLoopIsWrittenAfterTheEntryValue) {
    runCases({
        {"a pixel determinant",
         "ps\nmov r5, c10\nloop i1\nop30 r5, in0\nendloop\nmov ec0, in0\nmov ec1, r5\nend\n"},
        {"a vertex determinant",
         VS + "mov r7, v0.1\nmov r1, r7\nloop i0\nop30 r1, v0\nendloop\nmov ep0, v0\n"
              "mov intex0, r1\nend\n"},
    });
}

// Two partial writes of a maximum were merged into one instruction as if
// the maximum were commutative: max(-a, a) in some components and
// max(a, -a) in the others became max(a, -a) in all of them. The maximum
// of two equal zeros is its first operand (and of a NaN its other one), so
// the merged components took the other zero's sign.
TEST_F(CampaignFindings, PartialWritesOfExchangedMaximumsStayApart) {
    runCases({
        {"absolute values of a negated and a plain input",
         VS + "abs r1, -v0\nabs r1.xz, v0\nmov ep0, v0\nmov intex0, v0\nmov intex1, r1\nend\n"},
        {"minimums of a negated pair",
         VS + "min r2, v1, -v1\nmin r2.xw, -v1, v1\nmov ep0, v0\nmov intex0, r2\nend\n"},
        {"maximums of a negated copy",
         VS + "mov r3, -v0\nmax r1, r3, v0\nmax r1.yw, v0, r3\nmov ep0, v0\nmov intex0, r1\nend\n"},
    });
}

// An if that tests a register other than a boolean constant (an input, a
// temporary) was compiled as a jump on the boolean constant of the
// register's number: the microcode took the branch by that constant where
// the IR tests the register's value against 0.0. The register's first
// selected component is now tested for each vertex or pixel.
TEST_F(CampaignFindings, IfOnARegisterTestsItsValue) {
    runCases({
        {"a swizzled move in an if on an input",
         VS + "mov r3, v0\nmov r4, v0\nif v0\nmov r3, r4.xzyy\nendif\nmov ep0, v0\n"
              "mov intex1, r3\nend\n"},
        {"an if on a swizzled, negated temporary with an else",
         VS + "add r2, v0, -v1\nmov r3, v1\nif -r2.yxzw\nmov r3, v0\nelse\nmul r3, v0, v1\n"
              "endif\nmov ep0, v0\nmov intex0, r3\nend\n"},
        {"an if on an input in a loop",
         "ps\nmov r0, in1\nloop i1\nif in0.w\nadd r0, r0, in2\nendif\nendloop\n"
         "mov ec0, r0\nend\n"},
        {"a conditional call on an input",
         VS + "mov r5, v1\ncallnz v0, 1\nmov ep0, v0\nmov intex0, r5\nend_main\nlabel 1\n"
              "add r5, r5, v0\nret\nend\n"},
        {"a boolean constant still decides by a jump",
         VS + "mov r5, v1\nif b1\nmov r5, v0\nendif\nmov ep0, v0\nmov intex0, r5\nend\n"},
    });
}

// Two chains of products share the leaves x and 0.125 (x * rcp(x) * 0.125
// in a subroutine called from a loop and, conditionally, after it): the
// combining walk reassociates them (option 27) so that both read one
// x * 0.125, and the product of an infinite or denormal x overflows or
// underflows in one order and not in the other. Compiled without the
// reassociation the program agrees.
TEST_F(CampaignFindings, ReassociatedChainsOfProductsAreExplained) {
    const std::string il =
        "ps\nloop i0\ncall 1\nendloop\nmov r5.zw, in0\ncallnz b0, 1\nmov ec0, r5\n"
        "mov ec1, in0\nend_main\nlabel 1\nop32:0 r5_d8, in0, in0\nret\nend\n";
    gputest::expectExplainedBy(instance_, iltest::assembleIl(il),
                               gputest::AllowedDifference::SHARED_PAIR_REASSOCIATED);
}

// The refusals the campaign meets are the target's own limits, refused with
// the codes those limits carry and the compiler's reason: a float-to-integer
// conversion (IL 168) whose value is used has no instruction on this
// target; a call inlined into three loops adds its own two, five loops
// where four may nest. The same call in two loops compiles and agrees.
TEST_F(CampaignFindings, RefusalsAreTheTargetsLimits) {
    const std::string sub =
        "end_main\nlabel 1\nloop i1\nloop i0\nmov r1, in0\nendloop\nendloop\n"
        "ret\nend\n";
    const std::string twoLoops = "mov r3, r1\nloop i1\ncallnz b3, 1\nendloop\nendloop\n";
    const std::string tail = "mov r5, r3\nmov ec0, in0\nadd ec1, in0, r5\n";
    struct Case {
        std::string il;
        int32_t result;
        std::string problem;
    };
    const Case cases[] = {
        {"ps\nop168 r0, in0\nmov ec0, in0\nmov ec1, r0\nend\n", COMPILE_RESULT_UNSUPPORTED_OPCODE,
         "compile failed: result 4, error 13: opcode beyond the hardware opcode map"},
        {"ps\nmov r1, in0\nloop i0\nloop i0\n" + twoLoops + "endloop\n" + tail + sub,
         COMPILE_RESULT_NESTING_TOO_DEEP,
         "compile failed: result 7, error 6: loops nested too deeply"},
        {"ps\nmov r1, in0\nloop i0\n" + twoLoops + tail + sub, COMPILE_RESULT_OK, ""},
    };
    for (const Case& c : cases) {
        const gputest::Comparison result =
            gputest::compareProgram(instance_, iltest::assembleIl(c.il));
        EXPECT_EQ(result.compileResult, c.result) << c.il;
        EXPECT_EQ(result.firstProblem(), c.problem) << c.il;
    }
}

}  // namespace

// A gradient in an if inside an inner loop, whose source does not change in
// the loop: the loop-invariant hoisting moved it out of the if and the
// inner loop, in front of the inner loop in the outer loop's body. A pixel
// whose outer loop broke in the first pass waits at the outer loop's exit,
// so in the second pass the hoisted gradient ran without it, where the
// program's own gradient (behind the if no pixel took) was never reached.
// Gradients now stay where the program puts them.
TEST_F(CampaignFindings, GradientInALoopIsNotHoistedWhereFewerPixelsMeet) {
    runCases({
        {"out of an if in an inner loop, the outer loop breaking",
         "ps\nmov r1, in0\nmov r5, in0\nloop i0\nloop i0\nifc:1 in0, r1\nop51 r1, in0\n"
         "break\nendif\nendloop\nbreakc:4 in0, r5.w\nendloop\nmov ec0, in0\nmov ec1, in0\n"
         "end\n"},
    });
}

// Zero-sign folds that remove a float-to-integer conversion, which the
// target cannot encode: x + 0.0 -> x on the integer zero of a conversion
// (of a cross product with a zero vector), and a product of two
// conversions' denormal words, known to be a zero, exported as the write
// mask's 0.0. Compiled with zero signs kept the conversion stays and the
// compile fails, so the difference is named by the IR each compile leaves
// for register allocation: the folds' compile has the microcode's word
// there, the one keeping zero signs the front end's.
TEST_F(CampaignFindings, ZeroSignFoldThatRemovesAConversionIsExplained) {
    const std::vector<FoundCase> cases = {
        {"a sum with the conversion of a cross product with zero",
         VS + "mov r7, v0.0\nmov r4, v0\ncrs r4, r7, v0\nop168 r4, r4\nmov ep0, v0\n"
              "mov intex0, v0\nadd intex1, r4.zyyx, v0\nend\n"},
        {"a product of two conversions' denormal words",
         "ps\nmov r4.x011, in0\nop168 r2, r4\nmov ec0, in0\nmul ec1, r2.yyw0, -r2\nend\n"},
    };
    for (const FoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        const gputest::Comparison kept =
            gputest::compareProgram(instance_, tokens, {}, gputest::Folding::ZERO_SIGNS_KEPT);
        EXPECT_FALSE(kept.compiled());
        EXPECT_EQ(kept.errorCode, COMPILE_ERROR_UNSUPPORTED_OPCODE);
        for (const gputest::ExplainedDifference& e : gputest::expectExplainedBy(
                 instance_, tokens, gputest::AllowedDifference::SIGNED_ZERO_FOLDING))
            EXPECT_EQ(e.difference.ir ^ e.difference.microcode, 0x80000000u);
    }
}

// A known if in a loop whose dead branch ends in a CONTINUE: folding it
// took the loop footer's edge from the CONTINUE, so the footer's immediate
// dominator became the end of the loop body, yet the value-numbering walk
// had queued the footer under the if around it and numbered it before the
// body's end filled its phis. The loop's back edge then carried a value
// that no longer existed, and the register read after the loop had none.
// The footer now moves under its new dominator in the walk.
TEST_F(CampaignFindings, FoldedIfWithADeadContinueKeepsTheLoopsBackEdgeValues) {
    runCases({
        {"the continue in an else branch",
         "ps\nloop i0\nmov r5.x100, in0\nif in0\nelse\ncontinuec:5 r5.y, r5.zyzz\nendif\n"
         "endloop\nmul ec0, in0, r5\nmov ec1, in0\nend\n"},
        {"behind a call, in an if",
         "ps\nmov r0, in0\nloop i0\nifc:2 in0, in0\nmov r5.x100, in0\nif in0\nelse\ncall 1\n"
         "continuec:5 r5.y, r0.zyzz\nendif\nendif\nendloop\nmul ec0, in0, r5\nmov ec1, in0\n"
         "end_main\nlabel 1\nmov r0, r5\nret\nend\n"},
    });
}

// A rewrite the target asks for changes a value, the value steers an if in
// one pixel of a quad the other way than in its neighbours, and the quad
// parts before a gradient its pixels meet at in the IR: the gradient has no
// value in the microcode. The branch follows the value and the gradient
// follows the branch, so the lost gradient is a difference of its row like
// a component's, explained by the rewrite's class, and the compile without
// the rewrite agrees.
// - A product regrouped (option 36), x * (1 / w) * 0.25 to (1 / w) *
//   (x * 0.25): with w = -0.0 and a denormal x the new inner product
//   underflows to 0.0, and the multiply's zero factor gives +0.0 where the
//   IR has -inf, equal to an input's -0.0: one pixel passes the if to the
//   loop of gradients, the others continue the outer loop.
// - A negate pushed into a zero-factor multiply, -(0.25 * s) to -0.25 * s
//   (a zero-sign fold): with a length s of 0 the product is +0.0 where the
//   IR has -0.0, its clamped reciprocal the largest value of the other
//   sign, and a compare with the quotient sends one pixel into the loop of
//   gradients.
TEST_F(CampaignFindings, QuadPartedByARewrittenValueIsExplained) {
    struct Case {
        std::string name;
        std::string il;
        gputest::AllowedDifference allowed;
        std::vector<gputest::OptionSetting> without;
        gputest::Folding folding;
    };
    const Case cases[] = {
        {"a regrouped product steering an if in a loop",
         "ps\nmov r4, in0\nmov r5, in0\nloop i0\nifc:1 in1.w, r4\nelse\nmov r4_d4, in0_dw\n"
         "continuec:4 in0, in0\nendif\nloop i0\nop38 r5, in0\nendloop\nendloop\nmov ec0, r5\n"
         "end\n",
         gputest::AllowedDifference::CONSTANTS_REGROUPED,
         {{OPTION_COMBINE, false}},
         gputest::Folding::AS_ASKED},
        {"a negate pushed into a product of a subroutine's quotient",
         "ps\nmov r1, in0\nmov r4, in0\nop56 r2_d4, in3.xyxx\ncallnz b2, 2\nifc:2 in0, r1\n"
         "else\nloop i1\nop51 r4, in0\nendloop\nendif\nmov ec0, r4\nmov ec1, in0\nend_main\n"
         "label 2\nop32:0 r1, in0, -r2\nret\nend\n",
         gputest::AllowedDifference::SIGNED_ZERO_FOLDING,
         {},
         gputest::Folding::ZERO_SIGNS_KEPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        const gputest::Comparison asAsked = gputest::compareProgram(instance_, tokens);
        EXPECT_EQ(asAsked.failure, "");
        ASSERT_FALSE(asAsked.differences.empty()) << asAsked.listing;
        for (const gputest::Difference& d : asAsked.differences) {
            EXPECT_TRUE(d.gradient) << d.text();
            EXPECT_NE(d.text().find("has no gradient where the IR's has one"), std::string::npos)
                << d.text();
        }
        for (const gputest::ExplainedDifference& e :
             gputest::expectExplainedBy(instance_, tokens, c.allowed))
            EXPECT_TRUE(e.difference.gradient) << e.difference.text();
        const gputest::Comparison without =
            gputest::compareProgram(instance_, tokens, c.without, c.folding);
        EXPECT_EQ(without.firstProblem(), "") << without.listing;
    }
}

// A gradient difference stands for its row: it is the same spot as a
// gradient difference of that row only, and a compile without a rewrite
// explains it only when it agrees in the whole row.
TEST(GradientDifference, IsASpotOfItsRow) {
    gputest::Difference gradient;
    gradient.row = 2;
    gradient.written = false;
    gradient.gradient = true;
    gradient.divergence = "lane 1 ended";
    gputest::Difference sameRow = gradient;
    sameRow.divergence = "lane 2 ended";
    gputest::Difference otherRow = gradient;
    otherRow.row = 3;
    gputest::Difference component;
    component.row = 2;
    gputest::Difference kill;
    kill.row = 2;
    kill.written = false;
    kill.kill = true;
    EXPECT_TRUE(gradient.sameSpot(sameRow));
    EXPECT_FALSE(gradient.sameSpot(otherRow));
    EXPECT_FALSE(gradient.sameSpot(component));
    EXPECT_FALSE(component.sameSpot(gradient));
    EXPECT_FALSE(gradient.sameSpot(kill));
    EXPECT_FALSE(kill.sameSpot(gradient));
    EXPECT_EQ(gradient.text(),
              "row 2: the microcode's quad has no gradient where the IR's has one (lane 1 ended)");
}

// A texture LOD fetch whose result the program overwrites (or never reads)
// is narrowed by the used-component analysis to write nothing, and so is
// the partial write of its coordinate's x (the source divided by y) that
// nothing else reads; dead-instruction removal takes both out later. The
// IR between the two passes keeps its meaning: a fetch that writes nothing
// reads nothing.
TEST_F(CampaignFindings, LodFetchNobodyReadsKeepsTheProgramsMeaning) {
    runCases({
        {"written to an export that is overwritten",
         "ps\nop59:2 ec0.w, in0_dy\nmov ec0, in1\nend\n"},
        {"written to a register nothing reads", "ps\nop59:2 r1.w, in0_dy\nmov ec0, in1\nend\n"},
    });
}

// The loop body's r4.xzw = r3 is split into a write of w over the loop's
// r4 (keeping y) and a write of x = 0.0 over that (keeping y), both values
// that cross blocks. With the chains of values that stay in their block
// rebuilt, the second was taken to read nothing from the first, and the two
// were issued in one group. Emission then moved the first into the spare
// register for good, so the loop's back edge, coalesced with it, carried
// r1.w from before the loop. The second write now waits a cycle for the
// value it keeps channels of.
TEST_F(CampaignFindings, PartialWriteAcrossBlocksWaitsForItsPreviousValue) {
    const std::string LOOP = "mov r4, in0\nmov r1, in0.xyyz\nmov r3.0y0w, in0\n";
    runCases({
        {"in the main program",
         "ps\n" + LOOP +
             "loop i0\nmov r4.xzw, r3\nmov r1, r4\nendloop\nop13:0 r1.xz, in0, r4.ywxz, in0\n"
             "mov ec0, in0\nmul ec1, in0, r1\nend\n"},
        {"in a subroutine",
         "ps\n" + LOOP +
             "call 1\nmov ec0, in0\nmul ec1, in0, r1\nend_main\nlabel 1\n"
             "loop i0\nmov r4.xzw, r3\nmov r1, r4\nendloop\nop13:0 r1.xz, in0, r4.ywxz, in0\n"
             "ret\nend\n"},
    });
}

// A loop with exits inside a predicated region saves the region's state in
// a component of the predicate holder, by its depth among the open saves.
// A subroutine's loops counted their depth from their own first loop, so a
// call inside a loop of the main program overwrote the main loop's saved
// state with the state at the call, and after the main loop lanes that had
// broken out took it back: the colour export was skipped. A subroutine's
// loops now save past the saves its callers hold at their calls. Kept as
// subroutines (option 5 off): inlined, the loops nest in one routine.
TEST_F(CampaignFindings, SubroutineLoopKeepsItsCallersSavedState) {
    const std::string SUBROUTINE =
        "end_main\nlabel 1\nloop i1\nbreakc:4 in2, in0\nadd r1, r1, in0\nendloop\nret\nend\n";
    const std::vector<FoundCase> cases = {
        {"called in a loop with a break",
         "ps\nmov r1, in0\ncall 1\nloop i0\nbreakc:4 in0, in1\ncall 1\nendloop\n"
         "add ec0, in0, r1\n" +
             SUBROUTINE},
        {"called in an if in a loop",
         "ps\nmov r1, in0\ncall 1\nloop i0\nifc:3 in0, in1\ncall 1\nendif\n"
         "breakc:4 in0.y, in1\nendloop\nadd ec0, in0, r1\n" +
             SUBROUTINE},
        {"a subroutine whose loop is in an if",
         "ps\nmov r1, in0\ncall 1\nloop i0\nifc:3 in0, in1\ncall 1\nendif\n"
         "continuec:3 in3, in2\nendloop\nadd ec0, in0, r1\nend_main\nlabel 1\n"
         "ifc:4 in0, in2\nloop i1\nbreakc:4 in2, in0\nadd r1, r1, in0\nendloop\nendif\n"
         "ret\nend\n"},
    };
    runSubroutineCases(cases);
}

// An output's phi whose sources are written straight into the output: one
// source keeps channels of an inner if's phi (r1.x010 = r3 after the inner
// if), whose own sources are written in their places, one of them (|v0|)
// in front of the outer if, before the other edge's source (r1 = c2). The
// order check walked the kept chain only up to the inner phi, so the c2
// write overwrote |v0| on the way through the inner if's else-edge. A phi
// kept in a source's chain now has the outer phi copied instead.
TEST_F(CampaignFindings, OutputPhiOverAnInnerPhiKeepsItsSourcesOrder) {
    runCases({
        {"an inner phi in the kept chain",
         VS + "abs r3, v0\nmov r1, c2\nif v0\nifc:3 v0, v0\nmov r3, v1.ywx0\nendif\n"
              "mov r1.x010, r3\nendif\nmov ep0, v0\nmov intex0, v0\nmov intex1, r1\nend\n"},
    });
}

// The scheduler keeps the fixed registers its callers still read (a pixel
// program's inputs) out of a subroutine's reach: the subroutine's exit is
// live with what the blocks behind its calls read. That rule ran only when
// some call block held an instruction, and a call that carries no value
// into the subroutine leaves its block empty: the subroutine then bound
// in0's register for a result of its own once it had read in0 for the last
// time, and the caller's read of in0 after the call got that result. Kept
// as subroutines (option 5 off), with the scheduler binding registers.
TEST_F(CampaignFindings, SubroutineLeavesTheInputsItsCallersReadAfterIt) {
    const std::string SUBROUTINE =
        "end_main\nlabel 1\nmul r2, in0, r1\nadd r3, r2, in2\nmul r1, r3, r2\nret\nend\n";
    const std::vector<FoundCase> cases = {
        {"two calls",
         "ps\ncall 1\ncall 1\nadd ec0, in0, r1\nend_main\nlabel 1\nmul r1, in0, in1\n"
         "add r2, r1, in2\nmul r1, r2, r2\nret\nend\n"},
        {"two calls over a value the caller sets",
         "ps\nmov r1, in1\ncall 1\ncall 1\n"
         "add ec0, in0, r1\n" +
             SUBROUTINE},
        {"one call in an if",
         "ps\nmov r1, in1\nifc:3 in0, in1\ncall 1\nendif\ncall 1\n"
         "add ec0, in0, r1\n" +
             SUBROUTINE},
        {"the campaign's program (seed 17007467)",
         "ps\nmov r0, in0\nmov r1, in0\nmov r2, in0\nmov r3, in0\nmov r4, in0\ncall 1\n"
         "call 1\nifc:2 in0, in0\nmov r5, in0\nendif\nop70 r2, in0, in0\ncallnz b0, 1\n"
         "loop i1\nifc:3 in0, in0\ncallnz b0, 1\nelse\nmul r5, in0, r3\nendif\nendloop\n"
         "mov ec0, r5\nadd ec1, in0, r4\nend_main\nlabel 1\nifc:4 c0, r2\nifc:5 in0, r1\n"
         "mov r3_d2, in0\nop5 r5, in0\nelse\nifc:5 in2.1wzw, c11\nop32:0 r3, r0.0yyy, r0\n"
         "else\nmov r5, in0\nmatrix:0 r1, in0, in0\nop30 r4, in0\nendif\nop55 c2_sign\n"
         "endif\nloop i1\nmov r0, in0\nloop i1\ndist r0, in0, r1\nop5 r3_d2, in0\n"
         "continuec:3 in0_inv, in1\nop51 r1, r2\nendloop\nbreakc:4 in2, in0\nendloop\n"
         "op47 r3.xzw_x2, in0, in0, r3\nelse\nop92 r5, in0\nendif\nop70 r1, r1, r2.xzyx\n"
         "ret\nend\n"},
    };
    runSubroutineCases(cases, {{OPTION_SCHEDULER_REGISTERS, true}});
}

// With the control-flow pass group off (option 34) the pipeline cleared the
// use-list flag but left the lists on the instructions, in scratch storage
// that the rewind after export lowering handed out again. The scheduler's
// index-register filler links its source with its use whatever the flag
// says, and pushed onto such a list of a definer in a subroutine's entry:
// the compiler crashed. The program (seed 17007467, reduced by lines)
// compiles and agrees.
TEST_F(CampaignFindings, CompileWithoutTheControlFlowGroupKeepsNoStaleUseList) {
    const std::string il =
        "ps\nmov r6.x_x2, in0.1\nmov r7.z_x4, in0.1\nmov r0, in1\nmov r1, in2.yyzz\n"
        "abs r2, in1.-x-w-yy\nabs r3, in2.ww0w\nmov r4, in1\nmov r5, in3\n"
        "mov a0.xyzw, r6.zxzz\nloop i1\nloop i0\ncall 1\nendloop\nendloop\ncall 1\n"
        "loop i0\ncallnz b0, 1\ncontinuec:3 in3.xwzw_bx2, r3.y_dw\n"
        "ifc:3 c14[aL].x, r5.w\nop49 r4.xz, c15.zwwz_x2\ncallnz b0, 1\nendif\nendloop\n"
        "add ec1, in3.xwxz, r4\nend_main\nlabel 1\nifc:4 c0.zwzx, r2.x\n"
        "ifc:5 c9.ywzy, r1.w\nrcp:1 r3_d2, c5.z\nop5 r5, in2.ywxz\nelse\n"
        "ifc:5 in2.1wzw, c11[a0.y].w\nmin r5.xyz, r5, -r1.xyzz\nelse\nnrm:2 r5, c7.z\n"
        "matrix:4 r1.x100, r2.yxzx, c2\nop30 r4, c0\nendif\nop55 c2_sign\n"
        "max r0.zw_sat, r5, r0.y\nendif\nloop i1\nop89 r0.xyw, r7.z\nloop i1\n"
        "dist r0, r2.yxxz, r1\nop5 r3_d2, r2.zwwy\ncontinuec:3 in0.w_inv, in1.w\n"
        "op51 r1.xw, r2.xyww\nendloop\nbreakc:4 in2.y, r7.z\nendloop\n"
        "op47 r3.xzw_x2, r0, -in3.xyxx, r3.yw-x-w\nelse\nop92 r5.xyw, r3.zyzx\nendif\n"
        "op70 r1, r1, r2.xzyx\nop49 r0.xw_x4, c3[a0.y].wxx0\nifc:0 in0.zyyw, in1.z\n"
        "ifc:5 r3.x, c13.w\nop55 c9\nendif\nendif\nret\nend\n";
    const gputest::Comparison result = gputest::compareProgram(
        instance_, iltest::assembleIl(il), {{OPTION_OPTIMISE_CONTROL_FLOW, false}});
    EXPECT_EQ(result.firstProblem(), "") << result.listing;
}

// The constant-read rule let a scalar read of c1[aL] issue beside a vector
// move of c3[aL], which reads its constant twice (sources A and B): the
// scalar's constant was the word's third, which has no relative bit, and
// the core read c1 instead of c1[aL]. Either-unit issue (option 49) had put
// the add of 1 - c1[aL] (the lerp's inverted weight) on the scalar unit
// there. A relative read after two constant reads is now refused.
TEST_F(CampaignFindings, ThirdConstantOfACycleIsNeverRelative) {
    runCases({
        {"the campaign's program (seed 20021663)",
         "ps\nloop i0\nlerp r3, in0, in0, c1[aL]_inv\nmin r5, c3[aL].zw-xw, r3.x\nendloop\n"
         "mul ec0, in0, r5\nmov ec1, in0\nend\n"},
    });
}

// The first call opens the region in which the rest of the program runs
// predicated, with a start that sets every lane's predicate in the call's
// block. When that call stood under a jump on a boolean constant (callnz,
// or a call in an if of a boolean) and the jump skipped it, the predicate
// was never set, and everything predicated behind the if (and on its other
// branch) was skipped: exports unwritten or stale. The region now opens in
// front of the jump. Kept as subroutines (option 5 off).
TEST_F(CampaignFindings, CallUnderAJumpOpensThePredicatedRegionBeforeTheJump) {
    const std::string SUBROUTINE = "end_main\nlabel 1\nmul r0, r0, v0\nret\nend\n";
    const std::vector<FoundCase> cases = {
        {"callnz, then a call", VS +
                                    "mov r0, v0\ncallnz b1, 1\nadd r0, r0, v0\ncall 1\n"
                                    "mov ep0, r0\nmov intex0, v0\n" +
                                    SUBROUTINE},
        {"a call in an if of a boolean", VS +
                                             "mov r0, v0\nif b2\ncall 1\nendif\n"
                                             "add r0, r0, v0\ncall 1\nmov ep0, r0\n"
                                             "mov intex0, v0\n" +
                                             SUBROUTINE},
        {"a pixel program",
         "ps\nmov r0, in0\ncallnz b1, 1\nadd r0, r0, in1\ncall 1\n"
         "mov ec0, r0\nend_main\nlabel 1\nmul r0, r0, in0\nret\nend\n"},
        {"the campaign's program (seed 20044982)",
         "vs\nmov r7, v0\nmov r1, v0\nmov r3, v0\nmov r5, v0\nmov a0, v0\ncallnz b1, 1\n"
         "op30 r2, v0\ndp3 r1, v0, v0\nloop i1\nmov r0, v0\nendloop\ncallnz b2, 1\n"
         "loop i1\nmov r4.x, r5\nop30 r2, c12\nendloop\nifc:1 v0, v0\nloop i0\n"
         "ifc:3 r1, v0\ncall 1\ncallnz b1, 1\nendif\nop13:0 r0.yw, v0, v0, r4.wwxx\n"
         "endloop\nendif\nmov ep0, r0\nend_main\nlabel 1\nloop i0\nmov r4, r0\nendloop\n"
         "if v0\nifc:4 v0, r5.y\nmov r0, v0\nelse\nifc:2 v0_dz_sign, v0\n"
         "mov r2, v1.xzzx_dw\ndist r0, r3, r1\nop30 r3.xyz, c3\nendif\n"
         "op82:1 r0.xy, v0, v0\nendif\nop30 r4, c1\nendif\nifc:4 r3, r7.w\n"
         "ifc:4 v0, r5.zzxy\nsub r2_d8, v0, r4_dw\nendif\nmov r0.w, c4[a0.y]\n"
         "op49 r5_x8, v0_dz\nifc:5 v0, r0.yyy1\nop82:1 r5.z, v0, v0\nelse\n"
         "op70 r5, c12[a0.y], v0\nifc:5 v0, v0\nmin r4, r1.1yyw_inv, v0\n"
         "op87 r3.xyz, r2\nop100 r3, r5, v0, v0\nelse\nop92 r0, r2\nendif\nendif\n"
         "endif\nret\nend\n"},
    };
    runSubroutineCases(cases);
}

// A register split into phi parts whose channels end in one partial-write
// chain. The used-component analysis merges the parts that one read needs;
// here the chain's own set was joined to the set of another part of the
// phi only later, so the two parts stayed apart, and a partial write's
// previous value (one part) did not write a channel it keeps (of the other
// part). The register allocator gives a partial write its previous value's
// register: the kept channel was read from a register that never held it
// (in the loop, r3.z went round through an unwritten channel; after the
// ifs, r5.x). Parts of one phi that end in one set are now merged.
TEST_F(CampaignFindings, PhiPartsJoinedLaterShareTheChainsRegister) {
    runCases({
        {"a loop (seed 21035858)",
         VS + "mov r3, v0\nloop i0\nmov r3.xy, v0\nop86:0 r4, v0, r3\nmad r3.xw, v0, v0, r4\n"
              "endloop\nmov ep0, r3.wyyw\nadd intex0, r4.w, r3.xzzz\nmov intex1, v0\nend\n"},
        {"two ifs (seed 21010311)",
         "ps\nmov r5, in0\nif in0\nelse\nmov r5, in1\nendif\nmov r5.w, in0\n"
         "ifc:5 in0, in0\nelse\nmov r5.yz, in0\nendif\nmov r0, r5_dz\nmov ec0, in0\n"
         "add ec1, in0, r0\nend\n"},
    });
}

// A pixel quad whose pixels leave a loop at different passes: the first
// loop's predicated break lets one pixel go while the others run its count
// of three, and the second loop takes a gradient under an if. The compiled
// program was right; the GPU stand-in paired the gradient fetches by fetch
// alone, so the pixels that had left early met the one still in the first
// loop a pass apart in the second loop, and the last gradient of that pixel
// had no neighbours. The stand-in now pairs a quad's gradients by the pass
// of every loop around them, as the pixels run in lock step.
TEST_F(CampaignFindings, PixelThatBrokeOutOfALoopEarlyMeetsItsQuadInTheNextLoop) {
    runCases({
        {"the campaign's program (seed 20016167)",
         "ps\nmov r0, in0\nabs r5, in0\nloop i0\nifc:0 in0, c7\nelse\nop38 r0, in0\nendif\n"
         "ifc:4 in0, c7\nbreak\nendif\nendloop\nmov r4, in0\nloop i1\nifc:5 r4, -r5\n"
         "op38 r4, in0\nendif\nmin r5, in0, c14.w\nendloop\nmov ec0, r0\nend\n"},
    });
}

// The first call opens the region in which the rest of the program runs
// predicated. A first call inside a loop put the region's start in the
// loop's body, and a loop whose count is 0 (an integer constant the program
// defines, kept as a loop with unrolling off) skipped it: the predicate was
// never set, and everything after the loop, the later calls' subroutine
// body and the exports among it, was skipped. The region now opens in
// front of the loop start. A loop with a break opens a region of its own
// and then runs inside the call region. Kept as subroutines (option 5 off),
// loops not unrolled (option 3 off).
TEST_F(CampaignFindings, FirstCallInALoopOfNoIterationOpensThePredicatedRegionBeforeTheLoop) {
    const std::string SUBROUTINE = "end_main\nlabel 1\nmul r0, r0, in0\nret\nend\n";
    const std::string NO_PASS = "def i0, 0, 0, 1, 0\n";
    const std::vector<FoundCase> cases = {
        {"a pixel program", "ps\n" + NO_PASS +
                                "mov r0, in0\nloop i0\ncall 1\nendloop\nadd r0, r0, in1\ncall 1\n" +
                                "mov ec0, r0\n" + SUBROUTINE},
        {"a vertex program",
         VS + NO_PASS +
             "mov r0, v0\nloop i0\ncall 1\nendloop\nadd r0, r0, v1\ncall 1\nmov ep0, r0\n"
             "mov intex0, v0\nend_main\nlabel 1\nmul r0, r0, v0\nret\nend\n"},
        {"in a loop of no iteration inside a loop",
         "ps\n" + NO_PASS +
             "mov r0, in0\nloop i1\nloop i0\ncall 1\nendloop\nadd r0, r0, in2\nendloop\n"
             "add r0, r0, in1\ncall 1\nmov ec0, r0\n" +
             SUBROUTINE},
        {"in a loop of no iteration with a break",
         "ps\n" + NO_PASS +
             "mov r0, in0\nloop i0\ncall 1\nbreakc:4 r0.x, c2.x\nendloop\nadd r0, r0, in1\n"
             "call 1\nmov ec0, r0\n" +
             SUBROUTINE},
        {"in a loop that runs, with a break",
         "ps\nmov r0, in0\nloop i0\ncall 1\nbreakc:4 r0.x, c2.x\nendloop\nadd r0, r0, in1\n"
         "call 1\nmov ec0, r0\n" +
             SUBROUTINE},
    };
    runSubroutineCases(cases, {{OPTION_UNROLL_REGISTER_FORM, false}});
}

// The step-wise meaning check stopped at the used-component analysis on a
// gradient that analysis had left writing nothing (about 9 of 600 random
// programs): the IR interpreter still read both values a gradient takes
// the differences of, where the analysis had narrowed what only the
// unwritten components needed. A gradient now reads only the values its
// written components take, and an instruction that computes no component
// reads nothing.
TEST_F(CampaignFindings, GradientThatWritesNothingKeepsEveryStepsMeaning) {
    runCases({
        {"a gradient in a loop, nobody reading it (seed 20100113)",
         "ps\nabs r3, in2\nloop i1\nop60:2 r2, r3.x\nendloop\nifc:5 r3.z, in3.y\nloop i1\n"
         "op38 r3, r2.wzyx\nendloop\nendif\nmov ec0, in0\nend\n"},
    });
    // The quads of every row part at this one's if, so that its rows are
    // not compared end to end; the IR keeps its meaning at every step.
    const std::string projected =
        "ps\nifc:2 in1.y, in0.z\nop37 r0.yw, in2_dw\nendif\n"
        "mov ec0, in0\nend\n";
    EXPECT_EQ(gputest::firstStepChangingMeaning(instance_, iltest::assembleIl(projected)), "")
        << "a gradient of a projected input under an if (seed 20100197)";
}

// SSA construction gives the loop-index registers phis like any register:
// behind a loop inside an if, the if's footer had phis carrying the loop's
// binding (and its counter) out of the loop. The IR interpreter read the
// binding there as a read of c[aL] outside the loop and stopped, so the
// step-wise meaning check stopped at SSA construction on every program with
// such a loop (75 of 600 random programs). Nothing reads through those
// phis: they now take no value.
TEST_F(CampaignFindings, LoopIndexBindingCarriedPastTheLoopKeepsEveryStepsMeaning) {
    runCases({
        {"a relative read in a loop inside an if (seed 20100003)",
         "ps\nmov r4, in1\nifc:0 in0.x, c2.x\nloop i1\nadd r4, r4, c1[aL]\nendloop\nendif\n"
         "mov ec0, r4\nend\n"},
    });
}

// A sum of a value and a negated product of the multiply whose zero factor
// gives +0.0, c + -(a * b), formed into the multiply-add a * (-b) + c moves
// the negate onto a factor: for a zero product the IR's -(+0.0) is -0.0,
// the multiply-add's product +0.0, and with c = -0.0 the sums are -0.0 and
// +0.0. A compile keeping zero signs made the move all the same. Compiled
// so, each program agrees, and every pass up to register allocation keeps
// the IR's outputs; compiled as the target asks, the move is made and
// changes only the sign of a zero.
TEST_F(CampaignFindings, NegatedZeroFactorProductStaysOutOfTheMultiplyAddWhenZeroSignsAreKept) {
    const std::vector<FoundCase> cases = {
        {"a negated product added", VS + "mul r1, v0, v1\nadd intex0, v1, -r1\nmov ep0, v0\nend\n"},
        {"a normal's component subtracted",
         VS + "abs r1, v0\nmov r3, v1.yzyx\nnrm:2 r2, r3.z0wx\nmul ep0, r1, v1_dw\n"
              "add intex0, -r2.w, v0\nend\n"},
    };
    for (const FoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        const gputest::Comparison kept =
            gputest::compareProgram(instance_, tokens, {}, gputest::Folding::ZERO_SIGNS_KEPT);
        EXPECT_EQ(kept.firstProblem(), "") << kept.listing;
        EXPECT_EQ(gputest::firstStepChangingMeaning(instance_, tokens,
                                                    gputest::Folding::ZERO_SIGNS_KEPT, {}, true),
                  "");
        EXPECT_EQ(gputest::firstStepChangingMeaning(instance_, tokens, gputest::Folding::AS_ASKED,
                                                    {}, true)
                      .find("step optimiseControlFlow changed the meaning"),
                  0u);
        const gputest::Comparison asked = gputest::compareProgram(instance_, tokens);
        EXPECT_FALSE(asked.differences.empty());
        for (const gputest::Difference& d : asked.differences)
            EXPECT_EQ(d.ir ^ d.microcode, 0x80000000u) << d.text();
    }
}

// The pass checks judge a changed output as the end-to-end comparison judges
// a difference: a change the compile without an allowed class's rewrite
// does not make is not a step changing the meaning (strictly, it is). The
// zero-sign folds (-(+0.0) read as +0.0, whose reciprocal square root or
// reciprocal turns -inf into +inf) and the distributed multiply of an
// increment, in the steps that make them.
TEST_F(CampaignFindings, PassChecksAllowWhatTheComparisonAllows) {
    struct StepCase {
        const char* name;
        std::string il;
        const char* step;  // the step strict checking names
    };
    const StepCase cases[] = {
        {"a select of a negated zero product through the SSA walk",
         VS + "mov r0, v0\nabs r3, c1.xzyy\nmov r4, c4\nloop i0\nifc:0 r0.w, r3.wxw-w_bx2\n"
              "loop i0\nop5 r1, r4.zxx0\nendloop\ncall 1\nendloop\nendif\nrsq:3 r5.z, r1.y\n"
              "add ep0, r5.zzyw, r5_abs\nend_main\nlabel 1\nmax r5_d4, v0.zxyw, r4.ywww\nret\n"
              "end\n",
         "runSsaPasses"},
        {"a negate of a partial move over +0.0 pushed into the move",
         "ps\nmov r7.x, in0.0\nmov r7.y_x8, in0.1\nop98 r1, c2\nifc:3 r2.z, r2.y\n"
         "op80 r3, -r7.yy-xx\nendif\nrcp:1 r3._y_w, r3.z_sign\nmul ec0, c11.zxx0, r3\nend\n",
         "optimiseControlFlow"},
        {"a multiply of an increment distributed",
         VS + "mov r6.z, -v0.1\nmov r6.w, v0.1\nmov r0, v1.ywzw\nmov r1, c11.wwxy\n"
              "mov a0.xy, r6.zw\nloop i0\ncall 2\nendloop\n"
              "lerp r3, r3.y, v0.ywzz, c12[a0.x].zzyy\nexp r2.11z1, r3.x\n"
              "add ep0, r1.wyyy, v0.zxxz\nmul intex0, c8[a0.y]_bx2, -r2.zyzy_inv\nend_main\n"
              "label 2\nop11 r3.xyw_sat, r0\nret\nend\n",
         "optimiseControlFlow"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        const std::string strict = gputest::firstStepChangingMeaning(
            instance_, tokens, gputest::Folding::AS_ASKED, {}, true);
        EXPECT_EQ(strict.find(std::string("step ") + c.step + " changed the meaning"), 0u)
            << strict.substr(0, 200);
        EXPECT_EQ(gputest::firstStepChangingMeaning(instance_, tokens), "");
        gputest::Comparison result = gputest::compareProgram(instance_, tokens);
        EXPECT_NE(result.firstProblem(), "");
        gputest::takeAllowedDifferences(instance_, tokens, result);
        EXPECT_EQ(result.firstProblem(), "");
    }
}
