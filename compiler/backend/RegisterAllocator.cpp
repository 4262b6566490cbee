// The register allocator: renumbering, coalescing while the interference
// graph is built, and simplify/select colouring.
#include "compiler/backend/RegisterAllocator.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "compiler/backend/InterferenceGraph.h"
#include "compiler/backend/Liveness.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/backend/TargetDescription.h"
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
#include "compiler/ir/UnionFind.h"
#include "compiler/opt/Scratch.h"

namespace zel {
namespace {

IrInstruction* following(const IrInstruction* instruction) {
    return IrInstruction::fromNode(instruction->next);
}

// Renumbering rewrites the phis too: out of SSA form a phi names the
// register that the copies in front of it write, and its readers read that
// register through it.
bool isRenumbered(const IrInstruction& instruction) {
    if (instruction.isLive() && instruction.isPhi()) return instruction.hasRegisterResult();
    return takesPartInAllocation(instruction);
}

bool isPinned(const IrInstruction& instruction) {
    return (instruction.flags[0] & INSTR_FIXED_POSITION) != 0;
}

// The previous value of a partial write, when it has a register result.
IrInstruction* registerPreviousValue(const IrInstruction& instruction) {
    if (!instruction.hasPreviousValue()) return nullptr;
    IrInstruction* previous = instruction.operandDefinition(instruction.srcCount);
    return previous != nullptr && previous->hasRegisterResult() ? previous : nullptr;
}

int32_t bankIndex(const IrProgram& program, const IrInstruction& instruction, int32_t banks) {
    const int32_t bank = program.destinationBank(instruction);
    return bank >= 0 && bank < banks ? bank : 0;
}

// The positions p (0 to 63) of a word whose bit a is 1 and bit b is 0.
constexpr uint64_t positionsWith(int a, int b) {
    uint64_t positions = 0;
    for (int p = 0; p < 64; ++p)
        if ((p >> a & 1) != 0 && (p >> b & 1) == 0) positions |= uint64_t{1} << p;
    return positions;
}

// x with bits a and b (a < b) of every bit's position exchanged: the bit
// at each position with bit a set and bit b clear trades places with the
// one at the position with the two bits the other way round.
template <int A, int B>
uint64_t exchangePositionBits(uint64_t x) {
    constexpr int SHIFT = (1 << B) - (1 << A);
    constexpr uint64_t POSITIONS = positionsWith(A, B);
    const uint64_t differ = ((x >> SHIFT) ^ x) & POSITIONS;
    return x ^ differ ^ (differ << SHIFT);
}

// Sixteen registers' components as the liveness sets hold them (component
// c of register r at bit 4r + c) laid out as four planes of sixteen bits
// (at bit 16c + r). The position's six bits turn by two places: the
// three-cycles of position bits 0, 4, 2 and 1, 5, 3, each made of two
// exchanges.
uint64_t componentPlanes(uint64_t x) {
    x = exchangePositionBits<0, 4>(x);
    x = exchangePositionBits<0, 2>(x);
    x = exchangePositionBits<1, 5>(x);
    return exchangePositionBits<1, 3>(x);
}

// Live components over the graph's nodes: a bit per node in a set per
// component and in one for any component, so that the walks over the live
// nodes cost the live nodes, not the graph, and the nodes live in given
// components are read 64 at a time. The five sets lie interleaved, a word
// of each for every 64 nodes, so that adding or removing a node's
// components touches one short run of words.
class LiveComponents {
public:
    static constexpr size_t ANY = 4;
    static constexpr size_t SETS = 5;

    LiveComponents(int32_t nodes, PoolMemory memory)
        : words_((static_cast<size_t>(nodes) + 63) / 64), sets_(SETS * words_, 0, memory) {}
    // Components `components` (bit c for component c, not empty) of n.
    void add(int32_t n, uint32_t components) {
        uint64_t* set = sets_.data() + SETS * (static_cast<size_t>(n) / 64);
        const uint64_t bit = uint64_t{1} << (n % 64);
        set[0] |= bit & -static_cast<uint64_t>(components & 1u);
        set[1] |= bit & -static_cast<uint64_t>(components >> 1 & 1u);
        set[2] |= bit & -static_cast<uint64_t>(components >> 2 & 1u);
        set[3] |= bit & -static_cast<uint64_t>(components >> 3 & 1u);
        set[ANY] |= bit;
    }
    // The components of the sixteen nodes 16g to 16g + 15, four bits a
    // node from bit 0 of `components` on (the layout of the liveness sets).
    void addSixteen(size_t g, uint64_t components) {
        uint64_t* set = sets_.data() + SETS * (g / 4);
        const size_t shift = 16 * (g % 4);
        const uint64_t planes = componentPlanes(components);
        const uint64_t x = planes & 0xffffu;
        const uint64_t y = planes >> 16 & 0xffffu;
        const uint64_t z = planes >> 32 & 0xffffu;
        const uint64_t w = planes >> 48;
        set[0] |= x << shift;
        set[1] |= y << shift;
        set[2] |= z << shift;
        set[3] |= w << shift;
        set[ANY] |= (x | y | z | w) << shift;
    }
    void remove(int32_t n, uint32_t components) {
        uint64_t* set = sets_.data() + SETS * (static_cast<size_t>(n) / 64);
        const uint64_t bit = uint64_t{1} << (n % 64);
        set[0] &= ~(bit & -static_cast<uint64_t>(components & 1u));
        set[1] &= ~(bit & -static_cast<uint64_t>(components >> 1 & 1u));
        set[2] &= ~(bit & -static_cast<uint64_t>(components >> 2 & 1u));
        set[3] &= ~(bit & -static_cast<uint64_t>(components >> 3 & 1u));
        if (((set[0] | set[1] | set[2] | set[3]) & bit) == 0) set[ANY] &= ~bit;
    }
    bool any(int32_t n) const {
        return (word(ANY, static_cast<size_t>(n) / 64) >> (n % 64) & 1u) != 0;
    }
    // The live components of n, bit c for component c.
    uint32_t mask(int32_t n) const {
        const uint64_t* set = sets_.data() + SETS * (static_cast<size_t>(n) / 64);
        const int shift = n % 64;
        return static_cast<uint32_t>((set[0] >> shift & 1u) | (set[1] >> shift & 1u) << 1 |
                                     (set[2] >> shift & 1u) << 2 | (set[3] >> shift & 1u) << 3);
    }
    void clear() { std::fill(sets_.begin(), sets_.end(), 0); }
    size_t words() const { return words_; }
    // Word k (nodes 64k to 64k + 63) of the nodes with component c live
    // (c = ANY: with any component live).
    uint64_t word(size_t c, size_t k) const { return sets_[SETS * k + c]; }
    // Calls visit(n) for every node from `first` on with a live component,
    // in increasing order; visit must not change the set.
    template <class Visit>
    void forEachLive(int32_t first, Visit visit) const {
        uint64_t keep = ~uint64_t{0} << (static_cast<size_t>(first) % 64);
        for (size_t w = static_cast<size_t>(first) / 64; w < words_; ++w) {
            for (uint64_t bits = word(ANY, w) & keep; bits != 0; bits &= bits - 1)
                visit(static_cast<int32_t>(64 * w + static_cast<size_t>(std::countr_zero(bits))));
            keep = ~uint64_t{0};
        }
    }

private:
    size_t words_;
    // For every 64 nodes: a word of component 0 .. 3, then one of ANY.
    PoolVector<uint64_t> sets_;
};

// An interference relation as rows of a bit matrix over the nodes: a row
// per node, of the nodes it interferes with, words() words of 64 nodes.
// The edge build ORs a written register's whole set of interfering nodes
// into its row and makes the rows symmetric once the walk is over; merges
// OR rows together.
class EdgeMatrix {
public:
    EdgeMatrix(uint64_t* rows, int32_t nodes, size_t words)
        : rows_(rows), nodes_(nodes), words_(words) {}
    size_t words() const { return words_; }
    uint64_t* row(int32_t n) { return rows_ + static_cast<size_t>(n) * words_; }
    bool test(int32_t a, int32_t b) {
        return (row(a)[static_cast<size_t>(b) / 64] & bitOf(b)) != 0;
    }
    void set(int32_t a, int32_t b) { row(a)[static_cast<size_t>(b) / 64] |= bitOf(b); }
    void reset(int32_t a, int32_t b) { row(a)[static_cast<size_t>(b) / 64] &= ~bitOf(b); }
    void clear() { std::fill_n(rows_, static_cast<size_t>(nodes_) * words_, 0); }

    // Every bit of a row also in the row of the bit's node, and no node in
    // its own row.
    void symmetrize() {
        for (int32_t a = 0; a < nodes_; ++a) {
            reset(a, a);
            forEachBit(row(a), [&](int32_t b) { set(b, a); });
        }
    }

    // Merges root `larger` into root `smaller` (which it does not
    // interfere with): the neighbours of either are the neighbours of
    // `smaller`, and `larger` is left without any.
    void merge(int32_t smaller, int32_t larger) {
        uint64_t* from = row(larger);
        forEachBit(from, [&](int32_t e) {
            reset(e, larger);
            set(e, smaller);
        });
        uint64_t* to = row(smaller);
        for (size_t k = 0; k < words_; ++k) to[k] |= from[k];
        std::fill_n(from, words_, 0);
    }

    // Gives the graph the rows: each node's list in increasing order of its
    // neighbours, every pair once.
    void addTo(InterferenceGraph& graph) {
        for (int32_t a = 0; a < nodes_; ++a) {
            forEachBit(row(a), [&](int32_t b) {
                graph.appendNeighbour(a, b);
                if (b > a) graph.pairs.insert(InterferenceGraph::pairIndex(a, b));
            });
        }
    }

private:
    static uint64_t bitOf(int32_t n) { return uint64_t{1} << (n % 64); }
    template <class Visit>
    void forEachBit(const uint64_t* r, Visit visit) const {
        for (size_t w = 0; w < words_; ++w)
            for (uint64_t bits = r[w]; bits != 0; bits &= bits - 1)
                visit(static_cast<int32_t>(64 * w + static_cast<size_t>(std::countr_zero(bits))));
    }

    uint64_t* rows_;
    int32_t nodes_;
    size_t words_;
};

class InterferenceBuilder {
public:
    InterferenceBuilder(IrProgram& program, InterferenceGraph& graph, bool follow,
                        int32_t matrixNodeLimit)
        : program_(program),
          graph_(graph),
          follow_(follow),
          nodes_(graph.nodeCount),
          live_(graph.nodeCount, program.passMemory()),
          ownRows_(graph.edgeRows == nullptr && graph.nodeCount <= matrixNodeLimit
                       ? static_cast<size_t>(graph.nodeCount) * live_.words()
                       : 0,
                   0, program.passMemory()),
          matrix_(graph.edgeRows != nullptr ? graph.edgeRows : ownRows_.data(), graph.nodeCount,
                  live_.words()),
          useMatrix_(graph.edgeRows != nullptr || graph.nodeCount <= matrixNodeLimit),
          found_(live_.words(), 0, program.passMemory()),
          dead_(program.passMemory()),
          groups_(program.passMemory()),
          members_(program.passMemory()),
          reads_(program.passMemory()) {}

    void run() {
        // Pinned registers hold different physical registers: they all
        // interfere.
        for (int32_t a = 0; a < graph_.pinnedCount; ++a)
            for (int32_t b = a + 1; b < graph_.pinnedCount; ++b) addEdge(a, b);
        Block** preorder = program_.dfsPreorder();
        const int32_t count = program_.preorderCount();
        const RegisterAccesses* decoded = decodedAccesses(count);
        for (int32_t k = 1; k <= count; ++k) {
            Block& block = *preorder[k];
            const RegisterAccesses::BlockAccesses* entry =
                decoded != nullptr ? &decoded->blocks[static_cast<size_t>(k - 1)] : nullptr;
            if (entry != nullptr && entry->block == &block)
                visitDecoded(block, *decoded, *entry);
            else
                visit(block);
        }
        if (!useMatrix_) return;
        matrix_.symmetrize();
        // While coalescing, the edges stay in the graph's rows.
        if (graph_.edgeRows == nullptr) matrix_.addTo(graph_);
    }

private:
    // The accesses liveness decoded, when they can stand for the
    // instructions: every register stands for itself (they name registers,
    // not roots), the same target answered the forwarding questions, the
    // same blocks were walked, and every register number lies in the
    // graph (else the walk below reports the one that does not).
    const RegisterAccesses* decodedAccesses(int32_t count) const {
        const RegisterAccesses* decoded = program_.registerAccesses;
        if (follow_ || decoded == nullptr || decoded->target != graph_.target ||
            decoded->blocks.size() != static_cast<size_t>(std::max(count, 0)) ||
            !decoded->range.within(nodes_))
            return nullptr;
        return decoded;
    }

    // Without following the links every register stands for itself: no
    // node has been merged into another yet.
    int32_t root(int32_t n) { return follow_ ? graph_.find(n, true) : n; }

    void addEdge(int32_t a, int32_t b) {
        if (useMatrix_)
            matrix_.set(a, b);
        else
            graph_.addEdge(a, b);
    }

    // The first live node whose pair with root `v` may still be missing.
    // run() pairs every two pinned nodes before the walk, and a pinned node
    // is never merged into another (it stays its own root): for a pinned v
    // the pinned live nodes would each give a pair already present, so the
    // walk over them is left out.
    int32_t firstUnsettled(int32_t v) const {
        return v < graph_.pinnedCount ? graph_.pinnedCount : 0;
    }

    // A block whose accesses liveness decoded: only writes make edges, and
    // a block without any is passed over.
    void visitDecoded(const Block& block, const RegisterAccesses& decoded,
                      const RegisterAccesses::BlockAccesses& entry) {
        if (!entry.writes) return;
        startFromLiveOut(block);
        const RegisterAccess* accesses = decoded.accesses.data();
        const uint32_t* starts = decoded.groupStarts.data();
        for (uint32_t g = entry.groupsEnd; g > entry.groupsBegin; --g)
            visitGroup(accesses + starts[g - 1], accesses + starts[g], decoded.reads.data());
    }

    // Any other block is decoded here, group by group, walking back; only
    // writes make edges: a block without any is passed over.
    void visit(Block& block) {
        groups_.clear();
        bool writes = false;
        IrInstruction* end = block.endMarker();
        for (IrInstruction* first = block.firstInstruction(); first != end;) {
            IrInstruction* after = afterCoIssueGroup(first, end);
            groups_.emplace_back(first, after);
            for (IrInstruction* in = first; in != after && !writes; in = following(in))
                writes = takesPartInAllocation(*in);
            first = after;
        }
        if (!writes) return;
        startFromLiveOut(block);
        TargetDescription& target = *graph_.target;
        for (size_t g = groups_.size(); g > 0; --g) {
            const auto [first, after] = groups_[g - 1];
            members_.clear();
            reads_.clear();
            RegisterRange range;
            for (IrInstruction* in = first; in != after; in = following(in))
                if (!isOutsideAllocation(*in))
                    members_.push_back(
                        decodeRegisterAccess(*in, in == first, target, reads_, range));
            if (!range.within(nodes_))
                program_.ctx->fail(COMPILE_ERROR_REGISTER_ALLOCATION,
                                   "register number outside the interference graph");
            visitGroup(members_.data(), members_.data() + members_.size(), reads_.data());
        }
    }

    // One co-issue group, from the live set after it to the one before it.
    void visitGroup(const RegisterAccess* begin, const RegisterAccess* end,
                    const RegisterRead* reads) {
        definitions(begin, end);
        // A write nothing reads still lands on its register: it interferes
        // with everything live after the group, the values that the group's
        // partial writes keep included.
        for (int32_t dead : dead_) {
            if (useMatrix_) {
                uint64_t* row = matrix_.row(dead);
                for (size_t k = 0; k < live_.words(); ++k)
                    row[k] |= live_.word(LiveComponents::ANY, k);
            } else {
                live_.forEachLive(firstUnsettled(dead),
                                  [&](int32_t i) { graph_.addEdge(dead, i); });
            }
        }
        dead_.clear();
        // A write ends what its register held in the components it writes
        // and, for a partial write, in those its previous value's chain
        // wrote, which now travel with it.
        for (const RegisterAccess* m = begin; m != end; ++m)
            if (m->result >= 0 && (m->written | m->previousChain) != 0)
                live_.remove(root(m->result), uint32_t{m->written} | m->previousChain);
        // The group's reads, taken as it decoded them.
        for (uint32_t r = begin != end ? begin->readsBegin : 0;
             begin != end && r < (end - 1)->readsEnd; ++r)
            live_.add(root(reads[r].reg), reads[r].components);
    }

    // The live set at the block's end: its OUT set, each register's four
    // component bits (a nibble of the set) taken at once.
    void startFromLiveOut(const Block& block) {
        live_.clear();
        if (block.liveOut == nullptr) return;
        const uint32_t bits =
            std::min<uint32_t>(block.liveOut->bitCount, 4 * static_cast<uint32_t>(nodes_));
        const uint32_t* words = block.liveOut->words();
        if (!follow_) {
            // Each register stands for itself: two words of the set, sixteen
            // registers, are taken at once. Most of a large program's
            // registers are dead at any one block's end: an empty pair
            // costs a test.
            const uint32_t fullPairs = bits / 64;
            for (uint32_t p = 0; p < fullPairs; ++p) {
                const uint32_t low = words[2 * p];
                const uint32_t high = words[2 * p + 1];
                if ((low | high) == 0) continue;
                live_.addSixteen(p, low | uint64_t{high} << 32);
            }
            const uint32_t rest = bits % 64;
            if (rest == 0) return;
            const uint32_t w = 2 * fullPairs;
            uint64_t pair = words[w];
            if (rest > 32) pair |= uint64_t{words[w + 1]} << 32;
            pair &= (uint64_t{1} << rest) - 1;
            if (pair != 0) live_.addSixteen(fullPairs, pair);
            return;
        }
        for (uint32_t w = 0; w * 32 < bits; ++w) {
            uint32_t word = words[w];
            if (bits - w * 32 < 32) word &= (1u << (bits - w * 32)) - 1;
            if (word == 0) continue;
            while (word != 0) {
                const auto shift = static_cast<uint32_t>(std::countr_zero(word)) & ~3u;
                live_.add(root(static_cast<int32_t>((32 * w + shift) / 4)), (word >> shift) & 0xfu);
                word &= ~(0xfu << shift);
            }
        }
    }

    void definitions(const RegisterAccess* begin, const RegisterAccess* end) {
        for (const RegisterAccess* m = begin; m != end; ++m) {
            if (m->result < 0) continue;
            const int32_t v = root(m->result);
            const int32_t w = m->moveSource >= 0 ? root(m->moveSource) : -1;
            if (!live_.any(v)) {
                if (std::find(dead_.begin(), dead_.end(), v) == dead_.end()) dead_.push_back(v);
                continue;
            }
            const int32_t previousRoot = m->previous >= 0 ? root(m->previous) : -1;
            const uint32_t written = m->written;
            if (useMatrix_) {
                noteInterference(v, w, previousRoot, written);
            } else {
                // Every live register is a root.
                live_.forEachLive(firstUnsettled(v), [&](int32_t e) {
                    if (e == w || e == v) return;
                    const uint32_t live = live_.mask(e);
                    const bool edge =
                        m->previous >= 0 && e != previousRoot ? live != 0 : (live & written) != 0;
                    if (edge) graph_.addEdge(e, v);
                });
            }
            // These read their first source after writing their result.
            if (m->lateSource >= 0) addEdge(root(m->lateSource), v);
        }
    }

    // The edges of a write of the components `written` of root `v`, as
    // rows of the matrix: a partial write (over the value of root
    // `previousRoot`, else -1) interferes with every live register but its
    // previous value, which it meets only where it writes a live component;
    // a full write with the registers live in a component it writes. A
    // move's source `w` (else -1) shares the move's value.
    void noteInterference(int32_t v, int32_t w, int32_t previousRoot, uint32_t written) {
        const size_t words = live_.words();
        uint64_t* found = found_.data();
        if (previousRoot >= 0) {
            for (size_t k = 0; k < words; ++k) found[k] = live_.word(LiveComponents::ANY, k);
            if ((live_.mask(previousRoot) & written) == 0) clearBit(found, previousRoot);
        } else {
            // A component not written selects no word: its mask is all
            // zeros.
            const uint64_t inX = -static_cast<uint64_t>(written & 1u);
            const uint64_t inY = -static_cast<uint64_t>(written >> 1 & 1u);
            const uint64_t inZ = -static_cast<uint64_t>(written >> 2 & 1u);
            const uint64_t inW = -static_cast<uint64_t>(written >> 3 & 1u);
            for (size_t k = 0; k < words; ++k)
                found[k] = (live_.word(0, k) & inX) | (live_.word(1, k) & inY) |
                           (live_.word(2, k) & inZ) | (live_.word(3, k) & inW);
        }
        clearBit(found, v);
        if (w >= 0) clearBit(found, w);
        uint64_t* row = matrix_.row(v);
        for (size_t k = 0; k < words; ++k) row[k] |= found[k];
    }
    static void clearBit(uint64_t* set, int32_t n) {
        set[static_cast<size_t>(n) / 64] &= ~(uint64_t{1} << (n % 64));
    }

    IrProgram& program_;
    InterferenceGraph& graph_;
    bool follow_;
    int32_t nodes_;
    LiveComponents live_;
    // The rows of a build that does not work on the graph's own.
    PoolVector<uint64_t> ownRows_;
    EdgeMatrix matrix_;
    // Small graphs gather their edges in the matrix; larger ones add each
    // edge to the graph as it is found.
    bool useMatrix_;
    // The registers one write interferes with, a bit per node.
    PoolVector<uint64_t> found_;
    PoolVector<int32_t> dead_;
    // Reused from block to block and group to group by the blocks decoded
    // here.
    PoolVector<std::pair<IrInstruction*, IrInstruction*>> groups_;
    PoolVector<RegisterAccess> members_;
    PoolVector<RegisterRead> reads_;
};

// One coalescing walk over the blocks by level, highest first.
class Coalescer {
public:
    Coalescer(IrProgram& program, InterferenceGraph& graph, AllocationStatistics& statistics)
        : removed_(program.passMemory()),
          program_(program),
          graph_(graph),
          statistics_(statistics) {}

    // Answers whether something was coalesced.
    bool pass() {
        bool coalesced = false;
        Block** order = program_.blocksByLevel();
        const uint32_t count = program_.blockCount();
        for (uint32_t k = 1; k <= count; ++k) coalesced |= visit(*order[k]);
        return coalesced;
    }

private:
    int32_t rootOf(const IrInstruction& definition) {
        return graph_.find(definition.operand(0).number, true);
    }
    bool isPinnedNode(int32_t n) const { return n < graph_.pinnedCount; }

    // InterferenceGraph::coalesce, on the graph's rows while it has them.
    int32_t merge(int32_t a, int32_t b) {
        if (graph_.edgeRows == nullptr) return graph_.coalesce(a, b);
        EdgeMatrix rows(graph_.edgeRows, graph_.nodeCount, graph_.edgeRowWords);
        if (a == b) return 1;
        if (rows.test(a, b)) return 0;
        const int32_t smaller = a < b ? a : b;
        const int32_t larger = a < b ? b : a;
        rows.merge(smaller, larger);
        unionFindSetParent(smaller, larger, graph_.parent);
        return 1;
    }

    bool visit(Block& block) {
        bool coalesced = false;
        bool pendingSerialize = false;
        IrInstruction* end = block.endMarker();
        for (IrInstruction* first = block.firstInstruction(); first != end;) {
            IrInstruction* after = afterCoIssueGroup(first, end);
            // The group's first instruction that is still in the program.
            IrInstruction* groupHead = nullptr;
            for (IrInstruction* in = first; in != after;) {
                IrInstruction* next = following(in);
                if (pendingSerialize && !in->isBlockMarker()) {
                    in->flags[0] |= INSTR_WAITS;
                    pendingSerialize = false;
                }
                const bool takesPart = takesPartInAllocation(*in);
                const IrInstruction* previous = takesPart ? registerPreviousValue(*in) : nullptr;
                // A previous value taken out as a coalesced move stands for
                // its source, which holds its register.
                if (previous != nullptr &&
                    (previous->isLive() ||
                     std::find(removed_.begin(), removed_.end(), previous) != removed_.end())) {
                    coalescePartialWrite(*in);
                } else if (takesPart && isCoalescableMoveInAllocation(*in) &&
                           (in->flags[0] & INSTR_MOVE_MUST_STAY) == 0) {
                    if (coalesceMove(*in)) {
                        coalesced = true;
                        if (in == first) first = next;
                        removeMove(*in, groupHead, pendingSerialize);
                        in = next;
                        continue;
                    }
                }
                if (groupHead == nullptr && !in->isBlockMarker()) groupHead = in;
                in = next;
            }
            first = after;
        }
        // A serialize mark nothing in the block could take goes to the
        // blocks that follow.
        if (pendingSerialize) {
            for (uint32_t s = 0; s < block.successorCount(); ++s) {
                Block* successor = block.successor(s);
                if (successor->isLoopFooter()) {
                    Block* header = static_cast<LoopFooterBlock*>(successor)->header;
                    if (header != nullptr) successor = header;
                }
                successor->flags |= BLOCK_FLAG_EMIT_SERIAL;
            }
        }
        return coalesced;
    }

    void coalescePartialWrite(IrInstruction& in) {
        const IrInstruction* previous = registerPreviousValue(in);
        const int32_t a = rootOf(in);
        const int32_t b = rootOf(*previous);
        if (a == b) return;
        // Two pinned registers stay apart: the emitter copies the kept
        // components over when it writes the partial write.
        if ((isPinnedNode(a) && isPinnedNode(b)) || graph_.fileOf(a) != graph_.fileOf(b) ||
            merge(a, b) == 0) {
            ++statistics_.failedCoalescings;
            return;
        }
        ++statistics_.coalescedPartialWrites;
    }

    bool coalesceMove(IrInstruction& in) {
        const IrInstruction* source = in.operandDefinition(1);
        if (source == nullptr || !source->hasRegisterResult()) return false;
        const int32_t a = rootOf(in);
        const int32_t b = rootOf(*source);
        const bool sameBank = graph_.fileOf(a) == graph_.fileOf(b);
        if (sameBank && !(isPinnedNode(a) && isPinnedNode(b) && a != b) && merge(a, b) != 0) {
            ++statistics_.removedMoves;
            return true;
        }
        ++statistics_.failedCoalescings;
        if (sameBank && !isPinnedNode(a)) graph_.addMovePartner(a, b);
        return false;
    }

    // Takes a coalesced move out of its block. Its serialize mark goes to
    // the group's first instruction, or, when the move was that
    // instruction, to the next one; a co-issue mark it ended is taken from
    // the instruction before it in the group.
    void removeMove(IrInstruction& move, IrInstruction* groupHead, bool& pendingSerialize) {
        if ((move.flags[0] & INSTR_WAITS) != 0) {
            if (groupHead != nullptr)
                groupHead->flags[0] |= INSTR_WAITS;
            else
                pendingSerialize = true;
        }
        IrInstruction* before = previousInstruction(move);
        if ((move.flags[0] & INSTR_GROUPED) == 0 && before != nullptr &&
            (before->flags[0] & INSTR_GROUPED) != 0) {
            before->flags[0] &= ~INSTR_GROUPED;
        }
        move.detach();
        removed_.push_back(&move);
        // The accesses liveness decoded name the move no longer in the
        // program.
        program_.registerAccesses = nullptr;
    }

public:
    PoolVector<IrInstruction*> removed_;

private:
    IrProgram& program_;
    InterferenceGraph& graph_;
    AllocationStatistics& statistics_;
};

}  // namespace

void redirectRemovedMoves(IrProgram& program, PoolVector<IrInstruction*> removed) {
    if (removed.empty()) return;
    IrContext& ctx = *program.ctx;
    const bool lists = program.keepsUseLists();
    std::sort(removed.begin(), removed.end());
    // A byte per instruction id marks the ids of removed moves, so that the
    // walk over every source below tests a byte; a marked id is confirmed in
    // the sorted list (ids need not be unique), as is an id outside the
    // marks.
    const auto ids = static_cast<size_t>(std::max(ctx.instructionCounter, 0)) + 1;
    PoolVector<uint8_t> marked(ids, 0, ctx.memory(IR_POOL_PASS));
    for (const IrInstruction* move : removed)
        if (move->id >= 0 && static_cast<size_t>(move->id) < ids)
            marked[static_cast<size_t>(move->id)] = 1;
    auto isRemoved = [&](const IrInstruction* d) {
        if (d == nullptr) return false;
        if (d->id >= 0 && static_cast<size_t>(d->id) < ids &&
            marked[static_cast<size_t>(d->id)] == 0)
            return false;
        return std::binary_search(removed.begin(), removed.end(), d);
    };
    auto resolve = [&](IrInstruction* definition) {
        while (isRemoved(definition) && definition->operandDefinition(1) != nullptr)
            definition = definition->operandDefinition(1);
        return definition;
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker(); in = following(in)) {
            for (int32_t i = 1; i <= in->srcCount; ++i) {
                IrInstruction* d = in->operandDefinition(i);
                if (!isRemoved(d)) continue;
                in->setOperandDefinition(i, resolve(d), lists, ctx);
            }
        }
    }
    for (IrInstruction* move : removed) move->releaseSources(ctx);
}

InterferenceGraph* renumberRegisters(IrProgram& program, TargetDescription& target,
                                     CompilerSession* session) {
    IrContext& ctx = *program.ctx;
    const int32_t banks = target.registerBankCount > 0 ? target.registerBankCount : 1;
    // The distinct pinned physical registers per bank, in first-seen order,
    // and the highest unpinned number.
    PoolVector<PoolVector<int32_t>> pinned(static_cast<size_t>(banks),
                                           PoolVector<int32_t>(ctx.memory(IR_POOL_PASS)),
                                           ctx.memory(IR_POOL_PASS));
    PoolVector<int32_t> denseIndex(ctx.memory(IR_POOL_PASS));
    int32_t highestUnpinned = -1;
    int32_t unpinnedCount = 0;
    PoolVector<uint8_t> unpinnedSeen(ctx.memory(IR_POOL_PASS));
    PoolVector<int32_t> unpinnedPerBank(static_cast<size_t>(banks), 0, ctx.memory(IR_POOL_PASS));
    // The instructions to rewrite, with their banks, in program order.
    PoolVector<std::pair<IrInstruction*, int32_t>> renumbered(ctx.memory(IR_POOL_PASS));
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker(); in = following(in)) {
            if (!isRenumbered(*in)) continue;
            const int32_t n = in->operand(0).number;
            const int32_t bank = bankIndex(program, *in, banks);
            renumbered.emplace_back(in, bank);
            if (n < 0)
                ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "a register result without a number");
            if (n >= MAX_ALLOCATED_REGISTER_NUMBERS)
                ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "too many register numbers");
            if (isPinned(*in)) {
                if (static_cast<size_t>(n) >= denseIndex.size())
                    denseIndex.resize(static_cast<size_t>(n) + 1, -1);
                if (denseIndex[static_cast<size_t>(n)] < 0) {
                    auto& list = pinned[static_cast<size_t>(bank)];
                    denseIndex[static_cast<size_t>(n)] = static_cast<int32_t>(list.size());
                    list.push_back(n);
                }
            } else {
                // Virtual numbers lie below the counter as a rule: the
                // first one sizes the marks for all of them.
                if (static_cast<size_t>(n) >= unpinnedSeen.size())
                    unpinnedSeen.resize(static_cast<size_t>(std::max(
                                            n + 1, std::min(ctx.virtualRegisterCounter,
                                                            MAX_ALLOCATED_REGISTER_NUMBERS))),
                                        0);
                if (unpinnedSeen[static_cast<size_t>(n)] == 0) {
                    unpinnedSeen[static_cast<size_t>(n)] = 1;
                    ++unpinnedCount;
                    ++unpinnedPerBank[static_cast<size_t>(bank)];
                }
                highestUnpinned = std::max(highestUnpinned, n);
            }
        }
    }
    if (unpinnedCount == 0) return nullptr;

    PoolVector<int32_t> bankOffset(static_cast<size_t>(banks), 0, ctx.memory(IR_POOL_PASS));
    int32_t pinnedTotal = 0;
    for (int32_t bank = 0; bank < banks; ++bank) {
        bankOffset[static_cast<size_t>(bank)] = pinnedTotal;
        pinnedTotal += static_cast<int32_t>(pinned[static_cast<size_t>(bank)].size());
    }
    // The pinned numbers lie below the base, the virtual ones above it.
    const int32_t pinnedBase = std::max(program.countUsedPhysicalRegisters(), pinnedTotal);
    const int32_t virtualCount = std::max(ctx.virtualRegisterCounter, highestUnpinned + 1);
    if (static_cast<int64_t>(pinnedBase) + virtualCount >= MAX_ALLOCATED_REGISTER_NUMBERS)
        ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "too many register numbers");
    program.createRegisterMaps(pinnedBase, virtualCount);

    for (int32_t bank = 0; bank < banks; ++bank) {
        const auto& list = pinned[static_cast<size_t>(bank)];
        for (size_t k = 0; k < list.size(); ++k) {
            const int32_t number = bankOffset[static_cast<size_t>(bank)] + static_cast<int32_t>(k);
            program.setRegisterMapping(number, list[k], bank);
            if (list[k] < program.denseIndexCapacity)
                program.denseIndexMap[list[k]] = static_cast<int32_t>(k);
        }
    }
    for (const auto& [in, bank] : renumbered) {
        IrOperand& destination = in->operand(0);
        if (isPinned(*in)) {
            destination.number = bankOffset[static_cast<size_t>(bank)] +
                                 denseIndex[static_cast<size_t>(destination.number)];
        } else {
            destination.number += pinnedBase;
            program.setRegisterMapping(destination.number, -1, bank);
        }
    }
    // Numbers nothing carries belong to bank 0 and stay without a register.
    for (int32_t n = 0; n < program.registerMapFill; ++n)
        if (program.bankMap[n] < 0) program.bankMap[n] = 0;

    InterferenceGraph* graph =
        InterferenceGraph::create(program, target, session, program.registerMapFill, pinnedBase);
    for (int32_t bank = 0; bank < banks && bank < graph->fileCount; ++bank) {
        graph->pinnedRegisters[bank] =
            static_cast<int32_t>(pinned[static_cast<size_t>(bank)].size());
        graph->unpinnedRegisters[bank] = unpinnedPerBank[static_cast<size_t>(bank)];
    }
    return graph;
}

void buildInterferenceEdges(IrProgram& program, InterferenceGraph& graph, bool follow,
                            int32_t matrixNodeLimit) {
    InterferenceBuilder(program, graph, follow, matrixNodeLimit).run();
}

namespace {
PoolVector<IrInstruction*> coalesceAll(IrProgram& program, InterferenceGraph& graph,
                                       AllocationStatistics& statistics, int32_t matrixNodeLimit) {
    Coalescer coalescer(program, graph, statistics);
    // A small graph is built and coalesced as bit rows, and takes its
    // adjacency lists, those of the roots, sorted, once coalescing is over.
    const auto words = static_cast<uint32_t>((graph.nodeCount + 63) / 64);
    const size_t rowWords =
        graph.nodeCount <= matrixNodeLimit ? static_cast<size_t>(graph.nodeCount) * words : 0;
    // Rows the graph keeps outlive this call: they stay in the pass pool
    // until the pass ends.
    uint64_t* rows = nullptr;
    if (rowWords != 0) {
        rows =
            static_cast<uint64_t*>(program.ctx->alloc(IR_POOL_PASS, sizeof(uint64_t) * rowWords));
        std::fill_n(rows, rowWords, 0);
        graph.edgeRows = rows;
        graph.edgeRowWords = words;
    }
    EdgeMatrix matrix(rows, graph.nodeCount, words);
    bool follow = false;
    for (;;) {
        if (statistics.coalescingPasses > 0) {
            graph.resetDegrees();
            graph.clearPairs();
            if (graph.edgeRows != nullptr) matrix.clear();
        }
        ++statistics.coalescingPasses;
        graph.target->buildInterference(&program, &graph, follow ? 1 : 0, graph.session);
        const int32_t failedBefore = statistics.failedCoalescings;
        if (!coalescer.pass()) break;
        // A walk that coalesced and refused nothing took out every move it
        // could coalesce and merged every partial write with its previous
        // value: another walk would change nothing. Each merge gave the
        // surviving node the neighbours of both, so the graph holds every
        // edge a rebuild over the coalescing classes would find, and the
        // colouring takes it as it is (taking the lists from the rows, or
        // sorting them, below drops the entries that merges made lead to
        // one root).
        if (statistics.failedCoalescings == failedBefore) break;
        for (int32_t n = 0; n < graph.nodeCount; ++n) graph.find(n, true);
        follow = true;
    }
    if (graph.edgeRows != nullptr) {
        if (graph.keepsEdgeRows) return coalescer.removed_;
        graph.edgeRows = nullptr;
        graph.edgeRowWords = 0;
        matrix.addTo(graph);
    } else {
        graph.sortNeighbourLists();
    }
    return coalescer.removed_;
}
}  // namespace

void coalesceAndBuildInterference(IrProgram& program, InterferenceGraph& graph,
                                  AllocationStatistics* statistics, int32_t matrixNodeLimit) {
    AllocationStatistics local;
    redirectRemovedMoves(
        program, coalesceAll(program, graph, statistics ? *statistics : local, matrixNodeLimit));
}

namespace {

// Simplify/select colouring, one register file at a time. Phases:
//   findPresentNodes  the roots of the registers the program writes;
//   simplify          the nodes of one file onto the stack, the lowest
//                     current degree first, raising the threshold when
//                     no node lies below it;
//   select            the stack popped, each node taking a free colour of
//                     a coloured move partner, else the lowest free run of
//                     its group's size;
//   mapNumbers        every register number takes its root's colour.
class GraphColouring {
public:
    GraphColouring(IrProgram& program, InterferenceGraph& graph, AllocationStatistics* statistics,
                   int32_t matrixNodeLimit)
        : program_(program),
          ctx_(*program.ctx),
          graph_(graph),
          statistics_(statistics),
          present_(static_cast<size_t>(graph.nodeCount), 0, ctx_.memory(IR_POOL_PASS)),
          words_((static_cast<size_t>(graph.nodeCount) + 63) / 64),
          rows_(ctx_.memory(IR_POOL_PASS)),
          fileNodes_(ctx_.memory(IR_POOL_PASS)) {
        // Rows the graph kept from coalescing are already what takeRows
        // makes of the lists: each root's neighbouring roots, once, without
        // the root itself, and the rows of merged nodes empty.
        if (graph.edgeRows != nullptr && graph.edgeRowWords == words_) {
            rowData_ = graph.edgeRows;
            takeFileNodes();
        } else if (graph.nodeCount <= matrixNodeLimit) {
            takeRows();
        }
    }

    void run() {
        findPresentNodes();
        for (int32_t n = 0; n < graph_.pinnedCount; ++n)
            graph_.node(n)->colour = program_.physicalOf(n);
        for (int32_t bank = 0; bank < graph_.fileCount; ++bank) {
            PoolVector<InterferenceNode*> stack(ctx_.memory(IR_POOL_PASS));
            simplify(bank, stack);
            select(bank, stack);
        }
        mapNumbers();
    }

private:
    bool takesColour(int32_t n, int32_t bank) const {
        return present_[static_cast<size_t>(n)] != 0 && graph_.fileOf(n) == bank;
    }

    // A small graph's neighbours as bit rows: every node's neighbours,
    // taken as their roots, each once, and a row of the nodes of each
    // register file. Counting and visiting a node's neighbours in one file
    // then take a few word operations, the neighbours visited in
    // increasing order, as in the sorted lists coalescing leaves.
    void takeRows() {
        rows_.assign(static_cast<size_t>(graph_.nodeCount) * words_, 0);
        for (int32_t n = 0; n < graph_.nodeCount; ++n) {
            uint64_t* row = rows_.data() + static_cast<size_t>(n) * words_;
            graph_.node(n)->forEachNeighbour([&](int32_t entry) {
                const auto root = static_cast<size_t>(graph_.find(entry, true));
                row[root / 64] |= uint64_t{1} << (root % 64);
            });
            row[static_cast<size_t>(n) / 64] &= ~(uint64_t{1} << (n % 64));
        }
        rowData_ = rows_.data();
        takeFileNodes();
    }
    void takeFileNodes() {
        fileNodes_.assign(static_cast<size_t>(std::max(graph_.fileCount, 0)) * words_, 0);
        for (int32_t n = 0; n < graph_.nodeCount; ++n) {
            const int32_t file = graph_.fileOf(n);
            if (file >= 0 && file < graph_.fileCount)
                fileNodes_[static_cast<size_t>(file) * words_ + static_cast<size_t>(n) / 64] |=
                    uint64_t{1} << (n % 64);
        }
    }
    bool hasRows(int32_t file) const {
        return rowData_ != nullptr && file >= 0 && file < graph_.fileCount;
    }
    const uint64_t* row(int32_t n) const { return rowData_ + static_cast<size_t>(n) * words_; }
    // Calls visit(root) for each neighbour of n (a root) in register file
    // `file`.
    template <class Visit>
    void forEachNeighbourIn(int32_t n, int32_t file, Visit visit) {
        if (!hasRows(file)) {
            if (rowData_ == nullptr) {
                graph_.node(n)->forEachNeighbour([&](int32_t entry) {
                    const int32_t root = graph_.find(entry, true);
                    if (graph_.fileOf(root) == file) visit(root);
                });
                return;
            }
            // Kept rows and a file outside the rows of files: the row's
            // bits one by one.
            const uint64_t* r = row(n);
            for (size_t w = 0; w < words_; ++w)
                for (uint64_t bits = r[w]; bits != 0; bits &= bits - 1) {
                    const auto e =
                        static_cast<int32_t>(64 * w + static_cast<size_t>(std::countr_zero(bits)));
                    if (graph_.fileOf(e) == file) visit(e);
                }
            return;
        }
        const uint64_t* r = row(n);
        const uint64_t* inFile = fileNodes_.data() + static_cast<size_t>(file) * words_;
        for (size_t w = 0; w < words_; ++w)
            for (uint64_t bits = r[w] & inFile[w]; bits != 0; bits &= bits - 1)
                visit(static_cast<int32_t>(64 * w + static_cast<size_t>(std::countr_zero(bits))));
    }
    // InterferenceGraph::countSameFileNeighbours.
    int32_t countSameFileNeighbours(int32_t n) {
        const int32_t file = graph_.fileOf(n);
        if (!hasRows(file)) {
            if (rowData_ == nullptr) return graph_.countSameFileNeighbours(n);
            int32_t count = 0;
            forEachNeighbourIn(n, file, [&](int32_t) { ++count; });
            return count;
        }
        const uint64_t* r = row(n);
        const uint64_t* inFile = fileNodes_.data() + static_cast<size_t>(file) * words_;
        int32_t count = 0;
        for (size_t w = 0; w < words_; ++w) count += std::popcount(r[w] & inFile[w]);
        return count;
    }
    // InterferenceGraph::decrementNeighbours.
    void decrementNeighbours(int32_t n, IrPtrVector* worklist, int32_t threshold, int32_t file) {
        if (rowData_ == nullptr) {
            graph_.decrementNeighbours(n, worklist, threshold, file);
            return;
        }
        forEachNeighbourIn(n, file, [&](int32_t e) {
            InterferenceNode* neighbour = graph_.node(e);
            if (neighbour->currentDegree <= 0) return;
            --neighbour->currentDegree;
            if (neighbour->currentDegree == threshold - 1) worklist->push(neighbour);
        });
    }

    void findPresentNodes() {
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = following(in))
                if (takesPartInAllocation(*in) && in->operand(0).number >= 0 &&
                    in->operand(0).number < graph_.nodeCount)
                    present_[static_cast<size_t>(graph_.find(in->operand(0).number, true))] = 1;
    }

    // Fills `stack` with the file's nodes in simplification order.
    void simplify(int32_t bank, PoolVector<InterferenceNode*>& stack) {
        int32_t k = std::max(1, graph_.pinnedRegisters[bank]);
        PoolVector<InterferenceNode*> waiting(ctx_.memory(IR_POOL_PASS));
        IrPtrVector* worklist = IrPtrVector::create(ctx_, IR_POOL_PASS);
        int32_t toSimplify = 0;
        for (int32_t n = graph_.pinnedCount; n < graph_.nodeCount; ++n) {
            InterferenceNode* node = graph_.node(n);
            node->currentDegree = 0;
            if (!takesColour(n, bank)) continue;
            ++toSimplify;
            node->currentDegree = countSameFileNeighbours(n);
        }
        for (int32_t n = 0; n < graph_.pinnedCount; ++n) graph_.node(n)->currentDegree = 0;
        PoolVector<uint8_t> onStack(static_cast<size_t>(graph_.nodeCount), 0,
                                    ctx_.memory(IR_POOL_PASS));
        for (int32_t n = graph_.pinnedCount; n < graph_.nodeCount; ++n) {
            if (!takesColour(n, bank)) continue;
            InterferenceNode* node = graph_.node(n);
            if (node->currentDegree == 0) {
                stack.push_back(node);
                onStack[static_cast<size_t>(n)] = 1;
            } else if (node->currentDegree < k) {
                worklist->push(node);
            } else {
                waiting.push_back(node);
            }
        }
        int32_t stacked = static_cast<int32_t>(stack.size());
        while (stacked < toSimplify) {
            if (statistics_ != nullptr) ++statistics_->simplifyIterations;
            if (worklist->empty()) {
                ++k;
                for (InterferenceNode* node : waiting)
                    if (onStack[static_cast<size_t>(node->index)] == 0 &&
                        node->currentDegree == k - 1)
                        worklist->push(node);
                continue;
            }
            auto* node = static_cast<InterferenceNode*>(worklist->popBack());
            if (onStack[static_cast<size_t>(node->index)] != 0) continue;
            onStack[static_cast<size_t>(node->index)] = 1;
            node->currentDegree = 0;
            stack.push_back(node);
            ++stacked;
            decrementNeighbours(node->index, worklist, k, bank);
        }
    }

    // Colours the stack's nodes, last pushed first. Every node starts from
    // the colours the program may not allocate at all. The colours a node
    // may not take are bits of a few words (bit c % 64 of word c / 64, the
    // bits past the last colour set), so that a single register's colour is
    // the first clear bit.
    void select(int32_t bank, const PoolVector<InterferenceNode*>& stack) {
        int32_t colours = 0;
        graph_.target->registerCountFor(&colours, graph_.session);
        const int32_t base = bank < 4 ? program_.registerFileBase[bank] : 0;
        const auto words = static_cast<size_t>(std::max(colours, 1) + 63) / 64;
        PoolVector<uint64_t> unallocatable(words, 0, ctx_.memory(IR_POOL_PASS));
        for (int32_t c = 0; c < colours; ++c)
            if (!program_.isPhysicalRegisterAllocatable(base + c))
                setColourBit(unallocatable.data(), c);
        for (auto c = static_cast<size_t>(std::max(colours, 0)); c < 64 * words; ++c)
            setColourBit(unallocatable.data(), static_cast<int32_t>(c));
        PoolVector<uint64_t> forbidden(words, 0, ctx_.memory(IR_POOL_PASS));
        for (size_t s = stack.size(); s > 0; --s) {
            InterferenceNode* node = stack[s - 1];
            std::copy(unallocatable.begin(), unallocatable.end(), forbidden.begin());
            forEachNeighbourIn(node->index, bank, [&](int32_t neighbour) {
                const int32_t colour = graph_.node(neighbour)->colour;
                if (colour >= base && colour < base + colours)
                    setColourBit(forbidden.data(), colour - base);
            });
            int32_t chosen = partnerColour(*node, base, colours, forbidden);
            const int32_t size = std::max(node->groupSize, 1);
            if (chosen < 0 && size == 1) {
                for (size_t w = 0; w < words; ++w) {
                    if (~forbidden[w] == 0) continue;
                    chosen = static_cast<int32_t>(64 * w) + std::countr_one(forbidden[w]);
                    break;
                }
            }
            for (int32_t c = 0; chosen < 0 && c + size <= colours; ++c) {
                bool free = true;
                for (int32_t j = 0; j < size && free; ++j)
                    free = !hasColourBit(forbidden.data(), c + j);
                if (free) chosen = c;
            }
            if (chosen < 0)
                ctx_.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "no register left for a value");
            node->colour = base + chosen;
            program_.markPhysicalRegisterUsed(base + chosen);
        }
    }
    static void setColourBit(uint64_t* set, int32_t c) {
        set[static_cast<size_t>(c) / 64] |= uint64_t{1} << (c % 64);
    }
    static bool hasColourBit(const uint64_t* set, int32_t c) {
        return (set[static_cast<size_t>(c) / 64] >> (c % 64) & 1u) != 0;
    }

    // The first move partner's colour (relative to the file's base) that is
    // not forbidden, or -1.
    int32_t partnerColour(const InterferenceNode& node, int32_t base, int32_t colours,
                          const PoolVector<uint64_t>& forbidden) {
        for (uint32_t p = 0; node.movePartners != nullptr && p < node.movePartners->size(); ++p) {
            const auto* partner = node.movePartners->get<InterferenceNode>(p);
            const int32_t colour = graph_.node(graph_.find(partner->index, true))->colour;
            if (colour >= base && colour < base + colours &&
                !hasColourBit(forbidden.data(), colour - base)) {
                if (statistics_ != nullptr) ++statistics_->colourPreferenceHits;
                return colour - base;
            }
        }
        return -1;
    }

    void mapNumbers() {
        for (int32_t n = 0; n < graph_.nodeCount && n < program_.registerMapFill; ++n) {
            const int32_t colour = graph_.node(graph_.find(n, true))->colour;
            if (colour >= 0) program_.physicalMap[n] = colour;
        }
    }

    IrProgram& program_;
    IrContext& ctx_;
    InterferenceGraph& graph_;
    AllocationStatistics* statistics_;
    // Per node: 1 for a root of a register the program writes.
    PoolVector<uint8_t> present_;
    size_t words_;
    // The rows made from the lists (empty for a graph above the node limit,
    // or one that kept its rows).
    PoolVector<uint64_t> rows_;
    // The rows read: rows_, the graph's kept rows, or null when the lists
    // are walked.
    const uint64_t* rowData_ = nullptr;
    PoolVector<uint64_t> fileNodes_;
};

}  // namespace

void colourInterferenceGraph(IrProgram& program, InterferenceGraph& graph,
                             AllocationStatistics* statistics, int32_t matrixNodeLimit) {
    GraphColouring(program, graph, statistics, matrixNodeLimit).run();
}

// Relative codes of operands addressed from a base register: a destination
// (an output selected by an index) and a source (a resource index).
constexpr uint32_t RELATIVE_CODE_BASE_DESTINATION = 0x102;
constexpr uint32_t RELATIVE_CODE_BASE_SOURCE = 0x302;

namespace {

// Gives the base register of every relatively addressed operand a pinned
// placeholder definition (one per physical register, an opcode-119
// instruction at the top of the block where it is first needed), read as an
// extra source wherever the range is addressed: the base then stays live,
// and keeps its physical register, across every such access.
class RelativeBasePinning {
public:
    explicit RelativeBasePinning(IrProgram& program)
        : program_(program),
          ctx_(*program.ctx),
          placeholders_(program.passMemory()),
          given_(program.passMemory()),
          pending_(program.passMemory()) {}

    void run() {
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            pending_.clear();
            IrInstruction* end = b->endMarker();
            for (IrInstruction* i = b->firstInstruction(); i != end;) {
                IrInstruction* after = afterCoIssueGroup(i, end);
                visitGroup(*b, i, after);
                i = after;
            }
        }
    }

private:
    IrInstruction* placeholder(int32_t r, Block& block) {
        for (const auto& [reg, made] : placeholders_)
            if (reg == r) return made;
        IrInstruction* made = IrInstruction::create(OP_SPECIAL_DECL, ctx_);
        IrOperand& destination = made->operand(0);
        destination.kind = REGTYPE_R;
        destination.number = r;
        destination.selector = WRITE_MASK_ALL;
        made->flags[0] |= INSTR_LIVE | INSTR_FIXED_POSITION;
        block.insertAfterPhis(made);
        placeholders_.emplace_back(r, made);
        return made;
    }

    // Appends r's placeholder to `to` as an extra source; false when the
    // instruction takes none.
    bool give(IrInstruction& to, int32_t r, Block& block) {
        IrInstruction* made = placeholder(r, block);
        if (to.appendSource(made, ctx_) == 0) return false;
        if (std::find(given_.begin(), given_.end(), r) == given_.end()) {
            given_.push_back(r);
            program_.markPhysicalRegisterUsed(r);
        }
        return true;
    }

    void visitGroup(Block& block, IrInstruction* first, IrInstruction* after) {
        // With no base waiting for a reader, a group that addresses no range
        // changes nothing: it gives no placeholder, and the notes it might
        // leave for the next group are as empty as the ones it replaces.
        if (pending_.empty() && !addressesRange(first, after)) return;
        PoolVector<int32_t> noted(ctx_.memory(IR_POOL_PASS));
        bool replacesNotes = false;
        for (IrInstruction* i = first; i != after; i = following(i))
            if (i->isLive()) visit(block, *i, noted, replacesNotes);
        if (replacesNotes) pending_ = std::move(noted);
    }

    // A live instruction of the group has a destination or a source
    // addressed from a base register.
    static bool addressesRange(IrInstruction* first, IrInstruction* after) {
        for (IrInstruction* i = first; i != after; i = following(i)) {
            if (!i->isLive()) continue;
            if (i->operandRelativeMode(0) == RELATIVE_CODE_BASE_DESTINATION) return true;
            for (int32_t s = 1; s <= i->srcCount; ++s)
                if (i->operandRelativeMode(s) == RELATIVE_CODE_BASE_SOURCE) return true;
        }
        return false;
    }

    void visit(Block& block, IrInstruction& in, PoolVector<int32_t>& noted, bool& replacesNotes) {
        const bool control = (in.flags[0] & INSTR_NO_EMIT) != 0;
        if (!control && in.operandRelativeMode(0) == RELATIVE_CODE_BASE_DESTINATION) {
            const auto r = static_cast<int32_t>(in.operandCompanionValue(0));
            placeholder(r, block);
            noted.push_back(r);
        }
        bool extra = false;
        if (in.isComputation()) {
            bool relative = false;
            bool unpinned = false;
            const int32_t sources = in.srcCount;
            for (int32_t s = 1; s <= sources; ++s) {
                if (in.operandRelativeMode(s) == RELATIVE_CODE_BASE_SOURCE) {
                    relative = true;
                    extra |= give(in, static_cast<int32_t>(in.operandCompanionValue(s)), block);
                } else if (const IrInstruction* d = in.operandDefinition(s)) {
                    unpinned |= (d->flags[0] & INSTR_FIXED_POSITION) == 0;
                }
            }
            if (in.hasRegisterResult() && (relative || unpinned)) {
                for (int32_t r : pending_) extra |= give(in, r, block);
                pending_.clear();
            }
        }
        if (extra && in.category() == CATEGORY_MOVE) in.flags[0] |= INSTR_MOVE_MUST_STAY;
        if (!replacesNotes && ((extra && in.category() == CATEGORY_MOVE) ||
                               (!control && !in.isPhi() && !in.isPlainMove())))
            replacesNotes = true;
    }

    IrProgram& program_;
    IrContext& ctx_;
    PoolVector<std::pair<int32_t, IrInstruction*>> placeholders_;
    PoolVector<int32_t> given_;
    PoolVector<int32_t> pending_;
};

}  // namespace

void pinRelativelyAddressedRegisters(IrProgram& program) { RelativeBasePinning(program).run(); }

AllocationStatistics allocateRegisters(IrProgram& program, TargetDescription& target,
                                       CompilerSession* session) {
    AllocationStatistics statistics;
    IrContext& ctx = *program.ctx;
    promoteScratchArrays(program, ctx);
    target.allocationHintA(&program);
    if ((target.flags & TARGET_FLAG_KEEPS_RELATIVE_BASES) == 0 ||
        (target.flags & TARGET_FLAG_PINS_RELATIVE_BASES) != 0)
        pinRelativelyAddressedRegisters(program);

    InterferenceGraph* graph = renumberRegisters(program, target, session);
    if (graph == nullptr) return statistics;
    program.flags |= PROGRAM_FLAG_ALLOCATED;
    program.computeBlockLevels();
    graph->keepsEdgeRows = true;

    target.computeLiveness(session, &program, 0, session);
    // Coalesced moves leave the program here; their readers read the moves'
    // sources, which share their registers.
    target.buildInterferenceGraph(&program, graph);
    program.releaseLivenessSets();
    colourInterferenceGraph(program, *graph, &statistics);
    graph->destroy();
    return statistics;
}

}  // namespace zel
