// IR rewrite helpers: MIX instructions, opcode retargeting, compare and
// select conversions.
//
// The simplifier, the combiner and several optimiser passes change
// instructions in a few recurring ways: they drop unused source operands,
// build and merge MIX instructions (a MIX writes component c from the
// first source whose selector for c is not 4), push a MIX through the
// definition it reads, switch an opcode to its vector or scalar
// counterpart, and turn compares, selects and two-source phis into other
// forms. Each keeps the def-use bookkeeping (definitions, use counts, use
// lists when the program keeps them) consistent. The smaller helpers
// (modifiers, output shifts, moves, operand swaps) are in RewriteSupport.h.
//
// MIX instructions built here read one value (source 1) and literal
// sources: literal declarations of the kinds the compiler makes for
// constants it introduces (K, or ENC for a target's built-in constants).
//
// Requires: the IR and the opcode table. Changes: the instructions named.
#pragma once

#include <cstdint>

#include "compiler/ir/TransformCounters.h"

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// The value neutralOperandValue answers when no operand value gives v.
constexpr uint32_t NO_NEUTRAL_VALUE = 0x7FFFFFFD;

// MIX instructions created so far in the program, and the session's bound.
int32_t mixCount(const IrProgram& program);
int32_t mixLimit(const IrContext& ctx);

// Operands ---------------------------------------------------------------------

// Every source (the previous-value operand aside) whose swizzle reads
// nothing (0x04040404) goes: later sources move down one slot, the source
// count drops, and the removed source's definition loses that use (it goes
// when left unused).
void removeUnusedSourceOperands(IrInstruction& instruction, IrContext& ctx);
// The source count becomes n and source n reads a float literal holding
// `value` in all four components, swizzle 0x04040404 (the caller chooses the
// components). In a program not yet linked (value numbering still running)
// a literal register without a value on its stack gets the declaration's
// value record first (through the context's value-record callbacks).
void setTrailingLiteralSource(IrInstruction& instruction, uint32_t value, int n, IrContext& ctx);
// Commutative opcodes (target property) put a literal second: a lone
// literal first moves second, a first literal of 1.0, -1.0, 2.0 or -2.0
// moves behind any other literal, and a constant-file operand moves behind
// one that is not. A NaN literal changes nothing. Maximum and minimum keep
// their order: their result depends on it for NaN and signed zeros.
void canonicalizeCommutativeOperands(IrInstruction& instruction, IrContext& ctx);

// Whether exchanging the first two sources never changes the result: the
// commutative opcodes without the maximum and minimum (they answer their
// first source for +0.0 against -0.0 and their second for a NaN) and
// without memory reads and writes (their two sources play different roles).
bool opcodeSourcesCommute(uint32_t opcode, const IrContext& ctx);

// MIX instructions ---------------------------------------------------------------

// A new MIX (counted; destination kind Mix numbered by its own id, write
// mask `mask`, not placed in a block) of n (2 or 3) sources: `definition`,
// the float literal `constant` in all four components and, for n = 3, the
// literal 1.0 when the constant is a zero (either sign), else 0.0. Every
// source swizzle is 0x04040404 for the caller to fill. It carries the
// definition's INSTR_NEEDED flag and one use.
IrInstruction* createMixInstruction(int n, uint32_t mask, IrInstruction& definition, IrContext& ctx,
                                    uint32_t constant);
// The first source defined by a literal declaration whose selector for a
// written component c is not 4 and selects a component holding exactly
// `value` (components in order, then sources in order); *component = c.
// 0 when there is none.
int findLiteralSourceWithValue(const IrInstruction& mix, uint32_t value, int* component);
// For an instruction that writes one component and reads source n through
// a MIX: source n is relinked to the MIX source that supplies the component
// read, the MIX goes when unused, and the answer is that source's swizzle
// composed with source n's (for the caller to store). Otherwise the answer
// is source n's own swizzle.
uint32_t lookThroughMix(IrInstruction& instruction, int n, IrContext& ctx);
// Folds the inner MIX into the outer MIX that reads it as source 1: the
// outer MIX reads the inner one's value source (or, when that is an inline
// literal, only literal sources) and its own literal sources supply the
// components the inner MIX took from literals.
void mergeMixIntoMix(IrInstruction& inner, IrInstruction& outer, IrContext& ctx);

// Pushing a MIX through the definition it reads --------------------------------

// The value source n of `definition` must carry so that the definition
// yields `value` (its operands' modifiers taken into account); for add,
// multiply, multiply-add, fraction, maximum, minimum and move.
// NO_NEUTRAL_VALUE for other opcodes and when the operand's abs modifier
// cannot give the value.
uint32_t neutralOperandValue(const IrInstruction& definition, int n, uint32_t value);
// Whether the definition's negate flags allow pushing a MIX with non-zero
// literals through it.
bool signRuleAllowsMixPush(const IrInstruction& definition);
// Whether the MIX can be pushed through the definition of its source 1
// (which must have the MIX as its only reader). A definition of category
// 25 or 26 is expanded into its plain opcode on the way
// (expandModifierOpcode), whatever the answer.
bool canPushMixThroughDefinition(IrInstruction& mix, IrContext& ctx);
// After canPushMixThroughDefinition: the definition D takes the MIX's write
// mask and computes the MIX's value (each of D's sources reads a new MIX of
// its old source and of literals that make D yield the MIX's literals); the
// MIX loses one use (it goes when unused) and D gains one. Answers D: the
// caller links the MIX's reader to D (the use is already counted on D).
IrInstruction* pushMixThroughDefinition(IrInstruction& mix, IrContext& ctx);

// Opcode rewrites ------------------------------------------------------------------

// Opcodes 148-151 (categories 25 and 26) become their plain form:
// 148 multiply-add (-s1, 1.0, 0.5) shifted by one more code, 149 add with
// source 2 negated, 150 add, 151 add (-s1, 1.0). The destination becomes a
// temporary numbered by the instruction's id. Other opcodes stay.
void expandModifierOpcode(IrInstruction& instruction, IrContext& ctx);
// The instruction takes a copy of `other`, keeping its own id, use count,
// use list and place; its destination becomes a temporary numbered by its
// id. The sources' uses move accordingly, and `other` goes unless it carries
// INSTR_KEEP.
void overwriteWithInstruction(IrInstruction& instruction, IrInstruction& other, IrContext& ctx);
// The opcode becomes its vector/scalar counterpart, or with toSubtract the
// scalar subtract (51) with source 2's negate flipped; the sources (at most
// three) read the replicate swizzles of components s1, s2, s3. False (no
// change) when the opcode has no counterpart.
bool retargetOpcodeWithSwizzles(IrInstruction& instruction, int s1, int s2, int s3, bool toSubtract,
                                IrContext& ctx);
// The opcode becomes its counterpart and the first three sources' unused
// swizzle positions take their first used component. A former scalar
// subtract (51, 96) becomes an add: source 2's negate flips and the answer
// is true. False otherwise (also when there is no counterpart; nothing
// changes then).
bool retargetOpcode(IrInstruction& instruction, IrContext& ctx);
// A select (35-37) becomes a conditional move (171-174) in place: the arm
// `kept` (2 or 3) is the value kept when the move does not happen, the
// other arm the value moved; the condition's negate flips where the move's
// test is the select's mirrored. The kept value is the move's third source,
// read as a whole register, so the conversion is refused (false, nothing
// changed) when the kept arm is read with a modifier or through a swizzle
// that moves components, or when the select has a previous value that is
// not the kept arm's definition. For a NaN condition of 36 or 37 with kept
// arm 2 the move takes the kept arm where the select took arm 3.
bool convertSelectToConditionalMove(IrInstruction& select, int kept, IrContext& ctx);
// An if condition comparing two sources (134) leaves its block (the if
// header's condition reference cleared) and becomes, in place and counted,
// the set-on-compare opcode of its compare kind writing x of a temporary,
// sources swapped for less and less-or-equal; the caller places it again.
// False (nothing changed) for another opcode or kind.
bool rewriteCompareByKind(IrInstruction& condition, IrContext& ctx);
// A two-source phi leaves its block and becomes, in place, a move of phi
// source 1 or 2 when the condition is a literal whose component (low byte
// of the swizzle) is defined (non-zero picks source 1), else the select 35
// of (condition, source 2, source 1). Counted; the caller places it again.
void convertToSelectOrMove(IrInstruction& phi, IrInstruction* condition, uint32_t swizzle,
                           IrContext& ctx);

}  // namespace zel
