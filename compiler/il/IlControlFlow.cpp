// Structured control flow: if, else, endif, loop, endloop, break and
// continue as the block shapes the later passes rely on.
#include "compiler/il/IlTranslatorState.h"

namespace zel::il::detail {

// ---------------------------------------------------------------------------
// Structured control flow

Block* Translator::newBlock(int32_t depth) {
    Block* b = Block::create(ctx_);
    b->loopDepth = depth;
    return b;
}

// Extends the program's block order and moves last_, but leaves current_ alone, so a caller that
// wants the next instructions in the new block sets current_ itself. With edge false the block
// only follows in order and no control flow leads to it from the block before.
void Translator::insertBehindLast(Block* block, bool edge) {
    program_.insertBlockAfter(last_, block);
    if (edge) last_->addEdge(block);
    last_ = block;
}

void Translator::openIf(int32_t kind) {
    IfHeaderBlock* enclosing = innermostIf();
    // The enclosing if now contains another one, so it gives up its innermost mark before the new
    // header is made.
    if (enclosing != nullptr) enclosing->innermost = 0;
    IfHeaderBlock* header;
    IrInstruction* condition;
    if (kind == 104) {
        const uint32_t* tok = reader_.source(0);
        if (tok == nullptr)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "if without its condition source");
        if (ilRegisterType(tok[0]) == IL_REGISTER_B) {
            // A boolean constant: the branch is a jump on that constant.
            condition = make(OP_IF_REG);
            setSource(condition, 1, operandValue(tok));
            condition->perChannel[0] = 1;
            header = IfHeaderSBlock::create(condition, enclosing, ctx_);
        } else {
            // Any other register holds a value of each vertex or pixel: its
            // first selected component is tested against 0.0 at run time
            // (a NaN counts as true).
            IrInstruction* copy = make(OP_MOV);
            // The tested value goes into the W component of a fresh temporary, and the condition
            // reads it back with selector 3 in all four places. Mask and selector have to change
            // together.
            const int32_t t = newTemporary();
            setDestination(copy, REGTYPE_R, t, MASK_W);
            uint32_t pending = replicate(selectorByte(pendingSwizzle_, 0));
            setSource(copy, 1, operandValue(tok));
            applySourceModifier(pending, tok, copy, 1);
            placeHere(copy);
            condition = make(OP_IF);
            condition->perChannel[0] = 1;
            setSource(condition, 1, temp(t, replicate(3)));
            header = IfHeaderBlock::create(condition, enclosing, nullptr, ctx_);
        }
    } else if (kind == 105) {
        const uint32_t* a = reader_.source(0);
        const uint32_t* b = reader_.source(1);
        if (a == nullptr || b == nullptr)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "ifc without both sources");
        // The compare code is the three bits from bit 16. They can hold 6 and 7, which the
        // six-entry table lacks, so those are refused before the lookup.
        const uint32_t code = (reader_.instructionToken() >> 16) & 7;
        static constexpr uint32_t COMPARES[6] = {OP_SETE_V,   OP_SETNE_V, OP_SETGT_V,
                                                 OP_SETGTE_V, OP_SETGT_V, OP_SETGTE_V};
        if (code > 5) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "ifc compare code above 5");
        IrInstruction* compare = make(COMPARES[code]);
        const int32_t t = newTemporary();
        setDestination(compare, REGTYPE_R, t, MASK_W);
        // Codes 2 and 3 use the same two opcodes as 4 and 5 with the sources exchanged: code 2
        // computes b > a and code 4 computes a > b.
        const bool swap = code == 2 || code == 3;
        const uint32_t* first = swap ? b : a;
        const uint32_t* second = swap ? a : b;
        const uint32_t swizzle = replicate(selectorByte(pendingSwizzle_, 0));
        uint32_t pending = swizzle;
        setSource(compare, 1, operandValue(first));
        applySourceModifier(pending, first, compare, 1);
        // Starts the second source from the same replicated selector, whatever the first modifier
        // step left in pending.
        pending = swizzle;
        setSource(compare, 2, operandValue(second));
        applySourceModifier(pending, second, compare, 2);
        placeHere(compare);
        condition = make(OP_IF);
        condition->perChannel[0] = 0;
        setSource(condition, 1, temp(t, replicate(3)));
        header = IfHeaderBlock::create(condition, enclosing, nullptr, ctx_);
    } else {
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "if of an unknown kind");
    }
    header->setLoopDepth(depth_);
    program_.bindOperandRegisters(condition);
    // Tested before the push, since afterwards the stack is never empty and even the first if
    // would lose its outermost mark.
    if (!ifs_->empty()) header->outermost = 0;
    ifs_->push(header);
    // Counts the ifs open inside the innermost loop; endIf takes the count back. A break below two
    // such ifs is created with a count of 2.
    if (LoopHeaderBlock* loop = innermostLoop()) ++loop->ifCount;
    insertBehindLast(header);
    Block* thenBlock = header->thenBlock;
    thenBlock->loopDepth = depth_;
    program_.insertBlockAfter(header, thenBlock);
    last_ = current_ = thenBlock;
}

void Translator::elseBranch() {
    IfHeaderBlock* header = innermostIf();
    if (header == nullptr || header->elseBlock != nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "else outside an if or repeated");
    Block* e = newBlock(depth_);
    header->elseBlock = e;
    // The edge comes from the header and not from last_, so the end of the then branch does not
    // fall into the else block. endIf joins both ends at the footer.
    header->addEdge(e);
    program_.insertBlockAfter(last_, e);
    last_ = current_ = e;
}

void Translator::endIf() {
    IfHeaderBlock* header = innermostIf();
    if (header == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "endif without an open if");
    Block* footer = header->footer;
    footer->loopDepth = depth_;
    program_.insertBlockAfter(last_, footer);
    Block* thenEnd = header->thenBranchEnd();
    thenEnd->loopDepth = depth_;
    // A branch that ends in break or continue already has its edge to a block of the loop, so it
    // must not reach the footer as well.
    if (!thenEnd->isBreak() && !thenEnd->isContinue()) thenEnd->addEdge(footer);
    Block* elseEnd = header->elseBranchEnd();
    // Without an else, the header itself comes back as the end of that branch. An empty else block
    // is made so that the false path has a block of its own; inserted behind last_, it lands
    // between the then branch and the footer placed there earlier.
    if (elseEnd == header) {
        Block* e = newBlock(depth_);
        header->elseBlock = e;
        header->addEdge(e);
        program_.insertBlockAfter(last_, e);
        elseEnd = e;
    }
    elseEnd->loopDepth = depth_;
    if (!elseEnd->isBreak() && !elseEnd->isContinue()) elseEnd->addEdge(footer);
    Block* next = newBlock(depth_);
    program_.insertBlockAfter(footer, next);
    // When both branches jump away, the footer has no predecessor and the code behind the endif
    // stays without an incoming edge.
    if (footer->hasPredecessors()) footer->addEdge(next);
    last_ = current_ = next;
    ifs_->popBack();
    if (LoopHeaderBlock* loop = innermostLoop()) --loop->ifCount;
}

void Translator::openLoop() {
    // A loop keeps its exit state in the predicate register of the if
    // around it: that if needs the register, as with an if inside it.
    if (IfHeaderBlock* around = innermostIf()) around->innermost = 0;
    LoopHeaderBlock* enclosing = innermostLoop();
    const uint32_t opcode = reader_.currentOpcode();
    const bool counterless = opcode == IL_OPCODE_LOOP_COUNTERLESS;
    int32_t constant = 0;
    if (!counterless) {
        const uint32_t* tok = reader_.source(0);
        if (tok == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "loop without its count source");
        // The low 16 bits of the source token are the number of the loop constant. A counterless
        // loop has no such source and keeps 0.
        constant = static_cast<int32_t>(tok[0] & 0xFFFF);
    }
    LoopHeaderBlock* header = LoopHeaderBlock::create(constant, enclosing, counterless, ctx_);
    header->loopDepth = depth_;
    if (control() & 1) header->repeat = 1;
    program_.bindOperandRegisters(header->loopInstruction);
    loops_->push(header);
    // The header keeps the outer depth and the body is one deeper, so the increment stands between
    // the two. endLoop gives its exit, post and following blocks the outer depth again.
    ++depth_;
    insertBehindLast(header);
    Block* body = newBlock(depth_);
    insertBehindLast(body);
    current_ = body;
    header->firstInstructionId = ctx_.instructionCounter;
}

void Translator::endLoop() {
    LoopHeaderBlock* header = innermostLoop();
    if (header == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "endloop without an open loop");
    Block* footer = header->footer;
    Block* post = header->postFooter;
    footer->loopDepth = depth_;
    program_.insertBlockAfter(last_, footer);
    // The body's end runs on to the footer only if it is reachable and does not jump already.
    if (!last_->isBreak() && !last_->isContinue() && last_->hasPredecessors())
        last_->addEdge(footer);
    // The back edge. A footer reached neither by the body's end nor by a continue gets none, as
    // when the body ends in a break and holds no continue.
    if (footer->hasPredecessors()) footer->addEdge(header);
    Block* exit = newBlock(depth_ - 1);
    header->addEdge(exit);
    program_.insertBlockAfter(footer, exit);
    // The normal way out runs from the header through exit to post, while a break goes straight to
    // post. The program order is footer, exit, post, next.
    exit->addEdge(post);
    post->loopDepth = depth_ - 1;
    program_.insertBlockAfter(exit, post);
    Block* next = newBlock(depth_ - 1);
    program_.insertBlockAfter(post, next);
    post->addEdge(next);
    last_ = current_ = next;
    loops_->popBack();
    --depth_;
}

void Translator::jump(bool isBreak) {
    LoopHeaderBlock* loop = innermostLoop();
    // Outside a loop the jump is dropped without an error, unlike a stray else, endif or endloop.
    if (loop == nullptr) return;
    Block* k = isBreak ? static_cast<Block*>(BreakBlock::create(loop, loop->ifCount, ctx_))
                       : static_cast<Block*>(ContinueBlock::create(loop, loop->ifCount, ctx_));
    k->loopDepth = depth_;
    insertBehindLast(k);
    if (isBreak) {
        k->addEdge(loop->postFooter);
        ++loop->breakCount;
    } else {
        k->addEdge(loop->footer);
        loop->hasContinue = 1;
    }
    // No new block is opened behind the jump: endLoop looks at last_ to see whether the body ends
    // in a break or continue.
    current_ = k;
}

}  // namespace zel::il::detail
