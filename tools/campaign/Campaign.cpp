// Checking and reducing one random program (Campaign.h).
#include "tools/campaign/Campaign.h"

#include <algorithm>
#include <stdexcept>

#include "tools/endtoend/CompileHarness.h"
#include "tools/ilasm/IlAssembler.h"

namespace zel::campaign {

namespace {

bool isNaN(uint32_t w) { return (w & 0x7FFFFFFFu) > 0x7F800000u; }

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The IR interpreter's errors for what it does not execute.
bool notExecutable(const std::string& failure) {
    return contains(failure, "is not interpreted") || contains(failure, "no evaluation rule") ||
           contains(failure, " reads CLI") || contains(failure, " reads constant register");
}

// Set-up failures of the comparison: nothing was compared.
bool notComparable(const std::string& failure) {
    return contains(failure, "IR run failed") || contains(failure, " has no register") ||
           contains(failure, "draw-time set-up") || contains(failure, "outside the file") ||
           contains(failure, "has no link record");
}

// What kind of problem a verdict shows, for the reducer: a reported
// difference (one of a quad that loses its gradient kept apart), or a
// failure's text without its row, instruction and block numbers.
std::string problemKey(const Verdict& v) {
    if (!v.differences.empty())
        return v.firstIsGradient ? "difference of a gradient" : "difference";
    std::string s = v.detail.substr(0, v.detail.find('\n'));
    std::string key;
    for (const char c : s) {
        if (c >= '0' && c <= '9') {
            if (key.empty() || key.back() != '#') key += '#';
            continue;
        }
        key += c;
    }
    return key;
}

DifferenceClass differenceClassOf(gputest::AllowedDifference c) {
    switch (c) {
        case gputest::AllowedDifference::INCREMENT_MULTIPLY_DISTRIBUTED:
            return DifferenceClass::INCREMENT_MULTIPLY_DISTRIBUTED;
        case gputest::AllowedDifference::CONSTANTS_REGROUPED:
            return DifferenceClass::CONSTANTS_REGROUPED;
        case gputest::AllowedDifference::SHARED_PAIR_REASSOCIATED:
            return DifferenceClass::SHARED_PAIR_REASSOCIATED;
        case gputest::AllowedDifference::SIGNED_ZERO_FOLDING:
            return DifferenceClass::SIGNED_ZERO_FOLDING;
    }
    return DifferenceClass::NONE;
}

}  // namespace

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::AGREE: return "agree";
        case Outcome::ALLOWED: return "allowed difference";
        case Outcome::DIFFER: return "differ";
        case Outcome::NOT_EXECUTABLE: return "skipped (not executable)";
        case Outcome::REFUSED: return "refused by the compiler";
        case Outcome::NOT_COMPARABLE: return "not comparable";
    }
    return "?";
}

const char* differenceClassName(DifferenceClass c) {
    switch (c) {
        case DifferenceClass::NAN_PAYLOAD: return "NAN_PAYLOAD";
        case DifferenceClass::INCREMENT_MULTIPLY_DISTRIBUTED:
            return "INCREMENT_MULTIPLY_DISTRIBUTED";
        case DifferenceClass::CONSTANTS_REGROUPED: return "CONSTANTS_REGROUPED";
        case DifferenceClass::SHARED_PAIR_REASSOCIATED: return "SHARED_PAIR_REASSOCIATED";
        case DifferenceClass::SIGNED_ZERO_FOLDING: return "SIGNED_ZERO_FOLDING";
        case DifferenceClass::NONE: return "NONE";
    }
    return "?";
}

DifferenceClass classifyWords(uint32_t ir, uint32_t microcode) {
    if (isNaN(ir) && isNaN(microcode)) return DifferenceClass::NAN_PAYLOAD;
    return DifferenceClass::NONE;
}

Verdict checkProgram(CompilerInstance* instance, const Program& program, bool strict,
                     const std::vector<std::pair<uint32_t, bool>>& options) {
    Verdict v;
    std::vector<uint32_t> tokens;
    try {
        tokens = iltest::assembleIl(programText(program));
    } catch (const std::invalid_argument& e) {
        v.outcome = Outcome::NOT_COMPARABLE;
        v.detail = std::string("not IL: ") + e.what();
        return v;
    }
    gputest::Comparison c = gputest::compareProgram(instance, tokens, options);
    v.ir = c.ir;
    v.listing = c.listing;
    if (!c.compiled()) {
        v.outcome = Outcome::REFUSED;
        // The code and the compiler's reason: refusals are counted by both.
        v.detail = "result " + std::to_string(c.compileResult) + " (error " +
                   std::to_string(c.errorCode) + ")" +
                   (c.refusal.empty() ? std::string() : ": " + c.refusal);
        return v;
    }
    v.quads = c.quads;
    v.rowsWithoutGradient = c.rowsWithoutGradient;
    // Rows whose quad's pixels part before a gradient have no gradient to
    // compare; when that is every row, nothing was compared.
    if (c.failure.empty() && c.rowsWithoutGradient == gputest::ROW_COUNT) {
        v.outcome = Outcome::NOT_COMPARABLE;
        v.detail = "no row's quad has a gradient: its pixels part before one";
        return v;
    }
    if (!c.failure.empty()) {
        v.detail = c.failure;
        v.outcome = notExecutable(c.failure)   ? Outcome::NOT_EXECUTABLE
                    : notComparable(c.failure) ? Outcome::NOT_COMPARABLE
                                               : Outcome::DIFFER;
        return v;
    }
    std::vector<gputest::Difference> unexplained;
    for (const gputest::Difference& d : c.differences) {
        const DifferenceClass k =
            d.written ? classifyWords(d.ir, d.microcode) : DifferenceClass::NONE;
        if (k != DifferenceClass::NONE && !strict)
            ++v.allowed[k];
        else
            unexplained.push_back(d);
    }
    c.differences = std::move(unexplained);
    // What is left may be a difference a rewrite the compiler is asked to
    // make explains (the comparison compiles again without it to see).
    if (!strict)
        for (const gputest::ExplainedDifference& e :
             gputest::takeAllowedDifferences(instance, tokens, c, options))
            ++v.allowed[differenceClassOf(e.allowed)];
    for (const gputest::Difference& d : c.differences) v.differences.push_back(d.text());
    v.firstIsGradient = !c.differences.empty() && c.differences.front().gradient;
    if (!v.differences.empty()) {
        v.outcome = Outcome::DIFFER;
        v.detail = v.differences.front();
    } else if (!v.allowed.empty()) {
        v.outcome = Outcome::ALLOWED;
    }
    return v;
}

Reduction reduceProgram(CompilerInstance* instance, const Program& program, const Verdict& verdict,
                        bool strict, uint64_t budget) {
    Reduction r;
    r.program = program;
    const std::string key = problemKey(verdict);
    // Greedy: the first smaller program that keeps the problem replaces the
    // current one, and the steps start again from the largest.
    for (bool progress = true; progress && r.comparisons < budget;) {
        progress = false;
        for (Program& candidate : smallerPrograms(r.program)) {
            if (r.comparisons >= budget) break;
            if (!readsOnlyWrittenTemporaries(candidate)) continue;
            ++r.comparisons;
            const Verdict v = checkProgram(instance, candidate, strict);
            if (v.outcome == verdict.outcome && problemKey(v) == key) {
                r.program = std::move(candidate);
                progress = true;
                break;
            }
        }
    }
    return r;
}

}  // namespace zel::campaign
