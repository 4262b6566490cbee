// The driver's fixed-function programs through the whole compile: every
// program the translators write is read and built by the front end inside
// compilerCompile, passes the IR verifier after every step (debug switch),
// and compiles to microcode that the disassembler lists without complaint,
// the same on every compile; nothing outlives a compile.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/core/Session.h"
#include "contracts/compiler/ShaderInfo.h"
#include "contracts/varrow/Disassembler.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/fftprograms/FftPrograms.h"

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
        auto record = newShaderRecord();
        const ShaderInfo& info = record->vertex.info;
        ASSERT_EQ(compileTokens(instance, c.tokens, *record), COMPILE_RESULT_OK)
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
        MicrocodeStringPrinter listing;
        EXPECT_EQ(listing.disassemble(info.microcode, info.microcodeSize / 4, 0, nullptr, false), 1)
            << listing.text;
        for (const char* complaint : {"unknown", "invalid", "malformed"})
            EXPECT_EQ(listing.text.find(complaint), std::string::npos) << complaint << " in\n"
                                                                       << listing.text;
        EXPECT_NE(listing.text.find("EXEC_END"), std::string::npos) << listing.text;

        // A second compile gives the same microcode.
        auto again = newShaderRecord();
        ASSERT_EQ(compileTokens(instance, c.tokens, *again), COMPILE_RESULT_OK);
        ASSERT_EQ(again->vertex.info.microcodeSize, info.microcodeSize);
        EXPECT_EQ(std::memcmp(again->vertex.info.microcode, info.microcode, info.microcodeSize), 0);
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

// The listings of four small programs, worked out by hand from their IR.
//
// The three moves through which the target keeps its built-in constants
// K0-K2 declared write nothing and nothing reads them: the optimiser
// removes them, so no program carries their vector NOPs.
//
// "no texture stage": the diffuse colour (input 0, R0) goes straight to the
// colour export; its export group opens with an ALLOC, and the one clause is
// the last (EXEC_END), serialized at its first instruction.
//
// "one stage": the inputs take their registers in declaration order, the
// diffuse colour R0 and the texture coordinate R1. The coordinate is
// divided by its w (scalar reciprocal into R0.w, vector multiply into
// R1.xyz; the sample reads no w, so none is kept), sampled into R1 by a
// fetch that waits for those results (serialize bit 9, fetch bit 8), and
// multiplied with the diffuse colour (R0) into the saturated colour export,
// the alpha through the scalar unit; three control-flow instructions get
// the padding NOP.
//
// "specular": the diffuse colour takes R0 and the specular colour R1. The
// specular colour has its alpha cleared (a scalar MAX of a zero of K0) and
// is added to the diffuse colour; the copy of R1.xyz onto itself rides in
// the vector slot beside the scalar MAX.
//
// "general transform": two vertex fetches (the colour into R1, the position
// into R0, both indexed by the vertex index in R0.x) in a clause of their
// own; the colour export and the four dot products of the position with
// C0-C3 into R1 in one clause; the position export (export 62) in the last
// clause after its ALLOC; five control-flow instructions get the padding
// NOP.
// Use lists live in the scratch pool, which the pipeline empties between
// steps; the program forgets them first, and skips that walk while no list
// was made since the last one. At every step that follows an emptying, no
// instruction may still carry a list and the program may not note one.
struct StaleListTrace {
    std::vector<std::string> problems;
    std::uint32_t checkedSteps = 0;
};

void recordStaleLists(void* user, PipelineStepId step, CompilerSession& session) {
    auto* trace = static_cast<StaleListTrace*>(user);
    static const PipelineStepId AFTER_EMPTYING[] = {
        PIPELINE_STEP_RUN_SSA_PASSES,
        PIPELINE_STEP_SCHEDULE_PROGRAM,
        PIPELINE_STEP_LEAVE_SSA,
        PIPELINE_STEP_ALLOCATE_REGISTERS,
        PIPELINE_STEP_ASSIGN_LITERAL_SLOTS,
        PIPELINE_STEP_WRITE_PROGRAM_SUMMARY,
    };
    const IrProgram* program = session.program();
    if (program == nullptr) return;
    bool follows = false;
    for (PipelineStepId s : AFTER_EMPTYING) follows = follows || s == step;
    if (!follows) return;
    ++trace->checkedSteps;
    const std::string where = "before " + std::string(pipelineStepName(step));
    if (program->useListsMade) trace->problems.push_back(where + ": the program notes a list");
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->uses != nullptr)
                trace->problems.push_back(where + ": %" + std::to_string(in->id) +
                                          " keeps a use list");
}

TEST(PipelineFftPrograms, NoUseListOutlivesTheScratchPool) {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    ASSERT_NE(instance, nullptr);
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        StaleListTrace trace;
        instance->session->setStepObserver(recordStaleLists, &trace);
        auto record = newShaderRecord();
        ASSERT_EQ(compileTokens(instance, c.tokens, *record), COMPILE_RESULT_OK);
        EXPECT_GE(trace.checkedSteps, 6u);
        for (const std::string& problem : trace.problems) ADD_FAILURE() << problem;
    }
    instance->session->setStepObserver(nullptr, nullptr);
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
}

TEST(PipelineFftPrograms, ListingsOfSmallProgramsAreAsWorkedOut) {
    struct Expected {
        const char* name;
        bool vertex;
        const char* listing;
    };
    const Expected cases[] = {
        {"no texture stage", false,
         R"(00 ALLOC PARAM/PIXEL SIZE(0x0)
01 EXEC_END ADDR(0x1) CNT(0x1) SERIALIZE(0x2) 
       0 (S)ALU: MAXv export0.xyzw = R0, R0
)"},
        {"one stage", false,
         R"(00 EXEC ADDR(0x2) CNT(0x3) SERIALIZE(0x32) 
       0 (S)ALU: NOPv
               RECIP_FFs  R0.___w = R1
       1    ALU: MULv R1.xyz_ = R1, R0.wwww
       0 (S)FETCH: SAMPLE R1.xyzw = R1.xyz  CONST(0) 
01 ALLOC PARAM/PIXEL SIZE(0x0)
02 EXEC_END ADDR(0x5) CNT(0x1) SERIALIZE(0x2) 
       2 (S)ALU: MULv export0.xyz_ CLAMP = R0, R1
               MAXs  export0.___w CLAMP = R1.wwww
03 NOP
)"},
        {"specular", false,
         R"(00 ALLOC PARAM/PIXEL SIZE(0x0)
01 EXEC_END ADDR(0x1) CNT(0x2) SERIALIZE(0x2) 
       0 (S)ALU: MAXv R1.xyz_ = R1, R1
               MAXs  R1.___w = k[0].wwww
       1    ALU: ADDv export0.xyzw = R0, R1
)"},
        {"general transform", true,
         R"(00 EXEC ADDR(0x3) CNT(0x2) SERIALIZE(0x5) 
       0    FETCH: VFETCH R1.xyzw = R0.x FETCH_VALID  F1.M STRIDE(0x0) OFFSET(0x0)
                 FORMAT_COMP_ALL(UNSIGNED) NUM_FORMAT_ALL(REP_FRACT) MODE(DX) INDEX_ROUND(ROUND) 
                 DATA_FORMAT(FMT_1_reverse) 
       1    FETCH: VFETCH R0.xyzw = R0.x FETCH_VALID  F0.L STRIDE(0x0) OFFSET(0x0)
                 FORMAT_COMP_ALL(UNSIGNED) NUM_FORMAT_ALL(REP_FRACT) MODE(DX) INDEX_ROUND(ROUND) 
                 DATA_FORMAT(FMT_1_reverse) 
01 ALLOC PARAM/PIXEL SIZE(0x0)
02 EXEC ADDR(0x5) CNT(0x5) SERIALIZE(0x2) 
       0 (S)ALU: MAXv export0.xyzw = R1, R1
       1    ALU: DOT4v R1.x___ = C0, R0
       2    ALU: DOT4v R1._y__ = C1, R0
       3    ALU: DOT4v R1.__z_ = C2, R0
       4    ALU: DOT4v R1.___w = C3, R0
03 ALLOC POSITION SIZE(0x0)
04 EXEC_END ADDR(0xa) CNT(0x1) 
       5    ALU: MAXv export62.xyzw = R1, R1
05 NOP
)"},
    };
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    ASSERT_NE(instance, nullptr);
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.name);
        const std::vector<iltest::FftProgramCase> all =
            e.vertex ? iltest::vertexProgramCases() : iltest::pixelProgramCases();
        const iltest::FftProgramCase* program = nullptr;
        for (const iltest::FftProgramCase& c : all)
            if (c.name == e.name) program = &c;
        ASSERT_NE(program, nullptr);
        auto record = newShaderRecord();
        const ShaderInfo& info = record->vertex.info;
        ASSERT_EQ(compileTokens(instance, program->tokens, *record), COMPILE_RESULT_OK);
        MicrocodeStringPrinter listing;
        EXPECT_EQ(listing.disassemble(info.microcode, info.microcodeSize / 4, 0, nullptr, false),
                  1);
        EXPECT_EQ(listing.text, e.listing);
    }
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
}

// Eight lights with fog and texture generation: the largest program the
// translator writes fits the hardware's 512 instructions once the combining
// walks have shrunk it (assembly checks the limit: the compile succeeds);
// the IR verifies after every step and nothing leaks.
TEST(PipelineFftPrograms, LargestVertexProgramFitsTheHardwareLimit) {
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    ASSERT_NE(instance, nullptr);
    instance->session->setDebugVerify(true);
    const iltest::FftProgramCase program = iltest::largestVertexProgram();
    auto record = newShaderRecord();
    EXPECT_EQ(compileTokens(instance, program.tokens, *record), COMPILE_RESULT_OK)
        << instance->session->abortReason();
    EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);
    EXPECT_GT(record->vertex.info.microcodeSize, 0u);
    EXPECT_GT(record->vertex.info.instructionCount, 0u);
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
}

}  // namespace
