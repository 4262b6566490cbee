// The recipe data: what every recipe-expanded IL opcode becomes.
//
// Notation inside the arrays: OP(k) starts an IR instruction of opcode k;
// its operands follow in slot order, the destination first. D is the IL
// destination (read as a source where it appears later), S0-S3 the IL
// sources with rows R1-R3 of matrix operands, T(n) temporary n, L(v) the
// float literal (v, v, v, v), V4 a literal vector. SWZ and MASK set the
// pending swizzle of the next source and the mask of the next destination;
// NEG and ABS modify the next operand.
#include "compiler/il/IlRecipes.h"

#include <bit>

#include "compiler/il/il.h"
#include "compiler/ir/Opcode.h"

namespace zel::il {
namespace {

// Packs a swizzle into one byte per component, x in the lowest byte, with 0 to 3 for the component
// to read. sw("yzxw") gives 0x03000201. A letter other than x, y or z counts as w, and the string
// must have four characters.
constexpr int32_t sw(const char* s) {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int32_t c = s[i] == 'x' ? 0 : s[i] == 'y' ? 1 : s[i] == 'z' ? 2 : 3;
        v |= c << (8 * i);
    }
    return v;
}
// A letter writes the component, '-' leaves it alone.
constexpr int32_t mk(const char* s) {
    // The sense is inverted: a byte of 1 marks a component that is not written, so mk("---w")
    // gives 0x00010101. Only the position of the dashes counts; which letter stands in the other
    // places is not checked.
    int32_t v = 0;
    for (int i = 0; i < 4; ++i)
        if (s[i] == '-') v |= 1 << (8 * i);
    return v;
}
// Literals travel through the int32_t stream as their exact bit pattern, 1.0f as 0x3F800000. Such
// a word can equal any step code, so only its place after STEP_LITERAL or STEP_LITERAL_VECTOR
// tells the two apart.
constexpr int32_t fb(float f) { return std::bit_cast<int32_t>(f); }

#define OP(k)          STEP_NEW_INSTRUCTION, (k)
#define D              STEP_DEST
#define DR(r)          (STEP_DEST_ROW0 + (r))
#define S0             STEP_SRC0
// Valid for r from 1 to 3; row 0 of source 0 is S0 itself. The rows have codes of their own that
// start at STEP_SRC0_ROW1.
#define S0R(r)         (STEP_SRC0_ROW1 + (r)-1)
#define S1             STEP_SRC1
// Unlike S0R, this counts on from STEP_SRC1 itself, so the codes straight after STEP_SRC1 must
// stay the rows of source 1.
#define S1R(r)         (STEP_SRC1 + (r))
#define S2             STEP_SRC2
#define S3             STEP_SRC3
#define T(n)           (STEP_TEMP0 + (n))
#define L(v)           STEP_LITERAL, fb(v)
#define V4(a, b, c, d) STEP_LITERAL_VECTOR, fb(a), fb(b), fb(c), fb(d)
#define SWZ(s)         STEP_SWIZZLE, sw(s)
#define MASK(s)        STEP_MASK, mk(s)
#define NEG            STEP_NEGATE
#define ABS            STEP_ABS
#define PREC           STEP_PRECEDENCE
#define SAT            STEP_SATURATE
#define W5(v)          STEP_WORD5, static_cast<int32_t>(v)
#define COND(k)        STEP_CONDITION, (k)
#define IFNOT          STEP_IF_NOT
#define ELSEC          STEP_ELSE_CONDITION
#define ENDC           STEP_END_CONDITION
#define END            STEP_RETURN

// Shared head of the arc sine and arc cosine approximations.
#define ARC_HEAD                                                                                   \
    OP(OP_MOV), T(3), SWZ("wwww"), S0, OP(OP_MOV), MASK("---w"), T(1), ABS, T(3), OP(OP_MIN_V),    \
        MASK("---w"), T(1), SWZ("wwww"), T(1), L(1.0f), OP(OP_MAX_V), MASK("---w"), T(1),          \
        SWZ("wwww"), T(1), L(0.0f), OP(OP_MULADD_V), MASK("x---"), T(0), L(-0.0187293f),           \
        SWZ("wwww"), T(1), L(0.074260995f), OP(OP_MULADD_V), MASK("x---"), T(0), SWZ("xxxx"),      \
        T(0), SWZ("wwww"), T(1), L(-0.2121144f), OP(OP_MULADD_V), MASK("x---"), T(0), SWZ("xxxx"), \
        T(0), SWZ("wwww"), T(1), L(1.5707288f), OP(OP_ADD_V), MASK("---w"), T(2), L(1.0f), NEG,    \
        SWZ("wwww"), T(1), OP(OP_RECIPSQ_FF_S), MASK("---w"), T(2), SWZ("wwww"), T(2),             \
        OP(OP_RECIP_FF_S), MASK("---w"), T(2), T(2), OP(OP_MUL_V), MASK("---w"), T(1),             \
        SWZ("wwww"), T(2), SWZ("xxxx"), T(0)

// clang-format off
constexpr int32_t R1[] = {OP(OP_MAX_V), D, S0, NEG, S0, END};
// Arc cosine. ARC_HEAD keeps the signed input in T3, clamps its magnitude a to 0..1 and leaves
// polynomial(a) * sqrt(1 - a), which is acos(a), in T1.w; the root is a reciprocal of a reciprocal
// square root. A negative input takes pi minus that. For -0.5, T1.w is about 1.0472 and the result
// 2.0944.
constexpr int32_t R2[] = {
    ARC_HEAD,
    OP(OP_ADD_V), MASK("---w"), T(2), L(3.1415927f), NEG, SWZ("wwww"), T(1),
    OP(OP_CNDGTE_V), D, SWZ("wwww"), T(3), SWZ("wwww"), T(1), SWZ("wwww"), T(2),
    END};
// Arc sine, as pi/2 - acos(a) from the shared head, negated when the input kept in T3 is negative.
// For -0.5 that is 1.5708 - 1.0472 = 0.5236, returned as -0.5236.
constexpr int32_t R4[] = {
    ARC_HEAD,
    OP(OP_ADD_V), MASK("---w"), T(1), NEG, SWZ("wwww"), T(1), L(1.5707964f),
    OP(OP_CNDGTE_V), D, SWZ("wwww"), T(3), SWZ("wwww"), T(1), NEG, SWZ("wwww"), T(1),
    END};
// Arc tangent for inputs from -1 to 1; anything outside is clamped first. A rational function of x
// squared is evaluated on |x| and the sign is put back by the last select. At x = 1 it gives
// 1.43158 / 1.82276, about 0.7854, which is pi/4.
constexpr int32_t R5[] = {
    OP(OP_MIN_V), MASK("---w"), T(4), SWZ("wwww"), S0, L(1.0f),
    OP(OP_MAX_V), MASK("---w"), T(3), SWZ("wwww"), T(4), NEG, L(1.0f),
    OP(OP_MUL_V), T(0), SWZ("wwww"), T(3), SWZ("wwww"), T(3),
    OP(OP_MULADD_V), T(1), L(0.43157974f), T(0), L(1.0f),
    OP(OP_MUL_V), T(1), ABS, SWZ("wwww"), T(3), T(1),
    OP(OP_MULADD_V), T(2), L(0.05831938f), T(0), L(0.76443946f),
    OP(OP_MULADD_V), T(2), T(0), T(2), L(1.0f),
    OP(OP_RECIP_IEEE_S), T(2), SWZ("xxxx"), T(2),
    OP(OP_MUL_V), T(0), T(1), T(2),
    OP(OP_CNDGT_V), D, SWZ("wwww"), T(3), T(0), NEG, T(0),
    END};
constexpr int32_t R6[] = {STEP_BREAK_DISPATCH, END};
// A conditional break is a plain break wrapped in an if. The 105 is the same test that R52 uses
// for IFC and R17 for the conditional continue, so the three belong together when it changes.
constexpr int32_t R7[] = {STEP_IF, 105, STEP_BREAK, STEP_ENDIF, END};
// The upper bound is applied last, so it wins when the bounds cross: with S1 = 2 and S2 = 1 the
// result is 1. D is written only at the end, which keeps the sources intact if D shares a register
// with one.
constexpr int32_t R10[] = {
    OP(OP_MAX_V), T(0), S0, S1,
    OP(OP_MIN_V), T(0), T(0), S2,
    OP(OP_MOV), D, T(0),
    END};
// Rounds up by adding frac(-x) to x: for 1.25, frac(-1.25) is 0.75 and the sum is 2.
constexpr int32_t R11[] = {
    OP(OP_MOV), T(0), S0,
    OP(OP_FRAC_V), T(1), NEG, T(0),
    OP(OP_ADD_V), D, T(0), T(1),
    END};
// Conditional move: D is also read, as the value to keep in components where S0 is zero. The
// others take S1.
constexpr int32_t R12[] = {OP(OP_CNDE_V), D, S0, D, S1, END};
constexpr int32_t R13[] = {STEP_CALL_COMPARE_SELECT, END};
// Three separate tests, each with an empty else part, guard three forms of the move: plain,
// saturated, and limited to -1..1. The last form reads D back after writing it, so its min must
// stay ahead of its max.
constexpr int32_t R14[] = {
    COND(108),
    IFNOT,
    OP(OP_MOV), D, S0,
    ELSEC,
    ENDC,
    COND(109),
    IFNOT,
    OP(OP_MOV), SAT, D, S0,
    ELSEC,
    ENDC,
    COND(110),
    IFNOT,
    OP(OP_MIN_V), D, L(1.0f), S0,
    OP(OP_MAX_V), D, NEG, L(1.0f), D,
    ELSEC,
    ENDC,
    END};
constexpr int32_t R16[] = {STEP_CONTINUE, END};
constexpr int32_t R17[] = {STEP_IF, 105, STEP_CONTINUE, STEP_ENDIF, END};
// Cross product, a.yzx * b.zxy - b.yzx * a.zxy. Both sources are copied first, and the w of D is
// left alone. For (1,0,0) and (0,1,0) only the z product a.x * b.y survives, giving (0,0,1).
constexpr int32_t R19[] = {
    OP(OP_MOV), T(1), S0,
    OP(OP_MOV), T(2), S1,
    OP(OP_MUL_V), T(0), SWZ("yzxw"), T(1), SWZ("zxyw"), T(2),
    OP(OP_MULADD_V), MASK("xyz-"), D, NEG, SWZ("yzxw"), T(2), SWZ("zxyw"), T(1), T(0),
    END};
// Determinant of a 4x4 matrix, expanded along row 0. T8, T7 and T6 hold the 2x2 minors of rows 2
// and 3; combined with row 1 they give the four 3x3 minors in T1. T0 is row 0 times those, summed
// with signs + - + - and copied to the components of D. A slip in one swizzle changes a single
// minor, so check with a matrix that has no zeros.
constexpr int32_t R30[] = {
    OP(OP_MUL_V), T(0), SWZ("wwzw"), S0R(2), SWZ("yxxw"), S0R(3),
    OP(OP_MUL_V), T(1), SWZ("yxxw"), S0R(2), SWZ("wwzw"), S0R(3),
    OP(OP_ADD_V), T(8), T(1), NEG, T(0),
    OP(OP_MUL_V), T(5), SWZ("zzyy"), S0R(1), SWZ("xyyz"), T(8),
    OP(OP_MUL_V), T(0), SWZ("wwzw"), S0R(2), SWZ("zyyw"), S0R(3),
    OP(OP_MUL_V), T(1), SWZ("zyyw"), S0R(2), SWZ("wwzw"), S0R(3),
    OP(OP_ADD_V), T(7), T(1), NEG, T(0),
    OP(OP_MUL_V), T(4), SWZ("yxxx"), S0R(1), SWZ("xxyz"), T(7),
    OP(OP_MUL_V), T(0), SWZ("yxxw"), S0R(2), SWZ("zzyw"), S0R(3),
    OP(OP_MUL_V), T(1), SWZ("zzyw"), S0R(2), SWZ("yxxw"), S0R(3),
    OP(OP_ADD_V), T(6), T(0), NEG, T(1),
    OP(OP_MUL_V), T(3), SWZ("wwwz"), S0R(1), SWZ("xyzz"), T(6),
    OP(OP_ADD_V), T(2), T(4), NEG, T(5),
    OP(OP_ADD_V), T(1), T(2), T(3),
    OP(OP_MUL_V), T(0), S0, T(1),
    OP(OP_ADD_V), MASK("x---"), T(1), SWZ("xxxx"), T(0), NEG, SWZ("yyyy"), T(0),
    OP(OP_ADD_V), MASK("x---"), T(1), SWZ("xxxx"), T(1), SWZ("zzzz"), T(0),
    OP(OP_ADD_V), MASK("x---"), T(1), SWZ("xxxx"), T(1), NEG, SWZ("wwww"), T(0),
    OP(OP_MOV), D, SWZ("xxxx"), T(1),
    END};
// Distance over all four components, w included, so sources that differ in an unused w give a
// larger result.
constexpr int32_t R31[] = {
    OP(OP_ADD_V), T(0), S0, NEG, S1,
    OP(OP_DOT4_V), T(0), T(0), T(0),
    OP(OP_SQRT_IEEE), D, SWZ("wwww"), T(0),
    END};
// Division as S0 times the reciprocal of S1. The divisor has to be in T0 before the calls, because
// the shared component recipes X60 to W62 read and write T0 in place, one component each.
constexpr int32_t R32[] = {
    OP(OP_MOV), T(0), S1,
    STEP_CALL_SHARED,
    STEP_CALL_SHARED + 1,
    STEP_CALL_SHARED + 2,
    STEP_CALL_SHARED + 3,
    OP(OP_MUL_V), D, S0, T(0),
    END};
constexpr int32_t R33[] = {OP(OP_DOT2ADD_V), D, S0, S1, SWZ("zzzz"), S2, END};
// Builds (1, S0.y * S1.y, S0.z, S1.w) in T0 and moves it to D in one go, so that D may be the same
// register as a source.
constexpr int32_t R36[] = {
    OP(OP_MOV), MASK("x---"), T(0), L(1.0f),
    OP(OP_MUL_V), MASK("-y--"), T(0), SWZ("yyyy"), S0, SWZ("yyyy"), S1,
    OP(OP_MOV), MASK("--z-"), T(0), SWZ("zzzz"), S0,
    OP(OP_MOV), MASK("---w"), T(0), SWZ("wwww"), S1,
    OP(OP_MOV), D, T(0),
    END};
// Each gradient instruction handles two components, so the xy and zw pairs are done separately
// under masks. R38 differs from this only in the W5 word.
constexpr int32_t R37[] = {
    OP(OP_GETGRADIENT), PREC, W5(0x02000200), MASK("xy--"), D, SWZ("xyxy"), S0,
    OP(OP_GETGRADIENT), PREC, W5(0x02000200), MASK("--zw"), D, SWZ("zwzw"), S0,
    END};
constexpr int32_t R38[] = {
    OP(OP_GETGRADIENT), PREC, W5(0x03010301), MASK("xy--"), D, SWZ("xyxy"), S0,
    OP(OP_GETGRADIENT), PREC, W5(0x03010301), MASK("--zw"), D, SWZ("zwzw"), S0,
    END};
constexpr int32_t R39[] = {STEP_ELSE_BRANCH, END};
constexpr int32_t R41[] = {STEP_ENDIF, END};
constexpr int32_t R42[] = {STEP_ENDLOOP, END};
// Computes e^x as 2^(x * 1.442695), since 1.442695 is log2(e). The exponent is taken from the w
// component only.
constexpr int32_t R44[] = {
    OP(OP_MUL_V), T(0), S0, L(1.442695f),
    OP(OP_EXP_IEEE_S), D, SWZ("wwww"), T(0),
    END};
// Splits the power of two: for w = 2.5, D becomes (2^2, 0.5, 2^2.5, 1), or about (4, 0.5, 5.657,
// 1). The input is saved in T2 because D is written one component at a time.
constexpr int32_t R46[] = {
    OP(OP_MOV), T(2), SWZ("wwww"), S0,
    OP(OP_FRAC_V), T(0), T(2),
    OP(OP_ADD_V), T(1), T(2), NEG, T(0),
    OP(OP_EXP_IEEE_S), MASK("x---"), D, SWZ("xxxx"), T(1),
    OP(OP_FRAC_S), MASK("-y--"), D, SWZ("wwww"), T(2),
    OP(OP_EXP_IEEE_S), MASK("--z-"), D, SWZ("wwww"), T(2),
    OP(OP_MOV), MASK("---w"), D, L(1.0f),
    END};
// Returns S2 negated when dot(S0, S1) is zero or more, and S2 unchanged when it is negative.
constexpr int32_t R47[] = {OP(OP_DOT4_V), T(0), S0, S1, OP(OP_CNDGTE_V), D, T(0), NEG, S2, S2, END};
// Takes the gradients of R37 into T0 and those of R38 into T1, then adds their absolute values.
// The W5 words here must stay equal to the ones in those recipes.
constexpr int32_t R51[] = {
    OP(OP_GETGRADIENT), PREC, W5(0x02000200), MASK("xy--"), T(0), SWZ("xyxy"), S0,
    OP(OP_GETGRADIENT), PREC, W5(0x02000200), MASK("--zw"), T(0), SWZ("zwzw"), S0,
    OP(OP_GETGRADIENT), PREC, W5(0x03010301), MASK("xy--"), T(1), SWZ("xyxy"), S0,
    OP(OP_GETGRADIENT), PREC, W5(0x03010301), MASK("--zw"), T(1), SWZ("zwzw"), S0,
    OP(OP_ADD_V), D, ABS, T(0), ABS, T(1),
    END};
// The if is left open at the end of the recipe. Its else and endif are IL instructions of their
// own, expanded by R39 and R41.
constexpr int32_t R52[] = {STEP_IF, 105, END};
constexpr int32_t R53[] = {STEP_IF, 104, END};
// The kill test is -v > 0, so a pixel goes when a component is below zero and stays at exactly
// zero. The condition picks whether v is a value sampled at S0 or S0 itself.
constexpr int32_t R55[] = {
    COND(100),
    IFNOT,
    OP(OP_SAMPLE_102),
    STEP_UNIT, T(0), S0,
    OP(OP_KILLGT_V),
    STEP_KN0, NEG, T(0), L(0.0f),
    ELSEC,
    OP(OP_KILLGT_V),
    STEP_KN0, NEG, S0, L(0.0f),
    ENDC,
    END};
constexpr int32_t R56[] = {
    OP(OP_DOT4_V), T(0), S0, S0,
    OP(OP_SQRT_IEEE), D, SWZ("wwww"), T(0),
    END};
constexpr int32_t R58[] = {STEP_CALL_BY_CONTROL_A + 2, END};
// A fetch reads its coordinate register as it is: the source, with its
// modifiers and swizzle, is moved into a temporary first.
constexpr int32_t R59[] = {
    OP(OP_MOV), T(0), S0,
    OP(OP_GETCOMPTEXLOD), STEP_RESOURCE, D, T(0),
    END};
constexpr int32_t R60[] = {STEP_CALL_BY_CONTROL_A, END};
constexpr int32_t R61[] = {STEP_CALL_BY_CONTROL_A + 1, END};
constexpr int32_t R62[] = {STEP_LOOP, END};
// Blends as (S1 - S2) * S0 + S2, so a weight of 1 gives S1 and 0 gives S2. With weight 0.25, S1 =
// 8 and S2 = 4 the result is 5.
constexpr int32_t R63[] = {OP(OP_ADD_V), T(0), S1, NEG, S2, OP(OP_MULADD_V), D, T(0), S0, S2, END};
// Remainder with the sign of S0, worked out on absolute values. The quotient uses a reciprocal and
// may be off by one after rounding, so |S1| is subtracted once if the remainder is still too large
// and added once if it fell below zero. For -7 and 3: trunc(7/3) = 2, 7 - 6 = 1, result -1. Where
// the divisor is zero, S0 is returned.
constexpr int32_t R70[] = {
    OP(OP_MOV), T(0), S1,
    OP(OP_MOV), T(2), S0,
    OP(OP_RECIP_IEEE_S), MASK("x---"), T(1), SWZ("xxxx"), ABS, T(0),
    OP(OP_RECIP_IEEE_S), MASK("-y--"), T(1), SWZ("yyyy"), ABS, T(0),
    OP(OP_RECIP_IEEE_S), MASK("--z-"), T(1), SWZ("zzzz"), ABS, T(0),
    OP(OP_RECIP_IEEE_S), MASK("---w"), T(1), SWZ("wwww"), ABS, T(0),
    OP(OP_MUL_V), T(1), ABS, T(2), T(1),
    OP(OP_TRUNC_V), T(1), T(1),
    OP(OP_MULADD_V), T(1), NEG, T(1), ABS, T(0), ABS, T(2),
    OP(OP_ADD_V), T(3), T(1), NEG, ABS, T(0),
    OP(OP_SETGTE_V), T(4), T(1), ABS, T(0),
    OP(OP_CNDE_V), T(4), T(4), T(1), T(3),
    OP(OP_ADD_V), T(3), T(4), ABS, T(0),
    OP(OP_CNDGT_V), T(4), NEG, T(4), T(3), T(4),
    OP(OP_CNDGT_V), T(4), NEG, S0, NEG, T(4), T(4),
    OP(OP_CNDE_V), D, T(0), T(2), T(4),
    END};
constexpr int32_t R72[] = {STEP_MARK_REGISTER, OP(OP_MOV), D, S0, END};
constexpr int32_t R74[] = {STEP_ERROR, END};
// Expands to no instructions, which differs from having no recipe: ilRecipe returns this array
// here, but nullptr for an opcode that is not in the table.
constexpr int32_t R75[] = {END};
// The condition chooses a four- or three-component length. The called recipe (N63 to N65) turns T0
// into the reciprocal square root of its x, so the dot product must be in T0. The scale then goes
// to the whole vector, w as well: (3, 0, 4) has 25 in T0, then 0.2, and becomes (0.6, 0, 0.8).
constexpr int32_t R76[] = {
    OP(OP_MOV), T(3), S0,
    COND(67),
    IFNOT,
    OP(OP_DOT4_V), T(0), T(3), T(3),
    ELSEC,
    OP(OP_DOT3_V), T(0), T(3), T(3),
    ENDC,
    STEP_CALL_BY_LOW_BITS,
    OP(OP_MOV), MASK("---w"), T(1), T(0),
    OP(OP_MUL_V), D, SWZ("wwww"), T(1), T(3),
    END};
// Holds pi, 2*pi, 1/(2*pi) and 0.5; R77 picks one by swizzle, so the order of the four matters.
#define SINCOS_CONSTANTS V4(3.1415927f, 6.2831855f, 0.15915494f, 0.5f)
// Wraps an angle into -pi..pi: scale to turns, add a half, keep the fraction, scale back and
// subtract pi. For 4.0 the fraction is 0.13662 and the result -2.28319, which is 4 - 2*pi.
constexpr int32_t R77[] = {
    OP(OP_MULADD_V), T(0), S0, SWZ("zzzz"), SINCOS_CONSTANTS, SWZ("wwww"), SINCOS_CONSTANTS,
    OP(OP_FRAC_V), T(0), T(0),
    OP(OP_MULADD_V), D, T(0), SWZ("yyyy"), SINCOS_CONSTANTS, NEG, SWZ("xxxx"), SINCOS_CONSTANTS,
    END};
// Power as 2^(S1 * log2(S0)), using the w component of both base and exponent. For 2 and 3 it is
// 2^(3 * 1) = 8.
constexpr int32_t R78[] = {
    OP(OP_LOG_CLAMP_S), T(0), SWZ("wwww"), S0,
    OP(OP_MUL_V), T(0), S1, T(0),
    OP(OP_EXP_IEEE_S), D, SWZ("wwww"), T(0),
    END};
constexpr int32_t R80[] = {OP(OP_MOV), D, S0, END};
constexpr int32_t R81[] = {STEP_CALL_SHARED + 4, END};
constexpr int32_t R82[] = {STEP_CALL_BY_BIT0, END};
// Rounds to nearest as floor(x + 0.5), so halves go upwards: 2.5 becomes 3 and -2.5 becomes -2.
constexpr int32_t R84[] = {
    OP(OP_ADD_V), T(1), S0, L(0.5f),
    OP(OP_FRAC_V), T(0), T(1),
    OP(OP_ADD_V), D, T(1), NEG, T(0),
    END};
constexpr int32_t R85[] = {STEP_CALL_SHARED + 5, END};
constexpr int32_t R86[] = {STEP_CALL_VARIANT, END};
// Sign as (x > 0) - (0 > x): -3 gives 0 - 1 = -1, and zero gives 0 because both tests fail.
constexpr int32_t R87[] = {
    OP(OP_SETGT_V), T(1), S0, L(0.0f),
    OP(OP_SETGT_V), T(2), L(0.0f), S0,
    OP(OP_ADD_V), D, T(1), NEG, T(2),
    END};
// Cosine goes to x and sine to y; z and w stay as they were. The copy in T1 is needed because the
// first instruction already writes D, which could be the source register.
constexpr int32_t R89[] = {
    OP(OP_MOV), T(1), S0,
    OP(OP_COS_S), MASK("x---"), D, T(1),
    OP(OP_SIN_S), MASK("-y--"), D, T(1),
    END};
constexpr int32_t R91[] = {OP(OP_ADD_V), D, S0, NEG, S1, END};
// Tangent as sine times the reciprocal of cosine, from the w component.
constexpr int32_t R92[] = {
    OP(OP_MOV), T(0), S0,
    OP(OP_SIN_S), T(1), SWZ("wwww"), T(0),
    OP(OP_COS_S), T(2), SWZ("wwww"), T(0),
    OP(OP_RECIP_IEEE_S), T(2), SWZ("xxxx"), T(2),
    OP(OP_MUL_V), D, T(1), T(2),
    END};
constexpr int32_t R93[] = {STEP_SAMPLE, END};
// Transposes a 4x4 matrix: T0 collects the x of each row, T1 the y, and so on. No destination row
// is written until all sixteen components have been read, so a matrix can be transposed in place.
constexpr int32_t R98[] = {
    OP(OP_MOV), MASK("x---"), T(0), SWZ("xxxx"), S0,
    OP(OP_MOV), MASK("-y--"), T(0), SWZ("xxxx"), S0R(1),
    OP(OP_MOV), MASK("--z-"), T(0), SWZ("xxxx"), S0R(2),
    OP(OP_MOV), MASK("---w"), T(0), SWZ("xxxx"), S0R(3),
    OP(OP_MOV), MASK("x---"), T(1), SWZ("yyyy"), S0,
    OP(OP_MOV), MASK("-y--"), T(1), SWZ("yyyy"), S0R(1),
    OP(OP_MOV), MASK("--z-"), T(1), SWZ("yyyy"), S0R(2),
    OP(OP_MOV), MASK("---w"), T(1), SWZ("yyyy"), S0R(3),
    OP(OP_MOV), MASK("x---"), T(2), SWZ("zzzz"), S0,
    OP(OP_MOV), MASK("-y--"), T(2), SWZ("zzzz"), S0R(1),
    OP(OP_MOV), MASK("--z-"), T(2), SWZ("zzzz"), S0R(2),
    OP(OP_MOV), MASK("---w"), T(2), SWZ("zzzz"), S0R(3),
    OP(OP_MOV), MASK("x---"), T(3), SWZ("wwww"), S0,
    OP(OP_MOV), MASK("-y--"), T(3), SWZ("wwww"), S0R(1),
    OP(OP_MOV), MASK("--z-"), T(3), SWZ("wwww"), S0R(2),
    OP(OP_MOV), MASK("---w"), T(3), SWZ("wwww"), S0R(3),
    OP(OP_MOV), DR(0), T(0),
    OP(OP_MOV), DR(1), T(1),
    OP(OP_MOV), DR(2), T(2),
    OP(OP_MOV), DR(3), T(3),
    END};
constexpr int32_t R189[] = {OP(OP_MOV), STEP_KEEP, D, S0, END};
// Each component of the result is the dot product of S0 with one row of S1. They are gathered in
// T1 because S0 is read by every row, and D may be its register. The four recipes below follow the
// same pattern.
constexpr int32_t R344[] = {
    OP(OP_DOT4_V), MASK("x---"), T(1), S0, S1,
    OP(OP_DOT4_V), MASK("-y--"), T(1), S0, S1R(1),
    OP(OP_DOT4_V), MASK("--z-"), T(1), S0, S1R(2),
    OP(OP_DOT4_V), MASK("---w"), T(1), S0, S1R(3),
    OP(OP_MOV), D, T(1),
    END};
// With three rows only xyz of D is written; its w keeps the old value.
constexpr int32_t R345[] = {
    OP(OP_DOT4_V), MASK("x---"), T(1), S0, S1,
    OP(OP_DOT4_V), MASK("-y--"), T(1), S0, S1R(1),
    OP(OP_DOT4_V), MASK("--z-"), T(1), S0, S1R(2),
    OP(OP_MOV), MASK("xyz-"), D, T(1),
    END};
// The three-component dot products leave out the w of S0 and of every row.
constexpr int32_t R346[] = {
    OP(OP_DOT3_V), MASK("x---"), T(1), S0, S1,
    OP(OP_DOT3_V), MASK("-y--"), T(1), S0, S1R(1),
    OP(OP_DOT3_V), MASK("--z-"), T(1), S0, S1R(2),
    OP(OP_DOT3_V), MASK("---w"), T(1), S0, S1R(3),
    OP(OP_MOV), D, T(1),
    END};
constexpr int32_t R347[] = {
    OP(OP_DOT3_V), MASK("x---"), T(1), S0, S1,
    OP(OP_DOT3_V), MASK("-y--"), T(1), S0, S1R(1),
    OP(OP_DOT3_V), MASK("--z-"), T(1), S0, S1R(2),
    OP(OP_MOV), MASK("xyz-"), D, T(1),
    END};
constexpr int32_t R348[] = {
    OP(OP_DOT3_V), MASK("x---"), T(1), S0, S1,
    OP(OP_DOT3_V), MASK("-y--"), T(1), S0, S1R(1),
    OP(OP_MOV), MASK("xy--"), D, T(1),
    END};
// clang-format on

// Sub-recipes chosen by the control field.
#define ONE_OP_W_S0(k) \
    { OP(k), D, SWZ("wwww"), S0, END }
// In each C pair the _56 recipe serves control value 0 and the _57 one values 1 to 3; see
// ilRecipeByControl. The two differ only in the logarithm opcode.
constexpr int32_t C23_56[] = ONE_OP_W_S0(OP_LOG_CLAMP_S);
constexpr int32_t C23_57[] = ONE_OP_W_S0(OP_LOG_IEEE_S);
#define C24_BODY(k)                                                                              \
    {                                                                                            \
        OP(k), MASK("--z-"), T(1), SWZ("wwww"), S0, OP(OP_FRAC_V), T(0), SWZ("zzzz"), T(1),      \
            OP(OP_ADD_V), MASK("x---"), T(1), SWZ("zzzz"), T(1), NEG, T(0), OP(OP_EXP_IEEE_S),   \
            MASK("-y--"), T(1), SWZ("xxxx"), T(1), OP(OP_RECIP_IEEE_S), MASK("-y--"), T(1),      \
            SWZ("yyyy"), T(1), OP(OP_MUL_V), MASK("-y--"), T(1), SWZ("yyyy"), T(1), SWZ("wwww"), \
            S0, OP(OP_MOV), MASK("---w"), T(1), L(1.0f), OP(OP_CNDGT_V), MASK("-y--"), T(1),     \
            SWZ("wwww"), S0, SWZ("yyyy"), T(1), SWZ("wwww"), T(1), OP(OP_MOV), D, T(1), END      \
    }
// Splits a logarithm into (floor(log2 x), x / 2^floor, log2 x, 1). For 10 the log is 3.3219, the
// floor 3 and the quotient 10 / 8, giving (3, 1.25, 3.3219, 1). When x is zero or less, y is
// replaced by 1.
constexpr int32_t C24_56[] = C24_BODY(OP_LOG_CLAMP_S);
constexpr int32_t C24_57[] = C24_BODY(OP_LOG_IEEE_S);
// Natural logarithm of |w|: log2 times 0.6931472, which is ln 2. The last select tests the
// original source, so a component that is zero there yields the most negative float instead of the
// logarithm.
#define C25_BODY(k)                                                                            \
    {                                                                                          \
        OP(OP_MOV), T(3), S0, OP(OP_CNDGT_V), T(1), SWZ("wwww"), T(3), SWZ("wwww"), T(3), NEG, \
            SWZ("wwww"), T(3), OP(k), T(1), SWZ("wwww"), T(1), OP(OP_MUL_V), T(1), T(1),       \
            L(0.6931472f), OP(OP_CNDE_V), D, T(3), NEG, L(3.4028235e+38f), T(1), END           \
    }
constexpr int32_t C25_56[] = C25_BODY(OP_LOG_CLAMP_S);
constexpr int32_t C25_57[] = C25_BODY(OP_LOG_IEEE_S);

// Replaces one component of T0 and masks off the rest, so the x, y, z and w versions can run one
// after another on the same register.
#define COMPONENT_OP(k, mask, swz) \
    { OP(k), MASK(mask), T(0), SWZ(swz), T(0), END }
constexpr int32_t X60[] = COMPONENT_OP(OP_RECIP_CLAMP_S, "x---", "xxxx");
constexpr int32_t X61[] = COMPONENT_OP(OP_RECIP_FF_S, "x---", "xxxx");
constexpr int32_t X62[] = COMPONENT_OP(OP_RECIP_IEEE_S, "x---", "xxxx");
constexpr int32_t Y60[] = COMPONENT_OP(OP_RECIP_CLAMP_S, "-y--", "yyyy");
constexpr int32_t Y61[] = COMPONENT_OP(OP_RECIP_FF_S, "-y--", "yyyy");
constexpr int32_t Y62[] = COMPONENT_OP(OP_RECIP_IEEE_S, "-y--", "yyyy");
constexpr int32_t Z60[] = COMPONENT_OP(OP_RECIP_CLAMP_S, "--z-", "zzzz");
constexpr int32_t Z61[] = COMPONENT_OP(OP_RECIP_FF_S, "--z-", "zzzz");
constexpr int32_t Z62[] = COMPONENT_OP(OP_RECIP_IEEE_S, "--z-", "zzzz");
constexpr int32_t W60[] = COMPONENT_OP(OP_RECIP_CLAMP_S, "---w", "wwww");
constexpr int32_t W61[] = COMPONENT_OP(OP_RECIP_FF_S, "---w", "wwww");
constexpr int32_t W62[] = COMPONENT_OP(OP_RECIP_IEEE_S, "---w", "wwww");
constexpr int32_t D60[] = ONE_OP_W_S0(OP_RECIP_CLAMP_S);
constexpr int32_t D61[] = ONE_OP_W_S0(OP_RECIP_FF_S);
constexpr int32_t D62[] = ONE_OP_W_S0(OP_RECIP_IEEE_S);
constexpr int32_t D63[] = ONE_OP_W_S0(OP_RECIPSQ_CLAMP_S);
constexpr int32_t D64[] = ONE_OP_W_S0(OP_RECIPSQ_FF_S);
constexpr int32_t D65[] = ONE_OP_W_S0(OP_RECIPSQ_IEEE_S);
// These read T0.x and overwrite the whole of T0, which suits a dot product held there; R76 relies
// on that.
constexpr int32_t N63[] = {OP(OP_RECIPSQ_CLAMP_S), T(0), SWZ("xxxx"), T(0), END};
constexpr int32_t N64[] = {OP(OP_RECIPSQ_FF_S), T(0), SWZ("xxxx"), T(0), END};
constexpr int32_t N65[] = {OP(OP_RECIPSQ_IEEE_S), T(0), SWZ("xxxx"), T(0), END};

#define SELECT(k, a, b) \
    { OP(k), D, STEP_BIASED_SOURCE, S0, a, b, END }
// The arms are ordered so that S1 is the value for a relation that holds. From CS0 to CS5 the
// relations of the biased S0 to zero are !=, ==, >=, >, <= and <; the last two swap the arms of >
// and >=.
constexpr int32_t CS0[] = SELECT(OP_CNDE_V, S2, S1);
constexpr int32_t CS1[] = SELECT(OP_CNDE_V, S1, S2);
constexpr int32_t CS2[] = SELECT(OP_CNDGTE_V, S1, S2);
constexpr int32_t CS3[] = SELECT(OP_CNDGT_V, S1, S2);
constexpr int32_t CS4[] = SELECT(OP_CNDGT_V, S2, S1);
constexpr int32_t CS5[] = SELECT(OP_CNDGTE_V, S2, S1);

// Reflection S0 - 2 * dot(S0, S1) * S1, which is exact only for an S1 of unit length. For (1,-1,0)
// and (0,1,0) the doubled dot product is -2 and the result (1,1,0).
constexpr int32_t B0_CLEAR[] = {
    OP(OP_DOT4_V),   T(0), S0,          S1,  OP(OP_ADD_V), T(0), T(0), T(0),
    OP(OP_MULADD_V), D,    SWZ("wwww"), NEG, T(0),         S1,   S0,   END};
// Reflection for an S1 of any length: dot(S1, S1) * S0 - 2 * dot(S0, S1) * S1. It avoids a
// division, so the result is scaled by the squared length of S1. For (1,-1,0) and (0,2,0) it is
// (4,4,0), four times (1,1,0).
constexpr int32_t B0_SET[] = {OP(OP_DOT4_V),
                              T(0),
                              S0,
                              S1,
                              OP(OP_DOT4_V),
                              T(1),
                              S1,
                              S1,
                              OP(OP_ADD_V),
                              T(0),
                              T(0),
                              T(0),
                              OP(OP_MUL_V),
                              T(0),
                              T(0),
                              S1,
                              OP(OP_MULADD_V),
                              D,
                              SWZ("wwww"),
                              T(1),
                              S0,
                              NEG,
                              T(0),
                              END};

#define COMPARE(k, a, b) \
    { OP(k), D, a, b, END }
// V0 to V5 test S0 against S1 in the same order as CS0 to CS5: !=, ==, >=, >, <=, <. The last two
// are made by swapping the operands.
constexpr int32_t V0[] = COMPARE(OP_SETNE_V, S0, S1);
constexpr int32_t V1[] = COMPARE(OP_SETE_V, S0, S1);
constexpr int32_t V2[] = COMPARE(OP_SETGTE_V, S0, S1);
constexpr int32_t V3[] = COMPARE(OP_SETGT_V, S0, S1);
constexpr int32_t V4_[] = COMPARE(OP_SETGTE_V, S1, S0);
constexpr int32_t V5[] = COMPARE(OP_SETGT_V, S1, S0);

constexpr int32_t BREAK_ONLY[] = {STEP_BREAK, END};

struct RecipeEntry {
    uint32_t opcode;
    const int32_t* recipe;
};

// The order of entries is free, since makeRecipeTable places each one by its opcode.
constexpr RecipeEntry RECIPES[] = {
    {IL_OPCODE_ABS, R1},        {IL_OPCODE_2, R2},        {IL_OPCODE_4, R4},
    {IL_OPCODE_5, R5},          {IL_OPCODE_BREAK, R6},    {IL_OPCODE_BREAKC, R7},
    {IL_OPCODE_CLAMP, R10},     {IL_OPCODE_11, R11},      {IL_OPCODE_12, R12},
    {IL_OPCODE_13, R13},        {IL_OPCODE_MOV_OUT, R14}, {IL_OPCODE_CONTINUE, R16},
    {IL_OPCODE_CONTINUEC, R17}, {IL_OPCODE_CRS, R19},     {IL_OPCODE_30, R30},
    {IL_OPCODE_DIST, R31},      {IL_OPCODE_32, R32},      {IL_OPCODE_33, R33},
    {IL_OPCODE_36, R36},        {IL_OPCODE_37, R37},      {IL_OPCODE_38, R38},
    {IL_OPCODE_ELSE, R39},      {IL_OPCODE_ENDIF, R41},   {IL_OPCODE_ENDLOOP, R42},
    {IL_OPCODE_EXP, R44},       {IL_OPCODE_46, R46},      {IL_OPCODE_47, R47},
    {IL_OPCODE_51, R51},        {IL_OPCODE_IFC, R52},     {IL_OPCODE_IF, R53},
    {IL_OPCODE_55, R55},        {IL_OPCODE_56, R56},      {IL_OPCODE_58, R58},
    {IL_OPCODE_59, R59},        {IL_OPCODE_60, R60},      {IL_OPCODE_61, R61},
    {IL_OPCODE_LOOP, R62},      {IL_OPCODE_LERP, R63},    {IL_OPCODE_70, R70},
    {IL_OPCODE_72, R72},        {IL_OPCODE_74, R74},      {IL_OPCODE_75, R75},
    {IL_OPCODE_NRM, R76},       {IL_OPCODE_77, R77},      {IL_OPCODE_POW, R78},
    {IL_OPCODE_80, R80},        {IL_OPCODE_RCP, R81},     {IL_OPCODE_82, R82},
    {IL_OPCODE_84, R84},        {IL_OPCODE_RSQ, R85},     {IL_OPCODE_86, R86},
    {IL_OPCODE_87, R87},        {IL_OPCODE_89, R89},      {IL_OPCODE_SUB, R91},
    {IL_OPCODE_92, R92},        {IL_OPCODE_SAMPLE, R93},  {IL_OPCODE_98, R98},
    {IL_OPCODE_189, R189},      {IL_OPCODE_M4X4, R344},   {IL_OPCODE_M4X3, R345},
    {IL_OPCODE_M3X4, R346},     {IL_OPCODE_M3X3, R347},   {IL_OPCODE_M3X2, R348},
};

// The recipes by opcode, so that a look-up is one read: the translator asks
// for every recipe-expanded instruction, and a search of the list above
// cost more than some recipes' steps. 94-97 share 93's recipe, 100 shares
// 89's.
struct RecipeTable {
    // Slots with no entry stay null, which is how ilRecipe reports an opcode that has no recipe.
    const int32_t* byOpcode[IL_OPCODE_COUNT];
};

constexpr RecipeTable makeRecipeTable() {
    RecipeTable table{};
    for (const RecipeEntry& e : RECIPES) {
        // Each opcode is listed once: a second entry would not be a
        // constant expression.
        if (table.byOpcode[e.opcode] != nullptr) throw "opcode listed twice";
        table.byOpcode[e.opcode] = e.recipe;
    }
    // Must run after the list has been placed, or it would copy a null slot. It writes without the
    // duplicate check, so an opcode in this range that needs its own recipe has to be taken out of
    // the loop as well as listed.
    for (uint32_t opcode = IL_OPCODE_94; opcode <= IL_OPCODE_97; ++opcode)
        table.byOpcode[opcode] = table.byOpcode[IL_OPCODE_SAMPLE];
    table.byOpcode[IL_OPCODE_100] = table.byOpcode[IL_OPCODE_89];
    return table;
}

constexpr RecipeTable RECIPE_TABLE = makeRecipeTable();

}  // namespace

// Returns nullptr both for an opcode out of range and for one without a recipe, so callers must
// test the result before reading steps.
const int32_t* ilRecipe(uint32_t opcode) {
    return opcode < IL_OPCODE_COUNT ? RECIPE_TABLE.byOpcode[opcode] : nullptr;
}

// Control 0 selects the clamped logarithm and 1 to 3 the IEEE one. A larger control or another
// step gives nullptr.
const int32_t* ilRecipeByControl(int32_t step, uint32_t control) {
    if (control > 3) return nullptr;
    const bool first = control == 0;
    switch (step) {
        case STEP_CALL_BY_CONTROL_A: return first ? C23_56 : C23_57;
        case STEP_CALL_BY_CONTROL_A + 1: return first ? C24_56 : C24_57;
        case STEP_CALL_BY_CONTROL_A + 2: return first ? C25_56 : C25_57;
        default: return nullptr;
    }
}

const int32_t* ilSharedRecipe(uint32_t index) {
    // Six groups of four: the x, y, z and w reciprocals in T0, then reciprocal and reciprocal
    // square root from S0.w to D. The fourth slot of each group repeats the third, so index 5 is
    // Y61 and both 6 and 7 are Y62. The last four slots are null.
    static constexpr const int32_t* TABLE[28] = {
        X60, X61, X62, X62, Y60, Y61, Y62, Y62, Z60, Z61, Z62,     Z62,     W60,     W61,
        W62, W62, D60, D61, D62, D62, D63, D64, D65, D65, nullptr, nullptr, nullptr, nullptr,
    };
    return index < 28 ? TABLE[index] : nullptr;
}

const int32_t* ilLowBitsRecipe(uint32_t index) {
    // Same layout as a group of the shared table: clamped, FF, IEEE, and IEEE again for index 3.
    static constexpr const int32_t* TABLE[4] = {N63, N64, N65, N65};
    return index < 4 ? TABLE[index] : nullptr;
}

const int32_t* ilCompareSelectRecipe(uint32_t index) {
    static constexpr const int32_t* TABLE[6] = {CS0, CS1, CS2, CS3, CS4, CS5};
    return index < 6 ? TABLE[index] : nullptr;
}

const int32_t* ilBit0Recipe(uint32_t index) {
    return index == 0 ? B0_CLEAR : index == 1 ? B0_SET : nullptr;
}

const int32_t* ilVariantRecipe(uint32_t index) {
    static constexpr const int32_t* TABLE[6] = {V0, V1, V2, V3, V4_, V5};
    return index < 6 ? TABLE[index] : nullptr;
}

const int32_t* ilBreakRecipe() { return BREAK_ONLY; }

}  // namespace zel::il
