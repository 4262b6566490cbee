// Target description: base answers of every slot and the Varrow overrides.
//
// Most slots answer a constant; the ones that work on the program call into
// the passes that own the work (liveness and interference, the scheduling
// models, the redundant-move test of emission, the position export's
// completion). Three slots are kept for the target interface but no pass
// of this compiler calls them, and each says so at its definition: the
// compare expansions (36, 37) and the emitter factory (56). The link
// records' finalisation, the program words, texture samples, input
// definitions and the rewriting hooks (slots 41, 42, 47, 48, 58-60, 168,
// 169) are in ProgramRecords.cpp; the compile-control record and the
// shader-type fix-ups (slots 26, 27, 30, 208, 209) in ShaderFixups.cpp.
#include "compiler/backend/TargetDescription.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/Block.h"
#include "contracts/compiler/CompileInput.h"
#include "compiler/backend/InterferenceGraph.h"
#include "compiler/backend/Liveness.h"
#include "compiler/backend/MicrocodeAssembly.h"
#include "compiler/backend/RegisterAllocator.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/il/ProgramBuild.h"
#include "compiler/il/il.h"
#include "compiler/opt/IoPacking.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

// ===========================================================================
// Tables

const OpcodePropertyRecord& opcodePropertyRecord(uint32_t opcode, TargetHost& host) {
    if (opcode >= OPCODE_PROPERTY_COUNT)
        host.abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode beyond the property table");
    return OPCODE_PROPERTY_TABLE[opcode];
}

void failBeyondHardwareOpcodeMap(TargetHost& host) {
    host.abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode beyond the hardware opcode map");
    std::abort();  // abortCompile does not return
}

int32_t scalarFormOpcode(uint32_t opcode, uint32_t flagWord) {
    const bool odd = flagWord & 1u;
    switch (opcode) {
        case OP_ADD_S: return odd ? 45 : 44;
        case OP_SUB_S: return odd ? 47 : 46;
        case OP_MUL_S: return odd ? 43 : 42;
        default: return -1;
    }
}

int32_t findFreeConstantSlot(const uint32_t map[CONSTANT_MAP_WORDS], int32_t start, int32_t step) {
    for (int32_t n = start; n >= 0 && n < static_cast<int32_t>(CONSTANT_MAP_BITS); n += step) {
        if ((map[n / 32] >> (n % 32)) & 1u) return n;
        if (step == 0) break;
    }
    return -1;
}

int32_t ilRegisterNumber(uint32_t token, const TargetDescription* target) {
    const uint32_t registerType = (token >> 16) & 0x3Fu;
    if (registerType == 16 && target != nullptr && (target->flags & TARGET_FLAG_IL_TYPE16_AS_15)) {
        return 15;
    }
    return static_cast<int16_t>(token & 0xFFFFu);
}

// ===========================================================================
// TargetDescription: construction and non-virtual operations

TargetDescription::TargetDescription(TargetHost& host) : session(&host) {
    // Every limit starts at 0 except the unroll budget (member initialisers).
}

void TargetDescription::requireComplete(const char* operation) const {
    if (!complete) {
        std::fprintf(stderr,
                     "internal error: %s on a target description built without the completeness "
                     "flag; such a target may only answer option, limit and flag queries\n",
                     operation);
        std::abort();
    }
}

void TargetDescription::initPermittedOptions() {
    std::memset(permittedOptions, 0, sizeof permittedOptions);
    for (uint32_t option = 0; option <= 56; ++option) permitOption(option);
}

void TargetDescription::permitOption(uint32_t option) {
    if (option < TARGET_OPTION_COUNT) permittedOptions[option / 8] |= uint8_t(1u << (option % 8));
}

bool TargetDescription::isOptionPermitted(uint32_t option) const {
    return option < TARGET_OPTION_COUNT && ((permittedOptions[option / 8] >> (option % 8)) & 1u);
}

void TargetDescription::reserveConstantSlot(int32_t kind, int32_t n, CompilerSession*) {
    if (n < 0 || n >= static_cast<int32_t>(CONSTANT_MAP_BITS)) return;
    uint32_t* map = nullptr;
    if (kind == REGISTER_KIND_C) {
        map = freeFloatConstants;
    } else if (kind == REGISTER_KIND_B) {
        map = freeBoolConstants;
    } else if (kind == REGISTER_KIND_I) {
        if (session->isOptionEnabled(OPTION_ALLOCATE_INT_CONSTANTS)) return;
        map = freeIntConstants;
    } else {
        return;
    }
    map[n / 32] &= ~(1u << (n % 32));
}

ShaderInfo* TargetDescription::usageRecord(bool skipPaired) const {
    if (skipPaired && session->isPairedCompile()) return nullptr;
    return session->currentShaderInfo();
}

namespace {
constexpr uint32_t RESOURCE_BITS = RESOURCE_MAP_WORDS * 32;
void setMapBit(uint32_t* map, uint32_t bits, uint32_t n) {
    if (n < bits) map[n / 32] |= 1u << (n % 32);
}
}  // namespace

bool TargetDescription::isResourceMasked(uint32_t n, CompilerSession*) const {
    const CompileInput* input = session->compileInput();
    if (input == nullptr || n >= RESOURCE_BITS) return false;
    return (input->resourceMask[n / 32] >> (n % 32)) & 1u;
}

void TargetDescription::markResourceUsed(uint32_t n, CompilerSession*) {
    if (ShaderInfo* info = usageRecord(true)) setMapBit(info->usedResourceMap, RESOURCE_BITS, n);
}

void TargetDescription::markSecondaryResourceUsed(uint32_t n, CompilerSession*) {
    if (ShaderInfo* info = usageRecord(true)) {
        setMapBit(info->secondaryUsedResourceMap, RESOURCE_BITS, n);
    }
}

void TargetDescription::markSamplerUsed(uint32_t n, CompilerSession*) {
    if (ShaderInfo* info = usageRecord(true)) setMapBit(&info->samplerBits, 32, n);
}

void TargetDescription::markType31RegisterUsed(uint32_t n, CompilerSession*) {
    if (ShaderInfo* info = usageRecord(true)) setMapBit(&info->type31RegisterBits, 32, n);
}

void TargetDescription::markFetchResourceForRegister(uint32_t reg, uint32_t n, CompilerSession*) {
    ShaderInfo* info = usageRecord(true);
    if (info == nullptr || reg >= 32) return;
    setMapBit(info->registerResourceMaps[reg], RESOURCE_BITS, n);
}

void TargetDescription::countFetchResourceUse(uint32_t n, CompilerSession*) {
    ShaderInfo* info = usageRecord(true);
    if (info == nullptr || n >= 128) return;
    ++info->fetchResourceUseCounters[n];
}

void TargetDescription::markFetchResourceForComponent(uint32_t component, uint32_t n,
                                                      CompilerSession*) {
    ShaderInfo* info = usageRecord(true);
    if (info == nullptr || component >= 4) return;
    setMapBit(info->componentResourceMaps[component], RESOURCE_BITS, n);
}

void TargetDescription::markResourceReferenced(uint32_t n, CompilerSession*) {
    if (ShaderInfo* info = usageRecord(false)) {
        setMapBit(info->referencedResourceMap, RESOURCE_BITS, n);
    }
}

// ===========================================================================
// TargetDescription: base answers, in slot order

int32_t TargetDescription::integerDivisionOperand0(int32_t* outWord, CompilerSession*) {
    if (outWord != nullptr) *outWord = -1;
    return -1;
}
int32_t TargetDescription::integerDivisionOperand1(int32_t*, CompilerSession*) { return -1; }
int32_t TargetDescription::integerDivisionOperand2(int32_t*, CompilerSession*) { return -1; }
int32_t TargetDescription::holdsDriverConstantsDirectly() { return 1; }
void TargetDescription::beforeDriverConstantLoad() {}
int32_t TargetDescription::driverConstantSlotAsLiteral() { return 0; }
int32_t TargetDescription::driverConstantBufferIndex(CompilerSession*) { return -1; }
int32_t TargetDescription::constantBufferCount() { return 0; }
int32_t TargetDescription::ilHelperConstantBuffer(CompilerSession*) { return -1; }
int32_t TargetDescription::ilOperandQuery(uint32_t) { return -1; }
int32_t TargetDescription::fixedSequenceConstantBuffer(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceLiteralA(CompilerSession*) { return 0; }
int32_t TargetDescription::fixedSequenceSelectorA(CompilerSession*) { return 0; }
int32_t TargetDescription::fixedSequenceLiteralB(CompilerSession*) { return 0; }
int32_t TargetDescription::fixedSequenceSelectorB(CompilerSession*) { return 1; }
int32_t TargetDescription::fixedSequenceLiteralC(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceSelectorC(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceLiteral1(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceSelector1(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceLiteral2(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceSelector2(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceLiteral3(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceSelector3(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceLiteral4(CompilerSession*) { return -1; }
int32_t TargetDescription::fixedSequenceSelector4(CompilerSession*) { return -1; }
int32_t TargetDescription::reservedQuery25() { return 32; }
int32_t TargetDescription::controlFlag(int32_t, int32_t, CompilerSession*) { return 0; }
void TargetDescription::controlValue(int32_t, int32_t, uint32_t*, CompilerSession*) {}
void TargetDescription::noteIlOperandType(int32_t, uint32_t) {}
void TargetDescription::defineBuiltinConstants(CompilerSession*) {}
void TargetDescription::runShaderTypeFixups(int32_t, CompilerSession*) {}
void TargetDescription::reservedHook31() {}
void TargetDescription::scratchArrayHook(IlRegister*, int32_t, CompilerSession*) {}
void TargetDescription::writeExportOrder(IrProgram*, IrPtrVector*) {}
uint32_t* TargetDescription::infogWriteMask(uint32_t* out) {
    *out = WRITE_MASK_W;
    return out;
}
IrInstruction* TargetDescription::expandCompareRegisters(int32_t, int32_t, IrInstruction*,
                                                         IrInstruction*, CompilerSession*) {
    if (session->isBuildingProgram())
        session->abortCompile(COMPILE_ERROR_TARGET_SPECIFIC, "no expansion of a register compare");
    return nullptr;
}
IrInstruction* TargetDescription::expandCompareLiteral(int32_t, int32_t, IrInstruction*, uint32_t,
                                                       CompilerSession*) {
    if (session->isBuildingProgram())
        session->abortCompile(COMPILE_ERROR_TARGET_SPECIFIC, "no expansion of a literal compare");
    return nullptr;
}
int32_t TargetDescription::literalSourceCode(uint32_t) { return 1; }
uint32_t TargetDescription::literalSourceValue(uint32_t value, int32_t) { return value; }
int32_t TargetDescription::ilTranslatorQuery40(uintptr_t) { return 0; }
void TargetDescription::finishHardwareProgram(int32_t, CompilerSession*) {}
void TargetDescription::reportParameterCount(CompilerSession*) {}
int32_t TargetDescription::resourceIsUnified(uint32_t, int32_t) { return 0; }
int32_t TargetDescription::restructureQuery(const Block*) { return 0; }
// Slots 47 and 48: ProgramRecords.cpp.
void TargetDescription::reservedHook49() {}
void TargetDescription::addLinkRecord(int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t,
                                      int32_t, int32_t, uint32_t, int32_t, const uint8_t*,
                                      CompilerSession*) {}
int32_t TargetDescription::shaderTypeFromHeader(int32_t, const uint8_t* header) {
    return header != nullptr ? header[2] : 0;
}
int32_t TargetDescription::defaultShaderType() { return shaderTypeFromHeader(0, nullptr); }
void TargetDescription::reservedHook53() {}

namespace {
// Clears the records a compile appended to a link table (the rest are
// zero already).
void clearLinkRecords(LinkSlotRecord* table, int32_t count, uint32_t capacity) {
    const uint32_t used = count < 0 ? 0 : static_cast<uint32_t>(count);
    std::memset(table, 0, (used < capacity ? used : capacity) * sizeof(LinkSlotRecord));
}
}  // namespace

void TargetDescription::beginCompile(CompilerSession*) {
    requireComplete("beginCompile");
    clearLinkRecords(inputLinkTable, inputLinkCount, INPUT_LINK_TABLE_SIZE);
    clearLinkRecords(outputLinkTable, outputLinkCount, OUTPUT_LINK_TABLE_SIZE);
    inputLinkCount = 0;
    outputLinkCount = 0;
    const CompileInput* input = session->compileInput();
    if (input != nullptr) {
        std::memcpy(freeFloatConstants, input->freeFloatConstantMap, sizeof freeFloatConstants);
        std::memcpy(freeIntConstants, input->freeIntConstantMap, sizeof freeIntConstants);
        std::memcpy(freeBoolConstants, input->freeBoolConstantMap, sizeof freeBoolConstants);
    } else {
        std::memset(freeFloatConstants, 0, sizeof freeFloatConstants);
        std::memset(freeIntConstants, 0, sizeof freeIntConstants);
        std::memset(freeBoolConstants, 0, sizeof freeBoolConstants);
    }
    intCursor = 0;
    floatCursor = 0;
    boolCursor = 0;
}

void TargetDescription::afterExportLowering(IrProgram*, CompilerSession*) {}
SchedulingModel* TargetDescription::schedulingModel() {
    requireComplete("schedulingModel");
    return compositeModel;
}
int32_t TargetDescription::threadIdComponent(CompilerSession*) { return 0; }
int32_t TargetDescription::ilTranslatorQuery62(uintptr_t) { return 0; }
void TargetDescription::afterIlTranslation(CompilerSession*) {}
void TargetDescription::allocationHintHook(IrProgram*) {}
void TargetDescription::afterDefaultExports() {}
void TargetDescription::beforeExportInstruction(IrInstruction*) {}
int32_t TargetDescription::threadIdInput(uint32_t*, int32_t, CompilerSession*) { return -1; }
int32_t TargetDescription::threadIdForcesForm3() { return 0; }
int32_t TargetDescription::ilTranslatorQuery69(uintptr_t) { return 0; }
int32_t TargetDescription::ilTranslatorQuery70(uintptr_t) { return 0; }
int32_t TargetDescription::threadIdRegisterNumber() { return 0; }
int32_t TargetDescription::isLoopCounterMove(const Block*, const IrInstruction*) { return 0; }
int32_t TargetDescription::hasHardwareOpcode(int32_t opcode, CompilerSession* s) {
    const OpcodePropertyRecord* records = opcodePropertyRecords(s);
    if (opcode < 0 || opcode >= opcodePropertyCount() || records == nullptr) return 0;
    return records[opcode].hardwareOpcode != -1;
}
int32_t TargetDescription::reservedQuery77() { return 1; }
int32_t TargetDescription::allowsCompareRewrite(const IrInstruction*) { return 1; }
int32_t TargetDescription::allowsOutputShiftFolding() { return 1; }
int32_t TargetDescription::resourceInfoRegister(int32_t, CompilerSession*) { return 0; }
void TargetDescription::afterSsaPasses(IrProgram*) {}
uint32_t* TargetDescription::resourceInfoSwizzle(uint32_t* out, int32_t, CompilerSession*) {
    *out = 0x00000000;
    return out;
}
int32_t TargetDescription::primInput(uint32_t*, CompilerSession*) { return 0; }
int32_t TargetDescription::gsInstanceIdInput(uint32_t*, CompilerSession*) { return 0; }
int32_t TargetDescription::domainInput(uint32_t*, CompilerSession*) { return 0; }
int32_t TargetDescription::ocpIdInput(uint32_t*, CompilerSession*) { return 0; }
// Vertex, geometry and domain programs must export a position; the channels
// the export leaves unwritten get (0, 0, 0, 1) at the top of its block.
void TargetDescription::completePositionExport(IrInstruction* positionExport, IrProgram* program,
                                               CompilerSession*) {
    const int32_t type = session->shaderType();
    if (type != 0 && type != 2 && type != 5) return;
    if (positionExport == nullptr)
        session->abortCompile(COMPILE_ERROR_NO_POSITION_EXPORT, "no position export");
    if (program != nullptr) il::fillUnwrittenExportChannels(*program, positionExport);
}
int32_t TargetDescription::exportsNeedExtraSlot() { return 0; }
void TargetDescription::rememberFogExport(IrInstruction*) {}
void TargetDescription::flagColourExportForFog(IrProgram*) {}
void TargetDescription::beginPipeline() { requireComplete("beginPipeline"); }
int32_t TargetDescription::isConservativeTarget() { return 0; }
int32_t TargetDescription::readsSourcesTwice() { return 0; }
int32_t TargetDescription::groupsExports() { return 0; }
int32_t TargetDescription::allowsConstantToWriteMask() { return 1; }
int32_t TargetDescription::allowsConstantPoolOperands() { return 0; }
int32_t TargetDescription::valueNumberingQuery101() { return 0; }
int32_t TargetDescription::exportOrderQuery() { return 0; }
int32_t TargetDescription::valueNumberingQuery103() { return 0; }
int32_t TargetDescription::ordersKillsBeforeOutputWrites() { return 0; }
int32_t TargetDescription::marksOp49SourcesCrossing() { return 0; }
int32_t TargetDescription::descriptorQuery106(int32_t*, CompilerSession*) { return 0; }
int32_t TargetDescription::managesIndexRegisterSlots() { return 0; }
int32_t TargetDescription::exportsFirstInOrder() { return 1; }
int32_t TargetDescription::ilTranslatorQuery109(uintptr_t) { return 1; }
int32_t TargetDescription::descriptorClassOverride(int32_t category, const IrInstruction*) {
    return category;
}
int32_t TargetDescription::scratchQuery111() { return 0; }
int32_t TargetDescription::isSpecialInputUsage27(const IrInstruction*) { return 0; }
int32_t TargetDescription::firstInputRegister() { return 0; }
int32_t TargetDescription::scratchLimit(int32_t) { return 0; }
int32_t TargetDescription::passQuery116(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t TargetDescription::acceptsShiftedFold(int32_t, int32_t) { return 0; }
int32_t TargetDescription::reservedQuery119() { return 1; }
int32_t TargetDescription::isOutputShiftSupported(int32_t shiftCode, const IrInstruction*) {
    return minOutputShift <= shiftCode && shiftCode <= maxOutputShift;
}
int32_t TargetDescription::outputShiftQuery(const IrInstruction*) { return 1; }
int32_t TargetDescription::ilTranslatorQuery123(uintptr_t) { return 0; }
void TargetDescription::controlFlowHook(IrProgram*) {}
int32_t TargetDescription::reservedQuery129() { return 0; }
// The instructions between the block's begin and end markers.
int32_t TargetDescription::blockInstructionCount(const Block* block) {
    if (block == nullptr) return 0;
    int32_t count = 0;
    for (const IrInstruction* i = block->firstInstruction(); i != block->endMarker();
         i = IrInstruction::fromNode(i->next)) {
        ++count;
    }
    return count;
}
void TargetDescription::loopBoundHook(IrInstruction*, int32_t, Block*) {}
uint32_t* TargetDescription::exportWriteMaskA(uint32_t* out) {
    *out = WRITE_MASK_W;
    return out;
}
uint32_t* TargetDescription::exportWriteMaskB(uint32_t* out) {
    *out = WRITE_MASK_W;
    return out;
}
uint32_t* TargetDescription::exportWriteMaskC(uint32_t* out) {
    *out = WRITE_MASK_ALL;
    return out;
}
int32_t TargetDescription::allowsCompanionExport(IrProgram*, CompilerSession*) { return 0; }
int32_t TargetDescription::ilTranslatorQuery137(uintptr_t) { return 0; }
int32_t TargetDescription::ilTranslatorQuery138(uintptr_t) { return 0; }
int32_t TargetDescription::ilTranslatorQuery139(uintptr_t) { return 0; }
void TargetDescription::physicalRegisterHint(int32_t* out, CompilerSession*) { *out = 0; }
int32_t TargetDescription::reservedQuery145() { return 0; }
int32_t TargetDescription::generalRegisterCount(CompilerSession*, int32_t) { return 0; }
int32_t TargetDescription::reservedQuery147() { return 0; }
int32_t TargetDescription::registerFileSize2(CompilerSession*) { return 0; }
int32_t TargetDescription::registerFileSize3(CompilerSession*) { return 0; }
int32_t TargetDescription::registerFileSize4(CompilerSession*) { return 0; }
int32_t TargetDescription::reservedQuery151(CompilerSession*) { return 0; }
// Whether source n is defined by a live instruction earlier in the
// instruction's co-issue run: the walk goes back while the instruction
// before issues together with its successor (flag 0x4).
int32_t TargetDescription::sourceDefinedInGroup(int32_t sourceIndex,
                                                const IrInstruction* instruction) {
    if (instruction == nullptr) return 0;
    const IrInstruction* definition = instruction->operandDefinition(sourceIndex);
    if (definition == nullptr) return 0;
    for (const IrListNode* node = instruction->prev; node != nullptr && node->prev != nullptr;
         node = node->prev) {
        const IrInstruction* earlier = IrInstruction::fromNode(node);
        if ((earlier->flags[0] & INSTR_GROUPED) == 0) break;
        if (earlier == definition) return earlier->isLive() ? 1 : 0;
    }
    return 0;
}
// Per-component liveness over the program's register numbers: the register
// maps' fill once they exist, else every virtual register handed out.
void TargetDescription::computeLiveness(CompilerSession*, IrProgram* program, int32_t,
                                        CompilerSession*) {
    if (program == nullptr) return;
    program->flags |= PROGRAM_FLAG_COMPONENT_LIVENESS;
    const int32_t registers = program->physicalMap != nullptr
                                  ? program->registerMapFill
                                  : program->ctx->virtualRegisterCounter;
    computeComponentLiveness(*program, *this, registers);
}
// `graph` is the allocator's InterferenceGraph; a non-zero `flag` makes
// every register stand for the root of its coalescing class.
void TargetDescription::buildInterference(IrProgram* program, void* graph, int32_t flag,
                                          CompilerSession*) {
    if (program == nullptr || graph == nullptr) return;
    buildInterferenceEdges(*program, *static_cast<InterferenceGraph*>(graph), flag != 0);
}
void TargetDescription::buildInterferenceGraph(IrProgram* program, void* graph) {
    if (program == nullptr || graph == nullptr) return;
    coalesceAndBuildInterference(*program, *static_cast<InterferenceGraph*>(graph), nullptr);
}
int32_t TargetDescription::reservedQuery156() { return 0; }
int32_t TargetDescription::beforeColouring(IrProgram*, void*) { return 0; }
void TargetDescription::reservedHook158() {}
void TargetDescription::afterSpill(uintptr_t, uintptr_t) {}
int32_t TargetDescription::afterAllocationRound(IrProgram*, void*) { return 0; }
int32_t TargetDescription::reservedQuery161() { return 0; }
void TargetDescription::allocationHintA(IrProgram*) {}
void TargetDescription::allocationHintB(IrProgram*) {}
void TargetDescription::allocationHintC(IrProgram*) {}

int32_t TargetDescription::allocateConstantSlot(int32_t kind, int32_t, int32_t requested,
                                                bool allowFailure, CompilerSession*) {
    const uint32_t* map;
    int32_t* cursor;
    if (kind == REGISTER_KIND_K) {
        map = freeFloatConstants;
        cursor = &floatCursor;
    } else if (kind == REGISTER_KIND_KI) {
        map = freeIntConstants;
        cursor = &intCursor;
    } else if (kind == REGISTER_KIND_KB) {
        map = freeBoolConstants;
        cursor = &boolCursor;
    } else {
        return requested;
    }
    const int32_t n = findFreeConstantSlot(map, *cursor, 1);
    *cursor = n < 0 ? -1 : n + 1;
    if (n < 0 && !allowFailure)
        session->abortCompile(COMPILE_ERROR_CONSTANTS_EXHAUSTED,
                              "no free register in the constant map");
    return n;
}

const OpcodePropertyRecord* TargetDescription::opcodePropertyRecords(CompilerSession*) {
    requireComplete("opcodePropertyRecords");
    return opcodeProperties;
}
void TargetDescription::reservedHook173() {}
void TargetDescription::reservedHook174() {}
void* TargetDescription::allocateStageMemory(uint32_t size, int32_t, CompilerSession*) {
    return session->poolAllocate(1, size);
}
int32_t TargetDescription::exportOpcode(CompilerSession*, int32_t) { return OP_EXPORT; }
void TargetDescription::ilTranslatorHook177(uintptr_t) {}
int32_t TargetDescription::extraCostA(const IrInstruction*, int32_t) { return 0; }
int32_t TargetDescription::extraCostB(const IrInstruction*, int32_t) { return 0; }
int32_t TargetDescription::extraCostC(const IrInstruction*, int32_t) { return 0; }
int32_t TargetDescription::schedulerFetchBatch(void*, CompilerSession*) { return 8; }
int32_t TargetDescription::constantWindowSlotCount(uintptr_t) { return 0; }
int32_t TargetDescription::largestConstantWindow(const IrInstruction*, uintptr_t) { return 0; }
// A plain move onto the register its source (and previous value) already
// holds, or of an undefined value: emission leaves it out.
int32_t TargetDescription::isRedundantMove(const IrInstruction* instruction,
                                           const IrProgram* program) {
    return instruction != nullptr && program != nullptr &&
                   isRedundantMoveAtEmission(*instruction, *program)
               ? 1
               : 0;
}
int32_t TargetDescription::reservedQuery185() { return 0; }
int32_t TargetDescription::reservedQuery186() { return 0; }
int32_t TargetDescription::descriptorQuery187(int32_t*, int32_t) { return 0; }
int32_t TargetDescription::indexedRangeLimit() { return 0; }
int32_t TargetDescription::scratchSlotMap(int32_t) { return 193; }
void TargetDescription::pixelControlFlowHook(IrProgram*) {}
void TargetDescription::pixelBuildHook(CompilerSession*) {}
void TargetDescription::ilTranslatorHook192(uintptr_t) {}
int32_t TargetDescription::reservedQuery193() { return 0; }
void TargetDescription::reservedHook194() {}
int32_t TargetDescription::memoryExportCount() { return 0; }
void TargetDescription::reservedHook196() {}
int32_t TargetDescription::ilTranslatorQuery197(uintptr_t) { return 0; }
int32_t TargetDescription::ilTranslatorQuery198(uintptr_t) { return 0; }
void TargetDescription::ilTranslatorHook199(uintptr_t) {}
int32_t TargetDescription::memoryExportEnabled(int32_t) { return 0; }
IrInstruction* TargetDescription::loopInstructionHook(CompilerSession*, IrInstruction*) {
    return nullptr;
}
void TargetDescription::resourceHook(int32_t) {}
int32_t TargetDescription::reservedQuery203() { return 0; }

// Gives the previous copy back, then copies the table that slot 172 names
// into a block of its size from the host.
void TargetDescription::copyOpcodePropertyTable(CompilerSession*) {
    if (opcodeProperties != nullptr) {
        session->hostFree(opcodeProperties);
        opcodeProperties = nullptr;
    }
    uint32_t bytes = 0;
    const OpcodePropertyRecord* source = opcodePropertyTableSource(&bytes);
    auto* copy = static_cast<OpcodePropertyRecord*>(session->hostAllocate(bytes));
    if (copy == nullptr)
        session->abortCompile(COMPILE_ERROR_OUT_OF_MEMORY,
                              "host refused the opcode property table");
    std::memcpy(copy, source, bytes);
    opcodeProperties = copy;
}
void TargetDescription::reservedHook206() {}
void TargetDescription::reservedHook207() {}

// ===========================================================================
// VarrowTarget

VarrowTarget::VarrowTarget(bool isComplete, TargetHost& host) : TargetDescription(host) {
    boolConstantLimit = 256;
    floatConstantLimit = 256;
    instructionLimit = 512;
    intConstantLimit = 32;
    indexRegisterComponentCount = 1;
    exportGroupThreshold = 3;
    maxNestingDepth = 4;
    resourceSlotCount = 32;
    schedulingDepthLimit = 1024;
    driverConstantCursor = 0;
    colourExportRegister = 0;

    initPermittedOptions();
    for (uint32_t option : {58u, 90u, 74u, 116u, 117u, 125u, 121u}) permitOption(option);
    flags |= VARROW_TARGET_FLAGS;

    host.setCurrentTarget(this);

    complete = isComplete;
    if (isComplete) {
        createSchedulingModels(nullptr);
        try {
            copyLoweringTable();
            copyOpcodePropertyTable(nullptr);
        } catch (...) {
            // The holder frees only the target's own block when construction
            // ends the compile; the models go back here.
            releaseSchedulingModels(*this, host);
            throw;
        }
    }
}

int32_t VarrowTarget::reservedQuery25() { return 32; }
// Declares the built-in vectors as literal K registers 0, 1 and 2 before
// the IL is translated: each is filed through the source of a move that
// writes nothing, and its declaration is kept (flag 0x10) and numbered i.
// The literal machinery stores distinct values only, so K 0 (all zeros) is
// widened again to four defined components. The moves only carry the
// filing: they are not placed in the program, where they would be numbered,
// simplified and then removed as dead by every compile.
namespace {
// The built-in constant vectors as float literals, and in the sorted form the
// register table files literals in, both made when the compiler is built.
struct BuiltinLiteral {
    LiteralComponent pairs[4];
    SortedLiteral sorted;
};
constexpr std::array<BuiltinLiteral, BUILTIN_CONSTANT_COUNT> builtinLiterals() {
    std::array<BuiltinLiteral, BUILTIN_CONSTANT_COUNT> out{};
    for (uint32_t i = 0; i < BUILTIN_CONSTANT_COUNT; ++i) {
        for (int c = 0; c < 4; ++c) out[i].pairs[c] = {LITERAL_FLOAT, BUILTIN_CONSTANTS[i][c]};
        out[i].sorted = sortLiteral(out[i].pairs);
    }
    return out;
}
constexpr std::array<BuiltinLiteral, BUILTIN_CONSTANT_COUNT> BUILTIN_LITERALS = builtinLiterals();
}  // namespace

void VarrowTarget::defineBuiltinConstants(CompilerSession*) {
    IrContext* ctx = session->irContext();
    if (ctx == nullptr || ctx->program == nullptr) return;
    IrProgram& program = *ctx->program;
    for (uint32_t i = 0; i < BUILTIN_CONSTANT_COUNT; ++i) {
        const LiteralComponent* pairs = BUILTIN_LITERALS[i].pairs;
        // A program in register form (the front end's) files the vector as
        // a source reading it would, without such a source. A linked program
        // takes it through a move that is never placed, as any literal read
        // there is declared.
        IlRegister* reg = nullptr;
        IrInstruction* declaration = nullptr;
        if (program.isLinked()) {
            IrInstruction* move = IrInstruction::create(OP_MOV, *ctx);
            move->operand(0).selector = WRITE_MASK_NONE;
            setLiteralOperand(*move, *ctx, 1, pairs);
            reg = move->operand(1).reg;
            declaration = move->operandDefinition(1);
        } else {
            reg = program.registers->literalRegister(BUILTIN_LITERALS[i].sorted);
            declaration = reg->declaration;
        }
        if (declaration == nullptr)
            ctx->fail(COMPILE_ERROR_TARGET_SPECIFIC, "built-in constant without a declaration");
        const int32_t number = static_cast<int32_t>(i);
        if (reg != nullptr) reg->number = number;
        declaration->operand(0).number = number;
        declaration->flags[0] |= INSTR_KEEP;
        if (i == 0) {
            declaration->operand(0).selector = WRITE_MASK_ALL;
            for (int c = 0; c < 4; ++c) declaration->setLiteralComponent(c, LITERAL_FLOAT, 0);
            declaration->setLiteralDefinedBits(0xF);
        }
    }
}
// The composite model (unit-slot, constant-read and destination rules) and
// the Varrow secondary model, made once in host memory; they live until the
// holder releases the target.
void VarrowTarget::createSchedulingModels(CompilerSession*) {
    createVarrowSchedulingModels(*this, *session);
}
uint32_t* VarrowTarget::infogWriteMask(uint32_t* out) {
    *out = WRITE_MASK_X;
    return out;
}
// No pass of this compiler asks a target to expand a compare, so the Varrow
// target keeps the base answers: COMPILE_ERROR_TARGET_SPECIFIC while a
// program is being built, null otherwise.
IrInstruction* VarrowTarget::expandCompareRegisters(int32_t kind, int32_t destination,
                                                    IrInstruction* a, IrInstruction* b,
                                                    CompilerSession* s) {
    return TargetDescription::expandCompareRegisters(kind, destination, a, b, s);
}
IrInstruction* VarrowTarget::expandCompareLiteral(int32_t kind, int32_t destination,
                                                  IrInstruction* a, uint32_t literal,
                                                  CompilerSession* s) {
    return TargetDescription::expandCompareLiteral(kind, destination, a, literal, s);
}
int32_t VarrowTarget::opcodePropertyCount() { return static_cast<int32_t>(OPCODE_PROPERTY_COUNT); }
// Export lowering asks it which instructions may write an output directly.
int32_t VarrowTarget::isPlainAluInstruction(const IrInstruction* instruction) {
    return instruction != nullptr && zel::isPlainAluInstruction(*instruction);
}
void VarrowTarget::reservedHook49() {}
namespace {

// Entry i of a record's component selects: i for a linked component, 8 for
// one that is not.
void selectComponents(LinkSlotRecord& record, uint32_t linkedBits) {
    for (uint32_t i = 0; i < 4; ++i) {
        record.componentSelect[i] = ((linkedBits >> i) & 1u) ? static_cast<uint8_t>(i) : 8;
    }
}

void setSlot(LinkSlotRecord& record, int32_t slot) {
    std::memset(record.slot, static_cast<uint8_t>(slot), sizeof record.slot);
}

}  // namespace

LinkSlotRecord& TargetDescription::appendLinkRecord(bool input) {
    LinkSlotRecord* table = input ? inputLinkTable : outputLinkTable;
    int32_t& count = input ? inputLinkCount : outputLinkCount;
    const int32_t capacity =
        static_cast<int32_t>(input ? INPUT_LINK_TABLE_SIZE : OUTPUT_LINK_TABLE_SIZE);
    if (count < 0 || count >= capacity)
        session->abortCompile(COMPILE_ERROR_TARGET_COUNT_LIMIT,
                              input ? "input link table full" : "output link table full");
    LinkSlotRecord& record = table[count++];
    std::memset(&record, 0, sizeof record);
    record.valid = 1;
    return record;
}

// A pixel program's record is an input record (slot 210); any other
// program's is an output record of its parameter exports.
void VarrowTarget::addLinkRecord(int32_t slot, int32_t kind, int32_t semantic, uint32_t,
                                 int32_t flag, int32_t flagA, int32_t, int32_t,
                                 uint32_t componentMask, int32_t semanticCopy,
                                 const uint8_t defaultSelectors[4], CompilerSession*) {
    if (session->shaderType() == 1) {
        addPixelLinkRecord(slot, kind, semantic, flag, flagA, componentMask, semanticCopy,
                           defaultSelectors);
        return;
    }
    LinkSlotRecord& record = appendLinkRecord(false);
    record.kind = kind;
    record.semantic = semantic;
    record.reg = semanticCopy;
    record.notFlagB = 1;
    setSlot(record, slot);
    selectComponents(record, componentMask);
    if (kind == 4) std::memset(record.componentSelect, 0, sizeof record.componentSelect);
}

void VarrowTarget::beginCompile(CompilerSession* s) {
    requireComplete("beginCompile");
    driverConstantCursor = 0;
    colourExportRegister = 0;
    nextParameterSlot = 0;
    programFlagSummary[0] = programFlagSummary[1] = 0;
    colourExported = 0;
    registerCountFromColour = 0;
    intSearchStarted = 0;
    boolSearchStarted = 0;
    fogExport = nullptr;
    TargetDescription::beginCompile(s);
}

// Not how the emitter is made: the assembly step builds the Varrow emitter
// on its own stack with the session's links (usage maps, linked
// instructions, loop descriptions), which the target does not hold. The
// slot answers null and is not called.
MicrocodeEmitter* VarrowTarget::createMicrocodeEmitter(CompilerSession*) {
    requireComplete("createMicrocodeEmitter");
    return nullptr;
}
// An OP_IF whose source is a compare result (OP_SETE_V to OP_SETNE_V and
// OP_SETE_S to OP_SETNE_S).
int32_t VarrowTarget::isLoopCounterMove(const Block*, const IrInstruction* instruction) {
    if (instruction == nullptr || instruction->opcode() != OP_IF) return 0;
    const IrInstruction* definition = instruction->operandDefinition(1);
    if (definition == nullptr) return 0;
    const uint32_t opcode = definition->opcode();
    return (opcode >= OP_SETE_V && opcode <= OP_SETNE_V) ||
           (opcode >= OP_SETE_S && opcode <= OP_SETNE_S);
}
int32_t VarrowTarget::clampsIlDestination(uint32_t) { return 1; }
int32_t VarrowTarget::isComponentRemapAllowed(const IrInstruction*, uint32_t) { return 1; }
int32_t VarrowTarget::allowsSaturateFolding() { return 1; }
namespace {

uint32_t signExtendSelect(uint8_t select) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(select)));
}

// A link record from a table entry: byte 0 kind, byte 1 semantic, byte 2
// and byte 3 as the record's form says, words 1-4 the component selects.
LinkRecord packLinkRecord(const LinkSlotRecord& entry, uint8_t byte2, uint8_t byte3) {
    LinkRecord record;
    record.word0 = static_cast<uint32_t>(static_cast<uint8_t>(entry.kind)) |
                   static_cast<uint32_t>(static_cast<uint8_t>(entry.semantic)) << 8 |
                   static_cast<uint32_t>(byte2) << 16 | static_cast<uint32_t>(byte3) << 24;
    for (int i = 0; i < 4; ++i) {
        record.components[i] = static_cast<int32_t>(signExtendSelect(entry.componentSelect[i]));
    }
    return record;
}

}  // namespace

// After microcode assembly: the microcode and the link records go into the
// output record of the program's shader type.
int32_t VarrowTarget::exportShaderInfo(const uint32_t* microcode, uint32_t wordCount,
                                       CompilerSession*) {
    ShaderInfo* info = session->currentShaderInfo();
    if (info == nullptr) return 0;
    if (wordCount > sizeof info->microcode / 4) {
        session->abortCompile(COMPILE_ERROR_PROGRAM_TOO_LONG,
                              "microcode larger than the output record");
    }
    if (wordCount != 0 && microcode == nullptr) {
        session->abortCompile(COMPILE_ERROR_PROGRAM_TOO_LONG, "microcode words missing");
    }
    info->microcodeSize = wordCount * 4;
    if (wordCount != 0) std::memcpy(info->microcode, microcode, wordCount * 4);

    const int32_t type = session->shaderType();
    if (type == 1) {
        PixelShaderTail& tail = reinterpret_cast<PixelShaderInfo*>(info)->tail;
        uint32_t count = 0;
        for (uint32_t i = 0; i < PIXEL_LINK_RECORD_CAPACITY && i < INPUT_LINK_TABLE_SIZE; ++i) {
            const LinkSlotRecord& entry = inputLinkTable[i];
            if (!entry.valid) continue;
            const uint8_t flagsByte = static_cast<uint8_t>(
                (entry.defaultCode & 3) | (entry.flagA & 1) << 2 | (entry.notFlagB & 1) << 3);
            tail.linkRecords[count++] = packLinkRecord(entry, entry.slot[0], flagsByte);
        }
        tail.linkRecordCount = count;
        info->linkRecordCount = count;
    } else if (isVertexLikeKind(type)) {
        VertexShaderTail& tail = reinterpret_cast<VertexShaderInfo*>(info)->tail;
        // Re-key the input entries from the driver's preset records first, so
        // that writing one record never changes a preset another entry reads.
        // A semantic outside the sixteen preset records keeps its own keys.
        for (uint32_t i = 0; i < VERTEX_FIRST_GROUP_LINK_RECORDS; ++i) {
            LinkSlotRecord& entry = inputLinkTable[i];
            if (!entry.valid || entry.semantic < 0 ||
                entry.semantic >= static_cast<int32_t>(VERTEX_FIRST_GROUP_LINK_RECORDS)) {
                continue;
            }
            const uint32_t preset = tail.firstGroupLinks[entry.semantic].word0;
            setSlot(entry, entry.semantic);
            entry.kind = static_cast<int32_t>(preset & 0xFFu);
            entry.semantic = static_cast<int32_t>((preset >> 8) & 0xFFu);
        }
        uint32_t inputs = 0;
        for (uint32_t i = 0; i < VERTEX_FIRST_GROUP_LINK_RECORDS; ++i) {
            const LinkSlotRecord& entry = inputLinkTable[i];
            if (!entry.valid) continue;
            tail.firstGroupLinks[i] =
                packLinkRecord(entry, static_cast<uint8_t>(entry.reg), entry.slot[0]);
            ++inputs;
        }
        tail.firstGroupLinkCount = inputs;
        uint32_t outputs = 0;
        for (uint32_t i = 0; i < OUTPUT_LINK_TABLE_SIZE; ++i) {
            const LinkSlotRecord& entry = outputLinkTable[i];
            if (!entry.valid) continue;
            LinkRecord& record = tail.secondGroupLinks[outputs++];
            record = packLinkRecord(entry, entry.slot[0], static_cast<uint8_t>(record.word0 >> 24));
        }
        tail.secondGroupLinkCount = outputs;
        info->linkRecordCount = outputs;
    }
    return 0;
}
void VarrowTarget::reservedHook80() {}
void VarrowTarget::reservedHook81() {}
int32_t VarrowTarget::reservedQuery82() { return 0; }
int32_t VarrowTarget::exportsNeedExtraSlot() { return 1; }
void VarrowTarget::rememberFogExport(IrInstruction* exportInstruction) {
    fogExport = exportInstruction;
}
// With a remembered fog export, the program's colour export is flagged
// (instruction flag 0x2) so that the fog blend can find it.
void VarrowTarget::flagColourExportForFog(IrProgram* program) {
    if (fogExport == nullptr || program == nullptr || program->colorExport0 == nullptr) return;
    program->colorExport0->flags[0] |= 0x2u;
}
int32_t VarrowTarget::allowsConstantPoolOperands() { return 1; }
int32_t VarrowTarget::ordersKillsBeforeOutputWrites() { return 1; }
int32_t VarrowTarget::descriptorQuery106(int32_t*, CompilerSession*) { return 1; }
int32_t VarrowTarget::managesIndexRegisterSlots() { return 1; }
int32_t VarrowTarget::firstInputRegister() { return 1; }
int32_t VarrowTarget::providesBuiltinConstant(const uint32_t*, int32_t*, uint32_t*,
                                              CompilerSession*) {
    return 0;
}
int32_t VarrowTarget::isInlineLiteralEncodable(uint32_t) { return 0; }
int32_t VarrowTarget::reservedQuery119() { return 0; }
int32_t VarrowTarget::reservedQuery120() { return 0; }
int32_t VarrowTarget::acceptsLiteral(const IrInstruction*, int32_t) { return 1; }
int32_t VarrowTarget::acceptsSwizzledLiteral(const IrInstruction*, int32_t, int32_t,
                                             const IrInstruction* literal, int32_t x) {
    return acceptsLiteral(literal, x);
}
int32_t VarrowTarget::acceptsLiteralB(const IrInstruction*, int32_t) { return 1; }
int32_t VarrowTarget::combineQuery127(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t) {
    return 0;
}
uint32_t* VarrowTarget::exportWriteMaskA(uint32_t* out) {
    *out = WRITE_MASK_X;
    return out;
}
// Whether source `index` of the instruction may read the definition with
// these modifiers: source 2 of categories 39-43 always; OP_179 and OP_180
// only unmodified and from a definition with a register result; fetch and
// memory operations only unmodified and from a general-register result;
// every other source always.
int32_t VarrowTarget::acceptsSourceOperand(IrInstruction* instruction, int32_t, int32_t index,
                                           IrInstruction* definition, bool negate, bool absolute,
                                           CompilerSession*) {
    if (instruction == nullptr) return 1;
    const uint32_t category = instruction->category();
    if (category >= 39 && category <= 43 && index == 2) return 1;
    const uint32_t opcode = instruction->opcode();
    if (opcode == OP_179 || opcode == OP_180) {
        return !negate && !absolute && definition != nullptr && definition->hasRegisterResult();
    }
    if (instruction->isFetchOrMemoryOperation()) {
        return !negate && !absolute && definition != nullptr &&
               RegisterTypeTable::isGeneralRegister(definition->operand(0).kind);
    }
    return 1;
}
void VarrowTarget::valueNumberingHookA(CompilerSession*) {}
void VarrowTarget::valueNumberingHookB(CompilerSession*) {}
void VarrowTarget::literalNodeHook(void*, IrInstruction*) {}
int32_t VarrowTarget::registerCountFor(int32_t* out, CompilerSession* s) {
    *out = generalRegisterCount(s, 0);
    return *out;
}
int32_t VarrowTarget::generalRegisterCount(CompilerSession*, int32_t) { return 64; }

namespace {}  // namespace

// The constant pool is the program's float literal declarations in ENTRY.
IrInstruction* VarrowTarget::findConstantPoolRegister(IrProgram* program, const uint32_t values[4],
                                                      uint32_t* swizzle) {
    return program != nullptr ? findEntryFloatLiteral(*program, values, swizzle) : nullptr;
}

// K slots come from the shader type's driver-constant range (requested
// slots 0-2 are the built-in vectors); KI and KB slots from the compile
// input's own integer and boolean maps, upward in vertex programs and
// downward from the top in pixel programs.
int32_t VarrowTarget::allocateConstantSlot(int32_t kind, int32_t, int32_t requested,
                                           bool allowFailure, CompilerSession*) {
    const int32_t type = session->shaderType();
    int32_t n = -1;
    if (kind == REGISTER_KIND_K) {
        if (static_cast<uint32_t>(requested) <= 2) return requested;
        if (type == 0 && driverConstantCursor <= lastDriverConstantSlot) {
            n = driverConstantCursor++;
        } else if (type == 1 && driverConstantCursor >= firstDriverConstantSlot) {
            n = driverConstantCursor--;
        }
    } else if ((kind == REGISTER_KIND_KI || kind == REGISTER_KIND_KB) && (type == 0 || type == 1)) {
        const bool integer = kind == REGISTER_KIND_KI;
        const CompileInput* input = session->compileInput();
        static const uint32_t NONE_FREE[CONSTANT_MAP_WORDS] = {};
        const uint32_t* map = input == nullptr ? NONE_FREE
                              : integer        ? input->freeIntConstantMap
                                               : input->freeBoolConstantMap;
        int32_t& cursor = integer ? intCursor : boolCursor;
        const int32_t step = type == 0 ? 1 : -1;
        if (type == 1) {
            uint8_t& started = integer ? intSearchStarted : boolSearchStarted;
            if (!started) {
                cursor = (integer ? intConstantLimit : boolConstantLimit) - 1;
                started = 1;
            }
        }
        n = findFreeConstantSlot(map, cursor, step);
        cursor = n < 0 ? -1 : n + step;
    } else {
        return requested;
    }
    if (n < 0 && !allowFailure)
        session->abortCompile(COMPILE_ERROR_CONSTANTS_EXHAUSTED,
                              "constant slots of the shader type used up");
    return n;
}

// A pixel program's inputs get their hardware registers and link records.
void VarrowTarget::finalizePixelExports(IrProgram* program, CompilerSession*) {
    if (program != nullptr && program->ctx != nullptr)
        assignPixelInputRegisters(*program, *program->ctx);
}
int32_t VarrowTarget::wantsFetchCoordinatePair(const IrInstruction*, const Block*) { return 0; }
const OpcodePropertyRecord* VarrowTarget::opcodePropertyTableSource(uint32_t* outSize) {
    *outSize = sizeof OPCODE_PROPERTY_TABLE;
    return OPCODE_PROPERTY_TABLE;
}
// The IL front end's table: one 16-byte record per IL opcode 0-350.
void VarrowTarget::copyLoweringTable() {
    static_assert(sizeof(il::IlOpcodeRecord) == LOWERING_RECORD_BYTES);
    static_assert(il::IL_OPCODE_COUNT == LOWERING_TABLE_RECORDS);
    std::memcpy(loweringTable, il::ilOpcodeTable(), sizeof loweringTable);
}

// An input record of a pixel program. The default selectors name the
// value an unlinked input reads: 5 stands for 0.0 and 6 for 1.0.
LinkSlotRecord* VarrowTarget::addPixelLinkRecord(int32_t slot, int32_t kind, int32_t semantic,
                                                 int32_t flag, int32_t flagA,
                                                 uint32_t componentMask, int32_t semanticCopy,
                                                 const uint8_t defaultSelectors[4]) {
    LinkSlotRecord& record = appendLinkRecord(true);
    record.kind = kind;
    record.semantic = semantic;
    record.reg = semanticCopy;
    record.flagA = flagA;
    record.notFlagB = 1 - flag;
    setSlot(record, slot);
    selectComponents(record, componentMask);
    record.defaultCode = 0;
    if (defaultSelectors != nullptr) {
        const uint8_t* d = defaultSelectors;
        if (d[0] == 5 && d[1] == 5 && d[2] == 5 && d[3] == 6) record.defaultCode = 1;
        if (d[0] == 6 && d[1] == 6 && d[2] == 6 && d[3] == 5) record.defaultCode = 2;
        if (d[0] == 6 && d[1] == 6 && d[2] == 6 && d[3] == 6) record.defaultCode = 3;
    }
    return &record;
}

// The input record of a vertex fetch (kind 6), keyed by the physical
// register of the fetch's destination; `writeMask` is the destination's
// write mask (byte i = 1: component i not written).
LinkSlotRecord* VarrowTarget::addFetchLinkRecord(int32_t, int32_t semantic, int32_t reg,
                                                 uint32_t writeMask) {
    LinkSlotRecord& record = appendLinkRecord(true);
    record.kind = 6;
    record.semantic = semantic;
    record.reg = reg;
    setSlot(record, reg);
    uint32_t written = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (((writeMask >> (8 * i)) & 0xFFu) != 1u) written |= 1u << i;
    }
    selectComponents(record, written);
    return &record;
}
IrInstruction* VarrowTarget::fogExportInstruction() { return fogExport; }

}  // namespace zel
