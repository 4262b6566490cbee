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

#include "compiler/core/ir_context.h"

class Block;
class IrInstruction;
class IrProgram;
struct SparseSet;

namespace il {

class IlReader;

// What the translator needs of the target beyond the IR's IrTarget; the
// defaults answer as the Varrow GPU does. The compile session supplies an
// object that forwards the marks to the shader-info record.
class IlFrontEndTarget {
 public:
  virtual ~IlFrontEndTarget() = default;
  // Resource slots of the resource table (opcode 25 refuses a slot at or
  // above it with compile error 5).
  virtual uint32_t resourceLimit() const { return 32; }
  virtual uint32_t samplerLimit() const { return 32; }
  virtual bool isResourceMasked(uint32_t) const { return false; }
  virtual void markResourceUsed(uint32_t) {}
  virtual void markSamplerUsed(uint32_t) {}
  // Fetch slots of a vertex stream's format (one vertex fetch each).
  virtual uint32_t vertexFetchSlots(uint32_t) const { return 1; }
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

// One record per resource slot of the program's resource table.
struct IlResourceRecord {
  uint32_t kind;
  uint32_t dimension;
  uint32_t flag;
  uint32_t reserved;
};

// The sampler state of one sample instruction; its address is the sample
// instruction's per-channel word 4.
struct IlSamplerState {
  uint16_t fields[18];
  uint32_t sampler;
};
static_assert(sizeof(IlSamplerState) == 40, "eighteen 16-bit fields and the sampler number");

// Facts the translation leaves for the program build and later passes.
struct IlTranslation {
  IlResourceRecord* resources = nullptr;  // resourceLimit + 1 records
  int32_t highestResource = -1;
  IrPtrVector* earlyExits = nullptr;
  IrPtrVector* subroutines = nullptr;   // SubrEntryBlocks in label order of appearance
  int32_t vertexInputLowest = 99999;
  int32_t vertexInputHighest = -1;
  int32_t pixelInputLowest = 99999;
  int32_t pixelInputHighest = -1;
  uint32_t rangeFlags = 0;
  int32_t firstRangeLowest = 0x7fffffff, firstRangeHighest = -1;
  int32_t secondRangeLowest = 0x7fffffff, secondRangeHighest = -1;
  uint32_t inputCopyType = 0;
  uint32_t unwrittenDefaults[2][4] = {};  // [0] temporaries, [1] other registers
  uint32_t il122Value = 0;
  uint32_t barrierCount = 0;
  bool memoryExport = false;
  // Input placement (the program build).
  int32_t pixelInputOffset = 0;
  int32_t vertexInputOffset = 0;
  int32_t highestPixelInputPosition = -1;
  uint32_t pixelInputMask = 0;
};

struct IlTranslatorOptions {
  IlFrontEndTarget* target = nullptr;          // null: the Varrow defaults
  const IlRequestConstants* constants = nullptr;
  uint32_t programType = 0;                    // IL header byte 2
  // The reader's register set: receives the number of every temporary an
  // instruction writes (null: none is kept).
  SparseSet* registerSet = nullptr;
};

// Translates the whole program; `out` receives the translation's facts.
void translateIl(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options,
                 IlTranslation& out);

// Places an instruction in a block and binds its operands to their
// registers; a BREAK or CONTINUE block accepts nothing.
void appendIrInstruction(IrProgram& program, IrInstruction* instruction, Block* block);

}  // namespace il
