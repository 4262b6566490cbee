// Subroutines: reachability, removal of unreached bodies, layout behind
// EXIT, inlining of single calls, and the call graphs that cannot run
// (nested deeper than 32, recursive). The interpreter runs no calls, so an
// inlined program is compared with the same IL inlined by the IL reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/Opcode.h"
#include "tests/compiler/opt/StructuralTestSupport.h"

namespace {

using namespace zel;
using namespace structtest;

// Builds with the reader's inlining off, so that calls reach the IR.
int buildWithCalls(StructuralBuild& b, const std::string& il) {
    b.h.readerOptions.inlineSubroutines = false;
    return b.build(il);
}

void expectWellFormed(const StructuralBuild& b, const std::string& name) {
    EXPECT_EQ(b.problemsAfterExits, 0) << name << "\n" << b.problems;
    EXPECT_EQ(b.problemsAfterInlining, 0) << name << "\n" << b.problems << b.h.dump();
}

bool hasNoSubroutines(const IrProgram& program) {
    return countKind(program, BLOCK_CALL) == 0 && countKind(program, BLOCK_SUBR_ENTRY) == 0 &&
           countKind(program, BLOCK_SUBR_EXIT) == 0 && program.subroutineEntries->empty();
}

// Main program calls once, nested single calls, calls from a subroutine in
// a loop, subroutines with loops and ifs: every call is inlined and the
// program computes what the reader's own inlining gives.
TEST(Subroutines, SingleCallsAreInlined) {
    struct Case {
        const char* name;
        const char* il;
    };
    const Case cases[] = {
        {"one call",
         "vs\nmov r0, v0\ncall 1\nmov ep0, r0\nend_main\nlabel 1\nadd r0, r0, c1\nret\nend"},
        {"one call between code",
         "vs\nmov r0, v0\nmul r0, r0, c2\ncall 7\nadd r0, r0, c3\nmov ep0, r0\nend_main\n"
         "label 7\nadd r0, r0, c1\nmul r0, r0, r0\nret\nend"},
        {"nested single calls",
         "vs\nmov r0, v0\ncall 1\nmov ep0, r0\nend_main\nlabel 2\nmul r0, r0, c2\nret\n"
         "label 1\nadd r0, r0, c1\ncall 2\nadd r0, r0, c3\nret\nend"},
        {"call in a loop, loop and if in the body",
         "vs\nmov r0, v0\nloop i0\ncall 3\nendloop\nmov ep0, r0\nend_main\nlabel 3\n"
         "ifc:2 r0.x, c0.x\nadd r0, r0, c1\nelse\nmul r0, r0, c2\nendif\nloop i0\n"
         "add r0, r0, c3\nendloop\nret\nend"},
        {"call in an if",
         "vs\nmov r0, v0\nifc v0.y, c0.y\ncall 4\nendif\nmov ep0, r0\nend_main\nlabel 4\n"
         "add r0, r0, c1\nret\nend"},
    };
    for (const Case& c : cases) {
        StructuralBuild a;
        ASSERT_EQ(buildWithCalls(a, c.il), 0) << c.name << ": " << a.h.abortReason;
        EXPECT_TRUE(a.hadSubroutines) << c.name;
        expectWellFormed(a, c.name);
        EXPECT_TRUE(hasNoSubroutines(*a.h.program)) << c.name << "\n" << a.h.dump();
        EXPECT_EQ(a.h.program->nextBlock(a.h.program->exit), nullptr)
            << c.name << ": nothing is left behind EXIT";
        StructuralBuild b;
        ASSERT_EQ(b.build(c.il), 0) << c.name << ": " << b.h.abortReason;
        EXPECT_FALSE(b.hadSubroutines) << c.name;
        expectSameOutputs(a.h, b.h, c.name);
        // Before the pass the calls run as calls, with the same results.
        StructuralBuild calls;
        calls.h.readerOptions.inlineSubroutines = false;
        ASSERT_EQ(calls.build(c.il, false), 0) << c.name << ": " << calls.h.abortReason;
        EXPECT_GT(countKind(*calls.h.program, BLOCK_CALL), 0) << c.name;
        expectSameOutputs(calls.h, a.h, std::string(c.name) + " before and after inlining");
    }
}

// The inlined body follows the call's predecessor, with the loop depth of
// the call added to its own.
TEST(Subroutines, InlinedBodyTakesThePlaceOfTheCall) {
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a,
                             "vs\nmov r0, v0\nloop i0\nmov r1, c1\ncall 1\nmov r2, c2\nendloop\n"
                             "mov ep0, r0\nend_main\nlabel 1\nadd r0, r0, c3\nloop i0\n"
                             "mul r0, r0, c1\nendloop\nret\nend"),
              0)
        << a.h.abortReason;
    IrProgram& program = *a.h.program;
    ASSERT_TRUE(hasNoSubroutines(program)) << a.h.dump();
    // The loops in layout order: the caller's loop, then the body's loop
    // nested one deeper.
    std::vector<LoopHeaderBlock*> loops;
    Block* adder = nullptr;
    Block* multiplier = nullptr;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->isLoopHeader()) loops.push_back(static_cast<LoopHeaderBlock*>(b));
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->opcode() == OP_ADD_V && in->operand(0).number == 0) adder = b;
            if (in->opcode() == OP_MUL_V && in->operand(0).number == 0) multiplier = b;
        }
    }
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0]->loopDepth, 0);
    EXPECT_EQ(loops[1]->loopDepth, 1);
    ASSERT_NE(adder, nullptr);
    ASSERT_NE(multiplier, nullptr);
    EXPECT_EQ(adder->loopDepth, 1);
    EXPECT_EQ(multiplier->loopDepth, 2);
    EXPECT_EQ(a.h.verify(), 0);
}

// A subroutine called twice stays a subroutine behind EXIT; the one it
// calls once is inlined into it.
TEST(Subroutines, CalledTwiceStays) {
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a,
                             "vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 2\n"
                             "mul r0, r0, c2\nret\nlabel 1\nadd r0, r0, c1\ncall 2\nret\nend"),
              0)
        << a.h.abortReason;
    expectWellFormed(a, "called twice");
    IrProgram& program = *a.h.program;
    EXPECT_EQ(countKind(program, BLOCK_CALL), 2);
    EXPECT_EQ(countKind(program, BLOCK_SUBR_ENTRY), 1);
    EXPECT_EQ(countKind(program, BLOCK_SUBR_EXIT), 1);
    ASSERT_EQ(program.subroutineEntries->size(), 1u);
    auto* entry = program.subroutineEntries->get<SubrEntryBlock>(0);
    EXPECT_EQ(entry->label, 1u);
    EXPECT_EQ(program.nextBlock(program.exit), entry) << "the body follows EXIT";
    EXPECT_EQ(program.exit->successor(0), entry);
    // Subroutine 2's multiply now lies inside subroutine 1's body.
    bool multiplyInBody = false;
    for (Block* b = entry; b != nullptr && b != entry->exit; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            multiplyInBody |= in->opcode() == OP_MUL_V;
    EXPECT_TRUE(multiplyInBody) << a.h.dump();
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->isCallBlock()) {
            EXPECT_EQ(static_cast<CallBlock*>(b)->subroutine, entry);
        }
    }
    // The calls that stay compute what the reader's own inlining gives,
    // and what they computed before the pass inlined the inner call.
    StructuralBuild inlined;
    ASSERT_EQ(inlined.build("vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 2\n"
                            "mul r0, r0, c2\nret\nlabel 1\nadd r0, r0, c1\ncall 2\nret\nend"),
              0);
    EXPECT_FALSE(inlined.hadSubroutines);
    expectSameOutputs(a.h, inlined.h, "called twice");
    StructuralBuild before;
    before.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(before.build("vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 2\n"
                           "mul r0, r0, c2\nret\nlabel 1\nadd r0, r0, c1\ncall 2\nret\nend",
                           false),
              0);
    EXPECT_EQ(countKind(*before.h.program, BLOCK_CALL), 3);
    expectSameOutputs(before.h, a.h, "called twice, before inlining");
}

// Reached subroutines lie behind EXIT in the order their last call is
// resolved: callee after caller, whatever order the IL defined them in.
TEST(Subroutines, LayoutPutsCalleesBehindCallers) {
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a,
                             "vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\n"
                             "label 3\nmul r0, r0, c3\nret\nlabel 2\nadd r0, r0, c2\ncall 3\n"
                             "call 3\nret\nlabel 1\nadd r0, r0, c1\ncall 2\ncall 2\nret\nend"),
              0)
        << a.h.abortReason;
    expectWellFormed(a, "layout");
    IrProgram& program = *a.h.program;
    std::vector<uint32_t> order;
    for (Block* b = program.nextBlock(program.exit); b != nullptr; b = program.nextBlock(b))
        if (b->isSubrEntry()) order.push_back(static_cast<SubrEntryBlock*>(b)->label);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3})) << a.h.dump();
    // The layout chain follows the list: EXIT -> 1 ... 1's exit -> 2 ...
    Block* place = program.exit;
    for (uint32_t label : order) {
        Block* entry = place->successor(0);
        ASSERT_TRUE(entry->isSubrEntry());
        EXPECT_EQ(static_cast<SubrEntryBlock*>(entry)->label, label);
        place = static_cast<SubrEntryBlock*>(entry)->exit;
    }
    EXPECT_FALSE(place->hasSuccessors());
}

// A subroutine nobody calls goes, and so does one that only an unreached
// subroutine calls; the reached one is inlined.
TEST(Subroutines, UnreachedSubroutinesAreRemoved) {
    const char* il =
        "vs\nmov r0, v0\ncall 2\nmov ep0, r0\nend_main\nlabel 5\nmul r0, r0, c3\nret\n"
        "label 4\nadd r0, r0, c3\ncall 5\nret\nlabel 2\nadd r0, r0, c1\nret\nend";
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a, il), 0) << a.h.abortReason;
    expectWellFormed(a, "unreached");
    EXPECT_TRUE(hasNoSubroutines(*a.h.program)) << a.h.dump();
    EXPECT_EQ(countOpcode(*a.h.program, OP_MUL_V), 0) << "the bodies of 4 and 5 are gone";
    StructuralBuild b;
    ASSERT_EQ(b.build(il), 0);
    expectSameOutputs(a.h, b.h, "unreached");
}

// An early return inside a subroutine ends at its SUBR_EXIT; structured
// first and then inlined, the program computes the return's meaning.
TEST(Subroutines, ReturnInsideASubroutineIsStructuredThenInlined) {
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a,
                             "vs\nmov r0, v0\ncall 1\nmul ep0, r0, c3\nend_main\nlabel 1\n"
                             "add r0, r0, c1\nifc:2 r0.x, c0.x\nmov r0, c2\nop115\nendif\n"
                             "mul r0, r0, r0\nret\nend"),
              0)
        << a.h.abortReason;
    EXPECT_TRUE(a.exitsWerePending);
    expectWellFormed(a, "return in subroutine");
    EXPECT_TRUE(hasNoSubroutines(*a.h.program)) << a.h.dump();
    StructuralBuild b;
    ASSERT_EQ(b.build("vs\nmov r0, v0\nadd r0, r0, c1\nifc:2 r0.x, c0.x\nmov r0, c2\nelse\n"
                      "mul r0, r0, r0\nendif\nmul ep0, r0, c3\nend"),
              0);
    expectSameOutputs(a.h, b.h, "return in subroutine");
}

// A subroutine called twice keeps its structured return behind EXIT: its
// flag test ends at its SUBR_EXIT and the body stays one routine.
TEST(Subroutines, ReturnInsideASubroutineCalledTwice) {
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a,
                             "vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 1\n"
                             "add r0, r0, c1\nifc:2 r0.x, c0.x\nop115\nendif\n"
                             "mul r0, r0, r0\nret\nend"),
              0)
        << a.h.abortReason;
    expectWellFormed(a, "return in a subroutine called twice");
    IrProgram& program = *a.h.program;
    EXPECT_EQ(countOpcode(program, OP_EARLY_EXIT), 0);
    ASSERT_EQ(program.subroutineEntries->size(), 1u);
    auto* entry = program.subroutineEntries->get<SubrEntryBlock>(0);
    int ifs = 0;
    for (Block* b = entry; b != nullptr && b != entry->exit; b = program.nextBlock(b))
        if (b->isIfHeader()) ++ifs;
    EXPECT_EQ(ifs, 2) << "the return's if and the guard of the multiply\n" << a.h.dump();
    EXPECT_EQ(program.exit->successor(0), entry);
    EXPECT_FALSE(entry->exit->hasSuccessors());
    // Each call returns early or squares: written out by hand twice.
    StructuralBuild b;
    ASSERT_EQ(b.build("vs\nmov r0, v0\nadd r0, r0, c1\nifc:2 r0.x, c0.x\nelse\n"
                      "mul r0, r0, r0\nendif\nadd r0, r0, c1\nifc:2 r0.x, c0.x\nelse\n"
                      "mul r0, r0, r0\nendif\nmov ep0, r0\nend"),
              0);
    expectSameOutputs(a.h, b.h, "return in a subroutine called twice");
}

// A chain of single calls 32 deep is inlined whole; one call deeper fails
// the compile instead of being dropped.
std::string callChain(int depth) {
    std::string il = "vs\nmov r0, v0\ncall 1\nmov ep0, r0\nend_main\n";
    for (int k = 1; k <= depth; ++k) {
        il += "label " + std::to_string(k) + "\nadd r0, r0, c1\n";
        if (k < depth) il += "call " + std::to_string(k + 1) + "\n";
        il += "ret\n";
    }
    return il + "end";
}

TEST(Subroutines, CallsNestedDeeperThan32FailTheCompile) {
    StructuralBuild a;
    ASSERT_EQ(buildWithCalls(a, callChain(32)), 0) << a.h.abortReason;
    expectWellFormed(a, "32 deep");
    EXPECT_TRUE(hasNoSubroutines(*a.h.program));
    EXPECT_EQ(countOpcode(*a.h.program, OP_ADD_V), 32);
    StructuralBuild b;
    ASSERT_EQ(b.build(callChain(32)), 0);
    expectSameOutputs(a.h, b.h, "32 deep");

    StructuralBuild deep;
    EXPECT_EQ(buildWithCalls(deep, callChain(33)), COMPILE_ERROR_NESTING_TOO_DEEP);
    EXPECT_EQ(deep.h.abortReason, std::string("subroutine calls nested deeper than 32"));
    // Called twice at every level (nothing is inlined), 33 deep fails too.
    std::string twice = "vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\n";
    for (int k = 1; k <= 33; ++k) {
        twice += "label " + std::to_string(k) + "\nadd r0, r0, c1\n";
        if (k < 33)
            twice += "call " + std::to_string(k + 1) + "\ncall " + std::to_string(k + 1) + "\n";
        twice += "ret\n";
    }
    StructuralBuild wide;
    EXPECT_EQ(buildWithCalls(wide, twice + "end"), COMPILE_ERROR_NESTING_TOO_DEEP);
}

// Recursive and cyclic call graphs fail the compile with a clear reason,
// reached or not.
TEST(Subroutines, RecursionFailsTheCompile) {
    const char* const graphs[] = {
        // Calls itself.
        "vs\nmov r0, v0\ncall 1\nmov ep0, r0\nend_main\nlabel 1\nadd r0, r0, c1\ncall 1\nret\nend",
        // 1 -> 2 -> 1.
        ("vs\nmov r0, v0\ncall 1\nmov ep0, r0\nend_main\nlabel 1\ncall 2\nret\nlabel 2\n"
         "add r0, r0, c1\ncall 1\nret\nend"),
        // A cycle nothing calls.
        "vs\nmov r0, v0\nmov ep0, r0\nend_main\nlabel 1\ncall 2\nret\nlabel 2\ncall 1\nret\nend",
    };
    for (const char* il : graphs) {
        StructuralBuild a;
        EXPECT_EQ(buildWithCalls(a, il), COMPILE_ERROR_NESTING_TOO_DEEP) << il;
        EXPECT_EQ(a.h.abortReason, std::string("recursive or cyclic subroutine calls")) << il;
    }
}

// Without subroutines the pass changes nothing.
TEST(Subroutines, ProgramWithoutSubroutinesIsNotChanged) {
    StructuralBuild a;
    ASSERT_EQ(a.translate("vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend"), 0);
    const std::string before = a.h.dump();
    inlineSubroutines(*a.h.program);
    EXPECT_EQ(a.h.dump(), before);
}

// processCall on its own: a kept call within the depth limit reaches its
// subroutine; a call of an unreached subroutine is deleted.
TEST(Subroutines, ProcessCallAccountsForOneCall) {
    StructuralBuild a;
    a.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(a.translate("vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 1\n"
                          "add r0, r0, c1\nret\nend"),
              0);
    IrProgram& program = *a.h.program;
    auto* entry = program.subroutineEntries->get<SubrEntryBlock>(0);
    SubroutineRecord record{entry, 0, 0, 2, MAX_SUBROUTINE_CALL_DEPTH + 1, 0};
    entry->workIndex = 0;
    SubroutineWork work{&record, 1, IrPtrVector::create(a.h.ctx, IR_POOL_PASS), 0};
    auto* first = entry->callers->get<CallBlock>(0);
    auto* second = entry->callers->get<CallBlock>(1);
    EXPECT_FALSE(processCall(program, first, true, 3, 5, work));
    EXPECT_EQ(record.reached, 1);
    EXPECT_EQ(record.minDepth, 3);
    EXPECT_EQ(record.maxDepth, 5);
    EXPECT_EQ(record.callersLeft, 1);
    EXPECT_TRUE(work.queue->empty());
    Block* before = second->predecessor(0);
    EXPECT_TRUE(processCall(program, second, false, 0, 0, work));
    EXPECT_EQ(record.callersLeft, 0);
    ASSERT_EQ(work.queue->size(), 1u);
    EXPECT_EQ(entry->callers->size(), 1u);
    EXPECT_FALSE(before->hasSuccessors()) << "the deleted call leaves no edge behind";
    try {
        processCall(program, first, true, MAX_SUBROUTINE_CALL_DEPTH + 1, 40, work);
        ADD_FAILURE() << "a call 33 deep must fail";
    } catch (const IrAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_NESTING_TOO_DEEP);
    }
}

}  // namespace
