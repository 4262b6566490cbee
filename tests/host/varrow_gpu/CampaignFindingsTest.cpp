// Programs the random-program campaign (tools/campaign) found differing,
// reduced, compiled and compared end to end: each case is named after the
// fault it showed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "tools/endtoend/CompileHarness.h"
#include "tools/ilasm/IlAssembler.h"

using namespace zel;

namespace {

struct FoundCase {
    std::string name;
    std::string il;
};

class CampaignFindings : public gputest::CompilerFixture<> {
protected:
    void runCases(const std::vector<FoundCase>& cases) {
        for (const FoundCase& c : cases) {
            SCOPED_TRACE(c.name);
            const gputest::Comparison result =
                gputest::compareProgram(instance_, iltest::assembleIl(c.il));
            EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.listing;
        }
    }
};

const std::string VS = "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\n";

// The position export's value was written straight into the position by
// the instruction that computes it, dropping the export's own negate or
// absolute value (the microcode exported v0 + v1 for -(v0 + v1)).
TEST_F(CampaignFindings, DirectPositionWriteKeepsTheExportsModifier) {
    runCases({
        {"negated sum", VS + "add r1, v0, v1\nmov ep0, -r1\nend\n"},
        {"negated absolute value", VS + "abs r1, v0\nmov ep0, -r1\nend\n"},
        {"negated maximum", VS + "max r1, v0, v1\nmov r2, -r1\nmov ep0, r2\nend\n"},
        {"absolute value", VS + "add r1, v0, -v1\nmov ep0, r1_abs\nend\n"},
        {"with the point size",
         VS + "add r1, v0, v1\nmul r2, v0, v1\nmov ep0, -r1\nmov es0.x, r2.y\nend\n"},
        {"plain position still written directly", VS + "add r1, v0, v1\nmov ep0, r1\nend\n"},
    });
}

}  // namespace
