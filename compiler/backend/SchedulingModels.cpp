// Scheduling resource models of the Varrow ALU.
#include "compiler/backend/SchedulingModels.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "compiler/backend/InstructionEncoders.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetTables.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/SelectorRules.h"

namespace zel {

// ===========================================================================
// Tables

const int32_t UNIT_SLOT_TABLE[4][4] = {
    {0, 1, 2, 3},
    {0, -1, 3, -1},
    {0, 3, -1, -1},
    {0, -1, -1, -1},
};

// Rows are the reads collected so far, columns the class of the next read, and -1 a combination
// that cannot share a cycle. Row 0 sends class k to row k, so after one read the row is that
// read's class; column 0 (no constant) leaves the row as it is. A C read followed by a class 3
// read goes 0 to 1 to 7. Class 2 combines only with itself. Keep the single-read rows numbered
// like the columns: nextState uses a state as a column.
const int32_t CONSTANT_READ_TABLE[CONSTANT_READ_ROWS][CONSTANT_READ_COLUMNS] = {
    {0, 1, 2, 3, 4},    {1, 5, -1, 7, 10},  {2, -1, 2, -1, -1},   {3, 6, -1, 8, -1},
    {4, 9, -1, -1, 11}, {5, 5, -1, -1, -1}, {6, 6, -1, -1, -1},   {7, -1, -1, 7, -1},
    {8, -1, -1, 8, -1}, {9, 9, -1, -1, -1}, {10, -1, -1, -1, 10}, {11, -1, -1, -1, 11},
};

namespace {

// The rows of two constant reads (C or a relative class beside C, CLI or
// CBI), and the classes of the relative reads (CLI by the loop index, CBI by
// the addressing register).
constexpr int32_t FIRST_ROW_OF_TWO_READS = 5;
constexpr int32_t LOOP_RELATIVE_CLASS = 3;
constexpr int32_t REGISTER_RELATIVE_CLASS = 4;

// T2 lookup; an index outside the table (an illegal class) is illegal. So is
// a relative read after two constant reads, which the table allows: an ALU
// word has relative bits for its first two constant sources only (in A, B,
// C order), and its third would be read at its plain index (a vector move
// of CLI, read in A and B, beside a scalar read of another CLI in C).
int32_t constantReadStep(int32_t row, int32_t column) {
    if (row < 0 || row >= CONSTANT_READ_ROWS || column < 0 || column >= CONSTANT_READ_COLUMNS)
        return -1;
    if (row >= FIRST_ROW_OF_TWO_READS &&
        (column == LOOP_RELATIVE_CLASS || column == REGISTER_RELATIVE_CLASS))
        return -1;
    return CONSTANT_READ_TABLE[row][column];
}

// A write mask holds one byte per component. Every byte other than MASK_SKIPPED counts as written,
// not just MASK_WRITTEN, so a component that receives a constant is included.
bool componentWritten(uint32_t mask, uint32_t c) { return selectorByte(mask, c) != MASK_SKIPPED; }

// The register type that source `i` reads: the type its definition writes,
// or the operand's own type when it has no definition.
uint32_t sourceRegisterType(const IrInstruction& instruction, int i) {
    // Operand 0 is the destination and sources count from 1, which is why the type a definition
    // writes is read from its operand 0.
    const IrInstruction* definition = instruction.operandDefinition(i);
    return definition != nullptr ? definition->operand(0).kind : instruction.operand(i).kind;
}

// The result serves as a column of CONSTANT_READ_TABLE, so the classes returned by constantClass
// and the table's columns must stay in step.
int32_t sourceConstantClass(const IrInstruction& instruction, int i) {
    return static_cast<int32_t>(
        RegisterTypeTable::constantClass(sourceRegisterType(instruction, i)));
}

}  // namespace

// DestinationModel uses this to let two output writes share a cycle when they fill different
// components of one register.
bool writeMasksDisjoint(uint32_t a, uint32_t b) { return !writeMasksOverlap(a, b); }

// ===========================================================================
// SchedulingModel

SchedulingModel::SchedulingModel(TargetHost* host) : session(host) {}
SchedulingModel::~SchedulingModel() = default;

// Returns null for an opcode that is negative or past the table, so callers must test the result.
// The range check uses OPCODE_PROPERTY_COUNT for both tables; a target that brings its own table
// must therefore supply at least that many records.
inline const OpcodePropertyRecord* SchedulingModel::properties(int32_t opcode) const {
    if (opcode < 0 || static_cast<uint32_t>(opcode) >= OPCODE_PROPERTY_COUNT) return nullptr;
    // The target's own records win over the built-in ones. UnitSlotModel and CompositeModel set
    // propertyTarget in their constructors; ConstantReadModel's constructor does not.
    if (propertyTarget != nullptr && propertyTarget->opcodeProperties != nullptr)
        return &propertyTarget->opcodeProperties[opcode];
    return &OPCODE_PROPERTY_TABLE[opcode];
}

// A negative answer from the descriptor means that the opcode does not fix the number of sources,
// and the count stored in the instruction is used instead. Sources are then operands 1 to n.
int32_t SchedulingModel::sourceCountOf(const IrInstruction& instruction) const {
    const int32_t n = instruction.descriptor->sourceCount(instruction);
    return n < 0 ? instruction.srcCount : n;
}

// An opcode without a record yields 0. Since OPCODE_ORDINARY is then clear, UnitSlotModel classes
// such an instruction as UNIT_BOTH unless it does no work, which gives it a cycle of its own.
inline uint32_t SchedulingModel::propertyFlags(int32_t opcode) const {
    const OpcodePropertyRecord* record = properties(opcode);
    return record != nullptr ? record->flags : 0;
}

void SchedulingModel::hook1() {}
// State 0 stands for an empty cycle in every model here. isCycleEmpty and the row and column 0 of
// both tables depend on it.
void SchedulingModel::resetCycle() { state = 0; }
void SchedulingModel::advanceCycle() { resetCycle(); }
int32_t SchedulingModel::keepsCycleRecord() { return 0; }
int32_t SchedulingModel::acceptsPastCyclePlacement(int32_t, int32_t) { return 0; }
void SchedulingModel::notePastCyclePlacement() {}
int32_t SchedulingModel::prefersFetchPhase(int32_t) { return 0; }
void SchedulingModel::afterPastCyclePlacement() {}
bool SchedulingModel::isCycleFull() { return false; }
bool SchedulingModel::isCycleEmpty() { return state == 0; }
// The destination count is tested first because operand 0 is a destination only when the
// instruction has one.
bool SchedulingModel::writesSpecialRegister(const IrInstruction& instruction) {
    return instruction.dstCount != 0 &&
           RegisterTypeTable::isPositionExport(instruction.operand(0).kind);
}
bool SchedulingModel::tryScalarIssue(ScheduleNode&, int32_t) { return false; }
int32_t SchedulingModel::takesEitherUnitPair() { return 0; }
int32_t SchedulingModel::pairsWithSameCycleSource() { return 0; }
int32_t SchedulingModel::pairsLdsReads() { return 0; }
bool SchedulingModel::fitsScalarUnit(const IrInstruction&) { return false; }
bool SchedulingModel::mayUseEitherUnit(const ScheduleNode&) { return false; }
void SchedulingModel::assignUnit(ScheduleNode&) {}
bool SchedulingModel::isScalarPairCandidate(const IrInstruction&) { return false; }
IrInstruction* SchedulingModel::splitForScalar(IrInstruction&, int32_t*, int32_t*) {
    return nullptr;
}
void SchedulingModel::hook23() {}
void SchedulingModel::hook24() {}
// Without knowledge of the units, the base model assumes that an instruction occupies both, the
// choice that never pairs two instructions wrongly.
int32_t SchedulingModel::unitClass(const IrInstruction&) { return UNIT_BOTH; }
int32_t SchedulingModel::rereadsUnitWhenReady(const ScheduleNode&) { return 0; }
// False means that no override applies and that the output parameter has not been written, so the
// caller keeps the latency it has.
bool SchedulingModel::latencyOverride(const IrInstruction&, const IrInstruction&, int32_t,
                                      int32_t*) {
    return false;
}

// The switches decide first, and forbid wins when both are set. Otherwise 16 levels suffice, or a
// critical path of at least 16 with an estimate of more than four times its length: for a path of
// 16, an estimate of 65 qualifies and 64 does not.
bool SchedulingModel::isHighPressure(int32_t levelCount, int32_t criticalPath,
                                     int32_t cycleEstimate, int32_t, int32_t,
                                     HighPressureSwitches switches) {
    if (switches.forbid) return false;
    if (switches.force) return true;
    if (levelCount >= 16) return true;
    // c > 4 b in 64 bits: no overflow for any path length.
    return criticalPath >= 16 &&
           static_cast<int64_t>(cycleEstimate) > 4 * static_cast<int64_t>(criticalPath);
}

int32_t SchedulingModel::packsOutputWrites() { return 0; }
int32_t SchedulingModel::fetchBatchSize() { return 8; }
int32_t SchedulingModel::maxLookahead() { return 1024; }
// True when the vector unit stays the longer one even after all flexible instructions have gone to
// the scalar unit. With 10 vector, 3 scalar and 5 flexible instructions, 5 is less than 7 and the
// answer is true.
bool SchedulingModel::isVectorBound() { return eitherCount < vectorCount - scalarCount; }

// Adds delta to the counts that the cycle estimates read. Removal is the same call with -1, so it
// must get the same class and flexibility as the addition did, or the counts drift. UNIT_NONE
// without the flexible flag changes no unit count.
void SchedulingModel::countInstruction(const IrInstruction* instruction, int32_t cls,
                                       bool eitherUnit, int32_t delta) {
    if (cls == UNIT_BOTH) {
        vectorCount += delta;
        scalarCount += delta;
    } else if (eitherUnit) {
        // The flexible test comes before the two single-unit tests because a flexible instruction
        // also carries a vector or scalar class. It must be counted once, as flexible, and not
        // under the unit it currently sits on.
        eitherCount += delta;
    } else if (cls == UNIT_VECTOR) {
        vectorCount += delta;
    } else if (cls == UNIT_SCALAR) {
        scalarCount += delta;
    }
    // Component counts cover register results only. A null instruction is accepted and still
    // changes the unit counts above.
    if (instruction == nullptr || !instruction->hasRegisterResult()) return;
    const uint32_t mask = instruction->operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c)
        if (componentWritten(mask, c)) componentWriteCount[c] += delta;
}

// Counts by the class and flexibility stored in the node. Whoever changes node.unitClass must call
// removeFromCounts before the change and addToCounts after it, as tryScalarIssue does.
void SchedulingModel::addToCounts(const ScheduleNode& node) {
    countInstruction(node.instruction, node.unitClass, node.flexible != 0, 1);
}
void SchedulingModel::removeFromCounts(const ScheduleNode& node) {
    countInstruction(node.instruction, node.unitClass, node.flexible != 0, -1);
}
// For an instruction that has no node yet: class and flexibility are worked out afresh. The
// flexibility comes from fitsScalarUnit, which in CompositeModel can depend on the scalar
// instruction of the previous cycle.
void SchedulingModel::addInstructionToCounts(const IrInstruction& instruction) {
    countInstruction(&instruction, unitClass(instruction), fitsScalarUnit(instruction), 1);
}

// If the flexible instructions cannot fill the gap between the units, the longer unit sets the
// length: 4 vector, 10 scalar and 3 flexible give 10. Otherwise the work is spread evenly over
// both units.
int32_t SchedulingModel::estimateCycles() {
    const int32_t v = vectorCount, s = scalarCount, e = eitherCount;
    if (s >= v && e < s - v) return s;
    if (v > s && e < v - s) return v;
    // Integer division rounds down: 6 vector, 4 scalar and 5 flexible instructions give 15 / 2 =
    // 7. priorityEstimateB rounds its balanced case up.
    return (v + s + e) / 2;
}

int32_t SchedulingModel::priorityEstimateA(const ScheduleNode& node) {
    const int32_t v = vectorCount, s = scalarCount, e = eitherCount;
    const int32_t w0 = node.laterFlexible, w1 = node.laterVector, w2 = node.laterScalar;
    if (e + s < v) return w0 + w2;
    if (e + v < s) return w0 + w1;
    return w0 + w1 + w2;
}

// Rates a node by the load of the unit it would relieve. With 9 vector, 4 scalar and 3 flexible
// instructions, 3 is below 9 - 4 + 2, so a vector node gets 9 while a scalar or flexible node gets
// 4. With 8 flexible ones the units balance and every node gets (9 + 4 + 8 + 1) / 2 = 11.
int32_t SchedulingModel::priorityEstimateB(const ScheduleNode& node) {
    const int32_t v = vectorCount, s = scalarCount, e = eitherCount;
    const int32_t hi = v > s ? v : s;
    const int32_t lo = v > s ? s : v;
    // The margin of 2 keeps a nearly balanced mix in this branch. With equal unit counts, 0 or 1
    // flexible instructions still lead here.
    if (e < hi - lo + 2) {
        if (node.unitClass == UNIT_BOTH) return hi;
        // Tested before the single-unit classes, since a flexible node carries one of those as
        // well and would otherwise be rated as bound to its unit.
        if (node.flexible != 0) return lo;
        if (node.unitClass == UNIT_VECTOR) return v > s ? hi : lo;
        if (node.unitClass == UNIT_SCALAR) return s > v ? hi : lo;
        return 0;
    }
    return (v + s + e + 1) / 2;
}

void SchedulingModel::query39(int32_t, int32_t, int32_t, int32_t, int32_t* out) {
    if (out != nullptr) *out = 0;
}
int32_t SchedulingModel::legaliseInstruction(IrInstruction&) { return 0; }
void SchedulingModel::legaliseProgram(IrProgram&) {}

// Instructions without sources go to the list, or nowhere if the group has none. Other nodes take
// the first free slot in order of arrival, and a node that finds no free slot is not recorded. A
// node without an instruction takes a slot here, whereas CompositeModel sends it to the list.
void SchedulingModel::collectPair(ScheduleNode& node, IssueGroup& group) {
    if (node.instruction != nullptr && sourceCountOf(*node.instruction) == 0) {
        if (group.list != nullptr) group.list->push(&node);
        return;
    }
    for (ScheduleNode*& slot : group.slots) {
        if (slot == nullptr) {
            slot = &node;
            return;
        }
    }
}

int32_t SchedulingModel::defaultDataLatency() { return 1; }
bool SchedulingModel::isComposite() { return false; }

IrInstruction* SchedulingModel::makeFillerInstruction(IrInstruction* instruction,
                                                      int32_t indexMode) {
    return makeFiller(instruction, indexMode, indexMode != 0 ? OP_MOVA_V : OP_161);
}

// Hands back an instruction that already exists without touching it, so the index mode matters
// only for a newly made one. Returns null when the session has no IR context. A new filler is not
// inserted into a block here.
IrInstruction* SchedulingModel::makeFiller(IrInstruction* instruction, int32_t indexMode,
                                           uint32_t opcode) {
    if (instruction != nullptr) return instruction;
    IrContext* ctx = session != nullptr ? session->irContext() : nullptr;
    if (ctx == nullptr) return nullptr;
    IrInstruction* filler = IrInstruction::create(opcode, *ctx);
    // The index mode byte of an index load: byte 1 of per-channel word 0.
    filler->perChannel[0] =
        (filler->perChannel[0] & ~0xff00u) | ((static_cast<uint32_t>(indexMode) & 0xffu) << 8);
    return filler;
}

int32_t SchedulingModel::assignsIndexSlotsWhenReady() { return 0; }
int32_t SchedulingModel::budget(int32_t, int32_t) { return 10000; }
bool SchedulingModel::sharesConstantWindow(const IrInstruction*, const IrInstruction*) {
    return false;
}
bool SchedulingModel::isSameWindowSource(const IrInstruction*, const IrInstruction*) {
    return false;
}

// ===========================================================================
// UnitSlotModel

UnitSlotModel::UnitSlotModel(TargetHost* host, TargetDescription* owner)
    : SchedulingModel(host), target(owner) {
    // Makes properties() read the target's own opcode table, if it has one, for this model.
    propertyTarget = owner;
}

inline uint32_t UnitSlotModel::opcodeFlags(const IrInstruction& instruction) const {
    return propertyFlags(static_cast<int32_t>(instruction.opcode()));
}

// The no-work test stands before the flag lookup so that such an instruction needs no table
// access. unitClassWithFlags repeats it because CompositeModel calls that method directly.
int32_t UnitSlotModel::unitClass(const IrInstruction& instruction) {
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0 && instruction.category() != 1)
        return UNIT_NONE;
    return unitClassWithFlags(instruction, opcodeFlags(instruction));
}

// Takes the property flags as a parameter so that one table lookup can serve several questions
// about the same instruction.
inline int32_t UnitSlotModel::unitClassWithFlags(const IrInstruction& instruction,
                                                 uint32_t flags) const {
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0 && instruction.category() != 1)
        return UNIT_NONE;
    // This must precede the single-unit tests: an output write with several destinations, or an
    // opcode that is not marked ordinary, blocks both units even when its flags name one of them.
    if (((instruction.flags[0] & INSTR_OUTPUT_WRITE) != 0 && instruction.dstCount > 1) ||
        (flags & OPCODE_ORDINARY) == 0)
        return UNIT_BOTH;
    if (flags & OPCODE_VECTOR_UNIT) return UNIT_VECTOR;
    if (flags & OPCODE_SCALAR_UNIT) return UNIT_SCALAR;
    return UNIT_NONE;
}

// Picks the column of UNIT_SLOT_TABLE: 1 for vector, 2 for scalar, 3 for both units, and -1 when
// no slot is needed. Column 0 is the change of cycle and is not returned here.
inline int32_t UnitSlotModel::eventColumn(const IrInstruction& instruction, uint32_t flags) const {
    if (unitClassWithFlags(instruction, flags) == UNIT_BOTH) return 3;
    // A category 1 instruction flagged as doing no work passes the test in unitClassWithFlags, so
    // it has to be caught here unless it already claimed both units.
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0) return -1;
    return (flags & OPCODE_VECTOR_UNIT) != 0 ? 1 : 2;
}

bool UnitSlotModel::canIssue(const IrInstruction& instruction) {
    return canIssueWithFlags(instruction, opcodeFlags(instruction));
}

// Only asks and leaves the state alone. After a vector instruction (state 1), a scalar one leads
// to state 3 and fits, while a second vector one or one for both units meets -1.
bool UnitSlotModel::canIssueWithFlags(const IrInstruction& instruction, uint32_t flags) const {
    const int32_t column = eventColumn(instruction, flags);
    if (column < 0) return true;
    return state >= 0 && state < 4 && UNIT_SLOT_TABLE[state][column] != -1;
}

void UnitSlotModel::issue(IrInstruction& instruction) {
    issueWithFlags(instruction, opcodeFlags(instruction));
}

// An instruction that does not fit leaves the state unchanged and nothing is reported, so callers
// should ask canIssue first.
void UnitSlotModel::issueWithFlags(const IrInstruction& instruction, uint32_t flags) {
    const int32_t column = eventColumn(instruction, flags);
    if (column < 0 || state < 0 || state >= 4) return;
    const int32_t next = UNIT_SLOT_TABLE[state][column];
    if (next != -1) state = next;
}

// Column 0 holds the state of the next cycle. It is 0 in all rows, so no slot stays occupied
// across cycles.
void UnitSlotModel::advanceCycle() {
    state = state >= 0 && state < 4 ? UNIT_SLOT_TABLE[state][0] : 0;
}

// State 3 is reached by one vector plus one scalar instruction in either order, or by a single
// instruction that takes both units.
bool UnitSlotModel::isCycleFull() { return state == 3; }

// ===========================================================================
// ConstantReadModel

ConstantReadModel::ConstantReadModel(TargetHost* host) : SchedulingModel(host) {}

inline uint32_t ConstantReadModel::opcodeFlags(const IrInstruction& instruction) const {
    return propertyFlags(static_cast<int32_t>(instruction.opcode()));
}

int32_t ConstantReadModel::constantReadClass(const IrInstruction& instruction) const {
    return constantReadClassWithFlags(instruction, opcodeFlags(instruction));
}

// Folds the instruction's own constant reads into a row of CONSTANT_READ_TABLE: 0 for no constant,
// 1 to 4 for one kind of single read, higher for pairs, -1 if the reads cannot go together. A
// vector instruction with two C sources goes 0 to 1 to 5; one with a class 1 and then a class 2
// source ends at -1.
int32_t ConstantReadModel::constantReadClassWithFlags(const IrInstruction& instruction,
                                                      uint32_t flags) const {
    // A scalar move of a literal +0.0 reads no constant of its own: the
    // encoder reads the literal only where its partner's constants allow,
    // and otherwise a register (SETGTs of -|R0.x|, false for every value).
    // The test is the encoder's, so that a move it does encode with a
    // constant (of a C literal, or of a component nothing defined) is
    // classed by that constant and never issued beside a conflicting read.
    if (isScalarMoveOfLiteralZero(instruction)) return 0;
    const int32_t n = sourceCountOf(instruction);
    int32_t cls = 0;
    if (n >= 1) {
        // From row 0 the step returns the class itself, so cls is now the class of source 1.
        cls = constantReadStep(0, sourceConstantClass(instruction, 1));
        if (cls == -1) return -1;
    }
    const bool vector = (flags & OPCODE_VECTOR_UNIT) != 0;
    // At most one constant read is counted on this path, so a legal result lies between 0 and 4.
    // nextState relies on that when the scalar result later serves as a column.
    if (!vector) {
        // A scalar operation of a register and then a constant is encoded
        // with the constant read first (the register-and-constant form):
        // that constant is a read of the cycle as well.
        if (n > 1 && cls == 0) cls = constantReadStep(0, sourceConstantClass(instruction, 2));
        return cls;
    }
    const bool category21 = instruction.category() == 21;
    // A category 21 instruction has its first source counted twice, in place of the second. With a
    // class 3 source that means 0 to 3 to 8 and not just 3.
    if (n > 1 || category21) {
        const int s = category21 ? 1 : 2;
        cls = constantReadStep(cls, sourceConstantClass(instruction, s));
    }
    // An illegal result from the step above needs no test of its own: row -1 lies outside the
    // table, so the step returns -1 again.
    if (n > 2) cls = constantReadStep(cls, sourceConstantClass(instruction, 3));
    return cls;
}

// Combines the instruction's reads with those already issued in the cycle, or returns -1 on a
// conflict. The vector instruction's reads come first in the word, whichever of the two is issued
// first, so the order of row and column depends on the unit.
int32_t ConstantReadModel::nextState(const IrInstruction& instruction, uint32_t flags) const {
    const int32_t k = constantReadClassWithFlags(instruction, flags);
    // A scalar instruction adds its single class to the row in state. A vector one supplies the
    // row itself and takes state, the earlier scalar class, as the column. For example, scalar
    // class 3 and then a vector instruction with one C read gives row 1, column 3, hence 7. With
    // two C reads it is row 5, column 3, which constantReadStep refuses.
    if (flags & OPCODE_SCALAR_UNIT) return constantReadStep(state, k);
    return constantReadStep(k, state);
}

bool ConstantReadModel::canIssue(const IrInstruction& instruction) {
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0) return true;
    return canIssueWithFlags(instruction, opcodeFlags(instruction));
}

bool ConstantReadModel::canIssueWithFlags(const IrInstruction& instruction, uint32_t flags) const {
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0) return true;
    return nextState(instruction, flags) != -1;
}

void ConstantReadModel::issue(IrInstruction& instruction) {
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0) return;
    issueWithFlags(instruction, opcodeFlags(instruction));
}

// A conflicting instruction leaves state as it was without any sign to the caller, so it has to be
// refused through canIssue beforehand.
void ConstantReadModel::issueWithFlags(const IrInstruction& instruction, uint32_t flags) {
    if ((instruction.flags[0] & INSTR_NO_WORK) != 0) return;
    const int32_t next = nextState(instruction, flags);
    if (next != -1) state = next;
}

// ===========================================================================
// DestinationModel

DestinationModel::DestinationModel(TargetHost* host) : SchedulingModel(host) {}

// The kind and number of the destination may stay stale: they are read in state 2 only, and
// entering state 2 sets them anew.
void DestinationModel::resetCycle() {
    state = 0;
    writtenMask = WRITE_MASK_NONE;
}

// State 0 means that nothing has been issued, 1 that the cycle holds an instruction that writes no
// output, and 2 that it holds an output write. Output writes and other instructions never share a
// cycle under this rule.
bool DestinationModel::canIssue(const IrInstruction& instruction) {
    const bool output = (instruction.flags[0] & INSTR_OUTPUT_WRITE) != 0;
    switch (state) {
        case 0: return true;
        case 1: return !output;
        // A second output write must go to the same register and leave alone the components
        // already written: after a write of x and y, one of z and w may join, but one of y and z
        // may not.
        case 2: {
            if (!output) return false;
            const IrOperand& d = instruction.operand(0);
            return d.number == destinationNumber &&
                   static_cast<int32_t>(d.kind) == destinationKind &&
                   writeMasksDisjoint(d.selector, writtenMask);
        }
        default: return false;
    }
}

// State 1 needs no update, since all instructions that canIssue admits then leave it at 1. The
// destination is used only for output writes; operand 0 of other instructions is not examined.
void DestinationModel::issue(IrInstruction& instruction) {
    const bool output = (instruction.flags[0] & INSTR_OUTPUT_WRITE) != 0;
    const IrOperand& d = instruction.operand(0);
    if (state == 0) {
        if (output) {
            state = 2;
            destinationKind = static_cast<int32_t>(d.kind);
            destinationNumber = d.number;
            writtenMask = d.selector;
        } else {
            state = 1;
        }
    } else if (state == 2) {
        // Collects the components of all output writes in the cycle, so that a third write would
        // be tested against the first two together.
        for (uint32_t c = 0; c < 4; ++c)
            if (componentWritten(d.selector, c))
                writtenMask = withSelectorByte(writtenMask, c, MASK_WRITTEN);
    }
}

// ===========================================================================
// CompositeModel

CompositeModel::CompositeModel(TargetHost* host, TargetDescription* owner, UnitSlotModel* unitSlot,
                               ConstantReadModel* constantRead, DestinationModel* destination)
    : SchedulingModel(host), target(owner) {
    // The order of the children is fixed: unitSlot(), constantRead() and destination() stand for
    // the entries 0, 1 and 2, and cycleState stores the states in the same order. The composite
    // owns them from here on and releases them in its destructor.
    propertyTarget = owner;
    children[0] = unitSlot;
    children[1] = constantRead;
    children[2] = destination;
    // The instruction counts are cleared separately below because resetCycle deals with a single
    // cycle and leaves them alone.
    CompositeModel::resetCycle();
    vectorCount = scalarCount = eitherCount = 0;
    std::memset(componentWriteCount, 0, sizeof componentWriteCount);
}

// The children were built by placement new in host memory, so each is destroyed in place and its
// memory returned through the host; a plain delete would pass the memory to the wrong allocator.
CompositeModel::~CompositeModel() {
    for (SchedulingModel*& child : children) {
        if (child == nullptr) continue;
        child->~SchedulingModel();
        if (session != nullptr) session->hostFree(child);
        child = nullptr;
    }
}

// Starts without any history: unlike advanceCycle, it also forgets the scalar instruction of the
// cycle before, so that no instruction can match the PREVIOUS_SCALAR rule right after a reset.
void CompositeModel::resetCycle() {
    currentScalarInstruction = nullptr;
    previousScalarInstruction = nullptr;
    for (SchedulingModel* child : children)
        if (child != nullptr) child->resetCycle();
}

// The children answer with the property flags each reads from its own
// table; each table is asked once per question.
bool CompositeModel::canIssue(const IrInstruction& instruction) {
    UnitSlotModel* slots = children[0] != nullptr ? unitSlot() : nullptr;
    const uint32_t slotFlags = slots != nullptr ? slots->opcodeFlags(instruction) : 0;
    // An instruction that needs no unit fits into any cycle, even a full one, so the other rules
    // are not asked.
    if (slots != nullptr && slots->unitClassWithFlags(instruction, slotFlags) == UNIT_NONE)
        return true;
    if (slots != nullptr && !slots->canIssueWithFlags(instruction, slotFlags)) return false;
    // The constant rule is skipped for an instruction that does no work, although it may have
    // reached this point by claiming both units.
    if (const ConstantReadModel* reads = children[1] != nullptr ? constantRead() : nullptr;
        reads != nullptr && (instruction.flags[0] & INSTR_NO_WORK) == 0 &&
        !reads->canIssueWithFlags(instruction, reads->opcodeFlags(instruction))) {
        return false;
    }
    return children[2] == nullptr || children[2]->canIssue(instruction);
}

// Records an accepted instruction in all three rules. Ask canIssue first: the children ignore an
// instruction that does not fit, but the scalar bookkeeping below would still take it in.
void CompositeModel::issue(IrInstruction& instruction) {
    UnitSlotModel* slots = children[0] != nullptr ? unitSlot() : nullptr;
    const uint32_t slotFlags = slots != nullptr ? slots->opcodeFlags(instruction) : 0;
    const int32_t cls =
        slots != nullptr ? slots->unitClassWithFlags(instruction, slotFlags) : UNIT_BOTH;
    if (cls == UNIT_NONE) return;
    const bool registerResult = instruction.hasRegisterResult();
    // Kept until advanceCycle makes it the previous scalar instruction, whose result
    // counterpartRuleFor may then use.
    if (cls == UNIT_SCALAR && registerResult) currentScalarInstruction = &instruction;
    // An instruction that is no computation or leaves no register result ends the use of the
    // previous scalar result for the rest of this cycle.
    if (!instruction.isComputation() || !registerResult) previousScalarInstruction = nullptr;
    if (slots != nullptr) slots->issueWithFlags(instruction, slotFlags);
    if (ConstantReadModel* reads = children[1] != nullptr ? constantRead() : nullptr;
        reads != nullptr && (instruction.flags[0] & INSTR_NO_WORK) == 0) {
        reads->issueWithFlags(instruction, reads->opcodeFlags(instruction));
    }
    if (children[2] != nullptr) children[2]->issue(instruction);
}

// The scalar result ages by one cycle. If the closing cycle issued no scalar instruction with a
// register result, the previous one becomes null, so a result is on offer for exactly one cycle.
void CompositeModel::advanceCycle() {
    for (SchedulingModel* child : children)
        if (child != nullptr) child->resetCycle();
    previousScalarInstruction = currentScalarInstruction;
    currentScalarInstruction = nullptr;
}

// Takes a snapshot for a trial placement: the model's own state in entry 0, the children's in 1 to
// 3, the output destination and both scalar instructions. The unit and component counts are not
// part of it, so a caller that undoes a trial has to restore those itself.
CompositeModel::CycleState CompositeModel::cycleState() const {
    CycleState saved;
    saved.states[0] = state;
    for (int k = 0; k < 3; ++k)
        if (children[k] != nullptr) saved.states[k + 1] = children[k]->state;
    if (const DestinationModel* rule = children[2] != nullptr ? destination() : nullptr) {
        saved.destinationKind = rule->destinationKind;
        saved.destinationNumber = rule->destinationNumber;
        saved.writtenMask = rule->writtenMask;
    }
    saved.currentScalar = currentScalarInstruction;
    saved.previousScalar = previousScalarInstruction;
    return saved;
}

// The counterpart of cycleState; entry k + 1 goes back to child k. The scalar pointers are
// restored as they were, so those instructions must still exist.
void CompositeModel::setCycleState(const CycleState& saved) {
    state = saved.states[0];
    for (int k = 0; k < 3; ++k)
        if (children[k] != nullptr) children[k]->state = saved.states[k + 1];
    if (DestinationModel* rule = children[2] != nullptr ? destination() : nullptr) {
        rule->destinationKind = saved.destinationKind;
        rule->destinationNumber = saved.destinationNumber;
        rule->writtenMask = saved.writtenMask;
    }
    currentScalarInstruction = saved.currentScalar;
    previousScalarInstruction = saved.previousScalar;
}

// The children's types are fixed by the constructor and final, so their
// answers are read here without a call: only the unit-slot rule fills a
// cycle, and each child is empty in state 0 (none overrides isCycleEmpty).
bool CompositeModel::isCycleFull() {
    return children[0] != nullptr && unitSlot()->UnitSlotModel::isCycleFull();
}

bool CompositeModel::isCycleEmpty() {
    for (const SchedulingModel* child : children)
        if (child != nullptr && child->state != 0) return false;
    return true;
}

int32_t CompositeModel::unitClass(const IrInstruction& instruction) {
    return children[0] != nullptr ? children[0]->unitClass(instruction) : UNIT_BOTH;
}

// An instruction that uses a resource index load as a source must follow it at a latency of 2,
// whatever latency was passed in. For other pairs it returns false and leaves the output alone.
bool CompositeModel::latencyOverride(const IrInstruction& from, const IrInstruction& to, int32_t,
                                     int32_t* latency) {
    if (!from.isResourceIndexLoad()) return false;
    for (int i = 1; i <= to.srcCount; ++i) {
        if (to.operandDefinition(i) == &from) {
            if (latency != nullptr) *latency = 2;
            return true;
        }
    }
    return false;
}

namespace {

// Two sources read the same value: one definition, or two definitions of
// one fixed register.
bool readSameValue(const IrInstruction& instruction) {
    // Without a definition on both sides the answer is false, even if the two operands name the
    // same register, so callers then take the cautious path.
    const IrInstruction* a = instruction.operandDefinition(1);
    const IrInstruction* b = instruction.operandDefinition(2);
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;
    return (a->flags[0] & INSTR_FIXED_POSITION) != 0 && (b->flags[0] & INSTR_FIXED_POSITION) != 0 &&
           a->operand(0).number == b->operand(0).number;
}

bool readsConstantStore(const IrInstruction& instruction, int i) {
    return RegisterTypeTable::isConstantFile(sourceRegisterType(instruction, i));
}

// An operand without a definition does not count as a register value, whatever its own kind says.
bool isRegisterValued(const IrInstruction& instruction, int i) {
    const IrInstruction* definition = instruction.operandDefinition(i);
    return definition != nullptr && definition->hasRegisterResult();
}

// The components that source `i` of a per-channel ALU instruction reads in
// its written channels.
ChannelFlags channelReadComponents(const IrInstruction& instruction, int i) {
    // Channels that are not written are cut out of the swizzle first. With only x written, the
    // swizzle yzzz reads y alone.
    const ChannelFlags written = writtenChannels(instruction.operand(0).selector);
    return readComponents(restrictSwizzle(instruction.operand(i).selector, written));
}

}  // namespace

// Accepts the PREVIOUS_SCALAR rule as well, so the answer for one instruction can differ from
// cycle to cycle.
bool CompositeModel::passesCounterpartTest(const IrInstruction& instruction) const {
    return counterpartRule(instruction) != CounterpartRule::NONE;
}

CompositeModel::CounterpartRule CompositeModel::counterpartRule(
    const IrInstruction& instruction) const {
    return counterpartRuleFor(instruction, properties(static_cast<int32_t>(instruction.opcode())));
}

// Decides on what grounds a vector instruction has a scalar form: OPERANDS when its own operands
// suit that form, PREVIOUS_SCALAR when one source is the result of the last cycle's scalar
// instruction, NONE otherwise. Scalar instructions and opcodes without a counterpart get NONE. The
// number of components read is not checked here; see readsOneComponentPerSource.
CompositeModel::CounterpartRule CompositeModel::counterpartRuleFor(
    const IrInstruction& instruction, const OpcodePropertyRecord* record) const {
    constexpr CounterpartRule NONE = CounterpartRule::NONE;
    constexpr CounterpartRule OPERANDS = CounterpartRule::OPERANDS;
    const uint32_t opcode = instruction.opcode();
    if (record == nullptr || (record->flags & OPCODE_VECTOR_UNIT) == 0 || record->counterpart == 0)
        return NONE;
    const bool add = opcode == OP_ADD_V;
    const int32_t n = sourceCountOf(instruction);
    // With a single source there is no second operand to share the source slot, so nothing more
    // needs to be compared.
    if (n == 1) return OPERANDS;
    if (n != 2) return NONE;
    const IrOperand& a = instruction.operand(1);
    const IrOperand& b = instruction.operand(2);
    // The scalar unit reads both operands of a value through one source
    // slot, whose negate flag covers both: the negate flags must agree. (A
    // subtraction would take differing ones, but x - y and x + -y give NaNs
    // of different signs, so such an addition stays on the vector unit.)
    if (readSameValue(instruction) && a.absolute() == b.absolute() && a.negated() == b.negated())
        return OPERANDS;
    // Only squares move between the multiplies (see multiplyKeepsItsUnit).
    if (opcode == OP_MUL_V) return NONE;
    if (!add) return NONE;
    // The register-and-constant form adds a constant, negated or not, and
    // a register read without modifiers: a negated register stays on the
    // vector unit for the same reason as above.
    for (int r = 1; r <= 2; ++r) {
        // Gives the other source: 2 for r = 1 and 1 for r = 2, so that both orders of register and
        // constant are tried.
        const int k = 3 - r;
        const IrOperand& value = instruction.operand(r);
        if (isRegisterValued(instruction, r) && !value.absolute() && !value.negated() &&
            readsConstantStore(instruction, k))
            return OPERANDS;
    }
    // What remains is an addition that may take one operand from the previous scalar result
    // instead of from a register.
    const IrInstruction* previous = previousScalarInstruction;
    if (previous == nullptr || !previous->hasRegisterResult()) return NONE;
    for (int i = 1; i <= 2; ++i) {
        // An absolute modifier rules the source out, whereas a negated one may still qualify.
        if (instruction.operandDefinition(i) != previous || instruction.operand(i).absolute())
            continue;
        const ChannelFlags reads = channelReadComponents(instruction, i);
        const uint32_t written = previous->operand(0).selector;
        bool covered = true;
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(reads, c) != 0 && !componentWritten(written, c)) covered = false;
        // The scalar instruction must have written every component that this source reads in the
        // written channels; otherwise part of the value would come from an older definition.
        if (covered) return CounterpartRule::PREVIOUS_SCALAR;
    }
    return NONE;
}

// The vector multiply gives +0.0 for a zero factor while the scalar
// multiply computes the plain product, so moving a multiply to the other
// unit would change 0 x infinity, 0 x NaN and the sign of zero products.
// A square computes the same either way and may move; any other multiply
// stays on the unit it was written for.
static bool multiplyKeepsItsUnit(const IrInstruction& instruction) {
    // True means that the instruction must stay. Other opcodes return false at once, which only
    // says that this rule has no objection. R.x times R.x may move, while R.x times R.y, or R.x
    // times -R.x, may not.
    const uint32_t opcode = instruction.opcode();
    if (opcode != OP_MUL_V && opcode != OP_MUL_S) return false;
    const IrOperand& a = instruction.operand(1);
    const IrOperand& b = instruction.operand(2);
    if (!readSameValue(instruction) || a.absolute() != b.absolute() || a.negated() != b.negated())
        return true;
    // Both factors must be the same component of that value: in every
    // written channel for the vector form, the first selected one for the
    // scalar form.
    if (opcode == OP_MUL_S)
        return firstSwizzleComponent(a.selector) != firstSwizzleComponent(b.selector);
    const ChannelFlags written = writtenChannels(instruction.operand(0).selector);
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(written, c) != 0 &&
            selectorByte(a.selector, c) != selectorByte(b.selector, c))
            return true;
    return false;
}

// Rewrites the instruction in place for the other unit, in either direction, and returns whether
// it did. The destination is left as it is. Every refusal comes before the first change, so after
// false the instruction is untouched.
bool CompositeModel::switchToCounterpart(IrInstruction& instruction) {
    IrContext* ctx = session != nullptr ? session->irContext() : nullptr;
    const uint32_t opcode = instruction.opcode();
    const OpcodePropertyRecord* record = properties(static_cast<int32_t>(opcode));
    if (ctx == nullptr || record == nullptr || record->counterpart == 0) return false;
    const int32_t n = sourceCountOf(instruction);
    // Tested ahead of both directions, because a multiply that is no square must not move from the
    // scalar unit either.
    if (multiplyKeepsItsUnit(instruction)) return false;
    if ((record->flags & OPCODE_SCALAR_UNIT) != 0) {
        // The forms that read the previous scalar result have no vector form
        // with the same operands.
        // A subtraction shares the addition as its vector form; it stays.
        if (opcode == OP_ADD_PREV_S || opcode == OP_MUL_PREV_S || opcode == OP_SUB_PREV_S ||
            opcode == OP_SUB_S)
            return false;
        // A scalar form reads the first selected component of each source in
        // every channel; the vector form reads it in every channel as well.
        for (int i = 1; i <= n; ++i) {
            const int32_t c = firstSwizzleComponent(instruction.operand(i).selector);
            // When the swizzle yields no component from 0 to 3, component 0 is used, so the new
            // selector is valid in any case.
            const uint8_t component = static_cast<uint8_t>(c >= 0 && c < 4 ? c : 0);
            instruction.operand(i).selector =
                makeSelector(component, component, component, component);
        }
        instruction.changeOpcode(static_cast<uint32_t>(record->counterpart), *ctx);
        return true;
    }
    // The scalar unit takes the operands only when the instruction passes
    // the counterpart test without the previous scalar result (those forms
    // are not made here) and reads one component of each source.
    if (counterpartRuleFor(instruction, record) != CounterpartRule::OPERANDS ||
        !readsOneComponentPerSource(instruction, n)) {
        return false;
    }
    // The scalar form gets one component per source, and the first written channel tells which.
    // readsOneComponentPerSource has already made sure that the other written channels agree.
    const int32_t channel = firstWrittenChannel(instruction.operand(0).selector);
    if (channel < 0) return false;
    // All sources are checked before any is changed; a single loop could rewrite source 1 and then
    // refuse at source 2. A selector byte of 4 or more names no register component.
    for (int i = 1; i <= n; ++i) {
        const uint8_t component =
            selectorByte(instruction.operand(i).selector, static_cast<uint32_t>(channel));
        if (component >= 4) return false;
    }
    // Spreads the chosen component over the whole swizzle. If only y is written and a source has
    // xzxx, the byte of channel y is z and the selector becomes zzzz.
    for (int i = 1; i <= n; ++i) {
        const uint8_t component =
            selectorByte(instruction.operand(i).selector, static_cast<uint32_t>(channel));
        instruction.operand(i).selector = makeSelector(component, component, component, component);
    }
    instruction.changeOpcode(static_cast<uint32_t>(record->counterpart), *ctx);
    return true;
}

// Tries to move the instruction to the other unit, then sets the class from the opcode it has
// afterwards. The call acts as a toggle: a second one asks for the move back. An opcode with
// neither unit flag leaves node.unitClass unchanged.
void CompositeModel::assignUnit(ScheduleNode& node) {
    if (node.instruction == nullptr) return;
    switchToCounterpart(*node.instruction);
    const uint32_t flags = propertyFlags(static_cast<int32_t>(node.instruction->opcode()));
    if (flags & OPCODE_VECTOR_UNIT)
        node.unitClass = UNIT_VECTOR;
    else if (flags & OPCODE_SCALAR_UNIT)
        node.unitClass = UNIT_SCALAR;
}

// Tries the node on its other unit and keeps the change if the current cycle accepts it. It does
// not issue the instruction: after true, the caller still has to do so.
bool CompositeModel::tryScalarIssue(ScheduleNode& node, int32_t unit) {
    if (node.instruction == nullptr) return false;
    // Must come before assignUnit, since the counts have to be reduced under the class with which
    // the node was added.
    removeFromCounts(node);
    assignUnit(node);
    bool allowed = true;
    const uint32_t opcode = node.instruction->opcode();
    if (opcode == OP_ADD_PREV_S || opcode == OP_MUL_PREV_S || opcode == OP_SUB_PREV_S) {
        const SecondaryModel* secondary = target != nullptr ? target->secondaryModel : nullptr;
        const int32_t latency = secondary != nullptr ? secondary->latency : 0;
        // These forms depend on the scalar result of the cycle before. They are refused when the
        // secondary model's latency, the cycle of its last recorded wait, equals the value passed
        // in.
        allowed = latency != unit;
        if (allowed && node.predecessors != nullptr) {
            // The same goes for a predecessor issued at or after that cycle: with a latency of 7,
            // one issued in cycle 7 refuses the node, while one issued in cycle 6 does not.
            for (void* entry : *node.predecessors) {
                const DependenceEdge* edge = static_cast<const DependenceEdge*>(entry);
                if (edge != nullptr && edge->from != nullptr && edge->from->issueCycle >= latency)
                    allowed = false;
            }
        }
    }
    if (allowed && canIssue(*node.instruction)) {
        addToCounts(node);
        return true;
    }
    // The switch failed to help, so a second call asks for the move back. The node is then counted
    // again under the class it now has, which keeps the totals balanced.
    assignUnit(node);
    addToCounts(node);
    return false;
}

// Tells whether the instruction is flexible, in both directions: a scalar opcode with a
// counterpart may leave its unit unless it is a multiply that has to stay, and a vector opcode
// must pass the counterpart test and read one component per source.
bool CompositeModel::fitsScalarUnit(const IrInstruction& instruction) {
    const OpcodePropertyRecord* record = properties(static_cast<int32_t>(instruction.opcode()));
    if (record != nullptr && (record->flags & OPCODE_SCALAR_UNIT) != 0 && record->counterpart != 0)
        return !multiplyKeepsItsUnit(instruction);
    if (counterpartRuleFor(instruction, record) == CounterpartRule::NONE) return false;
    return readsOneComponentPerSource(instruction, sourceCountOf(instruction));
}

// Looks at the written channels only, and at no more than two sources. With x and y written, the
// swizzle xxzw passes, but xyzw fails because the channels read x and y. With no written channel
// it returns true; switchToCounterpart catches that case when it looks for the first one.
bool CompositeModel::readsOneComponentPerSource(const IrInstruction& instruction, int32_t n) const {
    const uint32_t mask = instruction.operand(0).selector;
    for (int i = 1; i <= n && i <= 2; ++i) {
        int32_t selected = -1;
        for (uint32_t c = 0; c < 4; ++c) {
            if (!componentWritten(mask, c)) continue;
            const int32_t component = selectorByte(instruction.operand(i).selector, c);
            if (selected >= 0 && component != selected) return false;
            selected = component;
        }
    }
    return true;
}

bool CompositeModel::mayUseEitherUnit(const ScheduleNode& node) {
    return node.instruction != nullptr && fitsScalarUnit(*node.instruction);
}

// Finds vector instructions from which splitForScalar can take a part: those with a scalar
// counterpart that write exactly two components, and a multiply-add that writes one channel. A
// component that receives a constant disqualifies the first kind, as only MASK_WRITTEN is accepted
// there.
bool CompositeModel::isScalarPairCandidate(const IrInstruction& instruction) {
    if ((instruction.flags[0] & INSTR_OUTPUT_WRITE) != 0) return false;
    const uint32_t mask = instruction.operand(0).selector;
    if (passesCounterpartTest(instruction)) {
        uint32_t written = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint8_t byte = selectorByte(mask, c);
            if (byte == MASK_SKIPPED) continue;
            if (byte != MASK_WRITTEN) return false;
            ++written;
        }
        return written == 2;
    }
    return instruction.opcode() == OP_MULADD_V && writtenChannelCount(mask) == 1;
}

// Builds a new scalar instruction from part of a vector one and returns it only if the current
// cycle can take it. The original is not changed and the part is not inserted into a block; both
// are left to the caller. A null result means that nothing was split.
IrInstruction* CompositeModel::splitForScalar(IrInstruction& instruction, int32_t* first,
                                              int32_t* last) {
    IrContext* ctx = session != nullptr ? session->irContext() : nullptr;
    if (ctx == nullptr) return nullptr;
    const uint32_t mask = instruction.operand(0).selector;
    const int32_t channel = firstWrittenChannel(mask);
    if (channel < 0) return nullptr;
    IrInstruction* part = nullptr;
    if (instruction.opcode() == OP_MULADD_V) {
        // The multiply made here moves to the scalar unit only when multiplyKeepsItsUnit lets it,
        // that is, when the first two sources form a square. Other multiply-adds therefore end in
        // a null result.
        if (writtenChannelCount(mask) != 1) return nullptr;
        // The multiply of the first two sources into the same destination.
        part = IrInstruction::create(OP_MUL_V, *ctx);
        part->operand(0) = instruction.operand(0);
        part->operand(1) = instruction.operand(1);
        part->operand(2) = instruction.operand(2);
    } else {
        // The instruction's first written component alone; the copy's
        // sources are not yet counted as uses.
        part = IrInstruction::clone(instruction, *ctx, false);
        // Keeps the first written channel only: a mask that writes x and y leaves x for the part.
        const ChannelFlags one = withSelectorByte(0, static_cast<uint32_t>(channel), 1);
        part->operand(0).selector = restrictWriteMask(mask, one);
    }
    IrInstruction* const previous = previousScalarInstruction;
    // With no previous scalar instruction, counterpartRuleFor cannot answer PREVIOUS_SCALAR, so
    // the part is judged by its own operands. The pointer is put back before canIssue runs.
    previousScalarInstruction = nullptr;
    const bool rewritten = switchToCounterpart(*part);
    previousScalarInstruction = previous;
    // Not accepted: the part was never linked into the program, so dropping
    // it leaves nothing behind.
    if (!rewritten || !canIssue(*part)) return nullptr;
    IrProgram* program = ctx->program;
    // The part's reads have to be registered by hand because its operands were copied without
    // counting them. Programs with use lists link each operand, others only raise the use count;
    // without the registration a definition could seem to have fewer readers than it has.
    const bool lists = program != nullptr && program->keepsUseLists();
    const int32_t n = sourceCountOf(*part);
    for (int i = 1; i <= n; ++i) {
        IrInstruction* definition = part->operandDefinition(i);
        if (definition == nullptr) continue;
        if (lists) {
            // The part is in no use list yet: link the operand afresh.
            part->operand(i).definition = nullptr;
            part->setOperandDefinition(i, definition, true, *ctx);
        } else if (program != nullptr) {
            definition->addUse(*program);
        }
    }
    // Both outputs name the same channel, as the part covers just one.
    if (first != nullptr) *first = channel;
    if (last != nullptr) *last = channel;
    return part;
}

// Sorts nodes by unit instead of by arrival. Fetch and memory operations, and whatever else lacks
// the scalar flag, count as vector entries.
void CompositeModel::collectPair(ScheduleNode& node, IssueGroup& group) {
    const IrInstruction* instruction = node.instruction;
    if (instruction == nullptr || sourceCountOf(*instruction) == 0) {
        if (group.list != nullptr) group.list->push(&node);
        return;
    }
    const bool scalar =
        !instruction->isFetchOrMemoryOperation() &&
        (propertyFlags(static_cast<int32_t>(instruction->opcode())) & OPCODE_SCALAR_UNIT) != 0;
    const uint32_t own = scalar ? ISSUE_SCALAR_ENTRY : ISSUE_VECTOR_ENTRY;
    const uint32_t other = scalar ? ISSUE_VECTOR_ENTRY : ISSUE_SCALAR_ENTRY;
    // If the entry is taken, its earlier node moves to the other entry, replacing whatever was
    // there, and the new node takes the place. Two vector nodes thus end up with the first in the
    // scalar entry and the second in the vector entry.
    if (group.slots[own] != nullptr) group.slots[other] = group.slots[own];
    group.slots[own] = &node;
}

// ---------------------------------------------------------------------------
// Legalisation of constant reads

namespace {

constexpr uint32_t SOURCE_MODIFIERS = OPERAND_NEGATE | OPERAND_ABS;

// The mask must be equal and not merely cover the components needed, so a wider copy of the same
// value is not reused.
bool sameCopy(const IrInstruction& candidate, const IrInstruction* definition, uint32_t swizzle,
              uint32_t modifiers, uint32_t mask) {
    // Only a plain copy holds what it reads: a saturate, an output shift or
    // a kept previous value makes the move compute something else.
    if (!candidate.isLive() || candidate.opcode() != OP_MOV ||
        candidate.operand(0).selector != mask || candidate.operand(0).kind != REGTYPE_R ||
        candidate.saturate != 0 || candidate.outputShift != 0 || candidate.hasPreviousValue())
        return false;
    const IrOperand& o = candidate.operand(1);
    return o.definition == definition && o.selector == swizzle &&
           (o.modifiers & SOURCE_MODIFIERS) == modifiers;
}

}  // namespace

// Redirects source i to a register that holds a copy of its value, reusing an earlier copy in the
// block or inserting a move. Returns null and changes nothing unless the program is linked, the
// source has a definition and the instruction belongs to a block.
IrInstruction* CompositeModel::copySource(IrInstruction& instruction, int i, bool keepModifiers) {
    IrContext* ctx = session != nullptr ? session->irContext() : nullptr;
    IrInstruction* definition = instruction.operandDefinition(i);
    Block* block = instruction.owner;
    if (ctx == nullptr || ctx->program == nullptr || !ctx->program->isLinked() ||
        definition == nullptr || block == nullptr)
        return nullptr;
    IrProgram& program = *ctx->program;
    IrOperand& operand = instruction.operand(i);

    // The copy writes the components the operand reads, where they are, so
    // the operand keeps its swizzle.
    SourceReadQueries queries;
    if (ctx->target != nullptr) queries.targetFlags = ctx->target->flags();
    ChannelFlags reads = sourceReadComponents(
        instruction, i, writtenChannels(instruction.operand(0).selector), queries, *ctx);
    // If the query finds no component that is read, all those named by the swizzle are copied, so
    // the move never has an empty mask for a swizzle that names any.
    if (reads == 0) reads = readComponents(operand.selector);
    const uint32_t mask = writeMaskFromChannels(reads);
    // Each component stays in its place: for an operand with swizzle zzxx the copy writes x and z
    // from x and z, and zzxx then reads the same values from the copy.
    const uint32_t swizzle = identitySwizzleForMask(mask);
    // The move takes the operand's modifiers, or, where they must stay with
    // the operand, none.
    const uint32_t modifiers = keepModifiers ? 0u : (operand.modifiers & SOURCE_MODIFIERS);

    IrInstruction* copy = nullptr;
    // Looks only at instructions ahead of this one, since a copy made later would not hold the
    // value yet. The search ends at category 30, where legaliseProgram stops as well.
    for (IrInstruction* in = block->firstInstruction(); in != nullptr && in != &instruction;
         in = IrInstruction::fromNode(in->next)) {
        if (in->category() == 30) break;
        if (sameCopy(*in, definition, swizzle, modifiers, mask)) {
            copy = in;
            break;
        }
    }
    const bool lists = program.keepsUseLists();
    if (copy == nullptr) {
        copy = IrInstruction::create(OP_MOV, *ctx);
        copy->operand(0).kind = REGTYPE_R;
        // Temporaries are numbered downwards, so each new one gets a number that no earlier
        // temporary from this counter has.
        copy->operand(0).number = --ctx->temporaryCounter;
        copy->operand(0).selector = mask;
        copy->setOperandDefinition(1, definition, lists, *ctx);
        // Without use lists the new read is counted by hand. It is added before the old read is
        // dropped further down, so the definition keeps a use throughout.
        if (!lists) definition->addUse(program);
        IrOperand& source = copy->operand(1);
        source.kind = definition->operand(0).kind;
        source.number = definition->operand(0).number;
        source.selector = swizzle;
        source.modifiers = (source.modifiers & ~SOURCE_MODIFIERS) | modifiers;
        // If the reader is marked as needed, the move that feeds it must be too; otherwise it
        // could be taken for removable.
        copy->flags[0] |= instruction.flags[0] & INSTR_NEEDED;
        block->insertInstructionBefore(&instruction, copy);
    }
    // From here on the instruction reads the copy. Without use lists the counts follow by hand:
    // the copy gains a reader and the old definition loses one.
    instruction.setOperandDefinition(i, copy, lists, *ctx);
    if (!lists) {
        copy->addUse(program);
        definition->dropUse();
    }
    operand.kind = REGTYPE_R;
    operand.number = copy->operand(0).number;
    // The pointer belonged to the old source and would contradict the new kind and number.
    operand.reg = nullptr;
    // The move has already applied the modifiers. Left on the operand they would act twice, and a
    // double negation would cancel out.
    if (!keepModifiers) operand.modifiers &= ~SOURCE_MODIFIERS;
    return copy;
}

// Brings the constant operands into a form that can be encoded and returns 1 if anything changed.
// The first pass deals with each operand by itself, the second with constants that cannot be read
// together. A failed copy leaves its operand as it was and is not reported.
int32_t CompositeModel::legaliseInstruction(IrInstruction& instruction) {
    const int32_t n = sourceCountOf(instruction);
    int32_t changed = 0;
    const uint32_t opcode = instruction.opcode();
    // For these instructions every constant source goes through a register, not just those that
    // conflict.
    const bool copyAll =
        instruction.isFetchOrMemoryOperation() || opcode == OP_179 || opcode == OP_180;
    // The constant-read rules below move constant operands only: with none
    // seen and no copy tried (the instruction as it came), they have
    // nothing to move.
    bool rulesMayApply = false;
    for (int i = 1; i <= n; ++i) {
        // A fetch reads its source register as it is: a negated or absolute
        // source goes through a copy that applies the modifiers.
        if (copyAll && !readsConstantStore(instruction, i) &&
            (instruction.operand(i).modifiers & SOURCE_MODIFIERS) != 0) {
            if (copySource(instruction, i, false) != nullptr) changed = 1;
            rulesMayApply = true;
            continue;
        }
        if (!readsConstantStore(instruction, i)) continue;
        rulesMayApply = true;
        // A constant operand has no absolute modifier in the microcode: the
        // constant goes through a register, which keeps the modifiers.
        if (instruction.operand(i).absolute()) {
            if (copySource(instruction, i, true) != nullptr) changed = 1;
        } else if (copyAll) {
            if (copySource(instruction, i, false) != nullptr) changed = 1;
        }
    }
    if (!rulesMayApply) return changed;
    const ConstantReadModel& reads = *constantRead();
    // The class is -1 when the instruction's own constants cannot go into one word, which no
    // choice of cycle could cure.
    if (reads.constantReadClass(instruction) != -1) return changed;
    // Moves one constant at a time and tests again, so no more copies are made than needed in this
    // order. With sources of class 1 and 2, copying the first leaves class 2 alone, which is
    // legal, and the loop stops.
    for (int i = 1; i <= n; ++i) {
        if (!readsConstantStore(instruction, i)) continue;
        if (copySource(instruction, i, false) != nullptr) changed = 1;
        if (reads.constantReadClass(instruction) != -1) return changed;
    }
    for (int i = 1; i <= n && i <= 2; ++i)
        if (readsConstantStore(instruction, i) && copySource(instruction, i, false) != nullptr)
            changed = 1;
    return changed;
}

// Must run while the program is linked, since copySource refuses to work otherwise. Instructions
// that are not live are skipped, and each block is processed up to its first category 30
// instruction.
void CompositeModel::legaliseProgram(IrProgram& program) {
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        for (IrInstruction* in = block->firstInstruction(); in != nullptr;) {
            if (in->category() == 30) break;
            // Fetched before the instruction is changed. Copies go in front of the current
            // instruction, so the walk does not visit them.
            IrInstruction* next = IrInstruction::fromNode(in->next);
            if (!in->isLive()) {
                in = next;
                continue;
            }
            const uint32_t opcode = in->opcode();
            // The register-and-constant form in counterpartRuleFor wants a register without
            // modifiers. Moving the absolute value into a copy lets a one-channel addition qualify
            // for the scalar unit.
            if ((opcode == OP_ADD_V || opcode == OP_MUL_V) &&
                writtenChannelCount(in->operand(0).selector) == 1) {
                for (int r = 1; r <= 2; ++r) {
                    if (isRegisterValued(*in, r) && readsConstantStore(*in, 3 - r) &&
                        in->operand(r).absolute())
                        copySource(*in, r, false);
                }
            }
            // A phi takes its values on the edges into the block, so a copy placed directly in
            // front of it would come too late.
            if (opcode != OP_PHI) legaliseInstruction(*in);
            // A move or an export of an undefined value writes nothing
            // (unless it writes a constant 0.0 or 1.0 somewhere).
            if ((opcode == OP_EXPORT || opcode == OP_MOV) && in->srcCount >= 1 &&
                in->operand(1).definition != nullptr &&
                in->operand(1).definition->category() == CATEGORY_DECLARATION &&
                !writesConstantComponent(in->operand(0).selector)) {
                in->operand(0).selector = WRITE_MASK_NONE;
            }
            in = next;
        }
    }
}

bool CompositeModel::isComposite() { return true; }

// Uses the scalar opcodes for the index load, where the base model uses OP_MOVA_V and OP_161.
IrInstruction* CompositeModel::makeFillerInstruction(IrInstruction* instruction,
                                                     int32_t indexMode) {
    return makeFiller(instruction, indexMode, indexMode != 0 ? OP_MOVA_S : OP_MOVA_FLOOR_S);
}

// ===========================================================================
// Secondary models

SecondaryModel::SecondaryModel(TargetHost* host) : session(host) {}
SecondaryModel::~SecondaryModel() = default;

void SecondaryModel::hook1() {}
// With latency 1 and progress 0, isReady answers false until a texture fetch has been issued.
void SecondaryModel::reset() {
    latency = 1;
    progress = 0;
}
bool SecondaryModel::canIssue(const IrInstruction&) { return true; }

// Marks an instruction as waiting when it needs a fetch result that no earlier wait covers. Here
// latency is the cycle of the last wait. Suppose it is 1 and a node issued in cycle 7 reads a
// fetch of cycle 3: the node is marked and latency becomes 7. A later node that reads a fetch of
// cycle 5 needs no mark, as the wait in cycle 7 covers it.
void SecondaryModel::markFetchWaits(ScheduleNode& node, ScheduleNode* holder) {
    if (node.predecessors == nullptr) return;
    ScheduleNode* marked = holder != nullptr ? holder : &node;
    for (void* entry : *node.predecessors) {
        const DependenceEdge* edge = static_cast<const DependenceEdge*>(entry);
        if (edge == nullptr || edge->fromFetch == 0 || edge->from == nullptr) continue;
        if (edge->from->issueCycle >= latency) {
            if (marked->instruction != nullptr) marked->instruction->flags[0] |= INSTR_WAITS;
            // Updated inside the loop, so that further predecessors are compared with the new wait
            // and do not set it again without need. A holder passes on its own issue cycle, which
            // may be earlier than the node's.
            latency = marked->issueCycle;
        }
    }
}

// node.issueCycle must be set before this call, since both progress and the wait are recorded from
// it.
void SecondaryModel::issue(ScheduleNode& node) {
    IrInstruction* instruction = node.instruction;
    if (instruction != nullptr && isTextureFetch(*instruction) &&
        instruction->isFetchOrMemoryOperation())
        progress = node.issueCycle;
    markFetchWaits(node, nullptr);
}

void SecondaryModel::advance(ScheduleNode* const*, int32_t) {}
int32_t SecondaryModel::currentLatency() { return latency; }
// True when a texture fetch has been issued in or after the cycle of the last wait.
bool SecondaryModel::isReady() { return progress >= latency; }
bool SecondaryModel::isTextureFetch(const IrInstruction& instruction) {
    return instruction.isFetchOrMemoryOperation();
}
int32_t SecondaryModel::isOtherFetch() { return 0; }
bool SecondaryModel::isGradientOp(const IrInstruction&) { return false; }
bool SecondaryModel::isExportGroup(const IrInstruction&) { return false; }

VarrowSecondaryModel::VarrowSecondaryModel(TargetHost* host) : SecondaryModel(host) {}
VarrowSecondaryModel::~VarrowSecondaryModel() = default;

// Mode 0 follows fetches, 1 follows computations, 2 is an open gradient group and 3 an open export
// group. The member list came from the IR_POOL_PASS pool, so its pointer is just dropped and
// advance makes a new list when one is needed.
void VarrowSecondaryModel::reset() {
    latency = 1;
    progress = 0;
    group = nullptr;
    mode = 0;
    groupMembers = nullptr;
}

// Fetch and memory operations wait in a gradient group (mode 2) only for
// other fetches, computations in an export group (mode 3) only for other
// computations. An export-group head (category 1) is refused only while a
// group is open: it opens a group of its own.
bool VarrowSecondaryModel::canIssue(const IrInstruction& instruction) {
    const bool category1 = instruction.category() == 1;
    if (mode == 3) return !category1 && !instruction.isFetchOrMemoryOperation();
    if (mode == 2) return !category1 && !instruction.isComputation();
    return true;
}

// Marks the instruction as waiting where the kind of work changes, then handles waits for fetch
// results. The mode is still that of the instructions before it, because only advance updates it;
// issue must therefore run before advance for the same node.
void VarrowSecondaryModel::issue(ScheduleNode& node) {
    IrInstruction* instruction = node.instruction;
    ScheduleNode* holder = (mode == 2 || mode == 3) && group != nullptr ? group : &node;
    if (instruction != nullptr) {
        bool wait = false;
        if (instruction->category() == 1) {
            wait = true;
        } else if (instruction->isFetchOrMemoryOperation()) {
            // A fetch waits when computations came before it and a computation waits when fetches
            // did. In modes 2 and 3 neither applies, so a group is not broken up. After a reset
            // the mode is 0, so a computation issued first is marked.
            wait = mode == 1;
            if (isTextureFetch(*instruction)) progress = node.issueCycle;
        } else if (instruction->isComputation()) {
            wait = mode == 0;
        }
        if (wait) {
            instruction->flags[0] |= INSTR_WAITS;
            latency = node.issueCycle;
        }
    }
    // Inside a gradient or export group the wait for a fetch result goes to
    // the group's first node: the group issues as one.
    markFetchWaits(node, holder);
}

// Takes the nodes of the finished cycle and updates the mode. An open group is checked for closing
// first, so that a node in the same call can open a new one.
void VarrowSecondaryModel::advance(ScheduleNode* const* nodes, int32_t count) {
    if ((mode == 2 || mode == 3) && group != nullptr) {
        // The group stays open as long as any member still has a result component with uses to
        // come.
        bool used = false;
        for (uint32_t k = 0; groupMembers != nullptr && k < groupMembers->size(); ++k)
            for (int32_t uses : groupMembers->get<ScheduleNode>(k)->remainingUses)
                if (uses > 0) used = true;
        if (!used) {
            // A closed export group counts as computations (mode 1), a closed gradient group as
            // fetches (mode 0), so the next change of kind is still noticed.
            mode = mode == 3 ? 1 : 0;
            group = nullptr;
            if (groupMembers != nullptr) groupMembers->clear();
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        ScheduleNode* node = nodes[i];
        if (node == nullptr || node->instruction == nullptr) continue;
        const IrInstruction& instruction = *node->instruction;
        bool joins = false;
        if (instruction.isComputation() || instruction.category() == 1) {
            if (isExportGroup(instruction)) {
                // An open group keeps its mode; only the plain modes 0 and 1 turn into a group
                // mode.
                if (mode == 0 || mode == 1) mode = 3;
                joins = true;
            } else if (mode == 0) {
                mode = 1;
            }
        } else if (instruction.isFetchOrMemoryOperation()) {
            if (isGradientOp(instruction)) {
                if (mode == 0 || mode == 1) mode = 2;
                joins = true;
            } else if (mode == 1) {
                mode = 0;
            }
        }
        if (joins) {
            // The first member becomes the holder to which issue passes the waits for fetch
            // results.
            if (group == nullptr) group = node;
            if (groupMembers == nullptr)
                groupMembers = IrPtrVector::create(*session->irContext(), IR_POOL_PASS);
            groupMembers->push(node);
        }
    }
}

// Narrower than the base test, which takes every fetch or memory operation. Only the operations
// listed here move progress forward and so affect isReady.
bool VarrowSecondaryModel::isTextureFetch(const IrInstruction& instruction) {
    const uint32_t o = instruction.opcode();
    return instruction.category() == 38 || (o >= 101 && o <= 109) || o == 115 || o == 117 ||
           o == 169;
}

bool VarrowSecondaryModel::isGradientOp(const IrInstruction& instruction) {
    const uint32_t o = instruction.opcode();
    return o >= 110 && o <= 113;
}

bool VarrowSecondaryModel::isExportGroup(const IrInstruction& instruction) {
    const uint32_t o = instruction.opcode();
    return o == 142 || o == 143;
}

// ===========================================================================
// Creation and release

namespace {

// Returns null when the host refuses the memory. An object made here has to be destroyed in place
// and its memory given back through hostFree.
template <class T, class... Args>
T* constructInHostMemory(TargetHost& host, Args&&... args) {
    void* memory = host.hostAllocate(sizeof(T));
    if (memory == nullptr) return nullptr;
    return new (memory) T(static_cast<Args&&>(args)...);
}

}  // namespace

// ===========================================================================
// Constant windows

bool placeConstantWindow(SchedulingModel& model, const IrInstruction& instruction, int32_t count,
                         ConstantWindowRecord* windows, int32_t windowSize) {
    // Looks for a window that already covers the constant, widens one if that is enough, and
    // otherwise opens a free one. The result is false when neither works. A window matches only if
    // its kind agrees: 2 for REGTYPE_KC_AL, 1 for all others.
    const int32_t kind = instruction.operand(0).kind == REGTYPE_KC_AL ? 2 : 1;
    const int32_t bank = static_cast<int32_t>(instruction.perChannel[1]);
    const IrInstruction* definer =
        instruction.srcCount >= 1 ? instruction.operand(1).definition : nullptr;
    // Only a definition by OP_327 counts as a source of the window; with any other, the bank alone
    // identifies it.
    const IrInstruction* source =
        definer != nullptr && definer->opcode() == OP_327 ? definer : nullptr;
    // Constant indexes are small; the window arithmetic stays in 32 bits.
    const int32_t index = static_cast<int32_t>(std::min(instruction.companionValue, 0x7fff0000u));
    for (int32_t w = 0; w < count; ++w) {
        ConstantWindowRecord& window = windows[w];
        // A negative bank marks a free window, which the second loop may take.
        if (window.bank < 0 || window.kind != kind) continue;
        const bool exact = window.bank == bank && window.source == source;
        if (!exact && !model.isSameWindowSource(window.source, source)) continue;
        bool contains = index >= window.first && index < window.first + window.size;
        // A window of kind 1 can grow from 16 to 32 constants if the target allows 32. A window at
        // 16 extends upwards for index 40 and then covers 16 to 47. For index 5 it extends
        // downwards and covers 0 to 31.
        if (!contains && kind == 1 && window.size == 16 && windowSize == 32) {
            if (index >= window.first && index < window.first + 32) {
                window.size = 32;
                contains = true;
            } else if (index >= window.first - 16 && index < window.first + 16) {
                // The start cannot become negative: an index below a window that begins at a
                // multiple of 16 implies a start of at least 16.
                window.first -= 16;
                window.size = 32;
                contains = true;
            }
        }
        // The first window that holds the index settles the answer. If it matched only through
        // isSameWindowSource, the model must also allow sharing; a refusal is final and no further
        // window is opened.
        if (contains) return exact || model.sharesConstantWindow(&instruction, window.source);
    }
    for (int32_t w = 0; w < count; ++w) {
        ConstantWindowRecord& window = windows[w];
        if (window.bank >= 0) continue;
        window.bank = bank;
        // Rounds down to a multiple of 16, so index 37 opens a window from 32 to 47. The widening
        // above relies on this alignment.
        window.first = index - index % 16;
        window.size = 16;
        window.kind = kind;
        window.source = source;
        return true;
    }
    return false;
}

void createVarrowSchedulingModels(TargetDescription& target, TargetHost& host) {
    // A target that already has either model keeps what it has, so repeated calls neither replace
    // nor leak one.
    if (target.compositeModel != nullptr || target.secondaryModel != nullptr) return;
    UnitSlotModel* unitSlot = constructInHostMemory<UnitSlotModel>(host, &host, &target);
    ConstantReadModel* constantRead = constructInHostMemory<ConstantReadModel>(host, &host);
    DestinationModel* destination = constructInHostMemory<DestinationModel>(host, &host);
    CompositeModel* composite = nullptr;
    if (unitSlot != nullptr && constantRead != nullptr && destination != nullptr)
        composite = constructInHostMemory<CompositeModel>(host, &host, &target, unitSlot,
                                                          constantRead, destination);
    VarrowSecondaryModel* secondary = constructInHostMemory<VarrowSecondaryModel>(host, &host);
    if (composite == nullptr || secondary == nullptr) {
        // Nothing half-made stays behind: the target keeps no model.
        if (composite != nullptr) {
            // The composite's destructor releases its three children. They are freed one by one
            // only in the other branch, where no composite exists to own them.
            composite->~CompositeModel();
            host.hostFree(composite);
        } else {
            for (SchedulingModel* child : {static_cast<SchedulingModel*>(unitSlot),
                                           static_cast<SchedulingModel*>(constantRead),
                                           static_cast<SchedulingModel*>(destination)}) {
                if (child == nullptr) continue;
                child->~SchedulingModel();
                host.hostFree(child);
            }
        }
        if (secondary != nullptr) {
            secondary->~VarrowSecondaryModel();
            host.hostFree(secondary);
        }
        host.abortCompile(COMPILE_ERROR_OUT_OF_MEMORY, "host refused the scheduling models");
    }
    // The target is given the models only here, after both have been built.
    target.compositeModel = composite;
    target.secondaryModel = secondary;
}

// May be called more than once, or for a target without models: a null pointer is skipped. The
// children need no handling here, since the composite releases them itself.
void releaseSchedulingModels(TargetDescription& target, TargetHost& host) {
    if (SchedulingModel* composite = target.compositeModel) {
        // Cleared before the model is destroyed, so the target does not point to a dead object in
        // the meantime.
        target.compositeModel = nullptr;
        composite->~SchedulingModel();
        host.hostFree(composite);
    }
    if (SecondaryModel* secondary = target.secondaryModel) {
        target.secondaryModel = nullptr;
        secondary->~SecondaryModel();
        host.hostFree(secondary);
    }
}

}  // namespace zel
