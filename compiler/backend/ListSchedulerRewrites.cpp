// The list scheduler's rewrites: instructions that do not fit a cycle as
// they stand are changed while the block is scheduled. Values move into
// copies, a vector instruction gives one component (or one product) to the
// scalar unit, folded address computations become real adds, and as a last
// resort the register group that blocks a node is broken up.
//
// Every rewrite keeps the dependence graph consistent with the IR: an edge
// always sits in both of its nodes' vectors (a shadow fetch edge only in its
// user's), `remainingUses` counts the data edges that carry a component to
// users that have not issued, `pendingPredecessors` counts the edges from
// nodes that have not issued, and a group's counts follow the written
// channels of its members.
#include <algorithm>
#include <cstring>

#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {
namespace {

// Instruction flags of the same-cycle pairing path.
constexpr uint32_t INSTR_PAIR_FIRST = 0x4000000;
constexpr uint32_t INSTR_PAIR_SECOND = 0x8000000;
// An instruction whose result is written through its last components only
// (its first written component does not count for pairing).
constexpr uint32_t INSTR_PAIR_WHOLE = 0x800;

constexpr uint32_t OPCODE_268 = 268;
constexpr uint32_t OPCODE_269 = 269;
constexpr uint32_t FLOAT_ONE_WORD = 0x3F800000u;

ChannelFlags written(const IrInstruction& instruction) {
    return writtenChannels(instruction.operand(0).selector);
}

ChannelFlags singleComponent(int32_t c) { return withSelectorByte(0, static_cast<uint32_t>(c), 1); }

bool hasIssued(const ScheduleNode* node) { return node->issueCycle >= 0; }

// The definer of source `i`, seen through a category-24 instruction.
IrInstruction* definerThroughMix(const IrInstruction& instruction, int i) {
    IrInstruction* definer = instruction.operand(i).definition;
    if (definer != nullptr && definer->category() == CATEGORY_MIX)
        definer = definer->operand(1).definition;
    return definer;
}

// A swizzle with only position `p` used, selecting `component`.
Swizzle onlyPosition(uint32_t p, uint8_t component) {
    return withSelectorByte(SWIZZLE_NONE, p, component);
}

// The edge in `edges` at `i`, as an edge.
DependenceEdge* edgeAt(const IrPtrVector* edges, uint32_t i) {
    return edges->get<DependenceEdge>(i);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bookkeeping shared by the rewrites

namespace {

// The data edge `edge` counts in its source's remainingUses while its user
// has not issued.
void countUses(const DependenceEdge& edge, int32_t delta) {
    if (edge.kind != DEP_DATA || hasIssued(edge.to)) return;
    for (int c = 0; c < 4; ++c)
        if (edge.carries(c)) edge.from->remainingUses[c] += delta;
}

// Moves `edge` so that it ends at `to` (predecessor vectors only), with the
// pending counts of both users.
void moveEdgeTarget(DependenceEdge* edge, ScheduleNode* to) {
    ScheduleNode* old = edge->to;
    if (old == to) return;
    const bool pending = !hasIssued(edge->from);
    countUses(*edge, -1);
    old->predecessors->removeFirst(edge);
    if (pending && old->pendingPredecessors > 0) --old->pendingPredecessors;
    edge->to = to;
    to->predecessors->push(edge);
    if (pending) ++to->pendingPredecessors;
    countUses(*edge, +1);
}

}  // namespace

void ListScheduler::makePendingAgain(ScheduleNode* node) {
    if (node->pendingPredecessors == 0) leaveList(node);
    ++node->pendingPredecessors;
}

namespace {

// Hands `edge` to another source node: the carried components move between
// the two nodes' remainingUses, and the user's pending count follows the
// issue state of the new source (a user that becomes pending leaves its
// ready list).
void changeEdgeSource(ListScheduler& s, DependenceEdge* edge, ScheduleNode* from) {
    ScheduleNode* old = edge->from;
    if (old == from) return;
    const bool wasPending = !hasIssued(old);
    countUses(*edge, -1);
    s.moveEdgeSource(edge, from);
    if (edge->from != from) {
        // The graph service left the edge alone: keep the counts as they were.
        countUses(*edge, +1);
        return;
    }
    countUses(*edge, +1);
    const bool nowPending = !hasIssued(from);
    ScheduleNode* user = edge->to;
    if (hasIssued(user)) return;
    if (!wasPending && nowPending) s.makePendingAgain(user);
    if (wasPending && !nowPending && user->pendingPredecessors > 0) --user->pendingPredecessors;
}

// A data edge from `from` to `to` added while scheduling; a source that has
// already issued leaves nothing pending.
DependenceEdge* linkData(ListScheduler& s, ScheduleNode* from, ScheduleNode* to,
                         int32_t sourceIndex, int32_t subIndex, ChannelFlags components) {
    DependenceEdge* edge = s.addDataEdge(from, to, sourceIndex, subIndex, components);
    if (edge != nullptr && hasIssued(from) && to->pendingPredecessors > 0)
        --to->pendingPredecessors;
    return edge;
}

// Removes `edge` with its component counts and its pending count (a shadow
// fetch edge, in its user's vector alone, counts uses but is never pending).
void dropEdge(ListScheduler& s, DependenceEdge* edge) {
    const bool owned = edge->from->successors->contains(edge);
    countUses(*edge, -1);
    if (owned && !hasIssued(edge->from) && !hasIssued(edge->to) &&
        edge->to->pendingPredecessors > 0) {
        --edge->to->pendingPredecessors;
    }
    s.removeEdge(edge);
}

// An instruction made here that is not used after all: its sources give
// their uses back and it is no longer live.
void discardInstruction(IrInstruction* instruction, IrContext& ctx) {
    for (int i = 1; i <= instruction->srcCount; ++i)
        if (instruction->operand(i).definition != nullptr)
            relinkSource(*instruction, i, nullptr, ctx);
    instruction->flags[0] &= ~INSTR_LIVE;
}

// Group membership follows the written channels: the member's old channels
// leave the counts, its new ones join them.
void changeMemberChannels(RegisterGroup* group, ChannelFlags before, ChannelFlags after) {
    if (group == nullptr) return;
    group->removeMember(before);
    group->addMember(after);
}

void setPreviousValue(IrInstruction& instruction, IrInstruction* definition, Swizzle swizzle,
                      IrContext& ctx) {
    instruction.setPreviousValueOperand(definition, keepsUseLists(ctx), ctx).selector = swizzle;
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies

ScheduleNode* ListScheduler::createCopyNode(IrInstruction* source, uint32_t writeMask,
                                            int32_t readyCycle, const ScheduleNode* attributes) {
    if (source == nullptr) return nullptr;
    IrInstruction* copy = IrInstruction::create(OP_MOV, ctx);
    copy->operand(0).kind = REGTYPE_R;
    copy->operand(0).number = copy->id;
    copy->operand(0).selector = writeMask;
    relinkSource(*copy, 1, source, ctx);
    IrOperand& operand = copy->operand(1);
    operand.kind = source->operand(0).kind;
    operand.number = source->operand(0).number;
    operand.selector = SWIZZLE_IDENTITY;
    if (source->hasRegisterResult() && (source->flags[0] & INSTR_CROSSES_BLOCK) != 0)
        copy->flags[0] |= INSTR_CROSSES_BLOCK;
    clearUnwrittenSourcePositions(*copy);
    ScheduleNode* node = createNodeForInstruction(copy, attributes, readyCycle);
    if (node == nullptr) discardInstruction(copy, ctx);
    return node;
}

namespace {

// Step 1 and 2 of handing a user over from `node` to its copy `copy`: the
// user's sources read the copy (through a clone of a category-24 reader
// where the user reads the value that way), and the edge comes from the
// copy.
void handOverEdge(ListScheduler& s, IrContext& ctx, DependenceEdge* edge, ScheduleNode* node,
                  ScheduleNode* copy) {
    ScheduleNode* user = edge->to;
    IrInstruction& u = *user->instruction;
    IrInstruction* value = node->instruction;
    for (int i = 1; i <= u.srcCount; ++i) {
        IrInstruction* definer = u.operand(i).definition;
        if (definer == value) {
            relinkSource(u, i, copy->instruction, ctx);
            continue;
        }
        if (definer == nullptr || definer->category() != CATEGORY_MIX ||
            definer->operand(1).definition != value) {
            continue;
        }
        IrInstruction* mix = IrInstruction::clone(*definer, ctx, false);
        mix->uses = keepsUseLists(ctx) ? IrInstruction::newUseList(ctx) : nullptr;
        mix->useCountRaw = 0;
        // The clone's sources are counted as its own reads.
        for (int j = 1; j <= mix->srcCount; ++j) {
            IrInstruction* d = mix->operand(j).definition;
            mix->operand(j).definition = nullptr;
            if (d != nullptr) relinkSource(*mix, j, d, ctx);
        }
        relinkSource(*mix, 1, copy->instruction, ctx);
        relinkSource(u, i, mix, ctx);
        ScheduleNode* mixNode = s.createNodeForInstruction(mix, node, 0);
        if (mixNode == nullptr) {
            // No node: the user keeps reading the original reader.
            relinkSource(u, i, definer, ctx);
            discardInstruction(mix, ctx);
            continue;
        }
        linkData(s, copy, mixNode, 1, 0, readComponents(mix->operand(1).selector));
        linkData(s, mixNode, user, i, 1, readComponents(u.operand(i).selector));
    }
    changeEdgeSource(s, edge, copy);
}

}  // namespace

ScheduleNode* ListScheduler::splitOffCopy(ScheduleNode* node) {
    if (node == nullptr || node->instruction == nullptr) return nullptr;
    IrInstruction& value = *node->instruction;
    ScheduleNode* copy =
        createCopyNode(&value, value.operand(0).selector, node->readyCycle + 1, node);
    if (copy == nullptr) return nullptr;
    IrInstruction& k = *copy->instruction;
    // The copy takes the group and the previous value of the partial write.
    if (node->group != nullptr) {
        RegisterGroup* group = node->group;
        group->removeMember(written(value));
        node->group = nullptr;
        copy->group = group;
        group->addMember(written(k));
    }
    if (value.hasPreviousValue()) {
        const int32_t index = value.srcCount;
        IrOperand saved;
        value.getPreviousValueOperand(saved);
        setPreviousValue(k, saved.definition, saved.selector, ctx);
        value.removePreviousValueOperand(keepsUseLists(ctx), ctx);
        // Edges that ordered the previous value now order the copy.
        for (uint32_t p = node->predecessors->size(); p-- > 0;) {
            DependenceEdge* edge = edgeAt(node->predecessors, p);
            if (edge->sourceIndex != index) continue;
            edge->sourceIndex = k.srcCount;
            moveEdgeTarget(edge, copy);
        }
    }
    for (uint32_t e = node->successors->size(); e-- > 0;)
        handOverEdge(*this, ctx, edgeAt(node->successors, e), node, copy);
    linkData(*this, node, copy, 1, 0, written(k));
    return copy;
}

ScheduleNode* ListScheduler::moveUsersToCopy(ScheduleNode* node, uint32_t componentMask,
                                             int32_t indexSlot) {
    if (node == nullptr || node->instruction == nullptr) return nullptr;
    ScheduleNode* copy = createCopyNode(node->instruction, componentMask, cycle, node);
    if (copy == nullptr) return nullptr;
    ScheduleNode* slotNode = nullptr;
    if (indexSlot >= 0 && indexSlot < static_cast<int32_t>(sizeof indexSlots / sizeof *indexSlots))
        slotNode = indexSlots[indexSlot];
    for (uint32_t e = node->successors->size(); e-- > 0;) {
        DependenceEdge* edge = edgeAt(node->successors, e);
        ScheduleNode* user = edge->to;
        if (hasIssued(user)) continue;
        handOverEdge(*this, ctx, edge, node, copy);
        if (slotNode == nullptr) continue;
        const int32_t component = indexSlot % 4;
        for (uint32_t p = user->predecessors->size(); p-- > 0;) {
            DependenceEdge* from = edgeAt(user->predecessors, p);
            if (from->from == slotNode && from->components[component] != 0) {
                changeEdgeSource(*this, from, copy);
                break;
            }
        }
    }
    linkData(*this, node, copy, 1, 0, written(*copy->instruction));
    if (hasIssued(node)) {
        const int32_t latency = graph.edgeLatency(*node->instruction, *copy->instruction, DEP_DATA);
        copy->readyCycle = std::max(copy->readyCycle, latency + node->issueCycle);
    }
    return copy;
}

// ---------------------------------------------------------------------------
// Constant reads

namespace {

// The written-component mask of a copy that holds what source `i` reads.
WriteMask readMaskOf(const IrInstruction& instruction, int i) {
    ChannelFlags reads = readComponents(instruction.operand(i).selector);
    if (reads == 0) reads = 0x01010101u;
    return writeMaskFromChannels(reads);
}

}  // namespace

ScheduleNode* ListScheduler::splitConstantRead(ScheduleNode* node) {
    if (node == nullptr || node->instruction == nullptr) return nullptr;
    IrInstruction& x = *node->instruction;
    const int32_t fixed = x.fixedSourceCount();

    // Copies source `i` into a new node ready now, which X waits for; X's
    // edges for that source now feed the copy.
    auto copySource = [&](int i) -> ScheduleNode* {
        IrInstruction* definer = x.operand(i).definition;
        if (definer == nullptr) return nullptr;
        ScheduleNode* copy = createCopyNode(definer, readMaskOf(x, i), cycle, node);
        if (copy == nullptr) return nullptr;
        for (uint32_t p = node->predecessors->size(); p-- > 0;) {
            DependenceEdge* edge = edgeAt(node->predecessors, p);
            if (edge->sourceIndex == i && (edge->kind == DEP_DATA || edge->kind == DEP_PARTIAL)) {
                edge->sourceIndex = 1;
                moveEdgeTarget(edge, copy);
            }
        }
        relinkSource(x, i, copy->instruction, ctx);
        linkData(*this, copy, node, i, 0, readComponents(x.operand(i).selector));
        leaveList(node);
        return copy;
    };

    if (fixed > 2 && x.opcode() != OP_MULADD_V) {
        bool allGeneral = true;
        for (int i = 1; i <= 3; ++i) {
            const IrInstruction* definer = definerThroughMix(x, i);
            if (definer == nullptr || definer->operand(0).kind != REGTYPE_R) allGeneral = false;
        }
        if (allGeneral) {
            ScheduleNode* copy = copySource(1);
            if (copy == nullptr) return nullptr;
            copy->instruction->operand(0).kind = REGTYPE_RT;
            copy->instruction->operand(0).number = copy->instruction->id;
            copy->scalarSplit = 1;
            return copy;
        }
    }

    // Sources read from the second register range: one of them is read
    // through a copy when they name different registers.
    const int32_t total = totalRegisterCount(ctx);
    auto numberOf = [&](const IrInstruction& definer) {
        int32_t n = definer.operand(0).number;
        if ((definer.flags[0] & INSTR_FIXED_POSITION) == 0) n += total;
        return n;
    };
    auto scheduledHere = [&](const IrInstruction& definer) {
        const Block* owner = definer.owner;
        return owner != nullptr && (owner == block || owner->scheduleStamp == scheduleStamp);
    };
    bool haveReference = false;
    bool referenceScheduled = false;
    int32_t reference = 0;
    for (int i = 1; i <= fixed; ++i) {
        const IrInstruction* definer = x.operand(i).definition;
        if (definer == nullptr || definer->operand(0).kind != REGTYPE_RT) continue;
        const bool here = scheduledHere(*definer);
        if (here && !referenceScheduled) {
            reference = numberOf(*definer);
            haveReference = referenceScheduled = true;
        } else if (!haveReference) {
            reference = numberOf(*definer);
            haveReference = true;
        }
    }
    if (!haveReference) return nullptr;
    for (int i = 1; i <= fixed; ++i) {
        IrInstruction* definer = x.operand(i).definition;
        if (definer == nullptr || definer->operand(0).kind != REGTYPE_RT ||
            numberOf(*definer) == reference) {
            continue;
        }
        if (scheduledHere(*definer)) return copySource(i);
        definer->operand(0).number = definer->id;
        definer->operand(0).kind = REGTYPE_R;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Folded address computations

ScheduleNode* ListScheduler::materialisePseudoInstruction() {
    IrInstruction* add = nullptr;
    ScheduleNode* next = nullptr;
    for (ScheduleNode* x = pseudoNodes.front(); x != nullptr; x = next) {
        next = x->next;
        IrInstruction& pseudo = *x->instruction;
        const bool used = x->remainingUses[0] > 0 || x->remainingUses[1] > 0 ||
                          x->remainingUses[2] > 0 || x->remainingUses[3] > 0;
        if (pseudo.fixedSourceCount() <= 1 || !used) {
            pseudoNodes.remove(x);
            continue;
        }
        if (add == nullptr) add = IrInstruction::create(OP_ADD_V, ctx);
        add->operand(0).kind = REGTYPE_R;
        add->operand(0).number = add->id;
        add->operand(0).selector = pseudo.operand(0).selector;
        for (int i = 1; i <= 2; ++i) {
            relinkSource(*add, i, pseudo.operand(i).definition, ctx);
            IrOperand& o = add->operand(i);
            o.kind = pseudo.operand(i).kind;
            o.number = pseudo.operand(i).number;
            o.selector = pseudo.operand(i).selector;
            o.modifiers = pseudo.operand(i).modifiers;
        }
        if (pseudo.opcode() == OP_DUP2) add->operand(2).modifiers ^= OPERAND_NEGATE;
        if (model == nullptr || !model->canIssue(*add)) continue;

        // The node now stands for the add.
        x->issueCycle = -1;
        x->instruction = add;
        x->textureFetch = secondaryModel != nullptr && secondaryModel->isTextureFetch(*add) ? 1 : 0;
        setScheduleNodeWord(*add, scheduleNodeWord(pseudo));
        setScheduleNodeWord(pseudo, 0);
        x->unitClass = model->unitClass(*add);
        x->flexible = options.eitherUnit && model->mayUseEitherUnit(*x) ? 1 : 0;
        model->addToCounts(*x);
        for (uint32_t p = 0; p < x->predecessors->size(); ++p) {
            DependenceEdge* edge = edgeAt(x->predecessors, p);
            if (edge->kind != DEP_DATA) continue;
            countUses(*edge, +1);
            if (secondaryModel != nullptr)
                edge->fromFetch = secondaryModel->isTextureFetch(*edge->from->instruction) ? 1 : 0;
        }
        for (uint32_t e = x->successors->size(); e-- > 0;) {
            DependenceEdge* edge = edgeAt(x->successors, e);
            ScheduleNode* user = edge->to;
            if (hasIssued(user)) {
                removeEdge(edge);
                continue;
            }
            IrInstruction& u = *user->instruction;
            const int32_t index = edge->sourceIndex;
            if (index >= 1 && index <= u.srcCount && u.operand(index).definition == &pseudo)
                relinkSource(u, index, add, ctx);
            makePendingAgain(user);
            for (uint32_t p = user->predecessors->size(); p-- > 0;) {
                DependenceEdge* through = edgeAt(user->predecessors, p);
                if (through->kind == DEP_DATA && through->sourceIndex == index &&
                    through->subIndex > 0) {
                    dropEdge(*this, through);
                }
            }
        }
        pseudoNodes.remove(x);
        return x;
    }
    if (add != nullptr) discardInstruction(add, ctx);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Scalar split

namespace {

enum class SplitCase { NONE, COMPONENT, MULTIPLY_ADD, PRODUCT_SUM, DOT_PRODUCT };

bool isProductOpcode(uint32_t opcode) {
    return opcode == OP_MUL_V || opcode == OP_MUL_S || opcode == OP_MUL_PREV_S;
}

}  // namespace

void ListScheduler::moveComponentToNode(ScheduleNode* node, ScheduleNode* newNode,
                                        int32_t component) {
    if (node == nullptr || newNode == nullptr || component < 0 || component > 3) return;
    IrInstruction& n = *node->instruction;
    IrInstruction& s = *newNode->instruction;
    const uint32_t c = static_cast<uint32_t>(component);
    const int32_t uses = node->remainingUses[c];
    const ChannelFlags nodeBefore = written(n);
    const ChannelFlags newBefore = written(s);

    s.operand(0).selector = withSelectorByte(s.operand(0).selector, c, MASK_WRITTEN);
    n.operand(0).selector = withSelectorByte(n.operand(0).selector, c, MASK_SKIPPED);
    clearUnwrittenSourcePositions(n);

    for (uint32_t e = node->successors->size(); e-- > 0;) {
        DependenceEdge* edge = edgeAt(node->successors, e);
        ScheduleNode* user = edge->to;
        if (edge->kind == DEP_DATA) {
            const ChannelFlags carried = edge->channels();
            if (edge->components[c] == 0) continue;
            if (carried == singleComponent(component)) {
                IrInstruction& u = *user->instruction;
                const int32_t index = edge->sourceIndex;
                changeEdgeSource(*this, edge, newNode);
                if (edge->subIndex == 0 && index >= 1 && index <= u.srcCount &&
                    u.operand(index).definition == &n) {
                    relinkSource(u, index, &s, ctx);
                }
                continue;
            }
            countUses(*edge, -1);
            edge->components[c] = 0;
            countUses(*edge, +1);
            linkData(*this, newNode, user, edge->sourceIndex, edge->subIndex,
                     singleComponent(component));
            continue;
        }
        DependenceEdge* copy = graph.addEdge(newNode, user, edge->kind, edge->channels());
        copy->latency = edge->latency;
        copy->sourceIndex = edge->sourceIndex;
        copy->subIndex = edge->subIndex;
        if (!hasIssued(user)) ++user->pendingPredecessors;
    }
    newNode->remainingUses[c] = uses;
    node->remainingUses[c] = 0;

    // Both parts end in one register: the new node joins the group (a new
    // one when the node had none) and completes the chain below the node.
    if (node->group != nullptr) {
        changeMemberChannels(node->group, nodeBefore, written(n));
        if (newNode->group != nullptr) newNode->group->removeMember(newBefore);
        newNode->group = node->group;
        node->group->addMember(written(s));
    } else {
        if (newNode->group != nullptr) newNode->group->removeMember(newBefore);
        RegisterGroup* group = ctx.make<RegisterGroup>(IR_POOL_PASS);
        group->addMember(written(n));
        group->addMember(written(s));
        node->group = group;
        newNode->group = group;
    }
    if (n.hasPreviousValue()) {
        IrOperand saved;
        n.getPreviousValueOperand(saved);
        setPreviousValue(s, saved.definition, saved.selector, ctx);
    } else if (s.hasPreviousValue()) {
        s.removePreviousValueOperand(keepsUseLists(ctx), ctx);
    }
    setPreviousValue(n, &s, SWIZZLE_IDENTITY, ctx);
}

namespace {

// Moves N's predecessor edges for sources `from` to S, renumbered `to`
// (none: only renumbered).
void renumberEdges(ScheduleNode* node, int32_t from, int32_t to, ScheduleNode* target) {
    for (uint32_t p = node->predecessors->size(); p-- > 0;) {
        DependenceEdge* edge = edgeAt(node->predecessors, p);
        if (edge->sourceIndex != from) continue;
        edge->sourceIndex = to;
        if (target != nullptr) moveEdgeTarget(edge, target);
    }
}

// Source `i` of `instruction` takes what source `j` read (definer,
// register, swizzle, modifiers).
void copySourceOperand(IrInstruction& instruction, int i, int j, IrContext& ctx) {
    const IrOperand from = instruction.operand(j);
    relinkSource(instruction, i, from.definition, ctx);
    IrOperand& o = instruction.operand(i);
    o.kind = from.kind;
    o.number = from.number;
    o.selector = from.selector;
    o.modifiers = from.modifiers;
}

// Source `i` reads `definition` through `swizzle` without modifiers.
void readPlain(IrInstruction& instruction, int i, IrInstruction* definition, Swizzle swizzle,
               IrContext& ctx) {
    setSourceOperand(instruction, i, definition, swizzle, false, false, ctx);
    if (definition != nullptr) {
        instruction.operand(i).kind = definition->operand(0).kind;
        instruction.operand(i).number = definition->operand(0).number;
    }
}

IrInstruction* floatLiteralDeclaration(IrContext& ctx, uint32_t word) {
    LiteralComponent pairs[4];
    for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_FLOAT, word};
    Swizzle swizzle = SWIZZLE_IDENTITY;
    IrInstruction* literal = ctx.program->registers->findOrCreateLiteralDecl(4, pairs, &swizzle);
    return literal;
}

}  // namespace

namespace {

// Which rewrite gives M, the scalar instruction the model made, its part of
// N: `first` is the position of N that M takes over and `component` the
// component of M's result that holds it. NONE: the split is declined.
SplitCase classifyScalarSplit(const IrContext& ctx, const IrInstruction& n, const IrInstruction& m,
                              int32_t first, int32_t component, int32_t candidateKind) {
    if (component < 0 || component > 3) return SplitCase::NONE;
    const int32_t f = first;
    const uint32_t nOp = n.opcode();
    const uint32_t mOp = m.opcode();
    if (isVectorAluInstruction(ctx, n) && m.fixedSourceCount() == n.fixedSourceCount())
        return SplitCase::COMPONENT;
    if (nOp == OP_MULADD_V && isProductOpcode(mOp)) return SplitCase::MULTIPLY_ADD;
    if ((nOp == OPCODE_268 || nOp == OPCODE_269) && candidateKind >= 1 && candidateKind <= 3 &&
        f >= 0 && f <= candidateKind &&
        !((mOp == OP_MULADD_V || mOp == OP_262) && candidateKind == 3))
        return SplitCase::PRODUCT_SUM;
    if ((mOp == OP_MUL_V && (nOp == OP_DOT3_V || nOp == OP_DOT4_V) && f >= 0 &&
         f <= (nOp == OP_DOT3_V ? 2 : 3)) ||
        (mOp == OP_DOT3_V && nOp == OP_DOT4_V) ||
        (mOp == OP_MULADD_V && (nOp == OP_DOT2ADD_V || nOp == OP_158) && f >= 0 &&
         f <= (nOp == OP_DOT2ADD_V ? 1 : 2)))
        return SplitCase::DOT_PRODUCT;
    return SplitCase::NONE;
}

// How a dot product is rebuilt around the product M took over: the new
// opcode, the swizzles of sources 1 and 2, the swizzle through which source
// 3 reads M, the component of M it waits for, and whether the unwritten
// source positions are cleared.
struct DotProductRewrite {
    uint32_t opcode = 0;
    Swizzle swizzles[2] = {};
    Swizzle third = SWIZZLE_NONE;
    int32_t carried = 0;
    bool clearUnwritten = false;
};

DotProductRewrite planDotProductRewrite(const IrInstruction& n, const IrInstruction& m,
                                        int32_t first, int32_t component) {
    const int32_t f = first;
    const int32_t c = component;
    const uint32_t nOp = n.opcode();
    const uint32_t mOp = m.opcode();
    DotProductRewrite r;
    r.swizzles[0] = n.operand(1).selector;
    r.swizzles[1] = n.operand(2).selector;
    r.carried = c;
    // Dot-product swizzles move down from position f, the product position
    // after the last used one becomes unused.
    auto moveDown = [&](uint32_t lastProduct) {
        for (int i = 0; i < 2; ++i) {
            for (uint32_t p = static_cast<uint32_t>(f); p <= lastProduct; ++p)
                r.swizzles[i] =
                    withSelectorByte(r.swizzles[i], p, selectorByte(r.swizzles[i], p + 1));
            r.swizzles[i] = withSelectorByte(r.swizzles[i], lastProduct + 1, SWIZZLE_UNUSED);
        }
        r.third = onlyPosition(lastProduct + 1, static_cast<uint8_t>(c));
    };
    if (mOp == OP_MUL_V) {
        r.opcode = nOp == OP_DOT3_V ? OP_DOT2ADD_V : OP_158;
        moveDown(nOp == OP_DOT3_V ? 1 : 2);
    } else if (mOp == OP_DOT3_V) {
        r.opcode = OP_MULADD_V;
        for (int i = 0; i < 2; ++i)
            r.swizzles[i] = REPLICATE_SWIZZLES[selectorByte(r.swizzles[i], 3) & 3];
        r.third = SWIZZLE_XXXX;
        r.carried = 0;
        r.clearUnwritten = true;
    } else if (nOp == OP_DOT2ADD_V) {
        r.opcode = OP_MULADD_V;
        for (int i = 0; i < 2; ++i) {
            const uint32_t other = static_cast<uint32_t>(1 - f);
            r.swizzles[i] = REPLICATE_SWIZZLES[selectorByte(r.swizzles[i], other) & 3];
        }
        r.third = REPLICATE_SWIZZLES[c];
        r.clearUnwritten = true;
    } else {
        r.opcode = OP_DOT2ADD_V;
        moveDown(1);
    }
    return r;
}

// One scalar split being carried out: N (`node`, instruction `n`) hands a
// part to S (`split`, instruction `m`); `first` is the position of N that S
// takes over, `component` the component of S's result that holds it.
struct ScalarSplit {
    ListScheduler& scheduler;
    IrContext& ctx;
    ScheduleNode* node;
    ScheduleNode* split;
    IrInstruction& n;
    IrInstruction& m;
    int32_t first;
    int32_t component;

    // N's unit after the rewrite.
    void rereadUnit() const {
        node->unitClass = scheduler.model->unitClass(n);
        node->flexible =
            scheduler.options.eitherUnit && scheduler.model->mayUseEitherUnit(*node) ? 1 : 0;
    }
    // The model counts N again as it now stands.
    void recount() const {
        rereadUnit();
        scheduler.model->hook24();
        scheduler.model->addToCounts(*node);
    }
    // N waits for S's result in source `index`, component `c`.
    void waitForSplit(int32_t index, int32_t c) const {
        DependenceEdge* edge = linkData(scheduler, split, node, index, 0, singleComponent(c));
        split->remainingUses[c] = 1;
        const int32_t latency =
            edge != nullptr ? edge->latency : scheduler.graph.edgeLatency(m, n, DEP_DATA);
        node->readyCycle = std::max(node->readyCycle, latency + scheduler.cycle);
    }

    void splitComponent() const;
    void splitMultiplyAdd() const;
    void splitProductSum(int32_t candidateKind) const;
    void splitDotProduct(int32_t fixed) const;

private:
    void moveProductSumEdges(int32_t k, bool withAddend) const;
    void readProductSumOperands(int32_t k, bool withAddend) const;
    void collapseToMultiplyAdd(uint32_t oldOpcode) const;
};

// A vector instruction gives one component to S.
void ScalarSplit::splitComponent() const {
    scheduler.model->removeFromCounts(*node);
    scheduler.moveComponentToNode(node, split, component);
    recount();
}

// N = product.cccc + former source 3: S computes the product.
void ScalarSplit::splitMultiplyAdd() const {
    scheduler.model->removeFromCounts(*node);
    copySourceOperand(n, 2, 3, ctx);
    relinkSource(n, 3, nullptr, ctx);
    n.changeOpcode(OP_ADD_V, ctx);
    readPlain(n, 1, &m, REPLICATE_SWIZZLES[component], ctx);
    clearUnwrittenSourcePositions(n);
    renumberEdges(node, 1, 1, split);
    renumberEdges(node, 2, 2, split);
    renumberEdges(node, 3, 2, nullptr);
    if (n.hasPreviousValue()) renumberEdges(node, 4, n.srcCount, nullptr);
    waitForSplit(1, component);
    recount();
}

// A sum of products gives the pair at position `first` to S; pair k (the
// candidate kind) takes its place and becomes S's result times one.
void ScalarSplit::splitProductSum(int32_t candidateKind) const {
    const int32_t k = candidateKind;
    const uint32_t mOp = m.opcode();
    const bool withAddend = mOp == OP_MULADD_V || mOp == OP_262;
    const uint32_t oldOpcode = n.opcode();
    moveProductSumEdges(k, withAddend);
    readProductSumOperands(k, withAddend);
    waitForSplit(2 * k + 1, component);
    // Two pairs left: a multiply-add of pair 0 and the product.
    if (k == 1) collapseToMultiplyAdd(oldOpcode);
}

// The pair S takes (and its addend) moves its edges to S; pair k's edges
// are renumbered to the position it moves to.
void ScalarSplit::moveProductSumEdges(int32_t k, bool withAddend) const {
    const int32_t f = first;
    for (uint32_t p = node->predecessors->size(); p-- > 0;) {
        DependenceEdge* edge = edgeAt(node->predecessors, p);
        if (edge->kind != DEP_DATA || edge->subIndex != 0) continue;
        const int32_t i = edge->sourceIndex;
        if (i == 2 * f + 1 || i == 2 * f + 2 || (withAddend && i == 2 * k + 3)) {
            moveEdgeTarget(edge, split);
        } else if (i == 2 * k + 1 || i == 2 * k + 2) {
            edge->sourceIndex = i - 2 * k + 2 * f;
        }
    }
}

// Pair k moves to position `first`; pair k then reads S's result times one,
// and an addend S took over reads zero (or the next pair's operands).
void ScalarSplit::readProductSumOperands(int32_t k, bool withAddend) const {
    const int32_t f = first;
    if (f != k) {
        for (int half = 1; half <= 2; ++half) {
            const int to = 2 * f + half;
            const int from = 2 * k + half;
            const uint8_t selected =
                selectorByte(n.operand(from).selector, static_cast<uint32_t>(k));
            copySourceOperand(n, to, from, ctx);
            n.operand(to).selector = onlyPosition(static_cast<uint32_t>(f), selected);
        }
    }
    readPlain(n, 2 * k + 1, &m,
              onlyPosition(static_cast<uint32_t>(k), static_cast<uint8_t>(component)), ctx);
    IrInstruction* one = floatLiteralDeclaration(ctx, FLOAT_ONE_WORD);
    readPlain(n, 2 * k + 2, one, onlyPosition(static_cast<uint32_t>(k), static_cast<uint8_t>(k)),
              ctx);
    if (!withAddend) return;
    if (2 * k + 3 == 7) {
        IrInstruction* zero = floatLiteralDeclaration(ctx, 0);
        readPlain(n, 8, zero, onlyPosition(3, 3), ctx);
        copySourceOperand(n, 7, 8, ctx);
    } else {
        const uint8_t next = static_cast<uint8_t>(k + 1);
        for (int i = 2 * k + 3; i <= 2 * k + 4; ++i) {
            copySourceOperand(n, i, 8, ctx);
            n.operand(i).selector = onlyPosition(next, next);
        }
    }
}

// Rebuilds a two-pair sum (opcode `oldOpcode`) as a multiply-add of its
// first pair and the product, with its previous value kept.
void ScalarSplit::collapseToMultiplyAdd(uint32_t oldOpcode) const {
    const uint8_t a = selectorByte(n.operand(1).selector, 0);
    const uint8_t b = selectorByte(n.operand(2).selector, 0);
    const uint8_t d = selectorByte(n.operand(3).selector, 1);
    IrOperand saved;
    const bool previous = n.hasPreviousValue();
    if (previous) {
        n.getPreviousValueOperand(saved);
        n.removePreviousValueOperand(keepsUseLists(ctx), ctx);
    }
    for (int i = 4; i <= n.srcCount; ++i) relinkSource(n, i, nullptr, ctx);
    n.changeOpcode(oldOpcode == OPCODE_268 ? OP_MULADD_V : OP_262, ctx);
    n.operand(1).selector = REPLICATE_SWIZZLES[a & 3];
    n.operand(2).selector = REPLICATE_SWIZZLES[b & 3];
    n.operand(3).selector = REPLICATE_SWIZZLES[d & 3];
    if (previous) setPreviousValue(n, saved.definition, saved.selector, ctx);
    clearUnwrittenSourcePositions(n);
}

// A dot product gives a product (or a shorter dot product) to S and reads
// its result as the addend of what is left. The instruction is rebuilt in
// place with its destination, modifiers, sources 1 and 2 and previous value
// kept; `fixed` is its fixed source count before the split.
void ScalarSplit::splitDotProduct(int32_t fixed) const {
    scheduler.model->removeFromCounts(*node);
    const DotProductRewrite rewrite = planDotProductRewrite(n, m, first, component);
    IrOperand saved;
    const bool previous = n.hasPreviousValue();
    const int32_t previousIndex = previous ? n.srcCount : -1;
    // The former addend is read by the product now.
    if (fixed >= 3) renumberEdges(node, 3, 3, split);
    if (previous) {
        n.getPreviousValueOperand(saved);
        n.removePreviousValueOperand(keepsUseLists(ctx), ctx);
    }
    for (int i = 3; i <= n.srcCount; ++i) relinkSource(n, i, nullptr, ctx);
    n.changeOpcode(rewrite.opcode, ctx);
    n.operand(1).selector = rewrite.swizzles[0];
    n.operand(2).selector = rewrite.swizzles[1];
    readPlain(n, 3, &m, rewrite.third, ctx);
    if (previous) setPreviousValue(n, saved.definition, saved.selector, ctx);
    if (rewrite.clearUnwritten) clearUnwrittenSourcePositions(n);
    if (previous) renumberEdges(node, previousIndex, n.srcCount, nullptr);
    waitForSplit(3, rewrite.carried);
    scheduler.addShadowFetchEdge(node, split);
    recount();
}

}  // namespace

// Whether N, once component `moved` goes to a scalar instruction of its
// own, would still read that component of its own register: the two parts
// write one register, the scalar part first, so a read left to the vector
// part in a later cycle would see the scalar part's result (a move of
// r.xz into r.zw, split, negated the value it had just written).
bool ListScheduler::readsMovedComponentInPlace(const ScheduleNode* node, int32_t moved) const {
    if (moved < 0 || moved > 3) return false;
    const IrInstruction& n = *node->instruction;
    const IrInstruction* previous = n.previousValueDefinition();
    const ChannelFlags kept = withSelectorByte(written(n), static_cast<uint32_t>(moved), 0);
    for (int i = 1; i <= n.fixedSourceCount(); ++i) {
        const IrInstruction* definer = n.operand(i).definition;
        if (definer == nullptr) continue;
        const ScheduleNode* from = graph.nodeOf(*definer);
        const bool sameRegister =
            definer == previous ||
            (from != nullptr && from->group != nullptr && from->group == node->group);
        if (!sameRegister) continue;
        for (uint32_t p = 0; p < 4; ++p)
            if (selectorByte(kept, p) != 0 &&
                selectorByte(n.operand(i).selector, p) == static_cast<uint32_t>(moved))
                return true;
    }
    return false;
}

ScheduleNode* ListScheduler::splitForScalarUnit(ScheduleNode* node, int32_t candidateKind) {
    if (node == nullptr || node->instruction == nullptr || model == nullptr) return nullptr;
    if (splitCount >= settings.splitLimit) return nullptr;
    IrInstruction& n = *node->instruction;
    const int32_t fixed = n.fixedSourceCount();
    for (int i = 1; i <= fixed; ++i) {
        const IrInstruction* definer = n.operand(i).definition;
        if (definer != nullptr && definer->isConstantIndexLoad()) {
            if (!constantWindowsFit(node)) return nullptr;
            break;
        }
    }
    // The model's split answers the component of N it takes over (`first`)
    // and the component of its own result that holds it (`last`).
    int32_t first = -1;
    int32_t last = -1;
    IrInstruction* m = model->splitForScalar(n, &first, &last);
    if (m == nullptr) return nullptr;
    SplitCase kind = classifyScalarSplit(ctx, n, *m, first, last, candidateKind);
    if (kind == SplitCase::COMPONENT && readsMovedComponentInPlace(node, last))
        kind = SplitCase::NONE;
    if (kind == SplitCase::NONE) {
        // Declined: the new instruction was never placed; its reads go.
        discardInstruction(m, ctx);
        return nullptr;
    }
    ScheduleNode* s = createNodeForInstruction(m, node, node->readyCycle);
    if (s == nullptr) {
        discardInstruction(m, ctx);
        return nullptr;
    }
    ++splitCount;
    const ScalarSplit split{*this, ctx, node, s, n, *m, first, last};
    switch (kind) {
        case SplitCase::COMPONENT: split.splitComponent(); break;
        case SplitCase::MULTIPLY_ADD: split.splitMultiplyAdd(); break;
        case SplitCase::PRODUCT_SUM: split.splitProductSum(candidateKind); break;
        case SplitCase::DOT_PRODUCT: split.splitDotProduct(fixed); break;
        case SplitCase::NONE: break;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Last resort: breaking a register group

bool ListScheduler::hasFixedSibling(const ScheduleNode* node,
                                    const ScheduleNode* excludedUser) const {
    for (uint32_t e = 0; e < node->successors->size(); ++e) {
        const DependenceEdge* edge = edgeAt(node->successors, e);
        if (edge->kind != DEP_DATA || edge->to == excludedUser) continue;
        const ScheduleNode* user = edge->to;
        for (uint32_t p = 0; p < user->predecessors->size(); ++p) {
            const DependenceEdge* other = edgeAt(user->predecessors, p);
            if (other->kind != DEP_DATA || other->from == node ||
                other->sourceIndex != edge->sourceIndex || other->subIndex != edge->subIndex) {
                continue;
            }
            if ((other->from->instruction->flags[0] & INSTR_FIXED_POSITION) != 0) return true;
        }
    }
    return false;
}

namespace {

// Breaks the register group that blocks X: X starts a fresh group, and each
// value read in the same source as one of the fresh group's values joins
// it, or, where it cannot (it comes from another block, it has issued at a
// fixed register, or a fixed value is read beside it), is read through a
// copy in the fresh group.
class GroupBreaker {
public:
    GroupBreaker(ListScheduler& scheduler, ScheduleNode* x)
        : s(scheduler),
          ctx(scheduler.ctx),
          fresh(scheduler.ctx.make<RegisterGroup>(IR_POOL_PASS)),
          copyOrder(ctx.memory(IR_POOL_PASS)),
          copySources(ctx.memory(IR_POOL_PASS)),
          copyBases(ctx.memory(IR_POOL_PASS)),
          chainTop(ctx.memory(IR_POOL_PASS)),
          worklist(ctx.memory(IR_POOL_PASS)) {
        join(x);
        worklist.push_back(x);
    }

    // Phase 1: walks the values read beside the group's, joining or copying
    // each.
    void gatherGroup() {
        while (!worklist.empty()) {
            ScheduleNode* y = worklist.back();
            worklist.pop_back();
            for (uint32_t e = 0; e < y->successors->size(); ++e) {
                DependenceEdge* edge = edgeAt(y->successors, e);
                if (edge->kind == DEP_DATA) visitReadsBeside(y, *edge);
            }
        }
    }

    // Phase 2: the copies join the fresh group and read their sources.
    void finishCopies() {
        for (size_t i = 0; i < copyOrder.size(); ++i) finishCopy(copyOrder[i], copySources[i]);
    }

private:
    void join(ScheduleNode* z) {
        const ChannelFlags channels = written(*z->instruction);
        if (z->group != nullptr) z->group->removeMember(channels);
        z->group = fresh;
        fresh->addMember(channels);
    }

    bool isExternal(const ScheduleNode* z) const {
        for (const ScheduleNode* e : s.graph.externalNodes)
            if (e == z) return true;
        return false;
    }

    bool isCopy(const ScheduleNode* z) const {
        return std::find(copyOrder.begin(), copyOrder.end(), z) != copyOrder.end();
    }

    // `definition` is a copy whose chain of previous values reaches Y.
    bool inChainOver(const IrInstruction* definition, const ScheduleNode* y) const {
        for (size_t i = 0; i < copyOrder.size(); ++i) {
            const IrInstruction& k = *copyOrder[i]->instruction;
            if (copyOrder[i]->instruction != definition) continue;
            for (const IrInstruction* d = &k; d != nullptr && d->hasPreviousValue();) {
                d = d->operand(d->srcCount).definition;
                if (d == y->instruction) return true;
            }
        }
        return false;
    }

    // The other values the user of `edge` reads in the same source as Y.
    void visitReadsBeside(ScheduleNode* y, const DependenceEdge& edge) {
        ScheduleNode* user = edge.to;
        for (uint32_t p = user->predecessors->size(); p-- > 0;) {
            DependenceEdge* other = edgeAt(user->predecessors, p);
            ScheduleNode* z = other->from;
            if (other->kind != DEP_DATA || z == y || other->sourceIndex != edge.sourceIndex ||
                other->subIndex != edge.subIndex || z->group == fresh || isCopy(z) ||
                !z->successors->contains(other)) {
                continue;
            }
            // A value from another block keeps the register it has there.
            const bool external = isExternal(z);
            const bool fixed = (z->instruction->flags[0] & INSTR_FIXED_POSITION) != 0;
            if (!external && (!hasIssued(z) || !fixed) && !s.hasFixedSibling(z, user)) {
                join(z);
                worklist.push_back(z);
                continue;
            }
            // The user reads Z through a copy in the new group.
            ScheduleNode* copy = copyOver(z, y, other->channels());
            if (copy != nullptr) readThroughCopy(*user, other, z, y, copy);
        }
    }

    // The copy of Z laid over Y, widened to `carried` or made (null: none
    // could be made). One copy of Z per value it is laid over; the copies
    // over one value Y form one chain of partial writes: each takes the one
    // before as its previous value, and Y's readers read the last.
    ScheduleNode* copyOver(ScheduleNode* z, ScheduleNode* y, ChannelFlags carried) {
        ScheduleNode* copy = nullptr;
        for (size_t i = 0; i < copySources.size(); ++i)
            if (copySources[i] == z && copyBases[i] == y) copy = copyOrder[i];
        if (copy != nullptr) {
            IrInstruction& k = *copy->instruction;
            k.operand(0).selector = writeMaskFromChannels(written(k) | carried);
            return copy;
        }
        const int32_t ready =
            z->issueCycle + (s.model != nullptr ? s.model->defaultDataLatency() : 1);
        copy = s.createCopyNode(z->instruction, writeMaskFromChannels(carried), ready, z);
        if (copy == nullptr) return nullptr;
        auto top = chainTop.try_emplace(y, y).first;
        IrInstruction& k = *copy->instruction;
        setPreviousValue(k, top->second->instruction, SWIZZLE_IDENTITY, ctx);
        // The copy writes over what it follows in the group's register:
        // ordered after it, as partial writes are.
        s.graph.addEdge(top->second, copy, DEP_PARTIAL, written(k));
        if (!hasIssued(top->second)) ++copy->pendingPredecessors;
        top->second = copy;
        copyOrder.push_back(copy);
        copySources.push_back(z);
        copyBases.push_back(y);
        return copy;
    }

    // The copy holds Y's value with Z's components over it, which is what
    // the user read from the top of the two.
    void readThroughCopy(ScheduleNode& user, DependenceEdge* other, const ScheduleNode* z,
                         const ScheduleNode* y, ScheduleNode* copy) {
        IrInstruction& u = *user.instruction;
        const int32_t index = other->subIndex == 0 ? other->sourceIndex : 0;
        if (index >= 1 && index <= u.srcCount) {
            const IrInstruction* read = u.operand(index).definition;
            if (read == z->instruction || read == y->instruction || inChainOver(read, y))
                relinkSource(u, index, copy->instruction, ctx);
        }
        changeEdgeSource(s, other, copy);
        other->fromFetch = 0;
    }

    void finishCopy(ScheduleNode* copy, ScheduleNode* z) {
        IrInstruction& k = *copy->instruction;
        const ChannelFlags channels = written(k);
        join(copy);
        if (s.model != nullptr) s.model->removeFromCounts(*copy);
        k.operand(0).selector = restrictWriteMask(k.operand(0).selector, channels);
        // The copy moves its source component by component; channels it
        // gained after it was made are read as well.
        k.operand(1).selector = restrictSwizzle(SWIZZLE_IDENTITY, channels);
        if (s.model != nullptr) copy->unitClass = s.model->unitClass(k);
        linkData(s, z, copy, 1, 0, channels);
        if (s.model != nullptr) s.model->addToCounts(*copy);
        // A copy of a value not yet issued becomes ready when it is.
        if (copy->pendingPredecessors == 0) s.makeReady(copy);
    }

    ListScheduler& s;
    IrContext& ctx;
    RegisterGroup* fresh;
    // The copies in the order they were made, the value each copies and the
    // value each is laid over.
    PoolVector<ScheduleNode*> copyOrder;
    PoolVector<ScheduleNode*> copySources;
    PoolVector<ScheduleNode*> copyBases;
    // The last copy laid over each value (absent: the value itself).
    PoolHashMap<ScheduleNode*, ScheduleNode*> chainTop;
    PoolVector<ScheduleNode*> worklist;
};

}  // namespace

ScheduleNode* ListScheduler::regroupNode(int32_t orderLimit) {
    // The first ready node both models take; on an empty cycle a node whose
    // constant reads do not fit gives them to a copy instead.
    NodeList& list = fetchPhase ? fetchReady : aluReady;
    ScheduleNode* x = nullptr;
    for (ScheduleNode* candidate = list.front(); candidate != nullptr;
         candidate = candidate->next) {
        if (!fetchPhase && highPressure && candidate->registerGain < 1 &&
            candidate->programOrder > orderLimit) {
            break;
        }
        if (model != nullptr && !model->canIssue(*candidate->instruction)) {
            if (model->isCycleEmpty()) {
                ScheduleNode* copy = splitConstantRead(candidate);
                if (copy != nullptr) return copy;
            }
            continue;
        }
        if (secondaryModel == nullptr || secondaryModel->canIssue(*candidate->instruction)) {
            x = candidate;
            break;
        }
    }
    if (x == nullptr) return nullptr;

    GroupBreaker breaker(*this, x);
    breaker.gatherGroup();
    breaker.finishCopies();
    leaveList(x);
    return x;
}

void ListScheduler::addShadowFetchEdge(ScheduleNode* node, ScheduleNode* newNode) {
    for (uint32_t p = 0; p < node->predecessors->size(); ++p) {
        const DependenceEdge* edge = edgeAt(node->predecessors, p);
        if (edge->fromFetch == 0) continue;
        DependenceEdge* shadow = ctx.make<DependenceEdge>(IR_POOL_PASS);
        *shadow = *edge;
        shadow->kind = DEP_DATA;
        shadow->to = newNode;
        shadow->fromFetch = 1;
        for (int c = 0; c < 4; ++c)
            if (shadow->carries(c)) ++shadow->from->remainingUses[c];
        newNode->predecessors->push(shadow);
        return;
    }
}

// ---------------------------------------------------------------------------
// Same-cycle pairing (targets with flag 0x200)

int32_t ListScheduler::findSameCycleVectorSource(const ScheduleNode* node, int32_t* component,
                                                 int32_t* sourceIndex) const {
    int32_t count = 0;
    for (uint32_t p = 0; p < node->predecessors->size(); ++p) {
        const DependenceEdge* edge = edgeAt(node->predecessors, p);
        const ScheduleNode* from = edge->from;
        if (edge->kind != DEP_DATA || edge->latency != 0 || from->issueCycle != cycle ||
            from->unitClass != UNIT_VECTOR) {
            continue;
        }
        if (count++ != 0) continue;
        const IrInstruction& source = *from->instruction;
        const int32_t channel = firstWrittenChannel(source.operand(0).selector);
        if (component != nullptr)
            *component = (source.flags[0] & INSTR_PAIR_WHOLE) != 0 || channel < 0 ? 4 : channel;
        if (sourceIndex != nullptr) *sourceIndex = edge->sourceIndex;
    }
    return count;
}

ScheduleNode* ListScheduler::tryPairSameCycleSource(ScheduleNode* node) {
    if (node == nullptr || model == nullptr || !ctx.isOptionEnabled(OPTION_PAIR_SAME_CYCLE_SOURCES))
        return nullptr;
    IrInstruction& instruction = *node->instruction;
    const uint32_t opcode = instruction.opcode();
    const bool threeSources = opcode == OP_MULADD_V || opcode == OP_262;
    if (!threeSources && opcode != OP_MUL_V && opcode != OP_MUL_NZ && opcode != OP_ADD_V)
        return nullptr;
    int32_t component = -1;
    int32_t source = -1;
    if (findSameCycleVectorSource(node, &component, &source) != 1) return nullptr;
    if ((component != 2 && component != 3) || model->pairsWithSameCycleSource() == 0)
        return nullptr;
    ++pairCount;
    if (threeSources)
        instruction.flags[0] |= INSTR_PAIR_FIRST | INSTR_PAIR_SECOND;
    else
        instruction.flags[0] |= source == 1 ? INSTR_PAIR_FIRST : INSTR_PAIR_SECOND;
    if (source >= 1 && source <= instruction.srcCount) {
        IrInstruction* definer = instruction.operand(source).definition;
        if (definer != nullptr && definer->category() == CATEGORY_MOVE)
            definer->flags[0] |= INSTR_MOVE_MUST_STAY;
    }
    return node;
}

// ---------------------------------------------------------------------------
// The equivalent-instruction table of constant-read legalisation

IrInstruction* findOrRecordEquivalent(IrInstruction* table[EQUIVALENT_TABLE_SIZE],
                                      IrInstruction* instruction) {
    if (instruction == nullptr) return nullptr;
    const int32_t sources = instruction->fixedSourceCount();
    for (uint32_t e = 0; e < EQUIVALENT_TABLE_SIZE; ++e) {
        const IrInstruction* entry = table[e];
        if (entry == nullptr || entry->opcode() != instruction->opcode() ||
            entry->saturate != instruction->saturate ||
            entry->outputShift != instruction->outputShift ||
            entry->operand(0).selector != instruction->operand(0).selector ||
            entry->fixedSourceCount() != sources) {
            continue;
        }
        bool same = true;
        for (int i = 1; i <= sources && same; ++i) {
            const IrOperand& a = entry->operand(i);
            const IrOperand& b = instruction->operand(i);
            same = a.definition == b.definition && a.selector == b.selector &&
                   entry->isSourceNegated(i) == instruction->isSourceNegated(i) &&
                   entry->isSourceAbsolute(i) == instruction->isSourceAbsolute(i);
        }
        if (same) return table[e];
    }
    for (uint32_t e = 0; e < EQUIVALENT_TABLE_SIZE; ++e) {
        if (table[e] == nullptr) {
            table[e] = instruction;
            break;
        }
    }
    return instruction;
}

}  // namespace zel
