// IlTranslator: the IL translation of one program into the IR.
//
// The translator walks the instructions the IlReader delivers and builds
// the program's blocks between ENTRY and EXIT: one IR instruction for each
// plain IL instruction (split per written component where the table says
// so), the expansion recipe for each recipe-expanded one, structured blocks
// for if, else, loop, break and continue, subroutine entries, calls and
// exits, and the declarations, exports and fetches that the hand-written
// opcodes make. Operands are lowered on the way: whatever an IR operand
// cannot say (constant components, invert, bias, scaling, sign, division,
// partial negation, saturation, relative addressing of constants and
// inputs) becomes auxiliary instructions into fresh temporaries.
//
// Requires: a program with ENTRY, EXIT and its register table (the program
// build creates them), a reader positioned at the first instruction.
// Produces: register form (operands bound to their IlRegisters), the
// structured block graph the later passes rely on.
//
// Malformed IL ends the compile through the context's abort: an IL
// register number below 0, a temporary that no longer fits the 16-bit
// operand field, an opcode or control value without a translation, else,
// endif or endloop without their opener, resource and sampler numbers
// beyond their tables.
#pragma once

#include <cstdint>

#include "compiler/ir/IrContext.h"

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
struct ProgramExtraRecord;
class MemoryPool;
struct SparseSet;

namespace il {

class IlReader;

// Words of a record of the program's resource table (its input records,
// one per resource slot): the resource kind, the dimension code and the
// flag that the resource declaration writes.
constexpr int RESOURCE_WORD_KIND = 0;
constexpr int RESOURCE_WORD_DIMENSION = 1;
constexpr int RESOURCE_WORD_FLAG = 2;

// What the translator needs of the target beyond the IR's IrTarget; the
// defaults answer as the Varrow GPU does. The compile session supplies an
// object that forwards the marks to the shader-info record.
class IlFrontEndTarget {
public:
    virtual ~IlFrontEndTarget() = default;
    // Resource slots of the resource table (dcl_resource refuses a slot at or
    // above it with COMPILE_ERROR_INDEX_LIMIT).
    virtual uint32_t resourceLimit() const { return 32; }
    virtual uint32_t samplerLimit() const { return 32; }
    virtual bool isResourceMasked(uint32_t) const { return false; }
    virtual void markResourceUsed(uint32_t) {}
    virtual void markSamplerUsed(uint32_t) {}
    // IL type 54 reads the constant buffer the target names as its default
    // (none: -1).
    virtual int32_t defaultConstantBufferIndex() const { return -1; }
    // In a paired compile, resource, sampler and constant-buffer numbers are
    // moved by the target's offsets for the secondary and for the primary
    // program.
    enum class PairedNumber { RESOURCE, SAMPLER, CONSTANT_BUFFER };
    virtual uint32_t pairedOffset(PairedNumber, bool /*primary*/) const { return 0; }
    // Fetch slots of a vertex stream's format (one vertex fetch each).
    virtual uint32_t vertexFetchSlots(uint32_t) const { return 1; }
    // Two-part inputs: the SI input (and its swizzle) that carries the vertex
    // index of input slot s, and the one that carries the instance number
    // that replaces the element declared with usage code 11.
    virtual int32_t vertexIndexInput(uint32_t) const { return 0; }
    virtual uint32_t vertexIndexInputSwizzle(uint32_t) const { return 0x00000000; }
    virtual int32_t gsInstanceIdInput(uint32_t* swizzle) const { return 0; }
    // Cached two-part reads share one cache group (instead of one per input
    // slot); the target is told before a read whose element is chosen at
    // run time.
    virtual bool usesSingleInputCache(uint32_t /*programFlags*/, uint32_t /*token*/) const {
        return false;
    }
    virtual void noteRelativeInputFetch(uint32_t) {}
    // Memory bases: the constant buffer that holds the memory layout, and
    // the (constant index, component) of pairs 1-6 of the layout; a
    // component outside 0-3 means the target supplies none.
    virtual int32_t memoryBaseConstantSlot() const { return -1; }
    virtual int32_t memoryLayoutIndex(uint32_t pair) const {
        return pair == 1 || pair == 2 ? 0 : -1;
    }
    virtual int32_t memoryLayoutComponent(uint32_t pair) const {
        return pair == 1 ? 0 : pair == 2 ? 1 : -1;
    }
    // The element stride of IL memory operands (type 48): constant index
    // and component inside the memory-base constant buffer.
    virtual int32_t memoryStrideIndex(uint32_t programType) const { return 0; }
    virtual int32_t memoryStrideComponent(uint32_t programType) const { return 0; }
    // The hook that fills the target's own 40-byte input records, which the
    // program build makes zeroed in the count the IR target reports.
    virtual void prepareExtraInputRecords(ProgramExtraRecord*, int32_t) {}
    // Export split: an export opcode the target keeps whole.
    virtual bool keepsExportWhole(uint32_t opcode) const { return false; }
    // Outputs get fixed register positions (and export groups are placed).
    virtual bool placesExportGroups() const { return true; }
    // Called at the end of the translation of a program whose outputs are
    // deferred (program flag 0x100000).
    virtual void afterTranslation() {}
};

// The compile request's constants, by register: booleans and integers by
// their index, floats by their register number.
struct IlRequestConstants {
    const uint8_t* bools = nullptr;
    uint32_t boolCount = 0;
    const uint32_t* ints = nullptr;  // four words each
    uint32_t intCount = 0;
    struct Float {
        int32_t reg;
        uint32_t valueBits[4];
    };
    const Float* floats = nullptr;
    uint32_t floatCount = 0;
};

// The sampler state of one sample instruction, in the program's table of
// sampler states (IrProgram::samplerStates); the sample instruction's
// per-channel word 4 is its index there.
struct IlSamplerState {
    uint16_t fields[18];
    uint32_t sampler;
};
static_assert(sizeof(IlSamplerState) == 40, "eighteen 16-bit fields and the sampler number");

// Files the state in the program's table and answers its index.
uint32_t addSamplerState(IrProgram& program, IlSamplerState* state);
// The sampler state of one of the program's sample instructions; null when
// the instruction's per-channel word 4 is no index into the table.
const IlSamplerState* samplerStateOf(const IrProgram& program, const IrInstruction& sample);

struct IlTranslatorOptions {
    IlFrontEndTarget* target = nullptr;  // null: the Varrow defaults
    const IlRequestConstants* constants = nullptr;
    uint32_t programType = 0;  // IL header byte 2
    // The reader's register set: receives the number of every temporary an
    // instruction writes (null: none is kept). It covers the 65,536 numbers
    // a register token can carry; with a pool it starts small and grows
    // from that pool as larger numbers appear.
    SparseSet* registerSet = nullptr;
    MemoryPool* registerSetPool = nullptr;
    // Input spilling on whatever the IR context's switch says (the program
    // build also asks the context): with it off, on targets that spill
    // (flag 0x8000), an input placed past the register file fails the
    // compile with COMPILE_ERROR_REGISTER_ALLOCATION so that the retry can
    // turn it on.
    bool inputSpilling = false;
    // The program build's target steps, run by whoever owns the target: its
    // fixed literals (declared once ENTRY exists, before the translation),
    // its per-shader-type fix-ups (after it) and the completion of a vertex,
    // geometry or domain program's position export (after the fix-ups).
    // Null: nothing to do, except for the position export, which the build
    // then completes itself (completePositionExport, ProgramBuild.h).
    void (*declareFixedLiterals)(void* user) = nullptr;
    void (*runShaderTypeFixups)(void* user, int32_t shaderKind) = nullptr;
    void (*completePositionExport)(void* user, IrProgram& program) = nullptr;
    void* targetStepsUser = nullptr;
    // The optimiser's structural passes, which must run before the implicit
    // operands and the input placement (early exits, subroutine inlining,
    // loop restructuring), run by whoever links the optimiser. Null: none.
    void (*runStructuralPasses)(IrProgram& program) = nullptr;
};

// Translates the whole program. The facts the later steps read (early
// exits, subroutine entries, resources, memory bases, relative addressing)
// are left in the program's fields.
void translateIl(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options);

// Places an instruction in a block and binds its operands to their
// registers; a BREAK or CONTINUE block accepts nothing.
void appendIrInstruction(IrProgram& program, IrInstruction* instruction, Block* block);

}  // namespace il

}  // namespace zel
