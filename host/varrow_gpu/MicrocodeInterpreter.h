// Varrow microcode interpreter: the core of the host's GPU stand-in.
//
// Runs one compiled program (vertex or pixel) for one invocation at a time,
// or for a small batch of invocations one after the other. The program is
// the compiler's output (contracts/varrow/Microcode.h): a control-flow block
// of 48-bit instructions followed by 96-bit ALU and fetch instructions. The
// caller preloads the invocation's registers (the vertex index, or the
// pixel's interpolants) and supplies the constant file, the literal
// constants, the boolean and loop constants, and the vertex-fetch and
// texture-fetch callbacks; the run collects the exports into a result
// record and leaves the final registers in the invocation.
//
// Arithmetic: the interpreter's own ALU (VarrowAlu.h), by hardware opcode.
// It shares nothing with the compiler's evaluation rules, so a compiled
// program that agrees with its IR does so on the hardware's terms.
//
// How the hardware details the format leaves open are read here:
// - Control flow: the control-flow block ends where the first exec's
//   address points (its ADDR in 12-byte units). A loop takes its count,
//   start and step from loop constant loop_id (count <= 0 skips the body to
//   jump_address); the loop index aL runs start, start + step, ... and is 0
//   outside loops. LOOP_END with pred_break leaves the loop when the
//   predicate equals its cond bit. Loops nest at most MAX_LOOP_DEPTH deep
//   and calls MAX_CALL_DEPTH deep. CCALL calls unconditionally. A JUMP
//   without FORCE_JMP is taken when boolean constant BOOL equals COND.
//   EXEC_COND and COND_EXEC_END run their clause when boolean constant
//   (bits 34-41) equals bit 42, the jump's layout; COND_PRED_EXEC and
//   COND_PRED_EXEC_END when the predicate equals bit 42. A clause that ends
//   the program ends it whether or not it ran. SERIALIZE, VCACHE, ALLOC
//   sizes and the reserved bits change nothing.
// - ALU: both halves read every source before either writes. The scalar
//   unit reads source C: its first operand at the w select, its second at
//   the x select (opcodes 42-47: the constant at the w select, the packed
//   register at the x select). A vector operation with three sources leaves
//   the scalar half empty; a half that is MAXs / MAXv with an empty write
//   mask is a NOP. In literal mode (word 1 bits 29-31 = 1, 0, 0) every
//   constant source reads the literal constants, index bits 0-5. The
//   predicate is one flag per invocation, false at the start. The previous
//   scalar result is the scalar result (after its clamp) of the last
//   executed instruction whose scalar half is not a NOP (0.0 at the start).
//   What each operation computes, predicate sets, kills and MOVA included,
//   is in VarrowAlu.h. A kill marks the invocation killed; the run goes on.
// - Exports (word 0 bit 15): export number = word 0 bits 0-5. A component
//   in the vector mask takes the vector result, in the scalar mask the
//   scalar result, in both 1.0; in neither 0.0 when bit 14 is set, else it
//   is not written. Exports accumulate per number in order of first write.
//   Each ALLOC MEMORY the run passes opens a memory export: the address
//   (export 32) and data (export 33) written until the next one belong to
//   it, so a program's memory exports are kept apart in their order.
// - Fetches: a vertex fetch hands the callback the fetch-constant index
//   and select, offset, stride, format fields and the index (the source
//   register's selected component, a float word); a texture fetch hands the
//   sampler slot and the x, y, z coordinates at the three selects (no w).
//   Each returns four words, which the destination swizzle places (0-3
//   a component, 4 0.0, 5 1.0, 7 not written; 6 is an error). Relative
//   source and destination registers add aL.
// - Gradients: pixels run as 2x2 quads (runQuad). GETGRADIENT takes the
//   values A and B at its x and y selects in the four lanes of the quad and
//   returns (dA/dx, dA/dy, dB/dx, dB/dy). The horizontal difference is the
//   right pixel's value minus the left pixel's in the lane's own row of the
//   quad, the vertical one the lower pixel's minus the upper pixel's in its
//   own column (lane 0 top left, 1 top right, 2 bottom left, 3 bottom
//   right), each an IEEE single-precision subtraction. The format does not
//   say which difference the hardware takes; this per-pixel (fine) one is
//   chosen. The quad runs in lock step: its pixels part only where a
//   predicated break lets a pixel leave a loop before the others, and that
//   pixel then waits, its registers as they are, until the quad leaves the
//   loop. (The format says nothing of how a quad runs; lock step with
//   per-pixel loop exits is what the emitter's predicated breaks need and
//   what the pixel's own results cannot tell from a run alone.) So a
//   gradient is defined when all four lanes meet at one gradient fetch at
//   one point of the quad's run: the same fetch in the same pass of every
//   loop around it, under the same calls (a pixel that broke out of a loop
//   early meets the others in the next loop's first pass, not its own
//   earlier pass of it). A lane whose predicate turns that fetch off meets
//   it too: it lends its values and writes nothing. Such a lane, where no
//   lane waiting at that point needs the gradient, goes on without waiting
//   (a loop the lane runs on predicated off while a neighbour has left it,
//   say), and the values it lent there stay for a neighbour that reaches
//   the point later and needs them. A lane that needs a gradient its
//   neighbours cannot meet (they ended, or need another fetch or another
//   pass) has none. One lane alone (run) has no neighbours, and its
//   gradient fetch stops the run. The set-gradient and set-LOD fetches and
//   a sample's register-gradient bit only reach the sampler.
//
// A bad program stops the run with an error code and message and never
// reads outside the words given: control flow or a clause outside the
// program, an unknown opcode, a register or constant index outside its
// file, stacks deeper than the hardware's, a missing callback, or more
// executed instructions than the step budget.
//
// Requires: the microcode format (contracts/varrow/Microcode.h) and the
// compile's output record (ShaderInfo.h) only.
// Changes: only the invocation and the result it is given.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/varrow_gpu/VarrowAlu.h"

namespace zel {

struct InlineConstantTable;

namespace gpu {

// A register or constant word read as the single-precision value it holds,
// and a value written back as its word, bits unchanged.
inline float floatOf(uint32_t word) { return std::bit_cast<float>(word); }
inline uint32_t wordOf(float value) { return std::bit_cast<uint32_t>(value); }

inline constexpr uint32_t GENERAL_REGISTER_COUNT = 64;
inline constexpr uint32_t FLOAT_CONSTANT_COUNT = 256;
inline constexpr uint32_t LITERAL_CONSTANT_COUNT = 64;
inline constexpr uint32_t BOOL_CONSTANT_COUNT = 256;
inline constexpr uint32_t LOOP_CONSTANT_COUNT = 32;
inline constexpr uint32_t MAX_LOOP_DEPTH = 4;
inline constexpr uint32_t MAX_CALL_DEPTH = 4;
inline constexpr uint64_t DEFAULT_STEP_BUDGET = 1000000;

enum class MicrocodeError : uint32_t {
    NONE = 0,
    BAD_PROGRAM_SIZE,       // no words, or a size that holds no instruction
    NO_CLAUSE,              // no exec before the first clause address
    RAN_PAST_CONTROL_FLOW,  // control flow ran off its block without EXEC_END
    JUMP_OUT_OF_RANGE,      // JUMP target outside the control-flow block
    CALL_OUT_OF_RANGE,      // CCALL target outside the control-flow block
    LOOP_ADDRESS_OUT_OF_RANGE,
    CLAUSE_OUT_OF_RANGE,  // a clause reads outside the ALU/fetch block
    UNKNOWN_CF_OPCODE,
    UNKNOWN_ALU_OPCODE,
    UNKNOWN_FETCH_OPCODE,
    BAD_FETCH_SWIZZLE,  // destination select 6
    LOOP_STACK_OVERFLOW,
    LOOP_END_WITHOUT_START,
    CALL_STACK_OVERFLOW,
    RETURN_WITHOUT_CALL,
    STEP_BUDGET_EXCEEDED,
    REGISTER_OUT_OF_RANGE,  // a relative register outside 0-63
    CONSTANT_OUT_OF_RANGE,  // a relative constant outside the file
    NO_FETCH_SOURCE,        // a fetch without its callback
    FETCH_FAILED,           // the callback refused the fetch
    UNSUPPORTED_OPERATION,  // an operation the interpreter does not model
};

// The name of an error code ("NONE", "JUMP_OUT_OF_RANGE", ...).
const char* microcodeErrorName(MicrocodeError error);

struct LoopConstant {
    int32_t count = 0;
    int32_t start = 0;
    int32_t step = 0;
};

// The constants a program reads, as words (floats by their bits).
struct GpuConstants {
    uint32_t floats[FLOAT_CONSTANT_COUNT][4] = {};
    uint32_t literals[LITERAL_CONSTANT_COUNT][4] = {};
    bool bools[BOOL_CONSTANT_COUNT] = {};
    LoopConstant loops[LOOP_CONSTANT_COUNT] = {};
};

// Copies the float entries of a compiled program's inline constant table
// into the literal constants; answers how many entries it could not place
// (driver constants, registers or components outside the file).
uint32_t loadInlineConstants(GpuConstants& constants, const InlineConstantTable& table);

struct VertexFetchRequest {
    uint32_t constantIndex = 0;   // fetch constant (word 0 bits 20-24)
    uint32_t constantSelect = 0;  // word 0 bits 25-26
    uint32_t index = 0;           // the index value, a float word
    uint32_t offset = 0;          // in 32-bit words
    uint32_t stride = 0;          // in 32-bit words
    uint32_t dataFormat = 0;
    bool signedComponents = false;
    bool integerNumbers = false;
    bool indexModeOgl = false;
    bool noIndexRound = false;
    uint32_t exponentAdjust = 0;
    bool miniFetch = false;
    uint32_t fullCount = 0;  // count of a full fetch (word 0 bits 27-29 + 1)
};

struct TextureFetchRequest {
    uint32_t opcode = 0;       // fetch opcode 1-4, 16-19, 24-27
    uint32_t samplerSlot = 0;  // fetch constant (word 0 bits 20-24)
    bool unnormalised = false;
    uint32_t magFilter = 0, minFilter = 0, mipFilter = 0, anisoFilter = 0, arbFilter = 0;
    uint32_t volumeMagFilter = 0, volumeMinFilter = 0;
    bool useComputedLod = false;
    uint32_t registerLod = 0;
    bool registerGradients = false;
    bool centroid = false;
    uint32_t offsets[3] = {};  // the texel-offset codes
};

// The callbacks of the backend that draws. Each answers false to refuse a
// fetch, which stops the run with FETCH_FAILED.
class FetchSource {
public:
    virtual ~FetchSource() = default;
    virtual bool fetchVertex(const VertexFetchRequest& request, uint32_t result[4]) = 0;
};

// A texture fetch's coordinates come apart from the request (the fetch's
// fixed fields, decoded once): x, y and z, read from the source register
// at the fetch's three selects.
class TextureSampler {
public:
    virtual ~TextureSampler() = default;
    virtual bool sample(const TextureFetchRequest& request, const uint32_t coordinates[3],
                        uint32_t result[4]) = 0;
};

// One invocation: its registers in and out.
struct MicrocodeInvocation {
    uint32_t registers[GENERAL_REGISTER_COUNT][4] = {};
};

struct ExportValue {
    uint32_t number = 0;  // the export number of the format
    uint32_t words[4] = {};
    uint8_t written = 0;  // bit c: component c was exported
    bool has(int c) const { return ((written >> c) & 1u) != 0; }
};

// The export numbers of a memory export's address and data.
inline constexpr uint32_t MEMORY_ADDRESS_EXPORT = 32;
inline constexpr uint32_t MEMORY_DATA_EXPORT = 33;

// One memory export: what its address and data exports received after the
// ALLOC MEMORY that opened it.
struct MemoryExport {
    ExportValue address;
    ExportValue data;
};

struct MicrocodeRunResult {
    MicrocodeError error = MicrocodeError::NONE;
    std::string message;                      // what went wrong, with the instruction
    std::vector<ExportValue> exports;         // in order of first write
    std::vector<MemoryExport> memoryExports;  // one per ALLOC MEMORY run, in order
    bool killed = false;                      // a KILL operation fired
    uint64_t steps = 0;                       // control-flow and ALU/fetch instructions run
    uint64_t aluInstructions = 0;             // ALU instructions run (fetches not counted)
    bool ok() const { return error == MicrocodeError::NONE; }
    // The export of a number, or null.
    const ExportValue* exportOf(uint32_t number) const;
};

// The lanes of a 2x2 pixel quad: 0 top left, 1 top right, 2 bottom left,
// 3 bottom right.
inline constexpr uint32_t QUAD_LANES = 4;

struct QuadRunResult {
    MicrocodeRunResult lanes[QUAD_LANES];
    // The lanes reached different gradient fetches, or some ended while the
    // others wait at one (control flow that diverges inside the quad): the
    // gradient has no value and the lanes' results stand for nothing.
    bool gradientUndefined = false;
    std::string divergence;        // where, when gradientUndefined
    uint32_t gradientFetches = 0;  // gradient fetches each lane ran
};

class MicrocodeInterpreter {
public:
    // The program as the compiler wrote it: `sizeInWords` 32-bit words,
    // decoded here (the words are not kept); nothing past the size is read.
    MicrocodeInterpreter(const uint32_t* words, uint32_t sizeInWords);

    void setConstants(const GpuConstants* constants) { constants_ = constants; }
    void setFetchSource(FetchSource* source) { fetchSource_ = source; }
    void setTextureSampler(TextureSampler* sampler) { sampler_ = sampler; }
    void setStepBudget(uint64_t steps) { budget_ = steps; }

    // Runs the program for one invocation.
    MicrocodeRunResult run(MicrocodeInvocation& invocation) const;
    // The same into `result`, which is reset first: a caller that runs
    // many invocations keeps one result, and its exports' storage, for all.
    void run(MicrocodeInvocation& invocation, MicrocodeRunResult& result) const;
    // Runs it for each invocation in turn.
    std::vector<MicrocodeRunResult> runBatch(std::span<MicrocodeInvocation> invocations) const;
    // Runs the four pixels of a quad, so that gradient fetches see their
    // neighbours. Each lane runs from its start with the gradients known so
    // far and stops at its first gradient fetch without a result, keeping
    // the values it asks the gradient of and the point of the quad's run it
    // is at. When every lane waits at, or lent its values at, the point one
    // lane waits at, the gradients of the lanes waiting there are computed;
    // otherwise the lanes waiting at a point where no waiting lane needs the
    // gradient lend their values there and take a gradient of no
    // consequence. Then the lanes run again, until all end. The runs stop
    // at the first lane that fails.
    QuadRunResult runQuad(std::span<MicrocodeInvocation, QUAD_LANES> lanes) const;

private:
    struct Run;
    // A point of a quad's run: a gradient fetch, and where the run is when
    // it reaches it (per loop being run, outermost first, its LOOP_START
    // and pass; then a separator and the return index of each call being
    // run).
    struct QuadPoint {
        uint32_t unit = 0;
        std::vector<uint32_t> frames;
        bool operator==(const QuadPoint&) const = default;
    };
    // Values a lane lent to its quad at a gradient fetch that writes
    // nothing for it, which it did not wait at.
    struct LentValues {
        QuadPoint point;
        uint32_t values[2] = {};
    };
    // A lane of a quad run: the results of the gradient fetches it ran so
    // far, in order, the fetch its last run stopped at, and the values it
    // lent where it did not wait.
    struct QuadLane {
        std::vector<std::array<uint32_t, 4>> gradients;
        bool waiting = false;     // the last run stopped at a gradient fetch
        QuadPoint at;             // that fetch and where
        bool writes = false;      // it writes the lane's registers (not predicated off)
        uint32_t values[2] = {};  // its A and B (the x and y selects)
        std::vector<LentValues> lent;
        // The A and B the lane gives the quad at `point`: its own when it
        // waits there, else the ones it lent there; null when it has none.
        const uint32_t* valuesAt(const QuadPoint& point) const;
    };
    void runLane(MicrocodeInvocation& invocation, MicrocodeRunResult& result, QuadLane* lane) const;
    static std::string divergenceText(const QuadLane (&state)[QUAD_LANES]);

    // The program decoded once, when the interpreter is built: a run reads
    // these records and never the instruction bits. A field that makes an
    // instruction bad is kept in its record and reported only when the
    // instruction executes, so parts of a program that never run cannot
    // stop it.
    // A control-flow instruction. Exec, jump and loop end share the layout
    // of the condition (boolean constant at bits 34-41, sense at bit 42).
    // What an exec's clause waits on (NOT_EXEC: any other instruction).
    enum class CfCondition : uint8_t { NOT_EXEC, ALWAYS, BOOLEAN, PREDICATE };
    struct CfRecord {
        uint8_t opcode = 0;
        CfCondition condition = CfCondition::NOT_EXEC;
        bool endsProgram = false;    // an exec that ends the program
        bool passes = false;         // a NOP or an ALLOC that opens no memory export
        bool clauseInBlock = false;  // an exec whose clause lies in the ALU/fetch block
        uint32_t firstUnit = 0;      // its first instruction's index in the decoded units
        uint8_t constantIndex = 0;   // boolean constant (exec, jump) or loop constant
        bool sense = false;          // bit 42
        bool flag = false;           // FORCE_JMP of a jump, pred_break of a loop end
        uint32_t target = 0;         // exec address, loop or call or jump target
        uint32_t count = 0;          // exec CNT
        uint32_t serialize = 0;      // exec SERIALIZE: bit 2i set for a fetch
        uint32_t aluCount = 0;       // the ALU instructions of an exec's clause
    };

    // How an ALU source reads its operand.
    // The first three read their file directly, by the mode's number.
    enum class SourceMode : uint8_t {
        REGISTER,
        LITERAL,
        CONSTANT,
        REGISTER_RELATIVE,  // + aL
        CONSTANT_RELATIVE_A0,
        CONSTANT_RELATIVE_LOOP,  // + aL
    };
    // Four words handled at once (the host's vector registers where it
    // has them).
    using Word4 = AluWord4;
    // How a source's swizzle places its components: x, y, z, w in order
    // with no modifier (a copy), one component in all four, or any other.
    enum class Swizzle : uint8_t { PLAIN, REPLICATE, GENERAL };
    struct SourceRecord {
        SourceMode mode = SourceMode::REGISTER;
        bool used = false;  // read by a half that runs
        uint8_t index = 0;  // register number, literal index or constant operand byte
        uint8_t select[4] = {};
        // The sign masks, one word per component: keep clears the sign for
        // an absolute value, flip flips it for a negation.
        Word4 keepMask = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        Word4 flipMask = {};
        bool plain = false;  // x, y, z, w in order, no modifier: a copy
        Swizzle swizzle = Swizzle::GENERAL;
        // A register, literal or constant read without an address: the
        // file (REGISTER, LITERAL or CONSTANT) is read directly.
        bool direct = true;
    };
    // The lanes (all ones or zero per component) of an export's write.
    struct ExportLanes {
        Word4 vector{};   // takes the vector result
        Word4 scalar{};   // takes the scalar result
        Word4 one{};      // takes 1.0 (in both masks)
        Word4 written{};  // written at all (0.0 where none of the three)
        uint8_t writtenMask = 0;
    };
    struct AluRecord {
        bool badOpcode = false;  // an unknown vector or scalar opcode
        bool gated = false;      // a bad opcode or a predicated instruction
        uint8_t vop = 0;
        uint8_t sop = 0;
        uint8_t predicateMode = 0;
        bool exporting = false;
        bool vectorRuns = false;
        bool scalarRuns = false;
        bool constantForm = false;  // scalar opcodes 42-47
        bool vectorClamp = false;
        bool scalarClamp = false;
        bool vectorDestRelative = false;
        bool scalarDestRelative = false;  // for an export: zero the unwritten components
        uint8_t vmask = 0;
        uint8_t smask = 0;
        uint8_t vectorDest = 0;
        uint8_t scalarDest = 0;
        uint8_t packedRegister = 0;  // the register of a constant form
        uint8_t packedSelect = 0;    // its component
        // The vector operation's function when it has no effects, chosen
        // when decoding (null: vectorOperation runs it).
        VectorFunction vectorFunction = nullptr;
        // Likewise the scalar operation's (null: scalarOperation runs it).
        ScalarFunction scalarFunction = nullptr;
        // A running half may change the predicate, a0 or the kill flag: it
        // has no function of its own, and the operations' general entries
        // run the instruction.
        bool effects = false;
        // All ones in each component of the vector and the scalar write
        // mask, so a write is a blend.
        uint32_t vectorLanes[4] = {};
        uint32_t scalarLanes[4] = {};
        SourceRecord sources[3];
        uint8_t reads = 0;  // bit k: source k is read by a half that runs
        ExportLanes exportLanes;
    };
    struct FetchRecord {
        uint8_t opcode = 0;
        bool known = false;  // a vertex fetch or a texture opcode
        bool vertex = false;
        bool gradient = false;  // GETGRADIENT: reads the quad, not the sampler
        bool predicated = false;
        bool predicateValue = false;
        int8_t badSelectComponent = -1;  // the first component with destination select 6
        bool writesNothing = false;      // every destination select 7
        bool sourceRelative = false;
        bool destRelative = false;
        uint8_t sourceRegister = 0;
        uint8_t destRegister = 0;
        uint8_t sourceSelects[3] = {};  // the vertex index, or the texture's x, y, z
        // A texture fetch whose x, y, z selects are 0, 1, 2: the source
        // register is handed to the sampler as the coordinates.
        bool coordinatesInOrder = false;
        uint8_t destSelects[4] = {};  // 0-3 a fetched word, 4 0.0, 5 1.0 (6 and 7 read as 0)
        uint32_t destLanes[4] = {};   // all ones where the select writes (not 7)
        // A vertex fetch or texture sample that always runs and writes,
        // with fixed source and destination registers and no bad select:
        // it needs none of the checks of the general path.
        bool plain = false;
        // Every written component takes the fetched word of its own
        // position (x from x, ...).
        bool destInOrder = false;
        VertexFetchRequest vertexRequest;    // every field but the index
        TextureFetchRequest textureRequest;  // every field but the coordinates
    };

    void decode(const uint8_t* bytes, size_t size);
    // One 96-bit unit (three words) read as each kind of instruction.
    static void decodeAlu(const uint32_t words[3], AluRecord& r);
    static void decodeFetch(const uint32_t words[3], FetchRecord& r);

    MicrocodeError blockError_ = MicrocodeError::NONE;  // the program has no usable block
    std::string blockMessage_;
    uint32_t cfCount_ = 0;    // control-flow instructions
    uint32_t unitCount_ = 0;  // 12-byte units of the whole program
    std::vector<CfRecord> controlFlow_;
    // Every unit of the ALU/fetch block read both ways; the exec that runs
    // it says which.
    std::vector<AluRecord> alu_;
    std::vector<FetchRecord> fetches_;
    // Distinct export numbers the ALU units can write: a run reserves room
    // for them at its first export, so its exports grow without moving.
    uint32_t exportNumbers_ = 0;
    const GpuConstants* constants_ = nullptr;
    FetchSource* fetchSource_ = nullptr;
    TextureSampler* sampler_ = nullptr;
    uint64_t budget_ = DEFAULT_STEP_BUDGET;
};

}  // namespace gpu
}  // namespace zel
