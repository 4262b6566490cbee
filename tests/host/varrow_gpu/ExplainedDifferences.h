// One check of the end-to-end tests: a program whose compiled run differs
// from the IR's, and whose every difference one allowed class explains.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tools/endtoend/CompileHarness.h"

namespace gputest {

// Compiles and compares `tokens`, expects a difference, takes the allowed
// differences out and expects nothing left, at least one explained, and
// each explained by `expected`. Answers the explained differences for
// checks of their own.
inline std::vector<ExplainedDifference> expectExplainedBy(
    zel::CompilerInstance* instance, const std::vector<uint32_t>& tokens,
    AllowedDifference expected, const std::vector<OptionSetting>& options = {}) {
    Comparison result = compareProgram(instance, tokens, options);
    EXPECT_NE(result.firstProblem(), "") << "the compiled run agrees with the IR's";
    std::vector<ExplainedDifference> explained =
        takeAllowedDifferences(instance, tokens, result, options);
    EXPECT_EQ(result.firstProblem(), "") << result.listing;
    EXPECT_FALSE(explained.empty());
    for (const ExplainedDifference& e : explained)
        EXPECT_EQ(e.allowed, expected)
            << e.difference.text() << " explained by " << allowedDifferenceName(e.allowed);
    return explained;
}

}  // namespace gputest
