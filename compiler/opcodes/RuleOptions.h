// The limit words and target property bits the opcode rules read.
//
// One list for every rule file, so that a number the rules share (the
// integer-mask property) is written once. Limit words are read with
// ctx.limit(i); the compile options the rules test are named with every
// other option in compiler/ir/CompileOptions.def. Internal to the opcode
// rules.
#pragma once

#include <cstdint>

#include "compiler/ir/CompileOptions.h"
#include "compiler/ir/TransformCounters.h"

namespace zel {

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
