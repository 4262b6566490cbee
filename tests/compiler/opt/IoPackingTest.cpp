// Input and output register packing. The output packing runs at the end of
// value numbering under a test target that asks for it (the Varrow target
// never does): the exports the IR interpreter writes before and after must
// agree wherever the link records say a component went. The pixel input
// assignment runs on pixel programs after the SSA passes: its order,
// registers, bitmap, errors and the exact sequence of link records the
// target receives; the interpreter shows the program unchanged.
#include "compiler/opt/IoPacking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrVerifier.h"
#include "tests/compiler/opt/SsaBuild.h"

namespace zel::test {
namespace {

using structtest::SsaBuild;

// One addLinkRecord call, every argument.
struct LinkCall {
    int32_t reg, usageCode, registerNumber;
    uint32_t swizzle;
    int32_t flag0, flag3, flag2, flag1;
    uint32_t mask;
    int32_t usageRegister;
    std::array<uint8_t, 4> defaults;
    bool operator==(const LinkCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LinkCall& c) {
    return out << "(r" << c.reg << " usage " << c.usageCode << " number " << c.registerNumber
               << " swizzle " << std::hex << c.swizzle << std::dec << " flags " << c.flag0
               << c.flag3 << c.flag2 << c.flag1 << " mask " << c.mask << " usage register "
               << c.usageRegister << " defaults " << int(c.defaults[0]) << int(c.defaults[1])
               << int(c.defaults[2]) << int(c.defaults[3]) << ")";
}

// The front end's test target with the packing questions answered as a test
// sets them, recording the link records and the usage-102 list it gets.
class IoTarget : public FrontEndTestTarget {
public:
    bool packsOutputRegisters() const override { return packOutputs; }
    bool packsIncOutputRegisters() const override { return packInc; }
    bool keepsExportOrder() const override { return keepOrder; }
    bool assignsSpecialInputRegisters() const override { return ownSpecialRegisters; }
    int32_t specialInputRegisterSource() const override { return specialSource; }
    int32_t specialInputRegisterLimit() const override { return specialLimit; }
    int32_t generalRegisterCount() const override { return registerBudget; }
    bool isSpecialInputUsage(const IrInstruction&) const override { return fogIsSpecial; }
    void writeExportOrder(IrProgram&, IrPtrVector& list) const override {
        orderedLists.push_back(list.size());
    }
    void addLinkRecord(int32_t reg, int32_t usageCode, int32_t registerNumber, uint32_t swizzle,
                       int32_t flag0, int32_t flag3, int32_t flag2, int32_t flag1,
                       uint32_t componentMask, int32_t usageRegister,
                       const uint8_t defaultSwizzle[4], IrProgram&) const override {
        links.push_back(
            {reg,
             usageCode,
             registerNumber,
             swizzle,
             flag0,
             flag3,
             flag2,
             flag1,
             componentMask,
             usageRegister,
             {defaultSwizzle[0], defaultSwizzle[1], defaultSwizzle[2], defaultSwizzle[3]}});
    }

    bool packOutputs = false, packInc = false, keepOrder = false;
    bool ownSpecialRegisters = false, fogIsSpecial = false;
    int32_t specialSource = 0, specialLimit = 0, registerBudget = 64;
    mutable std::vector<LinkCall> links;
    mutable std::vector<uint32_t> orderedLists;
};

// An IL program built and taken through the SSA passes with `target` in
// place of the front end's own (its maps copied), `options` on top of the
// driver's walk options.
class IoBuild : public SsaBuild {
public:
    int buildWith(const std::string& text, const std::vector<int>& options = {}) {
        const int code = build(text);
        if (code != 0) return code;
        static_cast<FrontEndTestTarget&>(target) = h.target;
        valuetest::useVarrowProperties(target);
        h.ctx.target = &target;
        h.enabledOptions = structtest::DRIVER_WALK_OPTIONS;
        h.enabledOptions.insert(h.enabledOptions.end(), options.begin(), options.end());
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        try {
            runSsaPasses(*h.program, h.ctx);
            removeDeadInstructions(*h.program, h.ctx, false);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    // The compile error a pass ends with, 0 when it runs through.
    template <class Pass>
    int run(Pass pass) {
        try {
            pass(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    int verify() {
        int problems = 0;
        text = structtest::verifierText(program(), &problems);
        return problems;
    }
    IoTarget target;
    std::string text;
};

// An exported value: the four words and the written-components bits.
struct Exported {
    uint32_t words[4] = {};
    uint8_t written = 0;
    bool has(int c) const { return ((written >> c) & 1u) != 0; }
    bool operator==(const Exported& o) const {
        for (int c = 0; c < 4; ++c)
            if (has(c) && words[c] != o.words[c]) return false;
        return written == o.written;
    }
};
using Folded = std::map<std::pair<uint32_t, int32_t>, Exported>;

// The outputs of one run, the last write of each component per register.
Folded fold(const InterpreterResult& run) {
    Folded out;
    for (const InterpreterOutput& o : run.outputs) {
        Exported& v = out[{o.kind, o.number}];
        for (int c = 0; c < 4; ++c)
            if (o.value.has(c)) {
                v.words[c] = o.value.words[c];
                v.written |= static_cast<uint8_t>(1u << c);
            }
    }
    return out;
}

std::vector<IrInstruction*> inputDeclarations(IrProgram& program) {
    std::vector<IrInstruction*> out;
    Block* entry = program.entry;
    for (IrInstruction* d = entry->firstInstruction(); d != entry->endMarker();
         d = IrInstruction::fromNode(d->next))
        if (d->isLive() && d->category() == CATEGORY_INTERPOLATED_INPUT) out.push_back(d);
    return out;
}

std::vector<IrInstruction*> exportsOf(IrProgram& program) {
    std::vector<IrInstruction*> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && isExport(*in)) out.push_back(in);
    return out;
}

// The words input declaration `d` reads on row `row`: distinct per
// declaration, with signed zeros, infinities, NaN and denormals.
void inputWords(const IrInstruction* d, size_t row, uint32_t w[4]) {
    static const float VALUES[] = {1.5f,
                                   -0.0f,
                                   structtest::inf(),
                                   structtest::nan(),
                                   structtest::denormal(),
                                   0.0f,
                                   -structtest::inf(),
                                   7.25f};
    for (uint32_t c = 0; c < 4; ++c)
        w[c] = structtest::bits(VALUES[(row + c + d->id) % 8]) ^ (d->id << 4);
}

// Runs the program on every row with each input declaration reading its
// row words under its current destination name.
std::vector<Folded> runInputs(IoBuild& b, const std::vector<IrInstruction*>& declarations) {
    std::vector<Folded> out;
    for (size_t row = 0; row < 7; ++row) {
        IrInterpreter interpreter(b.h.ctx);
        for (const IrInstruction* d : declarations) {
            uint32_t w[4];
            inputWords(d, row, w);
            interpreter.setInput(d->operand(0).kind, d->operand(0).number, w);
        }
        const InterpreterResult run = interpreter.run(b.program());
        EXPECT_TRUE(run.ok) << run.error << "\n" << b.h.dump();
        EXPECT_TRUE(run.undefinedReads.empty()) << structtest::lines(run.undefinedReads);
        out.push_back(fold(run));
    }
    return out;
}

// Runs with the constant inputs of the structural tests, one fold per row.
std::vector<Folded> runConstants(IoBuild& b) {
    std::vector<Folded> out;
    for (const structtest::InputRow& row : structtest::inputTable()) {
        const InterpreterResult run = structtest::runRow(b.h, row);
        EXPECT_TRUE(run.ok) << run.error << "\n" << b.h.dump();
        out.push_back(fold(run));
    }
    return out;
}

const OutputLinkRecord* linkRecord(IrProgram& program, int32_t initialRegister, int component) {
    if (program.outputLinkRecords == nullptr) return nullptr;
    for (void* p : *program.outputLinkRecords) {
        auto* r = static_cast<const OutputLinkRecord*>(p);
        if (r->initialRegister == initialRegister && r->initialComponent == component) return r;
    }
    return nullptr;
}

// Every exported component of `kind` before packing is, word for word, the
// component its link record names after packing.
void expectRecordsFollowValues(IoBuild& packed, const std::vector<Folded>& before,
                               const std::vector<Folded>& after, uint32_t kind) {
    ASSERT_NE(packed.program().outputLinkRecords, nullptr);
    for (size_t row = 0; row < before.size(); ++row)
        for (const auto& [key, value] : before[row]) {
            if (key.first != kind) continue;
            for (int c = 0; c < 4; ++c) {
                if (!value.has(c)) continue;
                const OutputLinkRecord* r = linkRecord(packed.program(), key.second, c);
                ASSERT_NE(r, nullptr) << "no record of " << key.second << "." << c;
                auto moved = after[row].find({kind, r->currentRegister});
                ASSERT_NE(moved, after[row].end()) << "register " << r->currentRegister;
                ASSERT_TRUE(moved->second.has(r->currentComponent));
                EXPECT_EQ(moved->second.words[r->currentComponent], value.words[c])
                    << "row " << row << ": " << key.second << "." << c << " -> "
                    << r->currentRegister << "." << r->currentComponent;
            }
        }
}

// Output packing -------------------------------------------------------------------

struct PackCase {
    const char* name;
    const char* il;
    bool keepOrder;
    // After packing: the register and write mask of each texture export,
    // in EXIT's order.
    std::vector<std::pair<int32_t, uint32_t>> exports;
    int32_t removed;  // exports removed as covered by another
    // Link records: initial register and component -> current ones.
    std::vector<std::array<int32_t, 4>> moves;
};

constexpr uint32_t XY = 0x01010000u, ZW = 0x00000101u, XYZ = 0x01000000u, Z = 0x01000101u,
                   W = 0x00010101u;

const PackCase PACK_CASES[] = {
    {"xy and zw with four values share one register",
     "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov intex0.xy, r1.xy\nmov "
     "intex1.zw, "
     "r2.xyxy\nend\n",
     false,
     {{0, XY}, {0, ZW}},
     0,
     {{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 2, 0, 2}, {1, 3, 0, 3}}},
    {"an export whose values another holds is removed",
     "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov intex0.xyz, "
     "r1.xyz\nmov intex1.xy, "
     "r1.yx\nend\n",
     false,
     {{0, XYZ}},
     1,
     {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 2, 0, 2}, {1, 0, 0, 1}, {1, 1, 0, 0}}},
    {"a repeated value keeps one lane",
     "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov intex0.xy, r1.xx\nmov "
     "intex1.xy, "
     "r1.yz\nend\n",
     false,
     {{1, XY}, {1, Z}},
     0,
     {{0, 0, 1, 2}, {0, 1, 1, 2}, {1, 0, 1, 0}, {1, 1, 1, 1}}},
    {"kept order: the smallest register gives its values to free lanes",
     "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nmul r2, c1, c2\nadd r3, c0, c3\n"
     "mov intex0.xyz, r1.xyz\nmov intex1.xyz, r2.xyz\nmov intex2.xy, r3.xy\nend\n",
     true,
     {{0, XYZ}, {1, XYZ}, {0, W}, {1, W}},
     0,
     {{0, 0, 0, 0}, {1, 2, 1, 2}, {2, 0, 0, 3}, {2, 1, 1, 3}}},
};

class OutputPacking : public ::testing::TestWithParam<PackCase> {};

TEST_P(OutputPacking, RecordsFollowEveryMovedValue) {
    const PackCase& c = GetParam();
    IoBuild before;
    ASSERT_EQ(before.buildWith(c.il), 0) << before.h.abortReason;
    IoBuild packed;
    packed.target.packOutputs = true;
    packed.target.keepOrder = c.keepOrder;
    ASSERT_EQ(packed.buildWith(c.il, {76}), 0) << packed.h.abortReason;
    EXPECT_EQ(packed.verify(), 0) << packed.text << packed.h.dump();

    std::vector<std::pair<int32_t, uint32_t>> exports;
    for (IrInstruction* e : exportsOf(packed.program()))
        if (e->perChannel[4] == REGTYPE_INTEX)
            exports.push_back({e->operand(0).number, e->operand(0).selector});
    EXPECT_EQ(exports, c.exports) << packed.h.dump();
    EXPECT_EQ(packed.program().removedExportCount, c.removed);
    for (const auto& m : c.moves) {
        const OutputLinkRecord* r = linkRecord(packed.program(), m[0], m[1]);
        ASSERT_NE(r, nullptr) << m[0] << "." << m[1];
        EXPECT_EQ(r->currentRegister, m[2]) << m[0] << "." << m[1];
        EXPECT_EQ(r->currentComponent, m[3]) << m[0] << "." << m[1];
        EXPECT_EQ(r->ioClass, IO_CLASS_TEXTURE);
    }
    expectRecordsFollowValues(packed, runConstants(before), runConstants(packed), REGTYPE_INTEX);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputPacking, ::testing::ValuesIn(PACK_CASES),
                         [](const auto& test) {
                             std::string name;
                             for (const char* p = test.param.name; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Without option 76, without the target's question, or with a register
// number past the twelve slots, nothing moves: the exports keep their
// registers and masks and the link records stay where they started.
TEST(OutputPackingLimits, NothingMovesOutsideTheLimits) {
    struct Case {
        const char* name;
        const char* il;
        bool ask;
        std::vector<int> options;
    };
    const Case cases[] = {
        {"option 76 off",
         "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov intex0.xy, "
         "r1.xy\nmov intex1.zw, "
         "r2.xyxy\nend\n",
         true,
         {}},
        {"target does not pack",
         "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov intex0.xy, "
         "r1.xy\nmov intex1.zw, "
         "r2.xyxy\nend\n",
         false,
         {76}},
        {"register 12",
         "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov intex0.xy, "
         "r1.xy\nmov intex12.zw, "
         "r2.xyxy\nend\n",
         true,
         {76}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoBuild plain;
        ASSERT_EQ(plain.buildWith(c.il), 0);
        IoBuild b;
        b.target.packOutputs = c.ask;
        ASSERT_EQ(b.buildWith(c.il, c.options), 0) << b.h.abortReason;
        const std::vector<IrInstruction*> expected = exportsOf(plain.program());
        const std::vector<IrInstruction*> got = exportsOf(b.program());
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->operand(0).number, expected[i]->operand(0).number) << i;
            EXPECT_EQ(got[i]->operand(0).selector, expected[i]->operand(0).selector) << i;
        }
        EXPECT_EQ(b.program().removedExportCount, 0);
        if (b.program().outputLinkRecords != nullptr)
            for (void* p : *b.program().outputLinkRecords) {
                auto* r = static_cast<const OutputLinkRecord*>(p);
                EXPECT_EQ(r->currentRegister, r->initialRegister);
                EXPECT_EQ(r->currentComponent, r->initialComponent);
            }
        EXPECT_EQ(runConstants(b), runConstants(plain));
    }
}

// The colour exports are numbered 0, 1, ... in list order, their records
// with them; with the INC class packed too, two half-used colour registers
// share one.
TEST(OutputPackingColours, RenumberedThenPacked) {
    const char* il =
        "vs\ndcl_vinput:0 v0\nmov ep0, c0\nmul r1, v0, v0\nadd r2, v0, v0\nmov dcol1.xy, "
        "r1.xy\nmov scol1.zw, "
        "r2.xyxy\nend\n";
    IoBuild before;
    ASSERT_EQ(before.buildWith(il), 0);
    IoBuild renumbered;
    renumbered.target.packOutputs = true;
    ASSERT_EQ(renumbered.buildWith(il), 0);
    std::vector<std::pair<uint32_t, int32_t>> names;
    for (IrInstruction* e : exportsOf(renumbered.program()))
        if (isIncExport(*e)) names.push_back({e->perChannel[4], e->operand(0).number});
    const std::vector<std::pair<uint32_t, int32_t>> expected = {{REGTYPE_INC0, 0},
                                                                {REGTYPE_INC1, 1}};
    EXPECT_EQ(names, expected);
    for (void* p : *renumbered.program().outputLinkRecords) {
        auto* r = static_cast<const OutputLinkRecord*>(p);
        if (r->ioClass != IO_CLASS_COLOUR) continue;
        EXPECT_EQ(r->initialRegister, r->initialComponent < 2 ? 0 : 1);
        EXPECT_EQ(r->currentRegister, r->initialRegister);
    }
    const std::vector<Folded> a = runConstants(before), b = runConstants(renumbered);
    for (size_t row = 0; row < a.size(); ++row) {
        EXPECT_EQ(a[row].at({REGTYPE_INC0, 1}), b[row].at({REGTYPE_INC0, 0}));
        EXPECT_EQ(a[row].at({REGTYPE_INC1, 1}), b[row].at({REGTYPE_INC1, 1}));
    }

    IoBuild packed;
    packed.target.packOutputs = true;
    packed.target.packInc = true;
    ASSERT_EQ(packed.buildWith(il), 0);
    EXPECT_EQ(packed.verify(), 0) << packed.text;
    for (IrInstruction* e : exportsOf(packed.program()))
        if (isIncExport(*e)) {
            EXPECT_EQ(e->operand(0).number, 0) << packed.h.dump();
        }
    for (void* p : *packed.program().outputLinkRecords) {
        auto* r = static_cast<const OutputLinkRecord*>(p);
        if (r->ioClass == IO_CLASS_COLOUR) {
            EXPECT_EQ(r->currentRegister, 0);
        }
    }
}

TEST(IoPackingPredicates, ClassesAndCodes) {
    EXPECT_EQ(ioEntryClass(REGTYPE_INFOG), IO_CLASS_FOG);
    EXPECT_EQ(ioEntryClass(REGTYPE_INTEX), IO_CLASS_TEXTURE);
    EXPECT_EQ(ioEntryClass(REGTYPE_INC0), IO_CLASS_COLOUR);
    EXPECT_EQ(ioEntryClass(REGTYPE_INC1), IO_CLASS_COLOUR);
    EXPECT_EQ(ioEntryClass(REGTYPE_EP), IO_CLASS_GENERAL);
    const int32_t codes[][3] = {{REGTYPE_INC0, 0, 0}, {REGTYPE_INC0, 1, 2}, {REGTYPE_INC1, 0, 1},
                                {REGTYPE_INC1, 1, 3}, {REGTYPE_INC1, 2, 2}, {REGTYPE_INTEX, 1, 1}};
    for (const auto& c : codes)
        EXPECT_EQ(incRegisterCode(static_cast<uint32_t>(c[0]), c[1]), c[2]) << c[0] << " " << c[1];
}

// Pixel input registers -----------------------------------------------------------

// The inputs in their assignment order and the registers they took.
struct Assigned {
    std::vector<uint32_t> kinds;
    std::vector<int32_t> registers;
};

Assigned assignedRegisters(IrProgram& program) {
    std::vector<std::pair<int32_t, uint32_t>> byRegister;
    for (IrInstruction* d : inputDeclarations(program)) {
        EXPECT_NE(d->flags[0] & INSTR_FIXED_POSITION, 0u);
        EXPECT_EQ(d->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
        byRegister.push_back({d->operand(0).number, d->perChannel[4]});
    }
    std::sort(byRegister.begin(), byRegister.end());
    Assigned out;
    for (const auto& [r, kind] : byRegister) {
        out.kinds.push_back(kind);
        out.registers.push_back(r);
    }
    return out;
}

// Every other input first, in declaration order, then the fog (27), the
// primitive (39) and the AP (20) inputs; each pinned at the lowest free
// register, the bitmap and highest register with them; the program means
// what it meant.
TEST(PixelInputs, OthersFirstThenFogPrimitiveAndAp) {
    IoBuild b;
    ASSERT_EQ(b.buildWith("ps\nadd r0, t7:0, infog0\nadd r0, r0, in0\nadd r0, r0, t23:0\n"
                          "add r0, r0, dcol1\nadd ec0, r0, intex2\nend\n"),
              0)
        << b.h.abortReason;
    const std::vector<IrInstruction*> declarations = inputDeclarations(b.program());
    const std::vector<Folded> before = runInputs(b, declarations);
    ASSERT_EQ(b.run(assignPixelInputRegisters), 0) << b.h.abortReason;
    const Assigned a = assignedRegisters(b.program());
    const std::vector<uint32_t> kinds = {REGTYPE_IN,    REGTYPE_INC0,  REGTYPE_INTEX,
                                         REGTYPE_INFOG, REGTYPE_PRIMC, REGTYPE_AP};
    EXPECT_EQ(a.kinds, kinds);
    EXPECT_EQ(a.registers, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(b.program().highestPixelInputPosition, 5);
    EXPECT_EQ(b.program().pixelInputMask, 0x3Fu);
    for (int32_t r = 0; r < 6; ++r) EXPECT_FALSE(b.program().isPhysicalRegisterUnused(r)) << r;
    EXPECT_TRUE(b.program().isPhysicalRegisterUnused(6));
    EXPECT_EQ(b.verify(), 0) << b.text;
    EXPECT_EQ(runInputs(b, declarations), before);
    EXPECT_TRUE(b.target.links.empty()) << "inputs that import no component are not linked";
    EXPECT_TRUE(b.target.orderedLists.empty());
}

// A fixed R input keeps its register; the others take the lowest
// allocatable unused registers from a cursor that only moves forward.
TEST(PixelInputs, FixedInputKeepsItsRegister) {
    IoBuild b;
    ASSERT_EQ(b.buildWith("ps\ndcl_input_usage t12:2\nadd r0, in0, t12:2\nadd r0, r0, in1\n"
                          "add ec0, r0, in2\nend\n"),
              0)
        << b.h.abortReason;
    const std::vector<IrInstruction*> declarations = inputDeclarations(b.program());
    const std::vector<Folded> before = runInputs(b, declarations);
    // Register 0 is not allocatable: the first free input takes 1, the next
    // passes the fixed 2.
    b.program().allocatableRegisters->reset(0);
    ASSERT_EQ(b.run(assignPixelInputRegisters), 0) << b.h.abortReason;
    std::map<uint32_t, int32_t> byKind;
    std::vector<int32_t> inRegisters;
    for (IrInstruction* d : inputDeclarations(b.program())) {
        if (d->perChannel[4] == REGTYPE_PIVO) byKind[REGTYPE_PIVO] = d->operand(0).number;
        if (d->perChannel[4] == REGTYPE_IN) inRegisters.push_back(d->operand(0).number);
    }
    EXPECT_EQ(byKind[REGTYPE_PIVO], 2);
    std::sort(inRegisters.begin(), inRegisters.end());
    EXPECT_EQ(inRegisters, (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(b.program().pixelInputMask, 0x1Eu);
    EXPECT_EQ(b.program().highestPixelInputPosition, 4);
    EXPECT_EQ(runInputs(b, declarations), before);
}

// The exact link records of the special inputs, in assignment order: the
// register, the usage code, the semantic (colours numbered as the vertex
// side numbers them), the declaration's swizzle, interpolation bits 0, 3,
// 2 and 1, the component mask, the usage register (an input with usage
// kind 41 takes its register) and the import defaults. The fog input is
// linked when the target says it is special.
TEST(PixelInputs, LinkRecordsInAssignmentOrder) {
    IoBuild b;
    b.target.fogIsSpecial = true;
    ASSERT_EQ(b.buildWith("ps\ndcl_input_usage:67 t12:1, e31=0x6FF\ndcl_input:0x1FF in0\n"
                          "dcl_input:0x1FF infog0\ndcl_input:0x1FF dcol0\n"
                          "dcl_input:0x1FF dcol1\ndcl_input:0x1FF scol0\n"
                          "dcl_input:0x1FF scol1\ndcl_input:0x5F intex1\n"
                          "add r0, t12:1, in0\nadd r0, r0, infog0\nadd r0, r0, dcol0\n"
                          "add r0, r0, dcol1\nadd r0, r0, scol0\nadd r0, r0, scol1\n"
                          "add ec0, r0, intex1\nend\n"),
              0)
        << b.h.abortReason;
    ASSERT_EQ(b.run(assignPixelInputRegisters), 0) << b.h.abortReason;
    const std::array<uint8_t, 4> plain = {4, 4, 4, 4}, zeroW = {4, 4, 5, 5};
    const std::vector<LinkCall> expected = {
        {1, 3, 2, SWIZZLE_IDENTITY, 1, 1, 1, 0, 0xF, 1, plain},  // t12:1 at its position
        {0, 6, 0, SWIZZLE_IDENTITY, 1, 0, 0, 0, 0xF, 0, plain},  // in0
        {2, 2, 0, SWIZZLE_IDENTITY, 1, 0, 0, 0, 0xF, 0, plain},  // dcol0
        {3, 2, 2, SWIZZLE_IDENTITY, 1, 0, 0, 0, 0xF, 1, plain},  // dcol1
        {4, 2, 1, SWIZZLE_IDENTITY, 1, 0, 0, 0, 0xF, 0, plain},  // scol0
        {5, 2, 3, SWIZZLE_IDENTITY, 1, 0, 0, 0, 0xF, 1, plain},  // scol1
        {6, 6, 1, SWIZZLE_IDENTITY, 0, 0, 0, 0, 0xF, 1, zeroW},  // intex1
        {7, 4, 0, SWIZZLE_IDENTITY, 1, 0, 0, 0, 0xF, 0, plain},  // infog0, last
    };
    EXPECT_EQ(b.target.links, expected) << b.h.dump();
    EXPECT_EQ(b.program().highestPixelInputPosition, 7);
}

// Components of one declaration that import different (usage, number)
// pairs form groups; a component that imports nothing is not linked.
TEST(PixelInputs, ComponentGroups) {
    IoBuild b;
    ASSERT_EQ(b.buildWith("ps\ndcl_input:0x1FF in0\nmov ec0, in0\nend\n"), 0) << b.h.abortReason;
    IrInstruction* d = inputDeclarations(b.program()).at(0);
    d->setComponentImport(0, 3, 6, 4);
    d->setComponentImport(1, 3, 7, 4);
    d->setComponentImport(2, 3, 6, 4);
    d->setComponentImport(3, 0, 6, 4);
    ASSERT_EQ(b.run(assignPixelInputRegisters), 0);
    ASSERT_EQ(b.target.links.size(), 2u);
    EXPECT_EQ(b.target.links[0].mask, 0x5u);
    EXPECT_EQ(b.target.links[0].usageCode, 6);
    EXPECT_EQ(b.target.links[0].registerNumber, 4);
    EXPECT_EQ(b.target.links[1].mask, 0x2u);
    EXPECT_EQ(b.target.links[1].usageCode, 2);
    EXPECT_EQ(b.target.links[1].registerNumber, 0) << "a colour usage takes the colour semantic";
}

// Errors: no register below the budget, a fixed register past it or
// negative (error 20); a special input at or past the target's limit, or
// without a register to take (error 1); more inputs than the ordered list
// holds (error 1). The bitmap never takes a bit for a failed input.
TEST(PixelInputs, Errors) {
    struct Case {
        const char* name;
        const char* il;
        std::function<void(IoBuild&)> setUp;
        int code;
    };
    const char* three = "ps\nadd r0, in0, in1\nadd ec0, r0, in2\nend\n";
    const Case cases[] = {
        {"budget of two", three, [](IoBuild& b) { b.target.registerBudget = 2; },
         COMPILE_ERROR_SCRATCH_REGISTERS},
        {"fixed past the budget", "ps\ndcl_input_usage t12:2\nadd ec0, in0, t12:2\nend\n",
         [](IoBuild& b) { b.target.registerBudget = 2; }, COMPILE_ERROR_SCRATCH_REGISTERS},
        {"fixed negative", three,
         [](IoBuild& b) {
             IrInstruction* d = inputDeclarations(b.program()).at(0);
             d->flags[0] |= INSTR_FIXED_POSITION;
             d->operand(0).number = -1;
         },
         COMPILE_ERROR_SCRATCH_REGISTERS},
        {"special past the limit", three,
         [](IoBuild& b) {
             b.target.ownSpecialRegisters = true;
             b.target.specialLimit = 2;
         },
         COMPILE_ERROR_TARGET_COUNT_LIMIT},
        {"special without an imported component", three,
         [](IoBuild& b) {
             b.target.ownSpecialRegisters = true;
             b.target.specialSource = 1;
             b.target.specialLimit = 8;
         },
         COMPILE_ERROR_TARGET_COUNT_LIMIT},
        {"thirty-six inputs", "ps\nmov ec0, in0\nend\n",
         [](IoBuild& b) {
             IrInstruction* d = inputDeclarations(b.program()).at(0);
             for (int i = 0; i < MAX_ORDERED_INPUTS; ++i) {
                 IrInstruction* copy = IrInstruction::clone(*d, b.h.ctx, false);
                 copy->flags[0] |= INSTR_LIVE;
                 b.program().entry->insertDeclaration(copy);
             }
         },
         COMPILE_ERROR_TARGET_COUNT_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoBuild b;
        ASSERT_EQ(b.buildWith(c.il), 0) << b.h.abortReason;
        const uint32_t mask = b.program().pixelInputMask;
        c.setUp(b);
        EXPECT_EQ(b.run(assignPixelInputRegisters), c.code);
        if (std::string(c.name) == "fixed negative") {
            EXPECT_EQ(b.program().pixelInputMask, mask);
        }
    }
}

// Special inputs with registers of their own: from a counter, or from the
// first imported component's register number; their names take kind 101.
TEST(PixelInputs, SpecialInputsTakeTheirOwnRegisters) {
    for (int32_t source : {0, 1}) {
        SCOPED_TRACE(source);
        IoBuild b;
        b.target.ownSpecialRegisters = true;
        b.target.specialSource = source;
        b.target.specialLimit = 8;
        ASSERT_EQ(b.buildWith("ps\ndcl_input:0x1FF in5\ndcl_input:0x1FF in3\n"
                              "add ec0, in5, in3\nend\n"),
                  0);
        ASSERT_EQ(b.run(assignPixelInputRegisters), 0) << b.h.abortReason;
        std::vector<int32_t> registers;
        for (IrInstruction* d : inputDeclarations(b.program())) {
            EXPECT_EQ(d->operand(0).kind, 101u);
            registers.push_back(d->operand(0).number);
        }
        EXPECT_EQ(registers,
                  source == 0 ? (std::vector<int32_t>{0, 1}) : (std::vector<int32_t>{5, 3}));
        ASSERT_EQ(b.target.links.size(), 2u);
        EXPECT_EQ(b.target.links[0].reg, registers[0]);
        EXPECT_EQ(b.target.links[1].reg, registers[1]);
    }
}

// Usage-102 inputs go to the target in one list and take no register here.
TEST(PixelInputs, BarycentricInputsGoToTheTarget) {
    IoBuild b;
    ASSERT_EQ(b.buildWith("ps\nadd ec0, in0, in1\nend\n"), 0);
    inputDeclarations(b.program()).at(1)->perChannel[4] = REGTYPE_BARY_COORD;
    ASSERT_EQ(b.run(assignPixelInputRegisters), 0);
    EXPECT_EQ(b.target.orderedLists, std::vector<uint32_t>{1});
    EXPECT_EQ(b.program().pixelInputMask, 0x1u);
}

// Partial inputs ------------------------------------------------------------------

// Two texture-coordinate inputs that write xy and z share one declaration;
// each becomes a move from it reading its own components.
TEST(PartialInputs, TwoPartialInputsShareOneDeclaration) {
    IoBuild b;
    ASSERT_EQ(b.buildWith("ps\nmul r0, intex1.xyxy, intex2.zzzz\nmov ec0, r0\nend\n", {67}), 0);
    std::vector<IrInstruction*> declarations = inputDeclarations(b.program());
    ASSERT_EQ(declarations.size(), 2u);
    declarations[0]->operand(0).selector = XY;
    declarations[1]->operand(0).selector = 0x01000101u;  // z
    const uint32_t usage = declarations[1]->componentUsage(2);
    const uint32_t number = declarations[1]->componentRegisterNumber(2);
    std::vector<Folded> before;
    std::vector<std::array<uint32_t, 4>> a, c;
    for (size_t row = 0; row < 7; ++row) {
        uint32_t w[4];
        inputWords(declarations[0], row, w);
        a.push_back({w[0], w[1], w[2], w[3]});
        inputWords(declarations[1], row, w);
        c.push_back({w[0], w[1], w[2], w[3]});
    }
    before = runInputs(b, declarations);
    ASSERT_EQ(b.run(mergePartialInputs), 0);
    const std::vector<IrInstruction*> after = inputDeclarations(b.program());
    ASSERT_EQ(after.size(), 1u) << b.h.dump();
    IrInstruction* shared = after[0];
    EXPECT_EQ(shared->operand(0).selector, 0x01000000u);
    EXPECT_EQ(shared->componentUsage(2), usage);
    EXPECT_EQ(shared->componentRegisterNumber(2), number);
    EXPECT_EQ(shared->componentImportMode(2), 3u);
    EXPECT_EQ(shared->useCountRaw - b.program().useCountBase, 2) << "read by the two moves";
    EXPECT_EQ(selectorByte(shared->operand(1).selector, 2), 2);
    for (IrInstruction* d : declarations) {
        EXPECT_EQ(d->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(d->operand(1).definition, shared);
    }
    EXPECT_EQ(b.verify(), 0) << b.text;
    for (size_t row = 0; row < 7; ++row) {
        IrInterpreter interpreter(b.h.ctx);
        const uint32_t w[4] = {a[row][0], a[row][1], c[row][2], 0};
        interpreter.setInput(shared->operand(0).kind, shared->operand(0).number, w);
        const InterpreterResult run = interpreter.run(b.program());
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_EQ(fold(run), before[row]) << row << "\n" << b.h.dump();
    }
}

}  // namespace
}  // namespace zel::test
