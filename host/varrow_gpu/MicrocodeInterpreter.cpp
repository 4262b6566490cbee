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

#include "compiler/backend/Microcode.h"
#include "compiler/backend/ShaderInfo.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/Opcode.h"
#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel::gpu {

namespace {

constexpr uint32_t FLOAT_ZERO = 0x00000000u;
constexpr uint32_t FLOAT_ONE = 0x3F800000u;
constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint32_t NO_IR_OPCODE = 0xFFFFFFFFu;
constexpr uint32_t OPERAND_RELATIVE_BIT = 0x40u;
constexpr uint32_t OPERAND_ABSOLUTE_BIT = 0x80u;
constexpr uint32_t LITERAL_INDEX_MASK = 0x3Fu;
constexpr int32_t ADDRESS_MIN = -256;
constexpr int32_t ADDRESS_MAX = 255;

// Saturate: clamp to [0, 1]; NaN gives +0.0, -0.0 stays -0.0.
uint32_t saturated(uint32_t value) {
    const float f = floatOf(value);
    if (!(f >= 0.0f)) return f < 0.0f || f != f ? FLOAT_ZERO : value;
    if (f > 1.0f) return FLOAT_ONE;
    return value;
}

// The IR opcode each hardware opcode encodes, from the back end's map: IR
// ids 17-49 are vector operations, 50-100 scalar ones.
struct OpcodeMaps {
    uint32_t vector[VECTOR_OPCODE_COUNT];
    uint32_t scalar[SCALAR_OPCODE_COUNT];
    OpcodeMaps() {
        for (uint32_t& v : vector) v = NO_IR_OPCODE;
        for (uint32_t& s : scalar) s = NO_IR_OPCODE;
        auto add = [this](uint32_t id, uint32_t code) {
            if (id >= 17 && id <= 49 && code < VECTOR_OPCODE_COUNT && vector[code] == NO_IR_OPCODE)
                vector[code] = id;
            if (id >= 50 && id <= 100 && code < SCALAR_OPCODE_COUNT && scalar[code] == NO_IR_OPCODE)
                scalar[code] = id;
        };
#define HARDWARE_OPCODE(id, code) add(static_cast<uint32_t>(id), static_cast<uint32_t>(code));
#include "compiler/backend/HardwareOpcodes.def"
#undef HARDWARE_OPCODE
    }
};

const OpcodeMaps& opcodeMaps() {
    static const OpcodeMaps maps;
    return maps;
}

// Scalar opcodes without an evaluation rule of their own that compute what
// another opcode's rule computes (as the IR interpreter reads them).
uint32_t evaluationAlias(uint32_t id) {
    switch (id) {
        case OP_MOV_S: return OP_MOV;
        case OP_MAX_S: return OP_MAX_V;
        case OP_MIN_S: return OP_MIN_V;
        case OP_FRAC_S: return OP_FRAC_V;
        case OP_TRUNC_S: return OP_TRUNC_V;
        case OP_FLOOR_S: return OP_FLOOR_V;
        default: return id;
    }
}

// The descriptor whose rule computes an IR opcode, or null. The opcode
// table is filled by the first compile; a process that has not compiled
// yet fills it here.
const OpcodeDescriptor* ruleDescriptor(uint32_t id) {
    if (id == NO_IR_OPCODE) return nullptr;
    if (OpcodeTable::find(OP_ADD_V) == nullptr) OpcodeTable::init();
    return OpcodeTable::find(evaluationAlias(id));
}

bool hasComponentRule(const OpcodeDescriptor* d) {
    return d != nullptr && d->overrides(OV_E) && opcodeHooks(d->opcodeId).evaluateComponent;
}
bool hasDotRule(const OpcodeDescriptor* d) {
    return d != nullptr && d->overrides(OV_D) && opcodeHooks(d->opcodeId).evaluateDotProduct;
}

// Scalar hardware opcodes.
enum ScalarOpcode : uint32_t {
    S_ADD = 0,
    S_ADD_PREV = 1,
    S_MUL = 2,
    S_MUL_PREV = 3,
    S_MUL_PREV2 = 4,
    S_MAX = 5,
    S_EXP_IEEE = 14,
    S_LOG_IEEE = 15,
    S_LOG_CLAMP = 16,
    S_RECIP_IEEE = 17,
    S_RECIP_CLAMP = 18,
    S_RECIP_FF = 19,
    S_RECIPSQ_IEEE = 20,
    S_RECIPSQ_CLAMP = 21,
    S_RECIPSQ_FF = 22,
    S_MOVA = 23,
    S_MOVA_FLOOR = 24,
    S_SUB = 25,
    S_SUB_PREV = 26,
    S_PRED_SETE = 27,
    S_PRED_SETNE = 28,
    S_PRED_SETGT = 29,
    S_PRED_SETGTE = 30,
    S_PRED_SET_INV = 31,
    S_PRED_SET_POP = 32,
    S_PRED_SET_CLR = 33,
    S_PRED_SET_RESTORE = 34,
    S_KILLE = 35,
    S_KILLGT = 36,
    S_KILLGTE = 37,
    S_KILLNE = 38,
    S_KILLONE = 39,
    S_SQRT_IEEE = 40,
    S_INVALID_41 = 41,
};

// Vector hardware opcodes without an IR rule.
enum VectorOpcode : uint32_t {
    V_CUBE = 18,
    V_MAX4 = 19,
    V_PRED_SETE_PUSH = 20,
    V_PRED_SETNE_PUSH = 21,
    V_PRED_SETGT_PUSH = 22,
    V_PRED_SETGTE_PUSH = 23,
    V_KILLE = 24,
    V_KILLGT = 25,
    V_KILLGTE = 26,
    V_KILLNE = 27,
    V_DST = 28,
    V_MOVA = 29,
};

// Scalar opcodes the interpreter computes itself when no IR rule does.
bool hasOwnScalarRule(uint32_t sop) {
    switch (sop) {
        case S_SUB:
        case 46:
        case 47:
        case S_ADD_PREV:
        case S_MUL_PREV:
        case S_SUB_PREV:
        case S_MUL_PREV2:
        case S_MOVA:
        case S_MOVA_FLOOR:
        case S_PRED_SETE:
        case S_PRED_SETNE:
        case S_PRED_SETGT:
        case S_PRED_SETGTE:
        case S_PRED_SET_INV:
        case S_PRED_SET_POP:
        case S_PRED_SET_CLR:
        case S_PRED_SET_RESTORE:
        case S_KILLE:
        case S_KILLGT:
        case S_KILLGTE:
        case S_KILLNE:
        case S_KILLONE: return true;
        default: return false;
    }
}

int32_t addressValue(float value, bool floorIt) {
    const double v = floorIt ? std::floor(static_cast<double>(value))
                             : std::floor(static_cast<double>(value) + 0.5);
    if (!(v >= ADDRESS_MIN)) return ADDRESS_MIN;  // NaN too
    if (v > ADDRESS_MAX) return ADDRESS_MAX;
    return static_cast<int32_t>(v);
}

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
}

void MicrocodeInterpreter::decodeAlu(const uint32_t words[3], AluRecord& r) {
    AluInstruction a;
    std::memcpy(a.words, words, sizeof a.words);
    const uint32_t vop = a.get(ALU_VECTOR_OPCODE);
    const uint32_t sop = a.get(ALU_SCALAR_OPCODE);
    r.vop = static_cast<uint8_t>(vop);
    r.sop = static_cast<uint8_t>(sop);
    r.badOpcode = vop >= VECTOR_OPCODE_COUNT || sop >= SCALAR_OPCODE_COUNT || sop == S_INVALID_41;
    if (r.badOpcode) return;
    r.predicateMode = static_cast<uint8_t>(a.get(ALU_PREDICATE));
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
            if ((byte & OPERAND_ABSOLUTE_BIT) != 0) s.keepMask = ~SIGN_BIT;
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
        if (a.get(*NEGATE[k]) != 0) s.flipMask = SIGN_BIT;
        for (uint32_t c = 0; c < 4; ++c)
            s.select[c] = static_cast<uint8_t>(swizzleSelect(swizzle, c));
    }

    // The rules of the two halves.
    const OpcodeDescriptor* d = ruleDescriptor(opcodeMaps().vector[vop]);
    r.vectorRule = d;
    if (hasDotRule(d)) {
        r.vectorKind = VectorKind::DOT_RULE;
        r.vectorDot = opcodeHooks(d->opcodeId).evaluateDotProduct;
    } else if (hasComponentRule(d)) {
        r.vectorKind = VectorKind::COMPONENT_RULE;
        r.vectorComponent = opcodeHooks(d->opcodeId).evaluateComponent;
    } else if (vop == V_MAX4 || (vop >= V_PRED_SETE_PUSH && vop <= V_MOVA)) {
        r.vectorKind = VectorKind::OWN_RULE;
    }
    uint32_t id = opcodeMaps().scalar[sop];
    // The register-and-constant forms as the emitter writes them.
    if (sop == 42 || sop == 43) id = OP_MUL_S;
    if (sop == 44 || sop == 45) id = OP_ADD_S;
    if (sop == 46 || sop == 47) id = OP_SUB_S;
    const OpcodeDescriptor* s = ruleDescriptor(id);
    r.scalarRule = s;
    if (hasComponentRule(s)) {
        r.scalarKind = ScalarKind::COMPONENT_RULE;
        r.scalarComponent = opcodeHooks(s->opcodeId).evaluateComponent;
    } else if (hasOwnScalarRule(sop)) {
        r.scalarKind = ScalarKind::OWN_RULE;
    }
}

void MicrocodeInterpreter::decodeFetch(const uint32_t words[3], FetchRecord& r) {
    FetchInstruction f;
    std::memcpy(f.words, words, sizeof f.words);
    const uint32_t opcode = f.get(FETCH_OPCODE);
    r.opcode = static_cast<uint8_t>(opcode);
    r.vertex = opcode == 0;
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
}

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
    };

    const MicrocodeInterpreter& owner;
    MicrocodeInvocation& inv;
    MicrocodeRunResult& result;
    const GpuConstants& constants;
    IrContext ctx{};
    const uint32_t cfCount;  // control-flow instructions
    bool predicate = false;
    uint32_t previousScalar = FLOAT_ZERO;
    int32_t a0 = 0;
    LoopFrame loops[MAX_LOOP_DEPTH] = {};
    uint32_t loopDepth = 0;
    uint32_t calls[MAX_CALL_DEPTH] = {};
    uint32_t callDepth = 0;
    bool stopped = false;

    Run(const MicrocodeInterpreter& o, MicrocodeInvocation& i, MicrocodeRunResult& r,
        const GpuConstants& c)
        : owner(o), inv(i), result(r), constants(c), cfCount(o.cfCount_) {}

    bool fail(MicrocodeError error, const std::string& message) {
        if (!stopped) {
            stopped = true;
            result.error = error;
            result.message = message;
        }
        return false;
    }
    bool step(const Site& where) {
        if (++result.steps > owner.budget_)
            return fail(
                MicrocodeError::STEP_BUDGET_EXCEEDED,
                "step budget of " + std::to_string(owner.budget_) + " exceeded at " + where.text());
        return true;
    }
    int32_t loopIndex() const { return loopDepth == 0 ? 0 : loops[loopDepth - 1].index; }

    // Control flow ----------------------------------------------------------

    bool targetInBlock(uint32_t target, MicrocodeError error, uint32_t pc, const char* what) {
        if (target < cfCount) return true;
        return fail(error, std::string(what) + " at control flow " + std::to_string(pc) +
                               " targets " + std::to_string(target) + ", past the " +
                               std::to_string(cfCount) + " control-flow instructions");
    }

    void walk() {
        uint32_t pc = 0;
        while (!stopped) {
            if (pc >= cfCount) {
                fail(MicrocodeError::RAN_PAST_CONTROL_FLOW,
                     "control flow ran past its last instruction (" + std::to_string(cfCount) +
                         ") without EXEC_END");
                return;
            }
            if (!step(Site{"control flow", pc})) return;
            const CfRecord& cf = owner.controlFlow_[pc];
            const uint32_t opcode = cf.opcode;
            uint32_t next = pc + 1;
            switch (opcode) {
                case CF_NOP: break;
                case CF_ALLOC:
                    if (cf.target == ALLOC_MEMORY) result.memoryExports.emplace_back();
                    break;
                case CF_EXEC:
                case CF_EXEC_END:
                case CF_EXEC_COND:
                case CF_COND_EXEC_END:
                case CF_COND_PRED_EXEC:
                case CF_COND_PRED_EXEC_END: {
                    bool runs = true;
                    if (opcode == CF_EXEC_COND || opcode == CF_COND_EXEC_END)
                        runs = constants.bools[cf.constantIndex] == cf.sense;
                    if (opcode == CF_COND_PRED_EXEC || opcode == CF_COND_PRED_EXEC_END)
                        runs = predicate == cf.sense;
                    if (runs && !runClause(cf, pc)) return;
                    if (opcode == CF_EXEC_END || opcode == CF_COND_EXEC_END ||
                        opcode == CF_COND_PRED_EXEC_END)
                        return;
                    break;
                }
                case CF_LOOP_START: {
                    const uint32_t after = cf.target;
                    const LoopConstant& loop = constants.loops[cf.constantIndex];
                    if (after > cfCount) {
                        fail(MicrocodeError::LOOP_ADDRESS_OUT_OF_RANGE,
                             "loop at control flow " + std::to_string(pc) + " ends at " +
                                 std::to_string(after) + ", past the control-flow block");
                        return;
                    }
                    if (loop.count <= 0) {
                        next = after;
                        break;
                    }
                    if (loopDepth == MAX_LOOP_DEPTH) {
                        fail(MicrocodeError::LOOP_STACK_OVERFLOW,
                             "loop at control flow " + std::to_string(pc) + " nests deeper than " +
                                 std::to_string(MAX_LOOP_DEPTH));
                        return;
                    }
                    loops[loopDepth++] = {loop.count, loop.start, loop.step};
                    break;
                }
                case CF_LOOP_END: {
                    if (loopDepth == 0) {
                        fail(
                            MicrocodeError::LOOP_END_WITHOUT_START,
                            "loop end at control flow " + std::to_string(pc) + " outside any loop");
                        return;
                    }
                    const uint32_t start = cf.target;
                    if (!targetInBlock(start, MicrocodeError::LOOP_ADDRESS_OUT_OF_RANGE, pc,
                                       "loop end"))
                        return;
                    LoopFrame& frame = loops[loopDepth - 1];
                    const bool breaks = cf.flag && predicate == cf.sense;
                    if (!breaks && --frame.remaining > 0) {
                        frame.index = static_cast<int32_t>(static_cast<uint32_t>(frame.index) +
                                                           static_cast<uint32_t>(frame.step));
                        next = start;
                    } else {
                        --loopDepth;
                    }
                    break;
                }
                case CF_CALL: {
                    const uint32_t target = cf.target;
                    if (!targetInBlock(target, MicrocodeError::CALL_OUT_OF_RANGE, pc, "call"))
                        return;
                    if (callDepth == MAX_CALL_DEPTH) {
                        fail(MicrocodeError::CALL_STACK_OVERFLOW,
                             "call at control flow " + std::to_string(pc) + " nests deeper than " +
                                 std::to_string(MAX_CALL_DEPTH));
                        return;
                    }
                    calls[callDepth++] = pc + 1;
                    next = target;
                    break;
                }
                case CF_RETURN:
                    if (callDepth == 0) {
                        fail(MicrocodeError::RETURN_WITHOUT_CALL,
                             "return at control flow " + std::to_string(pc) + " outside any call");
                        return;
                    }
                    next = calls[--callDepth];
                    break;
                case CF_JUMP: {
                    const uint32_t target = cf.target;
                    const bool taken = cf.flag || constants.bools[cf.constantIndex] == cf.sense;
                    if (taken) {
                        if (!targetInBlock(target, MicrocodeError::JUMP_OUT_OF_RANGE, pc, "jump"))
                            return;
                        next = target;
                    }
                    break;
                }
                default:
                    fail(MicrocodeError::UNKNOWN_CF_OPCODE,
                         "unknown control-flow opcode " + std::to_string(opcode) +
                             " at control flow " + std::to_string(pc));
                    return;
            }
            pc = next;
        }
    }

    // Clauses ---------------------------------------------------------------

    bool runClause(const CfRecord& cf, uint32_t pc) {
        const uint32_t address = cf.target;
        const uint32_t count = cf.count;
        const uint32_t serialize = cf.serialize;
        const uint32_t unitCount = owner.unitCount_;
        if (count == 0) return true;
        if (address < cfCount / 2 || address + count > unitCount) {
            return fail(MicrocodeError::CLAUSE_OUT_OF_RANGE,
                        std::string(cfName(cf.opcode)) + " at control flow " + std::to_string(pc) +
                            " reads instructions " + std::to_string(address) + "-" +
                            std::to_string(address + count - 1) +
                            ", outside the ALU/fetch block (" + std::to_string(cfCount / 2) + "-" +
                            std::to_string(unitCount - 1) + ")");
        }
        const uint32_t first = address - cfCount / 2;
        for (uint32_t i = 0; i < count && !stopped; ++i) {
            const uint32_t unit = address + i;
            const Site where{"instruction", unit};
            if (!step(where)) return false;
            const bool fetch = ((serialize >> (2 * i)) & 1u) != 0;
            if (fetch) {
                runFetch(owner.fetches_[first + i], where);
            } else {
                ++result.aluInstructions;
                runAlu(owner.alu_[first + i], where);
            }
        }
        return !stopped;
    }

    // Registers and constants ----------------------------------------------

    bool registerIndex(uint32_t number, bool relative, const Site& where, uint32_t* out) {
        if (!relative) {
            *out = number;  // a 6-bit field: always inside the file
            return true;
        }
        const int64_t n = static_cast<int64_t>(number) + loopIndex();
        if (n < 0 || n >= GENERAL_REGISTER_COUNT)
            return fail(MicrocodeError::REGISTER_OUT_OF_RANGE,
                        "register " + std::to_string(number) + "+aL = " + std::to_string(n) +
                            " at " + where.text() + " is outside the register file");
        *out = static_cast<uint32_t>(n);
        return true;
    }

    // ALU -----------------------------------------------------------------------

    // A source read through its swizzle and modifiers into v.
    bool readSource(const SourceRecord& s, const Site& where, uint32_t v[4]) {
        const uint32_t* base;
        switch (s.mode) {
            case SourceMode::REGISTER: base = inv.registers[s.index]; break;
            case SourceMode::REGISTER_RELATIVE: {
                uint32_t r;
                if (!registerIndex(s.index, true, where, &r)) return false;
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
                    (s.mode == SourceMode::CONSTANT_RELATIVE_A0 ? a0 : loopIndex());
                if (index < 0 || index >= FLOAT_CONSTANT_COUNT)
                    return fail(MicrocodeError::CONSTANT_OUT_OF_RANGE,
                                "constant " + std::to_string(s.index) +
                                    " relative = " + std::to_string(index) + " at " + where.text() +
                                    " is outside the constant file");
                base = constants.floats[index];
                break;
            }
        }
        swizzled(base, s, v);
        return true;
    }
    static void swizzled(const uint32_t* base, const SourceRecord& s, uint32_t v[4]) {
        for (uint32_t c = 0; c < 4; ++c) v[c] = (base[s.select[c]] & s.keepMask) ^ s.flipMask;
    }

    bool runAlu(const AluRecord& a, const Site& where) {
        if (a.badOpcode) {
            if (a.vop >= VECTOR_OPCODE_COUNT)
                return fail(
                    MicrocodeError::UNKNOWN_ALU_OPCODE,
                    "unknown vector opcode " + std::to_string(a.vop) + " at " + where.text());
            return fail(MicrocodeError::UNKNOWN_ALU_OPCODE,
                        "unknown scalar opcode " + std::to_string(a.sop) + " at " + where.text());
        }
        const uint32_t mode = a.predicateMode;
        if (mode >= 2 && predicate != (mode == 3)) return true;

        // Every source is read before anything is written.
        uint32_t src[3][4] = {};
        for (uint32_t k = 0; k < 3; ++k) {
            const SourceRecord& s = a.sources[k];
            if (!s.used) continue;
            if (s.mode == SourceMode::REGISTER)
                swizzled(inv.registers[s.index], s, src[k]);
            else if (!readSource(s, where, src[k]))
                return false;
        }
        uint32_t packed = 0;
        if (a.scalarRuns && a.constantForm)
            packed = inv.registers[a.packedRegister][a.packedSelect];

        bool newPredicate = predicate;
        int32_t newA0 = a0;
        uint32_t vresult[4] = {};
        uint32_t sresult = FLOAT_ZERO;
        if (a.vectorRuns && !vectorOperation(a, src, vresult, &newPredicate, &newA0, where))
            return false;
        if (a.scalarRuns) {
            const uint32_t first = src[2][3];
            const uint32_t second = a.constantForm ? packed : src[2][0];
            if (!scalarOperation(a, first, second, &sresult, &newPredicate, &newA0, where))
                return false;
        }
        if (a.vectorClamp)
            for (uint32_t& w : vresult) w = saturated(w);
        if (a.scalarClamp) sresult = saturated(sresult);

        // Writes.
        const uint32_t vmask = a.vmask;
        const uint32_t smask = a.smask;
        if (a.exporting) {
            writeExport(a.vectorDest, vmask, smask, a.scalarDestRelative, vresult, sresult);
        } else {
            if (vmask != 0) {
                uint32_t r;
                if (!registerIndex(a.vectorDest, a.vectorDestRelative, where, &r)) return false;
                for (uint32_t c = 0; c < 4; ++c)
                    if ((vmask >> c) & 1u) inv.registers[r][c] = vresult[c];
            }
            if (a.scalarRuns && smask != 0) {
                uint32_t r;
                if (!registerIndex(a.scalarDest, a.scalarDestRelative, where, &r)) return false;
                for (uint32_t c = 0; c < 4; ++c)
                    if ((smask >> c) & 1u) inv.registers[r][c] = sresult;
            }
        }
        if (a.scalarRuns) previousScalar = sresult;
        predicate = newPredicate;
        a0 = newA0;
        return true;
    }

    void writeExport(uint32_t number, uint32_t vmask, uint32_t smask, bool zeroOthers,
                     const uint32_t vresult[4], uint32_t sresult) {
        ExportValue* e = nullptr;
        for (ExportValue& x : result.exports)
            if (x.number == number) e = &x;
        if (e == nullptr) {
            result.exports.push_back(ExportValue{});
            e = &result.exports.back();
            e->number = number;
        }
        writeExportComponents(*e, vmask, smask, zeroOthers, vresult, sresult);
        if ((number == MEMORY_ADDRESS_EXPORT || number == MEMORY_DATA_EXPORT) &&
            !result.memoryExports.empty()) {
            MemoryExport& m = result.memoryExports.back();
            ExportValue& part = number == MEMORY_ADDRESS_EXPORT ? m.address : m.data;
            part.number = number;
            writeExportComponents(part, vmask, smask, zeroOthers, vresult, sresult);
        }
    }

    static void writeExportComponents(ExportValue& e, uint32_t vmask, uint32_t smask,
                                      bool zeroOthers, const uint32_t vresult[4],
                                      uint32_t sresult) {
        for (uint32_t c = 0; c < 4; ++c) {
            const bool v = ((vmask >> c) & 1u) != 0;
            const bool s = ((smask >> c) & 1u) != 0;
            uint32_t word;
            if (v && s)
                word = FLOAT_ONE;
            else if (v)
                word = vresult[c];
            else if (s)
                word = sresult;
            else if (zeroOthers)
                word = FLOAT_ZERO;
            else
                continue;
            e.words[c] = word;
            e.written |= static_cast<uint8_t>(1u << c);
        }
    }

    // One value of an IR rule: false when the rule gives none.
    bool evaluate(const OpcodeDescriptor* d, ComponentRule rule, const uint32_t record[4],
                  uint32_t* out) {
        uint32_t word = UNKNOWN_COMPONENT_VALUE;
        if (!rule(*d, &word, record, ctx)) return false;
        *out = word;
        return true;
    }

    bool vectorOperation(const AluRecord& a, const uint32_t src[3][4], uint32_t out[4],
                         bool* newPredicate, int32_t* newA0, const Site& where) {
        const uint32_t vop = a.vop;
        switch (a.vectorKind) {
            case VectorKind::DOT_RULE: {
                // The hardware adds source C's x; the rule takes it as z.
                const uint32_t third[4] = {0, 0, src[2][0], 0};
                uint32_t word = UNKNOWN_COMPONENT_VALUE;
                a.vectorDot(*a.vectorRule, &word, src[0], src[1], third, ctx);
                for (uint32_t c = 0; c < 4; ++c) out[c] = word;
                return true;
            }
            case VectorKind::COMPONENT_RULE:
                // The rules are pure, so a component that no write or
                // export takes is not computed.
                for (uint32_t c = 0; c < 4; ++c) {
                    if (((a.vmask >> c) & 1u) == 0) continue;
                    const uint32_t record[4] = {0, src[0][c], src[1][c], src[2][c]};
                    if (!evaluate(a.vectorRule, a.vectorComponent, record, &out[c]))
                        out[c] = unfoldedComponent(a.vectorRule->opcodeId, src[0][c]);
                }
                return true;
            case VectorKind::UNSUPPORTED:
                return fail(MicrocodeError::UNSUPPORTED_OPERATION,
                            std::string("vector operation ") + VECTOR_OPERATIONS[vop].name +
                                " at " + where.text() + " is not modelled");
            case VectorKind::OWN_RULE: break;
        }
        const float ax = floatOf(src[0][0]);
        switch (vop) {
            case V_MAX4: {
                const OpcodeDescriptor* max = ruleDescriptor(OP_MAX_V);
                uint32_t m = src[0][0];
                for (uint32_t c = 1; c < 4; ++c) {
                    const uint32_t record[4] = {0, m, src[0][c], 0};
                    uint32_t word = UNKNOWN_COMPONENT_VALUE;
                    if (evaluateComponent(*max, &word, record, ctx)) m = word;
                }
                for (uint32_t c = 0; c < 4; ++c) out[c] = m;
                return true;
            }
            case V_PRED_SETE_PUSH:
            case V_PRED_SETNE_PUSH:
            case V_PRED_SETGT_PUSH:
            case V_PRED_SETGTE_PUSH: {
                const float b = floatOf(src[1][0]);
                const bool holds = vop == V_PRED_SETE_PUSH    ? b == 0.0f
                                   : vop == V_PRED_SETNE_PUSH ? b != 0.0f
                                   : vop == V_PRED_SETGT_PUSH ? b > 0.0f
                                                              : b >= 0.0f;
                uint32_t word;
                if (ax == 0.0f && holds) {
                    word = FLOAT_ZERO;
                    *newPredicate = true;
                } else {
                    word = ax == 0.0f ? FLOAT_ONE : wordOf(ax + 1.0f);
                    *newPredicate = false;
                }
                for (uint32_t c = 0; c < 4; ++c) out[c] = word;
                return true;
            }
            case V_KILLE:
            case V_KILLGT:
            case V_KILLGTE:
            case V_KILLNE: {
                bool kills = false;
                for (uint32_t c = 0; c < 4; ++c) {
                    const float x = floatOf(src[0][c]);
                    kills |= vop == V_KILLE     ? x == 0.0f
                             : vop == V_KILLGT  ? x > 0.0f
                             : vop == V_KILLGTE ? x >= 0.0f
                                                : x != 0.0f;
                }
                result.killed |= kills;
                for (uint32_t c = 0; c < 4; ++c) out[c] = kills ? FLOAT_ONE : FLOAT_ZERO;
                return true;
            }
            case V_DST:
                out[0] = FLOAT_ONE;
                out[1] = wordOf(floatOf(src[0][1]) * floatOf(src[1][1]));
                out[2] = src[0][2];
                out[3] = src[1][3];
                return true;
            case V_MOVA:
            default:
                *newA0 = addressValue(ax, false);
                for (uint32_t c = 0; c < 4; ++c) out[c] = src[0][c];
                return true;
        }
    }

    bool scalarOperation(const AluRecord& r, uint32_t a, uint32_t b, uint32_t* out,
                         bool* newPredicate, int32_t* newA0, const Site& where) {
        const uint32_t sop = r.sop;
        if (r.scalarKind == ScalarKind::COMPONENT_RULE) {
            const uint32_t record[4] = {0, a, b, UNKNOWN_COMPONENT_VALUE};
            if (!evaluate(r.scalarRule, r.scalarComponent, record, out))
                *out = unfoldedComponent(r.scalarRule->opcodeId, a);
            return true;
        }
        const float x = floatOf(a);
        const float y = floatOf(b);
        const float ps = floatOf(previousScalar);
        auto predicateSet = [&](bool holds) {
            *newPredicate = holds;
            *out = holds ? FLOAT_ZERO : FLOAT_ONE;
            return true;
        };
        auto kill = [&](bool kills) {
            result.killed |= kills;
            *out = kills ? FLOAT_ONE : FLOAT_ZERO;
            return true;
        };
        switch (sop) {
            case S_SUB:
            case 46:
            case 47: *out = wordOf(x - y); return true;
            case S_ADD_PREV: *out = wordOf(x + ps); return true;
            case S_MUL_PREV: *out = wordOf(x * ps); return true;
            case S_SUB_PREV: *out = wordOf(x - ps); return true;
            case S_MUL_PREV2:
                *out = ps == -std::numeric_limits<float>::infinity() || ps != ps || !(y > 0.0f)
                           ? wordOf(-FLT_MAX)
                           : wordOf(x * ps);
                return true;
            case S_MOVA:
            case S_MOVA_FLOOR:
                *newA0 = addressValue(x, sop == S_MOVA_FLOOR);
                *out = a;
                return true;
            case S_PRED_SETE: return predicateSet(x == 0.0f);
            case S_PRED_SETNE: return predicateSet(x != 0.0f);
            case S_PRED_SETGT: return predicateSet(x > 0.0f);
            case S_PRED_SETGTE: return predicateSet(x >= 0.0f);
            case S_PRED_SET_INV:
                if (x == 1.0f) return predicateSet(true);
                *newPredicate = false;
                *out = x == 0.0f ? FLOAT_ONE : a;
                return true;
            case S_PRED_SET_POP: {
                const float v = x - 1.0f;
                if (v <= 0.0f) return predicateSet(true);
                *newPredicate = false;
                *out = wordOf(v);
                return true;
            }
            case S_PRED_SET_CLR:
                *newPredicate = false;
                *out = wordOf(FLT_MAX);
                return true;
            case S_PRED_SET_RESTORE:
                *newPredicate = x == 0.0f;
                *out = a;
                return true;
            case S_KILLE: return kill(x == 0.0f);
            case S_KILLGT: return kill(x > 0.0f);
            case S_KILLGTE: return kill(x >= 0.0f);
            case S_KILLNE: return kill(x != 0.0f);
            case S_KILLONE: return kill(x == 1.0f);
            default:
                return fail(MicrocodeError::UNSUPPORTED_OPERATION,
                            std::string("scalar operation ") + SCALAR_OPERATIONS[sop].name +
                                " at " + where.text() + " is not modelled");
        }
    }

    // Fetches -----------------------------------------------------------------

    bool runFetch(const FetchRecord& f, const Site& where) {
        if (!f.known)
            return fail(MicrocodeError::UNKNOWN_FETCH_OPCODE,
                        "unknown fetch opcode " + std::to_string(f.opcode) + " at " + where.text());
        if (f.predicated && predicate != f.predicateValue) return true;
        if (f.badSelectComponent >= 0)
            return fail(MicrocodeError::BAD_FETCH_SWIZZLE,
                        "destination select 6 in component " +
                            std::to_string(f.badSelectComponent) + " at " + where.text());
        uint32_t s;
        if (!registerIndex(f.sourceRegister, f.sourceRelative, where, &s)) return false;
        const uint32_t* source = inv.registers[s];
        uint32_t fetched[4] = {};
        if (f.vertex) {
            if (owner.fetchSource_ == nullptr)
                return fail(MicrocodeError::NO_FETCH_SOURCE,
                            "vertex fetch at " + where.text() + " without a fetch source");
            VertexFetchRequest q = f.vertexRequest;
            q.index = source[f.sourceSelects[0]];
            if (!owner.fetchSource_->fetchVertex(q, fetched))
                return fail(MicrocodeError::FETCH_FAILED,
                            "the fetch source refused the vertex fetch at " + where.text());
        } else {
            if (owner.sampler_ == nullptr)
                return fail(MicrocodeError::NO_FETCH_SOURCE,
                            "texture fetch at " + where.text() + " without a sampler");
            TextureFetchRequest q = f.textureRequest;
            for (uint32_t c = 0; c < 3; ++c) q.coordinates[c] = source[f.sourceSelects[c]];
            if (!owner.sampler_->sample(q, fetched))
                return fail(MicrocodeError::FETCH_FAILED,
                            "the sampler refused the texture fetch at " + where.text());
        }
        if (f.writesNothing) return true;
        uint32_t d;
        if (!registerIndex(f.destRegister, f.destRelative, where, &d)) return false;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t select = f.destSelects[c];
            if (select == 7) continue;
            inv.registers[d][c] = select < 4    ? fetched[select]
                                  : select == 4 ? FLOAT_ZERO
                                                : FLOAT_ONE;
        }
        return true;
    }
};

MicrocodeRunResult MicrocodeInterpreter::run(MicrocodeInvocation& invocation) const {
    MicrocodeRunResult result;
    if (blockError_ != MicrocodeError::NONE) {
        result.error = blockError_;
        result.message = blockMessage_;
        return result;
    }
    static const GpuConstants NO_CONSTANTS{};
    Run state(*this, invocation, result, constants_ != nullptr ? *constants_ : NO_CONSTANTS);
    state.walk();
    return result;
}

std::vector<MicrocodeRunResult> MicrocodeInterpreter::runBatch(
    std::span<MicrocodeInvocation> invocations) const {
    std::vector<MicrocodeRunResult> results;
    results.reserve(invocations.size());
    for (MicrocodeInvocation& invocation : invocations) results.push_back(run(invocation));
    return results;
}

}  // namespace zel::gpu
