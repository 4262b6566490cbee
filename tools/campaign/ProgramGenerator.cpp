// The random program generator and the reduction steps (ProgramGenerator.h).
#include "tools/campaign/ProgramGenerator.h"

#include <algorithm>
#include <cstddef>

namespace zel::campaign {

namespace {

// splitmix64: the same programs on every host and every build. The seed
// goes through the mixing function first: a state of seed times the step
// would make seed n + 1's draws those of seed n shifted by one.
class Random {
public:
    explicit Random(uint64_t seed) : state_(mix(seed ^ 0x2545F4914F6CDD1Dull)) {}
    // The state advances before it is mixed, and bits 16 to 47 of the mixed word become the draw.
    // Changing either step changes the program that every seed stands for.
    uint32_t next() { return static_cast<uint32_t>(mix(state_ += 0x9E3779B97F4A7C15ull) >> 16); }
    // Gives 0 to n - 1 by remainder, so n has to be above zero. Callers whose bound can be zero
    // test it first, as arithmetic() does for the control count.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    // True for p of the hundred possible values: percent(15) holds for 0 to 14. It uses one draw
    // whatever the answer, so the draws that follow stay in step.
    bool percent(int p) { return below(100) < p; }
    template <class T, size_t N>
    const T& pick(const T (&table)[N]) {
        // The result refers into the table itself, so the table has to outlive its use; the ones
        // passed here are static or at namespace scope.
        return table[static_cast<size_t>(below(static_cast<int>(N)))];
    }

private:
    static uint64_t mix(uint64_t z) {
        // Each step folds high bits down and multiplies modulo 2^64, so that a small change of the
        // state spreads over the whole word. Unsigned wrap-around is intended.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

// The arithmetic IL opcodes the generator writes: assembler name, source
// count, how many control values select a variant (0: the control field is
// not read) and what the operands must be.
enum OpcodeFlag : uint32_t {
    READS_DESTINATION = 1u << 0,   // the expansion reads the destination's old value
    MATRIX_SOURCE_0 = 1u << 1,     // source 0 is four consecutive registers
    MATRIX_SOURCE_1 = 1u << 2,     // source 1 is four consecutive registers
    MATRIX_DESTINATION = 1u << 3,  // the destination is four consecutive registers
    GRADIENT = 1u << 4,            // pixel programs only: screen-space gradients
    SAMPLE = 1u << 5,              // a texture sample: control is the sampler
    SCALAR = 1u << 6,              // one component is read: a replicated select suits it
    OPCODE_57 = 1u << 7,           // behind its own feature
    OPCODE_168 = 1u << 8,          // behind its own feature
};

// Rows are drawn with equal chance, so a second row for the same opcode would double its share. A
// row whose flags name a feature is drawn again when that feature is off.
struct OpcodeRow {
    const char* name;
    int sources;
    // With a count of 6 the head gets a suffix from ":0" to ":5"; with 0 it is written without
    // one.
    int controls;
    // Bits of OpcodeFlag, which may be combined: op98 takes its source from four registers and
    // writes four.
    uint32_t flags;
};

// clang-format off
constexpr OpcodeRow OPCODES[] = {
    {"abs", 1, 0, 0},       {"op2", 1, 0, SCALAR},  {"add", 2, 0, 0},       {"op4", 1, 0, SCALAR},
    {"op5", 1, 0, SCALAR},  {"clamp", 3, 0, 0},     {"op11", 1, 0, 0},      {"op12", 2, 0, READS_DESTINATION},
    {"op13", 3, 6, 0},      {"mov_out", 1, 0, READS_DESTINATION},           {"op18", 1, 0, SCALAR},
    {"crs", 2, 0, 0},       {"op30", 1, 0, MATRIX_SOURCE_0},                {"dist", 2, 0, 0},
    {"op32", 2, 4, 0},      {"op33", 3, 0, 0},      {"dp3", 2, 0, 0},       {"dp4", 2, 0, 0},
    {"op36", 2, 0, 0},      {"op37", 1, 0, GRADIENT},                       {"op38", 1, 0, GRADIENT},
    {"exp", 1, 0, SCALAR},  {"exp2", 1, 0, SCALAR}, {"op46", 1, 0, SCALAR}, {"op47", 3, 0, 0},
    {"op48", 1, 0, 0},      {"op49", 1, 0, 0},      {"op51", 1, 0, GRADIENT},
    {"op54", 1, 0, 0},      {"op56", 1, 0, 0},      {"op57", 1, 0, OPCODE_57},      {"op58", 1, 4, SCALAR},
    {"op60", 1, 4, SCALAR}, {"op61", 1, 4, SCALAR}, {"lerp", 3, 0, 0},      {"mad", 3, 0, 0},
    {"max", 2, 0, 0},       {"min", 2, 0, 0},       {"matrix", 2, 5, MATRIX_SOURCE_1},
    {"op70", 2, 0, 0},      {"mov", 1, 0, 0},       {"op72", 1, 2, 0},      {"mul", 2, 0, 0},
    {"nrm", 1, 4, 0},       {"op77", 1, 0, 0},      {"pow", 2, 0, SCALAR},  {"op80", 1, 0, 0},
    {"rcp", 1, 4, SCALAR},  {"op82", 2, 2, 0},      {"op84", 1, 0, 0},      {"rsq", 1, 4, SCALAR},
    {"op86", 2, 6, 0},      {"op87", 1, 0, 0},      {"op88", 1, 0, SCALAR}, {"op89", 1, 0, SCALAR},
    {"sqrt", 1, 0, SCALAR}, {"sub", 2, 0, 0},       {"op92", 1, 0, SCALAR},
    {"op98", 1, 0, MATRIX_SOURCE_0 | MATRIX_DESTINATION},                   {"op99", 1, 0, 0},
    {"op100", 3, 0, SCALAR},{"op168", 1, 0, OPCODE_168},                    {"op189", 1, 0, 0},
    {"sample", 1, 4, SAMPLE}, {"op94", 2, 4, SAMPLE}, {"op95", 3, 4, SAMPLE},
    {"op96", 1, 4, SAMPLE},   {"op97", 1, 4, SAMPLE}, {"op59", 1, 4, SAMPLE},
};
// clang-format on

constexpr int TEMPORARIES = 6;  // r0-r5; r6 and r7 hold the constants
constexpr int CONSTANTS = 16;   // c0-c15 are read plainly
// Limits how deep ifElse() and loop() nest through statement(). At the limit both write plain
// arithmetic instead, which is what ends the recursion.
constexpr int MAX_DEPTH = 3;
constexpr int MAX_SUBROUTINES = 3;

// Writes one program front to back from a single stream of draws. The counters below record what
// surrounds the statement being written, and each kind of statement consults them before it
// appears. An added, removed or reordered draw changes everything after it for the same seed, so
// draws that could be evaluated in either order are put in named locals first.
class Generator {
public:
    Generator(uint64_t seed, ProgramKind kind, uint32_t features)
        : random_(seed), vertex_(kind == ProgramKind::VERTEX), features_(features) {
        // These three are for pixel programs only. Clearing the bits here lets the rest of the
        // class ask has() without looking at the program kind again.
        if (vertex_) features_ &= ~(FEATURE_KILLS | FEATURE_SAMPLES | FEATURE_GRADIENTS);
    }

    // Good for one call per Generator, because the finished program is moved out and the counters
    // are not reset.
    Program generate() {
        header();
        // Gives 5 to 20 top-level statements. An if or a loop counts as one of them, whatever it
        // holds.
        const int statements = 5 + random_.below(16);
        for (int i = 0; i < statements; ++i) statement();
        finalOutputs();
        // Calls are written before their targets exist; call() only raises subroutines_. The
        // bodies follow once the main part is complete and the number is final.
        if (subroutines_ > 0) {
            add(Statement::END_MAIN, "end_main", {});
            for (int n = 1; n <= subroutines_; ++n) subroutine(n);
        }
        add(Statement::END, "end", {});
        return std::move(program_);
    }

private:
    bool has(uint32_t feature) const { return (features_ & feature) != 0; }

    // The group ties the markers of one construct together, so that the reduction can find an if
    // with its else and endif. Statements outside that scheme keep -1. The destination flag tells
    // later passes whether operand 0 is written or read.
    void add(Statement::Kind kind, std::string head, std::vector<std::string> operands,
             int group = -1, bool destination = false) {
        Statement s;
        s.kind = kind;
        s.head = std::move(head);
        s.operands = std::move(operands);
        s.group = group;
        s.hasDestination = destination;
        program_.push_back(std::move(s));
    }
    void instruction(std::string head, std::vector<std::string> operands, bool destination = true) {
        add(Statement::BODY, std::move(head), std::move(operands), -1, destination);
    }

    // -----------------------------------------------------------------------
    // The start: declarations, the constants, every temporary written whole.

    void header() {
        if (vertex_) {
            add(Statement::HEADER, "vs", {});
            add(Statement::HEADER, "dcl_vinput:0", {"v0"});
            add(Statement::HEADER, "dcl_vinput:1", {"v1"});
        } else {
            add(Statement::HEADER, "ps", {});
        }
        const std::string one = vertex_ ? "v0.1" : "in0.1";
        const std::string zero = vertex_ ? "v0.0" : "in0.0";
        // The constants come from an input's literal selects 1 and 0, shaped by the mask's shift,
        // so no def statement is written. r6 gets 1 * 2 = 2, 1 / 2 = 0.5, -1 and 1; r7 gets 0, 8,
        // 4 and 1 / 4 = 0.25.
        instruction("mov", {"r6.x_x2", one});
        instruction("mov", {"r6.y_d2", one});
        instruction("mov", {"r6.z", "-" + one});
        instruction("mov", {"r6.w", one});
        instruction("mov", {"r7.x", zero});
        instruction("mov", {"r7.y_x8", one});
        instruction("mov", {"r7.z_x4", one});
        instruction("mov", {"r7.w_d4", one});
        // Writing r0 to r5 whole here means that a later read finds a written register, whichever
        // branches or loop passes were taken before it.
        for (int r = 0; r < TEMPORARIES; ++r) {
            // Temporaries are not a choice yet, as some are still unwritten, so the source is an
            // input or a constant. It is drawn ahead of the opcode because function arguments have
            // no fixed order of evaluation.
            const std::string a = plainSource();
            instruction(random_.percent(50) ? "mov" : "abs", {"r" + std::to_string(r), a});
        }
        // Comes after r6 and r7, since the address values are read from them. Relative reads in
        // the statements that follow then find a0 written.
        if (has(FEATURE_RELATIVE)) addressWrite();
    }

    // a0 takes small integers from the constant pair: r6.z, w, x are -1, 1
    // and 2, r7.x, y, z are 0, 8 and 4 (never 0.5 or 0.25, whose rounding
    // to an index is another matter).
    void addressWrite() {
        const bool six = random_.percent(50);
        const char* const components = six ? "zwx" : "xyz";
        const std::string mask = random_.percent(60) ? "xy" : "xyzw";
        std::string select = six ? "r6." : "r7.";
        // One select component is drawn for each mask component. For the mask "xy", the select
        // "r6.zw" loads a0.x with -1 and a0.y with 1.
        for (size_t i = 0; i < mask.size(); ++i) select += components[random_.below(3)];
        instruction("mov", {"a0." + mask, select});
        addressWritten_ = true;
    }

    // -----------------------------------------------------------------------
    // Sources

    std::string inputRegister() {
        if (vertex_) return "v" + std::to_string(random_.below(2));
        return "in" + std::to_string(random_.below(4));
    }
    std::string plainSource() {
        const std::string reg =
            random_.percent(70) ? inputRegister() : "c" + std::to_string(random_.below(CONSTANTS));
        return reg + selects(false);
    }

    // Returns a select with its dot, or nothing for a whole read. Of 100 plain sources about 40
    // are whole, 10 have one component and 50 have four. A scalar source has one component in 60
    // cases and four in the rest, so it is not left without a select.
    std::string selects(bool scalar) {
        const int shape = random_.below(100);
        if (scalar && shape < 60) return "." + std::string(1, "xyzw"[random_.below(4)]);
        if (shape < 40) return "";
        std::string s = ".";
        const int count = shape < 50 ? 1 : 4;
        // Signs inside a select need the four-component form, and about one in ten of those gets
        // the chance; each component is then negated with 40 percent.
        const bool negate = count == 4 && random_.percent(10);
        for (int i = 0; i < count; ++i) {
            const bool negated = negate && random_.percent(40);
            // About one component in 25 is a literal 0 or 1 in place of a register component.
            const char c = random_.percent(4) ? "01"[random_.below(2)] : "xyzw"[random_.below(4)];
            // No -0.0 literal (see noNegatedZero).
            if (negated && c != '0') s += '-';
            s += c;
        }
        return s;
    }

    // A register to read: temporaries most often, then inputs, constants
    // (plain or relative) and the constant pair.
    std::string sourceRegister() {
        const int pick = random_.below(100);
        if (pick < 50) return "r" + std::to_string(random_.below(TEMPORARIES));
        if (pick < 72) return inputRegister();
        // Without relative addressing all the remaining cases end here. Constants then take 28 of
        // 100 reads, and r6 and r7 are not chosen as sources.
        if (pick < 84 || !has(FEATURE_RELATIVE))
            return "c" + std::to_string(random_.below(CONSTANTS));
        if (pick < 92) {
            // Constant n + a0.k: a0 holds -1 to 4, so n from 1 keeps it in the file.
            if (!addressWritten_) return "c" + std::to_string(random_.below(CONSTANTS));
            static const char* const COMPONENTS[] = {"x", "y"};
            // Draws in a fixed order (the operands of + are not sequenced).
            const std::string component = random_.pick(COMPONENTS);
            // The smallest n is 1 and the smallest address value -1, so the lowest register
            // reached is 1 - 1 = c0.
            const int n = 1 + random_.below(CONSTANTS);
            return "c" + std::to_string(n) + "[a0." + component + "]";
        }
        // aL needs an enclosing loop. Subroutines leave it out, including inside loops of their
        // own.
        if (loopDepth_ > 0 && !inSubroutine_)
            return "c" + std::to_string(random_.below(CONSTANTS)) + "[aL]";
        return random_.percent(50) ? "r6" : "r7";
    }

    std::string sourceFlags() {
        static const char* const FLAGS[] = {"_abs",  "_inv", "_bias", "_x2", "_bx2",
                                            "_sign", "_dy",  "_dz",   "_dw", "_sat"};
        std::string s;
        // The two flags are drawn independently, and the second is dropped when it repeats the
        // first, so "_x2_x2" does not appear while "_abs_x2" can.
        if (random_.percent(14)) s += random_.pick(FLAGS);
        if (random_.percent(4)) {
            const std::string second = random_.pick(FLAGS);
            if (s.find(second) == std::string::npos) s += second;
        }
        // The flag is cut out after the draw rather than missing from the table, so the number of
        // draws spent here does not depend on the feature.
        if (!has(FEATURE_INVERT)) {
            const size_t at = s.find("_inv");
            if (at != std::string::npos) s.erase(at, 4);
        }
        return s;
    }

    // A literal -0.0 is one literal with +0.0 in the compiler's literal
    // pool (its order keeps no zero sign), so folding may turn a negated
    // constant 0 into +0.0 and a reciprocal of it into the other infinity.
    // The programs negate no select 0; the rows give signed zeros as inputs.
    static bool noNegatedZero(const std::string& select) {
        // Looks for the literal 0 anywhere in the select: ".x01z" rules out a minus before the
        // register, ".xy1z" does not.
        return select.find('0') == std::string::npos;
    }

    // Puts the parts in the order that splitOperand() takes apart: sign, register with any
    // relative index, select, flags. A full one reads "-c3[a0.x].xyzz_abs".
    std::string source(bool scalar = false) {
        const std::string reg = sourceRegister();
        const std::string sel = selects(scalar);
        const std::string flags = sourceFlags();
        // The draw comes before the test, so a select with a 0 in it uses up the same draws as any
        // other.
        const bool negate = random_.percent(15) && noNegatedZero(sel);
        return (negate ? "-" : "") + reg + sel + flags;
    }

    // Four consecutive registers: constants, read whole.
    std::string matrixSource() {
        // The first register is c0 to c12, which keeps the fourth at c15 or below.
        const std::string n = std::to_string(random_.below(CONSTANTS - 3));
        const std::string sel = random_.percent(25) ? selects(false) : "";
        return (random_.percent(15) ? "-c" : "c") + n + sel;
    }

    // -----------------------------------------------------------------------
    // Destinations

    std::string destinationFlags() {
        static const char* const SHIFTS[] = {"_x2", "_x4", "_x8", "_d2", "_d4", "_d8"};
        std::string s;
        if (random_.percent(12)) s += random_.pick(SHIFTS);
        if (random_.percent(15)) s += "_sat";
        return s;
    }

    // Returns a write mask with its dot, or nothing for a whole write. About 45 of 100 are whole,
    // 40 name a subset such as ".xz", and 15 are positional such as ".x_0w": x and w written, y
    // untouched, z set to 0.
    std::string mask() {
        const int shape = random_.below(100);
        if (shape < 45) return "";
        if (shape < 85) {
            std::string m;
            while (m.empty())
                for (int c = 0; c < 4; ++c)
                    if (random_.percent(50)) m += "xyzw"[c];
            // A subset that turns out to hold all four components is written as no mask, so the
            // whole write has one spelling.
            return m == "xyzw" ? "" : "." + m;
        }
        // Positional: written, untouched, 0 and 1 components.
        std::string m = ".";
        bool written = false;
        for (int c = 0; c < 4; ++c) {
            const int k = random_.below(4);
            m += k == 0 ? '_' : k == 1 ? '0' : k == 2 ? '1' : "xyzw"[c];
            written |= k == 3;
        }
        // At least one component has to take the computed value, or the instruction would have no
        // result to compare. With none drawn, the first position becomes x: ".0_1_" turns into
        // ".x_1_".
        if (!written) m[1] = 'x';
        // Four plain components in order are again the whole write.
        if (m.find_first_of("_01") == std::string::npos) return "";
        return m;
    }

    std::string temporaryDestination() {
        // Draws in a fixed order (the operands of + are not sequenced).
        const std::string flags = destinationFlags();
        const std::string m = mask();
        const int r = random_.below(TEMPORARIES);
        return "r" + std::to_string(r) + m + flags;
    }

    // The first name is the output that finalOutputs() writes without fail, so the order of the
    // list matters.
    std::vector<std::string> outputs() const {
        if (vertex_) return {"ep0", "intex0", "intex1"};
        return {"ec0", "ec1"};
    }

    // -----------------------------------------------------------------------
    // Statements

    void statement() {
        // Kinds are chosen by range: 55 of 100 are arithmetic, 7 output writes, 10 ifs, 8 loops, 6
        // loop exits, 4 calls, 3 kills, 3 address writes and the last 4 arithmetic again. A kind
        // that is not possible at this place, or whose feature is off, becomes arithmetic, so the
        // statement is not lost.
        const int pick = random_.below(100);
        if (pick < 55)
            arithmetic();
        else if (pick < 62)
            outputWrite();
        else if (pick < 72)
            ifElse();
        else if (pick < 80)
            loop();
        else if (pick < 86)
            loopExit();
        else if (pick < 90)
            call();
        else if (pick < 93)
            kill();
        else if (pick < 96 && has(FEATURE_RELATIVE) && depth_ == 0 && !inSubroutine_)
            addressWrite();
        else
            arithmetic();
    }

    // Draws again until a row's features are all on. This ends because most rows name no feature.
    const OpcodeRow& opcode() {
        for (;;) {
            const OpcodeRow& row = random_.pick(OPCODES);
            if ((row.flags & GRADIENT) != 0 && !has(FEATURE_GRADIENTS)) continue;
            if ((row.flags & SAMPLE) != 0 && !has(FEATURE_SAMPLES)) continue;
            if ((row.flags & OPCODE_57) != 0 && !has(FEATURE_OPCODE_57)) continue;
            if ((row.flags & OPCODE_168) != 0 && !has(FEATURE_OPCODE_168)) continue;
            // Samples and the plain moves are drawn as often as the rest.
            return row;
        }
    }

    void arithmetic(bool output = false) {
        const OpcodeRow& row = opcode();
        // The old value of an output may not have been written yet, since the header fills
        // temporaries only. Such an opcode goes to a temporary instead.
        if ((row.flags & READS_DESTINATION) != 0) output = false;
        // Four consecutive registers are needed, and outputs() offers three at most.
        if ((row.flags & MATRIX_DESTINATION) != 0) output = false;
        std::string head = row.name;
        if (row.controls > 0) head += ":" + std::to_string(random_.below(row.controls));
        std::vector<std::string> sources;
        for (int i = 0; i < row.sources; ++i) {
            if ((i == 0 && (row.flags & MATRIX_SOURCE_0) != 0) ||
                (i == 1 && (row.flags & MATRIX_SOURCE_1) != 0))
                sources.push_back(matrixSource());
            else
                sources.push_back(source((row.flags & SCALAR) != 0));
        }
        std::string destination;
        if ((row.flags & MATRIX_DESTINATION) != 0) {
            // Rows r n to r n+3 within the temporaries.
            destination = "r" + std::to_string(random_.below(TEMPORARIES - 3));
        } else if (output) {
            const std::vector<std::string> out = outputs();
            // Draws in a fixed order (the operands of + are not sequenced).
            const bool saturate = random_.percent(15);
            const std::string m = mask();
            const auto k = static_cast<size_t>(random_.below(static_cast<int>(out.size())));
            destination = out[k] + m + (saturate ? "_sat" : "");
        } else {
            destination = temporaryDestination();
        }
        std::vector<std::string> operands{destination};
        operands.insert(operands.end(), sources.begin(), sources.end());
        instruction(head, operands);
    }

    void outputWrite() {
        // At depth 0 of the main part the write runs on every path, not only when some branch or
        // loop body is entered.
        if (depth_ != 0 || inSubroutine_) return arithmetic();
        arithmetic(true);
    }

    std::string compareHead(const char* name) {
        return std::string(name) + ":" + std::to_string(random_.below(6));
    }

    // Writes the opening marker, one to three statements, in about 55 of 100 cases an else part of
    // the same size, and the closing marker, all with one group number. The number is taken before
    // the nested statements, so an outer construct has a lower one than those inside it.
    void ifElse() {
        if (depth_ >= MAX_DEPTH) return arithmetic();
        const int group = nextGroup_++;
        if (random_.percent(80)) {
            // Both operands are drawn in separate declarators, which are evaluated left to right:
            // b first, then a. Swapping them would change the programs of existing seeds.
            const std::string b = source(true), a = source(true);
            add(Statement::IF_OPEN, compareHead("ifc"), {a, b}, group);
        } else {
            add(Statement::IF_OPEN, "if", {"b" + std::to_string(random_.below(4))}, group);
        }
        // Raised for both parts together, so that statements inside see that they may be skipped
        // and write neither outputs nor a0.
        ++depth_;
        const int thenCount = 1 + random_.below(3);
        for (int i = 0; i < thenCount; ++i) statement();
        if (random_.percent(55)) {
            add(Statement::ELSE, "else", {}, group);
            const int elseCount = 1 + random_.below(3);
            for (int i = 0; i < elseCount; ++i) statement();
        }
        --depth_;
        add(Statement::IF_CLOSE, "endif", {}, group);
    }

    void loop() {
        if (depth_ >= MAX_DEPTH) return arithmetic();
        const int group = nextGroup_++;
        add(Statement::LOOP_OPEN, "loop", {"i" + std::to_string(random_.below(2))}, group);
        ++depth_;
        // Counted apart from depth_, because a break, a continue or an aL read depends on an
        // enclosing loop and an if does not provide one.
        ++loopDepth_;
        const int count = 1 + random_.below(4);
        for (int i = 0; i < count; ++i) statement();
        --loopDepth_;
        --depth_;
        add(Statement::LOOP_CLOSE, "endloop", {}, group);
    }

    // break / continue: conditional on a compare, or plain inside an if.
    void loopExit() {
        // loopDepth_ is 0 again when the subroutines are written, so an exit there belongs to a
        // loop of the same subroutine, not to one around the call.
        if (loopDepth_ == 0 || !has(FEATURE_LOOP_EXITS)) return arithmetic();
        const bool isBreak = random_.percent(50);
        if (random_.percent(70)) {
            const std::string b = source(true), a = source(true);
            instruction(compareHead(isBreak ? "breakc" : "continuec"), {a, b}, false);
            return;
        }
        // A plain exit goes behind its own if; written straight into the loop body it would make
        // everything after it unreachable. The body is at most one arithmetic instruction and the
        // exit, with no further nesting, so depth_ is left alone.
        const int group = nextGroup_++;
        const std::string b = source(true), a = source(true);
        add(Statement::IF_OPEN, compareHead("ifc"), {a, b}, group);
        if (random_.percent(50)) arithmetic();
        instruction(isBreak ? "break" : "continue", {}, false);
        add(Statement::IF_CLOSE, "endif", {}, group);
    }

    void call() {
        // Subroutines call nothing, which rules out recursion and lets generate() rely on
        // subroutines_ staying fixed while it writes their bodies.
        if (!has(FEATURE_CALLS) || inSubroutine_) return arithmetic();
        // The first call always creates a subroutine. Later ones add another with 40 percent until
        // there are three.
        if (subroutines_ == 0 || (subroutines_ < MAX_SUBROUTINES && random_.percent(40)))
            ++subroutines_;
        // Any existing number may be called, not just the newest. A subroutine can therefore end
        // up without a call, and it is still written.
        const std::string label = std::to_string(1 + random_.below(subroutines_));
        if (random_.percent(30))
            instruction("callnz", {"b" + std::to_string(random_.below(4)), label}, false);
        else
            instruction("call", {label}, false);
    }

    void kill() {
        if (!has(FEATURE_KILLS)) return arithmetic();
        instruction("op55", {source()}, false);
    }

    void subroutine(int number) {
        // Numbering goes on from the main part, so a group number is unique in the whole program.
        const int group = nextGroup_++;
        add(Statement::SUB_OPEN, "label", {std::to_string(number)}, group);
        inSubroutine_ = true;
        const int count = 1 + random_.below(4);
        for (int i = 0; i < count; ++i) statement();
        inSubroutine_ = false;
        add(Statement::SUB_CLOSE, "ret", {}, group);
    }

    // Every output is written whole at the end, the first one always.
    void finalOutputs() {
        const std::vector<std::string> out = outputs();
        for (size_t i = 0; i < out.size(); ++i) {
            if (i > 0 && random_.percent(30)) continue;
            // Two sources are drawn even when the mov needs only a, so the choice of opcode does
            // not shift the draws of the next output.
            const std::string b = source(), a = source();
            if (random_.percent(50))
                instruction("mov", {out[i], a});
            else
                instruction(random_.percent(50) ? "add" : "mul", {out[i], a, b});
            // Keeps the reduction from dropping this write. Without it a candidate could lose the
            // output that shows the difference.
            program_.back().kept = true;
        }
    }

    Random random_;
    bool vertex_;
    uint32_t features_;
    Program program_;
    // Open ifs and loops around the next statement; back at 0 when a subroutine starts.
    int depth_ = 0;
    int loopDepth_ = 0;
    int nextGroup_ = 0;
    int subroutines_ = 0;
    bool inSubroutine_ = false;
    bool addressWritten_ = false;
};

// ---------------------------------------------------------------------------
// Reduction steps

using Kind = Statement::Kind;

// The kinds that carry a group. The header, end_main and end do not count, and neither do body
// instructions.
bool isMarker(Kind k) {
    return k == Kind::IF_OPEN || k == Kind::ELSE || k == Kind::IF_CLOSE || k == Kind::LOOP_OPEN ||
           k == Kind::LOOP_CLOSE || k == Kind::SUB_OPEN || k == Kind::SUB_CLOSE;
}

// An operand's parts: [-]REGISTER[relative][.select][_flag...].
struct OperandParts {
    bool negate = false;
    std::string reg, relative, select;  // relative with its brackets, select with its dot
    std::vector<std::string> flags;     // each with its underscore

    std::string text() const {
        std::string s = (negate ? "-" : "") + reg + relative + select;
        for (const std::string& f : flags) s += f;
        return s;
    }
};

// Cuts an operand into consecutive pieces and drops nothing, so text() on the result gives the
// operand back. "-c3[a0.x].xy_abs" becomes a minus, "c3", "[a0.x]", ".xy" and the flag "_abs". The
// caller has to say whether it is a destination, because an underscore can be part of a mask
// there.
OperandParts splitOperand(const std::string& operand, bool destination) {
    OperandParts p;
    size_t at = 0;
    if (!destination && at < operand.size() && operand[at] == '-') {
        p.negate = true;
        ++at;
    }
    const size_t regEnd = operand.find_first_of("[._", at);
    p.reg = operand.substr(at, regEnd == std::string::npos ? std::string::npos : regEnd - at);
    at = regEnd == std::string::npos ? operand.size() : regEnd;
    if (at < operand.size() && operand[at] == '[') {
        const size_t close = operand.find(']', at);
        const size_t end = close == std::string::npos ? operand.size() : close + 1;
        p.relative = operand.substr(at, end - at);
        at = end;
    }
    if (at < operand.size() && operand[at] == '.') {
        // A source select ends at the first underscore. A destination is first tried as a
        // four-character positional mask that is followed by a flag or by nothing: "r3.x_0w_x2"
        // gives ".x_0w" and "_x2". In "r3.xy_x2" the four characters "xy_x" are followed by "2",
        // so the plain scan takes over and gives ".xy" and "_x2".
        size_t end = at + 1;
        // A positional destination mask holds '_' (a component not written).
        if (destination && at + 5 <= operand.size() &&
            operand.substr(at + 1, 4).find_first_not_of("xyzw_01") == std::string::npos &&
            (at + 5 == operand.size() || operand[at + 5] == '_'))
            end = at + 5;
        else
            while (end < operand.size() && operand[end] != '_') ++end;
        p.select = operand.substr(at, end - at);
        at = end;
    }
    while (at < operand.size()) {
        // The search starts one past the flag's own underscore, which makes each piece end just
        // before the next: "_x2_sat" gives "_x2" and "_sat".
        size_t next = operand.find('_', at + 1);
        if (next == std::string::npos) next = operand.size();
        p.flags.push_back(operand.substr(at, next - at));
        at = next;
    }
    return p;
}

// The simpler forms of one operand, each one step from `operand`.
std::vector<std::string> simplerOperands(const std::string& operand, bool destination,
                                         bool vertex) {
    std::vector<std::string> out;
    const OperandParts parts = splitOperand(operand, destination);
    // One part is removed at a time, so the reduction can tell which part the problem needs. A
    // form that loses the problem is turned down while the others are still tried.
    if (parts.negate) {
        OperandParts p = parts;
        p.negate = false;
        out.push_back(p.text());
    }
    if (!parts.relative.empty()) {
        OperandParts p = parts;
        p.relative.clear();
        out.push_back(p.text());
    }
    for (size_t f = 0; f < parts.flags.size(); ++f) {
        OperandParts p = parts;
        p.flags.erase(p.flags.begin() + static_cast<std::ptrdiff_t>(f));
        out.push_back(p.text());
    }
    if (!parts.select.empty()) {
        OperandParts p = parts;
        p.select.clear();
        out.push_back(p.text());
        // With signs in the select there is a middle step that keeps the components: ".x-yz-w" is
        // offered without a select and as ".xyzw".
        if (parts.select.find('-') != std::string::npos) {
            p.select = parts.select;
            p.select.erase(std::remove(p.select.begin(), p.select.end(), '-'), p.select.end());
            out.push_back(p.text());
        }
    }
    // A source replaced by a plain input.
    if (!destination) {
        const std::string input = vertex ? "v0" : "in0";
        // An operand that is already the plain input offers nothing here. Otherwise the reduction
        // could accept an unchanged program and start over each time.
        if (operand != input) out.push_back(input);
    }
    return out;
}

// The index range [first, last] of group `g`'s construct.
bool groupRange(const Program& p, int g, size_t& first, size_t& last) {
    bool found = false;
    for (size_t i = 0; i < p.size(); ++i)
        if (isMarker(p[i].kind) && p[i].group == g) {
            if (!found) first = i;
            last = i;
            found = true;
        }
    return found;
}

}  // namespace

// The one spelling of a statement: the head, a space, then operands parted by a comma and a space.
// parseProgram() splits at the same places.
std::string Statement::text() const {
    std::string s = head;
    for (size_t i = 0; i < operands.size(); ++i) s += (i == 0 ? " " : ", ") + operands[i];
    return s;
}

std::string programText(const Program& program) {
    std::string s;
    for (const Statement& st : program) s += st.text() + "\n";
    return s;
}

// Goes through the statements in text order and fails at the first read of a temporary with no
// write before it. The reduction uses it to pass over candidates that lost the write a later read
// needs. A masked write counts as a write of the register.
bool readsOnlyWrittenTemporaries(const Program& program) {
    bool written[8] = {};
    const auto temporary = [](const std::string& operand) {
        // The r has to come first or straight after a minus, so "r6.x_x2" and "-r6.x" both give 6
        // while "intex0" and "c3" give -1.
        const size_t r = operand.find('r');
        if (r > 1 || r + 1 >= operand.size()) return -1;
        if (r == 1 && operand[0] != '-') return -1;
        const char digit = operand[r + 1];
        if (digit < '0' || digit > '7') return -1;
        // A second digit means a register past r7, such as r12, which is not tracked.
        if (r + 2 < operand.size() && operand[r + 2] >= '0' && operand[r + 2] <= '9') return -1;
        return digit - '0';
    };
    for (const Statement& s : program) {
        if (s.kind != Kind::BODY && s.kind != Kind::IF_OPEN) continue;
        // Sources are checked before the destination is marked, so "add r1, r1, r2" does not count
        // its own write as the one that feeds it.
        for (size_t k = s.hasDestination ? 1 : 0; k < s.operands.size(); ++k) {
            const int t = temporary(s.operands[k]);
            if (t >= 0 && !written[t]) return false;
        }
        if (s.hasDestination) {
            const int t = temporary(s.operands[0]);
            if (t >= 0) {
                written[t] = true;
                // A matrix destination writes the three registers after it.
                if (s.head == "op98")
                    for (int k = t + 1; k < 8 && k <= t + 3; ++k) written[k] = true;
            }
        }
    }
    return true;
}

// Rebuilds from text what the generator records as it writes: the kind of each statement, its
// group and whether operand 0 is written. Groups are numbered in the order the constructs open, as
// in the generator, and a stack of open groups gives the later markers theirs. Blank lines and
// comments are skipped.
Program parseProgram(const std::string& text) {
    Program program;
    std::vector<int> open;  // groups of the enclosing constructs
    int groups = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // A semicolon starts a comment that runs to the end of the line. It is cut before the
        // trimming, so the spaces in front of it go too.
        const size_t comment = line.find(';');
        if (comment != std::string::npos) line.resize(comment);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line = line.substr(first);
        Statement s;
        const size_t space = line.find(' ');
        s.head = line.substr(0, space);
        if (space != std::string::npos) {
            const std::string rest = line.substr(space + 1);
            size_t from = 0;
            for (;;) {
                const size_t comma = rest.find(',', from);
                std::string operand = rest.substr(
                    from, comma == std::string::npos ? std::string::npos : comma - from);
                const size_t b = operand.find_first_not_of(' ');
                s.operands.push_back(b == std::string::npos ? std::string() : operand.substr(b));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
        // The control suffix is left out of the comparison, so "ifc:3" is recognized as ifc.
        const std::string name = s.head.substr(0, s.head.find(':'));
        if (name == "vs" || name == "ps" || name.rfind("dcl_", 0) == 0 || name == "def" ||
            name == "defb") {
            s.kind = Kind::HEADER;
        } else if (name == "ifc" || name == "if") {
            s.kind = Kind::IF_OPEN;
            open.push_back(groups++);
        } else if (name == "loop") {
            s.kind = Kind::LOOP_OPEN;
            open.push_back(groups++);
        } else if (name == "label") {
            s.kind = Kind::SUB_OPEN;
            open.push_back(groups++);
        } else if (name == "else" || name == "endif" || name == "endloop" || name == "ret") {
            s.kind = name == "else"      ? Kind::ELSE
                     : name == "endif"   ? Kind::IF_CLOSE
                     : name == "endloop" ? Kind::LOOP_CLOSE
                                         : Kind::SUB_CLOSE;
            if (!open.empty()) s.group = open.back();
            // An else belongs to the construct that stays open; only the closing markers take the
            // group off the stack.
            if (name != "else" && !open.empty()) open.pop_back();
        } else if (name == "end_main") {
            s.kind = Kind::END_MAIN;
        } else if (name == "end") {
            s.kind = Kind::END;
        } else {
            s.kind = Kind::BODY;
            // These instructions only read their operands. Taking the first one for a destination
            // would hide a read from readsOnlyWrittenTemporaries() and mark a register as written
            // that is not.
            s.hasDestination = !s.operands.empty() && name != "call" && name != "callnz" &&
                               name != "breakc" && name != "continuec" && name != "op55";
            if (s.hasDestination) {
                const std::string& d = s.operands[0];
                // Each write to an output is kept in a parsed program, while the generator marks
                // only those at the end.
                for (const char* out : {"ep", "es", "ez", "ec", "intex", "infog", "dcol", "scol"})
                    if (d.rfind(out, 0) == 0) s.kept = true;
            }
        }
        if (s.kind == Kind::IF_OPEN || s.kind == Kind::LOOP_OPEN || s.kind == Kind::SUB_OPEN)
            s.group = open.back();
        program.push_back(std::move(s));
    }
    return program;
}

Program generateProgram(uint64_t seed, ProgramKind kind, uint32_t features) {
    return Generator(seed, kind, features).generate();
}

// Lists candidates in the order they are worth trying: runs of instructions from large to small,
// whole constructs, then single instructions and operands. The caller takes the first that keeps
// the problem, so cheap large cuts have to come first. Candidates are not checked for being valid;
// a cut may remove a write that is still read.
std::vector<Program> smallerPrograms(const Program& program) {
    std::vector<Program> out;
    const bool vertex = !program.empty() && program[0].head == "vs";
    // Positions of the instructions that may be dropped. Kept writes and markers are left out, so
    // constructs stay balanced in this step.
    std::vector<size_t> body;
    for (size_t i = 0; i < program.size(); ++i)
        if (program[i].kind == Kind::BODY && !program[i].kept) body.push_back(i);

    // Runs of instructions, halves first.
    for (size_t chunk = std::max<size_t>(body.size() / 2, 1);; chunk /= 2) {
        // The run length starts at half the count and halves down to 1. Seven instructions give
        // runs of 3 (with a last one of 1), then single ones.
        for (size_t start = 0; start < body.size(); start += chunk) {
            Program candidate;
            const size_t end = std::min(start + chunk, body.size());
            // k follows i through the list of droppable positions, and a statement goes only when
            // its place in that list lies in the run. Markers and kept writes between two dropped
            // instructions stay.
            for (size_t i = 0, k = 0; i < program.size(); ++i) {
                while (k < body.size() && body[k] < i) ++k;
                const bool dropped = k < body.size() && body[k] == i && k >= start && k < end;
                if (!dropped) candidate.push_back(program[i]);
            }
            out.push_back(std::move(candidate));
        }
        if (chunk == 1) break;
    }

    // Constructs: whole, the else part, the markers only.
    int groups = 0;
    // Statements without a group hold -1 and add 0, so a program with no constructs skips the loop
    // below.
    for (const Statement& s : program) groups = std::max(groups, s.group + 1);
    for (int g = 0; g < groups; ++g) {
        size_t first = 0, last = 0;
        if (!groupRange(program, g, first, last)) continue;
        Program whole;
        for (size_t i = 0; i < program.size(); ++i) {
            if (i >= first && i <= last) continue;
            // A subroutine goes with its calls.
            if (program[first].kind == Kind::SUB_OPEN && program[i].kind == Kind::BODY &&
                (program[i].head == "call" || program[i].head == "callnz") &&
                program[i].operands.back() == program[first].operands[0])
                continue;
            // The label is the last operand of both call forms, after the condition in callnz.
            // Calls to other subroutines stay.
            whole.push_back(program[i]);
        }
        // The last subroutine gone: end_main goes too.
        if (std::none_of(whole.begin(), whole.end(),
                         [](const Statement& s) { return s.kind == Kind::SUB_OPEN; }))
            whole.erase(std::remove_if(whole.begin(), whole.end(),
                                       [](const Statement& s) { return s.kind == Kind::END_MAIN; }),
                        whole.end());
        out.push_back(std::move(whole));
        // A subroutine is only removed whole: without its markers its calls would have no target.
        if (program[first].kind == Kind::SUB_OPEN) continue;
        for (size_t i = first; i <= last; ++i)
            if (program[i].kind == Kind::ELSE && program[i].group == g) {
                // Drops from the else up to just before the closing marker, which still has to end
                // the then part.
                Program noElse;
                for (size_t k = 0; k < program.size(); ++k)
                    if (k < i || k >= last) noElse.push_back(program[k]);
                out.push_back(std::move(noElse));
            }
        // The contents stay and run in line: both parts of an if one after the other, a loop's
        // body once.
        Program markers;
        for (const Statement& s : program)
            if (!(isMarker(s.kind) && s.group == g)) markers.push_back(s);
        out.push_back(std::move(markers));
    }

    // One instruction made a move of its first source, then one operand
    // made simpler.
    for (size_t i = 0; i < program.size(); ++i) {
        const Statement& s = program[i];
        if (s.kind == Kind::BODY && s.hasDestination && s.operands.size() >= 2 && s.head != "mov") {
            Program candidate = program;
            candidate[i].head = "mov";
            // Keeps the destination and the first source. The new head has no control suffix, so
            // that goes in the same step. Kept writes are simplified too, as they still write
            // their output.
            candidate[i].operands.resize(2);
            out.push_back(std::move(candidate));
        }
    }
    for (size_t i = 0; i < program.size(); ++i) {
        const Statement& s = program[i];
        if (s.kind != Kind::BODY && s.kind != Kind::IF_OPEN) continue;
        // The operands of a call are a label and a condition register, for which an input register
        // is no substitute.
        if (s.head == "call" || s.head == "callnz" || s.head == "loop") continue;
        const size_t colon = s.head.find(':');
        // A control other than 0 is tried as 0, so "rcp:3" becomes "rcp:0". In compares the number
        // selects the comparison, where 0 is no simpler than another.
        if (colon != std::string::npos && s.head.rfind("ifc", 0) != 0 &&
            s.head.rfind("breakc", 0) != 0 && s.head.rfind("continuec", 0) != 0 &&
            s.head.substr(colon + 1) != "0") {
            Program candidate = program;
            candidate[i].head = s.head.substr(0, colon) + ":0";
            out.push_back(std::move(candidate));
        }
        // One operand changes per candidate. Operand 0 is treated as a destination only where the
        // statement writes it, so a written register is not replaced by an input.
        for (size_t k = 0; k < s.operands.size(); ++k)
            for (std::string& simpler :
                 simplerOperands(s.operands[k], s.hasDestination && k == 0, vertex)) {
                Program candidate = program;
                candidate[i].operands[k] = std::move(simpler);
                out.push_back(std::move(candidate));
            }
    }
    return out;
}

}  // namespace zel::campaign
