// The chain rules shared by the combine hooks of the associative opcodes.
//
// A chain is a run of instructions of one associative opcode, each feeding
// the next in the same block. rebalanceChain rotates a chain that is deeper
// than the session's chain-balancing threshold (limit word 32) into a
// shallower tree; regroupConstants moves a constant or interpolated input
// up through an inner instruction of the same opcode so that constants meet
// and fold. Both run on the linked form and leave a consistent program.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class OpcodeDescriptor;
struct IrContext;

// The chain root test: the operand index is not greater than the
// instruction's own source count, and there is no user or the user's opcode
// differs from the instruction's.
bool isChainRoot(const IrInstruction* user, int operandIndex, const IrInstruction& instruction);

bool rebalanceChain(const OpcodeDescriptor& descriptor, IrInstruction* user, int operandIndex,
                    IrInstruction& instruction, IrContext& ctx);
bool regroupConstants(const OpcodeDescriptor& descriptor, IrInstruction& instruction,
                      int operandIndex, bool absDistributes, bool negateDistributes,
                      IrContext& ctx);

// The chain rules inside the float add and float multiply hooks: when option
// 36 is on, the instruction is not marked needed, folding is not
// conservative and the operand index is in range: rebalanceChain (at a chain
// root; the multiply also not under a multiply-add user), then
// regroupConstants on each source defined by the same opcode (the add
// distributes negation, the multiply absolute values). Their results are not
// reported.
void runChainRules(IrInstruction* user, int operandIndex, IrInstruction& instruction, bool multiply,
                   IrContext& ctx);

// The instruction's reserved per-channel word, read as four bytes; the dot
// forming rules need exactly one of them set (nothing in the opcode rules
// sets them).
uint32_t reservedChannelWord(const IrInstruction& instruction);
bool hasSingleReservedChannelByte(const IrInstruction& instruction);

// The rules of the float add hook, in the order the hook tries them; each
// answers whether it rewrote the add and changes nothing otherwise.
bool combineCompareWeights(IrInstruction& instruction, IrContext& ctx);
bool formMultiplyAdd(IrInstruction& instruction, IrContext& ctx);
bool formMultiplyAddInPlace(IrInstruction& instruction, IrContext& ctx);
bool sumComponentsToDot3(IrInstruction& instruction, IrContext& ctx);
bool foldShiftedMoveIntoMultiplyAdd(IrInstruction& instruction, IrContext& ctx);
bool chainMultiplyAdds(IrInstruction& instruction, IrContext& ctx);
bool formDot3PlusAdd(IrInstruction& instruction, IrContext& ctx);

}  // namespace zel
