// Fixed-function vertex translator: writes the IL vertex program of a
// VertexFftKey.
//
// The program transforms the position (or copies it for the identity and
// pre-transformed variants), computes the eye-space values that lighting,
// fog and coordinate generation need, lights the vertex with up to eight
// lights or copies its colours, computes vertex fog, copies, generates and
// transforms texture coordinates, and, for CMD_PROCESS_VERTICES, exports the
// screen position, colours and coordinates into the destination buffer.
// It runs after the constant layout, which has given every constant the
// program reads its register number.
#include "driver/fft/FftIlWriter.h"
#include "driver/fft/FftTranslators.h"

#include <initializer_list>

namespace d3dm::fft {
namespace {

using namespace il;

constexpr uint32_t REGISTER_LIMIT = 32;
// The register that holds the export index in CMD_PROCESS_VERTICES programs. run() claims exactly
// this number, and positionVariantBody() names the same register directly.
constexpr uint32_t EXPORT_REGISTER = 2;

// One hex digit per component, lowest first: 0 to 3 read x to w, 4 reads the constant 0 and 5 the
// constant 1. With SEL_XYZ0 on an operand, a four-component dot product ignores w.
constexpr uint32_t SEL_XYZ0 = 0x4210;
constexpr uint32_t SEL_XYZ1 = 0x5210;
constexpr uint32_t SEL_0000 = 0x4444;
constexpr uint32_t SEL_XXXX = 0x0000;
constexpr uint32_t SEL_YYYY = 0x1111;
constexpr uint32_t SEL_ZZZZ = 0x2222;
constexpr uint32_t SEL_WWWW = 0x3333;
constexpr uint32_t NEGATE = IL_SOURCE_NEGATE_ALL;

constexpr uint32_t MASK_X = 0x1, MASK_Y = 0x2, MASK_W = 0x8, MASK_XYZ = 0x7;

// One translation's state.
class VertexTranslator {
public:
    explicit VertexTranslator(VertexFftProgram& program)
        : p_(program), key_(program.key), w_(program.tokens) {}

    FftResult run();

private:
    FftRegister& reg(uint32_t index) { return p_.regs[index]; }

    FftResult allocate(FftRegister& r, int32_t kind) {
        const FftResult result = p_.allocator.allocate(REGISTER_LIMIT, kind, r);
        return result == FFT_SUCCESS ? result : fftReportError(result);
    }
    void release(FftRegister& r) {
        if (r.allocated()) p_.allocator.release(r);
    }

    // The layout's register number is cast without a test, so layoutVertexConstants() must have
    // placed the kind first. `row` steps through the consecutive registers of a matrix.
    IlSource constant(uint32_t kind, uint32_t row = 0) const {
        return ilSrc(IL_REGISTER_C, static_cast<uint32_t>(p_.constRegister[kind]) + row);
    }
    IlSource lightConstant(uint32_t light, uint32_t kind) const {
        return ilSrc(IL_REGISTER_C, static_cast<uint32_t>(p_.constLight[light][kind]));
    }
    // Also untested: for optional inputs the caller checks that the number is not negative, as
    // unlitColors() and ensureEyeNormal() do.
    IlSource input(int32_t number) const {
        return ilSrc(IL_REGISTER_V, static_cast<uint32_t>(number));
    }
    // Selector digit 4 supplies the zeros, so the content of register 0 does not matter and it
    // need not be allocated.
    IlSource zero() const { return ilSrc(IL_REGISTER_R, 0).with(SEL_0000); }
    IlDest colorOut(uint32_t type, int32_t number) const {
        return ilDst(type, static_cast<uint32_t>(number)).with(IL_DEST_WRITE_ALL);
    }
    IlDest masked(const IlDest& d, uint32_t mask) const { return d.with(ilDestMask(mask)); }

    // Four dot products writing x, y, z, w of `d` from the rows of a matrix.
    void transform(const IlDest& d, uint32_t kind, const IlSource& v, uint32_t rows = 4) {
        // Each instruction writes one component of d and reads v again, so d must not be the
        // register that v reads. Otherwise the second row would see the new x.
        for (uint32_t i = 0; i < rows; ++i) w_.op(IL_DP4, masked(d, 1u << i), constant(kind, i), v);
    }

    FftResult generalPosition();
    void variantPosition();
    FftResult positionVariantBody();
    FftResult ensureEyePosition();
    FftResult ensureEyeNormal();
    FftResult normalizeNormal();
    FftResult ensureEyeVector();
    FftResult ensureReflection();
    FftResult vertexFog();
    FftResult fogDistance(FftRegister& t);
    FftResult unlitColors();
    FftResult lighting();
    FftResult lightVector(uint32_t i);
    FftResult lightStep(uint32_t i);
    FftResult texCoords(uint32_t s);
    FftResult screenPositionExport();
    void exportValue(const IlSource& value) {
        // Each export takes the next slot, so the order of calls in run() fixes the destination
        // layout: position, diffuse, specular, then coordinates. A value that is left out takes no
        // slot, and the later ones move up.
        w_.op(IL_EXPORT, exportSlot_++);
        w_.source(ilSrc(IL_REGISTER_SI, static_cast<uint32_t>(reg(VR_EXPORT).number)));
        w_.source(value);
    }
    FftResult texCoordExports(uint32_t s);

    bool prebuilt() const { return key_.control & VC_PREBUILT; }
    bool tableFog() const { return key_.lighting & VL_TABLE_FOG; }

    VertexFftProgram& p_;
    const VertexFftKey& key_;
    IlWriter w_;
    // The clip-space position. In pre-built programs it stays allocated from generalPosition()
    // until positionVariantBody() has read it; with table fog it lives only inside
    // generalPosition().
    FftRegister positionTemp_{};
    // Each flag is set once the instructions for its value have been written, so that a second
    // request writes nothing and does not allocate the register again.
    bool eyePosition_ = false, eyeNormal_ = false, normalized_ = false, eyeVector_ = false,
         reflection_ = false;
    uint32_t exportSlot_ = 0;
};

// Transforms straight into the position output when nothing else needs the result. Table fog needs
// it a second time for the depth output, and a pre-built program leaves it in the temporary for
// positionVariantBody().
FftResult VertexTranslator::generalPosition() {
    const bool toTemp = tableFog() || prebuilt();
    IlDest d = ilDst(IL_REGISTER_EP, static_cast<uint32_t>(p_.outputPosition));
    if (toTemp) {
        if (FftResult r = allocate(positionTemp_, REG_WHOLE); r != FFT_SUCCESS) return r;
        d = regDst(positionTemp_);
    }
    transform(d, VCK_COMBINED_TRANSFORM, input(p_.inputPosition));
    if (tableFog() && !prebuilt()) {
        w_.op(IL_MOV, ilDst(IL_REGISTER_EP, static_cast<uint32_t>(p_.outputPosition)),
              regSrc(positionTemp_));
        // The order matters: the position output has already received the true w, and only the
        // depth output, written next, gets 1/w for the pixel program's fog.
        if (key_.lighting & VL_TABLE_FOG_NOT_AFFINE)
            w_.op(IL_RCP, regDstMask(positionTemp_, MASK_W), regSrc(positionTemp_).with(SEL_WWWW));
        w_.op(IL_MOV, ilDst(IL_REGISTER_IN, static_cast<uint32_t>(p_.outputDepth)),
              regSrc(positionTemp_));
        release(positionTemp_);
    }
    return FFT_SUCCESS;
}

void VertexTranslator::variantPosition() {
    // Has to come first, because the fog step below may replace w in the input register itself
    // with its reciprocal.
    w_.op(IL_MOV, ilDst(IL_REGISTER_EP, static_cast<uint32_t>(p_.outputPosition)),
          input(p_.inputPosition));
    if (tableFog()) {
        if (key_.lighting & VL_TABLE_FOG_NOT_AFFINE)
            w_.op(IL_RCP,
                  ilDst(IL_REGISTER_V, static_cast<uint32_t>(p_.inputPosition))
                      .with(ilDestMask(MASK_W)),
                  input(p_.inputPosition).with(SEL_WWWW));
        w_.op(IL_MOV, ilDst(IL_REGISTER_IN, static_cast<uint32_t>(p_.outputDepth)),
              input(p_.inputPosition));
    }
}

// The body of the pre-built position-variant programs: screen position
// from the clip-space position with the backend's constants 253-255, into
// export stream 2.
FftResult VertexTranslator::positionVariantBody() {
    // Variant 0 starts from the position that generalPosition() left in the temporary, the others
    // from the vertex input. Variant 2 leaves out the division by w.
    const uint32_t variant = key_.positionVariant();
    FftRegister q[4];
    for (FftRegister& r : q)
        if (FftResult result = allocate(r, REG_WHOLE); result != FFT_SUCCESS) return result;
    const IlSource pos = variant != 0 ? input(p_.inputPosition) : regSrc(positionTemp_);
    const IlSource q1 = regSrc(q[0]), q2 = regSrc(q[1]), q3 = regSrc(q[2]);
    const IlDest q3d = regDst(q[2]);
    w_.op(IL_MOV, regDst(q[0]), pos);
    w_.op(IL_MOV, ilDst(IL_REGISTER_EP, 0), q1);
    if (variant != 2) {
        // Prepares two factors in one register: x takes c255.y and y takes 1/w. The selector 0x111
        // in the multiply-add below then applies y to x, y and z, and x to w.
        w_.op(IL_MOV, regDst(q[1]).with(0x1), ilSrc(IL_REGISTER_C, 255).with(0x1111));
        w_.op(IL_RCP, regDst(q[1]).with(0x4), q1.with(0x3333));
    }
    w_.op(IL_MUL, q3d, ilSrc(IL_REGISTER_C, 254), q1);
    // With p the position, this gives xyz = c254.xyz * p.xyz / w + c253.xyz and w = c254.w * p.w *
    // c255.y + c253.w. Variant 2 adds c253 to the plain product instead.
    if (variant != 2)
        w_.op(IL_MAD, q3d.with(0x155), q3, q2.with(0x111), ilSrc(IL_REGISTER_C, 253));
    else
        w_.op(IL_ADD, q3d.with(0x155), q3, ilSrc(IL_REGISTER_C, 253));
    // The selectors expand to x += x * c255.x, y += y * c255.x and z = z * c255.z + w. The mask
    // leaves w as it was.
    w_.op(IL_MAD, q3d.with(0x15), q3.with(0x3210), ilSrc(IL_REGISTER_C, 255).with(0x200),
          q3.with(0x3310));
    // Writes the export by hand because exportValue() needs VR_EXPORT, which run() allocates only
    // after the pre-built path has returned.
    w_.op(IL_EXPORT, 0);
    w_.source(ilSrc(IL_REGISTER_SI, 2));
    w_.source(q3);
    return FFT_SUCCESS;
}

// Allocates and computes the eye-space position on first use. The flag is set last, so a failed
// allocation does not leave it claiming a value.
FftResult VertexTranslator::ensureEyePosition() {
    if (eyePosition_) return FFT_SUCCESS;
    FftRegister& P = reg(VR_EYE_POSITION);
    if (FftResult r = allocate(P, REG_WHOLE); r != FFT_SUCCESS) return r;
    transform(regDst(P), VCK_WORLD_VIEW, input(p_.inputPosition));
    eyePosition_ = true;
    return FFT_SUCCESS;
}

FftResult VertexTranslator::ensureEyeNormal() {
    if (eyeNormal_) return FFT_SUCCESS;
    FftRegister& N = reg(VR_EYE_NORMAL);
    if (FftResult r = allocate(N, REG_XYZ); r != FFT_SUCCESS) return r;
    // A vertex without a normal uses a zero vector, so the instructions and the register stay the
    // same and N comes out as zero. Clearing w on both operands keeps the fourth column of the
    // matrix out of the normal.
    const IlSource normal = p_.inputNormal >= 0 ? input(p_.inputNormal).with(SEL_XYZ0) : zero();
    for (uint32_t i = 0; i < 3; ++i)
        w_.op(IL_DP4, regDstMask(N, 1u << i), constant(VCK_INVERSE_WORLD_VIEW, i).with(SEL_XYZ0),
              normal);
    eyeNormal_ = true;
    return FFT_SUCCESS;
}

// Normalizes N in place, so code written afterwards sees the unit normal; run() therefore calls it
// ahead of lighting and coordinate generation. For (0, 3, 4) the dot product is 25, the reciprocal
// root 0.2 and the result (0, 0.6, 0.8).
FftResult VertexTranslator::normalizeNormal() {
    if (normalized_) return FFT_SUCCESS;
    if (FftResult r = ensureEyeNormal(); r != FFT_SUCCESS) return r;
    FftRegister& N = reg(VR_EYE_NORMAL);
    FftRegister t;
    if (FftResult r = allocate(t, REG_SCALAR); r != FFT_SUCCESS) return r;
    w_.op(IL_DP4, regDst(t), regSrc(N), regSrc(N));
    w_.op(IL_RSQ, regDst(t), regSrc(t));
    w_.op(IL_MUL, regDst(N), regSrc(t), regSrc(N));
    release(t);
    normalized_ = true;
    return FFT_SUCCESS;
}

// Computes E = P / |P|, which points from the eye to the vertex; users that need the opposite
// direction negate it. The squared and the inverse length stay in registers of their own and are
// not released here.
FftResult VertexTranslator::ensureEyeVector() {
    if (eyeVector_) return FFT_SUCCESS;
    if (FftResult r = ensureEyePosition(); r != FFT_SUCCESS) return r;
    const IlSource p = regSrc(reg(VR_EYE_POSITION)).with(SEL_XYZ0);
    FftRegister& lengthSquared = reg(VR_POSITION_LENGTH_SQUARED);
    FftRegister& inverseLength = reg(VR_INVERSE_POSITION_LENGTH);
    FftRegister& E = reg(VR_EYE_VECTOR);
    if (FftResult r = allocate(lengthSquared, REG_SCALAR); r != FFT_SUCCESS) return r;
    w_.op(IL_DP4, regDst(lengthSquared), p, p);
    if (FftResult r = allocate(inverseLength, REG_XYZ); r != FFT_SUCCESS) return r;
    w_.op(IL_RSQ, regDst(inverseLength), regSrc(lengthSquared));
    if (FftResult r = allocate(E, REG_XYZ); r != FFT_SUCCESS) return r;
    w_.op(IL_MUL, regDst(E), plain(inverseLength), p);
    eyeVector_ = true;
    return FFT_SUCCESS;
}

// Computes R = E - 2 (E . N) N. For E = (0, 0, 1) and N = (0, 0, -1), t is -1 and u is -2, which
// gives R = (0, 0, -1). The formula expects a unit normal, and N is scaled only if
// normalizeNormal() has run before.
FftResult VertexTranslator::ensureReflection() {
    if (reflection_) return FFT_SUCCESS;
    if (FftResult r = ensureEyeVector(); r != FFT_SUCCESS) return r;
    if (FftResult r = ensureEyeNormal(); r != FFT_SUCCESS) return r;
    FftRegister& N = reg(VR_EYE_NORMAL);
    FftRegister& E = reg(VR_EYE_VECTOR);
    FftRegister& R = reg(VR_REFLECTION);
    FftRegister t, u;
    if (FftResult r = allocate(R, REG_XYZ); r != FFT_SUCCESS) return r;
    if (FftResult r = allocate(t, REG_SCALAR); r != FFT_SUCCESS) return r;
    w_.op(IL_DP4, regDst(t), regSrc(E), regSrc(N));
    if (FftResult r = allocate(u, REG_WHOLE); r != FFT_SUCCESS) return r;
    w_.op(IL_ADD, regDst(u), regSrc(t), regSrc(t));
    // A scalar register may lie in any component, and swizzle[0] tells which one. The selector
    // built from it spreads that component of u over the whole operand.
    const uint32_t c = t.swizzle[0];
    w_.op(IL_MAD, regDst(R), regSrc(u).with(ilSwizzle(c, c, c, c)),
          regSrc(N).with(SEL_XYZ0 | NEGATE), regSrc(E));
    release(u);
    release(t);
    reflection_ = true;
    return FFT_SUCCESS;
}

// T = the fog distance: P.z, or with range fog the length of P.
FftResult VertexTranslator::fogDistance(FftRegister& t) {
    const IlSource P = regSrc(reg(VR_EYE_POSITION));
    if (((key_.control & VC_RANGE_FOG_MASK) >> VC_RANGE_FOG_SHIFT) == 2) {
        FftRegister x;
        if (FftResult r = allocate(x, REG_WHOLE); r != FFT_SUCCESS) return r;
        // Gets the length without a square root instruction: x holds |P|^2, y holds 1/|P|, and the
        // selectors reduce the last dot product to x * y. For |P|^2 = 25 that is 25 * 0.2 = 5.
        w_.op(IL_DP4, regDstMask(x, MASK_X), P.with(SEL_XYZ0), P.with(SEL_XYZ0));
        w_.op(IL_RSQ, regDstMask(x, MASK_Y), regSrc(x).with(SEL_XXXX));
        w_.op(IL_DP4, regDst(t), regSrc(x).with(0x4440), regSrc(x).with(0x4441));
        release(x);
    } else {
        w_.op(IL_MOV, regDst(t), P.with(SEL_ZZZZ));
    }
    return FFT_SUCCESS;
}

FftResult VertexTranslator::vertexFog() {
    // The shift has no mask, so the fog mode must remain the topmost field of the lighting word.
    const uint32_t mode = key_.lighting >> VL_FOG_MODE_SHIFT;
    if (FftResult r = allocate(reg(VR_FOG_MARKER), REG_SCALAR); r != FFT_SUCCESS) return r;
    const IlDest fogOut =
        ilDst(IL_REGISTER_IN, static_cast<uint32_t>(p_.outputFog)).with(ilDestMask(MASK_X));
    if (mode == 0) {
        // Mode 0 computes nothing: the application's factor is taken from the alpha of the
        // specular input, which must exist in this case.
        w_.op(IL_MOV, fogOut, input(p_.inputSpecular).with(SEL_WWWW));
        return FFT_SUCCESS;
    }
    if (FftResult r = ensureEyePosition(); r != FFT_SUCCESS) return r;
    FftRegister t;
    if (FftResult r = allocate(t, REG_SCALAR); r != FFT_SUCCESS) return r;
    const IlSource P = regSrc(reg(VR_EYE_POSITION));
    const bool range = ((key_.control & VC_RANGE_FOG_MASK) >> VC_RANGE_FOG_SHIFT) == 2;
    // Mode 2 needs the squared distance, so it takes P . P or z * z directly and saves the root
    // that fogDistance() would compute.
    if (mode == 2) {
        if (range)
            w_.op(IL_DP4, regDst(t), P.with(SEL_XYZ0), P.with(SEL_XYZ0));
        else
            w_.op(IL_MUL, regDst(t), P.with(SEL_ZZZZ), P.with(SEL_ZZZZ));
    } else if (FftResult r = fogDistance(t); r != FFT_SUCCESS) {
        return r;
    }
    if (mode == 3) {
        const uint32_t c = t.swizzle[0];
        // The selectors give (0, fog.y, fog.z, 0) . (0, 1, t, 0), that is fog.y + fog.z * t. With
        // fog.y = 1.5, fog.z = -0.01 and a distance of 100 the factor is 0.5. No clamp is written
        // here; the pixel program's fog blend does that.
        w_.op(IL_DP4, fogOut, constant(VCK_FOG).with(0x4214),
              regSrc(t).with(ilSwizzle(4, 5, c, 4)));
    } else {
        // Covers modes 1 and 2: t already holds the distance or its square, so both become
        // exp(fog.z * t). fog.z must be negative for the factor to fall with distance.
        w_.op(IL_MUL, regDst(t), constant(VCK_FOG).with(SEL_ZZZZ), regSrc(t));
        w_.op(IL_EXP, fogOut, regSrc(t));
    }
    release(t);
    return FFT_SUCCESS;
}

FftResult VertexTranslator::unlitColors() {
    // The material constant stands in for the diffuse colour when the key says there is none. With
    // neither the flag nor a diffuse input, no diffuse output is written.
    if (key_.control & VC_NO_DIFFUSE)
        w_.op(IL_MOV, colorOut(IL_REGISTER_INC0, p_.outputDiffuse), constant(VCK_MATERIAL_DIFFUSE));
    else if (p_.inputDiffuse >= 0)
        w_.op(IL_MOV, colorOut(IL_REGISTER_INC0, p_.outputDiffuse), input(p_.inputDiffuse));
    if (p_.inputSpecular >= 0)
        w_.op(IL_MOV, colorOut(IL_REGISTER_INC1, p_.outputSpecular), input(p_.inputSpecular));
    return FFT_SUCCESS;
}

// Gathers the light in two sums. x, y and z of AD and AS grow with each enabled light, while w
// holds the material alpha from the start, so both sums need whole registers. The outputs are
// written only after the last light.
FftResult VertexTranslator::lighting() {
    const uint32_t w3 = key_.lighting;
    FftRegister& AD = reg(VR_DIFFUSE_SUM);
    FftRegister& AS = reg(VR_SPECULAR_SUM);
    FftRegister& MA = reg(VR_MATERIAL_AMBIENT);
    FftRegister& MD = reg(VR_MATERIAL_DIFFUSE);
    FftRegister& MS = reg(VR_MATERIAL_SPECULAR);
    FftRegister cv1, cv2;
    for (FftRegister* r : {&AD, &AS})
        if (FftResult result = allocate(*r, REG_WHOLE); result != FFT_SUCCESS) return result;
    for (FftRegister* r : {&MA, &MD, &MS, &cv1, &cv2})
        if (FftResult result = allocate(*r, REG_XYZ); result != FFT_SUCCESS) return result;

    // Material colours: constants, or the vertex colours as the material
    // sources say.
    if (w3 & VL_COLOR_VERTEX) {
        const uint32_t sources[3] = {(w3 >> VL_AMBIENT_SOURCE_SHIFT) & 3,
                                     (w3 >> VL_DIFFUSE_SOURCE_SHIFT) & 3,
                                     (w3 >> VL_SPECULAR_SOURCE_SHIFT) & 3};
        // An input is copied only when some material source names it, so a key must not select a
        // vertex colour that the vertex format lacks.
        const bool any1 = sources[0] == 1 || sources[1] == 1 || sources[2] == 1;
        const bool any2 = sources[0] == 2 || sources[1] == 2 || sources[2] == 2;
        if (any1) w_.op(IL_MOV, regDst(cv1), input(p_.inputDiffuse));
        if (any2) w_.op(IL_MOV, regDst(cv2), input(p_.inputSpecular));
        static constexpr uint32_t KINDS[3] = {VCK_MATERIAL_AMBIENT, VCK_MATERIAL_DIFFUSE,
                                              VCK_MATERIAL_SPECULAR};
        IlSource colour[3], alpha[3];
        for (uint32_t k = 0; k < 3; ++k) {
            switch (sources[k]) {
                case 0: colour[k] = alpha[k] = constant(KINDS[k]); break;
                case 1:
                    // The copy holds x, y, z only; the alpha comes from the input.
                    colour[k] = plain(cv1);
                    alpha[k] = input(p_.inputDiffuse);
                    break;
                case 2:
                    colour[k] = plain(cv2);
                    alpha[k] = input(p_.inputSpecular);
                    break;
                // Each source field has two bits, so 3 can occur; it names no colour and ends the
                // translation with an error.
                default: return fftReportError(FFT_ERROR_INVALID_VALUE);
            }
        }
        w_.op(IL_MOV, regDst(MA), colour[0]);
        w_.op(IL_MOV, regDst(MD), colour[1]);
        // The alphas go straight into w of the sums. The light steps write through an x, y, z
        // mask, so these values reach the outputs unchanged.
        w_.op(IL_MOV, regDstMask(AD, MASK_W), alpha[1]);
        w_.op(IL_MOV, regDst(MS), colour[2]);
        w_.op(IL_MOV, regDstMask(AS, MASK_W), alpha[2]);
    } else {
        w_.op(IL_MOV, regDst(MA), constant(VCK_MATERIAL_AMBIENT));
        w_.op(IL_MOV, regDst(MD), constant(VCK_MATERIAL_DIFFUSE));
        w_.op(IL_MOV, regDst(MS), constant(VCK_MATERIAL_SPECULAR));
        w_.op(IL_MOV, regDstMask(AD, MASK_W), constant(VCK_MATERIAL_DIFFUSE));
        w_.op(IL_MOV, regDstMask(AS, MASK_W), constant(VCK_MATERIAL_SPECULAR));
    }
    // The material registers hold their own copies by now, so the two colour copies can make room
    // for the lights.
    release(cv1);
    release(cv2);

    if (FftResult r = ensureEyeNormal(); r != FFT_SUCCESS) return r;
    // Starts the sums with material ambient times the global ambient colour, and with zero for
    // specular. This must precede the loop, because each light adds to what is there.
    w_.op(IL_MUL, regDstMask(AD, MASK_XYZ), plain(MA), constant(VCK_AMBIENT_COLOR));
    w_.op(IL_MOV, regDstMask(AS, MASK_XYZ), zero());

    for (uint32_t i = 0; i < FFT_LIGHT_COUNT; ++i) {
        if (!(w3 & (1u << (VL_LIGHT_ENABLE_SHIFT + i)))) continue;
        // lightVector() must come first: it allocates and fills the direction and distance
        // registers of light i that lightStep() reads.
        if (FftResult r = lightVector(i); r != FFT_SUCCESS) return r;
        if (FftResult r = lightStep(i); r != FFT_SUCCESS) return r;
    }

    w_.op(IL_MOV, colorOut(IL_REGISTER_INC0, p_.outputDiffuse), regSrc(AD));
    if (w3 & VL_SPECULAR) {
        w_.op(IL_MOV, colorOut(IL_REGISTER_INC1, p_.outputSpecular), regSrc(AS));
    } else if ((key_.control & VC_PROCESS_VERTICES) && (key_.control & VC_DEST_SPECULAR) &&
               !(key_.control & VC_COPY_MODE)) {
        w_.op(IL_MOV, colorOut(IL_REGISTER_INC1, p_.outputSpecular), regSrc(AS).with(SEL_0000));
    }
    return FFT_SUCCESS;
}

FftResult VertexTranslator::lightVector(uint32_t i) {
    FftRegister& L = reg(VR_LIGHT_VECTOR + i);
    FftRegister& dist = reg(VR_LIGHT_DISTANCE + i);
    if (FftResult r = allocate(L, REG_WHOLE); r != FFT_SUCCESS) return r;
    if (FftResult r = allocate(dist, REG_WHOLE); r != FFT_SUCCESS) return r;
    // A directional light uses its constant as L unchanged, so the constant must already be a unit
    // vector pointing towards the light. The distance register stays unwritten, and lightStep()
    // reads it only for positional lights.
    if (!(key_.lighting & (1u << (VL_LIGHT_POSITIONAL_SHIFT + i)))) {
        w_.op(IL_MOV, regDstMask(L, MASK_XYZ), lightConstant(i, VCK_LIGHT_DIRECTION));
        return FFT_SUCCESS;
    }
    if (FftResult r = ensureEyePosition(); r != FFT_SUCCESS) return r;
    FftRegister t1, t2;
    if (FftResult r = allocate(t1, REG_XYZ); r != FFT_SUCCESS) return r;
    if (FftResult r = allocate(t2, REG_XYZ); r != FFT_SUCCESS) return r;
    w_.op(IL_ADD, regDst(t1), regSrc(reg(VR_EYE_POSITION)).with(IL_SOURCE_IDENTITY | NEGATE),
          lightConstant(i, VCK_LIGHT_POSITION));
    w_.op(IL_DP4, regDst(t2), regSrc(t1), regSrc(t1));
    // dist serves twice: first as the inverse length that normalizes L, then, through the
    // reciprocal, as the distance itself. An offset of (0, 3, 4) gives 0.2, L = (0, 0.6, 0.8) and
    // then 5, so the multiply must stay between the two.
    w_.op(IL_RSQ, regDst(dist), plain(t2).with(SEL_XXXX));
    w_.op(IL_MUL, regDstMask(L, MASK_XYZ), plain(t1), regSrc(dist));
    w_.op(IL_RCP, regDst(dist), regSrc(dist).with(SEL_XXXX));
    release(t1);
    release(t2);
    return FFT_SUCCESS;
}

FftResult VertexTranslator::lightStep(uint32_t i) {
    const bool positional = key_.lighting & (1u << (VL_LIGHT_POSITIONAL_SHIFT + i));
    const IlSource attenuation = lightConstant(i, VCK_LIGHT_ATTENUATION);
    const IlSource dist = regSrc(reg(VR_LIGHT_DISTANCE + i));
    const IlSource N = regSrc(reg(VR_EYE_NORMAL));
    const IlSource L = regSrc(reg(VR_LIGHT_VECTOR + i));
    FftRegister& AD = reg(VR_DIFFUSE_SUM);
    FftRegister& AS = reg(VR_SPECULAR_SUM);
    FftRegister k[5];
    for (FftRegister& r : k)
        if (FftResult result = allocate(r, REG_XYZ); result != FFT_SUCCESS) return result;
    // The temporaries change meaning on the way. K1 alone keeps the attenuation to the end for
    // positional lights; K2 to K5 are reused for the dot products, the colours, the half vector
    // and the specular power.
    const IlSource K1 = plain(k[0]), K2 = plain(k[1]), K3 = plain(k[2]), K4 = plain(k[3]),
                   K5 = plain(k[4]);

    // 1. Attenuation: 0 beyond the range, else 1 / (a0 + a1 d + a2 d^2).
    if (positional) {
        w_.ifCompare(IL_COMPARE_GREATER, dist.with(SEL_XXXX), attenuation.with(SEL_XXXX));
        w_.op(IL_MOV, regDst(k[0]), zero());
        w_.op(IL_ELSE);
        // Evaluates the polynomial from the inside out: K2 = a2 * d + a1, then K3 = K2 * d + a0.
        // With a0 = 1, a1 = 0, a2 = 0.25 and d = 2, K2 is 0.5, K3 is 2 and the attenuation 0.5.
        w_.op(IL_MAD, regDst(k[1]), attenuation.with(SEL_WWWW), dist, attenuation.with(SEL_ZZZZ));
        w_.op(IL_MAD, regDst(k[2]), K2, dist, attenuation.with(SEL_YYYY));
        // The sum is in x, y and z only: the reciprocal reads x.
        w_.op(IL_RCP, regDst(k[0]), K3.with(SEL_XXXX));
        w_.op(IL_ENDIF);
    }
    // 2. N . L, clamped at 0.
    w_.op(IL_DP4, regDst(k[1]), N.with(SEL_XYZ0), L.with(SEL_XYZ0));
    w_.op(IL_MAX, regDst(k[2]), K2.with(SEL_XYZ0), K2.with(SEL_0000));
    // 3-5. Diffuse and ambient.
    w_.op(IL_MUL, regDst(k[3]), plain(reg(VR_MATERIAL_DIFFUSE)),
          lightConstant(i, VCK_LIGHT_DIFFUSE));
    const IlSource MA = plain(reg(VR_MATERIAL_AMBIENT));
    if (positional) {
        w_.op(IL_MUL, regDst(k[3]), K4, K1);
        w_.op(IL_MUL, regDst(k[4]), lightConstant(i, VCK_LIGHT_AMBIENT), K1);
        w_.op(IL_MAD, regDstMask(AD, MASK_XYZ), MA, K5, regSrc(AD));
    } else {
        w_.op(IL_MAD, regDstMask(AD, MASK_XYZ), MA, lightConstant(i, VCK_LIGHT_AMBIENT),
              regSrc(AD));
    }
    // Only the diffuse part is weighted by N . L. The ambient part was added above and also
    // reaches vertices that face away from the light.
    w_.op(IL_MAD, regDstMask(AD, MASK_XYZ), K3, K4, regSrc(AD));

    // 6. Specular, when the light faces the vertex.
    if (key_.lighting & VL_SPECULAR) {
        w_.ifCompare(IL_COMPARE_GREATER, K2, K2.with(SEL_0000));
        if (key_.lighting & VL_LOCAL_VIEWER) {
            if (!eyeVector_) {
                if (FftResult r = ensureEyePosition(); r != FFT_SUCCESS) return r;
                FftRegister& E = reg(VR_EYE_VECTOR);
                if (FftResult r = allocate(E, REG_XYZ); r != FFT_SUCCESS) return r;
                w_.op(IL_NRM, 1);
                w_.dest(regDst(E));
                w_.source(regSrc(reg(VR_EYE_POSITION)));
                eyeVector_ = true;
            }
            w_.op(IL_ADD, regDst(k[2]), plain(reg(VR_EYE_VECTOR)).with(IL_SOURCE_IDENTITY | NEGATE),
                  L);
        } else {
            // Without a local viewer the direction to the eye is the fixed (0, 0, -1). It comes
            // entirely from the constant digits 0 and 1 with the negate, so the content of K5 is
            // not used.
            w_.op(IL_ADD, regDst(k[2]), K5.with(ilSwizzle(4, 4, 5, 4) | NEGATE), L);
        }
        w_.op(IL_NRM, 1);
        w_.dest(regDst(k[3]));
        w_.source(K3);
        w_.op(IL_DP4, regDst(k[1]), N.with(SEL_XYZ0), K4.with(SEL_XYZ0));
        w_.ifCompare(IL_COMPARE_GREATER, K2, K2.with(SEL_0000));
        // The enclosing test lets only a positive N . H through, so the power never sees a zero or
        // negative base.
        w_.op(IL_POW, regDst(k[2]), K2.with(SEL_XXXX), constant(VCK_MATERIAL_POWER).with(SEL_XXXX));
        w_.op(IL_MUL, regDst(k[3]), plain(reg(VR_MATERIAL_SPECULAR)), K3);
        if (positional) {
            w_.op(IL_MUL, regDst(k[4]), K4, K1);
            w_.op(IL_MAD, regDstMask(AS, MASK_XYZ), K5, lightConstant(i, VCK_LIGHT_SPECULAR),
                  regSrc(AS));
        } else {
            w_.op(IL_MAD, regDstMask(AS, MASK_XYZ), K4, lightConstant(i, VCK_LIGHT_SPECULAR),
                  regSrc(AS));
        }
        w_.op(IL_ENDIF);
        w_.op(IL_ENDIF);
    }
    for (FftRegister& r : k) release(r);
    return FFT_SUCCESS;
}

// Writes a stage's coordinates by one of four routes: copied, generated, transformed, or generated
// and then transformed. In the last case the generated value goes through t, because the matrix
// rows read it four times.
FftResult VertexTranslator::texCoords(uint32_t s) {
    const uint32_t field = key_.stageField(s);
    const uint32_t generation = (field & VS_TEXGEN_MASK) >> VS_TEXGEN_SHIFT;
    const bool matrix = field & VS_MATRIX;
    const IlDest out = ilDst(IL_REGISTER_IN, static_cast<uint32_t>(p_.outputTexCoord[s]));
    if (!matrix && !generation) {
        // An active stage that neither samples nor generates nor transforms gets no output.
        if (field & VS_SAMPLES) w_.op(IL_MOV, out, input(p_.inputTexCoord[s]));
        return FFT_SUCCESS;
    }
    FftRegister t;
    IlSource source = input(p_.inputTexCoord[s]);
    if (generation) {
        IlDest d = out;
        if (matrix) {
            if (FftResult r = allocate(t, REG_WHOLE); r != FFT_SUCCESS) return r;
            d = regDst(t);
            source = regSrc(t);
        }
        switch (generation) {
            case 1:
                if (FftResult r = ensureEyeNormal(); r != FFT_SUCCESS) return r;
                // Maps the range -1..1 to 0..1 when VCK_HALF holds 0.5: -1 becomes 0 and 1 becomes
                // 1. The selector supplies 1 for w, which therefore stays 1.
                w_.op(IL_MAD, d, plain(reg(VR_EYE_NORMAL)).with(SEL_XYZ1), constant(VCK_HALF),
                      constant(VCK_HALF));
                break;
            case 2:
                if (FftResult r = ensureEyePosition(); r != FFT_SUCCESS) return r;
                w_.op(IL_MOV, d, regSrc(reg(VR_EYE_POSITION)));
                break;
            case 4:
                if (FftResult r = ensureReflection(); r != FFT_SUCCESS) return r;
                w_.op(IL_MAD, d, plain(reg(VR_REFLECTION)).with(SEL_XYZ1), constant(VCK_HALF),
                      constant(VCK_HALF));
                break;
            // Only generation codes 1, 2 and 4 have code here. Any other non-zero value ends the
            // translation with an error.
            default: return fftReportError(FFT_ERROR_INVALID_INDEX);
        }
    }
    if (matrix) {
        for (uint32_t i = 0; i < 4; ++i)
            w_.op(IL_DP4, out.with(ilDestMask(1u << i)),
                  ilSrc(IL_REGISTER_C, static_cast<uint32_t>(p_.constStage[s]) + i), source);
        release(t);
    }
    return FFT_SUCCESS;
}

FftResult VertexTranslator::screenPositionExport() {
    FftRegister q, w;
    if (FftResult r = allocate(q, REG_WHOLE); r != FFT_SUCCESS) return r;
    const IlSource Q = regSrc(q);
    // Variants other than 0 have a position that needs no matrix. The choice is the same as the
    // one run() makes for the position output.
    if (key_.positionVariant() != 0)
        w_.op(IL_MOV, regDst(q), input(p_.inputPosition));
    else
        transform(regDst(q), VCK_COMBINED_TRANSFORM, input(p_.inputPosition));
    if (FftResult r = allocate(w, REG_WHOLE); r != FFT_SUCCESS) return r;
    w_.op(IL_RCP, regDstMask(w, MASK_W), Q.with(SEL_WWWW));
    if (key_.control & VC_CLIP_FLAGS) {
        FftRegister f;
        if (FftResult r = allocate(f, REG_WHOLE); r != FFT_SUCCESS) return r;
        const IlSource F = regSrc(f);
        const IlSource one = constant(VCK_ONE);
        w_.op(IL_MOV, regDst(f), zero());
        const struct {
            uint32_t relation;
            IlSource a, b;
        } tests[] = {
            {IL_COMPARE_LESS, Q.with(SEL_XXXX), Q.with(SEL_WWWW | NEGATE)},
            {IL_COMPARE_GREATER, Q.with(SEL_XXXX), Q.with(SEL_WWWW)},
            {IL_COMPARE_LESS, Q.with(SEL_YYYY), Q.with(SEL_WWWW | NEGATE)},
            {IL_COMPARE_GREATER, Q.with(SEL_YYYY), Q.with(SEL_WWWW)},
            {IL_COMPARE_LESS, Q.with(SEL_ZZZZ), constant(VCK_ZERO).with(SEL_WWWW | NEGATE)},
            {IL_COMPARE_GREATER, Q.with(SEL_ZZZZ), Q.with(SEL_WWWW)},
        };
        for (const auto& test : tests) {
            w_.ifCompare(test.relation, test.a, test.b);
            w_.op(IL_MOV, regDst(f), one);
            w_.op(IL_ENDIF);
        }
        w_.ifCompare(IL_COMPARE_GREATER, F.with(SEL_ZZZZ), F.with(SEL_0000));
        w_.op(IL_MUL, regDstMask(q, MASK_XYZ), Q, regSrc(w).with(SEL_WWWW));
        w_.op(IL_MAD, regDstMask(q, MASK_XYZ), Q, constant(VCK_VIEWPORT_SCALE),
              constant(VCK_VIEWPORT_OFFSET));
        w_.op(IL_ENDIF);
        release(f);
    } else {
        // The constant 1 in place of w turns the product into (x/w, y/w, z/w, 1/w): (2, 1, 4, 4)
        // becomes (0.5, 0.25, 1, 0.25). The viewport scale and offset then apply to all four, so
        // 1/w survives only with a w scale of 1 and a w offset of 0.
        w_.op(IL_MUL, regDst(q), Q.with(ilSwizzle(0, 1, 2, 5)), regSrc(w).with(SEL_WWWW));
        w_.op(IL_MAD, regDst(q), Q, constant(VCK_VIEWPORT_SCALE), constant(VCK_VIEWPORT_OFFSET));
    }
    exportValue(Q);
    release(q);
    release(w);
    return FFT_SUCCESS;
}

FftResult VertexTranslator::texCoordExports(uint32_t s) {
    // Exports each coordinate separately, spread over all components and with its own slot. The
    // two-bit count allows 0 to 3 exports, and 0 writes none.
    const uint32_t count = (key_.stageField(s) >> VS_TRANSFORM_COUNT_SHIFT) & 3;
    FftRegister t;
    if (FftResult r = allocate(t, REG_WHOLE); r != FFT_SUCCESS) return r;
    for (uint32_t k = 0; k < count; ++k) {
        // Reads the stage's coordinate output back, so texCoords() must already have written it.
        w_.op(IL_MOV, regDst(t),
              ilSrc(IL_REGISTER_IN, static_cast<uint32_t>(p_.outputTexCoord[s]))
                  .with(ilSwizzle(k, k, k, k)));
        exportValue(regSrc(t));
    }
    release(t);
    return FFT_SUCCESS;
}

FftResult VertexTranslator::run() {
    const uint32_t w0 = key_.usage, w3 = key_.lighting, w4 = key_.control;
    w_.header(IL_PROGRAM_VERTEX);

    // A pre-built program contains the position code and nothing else; fog factors, colours and
    // coordinates are not written on this path.
    if (prebuilt()) {
        if (key_.positionVariant() == 0)
            if (FftResult r = generalPosition(); r != FFT_SUCCESS) return r;
        if (FftResult r = positionVariantBody(); r != FFT_SUCCESS) return r;
        w_.end();
        return FFT_SUCCESS;
    }

    if (key_.positionVariant() != 0) {
        variantPosition();
    } else if (FftResult r = generalPosition(); r != FFT_SUCCESS) {
        return r;
    }

    const bool processVertices = w4 & VC_PROCESS_VERTICES;
    if (processVertices) {
        // The fixed register must still be free. It is, because generalPosition() has released its
        // temporary on this path and no other register has been allocated yet.
        if (p_.allocator.allocateAt(EXPORT_REGISTER, reg(VR_EXPORT)) != FFT_SUCCESS)
            return fftReportError(FFT_ERROR_OUT_OF_MEMORY);
        exportSlot_ = 0;
        if (FftResult r = screenPositionExport(); r != FFT_SUCCESS) return r;
    }

    // Despite its name, this flag prepares only the eye-space position. The eye vector itself is
    // written when reflection or specular lighting asks for it.
    if (w4 & VC_EYE_VECTOR)
        if (FftResult r = ensureEyePosition(); r != FFT_SUCCESS) return r;
    if (w4 & VC_EYE_NORMAL)
        if (FftResult r = ensureEyeNormal(); r != FFT_SUCCESS) return r;
    if (w3 & VL_NORMALIZE)
        if (FftResult r = normalizeNormal(); r != FFT_SUCCESS) return r;
    if ((w0 & VK_FOG_ENABLE) && (w0 & VK_VERTEX_FOG))
        if (FftResult r = vertexFog(); r != FFT_SUCCESS) return r;

    // One of the two colour paths runs, never both. It has to precede the colour exports, which
    // read the output registers it writes.
    if (FftResult r = (w3 & VL_LIGHTING) ? lighting() : unlitColors(); r != FFT_SUCCESS) return r;

    if (processVertices && !(w4 & VC_COPY_MODE)) {
        // Diffuse goes before specular, each only if the destination has the field. Swapping them,
        // or exporting a field that is absent, would shift the slots of everything after.
        if (w4 & VC_DEST_DIFFUSE)
            exportValue(ilSrc(IL_REGISTER_INC0, static_cast<uint32_t>(p_.outputDiffuse)));
        if (w4 & VC_DEST_SPECULAR)
            exportValue(ilSrc(IL_REGISTER_INC1, static_cast<uint32_t>(p_.outputSpecular)));
    }

    if (w4 & VC_STAGE_ACTIVE) {
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
            const uint32_t field = key_.stageField(s);
            if (!(field & VS_ACTIVE)) continue;
            if (FftResult r = texCoords(s); r != FFT_SUCCESS) return r;
            // In copy mode only coordinates that the program generates or transforms are exported.
            // Outside copy mode each active stage is.
            if (processVertices && ((field & (VS_MATRIX | VS_TEXGEN_MASK)) || !(w4 & VC_COPY_MODE)))
                if (FftResult r = texCoordExports(s); r != FFT_SUCCESS) return r;
        }
    }
    w_.end();
    return FFT_SUCCESS;
}

}  // namespace

FftResult translateVertexProgram(VertexFftProgram& program) {
    return VertexTranslator(program).run();
}

// A fixed token list that depends on neither the key nor the constant layout, so
// layoutVertexConstants() is not needed before it. As in the pixel versions, the tokens are added
// to whatever the stream already holds.
void writePassThroughVertexProgram(VertexFftProgram& program) {
    static constexpr uint32_t TOKENS[] = {1,  0x00000200, 71,         0x00040000, 0x00050000,
                                          71, 0x000E0000, 0x00040000, 0x00000028};
    for (uint32_t t : TOKENS) program.tokens.append(t);
}

void writePassThroughTexVertexProgram(VertexFftProgram& program) {
    static constexpr uint32_t TOKENS[] = {
        1,          0x00000200, 26,         0x00050001, 0x0001001A, 0x00050000, 71,
        0x00040000, 0x00050000, 71,         0x00040001, 0x00050001, 71,         0x000E0000,
        0x00040000, 71,         0x000F0000, 0x00040001, 0x00000028};
    for (uint32_t t : TOKENS) program.tokens.append(t);
}

}  // namespace d3dm::fft
