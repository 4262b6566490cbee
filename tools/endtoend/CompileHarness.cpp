#include "tools/endtoend/CompileHarness.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "contracts/varrow/Disassembler.h"
#include "compiler/backend/ProgramRecords.h"
#include "contracts/compiler/ShaderInfo.h"
#include "contracts/compiler/Compiler.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "tools/irinterp/IrInterpreter.h"

using namespace zel;
using namespace zel::gpu;

namespace gputest {

namespace {
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
constexpr float DENORMAL = std::numeric_limits<float>::denorm_min();
}  // namespace

const float ROWS[][4] = {
    {0.25f, 0.75f, 1.25f, 1.0f},
    {-0.5f, 2.0f, -3.0f, 0.5f},
    {0.0f, -0.0f, 1.0f, -1.0f},
    {DENORMAL, 0.25f, -DENORMAL, -0.0f},
    {INF, -INF, NAN_VALUE, 2.0f},
    {NAN_VALUE, 1.0f, -0.0f, INF},
    {1.5e-38f, -1.0e-39f, 3.0e38f, -7.0f},
};
const size_t ROW_COUNT = sizeof ROWS / sizeof ROWS[0];

void inputWords(const RegisterKey& key, size_t row, uint32_t w[4]) {
    for (int c = 0; c < 4; ++c) {
        const float scale =
            1.0f + 0.125f * static_cast<float>((key.second & 7) + key.first % 5 + c);
        w[c] = wordOf(ROWS[row][c] * scale);
    }
}

void vertexElement(uint32_t slot, uint32_t indexWord, uint32_t result[4]) {
    const float index = floatOf(indexWord);
    if (index >= 0.0f && index < static_cast<float>(ROW_COUNT) && index == std::floor(index)) {
        inputWords({REGTYPE_V, static_cast<int32_t>(slot)}, static_cast<size_t>(index), result);
        return;
    }
    const uint32_t coordinates[4] = {indexWord, 0, 0, 0};
    IrInterpreter::defaultFetch(slot, coordinates, result);
}

uint32_t driverConstantWord(uint32_t reference) {
    const uint32_t id = reference & 0xFFFFu;
    const uint32_t unit = reference >> 16;
    return wordOf(static_cast<float>(id) * 0.25f + static_cast<float>(unit));
}

void texel(uint32_t sampler, const uint32_t coordinates[4], uint32_t result[4]) {
    const uint32_t used[4] = {coordinates[0], coordinates[1], coordinates[2], 0};
    IrInterpreter::defaultFetch(sampler, used, result);
}

bool ModelFetch::fetchVertex(const VertexFetchRequest& request, uint32_t result[4]) {
    ++vertexFetches;
    if (request.constantSelect != request.constantIndex % 4 || request.stride != 0 ||
        request.offset != 0 || request.dataFormat != 0)
        return false;
    vertexElement(request.constantIndex, request.index, result);
    return true;
}

bool ModelFetch::sample(const TextureFetchRequest& request, const uint32_t coordinates[3],
                        uint32_t result[4]) {
    ++samples;
    texel(request.samplerSlot, coordinates, result);
    return true;
}

std::string Difference::text() const {
    std::ostringstream s;
    if (kill) {
        s << "row " << row << ": "
          << (irKilled ? "the IR kills the pixel, the microcode does not"
                       : "the microcode kills the pixel, the IR does not");
        return s.str();
    }
    if (gradient) {
        s << "row " << row << ": the microcode's quad has no gradient where the IR's has one ("
          << divergence << ")";
        return s.str();
    }
    s << "row " << row << ": export " << exportNumber << "."
      << "xyzw"[component] << " (IR output " << output.first << "/" << output.second << ")";
    if (!written) {
        s << " not written";
    } else {
        s << ": IR 0x" << std::hex << ir << " (" << floatOf(ir) << "), microcode 0x" << microcode
          << " (" << floatOf(microcode) << ")";
    }
    return s.str();
}

bool Difference::sameSpot(const Difference& other) const {
    if (kill || other.kill) return kill == other.kill && row == other.row;
    if (gradient || other.gradient) return gradient == other.gradient && row == other.row;
    return row == other.row && exportNumber == other.exportNumber && component == other.component;
}

bool Comparison::compiled() const { return compileResult == COMPILE_RESULT_OK; }

bool Difference::onlyNanDiffers() const {
    auto isNaN = [](uint32_t w) { return (w & 0x7FFFFFFFu) > 0x7F800000u; };
    return written && isNaN(ir) && isNaN(microcode);
}

std::string Comparison::firstProblem() const {
    if (!compiled())
        return "compile failed: result " + std::to_string(compileResult) + ", error " +
               std::to_string(errorCode) + (refusal.empty() ? "" : ": " + refusal);
    if (!failure.empty()) return failure;
    if (!differences.empty()) return differences[0].text();
    return {};
}

namespace {

// An output record with room for either kind.
union AnyShaderRecord {
    PixelShaderInfo pixel;
    VertexShaderInfo vertex;
};

// The registers a program reads from outside: the declared inputs, the
// physical registers the hardware loads before the program starts (special
// input declarations: the vertex index, the memory-export index), the
// constant files (with every register a loop-indexed read reaches, and the
// whole float file when a read goes through the address register) and the
// vertex input registers.
std::set<RegisterKey> programInputs(const IrProgram& program) {
    std::set<RegisterKey> keys;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            const uint32_t kind = in->operand(0).kind;
            const bool declaration = in->isDeclaration() || in->opcode() == OP_SPECIAL_DECL;
            if (declaration && kind < REGISTER_TYPE_NONE && kind != REGTYPE_K)
                keys.insert({kind, in->operand(0).number});
            for (int i = 1; i <= in->srcCount; ++i) {
                const IrOperand& o = in->operand(i);
                if (o.kind == REGTYPE_C || o.kind == REGTYPE_I || o.kind == REGTYPE_B ||
                    o.kind == REGTYPE_V)
                    keys.insert({o.kind, o.number});
                // A read relative to the loop counter reaches the constant
                // registers of every pass of a LOOP-driven loop.
                if (o.kind == REGTYPE_CLI)
                    for (int32_t k = 0; k < LOOP.count; ++k)
                        keys.insert({REGTYPE_C, static_cast<int32_t>(in->operandCompanionValue(i)) +
                                                    LOOP.start + k * LOOP.step});
            }
            // A read through the address register may reach any constant.
            if (in->opcode() == OP_INDEX_LOAD && kind == REGTYPE_CBI)
                for (uint32_t n = 0; n < zel::gpu::FLOAT_CONSTANT_COUNT; ++n)
                    keys.insert({REGTYPE_C, static_cast<int32_t>(n)});
        }
    return keys;
}

void loopWords(uint32_t w[4]) {
    w[0] = static_cast<uint32_t>(LOOP.count);
    w[1] = static_cast<uint32_t>(LOOP.start);
    w[2] = static_cast<uint32_t>(LOOP.step);
    w[3] = 0;
}

// The vertex index of a row: the row number (a float), so that a fetch at
// it reads that row of the table.
void vertexIndexWords(size_t row, uint32_t w[4]) {
    w[0] = wordOf(static_cast<float>(row));
    w[1] = w[2] = w[3] = 0;
}

// The row a quad's lane reads `key` from: the quad's pixels share the
// draw's constants (the loop, boolean and float constants of row `row`),
// and lane k takes its other inputs from row `row` + k, wrapping around.
size_t laneRow(const RegisterKey& key, size_t row, uint32_t lane) {
    const bool uniform = key.first == REGTYPE_C || key.first == REGTYPE_B || key.first == REGTYPE_I;
    return uniform ? row : (row + lane) % ROW_COUNT;
}

// The words input `key` has in `row` for either interpreter.
void rowInput(const RegisterKey& key, size_t row, bool vertexProgram, uint32_t w[4]) {
    if (key.first == REGTYPE_I) {
        loopWords(w);
    } else if (vertexProgram && key.first == REGTYPE_P && key.second == 0) {
        vertexIndexWords(row, w);
    } else if (key.first == REGTYPE_V && key.second >= 0) {
        uint32_t index[4];
        vertexIndexWords(row, index);
        vertexElement(static_cast<uint32_t>(key.second), index[0], w);
    } else {
        inputWords(key, row, w);
    }
}

// Outputs by register, the last word written per component.
using Folded = std::map<RegisterKey, InterpreterValue>;

// How a vertex program's parameter export is linked: usage code and
// semantic per component, as the export finalisation writes its records.
struct ExportLink {
    uint32_t usage[4] = {};
    int32_t semantic[4] = {};
};

// The literal registers the front end made for inline literal operands
// (K with a negative number): their declarations are not in a block yet,
// so the IR interpreter is given their defined components as inputs.
std::map<RegisterKey, InterpreterValue> inlineLiterals(const IrProgram& program) {
    std::map<RegisterKey, InterpreterValue> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            for (int i = 1; i <= in->srcCount; ++i) {
                const IrOperand& o = in->operand(i);
                if (o.kind != REGTYPE_K || o.number >= 0 || o.reg == nullptr ||
                    o.reg->declaration == nullptr)
                    continue;
                const IrInstruction& d = *o.reg->declaration;
                InterpreterValue v;
                for (int c = 0; c < 4; ++c) {
                    const bool driver = d.literalKind(c) == LITERAL_DRIVER_CONSTANT;
                    if (driver || ((d.literalDefinedBits() >> c) & 1u) != 0) {
                        v.words[c] =
                            driver ? driverConstantWord(d.literalValue(c)) : d.literalValue(c);
                        v.written |= static_cast<uint8_t>(1u << c);
                    }
                }
                out[{o.kind, o.number}] = v;
            }
    return out;
}

struct IrMemoryExport {
    InterpreterValue address, data;
};

// Where a checked step can change the program's meaning: a component of an
// output (named as the front end's) in a row, or a row's kill or gradient.
struct StepSpot {
    static constexpr int KILL = -1;
    static constexpr int GRADIENT = -2;
    size_t row = 0;
    RegisterKey output{0, 0};
    int component = KILL;  // 0-3, or KILL, GRADIENT
    bool operator<(const StepSpot& o) const {
        return std::tie(row, output, component) < std::tie(o.row, o.output, o.component);
    }
};

struct IrRuns {
    bool vertexProgram = false;
    // The program takes screen-space gradients: each row runs as lane 0 of
    // a quad (laneRow), on both sides.
    bool quads = false;
    std::set<RegisterKey> inputs;
    // Where the allocator put each input declaration.
    std::map<const IrInstruction*, RegisterKey> declarations;
    std::map<RegisterKey, int32_t> placed;
    // Inputs whose declarations the optimiser removed: nothing reads them.
    std::set<RegisterKey> removed;
    std::map<RegisterKey, ExportLink> links;
    std::vector<Folded> rows;
    // Per row, the memory exports in order: an address write opens one,
    // the data write after it fills it.
    std::vector<std::vector<IrMemoryExport>> memoryRows;
    // Per row, whether a kill fired (the row's outputs then stand for
    // nothing).
    std::vector<bool> killedRows;
    // Per row, why its quad's gradients have no value (empty when they
    // have one, or the program takes none): the row is not compared.
    std::vector<std::string> undefinedGradients;
    std::vector<std::string> errors;
    std::string dump;
    // Options the compile runs with changed (number, on).
    std::vector<OptionSetting> options;
    // Step checking: the IR is run again before every step up to register
    // allocation; the first step after which a row's outputs or kill differ
    // from the front end's is named here, with the IR before and after it.
    bool checkSteps = false;
    // The front end's input declarations (special ones too) and the
    // registers they declared: later steps renumber them.
    std::map<const IrInstruction*, RegisterKey> inputDeclarations;
    // The front end's exports and the outputs they wrote: export lowering
    // renames them.
    std::map<const IrInstruction*, RegisterKey> exportInstructions;
    // The values the exports read before each step checked: export lowering
    // makes them write the outputs themselves.
    std::map<const IrInstruction*, RegisterKey> exportValues;
    const char* previousStep = nullptr;
    std::string irBeforePreviousStep;
    std::string stepProblem;
    // Every spot a checked step changed, with whether each change there was
    // of the sign bit alone; whether a checked step's run of the IR failed.
    std::map<StepSpot, bool> changedSpots;
    bool stepRunFailed = false;
    // Changes an allowed class explains: not a step's problem.
    std::set<StepSpot> allowedSpots;
    // Step checking goes on after the first step that changed the meaning,
    // to follow the outputs to register allocation.
    bool followAfterProblem = false;
    // The IR's run just before register allocation, outputs named as the
    // front end's (checked steps only; `reachedAllocation` says it ran).
    bool reachedAllocation = false;
    std::vector<Folded> rowsBeforeAllocation;
    std::vector<bool> killedBeforeAllocation;
    std::vector<std::string> undefinedGradientsBeforeAllocation;
    std::vector<std::string> errorsBeforeAllocation;
};

void appendText(void* user, const char* text) { *static_cast<std::string*>(user) += text; }

// Runs `program` on every row with the IR interpreter, appending each row's
// outputs, kill and memory exports (and any run error) to `runs`.
void runIrRows(const IrProgram& program, CompilerSession& session, IrRuns& runs) {
    const std::map<RegisterKey, InterpreterValue> literals = inlineLiterals(program);
    // One interpreter with the inputs of lane `lane` of row `row`'s quad.
    const auto prepare = [&](IrInterpreter& interpreter, size_t row, uint32_t lane) {
        interpreter.setHardwareValues(true);
        interpreter.setDriverConstantModel(driverConstantWord);
        if (runs.vertexProgram)
            interpreter.setFetchModel(
                [](uint32_t resource, const uint32_t coordinates[4], uint32_t result[4]) {
                    vertexElement(resource, coordinates[0], result);
                });
        else
            interpreter.setFetchModel(texel);
        for (const RegisterKey& key : runs.inputs) {
            uint32_t w[4];
            rowInput(key, laneRow(key, row, lane), runs.vertexProgram, w);
            interpreter.setInput(key.first, key.second, w);
        }
        for (const auto& [key, value] : literals)
            interpreter.setInput(key.first, key.second, value.words);
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                auto d = runs.inputDeclarations.find(in);
                if (d == runs.inputDeclarations.end()) continue;
                uint32_t w[4];
                rowInput(d->second, laneRow(d->second, row, lane), runs.vertexProgram, w);
                interpreter.setInput(in->operand(0).kind, in->operand(0).number, w);
            }
    };
    for (size_t row = 0; row < ROW_COUNT; ++row) {
        IrContext& ctx = *session.irContext();
        IrInterpreter interpreter(ctx);
        prepare(interpreter, row, 0);
        InterpreterResult run;
        std::string undefined;
        if (!runs.quads) {
            run = interpreter.run(program);
        } else {
            IrInterpreter right(ctx), below(ctx), diagonal(ctx);
            IrInterpreter* const lanes[QUAD_LANE_COUNT] = {&interpreter, &right, &below, &diagonal};
            for (uint32_t lane = 1; lane < QUAD_LANE_COUNT; ++lane)
                prepare(*lanes[lane], row, lane);
            InterpreterQuadResult quad = IrInterpreter::runQuad(lanes, program);
            if (quad.gradientUndefined)
                undefined = "row " + std::to_string(row) + ": " + quad.divergence;
            for (uint32_t lane = 1; lane < QUAD_LANE_COUNT; ++lane)
                if (!quad.lanes[lane].error.empty())
                    runs.errors.push_back("row " + std::to_string(row) + " lane " +
                                          std::to_string(lane) + ": " + quad.lanes[lane].error);
            run = std::move(quad.lanes[0]);
        }
        runs.undefinedGradients.push_back(undefined);
        if (!run.ok && !run.error.empty()) runs.errors.push_back(run.error);
        // An input the harness did not give shows as a read of an unwritten
        // component: the comparison would miss the outputs it feeds.
        for (const std::string& read : run.undefinedReads)
            if (read.find("nothing wrote") != std::string::npos)
                runs.errors.push_back("row " + std::to_string(row) + ": " + read);
        Folded folded;
        std::vector<IrMemoryExport> memory;
        for (const InterpreterOutput& o : run.outputs) {
            if (o.kind == REGTYPE_ADDR) {
                memory.push_back({o.value, {}});
                continue;
            }
            if (o.kind == REGTYPE_MEM) {
                if (memory.empty()) memory.emplace_back();
                memory.back().data = o.value;
                continue;
            }
            InterpreterValue& v = folded[{o.kind, o.number}];
            for (int c = 0; c < 4; ++c) {
                if (!o.value.has(c)) continue;
                v.words[c] = o.value.words[c];
                v.written |= static_cast<uint8_t>(1u << c);
            }
        }
        runs.rows.push_back(folded);
        runs.killedRows.push_back(run.killed);
        runs.memoryRows.push_back(std::move(memory));
    }
}

// One change a checked step made, as text.
struct SpotChange {
    StepSpot spot;
    std::string text;
    bool signOnly = false;  // the words differ in the sign bit alone
};

// Where two runs' outputs of row `row` differ (NaN against NaN of another
// sign or payload aside), each component once.
void rowChanges(size_t row, const Folded& before, const Folded& after,
                std::vector<SpotChange>& out) {
    const auto isNaN = [](uint32_t w) { return (w & 0x7FFFFFFFu) > 0x7F800000u; };
    const std::string where = "row " + std::to_string(row) + ": ";
    for (const auto& [key, v] : before) {
        auto a = after.find(key);
        for (int c = 0; c < 4; ++c) {
            if (!v.has(c)) continue;
            const std::string name = "output " + std::to_string(key.first) + "/" +
                                     std::to_string(key.second) + "." + "xyzw"[c];
            const StepSpot spot{row, key, c};
            if (a == after.end() || !a->second.has(c)) {
                out.push_back({spot, where + name + " no longer written", false});
                continue;
            }
            const uint32_t x = v.words[c], y = a->second.words[c];
            if (x != y && !(isNaN(x) && isNaN(y))) {
                char text[96];
                std::snprintf(text, sizeof text, ": 0x%x (%g) became 0x%x (%g)", x, floatOf(x), y,
                              floatOf(y));
                out.push_back({spot, where + name + text, (x ^ y) == 0x80000000u});
            }
        }
    }
}

// Runs the IR again before step `step` and notes the step before it when
// the program's meaning changed there.
void checkStep(PipelineStepId step, CompilerSession& session, IrRuns& runs) {
    const IrProgram& program = *session.program();
    IrRuns again;
    again.vertexProgram = runs.vertexProgram;
    again.inputs = runs.inputs;
    again.inputDeclarations = runs.inputDeclarations;
    again.quads = runs.quads;
    runIrRows(program, session, again);
    // Outputs export lowering renamed go back to the front end's names: by
    // the export instruction that survived, by the value an export read (or
    // a copy of it) that now writes the output itself, else the one output
    // left over.
    std::map<RegisterKey, RegisterKey> renamed;
    std::set<RegisterKey> original;
    for (const auto& [in, key] : runs.exportInstructions) original.insert(key);
    std::set<RegisterKey> outputs;
    for (const Folded& f : again.rows)
        for (const auto& [key, v] : f) outputs.insert(key);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            auto e = runs.exportInstructions.find(in);
            if (e == runs.exportInstructions.end() || in->category() != CATEGORY_EXPORT) continue;
            const RegisterKey now{in->operand(0).kind, in->operand(0).number};
            renamed[now] = e->second;
            original.erase(e->second);
        }
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            // The value itself, or a copy of it, writes the output.
            const RegisterKey written{in->operand(0).kind, in->operand(0).number};
            if (outputs.find(written) == outputs.end()) continue;
            auto v = runs.exportValues.find(in);
            if (v == runs.exportValues.end() && in->srcCount >= 1)
                v = runs.exportValues.find(in->operand(1).definition);
            if (v == runs.exportValues.end() || original.find(v->second) == original.end() ||
                in->category() == CATEGORY_EXPORT)
                continue;
            renamed[written] = v->second;
            original.erase(v->second);
        }
    std::set<RegisterKey> frontEndOutputs;
    for (const auto& [in, key] : runs.exportInstructions) frontEndOutputs.insert(key);
    std::set<RegisterKey> unmatched;
    for (const RegisterKey& key : outputs)
        if (renamed.find(key) == renamed.end() &&
            frontEndOutputs.find(key) == frontEndOutputs.end())
            unmatched.insert(key);
    if (unmatched.size() == 1 && original.size() == 1)
        renamed[*unmatched.begin()] = *original.begin();
    for (Folded& f : again.rows) {
        Folded named;
        for (const auto& [key, v] : f) {
            auto r = renamed.find(key);
            named[r != renamed.end() ? r->second : key] = v;
        }
        f = std::move(named);
    }
    std::string problem;
    if (!again.errors.empty()) {
        problem = "the IR run failed: " + again.errors[0];
        runs.stepRunFailed = true;
    }
    std::vector<SpotChange> changes;
    for (size_t row = 0; row < runs.rows.size() && row < again.rows.size(); ++row) {
        // A row whose quad had no gradient stands for nothing; one that
        // loses its gradient changed.
        if (!runs.undefinedGradients[row].empty()) continue;
        if (!again.undefinedGradients[row].empty())
            changes.push_back({{row, {0, 0}, StepSpot::GRADIENT},
                               "the gradient became undefined: " + again.undefinedGradients[row]});
        else if (runs.killedRows[row] != again.killedRows[row])
            changes.push_back({{row, {0, 0}, StepSpot::KILL},
                               "row " + std::to_string(row) + ": the kill changed"});
        else if (!runs.killedRows[row])
            rowChanges(row, runs.rows[row], again.rows[row], changes);
    }
    for (const SpotChange& c : changes) {
        auto [seen, added] = runs.changedSpots.emplace(c.spot, c.signOnly);
        if (!added) seen->second = seen->second && c.signOnly;
        if (problem.empty() && runs.allowedSpots.count(c.spot) == 0) problem = c.text;
    }
    if (step == PIPELINE_STEP_ALLOCATE_REGISTERS) {
        runs.reachedAllocation = true;
        runs.rowsBeforeAllocation = again.rows;
        runs.killedBeforeAllocation = again.killedRows;
        runs.undefinedGradientsBeforeAllocation = again.undefinedGradients;
        runs.errorsBeforeAllocation = again.errors;
    }
    std::string now;
    dumpProgram(program, IrTextSink{appendText, &now});
    if (!problem.empty() && runs.stepProblem.empty())
        runs.stepProblem = std::string("step ") + (runs.previousStep ? runs.previousStep : "?") +
                           " changed the meaning: " + problem + "\nIR before it:\n" +
                           runs.irBeforePreviousStep + "IR after it:\n" + now;
    if (!runs.stepProblem.empty() && !runs.followAfterProblem) return;
    if (runs.stepProblem.empty()) {
        runs.previousStep = pipelineStepName(step);
        runs.irBeforePreviousStep = std::move(now);
    }
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            auto e = runs.exportInstructions.find(in);
            if (e != runs.exportInstructions.end() && in->category() == CATEGORY_EXPORT &&
                in->srcCount >= 1 && in->operand(1).definition != nullptr)
                runs.exportValues[in->operand(1).definition] = e->second;
        }
}

void observeCompile(void* user, PipelineStepId step, CompilerSession& session) {
    auto* runs = static_cast<IrRuns*>(user);
    // The session resets its options at the start of every compile.
    if (step == PIPELINE_STEP_INIT_OPCODE_TABLE)
        for (const OptionSetting& o : runs->options) session.setOptionBit(o.first, o.second);
    if (runs->checkSteps && (runs->stepProblem.empty() || runs->followAfterProblem) &&
        !runs->rows.empty() && step > PIPELINE_STEP_DESTROY_READER &&
        step <= PIPELINE_STEP_ALLOCATE_REGISTERS && session.program() != nullptr)
        checkStep(step, session, *runs);
    if (step != PIPELINE_STEP_ASSEMBLE_MICROCODE && step != PIPELINE_STEP_DESTROY_READER) return;
    if (session.program() == nullptr) return;
    const IrProgram& program = *session.program();
    if (step == PIPELINE_STEP_ASSEMBLE_MICROCODE) {
        // The declarations are renumbered by then: follow the instructions.
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                auto d = runs->declarations.find(in);
                if (d != runs->declarations.end())
                    runs->placed[d->second] = program.physicalRegister(*in);
            }
        for (const auto& [declaration, key] : runs->declarations)
            if (runs->placed.find(key) == runs->placed.end()) runs->removed.insert(key);
        return;
    }
    runs->vertexProgram = isVertexLikeKind(program.shaderKind);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->opcode() == OP_GETGRADIENT) runs->quads = true;
    runs->inputs = programInputs(program);
    // The hardware starts a vertex invocation with its index in R0.x.
    if (runs->vertexProgram) runs->inputs.insert({REGTYPE_P, 0});
    dumpProgram(program, IrTextSink{appendText, &runs->dump});
    runs->previousStep = pipelineStepName(PIPELINE_STEP_DESTROY_READER);
    runs->irBeforePreviousStep = runs->dump;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->isDeclaration())
                runs->declarations[in] = {in->operand(0).kind, in->operand(0).number};
            if (runs->checkSteps && in->category() == CATEGORY_EXPORT)
                runs->exportInstructions[in] = {in->operand(0).kind, in->operand(0).number};
            if (runs->checkSteps && (in->isDeclaration() || in->opcode() == OP_SPECIAL_DECL) &&
                in->operand(0).kind < REGISTER_TYPE_NONE && in->operand(0).kind != REGTYPE_K)
                runs->inputDeclarations[in] = {in->operand(0).kind, in->operand(0).number};
            if (in->category() == CATEGORY_EXPORT) {
                ExportLink& link = runs->links[{in->operand(0).kind, in->operand(0).number}];
                const uint32_t kind = exportRegisterKind(*in);
                for (int c = 0; c < 4; ++c) {
                    link.usage[c] = exportUsageCode(in->componentUsage(c));
                    link.semantic[c] = exportLinkSemantic(kind, in->componentRegisterNumber(c));
                }
            }
        }
    runIrRows(program, session, *runs);
}

// The export number of component `c` of IR output `key`, or -1 when the
// record links none.
int32_t exportNumberOf(const RegisterKey& key, int c, const IrRuns& runs,
                       const AnyShaderRecord& record) {
    switch (key.first) {
        case REGTYPE_EP: return 62;
        case REGTYPE_ES: return 63;
        case REGTYPE_EZ: return 61;
        default: break;
    }
    if (!runs.vertexProgram) return key.second;
    auto link = runs.links.find(key);
    if (link == runs.links.end()) return key.second;
    const VertexShaderTail& tail = record.vertex.tail;
    for (uint32_t i = 0; i < tail.secondGroupLinkCount && i < VERTEX_SECOND_GROUP_LINK_RECORDS;
         ++i) {
        const LinkRecord& r = tail.secondGroupLinks[i];
        if ((r.word0 & 0xFFu) == link->second.usage[c] &&
            static_cast<int32_t>((r.word0 >> 8) & 0xFFu) == link->second.semantic[c] &&
            r.components[c] >= 0 && r.components[c] < 4)
            return static_cast<int32_t>((r.word0 >> 16) & 0xFFu);
    }
    return -1;
}

std::string listingOf(const ShaderInfo& info) {
    MicrocodeStringPrinter listing;
    listing.disassemble(info.microcode, info.microcodeSize / 4, 0, nullptr, false);
    return listing.text;
}

// Loads row `row`'s inputs into the constants and the invocation; answers
// an error text when an input has no place.
std::string loadRow(const IrRuns& runs, size_t row, GpuConstants& constants,
                    MicrocodeInvocation& invocation, uint32_t lane = 0) {
    for (const RegisterKey& key : runs.inputs) {
        uint32_t w[4];
        rowInput(key, laneRow(key, row, lane), runs.vertexProgram, w);
        if (key.first == REGTYPE_C && key.second >= 0 && key.second < 256)
            std::memcpy(constants.floats[key.second], w, sizeof w);
        else if (key.first == REGTYPE_I && key.second >= 0 && key.second < 32)
            constants.loops[key.second] = LOOP;
        else if (key.first == REGTYPE_B && key.second >= 0 && key.second < 256)
            constants.bools[key.second] = (w[0] & 0x7FFFFFFFu) != 0;
        else if (key.first == REGTYPE_V && runs.vertexProgram)
            continue;  // fetched from slot key.second
        else if (key.first == REGTYPE_P && key.second >= 0 && key.second < 64)
            std::memcpy(invocation.registers[key.second], w, sizeof w);  // fixed registers
        else if (runs.removed.count(key) != 0)
            continue;  // no longer read
        else if (auto p = runs.placed.find(key);
                 p != runs.placed.end() && p->second >= 0 && p->second < 64)
            std::memcpy(invocation.registers[p->second], w, sizeof w);
        else
            return "input " + std::to_string(key.first) + "/" + std::to_string(key.second) +
                   " has no register";
    }
    return {};
}

// The compiled program's literal constants: its inline constant table,
// with the driver constants it lists given the model's words (an entry's
// type is the constant id, its value the unit as a float).
void loadProgramConstants(ShaderInfo& info, GpuConstants& constants) {
    const InlineConstantTable* table = inlineConstantTable(info, info.shaderKind);
    if (table == nullptr) return;
    loadInlineConstants(constants, *table);
    const uint32_t count =
        table->count < INLINE_CONSTANT_CAPACITY ? table->count : INLINE_CONSTANT_CAPACITY;
    for (uint32_t n = 0; n < count; ++n) {
        const ShaderConstantEntry& e = table->entries[n];
        if (e.entryType == SHADER_CONSTANT_INT || e.entryType == SHADER_CONSTANT_FLOAT ||
            e.entryType == SHADER_CONSTANT_BOOL || e.entryType < 0 || e.registerNumber < 0 ||
            e.registerNumber >= static_cast<int32_t>(LITERAL_CONSTANT_COUNT) || e.component < 0 ||
            e.component > 3)
            continue;
        const auto unit = static_cast<uint32_t>(floatOf(e.value));
        constants.literals[e.registerNumber][e.component] =
            driverConstantWord(static_cast<uint32_t>(e.entryType) | unit << 16);
    }
}

// Integer constants the compile defines: the program's literal loop
// constants, and the loop constants the driver computes at draw time.
constexpr size_t INT_CONSTANT_CAPACITY = 32;

struct Compiled {
    Compiled() {
        std::memset(static_cast<void*>(record.get()), 0, sizeof(AnyShaderRecord));
        ShaderInfo& info = record->vertex.info;
        info.tableCapacity[CONSTANT_LIST_INT] = INT_CONSTANT_CAPACITY;
        info.tableEntries[CONSTANT_LIST_INT] = intTable.data();
        info.listCapacity[CONSTANT_LIST_INT] = INT_CONSTANT_CAPACITY;
        info.listEntries[CONSTANT_LIST_INT] = intList.data();
    }
    IrRuns runs;
    std::unique_ptr<AnyShaderRecord> record = std::make_unique<AnyShaderRecord>();
    std::vector<KeyedConstant> intTable = std::vector<KeyedConstant>(INT_CONSTANT_CAPACITY);
    std::vector<ShaderConstantEntry> intList =
        std::vector<ShaderConstantEntry>(INT_CONSTANT_CAPACITY);
    int32_t result = 0;
    int32_t error = 0;
    std::string reason;  // the session's reason for a failed compile (empty when it gave none)
};

// The loop constants the compile defined into the constant file (count,
// start, step in components 0-2); an error text for a loop constant only
// the driver's draw-time set-up can compute.
std::string loadLiteralLoopConstants(const ShaderInfo& info, GpuConstants& constants) {
    std::string failure;
    const auto set = [&](int32_t reg, int32_t component, uint32_t value) {
        if (reg < 0 || reg >= static_cast<int32_t>(LOOP_CONSTANT_COUNT)) {
            failure = "loop constant " + std::to_string(reg) + " outside the file";
            return;
        }
        LoopConstant& loop = constants.loops[reg];
        const auto v = static_cast<int32_t>(value);
        if (component == 0) loop.count = v;
        if (component == 1) loop.start = v;
        if (component == 2) loop.step = v;
    };
    const KeyedConstant* table = info.tableEntries[CONSTANT_LIST_INT];
    for (uint32_t n = 0; table != nullptr && n < info.tableCount[CONSTANT_LIST_INT]; ++n)
        for (int32_t c = 0; c < 3; ++c) set(table[n].registerNumber, c, table[n].values[c]);
    const ShaderConstantEntry* list = info.listEntries[CONSTANT_LIST_INT];
    for (uint32_t n = 0; list != nullptr && n < info.listCount[CONSTANT_LIST_INT]; ++n) {
        if (list[n].entryType != SHADER_CONSTANT_INT)
            return "loop constant " + std::to_string(list[n].registerNumber) +
                   " comes from the driver's draw-time set-up";
        set(list[n].registerNumber, list[n].component, list[n].value);
    }
    return failure;
}

void compile(CompilerInstance* instance, const std::vector<uint32_t>& tokens, Compiled& out,
             const std::vector<OptionSetting>& options = {}, Folding folding = Folding::AS_ASKED,
             bool checkSteps = false) {
    out.runs.options = options;
    out.runs.checkSteps = checkSteps;
    instance->session->setStepObserver(observeCompile, &out.runs);
    instance->session->forceConservativeFolding(folding == Folding::CONSERVATIVE);
    instance->session->forceZeroSignsKept(folding == Folding::ZERO_SIGNS_KEPT);
    CompileInput input{};
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<uint32_t>(tokens.size());
    // Integer constants 16-31 are the compiler's to take: a while loop made
    // a counted loop takes its loop constant there (the driver offers none,
    // so its compiles keep such loops).
    input.freeIntConstantMap[0] = 0xFFFF0000u;
    out.result = compilerCompile(instance, &input, &out.record->vertex.info);
    instance->session->setStepObserver(nullptr, nullptr);
    instance->session->forceConservativeFolding(false);
    instance->session->forceZeroSignsKept(false);
    if (out.result != COMPILE_RESULT_OK) {
        out.error = instance->session->errorCode();
        if (const char* reason = instance->session->abortReason()) out.reason = reason;
    }
}

}  // namespace

Comparison compareProgram(CompilerInstance* instance, const std::vector<uint32_t>& tokens,
                          const std::vector<OptionSetting>& options, Folding folding) {
    Comparison out;
    Compiled compiled;
    compile(instance, tokens, compiled, options, folding);
    out.compileResult = compiled.result;
    out.errorCode = compiled.error;
    out.refusal = compiled.reason;
    IrRuns& runs = compiled.runs;
    out.ir = runs.dump;
    if (!out.compiled()) return out;
    if (!runs.errors.empty()) {
        out.failure = "IR run failed: " + runs.errors[0];
        return out;
    }
    ShaderInfo& info = compiled.record->vertex.info;
    out.listing = listingOf(info);
    out.quads = runs.quads;

    GpuConstants constants;
    loadProgramConstants(info, constants);
    ModelFetch fetch;
    MicrocodeInterpreter gpu(info.microcode, info.microcodeSize / 4);
    gpu.setConstants(&constants);
    gpu.setFetchSource(&fetch);
    gpu.setTextureSampler(&fetch);

    for (size_t row = 0; row < ROW_COUNT; ++row) {
        MicrocodeInvocation lanes[QUAD_LANES];
        const uint32_t laneCount = runs.quads ? QUAD_LANES : 1;
        for (uint32_t lane = 0; lane < laneCount && out.failure.empty(); ++lane)
            out.failure = loadRow(runs, row, constants, lanes[lane], lane);
        if (out.failure.empty()) out.failure = loadLiteralLoopConstants(info, constants);
        if (!out.failure.empty()) return out;
        const std::string where = "row " + std::to_string(row) + ": ";
        MicrocodeRunResult result;
        if (!runs.quads) {
            gpu.run(lanes[0], result);
        } else {
            QuadRunResult quad = gpu.runQuad(lanes);
            for (uint32_t lane = 1; lane < QUAD_LANES; ++lane)
                if (!quad.lanes[lane].ok()) {
                    out.failure = where + "lane " + std::to_string(lane) + ": " +
                                  microcodeErrorName(quad.lanes[lane].error) + ": " +
                                  quad.lanes[lane].message;
                    return out;
                }
            result = std::move(quad.lanes[0]);
            // A row whose quad has no gradient in the IR (its pixels part
            // before a gradient) is not compared; one whose quad has a
            // gradient in the IR must have it in the microcode too, and
            // where it has not, the pixel's exports stand for nothing.
            if (result.ok() && !runs.undefinedGradients[row].empty()) {
                ++out.rowsWithoutGradient;
                continue;
            }
            if (quad.gradientUndefined) {
                Difference d;
                d.row = row;
                d.written = false;
                d.gradient = true;
                d.divergence = quad.divergence;
                out.differences.push_back(d);
                continue;
            }
        }
        if (!result.ok()) {
            out.failure = where + microcodeErrorName(result.error) + ": " + result.message;
            return out;
        }
        // A killed pixel exports nothing that counts: both runs must kill
        // it or neither.
        const bool irKilled = runs.killedRows[row];
        if (irKilled != result.killed) {
            Difference d;
            d.row = row;
            d.written = false;
            d.kill = true;
            d.irKilled = irKilled;
            out.differences.push_back(d);
            continue;
        }
        if (irKilled) continue;
        std::set<uint32_t> known;
        // One component the IR wrote against what export `number` holds.
        const auto compare = [&](const RegisterKey& key, const InterpreterValue& value, int comp,
                                 uint32_t number, const ExportValue* e) {
            Difference d;
            d.row = row;
            d.exportNumber = number;
            d.component = comp;
            d.output = key;
            d.ir = value.words[comp];
            if (e == nullptr || !e->has(comp)) {
                d.written = false;
                out.differences.push_back(d);
                return;
            }
            d.microcode = e->words[comp];
            // A NaN against a NaN is no difference: the sign and payload of a
            // NaN result are not part of the hardware's result (the stand-in's
            // ALU gives what its host arithmetic gives, as the IR's does, and
            // the two need not agree).
            if (d.microcode != d.ir && !d.onlyNanDiffers()) out.differences.push_back(d);
        };
        for (const auto& [key, value] : runs.rows[row]) {
            for (int comp = 0; comp < 4; ++comp) {
                if (!value.has(comp)) continue;
                const int32_t number = exportNumberOf(key, comp, runs, *compiled.record);
                if (number < 0) {
                    out.failure = where + "IR output " + std::to_string(key.first) + "/" +
                                  std::to_string(key.second) + "." + "xyzw"[comp] +
                                  " has no link record";
                    return out;
                }
                known.insert(static_cast<uint32_t>(number));
                compare(key, value, comp, static_cast<uint32_t>(number),
                        result.exportOf(static_cast<uint32_t>(number)));
            }
        }
        // Memory exports pair by order: the n-th address and data the IR
        // wrote against the n-th ALLOC MEMORY of the microcode.
        const std::vector<IrMemoryExport>& memory = runs.memoryRows[row];
        if (memory.size() != result.memoryExports.size()) {
            out.failure = where + std::to_string(memory.size()) + " memory exports in the IR, " +
                          std::to_string(result.memoryExports.size()) + " in the microcode";
            return out;
        }
        for (size_t m = 0; m < memory.size(); ++m) {
            known.insert(MEMORY_ADDRESS_EXPORT);
            known.insert(MEMORY_DATA_EXPORT);
            for (int comp = 0; comp < 4; ++comp) {
                if (memory[m].address.has(comp))
                    compare({REGTYPE_ADDR, 0}, memory[m].address, comp, MEMORY_ADDRESS_EXPORT,
                            &result.memoryExports[m].address);
                if (memory[m].data.has(comp))
                    compare({REGTYPE_MEM, 0}, memory[m].data, comp, MEMORY_DATA_EXPORT,
                            &result.memoryExports[m].data);
            }
        }
        for (const ExportValue& e : result.exports)
            if (known.count(e.number) == 0) {
                out.failure = where + "export " + std::to_string(e.number) + " unexpected";
                return out;
            }
    }
    return out;
}

const char* allowedDifferenceName(AllowedDifference c) {
    switch (c) {
        case AllowedDifference::INCREMENT_MULTIPLY_DISTRIBUTED:
            return "the multiply of an increment distributed";
        case AllowedDifference::CONSTANTS_REGROUPED: return "sums or products regrouped";
        case AllowedDifference::SHARED_PAIR_REASSOCIATED:
            return "a chain reassociated to share a pair";
        case AllowedDifference::SIGNED_ZERO_FOLDING: return "a fold that takes +0.0 as -0.0";
    }
    return "?";
}

namespace {

// The classes of difference with the option under which the compiler makes
// each class's rewrite: the combines distribute a multiply of an increment
// under 54, and regroup constants in (and rebalance) chains of sums and
// products under 36; the target reassociates chains that share a pair
// under 27; the folds that take +0.0 as -0.0 (a negate pushed into a
// zero-factor product among them) are made unless the session keeps zero
// signs (no option: the recompile keeps them, then folds conservatively).
struct ClassOption {
    AllowedDifference allowed;
    uint32_t option;  // NO_OPTION: `folding` instead
    Folding folding;
    bool signOnly;
};
constexpr uint32_t NO_OPTION = UINT32_MAX;
constexpr ClassOption CLASSES[] = {
    {AllowedDifference::INCREMENT_MULTIPLY_DISTRIBUTED, 54, Folding::AS_ASKED, false},
    {AllowedDifference::CONSTANTS_REGROUPED, 36, Folding::AS_ASKED, false},
    {AllowedDifference::SHARED_PAIR_REASSOCIATED, 27, Folding::AS_ASKED, false},
    {AllowedDifference::SIGNED_ZERO_FOLDING, NO_OPTION, Folding::ZERO_SIGNS_KEPT, false},
    {AllowedDifference::SIGNED_ZERO_FOLDING, NO_OPTION, Folding::CONSERVATIVE, true},
};

// The spots of `changed` (a compile's checked steps' changes) that an
// allowed class explains: the compile without the class's rewrite (and
// those of the classes before it) changes them at no checked step.
std::set<StepSpot> explainedStepChanges(CompilerInstance* instance,
                                        const std::vector<uint32_t>& tokens,
                                        const std::map<StepSpot, bool>& changed,
                                        const std::vector<OptionSetting>& options) {
    std::set<StepSpot> explained;
    std::vector<OptionSetting> earlier = options;
    for (const ClassOption& k : CLASSES) {
        if (explained.size() == changed.size()) break;
        std::vector<OptionSetting> without = earlier;
        if (k.option != NO_OPTION) without.emplace_back(k.option, false);
        if (k.option != NO_OPTION && !k.signOnly) earlier.emplace_back(k.option, false);
        Compiled other;
        other.runs.followAfterProblem = true;
        compile(instance, tokens, other, without, k.folding, true);
        // A compile that stopped early or whose IR did not run says nothing
        // of the steps it did not check.
        if (!other.runs.reachedAllocation || other.runs.stepRunFailed) continue;
        std::set<size_t> rowsChanged;
        for (const auto& [spot, signOnly] : other.runs.changedSpots) rowsChanged.insert(spot.row);
        for (const auto& [spot, signOnly] : changed) {
            const bool differsWithout = spot.component == StepSpot::GRADIENT
                                            ? rowsChanged.count(spot.row) != 0
                                            : other.runs.changedSpots.count(spot) != 0;
            if (!differsWithout && (!k.signOnly || signOnly)) explained.insert(spot);
        }
    }
    return explained;
}

}  // namespace

std::string firstStepChangingMeaning(CompilerInstance* instance,
                                     const std::vector<uint32_t>& tokens, Folding folding,
                                     const std::vector<OptionSetting>& options, bool strict) {
    Compiled compiled;
    // Every step is checked to collect every change the allowance judges.
    compiled.runs.followAfterProblem = !strict;
    compile(instance, tokens, compiled, options, folding, true);
    if (strict || compiled.runs.stepProblem.empty() || compiled.runs.changedSpots.empty())
        return compiled.runs.stepProblem;
    std::set<StepSpot> explained =
        explainedStepChanges(instance, tokens, compiled.runs.changedSpots, options);
    if (explained.empty()) return compiled.runs.stepProblem;
    Compiled judged;
    judged.runs.allowedSpots = std::move(explained);
    compile(instance, tokens, judged, options, folding, true);
    return judged.runs.stepProblem;
}

namespace {

// The word the IR before register allocation gives at difference `d`'s spot
// (its row, IR output and component), or whether it kills that row (for a
// kill): false when that IR did not run there (the compile never reached
// register allocation, the run failed, the row's quad had no gradient) or
// wrote nothing there.
bool wordBeforeAllocation(const IrRuns& runs, const Difference& d, uint32_t* word, bool* killed) {
    if (!runs.reachedAllocation || !runs.errorsBeforeAllocation.empty() ||
        d.row >= runs.rowsBeforeAllocation.size() ||
        !runs.undefinedGradientsBeforeAllocation[d.row].empty())
        return false;
    *killed = runs.killedBeforeAllocation[d.row];
    if (d.kill || *killed) return true;
    const Folded& outputs = runs.rowsBeforeAllocation[d.row];
    auto o = outputs.find(d.output);
    if (o == outputs.end() || !o->second.has(d.component)) return false;
    *word = o->second.words[d.component];
    return true;
}

bool sameWord(uint32_t a, uint32_t b) {
    const auto isNaN = [](uint32_t w) { return (w & 0x7FFFFFFFu) > 0x7F800000u; };
    return a == b || (isNaN(a) && isNaN(b));
}

// The second test of the zero-sign folds, for a program whose compile with
// zero signs kept fails: a fold that takes +0.0 as -0.0 can be what removes
// an instruction the target cannot encode (a float-to-integer conversion
// whose result only a sum with the zero or an export of the zero reads).
// Both compiles then run their IR just before register allocation, outputs
// named as the front end's: a difference whose microcode word (or kill)
// the compile as asked already has there, and which the compile keeping
// zero signs does not have there (it gives the front end's word), comes
// from the folds, the two compiles differing in nothing else. A difference
// of a memory export, or at a spot either IR does not reach, stays.
std::vector<bool> explainedBeforeAllocation(CompilerInstance* instance,
                                            const std::vector<uint32_t>& tokens,
                                            const std::vector<Difference>& differences,
                                            const std::vector<OptionSetting>& options) {
    std::vector<bool> explained(differences.size(), false);
    Compiled asAsked, kept;
    asAsked.runs.followAfterProblem = true;
    kept.runs.followAfterProblem = true;
    compile(instance, tokens, asAsked, options, Folding::AS_ASKED, true);
    compile(instance, tokens, kept, options, Folding::ZERO_SIGNS_KEPT, true);
    for (size_t k = 0; k < differences.size(); ++k) {
        const Difference& d = differences[k];
        if (!d.kill && !d.written) continue;
        uint32_t folded = 0, keptWord = 0;
        bool foldedKill = false, keptKill = false;
        if (!wordBeforeAllocation(asAsked.runs, d, &folded, &foldedKill) ||
            !wordBeforeAllocation(kept.runs, d, &keptWord, &keptKill))
            continue;
        if (d.kill) {
            explained[k] = foldedKill != d.irKilled && keptKill == d.irKilled;
            continue;
        }
        explained[k] = !foldedKill && !keptKill && sameWord(folded, d.microcode) &&
                       !sameWord(folded, d.ir) && sameWord(keptWord, d.ir);
    }
    return explained;
}

}  // namespace

std::vector<ExplainedDifference> takeAllowedDifferences(CompilerInstance* instance,
                                                        const std::vector<uint32_t>& tokens,
                                                        Comparison& c,
                                                        const std::vector<OptionSetting>& options) {
    // The classes in order (CLASSES), each with its rewrite left out.
    std::vector<ExplainedDifference> explained;
    // The rewrites of the classes that explain any difference stay left out
    // for the classes after them: a difference two rewrites make together
    // (a distributed multiply of a zero-sign fold's infinity) goes away only
    // without both, and is named by the later class.
    std::vector<OptionSetting> earlier = options;
    for (const ClassOption& k : CLASSES) {
        if (c.differences.empty()) break;
        std::vector<OptionSetting> without = earlier;
        if (k.option != NO_OPTION) without.emplace_back(k.option, false);
        if (k.option != NO_OPTION && !k.signOnly) earlier.emplace_back(k.option, false);
        const Comparison other = compareProgram(instance, tokens, without, k.folding);
        if (!other.compiled() && k.folding == Folding::ZERO_SIGNS_KEPT) {
            const std::vector<bool> folds =
                explainedBeforeAllocation(instance, tokens, c.differences, without);
            std::vector<Difference> kept;
            for (size_t n = 0; n < c.differences.size(); ++n) {
                if (folds[n])
                    explained.push_back({c.differences[n], k.allowed});
                else
                    kept.push_back(c.differences[n]);
            }
            c.differences = std::move(kept);
            continue;
        }
        if (!other.compiled() || !other.failure.empty()) continue;
        // A gradient difference stands for its whole row: the compile
        // without the rewrite must agree in all of it.
        const auto differsWithout = [&](const Difference& d) {
            for (const Difference& o : other.differences)
                if (o.sameSpot(d) || (d.gradient && o.row == d.row)) return true;
            return false;
        };
        std::vector<Difference> kept;
        for (const Difference& d : c.differences) {
            const bool signOnly = d.written && (d.ir ^ d.microcode) == 0x80000000u;
            if (differsWithout(d) || (k.signOnly && !signOnly))
                kept.push_back(d);
            else
                explained.push_back({d, k.allowed});
        }
        c.differences = std::move(kept);
    }
    return explained;
}

bool prepareProgram(CompilerInstance* instance, const std::vector<uint32_t>& tokens, size_t row,
                    PreparedProgram& out) {
    Compiled compiled;
    compile(instance, tokens, compiled);
    if (compiled.result != COMPILE_RESULT_OK || row >= ROW_COUNT) return false;
    ShaderInfo& info = compiled.record->vertex.info;
    out.microcode.assign(info.microcode, info.microcode + info.microcodeSize / 4);
    out.constants = GpuConstants{};
    loadProgramConstants(info, out.constants);
    out.invocation = MicrocodeInvocation{};
    out.vertex = compiled.runs.vertexProgram;
    return loadRow(compiled.runs, row, out.constants, out.invocation).empty() &&
           loadLiteralLoopConstants(info, out.constants).empty();
}

}  // namespace gputest
