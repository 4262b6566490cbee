// The microcode interpreter on hand-assembled programs: co-issue, operands,
// predication, control flow, exports, fetches, and every error a bad
// program stops with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "contracts/varrow/Microcode.h"
#include "host/varrow_gpu/MicrocodeInterpreter.h"

using namespace zel;
using namespace zel::gpu;

namespace {

constexpr uint32_t ONE = 0x3F800000u;
constexpr uint32_t ZERO = 0;
const uint32_t NAN_WORD = wordOf(std::numeric_limits<float>::quiet_NaN());

// A swizzle byte from the source components read in x, y, z, w.
uint32_t swizzle(uint8_t x, uint8_t y, uint8_t z, uint8_t w) {
    const uint8_t select[4] = {x, y, z, w};
    return encodeSourceSwizzle(select);
}

// ALU instructions, starting from the NOP (both halves empty, sources R0).
struct Alu {
    AluInstruction a = AluInstruction::nop();

    Alu& vector(uint32_t opcode, uint32_t dest, uint32_t mask) {
        a.set(ALU_VECTOR_OPCODE, opcode);
        a.set(ALU_VECTOR_DEST, dest);
        a.set(ALU_VECTOR_WRITE_MASK, mask);
        return *this;
    }
    Alu& scalar(uint32_t opcode, uint32_t dest, uint32_t mask) {
        a.set(ALU_SCALAR_OPCODE, opcode);
        a.set(ALU_SCALAR_DEST, dest);
        a.set(ALU_SCALAR_WRITE_MASK, mask);
        return *this;
    }
    // Source slot 0 = A, 1 = B, 2 = C.
    Alu& reg(int slot, uint32_t number, uint32_t swz = 0, bool negate = false,
             bool absolute = false, bool relative = false) {
        static const MicrocodeField* IS[3] = {&ALU_SRC_A_IS_REGISTER, &ALU_SRC_B_IS_REGISTER,
                                              &ALU_SRC_C_IS_REGISTER};
        static const MicrocodeField* OP[3] = {&ALU_SRC_A_OPERAND, &ALU_SRC_B_OPERAND,
                                              &ALU_SRC_C_OPERAND};
        a.set(*IS[slot], 1);
        a.set(*OP[slot], number | (relative ? 0x40u : 0u) | (absolute ? 0x80u : 0u));
        return modifiers(slot, swz, negate);
    }
    Alu& constant(int slot, uint32_t index, uint32_t swz = 0, bool negate = false) {
        static const MicrocodeField* IS[3] = {&ALU_SRC_A_IS_REGISTER, &ALU_SRC_B_IS_REGISTER,
                                              &ALU_SRC_C_IS_REGISTER};
        static const MicrocodeField* OP[3] = {&ALU_SRC_A_OPERAND, &ALU_SRC_B_OPERAND,
                                              &ALU_SRC_C_OPERAND};
        a.set(*IS[slot], 0);
        a.set(*OP[slot], index);
        return modifiers(slot, swz, negate);
    }
    Alu& modifiers(int slot, uint32_t swz, bool negate) {
        static const MicrocodeField* SW[3] = {&ALU_SRC_A_SWIZZLE, &ALU_SRC_B_SWIZZLE,
                                              &ALU_SRC_C_SWIZZLE};
        static const MicrocodeField* NEG[3] = {&ALU_SRC_A_NEGATE, &ALU_SRC_B_NEGATE,
                                               &ALU_SRC_C_NEGATE};
        a.set(*SW[slot], swz);
        a.set(*NEG[slot], negate ? 1u : 0u);
        return *this;
    }
    Alu& set(const MicrocodeField& f, uint32_t v) {
        a.set(f, v);
        return *this;
    }
};

// A program of clauses and control flow. Clause addresses are given
// relative to the ALU/fetch block, as MicrocodeProgram::finish expects.
struct Builder {
    MicrocodeProgram program;

    // One clause of the given ALU (or, flagged in `fetches`, fetch)
    // instructions, written as an exec of `opcode`.
    uint32_t clause(std::vector<WideInstruction> instructions, uint32_t opcode = CF_EXEC,
                    uint32_t fetches = 0) {
        const uint32_t address = program.aluFetchCount();
        uint32_t serialize = 0;
        for (uint32_t i = 0; i < instructions.size(); ++i) {
            program.appendAluFetch(instructions[i]);
            if ((fetches >> i) & 1u) serialize |= 1u << (2 * i);
        }
        return program.appendControlFlow(CfInstruction::exec(
            opcode, address, static_cast<uint32_t>(instructions.size()), serialize));
    }
    uint32_t cf(const CfInstruction& c) { return program.appendControlFlow(c); }
    std::vector<uint32_t> finish() {
        program.finish();
        return program.words();
    }
};

struct Runner {
    GpuConstants constants;
    MicrocodeInvocation invocation;
    MicrocodeRunResult run(const std::vector<uint32_t>& words, FetchSource* fetch = nullptr,
                           TextureSampler* sampler = nullptr, uint64_t budget = 0) {
        MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
        gpu.setConstants(&constants);
        gpu.setFetchSource(fetch);
        gpu.setTextureSampler(sampler);
        if (budget != 0) gpu.setStepBudget(budget);
        return gpu.run(invocation);
    }
    void setRegister(uint32_t r, float x, float y, float z, float w) {
        const uint32_t v[4] = {wordOf(x), wordOf(y), wordOf(z), wordOf(w)};
        std::memcpy(invocation.registers[r], v, sizeof v);
    }
    void setConstant(uint32_t c, float x, float y, float z, float w) {
        const uint32_t v[4] = {wordOf(x), wordOf(y), wordOf(z), wordOf(w)};
        std::memcpy(constants.floats[c], v, sizeof v);
    }
    uint32_t reg(uint32_t r, uint32_t c) const { return invocation.registers[r][c]; }
};

constexpr uint32_t V_ADD = 0, V_MUL = 1, V_MAX = 2, V_SETGT = 5, V_MULADD = 11, V_DOT4 = 15;
constexpr uint32_t V_PRED_SETNE_PUSH = 21, V_KILLGT = 25, V_DST = 28, V_MOVA = 29;
constexpr uint32_t S_ADD = 0, S_ADD_PREV = 1, S_MAX = 5, S_RECIP_IEEE = 17, S_MOVA = 23;
constexpr uint32_t S_SUB = 25, S_PRED_SETGT = 29, S_PRED_SET_INV = 31;

TEST(MicrocodeInterpreter, CoIssuedHalvesReadEverySourceBeforeWriting) {
    Builder b;
    // Vector R1 = R0 + R2 while the scalar writes R0.x from R1.w, and a
    // second instruction whose vector half reads R0 while its scalar half
    // overwrites it.
    Alu first;
    first.vector(V_ADD, 1, 0xF).reg(0, 0).reg(1, 2).scalar(S_MAX, 0, 0x1).reg(2, 1);
    Alu second;
    second.vector(V_MUL, 3, 0xF).reg(0, 0).reg(1, 0).scalar(S_ADD, 0, 0xF).reg(2, 2);
    b.clause({first.a, second.a}, CF_EXEC_END);
    Runner r;
    r.setRegister(0, 1, 2, 3, 4);
    r.setRegister(1, 10, 20, 30, 40);
    r.setRegister(2, 0.5f, 0.25f, 0.125f, 8);
    const MicrocodeRunResult result = r.run(b.finish());
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(r.reg(1, 0), wordOf(1.5f));
    EXPECT_EQ(r.reg(1, 3), wordOf(12.0f));
    // The vector half of the second instruction squares R0 after the first
    // wrote R0.x = old R1.w = 40 (max of R1.w with R1.x).
    EXPECT_EQ(r.reg(3, 0), wordOf(1600.0f));
    EXPECT_EQ(r.reg(3, 1), wordOf(4.0f));
    // The scalar half: R2.w + R2.x = 8.5 in every component of R0.
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(r.reg(0, c), wordOf(8.5f)) << c;
}

TEST(MicrocodeInterpreter, SwizzlesAndModifiersShapeTheSources) {
    struct Case {
        const char* name;
        uint32_t swz;
        bool negate, absolute;
        float expected[4];
    } cases[] = {
        {"identity", 0x00, false, false, {-1, 2, -3, 4}},
        {"reverse", swizzle(3, 2, 1, 0), false, false, {4, -3, 2, -1}},
        {"broadcast y", swizzle(1, 1, 1, 1), false, false, {2, 2, 2, 2}},
        {"negate", swizzle(0, 0, 1, 1), true, false, {1, 1, -2, -2}},
        {"absolute", 0x00, false, true, {1, 2, 3, 4}},
        {"absolute then negate", swizzle(2, 3, 0, 1), true, true, {-3, -4, -1, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        Alu copy;  // MAXv of the source with itself: a copy
        copy.vector(V_MAX, 1, 0xF)
            .reg(0, 0, c.swz, c.negate, c.absolute)
            .reg(1, 0, c.swz, c.negate, c.absolute);
        b.clause({copy.a}, CF_EXEC_END);
        Runner r;
        r.setRegister(0, -1, 2, -3, 4);
        ASSERT_TRUE(r.run(b.finish()).ok());
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r.reg(1, k), wordOf(c.expected[k])) << k;
    }
}

TEST(MicrocodeInterpreter, ConstantsLiteralsAndRelativeAddressing) {
    Runner r;
    r.setConstant(5, 1, 2, 3, 4);
    r.setConstant(7, 100, 200, 300, 400);
    r.constants.literals[3][0] = wordOf(0.5f);
    r.constants.literals[3][1] = wordOf(0.25f);
    r.setRegister(0, 10, 20, 30, 40);
    Builder b;
    // R1 = C5 + R0; R2 = k[3].xyxy * R0 (literal mode); R3 = C[5 + a0]
    // after MOVAs loads a0 = 2 (from 1.6 rounded).
    Alu add;
    add.vector(V_ADD, 1, 0xF).constant(0, 5).reg(1, 0);
    Alu literal;
    literal.vector(V_MUL, 2, 0xF).constant(0, 3, swizzle(0, 1, 0, 1)).reg(1, 0);
    literal.set(ALU_CONST_ADDRESS_A0, 1);
    Alu mova;
    mova.scalar(S_MOVA, 4, 0x1).constant(2, 6, swizzle(0, 0, 0, 0));
    Alu relative;
    relative.vector(V_MAX, 3, 0xF).constant(0, 5).constant(1, 5);
    relative.set(ALU_FIRST_CONST_RELATIVE, 1)
        .set(ALU_SECOND_CONST_RELATIVE, 1)
        .set(ALU_CONST_ADDRESS_A0, 1);
    r.setConstant(6, 1.6f, 0, 0, 0);
    b.clause({add.a, literal.a, mova.a, relative.a}, CF_EXEC_END);
    const MicrocodeRunResult result = r.run(b.finish());
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(r.reg(1, 3), wordOf(44.0f));
    EXPECT_EQ(r.reg(2, 0), wordOf(5.0f));
    EXPECT_EQ(r.reg(2, 3), wordOf(10.0f));
    EXPECT_EQ(r.reg(4, 0), wordOf(1.6f));
    EXPECT_EQ(r.reg(3, 2), wordOf(300.0f));
}

TEST(MicrocodeInterpreter, ScalarRegisterAndConstantForms) {
    // 42/43 multiply, 44/45 add, 46/47 subtract: constant (op) register,
    // the register's lowest bit in the opcode's.
    struct Case {
        uint32_t base;
        uint32_t reg;
        float expected;
    } cases[] = {{42, 9, 3.0f * 10.0f}, {44, 9, 3.0f + 10.0f}, {46, 9, 3.0f - 10.0f},
                 {42, 6, 3.0f * -2.0f}, {44, 6, 3.0f + -2.0f}, {46, 6, 3.0f - -2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " R" + std::to_string(c.reg));
        Runner r;
        r.setConstant(5, 0, 0, 0, 3);  // C5.w
        r.setRegister(9, 10, 0, 0, 0);
        r.setRegister(6, -2, 0, 0, 0);
        Alu alu;
        alu.constant(2, 5, swizzle(0, 0, 0, 3));  // w select 3, x select 0
        packScalarConstantRegister(alu.a, c.base, c.reg);
        alu.set(ALU_SCALAR_DEST, 1).set(ALU_SCALAR_WRITE_MASK, 0x1);
        Builder b;
        b.clause({alu.a}, CF_EXEC_END);
        ASSERT_TRUE(r.run(b.finish()).ok());
        EXPECT_EQ(r.reg(1, 0), wordOf(c.expected));
    }
}

TEST(MicrocodeInterpreter, ScalarOperandsAndThePreviousResult) {
    Runner r;
    r.setRegister(0, 2, 5, 7, 3);
    Builder b;
    Alu sub;  // R1.x = R0.w - R0.x (w select then x select of source C)
    sub.scalar(S_SUB, 1, 0x1).reg(2, 0);
    Alu prev;  // R1.y = R0.y + the previous scalar result
    prev.scalar(S_ADD_PREV, 1, 0x2).reg(2, 0, swizzle(1, 1, 1, 1));
    Alu recip;  // reciprocal of +0.0: no value in the rule, +inf in IEEE
    recip.scalar(S_RECIP_IEEE, 1, 0x4).reg(2, 2, swizzle(0, 0, 0, 0));
    b.clause({sub.a, prev.a, recip.a}, CF_EXEC_END);
    ASSERT_TRUE(r.run(b.finish()).ok());
    EXPECT_EQ(r.reg(1, 0), wordOf(1.0f));
    EXPECT_EQ(r.reg(1, 1), wordOf(6.0f));
    EXPECT_EQ(r.reg(1, 2), wordOf(std::numeric_limits<float>::infinity()));
}

// The scalar compares test source C at its w select against 0.0; the x
// select's component is not an operand (a register whose x holds a live
// value must not change the result).
TEST(MicrocodeInterpreter, ScalarComparesReadOneValue) {
    constexpr uint32_t S_SETE = 7, S_SETGT = 8, S_SETGTE = 9, S_SETNE = 10;
    struct Case {
        uint32_t sop;
        float x, w;
        float expected;
    } cases[] = {
        {S_SETE, 5.0f, 0.0f, 1.0f},    {S_SETE, 0.0f, 5.0f, 0.0f},    {S_SETGT, 7.0f, 2.0f, 1.0f},
        {S_SETGT, -1.0f, -0.0f, 0.0f}, {S_SETGTE, 9.0f, -0.0f, 1.0f}, {S_SETNE, 3.0f, 3.0f, 1.0f},
        {S_SETNE, 3.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sop) + " x " + std::to_string(c.x) + " w " +
                     std::to_string(c.w));
        Runner r;
        r.setRegister(1, c.x, 0, 0, c.w);
        Builder b;
        Alu set;  // R2.x = SET(R1): identity swizzle, w select w and x select x
        set.scalar(c.sop, 2, 0x1).reg(2, 1);
        b.clause({set.a}, CF_EXEC_END);
        ASSERT_TRUE(r.run(b.finish()).ok());
        EXPECT_EQ(r.reg(2, 0), wordOf(c.expected));
    }
}

// The emitter's scalar move of 0.0 where no literal can be read: SETGTs of
// -|R0.x| is +0.0 whatever R0.x holds.
TEST(MicrocodeInterpreter, ZeroMoveFromAnyRegisterIsPlusZero) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {0.0f, -0.0f, 5.0f, -5.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::denorm_min()}) {
        SCOPED_TRACE(x);
        Runner r;
        r.setRegister(0, x, 1, 2, 3);
        r.setRegister(3, 9, 9, 9, 9);
        Builder b;
        Alu zero;
        zero.scalar(8, 3, 0x4).reg(2, 0, swizzle(0, 0, 0, 0), true, true);
        b.clause({zero.a}, CF_EXEC_END);
        ASSERT_TRUE(r.run(b.finish()).ok());
        EXPECT_EQ(r.reg(3, 2), ZERO);
        EXPECT_EQ(r.reg(3, 1), wordOf(9.0f));
    }
}

// CUBEv of coord.zzxy and coord.yxzz, then the cube expansion's scale:
// face coordinates (tc, sc) over twice the major axis, plus 1.5.
TEST(MicrocodeInterpreter, CubeGivesFaceCoordinatesAndFace) {
    Runner r;
    r.setRegister(0, 0.5f, -0.25f, 2.0f, 0.0f);  // +z major: face 4
    Builder b;
    Alu cube;
    cube.vector(18, 1, 0xF).reg(0, 0, swizzle(2, 2, 0, 1)).reg(1, 0, swizzle(1, 0, 2, 2));
    b.clause({cube.a}, CF_EXEC_END);
    ASSERT_TRUE(r.run(b.finish()).ok());
    EXPECT_EQ(r.reg(1, 0), wordOf(0.25f));  // tc = -y
    EXPECT_EQ(r.reg(1, 1), wordOf(0.5f));   // sc = x
    EXPECT_EQ(r.reg(1, 2), wordOf(4.0f));   // 2 x the major axis
    EXPECT_EQ(r.reg(1, 3), wordOf(4.0f));   // the face
}

TEST(MicrocodeInterpreter, ClampAndRulesOfTheCompiler) {
    Runner r;
    r.setRegister(0, 0.0f, 5.0f, -2.0f, std::numeric_limits<float>::infinity());
    r.invocation.registers[0][0] = NAN_WORD;
    Builder b;
    Alu mul;  // R1 = R0 * 0-vector: the zero-factor product gives +0.0 for inf
    mul.vector(V_MUL, 1, 0xF).reg(0, 0).reg(1, 2);
    Alu clamp;  // R3 = saturate(R0)
    clamp.vector(V_MAX, 3, 0xF).reg(0, 0).reg(1, 0).set(ALU_VECTOR_CLAMP, 1);
    Alu dot;  // R4 = dot4(R5, R5) broadcast
    dot.vector(V_DOT4, 4, 0xF).reg(0, 5).reg(1, 5);
    r.setRegister(5, 1, 2, 3, 4);
    b.clause({mul.a, clamp.a, dot.a}, CF_EXEC_END);
    ASSERT_TRUE(r.run(b.finish()).ok());
    EXPECT_EQ(r.reg(1, 3), ZERO);
    EXPECT_EQ(r.reg(3, 0), ZERO);  // NaN saturates to +0.0
    EXPECT_EQ(r.reg(3, 1), ONE);
    EXPECT_EQ(r.reg(3, 2), ZERO);
    EXPECT_EQ(r.reg(3, 3), ONE);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(r.reg(4, c), wordOf(30.0f));
}

TEST(MicrocodeInterpreter, PredicatesChooseWhatRuns) {
    for (float x : {2.0f, -2.0f}) {
        SCOPED_TRACE(x);
        Runner r;
        r.setRegister(0, x, 0, 0, x);
        Builder b;
        Alu set;  // predicate = R0.w > 0
        set.scalar(S_PRED_SETGT, 2, 0x1).reg(2, 0);
        Alu whenTrue;
        whenTrue.vector(V_MAX, 1, 0x1).reg(0, 3).reg(1, 3).set(ALU_PREDICATE, 3);
        Alu whenFalse;
        whenFalse.vector(V_MAX, 1, 0x2).reg(0, 3).reg(1, 3).set(ALU_PREDICATE, 2);
        Alu invert;  // R2.x is 0.0 where the predicate was set: INV flips
        invert.scalar(S_PRED_SET_INV, 4, 0x1).reg(2, 2, swizzle(0, 0, 0, 0));
        Alu afterInvert;
        afterInvert.vector(V_MAX, 1, 0x4).reg(0, 3).reg(1, 3).set(ALU_PREDICATE, 3);
        b.clause({set.a, whenTrue.a, whenFalse.a, invert.a, afterInvert.a});
        // A predicated exec of an export, run while the predicate is set.
        Alu out;
        out.vector(V_MAX, 7, 0xF).reg(0, 3).reg(1, 3).set(ALU_EXPORT, 1);
        CfInstruction pred = CfInstruction::exec(CF_COND_PRED_EXEC_END, 0, 0, 0);
        pred.set(CF_EXEC_RESERVED, 0x100);  // bit 42: run when the predicate is set
        b.program.appendAluFetch(out.a);
        pred.set(CF_EXEC_ADDR, b.program.aluFetchCount() - 1);
        pred.set(CF_EXEC_CNT, 1);
        b.cf(pred);
        r.setRegister(3, 9, 9, 9, 9);
        const MicrocodeRunResult result = r.run(b.finish());
        ASSERT_TRUE(result.ok()) << result.message;
        const bool positive = x > 0;
        EXPECT_EQ(r.reg(1, 0), positive ? wordOf(9.0f) : 0u);
        EXPECT_EQ(r.reg(1, 1), positive ? 0u : wordOf(9.0f));
        EXPECT_EQ(r.reg(1, 2), positive ? 0u : wordOf(9.0f));
        EXPECT_EQ(result.exportOf(7) != nullptr, !positive);
    }
}

TEST(MicrocodeInterpreter, VectorPredicatePushNestsACounter) {
    struct Case {
        float counter, condition;
        bool predicate;
        float written;
    } cases[] = {{0, 1, true, 0}, {0, 0, false, 1}, {2, 1, false, 3}};
    for (const Case& c : cases) {
        Runner r;
        r.setRegister(0, c.counter, 0, 0, 0);
        r.setRegister(1, c.condition, 0, 0, 0);
        Builder b;
        Alu push;
        push.vector(V_PRED_SETNE_PUSH, 2, 0x1).reg(0, 0).reg(1, 1);
        Alu mark;
        mark.vector(V_MAX, 3, 0x1).reg(0, 1).reg(1, 1).set(ALU_PREDICATE, 3);
        b.clause({push.a, mark.a}, CF_EXEC_END);
        ASSERT_TRUE(r.run(b.finish()).ok());
        EXPECT_EQ(r.reg(2, 0), wordOf(c.written));
        EXPECT_EQ(r.reg(3, 0) != 0, c.predicate);
    }
}

TEST(MicrocodeInterpreter, ExportsTakeEitherUnitOrConstants) {
    Runner r;
    r.setRegister(0, 1, 2, 3, 4);
    Builder b;
    // Export 62: x from the vector unit, y 1.0 (both masks), z from the
    // scalar unit, w 0.0 (neither, bit 14).
    Alu position;
    position.vector(V_MAX, 62, 0x3).reg(0, 0).reg(1, 0);
    position.scalar(S_MAX, 0, 0x6).reg(2, 0, swizzle(2, 2, 2, 2));
    position.set(ALU_EXPORT, 1).set(ALU_SCALAR_DEST_RELATIVE, 1);
    // Export 0 twice: x then w, the second keeps x.
    Alu colourX;
    colourX.vector(V_MAX, 0, 0x1).reg(0, 0).reg(1, 0).set(ALU_EXPORT, 1);
    Alu colourW;
    colourW.vector(V_MAX, 0, 0x8).reg(0, 0).reg(1, 0).set(ALU_EXPORT, 1);
    b.cf(CfInstruction::alloc(ALLOC_POSITION, 0));
    b.clause({position.a, colourX.a, colourW.a}, CF_EXEC_END);
    const MicrocodeRunResult result = r.run(b.finish());
    ASSERT_TRUE(result.ok()) << result.message;
    ASSERT_EQ(result.exports.size(), 2u);
    EXPECT_EQ(result.exports[0].number, 62u);
    const ExportValue& p = result.exports[0];
    EXPECT_EQ(p.written, 0xF);
    EXPECT_EQ(p.words[0], ONE);
    EXPECT_EQ(p.words[1], ONE);
    EXPECT_EQ(p.words[2], wordOf(3.0f));
    EXPECT_EQ(p.words[3], ZERO);
    const ExportValue& c = result.exports[1];
    EXPECT_EQ(c.written, 0x9);
    EXPECT_EQ(c.words[3], wordOf(4.0f));
    // Registers are not written by exports.
    EXPECT_EQ(r.reg(62, 0), 0u);
}

// Each ALLOC MEMORY opens a memory export of its own: the address and data
// written after it belong to it, in whichever order they come, while the
// per-number exports keep only the last words.
TEST(MicrocodeInterpreter, MemoryExportsAreKeptApartByTheirAlloc) {
    Runner r;
    r.setRegister(0, 1, 2, 3, 4);
    r.setRegister(1, 5, 6, 7, 8);
    Builder b;
    Alu firstData;
    firstData.vector(V_MAX, MEMORY_DATA_EXPORT, 0xF).reg(0, 0).reg(1, 0).set(ALU_EXPORT, 1);
    Alu firstAddress;
    firstAddress.vector(V_MAX, MEMORY_ADDRESS_EXPORT, 0x3).reg(0, 1).reg(1, 1);
    firstAddress.set(ALU_EXPORT, 1);
    Alu secondAddress;
    secondAddress.vector(V_MAX, MEMORY_ADDRESS_EXPORT, 0xF).reg(0, 0).reg(1, 0);
    secondAddress.set(ALU_EXPORT, 1);
    Alu secondData;
    secondData.vector(V_MAX, MEMORY_DATA_EXPORT, 0x1).reg(0, 1).reg(1, 1).set(ALU_EXPORT, 1);
    b.cf(CfInstruction::alloc(ALLOC_MEMORY, 0));
    b.clause({firstData.a, firstAddress.a});
    b.cf(CfInstruction::alloc(ALLOC_MEMORY, 0));
    b.clause({secondAddress.a, secondData.a}, CF_EXEC_END);
    const MicrocodeRunResult result = r.run(b.finish());
    ASSERT_TRUE(result.ok()) << result.message;
    ASSERT_EQ(result.memoryExports.size(), 2u);
    const MemoryExport& first = result.memoryExports[0];
    EXPECT_EQ(first.address.written, 0x3);
    EXPECT_EQ(first.address.words[1], wordOf(6.0f));
    EXPECT_EQ(first.data.written, 0xF);
    EXPECT_EQ(first.data.words[3], wordOf(4.0f));
    const MemoryExport& second = result.memoryExports[1];
    EXPECT_EQ(second.address.written, 0xF);
    EXPECT_EQ(second.address.words[0], wordOf(1.0f));
    EXPECT_EQ(second.data.written, 0x1);
    EXPECT_EQ(second.data.words[0], wordOf(5.0f));
    // The export of number 33 holds the last data words over the first.
    const ExportValue* data = result.exportOf(MEMORY_DATA_EXPORT);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->words[0], wordOf(5.0f));
    EXPECT_EQ(data->words[1], wordOf(2.0f));
}

TEST(MicrocodeInterpreter, LoopsRunTheirCountWithTheLoopIndex) {
    struct Case {
        LoopConstant loop;
        float expected;
    } cases[] = {
        {{3, 1, 2}, 1 + 3 + 5},  // C1 + C3 + C5
        {{1, 4, 0}, 4},
        {{0, 1, 1}, 0},  // the body is skipped
        {{-2, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loop.count);
        Runner r;
        for (uint32_t i = 0; i < 8; ++i) r.setConstant(i, static_cast<float>(i), 0, 0, 0);
        r.constants.loops[2] = c.loop;
        Builder b;
        Alu add;  // R1 += C[0 + aL]
        add.vector(V_ADD, 1, 0x1).reg(0, 1).constant(1, 0);
        add.set(ALU_FIRST_CONST_RELATIVE, 1).set(ALU_CONST_ADDRESS_A0, 0);
        const uint32_t start = b.cf(CfInstruction::loopStart(0, 2));
        b.clause({add.a});
        b.cf(CfInstruction::loopEnd(start + 1, 2, false, false));
        b.program.controlFlow(start).set(CF_LOOP_JUMP_ADDRESS, b.program.controlFlowCount());
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        const MicrocodeRunResult result = r.run(b.finish());
        ASSERT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(r.reg(1, 0), wordOf(c.expected));
    }
}

TEST(MicrocodeInterpreter, PredicateBreakLeavesTheLoop) {
    // Body: R1.x += 1; predicate = (R1.x - 2 > 0) is false until the third
    // pass; LOOP_END with pred_break and cond 1 leaves when it is set.
    Runner r;
    r.setConstant(0, 1, 2, 0, 0);
    r.constants.loops[0] = {10, 0, 1};
    Builder b;
    Alu inc;
    inc.vector(V_ADD, 1, 0x1).reg(0, 1).constant(1, 0);
    Alu test;
    test.vector(V_ADD, 2, 0x1).reg(0, 1).constant(1, 0, swizzle(1, 1, 1, 1), true);
    Alu set;
    set.scalar(S_PRED_SETGT, 3, 0x1).reg(2, 2, swizzle(0, 0, 0, 0));
    const uint32_t start = b.cf(CfInstruction::loopStart(0, 0));
    b.clause({inc.a, test.a, set.a});
    b.cf(CfInstruction::loopEnd(start + 1, 0, true, true));
    b.program.controlFlow(start).set(CF_LOOP_JUMP_ADDRESS, b.program.controlFlowCount());
    b.clause({AluInstruction::nop()}, CF_EXEC_END);
    ASSERT_TRUE(r.run(b.finish()).ok());
    EXPECT_EQ(r.reg(1, 0), wordOf(3.0f));
}

TEST(MicrocodeInterpreter, JumpsCallsAndBooleanConstants) {
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        Runner r;
        r.constants.bools[7] = flag;
        r.setConstant(0, 1, 0, 0, 0);
        Builder b;
        Alu inc;
        inc.vector(V_ADD, 1, 0x1).reg(0, 1).constant(1, 0);
        Alu twice;
        twice.vector(V_ADD, 2, 0x1).reg(0, 2).constant(1, 0);
        // 0: JUMP over the increment to 2 when b7 is true; 1: increment;
        // 2: CCALL 5 twice (3), 4: EXEC_END; 5: subroutine, 6: RETURN.
        const uint32_t jump = b.cf(CfInstruction::jump(0, false, 7, true));
        b.clause({inc.a});
        b.program.controlFlow(jump).set(CF_JUMP_ADDR, b.program.controlFlowCount());
        b.cf(CfInstruction::call(5));
        b.cf(CfInstruction::call(5));
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        b.clause({twice.a});
        b.cf(CfInstruction::ret());
        const MicrocodeRunResult result = r.run(b.finish());
        ASSERT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(r.reg(1, 0), flag ? 0u : ONE);
        EXPECT_EQ(r.reg(2, 0), wordOf(2.0f));
    }
}

class RecordingFetch final : public FetchSource, public TextureSampler {
public:
    bool fetchVertex(const VertexFetchRequest& request, uint32_t result[4]) override {
        vertex = request;
        for (int c = 0; c < 4; ++c) result[c] = wordOf(static_cast<float>(10 + c));
        return accept;
    }
    bool sample(const TextureFetchRequest& request, const uint32_t coordinates[3],
                uint32_t result[4]) override {
        texture = request;
        for (int c = 0; c < 3; ++c) textureCoordinates[c] = coordinates[c];
        for (int c = 0; c < 4; ++c) result[c] = wordOf(static_cast<float>(20 + c));
        return accept;
    }
    VertexFetchRequest vertex;
    TextureFetchRequest texture;
    uint32_t textureCoordinates[3] = {};
    bool accept = true;
};

TEST(MicrocodeInterpreter, FetchesGoThroughTheCallbacks) {
    Runner r;
    r.setRegister(0, 7, 0.5f, 0.25f, 0.125f);
    FetchInstruction v;
    v.set(FETCH_OPCODE, 0);
    v.set(FETCH_SOURCE_REGISTER, 0);
    v.set(VFETCH_SRC_SELECT, 0);
    v.set(FETCH_DEST_REGISTER, 1);
    v.set(FETCH_CONSTANT_INDEX, 5);
    v.set(VFETCH_CONSTANT_SELECT, 1);
    v.set(VFETCH_OFFSET, 12);
    v.set(VFETCH_STRIDE, 4);
    v.set(VFETCH_DATA_FORMAT, 38);
    v.set(VFETCH_MINI_FETCH, 1);
    v.set(VFETCH_DEST_SWIZZLE, 3 | 2 << 3 | 4 << 6 | 7 << 9);  // w z 0.0 _
    FetchInstruction t;
    t.set(FETCH_OPCODE, 1);
    t.set(FETCH_SOURCE_REGISTER, 0);
    t.set(TFETCH_SRC_SELECT_X, 1);
    t.set(TFETCH_SRC_SELECT_Y, 2);
    t.set(TFETCH_SRC_SELECT_Z, 3);
    t.set(FETCH_DEST_REGISTER, 2);
    t.set(FETCH_CONSTANT_INDEX, 3);
    t.set(TFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 5 << 6 | 0 << 9);  // x y 1.0 x
    r.setRegister(2, -1, -1, -1, -1);
    // Components in their own places, one left as it was.
    FetchInstruction inPlace = t;
    inPlace.set(FETCH_DEST_REGISTER, 3);
    inPlace.set(TFETCH_DEST_SWIZZLE, 0 | 7 << 3 | 2 << 6 | 3 << 9);  // x _ z w
    r.setRegister(3, -1, -2, -3, -4);
    Builder b;
    b.clause({v, t, inPlace}, CF_EXEC_END, 0x7);
    const std::vector<uint32_t> words = b.finish();
    RecordingFetch fetch;
    const MicrocodeRunResult result = r.run(words, &fetch, &fetch);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(fetch.vertex.index, wordOf(7.0f));
    EXPECT_EQ(fetch.vertex.constantIndex, 5u);
    EXPECT_EQ(fetch.vertex.constantSelect, 1u);
    EXPECT_EQ(fetch.vertex.offset, 12u);
    EXPECT_EQ(fetch.vertex.stride, 4u);
    EXPECT_EQ(fetch.vertex.dataFormat, 38u);
    EXPECT_TRUE(fetch.vertex.miniFetch);
    EXPECT_EQ(r.reg(1, 0), wordOf(13.0f));
    EXPECT_EQ(r.reg(1, 1), wordOf(12.0f));
    EXPECT_EQ(r.reg(1, 2), ZERO);
    EXPECT_EQ(r.reg(1, 3), 0u);  // not written: the register started at 0
    EXPECT_EQ(fetch.texture.samplerSlot, 3u);
    EXPECT_EQ(fetch.textureCoordinates[0], wordOf(0.5f));
    EXPECT_EQ(fetch.textureCoordinates[1], wordOf(0.25f));
    EXPECT_EQ(fetch.textureCoordinates[2], wordOf(0.125f));
    EXPECT_EQ(r.reg(2, 0), wordOf(20.0f));
    EXPECT_EQ(r.reg(2, 1), wordOf(21.0f));
    EXPECT_EQ(r.reg(2, 2), ONE);
    EXPECT_EQ(r.reg(2, 3), wordOf(20.0f));
    EXPECT_EQ(r.reg(3, 0), wordOf(20.0f));
    EXPECT_EQ(r.reg(3, 1), wordOf(-2.0f));
    EXPECT_EQ(r.reg(3, 2), wordOf(22.0f));
    EXPECT_EQ(r.reg(3, 3), wordOf(23.0f));

    fetch.accept = false;
    EXPECT_EQ(r.run(words, &fetch, &fetch).error, MicrocodeError::FETCH_FAILED);
}

// A texture fetch hands the sampler the source register's words at its x,
// y and z selects, whether they name the components in order or not.
TEST(MicrocodeInterpreter, TextureCoordinatesFollowTheSourceSelects) {
    struct Case {
        uint32_t x, y, z;
    };
    const Case cases[] = {{0, 1, 2}, {1, 2, 3}, {2, 1, 0}, {3, 3, 3}, {0, 1, 3}};
    const float source[4] = {0.5f, -0.0f, 3.0f, 7.25f};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.x << k.y << k.z);
        Runner r;
        r.setRegister(4, source[0], source[1], source[2], source[3]);
        FetchInstruction t;
        t.set(FETCH_OPCODE, 1);
        t.set(FETCH_SOURCE_REGISTER, 4);
        t.set(TFETCH_SRC_SELECT_X, k.x);
        t.set(TFETCH_SRC_SELECT_Y, k.y);
        t.set(TFETCH_SRC_SELECT_Z, k.z);
        t.set(FETCH_DEST_REGISTER, 5);
        t.set(FETCH_CONSTANT_INDEX, 2);
        t.set(TFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 3 << 9);
        Builder b;
        b.clause({t}, CF_EXEC_END, 0x1);
        RecordingFetch fetch;
        const MicrocodeRunResult result = r.run(b.finish(), &fetch, &fetch);
        ASSERT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(fetch.texture.samplerSlot, 2u);
        EXPECT_EQ(fetch.textureCoordinates[0], wordOf(source[k.x]));
        EXPECT_EQ(fetch.textureCoordinates[1], wordOf(source[k.y]));
        EXPECT_EQ(fetch.textureCoordinates[2], wordOf(source[k.z]));
        EXPECT_EQ(r.reg(5, 0), wordOf(20.0f));
        EXPECT_EQ(r.reg(5, 3), wordOf(23.0f));
        // The source register is only read.
        EXPECT_EQ(r.reg(4, 1), wordOf(-0.0f));
    }
}

// The run counts every control-flow and ALU/fetch instruction it executes
// as a step, and the ALU instructions alone: a fetch is a step but no ALU
// instruction, a loop body counts once per pass, and a clause whose
// condition fails counts its exec only.
TEST(MicrocodeInterpreter, StepsAndAluInstructionsCountWhatRan) {
    Runner r;
    r.setConstant(0, 1, 0, 0, 0);
    r.constants.loops[1] = {3, 0, 1};
    r.constants.bools[0] = true;  // the conditional clause below is skipped
    FetchInstruction v;
    v.set(FETCH_OPCODE, 0);
    v.set(FETCH_DEST_REGISTER, 2);
    v.set(VFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 3 << 9);
    Alu add;
    add.vector(V_ADD, 1, 0x1).reg(0, 1).constant(1, 0);
    Builder b;
    b.clause({v, add.a}, CF_EXEC, 0x1);
    const uint32_t start = b.cf(CfInstruction::loopStart(0, 1));
    b.clause({add.a, add.a});
    b.cf(CfInstruction::loopEnd(start + 1, 1, false, false));
    b.program.controlFlow(start).set(CF_LOOP_JUMP_ADDRESS, b.program.controlFlowCount());
    b.clause({add.a, add.a, add.a}, CF_EXEC_COND);
    b.clause({AluInstruction::nop()}, CF_EXEC_END);
    const std::vector<uint32_t> words = b.finish();
    RecordingFetch fetch;
    const MicrocodeRunResult result = r.run(words, &fetch);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(r.reg(1, 0), wordOf(7.0f));  // one add before the loop, two per pass
    // Control flow: exec, loop start, 3 x (exec, loop end), skipped exec,
    // EXEC_END = 10; instructions: 2 + 3 x 2 + 1 = 9.
    EXPECT_EQ(result.steps, 19u);
    EXPECT_EQ(result.aluInstructions, 8u);

    // A batch counts per invocation, from zero each time.
    MicrocodeInvocation twice[2];
    MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
    gpu.setConstants(&r.constants);
    gpu.setFetchSource(&fetch);
    for (const MicrocodeRunResult& each : gpu.runBatch(twice)) {
        EXPECT_EQ(each.steps, 19u);
        EXPECT_EQ(each.aluInstructions, 8u);
    }
}

// A clause that stops part way counts the steps and ALU instructions up to
// and including the one that stopped it, whether the clause took its steps
// at once or one at a time (a budget too small for the whole clause).
TEST(MicrocodeInterpreter, StoppedClauseCountsOnlyWhatRan) {
    Alu add;
    add.vector(V_ADD, 1, 0x1).reg(0, 1).reg(1, 1);
    Alu unknown;
    unknown.vector(30, 1, 0xF);
    FetchInstruction sample;  // stops the run where no sampler is given
    sample.set(FETCH_OPCODE, 1);
    sample.set(TFETCH_DEST_SWIZZLE, 0);
    struct Case {
        const char* name;
        std::vector<WideInstruction> clause;
        uint32_t fetchMask;
        bool sampler;
        uint64_t budget;  // 0: the default
        MicrocodeError error;
        uint64_t steps, aluInstructions;
    } cases[] = {
        // exec + add + fetch; one ALU instruction ran.
        {"fetch stops",
         {add.a, sample, add.a, add.a},
         0x2,
         false,
         0,
         MicrocodeError::NO_FETCH_SOURCE,
         3,
         1},
        {"fetch stops first",
         {sample, add.a, add.a},
         0x1,
         false,
         0,
         MicrocodeError::NO_FETCH_SOURCE,
         2,
         0},
        // exec + add + fetch + add + bad ALU; the bad one is counted.
        {"unknown opcode stops",
         {add.a, sample, add.a, unknown.a, add.a, add.a},
         0x2,
         true,
         0,
         MicrocodeError::UNKNOWN_ALU_OPCODE,
         5,
         3},
        // The same one instruction at a time: the budget of 5 stops nothing
        // before the bad instruction.
        {"unknown opcode stops, stepwise",
         {add.a, add.a, add.a, unknown.a, add.a, add.a},
         0x0,
         false,
         5,
         MicrocodeError::UNKNOWN_ALU_OPCODE,
         5,
         4},
        // The budget stops the fourth unit: its step is taken, it does not run.
        {"budget stops",
         {add.a, add.a, add.a, add.a},
         0x0,
         false,
         4,
         MicrocodeError::STEP_BUDGET_EXCEEDED,
         5,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        b.clause(c.clause, CF_EXEC, c.fetchMask);
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        Runner r;
        RecordingFetch fetch;
        const MicrocodeRunResult result =
            r.run(b.finish(), &fetch, c.sampler ? &fetch : nullptr, c.budget);
        EXPECT_EQ(microcodeErrorName(result.error), std::string(microcodeErrorName(c.error)))
            << result.message;
        EXPECT_EQ(result.steps, c.steps);
        EXPECT_EQ(result.aluInstructions, c.aluInstructions);
    }
}

TEST(MicrocodeInterpreter, KillDstAndAddressLoads) {
    Runner r;
    r.setRegister(0, -1, 0.5f, 0, 0);
    r.setRegister(1, 2, 3, 4, 5);
    Builder b;
    Alu kill;
    kill.vector(V_KILLGT, 2, 0x1).reg(0, 0);
    Alu dst;
    dst.vector(V_DST, 3, 0xF).reg(0, 1).reg(1, 1);
    Alu mova;
    mova.vector(V_MOVA, 4, 0x1).reg(0, 1, swizzle(1, 1, 1, 1));
    Alu relative;  // C[0 + a0] with a0 = 3
    relative.vector(V_MAX, 5, 0xF).constant(0, 0).constant(1, 0);
    relative.set(ALU_FIRST_CONST_RELATIVE, 1)
        .set(ALU_SECOND_CONST_RELATIVE, 1)
        .set(ALU_CONST_ADDRESS_A0, 1);
    r.setConstant(3, 42, 0, 0, 0);
    b.clause({kill.a, dst.a, mova.a, relative.a}, CF_EXEC_END);
    const MicrocodeRunResult result = r.run(b.finish());
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_TRUE(result.killed);
    EXPECT_EQ(r.reg(2, 0), ONE);
    EXPECT_EQ(r.reg(3, 0), ONE);
    EXPECT_EQ(r.reg(3, 1), wordOf(9.0f));
    EXPECT_EQ(r.reg(3, 2), wordOf(4.0f));
    EXPECT_EQ(r.reg(3, 3), wordOf(5.0f));
    EXPECT_EQ(r.reg(5, 0), wordOf(42.0f));
}

TEST(MicrocodeInterpreter, MultiplyAddAndSetUseTheCompilerRules) {
    Runner r;
    r.setRegister(0, 2, -0.0f, 1, 3);
    r.setRegister(1, 3, 5, std::numeric_limits<float>::infinity(), 0);
    r.setRegister(2, 1, 1, 1, 1);
    Builder b;
    Alu mad;
    mad.vector(V_MULADD, 3, 0xF).reg(0, 0).reg(1, 1).reg(2, 2);
    Alu set;
    set.vector(V_SETGT, 4, 0xF).reg(0, 0).reg(1, 1);
    b.clause({mad.a, set.a}, CF_EXEC_END);
    ASSERT_TRUE(r.run(b.finish()).ok());
    EXPECT_EQ(r.reg(3, 0), wordOf(7.0f));
    EXPECT_EQ(r.reg(3, 1), ONE);  // -0 * 5 + 1
    EXPECT_EQ(r.reg(3, 2), wordOf(std::numeric_limits<float>::infinity()));
    EXPECT_EQ(r.reg(3, 3), ONE);  // 3 * 0 + 1: the zero factor
    EXPECT_EQ(r.reg(4, 0), ZERO);
    EXPECT_EQ(r.reg(4, 3), ONE);
}

TEST(MicrocodeInterpreter, BatchesRunEachInvocation) {
    Builder b;
    Alu out;
    out.vector(V_ADD, 0, 0xF).reg(0, 0).reg(1, 0).set(ALU_EXPORT, 1);
    b.clause({out.a}, CF_EXEC_END);
    const std::vector<uint32_t> words = b.finish();
    MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
    std::vector<MicrocodeInvocation> batch(3);
    for (uint32_t i = 0; i < 3; ++i) batch[i].registers[0][0] = wordOf(static_cast<float>(i));
    const std::vector<MicrocodeRunResult> results = gpu.runBatch(batch);
    ASSERT_EQ(results.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(results[i].ok());
        EXPECT_EQ(results[i].exports[0].words[0], wordOf(2.0f * static_cast<float>(i)));
    }
}

TEST(MicrocodeInterpreter, BadInstructionsStopOnlyTheRunsThatExecuteThem) {
    // The interpreter decodes its program once; a bad instruction in a
    // clause that a boolean constant skips must let the run finish, and the
    // same interpreter must stop with the instruction's error once a later
    // run executes it.
    FetchInstruction unknownFetch;
    unknownFetch.set(FETCH_OPCODE, 5);
    FetchInstruction badSelect;
    badSelect.set(FETCH_OPCODE, 0);
    badSelect.set(VFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 6 << 6 | 3 << 9);
    Alu unknownVector;
    unknownVector.vector(30, 1, 0xF);
    Alu unknownScalar;
    unknownScalar.scalar(41, 1, 0x1);
    struct Case {
        const char* name;
        WideInstruction instruction;
        bool fetch;
        MicrocodeError expected;
    } cases[] = {
        {"unknown vector opcode", unknownVector.a, false, MicrocodeError::UNKNOWN_ALU_OPCODE},
        {"unknown scalar opcode", unknownScalar.a, false, MicrocodeError::UNKNOWN_ALU_OPCODE},
        {"unknown fetch opcode", unknownFetch, true, MicrocodeError::UNKNOWN_FETCH_OPCODE},
        {"destination select 6", badSelect, true, MicrocodeError::BAD_FETCH_SWIZZLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        b.clause({c.instruction}, CF_EXEC_COND, c.fetch ? 1u : 0u);
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        const std::vector<uint32_t> words = b.finish();
        GpuConstants constants;
        RecordingFetch fetch;
        MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
        gpu.setConstants(&constants);
        gpu.setFetchSource(&fetch);
        gpu.setTextureSampler(&fetch);
        MicrocodeInvocation invocation;
        constants.bools[0] = true;  // skips the clause
        const MicrocodeRunResult skipped = gpu.run(invocation);
        EXPECT_TRUE(skipped.ok()) << skipped.message;
        EXPECT_EQ(skipped.aluInstructions, 1u);
        constants.bools[0] = false;  // runs it
        const MicrocodeRunResult executed = gpu.run(invocation);
        EXPECT_EQ(microcodeErrorName(executed.error), std::string(microcodeErrorName(c.expected)))
            << executed.message;
        EXPECT_NE(executed.message.find("instruction 1"), std::string::npos) << executed.message;
        constants.bools[0] = true;  // and the next run skips it again
        EXPECT_TRUE(gpu.run(invocation).ok());
    }
}

TEST(MicrocodeInterpreter, AnAluFailureNamesItsInstruction) {
    // A relative read or write outside the register file, as the third
    // instruction of a clause: four control-flow instructions take the
    // block's first two units, so the failing instruction is number 4
    // whichever path finds the fault.
    Alu source;  // R[60 + aL] read, aL = 5
    source.vector(V_MAX, 0, 0xF).reg(0, 60, 0, false, false, true).reg(1, 0);
    Alu vectorDest;  // R[60 + aL] written
    vectorDest.vector(V_MAX, 60, 0xF).reg(0, 0).reg(1, 0);
    vectorDest.set(ALU_VECTOR_DEST_RELATIVE, 1);
    Alu scalarDest;
    scalarDest.scalar(S_MAX, 60, 0x1).reg(2, 0);
    scalarDest.set(ALU_SCALAR_DEST_RELATIVE, 1);
    for (const Alu* bad : {&source, &vectorDest, &scalarDest}) {
        Builder b;
        const uint32_t start = b.cf(CfInstruction::loopStart(0, 1));
        b.clause({AluInstruction::nop(), AluInstruction::nop(), bad->a});
        b.cf(CfInstruction::loopEnd(start + 1, 1, false, false));
        b.program.controlFlow(start).set(CF_LOOP_JUMP_ADDRESS, 3);
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        Runner r;
        r.constants.loops[1] = {1, 5, 1};
        const MicrocodeRunResult result = r.run(b.finish());
        EXPECT_EQ(result.error, MicrocodeError::REGISTER_OUT_OF_RANGE) << result.message;
        EXPECT_NE(result.message.find("at instruction 4 "), std::string::npos) << result.message;
    }
}

// Bad programs ---------------------------------------------------------------

struct BadProgram {
    const char* name;
    MicrocodeError expected;
    std::vector<uint32_t> words;
    uint32_t sizeInWords;  // what the caller claims
    bool withFetch = true;
};

std::vector<uint32_t> endOnly() {
    Builder b;
    b.clause({AluInstruction::nop()}, CF_EXEC_END);
    return b.finish();
}

std::vector<BadProgram> badPrograms() {
    std::vector<BadProgram> cases;
    auto add = [&](const char* name, MicrocodeError e, std::vector<uint32_t> words) {
        const uint32_t size = static_cast<uint32_t>(words.size());
        cases.push_back({name, e, std::move(words), size});
    };
    {
        BadProgram p{"empty", MicrocodeError::BAD_PROGRAM_SIZE, {}, 0};
        cases.push_back(p);
        std::vector<uint32_t> w = endOnly();
        cases.push_back({"size cut below one unit", MicrocodeError::BAD_PROGRAM_SIZE, w, 2});
        // A size cut to the control flow leaves the clause outside.
        cases.push_back({"clause past the given size", MicrocodeError::CLAUSE_OUT_OF_RANGE, w, 3});
    }
    {
        Builder b;
        b.cf(CfInstruction::alloc(ALLOC_POSITION, 0));
        b.cf(CfInstruction::nop());
        add("no exec", MicrocodeError::NO_CLAUSE, b.finish());
    }
    {
        Builder b;
        b.clause({AluInstruction::nop()});
        add("no EXEC_END", MicrocodeError::RAN_PAST_CONTROL_FLOW, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::jump(40, true, 0, false));
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("jump out of range", MicrocodeError::JUMP_OUT_OF_RANGE, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::call(9));
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("call out of range", MicrocodeError::CALL_OUT_OF_RANGE, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::call(0));  // calls itself
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("call nesting", MicrocodeError::CALL_STACK_OVERFLOW, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::ret());
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("return without call", MicrocodeError::RETURN_WITHOUT_CALL, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::loopStart(2, 0));
        b.cf(CfInstruction::jump(0, true, 0, false));  // opens the loop again
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("loop nesting", MicrocodeError::LOOP_STACK_OVERFLOW, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::loopEnd(0, 0, false, false));
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("loop end without start", MicrocodeError::LOOP_END_WITHOUT_START, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::loopStart(100, 0));
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("loop jump address", MicrocodeError::LOOP_ADDRESS_OUT_OF_RANGE, b.finish());
    }
    {
        Builder b;
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        b.program.controlFlow(0).set(CF_EXEC_CNT, 5);
        add("clause past the end", MicrocodeError::CLAUSE_OUT_OF_RANGE, b.finish());
    }
    {
        Builder b;
        b.clause({AluInstruction::nop()});
        CfInstruction unknown;
        unknown.set(CF_OPCODE, 14);
        b.cf(unknown);
        add("unknown control flow", MicrocodeError::UNKNOWN_CF_OPCODE, b.finish());
    }
    {
        Builder b;
        Alu bad;
        bad.vector(30, 0, 0xF);
        b.clause({bad.a}, CF_EXEC_END);
        add("unknown vector opcode", MicrocodeError::UNKNOWN_ALU_OPCODE, b.finish());
    }
    {
        Builder b;
        Alu bad;
        bad.scalar(41, 0, 0x1);
        b.clause({bad.a}, CF_EXEC_END);
        add("scalar opcode 41", MicrocodeError::UNKNOWN_ALU_OPCODE, b.finish());
    }
    {
        Builder b;
        FetchInstruction f;
        f.set(FETCH_OPCODE, 9);
        b.clause({f}, CF_EXEC_END, 0x1);
        add("unknown fetch opcode", MicrocodeError::UNKNOWN_FETCH_OPCODE, b.finish());
    }
    {
        Builder b;
        FetchInstruction f;
        f.set(VFETCH_DEST_SWIZZLE, 6);
        b.clause({f}, CF_EXEC_END, 0x1);
        add("fetch select 6", MicrocodeError::BAD_FETCH_SWIZZLE, b.finish());
    }
    {
        Builder b;
        FetchInstruction f;
        f.set(FETCH_OPCODE, 1);
        f.set(TFETCH_DEST_SWIZZLE, 0);
        b.clause({f}, CF_EXEC_END, 0x1);
        std::vector<uint32_t> w = b.finish();
        cases.push_back({"fetch without a sampler", MicrocodeError::NO_FETCH_SOURCE, w,
                         static_cast<uint32_t>(w.size()), false});
    }
    {
        Builder b;
        Alu bad;  // R[60 + aL] with aL = 5
        bad.vector(V_MAX, 0, 0xF).reg(0, 60, 0, false, false, true).reg(1, 0);
        const uint32_t start = b.cf(CfInstruction::loopStart(0, 1));
        b.clause({bad.a});
        b.cf(CfInstruction::loopEnd(start + 1, 1, false, false));
        b.program.controlFlow(start).set(CF_LOOP_JUMP_ADDRESS, 3);
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("relative register", MicrocodeError::REGISTER_OUT_OF_RANGE, b.finish());
    }
    {
        Builder b;
        Alu bad;  // C[252 + aL] with aL = 5
        bad.vector(V_MAX, 0, 0xF).constant(0, 252).reg(1, 0);
        bad.set(ALU_FIRST_CONST_RELATIVE, 1);
        const uint32_t start = b.cf(CfInstruction::loopStart(0, 1));
        b.clause({bad.a});
        b.cf(CfInstruction::loopEnd(start + 1, 1, false, false));
        b.program.controlFlow(start).set(CF_LOOP_JUMP_ADDRESS, 3);
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("relative constant", MicrocodeError::CONSTANT_OUT_OF_RANGE, b.finish());
    }
    {
        Builder b;
        b.cf(CfInstruction::jump(0, true, 0, false));  // jumps to itself
        b.clause({AluInstruction::nop()}, CF_EXEC_END);
        add("endless jump", MicrocodeError::STEP_BUDGET_EXCEEDED, b.finish());
    }
    return cases;
}

TEST(MicrocodeInterpreter, BadProgramsStopWithTheirError) {
    for (const BadProgram& c : badPrograms()) {
        SCOPED_TRACE(c.name);
        Runner r;
        r.constants.loops[0] = {1, 0, 1};
        r.constants.loops[1] = {1, 5, 1};
        RecordingFetch fetch;
        // The words live in a buffer of exactly the claimed size, so a read
        // past it shows under the sanitizers.
        std::vector<uint32_t> exact(
            c.words.begin(), c.words.begin() + std::min<size_t>(c.sizeInWords, c.words.size()));
        MicrocodeInterpreter gpu(exact.empty() ? nullptr : exact.data(),
                                 static_cast<uint32_t>(exact.size()));
        gpu.setConstants(&r.constants);
        if (c.withFetch) {
            gpu.setFetchSource(&fetch);
            gpu.setTextureSampler(&fetch);
        }
        gpu.setStepBudget(1000);
        const MicrocodeRunResult result = gpu.run(r.invocation);
        EXPECT_EQ(microcodeErrorName(result.error), std::string(microcodeErrorName(c.expected)))
            << result.message;
        EXPECT_FALSE(result.message.empty());
    }
}

// Gradients ---------------------------------------------------------------

// The four lanes of a quad, with R0 set per lane.
struct Quad {
    MicrocodeInvocation lanes[QUAD_LANES];
    void setR0(uint32_t lane, uint32_t x, uint32_t y) {
        lanes[lane].registers[0][0] = x;
        lanes[lane].registers[0][1] = y;
    }
};

// GETGRADIENT of R0.x and R0.y into R1 (dA/dx, dA/dy, dB/dx, dB/dy by the
// identity destination swizzle); then, when `kill`, a kill of R1.x > 0.0;
// then R1 exported as export 0. The gradient may wait on a predicate set
// from R0.z > 0.0: as a predicated fetch, or in a clause run only while the
// predicate is set.
enum class GradientGuard { NONE, PREDICATED_FETCH, PREDICATED_CLAUSE };
std::vector<uint32_t> gradientProgram(bool kill = false,
                                      GradientGuard guard = GradientGuard::NONE) {
    FetchInstruction g;
    g.set(FETCH_OPCODE, 18);
    g.set(FETCH_SOURCE_REGISTER, 0);
    g.set(TFETCH_SRC_SELECT_X, 0);
    g.set(TFETCH_SRC_SELECT_Y, 1);
    g.set(TFETCH_SRC_SELECT_Z, 0);
    g.set(FETCH_DEST_REGISTER, 1);
    g.set(FETCH_CONSTANT_INDEX, 31);
    g.set(TFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 3 << 9);
    if (guard == GradientGuard::PREDICATED_FETCH) {
        g.set(TFETCH_PREDICATED, 1);
        g.set(TFETCH_PREDICATE_VALUE, 1);
    }
    Builder b;
    if (guard != GradientGuard::NONE) {
        Alu set;  // predicate = R0.z > 0
        set.scalar(S_PRED_SETGT, 2, 0x1).reg(2, 0, swizzle(2, 2, 2, 2));
        b.clause({set.a});
    }
    if (guard == GradientGuard::PREDICATED_CLAUSE) {
        CfInstruction pred = CfInstruction::exec(CF_COND_PRED_EXEC, 0, 0, 0);
        pred.set(CF_EXEC_RESERVED, 0x100);  // bit 42: run when the predicate is set
        b.program.appendAluFetch(g);
        pred.set(CF_EXEC_ADDR, b.program.aluFetchCount() - 1);
        pred.set(CF_EXEC_CNT, 1);
        pred.set(CF_EXEC_SERIALIZE, 1);
        b.cf(pred);
    } else {
        b.clause({g}, CF_EXEC, 0x1);
    }
    Alu killPositive;
    killPositive.vector(V_KILLGT, 2, 0x1).reg(0, 1, swizzle(0, 0, 0, 0));
    Alu out;
    out.vector(V_MAX, 0, 0xF).reg(0, 1).reg(1, 1).set(ALU_EXPORT, 1);
    if (kill) b.clause({killPositive.a});
    b.clause({out.a}, CF_EXEC_END);
    return b.finish();
}

// The gradient of known functions of the pixel position, by lane (lane 0
// at (2, 4), 1 at (3, 4), 2 at (2, 5), 3 at (3, 5)): the horizontal
// difference is taken in the lane's own row, the vertical one in its own
// column, right minus left and lower minus upper, in single precision.
TEST(MicrocodeInterpreterGradients, KnownFunctionsOfThePixelPosition) {
    const uint32_t INF = wordOf(std::numeric_limits<float>::infinity());
    struct Case {
        const char* name;
        uint32_t a[QUAD_LANES], b[QUAD_LANES];
        uint32_t expected[QUAD_LANES][4];  // dA/dx, dA/dy, dB/dx, dB/dy
    };
    const auto f = [](float v) { return wordOf(v); };
    const Case cases[] = {
        {"x and y",
         {f(2), f(3), f(2), f(3)},
         {f(4), f(4), f(5), f(5)},
         {{f(1), f(0), f(0), f(1)},
          {f(1), f(0), f(0), f(1)},
          {f(1), f(0), f(0), f(1)},
          {f(1), f(0), f(0), f(1)}}},
        {"x * y and a constant",
         {f(8), f(12), f(10), f(15)},
         {f(7), f(7), f(7), f(7)},
         {{f(4), f(2), f(0), f(0)},
          {f(4), f(3), f(0), f(0)},
          {f(5), f(2), f(0), f(0)},
          {f(5), f(3), f(0), f(0)}}},
        {"signed zeros and infinities",
         {f(0.0f), f(-0.0f), f(1), INF},
         {f(-0.0f), INF, INF, INF},
         {{f(-0.0f), f(1), INF, INF},
          {f(-0.0f), INF, INF, NAN_WORD},
          {INF, f(1), NAN_WORD, INF},
          {INF, INF, NAN_WORD, NAN_WORD}}},
    };
    const std::vector<uint32_t> words = gradientProgram();
    MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quad q;
        for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) q.setR0(lane, c.a[lane], c.b[lane]);
        const QuadRunResult result = gpu.runQuad(q.lanes);
        EXPECT_FALSE(result.gradientUndefined) << result.divergence;
        EXPECT_EQ(result.gradientFetches, 1u);
        for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) {
            ASSERT_TRUE(result.lanes[lane].ok()) << result.lanes[lane].message;
            const ExportValue* e = result.lanes[lane].exportOf(0);
            ASSERT_NE(e, nullptr);
            for (int k = 0; k < 4; ++k) {
                const uint32_t want = c.expected[lane][k];
                const bool nan = (want & 0x7FFFFFFFu) > 0x7F800000u;
                if (nan)
                    EXPECT_GT(e->words[k] & 0x7FFFFFFFu, 0x7F800000u)
                        << "lane " << lane << " " << k;
                else
                    EXPECT_EQ(e->words[k], want) << "lane " << lane << " word " << k;
            }
            // The lane ends with its own registers, the gradient in R1.
            EXPECT_EQ(q.lanes[lane].registers[0][0], c.a[lane]);
        }
    }
}

// A gradient that a kill tests: the lanes whose row rises to the right
// (dA/dx > 0) are killed, the others live on with their gradient.
TEST(MicrocodeInterpreterGradients, KillOfAGradient) {
    const std::vector<uint32_t> words = gradientProgram(true);
    MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
    Quad q;
    const float a[QUAD_LANES] = {0, 1, 3, 2};
    for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) q.setR0(lane, wordOf(a[lane]), 0);
    const QuadRunResult result = gpu.runQuad(q.lanes);
    ASSERT_FALSE(result.gradientUndefined) << result.divergence;
    const bool killed[QUAD_LANES] = {true, true, false, false};
    const float dx[QUAD_LANES] = {1, 1, -1, -1};
    for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) {
        ASSERT_TRUE(result.lanes[lane].ok()) << result.lanes[lane].message;
        EXPECT_EQ(result.lanes[lane].killed, killed[lane]) << "lane " << lane;
        ASSERT_NE(result.lanes[lane].exportOf(0), nullptr);
        EXPECT_EQ(result.lanes[lane].exportOf(0)->words[0], wordOf(dx[lane])) << "lane " << lane;
    }
}

// A gradient in a clause that only some lanes of the quad run (their
// predicates differ) has no value: the quad says so. When every lane runs
// it, or none does, the quad runs to its end.
TEST(MicrocodeInterpreterGradients, GradientInsideABranch) {
    const std::vector<uint32_t> words = gradientProgram(false, GradientGuard::PREDICATED_CLAUSE);
    MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
    struct Case {
        float z[QUAD_LANES];
        bool undefined;
        uint32_t fetches;
    };
    const Case cases[] = {
        {{1, 1, 1, 1}, false, 1},
        {{-1, -1, -1, -1}, false, 0},
        {{1, -1, 1, 1}, true, 0},
    };
    for (const Case& c : cases) {
        Quad q;
        for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) {
            q.setR0(lane, wordOf(static_cast<float>(lane)), wordOf(static_cast<float>(2 * lane)));
            q.lanes[lane].registers[0][2] = wordOf(c.z[lane]);
        }
        const QuadRunResult result = gpu.runQuad(q.lanes);
        EXPECT_EQ(result.gradientUndefined, c.undefined) << c.z[1];
        EXPECT_EQ(result.gradientFetches, c.fetches) << c.z[1];
        if (c.undefined) {
            EXPECT_NE(result.divergence.find("lane 1 reaches the end"), std::string::npos)
                << result.divergence;
            continue;
        }
        for (uint32_t lane = 0; lane < QUAD_LANES; ++lane)
            ASSERT_TRUE(result.lanes[lane].ok()) << result.lanes[lane].message;
        if (c.fetches == 1) {
            EXPECT_EQ(result.lanes[3].exportOf(0)->words[3], wordOf(4.0f));  // 6 - 2
        }
    }
}

// A predicated gradient fetch is run by the quad as a whole: a lane whose
// predicate turns it off lends its values to its neighbours' gradients and
// writes nothing.
TEST(MicrocodeInterpreterGradients, PredicatedGradientFetchLendsTheLanesValues) {
    const std::vector<uint32_t> words = gradientProgram(false, GradientGuard::PREDICATED_FETCH);
    MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
    Quad q;
    const float z[QUAD_LANES] = {1, -1, 1, 1};
    for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) {
        q.setR0(lane, wordOf(static_cast<float>(lane * lane)), wordOf(static_cast<float>(lane)));
        q.lanes[lane].registers[0][2] = wordOf(z[lane]);
    }
    const QuadRunResult result = gpu.runQuad(q.lanes);
    ASSERT_FALSE(result.gradientUndefined) << result.divergence;
    EXPECT_EQ(result.gradientFetches, 1u);
    for (uint32_t lane = 0; lane < QUAD_LANES; ++lane)
        ASSERT_TRUE(result.lanes[lane].ok()) << result.lanes[lane].message;
    // Lane 0: A = 0, 1, 4, 9 over the quad: (1 - 0, 4 - 0, 1 - 0, 2 - 0).
    const ExportValue* first = result.lanes[0].exportOf(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->words[0], wordOf(1.0f));
    EXPECT_EQ(first->words[1], wordOf(4.0f));
    EXPECT_EQ(first->words[2], wordOf(1.0f));
    EXPECT_EQ(first->words[3], wordOf(2.0f));
    // Lane 1 wrote nothing: R1 keeps its 0.0.
    const ExportValue* second = result.lanes[1].exportOf(0);
    ASSERT_NE(second, nullptr);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(second->words[k], ZERO);
}

// A GETGRADIENT of `source`.x and .y into `dest` (identity destination
// swizzle), run where the predicate equals `when`.
FetchInstruction predicatedGradient(uint32_t source, uint32_t dest, bool when) {
    FetchInstruction g;
    g.set(FETCH_OPCODE, 18);
    g.set(FETCH_SOURCE_REGISTER, source);
    g.set(TFETCH_SRC_SELECT_X, 0);
    g.set(TFETCH_SRC_SELECT_Y, 1);
    g.set(FETCH_DEST_REGISTER, dest);
    g.set(FETCH_CONSTANT_INDEX, 31);
    g.set(TFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 3 << 9);
    g.set(TFETCH_PREDICATED, 1);
    g.set(TFETCH_PREDICATE_VALUE, when ? 1u : 0u);
    return g;
}

// Two loops of three passes one after the other. The first: the predicate
// is set where R0.z > 0, a gradient fetch of R0 into R3 runs where the
// predicate equals `firstFetchWhen`, and a predicated break leaves the
// loop where the predicate is set. The second: the predicate is set from
// the pass counter R4.x (0 in the first pass, then 1, 2) while R4.x counts,
// R5 = R0 * R4.x, and a gradient fetch of R5 into R1 runs where the
// predicate is set, from the second pass on; R2 += R1. Export 0 is R2.
std::vector<uint32_t> twoLoopGradientProgram(bool firstFetchWhen) {
    Builder b;
    Alu setFromZ;  // predicate = R0.z > 0
    setFromZ.scalar(S_PRED_SETGT, 6, 0x1).reg(2, 0, swizzle(2, 2, 2, 2));
    const uint32_t first = b.cf(CfInstruction::loopStart(0, 0));
    b.clause({setFromZ.a});
    b.clause({predicatedGradient(0, 3, firstFetchWhen)}, CF_EXEC, 0x1);
    b.cf(CfInstruction::loopEnd(first + 1, 0, true, true));
    b.program.controlFlow(first).set(CF_LOOP_JUMP_ADDRESS, b.program.controlFlowCount());

    Alu count;  // R4.x += C0.x; predicate = (the old R4.x > 0)
    count.vector(V_ADD, 4, 0x1).reg(0, 4).constant(1, 0);
    count.scalar(S_PRED_SETGT, 6, 0x1).reg(2, 4, swizzle(0, 0, 0, 0));
    Alu scale;  // R5 = R0 * R4.x
    scale.vector(V_MUL, 5, 0xF).reg(0, 0).reg(1, 4, swizzle(0, 0, 0, 0));
    Alu sum;  // R2 += R1
    sum.vector(V_ADD, 2, 0xF).reg(0, 2).reg(1, 1);
    const uint32_t second = b.cf(CfInstruction::loopStart(0, 1));
    b.clause({count.a, scale.a});
    b.clause({predicatedGradient(5, 1, true)}, CF_EXEC, 0x1);
    b.clause({sum.a});
    b.cf(CfInstruction::loopEnd(second + 1, 1, false, false));
    b.program.controlFlow(second).set(CF_LOOP_JUMP_ADDRESS, b.program.controlFlowCount());
    Alu out;
    out.vector(V_MAX, 0, 0xF).reg(0, 2).reg(1, 2).set(ALU_EXPORT, 1);
    b.clause({out.a}, CF_EXEC_END);
    return b.finish();
}

// A pixel that breaks out of a loop early waits there for its quad: the
// whole quad runs the next loop's passes together, and each gradient in it
// pairs the lanes' values of one pass, whichever pixels left the first
// loop early and whether the first loop's fetch wrote for them. Where a
// pixel that stays in the first loop needs its gradient after its
// neighbours left, the quad has none.
TEST(MicrocodeInterpreterGradients, PixelsThatLeftALoopEarlyMeetTheQuadInTheNextLoopsPass) {
    struct Case {
        const char* name;
        float z[QUAD_LANES];  // > 0: the lane breaks in the first pass
        bool firstFetchWhen;
        bool undefined;
    };
    const Case cases[] = {
        {"lane 1 stays, the first fetch off for it", {1, -1, 1, 1}, true, false},
        {"lane 0 stays", {-1, 1, 1, 1}, true, false},
        {"lanes 0 and 3 stay", {-1, 1, 1, -1}, true, false},
        {"lanes 1, 2 and 3 stay", {1, -1, -1, -1}, true, false},
        {"every lane breaks at once", {1, 1, 1, 1}, true, false},
        {"no lane breaks", {-1, -1, -1, -1}, true, false},
        {"no lane breaks, the first fetch on", {-1, -1, -1, -1}, false, false},
        {"lane 1 stays and needs the first fetch alone", {1, -1, 1, 1}, false, true},
    };
    const float x[QUAD_LANES] = {1, 4, 2, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> words = twoLoopGradientProgram(c.firstFetchWhen);
        MicrocodeInterpreter gpu(words.data(), static_cast<uint32_t>(words.size()));
        GpuConstants constants;
        constants.floats[0][0] = ONE;
        constants.loops[0] = {3, 0, 1};
        constants.loops[1] = {3, 0, 1};
        gpu.setConstants(&constants);
        Quad q;
        for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) {
            q.setR0(lane, wordOf(x[lane]), wordOf(static_cast<float>(lane)));
            q.lanes[lane].registers[0][2] = wordOf(c.z[lane]);
        }
        const QuadRunResult result = gpu.runQuad(q.lanes);
        EXPECT_EQ(result.gradientUndefined, c.undefined) << result.divergence;
        if (c.undefined) continue;
        // Passes 2 and 3 scale R0 by 2 and 3: each gradient of R0 five
        // times over. dA/dx = 5 (x right - x left) in the lane's row,
        // dA/dy = 5 (x lower - x upper) in its column, dB/dx = 5 and
        // dB/dy = 10 (B is the lane number).
        const float expected[QUAD_LANES][4] = {
            {15, 5, 5, 10}, {15, 15, 5, 10}, {25, 5, 5, 10}, {25, 15, 5, 10}};
        for (uint32_t lane = 0; lane < QUAD_LANES; ++lane) {
            ASSERT_TRUE(result.lanes[lane].ok()) << result.lanes[lane].message;
            const ExportValue* e = result.lanes[lane].exportOf(0);
            ASSERT_NE(e, nullptr);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(e->words[k], wordOf(expected[lane][k])) << "lane " << lane << " " << k;
        }
    }
}

// One invocation alone has no neighbours: its gradient fetch stops the run.
TEST(MicrocodeInterpreterGradients, ALoneInvocationHasNoGradient) {
    Runner r;
    const MicrocodeRunResult result = r.run(gradientProgram());
    EXPECT_EQ(result.error, MicrocodeError::UNSUPPORTED_OPERATION);
    EXPECT_NE(result.message.find("gradient fetch at instruction"), std::string::npos)
        << result.message;
}

}  // namespace
