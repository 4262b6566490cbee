// IR dump: a stable text listing of a program for tests and debugging.
//
// One line per block (index, kind, id, loop depth, level, successor and
// predecessor ids in edge order), then one line per instruction of the
// block in list order. Values are named by instruction id (%12) in linked
// form and by register (R5, K-1) otherwise; swizzles print as component
// letters (_ = unused), write masks as the written channels (_ = left
// alone, 0 / 1 = constant written). Nothing in the text depends on
// addresses, so two runs over the same program dump the same text.
//
//   B0 ENTRY id=0 depth=0 level=0 succ=[2] pred=[]
//     %3 LITERAL K-1.xy__ = (f 1, f 0.5, -, -)
//   B1 SIMPLE id=2 depth=0 level=0 succ=[1] pred=[0]
//     %7 ADDv R-2.xyzw, %3.yxyx, -|R5|.xxxx
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IrInstruction;
class IrProgram;

// Receives the text piece by piece (each piece is NUL-terminated).
struct IrTextSink {
    void (*write)(void* user, const char* text);
    void* user;
};

void dumpInstruction(const IrInstruction& instruction, bool linked, IrTextSink sink);
void dumpBlock(const Block& block, IrTextSink sink);
void dumpProgram(const IrProgram& program, IrTextSink sink);

}  // namespace zel
