// The graph-colouring register allocator.
//
// allocateRegisters maps every virtual register of a program that has left
// SSA form onto a physical register of the target: the register numbers are
// renumbered (pinned physical registers first, densely, then the virtual
// ones), per-component liveness is computed, moves and partial writes are
// coalesced while the interference graph is built, and the graph is
// coloured in simplification order, each node taking the register of a
// coloured move partner when it may, else the lowest free one.
//
// Requires: a linked program out of SSA form, scheduled (co-issue flags
// set). Changes: the register numbers of the instructions, the register
// maps, program flag 0x200, the used-register set; coalesced moves leave
// the program, their readers read the move's source instead. A node that
// finds no colour, or 8192 or more register numbers, ends the compile with
// COMPILE_ERROR_REGISTER_ALLOCATION.
#pragma once

#include <cstdint>

#include "compiler/ir/PoolAllocator.h"

namespace zel {

class CompilerSession;
class InterferenceGraph;
class IrInstruction;
class IrProgram;
class TargetDescription;

// The most register numbers (pinned and virtual) the allocator takes on.
inline constexpr int32_t MAX_ALLOCATED_REGISTER_NUMBERS = 8192;

// What one allocation did. The coalescing counts are kept by
// coalesceAndBuildInterference for a caller that passes them; the pass
// coalesces through the target's hook, which keeps none.
struct AllocationStatistics {
    int32_t coalescedPartialWrites = 0;
    int32_t removedMoves = 0;
    int32_t failedCoalescings = 0;
    int32_t colourPreferenceHits = 0;
    int32_t simplifyIterations = 0;
    int32_t coalescingPasses = 0;
};

// The pass. Answers what it did; a program without virtual registers is
// left as it is.
AllocationStatistics allocateRegisters(IrProgram& program, TargetDescription& target,
                                       CompilerSession* session = nullptr);

// The steps, for the target's hooks and for tests ------------------------------

// Renumbers the registers of every live instruction with a register result,
// builds the register maps and fills the graph's per-bank counts; answers
// the graph (null when the program has no virtual register).
InterferenceGraph* renumberRegisters(IrProgram& program, TargetDescription& target,
                                     CompilerSession* session);

// The most nodes for which the interference edges are gathered in a bit
// matrix (a row of nodes per node: 128 KiB at the limit) before the graph
// takes them; larger graphs take each edge as the walk finds it.
inline constexpr int32_t INTERFERENCE_MATRIX_NODE_LIMIT = 1024;

// The edges of the graph from the blocks' liveness sets; with `follow` every
// register stands for the root of its coalescing class, without it for
// itself (no node has been merged yet). Gathered in a bit matrix, the
// edges reach the graph in increasing order of the nodes, each list sorted;
// taken one by one, in the order the walk finds them. The edges are the
// same either way.
void buildInterferenceEdges(IrProgram& program, InterferenceGraph& graph, bool follow,
                            int32_t matrixNodeLimit = INTERFERENCE_MATRIX_NODE_LIMIT);

// Coalescing passes over the blocks by level, each after building the
// edges, until one coalesces nothing. A graph of at most `matrixNodeLimit`
// nodes is built and coalesced as bit rows (InterferenceGraph::edgeRows)
// and takes its adjacency lists from them at the end (or, when the graph
// keepsEdgeRows, keeps the rows and leaves the lists empty); a larger one is
// built and merged in its lists. Either way each root's list (or row) ends
// up naming its neighbouring roots once, in increasing order.
void coalesceAndBuildInterference(IrProgram& program, InterferenceGraph& graph,
                                  AllocationStatistics* statistics,
                                  int32_t matrixNodeLimit = INTERFERENCE_MATRIX_NODE_LIMIT);

// Target flags: with KEEPS set and PINS clear the target keeps the base
// registers of relative addressing itself, and the allocator does not pin
// them.
inline constexpr uint32_t TARGET_FLAG_KEEPS_RELATIVE_BASES = 0x1000000;
inline constexpr uint32_t TARGET_FLAG_PINS_RELATIVE_BASES = 0x2000000;

// Gives the base register of every relatively addressed destination (an
// output selected by an index) and source (a resource index) a pinned
// placeholder definition, read as an extra source by the instructions that
// address the range, so that the base keeps its physical register while the
// range is in use. Moves that get such a source must stay.
void pinRelativelyAddressedRegisters(IrProgram& program);

// Readers of moves that were detached from their blocks (their result
// shares a register with their source) read the moves' sources instead,
// through chains of such moves; the moves then give up their sources.
void redirectRemovedMoves(IrProgram& program, PoolVector<IrInstruction*> removed);

// Colours every bank of the graph and fills the physical map. A node's
// neighbours are taken as a set of roots; a graph that kept its rows from
// coalescing is coloured from them, one of at most `matrixNodeLimit` nodes
// has its lists copied into bit rows first, either visiting the neighbours
// in increasing order (the order of the lists coalescing leaves), and a
// larger one walks its lists.
void colourInterferenceGraph(IrProgram& program, InterferenceGraph& graph,
                             AllocationStatistics* statistics,
                             int32_t matrixNodeLimit = INTERFERENCE_MATRIX_NODE_LIMIT);

}  // namespace zel
