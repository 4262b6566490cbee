// Transform counters: how often each optimiser, simplifier and combining
// transform has applied in the current program.
//
// IrProgram::transformCounters holds 128 words, zero when the program is
// built. A transform adds one to its own word each time it changes the
// program (countTransform); a few rules read counters to stop a transform
// that keeps firing (the compare hook stops at the session's limit word of
// its counter). Every transform has its own index, listed here so that no
// two passes share a word.
#pragma once

#include <cstdint>

#include "compiler/ir/IrProgram.h"

namespace zel {

enum TransformCounter : uint32_t {
    // Value numbering. A counter below 36 that a transform stops at is
    // checked against the session's limit word of the same index.
    COUNT_VALUE_REWRITE = 0,               // instructions rewritten into moves or widened
    COUNT_VALUE_REPLACED = 1,              // instructions and phis replaced by equal values
    COUNT_VALUE_REPLACED_PHI = 2,          // of those, phis
    COUNT_VALUE_REPLACED_INSTRUCTION = 3,  // of those, other instructions
    COUNT_PREVIOUS_VALUE_DROPPED = 4,      // previous-value operands no longer needed
    COUNT_DEAD_WRITE_REMOVED = 5,          // writes that nothing can read
    // SSA construction and its walk.
    COUNT_MOVE_PROPAGATED = 6,             // moves whose readers take the source
    COUNT_SOURCE_MOVE_FOLDED = 7,          // sources that read a move's source instead
    COUNT_LOOP_INVARIANT_HOISTED = 8,      // instructions moved up the dominator tree
    COUNT_UNREACHABLE_BLOCK_REMOVED = 9,   // blocks without predecessors deleted
    COUNT_KNOWN_IF_FOLDED = 10,            // ifs whose outcome was known
    COUNT_GRADIENT_FETCH_SIMPLIFIED = 11,  // explicit gradients dropped
    // Leaving SSA (its limit word bounds the removal).
    COUNT_TRIVIAL_PHI_REMOVED = 12,  // phis of one definition replaced by it
    COUNT_PHI_CREATED = 13,
    COUNT_COMPARE_COMPONENT_FOLD = 16,

    // Chain rules.
    COUNT_CHAIN_REBALANCED = 32,
    COUNT_CONSTANTS_REGROUPED,
    // Float add.
    COUNT_COMPARE_WEIGHTS_COMBINED,
    COUNT_MULTIPLY_ADD_FORMED,
    COUNT_MULTIPLY_ADD_FORMED_IN_PLACE,
    COUNT_COMPONENTS_SUMMED_TO_DOT3,
    COUNT_SHIFTED_MOVE_FOLDED,
    COUNT_MULTIPLY_ADDS_CHAINED,
    COUNT_DOT3_PLUS_ADD_FORMED,
    // Float multiply and multiply-add.
    COUNT_INCREMENT_MULTIPLY_TO_MULTIPLY_ADD,
    COUNT_MULTIPLY_SUM_TO_DOT,
    COUNT_EXPONENTS_MULTIPLIED,
    COUNT_MULTIPLIER_SUNK_INTO_SHIFT,
    COUNT_HALVED_SUM_TO_ADD,
    COUNT_MULTIPLY_ADD_BY_ONE,
    COUNT_DOT2_ADD_FORMED,
    COUNT_DOT3_FROM_DOT2_ADD,
    // Integer add, subtract and and.
    COUNT_NEGATION_ADD_TO_SUBTRACT,
    COUNT_DOUBLE_NEGATION_TO_MOVE,
    COUNT_SUBTRACT_NEGATION_TO_ADD,
    COUNT_NEGATED_SUBTRACT_SWAPPED,
    COUNT_AND_OF_COMPARE_TO_FLOAT_COMPARE,
    // Compare, select, min/max, dot product, exponent and branch rules.
    COUNT_CLAMP_TO_SATURATE,
    COUNT_MIN_MAX_TO_ABS,
    COUNT_DOT_OF_SCALED_OPERAND,
    COUNT_DOT_OF_NORMALIZED_TO_LENGTH,
    COUNT_COMPARE_OF_SUM_WITH_ZERO,
    COUNT_SELECT_ON_CONSTANT_CONDITION,
    COUNT_SELECT_NORMALISED,
    COUNT_SELECT_OF_NEGATED_PAIR_TO_ABS,
    COUNT_SELECT_ON_HALF_OFFSET,
    COUNT_SELECT_OF_LITERALS_TO_MOVE,
    COUNT_COMPARE_TO_SELECT,
    COUNT_POWER_OF_LOGARITHM,
    COUNT_POWER_REGISTER_MARKED,
    COUNT_BRANCH_ON_SELECT,
    COUNT_BRANCH_COMPARE_TO_ZERO,
    COUNT_BRANCH_DIFFERENCE_TO_ZERO,
    COUNT_BRANCH_ON_COMPARE,
    COUNT_EQUALS_TRUE_TO_MOVE,
    COUNT_PREDICATE_OF_MASK_COMPARE,
    // Fetch, load/store and memory-access rules.
    COUNT_FETCH_COORDINATE_REDUCED,
    COUNT_ADDRESS_OFFSET_FOLDED,
    COUNT_MEMORY_ACCESSES_PAIRED,
    // Output-shift sinking (rewrite support shared with the simplifier).
    COUNT_OUTPUT_SHIFT_SUNK,

    // Leaving SSA: phi copies made.
    COUNT_PHI_COPY,

    // IR rewrite helpers: MIX instructions created, if conditions rewritten
    // into set-on-compare opcodes, two-source phis turned into moves and
    // into selects.
    COUNT_MIX_CREATED,
    COUNT_COMPARE_REWRITTEN,
    COUNT_PHI_TO_MOVE,
    COUNT_PHI_TO_SELECT,

    // Combining walks. Move propagations into users (bounded by the session's
    // limit word LIMIT_MOVE_PROPAGATIONS); around a move: saturate and shift
    // moved into its definitions, source modifiers pushed into them, a dot
    // product's write mask narrowed to its reader's, a definition narrowed
    // to one component, a swizzle folded into a fetch, a definition folded
    // into the move.
    COUNT_MOVE_PROPAGATION,
    COUNT_SATURATE_INTO_DEFINITION,
    COUNT_SHIFT_INTO_DEFINITION,
    COUNT_MODIFIERS_INTO_DEFINITION,
    COUNT_DOT_PRODUCT_NARROWED,
    COUNT_DEFINITION_NARROWED,
    COUNT_FETCH_SWIZZLE_FOLDED,
    COUNT_DEFINITION_INTO_MOVE,
    // Partial writes merged with the previous write, output-register writes
    // merged, constants pushed through a MIX under a partial write.
    COUNT_PREVIOUS_WRITE_MERGED,
    COUNT_OUTPUT_WRITES_MERGED,
    COUNT_CONSTANTS_THROUGH_MIX,
    // Add and multiply chains reassociated; equivalent adds and multiplies
    // merged; scales folded into output shifts.
    COUNT_REASSOCIATED,
    COUNT_EQUIVALENT_MERGED,
    COUNT_SCALE_INTO_OUTPUT_SHIFT,

    // Loops: single-iteration loops unwrapped, loops the unrolling visited
    // on its first run, loops unrolled in linked and in register form, while
    // loops made counted (and of those, with a limit known only at run
    // time), loops whose breaks were merged into one.
    COUNT_LOOP_UNWRAPPED,
    COUNT_LOOP_VISITED,
    COUNT_LOOP_UNROLLED_LINKED,
    COUNT_LOOP_UNROLLED_REGISTER,
    COUNT_COUNTED_LOOP_CONVERTED,
    COUNT_COUNTED_LOOP_RUNTIME_LIMIT,
    COUNT_LOOP_BREAKS_MERGED,
    // Control flow: ifs merged into an earlier if of the same condition,
    // ifs inverted, empty ifs, loops and blocks removed, diamonds flattened
    // into selects.
    COUNT_EQUAL_IFS_MERGED,
    COUNT_IF_INVERTED,
    COUNT_EMPTY_STRUCTURE_REMOVED,
    COUNT_DIAMOND_FLATTENED,
    // Compares of selects rewritten; constant indices, addresses and table
    // reads folded; computations of constants evaluated.
    COUNT_COMPARE_OF_SELECT,
    COUNT_CONSTANT_INDEX_FOLDED,
    COUNT_CONSTANT_EVALUATED,

    // Indices from here up belong to the value optimiser and the simplifier.
    COUNT_FIRST_FREE,
};
static_assert(COUNT_FIRST_FREE <= 128, "transform counters fit the program's 128 words");

inline void countTransform(IrProgram* program, TransformCounter counter) {
    if (program != nullptr) ++program->transformCounters[counter];
}

}  // namespace zel
