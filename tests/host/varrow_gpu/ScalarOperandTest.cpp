// Operations of two sources that may run on the scalar unit, through the
// real compiler, against the IR interpreter.
//
// The scalar unit reads its operands through one source slot: two
// components of one value (source 1 from swizzle position w, source 2 from
// x, under one negate and one absolute flag), or, for an add, subtract or
// multiply, a constant beside a register read without modifiers. An
// instruction that writes one component may move there from the vector unit
// only when its operands fit one of these forms; otherwise it stays on the
// vector unit. Each program of the table writes one component of a register
// whose other components a copy fills (so the vector unit is busy and the
// scheduler wants the scalar unit), in pixel and vertex programs, with the
// first operand an input or a computed register. The microcode must export,
// bit for bit, what the IR straight after the front end exports on every
// input row (signed zeros, infinities, NaN, denormals), and the table says
// which unit each pixel program's operation must run on. (Two different
// values are never both NaN in one component: which NaN an operation of two
// gives depends on the host and the operand order.)
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "contracts/varrow/Disassembler.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

enum class Unit { SCALAR, VECTOR, EITHER };

struct OperandCase {
    // The operation: A and B stand for two different values (inputs, or A
    // a computed register), c1 is a constant.
    const char* operation;
    Unit unit;  // where a pixel program over inputs runs it
};

// Compare codes of op86:N as the front end builds them: 0 a != b, 1 a == b,
// 2 a >= b, 3 a > b, 4 b >= a, 5 b > a.
const OperandCase CASES[] = {
    // A register beside a constant: the add's register-and-constant form
    // takes the register only without modifiers.
    {"add r1.y, A, c1", Unit::SCALAR},
    {"add r1.y, c1, A", Unit::SCALAR},
    {"add r1.y, -c1, A", Unit::SCALAR},
    {"add r1.y, A, -c1", Unit::SCALAR},
    {"add r1.y, -A, c1", Unit::VECTOR},
    {"add r1.y, c1, -A", Unit::VECTOR},
    {"add r1.y, -c1, -A", Unit::VECTOR},
    {"add r1.y, A_abs, c1", Unit::VECTOR},
    {"add r1.y, -A_abs, c1", Unit::VECTOR},
    {"add r1.w, A.x, c1.z", Unit::SCALAR},
    {"sub r1.y, A, c1", Unit::SCALAR},
    {"sub r1.y, c1, A", Unit::VECTOR},
    // Two components of one value: one negate flag for both.
    {"add r1.y, A.x, A.z", Unit::SCALAR},
    {"add r1.w, A.z, A.x", Unit::SCALAR},
    {"add r1.y, -A.x, -A.z", Unit::SCALAR},
    {"add r1.y, A.x, -A.z", Unit::VECTOR},
    {"add r1.y, -A.x, A.z", Unit::VECTOR},
    {"sub r1.y, A.x, A.z", Unit::VECTOR},
    {"add r1.y, A.x_abs, A.z_abs", Unit::SCALAR},
    {"add r1.y, A.x_abs, A.z", Unit::VECTOR},
    // Two different registers.
    {"add r1.y, A.x, B.z", Unit::VECTOR},
    {"add r1.y, -A.x, B.z", Unit::VECTOR},
    {"sub r1.y, A.x, B.z", Unit::VECTOR},
    // Multiplies: only squares change unit.
    {"mul r1.y, A, c1", Unit::VECTOR},
    {"mul r1.y, -A, -c1", Unit::VECTOR},
    {"mul r1.y, c1, A", Unit::VECTOR},
    {"mul r1.y, A.x, A.x", Unit::SCALAR},
    {"mul r1.y, A.z_abs, A.z_abs", Unit::SCALAR},
    {"mul r1.y, -A.x, A.x", Unit::VECTOR},
    {"mul r1.y, A.x, B.y", Unit::VECTOR},
    // Maximum and minimum.
    {"max r1.y, A, c1", Unit::VECTOR},
    {"max r1.y, c1, -A", Unit::VECTOR},
    {"min r1.y, A.x, B.y", Unit::VECTOR},
    {"min r1.y, A.z, A.x", Unit::SCALAR},
    {"max r1.y, -A.z, -A.x", Unit::SCALAR},
    {"max r1.y, A.x, -A.y", Unit::VECTOR},
    // Compares.
    {"op86:0 r1.y, A, c1", Unit::VECTOR},
    {"op86:1 r1.y, c1, A", Unit::VECTOR},
    {"op86:2 r1.y, -A, c1", Unit::VECTOR},
    {"op86:3 r1.y, A.x, B.y", Unit::VECTOR},
    {"op86:4 r1.y, A.x, A.z", Unit::EITHER},
    {"op86:5 r1.y, A.z, -A.x", Unit::VECTOR},
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
        text.replace(p, from.size(), to);
    return text;
}

// The program around the operation: r1 starts as a copy of a third value,
// the operation overwrites one component, and r1 is exported. With
// `computed`, A is a register the program computes (a maximum, which no
// combine folds into the operation).
std::string programFor(const OperandCase& c, bool vertex, bool computed) {
    const std::string in = vertex ? "v" : "in";
    std::string text = vertex ? "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\ndcl_vinput:2 v2\n" : "ps\n";
    text += "mov r1, " + in + "2\n";
    std::string operation = c.operation;
    if (computed) {
        text += "max r2, " + in + "0, -" + in + "1\n";
        operation = replaced(operation, "A", "r2");
    } else {
        operation = replaced(operation, "A", in + "0");
    }
    operation = replaced(operation, "B", in + "1");
    text += operation + "\n";
    text += vertex ? "mov ep0, r1\nend\n" : "mov ec0, r1\nend\n";
    return text;
}

// Scalar-unit operations of the listing: the second line of an ALU slot
// (no "ALU:" of its own) that writes something.
int scalarOperations(const std::string& listing) {
    std::istringstream lines(listing);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != ' ') continue;
        if (line.find("ALU:") == std::string::npos && line.find(" = ") != std::string::npos)
            ++count;
    }
    return count;
}

class ScalarOperands : public gputest::CompilerFixture<> {
protected:
    std::string listingOf(const std::vector<uint32_t>& tokens) {
        gputest::PreparedProgram p;
        if (!gputest::prepareProgram(instance_, tokens, 0, p)) return {};
        MicrocodeStringPrinter listing;
        listing.disassemble(p.microcode.data(), static_cast<uint32_t>(p.microcode.size()), 0,
                            nullptr, false);
        return listing.text;
    }
};

TEST_F(ScalarOperands, TwoSourceOperationsComputeWhatTheIlAsks) {
    for (const OperandCase& c : CASES) {
        for (const bool vertex : {false, true}) {
            for (const bool computed : {false, true}) {
                const std::string il = programFor(c, vertex, computed);
                SCOPED_TRACE(il);
                const gputest::Comparison result =
                    gputest::compareProgram(instance_, iltest::assembleIl(il));
                ASSERT_TRUE(result.compiled()) << result.firstProblem();
                EXPECT_EQ(result.firstProblem(), "") << result.ir << result.listing;
            }
        }
    }
}

// The operands that fit the scalar unit's forms go there beside the copy;
// the others stay on the vector unit.
TEST_F(ScalarOperands, OnlyOperandsTheScalarUnitReadsMoveThere) {
    for (const OperandCase& c : CASES) {
        if (c.unit == Unit::EITHER) continue;
        const std::string il = programFor(c, false, false);
        const std::string listing = listingOf(iltest::assembleIl(il));
        ASSERT_FALSE(listing.empty()) << il;
        EXPECT_EQ(scalarOperations(listing), c.unit == Unit::SCALAR ? 1 : 0) << il << listing;
    }
}

}  // namespace
