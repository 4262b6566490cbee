// Microcode disassembler: prints a compiled Varrow program as text.
//
// The listing is for debugging: the driver's program dump prints every
// compiled program with it when the compiler host's debug switch is on, and
// tools/disasm prints a program file. The disassembler decodes the words
// itself, field by field, through the field table of Microcode.h.
//
// Every read is bounded by the length it is given: a control-flow block that
// runs past the end of the program, or a clause that lies outside it, ends
// the listing with a message that says which instruction was malformed, and
// the result 0.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "contracts/varrow/Microcode.h"

namespace zel {

struct ShaderInfo;

// The printer. Subclasses supply the output operation; disassemble()
// produces the listing through it.
class MicrocodeDisassembler {
public:
    // Listing flags.
    static constexpr uint32_t LIST_TWO_PASSES = 0x1;  // control flow first, then the clauses
    static constexpr uint32_t LIST_RAW_WORDS = 0x2;   // the instruction words beside the text
    static constexpr uint32_t LIST_INDENT = 0x4;

    MicrocodeDisassembler() = default;
    virtual ~MicrocodeDisassembler();
    MicrocodeDisassembler(const MicrocodeDisassembler&) = delete;
    MicrocodeDisassembler& operator=(const MicrocodeDisassembler&) = delete;

    // Formatted output of one piece of the listing.
    virtual void vprint(const char* format, va_list args) = 0;
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Lists `lengthInWords` 32-bit words of microcode. `stream` is kept for
    // printers that write to a stream. Returns 1 when the listing completed,
    // 0 when the program is malformed or a field value could not be printed
    // and `keepGoing` is false.
    int disassemble(const uint32_t* words, uint32_t lengthInWords, uint32_t flags, FILE* stream,
                    bool keepGoing);

    // Prints one component select: kind 0 for a destination (0-3 x-w, 4 "0",
    // 5 "1", 7 "_"; 6 prints "?" and fails), kind 1 for a source (0-3).
    // Returns 1, or 0 on failure.
    int printSel(uint32_t value, int kind);

protected:
    FILE* stream() const { return stream_; }

private:
    int walkControlFlow(bool printControlFlow, bool printClauses);
    void printControlFlowText(const CfInstruction& cf, uint32_t index);
    int printClause(const CfInstruction& exec, uint32_t cfIndex);
    void printAlu(const AluInstruction& alu);
    void printVectorAlu(const AluInstruction& alu);
    void printScalarAlu(const AluInstruction& alu);
    void printDestination(uint32_t reg, uint32_t mask, bool exportDest, bool clamp, bool relative,
                          bool bit14, uint32_t otherMask);
    void printAluSource(const AluInstruction& alu, int source);
    void printSource(bool isRegister, uint32_t operand, bool constantRelative, bool a0, bool negate,
                     uint32_t swizzle);
    void printLiteralSource(uint32_t operand, bool negate, uint32_t swizzle);
    void printSwizzle(uint32_t swizzle);
    int printFetch(const FetchInstruction& fetch, bool vcache);
    int printVertexFetch(const FetchInstruction& fetch, bool vcache);
    int printTextureFetch(const FetchInstruction& fetch);
    void printRawWord(uint32_t word);
    void printIndent();
    bool fail();

    const uint8_t* bytes_ = nullptr;
    uint32_t byteLength_ = 0;
    uint32_t lengthInWords_ = 0;
    uint32_t flags_ = 0;
    // Position (12-byte unit) after the last clause printed.
    uint32_t endOfLastClause_ = 0;
    FILE* stream_ = nullptr;
    bool keepGoing_ = false;
    uint32_t aluCounter_ = 0;
    uint32_t fetchCounter_ = 0;
};

// The printer of the driver's dump and of tools/disasm: formatted text to a
// stream of the run-time library (standard output when none is given).
class MicrocodeStreamPrinter final : public MicrocodeDisassembler {
public:
    void vprint(const char* format, va_list args) override;
};

// The printer of tests and host tools: the whole listing collected in a
// string, each piece formatted at its full length.
class MicrocodeStringPrinter final : public MicrocodeDisassembler {
public:
    void vprint(const char* format, va_list args) override;
    std::string text;
};

// The driver's debug dump of one compiled program: the hardware banner, the
// listing (flags 0, keep-going off) and the closing rule, on `stream`.
// `sizeInBytes` is the record's microcode size; the listing covers
// sizeInBytes / 4 words. Returns the listing's result.
int printHardwareListing(FILE* stream, const uint32_t* microcode, uint32_t sizeInBytes);
// The same for a compiled program's output record. The record's size word
// is checked against its microcode array: a size past the array lists only
// the array and says so.
int printHardwareListing(FILE* stream, const ShaderInfo& info);

}  // namespace zel
