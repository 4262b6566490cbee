// Link records, hardware program words, texture sampling, input
// definitions and the program-rewriting hooks of the Varrow target.
//
// The operations themselves are VarrowTarget's slots (TargetDescription.h);
// this header names the instruction words they write and the small
// decisions they make, for the passes and tests that read them.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;

// Per-channel words of the vertex fetches (OP_VFETCH) the target builds for
// texture samples and input definitions: the register the fetch stands for,
// the resource (fetch constant) it reads, the fetch's index among the
// fetches of one sample, and the result selection (byte c: component 0-3 of
// the fetched value, 5 for 0.0, 6 for 1.0).
inline constexpr int VERTEX_FETCH_WORD_REGISTER = 0;
inline constexpr int VERTEX_FETCH_WORD_RESOURCE = 1;
inline constexpr int VERTEX_FETCH_WORD_INDEX = 2;
inline constexpr int VERTEX_FETCH_WORD_SELECT = 5;

// The destination of a texture sample from its four destination codes
// (byte c of `codes` for component c): 0 written, 1 kept, 2 written as 0.0,
// 3 written as 1.0, 4-7 written with component 0-3 of the fetched value.
// Answers false, leaving the outputs alone, for a code above 7.
bool sampleDestinationFromCodes(uint32_t codes, uint32_t* writeMask, uint32_t* selectors);

// The mode code of the vertex program words: 2 for a program with an ES
// export only, 3 with the EF flag only, 7 with a memory export only, 0 for
// any other combination.
int32_t vertexModeCode(bool esExport, bool efFlag, bool memoryExport);

// The semantic of a parameter export's link record: the component's register
// number, except that a non-zero number of an INC0 export gives 2, and an
// INC1 export gives 3 for a non-zero number and 1 for zero.
int32_t exportLinkSemantic(uint32_t registerKind, uint32_t number);

// The register kind an export writes: the output register kind the export
// keeps in its per-channel word 4.
uint32_t exportRegisterKind(const IrInstruction& exportInstruction);

// Binds an export to hardware register `slot` of kind SLOT (a fixed
// position).
void bindToParameterSlot(IrInstruction& exportInstruction, int32_t slot);

}  // namespace zel
