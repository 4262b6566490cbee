// The compiler's numbered options by name.
//
// Every part of the compiler asks about an option through its name here
// (ctx.isOptionEnabled(OPTION_VALUE_NUMBERING), never a bare number), so a
// number is written once, in CompileOptions.def, with what it does. The
// session's option bytes, the target's permitted set and the caller-flag
// table stay numbered: they are data about every option at once.
#pragma once

namespace zel {

#define COMPILE_OPTION(number, name, meaning) inline constexpr int OPTION_##name = number;
#include "compiler/ir/CompileOptions.def"
#undef COMPILE_OPTION

// One option's row, for tools that list or look options up by name.
struct CompileOptionInfo {
    int number;
    const char* name;  // without the OPTION_ prefix
    const char* meaning;
};

inline constexpr CompileOptionInfo COMPILE_OPTIONS[] = {
#define COMPILE_OPTION(number, name, meaning) {number, #name, meaning},
#include "compiler/ir/CompileOptions.def"
#undef COMPILE_OPTION
};

// Rows rise strictly and stay within the 152 option bits.
constexpr bool compileOptionRowsRise() {
    int previous = -1;
    for (const CompileOptionInfo& row : COMPILE_OPTIONS) {
        if (row.number <= previous || row.number >= 152) return false;
        previous = row.number;
    }
    return true;
}
static_assert(compileOptionRowsRise(), "CompileOptions.def: numbers rise and stay below 152");

}  // namespace zel
