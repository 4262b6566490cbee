// The Varrow target's shader-type fix-ups and its compile-control record.
//
// Right after the IL of a program is translated, the program build calls
// target slot 30 (VarrowTarget::runShaderTypeFixups). Vertex programs then
// get the vertex list (slot 208), pixel programs the pixel list (slot 209),
// and every program the constant separation: no instruction keeps reading
// driver constants (K) together with caller constants (C, B, I).
//
// Most fix-ups are switched on by a compile-control record that a caller
// may attach to the compile's link block (CompileControlRecord,
// contracts/compiler/CompileInput.h); the driver attaches none, so those
// fix-ups never change its programs. Without a record, slot 26 answers 0 and
// slot 27 writes nothing. The fix-ups that run without a record are the
// vertex link fix-up (a vertex program's parameter exports are matched to
// the pixel program's link records), the pixel emulations of the FACE,
// PRIMC and PRIMT registers and the fog blend of a remembered fog export.
//
// The helpers below are the fixed questions the fix-ups ask the record
// (each through the target's slots 26 and 27) and the pieces tests reach
// directly.
//
// Requires: the program as the IL translation leaves it (register form),
// reached through TargetHost::irContext. Changes: the program and the
// target's per-compile state (nextParameterSlot, registerCountFromColour,
// fogExport). A link block whose record count exceeds its 48 records ends
// the compile with COMPILE_ERROR_TARGET_COUNT_LIMIT.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
class TargetDescription;
struct CompileControlRecord;
struct CompileLinkInput;
struct IrContext;

// Control ids (slot 26) and value ids (slot 27) the fix-ups ask.
constexpr int32_t CONTROL_COLOUR_REGISTER = 4;
constexpr int32_t CONTROL_FOG = 5;
constexpr int32_t CONTROL_OUTPUT_SCALING = 8;
constexpr int32_t CONTROL_COLOUR_TEST = 9;
constexpr int32_t CONTROL_SAMPLE_VALUE = 13;  // also a value id
constexpr int32_t CONTROL_KILL_TEST = 18;
constexpr int32_t CONTROL_VERTEX_FETCH_OUTPUT = 19;
constexpr int32_t CONTROL_RESOURCE = 30;
constexpr int32_t CONTROL_BITS = 40;
constexpr int32_t CONTROL_WP_ADJUSTMENT = 41;
constexpr int32_t CONTROL_FETCH_DESCRIPTION = 44;  // value id

// Where a control id is answered from: a bit of a word, or (bit 0) bit n
// of the word, n being the low byte of the query's argument.
struct ControlIdEntry {
    int32_t word;  // -1: the id always answers 0
    uint32_t bit;  // 0: bit n of the word
};
ControlIdEntry controlIdEntry(int32_t id);

// The readers of slots 26 and 27 over one record (null: no record).
// A bit-n question with n of 32 or more answers 0. Value id 13 copies word
// 13 + index, value id 44 the ten words of fetch description `index`; an
// index outside the record, another id or no record writes nothing.
int32_t readControlFlag(const CompileControlRecord* record, int32_t id, int32_t argument);
void readControlValue(const CompileControlRecord* record, int32_t id, int32_t index, uint32_t* out);

// The link block of the compile the target serves (null outside a compile
// or without one) and its control record.
const CompileLinkInput* compileLinkInput(const TargetDescription& target);
const CompileControlRecord* compileControlRecord(const TargetDescription& target);

// Option-query helpers: fixed questions of the control record.
int32_t controlBitQuery(TargetDescription& target, uint32_t bit);  // id 40, bit n
int32_t controlFlag4(TargetDescription& target);
int32_t controlFlag5(TargetDescription& target);
int32_t controlFlag8(TargetDescription& target);
int32_t controlFlag9(TargetDescription& target);
int32_t controlFlag10(TargetDescription& target);
int32_t controlFlag11(TargetDescription& target);
int32_t controlFlag12(TargetDescription& target);
int32_t controlFlag13(TargetDescription& target);
int32_t controlFlag14(TargetDescription& target);
int32_t controlFlag15(TargetDescription& target);
int32_t controlFlag18(TargetDescription& target);
int32_t controlFlag19(TargetDescription& target);
int32_t controlFlag36(TargetDescription& target);
int32_t controlFlag37(TargetDescription& target);
int32_t controlFlag41(TargetDescription& target);
// The resource number of a fetch (per-channel word 1) is the argument, the
// fetch slot or resource the index of the value questions.
int32_t controlResourceFlag(TargetDescription& target, const IrInstruction& instruction);
// Value id 44 into out[0..9]; the caller zero-fills out first.
void controlRecordValue(TargetDescription& target, const IrInstruction& instruction, uint32_t* out);
// Value id 13; 0 when the record does not supply it. Read only when
// controlResourceFlag holds for the instruction.
uint32_t controlSampleValue(TargetDescription& target, const IrInstruction& instruction);
// Texture-sample expansion builds one fetch: writes 1 to *out, answers 1.
int32_t sampleCountQuery(TargetDescription& target, int32_t* out);
// Texture-sample expansion keeps its swizzle: answers 0.
int32_t sampleSwizzleQuery(TargetDescription& target, const IrInstruction* instruction,
                           uint32_t* out);
// The vertex-fetch output's input: writes -1 to *out, answers 1.
int32_t defaultInputQuery(TargetDescription& target, int32_t* out);
// The kill test's large constant: writes 0x4a7ffffe (4194303.5), answers 1.
int32_t largeConstantQuery(TargetDescription& target, uint32_t* out);
// The alternative blend's unit: writes 0x3f800000 (1.0), answers 1.
int32_t unitConstantQuery(TargetDescription& target, uint32_t* out);

// The ten constant questions that supply no value: each answers 0 and
// writes nothing.
enum ConstantQuery : int32_t {
    CONSTANT_ES_CLAMP_LOW,
    CONSTANT_ES_CLAMP_HIGH,
    CONSTANT_KILL_TEST_SECOND,
    CONSTANT_SCALE_36,
    CONSTANT_SCALE_10,
    CONSTANT_SCALE_11,
    CONSTANT_SCALE_12,
    CONSTANT_SCALE_37,
    CONSTANT_ALTERNATIVE_BLEND,
    CONSTANT_GENERATED_OUTPUT,
};
int32_t constantQuery(TargetDescription& target, ConstantQuery which, uint32_t* out);

// The semantic index a link record names for an output component: usage 7
// gives 2 x index, usage 8 gives 2 x index + 1, any other the index itself.
uint32_t semanticIndex(uint32_t usage, uint32_t index);

// The gate of the generated-output step: writes 0 to *out and answers 0.
int32_t extraOutputQuery(IrProgram* program, int32_t x, int32_t y, int32_t* out);

// The link records of a link block in use: linkRecordCount, which must not
// exceed the block's 48 records (more ends the compile with
// COMPILE_ERROR_TARGET_COUNT_LIMIT through the target's host).
uint32_t linkRecordsInUse(TargetDescription& target, const CompileLinkInput& link);

// A link record's slot byte that names no parameter slot.
constexpr uint32_t LINK_SLOT_NONE = 0xFF;

// The constant separation every shader type gets: an instruction reading
// both K sources and C, B or I sources reads the smaller group (on a tie
// the C, B and I sources) through fresh temporaries, each filled by a move
// placed in front of it. Register form.
void separateConstantReads(IrProgram& program, IrContext& ctx);

}  // namespace zel
