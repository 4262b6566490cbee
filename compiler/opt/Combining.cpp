#include "compiler/opt/Combining.h"

#include <bit>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/CompareRewriting.h"
#include "compiler/opt/ControlFlow.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// A fresh program stamp: no instruction carries it yet.
uint32_t freshStamp(IrProgram& program) {
    program.passStamp = static_cast<int32_t>(static_cast<uint32_t>(program.passStamp) + 1);
    return static_cast<uint32_t>(program.passStamp);
}

const SimplifierRuleTable* rulesOf(const IrContext& ctx) { return ctx.simplifierRules; }

// The entry of a packed order with `count` positions (1-4) in `order`.
uint32_t packOrder(const int* order, int count) {
    uint32_t entry = 0;
    for (int k = 0; k < 4; ++k) {
        const uint32_t index =
            k < count ? static_cast<uint32_t>(order[k]) : static_cast<uint32_t>(SOURCE_ORDER_DONE);
        entry |= index << (8 * k);
    }
    return entry;
}

bool isPackedOrder(uint32_t entry) { return (entry >> 24) != 0; }

// The positions of a packed entry that still name a source: bit 0 of each
// such byte (bits 0, 8, 16 and 24).
uint32_t pendingPositions(uint32_t entry) {
    return 0x01010101u ^ bytesEqualTo(entry, static_cast<uint8_t>(SOURCE_ORDER_DONE));
}

// An entry's bytes from position n (0-4) on, all SOURCE_ORDER_DONE (and,
// read as positions, the ones past the first n).
constexpr uint32_t ORDER_UNUSED_FROM[5] = {0xFFFFFFFFu, 0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u, 0u};

int32_t definitionUses(const IrInstruction& instruction, int i, const IrProgram& program) {
    const IrInstruction* d = instruction.operand(i).definition;
    return d != nullptr ? d->useCount(program) : 0;
}

uint32_t topEntry(const IrPtrVector& stack) { return stack.wordAt(stack.size() - 1); }

// The source order of the combining walk (pushSourceOrder and the others
// below), in line: the walk asks it on every edge it follows.
inline int startSourceOrder(const IrInstruction& instruction, IrPtrVector& orderStack,
                            const IrProgram& program) {
    const int count = instruction.srcCount;
    if (count > 4) {
        orderStack.pushWord(1);
        return 1;
    }
    if (count <= 1) {
        orderStack.pushWord(ORDER_UNUSED_FROM[1] | 1u);
        return 1;
    }
    if (count == 2) {
        const bool firstFewer =
            definitionUses(instruction, 1, program) < definitionUses(instruction, 2, program);
        orderStack.pushWord(ORDER_UNUSED_FROM[2] | (firstFewer ? 0x0201u : 0x0102u));
        return firstFewer ? 1 : 2;
    }
    int order[4] = {1, 2, 3, 4};
    int32_t uses[5] = {};
    for (int i = 1; i <= count; ++i) uses[i] = definitionUses(instruction, i, program);
    // Exchange sort: equal counts keep index order.
    for (int a = 0; a < count; ++a)
        for (int b = 0; b + 1 < count - a; ++b)
            if (uses[order[b]] > uses[order[b + 1]]) {
                const int t = order[b];
                order[b] = order[b + 1];
                order[b + 1] = t;
            }
    orderStack.pushWord(packOrder(order, count));
    return order[0];
}

inline bool sourceOrderDone(const IrPtrVector& orderStack, int sourceCount) {
    const uint32_t entry = topEntry(orderStack);
    if (!isPackedOrder(entry)) return static_cast<int>(entry) >= sourceCount;
    const int positions = sourceCount < 4 ? (sourceCount > 0 ? sourceCount : 0) : 4;
    const uint32_t left = pendingPositions(entry) & ~ORDER_UNUSED_FROM[positions];
    // At most one position left: no bit, or a single one.
    return (left & (left - 1)) == 0;
}

inline int sourceOrderIndex(const IrPtrVector& orderStack) {
    const uint32_t entry = topEntry(orderStack);
    if (!isPackedOrder(entry)) return static_cast<int>(entry);
    const uint32_t pending = pendingPositions(entry);
    if (pending == 0) return 0;
    return static_cast<int>((entry >> std::countr_zero(pending)) & 0xFFu);
}

inline int nextInSourceOrder(IrPtrVector& orderStack) {
    const uint32_t top = orderStack.size() - 1;
    uint32_t entry = orderStack.wordAt(top);
    if (!isPackedOrder(entry)) {
        orderStack.setWord(top, entry + 1);
        return static_cast<int>(entry + 1);
    }
    const uint32_t pending = pendingPositions(entry);
    if (pending != 0) entry |= SOURCE_ORDER_DONE << std::countr_zero(pending);
    orderStack.setWord(top, entry);
    return sourceOrderIndex(orderStack);
}

// One post-order walk from `output`. The visitor runs on every instruction
// once its sources are finished (sources without a definition are not
// followed); `descend` runs on an instruction before it is looked at and may
// replace it (the early walk's scale fold); `pushOrder`, `orderDone`,
// `advance` and `currentIndex` keep the order in which an instruction's
// sources are followed (the combining walk's by use count).
template <class Walker>
void walkFrom(IrInstruction& output, Walker& walker, IrPtrVector& parents, IrPtrVector& indices) {
    parents.push(nullptr);
    indices.pushWord(0);
    IrInstruction* x = &output;
    bool descending = true;
    for (;;) {
        if (descending) {
            x = walker.descend(*x);
            if (walker.finished(*x)) {
                descending = false;
                continue;
            }
            walker.mark(*x);
            const int first = x->srcCount >= 1 && x->operand(1).definition != nullptr
                                  ? walker.pushOrder(*x, indices)
                                  : 0;
            if (first == 0) {
                walker.visit(*x, parents.get<IrInstruction>(parents.size() - 1),
                             walker.currentIndex(indices));
                descending = false;
                continue;
            }
            parents.push(x);
            IrInstruction* next = x->operand(first).definition;
            if (next == nullptr) {
                descending = false;
                continue;
            }
            x = next;
            continue;
        }
        // Ascending: the parent on top either follows its next source or is
        // finished itself.
        IrInstruction* p = parents.get<IrInstruction>(parents.size() - 1);
        if (p == nullptr) {
            parents.popBack();
            indices.popBack();
            return;
        }
        if (!walker.orderDone(indices, p->srcCount)) {
            const int i = walker.advance(indices);
            IrInstruction* next = i >= 1 && i <= p->srcCount ? p->operand(i).definition : nullptr;
            if (next != nullptr) {
                x = next;
                descending = true;
            }
            continue;
        }
        parents.popBack();
        indices.popBack();
        walker.visit(*p, parents.get<IrInstruction>(parents.size() - 1),
                     walker.currentIndex(indices));
    }
}

// The early walk: plain source order, the scale fold on the way down.
struct EarlyWalker {
    IrContext& ctx;
    uint32_t stamp;
    bool foldScales;

    IrInstruction* descend(IrInstruction& x) {
        const SimplifierRuleTable* rules = rulesOf(ctx);
        if (!foldScales || rules == nullptr || rules->foldScaleIntoOutputShift == nullptr)
            return &x;
        IrInstruction* replaced = rules->foldScaleIntoOutputShift(&x, ctx);
        return replaced != nullptr ? replaced : &x;
    }
    bool finished(const IrInstruction& x) const { return x.stampWord == stamp; }
    void mark(IrInstruction& x) const { x.stampWord = stamp; }
    int pushOrder(const IrInstruction&, IrPtrVector& indices) const {
        indices.pushWord(1);
        return 1;
    }
    bool orderDone(const IrPtrVector& indices, int sourceCount) const {
        return static_cast<int>(topEntry(indices)) >= sourceCount;
    }
    int advance(IrPtrVector& indices) const {
        const uint32_t next = topEntry(indices) + 1;
        indices.setWord(indices.size() - 1, next);
        return static_cast<int>(next);
    }
    int currentIndex(const IrPtrVector& indices) const {
        return static_cast<int>(topEntry(indices));
    }
    void visit(IrInstruction& x, IrInstruction* parent, int index) {
        combineInstructionEarly(x, parent, index, ctx);
    }
};

// The combining walk: sources by increasing use count.
struct CombiningWalker {
    IrProgram& program;
    IrContext& ctx;
    uint32_t stamp;

    IrInstruction* descend(IrInstruction& x) const { return &x; }
    bool finished(const IrInstruction& x) const { return x.stampWord == stamp; }
    void mark(IrInstruction& x) const { x.stampWord = stamp; }
    int pushOrder(const IrInstruction& x, IrPtrVector& indices) const {
        return startSourceOrder(x, indices, program);
    }
    bool orderDone(const IrPtrVector& indices, int sourceCount) const {
        return sourceOrderDone(indices, sourceCount);
    }
    int advance(IrPtrVector& indices) const { return nextInSourceOrder(indices); }
    int currentIndex(const IrPtrVector& indices) const { return sourceOrderIndex(indices); }
    void visit(IrInstruction& x, IrInstruction* parent, int index) {
        combineInstruction(x, parent, index, stamp, ctx);
    }
};

template <class Walker>
void walkOutputs(IrProgram& program, IrContext& ctx, Walker& walker) {
    IrPtrVector* parents = IrPtrVector::create(ctx, IR_POOL_PASS, 32);
    IrPtrVector* indices = IrPtrVector::create(ctx, IR_POOL_PASS, 32);
    // Combines may take instructions off the output list, so every turn
    // reads the list afresh.
    for (uint32_t k = 0; program.outputList != nullptr && k < program.outputList->size(); ++k) {
        IrInstruction* output = program.outputList->get<IrInstruction>(k);
        if (output == nullptr || !output->isLive()) continue;
        walkFrom(*output, walker, *parents, *indices);
    }
}

}  // namespace

int pushSourceOrder(const IrInstruction& instruction, IrPtrVector& orderStack,
                    const IrProgram& program) {
    return startSourceOrder(instruction, orderStack, program);
}

bool isSourceOrderDone(const IrPtrVector& orderStack, int sourceCount) {
    return sourceOrderDone(orderStack, sourceCount);
}

int currentSourceIndex(const IrPtrVector& orderStack) { return sourceOrderIndex(orderStack); }

int advanceSourceOrder(IrPtrVector& orderStack) { return nextInSourceOrder(orderStack); }

void combineInstructionEarly(IrInstruction& instruction, IrInstruction* parent, int operandIndex,
                             IrContext& ctx) {
    (void)parent;
    (void)operandIndex;
    IrProgram* program = ctx.program;
    if (program == nullptr || !instruction.isLive()) return;
    if (ctx.target != nullptr) ctx.target->combineOperands(instruction, *program);
    const SimplifierRuleTable* rules = rulesOf(ctx);
    if (rules != nullptr && rules->mergePartialWriteWithSibling != nullptr && instruction.isLive())
        rules->mergePartialWriteWithSibling(&instruction, ctx);
}

void combineInstruction(IrInstruction& instruction, IrInstruction* parent, int operandIndex,
                        uint32_t stamp, IrContext& ctx) {
    IrProgram* program = ctx.program;
    if (program == nullptr || !instruction.isLive()) return;
    if (parent != nullptr && !parent->isLive()) return;
    // The parent's operands may have moved since the walk went down: the
    // operand that reads the instruction is the given one, or the first.
    if (parent != nullptr && (operandIndex < 1 || operandIndex > parent->srcCount ||
                              parent->operand(operandIndex).definition != &instruction)) {
        for (int i = 1; i <= parent->srcCount; ++i)
            if (parent->operand(i).definition == &instruction) {
                operandIndex = i;
                break;
            }
    }
    rewriteCompareOfSelect(instruction, parent, operandIndex, *program, ctx);
    if (!instruction.isLive()) return;
    if (ctx.target != nullptr &&
        ctx.target->combineUse(parent, operandIndex, instruction, *program))
        instruction.stampWord = stamp - 1;
    const SimplifierRuleTable* rules = rulesOf(ctx);
    if (rules != nullptr && rules->mergePartialWriteInProgram != nullptr && instruction.isLive())
        rules->mergePartialWriteInProgram(&instruction, ctx);
}

void forgetUseLists(IrProgram& program) {
    // No list made since the last forgetting: every instruction's list is
    // already null.
    if (!program.useListsMade) return;
    program.useListsMade = false;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            in->uses = nullptr;
}

void runEarlyCombining(IrProgram& program, IrContext& ctx) {
    program.dfsPreorder();
    EarlyWalker walker{ctx, freshStamp(program), ctx.isOptionEnabled(OPTION_SCALE_TO_SHIFT)};
    walkOutputs(program, ctx, walker);
    mergeEqualIfs(program, ctx);
}

void runCombining(IrProgram& program, IrContext& ctx) {
    CombiningWalker walker{program, ctx, freshStamp(program)};
    walkOutputs(program, ctx, walker);
}

}  // namespace zel
