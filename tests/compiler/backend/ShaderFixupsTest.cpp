// The Varrow target's shader-type fix-ups (slots 30, 208, 209) and the
// compile-control record's readers (slots 26, 27), on programs the IL front
// end builds: the control-id table, the option-query helpers, the constant
// separation (kept meaning shown with the IR interpreter), the link fix-up,
// the FACE / PRIMC / PRIMT emulations, the control-gated steps and the
// driver's fixed-function programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contracts/compiler/CompileInput.h"
#include "compiler/backend/ShaderFixups.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "tests/compiler/backend/TargetTestHost.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using zel::test::bitsOf;
using zel::test::ruleInputWords;

// ---------------------------------------------------------------------------
// Bench: the IL front end's harness, a Varrow target over a test host that
// answers the harness's IR context, and the compile's link block.

class Bench {
public:
    // Order matters here: both blocks are zeroed and handed to the host before
    // selectTargetForShaderType runs, and beginCompile comes last. The shader type goes into the
    // upper half of the selection word, so type 1 is passed as 0x10000. Type 1 takes the holder's
    // pixel target and any other value takes the vertex target, so a test of another kind still
    // gets a working vertex bench.
    explicit Bench(uint32_t shaderType) : holder(host) {
        std::memset(&link, 0, sizeof link);
        std::memset(&record, 0, sizeof record);
        host.context = &fe.ctx;
        host.input.linkInput = &link;
        selectTargetForShaderType(shaderType << 16, holder, host);
        target = shaderType == 1 ? holder.pixelTarget : holder.vertexTarget;
        target->beginCompile(nullptr);
    }
    // The targets are released in the destructor body, while the host, the context and the link
    // block are still alive. Members are destroyed only after this body, in reverse order of
    // declaration.
    ~Bench() { holder.releaseTargets(); }

    // Translates without the fix-ups (the test runs them); 0 or the error.
    int translate(const std::string& text) { return fe.translate(text); }
    // The whole program build with slot 30 right after the translation and
    // slot 91 after it.
    int buildWithFixups(const std::vector<uint32_t>& tokens) {
        // The hooks have no captures, so the bench travels through the user pointer and each hook
        // casts it back. They must be installed before translateTokens, because the fix-ups run
        // inside that call. A TargetAbort raised by a hook comes out of this function, which the
        // position export test relies on.
        fe.wholeBuild = true;
        fe.translatorOptions.targetStepsUser = this;
        fe.translatorOptions.runShaderTypeFixups = [](void* user, int32_t kind) {
            static_cast<Bench*>(user)->target->runShaderTypeFixups(kind, nullptr);
        };
        // The export is read from the program when the hook runs, so it is whatever the
        // translation recorded by then. A program that never wrote a position reaches the target
        // here as well, and the target ends the compile.
        fe.translatorOptions.completePositionExport = [](void* user, IrProgram& p) {
            static_cast<Bench*>(user)->target->completePositionExport(p.positionExport, &p,
                                                                      nullptr);
        };
        return fe.translateTokens(tokens);
    }
    // Until this is called controlRecord is null from the memset, which is how a test gets a
    // compile without a record. Attaching a zeroed record is a different case: the record is there
    // but answers 0 to every id.
    void attachRecord() { link.controlRecord = &record; }
    // Works for ids that live in the flags word: id 5, for example, sets 0x8. For an id kept in a
    // bit-set word the entry's bit is 0, so this call merely attaches the record and the test has
    // to write bitSets itself, as the kill test does for control 18.
    void setFlag(int32_t id) {
        attachRecord();
        const ControlIdEntry e = controlIdEntry(id);
        if (e.bit != 0) record.flags |= e.bit;
    }
    // Packs one byte per field, lowest first: kind, semantic, slot, flags. Kind 6, semantic 3,
    // slot 3 and flags 2 give 0x02030306. Nothing is masked, so an argument above 255 would spill
    // into the next field. Records are appended, and their order counts because the link step
    // takes the first match.
    void addLinkRecord(uint32_t kind, uint32_t semantic, uint32_t slot, uint32_t flags = 0) {
        LinkRecord& r = link.records[link.linkRecordCount++];
        r.word0 = kind | (semantic << 8) | (slot << 16) | (flags << 24);
    }

    IrProgram& program() { return *fe.program; }
    std::string dump() const { return fe.dump(); }
    int verify(std::string* messages) const { return fe.verify(messages); }

    // Declaration order is construction order: the holder is built from the host, so the host has
    // to stand above it. The link block and the record come last and hold no meaningful data until
    // the constructor body zeroes them.
    FrontEndHarness fe;
    TestTargetHost host;
    TargetHolder holder;
    // Points into the holder and is not owned here; it is valid from the constructor until
    // releaseTargets.
    VarrowTarget* target = nullptr;
    CompileLinkInput link;
    CompileControlRecord record;
};

std::vector<IrInstruction*> instructionsOf(const Block* b) {
    return FrontEndHarness::instructionsOf(b);
}

// Collects the pointers block by block, in the program's block order, before returning. The list
// is a snapshot: instructions added or removed afterwards are not reflected, so tests call this
// again after running a step.
std::vector<IrInstruction*> allInstructions(const IrProgram& p) {
    std::vector<IrInstruction*> out;
    for (Block* b = p.firstBlock(); b != nullptr; b = p.nextBlock(b))
        for (IrInstruction* in : instructionsOf(b)) out.push_back(in);
    return out;
}

std::vector<uint32_t> opcodesOf(const Block* b) {
    std::vector<uint32_t> out;
    for (const IrInstruction* in : instructionsOf(b)) out.push_back(in->opcode());
    return out;
}

// The live export of EXIT whose register (as its register made it) is of
// `kind`; null when none.
IrInstruction* exportOfKind(const IrProgram& p, uint32_t kind, int32_t number = -1) {
    // Exports are category 18, and perChannel[4] and [5] hold the register kind and number they
    // were created with. The link step changes operand 0 to a slot but leaves these words, so an
    // export can still be found by its first kind afterwards. A negative number accepts any
    // register of the kind, and the first match in EXIT order wins.
    for (IrInstruction* in : instructionsOf(p.exit))
        if (in->category() == 18 && in->perChannel[4] == kind &&
            (number < 0 || static_cast<int32_t>(in->perChannel[5]) == number))
            return in;
    return nullptr;
}

// Resolves one channel of a literal operand through its selector: for the selector (1, 1, 1, 0),
// position 3 reads component 0 of the literal. A missing register or declaration records no crash
// but returns 0xDEADBEEF, which then fails the caller's comparison with a recognisable value.
uint32_t literalWord(const IrInstruction& in, int i, int position) {
    const IlRegister* reg = in.operand(i).reg;
    EXPECT_NE(reg, nullptr);
    if (reg == nullptr || reg->declaration == nullptr) return 0xDEADBEEF;
    const uint32_t c = selectorByte(in.operand(i).selector, static_cast<uint32_t>(position));
    // A selector byte of 4 or more does not name a component. The check reports it, and the mask
    // below keeps the index inside the four words even so, because EXPECT does not stop the
    // function.
    EXPECT_LT(c, 4u);
    return reg->declaration->literalValue(static_cast<int>(c & 3));
}

// Every register other than a temporary that the program reads or declares
// gets four words of the special-value table (signed zeros, infinities,
// NaN, denormals and ordinary values), picked by the row, the register and
// the component, so that rows differ. Row BENIGN_ROW gives positive values
// that differ by register and component instead, on which the driver's
// programs run to their end.
constexpr uint32_t BENIGN_ROW = 1000;

// The words depend on the row, the register and the component, not on the instruction that reads
// them. This is what makes runs before and after a step comparable: moving or duplicating a read
// does not change its input, and giving the same register twice just repeats the same words.
void giveInputs(IrInterpreter& interpreter, const IrProgram& program, uint32_t row) {
    const std::vector<uint32_t>& table = ruleInputWords();
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
        uint32_t words[4];
        for (uint32_t c = 0; c < 4; ++c) {
            // Masking with 63 turns a negative register number into a usable index, so V -1 counts
            // as 63. On the benign row, a register whose (n & 15) + kind % 7 is 2 gets 0.375,
            // 0.875, 1.375 and 1.875. Over all registers the values stay between 0.25 and 3.0625,
            // so no division by zero or sign change comes from the inputs themselves.
            const uint32_t n = static_cast<uint32_t>(number & 63);
            words[c] = row == BENIGN_ROW ? bitsOf(0.25f + 0.5f * static_cast<float>(c) +
                                                  0.0625f * static_cast<float>((n & 15) + kind % 7))
                                         : table[(row * 5 + kind * 3 + n * 7 + c) % table.size()];
        }
        interpreter.setInput(kind, number, words);
    };
    // Declarations are covered through operand 0, since they name an input without reading it;
    // other instructions are covered through their sources, which start at 1. A plain
    // instruction's destination is skipped because it is a result and not an input.
    for (const IrInstruction* in : allInstructions(program)) {
        if (in->isDeclaration()) give(in->operand(0).kind, in->operand(0).number);
        for (int i = 1; i <= in->srcCount; ++i) give(in->operand(i).kind, in->operand(i).number);
    }
}

// Uses a new interpreter for each run, so no register value survives from one row or one version
// of the program to the next.
InterpreterResult runRow(Bench& b, uint32_t row) {
    IrInterpreter interpreter(b.fe.ctx);
    giveInputs(interpreter, b.program(), row);
    return interpreter.run(b.program());
}

void expectVerified(const Bench& b) {
    std::string messages;
    EXPECT_EQ(b.verify(&messages), 0) << messages << b.dump();
}

// ---------------------------------------------------------------------------
// The control-id table and the record readers

struct ControlCase {
    // One expected line of the id table. Words 0 to 11 index the record's bitSets, while 12 stands
    // for the flags word and is the one value for which bit is non-zero.
    int32_t id;
    int32_t word;  // -1: always 0
    uint32_t bit;  // 0: bit n of the word
};

// Every id the record answers, and where from.
const std::vector<ControlCase>& controlCases() {
    // The numbers are written out here and not derived from controlIdEntry, so a change to the
    // implementation's table shows up as a difference. The ids missing from this list, such as 6,
    // 8 and 21 to 29, must answer 0 and have their own test.
    static const std::vector<ControlCase> cases = {
        {0, 7, 0},        {1, 6, 0},        {2, 8, 0},        {3, 9, 0},         {4, 12, 0x80},
        {5, 12, 0x8},     {7, 4, 0},        {9, 12, 0x10},    {10, 12, 0x200},   {11, 12, 0x400},
        {12, 12, 0x800},  {13, 12, 0x2000}, {14, 12, 0x4000}, {15, 12, 0x8000},  {16, 0, 0},
        {17, 1, 0},       {18, 2, 0},       {19, 12, 0x40},   {20, 12, 0x20},    {30, 10, 0},
        {31, 12, 0x1},    {32, 12, 0x2},    {33, 12, 0x4},    {35, 5, 0},        {36, 12, 0x100},
        {37, 12, 0x1000}, {39, 3, 0},       {40, 11, 0},      {41, 12, 0x10000},
    };
    return cases;
}

// Each id is tried both ways: first with its own bit alone, which must answer 1, then with
// everything except that bit, which must answer 0. The first half proves that the id reads its
// bit, the second that it reads nothing else.
TEST(ControlRecord, EachIdAnswersFromItsWordAndNoOther) {
    for (const ControlCase& c : controlCases()) {
        SCOPED_TRACE(c.id);
        const ControlIdEntry e = controlIdEntry(c.id);
        EXPECT_EQ(e.word, c.word);
        EXPECT_EQ(e.bit, c.bit);
        CompileControlRecord record{};
        if (c.word == 12) {
            record.flags = c.bit;
            EXPECT_EQ(readControlFlag(&record, c.id, 0), 1);
            EXPECT_EQ(readControlFlag(&record, c.id, 31), 1);  // the argument does not matter
            // All the other flags are set, including bits no id uses, so an id wired to a wrong or
            // wider mask would answer 1 here.
            record.flags = ~c.bit;
            EXPECT_EQ(readControlFlag(&record, c.id, 0), 0);
        } else {
            record.bitSets[c.word] = 1u << 5;
            EXPECT_EQ(readControlFlag(&record, c.id, 5), 1);
            EXPECT_EQ(readControlFlag(&record, c.id, 4), 0);
            // The argument 0x305 has low byte 5, so the upper bits must be dropped before the
            // range check, not treated as a bit number of 773.
            EXPECT_EQ(readControlFlag(&record, c.id, 0x305), 1);  // the low byte is n
            // Every other word and the flags word set: still only bit 5 of
            // this word answers.
            for (uint32_t w = 0; w < CONTROL_BIT_SET_WORDS; ++w)
                record.bitSets[w] = w == static_cast<uint32_t>(c.word) ? 0 : ~0u;
            record.flags = ~0u;
            EXPECT_EQ(readControlFlag(&record, c.id, 5), 0);
        }
    }
}

// Id 40 reads word 11 with the low byte of the argument as bit number. So 0x11F means bit 31 and
// answers, 0x120 means 32 and does not, and -1 means 255 and does not. The range check is required
// because shifting a 32-bit value by 32 or more is undefined in C++.
TEST(ControlRecord, BitNumbersOf32AndAboveAnswerZero) {
    CompileControlRecord record{};
    for (uint32_t& w : record.bitSets) w = ~0u;
    for (int32_t argument : {31, 0x1F, 0x11F})
        EXPECT_EQ(readControlFlag(&record, 40, argument), 1) << argument;
    for (int32_t argument : {32, 33, 63, 64, 200, 255, 0x120, -1})
        EXPECT_EQ(readControlFlag(&record, 40, argument), 0) << argument;
}

TEST(ControlRecord, UnansweredIdsAndMissingRecordAnswerZero) {
    // With every byte of the record at 0xFF, an id that reached any word at all would answer 1.
    // The list holds the gaps of the table, the ids just past its end, and two far outside it, of
    // which -1 also covers a negative index.
    CompileControlRecord full;
    std::memset(&full, 0xFF, sizeof full);
    for (int32_t id : {6, 8, 21, 22, 23, 24, 25, 26, 27, 28, 29, 34, 38, 42, 43, 44, 100, -1}) {
        EXPECT_EQ(controlIdEntry(id).word, -1) << id;
        EXPECT_EQ(readControlFlag(&full, id, 0), 0) << id;
        EXPECT_EQ(readControlFlag(&full, id, 3), 0) << id;
    }
    for (const ControlCase& c : controlCases())
        EXPECT_EQ(readControlFlag(nullptr, c.id, 0), 0) << c.id;
}

// Two ids copy data out: 13 gives one of the value words and 44 gives a whole fetch description.
// Both are bounded on either side, and an index outside the range leaves the caller's buffer as it
// was. Callers therefore have to set their own default before asking.
TEST(ControlRecord, ValuesStayInsideTheRecord) {
    CompileControlRecord record{};
    // The fill makes the source of a word visible: value i is 0x100 + i, and word w of description
    // s is s * 100 + w. Description 3 thus reads 300 to 309, and the last word of description 31
    // is 3109.
    for (uint32_t i = 0; i < CONTROL_VALUE_WORDS; ++i) record.values[i] = 0x100 + i;
    for (uint32_t s = 0; s < CONTROL_FETCH_DESCRIPTIONS; ++s)
        for (uint32_t w = 0; w < CONTROL_FETCH_DESCRIPTION_WORDS; ++w)
            record.fetchDescriptions[s][w] = s * 100 + w;
    constexpr uint32_t UNTOUCHED = 0xA5A5A5A5;

    // First, middle and last valid index.
    for (int32_t i : {0, 7, 15}) {
        uint32_t v = UNTOUCHED;
        readControlValue(&record, 13, i, &v);
        EXPECT_EQ(v, 0x100u + static_cast<uint32_t>(i));
    }
    // Word 13 + 16 is the first fetch description: past the values.
    for (int32_t i : {16, 17, 1000, -1, INT32_MIN}) {
        // The variable is reset inside the loop so that a write by one bad index cannot hide
        // behind the next. INT32_MIN catches a check that tests the upper bound alone or negates
        // the index.
        uint32_t v = UNTOUCHED;
        readControlValue(&record, 13, i, &v);
        EXPECT_EQ(v, UNTOUCHED) << i;
    }

    // Two words longer than a description, so that an overlong copy lands in memory the test owns
    // and can inspect.
    uint32_t description[12];
    for (uint32_t& w : description) w = UNTOUCHED;
    readControlValue(&record, 44, 3, description);
    for (uint32_t w = 0; w < 10; ++w) EXPECT_EQ(description[w], 300 + w);
    EXPECT_EQ(description[10], UNTOUCHED);  // ten words, no more
    readControlValue(&record, 44, 31, description);
    EXPECT_EQ(description[9], 3109u);
    // 32 is the first index past the descriptions. The whole buffer is compared, since a partial
    // copy would also be wrong.
    for (int32_t i : {32, 33, 500, -1}) {
        for (uint32_t& w : description) w = UNTOUCHED;
        readControlValue(&record, 44, i, description);
        for (uint32_t w : description) EXPECT_EQ(w, UNTOUCHED) << i;
    }
    // Other ids and no record write nothing.
    for (int32_t id : {0, 12, 14, 43, 45}) {
        // Ids next to 13 and 44 are used, so an off-by-one in the comparison of ids would write
        // here.
        uint32_t v = UNTOUCHED;
        readControlValue(&record, id, 0, &v);
        EXPECT_EQ(v, UNTOUCHED) << id;
    }
    uint32_t v = UNTOUCHED;
    readControlValue(nullptr, 13, 0, &v);
    readControlValue(nullptr, 44, 0, &v);
    EXPECT_EQ(v, UNTOUCHED);
}

// The slots find the record through the compile input's link block.
TEST(ControlRecord, SlotsReadTheCompileInputsRecord) {
    // The chain is compile input, link block, record. The test breaks it at each level in turn,
    // starting at the record, and expects flags to read 0 and values to stay unwritten whenever a
    // level is absent.
    Bench b(0);
    VarrowTarget& t = *b.target;
    uint32_t v = 7;
    EXPECT_EQ(t.controlFlag(5, 0, nullptr), 0);  // a block without a record
    t.controlValue(13, 0, &v, nullptr);
    EXPECT_EQ(v, 7u);
    // Filling the record with 0xFF makes id 8 a real check: every bit it could possibly look at is
    // set, and it still has to answer 0.
    std::memset(&b.record, 0xFF, sizeof b.record);
    b.attachRecord();
    EXPECT_EQ(t.controlFlag(5, 0, nullptr), 1);
    EXPECT_EQ(t.controlFlag(40, 4, nullptr), 1);
    EXPECT_EQ(t.controlFlag(8, 0, nullptr), 0);  // id 8: never, even with a record
    t.controlValue(13, 0, &v, nullptr);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    b.host.input.linkInput = nullptr;  // no link block
    EXPECT_EQ(t.controlFlag(5, 0, nullptr), 0);
    b.host.hasInput = false;  // no compile input
    EXPECT_EQ(t.controlFlag(5, 0, nullptr), 0);
    // Reset is needed because the earlier successful read left 0xFFFFFFFF in v; without it an
    // untouched variable could not be told from a fresh read.
    v = 7;
    t.controlValue(13, 0, &v, nullptr);
    EXPECT_EQ(v, 7u);
}

// ---------------------------------------------------------------------------
// Option-query helpers

TEST(OptionQueries, FlagHelpersAskTheirIds) {
    // Each helper is a plain function that asks the target for one fixed id. Holding them in a
    // table next to the id lets the test set one flag and ask every helper, so two helpers with
    // swapped ids cannot pass.
    Bench b(0);
    TargetDescription& t = *b.target;
    const std::vector<std::pair<int32_t, int32_t (*)(TargetDescription&)>> helpers = {
        {4, controlFlag4},   {5, controlFlag5},   {9, controlFlag9},   {10, controlFlag10},
        {11, controlFlag11}, {12, controlFlag12}, {13, controlFlag13}, {14, controlFlag14},
        {15, controlFlag15}, {19, controlFlag19}, {36, controlFlag36}, {37, controlFlag37},
        {41, controlFlag41},
    };
    b.attachRecord();
    for (const auto& [id, helper] : helpers) {
        SCOPED_TRACE(id);
        b.record.flags = 0;
        EXPECT_EQ(helper(t), 0);
        // The flags word is assigned and not or-ed, so exactly one control is on while the other
        // helpers are asked.
        b.record.flags = controlIdEntry(id).bit;
        EXPECT_EQ(helper(t), 1);
        for (const auto& [other, otherHelper] : helpers)
            if (other != id) {
                EXPECT_EQ(otherHelper(t), 0) << other;
            }
    }
    // Control 18 is bit 0 of word 2; control 8 never answers.
    b.record.flags = ~0u;
    // Control 18 takes no argument from its caller and looks at bit 0, so a word of 1 answers and
    // a word of 2 does not, even though both are non-zero.
    b.record.bitSets[2] = 1;
    EXPECT_EQ(controlFlag18(t), 1);
    EXPECT_EQ(controlFlag8(t), 0);
    b.record.bitSets[2] = 2;
    EXPECT_EQ(controlFlag18(t), 0);
    // controlBitQuery passes its argument on as the bit number of control 40, whose word is 11.
    // Asking for bit 35 is deliberate: 35 modulo 32 is 3, the bit that is set, so a shift that
    // wraps would wrongly answer 1.
    b.record.bitSets[11] = 1u << 3;
    EXPECT_EQ(controlBitQuery(t, 3), 1);
    EXPECT_EQ(controlBitQuery(t, 2), 0);
    EXPECT_EQ(controlBitQuery(t, 35), 0);
}

// These three helpers take an instruction and use its perChannel[1] as the resource number: as a
// bit of word 10 for the flag, as an index into the values for the sample value, and as the
// description number. Resource 6 is within all three ranges.
TEST(OptionQueries, InstructionQueriesUseTheFetchResource) {
    Bench b(0);
    TargetDescription& t = *b.target;
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nend"), 0);
    // The fetch is created in the program's context but not put into a block; the queries look at
    // the instruction itself and need no position in the program.
    IrInstruction* fetch = IrInstruction::create(OP_VFETCH, b.fe.ctx);
    fetch->perChannel[1] = 6;
    b.attachRecord();
    b.record.bitSets[10] = 1u << 6;
    b.record.values[6] = 0x40800000;
    for (uint32_t w = 0; w < 10; ++w) b.record.fetchDescriptions[6][w] = 60 + w;
    EXPECT_EQ(controlResourceFlag(t, *fetch), 1);
    EXPECT_EQ(controlSampleValue(t, *fetch), 0x40800000u);
    uint32_t description[10] = {};
    controlRecordValue(t, *fetch, description);
    EXPECT_EQ(description[0], 60u);
    EXPECT_EQ(description[9], 69u);
    // Resource 40 is outside all three ranges at once: 32 bits, 16 values and 32 descriptions. The
    // value helper turns the unwritten case into 0, while the description helper leaves the buffer
    // alone, which is why the buffer below starts zeroed.
    fetch->perChannel[1] = 40;  // past the descriptions: nothing written, no flag
    EXPECT_EQ(controlResourceFlag(t, *fetch), 0);
    EXPECT_EQ(controlSampleValue(t, *fetch), 0u);
    uint32_t zeroed[10] = {};
    controlRecordValue(t, *fetch, zeroed);
    for (uint32_t w : zeroed) EXPECT_EQ(w, 0u);
}

// These queries do not depend on a record, and none is attached. A result of 1 means that the
// output was supplied, and 0 means that the caller has to do without. On 0 the swizzle and
// constant queries leave the output as it was, but extraOutputQuery sets it to 0, so callers
// cannot treat the two alike.
TEST(OptionQueries, FixedAnswers) {
    Bench b(0);
    TargetDescription& t = *b.target;
    int32_t count = 0;
    EXPECT_EQ(sampleCountQuery(t, &count), 1);
    EXPECT_EQ(count, 1);
    uint32_t swizzle = 0x12345678;
    EXPECT_EQ(sampleSwizzleQuery(t, nullptr, &swizzle), 0);
    EXPECT_EQ(swizzle, 0x12345678u);
    int32_t input = 0;
    EXPECT_EQ(defaultInputQuery(t, &input), 1);
    EXPECT_EQ(input, -1);
    uint32_t word = 0;
    EXPECT_EQ(largeConstantQuery(t, &word), 1);
    EXPECT_EQ(word, 0x4a7ffffeu);
    // 4194303.5 is half a unit below 2 to the power 22 and is exact as a float, since neighbouring
    // floats in that range are 0.25 apart. The kill test meets the same word again as k1.
    EXPECT_EQ(word, bitsOf(4194303.5f));
    EXPECT_EQ(unitConstantQuery(t, &word), 1);
    EXPECT_EQ(word, 0x3f800000u);
    // Walks the enumeration by number from its first to its last member, so the loop bounds have
    // to be kept in step when a query is added at either end or starts to supply a value.
    for (int32_t q = CONSTANT_ES_CLAMP_LOW; q <= CONSTANT_GENERATED_OUTPUT; ++q) {
        word = 0x5A5A5A5A;
        EXPECT_EQ(constantQuery(t, static_cast<ConstantQuery>(q), &word), 0) << q;
        EXPECT_EQ(word, 0x5A5A5A5Au) << q;
    }
    int32_t out = 9;
    EXPECT_EQ(extraOutputQuery(nullptr, 1, 2, &out), 0);
    EXPECT_EQ(out, 0);
}

// Usages 7 and 8 share one range of numbers by interleaving: 7 takes the even ones (index 3 gives
// 6) and 8 the odd ones (index 3 gives 7). Any other usage listed here keeps its index. The link
// records built for the driver's programs use this same mapping.
TEST(OptionQueries, SemanticIndex) {
    struct Case {
        uint32_t usage, index, expected;
    };
    for (const Case& c : std::vector<Case>{{7, 0, 0},
                                           {7, 3, 6},
                                           {8, 0, 1},
                                           {8, 3, 7},
                                           {0, 5, 5},
                                           {6, 2, 2},
                                           {9, 4, 4},
                                           {21, 1, 1}})
        EXPECT_EQ(semanticIndex(c.usage, c.index), c.expected) << c.usage << " " << c.index;
}

// ---------------------------------------------------------------------------
// Without a control record every gated step leaves the program as it is.

TEST(GatedSteps, VertexListWithoutRecordChangesNothing) {
    // Runs once with no record and once with a zeroed one, as both must count as every control
    // off. The text dump is compared as a whole, and the program's own fields are checked beside
    // it.
    for (bool emptyRecord : {false, true}) {
        Bench b(0);
        // An ES export, no INFOG export, a position export: every gated
        // vertex step would have something to do.
        ASSERT_EQ(b.translate("vs\nmov ep0, v0\nmov es0, v1\nend"), 0);
        if (emptyRecord) b.attachRecord();
        const std::string before = b.dump();
        b.target->runVertexFixups(&b.program(), nullptr);  // linkMode 0, no memory export
        EXPECT_EQ(b.dump(), before);
        EXPECT_EQ(b.program().fogFlag, 0);
        EXPECT_EQ(b.program().memoryExportFlags[0], 0);
    }
}

TEST(GatedSteps, PixelListWithoutRecordChangesNothing) {
    for (bool emptyRecord : {false, true}) {
        Bench b(1);
        ASSERT_EQ(b.translate("ps\nmul ec0, in0, t22:0\nend"), 0);
        if (emptyRecord) b.attachRecord();
        const std::string before = b.dump();
        b.target->runPixelFixups(&b.program(), nullptr);
        EXPECT_EQ(b.dump(), before);
        EXPECT_EQ(b.target->registerCountFromColour, 0);
        EXPECT_EQ(b.program().param, nullptr);
        // This field is filled in without any control: it holds the highest colour export number,
        // which is 0 for a program that writes ec0, and -1 when there is no colour export.
        EXPECT_EQ(b.program().largestColourExport, 0);
    }
}

// The point-size clamp's bounds come from queries that supply none: with
// its control bits set the ES export keeps its value.
TEST(GatedSteps, PointSizeClampWithoutBoundsKeepsTheValue) {
    Bench b(0);
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nmov es0, v1\nend"), 0);
    b.attachRecord();
    // Turns on bits 0 to 4 of control 40. The step then asks constantQuery for its bounds, gets 0
    // for an answer, and has to leave the export alone instead of clamping against an unset value.
    b.record.bitSets[11] = 0x1F;
    const std::string before = b.dump();
    b.target->runVertexFixups(&b.program(), nullptr);
    EXPECT_EQ(b.dump(), before);
}

// ---------------------------------------------------------------------------
// Constant separation

struct SeparationCase {
    // The flags in copied follow the order of the sources in the text: element 0 is source operand
    // 1 of the instruction, because operand 0 is the destination.
    const char* text;
    // Per source of the instruction that writes EP 0's value: true when it
    // reads a temporary after the separation.
    std::vector<bool> copied;
};

// An instruction that reads from both constant groups keeps the group with more reads, and the
// other group is first moved to temporaries. Reads are counted, not different registers: with c0,
// c0, k1 the two reads of c0 outweigh the single K, so k1 moves, whereas a count of registers
// would be a tie and move c0. On a tie the C side moves.
TEST(ConstantSeparation, SmallerGroupIsReadThroughTemporaries) {
    const std::vector<SeparationCase> cases = {
        {"vs\nmad ep0, c0, k0, c1\nend", {false, true, false}},  // one K, two C: K
        {"vs\nmul ep0, c0, k0\nend", {true, false}},             // a tie: C
        {"vs\nmad ep0, k0, k1, c2\nend", {false, false, true}},  // two K, one C: C
        {"vs\nmad ep0, b0, k0, i0\nend", {false, true, false}},  // B and I count as C
        {"vs\nmad ep0, -c3.wzyx, k2, k2\nend", {true, false, false}},
        {"vs\nmad ep0, c0, c0, k1\nend", {false, false, true}},   // the same C twice
        {"vs\nmad ep0, c0, k0, k0\nend", {true, false, false}},   // the same K twice
        {"vs\nmad ep0, c0, v0, c1\nend", {false, false, false}},  // no K: nothing
        {"vs\nmad ep0, k0, v0, k1\nend", {false, false, false}},  // no C: nothing
    };
    for (const SeparationCase& c : cases) {
        SCOPED_TRACE(c.text);
        Bench b(0);
        ASSERT_EQ(b.translate(c.text), 0);
        const IrInstruction* exportEp = exportOfKind(b.program(), REGTYPE_EP);
        ASSERT_NE(exportEp, nullptr);
        // Goes from the export to the register it reads and from there to the instruction that
        // wrote it. The size check matters, as get(0) identifies the writer only if there is a
        // single definition.
        const IlRegister* value = exportEp->operand(1).reg;
        ASSERT_EQ(value->definitions->size(), 1u);
        IrInstruction* writer = value->definitions->get<IrInstruction>(0);
        // Operands are copied by value because the separation rewrites them in place; references
        // would show the new registers and make the comparison below meaningless.
        std::vector<IrOperand> original;
        for (int i = 1; i <= writer->srcCount; ++i) original.push_back(writer->operand(i));

        // The reference runs must all be taken now, since the next step changes this same program
        // and there is no second copy of it.
        std::vector<InterpreterResult> before;
        for (uint32_t row = 0; row < ruleInputWords().size(); ++row)
            before.push_back(runRow(b, row));
        separateConstantReads(b.program(), b.fe.ctx);
        expectVerified(b);

        ASSERT_EQ(writer->srcCount, static_cast<int>(c.copied.size()));
        Block* body = writer->owner;
        size_t moves = 0;
        for (int i = 1; i <= writer->srcCount; ++i) {
            const IrOperand& now = writer->operand(i);
            const IrOperand& was = original[static_cast<size_t>(i - 1)];
            // Swizzle and sign stay on the reading instruction and the move copies the plain
            // register. For -c3.wzyx the temporary holds c3 as it is and the reader still applies
            // the negation and wzyx; applying them in both places would cancel or scramble the
            // value.
            EXPECT_EQ(now.selector, was.selector) << i;
            EXPECT_EQ(now.modifiers, was.modifiers) << i;
            if (!c.copied[static_cast<size_t>(i - 1)]) {
                EXPECT_EQ(now.reg, was.reg) << i;
                continue;
            }
            ++moves;
            ASSERT_EQ(now.kind, static_cast<uint32_t>(REGTYPE_R)) << i;
            // The temporary is filled by a whole move of the constant, in
            // front of the instruction.
            ASSERT_EQ(now.reg->definitions->size(), 1u);
            const IrInstruction* move = now.reg->definitions->get<IrInstruction>(0);
            EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
            EXPECT_EQ(move->owner, body);
            EXPECT_EQ(move->operand(0).selector, WRITE_MASK_ALL);
            EXPECT_EQ(move->operand(1).reg, was.reg);
            EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);
            EXPECT_EQ(move->operand(1).modifiers, 0u);
            // The use list of the new temporary has to name the reader, since later steps find
            // readers through these lists and not by scanning the code.
            EXPECT_TRUE(now.reg->uses->contains(writer));
            // Scans from the top of the block and stops at the writer, so the flag is set only
            // when the move stands before it. A move placed after the writer would leave the
            // temporary undefined at the read.
            bool moveFirst = false;
            for (const IrInstruction* in : instructionsOf(body)) {
                if (in == move) moveFirst = true;
                if (in == writer) break;
            }
            EXPECT_TRUE(moveFirst);
        }
        // Counting the moves in the block shows that none was left over or added for an operand
        // that was not to be copied. In the two cases with one constant group the expected count
        // is 0.
        size_t bodyMoves = 0;
        for (const IrInstruction* in : instructionsOf(body))
            bodyMoves += in != writer && in->opcode() == OP_MOV;
        EXPECT_EQ(bodyMoves, moves);
        // A constant read only through the new move lists the move, not the
        // instruction.
        for (int i = 1; i <= writer->srcCount; ++i) {
            // The use list must follow the operands in both directions. In the case c0, c0, k1 the
            // register k1 no longer lists the instruction, as it is now read by the move, while c0
            // still lists it.
            const IlRegister* was = original[static_cast<size_t>(i - 1)].reg;
            bool stillRead = false;
            for (int j = 1; j <= writer->srcCount; ++j) stillRead |= writer->operand(j).reg == was;
            EXPECT_EQ(was->uses->contains(writer), stillRead) << i;
        }

        for (uint32_t row = 0; row < ruleInputWords().size(); ++row) {
            const InterpreterResult after = runRow(b, row);
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after, &difference)) << row << ": " << difference;
        }
    }
}

// Slot 30 separates for every shader type, also for the types without a
// fix-up list.
TEST(ConstantSeparation, RunsForEveryShaderType) {
    // Type 5 stands for the types without a list of their own. It runs on a vertex bench with a
    // vertex program, and the kind passed to slot 30 is what decides the steps.
    for (int32_t type : {0, 1, 5}) {
        Bench b(type == 1 ? 1 : 0);
        ASSERT_EQ(b.translate(type == 1 ? "ps\nmul ec0, c0, k0\nend" : "vs\nmul ep0, c0, k0\nend"),
                  0);
        b.target->runShaderTypeFixups(type, nullptr);
        const IrInstruction* e = exportOfKind(b.program(), type == 1 ? REGTYPE_EC : REGTYPE_EP);
        ASSERT_NE(e, nullptr);
        const IrInstruction* writer = e->operand(1).reg->definitions->get<IrInstruction>(0);
        // One C against one K is a tie, so the C operand is the one that goes through a temporary
        // and the K operand stays in place.
        EXPECT_EQ(writer->operand(1).kind, static_cast<uint32_t>(REGTYPE_R)) << type;
        EXPECT_EQ(writer->operand(2).kind, static_cast<uint32_t>(REGTYPE_K)) << type;
        // Vertex programs gain SI 0; the others do not.
        EXPECT_EQ(b.program().registers->find(REGTYPE_SI, 0, 0) != nullptr, type == 0) << type;
        expectVerified(b);
    }
}

// Slot 30 on a vertex program: SI 0 is created and the outputs stay; under
// option 58 the input fetches are grouped first (the program then differs
// from the one built without the option, and still verifies).
TEST(ShaderTypeFixups, VertexProgramsWithAndWithoutOption58) {
    const char* text =
        "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nadd r0, r0, v1\n"
        "mad ep0, r0, v0, v1\nend";
    std::string dumps[2];
    // The option is set after the translation and before the fix-ups, so both passes start from
    // the same program and a difference between the two dumps comes from slot 30 alone.
    for (bool option58 : {false, true}) {
        SCOPED_TRACE(option58);
        Bench b(0);
        ASSERT_EQ(b.translate(text), 0);
        b.host.options[58] = option58;
        // The reference run has to come before the fix-ups, which alter the program in place. The
        // benign row must run to its end here, otherwise equal outputs would prove little.
        const InterpreterResult before = runRow(b, BENIGN_ROW);
        ASSERT_TRUE(before.ok) << before.error;
        b.target->runShaderTypeFixups(0, nullptr);
        expectVerified(b);
        EXPECT_NE(b.program().registers->find(REGTYPE_SI, 0, 0), nullptr);
        dumps[option58] = b.dump();
        std::string difference;
        EXPECT_TRUE(sameOutputs(before, runRow(b, BENIGN_ROW), &difference)) << difference;
    }
    // Guards against an option that is silently ignored: the outputs agree in both passes, so only
    // the dumps can show that the grouping took place.
    EXPECT_NE(dumps[0], dumps[1]);
}

// ---------------------------------------------------------------------------
// The link fix-up

constexpr uint32_t KIND_COLOUR = 2, KIND_FOG = 4, KIND_TEXTURE = 6;

TEST(LinkFixup, ExportsTakeTheirSlotsOrLeave) {
    Bench b(0);
    // intex (texture coordinate, kind 6), dcol / scol (colours 0 and 1: kind
    // 2, semantics 0 and 1), infog (kind 4).
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nmov es0, v1\nmov intex0, v2\nmov intex1, v3\n"
                          "mov dcol0, v4\nmov scol0, v5\nmov infog0.x, v6\nend"),
              0);
    // Link mode 1 turns the binding on; in mode 0, as in the gated tests above, exports keep their
    // own registers.
    b.link.linkMode = 1;
    b.addLinkRecord(KIND_TEXTURE, 0, 5);
    b.addLinkRecord(KIND_COLOUR, 1, 2);            // scol 0
    b.addLinkRecord(KIND_COLOUR, 0, 7);            // dcol 0
    b.addLinkRecord(KIND_COLOUR, 0, 9);            // a second match: the first one counts
    b.addLinkRecord(KIND_FOG, 0, LINK_SLOT_NONE);  // names no slot
    // The counter begins at 1 and has to end one above the highest slot bound. That is 7 + 1 = 8
    // here: the second colour record with slot 9 is not used and so must not raise it to 10.
    b.target->nextParameterSlot = 1;
    // The exports are looked up before the step runs, because two of them leave EXIT and could no
    // longer be found there afterwards. Their pointers are still read later on, so removing an
    // export must unlink it without freeing it.
    IrInstruction* position = exportOfKind(b.program(), REGTYPE_EP);
    IrInstruction* size = exportOfKind(b.program(), REGTYPE_ES);
    IrInstruction* tex0 = exportOfKind(b.program(), REGTYPE_INTEX, 0);
    IrInstruction* tex1 = exportOfKind(b.program(), REGTYPE_INTEX, 1);
    IrInstruction* diffuse = exportOfKind(b.program(), REGTYPE_INC0, 0);
    IrInstruction* specular = exportOfKind(b.program(), REGTYPE_INC1, 0);
    IrInstruction* fog = exportOfKind(b.program(), REGTYPE_INFOG, 0);
    for (IrInstruction* e : {position, size, tex0, tex1, diffuse, specular, fog})
        ASSERT_NE(e, nullptr);

    b.target->runVertexFixups(&b.program(), nullptr);
    expectVerified(b);

    struct Bound {
        IrInstruction* e;
        int32_t slot;
    };
    for (const Bound& x : std::vector<Bound>{{tex0, 5}, {diffuse, 7}, {specular, 2}}) {
        SCOPED_TRACE(x.slot);
        EXPECT_TRUE(x.e->isLive());
        EXPECT_EQ(x.e->owner, b.program().exit);
        EXPECT_EQ(x.e->operand(0).kind, static_cast<uint32_t>(REGTYPE_SLOT));
        EXPECT_EQ(x.e->operand(0).number, x.slot);
        // A bound export is pinned in position, so later passes are told not to move it.
        EXPECT_TRUE(x.e->flags[0] & INSTR_FIXED_POSITION);
    }
    // Unmatched (tex1) and matched only by a record without a slot (fog):
    // gone from EXIT, the output list and their registers.
    for (IrInstruction* gone : {tex1, fog}) {
        EXPECT_FALSE(gone->isLive());
        EXPECT_FALSE(gone->isLinked());
        EXPECT_FALSE(b.program().outputList->contains(gone));
        for (const IrInstruction* in : instructionsOf(b.program().exit)) EXPECT_NE(in, gone);
    }
    // EP and ES exports are not parameters.
    EXPECT_EQ(position->operand(0).kind, static_cast<uint32_t>(REGTYPE_EP));
    EXPECT_EQ(size->operand(0).kind, static_cast<uint32_t>(REGTYPE_ES));
    EXPECT_EQ(b.target->nextParameterSlot, 8);
    EXPECT_EQ(b.program().exit->successorCount(), 0u);
}

TEST(LinkFixup, DefaultParametersFeedTheUnwrittenInputs) {
    Bench b(0);
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nmov intex0, v2\nend"), 0);
    b.link.linkMode = 1;
    // With this switch on, a record that no export matched gets a constant export of its own. Flag
    // bit 0 sets the fourth component to one and bit 1 sets the first three, so flags 2 give (1,
    // 1, 1, 0), and 0x1F counts as 3.
    b.link.addDefaultParameters = 1;
    b.addLinkRecord(KIND_TEXTURE, 0, 0);                 // written by the program
    b.addLinkRecord(KIND_COLOUR, 0, 1, 0);               // (0, 0, 0, 0)
    b.addLinkRecord(KIND_FOG, 0, 2, 1);                  // (0, 0, 0, 1)
    b.addLinkRecord(KIND_TEXTURE, 3, 3, 2);              // (1, 1, 1, 0)
    b.addLinkRecord(KIND_COLOUR, 1, 4, 3);               // (1, 1, 1, 1)
    b.addLinkRecord(0, 0, 5, 3);                         // kind 0: no default
    b.addLinkRecord(KIND_COLOUR, 2, LINK_SLOT_NONE, 3);  // no slot: no default
    b.addLinkRecord(KIND_TEXTURE, 4, 9, 0x1F);           // flag bits above 0-1 ignored: 3
    b.target->runVertexFixups(&b.program(), nullptr);
    expectVerified(b);

    struct Expected {
        int32_t slot;
        uint32_t kind, semantic;
        float values[4];
    };
    const std::vector<Expected> expected = {
        {1, KIND_COLOUR, 0, {0, 0, 0, 0}},  {2, KIND_FOG, 0, {0, 0, 0, 1}},
        {3, KIND_TEXTURE, 3, {1, 1, 1, 0}}, {4, KIND_COLOUR, 1, {1, 1, 1, 1}},
        {9, KIND_TEXTURE, 4, {1, 1, 1, 1}},
    };
    std::vector<IrInstruction*> defaults;
    // Default exports are created on a slot register, so perChannel[4] is the slot kind. The
    // rebound intex0 also writes a slot now but keeps its first kind there, and is therefore not
    // counted among the defaults.
    for (IrInstruction* in : instructionsOf(b.program().exit))
        if (in->perChannel[4] == REGTYPE_SLOT) defaults.push_back(in);
    ASSERT_EQ(defaults.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        const IrInstruction& e = *defaults[k];
        const Expected& x = expected[k];
        EXPECT_EQ(e.opcode(), static_cast<uint32_t>(b.target->exportOpcode(nullptr, 0)));
        EXPECT_EQ(e.operand(0).kind, static_cast<uint32_t>(REGTYPE_SLOT));
        EXPECT_EQ(e.operand(0).number, x.slot);
        EXPECT_EQ(e.operand(0).selector, WRITE_MASK_ALL);
        EXPECT_TRUE(e.flags[0] & INSTR_FIXED_POSITION);
        EXPECT_TRUE(b.program().outputList->contains(&e));
        for (int c = 0; c < 4; ++c) {
            // The new export carries the record's kind and semantic on each component, so that it
            // describes the parameter in the same terms as the record that asked for it.
            EXPECT_EQ(e.componentUsage(c), x.kind);
            EXPECT_EQ(e.componentRegisterNumber(c), x.semantic);
            EXPECT_EQ(literalWord(e, 1, c), bitsOf(x.values[c])) << c;
        }
    }
    // Five defaults after slot 0: the count covers slot 9.
    EXPECT_EQ(b.target->nextParameterSlot, 10);
    // The interpreter sees the default values as the outputs of SLOT 1-4, 9.
    const InterpreterResult r = runRow(b, BENIGN_ROW);
    ASSERT_TRUE(r.ok) << r.error;
    size_t seen = 0;
    for (const InterpreterOutput& out : r.outputs) {
        // Slot 0 is the program's own parameter, whose value comes from v2, so it is left out of
        // the comparison with the default values.
        if (out.kind != REGTYPE_SLOT || out.number == 0) continue;
        for (const Expected& x : expected)
            if (x.slot == out.number) {
                ++seen;
                for (int c = 0; c < 4; ++c) EXPECT_EQ(out.value.words[c], bitsOf(x.values[c]));
            }
    }
    EXPECT_EQ(seen, expected.size());
}

TEST(LinkFixup, RecordCountIsBoundedByTheBlock) {
    // 48 is the capacity and must work, 49 is the first count past it. 0x10000 would become 0 if
    // cut to 16 bits, and 0xFFFFFFFF would be -1 in a signed comparison, so both show that the
    // check uses the full unsigned value.
    for (uint32_t count : {48u, 49u, 0x10000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        Bench b(0);
        ASSERT_EQ(b.translate("vs\nmov ep0, v0\nmov intex0, v2\nend"), 0);
        b.link.linkMode = 1;
        b.link.linkRecordCount = count;
        // The array is filled to its capacity whatever the count says: record r is texture r at
        // slot r. The program writes intex0 alone and no defaults are asked for, so slot 0 is the
        // highest one used and the counter ends at 1.
        for (uint32_t r = 0; r < MAX_LINK_INPUT_RECORDS; ++r)
            b.link.records[r].word0 = KIND_TEXTURE | (r << 8) | (r << 16);
        if (count <= MAX_LINK_INPUT_RECORDS) {
            b.target->runVertexFixups(&b.program(), nullptr);
            EXPECT_EQ(b.target->nextParameterSlot, 1);
        } else {
            // The count has to be checked before the first change. A half-bound program would
            // otherwise be left behind when the abort unwinds, and the comparison of dumps below
            // would show it.
            const std::string before = b.dump();
            try {
                b.target->runVertexFixups(&b.program(), nullptr);
                ADD_FAILURE() << "no error";
            } catch (const TargetAbort& abort) {
                EXPECT_EQ(abort.code, COMPILE_ERROR_TARGET_COUNT_LIMIT);
                ASSERT_NE(abort.reason, nullptr);
                EXPECT_NE(std::string(abort.reason).find("link record"), std::string::npos);
            }
            EXPECT_EQ(b.dump(), before);  // nothing changed before the check
        }
    }
}

// ---------------------------------------------------------------------------
// FACE, PRIMC and PRIMT emulations

// Runs a pixel program with WP = wp.
InterpreterResult runWithWindowPosition(Bench& b, const uint32_t wp[4]) {
    // Sets WP and no other input, so it suits programs whose results depend on WP and literals
    // alone.
    IrInterpreter interpreter(b.fe.ctx);
    interpreter.setInput(REGTYPE_WP, 0, wp);
    return interpreter.run(b.program());
}

// Returns a pointer into the outputs of the result passed in, so that result must outlive the use
// of the pointer. Null means that the run exported no colour 0.
const InterpreterOutput* colourOutput(const InterpreterResult& r) {
    for (const InterpreterOutput& out : r.outputs)
        if (out.kind == REGTYPE_EC && out.number == 0) return &out;
    return nullptr;
}

// The WP declaration imports component 0 as usage 10, number 0, mode 3.
void expectWindowPositionImport(Bench& b) {
    const IlRegister* wp = b.program().registers->find(REGTYPE_WP, 0, 0);
    ASSERT_NE(wp, nullptr);
    ASSERT_NE(wp->declaration, nullptr);
    EXPECT_EQ(wp->declaration->componentUsage(0), 10u);
    EXPECT_EQ(wp->declaration->componentRegisterNumber(0), 0u);
    EXPECT_EQ(wp->declaration->componentImportMode(0), 3u);
}

// The emulated register must have no reader left anywhere in the program, not just at the export,
// because its value now comes from a temporary computed at ENTRY.
void expectNoReadsOfKind(const IrProgram& p, uint32_t kind) {
    for (const IrInstruction* in : allInstructions(p))
        for (int i = 1; i <= in->srcCount; ++i) EXPECT_NE(in->operand(i).kind, kind) << in->id;
}

// The sign is taken from the reciprocal of WP.x and not from WP.x itself. A test for not negative
// accepts -0.0, but the reciprocal of -0.0 is negative without bound, so 0x80000000 correctly
// gives -1. As ordinary cases, 2.0 becomes 0.5 and selects 1.0, and -3.0 becomes about -0.33 and
// selects -1.0.
TEST(Emulation, FaceIsPlusOrMinusOneFromTheSignOfWpX) {
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, t21:0.x\nend"), 0);
    b.target->runPixelFixups(&b.program(), nullptr);
    expectVerified(b);
    expectWindowPositionImport(b);
    expectNoReadsOfKind(b.program(), REGTYPE_FACE);
    // ENTRY ends in the two instructions that compute the temporary.
    const std::vector<IrInstruction*> entry = instructionsOf(b.program().entry);
    ASSERT_GE(entry.size(), 2u);
    const IrInstruction* recip = entry[entry.size() - 2];
    const IrInstruction* select = entry[entry.size() - 1];
    EXPECT_EQ(recip->opcode(), static_cast<uint32_t>(OP_RECIP_CLAMP_S));
    EXPECT_EQ(recip->operand(1).kind, static_cast<uint32_t>(REGTYPE_WP));
    EXPECT_EQ(recip->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(select->opcode(), static_cast<uint32_t>(OP_CNDGTE_V));
    // The select overwrites the temporary that held the reciprocal, so one register carries both
    // the intermediate and the final value.
    EXPECT_EQ(select->operand(0).reg, recip->operand(0).reg);
    EXPECT_EQ(select->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(literalWord(*select, 2, 0), bitsOf(1.0f));
    EXPECT_EQ(literalWord(*select, 3, 0), bitsOf(-1.0f));
    EXPECT_LT(recip->operand(0).number, 0);  // a fresh temporary

    struct Case {
        uint32_t x;
        float face;
    };
    // A denormal's reciprocal is an infinity of its sign. -inf gives 1.0:
    // its reciprocal is -0.0, which the select takes as not negative; +0.0
    // has no reciprocal the interpreter evaluates, so it is left out.
    for (const Case& c : std::vector<Case>{{bitsOf(2.0f), 1.0f},
                                           {bitsOf(-3.0f), -1.0f},
                                           {0x80000000u, -1.0f},
                                           {0x7F800000u, 1.0f},
                                           {0xFF800000u, 1.0f},
                                           {0x00000001u, 1.0f},
                                           {0x807FFFFFu, -1.0f},
                                           {bitsOf(3.0e9f), 1.0f}}) {
        SCOPED_TRACE(c.x);
        // The other three components are positive, so reading the wrong one would turn the
        // expected -1 of the negative cases into 1.
        const uint32_t wp[4] = {c.x, bitsOf(5.0f), bitsOf(6.0f), bitsOf(7.0f)};
        const InterpreterResult r = runWithWindowPosition(b, wp);
        ASSERT_TRUE(r.ok) << r.error;
        const InterpreterOutput* colour = colourOutput(r);
        ASSERT_NE(colour, nullptr);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(colour->value.words[k], bitsOf(c.face)) << k;
    }
}

TEST(Emulation, PrimitiveCoordinatesAreAbsoluteWpZw) {
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, t23:0.xyxy\nend"), 0);
    b.target->runPixelFixups(&b.program(), nullptr);
    expectVerified(b);
    expectWindowPositionImport(b);
    expectNoReadsOfKind(b.program(), REGTYPE_PRIMC);
    const IrInstruction* move = instructionsOf(b.program().entry).back();
    EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(move->operand(1).selector, makeSelector(2, 3, 3, 3));
    EXPECT_TRUE(move->operand(1).absolute());
    // Z is negative and w is a negative denormal. The result must be 3.5 and 0x00000001: the
    // absolute value clears the sign bit and the move must not flush the denormal to zero. The
    // program's xyxy then repeats the pair.
    const uint32_t wp[4] = {bitsOf(1.0f), bitsOf(2.0f), bitsOf(-3.5f), 0x80000001u};
    const InterpreterResult r = runWithWindowPosition(b, wp);
    ASSERT_TRUE(r.ok) << r.error;
    const InterpreterOutput* colour = colourOutput(r);
    ASSERT_NE(colour, nullptr);
    const uint32_t expected[4] = {bitsOf(3.5f), 0x00000001u, bitsOf(3.5f), 0x00000001u};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(colour->value.words[k], expected[k]) << k;
}

TEST(Emulation, PrimitiveTypeIsTheSignsOfWpYz) {
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, t24:0.xyxy\nend"), 0);
    b.target->runPixelFixups(&b.program(), nullptr);
    expectVerified(b);
    expectWindowPositionImport(b);
    expectNoReadsOfKind(b.program(), REGTYPE_PRIMT);
    const std::vector<IrInstruction*> entry = instructionsOf(b.program().entry);
    const IrInstruction* recip = entry[entry.size() - 2];
    EXPECT_EQ(recip->opcode(), static_cast<uint32_t>(OP_RECIP_CLAMP_S));
    EXPECT_EQ(recip->operand(1).selector, makeSelector(1, 2, 3, 3));
    EXPECT_EQ(entry.back()->opcode(), static_cast<uint32_t>(OP_CNDGTE_V));
    EXPECT_TRUE(entry.back()->hasPreviousValue());
    // Runs all four sign combinations, so swapped components show up: y = -2 and z = 0.5 must give
    // (-1, 1, -1, 1), and a swap would give the opposite pattern.
    for (float y : {2.0f, -2.0f})
        for (float z : {0.5f, -0.5f}) {
            SCOPED_TRACE(y);
            SCOPED_TRACE(z);
            const uint32_t wp[4] = {bitsOf(1.0f), bitsOf(y), bitsOf(z), bitsOf(9.0f)};
            const InterpreterResult r = runWithWindowPosition(b, wp);
            ASSERT_TRUE(r.ok) << r.error;
            const InterpreterOutput* colour = colourOutput(r);
            ASSERT_NE(colour, nullptr);
            // ec0 = T.xyxy with T.x the sign of WP.y and T.y that of WP.z.
            const uint32_t sy = bitsOf(y >= 0 ? 1.0f : -1.0f);
            const uint32_t sz = bitsOf(z >= 0 ? 1.0f : -1.0f);
            const uint32_t expected[4] = {sy, sz, sy, sz};
            for (int k = 0; k < 4; ++k) EXPECT_EQ(colour->value.words[k], expected[k]) << k;
        }
}

// ---------------------------------------------------------------------------
// With a control record the gated steps build what they should.

TEST(ControlledVertexSteps, DefaultFogOutput) {
    // With the fog control on and no fog export in the program, the step adds an export and, right
    // in front of it, a move of (0, 0, 0, 1) into the register it reads. The move is found through
    // the export's prev link, so the two must stay adjacent.
    Bench b(0);
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nend"), 0);
    b.setFlag(CONTROL_FOG);
    b.target->runVertexFixups(&b.program(), nullptr);
    expectVerified(b);
    IrInstruction* fog = exportOfKind(b.program(), REGTYPE_INFOG, 0);
    ASSERT_NE(fog, nullptr);
    const IrInstruction* move = IrInstruction::fromNode(fog->prev);
    ASSERT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(move->operand(0).reg, fog->operand(1).reg);
    const float values[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(literalWord(*move, 1, c), bitsOf(values[c]));
    const InterpreterResult r = runRow(b, BENIGN_ROW);
    ASSERT_TRUE(r.ok) << r.error;

    // A program with its own fog output keeps it alone.
    Bench own(0);
    ASSERT_EQ(own.translate("vs\nmov ep0, v0\nmov infog0.x, v1\nend"), 0);
    own.setFlag(CONTROL_FOG);
    const std::string before = own.dump();
    own.target->runVertexFixups(&own.program(), nullptr);
    EXPECT_EQ(own.dump(), before);
}

TEST(ControlledVertexSteps, VertexFetchOutput) {
    Bench b(0);
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nend"), 0);
    b.setFlag(CONTROL_VERTEX_FETCH_OUTPUT);
    // This goes through slot 30 and not straight to the vertex list, since the fetch reads SI 0
    // and slot 30 is where a vertex program is seen to gain that register.
    b.target->runShaderTypeFixups(0, nullptr);
    expectVerified(b);
    EXPECT_EQ(b.program().fogFlag, 1);
    // ES 0.y := V -1.x first in EXIT.
    const IrInstruction* first = instructionsOf(b.program().exit).front();
    EXPECT_EQ(first->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(first->operand(0).selector, WRITE_MASK_Y);
    EXPECT_EQ(first->operand(1).kind, static_cast<uint32_t>(REGTYPE_V));
    EXPECT_EQ(first->operand(1).number, -1);
    EXPECT_EQ(first->operand(1).selector, SWIZZLE_XXXX);
    const IrInstruction* size = exportOfKind(b.program(), REGTYPE_ES, 0);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(first->operand(0).reg, size->operand(1).reg);
    // The fetch of V -1 at ENTRY, from the immediate coordinate SI 0.x.
    const IrInstruction* fetch = nullptr;
    for (IrInstruction* in : instructionsOf(b.program().entry))
        if (in->opcode() == OP_VFETCH) fetch = in;
    ASSERT_NE(fetch, nullptr);
    EXPECT_EQ(fetch->operand(0).kind, static_cast<uint32_t>(REGTYPE_V));
    EXPECT_EQ(fetch->operand(0).number, -1);
    EXPECT_EQ(fetch->operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
    EXPECT_EQ(fetch->operand(1).number, 0);
    EXPECT_EQ(fetch->operand(1).selector, SWIZZLE_XXXX);
}

TEST(ControlledVertexSteps, MemoryExportSequence) {
    Bench b(0);
    ASSERT_EQ(b.translate("vs\nmov ep0, v0\nend"), 0);
    // This step is switched on by the link block and needs no control record; with mode 0 the
    // flags stay 0 and nothing is appended.
    b.link.memoryExportMode = 1;
    const IrInstruction* position = exportOfKind(b.program(), REGTYPE_EP);
    const size_t exitBefore = instructionsOf(b.program().exit).size();
    b.target->runVertexFixups(&b.program(), nullptr);
    expectVerified(b);
    EXPECT_EQ(b.program().memoryExportFlags[0], 1);
    EXPECT_EQ(b.program().memoryExportFlags[1], 1);
    const std::vector<IrInstruction*> exit = instructionsOf(b.program().exit);
    // Eight instructions are added behind the existing ones, so s[k] below is the k-th new one and
    // the original exports keep their places. The opcode list is checked in order because the
    // later ones depend on the mark and on the address.
    ASSERT_EQ(exit.size(), exitBefore + 8);
    const std::vector<uint32_t> opcodes = {OP_MOV,      OP_RECIP_IEEE_S,   OP_MUL_V,    OP_MULADD_V,
                                           OP_MULADD_V, OP_MEMEXPORT_MARK, OP_MULADD_V, OP_MOV};
    for (size_t k = 0; k < opcodes.size(); ++k)
        EXPECT_EQ(exit[exitBefore + k]->opcode(), opcodes[k]) << k;
    const IrInstruction* const* s = &exit[exitBefore];
    const IlRegister* p = position->operand(1).reg;
    // T1.y := recip |P.w|; T2 := P * (.375, .375, .1666667, -inf).
    EXPECT_EQ(s[1]->operand(1).reg, p);
    EXPECT_TRUE(s[1]->operand(1).absolute());
    EXPECT_EQ(s[1]->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_EQ(s[2]->operand(1).reg, p);
    EXPECT_EQ(literalWord(*s[2], 2, 2), bitsOf(0.1666667f));
    // The fourth factor is checked as a bit pattern: 0xFF800000 is minus infinity.
    EXPECT_EQ(literalWord(*s[2], 2, 3), 0xFF800000u);
    EXPECT_EQ(s[3]->saturate, 1);
    EXPECT_EQ(s[3]->operand(2).selector, makeSelector(1, 1, 1, 0));
    // In a write mask a byte of 0 means written and 1 means left alone, unlike a source selector
    // where the byte names a component. So (0, 0, 0, 1) writes the first three components here,
    // and again for the data write s[7].
    EXPECT_EQ(s[4]->operand(0).selector, makeSelector(0, 0, 0, 1));
    EXPECT_EQ(s[4]->operand(3).selector, makeSelector(0, 1, 3, 3));
    // M_RSC, then the address and data output writes that depend on it.
    EXPECT_EQ(s[5]->operand(0).kind, static_cast<uint32_t>(REGTYPE_M_RSC));
    EXPECT_EQ(s[6]->operand(0).kind, static_cast<uint32_t>(REGTYPE_ADDR));
    EXPECT_TRUE(s[6]->flags[0] & INSTR_OUTPUT_WRITE);
    EXPECT_EQ(s[6]->operand(1).kind, static_cast<uint32_t>(REGTYPE_SI));
    EXPECT_EQ(s[6]->operand(1).number, 2);
    EXPECT_EQ(s[6]->operand(4).kind, static_cast<uint32_t>(REGTYPE_M_RSC));
    // These literals are compared as plain integers and not through bitsOf, because the words
    // themselves are 19 to 16 and are not float values.
    const uint32_t driver[4] = {19, 18, 17, 16};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(literalWord(*s[6], 3, c), driver[c]);
    EXPECT_EQ(s[7]->operand(0).kind, static_cast<uint32_t>(REGTYPE_MEM));
    EXPECT_EQ(s[7]->operand(0).selector, makeSelector(0, 0, 0, 1));
    EXPECT_TRUE(s[7]->flags[0] & INSTR_OUTPUT_WRITE);
    EXPECT_EQ(s[7]->operand(2).kind, static_cast<uint32_t>(REGTYPE_ADDR));
    EXPECT_EQ(s[7]->operand(3).kind, static_cast<uint32_t>(REGTYPE_M_RSC));
    EXPECT_TRUE(b.program().outputList->contains(s[6]));
    EXPECT_TRUE(b.program().outputList->contains(s[7]));
}

struct WindowPositionCase {
    uint32_t flags;
    float x, y;  // T.xy for WP = (3.0, -2.0, ...)
};

TEST(ControlledPixelSteps, WindowPositionAdjustment) {
    // The adjustment is |WP| + base, plus 0.5 unless flag 0x40 is set, and flag 0x20 negates y at
    // the end. For x = 3 this gives -4194301, then -4194300.5; for y = -2 it gives -4194302, then
    // -4194301.5, or 4194301.5 with 0x20. Floats are 0.25 apart in this range, so the sums are
    // exact and can be compared bit for bit.
    const float base = -4194304.0f;
    const std::vector<WindowPositionCase> cases = {
        {0x00, (3.0f + base) + 0.5f, (2.0f + base) + 0.5f},
        {0x40, 3.0f + base, 2.0f + base},
        {0x20, (3.0f + base) + 0.5f, -((2.0f + base) + 0.5f)},
        {0x60, 3.0f + base, -(2.0f + base)},
    };
    for (const WindowPositionCase& c : cases) {
        SCOPED_TRACE(c.flags);
        Bench b(1);
        ASSERT_EQ(b.translate("ps\nmov ec0, t22:0.xyxy\nend"), 0);
        // The flags sit on the WP declaration, so they have to be written after the translation
        // has created it and before the fix-ups read them.
        b.program().registers->find(REGTYPE_WP, 0, 0)->declaration->perChannel[8] = c.flags;
        b.setFlag(CONTROL_WP_ADJUSTMENT);
        b.target->runPixelFixups(&b.program(), nullptr);
        expectVerified(b);
        // Only the new instructions at ENTRY read WP.
        for (const IrInstruction* in : allInstructions(b.program()))
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).kind == REGTYPE_WP) {
                    EXPECT_EQ(in->owner, b.program().entry) << in->id;
                }
        const uint32_t wp[4] = {bitsOf(3.0f), bitsOf(-2.0f), bitsOf(1.0f), bitsOf(1.0f)};
        const InterpreterResult r = runWithWindowPosition(b, wp);
        ASSERT_TRUE(r.ok) << r.error;
        const InterpreterOutput* colour = colourOutput(r);
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(colour->value.words[0], bitsOf(c.x));
        EXPECT_EQ(colour->value.words[1], bitsOf(c.y));
    }
    // Flag 0x10: the driver's offset (11, 12, 11, 12).
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, t22:0\nend"), 0);
    b.program().registers->find(REGTYPE_WP, 0, 0)->declaration->perChannel[8] = 0x10;
    b.setFlag(CONTROL_WP_ADJUSTMENT);
    b.target->runPixelFixups(&b.program(), nullptr);
    // Takes the first addition at ENTRY, as more than one may follow. This part inspects the
    // instruction and does not run the program.
    const IrInstruction* add = nullptr;
    for (IrInstruction* in : instructionsOf(b.program().entry))
        if (in->opcode() == OP_ADD_V && add == nullptr) add = in;
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->operand(1).absolute());
    const uint32_t driver[4] = {11, 12, 11, 12};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(literalWord(*add, 2, c), driver[c]);
        EXPECT_EQ(add->operand(2).reg->declaration->literalKind(static_cast<int>(
                      selectorByte(add->operand(2).selector, static_cast<uint32_t>(c)))),
                  static_cast<uint32_t>(LITERAL_DRIVER_CONSTANT));
    }
}

// The if region on the edge into EXIT: header with the condition, then and
// else, footer, a plain block leading to EXIT.
const IfHeaderBlock* regionBeforeExit(const IrProgram& p) {
    // Walks backwards from EXIT, one predecessor at a time, and checks that each step is the only
    // way in. The block type is tested before the cast to a footer, and a wrong type returns null
    // so that the caller can stop. The else block has to be empty: when the condition fails, the
    // program's values pass through unchanged.
    const Block* exit = p.exit;
    EXPECT_EQ(exit->predecessorCount(), 1u);
    const Block* behind = exit->predecessor(exit->predecessorCount() - 1);
    EXPECT_TRUE(behind->isSimple());
    EXPECT_EQ(behind->predecessorCount(), 1u);
    const Block* footer = behind->predecessor(0);
    EXPECT_TRUE(footer->isIfFooter());
    if (!footer->isIfFooter()) return nullptr;
    const IfHeaderBlock* header = static_cast<const IfFooterBlock*>(footer)->header;
    EXPECT_TRUE(instructionsOf(header->elseBlock).empty());
    return header;
}

TEST(ControlledPixelSteps, ColourTest) {
    // The condition reads PARAM.y, and PARAM.zw serves as the coordinate of the sample. The sample
    // then feeds both the kill and a multiplication of the colour's fourth component, so it has to
    // come first in the then block.
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, in0\nend"), 0);
    b.setFlag(CONTROL_COLOUR_TEST);
    b.target->runPixelFixups(&b.program(), nullptr);
    expectVerified(b);
    const IfHeaderBlock* header = regionBeforeExit(b.program());
    ASSERT_NE(header, nullptr);
    const IrInstruction* condition = header->condition;
    EXPECT_EQ(condition->opcode(), static_cast<uint32_t>(OP_IF));
    EXPECT_EQ(condition->perChannel[0], 4u);
    EXPECT_EQ(condition->operand(1).kind, static_cast<uint32_t>(REGTYPE_PARAM));
    EXPECT_EQ(condition->operand(1).selector, SWIZZLE_YYYY);
    const std::vector<IrInstruction*> then = instructionsOf(header->thenBlock);
    ASSERT_EQ(then.size(), 3u);
    EXPECT_EQ(then[0]->opcode(), static_cast<uint32_t>(OP_SAMPLE_102));
    EXPECT_EQ(then[0]->operand(1).kind, static_cast<uint32_t>(REGTYPE_PARAM));
    EXPECT_EQ(then[0]->operand(1).selector, makeSelector(2, 3, 3, 3));
    EXPECT_EQ(then[1]->opcode(), static_cast<uint32_t>(OP_KILLE_S));
    EXPECT_EQ(then[1]->operand(0).kind, static_cast<uint32_t>(REGTYPE_KN));
    EXPECT_EQ(then[1]->operand(1).reg, then[0]->operand(0).reg);
    EXPECT_EQ(then[2]->opcode(), static_cast<uint32_t>(OP_MUL_V));
    const IrInstruction* colour = exportOfKind(b.program(), REGTYPE_EC, 0);
    EXPECT_EQ(then[2]->operand(0).reg, colour->operand(1).reg);
    EXPECT_EQ(then[2]->operand(0).selector, WRITE_MASK_W);
    EXPECT_EQ(then[2]->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_EQ(then[2]->operand(2).reg, then[0]->operand(0).reg);
    // Only w is written, so the instruction must carry the previous value of the register; without
    // that link the colour's first three components would count as undefined after the region.
    EXPECT_TRUE(then[2]->hasPreviousValue());
}

TEST(ControlledPixelSteps, KillTest) {
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, in0\nend"), 0);
    b.attachRecord();
    // Control 18 lives in a bit-set word, so setFlag cannot turn it on and the bit is written
    // directly.
    b.record.bitSets[2] = 1;  // control 18
    // The last block has to be remembered now, since the new region is inserted between it and
    // EXIT and it will no longer be EXIT's predecessor. Its length is kept too, as the two
    // instructions that prepare the condition are appended to its end.
    const Block* last = b.program().exit->predecessor(0);
    const size_t lastBefore = instructionsOf(last).size();
    b.target->runPixelFixups(&b.program(), nullptr);
    expectVerified(b);
    EXPECT_EQ(b.target->registerCountFromColour, 1);
    const std::vector<IrInstruction*> tail = instructionsOf(last);
    ASSERT_EQ(tail.size(), lastBefore + 2);
    EXPECT_EQ(tail[lastBefore]->opcode(), static_cast<uint32_t>(OP_RECIP_IEEE_S));
    EXPECT_EQ(tail[lastBefore]->saturate, 1);
    EXPECT_EQ(tail[lastBefore]->operand(1).selector, SWIZZLE_ZZZZ);
    EXPECT_EQ(tail[lastBefore + 1]->opcode(), static_cast<uint32_t>(OP_CNDE_V));
    EXPECT_EQ(tail[lastBefore + 1]->operand(2).selector, SWIZZLE_YYYY);
    const IfHeaderBlock* header = regionBeforeExit(b.program());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->condition->perChannel[0], 2u);
    // The branch tests the result of the appended reciprocal, which ties the region to the code
    // placed in front of it.
    EXPECT_EQ(header->condition->operand(1).reg, tail[lastBefore]->operand(0).reg);
    EXPECT_EQ(opcodesOf(header->thenBlock),
              (std::vector<uint32_t>{OP_MOV, OP_ADD_V, OP_MUL_V, OP_SAMPLE_102, OP_KILLE_S}));
    const std::vector<IrInstruction*> then = instructionsOf(header->thenBlock);
    EXPECT_TRUE(then[0]->operand(1).absolute());
    EXPECT_TRUE(then[1]->operand(1).negated());
    // (k1, k2, k1, k2): k1 = 4194303.5, k2 = 0.0 (its query supplies none).
    EXPECT_EQ(literalWord(*then[1], 2, 0), 0x4a7ffffeu);
    EXPECT_EQ(literalWord(*then[1], 2, 1), 0u);
    EXPECT_EQ(literalWord(*then[1], 2, 2), 0x4a7ffffeu);
    EXPECT_TRUE(then[2]->operand(1).absolute());
    // 0.03125 is 1/32, so the multiplication scales the sum from the step before down by 32 ahead
    // of the sample.
    EXPECT_EQ(literalWord(*then[2], 2, 0), bitsOf(0.03125f));
    EXPECT_EQ(then[4]->operand(1).reg, then[3]->operand(0).reg);
}

TEST(ControlledPixelSteps, ColourRegister) {
    Bench b(1);
    ASSERT_EQ(b.translate("ps\nmov ec0, in0\nend"), 0);
    b.setFlag(CONTROL_COLOUR_REGISTER);
    b.target->runPixelFixups(&b.program(), nullptr);
    // The control makes the step create parameter register 0 and record it on the program. Without
    // the control this pointer stays null, as the gated pixel test shows.
    ASSERT_NE(b.program().param, nullptr);
    EXPECT_EQ(b.program().param->type, static_cast<uint32_t>(REGTYPE_PARAM));
    EXPECT_EQ(b.program().param->number, 0);
}

// ---------------------------------------------------------------------------
// Fog blend and the largest colour export

TEST(FogBlend, RememberedFogExportIsBlendedOnce) {
    // The fog control must make no difference for a pixel program that already has a remembered
    // fog export, so both settings expect the same single blend.
    for (bool control5 : {false, true}) {
        SCOPED_TRACE(control5);
        Bench b(1);
        ASSERT_EQ(b.translate("ps\nmov t39:0, in0\nmov ec0, in1\nend"), 0);
        IrInstruction* fog = exportOfKind(b.program(), REGTYPE_EPSFOG);
        IrInstruction* colour = b.program().colorExport0;
        ASSERT_NE(fog, nullptr);
        ASSERT_NE(colour, nullptr);
        // Copied by value because the step removes both exports; the blend must take over the very
        // registers and swizzles they used.
        const IrOperand colourValue = colour->operand(1);
        const IrOperand fogValue = fog->operand(1);
        b.target->rememberFogExport(fog);
        if (control5) b.setFlag(CONTROL_FOG);
        b.target->runPixelFixups(&b.program(), nullptr);
        expectVerified(b);
        size_t blends = 0;
        // Counts over the whole program, so a blend added to another block or added twice is
        // noticed as well.
        for (const IrInstruction* in : allInstructions(b.program())) blends += in->opcode() == 180;
        EXPECT_EQ(blends, 1u);
        IrInstruction* blend = b.program().colorExport0;
        ASSERT_NE(blend, nullptr);
        EXPECT_EQ(blend->opcode(), 180u);
        EXPECT_EQ(blend->owner, b.program().exit);
        // The blend replaces the colour export and must come last in EXIT, since it reads values
        // that both former exports were given.
        EXPECT_EQ(instructionsOf(b.program().exit).back(), blend);
        EXPECT_EQ(blend->operand(0).kind, static_cast<uint32_t>(REGTYPE_EC));
        EXPECT_EQ(blend->operand(0).number, 0);
        EXPECT_EQ(blend->operand(1).reg, colourValue.reg);
        EXPECT_EQ(blend->operand(1).selector, colourValue.selector);
        EXPECT_EQ(blend->operand(2).reg, fogValue.reg);
        EXPECT_EQ(blend->operand(2).selector, fogValue.selector);
        EXPECT_TRUE(blend->flags[0] & INSTR_OUTPUT_WRITE);
        EXPECT_TRUE(b.program().outputList->contains(blend));
        EXPECT_FALSE(b.program().outputList->contains(colour));
        EXPECT_FALSE(b.program().outputList->contains(fog));
        EXPECT_FALSE(colour->isLive());
        EXPECT_FALSE(fog->isLive());
        // The target forgets the export once it is blended, so it does not keep a pointer to a
        // dead instruction and has nothing left to blend if the list runs again.
        EXPECT_EQ(b.target->fogExportInstruction(), nullptr);
        EXPECT_EQ(b.program().largestColourExport, 0);
    }
}

TEST(FogBlend, NothingToBlendWithoutBothExports) {
    Bench noColour(1);
    ASSERT_EQ(noColour.translate("ps\nmov t39:0, in0\nend"), 0);
    noColour.target->rememberFogExport(exportOfKind(noColour.program(), REGTYPE_EPSFOG));
    std::string before = noColour.dump();
    noColour.target->runPixelFixups(&noColour.program(), nullptr);
    EXPECT_EQ(noColour.dump(), before);
    // The fog export does not count as a colour, so a program without any EC export reports -1.
    EXPECT_EQ(noColour.program().largestColourExport, -1);

    Bench noFog(1);
    ASSERT_EQ(noFog.translate("ps\nmov ec0, in1\nmov ec2, in0\nend"), 0);
    before = noFog.dump();
    noFog.target->runPixelFixups(&noFog.program(), nullptr);
    EXPECT_EQ(noFog.dump(), before);
    // The result is the highest number and not a count: ec0 and ec2 give 2, although ec1 is
    // absent.
    EXPECT_EQ(noFog.program().largestColourExport, 2);
}

// ---------------------------------------------------------------------------
// The driver's programs

// The link block the driver builds for a vertex compile: linkMode 1 and the
// pixel program's records, here one per parameter export of the program
// (as a pixel program reading all of them would have), slots in order.
void addDriverLikeLinkRecords(Bench& b, const IrProgram& translated) {
    // The records have to exist before the build, because the fix-ups run inside it. They are
    // therefore derived from a separately translated program without fix-ups, whose exports come
    // in the same order. Position and size exports are skipped, as they are not parameters and
    // take no slot.
    b.link.linkMode = 1;
    uint32_t slot = 0;
    for (const IrInstruction* e : instructionsOf(translated.exit)) {
        if (e->category() != 18 || e->perChannel[4] == REGTYPE_EP || e->perChannel[4] == REGTYPE_ES)
            continue;
        const uint32_t usage = e->componentUsage(3);
        // Usage and number are translated into the record's terms by exportUsageCode and
        // semanticIndex. Slots are handed out from 0 in EXIT order, so the highest slot is one
        // less than the number of records.
        b.addLinkRecord(exportUsageCode(usage), semanticIndex(usage, e->componentRegisterNumber(3)),
                        slot++);
    }
}

// Outputs agree value for value; a parameter export may have become SLOT s.
void expectSameOutputsModuloSlots(const InterpreterResult& a, const InterpreterResult& b,
                                  const std::string& name) {
    // Outputs are paired by position, which works because the link step rewrites exports in place
    // and keeps their order. Kind and number are skipped when the second run wrote a slot, and
    // values are compared just for the channels the first run wrote.
    ASSERT_EQ(a.ok, b.ok) << name << ": " << a.error << b.error;
    ASSERT_EQ(a.outputs.size(), b.outputs.size()) << name;
    for (size_t k = 0; k < a.outputs.size(); ++k) {
        const InterpreterOutput& x = a.outputs[k];
        const InterpreterOutput& y = b.outputs[k];
        if (y.kind != REGTYPE_SLOT) {
            EXPECT_EQ(x.kind, y.kind) << name << " output " << k;
            EXPECT_EQ(x.number, y.number) << name << " output " << k;
        }
        EXPECT_EQ(x.value.written, y.value.written) << name << " output " << k;
        for (int c = 0; c < 4; ++c)
            if (x.value.has(c)) {
                EXPECT_EQ(x.value.words[c], y.value.words[c])
                    << name << " output " << k << "." << c;
            }
    }
}

// The separation on the driver's programs as translated: outputs kept on
// every row of special values, and the verifier passes.
TEST(DriverPrograms, SeparationKeepsOutputs) {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The program type comes from the second token; the size check keeps a shorter stream from
        // being read past its end and treats it as a vertex program.
        const uint32_t type = c.tokens.size() > 1 ? il::ilProgramType(c.tokens[1]) : 0;
        Bench b(type);
        b.fe.wholeBuild = true;
        ASSERT_EQ(b.fe.translateTokens(c.tokens), 0) << b.fe.abortReason;
        // The benign row comes first because it is the one that has to run to its end. On the rows
        // of special values a run may stop early, so there the two runs are compared with each
        // other and not required to succeed.
        const std::vector<uint32_t> rows = {BENIGN_ROW, 0, 1, 2, 3, 4, 5};
        std::vector<InterpreterResult> before;
        for (uint32_t row : rows) before.push_back(runRow(b, row));
        ASSERT_TRUE(before[0].ok) << before[0].error;
        separateConstantReads(b.program(), b.fe.ctx);
        expectVerified(b);
        for (size_t k = 0; k < rows.size(); ++k) {
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[k], runRow(b, rows[k]), &difference))
                << rows[k] << ": " << difference;
        }
    }
}

// The whole fix-up list inside the program build, with the driver's link
// block (vertex) and its empty block (pixel): the verifier passes, every
// parameter export is bound to its slot, and the outputs keep their values.
TEST(DriverPrograms, FixupsInsideTheProgramBuild) {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t type = c.tokens.size() > 1 ? il::ilProgramType(c.tokens[1]) : 0;
        // Two benches are needed because the fix-ups alter the program during its build: the plain
        // one is the reference for the outputs and also the source of the link records.
        Bench plain(type);
        plain.fe.wholeBuild = true;
        ASSERT_EQ(plain.fe.translateTokens(c.tokens), 0) << plain.fe.abortReason;
        Bench fixed(type);
        if (type == 0) addDriverLikeLinkRecords(fixed, plain.program());
        ASSERT_EQ(fixed.buildWithFixups(c.tokens), 0) << fixed.fe.abortReason;
        expectVerified(fixed);
        if (type == 0) {
            EXPECT_NE(fixed.program().registers->find(REGTYPE_SI, 0, 0), nullptr);
            int32_t slots = 0;
            for (const IrInstruction* e : instructionsOf(fixed.program().exit)) {
                if (e->category() != 18 || e->perChannel[4] == REGTYPE_EP ||
                    e->perChannel[4] == REGTYPE_ES)
                    continue;
                EXPECT_EQ(e->operand(0).kind, static_cast<uint32_t>(REGTYPE_SLOT));
                ++slots;
            }
            // Slots are handed out from 0 without gaps, so the number of bound exports, the number
            // of records and the target's counter must agree. A lower count of exports would mean
            // that a parameter was dropped although its record was there.
            EXPECT_EQ(static_cast<uint32_t>(slots), fixed.link.linkRecordCount);
            EXPECT_EQ(fixed.target->nextParameterSlot, slots);
        }
        for (uint32_t row : {BENIGN_ROW, 0u, 1u, 2u, 3u}) {
            const InterpreterResult a = runRow(plain, row);
            const InterpreterResult b = runRow(fixed, row);
            // The benign row has to succeed outright; on the other rows it is enough that both
            // programs end the same way with the same values.
            if (row == BENIGN_ROW) {
                ASSERT_TRUE(b.ok) << b.error;
            }
            expectSameOutputsModuloSlots(a, b, c.name);
        }
    }
}

// The driver's link block with a pixel program that reads fewer inputs: the
// exports it does not read leave the program.
TEST(DriverPrograms, UnreadParametersLeave) {
    const iltest::FftProgramCase c = iltest::largestVertexProgram();
    Bench plain(0);
    plain.fe.wholeBuild = true;
    ASSERT_EQ(plain.fe.translateTokens(c.tokens), 0) << plain.fe.abortReason;
    Bench fixed(0);
    addDriverLikeLinkRecords(fixed, plain.program());
    // At least two records are required, so that dropping one still leaves a parameter that must
    // be bound.
    ASSERT_GE(fixed.link.linkRecordCount, 2u);
    // Lowering the count leaves the last record's data in the array. The step must therefore go by
    // the count and not by the contents, and the export that matched this record has to leave
    // EXIT.
    fixed.link.linkRecordCount -= 1;  // the last parameter is not read
    ASSERT_EQ(fixed.buildWithFixups(c.tokens), 0) << fixed.fe.abortReason;
    expectVerified(fixed);
    size_t parameters = 0;
    for (const IrInstruction* e : instructionsOf(fixed.program().exit))
        parameters += e->category() == 18 && e->operand(0).kind == REGTYPE_SLOT;
    EXPECT_EQ(parameters, fixed.link.linkRecordCount);
    const InterpreterResult r = runRow(fixed, BENIGN_ROW);
    EXPECT_TRUE(r.ok) << r.error;
}

// The Varrow target keeps the base completion of the position export (slot
// 91): the channels a vertex program leaves unwritten get (0, 0, 0, 1) from
// a move at the top of the export's block, and a vertex program without a
// position export fails.
TEST(PositionExport, TheTargetFillsTheUnwrittenChannels) {
    Bench b(0);
    // Writes x and y and leaves z and w open. The export must end up with all four channels, with
    // the missing two supplied by a move into the same register.
    ASSERT_EQ(b.buildWithFixups(iltest::assembleIl("vs\nmov ep0.xy, v0\nend")), 0)
        << b.fe.abortReason;
    const IrInstruction* position = b.program().positionExport;
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->operand(0).selector, WRITE_MASK_ALL);
    const std::vector<IrInstruction*> block = instructionsOf(position->owner);
    ASSERT_FALSE(block.empty());
    // The move stands at the top of the block, ahead of the program's own write, and covers just
    // the missing channels. Its mask 0x00000101 has 1 in the two low bytes, which stand for x and
    // y and mean not written, and 0 in the bytes of z and w.
    const IrInstruction* fill = block.front();
    EXPECT_EQ(fill->opcode(), OP_MOV);
    EXPECT_EQ(fill->operand(0).selector, 0x00000101u) << "z and w written";
    EXPECT_EQ(fill->operand(0).reg, position->operand(1).reg);
    expectVerified(b);
    const InterpreterResult r = runRow(b, BENIGN_ROW);
    ASSERT_TRUE(r.ok) << r.error;
    bool exported = false;
    for (const InterpreterOutput& out : r.outputs) {
        if (out.kind != REGTYPE_EP) continue;
        exported = true;
        EXPECT_EQ(out.value.words[2], bitsOf(0.0f));
        EXPECT_EQ(out.value.words[3], bitsOf(1.0f));
    }
    EXPECT_TRUE(exported) << b.dump();

    // The target ends the compile through its host.
    Bench missing(0);
    // The program writes a temporary and no position. The abort is thrown from within the position
    // hook and passes through the translation up to this point, so reaching the next statement is
    // itself a failure.
    try {
        missing.buildWithFixups(iltest::assembleIl("vs\nmov r0, v0\nend"));
        ADD_FAILURE() << "a vertex program without a position export was built";
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_NO_POSITION_EXPORT);
        EXPECT_STREQ(abort.reason, "no position export");
    }
}

}  // namespace
