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
// inputs their fixed positions (marked used and reserved in the
// translation's physical-register records) and every block its entry
// link. The compile pipeline's build step calls it once per attempt.
//
// Requires: a program with its register table (IrProgram::create) and a
// reader at the first instruction. Failures abort through the context:
// compile error 16 for a vertex-like program without a position export,
// error 3 for an input placed past the register file of a spilling target
// while input spilling is off, and the errors of the reader and the
// translator.
#pragma once

#include "compiler/il/IlTranslator.h"

class IrInstruction;
class IrProgram;

namespace il {

class IlReader;

constexpr int COMPILE_ERROR_NO_POSITION = 16;
// Target flag: depth exports are rewritten into the depth range.
constexpr uint32_t TARGET_FLAG_DEPTH_FIXUP = 0x4000;

void buildProgramFromIl(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options,
                        IlTranslation& out);

// Gives an export whose write mask leaves channels unwritten a move of
// (0, 0, 0, 1) into those channels at the top of its block.
void fillUnwrittenExportChannels(IrProgram& program, IrInstruction* exportInstruction);
// Pixel programs: the default colour export and the depth rewrite.
void addDefaultPixelExports(IrProgram& program);
void insertDepthExportFixup(IrProgram& program);
// Gives instructions the operands they read implicitly: a partial write
// its destination's previous value, memory writes the memory they update,
// LDS and GDS operations their memory register.
void addImplicitOperands(IrProgram& program);
// The same with the translation's facts: a write to an output selected by
// an index (OLI, ORI) gets a copy into every output of the first range,
// each pinned to its position.
void addImplicitOperands(IrProgram& program, IlTranslation& translation, const IlTranslatorOptions& options);
// Pins the declared pixel and vertex inputs to consecutive physical
// positions and moves relative indices by the placement's offsets.
// Every position taken is marked used and reserved; on targets that spill
// (flag 0x8000) with the input-spilling switch off, a position past the
// register file fails with COMPILE_ERROR_REGISTER_ALLOCATION.
void placePixelInputs(IrProgram& program, IlTranslation& translation, const IlTranslatorOptions& options);
void placeVertexInputs(IrProgram& program, IlTranslation& translation, const IlTranslatorOptions& options);
void applyInputOffsets(IrProgram& program, const IlTranslation& translation);

// Compile options 61 (exports writing w with x, y or z lose w to a second
// export) and 63 (one export per written channel); exports the target
// keeps whole, and EP, ES and MEM (61) or ES (63), are left alone.
void splitExports(IrProgram& program, IlFrontEndTarget* target);
// Every block's entry link: the nearest block at or before it, in layout
// order, that is ENTRY or a subroutine entry.
void setEntryLinks(IrProgram& program);

constexpr int COMPILE_OPTION_SPLIT_EXPORT_W = 61;
constexpr int COMPILE_OPTION_SPLIT_EXPORT_CHANNELS = 63;
// Target flag: the target spills inputs to scratch.
constexpr uint32_t TARGET_FLAG_SCRATCH_SPILLING = 0x8000;

// The target's smallest input counts.
constexpr int32_t MIN_PIXEL_INPUT_COUNT = 0;
constexpr int32_t MIN_VERTEX_INPUT_COUNT = 1;

}  // namespace il
