// Random valid IL programs for the end-to-end campaign, and the smaller
// programs a differing one reduces to.
//
// A program is a list of statements, each an IL assembler line (head and
// operands, tools/ilasm) with a kind that says how it nests: the markers of
// an if/else, a loop and a subroutine share a group number, so that the
// reducer can drop a construct whole or drop its markers and keep its body.
//
// The generator writes vertex and pixel programs with nested if/else (on
// every compare code, and on a boolean constant), loops with plain and
// conditional break and continue (every compare code), subroutines called
// plainly and on a boolean, constant reads relative to the address register
// and to the loop counter, every source modifier (negate, per-component
// negate, abs, invert, bias, x2, bx2, sign, the divides, saturate), every
// destination shift, saturate, partial masks and constant destination
// components, every arithmetic IL opcode the translator expands (with each of
// their control values), texture samples and pixel kills.
//
// Every read is defined on every path: the temporaries r0-r5 are written
// whole before anything else, and the constant pair r6 = (2, 0.5, -1, 1),
// r7 = (0, 8, 4, 0.25) (made from an input's select 1 and destination
// shifts, so that the compiler sees literals) gives the address register its
// small integers. No source negates a constant 0 (a -0.0 literal shares
// +0.0's place in the literal pool). Matrix operands (several consecutive registers) read
// constant registers, which the comparison loads whole.
//
// Generation is deterministic: one seed and kind name one program on every
// host and build (splitmix64; every draw in a fixed order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::campaign {

enum class ProgramKind { VERTEX, PIXEL };

// The constructs a program may hold; a campaign can leave some out (for
// instance those the IR interpreter does not execute).
enum Feature : uint32_t {
    FEATURE_CALLS = 1u << 0,       // subroutines, call and callnz
    FEATURE_KILLS = 1u << 1,       // pixel kills
    FEATURE_RELATIVE = 1u << 2,    // constant reads through a0 and aL
    FEATURE_SAMPLES = 1u << 3,     // texture samples (pixel programs)
    FEATURE_GRADIENTS = 1u << 4,   // screen-space gradients (pixel programs)
    FEATURE_OPCODE_57 = 1u << 5,   // IL opcode 57 (the back end expands its IR opcode 49)
    FEATURE_LOOP_EXITS = 1u << 6,  // break and continue, plain and conditional
    FEATURE_INVERT = 1u << 7,      // the invert source modifier (1 - x)
    // IL opcode 168, float to integer: this target has no instruction for
    // it, so a program that uses its value is refused (compile error 13).
    FEATURE_OPCODE_168 = 1u << 8,
    FEATURE_ALL = 0x1FFu,
};

struct Statement {
    enum Kind {
        HEADER,      // vs / ps and declarations
        BODY,        // one instruction
        IF_OPEN,     // ifc / if
        ELSE,        //
        IF_CLOSE,    // endif
        LOOP_OPEN,   // loop
        LOOP_CLOSE,  // endloop
        END_MAIN,    // end_main (subroutines follow)
        SUB_OPEN,    // label N
        SUB_CLOSE,   // ret
        END,         // end
    };
    Kind kind = BODY;
    std::string head;                   // opcode[:control]
    std::vector<std::string> operands;  // destination first
    bool hasDestination = false;        // operands[0] is a destination
    // The reducer keeps the statement (made simpler, never dropped): the
    // final output writes, without which every program is refused alike.
    bool kept = false;
    int group = -1;  // the construct a marker belongs to

    std::string text() const;
};

using Program = std::vector<Statement>;

// The program as IL assembler text, one statement a line.
std::string programText(const Program& program);

// A program read back from IL assembler text as programText writes it (one
// statement a line; comments and blank lines are skipped). Writes of output
// registers are kept by the reducer.
Program parseProgram(const std::string& text);

// Whether every temporary a statement reads was written (in any component)
// by a statement before it, in text order. The reducer keeps to such
// programs, so that a refusal or failure is not traded for a read of
// nothing.
bool readsOnlyWrittenTemporaries(const Program& program);

// The program of `seed` of `kind`, holding only `features`.
Program generateProgram(uint64_t seed, ProgramKind kind, uint32_t features = FEATURE_ALL);

// Programs one reduction step smaller than `program`, largest steps first:
// runs of instructions dropped (halves, quarters, ... single lines), a
// construct dropped whole, a construct's markers dropped (its body kept),
// then one operand made simpler (a modifier, a select, a relative index, a
// destination mask or shift dropped, a source replaced by a plain input).
// Candidates may be invalid IL or invalid programs; the caller's test
// rejects those.
std::vector<Program> smallerPrograms(const Program& program);

}  // namespace zel::campaign
