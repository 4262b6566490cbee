// What the code may assume about the machine it is built for.
//
// The phone is ILP32 and little-endian. The 32-bit build models it exactly:
// the records that cross module and driver interfaces keep their 32-bit
// sizes and offsets there, and ZEL_LAYOUT_CHECK checks them at compile time.
// The native 64-bit build of the same sources (sanitizers, valgrind) holds
// real pointers in the same records, so their layout differs and the checks
// are off. No pointer is ever cut to 32 bits: the few places where a value
// that may be an address must fit a 32-bit word go through toWord32, which
// fails loudly instead of dropping bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zel {

// True in the build that models the phone.
inline constexpr bool ILP32 = sizeof(void*) == 4;

static_assert(sizeof(int) == 4 && sizeof(long long) == 8, "an int is a 32-bit word");
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "pointers are 32 or 64 bits");

// The one checked narrowing of an address-sized value to a 32-bit word. A
// value that would not survive is a fault in the caller, never bad input:
// it aborts with the place that asked.
[[nodiscard]] inline std::uint32_t toWord32(std::uintptr_t value, const char* what = "value") {
    if constexpr (sizeof(std::uintptr_t) > 4) {
        if (value > 0xFFFFFFFFu) {
            std::fprintf(stderr, "zel: %s does not fit a 32-bit word (%#llx)\n", what,
                         static_cast<unsigned long long>(value));
            std::abort();
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace zel

// A layout check of a record as the phone lays it out: checked in the 32-bit
// build, which models the phone; the 64-bit build holds real pointers in the
// same records.
#define ZEL_LAYOUT_CHECK(...) static_assert(!::zel::ILP32 || (__VA_ARGS__), #__VA_ARGS__)
