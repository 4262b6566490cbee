// Combining around moves.
//
// The combining walk meets a move (or a MIX whose source 1 is a move) and
// tries to make it disappear into the instructions that produce its value:
// its saturate and output shift move into the definitions, its source
// modifiers are pushed into them, a definition that feeds only one
// replicated component is narrowed to compute just that component, a
// swizzle is folded into the result selection of a fetch, and finally a
// single-use definition (or the previous value of a partial write) is
// folded into the move itself.
//
// Requires: the program in linked SSA form. The walk that runs these keeps
// no use lists (counts are kept by hand); every operation also keeps the
// use lists when the program has them. Changes: the move, the definitions
// named below and the use counts of what they read. Every change is
// counted in the program's transform counters.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;

// The combines around a move, in order: saturate and shift into the
// definitions, source modifiers into the definitions, the narrowing of a
// definition to one component (option 60), the swizzle fold into a fetch
// (option 68) and the fold of a definition into the move. For a MIX the
// move is its source-1 definition. True when the fetch fold or the fold
// into the move changed the program.
bool combineAroundMove(IrInstruction& instruction, IrContext& ctx, bool* changed);

// The move's saturate and output shift go into its source-1 definition and
// that definition's partial-write chain: all members or none, each a
// single-use computation the target lets carry them. True when anything
// moved.
bool moveSaturateShiftIntoDefinitions(IrInstruction& move, IrContext& ctx);

// The negate and abs of the move's source 1 go into the instructions that
// produce the components the move reads (each single-use, unsaturated and
// accepting pushed modifiers); then a dot product read through one
// replicated component takes the move's write mask. False (nothing
// changed) only when the modifiers could not be pushed.
bool pushSourceModifiersIntoDefinitions(IrInstruction& move, IrContext& ctx);

// A select (35-37), a move or a reciprocal (60-62); a component-selecting
// add or a multiply too unless zero signs are kept.
bool acceptsPushedModifiers(const IrInstruction& instruction, const IrContext& ctx);

// An add whose sources, in every component it writes, are zero (a defined
// literal +0.0 or -0.0, also through a MIX) in all but at most one.
bool isComponentSelectingAdd(const IrInstruction& instruction);

// Under option 60: the move reads one component of a per-component
// definition that writes several; that definition (or a copy of it for
// this move, when it has other readers) computes the selected component
// in the channels the move writes. True when it was narrowed.
bool narrowDefinitionToComponent(IrInstruction& move, IrContext& ctx);

// An instruction that may be moved or copied: not placement-restricted, or
// with no if header on its block's immediate-dominator chain.
bool isOutsideConditionalRegion(const IrInstruction& instruction, const IrContext& ctx);

// Under option 68 and target flags 0x800 and 0x1000: source n of `user`
// reads a single-use fetch through a swizzle; the fetch's result
// selection takes the swizzle. A plain move of the fetch then becomes the
// fetch. True when anything changed.
bool foldSwizzleIntoFetch(IrInstruction& user, int n, IrContext& ctx);

// The swizzle of the instruction's last source uses every component that
// `definition` writes.
bool lastSourceCoversWrites(const IrInstruction& instruction, const IrInstruction& definition);

// A move writing a general register takes over its single-use definition
// (or, for a partial write, the single-use previous value). True when it
// did; *changed is then cleared (the move is a new instruction for the
// walk).
bool foldDefinitionIntoMove(IrInstruction& move, IrContext& ctx, bool* changed);

}  // namespace zel
