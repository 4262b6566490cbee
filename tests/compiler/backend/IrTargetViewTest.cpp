// The IR's view of the Varrow target answers as the IR's own Varrow
// defaults do, and takes constant slots and property records from the
// target.
#include "compiler/backend/IrTargetView.h"

#include <vector>

#include <gtest/gtest.h>

#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "TargetTestHost.h"

using namespace zel;

namespace zel {
namespace {

TEST(TargetIrView, AnswersAsTheVarrowTarget) {
    TestTargetHost host;
    TargetHolder holder(host);
    TargetIrView view(*holder.current());
    const IrTarget defaults;

    EXPECT_EQ(view.flags(), defaults.flags());
    EXPECT_EQ(view.floatConstantLimit(), defaults.floatConstantLimit());
    EXPECT_EQ(view.boolConstantLimit(), defaults.boolConstantLimit());
    EXPECT_EQ(view.intConstantLimit(), defaults.intConstantLimit());
    EXPECT_EQ(view.readsDriverConstantsDirectly(), defaults.readsDriverConstantsDirectly());
    EXPECT_EQ(view.isInlineConstant(0x3F800000), defaults.isInlineConstant(0x3F800000));
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    EXPECT_EQ(view.builtInConstant(ones), defaults.builtInConstant(ones));
    EXPECT_EQ(view.exportOpcode(), defaults.exportOpcode());
    EXPECT_EQ(view.depthExportMask(), defaults.depthExportMask());
    EXPECT_EQ(view.stencilExportMask(), defaults.stencilExportMask());
    EXPECT_EQ(view.sampleMaskExportMask(), defaults.sampleMaskExportMask());
    EXPECT_EQ(view.fogOutputMask(), defaults.fogOutputMask());
    uint32_t swizzle = 0x03020100;
    for (uint32_t type : {17u, 103u, 104u, 106u, 0u}) {
        EXPECT_EQ(view.specialInput(type, &swizzle), defaults.specialInput(type, &swizzle)) << type;
    }
    IrContext context;
    EXPECT_EQ(view.makeVertexInput(context, 3), nullptr);
    EXPECT_EQ(view.threadIdInput(0, &swizzle), defaults.threadIdInput(0, &swizzle));
    for (int file = 0; file < 4; ++file) {
        EXPECT_EQ(view.registerFileSize(file), defaults.registerFileSize(file)) << file;
    }
    EXPECT_EQ(view.inputLimit(), defaults.inputLimit());
    EXPECT_EQ(view.extraInputRecordCount(), defaults.extraInputRecordCount());
    TargetDescription& target = *holder.current();
    target.resourceSlotCount = 12;
    target.extraResourceRecordCount = 2;
    EXPECT_EQ(view.inputLimit(), 12) << "answered from the target's fields";
    EXPECT_EQ(view.extraInputRecordCount(), 2);
    target.resourceSlotCount = 32;
    target.extraResourceRecordCount = 0;

    // The property records are the target's own copy, read in place.
    ASSERT_NE(view.opcodeProperty(OP_ADD_V), nullptr);
    EXPECT_EQ(view.opcodeProperty(OP_ADD_V), &holder.vertexTarget->opcodeProperties[OP_ADD_V]);
    EXPECT_EQ(view.opcodeProperty(OP_ADD_V)->flags, 0xbu);
    EXPECT_EQ(view.opcodeProperty(OP_ADD_V)->counterpart, int32_t{OP_ADD_S});
    EXPECT_EQ(view.opcodeProperty(OP_REG_DECL)->hardwareOpcode, -1);
    EXPECT_EQ(view.opcodeProperty(OPCODE_PROPERTY_COUNT), nullptr);
    // A copy that replaces the target's table is what the view reads from
    // then on, and a target without a table has no records.
    OpcodePropertyRecord* const original = target.opcodeProperties;
    std::vector<OpcodePropertyRecord> replacement(original, original + OPCODE_PROPERTY_COUNT);
    replacement[OP_ADD_V].flags = 0x2u;
    target.opcodeProperties = replacement.data();
    EXPECT_EQ(view.opcodeProperty(OP_ADD_V), &replacement[OP_ADD_V]);
    IrContext asking;
    asking.target = &view;
    EXPECT_FALSE(opcodeIsCommutative(OP_ADD_V, asking));
    target.opcodeProperties = nullptr;
    EXPECT_EQ(view.opcodeProperty(OP_ADD_V), nullptr);
    target.opcodeProperties = original;
    EXPECT_EQ(view.opcodeProperty(OP_ADD_V)->flags, 0xbu);

    // The combining rules' questions: only output shift 0, no IEEE
    // multiply-add with a shift, no opcode implemented by a hardware word,
    // every dot swizzle, clamps and min/max to abs allowed.
    for (int32_t shift = -3; shift <= 3; ++shift) {
        EXPECT_EQ(view.acceptsShiftCode(shift, nullptr), defaults.acceptsShiftCode(shift, nullptr))
            << shift;
        EXPECT_EQ(view.supportsOutputShift(shift, 1), defaults.supportsOutputShift(shift, 1));
    }
    EXPECT_TRUE(view.acceptsShiftCode(0, nullptr));
    EXPECT_FALSE(view.acceptsShiftCode(1, nullptr));
    for (uint32_t opcode : {uint32_t{OP_ADD_V}, 280u, 279u}) {
        EXPECT_FALSE(view.supportsOpcode(opcode)) << opcode;
    }
    EXPECT_EQ(view.mapTrigonometricArgument(0x40490FDB), 0x40490FDBu);
    EXPECT_TRUE(view.acceptsDotSwizzle(0x04020100));
    EXPECT_TRUE(view.allowsClampToSaturate());

    // IL register types through the current shader type's map.
    EXPECT_EQ(view.ilRegisterType(39), -1);  // no type selected yet
    selectTargetForShaderType(1u << 16, holder, host);
    EXPECT_EQ(view.ilRegisterType(39), 82);
    EXPECT_EQ(view.ilRegisterType(65), -1);
    selectTargetForShaderType(0, holder, host);
    EXPECT_EQ(view.ilRegisterType(39), -1);
    EXPECT_EQ(view.ilRegisterType(4), 0);
    holder.releaseTargets();
}

// The export lowering's and the late passes' questions answer as the IR's
// Varrow defaults, through the target's slots and fields; the fog export
// the IR reports is the one the target's fix-ups find (slots 93, 212).
TEST(TargetIrView, ExportAndMemoryQuestionsAnswerAsTheVarrowTarget) {
    TestTargetHost host;
    TargetHolder holder(host);
    TargetIrView view(*holder.current());
    const IrTarget defaults;
    EXPECT_EQ(view.placesExportGroups(), defaults.placesExportGroups());
    EXPECT_EQ(view.exportGroupAtExit(), defaults.exportGroupAtExit());
    EXPECT_EQ(view.groupsColourExport(), defaults.groupsColourExport());
    EXPECT_EQ(view.exportGroupLimit(), defaults.exportGroupLimit());
    EXPECT_EQ(view.memoryExportCount(), defaults.memoryExportCount());
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(view.memoryExportPresent(i), defaults.memoryExportPresent(i)) << i;
    EXPECT_EQ(view.addressOpcodeFor(OP_MOV), defaults.addressOpcodeFor(OP_MOV));
    EXPECT_EQ(view.patchesConstantBufferLoads(), defaults.patchesConstantBufferLoads());

    holder.current()->beginCompile(nullptr);
    auto& varrow = static_cast<VarrowTarget&>(*holder.current());
    EXPECT_EQ(varrow.fogExportInstruction(), nullptr);
    IrContext context;
    alignas(IrInstruction) unsigned char storage[sizeof(IrInstruction)] = {};
    auto* fog = reinterpret_cast<IrInstruction*>(storage);
    view.noteFogExport(context, fog);
    EXPECT_EQ(varrow.fogExportInstruction(), fog);
    holder.current()->beginCompile(nullptr);
    EXPECT_EQ(varrow.fogExportInstruction(), nullptr) << "forgotten at the next compile";
    holder.releaseTargets();
}

TEST(TargetIrView, ConstantSlotsComeFromTheTarget) {
    TestTargetHost host;
    TargetHolder holder(host);
    TargetIrView view(*holder.current());
    selectTargetForShaderType(1u << 16, holder, host);
    IrContext context;  // the view never uses it
    IrContext* ctx = &context;
    EXPECT_EQ(view.allocateConstantSlot(*ctx, REGISTER_KIND_K, 2, -1), 30);
    EXPECT_EQ(view.allocateConstantSlot(*ctx, REGISTER_KIND_K, 2, 1), 1);
    for (int i = 0; i < 13; ++i) view.allocateConstantSlot(*ctx, REGISTER_KIND_K, 2, -1);
    // Exhausted: -1 for the IR to report, no unwinding here.
    EXPECT_EQ(view.allocateConstantSlot(*ctx, REGISTER_KIND_K, 2, -1), -1);

    TestTargetHost::setFree(host.input.freeFloatConstantMap, 0, 255);
    holder.current()->beginCompile(nullptr);
    view.reserveConstantSlot(*ctx, REGISTER_KIND_C, 5);
    EXPECT_EQ(holder.current()->freeFloatConstants[0], ~(1u << 5));
    holder.releaseTargets();
}

}  // namespace
}  // namespace zel
