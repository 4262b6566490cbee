// Microcode assembly: the last pass of a compile attempt.
//
// Walks the register-allocated program block by block, groups the
// instructions of each block into exec clauses of at most six 96-bit
// instructions (a co-issued vector/scalar pair shares one), has the Varrow
// emitter encode every instruction, finishes the control-flow block (the
// final EXEC_END, the padding NOP, exec addresses counted from the program
// start) and writes the program and its statistics into the output record.
//
// Both instruction buffers are bounded by the target's instruction limit: a
// program that would need more room is too long anyway and ends the compile
// with COMPILE_ERROR_PROGRAM_TOO_LONG before any write past a buffer.
//
// Straight-line programs (plain, ENTRY and EXIT blocks), loops
// (LOOP_START/LOOP_END), the ifs on a boolean constant (IF_HEADER_S, by
// jumps) and the structured control flow that runs by predication are
// assembled: predicated ifs with their else-parts, loops with breaks and
// continues, conditional breaks, calls and subroutines. The running state of
// the predicated regions lives in the w component of the predicate holder, a
// free register taken on first use: 0.0 inside a region, 10000.0 after a
// continue, 20000.0 after a break; enclosing states are saved in its x, y, z
// components and then in further free registers (at most seven saves); a
// subroutine's loops save past the saves its callers hold at their calls.
//
// Requires: registers allocated (IrProgram::physicalRegister answers every
// result), co-issue (INSTR_GROUPED) and clause-end marks set by the
// scheduler. Changes: the program's instructions (expansions, partial-write
// moves, dropped moves, predicate modes), its start flag and the output
// record.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "compiler/backend/InstructionEncoders.h"
#include "compiler/opcodes/CategoryEncoders.h"
#include "contracts/varrow/Microcode.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/PoolAllocator.h"

namespace zel {

class IrProgram;
class TargetHost;
class VarrowTarget;
struct ShaderInfo;

// The instruction closes its exec clause after it.
inline constexpr uint32_t INSTR_CLAUSE_END = 0x80;

// Statistics of one assembly.
struct AssemblyStatistics {
    uint32_t partialWriteCopies = 0;  // fix-up moves for partial writes
    uint32_t spareCopies = 0;         // copies through the spare register
    uint32_t droppedMoves = 0;        // moves onto their own register left out
    uint32_t emptyWrites = 0;         // instructions that write nothing
};

// The target's move test (TargetDescription::isRedundantMove): a plain move
// whose source (and, for a partial write, whose previous value) is a
// type-31 register or already lives in the move's destination register.
bool isRedundantMoveAtEmission(const IrInstruction& move, const IrProgram& program);

class MicrocodeAssembler final : public BlockEmitter {
public:
    MicrocodeAssembler(IrProgram& program, VarrowTarget& target, TargetHost& host,
                       VarrowMicrocodeEmitter& emitter);

    // Assembles every block in program order, finishes the control-flow
    // block and checks nesting (COMPILE_ERROR_NESTING_TOO_DEEP) and length
    // (COMPILE_ERROR_PROGRAM_TOO_LONG). The output record receives the
    // statistics; writeProgram then copies the words out.
    void assemble();

    // Emits one block: predicate modes, loop depth, the block's own form,
    // and the end of the exec list after the EXIT block.
    void emitBlock(Block& block);
    int formClauses(Block& block, int serialFirst) override;
    // formClauses over the block's instructions from `first` up to, not
    // including, `end`.
    int formClausesOf(Block& block, IrInstruction* first, IrInstruction* end, int serialFirst);
    // The steps of formClausesOf for one instruction. The expansion of a
    // form the hardware lacks (null: none); whether a redundant move is
    // dropped (the walk goes on at `next`); the partial writes of a group
    // starting at `cur` resolved (the head of what was put in front, or
    // `cur`); the encoded instruction's place in its slot and clause.
    IrInstruction* expandMissingForm(IrInstruction& instruction, IrContext& ctx);
    int32_t lightingCopyRegister(const IrInstruction& instruction);
    int32_t copyRegister();
    IrInstruction* copyThirdRelativeConstant(IrInstruction& instruction, IrContext& ctx);
    bool needsSlotOfItsOwn(const IrInstruction& instruction);
    bool dropRedundantMove(IrInstruction& instruction, IrInstruction* next, IrInstruction* end);
    IrInstruction* resolveGroupHead(IrInstruction& instruction, IrContext& ctx);
    void placeEncoded(IrInstruction& instruction, bool fetch, int& serialFirst);

    // Control-flow writers.
    CfInstruction& emitExec(uint32_t serialize, uint32_t vcache, uint32_t address, uint32_t count);
    CfInstruction& emitAlloc(uint32_t size, AllocKind kind);
    CfInstruction& emitCfNop();
    // Writes a JUMP (ADDR left for patching) and answers its index.
    uint32_t emitJump(bool unconditional, uint32_t boolIndex, bool sense);
    // Writes a LOOP_START and opens the loop.
    void emitLoopStart(uint32_t loopId, bool repeat);
    // Closes the innermost loop with its LOOP_END.
    void emitLoopEnd(uint32_t loopId);
    // Called before the else-block of `header` is emitted.
    void beginElse(IfHeaderBlock& header);
    // Replaces an if whose then-part is only a BREAK or CONTINUE by a
    // predicated write of the exit state; answers false (nothing changed)
    // for an if it does not take, which is then emitted as an if.
    bool emitConditionalBreak(IfHeaderBlock& header);
    // Writes a CCALL to the control-flow index `target`.
    void emitCallTo(uint32_t target);

    void finishExecList();
    void finishControlFlow();

    bool isProgramTooLong() const;
    uint32_t programSizeBytes() const;
    // Copies the control-flow block and then the ALU/fetch block into
    // `out` (bounded by its size) and answers the word count; a program
    // that is too long or does not fit ends the compile with error 4.
    uint32_t writeProgram(std::span<uint32_t> out);
    // The same into the output record's microcode array (size in bytes),
    // moving the vertex-fetch records' offsets past the control-flow block.
    void writeProgram(ShaderInfo& info);
    // For a vertex program: moves the byte offsets of the output record's
    // vertex-fetch records past the control-flow block, so that they count
    // from the program start.
    void relocateVertexFetchRecords(ShaderInfo& info) const;
    // Adds this assembly's statistics to the program's totals.
    void addStatisticsToProgram() const;

    // Block kinds that assembly by jumps and predication would handle.
    int emitLoopHeader(LoopHeaderBlock&) override;
    int emitLoopFooter(LoopFooterBlock&) override;
    int emitPostLoopFooter(PostLoopFooterBlock&) override;
    int emitIfHeader(IfHeaderBlock&) override;
    int emitIfFooter(IfFooterBlock&) override;
    int emitSIfHeader(IfHeaderBlock&) override;
    int emitSIfFooter(IfFooterBlock&) override;
    int emitBreak(BreakBlock&) override;
    int emitContinue(ContinueBlock&) override;
    int emitCall(CallBlock&) override;
    int emitSubrEntry(SubrEntryBlock&) override;
    int emitSubrExit(SubrExitBlock&) override;

    uint32_t controlFlowCount() const { return cfCount_; }
    uint32_t aluFetchCount() const { return aluCount_; }
    uint32_t fetchCount() const { return fetchCount_; }
    uint32_t dualCount() const { return dualCount_; }
    uint32_t deepestLoop() const { return deepestLoop_; }
    const CfInstruction& controlFlow(uint32_t i) const { return cf_[i]; }
    const AluInstruction& aluFetch(uint32_t i) const { return aluFetch_[i]; }
    const AssemblyStatistics& statistics() const { return stats_; }
    // The predicate holder's register number (-1 before first use) and the
    // predicate modes of the open regions, the innermost last.
    int32_t predicateHolderRegister() const;
    const PoolVector<uint32_t>& predicateStates() const { return predicateStates_; }

private:
    // Fills subroutineSaveBases_ before the walk.
    void computeSubroutineSaveBases();
    uint32_t subroutineSaveBase(const SubrEntryBlock* entry) const;
    [[noreturn]] void fail(int32_t code, const char* reason) const;
    CfInstruction& appendControlFlow(const CfInstruction& cf);
    // The slot being filled, the block grown for it when it is full.
    AluInstruction& currentSlot() {
        return aluCount_ < aluFetch_.size() ? aluFetch_[aluCount_] : growForSlot();
    }
    AluInstruction& growForSlot();
    void completeSlot(bool countDual);
    // An instruction that closes its cycle but encodes nothing (it has no
    // encoder, or it is a dropped move) still completes the pending 96-bit
    // instruction.
    void endCycleWithout(const IrInstruction& instruction);
    void closeClause();
    // Encodes `instruction` into `slot` with the emitter operation of its
    // category (`encoder`, never NONE here).
    void encode(IrInstruction& instruction, InstructionEncoder encoder, AluInstruction& slot);
    // Handles a control instruction (flag INSTR_NO_EMIT).
    void emitControl(IrInstruction& instruction, int& serialFirst);
    ShaderInfo* shaderInfo() const;
    uint32_t popPendingJump();
    int serialFirstOf(const Block& block) const;
    // Predicate instructions: the holder (created on first use), a new
    // instruction writing `mask` of register `number`, the holder read as
    // www, a literal of four equal floats and the value `from` read through
    // `swizzle`.
    IrInstruction& holder();
    IrInstruction* newPredicateInstruction(uint32_t opcode, int32_t number, WriteMask mask);
    IrInstruction* newHolderWriter(uint32_t opcode);
    // A write of the in-region state into the predicate holder, which sets
    // the predicate of every lane that runs it.
    IrInstruction* newRegionStart();
    // A call block lies between `first` and `end` (neither included).
    bool holdsCall(const Block& first, const Block* end) const;
    // The first call opens the call region, from which on the program runs
    // predicated. A call inside a static if or a loop would open it where
    // the if's jump, or a loop that runs no iteration, skips it: when the
    // region is not open yet and the blocks after `first` up to `end` hold
    // a call, the region opens now, and this answers its start for the
    // caller to put in front of the jump or loop start (null otherwise).
    IrInstruction* callRegionAhead(const Block& first, const Block* end);
    void readHolder(IrInstruction& to, int i);
    void readLiteral(IrInstruction& to, int i, float value);
    void readValue(IrInstruction& to, int i, IrInstruction* from, Swizzle swizzle,
                   uint32_t modifiers);
    void emitBlockInstructions(Block& block, uint32_t mode);
    uint32_t conditionKind(const IrInstruction& condition) const;

    IrProgram& program_;
    VarrowTarget& target_;
    TargetHost& host_;
    VarrowMicrocodeEmitter& emitter_;

    PoolVector<CfInstruction> cf_;
    PoolVector<AluInstruction> aluFetch_;
    uint32_t cfCount_ = 0;
    uint32_t aluCount_ = 0;
    uint32_t fetchCount_ = 0;
    uint32_t dualCount_ = 0;
    uint32_t deepestLoop_ = 0;
    // The last exec written (index into the control-flow block), -1 none.
    int32_t lastExec_ = -1;

    // The open clause and the 96-bit instruction being filled.
    uint32_t clauseCount_ = 0;
    uint32_t clauseSerialize_ = 0;
    bool vectorUsed_ = false;
    bool scalarUsed_ = false;
    // The scalar half holds a move of a literal 0.0 (it may change form).
    bool scalarZeroMove_ = false;

    // Control-flow indices of the jumps whose ADDR is still open and of the
    // LOOP_STARTs of the open loops; the predicate modes of the open regions
    // (the top is given to the instructions being emitted).
    PoolVector<uint32_t> pendingJumps_;
    PoolVector<uint32_t> loopStarts_;
    PoolVector<uint32_t> predicateStates_;
    // The instructions that saved an enclosing region's state when a loop
    // with exits opened, the innermost last.
    PoolVector<IrInstruction*> savedPredicates_;
    // Per subroutine, the saves a caller may hold when it calls it: its
    // loops save past them, so a call inside a loop keeps the caller's
    // saved state. The routine being emitted saves from saveBase_ on (0 in
    // the main program).
    PoolVector<std::pair<const SubrEntryBlock*, uint32_t>> subroutineSaveBases_;
    uint32_t saveBase_ = 0;
    IrInstruction* holder_ = nullptr;
    // The register that conditional breaks evaluate their condition into.
    int32_t spareRegister_ = -1;
    // The register of copies that only the next instruction reads (a
    // lighting expansion's source in its destination's register, a third
    // relative constant).
    int32_t copyRegister_ = -1;
    // CALL_BLOCKs whose CCALL waits for its subroutine's start.
    PoolVector<CallBlock*> pendingCalls_;
    bool callRegionOpen_ = false;
    // The subroutines emitted so far with their control-flow start index.
    PoolVector<std::pair<const SubrEntryBlock*, uint32_t>> subroutineStarts_;

    // Moves dropped at emission, detached from their blocks until the walk
    // ends and their readers read their sources.
    PoolVector<IrInstruction*> droppedMoves_;
    PartialWriteState partialState_;
    AssemblyStatistics stats_;
};

// The pass: assembles `program` for the Varrow target and writes the
// microcode and statistics into `info`. Raises compile errors 4 and 6
// through the host. The emitter is created by the caller with the links it
// needs.
void assembleMicrocode(IrProgram& program, VarrowTarget& target, TargetHost& host,
                       VarrowMicrocodeEmitter& emitter, ShaderInfo& info);

}  // namespace zel
