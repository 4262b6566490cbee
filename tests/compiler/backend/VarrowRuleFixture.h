// The rule fixture's small programs over the Varrow target, whose holder
// the fixture owns: for tests of the back end's passes on hand-built
// blocks (the scheduler and its parts).
#pragma once

#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "tests/compiler/backend/TargetTestHost.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {

class VarrowRuleFixture : public RuleFixture {
protected:
    VarrowRuleFixture() : holder(host) {
        host.context = &context;
        selectTargetForShaderType(0, holder, host);
        varrow = holder.current();
    }
    ~VarrowRuleFixture() override { holder.releaseTargets(); }

    TestTargetHost host;
    TargetHolder holder;
    VarrowTarget* varrow = nullptr;
};

}  // namespace zel::test
