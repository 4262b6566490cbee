// The IL translator: IR sequences per IL opcode, operand lowering, control
// flow shapes, declarations, texture samples and malformed input.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compiler/il/IlInstructionForms.h"
#include "compiler/il/IlLiteralOperands.h"
#include "compiler/il/IlRecipes.h"
#include "compiler/il/il.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/Opcode.h"
#include "tests/compiler/il/FrontEndHarness.h"

using namespace zel;

namespace {

using Ops = std::vector<uint32_t>;

// Wraps IL text into a complete program: the header line picks the program type, and the closing
// end line is added here, so bodies carry newlines only between their instructions. program("mov
// r0, r1") gives "vs\nmov r0, r1\nend\n". Tests that need a pixel program or another type pass
// their own header, such as "ps" or "type 4".
std::string program(const std::string& body, const char* header = "vs") {
    return std::string(header) + "\n" + body + "\nend\n";
}

// ---------------------------------------------------------------------------
// Every translated IL opcode and the IR it becomes

TEST(IlTranslator, EveryTranslatedOpcodeMakesItsIrSequence) {
    // One row of the table: il is the body handed to program(), ir the exact opcode sequence
    // expected for it. Order and repeats count, because the two vectors are compared as a whole.
    struct Case {
        const char* il;
        Ops ir;
    };
    // A recipe destination that is not written whole goes through a
    // temporary and a move placed after the expansion (moves in reverse order
    // of their instructions).
    const Case cases[] = {
        // One IR instruction each.
        {"add r0, r1, r2", {OP_ADD_V}},
        {"op18 r0, r1", {OP_COS_S}},
        {"dp3 r0, r1, r2", {OP_DOT3_V}},
        {"dp4 r0, r1, r2", {OP_DOT4_V}},
        {"exp2 r0, r1", {OP_EXP_IEEE_S}},
        {"op48 r0, r1", {OP_FLOOR_V}},
        {"op49 r0, r1", {OP_FRAC_V}},
        {"op54 r0, r1", {OP_MOV}},
        {"op57 r0, r1", {OP_49}},
        {"mad r0, r1, r2, r3", {OP_MULADD_V}},
        {"max r0, r1, r2", {OP_MAX_V}},
        {"min r0, r1, r2", {OP_MIN_V}},
        {"mov r0, r1", {OP_MOV}},
        {"mul r0, r1, r2", {OP_MUL_V}},
        {"op88 r0, r1", {OP_SIN_S}},
        {"sqrt r0, r1", {OP_SQRT_IEEE}},
        {"op99 r0, r1", {OP_TRUNC_V}},
        // Split per written component, gathered by a move.
        {"op168 r0.xz, r1", {OP_F2I, OP_F2I, OP_MOV}},
        {"op168 r0.y, r1", {OP_F2I, OP_MOV}},
        // Recipes.
        {"abs r0, r1", {OP_MAX_V}},
        {"op2 r0, r1",
         {OP_MOV, OP_MOV, OP_MIN_V, OP_MAX_V, OP_MULADD_V, OP_MULADD_V, OP_MULADD_V, OP_ADD_V,
          OP_RECIPSQ_FF_S, OP_RECIP_FF_S, OP_MUL_V, OP_ADD_V, OP_CNDGTE_V}},
        {"op4 r0, r1",
         {OP_MOV, OP_MOV, OP_MIN_V, OP_MAX_V, OP_MULADD_V, OP_MULADD_V, OP_MULADD_V, OP_ADD_V,
          OP_RECIPSQ_FF_S, OP_RECIP_FF_S, OP_MUL_V, OP_ADD_V, OP_CNDGTE_V}},
        {"op5 r0, r1",
         {OP_MIN_V, OP_MAX_V, OP_MUL_V, OP_MULADD_V, OP_MUL_V, OP_MULADD_V, OP_MULADD_V,
          OP_RECIP_IEEE_S, OP_MUL_V, OP_CNDGT_V}},
        {"clamp r0, r1, r2, r3", {OP_MAX_V, OP_MIN_V, OP_MOV}},
        {"op11 r0, r1", {OP_MOV, OP_FRAC_V, OP_ADD_V}},
        {"op12 r0, r1, r2", {OP_CNDE_V}},
        {"op13:1 r0, r1, r2, r3", {OP_CNDE_V}},
        {"op13:1|0x00C00000 r0, r1, r2, r3", {OP_ADD_V, OP_CNDE_V}},
        {"mov_out:2 r0, r1", {OP_MOV}},
        {"crs r0, r1, r2", {OP_MOV, OP_MOV, OP_MUL_V, OP_MULADD_V, OP_MOV}},
        {"op30 r0, c4",
         {OP_MUL_V, OP_MUL_V, OP_ADD_V, OP_MUL_V, OP_MUL_V, OP_MUL_V, OP_ADD_V, OP_MUL_V, OP_MUL_V,
          OP_MUL_V, OP_ADD_V, OP_MUL_V, OP_ADD_V, OP_ADD_V, OP_MUL_V, OP_ADD_V, OP_ADD_V, OP_ADD_V,
          OP_MOV}},
        {"dist r0, r1, r2", {OP_ADD_V, OP_DOT4_V, OP_SQRT_IEEE}},
        {"op32 r0, r1, r2",
         {OP_MOV, OP_RECIP_CLAMP_S, OP_RECIP_CLAMP_S, OP_RECIP_CLAMP_S, OP_RECIP_CLAMP_S,
          OP_MUL_V}},
        {"op33 r0, r1, r2, r3", {OP_DOT2ADD_V}},
        {"op36 r0, r1, r2", {OP_MOV, OP_MUL_V, OP_MOV, OP_MOV, OP_MOV}},
        {"op37 r0, r1", {OP_GETGRADIENT, OP_GETGRADIENT, OP_MOV, OP_MOV}},
        {"op38 r0, r1", {OP_GETGRADIENT, OP_GETGRADIENT, OP_MOV, OP_MOV}},
        {"exp r0, r1", {OP_MUL_V, OP_EXP_IEEE_S}},
        {"op46 r0, r1",
         {OP_MOV, OP_FRAC_V, OP_ADD_V, OP_EXP_IEEE_S, OP_FRAC_S, OP_EXP_IEEE_S, OP_MOV, OP_MOV,
          OP_MOV, OP_MOV, OP_MOV}},
        {"op47 r0, r1, r2, r3", {OP_DOT4_V, OP_CNDGTE_V}},
        {"op51 r0, r1", {OP_GETGRADIENT, OP_GETGRADIENT, OP_GETGRADIENT, OP_GETGRADIENT, OP_ADD_V}},
        {"op56 r0, r1", {OP_DOT4_V, OP_SQRT_IEEE}},
        {"op58 r0, r1", {OP_MOV, OP_CNDGT_V, OP_LOG_CLAMP_S, OP_MUL_V, OP_CNDE_V}},
        {"op60 r0, r1", {OP_LOG_CLAMP_S}},
        {"op60:2 r0, r1", {OP_LOG_IEEE_S}},
        {"op61 r0, r1",
         {OP_LOG_CLAMP_S, OP_FRAC_V, OP_ADD_V, OP_EXP_IEEE_S, OP_RECIP_IEEE_S, OP_MUL_V, OP_MOV,
          OP_CNDGT_V, OP_MOV}},
        {"lerp r0, r1, r2, r3", {OP_ADD_V, OP_MULADD_V}},
        {"op70 r0, r1, r2",
         {OP_MOV, OP_MOV, OP_RECIP_IEEE_S, OP_RECIP_IEEE_S, OP_RECIP_IEEE_S, OP_RECIP_IEEE_S,
          OP_MUL_V, OP_TRUNC_V, OP_MULADD_V, OP_ADD_V, OP_SETGTE_V, OP_CNDE_V, OP_ADD_V, OP_CNDGT_V,
          OP_CNDGT_V, OP_CNDE_V}},
        {"op72 r0, r1", {OP_MOV}},
        {"op75", {}},
        {"nrm r0, r1", {OP_MOV, OP_DOT3_V, OP_RECIPSQ_CLAMP_S, OP_MOV, OP_MUL_V}},
        {"nrm:4 r0, r1", {OP_MOV, OP_DOT4_V, OP_RECIPSQ_CLAMP_S, OP_MOV, OP_MUL_V}},
        {"op77 r0, r1", {OP_MULADD_V, OP_FRAC_V, OP_MULADD_V}},
        {"pow r0, r1, r2", {OP_LOG_CLAMP_S, OP_MUL_V, OP_EXP_IEEE_S}},
        {"op80 r0, r1", {OP_MOV}},
        {"rcp r0, r1", {OP_RECIP_CLAMP_S}},
        {"rcp:2 r0, r1", {OP_RECIP_IEEE_S}},
        {"op82 r0, r1, r2", {OP_DOT4_V, OP_ADD_V, OP_MULADD_V}},
        {"op82:1 r0, r1, r2", {OP_DOT4_V, OP_DOT4_V, OP_ADD_V, OP_MUL_V, OP_MULADD_V}},
        {"op84 r0, r1", {OP_ADD_V, OP_FRAC_V, OP_ADD_V}},
        {"rsq r0, r1", {OP_RECIPSQ_CLAMP_S}},
        {"rsq:1 r0, r1", {OP_RECIPSQ_FF_S}},
        {"op86 r0, r1, r2", {OP_SETNE_V}},
        {"op86:5 r0, r1, r2", {OP_SETGT_V}},
        {"op87 r0, r1", {OP_SETGT_V, OP_SETGT_V, OP_ADD_V}},
        {"op89 r0, r1", {OP_MOV, OP_COS_S, OP_SIN_S, OP_MOV, OP_MOV}},
        {"sub r0, r1, r2", {OP_ADD_V}},
        {"op92 r0, r1", {OP_MOV, OP_SIN_S, OP_COS_S, OP_RECIP_IEEE_S, OP_MUL_V}},
        {"op98 r0, c4",
         {OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV,
          OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV, OP_MOV}},
        {"op100 r0, r1, r2, r3", {OP_MOV, OP_COS_S, OP_SIN_S, OP_MOV, OP_MOV}},
        {"op189 r0, r1", {OP_MOV}},
        {"matrix:0 r0, v0, c4", {OP_DOT4_V, OP_DOT4_V, OP_DOT4_V, OP_DOT4_V, OP_MOV}},
        {"matrix:1 r0, v0, c4", {OP_DOT4_V, OP_DOT4_V, OP_DOT4_V, OP_MOV, OP_MOV}},
        {"matrix:2 r0, v0, c4", {OP_DOT3_V, OP_DOT3_V, OP_DOT3_V, OP_DOT3_V, OP_MOV}},
        {"matrix:3 r0, v0, c4", {OP_DOT3_V, OP_DOT3_V, OP_DOT3_V, OP_MOV, OP_MOV}},
        {"matrix:4 r0, v0, c4", {OP_DOT3_V, OP_DOT3_V, OP_MOV, OP_MOV}},
    };
    // Each row gets a fresh harness, so registers, temporaries and declarations of one row cannot
    // change the expansion of the next.
    for (const Case& c : cases) {
        FrontEndHarness h;
        // A failed translation ends the whole test here, since the later checks need a finished
        // program. The two EXPECTs below let the remaining rows run, so one changed recipe does
        // not hide others.
        ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        std::string problems;
        // verify fills problems while the comparison is evaluated, and the message is streamed
        // only afterwards, so a failure prints the collected text and not an empty string.
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
    }
}

// Every recipe-expanded opcode finds the recipe its table row names: rows
// naming the same recipe share one, rows naming different ones do not, and
// an opcode past the table has none.
TEST(IlTranslator, RecipeOfEveryRecipeRow) {
    // The table is indexed directly by IL opcode number, which is why the loop below stops at
    // IL_OPCODE_COUNT.
    const il::IlOpcodeRecord* t = il::ilOpcodeTable();
    std::vector<std::pair<uint32_t, const int32_t*>> seen;  // recipe number, recipe
    for (uint32_t op = 0; op < il::IL_OPCODE_COUNT; ++op) {
        // Rows of other classes are skipped because ilRecipe answers null for an opcode that is
        // not expanded from a recipe, as the last check on IL_OPCODE_ADD shows.
        if (t[op].opcodeClass != il::IL_CLASS_RECIPE) continue;
        const int32_t* recipe = il::ilRecipe(op);
        ASSERT_NE(recipe, nullptr) << op;
        // Compares the new row with each earlier one in both directions at once: equal recipe
        // numbers must give the same pointer, and different numbers must give different pointers.
        // A test of equal numbers alone would miss two recipes that had collapsed into one.
        for (const auto& [number, other] : seen)
            EXPECT_EQ(number == t[op].recipe, other == recipe) << op << " and recipe " << number;
        // Appended after the comparison, so a row is not compared with itself.
        seen.emplace_back(t[op].recipe, recipe);
    }
    // Guards against a pass without content: if rows lost their recipe class, the loop would skip
    // them and check little or nothing. At least 61 recipe rows must have been seen.
    EXPECT_GT(seen.size(), 60u);
    // The first number past the table and the largest 32-bit value both have to give null, so the
    // bound check must cover the whole unsigned range and not just the neighbouring value.
    EXPECT_EQ(il::ilRecipe(il::IL_OPCODE_COUNT), nullptr);
    EXPECT_EQ(il::ilRecipe(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(il::ilRecipe(il::IL_OPCODE_ADD), nullptr);
}

}  // namespace

namespace {

// The first instruction of the given opcode outside ENTRY and EXIT.
IrInstruction* find(const FrontEndHarness& h, uint32_t opcode, int nth = 0) {
    // The counter is decremented only on a matching opcode, because && skips its right side
    // otherwise. With nth = 1 the first match sees 1 and lowers it to 0, and the second match sees
    // 0 and is returned. If there are too few matches the result is null, so a caller that
    // dereferences at once relies on an earlier check of the opcode sequence or on the shape of
    // its program.
    for (IrInstruction* in : h.instructions())
        if (in->opcode() == opcode && nth-- == 0) return in;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Source operands

TEST(IlTranslatorOperands, ModifiersBecomeAuxiliaryInstructions) {
    // Pairs a mov whose source carries a modifier with the opcodes it should give. Since the
    // consumer is a mov, the last OP_MOV of a row is the instruction itself, and what stands
    // before it was made for the operand.
    struct Case {
        const char* il;
        Ops ir;
    };
    // Stacked modifiers are lowered in the order they are written. In r1_inv_bx2_sat the add comes
    // from _inv, the multiply-add from _bx2 and the first move from _sat, and the consumer's move
    // follows. Each modifier alone has its own row, so a wrong combined row can be traced to one
    // step.
    const Case cases[] = {
        {"mov r0, r1", {OP_MOV}},
        {"mov r0, -r1", {OP_MOV}},  // a full negation rides on the operand
        {"mov r0, r1.wzyx_abs", {OP_MOV}},
        {"mov r0, r1_inv", {OP_ADD_V, OP_MOV}},
        {"mov r0, r1.1111", {OP_MOV, OP_MOV}},           // one literal move
        {"mov r0, r1.xy01", {OP_MOV, OP_MOV, OP_MOV}},   // kept components, then the literals
        {"mov r0, r1.-xyzw", {OP_MOV, OP_MOV, OP_MOV}},  // partial negation: two moves
        {"mov r0, r1_bias", {OP_ADD_V, OP_MOV}},
        {"mov r0, r1_x2", {OP_MUL_V, OP_MOV}},
        {"mov r0, r1_bx2", {OP_MULADD_V, OP_MOV}},
        {"mov r0, r1_sign", {OP_CNDGT_V, OP_CNDGTE_V, OP_MOV}},
        {"mov r0, r1_dw", {OP_RECIP_IEEE_S, OP_MUL_V, OP_MOV, OP_MOV}},
        {"mov r0, r1_sat", {OP_MOV, OP_MOV}},
        {"mov r0, r1_inv_bx2_sat", {OP_ADD_V, OP_MULADD_V, OP_MOV, OP_MOV}},
        {"mov r0, c2[a0.y]", {OP_INDEX_LOAD, OP_MOV}},
    };
    // The sequence alone would not show a broken operand link, so verify also runs on each lowered
    // program.
    for (const Case& c : cases) {
        FrontEndHarness h;
        ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
    }
}

// Every select pattern and every negation pattern of a moved source: only a
// constant select or a negation of some components takes moves before the
// consumer's own; one constant in all four components is one literal move,
// constants beside selected components are two (the kept components, then
// the literals), a partial negation two. The rule is written out here.
TEST(IlTranslatorOperands, SelectAndNegationPatternsTakeMovesOnlyWhenNeeded) {
    // The position in this string is the select code: 0 to 3 name the components x to w, 4 is the
    // constant 0 and 5 the constant 1. The test s >= 4 further down depends on that order.
    const char* names = "xyzw01";
    // Four positions with six selects each make 1296 patterns, and each is translated in its own
    // harness.
    for (int pattern = 0; pattern < 6 * 6 * 6 * 6; ++pattern) {
        int select[4];
        std::string swizzle;
        // Reads pattern as a base-6 number, lowest digit first, one digit per component. Pattern 4
        // gives digits 4, 0, 0, 0 and the swizzle "0xxx"; pattern 1295 gives 5, 5, 5, 5 and
        // "1111".
        for (int c = 0, rest = pattern; c < 4; ++c, rest /= 6) {
            select[c] = rest % 6;
            swizzle += names[select[c]];
        }
        int constants = 0;
        for (int s : select) constants += s >= 4 ? 1 : 0;
        // Four constants are not enough for the short form, they must also be equal. "1111"
        // qualifies, while "0101" has constants == 4 but differing selects and so falls to the
        // longer sequence.
        const bool oneConstant = constants == 4 && select[0] == select[1] &&
                                 select[1] == select[2] && select[2] == select[3];
        // The count includes the consumer's own move. "wzyx" has no constant and needs 1, "1111"
        // needs one literal move plus its own, which is 2, and "0xxx" needs the kept components,
        // the literals and its own, which is 3.
        const size_t moves = constants == 0 ? 1 : oneConstant ? 2 : 3;
        FrontEndHarness h;
        const std::string il = "mov r0, r1." + swizzle;
        ASSERT_EQ(h.translate(program(il)), 0) << il;
        // Parentheses are needed here: they choose the vector constructor taking a count and a
        // value, so Ops(3, OP_MOV) is three moves. Braces would ask for a list of two elements
        // instead.
        EXPECT_EQ(h.opcodes(), Ops(moves, OP_MOV)) << il << "\n" << h.dump();
    }
    // Bit c of negated puts a minus before component c, so 5 (bits 0 and 2) builds the swizzle
    // "-xy-zw". All 16 subsets are covered.
    for (int negated = 0; negated < 16; ++negated) {
        std::string swizzle;
        for (int c = 0; c < 4; ++c)
            swizzle += std::string((negated >> c) & 1 ? "-" : "") + "xyzw"[c];
        // No negation and a full negation both fit on the operand itself. The 14 mixed masks need
        // two moves to bring the negated and plain components together before the consumer reads
        // them.
        const size_t moves = negated == 0 || negated == 15 ? 1 : 3;
        FrontEndHarness h;
        const std::string il = "mov r0, r1." + swizzle;
        ASSERT_EQ(h.translate(program(il)), 0) << il;
        EXPECT_EQ(h.opcodes(), Ops(moves, OP_MOV)) << il << "\n" << h.dump();
        // Index moves - 1 is the last move, the consumer. Only a full negation may leave the
        // negate flag on it: after a partial one the sign is already in the temporary, and a flag
        // here would flip all four components again.
        EXPECT_EQ(find(h, OP_MOV, static_cast<int>(moves) - 1)->operand(1).negated(), negated == 15)
            << il;
    }
}

// An opcode sequence does not show that values flow from one instruction to the next. Four small
// programs check the links themselves: an inverted source, a negated swizzle, an indexed constant
// and a division by w.
TEST(IlTranslatorOperands, ConsumerReadsTheLoweredValue) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, r1_inv")), 0);
    IrInstruction* invert = find(h, OP_ADD_V);
    IrInstruction* move = find(h, OP_MOV);
    ASSERT_TRUE(invert && move);
    EXPECT_TRUE(invert->operand(1).negated());
    // The move must read the register the add wrote, and with the identity swizzle, because any
    // component selection belongs to the lowering and must not be applied a second time.
    EXPECT_EQ(move->operand(1).number, invert->operand(0).number);
    EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);

    FrontEndHarness n;
    ASSERT_EQ(n.translate(program("mov r0, -r1.wzyx")), 0);
    EXPECT_TRUE(find(n, OP_MOV)->operand(1).negated());
    // A source selector holds one byte per component, with x in the lowest. For .wzyx, x reads
    // component 3, y reads 2, z reads 1 and w reads 0, which gives 0x00010203.
    EXPECT_EQ(find(n, OP_MOV)->operand(1).selector, 0x00010203u);

    FrontEndHarness a;
    ASSERT_EQ(a.translate(program("mov r0, c2[a0.y]")), 0);
    IrInstruction* index = find(a, OP_INDEX_LOAD);
    EXPECT_EQ(index->operand(1).kind, static_cast<uint32_t>(REGTYPE_SA));
    // The single address component y is repeated in all four bytes, so the index is the same
    // whichever component the load looks at.
    EXPECT_EQ(index->operand(1).selector, 0x01010101u);
    EXPECT_EQ(index->operand(2).kind, static_cast<uint32_t>(REGTYPE_C));
    // The constant's base number 2 stays on the load's second source and is not added to the
    // address register, so no separate add appears in the sequence.
    EXPECT_EQ(index->operand(2).number, 2);
    // After an index load the consumer keeps reading a constant operand, but under the kind
    // REGTYPE_CBI in place of REGTYPE_C.
    EXPECT_EQ(find(a, OP_MOV)->operand(1).kind, static_cast<uint32_t>(REGTYPE_CBI));

    FrontEndHarness d;
    ASSERT_EQ(d.translate(program("mov r0, r1_dw")), 0);
    // x, y and z are divided by w; w is copied unchanged.
    EXPECT_EQ(find(d, OP_RECIP_IEEE_S)->operand(0).selector, 0x00010101u);
    EXPECT_EQ(find(d, OP_RECIP_IEEE_S)->operand(1).selector, 0x03030303u);
    // In a destination selector a byte of 0 marks a written component and a byte of 1 one left
    // alone. 0x01000000 therefore writes x, y and z, and the 0x00010101 of the move on the next
    // line writes only w. Together the two cover the temporary exactly once.
    EXPECT_EQ(find(d, OP_MUL_V)->operand(0).selector, 0x01000000u);
    EXPECT_EQ(find(d, OP_MOV)->operand(0).selector, 0x00010101u);
}

// Each translation maps IL register types through its own target's map:
// the same IL text under two maps gives the kinds each map names, operand by
// operand, and a type the second map leaves out fails that translation even
// though the first one read it.
TEST(IlTranslatorOperands, RegisterKindsFollowEachTranslationsTargetMap) {
    // A target whose IL register map is filled in by the test. A code that is not in the map
    // answers -1, which the translator has to treat as an unsupported type. The search takes the
    // first pair with a matching code, so a code should be entered once.
    struct MappedTarget : FrontEndTestTarget {
        int32_t ilRegisterType(uint32_t code) const override {
            for (const auto& [il, kind] : map)
                if (il == code) return kind;
            return -1;
        }
        std::vector<std::pair<uint32_t, int32_t>> map;
    };
    constexpr uint32_t IL_C = 1, IL_R = 4, IL_V = 5;
    // Three instructions that read the three register types in different operand positions, so a
    // map applied to only some operands would show up in the collected kinds.
    const std::string text = program("mul r0, c1, v2\nadd r3, r0, c1\nmad r4, v2, r3, c1");
    // Operand kinds in layout order, destination first, for R, C and V
    // mapped to r, c and v.
    auto kinds = [](int32_t r, int32_t c, int32_t v) {
        // Follows the program text: mul gives r, c, v; add gives r, r, c; mad gives r, v, r, c.
        // That is ten operands, with each letter replaced by the kind the case maps it to.
        return std::vector<int32_t>{r, c, v, r, r, c, r, v, r, c};
    };
    struct Case {
        int32_t r, c, v;
    };
    // The same kinds turn up under different IL types from row to row, for example REGTYPE_C for C
    // in the first and for V in the second. A translation that kept the previous map would
    // therefore give kinds that are valid but wrong.
    const Case cases[] = {
        {REGTYPE_R, REGTYPE_C, REGTYPE_V},
        {REGTYPE_R, REGTYPE_K, REGTYPE_C},  // another map, same program
        {REGTYPE_V, REGTYPE_R, REGTYPE_K},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        MappedTarget target;
        target.map = {{IL_R, c.r}, {IL_C, c.c}, {IL_V, c.v}};
        // The target has to be replaced before translate, since the register types are resolved
        // through it while operands are read.
        h.ctx.target = &target;
        ASSERT_EQ(h.translate(text), 0) << c.r << " " << c.c << " " << c.v;
        std::vector<int32_t> seen;
        // The inner loop runs up to and including srcCount because operand 0 is the destination
        // and the sources start at 1. A mad with three sources contributes four kinds.
        for (const IrInstruction* in : h.instructions())
            for (int i = 0; i <= in->srcCount; ++i)
                seen.push_back(static_cast<int32_t>(in->operand(i).kind));
        EXPECT_EQ(seen, kinds(c.r, c.c, c.v)) << h.dump();
    }
    FrontEndHarness h;
    MappedTarget target;
    target.map = {{IL_R, REGTYPE_R}, {IL_C, REGTYPE_C}};
    h.ctx.target = &target;
    // V has no entry in this map, so the v2 of the first mul gets -1. The earlier successful
    // translations of the same text must not have left an answer behind that lets it through.
    EXPECT_EQ(h.translate(text), IR_ERROR_UNSUPPORTED_OPCODE);
}

// Reading a resource in a source operand puts a load before the consumer. The rows differ in how
// the index is formed: a literal, a register, a register with an offset, or an element of an
// array. The last row takes the constant-buffer load instead.
TEST(IlTranslatorOperands, ResourceOperandsAreLoaded) {
    struct Case {
        const char* il;
        Ops ir;
        int32_t literalIndex;  // the load's integer index, -1 when a register
    };
    // Type 38 counts in words, so its index is scaled by four: the literal 2 of t38:2 is folded to
    // 8, while a register index needs the OP_SHL at run time, and the #5 in that row then adds an
    // OP_IADD. Types 30 and 37 use the index as it is.
    const Case cases[] = {
        {"mov r0, t30:3", {OP_LOAD, OP_MOV}, 3},
        {"mov r0, t38:2", {OP_LOAD, OP_MOV}, 8},  // type 38 counts in words
        {"mov r0, t37:1[r1.y]", {OP_LOAD, OP_MOV}, -1},
        {"mov r0, t38:0#5[r1.x]", {OP_SHL, OP_IADD, OP_LOAD, OP_MOV}, -1},
        {"mov r0, t30:1&t30:4", {OP_LOAD, OP_MOV}, 4},  // array 1, element 4
        {"mov r0, t54:0", {OP_CB_LOAD, OP_MOV}, 0},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
        // The load is the last instruction before the consumer in each row, so its opcode is the
        // second from the end. For {SHL, IADD, LOAD, MOV} that is entry 2, OP_LOAD. A new row
        // needs at least two opcodes for this to hold.
        IrInstruction* load = find(h, c.ir[c.ir.size() - 2]);
        ASSERT_NE(load, nullptr);
        EXPECT_EQ(find(h, OP_MOV)->operand(1).number, load->operand(0).number) << c.il;
        // A literal index is an operand on a literal register. The lowest selector byte says which
        // of the declaration's components holds the number, because one literal register can carry
        // several values.
        if (c.literalIndex >= 0) {
            const IlRegister* literal = load->operand(2).reg;
            ASSERT_NE(literal, nullptr);
            ASSERT_NE(literal->declaration, nullptr);
            EXPECT_EQ(literal->declaration->literalValue(
                          static_cast<int>(selectorByte(load->operand(2).selector, 0))),
                      static_cast<uint32_t>(c.literalIndex))
                << c.il;
        } else {
            // An index computed at run time is read from an ordinary register, either the one
            // named in the text or the temporary the shift and add wrote.
            EXPECT_EQ(load->operand(2).kind, static_cast<uint32_t>(REGTYPE_R)) << c.il;
        }
    }
    FrontEndHarness r;
    ASSERT_EQ(r.translate(program("mov r0, t37:1[r1.y]")), 0);
    // The y of t37:1[r1.y] is repeated in all four bytes of the index operand, and the resource
    // number 1 goes to the load's first source.
    EXPECT_EQ(find(r, OP_LOAD)->operand(2).selector, 0x01010101u);
    EXPECT_EQ(find(r, OP_LOAD)->operand(1).number, 1);
}

// A store to a resource is written as the destination of a mov. The value first goes to a
// temporary and a separate OP_STORE writes it out. The second store goes to type 38 through a
// register index, so a shift to word units comes between its move and its store.
TEST(IlTranslatorOperands, ResourceStores) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov t30:2.xy, r1\nmov t38:1[r3.z], r2")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV, OP_STORE, OP_MOV, OP_SHL, OP_STORE}));
    IrInstruction* first = find(h, OP_STORE, 0);
    EXPECT_EQ(first->operand(0).kind, static_cast<uint32_t>(REGTYPE_SMB));
    EXPECT_EQ(first->operand(0).number, 2);
    // The mask .xy travels to the store's destination: bytes 0 and 1 are 0 and written, bytes 2
    // and 3 are 1 and left alone in memory.
    EXPECT_EQ(first->operand(0).selector, 0x01010000u);
    EXPECT_EQ(first->operand(1).number, find(h, OP_MOV, 0)->operand(0).number)
        << "the move writes the stored value";
    IrInstruction* second = find(h, OP_STORE, 1);
    // The indexed store carries its index as operand 2, behind the stored value in operand 1, and
    // that index is the shifted one and not r3 itself.
    EXPECT_EQ(second->srcCount, 3);
    EXPECT_EQ(second->operand(2).number, find(h, OP_SHL)->operand(0).number)
        << "the index counts in words";
    EXPECT_TRUE(second->flags[0] & INSTR_KEEP);
    EXPECT_EQ(h.verify(), 0) << h.dump();
    // A result scale on a memory destination is refused rather than dropped, so the program fails
    // to translate instead of storing an unscaled value.
    FrontEndHarness bad;
    EXPECT_EQ(bad.translate(program("mov t30:2_x2, r1")), COMPILE_ERROR_UNSUPPORTED_OPCODE);
}

// A constant indexed by aL needs the loop counter as a value. The use inside the body therefore
// reaches back to the enclosing header: it marks the loop and puts an instruction in front of the
// one that controls it.
TEST(IlTranslatorOperands, LoopIndexedConstantsUseTheLoopCounter) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop i0\nmov r0, c4[aL]\nendloop")), 0);
    LoopHeaderBlock* loop = nullptr;
    for (Block* b : h.blocks())
        if (b->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(b);
    ASSERT_NE(loop, nullptr);
    // Set by the body's c4[aL].
    EXPECT_EQ(loop->counterAddressed, 1);
    const std::vector<IrInstruction*> header = FrontEndHarness::instructionsOf(loop);
    // The order matters because the loop instruction ends its block. The added OP_127 has to be
    // inserted before it, and appending it would leave an instruction behind the branch.
    ASSERT_EQ(header.size(), 2u);
    EXPECT_EQ(header[0]->opcode(), OP_127);
    EXPECT_EQ(header[1], loop->loopInstruction) << "the loop instruction still ends the header";
    EXPECT_EQ(find(h, OP_MOV)->operand(1).kind, static_cast<uint32_t>(REGTYPE_CLI));
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// Destination modifiers are lowered after the instruction, the opposite side from source
// modifiers. A plain mask or clamp fits on the instruction itself, while a scale or a constant in
// the mask sends the result through a temporary first.
TEST(IlTranslatorOperands, DestinationModifiers) {
    struct Case {
        const char* il;
        Ops ir;
    };
    const Case cases[] = {
        {"mov r0.xz, r1", {OP_MOV}},
        {"mov r0_sat, r1", {OP_MOV}},
        {"mov r0_x2, r1", {OP_MOV, OP_MUL_V}},
        {"mov r0_d8_sat, r1", {OP_MOV, OP_MUL_V}},
        {"mov r0.x_01, r1", {OP_MOV, OP_MOV, OP_MOV, OP_MOV}},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        EXPECT_EQ(h.verify(), 0) << c.il;
    }
    // With both a scale and a clamp, the clamp belongs to the multiply that writes r0. Clamping
    // the move instead would give another result: 0.75 doubled and then clamped is 1.0, but
    // clamped first and then doubled it is 1.5.
    FrontEndHarness s;
    ASSERT_EQ(s.translate(program("mov r0_x2_sat, r1")), 0);
    IrInstruction* scale = find(s, OP_MUL_V);
    EXPECT_EQ(scale->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(scale->operand(0).number, 0);
    EXPECT_EQ(scale->saturate, 1);
    EXPECT_EQ(find(s, OP_MOV)->operand(0).number, scale->operand(1).number);

    FrontEndHarness k;
    // The mask x_01 takes x from the source, leaves y alone and writes the constants 0 and 1 to z
    // and w. Those parts are gathered in a temporary, so r0 is written once and in one
    // instruction.
    ASSERT_EQ(k.translate(program("mov r0.x_01, r1")), 0);
    // The last move writes x, z and w of r0 from the temporary.
    IrInstruction* last = find(k, OP_MOV, 3);
    EXPECT_EQ(last->operand(0).number, 0);
    // Only byte 1 is set, so y of r0 keeps the value it had before.
    EXPECT_EQ(last->operand(0).selector, 0x00000100u);
}

TEST(IlTranslatorOperands, ClampedIntegerResultGetsASaturatingMove) {
    // An integer-producing instruction does not clamp its own result: it
    // writes a temporary whole, and a saturating move of it writes the
    // destination's components.
    FrontEndHarness h;
    // Unclamped, r0.xz needs two conversions, as the opcode table above shows. Here four are made
    // because the temporary is written whole, and the mask .xz is applied only by the final move.
    ASSERT_EQ(h.translate(program("op168 r0.xz_sat, r1")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_F2I, OP_F2I, OP_F2I, OP_F2I, OP_MOV, OP_MOV})) << h.dump();
    for (const IrInstruction* in : h.instructions()) {
        if (in->opcode() == OP_F2I) {
            EXPECT_EQ(in->saturate, 0) << h.dump();
        }
    }
    IrInstruction* gather = find(h, OP_MOV, 0);
    IrInstruction* clamp = find(h, OP_MOV, 1);
    EXPECT_EQ(gather->saturate, 0);
    EXPECT_EQ(gather->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
    // Temporaries the translator makes have negative numbers and registers named in the IL text
    // have numbers from 0 up, so the sign shows that the gathering move does not touch r0.
    EXPECT_LT(gather->operand(0).number, 0);
    EXPECT_EQ(clamp->saturate, 1);
    EXPECT_EQ(clamp->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(clamp->operand(0).number, 0);
    EXPECT_EQ(clamp->operand(0).selector, 0x01000100u) << "x and z written";
    EXPECT_EQ(clamp->operand(1).number, gather->operand(0).number);
    EXPECT_EQ(h.verify(), 0) << h.dump();

    // A float instruction keeps the clamp on itself.
    FrontEndHarness f;
    ASSERT_EQ(f.translate(program("mov r0_sat, r1")), 0);
    EXPECT_EQ(f.opcodes(), (Ops{OP_MOV}));
    EXPECT_EQ(find(f, OP_MOV)->saturate, 1);
}

// ---------------------------------------------------------------------------
// Structured control flow

std::vector<BlockKind> kinds(const FrontEndHarness& h) {
    // Lists the block kinds in layout order, ENTRY first. The tests below compare the whole shape
    // with it and then use the same positions as indices into h.blocks().
    std::vector<BlockKind> out;
    for (Block* b : h.blocks()) out.push_back(b->kind());
    return out;
}

// Positions in the layout: 1 holds the compare, 2 is the header, 3 the then-branch, 4 the
// else-branch, 5 the footer where both meet, and 6 the code after endif.
TEST(IlTranslatorControlFlow, IfElseEndif) {
    FrontEndHarness h;
    ASSERT_EQ(
        h.translate(program("ifc:3 r0.x, c4.x\nmov r1, c5\nelse\nmov r1, c6\nendif\nmov r2, r1")),
        0);
    EXPECT_EQ(kinds(h),
              (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_IF_HEADER, BLOCK_SIMPLE,
                                      BLOCK_SIMPLE, BLOCK_IF_FOOTER, BLOCK_SIMPLE, BLOCK_EXIT}));
    const std::vector<Block*> b = h.blocks();
    IfHeaderBlock* header = static_cast<IfHeaderBlock*>(b[2]);
    // Successor 0 is the branch taken when the condition holds and successor 1 the other. Both
    // branches then lead to the footer, which has one way on.
    EXPECT_EQ(header->successor(0), b[3]);
    EXPECT_EQ(header->successor(1), b[4]);
    EXPECT_EQ(b[3]->successor(0), b[5]);
    EXPECT_EQ(b[4]->successor(0), b[5]);
    EXPECT_EQ(b[5]->successor(0), b[6]);
    // The compare sits in the block before the header; the header ends in
    // the condition reading its w.
    EXPECT_EQ(FrontEndHarness::instructionsOf(b[1])[0]->opcode(), OP_SETGTE_V);
    EXPECT_EQ(header->condition->opcode(), OP_IF);
    // The condition reads one component only, w, repeated in all four bytes.
    EXPECT_EQ(header->condition->operand(1).selector, 0x03030303u);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// The header keeps two successors even when the IL has no else. The second leads to an empty block
// whose one successor is the footer, so code walking the structure meets the same shape with or
// without an else.
TEST(IlTranslatorControlFlow, IfWithoutElseGetsAnEmptyElseBlock) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("ifc r0, r1\nmov r1, c5\nendif")), 0);
    const std::vector<Block*> b = h.blocks();
    IfHeaderBlock* header = static_cast<IfHeaderBlock*>(b[2]);
    ASSERT_NE(header->elseBlock, nullptr);
    EXPECT_EQ(header->successor(1), header->elseBlock);
    EXPECT_EQ(header->elseBlock->successorCount(), 1u);
    EXPECT_EQ(header->elseBlock->successor(0), header->footer);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// The outer if holds another one, so it is outermost but not innermost, and the inner if has the
// flags the other way round. The outer header comes first in block order, which makes it
// headers[0].
TEST(IlTranslatorControlFlow, NestedIfsClearTheirFlags) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("ifc r0, r1\nifc r2, r3\nmov r1, c5\nendif\nendif")), 0);
    std::vector<IfHeaderBlock*> headers;
    for (Block* b : h.blocks())
        if (b->isIfHeader()) headers.push_back(static_cast<IfHeaderBlock*>(b));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0]->innermost, 0);
    EXPECT_EQ(headers[0]->outermost, 1);
    EXPECT_EQ(headers[1]->innermost, 1);
    EXPECT_EQ(headers[1]->outermost, 0);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// Positions in the layout: 2 is the header, 3 the body, 4 the footer, 5 the block between the
// loop's exit edge and the post-footer, 6 the post-footer and 7 the code after endloop.
TEST(IlTranslatorControlFlow, LoopShapeAndDepths) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop:1 i0\nmov r0, c0\nendloop")), 0);
    EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_LOOP_HEADER,
                                                BLOCK_SIMPLE, BLOCK_LOOP_FOOTER, BLOCK_SIMPLE,
                                                BLOCK_POST_LOOP_FOOTER, BLOCK_SIMPLE, BLOCK_EXIT}));
    const std::vector<Block*> b = h.blocks();
    LoopHeaderBlock* header = static_cast<LoopHeaderBlock*>(b[2]);
    EXPECT_STREQ(header->loopName(), "REP_HEADER");
    // The header either enters the body or leaves through block 5 to the post-footer, while the
    // footer's only way is back to the header.
    EXPECT_EQ(header->successor(0), b[3]);
    EXPECT_EQ(header->successor(1), b[5]);
    EXPECT_EQ(b[4]->successor(0), header) << "back edge";
    EXPECT_EQ(b[5]->successor(0), b[6]);
    // The header itself counts as outside its loop, with depth 0, and the body and footer have
    // depth 1. The loop starts at 1 and ends at 7, so ENTRY and EXIT are not compared and the
    // array's first entry is only a filler.
    const int depths[] = {0, 0, 0, 1, 1, 0, 0, 0};
    for (int i = 1; i < 8; ++i) EXPECT_EQ(b[i]->loopDepth, depths[i]) << i;
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// A break ends the branch it stands in. The then-branch finishes in the break block, whose single
// edge goes to the loop's post-footer, so it no longer reaches endif and the if footer is left
// with one predecessor.
TEST(IlTranslatorControlFlow, BreakInsideAnIf) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop i0\nifc r0, r1\nbreak\nendif\nmov r0, c0\nendloop")), 0);
    LoopHeaderBlock* loop = nullptr;
    BreakBlock* brk = nullptr;
    IfHeaderBlock* header = nullptr;
    for (Block* b : h.blocks()) {
        if (b->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(b);
        if (b->isBreak()) brk = static_cast<BreakBlock*>(b);
        if (b->isIfHeader()) header = static_cast<IfHeaderBlock*>(b);
    }
    ASSERT_TRUE(loop && brk && header);
    EXPECT_EQ(loop->breakCount, 1);
    EXPECT_EQ(brk->word, 1) << "the loop's if count when the break was made";
    ASSERT_EQ(brk->successorCount(), 1u);
    EXPECT_EQ(brk->successor(0), loop->postFooter);
    EXPECT_EQ(header->thenBranchEnd(), brk);
    EXPECT_EQ(header->footer->predecessorCount(), 1u) << "only the else-branch reaches the footer";
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// Control leaves at the break, so nothing flows into the loop's footer. It stays in the layout but
// has no edges in or out, and in particular no back edge to the header.
TEST(IlTranslatorControlFlow, LoopEndingInABreakHasNoBackEdge) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop i0\nmov r0, c0\nbreak\nendloop")), 0);
    for (Block* b : h.blocks())
        if (b->isLoopFooter()) {
            EXPECT_EQ(b->predecessorCount(), 0u);
            EXPECT_EQ(b->successorCount(), 0u);
        }
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// A continue does not jump to the header directly. It goes to the footer, which holds the back
// edge, and the loop records that it contains one.
TEST(IlTranslatorControlFlow, ContinueLeadsToTheLoopFooter) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop i0\nifc r0, r1\ncontinue\nendif\nmov r0, c0\nendloop")), 0);
    for (Block* b : h.blocks())
        if (b->isContinue()) {
            LoopHeaderBlock* loop = static_cast<ContinueBlock*>(b)->loop;
            EXPECT_EQ(b->successor(0), loop->footer);
            EXPECT_EQ(loop->hasContinue, 1);
        }
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// Without inlining, a called routine stays a separate run of blocks placed after EXIT. The call
// comes before the label in the text, so the link between the call block and the subroutine's
// entry can only be completed once the label has been read.
TEST(IlTranslatorControlFlow, SubroutinesFollowExit) {
    FrontEndHarness h;
    // The reader inlines calls by default, as InlinedCallsLeaveNoCallBlocks shows, so this has to
    // be turned off before translate for a call block to appear at all.
    h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(h.translate(program("call 3\nend_main\nlabel 3\nmov r0, c0\nret")), 0);
    EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_CALL, BLOCK_SIMPLE,
                                                BLOCK_EXIT, BLOCK_SUBR_ENTRY, BLOCK_SIMPLE,
                                                BLOCK_SUBR_EXIT}));
    const std::vector<Block*> b = h.blocks();
    CallBlock* call = static_cast<CallBlock*>(b[2]);
    SubrEntryBlock* entry = static_cast<SubrEntryBlock*>(b[5]);
    EXPECT_EQ(call->subroutine, entry);
    // The link is kept on both sides: the call names its entry block and the entry lists its
    // callers. A change to one side must update the other.
    ASSERT_EQ(entry->callers->size(), 1u);
    EXPECT_EQ(entry->callers->at(0), call);
    EXPECT_EQ(entry->exit, b[7]);
    EXPECT_EQ(b[4]->successor(0), entry) << "EXIT leads to the subroutine body";
    EXPECT_EQ(b[3]->successor(0), b[4]);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// Both end_main and the program's end lead towards EXIT. Only the first may add an edge, otherwise
// EXIT would count the same path twice.
TEST(IlTranslatorControlFlow, EndMainWithoutSubroutinesJoinsExitOnce) {
    FrontEndHarness h;
    h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(h.translate(program("mov r0, c0\nend_main")), 0);
    EXPECT_EQ(h.program->exit->predecessorCount(), 1u);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

// op132 has no IR of its own and is refused in the error tables below. With this program flag set
// it ends the translation instead: the mov before it is kept, the add after it never appears, and
// EXIT is still joined once.
TEST(IlTranslatorControlFlow, BarrierEndsTranslationWhenTheProgramAsksForIt) {
    FrontEndHarness h;
    h.programFlags = 0x200000;
    ASSERT_EQ(h.translate(program("mov r0, r1\nop132\nadd r2, r0, r0")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV}));
    EXPECT_EQ(h.program->exit->predecessorCount(), 1u);
}

// The subroutine's mov r0, c0 takes the place of the call, ahead of mov r1, r0. Both land in one
// simple block, so neither a call block nor subroutine blocks remain.
TEST(IlTranslatorControlFlow, InlinedCallsLeaveNoCallBlocks) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("call 3\nmov r1, r0\nend_main\nlabel 3\nmov r0, c0\nret")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV, OP_MOV}));
    EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_EXIT}));
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, EarlyExits) {
    // A conditional return kept by a reader that does not inline.
    FrontEndHarness h;
    // Turned off so that the conditional return reaches the translator as it is written.
    h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(h.translate(program("ifc r0, r1\nop115\nendif")), 0);
    IrInstruction* exit = find(h, OP_EARLY_EXIT);
    ASSERT_NE(exit, nullptr);
    // Besides standing in its block, the instruction is recorded in the program's list of early
    // exits, and both must name the same object.
    ASSERT_EQ(h.program->earlyExits->size(), 1u);
    EXPECT_EQ(h.program->earlyExits->at(0), exit);
    EXPECT_TRUE(exit->owner->predecessor(0)->isIfHeader()) << "it stands in the then-branch";

    // A break out of an inlined subroutine from inside an if.
    FrontEndHarness b;
    // The subroutine has no loop of its own for the break to leave, so once it is inlined the
    // break becomes an OP_EARLY_EXIT_B, and it is recorded in the same list.
    ASSERT_EQ(b.translate(
                  program("call 1\nend_main\nlabel 1\nifc r0, r1\nbreak\nendif\nmov r2, c0\nret")),
              0);
    ASSERT_NE(find(b, OP_EARLY_EXIT_B), nullptr);
    EXPECT_EQ(b.program->earlyExits->size(), 1u);
    EXPECT_EQ(b.verify(), 0) << b.dump();
}

// Both operands of the compare are defined constants, 2.0 against 1.0, so the outcome is known
// during translation. The then-part's add is kept and the else-part's mov is dropped. The
// condition leaves nothing behind either, as the single simple block shows.
TEST(IlTranslatorControlFlow, FoldedIfLeavesOnlyTheChosenCode) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("def c4, 2.0, 0, 0, 0\ndef c5, 1.0, 0, 0, 0\n"
                                  "ifc:3 c4, c5\nadd r1, r0, r0\nelse\nmov r1, c0\nendif")),
              0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_ADD_V}));
    EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_EXIT}));
}

// ---------------------------------------------------------------------------
// Declarations

TEST(IlTranslatorDeclarations, VertexInputsAreFetchedInEntry) {
    FrontEndHarness h;
    // Covers a declaration with a control value, one with a partial mask, and an input that is
    // declared but not read: v0 has no reader here and is fetched all the same.
    ASSERT_EQ(h.translate(program("dcl_vinput:2 v0\ndcl_vinput v1.xz\nmov r0, v1")), 0);
    std::vector<IrInstruction*> fetches;
    // ENTRY can hold other instructions besides the fetches, so the fetches are filtered out
    // before they are counted.
    for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry))
        if (in->opcode() == OP_VFETCH) fetches.push_back(in);
    ASSERT_EQ(fetches.size(), 2u);
    // The 2 of dcl_vinput:2 is carried on the fetch in this word.
    EXPECT_EQ(fetches[0]->perChannel[1], 2u);
    EXPECT_EQ(fetches[0]->operand(0).selector, WRITE_MASK_ALL);
    // Word 5 says which fetched value each component takes, one byte per component with x lowest.
    // A full input takes them in order, 0 to 3.
    EXPECT_EQ(fetches[0]->perChannel[5], 0x03020100u);
    EXPECT_EQ(fetches[1]->operand(0).selector, 0x01000100u) << "x and z written";
    // Fetched values are packed without gaps. For the mask .xz, x takes value 0 and z takes value
    // 1, so byte 2 holds 1, and the bytes of the unwritten y and w are 0.
    EXPECT_EQ(fetches[1]->perChannel[5], 0x00010000u) << "z takes the second fetched value";
    EXPECT_EQ(h.program->vertexInputs.lowest, 0);
    EXPECT_EQ(h.program->vertexInputs.highest, 1);
    EXPECT_EQ(h.program->rangeFlags, INPUT_RANGE_VERTEX_DECLARED);
    EXPECT_TRUE(h.program->pixelInputs.isEmpty());
}

// The vertex index that a declared input's fetch reads is defined at ENTRY
// before the fetch: its input copy from the physical input comes first.
TEST(IlTranslatorDeclarations, VertexIndexIsDefinedBeforeTheFetchesReadIt) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("dcl_vinput v0\ndcl_vinput v1\nmov r0, v0\nmov r1, v1")), 0);
    int definedAt = -1;
    std::vector<int> fetchesAt;
    int position = 0;
    // Walks ENTRY once and notes the position of the first instruction that writes a REGTYPE_SI
    // register and of each fetch. dstCount is tested first because operand 0 is a destination only
    // if the instruction has one.
    for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry)) {
        if (in->dstCount != 0 && in->operand(0).kind == static_cast<uint32_t>(REGTYPE_SI) &&
            definedAt < 0)
            definedAt = position;
        if (in->opcode() == OP_VFETCH) fetchesAt.push_back(position);
        ++position;
    }
    // Needed before the comparison: if no definition were found, definedAt would still be -1,
    // which is less than any position, and the order check below would pass for the wrong reason.
    ASSERT_GE(definedAt, 0) << h.dump();
    ASSERT_EQ(fetchesAt.size(), 2u) << h.dump();
    for (int at : fetchesAt) EXPECT_LT(definedAt, at) << h.dump();
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorDeclarations, ConstantDefinitionsAndResources) {
    FrontEndHarness h;
    ASSERT_EQ(
        h.translate(program("def c3, 1.0, 2.0, 3.0, 4.0\ndefb b1, 1\ndcl_resource:5|0x2A000000\n"
                            "mov r0, c3")),
        0);
    IlRegister* c3 = h.program->registers->find(REGTYPE_C, 3, 0);
    ASSERT_NE(c3, nullptr);
    ASSERT_NE(c3->declaration, nullptr);
    // One bit per component, so 0xF means all four components of c3 have a literal value. The kind
    // and the value are kept separately for each component.
    EXPECT_EQ(c3->declaration->literalDefinedBits(), 0xFu);
    EXPECT_EQ(c3->declaration->literalKind(2), static_cast<uint32_t>(LITERAL_FLOAT));
    EXPECT_EQ(c3->declaration->literalValue(2), iltest::floatBits(3.0f));
    IlRegister* b1 = h.program->registers->find(REGTYPE_B, 1, 0);
    ASSERT_NE(b1, nullptr);
    // A boolean constant has a single value in the text, and it is repeated in all four components
    // so that any swizzle of b1 reads the same.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(b1->declaration->literalValue(c), 1u);
    // The resource table is the program's input records.
    ASSERT_EQ(h.program->inputRecordCount, 33);
    // These three words are taken apart from the declaration's one control word, 0x2A000000. The
    // same word in EveryDimensionAndForm adds a multiply and a move after the sample.
    EXPECT_EQ(h.program->inputRecords[5].words[il::RESOURCE_WORD_KIND], 1u);
    EXPECT_EQ(h.program->inputRecords[5].words[il::RESOURCE_WORD_DIMENSION], 2u);
    EXPECT_EQ(h.program->inputRecords[5].words[il::RESOURCE_WORD_FLAG], 1u);
    // Slot 4 was not declared and has kind 0, so a declared resource can be told from an untouched
    // record.
    EXPECT_EQ(h.program->inputRecords[4].words[il::RESOURCE_WORD_KIND], 0u);
}

TEST(IlTranslatorDeclarations, InputRangeCreatesItsRegisters) {
    FrontEndHarness h;
    // The second operand is the end of the range and is not part of it: registers 3, 4, 5 and 6
    // are made and 7 is not. The recorded bounds still keep the 7 as it was written.
    ASSERT_EQ(h.translate(program("op20 t17:3, t17:7")), 0);
    for (int n = 3; n < 7; ++n)
        EXPECT_NE(h.program->registers->find(REGTYPE_INTEX, n, 0), nullptr) << n;
    EXPECT_EQ(h.program->registers->find(REGTYPE_INTEX, 7, 0), nullptr);
    EXPECT_EQ(h.program->firstRange.lowest, 3);
    EXPECT_EQ(h.program->firstRange.highest, 7);
    EXPECT_EQ(h.program->rangeFlags, INPUT_RANGE_FIRST_SET);
    EXPECT_EQ(h.program->inputCopyType, static_cast<uint32_t>(REGTYPE_INTEX));
}

TEST(IlTranslatorDeclarations, RequestConstantsFoldAndDefine) {
    const il::IlRequestConstants::Float floats[] = {
        {3,
         {iltest::floatBits(1.0f), iltest::floatBits(2.0f), iltest::floatBits(3.0f),
          iltest::floatBits(4.0f)}},
        {9, {iltest::floatBits(5.0f), 0, 0, 0}},
    };
    // Holds only a pointer to the array and a count, and the translator options in turn hold a
    // pointer to this object. Both are declared before the harness, so they stay valid throughout
    // the translation.
    il::IlRequestConstants constants;
    constants.floats = floats;
    constants.floatCount = 2;
    FrontEndHarness h;
    h.translatorOptions.constants = &constants;
    // c3.x = 1 is not above c9.x = 5: only the else-part is translated.
    ASSERT_EQ(h.translate(program("ifc:3 c3, c9\nadd r0, r1, r1\nelse\nmov r0, c3\nendif")), 0);
    // The compare folds on the request's values as it would on constants defined in the IL text.
    // What is left is the else-part's mov, which is also the one place c3 is read.
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV}));
    IlRegister* c3 = h.program->registers->find(REGTYPE_C, 3, 0);
    ASSERT_NE(c3, nullptr);
    // Reading c3 creates its register and attaches the supplied values as a literal declaration.
    // c9 appears only in the folded compare, so no register is made for it.
    EXPECT_EQ(c3->declaration->literalDefinedBits(), 0xFu);
    EXPECT_EQ(c3->declaration->literalValue(3), iltest::floatBits(4.0f));
    EXPECT_EQ(h.program->registers->find(REGTYPE_C, 9, 0), nullptr)
        << "an unread constant makes nothing";
}

TEST(IlTranslatorDeclarations, UnwrittenDefaultsAndOutputs) {
    FrontEndHarness h;
    // x: 1 (0.0), y: 2 (1.0), z: 3 (unchanged), w: 0 (undefined).
    ASSERT_EQ(
        h.translate(program("dcl_default:1|0x00380000 r0\ndcl_output_usage:0 dcol0\nmov dcol0, v0\n"
                            "mov ep0, v0")),
        0);
    // The control word packs the four codes two bits apiece. 0x00380000 has bits 19, 20 and 21
    // set, which reads as 2 for y in bits 18 and 19 and as 3 for z in bits 20 and 21, while w's
    // bits 22 and 23 are clear.
    EXPECT_EQ(h.program->defaultComponents[0], 1u);
    EXPECT_EQ(h.program->defaultComponents[1], 2u);
    EXPECT_EQ(h.program->defaultComponents[2], 0u);
    EXPECT_EQ(h.program->defaultComponents[3], 0u);
    EXPECT_EQ(h.program->registers->positionOutputNumber, 0);
    EXPECT_EQ(h.program->inputCopyType, static_cast<uint32_t>(REGTYPE_PIVO));
    EXPECT_EQ(h.program->pixelInputs.lowest, 0) << "outputs widen the pixel-input bounds";
}

TEST(IlTranslatorDeclarations, IndexedArraysReserveScratchAndRecordSizes) {
    // Scratch arrays 0 and 2 of 4 and 6 registers: reserved, sized and laid
    // out back to back; no instruction is made.
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("op119 t49:0#4\nop119 t49:2#6\nmov r0, r1")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV}));
    EXPECT_TRUE(h.program->scratchInUse->test(0));
    EXPECT_FALSE(h.program->scratchInUse->test(1));
    EXPECT_TRUE(h.program->scratchInUse->test(2));
    EXPECT_EQ(h.program->scratchArraySize(0), 4);
    EXPECT_EQ(h.program->scratchArraySize(2), 6);
    // Offsets add up the sizes of the arrays before them, and an unused number counts as size 0.
    // Array 2 starts at 4 + 0 = 4, and the next free place is 4 + 0 + 6 = 10.
    EXPECT_EQ(h.program->scratchOffset(2), 4);
    EXPECT_EQ(h.program->scratchOffset(3), 10);
    EXPECT_EQ(h.program->constantBufferSizes, nullptr);

    // Constant-buffer arrays (IL type 31) keep their sizes apart.
    FrontEndHarness cb;
    ASSERT_EQ(cb.translate(program("op119 t31:3#16")), 0);
    ASSERT_NE(cb.program->constantBufferSizes, nullptr);
    // The table grows just far enough to hold the highest declared index, so index 3 makes four
    // entries.
    ASSERT_EQ(cb.program->constantBufferSizes->size(), 4u);
    EXPECT_EQ(cb.program->constantBufferSizes->wordAt(3), 16u);
    // The same number 3 means nothing to the scratch arrays: constant-buffer arrays leave the
    // in-use vector and the scratch size table untouched.
    EXPECT_FALSE(cb.program->scratchInUse->test(3));
    EXPECT_EQ(cb.program->scratchSizes, nullptr);

    // Operand bit 31: the next token gives the index's high half. Index
    // 0x8001 (bit 15 set, not a negative register number) grows the in-use
    // vector; the operand's modifier and immediate tokens carry the high
    // half and the size.
    FrontEndHarness wide;
    // Written as raw words because the text form has no spelling for bit 31. 0x77 is op119. In
    // 0x84718001 the low half is index 0x8001, which is 32769, and the low six bits of the upper
    // half are 0x31, type 49. The next word gives the high half, 0, and the last the size, 5.
    ASSERT_EQ(wide.translate(program("word 0x00000077 0x84718001 0x00000000 0x00000005")), 0);
    EXPECT_TRUE(wide.program->scratchInUse->test(0x8001));
    EXPECT_EQ(wide.program->scratchArraySize(0x8001), 5);
}

TEST(IlTranslatorDeclarations, MalformedIndexedArraysAreRefused) {
    struct Case {
        const char* il;
        int code;
    };
    // Rows with the same shape can fail with different codes, so the code shows which check caught
    // them. In the raw rows the high half 1 and the low half 1 form index 0x10001, which is 65537:
    // a scratch array of that number and a constant-buffer array of that number have separate
    // limits.
    const Case cases[] = {
        // no size token
        {"op119 t49:3", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        // an index chosen at run time
        {"op119 t49:3#8[a0.x]", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        // a negative size
        {"op119 t49:3#0xFFFFFFFF", COMPILE_ERROR_SCRATCH_REGISTERS},
        // scratch array 0x10001
        {"word 0x00000077 0x84710001 0x00000001 0x00000004", COMPILE_ERROR_SCRATCH_REGISTERS},
        // constant-buffer array 0x10001
        {"word 0x00000077 0x845F0001 0x00000001 0x00000004", COMPILE_ERROR_INDEX_LIMIT},
        // bit 31 without a size token
        {"word 0x00000077 0x84310001 0x00000004", COMPILE_ERROR_UNSUPPORTED_OPCODE},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il;
        // A refused program stops in the middle of its work, so its memory has to be reachable for
        // release at that moment. After releaseAll the host must count no outstanding allocation,
        // including those made just before the abort.
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0) << c.il;
    }
}

TEST(IlTranslatorDeclarations, LocalMemoryProgramsReleaseTheirMemory) {
    FrontEndHarness h;
    // The "type 4" header in place of "vs" is what brings the release instruction into EXIT. The
    // same body under the default header, translated below, leaves EXIT empty.
    ASSERT_EQ(h.translate(program("mov r0, r1", "type 4")), 0);
    std::vector<uint32_t> exit;
    for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->exit))
        exit.push_back(in->opcode());
    EXPECT_EQ(exit, (Ops{OP_346}));
    FrontEndHarness v;
    ASSERT_EQ(v.translate(program("mov r0, r1")), 0);
    EXPECT_TRUE(FrontEndHarness::instructionsOf(v.program->exit).empty());
}

TEST(IlTranslatorOperands, FogInputNumberOnTargetsWithFeatureBit7) {
    FrontEndHarness h;
    // The flag belongs to this harness's own target and must be set before translate. It moves the
    // fog input from number 3 to 15, and number 3 must then not exist as well. The second harness,
    // without the flag, keeps 3.
    h.target.targetFlags |= 0x80;
    ASSERT_EQ(h.translate(program("mov r0, infog3", "ps")), 0);
    EXPECT_NE(h.program->registers->find(REGTYPE_INFOG, 15, 0), nullptr);
    EXPECT_EQ(h.program->registers->find(REGTYPE_INFOG, 3, 0), nullptr);
    FrontEndHarness v;
    ASSERT_EQ(v.translate(program("mov r0, infog3", "ps")), 0);
    EXPECT_NE(v.program->registers->find(REGTYPE_INFOG, 3, 0), nullptr);
}

TEST(IlTranslatorDeclarations, MemoryExports) {
    FrontEndHarness h;
    // Each export becomes three instructions: a marker, a multiply-add that forms the address and
    // a move that writes the data to memory. The second address also depends on the first export,
    // which is why its multiply-add has one source more.
    ASSERT_EQ(h.translate(program("export:2|0x00200000 r0, r1\nexport:2 r2, r3")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MEMEXPORT_MARK, OP_MULADD_V, OP_MOV, OP_MEMEXPORT_MARK,
                                OP_MULADD_V, OP_MOV}));
    IrInstruction* first = find(h, OP_MULADD_V, 0);
    IrInstruction* second = find(h, OP_MULADD_V, 1);
    EXPECT_EQ(first->srcCount, 4) << "the address reads M_RSC";
    EXPECT_EQ(second->srcCount, 5) << "and, after the first export, ADDR too";
    EXPECT_EQ(find(h, OP_MOV, 0)->operand(0).kind, static_cast<uint32_t>(REGTYPE_MEM));
    EXPECT_EQ(find(h, OP_MOV, 0)->operand(0).number, 1);
}

// ---------------------------------------------------------------------------
// Texture samples

// The sampler state of a sample instruction of h's program; an instruction
// without one fails the test and reads as a zeroed state.
const il::IlSamplerState& samplerOf(const FrontEndHarness& h, const IrInstruction* in) {
    // Static, because the function returns a reference: the zeroed state has to outlive the call.
    static const il::IlSamplerState NONE{};
    // A null instruction is accepted, so callers can pass the result of find directly. ADD_FAILURE
    // marks the test as failed without leaving it, and the caller then compares against zeros
    // instead of dereferencing null.
    const il::IlSamplerState* state = in != nullptr ? il::samplerStateOf(*h.program, *in) : nullptr;
    if (state == nullptr) {
        ADD_FAILURE() << "no sampler state";
        return NONE;
    }
    return *state;
}

TEST(IlTranslatorSamples, TwoDimensionalSample) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("dcl_resource:3|0x0A000000\nsample:3 r0, in0", "ps")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV, OP_SAMPLE_102}));
    IrInstruction* fetch = find(h, OP_SAMPLE_102);
    // The resource number 3 from sample:3 goes on the instruction, and since no other sampler is
    // named it is also the sampler number checked below.
    EXPECT_EQ(fetch->perChannel[1], 3u);
    EXPECT_EQ(fetch->perChannel[3], 0u) << "resource kind 1";
    const il::IlSamplerState& s = samplerOf(h, fetch);
    // The values a sample has when its text carries no extra tokens.
    // ExtraTokensFillTheSamplerState overrides several of them, and the second harness below
    // changes fields 7 and 9.
    const uint16_t expected[10] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.fields[i], expected[i]) << i;
    EXPECT_EQ(s.sampler, 3u);
    // One bit per slot, so slot 3 is 8. Resources and samplers are reported to the target in
    // separate masks even when their numbers agree.
    EXPECT_EQ(h.frontEndTarget.usedResources, 1u << 3);
    EXPECT_EQ(h.frontEndTarget.usedSamplers, 1u << 3);
    EXPECT_EQ(h.program->highestResource, 3);
    EXPECT_EQ(h.verify(), 0) << h.dump();

    // The extra control bits 0x03000000 turn fields 7 and 9 from 1 to 0.
    FrontEndHarness b;
    ASSERT_EQ(b.translate(program("dcl_resource:0|0x0A000000\nsample:0|0x03000000 r0, in0", "ps")),
              0);
    EXPECT_EQ(samplerOf(b, find(b, OP_SAMPLE_102)).fields[7], 0);
    EXPECT_EQ(samplerOf(b, find(b, OP_SAMPLE_102)).fields[9], 0);
}

// Each sample instruction names its own state in the program's table by
// index, in the order translated; a word that is no index names none.
TEST(IlTranslatorSamples, EachSampleHasItsOwnState) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("dcl_resource:5|0x0A000000\ndcl_resource:2|0x0A000000\n"
                                  "sample:5 r0, in0\nsample:2 r1, in0\nsample:5 r2, in0",
                                  "ps")),
              0);
    ASSERT_NE(h.program->samplerStates, nullptr);
    ASSERT_EQ(h.program->samplerStates->size(), 3u);
    // The expected samplers in translation order. Number 5 comes twice on purpose, so a table that
    // stored one state per sampler would end up with two entries instead of three.
    const uint32_t samplers[3] = {5, 2, 5};
    for (int i = 0; i < 3; ++i) {
        IrInstruction* fetch = find(h, OP_SAMPLE_102, i);
        ASSERT_NE(fetch, nullptr) << i;
        // Word 4 of the instruction is the index into the program's table, so the i-th sample
        // translated carries i.
        EXPECT_EQ(fetch->perChannel[4], static_cast<uint32_t>(i));
        EXPECT_EQ(il::samplerStateOf(*h.program, *fetch),
                  h.program->samplerStates->at(static_cast<uint32_t>(i)));
        EXPECT_EQ(samplerOf(h, fetch).sampler, samplers[i]) << i;
    }
    // Compares addresses and not contents: the first and the third sample both use sampler 5, yet
    // a change to one state must not reach the other.
    EXPECT_NE(&samplerOf(h, find(h, OP_SAMPLE_102, 0)), &samplerOf(h, find(h, OP_SAMPLE_102, 2)))
        << "same sampler, own state";
    IrInstruction* fetch = find(h, OP_SAMPLE_102, 2);
    // The table has entries 0 to 2, so 3 is the first index past its end. The lookup must answer
    // null for it instead of reading beyond the table.
    fetch->perChannel[4] = 3;
    EXPECT_EQ(il::samplerStateOf(*h.program, *fetch), nullptr);

    FrontEndHarness none;
    ASSERT_EQ(none.translate(program("mov r0, in0", "ps")), 0);
    // The table is created with the first sample, so a program that samples nothing has a null
    // pointer here and not an empty table.
    EXPECT_EQ(none.program->samplerStates, nullptr);
}

TEST(IlTranslatorSamples, ExtraTokensFillTheSamplerState) {
    FrontEndHarness h;
    // E: fields 0, 1, 5, 6, 2, 3 from 3-bit codes (1 -> 0, 2 -> 1, others 3),
    // field 11 from bits 18-24; O: offsets.
    const uint32_t e =
        1u | (2u << 3) | (1u << 6) | (2u << 9) | (5u << 12) | (1u << 15) | (9u << 18);
    // Tracing e: bits 0-2 are 1 and give field 0 the value 0, the next three are 2 and give field
    // 1 the value 1, then 1 and 2 give fields 5 and 6 the values 0 and 1. The 5 for field 2 is
    // neither 1 nor 2 and becomes 3, and the last 1 gives field 3 the value 0.
    ASSERT_EQ(h.translate(program("dcl_resource:0|0x0A000000\nsample:0 r0, in0, e31=" +
                                      std::to_string(e) + ", e30=0x00030201",
                                  "ps")),
              0);
    const il::IlSamplerState& s = samplerOf(h, find(h, OP_SAMPLE_102));
    EXPECT_EQ(s.fields[0], 0);
    EXPECT_EQ(s.fields[1], 1);
    EXPECT_EQ(s.fields[5], 0);
    EXPECT_EQ(s.fields[6], 1);
    EXPECT_EQ(s.fields[2], 3);
    EXPECT_EQ(s.fields[3], 0);
    // Unlike the 3-bit codes, this field is stored as it stands: the 9 placed at bit 18 comes out
    // as 9.
    EXPECT_EQ(s.fields[11], 9);
    // The second token holds one offset per byte, lowest first, so 0x00030201 gives 1, 2 and 3.
    EXPECT_EQ(s.fields[12], 1);
    EXPECT_EQ(s.fields[13], 2);
    EXPECT_EQ(s.fields[14], 3);
}

TEST(IlTranslatorSamples, EveryDimensionAndForm) {
    struct Case {
        const char* il;
        Ops ir;
    };
    // Each row begins with the move that prepares the coordinate, and op94 and op95 add two more
    // moves for their further sources. One control bit on op94 switches from OP_115 to OP_169.
    // Dimensions 1, 2 and 3 share one opcode, while a cube needs its coordinates projected onto a
    // face before the sample.
    const Case cases[] = {
        {"dcl_resource:0|0x0A000000\nop94 r0, in0, r1", {OP_MOV, OP_MOV, OP_MOV, OP_115}},
        {"dcl_resource:0|0x0A000000\nop94|0x02000000 r0, in0, r1",
         {OP_MOV, OP_MOV, OP_MOV, OP_169}},
        {"dcl_resource:0|0x0A000000\nop95 r0, in0, r1, r2",
         {OP_MOV, OP_MOV, OP_MOV, OP_SAMPLE_117}},
        {"dcl_resource:0|0x0A000000\nop96 r0, in0", {OP_MOV, OP_SAMPLE_MS}},
        {"dcl_resource:0|0x0A000000\nop97 r0, in0", {OP_MOV, OP_GETWEIGHTS}},
        {"dcl_resource:0|0x09000000\nsample r0, in0", {OP_MOV, OP_SAMPLE_102}},  // dimension 1
        {"dcl_resource:0|0x0B000000\nsample r0, in0", {OP_MOV, OP_SAMPLE_102}},  // dimension 3
        {"dcl_resource:0|0x0C000000\nsample r0, in0",
         {OP_MOV, OP_CUBE_V, OP_RECIP_IEEE_S, OP_MULADD_V, OP_MOV, OP_SAMPLE_102}},  // cube
        {"dcl_resource:0|0x2A000000\nsample r0, in0",
         {OP_MOV, OP_SAMPLE_102, OP_MUL_V, OP_MOV}},  // kernel scaling
        {"dcl_resource:0|0x08000000\nsample r0, in0",
         {OP_MOV, OP_SAMPLE_102}},  // no dimension given
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        ASSERT_EQ(h.translate(program(c.il, "ps")), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
    }
    FrontEndHarness lod;
    ASSERT_EQ(lod.translate(program("dcl_resource:0|0x0A000000\nop94 r0, in0, r1", "ps")), 0);
    // op94 sets field 8, which is 0 for the plain sample checked in TwoDimensionalSample.
    EXPECT_EQ(samplerOf(lod, find(lod, OP_115)).fields[8], 1);
    FrontEndHarness grad;
    ASSERT_EQ(grad.translate(program("dcl_resource:0|0x0A000000\nop95 r0, in0, r1, r2", "ps")), 0);
    IrInstruction* g = find(grad, OP_SAMPLE_117);
    // Operands 2 and 3 have to come from the second and third move in that order. Swapping them
    // would still give the same opcode sequence, so only this check notices it.
    EXPECT_EQ(g->operand(2).number, find(grad, OP_MOV, 1)->operand(0).number);
    EXPECT_EQ(g->operand(3).number, find(grad, OP_MOV, 2)->operand(0).number);
}

TEST(IlTranslatorSamples, MaskedResourceReadsZero) {
    FrontEndHarness h;
    // Bit n masks resource n, here 2. The sample is replaced by a move of zero, and neither the
    // resource nor its sampler is reported as used, because no instruction refers to them any
    // more.
    h.frontEndTarget.maskedResources = 1u << 2;
    ASSERT_EQ(h.translate(program("dcl_resource:2|0x0A000000\nsample:2 r0, in0", "ps")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV}));
    EXPECT_EQ(h.frontEndTarget.usedResources, 0u);
    EXPECT_EQ(h.frontEndTarget.usedSamplers, 0u);

    // A destination written in part takes the zero directly, with its mask.
    FrontEndHarness partial;
    partial.frontEndTarget.maskedResources = 1u << 2;
    ASSERT_EQ(partial.translate(program("dcl_resource:2|0x0A000000\nsample:2 r0.xy, in0", "ps")),
              0);
    ASSERT_EQ(partial.opcodes(), (Ops{OP_MOV})) << partial.dump();
    IrInstruction* zero = find(partial, OP_MOV);
    EXPECT_EQ(zero->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(zero->operand(0).number, 0);
    // Only x and y of r0 are set to zero. The z and w of the register were not part of the
    // sample's destination and must keep their values.
    EXPECT_EQ(zero->operand(0).selector, 0x01010000u);
    EXPECT_EQ(partial.verify(), 0) << partial.dump();
}

// ---------------------------------------------------------------------------
// Malformed IL

TEST(IlTranslatorErrors, MalformedProgramsFailWithTheirCodes) {
    struct Case {
        const char* il;
        int code;
    };
    // Several rows are one step away from a form that translates: op86:5 and op60:2 are accepted
    // in the opcode table above, op86:7 and op60:5 are not. Control values are thus checked
    // against the recipes that exist and do not fall back to a neighbouring one.
    const Case cases[] = {
        {"mov r-1, r0", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // negative register numbers
        {"mov r0, c-5", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"op30 r0, c32766",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // matrix rows past the signed 16-bit range
        {"op74 r0, r1", COMPILE_ERROR_UNSUPPORTED_OPCODE},   // the opcode's recipe refuses it
        {"rcp:4 r0, r1", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // sub-recipe index without a recipe
        {"op13:6 r0, r1, r2, r3", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"op60:5 r0, r1", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"op86:7 r0, r1, r2", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"op13|0x01400000 r0, r1, r2, r3", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // bias mode 5
        {"op132", COMPILE_ERROR_UNSUPPORTED_OPCODE},                           // no IR opcode
        {"op119 r0", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"mov r0, r1[aL]", COMPILE_ERROR_UNSUPPORTED_OPCODE},     // loop index on a temporary
        {"mov r0, r1[a0.x]", COMPILE_ERROR_RELATIVE_ADDRESSING},  // address register on a temporary
        {"mov r0, t48:1", COMPILE_ERROR_UNSUPPORTED_OPCODE},      // memory operands
        {"dcl_resource:32|0x0A000000", COMPILE_ERROR_INDEX_LIMIT},  // resource slot past the table
        {"sample:40 r0, in0", COMPILE_ERROR_INDEX_LIMIT},  // resource and sampler past their tables
        {"mov r0, t28:1", COMPILE_ERROR_UNSUPPORTED_OPCODE},          // no register type in the map
        {"mov r0, r1!0x00006210", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // select 6 names no component
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        // EXPECT rather than ASSERT, so one row with a wrong code does not keep the rest of the
        // table from running.
        EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il;
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0);
    }
}

// Many checks share compile error 13; the abort names the failing check, so
// each malformed program is told apart by its reason as well.
TEST(IlTranslatorErrors, AbortsNameTheirFailingCheck) {
    struct Case {
        const char* il;
        const char* header;
        bool build;  // the whole program build instead of the translation
        int code;
        const char* reason;
    };
    // The last row is the counterpart to the others: a program that translates must leave the
    // reason empty. The r32767 row works like the matrix one: op98 writes further registers after
    // its first, and the next number, 32768, does not fit a signed 16-bit field.
    const Case cases[] = {
        {"mov r-1, r0", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "negative destination register number"},
        {"mov r0, c-5", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "negative source register number"},
        // A matrix operand's rows count up from its number: the third row of
        // c32766 is number 32768, negative as a register number.
        {"m4x4 r0, v0, c32766", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "negative source register number"},
        {"op98 r32767, c0", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "negative destination register number"},
        {"op74 r0, r1", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "opcode form refused by its recipe"},
        {"rcp:4 r0, r1", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "shared recipe control above 3"},
        {"op13|0x01400000 r0, r1, r2, r3", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "biased source mode above 4"},
        {"op132", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "hand-written opcode without a translation"},
        {"mov r0, r1!0x00006210", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "source select 6 or 7"},
        {"else", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE, "IL else without an if"},
        {"loop i0\nmov r0, r1", "vs", false, COMPILE_ERROR_UNSUPPORTED_OPCODE,
         "IL loop or switch still open at the end"},
        {"mov r0, r1[a0.x]", "vs", false, COMPILE_ERROR_RELATIVE_ADDRESSING,
         "address register indexes a non-constant"},
        {"dcl_resource:32|0x0A000000", "vs", false, COMPILE_ERROR_INDEX_LIMIT,
         "resource slot beyond the table"},
        {"mov r0, r1", "type 2", false, COMPILE_ERROR_UNSUPPORTED_TARGET,
         "IL program type not provided"},
        {"mov r0, v0", "vs", true, COMPILE_ERROR_NO_POSITION_EXPORT,
         "vertex program without position export"},
        {"mov r0, r1", "vs", false, COMPILE_OK, ""},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        const std::string text = program(c.il, c.header);
        // The row without a position export needs the full build, since the check that refuses it
        // belongs to the build and not to the translation: "mov r0, v0" alone translates without
        // complaint in other tests.
        EXPECT_EQ(c.build ? h.build(text) : h.translate(text), c.code) << c.il;
        EXPECT_EQ(h.abortReason, c.reason) << c.il;
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0) << c.il;
    }
}

// Subroutine structure the blocks cannot hold: a call to a label that never
// comes (the inlining reader refuses it too), and subroutine bodies that the
// main program runs into instead of ending at EXIT. Both are refused whether
// or not calls are inlined; well-formed programs still build.
TEST(IlTranslatorErrors, SubroutinesWithoutTheirLabelOrMainEndAreRefused) {
    struct Case {
        const char* il;
        int code;
    };
    // In the last row a ret closes the main program just as end_main does in the row before it. In
    // the third and fourth rows nothing ends the main program ahead of the label, so control would
    // run into the subroutine body.
    const Case cases[] = {
        {"call 5", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"call 5\nend_main", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"call 3\nlabel 3\nmov r0, c0\nret", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"label 3\nmov r0, c0\nret", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"call 3\nend_main\nlabel 3\nmov r0, c0\nret", COMPILE_OK},
        {"call 3\nret\nlabel 3\nmov r0, c0\nret", COMPILE_OK},
    };
    // Both reader modes must agree on each row. With inlining the calls are resolved before
    // translation and without it by the translator, so the same text passes through different
    // checks.
    for (bool inlining : {false, true}) {
        for (const Case& c : cases) {
            FrontEndHarness h;
            h.readerOptions.inlineSubroutines = inlining;
            EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il << " inlining " << inlining;
            if (c.code == COMPILE_OK) {
                EXPECT_EQ(h.verify(), 0) << h.dump();
            }
            h.host.releaseAll();
            EXPECT_EQ(h.host.outstanding, 0);
        }
    }
}

// The end of a routine and a subroutine's label inside an if or a loop
// would put EXIT or a SUBR_EXIT in the middle of the structure (EXIT with a
// successor, subroutine code behind its exit): refused. A return inside a
// subroutine that already has its exit changes nothing and stays allowed.
TEST(IlTranslatorErrors, RoutineEndsInsideStructuresAreRefused) {
    struct Case {
        const char* il;
        int code;
    };
    // The first five rows place a routine's end or a label inside an open if or loop. The two
    // accepted rows hold the same statements with each structure closed before the routine ends,
    // so the refusal comes from the position and not from the statement.
    const Case cases[] = {
        {"ifc r0, r1\nret\nendif\nmov r0, r1", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"loop i0\nend_main\nendloop", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"end_main\nlabel 3\nifc r0, r1\nret\nendif\nmov r0, c0\nret",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"end_main\nlabel 3\nloop i0\nret\nendloop\nret", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"ifc r0, r1\nlabel 3\nendif\nret", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"call 3\nend_main\nlabel 3\nmov r0, c0\nret", COMPILE_OK},
        {"ifc r0, r1\nmov r0, r1\nendif\nret", COMPILE_OK},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        // Inlining is off so that the returns and labels inside subroutines reach the translator's
        // own checks.
        h.readerOptions.inlineSubroutines = false;
        EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il;
        if (c.code == COMPILE_OK) {
            EXPECT_EQ(h.verify(), 0) << h.dump();
        }
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0);
    }
}

TEST(IlTranslatorErrors, TemporariesBeyondTheOperandFieldAreRefused) {
    FrontEndHarness h;
    // Temporary numbers run downwards and must fit a signed 16-bit operand field, whose lowest
    // value is -32768. Starting the counter there leaves no room for the temporary that r1_inv
    // needs, and the translation is refused instead of letting the number wrap to a positive
    // register. Starting at -32766 still leaves enough.
    h.ctx.temporaryCounter = -32768;
    EXPECT_EQ(h.translate(program("mov r0, r1_inv")), COMPILE_ERROR_UNSUPPORTED_OPCODE);
    FrontEndHarness ok;
    ok.ctx.temporaryCounter = -32766;
    EXPECT_EQ(ok.translate(program("mov r0, r1_inv")), 0);
}

// ---------------------------------------------------------------------------
// Prepared instruction forms

// An instruction copied from an opcode's form is the instruction the setup
// makes afresh, byte for byte, apart from its id and its own use list; the
// caller's changes to the first instruction do not reach the form. Every
// opcode whose row allows a form, with and without use lists.
TEST(IlInstructionForms, AFormMakesWhatTheSetupMakes) {
    FrontEndHarness h;
    // The small translation only serves to set up a program in h.ctx, which the instructions
    // created below need.
    ASSERT_EQ(h.translate(program("mov r0, r1")), 0);
    int prepared = 0;
    for (bool useLists : {false, true}) {
        if (useLists)
            h.program->flags |= PROGRAM_USE_LISTS;
        else
            h.program->flags &= ~PROGRAM_USE_LISTS;
        for (uint32_t op = 0; op < OPCODE_ID_COUNT; ++op) {
            const OpcodeDescriptor* d = OpcodeTable::find(op);
            // Opcode numbers can have gaps, so a missing descriptor is skipped before its row is
            // read.
            if (d == nullptr || !il::InstructionForms::isPreparable(d->row())) continue;
            ++prepared;
            // A new, empty set for each opcode, so the first make has to prepare the form,
            // formCount must be exactly 1, and the second make has to copy from it.
            il::InstructionForms forms;
            IrInstruction* first = forms.make(op, h.ctx);
            ASSERT_EQ(forms.formCount(), 1u) << d->name();
            // Changes the first instruction after the form exists. If the form shared storage with
            // it, the copy made below would show number 7, the cleared selector or the clamp, and
            // differ from the fresh instruction.
            first->operand(0).number = 7;
            first->operand(1).selector = 0;
            first->saturate = 1;
            // The order of these two lines matters: the copy must take the next id from the same
            // counter as ordinary creation, so the fresh instruction made right after it has an id
            // exactly one higher.
            IrInstruction* copied = forms.make(op, h.ctx);
            IrInstruction* fresh = IrInstruction::create(op, h.ctx);
            EXPECT_EQ(bytesWithoutIdentity(copied), bytesWithoutIdentity(fresh)) << d->name();
            EXPECT_EQ(copied->id + 1, fresh->id) << d->name();
            EXPECT_NE(copied->id, first->id) << d->name();
            EXPECT_EQ(copied->uses != nullptr, useLists) << d->name();
            if (useLists) {
                // With use lists enabled each instruction needs a list of its own. A copied
                // pointer would mix the uses of two instructions.
                EXPECT_NE(copied->uses, first->uses) << d->name();
            }
        }
    }
    // Counts both passes, so an opcode that can be prepared adds two. The bound keeps the test
    // from passing when few or no rows are found preparable.
    EXPECT_GT(prepared, 200);
}

// Setups with effects outside the instruction have no form: each instruction
// of those opcodes is set up afresh.
TEST(IlInstructionForms, SetupsWithOutsideEffectsHaveNoForm) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, r1")), 0);
    for (uint32_t op : {uint32_t(OP_EXPORT), uint32_t(OP_LITERAL), uint32_t(OP_49),
                        uint32_t(OP_PHI), uint32_t(OP_VX_DECL)}) {
        const OpcodeDescriptor* d = OpcodeTable::find(op);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(il::InstructionForms::isPreparable(d->row())) << d->name();
    }
    // The opposite check: common arithmetic opcodes must be preparable, otherwise a predicate that
    // refuses each row would satisfy the loop above.
    for (uint32_t op : {uint32_t(OP_MOV), uint32_t(OP_ADD_V), uint32_t(OP_MULADD_V)})
        EXPECT_TRUE(il::InstructionForms::isPreparable(OpcodeTable::find(op)->row()));
    // A row whose setup files the instruction in the program's output list.
    int withOutputList = 0;
    // Searches the table for plain setups that still name an output list. They look preparable by
    // their setup kind alone, but copying one would skip its entry in the program's list.
    for (uint32_t op = 0; op < OPCODE_ID_COUNT; ++op) {
        const OpcodeDescriptor* d = OpcodeTable::find(op);
        if (d == nullptr || d->row().setup != SETUP_PLAIN || d->row().outputList == 0) continue;
        ++withOutputList;
        EXPECT_FALSE(il::InstructionForms::isPreparable(d->row())) << d->name();
    }
    // Makes sure that such rows exist, so that the loop has really tested something.
    EXPECT_GT(withOutputList, 0);
}

// ---------------------------------------------------------------------------
// Literal operands remembered by value

// A literal operand set through the memory of earlier answers reads what
// the register table answers afresh: the same register, kind, number and
// swizzle, the modifiers left alone. Values repeat and interleave (so that
// entries are replaced and asked again), built-in constants among them;
// +0.0 and -0.0 and two NaNs are kept apart by their bits; a source that
// starts from another swizzle (as a scalar unit's does) reads its own.
TEST(IlLiteralOperands, ARememberedAnswerIsTheTablesAnswer) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, r1")), 0);
    // Two NaNs that differ only in their lowest bit. A NaN does not compare equal to itself as a
    // float, so a memory that compared values with == could not find either of them again.
    const float nan1 = std::bit_cast<float>(0x7FC00000u);
    const float nan2 = std::bit_cast<float>(0x7FC00001u);
    const std::vector<std::array<float, 4>> sets = {
        {0.0f, 0.0f, 0.0f, 0.0f},     {1.0f, 1.0f, 1.0f, 1.0f},     {0.0f, 0.0f, 0.0f, 1.0f},
        {-0.0f, -0.0f, -0.0f, -0.0f}, {0.5f, 0.5f, 0.5f, 0.5f},     {1.0f, 0.0f, 0.0f, 0.0f},
        {nan1, nan1, nan1, nan1},     {nan2, nan2, nan2, nan2},     {2.0f, 0.0f, 1.0f, 0.5f},
        {0.0f, 1.0f, 0.0f, 1.0f},     {0.25f, 0.25f, 0.25f, 0.25f}, {3.0f, 3.0f, 3.0f, 3.0f},
        {4.0f, 0.0f, 0.0f, 0.0f},     {0.0f, 4.0f, 0.0f, 0.0f},     {0.0f, 0.0f, 4.0f, 0.0f},
        {0.0f, 0.0f, 0.0f, 4.0f},     {5.0f, 6.0f, 7.0f, 8.0f},     {8.0f, 7.0f, 6.0f, 5.0f},
    };
    // One memory serves the whole test. Answers from earlier rounds are still in it, or have been
    // replaced, when the same values are asked for again.
    il::LiteralOperands literals;
    int asked = 0;
    // Asks through the memory and afresh, from the same incoming swizzle,
    // and compares what the two set.
    auto check = [&](const std::array<float, 4>& v, uint32_t incoming, const std::string& what) {
        IrInstruction* remembered = IrInstruction::create(OP_MOV, h.ctx);
        remembered->operand(1).selector = incoming;
        // The negate flag is set before the literal so that the comparison of modifiers below
        // means something: setting a literal must leave it in place on both paths.
        remembered->operand(1).modifiers = OPERAND_NEGATE;
        literals.setFloat(*remembered, h.ctx, 1, v.data());
        IrInstruction* fresh = IrInstruction::create(OP_MOV, h.ctx);
        fresh->operand(1).selector = incoming;
        fresh->operand(1).modifiers = OPERAND_NEGATE;
        // The reference answer, obtained straight from the register table. It is asked second, so
        // the remembered path cannot profit from a literal register this call has just made.
        setFloatLiteralOperand(*fresh, h.ctx, 1, v.data());
        const IrOperand& a = remembered->operand(1);
        const IrOperand& b = fresh->operand(1);
        EXPECT_NE(a.reg, nullptr) << what;
        EXPECT_EQ(a.reg, b.reg) << what;
        EXPECT_EQ(a.kind, b.kind) << what;
        EXPECT_EQ(a.number, b.number) << what;
        EXPECT_EQ(a.selector, b.selector) << what;
        EXPECT_EQ(a.modifiers, b.modifiers) << what;
        EXPECT_EQ(a.definition, b.definition) << what;
        ++asked;
    };
    // The fourth incoming component unused: the answer's fourth byte differs.
    const uint32_t lastUnused = 0x04020100u;
    // Two swizzles, three rounds and 18 sets make 108 checks here, and the alternating loop below
    // adds 36, which is the 144 expected at the end.
    for (uint32_t incoming : {SWIZZLE_IDENTITY, lastUnused})
        for (int round = 0; round < 3; ++round)
            for (size_t k = 0; k < sets.size(); ++k) {
                // Later rounds take the sets in other orders (k times the
                // round), so that answers are asked after others replaced them.
                const size_t j = (k * (round + 1)) % sets.size();
                // Round 0 takes the sets in order. Round 1 steps by two and so visits the nine
                // even sets twice, and round 2 steps by three and visits six sets three times. An
                // answer is thus asked for again with a different set of values in between each
                // time.
                check(sets[j], incoming,
                      std::to_string(incoming) + " " + std::to_string(round) + "/" +
                          std::to_string(j));
            }
    // The same values from the other swizzle right after: not the same answer.
    for (size_t j = 0; j < sets.size(); ++j) {
        // The answer depends on the incoming swizzle as well as on the values. Switching between
        // the two for the same set would return a stale selector if the memory looked at the
        // values alone.
        check(sets[j], SWIZZLE_IDENTITY, "identity then unused w " + std::to_string(j));
        check(sets[j], lastUnused, "unused w after identity " + std::to_string(j));
    }
    EXPECT_EQ(asked, 144);
    // The bits decide: +0.0 and -0.0, and the two NaNs, are different literals.
    auto literalOf = [&](float x) {
        const float v[4] = {x, x, x, x};
        IrInstruction* in = IrInstruction::create(OP_MOV, h.ctx);
        literals.setFloat(*in, h.ctx, 1, v);
        // Register and selector together identify the literal, because values can share a register
        // and differ only in the component they are read from.
        return std::pair(in->operand(1).reg, in->operand(1).selector);
    };
    // Asking twice for the same NaN has to give the same register and swizzle, which works only
    // when the lookup goes by bits.
    EXPECT_EQ(literalOf(nan1), literalOf(nan1));
    IrInstruction* plain = IrInstruction::create(OP_MOV, h.ctx);
    const float nans[4] = {nan2, nan2, nan2, nan2};
    setFloatLiteralOperand(*plain, h.ctx, 1, nans);
    // The second NaN is compared with the register table's own answer, so an entry remembered for
    // the first one must not be returned in its place.
    EXPECT_EQ(literalOf(nan2), std::pair(plain->operand(1).reg, plain->operand(1).selector));
}

}  // namespace
