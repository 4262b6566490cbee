// Result replacement: the rewrites every simplifier rule ends with.
//
// An instruction whose result is known, or equal to one of its sources, or
// cheaper to compute another way, is rewritten in place: the helpers take
// it out of its block, re-initialise the same object as a fresh
// instruction of the new opcode (new id), give it back its destination,
// write mask and previous-value operand, and put it back after the
// instruction that preceded it. Everything that points at the instruction
// (its value record, register definition lists, readers) keeps pointing at
// the same object. The caller refreshes the record afterwards
// (ValueRecord::refresh); only splitOffComponent refreshes it itself.
//
// Requires: a value-numbering run (the record's source definitions are
// current). Changes: the record's instruction, its source definitions, and
// the registers' definition and use lists.
#pragma once

#include <cstdint>

#include "compiler/ir/IrInstruction.h"

namespace zel {

class Block;
class IlRegister;
class IrInstruction;
struct ConstantNode;
struct IrContext;
struct ValueRecord;

// What a helper saves of the old destination before it re-initialises.
struct DestinationState {
    Block* block;
    IrInstruction* preceding;
    IlRegister* destination;
    uint32_t writeMask;
    int32_t number;
    uint32_t kind;
    bool hasPreviousValue;
    IrInstruction* previousDefinition;
    IlRegister* previousRegister;
    uint32_t previousSwizzle;
    AttachedValues attachments;
};

void captureDestinationState(DestinationState& state, const IrInstruction& instruction,
                             IrInstruction* const* sourceDefinitions);
void restoreDestinationState(const DestinationState& state, IrInstruction& instruction,
                             IrInstruction** sourceDefinitions, IrContext& ctx);

// The replacements (see each one's comment in the source for what it
// keeps). Each answers the instruction, which is the same object.
IrInstruction* replaceWithSourceMove(ValueRecord* record, int n);
IrInstruction* replaceWithComponentMove(ValueRecord* record, int n, int position, int shiftCode);
IrInstruction* replaceWithScaledSourceMove(ValueRecord* record, int n, int shiftCode);
IrInstruction* replaceWithConstantNodeMove(ValueRecord* record, ConstantNode* node);
IrInstruction* replaceWithCopyOf(ValueRecord* record, IrInstruction* definition, uint32_t swizzle,
                                 bool negate);
IrInstruction* replaceWithLiteralMove(ValueRecord* record, const uint32_t bits[4]);
IrInstruction* replaceWithBinaryOperation(ValueRecord* record, uint32_t opcode, int b, int c);
IrInstruction* replaceWithAddOfDefinition(ValueRecord* record, IrInstruction* definition,
                                          uint32_t swizzle, bool negate);
// Taking source n: makeWriteNothing when source n carries no value in any
// written component, else replaceWithSourceMove; refreshes the record.
void takeSource(ValueRecord* record, int n);

void makeWriteNothing(ValueRecord* record);
void dropWrittenComponent(ValueRecord* record, int c);

// Literal and definition sources; each answers the definition bound.
IrInstruction* setFloatLiteralSource(int n, const uint32_t bits[4], IrInstruction& instruction,
                                     IrContext& ctx);
IrInstruction* setIntegerLiteralSource(int n, const uint32_t bits[4], IrInstruction& instruction,
                                       IrContext& ctx);
IrInstruction* bindSourceToDefinition(ValueRecord* record, int n, IrInstruction* definition,
                                      uint32_t swizzle, bool negate, bool abs);
// A value record for a definition whose register has none yet.
void ensureDefinitionRecord(IrInstruction* definition, IrContext& ctx);

bool isRegisterBackedConstant(const ConstantNode& node);
ConstantNode* literalComponentNode(ValueRecord* record, int c);

// The instruction becomes a read of the four known words (output shift and
// saturate included); null when no register or literal can serve them.
IrInstruction* replaceWithKnownConstant(ValueRecord* record, const uint32_t bits[4]);
// Moves component c (w) of a multi-component write into an instruction of
// its own (the record's instruction, now writing a fresh temporary), with a
// clone completing the rest; answers the instruction.
IrInstruction* splitOffComponent(ValueRecord* record, int c);
IrInstruction* splitOffW(ValueRecord* record);

// A fresh temporary register (kind R, numbered by the session's
// counting-down counter).
IlRegister* freshTemporary(IrContext& ctx);

}  // namespace zel
