// Forward input scaling (option 22, pixel programs): readers of a scaled
// or clamped copy of an interpolated input read the input itself.
//
// Requires: the program in linked form (operands point at their
// definitions), use lists kept or not; programs of other kinds than pixel
// are left alone. Changes: only source operands of the copies' readers,
// which name the input declaration instead (use lists follow when kept);
// no instruction is added or removed. Scratch comes from pool 2.
#pragma once

namespace zel {

class IrProgram;
struct IrContext;

void forwardInputScaling(IrProgram& program, IrContext& context);

}  // namespace zel
