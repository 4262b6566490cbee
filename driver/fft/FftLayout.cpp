// Register numbering of a new program before its translation: the vertex
// constant layout, the vertex program's inputs and outputs, and the pixel
// program's inputs and constants.
#include "driver/fft/FftLayout.h"

#include "driver/fft/FftConstants.h"
#include "driver/fft/FftTranslators.h"

#include <initializer_list>

namespace d3dm::fft {

namespace {

// Appends pairs and numbers registers; counts registers past the capacity
// without storing more pairs than the layout holds.
class LayoutBuilder {
public:
    explicit LayoutBuilder(VertexFftProgram& program) : p_(program) {}

    // Places one constant: the pair goes into the layout if there is room, and the first register
    // of its run goes into the program field its kind selects. The run starts where the previous
    // one ended, so the order of calls fixes the numbering.
    void add(uint32_t kind, uint32_t index = 0) {
        FftConstantLayout& layout = p_.layout;
        if (layout.count < layout.capacity) {
            layout.kinds[layout.count] = kind;
            layout.indices[layout.count] = index;
            ++layout.count;
        }
        const int32_t first = static_cast<int32_t>(next_);
        if (kind >= VCK_LIGHT_AMBIENT && kind <= VCK_LIGHT_ATTENUATION)
            p_.constLight[index][kind] = first;
        else if (kind == VCK_TEXTURE_MATRIX)
            p_.constStage[index] = first;
        else
            p_.constRegister[kind] = first;
        // Advances even when the pair was not stored, so registers() exceeds the capacity and the
        // caller can detect the overflow after the last add.
        next_ += vertexConstantRegisters(kind);
    }
    uint32_t registers() const { return next_; }
    // Pairs added from here on belong to `section`.
    void startSection(uint32_t section) {
        // A section ends where the next begins, so sections must be started in index order, each
        // of them, even one that stays empty.
        p_.sectionPair[section] = static_cast<uint16_t>(p_.layout.count);
        p_.sectionRegister[section] = static_cast<uint16_t>(next_);
    }

private:
    VertexFftProgram& p_;
    uint32_t next_ = 0;
};

}  // namespace

// Places the constants the key asks for, then the fixed ones, and allocates their storage. It
// resets the pair count but not the register fields: a kind or light that is not added keeps the
// value it had.
FftResult layoutVertexConstants(VertexFftProgram& program) {
    const VertexFftKey& key = program.key;
    LayoutBuilder b(program);
    program.layout.count = 0;

    b.startSection(VCS_TRANSFORMS);
    if (key.positionVariant() == POSITION_GENERAL) b.add(VCK_COMBINED_TRANSFORM);
    if (key.control & VC_EYE_POSITION) {
        b.add(VCK_WORLD_VIEW);
        b.add(VCK_INVERSE_WORLD_VIEW);
    }
    b.startSection(VCS_LIGHTS);
    if (key.lighting & VL_LIGHTING) {
        for (uint32_t i = 0; i < FFT_LIGHT_COUNT; ++i) {
            // A disabled light takes no registers, so the lights after it move down. The enable
            // bit of light 3 is bit 15.
            if (!(key.lighting & (1u << (VL_LIGHT_ENABLE_SHIFT + i)))) continue;
            for (uint32_t kind : {VCK_LIGHT_AMBIENT, VCK_LIGHT_DIFFUSE, VCK_LIGHT_SPECULAR,
                                  VCK_LIGHT_POSITION, VCK_LIGHT_DIRECTION, VCK_LIGHT_ATTENUATION})
                b.add(kind, i);
        }
        b.startSection(VCS_MATERIAL);
        for (uint32_t kind : {VCK_MATERIAL_AMBIENT, VCK_MATERIAL_DIFFUSE, VCK_MATERIAL_SPECULAR,
                              VCK_MATERIAL_POWER, VCK_AMBIENT_COLOR})
            b.add(kind);
    } else {
        b.startSection(VCS_MATERIAL);
        if (key.control & VC_NO_DIFFUSE) b.add(VCK_MATERIAL_DIFFUSE);
    }
    b.startSection(VCS_TEXTURE_MATRICES);
    if (key.control & VC_STAGE_ACTIVE) {
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s)
            if ((key.stageField(s) & (VS_ACTIVE | VS_MATRIX)) == (VS_ACTIVE | VS_MATRIX))
                b.add(VCK_TEXTURE_MATRIX, s);
    }
    b.startSection(VCS_FOG);
    if (key.usage & VK_VERTEX_FOG) b.add(VCK_FOG);
    // The pairs up to here depend on the key; the fixed constants added below follow them and lie
    // outside every section.
    program.dynamicPairCount = program.layout.count;
    // Closing entry: it gives the last section an end, so the loop below can compare each section
    // with its successor.
    program.sectionPair[VERTEX_CONSTANT_SECTIONS] = static_cast<uint16_t>(program.layout.count);
    program.sectionsUsed = 0;
    // A section that added nothing starts at the same pair as the next one, and its bit stays
    // clear. Without lighting, for example, the lights and material sections share a start.
    for (uint32_t s = 0; s < VERTEX_CONSTANT_SECTIONS; ++s)
        if (program.sectionPair[s] < program.sectionPair[s + 1]) program.sectionsUsed |= 1u << s;
    for (uint32_t kind = VCK_ZERO; kind <= VCK_VIEWPORT_OFFSET; ++kind) b.add(kind);

    program.constantCount = b.registers();
    if (program.constantCount > program.layout.capacity)
        return fftReportError(FFT_ERROR_OUT_OF_CONSTANT_SPACE);
    // Releases the buffer of an earlier layout, so constantData must be null or come from the
    // matching allocator on entry. Each register is 16 bytes, four floats.
    fftFree(program.constantData);
    program.constantData = static_cast<float*>(fftCalloc(program.constantCount, 16));
    if (!program.constantData) return fftReportError(FFT_ERROR_OUT_OF_MEMORY);
    // These pointers lead into the new buffer, so they are set after each allocation. A transform
    // at register 4 starts at constantData + 16; one with a negative register gets null.
    for (uint32_t kind = VCK_COMBINED_TRANSFORM; kind <= VCK_INVERSE_WORLD_VIEW; ++kind) {
        const int32_t reg = program.constRegister[kind];
        program.transformData[kind] =
            reg >= 0 && static_cast<uint32_t>(reg) + 4 <= program.constantCount
                ? program.constantData + 4 * reg
                : nullptr;
    }
    writeFixedVertexConstants(program);
    return FFT_SUCCESS;
}

// Numbers the inputs densely in the order position, normal, diffuse, specular, then texture
// coordinates; -1 marks an absent one.
void assignVertexInputs(VertexFftProgram& program) {
    const VertexFftKey& k = program.key;
    const uint32_t w0 = k.usage, w3 = k.lighting, w4 = k.control;
    int32_t next = 0;
    program.inputPosition = next++;
    program.inputNormal = -1;
    if ((w4 & VC_EYE_NORMAL) && !(w3 & VL_NO_NORMAL)) program.inputNormal = next++;

    bool diffuse = !(w4 & VC_NO_DIFFUSE);
    bool specular = false;
    // Active stages replace the default choice with what they read. This must precede the tests
    // below, which only ever turn an input on.
    if (w4 & VC_STAGE_ACTIVE) {
        diffuse = w0 & VK_USES_DIFFUSE;
        specular = w0 & VK_USES_SPECULAR;
    }
    // With fog mode 0 no factor is computed from depth; Direct3D then takes it from the alpha of
    // the specular colour, so that input is needed even if no stage reads it.
    if ((w0 & VK_FOG_ENABLE) && !(w0 & VK_TABLE_FOG) && (w0 & VK_VERTEX_FOG) &&
        (w3 >> VL_FOG_MODE_SHIFT) == 0)
        specular = true;
    if (w3 & VL_SPECULAR) specular = true;
    if ((w4 & VC_PROCESS_VERTICES) && !(w4 & VC_COPY_MODE)) {
        if (w4 & VC_DEST_DIFFUSE) diffuse = true;
        if (w4 & VC_DEST_SPECULAR) specular = true;
    }
    if ((w3 & VL_LIGHTING) && (w3 & VL_COLOR_VERTEX)) {
        const uint32_t d = (w3 >> VL_DIFFUSE_SOURCE_SHIFT) & 3;
        const uint32_t s = (w3 >> VL_SPECULAR_SOURCE_SHIFT) & 3;
        const uint32_t a = (w3 >> VL_AMBIENT_SOURCE_SHIFT) & 3;
        const bool specularOn = w3 & VL_SPECULAR;
        // Source 1 is the diffuse vertex colour and 2 the specular one. The specular material's
        // source counts only with specular lighting on: d = 1, s = 2 with it off requests just
        // diffuse here.
        if (d == 1 || (s == 1 && specularOn) || a == 1) diffuse = true;
        if (d == 2 || (s == 2 && specularOn) || a == 2) specular = true;
    }
    program.inputDiffuse = diffuse ? next++ : -1;
    program.inputSpecular = specular ? next++ : -1;

    // Held fixed while next advances, so a stage's register follows from its coordinate index, not
    // from the stages before it. With base 2, two stages that both use index 0 share register 2.
    const int32_t base = next;
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        const uint32_t field = k.stageField(s);
        program.inputTexCoord[s] = -1;
        if ((field & (VS_ACTIVE | VS_SAMPLES)) == (VS_ACTIVE | VS_SAMPLES)) {
            program.inputTexCoord[s] =
                base + static_cast<int32_t>((field >> VS_COORD_INDEX_SHIFT) & 7);
            ++next;
        }
    }
    program.inputCount = next;
}

// Sets the output numbers that assignPixelInputs mirrors: coordinates by stage, fog 4, depth 5.
// Change both together. It also clears constantCount, so it has to run before
// layoutVertexConstants.
void resetVertexOutputs(VertexFftProgram& program) {
    program.outputPosition = 0;
    program.outputDiffuse = 0;
    program.outputSpecular = 0;
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s)
        program.outputTexCoord[s] = static_cast<int32_t>(s);
    program.outputFog = 4;
    program.outputDepth = 5;
    program.constantCount = 0;
}

void assignPixelInputs(PixelFftProgram& program) {
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) program.texCoordInputs[s] = s;
    program.fogInput = 4;
    program.depthInput = 5;
}

void assignPixelConstants(PixelFftProgram& program) {
    // Fog takes registers 0 to 2 and pushes the texture factors up by three: stage 1's factor is
    // in register 4 with fog and 1 without. Without fog the three fog fields are left untouched.
    if (program.key.fogKind() != FOG_NONE) {
        program.constMisc = 0;
        program.constFogColor = 1;
        program.constFog = 2;
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) program.constTexFactor[s] = 3 + s;
    } else {
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) program.constTexFactor[s] = s;
    }
}

}  // namespace d3dm::fft
