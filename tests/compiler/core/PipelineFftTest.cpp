// The driver's fixed-function programs through the whole compile: every
// program the translators write is read and built by the front end inside
// compilerCompile, passes the IR verifier after every step (debug switch),
// and compiles to microcode that the disassembler lists without complaint;
// nothing outlives a compile.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/core/Session.h"
#include "compiler/backend/ShaderInfo.h"
#include "tests/compiler/backend/StringPrinter.h"
#include "tests/compiler/core/TestHost.h"
#include "tests/compiler/il/FftPrograms.h"

using namespace zel;

namespace {

struct Seen {
    bool built = false;
    bool assemblyReached = false;
    bool hasExport = false;
};

void observe(void* user, PipelineStepId step, CompilerSession& session) {
    auto* seen = static_cast<Seen*>(user);
    if (step == PIPELINE_STEP_DESTROY_READER) {
        seen->built = true;
        const IrProgram* program = session.program();
        seen->hasExport = program->positionExport != nullptr || program->colorExport0 != nullptr ||
                          program->depthExport != nullptr;
    }
    if (step == PIPELINE_STEP_ASSEMBLE_MICROCODE) seen->assemblyReached = true;
}

void compileEach(const std::vector<iltest::FftProgramCase>& cases) {
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    ASSERT_NE(instance, nullptr);
    instance->session->setDebugVerify(true);
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.tokens.empty());
        Seen seen;
        instance->session->setStepObserver(observe, &seen);
        CompileInput input{};
        input.tokens = c.tokens.data();
        input.tokenCapacity = static_cast<std::uint32_t>(c.tokens.size());
        // Room for the record of either kind.
        union Record {
            PixelShaderInfo pixel;
            VertexShaderInfo vertex;
        };
        auto record = std::make_unique<Record>();
        std::memset(static_cast<void*>(record.get()), 0, sizeof(Record));
        ShaderInfo& info = record->vertex.info;
        ASSERT_EQ(compilerCompile(instance, &input, &info), COMPILE_RESULT_OK)
            << instance->session->errorCode() << ": " << instance->session->abortReason();
        EXPECT_TRUE(seen.built);
        EXPECT_TRUE(seen.hasExport);
        EXPECT_TRUE(seen.assemblyReached);
        EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);

        // Real microcode: a control-flow block and clauses, within the
        // record, counted as the record says.
        ASSERT_GT(info.microcodeSize, 0u);
        ASSERT_LE(info.microcodeSize, sizeof info.microcode);
        EXPECT_EQ(info.microcodeSize % 12, 0u);
        EXPECT_EQ(info.microcodeSize / 4,
                  info.controlFlowInstructionCount * 6 / 4 +
                      (info.instructionCount - info.controlFlowInstructionCount) * 3);
        StringPrinter listing;
        EXPECT_EQ(listing.disassemble(info.microcode, info.microcodeSize / 4, 0, nullptr, false), 1)
            << listing.text;
        for (const char* complaint : {"unknown", "invalid", "malformed"})
            EXPECT_EQ(listing.text.find(complaint), std::string::npos) << complaint << " in\n"
                                                                       << listing.text;
        EXPECT_NE(listing.text.find("EXEC_END"), std::string::npos) << listing.text;
    }
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
}

TEST(PipelineFftPrograms, VertexProgramsRunThroughTheCompile) {
    // The largest program has its own test below.
    const std::string largest = iltest::largestVertexProgram().name;
    std::vector<iltest::FftProgramCase> cases;
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        if (c.name != largest) cases.push_back(c);
    compileEach(cases);
}

TEST(PipelineFftPrograms, PixelProgramsRunThroughTheCompile) {
    compileEach(iltest::pixelProgramCases());
}

// Eight lights with fog and texture generation need more than the
// hardware's 512 instructions until the optimiser passes that shrink a
// program exist: the compile ends cleanly with the program-too-long error
// (after the retry policy found nothing to switch off), gives the caller's
// record back as it came in, and leaks nothing.
TEST(PipelineFftPrograms, LargestVertexProgramIsTooLongWithoutTheOptimiser) {
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    ASSERT_NE(instance, nullptr);
    instance->session->setDebugVerify(true);
    const iltest::FftProgramCase program = iltest::largestVertexProgram();
    CompileInput input{};
    input.tokens = program.tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(program.tokens.size());
    auto record = std::make_unique<VertexShaderInfo>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(VertexShaderInfo));
    EXPECT_EQ(compilerCompile(instance, &input, &record->info), COMPILE_RESULT_FAILED);
    EXPECT_EQ(instance->session->errorCode(), COMPILE_ERROR_PROGRAM_TOO_LONG);
    EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);
    EXPECT_EQ(record->info.microcodeSize, 0u);
    EXPECT_EQ(record->info.instructionCount, 0u);
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
}

}  // namespace
