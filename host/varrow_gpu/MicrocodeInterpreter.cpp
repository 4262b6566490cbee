// Varrow microcode interpreter: the decoding of a program, then the
// control-flow walk, the clauses, the ALU halves and the fetches of one
// invocation.
//
// The constructor reads every field once through the format's field table
// (Microcode.h), never past the caller's size, into records the runs
// execute; what is wrong with an instruction is kept in its record and
// stops only a run that reaches it.
#include "host/varrow_gpu/MicrocodeInterpreter.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "contracts/varrow/Microcode.h"
#include "contracts/compiler/ShaderInfo.h"
#include "host/varrow_gpu/VarrowAlu.h"

namespace zel::gpu {

namespace {

constexpr uint32_t FLOAT_ZERO = 0x00000000u;
constexpr uint32_t FLOAT_ONE = 0x3F800000u;
constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint32_t OPERAND_RELATIVE_BIT = 0x40u;
constexpr uint32_t OPERAND_ABSOLUTE_BIT = 0x80u;
constexpr uint32_t LITERAL_INDEX_MASK = 0x3Fu;

// The fetch opcode that reads gradients of the quad.
constexpr uint32_t FETCH_GETGRADIENT = 18;
// In a quad point's frames: the loops' frames end here and the calls'
// return indices follow (no control-flow index is this large).
constexpr uint32_t CALL_FRAMES_FOLLOW = ~0u;

const char* cfName(uint32_t opcode) { return opcode < 13 ? CF_OPCODE_NAMES[opcode] : "unknown"; }

}  // namespace

const char* microcodeErrorName(MicrocodeError error) {
    switch (error) {
        case MicrocodeError::NONE: return "NONE";
        case MicrocodeError::BAD_PROGRAM_SIZE: return "BAD_PROGRAM_SIZE";
        case MicrocodeError::NO_CLAUSE: return "NO_CLAUSE";
        case MicrocodeError::RAN_PAST_CONTROL_FLOW: return "RAN_PAST_CONTROL_FLOW";
        case MicrocodeError::JUMP_OUT_OF_RANGE: return "JUMP_OUT_OF_RANGE";
        case MicrocodeError::CALL_OUT_OF_RANGE: return "CALL_OUT_OF_RANGE";
        case MicrocodeError::LOOP_ADDRESS_OUT_OF_RANGE: return "LOOP_ADDRESS_OUT_OF_RANGE";
        case MicrocodeError::CLAUSE_OUT_OF_RANGE: return "CLAUSE_OUT_OF_RANGE";
        case MicrocodeError::UNKNOWN_CF_OPCODE: return "UNKNOWN_CF_OPCODE";
        case MicrocodeError::UNKNOWN_ALU_OPCODE: return "UNKNOWN_ALU_OPCODE";
        case MicrocodeError::UNKNOWN_FETCH_OPCODE: return "UNKNOWN_FETCH_OPCODE";
        case MicrocodeError::BAD_FETCH_SWIZZLE: return "BAD_FETCH_SWIZZLE";
        case MicrocodeError::LOOP_STACK_OVERFLOW: return "LOOP_STACK_OVERFLOW";
        case MicrocodeError::LOOP_END_WITHOUT_START: return "LOOP_END_WITHOUT_START";
        case MicrocodeError::CALL_STACK_OVERFLOW: return "CALL_STACK_OVERFLOW";
        case MicrocodeError::RETURN_WITHOUT_CALL: return "RETURN_WITHOUT_CALL";
        case MicrocodeError::STEP_BUDGET_EXCEEDED: return "STEP_BUDGET_EXCEEDED";
        case MicrocodeError::REGISTER_OUT_OF_RANGE: return "REGISTER_OUT_OF_RANGE";
        case MicrocodeError::CONSTANT_OUT_OF_RANGE: return "CONSTANT_OUT_OF_RANGE";
        case MicrocodeError::NO_FETCH_SOURCE: return "NO_FETCH_SOURCE";
        case MicrocodeError::FETCH_FAILED: return "FETCH_FAILED";
        case MicrocodeError::UNSUPPORTED_OPERATION: return "UNSUPPORTED_OPERATION";
    }
    return "UNKNOWN_ERROR";
}

uint32_t loadInlineConstants(GpuConstants& constants, const InlineConstantTable& table) {
    uint32_t refused = 0;
    const uint32_t count =
        table.count < INLINE_CONSTANT_CAPACITY ? table.count : INLINE_CONSTANT_CAPACITY;
    for (uint32_t n = 0; n < count; ++n) {
        const ShaderConstantEntry& e = table.entries[n];
        if (e.entryType != SHADER_CONSTANT_FLOAT || e.registerNumber < 0 ||
            e.registerNumber >= static_cast<int32_t>(LITERAL_CONSTANT_COUNT) || e.component < 0 ||
            e.component > 3) {
            ++refused;
            continue;
        }
        constants.literals[e.registerNumber][e.component] = e.value;
    }
    return refused;
}

const ExportValue* MicrocodeRunResult::exportOf(uint32_t number) const {
    for (const ExportValue& e : exports)
        if (e.number == number) return &e;
    return nullptr;
}

MicrocodeInterpreter::MicrocodeInterpreter(const uint32_t* words, uint32_t sizeInWords) {
    decode(reinterpret_cast<const uint8_t*>(words),
           words != nullptr ? static_cast<size_t>(sizeInWords) * 4u : 0);
}

namespace {

CfInstruction controlFlowAt(const uint8_t* bytes, uint32_t index) {
    CfInstruction cf;
    std::memcpy(cf.bytes, bytes + static_cast<size_t>(index) * CF_INSTRUCTION_BYTES,
                CF_INSTRUCTION_BYTES);
    return cf;
}

// A field of a control-flow instruction by the 1-based position of its
// lowest bit, for the fields the table gives only as reserved.
uint32_t readCfBits(const CfInstruction& cf, uint32_t position, uint32_t width) {
    return readMicrocodeBits(std::span<const uint8_t>(cf.bytes), position, width);
}

// Scalar opcodes 42-47 keep register bits in source C's register flag:
// their source C is always a constant.
bool isConstantForm(uint32_t scalarOpcode) {
    return scalarOpcode >= SCALAR_OPCODE_FIRST_CONSTANT_FORM &&
           scalarOpcode <= SCALAR_OPCODE_LAST_CONSTANT_FORM;
}

}  // namespace

void MicrocodeInterpreter::decode(const uint8_t* bytes, size_t size) {
    // The control-flow block ends at the first exec's clause address.
    unitCount_ = static_cast<uint32_t>(size / MICROCODE_UNIT_BYTES);
    if (size < MICROCODE_UNIT_BYTES) {
        blockError_ = MicrocodeError::BAD_PROGRAM_SIZE;
        blockMessage_ = "a program of " + std::to_string(size) + " bytes holds no instruction";
        return;
    }
    const uint32_t available = static_cast<uint32_t>(size / CF_INSTRUCTION_BYTES);
    blockError_ = MicrocodeError::NO_CLAUSE;
    blockMessage_ = "no exec instruction in the program";
    for (uint32_t i = 0; i < available; ++i) {
        const CfInstruction cf = controlFlowAt(bytes, i);
        if (!isExecOpcode(cf.opcode())) continue;
        const uint32_t address = cf.get(CF_EXEC_ADDR);
        if (address == 0 || address > unitCount_ || i >= 2 * address) {
            blockMessage_ = "the first exec (control flow " + std::to_string(i) +
                            ") has the clause address " + std::to_string(address) +
                            ", outside the program";
            return;
        }
        cfCount_ = 2 * address;
        blockError_ = MicrocodeError::NONE;
        blockMessage_.clear();
        break;
    }
    if (blockError_ != MicrocodeError::NONE) return;

    controlFlow_.resize(cfCount_);
    for (uint32_t i = 0; i < cfCount_; ++i) {
        const CfInstruction cf = controlFlowAt(bytes, i);
        CfRecord& r = controlFlow_[i];
        r.opcode = static_cast<uint8_t>(cf.opcode());
        r.constantIndex = static_cast<uint8_t>(readCfBits(cf, 35, 8));
        r.sense = readCfBits(cf, 43, 1) != 0;
        switch (r.opcode) {
            case CF_EXEC:
            case CF_EXEC_END:
            case CF_EXEC_COND:
            case CF_COND_EXEC_END:
            case CF_COND_PRED_EXEC:
            case CF_COND_PRED_EXEC_END:
                r.target = cf.get(CF_EXEC_ADDR);
                r.count = cf.get(CF_EXEC_CNT);
                r.serialize = cf.get(CF_EXEC_SERIALIZE);
                r.condition = r.opcode == CF_EXEC_COND || r.opcode == CF_COND_EXEC_END
                                  ? CfCondition::BOOLEAN
                              : r.opcode == CF_COND_PRED_EXEC || r.opcode == CF_COND_PRED_EXEC_END
                                  ? CfCondition::PREDICATE
                                  : CfCondition::ALWAYS;
                r.endsProgram = r.opcode == CF_EXEC_END || r.opcode == CF_COND_EXEC_END ||
                                r.opcode == CF_COND_PRED_EXEC_END;
                r.clauseInBlock = r.target >= cfCount_ / 2 && r.target + r.count <= unitCount_;
                r.firstUnit = r.clauseInBlock ? r.target - cfCount_ / 2 : 0;
                for (uint32_t k = 0; k < r.count; ++k)
                    if (((r.serialize >> (2 * k)) & 1u) == 0) ++r.aluCount;
                break;
            case CF_LOOP_START:
                r.target = cf.get(CF_LOOP_JUMP_ADDRESS);
                r.constantIndex = static_cast<uint8_t>(cf.get(CF_LOOP_ID));
                break;
            case CF_LOOP_END:
                r.target = cf.get(CF_LOOP_END_START_ADDRESS);
                r.flag = cf.get(CF_LOOP_END_PRED_BREAK) != 0;
                r.sense = cf.get(CF_LOOP_END_COND) != 0;
                break;
            case CF_CALL: r.target = cf.get(CF_CALL_TARGET); break;
            case CF_ALLOC: r.target = cf.get(CF_ALLOC_KIND); break;
            case CF_JUMP:
                r.target = cf.get(CF_JUMP_ADDR);
                r.flag = cf.get(CF_JUMP_FORCE) != 0;
                r.constantIndex = static_cast<uint8_t>(cf.get(CF_JUMP_BOOL));
                r.sense = cf.get(CF_JUMP_COND) != 0;
                break;
            default: break;
        }
        r.passes = r.opcode == CF_NOP || (r.opcode == CF_ALLOC && r.target != ALLOC_MEMORY);
    }

    const uint32_t first = cfCount_ / 2;
    alu_.resize(unitCount_ - first);
    fetches_.resize(unitCount_ - first);
    for (uint32_t unit = first; unit < unitCount_; ++unit) {
        WideInstruction w;
        std::memcpy(w.words, bytes + static_cast<size_t>(unit) * MICROCODE_UNIT_BYTES,
                    MICROCODE_UNIT_BYTES);
        decodeAlu(w.words, alu_[unit - first]);
        decodeFetch(w.words, fetches_[unit - first]);
    }
    uint64_t numbers = 0;
    for (const AluRecord& r : alu_)
        if (!r.badOpcode && r.exporting) numbers |= uint64_t{1} << (r.vectorDest & 63u);
    exportNumbers_ = static_cast<uint32_t>(std::popcount(numbers));
}

void MicrocodeInterpreter::decodeAlu(const uint32_t words[3], AluRecord& r) {
    AluInstruction a;
    std::memcpy(a.words, words, sizeof a.words);
    const uint32_t vop = a.get(ALU_VECTOR_OPCODE);
    const uint32_t sop = a.get(ALU_SCALAR_OPCODE);
    r.vop = static_cast<uint8_t>(vop);
    r.sop = static_cast<uint8_t>(sop);
    r.badOpcode = vop >= VECTOR_OPCODE_COUNT || sop >= SCALAR_OPCODE_COUNT || sop == SOP_INVALID_41;
    r.gated = r.badOpcode;
    if (r.badOpcode) return;
    r.predicateMode = static_cast<uint8_t>(a.get(ALU_PREDICATE));
    r.gated = r.predicateMode >= 2;
    const uint32_t vectorSources = VECTOR_OPERATIONS[vop].sourceCount;
    r.exporting = a.get(ALU_EXPORT) != 0;
    r.vmask = static_cast<uint8_t>(a.get(ALU_VECTOR_WRITE_MASK));
    r.smask = static_cast<uint8_t>(a.get(ALU_SCALAR_WRITE_MASK));
    r.vectorRuns = !(vop == VECTOR_OPCODE_MAX && r.vmask == 0);
    r.scalarRuns = vectorSources < 3 && !(sop == SCALAR_OPCODE_MAX && r.smask == 0);
    r.constantForm = isConstantForm(sop);
    r.vectorClamp = a.get(ALU_VECTOR_CLAMP) != 0;
    r.scalarClamp = a.get(ALU_SCALAR_CLAMP) != 0;
    r.vectorDest = static_cast<uint8_t>(a.get(ALU_VECTOR_DEST));
    r.vectorDestRelative = a.get(ALU_VECTOR_DEST_RELATIVE) != 0;
    r.scalarDest = static_cast<uint8_t>(a.get(ALU_SCALAR_DEST));
    r.scalarDestRelative = a.get(ALU_SCALAR_DEST_RELATIVE) != 0;
    if (r.constantForm) {
        r.packedRegister = static_cast<uint8_t>(unpackScalarConstantRegister(a));
        r.packedSelect = static_cast<uint8_t>(swizzleSelect(a.get(ALU_SRC_C_SWIZZLE), 0));
    }

    // Sources. Constants are counted in A, B, C order for the
    // relative-addressing bits; in literal mode every constant reads the
    // literal constants.
    static constexpr const MicrocodeField* IS_REGISTER[3] = {
        &ALU_SRC_A_IS_REGISTER, &ALU_SRC_B_IS_REGISTER, &ALU_SRC_C_IS_REGISTER};
    static constexpr const MicrocodeField* OPERAND[3] = {&ALU_SRC_A_OPERAND, &ALU_SRC_B_OPERAND,
                                                         &ALU_SRC_C_OPERAND};
    static constexpr const MicrocodeField* NEGATE[3] = {&ALU_SRC_A_NEGATE, &ALU_SRC_B_NEGATE,
                                                        &ALU_SRC_C_NEGATE};
    static constexpr const MicrocodeField* SWIZZLE[3] = {&ALU_SRC_A_SWIZZLE, &ALU_SRC_B_SWIZZLE,
                                                         &ALU_SRC_C_SWIZZLE};
    const bool addressA0 = a.get(ALU_CONST_ADDRESS_A0) != 0;
    const bool firstRelative = a.get(ALU_FIRST_CONST_RELATIVE) != 0;
    const bool secondRelative = a.get(ALU_SECOND_CONST_RELATIVE) != 0;
    const bool literalMode = addressA0 && !firstRelative && !secondRelative;
    uint32_t ordinal = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        SourceRecord& s = r.sources[k];
        const uint32_t byte = a.get(*OPERAND[k]);
        const uint32_t swizzle = a.get(*SWIZZLE[k]);
        const bool isRegister = a.get(*IS_REGISTER[k]) != 0 && !(k == 2 && r.constantForm);
        s.used = k < vectorSources ? r.vectorRuns : (k == 2 && r.scalarRuns);
        if (isRegister) {
            s.mode = (byte & OPERAND_RELATIVE_BIT) != 0 ? SourceMode::REGISTER_RELATIVE
                                                        : SourceMode::REGISTER;
            s.index = static_cast<uint8_t>(byte & 0x3Fu);
            if ((byte & OPERAND_ABSOLUTE_BIT) != 0) s.keepMask = Word4{} + ~SIGN_BIT;
        } else {
            const bool relative = ordinal == 0 ? firstRelative : ordinal == 1 && secondRelative;
            if (literalMode) {
                s.mode = SourceMode::LITERAL;
                s.index = static_cast<uint8_t>(byte & LITERAL_INDEX_MASK);
            } else {
                s.mode = !relative   ? SourceMode::CONSTANT
                         : addressA0 ? SourceMode::CONSTANT_RELATIVE_A0
                                     : SourceMode::CONSTANT_RELATIVE_LOOP;
                s.index = static_cast<uint8_t>(byte);
            }
            ++ordinal;
        }
        const bool absolute = isRegister && (byte & OPERAND_ABSOLUTE_BIT) != 0;
        const bool negate = a.get(*NEGATE[k]) != 0;
        if (negate) s.flipMask = Word4{} + SIGN_BIT;
        s.plain = !absolute && !negate;
        for (uint32_t c = 0; c < 4; ++c) {
            s.select[c] = static_cast<uint8_t>(swizzleSelect(swizzle, c));
            s.plain = s.plain && s.select[c] == c;
        }
    }

    // A vector operation without effects runs through its function, four
    // components at a time; the write or export takes what its mask keeps.
    r.vectorFunction = vectorFunction(vop);
    r.scalarFunction = scalarFunction(sop);
    r.effects = (r.vectorRuns && r.vectorFunction == nullptr) ||
                (r.scalarRuns && r.scalarFunction == nullptr);
    for (uint32_t c = 0; c < 4; ++c) {
        r.vectorLanes[c] = (r.vmask >> c) & 1u ? 0xFFFFFFFFu : 0u;
        r.scalarLanes[c] = (r.smask >> c) & 1u ? 0xFFFFFFFFu : 0u;
    }
    r.reads = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        SourceRecord& s = r.sources[k];
        s.direct = s.mode == SourceMode::REGISTER || s.mode == SourceMode::LITERAL ||
                   s.mode == SourceMode::CONSTANT;
        const bool replicate =
            s.select[1] == s.select[0] && s.select[2] == s.select[0] && s.select[3] == s.select[0];
        s.swizzle = s.plain ? Swizzle::PLAIN : replicate ? Swizzle::REPLICATE : Swizzle::GENERAL;
        if (s.used) r.reads |= static_cast<uint8_t>(1u << k);
    }
    // An export component takes the vector result (vector mask only), the
    // scalar result (scalar mask only), 1.0 (both) or 0.0 (neither, with
    // the others zeroed).
    ExportLanes& e = r.exportLanes;
    for (uint32_t c = 0; c < 4; ++c) {
        const bool v = ((r.vmask >> c) & 1u) != 0, s = ((r.smask >> c) & 1u) != 0;
        e.vector[c] = v && !s ? 0xFFFFFFFFu : 0u;
        e.scalar[c] = s && !v ? 0xFFFFFFFFu : 0u;
        e.one[c] = v && s ? 0xFFFFFFFFu : 0u;
        e.written[c] = v || s || r.scalarDestRelative ? 0xFFFFFFFFu : 0u;
        if (e.written[c] != 0) e.writtenMask |= static_cast<uint8_t>(1u << c);
    }
}

void MicrocodeInterpreter::decodeFetch(const uint32_t words[3], FetchRecord& r) {
    FetchInstruction f;
    std::memcpy(f.words, words, sizeof f.words);
    const uint32_t opcode = f.get(FETCH_OPCODE);
    r.opcode = static_cast<uint8_t>(opcode);
    r.vertex = opcode == 0;
    r.gradient = opcode == FETCH_GETGRADIENT;
    r.known = r.vertex || isTextureFetchOpcode(opcode);
    if (!r.known) return;
    const bool vertex = r.vertex;
    r.predicated = f.get(vertex ? VFETCH_PREDICATED : TFETCH_PREDICATED) != 0;
    r.predicateValue = f.get(vertex ? VFETCH_PREDICATE_VALUE : TFETCH_PREDICATE_VALUE) != 0;
    const uint32_t swizzle = f.get(vertex ? VFETCH_DEST_SWIZZLE : TFETCH_DEST_SWIZZLE);
    for (uint32_t c = 0; c < 4; ++c) {
        r.destSelects[c] = static_cast<uint8_t>((swizzle >> (3 * c)) & 7u);
        if (r.destSelects[c] == 6u && r.badSelectComponent < 0)
            r.badSelectComponent = static_cast<int8_t>(c);
    }
    r.writesNothing = (swizzle & 0xFFFu) == 0xFFFu;
    // Select 7 leaves its component (its lane is clear; the word it names
    // is never written), 4 and 5 read the 0.0 and 1.0 after the fetched
    // words.
    for (uint32_t c = 0; c < 4; ++c) {
        r.destLanes[c] = r.destSelects[c] == 7u ? 0u : 0xFFFFFFFFu;
        if (r.destSelects[c] > 5u) r.destSelects[c] = 0;
    }
    r.sourceRegister = static_cast<uint8_t>(f.get(FETCH_SOURCE_REGISTER));
    r.sourceRelative = f.get(FETCH_SOURCE_RELATIVE) != 0;
    r.destRegister = static_cast<uint8_t>(f.get(FETCH_DEST_REGISTER));
    r.destRelative = f.get(FETCH_DEST_RELATIVE) != 0;
    if (vertex) {
        VertexFetchRequest& q = r.vertexRequest;
        q.constantIndex = f.get(FETCH_CONSTANT_INDEX);
        q.constantSelect = f.get(VFETCH_CONSTANT_SELECT);
        r.sourceSelects[0] = static_cast<uint8_t>(f.get(VFETCH_SRC_SELECT));
        q.offset = f.get(VFETCH_OFFSET);
        q.stride = f.get(VFETCH_STRIDE);
        q.dataFormat = f.get(VFETCH_DATA_FORMAT);
        q.signedComponents = f.get(VFETCH_SIGNED) != 0;
        q.integerNumbers = f.get(VFETCH_INTEGER) != 0;
        q.indexModeOgl = f.get(VFETCH_INDEX_MODE_OGL) != 0;
        q.noIndexRound = f.get(VFETCH_NO_INDEX_ROUND) != 0;
        q.exponentAdjust = f.get(VFETCH_EXP_ADJUST);
        q.miniFetch = f.get(VFETCH_MINI_FETCH) != 0;
        q.fullCount = q.miniFetch ? 0 : f.get(VFETCH_FULL_COUNT) + 1;
    } else {
        TextureFetchRequest& q = r.textureRequest;
        q.opcode = opcode;
        q.samplerSlot = f.get(FETCH_CONSTANT_INDEX);
        r.sourceSelects[0] = static_cast<uint8_t>(f.get(TFETCH_SRC_SELECT_X));
        r.sourceSelects[1] = static_cast<uint8_t>(f.get(TFETCH_SRC_SELECT_Y));
        r.sourceSelects[2] = static_cast<uint8_t>(f.get(TFETCH_SRC_SELECT_Z));
        r.coordinatesInOrder =
            r.sourceSelects[0] == 0 && r.sourceSelects[1] == 1 && r.sourceSelects[2] == 2;
        q.unnormalised = f.get(TFETCH_UNNORMALIZED) != 0;
        q.magFilter = f.get(TFETCH_MAG_FILTER);
        q.minFilter = f.get(TFETCH_MIN_FILTER);
        q.mipFilter = f.get(TFETCH_MIP_FILTER);
        q.anisoFilter = f.get(TFETCH_ANISO_FILTER);
        q.arbFilter = f.get(TFETCH_ARB_FILTER);
        q.volumeMagFilter = f.get(TFETCH_VOL_MAG_FILTER);
        q.volumeMinFilter = f.get(TFETCH_VOL_MIN_FILTER);
        q.useComputedLod = f.get(TFETCH_USE_COMPUTED_LOD) != 0;
        q.registerLod = f.get(TFETCH_REG_LOD);
        q.registerGradients = f.get(TFETCH_USE_REG_GRADIENTS) != 0;
        q.centroid = f.get(TFETCH_NOT_CENTROID) == 0;
        q.offsets[0] = f.get(TFETCH_OFFSET_X);
        q.offsets[1] = f.get(TFETCH_OFFSET_Y);
        q.offsets[2] = f.get(TFETCH_OFFSET_Z);
    }
    r.destInOrder = true;
    for (uint32_t c = 0; c < 4; ++c)
        r.destInOrder = r.destInOrder && (r.destLanes[c] == 0 || r.destSelects[c] == c);
    r.plain = !r.gradient && !r.predicated && r.badSelectComponent < 0 && !r.writesNothing &&
              !r.sourceRelative && !r.destRelative;
}

// The steps of a run's inner loop are written apart for reading; inlined
// into the walk, the run's state stays in registers.
#define ALWAYS_INLINE [[gnu::always_inline]] inline

// Where a run is, for error messages: built into text only when a run
// fails, so that stepping costs no string work.
struct Site {
    const char* kind;
    uint32_t index;
    std::string text() const { return std::string(kind) + " " + std::to_string(index); }
};

// One run: the invocation's state and the walk.
struct MicrocodeInterpreter::Run {
    struct LoopFrame {
        int32_t remaining;  // iterations still to run, this one included
        int32_t index;      // aL
        int32_t step;
        int32_t count;   // the iterations it started with (the pass is count - remaining)
        uint32_t start;  // its LOOP_START
    };

    const MicrocodeInterpreter& owner;
    MicrocodeInvocation& inv;
    MicrocodeRunResult& result;
    const GpuConstants& constants;
    const uint32_t cfCount;  // control-flow instructions
    // The lane of a quad run (null for a lone invocation) and the gradient
    // fetches this run has taken.
    QuadLane* const lane;
    uint32_t gradientsTaken = 0;
    // The predicate, a0 and the kill flag, which the ALU's operations
    // with effects change in place (the kill flag goes to the result when
    // the run ends, however it ends).
    AluEffects fx;
    uint32_t previousScalar = FLOAT_ZERO;
    // The loop and call stacks: only the frames below their depth are
    // read, so they are not cleared when a run starts.
    LoopFrame loops[MAX_LOOP_DEPTH];
    uint32_t loopDepth = 0;
    uint32_t calls[MAX_CALL_DEPTH];
    uint32_t callDepth = 0;
    bool stopped = false;

    // The register, literal and constant files by SourceMode (the first
    // three modes), for the sources read without an address.
    const uint32_t (*files[3])[4];

    Run(const MicrocodeInterpreter& o, MicrocodeInvocation& i, MicrocodeRunResult& r,
        const GpuConstants& c, QuadLane* l)
        : owner(o),
          inv(i),
          result(r),
          constants(c),
          cfCount(o.cfCount_),
          lane(l),
          files{i.registers, c.literals, c.floats} {}

    static std::string unitText(uint32_t unit) { return Site{"instruction", unit}.text(); }

    bool fail(MicrocodeError error, const std::string& message) {
        if (!stopped) {
            stopped = true;
            result.error = error;
            result.message = message;
        }
        return false;
    }
    // The site goes by value, its two words in registers: the step that
    // stays inside the budget builds nothing.
    bool step(Site where) {
        if (++result.steps > owner.budget_) [[unlikely]]
            return budgetExceeded(where);
        return true;
    }
    [[gnu::cold, gnu::noinline]] bool budgetExceeded(Site where) {
        return fail(
            MicrocodeError::STEP_BUDGET_EXCEEDED,
            "step budget of " + std::to_string(owner.budget_) + " exceeded at " + where.text());
    }
    int32_t loopIndex() const { return loopDepth == 0 ? 0 : loops[loopDepth - 1].index; }

    // Control flow ----------------------------------------------------------

    bool targetInBlock(uint32_t target, MicrocodeError error, uint32_t pc, const char* what) {
        if (target < cfCount) return true;
        return fail(error, std::string(what) + " at control flow " + std::to_string(pc) +
                               " targets " + std::to_string(target) + ", past the " +
                               std::to_string(cfCount) + " control-flow instructions");
    }

    // The walk: each control-flow instruction runs and answers the next
    // one, or STOP once the program ended or the run failed.
    static constexpr uint32_t STOP = ~0u;

    ALWAYS_INLINE void walk() {
        for (uint32_t pc = 0; pc != STOP;) {
            if (pc >= cfCount) [[unlikely]] {
                fail(MicrocodeError::RAN_PAST_CONTROL_FLOW,
                     "control flow ran past its last instruction (" + std::to_string(cfCount) +
                         ") without EXEC_END");
                return;
            }
            if (!step(Site{"control flow", pc})) return;
            const CfRecord& cf = owner.controlFlow_[pc];
            pc = cf.condition != CfCondition::NOT_EXEC ? exec(cf, pc)
                 : cf.passes                           ? pc + 1
                                                       : runControlFlow(cf, pc);
        }
    }

    // Any control-flow instruction but an exec.
    [[gnu::noinline]] uint32_t runControlFlow(const CfRecord& cf, uint32_t pc) {
        switch (cf.opcode) {
            case CF_NOP: return pc + 1;
            case CF_ALLOC:
                if (cf.target == ALLOC_MEMORY) result.memoryExports.emplace_back();
                return pc + 1;
            case CF_LOOP_START: return loopStart(cf, pc);
            case CF_LOOP_END: return loopEnd(cf, pc);
            case CF_CALL: return call(cf, pc);
            case CF_RETURN: return returnFromCall(pc);
            case CF_JUMP: return jump(cf, pc);
            default:
                fail(MicrocodeError::UNKNOWN_CF_OPCODE,
                     "unknown control-flow opcode " + std::to_string(cf.opcode) +
                         " at control flow " + std::to_string(pc));
                return STOP;
        }
    }

    // An exec runs its clause when its condition holds; an exec that ends
    // the program ends it either way.
    ALWAYS_INLINE uint32_t exec(const CfRecord& cf, uint32_t pc) {
        bool runs = true;
        if (cf.condition == CfCondition::BOOLEAN)
            runs = constants.bools[cf.constantIndex] == cf.sense;
        else if (cf.condition == CfCondition::PREDICATE)
            runs = fx.predicate == cf.sense;
        if (runs && !runClause(cf, pc)) return STOP;
        return cf.endsProgram ? STOP : pc + 1;
    }

    uint32_t loopStart(const CfRecord& cf, uint32_t pc) {
        const uint32_t after = cf.target;
        const LoopConstant& loop = constants.loops[cf.constantIndex];
        if (after > cfCount) {
            fail(MicrocodeError::LOOP_ADDRESS_OUT_OF_RANGE,
                 "loop at control flow " + std::to_string(pc) + " ends at " +
                     std::to_string(after) + ", past the control-flow block");
            return STOP;
        }
        if (loop.count <= 0) return after;
        if (loopDepth == MAX_LOOP_DEPTH) {
            fail(MicrocodeError::LOOP_STACK_OVERFLOW, "loop at control flow " + std::to_string(pc) +
                                                          " nests deeper than " +
                                                          std::to_string(MAX_LOOP_DEPTH));
            return STOP;
        }
        loops[loopDepth++] = {loop.count, loop.start, loop.step, loop.count, pc};
        return pc + 1;
    }

    // A loop end goes back to the loop's start while iterations remain and
    // no predicated break leaves it.
    uint32_t loopEnd(const CfRecord& cf, uint32_t pc) {
        if (loopDepth == 0) {
            fail(MicrocodeError::LOOP_END_WITHOUT_START,
                 "loop end at control flow " + std::to_string(pc) + " outside any loop");
            return STOP;
        }
        const uint32_t start = cf.target;
        if (!targetInBlock(start, MicrocodeError::LOOP_ADDRESS_OUT_OF_RANGE, pc, "loop end"))
            return STOP;
        LoopFrame& frame = loops[loopDepth - 1];
        const bool breaks = cf.flag && fx.predicate == cf.sense;
        if (!breaks && --frame.remaining > 0) {
            frame.index = static_cast<int32_t>(static_cast<uint32_t>(frame.index) +
                                               static_cast<uint32_t>(frame.step));
            return start;
        }
        --loopDepth;
        return pc + 1;
    }

    uint32_t call(const CfRecord& cf, uint32_t pc) {
        const uint32_t target = cf.target;
        if (!targetInBlock(target, MicrocodeError::CALL_OUT_OF_RANGE, pc, "call")) return STOP;
        if (callDepth == MAX_CALL_DEPTH) {
            fail(MicrocodeError::CALL_STACK_OVERFLOW, "call at control flow " + std::to_string(pc) +
                                                          " nests deeper than " +
                                                          std::to_string(MAX_CALL_DEPTH));
            return STOP;
        }
        calls[callDepth++] = pc + 1;
        return target;
    }

    uint32_t returnFromCall(uint32_t pc) {
        if (callDepth == 0) {
            fail(MicrocodeError::RETURN_WITHOUT_CALL,
                 "return at control flow " + std::to_string(pc) + " outside any call");
            return STOP;
        }
        return calls[--callDepth];
    }

    uint32_t jump(const CfRecord& cf, uint32_t pc) {
        const bool taken = cf.flag || constants.bools[cf.constantIndex] == cf.sense;
        if (!taken) return pc + 1;
        if (!targetInBlock(cf.target, MicrocodeError::JUMP_OUT_OF_RANGE, pc, "jump")) return STOP;
        return cf.target;
    }

    // Clauses ---------------------------------------------------------------

    ALWAYS_INLINE bool runClause(const CfRecord& cf, uint32_t pc) {
        const uint32_t count = cf.count;
        if (count == 0) return true;
        if (!cf.clauseInBlock) [[unlikely]]
            return clauseOutOfRange(cf, pc);
        const uint32_t address = cf.target;
        const uint32_t serialize = cf.serialize;
        const AluRecord* alu = owner.alu_.data() + cf.firstUnit;
        const FetchRecord* fetches = owner.fetches_.data() + cf.firstUnit;
        // A clause that fits in what is left of the budget takes its steps
        // at once (given back for the instructions a stop leaves unrun);
        // otherwise each instruction takes its own.
        if (result.steps + count > owner.budget_) [[unlikely]]
            return runClauseStepwise(alu, fetches, address, count, serialize);
        // Its ALU instructions are counted at once too, likewise given back.
        result.steps += count;
        result.aluInstructions += cf.aluCount;
        for (uint32_t i = 0; i < count; ++i) {
            if (!runUnit(alu[i], fetches[i], address + i, serialize >> (2 * i))) [[unlikely]] {
                giveBackUnrun(count, serialize, i);
                return false;
            }
        }
        return true;
    }
    // The steps and ALU instructions counted for the units after `stop`
    // of a clause that stopped there.
    [[gnu::cold, gnu::noinline]] void giveBackUnrun(uint32_t count, uint32_t serialize,
                                                    uint32_t stop) {
        result.steps -= count - 1 - stop;
        for (uint32_t i = stop + 1; i < count; ++i)
            if (((serialize >> (2 * i)) & 1u) == 0) --result.aluInstructions;
    }
    [[gnu::cold, gnu::noinline]] bool clauseOutOfRange(const CfRecord& cf, uint32_t pc) {
        const uint32_t address = cf.target, count = cf.count, unitCount = owner.unitCount_;
        return fail(MicrocodeError::CLAUSE_OUT_OF_RANGE,
                    std::string(cfName(cf.opcode)) + " at control flow " + std::to_string(pc) +
                        " reads instructions " + std::to_string(address) + "-" +
                        std::to_string(address + count - 1) + ", outside the ALU/fetch block (" +
                        std::to_string(cfCount / 2) + "-" + std::to_string(unitCount - 1) + ")");
    }

    // One unit of a clause, a fetch when its serialize bit (bit 0 of
    // `serialize`) is set, else an ALU instruction.
    ALWAYS_INLINE bool runUnit(const AluRecord& alu, const FetchRecord& fetch, uint32_t unit,
                               uint32_t serialize) {
        if ((serialize & 1u) != 0) return runFetch(fetch, unit);
        return runAlu(alu);
    }
    [[gnu::noinline]] bool runClauseStepwise(const AluRecord* alu, const FetchRecord* fetches,
                                             uint32_t address, uint32_t count, uint32_t serialize) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!step(Site{"instruction", address + i})) return false;
            if (((serialize >> (2 * i)) & 1u) == 0) ++result.aluInstructions;
            if (!runUnit(alu[i], fetches[i], address + i, serialize >> (2 * i))) return false;
        }
        return true;
    }

    // Registers and constants ----------------------------------------------

    bool registerIndex(uint32_t number, bool relative, uint32_t unit, uint32_t* out) {
        if (!relative) [[likely]] {
            *out = number;  // a 6-bit field: always inside the file
            return true;
        }
        return relativeRegister(number, unit, out);
    }
    [[gnu::noinline]] bool relativeRegister(uint32_t number, uint32_t unit, uint32_t* out) {
        const int64_t n = static_cast<int64_t>(number) + loopIndex();
        if (n < 0 || n >= GENERAL_REGISTER_COUNT)
            return fail(MicrocodeError::REGISTER_OUT_OF_RANGE,
                        "register " + std::to_string(number) + "+aL = " + std::to_string(n) +
                            " at " + unitText(unit) + " is outside the register file");
        *out = static_cast<uint32_t>(n);
        return true;
    }

    // ALU -----------------------------------------------------------------------

    // A source read through its swizzle and modifiers into v.
    bool readSource(const SourceRecord& s, uint32_t unit, Word4& v) {
        const uint32_t* base;
        switch (s.mode) {
            case SourceMode::REGISTER: base = inv.registers[s.index]; break;
            case SourceMode::REGISTER_RELATIVE: {
                uint32_t r;
                if (!registerIndex(s.index, true, unit, &r)) return false;
                base = inv.registers[r];
                break;
            }
            case SourceMode::LITERAL: base = constants.literals[s.index]; break;
            case SourceMode::CONSTANT: base = constants.floats[s.index]; break;
            case SourceMode::CONSTANT_RELATIVE_A0:
            case SourceMode::CONSTANT_RELATIVE_LOOP:
            default: {
                const int64_t index =
                    static_cast<int64_t>(s.index) +
                    (s.mode == SourceMode::CONSTANT_RELATIVE_A0 ? fx.a0 : loopIndex());
                if (index < 0 || index >= FLOAT_CONSTANT_COUNT)
                    return fail(MicrocodeError::CONSTANT_OUT_OF_RANGE,
                                "constant " + std::to_string(s.index) +
                                    " relative = " + std::to_string(index) + " at " +
                                    unitText(unit) + " is outside the constant file");
                base = constants.floats[index];
                break;
            }
        }
        swizzled(base, s, v);
        return true;
    }
    // The four words at `base` through the source's swizzle and sign
    // masks.
    static void swizzled(const uint32_t* base, const SourceRecord& s, Word4& v) {
        Word4 w;
        switch (s.swizzle) {
            case Swizzle::PLAIN: std::memcpy(&v, base, sizeof v); return;
            case Swizzle::REPLICATE: {
                const uint32_t x = base[s.select[0]];
                w = Word4{x, x, x, x};
                break;
            }
            case Swizzle::GENERAL:
            default:
                w = Word4{base[s.select[0]], base[s.select[1]], base[s.select[2]],
                          base[s.select[3]]};
                break;
        }
        v = (w & s.keepMask) ^ s.flipMask;
    }

    // The components of `value` whose lane is all ones replace those of
    // `reg`, the four at once.
    static void blend(uint32_t reg[4], const Word4& value, const uint32_t lanes[4]) {
        Word4 r, l;
        std::memcpy(&r, reg, sizeof r);
        std::memcpy(&l, lanes, sizeof l);
        r = (r & ~l) | (value & l);
        std::memcpy(reg, &r, sizeof r);
    }

    // One ALU instruction, in four phases: its predicate, the source reads,
    // the two halves' operations, and the writes.
    // The instruction number of an ALU record, for error messages: the
    // records start at the first instruction after the control flow.
    uint32_t unitOf(const AluRecord& a) const {
        return static_cast<uint32_t>(&a - owner.alu_.data()) + cfCount / 2;
    }

    // The ALU path takes no instruction number: only its failures need one,
    // and they work it out from the record.
    bool runAlu(const AluRecord& a) {
        if (a.gated) [[unlikely]] {
            if (a.badOpcode) return unknownAluOpcode(a);
            if (fx.predicate != (a.predicateMode == 3)) return true;
        }
        // Every source is read before anything is written; one that no half
        // reads is 0.0.
        Word4 src[3];
        if (!readSources(a, src)) return false;
        // The operations change the predicate and a0 in place: nothing
        // after them reads either before the next instruction.
        Word4 vresult{};
        uint32_t sresult = FLOAT_ZERO;
        operate(a, src, vresult, sresult);
        if (!writeResults(a, vresult, sresult)) return false;
        if (a.scalarRuns) previousScalar = sresult;
        return true;
    }

    [[gnu::cold, gnu::noinline]] bool unknownAluOpcode(const AluRecord& a) {
        const uint32_t unit = unitOf(a);
        if (a.vop >= VECTOR_OPCODE_COUNT)
            return fail(MicrocodeError::UNKNOWN_ALU_OPCODE,
                        "unknown vector opcode " + std::to_string(a.vop) + " at " + unitText(unit));
        return fail(MicrocodeError::UNKNOWN_ALU_OPCODE,
                    "unknown scalar opcode " + std::to_string(a.sop) + " at " + unitText(unit));
    }

    // The sources the running halves read, each into its slot of `src`,
    // and 0.0 in the slots of the others.
    ALWAYS_INLINE bool readSources(const AluRecord& a, Word4 src[3]) {
        return readOne(a, 1u, a.sources[0], src[0]) && readOne(a, 2u, a.sources[1], src[1]) &&
               readOne(a, 4u, a.sources[2], src[2]);
    }
    ALWAYS_INLINE bool readOne(const AluRecord& a, uint32_t bit, const SourceRecord& s, Word4& v) {
        if ((a.reads & bit) == 0) {
            v = Word4{};
            return true;
        }
        if (s.direct) [[likely]] {
            swizzled(files[static_cast<uint32_t>(s.mode)][s.index], s, v);
            return true;
        }
        return readSource(s, unitOf(a), v);
    }

    // The vector half on A, B and C, the scalar half on C at its w and x
    // selects (or a constant form's constant and packed register), each
    // clamped when its clamp bit is set.
    // Without effects both running halves have their functions.
    ALWAYS_INLINE void operate(const AluRecord& a, const Word4 src[3], Word4& vresult,
                               uint32_t& sresult) {
        if (a.effects) [[unlikely]]
            return operateWithEffects(a, src, vresult, sresult, fx);
        if (a.vectorRuns) {
            a.vectorFunction(a.vmask, src, vresult);
            if (a.vectorClamp) vresult = saturateLanes(vresult);
        }
        if (a.scalarRuns) {
            const uint32_t second =
                a.constantForm ? inv.registers[a.packedRegister][a.packedSelect] : src[2][0];
            sresult = a.scalarFunction(src[2][3], second, previousScalar);
            if (a.scalarClamp) sresult = saturate(sresult);
        }
    }
    [[gnu::noinline]] void operateWithEffects(const AluRecord& a, const Word4 src[3],
                                              Word4& vresult, uint32_t& sresult,
                                              AluEffects& effects) {
        if (a.vectorRuns) {
            if (a.vectorFunction != nullptr) {
                a.vectorFunction(a.vmask, src, vresult);
            } else {
                uint32_t s[3][4], v[4];
                std::memcpy(s, src, sizeof s);
                vectorOperation(a.vop, s[0], s[1], s[2], v, effects);
                std::memcpy(&vresult, v, sizeof v);
            }
            if (a.vectorClamp) vresult = saturateLanes(vresult);
        }
        if (a.scalarRuns) {
            const uint32_t second =
                a.constantForm ? inv.registers[a.packedRegister][a.packedSelect] : src[2][0];
            sresult = a.scalarFunction != nullptr
                          ? a.scalarFunction(src[2][3], second, previousScalar)
                          : scalarOperation(a.sop, src[2][3], second, previousScalar, effects);
            if (a.scalarClamp) sresult = saturate(sresult);
        }
    }

    bool writeResults(const AluRecord& a, const Word4& vresult, uint32_t sresult) {
        if (a.exporting) {
            writeExport(a, vresult, sresult);
            return true;
        }
        if (a.vmask != 0) {
            uint32_t r = a.vectorDest;
            if (a.vectorDestRelative && !relativeRegister(a.vectorDest, unitOf(a), &r))
                return false;
            blend(inv.registers[r], vresult, a.vectorLanes);
        }
        if (a.scalarRuns && a.smask != 0) {
            uint32_t r = a.scalarDest;
            if (a.scalarDestRelative && !relativeRegister(a.scalarDest, unitOf(a), &r))
                return false;
            blend(inv.registers[r], Word4{sresult, sresult, sresult, sresult}, a.scalarLanes);
        }
        return true;
    }

    // An export accumulates into the record of its number, made at its
    // first write; the memory exports' address and data also into the open
    // memory export.
    void writeExport(const AluRecord& a, const Word4& vresult, uint32_t sresult) {
        const uint32_t number = a.vectorDest;
        ExportValue* e = nullptr;
        for (ExportValue& x : result.exports)
            if (x.number == number) e = &x;
        if (e == nullptr) {
            if (result.exports.empty()) result.exports.reserve(owner.exportNumbers_);
            result.exports.push_back(ExportValue{});
            e = &result.exports.back();
            e->number = number;
        }
        // Each component takes the vector result, the scalar result, 1.0
        // (both masks) or 0.0 (neither, when the others are zeroed).
        const Word4 words = (vresult & a.exportLanes.vector) |
                            (Word4{sresult, sresult, sresult, sresult} & a.exportLanes.scalar) |
                            (Word4{FLOAT_ONE, FLOAT_ONE, FLOAT_ONE, FLOAT_ONE} & a.exportLanes.one);
        writeExportComponents(*e, a.exportLanes, words);
        if ((number == MEMORY_ADDRESS_EXPORT || number == MEMORY_DATA_EXPORT) &&
            !result.memoryExports.empty()) {
            MemoryExport& m = result.memoryExports.back();
            ExportValue& part = number == MEMORY_ADDRESS_EXPORT ? m.address : m.data;
            part.number = number;
            writeExportComponents(part, a.exportLanes, words);
        }
    }

    static void writeExportComponents(ExportValue& e, const ExportLanes& lanes,
                                      const Word4& words) {
        Word4 old;
        std::memcpy(&old, e.words, sizeof old);
        old = (old & ~lanes.written) | words;
        std::memcpy(e.words, &old, sizeof old);
        e.written |= lanes.writtenMask;
    }

    // Fetches -----------------------------------------------------------------

    // One fetch, in three phases: its checks, the request to the backend's
    // callback, and the write through the destination swizzle.
    ALWAYS_INLINE bool runFetch(const FetchRecord& f, uint32_t unit) {
        if (f.plain) [[likely]]
            return runPlainFetch(f, unit);
        return runOtherFetch(f, unit);
    }

    // The common fetch: the callback's words straight through the
    // destination swizzle.
    ALWAYS_INLINE bool runPlainFetch(const FetchRecord& f, uint32_t unit) {
        uint32_t fetched[6] = {0, 0, 0, 0, FLOAT_ZERO, FLOAT_ONE};
        const uint32_t* source = inv.registers[f.sourceRegister];
        if (!(f.vertex ? fetchVertex(f, source, unit, fetched)
                       : sampleTexture(f, source, unit, fetched))) [[unlikely]]
            return false;
        Word4 value;
        if (f.destInOrder) [[likely]]
            std::memcpy(&value, fetched, sizeof value);
        else
            value = Word4{fetched[f.destSelects[0]], fetched[f.destSelects[1]],
                          fetched[f.destSelects[2]], fetched[f.destSelects[3]]};
        blend(inv.registers[f.destRegister], value, f.destLanes);
        return true;
    }

    [[gnu::noinline]] bool runOtherFetch(const FetchRecord& f, uint32_t unit) {
        if (!f.known)
            return fail(
                MicrocodeError::UNKNOWN_FETCH_OPCODE,
                "unknown fetch opcode " + std::to_string(f.opcode) + " at " + unitText(unit));
        // A gradient fetch the predicate turns off still lends the quad the
        // lane's values (the quad runs it as a whole); only its write is
        // left out.
        const bool off = f.predicated && fx.predicate != f.predicateValue;
        if (off && !f.gradient) return true;
        if (f.badSelectComponent >= 0)
            return fail(MicrocodeError::BAD_FETCH_SWIZZLE,
                        "destination select 6 in component " +
                            std::to_string(f.badSelectComponent) + " at " + unitText(unit));
        uint32_t s;
        if (!registerIndex(f.sourceRegister, f.sourceRelative, unit, &s)) return false;
        // The fetched words, then 0.0 and 1.0 for destination selects 4 and 5.
        uint32_t fetched[6] = {0, 0, 0, 0, FLOAT_ZERO, FLOAT_ONE};
        if (!(f.vertex     ? fetchVertex(f, inv.registers[s], unit, fetched)
              : f.gradient ? takeGradient(f, inv.registers[s], unit, !off, fetched)
                           : sampleTexture(f, inv.registers[s], unit, fetched)))
            return false;
        if (f.writesNothing || off) return true;
        uint32_t d;
        if (!registerIndex(f.destRegister, f.destRelative, unit, &d)) return false;
        const Word4 value{fetched[f.destSelects[0]], fetched[f.destSelects[1]],
                          fetched[f.destSelects[2]], fetched[f.destSelects[3]]};
        blend(inv.registers[d], value, f.destLanes);
        return true;
    }

    ALWAYS_INLINE bool fetchVertex(const FetchRecord& f, const uint32_t* source, uint32_t unit,
                                   uint32_t fetched[4]) {
        if (owner.fetchSource_ == nullptr) [[unlikely]]
            return noFetchSource(unit);
        VertexFetchRequest q = f.vertexRequest;
        q.index = source[f.sourceSelects[0]];
        if (!owner.fetchSource_->fetchVertex(q, fetched)) [[unlikely]]
            return fetchSourceRefused(unit);
        return true;
    }
    [[gnu::cold, gnu::noinline]] bool noFetchSource(uint32_t unit) {
        return fail(MicrocodeError::NO_FETCH_SOURCE,
                    "vertex fetch at " + unitText(unit) + " without a fetch source");
    }
    [[gnu::cold, gnu::noinline]] bool fetchSourceRefused(uint32_t unit) {
        return fail(MicrocodeError::FETCH_FAILED,
                    "the fetch source refused the vertex fetch at " + unitText(unit));
    }

    // A gradient fetch answers from the gradients the quad run computed so
    // far; at the first one without a result the lane keeps the values it
    // asks the gradient of (and whether it writes the result) and stops, for
    // the quad run to compute it.
    bool takeGradient(const FetchRecord& f, const uint32_t* source, uint32_t unit, bool on,
                      uint32_t fetched[4]) {
        if (lane == nullptr)
            return fail(MicrocodeError::UNSUPPORTED_OPERATION,
                        "gradient fetch at " + unitText(unit) +
                            " in a lone invocation (gradients need the pixel's quad)");
        if (gradientsTaken < lane->gradients.size()) {
            std::memcpy(fetched, lane->gradients[gradientsTaken++].data(), 4 * sizeof(uint32_t));
            return true;
        }
        lane->waiting = true;
        lane->at.unit = unit;
        std::vector<uint32_t>& frames = lane->at.frames;
        frames.clear();
        for (uint32_t i = 0; i < loopDepth; ++i) {
            frames.push_back(loops[i].start);
            frames.push_back(static_cast<uint32_t>(loops[i].count - loops[i].remaining));
        }
        frames.push_back(CALL_FRAMES_FOLLOW);
        frames.insert(frames.end(), calls, calls + callDepth);
        lane->writes = on && !f.writesNothing;
        lane->values[0] = source[f.sourceSelects[0]];
        lane->values[1] = source[f.sourceSelects[1]];
        stopped = true;
        return false;
    }

    ALWAYS_INLINE bool sampleTexture(const FetchRecord& f, const uint32_t* source, uint32_t unit,
                                     uint32_t fetched[4]) {
        if (owner.sampler_ == nullptr) [[unlikely]]
            return noSampler(unit);
        // The coordinates in x, y, z order are the source register's own
        // words: the sampler reads them in place.
        uint32_t gathered[3];
        const uint32_t* coordinates = source;
        if (!f.coordinatesInOrder) {
            gathered[0] = source[f.sourceSelects[0]];
            gathered[1] = source[f.sourceSelects[1]];
            gathered[2] = source[f.sourceSelects[2]];
            coordinates = gathered;
        }
        if (!owner.sampler_->sample(f.textureRequest, coordinates, fetched)) [[unlikely]]
            return samplerRefused(unit);
        return true;
    }
    [[gnu::cold, gnu::noinline]] bool noSampler(uint32_t unit) {
        return fail(MicrocodeError::NO_FETCH_SOURCE,
                    "texture fetch at " + unitText(unit) + " without a sampler");
    }
    [[gnu::cold, gnu::noinline]] bool samplerRefused(uint32_t unit) {
        return fail(MicrocodeError::FETCH_FAILED,
                    "the sampler refused the texture fetch at " + unitText(unit));
    }
};

#undef ALWAYS_INLINE

MicrocodeRunResult MicrocodeInterpreter::run(MicrocodeInvocation& invocation) const {
    MicrocodeRunResult result;
    run(invocation, result);
    return result;
}

void MicrocodeInterpreter::run(MicrocodeInvocation& invocation, MicrocodeRunResult& result) const {
    runLane(invocation, result, nullptr);
}

void MicrocodeInterpreter::runLane(MicrocodeInvocation& invocation, MicrocodeRunResult& result,
                                   QuadLane* lane) const {
    result.error = MicrocodeError::NONE;
    result.message.clear();
    result.exports.clear();
    result.memoryExports.clear();
    result.killed = false;
    result.steps = 0;
    result.aluInstructions = 0;
    if (blockError_ != MicrocodeError::NONE) {
        result.error = blockError_;
        result.message = blockMessage_;
        return;
    }
    static const GpuConstants NO_CONSTANTS{};
    Run state(*this, invocation, result, constants_ != nullptr ? *constants_ : NO_CONSTANTS, lane);
    state.walk();
    result.killed = state.fx.killed;
}

const uint32_t* MicrocodeInterpreter::QuadLane::valuesAt(const QuadPoint& point) const {
    if (waiting && at == point) return values;
    for (const LentValues& l : lent)
        if (l.point == point) return l.values;
    return nullptr;
}

QuadRunResult MicrocodeInterpreter::runQuad(
    std::span<MicrocodeInvocation, QUAD_LANES> lanes) const {
    QuadRunResult out;
    MicrocodeInvocation start[QUAD_LANES];
    QuadLane state[QUAD_LANES];
    for (uint32_t i = 0; i < QUAD_LANES; ++i) start[i] = lanes[i];
    for (;;) {
        // Phase 1: every lane from its start, up to its first gradient
        // fetch without a result or to its end.
        uint32_t waiting = 0;
        for (uint32_t i = 0; i < QUAD_LANES; ++i) {
            lanes[i] = start[i];
            state[i].waiting = false;
            runLane(lanes[i], out.lanes[i], &state[i]);
            if (!out.lanes[i].ok()) return out;
            if (state[i].waiting) ++waiting;
        }
        out.gradientFetches = static_cast<uint32_t>(state[0].gradients.size());
        if (waiting == 0) return out;
        // Phase 2: a point where every lane waits or lent its values: the
        // gradients of the lanes waiting there (phase 3).
        const QuadPoint* point = nullptr;
        const uint32_t* values[QUAD_LANES] = {};
        for (uint32_t w = 0; w < QUAD_LANES && point == nullptr; ++w) {
            if (!state[w].waiting) continue;
            bool met = true;
            for (uint32_t i = 0; i < QUAD_LANES && met; ++i) {
                values[i] = state[i].valuesAt(state[w].at);
                met = values[i] != nullptr;
            }
            if (met) point = &state[w].at;
        }
        if (point == nullptr) {
            // Otherwise the lanes at a point where no waiting lane writes
            // through the fetch lend their values there and go on with a
            // gradient of no consequence (their neighbours catch up with
            // them, or end); with none of those the lanes that need a
            // gradient have none.
            const auto neededAt = [&](const QuadPoint& at) {
                for (const QuadLane& l : state)
                    if (l.waiting && l.writes && l.at == at) return true;
                return false;
            };
            bool advanced = false;
            for (QuadLane& l : state) {
                if (!l.waiting || neededAt(l.at)) continue;
                l.lent.push_back({l.at, {l.values[0], l.values[1]}});
                l.gradients.push_back({FLOAT_ZERO, FLOAT_ZERO, FLOAT_ZERO, FLOAT_ZERO});
                advanced = true;
            }
            if (advanced) continue;
            out.gradientUndefined = true;
            out.divergence = divergenceText(state);
            return out;
        }
        // Phase 3: each waiting lane's differences within its row of the
        // quad (right minus left) and its column (lower minus upper).
        std::array<uint32_t, 4> g[QUAD_LANES];
        for (uint32_t i = 0; i < QUAD_LANES; ++i) {
            const uint32_t rowStart = i & 2u, columnTop = i & 1u;
            for (uint32_t v = 0; v < 2; ++v) {
                const auto value = [&](uint32_t k) { return floatOf(values[k][v]); };
                g[i][2 * v] = wordOf(value(rowStart + 1) - value(rowStart));
                g[i][2 * v + 1] = wordOf(value(columnTop + 2) - value(columnTop));
            }
        }
        for (uint32_t i = 0; i < QUAD_LANES; ++i)
            if (state[i].waiting && state[i].at == *point) state[i].gradients.push_back(g[i]);
    }
}

// Where a quad's lanes part: the first lane that needs a gradient, and a
// lane that does not meet it.
std::string MicrocodeInterpreter::divergenceText(const QuadLane (&state)[QUAD_LANES]) {
    const auto at = [&](uint32_t k) {
        if (!state[k].waiting) return std::string("the end");
        std::string text = "gradient fetch " + std::to_string(state[k].gradients.size()) +
                           " at instruction " + std::to_string(state[k].at.unit);
        const std::vector<uint32_t>& frames = state[k].at.frames;
        for (size_t f = 0; f + 1 < frames.size() && frames[f] != CALL_FRAMES_FOLLOW; f += 2)
            text += ", pass " + std::to_string(frames[f + 1]) + " of the loop at control flow " +
                    std::to_string(frames[f]);
        return text;
    };
    uint32_t w = 0;
    while (w + 1 < QUAD_LANES && !(state[w].waiting && state[w].writes)) ++w;
    uint32_t i = 0;
    while (i + 1 < QUAD_LANES && state[i].valuesAt(state[w].at) != nullptr) ++i;
    return "lane " + std::to_string(w) + " reaches " + at(w) + ", lane " + std::to_string(i) +
           " reaches " + at(i);
}

std::vector<MicrocodeRunResult> MicrocodeInterpreter::runBatch(
    std::span<MicrocodeInvocation> invocations) const {
    std::vector<MicrocodeRunResult> results;
    results.reserve(invocations.size());
    for (MicrocodeInvocation& invocation : invocations) results.push_back(run(invocation));
    return results;
}

}  // namespace zel::gpu
