// Register binding while the list scheduler issues (option 46).
//
// Every register group is bound to one register, and with option 47 its
// members are chained into one sequence of partial writes into that
// register. At commit a value without a bound group takes a register from
// the per-component occupancy map by best fit: the register whose free
// components fit the value with the fewest components left over, reusing
// registers up to the range's high-water mark before raising it. When no
// register fits, a number beyond the register file is handed out; such a
// value gets a fresh virtual register again when its last reader issues, so
// that the register allocator places it. Values that never die are given
// virtual registers at the end of their block.
//
// Targets with a second register file (registerFileSize2 >= 1) choose a
// value's register when it dies instead, from the cycles since which each
// register component has been free (the free-since scheme).
#include <algorithm>
#include <bit>
#include <climits>

#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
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

// Marks a component that is occupied in the free-since arrays.
constexpr int32_t OCCUPIED = 0x7fffffff;
// An instruction that takes the last register of the fourth file instead of
// the one before it.
constexpr uint32_t INSTR_LAST_SPECIAL_REGISTER = 0x800;
constexpr uint32_t ALL_COMPONENTS = 0x01010101u;

bool crossesBlocks(const IrInstruction& instruction) {
    return (instruction.flags[0] & INSTR_CROSSES_BLOCK) != 0;
}

bool isPinned(const IrInstruction& instruction) {
    return (instruction.flags[0] & INSTR_FIXED_POSITION) != 0;
}

void pin(IrInstruction& instruction, int32_t reg) {
    instruction.operand(0).number = reg;
    instruction.flags[0] |= INSTR_FIXED_POSITION;
}

void unpin(IrInstruction& instruction, int32_t virtualRegister) {
    instruction.operand(0).number = virtualRegister;
    instruction.flags[0] &= ~INSTR_FIXED_POSITION;
}

WriteMask writeMaskOf(const IrInstruction& instruction) { return instruction.operand(0).selector; }

bool writes(WriteMask mask, int c) {
    return selectorByte(mask, static_cast<uint32_t>(c)) != MASK_SKIPPED;
}

bool asks(ChannelFlags flags, int c) { return selectorByte(flags, static_cast<uint32_t>(c)) != 0; }

bool keepsLists(const IrContext& ctx) {
    return ctx.program != nullptr && ctx.program->keepsUseLists();
}

// The components that `instruction`, run in register `reg`, moves there
// besides those it writes. With the chains of partial writes left as they
// are (option 47 off), a partial write whose previous value sits in another
// register has the components it keeps copied into its register with it.
ChannelFlags movedInChannels(const IrInstruction& instruction, int32_t reg, bool chains) {
    const IrInstruction* previous = instruction.previousValueDefinition();
    if (chains || previous == nullptr) return 0;
    if (isPinned(*previous) && previous->operand(0).number == reg &&
        previous->operand(0).kind == instruction.operand(0).kind) {
        return 0;
    }
    return keptChainChannels(instruction);
}

// Visits the nodes of the current cycle: the five slots, then the list.
// The visits must leave the group as it is.
template <typename Visit>
void forEachCycleNode(const IssueGroup& group, Visit visit) {
    for (ScheduleNode* slot : group.slots)
        if (slot != nullptr) visit(slot);
    if (group.list != nullptr)
        for (uint32_t i = 0; i < group.list->size(); ++i) visit(group.list->get<ScheduleNode>(i));
}

// The instructions that hold `group`'s register: the group's chain, from
// the last member issued back through the previous-value operands, and the
// other members of the block (without option 47 the members are not
// chained). Only instructions still pinned at the group's register count, so
// the walk stays inside the group and a group given up once stays given up.
PoolVector<IrInstruction*> groupHolders(const RegisterGroup& group,
                                        const PoolVector<ScheduleNode*>& nodes, PoolMemory memory) {
    PoolVector<IrInstruction*> holders(memory);
    auto holds = [&group, &holders](IrInstruction* i) {
        return isPinned(*i) && i->operand(0).number == group.registerNumber &&
               std::find(holders.begin(), holders.end(), i) == holders.end();
    };
    if (group.lastNode != nullptr)
        for (IrInstruction* i = group.lastNode->instruction; i != nullptr && holds(i);
             i = i->previousValueDefinition())
            holders.push_back(i);
    for (ScheduleNode* node : nodes)
        if (node->group == &group && holds(node->instruction)) holders.push_back(node->instruction);
    return holders;
}

// Forgets the occupants of `reg` that belong to `group`.
void releaseGroupRows(PoolVector<ScheduleNode*> (&occupants)[4], int32_t reg,
                      const RegisterGroup& group) {
    if (reg < 0) return;
    const size_t row = static_cast<size_t>(reg);
    for (auto& column : occupants)
        if (row < column.size() && column[row] != nullptr && column[row]->group == &group)
            column[row] = nullptr;
}

}  // namespace

// ---- The map ---------------------------------------------------------------

void ListScheduler::initRegisterMap() {
    layOutRegisterMap(target.generalRegisterCount(nullptr, 0), target.registerFileSize3(nullptr),
                      target.registerFileSize2(nullptr), target.registerFileSize4(nullptr));
}

void ListScheduler::layOutRegisterMap(int32_t general, int32_t secondRange, int32_t secondFile,
                                      int32_t fourthFile) {
    generalRegisters = std::max(general, 0);
    secondFileSize = std::max(secondFile, 0);
    fourthFileSize = std::max(fourthFile, 0);
    registerCount = generalRegisters + std::max(secondRange, 0);
    totalRegisters = registerCount + secondFileSize + fourthFileSize;
    registersHandedOut = registerCount;
    const size_t rows = static_cast<size_t>(registerCount);
    for (int c = 0; c < 4; ++c) {
        occupants[c].assign(rows, nullptr);
        freeSince[c].assign(secondFileSize >= 1 ? rows : 0, 0);
        freeSinceSecond[c].assign(static_cast<size_t>(secondFileSize), 0);
    }
    availableRegisters = BitVector::initIn(
        ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(static_cast<uint32_t>(registerCount))),
        static_cast<uint32_t>(registerCount));
    occupiedRows = BitVector::initIn(
        ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(static_cast<uint32_t>(registerCount))),
        static_cast<uint32_t>(registerCount));
    highWaterGeneral = highWaterSecondRange = highWaterFreeSince = highWaterSecondFile = -1;
}

void ListScheduler::resetRegisterMap(const BitVector* allowed) {
    // A map never laid out for the program is laid out from the target now.
    if (totalRegisters == 0) initRegisterMap();
    if (availableRegisters == nullptr ||
        availableRegisters->bitCount != static_cast<uint32_t>(registerCount)) {
        availableRegisters = BitVector::initIn(
            ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(static_cast<uint32_t>(registerCount))),
            static_cast<uint32_t>(registerCount));
    }
    // Without a set nothing may be bound in the file: values then go beyond
    // it and the allocator places them.
    availableRegisters->clear();
    if (allowed != nullptr) availableRegisters->copyFrom(*allowed);
    // Below the register count only the recorded rows can hold an occupant:
    // they are cleared one by one, the rows handed out beyond the file all.
    const size_t rows = occupants[0].size();
    size_t firstUnrecorded = 0;
    if (occupiedRows != nullptr && occupiedRows->bitCount == static_cast<uint32_t>(registerCount)) {
        const uint32_t* words = occupiedRows->words();
        for (uint32_t w = 0; w < occupiedRows->wordCount; ++w) {
            for (uint32_t bits = words[w]; bits != 0; bits &= bits - 1) {
                const size_t row = 32 * w + static_cast<uint32_t>(std::countr_zero(bits));
                for (auto& column : occupants)
                    if (row < column.size()) column[row] = nullptr;
            }
        }
        firstUnrecorded = std::min(rows, static_cast<size_t>(registerCount));
        occupiedRows->clear();
    } else {
        occupiedRows = BitVector::initIn(
            ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(static_cast<uint32_t>(registerCount))),
            static_cast<uint32_t>(registerCount));
    }
    for (int c = 0; c < 4; ++c) {
        const auto from = occupants[c].begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     firstUnrecorded, occupants[c].size()));
        std::fill(from, occupants[c].end(), nullptr);
        std::fill(freeSince[c].begin(), freeSince[c].end(), 0);
        std::fill(freeSinceSecond[c].begin(), freeSinceSecond[c].end(), 0);
    }
}

void ListScheduler::occupy(ScheduleNode* node, int32_t reg, uint32_t writeMask) {
    if (reg < 0) return;
    const size_t row = static_cast<size_t>(reg);
    if (row >= occupants[0].size()) {
        const size_t rows = std::max(row + 1, occupants[0].size() * 2);
        for (auto& column : occupants) column.resize(rows, nullptr);
    }
    for (int c = 0; c < 4; ++c)
        if (writes(writeMask, c)) occupants[c][row] = node;
    if (occupiedRows != nullptr) occupiedRows->set(static_cast<uint32_t>(reg));
}

void ListScheduler::occupyKept(ScheduleNode* node, int32_t reg) {
    const IrInstruction& instruction = *node->instruction;
    const IrInstruction* previous = instruction.previousValueDefinition();
    if (previous == nullptr) return;
    const ChannelFlags kept = keptChainChannels(instruction);
    uint32_t mask = WRITE_MASK_NONE;
    if (movedInChannels(instruction, reg, false) == 0) {
        // In place: the components are its previous value's, in use while
        // either value needs them.
        node->keptFrom = graph.nodeOf(*previous);
        mask = writeMaskFromChannels(kept);
    } else {
        // Copied in after the cycle, except what another instruction of the
        // cycle writes there.
        const size_t row = static_cast<size_t>(reg);
        for (int c = 0; c < 4; ++c) {
            if (!asks(kept, c)) continue;
            const ScheduleNode* occupant = row < occupants[c].size() ? occupants[c][row] : nullptr;
            if (occupant == nullptr || occupant->issueCycle != cycle)
                mask = withSelectorByte(mask, static_cast<uint32_t>(c), MASK_WRITTEN);
        }
    }
    occupy(node, reg, mask);
}

int32_t ListScheduler::usesOfHeld(const ScheduleNode* occupant, int c) const {
    int32_t uses = 0;
    for (const ScheduleNode* n = occupant; n != nullptr; n = n->keptFrom) {
        uses += std::max(n->remainingUses[c], 0);
        if (writes(writeMaskOf(*n->instruction), c)) break;
    }
    return uses;
}

int32_t ListScheduler::handOutBeyondFile() {
    const int32_t reg = registersHandedOut++;
    if (static_cast<size_t>(reg) >= occupants[0].size()) {
        const size_t rows = std::max(static_cast<size_t>(reg) + 1, occupants[0].size() * 2);
        for (auto& column : occupants) column.resize(rows, nullptr);
    }
    return reg;
}

int32_t ListScheduler::freshVirtualRegister() { return ctx.virtualRegisterCounter++; }

// ---- Issue -----------------------------------------------------------------

void ListScheduler::onIssueBookkeeping(ScheduleNode* node) {
    IrInstruction& instruction = *node->instruction;
    const bool bind = ctx.isOptionEnabled(OPTION_SCHEDULER_REGISTERS);
    const bool chains = bind && ctx.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES);
    releaseReadValues(node, bind);

    // A node issued dead has dropped its instruction: it writes nothing, so
    // it neither joins its group's chain (a later member would take the
    // dropped instruction as its previous value) nor holds a register.
    if (!instruction.isLive()) return;

    relinkPreviousValues(instruction, chains);
    if (bind && node->group != nullptr) bindGroupMember(node, chains);
    if (!instruction.hasRegisterResult() || crossesBlocks(instruction)) return;
    chainGroupMember(node, chains);
}

void ListScheduler::releaseReadValues(ScheduleNode* node, bool bind) {
    // The values this node reads lose a use per component.
    if (node->predecessors == nullptr) return;
    const IrInstruction& instruction = *node->instruction;
    const bool freeSinceScheme = secondFileSize >= 1;
    for (uint32_t e = 0; e < node->predecessors->size(); ++e) {
        DependenceEdge* edge = node->predecessors->get<DependenceEdge>(e);
        if (edge->kind != DEP_DATA) continue;
        ScheduleNode* from = edge->from;
        IrInstruction& definition = *from->instruction;
        const uint32_t category = definition.category();
        if (instruction.category() == CATEGORY_MIX &&
            (category == CATEGORY_PSEUDO_A || category == CATEGORY_PSEUDO_B)) {
            leaveList(from);
        }
        if (instruction.isLive() && definition.isConstantIndexLoad()) {
            const IrInstruction* source = definition.operand(1).definition;
            if (source == nullptr || !source->isCkDeclaration()) bindConstantWindow(from);
        }
        // Whether the definition has a register result, asked when a count
        // first reaches 0 (releasing a register does not change it).
        int32_t registerResult = -1;
        for (int c = 0; c < 4; ++c) {
            // A count already at 0 stays there: the value died before.
            if (!edge->carries(c) || from->remainingUses[c] <= 0) continue;
            if (--from->remainingUses[c] != 0 || !bind) continue;
            if (registerResult < 0) registerResult = definition.hasRegisterResult() ? 1 : 0;
            if (registerResult == 0) continue;
            if (!isPinned(definition) && crossesBlocks(definition)) continue;
            if (freeSinceScheme) {
                releaseWithFreeSince(from);
            } else if (isPinned(definition) && definition.operand(0).number >= registerCount) {
                revirtualise(from);
            }
        }
    }
}

void ListScheduler::relinkPreviousValues(IrInstruction& instruction, bool chains) {
    const bool lists = keepsLists(ctx);
    if (chains) {
        // Each source reads the last member of the chain it starts.
        for (int i = 1; i <= instruction.srcCount; ++i) {
            IrInstruction* definition = instruction.operand(i).definition;
            if (definition == nullptr) continue;
            IrInstruction* last = definition;
            for (int steps = 0; steps < 1 << 20; ++steps) {
                IrInstruction* next = last->operand(0).definition;
                if (next == nullptr || next == &instruction || next == definition) break;
                last = next;
            }
            if (last != definition) instruction.setOperandDefinition(i, last, lists, ctx);
        }
        return;
    }
    // A partial write over a dropped value keeps what that value kept.
    while (IrInstruction* previous = instruction.previousValueDefinition()) {
        if (previous->isLive()) break;
        IrInstruction* earlier = previous->previousValueDefinition();
        // The channels read through the dropped value come from what it
        // kept, through both previous-value swizzles.
        const Swizzle kept =
            earlier != nullptr ? previous->operand(previous->srcCount).selector : SWIZZLE_IDENTITY;
        const Swizzle through = composeSwizzles(
            InnerSwizzle{kept}, OuterSwizzle{instruction.operand(instruction.srcCount).selector});
        instruction.removePreviousValueOperand(lists, ctx);
        if (earlier == nullptr) break;
        instruction.setPreviousValueOperand(earlier, lists, ctx).selector = through;
    }
}

void ListScheduler::bindGroupMember(ScheduleNode* node, bool chains) {
    // A member of a bound group writes the group's register.
    IrInstruction& instruction = *node->instruction;
    RegisterGroup* group = node->group;
    const bool freeSinceScheme = secondFileSize >= 1;
    if (group->registerNumber >= 0) {
        pin(instruction, group->registerNumber);
        occupy(node, group->registerNumber, writeMaskOf(instruction));
        if (!chains) occupyKept(node, group->registerNumber);
        if (freeSinceScheme && group->firstIssueCycle == 0 &&
            static_cast<size_t>(group->registerNumber) < freeSince[0].size()) {
            for (int c = 0; c < 4; ++c)
                if (writes(writeMaskOf(instruction), c))
                    freeSince[c][static_cast<size_t>(group->registerNumber)] = OCCUPIED;
        }
    }
    group->firstIssueCycle = std::min(group->firstIssueCycle, node->issueCycle);
}

void ListScheduler::chainGroupMember(ScheduleNode* node, bool chains) {
    IrInstruction& instruction = *node->instruction;
    RegisterGroup* group = node->group;
    const bool lists = keepsLists(ctx);
    ScheduleNode* lastNode = group != nullptr ? group->lastNode : nullptr;
    IrInstruction* last = lastNode != nullptr ? lastNode->instruction : nullptr;
    if (chains) {
        if (last == nullptr) {
            IrInstruction* previous = instruction.previousValueDefinition();
            if (instruction.hasPreviousValue() &&
                (previous == nullptr || previous->category() != CATEGORY_DECLARATION))
                instruction.removePreviousValueOperand(lists, ctx);
        } else if (last != &instruction) {
            // The members form one chain of partial writes into one register.
            last->operand(0).definition = &instruction;
            // Members write one register: the kept channels stay in place.
            instruction.setPreviousValueOperand(last, lists, ctx).selector = SWIZZLE_IDENTITY;
        }
    }
    if (group == nullptr) return;
    // The channels the group writes in this cycle.
    const WriteMask mask = writeMaskOf(instruction);
    if (mask != WRITE_MASK_NONE) {
        if (lastNode == nullptr || lastNode->issueCycle != node->issueCycle) {
            for (int c = 0; c < 4; ++c)
                group->cycleWriteMask[c] = selectorByte(mask, static_cast<uint32_t>(c));
        } else {
            for (int c = 0; c < 4; ++c)
                if (writes(mask, c))
                    group->cycleWriteMask[c] = selectorByte(mask, static_cast<uint32_t>(c));
        }
    }
    group->lastNode = node;
}

bool ListScheduler::isGroupRegisterFree(const ScheduleNode* node) const {
    const RegisterGroup* group = node->group;
    // The session's option last: most nodes have no bound group.
    if (group == nullptr || group->registerNumber < 0 ||
        !ctx.isOptionEnabled(OPTION_SCHEDULER_REGISTERS))
        return true;
    const IrInstruction& instruction = *node->instruction;
    if (instruction.writesSrOrSbi()) return false;
    const int32_t reg = group->registerNumber;
    if (static_cast<size_t>(reg) >= occupants[0].size()) return true;
    const WriteMask mask = writeMaskFromChannels(
        writtenChannels(writeMaskOf(instruction)) |
        movedInChannels(instruction, reg, ctx.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES)));
    for (int c = 0; c < 4; ++c) {
        if (!writes(mask, c)) continue;
        const ScheduleNode* occupant = occupants[c][static_cast<size_t>(reg)];
        if (occupant == nullptr) continue;
        if (occupant != node && occupant->issueCycle == cycle) return false;
        int32_t uses = usesOfHeld(occupant, c);
        // The node's own reads of that register do not keep it busy.
        if (node->predecessors != nullptr) {
            for (uint32_t e = 0; e < node->predecessors->size(); ++e) {
                const DependenceEdge* edge = node->predecessors->get<DependenceEdge>(e);
                const IrInstruction& definition = *edge->from->instruction;
                if (edge->kind == DEP_DATA && edge->carries(c) && isPinned(definition) &&
                    definition.operand(0).number == reg)
                    --uses;
            }
        }
        if (uses > 0) return false;
    }
    return true;
}

// ---- Commit ----------------------------------------------------------------

void ListScheduler::assignCycleRegisters() {
    const bool bind = ctx.isOptionEnabled(OPTION_SCHEDULER_REGISTERS);
    const bool chains = bind && ctx.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES);
    ScheduleNode* vector = issueGroup.slots[ISSUE_VECTOR_ENTRY];
    ScheduleNode* scalar = issueGroup.slots[ISSUE_SCALAR_ENTRY];
    if ((vector == nullptr) != (scalar == nullptr)) {
        ScheduleNode* only = vector != nullptr ? vector : scalar;
        IrInstruction& instruction = *only->instruction;
        if (only->scalarSplit == 0 && only->group == nullptr &&
            instruction.operand(0).kind == REGTYPE_RT)
            instruction.operand(0).kind = REGTYPE_R;
    }

    forEachCycleNode(issueGroup, [&](ScheduleNode* node) {
        const IrInstruction& instruction = *node->instruction;
        const int32_t number = instruction.operand(0).number;
        if (instruction.hasRegisterResult() && isPinned(instruction) && number >= 0 &&
            number < registersHandedOut)
            occupy(node, number, writeMaskOf(instruction));
    });

    // Binding changes registers and the map only, never the cycle's group.
    forEachCycleNode(issueGroup, [&](ScheduleNode* node) {
        IrInstruction& instruction = *node->instruction;
        if (!instruction.hasRegisterResult()) return;
        RegisterGroup* group = node->group;
        const WriteMask mask = writeMaskOf(instruction);
        if (bind && !isPinned(instruction) && !crossesBlocks(instruction)) {
            int32_t reg;
            if (group != nullptr && group->registerNumber >= 0) {
                reg = group->registerNumber;
            } else {
                ChannelFlags wanted = ALL_COMPONENTS;
                if (target.isComponentRemapAllowed(&instruction, 0) != 0) {
                    wanted = group != nullptr ? group->channels() : writtenChannels(mask);
                    if (!chains) wanted |= keptChainChannels(instruction);
                }
                const int32_t range = instruction.operand(0).kind == REGTYPE_RT ? 1 : 0;
                reg = findFreeRegister(range, wanted);
                if (reg < 0) reg = handOutBeyondFile();
                if (group != nullptr) group->registerNumber = reg;
            }
            occupy(node, reg, mask);
            if (!chains) occupyKept(node, reg);
            pin(instruction, reg);
        } else if (!isPinned(instruction)) {
            instruction.operand(0).number = freshVirtualRegister();
        } else if (group != nullptr) {
            group->registerNumber = instruction.operand(0).number;
        }
    });
}

int32_t ListScheduler::findFreeRegister(int32_t range, uint32_t componentMask) {
    const int32_t start = range == 0 ? 0 : generalRegisters;
    int32_t end = range == 0 ? std::min(generalRegisters, registerCount) : registerCount;
    int32_t& highWater = range == 0 ? highWaterGeneral : highWaterSecondRange;
    int32_t best = -1;
    int32_t bestFree = INT_MAX;
    // The components asked for and those in use, bit c for component c.
    uint32_t asked = 0;
    for (int c = 0; c < 4; ++c)
        if (asks(componentMask, c)) asked |= 1u << c;
    if (availableRegisters == nullptr) return best;
    end = std::min(end, static_cast<int32_t>(availableRegisters->bitCount));
    // The registers up to the mark are searched for the tightest fit; a
    // register that never had an occupant in the block is empty, and as
    // every empty register leaves the same components free, only the first
    // of them can win (the earliest of equal fits wins). The others are
    // passed a word at a time. Without the record every register is looked
    // at.
    const int64_t markEnd = static_cast<int64_t>(start) + highWater + 1;
    const int32_t limit = static_cast<int32_t>(std::min<int64_t>(end, markEnd));
    const bool recorded =
        occupiedRows != nullptr && occupiedRows->bitCount >= static_cast<uint32_t>(end);
    const int32_t emptyFree = std::popcount(~asked & 0xfu);
    int32_t firstEmpty = -1;
    // The four columns have one length; a register beyond it has no
    // occupant.
    const size_t rows = occupants[0].size();
    ScheduleNode* const* const columns[4] = {occupants[0].data(), occupants[1].data(),
                                             occupants[2].data(), occupants[3].data()};
    const uint32_t* available = availableRegisters->words();
    bool done = false;
    for (int32_t base = start & ~31; base < limit && !done; base += 32) {
        uint32_t inRange = ~0u;
        if (base < start) inRange &= ~0u << (start - base);
        if (limit - base < 32) inRange &= (1u << (limit - base)) - 1u;
        const uint32_t candidates = available[base / 32] & inRange;
        const uint32_t held = recorded ? occupiedRows->words()[base / 32] : ~0u;
        uint32_t occupied = candidates & held;
        if (firstEmpty < 0 && (candidates & ~held) != 0) {
            const int32_t bit = std::countr_zero(candidates & ~held);
            firstEmpty = base + bit;
            // Asked for every component, an empty register is a perfect fit:
            // only the registers before it may still win.
            if (emptyFree == 0) {
                occupied &= (1u << bit) - 1u;
                done = true;
            }
        }
        for (uint32_t bits = occupied; bits != 0; bits &= bits - 1) {
            const int32_t reg = base + std::countr_zero(bits);
            const size_t row = static_cast<size_t>(reg);
            uint32_t inUse = 0;
            // The register is out as soon as a component asked for is in
            // use; the components not looked at then change nothing.
            for (int c = 0; c < 4 && row < rows && (inUse & asked) == 0; ++c) {
                const ScheduleNode* occupant = columns[c][row];
                // A component written in this cycle is taken even when
                // nothing reads it: one cycle cannot write a component twice.
                if (occupant == nullptr ||
                    (occupant->issueCycle != cycle && usesOfHeld(occupant, c) <= 0))
                    continue;
                inUse |= 1u << c;
                if (occupant->group != nullptr)
                    for (int k = 0; k < 4; ++k)
                        if (occupant->group->components[k] != 0) inUse |= 1u << k;
            }
            // It fits when nothing asked for is in use; the components
            // neither asked for nor in use are left free beside the value.
            const bool fits = (inUse & asked) == 0;
            const int32_t free = std::popcount(~(inUse | asked) & 0xfu);
            if (fits && free < bestFree) {
                best = reg;
                bestFree = free;
                // No later register can fit more tightly: the search is over.
                if (free == 0) {
                    done = true;
                    break;
                }
            }
        }
    }
    if (firstEmpty >= 0 && (emptyFree < bestFree || (emptyFree == bestFree && firstEmpty < best))) {
        best = firstEmpty;
        bestFree = emptyFree;
    }
    // Nothing up to the mark fits: the first available register above it.
    if (best < 0) {
        for (int32_t reg = static_cast<int32_t>(std::max<int64_t>(start, markEnd)); reg < end;
             ++reg) {
            if (availableRegisters->test(static_cast<uint32_t>(reg))) {
                best = reg;
                break;
            }
        }
    }
    if (best >= 0) highWater = std::max(highWater, best - start);
    return best;
}

int32_t ListScheduler::lastReadCycle(const ScheduleNode* node, int32_t component) const {
    int32_t last = node->issueCycle;
    if (node->successors == nullptr || component < 0 || component > 3) return last;
    for (uint32_t e = 0; e < node->successors->size(); ++e) {
        const DependenceEdge* edge = node->successors->get<DependenceEdge>(e);
        if (edge->kind == DEP_DATA && edge->carries(component))
            last = std::max(last, edge->to->issueCycle);
    }
    return last;
}

// ---- Deaths ----------------------------------------------------------------

void ListScheduler::revirtualise(ScheduleNode* node) {
    IrInstruction& instruction = *node->instruction;
    RegisterGroup* group = node->group;
    if (group == nullptr) {
        const int32_t reg = instruction.operand(0).number;
        if (!isPinned(instruction) || reg < registerCount) return;
        const WriteMask mask = writeMaskOf(instruction);
        for (int c = 0; c < 4; ++c)
            if (writes(mask, c) && node->remainingUses[c] > 0) return;
        unpin(instruction, freshVirtualRegister());
        for (auto& column : occupants)
            if (static_cast<size_t>(reg) < column.size() &&
                column[static_cast<size_t>(reg)] == node)
                column[static_cast<size_t>(reg)] = nullptr;
        return;
    }
    const int32_t reg = group->registerNumber;
    if (reg < registerCount || static_cast<size_t>(reg) >= occupants[0].size()) return;
    const size_t row = static_cast<size_t>(reg);
    for (int c = 0; c < 4; ++c) {
        const ScheduleNode* occupant = occupants[c][row];
        if (group->components[c] != 0 && occupant != nullptr && occupant->group == group &&
            occupant->remainingUses[c] > 0)
            return;
    }
    const int32_t fresh = freshVirtualRegister();
    for (IrInstruction* member : groupHolders(*group, graph.nodes, ctx.memory(IR_POOL_PASS)))
        unpin(*member, fresh);
    releaseGroupRows(occupants, reg, *group);
}

void ListScheduler::revirtualiseLeftovers() {
    // Old number -> fresh one, so that the members of a group (which share
    // the old number) share the new one.
    PoolHashMap<int32_t, int32_t> renamed(ctx.memory(IR_POOL_PASS));
    for (ScheduleNode* node : graph.nodes) {
        IrInstruction& instruction = *node->instruction;
        const int32_t reg = instruction.operand(0).number;
        if (!isPinned(instruction) || !instruction.hasRegisterResult() || reg < registerCount)
            continue;
        const size_t row = static_cast<size_t>(reg);
        if (row >= occupants[0].size()) continue;
        // Still held beyond the file: the register's occupant is this node or
        // a member of its group. (A register chosen at death by the
        // free-since scheme has no such occupant.)
        bool held = false;
        for (const auto& column : occupants) {
            const ScheduleNode* occupant = column[row];
            if (occupant != nullptr &&
                (occupant == node || (node->group != nullptr && occupant->group == node->group)))
                held = true;
        }
        if (!held) continue;
        auto [entry, inserted] = renamed.try_emplace(reg, 0);
        if (inserted) entry->second = freshVirtualRegister();
        unpin(instruction, entry->second);
    }
    for (const auto& [reg, fresh] : renamed)
        for (auto& column : occupants) column[static_cast<size_t>(reg)] = nullptr;
}

void ListScheduler::checkBoundRegisters() {
    IrProgram* checked = program != nullptr ? program : ctx.program;
    if (checked == nullptr) return;
    const int32_t total = target.generalRegisterCount(nullptr, 0) +
                          target.registerFileSize2(nullptr) + target.registerFileSize3(nullptr) +
                          target.registerFileSize4(nullptr);
    for (Block* b = checked->firstBlock(); b != nullptr; b = checked->nextBlock(b)) {
        const IrList& list = b->instructions();
        for (const IrListNode* n = list.head.next; n != nullptr && !list.isEnd(n); n = n->next) {
            const IrInstruction& instruction = *IrInstruction::fromNode(n);
            if (instruction.isLive() && isPinned(instruction) && instruction.hasRegisterResult() &&
                instruction.operand(0).number >= total)
                ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION,
                         "a value is pinned to a register beyond the register file");
        }
    }
}

// ---- The free-since scheme ----------------------------------------------------

int32_t ListScheduler::chooseFreeSinceRegister(uint32_t componentMask, int32_t cycleAt,
                                               int32_t file) {
    PoolVector<int32_t>* arrays = file == 0 ? freeSince : freeSinceSecond;
    int32_t& highWater = file == 0 ? highWaterFreeSince : highWaterSecondFile;
    const int32_t count = static_cast<int32_t>(arrays[0].size());
    int32_t best = -1;
    int64_t bestSlack = INT64_MAX;
    for (int32_t reg = 0; reg < count; ++reg) {
        if (file == 0 && (availableRegisters == nullptr ||
                          !availableRegisters->test(static_cast<uint32_t>(reg))))
            continue;
        if (reg > highWater) {
            if (best < 0) best = reg;
            break;
        }
        int64_t slack = INT64_MAX;
        for (int c = 0; c < 4; ++c)
            if (asks(componentMask, c))
                slack = std::min(
                    slack, static_cast<int64_t>(cycleAt) - arrays[c][static_cast<size_t>(reg)]);
        if (slack < 0) continue;
        if (slack < bestSlack) {
            best = reg;
            bestSlack = slack;
        }
    }
    if (best < 0) return -1;
    // The value held the register from `cycleAt` until now.
    for (int c = 0; c < 4; ++c)
        if (asks(componentMask, c)) arrays[c][static_cast<size_t>(best)] = cycle;
    highWater = std::max(highWater, best);
    return best;
}

void ListScheduler::releaseWithFreeSince(ScheduleNode* node) {
    IrInstruction& instruction = *node->instruction;
    RegisterGroup* group = node->group;
    auto markFree = [this](int32_t reg, ChannelFlags components) {
        if (reg < 0 || static_cast<size_t>(reg) >= freeSince[0].size()) return;
        for (int c = 0; c < 4; ++c)
            if (asks(components, c)) freeSince[c][static_cast<size_t>(reg)] = cycle;
    };
    auto inFileAndAvailable = [this](int32_t reg) {
        return reg >= 0 && reg < registerCount && availableRegisters != nullptr &&
               availableRegisters->test(static_cast<uint32_t>(reg));
    };
    // The register a value issued at `issued` takes when it dies: -1 for a
    // fresh virtual register.
    auto choose = [this](ChannelFlags components, int32_t issued, bool secondFileFirst) {
        if (secondFileFirst) {
            const int32_t reg = chooseFreeSinceRegister(components, issued, 1);
            if (reg >= 0) return reg + registerCount;
        }
        return chooseFreeSinceRegister(components, issued, 0);
    };
    auto specialRegister = [this](const IrInstruction& holder) {
        return totalRegisters - ((holder.flags[0] & INSTR_LAST_SPECIAL_REGISTER) != 0 ? 1 : 2);
    };

    if (group != nullptr) {
        const ChannelFlags components = group->channels();
        const int32_t reg = group->registerNumber;
        if (reg >= 0 && static_cast<size_t>(reg) < occupants[0].size()) {
            for (int c = 0; c < 4; ++c) {
                const ScheduleNode* occupant = occupants[c][static_cast<size_t>(reg)];
                if (group->components[c] != 0 && occupant != nullptr && occupant->group == group &&
                    occupant->remainingUses[c] > 0)
                    return;
            }
        }
        // An unbound group gets its register when its cycle is committed.
        if (reg < 0 || group->lastNode == nullptr) return;
        if (reg < registerCount) {
            if (inFileAndAvailable(reg)) markFree(reg, components);
            return;
        }
        const PoolVector<IrInstruction*> chain =
            groupHolders(*group, graph.nodes, ctx.memory(IR_POOL_PASS));
        const int32_t issued = group->firstIssueCycle;
        const bool special = secondaryModel != nullptr && secondaryModel->latency <= issued &&
                             previousCycle <= issued && fourthFileSize == 2;
        int32_t chosen = -1;
        if (!special) chosen = choose(components, issued, true);
        const int32_t fresh = (!special && chosen < 0) ? freshVirtualRegister() : -1;
        for (IrInstruction* member : chain) {
            if (special) {
                pin(*member, specialRegister(*member));
            } else if (chosen >= 0) {
                pin(*member, chosen);
            } else {
                unpin(*member, fresh);
            }
        }
        releaseGroupRows(occupants, reg, *group);
        group->registerNumber = special ? specialRegister(instruction) : chosen >= 0 ? chosen : -1;
        return;
    }

    const WriteMask mask = writeMaskOf(instruction);
    for (int c = 0; c < 4; ++c)
        if (writes(mask, c) && node->remainingUses[c] > 0) return;
    const ChannelFlags written = writtenChannels(mask);
    const int32_t reg = instruction.operand(0).number;
    if (node->issueCycle == 0) {
        // A value from before the block: its register is free from now on.
        if (isPinned(instruction) && inFileAndAvailable(reg)) markFree(reg, written);
        return;
    }
    const int32_t issued = node->issueCycle;
    int32_t chosen;
    if (secondaryModel != nullptr && issued < secondaryModel->latency) {
        chosen = choose(written, issued, false);
    } else if (issued < previousCycle || fourthFileSize != 2) {
        chosen = choose(written, issued, true);
    } else {
        chosen = specialRegister(instruction);
    }
    if (isPinned(instruction) && reg >= registerCount &&
        static_cast<size_t>(reg) < occupants[0].size())
        for (auto& column : occupants)
            if (column[static_cast<size_t>(reg)] == node)
                column[static_cast<size_t>(reg)] = nullptr;
    if (chosen >= 0) {
        pin(instruction, chosen);
    } else {
        unpin(instruction, freshVirtualRegister());
    }
}

}  // namespace zel
