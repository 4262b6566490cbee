// The recipe interpreter: runs an expansion recipe step by step, binding
// IL operands, temporaries and literals to the IR instructions it makes.
#include "compiler/il/IlTranslatorState.h"

namespace zel::il::detail {

// ---------------------------------------------------------------------------
// The recipe interpreter

uint32_t Translator::stepLength(const int32_t* at) const {
    // The length counts the step word plus its argument words, so a literal vector is 1 + 4 = 5.
    // It must agree with what the step's handler reads from args: skipTo, the return from a
    // sub-recipe and the main loop all advance by it, and a wrong length would make them run an
    // argument as a step.
    switch (*at) {
        case STEP_NEW_INSTRUCTION:
        case STEP_LITERAL:
        case STEP_SWIZZLE:
        case STEP_MASK:
        case STEP_WORD5:
        case STEP_CONDITION:
        case STEP_IF: return 2;
        case STEP_LITERAL_VECTOR: return 5;
        default: return 1;
    }
}

// Searches forward from the step after the current one and gives the index of the found step
// itself, so that step is run next. Nesting is not counted: the first step of the wanted kind ends
// the search, even one that belongs to an inner section.
int32_t Translator::skipTo(int32_t kind) const {
    int32_t i = index_ + static_cast<int32_t>(stepLength(recipe_ + index_));
    while (recipe_[i] != kind) {
        if (recipe_[i] == STEP_RETURN)
            ctx_.fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe condition without its end");
        // Moving by whole steps keeps an argument word, such as the bits of a literal, from being
        // taken for the step searched for.
        i += static_cast<int32_t>(stepLength(recipe_ + i));
    }
    return i;
}

// Enters a sub-recipe by saving the caller's position and pointing the main loop at step 0 of the
// new one. The instruction under construction, its slot, the pending swizzle and mask, the
// temporaries and the conditions are not saved, so a sub-recipe can go on filling the caller's
// instruction. A non-null block is where insertion resumes after the return; null leaves current_
// where the sub-recipe put it.
void Translator::callRecipe(const int32_t* recipe, Block* block) {
    if (recipe == nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe missing for the control value");
    // The count goes down again on return, so it measures depth and not the total of calls: a 16th
    // nested call passes and a 17th fails.
    if (++recipeDepth_ > 16) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe nests deeper than 16");
    CallFrame* frame = ctx_.make<CallFrame>(IR_POOL_PROGRAM);
    frame->recipe = recipe_;
    frame->index = index_;
    frame->block = block;
    frames_->push(frame);
    recipe_ = recipe;
    nextIndex_ = 0;
}

// Runs after each step and places the instruction once its last operand is bound. Until then it
// stands in no block, so the constant copies and bias adds that its operands need are placed ahead
// of it.
void Translator::completeIfReady() {
    if (instruction_ == nullptr) return;
    // A negative fixed count means the opcode's source count varies, and the instruction's own
    // srcCount decides.
    int32_t sources = instruction_->fixedSourceCount();
    if (sources < 0) sources = instruction_->srcCount;
    // Slot 0 is the destination, so an instruction with two sources is complete when slot_ reaches
    // 3.
    if (slot_ != sources + 1) return;
    // In a block that already ended in a break or continue the finished instruction is dropped,
    // but the state below is reset all the same so that the next one starts from slot 0.
    if (!current_->isBreak() && !current_->isContinue()) placeHere(instruction_);
    instruction_ = nullptr;
    slot_ = 0;
    // Swizzle and mask hold for all later operands of the instruction until another step changes
    // them, and they end with it. precedence_ is not reset here and lasts to the end of the
    // expansion.
    pendingSwizzle_ = SWIZZLE_IDENTITY;
    pendingMask_ = WRITE_MASK_ALL;
}

// The first use of temporary n in an expansion allocates its register; later uses, in sub-recipes
// too, get the same one. In slot 0 the selector is a write mask, in the other slots a swizzle.
void Translator::bindTemporary(int n, int slot) {
    if (!hasTemporary_[n]) {
        temporaries_[n] = newTemporary();
        hasTemporary_[n] = true;
    }
    IrOperand& o = instruction_->operand(slot);
    o.reg = nullptr;
    o.kind = REGTYPE_R;
    o.number = temporaries_[n];
    if (slot == 0) {
        o.selector = pendingMask_;
    } else {
        applySourceModifier(pendingSwizzle_, nullptr, instruction_, slot);
    }
}

// Binds an operand of the IL instruction to a slot of the IR instruction. Depending on the step,
// the operand is the destination or a source, in one of four matrix rows.
void Translator::bindRecipeOperand(int32_t step, int slot) {
    struct Position {
        int8_t column;  // source number, -1 the destination
        uint8_t flags;  // 1 destination, 2 constants read directly, 4 written directly
        uint8_t row;
    };
    static constexpr Position POSITIONS[19] = {
        {-1, 5, 0}, {-1, 5, 1}, {-1, 5, 2}, {-1, 5, 3}, {-1, 1, 0}, {0, 2, 0}, {0, 0, 0},
        {0, 2, 1},  {0, 2, 2},  {0, 2, 3},  {1, 2, 0},  {1, 2, 1},  {1, 2, 2}, {1, 2, 3},
        {2, 2, 0},  {3, 2, 0},  {4, 2, 0},  {5, 2, 0},  {0, 2, 0},
    };
    // The table covers steps 2 to 20. Step 9, for example, takes entry 7, which is source 0 in row
    // 1; step 6 takes entry 4, the destination in row 0 without the direct-write flag.
    const Position& p = POSITIONS[step - 2];
    if (p.column < 0) {
        uint32_t* tok = reader_.destination(p.row);
        if (tok == nullptr)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe destination row missing");
        Value v = operandValue(tok);
        if (slot == 0) {
            // Only the first writer of the row is kept; reads of the destination further down
            // compare against it to choose between the old and the new value.
            if (destinationWriter_[p.row] == nullptr) destinationWriter_[p.row] = instruction_;
            setDestination(instruction_, v.kind, v.number, WRITE_MASK_ALL);
            const uint32_t mask = destinationMask(tok, instruction_, pendingMask_, precedence_);
            instruction_->operand(0).selector = mask;
            // The components add up over all instructions of the expansion that write this row,
            // since expandRecipe clears them only at its start.
            movedDestination_[p.row].written |= componentsOfMask(mask);
            if ((p.flags & 4) == 0 && mask != WRITE_MASK_ALL) {
                // A partial write goes through a temporary that a move copies.
                const int32_t t = newTemporary();
                instruction_->operand(0).kind = REGTYPE_R;
                instruction_->operand(0).number = t;
                IrInstruction* move = make(OP_MOV);
                setDestination(move, v.kind, v.number, mask);
                setSource(move, 1, temp(t));
                // The move waits in following_, which expandRecipe appends after the recipe's last
                // step. Inserting at the front runs it before the moves already queued there.
                following_->insertAt(0, move);
            }
        } else {
            // Until an earlier instruction of the recipe writes the row, the
            // destination read is the register's old value, not the
            // temporary its modifiers moved the result into.
            const IrInstruction* writer = destinationWriter_[p.row];
            // The destination slot is bound before the sources, so an instruction that reads the
            // row it is the first to write is already recorded as the writer. It still has to read
            // the old value, hence the second comparison.
            if (destinationMoved_[p.row] && (writer == nullptr || writer == instruction_))
                v = destinationBefore_[p.row];
            // ABS and NEGATE steps come before the operand step and mark the slot while it is
            // still empty. Their bits are put back after setSource so that they survive whatever
            // it writes.
            const uint32_t keep = instruction_->operand(slot).modifiers;
            setSource(instruction_, slot, v);
            instruction_->operand(slot).modifiers = keep;
            applySourceModifier(pendingSwizzle_, nullptr, instruction_, slot);
        }
        return;
    }
    if (slot == 0) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe source in the destination slot");
    uint32_t* tok = reader_.source(static_cast<uint32_t>(p.column), p.row);
    if (tok == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe source operand missing");
    uint32_t type = ilRegisterType(tok[0]);
    Value v = operandValue(tok);
    // For an INC0 source, the rows after the first read register 0 of type INC1 instead of the
    // register that the row's token names.
    if (type == IL_REGISTER_INC0 && p.row > 0)
        v = Value{internalType(IL_REGISTER_INC1), 0, SWIZZLE_IDENTITY, false, false};
    const uint32_t keep = instruction_->operand(slot).modifiers;
    // The step that lacks flag 2 (step 8) must not read a constant register directly, so the
    // constant is first moved into a temporary.
    if ((type == IL_REGISTER_C || type == IL_TYPE_CBI) && (p.flags & 2) == 0) {
        const int32_t t = newTemporary();
        IrInstruction* copy = make(OP_MOV);
        setDestination(copy, REGTYPE_R, t, WRITE_MASK_ALL);
        setSource(copy, 1, v);
        // The copy applies the operand's own modifier but not the recipe's swizzle, which is
        // applied once, when the temporary is bound at the end.
        uint32_t identity = SWIZZLE_IDENTITY;
        applySourceModifier(identity, tok, copy, 1);
        placeHere(copy);
        // The token is rewritten in the reader's buffer, so later steps that name this operand
        // read the temporary too. Its modifier becomes the identity because the copy has already
        // applied it: a negated constant would otherwise be negated a second time.
        rewriteToken(tok, IL_REGISTER_R, t);
        if (ilHasModifier(tok[0])) tok[1] = IL_SOURCE_IDENTITY;
        v = temp(t);
    }
    setSource(instruction_, slot, v);
    instruction_->operand(slot).modifiers = keep;
    applySourceModifier(pendingSwizzle_, tok, instruction_, slot);
}

// Adds a constant to source 0 ahead of the instruction under construction when bits 22 to 24 of
// the instruction token hold a mode from 1 to 4, and binds the sum in place of the source. It uses
// recipe temporary 1, so a recipe with this step cannot keep another value there.
void Translator::biasedSource() {
    const uint32_t mode = (reader_.instructionToken() >> 22) & 7;
    if (mode == 0) return;  // the next word, an operand step, runs as usual
    if (mode > 4) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "biased source mode above 4");
    if (!hasTemporary_[1]) {
        temporaries_[1] = newTemporary();
        hasTemporary_[1] = true;
    }
    const uint32_t* tok = reader_.source(0);
    IrInstruction* add = make(OP_ADD_V);
    setDestination(add, REGTYPE_R, temporaries_[1], WRITE_MASK_ALL);
    setSource(add, 1, operandValue(tok));
    applySourceModifier(pendingSwizzle_, tok, add, 1);
    // Modes 1 and 3 take 0.5, modes 2 and 4 take 1.0; the last argument is true for modes 1 and 2
    // and false for 3 and 4.
    setLiteral(add, 2, (mode == 1 || mode == 3) ? 0.5f : 1.0f, mode <= 2);
    placeHere(add);
    IrOperand& o = instruction_->operand(slot_);
    o.reg = nullptr;
    o.kind = REGTYPE_R;
    o.number = temporaries_[1];
    // The add has already applied the pending swizzle and the token's modifier, so the sum is read
    // unswizzled.
    o.selector = SWIZZLE_IDENTITY;
    ++slot_;
    // Both this step and the operand step it replaces are one word long, hence the 2. Running the
    // operand step as well would fill one slot too many.
    nextIndex_ = index_ + 2;  // the operand step after this one is not run
}

// Steps that give the instruction under construction an operand or set
// what the next operand step applies.
void Translator::runOperandStep(int32_t step, const int32_t* args) {
    switch (step) {
        case STEP_KN0: {
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe KN0 before an instruction");
            IrOperand& o = instruction_->operand(slot_);
            o.reg = nullptr;
            o.kind = REGTYPE_KN;
            o.number = 0;
            ++slot_;
            return;
        }
        case STEP_LITERAL: {
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe literal before an instruction");
            float v;
            // Recipe words are integers, so the float's bits are copied unchanged: the word
            // 0x3F800000 gives 1.0.
            std::memcpy(&v, &args[0], 4);
            const uint32_t keep = instruction_->operand(slot_).modifiers;
            setLiteral(instruction_, slot_, v);
            instruction_->operand(slot_).modifiers = keep;
            ++slot_;
            return;
        }
        case STEP_LITERAL_VECTOR: {
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe vector before an instruction");
            float v[4];
            std::memcpy(v, args, 16);
            const uint32_t keep = instruction_->operand(slot_).modifiers;
            setLiteral(instruction_, slot_, v[0], v[1], v[2], v[3]);
            IrOperand& o = instruction_->operand(slot_);
            o.modifiers = keep;
            // setLiteral chooses the selector that finds the four values, so the recipe's swizzle
            // is composed with it; replacing it could select other components.
            o.selector = composeSwizzle(o.selector, pendingSwizzle_);
            ++slot_;
            return;
        }
        case STEP_SWIZZLE: pendingSwizzle_ = static_cast<uint32_t>(args[0]); return;
        case STEP_MASK: pendingMask_ = static_cast<uint32_t>(args[0]); return;
        case STEP_ABS:
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe ABS before an instruction");
            // ABS and NEGATE mark the slot that the next operand step fills and do not advance
            // slot_. NEGATE toggles its bit, so two of them cancel out.
            instruction_->operand(slot_).modifiers |= OPERAND_ABS;
            return;
        case STEP_NEGATE:
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe NEG before an instruction");
            instruction_->operand(slot_).modifiers ^= OPERAND_NEGATE;
            return;
        case STEP_PRECEDENCE: precedence_ = true; return;
        case STEP_BIASED_SOURCE:
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe bias before an instruction");
            biasedSource();
            return;
        default: return;
    }
}

// Steps that set fields of the instruction under construction or mark
// what it uses.
void Translator::runInstructionStep(int32_t step, const int32_t* args) {
    switch (step) {
        case STEP_SATURATE:
            // completeIfReady clears instruction_ as soon as the last operand is bound, so this
            // step and STEP_WORD5 take effect only before that operand; afterwards they do
            // nothing.
            if (instruction_ != nullptr) instruction_->saturate = 1;
            return;
        case STEP_WORD5:
            if (instruction_ != nullptr)
                instruction_->perChannel[5] = static_cast<uint32_t>(args[0]);
            return;
        case STEP_RESOURCE: {
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe resource before an instruction");
            // The resource number is bits 16 to 23 of the instruction token. Besides storing it in
            // the instruction, the step raises the program's highest resource number and marks the
            // resource as used on the target. STEP_UNIT reads the same bits but stores the number
            // alone.
            const uint32_t r = checkedResource((reader_.instructionToken() >> 16) & 0xFF);
            instruction_->perChannel[0] = instruction_->perChannel[1] = r;
            if (static_cast<int32_t>(r) > program_.highestResource)
                program_.highestResource = static_cast<int32_t>(r);
            target_->markResourceUsed(r);
            instruction_->perChannel[3] = resourceKindWord(r);
            return;
        }
        case STEP_UNIT:
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe unit before an instruction");
            instruction_->perChannel[0] = instruction_->perChannel[1] =
                (reader_.instructionToken() >> 16) & 0xFF;
            return;
        case STEP_MARK_REGISTER: {
            const uint32_t* d = reader_.destination();
            if (d == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                     "recipe register mark without a destination");
            IlRegister* reg = program_.registers->findOrCreate(internalType(ilRegisterType(d[0])),
                                                               tokenNumber(d), 0);
            // The register is looked up or created even when the control value is 0. Only the low
            // byte of its flags is replaced by 1; the higher bits stay.
            if (control() != 0) reg->flags = (reg->flags & ~0xFFu) | 1u;
            return;
        }
        case STEP_KEEP:
            if (instruction_ == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe keep before an instruction");
            program_.addKeptInstruction(instruction_);
            instruction_->flags[0] |= INSTR_NEEDED;
            return;
        default: return;
    }
}

// Conditional sections: a condition from the instruction token, and the
// steps that skip to the section's else or end by it.
void Translator::runConditionStep(int32_t step, const int32_t* args) {
    switch (step) {
        case STEP_CONDITION: {
            ConditionRecord* c = ctx_.make<ConditionRecord>(IR_POOL_PROGRAM);
            const uint32_t token = reader_.instructionToken();
            // Argument 67 tests bit 18 of the instruction token and 100 tests bit 24; 108 is true
            // for any token, and other arguments give false.
            c->flag = args[0] == 67    ? ((token >> 18) & 1) != 0
                      : args[0] == 100 ? ((token >> 24) & 1) != 0
                                       : args[0] == 108;
            conditions_->push(c);
            return;
        }
        case STEP_IF_NOT:
            if (conditions_->empty())
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe if-not without a condition");
            // With a true flag the steps up to the else run, and the else step then skips to the
            // end step. With a false flag the search stops on the else step, which runs, does not
            // skip, and lets the steps after it run. A section whose flag can be false therefore
            // needs an else step.
            if (!static_cast<ConditionRecord*>(conditions_->at(conditions_->size() - 1))->flag)
                nextIndex_ = skipTo(STEP_ELSE_CONDITION);
            return;
        case STEP_ELSE_CONDITION:
            if (conditions_->empty())
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe else without a condition");
            if (static_cast<ConditionRecord*>(conditions_->at(conditions_->size() - 1))->flag)
                nextIndex_ = skipTo(STEP_END_CONDITION);
            return;
        // Both branches reach this step, so each condition pushed is popped once.
        case STEP_END_CONDITION: conditions_->popBack(); return;
        default: return;
    }
}

// Calls of sub-recipes and the return from one.
void Translator::runCallStep(int32_t step) {
    if (step >= STEP_CALL_SHARED && step <= STEP_CALL_SHARED + 6) {
        // Each step owns four entries; a larger control value has no recipe.
        if (control() > 3) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "shared recipe control above 3");
        // The third shared step with a control value of 3, for example, takes entry 2 * 4 + 3 =
        // 11.
        callRecipe(ilSharedRecipe(static_cast<uint32_t>(step - STEP_CALL_SHARED) * 4 + control()),
                   current_);
        return;
    }
    switch (step) {
        case STEP_RETURN:
            // With no caller left, the return ends the whole expansion.
            if (frames_->empty()) {
                done_ = true;
                return;
            } else {
                CallFrame* frame = static_cast<CallFrame*>(frames_->popBack());
                recipe_ = frame->recipe;
                // The saved index is that of the call step, so the caller resumes behind it;
                // resuming on it would repeat the call.
                nextIndex_ =
                    frame->index + static_cast<int32_t>(stepLength(frame->recipe + frame->index));
                if (frame->block != nullptr) current_ = frame->block;
                --recipeDepth_;
            }
            return;
        case STEP_CALL_BY_CONTROL_A:
        case STEP_CALL_BY_CONTROL_A + 1:
        case STEP_CALL_BY_CONTROL_A + 2:
            callRecipe(ilRecipeByControl(step, control()), current_);
            return;
        // The masks here and below keep the control value inside a small range: with & 3, a
        // control value of 6 selects recipe 2.
        case STEP_CALL_BY_LOW_BITS: callRecipe(ilLowBitsRecipe(control() & 3), current_); return;
        case STEP_CALL_COMPARE_SELECT:
            callRecipe(ilCompareSelectRecipe(control() & 7), current_);
            return;
        case STEP_CALL_BY_BIT0: callRecipe(ilBit0Recipe(control() & 1), current_); return;
        case STEP_CALL_VARIANT: callRecipe(ilVariantRecipe(control() & 7), current_); return;
        case STEP_BREAK_DISPATCH: {
            // The break recipe runs only when the innermost open block is a loop; inside a switch
            // or an inlined call the step does nothing. The null block keeps the insertion point
            // where the break recipe leaves it.
            const uint32_t kind = reader_.innermostBlockKind();
            if (kind == IL_OPCODE_LOOP || kind == IL_OPCODE_LOOP_COUNTERLESS)
                callRecipe(ilBreakRecipe(), nullptr);
            return;
        }
        default: return;
    }
}

// Runs the step at index_. Steps that jump set nextIndex_; after the others the main loop moves on
// by the step's length.
void Translator::executeStep() {
    const int32_t step = recipe_[index_];
    const int32_t* args = recipe_ + index_ + 1;
    // These are the steps bindRecipeOperand has table entries for, so the test also guards its
    // index.
    if (step >= STEP_DEST_ROW0 && (step <= STEP_SRC3 || step == STEP_SRC0_ALT)) {
        if (instruction_ == nullptr)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe operand before an instruction");
        bindRecipeOperand(step, slot_);
        ++slot_;
        return;
    }
    if (step >= STEP_TEMP0 && step <= STEP_TEMP0 + 8) {
        if (instruction_ == nullptr)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "recipe temporary before an instruction");
        bindTemporary(step - STEP_TEMP0, slot_);
        ++slot_;
        return;
    }
    if (step >= STEP_CALL_SHARED && step <= STEP_CALL_SHARED + 6) {
        runCallStep(step);
        return;
    }
    switch (step) {
        case STEP_NOTHING:
        case 22:
        case 55:
        case 61:
        case 63:
        case 64:
        case 66:
        case 68:
        case 80:
        case 99:
        case 140:
        case 141:
        case 142:
        case 143: return;
        case STEP_NEW_INSTRUCTION:
            // An instruction that is still incomplete is abandoned here without being placed. A
            // swizzle or mask set before this step stays in force for the new instruction.
            instruction_ = make(static_cast<uint32_t>(args[0]));
            slot_ = 0;
            return;
        case STEP_KN0:
        case STEP_LITERAL:
        case STEP_LITERAL_VECTOR:
        case STEP_SWIZZLE:
        case STEP_MASK:
        case STEP_ABS:
        case STEP_NEGATE:
        case STEP_PRECEDENCE:
        case STEP_BIASED_SOURCE: runOperandStep(step, args); return;
        case STEP_SATURATE:
        case STEP_WORD5:
        case STEP_RESOURCE:
        case STEP_UNIT:
        case STEP_MARK_REGISTER:
        case STEP_KEEP: runInstructionStep(step, args); return;
        case STEP_CONDITION:
        case STEP_IF_NOT:
        case STEP_ELSE_CONDITION:
        case STEP_END_CONDITION: runConditionStep(step, args); return;
        case STEP_RETURN:
        case STEP_CALL_BY_CONTROL_A:
        case STEP_CALL_BY_CONTROL_A + 1:
        case STEP_CALL_BY_CONTROL_A + 2:
        case STEP_CALL_BY_LOW_BITS:
        case STEP_CALL_COMPARE_SELECT:
        case STEP_CALL_BY_BIT0:
        case STEP_CALL_VARIANT:
        case STEP_BREAK_DISPATCH: runCallStep(step); return;
        case STEP_ERROR:
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode form refused by its recipe");
        case STEP_IF: openIf(args[0]); return;
        case STEP_ELSE_BRANCH: elseBranch(); return;
        case STEP_ENDIF: endIf(); return;
        case STEP_LOOP: openLoop(); return;
        case STEP_ENDLOOP: endLoop(); return;
        case STEP_BREAK: jump(true); return;
        case STEP_CONTINUE: jump(false); return;
        case STEP_SAMPLE: sample(); return;
        // A step without a case ends the entire expansion, callers of the current sub-recipe
        // included.
        default: done_ = true; return;
    }
}

// Expands the reader's current instruction: prepares its operands, places the instructions queued
// in preceding_, runs the recipe and then appends those queued in following_. All state of the
// previous expansion is reset first, so temporaries and first writers are never carried from one
// IL instruction to the next.
void Translator::expandRecipe(const int32_t* recipe) {
    if (recipe == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode without a recipe");
    const uint32_t opcode = reader_.currentOpcode();
    const IlOpcodeRecord* record = ilOpcodeRecord(opcode);
    prepareOperands(opcode, *record);
    appendList(preceding_, current_);
    instruction_ = nullptr;
    slot_ = 0;
    pendingSwizzle_ = SWIZZLE_IDENTITY;
    pendingMask_ = WRITE_MASK_ALL;
    precedence_ = false;
    for (bool& h : hasTemporary_) h = false;
    for (IrInstruction*& writer : destinationWriter_) writer = nullptr;
    for (MovedDestination& m : movedDestination_) m.written = 0;
    conditions_->clear();
    frames_->clear();
    recipeDepth_ = 0;
    recipe_ = recipe;
    index_ = 0;
    done_ = false;
    for (;;) {
        // -1 stands for no jump. A call or return changes recipe_ as well, but it also sets
        // nextIndex_, so the old index is never combined with the new recipe to find a step
        // length.
        nextIndex_ = -1;
        executeStep();
        completeIfReady();
        if (done_) break;
        index_ = nextIndex_ >= 0 ? nextIndex_
                                 : index_ + static_cast<int32_t>(stepLength(recipe_ + index_));
    }
    // Runs after the last step, when the written components of each row are complete, and before
    // the queued moves join the block.
    narrowMovedDestinations();
    if (!current_->isBreak() && !current_->isContinue())
        appendList(following_, current_);
    else
        following_->clear();
}

}  // namespace zel::il::detail
