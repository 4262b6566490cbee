// The IL dump hook of the compile glue's debug switch: hands a program's
// tokens to the compiler's IL dump entry with a line printer that writes to
// the dump stream.
#pragma once

#include <cstdio>

#include "driver/fft/FftProgram.h"

namespace d3dm {

// Does nothing without tokens. Makes `stream` (standard output when null)
// the dump stream and passes the tokens, their size in bytes and
// printDumpLine to compilerPrintIl.
void dumpIlProgram(void* handle, const fft::IlTokenStream* tokens, std::FILE* stream);

// Formats `prefix` (a C string, or nothing when null) followed by the
// message into a 256-byte buffer, cutting the message at the buffer's end,
// and writes the buffer to the dump stream.
void printDumpLine(void* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace d3dm
