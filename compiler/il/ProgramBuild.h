// The program build from IL: a fresh program object becomes the IR program
// the optimiser receives.
//
// buildProgramFromIl creates ENTRY and EXIT when the program has none,
// lets the target declare its fixed literals, runs the IL translator and
// the target's fix-ups, and completes the exports that every shader of a
// kind must have: a vertex-like program's position export gets its
// unwritten channels (0, 0, 0, 1), a pixel program without any colour,
// depth, sample-mask or stencil export exports colour 0 = (0, 0, 0, 0), a
// depth export is rewritten into the target's depth range, exports are
// split where the options ask for it, partial writes get their
// previous-value operands, writes to indexed outputs their copies, the
// inputs and the scratch kept in registers their fixed positions (marked
// used and reserved in the program's register sets) and every block its
// entry link. The build starts by giving the program fresh register sets,
// its register-file layout and its input records. The compile pipeline's
// build step calls it once per attempt.
//
// Requires: a program with its register table (IrProgram::create) and a
// reader at the first instruction. Failures abort through the context:
// COMPILE_ERROR_NO_POSITION_EXPORT for a vertex-like program without a
// position export, COMPILE_ERROR_REGISTER_ALLOCATION for an input placed
// past the register file of a spilling target while input spilling is off
// (the options' switch or the IR context's), and the errors of the reader
// and the translator.
#pragma once

#include "compiler/il/IlTranslator.h"

namespace zel {

class IrInstruction;
class IrProgram;

namespace il {

class IlReader;

// Target flag: depth exports are rewritten into the depth range.
constexpr uint32_t TARGET_FLAG_DEPTH_FIXUP = 0x4000;

void buildProgramFromIl(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options);

// Gives an export whose write mask leaves channels unwritten a move of
// (0, 0, 0, 1) into those channels at the top of its block.
void fillUnwrittenExportChannels(IrProgram& program, IrInstruction* exportInstruction);
// The completion of a vertex, geometry or domain program's position export
// when no target is asked: COMPILE_ERROR_NO_POSITION_EXPORT without one,
// otherwise its unwritten channels are filled.
void completePositionExport(IrProgram& program);
// Pixel programs: the default colour export and the depth rewrite.
void addDefaultPixelExports(IrProgram& program);
void insertDepthExportFixup(IrProgram& program);
// Gives instructions the operands they read implicitly: a partial write
// its destination's previous value, memory writes the memory they update,
// LDS and GDS operations their memory register; a write to an output
// selected by an index (OLI, ORI) gets a copy into every output of the
// program's first range, each pinned to its position.
void addImplicitOperands(IrProgram& program, const IlTranslatorOptions& options = {});
// Pins the declared pixel and vertex inputs (the program's input bounds)
// to consecutive physical positions, vertex inputs behind the first range
// and the scratch registers, and moves relative indices by the placement's
// offsets and the scratch base. Every position taken is marked used and
// reserved in the program's register sets; on targets that spill (flag
// 0x8000) with input spilling off, a position past the register file
// fails with COMPILE_ERROR_REGISTER_ALLOCATION.
void placePixelInputs(IrProgram& program, const IlTranslatorOptions& options);
void placeVertexInputs(IrProgram& program, const IlTranslatorOptions& options);
void applyInputOffsets(IrProgram& program);

// Compile options 61 (exports writing w with x, y or z lose w to a second
// export) and 63 (one export per written channel); exports the target
// keeps whole, and EP, ES and MEM (61) or ES (63), are left alone.
void splitExports(IrProgram& program, IlFrontEndTarget* target);
// Every block's entry link: the nearest block at or before it, in layout
// order, that is ENTRY or a subroutine entry.
void setEntryLinks(IrProgram& program);

}  // namespace il

}  // namespace zel
