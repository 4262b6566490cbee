// Installation of the opcode rules into the hook slots.
//
// Each file of opcode rules fills the slots of the opcodes it serves; the
// hook table (OpcodeHooks.cpp) runs every installer once, on first use.
// `slots` is indexed by opcode id (OPCODE_ID_COUNT entries). A slot takes
// effect only for an opcode whose row of the opcode list marks it.
#pragma once

#include <cstdint>

#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel {

void installEvaluationHooks(OpcodeHooks* slots);       // Evaluation.cpp
void installFoldHooks(OpcodeHooks* slots);             // Folding.cpp
void installValueHooks(OpcodeHooks* slots);            // ValueHooks.cpp
void installAddCombineHooks(OpcodeHooks* slots);       // CombineAdd.cpp
void installMultiplyCombineHooks(OpcodeHooks* slots);  // CombineMultiply.cpp
void installCompareCombineHooks(OpcodeHooks* slots);   // CombineCompare.cpp
void installMemoryCombineHooks(OpcodeHooks* slots);    // CombineMemory.cpp

// The texture fetches whose last coordinate the rules can drop (the combine
// rule of CombineMemory.cpp and the value hook of ValueHooks.cpp serve the
// same ones).
inline constexpr uint32_t REDUCIBLE_FETCH_OPCODES[] = {OP_169, OP_278, OP_282, OP_299,
                                                       OP_303, OP_314, OP_318};

}  // namespace zel
