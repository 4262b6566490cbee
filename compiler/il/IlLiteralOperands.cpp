// Float literal operands remembered by value.
#include "compiler/il/IlLiteralOperands.h"

#include <cassert>
#include <cstring>

#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"

namespace zel::il {

void LiteralOperands::setFloat(IrInstruction& in, IrContext& ctx, int slot, const float values[4]) {
    assert(ctx.program != nullptr && !ctx.program->isLinked() &&
           "literal operands are remembered in register form only");
    // Values are compared as bits, so 0.0 and -0.0 stay apart and a NaN matches itself.
    uint32_t bits[4];
    std::memcpy(bits, values, sizeof bits);
    IrOperand& o = in.operand(slot);
    const uint32_t hash = bits[0] ^ (bits[1] >> 7) ^ (bits[2] >> 14) ^ (bits[3] >> 21) ^
                          (bits[1] << 3) ^ (bits[2] << 5) ^ (bits[3] << 9);
    // The incoming swizzle is not hashed: the same values with another swizzle fall into the same
    // entry, fail the comparison and replace it.
    const uint32_t k = (hash ^ (hash >> 16) ^ (hash >> 25)) % ENTRIES;
    Entry& e = entries_[k];
    if ((filled_ & (1u << k)) != 0 && e.incomingSelector == o.selector &&
        std::memcmp(e.bits, bits, sizeof bits) == 0) {
        o.reg = e.reg;
        o.kind = e.kind;
        o.number = e.number;
        o.selector = e.selector;
        return;
    }
    // Taken before the call, which puts the literal's own swizzle into the operand; saved
    // afterwards, the key would not match the next request.
    const uint32_t incoming = o.selector;
    setFloatLiteralOperand(in, ctx, slot, values);
    std::memcpy(e.bits, bits, sizeof bits);
    e.incomingSelector = incoming;
    e.reg = o.reg;
    e.kind = o.kind;
    e.number = o.number;
    e.selector = o.selector;
    filled_ = static_cast<uint8_t>(filled_ | (1u << k));
}

}  // namespace zel::il
