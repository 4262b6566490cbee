// Test support of the combining transforms (moves, partial writes, MIXes,
// output shifts, reassociation) on the rule fixture's programs: selectors
// the tests name, builders of moves, partial writes, MIXes and phis,
// instructions in blocks other than the body, an if with an else between
// the body and EXIT, and the two bookkeeping modes the combining walk runs
// in (use lists kept, or counts kept by hand).
#pragma once

#include <initializer_list>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {

// Swizzles reading components in place (x at x, y at y, ...), the other
// positions unused.
constexpr Swizzle SWIZZLE_X = makeSelector(0, 4, 4, 4);
constexpr Swizzle SWIZZLE_Y = makeSelector(4, 1, 4, 4);
constexpr Swizzle SWIZZLE_XY = makeSelector(0, 1, 4, 4);
constexpr Swizzle SWIZZLE_ZW = makeSelector(4, 4, 2, 3);
constexpr Swizzle SWIZZLE_XYZ = makeSelector(0, 1, 2, 4);
// Write masks (a byte of 1 is a component not written).
constexpr WriteMask WRITE_MASK_XY = makeSelector(0, 0, 1, 1);
constexpr WriteMask WRITE_MASK_ZW = makeSelector(1, 1, 0, 0);
constexpr WriteMask WRITE_MASK_XYZ = makeSelector(0, 0, 0, 1);

// Both bookkeeping modes: use lists kept, or counts kept by hand.
constexpr bool LIST_MODES[] = {true, false};

// A source of a built instruction: its definition, read through `swizzle`,
// negated or not.
struct Source {
    IrInstruction* definition;
    Swizzle swizzle;
    bool negate = false;
};

// The blocks of an if with an else: ENTRY -> body -> header -> then / else
// -> footer -> EXIT.
struct IfElseBlocks {
    IfHeaderBlock* header = nullptr;
    Block* thenBlock = nullptr;
    Block* elseBlock = nullptr;
    IfFooterBlock* footer = nullptr;
};

class CombineFixture : public RuleFixture {
protected:
    // A write of `mask` by `opcode` over `previous` (none when null), read
    // in place.
    IrInstruction* write(uint32_t opcode, WriteMask mask, std::initializer_list<Source> sources,
                         IrInstruction* previous = nullptr) {
        IrInstruction* in = emit(opcode);
        int n = 1;
        for (const Source& s : sources) {
            link(in, n, s.definition, s.swizzle);
            in->operand(n).setFlags(OPERAND_NEGATE, s.negate);
            ++n;
        }
        in->operand(0).selector = mask;
        if (previous != nullptr) overPrevious(in, previous);
        return in;
    }
    // A move of `source` through `swizzle` into the channels of `mask`.
    IrInstruction* move(IrInstruction* source, WriteMask mask = WRITE_MASK_ALL,
                        Swizzle swizzle = SWIZZLE_IDENTITY) {
        return write(OP_MOV, mask, {{source, swizzle}});
    }
    IrInstruction* binary(uint32_t opcode, IrInstruction* a, IrInstruction* b,
                          WriteMask mask = WRITE_MASK_ALL, Swizzle sa = SWIZZLE_IDENTITY,
                          Swizzle sb = SWIZZLE_IDENTITY) {
        return write(opcode, mask, {{a, sa}, {b, sb}});
    }
    // `in` keeps the channels it skips from `previous`.
    void overPrevious(IrInstruction* in, IrInstruction* previous,
                      Swizzle swizzle = SWIZZLE_IDENTITY) {
        in->setPreviousValueOperand(previous, true, context).selector = swizzle;
    }
    // A MIX writing `mask` of `value` (source 1) and `literal` (source 2),
    // selectors given.
    IrInstruction* mix(IrInstruction* value, Swizzle s1, IrInstruction* literal, Swizzle s2,
                       WriteMask mask = WRITE_MASK_ALL) {
        IrInstruction* m = emit(OP_MIX);
        m->operand(0).kind = REGTYPE_MIX;
        m->operand(0).selector = mask;
        m->srcCount = 2;
        link(m, 1, value, s1);
        link(m, 2, literal, s2);
        return m;
    }

    // An instruction of `opcode` at the end of `block` reading the given
    // definitions (identity swizzles), writing every component of a
    // temporary named by its id.
    IrInstruction* opIn(Block* block, uint32_t opcode, std::initializer_list<IrInstruction*> s) {
        IrInstruction* i = block->appendInstruction(IrInstruction::create(opcode, context));
        i->operand(0).number = i->id;
        i->operand(0).kind = REGTYPE_R;
        int n = 1;
        for (IrInstruction* d : s) link(i, n++, d);
        return i;
    }
    // A phi at the start of `block` of the given definitions, in the order
    // of the block's predecessors (a null one is linked later).
    IrInstruction* phiIn(Block* block, std::initializer_list<IrInstruction*> sources) {
        IrInstruction* phi = block->prependInstruction(IrInstruction::create(OP_PHI, context));
        phi->operand(0).number = phi->id;
        phi->operand(0).kind = REGTYPE_R;
        phi->srcCount = static_cast<int>(sources.size());
        int n = 1;
        for (IrInstruction* d : sources) link(phi, n++, d);
        return phi;
    }
    // Puts an if with an else on `condition` (an OP_IF the caller made and
    // linked) between the body and EXIT; the body then ends in the if.
    IfElseBlocks addIfElse(IrInstruction* condition) {
        IfElseBlocks b;
        b.header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
        b.thenBlock = b.header->thenBlock;
        b.elseBlock = Block::create(context);
        b.header->elseBlock = b.elseBlock;
        b.footer = b.header->footer;
        program->insertBlockAfter(body, b.header);
        program->insertBlockAfter(b.header, b.thenBlock);
        program->insertBlockAfter(b.thenBlock, b.elseBlock);
        program->insertBlockAfter(b.elseBlock, b.footer);
        body->removeEdge(program->exit);
        body->addEdge(b.header);
        b.header->addEdge(b.elseBlock);
        b.thenBlock->addEdge(b.footer);
        b.elseBlock->addEdge(b.footer);
        b.footer->addEdge(program->exit);
        return b;
    }

    // The program stops keeping use lists: counts are kept by hand from now
    // (the mode of the later combining walk).
    void dropUseLists() {
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
            const IrList& list = b->instructions();
            for (IrListNode* n = list.head.next; n != &list.tail; n = n->next)
                IrInstruction::fromNode(n)->uses = nullptr;
        }
        program->flags &= ~PROGRAM_USE_LISTS;
    }
    // One of LIST_MODES for the program built so far.
    void setMode(bool lists) {
        if (!lists) dropUseLists();
    }
};

}  // namespace zel::test
