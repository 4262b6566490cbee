// A checker for scheduled programs, for tests.
//
// Before scheduling, captureDependences records every block's dependence
// edges by instruction id (the graph the scheduler itself builds, so the
// same rules and latencies). After scheduling, checkSchedule derives each
// instruction's cycle from the cycle flag (0x4: issues with the next
// instruction) and reports, as text lines:
// - an edge whose later instruction issues before the earlier one's cycle
//   plus the edge's latency;
// - a cycle the composite model would not accept in any order of its
//   instructions, and a block whose last instruction still says that it
//   shares a cycle with the next;
// - a register result without a register, a fixed register beyond the
//   register file, and two values that hold one component of one fixed
//   register at the same time.
//
// interpretRows runs a program on a table of inputs (signed zeros,
// infinities, NaN, denormals) and folds the outputs by register, so that
// two runs compare whatever order the output writes took.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/irinterp/IrInterpreter.h"

namespace zel {

class IrProgram;
class SchedulingModel;
class SecondaryModel;
class TargetDescription;
struct IrContext;

struct CapturedEdge {
    int32_t fromId;
    int32_t toId;
    int32_t kind;
    int32_t latency;
};

std::vector<CapturedEdge> captureDependences(IrProgram& program, IrContext& ctx,
                                             TargetDescription& target);

struct ScheduleCheck {
    std::vector<std::string> problems;
    int32_t edgesChecked = 0;
    int32_t cyclesChecked = 0;
    int32_t coIssuedCycles = 0;  // cycles with more than one instruction
    int32_t instructions = 0;
};

ScheduleCheck checkSchedule(IrProgram& program, IrContext& ctx, TargetDescription& target,
                            const std::vector<CapturedEdge>& edges);

// Outputs by (register kind, number): the last words written per component.
using FoldedOutputs = std::map<std::pair<uint32_t, int32_t>, InterpreterValue>;
struct InterpretedRows {
    std::vector<FoldedOutputs> outputs;
    std::vector<std::string> errors;  // one per failed run
    // The first read of an unwritten component of each run that had one.
    std::vector<std::string> undefinedReads;
};
InterpretedRows interpretRows(IrProgram& program, IrContext& ctx);
// Empty when both tables hold the same words; else the first difference.
std::string compareRows(const InterpretedRows& before, const InterpretedRows& after);

}  // namespace zel
