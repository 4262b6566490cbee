// Texture samples: the sample instruction of each form and dimension with
// its sampler state, the coordinate copies and the resource marks.
#include "compiler/il/IlTranslatorState.h"

namespace zel {

namespace il {

uint32_t addSamplerState(IrProgram& program, IlSamplerState* state) {
    if (program.samplerStates == nullptr)
        program.samplerStates = IrPtrVector::create(*program.ctx, IR_POOL_PROGRAM);
    program.samplerStates->push(state);
    return program.samplerStates->size() - 1;
}

const IlSamplerState* samplerStateOf(const IrProgram& program, const IrInstruction& sample) {
    const uint32_t index = sample.perChannel[4];
    if (program.samplerStates == nullptr || index >= program.samplerStates->size()) return nullptr;
    return program.samplerStates->get<const IlSamplerState>(index);
}

}  // namespace il

namespace il::detail {

// ---------------------------------------------------------------------------
// Texture samples

namespace {

// One row a sample opcode: its IR opcode, how many sources it copies, and
// its form flags (0x1 no third offset, 0x2 sampler field 8 set, 0x4 the
// second and third copies are sources of the fetch, 0x800 the second
// copy's w becomes the coordinate's w; no other bit is read).
struct SampleRow {
    uint32_t opcode;
    uint32_t sources;
    uint32_t flags;
    uint32_t irOpcode;
};
constexpr SampleRow SAMPLE_ROWS[] = {
    {IL_OPCODE_SAMPLE, 1, 0x0, OP_SAMPLE_102}, {IL_OPCODE_94, 2, 0x802, OP_115},
    {IL_OPCODE_95, 3, 0x4, OP_SAMPLE_117},     {IL_OPCODE_96, 1, 0x9, OP_SAMPLE_MS},
    {IL_OPCODE_97, 1, 0x10, OP_GETWEIGHTS},
};

const SampleRow* sampleRowOf(uint32_t opcode) {
    const SampleRow* row = nullptr;
    for (const SampleRow& r : SAMPLE_ROWS)
        if (r.opcode == opcode) row = &r;
    return row;
}

// Dimensions of a resource the sample treats specially.
constexpr uint32_t DIMENSION_SECOND_SELECTS_Y = 8;
constexpr uint32_t DIMENSION_CUBE_ARRAY = 12;
bool isCubeDimension(uint32_t dimension) {
    return dimension == 4 || dimension == 11 || dimension == DIMENSION_CUBE_ARRAY;
}

}  // namespace

void Translator::sample() {
    const uint32_t opcode = reader_.currentOpcode();
    const SampleRow* row = sampleRowOf(opcode);
    if (row == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "sample opcode without a row");
    const uint32_t token = reader_.instructionToken();
    const uint32_t r = checkedResource(
        pairedNumber(IlFrontEndTarget::PairedNumber::RESOURCE, (token >> 16) & 0xFF));
    const uint32_t n = pairedNumber(IlFrontEndTarget::PairedNumber::SAMPLER, (token >> 16) & 0xFF);
    if (n >= target_->samplerLimit())
        fail(COMPILE_ERROR_INDEX_LIMIT, "sampler number beyond the limit");
    const uint32_t flags = row->flags;
    if (target_->isResourceMasked(r)) {
        sampleMaskedResource();
        return;
    }
    if (static_cast<int32_t>(r) > program_.highestResource)
        program_.highestResource = static_cast<int32_t>(r);
    target_->markResourceUsed(r);
    target_->markSamplerUsed(n);
    IlSamplerState* state = readSamplerState(token, n, flags);

    // The coordinate and the other sources in copies the sample may change.
    int32_t copies[3] = {};
    copySampleSources(row->sources, copies);
    const int32_t coordinate = copies[0];
    const uint32_t dimension = resourceWord(r, RESOURCE_WORD_DIMENSION);
    const bool haveArrayIndex = dimension == DIMENSION_CUBE_ARRAY;
    const int32_t arrayIndex = haveArrayIndex ? copyArrayIndex(coordinate) : 0;
    if (isCubeDimension(dimension)) projectCubeCoordinate(coordinate);
    if (flags & 0x800) {
        IrInstruction* in = make(OP_MOV);
        setDestination(in, REGTYPE_R, coordinate, MASK_W);
        setSource(in, 1, temp(copies[1], replicate(3)));
        placeHere(in);
    }

    // The fetch itself.
    const uint32_t irOpcode = (opcode == IL_OPCODE_94 && (token & (1u << 25)))
                                  ? static_cast<uint32_t>(OP_169)
                                  : row->irOpcode;
    IrInstruction* fetch = make(irOpcode);
    fetch->perChannel[4] = addSamplerState(program_, state);
    fetch->perChannel[1] = r;
    setSource(fetch, 1, temp(coordinate));
    if (dimension == DIMENSION_SECOND_SELECTS_Y)
        fetch->operand(1).selector = withSelectorByte(SWIZZLE_IDENTITY, 2, 1);
    if (flags & 0x4) {
        setSource(fetch, 2, temp(copies[1]));
        setSource(fetch, 3, temp(copies[2]));
        if (fetch->srcCount < 3) fetch->srcCount = 3;
    }
    if (haveArrayIndex) {
        const int slot = fetch->srcCount + 1;
        setSource(fetch, slot, temp(arrayIndex, replicate(2)));
        fetch->srcCount = slot;
    }
    fetch->perChannel[3] = resourceKindWord(r);

    // The result into the instruction's destination.
    IrInstruction* result =
        resourceWord(r, RESOURCE_WORD_FLAG) != 0 ? scaleByResourceConstant(fetch, r) : fetch;
    instruction_ = result;
    precedence_ = false;
    bindRecipeOperand(STEP_DEST, 0);
    slot_ = 0;
    placeHere(result);
    instruction_ = nullptr;
    pendingSwizzle_ = SWIZZLE_IDENTITY;
    pendingMask_ = WRITE_MASK_ALL;
}

// A masked resource samples as zero: the zero goes straight into the
// destination, even under a partial mask, as there is no result to copy.
void Translator::sampleMaskedResource() {
    instruction_ = make(OP_MOV);
    slot_ = 0;
    precedence_ = true;
    bindRecipeOperand(STEP_DEST_ROW0, 0);
    slot_ = 1;
    setLiteral(instruction_, 1, 0.0f);
    slot_ = 2;
    completeIfReady();
}

// The sampler state of the sample: the defaults, then the addressing and
// filter codes of the first extra token and the offsets of the second, and
// the instruction token's own bits.
IlSamplerState* Translator::readSamplerState(uint32_t token, uint32_t sampler, uint32_t rowFlags) {
    IlSamplerState* state = ctx_.make<IlSamplerState>(IR_POOL_PROGRAM);
    static constexpr uint16_t INITIAL[18] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(state->fields, INITIAL, sizeof INITIAL);
    state->sampler = sampler;
    uint32_t extra = 0;
    auto code = [](uint32_t c) -> uint16_t { return c == 1 ? 0 : c == 2 ? 1 : 3; };
    if (token & IL_INSTRUCTION_EXTRA_31) {
        const uint32_t e = reader_.extraToken(extra++);
        state->fields[0] = code(e & 7);
        state->fields[1] = code((e >> 3) & 7);
        state->fields[2] = code((e >> 12) & 7);
        state->fields[5] = code((e >> 6) & 7);
        state->fields[6] = code((e >> 9) & 7);
        state->fields[3] = code((e >> 15) & 7);
        state->fields[11] = static_cast<uint16_t>((e >> 18) & 0x7F);
    }
    if (token & IL_INSTRUCTION_EXTRA_30) {
        const uint32_t o = reader_.extraToken(extra++);
        state->fields[12] = static_cast<uint16_t>(o & 0xFF);
        state->fields[13] = static_cast<uint16_t>((o >> 8) & 0xFF);
        state->fields[14] = (rowFlags & 0x1) ? 0 : static_cast<uint16_t>((o >> 16) & 0xFF);
    }
    state->fields[9] = (token & (1u << 24)) ? 0 : 1;
    state->fields[7] = (token & (1u << 25)) ? 0 : 1;
    if (rowFlags & 0x2) state->fields[8] = 1;
    return state;
}

// Each of the first `count` sources into a fresh temporary, whole.
void Translator::copySampleSources(uint32_t count, int32_t copies[3]) {
    for (uint32_t i = 0; i < count; ++i) {
        copies[i] = newTemporary();
        instruction_ = make(OP_MOV);
        slot_ = 0;
        IrOperand& d = instruction_->operand(0);
        d.kind = REGTYPE_R;
        d.number = copies[i];
        d.selector = WRITE_MASK_ALL;
        slot_ = 1;
        precedence_ = true;
        bindRecipeOperand(static_cast<int32_t>(i == 0   ? STEP_SRC0
                                               : i == 1 ? STEP_SRC1
                                                        : STEP_SRC2),
                          1);
        slot_ = 2;
        completeIfReady();
    }
}

// A cube array's index (the coordinate's w) kept in z of a fresh temporary
// before the cube projection overwrites the coordinate.
int32_t Translator::copyArrayIndex(int32_t coordinate) {
    const int32_t arrayIndex = newTemporary();
    IrInstruction* in = make(OP_MOV);
    setDestination(in, REGTYPE_R, arrayIndex, 0x01000101);
    setSource(in, 1, temp(coordinate, replicate(3)));
    placeHere(in);
    return arrayIndex;
}

// Cube coordinates: the face-major axis and the two minor ones, the minor
// ones scaled into the face and offset by 1.5.
void Translator::projectCubeCoordinate(int32_t coordinate) {
    const int32_t t = newTemporary();
    IrInstruction* cube = make(OP_CUBE_V);
    setDestination(cube, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(cube, 1, temp(coordinate, 0x01000202));
    setSource(cube, 2, temp(coordinate, 0x02020001));
    placeHere(cube);
    IrInstruction* reciprocal = make(OP_RECIP_IEEE_S);
    setDestination(reciprocal, REGTYPE_R, t, 0x01000101);
    Value zzzz = temp(t, replicate(2));
    zzzz.absolute = true;
    setSource(reciprocal, 1, zzzz);
    placeHere(reciprocal);
    IrInstruction* scale = make(OP_MULADD_V);
    setDestination(scale, REGTYPE_R, t, 0x01010000);
    setSource(scale, 1, temp(t));
    setSource(scale, 2, temp(t, replicate(2)));
    setLiteral(scale, 3, 1.5f);
    placeHere(scale);
    IrInstruction* move = make(OP_MOV);
    setDestination(move, REGTYPE_R, coordinate, 0x01000000);
    setSource(move, 1, temp(t, 0x00030001));
    placeHere(move);
}

// A resource whose flag word is set scales what it returns by its driver
// constant (20): the fetch writes a temporary, a multiply scales it, and a
// move (the answer) carries it into the destination.
IrInstruction* Translator::scaleByResourceConstant(IrInstruction* fetch, uint32_t resource) {
    const int32_t p = newTemporary();
    setDestination(fetch, REGTYPE_R, p, WRITE_MASK_ALL);
    placeHere(fetch);
    IrInstruction* multiply = make(OP_MUL_V);
    setDestination(multiply, REGTYPE_R, p, WRITE_MASK_ALL);
    setSource(multiply, 1, temp(p));
    const uint32_t reference = (resource << 16) | 20;
    const uint32_t references[4] = {reference, reference, reference, reference};
    setDriverConstantOperand(*multiply, ctx_, 2, references);
    placeHere(multiply);
    IrInstruction* result = make(OP_MOV);
    setSource(result, 1, temp(p));
    pendingMask_ = WRITE_MASK_ALL;
    return result;
}

}  // namespace il::detail

}  // namespace zel
