// Target description: what the Varrow GPU can do, asked by every pass.
//
// TargetDescription is the one object through which the compiler learns the
// GPU's limits (constant-register counts, instruction count, nesting depth,
// register files), its feature flags, the compile options it permits, its
// opcode tables, and the hooks through which GPU-specific code answers
// questions or rewrites the program at fixed points of the pipeline. Passes
// never test the GPU family themselves; they ask the target.
//
// The virtual operations are numbered: "target slot N" anywhere in the
// compiler is the N-th virtual operation declared below (208 in the base,
// 213 in VarrowTarget, which adds slots 208-212). The first is not a
// destructor: a target is never destroyed through a virtual call; its holder
// gives its memory back to the host (TargetHolder.h). Declaration order is
// therefore part of the interface; tests pin it.
//
// The target reaches the compile session only through TargetHost, which the
// session (or an adapter of it) hands to the constructor; arguments named
// `session` are the caller's session, passed through for the operations that
// work on the program.
//
// This is the back end's main header. Requires: the IR library, the opcode
// library and the IL format (the lowering table is a copy of the IL opcode
// table); the session only through TargetHost. Changes: its own
// per-compile state and, in the operations that say so, the program, the
// output record and the host's memory; a failed check ends the compile
// through TargetHost::abortCompile with its code and reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/backend/TargetTables.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"

namespace zel {

struct CompileInput;
struct ShaderInfo;
class CompilerSession;
class IrInstruction;
class IrProgram;
class IrPtrVector;
class IlRegister;
class Block;
struct IrContext;

class TargetDescription;
class MicrocodeEmitter;
class SchedulingModel;
class SecondaryModel;

// What the target needs of the compile session.
class TargetHost {
public:
    // Zero-filled memory from the host's allocation callback; null when the
    // host has none.
    virtual void* hostAllocate(uint32_t bytes) = 0;
    virtual void hostFree(void* block) = 0;
    // Zero-filled memory from session pool `pool`; never null (an exhausted
    // host ends the compile with COMPILE_ERROR_OUT_OF_MEMORY).
    virtual void* poolAllocate(uint32_t pool, uint32_t bytes) = 0;
    // Records the compile error and unwinds to the compile entry; `reason` is
    // the short text of the failing check (or null), which the session keeps
    // with the code.
    [[noreturn]] virtual void abortCompile(int32_t code, const char* reason = nullptr) = 0;
    // The session's option bit n is set and the current target permits n.
    virtual bool isOptionEnabled(uint32_t option) const = 0;
    // The target every pass reads.
    virtual void setCurrentTarget(TargetDescription* target) = 0;
    // The shader type of the program being compiled (IL header byte 2).
    virtual int32_t shaderType() const = 0;
    virtual void setShaderType(int32_t type) = 0;
    // The compile request's input record; null outside a compile.
    virtual const CompileInput* compileInput() const = 0;
    // The output record of the program being compiled; null outside a compile.
    virtual ShaderInfo* currentShaderInfo() = 0;
    // The program is one of a pair compiled from two input descriptions.
    virtual bool isPairedCompile() const = 0;
    // A program object is being built (slots 36 and 37 then fail with
    // COMPILE_ERROR_TARGET_SPECIFIC).
    virtual bool isBuildingProgram() const = 0;
    // The IR context of the program being built or compiled; null when there
    // is none.
    virtual IrContext* irContext() = 0;

protected:
    ~TargetHost() = default;
};

// One entry of the target's input and output link tables.
struct LinkSlotRecord {
    int32_t kind;
    int32_t semantic;
    int32_t reg;
    int32_t valid;
    int32_t flagA;
    int32_t notFlagB;
    int32_t defaultCode;
    uint8_t slot[4];             // the slot number in all four bytes
    uint8_t componentSelect[4];  // source component 0-3, 8 = not linked
};
static_assert(sizeof(LinkSlotRecord) == 36);

// Target flag bits (the `flags` word).
inline constexpr uint32_t TARGET_FLAG_LITERAL_PACKING = 0x1;
inline constexpr uint32_t TARGET_FLAG_IL_OPERANDS = 0x8;
inline constexpr uint32_t TARGET_FLAG_SCALAR_UNIT_TEST = 0x10;
inline constexpr uint32_t TARGET_FLAG_IL_TYPE16_AS_15 = 0x80;
inline constexpr uint32_t TARGET_FLAG_SCHEDULER_HINTS = 0x200;
inline constexpr uint32_t TARGET_FLAG_SWIZZLE_SIMPLIFY = 0x800;
inline constexpr uint32_t TARGET_FLAG_WRITTEN_POSITIONS_ONLY = 0x1000;
inline constexpr uint32_t TARGET_FLAG_DEPTH_EXPORT_FIXUP = 0x4000;
inline constexpr uint32_t TARGET_FLAG_SPILLING = 0x8000;
inline constexpr uint32_t VARROW_TARGET_FLAGS = 0x105843;

inline constexpr uint32_t TARGET_OPTION_COUNT = 152;
inline constexpr uint32_t TARGET_OPTION_BYTES = 19;
inline constexpr uint32_t INPUT_LINK_TABLE_SIZE = 64;
inline constexpr uint32_t OUTPUT_LINK_TABLE_SIZE = 48;
inline constexpr uint32_t LOWERING_TABLE_RECORDS = 351;
inline constexpr uint32_t LOWERING_RECORD_BYTES = 16;

// Register kinds the target's constant operations name (the IR's register
// types).
inline constexpr int32_t REGISTER_KIND_C = REGTYPE_C;
inline constexpr int32_t REGISTER_KIND_B = REGTYPE_B;
inline constexpr int32_t REGISTER_KIND_I = REGTYPE_I;
inline constexpr int32_t REGISTER_KIND_K = REGTYPE_K;
inline constexpr int32_t REGISTER_KIND_KI = REGTYPE_KI;
inline constexpr int32_t REGISTER_KIND_KB = REGTYPE_KB;

class TargetDescription {
public:
    TargetDescription(const TargetDescription&) = delete;
    TargetDescription& operator=(const TargetDescription&) = delete;

    // ---- Virtual operations, in slot order ---------------------------------

    // IL front end: operands of its fixed integer-division and expansion
    // sequences (slots 0-24).
    virtual int32_t integerDivisionOperand0(int32_t* outWord, CompilerSession* session);  // 0
    virtual int32_t integerDivisionOperand1(int32_t* outWord, CompilerSession* session);  // 1
    virtual int32_t integerDivisionOperand2(int32_t* outWord, CompilerSession* session);  // 2
    virtual int32_t holdsDriverConstantsDirectly();                                       // 3
    virtual void beforeDriverConstantLoad();                                              // 4
    virtual int32_t driverConstantSlotAsLiteral();                                        // 5
    virtual int32_t driverConstantBufferIndex(CompilerSession* session);                  // 6
    virtual int32_t constantBufferCount();                                                // 7
    virtual int32_t ilHelperConstantBuffer(CompilerSession* session);                     // 8
    virtual int32_t ilOperandQuery(uint32_t token);                                       // 9
    virtual int32_t fixedSequenceConstantBuffer(CompilerSession* session);                // 10
    virtual int32_t fixedSequenceLiteralA(CompilerSession* session);                      // 11
    virtual int32_t fixedSequenceSelectorA(CompilerSession* session);                     // 12
    virtual int32_t fixedSequenceLiteralB(CompilerSession* session);                      // 13
    virtual int32_t fixedSequenceSelectorB(CompilerSession* session);                     // 14
    virtual int32_t fixedSequenceLiteralC(CompilerSession* session);                      // 15
    virtual int32_t fixedSequenceSelectorC(CompilerSession* session);                     // 16
    virtual int32_t fixedSequenceLiteral1(CompilerSession* session);                      // 17
    virtual int32_t fixedSequenceSelector1(CompilerSession* session);                     // 18
    virtual int32_t fixedSequenceLiteral2(CompilerSession* session);                      // 19
    virtual int32_t fixedSequenceSelector2(CompilerSession* session);                     // 20
    virtual int32_t fixedSequenceLiteral3(CompilerSession* session);                      // 21
    virtual int32_t fixedSequenceSelector3(CompilerSession* session);                     // 22
    virtual int32_t fixedSequenceLiteral4(CompilerSession* session);                      // 23
    virtual int32_t fixedSequenceSelector4(CompilerSession* session);                     // 24
    virtual int32_t reservedQuery25();                                                    // 25
    // Compile-control record queries.
    virtual int32_t controlFlag(int32_t id, int32_t argument, CompilerSession* session);  // 26
    virtual void controlValue(int32_t id, int32_t index, uint32_t* out,
                              CompilerSession* session);                                      // 27
    virtual void noteIlOperandType(int32_t registerType, uint32_t token);                     // 28
    virtual void defineBuiltinConstants(CompilerSession* session);                            // 29
    virtual void runShaderTypeFixups(int32_t shaderType, CompilerSession* session);           // 30
    virtual void reservedHook31();                                                            // 31
    virtual void scratchArrayHook(IlRegister* reg, int32_t index, CompilerSession* session);  // 32
    virtual void writeExportOrder(IrProgram* program, IrPtrVector* list);                     // 33
    virtual void createSchedulingModels(CompilerSession* session) = 0;                        // 34
    virtual uint32_t* infogWriteMask(uint32_t* out);                                          // 35
    virtual IrInstruction* expandCompareRegisters(int32_t compareKind, int32_t destination,
                                                  IrInstruction* operand1, IrInstruction* operand2,
                                                  CompilerSession* session);  // 36
    virtual IrInstruction* expandCompareLiteral(int32_t compareKind, int32_t destination,
                                                IrInstruction* operand, uint32_t literal,
                                                CompilerSession* session);             // 37
    virtual int32_t literalSourceCode(uint32_t value);                                 // 38
    virtual uint32_t literalSourceValue(uint32_t value, int32_t code);                 // 39
    virtual int32_t ilTranslatorQuery40(uintptr_t argument);                           // 40
    virtual void finishHardwareProgram(int32_t stageIndex, CompilerSession* session);  // 41
    virtual void reportParameterCount(CompilerSession* session);                       // 42
    virtual int32_t opcodePropertyCount() = 0;                                         // 43
    virtual int32_t isPlainAluInstruction(const IrInstruction* instruction) = 0;       // 44
    virtual int32_t resourceIsUnified(uint32_t flags, int32_t index);                  // 45
    virtual int32_t restructureQuery(const Block* loop);                               // 46
    virtual void expandTextureSample(IrProgram* program, int32_t resource,
                                     uint32_t destinationToken, const uint32_t* destinationCodes,
                                     Block* insertion, bool immediateCoordinates,
                                     const uint32_t* coordinateTokens);  // 47
    virtual IrInstruction* makeInputDefinition(int32_t registerNumber,
                                               CompilerSession* session);  // 48
    virtual void reservedHook49();                                         // 49
    virtual void addLinkRecord(int32_t slot, int32_t kind, int32_t semantic, uint32_t selectorWord,
                               int32_t flag, int32_t flagA, int32_t x, int32_t y,
                               uint32_t componentMask, int32_t semanticCopy,
                               const uint8_t defaultSelectors[4], CompilerSession* session);  // 50
    virtual int32_t shaderTypeFromHeader(int32_t x, const uint8_t* header);                   // 51
    virtual int32_t defaultShaderType();                                                      // 52
    virtual void reservedHook53();                                                            // 53
    virtual void beginCompile(CompilerSession* session);                                      // 54
    virtual void afterExportLowering(IrProgram* program, CompilerSession* session);           // 55
    virtual MicrocodeEmitter* createMicrocodeEmitter(CompilerSession* session) = 0;           // 56
    virtual SchedulingModel* schedulingModel();                                               // 57
    virtual void combineOperandsHook(IrInstruction* instruction, IrProgram* program) = 0;     // 58
    virtual bool combineUseHook(IrInstruction* user, int32_t operandIndex,
                                IrInstruction* instruction, IrProgram* program) = 0;  // 59
    virtual void rewriteBlocks(IrProgram* program) = 0;                               // 60
    virtual int32_t threadIdComponent(CompilerSession* session);                      // 61
    virtual int32_t ilTranslatorQuery62(uintptr_t argument);                          // 62
    virtual void afterIlTranslation(CompilerSession* session);                        // 63
    virtual void allocationHintHook(IrProgram* program);                              // 64
    virtual void afterDefaultExports();                                               // 65
    virtual void beforeExportInstruction(IrInstruction* exportInstruction);           // 66
    virtual int32_t threadIdInput(uint32_t* swizzle, int32_t component,
                                  CompilerSession* session);                                  // 67
    virtual int32_t threadIdForcesForm3();                                                    // 68
    virtual int32_t ilTranslatorQuery69(uintptr_t argument);                                  // 69
    virtual int32_t ilTranslatorQuery70(uintptr_t argument);                                  // 70
    virtual int32_t threadIdRegisterNumber();                                                 // 71
    virtual int32_t isLoopCounterMove(const Block* block, const IrInstruction* instruction);  // 72
    virtual int32_t clampsIlDestination(uint32_t operandToken) = 0;                           // 73
    virtual int32_t isComponentRemapAllowed(const IrInstruction* instruction,
                                            uint32_t flags) = 0;                  // 74
    virtual int32_t allowsSaturateFolding() = 0;                                  // 75
    virtual int32_t hasHardwareOpcode(int32_t opcode, CompilerSession* session);  // 76
    virtual int32_t reservedQuery77();                                            // 77
    virtual int32_t allowsCompareRewrite(const IrInstruction* instruction);       // 78
    virtual int32_t exportShaderInfo(const uint32_t* microcode, uint32_t wordCount,
                                     CompilerSession* session) = 0;                 // 79
    virtual void reservedHook80() = 0;                                              // 80
    virtual void reservedHook81() = 0;                                              // 81
    virtual int32_t reservedQuery82() = 0;                                          // 82
    virtual int32_t allowsOutputShiftFolding();                                     // 83
    virtual int32_t resourceInfoRegister(int32_t index, CompilerSession* session);  // 84
    virtual void afterSsaPasses(IrProgram* program);                                // 85
    virtual uint32_t* resourceInfoSwizzle(uint32_t* out, int32_t index,
                                          CompilerSession* session);                 // 86
    virtual int32_t primInput(uint32_t* swizzle, CompilerSession* session);          // 87
    virtual int32_t gsInstanceIdInput(uint32_t* swizzle, CompilerSession* session);  // 88
    virtual int32_t domainInput(uint32_t* swizzle, CompilerSession* session);        // 89
    virtual int32_t ocpIdInput(uint32_t* swizzle, CompilerSession* session);         // 90
    virtual void completePositionExport(IrInstruction* positionExport, IrProgram* program,
                                        CompilerSession* session);               // 91
    virtual int32_t exportsNeedExtraSlot();                                      // 92
    virtual void rememberFogExport(IrInstruction* exportInstruction);            // 93
    virtual void flagColourExportForFog(IrProgram* program);                     // 94
    virtual void beginPipeline();                                                // 95
    virtual int32_t isConservativeTarget();                                      // 96
    virtual int32_t readsSourcesTwice();                                         // 97
    virtual int32_t groupsExports();                                             // 98
    virtual int32_t allowsConstantToWriteMask();                                 // 99
    virtual int32_t allowsConstantPoolOperands();                                // 100
    virtual int32_t valueNumberingQuery101();                                    // 101
    virtual int32_t exportOrderQuery();                                          // 102
    virtual int32_t valueNumberingQuery103();                                    // 103
    virtual int32_t ordersKillsBeforeOutputWrites();                             // 104
    virtual int32_t marksOp49SourcesCrossing();                                  // 105
    virtual int32_t descriptorQuery106(int32_t* out, CompilerSession* session);  // 106
    virtual int32_t managesIndexRegisterSlots();                                 // 107
    virtual int32_t exportsFirstInOrder();                                       // 108
    virtual int32_t ilTranslatorQuery109(uintptr_t argument);                    // 109
    virtual int32_t descriptorClassOverride(int32_t category,
                                            const IrInstruction* instruction);  // 110
    virtual int32_t scratchQuery111();                                          // 111
    virtual int32_t isSpecialInputUsage27(const IrInstruction* instruction);    // 112
    virtual int32_t firstInputRegister();                                       // 113
    virtual int32_t scratchLimit(int32_t n);                                    // 114
    virtual int32_t providesBuiltinConstant(const uint32_t values[4], int32_t* outSlot,
                                            uint32_t* swizzle,
                                            CompilerSession* session) = 0;             // 115
    virtual int32_t passQuery116(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);  // 116
    virtual int32_t acceptsShiftedFold(int32_t shift, int32_t x);                      // 117
    virtual int32_t isInlineLiteralEncodable(uint32_t valueBits) = 0;                  // 118
    virtual int32_t reservedQuery119();                                                // 119
    virtual int32_t reservedQuery120() = 0;                                            // 120
    virtual int32_t isOutputShiftSupported(int32_t shiftCode,
                                           const IrInstruction* instruction);     // 121
    virtual int32_t outputShiftQuery(const IrInstruction* instruction);           // 122
    virtual int32_t ilTranslatorQuery123(uintptr_t argument);                     // 123
    virtual int32_t acceptsLiteral(const IrInstruction* literal, int32_t x) = 0;  // 124
    virtual int32_t acceptsSwizzledLiteral(const IrInstruction* instruction, int32_t operand,
                                           int32_t index, const IrInstruction* literal,
                                           int32_t x) = 0;                         // 125
    virtual int32_t acceptsLiteralB(const IrInstruction* literal, int32_t x) = 0;  // 126
    virtual int32_t combineQuery127(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                                    uintptr_t f, uintptr_t g) = 0;                    // 127
    virtual void controlFlowHook(IrProgram* program);                                 // 128
    virtual int32_t reservedQuery129();                                               // 129
    virtual int32_t blockInstructionCount(const Block* block);                        // 130
    virtual void loopBoundHook(IrInstruction* instruction, int32_t x, Block* block);  // 131
    virtual uint32_t* exportWriteMaskA(uint32_t* out);                                // 132
    virtual uint32_t* exportWriteMaskB(uint32_t* out);                                // 133
    virtual uint32_t* exportWriteMaskC(uint32_t* out);                                // 134
    virtual int32_t acceptsSourceOperand(IrInstruction* instruction, int32_t operand, int32_t index,
                                         IrInstruction* definition, bool negate, bool absolute,
                                         CompilerSession* session) = 0;                   // 135
    virtual int32_t allowsCompanionExport(IrProgram* program, CompilerSession* session);  // 136
    virtual int32_t ilTranslatorQuery137(uintptr_t argument);                             // 137
    virtual int32_t ilTranslatorQuery138(uintptr_t argument);                             // 138
    virtual int32_t ilTranslatorQuery139(uintptr_t argument);                             // 139
    virtual void valueNumberingHookA(CompilerSession* session) = 0;                       // 140
    virtual void valueNumberingHookB(CompilerSession* session) = 0;                       // 141
    virtual void literalNodeHook(void* node, IrInstruction* instruction) = 0;             // 142
    virtual int32_t registerCountFor(int32_t* out, CompilerSession* session) = 0;         // 143
    virtual void physicalRegisterHint(int32_t* out, CompilerSession* session);            // 144
    virtual int32_t reservedQuery145();                                                   // 145
    virtual int32_t generalRegisterCount(CompilerSession* session, int32_t x);            // 146
    virtual int32_t reservedQuery147();                                                   // 147
    virtual int32_t registerFileSize2(CompilerSession* session);                          // 148
    virtual int32_t registerFileSize3(CompilerSession* session);                          // 149
    virtual int32_t registerFileSize4(CompilerSession* session);                          // 150
    virtual int32_t reservedQuery151(CompilerSession* session);                           // 151
    virtual int32_t sourceDefinedInGroup(int32_t sourceIndex,
                                         const IrInstruction* instruction);  // 152
    virtual void computeLiveness(CompilerSession* session, IrProgram* program, int32_t x,
                                 CompilerSession* session2);  // 153
    virtual void buildInterference(IrProgram* program, void* graph, int32_t flag,
                                   CompilerSession* session);               // 154
    virtual void buildInterferenceGraph(IrProgram* program, void* graph);   // 155
    virtual int32_t reservedQuery156();                                     // 156
    virtual int32_t beforeColouring(IrProgram* program, void* graph);       // 157
    virtual void reservedHook158();                                         // 158
    virtual void afterSpill(uintptr_t x, uintptr_t y);                      // 159
    virtual int32_t afterAllocationRound(IrProgram* program, void* graph);  // 160
    virtual int32_t reservedQuery161();                                     // 161
    virtual void allocationHintA(IrProgram* program);                       // 162
    virtual void allocationHintB(IrProgram* program);                       // 163
    virtual void allocationHintC(IrProgram* program);                       // 164
    virtual IrInstruction* findConstantPoolRegister(IrProgram* program, const uint32_t values[4],
                                                    uint32_t* swizzle) = 0;  // 165
    virtual int32_t allocateConstantSlot(int32_t kind, int32_t x, int32_t requested,
                                         bool allowFailure, CompilerSession* session);    // 166
    virtual void finalizePixelExports(IrProgram* program, CompilerSession* session) = 0;  // 167
    virtual void buildExportRecords(IrProgram* program, CompilerSession* session) = 0;    // 168
    virtual void assignExportSlots(IrProgram* program, CompilerSession* session) = 0;     // 169
    virtual int32_t wantsFetchCoordinatePair(const IrInstruction* instruction,
                                             const Block* block) = 0;                      // 170
    virtual const OpcodePropertyRecord* opcodePropertyRecords(CompilerSession* session);   // 171
    virtual const OpcodePropertyRecord* opcodePropertyTableSource(uint32_t* outSize) = 0;  // 172
    virtual void reservedHook173();                                                        // 173
    virtual void reservedHook174();                                                        // 174
    virtual void* allocateStageMemory(uint32_t size, int32_t stage,
                                      CompilerSession* session);                           // 175
    virtual int32_t exportOpcode(CompilerSession* session, int32_t x);                     // 176
    virtual void ilTranslatorHook177(uintptr_t argument);                                  // 177
    virtual int32_t extraCostA(const IrInstruction* instruction, int32_t part);            // 178
    virtual int32_t extraCostB(const IrInstruction* instruction, int32_t part);            // 179
    virtual int32_t extraCostC(const IrInstruction* instruction, int32_t part);            // 180
    virtual int32_t schedulerFetchBatch(void* nodes, CompilerSession* session);            // 181
    virtual int32_t constantWindowSlotCount(uintptr_t x);                                  // 182
    virtual int32_t largestConstantWindow(const IrInstruction* instruction, uintptr_t x);  // 183
    virtual int32_t isRedundantMove(const IrInstruction* instruction,
                                    const IrProgram* program);    // 184
    virtual int32_t reservedQuery185();                           // 185
    virtual int32_t reservedQuery186();                           // 186
    virtual int32_t descriptorQuery187(int32_t* out, int32_t x);  // 187
    virtual int32_t indexedRangeLimit();                          // 188
    virtual int32_t scratchSlotMap(int32_t slot);                 // 189
    virtual void pixelControlFlowHook(IrProgram* program);        // 190
    virtual void pixelBuildHook(CompilerSession* session);        // 191
    virtual void ilTranslatorHook192(uintptr_t argument);         // 192
    virtual int32_t reservedQuery193();                           // 193
    virtual void reservedHook194();                               // 194
    virtual int32_t memoryExportCount();                          // 195
    virtual void reservedHook196();                               // 196
    virtual int32_t ilTranslatorQuery197(uintptr_t argument);     // 197
    virtual int32_t ilTranslatorQuery198(uintptr_t argument);     // 198
    virtual void ilTranslatorHook199(uintptr_t argument);         // 199
    virtual int32_t memoryExportEnabled(int32_t i);               // 200
    virtual IrInstruction* loopInstructionHook(CompilerSession* session,
                                               IrInstruction* instruction);  // 201
    virtual void resourceHook(int32_t x);                                    // 202
    virtual int32_t reservedQuery203();                                      // 203
    virtual void copyLoweringTable() = 0;                                    // 204
    virtual void copyOpcodePropertyTable(CompilerSession* session);          // 205
    virtual void reservedHook206();                                          // 206
    virtual void reservedHook207();                                          // 207

    // ---- Non-virtual operations ---------------------------------------------

    // Options 0-56 permitted, all others not.
    void initPermittedOptions();
    void permitOption(uint32_t option);
    bool isOptionPermitted(uint32_t option) const;

    // Constant registers a program declares: clears register n's bit in the
    // free map of kind C, B or I (I only when option 4 is off); other kinds
    // and numbers outside 0-255 change nothing.
    void reserveConstantSlot(int32_t kind, int32_t n, CompilerSession* session);

    // Usage recording into the current program's output record. All but
    // isResourceMasked and markResourceReferenced do nothing in a paired
    // compile; resource numbers outside the 128-bit maps, samplers and
    // registers outside their 32-bit maps and components outside 0-3 are
    // ignored.
    bool isResourceMasked(uint32_t n, CompilerSession* session) const;
    void markResourceUsed(uint32_t n, CompilerSession* session);
    void markSecondaryResourceUsed(uint32_t n, CompilerSession* session);
    void markSamplerUsed(uint32_t n, CompilerSession* session);
    void markType31RegisterUsed(uint32_t n, CompilerSession* session);
    void markFetchResourceForRegister(uint32_t reg, uint32_t n, CompilerSession* session);
    void countFetchResourceUse(uint32_t n, CompilerSession* session);
    void markFetchResourceForComponent(uint32_t component, uint32_t n, CompilerSession* session);
    void markResourceReferenced(uint32_t n, CompilerSession* session);

    // The names other parts of the compiler use for a few slots.
    int32_t prefersConservativeFolding() { return isConservativeTarget(); }
    void beginAttempts() {}
    void* allocateStageBlock(uint32_t size, uint32_t stage, CompilerSession* session) {
        return allocateStageMemory(size, static_cast<int32_t>(stage), session);
    }
    void* allocateStageBlock(uint32_t size, uint32_t stage, CompilerSession& session) {
        return allocateStageMemory(size, static_cast<int32_t>(stage), &session);
    }
    // The per-compile reset at the start of a stage: slot 95, then slot 54.
    void resetStageState(CompilerSession* session) {
        beginPipeline();
        beginCompile(session);
    }
    void resetStageState(CompilerSession& session) { resetStageState(&session); }

    // True for a target built with the completeness flag (scheduling models
    // and table copies made). Every compile-time entry checks it: a target
    // built without it serves only option, limit and flag queries.
    bool isComplete() const { return complete; }
    TargetHost& host() const { return *session; }

    // ---- Fields -------------------------------------------------------------

    // Pairs {IL register type, register kind} of the current shader type's
    // configuration (TargetHolder.h); null until a type is selected.
    const int32_t (*ilRegisterKindMap)[2] = nullptr;
    uint32_t flags = 0;
    // The target's copy of the IL lowering table (slot 204).
    uint8_t loweringTable[LOWERING_TABLE_RECORDS * LOWERING_RECORD_BYTES] = {};
    // Host-allocated copy of the opcode property table (slot 205).
    OpcodePropertyRecord* opcodeProperties = nullptr;
    int32_t registerBankCount = 1;

    // Limits.
    int32_t indexRegisterComponentCount = 0;
    int32_t exportGroupThreshold = 0;
    int32_t boolConstantLimit = 0;
    int32_t intConstantLimit = 0;
    int32_t floatConstantLimit = 0;
    int32_t firstDriverConstantSlot = 0;
    int32_t lastDriverConstantSlot = 0;
    int32_t instructionLimit = 0;
    int32_t unrollBudget = 512;
    int32_t maxNestingDepth = 0;
    int32_t resourceSlotCount = 0;
    int32_t schedulingDepthLimit = 0;
    int32_t minOutputShift = 0;
    int32_t maxOutputShift = 0;
    int32_t extraResourceRecordCount = 0;

    // The composite scheduling model (slot 57) and the secondary model.
    SchedulingModel* compositeModel = nullptr;
    SecondaryModel* secondaryModel = nullptr;

    // The link tables: records are only appended (appendLinkRecord), so
    // every record at or past a table's count is zero, and a new compile
    // clears only the records the last one appended.
    LinkSlotRecord inputLinkTable[INPUT_LINK_TABLE_SIZE] = {};
    LinkSlotRecord outputLinkTable[OUTPUT_LINK_TABLE_SIZE] = {};
    int32_t outputLinkCount = 0;
    int32_t inputLinkCount = 0;

    // Constant registers the caller left free (copied per compile by slot 54).
    uint32_t freeFloatConstants[CONSTANT_MAP_WORDS] = {};
    uint32_t freeIntConstants[CONSTANT_MAP_WORDS] = {};
    uint32_t freeBoolConstants[CONSTANT_MAP_WORDS] = {};
    int32_t intCursor = 0;
    int32_t floatCursor = 0;
    int32_t boolCursor = 0;

    uint8_t permittedOptions[TARGET_OPTION_BYTES] = {};

    // Per-compile state of the Varrow overrides (cleared by slot 54 unless
    // noted).
    int32_t driverConstantCursor = 0;
    int32_t colourExportRegister = 0;
    int32_t stageParameterCount[2] = {};  // kept from one compile to the next
    int32_t nextParameterSlot = 0;
    uint8_t programFlagSummary[2] = {};
    uint8_t colourExported = 0;
    uint8_t registerCountFromColour = 0;
    // Whether the downward (pixel) searches of slot 166 have started: a
    // cursor that comes back to 0 must not restart the search at the top.
    uint8_t intSearchStarted = 0;
    uint8_t boolSearchStarted = 0;

    // The EPSFOG export remembered by slot 93 for this compile.
    IrInstruction* fogExport = nullptr;
    TargetHost* session = nullptr;
    bool complete = false;

protected:
    explicit TargetDescription(TargetHost& host);
    ~TargetDescription() = default;

    // Aborts the process when the target was built without the completeness
    // flag: using it to compile is a bug in the caller, not an input error.
    void requireComplete(const char* operation) const;
    // The output record usage recording writes to; null for a paired compile
    // when `skipPaired`.
    ShaderInfo* usageRecord(bool skipPaired) const;
    // A cleared, valid entry at the end of the input or output link table; a
    // full table ends the compile with COMPILE_ERROR_TARGET_COUNT_LIMIT.
    LinkSlotRecord& appendLinkRecord(bool input);
};

// The Varrow GPU.
class VarrowTarget final : public TargetDescription {
public:
    // Builds the target and makes it the session's current target. With
    // `complete` it also creates the scheduling models and copies the lowering
    // and opcode property tables; without it only option, limit and flag
    // queries may be used (the session's first target, before it selects the
    // GPU).
    VarrowTarget(bool complete, TargetHost& host);
    ~VarrowTarget() = default;

    int32_t reservedQuery25() override;
    int32_t controlFlag(int32_t id, int32_t argument, CompilerSession* session) override;
    void controlValue(int32_t id, int32_t index, uint32_t* out, CompilerSession* session) override;
    void defineBuiltinConstants(CompilerSession* session) override;
    void runShaderTypeFixups(int32_t shaderType, CompilerSession* session) override;
    void createSchedulingModels(CompilerSession* session) override;
    uint32_t* infogWriteMask(uint32_t* out) override;
    IrInstruction* expandCompareRegisters(int32_t compareKind, int32_t destination,
                                          IrInstruction* operand1, IrInstruction* operand2,
                                          CompilerSession* session) override;
    IrInstruction* expandCompareLiteral(int32_t compareKind, int32_t destination,
                                        IrInstruction* operand, uint32_t literal,
                                        CompilerSession* session) override;
    void finishHardwareProgram(int32_t stageIndex, CompilerSession* session) override;
    void reportParameterCount(CompilerSession* session) override;
    int32_t opcodePropertyCount() override;
    int32_t isPlainAluInstruction(const IrInstruction* instruction) override;
    void expandTextureSample(IrProgram* program, int32_t resource, uint32_t destinationToken,
                             const uint32_t* destinationCodes, Block* insertion,
                             bool immediateCoordinates, const uint32_t* coordinateTokens) override;
    IrInstruction* makeInputDefinition(int32_t registerNumber, CompilerSession* session) override;
    void reservedHook49() override;
    void addLinkRecord(int32_t slot, int32_t kind, int32_t semantic, uint32_t selectorWord,
                       int32_t flag, int32_t flagA, int32_t x, int32_t y, uint32_t componentMask,
                       int32_t semanticCopy, const uint8_t defaultSelectors[4],
                       CompilerSession* session) override;
    void beginCompile(CompilerSession* session) override;
    MicrocodeEmitter* createMicrocodeEmitter(CompilerSession* session) override;
    void combineOperandsHook(IrInstruction* instruction, IrProgram* program) override;
    bool combineUseHook(IrInstruction* user, int32_t operandIndex, IrInstruction* instruction,
                        IrProgram* program) override;
    void rewriteBlocks(IrProgram* program) override;
    int32_t isLoopCounterMove(const Block* block, const IrInstruction* instruction) override;
    int32_t clampsIlDestination(uint32_t operandToken) override;
    int32_t isComponentRemapAllowed(const IrInstruction* instruction, uint32_t flags) override;
    int32_t allowsSaturateFolding() override;
    int32_t exportShaderInfo(const uint32_t* microcode, uint32_t wordCount,
                             CompilerSession* session) override;
    void reservedHook80() override;
    void reservedHook81() override;
    int32_t reservedQuery82() override;
    int32_t exportsNeedExtraSlot() override;
    void rememberFogExport(IrInstruction* exportInstruction) override;
    void flagColourExportForFog(IrProgram* program) override;
    int32_t allowsConstantPoolOperands() override;
    int32_t ordersKillsBeforeOutputWrites() override;
    int32_t descriptorQuery106(int32_t* out, CompilerSession* session) override;
    int32_t managesIndexRegisterSlots() override;
    int32_t firstInputRegister() override;
    int32_t providesBuiltinConstant(const uint32_t values[4], int32_t* outSlot, uint32_t* swizzle,
                                    CompilerSession* session) override;
    int32_t isInlineLiteralEncodable(uint32_t valueBits) override;
    int32_t reservedQuery119() override;
    int32_t reservedQuery120() override;
    int32_t acceptsLiteral(const IrInstruction* literal, int32_t x) override;
    int32_t acceptsSwizzledLiteral(const IrInstruction* instruction, int32_t operand, int32_t index,
                                   const IrInstruction* literal, int32_t x) override;
    int32_t acceptsLiteralB(const IrInstruction* literal, int32_t x) override;
    int32_t combineQuery127(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                            uintptr_t f, uintptr_t g) override;
    uint32_t* exportWriteMaskA(uint32_t* out) override;
    int32_t acceptsSourceOperand(IrInstruction* instruction, int32_t operand, int32_t index,
                                 IrInstruction* definition, bool negate, bool absolute,
                                 CompilerSession* session) override;
    void valueNumberingHookA(CompilerSession* session) override;
    void valueNumberingHookB(CompilerSession* session) override;
    void literalNodeHook(void* node, IrInstruction* instruction) override;
    int32_t registerCountFor(int32_t* out, CompilerSession* session) override;
    int32_t generalRegisterCount(CompilerSession* session, int32_t x) override;
    IrInstruction* findConstantPoolRegister(IrProgram* program, const uint32_t values[4],
                                            uint32_t* swizzle) override;
    int32_t allocateConstantSlot(int32_t kind, int32_t x, int32_t requested, bool allowFailure,
                                 CompilerSession* session) override;
    void finalizePixelExports(IrProgram* program, CompilerSession* session) override;
    void buildExportRecords(IrProgram* program, CompilerSession* session) override;
    void assignExportSlots(IrProgram* program, CompilerSession* session) override;
    int32_t wantsFetchCoordinatePair(const IrInstruction* instruction, const Block* block) override;
    const OpcodePropertyRecord* opcodePropertyTableSource(uint32_t* outSize) override;
    void copyLoweringTable() override;

    // Slots 208-212, Varrow only.
    virtual void runVertexFixups(IrProgram* program, CompilerSession* session);  // 208
    virtual void runPixelFixups(IrProgram* program, CompilerSession* session);   // 209
    virtual LinkSlotRecord* addPixelLinkRecord(int32_t slot, int32_t kind, int32_t semantic,
                                               int32_t flag, int32_t flagA, uint32_t componentMask,
                                               int32_t semanticCopy,
                                               const uint8_t defaultSelectors[4]);  // 210
    virtual LinkSlotRecord* addFetchLinkRecord(int32_t zero, int32_t semantic, int32_t reg,
                                               uint32_t writeMask);  // 211
    virtual IrInstruction* fogExportInstruction();                   // 212
};

// The register number of an IL operand token: its low 16 bits as a signed
// number, except that an operand of IL register type 16 (token bits 16-21)
// reads as 15 when a target is given and has flag 0x80.
int32_t ilRegisterNumber(uint32_t token, const TargetDescription* target);

}  // namespace zel
