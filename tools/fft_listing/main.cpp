// fft_listing: the microcode of the fixed programs a driver context
// compiles when it is created, listed as the driver's debug dump lists a
// compiled program (the hardware banner, the listing, the closing rule).
//
//   fft_listing            both programs
//   fft_listing --all      every pixel and vertex program of the translators'
//                          state table, each followed by its microcode words
//                          in hexadecimal (two runs of the compiler can be
//                          compared byte for byte)
//
// Exit status 0 when every program listed compiled and listed, 1 otherwise
// (with --all, a program that fails to compile is reported and counted).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/compiler_host/HeapCompilerHost.h"
#include "contracts/varrow/Disassembler.h"
#include "contracts/compiler/ShaderInfo.h"
#include "contracts/compiler/Compiler.h"
#include "tools/fftprograms/FftPrograms.h"

using namespace zel;

namespace {

union AnyRecord {
    PixelShaderInfo pixel;
    VertexShaderInfo vertex;
};

const iltest::FftProgramCase* find(const std::vector<iltest::FftProgramCase>& cases,
                                   const std::string& name) {
    for (const iltest::FftProgramCase& c : cases)
        if (c.name == name) return &c;
    return nullptr;
}

bool compileAndList(CompilerInstance* instance, const iltest::FftProgramCase* program,
                    const char* title, bool words = false) {
    if (program == nullptr) {
        std::fprintf(stderr, "fft_listing: no program for %s\n", title);
        return false;
    }
    std::printf("%s (%s):", title, program->name.c_str());
    auto record = std::make_unique<AnyRecord>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(AnyRecord));
    CompileInput input{};
    input.tokens = program->tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(program->tokens.size());
    const std::int32_t result = compilerCompile(instance, &input, &record->vertex.info);
    if (result != COMPILE_RESULT_OK) {
        std::printf(" compile failed (result %d)\n", result);
        return false;
    }
    if (printHardwareListing(stdout, record->vertex.info) != 1) return false;
    if (words) {
        const ShaderInfo& info = record->vertex.info;
        const std::uint32_t count =
            std::min<std::uint32_t>(info.microcodeSize / 4, MICROCODE_CAPACITY_BYTES / 4);
        for (std::uint32_t i = 0; i < count; ++i)
            std::printf("%08x%c", info.microcode[i], (i % 8 == 7 || i + 1 == count) ? '\n' : ' ');
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool all = argc > 1 && std::strcmp(argv[1], "--all") == 0;
    if (argc > 1 && !all) {
        std::fprintf(stderr, "usage: fft_listing [--all]\n");
        return 2;
    }
    CompilerHostDesc desc = heaphost::hostDescriptor();
    CompilerInstance* instance = compilerCreate(&desc, &heaphost::HOST_TOKEN, 0x10001);
    if (instance == nullptr) {
        std::fprintf(stderr, "fft_listing: no compiler instance\n");
        return 1;
    }
    if (all) {
        int failed = 0;
        for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
            failed += compileAndList(instance, &c, "pixel program", true) ? 0 : 1;
        for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
            failed += compileAndList(instance, &c, "vertex program", true) ? 0 : 1;
        compilerDestroy(instance);
        std::printf("%d program(s) failed\n", failed);
        return failed == 0 ? 0 : 1;
    }
    const bool pixel = compileAndList(instance, find(iltest::pixelProgramCases(), "fixed texture"),
                                      "pixel program");
    const bool vertex = compileAndList(
        instance, find(iltest::vertexProgramCases(), "fixed pass-through with texture"),
        "vertex program");
    compilerDestroy(instance);
    return pixel && vertex ? 0 : 1;
}
