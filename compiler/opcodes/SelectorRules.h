// Instruction-level swizzle and write-mask rules: which channels an
// instruction writes, which positions and components of a source it reads
// for a set of written channels, and the small rewrites built on them.
//
// The destination write mask is operand 0's selector; sources are operands
// 1 .. srcCount. sourceReadPositions applies the instruction's usage class
// (OpcodeDescriptor::componentClass); the few classes that depend on the
// program's resources and samplers or on the target ask SourceReadQueries.
#pragma once

#include <cstdint>

#include "compiler/ir/Swizzle.h"

namespace zel {

class IrInstruction;
struct IrContext;

// What the read rules need beyond the instruction: target answers and the
// program's resource and sampler records.
struct SourceReadQueries {
    std::uint32_t targetFlags = 0x105843;  // class 8 reads only written positions with 0x1000
    bool unknownKindFetchReadsW = false;
    const void* user = nullptr;
    // Resource class of a resource record (1 reads x alone); texture kind
    // of a resource record and of a sampler record (0 when unknown).
    std::uint32_t (*resourceClass)(const void* user, std::uint32_t resource) = nullptr;
    std::uint32_t (*resourceTextureKind)(const void* user, std::uint32_t resource) = nullptr;
    std::uint32_t (*samplerTextureKind)(const void* user, std::uint32_t sampler) = nullptr;

    std::uint32_t classOf(std::uint32_t resource) const {
        return resourceClass ? resourceClass(user, resource) : 0;
    }
    std::uint32_t resourceKind(std::uint32_t resource) const {
        return resourceTextureKind ? resourceTextureKind(user, resource) : 0;
    }
    std::uint32_t samplerKind(std::uint32_t sampler) const {
        return samplerTextureKind ? samplerTextureKind(user, sampler) : 0;
    }
};

WriteMask destinationMask(const IrInstruction& instruction);
std::uint32_t writtenChannelCount(const IrInstruction& instruction);
bool writesChannel(const IrInstruction& instruction, std::uint32_t channel);
bool hasSingleChannelDestination(const IrInstruction& instruction);
// The w byte of the destination mask is 0 (written plainly).
bool writesW(const IrInstruction& instruction);
bool hasPartialDestination(const IrInstruction& instruction);
// a's destination mask = b's mask with every byte of c's mask that is not
// 1 put over it.
void mergeDestinationMasks(IrInstruction& a, const IrInstruction& b, const IrInstruction& c);
// Every source position whose destination channel is skipped becomes 4.
void clearUnwrittenSourcePositions(IrInstruction& instruction);
bool operandHasIdentitySwizzle(const IrInstruction& instruction, std::int32_t i);
// The definition of source i skips every / none of the components the
// source's swizzle selects (false without a definition).
bool readsOnlyUnwrittenComponents(const IrInstruction& instruction, std::int32_t i);
bool definerWritesReadComponents(const IrInstruction& instruction, std::int32_t i);
// Channels written by a intersect channels written by b; unless b is an
// index load from an output index, b's side is the channels b skips.
bool destinationsOverlap(const IrInstruction& a, const IrInstruction& b);

// Coordinate components (channel flags) of a resource and of the fetch
// opcodes OP_348, OP_359 and OP_361.
ChannelFlags resourceCoordinateComponents(const SourceReadQueries& queries, std::uint32_t resource);
ChannelFlags fetchCoordinateComponents(const SourceReadQueries& queries,
                                       const IrInstruction& instruction);

// The usage class sourceReadPositions applies to the instruction
// (OpcodeDescriptor::componentClass); fixed while its opcode is.
std::uint32_t sourceUsageClass(const IrInstruction& instruction, IrContext& context);
// sourceReadPositions with the instruction's usage class already known, for
// callers that ask about several sources of one instruction.
ChannelFlags sourceReadPositionsOfClass(const IrInstruction& instruction, std::int32_t i,
                                        const SourceReadQueries& queries, WriteMask mask,
                                        std::uint32_t usageClass);
// Positions (channel flags) of source i that the instruction reads when
// the channels of mask are written.
ChannelFlags sourceReadPositions(const IrInstruction& instruction, std::int32_t i,
                                 const SourceReadQueries& queries, WriteMask mask,
                                 IrContext& context);
// Whether, for every channel c that mask writes, source i is read at
// position c alone (or not at all): the source is read component-wise.
bool readsOwnPositionsOnly(const IrInstruction& instruction, std::int32_t i,
                           const SourceReadQueries& queries, WriteMask mask, IrContext& context);
// Components of source i's register read for the channel set.
ChannelFlags sourceReadComponents(const IrInstruction& instruction, std::int32_t i,
                                  ChannelFlags channels, const SourceReadQueries& queries,
                                  IrContext& context);
// Source i's swizzle restricted to the positions read for the destination
// mask; answers the new swizzle.
Swizzle trimSourceSwizzle(IrInstruction& instruction, std::int32_t i,
                          const SourceReadQueries& queries, IrContext& context);
// The definition writes every component of source i that the instruction
// reads for all four channels.
bool definitionCoversSourceRead(const IrInstruction& instruction, std::int32_t i,
                                const IrInstruction& definition, const SourceReadQueries& queries,
                                IrContext& context);

}  // namespace zel
