#include "tests/compiler/backend/PhysicalChecker.h"

#include <algorithm>

#include "compiler/backend/RegisterSupport.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"

namespace zel {
namespace {

IrInstruction* next(const IrInstruction* i) { return IrInstruction::fromNode(i->next); }

// The instruction whose write of component c a value's register holds: the
// value itself when it writes c, else (for a partial write) its previous
// value's writer. A plain copy holds its source's value: the two may share
// a register while both are live.
const IrInstruction* writerOf(const IrInstruction* value, int c) {
    while (value != nullptr) {
        if (selectorByte(value->operand(0).selector, static_cast<uint32_t>(c)) != MASK_SKIPPED) {
            const IrInstruction* source =
                value->srcCount >= 1 ? value->operandDefinition(1) : nullptr;
            if (value->isPlainMove() && !value->hasPreviousValue() && source != nullptr &&
                source->hasRegisterResult()) {
                value = source;
                continue;
            }
            return value;
        }
        if (!value->hasPreviousValue()) return nullptr;
        value = value->operandDefinition(value->srcCount);
    }
    return nullptr;
}

// The writers whose value `value` may hold in component c: itself, or for
// a phi (a marker out of SSA form: the copies in front of it, or its
// coalesced incoming values, write its register) the writers of its
// incoming values, through further phis.
void collectWriters(const IrInstruction* value, int c, std::vector<const IrInstruction*>& out,
                    int depth) {
    if (value == nullptr || depth > 16) return;
    if (!value->isPhi()) {
        out.push_back(value);
        return;
    }
    if (std::find(out.begin(), out.end(), value) != out.end()) return;
    out.push_back(value);
    for (int32_t k = 1; k <= value->srcCount; ++k)
        collectWriters(writerOf(value->operandDefinition(k), c), c, out, depth + 1);
}

// Two writers hold one value in component c when they are the same or a
// phi joins them.
bool sameValue(const IrInstruction* a, const IrInstruction* b, int c) {
    if (a == b) return true;
    if (!a->isPhi() && !b->isPhi()) return false;
    std::vector<const IrInstruction*> left, right;
    collectWriters(a, c, left, 0);
    collectWriters(b, c, right, 0);
    for (const IrInstruction* w : left)
        if (std::find(right.begin(), right.end(), w) != right.end()) return true;
    return false;
}

bool tracked(const IrInstruction& i) {
    const uint32_t category = i.category();
    return i.isLive() && !i.isPhi() && !i.isBlockMarker() && category != 24 && category != 25 &&
           category != 26;
}

}  // namespace

std::vector<std::string> PhysicalChecker::run() {
    std::vector<Block*> blocks;
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
        blocks.push_back(b);
    std::map<const Block*, Live> in;
    for (int round = 0; round < 20; ++round) {
        problems_.clear();
        bool changed = false;
        for (size_t k = blocks.size(); k > 0; --k) {
            Block* b = blocks[k - 1];
            Live live;
            for (uint32_t s = 0; s < b->successorCount(); ++s)
                for (const auto& [key, writer] : in[b->successor(s)]) merge(live, key, writer);
            walk(*b, live);
            if (live != in[b]) {
                in[b] = live;
                changed = true;
            }
        }
        if (!changed) break;
    }
    return problems_;
}

int32_t PhysicalChecker::physical(const IrInstruction& i) const {
    return program_.physicalRegister(i);
}

void PhysicalChecker::merge(Live& live, std::pair<int32_t, int> key, const IrInstruction* writer) {
    auto [it, inserted] = live.emplace(key, writer);
    if (!inserted && !sameValue(it->second, writer, key.second))
        report("two values meet (%" + std::to_string(it->second->id) + " and %" +
                   std::to_string(writer->id) + ")",
               key);
}

void PhysicalChecker::report(const std::string& what, std::pair<int32_t, int> key) {
    problems_.push_back(what + " in R" + std::to_string(key.first) + "." + "xyzw"[key.second]);
}

void PhysicalChecker::read(Live& live, const IrInstruction& definition, int c) {
    if (!definition.hasRegisterResult()) return;
    const IrInstruction* writer = writerOf(&definition, c);
    if (writer == nullptr) return;
    // A read of a register nothing wrote (its declaration stands for the
    // undefined value) holds no value to keep.
    if (writer->isDeclaration() && writer->operand(0).kind == REGTYPE_R) return;
    merge(live, {physical(definition), c}, writer);
}

void PhysicalChecker::write(Live& live, std::pair<int32_t, int> key, const IrInstruction* writer) {
    auto it = live.find(key);
    if (it == live.end()) return;
    if (!sameValue(it->second, writer, key.second)) {
        report("a write of %" + std::to_string(writer->id) + " clobbers the live value of %" +
                   std::to_string(it->second->id),
               key);
        return;
    }
    live.erase(it);
}

void PhysicalChecker::walk(Block& block, Live& live) {
    std::vector<std::vector<IrInstruction*>> groups;
    for (IrInstruction* i = block.firstInstruction(); i != block.endMarker();) {
        std::vector<IrInstruction*> group{i};
        while ((i->flags[0] & INSTR_GROUPED) != 0 && next(i) != block.endMarker()) {
            i = next(i);
            group.push_back(i);
        }
        groups.push_back(group);
        i = next(i);
    }
    for (size_t g = groups.size(); g > 0; --g) {
        const auto& group = groups[g - 1];
        for (IrInstruction* i : group) {
            if (!tracked(*i) || !i->hasRegisterResult()) continue;
            const int32_t p = physical(*i);
            const IrInstruction* previous =
                i->hasPreviousValue() ? i->operandDefinition(i->srcCount) : nullptr;
            for (int c = 0; c < 4; ++c) {
                if (selectorByte(i->operand(0).selector, static_cast<uint32_t>(c)) !=
                    MASK_SKIPPED) {
                    write(live, {p, c}, writerOf(i, c));
                } else if (previous != nullptr && previous->hasRegisterResult() &&
                           physical(*previous) != p) {
                    // The kept component is copied over from the previous
                    // value's register.
                    const IrInstruction* writer = writerOf(previous, c);
                    if (writer != nullptr) write(live, {p, c}, writer);
                }
            }
        }
        for (IrInstruction* i : group) {
            if (!tracked(*i)) continue;
            const int32_t sources = i->hasPreviousValue() ? i->srcCount - 1 : i->srcCount;
            for (int32_t s = 1; s <= sources; ++s) {
                const IrInstruction* d = i->operandDefinition(s);
                if (d == nullptr) continue;
                const ChannelFlags r = readComponents(i->operand(s).selector);
                for (int c = 0; c < 4; ++c)
                    if (selectorByte(r, static_cast<uint32_t>(c)) != 0) read(live, *d, c);
            }
            if (i->hasPreviousValue() && i->hasRegisterResult()) {
                const IrInstruction* previous = i->operandDefinition(i->srcCount);
                // A previous value written in the same cycle (a vector and
                // a scalar half of one register issued together) is not
                // read before the cycle: the group writes the components
                // it keeps, and the previous value reads its own previous.
                if (std::find(group.begin(), group.end(), previous) != group.end()) continue;
                for (int c = 0; c < 4; ++c)
                    if (previous != nullptr &&
                        selectorByte(i->operand(0).selector, static_cast<uint32_t>(c)) ==
                            MASK_SKIPPED)
                        read(live, *previous, c);
            }
        }
    }
}

}  // namespace zel
