#include "compiler/backend/MicrocodeAssembly.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "compiler/backend/ProgramRecords.h"
#include "compiler/backend/RegisterAllocator.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/SchedulingModels.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetTables.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"

namespace zel {

namespace {

// A program may hold at most the target's limit of ALU/fetch instructions
// and twice that many control-flow instructions; room for one more of
// either is enough to know that it is too long.
uint32_t instructionLimitOf(const TargetDescription& target) {
    return target.instructionLimit > 0 ? static_cast<uint32_t>(target.instructionLimit) : 0u;
}
uint32_t aluFetchCapacity(const TargetDescription& target) {
    return instructionLimitOf(target) + 1u;
}
uint32_t controlFlowCapacity(const TargetDescription& target) {
    return 2u * instructionLimitOf(target) + 2u;
}
// Entries an instruction block starts with at least.
constexpr uint32_t MIN_INITIAL_ENTRIES = 16;

// Makes entry `index` of an instruction block exist, doubling the block
// (cleared entries, up to `capacity`) when it is full; false when the
// block is at its capacity. Only the instructions placed so far are kept
// in a grown block: callers hold no reference across a placement.
template <class T>
bool grownFor(PoolVector<T>& block, uint32_t index, uint32_t capacity) {
    if (index < block.size()) return true;
    if (block.size() >= capacity) return false;
    block.resize(std::min<std::size_t>(capacity, std::max<std::size_t>(1, 2 * block.size())));
    return index < block.size();
}

// Register type whose values never need a move.
constexpr uint32_t CATEGORY_TYPE31 = 31;

// The opcodes MicrocodeAssembler::expandMissingForm may expand (the lit
// operation, the sample with gradients and the two samples with a level of
// detail); it answers null for every other opcode without looking further.
constexpr bool mayLackItsForm(uint32_t opcode) {
    return opcode == OP_49 || opcode == OP_SAMPLE_117 || opcode == OP_115 || opcode == OP_169;
}

// The register a value lives in: the physical register of its result, -1
// when it has none.
int32_t registerOfValue(const IrInstruction* value, const IrProgram& program) {
    if (value == nullptr || !value->hasRegisterResult()) return -1;
    return program.physicalRegister(*value);
}

// The ALLOC kind that an export group head asks for; ALLOC_NONE for a head
// that writes no ALLOC.
bool allocKindOf(uint32_t opcode, AllocKind* kind) {
    switch (opcode) {
        case OP_EXPORT_GROUP_POS: *kind = ALLOC_POSITION; return true;
        case OP_MEMEXPORT_MARK: *kind = ALLOC_MEMORY; return true;
        case OP_EXPORT_GROUP_PS:
        case OP_EXPORT_GROUP_VS: *kind = ALLOC_PARAM_PIXEL; return true;
        default: return false;
    }
}

// A fetch is encoded into the 96-bit slot through the fetch field table.
FetchInstruction asFetch(const AluInstruction& slot) {
    FetchInstruction fetch;
    std::memcpy(fetch.words, slot.words, sizeof fetch.words);
    return fetch;
}
void storeFetch(const FetchInstruction& fetch, AluInstruction& slot) {
    std::memcpy(slot.words, fetch.words, sizeof fetch.words);
}

IrInstruction* nextInList(IrInstruction* instruction) {
    return IrInstruction::fromNode(instruction->next);
}

// Control-flow fields read and written on the instruction's 48 bits as one
// little-endian value. The field helpers of the format go byte by byte for
// the fields near the end of the six bytes (the opcode among them) and are
// out of line; the assembler touches a few fields of every control-flow
// instruction, so it works on the whole value instead.
static_assert(std::endian::native == std::endian::little,
              "control-flow fields are read as one little-endian value");
static_assert(sizeof(CfInstruction::bytes) <= sizeof(uint64_t));

uint64_t cfBits(const CfInstruction& cf) {
    uint64_t bits = 0;
    std::memcpy(&bits, cf.bytes, sizeof cf.bytes);
    return bits;
}
uint64_t cfFieldBits(const MicrocodeField& field, uint32_t value) {
    return uint64_t{value & field.mask()} << field.firstBit;
}
uint32_t cfField(const CfInstruction& cf, const MicrocodeField& field) {
    return static_cast<uint32_t>(cfBits(cf) >> field.firstBit) & field.mask();
}
void setCfField(CfInstruction& cf, const MicrocodeField& field, uint32_t value) {
    const uint64_t bits =
        (cfBits(cf) & ~cfFieldBits(field, 0xFFFFFFFFu)) | cfFieldBits(field, value);
    std::memcpy(cf.bytes, &bits, sizeof cf.bytes);
}

}  // namespace

bool isRedundantMoveAtEmission(const IrInstruction& move, const IrProgram& program) {
    if (!move.isPlainMove() || !move.hasRegisterResult()) return false;
    const int32_t destination = program.physicalRegister(move);
    if (destination < 0) return false;
    auto sameOrType31 = [&](const IrInstruction* value) {
        if (value == nullptr) return false;
        if (value->category() == CATEGORY_TYPE31) return true;
        return registerOfValue(value, program) == destination;
    };
    if (!sameOrType31(move.operand(1).definition)) return false;
    if (move.hasPreviousValue() && !sameOrType31(move.operand(move.srcCount).definition))
        return false;
    return true;
}

// ---------------------------------------------------------------------------

MicrocodeAssembler::MicrocodeAssembler(IrProgram& program, VarrowTarget& target, TargetHost& host,
                                       VarrowMicrocodeEmitter& emitter)
    : program_(program),
      target_(target),
      host_(host),
      emitter_(emitter),
      cf_(program.passMemory()),
      aluFetch_(program.passMemory()),
      pendingJumps_(program.passMemory()),
      loopStarts_(program.passMemory()),
      predicateStates_(1, PREDICATE_NONE, program.passMemory()),
      savedPredicates_(program.passMemory()),
      subroutineSaveBases_(program.passMemory()),
      pendingCalls_(program.passMemory()),
      subroutineStarts_(program.passMemory()),
      droppedMoves_(program.passMemory()) {
    // The blocks start at a size the program rarely outgrows and grow as
    // instructions are placed, up to their capacity (see grownFor): a short
    // program does not clear blocks of the hardware limit's size, a long one
    // is seldom copied as it grows. ALU and fetch slots: the number of IR
    // instructions made so far (an ALU/fetch instruction rarely stands for
    // more than one). Control-flow instructions: one per block, about what
    // the clauses and the control flow between blocks take (the programs of
    // the compile benchmarks use at most the block count plus four).
    const uint32_t made = program_.ctx != nullptr && program_.ctx->instructionCounter > 0
                              ? static_cast<uint32_t>(program_.ctx->instructionCounter)
                              : 0u;
    aluFetch_.resize(std::min(std::max(MIN_INITIAL_ENTRIES, made), aluFetchCapacity(target_)));
    cf_.resize(std::min(program_.blockCount() + MIN_INITIAL_ENTRIES, controlFlowCapacity(target_)));
}

void MicrocodeAssembler::fail(int32_t code, const char* reason) const {
    host_.abortCompile(code, reason);
    // The host unwinds; a host that returned would leave nothing sound.
    std::abort();
}

ShaderInfo* MicrocodeAssembler::shaderInfo() const { return host_.currentShaderInfo(); }

CfInstruction& MicrocodeAssembler::appendControlFlow(const CfInstruction& cf) {
    if (!grownFor(cf_, cfCount_, controlFlowCapacity(target_)))
        fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "control-flow block full");
    CfInstruction& slot = cf_[cfCount_++];
    slot = cf;
    return slot;
}

CfInstruction& MicrocodeAssembler::emitExec(uint32_t serialize, uint32_t vcache, uint32_t address,
                                            uint32_t count) {
    // Every other bit of an exec is 0.
    const uint64_t bits = cfFieldBits(CF_EXEC_ADDR, address) | cfFieldBits(CF_EXEC_CNT, count) |
                          cfFieldBits(CF_EXEC_SERIALIZE, serialize) |
                          cfFieldBits(CF_EXEC_VCACHE, vcache) | cfFieldBits(CF_OPCODE, CF_EXEC);
    CfInstruction cf;
    std::memcpy(cf.bytes, &bits, sizeof cf.bytes);
    CfInstruction& written = appendControlFlow(cf);
    lastExec_ = static_cast<int32_t>(cfCount_ - 1);
    return written;
}

CfInstruction& MicrocodeAssembler::emitAlloc(uint32_t size, AllocKind kind) {
    CfInstruction& written = appendControlFlow(CfInstruction::alloc(kind, size));
    if (cfCount_ == 1) program_.startFlag = 1;
    return written;
}

CfInstruction& MicrocodeAssembler::emitCfNop() { return appendControlFlow(CfInstruction::nop()); }

AluInstruction& MicrocodeAssembler::growForSlot() {
    if (!grownFor(aluFetch_, aluCount_, aluFetchCapacity(target_)))
        fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "ALU/fetch block full");
    return aluFetch_[aluCount_];
}

void MicrocodeAssembler::completeSlot(bool countDual) {
    if (countDual && vectorUsed_ && scalarUsed_) ++dualCount_;
    ++aluCount_;
    ++clauseCount_;
    vectorUsed_ = false;
    scalarUsed_ = false;
    scalarZeroMove_ = false;
}

// An instruction that encodes nothing may still close its cycle: an index
// load, for one, closes the cycle of the MOVA that feeds it. The next cycle
// must not join the pending 96-bit instruction, or its reads would see the
// values from before this cycle's writes (a reader of a0 would read the old
// index).
void MicrocodeAssembler::endCycleWithout(const IrInstruction& instruction) {
    if ((instruction.flags[0] & INSTR_GROUPED) != 0 || (!vectorUsed_ && !scalarUsed_)) return;
    completeSlot(true);
    if (clauseCount_ >= MAX_CLAUSE_INSTRUCTIONS) closeClause();
}

void MicrocodeAssembler::closeClause() {
    if (clauseCount_ == 0) return;
    uint32_t serialize = clauseSerialize_;
    // A lone instruction in the program's first clause after its only
    // fetch waits for it.
    if (clauseCount_ == 1 && cfCount_ == 0 && fetchCount_ == 1) serialize |= 0x2u;
    emitExec(serialize, 0, aluCount_ - clauseCount_, clauseCount_);
    clauseCount_ = 0;
    clauseSerialize_ = 0;
}

void MicrocodeAssembler::encode(IrInstruction& instruction, InstructionEncoder encoder,
                                AluInstruction& slot) {
    switch (encoder) {
        case InstructionEncoder::NONE: return;
        case InstructionEncoder::ALU: emitter_.emitAlu(instruction, slot); return;
        case InstructionEncoder::EXPORT_ALU: emitter_.emitExportAlu(instruction, slot); return;
        case InstructionEncoder::MOVE: emitter_.emitMove(instruction, slot); return;
        case InstructionEncoder::EMPTY_EXPORT: emitter_.emitEmptyExport(instruction, slot); return;
        case InstructionEncoder::COPIED_EXPORT:
            emitter_.emitCopiedExport(instruction, slot);
            return;
        case InstructionEncoder::TEXTURE_FETCH: {
            FetchInstruction fetch = asFetch(slot);
            emitter_.emitTextureFetch(instruction, fetch);
            storeFetch(fetch, slot);
            emitter_.recordFetchUsage(instruction);
            return;
        }
        case InstructionEncoder::VERTEX_FETCH: {
            FetchInstruction fetch = asFetch(slot);
            emitter_.emitVertexFetch(instruction, fetch, aluCount_ * ALU_FETCH_INSTRUCTION_BYTES);
            storeFetch(fetch, slot);
            return;
        }
    }
}

// The usage code of an input declaration's component that receives the
// window position and facing.
constexpr uint32_t INPUT_USAGE_WINDOW_POSITION = 10;

void MicrocodeAssembler::emitControl(IrInstruction& instruction, int& serialFirst) {
    if (instruction.category() == CATEGORY_EXPORT_GROUP) {
        serialFirst = 0;
        if (vectorUsed_ || scalarUsed_) completeSlot(false);
        closeClause();
        AllocKind kind = ALLOC_NONE;
        if (allocKindOf(instruction.opcode(), &kind)) emitAlloc(instruction.perChannel[0], kind);
        return;
    }
    if (instruction.category() == CATEGORY_INTERPOLATED_INPUT &&
        instruction.componentUsage(0) == INPUT_USAGE_WINDOW_POSITION) {
        // The hardware writes the pixel's position and facing into the
        // register the program words name.
        target_.colourExportRegister = program_.physicalRegister(instruction);
        target_.colourExported = 1;
        target_.registerCountFromColour = 1;
        return;
    }
    if (instruction.isDeclaration()) {
        const uint32_t kind = instruction.operand(0).kind;
        if (RegisterTypeTable::isConstantFile(kind) || kind == REGTYPE_B || kind == REGTYPE_I ||
            kind == REGTYPE_KI)
            emitter_.recordConstantDefinition(instruction);
    }
}

int MicrocodeAssembler::formClauses(Block& block, int serialFirst) {
    return formClausesOf(block, block.firstInstruction(), block.endMarker(), serialFirst);
}

int MicrocodeAssembler::formClausesOf(Block& block, IrInstruction* first, IrInstruction* end,
                                      int serialFirst) {
    IrContext& ctx = *host_.irContext();
    IrInstruction* resolvedHead = nullptr;
    IrInstruction* cur = first;
    while (cur != end) {
        if (!cur->isLive()) {
            cur = nextInList(cur);
            continue;
        }
        // Forms the hardware lacks are expanded first; encoding goes on with
        // the first instruction of the expansion. Both rewrites are asked
        // only of the instructions they can apply to (the opcodes with an
        // expansion, three or more sources), the same tests they begin with.
        if (mayLackItsForm(cur->opcode())) {
            if (IrInstruction* expansion = expandMissingForm(*cur, ctx)) {
                cur = expansion;
                continue;
            }
        }
        if (cur->srcCount >= 3) {
            if (IrInstruction* copy = copyThirdRelativeConstant(*cur, ctx)) {
                cur = copy;
                continue;
            }
        }
        if ((cur->flags[0] & INSTR_NO_EMIT) != 0) {
            emitControl(*cur, serialFirst);
            endCycleWithout(*cur);
            cur = nextInList(cur);
            continue;
        }
        IrInstruction* next = nextInList(cur);
        if (dropRedundantMove(*cur, next, end)) {
            cur = next;
            continue;
        }
        const InstructionEncoder encoder = encoderOfCategory(cur->category());
        if (encoder == InstructionEncoder::NONE) {
            endCycleWithout(*cur);
            cur = next;
            continue;
        }

        if ((cur->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) == 0 &&
            cur->operand(0).selector == WRITE_MASK_NONE)
            ++stats_.emptyWrites;
        const bool fetch = cur->isFetchOrMemoryOperation();
        // Constant reads that one instruction cannot address together.
        if (!fetch && needsSlotOfItsOwn(*cur)) {
            completeSlot(true);
            if (clauseCount_ >= MAX_CLAUSE_INSTRUCTIONS) closeClause();
        }
        if (aluCount_ == 0 && !vectorUsed_ && !scalarUsed_ && fetch) program_.startFlag = 1;
        if (!vectorUsed_ && !scalarUsed_) {
            // A fresh slot: partial writes of the group starting here are
            // resolved first; a move put in front is encoded first.
            if (resolvedHead != cur) {
                resolvedHead = cur;
                IrInstruction* head = resolveGroupHead(*cur, ctx);
                if (head != cur) {
                    cur = head;
                    resolvedHead = head;
                    continue;
                }
            }
            AluInstruction& slot = currentSlot();
            slot = fetch ? AluInstruction{} : AluInstruction::nop();
        }
        AluInstruction& slot = currentSlot();
        encode(*cur, encoder, slot);
        next = nextInList(cur);
        placeEncoded(*cur, fetch, serialFirst);
        cur = next;
    }
    // A group left open at the end of the block still takes its slot.
    if (vectorUsed_ || scalarUsed_) completeSlot(true);
    closeClause();
    return 0;
}

IrInstruction* MicrocodeAssembler::expandMissingForm(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    if (!mayLackItsForm(opcode)) return nullptr;
    if (opcode == OP_49) {
        const IrInstruction* previous = instruction.hasPreviousValue()
                                            ? instruction.operand(instruction.srcCount).definition
                                            : nullptr;
        const bool movePrevious =
            previous != nullptr && previous->hasRegisterResult() &&
            program_.physicalRegister(*previous) != program_.physicalRegister(instruction);
        const int32_t copy = lightingCopyRegister(instruction);
        // The multiply reads the logarithm as the previous scalar result, so
        // the two take consecutive cycles of one clause. Counted up to the
        // multiply: the cycle now open, the copy of the source and the move
        // of the kept components (a cycle each), the logarithm's, its own.
        bool keeps = false;
        for (uint32_t c = 0; c < 4; ++c)
            keeps |= selectorByte(instruction.operand(0).selector, c) == MASK_SKIPPED;
        const uint32_t ahead = 1 + (copy >= 0 ? 1u : 0u) + (movePrevious && keeps ? 1u : 0u) + 2;
        if (clauseCount_ + ahead > MAX_CLAUSE_INSTRUCTIONS) {
            if (vectorUsed_ || scalarUsed_) completeSlot(false);
            closeClause();
        }
        return expandOpcode49(instruction, ctx, copy, movePrevious);
    }
    // A sample with gradients: once expanded it keeps one source (its
    // descriptor still counts three), and is encoded, not expanded again.
    if (opcode == OP_SAMPLE_117 && instruction.fixedSourceCount() == 3 && instruction.srcCount >= 3)
        return expandGradientSample(instruction, ctx);
    if (opcode == OP_115 || opcode == OP_169) return expandLodSample(instruction, ctx);
    return nullptr;
}

// The register the lighting expansion copies its source into first: a free
// physical register, taken once, when the source is a register that sits in
// the destination's physical register; else -1.
int32_t MicrocodeAssembler::lightingCopyRegister(const IrInstruction& instruction) {
    const IrOperand& source = instruction.operand(1);
    const IrInstruction* definition = source.definition;
    if (definition == nullptr || instruction.operandRelativeMode(1) != 0 ||
        !instruction.hasRegisterResult() || !definition->hasRegisterResult() ||
        RegisterTypeTable::isConstant(definition->operand(0).kind) ||
        program_.destinationBank(*definition) != program_.destinationBank(instruction) ||
        program_.physicalRegister(*definition) != program_.physicalRegister(instruction))
        return -1;
    return copyRegister();
}

// A register of the emitter's own for a copy that the next instruction
// reads and nothing else: taken once.
int32_t MicrocodeAssembler::copyRegister() {
    if (copyRegister_ < 0) copyRegister_ = program_.takePinnedRegister(0);
    return copyRegister_;
}

// An instruction addresses only its first and second constant sources
// relative to an index: a vector instruction whose three sources are all
// constants, one of them relative, reads its third from a copy moved into
// a register first. Answers the copy (encoding goes on with it), or null.
IrInstruction* MicrocodeAssembler::copyThirdRelativeConstant(IrInstruction& instruction,
                                                             IrContext& ctx) {
    // The source count first: most instructions read fewer than three.
    if (instruction.srcCount < 3 || isScalarUnitOpcode(instruction.opcode()) ||
        !instruction.hasRegisterResult() || instruction.fixedSourceCount() < 3)
        return nullptr;
    bool relative = false;
    for (int i = 1; i <= 3; ++i) {
        const IrInstruction* definition = instruction.operand(i).definition;
        const uint32_t kind =
            definition != nullptr ? definition->operand(0).kind : instruction.operand(i).kind;
        if (!RegisterTypeTable::isConstant(kind)) return nullptr;
        relative |= instruction.operandRelativeMode(i) != 0;
    }
    if (!relative) return nullptr;
    IrInstruction* copy = newPredicateInstruction(OP_MOV, copyRegister(), WRITE_MASK_ALL);
    IrOperand whole = instruction.operand(3);
    whole.selector = SWIZZLE_IDENTITY;
    whole.modifiers = 0;
    copy->setOperand(1, whole, ctx);
    copy->srcCount = 1;
    copy->companionValue = instruction.companionValue;
    setPredicateMode(*copy, predicateModeOf(instruction));
    instruction.owner->insertInstructionBefore(&instruction, copy);
    IrOperand value = copy->operand(0);
    value.definition = copy;
    value.selector = instruction.operand(3).selector;
    value.modifiers = instruction.operand(3).modifiers;
    instruction.setOperand(3, value, ctx);
    return copy;
}

// Whether `instruction` must not join the half-filled slot because of the
// constants the two halves read. An instruction addresses at most two of
// its constant sources relative to an index (the first and the second in
// A, B, C order), and literal mode reads every constant source from the
// literals; so a relative constant read shares no slot with another
// constant read of the other half, nor does a literal with another
// constant. The instruction may take a slot of its own only when it reads
// no register that its partner writes.
bool MicrocodeAssembler::needsSlotOfItsOwn(const IrInstruction& instruction) {
    // A scalar move of a literal 0.0 picks a form that fits its partner's
    // constant reads.
    if (vectorUsed_ == scalarUsed_ || isScalarMoveOfLiteralZero(instruction)) return false;
    const bool scalar = isScalarUnitOpcode(instruction.opcode());
    const int32_t last =
        instruction.hasPreviousValue() ? instruction.srcCount - 1 : instruction.srcCount;
    // A scalar operation of two operands (the register-and-constant form
    // among them) reads both: a constant or a register read all the same.
    const int32_t sources = scalar ? std::min<int32_t>(last, 2) : std::min<int32_t>(last, 3);
    bool constant = false;
    bool relative = false;
    bool literal = false;
    bool other = false;
    const AluInstruction& slot = currentSlot();
    const bool writesVector =
        vectorUsed_ && slot.get(ALU_EXPORT) == 0 && slot.get(ALU_VECTOR_WRITE_MASK) != 0;
    const bool writesScalar =
        scalarUsed_ && slot.get(ALU_EXPORT) == 0 && slot.get(ALU_SCALAR_WRITE_MASK) != 0;
    bool readsPartnersResult = false;
    for (int32_t i = 1; i <= sources; ++i) {
        const IrInstruction* definition = instruction.operand(i).definition;
        const uint32_t kind =
            definition != nullptr ? definition->operand(0).kind : instruction.operand(i).kind;
        if (RegisterTypeTable::isConstant(kind)) {
            constant = true;
            relative |= instruction.operandRelativeMode(i) != 0;
            literal |= kind == REGTYPE_K;
            other |= kind != REGTYPE_K;
            continue;
        }
        if (definition == nullptr || !definition->hasRegisterResult()) continue;
        const auto r = static_cast<uint32_t>(program_.physicalRegister(*definition));
        readsPartnersResult |= (writesVector && slot.get(ALU_VECTOR_DEST) == r) ||
                               (writesScalar && slot.get(ALU_SCALAR_DEST) == r);
    }
    if (!constant) return false;
    bool slotConstant = false;
    for (const MicrocodeField* f :
         {&ALU_SRC_A_IS_REGISTER, &ALU_SRC_B_IS_REGISTER, &ALU_SRC_C_IS_REGISTER})
        slotConstant |= slot.get(*f) == 0;
    if (!slotConstant) return false;
    const bool slotRelative =
        slot.get(ALU_FIRST_CONST_RELATIVE) != 0 || slot.get(ALU_SECOND_CONST_RELATIVE) != 0;
    const bool slotLiteral = slot.get(ALU_CONST_ADDRESS_A0) != 0 && !slotRelative;
    const bool conflict =
        relative || slotRelative || (literal && !slotLiteral) || (other && slotLiteral);
    if (!conflict) return false;
    // A move of a literal 0.0 alone in the scalar half gives up its literal
    // read: the scheduler paired it as reading no constant.
    if (scalarZeroMove_ && !vectorUsed_) {
        emitter_.encodeRegisterZeroMove(currentSlot());
        return false;
    }
    return !readsPartnersResult;
}

// A move onto the register its source already holds leaves the program,
// unless it is grouped, must stay, or carries a wait mark that no
// computation behind it can take over. A scalar move beside a used vector
// slot is counted as dropped but still encoded.
bool MicrocodeAssembler::dropRedundantMove(IrInstruction& instruction, IrInstruction* next,
                                           IrInstruction* end) {
    // The target's test drops only plain moves, so no other category asks.
    if (instruction.category() != CATEGORY_MOVE ||
        target_.isRedundantMove(&instruction, &program_) == 0 ||
        (instruction.flags[0] & (INSTR_GROUPED | INSTR_MOVE_MUST_STAY)) != 0)
        return false;
    if ((instruction.flags[0] & INSTR_WAITS) != 0) {
        // The wait mark moves on; without a computation to carry it the
        // move stays.
        if (next == end || !next->isLive() || !next->isComputation()) return false;
        next->flags[0] |= INSTR_WAITS;
    }
    ++stats_.droppedMoves;
    if (isScalarUnitOpcode(instruction.opcode()) && vectorUsed_) return false;
    // Its readers are pointed at its source when the walk ends (a later
    // reader may still be encoded through it).
    endCycleWithout(instruction);
    instruction.detach();
    droppedMoves_.push_back(&instruction);
    return true;
}

IrInstruction* MicrocodeAssembler::resolveGroupHead(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t before = partialState_.fixupMoves;
    IrInstruction* head = resolvePartialWrites(instruction, program_, partialState_, ctx);
    stats_.partialWriteCopies += partialState_.fixupMoves - before;
    stats_.spareCopies = partialState_.spareCopies;
    return head;
}

// The units the instruction took, the clause's serialisation bits, and the
// end of its slot and clause.
void MicrocodeAssembler::placeEncoded(IrInstruction& instruction, bool fetch, int& serialFirst) {
    if (fetch) {
        // A vertex fetch tells the driver where its element lands: an input
        // link record keyed by the element (the fetch's resource) with the
        // destination register and written components.
        if (instruction.category() == CATEGORY_INPUT_FETCH)
            target_.addFetchLinkRecord(
                0, static_cast<int32_t>(instruction.perChannel[VERTEX_FETCH_WORD_RESOURCE]),
                program_.physicalRegister(instruction), instruction.operand(0).selector);
        ++fetchCount_;
        clauseSerialize_ |= 1u << (2u * clauseCount_);
        vectorUsed_ = true;
        scalarUsed_ = true;
    } else if (isScalarUnitOpcode(instruction.opcode())) {
        scalarUsed_ = true;
        scalarZeroMove_ = isScalarMoveOfLiteralZero(instruction);
    } else {
        vectorUsed_ = true;
    }
    if ((instruction.flags[0] & INSTR_WAITS) != 0 || serialFirst != 0) {
        clauseSerialize_ |= 1u << (2u * clauseCount_ + 1u);
        serialFirst = 0;
    }
    // A fetch fills its 96-bit instruction alone: whatever follows goes into
    // the next one, even when the fetch is marked as issued with it.
    if ((instruction.flags[0] & INSTR_GROUPED) == 0 || fetch) completeSlot(true);
    if (((instruction.flags[0] & INSTR_CLAUSE_END) != 0 && clauseCount_ > 0) ||
        clauseCount_ >= MAX_CLAUSE_INSTRUCTIONS)
        closeClause();
}

void MicrocodeAssembler::emitBlock(Block& block) {
    deepestLoop_ = std::max<uint32_t>(
        deepestLoop_, block.loopDepth > 0 ? static_cast<uint32_t>(block.loopDepth) : 0u);
    // The instructions run under the mode of the innermost open region; an
    // inversion of the predicate keeps its own.
    const uint32_t mode = predicateStates_.back();
    for (IrInstruction* i = block.firstInstruction(); i != block.endMarker(); i = nextInList(i)) {
        if (i->isLive() && i->opcode() != OP_PRED_SET_INV_S) setPredicateMode(*i, mode);
    }
    const uint32_t before = aluCount_;
    block.emit(*this);
    if ((block.flags & BLOCK_FLAG_EMIT_SERIAL) != 0 && aluCount_ == before) {
        for (uint32_t i = 0; i < block.successorCount(); ++i)
            block.successor(i)->flags |= BLOCK_FLAG_EMIT_SERIAL;
    }
    if (block.isExit()) finishExecList();
}

void MicrocodeAssembler::finishExecList() {
    setCfField(emitExec(0, 0, aluCount_, 0), CF_OPCODE, CF_EXEC_END);
    const uint32_t finalExec = cfCount_ - 1;
    bool trailing = true;
    bool jumps = false;
    int32_t lastConverted = -1;
    for (uint32_t i = finalExec; i-- > 0;) {
        CfInstruction& cf = cf_[i];
        const uint32_t op = cfField(cf, CF_OPCODE);
        if (op == CF_JUMP && cfField(cf, CF_JUMP_ADDR) == finalExec) {
            jumps = true;
            continue;
        }
        if ((op == CF_EXEC_END || op == CF_COND_EXEC_END || op == CF_COND_PRED_EXEC_END) &&
            cfField(cf, CF_EXEC_CNT) == 0) {
            continue;
        }
        if (trailing) {
            if (op == CF_EXEC) {
                setCfField(cf, CF_OPCODE, CF_EXEC_END);
                lastConverted = static_cast<int32_t>(i);
            } else if (op == CF_EXEC_COND) {
                setCfField(cf, CF_OPCODE, CF_COND_EXEC_END);
            } else if (op == CF_COND_PRED_EXEC) {
                setCfField(cf, CF_OPCODE, CF_COND_PRED_EXEC_END);
            }
        }
        if (op == CF_LOOP_START || op == CF_JUMP || op == CF_CALL) jumps = true;
        trailing = false;
    }
    // Without jumps the last real clause ends the program and the empty
    // exec goes; with them a jump may land on it, so it stays.
    if (!jumps && lastConverted >= 0) {
        cfCount_ = finalExec;
        cf_[finalExec] = CfInstruction{};
        lastExec_ = lastConverted;
    } else {
        lastExec_ = static_cast<int32_t>(finalExec);
    }
}

void MicrocodeAssembler::finishControlFlow() {
    if ((cfCount_ & 1u) != 0) emitCfNop();
    const uint32_t base = cfCount_ * CF_INSTRUCTION_BYTES / MICROCODE_UNIT_BYTES;
    for (uint32_t i = 0; i < cfCount_; ++i) {
        CfInstruction& cf = cf_[i];
        if (isExecOpcode(cfField(cf, CF_OPCODE)))
            setCfField(cf, CF_EXEC_ADDR, cfField(cf, CF_EXEC_ADDR) + base);
    }
    ShaderInfo* info = shaderInfo();
    if (info == nullptr) return;
    info->instructionCount = aluCount_ + cfCount_;
    const int32_t used = program_.countUsedRegistersInBank(0);
    info->generalRegistersUsed = used > 0 ? static_cast<uint32_t>(used) : 0u;
    info->aluInstructionCount = aluCount_ - fetchCount_;
    if (isVertexLikeKind(program_.shaderKind))
        info->vertexFetchCount = fetchCount_;
    else
        info->pixelFetchCount = fetchCount_;
    info->controlFlowInstructionCount = cfCount_;
    info->boolTableCountCopy = info->tableCount[CONSTANT_LIST_BOOL];
    info->floatTableCountCopy = info->tableCount[CONSTANT_LIST_FLOAT];
    info->intTableCountCopy = info->tableCount[CONSTANT_LIST_INT];
    if (const InlineConstantTable* table = inlineConstantTable(*info, program_.shaderKind))
        info->inlineTableCountCopy = table->count;
}

bool MicrocodeAssembler::isProgramTooLong() const {
    const uint32_t limit =
        target_.instructionLimit > 0 ? static_cast<uint32_t>(target_.instructionLimit) : 0u;
    return !fitsInstructionLimit(cfCount_, aluCount_, limit);
}

uint32_t MicrocodeAssembler::programSizeBytes() const {
    return microcodeProgramBytes(cfCount_, aluCount_);
}

uint32_t MicrocodeAssembler::writeProgram(std::span<uint32_t> out) {
    if (isProgramTooLong()) fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "program over the limit");
    const uint32_t bytes = programSizeBytes();
    if (bytes > out.size_bytes()) fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "program buffer too small");
    auto* dest = reinterpret_cast<uint8_t*>(out.data());
    const uint32_t cfBytes = cfCount_ * CF_INSTRUCTION_BYTES;
    for (uint32_t i = 0; i < cfCount_; ++i)
        std::memcpy(dest + i * CF_INSTRUCTION_BYTES, cf_[i].bytes, CF_INSTRUCTION_BYTES);
    // Words are stored little-endian, word 0 first: on a little-endian host
    // (the phone and the usual build machine) that is how the slots lie in
    // memory already, and they are copied in one piece.
    static_assert(sizeof(AluInstruction) == ALU_FETCH_INSTRUCTION_BYTES);
    if constexpr (std::endian::native == std::endian::little) {
        if (aluCount_ != 0)
            std::memcpy(dest + cfBytes, aluFetch_.data(), aluCount_ * ALU_FETCH_INSTRUCTION_BYTES);
    } else {
        for (uint32_t i = 0; i < aluCount_; ++i) {
            uint8_t* at = dest + cfBytes + i * ALU_FETCH_INSTRUCTION_BYTES;
            for (uint32_t w = 0; w < ALU_FETCH_INSTRUCTION_WORDS; ++w) {
                const uint32_t v = aluFetch_[i].words[w];
                for (uint32_t b = 0; b < 4; ++b) at[w * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
            }
        }
    }
    return bytes / 4;
}

void MicrocodeAssembler::writeProgram(ShaderInfo& info) {
    const uint32_t words = writeProgram(std::span<uint32_t>(info.microcode));
    info.microcodeSize = words * 4;
    relocateVertexFetchRecords(info);
}

void MicrocodeAssembler::relocateVertexFetchRecords(ShaderInfo& info) const {
    if (!isVertexLikeKind(program_.shaderKind) || info.shaderKind != program_.shaderKind) return;
    VertexShaderTail& tail = reinterpret_cast<VertexShaderInfo&>(info).tail;
    const uint32_t count = std::min(tail.fetchRecordCount, VERTEX_FETCH_RECORD_CAPACITY);
    const uint32_t cfBytes = cfCount_ * CF_INSTRUCTION_BYTES;
    for (uint32_t i = 0; i < count; ++i) tail.fetchRecords[i].byteOffset += cfBytes;
}

void MicrocodeAssembler::addStatisticsToProgram() const {
    program_.assemblyTotals[0] += stats_.partialWriteCopies;
    program_.assemblyTotals[1] += stats_.spareCopies;
    program_.assemblyTotals[2] += stats_.droppedMoves;
    program_.assemblyTotals[3] += stats_.emptyWrites;
}

void MicrocodeAssembler::assemble() {
    computeSubroutineSaveBases();
    for (Block* block = program_.firstBlock(); block != nullptr;
         block = program_.nextBlock(block)) {
        if (block->kind() == BLOCK_IF_HEADER &&
            emitConditionalBreak(*static_cast<IfHeaderBlock*>(block))) {
            block = static_cast<IfHeaderBlock*>(block)->footer;
            continue;
        }
        if (block->predecessorCount() > 0) {
            Block* first = block->predecessor(0);
            if (first->isIfHeader() && static_cast<IfHeaderBlock*>(first)->elseBlock == block)
                beginElse(*static_cast<IfHeaderBlock*>(first));
        }
        emitBlock(*block);
    }
    redirectRemovedMoves(program_, std::move(droppedMoves_));
    droppedMoves_.clear();
    if (!pendingJumps_.empty() || !loopStarts_.empty())
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "if or loop left open at the end of the program");
    if (predicateStates_.size() != (callRegionOpen_ ? 2u : 1u))
        fail(COMPILE_ERROR_TARGET_SPECIFIC,
             "predicated region left open at the end of the program");
    if (!pendingCalls_.empty())
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "call to a subroutine that was never emitted");
    finishControlFlow();
    const uint32_t maxDepth =
        target_.maxNestingDepth > 0 ? static_cast<uint32_t>(target_.maxNestingDepth) : 0u;
    if (deepestLoop_ > maxDepth) fail(COMPILE_ERROR_NESTING_TOO_DEEP, "loops nested too deeply");
    if (isProgramTooLong()) fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "program over the limit");
}

// ---------------------------------------------------------------------------
// Structured control flow

namespace {

// A loop that breaks or continues keeps its state in the running
// predicate.
bool loopHasExits(const LoopHeaderBlock& header) {
    return header.breakCount > 0 || header.hasContinue != 0;
}

// The block has an instruction that would be encoded.
bool hasEncodedInstruction(const Block& block) {
    for (IrInstruction* i = block.firstInstruction(); i != block.endMarker(); i = nextInList(i)) {
        if (i->isLive() && (i->flags[0] & INSTR_NO_EMIT) == 0 &&
            encoderOfCategory(i->category()) != InstructionEncoder::NONE)
            return true;
    }
    return false;
}

}  // namespace

uint32_t MicrocodeAssembler::popPendingJump() {
    if (pendingJumps_.empty())
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "if footer without an open jump");
    const uint32_t index = pendingJumps_.back();
    pendingJumps_.pop_back();
    return index;
}

uint32_t MicrocodeAssembler::emitJump(bool unconditional, uint32_t boolIndex, bool sense) {
    appendControlFlow(unconditional ? CfInstruction::jump(0, true, 0, false)
                                    : CfInstruction::jump(0, false, boolIndex, sense));
    return cfCount_ - 1;
}

void MicrocodeAssembler::emitLoopStart(uint32_t loopId, bool repeat) {
    CfInstruction& start = appendControlFlow(CfInstruction::loopStart(0, loopId));
    if (repeat) setCfField(start, CF_LOOP_RESERVED, 1);  // bit 13: a repeat loop
    loopStarts_.push_back(cfCount_ - 1);
}

void MicrocodeAssembler::emitLoopEnd(uint32_t loopId) {
    if (loopStarts_.empty()) fail(COMPILE_ERROR_TARGET_SPECIFIC, "loop footer without a loop");
    const uint32_t start = loopStarts_.back();
    loopStarts_.pop_back();
    const size_t depth = predicateStates_.size();
    const bool predBreak = depth >= 2;
    const bool cond = depth == 2 && predicateStates_.back() != PREDICATE_WHEN_TRUE;
    // The LOOP_END goes at cfCount_; the loop resumes behind it.
    const uint32_t endIndex = cfCount_;
    appendControlFlow(CfInstruction::loopEnd(start + 1, loopId, predBreak, cond));
    setCfField(cf_[start], CF_LOOP_JUMP_ADDRESS, endIndex + 1);
}

int MicrocodeAssembler::emitSIfHeader(IfHeaderBlock& header) {
    // A call under the jump opens the call region in front of it, which
    // both paths pass.
    if (IrInstruction* start = callRegionAhead(header, header.footer))
        header.appendInstruction(start);
    formClauses(header, (header.flags & BLOCK_FLAG_EMIT_SERIAL) != 0 ? 1 : 0);
    const IrInstruction* condition = header.condition;
    if (condition == nullptr) fail(COMPILE_ERROR_TARGET_SPECIFIC, "if without a condition");
    const IrOperand& source = condition->operand(1);
    const int32_t number =
        source.definition != nullptr ? source.definition->operand(0).number : source.number;
    if (number < 0 || number > 0xFF)
        fail(COMPILE_ERROR_BOOL_CONSTANT_INDEX, "boolean constant of a jump out of range");
    // The jump skips the then-part: it is taken when the condition fails.
    pendingJumps_.push_back(
        emitJump(false, static_cast<uint32_t>(number), condition->perChannel[0] != 1));
    return 0;
}

int MicrocodeAssembler::emitSIfFooter(IfFooterBlock& footer) {
    const uint32_t open = popPendingJump();
    setCfField(cf_[open], CF_JUMP_ADDR, cfCount_);
    return formClauses(footer, (footer.flags & BLOCK_FLAG_EMIT_SERIAL) != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Predicated control flow

namespace {

// States kept in the w component of the predicate holder.
constexpr float STATE_IN_REGION = 0.0f;
constexpr float STATE_CONTINUE = 10000.0f;
constexpr float STATE_BREAK = 20000.0f;
// Enclosing states a loop with exits can save: x, y, z of the holder and
// one component each of four further registers.
constexpr size_t MAX_PREDICATE_SAVES = 7;
constexpr size_t SAVES_IN_HOLDER = 3;

WriteMask maskOfComponent(uint32_t component) {
    return withSelectorByte(WRITE_MASK_NONE, component, MASK_WRITTEN);
}

Swizzle replicate(uint32_t component) {
    const auto c = static_cast<uint8_t>(component);
    return makeSelector(c, c, c, c);
}

void setPredicateModes(Block& block, uint32_t mode) {
    for (IrInstruction* i = block.firstInstruction(); i != block.endMarker(); i = nextInList(i)) {
        if (i->isLive() && i->opcode() != OP_PRED_SET_INV_S) setPredicateMode(*i, mode);
    }
}

}  // namespace

// Every lane of the program enters the region: the holder's state is the
// in-region one, and the predicate is set.
IrInstruction* MicrocodeAssembler::newRegionStart() {
    IrInstruction* start = newHolderWriter(OP_PRED_SETE_S);
    readLiteral(*start, 1, STATE_IN_REGION);
    return start;
}

bool MicrocodeAssembler::holdsCall(const Block& first, const Block* end) const {
    for (const Block* b = program_.nextBlock(&first); b != nullptr && b != end;
         b = program_.nextBlock(b)) {
        if (b->isCallBlock()) return true;
    }
    return false;
}

// Opened where the call is, the region's start would be skipped with the
// call, and the predicated code behind the if or loop (and an if's other
// branch) would run with the predicate never set: nothing of it would run.
IrInstruction* MicrocodeAssembler::callRegionAhead(const Block& first, const Block* end) {
    if (callRegionOpen_ || predicateStates_.back() != PREDICATE_NONE || !holdsCall(first, end))
        return nullptr;
    predicateStates_.push_back(PREDICATE_WHEN_TRUE);
    callRegionOpen_ = true;
    return newRegionStart();
}

int MicrocodeAssembler::serialFirstOf(const Block& block) const {
    return (block.flags & BLOCK_FLAG_EMIT_SERIAL) != 0 ? 1 : 0;
}

uint32_t MicrocodeAssembler::conditionKind(const IrInstruction& condition) const {
    const uint32_t kind = condition.perChannel[0];
    if (kind > 3) fail(COMPILE_ERROR_TARGET_SPECIFIC, "if condition of an unknown comparison kind");
    return kind;
}

namespace {

// The component a loop's save instruction writes its state into.
uint32_t savedComponent(const IrInstruction& save) {
    for (uint32_t c = 0; c < 3; ++c)
        if (selectorByte(save.operand(0).selector, c) == MASK_WRITTEN) return c;
    return 3;
}

}  // namespace

uint32_t MicrocodeAssembler::subroutineSaveBase(const SubrEntryBlock* entry) const {
    for (const auto& [subroutine, base] : subroutineSaveBases_)
        if (subroutine == entry) return base;
    return 0;
}

void MicrocodeAssembler::computeSubroutineSaveBases() {
    // A routine's loops with exits that are open at a call, counted in the
    // walk's order, bound the saves the routine holds there (a loop at the
    // top of the main program saves nothing, so the bound may exceed them
    // by one). A subroutine starts past the deepest of its calls. Callees
    // are laid out behind their callers, so the first round finds every
    // base; the rounds after it only guard another layout (calls never
    // recurse, so one round per subroutine settles them).
    // Only a call block sets a base: a program without one (most have no
    // subroutine) needs no round.
    uint32_t subroutines = 0;
    uint32_t calls = 0;
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
        if (b->isSubrEntry())
            ++subroutines;
        else if (b->isCallBlock())
            ++calls;
    }
    if (calls == 0) return;
    for (uint32_t round = 0; round <= subroutines; ++round) {
        bool changed = false;
        const SubrEntryBlock* routine = nullptr;
        uint32_t open = 0;
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            if (b->isSubrEntry()) {
                routine = static_cast<const SubrEntryBlock*>(b);
                open = 0;
            } else if (b->isSubrExit()) {
                routine = nullptr;
                open = 0;
            } else if (b->isLoopHeader()) {
                if (loopHasExits(*static_cast<const LoopHeaderBlock*>(b))) ++open;
            } else if (b->isPostLoopFooter()) {
                const LoopHeaderBlock* header = static_cast<const PostLoopFooterBlock*>(b)->header;
                if (header != nullptr && loopHasExits(*header) && open > 0) --open;
            } else if (b->isCallBlock()) {
                const SubrEntryBlock* callee = static_cast<const CallBlock*>(b)->subroutine;
                if (callee == nullptr || callee == routine) continue;
                const uint32_t base = subroutineSaveBase(routine) + open;
                if (base <= subroutineSaveBase(callee)) continue;
                auto known = std::find_if(subroutineSaveBases_.begin(), subroutineSaveBases_.end(),
                                          [&](const auto& entry) { return entry.first == callee; });
                if (known != subroutineSaveBases_.end())
                    known->second = base;
                else
                    subroutineSaveBases_.emplace_back(callee, base);
                changed = true;
            }
        }
        if (!changed) return;
    }
}

int32_t MicrocodeAssembler::predicateHolderRegister() const {
    return holder_ != nullptr ? holder_->operand(0).number : -1;
}

IrInstruction& MicrocodeAssembler::holder() {
    if (holder_ == nullptr) {
        holder_ = IrInstruction::create(OP_SPECIAL_DECL, *host_.irContext());
        holder_->operand(0).clear();
        holder_->operand(0).kind = REGTYPE_R;
        holder_->operand(0).number = program_.takePinnedRegister(0);
        holder_->operand(0).selector = WRITE_MASK_ALL;
        holder_->flags[0] |= INSTR_FIXED_POSITION;
    }
    return *holder_;
}

IrInstruction* MicrocodeAssembler::newPredicateInstruction(uint32_t opcode, int32_t number,
                                                           WriteMask mask) {
    IrInstruction* n = IrInstruction::create(opcode, *host_.irContext());
    n->operand(0).clear();
    n->operand(0).kind = REGTYPE_R;
    n->operand(0).number = number;
    n->operand(0).selector = mask;
    n->flags[0] |= INSTR_LIVE | INSTR_FIXED_POSITION;
    n->srcCount = 0;
    setPredicateMode(*n, PREDICATE_NONE);
    return n;
}

IrInstruction* MicrocodeAssembler::newHolderWriter(uint32_t opcode) {
    return newPredicateInstruction(opcode, holder().operand(0).number, WRITE_MASK_W);
}

void MicrocodeAssembler::readHolder(IrInstruction& to, int i) {
    // The holder is pinned: its register number maps to its physical
    // register once allocation has run.
    const int32_t number = holder().operand(0).number;
    IrOperand value = to.operand(i);
    value.clear();
    value.kind = REGTYPE_R;
    value.number =
        (program_.flags & PROGRAM_FLAG_ALLOCATED) != 0 ? program_.physicalOf(number) : number;
    value.selector = SWIZZLE_WWWW;
    to.setOperand(i, value, *host_.irContext());
    to.srcCount = std::max(to.srcCount, i);
}

void MicrocodeAssembler::readLiteral(IrInstruction& to, int i, float value) {
    LiteralComponent pairs[4];
    for (LiteralComponent& pair : pairs) pair = {LITERAL_FLOAT, std::bit_cast<uint32_t>(value)};
    Swizzle swizzle = SWIZZLE_IDENTITY;
    IrInstruction* declaration = program_.registers->findOrCreateLiteralDecl(4, pairs, &swizzle);
    if (declaration == nullptr) fail(COMPILE_ERROR_CONSTANTS_EXHAUSTED, "no literal for a state");
    emitter_.recordConstantDefinition(*declaration);
    readValue(to, i, declaration, swizzle, 0);
}

void MicrocodeAssembler::readValue(IrInstruction& to, int i, IrInstruction* from, Swizzle swizzle,
                                   uint32_t modifiers) {
    IrOperand value = from->operand(0);
    value.definition = from;
    value.selector = swizzle;
    value.modifiers = modifiers;
    to.setOperand(i, value, *host_.irContext());
    to.srcCount = std::max(to.srcCount, i);
}

void MicrocodeAssembler::emitBlockInstructions(Block& block, uint32_t mode) {
    setPredicateModes(block, mode);
    formClauses(block, serialFirstOf(block));
}

int MicrocodeAssembler::emitIfHeader(IfHeaderBlock& header) {
    IrInstruction* condition = header.condition;
    if (condition == nullptr || condition->srcCount < 1)
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "if without a condition");
    const uint32_t kind = conditionKind(*condition);
    IrContext& ctx = *host_.irContext();
    // The condition is tested on its w component.
    IrOperand source = condition->operand(1);
    source.selector = replicate(selectorByte(source.selector, 3));

    IrInstruction* set = nullptr;
    if (predicateStates_.back() == PREDICATE_NONE) {
        const uint32_t opcode = OP_PRED_SETE_S + kind;
        // An if with no if or call inside needs only the hardware predicate.
        set = header.innermost != 0 ? newPredicateInstruction(opcode, 0, WRITE_MASK_NONE)
                                    : newHolderWriter(opcode);
        set->setOperand(1, source, ctx);
        set->srcCount = 1;
    } else {
        set = newHolderWriter(OP_PRED_SETE_PUSH_V + kind);
        readHolder(*set, 1);
        set->setOperand(2, source, ctx);
        set->srcCount = 2;
    }
    header.appendInstruction(set);
    header.deleteInstruction(condition);
    header.condition = nullptr;
    formClauses(header, serialFirstOf(header));
    predicateStates_.push_back(PREDICATE_WHEN_TRUE);
    return 0;
}

void MicrocodeAssembler::beginElse(IfHeaderBlock& header) {
    Block* elseBlock = header.elseBlock;
    if (elseBlock == nullptr) return;
    // An empty else-block that leads straight to the footer needs nothing:
    // its lanes simply stay off until the footer.
    if (!hasEncodedInstruction(*elseBlock) && elseBlock->successorCount() == 1 &&
        elseBlock->successor(0) == header.footer)
        return;
    if (header.kind() == BLOCK_IF_HEADER_S) {
        // The then-part ends with a jump over the else-part; the header's
        // jump lands behind it.
        const uint32_t open = popPendingJump();
        setCfField(cf_[open], CF_JUMP_ADDR, cfCount_ + 1);
        pendingJumps_.push_back(emitJump(true, 0, false));
        return;
    }
    if (header.innermost != 0 && predicateStates_.size() == 2) {
        // The hardware predicate alone decides: the else-part runs where it
        // is false.
        predicateStates_.back() = PREDICATE_WHEN_FALSE;
        return;
    }
    IrInstruction* invert = newHolderWriter(OP_PRED_SET_INV_S);
    readHolder(*invert, 1);
    elseBlock->insertAfterPhis(invert);
}

int MicrocodeAssembler::emitIfFooter(IfFooterBlock& footer) {
    if (predicateStates_.size() < 2)
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "if footer without an open if");
    predicateStates_.pop_back();
    setPredicateModes(footer, predicateStates_.back());
    if (predicateStates_.size() >= 2) {
        // Still inside a region: its predicate comes back.
        IrInstruction* restore = newHolderWriter(OP_PRED_SET_POP_S);
        readHolder(*restore, 1);
        footer.insertAfterPhis(restore);
    }
    return formClauses(footer, serialFirstOf(footer));
}

bool MicrocodeAssembler::emitConditionalBreak(IfHeaderBlock& header) {
    int isContinue = 0;
    if (!header.isConditionalBreak(&isContinue) || header.footer == nullptr) return false;
    IrInstruction* condition = header.condition;
    // Only a one-source condition can be turned into the exit state; any
    // other if is emitted as an if around its BREAK or CONTINUE.
    if (condition == nullptr || condition->srcCount != 1) return false;
    const uint32_t kind = conditionKind(*condition);
    const uint32_t mode = predicateStates_.back();
    deepestLoop_ = std::max<uint32_t>(
        deepestLoop_, header.loopDepth > 0 ? static_cast<uint32_t>(header.loopDepth) : 0u);
    setPredicateModes(header, mode);
    IrContext& ctx = *host_.irContext();

    // The value that is non-zero where the loop is left.
    IrInstruction* valueDefinition = nullptr;
    IrOperand value = condition->operand(1);
    if (kind != 1) {
        static constexpr uint32_t SET_OPCODES[4] = {OP_SETE_S, 0, OP_SETGT_S, OP_SETGTE_S};
        if (spareRegister_ < 0) spareRegister_ = program_.takePinnedRegister(0);
        valueDefinition = newPredicateInstruction(SET_OPCODES[kind], spareRegister_, WRITE_MASK_W);
        valueDefinition->setOperand(1, value, ctx);
        valueDefinition->srcCount = 1;
        setPredicateMode(*valueDefinition, mode);
        header.appendInstruction(valueDefinition);
        value = valueDefinition->operand(0);
        value.definition = valueDefinition;
        value.selector = SWIZZLE_WWWW;
        value.modifiers = 0;
    }
    IrInstruction* scale = newHolderWriter(OP_MUL_V);
    scale->setOperand(1, value, ctx);
    scale->srcCount = 1;
    readLiteral(*scale, 2, isContinue != 0 ? STATE_CONTINUE : STATE_BREAK);
    scale->flags[0] |= INSTR_GROUPED;
    setPredicateMode(*scale, mode);
    header.appendInstruction(scale);

    IrInstruction* restore = newPredicateInstruction(OP_PRED_SET_RESTORE_S, 0, WRITE_MASK_NONE);
    IrOperand tested = value;
    tested.selector = replicate(selectorByte(value.selector, 3));
    restore->setOperand(1, tested, ctx);
    restore->srcCount = 1;
    setPredicateMode(*restore, mode);
    header.appendInstruction(restore);

    header.deleteInstruction(condition);
    header.condition = nullptr;
    formClauses(header, serialFirstOf(header));
    emitBlockInstructions(*header.footer, mode);
    return true;
}

int MicrocodeAssembler::emitLoopHeader(LoopHeaderBlock& header) {
    // What the loop's region needs goes in front of the loop instruction,
    // which stays the header's last (it emits nothing in the clause; the
    // loop start follows the clause).
    const auto putInHeader = [&header](IrInstruction* instruction) {
        if (header.loopInstruction != nullptr && header.loopInstruction->owner == &header)
            header.insertInstructionBefore(header.loopInstruction, instruction);
        else
            header.appendInstruction(instruction);
    };
    // A call in the loop opens the call region in front of the loop start,
    // which every lane passes, whether the loop runs or not; a loop with
    // exits then runs inside the region.
    if (IrInstruction* start = callRegionAhead(header, header.postFooter)) putInHeader(start);
    if (loopHasExits(header)) {
        if (predicateStates_.back() == PREDICATE_NONE) {
            IrInstruction* start = newHolderWriter(OP_PRED_SETE_S);
            readLiteral(*start, 1, STATE_IN_REGION);
            putInHeader(start);
        } else {
            // The enclosing region's state is kept for the loop's end.
            const size_t depth = saveBase_ + savedPredicates_.size();
            if (depth >= MAX_PREDICATE_SAVES)
                fail(COMPILE_ERROR_NESTING_TOO_DEEP, "too many predicated regions around a loop");
            const bool inHolder = depth < SAVES_IN_HOLDER;
            const int32_t number =
                inHolder ? holder().operand(0).number : program_.takePinnedRegister(0);
            const auto component =
                static_cast<uint32_t>(inHolder ? depth : depth - SAVES_IN_HOLDER);
            IrInstruction* save =
                newPredicateInstruction(OP_MOV_S, number, maskOfComponent(component));
            readHolder(*save, 1);
            putInHeader(save);
            savedPredicates_.push_back(save);
        }
        predicateStates_.push_back(PREDICATE_WHEN_TRUE);
    }
    formClauses(header, serialFirstOf(header));
    const int32_t id = header.loopConstantRegister();
    emitLoopStart(id > 0 ? static_cast<uint32_t>(id) : 0u, header.repeat != 0);
    return 0;
}

int MicrocodeAssembler::emitLoopFooter(LoopFooterBlock& footer) {
    if (footer.header == nullptr) fail(COMPILE_ERROR_TARGET_SPECIFIC, "loop footer without a loop");
    const LoopHeaderBlock& header = *footer.header;
    if (header.hasContinue != 0) {
        // Continued lanes come back before the footer's own code: it ends
        // every iteration, the continued ones included (the copies that
        // carry the loop's values into the next iteration are here).
        IrInstruction* front = footer.firstNonPhi();
        if (predicateStates_.size() > 2 && !savedPredicates_.empty()) {
            // Inside a region the lanes the region left off keep their
            // state (the one saved when the loop opened, non-zero), and so
            // do broken lanes (above 10000.0); the others (running, and
            // continued: 10000.0 less the ifs they left) take the saved
            // state, 0.0, and come back.
            IrInstruction* save = savedPredicates_.back();
            const uint32_t component = savedComponent(*save);
            if (spareRegister_ < 0) spareRegister_ = program_.takePinnedRegister(0);
            IrInstruction* broken =
                newPredicateInstruction(OP_SETGT_V, spareRegister_, WRITE_MASK_W);
            readHolder(*broken, 1);
            readLiteral(*broken, 2, STATE_CONTINUE);
            footer.insertInstructionBefore(front, broken);
            IrInstruction* state = newHolderWriter(OP_CNDE_V);
            readValue(*state, 1, broken, SWIZZLE_WWWW, 0);
            readValue(*state, 2, save, replicate(component), 0);
            readHolder(*state, 3);
            footer.insertInstructionBefore(front, state);
            IrInstruction* restore = newHolderWriter(OP_PRED_SET_RESTORE_S);
            readValue(*restore, 1, state, SWIZZLE_WWWW, 0);
            footer.insertInstructionBefore(front, restore);
        } else if (header.breakCount < 1) {
            // Continued lanes run the next iteration again.
            IrInstruction* reset = newHolderWriter(OP_PRED_SETE_S);
            readLiteral(*reset, 1, STATE_IN_REGION);
            footer.insertInstructionBefore(front, reset);
        } else {
            // Continued lanes come back; broken ones (20000.0) stay off.
            IrInstruction* compare = newHolderWriter(OP_SETGT_V);
            readHolder(*compare, 1);
            readLiteral(*compare, 2, STATE_CONTINUE);
            footer.insertInstructionBefore(front, compare);
            IrInstruction* restore = newHolderWriter(OP_PRED_SET_RESTORE_S);
            readValue(*restore, 1, compare, SWIZZLE_WWWW, 0);
            footer.insertInstructionBefore(front, restore);
        }
    }
    formClauses(footer, serialFirstOf(footer));
    const int32_t id = header.loopConstantRegister();
    emitLoopEnd(id > 0 ? static_cast<uint32_t>(id) : 0u);
    return 0;
}

int MicrocodeAssembler::emitPostLoopFooter(PostLoopFooterBlock& block) {
    if (block.header == nullptr) fail(COMPILE_ERROR_TARGET_SPECIFIC, "loop end without a loop");
    if (loopHasExits(*block.header)) {
        if (predicateStates_.size() < 2)
            fail(COMPILE_ERROR_TARGET_SPECIFIC, "loop end without an open loop");
        predicateStates_.pop_back();
        setPredicateModes(block, predicateStates_.back());
        // A loop inside a region saved the region's state when it opened.
        if (predicateStates_.back() != PREDICATE_NONE) {
            if (savedPredicates_.empty())
                fail(COMPILE_ERROR_TARGET_SPECIFIC, "loop end without a saved state");
            IrInstruction* save = savedPredicates_.back();
            savedPredicates_.pop_back();
            const uint32_t component = savedComponent(*save);
            IrInstruction* restore = newHolderWriter(OP_PRED_SET_RESTORE_S);
            readValue(*restore, 1, save, replicate(component), 0);
            block.insertAfterPhis(restore);
        }
    }
    return formClauses(block, serialFirstOf(block));
}

int MicrocodeAssembler::emitBreak(BreakBlock& block) {
    IrInstruction* state = newHolderWriter(OP_PRED_SET_RESTORE_S);
    readLiteral(*state, 1, STATE_BREAK);
    setPredicateMode(*state, PREDICATE_WHEN_TRUE);
    block.appendInstruction(state);
    return formClauses(block, serialFirstOf(block));
}

int MicrocodeAssembler::emitContinue(ContinueBlock& block) {
    // The continuing lanes run the block's own code (the copies that give
    // the loop footer's values theirs on this edge), then stay off until
    // the loop footer, which brings them back before its own code.
    IrInstruction* state = newHolderWriter(OP_PRED_SET_RESTORE_S);
    readLiteral(*state, 1, STATE_CONTINUE);
    setPredicateMode(*state, PREDICATE_WHEN_TRUE);
    block.appendInstruction(state);
    return formClauses(block, serialFirstOf(block));
}

void MicrocodeAssembler::emitCallTo(uint32_t target) {
    appendControlFlow(CfInstruction::call(target));
}

int MicrocodeAssembler::emitCall(CallBlock& block) {
    if (block.subroutine == nullptr) fail(COMPILE_ERROR_TARGET_SPECIFIC, "call without a target");
    if (predicateStates_.back() == PREDICATE_NONE) {
        IrInstruction* start = newHolderWriter(OP_PRED_SETE_S);
        readLiteral(*start, 1, STATE_IN_REGION);
        block.appendInstruction(start);
        // From the first call on, the rest of the program runs as a region.
        predicateStates_.push_back(PREDICATE_WHEN_TRUE);
        callRegionOpen_ = true;
    }
    formClauses(block, serialFirstOf(block));
    block.callPosition = static_cast<int32_t>(cfCount_ * CF_INSTRUCTION_BYTES);
    auto known = std::find_if(subroutineStarts_.begin(), subroutineStarts_.end(),
                              [&](const auto& entry) { return entry.first == block.subroutine; });
    if (known != subroutineStarts_.end()) {
        block.startOffset = static_cast<int32_t>(known->second * CF_INSTRUCTION_BYTES);
        emitCallTo(known->second);
    } else {
        emitCallTo(0);
        pendingCalls_.push_back(&block);
    }
    return 0;
}

int MicrocodeAssembler::emitSubrEntry(SubrEntryBlock& entry) {
    const uint32_t start = cfCount_;
    subroutineStarts_.emplace_back(&entry, start);
    // Calls written before the subroutine get its start now.
    for (auto i = pendingCalls_.begin(); i != pendingCalls_.end();) {
        CallBlock* call = *i;
        if (call->subroutine != &entry) {
            ++i;
            continue;
        }
        call->startOffset = static_cast<int32_t>(start * CF_INSTRUCTION_BYTES);
        const auto index = static_cast<uint32_t>(call->callPosition) / CF_INSTRUCTION_BYTES;
        setCfField(cf_[index], CF_CALL_TARGET, start);
        i = pendingCalls_.erase(i);
    }
    predicateStates_.push_back(PREDICATE_WHEN_TRUE);
    saveBase_ = subroutineSaveBase(&entry);
    return formClauses(entry, serialFirstOf(entry));
}

int MicrocodeAssembler::emitSubrExit(SubrExitBlock& exit) {
    formClauses(exit, serialFirstOf(exit));
    appendControlFlow(CfInstruction::ret());
    if (predicateStates_.size() < 2)
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "subroutine end without its entry");
    predicateStates_.pop_back();
    saveBase_ = 0;
    return 0;
}

void assembleMicrocode(IrProgram& program, VarrowTarget& target, TargetHost& host,
                       VarrowMicrocodeEmitter& emitter, ShaderInfo& info) {
    MicrocodeAssembler assembler(program, target, host, emitter);
    assembler.assemble();
    assembler.addStatisticsToProgram();
    assembler.writeProgram(info);
}

}  // namespace zel
