// Programs that keep their subroutine calls, through the real compiler,
// against the IR interpreter.
//
// The reader's inlining (option 5) is off, and every subroutine is called
// at least twice, so the structural passes keep the calls too: the
// microcode calls and returns. Each program goes through the harness
// (CompileHarness.h): the microcode must export, bit for bit, what the IR
// straight after the front end exports on every input row. What the cases
// share: a value the subroutine computes is read after the call returns,
// so a copy of it that ran before the call would read the register before
// the subroutine wrote it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace {

struct CallCase {
    const char* name;
    const char* il;
};

const CallCase CASES[] = {
    {"value used after each call, vertex",
     "vs\ndcl_vinput:0 v0\nmul r0, v0, c2\ncall 1\nmov r1, r0\nmul r0, r1, c3\ncall 1\n"
     "add ep0, r0, r1\nend_main\nlabel 1\nadd r0, r0, c1\nret\nend\n"},
    {"value used after each call, pixel",
     "ps\nmov r0, in0\ncall 1\nmov r2, r0\ncall 1\nmul ec0, r0, r2\nend_main\nlabel 1\n"
     "mad r0, r0, in1, c1\nret\nend\n"},
    {"value copied to another register after the call",
     "ps\nmov r0, in0\ncall 1\nmov r3, r0\nadd r0, in1, c2\ncall 1\nadd ec0, r3, r0\n"
     "end_main\nlabel 1\nmul r0, r0, c3\nadd r0, r0, in2\nret\nend\n"},
    {"several values out of one call",
     "ps\nmov r0, in0\nmov r1, in1\ncall 1\nadd r2, r0, r1\ncall 1\nmul r2, r2, r0\n"
     "add ec0, r2, r1\nend_main\nlabel 1\nadd r1, r1, r0\nmul r0, r0, c1\nret\nend\n"},
    {"a subroutine with an if, values in and out",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\nmov r1, c1\ncall 2\nmul r1, r1, c2\ncall 2\n"
     "add ep0, r0, r1\nend_main\nlabel 2\nifc:3 r0.y, c0.y\nadd r0, r0, r1\nelse\n"
     "mul r0, r0, c3\nendif\nmov r2, r0\nadd r1, r1, r2\nret\nend\n"},
    {"a call in one branch after a call before the if",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\ncall 1\nifc:2 r0.x, c0.x\ncall 1\nendif\n"
     "mov ep0, r0\nend_main\nlabel 1\nmul r0, r0, c1\nadd r0, r0, c3\nret\nend\n"},
    {"a call that ends a loop body with a continue",
     "ps\nmov r0, in0\nloop i1\nifc:2 r0.x, c0.x\ncontinue\nendif\ncall 1\nendloop\n"
     "call 1\nmov ec0, r0\nend_main\nlabel 1\nmul r0, r0, c1\nadd r0, r0, in1\nret\nend\n"},
    {"a call that ends a branch",
     "ps\nmov r0, in0\nifc:2 r0.x, c0.x\nadd r0, r0, c2\ncall 1\nelse\ncall 1\nendif\n"
     "mov ec0, r0\nend_main\nlabel 1\nmul r0, r0, c1\nadd r0, r0, in1\nret\nend\n"},
    {"nested calls",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\ncall 1\ncall 1\nmov ep0, r0\nend_main\nlabel 2\n"
     "mul r0, r0, c2\nret\nlabel 1\nadd r0, r0, c1\ncall 2\ncall 2\nret\nend\n"},
};

class SubroutinePrograms : public gputest::CompilerFixture<> {};

TEST_F(SubroutinePrograms, ValueOfASubroutineIsReadAfterItsCall) {
    for (const CallCase& c : CASES) {
        SCOPED_TRACE(c.name);
        gputest::Comparison result = gputest::compareProgram(instance_, iltest::assembleIl(c.il),
                                                             {{OPTION_INLINE_SUBROUTINES, false}});
        std::erase_if(result.differences,
                      [](const gputest::Difference& d) { return d.onlyNanDiffers(); });
        // The calls stay: the microcode calls the subroutine.
        EXPECT_NE(result.listing.find("CALL"), std::string::npos) << result.listing;
        EXPECT_EQ(result.firstProblem(), "") << c.il << "\nIR after the front end:\n"
                                             << result.ir << "microcode:\n"
                                             << result.listing;
    }
}

}  // namespace
