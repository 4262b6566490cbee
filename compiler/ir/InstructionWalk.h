// Walks over the live instructions of a block or of the whole program.
//
// Block markers are passed over. The visitor may remove or move the
// instruction it is given: the walk takes the next instruction first.
#pragma once

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

// Calls visit(instruction) for every live instruction of `block`, in order.
template <class Visit>
void forEachLiveInstruction(const Block& block, Visit visit) {
    IrInstruction* end = block.endMarker();
    for (IrInstruction* in = block.firstInstruction(); in != nullptr && in != end;) {
        IrInstruction* next = IrInstruction::fromNode(in->next);
        if (in->isLive() && !in->isBlockMarker()) visit(*in);
        in = next;
    }
}

// Calls visit(instruction) for every live instruction of every block of the
// block list, in order.
template <class Visit>
void forEachLiveInstruction(const IrProgram& program, Visit visit) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        forEachLiveInstruction(*b, visit);
}

}  // namespace zel
