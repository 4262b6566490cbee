// Merging of partial writes: with the previous write, of two writes of one
// output register, into MIX instructions, and through a MIX of constants.
//
// Every rewrite runs between two interpreter runs over the leaf table
// (signed zeros, infinities, NaN, denormals, integer extremes); outputs must
// agree bit for bit, the program must verify and its use counts (and lists)
// must match its reads. Where a merge would change a value the tests show
// the changed value with the interpreter and that the merge is refused.
#include "compiler/simplify/PartialWrites.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/TargetTables.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RuleOptions.h"
#include "tests/compiler/simplify/CombineTestSupport.h"

namespace zel::test {
namespace {

// A swizzle holds one byte for each result position, x in the lowest: 0 to 3 pick a source
// component and 4 marks a position that reads nothing. Here the bytes from the low end are 0, 1,
// 0, 1, so z and w repeat x and y.
constexpr Swizzle SWIZZLE_XYXY = 0x01000100;  // reads x and y only
// Only the top byte selects something, namely w into w; the three bytes of 4 leave x, y and z
// unread.
constexpr Swizzle SWIZZLE_W = 0x03040404;

// Fixture for the rewrites that merge partial writes. Operand 0 of an instruction is its
// destination, with the write mask as selector; the sources follow from 1, and when there is a
// previous value it is the last of them, at `srcCount`. The helpers below compare output registers
// by their final contents, because a merge of two output writes changes the list of writes even
// when the result is the same.
class PartialWritesTest : public CombineFixture {
protected:
    PartialWritesTest() {
        t.target.properties.assign(OPCODE_PROPERTY_TABLE,
                                   OPCODE_PROPERTY_TABLE + OPCODE_PROPERTY_COUNT);
        t.useTestTarget();
    }

    // A move of `value` writing `mask` of colour output register n.
    IrInstruction* outputMove(IrInstruction* value, WriteMask mask, Swizzle swizzle, int n = 0) {
        // The instruction is first built as an ordinary move and then turned into an output write
        // in place, so the pointer handed back is the output write itself and tests may go on
        // editing its operands.
        IrInstruction* in = write(OP_MOV, mask, {{value, swizzle}});
        in->makeOutputWrite(context, REGTYPE_EC, n);
        return in;
    }

    // The words each output register holds at the end of a run: the
    // components of later writes over those of earlier ones.
    using Registers = std::map<std::pair<uint32_t, int32_t>, InterpreterValue>;
    // Replays the outputs in the order of the run. If one write gives x, y, z and a later one
    // gives w, the register ends with all four words and `written` 0b1111; if both give w, the
    // later word stays. A register gets an entry even when a write to it carries no component.
    static Registers finalRegisters(const InterpreterResult& r) {
        Registers registers;
        for (const InterpreterOutput& o : r.outputs) {
            InterpreterValue& v = registers[{o.kind, o.number}];
            for (int c = 0; c < 4; ++c) {
                if (!o.value.has(c)) continue;
                v.words[c] = o.value.words[c];
                v.written |= static_cast<uint8_t>(1u << c);
            }
        }
        return registers;
    }
    // With equal sizes, finding each key of `a` in `b` proves that both hold the same registers,
    // so `b` needs no pass of its own. The written components must match before words are
    // compared, and words of unwritten components are ignored because they carry no result.
    static bool sameRegisters(const Registers& a, const Registers& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, v] : a) {
            auto it = b.find(key);
            if (it == b.end() || it->second.written != v.written) return false;
            for (int c = 0; c < 4; ++c)
                if (v.has(c) && v.words[c] != it->second.words[c]) return false;
        }
        return true;
    }
    // Gives one entry per table row, in table order, so that two calls can be compared index by
    // index. A failed run is reported but still adds its entry, which keeps the rows aligned. A
    // read of an undefined component fails the test too, so programs must export or move only what
    // was written.
    std::vector<Registers> registersOnTable() {
        std::vector<Registers> all;
        for (const InterpreterResult& r : runTable()) {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_TRUE(r.undefinedReads.empty()) << dump();
            all.push_back(finalRegisters(r));
        }
        return all;
    }
    // As expectMeaningKeptOnWords for rewrites that merge output writes:
    // the final contents of every output register must agree (the number
    // of writes may change).
    void expectRegistersKept(const std::function<void()>& rewrite) {
        // The contents have to be taken before `rewrite` runs, since it edits the fixture's
        // program in place and nothing restores it.
        const std::vector<Registers> before = registersOnTable();
        rewrite();
        verify();
        expectUseCountsConsistent();
        const std::vector<Registers> after = registersOnTable();
        for (size_t row = 0; row < before.size(); ++row)
            EXPECT_TRUE(sameRegisters(before[row], after[row])) << "row " << row << "\n" << dump();
    }
    // Whether some row of the table ends with other output contents after
    // `rewrite`.
    bool registersChange(const std::function<void()>& rewrite) {
        // Neither verify() nor the use count check is called here, so a test may hand-edit
        // selectors to show what a refused merge would do. The program stays in its changed form
        // afterwards, so this has to be the last use of it.
        const std::vector<Registers> before = registersOnTable();
        rewrite();
        const std::vector<Registers> after = registersOnTable();
        for (size_t row = 0; row < before.size(); ++row)
            if (!sameRegisters(before[row], after[row])) return true;
        return false;
    }
    // This is not a scan for MIX instructions: the phi test below expects 0 while a MIX built by
    // the fixture's own helper is still in the program. The tests rely on it only for the MIXes
    // that the merges create.
    int32_t mixes() const { return mixCount(*program); }
};

// swizzleWithinWriteMask ------------------------------------------------------------

TEST_F(PartialWritesTest, SwizzleWithinWriteMaskLooksOnlyAtUsedPositions) {
    struct Case {
        Swizzle swizzle;
        WriteMask mask;
        bool within;
    };
    // A mask also has one byte per component: 0 writes it, 1 leaves it alone, and 2 or 3 write a
    // constant. The check goes by position, not by the component read: SWIZZLE_ZW reads at
    // positions z and w, which WRITE_MASK_XY leaves alone, so it is outside, while 0x04040000
    // reads only at x and y and is within. Positions with byte 4 do not count.
    const Case cases[] = {
        {SWIZZLE_XY, WRITE_MASK_XY, true},
        {SWIZZLE_XYZ, WRITE_MASK_XY, false},
        {SWIZZLE_NONE, WRITE_MASK_NONE, true},
        {SWIZZLE_IDENTITY, WRITE_MASK_ALL, true},
        {SWIZZLE_ZW, WRITE_MASK_XY, false},
        {SWIZZLE_ZW, 0x03020101, true},     // constant bytes write
        {0x04040000, WRITE_MASK_XY, true},  // x read twice, at written positions
    };
    for (const Case& c : cases)
        EXPECT_EQ(swizzleWithinWriteMask(c.swizzle, c.mask), c.within)
            << std::hex << c.swizzle << " " << c.mask;
}

// Merging with the previous write ------------------------------------------------------

TEST_F(PartialWritesTest, MultiplyOfTwoComponentsBecomesOneWriteWithoutPreviousValue) {
    enable({37});
    // The merge must give the same result with the use lists present and after they have been
    // dropped, so each pass builds the program again and differs only in that.
    for (bool lists : {true, false}) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* x = write(OP_MUL_V, WRITE_MASK_X, {{a, SWIZZLE_X}, {b, SWIZZLE_X}});
        IrInstruction* y = write(OP_MUL_V, WRITE_MASK_Y, {{a, SWIZZLE_Y}, {b, SWIZZLE_Y}}, x);
        // x has no previous value, so z and w of y are never defined; the export may read x and y
        // only.
        exportValue(y, 0, SWIZZLE_XYXY);
        if (!lists) dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_TRUE(tryMergeWithPreviousWrite(*y, context)); });
        // Together the two writes cover x and y, and nothing lies under x, so the merged multiply
        // has no component left to fetch from a previous value. y is the instruction that
        // survives, which means its readers need no change.
        EXPECT_FALSE(y->hasPreviousValue());
        EXPECT_EQ(y->operand(0).selector, WRITE_MASK_XY);
        EXPECT_EQ(y->operand(1).selector, SWIZZLE_XY);
        EXPECT_FALSE(x->isLive());
        EXPECT_EQ(counter(COUNT_PREVIOUS_WRITE_MERGED), 1);
    }
}

TEST_F(PartialWritesTest, MergedWriteKeepsTheEarlierValueUnderBoth) {
    enable({35});
    IrInstruction* base = leaf();
    IrInstruction* a = leaf();
    // Under option 35 the moves merge, while the multiplies and adds in the neighbouring tests use
    // option 37.
    IrInstruction* x = write(OP_MOV, WRITE_MASK_X, {{a, SWIZZLE_X}}, base);
    IrInstruction* y = write(OP_MOV, WRITE_MASK_Y, {{a, SWIZZLE_Y}}, x);
    exportValue(y);
    exportValue(x, 1);  // x keeps a reader of its own
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(tryMergeWithPreviousWrite(*y, context)); });
    // y now writes x and y itself and takes the rest straight from `base`: the selector 0x03020404
    // reads z and w and skips the two written positions. x cannot be removed along with the merge
    // because the second export still reads it.
    EXPECT_EQ(y->operand(y->srcCount).definition, base);
    EXPECT_EQ(y->operand(y->srcCount).selector, 0x03020404u);
    EXPECT_TRUE(x->isLive());
}

TEST_F(PartialWritesTest, CommutedAddMergesWithCrossedPairing) {
    enable({37});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    // x computes b.x + a.x and y computes a.y + b.y. Source 1 of y has to be joined with source 2
    // of x and the other way round; joining by position would need one source to read both b and
    // a. The merged sources are a.xy and b.xy, in the order y had.
    IrInstruction* x = write(OP_ADD_V, WRITE_MASK_X, {{b, SWIZZLE_X}, {a, SWIZZLE_X}});
    IrInstruction* y = write(OP_ADD_V, WRITE_MASK_Y, {{a, SWIZZLE_Y}, {b, SWIZZLE_Y}}, x);
    exportValue(y, 0, SWIZZLE_XYXY);
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(tryMergeWithPreviousWrite(*y, context)); });
    EXPECT_EQ(y->operand(1).definition, a);
    EXPECT_EQ(y->operand(1).selector, SWIZZLE_XY);
    EXPECT_EQ(y->operand(2).selector, SWIZZLE_XY);
}

// Each case changes one thing that makes the two writes unmergeable.
TEST_F(PartialWritesTest, PreviousWriteMergeIsRefusedUnlessBothWritesAgree) {
    struct Case {
        const char* name;
        // Each change is applied to a finished, exported program in which x multiplies into x over
        // `base` and y multiplies into y over x, the pair that would otherwise merge under option
        // 37.
        std::function<void(IrInstruction* x, IrInstruction* y)> change;
        // An initializer_list does not own its elements. The arrays behind these lists live as
        // long as `cases`, which is initialised directly from the braces; a Case copied to outlive
        // it would be left with dangling options.
        std::initializer_list<int> options;
    };
    const Case cases[] = {
        {"overlapping masks",
         [](IrInstruction* x, IrInstruction*) {
             // x now writes y as well, so both instructions write component y. All three selectors
             // are widened together so that x reads a defined value at every position it writes.
             x->operand(0).selector = WRITE_MASK_XY;
             x->operand(1).selector = SWIZZLE_XY;
             x->operand(2).selector = SWIZZLE_XY;
         },
         {37}},
        {"saturate differs", [](IrInstruction*, IrInstruction* y) { y->saturate = 1; }, {37}},
        {"output shift differs",
         [](IrInstruction*, IrInstruction* y) { y->outputShift = 1; },
         {37}},
        {"negate differs",
         [](IrInstruction*, IrInstruction* y) { y->operand(2).setFlags(OPERAND_NEGATE, true); },
         {37}},
        {"reads a component moved",
         [](IrInstruction*, IrInstruction* y) {
             // The low byte is 1, so the x component of y's result comes from x's y component,
             // which is base.y, and not from the product that x wrote. A merged instruction
             // writing both products would put a.x * b.x there instead.
             y->operand(y->srcCount).selector = 0x03020101;  // x from the y x passes on
         },
         {37}},
        {"only the move option", [](IrInstruction*, IrInstruction*) {}, {35}},
        {"option 62 blocks 37", [](IrInstruction*, IrInstruction*) {}, {37, 62}},
        {"option 60 and w alone",
         [](IrInstruction*, IrInstruction* y) {
             // y is moved to component w. The previous value selector has to move with it:
             // 0x04020100 passes x, y and z through and leaves out w, which y now writes.
             y->operand(0).selector = WRITE_MASK_W;
             y->operand(1).selector = SWIZZLE_W;
             y->operand(2).selector = SWIZZLE_W;
             y->operand(y->srcCount).selector = 0x04020100;
         },
         {37, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        t.options.assign(c.options.begin(), c.options.end());
        IrInstruction* base = leaf();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* x = write(OP_MUL_V, WRITE_MASK_X, {{a, SWIZZLE_X}, {b, SWIZZLE_X}}, base);
        IrInstruction* y = write(OP_MUL_V, WRITE_MASK_Y, {{a, SWIZZLE_Y}, {b, SWIZZLE_Y}}, x);
        exportValue(y);
        c.change(x, y);
        // A refusal must also leave the program alone, so the outputs are compared here just as
        // for a merge that is made.
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_FALSE(tryMergeWithPreviousWrite(*y, context)); });
        EXPECT_EQ(y->operand(y->srcCount).definition, x);
        EXPECT_EQ(counter(COUNT_PREVIOUS_WRITE_MERGED), 0);
    }
}

// Output-register writes ------------------------------------------------------------------

TEST_F(PartialWritesTest, TwoWritesOfOneOutputRegisterBecomeOne) {
    enable({61});
    for (bool inProgram : {false, true}) {
        SCOPED_TRACE(inProgram ? "program form" : "sibling form");
        newProgram();
        IrInstruction* a = leaf();
        // Both output moves read this one sum, x, y, z through one and w through the other, so a
        // single move with the identity swizzle can stand for the pair.
        IrInstruction* value =
            write(OP_ADD_V, WRITE_MASK_ALL, {{a, SWIZZLE_IDENTITY}, {a, SWIZZLE_IDENTITY}});
        IrInstruction* xyz = outputMove(value, WRITE_MASK_XYZ, SWIZZLE_XYZ);
        IrInstruction* w = outputMove(value, WRITE_MASK_W, SWIZZLE_W);
        // The program form is exercised without use lists, the sibling form with them; both have
        // to end in the same merged write.
        if (inProgram) dropUseLists();
        expectRegistersKept([&] {
            if (inProgram)
                mergePartialWriteInProgram(*xyz, context);
            else
                mergePartialWriteWithSibling(*xyz, context);
        });
        // The instruction passed in is the one that survives and grows to all four components, and
        // the candidate is removed. The counter is expected to be 1 in each pass.
        EXPECT_EQ(xyz->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(xyz->operand(1).selector, SWIZZLE_IDENTITY);
        EXPECT_FALSE(w->isLive());
        EXPECT_EQ(counter(COUNT_OUTPUT_WRITES_MERGED), 1);
    }
}

// The write U reads an earlier link P of the chain X's source Q ends in.
// When Q passes U's component through from P the merge keeps the output;
// when Q writes that component itself (the case the merge as first written
// missed) X would read Q's value instead of P's, and the merge is refused.
TEST_F(PartialWritesTest, WriteReadingAnEarlierLinkMergesOnlyWhereTheChainPassesItThrough) {
    enable({61});
    for (bool chainWritesW : {false, true}) {
        SCOPED_TRACE(chainWritesW ? "Q writes w" : "Q leaves w alone");
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* p =
            write(OP_ADD_V, WRITE_MASK_ALL, {{a, SWIZZLE_IDENTITY}, {b, SWIZZLE_IDENTITY}});
        // With a.w = 1 and b.w = 2, p.w is 3. If q writes only x, q.w is still 3 and X may read w
        // from q. If q writes w, q.w is b.w = 2, so X reading all of q would output 2 where U
        // outputs 3.
        IrInstruction* q = chainWritesW ? write(OP_MOV, WRITE_MASK_W, {{b, SWIZZLE_W}}, p)
                                        : write(OP_MOV, WRITE_MASK_X, {{b, SWIZZLE_X}}, p);
        IrInstruction* x = outputMove(q, WRITE_MASK_XYZ, SWIZZLE_XYZ);
        IrInstruction* u = outputMove(p, WRITE_MASK_W, SWIZZLE_W);
        expectRegistersKept([&] { mergePartialWriteWithSibling(*x, context); });
        EXPECT_EQ(u->isLive(), chainWritesW);
        EXPECT_EQ(counter(COUNT_OUTPUT_WRITES_MERGED), chainWritesW ? 0 : 1);
        if (!chainWritesW) continue;
        // The merge the sound form refuses changes the output register.
        EXPECT_TRUE(registersChange([&] {
            // Performs the refused merge by hand: X takes all four components from q, and U, the
            // only write that carried p.w, is dropped.
            x->operand(0).selector = WRITE_MASK_ALL;
            x->operand(1).selector = SWIZZLE_IDENTITY;
            u->remove(context);
        }));
    }
}

// Candidates that write the register but must not merge: another opcode,
// an overlapping component written later, another register, other
// modifiers, a write of the register in between.
TEST_F(PartialWritesTest, OutputWriteMergeKeepsEveryOtherWriteValue) {
    enable({61});
    struct Case {
        const char* name;
        std::function<void(IrInstruction* value, IrInstruction* u)> change;
    };
    const Case cases[] = {
        {"candidate adds",
         [this](IrInstruction* value, IrInstruction* u) {
             // u becomes value.w + value.w. The opcode is changed first and the second source
             // linked after it, so the instruction has two sources that both read w. A plain move
             // cannot produce that sum.
             u->changeOpcode(OP_ADD_V, context);
             link(u, 2, value, SWIZZLE_W);
             u->operand(2).selector = SWIZZLE_W;
         }},
        {"candidate later writes x too",
         [](IrInstruction*, IrInstruction* u) {
             // Mask bytes of 0 stand at x and w, so u writes those two, and the swizzle reads the
             // same two positions. X writes x as well, so the masks are no longer disjoint, even
             // though both would store the same value.x.
             u->operand(0).selector = 0x00010100;
             u->operand(1).selector = 0x03040400;
         }},
        {"other register", [](IrInstruction*, IrInstruction* u) { u->operand(0).number = 1; }},
        {"negated",
         [](IrInstruction*, IrInstruction* u) { u->operand(1).setFlags(OPERAND_NEGATE, true); }},
        {"write between",
         [this](IrInstruction* value, IrInstruction* u) {
             // The new multiply is created at the end of the program, so it is unlinked and put
             // back in front of u, giving the order X, between, u. With value.w = 3 it writes 9
             // and u then restores 3; if X took over w at its own place and u went away, the
             // register would end with 9.
             IrInstruction* between =
                 write(OP_MUL_V, WRITE_MASK_W, {{value, SWIZZLE_W}, {value, SWIZZLE_W}});
             between->makeOutputWrite(context, REGTYPE_EC, 0);
             between->unlink();
             u->owner->insertInstructionBefore(u, between);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* value =
            write(OP_ADD_V, WRITE_MASK_ALL, {{a, SWIZZLE_IDENTITY}, {a, SWIZZLE_IDENTITY}});
        IrInstruction* x = outputMove(value, WRITE_MASK_XYZ, SWIZZLE_XYZ);
        IrInstruction* u = outputMove(value, WRITE_MASK_W, SWIZZLE_W);
        c.change(value, u);
        expectRegistersKept([&] { mergePartialWriteWithSibling(*x, context); });
        // The register contents alone would not reveal a harmless merge, so the structure is
        // checked too: the candidate is still there and X still writes three components.
        EXPECT_TRUE(u->isLive());
        EXPECT_EQ(x->operand(0).selector, WRITE_MASK_XYZ);
    }
}

// MIX merges -------------------------------------------------------------------------------

TEST_F(PartialWritesTest, InlineLiteralMoveOverPartialWriteBecomesOneMix) {
    enable({70});
    t.target.inlineConstants = true;
    for (bool lists : {true, false}) {
        newProgram();
        IrInstruction* base = leaf();
        IrInstruction* other = leaf();
        // p holds (base.x, base.y, other.z, other.w) and x replaces its first two components by
        // 1.0 and 2.0. As a MIX, x therefore reads z and w from p and x and y from the literal.
        IrInstruction* p = write(OP_MOV, WRITE_MASK_ZW, {{other, SWIZZLE_ZW}}, base);
        IrInstruction* s = floatLiteral(1.0f, 2.0f, 3.0f, 4.0f);
        IrInstruction* x = write(OP_MOV, WRITE_MASK_XY, {{s, SWIZZLE_XY}}, p);
        IrInstruction* e = exportValue(x);
        if (!lists) dropUseLists();
        // The arguments name a reader and the source index through which it reads x, here source 1
        // of the export. x turns into the MIX in place, so the export keeps pointing at it.
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_TRUE(mergePartialMovesIntoMix(e, 1, *x, context)); });
        EXPECT_EQ(x->opcode(), static_cast<uint32_t>(OP_MIX));
        EXPECT_EQ(x->operand(1).definition, p);
        EXPECT_EQ(x->operand(1).selector, SWIZZLE_ZW);
        EXPECT_EQ(x->operand(2).definition, s);
        EXPECT_EQ(e->operand(1).definition, x);
        EXPECT_EQ(mixes(), 1);
    }
}

TEST_F(PartialWritesTest, MoveOverLiteralMoveBecomesMixInPlace) {
    enable({70});
    t.target.inlineConstants = true;
    IrInstruction* a = leaf();
    IrInstruction* literal = floatLiteral(1.0f, -0.0f, 0.5f, 2.0f);
    // p has no previous value, so it supplies only z = 0.5 and w = 2.0. The MIX can read those
    // from the literal directly, p loses its only reader and is removed.
    IrInstruction* p = write(OP_MOV, WRITE_MASK_ZW, {{literal, SWIZZLE_ZW}});
    IrInstruction* x = write(OP_MOV, WRITE_MASK_XY, {{a, SWIZZLE_XY}}, p);
    IrInstruction* e = exportValue(x);
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(mergePartialMovesIntoMix(e, 1, *x, context)); });
    EXPECT_EQ(x->opcode(), static_cast<uint32_t>(OP_MIX));
    EXPECT_FALSE(p->isLive());
    EXPECT_EQ(x->operand(2).definition, literal);
}

TEST_F(PartialWritesTest, ComputationOverLiteralMoveSplitsIntoCloneAndMix) {
    enable({70});
    t.target.inlineConstants = true;
    for (bool lists : {true, false}) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* literal = floatLiteral(1.0f, -0.0f, 0.5f, 2.0f);
        IrInstruction* p = write(OP_MOV, WRITE_MASK_ZW, {{literal, SWIZZLE_ZW}});
        // An add cannot become a MIX itself, since a MIX only gathers components. The sum moves
        // into a new instruction without previous value, and x becomes the MIX of that sum's x and
        // y with 0.5 and 2.0 from the literal, so readers of x stay as they are.
        IrInstruction* x = write(OP_ADD_V, WRITE_MASK_XY, {{a, SWIZZLE_XY}, {b, SWIZZLE_XY}}, p);
        IrInstruction* e = exportValue(x);
        if (!lists) dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_TRUE(mergePartialMovesIntoMix(e, 1, *x, context)); });
        EXPECT_EQ(x->opcode(), static_cast<uint32_t>(OP_MIX));
        IrInstruction* k = x->operand(1).definition;
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->opcode(), static_cast<uint32_t>(OP_ADD_V));
        EXPECT_FALSE(k->hasPreviousValue());
        EXPECT_FALSE(p->isLive());
    }
}

// No MIX once the program's MIX count reaches the session's limit, none on
// the Varrow option set, none when the target encodes no literal inline.
TEST_F(PartialWritesTest, PartialMovesStayWithoutMixBudgetOptionOrInlineLiterals) {
    enum Stop { BUDGET, VARROW, NOT_INLINE };
    for (Stop stop : {BUDGET, VARROW, NOT_INLINE}) {
        SCOPED_TRACE(static_cast<int>(stop));
        newProgram();
        t.options = {70};
        // The first pass leaves a limit of 0 behind. Without clearing it, the two later cases
        // would be refused because of the budget and would prove nothing about their own
        // condition.
        t.limits.clear();
        t.useTestTarget();
        t.target.inlineConstants = stop != NOT_INLINE;
        if (stop == VARROW) t.useVarrowTarget();
        // The flag is set again after the Varrow target is chosen, so that the refusal in this
        // case comes from the option set and not from the flag being off.
        if (stop == VARROW) t.target.inlineConstants = true;
        if (stop == BUDGET) t.limits.push_back({LIMIT_MIX_INSTRUCTIONS, 0});
        IrInstruction* base = leaf();
        IrInstruction* other = leaf();
        IrInstruction* p = write(OP_MOV, WRITE_MASK_ZW, {{other, SWIZZLE_ZW}}, base);
        IrInstruction* s = floatLiteral(1.0f, 2.0f, 3.0f, 4.0f);
        IrInstruction* x = write(OP_MOV, WRITE_MASK_XY, {{s, SWIZZLE_XY}}, p);
        IrInstruction* e = exportValue(x);
        EXPECT_FALSE(mergePartialMovesIntoMix(e, 1, *x, context));
        EXPECT_FALSE(combinePartialWriteThroughMix(e, 1, *x, context));
        EXPECT_EQ(x->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(mixes(), 0);
    }
}

// The MIX budget counts: with room for one MIX the first merge is made
// and a second one is not.
TEST_F(PartialWritesTest, MixBudgetStopsTheSecondMerge) {
    enable({70});
    t.target.inlineConstants = true;
    t.limits.push_back({LIMIT_MIX_INSTRUCTIONS, 1});
    IrInstruction* base = leaf();
    IrInstruction* other = leaf();
    IrInstruction* s = floatLiteral(1.0f, 2.0f, 3.0f, 4.0f);
    IrInstruction* p1 = write(OP_MOV, WRITE_MASK_ZW, {{other, SWIZZLE_ZW}}, base);
    IrInstruction* x1 = write(OP_MOV, WRITE_MASK_XY, {{s, SWIZZLE_XY}}, p1);
    IrInstruction* p2 = write(OP_MOV, WRITE_MASK_ZW, {{base, SWIZZLE_ZW}}, other);
    // The swizzle 0x04040302 reads the literal's z and w into x and y, so x2 writes 3.0 and 4.0.
    // Apart from the values it has the same shape as x1, which leaves the used-up budget as the
    // reason for the second refusal.
    IrInstruction* x2 = write(OP_MOV, WRITE_MASK_XY, {{s, 0x04040302}}, p2);
    IrInstruction* e1 = exportValue(x1);
    IrInstruction* e2 = exportValue(x2, 1);
    // Both calls run inside one rewrite because the second depends on the first: the limit is 1,
    // the first merge brings the count to 1, and from then on there is no room.
    expectMeaningKeptOnWords(ruleInputWords(), [&] {
        EXPECT_TRUE(mergePartialMovesIntoMix(e1, 1, *x1, context));
        EXPECT_FALSE(mergePartialMovesIntoMix(e2, 1, *x2, context));
    });
    EXPECT_EQ(mixes(), 1);
    EXPECT_EQ(x2->opcode(), static_cast<uint32_t>(OP_MOV));
}

// Constants through a MIX ------------------------------------------------------------------

// M holds a register value in x and y, 1.0 in z and 0.0 in w; the add
// writes x and y over it.
class ConstantsThroughMixTest : public PartialWritesTest {
protected:
    // Builds the program and stores its parts in m, x and e. They belong to the program built
    // last, so build() has to be called again after each newProgram(). The literal's x and y are
    // never read; `z` and `w` are the constants that must come out of the rewritten write
    // unchanged.
    IrInstruction* build(uint32_t opcode, float z, float w, bool negate1, bool negate2) {
        IrInstruction* r = leaf();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* literal = floatLiteral(0.0f, 0.0f, z, w);
        m = mix(r, SWIZZLE_XY, literal, SWIZZLE_ZW);
        x = write(opcode, WRITE_MASK_XY, {{a, SWIZZLE_XY, negate1}, {b, SWIZZLE_XY, negate2}}, m);
        e = exportValue(x);
        return x;
    }
    IrInstruction* m = nullptr;
    IrInstruction* x = nullptr;
    IrInstruction* e = nullptr;
};

TEST_F(ConstantsThroughMixTest, AddOverMixOfOneAndZeroWritesEveryComponent) {
    enable({70});
    for (bool lists : {true, false}) {
        newProgram();
        build(OP_ADD_V, 1.0f, 0.0f, false, false);
        if (!lists) dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            EXPECT_TRUE(combinePartialWriteThroughMix(e, 1, *x, context));
        });
        // The write grows to all four components, and each add source becomes a MIX of its
        // register components with constants for z and w. Such constants exist: 1.0 + 0.0 gives z
        // and 0.0 + 0.0 gives w.
        EXPECT_EQ(x->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(x->operand(1).definition->opcode(), static_cast<uint32_t>(OP_MIX));
        EXPECT_EQ(x->operand(2).definition->opcode(), static_cast<uint32_t>(OP_MIX));
        // Without a previous value operand(srcCount) is an ordinary last source, so the position
        // is looked at only when there is one. What matters is that x no longer depends on m.
        EXPECT_FALSE(x->hasPreviousValue() && x->operand(x->srcCount).definition == m);
        EXPECT_EQ(counter(COUNT_CONSTANTS_THROUGH_MIX), 1);
    }
}

// Cases that push constants and cases that separate the write with a move:
// a negated pair, a constant that no marking gives (2.0), a zero whose sign
// the add would change (-0.0 + ... gives +0.0), multiply and multiply-add.
TEST_F(ConstantsThroughMixTest, ConstantsArePushedOnlyWhereTheyGiveTheMixValues) {
    enable({70});
    struct Case {
        const char* name;
        uint32_t opcode;
        float z, w;
        bool negate1, negate2;
        bool pushed;
    };
    // The outcome follows from what sources of 0 and 1 can yield under the given signs. Two
    // negated sources can sum to -0.0, -1.0 or -2.0, never to 1.0, yet -0.0 + -0.0 is exactly the
    // -0.0 wanted in the zeros only case. For multiply, 1.0 * 1.0 gives 1.0, but with one source
    // negated the product is -1.0, and no product of 0 and 1 gives 2.0.
    const Case cases[] = {
        {"add", OP_ADD_V, 1.0f, 0.0f, false, false, true},
        {"add, source 2 negated", OP_ADD_V, 1.0f, 0.0f, false, true, true},
        {"add, both negated", OP_ADD_V, 1.0f, 0.0f, true, true, false},
        {"add over -0.0", OP_ADD_V, 1.0f, -0.0f, false, false, false},
        {"add, both negated, zeros only", OP_ADD_V, -0.0f, -0.0f, true, true, true},
        {"multiply", OP_MUL_V, 1.0f, 0.0f, false, false, true},
        {"multiply over 2.0", OP_MUL_V, 2.0f, 0.0f, false, false, false},
        {"multiply, one negated", OP_MUL_V, 1.0f, 0.0f, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        build(c.opcode, c.z, c.w, c.negate1, c.negate2);
        // The call returns true in both kinds of case, because separating the write from the MIX
        // is a change as well; only the counter tells which of the two happened.
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            EXPECT_TRUE(combinePartialWriteThroughMix(e, 1, *x, context));
        });
        EXPECT_EQ(counter(COUNT_CONSTANTS_THROUGH_MIX), c.pushed ? 1 : 0);
        if (c.pushed) continue;
        IrInstruction* move = x->operand(x->srcCount).definition;
        ASSERT_NE(move, nullptr);
        EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(move->operand(1).definition, m);
        // Separated once: a second run finds a move, not a MIX.
        EXPECT_FALSE(combinePartialWriteThroughMix(e, 1, *x, context));
    }
}

TEST_F(ConstantsThroughMixTest, MultiplyAddOverMixPushesConstants) {
    enable({70});
    IrInstruction* r = leaf();
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* literal = floatLiteral(0.0f, 0.0f, 1.0f, 0.0f);
    m = mix(r, SWIZZLE_XY, literal, SWIZZLE_ZW);
    // Source 2 is negated, but constants can still be found: 0 * -0 + 1 gives 1.0 for z, and 0 *
    // -0 + 0 is -0.0 + 0.0, which rounds to the +0.0 needed for w.
    x = write(OP_MULADD_V, WRITE_MASK_XY, {{a, SWIZZLE_XY}, {b, SWIZZLE_XY, true}, {c, SWIZZLE_XY}},
              m);
    e = exportValue(x);
    expectMeaningKeptOnWords(
        ruleInputWords(), [&] { EXPECT_TRUE(combinePartialWriteThroughMix(e, 1, *x, context)); });
    EXPECT_EQ(counter(COUNT_CONSTANTS_THROUGH_MIX), 1);
}

TEST_F(ConstantsThroughMixTest, VarrowOptionSetRunsNoMixMerge) {
    enable({70});
    t.useVarrowTarget();
    build(OP_ADD_V, 1.0f, 0.0f, false, false);
    EXPECT_FALSE(combinePartialWriteThroughMix(e, 1, *x, context));
    EXPECT_EQ(x->operand(x->srcCount).definition, m);
}

// The Varrow option set also keeps output writes apart (option 61) and
// cannot block the general merge with the previous write (option 62).
TEST_F(PartialWritesTest, VarrowOptionSetKeepsOutputWritesApart) {
    // On the test target the pair 37 and 62 refuses this kind of merge, as the refusal table above
    // shows. Here the same pair must let it through, while option 61 must have no effect.
    t.options = {61, 62, 37};
    t.useVarrowTarget();
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* value =
        write(OP_ADD_V, WRITE_MASK_ALL, {{a, SWIZZLE_IDENTITY}, {a, SWIZZLE_IDENTITY}});
    IrInstruction* xyz = outputMove(value, WRITE_MASK_XYZ, SWIZZLE_XYZ);
    IrInstruction* w = outputMove(value, WRITE_MASK_W, SWIZZLE_W);
    // Both forms are tried on the same pair, since either of them merging would remove w.
    mergePartialWriteWithSibling(*xyz, context);
    mergePartialWriteInProgram(*xyz, context);
    EXPECT_TRUE(w->isLive());
    IrInstruction* px = write(OP_MUL_V, WRITE_MASK_X, {{a, SWIZZLE_X}, {b, SWIZZLE_X}});
    IrInstruction* py = write(OP_MUL_V, WRITE_MASK_Y, {{a, SWIZZLE_Y}, {b, SWIZZLE_Y}}, px);
    exportValue(py, 1, SWIZZLE_XYXY);
    EXPECT_TRUE(tryMergeWithPreviousWrite(*py, context));
}

// if (c.x != 0) the phi takes the MIX, else a leaf; the footer exports it.
TEST_F(PartialWritesTest, PhiReadingAMixGetsAMoveBetween) {
    enable({70});
    for (bool needed : {false, true}) {
        newProgram();
        IrInstruction* c = leaf();
        IrInstruction* r = leaf();
        IrInstruction* b = leaf();
        IrInstruction* literal = floatLiteral(0.0f, 0.0f, 1.0f, 0.0f);
        IrInstruction* m = mix(r, SWIZZLE_XY, literal, SWIZZLE_ZW);
        IrInstruction* test = IrInstruction::create(OP_IF, context);
        link(test, 1, c, SWIZZLE_XXXX);
        test->perChannel[0] = 1;  // not equal to zero
        Block* footer = addIfElse(test).footer;
        IrInstruction* phi = phiIn(footer, {m, b});
        if (needed) phi->flags[0] |= INSTR_NEEDED;
        exportIn(footer, phi, 0);
        // The false result does not mean that the program is unchanged: the move below is inserted
        // during this very call. A caller must not keep using an operand of the phi that it read
        // earlier.
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            EXPECT_FALSE(combinePartialWriteThroughMix(phi, 1, *m, context));
        });
        IrInstruction* move = phi->operand(1).definition;
        ASSERT_NE(move, m);
        EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(move->operand(1).definition, m);
        // The move stands directly after m in m's own block, so its value is ready before control
        // reaches the footer where the phi is.
        EXPECT_EQ(IrInstruction::fromNode(m->next), move);
        EXPECT_NE(move->flags[0] & 0x10000000u, 0u);
        // The needed flag is taken over from the phi: the move carries it exactly when the phi
        // does.
        EXPECT_EQ((move->flags[0] & INSTR_NEEDED) != 0, needed);
        EXPECT_EQ(mixes(), 0);
    }
}

// P is itself a MIX: the new MIX takes P's sources (without the components
// X writes) and reads the literal last.
TEST_F(PartialWritesTest, InlineLiteralMoveOverMixExtendsTheMix) {
    enable({70});
    t.target.inlineConstants = true;
    IrInstruction* r = leaf();
    IrInstruction* k = floatLiteral(5.0f, 6.0f, 7.0f, 8.0f);
    // p is (r.x, r.y, 7.0, 8.0), and x then overwrites the x component with 1.0, since mask
    // 0x01010100 writes x alone.
    IrInstruction* p = mix(r, 0x04040100, k, 0x03020404);
    IrInstruction* s = floatLiteral(1.0f, 2.0f, 3.0f, 4.0f);
    IrInstruction* x = write(OP_MOV, 0x01010100, {{s, SWIZZLE_X}}, p);
    IrInstruction* e = exportValue(x);
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(mergePartialMovesIntoMix(e, 1, *x, context)); });
    EXPECT_FALSE(p->isLive());
    ASSERT_EQ(x->srcCount, 3);
    EXPECT_EQ(x->operand(1).definition, r);
    // The selector of r shrinks from 0x04040100 to 0x04040104: x is now supplied by the literal,
    // so r is read for y only. The result is (1.0, r.y, 7.0, 8.0), gathered from three sources
    // without going through p.
    EXPECT_EQ(x->operand(1).selector, 0x04040104u);
    EXPECT_EQ(x->operand(3).definition, s);
}

}  // namespace
}  // namespace zel::test
