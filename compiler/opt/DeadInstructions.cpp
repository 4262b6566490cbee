#include "compiler/opt/DeadInstructions.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/InstructionWalk.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opt/NeededMarks.h"

namespace zel {
namespace {

// Room the reach stack starts with: a small program's pushes fit without
// the vector's growing copies (1, 2, 4, ... entries), and a larger one
// grows from there as before.
constexpr size_t RESERVED_PUSHES = 32;

bool isKept(const IrInstruction& instruction) {
    return (instruction.flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) != 0;
}

// Needed outputs first: each position whose instruction is not needed takes
// the first needed instruction behind it, until none is left behind.
void orderNeededOutputsFirst(IrPtrVector& outputs) {
    auto needed = [&outputs](uint32_t k) {
        const auto* in = outputs.get<IrInstruction>(k);
        return in != nullptr && (in->flags[0] & INSTR_NEEDED) != 0;
    };
    for (uint32_t k = 0; k < outputs.size(); ++k) {
        if (needed(k)) continue;
        uint32_t j = k + 1;
        while (j < outputs.size() && !needed(j)) ++j;
        if (j == outputs.size()) return;
        void* swap = outputs.at(k);
        outputs.set(k, outputs.at(j));
        outputs.set(j, swap);
    }
}

}  // namespace

int32_t removeDeadInstructions(IrProgram& program, IrContext& ctx, bool check) {
    const int32_t run = program.deadCodePassCount++;
    const int32_t ids = ctx.instructionCounter;
    int32_t* saved = nullptr;
    if (check) {
        saved = static_cast<int32_t*>(
            ctx.alloc(IR_POOL_PASS, sizeof(int32_t) * static_cast<size_t>(ids > 0 ? ids : 1)));
        forEachLiveInstruction(program, [&](IrInstruction& in) {
            if (in.id >= 0 && in.id < ids) saved[in.id] = in.useCount(program);
        });
    }
    if (program.outputList != nullptr) orderNeededOutputsFirst(*program.outputList);

    const uint32_t stamp = static_cast<uint32_t>(program.passStamp) + 1;
    program.passStamp = static_cast<int32_t>(stamp);

    PoolVector<IrInstruction*> stack(program.passMemory());
    stack.reserve(RESERVED_PUSHES);
    auto reach = [&](IrInstruction* in) {
        if (in == nullptr || !in->isLive() || in->stampWord == stamp) return;
        in->stampWord = stamp;
        stack.push_back(in);
    };
    if (program.outputList != nullptr)
        for (uint32_t k = 0; k < program.outputList->size(); ++k) {
            IrInstruction* in = program.outputList->get<IrInstruction>(k);
            if (in != nullptr && in->operand(0).selector != WRITE_MASK_NONE) reach(in);
        }
    // A kept instruction stays although no output reaches it, so what it
    // reads must stay as well: removing its sources would leave it reading
    // deleted instructions. The same walk sets every count to 0 at once:
    // the base rises past every stored count before the reached sources
    // count their readers again.
    int32_t base = program.useCountBase;
    forEachLiveInstruction(program, [&](IrInstruction& in) {
        if (in.useCountRaw > base) base = in.useCountRaw;
        if (isKept(in)) reach(&in);
    });
    program.useCountBase = base;
    while (!stack.empty()) {
        IrInstruction* in = stack.back();
        stack.pop_back();
        for (int i = 1; i <= in->srcCount; ++i) {
            IrInstruction* d = in->operand(i).definition;
            if (d == nullptr) continue;
            d->addUseOver(base);
            reach(d);
        }
    }

    int32_t result = 1;
    int32_t& removed = program.removedInstructionCounts[run < 31 ? run : 31];
    forEachLiveInstruction(program, [&](IrInstruction& in) {
        if (check && !in.isLiteralDeclaration() && in.id >= 0 && in.id < ids &&
            saved[in.id] != in.useCount(program)) {
            result = 0;
        }
        if (in.stampWord == stamp || isKept(in)) return;
        const uint32_t kind = in.operand(0).kind;
        in.removeKeepingUseCounts(ctx);
        if (kind != REGTYPE_C && kind != REGTYPE_ENC) ++removed;
    });
    return result;
}

void markNeededInstructions(IrProgram& program, IrContext& ctx) {
    PoolVector<IrInstruction*> instructions(ctx.memory(IR_POOL_PASS));
    PoolVector<Block*> blocks(ctx.memory(IR_POOL_PASS));
    // A seed is pushed even when it carries the flag already (an earlier
    // marking, or a rewrite that passed the flag on): what it reads may
    // not be marked yet.
    auto seed = [&instructions](IrInstruction* in) {
        if (in == nullptr) return;
        in->flags[0] |= INSTR_NEEDED;
        instructions.push_back(in);
    };
    if (program.outputList != nullptr)
        for (uint32_t k = 0; k < program.outputList->size(); ++k) {
            IrInstruction* out = program.outputList->get<IrInstruction>(k);
            if (out == nullptr || !out->isLive()) continue;
            const uint32_t kind = out->operand(0).kind;
            if (RegisterTypeTable::isPositionExport(kind)) seed(out);
            if (kind != REGTYPE_MEM) continue;
            // The memory-export chain: each component-0 store marks the
            // value it stores; the chain goes on through the first extra
            // source that is itself a MEM write.
            for (IrInstruction* link = out; link != nullptr;) {
                if (link->opcode() == OP_MEM_STORE && link->componentUsage(0) == 0)
                    seed(link->operand(1).definition);
                IrInstruction* next = nullptr;
                const int32_t fixed = link->descriptor->sourceCount(*link);
                if (fixed >= 0)
                    for (int i = fixed + 1; i <= link->srcCount && next == nullptr; ++i) {
                        IrInstruction* d = link->operand(i).definition;
                        if (d != nullptr && d->operand(0).kind == REGTYPE_MEM) next = d;
                    }
                link = next != link ? next : nullptr;
            }
        }
    if (program.keptList != nullptr)
        for (uint32_t k = 0; k < program.keptList->size(); ++k) {
            IrInstruction* in = program.keptList->get<IrInstruction>(k);
            if (in == nullptr || !in->isLive()) continue;
            in->flags[0] |= INSTR_NEEDED;
            instructions.push_back(in);
        }
    propagateMarks(program, instructions, 13, blocks, BLOCK_FLAG_NEEDED);
}

}  // namespace zel
