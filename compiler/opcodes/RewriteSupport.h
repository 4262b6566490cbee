// Rewrite support shared by the opcode rules and the simplifier.
//
// Small operations on linked-form instructions that the combining rules of
// the opcodes and, later, the simplifier's rules have in common: relinking
// a source with its uses kept, releasing a definition that lost its last
// use, the small predicates every rule file asks, compare kinds and their evaluation on float words, operand modifiers and output
// shifts applied to constant words, output-shift sinking, operand swaps,
// conversion to a move, per-user copies of duplicated definitions, the
// equivalence of two values, and the measuring of same-opcode chains.
//
// Requires: the IR and the opcode table. Changes: only the instructions the
// operation names (and the use counts of their sources, as stated).
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// Linking and releasing -----------------------------------------------------

// Whether the context has a program that keeps use lists.
bool keepsUseLists(const IrContext& ctx);
// One use of `definition` by `user`: the count, and the use-list entry when
// the program keeps use lists; dropReaderUse gives one back the same way.
// A null definition changes nothing.
void addReaderUse(IrInstruction* definition, IrInstruction* user, IrContext& ctx);
void dropReaderUse(IrInstruction* definition, IrInstruction* user, IrContext& ctx);
// Links source i of `instruction` to `definition` (null unlinks it) the way
// the program keeps its uses: with use lists the reader entry moves (and
// the counts with it), otherwise only the counts of the old and the new
// definition change.
void relinkSource(IrInstruction& instruction, int i, IrInstruction* definition, IrContext& ctx);
// relinkSource, then source i reads through `swizzle` with exactly the given
// abs and negate modifiers.
void setSourceOperand(IrInstruction& instruction, int i, IrInstruction* definition,
                      uint32_t swizzle, bool abs, bool negate, IrContext& ctx);
// Whether the target lets source i of `instruction` read `definition`
// (without a target: yes).
bool targetAcceptsSource(const IrInstruction& instruction, int i, const IrInstruction* definition,
                         const IrContext& ctx);
// A live definition that has no use left (and is not kept) goes, giving
// back the uses of its sources; any other (or null) stays as it is.
void releaseIfUnused(IrInstruction* definition, IrContext& ctx);
// Places `instruction` (unlinked, or linked elsewhere) just before
// `position` in position's block, as a live instruction; its uses stay.
void moveInstructionBefore(IrInstruction& instruction, IrInstruction& position);
// The definition of source n of `user`, or `fallback` when there is no user.
IrInstruction* operandDefinerOr(const IrInstruction* user, int n, IrInstruction* fallback);
// Puts a move between `definition` (in a block) and its readers: a clone
// of the definition (new id) takes its place, and the definition's own
// instruction object becomes a move (OP_MOV) of the clone right after it,
// keeping its id, its use count and its destination number (kind R, the
// clone's write mask, source positions of unwritten channels unused). The
// clone has the move as its one use; every former reader of the definition
// reads the move, source n of `user` (when given) names it, and the user's
// INSTR_NEEDED flag passes to it. Answers the move.
IrInstruction* insertCopyBetween(IrInstruction* user, int n, IrInstruction& definition,
                                 IrContext& ctx);

// Small predicates -------------------------------------------------------------

// Categories 25 and 26: definitions duplicated per user (every reader gets
// its own copy). The pointer form answers false for null.
bool isDuplicatedCategory(const IrInstruction& instruction);
inline bool isDuplicatedCategory(const IrInstruction* instruction) {
    return instruction != nullptr && isDuplicatedCategory(*instruction);
}
// Instruction flag INSTR_NEEDED: the instruction must stay as it is.
bool isMarkedNeeded(const IrInstruction& instruction);
bool hasSaturateOrShift(const IrInstruction& instruction);
// The word of component `component` of a literal declaration that defines
// it; false for null, any other instruction, a component above 3 or an
// undefined one.
bool readLiteralComponent(const IrInstruction* declaration, uint32_t component, uint32_t* word);

// Compare kinds (compareKindOf): the codes of the if-condition opcodes'
// compare word; the compare opcodes use the first four. Kinds 6 and 7 are
// equal and not equal on the words themselves (integer equality).
enum CompareKind : int {
    COMPARE_EQUAL = 0,
    COMPARE_NOT_EQUAL = 1,
    COMPARE_GREATER = 2,
    COMPARE_GREATER_EQUAL = 3,
    COMPARE_LESS = 4,
    COMPARE_LESS_EQUAL = 5,
    COMPARE_EQUAL_INT = 6,
    COMPARE_NOT_EQUAL_INT = 7,
    COMPARE_NONE = 8,
};

// The compare kind of an instruction's opcode: the kills 31-34, the selects
// (0 for 35, 3 for 36, 2 for 37), the compares 38-41, 89-92, 186-189,
// 205-214, 221 and 222 by their relation; the if conditions 134-136 their
// compare word (0-7); otherwise COMPARE_NONE.
int compareKindOf(const IrInstruction& instruction);
// Whether the opcode compares its sources as integers (89-92, 186-189,
// 205-214, 221, 222): orders are signed, equality is on the words.
bool isIntegerCompareOpcode(uint32_t opcode);
// Compares two words by `kind`: kinds 0-5 as single-precision values (false
// for NaN except under "not equal"), kinds 6 and 7 as words; false for any
// other kind.
bool evaluateCompareKind(int kind, uint32_t a, uint32_t b);
// Compares two words by the instruction's compare kind: an integer compare
// opcode compares them as signed integers, any other as evaluateCompareKind.
bool evaluateCompare(const IrInstruction& instruction, uint32_t a, uint32_t b);

// Modifiers of operand n applied to a constant word: abs clears the sign
// bit, negate flips it. Callers apply abs first, then negate.
uint32_t applyAbsModifier(const IrInstruction& instruction, int n, uint32_t value);
uint32_t applyNegateModifier(const IrInstruction& instruction, int n, uint32_t value);
// The instruction's output shift (a multiply by 2^code in single precision)
// and saturate (clamp to [0, 1]; NaN gives 0) applied to a float word.
uint32_t applyOutputShift(const IrInstruction& instruction, uint32_t value);
uint32_t applySaturate(const IrInstruction& instruction, uint32_t value);

// The float word of the multiplier of output-shift code -3..3 (0.125..8.0).
uint32_t outputShiftScale(int code);
// When `value` is exactly one of 0.125, 0.25, 0.5, 1, 2, 4, 8: its code in
// *code and true.
bool tryOutputShiftCode(uint32_t value, int* code);
bool isOutputShiftScale(uint32_t value);
int outputShiftCodeOf(uint32_t value);  // 0 for a word that is no scale

// Output-shift sinking: whether output shift `code` can move into the
// definitions that produce `components` (read-components flags, bit c for
// component c) of `definition` (through plain moves and partial-write
// chains; each must be an ALU computation with a single use, no saturate,
// no output write, no constant written into a needed component, and a new
// shift the target accepts); then the move itself, counted in the program.
// sinkOutputShift moves the output shift of an add, multiply or
// multiply-add into its operands' definitions where it can; true when it
// moved one.
bool canSinkOutputShift(const IrInstruction& definition, int code, uint32_t components,
                        IrContext& ctx);
void sinkOutputShiftIntoDefinitions(IrInstruction& instruction, IrInstruction& definition, int code,
                                    uint32_t components, IrContext& ctx);
bool sinkOutputShift(IrInstruction& instruction, IrContext& ctx);

// Swaps operands i and j with their modifiers, swizzles and side words.
void swapSourceOperands(IrInstruction& instruction, int i, int j, IrContext& ctx);
// The instruction becomes a move (48) of operand n, keeping that operand's
// definition (linked with the program's use-list flag), modifiers and
// swizzle, and its previous-value operand; unless keepOthers, every other
// source's definition loses its use (count and list entry; it goes when
// unused); with keepOthers the caller hands those uses on. The other
// operands are cleared. A source index that is no plain source changes
// nothing.
void convertToMove(IrInstruction& instruction, int n, bool keepOthers, IrContext& ctx);
// For a definition of category 25 or 26: a copy placed just before it,
// numbered by its own id, with no uses yet (with a use list of its own and
// entered in its sources' lists when withUseList); its sources gain a use.
// Any other definition is returned unchanged.
IrInstruction* duplicatePerUserDefinition(IrInstruction& definition, IrContext& ctx,
                                          bool withUseList);
// Both of category 25 or 26 with the same opcode, the same source count and
// the same source definitions (source 1 and, with two sources, source 2).
// False when either is null.
bool equalModifierInstructions(const IrInstruction* a, const IrInstruction* b);
// The same instruction, or equalModifierInstructions.
bool areEquivalentInstructions(const IrInstruction* a, const IrInstruction* b);
// For categories 25/26: the instruction's destination mask and source
// swizzles recomposed relative to an equivalent instruction.
void composeSwizzlesThrough(IrInstruction& instruction, const IrInstruction& equivalent);
// Whether a source may read `definition` through `swizzle`, a swizzle that
// a merge recombined from two reads: the target's acceptsCombinedSwizzle,
// asked about a duplicated definition (categories 25/26) or a match the
// target made (viaTarget) as such. Without a target: yes.
bool targetAcceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction* definition, bool viaTarget,
                                  const IrContext& ctx);
// Matches the two sources of a and b directly or crosswise; on success the
// combined swizzles (*swizzle1 for a's source 1, *swizzle2 for a's source
// 2: a's selectors, then those of the matched source of b) and whether the
// match was crossed. When the target refuses one of the combined swizzles,
// the other order is offered (the selectors of b's matched source first,
// then a's); when it refuses that too, nothing matches. A source that reads
// a later partial write matching the other side only through components
// every write on the way leaves alone is relinked to the earlier value,
// which holds every component both sides read.
bool matchCommutedOperands(const IrInstruction& a, const IrInstruction& b, IrContext& ctx,
                           uint32_t* swizzle1, uint32_t* swizzle2, bool* crossed);

// Same-opcode chains: the depth of the chain of same-opcode definitions
// below the instruction (both sources, same block, chainable ones only),
// counting the instruction itself at depth + 1; marks members whose source-2
// chain is the deeper one with instruction flag 0x4000. *count is the
// deepest depth found so far (in and out; start with 0) and *deepest the
// member found at that depth.
int measureSameOpcodeChain(IrInstruction& instruction, int depth, IrContext& ctx,
                           IrInstruction** deepest, int* count);
int deeperChainOperand(const IrInstruction& instruction);     // 2 with flag 0x4000, else 1
int shallowerChainOperand(const IrInstruction& instruction);  // the other index
bool isChainableOperand(const IrInstruction& instruction, int n, const IrInstruction* definition,
                        IrContext& ctx);
// A move (48) without modifiers, saturate, output shift or previous value.
bool isBareMove(const IrInstruction& instruction);

// Source i reads the integer `value` in every component the instruction
// writes (its definition a literal declaration).
bool sourceIsIntConstant(const IrInstruction& instruction, int i, uint32_t value);
// Source i reads one defined literal value in every component the
// instruction writes (its negate and abs applied), that value is of float
// kind and equals `value` as a float: -0.0 matches 0.0, NaN matches nothing.
bool sourceIsFloatConstant(const IrInstruction& instruction, int i, float value);
// No source modifier, saturate, output shift or constant-written component.
bool hasNoModifiers(const IrInstruction& instruction);
// The instruction that really produces component *component of
// `definition`: follows partial-write chains, operand 3 of usage classes
// 39/40 and the source component of moves (category 21) until a live
// instruction writes it; updates *component. Null when none does.
IrInstruction* findComponentDefinition(IrInstruction* definition, int* component);

}  // namespace zel
