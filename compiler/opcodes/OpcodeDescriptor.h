// The opcode table and the rules of each opcode.
//
// Every IR instruction points at the OpcodeDescriptor of its opcode
// (compiler/ir/Opcode.h): a process-wide record holding the opcode's
// category, id, usage class and flags and its row of the opcode list. This
// library owns the descriptors and gives them their behaviour: the setup
// that shapes a new instruction, the compare words, the usage class of one
// instruction, the emitter dispatch, and the hook slots through which
// evaluation, folding, simplifying and combining rules hang on the opcode.
//
// Requires: the IR library. Changes: nothing but the descriptors; the IR
// reaches the table through OpcodeTable::forIr().
//
// The opcode list (compiler/ir/OpcodeList.def) is the single source of the
// values; the behaviour lives in a few shared setups (OpcodeSetup.cpp) plus
// the per-opcode extra steps the list marks. OpcodeTable::init rewrites
// every descriptor at the start of each compile attempt, which undoes
// category changes that setups made during the previous attempt. Descriptor
// flags are only ever set, so a flag a setup adds stays for the process.
//
// The table is process-wide and unsynchronised: one compile at a time.
#pragma once

#include <cstdint>

#include "compiler/ir/Opcode.h"

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;
struct ValueRecord;

// The word that marks an unknown component value in evaluation.
constexpr uint32_t UNKNOWN_COMPONENT_VALUE = 0x7FFFFFFE;

// Answer bits of OpcodeDescriptor::combineHook.
constexpr uint32_t COMBINE_AGAIN = 0x1;
constexpr uint32_t COMBINE_PROGRESS = 0x2;
constexpr uint32_t COMBINE_UNCHANGED = 0x4;

// Answers of OpcodeDescriptor::simplifyHook: 0 or 2 end the simplifier's
// step, 1 ends it reporting a change, 3 lets the generic rules run.
constexpr int SIMPLIFY_CONTINUE = 3;

// The rows in id order (402 entries).
const OpcodeRow* opcodeRows();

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

// The rules of an opcode, reached through its descriptor. Each hook answers
// "no change" unless the opcode overrides the slot and its rule is installed.
bool evaluateComponent(const OpcodeDescriptor& descriptor, uint32_t* result, const uint32_t* record,
                       IrContext& ctx);
void evaluateDotProduct(const OpcodeDescriptor& descriptor, uint32_t* result, const uint32_t* a,
                        const uint32_t* b, const uint32_t* c, IrContext& ctx);
// The word a compare writes for truth (1.0/0.0 for OP_SETE_V to OP_SETNE_V,
// all ones/0 for the integer-mask compares); other opcodes write nothing.
void compareResult(const OpcodeDescriptor& descriptor, uint32_t* result, bool truth);
int simplifyHook(const OpcodeDescriptor& descriptor, ValueRecord* value, uint32_t* constants,
                 IrContext& ctx);
int normaliseIndexSource(const OpcodeDescriptor& descriptor, IrInstruction& instruction,
                         IrContext& ctx);
bool foldConstant(const OpcodeDescriptor& descriptor, IrInstruction& instruction, IrContext& ctx);
uint32_t combineHook(const OpcodeDescriptor& descriptor, IrInstruction* user, int operandIndex,
                     IrInstruction& instruction, IrContext& ctx);
bool combinePattern(const OpcodeDescriptor& descriptor, IrInstruction& instruction, IrContext& ctx);
// The hook loop of the target's per-instruction combine step: calls the
// combine hook of the instruction's current opcode while the answer has
// COMBINE_AGAIN (a rule may change the opcode, so each call looks the
// descriptor up again). Answers the last answer, with COMBINE_PROGRESS set
// when any answer had it.
uint32_t runCombineHooks(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                         IrContext& ctx);

// Gives a new instruction the shape of its opcode (counts, flags, fixed
// operands, list membership); may change the descriptor's category.
void setupInstruction(OpcodeDescriptor& descriptor, IrInstruction& instruction, IrContext& ctx);
// Usage class of one instruction (scalar-unit and fetch adjustments).
uint32_t componentClass(const OpcodeDescriptor& descriptor, const IrInstruction& instruction,
                        IrContext& ctx);
// Hands the instruction to the emitter operation of its category;
// categories without one are passed over.
void dispatchToEmitter(const OpcodeDescriptor& descriptor, IrInstruction& instruction,
                       InstructionEmitter& emitter, void* clause, IrContext& ctx);

class OpcodeTable {
public:
    // Makes every descriptor its row again. The first call fills every
    // descriptor and slot from the opcode list; a later one only puts back
    // the categories that setCategory changed since (a compile attempt's
    // set-up changes a few), which is all an attempt can have changed. Run
    // at the start of every compile attempt.
    static void init();
    // Gives `descriptor` another category until the next init.
    static void setCategory(OpcodeDescriptor& descriptor, uint32_t category);
    // Descriptor of an id. An id beyond the table raises
    // COMPILE_ERROR_UNSUPPORTED_OPCODE; an id without a row answers null.
    static OpcodeDescriptor* lookup(uint32_t id, IrContext& ctx);
    // As lookup, but null for any id without a descriptor (no error).
    static OpcodeDescriptor* find(uint32_t id);
    // The table as the IR reaches it (IrContext::opcodes).
    static const IrOpcodeTable& forIr();
};

}  // namespace zel
