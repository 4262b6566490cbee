// Control-flow simplification and break merging.
//
// Every rewrite runs on programs built from IL and must keep their meaning:
// the IR interpreter runs each program before and after on a table of
// inputs with signed zeros, infinities, NaN and denormals, and the verifier
// passes after each pass. Break merging runs on the register-form program
// of the IR build (and the result must still go through SSA construction
// with the same results); if merging and the simplification run on the
// linked SSA program.
#include "compiler/opt/ControlFlow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;
using structtest::StructuralBuild;

constexpr uint32_t KIND_EQUAL = 0;
constexpr uint32_t KIND_NOT_EQUAL = 1;
constexpr uint32_t KIND_GREATER = 2;
constexpr uint32_t KIND_EQUAL_INT = 6;
constexpr uint32_t KIND_NOT_EQUAL_INT = 7;

// An IL program through the program build, ready for the SSA passes.
class Build : public StructuralBuild {
public:
    void make(const std::string& text, std::vector<int> options = structtest::DRIVER_WALK_OPTIONS) {
        ASSERT_EQ(build(text), 0) << h.abortReason << "\n" << text;
        h.enabledOptions = std::move(options);
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
    }
    void toSsa() {
        try {
            runSsaPasses(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            FAIL() << "SSA passes failed: " << abort.code << "\n" << h.dump();
        }
        DominatorTree::init(*h.program, h.ctx)->compute();
    }
    // The IL front end of this target builds counted loops only: the
    // loop `which` (block-list order) becomes a while loop, which runs until
    // a BREAK leaves it.
    LoopHeaderBlock* makeWhileLoop(int which) {
        int n = 0;
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            if (b->isLoopHeader() && n++ == which) {
                auto* loop = static_cast<LoopHeaderBlock*>(b);
                loop->counterless = 1;
                return loop;
            }
        return nullptr;
    }
    void enable(int option) { h.enabledOptions.push_back(option); }
    int counter(TransformCounter c) const { return h.program->transformCounters[c]; }
    std::vector<InterpreterResult> runAll() {
        std::vector<InterpreterResult> out;
        for (const structtest::InputRow& row : structtest::inputTable())
            out.push_back(structtest::runRow(h, row));
        return out;
    }
    void expectVerified(const std::string& what) {
        std::string messages;
        EXPECT_EQ(h.verify(&messages), 0) << what << ":\n" << messages << h.dump();
    }
};

void expectSame(const std::vector<InterpreterResult>& before,
                const std::vector<InterpreterResult>& after, const std::string& what,
                const std::string& listing) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t row = 0; row < before.size(); ++row) {
        ASSERT_TRUE(before[row].ok) << what << " row " << row << " before: " << before[row].error;
        ASSERT_FALSE(before[row].outputs.empty()) << what;
        ASSERT_TRUE(after[row].ok) << what << " row " << row << ": " << after[row].error << "\n"
                                   << listing;
        EXPECT_TRUE(after[row].undefinedReads.empty())
            << what << " row " << row << ": " << after[row].undefinedReads[0] << "\n"
            << listing;
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
            << what << " row " << row << ": " << difference << "\n"
            << listing;
    }
}

std::vector<Block*> blocksOfKind(const IrProgram& program, BlockKind kind) {
    std::vector<Block*> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->kind() == kind) out.push_back(b);
    return out;
}

std::vector<IrInstruction*> liveOf(const IrProgram& program, uint32_t opcode) {
    return valuetest::instructionsWithOpcode(program, opcode);
}

// ---------------------------------------------------------------------------
// Break merging

// While loops that a counter always ends: r1 counts 2.0 per pass
// and the last break leaves once it reaches 10.0; the other breaks depend
// on the inputs.
struct LoopCase {
    const char* name;
    const char* il;
    int breaksBefore;
    int breaksAfter;
    int whileLoop;  // which loop (block-list order) is the while loop
};

const LoopCase LOOP_CASES[] = {
    {"two breaks",
     "vs\nmov r0, v0\nsub r1, c1, c1\nloop i0\nadd r1, r1, c3.w\nadd r0, r0, c1\n"
     "breakc:2 r0.x, c0.y\nmul r2, r0, c3\nbreakc:2 r1.x, c2.y\nadd r0, r0, r2\nendloop\n"
     "add ep0, r0, r1\nend",
     2, 1, 0},
    {"work on the way out",
     "vs\nmov r0, v0\nmov r3, c2\nsub r1, c1, c1\nloop i0\nadd r1, r1, c3.w\n"
     "ifc:2 r0.x, c0.y\nmov r3, r0\nbreak\nendif\nadd r0, r0, c1\nmul r3, r0, c3\n"
     "breakc:2 r1.x, c2.y\nendloop\nadd ep0, r3, r1\nend",
     2, 1, 0},
    {"three breaks around an if and a loop",
     "vs\nmov r0, v0\nsub r1, c1, c1\nmov r4, c1\nloop i0\nadd r1, r1, c3.w\n"
     "breakc:2 r0.x, c0.y\nifc:3 v0.y, c0.y\nadd r0, r0, c1\nelse\nmul r0, r0, c3\nendif\n"
     "loop i0\nadd r4, r4, c2\nendloop\nbreakc:2 r0.z, c0.z\nadd r0, r0, c1\n"
     "breakc:2 r1.x, c2.y\nendloop\nadd ep0, r0, r4\nend",
     3, 1, 0},
    {"a break inside an if stays",
     "vs\nmov r0, v0\nsub r1, c1, c1\nloop i0\nadd r1, r1, c3.w\nbreakc:2 r0.x, c0.y\n"
     "ifc:3 v0.y, c0.y\nbreakc:2 r0.y, c0.x\nadd r0, r0, c1\nendif\nadd r0, r0, c3\n"
     "breakc:2 r1.x, c2.y\nendloop\nmov ep0, r0\nend",
     3, 2, 0},
    {"inner while loop",
     "vs\nmov r0, v0\nsub r1, c1, c1\nloop i0\nsub r5, c1, c1\nloop i0\nadd r5, r5, c3.w\n"
     "add r0, r0, c3\nbreakc:2 r0.w, c0.x\nbreakc:2 r5.x, c2.y\nendloop\nadd r1, r1, r5\n"
     "endloop\nadd ep0, r0, r1\nend",
     2, 1, 1},
    {"inside an if",
     "vs\nmov r0, v0\nsub r1, c1, c1\nifc:3 v0.y, c0.y\nloop i0\nadd r1, r1, c3.w\n"
     "add r0, r0, c1\nbreakc:2 r0.x, c0.y\nbreakc:2 r1.x, c2.y\nendloop\nelse\nmov r0, c2\n"
     "endif\nadd ep0, r0, r1\nend",
     2, 1, 0},
};

LoopHeaderBlock* whileLoop(const IrProgram& program) {
    for (Block* b : blocksOfKind(program, BLOCK_LOOP_HEADER))
        if (static_cast<LoopHeaderBlock*>(b)->counterless) return static_cast<LoopHeaderBlock*>(b);
    return nullptr;
}

int breaksOf(const IrProgram& program, const LoopHeaderBlock* loop) {
    int n = 0;
    for (Block* b : blocksOfKind(program, BLOCK_BREAK))
        if (static_cast<BreakBlock*>(b)->loop == loop) ++n;
    return n;
}

// The ifs at the top level of the loop's body whose then-block leads
// straight to a BREAK.
std::vector<IfHeaderBlock*> conditionalBreaks(const LoopHeaderBlock* loop) {
    std::vector<IfHeaderBlock*> out;
    for (Block* b = loop->successor(0); b != loop->footer;) {
        if (b->isIfHeader()) {
            auto* h = static_cast<IfHeaderBlock*>(b);
            if (h->thenBlock->successorCount() == 1 && h->thenBlock->successor(0)->isBreak())
                out.push_back(h);
            b = h->footer;
        } else if (b->isLoopHeader()) {
            b = static_cast<LoopHeaderBlock*>(b)->postFooter;
        }
        if (b->successorCount() == 0) break;
        b = b->successor(0);
    }
    return out;
}

// Merges the breaks of the program's while loop and checks the meaning in
// register form and again after SSA construction.
void expectBreaksMerged(Build& b, const std::string& name, int breaksBefore, int breaksAfter) {
    LoopHeaderBlock* loop = whileLoop(*b.h.program);
    ASSERT_NE(loop, nullptr) << name;
    EXPECT_EQ(loop->breakCount, breaksBefore) << name;
    const std::vector<InterpreterResult> before = b.runAll();
    const std::string original = b.h.dump();
    b.enable(56);
    EXPECT_TRUE(rewriteLoopBreaks(*b.h.program, b.h.ctx)) << name << "\n" << original;
    b.expectVerified(name + " after merging");
    EXPECT_EQ(b.counter(COUNT_LOOP_BREAKS_MERGED), 1) << name;
    EXPECT_EQ(loop->breakCount, breaksAfter) << name;
    EXPECT_EQ(breaksOf(*b.h.program, loop), breaksAfter) << name << "\n" << b.h.dump();
    EXPECT_EQ(loop->postFooter->predecessorCount(), static_cast<uint32_t>(breaksAfter + 1));
    // The merged test is the body's last conditional break and belongs to
    // the if around the loop.
    std::vector<IfHeaderBlock*> last = conditionalBreaks(loop);
    ASSERT_FALSE(last.empty()) << b.h.dump();
    EXPECT_EQ(last.back()->enclosingIf, enclosingIf(loop)) << name;
    EXPECT_EQ(last.back()->footer->successor(0)->successor(0), loop->footer) << b.h.dump();
    expectSame(before, b.runAll(), name + " after merging", original + "became\n" + b.h.dump());
    b.toSsa();
    b.expectVerified(name + " in SSA form");
    expectSame(before, b.runAll(), name + " in SSA form", b.h.dump());
}

TEST(BreakMerging, ConditionalBreaksBecomeOneTestAtTheEndOfTheBody) {
    for (const LoopCase& c : LOOP_CASES) {
        SCOPED_TRACE(c.name);
        Build b;
        b.make(c.il);
        ASSERT_NE(b.makeWhileLoop(c.whileLoop), nullptr);
        expectBreaksMerged(b, c.name, c.breaksBefore, c.breaksAfter);
    }
}

// Two breaks of kind 7 with empty then-blocks: the flag is c | c, then
// F | c; the breaks' ifs flip to kind 6 so that their then-branches run
// the rest of the body; one if at the end breaks on F != 0.
TEST(BreakMerging, TwoIntegerTestsMakeTwoOrsAndOneBreak) {
    Build b;
    b.make(LOOP_CASES[0].il);
    LoopHeaderBlock* loop = b.makeWhileLoop(0);
    std::vector<IfHeaderBlock*> breaks = conditionalBreaks(loop);
    ASSERT_EQ(breaks.size(), 2u);
    for (IfHeaderBlock* h : breaks) h->condition->perChannel[0] = KIND_NOT_EQUAL_INT;
    const int setsBefore = static_cast<int>(liveOf(*b.h.program, OP_SETE_V).size() +
                                            liveOf(*b.h.program, OP_SETNE_V).size());
    expectBreaksMerged(b, "kind 7", 2, 1);

    Build r;
    r.make(LOOP_CASES[0].il);
    loop = r.makeWhileLoop(0);
    breaks = conditionalBreaks(loop);
    for (IfHeaderBlock* h : breaks) h->condition->perChannel[0] = KIND_NOT_EQUAL_INT;
    r.enable(56);
    ASSERT_TRUE(rewriteLoopBreaksOf(*r.h.program, loop, r.h.ctx));
    const std::vector<IrInstruction*> ors = liveOf(*r.h.program, OP_OR);
    ASSERT_EQ(ors.size(), 2u) << r.h.dump();
    EXPECT_EQ(static_cast<int>(liveOf(*r.h.program, OP_SETE_V).size() +
                               liveOf(*r.h.program, OP_SETNE_V).size()),
              setsBefore);
    // F = c | c reads the first test's register twice; F | c reads F.
    const IrOperand& c0 = breaks[0]->condition->operand(1);
    EXPECT_EQ(ors[0]->operand(1).number, c0.number);
    EXPECT_EQ(ors[0]->operand(2).number, c0.number);
    const int32_t flag = ors[0]->operand(0).number;
    EXPECT_EQ(ors[1]->operand(0).number, flag);
    EXPECT_EQ(ors[1]->operand(1).number, flag);
    EXPECT_EQ(ors[1]->operand(2).number, breaks[1]->condition->operand(1).number);
    for (IfHeaderBlock* h : breaks) EXPECT_EQ(h->condition->perChannel[0], KIND_EQUAL_INT);
    // The merged test: the last if of the body, kind 7 on F.
    std::vector<IfHeaderBlock*> merged = conditionalBreaks(loop);
    ASSERT_EQ(merged.size(), 1u) << r.h.dump();
    EXPECT_EQ(merged[0]->condition->opcode(), OP_IF);
    EXPECT_EQ(merged[0]->condition->perChannel[0], KIND_NOT_EQUAL_INT);
    EXPECT_EQ(merged[0]->condition->operand(1).number, flag);
    EXPECT_EQ(loop->breakCount, 1);
}

// Points a break's condition at another register (register form).
void readInstead(IrProgram& program, IfHeaderBlock* h, uint32_t kind, int32_t number,
                 uint32_t swizzle) {
    IrInstruction* c = h->condition;
    IrOperand& s = c->operand(1);
    if (s.reg != nullptr) s.reg->removeUse(c);
    s.reg = nullptr;
    s.definition = nullptr;
    s.kind = kind;
    s.number = number;
    s.selector = swizzle;
    program.bindOperandRegisters(c);
}

// Every mix of the four kinds the merge takes, on tests that read inputs
// directly (signed zeros, NaN, infinities and denormals among them), keeps
// the loop's results.
TEST(BreakMerging, EveryMixOfKindsKeepsTheLoopsResults) {
    const char* il =
        "vs\nmov r0, v0\nsub r1, c1, c1\nloop i0\nadd r1, r1, c3.w\nadd r0, r0, c1\n"
        "breakc:2 r0.x, c0.y\nmul r0, r0, c3\nbreakc:2 r0.y, c0.y\nadd r0, r0, c2\n"
        "breakc:2 r1.x, c2.y\nendloop\nadd ep0, r0, r1\nend";
    const uint32_t kinds[] = {KIND_EQUAL, KIND_NOT_EQUAL, KIND_EQUAL_INT, KIND_NOT_EQUAL_INT};
    for (uint32_t k1 : kinds)
        for (uint32_t k2 : kinds) {
            const std::string name = "kinds " + std::to_string(k1) + " " + std::to_string(k2);
            SCOPED_TRACE(name);
            Build b;
            b.make(il);
            std::vector<IfHeaderBlock*> breaks = conditionalBreaks(b.makeWhileLoop(0));
            ASSERT_EQ(breaks.size(), 3u);
            readInstead(*b.h.program, breaks[0], REGTYPE_V, 0, SWIZZLE_YYYY);
            readInstead(*b.h.program, breaks[1], REGTYPE_C, 0, SWIZZLE_WWWW);
            breaks[0]->condition->perChannel[0] = k1;
            breaks[1]->condition->perChannel[0] = k2;
            expectBreaksMerged(b, name, 3, 1);
        }
}

// What the merge leaves alone: option 56 off, the target flag, a loop with
// a CONTINUE, a loop with one break it can take (the others of a kind it
// cannot invert), a counted loop.
TEST(BreakMerging, LoopsItCannotTakeStayAsTheyAre) {
    struct Refusal {
        const char* name;
        const char* il;
        bool optionOn;
        uint32_t targetFlags;
        uint32_t otherKind;  // given to every break but the last (8: keep)
    };
    const char* twoBreaks = LOOP_CASES[0].il;
    const Refusal cases[] = {
        {"option off", twoBreaks, false, 0, 8},
        {"float flag tests", twoBreaks, true, TARGET_FLAG_KEEP_LOOP_BREAKS, 8},
        {"ordered compare", twoBreaks, true, 0, KIND_GREATER},
        {"continue",
         "vs\nmov r0, v0\nsub r1, c1, c1\nloop i0\nadd r1, r1, c3.w\nbreakc:2 r0.x, c0.y\n"
         "ifc:3 v0.y, c0.y\nadd r0, r0, c1\ncontinue\nendif\nmul r0, r0, c3\n"
         "breakc:2 r1.x, c2.y\nendloop\nmov ep0, r0\nend",
         true, 0, 8},
        {"counted loop",
         "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nbreakc:2 r0.x, c0.y\nmul r0, r0, c3\n"
         "breakc:2 r0.y, c0.x\nendloop\nmov ep0, r0\nend",
         true, 0, 8},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Build b;
        b.make(c.il);
        if (std::string(c.name) != "counted loop") b.makeWhileLoop(0);
        if (c.optionOn) b.enable(56);
        b.h.target.targetFlags |= c.targetFlags;
        for (Block* l : blocksOfKind(*b.h.program, BLOCK_LOOP_HEADER)) {
            std::vector<IfHeaderBlock*> breaks =
                conditionalBreaks(static_cast<LoopHeaderBlock*>(l));
            if (c.otherKind != 8)
                for (size_t i = 0; i + 1 < breaks.size(); ++i)
                    breaks[i]->condition->perChannel[0] = c.otherKind;
        }
        const std::string original = b.h.dump();
        EXPECT_FALSE(rewriteLoopBreaks(*b.h.program, b.h.ctx));
        EXPECT_EQ(b.h.dump(), original);
        EXPECT_EQ(b.counter(COUNT_LOOP_BREAKS_MERGED), 0);
    }
}

// ---------------------------------------------------------------------------
// Merging ifs with equal conditions

const char* EQUAL_IFS =
    "vs\nmov r0, v0\nmov r1, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmul r0, r0, c2\n"
    "endif\nadd r2, c3, c2\nmul r5, r2, c1\nifc:2 v0.x, c0.x\nadd r1, r1, c3\nelse\n"
    "mul r1, r1, c3\nendif\nadd r3, r0, r1\nadd r3, r3, r5\nadd ep0, r3, r2\nend";

std::vector<IfHeaderBlock*> ifHeaders(const IrProgram& program) {
    std::vector<IfHeaderBlock*> out;
    for (Block* b : blocksOfKind(program, BLOCK_IF_HEADER))
        out.push_back(static_cast<IfHeaderBlock*>(b));
    return out;
}

bool holdsOnlyMarkers(const Block* b) { return b->firstInstruction() == b->endMarker(); }

// The two compares of EQUAL_IFS are partial writes, which value numbering
// keeps apart: the second if is made to read the first one's compare (as
// the combining walk's merging of equal instructions leaves it), and the
// second compare goes with the dead instructions.
std::vector<IfHeaderBlock*> shareCondition(Build& b) {
    std::vector<IfHeaderBlock*> ifs = ifHeaders(*b.h.program);
    EXPECT_EQ(ifs.size(), 2u);
    if (ifs.size() != 2) return ifs;
    ifs[1]->condition->setOperandDefinition(1, ifs[0]->condition->operand(1).definition,
                                            b.h.program->keepsUseLists(), b.h.ctx);
    removeDeadInstructions(*b.h.program, b.h.ctx, false);
    DominatorTree::init(*b.h.program, b.h.ctx)->compute();
    return ifs;
}

// Two ifs on one condition with code between them that only later code
// reads become one if holding both bodies; the empty first if then goes
// with the simplification.
TEST(EqualIfs, ASecondIfOnTheSameConditionTakesTheFirstOnesBodies) {
    Build b;
    b.make(EQUAL_IFS, {7, 8, 9, 11, 17, 20, 42, 23});
    b.toSsa();
    std::vector<IfHeaderBlock*> ifs = shareCondition(b);
    ASSERT_EQ(ifs.size(), 2u);
    ASSERT_EQ(ifs[0]->condition->operand(1).definition, ifs[1]->condition->operand(1).definition)
        << b.h.dump();
    const std::vector<InterpreterResult> before = b.runAll();
    const std::string original = b.h.dump();
    EXPECT_TRUE(mergeEqualIfs(*b.h.program, b.h.ctx));
    b.expectVerified("merged");
    EXPECT_EQ(b.counter(COUNT_EQUAL_IFS_MERGED), 1);
    EXPECT_TRUE(holdsOnlyMarkers(ifs[0]->thenBlock)) << b.h.dump();
    EXPECT_TRUE(holdsOnlyMarkers(ifs[0]->elseBlock));
    EXPECT_TRUE(holdsOnlyMarkers(ifs[0]->footer));
    // Each branch of the second if holds both bodies' work, the first's
    // ahead; the phis of both footers sit in the second footer.
    EXPECT_EQ(FrontEndHarness::instructionsOf(ifs[1]->thenBlock).size(), 2u) << b.h.dump();
    EXPECT_EQ(FrontEndHarness::instructionsOf(ifs[1]->thenBlock)[0]->opcode(), OP_ADD_V);
    int phis = 0;
    for (IrInstruction* in : FrontEndHarness::instructionsOf(ifs[1]->footer))
        phis += in->isPhi() ? 1 : 0;
    EXPECT_EQ(phis, 2);
    expectSame(before, b.runAll(), "merged ifs", original + "became\n" + b.h.dump());

    simplifyControlFlow(*b.h.program, b.h.ctx);
    b.expectVerified("simplified");
    EXPECT_EQ(ifHeaders(*b.h.program).size(), 1u) << b.h.dump();
    expectSame(before, b.runAll(), "simplified", b.h.dump());
}

// The first footer's instructions keep their order in the second footer:
// one that reads another stays behind it.
TEST(EqualIfs, FooterInstructionsKeepTheirOrder) {
    Build b;
    b.make(EQUAL_IFS);
    b.toSsa();
    std::vector<IfHeaderBlock*> ifs = shareCondition(b);
    ASSERT_EQ(ifs.size(), 2u);
    // The add r2 and the mul r5 that reads it go into the first footer.
    Block* between = ifs[0]->footer->successor(0);
    std::vector<IrInstruction*> moved;
    for (IrInstruction* in : FrontEndHarness::instructionsOf(between))
        if (in->opcode() == OP_ADD_V || in->opcode() == OP_MUL_V) moved.push_back(in);
    ASSERT_EQ(moved.size(), 2u) << b.h.dump();
    ASSERT_EQ(
        moved[1]->operand(1).definition == moved[0] || moved[1]->operand(2).definition == moved[0],
        true)
        << b.h.dump();
    for (IrInstruction* in : moved) {
        in->unlink();
        ifs[0]->footer->appendInstruction(in);
    }
    const std::vector<InterpreterResult> before = b.runAll();
    const std::string original = b.h.dump();
    EXPECT_TRUE(mergeEqualIfs(*b.h.program, b.h.ctx));
    b.expectVerified("merged");
    std::vector<IrInstruction*> footer = FrontEndHarness::instructionsOf(ifs[1]->footer);
    int first = -1, second = -1;
    for (size_t i = 0; i < footer.size(); ++i) {
        if (footer[i] == moved[0]) first = static_cast<int>(i);
        if (footer[i] == moved[1]) second = static_cast<int>(i);
    }
    ASSERT_GE(first, 0) << b.h.dump();
    EXPECT_LT(first, second) << b.h.dump();
    for (size_t i = 0; i < footer.size(); ++i)
        if (!footer[i]->isPhi()) {
            for (size_t j = i; j < footer.size(); ++j) EXPECT_FALSE(footer[j]->isPhi());
        }
    expectSame(before, b.runAll(), "footer order", original + "became\n" + b.h.dump());
}

// Ifs that stay apart: another condition, a second if that reads what the
// first computed, code between them that the second if reads.
TEST(EqualIfs, IfsThatReadTheFirstOnesResultsStayApart) {
    struct SeparateCase {
        const char* name;
        const char* il;
    };
    const SeparateCase cases[] = {
        {"other condition",
         "vs\nmov r0, v0\nmov r1, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmul r0, r0, c2\n"
         "endif\nifc:3 v0.x, c0.x\nadd r1, r1, c3\nelse\nmul r1, r1, c3\nendif\n"
         "add ep0, r0, r1\nend"},
        {"reads the first if's result",
         "vs\nmov r0, v0\nmov r1, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmul r0, r0, c2\n"
         "endif\nifc:2 v0.x, c0.x\nadd r1, r1, r0\nelse\nmul r1, r1, c3\nendif\n"
         "add ep0, r0, r1\nend"},
        {"reads the code between",
         "vs\nmov r0, v0\nmov r1, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmul r0, r0, c2\n"
         "endif\nmul r2, c3, c2\nifc:2 v0.x, c0.x\nadd r1, r1, r2\nelse\nmul r1, r1, c3\n"
         "endif\nadd r3, r0, r2\nadd ep0, r3, r1\nend"},
    };
    for (const SeparateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Build b;
        b.make(c.il);
        b.toSsa();
        ASSERT_EQ(ifHeaders(*b.h.program).size(), 2u);
        if (std::string(c.name) != "other condition") shareCondition(b);
        const std::vector<InterpreterResult> before = b.runAll();
        EXPECT_FALSE(mergeEqualIfs(*b.h.program, b.h.ctx));
        b.expectVerified(c.name);
        EXPECT_EQ(b.counter(COUNT_EQUAL_IFS_MERGED), 0);
        for (IfHeaderBlock* h : ifHeaders(*b.h.program))
            EXPECT_FALSE(holdsOnlyMarkers(h->thenBlock)) << b.h.dump();
        expectSame(before, b.runAll(), c.name, b.h.dump());
    }
}

// ---------------------------------------------------------------------------
// simplifyControlFlow

struct SimplifyCase {
    const char* name;
    const char* il;
    int ifsAfter;
    int loopsAfter;
};

// Structures whose work is dead once the dead instructions are gone, and
// ones that keep work.
const SimplifyCase SIMPLIFY_CASES[] = {
    {"dead if",
     "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nmov r5, c1\nelse\nmov r5, c2\nendif\n"
     "add ep0, r0, c3\nend",
     0, 0},
    {"dead loop", "vs\nmov r0, v0\nloop i0\nadd r5, c1, c2\nendloop\nmul ep0, r0, c3\nend", 0, 0},
    {"dead if in a loop that stays",
     "vs\nmov r0, v0\nloop i0\nifc:3 v0.y, c0.y\nmov r5, c1\nendif\nadd r0, r0, c1\nendloop\n"
     "mov ep0, r0\nend",
     0, 1},
    {"nested dead ifs",
     "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nifc:3 v0.y, c0.y\nmov r5, c1\nendif\nelse\nmov r5, c2\n"
     "endif\nadd ep0, r0, c3\nend",
     0, 0},
    {"live if", "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nendif\nmov ep0, r0\nend", 1, 0},
};

TEST(SimplifyControlFlow, EmptyIfsAndLoopsGo) {
    for (const SimplifyCase& c : SIMPLIFY_CASES) {
        SCOPED_TRACE(c.name);
        Build b;
        b.make(c.il, {7, 8, 9, 11, 17, 20, 42, 23});
        b.toSsa();
        const std::vector<InterpreterResult> before = b.runAll();
        const std::string original = b.h.dump();
        removeDeadInstructions(*b.h.program, b.h.ctx, false);
        // The answer is the last dead-instruction removal's (0 when nothing
        // changed and so none ran).
        EXPECT_EQ(simplifyControlFlow(*b.h.program, b.h.ctx), c.ifsAfter == 1 ? 0 : 1);
        b.expectVerified(c.name);
        EXPECT_EQ(static_cast<int>(ifHeaders(*b.h.program).size()), c.ifsAfter) << b.h.dump();
        EXPECT_EQ(static_cast<int>(blocksOfKind(*b.h.program, BLOCK_LOOP_HEADER).size()),
                  c.loopsAfter)
            << b.h.dump();
        // The compares of removed ifs went with the dead instructions.
        EXPECT_EQ(static_cast<int>(liveOf(*b.h.program, OP_SETGT_V).size() +
                                   liveOf(*b.h.program, OP_SETGTE_V).size()),
                  c.ifsAfter)
            << b.h.dump();
        // No empty plain block is left between two plain blocks.
        for (Block* x = b.h.program->firstBlock(); x != nullptr; x = b.h.program->nextBlock(x))
            if (x->isSimple() && holdsOnlyMarkers(x) && x->predecessorCount() == 1 &&
                x->successorCount() == 1) {
                Block* p = x->predecessor(0);
                Block* s = x->successor(0);
                EXPECT_FALSE((p->isSimple() || p->isEntry()) && (s->isSimple() || s->isExit()))
                    << b.h.dump();
            }
        expectSame(before, b.runAll(), c.name, original + "became\n" + b.h.dump());
    }
}

// A chain of empty plain blocks between two plain blocks collapses; the
// blocks around keep their instructions.
TEST(SimplifyControlFlow, ChainsOfEmptyBlocksCollapse) {
    Build b;
    b.make("vs\nmov r0, v0\nmul r1, r0, c1\nadd ep0, r1, c2\nend", {7, 8, 9, 11, 42});
    b.toSsa();
    IrProgram& program = *b.h.program;
    const std::vector<InterpreterResult> before = b.runAll();
    Block* first = program.entry->successor(0);
    ASSERT_TRUE(first->isSimple()) << b.h.dump();
    Block* next = first->successor(0);
    Block* at = first;
    for (int i = 0; i < 3; ++i) {
        Block* empty = Block::create(b.h.ctx);
        program.insertBlockAfter(at, empty);
        at->splitEdge(next, empty);
        at = empty;
    }
    const uint32_t count = program.blockCount();
    simplifyControlFlow(program, b.h.ctx);
    b.expectVerified("collapsed");
    EXPECT_LE(program.blockCount(), count - 3) << b.h.dump();
    EXPECT_GE(b.counter(COUNT_EMPTY_STRUCTURE_REMOVED), 3);
    expectSame(before, b.runAll(), "collapsed", b.h.dump());

    // Without option 42 nothing happens.
    Build off;
    off.make("vs\nmov r0, v0\nifc:2 v0.x, c0.x\nmov r5, c1\nendif\nmov ep0, r0\nend",
             {7, 8, 9, 11, 23});
    off.toSsa();
    removeDeadInstructions(*off.h.program, off.h.ctx, false);
    const std::string original = off.h.dump();
    EXPECT_EQ(simplifyControlFlow(*off.h.program, off.h.ctx), 0);
    EXPECT_EQ(off.h.dump(), original);
}

// Under option 43 an if with an empty then-branch and work in its
// else-branch is inverted: the condition flips and the work sits in the
// then-branch.
TEST(SimplifyControlFlow, EmptyThenBranchesAreInvertedUnderOption43) {
    const char* il =
        "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nelse\nadd r0, r0, c1\nmul r0, r0, c2\nendif\n"
        "mov ep0, r0\nend";
    for (bool invert : {true, false}) {
        SCOPED_TRACE(invert);
        Build b;
        std::vector<int> options = {7, 8, 9, 11, 17, 20, 42};
        if (invert) options.push_back(43);
        b.make(il, options);
        b.toSsa();
        std::vector<IfHeaderBlock*> ifs = ifHeaders(*b.h.program);
        ASSERT_EQ(ifs.size(), 1u);
        IfHeaderBlock* h = ifs[0];
        Block* oldThen = h->thenBlock;
        Block* oldElse = h->elseBlock;
        const uint32_t kind = h->condition->perChannel[0];
        ASSERT_TRUE(holdsOnlyMarkers(oldThen));
        const std::vector<InterpreterResult> before = b.runAll();
        simplifyControlFlow(*b.h.program, b.h.ctx);
        b.expectVerified("inverted");
        if (invert) {
            EXPECT_EQ(h->thenBlock, oldElse);
            EXPECT_EQ(h->elseBlock, oldThen);
            EXPECT_EQ(h->condition->perChannel[0], kind ^ 1u);
            EXPECT_EQ(b.counter(COUNT_IF_INVERTED), 1);
        } else {
            EXPECT_EQ(h->thenBlock, oldThen);
            EXPECT_EQ(b.counter(COUNT_IF_INVERTED), 0);
        }
        expectSame(before, b.runAll(), "inversion", b.h.dump());
    }
}

// An ordered compare and its inverse both fail on NaN: such an if keeps
// its branches, so an input that is NaN still takes the else-branch.
TEST(SimplifyControlFlow, OrderedComparesAreNotInverted) {
    for (uint32_t kind : {2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(kind);
        Build b;
        b.make("vs\nmov r0, v0\nifc:2 v0.x, c0.x\nelse\nadd r0, r0, c1\nendif\nmov ep0, r0\nend",
               {7, 8, 9, 11, 17, 20, 42, 43});
        b.toSsa();
        IfHeaderBlock* h = ifHeaders(*b.h.program)[0];
        // The condition tests the input itself (NaN on one row of the table).
        IrInstruction* input = nullptr;
        for (IrInstruction* in : liveOf(*b.h.program, OP_MOV))
            if (in->operand(1).kind == REGTYPE_V) input = in;
        ASSERT_NE(input, nullptr) << b.h.dump();
        h->condition->setOperandDefinition(1, input, b.h.program->keepsUseLists(), b.h.ctx);
        h->condition->operand(1).selector = SWIZZLE_XXXX;
        h->condition->perChannel[0] = kind;
        removeDeadInstructions(*b.h.program, b.h.ctx, false);
        const std::vector<InterpreterResult> before = b.runAll();
        Block* oldThen = h->thenBlock;
        simplifyControlFlow(*b.h.program, b.h.ctx);
        EXPECT_EQ(h->thenBlock, oldThen);
        EXPECT_EQ(h->condition->perChannel[0], kind);
        EXPECT_EQ(b.counter(COUNT_IF_INVERTED), 0);
        expectSame(before, b.runAll(), "ordered compare", b.h.dump());
    }
}

// If merging and the simplification together, as the pass group and the
// pipeline run them, keep the results of programs with ifs and loops.
TEST(SimplifyControlFlow, ProgramsWithIfsAndLoopsKeepTheirResults) {
    const char* programs[] = {
        "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nelse\nadd r0, r0, c1\nendif\nifc:3 v0.y, c0.y\n"
        "else\nmul r0, r0, c2\nendif\nmov ep0, r0\nend",
        "vs\nmov r0, v0\nmov r1, c0\nloop i0\nifc:2 r0.x, c1.x\nelse\nadd r1, r1, r0\nendif\n"
        "ifc:4 v0.z, c0.z\nmov r5, c2\nendif\nadd r0, r0, c3\nendloop\nadd ep0, r0, r1\nend",
        "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nifc:2 r0.x, c3.x\nbreak\nendif\n"
        "ifc:3 v0.y, c0.y\nelse\nmul r0, r0, c2\nendif\nendloop\nmov ep0, r0\nend",
        "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nifc:4 v0.z, c0.z\nelse\nadd r0, r0, c1\nendif\nelse\n"
        "mov r5, c3\nendif\nloop i0\nendloop\nmov ep0, r0\nend",
        EQUAL_IFS,
    };
    int inverted = 0, removed = 0;
    for (const char* il : programs) {
        SCOPED_TRACE(il);
        Build b;
        b.make(il, {7, 8, 9, 11, 17, 20, 23, 42, 43});
        b.toSsa();
        const std::vector<InterpreterResult> before = b.runAll();
        const std::string original = b.h.dump();
        if (il == EQUAL_IFS)
            shareCondition(b);
        else
            removeDeadInstructions(*b.h.program, b.h.ctx, false);
        mergeEqualIfs(*b.h.program, b.h.ctx);
        b.expectVerified("merged");
        simplifyControlFlow(*b.h.program, b.h.ctx);
        b.expectVerified("simplified");
        expectSame(before, b.runAll(), "simplified", original + "became\n" + b.h.dump());
        inverted += b.counter(COUNT_IF_INVERTED);
        removed += b.counter(COUNT_EMPTY_STRUCTURE_REMOVED);
        // Nothing is left to do: a second run changes nothing.
        const std::string once = b.h.dump();
        simplifyControlFlow(*b.h.program, b.h.ctx);
        EXPECT_EQ(b.h.dump(), once);
    }
    EXPECT_GE(inverted, 3);
    EXPECT_GE(removed, 3);
}

// ---------------------------------------------------------------------------
// Known ifs and inversion

// Folding a known if whose dead branch holds a BREAK lowers the loop's
// break count and takes the BREAK's operand out of the phis at the
// post-loop footer.
TEST(KnownIfs, ADeadBreakLeavesItsLoop) {
    const char* withBreak =
        "vs\nmov r0, v0\nmov r1, c1\nloop i0\nadd r0, r0, c1\nifc:2 r0.x, c0.x\nmov r1, r0\n"
        "break\nendif\nmul r0, r0, c2\nendloop\nadd ep0, r0, r1\nend";
    const char* without =
        "vs\nmov r0, v0\nmov r1, c1\nloop i0\nadd r0, r0, c1\nmul r0, r0, c2\nendloop\n"
        "add ep0, r0, r1\nend";
    Build b;
    b.make(withBreak);
    auto* loop = static_cast<LoopHeaderBlock*>(blocksOfKind(*b.h.program, BLOCK_LOOP_HEADER)[0]);
    ASSERT_EQ(loop->breakCount, 1);
    std::vector<IfHeaderBlock*> ifs = ifHeaders(*b.h.program);
    ASSERT_EQ(ifs.size(), 1u);
    ifs[0]->knownOutcome = 2;  // the else-branch: the BREAK is dead
    b.toSsa();
    b.expectVerified("folded");
    EXPECT_EQ(b.counter(COUNT_KNOWN_IF_FOLDED), 1) << b.h.dump();
    EXPECT_EQ(loop->breakCount, 0);
    EXPECT_TRUE(blocksOfKind(*b.h.program, BLOCK_BREAK).empty()) << b.h.dump();
    Block* post = loop->postFooter;
    EXPECT_EQ(post->predecessorCount(), 1u);
    for (IrInstruction* in : FrontEndHarness::instructionsOf(post))
        if (in->isPhi()) {
            EXPECT_EQ(in->srcCount, 1) << b.h.dump();
        }
    Build straight;
    straight.make(without);
    expectSame(straight.runAll(), b.runAll(), "dead break", b.h.dump());
}

// Inverting an if: the branches swap, the condition takes the inverse
// kind, and a source-1 definer that mirrors the kind (flag 0x2000000)
// takes it too; the program keeps its results.
TEST(KnownIfs, InversionMirrorsTheKindIntoTheDefiner) {
    constexpr uint32_t MIRRORS_KIND = 0x2000000;
    const uint32_t kinds[][2] = {{0, 1}, {1, 0}, {2, 5}, {3, 4}, {6, 7}, {7, 6}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k[0]);
        Build b;
        b.make(
            "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmul r0, r0, c2\nendif\n"
            "mov ep0, r0\nend");
        b.toSsa();
        IfHeaderBlock* h = ifHeaders(*b.h.program)[0];
        IrInstruction* definer = h->condition->operand(1).definition;
        ASSERT_NE(definer, nullptr);
        h->condition->perChannel[0] = k[0];
        definer->flags[0] |= MIRRORS_KIND;
        const uint32_t definerWord = definer->perChannel[0];
        const std::vector<InterpreterResult> before = b.runAll();
        Block* oldThen = h->thenBlock;
        ASSERT_EQ(h->invert(*b.h.program), h);
        b.expectVerified("inverted");
        EXPECT_EQ(h->condition->perChannel[0], k[1]);
        EXPECT_EQ(definer->perChannel[0], k[1]);
        EXPECT_EQ(h->elseBlock, oldThen);
        EXPECT_EQ(b.h.program->nextBlock(h), h->thenBlock);
        // Without the mirror flag the definer keeps its word.
        definer->flags[0] &= ~MIRRORS_KIND;
        definer->perChannel[0] = definerWord;
        ASSERT_EQ(h->invert(*b.h.program), h);
        EXPECT_EQ(definer->perChannel[0], definerWord);
        EXPECT_EQ(h->condition->perChannel[0], k[0]);
        // Inverted twice: the original branches and results.
        if (k[0] < 2 || k[0] > 5) expectSame(before, b.runAll(), "inverted twice", b.h.dump());
    }
}

}  // namespace
