// Declarations, subroutines, exports and the other hand-written
// translations.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/il/IlTranslatorState.h"

namespace zel::il::detail {

// ---------------------------------------------------------------------------
// Declarations, subroutines, exports

void Translator::declareInputRange() {
    const uint32_t* a = reader_.source(0);
    const uint32_t* b = reader_.source(1);
    if (a == nullptr || b == nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "input range without both bounds");
    const uint32_t type = internalType(ilRegisterType(a[0]));
    // The range is half open: first belongs to it and end does not. Bounds 2 and 5 declare
    // registers 2, 3 and 4, and equal bounds pass the check below as an empty range.
    const int32_t first = tokenNumber(a);
    const int32_t end = tokenNumber(b);
    if (end < first) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "input range end below its start");
    // A paired compile's secondary program takes its V inputs from the
    // primary.
    if (type == REGTYPE_V && program_.isPairedSecondary()) return;
    const bool vertex = program_.shaderKind == SHADER_KIND_VERTEX;
    // INTEX and PIVO inputs use the first range in any shader, and IN and V inputs join them there
    // in a pixel shader. In other shaders IN and V use the second range. Any other register type
    // is ignored without an error.
    if (type == REGTYPE_INTEX || type == REGTYPE_PIVO ||
        ((type == REGTYPE_IN || type == REGTYPE_V) && program_.shaderKind == SHADER_KIND_PIXEL)) {
        widenRange(program_.firstRange, first, end);
        program_.inputCopyType = type;
        program_.rangeFlags |= INPUT_RANGE_FIRST_SET;
        // This loop runs over the whole range gathered so far, not just the bounds of this
        // declaration, whereas the second range below creates registers from first to end only.
        if (vertex && (type == REGTYPE_INTEX || type == REGTYPE_PIVO))
            for (int32_t n = program_.firstRange.lowest; n < program_.firstRange.highest; ++n)
                program_.registers->findOrCreate(type, n, 0);
    } else if (type == REGTYPE_IN || type == REGTYPE_V) {
        program_.rangeFlags |= INPUT_RANGE_SECOND_SET;
        widenRange(program_.secondRange, first, end);
        if (vertex)
            for (int32_t n = first; n < end; ++n) program_.registers->findOrCreate(type, n, 0);
    }
}

void Translator::declareUnwrittenDefaults() {
    const uint32_t* d = reader_.destination();
    if (d == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "dcl_default without a destination");
    const uint32_t token = reader_.instructionToken();
    // One two-bit code for each component: the first from the control bits, the others from token
    // bits 18, 20 and 22 upward.
    const uint32_t codes[4] = {control() & 3, (token >> 18) & 3, (token >> 20) & 3,
                               (token >> 22) & 3};
    const bool temporaries = ilRegisterType(d[0]) == IL_REGISTER_R;
    for (uint32_t c = 0; c < 4; ++c) {
        // Code 3 leaves the component as an earlier declaration set it, so several declarations
        // can each fill in some of the components.
        if (codes[c] == 3) continue;
        (temporaries ? program_.defaultComponents : program_.otherDefaultComponents)[c] = codes[c];
    }
}

void Translator::declareInterpolatedInput() {
    if (program_.shaderKind != SHADER_KIND_PIXEL) return;
    const uint32_t* d = reader_.destination();
    if (d == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "dcl_input without a destination");
    const uint32_t ilType = ilRegisterType(d[0]);
    const uint32_t type = internalType(ilType);
    const int32_t n = tokenNumber(d);
    IlRegister* reg = program_.registers->findOrCreate(type, n, 0);
    IrInstruction* decl = reg->declaration;
    // A register can come without a declaration instruction; there is then nothing to annotate.
    if (decl == nullptr) return;
    const uint32_t token = reader_.instructionToken();
    const uint32_t modes[4] = {control() & 3, (token >> 18) & 3, (token >> 20) & 3,
                               (token >> 22) & 3};
    // The usage follows from the register type and the usage index is the register's own number.
    // declareInputWithUsage takes both from the instruction instead.
    const uint32_t usage = usageFromIlRegisterCode(static_cast<int32_t>(ilType));
    for (int c = 0; c < 4; ++c)
        decl->setComponentImport(c, modes[c], usage, static_cast<uint32_t>(n));
    // Token bits 24 to 27 become flags 0x1, 0x10, 0x20 and 0x40, so bits 24 and 26 together give
    // 0x21. The word is assigned whole, which drops flags from an earlier declaration of the same
    // register.
    uint32_t flags = 0;
    if (token & (1u << 24)) flags |= 0x1;
    if (token & (1u << 25)) flags |= 0x10;
    if (token & (1u << 26)) flags |= 0x20;
    if (token & (1u << 27)) flags |= 0x40;
    decl->perChannel[8] = flags;
    decl->perChannel[4] = type;
    decl->perChannel[5] = static_cast<uint32_t>(n);
}

void Translator::declareInputWithUsage() {
    const uint32_t* d = reader_.destination();
    if (d == nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "dcl_input_usage without a destination");
    const uint32_t token = reader_.instructionToken();
    const uint32_t usage = usageFromIlDeclaration(control() & 31);
    const uint32_t index = (token >> 21) & 0xFF;
    // Without the extra token all four components are imported with mode 3.
    uint32_t modes[4] = {3, 3, 3, 3};
    uint32_t extraFlags = 0;
    if (token & IL_INSTRUCTION_EXTRA_31) {
        const uint32_t e = reader_.extraToken(0);
        // Two bits for each component, lowest first: a low byte of 0xE4 gives modes 0, 1, 2 and 3.
        // Mode 0 means the component is not imported, so here the first one is left out.
        for (uint32_t c = 0; c < 4; ++c) modes[c] = (e >> (2 * c)) & 3;
        extraFlags = (e >> 8) & 7;
    }
    const int32_t n = tokenNumber(d);
    if ((control() & 31) == 11 && options_.programType != 0 && options_.programType != 1) {
        // Two-part inputs of this element read the instance number instead.
        specialInput_ = n;
        // One byte for each component, set to 1 where the component is not imported. This is the
        // layout of the write mask in vertexFetch. Modes 0, 1, 2 and 3 give 0x00000001.
        specialInputMask_ = 0;
        for (uint32_t c = 0; c < 4; ++c)
            if (modes[c] == 0) specialInputMask_ |= 1u << (8 * c);
    }
    notePixelInput(n);
    program_.inputCopyType = REGTYPE_PIVO;
    IlRegister* reg = program_.registers->findOrCreate(internalType(ilRegisterType(d[0])), n, 0);
    IrInstruction* decl = reg->declaration;
    if (decl == nullptr) return;
    // Bit 0 works inverted: flag 0x1 is set when the bit is clear, and so also when there is no
    // extra token. Extra flags of 5 add only 0x8, and 0 adds only 0x1. The flags are added to
    // those already in the word.
    if ((extraFlags & 1) == 0) decl->perChannel[8] |= 0x1;
    if (extraFlags & 4) decl->perChannel[8] |= 0x8;
    if (extraFlags & 2) decl->perChannel[8] |= 0x4;
    for (int c = 0; c < 4; ++c)
        if (modes[c] != 0) decl->setComponentImport(c, modes[c], usage, index);
}

void Translator::declareResource() {
    const uint32_t token = reader_.instructionToken();
    const uint32_t slot = control() & 0xFF;
    // The slot passes through checkedResource before it indexes the record table.
    uint32_t* record = program_.inputRecords[checkedResource(slot)].words;
    record[RESOURCE_WORD_KIND] = (token >> 27) & 3;
    record[RESOURCE_WORD_FLAG] = (token >> 29) & 1;
    // A dimension field of zero keeps the dimension recorded earlier, while kind and flag are
    // overwritten by each declaration.
    if ((token >> 24) & 7) record[RESOURCE_WORD_DIMENSION] = (token >> 24) & 7;
}

void Translator::vertexFetch(uint32_t stream, const uint32_t* destination, uint32_t routing,
                             Block* block, const uint32_t* source) {
    const uint32_t type = internalType(ilRegisterType(destination[0]));
    const int32_t n = tokenNumber(destination);
    // Splits the routing into two words with one byte for each component. Bytes 4 to 7 name
    // fetched component 0 to 3; any other value marks the component as not written. Routing
    // 0x01010504 gives swizzle 0x00000100 and mask 0x01010000: x and y receive the first two
    // fetched components, z and w stay untouched.
    uint32_t mask = 0, swizzle = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t byte = selectorByte(routing, c);
        if (byte >= 4 && byte <= 7)
            swizzle |= (byte - 4) << (8 * c);
        else
            mask |= 1u << (8 * c);
    }
    const uint32_t slots = target_->vertexFetchSlots(stream);
    // The vertex index exists before its first fetch: making the register
    // appends its input copy to ENTRY, ahead of a fetch placed there.
    if (source == nullptr) program_.registers->findOrCreate(REGTYPE_SI, 0, 0);
    // One fetch for each slot the target reports for the stream, all with the same destination,
    // mask and swizzle. A count of zero places none.
    for (uint32_t k = 0; k < slots; ++k) {
        IrInstruction* fetch = make(OP_VFETCH);
        setDestination(fetch, type, n, mask);
        fetch->perChannel[1] = stream;
        fetch->perChannel[5] = swizzle;
        if (source != nullptr) {
            setSource(fetch, 1, operandValue(source));
            uint32_t pending = SWIZZLE_IDENTITY;
            applySourceModifier(pending, source, fetch, 1);
        } else {
            // With no source operand the fetch is indexed by the vertex index register created
            // above.
            setSource(fetch, 1, Value{REGTYPE_SI, 0, SWIZZLE_IDENTITY, false, false});
        }
        place(fetch, block);
    }
}

void Translator::declareVertexInput() {
    const uint32_t* d = reader_.destination();
    if (d == nullptr) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "dcl_vinput without a destination");
    const uint32_t token = reader_.instructionToken();
    // The default writes all four components in order, fetched component 0 to x and so on.
    uint32_t routing = 0x07060504;
    uint32_t next = 0;
    auto route = [&](auto written) {
        // Packs the written components: each takes the next fetched component in turn and the rest
        // keep byte 1, which vertexFetch reads as not written. With x and z written the result is
        // 0x01050104, so z receives the second fetched component and not the third.
        routing = 0x01010101;
        for (int c = 0; c < 4; ++c)
            if (written(c)) routing = withSelectorByte(routing, c, 4 + next++);
    };
    if (token & IL_INSTRUCTION_EXTRA_31) {
        const uint32_t e = reader_.extraToken(0);
        route([&](int c) { return ((e >> (2 * c)) & 3) != 0; });
    }
    // The modifier is applied after the extra token and rebuilds the routing from the start, so
    // where both are present its choice of components holds. The counter next is not reset and
    // carries on from the first pass.
    if (ilHasModifier(d[0])) {
        const uint32_t mod = d[1];
        route([&](int c) {
            return ilDestMode(mod, static_cast<uint32_t>(c)) != IL_DEST_NOT_WRITTEN;
        });
    }
    // Because both passes share the counter, it can go past four. The bytes would then exceed 7
    // and vertexFetch would silently leave those components out.
    if (next > 4) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "dcl_vinput routes more than four");
    const int32_t n = tokenNumber(d);
    noteVertexInput(n);
    // The fetch goes into the entry block rather than the current one, and without a source
    // operand, so it is indexed by the vertex index.
    vertexFetch(control() & 63, d, routing, program_.entry, nullptr);
}

void Translator::declareOutputWithUsage() {
    const uint32_t* d = reader_.destination();
    if (d == nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "dcl_output_usage without a destination");
    const uint32_t token = reader_.instructionToken();
    const uint32_t usage = usageFromIlDeclaration(control() & 31);
    bool skipped[4] = {};
    if (token & IL_INSTRUCTION_EXTRA_31) {
        const uint32_t e = reader_.extraToken(0);
        // A two-bit field of zero leaves the component without a usage. Without the extra token
        // all four components get one.
        for (uint32_t c = 0; c < 4; ++c) skipped[c] = ((e >> (2 * c)) & 3) == 0;
    }
    const int32_t n = tokenNumber(d);
    // The numbers of the outputs with usage 0 and 1 are noted before the register is looked up, so
    // they are recorded even if it turns out to have no export instruction.
    if (usage == 0) program_.registers->positionOutputNumber = n;
    if (usage == 1) program_.registers->pointSizeOutputNumber = n;
    notePixelInput(n);
    program_.inputCopyType = REGTYPE_PIVO;
    IlRegister* reg = program_.registers->findOrCreate(internalType(ilRegisterType(d[0])), n, 0);
    IrInstruction* exportInstruction = reg->exportInstruction;
    if (exportInstruction == nullptr) return;
    // All components that are not skipped share one usage and one usage index, the eight bits from
    // bit 21.
    for (int c = 0; c < 4; ++c)
        if (!skipped[c]) exportInstruction->setComponentUsage(c, usage, (token >> 21) & 0xFF);
}

void Translator::defineConstant(uint32_t ilType, int32_t number, uint32_t count,
                                const uint32_t* values, bool create) {
    uint32_t kind;
    switch (ilType) {
        case IL_REGISTER_B: kind = LITERAL_BOOLEAN; break;
        case IL_REGISTER_C: kind = LITERAL_FLOAT; break;
        case IL_REGISTER_I:
        case IL_REGISTER_K: kind = LITERAL_INTEGER; break;
        default: return;
    }
    const uint32_t type = internalType(ilType);
    // With create set, the program defines the constant itself and the register is made if needed.
    // Without it the value comes from the compile request and only fills a register that already
    // exists; one that was never created is passed over.
    IlRegister* reg = create ? program_.registers->findOrCreate(type, number, 0)
                             : program_.registers->find(type, number, 0);
    if (reg == nullptr || reg->declaration == nullptr) return;
    IrInstruction* decl = reg->declaration;
    // Starts from the bits already defined, so a second definition in the program adds to the
    // first.
    uint32_t bits = decl->literalDefinedBits();
    if (!create && bits != 0) return;  // the program's own definition stands
    if (create) program_.addLiteralDefinition(decl);
    for (uint32_t c = 0; c < 4; ++c) {
        if (kind == LITERAL_BOOLEAN) {
            // A boolean fills all four components from its first value, reduced to 0 or 1: a value
            // of 5 becomes 1 everywhere, and a count of zero gives 0.
            decl->setLiteralComponent(static_cast<int>(c), kind,
                                      count > 0 ? (values[0] != 0 ? 1u : 0u) : 0u);
            bits |= 1u << c;
        } else if (c < count) {
            // Components beyond count get neither a value nor a defined bit. A first definition
            // with two values leaves the bits at 0x3.
            decl->setLiteralComponent(static_cast<int>(c), kind, values[c]);
            bits |= 1u << c;
        }
    }
    decl->setLiteralDefinedBits(bits);
}

SubrEntryBlock* Translator::findSubroutine(uint32_t label) const {
    // A linear search by label. Null means that neither a call nor a label instruction has named
    // the subroutine yet, and both of those then create the entry.
    for (uint32_t i = 0; i < program_.subroutineEntries->size(); ++i) {
        SubrEntryBlock* e = program_.subroutineEntries->get<SubrEntryBlock>(i);
        if (e->label == label) return e;
    }
    return nullptr;
}

void Translator::subroutineLabel() {
    requireNoOpenStructure();
    const uint32_t label = reader_.trailingToken(0);
    SubrEntryBlock* entry = findSubroutine(label);
    // The entry exists already if a call came before the label. Such an entry is not yet linked
    // into the program and is used as it is; a linked one has had its label.
    if (entry == nullptr) {
        entry = SubrEntryBlock::create(label, ctx_);
        entry->callers = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
        program_.subroutineEntries->push(entry);
    } else if (entry->program != nullptr && entry->isLinked()) {
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE,
             "subroutine label defined twice");  // a second label with the same number
    }
    // From here on a ret closes this subroutine instead of ending the main program.
    subroutine_ = entry;
    entry->loopDepth = depth_;
    insertBehindLast(entry);
    Block* body = newBlock(depth_);
    insertBehindLast(body);
    current_ = body;
}

void Translator::call() {
    const uint32_t label = reader_.trailingToken(0);
    CallBlock* callBlock = CallBlock::create(label, ctx_);
    callBlock->loopDepth = depth_;
    insertBehindLast(callBlock);
    // An if around a call gives up its innermost mark, just as it does for a nested if or loop.
    if (IfHeaderBlock* inner = innermostIf()) inner->innermost = 0;
    SubrEntryBlock* entry = findSubroutine(label);
    if (entry == nullptr) {
        // A call may come before its label. The entry made here holds the callers until
        // subroutineLabel finds it and places it in the program.
        entry = SubrEntryBlock::create(label, ctx_);
        entry->callers = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
        program_.subroutineEntries->push(entry);
    }
    callBlock->subroutine = entry;
    entry->callers->push(callBlock);
    // The call ends its block, so translation goes on in a fresh one behind it.
    Block* next = newBlock(depth_);
    insertBehindLast(next);
    current_ = next;
}

void Translator::subroutineReturn() {
    // The first ret of a subroutine and a ret in the main program must stand outside any open if
    // or loop. Once the subroutine has its exit, a further ret is ignored, wherever it stands.
    if (subroutine_ == nullptr || subroutine_->exit == nullptr) requireNoOpenStructure();
    if (subroutine_ == nullptr) {
        current_->addEdge(program_.exit);
        // Blocks that follow, such as those of subroutines, are placed behind the program's exit
        // block. The end of main does the same in translateHandWritten.
        last_ = program_.exit;
        return;
    }
    if (subroutine_->exit != nullptr) return;
    SubrExitBlock* exit = SubrExitBlock::create(subroutine_, ctx_);
    exit->loopDepth = depth_;
    insertBehindLast(exit);
    current_ = exit;
}

void Translator::memoryExport() {
    const uint32_t* index = reader_.source(0);
    const uint32_t* value = reader_.source(1);
    if (index == nullptr || value == nullptr)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "export without index and value");
    const uint32_t unit = control() & 63;
    // An export is three instructions: a mark, the address and the value. The source registers
    // added below tie them together, the address to the mark and the value to both.
    IrInstruction* resource = make(OP_MEMEXPORT_MARK);
    setDestination(resource, REGTYPE_M_RSC, 0, WRITE_MASK_ALL);
    resource->perChannel[0] = 0;
    placeHere(resource);
    IrInstruction* address = make(OP_MULADD_V);
    setDestination(address, REGTYPE_ADDR, 0, WRITE_MASK_ALL);
    setSource(address, 1, operandValue(index));
    uint32_t pending = SWIZZLE_IDENTITY;
    applySourceModifier(pending, index, address, 1);
    // Taken from the operand after the modifier step, so that the selector copied to all four
    // places is the one the operand ended up with.
    address->operand(1).selector = replicate(selectorByte(address->operand(1).selector, 0));
    // The address is the index times (0, 1, 0, 0) plus a driver constant: only the second
    // component depends on the index, and the other three come from the constant alone.
    setLiteral(address, 2, 0.0f, 1.0f, 0.0f, 0.0f);
    // The unit is in the upper half of each reference and the numbers 19 down to 16 in the lower.
    // Unit 2 gives 0x20013, 0x20012, 0x20011 and 0x20010.
    const uint32_t references[4] = {(unit << 16) | 19, (unit << 16) | 18, (unit << 16) | 17,
                                    (unit << 16) | 16};
    setDriverConstantOperand(*address, ctx_, 3, references);
    placeHere(address);
    IlRegister* rsc = program_.registers->findOrCreate(REGTYPE_M_RSC, 0, 0);
    IlRegister* addr = program_.registers->findOrCreate(REGTYPE_ADDR, 0, 0);
    address->addSourceRegister(rsc);
    // From the second export on, the address also depends on the address register written by the
    // one before. The flag is set only at the end of this method, so the first export has no such
    // source.
    if (memoryExported_) address->addSourceRegister(addr);
    address->makeOutputWrite(ctx_, REGTYPE_ADDR, 0);
    program_.addOutputInstruction(address);
    address->flags[0] |= INSTR_KEEP;
    address->dstCount = 1;
    uint32_t n = (reader_.instructionToken() >> 21) & 63;
    // The target number is the six bits from bit 21. Numbers 0 to 4 are used as they are, and
    // anything larger falls back to 0.
    if (n > 4) n = 0;
    IrInstruction* move = make(OP_MOV);
    setDestination(move, REGTYPE_MEM, static_cast<int32_t>(n), WRITE_MASK_ALL);
    setSource(move, 1, operandValue(value));
    placeHere(move);
    move->addSourceRegister(addr);
    move->addSourceRegister(rsc);
    move->makeOutputWrite(ctx_, REGTYPE_MEM, static_cast<int32_t>(n));
    program_.addOutputInstruction(move);
    move->flags[0] |= INSTR_KEEP;
    memoryExported_ = true;
}

void Translator::earlyExit(uint32_t opcode, uint32_t word) {
    IrInstruction* in = make(opcode);
    in->perChannel[0] = word;
    placeHere(in);
    // Besides its place in the current block, the instruction is listed with the program, so it
    // can be found without a walk over the blocks.
    program_.earlyExits->push(in);
}

void Translator::importConstants() {
    const IlRequestConstants* k = options_.constants;
    if (k == nullptr) return;
    // Booleans and integers are numbered by their position in the request, and an integer constant
    // takes four words, so number 2 starts at ints[8]. Float constants carry their own register
    // number and may leave gaps.
    for (uint32_t i = 0; i < k->boolCount; ++i)
        reader_.addBoolConstant(static_cast<int32_t>(i), k->bools[i] != 0);
    for (uint32_t i = 0; i < k->intCount; ++i)
        reader_.addIntegerConstant(static_cast<int32_t>(i), k->ints + 4 * i);
    for (uint32_t i = 0; i < k->floatCount; ++i)
        reader_.addFloatConstant(k->floats[i].reg, k->floats[i].valueBits);
}

void Translator::declareRequestConstants() {
    const IlRequestConstants* k = options_.constants;
    if (k == nullptr) return;
    // Passes the same constants to defineConstant with create false. This has an effect only on
    // registers that exist by then, and gives way to the program's own definitions only if those
    // have been translated first.
    for (uint32_t i = 0; i < k->boolCount; ++i) {
        const uint32_t v = k->bools[i];
        defineConstant(IL_REGISTER_B, static_cast<int32_t>(i), 1, &v, false);
    }
    for (uint32_t i = 0; i < k->intCount; ++i)
        defineConstant(IL_REGISTER_I, static_cast<int32_t>(i), 4, k->ints + 4 * i, false);
    for (uint32_t i = 0; i < k->floatCount; ++i)
        defineConstant(IL_REGISTER_C, k->floats[i].reg, 4, k->floats[i].valueBits, false);
}

// An indexed array: the operand's number is the array index (with operand
// bit 31 the next token holds bits 16 and up) and the token after it the
// array's size in registers. Constant-buffer arrays (IL type 31) keep
// their sizes in the translation; any other is a scratch array whose
// number the program reserves. The tokens are those the reader framed as
// the operand (its modifier and immediate tokens); an operand too short to
// hold them, one addressed at run time and a negative size are refused.
void Translator::declareIndexedArray() {
    const uint32_t* s = reader_.source(0);
    if (s == nullptr || ilRelativeMode(s[0]) != IL_RELATIVE_NONE || ilHasSecondPart(s[0]))
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "indexed array operand not plain");
    const bool wide = (s[0] & IL_OPERAND_RESOURCE) != 0;
    // The wide form spends one more token on the index, which moves the size from token 1 to token
    // 2.
    const uint32_t sizeAt = wide ? 2 : 1;
    if (partLength(s) <= sizeAt)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "indexed array operand lacks its size");
    // In the wide form, low bits 0x0005 and a next token of 1 give index 0x10005.
    const uint32_t index = (s[0] & 0xFFFF) | (wide ? s[1] << 16 : 0);
    const int32_t size = static_cast<int32_t>(s[sizeAt]);
    if (size < 0) fail(COMPILE_ERROR_SCRATCH_REGISTERS, "indexed array size negative");
    if (ilRegisterType(s[0]) == IL_TYPE_CONSTANT_BUFFER) {
        const uint32_t array = pairedNumber(IlFrontEndTarget::PairedNumber::CONSTANT_BUFFER, index);
        // A mapped number below the index is refused too, which catches a sum that wrapped around.
        if (array >= static_cast<uint32_t>(MAX_SCRATCH_ARRAYS) || array < index)
            fail(COMPILE_ERROR_INDEX_LIMIT, "constant buffer array beyond the table");
        if (program_.constantBufferSizes == nullptr)
            program_.constantBufferSizes = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
        // The list is filled up with zeros as far as this array, so arrays skipped over have size
        // 0 until they are declared. Array 3 on an empty list adds four words.
        IrPtrVector* sizes = program_.constantBufferSizes;
        while (sizes->size() <= array) sizes->pushWord(0);
        sizes->setWord(array, static_cast<uint32_t>(size));
        return;
    }
    // A number beyond what the program can track fails there (error 20).
    const int32_t n =
        program_.reserveScratchArray(index > 0x7fffffffu ? -1 : static_cast<int32_t>(index));
    // The size is stored under the number the program returned, not under the index from the
    // token.
    program_.setScratchArraySize(n, size);
}

void Translator::translateHandWritten(uint32_t opcode, const IlOpcodeRecord& record) {
    (void)record;
    switch (opcode) {
        case IL_OPCODE_CALL: call(); return;
        case IL_OPCODE_20: declareInputRange(); return;
        case IL_OPCODE_DCL_DEFAULT: declareUnwrittenDefaults(); return;
        case IL_OPCODE_DCL_INPUT:
        case IL_OPCODE_24: declareInterpolatedInput(); return;
        case IL_OPCODE_DCL_INPUT_USAGE: declareInputWithUsage(); return;
        case IL_OPCODE_DCL_RESOURCE: declareResource(); return;
        case IL_OPCODE_DCL_VINPUT: declareVertexInput(); return;
        case IL_OPCODE_DCL_OUTPUT_USAGE: declareOutputWithUsage(); return;
        case IL_OPCODE_DEF:
        case IL_OPCODE_DEFB: {
            const uint32_t* d = reader_.destination();
            if (d == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "constant definition without a destination");
            // At most four trailing tokens are read. The true count is passed on, so
            // defineConstant can tell a given zero from a missing value.
            uint32_t values[4] = {};
            for (uint32_t i = 0; i < reader_.trailingCount() && i < 4; ++i)
                values[i] = reader_.trailingToken(i);
            defineConstant(ilRegisterType(d[0]), tokenNumber(d), reader_.trailingCount(), values,
                           true);
            return;
        }
        case IL_OPCODE_END_MAIN:
            requireNoOpenStructure();
            current_->addEdge(program_.exit);
            last_ = program_.exit;
            return;
        case IL_OPCODE_LABEL: subroutineLabel(); return;
        case IL_OPCODE_EXPORT: memoryExport(); return;
        case IL_OPCODE_67: {
            const uint32_t* d = reader_.destination();
            const uint32_t* s = reader_.source(0);
            if (d == nullptr || s == nullptr)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "vertex fetch without its operands");
            // What the operands need beforehand is in preceding_ and what must follow is in
            // following_, so the fetch has to be placed between the two appends.
            prepareOperands(opcode, record);
            appendList(preceding_, current_);
            uint32_t routing = 0x07060504;
            if (ilHasModifier(d[0])) {
                // Packs the written components as declareVertexInput does. With a single pass over
                // four components the bytes cannot go past 7.
                routing = 0x01010101;
                uint32_t next = 0;
                for (int c = 0; c < 4; ++c)
                    if (ilDestMode(d[1], static_cast<uint32_t>(c)) != IL_DEST_NOT_WRITTEN)
                        routing = withSelectorByte(routing, c, 4 + next++);
            }
            // Unlike a declared vertex input, this fetch stays in the current block and is indexed
            // by its own source operand.
            vertexFetch(control() & 63, d, routing, current_, s);
            appendList(following_, current_);
            return;
        }
        case IL_OPCODE_RET: subroutineReturn(); return;
        case IL_OPCODE_115:
            // The word is optional, and without a trailing token it is 0.
            earlyExit(OP_EARLY_EXIT, reader_.trailingCount() > 0 ? reader_.trailingToken(0) : 0);
            return;
        case IL_OPCODE_350: earlyExit(OP_EARLY_EXIT_B, 0); return;
        case IL_OPCODE_119: declareIndexedArray(); return;
        case IL_OPCODE_122: program_.il122Value = control(); return;
        // 132 (a barrier whose record names no IR opcode) has no translation
        // here.
        default:
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "hand-written opcode without a translation");
    }
}

}  // namespace zel::il::detail
