// irrun: runs an IL program through the compiler's IL front end (reader,
// translator and program build) and interprets the IR it builds, printing
// the program's outputs one per line.
//
//   irrun [--text] [--input KIND:NUMBER=v,v,v,v]... [--budget N] [--dump] FILE
//
// FILE holds binary IL tokens (32-bit little-endian words) or, with --text,
// IL assembly text (the IL assembler's syntax, tools/ilasm). Each --input gives
// register KIND (a register-type name such as C, V, IN, I, B, or its
// number) NUMBER four values: floats, or words written 0x...; fewer than
// four repeat the last. Output lines read
//
//   EP0 = 1 2 3 4 [0x3f800000 0x40000000 0x40400000 0x40800000]
//
// with "-" for components the output did not write. A run that killed the
// invocation says so next ("killed by %7 KILLGTv": the hardware discards
// the outputs above). Reads of unwritten components follow as
// "undefined read: ..." lines.
//
// Exit status: 0 the run reached the end of the program; 3 it did, with
// undefined reads; 1 the front end or the run failed; 2 bad arguments or an
// unreadable file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/il/IlReader.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/il/ProgramBuild.h"
#include "compiler/il/il.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tools/irinterp/IrInterpreter.h"
#include "tools/ilasm/IlAssembler.h"

namespace {

using namespace zel;

// Three bump pools over zeroed chunks, released when the program ends.
class Pools {
public:
    // Only the raw memory goes back here. Destructors of objects built inside the pools do not
    // run, and no block is freed on its own before this.
    ~Pools() {
        for (void* chunk : chunks_) std::free(chunk);
    }
    // Bumps an offset through the pool's current chunk. When the request does not fit, the rest of
    // that chunk is abandoned and a new one begins, so earlier blocks never move. Returns null
    // when the system has no memory.
    void* allocate(int pool, size_t bytes) {
        // Rounds up to a multiple of 8 so that the next block stays 8-byte aligned: 13 becomes 16,
        // and 16 stays 16.
        bytes = (bytes + 7) & ~size_t{7};
        // A pool number outside 0 to 2 shares the last pool.
        Pool& p = pools_[pool >= 0 && pool < 3 ? pool : 2];
        if (p.used + bytes > p.size) {
            // A request above 262144 bytes gets a chunk of exactly its own size, which it fills,
            // so the pool's next non-empty request opens another.
            const size_t size = bytes > CHUNK ? bytes : CHUNK;
            // Blocks are never reused, so zeroing the chunk once means each block is still zero
            // when handed out.
            void* chunk = std::calloc(1, size);
            if (chunk == nullptr) return nullptr;
            chunks_.push_back(chunk);
            p.base = static_cast<uint8_t*>(chunk);
            p.used = 0;
            p.size = size;
        }
        void* block = p.base + p.used;
        p.used += bytes;
        return block;
    }

private:
    static constexpr size_t CHUNK = 256 * 1024;
    struct Pool {
        uint8_t* base = nullptr;
        size_t used = 0;
        size_t size = 0;
    };
    Pool pools_[3];
    // Owns the chunks of all three pools. A Pool points only at its current chunk, so full ones
    // are reachable only from here.
    std::vector<void*> chunks_;
};

// The Varrow target's IL register-type maps; every other answer is the IR's
// default.
class FrontEndTarget : public IrTarget {
public:
    int32_t ilRegisterType(uint32_t code) const override {
        static constexpr int32_t MAP[65][2] = {
#define IL_REGISTER_KIND(ilType, vertexKind, pixelKind) {vertexKind, pixelKind},
#include "compiler/backend/IlRegisterKinds.def"
#undef IL_REGISTER_KIND
        };
        // The code is unsigned, so this one test bounds the table index from both sides.
        if (code >= 64) return -1;
        // Column 1 holds the pixel kinds and serves program type 1; all other types read the
        // vertex column.
        return MAP[code][programType == 1 ? 1 : 0];
    }
    // Must be set before translation starts, since it picks the map column; main fills it from the
    // token stream.
    uint32_t programType = 0;
};

// The front end's abort, carried out of the translation.
struct FrontEndAbort {
    int code;
    // A copy of the callback's text, so it stays valid while the exception unwinds. Empty when the
    // callback gave no reason.
    std::string reason;
};

struct Input {
    uint32_t kind;
    int32_t number;
    // Raw bits: a float is stored as its pattern, so 1 is held as 0x3f800000.
    uint32_t words[4];
};

// Returns exit status 2 so that callers can print and leave in one statement. A null message
// prints the usage line alone.
int usage(const char* message) {
    if (message != nullptr) std::fprintf(stderr, "irrun: %s\n", message);
    std::fprintf(stderr,
                 "usage: irrun [--text] [--input KIND:NUMBER=v,v,v,v]... [--budget N] [--dump] "
                 "FILE\n");
    return 2;
}

// Tries a decimal number first, then an exact, case-sensitive name. On failure *kind is left
// untouched.
bool parseKind(const std::string& text, uint32_t* kind) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    // The empty test matters: strtoul would leave end on the terminator and make "" pass as kind
    // 0.
    if (!text.empty() && *end == '\0' && errno == 0) {
        // This also refuses "-1", which strtoul wraps to a huge value without setting errno.
        if (n >= REGISTER_TYPE_NONE) return false;
        *kind = static_cast<uint32_t>(n);
        return true;
    }
    for (uint32_t k = 0; k < REGISTER_TYPE_NONE; ++k) {
        if (text == RegisterTypeTable::name(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

// The prefix decides the meaning: "0x1" is the word 1, while "1" is a float stored as 0x3f800000.
bool parseWord(const std::string& text, uint32_t* word) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // A bare "0x" goes on to strtof, which stops at the x and so is refused. A signed "-0x10" also
    // goes there and becomes the float -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const unsigned long long v = std::strtoull(text.c_str() + 2, &end, 16);
        // The parse is 64 bits wide, so 0x100000000 converts without an error and needs the
        // explicit limit.
        if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
        *word = static_cast<uint32_t>(v);
        return true;
    }
    // Range errors are not checked: 1e50 is accepted as infinity.
    const float f = std::strtof(text.c_str(), &end);
    if (*end != '\0') return false;
    std::memcpy(word, &f, sizeof *word);
    return true;
}

// KIND:NUMBER=v[,v[,v[,v]]]
bool parseInput(const std::string& text, Input* input) {
    const size_t colon = text.find(':');
    const size_t equals = text.find('=');
    if (colon == std::string::npos || equals == std::string::npos || equals < colon) return false;
    if (!parseKind(text.substr(0, colon), &input->kind)) return false;
    const std::string number = text.substr(colon + 1, equals - colon - 1);
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(number.c_str(), &end, 10);
    // long may be wider than 32 bits, so the range is tested before the cast below.
    if (number.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
        return false;
    input->number = static_cast<int32_t>(n);
    std::vector<std::string> values;
    // Splitting with getline drops one trailing comma, so "1,2," gives two values. An empty value
    // in the middle, as in "1,,2", is kept and then refused by parseWord.
    std::stringstream list(text.substr(equals + 1));
    std::string value;
    while (std::getline(list, value, ',')) values.push_back(value);
    if (values.empty() || values.size() > 4) return false;
    // Past the end of the list the last value is used again: "C:0=1,2" fills the words with 1, 2,
    // 2, 2.
    for (size_t c = 0; c < 4; ++c)
        if (!parseWord(values[c < values.size() ? c : values.size() - 1], &input->words[c]))
            return false;
    return true;
}

bool readTokens(const std::string& path, bool text, std::vector<uint32_t>* tokens,
                std::string* why) {
    // Binary mode prevents newline translation, which would alter token bytes on some platforms.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (text) {
        try {
            *tokens = iltest::assembleIl(bytes);
        } catch (const std::exception& e) {
            *why = path + ": " + e.what();
            return false;
        }
        return true;
    }
    // Two tokens are the minimum because main reads the program type from the second.
    if (bytes.size() % 4 != 0 || bytes.size() < 8) {
        *why = path + ": " + std::to_string(bytes.size()) +
               " bytes is not a whole number of IL tokens (at least two)";
        return false;
    }
    tokens->resize(bytes.size() / 4);
    for (size_t i = 0; i < tokens->size(); ++i) {
        // Bytes are joined by hand so the result does not depend on the host's byte order: 00 00
        // 80 3f gives 0x3f800000. They must be unsigned, or a byte of 0x80 and above could
        // sign-extend.
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        (*tokens)[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    return true;
}

std::string registerName(uint32_t kind, int32_t number) {
    return std::string(kind < REGISTER_TYPE_NONE ? RegisterTypeTable::name(kind) : "none") +
           std::to_string(number);
}

// Builds the float list and the bracketed word list in one pass, then joins them, so both show the
// same components.
void printOutput(const InterpreterOutput& out) {
    std::string line = registerName(out.kind, out.number) + " =";
    std::string words = " [";
    for (int c = 0; c < 4; ++c) {
        char piece[32];
        if (out.value.has(c)) {
            float f;
            std::memcpy(&f, &out.value.words[c], sizeof f);
            // Nine significant digits are enough to recover a float exactly.
            std::snprintf(piece, sizeof piece, " %.9g", static_cast<double>(f));
            line += piece;
            std::snprintf(piece, sizeof piece, "%s0x%08" PRIx32, c == 0 ? "" : " ",
                          out.value.words[c]);
        } else {
            line += " -";
            std::snprintf(piece, sizeof piece, "%s-", c == 0 ? "" : " ");
        }
        words += piece;
    }
    std::printf("%s%s]\n", line.c_str(), words.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool text = false;
    bool dump = false;
    uint64_t budget = 1000000;
    std::string path;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--text") {
            text = true;
        } else if (arg == "--dump") {
            dump = true;
        } else if (arg == "--input" || arg == "--budget") {
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with a dash.
            if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
            const std::string value = argv[++i];
            if (arg == "--input") {
                Input input{};
                if (!parseInput(value, &input))
                    return usage(("bad input \"" + value + "\" (KIND:NUMBER=v,v,v,v)").c_str());
                inputs.push_back(input);
            } else {
                char* end = nullptr;
                errno = 0;
                budget = std::strtoull(value.c_str(), &end, 10);
                // strtoull accepts a minus sign and wraps, so "-1" would otherwise become an
                // enormous budget.
                if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-')
                    return usage(("bad budget \"" + value + "\"").c_str());
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here; it is taken as a file name.
            return usage(("unknown option " + arg).c_str());
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage("more than one program file");
        }
    }
    if (path.empty()) return usage("no program file");
    std::vector<uint32_t> tokens;
    std::string why;
    if (!readTokens(path, text, &tokens, &why)) {
        std::fprintf(stderr, "irrun: %s\n", why.c_str());
        return 2;
    }

    // Declared ahead of ctx and the interpreter so that it is destroyed after them; ctx keeps only
    // a bare pointer to it.
    Pools pools;
    FrontEndTarget target;
    IrContext ctx;
    OpcodeTable::init();
    ctx.opcodes = &OpcodeTable::forIr();
    ctx.host = &pools;
    ctx.allocate = [](void* host, int pool, size_t bytes) {
        return static_cast<Pools*>(host)->allocate(pool, bytes);
    };
    // Throwing keeps control from returning to the code that aborted; the two catch blocks below
    // turn it into exit status 1.
    ctx.abortCompile = [](void*, int code, const char* reason) {
        throw FrontEndAbort{code, reason != nullptr ? reason : ""};
    };
    ctx.optionEnabled = [](void*, int) { return false; };
    ctx.target = &target;
    const uint32_t programType = il::ilProgramType(tokens[1]);
    // Set before the build, because the target is consulted through ctx.
    target.programType = programType;
    il::IlTranslatorOptions options;
    options.programType = programType;
    IrProgram* program = nullptr;
    try {
        program = IrProgram::create(ctx, programType == 1 ? 1 : 0, true);
        il::IlReaderOptions readerOptions;
        il::IlReader* reader = il::IlReader::create(
            ctx, tokens.data(), static_cast<uint32_t>(tokens.size()), readerOptions);
        il::buildProgramFromIl(*program, *reader, options);
    } catch (const FrontEndAbort& abort) {
        std::fprintf(stderr, "irrun: the IL front end failed with compile error %d%s%s\n",
                     abort.code, abort.reason.empty() ? "" : ": ", abort.reason.c_str());
        return 1;
    }
    // Comes before the run, so the IR is printed even when interpretation then fails.
    if (dump)
        dumpProgram(*program,
                    IrTextSink{[](void*, const char* t) { std::fputs(t, stdout); }, nullptr});

    IrInterpreter interpreter(ctx);
    interpreter.setStepBudget(budget);
    // Applied in command-line order.
    for (const Input& input : inputs) interpreter.setInput(input.kind, input.number, input.words);
    InterpreterResult result;
    // The interpreter shares ctx, so an abort can also be thrown here. In that case result was
    // never assigned and holds no outputs, only the error set below.
    try {
        result = interpreter.run(*program);
    } catch (const FrontEndAbort& abort) {
        result.ok = false;
        result.error = "compile error " + std::to_string(abort.code) + ": " + abort.reason;
    }
    // Whatever the result holds is printed before ok is tested, so a run that stopped early can
    // still show outputs.
    for (const InterpreterOutput& out : result.outputs) printOutput(out);
    if (result.killed) std::printf("killed by %s\n", result.killedBy.c_str());
    for (const std::string& line : result.undefinedReads)
        std::printf("undefined read: %s\n", line.c_str());
    // Failure outranks undefined reads: such a run exits with 1 even if it listed some. A kill
    // alone does not change the status.
    if (!result.ok) {
        std::fprintf(stderr, "irrun: the run stopped: %s\n", result.error.c_str());
        return 1;
    }
    return result.undefinedReads.empty() ? 0 : 3;
}
