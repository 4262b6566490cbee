// Installation of the opcode rules into the hook slots.
//
// Each file of opcode rules fills the slots of the opcodes it serves; the
// hook table (OpcodeHooks.cpp) runs every installer once, on first use.
// `slots` is indexed by opcode id (OPCODE_ID_COUNT entries). A slot takes
// effect only for an opcode whose row of the opcode list marks it.
#pragma once

#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel {

void installEvaluationHooks(OpcodeHooks* slots);       // Evaluation.cpp
void installFoldHooks(OpcodeHooks* slots);             // Folding.cpp
void installValueHooks(OpcodeHooks* slots);            // ValueHooks.cpp
void installAddCombineHooks(OpcodeHooks* slots);       // CombineAdd.cpp
void installMultiplyCombineHooks(OpcodeHooks* slots);  // CombineMultiply.cpp
void installCompareCombineHooks(OpcodeHooks* slots);   // CombineCompare.cpp
void installMemoryCombineHooks(OpcodeHooks* slots);    // CombineMemory.cpp

}  // namespace zel
