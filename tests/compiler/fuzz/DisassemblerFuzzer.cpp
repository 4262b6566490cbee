// Fuzz target fuzz_disassembler: arbitrary words (32-bit little-endian) as a
// program through the microcode disassembler. The bytes past the last whole
// word choose the listing: bits 0-2 of the first are the listing flags, bit
// 3 keeps going past fields that cannot be printed. Any word sequence must be
// listed or refused (result 0) without reading outside the words given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "contracts/varrow/Disassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 4;
    // Exactly the words given: AddressSanitizer sees any read past them.
    std::unique_ptr<std::uint32_t[]> words(new std::uint32_t[count]);
    for (std::size_t i = 0; i < count; ++i)
        words[i] = std::uint32_t(data[4 * i]) | std::uint32_t(data[4 * i + 1]) << 8 |
                   std::uint32_t(data[4 * i + 2]) << 16 | std::uint32_t(data[4 * i + 3]) << 24;
    const std::uint8_t choice = size % 4 != 0 ? data[4 * count] : 0;
    const std::uint32_t flags = choice & 0x7u;
    const bool keepGoing = (choice & 0x8u) != 0;

    zel::MicrocodeStringPrinter listing;
    const int result = listing.disassemble(words.get(), static_cast<std::uint32_t>(count), flags,
                                           nullptr, keepGoing);
    if (result != 0 && result != 1) {
        std::fprintf(stderr, "fuzz_disassembler: result %d\n", result);
        std::abort();
    }
    return 0;
}
