// Vector packing: merges pairs of same-opcode vector instructions into one
// instruction computing the channels of both.
//
// After the component passes many vector instructions compute only one or
// two channels. The packer pairs instructions of one opcode and modifiers,
// gives each written channel a slot of one four-channel instruction
// (moving a channel where no reader needs it at its present position),
// rewrites every reader's swizzle to the new slots and removes the absorbed
// instruction. Where the two read different values in one operand, the
// operand is gathered from its pieces first; a cost model decides whether
// a pair pays.
//
// Gathers copy components with partial-write moves, so the merged
// instruction reads exactly the words its two parts read (signed zeros,
// denormals, NaN payloads and integer bit patterns included). Integer
// opcodes and opcodes whose result depends on the channel it lands in are
// never packed.
//
// Requires: the program in linked SSA form with exact use counts. Use lists
// are rebuilt at the start (the program keeps them during the run; the
// program flag word is left as it was). Changes: merged instructions,
// readers' swizzles and definitions, gather moves placed in front of their
// insertion points, the packed-instruction statistic. The dominator tree is
// recomputed.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// Candidate pairs tried per program, candidates scored per merge, merges
// per program, and the starting capacity of the growable arrays.
constexpr int32_t PACK_PAIR_LIMIT = 1024;
constexpr int32_t PACK_SCORE_WINDOW = 128;
constexpr int32_t PACK_MERGE_LIMIT = 24;
constexpr uint32_t PACK_INITIAL_CAPACITY = 16;

// A four-lane value to be assembled from pieces of other values: per lane
// the defining instruction (null = empty), its component and whether the
// lane is fixed. Materialized once as a chain of moves.
struct GatherLane {
    IrInstruction* definition;
    uint8_t component;
    uint8_t pinned;
};

struct OperandGather {
    GatherLane lanes[4];
    IrInstruction* materialized;  // the last move of the chain, null until built
    int32_t referenceCount;

    void clear();
    // Adds (definition, component) unless present; the unpinned lanes stay
    // ordered by (definition id, component). False when all four are full.
    bool addLane(IrInstruction* definition, uint8_t component);
    // Fixes (definition, lane) at lane `lane`; an unpinned pair there moves
    // to another lane. False when the lane is pinned to another pair or no
    // lane is left for the displaced one.
    bool pinLane(IrInstruction* definition, uint8_t lane);
    // Every used swizzle byte of a source adds its component; the
    // previous-value form pins each component at its own lane.
    bool addSwizzle(IrInstruction* definition, uint32_t swizzle);
    bool addPinnedSwizzle(IrInstruction* definition, uint32_t swizzle);
    // The lane holding (definition, component), -1 when none.
    int laneOf(const IrInstruction* definition, uint8_t component) const;
    bool equals(const OperandGather& other) const;
    // Every filled lane of `other` is present here, pinned ones at the same
    // lane.
    bool covers(const OperandGather& other) const;
    // Distinct definitions in lane order; answers their number.
    int definitions(IrInstruction* out[4]) const;
    // The instruction the moves go in front of; null when there is no
    // valid point.
    IrInstruction* insertionPoint(IrProgram& program) const;
    // Builds the moves (once) and pins every lane.
    void materialize(IrProgram& program, IrContext& ctx);
    IrInstruction* makeLaneMove(IrInstruction* definition, uint32_t mask, uint32_t swizzle,
                                IrInstruction* previous, uint32_t previousSwizzle,
                                IrInstruction* before, IrContext& ctx);
};

class OperandGatherList {
public:
    void init(IrContext& ctx);
    // A materialized gather covering `gather` whose moves dominate
    // `position`; else an equal unmaterialized one; else a stored copy.
    OperandGather* findOrAdd(const OperandGather& gather, const IrInstruction* position);
    void keepMaterialized();
    void clearCounts();
    void reserve(uint32_t requested);
    uint32_t size() const { return count_; }
    OperandGather* at(uint32_t i) const { return items_[i]; }

private:
    IrContext* ctx_ = nullptr;
    OperandGather** items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

struct PackCandidate {
    IrInstruction* first;   // A, earlier in program order when collected
    IrInstruction* second;  // B
    uint8_t firstRemap[4];  // byte i: new channel of old channel i
    uint8_t secondRemap[4];
    uint8_t position;  // 0: the merged instruction stands at A, 1: at B
    int32_t gatherCount;
    OperandGather* gathers[6];  // by operand number; 0 unused

    IrInstruction* kept() const { return position == 0 ? first : second; }
    IrInstruction* absorbed() const { return position == 0 ? second : first; }
};

class PackCandidateList {
public:
    void init(IrContext& ctx);
    void reserve(uint32_t requested);
    PackCandidate& slot(uint32_t i) { return items_[i]; }
    // The next free slot (room made first).
    PackCandidate& next();
    void keepNext() { ++count_; }
    // The slot takes the last candidate; the count drops by one.
    void removeAt(uint32_t i);
    uint32_t size() const { return count_; }
    uint32_t capacity() const { return capacity_; }

private:
    IrContext* ctx_ = nullptr;
    PackCandidate* items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

class VectorPacker {
public:
    void init(IrProgram& program, IrContext& ctx);
    // Candidate collection and the merging loop.
    void run();
    // The two steps of run: candidate collection, then the merging loop.
    void collectCandidates();
    void mergeCandidates();
    bool evaluatePair(IrInstruction* a, IrInstruction* b, PackCandidate& candidate);
    bool areCompatible(const IrInstruction& a, const IrInstruction& b) const;
    bool assignChannels(IrInstruction* a, IrInstruction* b, PackCandidate& candidate) const;
    bool choosePosition(PackCandidate& candidate) const;
    bool canMoveTo(const IrInstruction* x, const IrInstruction* y) const;
    bool collectOperandGathers(PackCandidate& candidate);
    int32_t score(const PackCandidate& candidate) const;
    // False (nothing changed) when a gather has no place to be built.
    bool merge(PackCandidate& candidate);

    PackCandidateList& candidates() { return candidates_; }
    OperandGatherList& gathers() { return gathers_; }
    int32_t mergeCount() const { return merges_; }
    int32_t pairsTried() const { return pairsTried_; }

private:
    void applyOperandGathers(PackCandidate& candidate);
    void remapUsers(IrInstruction* instruction, const uint8_t remap[4]);
    void mergeInto(IrInstruction* kept, IrInstruction* part, const uint8_t remap[4], bool fresh);
    void replaceAndRemove(IrInstruction* absorbed, IrInstruction* kept);

    IrProgram* program_ = nullptr;
    IrContext* ctx_ = nullptr;
    int32_t merges_ = 0;
    int32_t pairsTried_ = 0;
    OperandGatherList gathers_;
    PackCandidateList candidates_;
};

// Channel sets as four flag bytes (byte i non-zero = channel i).
uint32_t writtenChannelFlags(const IrInstruction& instruction);
uint32_t carriedChannels(const IrInstruction& instruction);
uint32_t pinnedChannels(const IrInstruction& instruction);
bool computesSameChannel(const IrInstruction& x, int i, const IrInstruction& y, int j);
bool canRelocateChannel(const IrInstruction& x, int p, int q);
// Opcodes whose operands hold integer words.
bool isIntegerOpcode(uint32_t opcode);

void packVectorInstructions(IrProgram& program, IrContext& ctx);

}  // namespace zel
