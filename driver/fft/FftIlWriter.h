// Small helpers with which the translators write IL instructions into a
// program's token stream: instruction tokens, destination and source
// operands with their optional modifiers, and register records read or
// written with their allocation's mask and swizzle.
#pragma once

#include "compiler/il/il.h"
#include "driver/fft/FftProgram.h"

namespace d3dm::fft {

namespace il = zel::il;

// A source operand: register type and number, and an optional modifier.
struct IlSource {
    uint32_t type;
    uint32_t number;
    uint32_t modifier = il::IL_SOURCE_IDENTITY;
    bool hasModifier = false;

    IlSource with(uint32_t m) const { return {type, number, m, true}; }
};

// A destination operand: register type and number, and an optional modifier.
struct IlDest {
    uint32_t type;
    uint32_t number;
    uint32_t modifier = il::IL_DEST_WRITE_ALL;
    bool hasModifier = false;

    IlDest with(uint32_t m) const { return {type, number, m, true}; }
};

inline IlSource ilSrc(uint32_t type, uint32_t number) { return {type, number}; }
inline IlDest ilDst(uint32_t type, uint32_t number) { return {type, number}; }

// The record's register read as it is (x, y, z, w).
inline IlSource plain(const FftRegister& r) {
    return {il::IL_REGISTER_R, static_cast<uint32_t>(r.number)};
}

// The record read with its allocation swizzle (no modifier for x, y, z, w).
inline IlSource regSrc(const FftRegister& r) {
    const uint32_t m =
        il::ilSwizzle(r.swizzle[0] & 7, r.swizzle[1] & 7, r.swizzle[2] & 7, r.swizzle[3] & 7);
    IlSource s{il::IL_REGISTER_R, static_cast<uint32_t>(r.number)};
    if (m != il::IL_SOURCE_IDENTITY) {
        s.modifier = m;
        s.hasModifier = true;
    }
    return s;
}

// The record written through its allocation mask (no modifier when whole).
inline IlDest regDst(const FftRegister& r) {
    IlDest d{il::IL_REGISTER_R, static_cast<uint32_t>(r.number)};
    const uint32_t mask =
        (r.mask[0] ? 1u : 0) | (r.mask[1] ? 2u : 0) | (r.mask[2] ? 4u : 0) | (r.mask[3] ? 8u : 0);
    if (mask != 0xF) {
        d.modifier = il::ilDestMask(mask);
        d.hasModifier = true;
    }
    return d;
}

// Same register, written through `mask` (bit c = component c).
inline IlDest regDstMask(const FftRegister& r, uint32_t mask) {
    return IlDest{il::IL_REGISTER_R, static_cast<uint32_t>(r.number)}.with(il::ilDestMask(mask));
}

class IlWriter {
public:
    explicit IlWriter(IlTokenStream& stream) : stream_(stream) {}

    void token(uint32_t t) { stream_.append(t); }
    void header(uint32_t programType) {
        token(il::IL_LANGUAGE_TOKEN);
        token(il::ilProgramTypeToken(programType));
    }
    void end() { token(il::IL_OPCODE_END); }

    void dest(const IlDest& d) {
        token(il::ilOperand(d.type, d.number, d.hasModifier));
        if (d.hasModifier) token(d.modifier);
    }
    void source(const IlSource& s) {
        token(il::ilOperand(s.type, s.number, s.hasModifier));
        if (s.hasModifier) token(s.modifier);
    }

    void op(uint32_t opcode, uint32_t control = 0) { token(il::ilInstruction(opcode, control)); }
    void op(uint32_t opcode, const IlDest& d, const IlSource& a) {
        op(opcode);
        dest(d);
        source(a);
    }
    void op(uint32_t opcode, const IlDest& d, const IlSource& a, const IlSource& b) {
        op(opcode);
        dest(d);
        source(a);
        source(b);
    }
    void op(uint32_t opcode, const IlDest& d, const IlSource& a, const IlSource& b,
            const IlSource& c) {
        op(opcode);
        dest(d);
        source(a);
        source(b);
        source(c);
    }
    // Conditional on the comparison of two sources (opcode 52).
    void ifCompare(uint32_t relation, const IlSource& a, const IlSource& b) {
        op(52, relation);
        source(a);
        source(b);
    }

    uint32_t count() const { return stream_.count; }

private:
    IlTokenStream& stream_;
};

// IL opcodes the translators write.
enum FftIlOpcode : uint32_t {
    IL_ADD = 3,
    IL_CLAMP = 10,
    IL_MOV_OUT = 14,
    IL_DCL_INPUT = 22,
    IL_DCL_RESOURCE = 25,
    IL_DCL_VERTEX_INPUT = 26,
    IL_DP3 = 34,
    IL_DP4 = 35,
    IL_ELSE = 39,
    IL_ENDIF = 41,
    IL_EXP = 44,
    IL_EXP2 = 45,
    IL_IF_COMPARE = 52,
    IL_LERP = 63,
    IL_MAD = 64,
    IL_MAX = 65,
    IL_EXPORT = 66,
    IL_MOV = 71,
    IL_MUL = 73,
    IL_NRM = 76,
    IL_POW = 78,
    IL_RCP = 81,
    IL_RSQ = 85,
    IL_SUB = 91,
    IL_SAMPLE = 93,
};

constexpr uint32_t IL_COMPARE_GREATER = 3;
constexpr uint32_t IL_COMPARE_LESS = 5;

}  // namespace d3dm::fft
