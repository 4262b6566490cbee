// Fixed-function pixel translator: writes the IL pixel program of a
// PixelFftKey.
//
// The program declares its inputs, samples the texture of each sampling
// stage, runs each active stage's colour and alpha combiner, adds the
// specular colour, blends with the fog colour by a vertex or per-pixel fog
// factor, and writes the colour output. Constant and input register numbers
// come from the program object, set by the pixel manager's callbacks.
#include "driver/fft/FftIlWriter.h"
#include "driver/fft/FftTranslators.h"

namespace d3dm::fft {
namespace {

using namespace il;

// The low four hex digits pick the source component for x, y, z and w, lowest digit first. Bit
// 0x10000 asks for 1 - x and leaves those digits alone, so a complement can be ORed onto another
// selector.
constexpr uint32_t MOD_COMPLEMENT = 0x10210;        // x, y, z, x and 1 - x
constexpr uint32_t MOD_ALPHA_REPLICATE = 0x333;     // w, w, w, x
constexpr uint32_t MOD_ALPHA_COMPLEMENT = 0x13000;  // x, x, x, w and 1 - x

constexpr uint32_t REGISTER_LIMIT = 63;

// One translation's state.
class PixelTranslator {
public:
    explicit PixelTranslator(PixelFftProgram& program)
        : p_(program), key_(program.key), w_(program.tokens) {}

    FftResult run();

private:
    // A failed allocation is reported here, once, and callers only pass the result on. Report
    // nothing further up, or the error line appears twice.
    FftResult allocate(FftRegister& r) {
        const FftResult result = p_.allocator.allocate(REGISTER_LIMIT, REG_WHOLE, r);
        return result == FFT_SUCCESS ? result : fftReportError(result);
    }
    // The test for an allocated register lets run() release the registers of all stages without
    // knowing which ones were used.
    void release(FftRegister& r) {
        if (r.allocated()) p_.allocator.release(r);
    }

    void writeDeclarations();
    FftResult writeTextureStep();
    void writeStage(uint32_t s);
    FftResult writeFog();
    FftResult writeTableFogFactor(uint32_t mode);
    FftResult writeFogBlend();

    // Before a stage, the specular sum or the fog blend has written a colour, the current colour
    // is the diffuse input. After that it is the register current_ points to. current_ is null at
    // the start, so it may be read only once first_ is false.
    IlSource currentColor() const {
        return first_ ? ilSrc(IL_REGISTER_INC0, 0) : regSrc(*current_);
    }
    IlSource argument(uint32_t s, uint32_t code);
    IlSource colorArgument(uint32_t s, uint32_t i);
    IlSource alphaArgument(uint32_t s, uint32_t i);
    // Depth is z for an affine projection and w otherwise. The vertex translator's table fog path
    // matches this: without an affine projection it stores 1/w in the w of its depth output.
    IlSource depth() const {
        return ilSrc(IL_REGISTER_IN, p_.depthInput)
            .with((key_.flags & PK_AFFINE_PROJECTION) ? 0x2222 : 0x3333);
    }
    IlSource cMisc(uint32_t m) const { return ilSrc(IL_REGISTER_C, p_.constMisc).with(m); }
    IlSource cFog(uint32_t m) const { return ilSrc(IL_REGISTER_C, p_.constFog).with(m); }

    bool stageActive(uint32_t s) const { return key_.stages[s].colorWord & PC_ACTIVE; }
    bool stageSamples(uint32_t s) const { return key_.stages[s].alphaWord & PA_SAMPLES; }

    PixelFftProgram& p_;
    const PixelFftKey& key_;
    IlWriter w_;
    // Points at a register inside the program object, not at a copy, so that register must stay
    // allocated until the final colour move has been written.
    const FftRegister* current_ = nullptr;
    bool first_ = true;
    // Token count just after the texture step. run() compares it with the final count to learn
    // whether any stage, specular or fog code was written.
    uint32_t countAfterTextures_ = 0;
};

void PixelTranslator::writeDeclarations() {
    // The diffuse input is declared without a condition because it is the fallback everywhere: for
    // the current colour, for unknown argument codes and for a program without stages.
    w_.op(IL_DCL_INPUT, 0x1FF);
    w_.dest(ilDst(IL_REGISTER_INC0, 0));
    if (key_.flags & (PK_SPECULAR | PK_STAGE_SPECULAR)) {
        w_.op(IL_DCL_INPUT, 0x1FF);
        w_.dest(ilDst(IL_REGISTER_INC1, 0));
    }
    if (key_.flags & PK_STAGE_ACTIVE) {
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
            // These tests must stay the same as those in writeTextureStep(), so that each sample
            // instruction finds its coordinate input and its resource s declared.
            if (!stageActive(s) || !stageSamples(s)) continue;
            w_.op(IL_DCL_INPUT, 0x1FF);
            w_.dest(ilDst(IL_REGISTER_IN, p_.texCoordInputs[s]));
            w_.op(IL_DCL_RESOURCE, 0xA00 + s);
        }
    }
    if (key_.fogKind() == FOG_VERTEX) {
        w_.op(IL_DCL_INPUT, 0x1FF);
        w_.dest(ilDst(IL_REGISTER_IN, p_.fogInput));
    } else if (key_.fogKind() == FOG_TABLE) {
        w_.op(IL_DCL_INPUT, 0x1FF);
        w_.dest(ilDst(IL_REGISTER_IN, p_.depthInput));
    }
}

// Gives each active stage a result register and each sampling stage a texture register, and writes
// all samples ahead of the first combiner. The combiners then find the allocated texture registers
// through argument().
FftResult PixelTranslator::writeTextureStep() {
    if (key_.flags & PK_STAGE_ACTIVE) {
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
            if (!stageActive(s)) continue;
            if (FftResult r = allocate(p_.regResult[s]); r != FFT_SUCCESS) return r;
            if (!stageSamples(s)) continue;
            if (FftResult r = allocate(p_.regTexture[s]); r != FFT_SUCCESS) return r;
            // Coordinates x, y, z divided by the fourth selected component:
            // w, or with projection the last coordinate of the transform.
            const uint32_t aw = key_.stages[s].alphaWord;
            // A transform count of 2 divides by y and 3 by z; 0 and 1 keep w. With count 3 the
            // selector becomes (x, y, z, z), so x and y are divided by the third coordinate.
            uint32_t divisor = IL_SELECT_W;
            if (aw & PA_PROJECTED) {
                const uint32_t count = (aw >> PA_TRANSFORM_COUNT_SHIFT) & 3;
                divisor = count == 2 ? IL_SELECT_Y : count == 3 ? IL_SELECT_Z : IL_SELECT_W;
            }
            w_.op(IL_SAMPLE, s + 0x800);
            w_.dest(regDst(p_.regTexture[s]));
            w_.source(ilSrc(IL_REGISTER_IN, p_.texCoordInputs[s])
                          .with(ilSwizzle(0, 1, 2, divisor) | (3u << IL_SOURCE_DIVIDE_SHIFT)));
        }
    }
    countAfterTextures_ = w_.count();
    return FFT_SUCCESS;
}

IlSource PixelTranslator::argument(uint32_t s, uint32_t code) {
    switch (code) {
        case SRC_TEXTURE:
            if (p_.regTexture[s].allocated()) return regSrc(p_.regTexture[s]);
            // A stage that does not sample has no texture colour; its
            // arguments naming the texture read the diffuse colour.
            return ilSrc(IL_REGISTER_INC0, 0);
        case SRC_TEXTURE_FACTOR:
            // The marks mean that an argument names the texture factor, not that an instruction
            // reads it: writeStage() builds all three colour arguments before it looks at the
            // operation. A select of argument 1 still sets them when argument 2 is the factor.
            p_.texFactorStageUsed[s] = 1;
            p_.texFactorUsed = 1;
            return ilSrc(IL_REGISTER_C, p_.constTexFactor[s]);
        case SRC_CURRENT: return currentColor();
        case SRC_SPECULAR: return ilSrc(IL_REGISTER_INC1, 0);
        case SRC_DIFFUSE:
        default: return ilSrc(IL_REGISTER_INC0, 0);
    }
}

// Argument i has its source code in four bits of the colour word and its modifier in two bits of
// the alpha word. Modifier bit 0 is the complement, bit 1 the alpha replicate.
IlSource PixelTranslator::colorArgument(uint32_t s, uint32_t i) {
    const PixelFftStage& st = key_.stages[s];
    IlSource a = argument(s, (st.colorWord >> (PC_COLOR_ARG_SHIFT + 4 * i)) & 0xF);
    switch ((st.alphaWord >> (PA_COLOR_MOD_SHIFT + 2 * i)) & 3) {
        case 1: return a.with(MOD_COMPLEMENT);
        case 2: return a.with(MOD_ALPHA_REPLICATE);
        // ORing the selectors works because digit 3 contains the bits of 0, 1 and 2: 0x10210 |
        // 0x333 is 0x10333, which is w, w, w, x with the complement.
        case 3: return a.with(MOD_COMPLEMENT | MOD_ALPHA_REPLICATE);
        default: return a;
    }
}

// The three source codes are not stored together: argument 0 is in the colour word, arguments 1
// and 2 are in the alpha word. The complement is one bit per argument, counted up from the shift.
IlSource PixelTranslator::alphaArgument(uint32_t s, uint32_t i) {
    const PixelFftStage& st = key_.stages[s];
    uint32_t code;
    if (i == 0)
        code = (st.colorWord >> PC_ALPHA_ARG0_SHIFT) & 0xF;
    else
        code = (st.alphaWord >> (i == 1 ? PA_ALPHA_ARG1_SHIFT : PA_ALPHA_ARG2_SHIFT)) & 0xF;
    IlSource a = argument(s, code);
    if ((st.alphaWord >> (PA_ALPHA_COMPLEMENT_SHIFT + i)) & 1) return a.with(MOD_ALPHA_COMPLEMENT);
    return a;
}

// x - 0.5 on an argument; an argument without modifier first takes `plain`.
IlSource biased(IlSource a, uint32_t plain) {
    // An argument that already has a modifier keeps its own selector and gains only the bias.
    // Colour callers pass x, y, z, x as the plain selector, alpha callers one with w in the last
    // place.
    if (!a.hasModifier) a = a.with(plain);
    a.modifier |= IL_SOURCE_BIAS;
    return a;
}

// Scales 0 and 1 leave the result unshifted; 2 puts 1 into the destination's shift field and 3
// puts 2 there.
uint32_t scaleShift(uint32_t scale) { return scale >= 2 ? (scale - 1) << IL_DEST_SHIFT_SHIFT : 0; }

// Writes the stage into its own result register while current_ still names the previous colour.
// run() moves current_ only after this returns, so both the colour and the alpha arguments see the
// colour from before the stage.
void PixelTranslator::writeStage(uint32_t s) {
    const uint32_t cw = key_.stages[s].colorWord;
    const FftRegister& res = p_.regResult[s];
    const IlDest resDest = regDst(res);

    // Colour combiner into x, y, z.
    const uint32_t colorCode = (cw >> PC_COLOR_OP_SHIFT) & 0xF;
    const uint32_t colorScale = (cw >> PC_COLOR_SCALE_SHIFT) & 3;
    const IlSource c0 = colorArgument(s, 0), c1 = colorArgument(s, 1), c2 = colorArgument(s, 2);
    const IlDest colorDest = resDest.with(0x115 | scaleShift(colorScale));
    switch (colorCode) {
        case COLOR_OP_SELECT_ARG2: w_.op(IL_MOV, colorDest, c2); break;
        case OP_MODULATE: w_.op(IL_MUL, colorDest, c1, c2); break;
        case OP_ADD: w_.op(IL_ADD, colorDest, c1, c2); break;
        case OP_ADD_SIGNED: w_.op(IL_ADD, colorDest, c1, biased(c2, 0x210)); break;
        // Argument 0 comes first for the blend but last for multiply-add, where it is the addend:
        // c1 * c2 + c0.
        case OP_BLEND: w_.op(IL_LERP, colorDest, c0, c1, c2); break;
        case OP_SUBTRACT: w_.op(IL_SUB, colorDest, c1, c2); break;
        case COLOR_OP_DOT_PRODUCT: {
            IlSource a1 = biased(c1, 0x210);
            // Scales 2 and 3 share one destination modifier. Scale 3 gets its extra factor of two
            // by doubling one operand, since (2a) . b = 2 (a . b).
            if (colorScale == 3) a1.modifier |= IL_SOURCE_TIMES_TWO;
            w_.op(IL_DP3, resDest.with(colorScale >= 2 ? 0x715 : 0x515), a1, biased(c2, 0x210));
            break;
        }
        case COLOR_OP_MULTIPLY_ADD: w_.op(IL_MAD, colorDest, c1, c2, c0); break;
        case OP_SELECT_ARG1:
        default: w_.op(IL_MOV, colorDest, c1); break;
    }

    // The dot product also fills w; its alpha operation is not written.
    if (colorCode == COLOR_OP_DOT_PRODUCT) {
        // Selector 0 reads x for every component, so w receives the x of the dot product. The
        // early return also means that the alpha arguments are not built and mark no texture
        // factor.
        w_.op(IL_MOV, resDest.with(0x40), regSrc(res).with(0));
        return;
    }

    // Alpha combiner into w.
    const uint32_t alphaCode = (cw >> PC_ALPHA_OP_SHIFT) & 0x1F;
    const uint32_t alphaScale = (cw >> PC_ALPHA_SCALE_SHIFT) & 3;
    const IlSource a0 = alphaArgument(s, 0), a1 = alphaArgument(s, 1), a2 = alphaArgument(s, 2);
    const IlDest alphaDest = resDest.with(0x140 | scaleShift(alphaScale));
    switch (alphaCode) {
        case ALPHA_OP_SELECT_ARG2: w_.op(IL_MOV, alphaDest, a2); break;
        case OP_MODULATE: w_.op(IL_MUL, alphaDest, a1, a2); break;
        case OP_ADD: w_.op(IL_ADD, alphaDest, a1, a2); break;
        case OP_ADD_SIGNED: w_.op(IL_ADD, alphaDest, a1, biased(a2, 0x3000)); break;
        case OP_BLEND: w_.op(IL_LERP, alphaDest, a0, a1, a2); break;
        case OP_SUBTRACT: w_.op(IL_SUB, alphaDest, a1, a2); break;
        case ALPHA_OP_MULTIPLY_ADD: w_.op(IL_MAD, alphaDest, a1, a2, a0); break;
        case OP_SELECT_ARG1:
        default: w_.op(IL_MOV, alphaDest, a1); break;
    }
}

// Modes 1 and 2 give 2^(misc.z * fog.z * d) and 2^(misc.z * fog.z * d * d), with d the depth.
// fog.z is applied once in both, so in mode 2 it multiplies the squared depth and is not squared
// here.
FftResult PixelTranslator::writeTableFogFactor(uint32_t mode) {
    FftRegister& fog = p_.regFog;
    if (mode == 1 || mode == 2) {
        FftRegister t;
        if (FftResult r = allocate(t); r != FFT_SUCCESS) return r;
        const IlSource tz = regSrc(t).with(0x2222);
        if (mode == 1) {
            w_.op(IL_MUL, regDst(t), cFog(0x2222), depth());
        } else {
            w_.op(IL_MUL, regDst(t), depth(), depth());
            w_.op(IL_MUL, regDst(t), cFog(0x2222), tz);
        }
        w_.op(IL_MUL, regDst(t), cMisc(0x2222), tz);
        w_.op(IL_EXP2, regDst(fog), regSrc(t));
        release(t);
        return FFT_SUCCESS;
    }
    // Linear: fog = (offset, scale) . (1, depth), clamped by the range tests.
    FftRegister a, b;
    if (FftResult r = allocate(a); r != FFT_SUCCESS) return r;
    if (FftResult r = allocate(b); r != FFT_SUCCESS) return r;
    // a becomes (misc.x, fog.y, fog.z, misc.w) and b becomes (misc.x, misc.y, d, misc.w). The dot
    // product is therefore fog.y + fog.z * d only while misc.y is 1 and misc.x and misc.w are 0.
    const IlSource misc = ilSrc(IL_REGISTER_C, p_.constMisc);
    w_.op(IL_MOV, regDst(a), misc);
    w_.op(IL_MOV, regDstMask(a, 0x6), ilSrc(IL_REGISTER_C, p_.constFog));
    w_.op(IL_MOV, regDst(b), misc);
    w_.op(IL_MOV, regDstMask(b, 0x4), depth());
    w_.op(IL_DP4, regDst(fog), regSrc(a), regSrc(b));
    // A depth below fog.x replaces the sum with misc.y, and one above fog.w replaces it with
    // misc.x. A depth equal to either limit keeps the computed sum.
    w_.ifCompare(IL_COMPARE_LESS, depth(), cFog(0x0000));
    w_.op(IL_MOV, regDst(fog), cMisc(0x1111));
    w_.op(IL_ENDIF);
    w_.ifCompare(IL_COMPARE_GREATER, depth(), cFog(0x3333));
    w_.op(IL_MOV, regDst(fog), cMisc(0x0000));
    w_.op(IL_ENDIF);
    release(a);
    release(b);
    return FFT_SUCCESS;
}

// Computes fogColor + f * (current - fogColor), so f = 1 keeps the colour and f = 0 gives pure
// fog. With current 0.8, fog 0.4 and f 0.25 the result is 0.4 + 0.25 * 0.4 = 0.5. The last
// instruction overwrites the factor in regFog with the blended colour, so nothing may need the
// factor afterwards.
FftResult PixelTranslator::writeFogBlend() {
    FftRegister& fog = p_.regFog;
    w_.op(IL_CLAMP, regDst(fog), regSrc(fog), cMisc(0x0000), cMisc(0x1111));
    FftRegister t1, t2;
    if (FftResult r = allocate(t1); r != FFT_SUCCESS) return r;
    if (FftResult r = allocate(t2); r != FFT_SUCCESS) return r;
    const IlSource fogColor = ilSrc(IL_REGISTER_C, p_.constFogColor);
    w_.op(IL_ADD, regDst(t1), currentColor(),
          fogColor.with(IL_SOURCE_IDENTITY | IL_SOURCE_NEGATE_ALL));
    w_.op(IL_MUL, regDst(t2), regSrc(fog), regSrc(t1));
    w_.op(IL_ADD, regDst(fog), fogColor, regSrc(t2));
    release(t1);
    release(t2);
    return FFT_SUCCESS;
}

FftResult PixelTranslator::writeFog() {
    const uint32_t kind = key_.fogKind();
    const uint32_t tableMode = (key_.flags & PK_TABLE_MODE_MASK) >> PK_TABLE_MODE_SHIFT;
    // Table fog with a mode outside 1-3 has no factor: no fog.
    if (kind == FOG_NONE || kind == 3 || (kind == FOG_TABLE && tableMode == 0)) return FFT_SUCCESS;
    if (FftResult r = allocate(p_.regFog); r != FFT_SUCCESS) return r;
    if (kind == FOG_VERTEX) {
        // Only x is read, the one component that the vertex translator's fog code writes.
        w_.op(IL_MOV, regDst(p_.regFog), ilSrc(IL_REGISTER_IN, p_.fogInput).with(0x0000));
    } else if (FftResult r = writeTableFogFactor(tableMode); r != FFT_SUCCESS) {
        return r;
    }
    if (FftResult r = writeFogBlend(); r != FFT_SUCCESS) return r;
    // regFog now holds a colour instead of a factor and becomes the current colour. It stays
    // allocated until run() has written the output move.
    current_ = &p_.regFog;
    first_ = false;
    return FFT_SUCCESS;
}

FftResult PixelTranslator::run() {
    w_.header(IL_PROGRAM_PIXEL);
    writeDeclarations();
    if (FftResult r = writeTextureStep(); r != FFT_SUCCESS) return r;

    // Inactive stages are passed over without touching current_, so a later stage that names the
    // current colour reads the last active stage before it.
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        if (!stageActive(s)) continue;
        // A stage that the texture step skipped (no stage flag) still needs
        // its result register.
        if (!p_.regResult[s].allocated()) {
            if (FftResult r = allocate(p_.regResult[s]); r != FFT_SUCCESS) return r;
        }
        writeStage(s);
        current_ = &p_.regResult[s];
        first_ = false;
    }

    if (key_.flags & PK_SPECULAR) {
        const bool wasFirst = first_;
        // Without an earlier result the current colour is an input, so the sum needs a register of
        // its own. Otherwise it is added in place to the last stage's result.
        if (first_) {
            if (FftResult r = allocate(p_.regColorSum); r != FFT_SUCCESS) return r;
        }
        const IlSource color = currentColor();
        if (wasFirst) current_ = &p_.regColorSum;
        // The specular selector reads x, y, z and 0, so the addition leaves alpha unchanged.
        w_.op(IL_ADD, ilDst(IL_REGISTER_R, current_->number), color,
              ilSrc(IL_REGISTER_INC1, 0).with(0x4210));
        first_ = false;
    }

    if (FftResult r = writeFog(); r != FFT_SUCCESS) return r;

    // An equal count means that no stage, specular or fog code was written and current_ is still
    // null, so the diffuse input is copied. Any code that makes the count grow must also set
    // current_, or the other branch reads through a null pointer.
    if (w_.count() == countAfterTextures_) {
        w_.op(IL_MOV, ilDst(IL_REGISTER_EC, 0), ilSrc(IL_REGISTER_INC0, 0));
    } else {
        w_.op(IL_MOV_OUT, ilDst(IL_REGISTER_EC, 0), regSrc(*current_));
    }

    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        release(p_.regTexture[s]);
        release(p_.regResult[s]);
    }
    release(p_.regFog);
    release(p_.regColorSum);
    w_.end();
    return FFT_SUCCESS;
}

}  // namespace

FftResult translatePixelProgram(PixelFftProgram& program) { return PixelTranslator(program).run(); }

// Appends a fixed token list and reads neither the key nor the register numbers in the program. It
// adds to the stream and does not clear it, so the stream has to be empty beforehand.
void writeConstantColorPixelProgram(PixelFftProgram& program) {
    static constexpr uint32_t TOKENS[] = {1,  0x00010200, 71,         0x00040000, 0x00010000,
                                          71, 0x00190000, 0x00040000, 0x00000028};
    for (uint32_t t : TOKENS) program.tokens.append(t);
}

void writeTexturePixelProgram(PixelFftProgram& program) {
    static constexpr uint32_t TOKENS[] = {
        1,          0x00010200, 0x07FF0016, 0x000F0000, 0x0A000019, 93,        0x00040000,
        0x004F0000, 0x00001110, 71,         0x00190000, 0x00040000, 0x00000028};
    for (uint32_t t : TOKENS) program.tokens.append(t);
}

}  // namespace d3dm::fft
