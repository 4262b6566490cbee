// libGLES_CL: lets applications written against the OpenGL ES 1.x
// Common-Lite library name run on the Common-profile library libgles_cm.
//
// The module has no code of its own beyond an entry that accepts every
// reason. Each of its 102 exports is a loader forwarder to the export of the
// same name in libgles_cm, so the loader binds every import straight to
// libgles_cm's function; without libgles_cm no import can be bound.

#include <iterator>
#include <string_view>

#include "contracts/platform/module.h"

namespace {

BOOL glesClEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#define GLES_CL_EXPORT(ordinal, name) ZEL_FORWARD(#name, "libgles_cm." #name),
const ModuleExport exports[] = {
#include "glescl/GlesClExports.def"
};
#undef GLES_CL_EXPORT

// Compile-time checks of the table: rows numbered 1, 2, 3, ... and names in
// strictly rising byte order, which the ordinals are defined by.
struct ExportRow {
    int ordinal;
    std::string_view name;
};
#define GLES_CL_EXPORT(ordinal, name) ExportRow{ordinal, #name},
constexpr ExportRow rows[] = {
#include "glescl/GlesClExports.def"
};
#undef GLES_CL_EXPORT

constexpr bool rowsInOrdinalOrder() {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].ordinal != static_cast<int>(i) + 1) return false;
        if (i > 0 && !(rows[i - 1].name < rows[i].name)) return false;
    }
    return true;
}
static_assert(std::size(rows) == 102, "libGLES_CL forwards 102 exports");
static_assert(rowsInOrdinalOrder(), "exports are numbered from 1 in byte order of their names");

}  // namespace

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION,
                           "libGLES_CL.dll",
                           glesClEntry,
                           exports,
                           static_cast<DWORD>(std::size(exports)),
                           1};
