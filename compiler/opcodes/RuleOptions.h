// The compile options, limit words and target property bits the opcode
// rules read.
//
// One list for every rule file, so that a number the rules share (the
// combine switch 36, the integer-mask property) is written once. Options are
// tested with ctx.isOptionEnabled(n), limit words read with ctx.limit(i).
// Internal to the opcode rules.
#pragma once

#include <cstdint>

#include "compiler/ir/TransformCounters.h"

namespace zel {

// Compile options, by number.
inline constexpr int OPTION_VALUE_FACTS = 13;         // add and multiply constant facts
inline constexpr int OPTION_ADD_SELF_TO_SHIFT = 16;   // x + x as a move with a raised shift
inline constexpr int OPTION_REASSOCIATE = 27;         // float reassociation allowed
inline constexpr int OPTION_COMBINE = 36;             // the combine rules of add and multiply
inline constexpr int OPTION_POWER_OF_LOGARITHM = 38;  // exp2(f * log2(x))
inline constexpr int OPTION_INCREMENT_TO_MULTIPLY_ADD = 54;
inline constexpr int OPTION_DOT3_PLUS_ADD = 71;
inline constexpr int OPTION_DOT_OF_SCALED_OPERAND = 72;
inline constexpr int OPTION_KEEP_BRANCH_COMPARES = 81;
inline constexpr int OPTION_SUM_TO_DOT3 = 115;  // three components of one value summed
inline constexpr int OPTION_MULTIPLY_ADD_IN_PLACE = 116;
inline constexpr int OPTION_CHAIN_MULTIPLY_ADDS = 117;
inline constexpr int OPTION_MULTIPLY_SUM_TO_DOT = 118;  // s * dot(v, 1)
inline constexpr int OPTION_EXPONENT_OF_SUM = 119;
inline constexpr int OPTION_DOT2_ADD = 120;
inline constexpr int OPTION_PREDICATE_COMPARES = 121;
inline constexpr int OPTION_BRANCH_ON_COMPARE = 122;
inline constexpr int OPTION_SELECT_ON_CONSTANT = 123;
inline constexpr int OPTION_CLAMP_TO_SATURATE = 124;
inline constexpr int OPTION_DOT_OF_NORMALIZED = 125;
inline constexpr int OPTION_SELECT_OF_NEGATED_PAIR = 126;
inline constexpr int OPTION_MIN_MAX_TO_ABS = 127;
inline constexpr int OPTION_COMPARE_TO_SELECT = 128;
inline constexpr int OPTION_SELECT_ON_HALF_OFFSET = 129;
inline constexpr int OPTION_SELECT_OF_LITERALS = 130;
inline constexpr int OPTION_BRANCH_ON_SELECT = 131;
inline constexpr int OPTION_BRANCH_TO_ZERO = 132;
inline constexpr int OPTION_PAIR_MEMORY_ACCESSES = 133;
inline constexpr int OPTION_ADDRESS_OFFSET = 144;

// Limit words of the session.
// The MIX instructions a program may create (IrProgram's MIX counter).
inline constexpr int LIMIT_MIX_INSTRUCTIONS = 33;
// The move propagations a program may make (the program's counter
// COUNT_MOVE_PROPAGATION).
inline constexpr int LIMIT_MOVE_PROPAGATIONS = 34;
// The select rules that read counters stop once their counters reach it.
inline constexpr int LIMIT_SELECT_REWRITES = 23;
// The chain depth from which a chain is rebalanced.
inline constexpr int LIMIT_CHAIN_THRESHOLD = 32;
// The compare value hook stops folding components once the program's
// counter of folded compare components reaches the limit word with the
// counter's own index.
inline constexpr int LIMIT_COMPARE_COMPONENT_FOLD = COUNT_COMPARE_COMPONENT_FOLD;

// Target property bit of the integer compares whose mask must stay an
// integer mask (never becomes a 1.0/0.0 float compare).
inline constexpr uint32_t PROPERTY_KEEPS_INTEGER_MASK = 0x4000;

}  // namespace zel
