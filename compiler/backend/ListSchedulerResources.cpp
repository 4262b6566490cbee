// Index-register components, constant windows and the LDS queue of the list
// scheduler.
//
// A resource index load reaches its value through one component of the
// index register (the address register A). The scheduler keeps one slot per
// component; the load in a slot is an issued filler (a MOVA) writing that
// component, and its chain (`chainNext`) lists the index loads that read
// it. A second index load of the same value and component shares the slot:
// its readers are handed to the first load and it is dropped.
//
// Constant index loads (kc, kc_al) reach the constant store through windows
// opened by CK declarations; a window is kept per slot with its bank, base,
// size and mode. A target that reports no window slots still opens windows:
// the declaration is kept in an extra slot behind the reported ones, so the
// readers of such loads always find one.
//
// LDS reads deliver their values in order through the LDS queue; two reads
// of one cycle may pair (the second value arrives in component y of the
// first), and with the model's consent the queue is drained at cycle end.
#include <algorithm>
#include <cstdint>

#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {
namespace {

// Target flag: index-register components pair across slots (the extension
// of a neighbouring filler is not tried).
constexpr uint32_t TARGET_PAIRED_ISSUE = 0x200;
// The operand reads the LDS queue and pops it.
constexpr uint32_t OPERAND_POPS_QUEUE = 0x8;
constexpr uint32_t MAX_INDEX_SLOTS = 4;

uint32_t replicate(uint32_t component) { return component * 0x01010101u; }

// The write mask that writes only `component`.
uint32_t singleComponentMask(uint32_t component) {
    return 0x01010101u & ~(0xffu << (8 * component));
}

// Edge component flags carrying only `component`.
uint32_t componentFlag(uint32_t component) { return 1u << (8 * component); }

ScheduleNode* chainNextOf(const ScheduleNode* node) {
    return reinterpret_cast<ScheduleNode*>(node->chainNext);
}
void setChainNext(ScheduleNode* node, ScheduleNode* next) {
    node->chainNext = reinterpret_cast<uintptr_t>(next);
}

// Byte 1 of per-channel word 0 of an index load is its index mode (1: round
// to the nearest, the form the IL translator writes), byte 0 the second
// mode byte.
uint32_t indexModeByte(const IrInstruction& instruction) {
    return (instruction.perChannel[0] >> 8) & 0xffu;
}
uint32_t secondModeByte(const IrInstruction& instruction) {
    return instruction.perChannel[0] & 0xffu;
}

// The component that source 1 selects for the first written component, 4
// when nothing is written.
uint32_t selectedSourceComponent(const IrInstruction& instruction) {
    const uint32_t mask = instruction.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) != MASK_WRITTEN) continue;
        const uint32_t selected = selectorByte(instruction.operand(1).selector, c);
        return selected < 4 ? selected : 4;
    }
    return 4;
}

bool hasRemainingUses(const ScheduleNode* node) {
    for (int32_t uses : node->remainingUses)
        if (uses > 0) return true;
    return false;
}

// The write mask (byte 0 = written) of the components still in use.
uint32_t usedComponentsMask(const ScheduleNode* node) {
    uint32_t mask = 0x01010101u;
    for (uint32_t c = 0; c < 4; ++c)
        if (node->remainingUses[c] > 0) mask &= ~(0xffu << (8 * c));
    return mask;
}

// A snapshot of a node's edge vector: the loops below move and remove
// edges while they walk.
PoolVector<DependenceEdge*> edgesOf(const IrPtrVector* edges, PoolMemory memory) {
    PoolVector<DependenceEdge*> out(memory);
    if (edges == nullptr) return out;
    out.reserve(edges->size());
    for (uint32_t e = 0; e < edges->size(); ++e) out.push_back(edges->get<DependenceEdge>(e));
    return out;
}

// Moves the per-component remaining uses that `edge` carries from one node
// to another.
void moveRemainingUses(const DependenceEdge& edge, ScheduleNode* from, ScheduleNode* to) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (edge.components[c] == 0) continue;
        if (from->remainingUses[c] > 0) --from->remainingUses[c];
        ++to->remainingUses[c];
    }
}

// Operand `index` of `user` reads `to` instead of `from`; false (nothing
// changed) when it does not read `from`.
bool relinkOperand(IrInstruction& user, int32_t index, const IrInstruction* from, IrInstruction* to,
                   IrContext& ctx) {
    if (index < 1 || index > user.srcCount || user.operand(index).definition != from) return false;
    user.setOperandDefinition(index, to, true, ctx);
    return true;
}

int32_t constantWindowMode(const IrInstruction& instruction) {
    return instruction.operand(0).kind == REGTYPE_KC_AL ? 2 : 1;
}

// The opcode-327 instruction a constant index load reads, or null.
IrInstruction* windowSource(const IrInstruction& instruction) {
    IrInstruction* source = instruction.srcCount >= 1 ? instruction.operand(1).definition : nullptr;
    return source != nullptr && source->opcode() == OP_327 ? source : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Index-register slots

void ListScheduler::clearResourceSlots() {
    for (ScheduleNode*& slot : indexSlots) slot = nullptr;
    constantWindowSlots = std::max(0, target.constantWindowSlotCount(0));
    constantWindowSize = target.largestConstantWindow(nullptr, 0);
    constantWindows.assign(static_cast<size_t>(constantWindowSlots), ConstantWindow{});
    std::fill(constantIndexUse.begin(), constantIndexUse.end(), 0);
}

void ListScheduler::readSlotLoad(ScheduleNode* node, ScheduleNode* load, uint32_t component) {
    node->instruction->setOperandDefinition(1, load->instruction, true, ctx);
    node->instruction->operand(1).selector = replicate(component);
    setChainNext(node, chainNextOf(load));
    setChainNext(load, node);
    // The slot's component stays busy until the readers have issued; the
    // slot's load has issued, so they do not wait for it.
    for (DependenceEdge* edge : edgesOf(node->successors, ctx.memory(IR_POOL_PASS))) {
        if (edge->kind != DEP_DATA) continue;
        if (addDataEdge(load, edge->to, edge->sourceIndex, edge->subIndex,
                        componentFlag(component)) != nullptr) {
            --edge->to->pendingPredecessors;
        }
    }
}

bool ListScheduler::assignIndexSlot(ScheduleNode* node, bool reuseOnly) {
    IrInstruction* instruction = node->instruction;
    if (instruction->srcCount < 1) return false;
    if (indexSlotCount < 0) {
        const uint32_t kind = instruction->operand(0).kind;
        const int32_t count =
            kind == REGTYPE_TBI || kind == REGTYPE_SBI ? 1 : target.indexRegisterComponentCount;
        indexSlotCount = std::clamp(count, 1, static_cast<int32_t>(MAX_INDEX_SLOTS));
    }
    const uint32_t c = selectedSourceComponent(*instruction);
    // A load that writes nothing has no value to place in the index register.
    if (c > 3) return false;
    if (reuseIndexSlot(node, c)) return true;
    if (reuseOnly) return false;
    const int32_t chosen = chooseIndexSlot();
    if (chosen < 0) return false;
    const uint32_t k = static_cast<uint32_t>(chosen);
    if ((target.flags & TARGET_PAIRED_ISSUE) == 0 && extendIndexFiller(node, k, c)) return true;
    return fillIndexSlot(node, k, c);
}

bool ListScheduler::reuseIndexSlot(ScheduleNode* node, uint32_t c) {
    // A slot already holds this value and component. A load of the slot with
    // the same destination kind and modes serves this one too. When that
    // load also has this load's base (its companion value, which a relative
    // read takes from the load it reads), the readers of this load are
    // handed to it and this load is dropped. With another base the readers
    // must keep reading this load: it reads the slot's component itself and
    // issues, so that each read keeps its own base.
    const IrInstruction* instruction = node->instruction;
    const IrInstruction* definer = instruction->operand(1).definition;
    const uint32_t slotCount = static_cast<uint32_t>(indexSlotCount);
    for (uint32_t k = 0; k < slotCount; ++k) {
        ScheduleNode* slot = indexSlots[k];
        if (slot == nullptr) continue;
        const IrInstruction& load = *slot->instruction;
        const uint32_t component = k % 4;
        if (load.operand(1).definition != definer ||
            selectorByte(load.operand(1).selector, component) != c ||
            indexModeByte(load) != indexModeByte(*instruction)) {
            continue;
        }
        ScheduleNode* sibling = nullptr;
        ScheduleNode* shared = nullptr;
        for (ScheduleNode* u = chainNextOf(slot); u != nullptr; u = chainNextOf(u)) {
            const IrInstruction& other = *u->instruction;
            if (u != node && u->issueCycle >= 0 && other.isLive() &&
                other.operand(1).definition == slot->instruction &&
                other.operand(1).selector == replicate(component) &&
                other.operand(0).kind == instruction->operand(0).kind &&
                (other.perChannel[0] & 0xffffu) == (instruction->perChannel[0] & 0xffffu)) {
                if (sibling == nullptr) sibling = u;
                if (other.companionValue == instruction->companionValue) {
                    shared = u;
                    break;
                }
            }
        }
        if (sibling == nullptr) continue;
        if (shared == nullptr) {
            readSlotLoad(node, slot, component);
        } else {
            handReadersToSharedLoad(node, slot, shared, component);
        }
        return true;
    }
    return false;
}

void ListScheduler::handReadersToSharedLoad(ScheduleNode* node, ScheduleNode* slot,
                                            ScheduleNode* shared, uint32_t component) {
    for (DependenceEdge* edge : edgesOf(node->successors, ctx.memory(IR_POOL_PASS))) {
        if (edge->kind != DEP_DATA) continue;
        ScheduleNode* user = edge->to;
        relinkOperand(*user->instruction, edge->sourceIndex, node->instruction, shared->instruction,
                      ctx);
        // The slot's component stays busy until the user has issued.
        if (addDataEdge(slot, user, edge->sourceIndex, edge->subIndex, componentFlag(component)) !=
            nullptr) {
            --user->pendingPredecessors;
        }
        // The shared load has issued: the user no longer waits for it, but
        // still keeps the latency after it (its issue released the user
        // only for its own edges).
        moveRemainingUses(*edge, node, shared);
        moveEdgeSource(edge, shared);
        --user->pendingPredecessors;
        user->readyCycle = std::max(user->readyCycle, shared->issueCycle + edge->latency);
        // A user whose last wait was this load waits for nothing now: its
        // edges went to loads that have issued, so no issue releases it.
        if (user->pendingPredecessors == 0 && user->issueCycle < 0 && user->list == nullptr)
            makeReady(user);
    }
    issueDeadNode(node);
}

int32_t ListScheduler::chooseIndexSlot() const {
    // The first empty slot, else the one whose load has no uses left in its
    // component and issued earliest.
    const uint32_t slotCount = static_cast<uint32_t>(indexSlotCount);
    int32_t chosen = -1;
    for (uint32_t k = 0; k < slotCount && chosen < 0; ++k)
        if (indexSlots[k] == nullptr) chosen = static_cast<int32_t>(k);
    if (chosen >= 0) return chosen;
    for (uint32_t k = 0; k < slotCount; ++k) {
        const ScheduleNode* slot = indexSlots[k];
        if (slot->remainingUses[k % 4] != 0) continue;
        if (chosen < 0 || slot->issueCycle < indexSlots[chosen]->issueCycle)
            chosen = static_cast<int32_t>(k);
    }
    return chosen;
}

bool ListScheduler::extendIndexFiller(ScheduleNode* node, uint32_t k, uint32_t c) {
    // A filler of the same value in another slot of the group also writes
    // this slot's component.
    const IrInstruction& instruction = *node->instruction;
    const IrInstruction* definer = instruction.operand(1).definition;
    const uint32_t slotCount = static_cast<uint32_t>(indexSlotCount);
    const uint32_t component = k % 4;
    const uint32_t fillerOpcode = indexModeByte(instruction) != 0 ? OP_MOVA_V : OP_161;
    const uint32_t groupStart = k - component;
    for (uint32_t j = groupStart; j < groupStart + 4 && j < slotCount; ++j) {
        ScheduleNode* other = indexSlots[j];
        if (j == k || other == nullptr) continue;
        IrInstruction& load = *other->instruction;
        if (load.opcode() != fillerOpcode || load.operand(1).definition != definer) continue;
        if (indexSlots[k] != nullptr &&
            lastReadCycle(indexSlots[k], static_cast<int32_t>(component)) >= other->issueCycle) {
            continue;
        }
        const uint32_t shift = 8 * component;
        load.operand(0).selector &= ~(0xffu << shift);
        load.operand(1).selector = (load.operand(1).selector & ~(0xffu << shift)) | (c << shift);
        indexSlots[k] = other;
        readSlotLoad(node, other, component);
        return true;
    }
    return false;
}

bool ListScheduler::fillIndexSlot(ScheduleNode* node, uint32_t k, uint32_t c) {
    // A new filler load of the component. A spare kept from a refused
    // attempt serves only a load of the same index mode.
    IrInstruction* instruction = node->instruction;
    IrInstruction* definer = instruction->operand(1).definition;
    const uint32_t component = k % 4;
    IrInstruction* spare = spareFiller;
    if (spare != nullptr && indexModeByte(*spare) != indexModeByte(*instruction)) spare = nullptr;
    IrInstruction* filler =
        model->makeFillerInstruction(spare, static_cast<int32_t>(indexModeByte(*instruction)));
    if (filler == nullptr) return false;
    filler->perChannel[0] = (filler->perChannel[0] & ~0xffffu) |
                            (indexModeByte(*instruction) << 8) | secondModeByte(*instruction);
    IrOperand& destination = filler->operand(0);
    destination.number = static_cast<int32_t>(k);
    destination.kind = REGTYPE_A;
    destination.selector = singleComponentMask(component);
    // Source 1 is linked (with its use) only once the filler issues.
    IrOperand& source = filler->operand(1);
    source.assign(instruction->operand(1));
    source.definition = nullptr;
    source.selector = replicate(c);
    if (!model->canIssue(*filler)) {
        spareFiller = filler;
        return false;
    }
    filler->setOperandDefinition(1, definer, true, ctx);
    if (spareFiller == filler) spareFiller = nullptr;
    ScheduleNode* fillerNode = createNodeForInstruction(filler, node, cycle);
    if (fillerNode == nullptr) return false;
    indexSlots[k] = fillerNode;
    instruction->setOperandDefinition(1, filler, true, ctx);
    instruction->operand(1).selector = replicate(component);
    setChainNext(fillerNode, node);
    setChainNext(node, nullptr);
    for (DependenceEdge* edge : edgesOf(node->successors, ctx.memory(IR_POOL_PASS))) {
        if (edge->kind != DEP_DATA) continue;
        addDataEdge(fillerNode, edge->to, edge->sourceIndex, edge->subIndex,
                    componentFlag(component));
    }
    issueNode(fillerNode);
    return true;
}

ScheduleNode* ListScheduler::indexSlotFallback() {
    const int32_t count = std::clamp(indexSlotCount, 0, static_cast<int32_t>(MAX_INDEX_SLOTS));
    for (int32_t k = 0; k < count; ++k) {
        ScheduleNode* slot = indexSlots[k];
        if (slot == nullptr) continue;
        const uint32_t component = static_cast<uint32_t>(k) % 4;
        for (ScheduleNode* u = chainNextOf(slot); u != nullptr; u = chainNextOf(u)) {
            if (u->instruction->operand(1).selector != replicate(component) ||
                !hasRemainingUses(u)) {
                continue;
            }
            ScheduleNode* copy = moveUsersToCopy(u, usedComponentsMask(u), k);
            if (copy != nullptr && copy->pendingPredecessors == 0) makeReady(copy);
        }
    }
    ScheduleNode* head = aluReady.front();
    if (head != nullptr && model->canIssue(*head->instruction) &&
        secondaryModel->canIssue(*head->instruction)) {
        return head;
    }
    return nullptr;
}

// A clone of `user`'s instruction that reads `definer` through `swizzle`
// takes over the readers of `user` that have not issued. `slot` and
// `component`, when given, name the slot load whose edges to those readers
// for that component go away.
static ScheduleNode* reloadUser(ListScheduler& s, ScheduleNode* user, IrInstruction* definer,
                                uint32_t swizzle, ScheduleNode* slot, int32_t component) {
    IrInstruction* clone = IrInstruction::clone(*user->instruction, s.ctx, false);
    clone->setOperandDefinition(1, definer, true, s.ctx);
    clone->operand(1).selector = swizzle;
    ScheduleNode* cloneNode = s.createNodeForInstruction(clone, user, s.cycle);
    if (cloneNode == nullptr) return nullptr;
    for (DependenceEdge* edge : edgesOf(user->successors, s.ctx.memory(IR_POOL_PASS))) {
        ScheduleNode* reader = edge->to;
        if (reader->issueCycle >= 0) continue;
        if (edge->kind == DEP_DATA)
            relinkOperand(*reader->instruction, edge->sourceIndex, user->instruction, clone, s.ctx);
        if (slot != nullptr) {
            for (DependenceEdge* slotEdge : edgesOf(slot->successors, s.ctx.memory(IR_POOL_PASS))) {
                if (slotEdge->to != reader || slotEdge->kind != DEP_DATA ||
                    slotEdge->components[component] == 0) {
                    continue;
                }
                if (slot->remainingUses[component] > 0) --slot->remainingUses[component];
                s.removeEdge(slotEdge);
            }
        }
        moveRemainingUses(*edge, user, cloneNode);
        s.moveEdgeSource(edge, cloneNode);
        s.makePendingAgain(reader);
    }
    return cloneNode;
}

void ListScheduler::reloadIndexUsers(ScheduleNode* slotNode) {
    IrInstruction* definer = slotNode->instruction->srcCount >= 1
                                 ? slotNode->instruction->operand(1).definition
                                 : nullptr;
    for (ScheduleNode* u = chainNextOf(slotNode); u != nullptr; u = chainNextOf(u)) {
        if (!hasRemainingUses(u)) continue;
        const uint32_t swizzle = u->instruction->operand(1).selector;
        if (ScheduleNode* clone = reloadUser(*this, u, definer, swizzle, nullptr, 0))
            insertReady(clone);
    }
}

void ListScheduler::completeSlots() {
    const int32_t count = std::clamp(indexSlotCount, 0, static_cast<int32_t>(MAX_INDEX_SLOTS));
    for (int32_t k = 0; k < count; ++k) {
        ScheduleNode* slot = indexSlots[k];
        if (slot == nullptr || slot->issueCycle < 0 || slot->issueCycle >= cycle) continue;
        indexSlots[k] = nullptr;
        const uint32_t component = static_cast<uint32_t>(k) % 4;
        if (slot->remainingUses[component] <= 0) continue;
        const IrInstruction& load = *slot->instruction;
        IrInstruction* definer = load.operand(1).definition;
        const uint32_t swizzle = replicate(selectorByte(load.operand(1).selector, component) & 3u);
        for (ScheduleNode* u = chainNextOf(slot); u != nullptr; u = chainNextOf(u)) {
            if (u->instruction->operand(1).selector != replicate(component) ||
                !hasRemainingUses(u)) {
                continue;
            }
            if (ScheduleNode* clone =
                    reloadUser(*this, u, definer, swizzle, slot, static_cast<int32_t>(component))) {
                makeReady(clone);
            }
        }
    }
    for (ConstantWindow& window : constantWindows) {
        ScheduleNode* declaration = window.declaration;
        if (declaration == nullptr || declaration->issueCycle < 0 ||
            declaration->issueCycle >= cycle) {
            continue;
        }
        reloadIndexUsers(declaration);
        window = ConstantWindow{};
    }
    cycleRecords.clear();
}

// ---------------------------------------------------------------------------
// Constant windows

// The windows as the model's window check sees them; a target without
// window slots always offers one more, free.
static PoolVector<ConstantWindowRecord> windowSnapshot(const ListScheduler& s) {
    PoolVector<ConstantWindowRecord> records(s.ctx.memory(IR_POOL_PASS));
    records.reserve(s.constantWindows.size() + 1);
    for (const ConstantWindow& window : s.constantWindows) {
        ConstantWindowRecord record;
        if (window.declaration != nullptr) {
            record.bank = window.bank;
            record.first = window.base;
            record.size = window.size;
            record.kind = window.mode;
            record.source = window.source;
        }
        records.push_back(record);
    }
    if (s.constantWindowSlots == 0) records.push_back(ConstantWindowRecord{});
    return records;
}

bool ListScheduler::constantWindowsFit(const ScheduleNode* node) {
    PoolVector<ConstantWindowRecord> snapshot = windowSnapshot(*this);
    for (DependenceEdge* edge : edgesOf(node->predecessors, ctx.memory(IR_POOL_PASS))) {
        if (edge->kind != DEP_DATA) continue;
        const ScheduleNode* load = edge->from;
        const IrInstruction& instruction = *load->instruction;
        if (!instruction.isConstantIndexLoad()) continue;
        const IrInstruction* source = instruction.operand(1).definition;
        if (source != nullptr && source->isCkDeclaration()) continue;
        if (source != nullptr && source->opcode() == OP_327 && model->prefersFetchPhase(0) == 0 &&
            secondaryModel->currentLatency() < load->readyCycle) {
            return false;
        }
        if (!placeConstantWindow(*model, instruction, static_cast<int32_t>(snapshot.size()),
                                 snapshot.data(), constantWindowSize)) {
            return false;
        }
    }
    return true;
}

void ListScheduler::bindConstantWindow(ScheduleNode* node) {
    IrInstruction* instruction = node->instruction;
    leaveList(node);
    const int32_t indexRegister = instruction->operand(0).number;
    if (indexRegister >= 0 && static_cast<size_t>(indexRegister) < constantIndexUse.size() &&
        constantIndexUse[indexRegister] > 0) {
        --constantIndexUse[indexRegister];
    }
    const int32_t mode = constantWindowMode(*instruction);
    const int32_t bank = static_cast<int32_t>(instruction->perChannel[1]);
    IrInstruction* source = windowSource(*instruction);
    // Constant indexes are small; the window arithmetic stays in 32 bits.
    const int32_t index = static_cast<int32_t>(std::min(instruction->companionValue, 0x7fff0000u));
    auto bindTo = [&](ScheduleNode* declaration) {
        instruction->setOperandDefinition(1, declaration->instruction, true, ctx);
        setChainNext(node, chainNextOf(declaration));
        setChainNext(declaration, node);
        node->readyCycle = node->issueCycle = cycle;
        joinIssueGroup(node);
    };
    for (ConstantWindow& window : constantWindows) {
        if (window.declaration == nullptr || window.mode != mode) continue;
        if (!((window.bank == bank && window.source == source) ||
              model->isSameWindowSource(window.source, source))) {
            continue;
        }
        bool fits = index >= window.base && index < window.base + window.size;
        if (!fits && mode == 1 && window.size == 16 && constantWindowSize == 32) {
            if (index >= window.base && index < window.base + 32) {
                window.size = 32;
                fits = true;
            } else if (index >= window.base - 16 && index < window.base + 16) {
                window.base -= 16;
                window.size = 32;
                window.declaration->instruction->companionValue =
                    static_cast<uint32_t>(window.base);
                fits = true;
            }
        }
        if (fits) {
            bindTo(window.declaration);
            return;
        }
    }

    // A new window. Without a free slot (always so on a target that reports
    // none) the declaration is kept in an extra slot behind the others.
    const bool lowWindow = ctx.isOptionEnabled(OPTION_LOW_CONSTANT_WINDOW);
    size_t slot = constantWindows.size();
    if (lowWindow && index < 8 && !constantWindows.empty()) {
        slot = 0;
    } else {
        for (size_t w = lowWindow ? 1 : 0; w < constantWindows.size(); ++w) {
            if (constantWindows[w].declaration == nullptr) {
                slot = w;
                break;
            }
        }
    }
    if (slot == constantWindows.size()) constantWindows.emplace_back();
    IrInstruction* declaration = IrInstruction::create(OP_REG_DECL, ctx);
    declaration->operand(0).number = static_cast<int32_t>(slot);
    declaration->operand(0).kind = REGTYPE_CK;
    declaration->perChannel[1] = static_cast<uint32_t>(bank);
    declaration->companionValue = static_cast<uint32_t>(index - index % 16);
    if (IrInstruction* definer = instruction->operand(1).definition) {
        const int sourceIndex = declaration->appendSource(nullptr, ctx);
        declaration->setOperandDefinition(sourceIndex, definer, true, ctx);
        declaration->operand(sourceIndex).selector = instruction->operand(1).selector;
    }
    ScheduleNode* declarationNode = createNodeForInstruction(declaration, node, cycle);
    if (declarationNode == nullptr) return;
    ConstantWindow& window = constantWindows[slot];
    window.declaration = declarationNode;
    window.bank = bank;
    window.base = index - index % 16;
    window.size = 16;
    window.mode = mode;
    window.source = source;
    setChainNext(declarationNode, nullptr);
    declarationNode->readyCycle = declarationNode->issueCycle = cycle;
    joinIssueGroup(declarationNode);
    bindTo(declarationNode);
}

namespace {

// How a past cycle takes a copy of a constant index load.
enum PastCycleFit : int32_t {
    PAST_FIT_NONE = 0,
    // The cycle's free components cover the used ones.
    PAST_FIT_COMPONENTS = 1,
    // A load of one used component joins the cycle as a partner.
    PAST_FIT_PARTNER = 2,
    // A cycle of three components takes the load beside them.
    PAST_FIT_THREE_COMPONENTS = 3,
};

struct PastCycleChoice {
    size_t index = 0;
    PastCycleFit fit = PAST_FIT_NONE;
};

// The first (newest) past cycle that can take a copy of the used
// components of `load` (`count` of them).
PastCycleChoice findPastCycle(const PoolVector<CycleRecord>& records, const ScheduleNode& load,
                              int32_t count) {
    for (size_t i = 0; i < records.size(); ++i) {
        const CycleRecord& record = records[i];
        bool covers = true;
        int32_t set = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            set += record.components[c] != 0 ? 1 : 0;
            if (load.remainingUses[c] > 0 && record.components[c] == 0) covers = false;
        }
        if (covers) return {i, PAST_FIT_COMPONENTS};
        if (record.flags[0] != 0 && count == 1) return {i, PAST_FIT_PARTNER};
        if (record.flags[0] != 0 && record.flags[1] != 0 && set == 3)
            return {i, PAST_FIT_THREE_COMPONENTS};
    }
    return {records.size(), PAST_FIT_NONE};
}

}  // namespace

void ListScheduler::placeInPastCycles(int32_t atMost) {
    if (cycleRecords.empty()) return;
    PoolVector<ConstantWindowRecord> snapshot = windowSnapshot(*this);
    for (ConstantWindow& window : constantWindows)
        if (window.declaration != nullptr) reloadIndexUsers(window.declaration);
    int32_t excess = -constantWindowSlots;
    for (int32_t use : constantIndexUse)
        if (use > 0) ++excess;
    if (excess <= 0) return;
    int32_t budget = std::min(excess, atMost);
    ScheduleNode* next = nullptr;
    for (ScheduleNode* load = constantIndexLoads.front(); load != nullptr && budget > 0;
         load = next) {
        next = load->next;
        if (placeLoadInPastCycle(load, snapshot)) --budget;
    }
}

bool ListScheduler::placeLoadInPastCycle(ScheduleNode* load,
                                         PoolVector<ConstantWindowRecord>& snapshot) {
    const uint32_t used = usedComponentsMask(load);
    int32_t count = 0;
    for (uint32_t c = 0; c < 4; ++c) count += load->remainingUses[c] > 0 ? 1 : 0;
    if (count == 0) {
        constantIndexLoads.remove(load);
        return false;
    }
    const int32_t indexRegister = load->instruction->operand(0).number;
    const bool counted = indexRegister >= 0 &&
                         static_cast<size_t>(indexRegister) < constantIndexUse.size() &&
                         constantIndexUse[indexRegister] < 2;
    if (model->acceptsPastCyclePlacement(count, 0) == 0 || !counted ||
        !placeConstantWindow(*model, *load->instruction, static_cast<int32_t>(snapshot.size()),
                             snapshot.data(), constantWindowSize)) {
        return false;
    }
    const PastCycleChoice choice = findPastCycle(cycleRecords, *load, count);
    if (choice.fit == PAST_FIT_NONE) return false;
    const auto record = cycleRecords.begin() + static_cast<std::ptrdiff_t>(choice.index);
    if (record->lastInstruction == nullptr || record->lastInstruction->owner == nullptr)
        return false;
    // The record is used up; the issue below may clear the records.
    const CycleRecord past = *record;
    cycleRecords.erase(record);
    ScheduleNode* copy = moveUsersToCopy(load, used, -1);
    if (copy == nullptr) return false;
    IrInstruction* placed = copy->instruction;
    insertIntoPastCycle(*placed, past, choice.fit);
    leaveList(copy);
    copy->readyCycle = copy->issueCycle = past.cycle;
    model->notePastCyclePlacement();
    model->removeFromCounts(*copy);
    onIssueBookkeeping(copy);
    releaseSuccessors(copy);
    if (!ctx.isOptionEnabled(OPTION_SCHEDULER_REGISTERS) || freeSince[0].empty()) {
        placed->flags[0] |= INSTR_CROSSES_BLOCK;
        placed->operand(0).number = freshVirtualRegister();
    }
    return true;
}

void ListScheduler::insertIntoPastCycle(IrInstruction& placed, const CycleRecord& past,
                                        int32_t fit) {
    IrInstruction* last = past.lastInstruction;
    Block* owner = last->owner;
    if (fit == PAST_FIT_PARTNER || (fit == PAST_FIT_COMPONENTS && past.flags[0] != 0)) {
        owner->insertInstructionAfter(last, &placed);
        last->flags[0] |= INSTR_GROUPED;
        if (fit == PAST_FIT_PARTNER) placed.flags[0] |= INSTR_PAST_CYCLE;
        return;
    }
    // Past dead and control instructions of the cycle, up to the first one
    // that closes a cycle.
    IrInstruction* x = last;
    while (x != owner->endMarker() &&
           (!x->isLive() || (x->flags[0] & (INSTR_NO_WORK | INSTR_NO_EMIT)) != 0)) {
        x = IrInstruction::fromNode(x->next);
        if ((x->flags[0] & INSTR_GROUPED) == 0) break;
    }
    owner->insertInstructionBefore(x, &placed);
    placed.flags[0] |= INSTR_GROUPED;
    if (fit != PAST_FIT_THREE_COMPONENTS) return;
    x->flags[0] |= INSTR_PAST_CYCLE;
    const int32_t total = totalRegisterCount(ctx);
    if (x->hasRegisterResult() && (x->flags[0] & INSTR_FIXED_POSITION) != 0 &&
        target.registerFileSize4(nullptr) == 2 && x->operand(0).number == total - 2) {
        x->operand(0).number = total - 1;
    }
}

// ---------------------------------------------------------------------------
// LDS queue

bool ListScheduler::pairLdsRead(ScheduleNode* node) {
    ScheduleNode* read = ldsQueue.back();
    if (read == nullptr || read->instruction->opcode() != OP_368 || read->issueCycle != cycle ||
        node->instruction->opcode() != OP_368 || model->pairsLdsReads() == 0) {
        return false;
    }
    node->readyCycle = node->issueCycle = cycle;
    model->removeFromCounts(*node);
    onIssueBookkeeping(node);
    // The first read delivers the second value in component y.
    IrInstruction* first = read->instruction;
    first->operand(0).selector &= ~0x0000ff00u;
    const PoolVector<DependenceEdge*> edges = edgesOf(node->successors, ctx.memory(IR_POOL_PASS));
    for (DependenceEdge* edge : edges) {
        if (edge->kind != DEP_DATA) continue;
        if (edge->components[0] != 0) {
            edge->components[0] = 0;
            edge->components[1] = 1;
            if (node->remainingUses[0] > 0) --node->remainingUses[0];
            ++read->remainingUses[1];
        }
        IrInstruction* user = edge->to->instruction;
        if (!relinkOperand(*user, edge->sourceIndex, node->instruction, first, ctx)) continue;
        uint32_t& swizzle = user->operand(edge->sourceIndex).selector;
        for (uint32_t p = 0; p < 4; ++p)
            if (selectorByte(swizzle, p) < 4)
                swizzle = (swizzle & ~(0xffu << (8 * p))) | (1u << (8 * p));
    }
    releaseSuccessors(node);
    for (DependenceEdge* edge : edgesOf(node->successors, ctx.memory(IR_POOL_PASS)))
        moveEdgeSource(edge, read);
    // The second read has no instruction of its own any more.
    node->instruction->remove(ctx);
    return true;
}

void ListScheduler::drainLdsQueue() {
    bool placed = false;
    bool written[4] = {};
    while (ScheduleNode* head = ldsQueue.popFront()) {
        const uint32_t category = head->instruction->category();
        if (category >= 57 && category <= 59) continue;
        for (DependenceEdge* edge : edgesOf(head->successors, ctx.memory(IR_POOL_PASS))) {
            if (edge->kind != DEP_DATA) continue;
            ScheduleNode* consumer = edge->to;
            if (consumer->issueCycle >= 0) continue;
            if (!isGroupRegisterFree(consumer)) splitOffCopy(consumer);
            leaveList(consumer);
            if (ldsConsumerX == consumer) ldsConsumerX = nullptr;
            if (ldsConsumerOther == consumer) ldsConsumerOther = nullptr;
            const uint32_t mask = consumer->instruction->operand(0).selector;
            bool overlaps = false;
            for (uint32_t c = 0; c < 4; ++c)
                if (selectorByte(mask, c) != 1 && written[c]) overlaps = true;
            if (overlaps) {
                commitCycle();
                clearIssueGroup();
                std::fill(std::begin(written), std::end(written), false);
            }
            for (uint32_t c = 0; c < 4; ++c)
                if (selectorByte(mask, c) != 1) written[c] = true;
            consumer->readyCycle = consumer->issueCycle = std::min(head->issueCycle + 5, cycle - 1);
            joinIssueGroup(consumer);
            model->removeFromCounts(*consumer);
            onIssueBookkeeping(consumer);
            releaseSuccessors(consumer);
            if (head->remainingUses[0] > 0 || head->remainingUses[1] > 0)
                consumer->instruction->operand(1).modifiers &= ~OPERAND_POPS_QUEUE;
            placed = true;
        }
    }
    if (placed) {
        commitCycle();
        clearIssueGroup();
    }
}

}  // namespace zel
