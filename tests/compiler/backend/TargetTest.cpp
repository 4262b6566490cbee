// Target description and holder: limits, flags word, permitted options,
// slot answers of the base and of the Varrow target, the completeness
// check, the per-shader-type configuration and its selection, constant-slot
// allocation, the opcode tables and usage recording.
#include "compiler/backend/TargetDescription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "contracts/varrow/Microcode.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/CompileError.h"
#include "compiler/il/il.h"
#include "TargetTestHost.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace zel {
namespace {

// The base class with its pure slots filled in trivially, to see the base
// answers of every other slot.
class BaseTarget final : public TargetDescription {
public:
    // The flag is set here so that the stub can also go through compile-time calls such as
    // beginCompile; a VarrowTarget without it ends the process there.
    explicit BaseTarget(TargetHost& host) : TargetDescription(host) { complete = true; }
    void createSchedulingModels(CompilerSession*) override {}
    int32_t opcodePropertyCount() override { return 0; }
    int32_t isPlainAluInstruction(const IrInstruction*) override { return 0; }
    MicrocodeEmitter* createMicrocodeEmitter(CompilerSession*) override { return nullptr; }
    void combineOperandsHook(IrInstruction*, IrProgram*) override {}
    bool combineUseHook(IrInstruction*, int32_t, IrInstruction*, IrProgram*) override {
        return false;
    }
    void rewriteBlocks(IrProgram*) override {}
    int32_t clampsIlDestination(uint32_t) override { return 0; }
    int32_t isComponentRemapAllowed(const IrInstruction*, uint32_t) override { return 0; }
    int32_t allowsSaturateFolding() override { return 0; }
    int32_t exportShaderInfo(const uint32_t*, uint32_t, CompilerSession*) override { return 0; }
    void reservedHook80() override {}
    void reservedHook81() override {}
    int32_t reservedQuery82() override { return 0; }
    int32_t providesBuiltinConstant(const uint32_t*, int32_t*, uint32_t*,
                                    CompilerSession*) override {
        return 0;
    }
    int32_t isInlineLiteralEncodable(uint32_t) override { return 0; }
    int32_t reservedQuery120() override { return 0; }
    int32_t acceptsLiteral(const IrInstruction*, int32_t) override { return 0; }
    int32_t acceptsSwizzledLiteral(const IrInstruction*, int32_t, int32_t, const IrInstruction*,
                                   int32_t) override {
        return 0;
    }
    int32_t acceptsLiteralB(const IrInstruction*, int32_t) override { return 0; }
    int32_t combineQuery127(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t) override {
        return 0;
    }
    int32_t acceptsSourceOperand(IrInstruction*, int32_t, int32_t, IrInstruction*, bool, bool,
                                 CompilerSession*) override {
        return 0;
    }
    void valueNumberingHookA(CompilerSession*) override {}
    void valueNumberingHookB(CompilerSession*) override {}
    void literalNodeHook(void*, IrInstruction*) override {}
    // Leaves the integer behind the pointer untouched, so SlotAnswers reads 0 * 1000 + 0 for the
    // base.
    int32_t registerCountFor(int32_t*, CompilerSession*) override { return 0; }
    IrInstruction* findConstantPoolRegister(IrProgram*, const uint32_t*, uint32_t*) override {
        return nullptr;
    }
    void finalizePixelExports(IrProgram*, CompilerSession*) override {}
    void buildExportRecords(IrProgram*, CompilerSession*) override {}
    void assignExportSlots(IrProgram*, CompilerSession*) override {}
    int32_t wantsFetchCoordinatePair(const IrInstruction*, const Block*) override { return 0; }
    // The size is written even though there is no table, so a caller that reads it afterwards
    // finds 0 and not an uninitialised value. It agrees with the record count of 0 above.
    const OpcodePropertyRecord* opcodePropertyTableSource(uint32_t* outSize) override {
        *outSize = 0;
        return nullptr;
    }
    void copyLoweringTable() override {}
};

// A complete Varrow target in host memory, released with the host.
struct VarrowFixture : ::testing::Test {
    // The holder takes its memory from the host, and target is only a borrowed pointer into the
    // holder. It must not be used after releaseTargets.
    void SetUp() override {
        holder = std::make_unique<TargetHolder>(host);
        target = holder->current();
    }
    void TearDown() override { holder->releaseTargets(); }
    // Returns 0 when f finishes normally, so a comparison with 0 means that no compile error was
    // raised. Other exception types pass through and GoogleTest reports them.
    int32_t abortCode(const std::function<void()>& f) {
        try {
            f();
        } catch (const TargetAbort& abort) {
            return abort.code;
        }
        return 0;
    }

    // Declared before the holder, so it is destroyed after it: the holder keeps working on this
    // host until its own destructor has run.
    TestTargetHost host;
    std::unique_ptr<TargetHolder> holder;
    VarrowTarget* target = nullptr;
};

// ---------------------------------------------------------------------------
// Limits, flags, options

TEST_F(VarrowFixture, LimitsAndFlags) {
    struct Limit {
        const char* name;
        int32_t value;
        int32_t expected;
    };
    const Limit limits[] = {
        {"indexRegisterComponentCount", target->indexRegisterComponentCount, 1},
        {"exportGroupThreshold", target->exportGroupThreshold, 3},
        {"boolConstantLimit", target->boolConstantLimit, 256},
        {"intConstantLimit", target->intConstantLimit, 32},
        {"floatConstantLimit", target->floatConstantLimit, 256},
        {"instructionLimit", target->instructionLimit, 512},
        {"unrollBudget", target->unrollBudget, 512},
        {"maxNestingDepth", target->maxNestingDepth, 4},
        {"resourceSlotCount", target->resourceSlotCount, 32},
        {"schedulingDepthLimit", target->schedulingDepthLimit, 1024},
        {"minOutputShift", target->minOutputShift, 0},
        {"maxOutputShift", target->maxOutputShift, 0},
        {"extraResourceRecordCount", target->extraResourceRecordCount, 0},
        {"registerBankCount", target->registerBankCount, 1},
    };
    for (const Limit& l : limits) EXPECT_EQ(l.value, l.expected) << l.name;
    EXPECT_EQ(target->flags, 0x105843u);
    // The same word written as its separate bits: 0x1, 0x2 and 0x40 make 0x43, 0x800, 0x1000 and
    // 0x4000 make 0x5800, and 0x100000 completes 0x105843. A changed flag shows here by its bit.
    EXPECT_EQ(target->flags, 0x1u | 0x2 | 0x40 | 0x800 | 0x1000 | 0x4000 | 0x100000);
    EXPECT_EQ(target->flags & TARGET_FLAG_SPILLING, 0u);
    EXPECT_TRUE(target->isComplete());
    EXPECT_EQ(host.currentTarget, target);
}

TEST_F(VarrowFixture, PermittedOptions) {
    // The loop runs past 125, the highest permitted number, so options above the list must be
    // refused as well.
    for (uint32_t option = 0; option < 160; ++option) {
        const bool expected = option <= 56 || option == 58 || option == 74 || option == 90 ||
                              option == 116 || option == 117 || option == 121 || option == 125;
        EXPECT_EQ(target->isOptionPermitted(option), expected) << option;
    }
    // The session's test needs both bits.
    host.options[57] = true;
    host.options[58] = true;
    // Option 57 is switched on in the host but not permitted by the target, so it stays off.
    // Option 59 has neither bit.
    EXPECT_FALSE(host.isOptionEnabled(57));
    EXPECT_TRUE(host.isOptionEnabled(OPTION_GROUP_INPUT_FETCHES));
    EXPECT_FALSE(host.isOptionEnabled(59));
}

// ---------------------------------------------------------------------------
// Slot answers: a sample of the base answers and the Varrow overrides.

TEST_F(VarrowFixture, SlotAnswers) {
    BaseTarget base(host);
    // Both targets live on one host. Setting the current one explicitly keeps the answers from
    // depending on which object was built last.
    host.setCurrentTarget(target);
    struct Answer {
        const char* slot;
        std::function<int64_t(TargetDescription&)> ask;
        int64_t baseAnswer;
        int64_t varrowAnswer;
    };
    // A pattern that no row expects. If the first mask slot returned its pointer without writing
    // the word, this value would appear in the failure.
    uint32_t mask = 0xDEADBEEF;
    int32_t word = 7;
    // Reads through the pointer the slot returns, so one comparison covers both the returned
    // address and the word written there. The widening to 64 bits keeps masks with a high top bit
    // positive.
    auto maskOf = [](uint32_t* out) { return static_cast<int64_t>(*out); };
    const Answer answers[] = {
        {"0 integerDivisionOperand0",
         [&](TargetDescription& t) {
             // Packs two results into one number: a return value of -1 and a word set to -1 give
             // -1 * 100 - 1 = -101. The word is reset on every call because the base and the
             // Varrow target are asked in turn and share it.
             word = 7;
             return t.integerDivisionOperand0(&word, nullptr) * 100 + word;
         },
         -101, -101},
        {"3 holdsDriverConstantsDirectly",
         [](TargetDescription& t) { return t.holdsDriverConstantsDirectly(); }, 1, 1},
        {"6 driverConstantBufferIndex",
         [](TargetDescription& t) { return t.driverConstantBufferIndex(nullptr); }, -1, -1},
        {"7 constantBufferCount", [](TargetDescription& t) { return t.constantBufferCount(); }, 0,
         0},
        {"14 fixedSequenceSelectorB",
         [](TargetDescription& t) { return t.fixedSequenceSelectorB(nullptr); }, 1, 1},
        {"15 fixedSequenceLiteralC",
         [](TargetDescription& t) { return t.fixedSequenceLiteralC(nullptr); }, -1, -1},
        {"25 reservedQuery25", [](TargetDescription& t) { return t.reservedQuery25(); }, 32, 32},
        {"26 controlFlag", [](TargetDescription& t) { return t.controlFlag(44, 0, nullptr); }, 0,
         0},
        {"35 infogWriteMask", [&](TargetDescription& t) { return maskOf(t.infogWriteMask(&mask)); },
         0x00010101, 0x01010100},
        {"39 literalSourceValue",
         [](TargetDescription& t) { return t.literalSourceValue(0x1234, 9); }, 0x1234, 0x1234},
        {"43 opcodePropertyCount", [](TargetDescription& t) { return t.opcodePropertyCount(); }, 0,
         182},
        {"51 shaderTypeFromHeader",
         [](TargetDescription& t) {
             // The type is read from byte 2 of the header: the bytes 0, 0, 1, 0 give type 1.
             const uint8_t h[4] = {0, 0, 1, 0};
             return t.shaderTypeFromHeader(0, h);
         },
         1, 1},
        {"67 threadIdInput",
         [](TargetDescription& t) { return t.threadIdInput(nullptr, 0, nullptr); }, -1, -1},
        {"73 clampsIlDestination", [](TargetDescription& t) { return t.clampsIlDestination(0); }, 0,
         1},
        {"74 isComponentRemapAllowed",
         [](TargetDescription& t) { return t.isComponentRemapAllowed(nullptr, 0); }, 0, 1},
        {"75 allowsSaturateFolding", [](TargetDescription& t) { return t.allowsSaturateFolding(); },
         0, 1},
        {"83 allowsOutputShiftFolding",
         [](TargetDescription& t) { return t.allowsOutputShiftFolding(); }, 1, 1},
        {"86 resourceInfoSwizzle",
         [&](TargetDescription& t) { return maskOf(t.resourceInfoSwizzle(&mask, 0, nullptr)); }, 0,
         0},
        {"92 exportsNeedExtraSlot", [](TargetDescription& t) { return t.exportsNeedExtraSlot(); },
         0, 1},
        {"96 isConservativeTarget", [](TargetDescription& t) { return t.isConservativeTarget(); },
         0, 0},
        {"99 allowsConstantToWriteMask",
         [](TargetDescription& t) { return t.allowsConstantToWriteMask(); }, 1, 1},
        {"100 allowsConstantPoolOperands",
         [](TargetDescription& t) { return t.allowsConstantPoolOperands(); }, 0, 1},
        {"104 ordersKillsBeforeOutputWrites",
         [](TargetDescription& t) { return t.ordersKillsBeforeOutputWrites(); }, 0, 1},
        {"105 marksOp49SourcesCrossing",
         [](TargetDescription& t) { return t.marksOp49SourcesCrossing(); }, 0, 0},
        {"106 descriptorQuery106",
         [](TargetDescription& t) { return t.descriptorQuery106(nullptr, nullptr); }, 0, 1},
        {"107 managesIndexRegisterSlots",
         [](TargetDescription& t) { return t.managesIndexRegisterSlots(); }, 0, 1},
        {"108 exportsFirstInOrder", [](TargetDescription& t) { return t.exportsFirstInOrder(); }, 1,
         1},
        {"110 descriptorClassOverride",
         [](TargetDescription& t) { return t.descriptorClassOverride(23, nullptr); }, 23, 23},
        {"113 firstInputRegister", [](TargetDescription& t) { return t.firstInputRegister(); }, 0,
         1},
        {"118 isInlineLiteralEncodable",
         [](TargetDescription& t) { return t.isInlineLiteralEncodable(0x3F800000); }, 0, 0},
        {"119 reservedQuery119", [](TargetDescription& t) { return t.reservedQuery119(); }, 1, 0},
        {"121 isOutputShiftSupported(0)",
         [](TargetDescription& t) { return t.isOutputShiftSupported(0, nullptr); }, 1, 1},
        {"121 isOutputShiftSupported(1)",
         [](TargetDescription& t) { return t.isOutputShiftSupported(1, nullptr); }, 0, 0},
        {"121 isOutputShiftSupported(-1)",
         [](TargetDescription& t) { return t.isOutputShiftSupported(-1, nullptr); }, 0, 0},
        {"124 acceptsLiteral", [](TargetDescription& t) { return t.acceptsLiteral(nullptr, 0); }, 0,
         1},
        {"125 acceptsSwizzledLiteral",
         [](TargetDescription& t) { return t.acceptsSwizzledLiteral(nullptr, 0, 0, nullptr, 0); },
         0, 1},
        {"132 exportWriteMaskA",
         [&](TargetDescription& t) { return maskOf(t.exportWriteMaskA(&mask)); }, 0x00010101,
         0x01010100},
        {"133 exportWriteMaskB",
         [&](TargetDescription& t) { return maskOf(t.exportWriteMaskB(&mask)); }, 0x00010101,
         0x00010101},
        {"134 exportWriteMaskC",
         [&](TargetDescription& t) { return maskOf(t.exportWriteMaskC(&mask)); }, 0, 0},
        {"143 registerCountFor",
         [&](TargetDescription& t) {
             // The return value goes into the thousands and the written word into the rest, so 64
             // for both gives 64064. The word starts at 0 because the base stub does not write it.
             word = 0;
             return t.registerCountFor(&word, nullptr) * 1000 + word;
         },
         0, 64064},
        {"144 physicalRegisterHint",
         [&](TargetDescription& t) {
             // Starts at 9 so that the expected 0 proves the slot wrote the word.
             word = 9;
             t.physicalRegisterHint(&word, nullptr);
             return word;
         },
         0, 0},
        {"146 generalRegisterCount",
         [](TargetDescription& t) { return t.generalRegisterCount(nullptr, 0); }, 0, 64},
        {"148 registerFileSize2", [](TargetDescription& t) { return t.registerFileSize2(nullptr); },
         0, 0},
        {"176 exportOpcode", [](TargetDescription& t) { return t.exportOpcode(nullptr, 0); },
         OP_EXPORT, OP_EXPORT},
        {"181 schedulerFetchBatch",
         [](TargetDescription& t) { return t.schedulerFetchBatch(nullptr, nullptr); }, 8, 8},
        {"188 indexedRangeLimit", [](TargetDescription& t) { return t.indexedRangeLimit(); }, 0, 0},
        {"189 scratchSlotMap", [](TargetDescription& t) { return t.scratchSlotMap(3); }, 193, 193},
        {"195 memoryExportCount", [](TargetDescription& t) { return t.memoryExportCount(); }, 0, 0},
    };
    // Every question goes to both objects, the base first. A new row that uses mask or word should
    // set it inside its own function, since the values carry over from one call to the next.
    for (const Answer& a : answers) {
        EXPECT_EQ(a.ask(base), a.baseAnswer) << "base slot " << a.slot;
        EXPECT_EQ(a.ask(*target), a.varrowAnswer) << "Varrow slot " << a.slot;
    }

    // Slot 93 remembers the fog export for slot 212; slot 54 forgets it.
    auto* fog = reinterpret_cast<IrInstruction*>(0x1000);
    // An address with no instruction behind it. That is enough here because the target only stores
    // and returns the pointer; a call that looked inside the instruction would need a real one.
    target->rememberFogExport(fog);
    EXPECT_EQ(target->fogExportInstruction(), fog);
    target->beginCompile(nullptr);
    EXPECT_EQ(target->fogExportInstruction(), nullptr);

    // Slot 175 takes the stage block from session pool 1.
    EXPECT_NE(target->allocateStageBlock(64, 0, nullptr), nullptr);
    EXPECT_EQ(host.lastPool, 1u);
}

// Slots 36, 37 and 47 of the base report their compile errors; slot 91
// reports a missing position export of a vertex program.
TEST_F(VarrowFixture, BaseErrorsOfProgramSlots) {
    // expandCompareRegisters is asked while the host is building and must raise its error.
    // expandCompareLiteral is asked with the flag cleared and must return without one.
    host.building = true;
    EXPECT_EQ(abortCode([&] { target->expandCompareRegisters(0, 0, nullptr, nullptr, nullptr); }),
              COMPILE_ERROR_TARGET_SPECIFIC);
    host.building = false;
    EXPECT_EQ(abortCode([&] { target->expandCompareLiteral(0, 0, nullptr, 0, nullptr); }), 0);
    EXPECT_EQ(abortCode([&] {
                  target->expandTextureSample(nullptr, 0, 0, nullptr, nullptr, false, nullptr);
              }),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    host.type = 0;
    EXPECT_EQ(abortCode([&] { target->completePositionExport(nullptr, nullptr, nullptr); }),
              COMPILE_ERROR_NO_POSITION_EXPORT);
    // The same null arguments pass for type 1, so the position check does not apply to pixel
    // programs.
    host.type = 1;
    EXPECT_EQ(abortCode([&] { target->completePositionExport(nullptr, nullptr, nullptr); }), 0);
}

// ---------------------------------------------------------------------------
// Completeness

// A target built without the completeness flag answers option, limit and
// flag queries, has no table copies, and stops the process when used to
// compile.
TEST(VarrowTargetCompleteness, IncompleteTargetRefusesToCompile) {
    TestTargetHost host;
    VarrowTarget incomplete(false, host);
    EXPECT_FALSE(incomplete.isComplete());
    EXPECT_TRUE(incomplete.isOptionPermitted(OPTION_GROUP_INPUT_FETCHES));
    EXPECT_EQ(incomplete.flags, VARROW_TARGET_FLAGS);
    EXPECT_EQ(incomplete.instructionLimit, 512);
    EXPECT_EQ(incomplete.opcodeProperties, nullptr);
    // Nothing was taken from the host: without the flag there is neither a property copy nor a
    // scheduling model to release, which is why this test has no cleanup.
    EXPECT_TRUE(host.live.empty());
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output.
    // The object in this process is unchanged, so the following lines can use it again.
    EXPECT_DEATH(incomplete.beginCompile(nullptr), "without the completeness flag");
    EXPECT_DEATH(incomplete.beginPipeline(), "without the completeness flag");
    EXPECT_DEATH(incomplete.opcodePropertyRecords(nullptr), "without the completeness flag");
    EXPECT_DEATH(incomplete.schedulingModel(), "without the completeness flag");
    EXPECT_DEATH(incomplete.createMicrocodeEmitter(nullptr), "without the completeness flag");
}

// ---------------------------------------------------------------------------
// Holder and per-shader-type configuration

TEST_F(VarrowFixture, HolderKeepsOneTargetForBothTypes) {
    // Vertex and pixel programs share a single object. Settings that depend on the program type
    // must therefore be rewritten at each selection, as ConfigurationPerShaderType checks.
    EXPECT_EQ(holder->vertexTarget, holder->pixelTarget);
    EXPECT_EQ(holder->type2Target, nullptr);
    EXPECT_EQ(holder->type3Target, nullptr);
    EXPECT_EQ(holder->current(), holder->vertexTarget);
    EXPECT_EQ(holder->secondary(), holder->pixelTarget);
    // One target object, its property copy and its scheduling models (the
    // composite with its three children, and the secondary model).
    EXPECT_EQ(host.live.size(), 7u);
}

TEST(TargetHolderLifetime, ReleaseFreesEverything) {
    TestTargetHost host;
    {
        // The inner scope makes the holder's destructor run before the host is checked, so the
        // destructor is covered too, after two explicit releases.
        TargetHolder holder(host);
        EXPECT_FALSE(host.live.empty());
        holder.releaseTargets();
        EXPECT_EQ(holder.vertexTarget, nullptr);
        EXPECT_EQ(holder.pixelTarget, nullptr);
        holder.releaseTargets();  // nothing left: no double free
    }
    EXPECT_TRUE(host.live.empty());
    EXPECT_EQ(host.badFrees, 0);

    TestTargetHost empty;
    // Construction must report an allocation failure as a compile error instead of leaving a
    // holder with null targets.
    empty.failAllocations = true;
    try {
        TargetHolder holder(empty);
        FAIL() << "no error without memory";
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
    }
}

// Puts the type into bits 16-23 of the token: type 1 becomes 0x00010000.
uint32_t headerToken(uint32_t type) { return type << 16; }

TEST_F(VarrowFixture, ConfigurationPerShaderType) {
    struct Case {
        uint32_t type;
        const int32_t (*map)[2];
        int32_t first, last, floatLimit, cursor;
    };
    // Vertex-like types use slots 3-16 and start the cursor at the low end, while type 1 uses
    // 17-30 and starts at the high end. The list returns to type 1 and then to type 0 because the
    // target is shared: the float limit has to go from 224 back to 256 after a pixel program.
    const Case cases[] = {
        {0, VERTEX_IL_REGISTER_KINDS, 3, 16, 256, 3},
        {1, PIXEL_IL_REGISTER_KINDS, 17, 30, 224, 30},
        {4, VERTEX_IL_REGISTER_KINDS, 3, 16, 256, 3},
        {5, VERTEX_IL_REGISTER_KINDS, 3, 16, 256, 3},
        {1, PIXEL_IL_REGISTER_KINDS, 17, 30, 224, 30},
        {0, VERTEX_IL_REGISTER_KINDS, 3, 16, 256, 3},
    };
    for (const Case& c : cases) {
        // The current target is cleared and the cursor set to 99, a value no row expects, so that
        // settings left over from the row before cannot pass for new ones.
        host.setCurrentTarget(nullptr);
        target->driverConstantCursor = 99;
        // Sets every bit outside 16-23, so the type must be masked out of the token: type 4
        // arrives as 0xFF04FFFF.
        selectTargetForShaderType(headerToken(c.type) | 0xFF00FFFFu, *holder, host);
        EXPECT_EQ(host.type, static_cast<int32_t>(c.type));
        EXPECT_EQ(host.currentTarget, target);
        EXPECT_EQ(target->ilRegisterKindMap, c.map) << c.type;
        EXPECT_EQ(target->firstDriverConstantSlot, c.first) << c.type;
        EXPECT_EQ(target->lastDriverConstantSlot, c.last) << c.type;
        EXPECT_EQ(target->floatConstantLimit, c.floatLimit) << c.type;
        EXPECT_EQ(target->driverConstantCursor, c.cursor) << c.type;
    }
}

// Program types other than 0, 1, 4 and 5 have no configured target: they
// are rejected before anything changes, on the first compile as later.
TEST_F(VarrowFixture, OtherProgramTypesAreRejected) {
    // A valid selection comes first to give the rejected ones a state to preserve: type 1, this
    // target and the pixel register map.
    selectTargetForShaderType(headerToken(1), *holder, host);
    for (uint32_t type : {2u, 3u, 6u, 7u, 100u, 255u}) {
        EXPECT_EQ(abortCode([&] { selectTargetForShaderType(headerToken(type), *holder, host); }),
                  COMPILE_ERROR_UNSUPPORTED_TARGET)
            << type;
        EXPECT_EQ(host.type, 1);
        EXPECT_EQ(host.currentTarget, target);
        EXPECT_EQ(target->ilRegisterKindMap, PIXEL_IL_REGISTER_KINDS);
    }
    TestTargetHost fresh;
    TargetHolder first(fresh);
    // -1 stands for a host on which no program type has been selected. The rejected type 6 must
    // leave both this value and the null register map alone.
    fresh.type = -1;
    EXPECT_THROW(selectTargetForShaderType(headerToken(6), first, fresh), TargetAbort);
    EXPECT_EQ(fresh.type, -1);
    EXPECT_EQ(first.vertexTarget->ilRegisterKindMap, nullptr);
    // This holder is local to the test, so the fixture's TearDown does not release it.
    first.releaseTargets();
}

TEST(IlRegisterKindMaps, RowsAndDifferences) {
    std::vector<int> differing;
    // Column 0 of each row must equal the row's index, which lets a register type index the map
    // directly.
    for (uint32_t n = 0; n < IL_REGISTER_KIND_ROWS; ++n) {
        EXPECT_EQ(VERTEX_IL_REGISTER_KINDS[n][0], static_cast<int32_t>(n));
        EXPECT_EQ(PIXEL_IL_REGISTER_KINDS[n][0], static_cast<int32_t>(n));
        if (VERTEX_IL_REGISTER_KINDS[n][1] != PIXEL_IL_REGISTER_KINDS[n][1]) {
            differing.push_back(static_cast<int>(n));
        }
    }
    // The full list is compared, in ascending order as the loop collects it. A row that starts to
    // differ fails the test, and so does one that stops differing.
    EXPECT_EQ(differing, (std::vector<int>{7, 23, 24, 33, 34, 39, 53}));
    struct Row {
        int type, vertex, pixel;
    };
    // The sample mixes rows the two maps share, such as 0 and 63, with six of the seven that
    // differ. The value -1 occurs on one side only, as in row 23, and on both, as in row 28.
    const Row rows[] = {{0, 3, 3},    {1, 2, 2},     {4, 0, 0},    {7, 21, 20},  {13, 7, 7},
                        {23, -1, 39}, {28, -1, -1},  {32, 13, 13}, {33, 29, 41}, {34, 41, 10},
                        {39, -1, 82}, {53, 105, -1}, {58, -1, -1}, {63, 63, 63}, {64, 77, 77}};
    for (const Row& r : rows) {
        EXPECT_EQ(VERTEX_IL_REGISTER_KINDS[r.type][1], r.vertex) << r.type;
        EXPECT_EQ(PIXEL_IL_REGISTER_KINDS[r.type][1], r.pixel) << r.type;
    }
}

// ---------------------------------------------------------------------------
// Constant slots

TEST_F(VarrowFixture, DriverConstantSlots) {
    selectTargetForShaderType(headerToken(0), *holder, host);
    // An explicitly requested slot comes back unchanged and does not use up any of the driver
    // range.
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_K, 0, 2, false, nullptr), 2);
    std::vector<int32_t> vertex;
    // The vertex range 3-16 holds 16 - 3 + 1 = 14 slots, so this loop empties it exactly.
    for (int i = 0; i < 14; ++i) {
        vertex.push_back(target->allocateConstantSlot(REGISTER_KIND_K, 0, -1, false, nullptr));
    }
    EXPECT_EQ(vertex.front(), 3);
    EXPECT_EQ(vertex.back(), 16);
    // With the fourth argument true an exhausted range answers -1; with false, as in the next
    // call, it ends the compile with an error.
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_K, 0, -1, true, nullptr), -1);
    EXPECT_EQ(
        abortCode([&] { target->allocateConstantSlot(REGISTER_KIND_K, 0, -1, false, nullptr); }),
        COMPILE_ERROR_CONSTANTS_EXHAUSTED);
    // Requested slots 0-2 need no free slot.
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_K, 0, 1, false, nullptr), 1);

    // Selecting a type sets the cursor again, so the pixel range is full although the vertex range
    // on the same target has just been emptied.
    selectTargetForShaderType(headerToken(1), *holder, host);
    std::vector<int32_t> pixel;
    for (int i = 0; i < 14; ++i) {
        pixel.push_back(target->allocateConstantSlot(REGISTER_KIND_K, 0, -1, false, nullptr));
        // A request for slot 0 in the middle of the sequence must not move the cursor: the 14
        // searched slots still run from 30 down to 17 without a gap.
        if (i == 3) {
            EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_K, 0, 0, false, nullptr), 0);
        }
    }
    EXPECT_EQ(pixel.front(), 30);
    EXPECT_EQ(pixel.back(), 17);
    EXPECT_EQ(
        abortCode([&] { target->allocateConstantSlot(REGISTER_KIND_K, 0, -1, false, nullptr); }),
        COMPILE_ERROR_CONSTANTS_EXHAUSTED);

    // Other kinds get the requested slot back.
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_C, 0, 77, false, nullptr), 77);
}

TEST_F(VarrowFixture, IntegerAndBooleanSlotsFollowTheShaderType) {
    // Integer registers 2, 5 and 31 free; boolean registers 0 and 255.
    TestTargetHost::setFree(host.input.freeIntConstantMap, 2, 2);
    TestTargetHost::setFree(host.input.freeIntConstantMap, 5, 5);
    TestTargetHost::setFree(host.input.freeIntConstantMap, 31, 31);
    TestTargetHost::setFree(host.input.freeBoolConstantMap, 0, 0);
    TestTargetHost::setFree(host.input.freeBoolConstantMap, 255, 255);

    selectTargetForShaderType(headerToken(0), *holder, host);
    // beginCompile takes its free-register maps from the host's input, so the setFree calls have
    // to come before it.
    target->beginCompile(nullptr);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 2);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 5);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 31);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, true, nullptr), -1);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KB, 3, -1, false, nullptr), 0);

    // Registers 31 and 5 were handed out in the vertex half. They can be handed out again because
    // the new compile takes the free maps afresh, this time searched from the top down.
    selectTargetForShaderType(headerToken(1), *holder, host);
    target->beginCompile(nullptr);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 31);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 5);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KB, 3, -1, false, nullptr), 255);
    // Register 0 is the last stop of a downward search and must still be handed out. Only the
    // request after it finds nothing and raises the error.
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KB, 3, -1, false, nullptr), 0);
    EXPECT_EQ(
        abortCode([&] { target->allocateConstantSlot(REGISTER_KIND_KB, 3, -1, false, nullptr); }),
        COMPILE_ERROR_CONSTANTS_EXHAUSTED);
}

// A downward search whose cursor comes back to 0 (after handing out
// register 1) ends there: it does not start again at the top and hand out
// a register twice.
TEST_F(VarrowFixture, PixelSearchDoesNotRestartAtTheTop) {
    TestTargetHost::setFree(host.input.freeIntConstantMap, 1, 1);
    TestTargetHost::setFree(host.input.freeIntConstantMap, 31, 31);
    selectTargetForShaderType(headerToken(1), *holder, host);
    target->beginCompile(nullptr);
    // From 31 the search passes the occupied registers 30 to 2 and stops at 1. That leaves the
    // cursor at 0, and register 0 is not free.
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 31);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 1);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, true, nullptr), -1);
    // The next compile starts again from the top.
    target->beginCompile(nullptr);
    EXPECT_EQ(target->allocateConstantSlot(REGISTER_KIND_KI, 3, -1, false, nullptr), 31);
}

TEST_F(VarrowFixture, BaseAllocatorUsesTheCopiedMaps) {
    BaseTarget base(host);
    // The base class serves kind K from the float map, searched upwards, so the free registers 4
    // and 5 come back in that order. The Varrow target serves the same kind from its driver slot
    // range.
    TestTargetHost::setFree(host.input.freeFloatConstantMap, 4, 5);
    TestTargetHost::setFree(host.input.freeBoolConstantMap, 200, 200);
    base.beginCompile(nullptr);
    EXPECT_EQ(base.allocateConstantSlot(REGISTER_KIND_K, 0, -1, false, nullptr), 4);
    EXPECT_EQ(base.allocateConstantSlot(REGISTER_KIND_K, 0, -1, false, nullptr), 5);
    EXPECT_EQ(base.allocateConstantSlot(REGISTER_KIND_K, 0, -1, true, nullptr), -1);
    // After the failed search the cursor stays at -1, the mark that the map is used up.
    EXPECT_EQ(base.floatCursor, -1);
    EXPECT_EQ(base.allocateConstantSlot(REGISTER_KIND_KB, 0, -1, false, nullptr), 200);
    // No integer register was set free in this test, so the very first request ends in the error.
    EXPECT_EQ(
        abortCode([&] { base.allocateConstantSlot(REGISTER_KIND_KI, 0, -1, false, nullptr); }),
        COMPILE_ERROR_CONSTANTS_EXHAUSTED);
    EXPECT_EQ(base.allocateConstantSlot(REGISTER_KIND_I, 0, 9, false, nullptr), 9);
}

TEST_F(VarrowFixture, ReserveConstantSlot) {
    // All registers start as free, so every reservation shows up as a cleared bit.
    TestTargetHost::setFree(host.input.freeFloatConstantMap, 0, 255);
    TestTargetHost::setFree(host.input.freeIntConstantMap, 0, 31);
    TestTargetHost::setFree(host.input.freeBoolConstantMap, 0, 255);
    target->beginCompile(nullptr);
    target->reserveConstantSlot(REGISTER_KIND_C, 7, nullptr);
    target->reserveConstantSlot(REGISTER_KIND_B, 255, nullptr);
    // The next three calls must change nothing: 256 and -1 lie outside registers 0-255, and kind K
    // has no reservation here. Register 256 would fall into word 8, past the words 0-7 that hold
    // the map.
    target->reserveConstantSlot(REGISTER_KIND_C, 256, nullptr);
    target->reserveConstantSlot(REGISTER_KIND_C, -1, nullptr);
    target->reserveConstantSlot(REGISTER_KIND_K, 3, nullptr);
    EXPECT_EQ(target->freeFloatConstants[0], ~(1u << 7));
    // Register 255 is bit 31 of word 7, because 7 * 32 + 31 = 255, so clearing it leaves
    // 0x7FFFFFFF.
    EXPECT_EQ(target->freeBoolConstants[7], 0x7FFFFFFFu);
    for (int w = 1; w < 8; ++w) EXPECT_EQ(target->freeFloatConstants[w], ~0u);

    target->reserveConstantSlot(REGISTER_KIND_I, 3, nullptr);
    EXPECT_EQ(target->freeIntConstants[0], ~(1u << 3));
    host.options[OPTION_ALLOCATE_INT_CONSTANTS] = true;
    target->reserveConstantSlot(REGISTER_KIND_I, 4, nullptr);
    // With the option on, integer registers are no longer reserved: bit 4 is still set and the
    // word is the same as before the call.
    EXPECT_EQ(target->freeIntConstants[0], ~(1u << 3));
}

TEST(ConstantMaps, FindFreeConstantSlot) {
    uint32_t map[CONSTANT_MAP_WORDS] = {};
    // Register 40 is bit 8 of word 1, so an upward search from 0 has to cross a whole empty word
    // before it finds anything.
    TestTargetHost::setFree(map, 40, 40);
    TestTargetHost::setFree(map, 255, 255);
    EXPECT_EQ(findFreeConstantSlot(map, 0, 1), 40);
    EXPECT_EQ(findFreeConstantSlot(map, 41, 1), 255);
    EXPECT_EQ(findFreeConstantSlot(map, 254, -1), 40);
    // The step also filters: from 0 in steps of 2 only even registers are seen and 40 is found,
    // while from 1 only odd ones are, so 40 is passed over and 255 is the first hit.
    EXPECT_EQ(findFreeConstantSlot(map, 0, 2), 40);
    EXPECT_EQ(findFreeConstantSlot(map, 1, 2), 255);
    EXPECT_EQ(findFreeConstantSlot(map, 39, -1), -1);
    // A start outside 0-255 gives -1 in either direction, so a cursor that has run off one end can
    // be passed in without a check by the caller.
    EXPECT_EQ(findFreeConstantSlot(map, -1, 1), -1);
    EXPECT_EQ(findFreeConstantSlot(map, 256, -1), -1);
}

// ---------------------------------------------------------------------------
// Opcode tables

TEST_F(VarrowFixture, OpcodePropertyTableCopy) {
    // Asserted because the comparison below reads through this pointer.
    ASSERT_NE(target->opcodeProperties, nullptr);
    EXPECT_EQ(target->opcodePropertyRecords(nullptr), target->opcodeProperties);
    // 3640 bytes are 182 records of 20 bytes each. A new opcode or a new record field changes this
    // size.
    EXPECT_EQ(std::memcmp(target->opcodeProperties, OPCODE_PROPERTY_TABLE, 3640), 0);
    uint32_t size = 0;
    EXPECT_EQ(target->opcodePropertyTableSource(&size), OPCODE_PROPERTY_TABLE);
    EXPECT_EQ(size, 3640u);
    // A second copy replaces the first, which goes back to the host.
    const size_t before = host.live.size();
    target->copyOpcodePropertyTable(nullptr);
    // The number of live host blocks stays the same only if the old copy is given back when the
    // new one is taken.
    EXPECT_EQ(host.live.size(), before);
    EXPECT_EQ(host.badFrees, 0);
    // No record names a hardware opcode, so slot 76 always answers no.
    for (int32_t op = -1; op < 200; ++op) EXPECT_EQ(target->hasHardwareOpcode(op, nullptr), 0);
}

TEST_F(VarrowFixture, LoweringTableCopy) {
    EXPECT_EQ(std::memcmp(target->loweringTable, il::ilOpcodeTable(), sizeof target->loweringTable),
              0);
    // sizeof gives the full 5616 bytes because the table is an array inside the target object. It
    // needs no host block and so does not appear in the count of live blocks.
    EXPECT_EQ(sizeof target->loweringTable, 5616u);
}

TEST(OpcodeTables, PropertySummaryAndSampledRows) {
    // One record can count towards several of these sums because the flags overlap: a record can
    // be, for instance, both vector and commutative. The sums are therefore not expected to add up
    // to the number of records.
    int vector = 0, scalar = 0, dot = 0, cross = 0, commutative = 0;
    for (uint32_t i = 0; i < OPCODE_PROPERTY_COUNT; ++i) {
        const OpcodePropertyRecord& r = OPCODE_PROPERTY_TABLE[i];
        // The lookups index the table by opcode, so a record that is out of place would answer for
        // another opcode.
        EXPECT_EQ(r.opcode, static_cast<int32_t>(i));
        EXPECT_EQ(r.hardwareOpcode, -1);
        EXPECT_TRUE(r.opcodeClass == 0 || r.opcodeClass == 3 || r.opcodeClass == 5 ||
                    r.opcodeClass == 7 || r.opcodeClass == 9)
            << i;
        vector += (r.flags & OPCODE_VECTOR_UNIT) != 0;
        scalar += (r.flags & OPCODE_SCALAR_UNIT) != 0;
        dot += (r.flags & OPCODE_DOT_PRODUCT) != 0;
        cross += (r.flags & OPCODE_CROSS_COMPONENT) != 0;
        commutative += (r.flags & OPCODE_COMMUTATIVE) != 0;
    }
    EXPECT_EQ(vector, 43);
    EXPECT_EQ(scalar, 60);
    EXPECT_EQ(dot, 5);
    EXPECT_EQ(cross, 30);
    EXPECT_EQ(commutative, 11);

    struct Row {
        uint32_t id, flags;
        int32_t counterpart, opcodeClass;
    };
    // A counterpart of 0 means that none is named. The link can be one-way: OP_SUB_S and
    // OP_ADD_PREV_S both name OP_ADD_V, which itself names OP_ADD_S. Such opcodes cannot join the
    // list of mutual pairs below.
    const Row rows[] = {
        {0, 0x8, 0, 0},
        {OP_16, 0x8, 0, 0},
        {OP_ADD_V, 0xb, OP_ADD_S, 0},
        {OP_MULADD_V, 0x3, 0, 0},
        {OP_MAX4_V, 0x18a, 0, 0},
        {OP_CUBE_V, 0x28a, 0, 3},
        {OP_DOT2ADD_V, 0x1c3, 0, 0},
        {OP_KILLNE_V, 0xa, OP_KILLNE_S, 0},
        {OP_49, 0x2c2, 0, 0},
        {OP_ADD_S, 0x10c, OP_ADD_V, 0},
        {OP_SUB_S, 0x10c, OP_ADD_V, 0},
        {OP_EXP_IEEE_S, 0x10c, 0, 0},
        {OP_ADD_PREV_S, 0x10c, OP_ADD_V, 0},
        {OP_MUL_PREV_S, 0x10c, OP_MUL_V, 0},
        {OP_MOV_S, 0x10c, OP_MOV, 0},
        {OP_VFETCH, 0x80, 0, 0},
        {OP_LOOP, 0x8, 0, 7},
        {OP_IF, 0x88, 0, 7},
        {OP_EXPORT_GROUP_POS, 0x0, 0, 0},
        {OP_152, 0x2, 0, 0},
        {OP_154, 0xc, OP_153, 0},
        {OP_158, 0x1cb, 0, 3},
        {OP_160, 0x8, 0, 5},
        {OP_168, 0xc, OP_CNDGT_V, 5},
        {OP_179, 0x0, 0, 9},
        {OP_REG_DECL, 0x8, 0, 0},
    };
    for (const Row& r : rows) {
        const OpcodePropertyRecord& rec = OPCODE_PROPERTY_TABLE[r.id];
        EXPECT_EQ(rec.flags, r.flags) << r.id;
        EXPECT_EQ(rec.counterpart, r.counterpart) << r.id;
        EXPECT_EQ(rec.opcodeClass, r.opcodeClass) << r.id;
    }
    // Vector and scalar forms name each other.
    for (auto [a, b] :
         std::initializer_list<std::pair<int32_t, int32_t>>{{OP_ADD_V, OP_ADD_S},
                                                            {OP_MUL_V, OP_MUL_S},
                                                            {OP_FLOOR_V, OP_FLOOR_S},
                                                            {OP_FRAC_V, OP_FRAC_S},
                                                            {OP_MAX_V, OP_MAX_S},
                                                            {OP_MIN_V, OP_MIN_S},
                                                            {OP_TRUNC_V, OP_TRUNC_S},
                                                            {OP_KILLE_V, OP_KILLE_S},
                                                            {OP_KILLNE_V, OP_KILLNE_S},
                                                            {OP_MOVA_V, OP_MOVA_S},
                                                            {OP_MOV, OP_MOV_S},
                                                            {OP_153, OP_154},
                                                            {OP_155, OP_156}}) {
        EXPECT_EQ(OPCODE_PROPERTY_TABLE[a].counterpart, b);
        EXPECT_EQ(OPCODE_PROPERTY_TABLE[b].counterpart, a);
    }
    EXPECT_TRUE(isVectorUnitOpcode(OP_ADD_V));
    EXPECT_FALSE(isScalarUnitOpcode(OP_ADD_V));
    EXPECT_TRUE(isScalarUnitOpcode(OP_ADD_S));
    // The first id past the table must answer no instead of reading beyond the last record.
    EXPECT_FALSE(isVectorUnitOpcode(OPCODE_PROPERTY_COUNT));
}

TEST(OpcodeTables, HardwareOpcodeMap) {
    // The vector opcodes OP_ADD_V to OP_PRED_SETGTE_PUSH_V use each vector
    // operation 0-29 exactly once.
    std::vector<int> vectorUse(VECTOR_OPCODE_COUNT, 0);
    for (uint32_t id = OP_ADD_V; id <= OP_PRED_SETGTE_PUSH_V; ++id) {
        // An ASSERT and not an EXPECT, because the value is used as an index in the next line.
        ASSERT_LT(HARDWARE_OPCODE_MAP[id], 30) << id;
        ++vectorUse[HARDWARE_OPCODE_MAP[id]];
    }
    for (int n : vectorUse) EXPECT_EQ(n, 1);
    // Control flow (ids 5 to OP_16) is 1-12 in order; fetches are valid fetch
    // opcodes.
    for (uint32_t id = 5; id <= OP_16; ++id) EXPECT_EQ(HARDWARE_OPCODE_MAP[id], int32_t(id) - 4);
    // A null name would mean that the map holds a code which is not a fetch operation.
    for (uint32_t id = OP_VFETCH; id <= OP_SAMPLE_117; ++id) {
        EXPECT_NE(fetchOpcodeName(HARDWARE_OPCODE_MAP[id]), nullptr) << id;
    }
    for (uint32_t id = OP_ADD_S; id <= OP_MOVA_FLOOR_S; ++id)
        EXPECT_LT(HARDWARE_OPCODE_MAP[id], 50) << id;

    struct Row {
        uint32_t id;
        int32_t code;
        const char* name;  // the scalar listing name, where one applies
    };
    // The listing name is looked up by the mapped code and need not resemble the opcode constant:
    // OP_LOG_CLAMP_S maps to code 15, which lists as LOG_IEEEs. Compare codes, not names, when
    // adding a row.
    const Row rows[] = {
        {0, 255, nullptr},
        {1, 160, nullptr},
        {4, 163, nullptr},
        {OP_EXPORT, 176, nullptr},
        {OP_49, 178, nullptr},
        {OP_ADD_S, 0, "ADDs"},
        {OP_LOG_CLAMP_S, 15, "LOG_IEEEs"},
        {OP_LOG_IEEE_S, 16, "LOG_CLAMPs"},
        {OP_RECIP_CLAMP_S, 17, "RECIP_IEEEs"},
        {OP_RECIPSQ_IEEE_S, 22, "RECIPSQ_FFs"},
        {OP_SQRT_IEEE, 40, "SQRT_IEEE"},
        {OP_ADD_CONST_0_S, 44, "MUL_CONST_0s"},
        {OP_SUB_CONST_1_S, 47, "MUL_CONST_1s"},
        {OP_COS_S, 49, "COSs"},
        {OP_PRED_SET_RESTORE_S, 34, "PRED_SET_RESTOREs"},
        {OP_MOVA_FLOOR_S, 24, "MOVA_FLOORs"},
        {OP_EXPORT_S, 181, nullptr},
        {OP_MOV_S, 182, nullptr},
        {OP_114, 0, nullptr},
        {OP_SAMPLE_117, 1, nullptr},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(HARDWARE_OPCODE_MAP[r.id], r.code) << r.id;
        // Rows without a name skip the lookup, since a code such as 255 or 176 is not used as an
        // index into the scalar operations.
        if (r.name) {
            EXPECT_STREQ(SCALAR_OPERATIONS[r.code].name, r.name) << r.id;
        }
    }
}

TEST(OpcodeTables, LookupsRaiseErrorsPastTheirEnds) {
    TestTargetHost host;
    EXPECT_EQ(hardwareOpcodeOf(OP_SAMPLE_117, host), 1);
    EXPECT_EQ(opcodePropertyRecord(OP_REG_DECL, host).flags, 0x8u);
    try {
        // The count itself is the first id past the map, so this is the smallest opcode that must
        // raise the error. The property table is checked at the same edge below.
        hardwareOpcodeOf(HARDWARE_OPCODE_COUNT, host);
        FAIL();
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_UNSUPPORTED_OPCODE);
    }
    try {
        opcodePropertyRecord(OPCODE_PROPERTY_COUNT, host);
        FAIL();
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_UNSUPPORTED_OPCODE);
    }
}

TEST(OpcodeTables, ScalarFormOpcode) {
    // In these rows an even second argument gives the even code of a pair and an odd one the code
    // after it: OP_MUL_S gives 42 for 0 and 43 for 3. An opcode without such a form, like
    // OP_EXP_IEEE_S, gives -1.
    EXPECT_EQ(scalarFormOpcode(OP_ADD_S, 0), 44);
    EXPECT_EQ(scalarFormOpcode(OP_ADD_S, 1), 45);
    EXPECT_EQ(scalarFormOpcode(OP_SUB_S, 1), 47);
    EXPECT_EQ(scalarFormOpcode(OP_SUB_S, 2), 46);
    EXPECT_EQ(scalarFormOpcode(OP_MUL_S, 0), 42);
    EXPECT_EQ(scalarFormOpcode(OP_MUL_S, 3), 43);
    EXPECT_EQ(scalarFormOpcode(OP_EXP_IEEE_S, 1), -1);
}

TEST(OpcodeTables, BuiltinConstants) {
    const float expected[3][4] = {
        {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 20000.0f, 0.5f}, {0.25f, 2.0f, 0.375f, 0.75f}};
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 4; ++c) {
            uint32_t bits;
            // The floats are compared by their bits, the form in which the table stores them. A
            // float comparison would accept -0.0 in place of +0.0.
            std::memcpy(&bits, &expected[k][c], 4);
            EXPECT_EQ(BUILTIN_CONSTANTS[k][c], bits) << k << c;
        }
    }
}

// ---------------------------------------------------------------------------
// IL register numbers and usage recording

TEST_F(VarrowFixture, IlRegisterNumber) {
    // The low 16 bits hold the number and the bits above them the type: 0x00040005 is type 4,
    // number 5. The number is signed, so 0xFFFF in the next line reads as -1.
    EXPECT_EQ(ilRegisterNumber(0x00040005u, target), 5);
    EXPECT_EQ(ilRegisterNumber(0x0004FFFFu, target), -1);
    EXPECT_EQ(ilRegisterNumber(0x00100003u, target), 3);  // type 16, flag 0x80 off
    // A null target is accepted and gives the same result as one with the flag off.
    EXPECT_EQ(ilRegisterNumber(0x00100003u, nullptr), 3);
    target->flags |= TARGET_FLAG_IL_TYPE16_AS_15;
    // With the flag on, a type 16 token gives 15 whatever number it carries, here 3. Type 17 in
    // the next line keeps its own number.
    EXPECT_EQ(ilRegisterNumber(0x00100003u, target), 15);
    EXPECT_EQ(ilRegisterNumber(0x00110003u, target), 3);
    target->flags = VARROW_TARGET_FLAGS;
}

TEST_F(VarrowFixture, UsageRecording) {
    target->markResourceUsed(0, nullptr);
    target->markResourceUsed(127, nullptr);
    target->markResourceUsed(128, nullptr);  // outside the map: ignored
    EXPECT_EQ(host.info.usedResourceMap[0], 1u);
    // Resource 127 is bit 31 of word 3, the last bit of the map. Resource 128 would be the first
    // bit of a fifth word.
    EXPECT_EQ(host.info.usedResourceMap[3], 0x80000000u);
    target->markSecondaryResourceUsed(33, nullptr);
    // Resource 33 is bit 1 of word 1, hence the value 2.
    EXPECT_EQ(host.info.secondaryUsedResourceMap[1], 2u);
    target->markSamplerUsed(31, nullptr);
    target->markSamplerUsed(32, nullptr);
    // Sampler 32 does not fit into the 32-bit word and must be dropped. A shift that wrapped round
    // would have set bit 0 here.
    EXPECT_EQ(host.info.samplerBits, 0x80000000u);
    target->markType31RegisterUsed(4, nullptr);
    EXPECT_EQ(host.info.type31RegisterBits, 0x10u);
    target->markFetchResourceForRegister(2, 70, nullptr);
    target->markFetchResourceForRegister(32, 1, nullptr);  // no such register map
    // Register 2 selects the map, and resource 70 is bit 6 of word 2, because 2 * 32 + 6 = 70.
    EXPECT_EQ(host.info.registerResourceMaps[2][2], 1u << 6);
    target->countFetchResourceUse(5, nullptr);
    target->countFetchResourceUse(5, nullptr);
    target->countFetchResourceUse(128, nullptr);
    // This one is a counter and not a bit, so two uses of the same resource give 2. The call with
    // 128 must not touch any counter.
    EXPECT_EQ(host.info.fetchResourceUseCounters[5], 2u);
    target->markFetchResourceForComponent(3, 1, nullptr);
    target->markFetchResourceForComponent(4, 1, nullptr);
    // Components run from 0 to 3, so the call with component 4 is ignored. Resource 1 is bit 1,
    // hence the value 2.
    EXPECT_EQ(host.info.componentResourceMaps[3][0], 2u);
    target->markResourceReferenced(9, nullptr);
    EXPECT_EQ(host.info.referencedResourceMap[0], 1u << 9);

    // A paired compile records only referenced resources.
    ShaderInfo before;
    host.paired = true;
    // The snapshot covers the whole record, so a write to any of its fields during the paired
    // calls is noticed, not only one to the fields named here.
    std::memcpy(&before, &host.info, sizeof before);
    target->markResourceUsed(1, nullptr);
    target->markSamplerUsed(1, nullptr);
    target->countFetchResourceUse(1, nullptr);
    EXPECT_EQ(std::memcmp(&before, &host.info, sizeof before), 0);
    target->markResourceReferenced(10, nullptr);
    EXPECT_EQ(host.info.referencedResourceMap[0], (1u << 9) | (1u << 10));

    // Without an output record nothing is written.
    host.paired = false;
    host.hasOutput = false;
    // These two calls have no expectation after them. They pass when they return without touching
    // an output record.
    target->markResourceUsed(2, nullptr);
    target->markResourceReferenced(2, nullptr);
}

// ---------------------------------------------------------------------------
// Link records and the output record

TEST_F(VarrowFixture, LinkRecordsOfPixelAndVertexPrograms) {
    // Four default bytes are reduced to one defaultCode: 5, 5, 5, 6 gives 1; 6, 6, 6, 5 gives 2;
    // 6, 6, 6, 6 gives 3. The uneven 5, 6, 5, 6 fits none of these and gives 0.
    const uint8_t zeroOne[4] = {5, 5, 5, 6};
    const uint8_t oneZero[4] = {6, 6, 6, 5};
    const uint8_t ones[4] = {6, 6, 6, 6};
    const uint8_t mixed[4] = {5, 6, 5, 6};
    host.type = 1;
    target->beginCompile(nullptr);
    // The fifth argument is stored inverted as notFlagB and the sixth directly as flagA. The mask
    // 0x3 selects components 0 and 1, so componentSelect becomes 0, 1, 8, 8, where 8 marks a
    // component that is not selected.
    target->addLinkRecord(9, 3, 2, 0, 0, 1, 0, 0, 0x3, 7, zeroOne, nullptr);
    target->addLinkRecord(10, 4, 0, 0, 1, 0, 0, 0, 0xF, 0, oneZero, nullptr);
    target->addPixelLinkRecord(11, 4, 0, 1, 0, 0x8, 0, ones);
    target->addPixelLinkRecord(12, 4, 0, 1, 0, 0x8, 0, mixed);
    ASSERT_EQ(target->inputLinkCount, 4);
    EXPECT_EQ(target->outputLinkCount, 0);
    const LinkSlotRecord& first = target->inputLinkTable[0];
    EXPECT_EQ(first.kind, 3);
    EXPECT_EQ(first.semantic, 2);
    EXPECT_EQ(first.reg, 7);
    EXPECT_EQ(first.valid, 1);
    EXPECT_EQ(first.flagA, 1);
    EXPECT_EQ(first.notFlagB, 1);
    EXPECT_EQ(first.defaultCode, 1);
    // The slot number is repeated in all four bytes of the record.
    EXPECT_EQ(std::vector<uint8_t>(first.slot, first.slot + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
    EXPECT_EQ(std::vector<uint8_t>(first.componentSelect, first.componentSelect + 4),
              (std::vector<uint8_t>{0, 1, 8, 8}));
    EXPECT_EQ(target->inputLinkTable[1].defaultCode, 2);
    EXPECT_EQ(target->inputLinkTable[1].notFlagB, 0);
    EXPECT_EQ(target->inputLinkTable[2].defaultCode, 3);
    EXPECT_EQ(target->inputLinkTable[3].defaultCode, 0);

    // Other programs record parameter outputs; kind 4 selects component 0.
    host.type = 0;
    // Starting a compile empties both tables, so the counts below belong to the vertex records
    // alone.
    target->beginCompile(nullptr);
    target->addLinkRecord(2, 3, 1, 0, 0, 0, 0, 0, 0x5, 1, nullptr, nullptr);
    target->addLinkRecord(3, 4, 0, 0, 0, 0, 0, 0, 0x1, 0, nullptr, nullptr);
    ASSERT_EQ(target->outputLinkCount, 2);
    EXPECT_EQ(target->inputLinkCount, 0);
    EXPECT_EQ(std::vector<uint8_t>(target->outputLinkTable[0].componentSelect,
                                   target->outputLinkTable[0].componentSelect + 4),
              (std::vector<uint8_t>{0, 8, 2, 8}));
    EXPECT_EQ(target->outputLinkTable[0].notFlagB, 1);
    EXPECT_EQ(std::vector<uint8_t>(target->outputLinkTable[1].componentSelect,
                                   target->outputLinkTable[1].componentSelect + 4),
              (std::vector<uint8_t>{0, 0, 0, 0}));

    // Vertex fetches: kind 6 keyed by the destination register.
    const LinkSlotRecord* fetch = target->addFetchLinkRecord(0, 4, 12, 0x01010000);
    // In the last argument a byte of 0 selects its component and a byte of 1 leaves it out:
    // 0x01010000 becomes 0, 1, 8, 8. Register 12 is stored both as reg and as slot.
    EXPECT_EQ(fetch->kind, 6);
    EXPECT_EQ(fetch->semantic, 4);
    EXPECT_EQ(fetch->reg, 12);
    EXPECT_EQ(fetch->slot[3], 12);
    EXPECT_EQ(std::vector<uint8_t>(fetch->componentSelect, fetch->componentSelect + 4),
              (std::vector<uint8_t>{0, 1, 8, 8}));
}

// A full table refuses the next record with a compile error instead of
// writing past its end.
TEST_F(VarrowFixture, FullLinkTablesAreRefused) {
    host.type = 1;
    target->beginCompile(nullptr);
    for (uint32_t i = 0; i < INPUT_LINK_TABLE_SIZE; ++i) target->addFetchLinkRecord(0, 0, 1, 0);
    EXPECT_EQ(abortCode([&] { target->addFetchLinkRecord(0, 0, 1, 0); }),
              COMPILE_ERROR_TARGET_COUNT_LIMIT);
    // The refused record must not be counted, or later code that runs up to the count would read
    // past the table.
    EXPECT_EQ(target->inputLinkCount, static_cast<int32_t>(INPUT_LINK_TABLE_SIZE));
    // The type is switched without a new compile, so the input table stays full. Records of type 0
    // go to the output table, and they succeed until that one is full as well.
    host.type = 0;
    for (uint32_t i = 0; i < OUTPUT_LINK_TABLE_SIZE; ++i) {
        target->addLinkRecord(1, 3, 0, 0, 0, 0, 0, 0, 1, 0, nullptr, nullptr);
    }
    EXPECT_EQ(
        abortCode([&] { target->addLinkRecord(1, 3, 0, 0, 0, 0, 0, 0, 1, 0, nullptr, nullptr); }),
        COMPILE_ERROR_TARGET_COUNT_LIMIT);
}

// A new compile starts from empty link tables, every record of both zero,
// whether the compile before filled them, used a few records or none.
TEST_F(VarrowFixture, NewCompileEmptiesTheLinkTables) {
    // Looks at every byte of both arrays, so a stale record beyond the current count is found too.
    auto tablesAreZero = [&] {
        const auto* input = reinterpret_cast<const uint8_t*>(target->inputLinkTable);
        const auto* output = reinterpret_cast<const uint8_t*>(target->outputLinkTable);
        return std::all_of(input, input + sizeof target->inputLinkTable,
                           [](uint8_t b) { return b == 0; }) &&
               std::all_of(output, output + sizeof target->outputLinkTable,
                           [](uint8_t b) { return b == 0; });
    };
    // Each round checks what the round before left behind: the second follows a full table, the
    // third follows three records and the fourth follows none. The check after the loop covers the
    // round with one record.
    for (uint32_t records : {INPUT_LINK_TABLE_SIZE, 3u, 0u, 1u}) {
        SCOPED_TRACE(records);
        target->beginCompile(nullptr);
        EXPECT_TRUE(tablesAreZero());
        EXPECT_EQ(target->inputLinkCount, 0);
        EXPECT_EQ(target->outputLinkCount, 0);
        host.type = 1;
        for (uint32_t i = 0; i < records; ++i) target->addFetchLinkRecord(0, 2, 1, 0x01010000);
        host.type = 0;
        // The second condition keeps the round sized for the input table from overfilling the
        // output table, which would end the compile with an error.
        for (uint32_t i = 0; i < records && i < OUTPUT_LINK_TABLE_SIZE; ++i)
            target->addLinkRecord(1, 3, 2, 0, 1, 1, 0, 0, 0xF, 4, nullptr, nullptr);
    }
    target->beginCompile(nullptr);
    EXPECT_TRUE(tablesAreZero());
}

// Each check of the target ends the compile with its code and a reason of
// its own, handed to the host.
TEST_F(VarrowFixture, FailuresNameTheirCheck) {
    auto record = std::make_unique<PixelShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    // One word more than the microcode array of the record can hold.
    const std::vector<uint32_t> tooLong(sizeof record->info.microcode / 4 + 1, 0);
    struct Case {
        const char* name;
        std::function<void()> fail;
        int32_t code;
        const char* reason;
    };
    const Case cases[] = {
        {"input link table",
         [&] {
             host.type = 1;
             target->beginCompile(nullptr);
             // The loop goes one step past the table size, so the last call is the one that must
             // fail.
             for (uint32_t i = 0; i <= INPUT_LINK_TABLE_SIZE; ++i)
                 target->addFetchLinkRecord(0, 0, 1, 0);
         },
         COMPILE_ERROR_TARGET_COUNT_LIMIT, "input link table full"},
        {"output link table",
         [&] {
             host.type = 0;
             target->beginCompile(nullptr);
             for (uint32_t i = 0; i <= OUTPUT_LINK_TABLE_SIZE; ++i)
                 target->addLinkRecord(1, 3, 0, 0, 0, 0, 0, 0, 1, 0, nullptr, nullptr);
         },
         COMPILE_ERROR_TARGET_COUNT_LIMIT, "output link table full"},
        {"microcode beyond the record",
         [&] {
             host.type = 1;
             target->exportShaderInfo(tooLong.data(), static_cast<uint32_t>(tooLong.size()),
                                      nullptr);
         },
         COMPILE_ERROR_PROGRAM_TOO_LONG, "microcode larger than the output record"},
        {"microcode missing", [&] { target->exportShaderInfo(nullptr, 4, nullptr); },
         COMPILE_ERROR_PROGRAM_TOO_LONG, "microcode words missing"},
        {"position export",
         [&] {
             host.type = 0;
             target->completePositionExport(nullptr, nullptr, nullptr);
         },
         COMPILE_ERROR_NO_POSITION_EXPORT, "no position export"},
        {"hardware map", [&] { hardwareOpcodeOf(HARDWARE_OPCODE_COUNT, host); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode beyond the hardware opcode map"},
        {"property table", [&] { opcodePropertyRecord(OPCODE_PROPERTY_COUNT, host); },
         COMPILE_ERROR_UNSUPPORTED_OPCODE, "opcode beyond the property table"},
        {"program type", [&] { selectTargetForShaderType(2u << 16, *holder, host); },
         COMPILE_ERROR_UNSUPPORTED_TARGET, "program type without a target"},
    };
    // The cases run in this order on one target and host. The case without microcode words sets no
    // type of its own and runs with the 1 left by the case before it, so take care when moving
    // rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "no abort";
        } catch (const TargetAbort& abort) {
            EXPECT_EQ(abort.code, c.code);
            ASSERT_NE(abort.reason, nullptr);
            // The reason tells apart checks that share a code: both link tables report
            // COMPILE_ERROR_TARGET_COUNT_LIMIT, and both microcode cases report
            // COMPILE_ERROR_PROGRAM_TOO_LONG.
            EXPECT_STREQ(abort.reason, c.reason);
        }
    }
}

TEST_F(VarrowFixture, OutputRecordOfPixelProgram) {
    auto record = std::make_unique<PixelShaderInfo>();
    // The record is cleared first so that each value checked below, apart from zeros, must have
    // been written by the export.
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    host.type = 1;
    target->beginCompile(nullptr);
    const uint8_t zeroOne[4] = {5, 5, 5, 6};
    target->addPixelLinkRecord(9, 3, 2, 0, 1, 0x3, 7, zeroOne);
    target->addPixelLinkRecord(4, 5, 1, 1, 0, 0xF, 0, nullptr);
    const uint32_t words[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(target->exportShaderInfo(words, 6, nullptr), 0);
    // Six words of 4 bytes each: the size is stored in bytes although the call takes a word count.
    EXPECT_EQ(record->info.microcodeSize, 24u);
    EXPECT_EQ(std::memcmp(record->info.microcode, words, sizeof words), 0);
    EXPECT_EQ(record->tail.linkRecordCount, 2u);
    EXPECT_EQ(record->info.linkRecordCount, 2u);
    // kind 3, semantic 2, slot 9, flags 1 | flagA << 2 | notFlagB << 3.
    EXPECT_EQ(record->tail.linkRecords[0].word0, 0x0D090203u);
    EXPECT_EQ(record->tail.linkRecords[0].components[0], 0);
    EXPECT_EQ(record->tail.linkRecords[0].components[1], 1);
    EXPECT_EQ(record->tail.linkRecords[0].components[2], 8);
    // No default bytes, flagA 0 and notFlagB 0 leave the top byte at 0. The rest is slot 4,
    // semantic 1 and kind 5.
    EXPECT_EQ(record->tail.linkRecords[1].word0, 0x00040105u);

    // More microcode than the record holds is refused.
    std::vector<uint32_t> tooLong(6144 / 4 + 1, 0);
    // 1537 words are one more than the 1536 that fit into 6144 bytes.
    EXPECT_EQ(abortCode([&] {
                  target->exportShaderInfo(tooLong.data(), static_cast<uint32_t>(tooLong.size()),
                                           nullptr);
              }),
              COMPILE_ERROR_PROGRAM_TOO_LONG);
}

TEST_F(VarrowFixture, OutputRecordOfVertexProgram) {
    auto record = std::make_unique<VertexShaderInfo>();
    std::memset(record.get(), 0, sizeof *record);
    host.output = &record->info;
    host.type = 0;
    // The driver's preset input records: record 2 names kind 0x21 semantic 0x31.
    record->tail.firstGroupLinks[2].word0 = 0x00003121;
    // The presets lie in the same array the export writes its results to, so filling entry 0
    // destroys preset 0.
    record->tail.firstGroupLinks[0].word0 = 0x00001020;
    // Byte 3 of an output record stays as the record had it.
    record->tail.secondGroupLinks[0].word0 = 0xAB000000;
    target->beginCompile(nullptr);
    // The second argument picks the preset, and the third is the destination register. The presets
    // are used in the order 2, 0 so that entry 1 needs a record which entry 0 overwrites.
    target->addFetchLinkRecord(0, 2, 5, 0x00000000);   // entry 0 re-keyed from preset 2
    target->addFetchLinkRecord(0, 0, 6, 0x01010100);   // entry 1 re-keyed from preset 0
    target->addFetchLinkRecord(0, 40, 7, 0x00000000);  // entry 2: no such preset
    target->addLinkRecord(3, 4, 1, 0, 0, 0, 0, 0, 0xF, 0, nullptr, nullptr);
    // A null pointer is accepted together with a count of 0; with a count of 4 the same pointer
    // raises an error in FailuresNameTheirCheck.
    EXPECT_EQ(target->exportShaderInfo(nullptr, 0, nullptr), 0);
    EXPECT_EQ(record->info.microcodeSize, 0u);
    EXPECT_EQ(record->tail.firstGroupLinkCount, 3u);
    // Entry 0: kind and semantic of preset 2, byte 2 the register, byte 3 the
    // old semantic as its slot.
    EXPECT_EQ(record->tail.firstGroupLinks[0].word0, 0x02053121u);
    // Entry 1 read preset 0 before record 0 was written.
    EXPECT_EQ(record->tail.firstGroupLinks[1].word0, 0x00061020u);
    // The selector 0x01010100 selects position 0 alone, so position 1 holds 8.
    EXPECT_EQ(record->tail.firstGroupLinks[1].components[1], 8);
    // There is no preset 40, so the entry keeps its own kind 6 and semantic 0x28, which is 40.
    // Register 7 appears in both byte 2 and byte 3.
    EXPECT_EQ(record->tail.firstGroupLinks[2].word0, 0x07072806u);
    EXPECT_EQ(record->tail.secondGroupLinkCount, 1u);
    EXPECT_EQ(record->info.linkRecordCount, 1u);
    // Kind 4, semantic 1 and slot 3 fill the three low bytes, and the 0xAB planted above survives
    // in byte 3. The export must therefore merge into the word instead of replacing it.
    EXPECT_EQ(record->tail.secondGroupLinks[0].word0, 0xAB030104u);
    // A record of kind 4 selects component 0 in every position, even with the full mask 0xF, so
    // the last one is 0 and not 3.
    EXPECT_EQ(record->tail.secondGroupLinks[0].components[3], 0);
}

TEST_F(VarrowFixture, ResourceMask) {
    // Bit 3 of word 1 stands for resource 32 + 3 = 35.
    host.input.resourceMask[1] = 1u << 3;
    EXPECT_TRUE(target->isResourceMasked(35, nullptr));
    EXPECT_FALSE(target->isResourceMasked(34, nullptr));
    // 128 lies past the last resource of the map and counts as not masked.
    EXPECT_FALSE(target->isResourceMasked(128, nullptr));
    host.hasInput = false;
    // Without an input record no resource is masked, not even 35, whose bit is still set in the
    // host.
    EXPECT_FALSE(target->isResourceMasked(35, nullptr));
}

}  // namespace
}  // namespace zel
