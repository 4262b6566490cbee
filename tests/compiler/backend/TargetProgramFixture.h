// A test fixture with the Varrow target and an empty vertex program over an
// IR context whose memory the fixture owns: the target's holder, the IR's
// view of the target, the context and the program. Compile errors are
// thrown as TargetAbort.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "compiler/backend/IrTargetView.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "TargetTestHost.h"

namespace zel {

struct TargetProgramFixture : ::testing::Test {
    // The compile error `run` raises through the target (COMPILE_OK: none).
    static int32_t errorOf(const std::function<void()>& run) {
        try {
            run();
        } catch (const TargetAbort& abort) {
            return abort.code;
        }
        return COMPILE_OK;
    }

    TargetProgramFixture() : holder(host), view(*holder.current()) {
        OpcodeTable::init();
        ctx.opcodes = &OpcodeTable::forIr();
        ctx.host = this;
        ctx.allocate = [](void* self, int, size_t bytes) {
            void* block = std::calloc(1, bytes);
            static_cast<TargetProgramFixture*>(self)->blocks.push_back(block);
            return block;
        };
        ctx.abortCompile = [](void*, int code, const char* reason) {
            throw TargetAbort{code, reason};
        };
        ctx.optionEnabled = [](void*, int) { return false; };
        ctx.target = &view;
        host.context = &ctx;
        target = holder.current();
        selectTargetForShaderType(0, holder, host);
        program = IrProgram::create(ctx, 0, true);
    }
    ~TargetProgramFixture() override {
        holder.releaseTargets();
        for (void* block : blocks) std::free(block);
    }

    std::vector<void*> blocks;
    TestTargetHost host;
    TargetHolder holder;
    TargetIrView view;
    IrContext ctx;
    VarrowTarget* target = nullptr;
    IrProgram* program = nullptr;
};

}  // namespace zel
