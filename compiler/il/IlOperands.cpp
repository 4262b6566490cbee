// Source and destination operands: modifiers, relative addressing and
// destination modes lowered into auxiliary instructions.
#include "compiler/il/IlTranslatorState.h"

namespace zel::il::detail {

// ---------------------------------------------------------------------------
// Source operands

// A loop-counter index register: (kind, number) indexing from `base`,
// defined by OP_127 from the loop counter in the innermost loop's header
// (in the list when no loop is open).
Value Translator::loopIndexRegister(uint32_t kind, int32_t number, int32_t base,
                                    IrPtrVector* list) {
    IlRegister* index = program_.registers->findOrCreate(kind, number, 0);
    index->companion = static_cast<uint32_t>(base);
    IrInstruction* in = make(OP_127);
    setDestination(in, kind, number, WRITE_MASK_ALL);
    setSource(in, 1, Value{REGTYPE_LOOP, 0, SWIZZLE_IDENTITY, false, false});
    if (LoopHeaderBlock* loop = innermostLoop()) {
        loop->counterAddressed = 1;
        loop->insertInstructionBefore(loop->loopInstruction, in);
        program_.bindOperandRegisters(in);
    } else {
        program_.flags |= PROGRAM_FLAG_INDEX_OUTSIDE_LOOP;
        list->push(in);
    }
    return Value{kind, number, SWIZZLE_IDENTITY, false, false};
}

void Translator::lowerRelativeSource(uint32_t* tok, IrPtrVector* list) {
    const uint32_t type = ilRegisterType(tok[0]);
    const uint32_t mode = ilRelativeMode(tok[0]);
    if (mode == IL_RELATIVE_NONE) return;
    if (mode != IL_RELATIVE_ADDRESS_TOKEN)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "relative source by address operand");
    const uint32_t* after = tok + 1 + (ilHasModifier(tok[0]) ? 1 : 0);
    const uint32_t address = after[0];
    const int32_t base = ilHasImmediate(tok[0]) ? static_cast<int32_t>(after[1]) : tokenNumber(tok);
    if (ilAddressFromLoopIndex(address)) {
        uint32_t kind;
        uint32_t ilType;
        int32_t number;
        if (type == IL_REGISTER_C) {
            kind = REGTYPE_CLI;
            ilType = IL_TYPE_CLI;
            number = ++ctx_.cliCounter;
        } else if (type == IL_REGISTER_V) {
            kind = REGTYPE_VLI;
            ilType = IL_TYPE_VLI;
            number = ++ctx_.vliCounter;
            program_.relativeAddressing |= 0x04;
        } else if (type == IL_REGISTER_PIVO_12 || type == IL_REGISTER_IN ||
                   type == IL_REGISTER_INTEX) {
            kind = REGTYPE_VLI;
            ilType = IL_TYPE_VLI;
            number = ++ctx_.vliCounter;
            program_.relativeAddressing |= 0x10;
            program_.indexedRegisterType = internalType(type);
        } else {
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "loop-indexed source of this type");
        }
        loopIndexRegister(kind, number, base, list);
        rewriteToken(tok, ilType, number);
    } else {
        // Address registers index constants only.
        if (type != IL_REGISTER_C)
            fail(COMPILE_ERROR_RELATIVE_ADDRESSING, "address register indexes a non-constant");
        const int32_t number = ++cbiCounter_;
        IlRegister* index = program_.registers->findOrCreate(REGTYPE_CBI, number, 0);
        index->companion = static_cast<uint32_t>(base);
        IrInstruction* in = make(OP_INDEX_LOAD);
        setDestination(in, REGTYPE_CBI, number, WRITE_MASK_ALL);
        setSource(in, 1,
                  Value{REGTYPE_SA, static_cast<int32_t>(ilAddressRegister(address)),
                        replicate(ilAddressComponent(address) & 3), false, false});
        setSource(in, 2, Value{REGTYPE_C, base, SWIZZLE_IDENTITY, false, false});
        list->push(in);
        rewriteToken(tok, IL_TYPE_CBI, number);
    }
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE);
}

// An immediate on an operand without relative addressing is the register
// number itself.
void Translator::lowerImmediateIndex(uint32_t* tok) {
    if (!ilHasImmediate(tok[0]) || ilRelativeMode(tok[0]) != IL_RELATIVE_NONE) return;
    const uint32_t immediate = partImmediate(tok);
    if (immediate > 0x7FFF)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "immediate register number above 32767");
    rewriteToken(tok, ilRegisterType(tok[0]), static_cast<int32_t>(immediate));
    tok[0] &= ~IL_OPERAND_IMMEDIATE;
}

namespace {

// The IR swizzle of a modifier's selects (the constant selects 4 and 5
// become IR selectors 5 and 6).
uint32_t selectsSwizzle(uint32_t mod) {
    uint32_t s = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        uint32_t sel = ilSelect(mod, c);
        sel = sel <= 3 ? sel : sel == 4 ? 5 : sel == 5 ? 6 : sel;
        s |= sel << (8 * c);
    }
    return s;
}

}  // namespace

// What a lowering step reads: the value so far, with the modifier's
// selects applied by the first step that reads it.
Value Translator::readLoweredSource(SourceLowering& s) {
    Value v = s.value;
    if (!s.consumed) {
        v.swizzle = selectsSwizzle(s.mod);
        s.mod = (s.mod & ~0x7777u) | 0x3210u;
        s.consumed = true;
    }
    return v;
}

// Constant components (selects 4 and 5): a temporary holds the constants
// beside the selected components.
void Translator::lowerConstantSelects(SourceLowering& s) {
    bool constant = false;
    for (uint32_t c = 0; c < 4; ++c) constant |= ilSelect(s.mod, c) == 4 || ilSelect(s.mod, c) == 5;
    if (!constant) return;
    const uint32_t negate = s.mod & IL_SOURCE_NEGATE_ALL;
    const bool allEqual =
        ilSelect(s.mod, 0) == ilSelect(s.mod, 1) && ilSelect(s.mod, 1) == ilSelect(s.mod, 2) &&
        ilSelect(s.mod, 2) == ilSelect(s.mod, 3) && (negate == 0 || negate == IL_SOURCE_NEGATE_ALL);
    const int32_t t = newTemporary();
    if (allEqual) {
        const float literal = ilSelect(s.mod, 0) == 4 ? 0.0f : 1.0f;
        pushAuxiliary(s.list, OP_MOV, t, WRITE_MASK_ALL,
                      [&](IrInstruction* in) { setLiteral(in, 1, literal); });
        s.mod &= ~0x7777u;  // every select reads x
    } else {
        uint32_t keptMask = 0, literalMask = 0, swizzle = 0;
        float values[4] = {};
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t sel = ilSelect(s.mod, c);
            if (sel <= 3) {
                literalMask |= 1u << (8 * c);
                swizzle |= sel << (8 * c);
            } else {
                keptMask |= 1u << (8 * c);
                values[c] = sel == 4 ? 0.0f : 1.0f;
            }
        }
        Value v = s.value;
        v.swizzle = swizzle;
        pushAuxiliary(s.list, OP_MOV, t, keptMask, [&](IrInstruction* in) { setSource(in, 1, v); });
        pushAuxiliary(s.list, OP_MOV, t, literalMask, [&](IrInstruction* in) {
            setLiteral(in, 1, values[0], values[1], values[2], values[3]);
        });
        s.mod = (s.mod & ~0x7777u) | 0x3210u;
    }
    s.consumed = true;
    s.value = temp(t);
}

// Invert, bias, times two, sign and division, each into fresh temporaries.
void Translator::lowerArithmeticModifiers(SourceLowering& s) {
    if (s.mod & IL_SOURCE_INVERT) {
        lowerIntoTemporary(s, OP_ADD_V, [&](IrInstruction* in) {
            Value v = readLoweredSource(s);
            v.negate = true;
            setSource(in, 1, v);
            setLiteral(in, 2, 1.0f);
        });
    }
    if ((s.mod & IL_SOURCE_BIAS) && (s.mod & IL_SOURCE_TIMES_TWO)) {
        lowerIntoTemporary(s, OP_MULADD_V, [&](IrInstruction* in) {
            setSource(in, 1, readLoweredSource(s));
            setLiteral(in, 2, 2.0f);
            setLiteral(in, 3, 1.0f, true);
        });
    } else if (s.mod & IL_SOURCE_BIAS) {
        lowerIntoTemporary(s, OP_ADD_V, [&](IrInstruction* in) {
            setSource(in, 1, readLoweredSource(s));
            setLiteral(in, 2, 0.5f, true);
        });
    } else if (s.mod & IL_SOURCE_TIMES_TWO) {
        lowerIntoTemporary(s, OP_MUL_V, [&](IrInstruction* in) {
            setSource(in, 1, readLoweredSource(s));
            setLiteral(in, 2, 2.0f);
        });
    }
    if (s.mod & IL_SOURCE_SIGN) {
        const int32_t t = newTemporary();
        const Value v = readLoweredSource(s);
        pushAuxiliary(s.list, OP_CNDGT_V, t, WRITE_MASK_ALL, [&](IrInstruction* in) {
            setSource(in, 1, v);
            setLiteral(in, 2, 1.0f);
            setSource(in, 3, v);
        });
        pushAuxiliary(s.list, OP_CNDGTE_V, t, WRITE_MASK_ALL, [&](IrInstruction* in) {
            setSource(in, 1, temp(t));
            setSource(in, 2, temp(t));
            setLiteral(in, 3, 1.0f, true);
        });
        s.value = temp(t);
    }
    const uint32_t divide = ilDivideCode(s.mod);
    if (divide >= 1 && divide <= 3) {
        const Value v = readLoweredSource(s);
        const int32_t r = newTemporary();
        Value divisor = v;
        divisor.swizzle = replicate(selectorByte(v.swizzle, static_cast<int>(divide)));
        pushAuxiliary(s.list, OP_RECIP_IEEE_S, r, MASK_W,
                      [&](IrInstruction* in) { setSource(in, 1, divisor); });
        const int32_t t = newTemporary();
        uint32_t before = 0, after = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            if (c < divide)
                after |= 1u << (8 * c);
            else
                before |= 1u << (8 * c);
        }
        pushAuxiliary(s.list, OP_MUL_V, t, before, [&](IrInstruction* in) {
            setSource(in, 1, v);
            setSource(in, 2, temp(r, replicate(3)));
        });
        pushAuxiliary(s.list, OP_MOV, t, after, [&](IrInstruction* in) { setSource(in, 1, v); });
        s.value = temp(t);
    }
}

// Negation of some components only, and saturation, by moves into fresh
// temporaries.
void Translator::lowerNegateAndSaturate(SourceLowering& s) {
    const uint32_t negate = s.mod & IL_SOURCE_NEGATE_ALL;
    if (negate != 0 && negate != IL_SOURCE_NEGATE_ALL) {
        const bool absolute = (s.mod & IL_SOURCE_ABS) != 0;
        const int32_t t = newTemporary();
        Value v = readLoweredSource(s);
        v.absolute = absolute;
        pushAuxiliary(s.list, OP_MOV, t, WRITE_MASK_ALL,
                      [&](IrInstruction* in) { setSource(in, 1, v); });
        uint32_t mask = 0;
        for (uint32_t c = 0; c < 4; ++c)
            if (!ilNegated(s.mod, c)) mask |= 1u << (8 * c);
        v.negate = true;
        pushAuxiliary(s.list, OP_MOV, t, mask, [&](IrInstruction* in) { setSource(in, 1, v); });
        s.mod &= ~(IL_SOURCE_NEGATE_ALL | IL_SOURCE_ABS);
        s.value = temp(t);
    }
    if (s.mod & IL_SOURCE_SATURATE) {
        lowerIntoTemporary(s, OP_MOV, [&](IrInstruction* in) {
            Value v = readLoweredSource(s);
            v.negate = (s.mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
            v.absolute = (s.mod & IL_SOURCE_ABS) != 0;
            setSource(in, 1, v);
            in->saturate = 1;
        });
        s.mod &= ~(IL_SOURCE_NEGATE_ALL | IL_SOURCE_ABS | IL_SOURCE_SATURATE);
    }
}

namespace {

// Whether a source modifier has a part an IR operand cannot say: a constant
// select, invert, bias, times two, sign, a division, negation of some
// components only, or saturation. Most modifiers only select and negate.
bool modifierNeedsInstructions(uint32_t mod) {
    const uint32_t selects = mod & 0x7777u;
    // A select of 4 or 5 (a constant) is a nibble of the form 10x.
    const uint32_t constant = (selects >> 2) & ~(selects >> 1) & 0x1111u;
    const uint32_t negate = mod & IL_SOURCE_NEGATE_ALL;
    return constant != 0 ||
           (mod & (IL_SOURCE_INVERT | IL_SOURCE_BIAS | IL_SOURCE_TIMES_TWO | IL_SOURCE_SIGN |
                   IL_SOURCE_SATURATE)) != 0 ||
           (ilDivideCode(mod) >= 1 && ilDivideCode(mod) <= 3) ||
           (negate != 0 && negate != IL_SOURCE_NEGATE_ALL);
}

}  // namespace

// Whatever an IR operand cannot say of a source modifier becomes auxiliary
// instructions into temporaries; the token then names the last temporary
// and keeps only the selects and the flags the consumer applies.
void Translator::lowerSourceModifier(uint32_t* tok, IrPtrVector* list) {
    if (!ilHasModifier(tok[0])) return;
    SourceLowering s{tok[1], operandValue(tok), false, list};
    if (modifierNeedsInstructions(s.mod)) {
        lowerConstantSelects(s);
        lowerArithmeticModifiers(s);
        lowerNegateAndSaturate(s);
    }
    uint32_t mod = s.mod;
    if (s.value.kind == REGTYPE_R && s.value.number < 0) {
        rewriteToken(tok, IL_REGISTER_R, s.value.number);
        // Only the selects and the flags the consumer applies remain.
        mod &= 0x0010FFFFu | IL_SOURCE_NEGATE_ALL;
        mod &= ~(IL_SOURCE_INVERT | IL_SOURCE_BIAS | IL_SOURCE_TIMES_TWO | IL_SOURCE_SIGN |
                 (7u << IL_SOURCE_DIVIDE_SHIFT) | IL_SOURCE_SATURATE);
    }
    tok[1] = mod;
}

namespace {

bool isResourceType(uint32_t type) {
    return type == 30 || type == 31 || type == 37 || type == 38 || type == 54;
}

// IL opcodes whose result is an integer: a clamp cannot ride on the
// instruction itself and is done by a saturating move of the result.
bool producesInteger(uint32_t opcode) {
    return (opcode >= IL_OPCODE_142 && opcode <= IL_OPCODE_169) ||
           (opcode >= IL_OPCODE_172 && opcode <= IL_OPCODE_174) || opcode == IL_OPCODE_176 ||
           opcode == IL_OPCODE_178 || opcode == IL_OPCODE_179;
}

// IL opcodes that become a texture fetch (the samples, the level-of-detail
// query and the screen-space gradients): a fetch writes its result as
// fetched and cannot clamp, so a saturate is done by a saturating move of
// the result.
bool isTextureFetch(uint32_t opcode) {
    return opcode == IL_OPCODE_59 || opcode == IL_OPCODE_37 || opcode == IL_OPCODE_38 ||
           (opcode >= IL_OPCODE_SAMPLE && opcode <= IL_OPCODE_97);
}

}  // namespace

// The index of a mode-2 part: its address operand's register read with the
// replicate swizzle of its x select.
Value Translator::addressOperandValue(const uint32_t* part) {
    const uint32_t* address = partAddress(part);
    Value v = operandValue(address);
    const uint32_t mod = (address[0] & IL_OPERAND_MODIFIER) ? address[1] : IL_SOURCE_IDENTITY;
    const uint32_t select = ilSelect(mod, 0);
    if (select > 3) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "address operand selects a constant");
    v.swizzle = replicate(select);
    v.negate = (mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
    v.absolute = (mod & IL_SOURCE_ABS) != 0;
    return v;
}

Value Translator::scaleIndex(uint32_t type, Value index, uint32_t immediate, IrPtrVector* list) {
    if (type == 38) {
        const int32_t t = newTemporary();
        IrInstruction* shift = make(OP_SHL);
        setDestination(shift, REGTYPE_R, t, WRITE_MASK_ALL);
        setSource(shift, 1, index);
        const int32_t two[4] = {2, 2, 2, 2};
        setIntLiteralOperand(*shift, ctx_, 2, two);
        list->push(shift);
        index = temp(t, replicate(0));
    }
    if (immediate != 0) {
        const int32_t t = newTemporary();
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, t, WRITE_MASK_ALL);
        setSource(add, 1, index);
        const int32_t value = static_cast<int32_t>(type == 38 ? immediate * 4 : immediate);
        const int32_t values[4] = {value, value, value, value};
        setIntLiteralOperand(*add, ctx_, 2, values);
        list->push(add);
        index = temp(t, replicate(0));
    }
    return index;
}

// An address operand's index scaled and offset, with the operand's
// negation and absolute value applied to the result rather than to the
// address register.
Value Translator::scaledAddressIndex(uint32_t type, Value address, uint32_t immediate,
                                     IrPtrVector* list) {
    const bool negate = address.negate;
    const bool absolute = address.absolute;
    address.negate = false;
    address.absolute = false;
    Value index = scaleIndex(type, address, immediate, list);
    index.negate = negate;
    index.absolute = absolute;
    return index;
}

int32_t Translator::loadIndexedOperand(const uint32_t* part, uint32_t base, uint32_t type,
                                       IrPtrVector* list) {
    const uint32_t kind = type == 58 ? static_cast<uint32_t>(REGTYPE_CF_INDEX) : internalType(type);
    uint32_t opcode = OP_LOAD;
    if (type == 58 || type == 31 || type == 54 || kind == REGTYPE_CF_INDEX)
        opcode = OP_CB_LOAD;
    else if (type == 35)
        opcode = OP_294;
    const int32_t n = newTemporary();
    IrInstruction* load = make(opcode);
    setDestination(load, REGTYPE_R, n, WRITE_MASK_ALL);
    load->perChannel[1] = base;
    const int32_t baseNumber = kind == REGTYPE_CF_INDEX ? 1 : static_cast<int32_t>(base);
    switch (ilRelativeMode(part[0])) {
        case IL_RELATIVE_NONE: {
            uint32_t index = ilHasImmediate(part[0]) ? partImmediate(part) : (part[0] & 0xFFFF);
            if (type == 38) index *= 4;
            const int32_t values[4] = {static_cast<int32_t>(index), static_cast<int32_t>(index),
                                       static_cast<int32_t>(index), static_cast<int32_t>(index)};
            setSource(load, 1, Value{kind, baseNumber, SWIZZLE_IDENTITY, false, false});
            setIntLiteralOperand(*load, ctx_, 2, values);
            break;
        }
        case IL_RELATIVE_ADDRESS_OPERAND: {
            const Value index =
                scaledAddressIndex(type, addressOperandValue(part), partImmediate(part), list);
            if (opcode == OP_294) {
                setSource(load, 1, index);
                setSource(load, 2, Value{kind, -1, SWIZZLE_IDENTITY, false, false});
                load->perChannel[10] = SWIZZLE_IDENTITY;
            } else {
                setSource(load, 1, Value{kind, baseNumber, SWIZZLE_IDENTITY, false, false});
                setSource(load, 2, index);
            }
            break;
        }
        case IL_RELATIVE_ADDRESS_TOKEN: {
            // Address registers index constants only; only type 30 indexes by
            // the loop counter.
            if (!ilAddressFromLoopIndex(partAddress(part)[0]))
                fail(COMPILE_ERROR_RELATIVE_ADDRESSING, "resource indexed by an address register");
            if (type != 30)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "loop-indexed resource not type 30");
            program_.relativeAddressing |= 0x40;
            setSource(load, 1, Value{kind, baseNumber, SWIZZLE_IDENTITY, false, false});
            setSource(load, 2,
                      loopIndexRegister(REGTYPE_TRI, ++indexRegisterCounter_, baseNumber, list));
            break;
        }
        default: fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "indexed load relative mode 3");
    }
    list->push(load);
    return n;
}

void Translator::translateResourceOperand(uint32_t* tok, IrPtrVector* list) {
    const uint32_t type = ilRegisterType(tok[0]);
    int32_t result;
    if (ilHasSecondPart(tok[0])) {
        // The second part names the element; only its index is read.
        const uint32_t* element = tok + partLength(tok);
        if (ilRelativeMode(tok[0]) == IL_RELATIVE_ADDRESS_OPERAND) {
            // The array is chosen at run time through the constant-file index.
            IrInstruction* address = make(OP_INDEX_LOAD);
            setDestination(address, REGTYPE_AR, 0, WRITE_MASK_ALL);
            setSource(address, 1, addressOperandValue(tok));
            address->perChannel[0] |= 1u << 8;
            list->push(address);
            IrInstruction* index = make(OP_327);
            setDestination(index, REGTYPE_CF_INDEX, 1, WRITE_MASK_ALL);
            setSource(index, 1, Value{REGTYPE_AR, 0, replicate(0), false, false});
            list->push(index);
            result = loadIndexedOperand(element, partImmediate(tok), 58, list);
        } else if (ilRelativeMode(tok[0]) == IL_RELATIVE_NONE) {
            result = loadIndexedOperand(element, tok[0] & 0xFFFF, type, list);
        } else {
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "resource array loop-indexed");
        }
    } else {
        uint32_t base = tok[0] & 0xFFFF;
        if (tok[0] & IL_OPERAND_RESOURCE) {
            // The next token of the operand carries the number's high half; an
            // operand without one has nothing to give.
            if (partLength(tok) < 2)
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "wide resource number lacks its high half");
            base |= (tok[1] & 0xFFFF) << 16;
        }
        // (A one-part constant-buffer operand was read as a plain constant.)
        uint32_t loadType = type;
        if (type == IL_TYPE_DEFAULT_CONSTANT_BUFFER) {
            // The target's default constant buffer, read as type 31.
            base = static_cast<uint32_t>(target_->defaultConstantBufferIndex());
            loadType = IL_TYPE_CONSTANT_BUFFER;
        }
        result = loadIndexedOperand(tok, base, loadType, list);
    }
    rewriteToken(tok, IL_REGISTER_R, result);
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE | IL_OPERAND_SECOND_PART |
                IL_OPERAND_RESOURCE);
}

void Translator::translateSource(uint32_t* tok, IrPtrVector* list) {
    uint32_t type = ilRegisterType(tok[0]);
    if (type == IL_REGISTER_CB && !ilHasSecondPart(tok[0])) {
        // A constant-buffer operand reads the plain constant its immediate names.
        if (!ilHasImmediate(tok[0]))
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "constant buffer operand without immediate");
        const uint32_t immediate = partImmediate(tok);
        if (immediate > 0x7FFF)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "constant buffer immediate above 32767");
        rewriteToken(tok, IL_REGISTER_C, static_cast<int32_t>(immediate));
        tok[0] &= ~IL_OPERAND_IMMEDIATE;
        type = IL_REGISTER_C;
    }
    if (ilHasModifier(tok[0]) && ilSelectsBeyondOne(tok[1]))
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "source select 6 or 7");
    if (isResourceType(type) ||
        (type == 35 && ilRelativeMode(tok[0]) == IL_RELATIVE_ADDRESS_OPERAND)) {
        translateResourceOperand(tok, list);
    } else {
        if (ilRelativeMode(tok[0]) == IL_RELATIVE_ADDRESS_TOKEN) lowerRelativeSource(tok, list);
        if (!isSpecialSourceType(ilRegisterType(tok[0])) || !translateSpecialSource(tok, list)) {
            // Only the special kinds have a second part.
            if (ilHasSecondPart(tok[0]))
                fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "second part on a plain source");
            if (ilRelativeMode(tok[0]) != IL_RELATIVE_NONE) lowerRelativeSource(tok, list);
            lowerImmediateIndex(tok);
        }
    }
    lowerSourceModifier(tok, list);
}

// ---------------------------------------------------------------------------
// Destination operands

void Translator::translateResourceStore(uint32_t* tok, IrPtrVector* list) {
    const uint32_t type = ilRegisterType(tok[0]);
    const uint32_t mod = destinationModifier(tok);
    // Scaled or constant-filled stores have no form here.
    if (ilDestShift(mod) != 0) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "resource store scaled");
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t mode = ilDestMode(mod, c);
        if (mode == IL_DEST_ZERO || mode == IL_DEST_ONE)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "resource store writes a constant");
        if (mode == IL_DEST_NOT_WRITTEN) mask |= 1u << (8 * c);
    }
    // Token positions: the modifier, then the address operand with its own
    // optional tokens, then the destination's immediate.
    uint32_t at = 1 + (ilHasModifier(tok[0]) ? 1 : 0);
    const uint32_t* address = tok + at;
    const uint32_t mode = ilRelativeMode(tok[0]);
    if (mode == IL_RELATIVE_ADDRESS_OPERAND) {
        at += 1 + (ilHasModifier(address[0]) ? 1 : 0) + (ilHasImmediate(address[0]) ? 1 : 0) +
              ((ilHasSecondPart(address[0]) && ilRelativeMode(address[0]) == 0) ? 1 : 0);
    } else if (mode != IL_RELATIVE_NONE) {
        // Loop-indexed stores need a target feature Varrow lacks.
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "resource store loop-indexed");
    }
    const uint32_t immediate = ilHasImmediate(tok[0]) ? tok[at] : 0;
    uint32_t number = tok[0] & 0xFFFF;
    if (tok[0] & IL_OPERAND_RESOURCE) {
        if (!ilHasModifier(tok[0]))
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "wide resource store without modifier");
        number |= (tok[1] & 0xFFFF) << 16;
    }
    if (number > 0x7FFFFFFFu)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "resource store number above 31 bits");
    const uint32_t kind = internalType(type);
    const int32_t u = newTemporary();
    IrInstruction* store = make(OP_STORE);
    setDestination(store, kind, static_cast<int32_t>(number), mask);
    setSource(store, 1, temp(u));
    if (mode == IL_RELATIVE_NONE) {
        const int32_t index = static_cast<int32_t>(type == 38 ? immediate * 4 : immediate);
        const int32_t values[4] = {index, index, index, index};
        setIntLiteralOperand(*store, ctx_, 2, values);
        if (store->srcCount < 2) store->srcCount = 2;
    } else {
        // The address operand, in the same token layout as a source's.
        Value index = operandValue(address);
        const uint32_t addressModifier =
            ilHasModifier(address[0]) ? address[1] : IL_SOURCE_IDENTITY;
        if (ilSelect(addressModifier, 0) > 3)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "resource store address selects a constant");
        index.swizzle = replicate(ilSelect(addressModifier, 0));
        index.negate = (addressModifier & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
        index.absolute = (addressModifier & IL_SOURCE_ABS) != 0;
        setSource(store, 2, scaledAddressIndex(type, index, immediate, list));
        setSource(store, 3,
                  Value{kind, static_cast<int32_t>(number), SWIZZLE_IDENTITY, false, false});
        if (store->srcCount < 3) store->srcCount = 3;
    }
    if (type == 37 || type == 38) {
        store->flags[0] |= INSTR_KEEP;
        program_.addOutputInstruction(store);
    }
    list->push(store);
    // The instruction writes u in all four components.
    rewriteToken(tok, IL_REGISTER_R, u);
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE | IL_OPERAND_RESOURCE);
    if (ilHasModifier(tok[0])) tok[1] = IL_DEST_WRITE_ALL | (mod & IL_DEST_CLAMP);
}

void Translator::translateDestination(uint32_t* tok, IrPtrVector* list, int row) {
    const uint32_t type = ilRegisterType(tok[0]);
    const bool vertexLike = options_.programType != 1;
    if (type == 30 || type == 37 || type == 38) {
        translateResourceStore(tok, list);
        return;
    }
    // Memory destinations have no store form, and no other destination
    // carries the extra token of a two-part input.
    if (type == 48 || type == 51 || ilDestinationHasExtraToken(tok[0]))
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "memory or two-part destination");
    if (type == IL_REGISTER_CODE_34 && vertexLike) {
        translateOutputStore(tok, list);
        return;
    }
    const uint32_t relative = ilRelativeMode(tok[0]);
    if (relative == IL_RELATIVE_ADDRESS_OPERAND)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "destination by address operand");
    if (relative == IL_RELATIVE_NONE) lowerImmediateIndex(tok);
    // A loop-indexed output: the write goes to an OLI register that indexes
    // from the IL register.
    Value real = operandValue(tok);
    real.kind = internalType(type);
    if (relative == IL_RELATIVE_ADDRESS_TOKEN) {
        if (!vertexLike) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "loop-indexed pixel destination");
        real = relativeDestination(tok);
    }
    if (!ilHasModifier(tok[0])) return;
    moveDestinationThroughTemporary(tok, list, real, row);
}

void Translator::moveDestinationThroughTemporary(uint32_t* tok, IrPtrVector* list,
                                                 const Value& real, int row) {
    uint32_t mod = tok[1];
    MovedDestination moved;
    uint32_t moves = 0;
    DestinationTemporary t;
    const uint32_t firstAux = list->size();
    // A shift multiplies the temporary's value.
    const uint32_t shift = ilDestShift(mod);
    if (shift != 0) {
        static constexpr float MULTIPLIERS[7] = {1.0f, 2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f};
        if (shift > 6) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "destination shift above 6");
        const int32_t number = destinationTemporary(t);
        IrInstruction* in = make(OP_MUL_V);
        setDestination(in, REGTYPE_R, number, WRITE_MASK_ALL);
        setSource(in, 1, temp(number));
        setLiteral(in, 2, MULTIPLIERS[shift]);
        list->push(in);
        moved.shift = in;
    }
    if (writeConstantComponents(mod, list, t, moved)) {
        IrInstruction* in = make(OP_MOV);
        setDestination(in, REGTYPE_R, t.number, WRITE_MASK_ALL);
        setSource(in, 1, temp(t.number));
        list->push(in);
        moved.moves[moves++] = in;
    }
    // Integer and fetch results clamp through a saturating move.
    const uint32_t opcode = reader_.currentOpcode();
    if ((mod & IL_DEST_CLAMP) && (producesInteger(opcode) || isTextureFetch(opcode))) {
        const int32_t number = destinationTemporary(t);
        IrInstruction* in = make(OP_MOV);
        setDestination(in, REGTYPE_R, number, WRITE_MASK_ALL);
        setSource(in, 1, temp(number));
        in->saturate = 1;
        list->push(in);
        moved.moves[moves++] = in;
        mod &= ~IL_DEST_CLAMP;
    }
    if (list->size() == firstAux) return;
    // The last auxiliary instruction writes the real destination.
    IrInstruction* lastAux = list->get<IrInstruction>(list->size() - 1);
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (ilDestMode(mod, c) == IL_DEST_NOT_WRITTEN) mask |= 1u << (8 * c);
    setDestination(lastAux, real.kind, real.number, mask);
    if (mod & IL_DEST_CLAMP) lastAux->saturate = 1;
    tok[1] = IL_DEST_WRITE_ALL;
    rewriteToken(tok, IL_REGISTER_R, t.number);
    if (row >= 0) {
        destinationBefore_[row] = real;
        destinationMoved_[row] = true;
        movedDestination_[row] = moved;
    }
}

int32_t Translator::destinationTemporary(DestinationTemporary& t) {
    if (!t.made) {
        t.number = newTemporary();
        t.made = true;
    }
    return t.number;
}

bool Translator::writeConstantComponents(uint32_t mod, IrPtrVector* list, DestinationTemporary& t,
                                         MovedDestination& moved) {
    // Modes 2 and 3 (zero, one) are the ones with the high bit of their
    // two-bit field set; most destinations have none.
    static_assert(IL_DEST_ZERO == 2 && IL_DEST_ONE == 3);
    if ((mod & 0xAAu) == 0) return false;
    bool constants = false;
    for (uint32_t mode = IL_DEST_ZERO; mode <= IL_DEST_ONE; ++mode) {
        uint32_t mask = 0;
        bool any = false;
        for (uint32_t c = 0; c < 4; ++c) {
            if (ilDestMode(mod, c) == mode)
                any = true;
            else
                mask |= 1u << (8 * c);
        }
        if (!any) continue;
        constants = true;
        moved.constants |= componentsOfMask(mask);
        const int32_t number = destinationTemporary(t);
        IrInstruction* in = make(OP_MOV);
        setDestination(in, REGTYPE_R, number, mask);
        setLiteral(in, 1, mode == IL_DEST_ZERO ? 0.0f : 1.0f);
        list->push(in);
    }
    return constants;
}

void Translator::narrowMovedDestinations() {
    auto narrow = [&](IrInstruction* in, uint32_t keep) {
        if (in == nullptr) return;
        IrOperand& d = in->operand(0);
        for (int c = 0; c < 4; ++c)
            if ((keep & (1u << c)) == 0) d.selector = withSelectorByte(d.selector, c, 1);
        // A copy left with no component is dropped.
        if (d.selector == WRITE_MASK_NONE)
            for (uint32_t i = 0; i < following_->size(); ++i)
                if (following_->get<IrInstruction>(i) == in) {
                    following_->removeAt(i);
                    break;
                }
    };
    for (uint32_t row = 0; row < IlReader::MAX_ROWS; ++row) {
        if (!destinationMoved_[row]) continue;
        const MovedDestination& m = movedDestination_[row];
        narrow(m.shift, m.written);
        for (IrInstruction* move : m.moves) narrow(move, m.written | m.constants);
    }
}

// Relative mode 1 on a destination: the loop counter selects the output.
// The token is rewritten to the OLI register (IL type 62) that indexes
// from the destination's number (or immediate).
Value Translator::relativeDestination(uint32_t* tok) {
    const uint32_t type = ilRegisterType(tok[0]);
    const uint32_t* after = tok + 1 + (ilHasModifier(tok[0]) ? 1 : 0);
    if (!ilAddressFromLoopIndex(after[0]))
        fail(COMPILE_ERROR_RELATIVE_ADDRESSING, "output indexed by an address register");
    int32_t base = tokenNumber(tok);
    if (ilHasImmediate(tok[0])) {
        if (after[1] > 0x7FFF)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "output immediate above 32767");
        base = static_cast<int32_t>(after[1]);
    }
    program_.indexedRegisterType = internalType(type);
    const int32_t number = ++ctx_.oliCounter;
    IlRegister* index = program_.registers->findOrCreate(REGTYPE_OLI, number, 0);
    index->companion = static_cast<uint32_t>(base);
    if (LoopHeaderBlock* loop = innermostLoop()) loop->counterAddressed = 1;
    rewriteToken(tok, IL_TYPE_OLI, number);
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE);
    return Value{REGTYPE_OLI, number, SWIZZLE_IDENTITY, false, false};
}

// Where a destination's address operand and immediate sit: the modifier,
// then the address operand with its own optional tokens, then the
// destination's immediate.
const uint32_t* Translator::destinationAddress(const uint32_t* tok, uint32_t& immediate) const {
    uint32_t at =
        1 + (ilHasModifier(tok[0]) ? 1 : 0) + (ilDestinationHasExtraToken(tok[0]) ? 1 : 0);
    const uint32_t* address = tok + at;
    const uint32_t mode = ilRelativeMode(tok[0]);
    if (mode == IL_RELATIVE_ADDRESS_OPERAND)
        at += 1 + (ilHasModifier(address[0]) ? 1 : 0) + (ilHasImmediate(address[0]) ? 1 : 0) +
              ((ilHasSecondPart(address[0]) && ilRelativeMode(address[0]) == 0) ? 1 : 0);
    else if (mode == IL_RELATIVE_ADDRESS_TOKEN)
        at += 1;
    immediate = ilHasImmediate(tok[0]) ? tok[at] : 0;
    return mode == IL_RELATIVE_NONE ? nullptr : address;
}

// The index an address operand gives: its register read with the
// replicate of its x select, with its negation and absolute value.
Value Translator::destinationIndex(const uint32_t* address) {
    Value index = operandValue(address);
    const uint32_t mod = sourceModifier(address);
    if (ilSelect(mod, 0) > 3)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "output address selects a constant");
    index.swizzle = replicate(ilSelect(mod, 0));
    index.negate = (mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
    index.absolute = (mod & IL_SOURCE_ABS) != 0;
    return index;
}

// IL type 34 in vertex-like programs: an output selected at run time
// (types 0 and 5) or a store to local memory (type 4). The reader refuses
// the memory-export program type, so no store to MEM is made here.
void Translator::translateOutputStore(uint32_t* tok, IrPtrVector* list) {
    const uint32_t mod = destinationModifier(tok);
    // Scaled or constant-filled stores have no form here.
    if (ilDestShift(mod) != 0) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "output store scaled");
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t m = ilDestMode(mod, c);
        if (m == IL_DEST_ZERO || m == IL_DEST_ONE)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "output store writes a constant");
        if (m == IL_DEST_NOT_WRITTEN) mask |= 1u << (8 * c);
    }
    const uint32_t relative = ilRelativeMode(tok[0]);
    if (relative == IL_RELATIVE_ADDRESS_TOKEN)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "output store loop-indexed");
    uint32_t immediate = 0;
    const uint32_t* address = destinationAddress(tok, immediate);
    const uint32_t kind = internalType(IL_REGISTER_CODE_34);
    const uint32_t programType = options_.programType;
    if (programType == 0 || programType == 5) {
        if (address != nullptr) {
            storeIndexedOutput(tok, list, address, immediate, kind, mask);
            return;
        }
        if (ilHasImmediate(tok[0])) lowerImmediateIndex(tok);
        deferOutputWrite(tok, kind, mask);
        return;  // the instruction writes the output itself
    }
    if (programType == 4) {
        storeOutputToLocalMemory(tok, list, address, immediate, mask, mod);
        return;
    }
    fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "output store in this program type");
}

// The index (address plus immediate) into a temporary, then a move of
// output n into the indexed output register, reading the index through an
// index register (or, for the primary of a paired compile, the temporary
// itself); the instruction then writes output n.
void Translator::storeIndexedOutput(uint32_t* tok, IrPtrVector* list, const uint32_t* address,
                                    uint32_t immediate, uint32_t kind, uint32_t mask) {
    const int32_t n = tokenNumber(tok);
    program_.relativeAddressing |= 0x20;
    const int32_t t = newTemporary();
    IrInstruction* index;
    if (ilHasImmediate(tok[0])) {
        index = make(OP_IADD);
        setDestination(index, REGTYPE_R, t, WRITE_MASK_ALL);
        setIntLiteral(index, 1, static_cast<int32_t>(immediate));
        setSource(index, 2, destinationIndex(address));
    } else {
        index = make(OP_MOV);
        setDestination(index, REGTYPE_R, t, WRITE_MASK_ALL);
        setSource(index, 1, destinationIndex(address));
    }
    list->push(index);
    IrInstruction* move = make(OP_MOV);
    setDestination(move, REGTYPE_ORI, 0, mask);
    setSource(move, 1, Value{kind, n, SWIZZLE_IDENTITY, false, false});
    if (program_.isPairedPrimary()) {
        // The primary of a paired compile hands the index itself along.
        move->appendSourceRegister(program_.registers->findOrCreate(REGTYPE_R, t, 0));
        move->operand(move->srcCount).selector = replicate(0);
    } else {
        const int32_t number = ++indexRegisterCounter_;
        IlRegister* tbi = program_.registers->findOrCreate(REGTYPE_TBI, number, 0);
        IrInstruction* load = make(OP_INDEX_LOAD);
        setDestination(load, REGTYPE_TBI, number, WRITE_MASK_ALL);
        setSource(load, 1, temp(t, replicate(0)));
        load->perChannel[0] |= 1u << 8;
        list->push(load);
        move->addSourceRegister(tbi);
    }
    list->push(move);
    // The instruction writes register n itself.
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE);
    deferOutputWrite(tok, kind, mask);
}

// Local memory: the byte address of output n (or of the indexed one) from
// the memory base, then stores of the written components, in pairs where
// two are written; the instruction writes a temporary the stores read.
void Translator::storeOutputToLocalMemory(uint32_t* tok, IrPtrVector* list, const uint32_t* address,
                                          uint32_t immediate, uint32_t mask, uint32_t mod) {
    const int32_t n = tokenNumber(tok);
    const int32_t base = program_.memoryMode == 1 ? memoryBase(1) : memoryBase(2);
    const int32_t a = newTemporary();
    if (address != nullptr) {
        Value index = destinationIndex(address);
        if (ilHasImmediate(tok[0])) {
            IrInstruction* add = make(OP_IADD);
            setDestination(add, REGTYPE_R, a, WRITE_MASK_X);
            setSource(add, 1, index);
            setIntLiteral(add, 2, static_cast<int32_t>(immediate));
            list->push(add);
            index = temp(a, replicate(0));
        }
        IrInstruction* shift = make(OP_SHL);
        setDestination(shift, REGTYPE_R, a, WRITE_MASK_X);
        setSource(shift, 1, index);
        setIntLiteral(shift, 2, 4);
        list->push(shift);
    } else {
        IrInstruction* move = make(OP_MOV);
        setDestination(move, REGTYPE_R, a, WRITE_MASK_X);
        setIntLiteral(move, 1, 16 * n);
        list->push(move);
    }
    const int32_t w = newTemporary();
    if (program_.memoryMode == 1) {
        IrInstruction* scale = make(OP_IMUL);
        setDestination(scale, REGTYPE_R, w, WRITE_MASK_X);
        setSource(scale, 1, Value{REGTYPE_M_RSC, 0, replicate(0), false, false});
        setIntLiteral(scale, 2, 16 * program_.memoryLayout[2]);
        list->push(scale);
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, w, WRITE_MASK_X);
        setSource(add, 1, temp(w, replicate(0)));
        setSource(add, 2, temp(a, replicate(0)));
        list->push(add);
        add = make(OP_IADD);
        setDestination(add, REGTYPE_R, w, WRITE_MASK_X);
        setSource(add, 1, temp(w, replicate(0)));
        setSource(add, 2, temp(base, replicate(0)));
        list->push(add);
    } else {
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, w, WRITE_MASK_X);
        setSource(add, 1, temp(a, replicate(0)));
        setSource(add, 2, temp(base, replicate(0)));
        list->push(add);
    }
    const int32_t v = newTemporary();
    uint32_t written[4];
    uint32_t count = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, static_cast<int>(c)) == 0) written[count++] = c;
    for (uint32_t i = 0; i < count; i += 2) {
        const int32_t r = newTemporary();
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, r, WRITE_MASK_X);
        setSource(add, 1, temp(w, replicate(0)));
        setIntLiteral(add, 2, static_cast<int32_t>(4 * written[i]));
        list->push(add);
        const bool pair = i + 1 < count;
        IrInstruction* store = make(pair ? OP_372 : OP_371);
        setDestination(store, REGTYPE_LDS, 0, WRITE_MASK_ALL);
        setSource(store, 1, temp(r, replicate(0)));
        setSource(store, 2, temp(v, replicate(written[i])));
        if (pair) {
            store->perChannel[9] = written[i + 1] - written[i];
            setSource(store, 3, temp(v, replicate(written[i + 1])));
        }
        list->push(store);
    }
    if (program_.memoryMode == 2 || program_.memoryMode == 3)
        recordLocalStore(address != nullptr ? static_cast<int32_t>(immediate) : n, mask, a, v,
                         list);
    // The instruction writes temporary v.
    rewriteToken(tok, IL_REGISTER_R, v);
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE);
    if (ilHasModifier(tok[0])) tok[1] = IL_DEST_WRITE_ALL | (mod & IL_DEST_CLAMP);
}

// In a program whose outputs are deferred (program flag 0x100000), the
// instruction writes a fresh temporary and the output is
// written from it by a move on the program's working list of the barrier
// the store precedes. A barrier has no translation here (its opcode record
// names no IR opcode), so every such store precedes the first: list 0.
void Translator::deferOutputWrite(uint32_t* tok, uint32_t kind, uint32_t mask) {
    if ((program_.flags & PROGRAM_FLAG_DEFERRED_OUTPUTS) == 0) return;
    const int32_t n = tokenNumber(tok);
    const int32_t e = newTemporary();
    IrInstruction* move = make(OP_MOV);
    setDestination(move, kind, n, mask);
    setSource(move, 1, temp(e, SWIZZLE_IDENTITY));
    program_.bindOperandRegisters(move);
    program_.workLists[0].pushBack(move);
    rewriteToken(tok, IL_REGISTER_R, e);
    if (ilHasModifier(tok[0]))
        tok[1] = IL_DEST_WRITE_ALL | (destinationModifier(tok) & IL_DEST_CLAMP);
}

// Memory modes 2 and 3: a local store whose index lies in the first input
// range (when it writes the recorded component) or else in the second
// also hands the recorded component and its word offset inside the range
// (the store's byte address less the range's start, in words, from the
// fourth memory base) to an OP_367 record.
void Translator::recordLocalStore(int32_t index, uint32_t mask, int32_t address, int32_t value,
                                  IrPtrVector* list) {
    const uint32_t component = program_.localStoreComponent;
    if (component > 3) fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "local store component above 3");
    auto inside = [index](const ProgramInputRange& r) {
        return r.lowest <= index && index < r.highest;
    };
    int64_t start;
    if (inside(program_.firstRange) && selectorByte(mask, static_cast<int>(component)) == 0)
        start = program_.firstRange.lowest;
    else if (inside(program_.secondRange))
        start = static_cast<int64_t>(program_.secondRange.lowest) - program_.localStoreSlotOffset;
    else
        return;
    const int64_t byteStart = 16 * start;
    if (byteStart < INT32_MIN || byteStart > INT32_MAX)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "local store range start overflows");
    const int32_t base = memoryBase(3);
    const int32_t t = newTemporary();
    IrInstruction* in = make(OP_MOV);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_Y);
    setSource(in, 1, temp(value, replicate(component)));
    list->push(in);
    in = make(OP_MOV);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
    setIntLiteral(in, 1, static_cast<int32_t>(byteStart));
    list->push(in);
    in = make(OP_ISUB);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
    setSource(in, 1, temp(address, replicate(0)));
    setSource(in, 2, temp(t, replicate(0)));
    list->push(in);
    in = make(OP_LSHR);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
    setSource(in, 1, temp(t, replicate(0)));
    setIntLiteral(in, 2, 2);
    list->push(in);
    in = make(OP_IADD);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
    setSource(in, 1, temp(t, replicate(0)));
    setSource(in, 2, temp(base, replicate(0)));
    list->push(in);
    in = make(OP_367);
    setSource(in, 1, temp(t, SWIZZLE_IDENTITY));
    list->push(in);
}

uint32_t Translator::destinationMask(const uint32_t* tok, IrInstruction* in, uint32_t callerMask,
                                     bool keptFlag) {
    const uint32_t mod = destinationModifier(tok);
    if (mod & IL_DEST_CLAMP) in->saturate = 1;
    uint32_t mask = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t il = maskByteOfMode(ilDestMode(mod, static_cast<uint32_t>(c)));
        const uint32_t caller = selectorByte(callerMask, c);
        uint32_t byte;
        if (keptFlag)
            byte = il == 1 ? 1 : caller;
        else
            byte = caller != 0 ? caller : il;
        mask |= byte << (8 * c);
    }
    return mask;
}

}  // namespace zel::il::detail
