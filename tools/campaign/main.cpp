// campaign: random IL programs through the compiler, the GPU stand-in and the
// IR interpreter, compared on every input row; each program that differs is
// reduced to a small one and printed as IL text.
//
//   campaign [--first SEED] [--count N] [--seconds S] [--kind vertex|pixel|both]
//            [--without FEATURE,...] [--strict] [--no-reduce] [--known SEED,...]
//            [--known-file FILE] [--max-reductions N]
//            [--print SEED] [--explain] [--verbose]
//   campaign --file PROGRAM.il [--strict] [--no-reduce] [--verbose] [--trace]
//            [--option N=0|1,...] [--steps] [--folding zero-signs|conservative]
//
// Seeds run from --first (default 1) upward, --count of them (default 100)
// or for --seconds (then --count is a limit only when given). With --kind
// both (the default) an even seed is a vertex program and an odd one a pixel
// program, so that a seed alone names a program. --without leaves constructs
// out: calls, kills, relative, samples, gradients, op57, loop-exits, invert,
// op168 (float to integer, which this target refuses when its value is
// used). --strict reports the named classes of difference too.
//
// --known (or --known-file, one seed a line, '#' comments) lists seeds that
// are known to differ: they are run and reported (not reduced) and do not
// fail the run; a known seed that agrees is reported, so that the list is
// kept short. A reduction costs a few hundred compiles: --max-reductions N
// reduces only the first N differing programs (the others are printed
// whole).
//
// --print writes the program of one seed and exits; --file checks (and
// reduces) one program of IL assembler text instead. --explain prints the
// outcome of every program that neither agrees nor differs (skipped,
// refused, not comparable), reduced unless --no-reduce; --verbose prints the
// IR and microcode of each difference; --trace (with --file) has the
// compiler verify and dump its IR after every pipeline step, on stderr;
// --option compiles with the numbered compile options turned off (=0) or on
// (=1); --steps (with --file) runs the IR before every pipeline step up to
// register allocation and names the first step that changed the program's
// outputs, with the IR before and after it (a change of an allowed class,
// judged as the comparison judges a difference, is not named unless
// --strict); --folding (with --file) also compares a compile that keeps the
// sign of zeros (or folds conservatively) and prints its first problem
// (with --trace its IR dumps too), and --steps then checks that compile
// (with the --option settings too).
//
// Exit status: 0 when no program differs (known seeds aside); 1 when one
// does; 2 on bad arguments.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/compiler/Compiler.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "tools/campaign/Campaign.h"
#include "tools/endtoend/CompileHarness.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/compiler_host/HeapCompilerHost.h"

using namespace zel;
using namespace zel::campaign;

namespace {

struct Options {
    uint64_t first = 1;
    uint64_t count = 100;
    bool countGiven = false;
    double seconds = 0;
    int kinds = 3;  // bit 0 vertex, bit 1 pixel
    uint32_t features = FEATURE_ALL;
    bool strict = false;
    bool reduce = true;
    uint64_t maxReductions = UINT64_MAX;
    bool verbose = false;
    bool explain = false;
    bool trace = false;
    std::vector<std::pair<uint32_t, bool>> options;
    bool steps = false;
    bool refold = false;
    gputest::Folding folding = gputest::Folding::AS_ASKED;
    std::string file;
    bool print = false;
    uint64_t printSeed = 0;
    std::set<uint64_t> known;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "campaign: %s\nusage: campaign [--first SEED] [--count N] [--seconds S] "
                 "[--kind vertex|pixel|both] [--without FEATURE,...] [--strict] [--no-reduce] "
                 "[--known SEED,...] [--known-file FILE] [--max-reductions N] [--print SEED] "
                 "[--explain] [--verbose] | "
                 "--file PROGRAM.il [--steps]\n",
                 why);
    std::exit(2);
}

uint64_t number(const char* text, const char* what) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') usage((std::string("bad ") + what).c_str());
    return v;
}

std::vector<std::string> list(const char* text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--first") {
            o.first = number(value(), "seed");
        } else if (a == "--count") {
            o.count = number(value(), "count");
            o.countGiven = true;
        } else if (a == "--seconds") {
            o.seconds = static_cast<double>(number(value(), "seconds"));
        } else if (a == "--kind") {
            const std::string k = value();
            o.kinds = k == "vertex" ? 1 : k == "pixel" ? 2 : k == "both" ? 3 : 0;
            if (o.kinds == 0) usage("kind is vertex, pixel or both");
        } else if (a == "--without") {
            for (const std::string& f : list(value())) {
                if (f == "calls")
                    o.features &= ~FEATURE_CALLS;
                else if (f == "kills")
                    o.features &= ~FEATURE_KILLS;
                else if (f == "relative")
                    o.features &= ~FEATURE_RELATIVE;
                else if (f == "samples")
                    o.features &= ~FEATURE_SAMPLES;
                else if (f == "gradients")
                    o.features &= ~FEATURE_GRADIENTS;
                else if (f == "op57")
                    o.features &= ~FEATURE_OPCODE_57;
                else if (f == "loop-exits")
                    o.features &= ~FEATURE_LOOP_EXITS;
                else if (f == "invert")
                    o.features &= ~FEATURE_INVERT;
                else if (f == "op168")
                    o.features &= ~FEATURE_OPCODE_168;
                else
                    usage(("unknown feature " + f).c_str());
            }
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "--no-reduce") {
            o.reduce = false;
        } else if (a == "--max-reductions") {
            o.maxReductions = number(value(), "reduction count");
        } else if (a == "--known") {
            for (const std::string& s : list(value())) o.known.insert(number(s.c_str(), "seed"));
        } else if (a == "--known-file") {
            // One seed a line; '#' starts a comment (the fault it shows).
            const char* path = value();
            std::ifstream in(path);
            if (!in) usage((std::string("cannot read ") + path).c_str());
            for (std::string line; std::getline(in, line);) {
                line = line.substr(0, line.find('#'));
                const size_t b = line.find_first_not_of(" \t");
                if (b == std::string::npos) continue;
                const size_t e = line.find_last_not_of(" \t\r");
                o.known.insert(number(line.substr(b, e - b + 1).c_str(), "seed in the known file"));
            }
        } else if (a == "--print") {
            o.print = true;
            o.printSeed = number(value(), "seed");
        } else if (a == "--file") {
            o.file = value();
        } else if (a == "--explain") {
            o.explain = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--option") {
            for (const std::string& setting : list(value())) {
                const size_t eq = setting.find('=');
                const std::string on = eq == std::string::npos ? "" : setting.substr(eq + 1);
                if (on != "0" && on != "1") usage("an option setting reads N=0 or N=1");
                o.options.emplace_back(
                    static_cast<uint32_t>(number(setting.substr(0, eq).c_str(), "option")),
                    on == "1");
            }
        } else if (a == "--steps") {
            o.steps = true;
        } else if (a == "--folding") {
            const std::string f = value();
            if (f != "zero-signs" && f != "conservative")
                usage("folding is zero-signs or conservative");
            o.refold = true;
            o.folding = f == "zero-signs" ? gputest::Folding::ZERO_SIGNS_KEPT
                                          : gputest::Folding::CONSERVATIVE;
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    return o;
}

ProgramKind kindOf(uint64_t seed, int kinds) {
    if (kinds == 1) return ProgramKind::VERTEX;
    if (kinds == 2) return ProgramKind::PIXEL;
    return seed % 2 == 0 ? ProgramKind::VERTEX : ProgramKind::PIXEL;
}

const char* kindName(ProgramKind k) { return k == ProgramKind::VERTEX ? "vertex" : "pixel"; }

// The first line of a failure text, shortened to its kind (for counting).
std::string reasonOf(const std::string& detail) {
    std::string s = detail.substr(0, detail.find('\n'));
    if (s.rfind("IR run failed: ", 0) == 0) s = s.substr(15);
    if (s.rfind("row ", 0) == 0 && s.find(": ") != std::string::npos)
        s = s.substr(s.find(": ") + 2);
    // Instruction ids and block numbers vary from program to program.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            if (out.empty() || out.back() != '#') out += '#';
            continue;
        }
        out += c;
    }
    return out.size() > 110 ? out.substr(0, 110) : out;
}

// The compiler's debug print (--trace): its dumps go to stderr.
void tracePrint(void*, const char*, const char* format, va_list arguments) {
    std::vfprintf(stderr, format, arguments);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.print) {
        std::fputs(
            programText(generateProgram(o.printSeed, kindOf(o.printSeed, o.kinds), o.features))
                .c_str(),
            stdout);
        return 0;
    }

    CompilerHostDesc desc = heaphost::hostDescriptor();
    if (o.trace) desc.debugPrint = tracePrint;
    static const int TOKEN = 0;
    CompilerInstance* instance = compilerCreate(&desc, &TOKEN, 0x10001);
    if (instance == nullptr) {
        std::fprintf(stderr, "campaign: the compiler instance could not be made\n");
        return 1;
    }

    if (!o.file.empty()) {
        std::ifstream in(o.file);
        if (!in) usage(("cannot read " + o.file).c_str());
        const Program program = parseProgram(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        if (o.trace) instance->session->setDebugVerify(true);
        const Verdict v = checkProgram(instance, program, o.strict, o.options);
        if (o.trace) instance->session->setDebugVerify(false);
        std::printf("%s%s%s\n", outcomeName(v.outcome), v.detail.empty() ? "" : ": ",
                    v.detail.c_str());
        for (const auto& [c, count] : v.allowed)
            std::printf("  allowed components %s: %llu\n", differenceClassName(c),
                        static_cast<unsigned long long>(count));
        for (const std::string& d : v.differences) std::printf("  %s\n", d.c_str());
        if (o.reduce && v.outcome != Outcome::AGREE && v.outcome != Outcome::ALLOWED)
            std::printf("reduced:\n%s",
                        programText(reduceProgram(instance, program, v, o.strict).program).c_str());
        if (o.verbose)
            std::printf("IR after the front end:\n%smicrocode:\n%s", v.ir.c_str(),
                        v.listing.c_str());
        if (o.refold) {
            if (o.trace) instance->session->setDebugVerify(true);
            const gputest::Comparison c = gputest::compareProgram(
                instance, iltest::assembleIl(programText(program)), o.options, o.folding);
            if (o.trace) instance->session->setDebugVerify(false);
            const std::string problem = c.firstProblem();
            std::printf("compiled with %s: %s\n",
                        o.folding == gputest::Folding::ZERO_SIGNS_KEPT ? "zero signs kept"
                                                                       : "conservative folding",
                        problem.empty() ? "agrees" : problem.c_str());
        }
        if (o.steps) {
            const std::string problem = gputest::firstStepChangingMeaning(
                instance, iltest::assembleIl(programText(program)), o.folding, o.options, o.strict);
            std::printf("%s\n", problem.empty() ? "every step up to register allocation keeps "
                                                  "the IR's outputs"
                                                : problem.c_str());
        }
        compilerDestroy(instance);
        return v.outcome == Outcome::DIFFER ? 1 : 0;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::map<Outcome, uint64_t> outcomes[2];  // by kind
    std::map<DifferenceClass, uint64_t> allowed;
    std::map<std::string, uint64_t> skipped, refused, notComparable;
    uint64_t programs[2] = {}, failures = 0, knownFailures = 0, reductions = 0;
    // Programs run as quads (with gradients): compared in every row, in
    // some rows only (and the rows left out), in none.
    uint64_t quadPrograms = 0, partlyCompared = 0, rowsLeftOut = 0;
    std::vector<uint64_t> knownAgreeing;

    uint64_t seed = o.first;
    for (uint64_t n = 0;; ++n, ++seed) {
        if (o.seconds > 0) {
            if (elapsed() >= o.seconds || (o.countGiven && n >= o.count)) break;
        } else if (n >= o.count) {
            break;
        }
        const ProgramKind kind = kindOf(seed, o.kinds);
        const int k = kind == ProgramKind::VERTEX ? 0 : 1;
        const Program program = generateProgram(seed, kind, o.features);
        const Verdict v = checkProgram(instance, program, o.strict);
        ++programs[k];
        ++outcomes[k][v.outcome];
        for (const auto& [c, count] : v.allowed) allowed[c] += count;
        if (v.quads) {
            ++quadPrograms;
            if (v.rowsWithoutGradient != 0 && v.outcome != Outcome::NOT_COMPARABLE) {
                ++partlyCompared;
                rowsLeftOut += v.rowsWithoutGradient;
            }
        }
        switch (v.outcome) {
            case Outcome::NOT_EXECUTABLE: ++skipped[reasonOf(v.detail)]; break;
            case Outcome::REFUSED: ++refused[v.detail]; break;
            case Outcome::NOT_COMPARABLE: ++notComparable[reasonOf(v.detail)]; break;
            default: break;
        }
        if (o.explain && v.outcome != Outcome::AGREE && v.outcome != Outcome::DIFFER) {
            std::printf("seed %llu %s: %s: %s\n", static_cast<unsigned long long>(seed),
                        kindName(kind), outcomeName(v.outcome), v.detail.c_str());
            if (o.reduce && v.outcome != Outcome::ALLOWED)
                std::fputs(
                    programText(reduceProgram(instance, program, v, o.strict).program).c_str(),
                    stdout);
        }
        const bool known = o.known.count(seed) != 0;
        if (known && v.outcome != Outcome::DIFFER) knownAgreeing.push_back(seed);
        if (v.outcome != Outcome::DIFFER) continue;
        if (known)
            ++knownFailures;
        else
            ++failures;
        std::printf("==== %s program of seed %llu differs%s: %s\n", kindName(kind),
                    static_cast<unsigned long long>(seed), known ? " (known)" : "",
                    v.detail.c_str());
        Program shown = program;
        Verdict shownVerdict = v;
        if (o.reduce && !known && reductions < o.maxReductions) {
            ++reductions;
            const Reduction r = reduceProgram(instance, program, v, o.strict);
            shown = r.program;
            shownVerdict = checkProgram(instance, shown, o.strict);
            std::printf("reduced in %llu comparisons from %zu to %zu statements:\n",
                        static_cast<unsigned long long>(r.comparisons), program.size(),
                        shown.size());
        }
        std::fputs(programText(shown).c_str(), stdout);
        for (size_t i = 0; i < shownVerdict.differences.size() && i < 8; ++i)
            std::printf("  %s\n", shownVerdict.differences[i].c_str());
        if (shownVerdict.differences.empty()) std::printf("  %s\n", shownVerdict.detail.c_str());
        if (o.verbose)
            std::printf("IR after the front end:\n%smicrocode:\n%s", shownVerdict.ir.c_str(),
                        shownVerdict.listing.c_str());
        std::fflush(stdout);
    }

    std::printf("==== %llu programs (%llu vertex, %llu pixel) from seed %llu in %.1f s\n",
                static_cast<unsigned long long>(programs[0] + programs[1]),
                static_cast<unsigned long long>(programs[0]),
                static_cast<unsigned long long>(programs[1]),
                static_cast<unsigned long long>(o.first), elapsed());
    for (const Outcome out : {Outcome::AGREE, Outcome::ALLOWED, Outcome::DIFFER,
                              Outcome::NOT_EXECUTABLE, Outcome::REFUSED, Outcome::NOT_COMPARABLE})
        std::printf("  %-26s vertex %8llu  pixel %8llu\n", outcomeName(out),
                    static_cast<unsigned long long>(outcomes[0][out]),
                    static_cast<unsigned long long>(outcomes[1][out]));
    std::printf(
        "  gradient programs %llu: %llu with rows whose quads part before a gradient "
        "(%llu rows not compared)\n",
        static_cast<unsigned long long>(quadPrograms),
        static_cast<unsigned long long>(partlyCompared),
        static_cast<unsigned long long>(rowsLeftOut));
    for (const auto& [c, count] : allowed)
        std::printf("  allowed components %s: %llu\n", differenceClassName(c),
                    static_cast<unsigned long long>(count));
    for (const auto& [reason, count] : skipped)
        std::printf("  skipped %6llu: %s\n", static_cast<unsigned long long>(count),
                    reason.c_str());
    for (const auto& [reason, count] : refused)
        std::printf("  refused %6llu: %s\n", static_cast<unsigned long long>(count),
                    reason.c_str());
    for (const auto& [reason, count] : notComparable)
        std::printf("  not comparable %6llu: %s\n", static_cast<unsigned long long>(count),
                    reason.c_str());
    if (knownFailures != 0)
        std::printf("  %llu known seed(s) still differ\n",
                    static_cast<unsigned long long>(knownFailures));
    for (uint64_t s : knownAgreeing)
        std::printf("  known seed %llu no longer differs: take it off the list\n",
                    static_cast<unsigned long long>(s));
    compilerDestroy(instance);
    return failures == 0 ? 0 : 1;
}
