// Memory, scratch and input operands: reads of local memory and scratch
// through the program's memory base registers, two-part inputs read by
// vertex fetch (or cached as declarations), and inputs indexed by an
// address operand through a TBI register.
#include "compiler/il/IlTranslatorState.h"

namespace zel::il::detail {

namespace {

// Program flags that make two-part inputs cached declarations.
constexpr uint32_t PROGRAM_FLAGS_CACHED_INPUTS = 0x20000 | 0x200000 | 0x100000;

// Fourth memory base offsets (p, q) by layout code.
constexpr int32_t LAYOUT_OFFSETS[7][2] = {{1, 1}, {3, 1}, {4, 2}, {2, 3}, {1, 7}, {4, 5}, {6, 0}};

}  // namespace

// ---------------------------------------------------------------------------
// Memory base registers

int32_t Translator::memoryBase(uint32_t which) {
    // The bases are set up on first use. Zero means that a base is absent, and base 2 shows
    // whether the setup has run, since both program types fill it. Testing base `which` alone
    // would repeat the setup each time a base that stays zero is asked for.
    if (program_.memoryBase[which] == 0 &&
        (options_.programType == 4 || options_.programType == 5) && program_.memoryBase[2] == 0)
        setupMemoryBase();
    // Program types without memory have no base to address from.
    if (program_.memoryBase[which] == 0)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "no memory base in this program type");
    return program_.memoryBase[which];
}

// The code goes into the first block rather than the caller's instruction list, because the
// resulting temporaries are kept in the program and used again by later reads.
void Translator::setupMemoryBase() {
    Block* block = firstBlock_;
    const Value layout{REGTYPE_CB, target_->memoryBaseConstantSlot(), SWIZZLE_IDENTITY, false,
                       false};
    // The target says which component of a loaded layout constant holds the wanted word. A value
    // outside 0 to 3 cannot be written as a swizzle and is refused.
    auto component = [&](uint32_t pair) {
        const int32_t c = target_->memoryLayoutComponent(pair);
        if (c < 0 || c > 3)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "target lacks a memory layout word");
        return static_cast<uint32_t>(c);
    };
    auto input = [](uint32_t c) { return Value{REGTYPE_SI, 0, replicate(c), false, false}; };
    // Gives the instruction its destination only; the caller still has to set the sources and
    // place it.
    auto emit = [&](uint32_t opcode, int32_t destination, uint32_t mask) {
        IrInstruction* in = make(opcode);
        setDestination(in, REGTYPE_R, destination, mask);
        return in;
    };
    // Reads the layout constant of `pair` into a fresh temporary.
    auto loadLayout = [&](uint32_t pair, int32_t destination) {
        IrInstruction* in = emit(OP_CB_LOAD, destination, WRITE_MASK_ALL);
        setSource(in, 1, layout);
        setIntLiteral(in, 2, target_->memoryLayoutIndex(pair));
        place(in, block);
    };
    // With y the input's second component, w1 and w2 the two layout words and m the program's
    // memoryLayout: base 0 is y * w1 * m0, base 1 is w2 * w1 * m0 + y * size, base 2 is w2 * w1 *
    // m0 + w2 * size, where size is 16 * m2 * m1. For w1 * m0 = 32, w2 = 8, y = 3, m1 = 4 and m2 =
    // 2 this gives 96, 640 and 1280: base 2 lies behind eight blocks of 32 and eight of 128 bytes.
    if (options_.programType == 4) {
        // The code indexes LAYOUT_OFFSETS, which has seven rows.
        if (program_.memoryLayoutCode > 6)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "memory layout code above 6");
        const uint32_t c1 = component(1), c2 = component(2);
        const int32_t t1 = newTemporary(), t2 = newTemporary();
        loadLayout(1, t1);
        IrInstruction* in = emit(OP_IMUL, t2, WRITE_MASK_X);
        setSource(in, 1, temp(t1, replicate(c1)));
        setIntLiteral(in, 2, program_.memoryLayout[0]);
        place(in, block);
        const int32_t first = newTemporary();
        in = emit(OP_IMUL, first, WRITE_MASK_X);
        setSource(in, 1, input(1));
        setSource(in, 2, temp(t2, replicate(0)));
        place(in, block);
        const int32_t fourth = newTemporary();
        // Base 3 is the input's w plus y times 4 * (p + q). Layout code 0 has p = q = 1 and so a
        // step of 8; code 5 has 4 and 5 and so a step of 36.
        const int32_t* pq = LAYOUT_OFFSETS[program_.memoryLayoutCode];
        in = emit(OP_IMUL, fourth, WRITE_MASK_X);
        setSource(in, 1, input(1));
        setIntLiteral(in, 2, 4 * (pq[0] + pq[1]));
        place(in, block);
        in = emit(OP_IADD, fourth, WRITE_MASK_X);
        // The sum is written over the product it reads, so no further temporary is needed.
        setSource(in, 1, input(3));
        setSource(in, 2, temp(fourth, replicate(0)));
        place(in, block);
        // g becomes w2 * w1 * m0, the size of all the blocks addressed from base 0. Base 1 and
        // base 2 both start from it.
        const int32_t t3 = newTemporary(), g = newTemporary();
        loadLayout(2, t3);
        in = emit(OP_IMUL, g, WRITE_MASK_X);
        setSource(in, 1, temp(t3, replicate(c2)));
        setSource(in, 2, temp(t2, replicate(0)));
        place(in, block);
        const int32_t z = newTemporary(), l = newTemporary();
        in = emit(OP_MOV, z, WRITE_MASK_X);
        setIntLiteral(in, 1, 0);
        place(in, block);
        in = emit(OP_IMUL, l, WRITE_MASK_X);
        setSource(in, 1, input(1));
        setSource(in, 2, temp(z, replicate(0)));
        place(in, block);
        const int32_t third = newTemporary();
        // Base 1 exists only when memoryLayout[2] is positive. Otherwise it keeps its zero, a
        // later request for it fails in memoryBase, and base 2 comes directly behind the first
        // region, at g.
        if (program_.memoryLayout[2] > 0) {
            const int32_t size = 16 * program_.memoryLayout[2] * program_.memoryLayout[1];
            const int32_t a = newTemporary(), second = newTemporary();
            in = emit(OP_IMUL, a, WRITE_MASK_X);
            setSource(in, 1, input(1));
            setIntLiteral(in, 2, size);
            place(in, block);
            in = emit(OP_IADD, second, WRITE_MASK_X);
            setSource(in, 1, temp(g, replicate(0)));
            setSource(in, 2, temp(a, replicate(0)));
            place(in, block);
            in = emit(OP_IMUL, third, WRITE_MASK_X);
            // Uses the second layout word again, this time to step over the blocks of all w2 users
            // of base 1, while `second` steps over y of them.
            setSource(in, 1, temp(t3, replicate(c2)));
            setIntLiteral(in, 2, size);
            place(in, block);
            in = emit(OP_IADD, l, WRITE_MASK_X);
            setSource(in, 1, temp(l, replicate(0)));
            setSource(in, 2, temp(g, replicate(0)));
            place(in, block);
            in = emit(OP_IADD, third, WRITE_MASK_X);
            setSource(in, 1, temp(third, replicate(0)));
            setSource(in, 2, temp(l, replicate(0)));
            place(in, block);
            program_.memoryBase[1] = second;
        } else {
            in = emit(OP_IADD, third, WRITE_MASK_X);
            setSource(in, 1, temp(g, replicate(0)));
            setSource(in, 2, temp(l, replicate(0)));
            place(in, block);
        }
        // Recorded only after all the code is placed; base 2 among them is what keeps memoryBase
        // from running the setup again.
        program_.memoryBase[0] = first;
        program_.memoryBase[2] = third;
        program_.memoryBase[3] = fourth;
        return;
    }
    // Program type 5: two bases, each a layout word plus the input's z times
    // another layout word.
    auto base = [&](uint32_t scalePair, uint32_t basePair) {
        const uint32_t cs = component(scalePair), cb = component(basePair);
        const int32_t t = newTemporary();
        // The temporary first holds the whole layout constant, and its x is then overwritten by
        // the product, which reads the wanted component in the same instruction. With a scale word
        // of 64, a base word of 100 and an input z of 3 the base becomes 292.
        loadLayout(scalePair, t);
        IrInstruction* in = emit(OP_IMUL, t, WRITE_MASK_X);
        setSource(in, 1, input(2));
        setSource(in, 2, temp(t, replicate(cs)));
        place(in, block);
        const int32_t b = newTemporary();
        loadLayout(basePair, b);
        in = emit(OP_IADD, b, WRITE_MASK_X);
        setSource(in, 1, temp(b, replicate(cb)));
        setSource(in, 2, temp(t, replicate(0)));
        place(in, block);
        return b;
    };
    // Bases 1 and 3 stay zero for this program type, so a read that needs one of them is refused.
    program_.memoryBase[0] = base(3, 4);
    program_.memoryBase[2] = base(5, 6);
}

// ---------------------------------------------------------------------------
// Memory and scratch reads

// The index a part names, times `scale` (1, 4 or 16): a literal for a part
// without relative addressing, else a temporary computed from its address
// operand and its immediate. Loop-index addressing has no form here.
Value Translator::partIndex(const uint32_t* part, int32_t scale, IrPtrVector* list) {
    // A relative part with neither immediate nor scale gives back the address operand's own value,
    // and no instruction is added. In the other cases the result is the x of the temporary.
    const uint32_t mode = ilRelativeMode(part[0]);
    const int32_t t = newTemporary();
    if (mode == IL_RELATIVE_NONE) {
        const uint32_t index = ilHasImmediate(part[0]) ? partImmediate(part) : (part[0] & 0xFFFF);
        // The largest index allowed, 0x7FFFFFF, times 16 is 0x7FFFFFF0 and still fits a signed
        // 32-bit number; one more would give 0x80000000. The limit is the same for the smaller
        // scales.
        if (index > 0x7FFFFFFu)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "memory byte address leaves 32 bits");
        IrInstruction* in = make(OP_MOV);
        setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
        setIntLiteral(in, 1, static_cast<int32_t>(index) * scale);
        list->push(in);
        return temp(t, replicate(0));
    }
    if (mode != IL_RELATIVE_ADDRESS_OPERAND)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "memory index loop-addressed");
    Value index = addressOperandValue(part);
    // The immediate is added before the shift, so it is scaled together with the index: index 5,
    // immediate 3 and scale 16 give (5 + 3) << 4 = 128.
    if (ilHasImmediate(part[0])) {
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, t, WRITE_MASK_X);
        setSource(add, 1, index);
        setIntLiteral(add, 2, static_cast<int32_t>(partImmediate(part)));
        list->push(add);
        index = temp(t, replicate(0));
    }
    if (scale != 1) {
        IrInstruction* shift = make(OP_SHL);
        setDestination(shift, REGTYPE_R, t, WRITE_MASK_X);
        setSource(shift, 1, index);
        // Multiplies by shifting: 4 bits for scale 16, otherwise 2 bits. A scale other than 1, 4
        // or 16 would therefore come out as 4.
        setIntLiteral(shift, 2, scale == 16 ? 4 : 2);
        list->push(shift);
        index = temp(t, replicate(0));
    }
    return index;
}

// Four loads of the words at address + 0, 4, 8 and 12 into x, y, z and w
// of a fresh temporary.
int32_t Translator::loadComponents(int32_t address, IrPtrVector* list) {
    const int32_t result = newTemporary();
    for (uint32_t c = 0; c < 4; ++c) {
        // Each component gets an address temporary of its own, so the base address stays intact
        // for the next one. From address 64 the words come from 64, 68, 72 and 76.
        const int32_t a = newTemporary();
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, a, WRITE_MASK_X);
        setSource(add, 1, temp(address, replicate(0)));
        setIntLiteral(add, 2, static_cast<int32_t>(4 * c));
        list->push(add);
        IrInstruction* load = make(OP_368);  // loads the word at the address
        // The mask has one byte per component, and clearing byte c lets this load write that
        // component alone. The four loads share one destination, so a wider mask would overwrite
        // words loaded earlier.
        setDestination(load, REGTYPE_R, result, WRITE_MASK_NONE & ~(0xFFu << (8 * c)));
        setSource(load, 1, temp(a, replicate(0)));
        list->push(load);
    }
    return result;
}

int32_t Translator::readScratchOperand(const uint32_t* tok, IrPtrVector* list) {
    // Scratch elements are 16 bytes, one vec4 each: element 3 lies at base 2 plus 48, and its four
    // words are read from +48 to +60.
    const Value offset = partIndex(tok, 16, list);
    const int32_t address = newTemporary();
    IrInstruction* add = make(OP_IADD);
    setDestination(add, REGTYPE_R, address, WRITE_MASK_X);
    setSource(add, 1, offset);
    setSource(add, 2, temp(memoryBase(2), replicate(0)));
    list->push(add);
    return loadComponents(address, list);
}

int32_t Translator::readMemoryOperand(const uint32_t* tok, IrPtrVector* list) {
    const uint32_t type = ilRegisterType(tok[0]);
    // Type 48 reads the element stride from the memory-base constants; the
    // local memory of types 51 and 33 has elements of 16 m2 bytes.
    const bool strided = type == IL_REGISTER_MEMORY;
    const uint32_t baseIndex = strided ? 0 : 1;
    // Asked for first, so a program without this base is refused before any instruction is added
    // to the list. The request may itself emit the setup code into the first block.
    const int32_t base = memoryBase(baseIndex);
    // Scale 1, because the multiply below applies the element size.
    const Value index = partIndex(tok, 1, list);
    const int32_t element = newTemporary();
    IrInstruction* multiply = make(OP_IMUL);
    setDestination(multiply, REGTYPE_R, element, WRITE_MASK_X);
    setSource(multiply, 1, index);
    if (strided) {
        // The stride is known only at run time: the whole constant is loaded, and the multiply
        // picks the component named by the target.
        const int32_t c = target_->memoryStrideComponent(options_.programType);
        if (c < 0 || c > 3)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "target lacks the memory stride word");
        const int32_t stride = newTemporary();
        IrInstruction* load = make(OP_CB_LOAD);
        setDestination(load, REGTYPE_R, stride, WRITE_MASK_ALL);
        setSource(
            load, 1,
            Value{REGTYPE_CB, target_->memoryBaseConstantSlot(), SWIZZLE_IDENTITY, false, false});
        setIntLiteral(load, 2, target_->memoryStrideIndex(options_.programType));
        list->push(load);
        setSource(multiply, 2, temp(stride, replicate(static_cast<uint32_t>(c))));
    } else {
        // With memoryLayout[2] = 2 an element has 32 bytes, so index 3 starts at 96; a second part
        // of 1 adds 16 and makes it 112, before the base is added.
        setIntLiteral(multiply, 2, 16 * program_.memoryLayout[2]);
    }
    list->push(multiply);
    // The second part starts behind all the words of the first, whose number depends on the first
    // part's own optional words.
    if (ilHasSecondPart(tok[0])) {
        // The second part is the offset inside the element, in vec4 units.
        const Value offset = partIndex(tok + partLength(tok), 16, list);
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, element, WRITE_MASK_X);
        setSource(add, 1, temp(element, replicate(0)));
        setSource(add, 2, offset);
        list->push(add);
    }
    IrInstruction* add = make(OP_IADD);
    setDestination(add, REGTYPE_R, element, WRITE_MASK_X);
    setSource(add, 1, temp(element, replicate(0)));
    setSource(add, 2, temp(base, replicate(0)));
    list->push(add);
    return loadComponents(element, list);
}

// ---------------------------------------------------------------------------
// Two-part and indexed inputs

void Translator::reserveIndexedInputRegisters(const uint32_t* part, int32_t offset, int32_t n,
                                              IrPtrVector* list) {
    // The gather is built once per program, and the recorded instruction marks it as done. Later
    // calls only add an index register and the two instructions that use it.
    if (program_.indexedInputInstruction == nullptr) {
        static constexpr int32_t REGISTER_COUNTS[5] = {1, 2, 3, 4, 6};
        // The number of vertex indices by input kind: kind 3, for example, takes four registers,
        // P2 to P5. A kind beyond the table takes none.
        const int32_t c = program_.inputKind < 5 ? REGISTER_COUNTS[program_.inputKind] : 0;
        Block* block = firstBlock_;
        IrInstruction* g1 = make(OP_128);  // gathers the vertex indices
        setDestination(g1, REGTYPE_BLK, 0, WRITE_MASK_ALL);
        g1->srcCount = static_cast<uint8_t>(c < 3 ? c : 3);
        IrInstruction* g2 = nullptr;
        for (int32_t i = 0; i < c; ++i) {
            const int32_t p = i + 2;
            // These registers have fixed numbers, so one already in use cannot be replaced by
            // another, and the translation stops.
            if (!program_.isPhysicalRegisterUnused(p))
                fail(COMPILE_ERROR_SCRATCH_REGISTERS, "indexed input register already taken");
            IrInstruction* move = make(OP_MOV);
            setDestination(move, REGTYPE_P, p, WRITE_MASK_X);
            setSource(
                move, 1,
                Value{REGTYPE_SI, target_->vertexIndexInput(static_cast<uint32_t>(i)),
                      target_->vertexIndexInputSwizzle(static_cast<uint32_t>(i)), false, false});
            program_.markPhysicalRegisterUsedAndReserved(p);
            place(move, block);
            const Value physical{REGTYPE_P, p, replicate(0), false, false};
            // One gather takes three indices. The fourth to sixth go to a second gather, where
            // index i fills source i - 2, so index 3 becomes source 1.
            if (i < 3) {
                setSource(g1, i + 1, physical);
            } else {
                if (g2 == nullptr) {
                    g2 = make(OP_128);
                    setDestination(g2, REGTYPE_BLK, 1, WRITE_MASK_ALL);
                    // One source more than the remaining indices: four indices leave one and give
                    // 2, six leave three and give 4. The additional last source is the first
                    // gather's result, set below.
                    g2->srcCount = static_cast<uint8_t>(c == 4 ? 2 : 4);
                }
                setSource(g2, i - 2, physical);
            }
            // Each physical register gets a declaration in the entry block, apart from the move
            // that fills it.
            IrInstruction* declaration = make(OP_SPECIAL_DECL);
            setDestination(declaration, REGTYPE_P, p, WRITE_MASK_ALL);
            place(declaration, program_.entry);
        }
        // Placed after the loop, behind the moves that fill the registers it reads.
        place(g1, block);
        if (g2 != nullptr) {
            // The second gather reads the first one's block, so its result stands for both, and it
            // is the one recorded.
            setSource(g2, g2->srcCount, Value{REGTYPE_BLK, 0, SWIZZLE_IDENTITY, false, false});
            place(g2, block);
            program_.indexedInputInstruction = g2;
        } else {
            program_.indexedInputInstruction = g1;
        }
    }
    // Every call takes a new index register, so two relative reads in one program do not share an
    // index.
    const int32_t number = ++indexRegisterCounter_;
    IlRegister* index = program_.registers->findOrCreate(REGTYPE_TBI, number, 0);
    // The same 2 is the number of the first physical register above, so offset 0 refers to P2.
    index->companion = static_cast<uint32_t>(offset + 2);
    const uint32_t* address = partAddress(part);
    const uint32_t mod = sourceModifier(address);
    Value from = operandValue(address);
    // The swizzle is rebuilt because the layouts differ: here each component takes a byte, so y in
    // all four places becomes 0x01010101. Selects above 3 do not name a component and are refused.
    from.swizzle = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (ilSelect(mod, c) > 3)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "indexed input address selects a constant");
        from.swizzle |= ilSelect(mod, c) << (8 * c);
    }
    // Negation carries over only when all four components have it, because the value has a single
    // flag for it.
    from.negate = (mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
    from.absolute = (mod & IL_SOURCE_ABS) != 0;
    IrInstruction* load = make(OP_INDEX_LOAD);
    setDestination(load, REGTYPE_TBI, number, WRITE_MASK_ALL);
    setSource(load, 1, from);
    load->perChannel[0] |= 1u << 8;
    list->push(load);
    IrInstruction* move = make(OP_MOV);
    setDestination(move, REGTYPE_R, n, WRITE_MASK_X);
    setSource(move, 1, Value{REGTYPE_TBI, number, SWIZZLE_IDENTITY, false, false});
    // The gathered block is appended as a further source of the move. The index register alone
    // does not name the gather, so without this nothing in the move's operands would show that it
    // depends on it.
    const IrOperand& gathered = program_.indexedInputInstruction->operand(0);
    move->appendSourceRegister(program_.registers->findOrCreate(gathered.kind, gathered.number, 0));
    list->push(move);
}

// The declaration of a cached two-part input read (slot, element), made
// once in ENTRY: one group per input slot, or one group for every slot.
int32_t Translator::cachedInput(uint32_t slot, uint32_t element, bool singleGroup) {
    // Declarations are found by element and slot, or by element alone in the single group. There
    // the first request's slot stays in the declaration, and later slots asking for the same
    // element get the same temporary.
    IrPtrVector* group = singleGroup ? singleGroupInputs_ : cachedInputs_;
    for (uint32_t i = 0; i < group->size(); ++i) {
        IrInstruction* d = group->get<IrInstruction>(i);
        if (d->perChannel[0] == element && (singleGroup || d->perChannel[1] == slot))
            return d->operand(0).number;
    }
    const int32_t n = newTemporary();
    IrInstruction* d = make(OP_VX_DECL);
    setDestination(d, REGTYPE_R, n, WRITE_MASK_ALL);
    // Elements 0 and 1 are the key the search above compares; changing them later would make the
    // search miss this declaration and add a second one.
    d->perChannel[0] = element;
    d->perChannel[1] = slot;
    d->perChannel[2] = 1;
    d->flags[0] &= ~0x8000u;
    place(d, program_.entry);
    group->push(d);
    return n;
}

int32_t Translator::translateTwoPartOperand(const uint32_t* tok, IrPtrVector* list) {
    const uint32_t* first = tok;
    // Valid only while the first part's words are unchanged, since its length is computed from
    // them.
    const uint32_t* second = tok + partLength(tok);
    const uint32_t firstMode = ilRelativeMode(first[0]);
    const uint32_t secondMode = ilRelativeMode(second[0]);
    // Loop-index addressing of either part has no translation.
    if (firstMode == IL_RELATIVE_ADDRESS_TOKEN || secondMode == IL_RELATIVE_ADDRESS_TOKEN)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "two-part input loop-addressed");
    const bool firstRelative = firstMode == IL_RELATIVE_ADDRESS_OPERAND;
    const bool secondRelative = secondMode == IL_RELATIVE_ADDRESS_OPERAND;
    const uint32_t slot = first[0] & 0xFFFF;
    const uint32_t element = second[0] & 0xFFFF;
    const bool cached = (program_.flags & PROGRAM_FLAGS_CACHED_INPUTS) != 0;
    const Value vertexIndex{REGTYPE_SI, target_->vertexIndexInput(slot),
                            target_->vertexIndexInputSwizzle(slot), false, false};
    // The resource is a fixed number in the instruction; only the address comes from a register.
    // Cases where the element is known at run time therefore pass resource 0 and put the element
    // into the address.
    auto fetch = [&](int32_t n, uint32_t resource, const Value& from) {
        IrInstruction* in = make(OP_VFETCH);
        setDestination(in, REGTYPE_R, n, WRITE_MASK_ALL);
        in->perChannel[1] = resource;
        in->perChannel[5] = SWIZZLE_IDENTITY;
        setSource(in, 1, from);
        list->push(in);
    };
    const bool singleGroup = cached && target_->usesSingleInputCache(program_.flags, first[0]);
    // With both parts fixed and caching on, the declaration's temporary is the answer, and nothing
    // is added to the instruction list.
    if (!firstRelative && !secondRelative && cached) return cachedInput(slot, element, singleGroup);
    const int32_t n = newTemporary();
    if (!firstRelative && !secondRelative) {
        fetch(n, element, vertexIndex);
        // The fetch writes all four components, so this move has to follow it; in the other order
        // the fetch would overwrite the replaced components.
        if (specialInput_ >= 0 && static_cast<int32_t>(element) == specialInput_) {
            uint32_t swizzle = 0;
            const int32_t input = target_->gsInstanceIdInput(&swizzle);
            IrInstruction* move = make(OP_MOV);
            setDestination(move, REGTYPE_R, n, specialInputMask_);
            setSource(move, 1, Value{REGTYPE_SI, input, swizzle, false, false});
            list->push(move);
        }
        return n;
    }
    if (firstRelative && !secondRelative) {
        // Leaves the selected vertex index in n.x. The fetch then reads that and overwrites all of
        // n, so one temporary serves as address and result.
        reserveIndexedInputRegisters(first, static_cast<int32_t>(partImmediate(first)), n, list);
        fetch(n, element, temp(n, replicate(0)));
        return n;
    }
    if (!firstRelative) {
        target_->noteRelativeInputFetch(1);
        if (cached) {
            // The element chosen at run time among the cached declarations of
            // the slot: an indexed read based at element 0's declaration, by the
            // element index (plus the immediate).
            const int32_t base = cachedInput(slot, 0, singleGroup);
            const Value index = partIndex(second, 1, list);
            IrInstruction* read = make(OP_LOAD);
            setDestination(read, REGTYPE_R, n, WRITE_MASK_ALL);
            setSource(read, 1, temp(base, SWIZZLE_IDENTITY));
            setSource(read, 2, index);
            list->push(read);
            return n;
        }
        // The element chosen at run time: its word offset added to the vertex
        // index.
        IrInstruction* shift = make(OP_SHL);
        // Elements count in units of four. Element index 2 with immediate 1 gives (2 << 2) + 4 =
        // 12, the same as 4 * (2 + 1), and the vertex index is added last.
        setDestination(shift, REGTYPE_R, n, WRITE_MASK_X);
        setSource(shift, 1, addressOperandValue(second));
        setIntLiteral(shift, 2, 2);
        list->push(shift);
        if (ilHasImmediate(second[0])) {
            IrInstruction* add = make(OP_IADD);
            setDestination(add, REGTYPE_R, n, WRITE_MASK_X);
            setSource(add, 1, temp(n, replicate(0)));
            setIntLiteral(add, 2, static_cast<int32_t>(4 * partImmediate(second)));
            list->push(add);
        }
        IrInstruction* add = make(OP_IADD);
        setDestination(add, REGTYPE_R, n, WRITE_MASK_X);
        setSource(add, 1, temp(n, replicate(0)));
        setSource(add, 2, vertexIndex);
        list->push(add);
        fetch(n, 0, temp(n, replicate(0)));
        return n;
    }
    // Both parts relative: the gathered vertex index plus the element's word
    // offset.
    reserveIndexedInputRegisters(first, 0, n, list);
    // Scale 4 turns the element into the same word offset as above, and its immediate is scaled
    // with it. n.x already holds the gathered vertex index, so the sum is built there.
    const Value offset = partIndex(second, 4, list);
    IrInstruction* add = make(OP_IADD);
    setDestination(add, REGTYPE_R, n, WRITE_MASK_X);
    setSource(add, 1, temp(n, replicate(0)));
    setSource(add, 2, offset);
    list->push(add);
    fetch(n, 0, temp(n, replicate(0)));
    return n;
}

int32_t Translator::translateIndexedInputOperand(const uint32_t* tok, IrPtrVector* list) {
    // The address goes into t.x on both paths, by an add or by a move, so the index load below has
    // one form.
    const int32_t t = newTemporary();
    const Value address = addressOperandValue(tok);
    IrInstruction* in;
    if (ilHasImmediate(tok[0])) {
        in = make(OP_IADD);
        setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
        setSource(in, 1, address);
        setIntLiteral(in, 2, static_cast<int32_t>(partImmediate(tok)));
    } else {
        in = make(OP_MOV);
        setDestination(in, REGTYPE_R, t, WRITE_MASK_X);
        setSource(in, 1, address);
    }
    list->push(in);
    const int32_t number = ++indexRegisterCounter_;
    IlRegister* index = program_.registers->findOrCreate(REGTYPE_TBI, number, 0);
    // Records which input register the index counts from; the index register itself holds only the
    // run-time part.
    index->companion = static_cast<uint32_t>(tokenNumber(tok));
    IrInstruction* load = make(OP_INDEX_LOAD);
    setDestination(load, REGTYPE_TBI, number, WRITE_MASK_ALL);
    setSource(load, 1, temp(t, replicate(0)));
    load->perChannel[0] |= 1u << 8;
    list->push(load);
    program_.relativeAddressing |= options_.programType == 1 ? 0x20 : 0x08;
    // An index register number, not a temporary: the caller has to rewrite the operand with the
    // matching register type.
    return number;
}

// The special source kinds; true when the operand was rewritten.
bool Translator::translateSpecialSource(uint32_t* tok, IrPtrVector* list) {
    // The order of the tests matters for type 33. In memory mode 1 of program type 4 it is a
    // memory read even with a second part, so that test precedes the two-part one; and a two-part
    // operand handles relative addressing itself, so the indexed case comes last.
    const uint32_t type = ilRegisterType(tok[0]);
    int32_t result;
    uint32_t resultType = IL_REGISTER_R;
    if (type == IL_REGISTER_MEMORY || type == IL_REGISTER_CODE_51) {
        result = readMemoryOperand(tok, list);
    } else if (type == IL_REGISTER_SCRATCH) {
        result = readScratchOperand(tok, list);
    } else if (type == IL_REGISTER_CODE_33 && program_.memoryMode == 1 &&
               options_.programType == 4) {
        result = readMemoryOperand(tok, list);
    } else if (type == IL_REGISTER_CODE_33 && ilHasSecondPart(tok[0])) {
        result = translateTwoPartOperand(tok, list);
    } else if (type == IL_REGISTER_CODE_33 &&
               ilRelativeMode(tok[0]) == IL_RELATIVE_ADDRESS_OPERAND) {
        result = translateIndexedInputOperand(tok, list);
        resultType = IL_REGISTER_TBI;
    } else {
        // Nothing has been changed or added to the list at this point, so the operand can still be
        // translated as an ordinary one.
        return false;
    }
    rewriteToken(tok, resultType, result);
    // The address, immediate and second part are already contained in the result. With these bits
    // left set, the rewritten operand would still announce them and they would be applied a second
    // time.
    tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE | IL_OPERAND_SECOND_PART);
    return true;
}

}  // namespace zel::il::detail
