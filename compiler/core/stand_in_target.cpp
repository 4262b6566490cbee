// StandInTarget: the Varrow target's permitted options and stage blocks.
#include "compiler/core/stand_in_target.h"

#include "compiler/core/session.h"

bool StandInTarget::isOptionPermitted(std::uint32_t option) const {
    // Seven options above 56 are permitted one by one; every other one is refused, so 57 gives
    // false.
    if (option <= 56) return true;
    switch (option) {
    case 58:
    case 74:
    case 90:
    case 116:
    case 117:
    case 121:
    case 125: return true;
    default: return false;
    }
}

void* StandInTarget::allocateStageBlock(std::uint32_t size, std::uint32_t,
                                        CompilerSession& session) {
    // The stage number is ignored: blocks of all stages share one pool.
    return session.pool(1).alloc(size);
}
