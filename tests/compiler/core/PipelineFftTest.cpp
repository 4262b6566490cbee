// The driver's fixed-function programs through the whole compile: every
// program the translators write is read and built by the front end inside
// compilerCompile, passes the IR verifier after every step (debug switch),
// and reaches the steps behind the build; nothing outlives a compile.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/core/Session.h"
#include "compiler/backend/ShaderInfo.h"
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
        EXPECT_EQ(compilerCompile(instance, &input, &record->vertex.info), COMPILE_RESULT_FAILED);
        EXPECT_EQ(instance->session->errorCode(), COMPILE_ERROR_NOT_IMPLEMENTED);
        EXPECT_TRUE(seen.built);
        EXPECT_TRUE(seen.hasExport);
        EXPECT_TRUE(seen.assemblyReached);
        EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);
    }
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
}

TEST(PipelineFftPrograms, VertexProgramsRunThroughTheCompile) {
    compileEach(iltest::vertexProgramCases());
}

TEST(PipelineFftPrograms, PixelProgramsRunThroughTheCompile) {
    compileEach(iltest::pixelProgramCases());
}

TEST(PipelineFftPrograms, LargestVertexProgramRunsThroughTheCompile) {
    compileEach({iltest::largestVertexProgram()});
}

}  // namespace
