// Per-shader-type configuration and the target holder.
//
// One VarrowTarget serves vertex programs (shader types 0, 4 and 5) and
// pixel programs (type 1). The few settings that differ between them (the
// IL register kinds allowed, the driver-constant K range, the float-constant
// limit) are applied when the IL reader meets the program type in the IL
// header. The holder is what the compile session owns: it keeps one target
// reference per shader type (both point at the same object) and applies a
// type's configuration.
#pragma once

#include <cstdint>

#include "compiler/backend/TargetDescription.h"

namespace zel {

inline constexpr uint32_t IL_REGISTER_KIND_ROWS = 65;

// {IL register type, register kind} pairs; -1 = not allowed.
extern const int32_t VERTEX_IL_REGISTER_KINDS[IL_REGISTER_KIND_ROWS][2];
extern const int32_t PIXEL_IL_REGISTER_KINDS[IL_REGISTER_KIND_ROWS][2];

inline constexpr int32_t VERTEX_FIRST_DRIVER_CONSTANT = 3;
inline constexpr int32_t PIXEL_FIRST_DRIVER_CONSTANT = 17;
inline constexpr int32_t DRIVER_CONSTANT_SLOTS = 14;  // last = first + 13
inline constexpr int32_t PIXEL_FLOAT_CONSTANT_LIMIT = 224;

class TargetHolder final {
public:
    // Builds one complete VarrowTarget from host memory and keeps it as the
    // vertex and the pixel target. Memory exhaustion ends the compile with
    // COMPILE_ERROR_OUT_OF_MEMORY.
    explicit TargetHolder(TargetHost& host);
    ~TargetHolder() = default;
    TargetHolder(const TargetHolder&) = delete;
    TargetHolder& operator=(const TargetHolder&) = delete;

    // Virtual operations, in slot order: apply a type's configuration to its
    // target and answer the holder.
    virtual TargetHolder* configurePixel();   // 0
    virtual TargetHolder* configureVertex();  // 1
    virtual TargetHolder* configureType2();   // 2: nothing
    virtual TargetHolder* configureType3();   // 3: nothing

    // Frees the vertex target and then, when it is another object, the pixel
    // target (each with its scheduling models and property copy) through the
    // host's free callback; both references become null. Cannot fail.
    void releaseTargets();

    // The session's names for the two references: the current target and the
    // secondary one.
    VarrowTarget* current() const { return vertexTarget; }
    VarrowTarget* secondary() const { return pixelTarget; }

    VarrowTarget* vertexTarget = nullptr;
    VarrowTarget* pixelTarget = nullptr;
    VarrowTarget* type2Target = nullptr;  // never set
    VarrowTarget* type3Target = nullptr;  // never set

private:
    void release(VarrowTarget* target);
    TargetHost* host_;
};

// Applies a configuration to a target directly (the holder's operations use
// these).
void configureVertexTarget(TargetDescription& target);
void configurePixelTarget(TargetDescription& target);

// Called with the IL header token that carries the program type (byte 2)
// when a stage's header is read (CompilerSession::selectStageTarget, before
// the program is built from IL): types 0, 4 and 5 select the vertex target,
// type 1 the pixel target, each freshly configured, and the type becomes the
// program's shader type. The configuration restarts the driver-constant
// cursor, so it runs once per stage, before any constant is placed. Every
// other type is rejected with COMPILE_ERROR_UNSUPPORTED_TARGET before
// anything changes: no target is configured for it.
void selectTargetForShaderType(uint32_t headerToken, TargetHolder& holder, TargetHost& host);

}  // namespace zel
