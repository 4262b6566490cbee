// The Varrow target's link records of exports (slots 168 and 169), the
// hardware program words (slots 41 and 42), texture samples and input
// definitions (slots 47 and 48), the combining hooks (slots 58 and 59), the
// post-allocation if-inversion (slot 60, IfHeaderBlock::invert), and the
// link tables and output record they feed (slots 50, 210, 211 and 79).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/IrTargetView.h"
#include "compiler/backend/ProgramRecords.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/il/il.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "tests/compiler/backend/TargetTestHost.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/ir/IrTestSupport.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tools/irinterp/IrInterpreter.h"

namespace zel {
namespace {

using test::bitsOf;

template <class F>
int32_t abortCode(F&& f) {
    try {
        f();
    } catch (const TargetAbort& abort) {
        return abort.code;
    } catch (const IrAbort& abort) {
        return abort.code;
    }
    return 0;
}

std::vector<uint8_t> selects(const LinkSlotRecord& r) {
    return std::vector<uint8_t>(r.componentSelect, r.componentSelect + 4);
}

// ---------------------------------------------------------------------------
// A Varrow target over a program of the test context: the IR asks the same
// target through its IR view.

struct RecordsFixture : ::testing::Test {
    RecordsFixture() : holder(host), view(*holder.current()) {
        t.ctx.target = &view;
        host.context = &t.ctx;
        target = holder.current();
        selectTargetForShaderType(0, holder, host);
        program = IrProgram::create(t.ctx, 0, true);
        target->beginCompile(nullptr);
    }
    ~RecordsFixture() override { holder.releaseTargets(); }

    // An export in EXIT of output register (kind, number) writing `mask`,
    // component c of usage usages[c].first with register number
    // usages[c].second.
    IrInstruction* addExport(uint32_t kind, int32_t number, uint32_t mask,
                             std::vector<std::pair<uint32_t, uint32_t>> usages) {
        IrInstruction* e = IrInstruction::create(OP_EXPORT, t.ctx);
        program->exit->appendInstruction(e);
        e->operand(0).kind = kind;
        e->operand(0).number = number;
        e->operand(0).selector = mask;
        e->perChannel[4] = kind;
        e->perChannel[5] = static_cast<uint32_t>(number);
        for (int c = 0; c < 4; ++c) {
            const auto& u = usages[static_cast<size_t>(c) % usages.size()];
            e->setComponentUsage(c, u.first, u.second);
        }
        return e;
    }
    // A declaration of input V n in ENTRY.
    IrInstruction* addInputDeclaration(int32_t n) {
        IrInstruction* d = IrInstruction::create(OP_VX_DECL, t.ctx);
        d->operand(0).kind = REGTYPE_V;
        d->operand(0).number = n;
        d->perChannel[0] = static_cast<uint32_t>(n);
        program->entry->insertDeclaration(d);
        return d;
    }

    TestTargetHost host;
    TargetHolder holder;
    TargetIrView view;
    TestIrContext t;
    VarrowTarget* target = nullptr;
    IrProgram* program = nullptr;
};

// ---------------------------------------------------------------------------
// Slot 168: link records of the parameter exports

TEST_F(RecordsFixture, IncExportsGiveTheirSemantics) {
    struct Case {
        uint32_t kind;
        uint32_t number;
        int32_t semantic;
    };
    // INC0 with a non-zero number gives 2; INC1 gives 3, or 1 for number 0.
    const Case cases[] = {{REGTYPE_INC0, 3, 2},
                          {REGTYPE_INC0, 0, 0},
                          {REGTYPE_INC1, 0, 1},
                          {REGTYPE_INC1, 2, 3},
                          {REGTYPE_INTEX, 5, 5}};
    for (const Case& c : cases) EXPECT_EQ(exportLinkSemantic(c.kind, c.number), c.semantic);

    addExport(REGTYPE_INC0, 3, WRITE_MASK_ALL, {{5, 3}});
    addExport(REGTYPE_INC1, 0, WRITE_MASK_ALL, {{5, 0}});
    target->buildExportRecords(program, nullptr);
    ASSERT_EQ(target->outputLinkCount, 2);
    EXPECT_EQ(target->outputLinkTable[0].semantic, 2);
    EXPECT_EQ(target->outputLinkTable[0].slot[0], 0);
    EXPECT_EQ(target->outputLinkTable[1].semantic, 1);
    EXPECT_EQ(target->outputLinkTable[1].slot[0], 1);
    EXPECT_EQ(target->nextParameterSlot, 2);
}

// Components of one export with the same usage and number share one record
// whose mask holds them all; a component of another number gets a record of
// its own for the same slot. The export is bound to its slot.
TEST_F(RecordsFixture, ComponentsWithTheSameUsageShareARecord) {
    IrInstruction* e =
        addExport(REGTYPE_INTEX, 1, 0x01000000, {{5, 1}, {5, 2}, {5, 1}, {5, 1}});  // x, y, z
    target->nextParameterSlot = 4;
    target->buildExportRecords(program, nullptr);
    ASSERT_EQ(target->outputLinkCount, 2);
    const LinkSlotRecord& first = target->outputLinkTable[0];
    EXPECT_EQ(first.kind, static_cast<int32_t>(exportUsageCode(5)));
    EXPECT_EQ(first.semantic, 1);
    EXPECT_EQ(first.reg, 1);
    EXPECT_EQ(first.notFlagB, 1);
    EXPECT_EQ(selects(first), (std::vector<uint8_t>{0, 8, 2, 8}));
    EXPECT_EQ(std::vector<uint8_t>(first.slot, first.slot + 4), (std::vector<uint8_t>{4, 4, 4, 4}));
    const LinkSlotRecord& second = target->outputLinkTable[1];
    EXPECT_EQ(second.semantic, 2);
    EXPECT_EQ(second.slot[0], 4);
    EXPECT_EQ(selects(second), (std::vector<uint8_t>{8, 1, 8, 8}));
    EXPECT_EQ(target->nextParameterSlot, 5);
    EXPECT_EQ(e->operand(0).kind, static_cast<uint32_t>(REGTYPE_SLOT));
    EXPECT_EQ(e->operand(0).number, 4);
    EXPECT_TRUE(e->flags[0] & INSTR_FIXED_POSITION);
}

// Position and size exports record slot 0 with all four components; an
// export already bound to a SLOT register keeps its slot; the INFOG export
// comes last with the next slot and semantic 0; dead exports and other
// instructions give nothing.
TEST_F(RecordsFixture, PositionSlotAndFogExports) {
    IrInstruction* fog = addExport(REGTYPE_INFOG, 0, WRITE_MASK_X, {{12, 4}});
    addExport(REGTYPE_EP, 0, WRITE_MASK_ALL, {{0, 0}});
    IrInstruction* bound = addExport(REGTYPE_INTEX, 2, WRITE_MASK_ALL, {{5, 2}});
    bound->operand(0).kind = REGTYPE_SLOT;
    bound->operand(0).number = 7;
    addExport(REGTYPE_ES, 0, WRITE_MASK_X, {{1, 0}});
    IrInstruction* dead = addExport(REGTYPE_INTEX, 3, WRITE_MASK_ALL, {{5, 3}});
    dead->flags[0] &= ~INSTR_LIVE;
    target->nextParameterSlot = 2;
    target->buildExportRecords(program, nullptr);
    ASSERT_EQ(target->outputLinkCount, 4);
    const LinkSlotRecord* r = target->outputLinkTable;
    EXPECT_EQ(r[0].kind, static_cast<int32_t>(exportUsageCode(0)));
    EXPECT_EQ(r[0].slot[0], 0);
    EXPECT_EQ(selects(r[0]), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(r[1].slot[0], 7);
    EXPECT_EQ(r[1].semantic, 2);
    EXPECT_EQ(r[2].kind, static_cast<int32_t>(exportUsageCode(1)));
    EXPECT_EQ(r[2].slot[0], 0);
    EXPECT_EQ(r[3].kind, static_cast<int32_t>(exportUsageCode(12)));
    EXPECT_EQ(r[3].semantic, 0);
    EXPECT_EQ(r[3].slot[0], 2);
    EXPECT_EQ(selects(r[3]), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(fog->operand(0).kind, static_cast<uint32_t>(REGTYPE_SLOT));
    EXPECT_EQ(fog->operand(0).number, 2);
    EXPECT_EQ(target->nextParameterSlot, 3);
}

// More parameter records than the output table holds end the compile.
TEST_F(RecordsFixture, TooManyExportRecordsAreRefused) {
    for (int i = 0; i < 13; ++i)
        addExport(REGTYPE_INTEX, i, WRITE_MASK_ALL, {{5, 0}, {5, 1}, {5, 2}, {5, 3}});
    EXPECT_EQ(abortCode([&] { target->buildExportRecords(program, nullptr); }),
              COMPILE_ERROR_TARGET_COUNT_LIMIT);
    EXPECT_EQ(target->outputLinkCount, static_cast<int32_t>(OUTPUT_LINK_TABLE_SIZE));
}

// ---------------------------------------------------------------------------
// Slot 169: physical registers of the input declarations

// Pinned declarations keep their registers; the others take the lowest
// unused registers from 1 upward, which are then used.
TEST_F(RecordsFixture, InputDeclarationsTakeTheLowestUnusedRegisters) {
    IrInstruction* a = addInputDeclaration(0);
    IrInstruction* pinned = addInputDeclaration(1);
    pinned->operand(0).number = 9;
    pinned->flags[0] |= INSTR_FIXED_POSITION;
    IrInstruction* b = addInputDeclaration(2);
    IrInstruction* c = addInputDeclaration(3);
    IrInstruction* dead = addInputDeclaration(4);
    dead->flags[0] &= ~INSTR_LIVE;
    program->markPhysicalRegisterUsed(2);
    program->markPhysicalRegisterUsed(9);
    target->assignExportSlots(program, nullptr);
    EXPECT_EQ(a->operand(0).number, 1);
    EXPECT_EQ(pinned->operand(0).number, 9);
    EXPECT_EQ(b->operand(0).number, 3);
    EXPECT_EQ(c->operand(0).number, 4);
    EXPECT_EQ(dead->operand(0).number, 4 + 0);  // V 4 as declared: not assigned
    EXPECT_FALSE(dead->flags[0] & INSTR_FIXED_POSITION);
    for (IrInstruction* d : {a, b, c}) {
        EXPECT_TRUE(d->flags[0] & INSTR_FIXED_POSITION);
        EXPECT_EQ(d->operand(0).kind, static_cast<uint32_t>(REGTYPE_V));
        EXPECT_FALSE(program->isPhysicalRegisterUnused(d->operand(0).number));
    }
    EXPECT_TRUE(program->isPhysicalRegisterUnused(5));
    EXPECT_TRUE(program->isPhysicalRegisterUnused(0));
}

// No register is handed out at 64 or above, even when the program's
// register sets are larger: the compile ends with a register-allocation
// error instead.
TEST_F(RecordsFixture, InputRegistersStayBelow64) {
    TestIrContext wide;
    wide.target.fileSizes[0] = 128;
    IrProgram* big = IrProgram::create(wide.ctx, 0, true);
    IrInstruction* d = IrInstruction::create(OP_VX_DECL, wide.ctx);
    d->operand(0).kind = REGTYPE_V;
    d->operand(0).number = 0;
    big->entry->insertDeclaration(d);
    for (int32_t p = 1; p < 64; ++p) big->markPhysicalRegisterUsed(p);
    ASSERT_TRUE(big->isPhysicalRegisterUnused(64));
    EXPECT_EQ(abortCode([&] { target->assignExportSlots(big, nullptr); }),
              COMPILE_ERROR_REGISTER_ALLOCATION);
    EXPECT_FALSE(d->flags[0] & INSTR_FIXED_POSITION);
    EXPECT_TRUE(big->isPhysicalRegisterUnused(64));

    // On the program of the Varrow target itself: register 63 is the last.
    IrInstruction* last = addInputDeclaration(0);
    IrInstruction* beyond = addInputDeclaration(1);
    for (int32_t p = 1; p < 63; ++p) program->markPhysicalRegisterUsed(p);
    EXPECT_EQ(abortCode([&] { target->assignExportSlots(program, nullptr); }),
              COMPILE_ERROR_REGISTER_ALLOCATION);
    EXPECT_EQ(last->operand(0).number, 63);
    EXPECT_FALSE(beyond->flags[0] & INSTR_FIXED_POSITION);
}

// ---------------------------------------------------------------------------
// Slots 41 and 42: the hardware program words

TEST_F(RecordsFixture, VertexModeCodes) {
    struct Case {
        bool es, ef, memory;
        int32_t mode;
    };
    const Case cases[] = {
        {false, false, false, 0}, {true, false, false, 2}, {false, true, false, 3},
        {false, false, true, 7},  {true, true, false, 0},  {true, false, true, 0},
        {false, true, true, 0},   {true, true, true, 0},
    };
    auto record = std::make_unique<VertexShaderInfo>();
    host.output = &record->info;
    host.type = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.es << c.ef << c.memory);
        EXPECT_EQ(vertexModeCode(c.es, c.ef, c.memory), c.mode);
        std::memset(record.get(), 0, sizeof *record);
        target->beginCompile(nullptr);
        program->pointSizeFlag = c.es ? 1 : 0;
        program->fogFlag = c.ef ? 1 : 0;
        program->memoryExportFlags[0] = c.memory ? 1 : 0;
        target->finishHardwareProgram(0, nullptr);
        EXPECT_EQ(record->tail.summary[3], static_cast<uint32_t>(c.mode));
        EXPECT_EQ(target->programFlagSummary[0], c.es ? 1 : 0);
        EXPECT_EQ(target->programFlagSummary[1], c.ef ? 1 : 0);
    }
}

TEST_F(RecordsFixture, VertexProgramWords) {
    auto record = std::make_unique<VertexShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    host.type = 0;
    target->nextParameterSlot = 5;
    for (int32_t p : {0, 3, 6}) program->markPhysicalRegisterUsed(p);
    program->startFlag = 1;
    program->memoryExportFlags[1] = 4;
    target->finishHardwareProgram(1, nullptr);
    // Parameter slots, highest register (n - 1), start flag, mode, the
    // second memory-export byte.
    EXPECT_EQ(std::vector<uint32_t>(record->tail.summary, record->tail.summary + 5),
              (std::vector<uint32_t>{5, 6, 1, 0, 4}));
    EXPECT_EQ(target->stageParameterCount[1], 5);
    // The inline constant table behind the words is left alone.
    EXPECT_EQ(record->tail.inlineConstants.count, 0u);

    // No register used: 0.
    IrProgram* empty = IrProgram::create(t.ctx, 0, true);
    (void)empty;
    target->finishHardwareProgram(0, nullptr);
    EXPECT_EQ(record->tail.summary[1], 0u);
    EXPECT_EQ(record->tail.summary[2], 0u);
}

TEST_F(RecordsFixture, PixelProgramWords) {
    auto record = std::make_unique<PixelShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    host.type = 1;
    for (int32_t p : {0, 1, 2, 3}) program->markPhysicalRegisterUsed(p);
    target->colourExported = 1;
    target->colourExportRegister = 2;
    target->finishHardwareProgram(0, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(record->tail.summary, record->tail.summary + 7),
              (std::vector<uint32_t>{3, 0, 1, 0, 2, 2, 0}));
    // The count flag reports n itself, at least 1.
    target->registerCountFromColour = 1;
    program->startFlag = 1;
    target->finishHardwareProgram(0, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(record->tail.summary, record->tail.summary + 7),
              (std::vector<uint32_t>{4, 1, 1, 0, 2, 2, 1}));
    IrProgram* none = IrProgram::create(t.ctx, 1, true);
    (void)none;
    target->finishHardwareProgram(0, nullptr);
    EXPECT_EQ(record->tail.summary[0], 1u);
    EXPECT_EQ(record->tail.killFlag, 0u);
}

// Shader types without a pixel or vertex tail get no words; a stage index
// outside the two stages is refused.
TEST_F(RecordsFixture, ProgramWordsOfOtherTypesAndStages) {
    auto record = std::make_unique<VertexShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    host.type = 2;
    target->nextParameterSlot = 3;
    target->finishHardwareProgram(0, nullptr);
    const VertexShaderInfo zero{};
    EXPECT_EQ(std::memcmp(&record->tail, &zero.tail, sizeof zero.tail), 0);
    EXPECT_EQ(target->stageParameterCount[0], 3);
    host.type = 0;
    EXPECT_EQ(abortCode([&] { target->finishHardwareProgram(2, nullptr); }),
              COMPILE_ERROR_INDEX_LIMIT);
    EXPECT_EQ(abortCode([&] { target->finishHardwareProgram(-1, nullptr); }),
              COMPILE_ERROR_INDEX_LIMIT);
}

TEST_F(RecordsFixture, ReportedParameterCount) {
    auto record = std::make_unique<VertexShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    host.type = 0;
    struct Case {
        int32_t first, second;
        uint32_t word;
    };
    for (const Case& c : {Case{3, 5, 4}, Case{6, 2, 5}, Case{0, 0, 0}, Case{1, 0, 0}}) {
        target->stageParameterCount[0] = c.first;
        target->stageParameterCount[1] = c.second;
        target->reportParameterCount(nullptr);
        EXPECT_EQ(record->tail.summary[0], c.word);
    }
    // Not into a pixel record.
    host.type = 1;
    record->tail.summary[0] = 77;
    target->reportParameterCount(nullptr);
    EXPECT_EQ(record->tail.summary[0], 77u);
}

// ---------------------------------------------------------------------------
// Slots 47 and 48: texture samples and input definitions

TEST(SampleDestination, CodesGiveMaskAndSelectors) {
    struct Case {
        uint32_t codes, mask, selectors;
    };
    // write / keep / 0.0 / 1.0 / component 0-3.
    const Case cases[] = {
        {0x00000000, 0x00000000, 0x03020100}, {0x01010101, 0x01010101, 0x03020100},
        {0x03020100, 0x00000100, 0x06050100}, {0x07060504, 0x00000000, 0x03020100},
        {0x04040407, 0x00000000, 0x00000003}, {0x01050206, 0x01000000, 0x03010502},
    };
    for (const Case& c : cases) {
        uint32_t mask = 0xAA, selectors = 0xBB;
        ASSERT_TRUE(sampleDestinationFromCodes(c.codes, &mask, &selectors)) << std::hex << c.codes;
        EXPECT_EQ(mask, c.mask) << std::hex << c.codes;
        EXPECT_EQ(selectors, c.selectors) << std::hex << c.codes;
    }
    uint32_t mask = 0xAA, selectors = 0xBB;
    EXPECT_FALSE(sampleDestinationFromCodes(0x00080000, &mask, &selectors));
    EXPECT_EQ(mask, 0xAAu);
    EXPECT_EQ(selectors, 0xBBu);
}

struct SampleFixture : RecordsFixture {
    SampleFixture() {
        body = Block::create(t.ctx);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
    }
    // R n := (10, 20, 30, 40) in the body.
    void writeKnownValue(int32_t n) {
        IrInstruction* move = IrInstruction::create(OP_MOV, t.ctx);
        move->operand(0).kind = REGTYPE_R;
        move->operand(0).number = n;
        move->operand(0).selector = WRITE_MASK_ALL;
        const float values[4] = {10.0f, 20.0f, 30.0f, 40.0f};
        setFloatLiteralOperand(*move, t.ctx, 1, values);
        body->appendInstruction(move);
        program->bindOperandRegisters(move);
    }
    // EC 0 := R n, in EXIT.
    void exportRegister(int32_t n) {
        IrInstruction* e = IrInstruction::create(OP_EXPORT, t.ctx);
        program->exit->appendInstruction(e);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = 0;
        e->operand(0).selector = WRITE_MASK_ALL;
        e->operand(1).kind = REGTYPE_R;
        e->operand(1).number = n;
        e->operand(1).selector = SWIZZLE_IDENTITY;
    }
    std::vector<IrInstruction*> fetches() const {
        std::vector<IrInstruction*> out;
        for (IrInstruction* in = body->firstInstruction(); in != body->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->opcode() == OP_VFETCH) out.push_back(in);
        return out;
    }
    Block* body = nullptr;
};

// The sample is one vertex fetch of the resource into the IL destination;
// run by the interpreter, each component gets what its code says.
TEST_F(SampleFixture, SampleExpansionKeepsWhatTheCodesSay) {
    const uint32_t destination = il::ilOperand(4, 7);  // R 7
    struct Case {
        uint32_t codes;
        std::vector<uint32_t> expected;  // 100 + k: fetched component k
    };
    const uint32_t f0 = bitsOf(0.0f), f1 = bitsOf(1.0f);
    const Case cases[] = {
        {0x00000000, {100, 101, 102, 103}},
        {0x03020100, {100, bitsOf(20.0f), f0, f1}},
        {0x04050607, {103, 102, 101, 100}},
        {0x01070104, {100, bitsOf(20.0f), 103, bitsOf(40.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.codes);
        program = IrProgram::create(t.ctx, 0, true);
        body = Block::create(t.ctx);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
        writeKnownValue(7);
        target->expandTextureSample(program, 3, destination, &c.codes, body, true, nullptr);
        exportRegister(7);
        const std::vector<IrInstruction*> made = fetches();
        ASSERT_EQ(made.size(), 1u);
        const IrInstruction& fetch = *made[0];
        EXPECT_EQ(fetch.perChannel[VERTEX_FETCH_WORD_RESOURCE], 3u);
        EXPECT_EQ(fetch.perChannel[VERTEX_FETCH_WORD_INDEX], 0u);
        EXPECT_EQ(fetch.operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
        EXPECT_EQ(fetch.operand(0).number, 7);
        EXPECT_EQ(fetch.operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
        EXPECT_EQ(fetch.operand(1).selector, SWIZZLE_XXXX);

        IrInterpreter interpreter(t.ctx);
        const uint32_t index[4] = {bitsOf(2.5f), bitsOf(-1.0f), 0x7FC00000u, 0x80000000u};
        interpreter.setInput(REGTYPE_P, 0, index);
        interpreter.setInput(REGTYPE_SI, 0, index);
        std::vector<uint32_t> seen;
        interpreter.setFetchModel(
            [&](uint32_t resource, const uint32_t* coordinates, uint32_t* result) {
                seen = {resource, coordinates[0]};
                for (uint32_t k = 0; k < 4; ++k) result[k] = 100 + k;
            });
        const InterpreterResult r = interpreter.run(*program);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(std::vector<uint32_t>(r.outputs[0].value.words, r.outputs[0].value.words + 4),
                  c.expected);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], 3u);
        EXPECT_EQ(seen[1], index[0]);
    }
}

// With control id 30 set for the resource, the coordinate is first scaled
// by 1 / v (control value 13 of the resource) and rounded down.
TEST_F(SampleFixture, ControlledSampleScalesTheCoordinate) {
    CompileLinkInput link{};
    CompileControlRecord record{};
    record.bitSets[10] = 1u << 3;
    record.values[3] = bitsOf(4.0f);
    link.controlRecord = &record;
    host.input.linkInput = &link;
    const uint32_t codes = 0;
    target->expandTextureSample(program, 3, il::ilOperand(4, 7), &codes, body, true, nullptr);
    exportRegister(7);
    std::vector<uint32_t> opcodes;
    for (IrInstruction* in = body->firstInstruction(); in != body->endMarker();
         in = IrInstruction::fromNode(in->next))
        opcodes.push_back(in->opcode());
    EXPECT_EQ(opcodes, (std::vector<uint32_t>{OP_MUL_V, OP_FLOOR_V, OP_VFETCH}));
    const IrInstruction* fetch = fetches()[0];
    EXPECT_EQ(fetch->operand(1).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_LT(fetch->operand(1).number, 0);  // a fresh temporary

    IrInterpreter interpreter(t.ctx);
    const uint32_t index[4] = {bitsOf(6.5f), bitsOf(-1.0f), bitsOf(2.0f), 0x80000000u};
    interpreter.setInput(REGTYPE_P, 0, index);
    uint32_t seen = 0xFFFFFFFFu;
    interpreter.setFetchModel([&](uint32_t, const uint32_t* coordinates, uint32_t* result) {
        seen = coordinates[0];
        for (uint32_t k = 0; k < 4; ++k) result[k] = k;
    });
    const InterpreterResult r = interpreter.run(*program);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(seen, bitsOf(1.0f));  // floor(6.5 * 0.25)

    // Another resource is not scaled.
    target->expandTextureSample(program, 2, il::ilOperand(4, 8), &codes, body, true, nullptr);
    EXPECT_EQ(fetches().back()->operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
}

// Without the immediate flag the coordinate is the register and swizzle of
// the coordinate operand; bad codes and constant selects are refused.
TEST_F(SampleFixture, SampleCoordinateFromTheOperandTokens) {
    const uint32_t codes = 0x01010000;
    const uint32_t coordinate[2] = {il::ilOperand(4, 2, true), il::ilSwizzle(1, 0, 3, 3)};
    target->expandTextureSample(program, 5, il::ilOperand(4, 9), &codes, body, false, coordinate);
    const std::vector<IrInstruction*> made = fetches();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->operand(1).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(made[0]->operand(1).number, 2);
    EXPECT_EQ(made[0]->operand(1).selector, 0x03030001u);
    EXPECT_EQ(made[0]->operand(0).selector, 0x01010000u);
    EXPECT_NE(made[0]->operand(0).reg, nullptr);

    const uint32_t plain[1] = {il::ilOperand(4, 2)};
    target->expandTextureSample(program, 5, il::ilOperand(4, 9), &codes, body, false, plain);
    EXPECT_EQ(fetches().back()->operand(1).selector, SWIZZLE_IDENTITY);

    const uint32_t badCode = 0x00000009;
    EXPECT_EQ(abortCode([&] {
                  target->expandTextureSample(program, 5, il::ilOperand(4, 9), &badCode, body, true,
                                              nullptr);
              }),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    const uint32_t constant[2] = {il::ilOperand(4, 2, true), il::ilSwizzle(0, 1, 4, 5)};
    EXPECT_EQ(abortCode([&] {
                  target->expandTextureSample(program, 5, il::ilOperand(4, 9), &codes, body, false,
                                              constant);
              }),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    EXPECT_EQ(abortCode([&] {
                  target->expandTextureSample(program, 5, il::ilOperand(4, 9), &codes, body, false,
                                              nullptr);
              }),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    // The base target has no expansion (compile error 13).
    EXPECT_EQ(abortCode([&] {
                  target->TargetDescription::expandTextureSample(program, 5, 0, &codes, body, true,
                                                                 nullptr);
              }),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
}

// Input V n is a vertex fetch from resource n at fetch index 0, addressed
// by the cached vertex-index declaration read as x; the base target makes
// an input declaration of the number instead.
TEST_F(RecordsFixture, InputDefinitions) {
    ASSERT_EQ(program->inputDeclarations[0], nullptr);
    IrInstruction* fetch = target->makeInputDefinition(3, nullptr);
    ASSERT_NE(fetch, nullptr);
    IrInstruction* index = program->inputDeclarations[0];
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(fetch->opcode(), static_cast<uint32_t>(OP_VFETCH));
    EXPECT_EQ(fetch->perChannel[VERTEX_FETCH_WORD_REGISTER], 3u);
    EXPECT_EQ(fetch->perChannel[VERTEX_FETCH_WORD_RESOURCE], 3u);
    EXPECT_EQ(fetch->perChannel[VERTEX_FETCH_WORD_INDEX], 0u);
    EXPECT_EQ(fetch->operand(1).definition, index);
    EXPECT_EQ(fetch->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(fetch->operand(1).kind, index->operand(0).kind);
    EXPECT_EQ(fetch->owner, nullptr);
    // A second definition reads the same declaration.
    EXPECT_EQ(target->makeInputDefinition(4, nullptr)->operand(1).definition, index);

    IrInstruction* declaration = target->TargetDescription::makeInputDefinition(6, nullptr);
    ASSERT_NE(declaration, nullptr);
    EXPECT_EQ(declaration->opcode(), static_cast<uint32_t>(OP_VX_DECL));
    EXPECT_EQ(declaration->perChannel[0], 6u);
    host.context = nullptr;
    EXPECT_EQ(target->makeInputDefinition(3, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Slots 58 and 59: the combining hooks

std::vector<std::string>& hookLog() {
    static std::vector<std::string> log;
    return log;
}
// What the fake rules answer, and the instruction combineAroundMove points
// the user's operand at.
struct FakeAnswers {
    bool around = false;
    bool propagate = false;
    bool merge = false;
    bool shift = false;
    bool mix = false;
    IrInstruction* replacement = nullptr;
    IrInstruction* user = nullptr;
    int operandIndex = 0;
};
FakeAnswers& fake() {
    static FakeAnswers answers;
    return answers;
}
std::string tag(const char* name, const IrInstruction* instruction) {
    return std::string(name) + ":" + std::to_string(instruction != nullptr ? instruction->id : -1);
}

SimplifierRuleTable fakeRules() {
    SimplifierRuleTable rules = {};
    rules.tryMergeWithPreviousWrite = [](IrInstruction* x, IrContext&) {
        hookLog().push_back(tag("merge", x));
        return fake().merge;
    };
    rules.combineAroundMove = [](IrInstruction* x, IrContext& ctx, bool* changed) {
        hookLog().push_back(tag("around", x));
        if (fake().around && fake().replacement != nullptr)
            fake().user->setOperandDefinition(fake().operandIndex, fake().replacement, true, ctx);
        *changed = fake().around;
        return fake().around;
    };
    rules.propagateMoveIntoUser = [](IrInstruction*, int n, IrInstruction* x, IrContext&,
                                     bool* changed) {
        hookLog().push_back(tag("propagate", x) + "@" + std::to_string(n));
        *changed = fake().propagate;
        return fake().propagate;
    };
    rules.sinkOutputShift = [](IrInstruction* x, IrContext&) {
        hookLog().push_back(tag("shift", x));
        return fake().shift;
    };
    rules.mergePartialMovesIntoMix = [](IrInstruction*, int, IrInstruction* x, IrContext&) {
        hookLog().push_back(tag("intoMix", x));
        return fake().mix;
    };
    rules.combinePartialWriteThroughMix = [](IrInstruction*, int, IrInstruction* x, IrContext&) {
        hookLog().push_back(tag("throughMix", x));
        return false;
    };
    rules.reassociateAddMulChain = [](IrInstruction* x, IrContext&) {
        hookLog().push_back(tag("reassociate", x));
        return true;
    };
    rules.mergeEquivalentAddMul = [](IrInstruction* x, IrContext&) {
        hookLog().push_back(tag("equivalent", x));
        return false;
    };
    return rules;
}

class HookFixture : public test::RuleFixture {
protected:
    HookFixture() : holder(host) {
        host.context = &context;
        target = holder.current();
        hookLog().clear();
        fake() = FakeAnswers{};
    }
    ~HookFixture() override { holder.releaseTargets(); }

    // Runs the program on `words` with each alias taking the leaf column of
    // another instruction: (alias, column).
    std::vector<InterpreterResult> runAliased(
        const std::vector<uint32_t>& words,
        const std::vector<std::pair<IrInstruction*, size_t>>& aliases) {
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < words.size(); ++row) {
            IrInterpreter interpreter(context);
            auto value = [&](size_t k, uint32_t* out) {
                for (int c = 0; c < 4; ++c) out[c] = words[(row + 3 * k + c) % words.size()];
            };
            uint32_t v[4];
            for (size_t k = 0; k < leaves.size(); ++k) {
                value(k, v);
                interpreter.setLeafValue(leaves[k], v);
            }
            for (const auto& [alias, k] : aliases) {
                value(k, v);
                interpreter.setLeafValue(alias, v);
            }
            results.push_back(interpreter.run(*program));
        }
        return results;
    }
    void expectSameResults(const std::vector<InterpreterResult>& before,
                           const std::vector<InterpreterResult>& after) {
        ASSERT_EQ(before.size(), after.size());
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(before[row].ok) << before[row].error << "\n" << dump();
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << dump();
        }
    }
    // A constant-index load (into kc 5) of the index `from`, an opaque value
    // for the interpreter (a leaf column of its own).
    IrInstruction* constantIndexLoad(IrInstruction* from, uint32_t mask) {
        IrInstruction* load = emit(OP_INDEX_LOAD);
        load->operand(0).kind = REGTYPE_KC;
        load->operand(0).number = 5;
        load->operand(0).selector = mask;
        link(load, 1, from, SWIZZLE_XXXX);
        leaves.push_back(load);
        return load;
    }
    size_t leafColumn(const IrInstruction* instruction) const {
        for (size_t k = 0; k < leaves.size(); ++k)
            if (leaves[k] == instruction) return k;
        return ~size_t{0};
    }

    TestTargetHost host;
    TargetHolder holder;
    VarrowTarget* target = nullptr;
};

// The load's reader in another block gets a copy of the load of its own,
// placed in front of it; a reader in the load's block, or none, changes
// nothing; every case answers "changed".
TEST_F(HookFixture, ConstantIndexLoadIsCopiedForAUserInAnotherBlock) {
    IrInstruction* index = leaf();
    IrInstruction* other = leaf();
    IrInstruction* load = constantIndexLoad(index, WRITE_MASK_ALL);
    IrInstruction* near = op(OP_ADD_V, {load, other});
    exportValue(near, 0);
    Block* later = Block::create(context);
    program->insertBlockAfter(body, later);
    body->removeEdge(program->exit);
    body->addEdge(later);
    later->addEdge(program->exit);
    IrInstruction* far = later->appendInstruction(IrInstruction::create(OP_MUL_V, context));
    far->operand(0).kind = REGTYPE_R;
    far->operand(0).number = far->id;
    link(far, 1, other);
    link(far, 2, load, 0x00010203);
    exportIn(later, far, 1);
    verify();
    const std::vector<uint32_t> words = test::ruleInputWords();
    const std::vector<InterpreterResult> before = runAliased(words, {});

    EXPECT_TRUE(target->combineUseHook(near, 1, load, program));
    EXPECT_EQ(near->operandDefinition(1), load);
    EXPECT_TRUE(target->combineUseHook(nullptr, 0, load, program));
    EXPECT_EQ(load->useCount(*program), 2);

    EXPECT_TRUE(target->combineUseHook(far, 2, load, program));
    IrInstruction* copy = far->operandDefinition(2);
    ASSERT_NE(copy, load);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->owner, later);
    EXPECT_EQ(IrInstruction::fromNode(copy->next), far);
    EXPECT_EQ(copy->opcode(), static_cast<uint32_t>(OP_INDEX_LOAD));
    EXPECT_EQ(copy->operand(0).kind, static_cast<uint32_t>(REGTYPE_KC));
    EXPECT_EQ(copy->operandDefinition(1), index);
    EXPECT_EQ(far->operand(2).selector, 0x00010203u);
    EXPECT_EQ(load->useCount(*program), 1);
    EXPECT_EQ(copy->useCount(*program), 1);
    verify();
    expectUseCountsConsistent();
    expectSameResults(before, runAliased(words, {{copy, leafColumn(load)}}));
}

// A phi reading the load reads it through a move: the load's own
// instruction becomes the move (keeping its id and its readers) and a copy
// of the load stands in front of it.
TEST_F(HookFixture, PhiUserReadsTheLoadThroughAMove) {
    IrInstruction* index = leaf();
    IrInstruction* other = leaf();
    IrInstruction* condition = leaf();
    IrInstruction* load = constantIndexLoad(index, 0x01010000);  // x and y
    IrInstruction* extra = op(OP_ADD_V, {load, other});
    extra->operand(1).selector = 0x01000100;
    exportValue(extra, 2);
    // body -> if (condition.x > 0) then {} else { v = other * other } -> phi.
    body->removeEdge(program->exit);
    IrInstruction* test = IrInstruction::create(OP_IF, context);
    link(test, 1, condition, SWIZZLE_XXXX);
    test->perChannel[0] = 2;
    IfHeaderBlock* header = IfHeaderBlock::create(test, nullptr, nullptr, context);
    Block* thenBlock = header->thenBlock;
    Block* elseBlock = Block::create(context);
    header->elseBlock = elseBlock;
    program->insertBlockAfter(body, header);
    program->insertBlockAfter(header, thenBlock);
    program->insertBlockAfter(thenBlock, elseBlock);
    program->insertBlockAfter(elseBlock, header->footer);
    body->addEdge(header);
    header->addEdge(elseBlock);
    thenBlock->addEdge(header->footer);
    elseBlock->addEdge(header->footer);
    header->footer->addEdge(program->exit);
    IrInstruction* product = elseBlock->appendInstruction(IrInstruction::create(OP_MUL_V, context));
    product->operand(0).kind = REGTYPE_R;
    product->operand(0).number = product->id;
    link(product, 1, other);
    link(product, 2, other);
    IrInstruction* phi = header->footer->appendInstruction(IrInstruction::create(OP_PHI, context));
    phi->operand(0).kind = REGTYPE_R;
    phi->operand(0).number = phi->id;
    phi->operand(0).selector = 0x01010000;
    phi->srcCount = 2;
    link(phi, 1, load);
    link(phi, 2, product);
    exportIn(header->footer, phi, 0, 0x01000100);
    phi->flags[0] |= INSTR_NEEDED;
    verify();
    const std::vector<uint32_t> words = test::ruleInputWords();
    const std::vector<InterpreterResult> before = runAliased(words, {});
    const int32_t id = load->id;
    const int32_t uses = load->useCount(*program);
    const size_t column = leafColumn(load);

    EXPECT_TRUE(target->combineUseHook(phi, 1, load, program));
    IrInstruction* move = load;  // the same object, now the move
    EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(move->id, id);
    EXPECT_EQ(move->useCount(*program), uses);
    EXPECT_EQ(phi->operandDefinition(1), move);
    EXPECT_EQ(extra->operandDefinition(1), move);
    EXPECT_EQ(move->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(move->operand(0).number, 5);
    EXPECT_EQ(move->operand(0).selector, 0x01010000u);
    EXPECT_TRUE(move->flags[0] & INSTR_NEEDED);
    IrInstruction* copy = move->operandDefinition(1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->opcode(), static_cast<uint32_t>(OP_INDEX_LOAD));
    EXPECT_NE(copy->id, id);
    EXPECT_EQ(copy->useCount(*program), 1);
    EXPECT_EQ(IrInstruction::fromNode(copy->next), move);
    EXPECT_EQ(move->operand(1).selector, 0x04040100u);
    EXPECT_EQ(copy->operandDefinition(1), index);
    verify();
    expectUseCountsConsistent();
    leaves[column] = copy;
    expectSameResults(before, runAliased(words, {}));
}

// insertCopyBetween and operandDefinerOr on their own.
TEST_F(HookFixture, CopyBetweenAndOperandDefiner) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    sum->operand(0).selector = 0x01000000;  // x, y, z
    IrInstruction* user = op(OP_MUL_V, {sum, sum});
    exportValue(user);
    EXPECT_EQ(operandDefinerOr(user, 2, b), sum);
    EXPECT_EQ(operandDefinerOr(nullptr, 2, b), b);
    const std::vector<uint32_t> words = test::ruleInputWords();
    const std::vector<InterpreterResult> before = runAliased(words, {});
    IrInstruction* move = insertCopyBetween(user, 2, *sum, context);
    ASSERT_EQ(move, sum);
    EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(move->useCount(*program), 2);
    EXPECT_EQ(move->operand(1).selector, 0x04020100u);
    IrInstruction* copy = move->operandDefinition(1);
    EXPECT_EQ(copy->opcode(), static_cast<uint32_t>(OP_ADD_V));
    EXPECT_EQ(copy->operandDefinition(1), a);
    EXPECT_EQ(a->useCount(*program), 1);
    verify();
    expectUseCountsConsistent();
    expectSameResults(before, runAliased(words, {}));
}

// Steps 1-4 in their order under options 35, 36, 37 and 70; option 62 keeps
// the second merge away; nothing without the options or the rules.
TEST_F(HookFixture, UseHookRunsTheCombinesInOrder) {
    const SimplifierRuleTable rules = fakeRules();
    context.simplifierRules = &rules;
    IrInstruction* a = leaf();
    IrInstruction* move = op(OP_MOV, {a});
    IrInstruction* user = op(OP_ADD_V, {move, a});
    exportValue(user);
    const std::string m = std::to_string(move->id);

    EXPECT_FALSE(target->combineUseHook(user, 1, move, program));
    EXPECT_TRUE(hookLog().empty());

    enable({35, 36, 37, 70});
    EXPECT_FALSE(target->combineUseHook(user, 1, move, program));
    EXPECT_EQ(hookLog(), (std::vector<std::string>{
                             "merge:" + m, "around:" + m, "propagate:" + m + "@1", "shift:" + m,
                             "merge:" + m, "intoMix:" + m, "throughMix:" + m}));

    // A successful combine re-reads the user's operand: the later steps see
    // the instruction the user reads now.
    hookLog().clear();
    IrInstruction* other = op(OP_MOV, {a});
    fake().around = true;
    fake().replacement = other;
    fake().user = user;
    fake().operandIndex = 1;
    t.options.push_back(62);
    EXPECT_TRUE(target->combineUseHook(user, 1, move, program));
    const std::string o = std::to_string(other->id);
    EXPECT_EQ(hookLog(),
              (std::vector<std::string>{"merge:" + m, "around:" + m, "propagate:" + o + "@1",
                                        "shift:" + o, "intoMix:" + o, "throughMix:" + o}));

    // Without a user the propagation is skipped; without rules nothing runs.
    hookLog().clear();
    fake() = FakeAnswers{};
    EXPECT_FALSE(target->combineUseHook(nullptr, 0, move, program));
    EXPECT_EQ(hookLog(), (std::vector<std::string>{"merge:" + m, "around:" + m, "shift:" + m,
                                                   "intoMix:" + m, "throughMix:" + m}));
    hookLog().clear();
    context.simplifierRules = nullptr;
    EXPECT_FALSE(target->combineUseHook(user, 1, move, program));
    EXPECT_TRUE(hookLog().empty());
}

// With no sinking rule in the table, option 36 runs the output-shift
// sinking the opcode rules have: a doubled sum of two halved products
// keeps its value with no shift left.
TEST_F(HookFixture, UseHookSinksOutputShifts) {
    enable({36});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* p = op(OP_MUL_V, {a, b});
    IrInstruction* q = op(OP_MUL_V, {b, b});
    p->outputShift = -1;
    q->outputShift = -1;
    IrInstruction* sum = op(OP_ADD_V, {p, q});
    sum->outputShift = 1;
    exportValue(sum);
    // Normal values only: a halved product may round where the doubled sum
    // does not (denormals), which moving the shift changes by design.
    const std::vector<uint32_t> words = {bitsOf(1.0f), bitsOf(-2.5f), bitsOf(0.5f),
                                         0u,           0x80000000u,   bitsOf(7.0f),
                                         bitsOf(0.1f), bitsOf(-3.0f), bitsOf(16777217.0f)};
    expectMeaningKeptOnWords(
        words, [&] { EXPECT_TRUE(target->combineUseHook(nullptr, 0, sum, program)); });
    EXPECT_EQ(sum->outputShift, 0);
    EXPECT_EQ(p->outputShift, 0);
    EXPECT_EQ(q->outputShift, 0);
}

TEST_F(HookFixture, OperandsHookReassociatesThenMerges) {
    const SimplifierRuleTable rules = fakeRules();
    context.simplifierRules = &rules;
    IrInstruction* a = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, a});
    exportValue(sum);
    const std::string s = std::to_string(sum->id);
    target->combineOperandsHook(sum, program);
    EXPECT_TRUE(hookLog().empty());
    enable({27});
    target->combineOperandsHook(sum, program);
    EXPECT_EQ(hookLog(), (std::vector<std::string>{"reassociate:" + s, "equivalent:" + s}));
    hookLog().clear();
    sum->flags[0] &= ~INSTR_LIVE;
    target->combineOperandsHook(sum, program);
    EXPECT_TRUE(hookLog().empty());
}

// ---------------------------------------------------------------------------
// Slot 60 and IfHeaderBlock::invert

// body -> if (condition.x <kind> 0) { then: thenCount moves } else { three
// instructions } -> footer phi -> export.
class InvertFixture : public HookFixture {
protected:
    void build(uint32_t kind, int thenCount) {
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* c = leaf();
        condition = IrInstruction::create(OP_IF, context);
        link(condition, 1, c, SWIZZLE_YYYY);
        condition->perChannel[0] = kind;
        body->removeEdge(program->exit);
        header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
        thenBlock = header->thenBlock;
        elseBlock = Block::create(context);
        header->elseBlock = elseBlock;
        program->insertBlockAfter(body, header);
        program->insertBlockAfter(header, thenBlock);
        program->insertBlockAfter(thenBlock, elseBlock);
        program->insertBlockAfter(elseBlock, header->footer);
        body->addEdge(header);
        header->addEdge(elseBlock);
        thenBlock->addEdge(header->footer);
        elseBlock->addEdge(header->footer);
        header->footer->addEdge(program->exit);
        IrInstruction* thenValue = a;
        for (int i = 0; i < thenCount; ++i) {
            IrInstruction* move =
                thenBlock->appendInstruction(IrInstruction::create(OP_MOV, context));
            move->operand(0).kind = REGTYPE_R;
            move->operand(0).number = move->id;
            link(move, 1, thenValue, i == 0 ? 0x00010203 : SWIZZLE_IDENTITY);
            thenValue = move;
        }
        IrInstruction* elseValue = b;
        for (uint32_t opcode : {OP_ADD_V, OP_MUL_V, OP_MOV}) {
            IrInstruction* in =
                elseBlock->appendInstruction(IrInstruction::create(opcode, context));
            in->operand(0).kind = REGTYPE_R;
            in->operand(0).number = in->id;
            link(in, 1, elseValue);
            if (opcode != OP_MOV) link(in, 2, a);
            elseValue = in;
        }
        IrInstruction* phi =
            header->footer->appendInstruction(IrInstruction::create(OP_PHI, context));
        phi->operand(0).kind = REGTYPE_R;
        phi->operand(0).number = phi->id;
        phi->operand(0).selector = WRITE_MASK_ALL;
        phi->srcCount = 2;
        link(phi, 1, thenValue);
        link(phi, 2, elseValue);
        exportIn(header->footer, phi, 0);
        verify();
    }
    std::vector<Block*> layout() const {
        std::vector<Block*> out;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            out.push_back(b);
        return out;
    }

    IrInstruction* condition = nullptr;
    IfHeaderBlock* header = nullptr;
    Block* thenBlock = nullptr;
    Block* elseBlock = nullptr;
};

// A then-branch of at most two instructions becomes the else-branch: links,
// edges, layout and compare kind change together and every output stays as
// it was. The ordered float kinds (2-5) hold their inverse only apart from
// NaN, so their table leaves NaN out; equality kinds keep NaN too.
TEST_F(InvertFixture, ShortThenBranchIsInvertedKeepingMeaning) {
    struct Case {
        uint32_t kind, inverse;
        bool withNaN;
    };
    const Case cases[] = {{0, 1, true},  {1, 0, true},  {2, 5, false},
                          {3, 4, false}, {4, 3, false}, {5, 2, false}};
    for (const Case& c : cases) {
        for (int thenCount : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " then " << thenCount);
            newProgram();
            build(c.kind, thenCount);
            const std::vector<uint32_t> words =
                c.withNaN ? test::ruleInputWords() : test::wordsWithoutNaN();
            const std::vector<InterpreterResult> before = runAliased(words, {});
            target->rewriteBlocks(program);
            EXPECT_EQ(header->thenBlock, elseBlock);
            EXPECT_EQ(header->elseBlock, thenBlock);
            EXPECT_EQ(header->successor(0), elseBlock);
            EXPECT_EQ(header->successor(1), thenBlock);
            EXPECT_EQ(condition->perChannel[0], c.inverse);
            EXPECT_EQ(layout(), (std::vector<Block*>{program->entry, body, header, elseBlock,
                                                     thenBlock, header->footer, program->exit}));
            verify();
            expectSameResults(before, runAliased(words, {}));
        }
    }
}

// NaN is where an ordered compare and its inverse agree: inverting x > 0
// into x <= 0 sends NaN to the other branch. This is the inversion the
// target asks for; the test records it.
TEST_F(InvertFixture, OrderedKindsDifferOnNaN) {
    build(2, 1);
    // Row 0: the values a and b are ordinary, the condition's y is NaN.
    const std::vector<uint32_t> words = {bitsOf(1.0f), bitsOf(2.0f), bitsOf(3.0f), bitsOf(4.0f),
                                         bitsOf(5.0f), bitsOf(6.0f), bitsOf(7.0f), 0x7FC00000u};
    const std::vector<InterpreterResult> before = runAliased(words, {});
    target->rewriteBlocks(program);
    const std::vector<InterpreterResult> after = runAliased(words, {});
    ASSERT_TRUE(before[0].ok && after[0].ok);
    EXPECT_FALSE(sameOutputs(before[0], after[0]));
}

TEST_F(InvertFixture, LongThenBranchesAndOtherShapesStay) {
    build(0, 3);
    target->rewriteBlocks(program);
    EXPECT_EQ(header->thenBlock, thenBlock);
    EXPECT_EQ(condition->perChannel[0], 0u);

    // A then-branch that does not lead straight to the footer.
    newProgram();
    build(1, 1);
    Block* between = Block::create(context);
    program->insertBlockAfter(thenBlock, between);
    thenBlock->removeEdge(header->footer);
    thenBlock->addEdge(between);
    between->addEdge(header->footer);
    target->rewriteBlocks(program);
    EXPECT_EQ(header->thenBlock, thenBlock);
    EXPECT_EQ(condition->perChannel[0], 1u);
}

// An if whose then-branch is an empty block leading to a BREAK is a
// conditional break and keeps its shape.
TEST_F(InvertFixture, ConditionalBreakIsNotInverted) {
    IrInstruction* c = leaf();
    condition = IrInstruction::create(OP_IF, context);
    link(condition, 1, c, SWIZZLE_XXXX);
    header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
    thenBlock = header->thenBlock;
    elseBlock = Block::create(context);
    header->elseBlock = elseBlock;
    BreakBlock* exitLoop = BreakBlock::create(nullptr, 0, context);
    program->insertBlockAfter(body, header);
    program->insertBlockAfter(header, thenBlock);
    program->insertBlockAfter(thenBlock, exitLoop);
    program->insertBlockAfter(exitLoop, elseBlock);
    program->insertBlockAfter(elseBlock, header->footer);
    header->addEdge(elseBlock);
    thenBlock->addEdge(exitLoop);
    elseBlock->addEdge(header->footer);
    int isContinue = 1;
    ASSERT_TRUE(header->isConditionalBreak(&isContinue));
    EXPECT_EQ(isContinue, 0);
    target->rewriteBlocks(program);
    EXPECT_EQ(header->thenBlock, thenBlock);
    EXPECT_EQ(header->successor(0), thenBlock);
    EXPECT_EQ(condition->perChannel[0], 0u);
}

// invert on its own: a predicate-setting definer mirrors the new kind; an
// if without an else-block or with a word that is no compare kind is left
// as it is.
TEST_F(InvertFixture, InvertMirrorsThePredicateSetterAndRefusesOddShapes) {
    build(3, 1);
    IrInstruction* setter = condition->operandDefinition(1);
    setter->flags[0] |= 0x2000000;
    setter->perChannel[0] = 3;
    ASSERT_EQ(header->invert(*program), header);
    EXPECT_EQ(condition->perChannel[0], 4u);
    EXPECT_EQ(setter->perChannel[0], 4u);
    // Twice is the identity.
    ASSERT_EQ(header->invert(*program), header);
    EXPECT_EQ(condition->perChannel[0], 3u);
    EXPECT_EQ(header->thenBlock, thenBlock);
    EXPECT_EQ(layout(), (std::vector<Block*>{program->entry, body, header, thenBlock, elseBlock,
                                             header->footer, program->exit}));
    verify();

    condition->perChannel[0] = 8;
    EXPECT_EQ(header->invert(*program), nullptr);
    EXPECT_EQ(header->thenBlock, thenBlock);
    EXPECT_EQ(condition->perChannel[0], 8u);

    IrInstruction* loneCondition = IrInstruction::create(OP_IF, context);
    IfHeaderBlock* lone = IfHeaderBlock::create(loneCondition, nullptr, nullptr, context);
    EXPECT_EQ(lone->invert(*program), nullptr);
}

// ---------------------------------------------------------------------------
// Slots 50, 210, 211 and 79: the link tables and the output record

struct LinkTableFixture : RecordsFixture {};

TEST_F(LinkTableFixture, DefaultCodesOfPixelInputs) {
    host.type = 1;
    target->beginCompile(nullptr);
    struct Case {
        uint8_t selectors[4];
        int32_t code;
    };
    const Case cases[] = {{{5, 5, 5, 5}, 0}, {{5, 5, 5, 6}, 1}, {{6, 6, 6, 5}, 2},
                          {{6, 6, 6, 6}, 3}, {{6, 5, 5, 6}, 0}, {{0, 0, 0, 1}, 0}};
    for (const Case& c : cases) {
        const LinkSlotRecord* r = target->addPixelLinkRecord(1, 6, 0, 0, 0, 0xF, 0, c.selectors);
        EXPECT_EQ(r->defaultCode, c.code);
        // Through slot 50 the same.
        target->addLinkRecord(1, 6, 0, 0, 0, 0, 0, 0, 0xF, 0, c.selectors, nullptr);
        EXPECT_EQ(target->inputLinkTable[target->inputLinkCount - 1].defaultCode, c.code);
    }
    EXPECT_EQ(target->outputLinkCount, 0);
}

// Only the first 48 input records of a pixel program fit its output record,
// and only the first 16 of a vertex program; the rest of the table is not
// written anywhere.
TEST_F(LinkTableFixture, OutputRecordTakesWhatItHolds) {
    auto pixel = std::make_unique<PixelShaderInfo>();
    std::memset(pixel.get(), 0, sizeof *pixel);
    host.output = &pixel->info;
    host.type = 1;
    target->beginCompile(nullptr);
    for (uint32_t i = 0; i < INPUT_LINK_TABLE_SIZE; ++i)
        target->addFetchLinkRecord(0, static_cast<int32_t>(i), 3, 0);
    EXPECT_EQ(target->exportShaderInfo(nullptr, 0, nullptr), 0);
    EXPECT_EQ(pixel->tail.linkRecordCount, PIXEL_LINK_RECORD_CAPACITY);
    EXPECT_EQ((pixel->tail.linkRecords[47].word0 >> 8) & 0xFFu, 47u);
    EXPECT_EQ(pixel->tail.summary[0], 0u);

    auto vertex = std::make_unique<VertexShaderInfo>();
    std::memset(vertex.get(), 0, sizeof *vertex);
    host.output = &vertex->info;
    host.type = 5;  // vertex-like: the vertex form
    target->beginCompile(nullptr);
    for (uint32_t i = 0; i < 20; ++i) target->addFetchLinkRecord(0, 0, 3, 0);
    EXPECT_EQ(target->exportShaderInfo(nullptr, 0, nullptr), 0);
    EXPECT_EQ(vertex->tail.firstGroupLinkCount, VERTEX_FIRST_GROUP_LINK_RECORDS);
    EXPECT_EQ(vertex->tail.secondGroupLinks[0].word0, 0u);
    EXPECT_EQ(vertex->tail.secondGroupLinkCount, 0u);

    // A type with neither form gets the microcode alone.
    auto head = std::make_unique<VertexShaderInfo>();
    std::memset(head.get(), 0, sizeof *head);
    host.output = &head->info;
    host.type = 2;
    const uint32_t words[2] = {7, 8};
    EXPECT_EQ(target->exportShaderInfo(words, 2, nullptr), 0);
    EXPECT_EQ(head->info.microcodeSize, 8u);
    EXPECT_EQ(head->info.linkRecordCount, 0u);
    EXPECT_EQ(head->tail.firstGroupLinkCount, 0u);
}

// Export records from slot 168 reach the output record through slot 79.
TEST_F(LinkTableFixture, ExportRecordsReachTheOutputRecord) {
    auto record = std::make_unique<VertexShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    record->tail.secondGroupLinks[1].word0 = 0x5A000000;
    host.output = &record->info;
    host.type = 0;
    addExport(REGTYPE_EP, 0, WRITE_MASK_ALL, {{0, 0}});
    addExport(REGTYPE_INC0, 1, WRITE_MASK_ALL, {{5, 1}});
    target->buildExportRecords(program, nullptr);
    EXPECT_EQ(target->exportShaderInfo(nullptr, 0, nullptr), 0);
    ASSERT_EQ(record->tail.secondGroupLinkCount, 2u);
    EXPECT_EQ(record->info.linkRecordCount, 2u);
    const uint32_t kind0 = exportUsageCode(0), kind5 = exportUsageCode(5);
    EXPECT_EQ(record->tail.secondGroupLinks[0].word0, kind0);
    // kind, semantic 2 (INC0 with a non-zero number), slot 0, byte 3 kept.
    EXPECT_EQ(record->tail.secondGroupLinks[1].word0, 0x5A000200u | kind5);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(record->tail.secondGroupLinks[1].components[c], c);
}

// ---------------------------------------------------------------------------
// The driver's vertex programs: input registers and export records

uint32_t byteOf(uint32_t word, int n) { return (word >> (8 * n)) & 0xFFu; }

// Each program is built by the IL front end; slots 169, 168, 41 and 79 then
// give it what the driver's compile glue reads back: the preset input
// records left as the driver set them (no fetch records without microcode),
// the register count and parameter count words, and an output record of
// each parameter export keyed by its usage and index at the slot the export
// is bound to.
TEST(DriverVertexPrograms, RecordsTheCompileGlueReads) {
    const std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    ASSERT_GE(cases.size(), 10u);
    size_t withParameters = 0;
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrontEndHarness b;
        b.wholeBuild = true;
        ASSERT_EQ(b.translateTokens(c.tokens), 0) << b.abortReason;
        IrProgram& program = *b.program;

        TestTargetHost host;
        TargetHolder holder(host);
        VarrowTarget& target = *holder.current();
        selectTargetForShaderType(0, holder, host);
        host.context = &b.ctx;
        host.type = 0;
        auto record = std::make_unique<VertexShaderInfo>();
        std::memset(record.get(), 0, sizeof *record);
        for (uint32_t i = 0; i < VERTEX_FIRST_GROUP_LINK_RECORDS; ++i)
            record->tail.firstGroupLinks[i].word0 = (i << 8) | 0xFFFF0000u;
        host.output = &record->info;
        target.beginCompile(nullptr);

        target.assignExportSlots(&program, nullptr);
        target.buildExportRecords(&program, nullptr);
        target.finishHardwareProgram(0, nullptr);
        const uint32_t microcode[4] = {1, 2, 3, 4};
        target.exportShaderInfo(microcode, 4, nullptr);

        // Input declarations: distinct registers from 1, below 64.
        std::vector<int32_t> registers;
        for (IrInstruction* d = program.entry->firstInstruction(); d != program.entry->endMarker();
             d = IrInstruction::fromNode(d->next)) {
            if (!d->isLive() || d->opcode() != OP_VX_DECL) continue;
            EXPECT_TRUE(d->flags[0] & INSTR_FIXED_POSITION);
            EXPECT_GE(d->operand(0).number, 1);
            EXPECT_LT(d->operand(0).number, 64);
            for (int32_t r : registers) EXPECT_NE(r, d->operand(0).number);
            registers.push_back(d->operand(0).number);
        }

        // Parameter exports: each bound to a slot with its records there.
        const VertexShaderTail& tail = record->tail;
        uint32_t parameters = 0;
        bool position = false;
        for (IrInstruction* e = program.exit->firstInstruction(); e != program.exit->endMarker();
             e = IrInstruction::fromNode(e->next)) {
            if (!e->isLive() || e->category() != 18) continue;
            const uint32_t kind = e->perChannel[4];
            if (kind == REGTYPE_EP || kind == REGTYPE_ES) {
                position |= kind == REGTYPE_EP;
                continue;
            }
            ++parameters;
            ASSERT_EQ(e->operand(0).kind, static_cast<uint32_t>(REGTYPE_SLOT));
            const uint32_t slot = static_cast<uint32_t>(e->operand(0).number);
            bool found = false;
            for (uint32_t i = 0; i < tail.secondGroupLinkCount; ++i) {
                const LinkRecord& r = tail.secondGroupLinks[i];
                if (byteOf(r.word0, 2) != slot) continue;
                const uint32_t usage = e->componentUsage(0);
                const uint32_t semantic = kind == REGTYPE_INFOG
                                              ? 0
                                              : static_cast<uint32_t>(exportLinkSemantic(
                                                    kind, e->componentRegisterNumber(0)));
                if (byteOf(r.word0, 0) == exportUsageCode(usage) && byteOf(r.word0, 1) == semantic)
                    found = true;
            }
            EXPECT_TRUE(found) << "no record for the export at slot " << slot;
        }
        EXPECT_TRUE(position);
        if (parameters != 0) ++withParameters;
        EXPECT_EQ(static_cast<uint32_t>(target.nextParameterSlot), parameters);
        EXPECT_EQ(tail.secondGroupLinkCount, record->info.linkRecordCount);
        EXPECT_LE(tail.secondGroupLinkCount, VERTEX_SECOND_GROUP_LINK_RECORDS);

        // The words the glue maps: tail[2] = parameter count, tail[0] =
        // register count; no fetch records, so the presets stay.
        EXPECT_EQ(tail.summary[0], parameters);
        const int32_t highest =
            registers.empty() ? 0 : *std::max_element(registers.begin(), registers.end());
        EXPECT_GE(static_cast<int32_t>(tail.summary[1]), highest);
        EXPECT_EQ(tail.firstGroupLinkCount, 0u);
        for (uint32_t i = 0; i < VERTEX_FIRST_GROUP_LINK_RECORDS; ++i)
            EXPECT_EQ(tail.firstGroupLinks[i].word0, (i << 8) | 0xFFFF0000u);
        EXPECT_EQ(record->info.microcodeSize, 16u);
        holder.releaseTargets();
    }
    EXPECT_GT(withParameters, 0u);
}

}  // namespace
}  // namespace zel
