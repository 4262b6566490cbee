// The list scheduler: orders the instructions of every block of a program
// into issue cycles of the Varrow shader core.
//
// Per block it builds the dependence graph (DependenceGraph), then fills one
// cycle at a time with ready nodes chosen by a priority that follows the
// block's character (latency-bound, resource-bound or register-pressure
// bound), alternating between phases that prefer fetches and phases that
// prefer ALU work. The chosen instructions go back into the block in issue
// order; INSTR_GROUPED on an instruction says that it issues in the same
// cycle as the next one. While it issues, the scheduler binds values to
// registers (OPTION_SCHEDULER_REGISTERS), rewrites instructions that do not
// fit a cycle, and manages
// the index-register components, the constant windows and the LDS queue.
//
// The work is spread over five files that share this class:
//   ListSchedulerProgram.cpp   the pass entry and the program driver
//   ListScheduler.cpp          the block driver, analysis, priority, the
//                              cycle loop, commit
//   ListSchedulerRegisters.cpp register binding and the register map
//   ListSchedulerRewrites.cpp  copies, splits, materialisation, regrouping
//   ListSchedulerResources.cpp index slots, constant windows, LDS queue
//
// Requires: the program in SSA form after export lowering, the target's
// scheduling models (target slots 34 and 57). Changes: the order of the
// instructions in every block and their cycle flags, wait marks
// (INSTR_WAITS), INSTR_CROSSES_BLOCK, INSTR_FIXED_POSITION and the
// destination register of every result (a bound register or a fresh virtual
// one), new copies and split instructions, the ENTRY and EXIT contents.
// Errors: COMPILE_ERROR_SCHEDULE_LIMIT (a fetch chain deeper than the
// target allows, or no progress), COMPILE_ERROR_INDEX_LIMIT (a fetch
// resource above 255).
#pragma once

#include <cstdint>

#include "compiler/backend/DependenceGraph.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
class TargetDescription;
struct BitVector;
struct BlockTally;
struct IrContext;

// A list of schedule nodes linked through their own prev/next fields. A node
// is in at most one list at a time; `ScheduleNode::list` names it. The
// operations are defined in this header: the cycle loop moves every ready
// node through them each cycle, and they are too small to pay for a call.
class NodeList {
public:
    bool empty() const { return head_ == nullptr; }
    uint32_t size() const { return count_; }
    ScheduleNode* front() const { return head_; }
    ScheduleNode* back() const { return tail_; }
    bool contains(const ScheduleNode* node) const { return node->list == this; }

    void pushBack(ScheduleNode* node);
    void pushFront(ScheduleNode* node);
    // Links `node` behind `position`; a null position puts it at the front.
    void insertAfter(ScheduleNode* position, ScheduleNode* node);
    void remove(ScheduleNode* node);
    ScheduleNode* popFront();
    // Unlinks every member.
    void clear();

private:
    ScheduleNode* head_ = nullptr;
    ScheduleNode* tail_ = nullptr;
    uint32_t count_ = 0;
};

// Takes `node` out of whichever list holds it (none: nothing happens).
inline void leaveList(ScheduleNode* node);

inline void NodeList::pushBack(ScheduleNode* node) { insertAfter(tail_, node); }

inline void NodeList::pushFront(ScheduleNode* node) { insertAfter(nullptr, node); }

inline void NodeList::insertAfter(ScheduleNode* position, ScheduleNode* node) {
    node->list = this;
    node->prev = position;
    node->next = position != nullptr ? position->next : head_;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        tail_ = node;
    }
    if (position != nullptr) {
        position->next = node;
    } else {
        head_ = node;
    }
    ++count_;
}

inline void NodeList::remove(ScheduleNode* node) {
    if (node->list != this) return;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        head_ = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        tail_ = node->prev;
    }
    node->prev = node->next = nullptr;
    node->list = nullptr;
    --count_;
}

inline ScheduleNode* NodeList::popFront() {
    ScheduleNode* node = head_;
    if (node != nullptr) remove(node);
    return node;
}

inline void NodeList::clear() {
    while (head_ != nullptr) remove(head_);
}

inline void leaveList(ScheduleNode* node) {
    if (node->list != nullptr) node->list->remove(node);
}

// An ALU instruction whose result is a register that it writes no component
// of and that keeps no previous value: it has no value, and its sources are
// not read (the used-component analysis leaves such instructions behind when
// nothing reads their result).
bool computesNothing(const IrInstruction& instruction);

// One cycle that past-cycle placement may still add to
// (OPTION_CYCLE_RECORDS).
struct CycleRecord {
    uint8_t components[4] = {};
    uint8_t flags[2] = {};
    int32_t cycle = -1;
    IrInstruction* lastInstruction = nullptr;
};

// A constant window opened by a CK declaration.
struct ConstantWindow {
    ScheduleNode* declaration = nullptr;  // null: the slot is free
    int32_t bank = -1;
    int32_t base = 0;
    int32_t size = 16;
    int32_t mode = 0;  // 1 for kc, 2 for kc_al
    IrInstruction* source = nullptr;
};

// What moving an instruction between the units reads and rewrites of it and
// its node: the opcode, the counts, the flags, the unit, the predecessors,
// the destination and first three sources, and the fetch-result wait cycle.
struct OccupantShape {
    const void* descriptor = nullptr;
    int32_t srcCount = 0;
    int32_t dstCount = 0;
    uint32_t flags = 0;
    int32_t unitClass = 0;
    uint8_t flexible = 0;
    uint32_t predecessors = 0;
    // The wait cycle of the fetch-result model (the previous-result forms
    // may not move in it).
    int32_t fetchLatency = 0;
    const void* registers[4] = {};
    const IrInstruction* definitions[4] = {};
    int32_t numbers[4] = {};
    uint32_t kinds[4] = {};
    uint32_t selectors[4] = {};
    uint32_t modifiers[4] = {};
    bool operator==(const OccupantShape&) const = default;
};

// OPTION_EITHER_UNIT tries, for each node that does not fit a cycle, to move the
// cycle's single occupant to its other unit. When a try is undone and leaves
// the occupant exactly as it found it, the next try in the same cycle would
// replay it step for step; this keeps what it found so that the next try
// only asks whether the new node fits beside the moved occupant.
struct OccupantMove {
    bool valid = false;
    const Block* block = nullptr;
    int32_t cycle = 0;
    const ScheduleNode* occupant = nullptr;
    uint32_t slot = 0;
    // The occupant fits its other unit (`moved` holds that cycle).
    bool movable = false;
    CompositeModel::CycleState after;  // the cycle as the undone try left it
    CompositeModel::CycleState moved;
    OccupantShape shape;
};

// The "no order" value of minAluOrder/minFetchOrder.
inline constexpr int32_t NO_ORDER = 0x10000000;

// Whether a node may join the cycle beside its register group's last
// member: it may, it is passed over, or it waits for a later cycle.
enum class GroupFit : uint8_t { FITS, SKIP, RETRY };

// The earliest cycle at which an ALU node and a fetch node that has not
// issued can be ready (NONE: there is none).
struct EarliestReady {
    static constexpr int32_t NONE = 0x7fffffff;
    int32_t alu = NONE;
    int32_t fetch = NONE;
};

// What re-offering the nodes at a new cycle tells the fetch-phase choice:
// the chain lengths of the deepest fetches and the largest fetch height.
struct FetchPhaseFacts {
    int32_t chainSum = 0;
    int32_t largestFetchHeight = 0;
};

// What the scheduler needs of the compile beyond the IR context.
struct SchedulerSettings {
    // The retry policy's switches on the high-pressure decision.
    HighPressureSwitches highPressure;
    // Scalar splits allowed in the compile attempt.
    int32_t splitLimit = 0x7fffffff;
    // Cycles the scheduler may go without issuing anything in a block before
    // it gives up with COMPILE_ERROR_SCHEDULE_LIMIT (the progress watchdog).
    int32_t idleCycleLimit = 4096;
};

// The options the scheduler acts on while it issues. They stay fixed for a
// compile; the scheduler reads them once per block instead of asking the
// session at every node.
struct SchedulerOptions {
    bool freeOrder = false;
    bool registers = false;
    bool rebuildPartialWrites = false;
    bool scalarSplit = false;
    bool eitherUnit = false;
    bool cycleRecords = false;
    bool packOutputWrites = false;
    bool positionAllocationOrder = false;
};

class ListScheduler {
public:
    ListScheduler(IrContext& ctx, TargetDescription& target, SchedulerSettings settings);
    ~ListScheduler();
    ListScheduler(const ListScheduler&) = delete;
    ListScheduler& operator=(const ListScheduler&) = delete;

    // ---- Program driver (ListSchedulerProgram.cpp) -----------------------
    void runProgram(IrProgram& program);
    void prepareProgram();
    // Partial writes over an input or a literal declaration (categories 32
    // and 33) read a copy of the components they keep instead.
    void copyDeclarationPreviousValues();
    void computeFixedRegisterLiveness();

    // ---- Block driver and cycle loop (ListScheduler.cpp) -----------------
    // Reads the options into `options` (the constructor and every block do).
    void readOptions();
    // Schedules one block: builds its graph, binds what it reads from fixed
    // registers, analyses it, runs the cycle loop and releases the graph.
    void scheduleBlock(Block& block);
    // The registers the block may bind (null: no register map).
    const BitVector* bindableRegisters(const Block& block);
    // Values the block reads from fixed registers hold them from the start;
    // answers how many there are.
    int32_t occupyFixedInputs();
    // Output writes are packed or deferred as the options say.
    void arrangeOutputWrites();
    void resetCycleState();
    // Offers the nodes that wait for nothing and chooses the first phase.
    void offerInitialCandidates();
    // Unlinks every instruction with a node from the block; the commits put
    // them back in issue order.
    void takeInstructionsOut(Block& block);
    // The cycle loop, from the first commit to the last.
    void runCycles();
    // Fails the compile when a node never issued.
    void checkEveryNodeIssued();
    // Clears the block's lists and releases its graph.
    void releaseBlock();

    // Heights, pending and use counts, fetch levels, program order and unit
    // classes of every node; then the block's character (resource-bound,
    // high pressure) and its fetch batch.
    void analyseBlock(int32_t fixedRegisterGroups);
    // One node, after every node behind it; `window` holds the later nodes
    // each node precedes (bit u: the node u + 1 places later).
    void analyseNode(size_t k, PoolVector<uint32_t>& window, BlockTally& tally);
    void tallyFetch(const ScheduleNode& node, BlockTally& tally);
    void chooseFetchBatch(const BlockTally& tally, int32_t fixedRegisterGroups);

    // One cycle; true when the block is done.
    bool scheduleStep();
    // The next node to issue in this cycle (null: none).
    ScheduleNode* chooseNext(int32_t orderLimit);
    // A consumer of the LDS queue's head that is ready (null: none). Asked
    // before every choice; inline, defined in ListScheduler.cpp where alone
    // it is called (as is unbindWithoutFreeRegister).
    inline ScheduleNode* takeLdsConsumer();
    // The constant windows, the LDS queue and the secondary model take
    // `node`; when not, it has left the ready list.
    bool resourcesAllowIssue(ScheduleNode* node, bool& sawConstantIndexUsers);
    // Whether `node` may issue beside its group's member of this cycle (it
    // may change the destination's register kind).
    GroupFit fitGroupInCycle(ScheduleNode* node);
    // With scheduler registers: a result that no free register can take
    // gets a virtual register (and may change unit).
    inline void unbindWithoutFreeRegister(ScheduleNode* node);
    // Whether the model takes `node` in this cycle on targets that do not
    // pair results of one cycle (rewriting it when that helps): what to
    // issue, or null.
    ScheduleNode* tryIssueUnpaired(ScheduleNode* node);
    // The same on targets that pair results of one cycle.
    ScheduleNode* tryIssuePaired(ScheduleNode* node);
    // A node that cannot issue in this cycle goes to the scalar split list
    // when it is a split candidate, else to the retry list.
    void parkRefused(ScheduleNode* node);
    void issueNode(ScheduleNode* node);
    void issueDeadNode(ScheduleNode* node);
    // Moves to the next cycle where something can be ready; answers the
    // cycles advanced.
    int32_t advanceCycle();
    // Consumed reads leave the LDS queue, issued consumers their places.
    void advanceLdsQueue();
    // The block's critical path, levels and orders over the nodes not yet
    // issued, and when the first of them can be ready.
    EarliestReady recomputeBlockStatistics();
    // The retry list and the waiting nodes that are ready now go back to
    // the ready lists.
    void reofferNodes(FetchPhaseFacts& facts);
    IrInstruction* commitCycle();
    void makeReady(ScheduleNode* node);
    void insertReady(ScheduleNode* node);
    bool isIssuable(const ScheduleNode* node) const;
    // The source of `instruction` that reads the LDS queue (0: none).
    int32_t queueSourceIndex(const IrInstruction& instruction) const;
    void releaseSuccessors(ScheduleNode* node);
    // Above 0: a goes before b.
    int32_t comparePriority(const ScheduleNode* a, const ScheduleNode* b) const;
    int32_t registerDelta(ScheduleNode* node);
    void updateFetchPhase(int32_t chainSum, int32_t largestFetchHeight);
    int32_t fetchChainLength(const ScheduleNode* node) const;
    void deferOutputWrites();
    void packOutputWrites();
    // Whether the secondary model counts the node's instruction as a fetch
    // (from the node's texture-fetch mark and the block's otherFetches).
    // Asked for every node at nearly every step; inline, and defined in
    // ListScheduler.cpp where alone it is called (in position-independent
    // code the compiler does not inline a function that another module
    // could interpose).
    inline bool isFetchClass(const ScheduleNode& node) const;
    void clearIssueGroup();
    bool isIssueGroupEmpty() const;
    // Hands `node` to the model's pairing for the current cycle; a node the
    // pairing pushes out of the five slots (or does not place) stays in the
    // cycle through the group's list.
    void joinIssueGroup(ScheduleNode* node);
    // OPTION_EITHER_UNIT: the cycle's single either-unit occupant moves to its other
    // unit when that lets `node` join; true when it did.
    bool reissueSingleOccupant(ScheduleNode* node);
    // The fetch marks of OPTION_MARK_FETCH_GROUPS and
    // OPTION_MARK_INDEXED_READS, walking back from `last`.
    void markFetchesBefore(IrInstruction* last);

    // ---- Graph services used while scheduling (ListScheduler.cpp) --------
    // A node for an instruction made while scheduling, with the attributes
    // (levels, order, height, later counts) of `attributes`.
    ScheduleNode* createNodeForInstruction(IrInstruction* instruction,
                                           const ScheduleNode* attributes, int32_t readyCycle);
    DependenceEdge* addDataEdge(ScheduleNode* from, ScheduleNode* to, int32_t sourceIndex,
                                int32_t subIndex, uint32_t components);
    // Removes `edge` from both of its nodes' vectors.
    void removeEdge(DependenceEdge* edge);
    // Moves `edge` so that it comes from `from` (successor vectors only).
    void moveEdgeSource(DependenceEdge* edge, ScheduleNode* from);
    // Issues and commits so far (the progress watchdog compares them) and
    // the cycles in a row without either; the block's bindable registers.
    int32_t issuedCount = 0;
    int32_t idleCycles = 0;
    BitVector* blockRegisters = nullptr;

    // ---- Register binding (ListSchedulerRegisters.cpp) -------------------
    // What issuing `node` changes in the register map, the use counts, the
    // previous-value chains and its group.
    void onIssueBookkeeping(ScheduleNode* node);
    // The values `node` reads lose a use per component; with binding
    // (`bind`) a value that loses its last use gives up its register.
    void releaseReadValues(ScheduleNode* node, bool bind);
    // Sources read the last member of their chain of partial writes
    // (`chains`); otherwise a partial write over a dropped value keeps
    // what that value kept.
    void relinkPreviousValues(IrInstruction& instruction, bool chains);
    // A member of a bound group writes the group's register.
    void bindGroupMember(ScheduleNode* node, bool chains);
    // The member joins its group's chain and its writes of this cycle.
    void chainGroupMember(ScheduleNode* node, bool chains);
    bool isGroupRegisterFree(const ScheduleNode* node) const;
    void assignCycleRegisters();
    int32_t findFreeRegister(int32_t range, uint32_t componentMask);
    int32_t chooseFreeSinceRegister(uint32_t componentMask, int32_t cycle, int32_t file);
    void releaseWithFreeSince(ScheduleNode* node);
    void revirtualise(ScheduleNode* node);
    // Values still held beyond the register file at the end of a block get
    // fresh virtual registers.
    void revirtualiseLeftovers();
    // Clears the occupancy map for a new block.
    void resetRegisterMap(const BitVector* allowed);
    // Makes `node` the occupant of `reg` in the components `writeMask`
    // writes (byte 0 = written).
    void occupy(ScheduleNode* node, int32_t reg, uint32_t writeMask);
    // With the chains of partial writes left as they are: a partial write
    // bound to `reg` holds the components it keeps there too, in place over
    // its previous value or copied in.
    void occupyKept(ScheduleNode* node, int32_t reg);
    // The reads still to come of what `occupant` holds in component `c`,
    // with those of the values it keeps the component of in place.
    int32_t usesOfHeld(const ScheduleNode* occupant, int c) const;
    // A register number beyond those handed out; the maps grow.
    int32_t handOutBeyondFile();
    int32_t freshVirtualRegister();
    // Sets the register map up for a program from the target's register
    // files (the program driver calls it once).
    void initRegisterMap();
    // The same with the file sizes given: general registers, the second range
    // (numbered after the general registers), the second file (the
    // free-since scheme runs when it has a register) and the fourth file.
    void layOutRegisterMap(int32_t general, int32_t secondRange, int32_t secondFile,
                           int32_t fourthFile);
    // Fails the compile with COMPILE_ERROR_REGISTER_ALLOCATION when a value
    // of the program is still pinned (flag 0x40) at a register beyond the
    // target's registers (the program driver calls it after the last block).
    void checkBoundRegisters();
    // The latest issue cycle among the readers of `component` of `node`'s
    // value, and at least the node's own.
    int32_t lastReadCycle(const ScheduleNode* node, int32_t component) const;

    // ---- Rewrites (ListSchedulerRewrites.cpp) ----------------------------
    ScheduleNode* createCopyNode(IrInstruction* source, uint32_t writeMask, int32_t readyCycle,
                                 const ScheduleNode* attributes);
    ScheduleNode* splitOffCopy(ScheduleNode* node);
    ScheduleNode* moveUsersToCopy(ScheduleNode* node, uint32_t componentMask, int32_t indexSlot);
    ScheduleNode* splitConstantRead(ScheduleNode* node);
    ScheduleNode* materialisePseudoInstruction();
    ScheduleNode* splitForScalarUnit(ScheduleNode* node, int32_t candidateKind);
    bool readsMovedComponentInPlace(const ScheduleNode* node, int32_t moved) const;
    void moveComponentToNode(ScheduleNode* node, ScheduleNode* newNode, int32_t component);
    ScheduleNode* regroupNode(int32_t orderLimit);
    bool hasFixedSibling(const ScheduleNode* node, const ScheduleNode* excludedUser) const;
    void addShadowFetchEdge(ScheduleNode* node, ScheduleNode* newNode);
    int32_t findSameCycleVectorSource(const ScheduleNode* node, int32_t* component,
                                      int32_t* sourceIndex) const;
    // Makes `node` pending again (it leaves its ready list when it was
    // ready).
    void makePendingAgain(ScheduleNode* node);
    // The same-cycle pairing path of targets with
    // TARGET_FLAG_SCHEDULER_HINTS (OPTION_PAIR_SAME_CYCLE_SOURCES):
    // `node` when it pairs with the one vector result of this cycle that it
    // reads (the flags and `pairCount` are set), else null.
    ScheduleNode* tryPairSameCycleSource(ScheduleNode* node);

    // ---- Index registers, constant windows, LDS (ListSchedulerResources.cpp)
    // Gives a resource index load an index-register component. Yes by a
    // shared slot: the node's readers now read the load already there and
    // the node has been dropped (issued dead); the caller issues nothing.
    // Yes by a new or extended filler: the filler has issued and the caller
    // issues the node itself (it then has issueCycle < 0).
    bool assignIndexSlot(ScheduleNode* node, bool reuseOnly);
    // A slot already holds component `c` of the value the load reads: the
    // load reads it or hands its readers to a load of it.
    bool reuseIndexSlot(ScheduleNode* node, uint32_t c);
    // The readers of `node` read `shared`, a load of `slot` that has
    // issued; `node` is dropped.
    void handReadersToSharedLoad(ScheduleNode* node, ScheduleNode* slot, ScheduleNode* shared,
                                 uint32_t component);
    // The slot to fill (-1: none is free).
    int32_t chooseIndexSlot() const;
    // A filler of the same value in slot `k`'s group writes its component
    // too.
    bool extendIndexFiller(ScheduleNode* node, uint32_t k, uint32_t c);
    // A new filler load puts component `c` into slot `k` and issues.
    bool fillIndexSlot(ScheduleNode* node, uint32_t k, uint32_t c);
    // Makes `node` (an index load) read component `component` of `load`,
    // the index-register slot's load: it joins the load's chain, and its
    // readers get data edges from the load, which has issued.
    void readSlotLoad(ScheduleNode* node, ScheduleNode* load, uint32_t component);
    ScheduleNode* indexSlotFallback();
    void reloadIndexUsers(ScheduleNode* slotNode);
    void completeSlots();
    bool constantWindowsFit(const ScheduleNode* node);
    void bindConstantWindow(ScheduleNode* node);
    // OPTION_CYCLE_RECORDS: up to `atMost` constant index loads move into
    // cycles
    // already committed that have room for them.
    void placeInPastCycles(int32_t atMost);
    bool placeLoadInPastCycle(ScheduleNode* load, PoolVector<ConstantWindowRecord>& snapshot);
    void insertIntoPastCycle(IrInstruction& placed, const CycleRecord& past, int32_t fit);
    bool pairLdsRead(ScheduleNode* node);
    void drainLdsQueue();
    void clearResourceSlots();

    // ---- State -----------------------------------------------------------
    IrContext& ctx;
    TargetDescription& target;
    SchedulerSettings settings;
    SchedulerOptions options;
    IrProgram* program = nullptr;
    SchedulingModel* model = nullptr;
    SecondaryModel* secondaryModel = nullptr;
    // The secondary model's answer to isOtherFetch, a property of the model
    // read once per block (every instruction then counts as a fetch).
    bool otherFetches = false;
    Block* block = nullptr;
    DependenceGraph graph;  // nodes, externalNodes and edges of the block

    bool highPressure = false;
    bool resourceBound = false;
    int32_t lookahead = 1024;
    int32_t packOutputs = 0;
    int32_t minAluOrder = NO_ORDER;
    int32_t minFetchOrder = NO_ORDER;
    int32_t fetchBatch = 0;
    int32_t previousCycle = 0;
    int32_t cycle = 1;
    IssueGroup issueGroup;

    NodeList fetchReady;
    NodeList aluReady;
    NodeList waiting;
    NodeList retryList;
    NodeList pseudoNodes;
    NodeList ldsQueue;
    // Some instruction of the program may read the LDS queue: prepareProgram
    // finds out, and without one no source is asked whether it does.
    bool ldsQueueInUse = true;
    NodeList splitLists[3];
    NodeList deferredList;
    NodeList constantIndexLoads;
    PoolVector<CycleRecord> cycleRecords;  // newest first

    ScheduleNode* ldsConsumerX = nullptr;
    ScheduleNode* ldsConsumerOther = nullptr;
    int32_t deferredCount = 0;
    int32_t criticalPath = 0;
    int32_t cycleEstimate = 0;
    bool fetchPhase = false;
    int32_t maxAluLevel = -1;
    int32_t maxFetchLevel = -1;
    int32_t aluPhaseStart = 0;
    int32_t phaseLevel = -1;
    int32_t phaseFetches = 0;

    // Register map (ListSchedulerRegisters.cpp).
    BitVector* availableRegisters = nullptr;
    // The registers that have had an occupant since the map was last reset
    // (a register outside it is empty): the free-register search passes the
    // others a word at a time.
    BitVector* occupiedRows = nullptr;
    int32_t registerCount = 0;  // general registers + the second range
    int32_t registersHandedOut = 0;
    PoolVector<ScheduleNode*> occupants[4];  // per component, indexed by register
    PoolVector<int32_t> freeSince[4];        // only with a second register file
    PoolVector<int32_t> freeSinceSecond[4];
    int32_t highWaterGeneral = -1;
    int32_t highWaterSecondRange = -1;
    int32_t highWaterFreeSince = -1;
    int32_t highWaterSecondFile = -1;
    int32_t generalRegisters = 0;  // the target's general register count
    int32_t secondFileSize = 0;    // registerFileSize2: the free-since scheme runs when >= 1
    int32_t fourthFileSize = 0;    // registerFileSize4
    int32_t totalRegisters = 0;    // every register of the target's four files

    // Index-register slots and constant windows (ListSchedulerResources.cpp).
    ScheduleNode* indexSlots[4] = {};
    int32_t indexSlotCount = -1;  // decided at the program's first resource index load
    IrInstruction* spareFiller = nullptr;
    // The target's window slots come first (constantWindowSlots of them);
    // a target that reports none keeps opened windows in extra slots behind.
    PoolVector<ConstantWindow> constantWindows;
    PoolVector<int32_t> constantIndexUse;
    // The target's window slot count (query 182) and window size (query 183;
    // 32 lets a window of 16 grow).
    int32_t constantWindowSlots = 0;
    int32_t constantWindowSize = 0;

    int32_t totalCycles = 0;
    int32_t fetchCount = 0;
    int32_t exportFetchCount = 0;
    int32_t splitCount = 0;
    int32_t pairCount = 0;
    // Per instruction id (sized at prepare time): the union-find parents of
    // the crossing classes and their marks.
    PoolVector<int32_t> unionParent;
    PoolVector<uint8_t> unionMark;
    // Blocks scheduled in this pass.
    int32_t scheduleStamp = 0;
    // Storage reused from cycle to cycle: the instructions of the cycle being
    // committed and the snapshot of the waiting list.
    PoolVector<IrInstruction*> cycleScratch;
    PoolVector<ScheduleNode*> waitingScratch;
    // The nodes a block offers first (offerInitialCandidates), kept from
    // block to block.
    PoolVector<ScheduleNode*> initialScratch;
    // The last undone move of a single occupant (reissueSingleOccupant).
    OccupantMove lastOccupantMove;

private:
    // Program-level helpers of ListSchedulerProgram.cpp.
    void foldEntryAndExit();
    void markUsedRegisters();
    // The phases of prepareProgram: mark the values that cross blocks,
    // spread the mark over the classes of values that share a register,
    // route LDS reads through the queue, and mark what placement-restricted
    // fetches read.
    int32_t seedCrossingValues();
    void joinCrossingClasses();
    void applyCrossingClasses(PoolVector<IrInstruction*>& ldsReads);
    void readThroughLdsQueue(IrInstruction& read);
    void markRestrictedFetchSources();
};

// The pass: runs block reordering and chain rebalancing when their options
// are on, then schedules every block of `program`.
void scheduleProgram(IrProgram& program, IrContext& ctx, TargetDescription& target,
                     const SchedulerSettings& settings);

// Appends the sources of category-25/26 definers (directly or through a
// category-24 instruction) to `instruction` as extra sources.
void expandLookThroughSources(IrInstruction& instruction, IrContext& ctx);
// isPlacementRestricted (compiler/ir/Opcode.h) with the target's flag word.
bool isPlacementRestricted(const IrInstruction& instruction, const TargetDescription& target);
// Every bit of `b` is set in `a`.
bool bitVectorContainsAll(const BitVector& a, const BitVector& b);

// Constant-read legalisation's table of instructions already made.
inline constexpr uint32_t EQUIVALENT_TABLE_SIZE = 32;
// An entry of `table` equal to `instruction` (opcode, saturate, output
// shift, write mask, and every fixed source's definer, modifiers and
// swizzle); otherwise `instruction`, stored in the first empty entry when
// one is left.
IrInstruction* findOrRecordEquivalent(IrInstruction* table[EQUIVALENT_TABLE_SIZE],
                                      IrInstruction* instruction);

}  // namespace zel
