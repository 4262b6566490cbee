// libgles_cm stand-in: the OpenGL ES 1.x Common-profile library that
// libGLES_CL forwards every export to.
//
// It exports the 102 EGL 1.x and OpenGL ES 1.x Common-Lite entry points with
// their real signatures. Each records one line in trace("libgles_cm") with
// its name and arguments ("glClearColorx(65536, 0, 32768, 65536)"), then
// behaves as a library with one display and no configurations: queries
// that would need an object fail, eglGetConfigs finds none, glGenTextures
// hands out fresh names.

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "contracts/platform/module.h"
#include "contracts/platform/trace.h"

namespace glescm {
namespace {

using EGLBoolean = unsigned int;
using EGLint = std::int32_t;
using EGLDisplay = void*;
using EGLConfig = void*;
using EGLSurface = void*;
using EGLContext = void*;
using NativeDisplayType = HDC;
using NativeWindowType = HWND;
using NativePixmapType = HBITMAP;
using EglProc = void (*)();

using GLenum = unsigned int;
using GLboolean = unsigned char;
using GLbitfield = unsigned int;
using GLint = std::int32_t;
using GLsizei = std::int32_t;
using GLuint = unsigned int;
using GLfixed = std::int32_t;
using GLclampx = std::int32_t;
using GLubyte = unsigned char;
using GLvoid = void;

constexpr EGLBoolean EGL_FALSE = 0;
constexpr EGLBoolean EGL_TRUE = 1;
constexpr EGLint EGL_SUCCESS = 0x3000;
constexpr GLenum GL_NO_ERROR = 0;

// The one display the library knows.
EGLDisplay const THE_DISPLAY = reinterpret_cast<EGLDisplay>(static_cast<UINT_PTR>(1));

host::CallTrace& callTrace() {
    static host::CallTrace& t = host::trace("libgles_cm");
    return t;
}

// Formats one argument: integers in decimal (enums and masks in hex),
// pointers as addresses, names as quoted text.
void appendArgument(std::string& line, int value) { line += std::to_string(value); }
void appendArgument(std::string& line, unsigned char value) { line += std::to_string(value); }
void appendArgument(std::string& line, unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    line += text;
}
void appendArgument(std::string& line, const void* value) {
    if (!value) {
        line += "null";
        return;
    }
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIxPTR, reinterpret_cast<std::uintptr_t>(value));
    line += text;
}
void appendArgument(std::string& line, const char* value) {
    if (!value)
        line += "null";
    else
        line += "\"" + std::string(value) + "\"";
}

// Records "name(arg, arg, ...)" when called with the arguments.
struct CallRecorder {
    const char* name;

    template <typename... Args>
    void operator()(Args... args) const {
        std::string line = name;
        line += '(';
        bool first = true;
        ((line += first ? "" : ", ", first = false, appendArgument(line, args)), ...);
        line += ')';
        callTrace().record(std::move(line));
    }
};

GLuint nextTextureName = 1;

void generateTextureNames(GLsizei count, GLuint* textures) {
    if (!textures) return;
    for (GLsizei i = 0; i < count; ++i) textures[i] = nextTextureName++;
}

}  // namespace

#define GLES_CM_ENTRY(ordinal, type, name, parameters, arguments, ...) \
    type name parameters {                                             \
        CallRecorder{#name} arguments;                                 \
        __VA_ARGS__                                                    \
    }
#include "host/gles_cm/gles_cm_entries.def"
#undef GLES_CM_ENTRY

namespace {

BOOL glesCmEntry(HINSTANCE, DWORD reason, LPVOID) {
    static const char* const reasons[] = {"process-detach", "process-attach", "thread-attach",
                                          "thread-detach"};
    callTrace().record(reason < 4 ? reasons[reason] : "unknown reason");
    return TRUE;
}

// Through void (*)(), the pointer type that converts to any other without
// a warning about mismatched signatures.
#define GLES_CM_ENTRY(ordinal, type, name, ...) \
    ModuleExport{#name, reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&name)), nullptr},
const ModuleExport exports[] = {
#include "host/gles_cm/gles_cm_entries.def"
};
#undef GLES_CM_ENTRY

#define GLES_CM_ENTRY(ordinal, ...) ordinal,
constexpr int ordinals[] = {
#include "host/gles_cm/gles_cm_entries.def"
};
#undef GLES_CM_ENTRY

constexpr bool ordinalsFollowTheRows() {
    for (std::size_t i = 0; i < std::size(ordinals); ++i)
        if (ordinals[i] != static_cast<int>(i) + 1) return false;
    return true;
}
static_assert(std::size(ordinals) == 102, "libgles_cm exports 102 entries");
static_assert(ordinalsFollowTheRows(), "rows of gles_cm_entries.def are numbered 1, 2, 3, ...");

}  // namespace
}  // namespace glescm

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION,
                           "libgles_cm.dll",
                           glescm::glesCmEntry,
                           glescm::exports,
                           static_cast<DWORD>(std::size(glescm::exports)),
                           1};
