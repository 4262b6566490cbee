// Programs whose results depend on the used-component analysis, compiled
// through the real compiler (the phi split and the analysis run in every
// compile) and run on the GPU stand-in against the IR interpreter: partial
// reads of vec4 values carried by loops and ifs, chains of partial writes
// read in some channels, outputs that read only some channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

struct NarrowingCase {
    const char* name;
    const char* il;
};

class UsedComponentPrograms : public gputest::CompilerFixture<> {
protected:
    void runCases(const std::vector<NarrowingCase>& cases) {
        for (const NarrowingCase& c : cases) {
            SCOPED_TRACE(c.name);
            const gputest::Comparison result =
                gputest::compareProgram(instance_, iltest::assembleIl(c.il));
            EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.listing;
        }
    }
};

TEST_F(UsedComponentPrograms, PartlyReadLoopValuesMatchTheIr) {
    runCases({
        {"only y of a vec4 loop value",
         "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0.y\nend\n"},
        {"x and w of a vec4 loop value",
         "vs\nmov r0, v0\nloop i0\nmul r0, r0, c1\nadd r0, r0, c2\nendloop\n"
         "mov ep0, r0.xwxw\nend\n"},
        {"two loop values, one channel each",
         "vs\nmov r0, v0\nmov r1, v0.wzyx\nloop i0\nadd r0, r0, r1.zwxy\nmul r1, r1, c1\n"
         "endloop\nadd ep0, r0.z, r1.y\nend\n"},
    });
}

TEST_F(UsedComponentPrograms, PartlyReadIfValuesMatchTheIr) {
    runCases({
        {"one channel of an if result",
         "ps\nmov r0, in0\nifc:2 in1.x, c1.x\nmul r0, in0, in1\nelse\nadd r0, in0, c2\n"
         "endif\nmov ec0, r0.zzzz\nend\n"},
        {"channels of an if result swapped",
         "ps\nmov r0, in1\nifc:1 in0.y, c0.y\nadd r0.xz, in0, c3\nendif\nmov ec0, r0.zxzx\nend\n"},
    });
}

TEST_F(UsedComponentPrograms, PartialWriteChainsMatchTheIr) {
    runCases({
        {"x, y and z writes read at x and z",
         "vs\nmov r0.x, v0.y\nadd r0.y, v0.x, c1.x\nmul r0.z, v0.w, c2.y\nmov ep0, r0.xzxz\nend\n"},
        {"a rewritten channel under a partial write",
         "vs\nmov r0, c1\nmul r0.x, v0.x, c2.x\nadd r0.y, v0.y, c2.y\nmov r0.x, v0.w\n"
         "mov ep0, r0.xyxy\nend\n"},
        {"single-channel results read together",
         "ps\nmul r1.y, in0, c1\nmul r1.x, in1, c2\nmov ec0, r1.yxyx\nend\n"},
        {"partial writes in a loop",
         "vs\nmov r0, v0\nloop i0\nadd r0.y, r0.y, c1.y\nmul r0.w, r0.w, c1.w\nendloop\n"
         "mov ep0, r0.wyyw\nend\n"},
    });
}

TEST_F(UsedComponentPrograms, OutputsReadingSomeChannelsMatchTheIr) {
    runCases({
        {"dot of three channels", "vs\nmul r0, v0, c1\ndp3 ep0, r0, c2\nend\n"},
        {"one channel replicated", "ps\nmad r0, in0, in1, c2\nmov ec0, r0.wwww\nend\n"},
        {"scalar results", "ps\nrcp r0.x, in0.w\nrsq r0.y, in1.z\nmul ec0, r0.xyxy, in0\nend\n"},
    });
}

}  // namespace
