// Constant-index folding: once loop unrolling has made loop counters
// constant, constant-indexed register and memory accesses read the
// instructions they name, plain moves are forwarded into their readers,
// selects and table reads with constant selectors become moves, and
// computations of constants are evaluated.
//
// Requires: the program in linked SSA form. Changes: sources relinked (use
// counts and, when kept, use lists), moves and declarations created,
// instructions rewritten into moves or given known values, unused
// definitions removed; the program's memory-read marker.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// The known values of a computation that the folding evaluated while the
// retry policy's rewrite switch was off: per-channel word
// KNOWN_VALUES_TAG_WORD holds KNOWN_VALUES_TAG, the opcode (bits 4-15) and
// the known channels (bits 0-3); words KNOWN_VALUES_WORD + c hold the value
// of channel c.
constexpr int KNOWN_VALUES_TAG_WORD = 7;
constexpr int KNOWN_VALUES_WORD = 8;
constexpr uint32_t KNOWN_VALUES_TAG = 0x4B560000u;

// Channel c of `instruction` holds a value the folding recorded; *value
// receives it.
bool knownChannelValue(const IrInstruction& instruction, int c, uint32_t* value);

// Runs the folding over every live instruction of every block (option 33).
void foldConstantIndices(IrProgram& program, IrContext& ctx);

// Source `sourceIndex` of `instruction` reads a chain of plain moves: it
// reads the chain's end instead, the swizzles composed and the negate and
// abs modifiers combined. The address source of a memory access takes a
// rearranged read only of a literal, through a replicated constant the
// target supplies. The first move loses a use; moves of the chain left
// without a reader go. The end gains a use. True when the source changed.
bool forwardMoveChainIntoSource(IrInstruction& instruction, int sourceIndex, IrContext& ctx);

// The values of the components `components` (bit c for
// component c) of `definition`'s result: a move of literal components (its
// modifiers, output shift and saturate applied; components it leaves to its
// previous value from that), a literal declaration's defined components,
// or, while the rewrite switch is off, the known values recorded by the
// folding. False when any needed component has no known value.
bool sourceConstantComponents(IrInstruction& definition, uint32_t values[4], uint32_t components,
                              IrContext& ctx);
// As sourceConstantComponents, and every needed component holds the same
// word, given in *value.
bool sourceSingleConstant(IrInstruction& definition, uint32_t* value, uint32_t components,
                          IrContext& ctx);

// Drops the source of `instruction` that reads `definition`: the sources
// behind it move down one place and the source count drops by one; the
// definition loses the use. False when no source reads it.
bool removeExtraSource(IrInstruction& instruction, IrInstruction* definition, IrContext& ctx);

// floor(t + 0.5) (rounding) or floor(t) of a float word as a 32-bit
// integer: NaN gives 0, values beyond the range saturate.
int32_t floatIndexToInt(uint32_t word, bool round);

}  // namespace zel
