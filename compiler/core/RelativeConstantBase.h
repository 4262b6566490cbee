// The constant register that a relatively addressed constant read is based
// on, for the relative-base map of the output record.
//
// Requires: linked form (sources name their definitions). Changes:
// relativeConstantBase nothing; markRelativeConstantBase the base's bit in
// the current output record's relative-base map (a base outside the map
// fails the compile with COMPILE_ERROR_FLOAT_CONSTANT_INDEX).
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class CompilerSession;

constexpr std::uint32_t RELATIVE_CODE_CBI = 0x402;
constexpr std::uint32_t RELATIVE_CODE_CLI = 0x401;

// The base register of source i read with relative-addressing code `code`,
// or -1 when there is none: the source's definition (through a category-24
// definition to its source 1); code 0x402 takes the destination number of
// that definition's source-2 definition, code 0x401 the source's companion
// value; other codes have no base.
std::int32_t relativeConstantBase(const IrInstruction& instruction, std::int32_t i,
                                  std::uint32_t code);

// Sets the base's bit in the current record's relative-base map (a base
// outside the map fails the compile).
void markRelativeConstantBase(CompilerSession& session, const IrInstruction& instruction,
                              std::int32_t i, std::uint32_t code);

}  // namespace zel
