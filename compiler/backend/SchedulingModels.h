// Scheduling resource models of the Varrow ALU.
//
// The list scheduler does not know the hardware; it asks a resource model,
// one instruction at a time, whether the instruction may still join the
// group of the current cycle, records it there, closes the cycle, estimates
// cycle counts for its priority function and offers the rewrites that move
// an instruction between the vector and the scalar unit.
//
// The target creates two models once (target slot 34) and keeps them until
// it is torn down: the composite model (target slot 57), which combines the
// unit-slot, constant-read and destination rules, and the secondary model,
// which tracks fetch results and fetch/export groups.
//
// The virtual operations are numbered ("model slot N"); the number of each
// is given in a comment beside it. Requires: the IR library, the opcode
// property table of the target, the compile session through TargetHost.
// Changes: only the models' own state, except the rewrites and legalisation
// operations, which change the program as they say.
#pragma once

#include <cstdint>
#include <cstring>

#include "compiler/ir/IrContext.h"

namespace zel {

class IrInstruction;
class IrProgram;
class IrPtrVector;
class TargetDescription;
class TargetHost;
struct OpcodePropertyRecord;
class SecondaryModel;
class NodeList;
struct RegisterGroup;

// Unit classes (answer of `unitClass`).
inline constexpr int32_t UNIT_NONE = 0;
inline constexpr int32_t UNIT_VECTOR = 1;
inline constexpr int32_t UNIT_SCALAR = 2;
inline constexpr int32_t UNIT_BOTH = 3;

// Dependence edge kinds.
inline constexpr int32_t DEP_DATA = 0;
inline constexpr int32_t DEP_ORDER = 1;
inline constexpr int32_t DEP_ANTI = 2;
inline constexpr int32_t DEP_PARTIAL = 3;
inline constexpr int32_t DEP_SEQUENCE = 4;
inline constexpr int32_t DEP_INDEX_LAST = 5;
inline constexpr int32_t DEP_SR = 6;

// The wait mark: the instruction waits for earlier (fetch) results; the
// microcode emitter turns it into the serialize bit of its exec clause.
inline constexpr uint32_t INSTR_WAITS = 0x400;

// The retry policy's switches on the high-pressure decision (its fourth and
// fifth switch bytes), passed in by the scheduler.
struct HighPressureSwitches {
    bool force = false;
    bool forbid = false;
};

struct ScheduleNode;

// One ordering constraint between two nodes of a block.
struct DependenceEdge {
    ScheduleNode* from = nullptr;
    ScheduleNode* to = nullptr;
    int32_t kind = DEP_DATA;
    int32_t latency = 0;
    int32_t sourceIndex = 0;
    int32_t subIndex = 0;
    uint8_t components[4] = {1, 1, 1, 1};
    uint8_t fromFetch = 0;

    // The components carried, one byte each (1 = carried).
    uint32_t channels() const {
        uint32_t word;
        std::memcpy(&word, components, sizeof word);
        return word;
    }
    bool carries(int32_t c) const { return components[c] != 0; }
};

// One schedulable instruction of a block. The models read the instruction,
// the unit class, the either-unit mark (`flexible`), the three priority
// words (`laterFlexible`, `laterVector`, `laterScalar`), the issue cycle,
// the predecessor edges and the remaining uses.
struct ScheduleNode {
    ScheduleNode* prev = nullptr;
    ScheduleNode* next = nullptr;
    int32_t fetchLevel = 0;
    int32_t programOrder = 0;
    int32_t height = 1;
    int32_t depth = 1;
    uint8_t critical = 0;
    int32_t laterFlexible = 0;
    int32_t laterVector = 0;
    int32_t laterScalar = 0;
    int32_t issueCycle = -1;
    int32_t readyCycle = 0;
    int32_t pendingPredecessors = 0;
    IrInstruction* instruction = nullptr;
    int32_t position = 0;
    IrPtrVector* successors = nullptr;    // DependenceEdge*
    IrPtrVector* predecessors = nullptr;  // DependenceEdge*
    int32_t remainingUses[4] = {};
    // The value a partial write keeps its unwritten components of in place,
    // in the same register; those stay in use while either value needs them.
    ScheduleNode* keptFrom = nullptr;
    int32_t unitClass = UNIT_NONE;
    uint8_t flexible = 0;
    int32_t registerGain = 0;
    RegisterGroup* group = nullptr;
    uint8_t scalarSplit = 0;
    uint8_t deferred = 0;
    // The secondary model's isTextureFetch of the instruction, asked once
    // when the node is made or given another instruction (the rewrites
    // never change a fetch's opcode, nor make one).
    uint8_t textureFetch = 0;
    uintptr_t chainNext = 0;
    uint8_t feedsKill = 0;
    NodeList* list = nullptr;  // the scheduler list holding the node, or null
};

// The nodes chosen for one cycle: five issue slots (slot 0 is the vector
// entry, slot 1 the scalar entry) and the list of nodes that need no
// operands.
inline constexpr uint32_t ISSUE_SLOTS = 5;
inline constexpr uint32_t ISSUE_VECTOR_ENTRY = 0;
inline constexpr uint32_t ISSUE_SCALAR_ENTRY = 1;
struct IssueGroup {
    ScheduleNode* slots[ISSUE_SLOTS] = {};
    IrPtrVector* list = nullptr;  // ScheduleNode*; created by the caller
};

// Constant-read rule table (12 rows of 5 columns, -1 = not allowed).
inline constexpr int32_t CONSTANT_READ_ROWS = 12;
inline constexpr int32_t CONSTANT_READ_COLUMNS = 5;
extern const int32_t CONSTANT_READ_TABLE[CONSTANT_READ_ROWS][CONSTANT_READ_COLUMNS];
// Unit-slot rule table: state (row) by event (advance, vector-capable,
// other, class 3).
extern const int32_t UNIT_SLOT_TABLE[4][4];

// Two write masks (byte 0 = written) are disjoint when no component is
// written by both.
bool writeMasksDisjoint(uint32_t a, uint32_t b);

class SchedulingModel {
public:
    // `session` is the compile session (host); it allocates, frees and
    // reaches the program being compiled.
    explicit SchedulingModel(TargetHost* session);
    virtual ~SchedulingModel();  // 0
    SchedulingModel(const SchedulingModel&) = delete;
    SchedulingModel& operator=(const SchedulingModel&) = delete;

    virtual void hook1();                                             // 1
    virtual void resetCycle();                                        // 2
    virtual bool canIssue(const IrInstruction& instruction) = 0;      // 3
    virtual void issue(IrInstruction& instruction) = 0;               // 4
    virtual void advanceCycle();                                      // 5
    virtual int32_t keepsCycleRecord();                               // 6
    virtual int32_t acceptsPastCyclePlacement(int32_t a, int32_t b);  // 7
    virtual void notePastCyclePlacement();                            // 8
    // Non-zero makes the scheduler enter its fetch phase in vertex programs.
    virtual int32_t prefersFetchPhase(int32_t x);                          // 9
    virtual void afterPastCyclePlacement();                                // 10
    virtual bool isCycleFull();                                            // 11
    virtual bool isCycleEmpty();                                           // 12
    virtual bool writesSpecialRegister(const IrInstruction& instruction);  // 13
    virtual bool tryScalarIssue(ScheduleNode& node, int32_t unit);         // 14
    virtual int32_t takesEitherUnitPair();                                 // 15
    virtual int32_t pairsWithSameCycleSource();                            // 16
    virtual int32_t pairsLdsReads();                                       // 17
    virtual bool fitsScalarUnit(const IrInstruction& instruction);         // 18
    virtual bool mayUseEitherUnit(const ScheduleNode& node);               // 19
    virtual void assignUnit(ScheduleNode& node);                           // 20
    virtual bool isScalarPairCandidate(const IrInstruction& instruction);  // 21
    // A new instruction for the scalar unit split off `instruction`, or
    // null; `first`/`last` receive the component it writes.
    virtual IrInstruction* splitForScalar(IrInstruction& instruction, int32_t* first,
                                          int32_t* last);            // 22
    virtual void hook23();                                           // 23
    virtual void hook24();                                           // 24
    virtual int32_t unitClass(const IrInstruction& instruction);     // 25
    virtual int32_t rereadsUnitWhenReady(const ScheduleNode& node);  // 26
    // True with *latency set when the model fixes the latency of the edge
    // from `from` to `to`; false leaves the default (slot 43).
    virtual bool latencyOverride(const IrInstruction& from, const IrInstruction& to, int32_t kind,
                                 int32_t* latency);  // 27
    virtual bool isHighPressure(int32_t levelCount, int32_t criticalPath, int32_t cycleEstimate,
                                int32_t groups, int32_t fetchCount,
                                HighPressureSwitches switches);                      // 28
    virtual int32_t packsOutputWrites();                                             // 29
    virtual int32_t fetchBatchSize();                                                // 30
    virtual int32_t maxLookahead();                                                  // 31
    virtual bool isVectorBound();                                                    // 32
    virtual void addToCounts(const ScheduleNode& node);                              // 33
    virtual void removeFromCounts(const ScheduleNode& node);                         // 34
    virtual void addInstructionToCounts(const IrInstruction& instruction);           // 35
    virtual int32_t estimateCycles();                                                // 36
    virtual int32_t priorityEstimateA(const ScheduleNode& node);                     // 37
    virtual int32_t priorityEstimateB(const ScheduleNode& node);                     // 38
    virtual void query39(int32_t a, int32_t b, int32_t c, int32_t d, int32_t* out);  // 39
    virtual int32_t legaliseInstruction(IrInstruction& instruction);                 // 40
    virtual void legaliseProgram(IrProgram& program);                                // 41
    virtual void collectPair(ScheduleNode& node, IssueGroup& group);                 // 42
    virtual int32_t defaultDataLatency();                                            // 43
    virtual bool isComposite();                                                      // 44
    virtual IrInstruction* makeFillerInstruction(IrInstruction* instruction,
                                                 int32_t indexMode);  // 45
    virtual int32_t assignsIndexSlotsWhenReady();                     // 46
    virtual int32_t budget(int32_t flag, int32_t max);                // 47
    // Whether a constant window matched by its sources (slot 49) may be
    // shared by `instruction`.
    virtual bool sharesConstantWindow(const IrInstruction* instruction,
                                      const IrInstruction* source);  // 48
    // Whether two window sources count as equal.
    virtual bool isSameWindowSource(const IrInstruction* a, const IrInstruction* b);  // 49

    // Counting shared by slots 33-35: class and either-unit mark of one
    // instruction, `delta` +1 or -1.
    void countInstruction(const IrInstruction* instruction, int32_t unitClass, bool eitherUnit,
                          int32_t delta);

    int32_t state = 0;
    TargetHost* session = nullptr;
    int32_t vectorCount = 0;
    int32_t scalarCount = 0;
    int32_t eitherCount = 0;
    int32_t componentWriteCount[4] = {};

protected:
    // The property lookups run several times for every instruction the
    // scheduler tries. They are inline, defined in SchedulingModels.cpp
    // where alone they are called: in position-independent code the
    // compiler does not inline a function that another module could
    // interpose.
    // The opcode property record of `opcode` from the current target, or null.
    inline const OpcodePropertyRecord* properties(int32_t opcode) const;
    // Property flags of `opcode` (0 without a record).
    inline uint32_t propertyFlags(int32_t opcode) const;
    // Slot 45 with the filler opcode chosen by the model.
    IrInstruction* makeFiller(IrInstruction* instruction, int32_t indexMode, uint32_t opcode);
    // The operands the opcode descriptor of `instruction` counts (its own
    // source count when the descriptor gives none).
    int32_t sourceCountOf(const IrInstruction& instruction) const;

    // The target whose copy of the property table the model reads; null
    // reads the built-in table.
    TargetDescription* propertyTarget = nullptr;
};

// One vector-unit and one scalar-unit operation per cycle, or one that
// needs the whole ALU.
class UnitSlotModel final : public SchedulingModel {
public:
    UnitSlotModel(TargetHost* session, TargetDescription* target);
    bool canIssue(const IrInstruction& instruction) override;
    void issue(IrInstruction& instruction) override;
    void advanceCycle() override;
    bool isCycleFull() override;
    int32_t unitClass(const IrInstruction& instruction) override;

    // The same answers with the property flags of the instruction's opcode
    // (`propertyFlags`) looked up by the caller. unitClassWithFlags (like
    // eventColumn below) is inline, defined in SchedulingModels.cpp where
    // alone it is called.
    inline int32_t unitClassWithFlags(const IrInstruction& instruction, uint32_t flags) const;
    bool canIssueWithFlags(const IrInstruction& instruction, uint32_t flags) const;
    void issueWithFlags(const IrInstruction& instruction, uint32_t flags);
    // Inline like SchedulingModel::propertyFlags, which it reads.
    inline uint32_t opcodeFlags(const IrInstruction& instruction) const;

    TargetDescription* target = nullptr;

private:
    // The table column of `instruction`, or -1 when it passes without a
    // state change.
    inline int32_t eventColumn(const IrInstruction& instruction, uint32_t flags) const;
};

// The combinations of constant-store reads allowed in one cycle.
class ConstantReadModel final : public SchedulingModel {
public:
    explicit ConstantReadModel(TargetHost* session);
    bool canIssue(const IrInstruction& instruction) override;
    void issue(IrInstruction& instruction) override;

    // The constant-read class of an instruction (-1: illegal by itself).
    int32_t constantReadClass(const IrInstruction& instruction) const;

    // The same answers with the property flags of the instruction's opcode
    // (`propertyFlags`) looked up by the caller.
    bool canIssueWithFlags(const IrInstruction& instruction, uint32_t flags) const;
    void issueWithFlags(const IrInstruction& instruction, uint32_t flags);
    // Inline like SchedulingModel::propertyFlags, which it reads.
    inline uint32_t opcodeFlags(const IrInstruction& instruction) const;

private:
    int32_t constantReadClassWithFlags(const IrInstruction& instruction, uint32_t flags) const;
    int32_t nextState(const IrInstruction& instruction, uint32_t flags) const;
};

// Output writes share a cycle only with output writes of disjoint components
// of the same output register.
class DestinationModel final : public SchedulingModel {
public:
    explicit DestinationModel(TargetHost* session);
    void resetCycle() override;
    bool canIssue(const IrInstruction& instruction) override;
    void issue(IrInstruction& instruction) override;

    int32_t destinationKind = 0;
    int32_t destinationNumber = 0;
    uint32_t writtenMask = 0x01010101u;
};

// All three rules, unit assignment and the scalar-unit rewrites.
class CompositeModel final : public SchedulingModel {
public:
    // The children are allocated by the caller through the session and
    // freed by the composite's destructor.
    CompositeModel(TargetHost* session, TargetDescription* target, UnitSlotModel* unitSlot,
                   ConstantReadModel* constantRead, DestinationModel* destination);
    ~CompositeModel() override;

    void resetCycle() override;
    bool canIssue(const IrInstruction& instruction) override;
    void issue(IrInstruction& instruction) override;
    void advanceCycle() override;
    bool isCycleFull() override;
    bool isCycleEmpty() override;
    int32_t unitClass(const IrInstruction& instruction) override;
    bool latencyOverride(const IrInstruction& from, const IrInstruction& to, int32_t kind,
                         int32_t* latency) override;
    bool tryScalarIssue(ScheduleNode& node, int32_t unit) override;
    bool fitsScalarUnit(const IrInstruction& instruction) override;
    bool mayUseEitherUnit(const ScheduleNode& node) override;
    void assignUnit(ScheduleNode& node) override;
    bool isScalarPairCandidate(const IrInstruction& instruction) override;
    // A new instruction, not yet in any block, that computes one component
    // of `instruction` on the scalar unit (for a one-component multiply-add,
    // its multiply); null when the current cycle cannot take it.
    IrInstruction* splitForScalar(IrInstruction& instruction, int32_t* first,
                                  int32_t* last) override;
    void collectPair(ScheduleNode& node, IssueGroup& group) override;
    bool isComposite() override;
    IrInstruction* makeFillerInstruction(IrInstruction* instruction, int32_t indexMode) override;

    // Makes the instruction's constant reads legal: constant sources with
    // the absolute modifier are computed into temporaries, and when the
    // combination of constant reads is not allowed in one cycle, constant
    // sources are copied into temporaries until it is. Answers 1 when the
    // instruction changed. Needs the program in linked form.
    int32_t legaliseInstruction(IrInstruction& instruction) override;
    // Slot 40 on every live instruction other than a phi, after splitting
    // off absolute register sources of single-component ADD and MUL that
    // meet a constant.
    void legaliseProgram(IrProgram& program) override;

    // Whether `instruction` has a counterpart on the scalar unit that can
    // take its operands (shared by slots 18 and 21).
    bool passesCounterpartTest(const IrInstruction& instruction) const;
    // Which rule of the counterpart test lets the instruction pass.
    enum class CounterpartRule { NONE, OPERANDS, PREVIOUS_SCALAR };
    CounterpartRule counterpartRule(const IrInstruction& instruction) const;
    // The same with the opcode's property record looked up by the caller.
    CounterpartRule counterpartRuleFor(const IrInstruction& instruction,
                                       const OpcodePropertyRecord* record) const;
    // In every written channel, each of the first two of the `n` sources
    // reads one and the same component.
    bool readsOneComponentPerSource(const IrInstruction& instruction, int32_t n) const;
    // Moves the instruction to its counterpart on the other unit (scalar
    // forms back to the vector unit, fitting vector instructions to the
    // scalar unit); false when it stays as it is.
    bool switchToCounterpart(IrInstruction& instruction);
    // Source `i` of `instruction` read through a temporary: a move of its
    // definition written in front of the instruction, taking the operand's
    // modifiers unless `keepModifiers` leaves them on the operand; an
    // identical copy already in the block is reused.
    IrInstruction* copySource(IrInstruction& instruction, int i, bool keepModifiers);

    // The state of the cycle being filled: the composite's and the
    // children's states, the destination rule's output register and written
    // components, and the scalar results the counterpart test reads. The
    // scheduler keeps a copy to answer a question about a cycle it has
    // already played through without playing it again.
    struct CycleState {
        int32_t states[4] = {};  // the composite's own, then each child's (0 without one)
        int32_t destinationKind = 0;
        int32_t destinationNumber = 0;
        uint32_t writtenMask = 0;
        IrInstruction* currentScalar = nullptr;
        IrInstruction* previousScalar = nullptr;
        bool operator==(const CycleState&) const = default;
    };
    CycleState cycleState() const;
    void setCycleState(const CycleState& saved);

    UnitSlotModel* unitSlot() const { return static_cast<UnitSlotModel*>(children[0]); }
    ConstantReadModel* constantRead() const { return static_cast<ConstantReadModel*>(children[1]); }
    DestinationModel* destination() const { return static_cast<DestinationModel*>(children[2]); }

    SchedulingModel* children[3] = {};
    IrInstruction* currentScalarInstruction = nullptr;
    IrInstruction* previousScalarInstruction = nullptr;
    TargetDescription* target = nullptr;
};

// Fetch results and fetch/export groups. `latency` is the cycle of the last
// instruction that had to wait for a fetch result (it gets the wait mark,
// instruction flag 0x400), `progress` the cycle of the last texture fetch.
class SecondaryModel {
public:
    explicit SecondaryModel(TargetHost* session);
    virtual ~SecondaryModel();  // 0
    SecondaryModel(const SecondaryModel&) = delete;
    SecondaryModel& operator=(const SecondaryModel&) = delete;

    virtual void hook1();                                     // 1
    virtual void reset();                                     // 2
    virtual bool canIssue(const IrInstruction& instruction);  // 3
    virtual void issue(ScheduleNode& node);                   // 4
    // Closes the cycle in which `nodes` (up to five) issued.
    virtual void advance(ScheduleNode* const* nodes, int32_t count);  // 5
    virtual int32_t currentLatency();                                 // 6
    virtual bool isReady();                                           // 7
    virtual bool isTextureFetch(const IrInstruction& instruction);    // 8
    virtual int32_t isOtherFetch();                                   // 9
    virtual bool isGradientOp(const IrInstruction& instruction);      // 10
    virtual bool isExportGroup(const IrInstruction& instruction);     // 11

    int32_t latency = 1;
    int32_t progress = 0;
    TargetHost* session = nullptr;
    ScheduleNode* group = nullptr;  // first node of the current group
    int32_t mode = 0;               // 0-3, Varrow only

protected:
    // Gives `node`'s instruction (or, with `target`, that node's) the wait
    // mark for every fetch-value predecessor issued at or after `latency`.
    void markFetchWaits(ScheduleNode& node, ScheduleNode* target);
};

class VarrowSecondaryModel final : public SecondaryModel {
public:
    explicit VarrowSecondaryModel(TargetHost* session);
    ~VarrowSecondaryModel() override;
    void reset() override;
    bool canIssue(const IrInstruction& instruction) override;
    void issue(ScheduleNode& node) override;
    void advance(ScheduleNode* const* nodes, int32_t count) override;
    bool isTextureFetch(const IrInstruction& instruction) override;
    bool isGradientOp(const IrInstruction& instruction) override;
    bool isExportGroup(const IrInstruction& instruction) override;

    // The nodes of the current group (the first is `group`); the group
    // closes when none of them has remaining uses. The model lives with the
    // target, across compiles, while the nodes live in the compile's pass
    // pool: so does this list, made when a block's first group opens and
    // forgotten by reset() at the start of every block.
    IrPtrVector* groupMembers = nullptr;
};

// A constant window as the model's window check sees it: a free window has
// bank -1. `kind` is 1 for kc and 2 for kc_al reads; `source` is the
// opcode-327 instruction the window's index comes from, or null.
struct ConstantWindowRecord {
    int32_t bank = -1;
    int32_t first = 0;
    int32_t size = 16;
    int32_t kind = 0;
    const IrInstruction* source = nullptr;
};

// Whether the constant index load `instruction` (bank in per-channel word 1,
// constant index in its companion value) fits one of the `count` windows; a
// window of its bank and source that holds the index, or a kc window of 16
// that grows to 32 when `windowSize` (target query 183) is 32, takes it,
// else the first free window opens at the index rounded down to 16. The
// windows are updated as the load would leave them.
bool placeConstantWindow(SchedulingModel& model, const IrInstruction& instruction, int32_t count,
                         ConstantWindowRecord* windows, int32_t windowSize);

// Creates the composite model (with its three children) and the Varrow
// secondary model in host memory, once; a host that refuses the memory ends
// the compile with COMPILE_ERROR_OUT_OF_MEMORY and keeps nothing allocated.
void createVarrowSchedulingModels(TargetDescription& target, TargetHost& session);
// Destroys both models of `target` and gives their memory back to the host.
void releaseSchedulingModels(TargetDescription& target, TargetHost& session);

}  // namespace zel
