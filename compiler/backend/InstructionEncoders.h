// The microcode emitter's instruction encoders.
//
// The emitter turns each register-allocated IR instruction into one 96-bit
// ALU or fetch instruction (Microcode.h). This header declares the emitter
// interface (one virtual operation per emitter slot) and the Varrow
// emitter's encoders: sources and destinations of ALU instructions, the
// scalar register-and-constant forms, the paired export, moves, exports,
// texture and vertex fetches and the recording of constant declarations;
// and the rewrites clause formation does before encoding (expansions of
// forms the hardware lacks, partial-write resolution).
//
// The encoders write into an instruction passed in by the caller (one slot
// of the emitter's ALU/fetch buffer), so each can be run alone. An ALU slot
// starts as AluInstruction::nop(): the half of the slot that no instruction
// claims then stays an empty MAXv/MAXs.
//
// Requires: registers allocated (IrProgram::physicalRegister answers the
// physical register of every result), linked form (sources name their
// definitions). Changes: the instruction being filled, the encoded IR
// instruction where the encoding rewrites it (literal swizzles, cleared
// export destinations, fetches taking over a linked destination), the block
// of an expanded instruction or a resolved partial write, and the output
// record (vertex-fetch records, constants).
#pragma once

#include <bit>
#include <cstdint>

#include "contracts/varrow/Microcode.h"
#include "compiler/ir/Swizzle.h"

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;
class TargetHost;
class VarrowTarget;
struct ShaderInfo;
struct LoopConstantDescription;

// ---------------------------------------------------------------------------
// Instruction attributes read by the encoders

// Flags that make an instruction ignore its predicate mode.
inline constexpr uint32_t INSTR_PREDICATE_IGNORED_A = 0x80000;
inline constexpr uint32_t INSTR_PREDICATE_IGNORED_B = 0x2000000;

// Predicate modes: execute always, when the predicate is false, when true.
inline constexpr uint32_t PREDICATE_NONE = 0;
inline constexpr uint32_t PREDICATE_WHEN_FALSE = 2;
inline constexpr uint32_t PREDICATE_WHEN_TRUE = 3;

// The predicate mode and the unnormalised-coordinates request live in the
// instruction's emitter word: bits 0-1 the mode, bit 2 the request of a
// texture fetch for unnormalised coordinates.
inline constexpr uint32_t EMITTER_WORD_PREDICATE_MASK = 0x3;
inline constexpr uint32_t EMITTER_WORD_UNNORMALISED = 0x4;

// The predicate mode the encoders write: 0 when the instruction ignores it.
uint32_t predicateModeOf(const IrInstruction& instruction);
void setPredicateMode(IrInstruction& instruction, uint32_t mode);
bool wantsUnnormalisedCoordinates(const IrInstruction& instruction);
// The element offset added to a vertex fetch's address (fetch word 0).
uint32_t vertexFetchOffsetWord(const IrInstruction& instruction);
// A scalar move of a K literal component that holds +0.0 (defined, read
// without negate): the encoder writes it as a subtraction of a constant the
// vector half already reads, so it reads no constant of its own. The
// scheduler's constant-read rule takes the same test.
bool isScalarMoveOfLiteralZero(const IrInstruction& instruction);

// ---------------------------------------------------------------------------
// Field encodings

// Source slots of an ALU instruction.
enum AluSourceSlot : uint32_t {
    ALU_SLOT_A = 1,
    ALU_SLOT_B = 2,
    ALU_SLOT_C = 3,
};

// The rotation byte of an IR source swizzle (select bytes, 4 = unused).
// Inline: every ALU source asks it.
inline uint8_t aluSwizzleByte(Swizzle swizzle) {
    // encodeSourceSwizzle's completion, worked out on the four select bytes
    // at once: unused components (bytes of 4 and above) take the replicate
    // of the first used component when every used one reads it, else
    // select themselves; then component i stores (select_i - i) mod 4.
    const uint32_t high = swizzle & 0xFCFCFCFCu;
    const uint32_t unusedTop = (high | ((high & 0x7F7F7F7Fu) + 0x7F7F7F7Fu)) & 0x80808080u;
    const uint32_t unused = (unusedTop >> 7) * 0xFFu;  // 0xFF in each unused byte
    uint32_t select = 0;                               // nothing used: the replicate of x
    if (unused != 0xFFFFFFFFu) {
        const auto first = static_cast<uint32_t>(std::countr_zero(~unused));
        const uint32_t replicate = ((swizzle >> first) & 3u) * 0x01010101u;
        select = ((swizzle ^ replicate) & ~unused) == 0
                     ? replicate
                     : (swizzle & ~unused) | (SWIZZLE_IDENTITY & unused);
    }
    // Adding 4 - i to byte i never carries into the next byte; the four
    // 2-bit fields are then gathered into one byte.
    const uint32_t rotated = (select + 0x01020304u) & 0x03030303u;
    return static_cast<uint8_t>(rotated | rotated >> 6 | rotated >> 12 | rotated >> 18);
}

// The 12-bit destination swizzle of a fetch from its write mask and its
// fetch swizzle (per-channel word 5): kept components 7, written ones the
// fetch select (1-3 as they are, 5 -> 4 for 0.0, 6 -> 5 for 1.0, else 0).
// Mask bytes 2 and 3 have no fetch form; the encoders refuse them first.
uint32_t fetchDestinationSwizzle(WriteMask mask, uint32_t fetchSwizzle);

// The export number of an ALU export into `kind`: EP 62, ES 63, EZ 61,
// ADDR 32, MEM 33, otherwise the physical register.
uint32_t exportNumber(uint32_t kind, int32_t physicalRegister);

// Float bits of 1.0, the value the paired export's scalar half reads.
inline constexpr uint32_t FLOAT_ONE_BITS = 0x3F800000u;

// ---------------------------------------------------------------------------
// Expansions
//
// Forms the hardware cannot execute directly, rewritten by clause formation
// before encoding. The new instructions go in front of the rewritten one in
// its block and take over its predicate mode; a serialize mark (INSTR_WAITS)
// moves to the first of them. Each function answers the first instruction
// that now stands in its place.

// Opcode 49 becomes six ALU instructions writing its destination (two
// co-issued pairs, then y's three-source choice and the exponential one
// cycle each); the original leaves its block. The six read the source in
// the first three cycles while they write the destination, so a source in the
// destination's physical register would be overwritten before its last
// read: the caller then passes a free physical register `copyRegister`
// (else -1), and a move of the source into it goes first and is read in
// its place. With `movePreviousValue` a partial write's kept components are
// moved from its previous value first (the caller asks when the previous
// value sits in another physical register).
IrInstruction* expandOpcode49(IrInstruction& instruction, IrContext& ctx, int32_t copyRegister = -1,
                              bool movePreviousValue = false);
// A sample with register gradients (opcode 117 with three sources): the
// vertical and horizontal gradients are set first (opcodes 112 and 111),
// and the sample keeps its coordinate only.
IrInstruction* expandGradientSample(IrInstruction& sample, IrContext& ctx);
// Opcodes 115 and 169: the level of detail is set first (opcode 110, from
// the coordinate's w), and the sample becomes a plain opcode-102 sample.
IrInstruction* expandLodSample(IrInstruction& sample, IrContext& ctx);

// ---------------------------------------------------------------------------
// Partial-write resolution
//
// A partial write (flag 0x100) keeps some components of its previous value
// (its last source). When that value sits in another physical register than
// the partial write's destination, the kept components must be moved over:
// by a fix-up move behind the group, by a move in front of it that becomes
// the new previous value, or, when the group both overwrites the old
// register and reads the destination, through a spare register.

// A partial write already resolved.
inline constexpr uint32_t INSTR_PARTIAL_RESOLVED = 0x800000;
// A source that carries the instruction's predicate.
inline constexpr uint32_t OPERAND_PREDICATE = 0x80000;

// State kept over one program's emission.
struct PartialWriteState {
    // The spare register (a register number pinned to a free physical
    // register), -1 until first needed.
    int32_t spareRegister = -1;
    // Statistics: fix-up moves inserted and copies through the spare register.
    uint32_t fixupMoves = 0;
    uint32_t spareCopies = 0;
};

// Resolves the partial writes of the co-issue group that starts at `head`
// (in its block). Answers the instruction encoding continues with: `head`,
// or an instruction put in front of the group, or the copy that replaced
// `head`.
IrInstruction* resolvePartialWrites(IrInstruction& head, IrProgram& program,
                                    PartialWriteState& state, IrContext& ctx);

// ---------------------------------------------------------------------------
// The emitter

// Links the emitter cannot read from the instruction itself: the
// instruction an export of categories 7 and 11 or a vertex fetch is linked
// to (with the vertex fetch's count), the relative-constant base map and the
// session's constant usage maps. Set by whoever creates the emitter; a null
// entry means "no link" and "nothing to record".
struct EmitterLinks {
    void* host = nullptr;
    IrInstruction* (*linkedInstruction)(void* host, const IrInstruction& instruction,
                                        uint32_t* count) = nullptr;
    void (*markRelativeConstantBase)(void* host, const IrInstruction& instruction, int32_t source,
                                     uint32_t code) = nullptr;
    // Marks the components in `components` (bit c for component c, never
    // empty) of constant register `number` of `kind` in the session's usage
    // map of that kind. One call per register, however many components.
    void (*markConstantUsed)(void* host, uint32_t kind, int32_t number,
                             uint32_t components) = nullptr;
    // Called before the emitter writes entries below `entryCount` of the
    // output record's inline constant table, so that the caller's entries
    // there can be kept for a failed compile to put back.
    void (*keepInlineConstants)(void* host, uint32_t entryCount) = nullptr;
    // The loop description of component `component` of an integer constant
    // declaration that holds a loop constant; false when there is none.
    bool (*loopDescription)(void* host, const IrInstruction& declaration, int32_t component,
                            LoopConstantDescription* out) = nullptr;
};

// The emitter interface. Operations are listed with their slot numbers;
// the assembly operations below are added with the assembly itself.
//
// Assembly operations (declared with the assembly pass):
//   0 destructor, 1 isProgramTooLong, 2 finishControlFlow, 3 init,
//   4 beginProgram, 5 emptyHook, 6 programSizeBytes, 7 writeProgram,
//   8-19 and 24 the emitCategory family (nothing to emit), 20 emitBlock,
//   21 formClauses, 31-46 and 49-55 the block-kind and control-flow
//   writers (loop and if headers and footers, breaks, continues, calls,
//   jumps, loop start and end, return).
class MicrocodeEmitter {
public:
    virtual ~MicrocodeEmitter() = default;

    virtual void emitAlu(IrInstruction& instruction, AluInstruction& out) = 0;          // 22
    virtual void emitExportAlu(IrInstruction& instruction, AluInstruction& out) = 0;    // 23
    virtual void emitMove(IrInstruction& instruction, AluInstruction& out) = 0;         // 25
    virtual void emitEmptyExport(IrInstruction& instruction, AluInstruction& out) = 0;  // 26
    // Categories 7 and 11 (slots 27 and 28).
    virtual void emitCopiedExport(IrInstruction& instruction, AluInstruction& out) = 0;
    // `byteOffset`: where `out` lies in the ALU/fetch block.
    virtual void emitVertexFetch(IrInstruction& instruction, FetchInstruction& out,
                                 uint32_t byteOffset) = 0;                                 // 29
    virtual void emitTextureFetch(IrInstruction& instruction, FetchInstruction& out) = 0;  // 30
    // Marks every written component of the constant register that
    // `definition` defines in the session's usage maps (kinds C and K
    // float, I and KI integer, B boolean).
    virtual void recordConstantUsage(const IrInstruction& definition);  // 47
    // The value word of a (kind, value) literal component.
    virtual uint32_t literalValue(uint32_t kind, uint32_t value) const;  // 48

protected:
    MicrocodeEmitter() = default;
    explicit MicrocodeEmitter(const EmitterLinks& links) : links_(links) {}

    // Marks the components of `definition`'s register set in `components`
    // (bit c for component c) in the session's usage maps.
    void markComponentsUsed(const IrInstruction& definition, uint32_t components);

    EmitterLinks links_;
};

class VarrowMicrocodeEmitter final : public MicrocodeEmitter {
public:
    VarrowMicrocodeEmitter(IrProgram& program, VarrowTarget& target, TargetHost& host,
                           const EmitterLinks& links = {});

    void emitAlu(IrInstruction& instruction, AluInstruction& out) override;
    void emitExportAlu(IrInstruction& instruction, AluInstruction& out) override;
    void emitMove(IrInstruction& instruction, AluInstruction& out) override;
    void emitEmptyExport(IrInstruction& instruction, AluInstruction& out) override;
    void emitCopiedExport(IrInstruction& instruction, AluInstruction& out) override;
    void emitVertexFetch(IrInstruction& instruction, FetchInstruction& out,
                         uint32_t byteOffset) override;
    void emitTextureFetch(IrInstruction& instruction, FetchInstruction& out) override;

    // Slot 56: encodes source `source` of `instruction` into `slot`.
    void encodeAluSource(IrInstruction& instruction, AluInstruction& out, int source,
                         AluSourceSlot slot);
    // Clamp, write masks, export bits and the destination register of the
    // scalar (`scalarUnit`) or vector half.
    void encodeAluDestination(IrInstruction& instruction, AluInstruction& out, bool scalarUnit);
    // The scalar half of `out` moves +0.0 without reading a constant:
    // SETGTs of -|R0.x|, false for every value the register may hold. A
    // move of a literal 0.0 encoded into an empty slot reads the literal; it
    // takes this form when the vector half joining it reads constants the
    // literal addressing cannot.
    void encodeRegisterZeroMove(AluInstruction& out);

    // Records what a constant declaration (a control instruction defining a
    // C, K, B, I or KI register) gives into the output record of the
    // program's kind: the usage maps (recordConstantUsage), a K register's
    // components into the inline constant list (once per register; a full
    // list fails the compile with COMPILE_ERROR_CONSTANTS_EXHAUSTED), other
    // kinds into the driver, float, boolean, integer and loop constants.
    void recordConstantDefinition(const IrInstruction& declaration);

    // Records the resource of a texture fetch (an opcode whose descriptor
    // has flag bit 0) in the output record's fetch usage: in the map of its
    // sampler (except the two opcodes that read no sampler), in the
    // resource's use counter and in the map of every component it writes.
    void recordFetchUsage(const IrInstruction& fetch);

    // The live K declaration with a defined component equal to 1.0 (the
    // last one found) and that component; null when there is none.
    IrInstruction* findLiteralOne(int32_t* component) const;

private:
    int32_t sourceRegister(const IrInstruction& instruction, int source) const;
    bool isScalarUnit(const IrInstruction& instruction) const;
    uint32_t hardwareOpcode(const IrInstruction& instruction, uint32_t limit) const;
    void encodePairedExport(IrInstruction& instruction, AluInstruction& out);
    void encodeScalarZeroMove(IrInstruction& instruction, AluInstruction& out);
    void writeFetchPredicate(const IrInstruction& instruction, FetchInstruction& out,
                             bool vertex) const;
    // Ends the compile through the host (never returns).
    void fail(int32_t code, const char* reason) const;
    ShaderInfo* shaderInfo() const;

    IrProgram& program_;
    VarrowTarget& target_;
    TargetHost& host_;
};

}  // namespace zel
