// An allocation checker for tests, independent of the register allocator.
//
// PhysicalChecker walks every block of an allocated program backwards over
// the physical registers (IrProgram::physicalRegister) to a fixed point
// over the control flow, and reports as text lines each place where two
// different values hold one component of one register at the same time:
// - "two values meet": two live values claim one component where reads
//   or control-flow paths join;
// - "a write clobbers a live value": a write (or a partial write's copy of
//   its kept components) lands on a component that holds another value
//   still to be read.
// A plain copy holds its source's value, so the two may share a register
// while both are live; a partial write holds its previous value's writer
// in the components it keeps. The instructions of one issue group (flag
// INSTR_GROUPED on all but the last) read before any of them writes; a
// partial write whose previous value is written in the same group keeps
// nothing from before the group.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zel {

class Block;
class IrInstruction;
class IrProgram;

class PhysicalChecker {
public:
    explicit PhysicalChecker(IrProgram& program) : program_(program) {}

    // The problems found; empty when no component ever holds two values.
    std::vector<std::string> run();

private:
    // Physical component (register, component) -> the writer whose value it
    // holds.
    using Live = std::map<std::pair<int32_t, int>, const IrInstruction*>;

    int32_t physical(const IrInstruction& i) const;
    void merge(Live& live, std::pair<int32_t, int> key, const IrInstruction* writer);
    void report(const std::string& what, std::pair<int32_t, int> key);
    void read(Live& live, const IrInstruction& definition, int c);
    void write(Live& live, std::pair<int32_t, int> key, const IrInstruction* writer);
    void walk(Block& block, Live& live);

    IrProgram& program_;
    std::vector<std::string> problems_;
};

}  // namespace zel
