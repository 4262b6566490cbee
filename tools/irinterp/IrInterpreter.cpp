// IR interpreter: walks a program's blocks from ENTRY to EXIT and computes
// every instruction's result component by component with the opcodes' own
// evaluation hooks.
//
// One run keeps its values in a State: the result of every executed
// instruction (linked form reads them through the operands' definitions)
// and the current value of every IL register (register form reads and
// writes them by kind and number). Reads of unwritten components are
// reported once per read and make the reading result's component
// unwritten, so one missing value is reported where it is read and not again
// in everything computed from it.
#include "tools/irinterp/IrInterpreter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/UsedComponents.h"

namespace zel {

namespace {

constexpr uint32_t UNKNOWN = UNKNOWN_COMPONENT_VALUE;
constexpr uint32_t FLOAT_ZERO = 0x00000000u;
constexpr uint32_t FLOAT_ONE = 0x3F800000u;
constexpr uint32_t SIGN_BIT = 0x80000000u;
// A call value (OP_CALL_VALUE, in a CALL_BLOCK) carries a value the
// subroutine made out of it: it copies that value as the call returns.
constexpr uint32_t CATEGORY_CALL_VALUE = 46;

bool isNaNWord(uint32_t w) { return (w & ~SIGN_BIT) > 0x7F800000u; }

// Swizzle bytes beyond the components: an import default of 0.0 or 1.0.
constexpr uint8_t SWIZZLE_DEFAULT_ZERO = 5;
constexpr uint8_t SWIZZLE_DEFAULT_ONE = 6;

float floatOf(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}
uint32_t wordOf(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

bool isDeclarationCategory(uint32_t category) {
    return (category >= 31 && category <= 35) || category == 45;
}
bool isFetchCategory(uint32_t category) {
    return category == 20 || category == 36 || category == 37 || category == 38;
}
bool isConditionCategory(uint32_t category) {
    return category == CATEGORY_IF || category == CATEGORY_IF_REG || category == CATEGORY_IF_CMP;
}
// Exports and instructions that write an output register directly (flag
// 0x2: direct output writes, and the memory-export address and data writes
// of ADDR and MEM, which keep their destination as well).
bool writesOutput(const IrInstruction& in) {
    return in.category() == CATEGORY_EXPORT || (in.flags[0] & INSTR_OUTPUT_WRITE) != 0;
}
// Moves and MIX carry components; an unwritten one they carry is reported
// where something uses it, not where it is copied.
bool carriesComponents(uint32_t category) {
    return category == CATEGORY_MOVE || category == CATEGORY_MIX || category == CATEGORY_CALL_VALUE;
}

// Opcodes without an evaluation rule of their own that compute per
// component what another opcode's rule computes.
uint32_t evaluationAlias(uint32_t opcode) {
    switch (opcode) {
        case OP_MOV_S: return OP_MOV;
        case OP_MAX_S: return OP_MAX_V;
        case OP_MIN_S: return OP_MIN_V;
        case OP_FLOOR_S: return OP_FLOOR_V;
        case OP_FRAC_S: return OP_FRAC_V;
        case OP_TRUNC_S: return OP_TRUNC_V;
        case OP_CALL_VALUE: return OP_MOV;
        default: return opcode;
    }
}

// The address-register loads the scheduler puts in front of a relative
// constant read: a0 gets the source rounded to an integer, half up
// (MOVAv, MOVAs: floor(a + 0.5)) or down (MOVA_FLOORs: floor(a)), clamped
// to the register's range [-256, 255]; NaN gives -256. Its value in the IR
// is that integer as a float word, which the read it feeds takes as its
// index (floored again, which keeps it). The vector load computes each
// channel from its own source position; the hardware's a0 is the first.
constexpr double ADDRESS_MIN = -256.0;
constexpr double ADDRESS_MAX = 255.0;
bool hasOwnRule(uint32_t opcode) {
    return opcode == OP_MOVA_FLOOR_S || opcode == OP_MOVA_S || opcode == OP_MOVA_V;
}
uint32_t addressWord(uint32_t opcode, uint32_t a) {
    const double x = static_cast<double>(floatOf(a));
    // x + 0.5 is exact in double for every float x.
    const double integral = opcode == OP_MOVA_FLOOR_S ? std::floor(x) : std::floor(x + 0.5);
    double clamped = integral;
    if (!(integral >= ADDRESS_MIN))
        clamped = ADDRESS_MIN;  // below the range, -inf and NaN
    else if (integral > ADDRESS_MAX)
        clamped = ADDRESS_MAX;
    // The register holds an integer: index 0 is +0.0 (floor(-0.0) is -0.0).
    if (clamped == 0.0) clamped = 0.0;
    return wordOf(static_cast<float>(clamped));
}

bool hasComponentRule(const OpcodeDescriptor& d) {
    return d.overrides(OV_E) && opcodeHooks(d.opcodeId).evaluateComponent != nullptr;
}
bool hasDotRule(const OpcodeDescriptor& d) {
    return d.overrides(OV_D) && opcodeHooks(d.opcodeId).evaluateDotProduct != nullptr;
}

std::string registerName(uint32_t kind, int32_t number) {
    if (kind >= REGISTER_TYPE_NONE) return "none" + std::to_string(number);
    return RegisterTypeTable::name(kind) + std::to_string(number);
}

std::string describe(const IrInstruction& in) {
    return "%" + std::to_string(in.id) + " " + in.descriptor->name();
}

const char COMPONENT_NAMES[] = "xyzw";

// The interpreter's own output shift, saturate and compare (and its word
// conversions above): the opcode rules have theirs in
// compiler/opcodes/RewriteSupport.cpp and FloatWords.h. These copies are
// kept apart on purpose: the interpreter is the check of the rules, so it
// must not share their code, or a fault in a shared helper would hide on
// both sides of the comparison.

// Output shift: a multiply by 2^code in single precision.
uint32_t shifted(uint32_t value, int32_t code) {
    if (code == 0) return value;
    float scale = 1.0f;
    for (int32_t k = 0; k < code && k < 32; ++k) scale *= 2.0f;
    for (int32_t k = 0; k > code && k > -32; --k) scale *= 0.5f;
    return wordOf(floatOf(value) * scale);
}

// Saturate: clamp to [0, 1]; NaN gives +0.0, -0.0 stays -0.0.
uint32_t saturated(uint32_t value) {
    const float f = floatOf(value);
    if (!(f >= 0.0f)) return f < 0.0f || f != f ? FLOAT_ZERO : value;
    if (f > 1.0f) return FLOAT_ONE;
    return value;
}

// The if conditions' compare codes: 0-5 compare floats (equal, not equal,
// greater, greater or equal, less, less or equal), 6 and 7 compare words.
bool compareByCode(uint32_t code, uint32_t a, uint32_t b, bool* known) {
    const float x = floatOf(a);
    const float y = floatOf(b);
    *known = true;
    switch (code) {
        case 0: return x == y;
        case 1: return x != y;
        case 2: return x > y;
        case 3: return x >= y;
        case 4: return x < y;
        case 5: return x <= y;
        case 6: return a == b;
        case 7: return a != b;
        default: *known = false; return false;
    }
}

// Kill instructions: descriptor categories 7 (scalar) and 11 (vector).
bool isKillCategory(uint32_t category) { return category == 7 || category == 11; }

// Whether a kill's test holds for one channel: `a` and `b` are its two
// sources (scalar kills have one; b is then unused). False with *known
// cleared for an opcode that is no kill.
bool killTestHolds(uint32_t opcode, uint32_t a, uint32_t b, bool* known) {
    const float x = floatOf(a);
    const float y = floatOf(b);
    const auto sa = static_cast<int32_t>(a);
    const auto sb = static_cast<int32_t>(b);
    *known = true;
    switch (opcode) {
        case OP_KILLE_V: return x == y;
        case OP_KILLGT_V: return x > y;
        case OP_KILLGTE_V: return x >= y;
        case OP_KILLNE_V: return x != y;
        case OP_211:
        case OP_213: return sa > sb;
        case OP_212:
        case OP_214: return sa >= sb;
        case OP_221: return a == b;
        case OP_222: return a != b;
        case OP_KILLE_S: return x == 0.0f;
        case OP_KILLGT_S: return x > 0.0f;
        case OP_KILLGTE_S: return x >= 0.0f;
        case OP_KILLNE_S: return x != 0.0f;
        case OP_KILLONE_S: return x == 1.0f;
        default: *known = false; return false;
    }
}

using RegisterKey = std::pair<uint32_t, int32_t>;

// How a read went: a value, a component nothing wrote (not reported: a
// silent read), or a component whose absence is already reported.
enum ReadStatus { READ_VALUE, READ_UNWRITTEN, READ_REPORTED };

void setComponent(InterpreterValue& v, int c, uint32_t word) {
    v.words[c] = word;
    v.written |= static_cast<uint8_t>(1u << c);
}
void markReported(InterpreterValue& v, int c) { v.reported |= static_cast<uint8_t>(1u << c); }
// A read's outcome into component c of v.
void takeRead(InterpreterValue& v, int c, ReadStatus status, uint32_t word) {
    if (status == READ_VALUE)
        setComponent(v, c, word);
    else if (status == READ_REPORTED)
        markReported(v, c);
}

}  // namespace

// One run's values and the walk over the blocks.
struct IrInterpreter::State {
    State(const IrInterpreter& interpreter, const IrProgram& p, IrContext& c, InterpreterResult& r)
        : owner(interpreter), program(p), ctx(c), result(r), linked(p.isLinked()) {
        for (const auto& [instruction, value] : owner.leaves_) leaves[instruction] = value;
        for (const auto& [key, value] : owner.inputs_) inputs[key] = value;
    }

    struct LoopState {
        int64_t remaining;  // iterations still to start; -1 runs until a BREAK
        uint32_t counter;
        uint32_t step;
        uint64_t pass = 0;  // passes started before this one
    };

    const IrInterpreter& owner;
    const IrProgram& program;
    IrContext& ctx;
    InterpreterResult& result;
    const bool linked;
    bool failed = false;
    size_t gradientsTaken = 0;  // gradient fetches run (quad lanes)
    std::unordered_map<const IrInstruction*, InterpreterValue> leaves;
    std::map<RegisterKey, InterpreterValue> inputs;
    // Results by instruction (both forms) and IL registers (register form).
    std::unordered_map<const IrInstruction*, InterpreterValue> values;
    std::map<RegisterKey, InterpreterValue> registers;
    std::unordered_map<const Block*, LoopState> loops;
    // Register form: the loop header whose counter each loop-index
    // register (CLI, VLI) follows (the header's OP_127 binds it).
    std::map<RegisterKey, const Block*> loopIndexRegisters;
    // Scratch memory: registers by (array number, element index).
    std::map<std::pair<int32_t, int64_t>, InterpreterValue> scratch;
    // The calls being run, innermost last.
    std::vector<const CallBlock*> calls;
    // Phis whose value is a loop index outside the loop that binds it (a
    // loop header's phi of the index on the way round an outer loop, an if
    // footer's phi of it behind the loop): the index has no value there.
    // Such a phi is not an error while nothing reads it; a read of it is.
    std::unordered_set<const IrInstruction*> unboundIndexPhis;
    // The loops being run, innermost last (a loop in a caller included):
    // the counter a loop-indexed output write follows is the innermost's.
    std::vector<const LoopHeaderBlock*> runningLoops;

    void fail(const std::string& why) {
        if (failed) return;
        failed = true;
        result.error = why;
    }
    bool step() {
        if (++result.steps > owner.budget_) {
            fail("step budget of " + std::to_string(owner.budget_) + " exceeded");
            return false;
        }
        return true;
    }

    // Values -----------------------------------------------------------------

    const InterpreterValue* findInput(uint32_t kind, int32_t number) const {
        auto it = inputs.find({kind, number});
        return it == inputs.end() ? nullptr : &it->second;
    }

    // A declaration's value: defined literal components, then the input of
    // its destination register, then the defaults its components import.
    InterpreterValue declarationValue(const IrInstruction& d) const {
        InterpreterValue v;
        const IrOperand& dst = d.operand(0);
        const InterpreterValue* input = findInput(dst.kind, dst.number);
        const bool literal = d.category() == 32;
        for (int c = 0; c < 4; ++c) {
            uint32_t word = UNKNOWN;
            bool has = false;
            if (literal && d.literalKind(c) == LITERAL_DRIVER_CONSTANT && owner.driverConstants_) {
                word = owner.driverConstants_(d.literalValue(c));
                has = true;
            } else if (literal && ((d.literalDefinedBits() >> c) & 1) != 0) {
                word = d.literalValue(c);
                has = true;
            } else if (input != nullptr && input->has(c)) {
                word = input->words[c];
                has = true;
            } else if (d.category() == 33 && d.componentImportMode(c) == 1) {
                word = FLOAT_ZERO;
                has = true;
            } else if (d.category() == 33 && d.componentImportMode(c) == 2) {
                word = FLOAT_ONE;
                has = true;
            }
            if (has) {
                v.words[c] = word;
                v.written |= static_cast<uint8_t>(1u << c);
            }
        }
        return v;
    }

    // The value an instruction produced (a leaf's fixed value; a declaration
    // not run yet is evaluated on the spot).
    InterpreterValue definitionValue(const IrInstruction* d) {
        auto leaf = leaves.find(d);
        if (leaf != leaves.end()) return leaf->second;
        auto it = values.find(d);
        if (it != values.end()) {
            if (d->category() == CATEGORY_PHI && it->second.written != 0xF)
                return withEarlierPhiParts(*d, it->second);
            return it->second;
        }
        if (isDeclarationCategory(d->category())) {
            InterpreterValue v = declarationValue(*d);
            values[d] = v;
            return v;
        }
        return InterpreterValue{};
    }

    // A phi split per component (the used-component analysis links each
    // part to the part of the next lower channel, skipping parts no longer
    // live): the channels part `phi` does not write come from those parts.
    InterpreterValue withEarlierPhiParts(const IrInstruction& phi, InterpreterValue v) {
        const IrPtrVector* links = program.workVectors[PHI_PART_LINK_VECTOR];
        const IrInstruction* part = &phi;
        for (int guard = 0; guard < 4 && links != nullptr && v.written != 0xF; ++guard) {
            do {
                part = part->id >= 0 && static_cast<uint32_t>(part->id) < links->size()
                           ? links->get<const IrInstruction>(static_cast<uint32_t>(part->id))
                           : nullptr;
            } while (part != nullptr && !part->isLive());
            if (part == nullptr) break;
            auto it = values.find(part);
            if (it == values.end()) break;
            for (int c = 0; c < 4; ++c)
                if (!v.has(c) && it->second.has(c)) {
                    v.words[c] = it->second.words[c];
                    v.written |= static_cast<uint8_t>(1u << c);
                }
        }
        return v;
    }

    // An IL register's value, made on first use from the inputs or the
    // program's default components.
    InterpreterValue& registerValue(uint32_t kind, int32_t number) {
        auto it = registers.find({kind, number});
        if (it != registers.end()) return it->second;
        InterpreterValue v;
        if (const InterpreterValue* input = findInput(kind, number)) {
            v = *input;
        } else {
            const uint32_t* defaults =
                kind == REGTYPE_R ? program.defaultComponents : program.otherDefaultComponents;
            for (int c = 0; c < 4; ++c) {
                if (defaults[c] == 1 || defaults[c] == 2) {
                    v.words[c] = defaults[c] == 1 ? FLOAT_ZERO : FLOAT_ONE;
                    v.written |= static_cast<uint8_t>(1u << c);
                }
            }
        }
        return registers.emplace(RegisterKey{kind, number}, v).first->second;
    }

    InterpreterValue operandValue(const IrInstruction& in, int i) {
        const IrOperand& op = in.operand(i);
        if (linked && op.definition != nullptr) {
            const IrInstruction* d = op.definition;
            if (unboundIndexPhis.count(d) != 0) {
                fail(describe(in) + " reads " + describe(*d) +
                     ", a loop index outside the loop that binds it");
                return InterpreterValue{};
            }
            if (d->opcode() == OP_127 && leaves.find(d) == leaves.end()) {
                return loopIndexedRead(in, i, d->owner, d->operand(0).kind);
            }
            return definitionValue(d);
        }
        if (op.kind >= REGISTER_TYPE_NONE) return InterpreterValue{};
        if (op.kind == REGTYPE_CLI || op.kind == REGTYPE_VLI) {
            auto bound = loopIndexRegisters.find({op.kind, op.number});
            return loopIndexedRead(
                in, i, bound == loopIndexRegisters.end() ? nullptr : bound->second, op.kind);
        }
        return registerValue(op.kind, op.number);
    }

    // A read through a loop-index register (register form: the CLI or VLI
    // register a loop header's OP_127 bound; linked form: that OP_127
    // itself): register c + counter, c the operand's companion value and
    // the counter that of the loop `header`, of the constants for a CLI
    // index, of the inputs (V, or the program's indexed input kind) for a
    // VLI index. The read fails outside that loop.
    InterpreterValue loopIndexedRead(const IrInstruction& in, int i, const Block* header,
                                     uint32_t indexKind) {
        const IrOperand& op = in.operand(i);
        const uint32_t indexed =
            indexKind == REGTYPE_VLI
                ? (program.indexedRegisterType != 0 ? program.indexedRegisterType : REGTYPE_V)
                : REGTYPE_C;
        auto state = header == nullptr ? loops.end() : loops.find(header);
        if (state == loops.end()) {
            fail(describe(in) + " reads " + registerName(op.kind, op.number) +
                 " outside the loop that binds it");
            return InterpreterValue{};
        }
        const int64_t number = static_cast<int64_t>(in.operandCompanionValue(i)) +
                               static_cast<int32_t>(state->second.counter);
        if (number < 0 || number > INT32_MAX) {
            fail(describe(in) + " reads register " + std::to_string(number) + " of kind " +
                 registerName(indexed, 0));
            return InterpreterValue{};
        }
        return registerValue(indexed, static_cast<int32_t>(number));
    }

    void reportUnwritten(const IrInstruction& in, int i, int component) {
        const IrOperand& op = in.operand(i);
        std::string what = linked && op.definition != nullptr
                               ? "%" + std::to_string(op.definition->id)
                               : registerName(op.kind, op.number);
        result.undefinedReads.push_back(describe(in) + " source " + std::to_string(i) + " reads " +
                                        what + "." + COMPONENT_NAMES[component] +
                                        ", which nothing wrote");
    }

    // Position p of source i through its swizzle, abs then negate when
    // `modifiers`. A component nothing wrote is reported when `report` (and
    // then counts as reported); one already reported is not reported again.
    ReadStatus readPosition(const IrInstruction& in, int i, int p, bool modifiers, bool report,
                            uint32_t* out) {
        const IrOperand& op = in.operand(i);
        const uint8_t s = selectorByte(op.selector, static_cast<uint32_t>(p));
        *out = UNKNOWN;
        uint32_t word;
        if (s < 4) {
            const InterpreterValue v = operandValue(in, i);
            if (!v.has(s)) {
                if (v.wasReported(s)) return READ_REPORTED;
                if (!report) return READ_UNWRITTEN;
                reportUnwritten(in, i, s);
                return READ_REPORTED;
            }
            word = v.words[s];
        } else if (s == SWIZZLE_DEFAULT_ZERO) {
            word = FLOAT_ZERO;
        } else if (s == SWIZZLE_DEFAULT_ONE) {
            word = FLOAT_ONE;
        } else {
            if (!report) return READ_UNWRITTEN;
            result.undefinedReads.push_back(describe(in) + " source " + std::to_string(i) +
                                            " position " + COMPONENT_NAMES[p] +
                                            " selects no component");
            return READ_REPORTED;
        }
        if (modifiers) {
            if (op.absolute()) word &= ~SIGN_BIT;
            if (op.negated()) word ^= SIGN_BIT;
        }
        *out = word;
        return READ_VALUE;
    }

    // Sources that take part in the computation (the previous-value operand
    // and sources beyond the fixed count do not).
    int computedSourceCount(const IrInstruction& in) const {
        int n = in.fixedSourceCount();
        const int own = in.hasPreviousValue() ? in.srcCount - 1 : in.srcCount;
        return n < own ? n : own;
    }

    void noValue(const IrInstruction& in, int c) {
        result.undefinedReads.push_back(describe(in) + " gives no value for component " +
                                        COMPONENT_NAMES[c]);
    }

    // Computations ---------------------------------------------------------
    // Each fills the channels whose mask byte is 0 (written plainly);
    // channels it cannot compute stay unwritten.

    InterpreterValue computeAlu(const IrInstruction& in) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        const OpcodeDescriptor& own = *in.descriptor;
        const int n = computedSourceCount(in);
        if (hasDotRule(own)) return computeDot(in, n);
        const OpcodeDescriptor* rule = &own;
        const bool ownRule = hasOwnRule(own.opcodeId);
        if (!ownRule && !hasComponentRule(own)) {
            uint32_t alias = evaluationAlias(own.opcodeId);
            // An index load of a value (not of an address register) copies
            // it: the copies of grouped input fetches. Reads through an
            // address register index a register file the walk does not keep.
            if (own.opcodeId == OP_INDEX_LOAD && in.srcCount >= 1 &&
                in.operand(1).kind != REGTYPE_A)
                alias = OP_MOV;
            const OpcodeDescriptor* d = alias != own.opcodeId ? OpcodeTable::find(alias) : nullptr;
            if (d == nullptr || !hasComponentRule(*d)) {
                fail("no evaluation rule for " + describe(in) + " (opcode " +
                     std::to_string(own.opcodeId) + ", category " + std::to_string(own.category) +
                     ")");
                return v;
            }
            rule = d;
        }
        if (n > 3) {
            fail(describe(in) + " has " + std::to_string(n) + " sources; evaluation takes three");
            return v;
        }
        // A scalar-unit opcode computes one value (source 1 at w, source 2 at
        // x, source 3 at z) for every written channel.
        const bool scalar = componentClass(own, in, ctx) == 1;
        const bool carries = carriesComponents(own.category);
        static constexpr int SCALAR_POSITIONS[4] = {0, 3, 0, 2};
        bool first = true;
        int firstChannel = 0;
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (scalar && !first) {
                if (v.has(firstChannel)) setComponent(v, c, v.words[firstChannel]);
                if (v.wasReported(firstChannel)) markReported(v, c);
                continue;
            }
            first = false;
            firstChannel = c;
            uint32_t record[4] = {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN};
            ReadStatus worst = READ_VALUE;
            for (int i = 1; i <= n; ++i) {
                const ReadStatus status = readPosition(in, i, scalar ? SCALAR_POSITIONS[i] : c,
                                                       true, !carries, &record[i]);
                if (status > worst) worst = status;
            }
            if (worst != READ_VALUE) {
                if (worst == READ_REPORTED) markReported(v, c);
                continue;
            }
            uint32_t word = UNKNOWN;
            if (ownRule) {
                setComponent(v, c, addressWord(own.opcodeId, record[1]));
            } else if (evaluateComponent(*rule, &word, record, ctx)) {
                setComponent(v, c, word);
            } else if (owner.hardwareValues_) {
                setComponent(v, c, unfoldedComponent(rule->opcodeId, record[1]));
            } else {
                noValue(in, c);
                markReported(v, c);
            }
        }
        return v;
    }

    // The lighting coefficients (opcode 49, one source on this target). With
    // x, y and w the source's positions 0, 1 and 3 (modifiers applied):
    // - positions 0 and 3: 1.0, whatever the source holds (the value
    //   constant folding gives them);
    // - position 1: x when x > 0.0, else +0.0 (so -0.0 and NaN give
    //   +0.0, as constant folding has it);
    // - position 2: as the back end's expansion computes it on the
    //   hardware: l = log2(y) as the hardware logarithm gives it (the
    //   single product of 1/ln 2 and ln y, each rounded from double; 0.0
    //   for 1.0, -inf for +-0.0, NaN below 0.0); p = -FLT_MAX when l is
    //   -inf or NaN or x is not above 0.0, else w * l in single; the result
    //   is 2^p in double, rounded to single. w is not limited: a large
    //   power gives +0.0 or +inf.
    InterpreterValue computeLighting(const IrInstruction& in) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        uint32_t inputs[4] = {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN};
        ReadStatus worst[4] = {READ_VALUE, READ_VALUE, READ_VALUE, READ_VALUE};
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (c == 0 || c == 3) {
                setComponent(v, c, FLOAT_ONE);
                continue;
            }
            bool known = true;
            for (const int p : {0, 1, 3}) {
                if (c == 1 && p != 0) break;
                if (inputs[p] == UNKNOWN && worst[p] == READ_VALUE)
                    worst[p] = readPosition(in, 1, p, true, true, &inputs[p]);
                if (worst[p] != READ_VALUE) known = false;
            }
            if (!known) {
                markReported(v, c);
                continue;
            }
            const float x = floatOf(inputs[0]);
            if (c == 1)
                setComponent(v, c, x > 0.0f ? inputs[0] : FLOAT_ZERO);
            else
                setComponent(v, c, lightingPower(x, floatOf(inputs[1]), floatOf(inputs[3])));
        }
        return v;
    }

    static uint32_t lightingPower(float x, float y, float w) {
        float l;
        if (y == 1.0f) {
            l = 0.0f;
        } else if (y > 0.0f) {
            const float k = static_cast<float>(1.0 / std::log(2.0));
            l = k * static_cast<float>(std::log(static_cast<double>(y)));
        } else {
            l = std::log2(y);  // -inf for +-0.0, NaN below
        }
        const float p = l == -INFINITY || l != l || !(x > 0.0f) ? -FLT_MAX : w * l;
        return wordOf(static_cast<float>(std::pow(2.0, static_cast<double>(p))));
    }

    // A kill: the test of every written channel (scalar kills: one test
    // of the scalar-unit source positions); the invocation is killed when
    // any test holds. The result is 1.0 in every written channel when the
    // kill fires, else 0.0.
    InterpreterValue computeKill(const IrInstruction& in) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        const bool scalar = componentClass(*in.descriptor, in, ctx) == 1;
        const int n = in.srcCount < 2 ? in.srcCount : 2;
        static constexpr int SCALAR_POSITIONS[3] = {0, 3, 0};
        bool fires = false;
        bool decided = true;
        bool tested = false;
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (scalar && tested) continue;
            tested = true;
            uint32_t words[3] = {UNKNOWN, FLOAT_ZERO, FLOAT_ZERO};
            bool complete = n >= 1;
            for (int i = 1; i <= n; ++i)
                complete &= readPosition(in, i, scalar ? SCALAR_POSITIONS[i] : c, true, true,
                                         &words[i]) == READ_VALUE;
            if (!complete) {
                decided = false;
                continue;
            }
            bool known;
            fires |= killTestHolds(in.opcode(), words[1], words[2], &known);
            if (!known) {
                fail("no kill test for " + describe(in));
                return v;
            }
        }
        if (fires && !result.killed) {
            result.killed = true;
            result.killedBy = describe(in);
        }
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (fires || decided)
                setComponent(v, c, fires ? FLOAT_ONE : FLOAT_ZERO);
            else
                markReported(v, c);
        }
        return v;
    }

    // A constant read through the address register: the index load's value
    // is constant register base + index, the base its companion value, the
    // index what source 1 selects at the load's written positions (each
    // written channel reads its own position, and all must select one
    // component: the used-component analysis leaves the others unused); an
    // integer word when byte 1 of per-channel word 0 is set, else a float
    // floored, after adding 0.5 when byte 0 is set (the bytes the
    // constant-index folding reads). An index that falls outside the
    // target's constant file stops the run; a load that writes nothing
    // reads nothing.
    InterpreterValue computeRelativeConstant(const IrInstruction& in) {
        const uint32_t mask = in.operand(0).selector;
        int position = -1;
        for (int c = 0; c < 4 && position < 0; ++c)
            if (selectorByte(mask, static_cast<uint32_t>(c)) == MASK_WRITTEN) position = c;
        if (position < 0) return InterpreterValue{};
        const uint32_t selected =
            selectorByte(in.operand(1).selector, static_cast<uint32_t>(position));
        for (int c = position + 1; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) == MASK_WRITTEN &&
                selectorByte(in.operand(1).selector, static_cast<uint32_t>(c)) != selected) {
                fail(describe(in) + " selects its index from more than one component");
                return InterpreterValue{};
            }
        }
        uint32_t word = UNKNOWN;
        const ReadStatus status = readPosition(in, 1, position, true, true, &word);
        if (status != READ_VALUE) return InterpreterValue{};
        int64_t index;
        if ((in.perChannel[0] & 0xff00u) != 0) {
            index = static_cast<int32_t>(word);
        } else {
            float f;
            std::memcpy(&f, &word, sizeof f);
            const double t = (in.perChannel[0] & 0xffu) != 0 ? static_cast<double>(f) + 0.5
                                                             : static_cast<double>(f);
            const double floored = std::floor(t);
            if (!(floored >= -2147483648.0 && floored < 2147483648.0)) {
                fail(describe(in) + " has no register index for " + std::to_string(f));
                return InterpreterValue{};
            }
            index = static_cast<int64_t>(floored);
        }
        const int64_t number =
            static_cast<int64_t>(static_cast<int32_t>(in.companionValue)) + index;
        const int32_t limit = ctx.target != nullptr ? ctx.target->floatConstantLimit() : 256;
        if (number < 0 || number >= limit) {
            fail(describe(in) + " reads constant register " + std::to_string(number) +
                 ", outside the constant file");
            return InterpreterValue{};
        }
        if (const InterpreterValue* input = findInput(REGTYPE_C, static_cast<int32_t>(number)))
            return *input;
        return InterpreterValue{};
    }

    // Dot products: one value from whole sources (the positions the usage
    // class reads; the others 0), in every written channel.
    InterpreterValue computeDot(const IrInstruction& in, int n) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        const uint32_t cls = componentClass(*in.descriptor, in, ctx);
        uint32_t sources[3][4] = {};
        bool complete = true;
        for (int i = 1; i <= n && i <= 3; ++i) {
            uint32_t positions = 0xF;
            if (cls == 4) positions = 0x7;
            if (cls == 3) positions = i == 3 ? 0x4 : 0x3;
            for (int p = 0; p < 4; ++p)
                if ((positions >> p) & 1)
                    complete &=
                        readPosition(in, i, p, true, true, &sources[i - 1][p]) == READ_VALUE;
        }
        uint32_t word = UNKNOWN;
        if (complete)
            evaluateDotProduct(*in.descriptor, &word, sources[0], sources[1], sources[2], ctx);
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (complete)
                setComponent(v, c, word);
            else
                markReported(v, c);
        }
        return v;
    }

    // Exports: source 1 per written channel.
    // The loop-indexed output register (OLI) an index load copies from: the
    // copies the front end puts behind a write of output base[aL], one per
    // output of the range. Null for any other index load.
    static const IlRegister* outputIndexOf(const IrInstruction& in) {
        if (in.srcCount < 1) return nullptr;
        const IrOperand& op = in.operand(1);
        const IlRegister* index = op.definition != nullptr ? op.definition->operand(0).reg : op.reg;
        return index != nullptr && index->type == REGTYPE_OLI ? index : nullptr;
    }

    // The copy of a loop-indexed output write into output j (the copy's
    // companion value): the written value when the register the write
    // selects, base + counter of the innermost loop being run, is j; else
    // the output's previous value (source 2) unchanged.
    InterpreterValue computeIndexedOutputCopy(const IrInstruction& in) {
        if (runningLoops.empty()) {
            fail(describe(in) + " copies a loop-indexed output write outside a loop");
            return InterpreterValue{};
        }
        const auto state = loops.find(runningLoops.back());
        if (state == loops.end()) {
            fail(describe(in) + " copies a loop-indexed output write of a loop not run");
            return InterpreterValue{};
        }
        const int64_t selected = static_cast<int64_t>(outputIndexOf(in)->companion) +
                                 static_cast<int32_t>(state->second.counter);
        const bool taken =
            selected == static_cast<int64_t>(static_cast<int32_t>(in.companionValue));
        const int source = taken ? 1 : 2;
        InterpreterValue v;
        if (source > in.srcCount) return v;
        const uint32_t mask = in.operand(0).selector;
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            uint32_t word;
            // The value passes through; an unwritten component is reported
            // where it is used.
            const ReadStatus status = readPosition(in, source, c, taken, false, &word);
            takeRead(v, c, status, word);
        }
        return v;
    }

    InterpreterValue computeMove(const IrInstruction& in) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        if (in.srcCount < 1) return v;
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            uint32_t word;
            const ReadStatus status = readPosition(in, 1, c, true, true, &word);
            takeRead(v, c, status, word);
        }
        return v;
    }

    // MIX: each written channel from the first source that selects it.
    InterpreterValue computeMix(const IrInstruction& in) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        const int n = in.hasPreviousValue() ? in.srcCount - 1 : in.srcCount;
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            int source = 0;
            for (int i = 1; i <= n && source == 0; ++i)
                if (selectorByte(in.operand(i).selector, static_cast<uint32_t>(c)) !=
                    SWIZZLE_UNUSED)
                    source = i;
            if (source == 0) {
                result.undefinedReads.push_back(describe(in) + " has no source for component " +
                                                COMPONENT_NAMES[c]);
                markReported(v, c);
                continue;
            }
            uint32_t word;
            const ReadStatus status = readPosition(in, source, c, true, false, &word);
            takeRead(v, c, status, word);
        }
        return v;
    }

    // Fetches: the fetch model on source 1's coordinates (the positions the
    // fetch reads must be written; the others read as written or 0); the
    // result goes through the fetch's destination select (per-channel word
    // 5: a component, 5 for 0.0, 6 for 1.0). A fetch that writes no
    // component reads nothing (execute does not run it).
    InterpreterValue computeFetch(const IrInstruction& in) {
        if (in.opcode() == OP_GETGRADIENT) return computeGradient(in);
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        uint32_t coordinates[4] = {};
        bool complete = true;
        if (in.srcCount >= 1) {
            const ChannelFlags read = sourceReadPositions(in, 1, SourceReadQueries{}, mask, ctx);
            for (int p = 0; p < 4; ++p) {
                const bool needed = selectorByte(read, static_cast<uint32_t>(p)) != 0;
                if (readPosition(in, 1, p, true, needed, &coordinates[p]) != READ_VALUE) {
                    coordinates[p] = 0;
                    if (needed) complete = false;
                }
            }
        }
        uint32_t fetched[4] = {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN};
        if (complete) {
            if (owner.fetch_)
                owner.fetch_(in.perChannel[1], coordinates, fetched);
            else
                defaultFetch(in.perChannel[1], coordinates, fetched);
        }
        const uint32_t select = in.perChannel[5];
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (!complete) {
                markReported(v, c);
                continue;
            }
            const uint8_t s = selectorByte(select, static_cast<uint32_t>(c));
            setComponent(v, c,
                         s < 4                       ? fetched[s]
                         : s == SWIZZLE_DEFAULT_ZERO ? FLOAT_ZERO
                         : s == SWIZZLE_DEFAULT_ONE  ? FLOAT_ONE
                                                     : fetched[c]);
        }
        return v;
    }

    // The gradient words a gradient fetch's written components take
    // through its destination select (bit k: word k).
    static uint32_t gradientWordsTaken(const IrInstruction& in) {
        const uint32_t mask = in.operand(0).selector;
        const uint32_t select = in.perChannel[5];
        uint32_t words = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            if (selectorByte(mask, c) != MASK_WRITTEN) continue;
            const uint8_t s = selectorByte(select, c);
            if (s != SWIZZLE_DEFAULT_ZERO && s != SWIZZLE_DEFAULT_ONE)
                words |= 1u << (s < 4 ? s : c);
        }
        return words;
    }

    // A gradient fetch takes the lane's next gradient words from the quad
    // run; without them the run stops with the fetch's A and B for the quad
    // run to compute them. It meets its quad whatever it writes, but reads
    // A (words 0 and 1 are its gradient) and B (words 2 and 3) only where a
    // written component takes their words: the used-component analysis
    // narrows what only an unwritten component would read. A value not read
    // gives its words no value.
    InterpreterValue computeGradient(const IrInstruction& in) {
        InterpreterValue v;
        if (!owner.quadLane_) {
            fail(describe(in) + ": a gradient of a lone pixel (gradients need the pixel's quad)");
            return v;
        }
        if (gradientsTaken == owner.gradients_.size()) {
            InterpreterValue values;
            const uint32_t taken = gradientWordsTaken(in);
            for (int p = 0; p < 2; ++p) {
                if (((taken >> (2 * p)) & 3u) == 0) continue;
                uint32_t word;
                const ReadStatus status = readPosition(in, 1, p, true, true, &word);
                takeRead(values, p, status, word);
            }
            result.waitsAtGradient = &in;
            result.gradientValues = values;
            result.gradientPlace.clear();
            for (const LoopHeaderBlock* header : runningLoops) {
                const auto state = loops.find(header);
                result.gradientPlace.emplace_back(header,
                                                  state != loops.end() ? state->second.pass : 0);
            }
            for (const CallBlock* call : calls) result.gradientPlace.emplace_back(call, 0);
            failed = true;  // the walk stops here; not an error
            return v;
        }
        const InterpreterValue& g = owner.gradients_[gradientsTaken++];
        const uint32_t mask = in.operand(0).selector;
        const uint32_t select = in.perChannel[5];
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            const uint8_t s = selectorByte(select, static_cast<uint32_t>(c));
            if (s == SWIZZLE_DEFAULT_ZERO)
                setComponent(v, c, FLOAT_ZERO);
            else if (s == SWIZZLE_DEFAULT_ONE)
                setComponent(v, c, FLOAT_ONE);
            else if (g.has(s < 4 ? s : c))
                setComponent(v, c, g.words[s < 4 ? s : c]);
            else
                markReported(v, c);
        }
        return v;
    }

    // Scratch memory (register type SMB) ---------------------------------------
    // A store (OP_STORE with an SMB destination) writes source 1 into
    // element (source 2 at x + its immediate offset) of its array; a store of
    // several consecutive registers names the further ones as sources 4 and
    // up (source 3 is the previous access). A load (OP_LOAD whose source 1
    // names an SMB array) reads the element back. An element component
    // nothing stored is reported where the load reads it.

    static bool isScratchStore(const IrInstruction& in) {
        return in.opcode() == OP_STORE && in.operand(0).kind == REGTYPE_SMB;
    }
    bool isScratchLoad(const IrInstruction& in) const {
        return in.opcode() == OP_LOAD && in.srcCount >= 2 && scratchArrayOf(in) != nullptr;
    }
    // The SMB register a load's source 1 names (its definition's destination
    // in linked form), or null.
    const IrOperand* scratchArrayOf(const IrInstruction& in) const {
        const IrOperand& o = in.operand(1);
        const IrOperand& r = linked && o.definition != nullptr ? o.definition->operand(0) : o;
        return r.kind == REGTYPE_SMB ? &r : nullptr;
    }

    // The element index an access reads in source 2 (x), plus its immediate
    // offset; false when the index is unwritten.
    bool scratchIndex(const IrInstruction& in, int64_t* index) {
        uint32_t word;
        if (readPosition(in, 2, 0, true, true, &word) != READ_VALUE) return false;
        int64_t offset = 0;
        if (in.perChannel[4] == REGTYPE_LOAD_STORE_OFFSET)
            offset = static_cast<int32_t>(in.perChannel[5]);
        *index = static_cast<int64_t>(static_cast<int32_t>(word)) + offset;
        return true;
    }

    void executeScratchStore(const IrInstruction& in) {
        int64_t index;
        if (!scratchIndex(in, &index)) {
            fail("the scratch store " + describe(in) + " has no index");
            return;
        }
        const uint32_t mask = in.operand(0).selector;
        const int registers = 1 + (in.srcCount > 3 ? in.srcCount - 3 : 0);
        for (int k = 0; k < registers; ++k) {
            const int source = k == 0 ? 1 : 3 + k;
            InterpreterValue& element = scratch[{in.operand(0).number, index + k}];
            for (int c = 0; c < 4; ++c) {
                const uint8_t b = selectorByte(mask, static_cast<uint32_t>(c));
                if (b == MASK_ZERO || b == MASK_ONE) {
                    setComponent(element, c, b == MASK_ZERO ? FLOAT_ZERO : FLOAT_ONE);
                    continue;
                }
                if (b != MASK_WRITTEN) continue;
                uint32_t word;
                const ReadStatus status = readPosition(in, source, c, true, true, &word);
                element.written &= static_cast<uint8_t>(~(1u << c));
                element.reported &= static_cast<uint8_t>(~(1u << c));
                takeRead(element, c, status, word);
            }
        }
        store(in, InterpreterValue{});
    }

    InterpreterValue computeScratchLoad(const IrInstruction& in) {
        InterpreterValue v;
        int64_t index;
        if (!scratchIndex(in, &index)) {
            fail("the scratch load " + describe(in) + " has no index");
            return v;
        }
        const IrOperand& array = *scratchArrayOf(in);
        auto it = scratch.find({array.number, index});
        const uint32_t mask = in.operand(0).selector;
        for (int c = 0; c < 4; ++c) {
            if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
            if (it != scratch.end() && it->second.has(c)) {
                setComponent(v, c, it->second.words[c]);
            } else if (it != scratch.end() && it->second.wasReported(c)) {
                markReported(v, c);
            } else {
                result.undefinedReads.push_back(
                    describe(in) + " reads " + registerName(array.kind, array.number) + "[" +
                    std::to_string(index) + "]." + COMPONENT_NAMES[c] + ", which nothing stored");
                markReported(v, c);
            }
        }
        return v;
    }

    // The instruction's result: computed channels through output shift and
    // saturate, constant channels, and skipped channels from the
    // previous-value operand (read through its swizzle, without modifiers;
    // in register form without one: the register's old value).
    InterpreterValue finish(const IrInstruction& in, const InterpreterValue& computed) {
        InterpreterValue v;
        const uint32_t mask = in.operand(0).selector;
        const bool keepsRegister = !linked && in.dstCount != 0 && !in.hasPreviousValue() &&
                                   in.operand(0).kind < REGISTER_TYPE_NONE;
        InterpreterValue old;
        if (keepsRegister) old = registerValue(in.operand(0).kind, in.operand(0).number);
        for (int c = 0; c < 4; ++c) {
            const uint8_t b = selectorByte(mask, static_cast<uint32_t>(c));
            if (b == MASK_WRITTEN) {
                if (computed.has(c)) {
                    uint32_t word = computed.words[c];
                    if (in.outputShift != 0) word = shifted(word, in.outputShift);
                    if (in.saturate != 0) word = saturated(word);
                    setComponent(v, c, word);
                } else if (computed.wasReported(c)) {
                    markReported(v, c);
                }
            } else if (b == MASK_ZERO || b == MASK_ONE) {
                setComponent(v, c, b == MASK_ZERO ? FLOAT_ZERO : FLOAT_ONE);
            } else if (in.hasPreviousValue()) {
                uint32_t word;
                const ReadStatus status = readPosition(in, in.srcCount, c, false, false, &word);
                takeRead(v, c, status, word);
            } else if (keepsRegister) {
                if (old.has(c)) setComponent(v, c, old.words[c]);
                if (old.wasReported(c)) markReported(v, c);
            }
        }
        return v;
    }

    void store(const IrInstruction& in, const InterpreterValue& v) {
        values[&in] = v;
        if (!linked && in.dstCount != 0 && in.operand(0).kind < REGISTER_TYPE_NONE)
            registers[{in.operand(0).kind, in.operand(0).number}] = v;
    }

    void output(const IrInstruction& in, const InterpreterValue& v) {
        InterpreterOutput out;
        out.kind = in.operand(0).kind;
        out.number = in.operand(0).number;
        out.value = v;
        result.outputs.push_back(out);
    }

    // Instructions -----------------------------------------------------------

    // Whether the instruction computes a component: its mask writes one
    // plainly (not only 0.0 or 1.0). One that computes none reads nothing:
    // the used-component analysis empties the masks of results nothing
    // reads, and narrows what only they read, so its sources may hold no
    // value where they held one before. Its 0.0 and 1.0 components and
    // the ones it keeps still come out as finish gives them. A gradient
    // fetch still meets its quad (computeGradient reads only what its
    // written components need).
    static bool computesAnyComponent(const IrInstruction& in) {
        const uint32_t mask = in.operand(0).selector;
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(mask, c) == MASK_WRITTEN) return true;
        return false;
    }

    // The components an instruction computes, by its kind.
    InterpreterValue compute(const IrInstruction& in) {
        const uint32_t category = in.category();
        if (isScratchLoad(in)) return computeScratchLoad(in);
        if (in.opcode() == OP_INDEX_LOAD && in.operand(0).kind == REGTYPE_CBI)
            return computeRelativeConstant(in);
        if (in.opcode() == OP_INDEX_LOAD && outputIndexOf(in) != nullptr)
            return computeIndexedOutputCopy(in);
        if (category == CATEGORY_EXPORT) return computeMove(in);
        if (category == CATEGORY_MIX) return computeMix(in);
        if (isFetchCategory(category)) return computeFetch(in);
        if (isKillCategory(category)) return computeKill(in);
        if (in.opcode() == OP_49 && computedSourceCount(in) == 1) return computeLighting(in);
        return computeAlu(in);
    }

    // `returning`: the call values of a CALL_BLOCK run as its call returns,
    // not with the block's other instructions.
    void execute(const IrInstruction& in, bool returning = false) {
        const uint32_t category = in.category();
        if (category == CATEGORY_BEGIN || category == CATEGORY_END || category == CATEGORY_PHI)
            return;
        if (in.opcode() == OP_CALL_VALUE && !returning && in.owner != nullptr &&
            in.owner->isCallBlock())
            return;
        if (!step()) return;
        auto leaf = leaves.find(&in);
        if (leaf != leaves.end()) {
            store(in, leaf->second);
            if (writesOutput(in)) output(in, leaf->second);
            return;
        }
        if (isDeclarationCategory(category)) {
            InterpreterValue v = declarationValue(in);
            if (!linked && in.operand(0).kind < REGISTER_TYPE_NONE) {
                // A declaration overlays the register's value from the inputs.
                InterpreterValue& r = registerValue(in.operand(0).kind, in.operand(0).number);
                for (int c = 0; c < 4; ++c)
                    if (!v.has(c) && r.has(c)) {
                        v.words[c] = r.words[c];
                        v.written |= static_cast<uint8_t>(1u << c);
                    }
            }
            store(in, v);
            return;
        }
        if (category == CATEGORY_LOOP || category == CATEGORY_LOOP_NC ||
            isConditionCategory(category))
            return;  // the walk evaluates them when it leaves the block
        if (category == CATEGORY_EXPORT_GROUP) return;  // export-group markers compute nothing
        if (in.opcode() == OP_127 && in.owner != nullptr && in.owner->isLoopHeader()) {
            // Binds the index register to the loop counter: reads follow the
            // counter of the current iteration (in linked form the readers
            // name this instruction).
            if (!linked) loopIndexRegisters[{in.operand(0).kind, in.operand(0).number}] = in.owner;
            return;
        }
        if (isScratchStore(in)) {
            executeScratchStore(in);
            return;
        }
        // An instruction that computes no component reads nothing.
        InterpreterValue computed;
        if (in.dstCount == 0 || computesAnyComponent(in) || in.opcode() == OP_GETGRADIENT)
            computed = compute(in);
        if (failed) return;
        const InterpreterValue v = finish(in, computed);
        if (writesOutput(in)) output(in, v);
        store(in, v);
    }

    // The phi source a block's phis take: that of the predecessor the walk
    // came from (source k + 1 for predecessor k); at a subroutine entry,
    // that of the call being run (source k + 1 for the entry's k-th caller).
    int32_t phiSourceIndex(const Block& block, const Block* from) const {
        if (block.isSubrEntry()) {
            if (calls.empty()) return -1;
            const int32_t k = targetListIndex(block, calls.back());
            return k < 0 ? -1 : k + 1;
        }
        return from != nullptr ? block.predecessorOperandIndex(from) : -1;
    }

    // Phis take, all at once, the source of the predecessor the walk came
    // from (phiSourceIndex).
    void runPhis(const Block& block, const Block* from) {
        struct Pending {
            const IrInstruction* phi;
            InterpreterValue value;
            bool unboundIndex;
        };
        std::vector<Pending> pending;
        for (IrInstruction* in = block.firstInstruction(); in != nullptr && in != block.endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->category() != CATEGORY_PHI) continue;
            if (!step()) return;
            const int32_t k = phiSourceIndex(block, from);
            if (k < 1 || k > in->srcCount) {
                fail(describe(*in) + " in B" + std::to_string(block.index) +
                     " has no source for the block the walk came from");
                return;
            }
            InterpreterValue v;
            auto leaf = leaves.find(in);
            const IrInstruction* source = linked ? in->operand(k).definition : nullptr;
            if (leaf != leaves.end()) {
                v = leaf->second;
            } else if (source != nullptr && isUnboundIndex(*source)) {
                pending.push_back({in, v, true});
                continue;
            } else {
                const uint32_t mask = in->operand(0).selector;
                for (int c = 0; c < 4; ++c) {
                    if (selectorByte(mask, static_cast<uint32_t>(c)) == MASK_SKIPPED) continue;
                    uint32_t word;
                    const ReadStatus status = readPosition(*in, k, c, false, false, &word);
                    takeRead(v, c, status, word);
                }
            }
            pending.push_back({in, v, false});
        }
        for (const Pending& p : pending) {
            store(*p.phi, p.value);
            if (p.unboundIndex)
                unboundIndexPhis.insert(p.phi);
            else
                unboundIndexPhis.erase(p.phi);
        }
    }

    // A loop index (a loop header's OP_127, or a phi of one) read where its
    // loop is not being run.
    bool isUnboundIndex(const IrInstruction& d) const {
        if (unboundIndexPhis.count(&d) != 0) return true;
        return d.opcode() == OP_127 && leaves.find(&d) == leaves.end() &&
               loops.find(d.owner) == loops.end();
    }

    // Control flow -----------------------------------------------------------

    // Whether an if header's condition holds; false with the run failed
    // when it cannot be decided.
    bool conditionHolds(const IrInstruction& condition) {
        uint32_t a = UNKNOWN;
        uint32_t b = FLOAT_ZERO;
        bool complete;
        if (condition.opcode() == OP_IF_CMP) {
            complete = readPosition(condition, 1, 0, true, true, &a) == READ_VALUE;
            complete &= readPosition(condition, 2, 0, true, true, &b) == READ_VALUE;
        } else {
            int p = 0;
            while (p < 3 && selectorByte(condition.operand(1).selector, static_cast<uint32_t>(p)) ==
                                SWIZZLE_UNUSED)
                ++p;
            complete = readPosition(condition, 1, p, true, true, &a) == READ_VALUE;
        }
        if (!complete) {
            fail("the condition " + describe(condition) + " reads a component nothing wrote");
            return false;
        }
        bool known;
        const bool holds = compareByCode(condition.perChannel[0], a, b, &known);
        if (!known)
            fail(describe(condition) + " has the unknown compare code " +
                 std::to_string(condition.perChannel[0]));
        return holds;
    }

    const Block* loopSuccessor(const LoopHeaderBlock& header, const Block* from) {
        const IrInstruction* loop = header.loopInstruction;
        if (loop == nullptr || header.successorCount() != 2) {
            fail("loop header B" + std::to_string(header.index) + " is not in its shape");
            return nullptr;
        }
        LoopState& state = loops[&header];
        if (from != header.footer) {
            leaveLoop(&header);
            runningLoops.push_back(&header);
            state = LoopState{-1, 0, 0, 0};
            if (!header.counterless && loop->opcode() != OP_LOOP_NC) {
                const InterpreterValue constant = operandValue(*loop, 1);
                if (!constant.has(0)) {
                    reportUnwritten(*loop, 1, 0);
                    fail("the loop count of " + describe(*loop) + " is unknown");
                    return nullptr;
                }
                const int32_t count = static_cast<int32_t>(constant.words[0]);
                state.remaining = count > 0 ? count : 0;
                state.counter = constant.has(1) ? constant.words[1] : 0;
                state.step = constant.has(2) ? constant.words[2] : 0;
            }
        } else {
            state.counter += state.step;
            ++state.pass;
        }
        if (state.remaining == 0) {
            loops.erase(&header);
            leaveLoop(&header);
            return header.successor(1);
        }
        if (state.remaining > 0) --state.remaining;
        InterpreterValue counter;
        counter.words[0] = state.counter;
        counter.written = 1;
        values[loop] = counter;
        if (!linked) registers[{REGTYPE_LOOP, 0}] = counter;
        return header.successor(0);
    }

    // The loop, and any loop still listed inside it, is no longer run.
    void leaveLoop(const Block* header) {
        for (size_t i = runningLoops.size(); i-- > 0;) {
            if (runningLoops[i] != header) continue;
            runningLoops.resize(i);
            return;
        }
    }

    // A call: the subroutine's entry, with the call on the call stack.
    const Block* callSuccessor(const CallBlock& call) {
        if (call.subroutine == nullptr) {
            fail("the call B" + std::to_string(call.index) + " to label " +
                 std::to_string(call.label) + " has no subroutine");
            return nullptr;
        }
        if (calls.size() >= static_cast<size_t>(INTERPRETER_CALL_DEPTH)) {
            fail("the call B" + std::to_string(call.index) + " nests deeper than " +
                 std::to_string(INTERPRETER_CALL_DEPTH) + " calls");
            return nullptr;
        }
        if (call.successorCount() != 1) {
            fail("the call B" + std::to_string(call.index) + " has " +
                 std::to_string(call.successorCount()) + " successors");
            return nullptr;
        }
        calls.push_back(&call);
        return call.subroutine;
    }

    // A subroutine's exit: back behind the call being run.
    const Block* returnSuccessor(const Block& exit) {
        if (calls.empty()) {
            fail("the subroutine exit B" + std::to_string(exit.index) +
                 " is reached without a call");
            return nullptr;
        }
        const CallBlock* call = calls.back();
        const auto& partner = static_cast<const SubrExitBlock&>(exit);
        if (partner.entry != call->subroutine) {
            fail("the subroutine exit B" + std::to_string(exit.index) +
                 " ends another subroutine than the call B" + std::to_string(call->index) +
                 " runs");
            return nullptr;
        }
        calls.pop_back();
        for (IrInstruction* in = call->firstInstruction(); !failed && in != call->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->opcode() == OP_CALL_VALUE) execute(*in, true);
        return failed ? nullptr : call->successor(0);
    }

    // A jump table: the case its selector's x component (a signed integer
    // word) picks.
    const Block* caseSuccessor(const JumpTableBlock& table) {
        const IrInstruction* selector = table.selector;
        if (selector == nullptr) {
            fail("the jump table B" + std::to_string(table.index) + " has no selector");
            return nullptr;
        }
        const InterpreterValue v = definitionValue(selector);
        if (!v.has(0)) {
            fail("the selector " + describe(*selector) + " of the jump table B" +
                 std::to_string(table.index) + " has no value");
            return nullptr;
        }
        const auto index = static_cast<int32_t>(v.words[0]);
        const uint32_t count = table.cases != nullptr ? table.cases->size() : 0;
        const Block* target = index >= 0 && static_cast<uint32_t>(index) < count
                                  ? table.cases->get<Block>(static_cast<uint32_t>(index))
                                  : nullptr;
        if (target == nullptr)
            fail("the jump table B" + std::to_string(table.index) + " has no case " +
                 std::to_string(index));
        return target;
    }

    const Block* successorOf(const Block& block, const Block* from) {
        if (block.isIfHeader()) {
            const auto& header = static_cast<const IfHeaderBlock&>(block);
            if (header.condition == nullptr || block.successorCount() != 2) {
                fail("if header B" + std::to_string(block.index) + " is not in its shape");
                return nullptr;
            }
            const bool holds = conditionHolds(*header.condition);
            return failed ? nullptr : block.successor(holds ? 0 : 1);
        }
        if (block.isLoopHeader())
            return loopSuccessor(static_cast<const LoopHeaderBlock&>(block), from);
        if (block.isCallBlock()) return callSuccessor(static_cast<const CallBlock&>(block));
        if (block.isSubrExit()) return returnSuccessor(block);
        if (block.isJumpTable()) return caseSuccessor(static_cast<const JumpTableBlock&>(block));
        if (block.successorCount() != 1) {
            fail("block B" + std::to_string(block.index) + " (" + block.name() + ") has " +
                 std::to_string(block.successorCount()) + " successors");
            return nullptr;
        }
        return block.successor(0);
    }

    void walk() {
        const Block* block = program.entry;
        const Block* from = nullptr;
        if (block == nullptr) {
            fail("the program has no ENTRY block");
            return;
        }
        while (!failed) {
            if (!step()) return;
            runPhis(*block, from);
            for (IrInstruction* in = block->firstInstruction();
                 !failed && in != nullptr && in != block->endMarker();
                 in = IrInstruction::fromNode(in->next))
                execute(*in);
            if (failed) return;
            if (block->isExit()) {
                result.ok = true;
                return;
            }
            const Block* next = successorOf(*block, from);
            if (next == nullptr) return;
            // A break leaves its loop through the loop's post-loop footer.
            if (next->isPostLoopFooter())
                leaveLoop(static_cast<const PostLoopFooterBlock*>(next)->header);
            from = block;
            block = next;
        }
    }
};

IrInterpreter::IrInterpreter(IrContext& ctx) : ctx_(ctx) {}

void IrInterpreter::setInput(uint32_t kind, int32_t number, const uint32_t words[4]) {
    InterpreterValue v;
    for (int c = 0; c < 4; ++c) v.words[c] = words[c];
    v.written = 0xF;
    for (auto& [key, value] : inputs_) {
        if (key == std::make_pair(kind, number)) {
            value = v;
            return;
        }
    }
    inputs_.push_back({{kind, number}, v});
}

void IrInterpreter::setLeafValue(const IrInstruction* instruction, const uint32_t words[4]) {
    InterpreterValue v;
    for (int c = 0; c < 4; ++c) v.words[c] = words[c];
    v.written = 0xF;
    for (auto& [leaf, value] : leaves_) {
        if (leaf == instruction) {
            value = v;
            return;
        }
    }
    leaves_.push_back({instruction, v});
}

void IrInterpreter::setStepBudget(uint64_t steps) { budget_ = steps; }

void IrInterpreter::setFetchModel(InterpreterFetchModel model) { fetch_ = std::move(model); }

void IrInterpreter::setHardwareValues(bool on) { hardwareValues_ = on; }

void IrInterpreter::setDriverConstantModel(InterpreterDriverConstantModel model) {
    driverConstants_ = std::move(model);
}

void IrInterpreter::defaultFetch(uint32_t resource, const uint32_t coordinates[4],
                                 uint32_t result[4]) {
    const float base = static_cast<float>(resource % 4096 + 1) * 0.125f;
    for (int c = 0; c < 4; ++c)
        result[c] = wordOf(floatOf(coordinates[c]) * 0.5f + base + static_cast<float>(c) * 0.0625f);
}

InterpreterResult IrInterpreter::run(const IrProgram& program) {
    InterpreterResult result;
    values_.clear();
    registers_.clear();
    State state(*this, program, ctx_, result);
    state.walk();
    values_.assign(state.values.begin(), state.values.end());
    std::sort(values_.begin(), values_.end(),
              [](const auto& a, const auto& b) { return a.first->id < b.first->id; });
    registers_.assign(state.registers.begin(), state.registers.end());
    return result;
}

InterpreterQuadResult IrInterpreter::runQuad(IrInterpreter* const lanes[QUAD_LANE_COUNT],
                                             const IrProgram& program) {
    InterpreterQuadResult out;
    for (int i = 0; i < QUAD_LANE_COUNT; ++i) {
        lanes[i]->gradients_.clear();
        lanes[i]->quadLane_ = true;
    }
    const auto finish = [&]() -> InterpreterQuadResult& {
        for (int i = 0; i < QUAD_LANE_COUNT; ++i) lanes[i]->quadLane_ = false;
        return out;
    };
    for (;;) {
        // Every lane from the start, up to a gradient it has no words for.
        int waiting = 0;
        for (int i = 0; i < QUAD_LANE_COUNT; ++i) {
            out.lanes[i] = lanes[i]->run(program);
            if (out.lanes[i].waitsAtGradient != nullptr)
                ++waiting;
            else if (!out.lanes[i].ok)
                return finish();
        }
        out.gradientFetches = static_cast<int>(lanes[0]->gradients_.size());
        if (waiting == 0) return finish();
        const IrInstruction* fetch = nullptr;
        for (const InterpreterResult& r : out.lanes)
            if (fetch == nullptr) fetch = r.waitsAtGradient;
        const std::vector<std::pair<const void*, uint64_t>>* place = nullptr;
        for (const InterpreterResult& r : out.lanes)
            if (place == nullptr && r.waitsAtGradient != nullptr) place = &r.gradientPlace;
        for (int i = 0; i < QUAD_LANE_COUNT; ++i) {
            if (out.lanes[i].waitsAtGradient == fetch) {
                if (out.lanes[i].gradientPlace == *place) continue;
                out.gradientUndefined = true;
                out.divergence = "lanes wait at " + describe(*fetch) + ", lane " +
                                 std::to_string(i) + " in another pass of a loop around it";
                return finish();
            }
            out.gradientUndefined = true;
            out.divergence = "lanes wait at " + describe(*fetch) + ", lane " + std::to_string(i) +
                             (out.lanes[i].waitsAtGradient != nullptr
                                  ? " at " + describe(*out.lanes[i].waitsAtGradient)
                                  : std::string(" ended"));
            return finish();
        }
        // The differences across the lane's row (dx) and column (dy).
        for (int i = 0; i < QUAD_LANE_COUNT; ++i) {
            const int left = i & 2, top = i & 1;
            const int pairs[2][2] = {{left, left + 1}, {top, top + 2}};
            InterpreterValue g;
            for (int value = 0; value < 2; ++value)
                for (int axis = 0; axis < 2; ++axis) {
                    const InterpreterValue& from = out.lanes[pairs[axis][0]].gradientValues;
                    const InterpreterValue& to = out.lanes[pairs[axis][1]].gradientValues;
                    const int word = 2 * value + axis;
                    if (from.has(value) && to.has(value))
                        setComponent(g, word,
                                     wordOf(floatOf(to.words[value]) - floatOf(from.words[value])));
                    else
                        markReported(g, word);
                }
            lanes[i]->gradients_.push_back(g);
        }
    }
}

const InterpreterValue* IrInterpreter::valueOf(const IrInstruction* instruction) const {
    for (const auto& [in, value] : values_)
        if (in == instruction) return &value;
    return nullptr;
}

const InterpreterValue* IrInterpreter::registerValue(uint32_t kind, int32_t number) const {
    for (const auto& [key, value] : registers_)
        if (key.first == kind && key.second == number) return &value;
    return nullptr;
}

bool sameOutputs(const InterpreterResult& a, const InterpreterResult& b, std::string* difference,
                 NanMatch nans) {
    auto differ = [&](const std::string& text) {
        if (difference != nullptr) *difference = text;
        return false;
    };
    if (a.ok != b.ok)
        return differ(a.ok ? "the second run failed: " + b.error
                           : "the first run failed: " + a.error);
    if (a.killed != b.killed)
        return differ(
            a.killed
                ? "the first run killed the invocation (" + a.killedBy + "), the second did not"
                : "the second run killed the invocation (" + b.killedBy + "), the first did not");
    if (a.killed) {  // the hardware discards both runs' outputs
        if (difference != nullptr) difference->clear();
        return true;
    }
    if (a.outputs.size() != b.outputs.size())
        return differ(std::to_string(a.outputs.size()) + " outputs against " +
                      std::to_string(b.outputs.size()));
    for (size_t k = 0; k < a.outputs.size(); ++k) {
        const InterpreterOutput& x = a.outputs[k];
        const InterpreterOutput& y = b.outputs[k];
        const std::string name =
            "output " + std::to_string(k) + " (" + registerName(x.kind, x.number) + ")";
        if (x.kind != y.kind || x.number != y.number)
            return differ(name + " against " + registerName(y.kind, y.number));
        for (int c = 0; c < 4; ++c) {
            if (x.value.has(c) != y.value.has(c))
                return differ(name + " component " + COMPONENT_NAMES[c] + " is written in " +
                              (x.value.has(c) ? "the first run only" : "the second run only"));
            const uint32_t u = x.value.words[c], v = y.value.words[c];
            if (nans == NanMatch::ANY_NAN && isNaNWord(u) && isNaNWord(v)) continue;
            if (x.value.has(c) && u != v) {
                char text[64];
                std::snprintf(text, sizeof text, " component %c: 0x%08X against 0x%08X",
                              COMPONENT_NAMES[c], x.value.words[c], y.value.words[c]);
                return differ(name + text);
            }
        }
    }
    if (difference != nullptr) difference->clear();
    return true;
}

}  // namespace zel
