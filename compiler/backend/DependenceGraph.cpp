#include "compiler/backend/DependenceGraph.h"

#include <algorithm>
#include <cstring>

#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/Ssa.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {
namespace {

ChannelFlags written(const IrInstruction& instruction) {
    return writtenChannels(instruction.operand(0).selector);
}

void setComponents(DependenceEdge& edge, ChannelFlags flags) {
    std::memcpy(edge.components, &flags, sizeof edge.components);
}

// Per destination register (kind and number in one key), the nearest later
// writer of the backward walk. A block writes few ordered registers: the
// first ones are looked up in a small array, and the registers after them
// in a hash map.
class LaterWriters {
public:
    explicit LaterWriters(PoolMemory memory) : more_(memory) {}
    // The entry of `key`, made (null) when it is new.
    ScheduleNode*& entry(uint64_t key) {
        for (uint32_t k = 0; k < count_; ++k)
            if (keys_[k] == key) return writers_[k];
        if (count_ < INLINE_REGISTERS) {
            keys_[count_] = key;
            writers_[count_] = nullptr;
            return writers_[count_++];
        }
        return more_[key];
    }
    // The writer of `key`, null without an entry.
    ScheduleNode* find(uint64_t key) const {
        for (uint32_t k = 0; k < count_; ++k)
            if (keys_[k] == key) return writers_[k];
        if (count_ < INLINE_REGISTERS) return nullptr;
        const auto found = more_.find(key);
        return found != more_.end() ? found->second : nullptr;
    }

private:
    static constexpr uint32_t INLINE_REGISTERS = 16;
    uint64_t keys_[INLINE_REGISTERS];
    ScheduleNode* writers_[INLINE_REGISTERS];
    uint32_t count_ = 0;
    PoolHashMap<uint64_t, ScheduleNode*> more_;
};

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
    : nodes(ctx.memory(IR_POOL_PASS)),
      externalNodes(ctx.memory(IR_POOL_PASS)),
      ctx_(ctx),
      model_(model),
      secondary_(secondary),
      defaultDataLatency_(model != nullptr ? model->defaultDataLatency() : 1),
      category1Nodes_(ctx.memory(IR_POOL_PASS)),
      outputWriteNodes_(ctx.memory(IR_POOL_PASS)),
      knWriterNodes_(ctx.memory(IR_POOL_PASS)),
      spareNodes_(ctx.memory(IR_POOL_PASS)) {}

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
    return defaultDataLatency_;
}

ScheduleNode* DependenceGraph::makeNode(IrInstruction* instruction, int32_t position) {
    ScheduleNode* node;
    if (!spareNodes_.empty()) {
        // A node of an earlier block: fresh fields, its emptied edge vectors.
        node = spareNodes_.back();
        spareNodes_.pop_back();
        IrPtrVector* successors = node->successors;
        IrPtrVector* predecessors = node->predecessors;
        successors->clear();
        predecessors->clear();
        *node = ScheduleNode{};
        node->successors = successors;
        node->predecessors = predecessors;
    } else {
        node = ctx_.make<ScheduleNode>(IR_POOL_PASS);
        // The two edge vectors come from one allocation.
        IrPtrVector* edges[2];
        IrPtrVector::createSeveral(ctx_, IR_POOL_PASS, edges, 2);
        node->successors = edges[0];
        node->predecessors = edges[1];
    }
    node->instruction = instruction;
    node->position = position;
    node->textureFetch = secondary_ != nullptr && secondary_->isTextureFetch(*instruction) ? 1 : 0;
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

inline ScheduleNode* DependenceGraph::definitionNode(IrInstruction* definition) {
    ScheduleNode* node = nodeOf(*definition);
    return node != nullptr ? node : externalNode(definition);
}

inline DependenceEdge* DependenceGraph::linkEdge(ScheduleNode* from, ScheduleNode* to, int32_t kind,
                                                 int32_t latency, uint32_t components) {
    DependenceEdge* edge = ctx_.make<DependenceEdge>(IR_POOL_PASS);
    edge->from = from;
    edge->to = to;
    edge->kind = kind;
    edge->latency = latency;
    setComponents(*edge, components);
    from->successors->push(edge);
    to->predecessors->push(edge);
    return edge;
}

DependenceEdge* DependenceGraph::addEdge(ScheduleNode* from, ScheduleNode* to, int32_t kind,
                                         uint32_t components) {
    return linkEdge(from, to, kind, edgeLatency(*from->instruction, *to->instruction, kind),
                    components);
}

inline bool DependenceGraph::isFetchClass(const ScheduleNode& node) const {
    return node.textureFetch != 0;
}

bool DependenceGraph::writesSpecialRegister(const IrInstruction& instruction) const {
    return model_ != nullptr && model_->writesSpecialRegister(instruction);
}

bool DependenceGraph::reaches(const ScheduleNode* from, const ScheduleNode* to) const {
    if (from == to) return true;
    PoolVector<const ScheduleNode*> stack(1, from, ctx_.memory(IR_POOL_PASS));
    PoolHashSet<const ScheduleNode*> seen(ctx_.memory(IR_POOL_PASS));
    seen.insert(from);
    while (!stack.empty()) {
        const ScheduleNode* node = stack.back();
        stack.pop_back();
        for (uint32_t s = 0; s < node->successors->size(); ++s) {
            const ScheduleNode* next = node->successors->get<DependenceEdge>(s)->to;
            if (next == to) return true;
            if (seen.insert(next).second) stack.push_back(next);
        }
    }
    return false;
}

void DependenceGraph::addSourceEdges(ScheduleNode* user, IrInstruction& x, int32_t i,
                                     int32_t subIndex) {
    const IrInstruction& userInstruction = *user->instruction;
    const int32_t k = subIndex >= 1 ? subIndex : i;
    if (k > x.srcCount) return;
    IrInstruction* definition = x.operand(k).definition;
    if (definition == nullptr) return;
    ChannelFlags keptRead = 0;  // channels read through the previous value
    // The previous-value operand of a partial write orders the writes only.
    if (x.hasPreviousValue() && k == x.srcCount) {
        // The scheduler rebuilds the chains of values that stay in their
        // block; one that crosses blocks keeps its chain as it is.
        const bool chainRebuilt = rebuildPartialWrites_ && (x.flags[0] & INSTR_CROSSES_BLOCK) == 0;
        if (chainRebuilt && schedulerRegisters_) return;
        addEdge(definitionNode(definition), user, DEP_PARTIAL, written(x));
        // With registers bound here but the chain left as it is, the
        // partial write reads the channels it keeps from its previous value
        // (into its own register when the two differ): they stay in use
        // until it issues, and the previous value issues a cycle before it.
        // In one issue group, emission would move the previous value into
        // the spare register, away from its readers in other blocks.
        if (!schedulerRegisters_ || subIndex >= 1) return;
        keptRead =
            readComponents(restrictSwizzle(x.operand(k).selector, ~written(x) & 0x01010101u));
        if (keptRead == 0) return;
    }
    if (keptRead == 0 && k > x.fixedSourceCount()) {
        DependenceEdge* edge =
            linkEdge(definitionNode(definition), user, DEP_DATA,
                     edgeLatency(*definition, x, DEP_DATA), written(*definition));
        edge->sourceIndex = i;
        edge->subIndex = subIndex;
        return;
    }
    // The components read. Through a looked-through instruction only those
    // that reach the user count: the user's selection, through the MIX the
    // value may have passed, through operand j of `x`.
    const ChannelFlags ownRead = keptRead != 0 ? keptRead : readComponents(x.operand(k).selector);
    ChannelFlags remaining = ownRead;
    if (subIndex >= 1) {
        ChannelFlags reaching = readComponents(userInstruction.operand(i).selector);
        const IrInstruction* direct = userInstruction.operand(i).definition;
        if (direct != nullptr && direct != &x && direct->srcCount >= 1)
            reaching = readComponents(restrictSwizzle(direct->operand(1).selector, reaching));
        remaining = readComponents(restrictSwizzle(x.operand(k).selector, reaching));
    }
    // Walk back along the partial writes until every read component has
    // the write that supplies it. With registers bound here but the chains
    // of partial writes left as they are (all of them, or the one of a
    // partial write that crosses blocks, whose kept channels are read here),
    // every value holds all its components in its own register (the kept
    // ones stay there or are copied in), so the operand's definition
    // supplies them all.
    const bool walksChains = !schedulerRegisters_ || (rebuildPartialWrites_ && keptRead == 0);
    DependenceEdge* made[4] = {};
    int32_t madeCount = 0;
    // Whether the writes passed over before the first edge leave every
    // component `x` reads by itself alone, so that `x` may read past them.
    bool passedOverUnread = true;
    IrInstruction* d = definition;
    while (true) {
        const ChannelFlags carried = walksChains ? written(*d) & remaining : remaining;
        if (carried != 0 && madeCount < 4) {
            DependenceEdge* edge =
                linkEdge(definitionNode(d), user, DEP_DATA, edgeLatency(*d, x, DEP_DATA), carried);
            edge->sourceIndex = i;
            edge->subIndex = subIndex;
            const uint32_t category = x.category();
            if (madeCount == 0 && d != definition && passedOverUnread && keptRead == 0 &&
                (subIndex < 1 ||
                 (category != CATEGORY_PSEUDO_A && category != CATEGORY_PSEUDO_B))) {
                x.setOperandDefinition(k, d, true, ctx_);
            }
            if ((userInstruction.flags[0] & INSTR_NO_WORK) == 0 && secondary_ != nullptr) {
                // The edge's node carries the model's answer for `d`.
                uint8_t fromFetch = edge->from->textureFetch;
                if (d->category() == CATEGORY_INDEX_LOAD && d->srcCount > 0 &&
                    !d->isResourceIndexLoad() && !d->isConstantIndexLoad() &&
                    d->operand(1).definition != nullptr) {
                    fromFetch = secondary_->isTextureFetch(*d->operand(1).definition) ? 1 : 0;
                }
                edge->fromFetch = fromFetch;
            }
            made[madeCount++] = edge;
            remaining &= ~carried;
        } else if (madeCount == 0 && (written(*d) & ownRead) != 0) {
            passedOverUnread = false;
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

void DependenceGraph::addLookThroughEdges(ScheduleNode* user, int32_t i) {
    IrInstruction* definition = user->instruction->operand(i).definition;
    if (definition == nullptr) return;
    const uint32_t category = definition->category();
    const bool pseudo = category == CATEGORY_PSEUDO_A || category == CATEGORY_PSEUDO_B;
    // Most sources are none of the three: a resource index load is one of
    // the index-load category, asked about only then.
    if (category != CATEGORY_MIX && !pseudo &&
        (category != CATEGORY_INDEX_LOAD || !definition->isResourceIndexLoad() ||
         target_ == nullptr || target_->managesIndexRegisterSlots() == 0)) {
        return;
    }
    // A MIX of a duplicate is looked through to the duplicate's sources.
    IrInstruction* looked = definition;
    if (category == CATEGORY_MIX && definition->srcCount >= 1) {
        IrInstruction* first = definition->operand(1).definition;
        if (first != nullptr &&
            (first->category() == CATEGORY_PSEUDO_A || first->category() == CATEGORY_PSEUDO_B)) {
            looked = first;
        }
    }
    const int32_t count = std::min(looked->fixedSourceCount(), looked->srcCount);
    for (int32_t j = 1; j <= count; ++j) addSourceEdges(user, *looked, i, j);
}

void DependenceGraph::addIndexLastEdges(ScheduleNode* node) {
    const IrInstruction& instruction = *node->instruction;
    if (instruction.dstCount == 0 || instruction.category() == CATEGORY_INDEX_LOAD ||
        !isRegisterRelativeCode(instruction.operandRelativeMode(0))) {
        return;
    }
    // The leading predecessors that are resource index loads wait for every
    // other input. Index loads are not ordered among themselves (each would
    // wait for the other), an index load of another block is done already,
    // and an input that needs the index load itself stays after it.
    const IrPtrVector& predecessors = *node->predecessors;
    const uint32_t count = predecessors.size();
    for (uint32_t k = 0; k < count; ++k) {
        ScheduleNode* load = predecessors.get<DependenceEdge>(k)->from;
        if (!load->instruction->isResourceIndexLoad()) break;
        if (nodeOf(*load->instruction) != load) continue;
        for (uint32_t m = 0; m < count; ++m) {
            ScheduleNode* input = predecessors.get<DependenceEdge>(m)->from;
            if (m == k || input->instruction->isResourceIndexLoad() || reaches(load, input))
                continue;
            addEdge(input, load, DEP_INDEX_LAST);
        }
    }
}

ScheduleNode* DependenceGraph::allocationNode(const IrInstruction* allocation) const {
    if (allocation == nullptr) return nullptr;
    for (ScheduleNode* node : category1Nodes_)
        if (node->instruction == allocation) return node;
    return nullptr;
}

void DependenceGraph::addBackwardEdges() {
    // Per destination register, the nearest later writer.
    LaterWriters laterWriter(ctx_.memory(IR_POOL_PASS));
    auto keyOf = [](const IrInstruction& instruction) {
        const IrOperand& destination = instruction.operand(0);
        return (static_cast<uint64_t>(destination.kind) << 32) |
               static_cast<uint32_t>(destination.number);
    };
    ScheduleNode* laterGradient = nullptr;
    ScheduleNode* laterExportGroup = nullptr;
    ScheduleNode* laterSrWriter = nullptr;
    const bool killBeforeOutputs = target_ != nullptr &&
                                   target_->ordersKillsBeforeOutputWrites() != 0 &&
                                   !outputWriteNodes_.empty();
    // The export allocations that other writes must come before.
    const bool positionAllocationOrder = ctx_.isOptionEnabled(OPTION_POSITION_ALLOCATION_ORDER);
    ScheduleNode* positionAllocation = nullptr;
    ScheduleNode* exportAllocation = nullptr;
    if (const IrProgram* program = ctx_.program) {
        const IrInstruction* position = program->positionExportGroup;
        if (positionAllocationOrder && position != nullptr &&
            position->opcode() == OP_EXPORT_GROUP_POS) {
            positionAllocation = allocationNode(position);
        }
        const IrInstruction* group = program->exportGroup;
        if (!positionAllocationOrder && group != nullptr &&
            (group->opcode() == OP_EXPORT_GROUP_PS || group->opcode() == OP_EXPORT_GROUP_VS)) {
            const int64_t size = static_cast<int64_t>(group->perChannel[0]) + 1;
            const int64_t limit = target_ != nullptr ? target_->exportGroupThreshold : 0;
            if (limit < size) exportAllocation = allocationNode(group);
        }
    }

    for (size_t n = nodes.size(); n-- > 0;) {
        ScheduleNode* node = nodes[n];
        IrInstruction& instruction = *node->instruction;
        // Output edges between writers of one ordered register; a later
        // writer that reads this value is ordered by the data edge already.
        if (writesOrderedRegister(instruction)) {
            ScheduleNode*& writer = laterWriter.entry(keyOf(instruction));
            if (writer != nullptr) {
                const IrInstruction& later = *writer->instruction;
                bool reads = false;
                for (int32_t i = 1; i <= later.srcCount; ++i)
                    reads = reads || later.operand(i).definition == &instruction;
                if (!reads) addEdge(node, writer, DEP_ORDER);
            }
            writer = node;
        }
        // Gradient and export-group instructions keep their sequence.
        if (secondary_ != nullptr && secondary_->isGradientOp(instruction)) {
            if (laterGradient != nullptr) addEdge(node, laterGradient, DEP_SEQUENCE);
            laterGradient = node;
        }
        if (secondary_ != nullptr && secondary_->isExportGroup(instruction)) {
            if (laterExportGroup != nullptr) addEdge(node, laterExportGroup, DEP_SEQUENCE);
            laterExportGroup = node;
        }
        // A reader of an ordered register comes before its next writer.
        for (int32_t i = 1; i <= instruction.srcCount; ++i) {
            const IrInstruction* definition = instruction.operand(i).definition;
            if (definition == nullptr || !writesOrderedRegister(*definition)) continue;
            ScheduleNode* writer = laterWriter.find(keyOf(*definition));
            if (writer != nullptr && writer != node) addEdge(node, writer, DEP_ANTI);
        }
        if (instruction.isFetchOrMemoryOperation() && laterExportGroup != nullptr &&
            laterExportGroup != node) {
            addEdge(node, laterExportGroup, DEP_SEQUENCE);
        }
        if (instruction.isComputation() && (instruction.flags[0] & INSTR_OUTPUT_WRITE) == 0 &&
            laterGradient != nullptr && laterGradient != node) {
            addEdge(node, laterGradient, DEP_SEQUENCE);
        }
        // Fetches come before every category-1 instruction of the block.
        if (isFetchClass(*node)) {
            for (ScheduleNode* head : category1Nodes_)
                if (head != node) addEdge(node, head, DEP_SEQUENCE);
        }
        // Kills come before the output writes.
        if (killBeforeOutputs && writesKnRegister(instruction)) {
            for (ScheduleNode* output : outputWriteNodes_)
                if (output != node) addEdge(node, output, DEP_ORDER);
        }
        if (positionAllocation != nullptr && positionAllocation != node &&
            (instruction.flags[0] & INSTR_OUTPUT_WRITE) != 0 &&
            !writesSpecialRegister(instruction)) {
            addEdge(node, positionAllocation, DEP_ANTI);
        }
        if (exportAllocation != nullptr && exportAllocation != node &&
            writesSpecialRegister(instruction)) {
            addEdge(node, exportAllocation, DEP_ANTI);
        }
        // SR and SBI writers keep their order, and a reader of one comes
        // before the next writer. The last source is not examined.
        if (instruction.writesSrOrSbi()) {
            if (laterSrWriter != nullptr) addEdge(node, laterSrWriter, DEP_SR);
            laterSrWriter = node;
        }
        if (laterSrWriter != nullptr && laterSrWriter != node) {
            bool readsSr = false;
            for (int32_t i = 1; i < instruction.srcCount; ++i) {
                const IrInstruction* definition = instruction.operand(i).definition;
                readsSr = readsSr || (definition != nullptr && definition->writesSrOrSbi());
            }
            if (readsSr) addEdge(node, laterSrWriter, DEP_SR);
        }
        // Fetches that feed no kill come after every kill of the block.
        if (writesKnRegister(instruction)) {
            node->feedsKill = 1;
        } else {
            for (uint32_t s = 0; s < node->successors->size() && node->feedsKill == 0; ++s)
                if (node->successors->get<DependenceEdge>(s)->to->feedsKill != 0)
                    node->feedsKill = 1;
            if (node->feedsKill == 0 && isFetchClass(*node)) {
                for (ScheduleNode* kill : knWriterNodes_) addEdge(kill, node, DEP_ANTI);
            }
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
    const bool freeOrder = ctx_.isOptionEnabled(OPTION_SCHEDULE_FREE_ORDER);
    schedulerRegisters_ = ctx_.isOptionEnabled(OPTION_SCHEDULER_REGISTERS);
    rebuildPartialWrites_ = ctx_.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES);
    const bool schedulerRegisters = schedulerRegisters_;
    bool tracked = false;
    ScheduleNode* latestSrWriter = nullptr;
    for (IrInstruction* instruction = block.firstInstruction();
         instruction != nullptr && instruction != block.endMarker();
         instruction = IrInstruction::fromNode(instruction->next)) {
        if (!instruction->isLive() || instruction->isBlockMarker()) continue;
        instruction->flags[0] &= ~INSTR_WAITS;
        setScheduleNodeWord(*instruction, 0);
        if (hasNoScheduleNode(*instruction)) {
            // The register word of a result the scheduler does not bind. A
            // declaration keeps its number: it names the input register the
            // value arrives in.
            if (instruction->hasRegisterResult() && !instruction->isDeclaration() &&
                (instruction->flags[0] & INSTR_FIXED_POSITION) == 0 &&
                ((instruction->flags[0] & INSTR_CROSSES_BLOCK) != 0 || !schedulerRegisters)) {
                instruction->operand(0).number = ctx_.virtualRegisterCounter++;
            }
            continue;
        }
        tracked = tracked || writesOrderedRegister(*instruction) ||
                  (secondary_ != nullptr && (secondary_->isExportGroup(*instruction) ||
                                             secondary_->isGradientOp(*instruction)));
        const int32_t position = static_cast<int32_t>(nodes.size());
        ScheduleNode* node = makeNode(instruction, position);
        setScheduleNodeWord(*instruction, static_cast<uint32_t>(position) + 1);
        bool readsSr = false;
        for (int32_t i = 1; i <= instruction->srcCount; ++i) {
            addSourceEdges(node, *instruction, i, 0);
            addLookThroughEdges(node, i);
            const IrInstruction* definition = instruction->operand(i).definition;
            readsSr = readsSr || (definition != nullptr && definition->writesSrOrSbi());
        }
        // A reader of SR or SBI comes after the latest writer.
        if (readsSr && latestSrWriter != nullptr) addEdge(latestSrWriter, node, DEP_SR);
        if (instruction->writesSrOrSbi()) latestSrWriter = node;
        addIndexLastEdges(node);
        if (instruction->category() == CATEGORY_EXPORT_GROUP) category1Nodes_.push_back(node);
        if ((instruction->flags[0] & INSTR_OUTPUT_WRITE) != 0) outputWriteNodes_.push_back(node);
        if (writesKnRegister(*instruction)) knWriterNodes_.push_back(node);
        // Without free reordering the block keeps its program order, except
        // behind instructions of category 1.
        if (!freeOrder && !nodes.empty() &&
            nodes.back()->instruction->category() != CATEGORY_EXPORT_GROUP) {
            addEdge(nodes.back(), node, DEP_ORDER);
        }
        nodes.push_back(node);
    }
    if (tracked) addBackwardEdges();
}

void DependenceGraph::joinGroup(ScheduleNode* node, RegisterGroup* group) {
    node->group = group;
    group->addMember(written(*node->instruction));
}

void DependenceGraph::buildRegisterGroups() {
    RegisterGroup* kept = nullptr;
    PoolVector<ScheduleNode*> worklist(ctx_.memory(IR_POOL_PASS));
    for (ScheduleNode* start : nodes) {
        const IrInstruction& instruction = *start->instruction;
        if (start->group != nullptr || !instruction.hasRegisterResult() ||
            (instruction.flags[0] & (INSTR_CROSSES_BLOCK | INSTR_FIXED_POSITION)) != 0) {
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
    // Each node leaves its group and is kept for the next block; the groups
    // and edges live in the pass pool and are dropped with it.
    for (PoolVector<ScheduleNode*>* list : {&nodes, &externalNodes}) {
        for (ScheduleNode* node : *list) {
            if (node->group == nullptr) continue;
            node->group->removeMember(written(*node->instruction));
            node->group = nullptr;
        }
        spareNodes_.insert(spareNodes_.end(), list->begin(), list->end());
    }
    nodes.clear();
    externalNodes.clear();
    category1Nodes_.clear();
    outputWriteNodes_.clear();
    knWriterNodes_.clear();
    block_ = nullptr;
}

}  // namespace zel
