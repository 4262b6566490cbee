// A disassembler that collects its listing in a string, for tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "contracts/varrow/Disassembler.h"

namespace zel {

class StringPrinter final : public MicrocodeDisassembler {
public:
    void vprint(const char* format, va_list args) override {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string piece(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(piece.data(), piece.size(), format, args);
        piece.resize(static_cast<size_t>(n));
        text += piece;
    }
    std::string text;
};

}  // namespace zel
