// Forward input scaling (option 22, pixel programs): readers of a scaled
// or clamped copy of an interpolated input read the input itself.
#pragma once

class IrProgram;
struct IrContext;

void forwardInputScaling(IrProgram& program, IrContext& context);
