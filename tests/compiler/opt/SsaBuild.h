// An IL program through the program build and the SSA passes, with the
// walk options of the driver's compiles and exact use counts: the linked
// form the optimiser's later passes start from.
#pragma once

#include <string>
#include <vector>

#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace structtest {

// The options the driver's compiles run the SSA walk with.
inline const std::vector<int> DRIVER_WALK_OPTIONS = {7, 8, 9, 11, 17, 20};

class SsaBuild : public StructuralBuild {
public:
    // 0, or the code the build or the SSA passes failed with.
    int buildSsa(const std::string& text) {
        const int code = build(text);
        if (code != 0) return code;
        h.enabledOptions = DRIVER_WALK_OPTIONS;
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        try {
            runSsaPasses(*h.program, h.ctx);
            removeDeadInstructions(*h.program, h.ctx, false);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    IrProgram& program() { return *h.program; }
    // The verifier's findings, empty when there are none.
    std::string problems() {
        std::string messages;
        h.verify(&messages);
        return messages;
    }
};

}  // namespace structtest
