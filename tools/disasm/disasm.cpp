// disasm: prints the listing of a Varrow microcode file.
//
// The file holds the program as the compiler writes it into its output
// record: little-endian 32-bit words, the control-flow block first. Options
// select the listing flags of the disassembler.
//
//   disasm [-r] [-i] [-2] [-k] FILE
//     -r  print the raw instruction words beside the text
//     -i  indent the instruction text
//     -2  list the control flow first, then the clauses
//     -k  keep going after a field that cannot be printed
//
// Exit status: 0 when the listing completed, 1 when the program is
// malformed, 2 on a usage or file error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "contracts/varrow/Disassembler.h"

namespace {

// Larger than any program (512 instructions of 12 bytes), with room for
// dumps that carry more than one program's words.
constexpr long MAX_FILE_BYTES = 1 << 20;

int usage() {
    std::fprintf(stderr, "usage: disasm [-r] [-i] [-2] [-k] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t flags = 0;
    bool keepGoing = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-r") == 0) {
            flags |= zel::MicrocodeDisassembler::LIST_RAW_WORDS;
        } else if (std::strcmp(argv[i], "-i") == 0) {
            flags |= zel::MicrocodeDisassembler::LIST_INDENT;
        } else if (std::strcmp(argv[i], "-2") == 0) {
            flags |= zel::MicrocodeDisassembler::LIST_TWO_PASSES;
        } else if (std::strcmp(argv[i], "-k") == 0) {
            keepGoing = true;
        } else if (argv[i][0] == '-' || path != nullptr) {
            return usage();
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) return usage();

    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "disasm: cannot open %s\n", path);
        return 2;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
        if (bytes.size() + n > static_cast<size_t>(MAX_FILE_BYTES)) {
            std::fprintf(stderr, "disasm: %s is larger than %ld bytes\n", path, MAX_FILE_BYTES);
            std::fclose(file);
            return 2;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    const bool readError = std::ferror(file);
    std::fclose(file);
    if (readError) {
        std::fprintf(stderr, "disasm: cannot read %s\n", path);
        return 2;
    }
    if (bytes.size() % 4 != 0) {
        std::fprintf(stderr, "disasm: %s holds %zu bytes, not a whole number of 32-bit words\n",
                     path, bytes.size());
        return 2;
    }
    // Words are little-endian in the file.
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                   uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
    }
    zel::MicrocodeStreamPrinter printer;
    const int result = printer.disassemble(words.data(), static_cast<uint32_t>(words.size()), flags,
                                           stdout, keepGoing);
    return result ? 0 : 1;
}
