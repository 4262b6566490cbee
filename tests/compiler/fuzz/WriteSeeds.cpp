// compiler_fuzz_seeds: writes the seed corpora of the compiler's and the GPU
// stand-in's fuzz targets from the system's own programs.
//
//   <build>/out/compiler_fuzz_seeds <top of the source tree>
//
// Run it by hand after a change to the fixed-function translators or to the
// microcode format, then commit the files it wrote. It writes:
// - tests/compiler/fuzz/corpus/il_compile/: the IL token streams of the
//   fixed-function programs of the state table and of a few hand programs
//   (loops, ifs, relative addressing), as little-endian words;
// - tests/compiler/fuzz/corpus/disassembler/ and
//   tests/host/varrow_gpu/fuzz/corpus/microcode_interpreter/: the microcode
//   each of those programs compiles to. A few copies carry one byte past the
//   words, which the targets read as their set-up choice (listing flags,
//   constants and batch runs).
// Existing files of the same names are replaced; nothing else is removed.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "contracts/compiler/Compiler.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tools/ilasm/IlAssembler.h"

namespace {

// The creation token: the compiler checks only that there is one.
const std::uint32_t CREATE_TOKEN = 0;

struct Seed {
    std::string name;
    std::vector<std::uint32_t> tokens;
};

// Small hand programs: the control flow and addressing the fixed-function
// programs do not use.
const struct {
    const char* name;
    const char* text;
} HAND_PROGRAMS[] = {
    {"hand_loop_literal_count",
     "ps\ndef i0, 4, 0, 1, 0\nmov r0, in0\nloop i0\nadd r0, r0, in1\nendloop\nmov ec0, r0\nend\n"},
    {"hand_loop_index_constants",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\nloop i1\nmad r0, r0, c4[aL], c9\nendloop\n"
     "mov ep0, r0\nend\n"},
    {"hand_nested_loops_break",
     "ps\nmov r0, in0\nloop i0\nloop i1\nadd r0, r0, in1\nbreakc:4 r0.x, c2.x\nendloop\n"
     "mul r0, r0, in2\nendloop\nmov ec0, r0\nend\n"},
    {"hand_if_else",
     "ps\nifc:2 in0.x, in1.x\nmov r0, in0\nelse\nmov r0, in1\nendif\nmov ec0, r0\nend\n"},
    {"hand_nested_ifs_in_loop",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nloop i0\nifc:0 r0.z, c2.z\n"
     "ifc:3 r0.y, c3.y\nmad r0, r0, v1, c1\nendif\nelse\nadd r0, r0, v1\nendif\nendloop\n"
     "mov ep0, r0\nend\n"},
    {"hand_relative_constant_read",
     "vs\ndcl_vinput:0 v0\nmov a0.x, v0.x\nmov r0, c2[a0.x]\nadd r0, r0, v0\nmov ep0, r0\nend\n"},
    {"hand_relative_constant_pixel", "ps\nmov a0.x, in0.x\nmov r0, c2[a0.x]\nmov ec0, r0\nend\n"},
    {"hand_relative_constant_pair",
     "vs\ndcl_vinput:0 v0\nmov a0.x, v0.x\nmov r0, c2[a0.x]\nadd r0, r0, c8[a0.x]\n"
     "mov ep0, r0\nend\n"},
    {"hand_matrix_and_colour", "vs\ndcl_vinput:0 v0\nm4x4 ep0, v0, c4\nmul intex0, v0, c8\nend\n"},
};

std::string fileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += keep ? c : '_';
    }
    return out + ".bin";
}

bool writeWords(const std::string& path, const std::uint32_t* words, std::size_t count,
                int choice = -1) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(words[i] >> (8 * b)));
    if (choice >= 0) bytes.push_back(static_cast<std::uint8_t>(choice));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "compiler_fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: compiler_fuzz_seeds <top of the source tree>\n");
        return 2;
    }
    const std::string top = argv[1];
    const std::string ilDir = top + "/tests/compiler/fuzz/corpus/il_compile/";
    const std::string listingDir = top + "/tests/compiler/fuzz/corpus/disassembler/";
    const std::string runDir = top + "/tests/host/varrow_gpu/fuzz/corpus/microcode_interpreter/";

    std::vector<Seed> seeds;
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        seeds.push_back({"fft_vertex_" + c.name, c.tokens});
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
        seeds.push_back({"fft_pixel_" + c.name, c.tokens});
    for (const auto& p : HAND_PROGRAMS) seeds.push_back({p.name, iltest::assembleIl(p.text)});

    CountingHost host;
    const CompilerHostDesc desc = hostDescriptor(host);
    CompilerInstance* instance = compilerCreate(&desc, &CREATE_TOKEN, 0x10001);
    if (instance == nullptr) {
        std::fprintf(stderr, "compiler_fuzz_seeds: no compiler instance\n");
        return 1;
    }
    bool ok = true;
    int compiled = 0;
    for (const Seed& seed : seeds) {
        const std::string name = fileName(seed.name);
        ok &= writeWords(ilDir + name, seed.tokens.data(), seed.tokens.size());
        auto record = newShaderRecord();
        const std::int32_t result = compileTokens(instance, seed.tokens, *record);
        if (result != COMPILE_RESULT_OK) {
            std::fprintf(stderr, "compiler_fuzz_seeds: %s does not compile (result %d)\n",
                         seed.name.c_str(), result);
            continue;
        }
        const ShaderInfo& info = record->vertex.info;
        const std::size_t count = info.microcodeSize / 4;
        ok &= writeWords(listingDir + name, info.microcode, count);
        ok &= writeWords(runDir + name, info.microcode, count);
        // The first programs also with each set-up choice of the targets.
        if (compiled < 4) {
            const std::string variant = fileName(seed.name + " choice");
            ok &= writeWords(listingDir + variant, info.microcode, count, 0x1 + 2 * compiled + 8);
            ok &= writeWords(runDir + variant, info.microcode, count, 0x5 + 3 * compiled);
        }
        ++compiled;
    }
    compilerDestroy(instance);
    std::printf("compiler_fuzz_seeds: %zu IL programs, %d compiled\n", seeds.size(), compiled);
    return ok ? 0 : 1;
}
