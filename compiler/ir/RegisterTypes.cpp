// The register-type table, compiled from RegisterTypes.def.
#include "compiler/ir/RegisterTypes.h"

namespace zel {

namespace {

// REGISTER_TYPE_ROWS sits in the header, so this file only names it, proves its shape at compile
// time and holds the few look-ups that are not inline.
constexpr const RegisterTypeInfo* REGISTER_TYPES = REGISTER_TYPE_ROWS;
static_assert(sizeof(REGISTER_TYPE_ROWS) / sizeof(REGISTER_TYPE_ROWS[0]) == REGISTER_TYPE_COUNT,
              "one row per register type");

// Turns each row into a comparison with a running index. The count check alone would pass two
// swapped rows, and info() indexes by type number, so a swap would return another type's flags.
constexpr bool typesInOrder() {
    uint32_t i = 0;
#define ZEL_REGISTER_TYPE(type, name, flags, constantClass, relativeCode, factory) \
    if (type != i++) return false;
#include "compiler/ir/RegisterTypes.def"
#undef ZEL_REGISTER_TYPE
    return true;
}
static_assert(typesInOrder(), "register types are listed 0-114 in order");

}  // namespace

const char* RegisterTypeTable::name(uint32_t type) {
    return type < REGISTER_TYPE_COUNT ? REGISTER_TYPES[type].name : "-";
}

// A type outside the table has flags 0 and comes back unchanged.
uint32_t canonicalInputKind(uint32_t type) {
    const uint32_t f = RegisterTypeTable::flags(type);
    if (f & REGISTER_TYPE_COLOR_INTERPOLATOR) return REGTYPE_INC0;
    if (f & REGISTER_TYPE_TEXCOORD_INTERPOLATOR) return REGTYPE_INTEX;
    return type;
}

bool isCompanionExportType(uint32_t type) {
    return type == REGTYPE_RTA || type == REGTYPE_CLD || type == REGTYPE_CUD || type == REGTYPE_VPA;
}

}  // namespace zel
