// Removing the untaken arm of an if whose condition value numbering decides.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/Simplifier.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;

// Builds small programs around an if that value numbering can decide, and checks that the SSA
// passes drop the untaken arm without changing any interpreted output. DecidedIfProgram puts
// observedStep in the simplifier's hook, so the passes call it for each instruction they simplify.
// The first time a step decides an if, its block indices and snapshots from both sides of the step
// go into a DecidedIf. The test reads that record only after expectMeaningKept has run the passes,
// and picks its checks by the case's Behind value.
struct BlockState {
    BlockKind kind;
    int instructions = 0;  // live, phis included
    int livePhis = 0;
    std::vector<int> phiSources;
    int pending = -1;  // pending-phi count, -1 without a vector
    bool phisCreated = false;
    int predecessors = 0;
    int next = -1;  // index of successor 0
};

// Copies plain numbers out of the blocks, keyed by block index, because the step changes the
// program in place and the earlier state could not be read from it later.
std::map<int, BlockState> snapshot(const IrProgram& program) {
    std::map<int, BlockState> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        BlockState s;
        s.kind = b->kind();
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            // A deleted instruction may still be linked in the list, so only live ones count.
            // Markers are skipped too, which lets an emptied block come out as exactly 0.
            if (!in->isLive() || in->isBlockMarker()) continue;
            ++s.instructions;
            if (in->isPhi()) {
                ++s.livePhis;
                s.phiSources.push_back(in->srcCount);
            }
        }
        s.pending = b->pendingPhis != nullptr ? static_cast<int>(b->pendingPhis->size()) : -1;
        s.phisCreated = (b->flags & BLOCK_FLAG_PHIS_CREATED) != 0;
        s.predecessors = static_cast<int>(b->predecessorCount());
        s.next = b->hasSuccessors() ? b->successor(0)->index : -1;
        out[b->index] = s;
    }
    return out;
}

// One line per block in rising index order, since the map is sorted; the numbers in brackets are
// the source counts of the live phis. Used for failure messages.
std::string describe(const std::map<int, BlockState>& m) {
    std::string t;
    for (const auto& [i, s] : m) {
        t += std::to_string(i) + " kind " + std::to_string(s.kind) + " ins " +
             std::to_string(s.instructions) + " phis " + std::to_string(s.livePhis) + " [";
        for (int n : s.phiSources) t += std::to_string(n) + " ";
        t += "] pending " + std::to_string(s.pending) + (s.phisCreated ? " created" : "") +
             " preds " + std::to_string(s.predecessors) + " next " + std::to_string(s.next) + "\n";
    }
    return t;
}

// What the decided if looked like around the simplifier's step.
struct DecidedIf {
    IrProgram* program = nullptr;
    // A header of -1 means that no decided if has been recorded yet. observedStep tests it to
    // record once, and the test checks it before using the other indices.
    int header = -1, thenBlock = -1, elseBlock = -1, footer = -1;
    // 0 is undecided, 1 keeps the then-arm and 2 keeps the else-arm.
    int outcome = 0;
    std::map<int, BlockState> before, after;
    std::string dumpBefore, dumpAfter;
};

// The hook receives just a record and a context, so the place to write to and the harness to dump
// have to reach observedStep through globals. runPasses sets both before the passes start.
DecidedIf* watched = nullptr;
FrontEndHarness* watchedHarness = nullptr;

// Stands in for simplifyInstruction and passes its result on unchanged, so the passes behave as
// they would without the observer. Whether a step will decide the if is known only afterwards, so
// the state is captured ahead of every candidate step and dropped when knownOutcome stays 0.
bool observedStep(ValueRecord* record, IrContext& ctx) {
    IrInstruction* in = record->instruction;
    // The order of the tests matters: the owner must exist and be an if header before the cast to
    // IfHeaderBlock may read knownOutcome. An if that is already decided is passed over.
    const bool ifStep = watched != nullptr && in->opcode() == OP_IF && in->owner != nullptr &&
                        in->owner->isIfHeader() &&
                        static_cast<IfHeaderBlock*>(in->owner)->knownOutcome == 0;
    std::map<int, BlockState> before;
    std::string dump;
    if (ifStep) {
        before = snapshot(*in->owner->program);
        dump = watchedHarness->dump();
    }
    const bool changed = simplifyInstruction(record, ctx);
    // Only the change of knownOutcome from 0 to another value counts, and only the first one is
    // kept; a later decided if would otherwise overwrite the snapshots.
    if (ifStep && static_cast<IfHeaderBlock*>(in->owner)->knownOutcome != 0 &&
        watched->header < 0) {
        auto* h = static_cast<IfHeaderBlock*>(in->owner);
        watched->header = h->index;
        watched->thenBlock = h->thenBlock->index;
        watched->elseBlock = h->elseBlock->index;
        watched->footer = h->footer->index;
        watched->outcome = h->knownOutcome;
        watched->before = before;
        watched->after = snapshot(*h->program);
        watched->dumpBefore = dump;
        watched->dumpAfter = watchedHarness->dump();
    }
    return changed;
}

// Owns one program together with the rule and hook tables its passes use. The tables and the
// context hold pointers to members, and h refers into b, so the object has to stay where it was
// built.
class DecidedIfProgram {
public:
    DecidedIfProgram() {
        installSimplifierRules(rules);
        installSimplifierHooks(simplifier);
        // Set after installSimplifierHooks has filled the same table, so that the observer is the
        // entry left in place.
        simplifier.simplifyInstruction = &observedStep;
        ssa.simplifier = &simplifier;
        // An adapter: the hook passes a context that the zel function does not take.
        ssa.replaceWithKnownConstant = [](ValueRecord* record, const uint32_t bits[4], IrContext&) {
            return zel::replaceWithKnownConstant(record, bits);
        };
    }

    // Options, target properties and value records are set up before the listing is built. The
    // body is wrapped between the "vs" and "end" lines, so a case supplies only the instructions
    // between them.
    void build(const std::string& body) {
        h.enabledOptions = {7, 9, 11, 17};
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        listing = "vs\n" + body + "\nend\n";
        ASSERT_EQ(b.build(listing), 0) << h.abortReason << "\n" << listing;
        h.ctx.simplifierRules = &rules;
    }

    void runPasses() {
        watched = &decided;
        watchedHarness = &h;
        // An IrAbort becomes a test failure that shows its code and reason, instead of an
        // exception leaving the test.
        try {
            runSsaPasses(*h.program, h.ctx, &ssa);
        } catch (const IrAbort& abort) {
            FAIL() << "aborted: " << abort.code << " " << (abort.reason ? abort.reason : "");
        }
        watched = nullptr;
        watchedHarness = nullptr;
    }

    // Interprets the program on every input row, runs the passes, then interprets it again on the
    // same rows in the same order, so before[i] and the i-th later run share their input. The
    // first round must come before runPasses, which rewrites the only copy of the program.
    void expectMeaningKept() {
        std::vector<InterpreterResult> before;
        for (const structtest::InputRow& row : structtest::inputTable()) {
            before.push_back(structtest::runRow(h, row));
            ASSERT_TRUE(before.back().ok) << before.back().error << "\n" << h.dump();
        }
        // Kept as text because h.dump() shows the rewritten program from here on.
        const std::string original = h.dump();
        runPasses();
        EXPECT_EQ(valuetest::verifierMessages(*h.program), "") << h.dump();
        size_t i = 0;
        for (const structtest::InputRow& row : structtest::inputTable()) {
            const InterpreterResult after = structtest::runRow(h, row);
            ASSERT_TRUE(after.ok) << after.error << "\n" << h.dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[i], after, &difference))
                << "loop count " << row.loopCount << ": " << difference << "\n"
                << original << "became\n"
                << h.dump();
            ++i;
        }
    }

    structtest::StructuralBuild b;
    // Bound to b.h, so b has to be declared first.
    FrontEndHarness& h = b.h;
    SimplifierRuleTable rules{};
    ValueSimplifierHooks simplifier{};
    SsaHooks ssa{};
    DecidedIf decided;
    std::string listing;
};

// r5 holds 2.0 by a move, so the if of each program compares two values
// numbering knows (2.0 >= 1.0 holds) and the front end leaves it to run time.
const char* const DEFS = "def c4, 2.0, 2.0, 2.0, 2.0\ndef c5, 1.0, 1.0, 1.0, 1.0\nmov r5, c4\n";

// The block after the deleted runs: from the footer's successor along first
// successors to the first LOOP_FOOTER or IF_FOOTER. Every block on the way
// lost its instructions and at least one had some.
int expectDeadRunsAfterFooter(const DecidedIf& d) {
    bool hadCode = false;
    int b = d.after.at(d.footer).next;
    // The bound of 64 steps ends the walk even if the successors form a cycle without a footer;
    // that case, like a missing successor (-1), falls through to the failure below.
    for (int guard = 0; guard < 64 && b >= 0; ++guard) {
        const BlockState& s = d.after.at(b);
        if (s.kind == BLOCK_LOOP_FOOTER || s.kind == BLOCK_IF_FOOTER) {
            EXPECT_TRUE(hadCode) << "no code was deleted behind the footer";
            return b;
        }
        EXPECT_EQ(s.instructions, 0) << "block " << b;
        // All blocks on the way are empty after the step, so only the earlier snapshot can tell
        // whether there was code to delete.
        hadCode = hadCode || d.before.at(b).instructions > 0;
        b = s.next;
    }
    ADD_FAILURE() << "no footer after the deleted runs";
    return -1;
}

// Each phi of `block` lost exactly one source.
void expectOneSourceLess(const DecidedIf& d, int block) {
    const BlockState& before = d.before.at(block);
    const BlockState& after = d.after.at(block);
    // Phis that are still pending have no sources to count, and a block without live phis would
    // let the loop below pass without checking anything.
    ASSERT_TRUE(before.phisCreated) << "block " << block;
    ASSERT_GT(before.livePhis, 0) << "block " << block;
    // The two lists are compared by position, so no phi may have disappeared. With two
    // predecessors, each phi must go from 2 sources to 1.
    ASSERT_EQ(after.phiSources.size(), before.phiSources.size());
    for (size_t i = 0; i < before.phiSources.size(); ++i) {
        EXPECT_EQ(before.phiSources[i], before.predecessors);
        EXPECT_EQ(after.phiSources[i], before.phiSources[i] - 1);
    }
}

enum class Behind {
    KEPT,                 // the footer is reached through the kept arm
    LOOP_BACK_EDGE_DEAD,  // the deleted runs end at a loop footer with one predecessor
    LOOP_FOOTER_PHIS,     // at a loop footer with more predecessors
    IF_FOOTER_PHIS,       // at an if footer whose phis were made
    IF_FOOTER_PENDING,    // at an if footer whose phis were still pending: they stay,
                          // bringing the values of the footer's other arm
};

struct Case {
    const char* name;
    const char* body;
    int outcome;
    Behind behind;
};

// In each body the if on r5 and c5 is the one to be decided: with 2.0 against 1.0, ifc:3 is
// expected to hold (outcome 1) and ifc:5 to fail (outcome 2). The other ifs compare r0.x, which
// depends on the input v0, so they are left to run time.
const Case CASES[] = {
    {"both arms reach the footer",
     "mov r0, v0\nifc:3 r5, c5\nadd r0, r0, c1\nelse\nmul r0, r0, c2\nendif\nmov ep0, r0", 1,
     Behind::KEPT},
    {"the else-arm is taken",
     "mov r0, v0\nifc:5 r5, c5\nadd r0, r0, c1\nelse\nmul r0, r0, c2\nendif\nmov ep0, r0", 2,
     Behind::KEPT},
    {"the kept arm breaks: the back edge is dead",
     "mov r0, v0\nmov r1, c1\nloop i0\nadd r0, r0, r1\nifc:3 r5, c5\nbreak\nelse\n"
     "mul r0, r0, c2\nendif\nadd r0, r0, c3\nmul r1, r1, c2\nendloop\nmov ep0, r0\nmov ep1, r1",
     1, Behind::LOOP_BACK_EDGE_DEAD},
    {"the kept else-arm breaks",
     "mov r0, v0\nloop i0\nadd r0, r0, c1\nifc:5 r5, c5\nmul r0, r0, c2\nelse\nbreak\n"
     "endif\nadd r0, r0, c3\nendloop\nmov ep0, r0",
     2, Behind::LOOP_BACK_EDGE_DEAD},
    {"an earlier continue also reaches the loop footer",
     "mov r0, v0\nloop i0\nifc:2 r0.x, c1.x\nadd r0, r0, c2\ncontinue\nendif\n"
     "add r0, r0, c1\nifc:3 r5, c5\nbreak\nelse\nmul r0, r0, c2\nendif\nadd r0, r0, c3\n"
     "endloop\nmov ep0, r0",
     1, Behind::LOOP_FOOTER_PHIS},
    {"in the then-arm of an outer if: its footer's phis are pending",
     "mov r0, v0\nloop i0\nadd r0, r0, c1\nifc:2 r0.x, c0.x\nifc:3 r5, c5\nbreak\nelse\n"
     "mul r0, r0, c2\nendif\nadd r0, r0, c3\nelse\nmul r0, r0, c1\nendif\nadd r0, r0, c2\n"
     "endloop\nmov ep0, r0",
     1, Behind::IF_FOOTER_PENDING},
    {"in the else-arm of an outer if: its footer's phis are made",
     "mov r0, v0\nloop i0\nadd r0, r0, c1\nifc:2 r0.x, c0.x\nmul r0, r0, c1\nelse\n"
     "ifc:3 r5, c5\ncontinue\nelse\nmul r0, r0, c2\nendif\nadd r0, r0, c3\nendif\n"
     "add r0, r0, c2\nendloop\nmov ep0, r0",
     1, Behind::IF_FOOTER_PHIS},
};

TEST(UntakenBranch, DecidedIfsKeepMeaningAndDropTheDeadCode) {
    for (const Case& k : CASES) {
        SCOPED_TRACE(k.name);
        // A fresh object per case, so decided.header starts at -1 again.
        DecidedIfProgram x;
        x.build(std::string(DEFS) + k.body);
        x.expectMeaningKept();
        const DecidedIf& d = x.decided;
        // Must stop here when nothing was recorded: the indices would still be -1, and the at()
        // lookups below would throw.
        ASSERT_GE(d.header, 0) << "the if was not decided\n" << x.h.dump();
        const std::string where = "\nbefore the step:\n" + describe(d.before) + d.dumpBefore +
                                  "after it:\n" + describe(d.after) + d.dumpAfter;
        EXPECT_EQ(d.outcome, k.outcome) << where;
        // The untaken arm lost its instructions, the taken one kept them.
        const int dead = k.outcome == 1 ? d.elseBlock : d.thenBlock;
        const int kept = k.outcome == 1 ? d.thenBlock : d.elseBlock;
        // Shows that the arm had code to lose; otherwise the zero expected next would prove
        // nothing.
        EXPECT_GT(d.before.at(dead).instructions, 0) << where;
        EXPECT_EQ(d.after.at(dead).instructions, 0) << where;
        EXPECT_EQ(d.after.at(kept).instructions, d.before.at(kept).instructions) << where;
        // No phi is left at the footer.
        EXPECT_EQ(d.after.at(d.footer).livePhis, 0) << where;
        if (k.behind == Behind::KEPT) {
            // Nothing behind the footer goes.
            const int next = d.after.at(d.footer).next;
            EXPECT_EQ(d.after.at(next).instructions, d.before.at(next).instructions) << where;
            continue;
        }
        // The kept arm leaves by break or continue, so the untaken arm was the footer's one way
        // in. That is why the code behind the footer dies with it, up to the next footer that
        // something else may reach.
        EXPECT_EQ(d.before.at(d.footer).predecessors, 1) << where;
        const int after = expectDeadRunsAfterFooter(d);
        ASSERT_GE(after, 0) << where;
        switch (k.behind) {
            case Behind::LOOP_BACK_EDGE_DEAD: {
                EXPECT_EQ(d.after.at(after).predecessors, 1) << where;
                // The loop header's phis keep only the value from before the loop.
                const int loopHeader = d.after.at(after).next;
                ASSERT_EQ(d.after.at(loopHeader).kind, BLOCK_LOOP_HEADER) << where;
                ASSERT_GT(d.before.at(loopHeader).livePhis, 0) << where;
                // Two sources are the value from before the loop and the one from the back edge.
                // With the back edge dead, 2 becomes 1.
                for (int n : d.before.at(loopHeader).phiSources) EXPECT_EQ(n, 2) << where;
                for (int n : d.after.at(loopHeader).phiSources) EXPECT_EQ(n, 1) << where;
                break;
            }
            case Behind::LOOP_FOOTER_PHIS:
                EXPECT_EQ(d.after.at(after).kind, BLOCK_LOOP_FOOTER) << where;
                // The predecessor count is expected to stay above one even though each phi gave up
                // a source.
                EXPECT_GT(d.after.at(after).predecessors, 1) << where;
                expectOneSourceLess(d, after);
                break;
            case Behind::IF_FOOTER_PHIS:
                EXPECT_EQ(d.after.at(after).kind, BLOCK_IF_FOOTER) << where;
                expectOneSourceLess(d, after);
                break;
            case Behind::IF_FOOTER_PENDING:
                EXPECT_EQ(d.after.at(after).kind, BLOCK_IF_FOOTER) << where;
                // The phis of this footer did not exist yet when the if was decided, so there is
                // no source to remove, and the pending count has to be the same on both sides of
                // the step.
                EXPECT_FALSE(d.before.at(after).phisCreated) << where;
                EXPECT_GT(d.before.at(after).pending, 0) << where;
                EXPECT_GT(d.after.at(after).predecessors, 1) << where;
                EXPECT_EQ(d.after.at(after).pending, d.before.at(after).pending) << where;
                break;
            // Already handled by the continue above; listed so that the switch names every
            // enumerator.
            case Behind::KEPT: break;
        }
    }
}

}  // namespace
