/*
 * Reorders one block by list scheduling: the instructions are taken out of the block and put back
 * cycle by cycle in issue order. Dependence nodes wait in lists until their predecessors have
 * issued, are chosen by priority, and join the issue group of the current cycle. Committing binds
 * that group's registers and appends its instructions; advancing moves the clock and offers the
 * remaining nodes again. The cycle counter, the issue group, the unit models and the node lists
 * are shared by these steps, so a cycle must be committed before it is advanced. The models must
 * be in place before a block is scheduled.
 */
#include "compiler/backend/ListScheduler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "compiler/backend/TargetDescription.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

// The graph starts without models and receives them in scheduleBlock. The four entries of the
// array members are written out because an entry left out would be built from an empty
// initialiser, without the pass pool.
ListScheduler::ListScheduler(IrContext& context, TargetDescription& targetDescription,
                             SchedulerSettings schedulerSettings)
    : ctx(context),
      target(targetDescription),
      settings(schedulerSettings),
      graph(context, nullptr, nullptr),
      cycleRecords(context.memory(IR_POOL_PASS)),
      occupants{PoolVector<ScheduleNode*>(context.memory(IR_POOL_PASS)),
                PoolVector<ScheduleNode*>(context.memory(IR_POOL_PASS)),
                PoolVector<ScheduleNode*>(context.memory(IR_POOL_PASS)),
                PoolVector<ScheduleNode*>(context.memory(IR_POOL_PASS))},
      freeSince{PoolVector<int32_t>(context.memory(IR_POOL_PASS)),
                PoolVector<int32_t>(context.memory(IR_POOL_PASS)),
                PoolVector<int32_t>(context.memory(IR_POOL_PASS)),
                PoolVector<int32_t>(context.memory(IR_POOL_PASS))},
      freeSinceSecond{PoolVector<int32_t>(context.memory(IR_POOL_PASS)),
                      PoolVector<int32_t>(context.memory(IR_POOL_PASS)),
                      PoolVector<int32_t>(context.memory(IR_POOL_PASS)),
                      PoolVector<int32_t>(context.memory(IR_POOL_PASS))},
      constantWindows(context.memory(IR_POOL_PASS)),
      constantIndexUse(context.memory(IR_POOL_PASS)),
      unionParent(context.memory(IR_POOL_PASS)),
      unionMark(context.memory(IR_POOL_PASS)),
      cycleScratch(context.memory(IR_POOL_PASS)),
      waitingScratch(context.memory(IR_POOL_PASS)),
      initialScratch(context.memory(IR_POOL_PASS)) {
    readOptions();
}

ListScheduler::~ListScheduler() = default;

// Copies the option bits so that the inner loops test plain fields. scheduleBlock calls this again
// for its block, so a setting changed between two blocks takes effect at the next one and the
// copies hold still while a block is scheduled.
void ListScheduler::readOptions() {
    options.freeOrder = ctx.isOptionEnabled(OPTION_SCHEDULE_FREE_ORDER);
    options.registers = ctx.isOptionEnabled(OPTION_SCHEDULER_REGISTERS);
    options.rebuildPartialWrites = ctx.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES);
    options.scalarSplit = ctx.isOptionEnabled(OPTION_SCALAR_SPLIT);
    options.eitherUnit = ctx.isOptionEnabled(OPTION_EITHER_UNIT);
    options.cycleRecords = ctx.isOptionEnabled(OPTION_CYCLE_RECORDS);
    options.packOutputWrites = ctx.isOptionEnabled(OPTION_PACK_OUTPUT_WRITES);
    options.positionAllocationOrder = ctx.isOptionEnabled(OPTION_POSITION_ALLOCATION_ORDER);
}

namespace {

// Instruction flag 0x4: the instruction issues in the same cycle as the next
// one.
constexpr uint32_t INSTR_SAME_CYCLE = INSTR_GROUPED;
// Operand flag 8: the read pops the LDS queue.
constexpr uint32_t OPERAND_POPS_QUEUE = 0x8;
// Target flags that decide whether an index load into TBI takes its
// register out of the map.
constexpr uint32_t TARGET_FLAG_KEEP_TBI_REGISTER = 0x1000000;
constexpr uint32_t TARGET_FLAG_TBI_REGISTER_TAKEN = 0x2000000;
// Opcodes with an extra rule in the cycle loop.
constexpr uint32_t OP_LDS_READ_PAIRED = 368;

uint32_t categoryOf(const IrInstruction& instruction) { return instruction.category(); }

bool isPseudo(const IrInstruction& instruction) {
    const uint32_t category = categoryOf(instruction);
    return category == CATEGORY_PSEUDO_A || category == CATEGORY_PSEUDO_B;
}

bool isLdsRead(const IrInstruction& instruction) {
    const uint32_t category = categoryOf(instruction);
    return category == 55 || category == 56 || instruction.isIndexLoadFromLds();
}

// Wider than isLdsRead by categories 57 to 59. Both kinds enter the LDS queue, but advanceLdsQueue
// drops 57 to 59 as soon as they reach the head, while a read stays until its x and y have been
// consumed.
bool isLdsOperation(const IrInstruction& instruction) {
    const uint32_t category = categoryOf(instruction);
    return (category >= 55 && category <= 59) || instruction.isIndexLoadFromLds();
}

// Operand 0 is the destination. The result has one byte per component, which is what lets
// registerDelta count components with a multiplication and fitGroupInCycle find overlaps with a
// single AND.
ChannelFlags writtenOf(const IrInstruction& instruction) {
    return writtenChannels(instruction.operand(0).selector);
}

// `value` shifted left by `amount`; bits beyond 32 are lost, and a shift by
// 32 or more leaves nothing.
uint32_t shiftWindow(uint32_t value, int32_t amount) {
    // C++ leaves a 32-bit shift by 32 or more, or by a negative amount, undefined, so these cases
    // are answered here. For the analysis windows the zero means that nodes further than 32
    // positions away drop out of view.
    if (amount < 0 || amount >= 32) return 0;
    return value << amount;
}

DependenceEdge* edgeAt(const IrPtrVector* edges, uint32_t i) {
    return edges->get<DependenceEdge>(i);
}

// Whether `node` is one of the block's own nodes (not an external one).
bool isBlockNode(const DependenceGraph& graph, const ScheduleNode* node) {
    // A position in range is not enough, since an external node's position may coincide with a
    // block index; the slot must hold this very node. Nodes added by createNodeForInstruction pass
    // too, as their position is the index they are stored at.
    const int32_t position = node->position;
    return position >= 0 && static_cast<size_t>(position) < graph.nodes.size() &&
           graph.nodes[static_cast<size_t>(position)] == node;
}

// The issue group's list of operand-less nodes, made in the pass pool the
// first time it is needed.
IssueGroup& issueGroupWithList(ListScheduler& s) {
    if (s.issueGroup.list == nullptr) s.issueGroup.list = IrPtrVector::create(s.ctx, IR_POOL_PASS);
    return s.issueGroup;
}

bool inIssueGroup(const IssueGroup& group, const ScheduleNode* node) {
    for (const ScheduleNode* slot : group.slots)
        if (slot == node) return true;
    return group.list != nullptr && group.list->contains(node);
}

// Moves `node` to the end of `list`, out of whichever list held it.
void park(NodeList& list, ScheduleNode* node) {
    // A node is linked through its own prev and next fields and remembers its list, so it can be
    // in one list at a time. Appending it while still linked elsewhere would break the other list.
    leaveList(node);
    list.pushBack(node);
}

// Reads a value that a constant index load defines.
bool readsConstantIndexLoad(const ScheduleNode& node) {
    for (uint32_t p = 0; p < node.predecessors->size(); ++p) {
        const DependenceEdge* edge = edgeAt(node.predecessors, p);
        if (edge->kind == DEP_DATA && edge->from->instruction->isConstantIndexLoad()) return true;
    }
    return false;
}

int32_t sign(int64_t value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Per-block driver

void ListScheduler::scheduleBlock(Block& b) {
    block = &b;
    readOptions();
    // Must be known before the analysis, because isFetchClass reads it: when it is set, the whole
    // block counts as fetch class.
    otherFetches = secondaryModel != nullptr && secondaryModel->isOtherFetch() != 0;
    graph.setModels(model, secondaryModel);
    graph.setTarget(&target);
    graph.build(b);
    idleCycles = 0;
    // A block without nodes (phis, declarations and markers only; many of a
    // program with ifs) has no register to bind, no resource to take,
    // nothing to analyse and no cycle to fill: its instructions stay,
    // issuing together in its one cycle. Nothing is offered or committed,
    // so the ready lists stay empty and the secondary model, reset, is not
    // ready; the next block with nodes sets the register map and the
    // resource slots up afresh.
    if (graph.nodes.empty()) {
        resetCycleState();
        takeInstructionsOut(b);
        graph.release();
        return;
    }
    graph.buildRegisterGroups();
    // The map is made afresh first and the fixed inputs are entered into it next; the other way
    // round, the reset would wipe out their registers.
    resetRegisterMap(bindableRegisters(b));
    const int32_t fixedRegisterGroups = occupyFixedInputs();
    clearResourceSlots();
    analyseBlock(fixedRegisterGroups);
    arrangeOutputWrites();
    // Has to come after arrangeOutputWrites, which may use the unit model as scratch space and
    // leaves it in the middle of a trial cycle.
    resetCycleState();
    offerInitialCandidates();
    // The instructions must be out of the block before the first commit, because commitCycle skips
    // one that is still linked. Nodes issued while the initial candidates were offered are merely
    // in the issue group so far, so they are placed by runCycles.
    takeInstructionsOut(b);
    runCycles();
    revirtualiseLeftovers();
    checkEveryNodeIssued();
    if (secondaryModel->isReady()) {
        for (uint32_t s = 0; s < b.successorCount(); ++s)
            b.successor(s)->flags |= BLOCK_FLAG_EMIT_SERIAL;
    }
    releaseBlock();
}

const BitVector* ListScheduler::bindableRegisters(const Block& b) {
    // The registers the block may bind: the program's allocatable set less
    // the registers live out of the block.
    if (registerCount <= 0) return nullptr;
    // The bit set is kept from block to block and replaced when the register count differs. The
    // caller gets a pointer to this shared set, which the next block overwrites.
    const uint32_t bits = static_cast<uint32_t>(registerCount);
    if (blockRegisters == nullptr || blockRegisters->bitCount != bits) {
        blockRegisters =
            BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(bits)), bits);
    }
    if (program != nullptr && program->allocatableRegisters != nullptr) {
        blockRegisters->clear();
        blockRegisters->copyFrom(*program->allocatableRegisters);
    } else {
        blockRegisters->setAll();
    }
    // Fixed registers still read after the block are not the block's.
    if (b.liveOut != nullptr) {
        // The two sets may differ in length, so the shorter one bounds the walk. With registers 0
        // to 3 allocatable and register 1 live out, 0, 2 and 3 remain.
        const uint32_t words = std::min(blockRegisters->wordCount, b.liveOut->wordCount);
        for (uint32_t w = 0; w < words; ++w) blockRegisters->words()[w] &= ~b.liveOut->words()[w];
    }
    return blockRegisters;
}

int32_t ListScheduler::occupyFixedInputs() {
    // Values the block reads from fixed registers hold them from the start.
    const int32_t general = target.generalRegisterCount(nullptr, 0);
    int32_t fixedRegisterGroups = 0;
    for (ScheduleNode* external : graph.externalNodes) {
        IrInstruction& instruction = *external->instruction;
        if (!instruction.hasRegisterResult() ||
            (instruction.flags[0] & INSTR_FIXED_POSITION) == 0) {
            continue;
        }
        const int32_t reg = instruction.operand(0).number;
        RegisterGroup* group = external->group;
        ChannelFlags components = writtenOf(instruction);
        // The whole group is tied to the fixed register, not just this value: it gets the number,
        // counts as issued in cycle 0, before the block's first cycle, and has the components of
        // all its members occupied.
        if (group != nullptr) {
            group->lastNode = external;
            group->registerNumber = reg;
            group->firstIssueCycle = 0;
            components = group->channels();
        }
        if (reg >= 0 && reg < registerCount) {
            occupy(external, reg, writeMaskFromChannels(components));
            // The second range is numbered from the general register count, so its mark is
            // relative: with 100 general registers, register 102 raises it to 2.
            if (instruction.operand(0).kind == REGTYPE_RT) {
                highWaterSecondRange = std::max(highWaterSecondRange, reg - general);
            } else {
                highWaterGeneral = std::max(highWaterGeneral, reg);
            }
        }
        // Counted even when the register lies outside the map, since the number feeds the pressure
        // estimate rather than the map.
        ++fixedRegisterGroups;
    }
    return fixedRegisterGroups;
}

// Runs after analyseBlock, which sets packOutputs. Both treatments need the free-order option; the
// packing option takes precedence, and plain deferral is limited to pixel programs. Otherwise the
// count stays 0 and output writes compete like other nodes.
void ListScheduler::arrangeOutputWrites() {
    deferredCount = 0;
    const bool freeOrder = options.freeOrder;
    if (options.packOutputWrites && freeOrder) {
        packOutputWrites();
    } else if (packOutputs != 0 && freeOrder && program != nullptr &&
               program->shaderKind == SHADER_KIND_PIXEL) {
        deferOutputWrites();
    }
}

// Cycles count from 1, so that cycle 0 can stand for values already there on entry. The levels
// start at -1, below the lowest fetch level, so that fetches issued while the first candidates are
// offered already count towards the phase. The fetch phase set here is provisional:
// offerInitialCandidates decides it.
void ListScheduler::resetCycleState() {
    model->resetCycle();
    secondaryModel->reset();
    maxAluLevel = maxFetchLevel = phaseLevel = -1;
    cycle = 1;
    previousCycle = 0;
    aluPhaseStart = 0;
    phaseFetches = 0;
    fetchPhase = true;
    ldsConsumerX = ldsConsumerOther = nullptr;
    minAluOrder = minFetchOrder = NO_ORDER;
    clearIssueGroup();
}

void ListScheduler::offerInitialCandidates() {
    // Initial candidates, in node order. Issuing a unit-class-0 node may
    // make later nodes ready on the way; they are not offered twice.
    PoolVector<ScheduleNode*>& initial = initialScratch;
    initial.clear();
    for (ScheduleNode* node : graph.nodes)
        if (node->pendingPredecessors == 0) initial.push_back(node);
    for (ScheduleNode* node : initial) {
        if (isFetchClass(*node)) {
            maxFetchLevel = std::max(maxFetchLevel, node->fetchLevel);
            minFetchOrder = std::min(minFetchOrder, node->programOrder);
        } else {
            maxAluLevel = std::max(maxAluLevel, node->fetchLevel);
            minAluOrder = std::min(minAluOrder, node->programOrder);
        }
        // The list was gathered up front, and offering an earlier candidate can issue or queue
        // nodes further on; one that has a cycle or a list by now has been dealt with.
        if (node->issueCycle < 0 && node->list == nullptr) makeReady(node);
    }
    // Starts with fetches unless the ready ALU work lies more than one fetch level above them.
    // With ALU level 2 and fetch level 1 the test is 1 <= 1 and fetches go first; with ALU level 3
    // it fails and ALU work starts.
    fetchPhase = !fetchReady.empty() && maxAluLevel - 1 <= maxFetchLevel;
    if (fetchPhase) phaseLevel = maxFetchLevel;
}

void ListScheduler::takeInstructionsOut(Block& b) {
    // Markers and node-less instructions stay, the node-less ones issuing
    // together in the block's first cycle.
    IrInstruction* lastKept = nullptr;
    for (IrInstruction* instruction = b.beginMarker(); instruction != nullptr;) {
        // Read before the instruction is unlinked, since its link would no longer lead on through
        // the block.
        IrInstruction* next =
            instruction == b.endMarker() ? nullptr : IrInstruction::fromNode(instruction->next);
        if (instruction->isBlockMarker()) {
            instruction->flags[0] &= ~INSTR_SAME_CYCLE;
        } else if (scheduleNodeWord(*instruction) == 0) {
            instruction->flags[0] |= INSTR_SAME_CYCLE;
            lastKept = instruction;
        } else {
            // The cleared owner is also a marker: checkEveryNodeIssued takes a live instruction
            // without an owner and without an issue cycle as lost.
            instruction->unlink();
            instruction->owner = nullptr;
        }
        instruction = next;
    }
    // The flag means that the next instruction shares the cycle, so the last one kept must not
    // carry it; otherwise the first scheduled instruction would be drawn into this cycle.
    if (lastKept != nullptr) lastKept->flags[0] &= ~INSTR_SAME_CYCLE;
}

void ListScheduler::runCycles() {
    // Offering the candidates can already have issued the whole block, for example when no node
    // needs a unit. Then there is one cycle to commit and nothing to loop over.
    if (aluReady.empty() && fetchReady.empty() && waiting.empty() && deferredList.empty()) {
        commitCycle();
        clearIssueGroup();
        return;
    }
    const IrInstruction* committed = commitCycle();
    if (committed == nullptr && pseudoNodes.empty()) {
        // Here the deferred writes are the sole work left and have all become ready, so there is
        // nothing more to wait for. They lose their mark before being inserted, because
        // insertReady would send a marked node straight back to this list.
        if (aluReady.empty() && fetchReady.empty() && !deferredList.empty() &&
            static_cast<int32_t>(deferredList.size()) == deferredCount) {
            while (ScheduleNode* node = deferredList.popFront()) {
                node->deferred = 0;
                insertReady(node);
            }
        }
    } else {
        advanceCycle();
    }
    while (!scheduleStep()) {}
    // The last step ends by advancing, and re-offering nodes there may issue some into the new
    // cycle. They would stay out of the block without this commit.
    commitCycle();
    clearIssueGroup();
}

void ListScheduler::checkEveryNodeIssued() {
    // A node that never became ready (a cycle of constraints, or a rewrite
    // that lost it) would lose its instruction.
    for (const ScheduleNode* node : graph.nodes) {
        // Three conditions mark a loss: no issue cycle, still live, and in no block. A dead
        // instruction dropped on the way is neither live nor without an issue cycle, so it does
        // not fail the compile.
        const IrInstruction& instruction = *node->instruction;
        if (node->issueCycle < 0 && instruction.isLive() && instruction.owner == nullptr)
            ctx.fail(COMPILE_ERROR_SCHEDULE_LIMIT,
                     "no progress: an instruction never became ready");
    }
}

void ListScheduler::releaseBlock() {
    fetchReady.clear();
    aluReady.clear();
    waiting.clear();
    retryList.clear();
    pseudoNodes.clear();
    ldsQueue.clear();
    for (NodeList& list : splitLists) list.clear();
    deferredList.clear();
    constantIndexLoads.clear();
    // The records point at instructions of this block, so they must not be seen while the next one
    // is scheduled.
    cycleRecords.clear();
    ldsConsumerX = ldsConsumerOther = nullptr;
    clearIssueGroup();
    graph.release();
}

// ---------------------------------------------------------------------------
// Block analysis

// What the block analysis counts over the block's nodes.
struct BlockTally {
    // Bit r: the block fetches through resource r.
    uint32_t resources[8] = {};
    // Fetches per fetch level (levels 0 to 3).
    int32_t levelCounters[4] = {};
    // Taken over ALU nodes as well as fetches, so it can exceed the deepest level that has a
    // counter or a fetch of its own.
    int32_t largestLevel = 0;
    // A fetch depends on another fetch's result.
    bool dependentFetches = false;
    // Exports of the fetch class are counted in blockExports instead, so the two numbers do not
    // overlap.
    int32_t blockFetches = 0;
    int32_t blockExports = 0;
};

namespace {

// The fetch counts of levels 0 to `largestLevel` (at most 3), largest first.
void sortLevelCounts(const BlockTally& tally, int32_t counters[4]) {
    // An insertion sort over at most four numbers. Levels beyond the largest are not written, so
    // the caller passes zeros. Counts 3, 7, 0, 5 for levels 0 to 3 come out as 7, 5, 3, 0.
    const int32_t levels = std::min(tally.largestLevel, 3) + 1;
    for (int32_t l = 0; l < levels; ++l) counters[l] = tally.levelCounters[l];
    for (int32_t a = 1; a < levels; ++a)
        for (int32_t b = a; b > 0 && counters[b - 1] < counters[b]; --b)
            std::swap(counters[b - 1], counters[b]);
}

// The batch that spreads the fetches of the fullest levels (`counters`,
// largest first) over the `room` levels a shallow target still allows.
int32_t spreadFetchBatch(const int32_t counters[4], int32_t room) {
    // The batch is the fullest level divided by the room, rounded up, but no smaller than the
    // second level. With counts 7 and 3 and room 2, 7 / 2 gives 3, and 3 * 2 < 7 raises it to 4.
    // With 10, 6, 3 and room 3 the first result is 6; since 10 < 12, half the first level is tried
    // too, h is 5, and the batch becomes 5.
    const int32_t first = counters[0];
    const int32_t second = counters[1];
    const int32_t third = counters[2];
    if (room <= 1) return first;
    int32_t batch = std::max(first / room, second);
    if (batch * room < first) ++batch;
    if (room == 3 && first < 2 * second) {
        int32_t h = std::max(third, first / 2);
        if (2 * h < first) ++h;
        batch = std::min(batch, h);
    }
    return batch;
}

}  // namespace

// The model's counts are cleared first and refilled node by node, as estimateCycles reads them
// afterwards. The estimate is then set against the longest latency path: when the units need at
// least as many cycles as that path, the block is resource bound, which changes the order of tests
// in comparePriority. The fetch totals at the end add up over blocks, while the rest describes
// this block.
void ListScheduler::analyseBlock(int32_t fixedRegisterGroups) {
    const size_t count = graph.nodes.size();
    BlockTally tally;
    PoolVector<uint32_t> window(count, 0, ctx.memory(IR_POOL_PASS));
    model->vectorCount = model->scalarCount = model->eitherCount = 0;
    for (int32_t& c : model->componentWriteCount) c = 0;
    // Last node first: a node's successors have their heights and windows.
    for (size_t k = count; k-- > 0;) analyseNode(k, window, tally);

    cycleEstimate = model->estimateCycles();
    criticalPath = 0;
    for (const ScheduleNode* node : graph.nodes)
        criticalPath = std::max(criticalPath, node->height);
    resourceBound = cycleEstimate >= criticalPath;
    chooseFetchBatch(tally, fixedRegisterGroups);

    fetchCount += tally.blockFetches;
    exportFetchCount += tally.blockExports;
    packOutputs = model->packsOutputWrites();
}

void ListScheduler::analyseNode(size_t k, PoolVector<uint32_t>& window, BlockTally& tally) {
    ScheduleNode* node = graph.nodes[k];
    const int32_t i = static_cast<int32_t>(k);
    IrInstruction& instruction = *node->instruction;
    node->flexible = options.eitherUnit && model->mayUseEitherUnit(*node) ? 1 : 0;
    node->unitClass = model->unitClass(instruction);
    model->hook24();
    model->hook23();

    // The loaded register leaves the available set unless the target sets the keep flag; the taken
    // flag overrides that, so with both set the register is removed as well.
    if (instruction.category() == CATEGORY_INDEX_LOAD &&
        instruction.operand(0).kind == REGTYPE_TBI && availableRegisters != nullptr &&
        ((target.flags & TARGET_FLAG_KEEP_TBI_REGISTER) == 0 ||
         (target.flags & TARGET_FLAG_TBI_REGISTER_TAKEN) != 0)) {
        availableRegisters->reset(instruction.operandCompanionValue(0));
    }
    model->addToCounts(*node);

    // Height, pending counts and the window of later nodes it precedes.
    for (uint32_t e = 0; e < node->successors->size(); ++e) {
        const DependenceEdge* edge = edgeAt(node->successors, e);
        ScheduleNode* successor = edge->to;
        // Counted per edge, so two edges between the same nodes count twice; releaseSuccessors
        // takes them off per edge in the same way.
        ++successor->pendingPredecessors;
        node->height = std::max(node->height, successor->height + edge->latency);
        const int32_t distance = successor->position - i;
        if (distance > 0 && isBlockNode(graph, successor)) {
            // Bit u of a window stands for the node u + 1 positions later. For node 4 with
            // successor 6 the distance is 2: bit 1 marks node 6 itself, and the successor's bit 0,
            // which is node 7 seen from node 6, moves to bit 2, which is node 7 seen from node 4.
            window[k] |= shiftWindow(window[static_cast<size_t>(successor->position)], distance) |
                         shiftWindow(1u, distance - 1);
        }
    }

    tally.largestLevel = std::max(tally.largestLevel, node->fetchLevel);
    const int32_t depthLimit = target.schedulingDepthLimit;
    if (depthLimit > 0 && tally.largestLevel >= depthLimit)
        ctx.fail(COMPILE_ERROR_SCHEDULE_LIMIT, "fetch chain deeper than the target allows");

    const bool fetch = isFetchClass(*node);
    if (fetch) tallyFetch(*node, tally);
    node->programOrder = i;
    const bool vertexProgram = program != nullptr && program->shaderKind == SHADER_KIND_VERTEX;
    // Marks the seeds of criticality. The predecessor loop below hands the mark on to whatever the
    // node reads, so in this backward walk it reaches the whole chain of data definitions.
    if ((!options.positionAllocationOrder && vertexProgram &&
         (instruction.flags[0] & INSTR_NEEDED) != 0) ||
        writesKnRegister(instruction)) {
        node->critical = 1;
    }

    // The values it reads: their uses, criticality and fetch level.
    for (uint32_t p = 0; p < node->predecessors->size(); ++p) {
        const DependenceEdge* edge = edgeAt(node->predecessors, p);
        if (edge->kind != DEP_DATA) continue;
        ScheduleNode* from = edge->from;
        for (int32_t c = 0; c < 4; ++c) from->remainingUses[c] += edge->carries(c) ? 1 : 0;
        from->critical = from->critical | node->critical;
        // A fetch puts its sources one level above itself, while an ALU node passes its level on
        // unchanged. If fetch C feeds ALU node A and A feeds fetch B, then B has level 0 and both
        // A and C have level 1. In a block of other fetches the levels stay flat.
        const bool deeper = fetch && !otherFetches;
        from->fetchLevel = std::max(from->fetchLevel, node->fetchLevel + (deeper ? 1 : 0));
    }

    // The set bits of the window, nearest first.
    const size_t count = graph.nodes.size();
    // Clearing the lowest set bit on each round visits just the set positions. A flexible node is
    // counted apart from its present unit class, since it could go to either unit.
    for (uint32_t bits = window[k]; bits != 0; bits &= bits - 1) {
        const int32_t u = std::countr_zero(bits);
        const size_t position = k + static_cast<size_t>(u) + 1;
        if (position >= count) break;
        const ScheduleNode* later = graph.nodes[position];
        if (later->flexible != 0) {
            ++node->laterFlexible;
        } else if (later->unitClass == UNIT_VECTOR) {
            ++node->laterVector;
        } else if (later->unitClass == UNIT_SCALAR) {
            ++node->laterScalar;
        }
    }
}

void ListScheduler::tallyFetch(const ScheduleNode& node, BlockTally& tally) {
    const IrInstruction& instruction = *node.instruction;
    if (node.fetchLevel < 4) ++tally.levelCounters[node.fetchLevel];
    if (node.fetchLevel > 0) tally.dependentFetches = true;
    if (isExport(instruction)) {
        ++tally.blockExports;
    } else {
        ++tally.blockFetches;
    }
    const uint32_t category = instruction.category();
    if (category == 20 || category == 36 || category == 37) {
        // A negative number means that no resource is recorded, and 255 is the last that fits the
        // eight words. Resource 37 sets bit 5 of word 1.
        const int32_t resource = static_cast<int32_t>(instruction.perChannel[1]);
        if (resource > 255) ctx.fail(COMPILE_ERROR_INDEX_LIMIT, "fetch resource number above 255");
        if (resource >= 0) tally.resources[resource / 32] |= 1u << (resource % 32);
    }
}

void ListScheduler::chooseFetchBatch(const BlockTally& tally, int32_t fixedRegisterGroups) {
    const int32_t depthLimit = target.schedulingDepthLimit;
    // With no limit, or one of five levels or more, the target names the batch, and the model's
    // own batch replaces it under high pressure.
    if (depthLimit >= 5 || depthLimit <= 0) {
        fetchBatch = target.schedulerFetchBatch(nullptr, nullptr);
        int32_t largestCounter = 0;
        for (int32_t c : tally.levelCounters) largestCounter = std::max(largestCounter, c);
        highPressure =
            model->isHighPressure(largestCounter, criticalPath, cycleEstimate, fixedRegisterGroups,
                                  tally.blockFetches, settings.highPressure);
        if (highPressure) fetchBatch = model->fetchBatchSize();
        return;
    }
    // A shallow target: spread the fetches of each level over the levels
    // still allowed.
    int32_t counters[4] = {};
    sortLevelCounts(tally, counters);
    // The room is what is left of the depth limit above the deepest level in use; a limit of 4
    // with largest level 1 leaves 3.
    fetchBatch = spreadFetchBatch(counters, depthLimit - tally.largestLevel);
    highPressure =
        model->isHighPressure(counters[0], criticalPath, cycleEstimate, fixedRegisterGroups,
                              tally.blockFetches, settings.highPressure);
    int32_t distinct = 0;
    for (uint32_t word : tally.resources) distinct += std::popcount(word);
    // The computed batch counts when registers are short, or when dependent fetches go through
    // more than six distinct resources. Otherwise it is raised to at least 1024, so that
    // updateFetchPhase in practice stays in the fetch phase for as long as fetches are ready.
    if (highPressure || (tally.dependentFetches && distinct > 6)) {
        fetchBatch = std::max(fetchBatch, 1);
    } else {
        fetchBatch = std::max(fetchBatch, 1024);
    }
}

// ---------------------------------------------------------------------------
// Priority

int32_t ListScheduler::registerDelta(ScheduleNode* node) {
    // The result is components written minus components freed, so a negative value means the node
    // relieves register pressure. Writing one component while being the last reader of two gives
    // -1, which makeReady turns into a gain of 1.
    const IrInstruction& instruction = *node->instruction;
    int32_t delta = 0;
    if (instruction.hasRegisterResult()) {
        // One byte of 1 per written component: their sum is the count.
        delta = static_cast<int32_t>((writtenOf(instruction) * 0x01010101u) >> 24);
    }
    // A component of a register value is freed when this node's reads of
    // it are its last remaining uses: with k data edges from one node
    // carrying component c and r uses left, counting the k reads off
    // reaches 0 exactly when 1 <= r <= k. Each definition is looked at once,
    // from its first edge.
    const IrPtrVector* edges = node->predecessors;
    const uint32_t count = edges->size();
    for (uint32_t p = 0; p < count; ++p) {
        const DependenceEdge* edge = edgeAt(edges, p);
        if (edge->kind != DEP_DATA) continue;
        const ScheduleNode* from = edge->from;
        bool counted = false;
        for (uint32_t q = 0; q < p && !counted; ++q) {
            const DependenceEdge* earlier = edgeAt(edges, q);
            counted = earlier->kind == DEP_DATA && earlier->from == from;
        }
        if (counted || !from->instruction->hasRegisterResult()) continue;
        int32_t reads[4] = {};
        for (uint32_t q = p; q < count; ++q) {
            const DependenceEdge* later = edgeAt(edges, q);
            if (later->kind != DEP_DATA || later->from != from) continue;
            for (int32_t c = 0; c < 4; ++c) reads[c] += later->carries(c) ? 1 : 0;
        }
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t left = from->remainingUses[c];
            if (reads[c] > 0 && left >= 1 && left <= reads[c]) --delta;
        }
    }
    return delta;
}

int32_t ListScheduler::comparePriority(const ScheduleNode* a, const ScheduleNode* b) const {
    // A positive answer puts `a` first. Differences are taken in 64 bits so that two far-apart
    // 32-bit values cannot overflow. Under high pressure just register gain and program order
    // count. Otherwise critical nodes lead, and the tests that follow depend on whether units or
    // latencies limit the block. A tie of 0 is possible, because a node made during scheduling
    // copies the program order of the one it came from.
    auto larger = [](int64_t x, int64_t y) { return sign(x - y); };
    const int32_t byOrder = larger(b->programOrder, a->programOrder);
    if (highPressure) {
        if (a->registerGain != b->registerGain) return larger(a->registerGain, b->registerGain);
        return byOrder;
    }
    if (a->critical != b->critical) return a->critical != 0 ? 1 : -1;
    int32_t r = 0;
    if (resourceBound) {
        if ((r = larger(model->priorityEstimateB(*a), model->priorityEstimateB(*b))) != 0) return r;
        if ((r = larger(a->fetchLevel, b->fetchLevel)) != 0) return r;
        if ((r = larger(a->height, b->height)) != 0) return r;
        if ((r = larger(a->registerGain, b->registerGain)) != 0) return r;
        return byOrder;
    }
    if ((r = larger(a->height, b->height)) != 0) return r;
    if (a->flexible != b->flexible) return a->flexible == 0 ? 1 : -1;
    if ((r = larger(model->priorityEstimateA(*a), model->priorityEstimateA(*b))) != 0) return r;
    if ((r = larger(a->fetchLevel, b->fetchLevel)) != 0) return r;
    if ((r = larger(a->registerGain, b->registerGain)) != 0) return r;
    return byOrder;
}

// ---------------------------------------------------------------------------
// Ready lists

void ListScheduler::makeReady(ScheduleNode* node) {
    leaveList(node);
    if (model->rereadsUnitWhenReady(*node) != 0) {
        const int32_t unit = model->unitClass(*node->instruction);
        const uint8_t flexible = options.eitherUnit && model->mayUseEitherUnit(*node) ? 1 : 0;
        if (unit != node->unitClass || flexible != node->flexible) {
            // The counts are kept by unit class and flexibility, so the node is taken off under
            // its old values and added back under the new ones. Changing the fields first would
            // take it off the wrong count.
            model->removeFromCounts(*node);
            node->unitClass = unit;
            node->flexible = flexible;
            model->addToCounts(*node);
        }
    }
    // Measured at the moment the node becomes ready and clamped at 0, so nodes that add pressure
    // are all alike to comparePriority.
    node->registerGain = std::max(0, -registerDelta(node));
    if (isIssuable(node)) {
        insertReady(node);
    } else {
        waiting.pushBack(node);
    }
}

int32_t ListScheduler::queueSourceIndex(const IrInstruction& instruction) const {
    return ldsQueueInUse ? instruction.ldsQueueSourceIndex() : 0;
}

bool ListScheduler::isIssuable(const ScheduleNode* node) const {
    if (cycle < node->readyCycle) return false;
    const IrInstruction& instruction = *node->instruction;
    const int32_t queueSource = queueSourceIndex(instruction);
    // The queue hands out values in order, so a reader can issue just when the read it wants is at
    // the head. With an empty queue it waits.
    if (queueSource > 0) {
        const ScheduleNode* head = ldsQueue.front();
        if (head == nullptr || head->instruction != instruction.operand(queueSource).definition)
            return false;
    }
    if (isFetchClass(*node)) {
        for (uint32_t p = 0; p < node->predecessors->size(); ++p) {
            const DependenceEdge* edge = edgeAt(node->predecessors, p);
            const ScheduleNode* from = edge->from;
            // A fetch may not use the result of a fetch issued since the last ALU phase began.
            // With aluPhaseStart at 10, a source fetched in cycle 12 blocks its reader; once a new
            // ALU phase starts at cycle 15, 12 lies before it and the reader may go.
            if (edge->kind == DEP_DATA && edge->fromFetch != 0 && isBlockNode(graph, from) &&
                isFetchClass(*from) && from->issueCycle >= aluPhaseStart) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// Sorted insertion from the tail: `node` goes behind the nearest element
// that it does not beat, so equal nodes keep their arrival order.
void insertByPriority(const ListScheduler& s, NodeList& list, ScheduleNode* node) {
    ScheduleNode* position = list.back();
    while (position != nullptr && s.comparePriority(node, position) > 0) position = position->prev;
    list.insertAfter(position, node);
}

}  // namespace

void ListScheduler::insertReady(ScheduleNode* node) {
    leaveList(node);
    // Deferred output writes are kept out of the ready lists altogether, so they do not compete
    // until the deferred list is released as a whole.
    if (node->deferred != 0) {
        deferredList.pushBack(node);
        return;
    }
    IrInstruction& instruction = *node->instruction;
    // Dead means that the result lives in a register, is not needed outside the block or marked to
    // be kept, and has no uses left in its four components. Such a node is dropped rather than
    // given a place in a cycle.
    bool dead = instruction.hasRegisterResult() &&
                (instruction.flags[0] & (INSTR_CROSSES_BLOCK | INSTR_KEEP)) == 0;
    for (int32_t c = 0; c < 4 && dead; ++c) dead = node->remainingUses[c] <= 0;
    if (isFetchClass(*node)) {
        if (dead) {
            issueDeadNode(node);
        } else {
            insertByPriority(*this, fetchReady, node);
        }
        return;
    }
    const bool resourceIndexLoad = instruction.isResourceIndexLoad();
    if (node->unitClass != UNIT_NONE || resourceIndexLoad) {
        if (dead) {
            issueDeadNode(node);
            return;
        }
        if (resourceIndexLoad && model->assignsIndexSlotsWhenReady() != 0 &&
            assignIndexSlot(node, true)) {
            // A shared slot drops the load (it has issued dead already).
            if (node->issueCycle < 0) issueNode(node);
            return;
        }
        const int32_t queueSource = queueSourceIndex(instruction);
        if (queueSource > 0) {
            // The low byte of the selector names the component read first; 0 is x. takeLdsConsumer
            // tries that consumer ahead of the other one.
            if ((instruction.operand(queueSource).selector & 0xffu) == 0) {
                ldsConsumerX = node;
            } else {
                ldsConsumerOther = node;
            }
        }
        insertByPriority(*this, aluReady, node);
        return;
    }
    // Neither a fetch nor in need of a unit, so no later cycle would suit it better: it issues at
    // once, which may in turn make its successors ready before this call returns.
    issueNode(node);
}

// ---------------------------------------------------------------------------
// Issue

namespace {

// False when the instruction has more sources than the shape holds.
bool shapeOf(const ScheduleNode& node, const SecondaryModel* secondary, OccupantShape* shape) {
    const IrInstruction& instruction = *node.instruction;
    // A shape has room for the destination and three sources. Instructions beyond that are not
    // remembered, and the caller plays the try out in full instead.
    if (instruction.srcCount < 0 || instruction.srcCount > 3) return false;
    *shape = OccupantShape{};
    shape->descriptor = instruction.descriptor;
    shape->srcCount = instruction.srcCount;
    shape->dstCount = instruction.dstCount;
    shape->flags = instruction.flags[0];
    shape->unitClass = node.unitClass;
    shape->flexible = node.flexible;
    shape->predecessors = node.predecessors != nullptr ? node.predecessors->size() : 0;
    shape->fetchLatency = secondary != nullptr ? secondary->latency : 0;
    for (int32_t i = 0; i <= instruction.srcCount; ++i) {
        const IrOperand& operand = instruction.operand(i);
        shape->registers[i] = operand.reg;
        shape->definitions[i] = operand.definition;
        shape->numbers[i] = operand.number;
        shape->kinds[i] = operand.kind;
        shape->selectors[i] = operand.selector;
        shape->modifiers[i] = operand.modifiers;
    }
    return true;
}

}  // namespace

// Option 49: when the cycle holds one instruction that may use either unit,
// it moves to its other unit if that lets `node` join the cycle; otherwise
// the cycle is put back as it was.
bool ListScheduler::reissueSingleOccupant(ScheduleNode* node) {
    ScheduleNode* occupant = nullptr;
    int32_t occupants = 0;
    uint32_t slotIndex = 0;
    for (uint32_t k = 0; k < ISSUE_SLOTS; ++k) {
        if (issueGroup.slots[k] != nullptr) {
            occupant = issueGroup.slots[k];
            slotIndex = k;
            ++occupants;
        }
    }
    // Nodes in the list share the cycle but sit in no slot, so they count as occupants without
    // being movable. One slot node plus one list node makes two, and the attempt ends.
    if (issueGroup.list != nullptr) occupants += static_cast<int32_t>(issueGroup.list->size());
    if (occupants != 1 || occupant == nullptr || occupant->flexible == 0 ||
        !model->mayUseEitherUnit(*occupant)) {
        return false;
    }
    // The composite model's cycle can be saved and restored: a try that
    // would replay the last undone one needs only the question about `node`.
    CompositeModel* composite =
        model->isComposite() ? static_cast<CompositeModel*>(model) : nullptr;
    OccupantShape shape;
    const SecondaryModel* secondary = composite != nullptr && composite->target != nullptr
                                          ? composite->target->secondaryModel
                                          : nullptr;
    const bool shaped = composite != nullptr && shapeOf(*occupant, secondary, &shape);
    OccupantMove& last = lastOccupantMove;
    // Reusable when the block, cycle, occupant, slot, operands and model state are those of the
    // last undone try, because the model would then take the same steps again. A remembered
    // failure to move answers at once; otherwise `node` is tested against the remembered moved
    // state, and the real state is put back before the answer is used.
    if (shaped && last.valid && last.block == block && last.cycle == cycle &&
        last.occupant == occupant && last.slot == slotIndex && last.shape == shape &&
        composite->cycleState() == last.after) {
        if (!last.movable) return false;
        composite->setCycleState(last.moved);
        const bool fits = model->canIssue(*node->instruction);
        composite->setCycleState(last.after);
        if (!fits) return false;
        // The occupant moves: play the try out.
    }
    last.valid = false;

    // The occupant leaves its slot and the model's cycle is emptied together, so that issuing it
    // again does not find its own earlier reservation in the way.
    for (ScheduleNode*& slot : issueGroup.slots)
        if (slot == occupant) slot = nullptr;
    model->resetCycle();
    bool movable = false;
    CompositeModel::CycleState moved;
    if (model->tryScalarIssue(*occupant, cycle)) {
        model->issue(*occupant->instruction);
        if (model->canIssue(*node->instruction)) {
            joinIssueGroup(occupant);
            return true;
        }
        movable = true;
        if (composite != nullptr) moved = composite->cycleState();
        // Back to the unit it had.
        model->resetCycle();
        // The counts follow the unit class, so the occupant comes off them before it is assigned a
        // unit again and goes back on afterwards.
        model->removeFromCounts(*occupant);
        model->assignUnit(*occupant);
        model->addToCounts(*occupant);
    }
    model->issue(*occupant->instruction);
    joinIssueGroup(occupant);

    // Kept only when the try left the occupant as it found it, in the slot
    // it had.
    OccupantShape after;
    // The try is remembered when putting the occupant back changed neither its operands nor its
    // slot; otherwise a later replay would start from a different state.
    if (shaped && shapeOf(*occupant, secondary, &after) && after == shape &&
        issueGroup.slots[slotIndex] == occupant) {
        last.valid = true;
        last.block = block;
        last.cycle = cycle;
        last.occupant = occupant;
        last.slot = slotIndex;
        last.movable = movable;
        last.after = composite->cycleState();
        last.moved = moved;
        last.shape = shape;
    }
    return false;
}

void ListScheduler::joinIssueGroup(ScheduleNode* node) {
    IssueGroup& group = issueGroupWithList(*this);
    // The slots are copied because collectPair may rearrange them. If pairing `node` replaces an
    // earlier occupant, the loop below finds that occupant missing and adds it to the list, so it
    // is still committed in this cycle.
    ScheduleNode* before[ISSUE_SLOTS];
    std::copy(std::begin(group.slots), std::end(group.slots), before);
    model->collectPair(*node, group);
    // A node that the model's pairing pushed out of the slots (or never
    // placed) still issues in this cycle: it joins the group's list.
    for (ScheduleNode* earlier : before)
        if (earlier != nullptr && !inIssueGroup(group, earlier)) group.list->push(earlier);
    if (!inIssueGroup(group, node)) group.list->push(node);
}

void ListScheduler::issueNode(ScheduleNode* node) {
    leaveList(node);
    IrInstruction& instruction = *node->instruction;
    // Pseudo instructions take no place in the issue group. They wait in their own list and enter
    // the block when a reader is committed or when scheduleStep turns one into an instruction.
    if (isPseudo(instruction)) {
        pseudoNodes.pushBack(node);
    } else if (instruction.isConstantIndexLoad()) {
        const int32_t reg = instruction.operand(0).number;
        if (reg >= 0 && static_cast<size_t>(reg) < constantIndexUse.size())
            ++constantIndexUse[static_cast<size_t>(reg)];
        insertByPriority(*this, constantIndexLoads, node);
    } else {
        joinIssueGroup(node);
    }
    // Set before the successors are released, as releaseSuccessors computes their ready cycles
    // from it.
    node->readyCycle = node->issueCycle = cycle;
    model->issue(instruction);
    model->removeFromCounts(*node);
    secondaryModel->issue(*node);
    // A node can be in one list, so an operation that was put into another list above is not
    // queued here.
    if (isLdsOperation(instruction) && node->list == nullptr) ldsQueue.pushBack(node);
    onIssueBookkeeping(node);
    if (target.managesIndexRegisterSlots() != 0 && (instruction.flags[0] & INSTR_WAITS) != 0)
        completeSlots();
    // May recurse: a successor that needs no unit issues within this call. What the node itself
    // records has to be in place by now.
    releaseSuccessors(node);
    if (isFetchClass(*node) && node->fetchLevel >= phaseLevel) ++phaseFetches;
    ++issuedCount;
}

namespace {

// A value dropped as dead may still be named by sources that select none of
// its components, or by readers that compute nothing (a move that writes
// nothing reads nothing): they carry no dependence and no use, so nothing
// kept the value for them. They stop naming it; a source that selects a
// component of a reader that computes something keeps its definition.
void forgetUnreadSources(IrInstruction& dropped, const PoolVector<ScheduleNode*>& nodes,
                         IrContext& ctx) {
    PoolVector<IrInstruction*> readers(ctx.memory(IR_POOL_PASS));
    // Readers are gathered first, without duplicates, so that the use list is not being walked
    // while sources are relinked.
    auto note = [&](IrInstruction* reader) {
        if (reader != nullptr && reader != &dropped &&
            std::find(readers.begin(), readers.end(), reader) == readers.end())
            readers.push_back(reader);
    };
    if (dropped.uses != nullptr)
        for (uint32_t u = 0; u < dropped.uses->size(); ++u)
            note(dropped.uses->get<IrInstruction>(u));
    for (ScheduleNode* node : nodes) note(node->instruction);
    for (IrInstruction* reader : readers) {
        if (!reader->isLive()) continue;
        // When a reader has a previous value, that is its last source, and it is left as it is.
        const int32_t sources =
            reader->hasPreviousValue() ? reader->srcCount - 1 : reader->srcCount;
        for (int32_t i = 1; i <= sources; ++i) {
            const IrOperand& operand = reader->operand(i);
            if (operand.definition == &dropped &&
                (readComponents(operand.selector) == 0 || computesNothing(*reader)))
                relinkSource(*reader, i, nullptr, ctx);
        }
    }
}

}  // namespace

// The node counts as issued, so its successors are released and the watchdog sees progress, but it
// is not reported to the models as issued and joins no issue group. The cycle's units therefore
// remain free for others.
void ListScheduler::issueDeadNode(ScheduleNode* node) {
    leaveList(node);
    node->readyCycle = node->issueCycle = cycle;
    model->removeFromCounts(*node);
    // The result is never read: the instruction is dropped (it is out of
    // the block already) and gives up its uses.
    forgetUnreadSources(*node->instruction, graph.nodes, ctx);
    node->instruction->remove(ctx);
    onIssueBookkeeping(node);
    releaseSuccessors(node);
    if (isFetchClass(*node) && node->fetchLevel >= phaseLevel) ++phaseFetches;
    ++issuedCount;
}

void ListScheduler::releaseSuccessors(ScheduleNode* node) {
    for (uint32_t e = 0; e < node->successors->size(); ++e) {
        const DependenceEdge* edge = edgeAt(node->successors, e);
        ScheduleNode* successor = edge->to;
        --successor->pendingPredecessors;
        // The latest of the predecessors decides: issued in cycle 5 with latency 3, an edge allows
        // cycle 8 at the earliest, whatever lower value stood there before. A successor that has
        // already issued is not offered again.
        successor->readyCycle = std::max(successor->readyCycle, edge->latency + node->issueCycle);
        if (successor->pendingPredecessors == 0 && successor->issueCycle < 0) makeReady(successor);
    }
}

// ---------------------------------------------------------------------------
// Choosing

inline ScheduleNode* ListScheduler::takeLdsConsumer() {
    // Without a program that reads the LDS queue there is never a consumer.
    if (ldsConsumerX == nullptr && ldsConsumerOther == nullptr) return nullptr;
    // A consumer of the LDS queue's head goes first (x before the others).
    for (ScheduleNode** consumer : {&ldsConsumerX, &ldsConsumerOther}) {
        ScheduleNode* node = *consumer;
        // The consumer was noted when it became ready and may since have issued or been parked, so
        // it is taken just while it is in the ALU ready list.
        if (node == nullptr || node->issueCycle >= 0 || node->list != &aluReady) continue;
        if (consumer == &ldsConsumerOther) {
            const IrInstruction& instruction = *node->instruction;
            const bool accepted =
                model->isCycleEmpty() || model->canIssue(instruction) ||
                (model->mayUseEitherUnit(*node) && model->takesEitherUnitPair() != 0);
            if (!accepted) continue;
        }
        if (!isGroupRegisterFree(node)) splitOffCopy(node);
        return node;
    }
    return nullptr;
}

bool ListScheduler::resourcesAllowIssue(ScheduleNode* node, bool& sawConstantIndexUsers) {
    const IrInstruction& instruction = *node->instruction;
    // The flag is set before the windows are tested, because chooseNext must know that such
    // readers exist even when none of them fits.
    if (readsConstantIndexLoad(*node)) {
        sawConstantIndexUsers = true;
        if (!constantWindowsFit(node)) {
            park(retryList, node);
            return false;
        }
    }
    if (isLdsOperation(instruction)) {
        if (instruction.opcode() == OP_LDS_READ_PAIRED && pairLdsRead(node)) {
            leaveList(node);
            return false;
        }
        // An operation may join a queue of six and make it seven; at seven it is parked and tried
        // again in a later cycle.
        if (ldsQueue.size() > 6) {
            park(retryList, node);
            return false;
        }
    }
    if (!secondaryModel->canIssue(instruction)) {
        park(retryList, node);
        return false;
    }
    return true;
}

// Matters just when the last node of the register group issued in this very cycle, since both then
// write one register together. SKIP leaves the node in the ready list, while RETRY parks it for
// the next cycle.
GroupFit ListScheduler::fitGroupInCycle(ScheduleNode* node) {
    IrInstruction& instruction = *node->instruction;
    IrOperand& destination = instruction.operand(0);
    const RegisterGroup* group = node->group;
    const ScheduleNode* member = group != nullptr ? group->lastNode : nullptr;
    if (member == nullptr || member->issueCycle != cycle) return GroupFit::FITS;
    const uint32_t memberKind = member->instruction->operand(0).kind;
    if (memberKind != destination.kind) {
        // Both writes must name the same kind of register. An RT destination gives way to a member
        // of another kind and takes its own id as number; the opposite change is made when the
        // member is RT or the value crosses the block.
        if (destination.kind == REGTYPE_RT) {
            destination.number = instruction.id;
            destination.kind = REGTYPE_R;
        } else if ((instruction.flags[0] & INSTR_CROSSES_BLOCK) == 0 && memberKind != REGTYPE_RT) {
            return GroupFit::SKIP;
        } else {
            destination.number = instruction.id;
            destination.kind = REGTYPE_RT;
        }
    }
    // The four mask bytes are read as one word so that the overlap takes one AND. If the cycle has
    // written x and y of the register, a write of y is retried later and a write of z fits.
    uint32_t cycleMask;
    std::memcpy(&cycleMask, group->cycleWriteMask, sizeof cycleMask);
    if ((writtenChannels(cycleMask) & writtenOf(instruction)) != 0) return GroupFit::RETRY;
    return GroupFit::FITS;
}

inline void ListScheduler::unbindWithoutFreeRegister(ScheduleNode* node) {
    IrInstruction& instruction = *node->instruction;
    IrOperand& destination = instruction.operand(0);
    const RegisterGroup* group = node->group;
    // Leaves alone what already has a register through its group, is not RT, has been split, is
    // fixed in place or is needed beyond the block. In those cases the destination cannot simply
    // become a plain R value.
    if (!options.registers || (group != nullptr && group->registerNumber >= 0) ||
        destination.kind != REGTYPE_RT || node->scalarSplit != 0 ||
        (instruction.flags[0] & (INSTR_FIXED_POSITION | INSTR_CROSSES_BLOCK)) != 0) {
        return;
    }
    // Asks for all four components unless the target allows them to be remapped; then the ones
    // written by the group, or by this instruction alone, are enough.
    ChannelFlags mask = 0x01010101u;
    if (target.isComponentRemapAllowed(&instruction, 0) != 0) {
        if (group != nullptr) {
            mask = group->channels();
        } else {
            mask = writtenOf(instruction);
        }
    }
    const int32_t general = target.generalRegisterCount(nullptr, 0);
    const int32_t found = findFreeRegister(1, mask);
    // Four registers past the general range are still accepted: with 100 general registers, 103
    // keeps the RT destination and 104 gives it up.
    if (found < 0 || found >= general + 4) {
        destination.number = instruction.id;
        destination.kind = REGTYPE_R;
        if (node->unitClass == UNIT_SCALAR && node->flexible != 0) {
            model->removeFromCounts(*node);
            model->assignUnit(*node);
            model->addToCounts(*node);
        }
    }
}

ScheduleNode* ListScheduler::tryIssueUnpaired(ScheduleNode* node) {
    const bool eitherUnit = options.eitherUnit;
    if (model->canIssue(*node->instruction)) return node;
    // In an empty cycle nothing else is in the way, so waiting would not help. A constant read is
    // split off if possible, and otherwise the node issues regardless, which keeps the block
    // moving.
    if (model->isCycleEmpty()) {
        ScheduleNode* copy = splitConstantRead(node);
        return copy != nullptr ? copy : node;
    }
    if (eitherUnit && model->mayUseEitherUnit(*node) && model->tryScalarIssue(*node, cycle))
        return node;
    if (eitherUnit && reissueSingleOccupant(node)) return node;
    return nullptr;
}

ScheduleNode* ListScheduler::tryIssuePaired(ScheduleNode* node) {
    const IrInstruction& instruction = *node->instruction;
    if (ScheduleNode* paired = tryPairSameCycleSource(node)) return paired;
    // For a node that may use either unit the pair question alone decides; a refusal does not fall
    // through to canIssue or to the split.
    if (options.eitherUnit && model->mayUseEitherUnit(*node)) {
        if (model->takesEitherUnitPair() != 0) return node;
    } else if (model->canIssue(instruction)) {
        return node;
    } else if (opcodePropertyWord4(instruction.opcode(), ctx) == 3 && options.scalarSplit &&
               (instruction.flags[0] & INSTR_NEEDED) == 0 &&
               model->isScalarPairCandidate(instruction)) {
        ScheduleNode* split = splitForScalarUnit(node, 1);
        if (split != nullptr) {
            // After the split the node may depend on its own part. It then leaves the ready list
            // and comes back through releaseSuccessors when that part issues.
            if (node->pendingPredecessors > 0) leaveList(node);
            return split;
        }
    }
    return nullptr;
}

void ListScheduler::parkRefused(ScheduleNode* node) {
    const IrInstruction& instruction = *node->instruction;
    // Candidates for the scalar unit get a second chance at the end of this same cycle, when
    // scheduleStep tries to split them; the others wait for the next cycle.
    if (options.scalarSplit && (instruction.flags[0] & INSTR_NEEDED) == 0 && !fetchPhase &&
        model->isScalarPairCandidate(instruction)) {
        park(splitLists[0], node);
    } else {
        park(retryList, node);
    }
}

ScheduleNode* ListScheduler::chooseNext(int32_t orderLimit) {
    if (ScheduleNode* consumer = takeLdsConsumer()) return consumer;

    const bool highPressureScan = !fetchPhase && highPressure;
    NodeList& list = fetchPhase ? fetchReady : aluReady;
    const bool pairingTarget = (target.flags & TARGET_FLAG_SCHEDULER_HINTS) != 0;
    bool sawResourceIndexLoads = false;
    bool sawConstantIndexUsers = false;
    bool fitFound = false;
    bool reachedGroupChecks = false;

    // Each node in priority order passes the resource checks, its group's
    // checks and the unit's; one that cannot issue in this cycle leaves the
    // scan. The scan ends where a rewrite took the next node out of the list.
    for (ScheduleNode* node = list.front(); node != nullptr && node->list == &list;) {
        // Fetched before the checks, because they may park the node and overwrite its link.
        ScheduleNode* next = node->next;
        // Stopping is right, not just skipping: under high pressure the list runs by falling gain
        // and then by rising program order, so the nodes behind this one also have no gain and lie
        // even further ahead.
        if (highPressureScan && node->registerGain < 1 && node->programOrder > orderLimit) break;

        if (node->instruction->isResourceIndexLoad()) {
            sawResourceIndexLoads = true;
            if (assignIndexSlot(node, false)) {
                // A shared slot dropped the load; a new filler leaves it to us.
                if (node->issueCycle < 0) return node;
            } else {
                park(retryList, node);
            }
            node = next;
            continue;
        }
        if (!resourcesAllowIssue(node, sawConstantIndexUsers)) {
            node = next;
            continue;
        }
        fitFound = true;
        // The node stays in the ready list here, unlike after a failed resource check. That is
        // what leaves the list non-empty for regroupNode when no node got as far as the group
        // checks.
        if (!isGroupRegisterFree(node)) {
            node = next;
            continue;
        }

        reachedGroupChecks = true;
        const GroupFit fit = fitGroupInCycle(node);
        if (fit != GroupFit::FITS) {
            if (fit == GroupFit::RETRY) park(retryList, node);
            node = next;
            continue;
        }
        unbindWithoutFreeRegister(node);

        ScheduleNode* chosen = pairingTarget ? tryIssuePaired(node) : tryIssueUnpaired(node);
        if (chosen != nullptr) return chosen;
        parkRefused(node);
        node = next;
    }

    // Nothing fits: index loads fall back to a slot, constant reads to the
    // past cycles; a blocked group is broken up.
    if (!fetchPhase && (sawResourceIndexLoads || sawConstantIndexUsers) && !fitFound &&
        waiting.empty() && isIssueGroupEmpty()) {
        if (sawResourceIndexLoads) return indexSlotFallback();
        if (!cycleRecords.empty()) placeInPastCycles(2);
        model->afterPastCyclePlacement();
        return nullptr;
    }
    if (!list.empty() && !reachedGroupChecks) return regroupNode(orderLimit);
    return nullptr;
}

// ---------------------------------------------------------------------------
// One cycle

bool ListScheduler::scheduleStep() {
    const int32_t issuedBefore = issuedCount;
    int32_t orderLimit = 0x7fffffff;
    if (highPressure) {
        // Under high pressure the choice is kept near the oldest waiting work: with a smallest
        // order of 10 and a budget of 20, nodes without register gain are taken up to order 30.
        // The sum is formed in 64 bits and capped, as the order may be the NO_ORDER placeholder.
        const int64_t limit =
            static_cast<int64_t>(std::min(minAluOrder, minFetchOrder)) + model->budget(0, 0);
        orderLimit = static_cast<int32_t>(std::min<int64_t>(limit, 0x7fffffff));
    }
    while (!model->isCycleFull()) {
        ScheduleNode* node = chooseNext(orderLimit);
        // An answer that has issued already ends the cycle's choosing.
        if (node == nullptr || node->issueCycle >= 0) break;
        issueNode(node);
    }
    for (int32_t k = 0; k < 3; ++k) {
        while (ScheduleNode* node = splitLists[k].popFront()) {
            // Nodes left when the cycle fills up go to the retry list, so the split lists are
            // empty again before the cycle is committed.
            if (model->isCycleFull()) {
                park(retryList, node);
                continue;
            }
            ScheduleNode* split = splitForScalarUnit(node, k + 1);
            if (split != nullptr) issueNode(split);
            // The node itself did not issue, just its part. With nothing pending it is parked, and
            // reofferNodes moves it on to the waiting list if its ready cycle is still ahead.
            if (node->pendingPredecessors == 0 && node->issueCycle < 0) park(retryList, node);
        }
    }
    while (!fetchPhase && !model->isCycleFull()) {
        ScheduleNode* node = materialisePseudoInstruction();
        if (node == nullptr) break;
        issueNode(node);
    }

    IrInstruction* last = commitCycle();
    if (last != nullptr && options.cycleRecords && model->keepsCycleRecord() != 0) {
        CycleRecord record;
        record.cycle = cycle;
        record.lastInstruction = last;
        // Inserted at the front, so the records run from the newest cycle to the oldest.
        cycleRecords.insert(cycleRecords.begin(), record);
    }
    advanceCycle();

    bool done = false;
    if (aluReady.empty() && fetchReady.empty()) {
        if (waiting.empty()) {
            done = true;
        } else {
            // The advance above may have issued nodes into the new cycle while re-offering. They
            // are committed before the clock moves again, as advancing clears the issue group.
            commitCycle();
            advanceCycle();
        }
    }

    // Progress watchdog: a block that goes on without issuing anything ends
    // the compile instead of looping.
    if (issuedCount == issuedBefore) {
        // Progress is read from issuedCount, which rises for issued and dropped nodes and for a
        // committed cycle. The idle count starts again with any of them, so just an unbroken run
        // of idle steps reaches the limit.
        if (++idleCycles > settings.idleCycleLimit)
            ctx.fail(COMPILE_ERROR_SCHEDULE_LIMIT, "no progress");
    } else {
        idleCycles = 0;
    }
    return done;
}

int32_t ListScheduler::advanceCycle() {
    previousCycle = cycle;
    // Needs the slots of the cycle that ends, so it must precede clearIssueGroup.
    secondaryModel->advance(issueGroup.slots, static_cast<int32_t>(ISSUE_SLOTS));
    model->advanceCycle();
    ++cycle;
    clearIssueGroup();
    advanceLdsQueue();

    while (ScheduleNode* node = aluReady.popFront()) retryList.pushBack(node);
    while (ScheduleNode* node = fetchReady.popFront()) retryList.pushBack(node);
    // The ready lists have just been emptied into the retry list, so that the nodes are sorted
    // afresh. The statistics come first because comparePriority uses resourceBound and
    // reofferNodes uses maxFetchLevel.
    const EarliestReady earliest = recomputeBlockStatistics();

    // Skip cycles in which nothing can become ready.
    if (earliest.alu > cycle) {
        int32_t next = earliest.alu;
        if (fetchPhase && earliest.fetch < earliest.alu) next = earliest.fetch;
        if (next != EarliestReady::NONE) cycle = std::max(cycle, next);
    }

    FetchPhaseFacts facts;
    reofferNodes(facts);
    if (aluReady.empty() && fetchReady.empty() && !deferredList.empty() &&
        static_cast<int32_t>(deferredList.size()) == deferredCount) {
        while (ScheduleNode* node = deferredList.popFront()) {
            node->deferred = 0;
            insertReady(node);
        }
        deferredCount = 0;
    }

    if (target.managesIndexRegisterSlots() != 0 && model->prefersFetchPhase(0) != 0) {
        drainLdsQueue();
        completeSlots();
    }
    // Comes last, because it judges by the ready lists that the steps above have just refilled.
    updateFetchPhase(facts.chainSum, facts.largestFetchHeight);
    return cycle - previousCycle;
}

void ListScheduler::advanceLdsQueue() {
    // Nothing to do without the queue (most programs never use it).
    if (ldsQueue.empty() && ldsConsumerX == nullptr && ldsConsumerOther == nullptr) return;
    // A read whose x and y have been consumed leaves the queue.
    bool headLeft = false;
    if (ScheduleNode* head = ldsQueue.front()) {
        if (isLdsRead(*head->instruction) && head->remainingUses[0] <= 0 &&
            head->remainingUses[1] <= 0) {
            ldsQueue.remove(head);
            headLeft = true;
        }
    }
    for (ScheduleNode** consumer : {&ldsConsumerX, &ldsConsumerOther}) {
        ScheduleNode* node = *consumer;
        if (node == nullptr || node->issueCycle < 0) continue;
        // The entry is still at the head because some of its x or y remains to be read, so this
        // consumer must not pop it. When the head has left, the flag stays and the read pops the
        // queue.
        if (!headLeft && node->instruction->srcCount >= 1)
            node->instruction->operand(1).setFlags(OPERAND_POPS_QUEUE, false);
        *consumer = nullptr;
    }
    while (ScheduleNode* head = ldsQueue.front()) {
        const uint32_t category = head->instruction->category();
        // These operations leave no value for a consumer to wait for here, so they are dropped as
        // they surface; a read at the head stops the loop.
        if (category < 57 || category > 59) break;
        ldsQueue.remove(head);
    }
}

EarliestReady ListScheduler::recomputeBlockStatistics() {
    criticalPath = 0;
    maxAluLevel = maxFetchLevel = -1;
    minAluOrder = minFetchOrder = NO_ORDER;
    EarliestReady earliest;
    // The retry list's nodes are ready now, the waiting and deferred ones at
    // their ready cycle; deferred nodes do not count for the orders.
    auto walk = [&](const NodeList& list, bool retry, bool deferred) {
        for (const ScheduleNode* node = list.front(); node != nullptr; node = node->next) {
            criticalPath = std::max(criticalPath, node->height);
            const int32_t ready = retry ? cycle : node->readyCycle;
            if (isFetchClass(*node)) {
                maxFetchLevel = std::max(maxFetchLevel, node->fetchLevel);
                if (!deferred) minFetchOrder = std::min(minFetchOrder, node->programOrder);
                earliest.fetch = std::min(earliest.fetch, ready);
            } else {
                maxAluLevel = std::max(maxAluLevel, node->fetchLevel);
                if (!deferred) minAluOrder = std::min(minAluOrder, node->programOrder);
                earliest.alu = std::min(earliest.alu, ready);
            }
        }
    };
    walk(retryList, true, false);
    walk(waiting, false, false);
    walk(deferredList, false, true);
    cycleEstimate = model->estimateCycles();
    resourceBound = criticalPath <= cycleEstimate;
    return earliest;
}

void ListScheduler::reofferNodes(FetchPhaseFacts& facts) {
    auto reinsert = [&](ScheduleNode* node) {
        if (isFetchClass(*node)) {
            facts.largestFetchHeight = std::max(facts.largestFetchHeight, node->height);
            // Chains are added up just for fetches on the deepest ready level; updateFetchPhase
            // compares the sum with the batch size to see whether a fetch phase is worthwhile.
            if (node->fetchLevel == maxFetchLevel) facts.chainSum += fetchChainLength(node);
        }
        insertReady(node);
    };
    while (ScheduleNode* node = retryList.popFront()) {
        // A node split for the scalar unit may have to wait for its part.
        if (cycle < node->readyCycle) {
            waiting.pushBack(node);
            continue;
        }
        reinsert(node);
    }
    // Re-inserting may issue nodes and make others ready: walk a snapshot.
    PoolVector<ScheduleNode*>& waitingNodes = waitingScratch;
    waitingNodes.clear();
    for (ScheduleNode* node = waiting.front(); node != nullptr; node = node->next)
        waitingNodes.push_back(node);
    for (ScheduleNode* node : waitingNodes)
        if (node->list == &waiting && isIssuable(node)) reinsert(node);
}

int32_t ListScheduler::fetchChainLength(const ScheduleNode* node) const {
    int32_t length = 1;
    const ScheduleNode* current = node;
    // Follows successors that wait for nothing but the current node. Outside a block of other
    // fetches no step is taken and the length is 1. The bound on the steps ends the walk after as
    // many as there are nodes, whatever the edges look like.
    for (size_t steps = 0; steps < graph.nodes.size(); ++steps) {
        const ScheduleNode* step = nullptr;
        for (uint32_t e = 0; e < current->successors->size() && step == nullptr; ++e) {
            const ScheduleNode* successor = edgeAt(current->successors, e)->to;
            if (successor->pendingPredecessors == 1 && otherFetches) step = successor;
        }
        if (step == nullptr) break;
        ++length;
        current = step;
    }
    return length;
}

void ListScheduler::updateFetchPhase(int32_t chainSum, int32_t largestFetchHeight) {
    if (!fetchPhase) {
        // Values in the LDS queue are taken by ALU nodes, so the ALU phase lasts until the queue
        // is empty.
        if (!ldsQueue.empty()) return;
        const bool deepEnough = maxAluLevel <= maxFetchLevel || fetchBatch <= chainSum;
        const int32_t sinceAlu = cycle - aluPhaseStart;
        bool enter = false;
        if (!aluReady.empty() && !fetchReady.empty()) {
            if (program != nullptr && program->shaderKind == SHADER_KIND_VERTEX &&
                model->prefersFetchPhase(0) != 0) {
                enter = true;
            } else if (deepEnough) {
                // With registers to spare, the switch comes after more than seven ALU cycles, or
                // when the fetches have become the longer path: critical path 12, 3 cycles spent
                // and fetch height 10 give 9 < 10. Under high pressure the side that is earlier in
                // the program wins.
                enter = !highPressure ? sinceAlu > 7 || criticalPath - sinceAlu < largestFetchHeight
                                      : minFetchOrder < minAluOrder;
            } else {
                // The fetches are too shallow to be due, so they must lead by more than the
                // budget: with budget 16, fetch order 5 and ALU order 22, 21 < 22 enters the
                // phase.
                enter = highPressure &&
                        static_cast<int64_t>(model->budget(0, 0)) + minFetchOrder < minAluOrder;
            }
        } else if (aluReady.empty()) {
            enter = deepEnough;
        }
        if (enter) {
            fetchPhase = true;
            phaseFetches = 0;
            phaseLevel = maxFetchLevel;
        }
        return;
    }
    bool stay = false;
    if (!fetchReady.empty()) {
        // The phase goes on until its batch is full, and beyond that while no ALU node could take
        // over.
        if (phaseFetches < fetchBatch || aluReady.empty()) {
            stay = true;
        } else {
            stay = !highPressure ? largestFetchHeight >= criticalPath : minFetchOrder < minAluOrder;
        }
    }
    if (!stay) {
        fetchPhase = false;
        // isIssuable compares fetch issue cycles with this number, so setting it is what lets
        // later fetches read the results of the phase that ends here.
        aluPhaseStart = cycle;
    }
}

// ---------------------------------------------------------------------------
// Commit

namespace {

// Places the category-25/26 definers of `instruction`'s sources that are
// in no block yet after `*insertion`, in their order.
void placeLookThroughDefiners(Block& block, const IrInstruction& instruction,
                              IrInstruction** insertion) {
    for (int32_t i = 1; i <= instruction.srcCount; ++i) {
        IrInstruction* definition = instruction.operand(i).definition;
        // A definer already placed by an earlier reader has an owner or a link and is passed over,
        // so it enters the block once. Moving the insertion point along keeps several definers in
        // source order.
        if (definition == nullptr || !isPseudo(*definition) || definition->owner != nullptr ||
            definition->isLinked()) {
            continue;
        }
        block.insertInstructionAfter(*insertion, definition);
        definition->flags[0] |= INSTR_SAME_CYCLE;
        *insertion = definition;
    }
}

// Instructions of one cycle that read a value made in the same cycle (an
// edge of latency 0) follow its definer in the block, as every reader
// follows its definer; otherwise the cycle keeps the slot order. The cycle
// is the block's tail after `before`; `cycle` is storage for its
// instructions.
void orderWithinCycle(Block& block, IrInstruction* before, PoolVector<IrInstruction*>& cycle,
                      PoolMemory memory) {
    // A cycle of one instruction (most are) is in order by itself.
    if (before->next == block.endMarker() || before->next->next == block.endMarker()) return;
    cycle.clear();
    for (IrListNode* n = before->next; n != block.endMarker(); n = n->next)
        cycle.push_back(IrInstruction::fromNode(n));
    auto inCycle = [&](const IrInstruction* instruction) {
        return std::find(cycle.begin(), cycle.end(), instruction) != cycle.end();
    };
    bool needed = false;
    // Looks for a definer that stands behind its reader; without one the slot order is already
    // valid and the links are left alone.
    for (size_t k = 0; k < cycle.size() && !needed; ++k) {
        for (int32_t i = 1; i <= cycle[k]->srcCount && !needed; ++i) {
            const IrInstruction* definition = cycle[k]->operand(i).definition;
            needed = definition != nullptr && definition != cycle[k] && inCycle(definition) &&
                     std::find(cycle.begin(), cycle.begin() + static_cast<std::ptrdiff_t>(k),
                               definition) == cycle.begin() + static_cast<std::ptrdiff_t>(k);
        }
    }
    if (!needed) return;
    PoolVector<IrInstruction*> ordered(memory);
    PoolVector<IrInstruction*> stack(memory);
    auto emitted = [&](const IrInstruction* instruction) {
        return std::find(ordered.begin(), ordered.end(), instruction) != ordered.end();
    };
    for (IrInstruction* root : cycle) {
        if (emitted(root)) continue;
        // A depth-first walk with its own stack: an instruction is written out after its definers
        // within the cycle. For the order A, B with A reading B, B is pushed on top of A and comes
        // out first, giving B, A. A definer that is already on the stack is not pushed again, so a
        // circular reference cannot loop.
        stack.assign(1, root);
        while (!stack.empty()) {
            IrInstruction* top = stack.back();
            IrInstruction* pending = nullptr;
            for (int32_t i = 1; i <= top->srcCount && pending == nullptr; ++i) {
                IrInstruction* definition = top->operand(i).definition;
                if (definition != nullptr && definition != top && inCycle(definition) &&
                    !emitted(definition) &&
                    std::find(stack.begin(), stack.end(), definition) == stack.end()) {
                    pending = definition;
                }
            }
            if (pending != nullptr) {
                stack.push_back(pending);
            } else {
                stack.pop_back();
                if (!emitted(top)) ordered.push_back(top);
            }
        }
    }
    for (IrInstruction* instruction : ordered) {
        instruction->unlink();
        block.appendInstruction(instruction);
        // Set on the last instruction too; commitCycle clears it there once the order is final.
        instruction->flags[0] |= INSTR_SAME_CYCLE;
    }
}

}  // namespace

IrInstruction* ListScheduler::commitCycle() {
    // An empty cycle (the last of a block, or one spent waiting) has no
    // register to bind and nothing to place.
    if (isIssueGroupEmpty()) return nullptr;
    // Registers are bound for the group as a whole before its instructions are placed.
    assignCycleRegisters();
    Block& b = *block;
    // The last instruction of the earlier cycles. New instructions are appended at the tail, while
    // definers and constant loads go in directly behind this point and so stand ahead of the
    // cycle's other instructions.
    IrInstruction* const before = IrInstruction::fromNode(b.endMarker()->prev);
    IrInstruction* insertion = before;
    bool placed = false;
    bool waits = false;
    auto append = [&](ScheduleNode* node) {
        IrInstruction& instruction = *node->instruction;
        if (instruction.isLinked() || !instruction.isLive()) return;
        waits = waits || (instruction.flags[0] & INSTR_WAITS) != 0;
        b.appendInstruction(&instruction);
        // Must come before the definers are placed, since it appends sources and
        // placeLookThroughDefiners walks the lengthened list.
        expandLookThroughSources(instruction, ctx);
        instruction.flags[0] |= INSTR_SAME_CYCLE;
        placeLookThroughDefiners(b, instruction, &insertion);
        placed = true;
    };
    for (ScheduleNode* node : issueGroup.slots)
        if (node != nullptr) append(node);
    if (issueGroup.list != nullptr) {
        for (uint32_t k = 0; k < issueGroup.list->size(); ++k) {
            ScheduleNode* node = issueGroup.list->get<ScheduleNode>(k);
            IrInstruction& instruction = *node->instruction;
            if (instruction.operand(0).kind == REGTYPE_CK || instruction.isConstantIndexLoad()) {
                if (instruction.isLinked() || !instruction.isLive()) continue;
                b.insertInstructionAfter(insertion, &instruction);
                instruction.flags[0] |= INSTR_SAME_CYCLE;
                insertion = &instruction;
                placed = true;
            } else {
                append(node);
            }
        }
    }
    if (!placed) return nullptr;
    if (!waits) markFetchesBefore(before);
    orderWithinCycle(b, before, cycleScratch, ctx.memory(IR_POOL_PASS));
    // The cycle's instructions are the block's tail; the last closes it.
    IrInstruction* last = IrInstruction::fromNode(b.endMarker()->prev);
    // Ends the cycle. It has to follow the reordering, which can change the instruction that
    // stands last and sets the flag on those it moves.
    last->flags[0] &= ~INSTR_SAME_CYCLE;
    ++issuedCount;
    return last;
}

// Options 97 and 98: when a cycle commits without waiting for earlier
// results, the fetches (opcodes 285 and 286, or category 43) behind the last
// instruction that waited are collected walking backwards and marked once a
// sampling or category-38 instruction is met; behind a sampling instruction
// every further one is marked at once.
void ListScheduler::markFetchesBefore(IrInstruction* last) {
    const bool groups = ctx.isOptionEnabled(OPTION_MARK_FETCH_GROUPS);
    const bool indexed = ctx.isOptionEnabled(OPTION_MARK_INDEXED_READS);
    if (!groups && !indexed) return;
    PoolVector<IrInstruction*> pending(ctx.memory(IR_POOL_PASS));
    bool afterSampling = false;
    auto mark = [](IrInstruction* instruction) {
        // Two separate marks: index 1 for category 43 and index 0 for the opcodes of the other
        // option.
        instruction->fetchMarks[instruction->category() == 43 ? 1 : 0] = 1;
    };
    for (IrInstruction* instruction = last;
         instruction != nullptr && instruction != block->beginMarker() &&
         (instruction->flags[0] & INSTR_WAITS) == 0;
         instruction = IrInstruction::fromNode(instruction->prev)) {
        const uint32_t category = instruction->category();
        const uint32_t opcode = instruction->opcode();
        const bool collected =
            (groups && (opcode == 285 || opcode == 286)) || (indexed && category == 43);
        // Walking backwards, a fetch does not yet know whether a sampling instruction precedes it,
        // so it is held back. Fetches still held when the walk reaches a waiting instruction or
        // the block's start remain unmarked.
        if (collected) {
            if (afterSampling) {
                mark(instruction);
            } else {
                pending.push_back(instruction);
            }
            continue;
        }
        const bool sampling = category == 20 || category == 36 || category == 37;
        if (sampling || category == CATEGORY_INPUT_FETCH) {
            for (IrInstruction* fetch : pending) mark(fetch);
            pending.clear();
            afterSampling = afterSampling || sampling;
        }
    }
}

void expandLookThroughSources(IrInstruction& instruction, IrContext& ctx) {
    // Taken before anything is appended, so the sources added below are not expanded in their
    // turn. A previous value, the last source, is left out.
    const int32_t count = instruction.srcCount - (instruction.hasPreviousValue() ? 1 : 0);
    const bool mix = instruction.category() == CATEGORY_MIX;
    for (int32_t i = 1; i <= count; ++i) {
        const IrInstruction* definition = instruction.operand(i).definition;
        if (definition == nullptr) continue;
        // A pseudo definition hands over its fixed sources, unless the reader is a mix; a mix
        // whose first source is pseudo hands over that one. The reader then names these values
        // itself as extra sources, with the same selectors.
        int32_t taken = 0;
        if (isPseudo(*definition) && !mix) {
            taken = definition->fixedSourceCount();
        } else if (definition->category() == CATEGORY_MIX && definition->srcCount >= 1 &&
                   definition->operand(1).definition != nullptr &&
                   isPseudo(*definition->operand(1).definition)) {
            taken = 1;
        }
        for (int32_t j = 1; j <= taken && j <= definition->srcCount; ++j) {
            const IrOperand& source = definition->operand(j);
            const int32_t k = instruction.appendSource(nullptr, ctx);
            if (k == 0) return;
            instruction.setOperandDefinition(k, source.definition, true, ctx);
            instruction.operand(k).selector = source.selector;
        }
    }
}

// ---------------------------------------------------------------------------
// Output writes

void ListScheduler::deferOutputWrites() {
    deferredCount = 0;
    for (ScheduleNode* node : graph.nodes) {
        if ((node->instruction->flags[0] & INSTR_OUTPUT_WRITE) == 0) continue;
        node->deferred = 1;
        ++deferredCount;
    }
}

void ListScheduler::packOutputWrites() {
    // Depth: the longest path from the block start, in an order that
    // respects every edge.
    const size_t count = graph.nodes.size();
    // A private count, because the cycle loop still needs the nodes' own pendingPredecessors.
    // External predecessors are left out, as the walk does not visit them and they would never be
    // counted down.
    PoolVector<int32_t> pending(count, 0, ctx.memory(IR_POOL_PASS));
    for (ScheduleNode* node : graph.nodes) {
        node->depth = 0;
        for (uint32_t p = 0; p < node->predecessors->size(); ++p)
            if (isBlockNode(graph, edgeAt(node->predecessors, p)->from))
                ++pending[static_cast<size_t>(node->position)];
    }
    PoolVector<ScheduleNode*> order(ctx.memory(IR_POOL_PASS));
    for (ScheduleNode* node : graph.nodes)
        if (pending[static_cast<size_t>(node->position)] == 0) order.push_back(node);
    // The vector grows while it is walked: a node is appended when its last predecessor has been
    // passed, so its depth is final by the time it is used.
    for (size_t k = 0; k < order.size(); ++k) {
        ScheduleNode* node = order[k];
        for (uint32_t e = 0; e < node->successors->size(); ++e) {
            const DependenceEdge* edge = edgeAt(node->successors, e);
            ScheduleNode* successor = edge->to;
            successor->depth = std::max(successor->depth, node->depth + edge->latency);
            if (--pending[static_cast<size_t>(successor->position)] == 0)
                order.push_back(successor);
        }
    }
    PoolVector<ScheduleNode*> writes(ctx.memory(IR_POOL_PASS));
    for (ScheduleNode* node : graph.nodes)
        if ((node->instruction->flags[0] & INSTR_OUTPUT_WRITE) != 0) writes.push_back(node);
    // Deepest writes first, as they are the last that can be ready; equal depths keep program
    // order.
    stableSort(writes,
               [](const ScheduleNode* a, const ScheduleNode* b) { return a->depth > b->depth; });
    deferredCount = 0;
    // Fills trial cycles greedily: the first write opens one and later writes join while the model
    // accepts them. If A takes in B and D while C finds no partner, A, B and D are deferred, the
    // count is 3, and C competes normally. The count must match the marks, since the deferred list
    // is released when its size equals it.
    while (!writes.empty()) {
        model->resetCycle();
        ScheduleNode* first = writes.front();
        writes.erase(writes.begin());
        model->issue(*first->instruction);
        bool joined = false;
        for (size_t k = 0; k < writes.size();) {
            ScheduleNode* node = writes[k];
            if (model->canIssue(*node->instruction)) {
                model->issue(*node->instruction);
                node->deferred = 1;
                ++deferredCount;
                joined = true;
                writes.erase(writes.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
        if (joined) {
            first->deferred = 1;
            ++deferredCount;
        }
    }
}

inline bool ListScheduler::isFetchClass(const ScheduleNode& node) const {
    return secondaryModel != nullptr && (otherFetches || node.textureFetch != 0);
}

void ListScheduler::clearIssueGroup() {
    for (ScheduleNode*& slot : issueGroup.slots) slot = nullptr;
    // Also creates the list on first use, so that a cleared group has one.
    issueGroupWithList(*this).list->clear();
}

bool ListScheduler::isIssueGroupEmpty() const {
    for (const ScheduleNode* slot : issueGroup.slots)
        if (slot != nullptr) return false;
    return issueGroup.list == nullptr || issueGroup.list->empty();
}

// ---------------------------------------------------------------------------
// Graph services

ScheduleNode* ListScheduler::createNodeForInstruction(IrInstruction* instruction,
                                                      const ScheduleNode* attributes,
                                                      int32_t readyCycle) {
    ScheduleNode* node = ctx.make<ScheduleNode>(IR_POOL_PASS);
    node->instruction = instruction;
    node->position = static_cast<int32_t>(graph.nodes.size());
    node->successors = IrPtrVector::create(ctx, IR_POOL_PASS, 2);
    node->predecessors = IrPtrVector::create(ctx, IR_POOL_PASS, 2);
    // The word holds the position plus one, because 0 means that an instruction has no node, which
    // is how takeInstructionsOut tells the two apart.
    setScheduleNodeWord(*instruction, static_cast<uint32_t>(node->position) + 1);
    node->unitClass = model->unitClass(*instruction);
    node->textureFetch =
        secondaryModel != nullptr && secondaryModel->isTextureFetch(*instruction) ? 1 : 0;
    node->issueCycle = -1;
    node->pendingPredecessors = 0;
    node->readyCycle = readyCycle;
    // A node made from another inherits its priority data, including the program order. Its
    // position is merely the end of the node vector and says nothing about its place in the
    // program.
    if (attributes != nullptr) {
        node->fetchLevel = attributes->fetchLevel;
        node->programOrder = attributes->programOrder;
        node->height = attributes->height;
        node->laterFlexible = attributes->laterFlexible;
        node->laterVector = attributes->laterVector;
        node->laterScalar = attributes->laterScalar;
    }
    graph.nodes.push_back(node);
    model->addToCounts(*node);
    return node;
}

DependenceEdge* ListScheduler::addDataEdge(ScheduleNode* from, ScheduleNode* to,
                                           int32_t sourceIndex, int32_t subIndex,
                                           uint32_t components) {
    DependenceEdge* edge = graph.addEdge(from, to, DEP_DATA, components);
    edge->sourceIndex = sourceIndex;
    edge->subIndex = subIndex;
    edge->fromFetch =
        secondaryModel != nullptr && secondaryModel->isTextureFetch(*from->instruction) ? 1 : 0;
    // Keeps the counts in step with the edge: the source gains a use per component carried, and
    // the target gains a pending predecessor that releaseSuccessors takes off when the source
    // issues.
    for (int32_t c = 0; c < 4; ++c)
        if (edge->carries(c)) ++from->remainingUses[c];
    ++to->pendingPredecessors;
    return edge;
}

// Unlinks the edge at both ends but leaves remainingUses and pendingPredecessors as they are; a
// caller that drops a real dependence has to correct them.
void ListScheduler::removeEdge(DependenceEdge* edge) {
    edge->from->successors->removeFirst(edge);
    edge->to->predecessors->removeFirst(edge);
}

// The target keeps the same edge object among its predecessors, so just the source side is
// relinked. The use counts of the old and the new source are not adjusted here.
void ListScheduler::moveEdgeSource(DependenceEdge* edge, ScheduleNode* from) {
    edge->from->successors->removeFirst(edge);
    edge->from = from;
    from->successors->push(edge);
}

}  // namespace zel
