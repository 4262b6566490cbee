// A small IL assembler: IL text in, IL tokens out.
//
// Test programs, irrun's input and the random-program campaign's programs
// read as IL rather than hex. One statement per line; ';' or
// "//" start a comment.
//
//   vs | ps | type N        the two header tokens (vertex, pixel, any type)
//   word W W ...            raw tokens, exactly as written
//   NAME[:CTL][|BITS] ops   one instruction. NAME is an opcode mnemonic of
//                           the IL table or opN; CTL the control field
//                           (bits 16-29); BITS hex words OR'ed into the
//                           instruction token. ops are comma-separated:
//                           e31=W / e30=W     extra instruction tokens (bit
//                                             31's token is written first)
//                           a number          a trailing token (decimal,
//                                             hex, or a float with '.' / f)
//                           an operand        below; the first operand is
//                                             the destination when the
//                                             opcode's record has one
//
// Operands: [-]REG[N][#IMM][[REL]][.SEL][_FLAG...][!MOD] [& second part]
//   REG   r c i b v a si ep es in infog intex dcol scol ec ez ezs k omsk sr
//         (IL types 4 1 2 0 5 3 6 14 13 15 16 17 18 19 25 26 27 32 36 40),
//         or tCODE:N for any register-type code
//   #IMM  an immediate token (bit 26) that replaces the number as index
//   [a0.y] relative mode 1 through address register 0, component y;
//   [aL]  relative mode 1 through the loop index; [r1.x] relative mode 2
//   .SEL  sources: up to four of x y z w 0 1, each optionally preceded by
//         '-' (negate that component); fewer than four repeat the last.
//         destinations: the written components (xz), or four positions of
//         x y z w _ 0 1 (_ not written, 0 / 1 constants)
//   flags sources: _inv _bias _x2 _bx2 _sign _abs _dy _dz _dw _sat;
//         destinations: _sat _x2 _x4 _x8 _d2 _d4 _d8
//   !MOD  the modifier token itself (hex)
//   A leading '-' negates all four components of a source.
//
// Errors throw std::invalid_argument naming the line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace iltest {

std::vector<uint32_t> assembleIl(std::string_view text);

// Float bits, for trailing tokens written by hand.
uint32_t floatBits(float value);

}  // namespace iltest
