// SSA construction and the value-numbering walk.
//
// Placement: phis land exactly on the iterated dominance frontiers of the
// blocks that define a register some block reads before writing it, and
// nowhere else. Meaning: IL programs with ifs, loops, breaks, early exits
// and partial writes, and every program the driver's fixed-function
// translators write, run in the IR interpreter before SSA (register form),
// in linked SSA form and after leaving SSA (lowered back to register form)
// with the same outputs on a table of inputs with signed zeros, infinities,
// NaN and denormals; the verifier passes after each. The walk's steps:
// move propagation, source-move folding, phi removal, loop-invariant
// hoisting, known-if folding, unreachable blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/LeaveSsa.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;
using structtest::StructuralBuild;

// Readers of registers written before the phi copies are kept apart from
// the instruction ids that name the other registers.
constexpr int32_t FIRST_COPY_TEMPORARY = 1000000;
constexpr int32_t RENUMBER_OFFSET = 2000000;

int countPhis(const IrProgram& program) {
    return static_cast<int>(valuetest::instructionsWithOpcode(program, OP_PHI).size());
}

// An IL program built by the front end with the structural passes, ready
// for the SSA passes.
class SsaBuild : public StructuralBuild {
public:
    int buildFor(const std::string& text,
                 const std::vector<int>& options = structtest::DRIVER_WALK_OPTIONS) {
        const int code = build(text);
        prepare(options);
        return code;
    }
    int buildTokens(const std::vector<uint32_t>& tokens,
                    const std::vector<int>& options = structtest::DRIVER_WALK_OPTIONS) {
        h.wholeBuild = true;
        const int code = h.translateTokens(tokens);
        prepare(options);
        return code;
    }
    void prepare(const std::vector<int>& options) {
        h.enabledOptions = options;
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        h.ctx.phiCopyTemporaryCounter = FIRST_COPY_TEMPORARY;
    }
    int run(const SsaHooks* hooks = nullptr) {
        try {
            runSsaPasses(*h.program, h.ctx, hooks);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    int counter(TransformCounter c) const { return h.program->transformCounters[c]; }
};

// A pixel program's first interpolated input reads the row's vertex-input
// words. Its declaration keeps the input's kind and number in per-channel
// words 4 and 5 (SSA names the destination by the instruction), so it is
// given its value as a leaf.
std::vector<InterpreterResult> runTable(FrontEndHarness& h) {
    std::vector<InterpreterResult> results;
    for (const structtest::InputRow& row : structtest::inputTable()) {
        IrInterpreter interpreter(h.ctx);
        structtest::giveInputs(interpreter, row);
        const uint32_t words[4] = {structtest::bits(row.v0[0]), structtest::bits(row.v0[1]),
                                   structtest::bits(row.v0[2]), structtest::bits(row.v0[3])};
        for (IrInstruction* d : valuetest::instructionsWithOpcode(*h.program, OP_INPUT_DECL))
            if (d->perChannel[4] == REGTYPE_IN && d->perChannel[5] == 0)
                interpreter.setLeafValue(d, words);
        results.push_back(interpreter.run(*h.program));
    }
    return results;
}

void expectSame(const std::vector<InterpreterResult>& before,
                const std::vector<InterpreterResult>& after, const std::string& what,
                const std::string& listing) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t row = 0; row < before.size(); ++row) {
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

// Register form of a program that left SSA: every value lives in the
// register its instruction writes (instruction-numbered registers moved
// apart from the fixed positions), every source reads its definition's
// register, and the phis go, so only the copies carry values into a phi's
// register.
void lowerToRegisterForm(IrProgram& program) {
    std::vector<IrInstruction*> phis;
    auto renumber = [](IrOperand& op, const IrInstruction& in) {
        if (op.kind == REGTYPE_R && (in.flags[0] & INSTR_FIXED_POSITION) == 0)
            op.number += RENUMBER_OFFSET;
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
             i = IrInstruction::fromNode(i->next)) {
            if (i->isPhi()) phis.push_back(i);
            if (i->dstCount != 0 && (i->flags[0] & INSTR_OUTPUT_WRITE) == 0)
                renumber(i->operand(0), *i);
        }
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
             i = IrInstruction::fromNode(i->next))
            for (int s = 1; s <= i->srcCount; ++s) {
                IrOperand& op = i->operand(s);
                if (op.definition == nullptr) continue;
                op.kind = op.definition->operand(0).kind;
                op.number = op.definition->operand(0).number;
            }
    for (IrInstruction* p : phis) p->detach();
    program.flags &= ~(PROGRAM_LINKED | PROGRAM_USE_LISTS);
}

// Builds the program, runs it, puts it into SSA form, runs it, leaves SSA,
// runs it again: all three runs must agree, and the verifier must pass.
void expectMeaningKept(SsaBuild& b, const std::string& name, const SsaHooks* hooks = nullptr) {
    const std::vector<InterpreterResult> before = runTable(b.h);
    for (size_t row = 0; row < before.size(); ++row) {
        ASSERT_TRUE(before[row].ok) << name << ": " << before[row].error << "\n" << b.h.dump();
        ASSERT_FALSE(before[row].outputs.empty()) << name;
    }
    const std::string original = b.h.dump();
    ASSERT_EQ(b.run(hooks), 0) << name << ": " << b.h.abortReason << "\n" << original;
    std::string messages;
    ASSERT_EQ(b.h.verify(&messages), 0) << name << ":\n" << messages << b.h.dump();
    EXPECT_EQ(b.h.program->flags & (PROGRAM_SSA | PROGRAM_LINKED), PROGRAM_SSA | PROGRAM_LINKED);
    const std::string ssaListing = b.h.dump();
    expectSame(before, runTable(b.h), name + " in SSA form", original + "became\n" + ssaListing);

    leaveSsa(*b.h.program, b.h.ctx);
    ASSERT_EQ(b.h.verify(&messages), 0) << name << " after leaving SSA:\n"
                                        << messages << b.h.dump();
    const std::string leftListing = b.h.dump();
    lowerToRegisterForm(*b.h.program);
    expectSame(before, runTable(b.h), name + " after leaving SSA",
               original + "became\n" + leftListing);
}

struct IlCase {
    const char* name;
    const char* il;
};

const IlCase CONTROL_FLOW_CASES[] = {
    {"if-else",
     "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmul r1, r0, c2\n"
     "mov r0, r1\nendif\nmov ep0, r0\nend"},
    {"if without else",
     "vs\nmov r0, v0\nifc:3 v0.y, c0.y\nadd r0, r0, c1\nendif\n"
     "mul ep0, r0, c2\nend"},
    {"nested ifs",
     "vs\nmov r0, c1\nmov r1, v0\nifc:2 v0.x, c0.x\nadd r0, r0, v0\n"
     "ifc:4 v0.z, c0.z\nmul r1, r1, c2\nelse\nmov r0, c3\nendif\nadd r1, r1, r0\n"
     "endif\nadd ep0, r0, r1\nend"},
    {"loop", "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend"},
    {"loop with an if",
     "vs\nmov r0, v0\nmov r1, c0\nloop i0\nifc:2 r0.x, c1.x\n"
     "add r1, r1, r0\nelse\nmul r0, r0, c2\nendif\nadd r0, r0, c3\nendloop\n"
     "add ep0, r0, r1\nend"},
    {"nested loops",
     "vs\nmov r0, v0\nloop i0\nmov r1, c1\nloop i0\nadd r1, r1, c2\nendloop\n"
     "add r0, r0, r1\nendloop\nmov ep0, r0\nend"},
    {"loop with a break",
     "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nifc:2 r0.x, c3.x\nbreak\n"
     "endif\nmul r0, r0, c2\nendloop\nmov ep0, r0\nend"},
    {"swap in a loop",
     "vs\nmov r0, v0\nmov r1, c0\nloop i0\nmov r2, r0\nmov r0, r1\n"
     "mov r1, r2\nendloop\nmul ep0, r0, r1\nend"},
    {"partial writes",
     "vs\nmov r0, v0\nifc:3 v0.y, c0.y\nmov r0.y, c1\nelse\nmov r0.xz, c2\n"
     "endif\nadd r0.zw, r0, c3\nmov ep0, r0\nend"},
    {"invariant in a loop",
     "vs\nmov r0, v0\nloop i0\nmul r1, c1, c2\nadd r0, r0, r1\nendloop\n"
     "mov ep0, r0\nend"},
    {"equal computations",
     "vs\nadd r1, v0, c1\nadd r2, c1, v0\nmul r3, r1, r2\nadd r4, v0, c1\n"
     "add ep0, r3, r4\nend"},
    {"early exit in a loop",
     "vs\nmov r0, c1\nloop i0\nadd r0, r0, c2\nifc:2 r0.x, c0.x\nifc:3 v0.y, c0.y\nmov ep0, r0\n"
     "op115\nendif\nendif\nendloop\nmov ep0, r0\nend"},
    {"compares of different components of an input",
     "vs\nmov r0, v0\nmov r1, c1\nifc:3 r0.x, -r0.w\nadd r1, r1, c2\nendif\n"
     "ifc:3 r0.y, -r0.w\nmul r1, r1, c3\nendif\nmov ep0, r1\nend"},
    {"loop-indexed constant reads",
     "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1[aL]\nmul r0, r0, c0[aL]\nendloop\n"
     "mov ep0, r0\nend"},
    {"value read before written in a branch",
     "vs\nmov r0, c1\nifc:2 v0.x, c0.x\nmov r5, v0\nelse\nmov r5, c2\nendif\nadd ep0, r5, r0\nend"},
};

TEST(SsaMeaning, ProgramsWithIfsAndLoopsKeepTheirResults) {
    for (const IlCase& c : CONTROL_FLOW_CASES) {
        SCOPED_TRACE(c.name);
        SsaBuild b;
        ASSERT_EQ(b.buildFor(c.il), 0) << c.name << ": " << b.h.abortReason;
        expectMeaningKept(b, c.name);
    }
}

// Builds the program with its subroutines kept as calls (more than one
// call block) and checks that SSA form keeps its results.
void expectCallsKeepMeaning(const IlCase& c) {
    SsaBuild b;
    b.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(b.buildFor(c.il), 0) << c.name << ": " << b.h.abortReason;
    ASSERT_GT(structtest::countKind(*b.h.program, BLOCK_CALL), 1) << b.h.dump();
    expectMeaningKept(b, c.name);
}

// Subroutines called from several places stay calls through SSA
// construction (their entries get one phi source per call) and leaving SSA
// (copies at the calls): the program computes the same before, in and
// after SSA form.
TEST(SsaMeaning, ProgramsWithCallsKeepTheirResults) {
    const IlCase cases[] = {
        {"two calls",
         "vs\nmul r0, v0, c2\ncall 1\nmov r1, r0\nmul r0, r1, c3\ncall 1\n"
         "add ep0, r0, r1\nend_main\nlabel 1\nadd r0, r0, c1\nret\nend"},
        {"a subroutine with an if, values in and out",
         "vs\nmov r0, v0\nmov r1, c1\ncall 2\nmul r1, r1, c2\ncall 2\nadd ep0, r0, r1\n"
         "end_main\nlabel 2\nifc:3 r0.y, c0.y\nadd r0, r0, r1\nelse\nmul r0, r0, c3\n"
         "endif\nmov r2, r0\nadd r1, r1, r2\nret\nend"},
        {"nested calls",
         "vs\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 2\n"
         "mul r0, r0, c2\nret\nlabel 1\nadd r0, r0, c1\ncall 2\ncall 2\n"
         "ret\nend"},
    };
    for (const IlCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectCallsKeepMeaning(c);
        // The reader's own inlining computes the same.
        SsaBuild inlined;
        ASSERT_EQ(inlined.buildFor(c.il), 0);
        SsaBuild again;
        again.h.readerOptions.inlineSubroutines = false;
        ASSERT_EQ(again.buildFor(c.il), 0);
        expectSame(runTable(inlined.h), runTable(again.h), c.name,
                   inlined.h.dump() + "against\n" + again.h.dump());
    }
}

// A call in one branch of an if, after a call of the same subroutine
// before the if: the subroutine's body is walked once per call, and the
// value leaving it on the path without the second call is the first
// call's. The join's phi once took, from that branch, the copy at the
// second call (whose walk was over), so the path read a value nothing
// wrote.
TEST(SsaMeaning, ValueLeavingACallInOneBranchIsNotReadFromTheOtherBranch) {
    const IlCase cases[] = {
        {"a call in the then-branch",
         "vs\nmov r0, v0\ncall 1\nifc:2 r0.x, c0.x\ncall 1\nendif\n"
         "mov ep0, r0\nend_main\nlabel 1\nmul r0, r0, c1\nadd r0, r0, c3\n"
         "ret\nend"},
        {"a call in the else-branch",
         "vs\nmov r0, v0\ncall 1\nifc:2 r0.x, c0.x\nadd r1, r0, c2\nelse\ncall 1\n"
         "mov r1, r0\nendif\nadd ep0, r0, r1\nend_main\nlabel 1\nmul r0, r0, c1\n"
         "ret\nend"},
        {"a call in a loop's if",
         "vs\nmov r0, v0\ncall 1\nloop i0\nifc:2 r0.x, c0.x\ncall 1\nendif\n"
         "add r0, r0, c2\nendloop\nmov ep0, r0\nend_main\nlabel 1\nmul r0, r0, c1\n"
         "ret\nend"},
        {"a nested call in one branch of the subroutine",
         "vs\nmov r0, v0\ncall 1\nifc:2 r0.x, c0.x\ncall 1\nendif\nmov ep0, r0\n"
         "end_main\nlabel 2\nadd r0, r0, c3\nret\nlabel 1\ncall 2\n"
         "ifc:3 r0.y, c0.y\ncall 2\nendif\nmul r0, r0, c1\nret\nend"},
    };
    for (const IlCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectCallsKeepMeaning(c);
    }
}

// A subroutine called from several places whose expansion copies an input
// into temporaries (op70's) and reads them in the same block: move
// propagation gives the temporaries the input's declaration, an
// instruction of ENTRY, stacked by the subroutine's walk. The reads take
// that declaration in every call; they once went through a phi at the
// subroutine's entry whose source for the other calls was the temporary's
// value there, which nothing wrote.
TEST(SsaMeaning, SubroutineTemporariesCopiedFromAnInputAreReadInEveryCall) {
    const IlCase cases[] = {
        {"two calls",
         "ps\nmov r0, in0\ncall 1\nmov r1, r0\ncall 1\nadd ec0, r0, r1\nend_main\n"
         "label 1\nop70 r0, in0, c1\nret\nend"},
        {"in an if of the subroutine, one call in a loop",
         "ps\nmov r0, in0\ncall 1\nmov r1, r0\nloop i0\ncall 1\nadd r1, r1, r0\nendloop\n"
         "add ec0, r0, r1\nend_main\nlabel 1\nifc:2 in0.x, c0.x\nop70 r0, in0, c1\n"
         "else\nmul r0, in0, c2\nendif\nret\nend"},
        {"a call under a condition, then a call",
         "ps\nmov r0, c3\nifc:3 in0.y, c0.y\ncall 1\nendif\nmov r1, r0\ncall 1\n"
         "add ec0, r0, r1\nend_main\nlabel 1\nop70 r0, in0, c1\nadd r0, r0, c2\nret\nend"},
    };
    for (const IlCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectCallsKeepMeaning(c);
    }
}

// The verifier finds a read whose value does not dominate it, in SSA
// form: a phi source that comes from the other branch (the fault above), a
// read after an if of a value made in one branch, and a read of a value
// the same block makes later. Reads between a subroutine and its callers
// (the entry's phis, the copies at the calls) pass when they are sound.
TEST(SsaVerifier, ReadsOfValuesThatDoNotDominateThemAreFound) {
    const char* const il =
        "vs\nmov r0, v0\ncall 1\nifc:2 r0.x, c0.x\ncall 1\nendif\n"
        "mov ep0, r0\nend_main\nlabel 1\nmul r0, r0, c1\nadd r0, r0, c3\n"
        "ret\nend";
    auto build = [&](SsaBuild& b) {
        b.h.readerOptions.inlineSubroutines = false;
        ASSERT_EQ(b.buildFor(il), 0) << b.h.abortReason;
        ASSERT_EQ(b.run(), 0) << b.h.abortReason;
        std::string messages;
        ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
    };
    // The copy at the call inside the if, and the join's phi.
    auto callInBranch = [](const IrProgram& program) -> IrInstruction* {
        for (IrInstruction* copy : valuetest::instructionsWithOpcode(program, OP_CALL_VALUE)) {
            const Block* call = copy->owner;
            if (call->predecessorCount() == 1 && call->predecessor(0)->predecessorCount() == 1 &&
                call->predecessor(0)->predecessor(0)->isIfHeader())
                return copy;
        }
        return nullptr;
    };
    auto joinPhi = [](const IrProgram& program) -> IrInstruction* {
        for (IrInstruction* phi : valuetest::instructionsWithOpcode(program, OP_PHI))
            if (phi->owner->isIfFooter()) return phi;
        return nullptr;
    };
    {
        SCOPED_TRACE("a phi source from the other branch");
        SsaBuild b;
        build(b);
        IrInstruction* copy = callInBranch(*b.h.program);
        IrInstruction* phi = joinPhi(*b.h.program);
        ASSERT_NE(copy, nullptr) << b.h.dump();
        ASSERT_NE(phi, nullptr) << b.h.dump();
        for (int k = 1; k <= phi->srcCount; ++k) phi->operand(k).definition = copy;
        std::string messages;
        EXPECT_GT(b.h.verify(&messages), 0);
        EXPECT_NE(messages.find("which does not dominate the edge it comes through"),
                  std::string::npos)
            << messages;
    }
    {
        SCOPED_TRACE("a read after the if of a value made in one branch");
        SsaBuild b;
        build(b);
        IrInstruction* copy = callInBranch(*b.h.program);
        ASSERT_NE(copy, nullptr) << b.h.dump();
        IrInstruction* reader = nullptr;
        for (IrInstruction* e : valuetest::instructionsWithOpcode(*b.h.program, OP_EXPORT))
            reader = e;
        ASSERT_NE(reader, nullptr) << b.h.dump();
        reader->operand(1).definition = copy;
        std::string messages;
        EXPECT_GT(b.h.verify(&messages), 0);
        EXPECT_NE(messages.find("which does not dominate the read"), std::string::npos) << messages;
    }
    {
        SCOPED_TRACE("a read of a value the block makes later");
        SsaBuild b;
        build(b);
        const std::vector<IrInstruction*> adds =
            valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V);
        const std::vector<IrInstruction*> muls =
            valuetest::instructionsWithOpcode(*b.h.program, OP_MUL_V);
        ASSERT_EQ(adds.size(), 1u) << b.h.dump();
        ASSERT_EQ(muls.size(), 1u) << b.h.dump();
        ASSERT_EQ(adds[0]->owner, muls[0]->owner) << b.h.dump();
        for (int k = 1; k <= muls[0]->srcCount; ++k)
            if (muls[0]->operand(k).definition != nullptr &&
                !muls[0]->operand(k).definition->isDeclaration())
                muls[0]->operand(k).definition = adds[0];
        std::string messages;
        EXPECT_GT(b.h.verify(&messages), 0);
        EXPECT_NE(messages.find("defined after it in the block"), std::string::npos) << messages;
    }
    {
        // Every call the program reaches hands the subroutine the value
        // the register holds there.
        SCOPED_TRACE("an entry phi without a source for a call");
        SsaBuild b;
        build(b);
        IrInstruction* entryPhi = nullptr;
        for (IrInstruction* phi : valuetest::instructionsWithOpcode(*b.h.program, OP_PHI))
            if (phi->owner->isSubrEntry()) entryPhi = phi;
        ASSERT_NE(entryPhi, nullptr) << b.h.dump();
        ASSERT_EQ(entryPhi->srcCount, 2) << b.h.dump();
        entryPhi->operand(2).definition = nullptr;
        std::string messages;
        EXPECT_GT(b.h.verify(&messages), 0);
        EXPECT_NE(messages.find("has no source for the call in block"), std::string::npos)
            << messages;
    }
}

// Values for every register other than a temporary that a program reads
// or declares: rows of ordinary values, mixed signs, signed zeros and
// denormals. Infinities and NaN are left to the control-flow cases: value
// numbering orders the operands of commutative adds and multiplies, and
// which of two NaNs such an operation answers depends on that order.
struct FftRow {
    float base[4];
};

std::vector<FftRow> fftRows() {
    return {
        {{0.25f, 0.75f, 1.25f, 1.0f}},
        {{-0.5f, 2.0f, -3.0f, 0.5f}},
        {{0.0f, -0.0f, 1.0f, -1.0f}},
        {{structtest::denormal(), 0.25f, -structtest::denormal(), -0.0f}},
    };
}

std::vector<InterpreterResult> runFftRows(FrontEndHarness& h,
                                          const structtest::DeclarationNames& names) {
    std::vector<InterpreterResult> results;
    for (const FftRow& row : fftRows()) {
        IrInterpreter interpreter(h.ctx);
        structtest::giveRowInputs(interpreter, *h.program, names, row.base);
        results.push_back(interpreter.run(*h.program));
    }
    return results;
}

void expectFftMeaningKept(const iltest::FftProgramCase& c,
                          const std::vector<int>& options = structtest::DRIVER_WALK_OPTIONS) {
    SCOPED_TRACE(c.name);
    SsaBuild b;
    ASSERT_EQ(b.buildTokens(c.tokens, options), 0) << c.name << ": " << b.h.abortReason;
    const structtest::DeclarationNames names = structtest::declarationNames(*b.h.program);
    // A row the program cannot run (a condition on a value an evaluation
    // gave none for) has nothing to compare; the first row always runs.
    const std::vector<InterpreterResult> before = runFftRows(b.h, names);
    ASSERT_TRUE(before[0].ok) << c.name << ": " << before[0].error;
    ASSERT_EQ(b.run(), 0) << c.name << ": " << b.h.abortReason;
    std::string messages;
    ASSERT_EQ(b.h.verify(&messages), 0) << c.name << ":\n" << messages << b.h.dump();
    auto compare = [&](const std::vector<InterpreterResult>& after, const char* when) {
        for (size_t row = 0; row < before.size(); ++row) {
            if (!before[row].ok) continue;
            ASSERT_TRUE(after[row].ok) << c.name << " " << when << ": " << after[row].error;
            if (before[row].undefinedReads.empty()) {
                EXPECT_TRUE(after[row].undefinedReads.empty())
                    << c.name << " " << when << ": " << after[row].undefinedReads[0] << "\n"
                    << b.h.dump();
            }
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << c.name << " " << when << " row " << row << ": " << difference << "\n"
                << b.h.dump();
        }
    };
    compare(runFftRows(b.h, names), "in SSA form");
    leaveSsa(*b.h.program, b.h.ctx);
    ASSERT_EQ(b.h.verify(&messages), 0) << c.name << " after leaving SSA:\n" << messages;
    lowerToRegisterForm(*b.h.program);
    compare(runFftRows(b.h, names), "after leaving SSA");
}

TEST(SsaMeaning, DriverVertexProgramsKeepTheirResults) {
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases()) expectFftMeaningKept(c);
    expectFftMeaningKept(iltest::largestVertexProgram());
}

TEST(SsaMeaning, DriverPixelProgramsKeepTheirResults) {
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) expectFftMeaningKept(c);
}

// Phi placement ---------------------------------------------------------------------------

IlRegister* registerOf(SsaBuild& b, uint32_t kind, int32_t number) {
    return b.h.program->registers->find(kind, number, 0);
}

// Registers some block reads before writing them there (a previous-value
// operand reads the register it partially writes).
std::set<const IlRegister*> readBeforeWritten(const Block& b) {
    std::set<const IlRegister*> result;
    std::set<const IlRegister*> written;
    for (IrInstruction* in = b.firstInstruction(); in != b.endMarker();
         in = IrInstruction::fromNode(in->next)) {
        for (int n = 1; n <= in->srcCount; ++n)
            if (const IlRegister* r = in->operand(n).reg; r != nullptr && !written.count(r))
                result.insert(r);
        if (in->dstCount != 0 && in->operand(0).reg != nullptr &&
            (in->flags[0] & INSTR_OUTPUT_WRITE) == 0)
            written.insert(in->operand(0).reg);
    }
    return result;
}

std::set<const IlRegister*> readBeforeWritten(const IrProgram& program) {
    std::set<const IlRegister*> result;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        result.merge(readBeforeWritten(*b));
    return result;
}

// The blocks the register is live into: from the blocks that read it before
// writing it, backwards over predecessor edges through the blocks that do not
// write it at all.
std::set<const Block*> liveInBlocks(const IrProgram& program, const IlRegister& reg) {
    std::set<const Block*> writers;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->dstCount != 0 && in->operand(0).reg == &reg &&
                (in->flags[0] & INSTR_OUTPUT_WRITE) == 0)
                writers.insert(b);
    std::set<const Block*> live;
    std::vector<const Block*> work;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (readBeforeWritten(*b).count(&reg) && live.insert(b).second) work.push_back(b);
    while (!work.empty()) {
        const Block* b = work.back();
        work.pop_back();
        for (uint32_t p = 0; p < b->predecessorCount(); ++p) {
            const Block* before = b->predecessor(p);
            if (before != nullptr && !writers.count(before) && live.insert(before).second)
                work.push_back(before);
        }
    }
    return live;
}

// The iterated dominance frontier of the blocks that define the register.
std::set<const Block*> iteratedFrontier(const IlRegister& reg) {
    std::set<const Block*> result;
    std::vector<const Block*> work;
    for (void* p : *reg.definitions) {
        const auto* d = static_cast<const IrInstruction*>(p);
        if (d->isLive() && d->owner != nullptr) work.push_back(d->owner);
    }
    while (!work.empty()) {
        const Block* b = work.back();
        work.pop_back();
        for (void* f : *b->dominanceFrontier())
            if (result.insert(static_cast<const Block*>(f)).second)
                work.push_back(static_cast<const Block*>(f));
    }
    return result;
}

std::set<const Block*> pendingBlocksOf(const IrProgram& program, const IlRegister* reg) {
    std::set<const Block*> result;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->pendingPhis == nullptr) continue;
        int times = 0;
        for (void* r : *b->pendingPhis) times += r == reg;
        EXPECT_LE(times, 1) << "one phi per register and block";
        if (times != 0) result.insert(b);
    }
    return result;
}

void placeOnly(SsaBuild& b) {
    removeUnreachableBlocks(*b.h.program, b.h.ctx);
    computeDominators(*b.h.program, b.h.ctx);
    placePhis(*b.h.program, b.h.ctx);
}

// Pruned placement: a register some block reads before writing gets a phi on
// the iterated frontier of its definitions; a temporary only where it is
// live on entry (the other kinds keep every frontier phi).
TEST(SsaPhiPlacement, PhisLandOnTheIteratedFrontiersWhereTheRegisterIsLive) {
    for (const IlCase& c : CONTROL_FLOW_CASES) {
        SCOPED_TRACE(c.name);
        SsaBuild b;
        ASSERT_EQ(b.buildFor(c.il), 0) << b.h.abortReason;
        const std::set<const IlRegister*> nonLocal = readBeforeWritten(*b.h.program);
        std::map<const IlRegister*, std::set<const Block*>> live;
        b.h.program->registers->forEachRegister(
            [&](IlRegister* reg) { live[reg] = liveInBlocks(*b.h.program, *reg); });
        placeOnly(b);
        int registersWithPhis = 0;
        b.h.program->registers->forEachRegister([&](IlRegister* reg) {
            std::set<const Block*> expected;
            if (nonLocal.count(reg))
                for (const Block* f : iteratedFrontier(*reg))
                    if (!reg->isTemporary() || live[reg].count(f)) expected.insert(f);
            const std::set<const Block*> actual = pendingBlocksOf(*b.h.program, reg);
            EXPECT_EQ(actual, expected) << RegisterTypeTable::name(reg->type) << reg->number << "\n"
                                        << b.h.dump();
            registersWithPhis += !actual.empty();
        });
        if (std::string(c.name) != "equal computations") {
            EXPECT_GT(registersWithPhis, 0);
        }
    }
}

// A register read inside an if and written again after it before any read
// is dead where the branches meet: no phi there, and none made by the walk.
TEST(SsaPhiPlacement, NoPhiWhereTheRegisterIsDeadOnEntry) {
    const char* il =
        "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nendif\nmov r0, c3\nmov ep0, r0\nend";
    SsaBuild b;
    ASSERT_EQ(b.buildFor(il), 0) << b.h.abortReason;
    placeOnly(b);
    EXPECT_TRUE(pendingBlocksOf(*b.h.program, registerOf(b, REGTYPE_R, 0)).empty()) << b.h.dump();

    SsaBuild walked;
    ASSERT_EQ(walked.buildFor(il), 0) << walked.h.abortReason;
    ASSERT_EQ(walked.run(), 0);
    EXPECT_TRUE(valuetest::instructionsWithOpcode(*walked.h.program, OP_PHI).empty())
        << walked.h.dump();
    EXPECT_EQ(walked.counter(COUNT_PHI_CREATED), 0);
}

Block* blockOfKind(const IrProgram& program, BlockKind kind, int which = 0) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->kind() == kind && which-- == 0) return b;
    return nullptr;
}

// An if-diamond: the register written in both branches and read after the
// if gets one phi at the footer; the register written in one branch and
// never read before a write gets none.
TEST(SsaPhiPlacement, DiamondAndLoop) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmov r0, v0\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\nmov r2, c2\n"
                         "mul r0, r2, c3\nendif\nmov ep0, r0\nend"),
              0);
    placeOnly(b);
    const Block* footer = blockOfKind(*b.h.program, BLOCK_IF_FOOTER);
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(pendingBlocksOf(*b.h.program, registerOf(b, REGTYPE_R, 0)),
              std::set<const Block*>{footer});
    EXPECT_TRUE(pendingBlocksOf(*b.h.program, registerOf(b, REGTYPE_R, 2)).empty());

    SsaBuild loop;
    ASSERT_EQ(loop.buildFor("vs\nmov r0, v0\nloop i0\nmov r1, c1\nadd r0, r0, r1\nendloop\n"
                            "mov ep0, r0\nend"),
              0);
    placeOnly(loop);
    const Block* header = blockOfKind(*loop.h.program, BLOCK_LOOP_HEADER);
    EXPECT_EQ(pendingBlocksOf(*loop.h.program, registerOf(loop, REGTYPE_R, 0)),
              std::set<const Block*>{header});
    // r1 is written before every read: no phi, not even at the loop header.
    EXPECT_TRUE(pendingBlocksOf(*loop.h.program, registerOf(loop, REGTYPE_R, 1)).empty());

    // The walk makes the phis with one source per predecessor, in order.
    SsaBuild walked;
    ASSERT_EQ(walked.buildFor("vs\nmov r0, v0\nloop i0\nmov r1, c1\nadd r0, r0, r1\nendloop\n"
                              "mov ep0, r0\nend"),
              0);
    ASSERT_EQ(walked.run(), 0);
    header = blockOfKind(*walked.h.program, BLOCK_LOOP_HEADER);
    const std::vector<IrInstruction*> phis =
        valuetest::instructionsWithOpcode(*walked.h.program, OP_PHI);
    ASSERT_EQ(phis.size(), 1u) << walked.h.dump();
    EXPECT_EQ(phis[0]->owner, header);
    ASSERT_EQ(phis[0]->srcCount, 2);
    EXPECT_EQ(phis[0]->operand(1).definition->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(phis[0]->operand(2).definition->opcode(), static_cast<uint32_t>(OP_ADD_V));
    EXPECT_NE(header->flags & BLOCK_FLAG_PHIS_CREATED, 0u);
    EXPECT_GE(walked.counter(COUNT_PHI_CREATED), 1);
}

// The walk's steps ------------------------------------------------------------------------

// Linked SSA form: every source of a live instruction names a live
// definition, the IL registers are gone, and the program carries 0x2, 0x4
// and 0x8.
void expectLinkedForm(const IrProgram& program) {
    EXPECT_EQ(program.flags & (PROGRAM_SSA | PROGRAM_LINKED | PROGRAM_REGISTERS_RELEASED),
              PROGRAM_SSA | PROGRAM_LINKED | PROGRAM_REGISTERS_RELEASED);
    EXPECT_EQ(program.registers->registerCount(), 0u);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            EXPECT_FALSE(in->attachedValues.any());
            if (in->dstCount != 0) {
                EXPECT_EQ(in->operand(0).reg, nullptr);
            }
            for (int n = 1; n <= in->srcCount; ++n) {
                const IrOperand& op = in->operand(n);
                EXPECT_EQ(op.reg, nullptr);
                if (op.definition != nullptr) {
                    EXPECT_TRUE(op.definition->isLive());
                    EXPECT_EQ(op.kind, REGISTER_TYPE_NONE);
                }
            }
            // A plain general-register result is named by its instruction.
            if (in->hasRegisterResult() && (in->flags[0] & INSTR_FIXED_POSITION) == 0) {
                EXPECT_EQ(in->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
                EXPECT_EQ(in->operand(0).number, in->id);
            }
        }
}

TEST(SsaWalk, MovesArePropagatedIntoTheirReaders) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmul r0, v0, c1\nmov r1, r0\nmov r2, r1\nadd ep0, r2, c2\nend"), 0);
    ASSERT_EQ(b.run(), 0);
    expectLinkedForm(*b.h.program);
    // r1 and r2 were moves of a register: the sum reads the product itself.
    const std::vector<IrInstruction*> sums =
        valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V);
    ASSERT_EQ(sums.size(), 1u);
    const bool readsProduct = sums[0]->operand(1).definition->opcode() == OP_MUL_V ||
                              sums[0]->operand(2).definition->opcode() == OP_MUL_V;
    EXPECT_TRUE(readsProduct) << b.h.dump();
    EXPECT_EQ(b.counter(COUNT_MOVE_PROPAGATED), 2);
    EXPECT_EQ(valuetest::instructionsWithOpcode(*b.h.program, OP_MOV).size(), 0u) << b.h.dump();

    // Options 7 and 9 off: every move stays.
    SsaBuild off;
    ASSERT_EQ(off.buildFor("vs\nmul r0, v0, c1\nmov r1, r0\nmov r2, r1\nadd ep0, r2, c2\nend", {}),
              0);
    ASSERT_EQ(off.run(), 0);
    EXPECT_EQ(off.counter(COUNT_MOVE_PROPAGATED), 0);
    EXPECT_EQ(valuetest::instructionsWithOpcode(*off.h.program, OP_MOV).size(), 2u);
}

// A move from a constant is folded into its reader, modifiers combined: the
// outer abs makes the inner negate irrelevant, an outer negate still
// applies after it.
TEST(SsaWalk, SourceMovesFoldWithTheirModifiers) {
    const IlCase cases[] = {
        {"negated constant", "vs\nmov r1, -c1\nadd ep0, r1, v0\nend"},
        {"negated then negated", "vs\nmov r1, -c1\nadd ep0, -r1, v0\nend"},
        {"abs of a negated constant", "vs\nmov r1, -c1\nadd ep0, r1_abs, v0\nend"},
        {"negated abs of a negated constant", "vs\nmov r1, -c1\nadd ep0, -r1_abs, v0\nend"},
        {"negated abs of an abs", "vs\nmov r1, c2_abs\nadd ep0, -r1, v0\nend"},
        {"swizzles compose", "vs\nmov r1, c1.wzyx\nmul ep0, r1.yxzw, v0\nend"},
    };
    for (const IlCase& c : cases) {
        SCOPED_TRACE(c.name);
        SsaBuild b;
        ASSERT_EQ(b.buildFor(c.il, {8, 9}), 0) << b.h.abortReason;
        expectMeaningKept(b, c.name);
    }
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmov r1, -c1.wzyx\nadd ep0, -r1_abs, v0\nend", {8, 9}), 0);
    ASSERT_EQ(b.run(), 0);
    EXPECT_EQ(b.counter(COUNT_SOURCE_MOVE_FOLDED), 1);
    const std::vector<IrInstruction*> adds =
        valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    int n = 0;
    for (int k = 1; k <= 2; ++k)
        if (adds[0]->operand(k).definition != nullptr &&
            adds[0]->operand(k).definition->opcode() == OP_LITERAL)
            n = k;
    ASSERT_NE(n, 0) << b.h.dump();
    EXPECT_TRUE(adds[0]->isSourceAbsolute(n));
    EXPECT_TRUE(adds[0]->isSourceNegated(n));
    EXPECT_EQ(adds[0]->operand(n).selector, makeSelector(3, 2, 1, 0));
}

// A phi whose incoming values are one definition goes, and its register
// takes that definition.
TEST(SsaWalk, PhisOfOneDefinitionDisappear) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmul r0, v0, c1\nifc:2 v0.x, c0.x\nmov r0, r0\nendif\n"
                         "add ep0, r0, c2\nend"),
              0);
    ASSERT_EQ(b.run(), 0);
    EXPECT_EQ(countPhis(*b.h.program), 0) << b.h.dump();
    EXPECT_EQ(b.counter(COUNT_VALUE_REPLACED_PHI), 1);
    const std::vector<IrInstruction*> adds =
        valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    const bool readsProduct = adds[0]->operand(1).definition->opcode() == OP_MUL_V ||
                              adds[0]->operand(2).definition->opcode() == OP_MUL_V;
    EXPECT_TRUE(readsProduct) << b.h.dump();
}

// Equal computations in dominating blocks are numbered alike: the later
// one goes and its readers read the earlier one.
TEST(SsaWalk, EqualComputationsAreReplaced) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\ndcl_input v0\nadd r1, c0, c1\nifc:2 v0.x, c0.x\nadd r2, c1, c0\n"
                         "else\nmov r2, c3\nendif\nadd r3, c0, c1\nmul ep0, r2, r3\nend"),
              0);
    expectMeaningKept(b, "equal computations");
    EXPECT_EQ(b.counter(COUNT_VALUE_REPLACED_INSTRUCTION), 2);
}

TEST(SsaWalk, LoopInvariantsMoveOutOfTheirLoop) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmov r0, v0\nloop i0\nmul r1, c1, c2\nadd r0, r0, r1\nendloop\n"
                         "mov ep0, r0\nend"),
              0);
    ASSERT_EQ(b.run(), 0);
    EXPECT_EQ(b.counter(COUNT_LOOP_INVARIANT_HOISTED), 1);
    const std::vector<IrInstruction*> products =
        valuetest::instructionsWithOpcode(*b.h.program, OP_MUL_V);
    const std::vector<IrInstruction*> sums =
        valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V);
    ASSERT_EQ(products.size(), 1u);
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(products[0]->owner->loopDepth, 0) << b.h.dump();
    // The sum reads the loop's phi: it stays in the loop.
    EXPECT_EQ(sums[0]->owner->loopDepth, 1) << b.h.dump();

    // Option 20 off: nothing moves.
    SsaBuild off;
    ASSERT_EQ(off.buildFor("vs\nmov r0, v0\nloop i0\nmul r1, c1, c2\nadd r0, r0, r1\nendloop\n"
                           "mov ep0, r0\nend",
                           {7, 8, 9, 11}),
              0);
    ASSERT_EQ(off.run(), 0);
    EXPECT_EQ(off.counter(COUNT_LOOP_INVARIANT_HOISTED), 0);
    EXPECT_EQ(valuetest::instructionsWithOpcode(*off.h.program, OP_MUL_V)[0]->owner->loopDepth, 1);
}

// Block levels stop at 0, so below four nested ifs a footer whose arms both
// end at level 0 stands one level above its own if: hoisting moves a
// computation of that footer up to the block that defines its sources,
// in a program without loops too. The meaning stays.
TEST(SsaWalk, HoistingClimbsOutOfDeepIfFooters) {
    std::string il = "vs\nmov r0, v0\n";
    for (int depth = 0; depth < 4; ++depth) il += "ifc:2 v0.x, c0.x\n";
    il +=
        "mul r1, r0, c1\nifc:3 v0.y, c0.y\nmov r2, c2\nelse\nmov r2, c3\nendif\n"
        "add r3, r1, r1\nmul r0, r2, r3\n";
    for (int depth = 0; depth < 4; ++depth) il += "endif\n";
    il += "mov ep0, r0\nend";
    SsaBuild b;
    ASSERT_EQ(b.buildFor(il.c_str()), 0);
    expectMeaningKept(b, "deep if footer");
    EXPECT_EQ(b.counter(COUNT_LOOP_INVARIANT_HOISTED), 1) << b.h.dump();
}

// An if whose outcome the simplifier decided is folded during the walk: the
// taken branch takes the if's place, and the program computes what the
// taken branch alone computes.
TEST(SsaWalk, KnownIfsAreFolded) {
    const char* withIf =
        "vs\nmov r0, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c2\nmul r0, r0, v0\n"
        "else\nmul r0, r0, c3\nendif\nmov ep0, r0\nend";
    const char* thenOnly = "vs\nmov r0, c1\nadd r0, r0, c2\nmul r0, r0, v0\nmov ep0, r0\nend";
    const char* elseOnly = "vs\nmov r0, c1\nmul r0, r0, c3\nmov ep0, r0\nend";
    for (int outcome : {1, 2}) {
        SCOPED_TRACE(outcome);
        SsaBuild b;
        ASSERT_EQ(b.buildFor(withIf), 0);
        auto* header = static_cast<IfHeaderBlock*>(blockOfKind(*b.h.program, BLOCK_IF_HEADER));
        ASSERT_NE(header, nullptr);
        header->knownOutcome = static_cast<uint8_t>(outcome);
        ASSERT_EQ(b.run(), 0);
        std::string messages;
        ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
        EXPECT_EQ(b.counter(COUNT_KNOWN_IF_FOLDED), 1);
        EXPECT_EQ(blockOfKind(*b.h.program, BLOCK_IF_HEADER), nullptr) << b.h.dump();
        EXPECT_EQ(blockOfKind(*b.h.program, BLOCK_IF_FOOTER), nullptr) << b.h.dump();
        EXPECT_EQ(valuetest::instructionsWithOpcode(*b.h.program, OP_IF).size(), 0u);
        EXPECT_EQ(countPhis(*b.h.program), 0) << b.h.dump();
        SsaBuild straight;
        ASSERT_EQ(straight.buildFor(outcome == 1 ? thenOnly : elseOnly), 0);
        expectSame(runTable(straight.h), runTable(b.h), "folded if", b.h.dump());
    }
    // Without option 17 the if stays.
    SsaBuild off;
    ASSERT_EQ(off.buildFor(withIf, {7, 8, 9, 11, 20}), 0);
    static_cast<IfHeaderBlock*>(blockOfKind(*off.h.program, BLOCK_IF_HEADER))->knownOutcome = 1;
    ASSERT_EQ(off.run(), 0);
    EXPECT_EQ(off.counter(COUNT_KNOWN_IF_FOLDED), 0);
    EXPECT_NE(blockOfKind(*off.h.program, BLOCK_IF_HEADER), nullptr);
}

// After the walk the hoisting climbs the dominator tree: the tree built
// before the walk where the walk left the flow graph as it was, a new one
// where it folded an if. Either way every block's immediate dominator,
// dominator children, frontier and depth-first numbers must be those a
// fresh computation gives for the program as it ends up.
TEST(SsaWalk, DominatorTreeAfterTheWalkIsTheGraphsOwn) {
    struct Case {
        const char* program;
        int outcome;  // decided outcome of the first if; 0 for none
    };
    const Case cases[] = {
        {"vs\nmov r0, v0\nloop i0\nmul r1, c1, c2\nif v0\nadd r0, r0, r1\nelse\n"
         "mul r0, r0, r1\nendif\nendloop\nmov ep0, r0\nend",
         0},
        {"vs\nmov r0, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c2\nloop i0\nmul r0, r0, c4\n"
         "endloop\nelse\nmul r0, r0, c3\nendif\nmov ep0, r0\nend",
         1},
        {"vs\nmov r0, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c2\nelse\nloop i0\n"
         "mul r0, r0, c3\nendloop\nendif\nmov ep0, r0\nend",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        SsaBuild b;
        ASSERT_EQ(b.buildFor(c.program), 0);
        if (c.outcome != 0) {
            auto* header = static_cast<IfHeaderBlock*>(blockOfKind(*b.h.program, BLOCK_IF_HEADER));
            ASSERT_NE(header, nullptr);
            header->knownOutcome = static_cast<uint8_t>(c.outcome);
        }
        ASSERT_EQ(b.run(), 0);
        EXPECT_EQ(b.counter(COUNT_KNOWN_IF_FOLDED), c.outcome != 0 ? 1 : 0);
        std::string messages;
        ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
        struct Kept {
            Block* immediateDominator;
            std::vector<void*> children;
            std::vector<void*> frontier;
            int32_t dfs0, dfs1;
        };
        auto keptOf = [](Block* block) {
            const IrPtrVector* children = block->dominatorChildren();
            const IrPtrVector* frontier = block->dominanceFrontier();
            return Kept{block->immediateDominator,
                        std::vector<void*>(children->begin(), children->end()),
                        std::vector<void*>(frontier->begin(), frontier->end()), block->dfsNumber[0],
                        block->dfsNumber[1]};
        };
        std::vector<Kept> after;
        for (Block* block = b.h.program->firstBlock(); block != nullptr;
             block = b.h.program->nextBlock(block))
            after.push_back(keptOf(block));
        computeDominators(*b.h.program, b.h.ctx);
        size_t i = 0;
        for (Block* block = b.h.program->firstBlock(); block != nullptr;
             block = b.h.program->nextBlock(block), ++i) {
            const Kept fresh = keptOf(block);
            ASSERT_LT(i, after.size());
            EXPECT_EQ(after[i].immediateDominator, fresh.immediateDominator)
                << "block " << block->id;
            EXPECT_EQ(after[i].children, fresh.children) << "block " << block->id;
            EXPECT_EQ(after[i].frontier, fresh.frontier) << "block " << block->id;
            EXPECT_EQ(after[i].dfs0, fresh.dfs0) << "block " << block->id;
            EXPECT_EQ(after[i].dfs1, fresh.dfs1) << "block " << block->id;
        }
        EXPECT_EQ(i, after.size());
    }
}

// A continue in the else-arm of an if inside a loop, behind an inner if
// that is decided against it. The loop footer is dominated by the outer
// if's header until the continue goes; then the join of the outer if is
// its only way in. The walk must number the footer after that join fills
// its phis, or the loop header's back edge takes the values from before
// the if (r0 never changed from one pass to the next).
TEST(SsaWalk, LoopFooterLeftWithoutItsContinueKeepsTheBackEdgeValues) {
    const char* withContinue =
        "vs\nmov r0, v0\nloop i0\nif v0\nadd r0, r0.yzwx, c1\nelse\n"
        "ifc:0 v0.y, c0.y\ncontinue\nendif\nendif\nendloop\nadd ep0, v0, r0\nend";
    const char* withoutContinue =
        "vs\nmov r0, v0\nloop i0\nif v0\nadd r0, r0.yzwx, c1\nendif\nendloop\n"
        "add ep0, v0, r0\nend";
    SsaBuild b;
    ASSERT_EQ(b.buildFor(withContinue), 0) << b.h.abortReason;
    IfHeaderBlock* inner = nullptr;
    for (Block* k = b.h.program->firstBlock(); k != nullptr; k = b.h.program->nextBlock(k))
        if (k->isIfHeader() && static_cast<IfHeaderBlock*>(k)->enclosingIf != nullptr)
            inner = static_cast<IfHeaderBlock*>(k);
    ASSERT_NE(inner, nullptr) << b.h.dump();
    inner->knownOutcome = 2;
    const std::string original = b.h.dump();
    ASSERT_EQ(b.run(), 0) << b.h.abortReason;
    std::string messages;
    ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
    EXPECT_EQ(b.counter(COUNT_KNOWN_IF_FOLDED), 1);
    EXPECT_EQ(blockOfKind(*b.h.program, BLOCK_CONTINUE), nullptr) << b.h.dump();
    SsaBuild straight;
    ASSERT_EQ(straight.buildFor(withoutContinue), 0);
    expectSame(runTable(straight.h), runTable(b.h), "folded continue",
               original + "became\n" + b.h.dump());
}

// Blocks that nothing reaches go, sweep after sweep; IF_FOOTER and
// LOOP_FOOTER blocks stay even without predecessors; an output of a deleted
// block leaves the output list.
TEST(SsaWalk, UnreachableBlocksGo) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmov r0, v0\nmov ep0, r0\nend"), 0);
    IrProgram& program = *b.h.program;
    Block* orphan = Block::create(b.h.ctx);
    Block* next = Block::create(b.h.ctx);
    Block* footer = blockOfKind(program, BLOCK_EXIT);
    program.insertBlockBefore(footer, orphan);
    program.insertBlockBefore(footer, next);
    orphan->addEdge(next);
    next->addEdge(program.exit);
    IrInstruction* output = orphan->appendInstruction(IrInstruction::create(OP_MOV, b.h.ctx));
    program.addOutputInstruction(output);
    auto* lonelyFooter = IfHeaderBlock::create(nullptr, nullptr, nullptr, b.h.ctx)->footer;
    program.insertBlockBefore(footer, lonelyFooter);
    const uint32_t exitPredecessors = program.exit->predecessorCount();
    EXPECT_EQ(removeUnreachableBlocks(program, b.h.ctx), 2);
    EXPECT_EQ(b.counter(COUNT_UNREACHABLE_BLOCK_REMOVED), 2);
    EXPECT_EQ(program.exit->predecessorCount(), exitPredecessors - 1);
    EXPECT_FALSE(program.outputList->contains(output));
    bool footerKept = false;
    for (Block* k = program.firstBlock(); k != nullptr; k = program.nextBlock(k)) {
        EXPECT_NE(k, orphan);
        EXPECT_NE(k, next);
        footerKept = footerKept || k == lonelyFooter;
    }
    EXPECT_TRUE(footerKept);
}

// A subroutine called twice stays one (the build inlines single calls); the
// walk goes through its body once per call, each time with that call's
// values: its entry's phi takes one source per call.
TEST(SsaWalk, SubroutinesAreWalkedOncePerCall) {
    SsaBuild b;
    b.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(b.buildFor("vs\nmul r0, v0, c2\ncall 1\nmov r1, r0\nmul r0, r1, c3\ncall 1\n"
                         "add ep0, r0, r1\nend_main\nlabel 1\nadd r0, r0, c1\nret\nend"),
              0)
        << b.h.abortReason;
    ASSERT_EQ(structtest::countKind(*b.h.program, BLOCK_CALL), 2) << b.h.dump();
    ASSERT_EQ(b.run(), 0) << b.h.abortReason;
    std::string messages;
    EXPECT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
    expectLinkedForm(*b.h.program);
    const Block* entry = blockOfKind(*b.h.program, BLOCK_SUBR_ENTRY);
    ASSERT_NE(entry, nullptr);
    std::vector<IrInstruction*> entryPhis;
    for (IrInstruction* in = entry->firstInstruction(); in != entry->endMarker();
         in = IrInstruction::fromNode(in->next))
        if (in->isPhi()) entryPhis.push_back(in);
    ASSERT_EQ(entryPhis.size(), 1u) << b.h.dump();
    ASSERT_EQ(entryPhis[0]->srcCount, 2);
    // Call 1 brings the first product, call 2 the second.
    const IrInstruction* first = entryPhis[0]->operand(1).definition;
    const IrInstruction* second = entryPhis[0]->operand(2).definition;
    ASSERT_NE(first, nullptr) << b.h.dump();
    ASSERT_NE(second, nullptr) << b.h.dump();
    EXPECT_EQ(first->opcode(), static_cast<uint32_t>(OP_MUL_V)) << b.h.dump();
    EXPECT_EQ(second->opcode(), static_cast<uint32_t>(OP_MUL_V)) << b.h.dump();
    EXPECT_NE(first, second);
    // Every source of every live instruction but the unwritten input is
    // linked.
    for (Block* k = b.h.program->firstBlock(); k != nullptr; k = b.h.program->nextBlock(k))
        for (IrInstruction* in = k->firstInstruction(); in != k->endMarker();
             in = IrInstruction::fromNode(in->next))
            for (int n = 1; n <= in->srcCount; ++n)
                if (in->operand(n).kind != REGTYPE_V) {
                    EXPECT_NE(in->operand(n).definition, nullptr) << "%" << in->id << "\n"
                                                                  << b.h.dump();
                }
}

// A sampling instruction whose gradients are the screen-space derivatives
// of the very coordinate components it samples with becomes the
// implicit-gradient fetch; a gradient scaled by a constant keeps it.
class GradientFetch {
public:
    // The pixel program: r0 = in0; the fetch reads r0 with the x gradient
    // `dx` and the y gradient `dy` of r0 (or of `scaled` when asked), and
    // its result is exported.
    explicit GradientFetch(uint32_t fetchOpcode, bool scaleX = false, uint32_t textureKind = 2) {
        ok = b.buildFor("ps\nmov r0, in0\nmov r1, r0\nmov ec0, r1\nend") == 0;
        if (!ok) return;
        IrProgram& program = *b.h.program;
        IrContext& ctx = b.h.ctx;
        RegisterTable& table = *program.registers;
        IlRegister* coordinate = table.findOrCreate(REGTYPE_R, 0, 0);
        IlRegister* scaled = table.findOrCreate(REGTYPE_R, 20, 0);
        IlRegister* dx = table.findOrCreate(REGTYPE_R, 21, 0);
        IlRegister* dy = table.findOrCreate(REGTYPE_R, 22, 0);
        IlRegister* extra = table.findOrCreate(REGTYPE_R, 23, 0);
        IlRegister* result = table.findOrCreate(REGTYPE_R, 24, 0);
        IrInstruction* copy = nullptr;  // mov r1, r0
        for (IrInstruction* in : valuetest::instructionsWithOpcode(program, OP_MOV))
            if (in->operand(0).reg == table.find(REGTYPE_R, 1, 0)) copy = in;
        if (copy == nullptr) {
            ok = false;
            return;
        }
        Block* block = copy->owner;
        auto place = [&](IrInstruction* in) {
            block->insertInstructionBefore(copy, in);
            in->operand(0).reg->addDefinition(in);
            for (int n = 1; n <= in->srcCount; ++n)
                if (in->operand(n).reg != nullptr) in->operand(n).reg->addUse(n + 1, in);
            return in;
        };
        place(IrInstruction::createWithRegisters2(OP_MUL_V, scaled, WRITE_MASK_ALL, coordinate,
                                                  SWIZZLE_IDENTITY, coordinate, SWIZZLE_IDENTITY,
                                                  ctx));
        place(IrInstruction::createWithRegisters1(
            OP_153, dx, WRITE_MASK_ALL, scaleX ? scaled : coordinate, SWIZZLE_IDENTITY, ctx));
        place(IrInstruction::createWithRegisters1(OP_155, dy, WRITE_MASK_ALL, coordinate,
                                                  SWIZZLE_IDENTITY, ctx));
        place(IrInstruction::createWithRegisters1(OP_MOV, extra, WRITE_MASK_ALL, coordinate,
                                                  SWIZZLE_XXXX, ctx));
        fetch = IrInstruction::createWithRegisters3(fetchOpcode, result, WRITE_MASK_ALL, coordinate,
                                                    SWIZZLE_IDENTITY, dx, SWIZZLE_IDENTITY, dy,
                                                    SWIZZLE_IDENTITY, ctx);
        for (int n = 4; n <= fetch->srcCount; ++n) {
            fetch->bindOperandRegister(n, extra);
            fetch->operand(n).selector = SWIZZLE_XXXX;
        }
        fetch->perChannel[1] = 0;
        program.inputRecords[0].words[0] = textureKind;
        place(fetch);
        copy->bindOperandRegister(1, result);
        result->addUse(2, copy);
        extraSource = fetch->srcCount == 4;
    }
    SsaBuild b;
    IrInstruction* fetch = nullptr;
    bool ok = false;
    bool extraSource = false;
};

TEST(SsaWalk, GradientsOfTheCoordinateAreDropped) {
    for (uint32_t opcode : {uint32_t{OP_SAMPLE_117}, uint32_t{OP_283}, uint32_t{OP_298}}) {
        SCOPED_TRACE(opcode);
        GradientFetch g(opcode);
        ASSERT_TRUE(g.ok) << g.b.h.dump();
        const int sources = g.fetch->srcCount;
        ASSERT_EQ(g.b.run(), 0) << g.b.h.abortReason;
        std::string messages;
        EXPECT_EQ(g.b.h.verify(&messages), 0) << messages << g.b.h.dump();
        EXPECT_EQ(g.fetch->opcode(), gradientFreeFetchOpcode(opcode)) << g.b.h.dump();
        EXPECT_EQ(g.fetch->srcCount, g.extraSource ? 2 : 1) << sources;
        EXPECT_EQ(g.b.counter(COUNT_GRADIENT_FETCH_SIMPLIFIED), 1);
        if (g.extraSource) {
            // The trailing source moves into source 2.
            ASSERT_NE(g.fetch->operand(2).definition, nullptr);
            EXPECT_EQ(g.fetch->operand(2).selector, SWIZZLE_XXXX);
        }
    }
    // A scaled gradient, a texture kind the test does not cover, and a
    // fetch with two trailing sources (which the drop would lose) keep
    // their gradients.
    for (auto [opcode, scale, kind] : {std::tuple{uint32_t{OP_SAMPLE_117}, true, 2u},
                                       std::tuple{uint32_t{OP_SAMPLE_117}, false, 0u},
                                       std::tuple{uint32_t{OP_313}, false, 2u}}) {
        GradientFetch g(opcode, scale, kind);
        ASSERT_TRUE(g.ok);
        const int sources = g.fetch->srcCount;
        ASSERT_EQ(g.b.run(), 0);
        EXPECT_EQ(g.fetch->opcode(), opcode) << g.b.h.dump();
        EXPECT_EQ(g.fetch->srcCount, sources);
        EXPECT_EQ(g.b.counter(COUNT_GRADIENT_FETCH_SIMPLIFIED), 0);
    }
}

// Runs of a pixel program reading in0-in2 on rows of ordinary values,
// signed zeros, infinities, NaN and denormals (in1.x against in0.x decides
// the kill tests' ifs).
// The SSA passes rename pinned declarations: `names` maps each to the
// input register it declares.
std::vector<InterpreterResult> runKillRows(FrontEndHarness& h,
                                           const structtest::DeclarationNames& names) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float rows[][2] = {{1.0f, 0.5f}, {0.5f, 1.0f},  {-0.0f, 0.0f}, {0.0f, -0.0f},
                             {nan, 1.0f},  {1.0f, nan},   {inf, inf},    {-inf, 2.0f},
                             {tiny, 0.0f}, {-tiny, 0.0f}, {0.0f, tiny},  {2.0f, 2.0f}};
    std::vector<InterpreterResult> results;
    for (const auto& row : rows) {
        IrInterpreter interpreter(h.ctx);
        const float in0[4] = {row[0], 1.0f, -0.0f, inf};
        const float in1[4] = {row[1], 2.0f, nan, tiny};
        const float in2[4] = {3.0f, -tiny, 0.0f, -inf};
        for (int32_t n = 0; n < 3; ++n) {
            const float* v = n == 0 ? in0 : n == 1 ? in1 : in2;
            const uint32_t words[4] = {structtest::bits(v[0]), structtest::bits(v[1]),
                                       structtest::bits(v[2]), structtest::bits(v[3])};
            interpreter.setInput(REGTYPE_IN, n, words);
            for (const auto& [declaration, name] : names)
                if (declaration->isLive() && name == std::make_pair(uint32_t{REGTYPE_IN}, n))
                    interpreter.setInput(declaration->operand(0).kind,
                                         declaration->operand(0).number, words);
        }
        results.push_back(interpreter.run(*h.program));
    }
    return results;
}

// A kill that always fires (opcode 222 on two different literals) inside
// an if is the if's condition: it moves in front of the if as a kill on the
// condition's operand against 0.0, its opcode chosen by the condition's
// compare kind (inverted in the else branch).
TEST(SsaWalk, UnconditionalKillsInAnIfBecomeKillsOnTheCondition) {
    for (bool inElse : {false, true}) {
        SCOPED_TRACE(inElse);
        SsaBuild b;
        ASSERT_EQ(b.buildFor("ps\nmov r0, in0\nifc:2 r0.x, in1.x\nmov r1, in1\nelse\nmov r1, in2\n"
                             "endif\nmov ec0, r1\nend"),
                  0)
            << b.h.abortReason;
        IrContext& ctx = b.h.ctx;
        auto* header = static_cast<IfHeaderBlock*>(blockOfKind(*b.h.program, BLOCK_IF_HEADER));
        ASSERT_NE(header, nullptr);
        IrInstruction* condition = header->condition;
        ASSERT_EQ(condition->category(), 8u);
        const uint32_t kind = condition->perChannel[0];
        Block* branch = header->successor(inElse ? 1 : 0);
        IrInstruction* kill = IrInstruction::create(OP_222, ctx);
        kill->operand(0).kind = REGTYPE_KN;
        kill->operand(0).number = 0;
        static constexpr float ONE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        static constexpr float TWO[4] = {2.0f, 2.0f, 2.0f, 2.0f};
        setFloatLiteralOperand(*kill, ctx, 1, ONE);
        setFloatLiteralOperand(*kill, ctx, 2, TWO);
        branch->appendInstruction(kill);
        b.h.program->addOutputInstruction(kill);
        const structtest::DeclarationNames names = structtest::declarationNames(*b.h.program);
        const std::vector<InterpreterResult> before = runKillRows(b.h, names);
        ASSERT_EQ(b.run(), 0) << b.h.abortReason;
        std::string messages;
        EXPECT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
        const uint32_t taken = inElse ? inverseCompareKind(kind) : kind;
        const uint32_t expected[8] = {OP_KILLE_V, OP_KILLNE_V, OP_KILLGT_V, OP_KILLGTE_V,
                                      0,          0,           OP_221,      OP_222};
        ASSERT_LT(taken, 8u);
        if (expected[taken] == 0) {
            EXPECT_EQ(kill->owner, branch) << "kinds 4 and 5 have no kill";
            continue;
        }
        EXPECT_EQ(kill->opcode(), expected[taken]) << b.h.dump();
        EXPECT_EQ(kill->owner, header->predecessor(0)) << b.h.dump();
        EXPECT_EQ(kill->operand(1).definition, condition->operand(1).definition);
        ASSERT_NE(kill->operand(2).definition, nullptr);
        uint32_t word = 1;
        EXPECT_TRUE(readLiteralComponent(kill->operand(2).definition,
                                         selectorByte(kill->operand(2).selector, 0), &word));
        EXPECT_EQ(word, 0u);
        EXPECT_TRUE(b.h.program->outputList->contains(kill));
        // The hoisted kill fires exactly where the kill in the branch did.
        const std::vector<InterpreterResult> after = runKillRows(b.h, names);
        int killed = 0;
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(before[row].ok) << before[row].error;
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << b.h.dump();
            EXPECT_EQ(before[row].killed, after[row].killed) << "row " << row << "\n" << b.h.dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference)) << difference;
            killed += before[row].killed ? 1 : 0;
        }
        EXPECT_GT(killed, 0);
        EXPECT_LT(killed, static_cast<int>(before.size()));
    }
}

// Which registers need phis: those some block reads before writing them
// (the program's set, by register index), MEM while memory is read before
// written, and the kinds SMB, SR, LDS and GDS always.
TEST(SsaPredicates, RegistersThatNeedPhis) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmov ep0, v0\nend"), 0);
    IrProgram& program = *b.h.program;
    RegisterTable& table = *program.registers;
    IlRegister* read = table.findOrCreate(REGTYPE_R, 40, 0);
    IlRegister* local = table.findOrCreate(REGTYPE_R, 41, 0);
    IlRegister* memory = table.findOrCreate(REGTYPE_MEM, 0, 0);
    IlRegister* sr = table.findOrCreate(REGTYPE_SR, 0, 0);
    const uint32_t bits = static_cast<uint32_t>(b.h.ctx.registerCounter);
    program.readBeforeWrite =
        BitVector::initIn(b.h.ctx.alloc(IR_POOL_PROGRAM, BitVector::bytesFor(bits)), bits);
    program.readBeforeWrite->set(static_cast<uint32_t>(read->id));
    EXPECT_TRUE(needsPhis(program, *read));
    EXPECT_FALSE(needsPhis(program, *local));
    EXPECT_FALSE(needsPhis(program, *memory));
    program.memReadBeforeWrite = 1;
    EXPECT_TRUE(needsPhis(program, *memory));
    EXPECT_TRUE(needsPhis(program, *sr));
    // Phi placement uses the set and leaves it cleared: SSA form makes it
    // stale.
    placeOnly(b);
    EXPECT_FALSE(program.readBeforeWrite->test(static_cast<uint32_t>(read->id)));
}

// Stands in for the simplifier's replaceWithKnownConstant: the move reads a
// float literal that holds the constant.
IrInstruction* moveOfLiteral(ValueRecord* record, const uint32_t bits[4], IrContext& ctx) {
    IrInstruction* in = record->instruction;
    float values[4];
    std::memcpy(values, bits, sizeof values);
    in->operand(1).definition = nullptr;
    setFloatLiteralOperand(*in, ctx, 1, values);
    if (in->operand(1).definition == nullptr && in->operand(1).reg != nullptr)
        in->operand(1).definition = in->operand(1).reg->declaration;
    return in;
}

// A constant that enters a loop through a header phi is written into the
// phi's register in front of the loop, one component at a time, each write
// keeping the others (a previous-value operand); the program computes what
// it computed.
TEST(SsaWalk, ConstantsEnteringALoopAreWrittenInFrontOfIt) {
    const char* il =
        "vs\ndef c5, 1.0, 2.0, -0.0, 4.0\nmov r0, c5\nloop i0\nadd r0, r0, c1\n"
        "endloop\nmov ep0, r0\nend";
    SsaHooks hooks;
    hooks.replaceWithKnownConstant = &moveOfLiteral;
    SsaBuild meaning;
    ASSERT_EQ(meaning.buildFor(il), 0);
    expectMeaningKept(meaning, "constant into a loop", &hooks);

    SsaBuild b;
    ASSERT_EQ(b.buildFor(il), 0);
    ASSERT_EQ(b.run(&hooks), 0);
    const Block* header = blockOfKind(*b.h.program, BLOCK_LOOP_HEADER);
    ASSERT_NE(header, nullptr);
    const IrInstruction* phi = header->firstInstruction();
    ASSERT_TRUE(phi->isPhi()) << b.h.dump();
    // Source 1 is the last of four one-component writes chained through
    // their previous-value operands, in the block in front of the loop.
    const IrInstruction* write = phi->operand(1).definition;
    for (int c = 3; c >= 0; --c) {
        ASSERT_NE(write, nullptr) << b.h.dump();
        EXPECT_EQ(write->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(write->operand(0).selector, SINGLE_CHANNEL_MASKS[c]) << b.h.dump();
        EXPECT_EQ(write->owner, header->predecessor(0));
        ASSERT_TRUE(write->hasPreviousValue()) << b.h.dump();
        EXPECT_EQ(write->operand(1).definition->opcode(), static_cast<uint32_t>(OP_LITERAL));
        write = write->operand(write->srcCount).definition;
    }
    // Without the simplifier's rewrite nothing is written.
    SsaBuild plain;
    ASSERT_EQ(plain.buildFor(il), 0);
    ASSERT_EQ(plain.run(), 0);
    const IrInstruction* plainPhi =
        blockOfKind(*plain.h.program, BLOCK_LOOP_HEADER)->firstInstruction();
    ASSERT_TRUE(plainPhi->isPhi());
    EXPECT_FALSE(plainPhi->operand(1).definition->hasPreviousValue());
}

// Stands in for a rule that puts an instruction behind the one being
// numbered (as splitting a component off a write does): an instruction of
// the program as built gets a copy of itself right behind it, writing the
// same register with the same computation. Copies (ids from
// firstStandInCopy) get none.
int32_t firstStandInCopy = 0;

bool copyBehind(ValueRecord* record, IrContext& ctx) {
    IrInstruction* in = record->instruction;
    if (in->id >= firstStandInCopy || in->owner == nullptr) return false;
    IrInstruction* copy = IrInstruction::clone(*in, ctx, false);
    for (int n = 1; n <= copy->srcCount; ++n)
        if (IlRegister* reg = copy->operand(n).reg) reg->addUse(n, copy);
    if (IlRegister* reg = copy->operand(0).reg) reg->addDefinition(copy);
    in->owner->insertInstructionAfter(in, copy);
    return false;
}

// What numbering puts behind an instruction is numbered in its turn, also
// when the instruction itself then goes (here as a computation an earlier
// instruction already made): the copy behind it is renamed, gets its
// record and goes the same way, and the program computes what it did.
TEST(SsaWalk, InstructionsPutBehindOneThatGoesAreNumbered) {
    const char* il =
        "vs\ndef c5, 1.0, -0.0, 2.5, 4.0\ndef c6, -2.0, 0.0, 1.0, 3.0\nadd r1, c5, c6\n"
        "add r2, c5, c6\nmul r3, r1, v0\nmad ep0, r3, r2, v0\nend";
    SsaHooks hooks;
    hooks.splitW = &copyBehind;
    std::vector<int> options = structtest::DRIVER_WALK_OPTIONS;
    options.push_back(OPTION_SPLIT_W);
    SsaBuild b;
    ASSERT_EQ(b.buildFor(il, options), 0);
    firstStandInCopy = b.h.ctx.instructionCounter;
    expectMeaningKept(b, "a copy behind an equal computation", &hooks);

    SsaBuild counted;
    ASSERT_EQ(counted.buildFor(il, options), 0);
    firstStandInCopy = counted.h.ctx.instructionCounter;
    ASSERT_EQ(counted.run(&hooks), 0);
    // One add stays; every copy of it went as the second add did.
    EXPECT_EQ(valuetest::instructionsWithOpcode(*counted.h.program, OP_ADD_V).size(), 1u)
        << counted.h.dump();
}

TEST(SsaPredicates, InverseCompareKinds) {
    const uint32_t expected[9] = {1, 0, 5, 4, 3, 2, 7, 6, 0};
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(inverseCompareKind(k), expected[k]) << k;
}

TEST(SsaPredicates, SourcesAndDefinitions) {
    SsaBuild b;
    ASSERT_EQ(b.buildFor("vs\nmov ep0, v0\nend"), 0);
    IrContext& ctx = b.h.ctx;
    IrInstruction* a = IrInstruction::create(OP_MOV, ctx);
    IrInstruction* c = IrInstruction::create(OP_MOV, ctx);
    IrInstruction* phi = IrInstruction::create(OP_PHI, ctx);
    phi->srcCount = 3;
    for (int n = 1; n <= 3; ++n) phi->setOperandDefinitionRaw(n, a, ctx);
    EXPECT_TRUE(allSourcesSameDefinition(*phi));
    EXPECT_TRUE(allSourcesDefined(*phi));
    EXPECT_EQ(soleOtherDefinition(*phi), a);
    phi->operand(2).definition = phi;  // reads itself through a back edge
    EXPECT_FALSE(allSourcesSameDefinition(*phi));
    EXPECT_EQ(soleOtherDefinition(*phi), a);
    phi->operand(3).definition = c;
    EXPECT_EQ(soleOtherDefinition(*phi), nullptr);
    phi->operand(3).definition = nullptr;
    EXPECT_FALSE(allSourcesDefined(*phi));
    IrInstruction* one = IrInstruction::create(OP_PHI, ctx);
    one->srcCount = 1;
    one->setOperandDefinitionRaw(1, nullptr, ctx);
    EXPECT_FALSE(allSourcesSameDefinition(*one)) << "an empty source is no definition";
    one->operand(1).definition = c;
    EXPECT_TRUE(allSourcesSameDefinition(*one));
}

}  // namespace
