// IL dump hook and its line printer.
#include "driver/programs/IlDump.h"

#include <cstdarg>

#include "contracts/compiler/Compiler.h"

namespace d3dm {
namespace {

// Sends an IL token stream through the compiler's dump entry and writes the text it prints to a
// stream kept between calls. dumpIlProgram sets that stream first; printLine then formats what the
// compiler passes and forwards it to printDumpLine.
constexpr std::size_t DUMP_LINE_BYTES = 256;

std::FILE*& dumpStream() {
    static std::FILE* stream = nullptr;
    return stream;
}

void printLine(void* handle, const char* format, ...) {
    char message[DUMP_LINE_BYTES];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    printDumpLine(handle, "%s", message);
}

}  // namespace

void printDumpLine(void* prefix, const char* format, ...) {
    char buffer[DUMP_LINE_BYTES];
    int used =
        std::snprintf(buffer, sizeof buffer, "%s", prefix ? static_cast<const char*>(prefix) : "");
    // The result is the length wanted, not written: a 300-character prefix gives 300, so the
    // message is skipped and the size subtraction can't wrap.
    if (used < 0) used = 0;
    if (static_cast<std::size_t>(used) < sizeof buffer) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer + used, sizeof buffer - used, format, args);
        va_end(args);
    }
    std::FILE* stream = dumpStream() ? dumpStream() : stdout;
    std::fputs(buffer, stream);
}

void dumpIlProgram(void* handle, const fft::IlTokenStream* tokens, std::FILE* stream) {
    if (!tokens || !tokens->items) return;
    dumpStream() = stream ? stream : stdout;
    // The count is in four-byte tokens: 3 tokens are passed as 12 bytes.
    zel::compilerPrintIl(handle, tokens->items, tokens->count * 4, printLine);
}

}  // namespace d3dm
