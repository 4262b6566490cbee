// Random IL programs through the real compiler, against the IR interpreter.
//
// A deterministic generator writes valid pixel and vertex programs built to
// give the optimiser's combines something to do: moves with swizzles,
// negation and absolute value, saturation and output shifts; partial writes
// of one register a component at a time and several writes of one output;
// add, mul and mad chains over a few shared leaves (commuted twins, x + x,
// x * 2, x * 0.5, mad(x, 2, -1)); dot products, min and max; reciprocals of
// values kept away from zero; if/else on comparisons of constants and
// inputs, and counted loops. Each program goes through the harness
// (CompileHarness.h): the microcode must export, bit for bit, what the IR
// straight after the front end exports on every input row (a difference in
// the sign of a zero or of a NaN only is counted and printed, not failed:
// see onlySignDiffers; so is a difference of a class the harness allows,
// see takeAllowedDifferences). Every seed of the fixed range runs on every build;
// a seed that shows a compiler fault keeps failing until the fault is fixed.
//
// The generator keeps every read defined: a temporary component is read
// only once it is written on every path (inside an if or a loop only the
// components written before it are written again), and a reciprocal or
// reciprocal square root reads max(|x|, 0.5), so that the IR run always has
// a value (a reciprocal of zero gives none).
//
// On a difference the failure prints the seed, the IL text, the smallest
// program the shrinker finds that still differs, and the harness's
// differences, IR and microcode listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

constexpr uint64_t FIRST_SEED = 1;
constexpr uint64_t SEED_COUNT = 300;

constexpr int TEMPORARY_COUNT = 6;  // r6 and r7 hold the constants
constexpr uint8_t ALL_COMPONENTS = 0xF;

// splitmix64: the same programs on every host and every build.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint32_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    bool percent(int p) { return below(100) < p; }

private:
    uint64_t state_;
};

// One line of the program; markers open and close if/else and loop bodies
// (the shrinker drops them as a group).
struct Line {
    enum Kind { BODY, HEADER, IF_OPEN, ELSE, IF_CLOSE, LOOP_OPEN, LOOP_CLOSE, END };
    Kind kind = BODY;
    std::string text;
    int group = -1;  // the structure a marker belongs to
};

std::string componentName(int c) { return std::string(1, "xyzw"[c]); }

std::string maskText(uint8_t mask) {
    std::string s;
    for (int c = 0; c < 4; ++c)
        if ((mask >> c) & 1u) s += "xyzw"[c];
    return s;
}

// Every random draw of one program happens in a fixed order: where a text
// is made of several drawn parts, they are drawn first, last part first (the
// order the seeds' programs have always been generated in), because the
// order a compiler evaluates the operands of one expression in is its own.
class ProgramGenerator {
public:
    ProgramGenerator(uint64_t seed, bool vertex) : random_(seed), vertex_(vertex) {}

    std::vector<Line> generate() {
        header();
        const int statements = 6 + random_.below(14);
        for (int i = 0; i < statements; ++i) statement();
        finalOutputs();
        lines_.push_back({Line::END, "end"});
        return std::move(lines_);
    }

private:
    // The value pools. Constant registers r6 = (2, 0.5, -1, 1) and
    // r7 = (0, -0, 4, 0.25) give the doublings, halvings and mad(x, 2, -1).
    void header() {
        if (vertex_) {
            lines_.push_back({Line::HEADER, "vs"});
            lines_.push_back({Line::HEADER, "dcl_vinput:0 v0"});
            lines_.push_back({Line::HEADER, "dcl_vinput:1 v1"});
        } else {
            lines_.push_back({Line::HEADER, "ps"});
        }
        // The constants come from the select 1 of an input and destination
        // shifts (the harness loads every C register from its rows, a def
        // included); the compiler folds them into literals.
        const std::string one = vertex_ ? "v0.1" : "in0.1";
        const std::string zero = vertex_ ? "v0.0" : "in0.0";
        for (const std::string& line :
             {"mov r6.x_x2, " + one, "mov r6.y_d2, " + one, "mov r6.z, -" + one, "mov r6.w, " + one,
              "mov r7.x, " + zero, "mov r7.y, -" + zero, "mov r7.z_x4, " + one,
              "mov r7.w_d4, " + one})
            emit(line);
    }

    std::vector<std::string> outputs() const {
        if (vertex_) return {"ep0", "intex0", "intex1"};
        return {"ec0", "ec1"};
    }

    void emit(const std::string& text) { lines_.push_back({Line::BODY, text}); }

    // A nonempty subset of `allowed`.
    uint8_t subsetOf(uint8_t allowed) {
        for (;;) {
            const uint8_t m = static_cast<uint8_t>(random_.below(16)) & allowed;
            if (m != 0) return m;
        }
    }
    int componentOf(uint8_t allowed) {
        for (;;) {
            const int c = random_.below(4);
            if ((allowed >> c) & 1u) return c;
        }
    }

    // A register that can be read, with the components readable in it.
    std::string readableRegister(uint8_t& readable) {
        std::vector<int> temps;
        for (int r = 0; r < TEMPORARY_COUNT; ++r)
            if (written_[r] != 0) temps.push_back(r);
        const int pick = random_.below(100);
        readable = ALL_COMPONENTS;
        if (!temps.empty() && pick < 55) {
            // The latest values most often: chains over shared leaves.
            const int r =
                temps.size() > 1 && random_.percent(50)
                    ? recent_
                    : temps[static_cast<size_t>(random_.below(static_cast<int>(temps.size())))];
            if (written_[r] != 0) {
                readable = written_[r];
                return "r" + std::to_string(r);
            }
        }
        if (pick < 80) {
            if (vertex_) return "v" + std::to_string(random_.below(2));
            return "in" + std::to_string(random_.below(4));
        }
        if (pick < 90) return "c" + std::to_string(random_.below(6));
        return random_.percent(70) ? "r6" : "r7";
    }

    // The select part of a source reading `readable` components.
    std::string selects(uint8_t readable, bool scalar) {
        if (scalar) return "." + componentName(componentOf(readable));
        if (readable == ALL_COMPONENTS && random_.percent(45)) return "";
        std::string s = ".";
        const int count = random_.percent(20) ? 1 : 4;
        const bool partialNegate = count == 4 && random_.percent(6);
        for (int i = 0; i < count; ++i) {
            if (partialNegate && random_.percent(50)) s += '-';
            s += "xyzw"[componentOf(readable)];
        }
        return s;
    }

    std::string source(bool scalar = false) {
        uint8_t readable = 0;
        const std::string reg = readableRegister(readable);
        std::string s = reg + selects(readable, scalar);
        if (random_.percent(15)) s = "-" + s;
        if (random_.percent(10)) s += "_abs";
        if (random_.percent(3)) {
            static const char* const FLAGS[] = {"_x2", "_bx2", "_bias", "_inv", "_sat"};
            s += FLAGS[random_.below(5)];
        }
        return s;
    }

    // A fixed leaf for the doubling and halving forms.
    std::string leafSource() {
        uint8_t readable = 0;
        const std::string reg = readableRegister(readable);
        return reg + selects(readable, false);
    }

    std::string destinationFlags() {
        std::string s;
        if (random_.percent(12)) {
            static const char* const SHIFTS[] = {"_x2", "_x4", "_x8", "_d2", "_d4", "_d8"};
            s += SHIFTS[random_.below(6)];
        }
        if (random_.percent(15)) s += "_sat";
        return s;
    }

    // A temporary destination: anywhere at the top level; inside an if or a
    // loop only components already written (so every path defines them).
    bool temporaryDestination(std::string& text, int& reg, uint8_t& mask, bool single) {
        if (depth_ == 0) {
            reg = random_.percent(30) ? recent_ : random_.below(TEMPORARY_COUNT);
            mask = single ? static_cast<uint8_t>(1u << random_.below(4))
                          : (random_.percent(55) ? ALL_COMPONENTS : subsetOf(ALL_COMPONENTS));
        } else {
            std::vector<int> temps;
            for (int r = 0; r < TEMPORARY_COUNT; ++r)
                if (written_[r] != 0) temps.push_back(r);
            if (temps.empty()) return false;
            reg = temps[static_cast<size_t>(random_.below(static_cast<int>(temps.size())))];
            mask = single ? static_cast<uint8_t>(1u << componentOf(written_[reg]))
                          : (random_.percent(50) ? written_[reg] : subsetOf(written_[reg]));
        }
        text = "r" + std::to_string(reg);
        if (mask != ALL_COMPONENTS) text += "." + maskText(mask);
        return true;
    }

    void wrote(int reg, uint8_t mask) {
        written_[reg] |= mask;
        recent_ = reg;
    }

    // One instruction into a temporary (sources are chosen before the
    // destination is marked written).
    void arithmetic() {
        std::string dst;
        int reg = 0;
        uint8_t mask = 0;
        const int kind = random_.below(100);
        const bool scalar = kind >= 90;
        if (!temporaryDestination(dst, reg, mask, scalar)) return;
        std::string text;
        if (kind < 14) {
            const std::string a = source();
            text = "mov " + dst + destinationFlags() + ", " + a;
        } else if (kind < 32) {
            static const char* const OPS[] = {"add", "mul", "add", "mul", "sub", "min", "max"};
            const std::string b = source(), a = source(), flags = destinationFlags();
            text = std::string(OPS[random_.below(7)]) + " " + dst + flags + ", " + a + ", " + b;
        } else if (kind < 44) {
            const std::string c = source(), b = source(), a = source();
            text = "mad " + dst + destinationFlags() + ", " + a + ", " + b + ", " + c;
        } else if (kind < 58) {
            // x + x, x * 2, x * 0.5, mad(x, 2, -1), x * 4, x * 0.25.
            const std::string x = leafSource();
            switch (random_.below(6)) {
                case 0: text = "add " + dst + ", " + x + ", " + x; break;
                case 1: text = "mul " + dst + ", " + x + ", r6.x"; break;
                case 2: text = "mul " + dst + ", r6.y, " + x; break;
                case 3: text = "mad " + dst + destinationFlags() + ", " + x + ", r6.x, r6.z"; break;
                case 4: text = "mul " + dst + ", " + x + ", r7.z"; break;
                default: text = "mad " + dst + ", " + x + ", r7.w, " + source(); break;
            }
        } else if (kind < 70) {
            // A twin of a commutative operation over the same leaves, then
            // both combined: value numbering and reassociation partners.
            const std::string a = source(), b = source(), c = source();
            const std::string op = random_.percent(50) ? "add" : "mul";
            text = op + " " + dst + ", " + a + ", " + b;
            std::string dst2;
            int reg2 = 0;
            uint8_t mask2 = 0;
            if (depth_ == 0 && temporaryDestination(dst2, reg2, mask2, false) && reg2 != reg) {
                emit(text);
                wrote(reg, mask);
                emit(op + " " + dst2 + ", " + b + ", " + a);
                wrote(reg2, mask2);
                const std::string r1 = "r" + std::to_string(reg) + selects(written_[reg], false);
                const std::string r2 = "r" + std::to_string(reg2) + selects(written_[reg2], false);
                emit(op + " " + dst + ", " + r1 + ", " + c);
                text = op + " " + dst + ", " + r2 + ", " + r1;
            }
        } else if (kind < 82) {
            const std::string b = source(), a = source(), flags = destinationFlags();
            text = std::string(random_.percent(50) ? "dp3 " : "dp4 ") + dst + flags + ", " + a +
                   ", " + b;
        } else if (kind < 90) {
            static const char* const OPS[] = {"abs", "mov", "min", "max"};
            const int op = random_.below(4);
            const std::string a = source();
            text = std::string(OPS[op]) + " " + dst + destinationFlags() + ", " + a;
            if (op >= 2) text += ", " + source();
        } else {
            // A reciprocal of max(|x|, 0.5), in one component.
            emit("max " + dst + ", " + source(true) + "_abs, r6.y");
            const std::string component = componentName(componentOf(mask));
            const std::string flags = destinationFlags();
            text = std::string(random_.percent(50) ? "rcp " : "rsq ") + dst + flags + ", r" +
                   std::to_string(reg) + "." + component;
        }
        emit(text);
        wrote(reg, mask);
    }

    // One register filled a component at a time, or in two halves.
    void partialWrites() {
        if (depth_ != 0) return arithmetic();
        const int reg = random_.below(TEMPORARY_COUNT);
        const std::string r = "r" + std::to_string(reg);
        if (random_.percent(50)) {
            for (int c = 0; c < 4; ++c) {
                const std::string d = r + "." + componentName(c);
                if (random_.percent(50)) {
                    const std::string a = source(true);
                    emit("mov " + d + destinationFlags() + ", " + a);
                } else {
                    const std::string b = source(true), a = source(true);
                    emit("add " + d + ", " + a + ", " + b);
                }
            }
        } else {
            const bool xyFirst = random_.percent(50);
            const std::string a = source();
            emit("mov " + r + (xyFirst ? ".xy" : ".zw") + destinationFlags() + ", " + a);
            const std::string c = source(), b = source();
            emit("mul " + r + (xyFirst ? ".zw" : ".xy") + ", " + b + ", " + c);
        }
        wrote(reg, ALL_COMPONENTS);
        if (random_.percent(40)) {
            // The constants of a destination, positionally.
            static const char* const MODES[] = {"xy_1", "x_0w", "01zw", "_y10"};
            const std::string a = source();
            emit("mov " + r + "." + MODES[random_.below(4)] + ", " + a);
        }
    }

    // An output written several times.
    void outputWrites() {
        if (depth_ != 0) return arithmetic();
        const std::vector<std::string> out = outputs();
        const std::string o = out[static_cast<size_t>(random_.below(static_cast<int>(out.size())))];
        const int writes = 1 + random_.below(3);
        for (int i = 0; i < writes; ++i) {
            const uint8_t mask = random_.percent(40) ? ALL_COMPONENTS : subsetOf(ALL_COMPONENTS);
            const std::string dst = o + (mask == ALL_COMPONENTS ? "" : "." + maskText(mask));
            const std::string flags = random_.percent(15) ? "_sat" : "";
            if (random_.percent(50)) {
                emit("mov " + dst + flags + ", " + source());
            } else {
                const std::string b = source(), a = source();
                emit(std::string(random_.percent(50) ? "add " : "mul ") + dst + flags + ", " + a +
                     ", " + b);
            }
        }
    }

    // The condition reads inputs and constants only: always defined.
    std::string conditionOperand() {
        if (random_.percent(50)) return "c" + std::to_string(random_.below(6)) + ".x";
        const std::string reg = vertex_ ? "v" + std::to_string(random_.below(2))
                                        : "in" + std::to_string(random_.below(4));
        return reg + "." + componentName(random_.below(4));
    }

    void ifElse() {
        if (depth_ >= 2 || !anyWritten()) return arithmetic();
        const int group = nextGroup_++;
        const std::string b = conditionOperand(), a = conditionOperand();
        lines_.push_back(
            {Line::IF_OPEN, "ifc:" + std::to_string(random_.below(6)) + " " + a + ", " + b, group});
        ++depth_;
        const int thenCount = 1 + random_.below(3);
        for (int i = 0; i < thenCount; ++i) statement();
        if (random_.percent(60)) {
            lines_.push_back({Line::ELSE, "else", group});
            const int elseCount = 1 + random_.below(3);
            for (int i = 0; i < elseCount; ++i) statement();
        }
        --depth_;
        lines_.push_back({Line::IF_CLOSE, "endif", group});
    }

    void loop() {
        if (depth_ >= 2 || !anyWritten()) return arithmetic();
        const int group = nextGroup_++;
        lines_.push_back({Line::LOOP_OPEN, "loop i" + std::to_string(random_.below(2)), group});
        ++depth_;
        const int count = 1 + random_.below(3);
        for (int i = 0; i < count; ++i) statement();
        --depth_;
        lines_.push_back({Line::LOOP_CLOSE, "endloop", group});
    }

    bool anyWritten() const {
        for (uint8_t w : written_)
            if (w != 0) return true;
        return false;
    }

    void statement() {
        const int pick = random_.below(100);
        if (pick < 60)
            arithmetic();
        else if (pick < 72)
            partialWrites();
        else if (pick < 84)
            outputWrites();
        else if (pick < 93)
            ifElse();
        else
            loop();
    }

    // Every output gets the latest values, the first output whole.
    void finalOutputs() {
        const std::vector<std::string> out = outputs();
        for (size_t i = 0; i < out.size(); ++i) {
            if (i > 0 && random_.percent(40)) continue;
            const std::string a = source(), b = source();
            switch (random_.below(3)) {
                case 0: emit("mov " + out[i] + ", " + a); break;
                case 1: emit("add " + out[i] + ", " + a + ", " + b); break;
                default: emit("mad " + out[i] + ", " + a + ", " + b + ", " + source()); break;
            }
        }
    }

    Random random_;
    bool vertex_;
    std::vector<Line> lines_;
    uint8_t written_[TEMPORARY_COUNT] = {};
    int recent_ = 0;
    int depth_ = 0;
    int nextGroup_ = 0;
};

// Both runs gave a NaN, of different signs or payloads: which NaN comes out
// of an operation on two NaNs, or of a negation moved across a product, is
// left open; such differences are counted and printed, not failed. (A zero
// of the other sign is a difference unless a fold that may change it
// explains it, see takeAllowedDifferences.)
bool onlySignDiffers(const gputest::Difference& d) { return d.onlyNanDiffers(); }

std::string programText(const std::vector<Line>& lines) {
    std::string s;
    for (const Line& l : lines) s += l.text + "\n";
    return s;
}

class RandomPrograms : public gputest::CompilerFixture<> {
protected:
    // The harness's comparison without the NaN-against-NaN differences
    // (counted in signOnly_).
    gputest::Comparison compare(const std::vector<Line>& lines) {
        const std::vector<uint32_t> tokens = iltest::assembleIl(programText(lines));
        gputest::Comparison c = gputest::compareProgram(instance_, tokens);
        allowed_ += shrinking_ ? 0 : gputest::takeAllowedDifferences(instance_, tokens, c).size();
        std::vector<gputest::Difference> kept;
        for (const gputest::Difference& d : c.differences)
            if (onlySignDiffers(d))
                signOnly_ += shrinking_ ? 0 : 1;
            else
                kept.push_back(d);
        c.differences = std::move(kept);
        return c;
    }

    // The program still compiles, both runs finish, and they differ.
    bool stillDiffers(const std::vector<Line>& lines) {
        try {
            const gputest::Comparison c = compare(lines);
            return c.compiled() && c.failure.empty() && !c.differences.empty();
        } catch (const std::invalid_argument&) {
            return false;
        }
    }

    // The smaller programs one step from `lines`: a line dropped, the
    // markers of an if or a loop dropped (the bodies then run
    // unconditionally), or one modifier of a line dropped.
    static std::vector<std::vector<Line>> smallerPrograms(const std::vector<Line>& lines) {
        std::vector<std::vector<Line>> out;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line::Kind kind = lines[i].kind;
            if (kind == Line::HEADER || kind == Line::END) continue;
            std::vector<Line> candidate;
            if (kind == Line::BODY) {
                candidate = lines;
                candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                for (const Line& l : lines)
                    if (l.kind == Line::BODY || l.group != lines[i].group) candidate.push_back(l);
            }
            out.push_back(std::move(candidate));
        }
        static const char* const MODIFIERS[] = {"_abs", "_sat", "_bias", "_bx2", "_inv", "_x2",
                                                "_x4",  "_x8",  "_d2",   "_d4",  "_d8",  " -"};
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].kind != Line::BODY) continue;
            for (const char* m : MODIFIERS) {
                const std::string modifier = m;
                for (size_t at = lines[i].text.find(modifier); at != std::string::npos;
                     at = lines[i].text.find(modifier, at + 1)) {
                    std::vector<Line> candidate = lines;
                    candidate[i].text.erase(at + (modifier == " -" ? 1 : 0),
                                            modifier == " -" ? 1 : modifier.size());
                    out.push_back(std::move(candidate));
                }
            }
        }
        return out;
    }

    std::vector<Line> shrink(std::vector<Line> lines) {
        for (bool progress = true; progress;) {
            progress = false;
            for (std::vector<Line>& candidate : smallerPrograms(lines))
                if (stillDiffers(candidate)) {
                    lines = std::move(candidate);
                    progress = true;
                    break;
                }
        }
        return lines;
    }

    void check(uint64_t seed, bool vertex) {
        const std::vector<Line> lines = ProgramGenerator(seed, vertex).generate();
        const std::string text = programText(lines);
        gputest::Comparison result;
        try {
            result = compare(lines);
        } catch (const std::invalid_argument& e) {
            ADD_FAILURE() << "seed " << seed << ": the generator wrote bad IL: " << e.what() << "\n"
                          << text;
            return;
        }
        const std::string problem = result.firstProblem();
        if (problem.empty()) {
            ++agreed_;
            return;
        }
        std::string shrunk;
        if (result.compiled() && result.failure.empty() && failures_ < MAX_SHRINKS) {
            shrinking_ = true;
            const std::vector<Line> smallest = shrink(lines);
            shrinking_ = false;
            shrunk = programText(smallest);
            result = compare(smallest);
        }
        ++failures_;
        std::string all;
        for (size_t i = 0; i < result.differences.size() && i < 12; ++i)
            all += "  " + result.differences[i].text() + "\n";
        ADD_FAILURE() << (vertex ? "vertex" : "pixel") << " program of seed " << seed << ": "
                      << problem << "\nIL:\n"
                      << text << (shrunk.empty() ? "" : "smallest program that still differs:\n")
                      << shrunk << result.differences.size() << " difference(s):\n"
                      << all << "IR after the front end:\n"
                      << result.ir << "microcode:\n"
                      << result.listing;
    }

    // Shrinking costs a compile per step: the first failures only.
    static constexpr int MAX_SHRINKS = 3;
    int failures_ = 0;
    int agreed_ = 0;
    size_t signOnly_ = 0;
    size_t allowed_ = 0;  // components that differ by an allowed class
    bool shrinking_ = false;
};

TEST_F(RandomPrograms, PixelProgramsMatchTheIr) {
    for (uint64_t seed = FIRST_SEED; seed < FIRST_SEED + SEED_COUNT / 2; ++seed) check(seed, false);
    std::cout << agreed_ << " pixel programs agree, " << failures_ << " differ; " << signOnly_
              << " components differ in a NaN's sign or payload only, " << allowed_
              << " by an allowed class\n";
}

TEST_F(RandomPrograms, VertexProgramsMatchTheIr) {
    for (uint64_t seed = FIRST_SEED; seed < FIRST_SEED + SEED_COUNT / 2; ++seed) check(seed, true);
    std::cout << agreed_ << " vertex programs agree, " << failures_ << " differ; " << signOnly_
              << " components differ in a NaN's sign or payload only, " << allowed_
              << " by an allowed class\n";
}

// The generator is deterministic, and its programs have the forms the
// combines look for (a generator that lost one would test nothing there).
TEST(RandomProgramGenerator, ProgramsAreRepeatableAndHaveEveryForm) {
    EXPECT_EQ(programText(ProgramGenerator(7, false).generate()),
              programText(ProgramGenerator(7, false).generate()));
    EXPECT_NE(programText(ProgramGenerator(7, false).generate()),
              programText(ProgramGenerator(8, false).generate()));
    const char* const FORMS[] = {"ifc:", "else", "loop i", "mad ", "dp3 ",       "dp4 ",
                                 "rcp ", "rsq ", "min ",   "max ", "_sat",       "_x2,",
                                 "_d2,", "_abs", ", -",    ".x, ", "r6.x, r6.z", "xy_1"};
    std::string all;
    for (uint64_t seed = FIRST_SEED; seed < FIRST_SEED + SEED_COUNT / 2; ++seed)
        for (bool vertex : {false, true})
            all += programText(ProgramGenerator(seed, vertex).generate());
    for (const char* form : FORMS) EXPECT_NE(all.find(form), std::string::npos) << form;
}

}  // namespace
