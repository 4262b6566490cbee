// The special source and destination kinds: scratch and memory reads
// through the memory base registers, two-part and indexed inputs,
// immediates, loop-indexed resources and outputs, and their malformed
// forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/Opcode.h"
#include "tests/compiler/il/FrontEndHarness.h"

using namespace zel;

namespace {

using Ops = std::vector<uint32_t>;

std::string program(const std::string& body, const char* header) {
    return std::string(header) + "\n" + body + "\nend\n";
}

Ops concat(const Ops& a, const Ops& b) {
    Ops out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

IrInstruction* find(const FrontEndHarness& h, uint32_t opcode, int nth = 0) {
    for (IrInstruction* in : h.instructions())
        if (in->opcode() == opcode && nth-- == 0) return in;
    return nullptr;
}

// The value a literal operand reads (the component its swizzle's x names).
uint32_t literalOf(const IrOperand& o) {
    return o.reg->declaration->literalValue(static_cast<int>(selectorByte(o.selector, 0)));
}

std::vector<uint32_t> entryOpcodes(const FrontEndHarness& h) {
    std::vector<uint32_t> out;
    for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry))
        out.push_back(in->opcode());
    return out;
}

// The memory base set-up of a local-memory program (type 4): the layout
// word, the first base, the fourth base, the element size and the third
// base, without (m2 = 0) and with a second base.
const Ops SETUP_TYPE4 = {OP_CB_LOAD, OP_IMUL, OP_IMUL, OP_IMUL, OP_IADD,
                         OP_CB_LOAD, OP_IMUL, OP_MOV,  OP_IMUL, OP_IADD};
const Ops SETUP_TYPE4_M2 = {OP_CB_LOAD, OP_IMUL, OP_IMUL, OP_IMUL, OP_IADD, OP_CB_LOAD, OP_IMUL,
                            OP_MOV,     OP_IMUL, OP_IMUL, OP_IADD, OP_IMUL, OP_IADD,    OP_IADD};
// Four word loads at address + 0, 4, 8, 12.
const Ops LOADS = {OP_IADD, OP_368, OP_IADD, OP_368, OP_IADD, OP_368, OP_IADD, OP_368};

// ---------------------------------------------------------------------------
// Scratch and memory reads

TEST(IlOperandKinds, ScratchAndMemoryReadsLoadFourWords) {
    struct Case {
        const char* il;
        int32_t m2;
        Ops ir;
    };
    const Case cases[] = {
        // Scratch: register number times 16 plus the third base.
        {"mov r0, t49:2", 0,
         concat(concat(SETUP_TYPE4, {OP_MOV, OP_IADD}), concat(LOADS, {OP_MOV}))},
        // Address operand shifted left by 4; an immediate is added first.
        {"mov r0, t49:0[r1.x]", 0,
         concat(concat(SETUP_TYPE4, {OP_SHL, OP_IADD}), concat(LOADS, {OP_MOV}))},
        {"mov r0, t49:0#3[r1.x]", 0,
         concat(concat(SETUP_TYPE4, {OP_IADD, OP_SHL, OP_IADD}), concat(LOADS, {OP_MOV}))},
        // Memory: index times the stride from the layout constants, plus the
        // first base.
        {"mov r0, t48:1", 0,
         concat(concat(SETUP_TYPE4, {OP_MOV, OP_CB_LOAD, OP_IMUL, OP_IADD}),
                concat(LOADS, {OP_MOV}))},
        // The second part is the offset inside the element.
        {"mov r0, t48:1&t48:2", 0,
         concat(concat(SETUP_TYPE4, {OP_MOV, OP_CB_LOAD, OP_IMUL, OP_MOV, OP_IADD, OP_IADD}),
                concat(LOADS, {OP_MOV}))},
        // Local memory of 16 m2-byte elements from the second base.
        {"mov r0, t51:3", 2,
         concat(concat(SETUP_TYPE4_M2, {OP_MOV, OP_IMUL, OP_IADD}), concat(LOADS, {OP_MOV}))},
        // The base is made once.
        {"mov r0, t49:1\nmov r1, t49:2", 0,
         concat(concat(concat(SETUP_TYPE4, {OP_MOV, OP_IADD}), concat(LOADS, {OP_MOV})),
                concat({OP_MOV, OP_IADD}, concat(LOADS, {OP_MOV})))},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.prepareProgram = [m2 = c.m2](IrProgram& p) {
            p.memoryLayout[1] = 1;
            p.memoryLayout[2] = m2;
        };
        ASSERT_EQ(h.translate(program(c.il, "type 4")), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        std::string problems;
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
    }
}

TEST(IlOperandKinds, ScratchAddressAndLoadedComponents) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, t49:2", "type 4")), 0);
    // Register 2 starts at byte 32.
    IrInstruction* offset = find(h, OP_MOV, 1);
    ASSERT_NE(offset, nullptr);
    ASSERT_NE(offset->operand(1).reg, nullptr);
    EXPECT_EQ(offset->operand(1).reg->declaration->literalValue(0), 32u);
    // The address adds the third base, the last instruction of the set-up.
    IrInstruction* address = find(h, OP_IADD, 2);
    EXPECT_EQ(address->operand(2).number, h.program->memoryBase[2]);
    // Each load writes one component of the result, which the move reads.
    const uint32_t masks[4] = {0x01010100u, 0x01010001u, 0x01000101u, 0x00010101u};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(find(h, OP_368, c)->operand(0).selector, masks[c]);
    IrInstruction* move = find(h, OP_MOV, 2);
    EXPECT_EQ(move->operand(1).number, find(h, OP_368)->operand(0).number);
    EXPECT_EQ(move->operand(0).number, 0);
}

// A target that names every memory layout word (program type 5).
class LayoutTarget : public RecordingFrontEndTarget {
public:
    int32_t memoryLayoutIndex(uint32_t pair) const override { return static_cast<int32_t>(pair); }
    int32_t memoryLayoutComponent(uint32_t pair) const override {
        return static_cast<int32_t>(pair % 4);
    }
};

TEST(IlOperandKinds, ProgramType5MemoryBases) {
    FrontEndHarness h;
    LayoutTarget layout;
    h.frontEndOverride = &layout;
    ASSERT_EQ(h.translate(program("mov r0, t49:1", "type 5")), 0);
    // Two bases, each a layout word plus SI0.z times another.
    const Ops setup = {OP_CB_LOAD, OP_IMUL, OP_CB_LOAD, OP_IADD,
                       OP_CB_LOAD, OP_IMUL, OP_CB_LOAD, OP_IADD};
    EXPECT_EQ(h.opcodes(), concat(concat(setup, {OP_MOV, OP_IADD}), concat(LOADS, {OP_MOV})))
        << h.dump();
    EXPECT_NE(h.program->memoryBase[0], 0);
    EXPECT_NE(h.program->memoryBase[2], 0);
    EXPECT_EQ(h.program->memoryBase[1], 0);
    IrInstruction* scale = find(h, OP_IMUL, 0);
    EXPECT_EQ(scale->operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
    EXPECT_EQ(scale->operand(1).selector, 0x02020202u) << "the z of SI 0";
    EXPECT_EQ(scale->operand(2).selector, 0x03030303u) << "component of pair 3";
}

// ---------------------------------------------------------------------------
// Two-part and indexed inputs

TEST(IlOperandKinds, TwoPartAndIndexedInputs) {
    struct Case {
        const char* il;
        Ops ir;
    };
    const Case cases[] = {
        // Neither part relative: a vertex fetch of element 2.
        {"mov r0, t33:1&t33:2", {OP_VFETCH, OP_MOV}},
        // The element by address operand (plus its immediate, in words).
        {"mov r0, t33:1&t33:0[r1.x]", {OP_SHL, OP_IADD, OP_VFETCH, OP_MOV}},
        {"mov r0, t33:1&t33:0#3[r1.x]", {OP_SHL, OP_IADD, OP_IADD, OP_VFETCH, OP_MOV}},
        // The slot by address operand: the vertex-index gather (made once in
        // the first block), then the TBI load and its move.
        {"mov r0, t33:0[r1.x]&t33:2", {OP_MOV, OP_128, OP_INDEX_LOAD, OP_MOV, OP_VFETCH, OP_MOV}},
        {"mov r0, t33:0[r1.x]&t33:0#1[r2.y]",
         {OP_MOV, OP_128, OP_INDEX_LOAD, OP_MOV, OP_IADD, OP_SHL, OP_IADD, OP_VFETCH, OP_MOV}},
        {"mov r0, t33:0[r1.x]&t33:2\nmov r1, t33:0[r1.y]&t33:3",
         {OP_MOV, OP_128, OP_INDEX_LOAD, OP_MOV, OP_VFETCH, OP_MOV, OP_INDEX_LOAD, OP_MOV,
          OP_VFETCH, OP_MOV}},
        // An input indexed by an address operand reads a TBI register.
        {"mov r0, t33:4[r1.y]", {OP_MOV, OP_INDEX_LOAD, OP_MOV}},
        {"mov r0, t33:4#2[r1.y]", {OP_IADD, OP_INDEX_LOAD, OP_MOV}},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        ASSERT_EQ(h.translate(program(c.il, "vs")), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        std::string problems;
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
    }
}

TEST(IlOperandKinds, TwoPartInputFields) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, t33:1&t33:2", "vs")), 0);
    IrInstruction* fetch = find(h, OP_VFETCH);
    EXPECT_EQ(fetch->perChannel[1], 2u) << "the element is the fetch's resource";
    EXPECT_EQ(fetch->perChannel[5], SWIZZLE_IDENTITY);
    EXPECT_EQ(fetch->operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
    EXPECT_EQ(fetch->operand(1).number, 0);
    EXPECT_EQ(find(h, OP_MOV)->operand(1).number, fetch->operand(0).number);

    // The indexed slot: physical register 2 holds the vertex index, reserved
    // and declared in ENTRY; the TBI register indexes from 2.
    FrontEndHarness r;
    ASSERT_EQ(r.translate(program("mov r0, t33:0[r1.x]&t33:2", "vs")), 0);
    EXPECT_FALSE(r.program->isPhysicalRegisterUnused(2));
    EXPECT_FALSE(r.program->isPhysicalRegisterAllocatable(2));
    EXPECT_TRUE(r.program->isPhysicalRegisterUnused(3));
    EXPECT_EQ(entryOpcodes(r).back(), OP_SPECIAL_DECL);
    IrInstruction* gather = find(r, OP_128);
    EXPECT_EQ(gather->operand(0).kind, static_cast<uint32_t>(REGTYPE_BLK));
    EXPECT_EQ(gather->srcCount, 1);
    EXPECT_EQ(gather->operand(1).kind, static_cast<uint32_t>(REGTYPE_P));
    EXPECT_EQ(gather->operand(1).number, 2);
    IrInstruction* index = find(r, OP_INDEX_LOAD);
    EXPECT_EQ(index->operand(0).kind, static_cast<uint32_t>(REGTYPE_TBI));
    EXPECT_EQ(index->operand(0).reg->companion, 2u);
    IrInstruction* move = find(r, OP_MOV, 1);
    EXPECT_EQ(move->srcCount, 2) << "the move reads the gather too";
    EXPECT_EQ(move->operand(2).kind, static_cast<uint32_t>(REGTYPE_BLK));

    // Cached reads: one declaration in ENTRY per (slot, element).
    FrontEndHarness c;
    c.programFlags = 0x20000;
    ASSERT_EQ(c.translate(program("mov r0, t33:1&t33:2\nadd r1, t33:1&t33:2, t33:1&t33:3", "vs")),
              0);
    EXPECT_EQ(c.opcodes(), (Ops{OP_MOV, OP_ADD_V}));
    uint32_t declarations = 0;
    for (IrInstruction* in : FrontEndHarness::instructionsOf(c.program->entry))
        declarations += in->opcode() == OP_VX_DECL;
    EXPECT_EQ(declarations, 2u);
    EXPECT_EQ(find(c, OP_MOV)->operand(1).number, find(c, OP_ADD_V)->operand(1).number);
}

TEST(IlOperandKinds, CachedTwoPartInputsByRunTimeElement) {
    // The element chosen at run time among the cached declarations: an
    // indexed read based at element 0's declaration of the slot, by the
    // element index plus the immediate. A later read of element 0 shares
    // the declaration.
    struct Case {
        const char* il;
        Ops ir;
    };
    const Case cases[] = {
        {"mov r0, t33:1&t33:0[r1.x]\nmov r1, t33:1&t33:0", {OP_LOAD, OP_MOV, OP_MOV}},
        {"mov r0, t33:1&t33:0#3[r1.y]\nmov r1, t33:1&t33:0", {OP_IADD, OP_LOAD, OP_MOV, OP_MOV}},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.programFlags = 0x200000;
        ASSERT_EQ(h.translate(program(c.il, "vs")), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        std::string problems;
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
        std::vector<IrInstruction*> declarations;
        for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry))
            if (in->opcode() == OP_VX_DECL) declarations.push_back(in);
        ASSERT_EQ(declarations.size(), 1u) << c.il;
        EXPECT_EQ(declarations[0]->perChannel[0], 0u) << "element 0";
        EXPECT_EQ(declarations[0]->perChannel[1], 1u) << "slot 1";
        IrInstruction* read = find(h, OP_LOAD);
        EXPECT_EQ(read->operand(1).number, declarations[0]->operand(0).number) << c.il;
        if (c.ir[0] == OP_IADD) {
            IrInstruction* add = find(h, OP_IADD);
            EXPECT_EQ(add->operand(1).selector, 0x01010101u) << "the address operand's y";
            EXPECT_EQ(literalOf(add->operand(2)), 3u);
            EXPECT_EQ(read->operand(2).number, add->operand(0).number);
        } else {
            EXPECT_EQ(read->operand(2).kind, static_cast<uint32_t>(REGTYPE_R));
            EXPECT_EQ(read->operand(2).number, 1);
        }
        EXPECT_EQ(find(h, OP_MOV, 1)->operand(1).number, declarations[0]->operand(0).number)
            << "the shared declaration";
        EXPECT_EQ(h.frontEndTarget.relativeInputFetches, (std::vector<uint32_t>{1}))
            << "the target is told once";
    }
}

TEST(IlOperandKinds, CachedTwoPartInputsShareOneGroupWhenTheTargetAsks) {
    // Slots 1 and 3 of element 2: one declaration each, or one for both.
    for (bool single : {false, true}) {
        FrontEndHarness h;
        h.programFlags = 0x20000;
        h.frontEndTarget.singleInputCache = single;
        ASSERT_EQ(h.translate(program("mov r0, t33:1&t33:2\nmov r1, t33:3&t33:2", "vs")), 0);
        uint32_t declarations = 0;
        for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry))
            declarations += in->opcode() == OP_VX_DECL;
        EXPECT_EQ(declarations, single ? 1u : 2u) << single;
        EXPECT_EQ(find(h, OP_MOV, 0)->operand(1).number == find(h, OP_MOV, 1)->operand(1).number,
                  single);
    }
}

TEST(IlOperandKinds, TwoPartInputOfTheInstanceElement) {
    // The element declared with usage 11 (outside vertex and pixel programs)
    // reads the instance number into its declared components after the
    // fetch.
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program(
                  "dcl_input_usage:11 t12:2\nmov r0, t33:1&t33:2\nmov r1, t33:1&t33:3", "type 4")),
              0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_VFETCH, OP_MOV, OP_MOV, OP_VFETCH, OP_MOV})) << h.dump();
    IrInstruction* instance = find(h, OP_MOV, 0);
    EXPECT_EQ(instance->operand(0).number, find(h, OP_VFETCH)->operand(0).number);
    EXPECT_EQ(instance->operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
    EXPECT_EQ(instance->operand(0).selector, WRITE_MASK_ALL) << "every component declared";

    // Vertex programs have no such element.
    FrontEndHarness v;
    ASSERT_EQ(v.translate(program("dcl_input_usage:11 t12:2\nmov r0, t33:1&t33:2", "vs")), 0);
    EXPECT_EQ(v.opcodes(), (Ops{OP_VFETCH, OP_MOV}));
}

TEST(IlOperandKinds, IndexedInputNeedsFreePhysicalRegisters) {
    FrontEndHarness h;
    h.prepareProgram = [](IrProgram& program) { program.markPhysicalRegisterUsedAndReserved(2); };
    EXPECT_EQ(h.translate(program("mov r0, t33:0[r1.x]&t33:2", "vs")),
              COMPILE_ERROR_SCRATCH_REGISTERS);
    h.host.releaseAll();
    EXPECT_EQ(h.host.outstanding, 0);
}

// ---------------------------------------------------------------------------
// Immediates and loop-indexed resources

TEST(IlOperandKinds, ImmediateNamesTheRegister) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, r#5\nmov r1, c#7.yyyy", "vs")), 0);
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV, OP_MOV}));
    EXPECT_EQ(find(h, OP_MOV, 0)->operand(1).number, 5);
    EXPECT_EQ(find(h, OP_MOV, 1)->operand(1).kind, static_cast<uint32_t>(REGTYPE_C));
    EXPECT_EQ(find(h, OP_MOV, 1)->operand(1).number, 7);
    EXPECT_EQ(find(h, OP_MOV, 1)->operand(1).selector, 0x01010101u);
}

TEST(IlOperandKinds, LoopIndexedResourceReadsTheLoopCounter) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop i0\nmov r0, t30:2[aL]\nendloop", "vs")), 0);
    LoopHeaderBlock* loop = nullptr;
    for (Block* b : h.blocks())
        if (b->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(b);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->counterAddressed, 1);
    IrInstruction* counter = FrontEndHarness::instructionsOf(loop).front();
    EXPECT_EQ(counter->opcode(), OP_127);
    EXPECT_EQ(counter->operand(0).kind, static_cast<uint32_t>(REGTYPE_TRI));
    IrInstruction* load = find(h, OP_LOAD);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->operand(1).kind, static_cast<uint32_t>(REGTYPE_SMB));
    EXPECT_EQ(load->operand(1).number, 2);
    EXPECT_EQ(load->operand(2).kind, static_cast<uint32_t>(REGTYPE_TRI));
    EXPECT_EQ(load->operand(2).number, counter->operand(0).number);
    EXPECT_EQ(h.program->relativeAddressing & 0x40, 0x40u);
    std::string problems;
    EXPECT_EQ(h.verify(&problems), 0) << problems << h.dump();
}

TEST(IlOperandKinds, NegatedAddressOperandNegatesTheScaledIndex) {
    // The address operand's negation applies to the index after its scaling
    // and offset: the shift and the addition read the address register as it
    // is, and the indexed read takes the negated result.
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, t38:2#3[-r1.x]", "vs")), 0);
    IrInstruction* shift = find(h, OP_SHL);
    IrInstruction* add = find(h, OP_IADD);
    IrInstruction* load = find(h, OP_LOAD);
    ASSERT_NE(shift, nullptr);
    ASSERT_NE(add, nullptr);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(shift->operand(1).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(shift->operand(1).number, 1);
    EXPECT_EQ(shift->operand(1).modifiers & OPERAND_NEGATE, 0u);
    EXPECT_EQ(add->operand(1).number, shift->operand(0).number);
    EXPECT_EQ(add->operand(1).modifiers & OPERAND_NEGATE, 0u);
    EXPECT_EQ(load->operand(2).number, add->operand(0).number);
    EXPECT_EQ(load->operand(2).modifiers & OPERAND_NEGATE, OPERAND_NEGATE) << h.dump();

    // Without scaling or offset the address register itself is read negated.
    FrontEndHarness p;
    ASSERT_EQ(p.translate(program("mov r0, t30:2[-r1.y]", "vs")), 0);
    IrInstruction* read = find(p, OP_LOAD);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->operand(2).number, 1);
    EXPECT_EQ(read->operand(2).selector, 0x01010101u);
    EXPECT_EQ(read->operand(2).modifiers & OPERAND_NEGATE, OPERAND_NEGATE) << p.dump();
}

// ---------------------------------------------------------------------------
// Destinations

LoopHeaderBlock* loopHeader(const FrontEndHarness& h) {
    for (Block* b : h.blocks())
        if (b->isLoopHeader()) return static_cast<LoopHeaderBlock*>(b);
    return nullptr;
}

TEST(IlOperandKinds, LoopIndexedOutputsWriteAnOliRegister) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("loop i0\nmov in2[aL].xy, r1\nendloop", "vs")), 0);
    IrInstruction* move = find(h, OP_MOV);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->operand(0).kind, static_cast<uint32_t>(REGTYPE_OLI));
    EXPECT_EQ(move->operand(0).selector, 0x01010000u);
    ASSERT_NE(move->operand(0).reg, nullptr);
    EXPECT_EQ(move->operand(0).reg->companion, 2u) << "indexes from IN 2";
    EXPECT_EQ(loopHeader(h)->counterAddressed, 1);
    EXPECT_EQ(h.program->indexedRegisterType, static_cast<uint32_t>(REGTYPE_IN));
    std::string problems;
    EXPECT_EQ(h.verify(&problems), 0) << problems << h.dump();

    // With an output shift the scaling move writes the OLI register and the
    // instruction a temporary.
    FrontEndHarness s;
    ASSERT_EQ(s.translate(program("loop i0\nmov in#4[aL]_x2, r1\nendloop", "vs")), 0);
    EXPECT_EQ(s.opcodes(), (Ops{OP_LOOP, OP_MOV, OP_MUL_V})) << s.dump();
    EXPECT_EQ(find(s, OP_MUL_V)->operand(0).kind, static_cast<uint32_t>(REGTYPE_OLI));
    EXPECT_EQ(find(s, OP_MUL_V)->operand(0).reg->companion, 4u) << "the immediate is the base";
    EXPECT_EQ(find(s, OP_MOV)->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
}

TEST(IlOperandKinds, IndexedOutputStores) {
    struct Case {
        const char* il;
        const char* header;
        Ops ir;
    };
    const Case cases[] = {
        // Vertex programs: the instruction writes output n, which a move
        // copies to the output the index selects.
        {"mov t34:3, r2", "vs", {OP_MOV}},
        {"mov t34:3[r1.y], r2", "vs", {OP_MOV, OP_MOV, OP_INDEX_LOAD, OP_MOV}},
        {"mov t34:3#2[r1.y], r2", "vs", {OP_MOV, OP_IADD, OP_INDEX_LOAD, OP_MOV}},
        {"mov r#3, r2", "vs", {OP_MOV}},
        // Local memory: components stored in pairs, a lone one alone.
        {"mov t34:2.xyw, r2", "type 4",
         concat(SETUP_TYPE4, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_372, OP_IADD, OP_371})},
        {"mov t34:0[r1.x], r2", "type 4",
         concat(SETUP_TYPE4, {OP_MOV, OP_SHL, OP_IADD, OP_IADD, OP_372, OP_IADD, OP_372})},
        {"mov t34:0#1[r1.x].z, r2", "type 4",
         concat(SETUP_TYPE4, {OP_MOV, OP_IADD, OP_SHL, OP_IADD, OP_IADD, OP_371})},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        ASSERT_EQ(h.translate(program(c.il, c.header)), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        std::string problems;
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
    }
}

TEST(IlOperandKinds, IndexedOutputStoreFields) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov t34:3[r1.y].xz, r2", "vs")), 0);
    // The instruction writes PIVO 3 (through the register that carries its
    // value to its export); a copy of that value goes to the output the
    // index selects.
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV, OP_MOV, OP_INDEX_LOAD, OP_MOV})) << h.dump();
    IrInstruction* write = find(h, OP_MOV, 0);
    IrInstruction* copy = find(h, OP_MOV, 2);
    EXPECT_EQ(copy->operand(0).kind, static_cast<uint32_t>(REGTYPE_ORI));
    EXPECT_EQ(copy->operand(0).selector, 0x01000100u);
    EXPECT_EQ(copy->operand(1).kind, write->operand(0).kind);
    EXPECT_EQ(copy->operand(1).number, write->operand(0).number);
    const std::vector<IrInstruction*> exits = FrontEndHarness::instructionsOf(h.program->exit);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]->operand(0).kind, static_cast<uint32_t>(REGTYPE_PIVO));
    EXPECT_EQ(exits[0]->operand(0).number, 3);
    EXPECT_EQ(exits[0]->operand(1).number, write->operand(0).number);
    EXPECT_EQ(copy->operand(2).kind, static_cast<uint32_t>(REGTYPE_TBI));
    EXPECT_EQ(copy->operand(2).number, find(h, OP_INDEX_LOAD)->operand(0).number);
    EXPECT_EQ(find(h, OP_MOV, 1)->operand(1).selector, 0x01010101u) << "the address operand's y";
    EXPECT_EQ(h.program->relativeAddressing & 0x20, 0x20u);

    FrontEndHarness l;
    ASSERT_EQ(l.translate(program("mov t34:2.yz, r2", "type 4")), 0);
    IrInstruction* pair = find(l, OP_372);
    EXPECT_EQ(pair->operand(0).kind, static_cast<uint32_t>(REGTYPE_LDS));
    EXPECT_EQ(pair->perChannel[9], 1u);
    EXPECT_EQ(pair->operand(2).selector, 0x01010101u);
    EXPECT_EQ(pair->operand(3).selector, 0x02020202u);
    EXPECT_EQ(pair->operand(2).number, find(l, OP_MOV, 1)->operand(0).number)
        << "the instruction's value";
}

std::vector<IrInstruction*> workList(const FrontEndHarness& h, int n) {
    std::vector<IrInstruction*> out;
    const IrList& list = h.program->workLists[n];
    for (IrListNode* node = list.first(); node != nullptr && !list.isEnd(node); node = node->next)
        out.push_back(IrInstruction::fromNode(node));
    return out;
}

TEST(IlOperandKinds, DeferredOutputsAreWrittenFromTheWorkingList) {
    // Program flag 0x100000: the instruction writes a fresh temporary and a
    // move on working list 0 writes the output from it, in both addressing
    // modes.
    struct Case {
        const char* il;
        Ops ir;
    };
    const Case cases[] = {
        {"mov t34:3.xz, r2", {OP_MOV}},
        {"mov t34:3#5.xz, r2", {OP_MOV}},
        {"mov t34:3[r1.y].xz, r2", {OP_MOV, OP_MOV, OP_INDEX_LOAD, OP_MOV}},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.programFlags = 0x100000;
        ASSERT_EQ(h.translate(program(c.il, "vs")), 0) << c.il;
        EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
        IrInstruction* write = find(h, OP_MOV, 0);
        EXPECT_EQ(write->operand(0).kind, static_cast<uint32_t>(REGTYPE_R)) << c.il;
        EXPECT_LT(write->operand(0).number, 0) << c.il << ": a compiler temporary";
        EXPECT_EQ(write->operand(0).selector, WRITE_MASK_ALL) << c.il;
        const std::vector<IrInstruction*> deferred = workList(h, 0);
        ASSERT_EQ(deferred.size(), 1u) << c.il;
        EXPECT_EQ(deferred[0]->opcode(), OP_MOV);
        EXPECT_EQ(deferred[0]->operand(0).selector, 0x01000100u) << c.il;
        EXPECT_EQ(deferred[0]->operand(1).number, write->operand(0).number) << c.il;
        // The move writes the value that the output's export reads.
        const std::vector<IrInstruction*> exits = FrontEndHarness::instructionsOf(h.program->exit);
        ASSERT_EQ(exits.size(), 1u) << c.il;
        EXPECT_EQ(exits[0]->operand(0).kind, static_cast<uint32_t>(REGTYPE_PIVO)) << c.il;
        EXPECT_EQ(exits[0]->operand(0).number,
                  std::string(c.il).find("#5") != std::string::npos ? 5 : 3)
            << c.il;
        EXPECT_EQ(exits[0]->operand(1).number, deferred[0]->operand(0).number) << c.il;
        for (int n = 1; n < 4; ++n) EXPECT_TRUE(h.program->workLists[n].empty());
        EXPECT_EQ(h.frontEndTarget.afterTranslationCalls, 1)
            << "the target's step after the translation";
        std::string problems;
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
    }
    // Destroying the program unlinks the deferred writes with its blocks.
    FrontEndHarness gone;
    gone.programFlags = 0x100000;
    ASSERT_EQ(gone.translate(program("mov t34:3, r2", "vs")), 0);
    IrInstruction* deferred = workList(gone, 0).at(0);
    gone.program->destroy();
    EXPECT_FALSE(deferred->isLinked());
    EXPECT_TRUE(gone.program->workLists[0].empty());

    // Without the flag nothing is deferred.
    FrontEndHarness plain;
    ASSERT_EQ(plain.translate(program("mov t34:3.xz, r2", "vs")), 0);
    EXPECT_TRUE(plain.program->workLists[0].empty());
    EXPECT_EQ(plain.frontEndTarget.afterTranslationCalls, 0);
    const std::vector<IrInstruction*> exits = FrontEndHarness::instructionsOf(plain.program->exit);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]->operand(1).number, find(plain, OP_MOV)->operand(0).number)
        << "the instruction writes the output";
}

TEST(IlOperandKinds, LocalStoresInsideAnInputRangeRecordTheirComponent) {
    // Memory modes 2 and 3: a store inside the first range that writes the
    // recorded component (y), or inside the second, hands the component and
    // its word offset from the range's start to an OP_367 record.
    const Ops record = {OP_MOV, OP_MOV, OP_ISUB, OP_LSHR, OP_IADD, OP_367};
    struct Case {
        const char* il;
        uint32_t mode;
        int32_t byteStart;  // -1: nothing recorded
        Ops stores;
    };
    const Case cases[] = {
        // Register 2 lies in the first range 1..3 and writes y.
        {"mov t34:2.xyw, r2", 2, 16, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_372, OP_IADD, OP_371}},
        {"mov t34:2.xyw, r2", 3, 16, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_372, OP_IADD, OP_371}},
        // z only: the recorded component is not written.
        {"mov t34:2.z, r2", 2, -1, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_371}},
        // Register 4 lies past the first range (one past its last register).
        {"mov t34:4.xyw, r2", 2, -1, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_372, OP_IADD, OP_371}},
        // Index 6 (the immediate of a relative store) lies in the second
        // range 5..7, whose start is taken less the slot offset 2.
        {"mov t34:0#6[r1.x].z, r2", 2, 16 * 3, {OP_MOV, OP_IADD, OP_SHL, OP_IADD, OP_IADD, OP_371}},
        {"mov t34:6.z, r2", 2, 16 * 3, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_371}},
        // Memory mode 1 and 0 keep no record.
        {"mov t34:2.xyw, r2", 0, -1, {OP_MOV, OP_MOV, OP_IADD, OP_IADD, OP_372, OP_IADD, OP_371}},
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        h.prepareProgram = [mode = c.mode](IrProgram& p) {
            p.memoryMode = mode;
            p.localStoreComponent = 1;
            p.localStoreSlotOffset = 2;
        };
        ASSERT_EQ(h.translate(program(std::string("op20 t17:1, t17:4\nop20 t5:5, t5:8\n") + c.il,
                                      "type 4")),
                  0)
            << c.il;
        const Ops expected =
            concat(SETUP_TYPE4, concat(c.stores, c.byteStart < 0 ? Ops{} : record));
        EXPECT_EQ(h.opcodes(), expected) << c.il << "\n" << h.dump();
        std::string problems;
        EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
        if (c.byteStart < 0) continue;
        const std::vector<IrInstruction*> all = h.instructions();
        const size_t at = SETUP_TYPE4.size() + c.stores.size();
        IrInstruction* value = all[SETUP_TYPE4.size()];
        IrInstruction* address = all[SETUP_TYPE4.size() + (c.stores[1] == OP_MOV ? 1 : 2)];
        IrInstruction* recorded = all[at];
        IrInstruction* start = all[at + 1];
        IrInstruction* difference = all[at + 2];
        IrInstruction* words = all[at + 3];
        IrInstruction* offset = all[at + 4];
        IrInstruction* store = all[at + 5];
        // t.y = the stored value's y; t.x = 16 times the range start.
        EXPECT_EQ(recorded->operand(0).selector, WRITE_MASK_Y) << c.il;
        EXPECT_EQ(recorded->operand(1).number, value->operand(0).number)
            << c.il << ": reads the stored value";
        EXPECT_EQ(recorded->operand(1).selector, 0x01010101u) << c.il;
        EXPECT_EQ(literalOf(start->operand(1)), static_cast<uint32_t>(c.byteStart)) << c.il;
        // (address - start) >> 2 + the fourth base.
        EXPECT_EQ(difference->operand(1).number, address->operand(0).number)
            << c.il << ": reads the store's address";
        EXPECT_EQ(difference->operand(2).number, start->operand(0).number);
        EXPECT_EQ(literalOf(words->operand(2)), 2u);
        EXPECT_EQ(offset->operand(2).number, h.program->memoryBase[3]) << c.il;
        EXPECT_EQ(store->operand(1).number, offset->operand(0).number);
        EXPECT_EQ(store->dstCount, 0);
        bool listed = false;
        for (uint32_t i = 0; i < h.program->outputList->size(); ++i)
            listed |= h.program->outputList->at(i) == store;
        EXPECT_TRUE(listed) << c.il << ": the record is an output";
    }
}

// ---------------------------------------------------------------------------
// Malformed operands of the special kinds

TEST(IlOperandKinds, MalformedOperandsFailWithTheirCodes) {
    struct Case {
        const char* il;
        const char* header;
        int code;
    };
    const Case cases[] = {
        {"mov r0, t49:1", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // no memory bases outside types 4 and 5
        {"mov r0, t48:1", "ps", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"mov r0, t51:1", "type 4", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // m2 = 0: no second base
        {"mov r0, t49:1", "type 5",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // the target names no layout words
        {"mov r0, t49:1[aL]", "type 4", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // loop index on scratch
        {"mov r0, t49:1[a0.x]", "type 4",
         COMPILE_ERROR_RELATIVE_ADDRESSING},  // address register on scratch
        {"mov r0, t49:1#4294967295", "type 4",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // byte address past 32 bits
        {"mov r0, t48:1&t48:2[aL]", "type 4",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // loop-indexed offset part
        {"mov r0, t33:1[aL]&t33:2", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // loop-indexed input slot
        {"mov r0, t33:1&t33:2[a0.x]", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // address register on the element
        {"mov r0, r1&r2", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // a second part on a plain operand
        {"mov r0, r#40000", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // immediate past the number field
        {"mov r0, t37:1[aL]", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // only type 30 indexes by loop counter
        {"mov r0, t30:1[a0.x]", "vs",
         COMPILE_ERROR_RELATIVE_ADDRESSING},  // address register on a resource
        {"mov r0, t37:1[a0.x]", "vs", COMPILE_ERROR_RELATIVE_ADDRESSING},
        {"mov r0, t38:1[a0.x]", "vs", COMPILE_ERROR_RELATIVE_ADDRESSING},
        {"mov r0, t54:0[a0.x]", "vs", COMPILE_ERROR_RELATIVE_ADDRESSING},
        {"mov r0, t33:0[r1.x]&t33:2", "vs", COMPILE_OK},  // (the well-formed variant)
        {"mov in0[aL], r1", "ps",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // loop-indexed outputs in pixel programs
        {"mov in0[a0.x], r1", "vs",
         COMPILE_ERROR_RELATIVE_ADDRESSING},  // an address register on an output
        {"mov r0[r1.x], r2", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // address operands on plain destinations
        {"mov t48:1, r2", "type 4", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // memory destinations
        {"mov t34:1[aL], r2", "vs", COMPILE_ERROR_UNSUPPORTED_OPCODE},  // loop-indexed type 34
        {"mov t34:1_x2, r2", "vs",
         COMPILE_ERROR_UNSUPPORTED_OPCODE},  // scaled and constant-filled stores
        {"mov t34:1.x0__, r2", "type 4", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"mov r#40000, r2", "vs", COMPILE_ERROR_UNSUPPORTED_OPCODE},
        {"mov t33:1#2, r2", "vs", COMPILE_OK},  // an input written by immediate
    };
    for (const Case& c : cases) {
        FrontEndHarness h;
        EXPECT_EQ(h.translate(program(c.il, c.header)), c.code) << c.il;
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0) << c.il;
    }
    // A destination of type 33 with its extra token (bit 25) names no store.
    std::vector<uint32_t> tokens = iltest::assembleIl(program("mov t33:1, r2", "vs"));
    ASSERT_EQ(tokens[3] >> 16, 33u);
    tokens[3] |= il::IL_OPERAND_SECOND_PART;
    tokens.insert(tokens.begin() + 4, 0u);
    FrontEndHarness extra;
    EXPECT_EQ(extra.translateTokens(tokens), COMPILE_ERROR_UNSUPPORTED_OPCODE);
    // A recorded component outside x-w names nothing to record.
    FrontEndHarness component;
    component.prepareProgram = [](IrProgram& p) {
        p.memoryMode = 2;
        p.localStoreComponent = 4;
    };
    EXPECT_EQ(component.translate(program("op20 t17:1, t17:4\nmov t34:2, r2", "type 4")),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
}

}  // namespace
