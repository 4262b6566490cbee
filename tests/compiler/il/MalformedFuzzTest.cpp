// Mutated fixed-function programs through the whole front end: every one
// either builds or fails with a compile error, and nothing is read or
// written out of bounds (the sanitizer build runs this test too).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "compiler/ir/CompileError.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"

using namespace zel;

namespace {

std::vector<uint32_t> mutate(std::vector<uint32_t> tokens, std::mt19937& rng) {
    if (tokens.size() < 3) return tokens;
    std::uniform_int_distribution<uint32_t> any;
    const uint32_t kind = any(rng) % 6;
    const uint32_t at = 2 + any(rng) % static_cast<uint32_t>(tokens.size() - 2);
    switch (kind) {
        case 0: tokens[at] ^= 1u << (any(rng) % 32); break;           // one bit
        case 1: tokens[at] = any(rng); break;                         // one word
        case 2: tokens.resize(at); break;                             // truncated
        case 3: tokens.insert(tokens.begin() + at, any(rng)); break;  // a stray word
        case 4: tokens.erase(tokens.begin() + at); break;             // a lost word
        default: {
            // An opcode field of the table's range with random control bits
            // (drawn in that order: the operands of | are not sequenced).
            const uint32_t opcode = any(rng) % 352;
            tokens[at] = opcode | (any(rng) & 0xFFFF0000u);
            break;
        }
    }
    return tokens;
}

TEST(MalformedFuzz, MutatedProgramsBuildOrFailCleanly) {
    std::vector<iltest::FftProgramCase> programs = iltest::vertexProgramCases();
    for (iltest::FftProgramCase& c : iltest::pixelProgramCases()) programs.push_back(c);
    // Structures the fixed-function programs do not use.
    const char* structured[] = {
        "vs\ndef c4, 2.0, 0, 0, 0\ndefb b1, 1\nloop i0\nifc:3 r0.x, c4.x\nbreak\nelse\nadd r0, r0, "
        "c1\n"
        "endif\nif b1\ncontinue\nendif\nmov r1, c4[aL]\nendloop\nmov ep0, r0\nend",
        "vs\ncall 1\nmov ep0, r0\nend_main\nlabel 1\nifc r0, r1\nmov r0, c2[a0.y]\nret\nendif\n"
        "loop:1 i1\nbreakc:2 r0, r2\nmatrix:1 r3, v0, c8\nendloop\nret\nend",
        "ps\ndcl_resource:0|0x0C000000\ndcl_resource:1|0x2A000000\nop95 r0, in0, r1, r2\n"
        "sample:1 r1, in1_dw\nop168 r2.xz, r1.-xyzw_sat\nmov r3.x_01_x2, r2_bx2\nmov ec0, r0\nmov "
        "ez0, r3\nend",
        // Scratch, memory and local-memory stores of a local-memory program.
        "type 4\nmov r0, t49:2\nmov r1, t48:1&t48:0[r0.x]\nmov t34:0#1[r1.x].xyz, r0\nmov t34:2, "
        "r1\n"
        "mov ep0, r1\nend",
        // Local-memory stores inside the declared input ranges.
        "type 4\nop20 t17:1, t17:4\nop20 t5:5, t5:8\nmov t34:2.xyw, r1\nmov t34:0#6[r2.x].z, r1\n"
        "mov t34:4, r1\nmov ep0, r1\nend",
        // Two-part and indexed inputs, loop-indexed outputs and resources.
        "vs\nop20 t17:2, t17:4\nloop i0\nmov intex2[aL].xy, t33:0[r1.x]&t33:0#1[r2.y]\nmov r3, "
        "t30:2[aL]\n"
        "endloop\nmov r4, t33:1&t33:2\nmov t34:3[r1.y], r4\nmov r5, t33:4#2[r1.y]\nmov ep0, "
        "r#3\nend",
    };
    for (const char* text : structured)
        programs.push_back({"structured", iltest::assembleIl(text)});
    // The special operand kinds' programs build before they are mutated.
    for (size_t i = programs.size() - 3; i < programs.size(); ++i) {
        FrontEndHarness h;
        h.wholeBuild = true;
        EXPECT_EQ(h.translateTokens(programs[i].tokens), 0) << i;
    }
    std::mt19937 rng(20261214);
    std::set<int> codes;
    int built = 0;
    for (int round = 0; round < 5000; ++round) {
        const iltest::FftProgramCase& c = programs[round % programs.size()];
        if (c.tokens.size() < 4) continue;
        std::vector<uint32_t> tokens = mutate(c.tokens, rng);
        if (round % 3 == 0) tokens = mutate(tokens, rng);
        FrontEndHarness h;
        h.wholeBuild = true;
        // Every fourth round defers outputs and records local stores.
        if (round % 4 == 1) {
            h.programFlags = 0x100000;
            h.prepareProgram = [round](IrProgram& p) {
                p.memoryMode = 2 + static_cast<uint32_t>(round / 4 % 2);
                p.localStoreComponent = static_cast<uint32_t>(round / 8 % 5);
                p.localStoreSlotOffset = round / 8 % 3;
            };
        }
        const int code = h.translateTokens(tokens);
        if (code == COMPILE_OK) {
            ++built;
            std::string problems;
            EXPECT_EQ(h.verify(&problems), 0) << c.name << " round " << round << "\n" << problems;
        } else {
            codes.insert(code);
        }
        h.host.releaseAll();
        ASSERT_EQ(h.host.outstanding, 0);
    }
    // Only the front end's own codes and the IR's register errors (limits, an
    // input the target does not provide, physical registers taken).
    for (int code : codes)
        EXPECT_TRUE(
            code == COMPILE_ERROR_REGISTER_ALLOCATION || code == COMPILE_ERROR_INDEX_LIMIT ||
            code == COMPILE_ERROR_BOOL_CONSTANT_INDEX ||
            code == COMPILE_ERROR_FLOAT_CONSTANT_INDEX ||
            code == COMPILE_ERROR_INT_CONSTANT_INDEX || code == COMPILE_ERROR_UNSUPPORTED_TARGET ||
            code == COMPILE_ERROR_UNSUPPORTED_OPCODE || code == COMPILE_ERROR_RELATIVE_ADDRESSING ||
            code == COMPILE_ERROR_NO_POSITION_EXPORT || code == COMPILE_ERROR_NO_THREAD_ID_INPUT ||
            code == COMPILE_ERROR_SCRATCH_REGISTERS)
            << code;
    EXPECT_GT(built, 0);
    EXPECT_TRUE(codes.count(COMPILE_ERROR_UNSUPPORTED_OPCODE));
}

}  // namespace
