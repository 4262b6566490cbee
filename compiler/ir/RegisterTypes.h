// Register types and the register-type table.
//
// Every operand names a register by (type, number). The type says what
// kind of storage it is and so how every pass treats it: the table gives
// each of the 115 types its name, flags, constant class, relative-address
// code and the register class its objects get (RegisterTypes.def).
#pragma once

#include <cstdint>

namespace zel {

class IlRegister;
struct IrContext;

enum RegisterType : uint32_t {
    REGTYPE_R = 0,
    REGTYPE_RT = 1,
    REGTYPE_C = 2,
    REGTYPE_B = 3,
    REGTYPE_I = 4,
    REGTYPE_SLOT = 5,
    REGTYPE_EP = 6,
    REGTYPE_ES = 7,
    REGTYPE_EZ = 8,
    REGTYPE_EZS = 9,
    REGTYPE_EC = 10,
    REGTYPE_EM = 11,
    REGTYPE_F = 12,
    REGTYPE_K = 13,
    REGTYPE_KI = 14,
    REGTYPE_KB = 15,
    REGTYPE_BARY_HOS = 16,
    REGTYPE_PRIM = 17,
    REGTYPE_QUAD = 18,
    REGTYPE_P = 19,
    REGTYPE_AP = 20,
    REGTYPE_AV = 21,
    REGTYPE_PARAM = 22,
    REGTYPE_IN = 23,
    REGTYPE_INTEX = 24,
    REGTYPE_INC0 = 25,
    REGTYPE_INC1 = 26,
    REGTYPE_INFOG = 27,
    REGTYPE_INS = 28,
    REGTYPE_V = 29,
    REGTYPE_FACE = 30,
    REGTYPE_SPRITE = 31,
    REGTYPE_LOD = 32,
    REGTYPE_GRAD = 33,
    REGTYPE_SI = 34,
    REGTYPE_A = 35,
    REGTYPE_KN = 36,
    REGTYPE_MFN = 37,
    REGTYPE_WP = 38,
    REGTYPE_PRIMC = 39,
    REGTYPE_PRIMT = 40,
    REGTYPE_PIVO = 41,
    REGTYPE_SA = 42,
    REGTYPE_CBI = 43,
    REGTYPE_LOOP = 44,
    REGTYPE_CLI = 45,
    REGTYPE_VLI = 46,
    REGTYPE_OLI = 47,
    REGTYPE_ADDR = 48,
    REGTYPE_MEM = 49,
    REGTYPE_IC_RSC = 50,
    REGTYPE_P_RSC = 51,
    REGTYPE_M_RSC = 52,
    REGTYPE_TXK = 53,
    REGTYPE_PSB = 54,
    REGTYPE_U = 55,
    REGTYPE_ENC = 56,
    REGTYPE_FP = 57,
    REGTYPE_PRED = 58,
    REGTYPE_MIX = 59,
    REGTYPE_VX = 60,
    REGTYPE_CALL_RSC = 61,
    REGTYPE_BLK = 62,
    REGTYPE_TBI = 63,
    REGTYPE_SMB = 64,
    REGTYPE_SMI = 65,
    REGTYPE_CB = 66,
    REGTYPE_INDEXED_CB = 67,
    REGTYPE_RTA = 68,
    REGTYPE_CLD = 69,
    REGTYPE_CUD = 70,
    REGTYPE_VPA = 71,
    REGTYPE_TPL = 72,
    REGTYPE_ICB = 73,
    REGTYPE_KC = 74,
    REGTYPE_KC_AL = 75,
    REGTYPE_CK = 76,
    REGTYPE_ORI = 77,
    REGTYPE_TRI = 78,
    REGTYPE_OMSK = 79,
    REGTYPE_P_MEMORY = 80,
    REGTYPE_G = 81,
    REGTYPE_EPSFOG = 82,
    REGTYPE_SR = 83,
    REGTYPE_I_TID = 84,
    REGTYPE_I_TIDF = 85,
    REGTYPE_A_TID = 86,
    REGTYPE_A_TIDF = 87,
    REGTYPE_T_BID = 88,
    REGTYPE_T_BIDF = 89,
    REGTYPE_F_T = 90,
    REGTYPE_LDS = 91,
    REGTYPE_GDS = 92,
    REGTYPE_CF_INDEX = 93,
    REGTYPE_AR = 94,
    REGTYPE_SBI = 95,
    REGTYPE_UAV = 96,
    REGTYPE_RBUF = 97,
    REGTYPE_H_WID = 98,
    REGTYPE_AC_MASK = 99,
    REGTYPE_LDS_Q = 100,
    REGTYPE_LDS_PARAM = 101,
    REGTYPE_BARY_COORD = 102,
    REGTYPE_DOMAIN = 103,
    REGTYPE_OCP_ID = 104,
    REGTYPE_PHASE_IID = 105,
    REGTYPE_GS_INSTANCE_ID = 106,
    REGTYPE_THIS = 107,
    REGTYPE_LOAD_STORE_OFFSET = 108,
    REGTYPE_EF = 109,
    REGTYPE_EZLE = 110,
    REGTYPE_EZGE = 111,
    REGTYPE_LDS_PARAM_BASE = 112,
    REGTYPE_NEW_PRIM_MASK_PIXQUAD = 113,
    REGTYPE_NEW_RPIM_MASK_PIXEL = 114,
    REGTYPE_NONE = 115,
};

constexpr uint32_t REGISTER_TYPE_COUNT = 115;

// Type flag bits.
constexpr uint32_t REGISTER_TYPE_GENERAL = 0x1;
constexpr uint32_t REGISTER_TYPE_OUTPUT = 0x2;
constexpr uint32_t REGISTER_TYPE_FLOAT_CONSTANT = 0x10;
constexpr uint32_t REGISTER_TYPE_CONSTANT = 0x40;
constexpr uint32_t REGISTER_TYPE_CONSTANT_FILE = 0x80;
constexpr uint32_t REGISTER_TYPE_INPUT = 0x100;
constexpr uint32_t REGISTER_TYPE_SWIZZLE_REWRITABLE = 0x200;
constexpr uint32_t REGISTER_TYPE_COLOR_INTERPOLATOR = 0x400;
constexpr uint32_t REGISTER_TYPE_TEXCOORD_INTERPOLATOR = 0x800;

// The register class (factory) of a type.
enum RegisterClass : uint8_t {
    REGCLASS_NONE,
    REGCLASS_TEMP,
    REGCLASS_CONSTANT,
    REGCLASS_VX,
    REGCLASS_SR,
    REGCLASS_THREAD_ID,
    REGCLASS_EXPORT,
    REGCLASS_INTERPOLATOR,
    REGCLASS_PHYSICAL,
    REGCLASS_SPECIAL,
    REGCLASS_INPUT_COPY,
    REGCLASS_PRIM,
    REGCLASS_GS_INSTANCE_ID,
    REGCLASS_DOMAIN,
    REGCLASS_OCP_ID,
    REGCLASS_RESOURCE_INDEX,
    REGCLASS_LOOP,
    REGCLASS_ADDRESS,
    REGCLASS_ICB,
    REGCLASS_MEMORY,
    REGCLASS_CLI,
    REGCLASS_TRI,
    REGCLASS_VLI,
    REGCLASS_OLI,
};

struct RegisterTypeInfo {
    const char* name;
    uint32_t flags;
    uint8_t constantClass;
    uint16_t relativeCode;
    RegisterClass factory;
};

// The rows of RegisterTypes.def, one per type in type order. In the header
// so that the type questions below, asked of nearly every operand the
// passes look at, compile to a table read.
inline constexpr RegisterTypeInfo REGISTER_TYPE_ROWS[] = {
#define ZEL_REGISTER_TYPE(type, name, flags, constantClass, relativeCode, factory) \
    {name, flags, constantClass, relativeCode, factory},
#include "compiler/ir/RegisterTypes.def"
#undef ZEL_REGISTER_TYPE
};

class RegisterTypeTable {
public:
    // Entry of a type; type must be below 115.
    static const RegisterTypeInfo& info(uint32_t type) { return REGISTER_TYPE_ROWS[type]; }
    static const char* name(uint32_t type);  // "-" for 115 and beyond
    static uint32_t flags(uint32_t type) {
        return type < REGISTER_TYPE_COUNT ? info(type).flags : 0;
    }
    static bool isGeneralRegister(uint32_t type) { return flags(type) & REGISTER_TYPE_GENERAL; }
    static bool isGeneralOrFloatConstant(uint32_t type) {
        return flags(type) & (REGISTER_TYPE_GENERAL | REGISTER_TYPE_FLOAT_CONSTANT);
    }
    static bool isPositionExport(uint32_t type) {
        return type == REGTYPE_EP || type == REGTYPE_ES || type == REGTYPE_CLD ||
               type == REGTYPE_CUD || type == REGTYPE_EF;
    }
    static bool isConstant(uint32_t type) { return flags(type) & REGISTER_TYPE_CONSTANT; }
    static bool isConstantFile(uint32_t type) { return flags(type) & REGISTER_TYPE_CONSTANT_FILE; }
    static bool isInput(uint32_t type) { return flags(type) & REGISTER_TYPE_INPUT; }
    static bool hasFlag0x200(uint32_t type) {
        return flags(type) & REGISTER_TYPE_SWIZZLE_REWRITABLE;
    }
    static uint32_t constantClass(uint32_t type) {
        return type < REGISTER_TYPE_COUNT ? info(type).constantClass : 0;
    }
    static uint32_t relativeCode(uint32_t type) {
        return type < REGISTER_TYPE_COUNT ? info(type).relativeCode : 0;
    }
    // Creates the register object of the type's class. A type without a
    // class (PSB) or beyond the table raises COMPILE_ERROR_UNSUPPORTED_OPCODE.
    static IlRegister* createRegister(int32_t number, uint32_t type, uint32_t extra,
                                      IrContext& ctx);
};

uint32_t canonicalInputKind(uint32_t type);
bool isCompanionExportType(uint32_t type);

}  // namespace zel
