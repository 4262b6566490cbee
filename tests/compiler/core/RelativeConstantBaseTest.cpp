// The base register of relatively addressed constant reads: through the
// index definition (and a category-24 definition in front of it), by the
// addressing code.
#include <gtest/gtest.h>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/core/RelativeConstantBase.h"
#include "compiler/core/SessionIrContext.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/core/TestHost.h"

using namespace zel;

namespace {

TEST(RelativeConstantBaseTest, BaseByAddressingCode) {
    CountingHost host;
    CompilerSession* session = newSession(host);
    session->selectTarget(0);
    OpcodeTable::init();
    IrContext context;
    bindIrContext(context, *session, session->currentIrTarget());
    IrProgram::create(context, 1, false);

    IrInstruction* base = IrInstruction::create(OP_ADD_V, context);
    base->operand(0).number = 42;
    IrInstruction* index = IrInstruction::create(OP_ADD_V, context);
    index->operand(2).definition = base;
    index->companionValue = 7;
    IrInstruction* reader = IrInstruction::create(OP_ADD_V, context);
    reader->operand(1).definition = index;

    EXPECT_EQ(relativeConstantBase(*reader, 1, RELATIVE_CODE_CBI), 42);
    EXPECT_EQ(relativeConstantBase(*reader, 1, RELATIVE_CODE_CLI), 7);
    EXPECT_EQ(relativeConstantBase(*reader, 1, 0x102), -1);
    EXPECT_EQ(relativeConstantBase(*reader, 2, RELATIVE_CODE_CBI), -1) << "no definition";

    // A category-24 definition leads to its source 1.
    IrInstruction* mix = IrInstruction::create(OP_MIX, context);
    ASSERT_EQ(mix->category(), 24u);
    mix->operand(1).definition = index;
    reader->operand(2).definition = mix;
    EXPECT_EQ(relativeConstantBase(*reader, 2, RELATIVE_CODE_CBI), 42);
    mix->operand(1).definition = nullptr;
    EXPECT_EQ(relativeConstantBase(*reader, 2, RELATIVE_CODE_CBI), -1);

    // Outside a compile the mark has no record; a base past the map fails.
    base->operand(0).number = 256;
    try {
        markRelativeConstantBase(*session, *reader, 1, RELATIVE_CODE_CBI);
        ADD_FAILURE() << "no abort";
    } catch (const CompileAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_FLOAT_CONSTANT_INDEX);
    }
    deleteSession(host, session);
    EXPECT_TRUE(host.balanced());
}

}  // namespace
