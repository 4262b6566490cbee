// Input and output register packing: output-register packing during value
// numbering, the pixel input-register assignment and the merging of partly
// used input declarations.
//
// Output-register packing. Value numbering records every packable export
// (recordExportForPacking): an IoEntry per export, with the value of each
// written component, and an OutputLinkRecord per written component that
// says where that component's value is exported. At the end of the walk the
// INC class is renumbered (renumberExports) and the partly used output
// registers of a class are packed into as few registers as their distinct
// values need (packOutputRegisters), at most OUTPUT_SLOT_COUNT register
// numbers per class; the link records follow every move. A class with an
// export register outside 0 to OUTPUT_SLOT_COUNT - 1 is left as it is.
//
// Pixel input registers (assignPixelInputRegisters). The interpolated
// inputs of a pixel program get their hardware registers in a fixed order
// (every other input, then the fog input, then the primitive input, then
// the AP input): an input at a fixed R position keeps it, any other takes
// the lowest allocatable unused register from a cursor that only moves
// forward. Each input is pinned there (instruction flag 0x40) for the
// register allocator, the program's highest input register and input
// bitmap record it, and the inputs the driver links get their link records
// through the target. No register: COMPILE_ERROR_SCRATCH_REGISTERS; more
// inputs than MAX_ORDERED_INPUTS, or a special input past the target's
// limit: COMPILE_ERROR_TARGET_COUNT_LIMIT.
//
// Partial inputs (mergePartialInputs): input declarations of one kind and
// interpolation that each write fewer than four components share one
// four-component declaration; each becomes a move from it.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
class IrPtrVector;
struct IrContext;
struct ValueRecord;

// Register numbers one packing run handles, and the interpolated inputs one
// pixel program may declare.
constexpr int32_t OUTPUT_SLOT_COUNT = 12;
constexpr int32_t MAX_ORDERED_INPUTS = 35;

// Packing classes of exports.
constexpr int32_t IO_CLASS_GENERAL = 0;
constexpr int32_t IO_CLASS_TEXTURE = 1;
constexpr int32_t IO_CLASS_COLOUR = 2;
constexpr int32_t IO_CLASS_FOG = 3;

// One packable export: the value each lane (component) carries, 0 for a lane
// not written or given away.
struct IoEntry {
    IrInstruction* exportInstruction;
    int32_t lanes[4];
    int32_t laneCount;
    int32_t ioClass;
    int32_t laneTaken[4];  // 1: another packed write uses the lane

    void init(IrInstruction* exportInstruction, int32_t ioClass);
    // The values of the written components: what the export's source reads
    // there after value numbering.
    void fillLaneValues(IrContext& ctx);
    // An earlier lane holding lane's value, or -1.
    int duplicateLane(int lane) const;
    // Whether every value of this entry is in `other`; map[l] is then the
    // lane of `other` that holds lane l's value (-1 for empty lanes).
    bool isSubsetOf(const IoEntry& other, int map[4]) const;
    // A written component after an unwritten one.
    bool hasHoles() const;
    // Lanes written or taken.
    int usedLaneCount() const;
    bool isLaneFree(int lane) const;
    // Clears this entry's values from every other entry of `entries`.
    void removeSharedLanes(IrPtrVector& entries);
    // Link records of this class whose value this entry holds point at it.
    void updateLinkRecords(IrPtrVector& records) const;
};

// Where one exported component went.
struct OutputLinkRecord {
    int32_t value;
    uint32_t usageCode;
    uint32_t usageRegister;
    int32_t initialRegister;
    int32_t initialComponent;
    int32_t currentRegister;
    int32_t currentComponent;
    int32_t ioClass;
};

// One output register of a packing run: its lanes in write-mask form (byte
// 0 used, 1 free), how many are free and the entries that write it.
struct OutputSlot {
    int32_t registerIndex;
    uint32_t laneFlags;
    int32_t freeCount;
    IrPtrVector* entries;
};

// Export predicates (by the output register kind the export keeps).
bool isPackableExport(const IrInstruction& instruction);
bool isGeneralExport(const IrInstruction& instruction);
bool isIncExport(const IrInstruction& instruction);
bool isFogExport(const IrInstruction& instruction);
int32_t ioEntryClass(uint32_t kind);

// Distinct current registers of the class's link records.
int32_t countUsedRegisters(const IrPtrVector& records, int32_t ioClass);
bool containsLinkValue(const IoEntry& entry, int32_t value);
// Sort order of declarations: more written components first.
int compareWrittenChannelCount(const void* a, const void* b);
// The link semantic of a colour input: INC0 1 -> 2, INC1 0 -> 1 and 1 -> 3.
int32_t incRegisterCode(uint32_t kind, int32_t registerNumber);

void recordExportForPacking(IrProgram& program, IrContext& ctx, ValueRecord& record);
void renumberExports(IrProgram& program, IrContext& ctx, int32_t ioClass, IrPtrVector* entries);
void packOutputRegisters(IrProgram& program, IrContext& ctx, int32_t ioClass, IrPtrVector* entries);
// The end of value numbering: renumbering and packing as the target asks.
void packOutputsAfterNumbering(IrProgram& program, IrContext& ctx);

void assignPixelInputRegisters(IrProgram& program, IrContext& ctx);
void mergePartialInputs(IrProgram& program, IrContext& ctx);

}  // namespace zel
