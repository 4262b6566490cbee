// The driver's fixed-function programs through the register allocator
// inside the real compile. Before the allocation step the test runs the
// program on a table of inputs; right after it (before literal slots are
// assigned) the program must say it is allocated, no two values may hold
// one component of one physical register at the same time (an independent
// backward walk over the physical registers), every register result must
// sit in the register file, the IR verifier must pass and the program must
// compute the same outputs. Every attempt of a compile is checked, the
// largest vertex program's included. (The retry policy forces the
// scheduler's high-pressure mode on every first attempt, and the option
// that would forbid it is not permitted on this target, so one run covers
// what the options can reach.)
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"

#include "tests/compiler/backend/PhysicalChecker.h"
#include "tests/compiler/backend/ScheduleChecker.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/fftprograms/FftPrograms.h"

using namespace zel;

namespace {

constexpr int32_t REGISTER_FILE_SIZE = 64;

struct Observed {
    InterpretedRows before;
    // Declaration id -> register number before allocation.
    std::map<int32_t, int32_t> declarations;
    bool pending = false;  // an allocation step has started and not been checked
    int32_t attemptsChecked = 0;
    int32_t registerResults = 0;
    // One line per failed check, with the attempt it belongs to.
    std::vector<std::string> failures;
};

void fail(Observed& seen, const std::string& what) {
    seen.failures.push_back("attempt " + std::to_string(seen.attemptsChecked) + ": " + what);
}

// The interpreter gives each declared input a value made from its register
// number, which allocation renumbers: the run after allocation gives every
// declaration the number it had before, so both runs see the same inputs.
// Values reach their readers through the IR's links, not through registers
// (the physical checker looks at those).
InterpretedRows interpretWithDeclaredNumbers(const Observed& seen, IrProgram& program,
                                             IrContext& ctx) {
    std::vector<std::pair<IrInstruction*, int32_t>> renumbered;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
             i = IrInstruction::fromNode(i->next)) {
            auto it = seen.declarations.find(i->id);
            if (!i->isDeclaration() || it == seen.declarations.end()) continue;
            renumbered.emplace_back(i, i->operand(0).number);
            i->operand(0).number = it->second;
        }
    InterpretedRows rows = interpretRows(program, ctx);
    for (const auto& [i, number] : renumbered) i->operand(0).number = number;
    return rows;
}

void checkAllocated(Observed& seen, IrProgram& program, IrContext& ctx) {
    // A program whose registers are all pinned has nothing to allocate and
    // keeps its numbers (the allocated flag stays clear); any other program
    // is allocated.
    if ((program.flags & PROGRAM_FLAG_ALLOCATED) == 0) {
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
                 i = IrInstruction::fromNode(i->next))
                if (i->isLive() && !i->isPhi() && i->hasRegisterResult() &&
                    (i->flags[0] & INSTR_FIXED_POSITION) == 0 && !i->isDeclaration() &&
                    i->operand(0).selector != WRITE_MASK_NONE)
                    fail(seen, "instruction " + std::to_string(i->id) +
                                   " is not pinned, yet the allocated flag is not set");
    }
    for (const std::string& problem : PhysicalChecker(program).run()) fail(seen, problem);

    const InterpretedRows after = interpretWithDeclaredNumbers(seen, program, ctx);
    const std::string meaning = compareRows(seen.before, after);
    if (!meaning.empty()) fail(seen, "outputs changed: " + meaning);
    if (after.outputs.size() != seen.before.outputs.size())
        fail(seen, "the interpreter ran " + std::to_string(after.outputs.size()) +
                       " rows after allocation, " + std::to_string(seen.before.outputs.size()) +
                       " before");

    std::string verifier;
    IrTextSink sink{[](void* text, const char* line) { *static_cast<std::string*>(text) += line; },
                    &verifier};
    if (verifyProgram(program, sink) != 0) fail(seen, "verifier: " + verifier);

    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
             i = IrInstruction::fromNode(i->next)) {
            if (!i->isLive() || !i->hasRegisterResult()) continue;
            ++seen.registerResults;
            const int32_t p = program.physicalRegister(*i);
            if (p < 0 || p >= REGISTER_FILE_SIZE)
                fail(seen, "instruction " + std::to_string(i->id) + " in physical register " +
                               std::to_string(p));
        }
}

void observe(void* user, PipelineStepId step, CompilerSession& session) {
    auto* seen = static_cast<Observed*>(user);
    IrProgram* program = session.program();
    IrContext* ctx = session.irContext();
    if (program == nullptr || ctx == nullptr) return;
    if (step == PIPELINE_STEP_ALLOCATE_REGISTERS) {
        seen->before = interpretRows(*program, *ctx);
        seen->declarations.clear();
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
                 i = IrInstruction::fromNode(i->next))
                if (i->isDeclaration()) seen->declarations[i->id] = i->operand(0).number;
        seen->pending = true;
        if (seen->before.outputs.empty()) fail(*seen, "no input row ran before allocation");
    } else if (step == PIPELINE_STEP_ASSIGN_LITERAL_SLOTS && seen->pending) {
        seen->pending = false;
        checkAllocated(*seen, *program, *ctx);
        ++seen->attemptsChecked;
    }
}

std::string abortReason(const CompilerSession& session) {
    const char* reason = session.abortReason();
    return reason != nullptr ? reason : "";
}

struct Totals {
    int32_t programs = 0;
    int32_t registerResults = 0;
};

// Compiles every vertex and pixel program.
Totals allocateEach() {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    const std::string largest = iltest::largestVertexProgram().name;

    Totals totals;
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    EXPECT_NE(instance, nullptr);
    if (instance == nullptr) return totals;
    bool largestSeen = false;
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen;
        instance->session->setStepObserver(observe, &seen);
        auto record = newShaderRecord();
        const int32_t result = compileTokens(instance, c.tokens, *record);
        instance->session->setStepObserver(nullptr, nullptr);
        if (c.name == largest) largestSeen = true;
        EXPECT_EQ(result, COMPILE_RESULT_OK)
            << instance->session->errorCode() << ": " << abortReason(*instance->session);
        EXPECT_GE(seen.attemptsChecked, 1) << "error " << instance->session->errorCode();
        EXPECT_FALSE(seen.pending) << "an allocation without its check";
        for (const std::string& failure : seen.failures) ADD_FAILURE() << failure;
        ++totals.programs;
        totals.registerResults += seen.registerResults;
    }
    EXPECT_TRUE(largestSeen);
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
    return totals;
}

TEST(AllocationFftPrograms, AllocationKeepsRegistersApartAndMeaning) {
    const Totals totals = allocateEach();
    EXPECT_GT(totals.programs, 30);
    // Every program's results are checked: several hundred in all, fewer
    // since the combining walks shrank the programs.
    EXPECT_GT(totals.registerResults, 600);
}

}  // namespace
