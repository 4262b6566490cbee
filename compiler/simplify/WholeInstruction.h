// Whole-instruction simplifications around the simplifier's step.
//
// Value numbering runs, for every instruction it visits, a fixed frame of
// transforms around simplifyInstruction: constant relative indices and
// reads of indexed or memory writes are resolved, swizzles canonicalised,
// memory data sources copied, moves simplified, constant source components
// served from literals (where the target allows) and constant sources
// turned into constant-pool registers and modifiers. Dot-product expansion
// and the splitting of w run before the record's key is built. Each answers
// true when it changed the instruction.
//
// Requires: a value-numbering run. Changes: the record's instruction and
// the instructions inserted around it.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;
struct ValueRecord;

bool resolveIndexedSourceOperands(ValueRecord* record);
// The write that last stored a channel of `channels` (bit c for channel c)
// at the address of the memory read `read`, walking back from `firstWrite`
// along the previous-access chain; a declaration or an earlier memory read
// ends the walk and is answered. Null when a write at an address that may
// or may not be the same one comes first; with `shorten`, the read's chain
// source then skips the writes walked past.
IrInstruction* findEarlierComponentWrite(IrInstruction* read, IrInstruction* firstWrite,
                                         uint32_t channels, bool shorten, IrContext& ctx);
// The register a constant relative index selects: the index (the word
// itself for an integer index, else the float, plus 0.5 when rounding,
// floored) plus the companion value; 0 for a NaN or out-of-range index and
// for a number outside 0 .. registerCount - 1. constantRegisterIndex
// answers false when the word gives no integer index.
bool constantRegisterIndex(uint32_t bits, bool integerIndex, bool rounds, int32_t* index);
int32_t constantRegisterNumber(uint32_t bits, bool integerIndex, bool rounds, uint32_t companion,
                               int32_t registerCount);
bool simplifySourceSwizzles(ValueRecord* record);
// The component of source n's definition that holds the one value source n
// carries in its read positions (`positions`); 4 when the positions carry
// different values or no component holds it.
int findComponentCarrying(const ValueRecord* record, int n, const bool positions[4]);
bool insertTemporaryCopyForSource(ValueRecord* record);
bool simplifyMove(ValueRecord* record);
bool moveConstantsIntoLiteralOperand(ValueRecord* record);
// The literal source (2, 3 or 4) of a MIX whose slot holds `bits` (compared
// as floats), else the first free slot's, which takes the bits; 0 when all
// three slots hold other constants. slots[k] is the slot of literal source
// k + 2, NOT_KNOWN when free.
int placeLiteralComponent(uint32_t bits, uint32_t slots[3]);
// A MIX in front of the instruction that source l now reads: it reads
// what source l read, writes nothing yet and has a record of its own.
IrInstruction* insertMixForSource(ValueRecord* record, int l);
bool hasPlainSourcesForLiteralOperand(const IrInstruction& instruction);
bool simplifyConstantOperands(ValueRecord* record);
bool splitOffWComponent(ValueRecord* record);
bool expandDotProduct(ValueRecord* record);

}  // namespace zel
