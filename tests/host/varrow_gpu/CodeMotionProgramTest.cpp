// Pixel programs whose texture samples move: samples read only inside an if
// (nested ifs too, either branch), and samples inside ifs (which hoisting
// takes to the top of the program and sinking brings back behind an ANY
// block), through the real compiler to the microcode interpreter, bit for
// bit against the IR interpreter (CompileHarness.h).
//
// The fetch model samples by coordinates alone (no level of detail, no
// gradients), so where a sample runs cannot change what it returns: any
// difference is a fault of the motion or of the back end's handling of the
// ANY and MIRROR blocks. The IR dump the session prints after every step
// (its debug switch) shows that the blocks were made: each case says how
// many ANY and MIRROR blocks the program holds once the control-flow pass
// group ran.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

struct MotionCase {
    const char* name;
    const char* il;
    int anyBlocks;     // ANY blocks after the control-flow pass group
    int mirrorBlocks;  // MIRROR blocks after it
};

// Compare codes: ifc:N a, b takes the then-branch when the compare with
// code N fails (2: b > a), see LoopProgramTest.cpp.
const MotionCase CASES[] = {
    {"the only reader in a then-branch",
     "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
     "ifc:2 in0.x, c0.x\nadd r0, r1, c2\nendif\nmov ec0, r0\nend\n",
     1, 1},
    {"the only reader in an else-branch",
     "ps\ndcl_resource:3|0x0A000000\nmul r2, in0, c1\nsample:3 r1, r2\n"
     "ifc:2 in0.x, c0.x\nmov r0, in1\nelse\nmad r0, r1, c2, in1\nendif\nmov ec0, r0\nend\n",
     1, 1},
    {"the reader in an if inside an if",
     "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nmul r2, r2, c3\nsample:3 r1, r2\n"
     "mov r0, in1\nifc:2 in0.x, c0.x\nifc:2 in0.y, c0.y\nadd r0, r1, c2\nelse\n"
     "mov r0, c2\nendif\nelse\nmul r0, in1, c1\nendif\nmov ec0, r0\nend\n",
     1, 2},
    {"readers in both branches of an if inside an if",
     "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
     "ifc:2 in0.x, c0.x\nmov r3, c3\nifc:2 in0.y, c0.y\nadd r0, r1, r3\nelse\n"
     "mul r0, r1, c2\nendif\nendif\nmov ec0, r0\nend\n",
     1, 1},
    {"readers in both branches of an outer if stay",
     "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\n"
     "ifc:2 in0.x, c0.x\nadd r0, r1, c2\nelse\nmul r0, r1, in1\nendif\nmov ec0, r0\nend\n",
     0, 0},
    {"an address read after the if stays outside",
     "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, r2\n"
     "ifc:2 in0.x, c0.x\nadd r0, r1, r0\nendif\nadd ec0, r0, r2\nend\n",
     1, 1},
    {"two samples into one branch",
     "ps\ndcl_resource:3|0x0A000000\ndcl_resource:4|0x0A000000\nadd r2, in0, c1\n"
     "sample:3 r1, r2\nmul r4, in1, c2\nsample:4 r5, r4\nmov r0, in1\n"
     "ifc:2 in0.x, c0.x\nadd r0, r1, r5\nendif\nmov ec0, r0\nend\n",
     1, 1},
    {"a sample inside an if",
     "ps\ndcl_resource:3|0x0A000000\nmov r0, in1\nifc:2 in0.x, c0.x\nadd r2, in0, c1\n"
     "sample:3 r1, r2\nadd r0, r1, c2\nendif\nmov ec0, r0\nend\n",
     1, 1},
    {"a sample inside an if inside an if",
     "ps\ndcl_resource:3|0x0A000000\nmov r0, in1\nifc:2 in0.x, c0.x\nmov r0, c3\n"
     "ifc:2 in0.y, c0.y\nmul r2, in0, c1\nsample:3 r1, r2\nadd r0, r1, in1\nendif\nendif\n"
     "mov ec0, r0\nend\n",
     1, 2},
    {"a sample of a value computed in another branch stays",
     "ps\ndcl_resource:3|0x0A000000\nmov r0, in1\nmov r2, in0\nifc:2 in0.x, c0.x\n"
     "add r2, in0, c1\nendif\nifc:2 in0.y, c0.y\nsample:3 r1, r2\nadd r0, r1, c2\nendif\n"
     "mov ec0, r0\nend\n",
     0, 0},
    // The loop of two passes is unrolled before the motion: one ANY block
    // per copy of the if.
    {"a sample inside an if inside a loop",
     "ps\ndcl_resource:3|0x0A000000\ndef i0, 2, 0, 1, 0\nmov r0, in1\nloop i0\n"
     "ifc:2 r0.x, c0.x\nadd r2, in0, c1\nsample:3 r1, r2\nadd r0, r0, r1\nendif\nendloop\n"
     "mov ec0, r0\nend\n",
     2, 2},
    {"a sample whose reader is the if condition",
     "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
     "ifc:2 in0.x, c0.x\nifc:2 r1.x, c0.y\nmov r0, c2\nendif\nendif\nmov ec0, r0\nend\n",
     1, 1},
};

// The IR dumps the session prints under its debug switch, collected here.
std::string& printed() {
    static std::string text;
    return text;
}

void collectPrint(void*, const char*, const char* format, va_list arguments) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    printed() += buffer;
}

// The session's dumps, one section per step ("after <step>:" and the
// verifier's findings and the IR behind it).
std::vector<std::string> sectionsOf(const std::string& text) {
    std::vector<std::string> sections;
    for (size_t at = text.find("after "); at != std::string::npos;) {
        const size_t next = text.find("\nafter ", at);
        sections.push_back(text.substr(at, next == std::string::npos ? next : next + 1 - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return sections;
}

size_t sectionIndex(const std::vector<std::string>& sections, const std::string& step) {
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].rfind("after " + step + ":\n", 0) == 0) return i;
    return sections.size();
}

// The blocks of `kind` in the dump after `step` (-1 when there is none).
int blocksAfterStep(const std::vector<std::string>& sections, const std::string& step,
                    const std::string& kind) {
    const size_t i = sectionIndex(sections, step);
    if (i == sections.size()) return -1;
    int count = 0;
    const std::string& text = sections[i];
    for (size_t at = text.find("\nB"); at != std::string::npos; at = text.find("\nB", at + 1)) {
        const size_t space = text.find(' ', at);
        if (space != std::string::npos && text.compare(space + 1, kind.size() + 1, kind + " ") == 0)
            ++count;
    }
    return count;
}

// The verifier's findings from `step` on that it did not report before the
// step (the program the step received may carry findings of earlier steps).
std::string newFindingsFrom(const std::vector<std::string>& sections, const std::string& step) {
    const size_t first = sectionIndex(sections, step);
    if (first == 0 || first == sections.size()) return "no dump after " + step;
    std::string found;
    for (size_t i = first; i < sections.size(); ++i) {
        const std::string& text = sections[i];
        for (size_t at = text.find("verify:"); at != std::string::npos;
             at = text.find("verify:", at + 1)) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            if (sections[first - 1].find(line) == std::string::npos) found += line + "\n";
        }
    }
    return found;
}

class CodeMotionPrograms : public gputest::CompilerFixture<> {
protected:
    void SetUp() override {
        desc_ = hostDescriptor(host_);
        desc_.debugPrint = collectPrint;
        instance_ = zel::compilerCreate(&desc_, &token_, 0x10001);
        ASSERT_NE(instance_, nullptr);
    }

    // The IR dumps of a compile of `il` under the debug switch, which also
    // runs the verifier after every step.
    std::vector<std::string> dumpsOfCompile(const char* il) {
        printed().clear();
        instance_->session->setDebugVerify(true);
        const gputest::Comparison result =
            gputest::compareProgram(instance_, iltest::assembleIl(il));
        instance_->session->setDebugVerify(false);
        EXPECT_TRUE(result.compiled()) << result.firstProblem();
        std::vector<std::string> sections = sectionsOf(printed());
        printed().clear();
        return sections;
    }
};

TEST_F(CodeMotionPrograms, MovedSamplesComputeWhatTheIlAsks) {
    for (const MotionCase& c : CASES) {
        SCOPED_TRACE(c.name);
        const gputest::Comparison result =
            gputest::compareProgram(instance_, iltest::assembleIl(c.il));
        ASSERT_TRUE(result.compiled()) << result.firstProblem() << "\n" << c.il;
        EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.ir << result.listing;
        const std::vector<std::string> sections = dumpsOfCompile(c.il);
        EXPECT_EQ(newFindingsFrom(sections, "optimiseControlFlow"), "");
        const size_t step = sectionIndex(sections, "optimiseControlFlow");
        const std::string ir = step < sections.size() ? sections[step] : std::string();
        EXPECT_EQ(blocksAfterStep(sections, "optimiseControlFlow", "ANY"), c.anyBlocks) << ir;
        EXPECT_EQ(blocksAfterStep(sections, "optimiseControlFlow", "MIRROR"), c.mirrorBlocks) << ir;
    }
}

}  // namespace
