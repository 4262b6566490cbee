// Per-shader-type configuration and the target holder.
#include "compiler/backend/TargetHolder.h"

#include <new>

#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/CompileError.h"

namespace zel {

// Builds the Varrow target in host memory and switches it between vertex and pixel settings. Both
// tables come from one list of rows, each taking its own kind column. Since the constructor points
// both references at one object, configuring a stage overwrites what the stage before left, so
// selectTargetForShaderType has to run before code that reads the settings.
const int32_t VERTEX_IL_REGISTER_KINDS[IL_REGISTER_KIND_ROWS][2] = {
#define IL_REGISTER_KIND(ilType, vertexKind, pixelKind) {ilType, vertexKind},
#include "compiler/backend/IlRegisterKinds.def"
#undef IL_REGISTER_KIND
};

// A list with fewer rows than declared would still compile and leave {0, 0} rows at the end, which
// do not read as the -1 of a disallowed type.
const int32_t PIXEL_IL_REGISTER_KINDS[IL_REGISTER_KIND_ROWS][2] = {
#define IL_REGISTER_KIND(ilType, vertexKind, pixelKind) {ilType, pixelKind},
#include "compiler/backend/IlRegisterKinds.def"
#undef IL_REGISTER_KIND
};

// Any setting written here must also be written by configurePixelTarget, or the shared target
// would keep the other type's value. The slots run from 3 to 16 (3 + 14 - 1).
void configureVertexTarget(TargetDescription& target) {
    target.ilRegisterKindMap = VERTEX_IL_REGISTER_KINDS;
    target.firstDriverConstantSlot = VERTEX_FIRST_DRIVER_CONSTANT;
    target.lastDriverConstantSlot = target.firstDriverConstantSlot + DRIVER_CONSTANT_SLOTS - 1;
    target.floatConstantLimit = 256;
    target.driverConstantCursor = target.firstDriverConstantSlot;
}

void configurePixelTarget(TargetDescription& target) {
    target.ilRegisterKindMap = PIXEL_IL_REGISTER_KINDS;
    target.firstDriverConstantSlot = PIXEL_FIRST_DRIVER_CONSTANT;
    target.lastDriverConstantSlot = target.firstDriverConstantSlot + DRIVER_CONSTANT_SLOTS - 1;
    target.floatConstantLimit = PIXEL_FLOAT_CONSTANT_LIMIT;
    // The pixel range is 17 to 30 and the cursor starts at its high end, 30, while the vertex
    // cursor starts at its low end, 3.
    target.driverConstantCursor = target.lastDriverConstantSlot;
}

TargetHolder::TargetHolder(TargetHost& host) : host_(&host) {
    void* memory = host.hostAllocate(sizeof(VarrowTarget));
    if (memory == nullptr)
        host.abortCompile(COMPILE_ERROR_OUT_OF_MEMORY, "host refused the target");
    VarrowTarget* target;
    try {
        target = new (memory) VarrowTarget(true, host);
    } catch (...) {
        // The complete target copies its tables from host memory; when that
        // ends the compile, the target's own block goes back as well.
        host.setCurrentTarget(nullptr);
        host.hostFree(memory);
        throw;
    }
    vertexTarget = target;
    pixelTarget = target;
}

TargetHolder* TargetHolder::configurePixel() {
    configurePixelTarget(*pixelTarget);
    return this;
}

TargetHolder* TargetHolder::configureVertex() {
    configureVertexTarget(*vertexTarget);
    return this;
}

TargetHolder* TargetHolder::configureType2() { return this; }
TargetHolder* TargetHolder::configureType3() { return this; }

// Frees what the target points to while its fields can still be read. Placement new made the
// target, so its destructor is called by hand before the block goes back.
void TargetHolder::release(VarrowTarget* target) {
    releaseSchedulingModels(*target, *host_);
    if (target->opcodeProperties != nullptr) host_->hostFree(target->opcodeProperties);
    target->opcodeProperties = nullptr;
    target->~VarrowTarget();
    host_->hostFree(target);
}

void TargetHolder::releaseTargets() {
    VarrowTarget* vertex = vertexTarget;
    VarrowTarget* pixel = pixelTarget;
    // Clearing both references first makes a second call do nothing.
    vertexTarget = nullptr;
    pixelTarget = nullptr;
    if (vertex != nullptr) release(vertex);
    if (pixel != nullptr && pixel != vertex) release(pixel);
}

void selectTargetForShaderType(uint32_t headerToken, TargetHolder& holder, TargetHost& host) {
    // Bits 16 to 23 hold the type: 0x00010300 gives 1, the pixel case.
    const int32_t type = static_cast<int32_t>((headerToken >> 16) & 0xFFu);
    switch (type) {
        case 1:
            host.setShaderType(type);
            host.setCurrentTarget(holder.pixelTarget);
            holder.configurePixel();
            return;
        case 0:
        case 4:
        case 5:
            host.setShaderType(type);
            host.setCurrentTarget(holder.vertexTarget);
            holder.configureVertex();
            return;
        default:
            host.abortCompile(COMPILE_ERROR_UNSUPPORTED_TARGET, "program type without a target");
    }
}

}  // namespace zel
