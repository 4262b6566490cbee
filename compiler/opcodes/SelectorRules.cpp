// Instruction-level swizzle and write-mask rules.
#include "compiler/opcodes/SelectorRules.h"

#include "compiler/ir/Opcode.h"
#include "compiler/opcodes/SelectorRulesIr.h"

namespace zel {

namespace {

// Works out which channels an instruction writes and which positions and components of its sources
// it reads, and rewrites swizzles and masks from those answers. Packed values hold one byte per
// channel with x lowest; a mask byte of 1 means skipped, a nonzero flag byte means present. A read
// question starts from a write mask, takes the instruction's usage class, turns both into read
// positions in sourceReadPositionsOfClass, and passes those through the operand's swizzle to reach
// register components. No state is kept here, so a rewritten selector shows up in the next answer.
constexpr ChannelFlags X = 0x00000001;
constexpr ChannelFlags Y = 0x00000100;
constexpr ChannelFlags Z = 0x00010000;
constexpr ChannelFlags W = 0x01000000;
constexpr ChannelFlags XY = X | Y;
constexpr ChannelFlags XYZ = X | Y | Z;
constexpr ChannelFlags ALL = X | Y | Z | W;
constexpr WriteMask ALL_ONES = 0x01010101;

using namespace selector_ir;

// Starts from the coordinate channels of the texture kind and adds what the target flag and the
// opcode's descriptor ask for. The mask matters only for OP_153 to OP_156.
ChannelFlags fetchReadPositions(const IrInstruction& instruction, std::int32_t i,
                                const SourceReadQueries& queries, WriteMask mask) {
    const std::uint32_t op = opcode(instruction);
    ChannelFlags result;
    // The single extra source sits at index fixedSourceCount and is read in x alone, so its answer
    // needs no texture kind.
    if (hasOneExtraSource(instruction) && i == fixedSourceCount(instruction)) {
        result = X;
    } else {
        std::uint32_t kind;
        if (hasTwoExtraSources(instruction)) {
            kind = perChannelWord(instruction, 2);
        } else {
            std::int32_t sampler = static_cast<std::int32_t>(perChannelWord(instruction, 1));
            // The sign is tested before the cast back to unsigned; otherwise a word of -1 would be
            // looked up as sampler record 0xffffffff. A negative word gives kind 0, the same as an
            // unknown sampler.
            kind = sampler < 0 ? 0 : queries.samplerKind(static_cast<std::uint32_t>(sampler));
        }
        result = textureKindChannels(kind);
        if (kind == 0 && queries.unknownKindFetchReadsW) result |= W;
        std::uint32_t extra = extraCoordinateComponents(instruction);
        // Bit c of extra turns on flag byte c: extra = 8 has only bit 3 set, so it adds w,
        // 0x01000000.
        for (std::uint32_t c = 0; c < 4; ++c)
            if (extra & (1u << c)) result = withSelectorByte(result, c, 1);
    }
    // This replaces the result instead of adding to it, so it has to come last. It also overrides
    // the x answer of the extra source.
    if (op >= OP_153 && op <= OP_156) result = plainWrittenChannels(mask);
    return result;
}

}  // namespace

WriteMask destinationMask(const IrInstruction& instruction) {
    return operandSelector(instruction, 0);
}

std::uint32_t writtenChannelCount(const IrInstruction& instruction) {
    return writtenChannelCountOfMask(destinationMask(instruction));
}

bool writesChannel(const IrInstruction& instruction, std::uint32_t channel) {
    return maskWritesChannel(destinationMask(instruction), channel);
}

bool hasSingleChannelDestination(const IrInstruction& instruction) {
    return isSingleChannelMask(destinationMask(instruction));
}

bool writesW(const IrInstruction& instruction) { return maskWritesW(destinationMask(instruction)); }

bool hasPartialDestination(const IrInstruction& instruction) {
    return isPartialMask(destinationMask(instruction));
}

void mergeDestinationMasks(IrInstruction& a, const IrInstruction& b, const IrInstruction& c) {
    // Both masks are read before a is written, so a may be the same instruction as b or c.
    setOperandSelector(a, 0, mergeWriteMasks(destinationMask(b), destinationMask(c)));
}

void clearUnwrittenSourcePositions(IrInstruction& instruction) {
    // With mask 0x01010000, z and w are skipped, so a source swizzle of 0x03020100 becomes
    // 0x04040100.
    const WriteMask mask = destinationMask(instruction);
    // A partial write's previous-value operand supplies exactly the
    // unwritten channels, so its swizzle keeps them.
    const std::int32_t sources =
        sourceCount(instruction) - (hasPreviousValueOperand(instruction) ? 1 : 0);
    for (std::int32_t s = 1; s <= sources; ++s) {
        Swizzle swizzle = operandSelector(instruction, s);
        for (std::uint32_t c = 0; c < 4; ++c)
            if (selectorByte(mask, c) == MASK_SKIPPED)
                swizzle = withSelectorByte(swizzle, c, SWIZZLE_UNUSED);
        setOperandSelector(instruction, s, swizzle);
    }
}

bool operandHasIdentitySwizzle(const IrInstruction& instruction, std::int32_t i) {
    return isIdentitySwizzle(operandSelector(instruction, i));
}

// Works on the raw swizzle without asking the usage class, so a selected component counts even at
// a position the opcode does not read. One component both selected and written makes it false; a
// swizzle that selects nothing passes.
bool readsOnlyUnwrittenComponents(const IrInstruction& instruction, std::int32_t i) {
    const IrInstruction* definition = operandDefinition(instruction, i);
    if (!definition) return false;
    const ChannelFlags read = readComponents(operandSelector(instruction, i));
    const WriteMask written = destinationMask(*definition);
    for (std::uint32_t c = 0; c < 4; ++c)
        if (selectorByte(read, c) && selectorByte(written, c) != MASK_SKIPPED) return false;
    return true;
}

// The mirror of readsOnlyUnwrittenComponents, with the mask test reversed. A swizzle that selects
// nothing passes here too, so both can be true for the same source.
bool definerWritesReadComponents(const IrInstruction& instruction, std::int32_t i) {
    const IrInstruction* definition = operandDefinition(instruction, i);
    if (!definition) return false;
    const ChannelFlags read = readComponents(operandSelector(instruction, i));
    const WriteMask written = destinationMask(*definition);
    for (std::uint32_t c = 0; c < 4; ++c)
        if (selectorByte(read, c) && selectorByte(written, c) == MASK_SKIPPED) return false;
    return true;
}

bool destinationsOverlap(const IrInstruction& a, const IrInstruction& b) {
    const ChannelFlags mine = writtenChannels(destinationMask(a));
    // Suppose a writes x and b is no such index load. With b's mask 0x01010100 the skipped
    // channels are y, z and w, so the answer is false; with mask 0x00000001 b skips x and the
    // answer is true.
    const ChannelFlags theirs = isIndexLoadFromOutputIndex(b)
                                    ? writtenChannels(destinationMask(b))
                                    : skippedChannelValues(destinationMask(b), ALL_ONES);
    return (mine & theirs) != 0;
}

ChannelFlags resourceCoordinateComponents(const SourceReadQueries& queries,
                                          std::uint32_t resource) {
    // Class 1 is decided before the texture kind is asked for, so the kind of such a resource has
    // no effect.
    if (queries.classOf(resource) == 1) return X;
    return textureKindChannels(queries.resourceKind(resource));
}

ChannelFlags fetchCoordinateComponents(const SourceReadQueries& queries,
                                       const IrInstruction& instruction) {
    const std::uint32_t op = opcode(instruction);
    if (op == OP_348) return queries.classOf(perChannelWord(instruction, 0)) == 2 ? ALL : X;
    if (op != OP_359 && op != OP_361) return 0;
    // With word 1 at zero, OP_359 gives x and w (0x01000001) and OP_361 gives nothing; a nonzero
    // word 1 adds y to either.
    ChannelFlags result = op == OP_361 ? 0 : X;
    if (perChannelWord(instruction, 1) != 0) result |= Y;
    if (op == OP_359) result |= W;
    return result;
}

std::uint32_t sourceUsageClass(const IrInstruction& instruction, IrContext& context) {
    return componentClass(instruction, context);
}

ChannelFlags sourceReadPositions(const IrInstruction& instruction, std::int32_t i,
                                 const SourceReadQueries& queries, WriteMask mask,
                                 IrContext& context) {
    return sourceReadPositionsOfClass(instruction, i, queries, mask,
                                      componentClass(instruction, context));
}

ChannelFlags sourceReadPositionsOfClass(const IrInstruction& instruction, std::int32_t i,
                                        const SourceReadQueries& queries, WriteMask mask,
                                        std::uint32_t usageClass) {
    // The register kind wins over the usage class, so this test must stay ahead of the switch.
    // Index 0 is the destination and is left out.
    if (i > 0 && readsSmbOrTpl(instruction, i)) return X;
    const ChannelFlags written = plainWrittenChannels(mask);
    const std::uint32_t op = opcode(instruction);
    switch (usageClass) {
        case 0:
        case 18: return written;
        case 1: return i == 1 ? W : i == 2 ? X : i == 3 ? Z : 0;
        case 2: return X | Y | W;
        case 3: return i == 3 ? Z : XY;
        case 4: return XYZ;
        case 5:
            // These two opcodes take their sources in pairs, one pair per channel: sources 1 and 2
            // are read in x, 3 and 4 in y, and so on up to 7 and 8 in w.
            if (op == OP_268 || op == OP_269) {
                if (i >= 1 && i <= 2) return X;
                if (i >= 3 && i <= 4) return Y;
                if (i >= 5 && i <= 6) return Z;
                if (i >= 7 && i <= 8) return W;
                return 0;
            }
            return ALL;
        // Source 1 follows the instruction's own destination mask, not the mask passed in, so
        // asking with a narrower mask does not narrow this answer.
        case 6: return i == 1 ? writtenChannels(destinationMask(instruction)) : ALL;
        case 7: return (i == 1 || i == 2) ? XYZ : W;
        case 8: return (queries.targetFlags & 0x1000) ? written : ALL;
        case 9: return fetchReadPositions(instruction, i, queries, mask);
        case 11:
        case 25: return X;
        case 12:
            // This class depends on the operand's current swizzle as well: a written position
            // whose swizzle byte is unused does not count as read.
            return written &
                   plainWrittenChannels(usedPositionsMask(operandSelector(instruction, i)));
        case 13: return i == 2 ? X : ALL;
        case 14: return i == 1 ? written : i == 2 ? X : i == 3 ? ALL : 0;
        case 16:
            if (op == OP_336) return i == 1 ? XY : X;
            if (op == OP_335) return X;
            return XY;
        case 17: return i == 2 ? XY : ALL;
        case 19:
            if (category(instruction) == 50 && perChannelWord(instruction, 0) != 0)
                return i == 1 ? XYZ : i == 2 ? X : ALL;
            return ALL;
        case 20:
            return i == 1 ? ALL
                          : resourceCoordinateComponents(queries, perChannelWord(instruction, 0));
        case 21:
            return i == 1 ? fetchCoordinateComponents(queries, instruction)
                          : resourceCoordinateComponents(queries, perChannelWord(instruction, 0));
        case 22: return i == 2 ? X : ALL;
        case 23: {
            ChannelFlags result = 0;
            // Positions are read in pairs: a mask that writes only y still reads both x and y
            // (0x00000101), and one that writes only w reads z and w.
            if (written & XY) result |= XY;
            if (written & (Z | W)) result |= Z | W;
            return result;
        }
        case 24: return (op == OP_365 || op == OP_366) ? Y : XY;
        case 26:
            if (op == OP_175) return i == 1 ? XY : i == 2 ? Z : i == 3 ? W : i == 4 ? ALL : 0;
            return ALL;
        default:  // 10, 15 and classes above 26 read everything
            return ALL;
    }
}

bool readsOwnPositionsOnly(const IrInstruction& instruction, std::int32_t i,
                           const SourceReadQueries& queries, WriteMask mask, IrContext& context) {
    // The classes that read the written positions (or some of them) answer
    // without asking position by position.
    if (i <= 0 || !readsSmbOrTpl(instruction, i)) {
        // The shortcut is closed to SMB and TPL sources, which are read in x whatever their class.
        // In the loop below such a source passes when x is the only channel written and fails as
        // soon as another one is.
        const std::uint32_t usageClass = componentClass(instruction, context);
        if (usageClass == 0 || usageClass == 18 || usageClass == 12) return true;
    }
    for (std::uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) == MASK_SKIPPED) continue;
        // Asking for one channel at a time shows which positions that channel needs. Class 23 with
        // only y written reads x and y; clearing y's own byte leaves x, so the answer is false. A
        // mask that skips all four channels ends in true.
        const ChannelFlags positions =
            sourceReadPositions(instruction, i, queries, SINGLE_CHANNEL_MASKS[c], context);
        if ((positions & ~(0xffu << (8 * c))) != 0) return false;
    }
    return true;
}

ChannelFlags sourceReadComponents(const IrInstruction& instruction, std::int32_t i,
                                  ChannelFlags channels, const SourceReadQueries& queries,
                                  IrContext& context) {
    // Only channels that are both asked for and written by the instruction count, so passing all
    // four flags means the whole destination mask.
    const WriteMask mask = restrictWriteMask(destinationMask(instruction), channels);
    const ChannelFlags positions = sourceReadPositions(instruction, i, queries, mask, context);
    // The components the read positions select (positions not read become
    // unused, and an unused byte selects no component).
    return readComponents(restrictSwizzle(operandSelector(instruction, i), positions));
}

Swizzle trimSourceSwizzle(IrInstruction& instruction, std::int32_t i,
                          const SourceReadQueries& queries, IrContext& context) {
    // The positions are worked out before the swizzle is stored, because some classes look at the
    // swizzle themselves. For an operand index out of range the store does nothing.
    const ChannelFlags positions =
        sourceReadPositions(instruction, i, queries, destinationMask(instruction), context);
    const Swizzle trimmed = restrictSwizzle(operandSelector(instruction, i), positions);
    setOperandSelector(instruction, i, trimmed);
    return trimmed;
}

// Unlike definerWritesReadComponents, this leaves out positions the opcode does not read, and it
// tests the definition the caller hands in instead of looking up the operand's own. A source of
// which nothing is read counts as covered.
bool definitionCoversSourceRead(const IrInstruction& instruction, std::int32_t i,
                                const IrInstruction& definition, const SourceReadQueries& queries,
                                IrContext& context) {
    const ChannelFlags read = sourceReadComponents(instruction, i, ALL, queries, context);
    const WriteMask written = destinationMask(definition);
    for (std::uint32_t c = 0; c < 4; ++c)
        if (selectorByte(read, c) && selectorByte(written, c) == MASK_SKIPPED) return false;
    return true;
}

}  // namespace zel
