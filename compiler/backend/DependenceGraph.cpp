#include "compiler/backend/DependenceGraph.h"

#include <cstring>
#include <unordered_map>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"

namespace zel {
namespace {

// The instruction's value is read in another block.
constexpr uint32_t INSTR_CROSSES_BLOCKS = 0x20;
// Options: free reordering within the constraints (45), register binding by
// the scheduler (46) and partial-write chains rebuilt at issue (47).
constexpr int OPTION_FREE_ORDER = 45;
constexpr int OPTION_SCHEDULER_REGISTERS = 46;
constexpr int OPTION_REBUILD_PARTIAL_WRITES = 47;

ChannelFlags written(const IrInstruction& instruction) {
    return writtenChannels(instruction.operand(0).selector);
}

bool isMarker(const IrInstruction& instruction) {
    const uint32_t category = instruction.category();
    return category == CATEGORY_BEGIN || category == CATEGORY_END;
}

void setComponents(DependenceEdge& edge, ChannelFlags flags) {
    std::memcpy(edge.components, &flags, sizeof edge.components);
}

}  // namespace

uint32_t scheduleNodeWord(const IrInstruction& instruction) { return instruction.scheduleNodeWord; }

void setScheduleNodeWord(IrInstruction& instruction, uint32_t word) {
    instruction.scheduleNodeWord = word;
}

void RegisterGroup::addMember(uint32_t written) {
    for (int c = 0; c < 4; ++c) {
        if (((written >> (8 * c)) & 0xff) == 0) continue;
        components[c] = 1;
        ++memberComponents[c];
    }
    ++members;
}

void RegisterGroup::removeMember(uint32_t written) {
    for (int c = 0; c < 4; ++c) {
        if (((written >> (8 * c)) & 0xff) == 0 || memberComponents[c] == 0) continue;
        if (--memberComponents[c] == 0) components[c] = 0;
    }
    --members;
}

bool hasNoScheduleNode(const IrInstruction& instruction) {
    if (instruction.opcode() == OP_PHI || instruction.opcode() == OP_VX_DECL) return true;
    return (instruction.flags[0] & INSTR_NO_WORK) != 0 && instruction.srcCount == 0 &&
           instruction.category() != CATEGORY_EXPORT_GROUP;
}

bool writesOrderedRegister(const IrInstruction& instruction) {
    if (instruction.dstCount == 0) return false;
    if (instruction.category() == CATEGORY_EXPORT_GROUP) return true;
    if ((instruction.flags[0] & INSTR_FIXED_POSITION) != 0 || instruction.writesSrOrSbi())
        return true;
    switch (instruction.operand(0).kind) {
        case REGTYPE_SMB:
        case REGTYPE_LDS:
        case REGTYPE_GDS:
        case REGTYPE_UAV:
        case REGTYPE_RBUF:
        case REGTYPE_F_T:
        case REGTYPE_A:
        case REGTYPE_MFN:
        case REGTYPE_AR:
        case REGTYPE_CF_INDEX: return true;
        default: return false;
    }
}

DependenceGraph::DependenceGraph(IrContext& ctx, SchedulingModel* model, SecondaryModel* secondary)
    : ctx_(ctx), model_(model), secondary_(secondary) {}

DependenceGraph::~DependenceGraph() { release(); }

int32_t DependenceGraph::edgeLatency(const IrInstruction& from, const IrInstruction& to,
                                     int32_t kind) const {
    if (kind == DEP_ORDER) return 1;
    if (kind != DEP_DATA) return 0;
    int32_t latency = 0;
    if (model_ != nullptr && model_->latencyOverride(from, to, kind, &latency)) return latency;
    const uint32_t toCategory = to.category();
    if (from.category() == CATEGORY_EXPORT_GROUP) return 0;
    if (toCategory == CATEGORY_INDEX_LOAD && !to.isResourceIndexLoad()) return 0;
    if ((toCategory == CATEGORY_PSEUDO_A || toCategory == CATEGORY_PSEUDO_B) &&
        from.isFetchOrMemoryOperation()) {
        return 0;
    }
    if (toCategory == CATEGORY_MIX) return 0;
    if (from.isConstantIndexLoad()) return 0;
    return model_ != nullptr ? model_->query43() : 1;
}

ScheduleNode* DependenceGraph::makeNode(IrInstruction* instruction, int32_t position) {
    ScheduleNode* node = ctx_.make<ScheduleNode>(IR_POOL_PASS);
    node->instruction = instruction;
    node->position = position;
    node->successors = IrPtrVector::create(ctx_, IR_POOL_PASS, 2);
    node->predecessors = IrPtrVector::create(ctx_, IR_POOL_PASS, 2);
    return node;
}

ScheduleNode* DependenceGraph::nodeOf(const IrInstruction& instruction) const {
    if (instruction.owner != block_ || !instruction.isLive()) return nullptr;
    const uint32_t word = scheduleNodeWord(instruction);
    if (word == 0 || word > nodes.size()) return nullptr;
    ScheduleNode* node = nodes[word - 1];
    return node->instruction == &instruction ? node : nullptr;
}

ScheduleNode* DependenceGraph::externalNode(IrInstruction* definition) {
    for (ScheduleNode* node : externalNodes) {
        if (node->instruction == definition) return node;
    }
    ScheduleNode* node = makeNode(definition, static_cast<int32_t>(externalNodes.size()));
    node->issueCycle = 0;
    externalNodes.push_back(node);
    return node;
}

ScheduleNode* DependenceGraph::definitionNode(IrInstruction* definition) {
    ScheduleNode* node = nodeOf(*definition);
    return node != nullptr ? node : externalNode(definition);
}

DependenceEdge* DependenceGraph::addEdge(ScheduleNode* from, ScheduleNode* to, int32_t kind,
                                         uint32_t components) {
    DependenceEdge* edge = ctx_.make<DependenceEdge>(IR_POOL_PASS);
    edge->from = from;
    edge->to = to;
    edge->kind = kind;
    edge->latency = edgeLatency(*from->instruction, *to->instruction, kind);
    setComponents(*edge, components);
    from->successors->push(edge);
    to->predecessors->push(edge);
    return edge;
}

void DependenceGraph::addSourceEdges(ScheduleNode* user, int32_t i) {
    IrInstruction& x = *user->instruction;
    IrInstruction* definition = x.operand(i).definition;
    if (definition == nullptr) return;
    // The previous-value operand of a partial write orders the writes only.
    if (x.hasPreviousValue() && i == x.srcCount) {
        if (ctx_.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES) &&
            ctx_.isOptionEnabled(OPTION_SCHEDULER_REGISTERS) &&
            (x.flags[0] & INSTR_CROSSES_BLOCKS) == 0) {
            return;
        }
        addEdge(definitionNode(definition), user, DEP_PARTIAL, written(x));
        return;
    }
    if (i > x.fixedSourceCount()) {
        DependenceEdge* edge =
            addEdge(definitionNode(definition), user, DEP_DATA, written(*definition));
        edge->sourceIndex = i;
        return;
    }
    // Walk back along the partial writes until every read component has
    // the write that supplies it.
    ChannelFlags remaining = readComponents(x.operand(i).selector);
    DependenceEdge* made[4] = {};
    int32_t madeCount = 0;
    IrInstruction* d = definition;
    while (true) {
        const ChannelFlags carried = written(*d) & remaining;
        if (carried != 0 && madeCount < 4) {
            DependenceEdge* edge = addEdge(definitionNode(d), user, DEP_DATA, carried);
            edge->sourceIndex = i;
            if (madeCount == 0 && d != x.operand(i).definition) {
                x.setOperandDefinition(i, d, true, ctx_);
            }
            if ((x.flags[0] & INSTR_NO_WORK) == 0 && secondary_ != nullptr) {
                const IrInstruction* fetch = d;
                if (d->category() == CATEGORY_INDEX_LOAD && d->srcCount > 0 &&
                    !d->isResourceIndexLoad() && !d->isConstantIndexLoad() &&
                    d->operand(1).definition != nullptr) {
                    fetch = d->operand(1).definition;
                }
                edge->fromFetch = secondary_->isTextureFetch(*fetch) ? 1 : 0;
            }
            made[madeCount++] = edge;
            remaining &= ~carried;
        }
        if (remaining == 0 || !d->hasPreviousValue()) break;
        IrInstruction* previous = d->operand(d->srcCount).definition;
        if (previous == nullptr || previous->category() == CATEGORY_DECLARATION) break;
        d = previous;
    }
    // Overlapping partial writes keep their order: the older before the newer.
    for (int32_t a = 0; a < madeCount; ++a) {
        for (int32_t b = a + 1; b < madeCount; ++b) {
            const ChannelFlags overlap =
                written(*made[a]->from->instruction) & written(*made[b]->from->instruction);
            if (overlap != 0) addEdge(made[b]->from, made[a]->from, DEP_PARTIAL, overlap);
        }
    }
}

void DependenceGraph::addOrderedRegisterEdges() {
    // Per destination register, the nearest later writer.
    std::unordered_map<uint64_t, ScheduleNode*> laterWriter;
    auto keyOf = [](const IrInstruction& instruction) {
        const IrOperand& destination = instruction.operand(0);
        return (static_cast<uint64_t>(destination.kind) << 32) |
               static_cast<uint32_t>(destination.number);
    };
    for (size_t n = nodes.size(); n-- > 0;) {
        ScheduleNode* node = nodes[n];
        IrInstruction& instruction = *node->instruction;
        if (writesOrderedRegister(instruction)) {
            ScheduleNode*& writer = laterWriter[keyOf(instruction)];
            if (writer != nullptr) {
                // A later writer that reads this value is ordered by the
                // data edge already.
                const IrInstruction& later = *writer->instruction;
                bool reads = false;
                for (int32_t i = 1; i <= later.srcCount; ++i)
                    reads = reads || later.operand(i).definition == &instruction;
                if (!reads) addEdge(node, writer, DEP_ORDER);
            }
            writer = node;
        }
        // A reader of an ordered register comes before its next writer.
        for (int32_t i = 1; i <= instruction.srcCount; ++i) {
            const IrInstruction* definition = instruction.operand(i).definition;
            if (definition == nullptr || !writesOrderedRegister(*definition)) continue;
            auto found = laterWriter.find(keyOf(*definition));
            if (found != laterWriter.end() && found->second != nullptr && found->second != node)
                addEdge(node, found->second, DEP_ANTI);
        }
    }
}

void DependenceGraph::build(Block& block) {
    release();
    block_ = &block;
    if (model_ != nullptr) {
        model_->vectorCount = 0;
        model_->scalarCount = 0;
        model_->eitherCount = 0;
        for (int32_t& count : model_->componentWriteCount) count = 0;
    }
    const bool freeOrder = ctx_.isOptionEnabled(OPTION_FREE_ORDER);
    bool tracked = false;
    for (IrInstruction* instruction = block.firstInstruction();
         instruction != nullptr && instruction != block.endMarker();
         instruction = IrInstruction::fromNode(instruction->next)) {
        if (!instruction->isLive() || isMarker(*instruction)) continue;
        instruction->flags[0] &= ~INSTR_WAITS;
        setScheduleNodeWord(*instruction, 0);
        if (hasNoScheduleNode(*instruction)) continue;
        tracked = tracked || writesOrderedRegister(*instruction);
        const int32_t position = static_cast<int32_t>(nodes.size());
        ScheduleNode* node = makeNode(instruction, position);
        setScheduleNodeWord(*instruction, static_cast<uint32_t>(position) + 1);
        for (int32_t i = 1; i <= instruction->srcCount; ++i) addSourceEdges(node, i);
        // Without free reordering the block keeps its program order, except
        // behind instructions of category 1.
        if (!freeOrder && !nodes.empty() &&
            nodes.back()->instruction->category() != CATEGORY_EXPORT_GROUP) {
            addEdge(nodes.back(), node, DEP_ORDER);
        }
        nodes.push_back(node);
    }
    if (tracked) addOrderedRegisterEdges();
}

void DependenceGraph::joinGroup(ScheduleNode* node, RegisterGroup* group) {
    node->group = group;
    group->addMember(written(*node->instruction));
}

void DependenceGraph::buildRegisterGroups() {
    RegisterGroup* kept = nullptr;
    std::vector<ScheduleNode*> worklist;
    for (ScheduleNode* start : nodes) {
        const IrInstruction& instruction = *start->instruction;
        if (start->group != nullptr || !instruction.hasRegisterResult() ||
            (instruction.flags[0] & (INSTR_CROSSES_BLOCKS | INSTR_FIXED_POSITION)) != 0) {
            continue;
        }
        RegisterGroup* group = kept != nullptr ? kept : ctx_.make<RegisterGroup>(IR_POOL_PASS);
        kept = nullptr;
        joinGroup(start, group);
        worklist.assign(1, start);
        while (!worklist.empty()) {
            ScheduleNode* x = worklist.back();
            worklist.pop_back();
            for (uint32_t s = 0; s < x->successors->size(); ++s) {
                const DependenceEdge* edge = x->successors->get<DependenceEdge>(s);
                if (edge->kind != DEP_DATA) continue;
                const ScheduleNode* user = edge->to;
                for (uint32_t p = 0; p < user->predecessors->size(); ++p) {
                    const DependenceEdge* other = user->predecessors->get<DependenceEdge>(p);
                    if (other->kind != DEP_DATA || other->sourceIndex != edge->sourceIndex ||
                        other->subIndex != edge->subIndex || other->from->group != nullptr) {
                        continue;
                    }
                    joinGroup(other->from, group);
                    worklist.push_back(other->from);
                }
            }
        }
        if (group->members == 1) {
            start->group = nullptr;
            *group = RegisterGroup{};
            kept = group;
        }
    }
    // An unused kept record stays in the pass pool.
}

void DependenceGraph::release() {
    for (ScheduleNode* node : nodes) setScheduleNodeWord(*node->instruction, 0);
    // Each node leaves its group; the groups, nodes, edges and edge vectors
    // live in the pass pool and are dropped with it.
    for (std::vector<ScheduleNode*>* list : {&nodes, &externalNodes}) {
        for (ScheduleNode* node : *list) {
            if (node->group == nullptr) continue;
            node->group->removeMember(written(*node->instruction));
            node->group = nullptr;
        }
    }
    nodes.clear();
    externalNodes.clear();
    block_ = nullptr;
}

}  // namespace zel
