// The surface-format table and the vertex format (FVF) rules.
#include "driver/Formats.h"

namespace d3dm {

// {bits, mask 0, mask 1, mask 2, alpha mask, shifts (unused), class flags}.
// Rows 14-20 are the 16-bit compressed-class formats (flags 0x43).
const SurfaceFormatInfo FORMAT_TABLE[FORMAT_COUNT] = {
    /*  0 */ {0, {0, 0, 0}, 0, {}, 0},
    /*  1 */ {24, {0xFF0000, 0xFF00, 0xFF}, 0, {}, 0x3},
    /*  2 */ {32, {0xFF0000, 0xFF00, 0xFF}, 0xFF000000, {}, 0x3},
    /*  3 */ {32, {0xFF0000, 0xFF00, 0xFF}, 0, {}, 0x3},
    /*  4 */ {16, {0xF800, 0x7E0, 0x1F}, 0, {}, 0x3},
    /*  5 */ {16, {0x7C00, 0x3E0, 0x1F}, 0, {}, 0x3},
    /*  6 */ {16, {0x7C00, 0x3E0, 0x1F}, 0x8000, {}, 0x3},
    /*  7 */ {16, {0xF00, 0xF0, 0xF}, 0xF000, {}, 0x3},
    /*  8 */ {8, {0xE0, 0x1C, 0x3}, 0, {}, 0x3},
    /*  9 */ {16, {0xE0, 0x1C, 0x3}, 0xFF00, {}, 0x3},
    /* 10 */ {16, {0xF00, 0xF0, 0xF}, 0, {}, 0x3},
    /* 11 */ {16, {0xFF, 0, 0}, 0xFF00, {}, 0x3},
    /* 12 */ {8, {0xFF, 0, 0}, 0, {}, 0x3},
    /* 13 */ {8, {0, 0, 0}, 0xFF00, {}, 0x3},
    /* 14 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 15 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 16 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 17 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 18 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 19 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 20 */ {16, {0, 0, 0}, 0, {}, 0x43},
    /* 21 */ {32, {0xFFFFFFFF, 0, 0}, 0, {}, 0x5},
    /* 22 */ {16, {0xFFFE, 0x1, 0}, 0, {}, 0x85},
    /* 23 */ {32, {0xFFFFFF00, 0xFF, 0}, 0, {}, 0x85},
    /* 24 */ {16, {0xFFFF, 0, 0}, 0, {}, 0x5},
    /* 25 */ {32, {0xFFFFFF00, 0, 0}, 0, {}, 0x5},
    /* 26 */ {32, {0xFFFFFF00, 0xF, 0}, 0, {}, 0x85},
    /* 27 */ {16, {0xFFFF, 0, 0}, 0, {}, 0x10},
    /* 28 */ {32, {0xFFFFFFFF, 0, 0}, 0, {}, 0x10},
    /* 29 */ {0, {0, 0, 0}, 0, {}, 0x8},
    /* 30 */ {32, {0, 0, 0}, 0, {}, 0x20},
    /* 31 */ {32, {0, 0, 0}, 0, {}, 0x20},
};

// Four texture sets are the most the word can describe: size codes take bits 16 to 23 and type
// codes bits 24 to 31, two bits a set. A fifth would read its size from the first set's type bits
// and shift by 32 for its type. The size and type codes themselves are not checked here.
bool isValidFvf(std::uint32_t fvf) {
    return fvfPositionForm(fvf) <= 3 && fvfNormalField(fvf) <= 2 && fvfTexSetCount(fvf) <= 4 &&
           (fvf & 0xF800) == 0;
}

// Sums the parts the code selects. For 0x142: position form 2 gives 16, the diffuse bit adds 4,
// and one texture set with size and type code 0 adds 2 * 4, so the stride is 28.
std::uint32_t fvfStride(std::uint32_t fvf) {
    if (!isValidFvf(fvf)) return 0;
    std::uint32_t stride = fvfPositionForm(fvf) <= 1 ? 12 : 16;
    if (fvfNormalField(fvf) != 0) stride += 12;
    if (fvfHasDiffuse(fvf)) stride += 4;
    if (fvfHasSpecular(fvf)) stride += 4;
    for (unsigned set = 0; set < fvfTexSetCount(fvf); ++set) {
        // Bytes per coordinate. Type codes 2 and 3 make it 0, so such a set adds nothing to the
        // stride though the code stays valid.
        const std::uint32_t e = fvfTexTypeCode(fvf, set) <= 1 ? 4 : 0;
        // Size codes do not run in order of coordinate count: 0 is two, 1 is three and 3 is one,
        // while 2 adds no bytes.
        switch (fvfTexSizeCode(fvf, set)) {
            case 0: stride += 2 * e; break;
            case 1: stride += 3 * e; break;
            case 2: break;
            case 3: stride += e; break;
        }
    }
    return stride;
}

}  // namespace d3dm
