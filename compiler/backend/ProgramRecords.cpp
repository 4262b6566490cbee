// Link records, hardware program words, texture sampling, input
// definitions and the program-rewriting hooks of the Varrow target.
//
// The link records of a vertex program's parameter exports and the
// physical registers of its input declarations are made at export
// finalisation (slots 169 and 168); the hardware program words go into the
// output record after microcode assembly (slots 41 and 42); texture samples
// and input definitions become vertex fetches (slots 47 and 48); the
// combining walk and the post-allocation block rewrite run their
// target-specific steps through slots 58, 59 and 60.
#include "compiler/backend/ProgramRecords.h"

#include <cstring>
#include <initializer_list>

#include "contracts/compiler/CompileInput.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/il/il.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {
// Result selections of a fetch that write a constant instead of a fetched
// component.
constexpr uint32_t SELECT_ZERO = 5;
constexpr uint32_t SELECT_ONE = 6;
}  // namespace

// ===========================================================================
// Small decisions

bool sampleDestinationFromCodes(uint32_t codes, uint32_t* writeMask, uint32_t* selectors) {
    uint32_t mask = 0;
    uint32_t select = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t code = (codes >> (8 * c)) & 0xFFu;
        uint32_t maskByte = 0;
        uint32_t selectByte = c;
        if (code <= 1) {
            maskByte = code;
        } else if (code == 2 || code == 3) {
            selectByte = code == 2 ? SELECT_ZERO : SELECT_ONE;
        } else if (code <= 7) {
            selectByte = code - 4;
        } else {
            return false;
        }
        mask |= maskByte << (8 * c);
        select |= selectByte << (8 * c);
    }
    *writeMask = mask;
    *selectors = select;
    return true;
}

int32_t vertexModeCode(bool esExport, bool efFlag, bool memoryExport) {
    if (esExport && !efFlag && !memoryExport) return 2;
    if (efFlag && !esExport && !memoryExport) return 3;
    if (memoryExport && !esExport && !efFlag) return 7;
    return 0;
}

int32_t exportLinkSemantic(uint32_t registerKind, uint32_t number) {
    if (registerKind == REGTYPE_INC0 && number != 0) return 2;
    if (registerKind == REGTYPE_INC1) return number != 0 ? 3 : 1;
    return static_cast<int32_t>(number);
}

// The register kind an export writes: the output register kind the export
// keeps in its per-channel word 4.
uint32_t exportRegisterKind(const IrInstruction& exportInstruction) {
    return exportInstruction.perChannel[4];
}

namespace {

// Points an operand at a register of the program, with a write mask or
// swizzle.
void setRegisterOperand(IrOperand& operand, const IlRegister& reg, uint32_t selector) {
    operand.kind = reg.type;
    operand.number = reg.number;
    operand.selector = selector;
}

}  // namespace

void bindToParameterSlot(IrInstruction& exportInstruction, int32_t slot) {
    IrOperand& d = exportInstruction.operand(0);
    d.kind = REGTYPE_SLOT;
    d.number = slot;
    exportInstruction.flags[0] |= INSTR_FIXED_POSITION;
}

namespace {

// The IR context and program of the current compile, either may be null.
IrContext* currentContext(TargetHost& host) { return host.irContext(); }
IrProgram* currentProgram(TargetHost& host) {
    IrContext* ctx = host.irContext();
    return ctx != nullptr ? ctx->program : nullptr;
}

// The number of physical registers the program uses: its highest used
// register plus one, 0 when it uses none.
int32_t usedRegisterCount(const IrProgram* program) {
    if (program == nullptr || program->unusedRegisters == nullptr) return 0;
    return static_cast<int32_t>(program->unusedRegisters->endOfClearBits());
}

bool writesComponent(const IrInstruction& instruction, uint32_t c) {
    return selectorByte(instruction.operand(0).selector, c) != MASK_SKIPPED;
}

// The internal register named by an IL operand token: its IL register type
// through the program's kind map, its number as the IL reader reads it.
IlRegister* registerOfToken(IrProgram& program, uint32_t token, const TargetDescription* target) {
    const uint32_t kind = program.registerTypeFromIl(il::ilRegisterType(token));
    return program.registers->findOrCreate(kind, ilRegisterNumber(token, target), 0);
}

// The swizzle of an IL source operand (tokens[0] the operand, tokens[1] its
// modifier when it has one); a component select of the constants 0 or 1 has
// no swizzle form and answers false.
bool swizzleOfSourceTokens(const uint32_t* tokens, uint32_t* swizzle) {
    if (tokens == nullptr || !il::ilHasModifier(tokens[0])) {
        *swizzle = SWIZZLE_IDENTITY;
        return true;
    }
    uint32_t s = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t select = il::ilSelect(tokens[1], c);
        if (select > 3) return false;
        s |= select << (8 * c);
    }
    *swizzle = s;
    return true;
}

}  // namespace

// ===========================================================================
// Base answers moved here with the Varrow ones: slots 47 and 48

void TargetDescription::expandTextureSample(IrProgram*, int32_t, uint32_t, const uint32_t*, Block*,
                                            bool, const uint32_t*) {
    session->abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE, "no texture sample expansion");
}

// A declaration (OP_VX_DECL) of input register n; the caller binds its
// destination and places it.
IrInstruction* TargetDescription::makeInputDefinition(int32_t registerNumber, CompilerSession*) {
    IrContext* ctx = currentContext(*session);
    if (ctx == nullptr) return nullptr;
    IrInstruction* declaration = IrInstruction::create(OP_VX_DECL, *ctx);
    declaration->perChannel[0] = static_cast<uint32_t>(registerNumber);
    return declaration;
}

// ===========================================================================
// Slots 41 and 42: the hardware program words

void VarrowTarget::finishHardwareProgram(int32_t stageIndex, CompilerSession*) {
    if (stageIndex < 0 || stageIndex > 1)
        session->abortCompile(COMPILE_ERROR_INDEX_LIMIT, "stage index outside the two stages");
    const IrProgram* program = currentProgram(*session);
    const int32_t used = usedRegisterCount(program);
    const uint32_t highest = used > 0 ? static_cast<uint32_t>(used - 1) : 0;
    const uint32_t startFlag = program != nullptr && program->startFlag != 0 ? 1 : 0;

    stageParameterCount[stageIndex] = nextParameterSlot;
    if (program != nullptr) programFlagSummary[1] |= program->fogFlag;

    const int32_t type = session->shaderType();
    ShaderInfo* info = session->currentShaderInfo();
    if (type == 1) {
        if (info == nullptr) return;
        uint32_t* words = reinterpret_cast<PixelShaderInfo*>(info)->tail.summary;
        words[0] =
            registerCountFromColour != 0 ? static_cast<uint32_t>(used > 1 ? used : 1) : highest;
        words[1] = startFlag;
        words[2] = colourExported;
        words[3] = 0;
        words[4] = 2;
        words[5] = static_cast<uint32_t>(colourExportRegister);
        words[6] = registerCountFromColour;
    } else if (isVertexLikeKind(type)) {
        if (program != nullptr && program->pointSizeFlag != 0) programFlagSummary[0] |= 1;
        const bool memoryExport = program != nullptr && program->memoryExportFlags[0] != 0;
        if (info == nullptr) return;
        uint32_t* words = reinterpret_cast<VertexShaderInfo*>(info)->tail.summary;
        words[0] = static_cast<uint32_t>(nextParameterSlot);
        words[1] = highest;
        words[2] = startFlag;
        words[3] = static_cast<uint32_t>(
            vertexModeCode(programFlagSummary[0] != 0, programFlagSummary[1] != 0, memoryExport));
        words[4] = program != nullptr ? program->memoryExportFlags[1] : 0;
    }
}

void VarrowTarget::reportParameterCount(CompilerSession*) {
    if (!isVertexLikeKind(session->shaderType())) return;
    ShaderInfo* info = session->currentShaderInfo();
    if (info == nullptr) return;
    const int32_t larger = stageParameterCount[0] > stageParameterCount[1] ? stageParameterCount[0]
                                                                           : stageParameterCount[1];
    reinterpret_cast<VertexShaderInfo*>(info)->tail.summary[0] =
        static_cast<uint32_t>(larger > 0 ? larger - 1 : 0);
}

// ===========================================================================
// Slots 47 and 48: vertex fetches for texture samples and inputs

void VarrowTarget::expandTextureSample(IrProgram* program, int32_t resource,
                                       uint32_t destinationToken, const uint32_t* destinationCodes,
                                       Block* insertion, bool immediateCoordinates,
                                       const uint32_t* coordinateTokens) {
    if (program == nullptr || insertion == nullptr || program->ctx == nullptr)
        session->abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE, "texture sample without a program");
    IrContext& ctx = *program->ctx;
    uint32_t mask = 0;
    uint32_t selectors = 0;
    if (!sampleDestinationFromCodes(destinationCodes != nullptr ? *destinationCodes : 0, &mask,
                                    &selectors))
        session->abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                              "texture sample destination code above 7");
    uint32_t swizzle = SWIZZLE_XXXX;
    if (!immediateCoordinates) {
        if (coordinateTokens == nullptr)
            session->abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                                  "texture sample without a coordinate operand");
        if (!swizzleOfSourceTokens(coordinateTokens, &swizzle))
            session->abortCompile(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                                  "texture sample coordinate selects a constant");
    }
    IlRegister* coordinate = immediateCoordinates
                                 ? program->registers->findOrCreate(REGTYPE_SI, 0, 0)
                                 : registerOfToken(*program, coordinateTokens[0], this);

    // A scaled coordinate: floor(coordinate * (1 / v)) in a fresh temporary.
    if (controlFlag(30, resource, nullptr) != 0) {
        uint32_t v = 0;
        controlValue(13, resource, &v, nullptr);
        float divisor;
        std::memcpy(&divisor, &v, sizeof divisor);
        const float scale = 1.0f / divisor;
        const float scales[4] = {scale, scale, scale, scale};
        IlRegister* scaled =
            program->registers->findOrCreate(REGTYPE_R, ctx.nextTemporaryNumber(), 0);
        IrInstruction* multiply = IrInstruction::create(OP_MUL_V, ctx);
        setRegisterOperand(multiply->operand(0), *scaled, WRITE_MASK_ALL);
        setRegisterOperand(multiply->operand(1), *coordinate, SWIZZLE_IDENTITY);
        setFloatLiteralOperand(*multiply, ctx, 2, scales);
        insertion->appendInstruction(multiply);
        program->bindOperandRegisters(multiply);
        IrInstruction* floor = IrInstruction::create(OP_FLOOR_V, ctx);
        setRegisterOperand(floor->operand(0), *scaled, WRITE_MASK_ALL);
        setRegisterOperand(floor->operand(1), *scaled, SWIZZLE_IDENTITY);
        insertion->appendInstruction(floor);
        program->bindOperandRegisters(floor);
        coordinate = scaled;
    }

    IlRegister* destination = registerOfToken(*program, destinationToken, this);
    constexpr uint32_t SAMPLE_FETCH_COUNT = 1;  // sampleCountQuery
    for (uint32_t k = 0; k < SAMPLE_FETCH_COUNT; ++k) {
        IrInstruction* fetch = IrInstruction::create(OP_VFETCH, ctx);
        fetch->perChannel[VERTEX_FETCH_WORD_RESOURCE] = static_cast<uint32_t>(resource);
        fetch->perChannel[VERTEX_FETCH_WORD_INDEX] = k;
        fetch->perChannel[VERTEX_FETCH_WORD_SELECT] = selectors;
        setRegisterOperand(fetch->operand(0), *destination, mask);
        setRegisterOperand(fetch->operand(1), *coordinate, swizzle);
        insertion->appendInstruction(fetch);
        program->bindOperandRegisters(fetch);
    }
}

// A vertex fetch of input register n from resource n, fetch index 0,
// addressed by the program's first cached input declaration (the vertex
// index) read as x. The caller binds the destination and places it.
IrInstruction* VarrowTarget::makeInputDefinition(int32_t registerNumber, CompilerSession*) {
    IrContext* ctx = currentContext(*session);
    if (ctx == nullptr || ctx->program == nullptr) return nullptr;
    IrProgram& program = *ctx->program;
    // The vertex index's input copy makes the declaration the fetch reads.
    if (program.inputDeclarations[0] == nullptr) program.registers->findOrCreate(REGTYPE_SI, 0, 0);
    IrInstruction* index = program.inputDeclarations[0];
    if (index == nullptr)
        ctx->fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "input definition without a vertex index");
    IrInstruction* fetch = IrInstruction::create(OP_VFETCH, *ctx);
    fetch->perChannel[VERTEX_FETCH_WORD_REGISTER] = static_cast<uint32_t>(registerNumber);
    fetch->perChannel[VERTEX_FETCH_WORD_RESOURCE] = static_cast<uint32_t>(registerNumber);
    fetch->perChannel[VERTEX_FETCH_WORD_INDEX] = 0;
    IrOperand& source = fetch->operand(1);
    if (index->operand(0).reg != nullptr) fetch->bindOperandRegister(1, index->operand(0).reg);
    source.kind = index->operand(0).kind;
    source.number = index->operand(0).number;
    source.definition = index;
    source.selector = SWIZZLE_XXXX;
    if (index->operand(0).reg != nullptr) index->operand(0).reg->addUse(2, fetch);
    return fetch;
}

// ===========================================================================
// Slots 58, 59 and 60: combining and the post-allocation block rewrite

void VarrowTarget::combineOperandsHook(IrInstruction* instruction, IrProgram* program) {
    if (instruction == nullptr || program == nullptr || program->ctx == nullptr) return;
    IrContext& ctx = *program->ctx;
    if (!instruction->isLive() || !ctx.isOptionEnabled(OPTION_REASSOCIATE)) return;
    const SimplifierRuleTable* rules = ctx.simplifierRules;
    if (rules == nullptr) return;
    if (rules->reassociateAddMulChain != nullptr) rules->reassociateAddMulChain(instruction, ctx);
    if (rules->mergeEquivalentAddMul != nullptr && instruction->isLive())
        rules->mergeEquivalentAddMul(instruction, ctx);
}

namespace {

// Step 1 of the per-use hook: the opcode's combine hooks until one answers
// without "again". Answers the last answer with "progress" when any had it.
uint32_t simplifyDefinition(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                            IrContext& ctx, bool* changed) {
    const uint32_t answer = runCombineHooks(user, operandIndex, instruction, ctx);
    if ((answer & COMBINE_PROGRESS) != 0) *changed = true;
    return answer;
}

bool isLiveInstruction(const IrInstruction* instruction) {
    return instruction != nullptr && instruction->isLive();
}

// The per-user copy of a constant-index load: a clone placed in front of
// the user, read by the user's operand instead of the load.
void cloneLoadForUser(IrInstruction& load, IrInstruction& user, int operandIndex, IrContext& ctx) {
    IrInstruction* copy = IrInstruction::clone(load, ctx, false);
    user.owner->insertInstructionBefore(&user, copy);
    copy->useCountRaw = 0;
    for (int i = 1; i <= copy->srcCount; ++i) addReaderUse(copy->operand(i).definition, copy, ctx);
    relinkSource(user, operandIndex, copy, ctx);
}

}  // namespace

bool VarrowTarget::combineUseHook(IrInstruction* user, int32_t operandIndex,
                                  IrInstruction* instruction, IrProgram* program) {
    if (instruction == nullptr || program == nullptr || program->ctx == nullptr) return false;
    IrContext& ctx = *program->ctx;
    // Without a rule table every rule is absent; the empty table is built
    // once rather than cleared on every call.
    static constexpr SimplifierRuleTable NO_RULES = {};
    const SimplifierRuleTable* rules =
        ctx.simplifierRules != nullptr ? ctx.simplifierRules : &NO_RULES;
    bool changed = false;

    // 1. The opcode's own simplification.
    uint32_t answer = simplifyDefinition(user, operandIndex, *instruction, ctx, &changed);

    // 2 and 3. Moves: merged with their previous write, combined with their
    // definitions, propagated into the user; a successful combine runs the
    // opcode's simplification again.
    if (ctx.isOptionEnabled(OPTION_MERGE_PREVIOUS_MOVE) && (answer & COMBINE_UNCHANGED) != 0) {
        if (instruction->category() == 21 && rules->tryMergeWithPreviousWrite != nullptr &&
            rules->tryMergeWithPreviousWrite(instruction, ctx))
            changed = true;
        bool combined = false;
        if (rules->combineAroundMove != nullptr && isLiveInstruction(instruction)) {
            bool inner = false;
            combined = rules->combineAroundMove(instruction, ctx, &inner);
            if (combined) {
                changed = true;
                instruction = operandDefinerOr(user, operandIndex, instruction);
                if (instruction == nullptr) return true;
            }
        }
        if (user != nullptr && rules->propagateMoveIntoUser != nullptr &&
            isLiveInstruction(instruction)) {
            bool inner = false;
            if (rules->propagateMoveIntoUser(user, operandIndex, instruction, ctx, &inner)) {
                changed = true;
                instruction = operandDefinerOr(user, operandIndex, instruction);
                if (instruction == nullptr) return true;
            }
        }
        if (combined && isLiveInstruction(instruction))
            answer = simplifyDefinition(user, operandIndex, *instruction, ctx, &changed);
    }

    // 4. Output-shift sinking, merging with the previous write, MIX merges.
    if (ctx.isOptionEnabled(OPTION_COMBINE) && isLiveInstruction(instruction)) {
        const bool sunk = rules->sinkOutputShift != nullptr
                              ? rules->sinkOutputShift(instruction, ctx)
                              : sinkOutputShift(*instruction, ctx);
        if (sunk) changed = true;
    }
    if (ctx.isOptionEnabled(OPTION_MERGE_PREVIOUS_ANY) &&
        !ctx.isOptionEnabled(OPTION_SPLIT_COMPONENTS) && isLiveInstruction(instruction) &&
        rules->tryMergeWithPreviousWrite != nullptr &&
        rules->tryMergeWithPreviousWrite(instruction, ctx))
        changed = true;
    if (ctx.isOptionEnabled(OPTION_MIX_MERGES)) {
        using MixMerge = bool (*)(IrInstruction*, int, IrInstruction*, IrContext&);
        for (MixMerge merge :
             {rules->mergePartialMovesIntoMix, rules->combinePartialWriteThroughMix}) {
            if (merge == nullptr || !isLiveInstruction(instruction)) continue;
            if (!merge(user, operandIndex, instruction, ctx)) continue;
            changed = true;
            instruction = operandDefinerOr(user, operandIndex, instruction);
            if (instruction == nullptr) return true;
        }
    }

    // 5. Constant-index loads: a phi user reads the load through a move; any
    // other user in another block gets a copy of the load of its own.
    if (!isLiveInstruction(instruction) || !instruction->isConstantIndexLoad()) return changed;
    if (user != nullptr && user->isPhi()) insertCopyBetween(user, operandIndex, *instruction, ctx);
    if (user == nullptr || user->owner == instruction->owner || user->isPhi() ||
        user->owner == nullptr)
        return true;
    cloneLoadForUser(*instruction, *user, operandIndex, ctx);
    return true;
}

// Inverts each if whose then-branch is one block of at most two
// instructions leading straight to the footer (and that is no conditional
// break), so that the short branch becomes the else-branch.
void VarrowTarget::rewriteBlocks(IrProgram* program) {
    if (program == nullptr) return;
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
        if (b->kind() != BLOCK_IF_HEADER) continue;
        auto* header = static_cast<IfHeaderBlock*>(b);
        const Block* thenBlock = header->thenBlock;
        if (thenBlock == nullptr || blockInstructionCount(thenBlock) > 2 ||
            thenBlock->successorCount() != 1 || thenBlock->successor(0) != header->footer)
            continue;
        int isContinue = 0;
        if (header->isConditionalBreak(&isContinue)) continue;
        header->invert(*program);
    }
}

// ===========================================================================
// Slots 168 and 169: export finalisation of vertex programs

// Link records of the program's parameter exports, in the order of EXIT's
// live exports; the INFOG export comes last.
void VarrowTarget::buildExportRecords(IrProgram* program, CompilerSession* s) {
    if (program == nullptr || program->exit == nullptr) return;
    Block* exitBlock = program->exit;
    IrInstruction* fogOutput = nullptr;
    auto record = [&](int32_t slot, uint32_t usage, int32_t semantic, uint32_t mask) {
        addLinkRecord(slot, static_cast<int32_t>(exportUsageCode(usage)), semantic, 0, 0, 0, 0, 0,
                      mask, semantic, nullptr, s);
    };
    for (IrInstruction* e = exitBlock->firstInstruction(); e != exitBlock->endMarker();
         e = IrInstruction::fromNode(e->next)) {
        if (!e->isLive() || !isExport(*e)) continue;
        const uint32_t kind = exportRegisterKind(*e);
        if (kind == REGTYPE_INFOG) {
            fogOutput = e;
            continue;
        }
        if (kind == REGTYPE_EP || kind == REGTYPE_ES) {
            record(0, e->componentUsage(0), static_cast<int32_t>(e->componentRegisterNumber(0)),
                   0xF);
            continue;
        }
        const int32_t slot =
            e->operand(0).kind == REGTYPE_SLOT ? e->operand(0).number : nextParameterSlot++;
        uint32_t covered = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            if (!writesComponent(*e, i) || ((covered >> i) & 1u) != 0) continue;
            const uint32_t usage = e->componentUsage(static_cast<int>(i));
            const uint32_t number = e->componentRegisterNumber(static_cast<int>(i));
            uint32_t group = 1u << i;
            for (uint32_t j = i + 1; j < 4; ++j) {
                if (writesComponent(*e, j) && ((covered >> j) & 1u) == 0 &&
                    e->componentUsage(static_cast<int>(j)) == usage &&
                    e->componentRegisterNumber(static_cast<int>(j)) == number)
                    group |= 1u << j;
            }
            covered |= group;
            bindToParameterSlot(*e, slot);
            record(slot, usage, exportLinkSemantic(kind, number), group);
        }
    }
    if (fogOutput != nullptr) {
        const int32_t slot = nextParameterSlot++;
        bindToParameterSlot(*fogOutput, slot);
        record(slot, fogOutput->componentUsage(0), 0, 0xF);
    }
}

// Physical registers of ENTRY's input declarations that have none yet: the
// lowest unused general register from slot 113's answer up for each.
void VarrowTarget::assignExportSlots(IrProgram* program, CompilerSession* s) {
    if (program == nullptr || program->entry == nullptr) return;
    // Registers the hardware can address: the general register file, never
    // past its 64 registers.
    int32_t limit = generalRegisterCount(s, 0);
    if (limit > 64) limit = 64;
    if (limit > program->generalRegisterCount()) limit = program->generalRegisterCount();
    int32_t next = firstInputRegister();
    Block* entryBlock = program->entry;
    for (IrInstruction* d = entryBlock->firstInstruction(); d != entryBlock->endMarker();
         d = IrInstruction::fromNode(d->next)) {
        if (!d->isLive() || d->opcode() != OP_VX_DECL || (d->flags[0] & INSTR_FIXED_POSITION) != 0)
            continue;
        int32_t p = next < 0 ? 0 : next;
        while (p < limit && !program->isPhysicalRegisterUnused(p)) ++p;
        if (p >= limit)
            session->abortCompile(COMPILE_ERROR_REGISTER_ALLOCATION,
                                  "no free general register for an input declaration");
        program->markPhysicalRegisterUsed(p);
        d->operand(0).number = p;
        d->flags[0] |= INSTR_FIXED_POSITION;
        next = p + 1;
    }
}

}  // namespace zel
