// Opcode descriptors and the opcode table.
//
// Every IR instruction points at the OpcodeDescriptor of its opcode: a
// process-wide record holding the opcode's category, id, usage class and
// flags, and through its row of the opcode list the behaviour of the
// opcode: its setup, its compare kind, the coordinate components a fetch
// adds, and the hook slots through which evaluation, folding, simplifying
// and combining rules hang on the opcode.
//
// The opcode list (OpcodeList.def) is the single source of the values; the
// behaviour lives in a few shared setups (OpcodeSetup.cpp) plus the
// per-opcode extra steps the list marks. OpcodeTable::init rewrites every
// descriptor at the start of each compile attempt, which undoes category
// changes that setups made during the previous attempt. Descriptor flags
// are only ever set, so a flag a setup adds stays for the process.
//
// The table is process-wide and unsynchronised: one compile at a time.
#pragma once

#include <cstdint>

class IrInstruction;
class IrProgram;
struct IrContext;
struct ValueRecord;

constexpr uint32_t OPCODE_FLAG_FETCH_RESOURCE = 0x1;
constexpr uint32_t OPCODE_FLAG_PLACEMENT_RESTRICTED = 0x2;

constexpr uint32_t OPCODE_ID_COUNT = 427;  // ids 0-426
constexpr uint32_t OPCODE_FILLED_COUNT = 402;

// The word that marks an unknown component value in evaluation.
constexpr uint32_t UNKNOWN_COMPONENT_VALUE = 0x7FFFFFFE;

// Answer bits of OpcodeDescriptor::combineHook.
constexpr uint32_t COMBINE_AGAIN = 0x1;
constexpr uint32_t COMBINE_PROGRESS = 0x2;
constexpr uint32_t COMBINE_UNCHANGED = 0x4;

// Answers of OpcodeDescriptor::simplifyHook: 0 or 2 end the simplifier's
// step, 1 ends it reporting a change, 3 lets the generic rules run.
constexpr int SIMPLIFY_CONTINUE = 3;

// The shared setups a row of the opcode list runs.
enum OpcodeSetupKind : uint8_t {
  SETUP_NONE,          // empty default: both counts stay 0
  SETUP_PLAIN,         // counts and instruction flags (and the output list)
  SETUP_FETCH,         // setupFetch, then the row's source count
  SETUP_VERTEX_FETCH,  // setupVertexFetch, then the row's source count
  SETUP_LITERAL_DECL,  // setupLiteralDeclaration
  SETUP_MIX,           // setupMixInstruction
  SETUP_EXPORT,        // setupExportInstruction
};

// Slots an opcode overrides (the letters of the opcode list).
enum OpcodeOverride : uint16_t {
  OV_E = 0x001,  // evaluateComponent
  OV_D = 0x002,  // evaluateDotProduct
  OV_R = 0x004,  // compareResult
  OV_I = 0x008,  // isIntegerCompare
  OV_F = 0x010,  // isFloatCompare
  OV_H = 0x020,  // simplifyHook
  OV_N = 0x040,  // normaliseIndexSource
  OV_Z = 0x080,  // foldConstant
  OV_K = 0x100,  // combineHook
  OV_M = 0x200,  // isMarkedOpcode
  OV_P = 0x400,  // combinePattern
};

// One row of the opcode list, as compiled in.
struct OpcodeRow {
  uint16_t id;
  uint8_t category;
  uint8_t usageClass;
  uint8_t flags;
  uint8_t destinations;
  uint8_t sources;
  OpcodeSetupKind setup;
  uint32_t instructionFlags;
  uint8_t outputList;
  uint8_t extraSetup;
  uint16_t overrides;
  uint8_t extraCoordinates;
  const char* name;
};

// The rows in id order (402 entries).
const OpcodeRow* opcodeRows();

class OpcodeDescriptor;

// The microcode emitter's per-instruction operations, as the clause builder
// hands instructions to them by category. The back end's emitter derives
// from it; every operation does nothing by default.
class InstructionEmitter {
 public:
  virtual ~InstructionEmitter() = default;
  virtual void emitAlu(IrInstruction&, void* clause, IrContext&) {}
  virtual void emitExportAlu(IrInstruction&, void* clause, IrContext&) {}
  virtual void emitTextureFetch(IrInstruction&, void* clause, IrContext&) {}
  virtual void emitVertexFetch(IrInstruction&, void* clause, IrContext&) {}
  virtual void emitMove(IrInstruction&, void* clause, IrContext&) {}
  virtual void emitAluWithoutResult(IrInstruction&, void* clause, IrContext&) {}
  virtual void emitAluLinkedDestination(IrInstruction&, void* clause, IrContext&) {}
  // One hook per group category (14, 39-43, 48-54, 63; 51 and 53 share 51).
  virtual void emitGroupHook(uint32_t group, IrInstruction&, void* clause, IrContext&) {}
  // Called after a texture fetch of category 20, 36 or 37 is emitted.
  virtual void recordFetchUsage(IrInstruction&, IrContext&) {}
};

// Hook slots of the evaluation, folding, simplifying and combining rules.
// A null slot answers as the default operation. The rules fill these
// through opcodeHooks(); until they exist every slot is null.
struct OpcodeHooks {
  bool (*evaluateComponent)(const OpcodeDescriptor&, uint32_t* result, const uint32_t* record,
                            IrContext&);
  void (*evaluateDotProduct)(const OpcodeDescriptor&, uint32_t* result, const uint32_t* a,
                             const uint32_t* b, const uint32_t* c, IrContext&);
  int (*simplifyHook)(const OpcodeDescriptor&, ValueRecord*, uint32_t* constants, IrContext&);
  int (*normaliseIndexSource)(const OpcodeDescriptor&, IrInstruction&, IrContext&);
  bool (*foldConstant)(const OpcodeDescriptor&, IrInstruction&, IrContext&);
  uint32_t (*combineHook)(const OpcodeDescriptor&, IrInstruction* user, int operandIndex,
                          IrInstruction&, IrContext&);
  bool (*combinePattern)(const OpcodeDescriptor&, IrInstruction&, IrContext&);
};

// The hook slots of an opcode id (never null).
const OpcodeHooks& opcodeHooks(uint32_t id);

class OpcodeDescriptor {
 public:
  uint32_t category = 0;
  uint32_t opcodeId = 0;
  uint32_t usageClass = 0;
  uint32_t flags = 0;

  const OpcodeRow& row() const { return *row_; }
  const char* name() const { return row_->name; }
  bool overrides(uint16_t slot) const { return (row_->overrides & slot) != 0; }

  // Gives a new instruction the shape of its opcode (counts, flags, fixed
  // operands, list membership); may change this descriptor's category.
  void setupInstruction(IrInstruction& instruction, IrContext& ctx);

  bool isIntegerCompare() const { return overrides(OV_I); }
  bool isFloatCompare() const { return overrides(OV_F); }
  bool isMarkedOpcode() const { return overrides(OV_M); }
  uint32_t extraCoordinateComponents() const { return row_->extraCoordinates; }
  bool isLdsOperation() const { return category >= 55 && category <= 61; }

  // Hook slots; each answers "no change" unless the opcode's rules are
  // installed.
  bool evaluateComponent(uint32_t* result, const uint32_t* record, IrContext& ctx) const;
  void evaluateDotProduct(uint32_t* result, const uint32_t* a, const uint32_t* b,
                          const uint32_t* c, IrContext& ctx) const;
  // The word a compare writes for truth (1.0/0.0 for 38-41, all ones/0 for
  // the integer-mask compares); other opcodes write nothing.
  void compareResult(uint32_t* result, bool truth) const;
  int simplifyHook(ValueRecord* value, uint32_t* constants, IrContext& ctx) const;
  int normaliseIndexSource(IrInstruction& instruction, IrContext& ctx) const;
  bool foldConstant(IrInstruction& instruction, IrContext& ctx) const;
  uint32_t combineHook(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                       IrContext& ctx) const;
  bool combinePattern(IrInstruction& instruction, IrContext& ctx) const;

  // Sources the category fixes; -1 when the instruction's own count applies.
  int32_t sourceCount(const IrInstruction& instruction) const;
  // Usage class of one instruction (scalar-unit and fetch adjustments).
  uint32_t componentClass(const IrInstruction& instruction, IrContext& ctx) const;
  // Hands the instruction to the emitter operation of its category;
  // categories without one are passed over.
  void dispatchToEmitter(IrInstruction& instruction, InstructionEmitter& emitter, void* clause,
                         IrContext& ctx) const;

 private:
  friend class OpcodeTable;
  const OpcodeRow* row_ = nullptr;
};

class OpcodeTable {
 public:
  // Rewrites every descriptor from the opcode list and fills the slots.
  // Run at the start of every compile attempt.
  static void init();
  // Descriptor of an id. An id beyond the table raises compile error 13;
  // an id without a row answers null.
  static OpcodeDescriptor* lookup(uint32_t id, IrContext& ctx);
  // As lookup, but null for any id without a descriptor (no error).
  static OpcodeDescriptor* find(uint32_t id);
};

// Opcode-id predicates used by fetch rewriting.
bool opcodeHasOneExtraSource(const OpcodeDescriptor& descriptor);
bool opcodeHasTwoExtraSources(const OpcodeDescriptor& descriptor);
bool reducedFetchKeepsThirdCoordinate(const OpcodeDescriptor& descriptor);
uint32_t reducedFetchOpcode(uint32_t id);

// Capability queries on the target's opcode property records; an id with
// no record answers the last default.
bool opcodeHasProperty(uint32_t id, uint32_t mask, const IrContext& ctx);
bool opcodeIsCommutative(uint32_t id, const IrContext& ctx);
bool opcodeIsScalarUnit(uint32_t id, const IrContext& ctx);
bool opcodeHasPropertyBit3(uint32_t id, const IrContext& ctx);
bool opcodeIsDotProduct(uint32_t id, const IrContext& ctx);
bool opcodeHasPropertyBit7(uint32_t id, const IrContext& ctx);
bool opcodeReplicatesResult(uint32_t id, const IrContext& ctx);
bool opcodeHasPropertyBit9(uint32_t id, const IrContext& ctx);
uint32_t opcodeCounterpart(uint32_t id, const IrContext& ctx);
int32_t opcodePropertyWord3(uint32_t id, const IrContext& ctx);
uint32_t opcodePropertyWord4(uint32_t id, const IrContext& ctx);
bool isScalarUnitInstruction(const IrContext& ctx, const IrInstruction& instruction);
bool isScalarUnitInstructionIfEnabled(const IrContext& ctx, const IrInstruction& instruction);
bool isVectorAluInstruction(const IrContext& ctx, const IrInstruction& instruction);
