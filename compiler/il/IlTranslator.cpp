// The IL translator's main loop: set-up, dispatch of each IL instruction by
// its opcode class, plain and split instructions, and the end steps.
#include "compiler/il/IlTranslator.h"

#include "compiler/il/IlTranslatorState.h"

namespace zel {

namespace il {

void appendIrInstruction(IrProgram& program, IrInstruction* instruction, Block* block) {
    if (block->isBreak() || block->isContinue()) return;
    block->appendInstruction(instruction);
    program.bindOperandRegisters(instruction);
}

namespace detail {

// ---------------------------------------------------------------------------
// Checks

void Translator::checkOperandNumbers() {
    // IL register numbers are non-negative; a negative one would name a
    // compiler temporary. Matrix rows count up from their operand and must
    // stay in range too.
    const uint32_t rows = reader_.rowCount();
    for (uint32_t row = 0; row < rows; ++row) {
        if (uint32_t* d = reader_.destination(row))
            if (tokenNumber(d) < 0)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "negative destination register number");
        for (uint32_t i = 0; i < reader_.sourceCount(); ++i)
            if (uint32_t* s = reader_.source(i, row))
                if (tokenNumber(s) < 0)
                    fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "negative source register number");
    }
}
// ---------------------------------------------------------------------------
// Plain and split instructions

void Translator::prepareOperands(uint32_t opcode, const IlOpcodeRecord& record) {
    if (options_.registerSet != nullptr) {
        if (const uint32_t* d = reader_.destination())
            if (ilRegisterType(d[0]) == IL_REGISTER_R) {
                uint32_t number = d[0] & 0xFFFF;
                if (options_.registerSetPool != nullptr)
                    options_.registerSet->insertGrowing(number, 0x10000, options_.registerSetPool);
                else
                    options_.registerSet->insert(number);
            }
    }
    for (bool& moved : destinationMoved_) moved = false;
    // Rows past an operand's own repeats are null (the reader copies a
    // matrix operand's rows only), so every row the reader has is visited.
    const uint32_t rows = reader_.rowCount();
    if (record.destinationCount() != 0) {
        for (uint32_t row = 0; row < rows; ++row)
            if (uint32_t* d = reader_.destination(row))
                translateDestination(d, following_, static_cast<int>(row));
    }
    for (uint32_t i = 0; i < reader_.sourceCount(); ++i)
        for (uint32_t row = 0; row < rows; ++row)
            if (uint32_t* s = reader_.source(i, row)) translateSource(s, preceding_);
}

void Translator::translatePlain(const IlOpcodeRecord& record, bool split) {
    const uint32_t opcode = reader_.currentOpcode();
    uint32_t* dst = reader_.destination();
    if (dst == nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "plain opcode without a destination");
    prepareOperands(opcode, record);
    IrInstruction* in = make(record.irOpcode);
    const uint32_t dstType = ilRegisterType(dst[0]);
    setDestination(in, internalType(dstType), operandValue(dst).number, WRITE_MASK_ALL);
    in->operand(0).selector = destinationMask(dst, in, WRITE_MASK_ALL, false);
    const uint32_t s = record.sourceCount();
    for (uint32_t i = 0; i < s; ++i) {
        const uint32_t* tok = reader_.source(i);
        uint32_t pending = split ? SWIZZLE_IDENTITY : in->operand(static_cast<int>(i) + 1).selector;
        setSource(in, static_cast<int>(i) + 1, operandValue(tok));
        applySourceModifier(pending, tok, in, static_cast<int>(i) + 1);
    }
    if (split) {
        const IrOperand realDestination = in->operand(0);
        const uint32_t mask = realDestination.selector;
        const int32_t t = newTemporary();
        setDestination(in, REGTYPE_R, t, mask);
        const bool scalar = isScalarUnitInstruction(ctx_, *in);
        uint32_t written[4];
        uint32_t count = 0;
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(mask, static_cast<int>(c)) != 1) written[count++] = c;
        auto moveScalarBytes = [&](IrInstruction* x, uint32_t c) {
            if (!scalar) return;
            static constexpr int BYTE_READ[4] = {0, 3, 0, 2};
            for (int k = 1; k <= 3 && k <= static_cast<int>(s); ++k) {
                IrOperand& o = x->operand(k);
                o.selector =
                    withSelectorByte(o.selector, BYTE_READ[k],
                                     selectorByte(in->operand(k).selector, static_cast<int>(c)));
            }
        };
        for (uint32_t k = 0; k + 1 < count; ++k) {
            IrInstruction* copy = make(record.irOpcode);
            for (uint32_t j = 0; j <= s; ++j)
                copy->copyOperandFrom(static_cast<int>(j), *in, static_cast<int>(j));
            moveScalarBytes(copy, written[k]);
            copy->operand(0).selector = WRITE_MASK_NONE & ~(0xFFu << (8 * written[k]));
            copy->saturate = in->saturate;
            preceding_->push(copy);
        }
        if (count > 0) {
            moveScalarBytes(in, written[count - 1]);
            in->operand(0).selector = WRITE_MASK_NONE & ~(0xFFu << (8 * written[count - 1]));
        }
        IrInstruction* move = make(OP_MOV);
        setDestination(move, realDestination.kind, realDestination.number, mask);
        setSource(move, 1, temp(t));
        following_->insertAt(0, move);
    }
    appendList(preceding_, current_);
    placeHere(in);
    appendList(following_, current_);
}
// ---------------------------------------------------------------------------
// The main loop

void Translator::run() {
    // The translation's ten lists come from one block.
    IrPtrVector* lists[10];
    IrPtrVector::createSeveral(ctx_, IR_POOL_PROGRAM, lists, 10);
    loops_ = lists[0];
    ifs_ = lists[1];
    program_.earlyExits = lists[2];
    program_.subroutineEntries = lists[3];
    conditions_ = lists[4];
    frames_ = lists[5];
    cachedInputs_ = lists[6];
    singleGroupInputs_ = lists[7];
    preceding_ = lists[8];
    following_ = lists[9];
    // The resource table is the program's input records; the program build
    // makes them, a translation on its own makes them here.
    if (program_.inputRecords == nullptr) program_.initInputRecords();
    // Nothing declared yet: the bounds start empty at 99999.
    program_.rangeFlags = 0;
    program_.pixelInputs = ProgramInputRange{NO_INPUT_DECLARED, -1};
    program_.vertexInputs = ProgramInputRange{NO_INPUT_DECLARED, -1};
    program_.pairedConstantBase = -1;
    last_ = program_.entry;
    Block* first = newBlock(0);
    insertBehindLast(first);
    current_ = first;
    firstBlock_ = first;
    importConstants();

    while (reader_.nextInstruction()) {
        const uint32_t opcode = reader_.currentOpcode();
        if (opcode == IL_OPCODE_82) program_.flags |= 0x80;
        // A barrier in a program whose flags ask for it ends the translation.
        if (opcode == IL_OPCODE_132 && (program_.flags & (0x20000 | 0x200000))) break;
        const IlOpcodeRecord* record = ilOpcodeRecord(opcode);
        if (record == nullptr)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "translated opcode without a record");
        // An indexed-array declaration's operand carries an array index, not
        // a register number.
        if (opcode != IL_OPCODE_119 && reader_.hasNegativeOperandNumber()) checkOperandNumbers();
        preceding_->clear();
        following_->clear();
        switch (record->opcodeClass) {
            case IL_CLASS_NOTHING:
            case IL_CLASS_HAND_WRITTEN:
                if (opcode == IL_OPCODE_79) break;
                translateHandWritten(opcode, *record);
                break;
            case IL_CLASS_UNSUPPORTED:
            case IL_CLASS_SKIPPED:
            case IL_CLASS_SUB_OPCODE: break;
            case IL_CLASS_SINGLE: translatePlain(*record, false); break;
            case IL_CLASS_RECIPE: expandRecipe(ilRecipe(opcode)); break;
            case IL_CLASS_SPLIT: translatePlain(*record, true); break;
            default: break;
        }
    }

    // Structures still open at the end lost their closers.
    if (!ifs_->empty() || !loops_->empty())
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "if or loop open at the end");
    // Every subroutine a call names has its label, and with subroutines the
    // main program has ended (IL 43, or a return outside them) instead of
    // running into a subroutine body.
    for (uint32_t i = 0; i < program_.subroutineEntries->size(); ++i)
        if (!program_.subroutineEntries->get<SubrEntryBlock>(i)->isLinked())
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "called subroutine without a label");
    if (!program_.subroutineEntries->empty() && !program_.exit->hasPredecessors())
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "main program runs into a subroutine");
    if (options_.programType == 4) {
        // The local-memory program ends by releasing its local memory.
        IrInstruction* end = make(OP_346);
        setDestination(end, REGTYPE_F_T, 0, WRITE_MASK_ALL);
        setSource(end, 1, Value{REGTYPE_LDS, 0, SWIZZLE_IDENTITY, false, false});
        if (end->srcCount < 1) end->srcCount = 1;
        end->perChannel[1] = 1;
        place(end, program_.exit);
    }
    declareRequestConstants();
    if (program_.subroutineEntries->empty() && current_->successorIndex(program_.exit) < 0)
        current_->addEdge(program_.exit);
    program_.flags |= PROGRAM_RAW_NUMBERS;
    if (program_.flags & PROGRAM_FLAG_DEFERRED_OUTPUTS) target_->afterTranslation();
    program_.canonicalizeBlocks(program_.entry, program_.exit);
}

}  // namespace detail

void translateIl(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options) {
    detail::Translator translator(program, reader, options);
    translator.run();
}

}  // namespace il

}  // namespace zel
