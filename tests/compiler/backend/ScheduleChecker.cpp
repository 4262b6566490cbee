#include "tests/compiler/backend/ScheduleChecker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "compiler/backend/DependenceGraph.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"

namespace zel {
namespace {

std::vector<IrInstruction*> blockInstructions(Block& block) {
    std::vector<IrInstruction*> list;
    for (IrInstruction* i = block.firstInstruction(); i != nullptr && i != block.endMarker();
         i = IrInstruction::fromNode(i->next)) {
        if (!i->isBlockMarker()) list.push_back(i);
    }
    return list;
}

std::string describe(const IrInstruction& instruction) {
    std::ostringstream out;
    out << "#" << instruction.id << " " << instruction.descriptor->name();
    return out.str();
}

// The cycles of one block: groups of live instructions joined by flag 0x4.
std::vector<std::vector<IrInstruction*>> cyclesOf(Block& block) {
    std::vector<std::vector<IrInstruction*>> cycles(1);
    for (IrInstruction* i : blockInstructions(block)) {
        if (!i->isLive()) continue;
        cycles.back().push_back(i);
        if ((i->flags[0] & INSTR_GROUPED) == 0) cycles.emplace_back();
    }
    if (cycles.back().empty()) cycles.pop_back();
    return cycles;
}

// Whether the composite model takes every instruction of `group` into one
// cycle in some order.
bool modelAccepts(SchedulingModel& model, std::vector<IrInstruction*> group) {
    std::vector<IrInstruction*> work;
    for (IrInstruction* i : group) {
        if (model.unitClass(*i) != UNIT_NONE) work.push_back(i);
    }
    if (work.size() <= 1) return true;
    std::sort(work.begin(), work.end());
    do {
        model.resetCycle();
        bool all = true;
        for (IrInstruction* i : work) {
            if (!model.canIssue(*i)) {
                all = false;
                break;
            }
            model.issue(*i);
        }
        model.resetCycle();
        if (all) return true;
    } while (std::next_permutation(work.begin(), work.end()));
    return false;
}

constexpr ChannelFlags ALL_CHANNELS = 0x01010101u;

bool hasChannel(ChannelFlags flags, int c) { return ((flags >> (8 * c)) & 0xff) != 0; }

bool sameRegister(const IrInstruction& a, const IrInstruction& b) {
    return a.operand(0).kind == b.operand(0).kind && a.operand(0).number == b.operand(0).number;
}

// The channels of source `s`'s value that `i` reads, given the channels of
// its own result that are needed: a partial write reads, through its
// previous-value swizzle, the needed channels it keeps.
ChannelFlags channelsRead(const IrInstruction& i, int32_t s, ChannelFlags neededOfResult) {
    if (i.hasPreviousValue() && s == i.srcCount) {
        const ChannelFlags kept =
            neededOfResult & ~writtenChannels(i.operand(0).selector) & ALL_CHANNELS;
        ChannelFlags read = 0;
        for (int c = 0; c < 4; ++c)
            if (hasChannel(kept, c))
                read |=
                    1u << (8 * (selectorByte(i.operand(s).selector, static_cast<uint32_t>(c)) & 3));
        return read;
    }
    return s <= i.fixedSourceCount() ? readComponents(i.operand(s).selector) : ALL_CHANNELS;
}

// The channels of each value that some reader needs: what its readers'
// swizzles select, and what partial writes over it keep of it where their
// own results are needed. A value read in another block or by a phi is
// needed whole.
std::unordered_map<const IrInstruction*, ChannelFlags> neededChannels(IrProgram& program) {
    std::vector<IrInstruction*> all;
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block))
        for (IrInstruction* i : blockInstructions(*block))
            if (i->isLive()) all.push_back(i);
    std::unordered_map<const IrInstruction*, ChannelFlags> needed;
    for (IrInstruction* i : all)
        for (int32_t s = 1; s <= i->srcCount; ++s) {
            const IrInstruction* d = i->operand(s).definition;
            if (d != nullptr && (i->isPhi() || d->owner != i->owner)) needed[d] = ALL_CHANNELS;
        }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        IrInstruction& i = **it;
        for (int32_t s = 1; s <= i.srcCount; ++s) {
            const IrInstruction* d = i.operand(s).definition;
            if (d == nullptr) continue;
            needed[d] |= channelsRead(i, s, needed[&i]);
        }
    }
    return needed;
}

// The instruction whose register holds component `c` of `value`: the value
// itself where it writes the component, or where it writes a register other
// than its previous value's (the kept components are copied into its
// register when it runs); otherwise the holder in its previous value.
const IrInstruction* holderOf(const IrInstruction* value, int c) {
    for (const IrInstruction* d = value; d != nullptr;) {
        if (hasChannel(writtenChannels(d->operand(0).selector), c)) return d;
        if (!d->hasPreviousValue()) return nullptr;
        const IrInstruction* previous = d->operand(d->srcCount).definition;
        if (previous == nullptr || !sameRegister(*d, *previous)) return d;
        d = previous;
    }
    return nullptr;
}

// The value component that component `c` of `value` holds: where a plain
// move or a kept component passes it on, the one it came from.
std::pair<const IrInstruction*, int> originOf(const IrInstruction* value, int c) {
    for (const IrInstruction* d = value; d != nullptr;) {
        const bool written = hasChannel(writtenChannels(d->operand(0).selector), c);
        int from = -1;
        if (!written && d->hasPreviousValue()) {
            from = d->srcCount;
        } else if (written && (d->opcode() == OP_MOV || d->opcode() == OP_MOV_S) &&
                   d->fixedSourceCount() == 1 && d->saturate == 0 && d->outputShift == 0 &&
                   d->operand(1).modifiers == 0) {
            from = 1;
        }
        if (from < 0 || d->operand(from).definition == nullptr) return {d, c};
        // The scalar move replicates the component its source selects.
        const Swizzle swizzle = d->operand(from).selector;
        if (written && d->opcode() == OP_MOV_S) {
            if (!isReplicateSwizzle(swizzle)) return {d, c};
            c = replicatedComponent(swizzle);
        } else {
            c = selectorByte(swizzle, static_cast<uint32_t>(c)) & 3;
        }
        d = d->operand(from).definition;
    }
    return {nullptr, c};
}

}  // namespace

std::vector<CapturedEdge> captureDependences(IrProgram& program, IrContext& ctx,
                                             TargetDescription& target) {
    std::vector<CapturedEdge> edges;
    DependenceGraph graph(ctx, target.schedulingModel(), target.secondaryModel);
    graph.setTarget(&target);
    // Building the graph hands node-less results fresh virtual registers;
    // the counter is put back so that the scheduler numbers as it would.
    const int32_t counter = ctx.virtualRegisterCounter;
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        graph.build(*block);
        for (ScheduleNode* node : graph.nodes) {
            for (uint32_t s = 0; s < node->successors->size(); ++s) {
                const DependenceEdge* edge = node->successors->get<DependenceEdge>(s);
                edges.push_back({edge->from->instruction->id, edge->to->instruction->id, edge->kind,
                                 edge->latency});
            }
        }
        graph.release();
    }
    ctx.virtualRegisterCounter = counter;
    return edges;
}

ScheduleCheck checkSchedule(IrProgram& program, IrContext& ctx, TargetDescription& target,
                            const std::vector<CapturedEdge>& edges) {
    ScheduleCheck check;
    auto problem = [&](const std::string& text) { check.problems.push_back(text); };
    SchedulingModel* model = target.schedulingModel();
    const int32_t fileSize = target.generalRegisterCount(nullptr, 0);

    // Cycle of every live instruction, per block.
    struct Place {
        const Block* block;
        int32_t cycle;
    };
    std::unordered_map<int32_t, Place> place;
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        const std::vector<IrInstruction*> list = blockInstructions(*block);
        if (!list.empty() && (list.back()->flags[0] & INSTR_GROUPED) != 0)
            problem("block " + std::to_string(block->id) + " ends inside a cycle at " +
                    describe(*list.back()));
        const auto cycles = cyclesOf(*block);
        for (size_t c = 0; c < cycles.size(); ++c) {
            ++check.cyclesChecked;
            if (cycles[c].size() > 1) ++check.coIssuedCycles;
            for (IrInstruction* i : cycles[c]) {
                place[i->id] = {block, static_cast<int32_t>(c)};
                ++check.instructions;
            }
            if (model != nullptr && !modelAccepts(*model, cycles[c])) {
                std::string text = "block " + std::to_string(block->id) + " cycle " +
                                   std::to_string(c) + " is not one issue group:";
                for (IrInstruction* i : cycles[c]) text += " " + describe(*i);
                problem(text);
            }
        }
    }

    for (const CapturedEdge& edge : edges) {
        auto from = place.find(edge.fromId);
        auto to = place.find(edge.toId);
        if (from == place.end() || to == place.end()) continue;  // dropped as dead
        if (from->second.block != to->second.block) continue;
        ++check.edgesChecked;
        if (to->second.cycle < from->second.cycle + edge.latency) {
            problem("edge kind " + std::to_string(edge.kind) + " #" + std::to_string(edge.fromId) +
                    " (cycle " + std::to_string(from->second.cycle) + ") -> #" +
                    std::to_string(edge.toId) + " (cycle " + std::to_string(to->second.cycle) +
                    ") needs latency " + std::to_string(edge.latency));
        }
    }

    std::unordered_map<const IrInstruction*, ChannelFlags> needed = neededChannels(program);
    // Registers: every register result has one; fixed ones lie in the file;
    // and no component of a fixed register is overwritten while a value in
    // it is still read.
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        struct Live {
            int32_t defined;   // cycle (-1: from outside the block)
            int32_t lastRead;  // cycle of the last read in the block
        };
        std::map<std::pair<const IrInstruction*, int>, Live> live;
        for (IrInstruction* i : blockInstructions(*block)) {
            if (!i->isLive() || i->isPhi()) continue;
            const int32_t cycle = place.count(i->id) != 0 ? place[i->id].cycle : 0;
            if (i->hasRegisterResult() && (i->flags[0] & INSTR_FIXED_POSITION) != 0 &&
                (i->operand(0).number < 0 || i->operand(0).number >= fileSize) &&
                i->operand(0).kind == REGTYPE_R) {
                problem(describe(*i) + " is fixed to register " +
                        std::to_string(i->operand(0).number) + " outside the file");
            }
            for (int32_t s = 1; s <= i->srcCount; ++s) {
                const IrInstruction* definer = i->operand(s).definition;
                if (definer == nullptr) continue;
                const bool previous = i->hasPreviousValue() && s == i->srcCount;
                // A partial write reads the components it keeps only where
                // it copies them: into a register other than its previous
                // value's, and only those still needed.
                if (previous && sameRegister(*i, *definer)) continue;
                const ChannelFlags read = channelsRead(*i, s, needed[i]);
                for (int c = 0; c < 4; ++c) {
                    if (!hasChannel(read, c)) continue;
                    const IrInstruction* supplier = holderOf(definer, c);
                    if (supplier == nullptr || (supplier->flags[0] & INSTR_FIXED_POSITION) == 0)
                        continue;
                    const bool here = supplier->owner == block && place.count(supplier->id) != 0;
                    auto [entry, made] = live.try_emplace(
                        {supplier, c}, Live{here ? place[supplier->id].cycle : -1, cycle});
                    if (!made) entry->second.lastRead = std::max(entry->second.lastRead, cycle);
                }
            }
        }
        // Every write of a fixed register component in the block: the
        // components an instruction writes, and those a partial write into
        // another register than its previous value's copies there.
        struct Write {
            const IrInstruction* by;
            int component;
            int32_t cycle;
        };
        std::vector<Write> writes;
        const auto blockCycles = cyclesOf(*block);
        for (IrInstruction* i : blockInstructions(*block)) {
            if (!i->isLive() || i->isPhi() || !i->hasRegisterResult() ||
                (i->flags[0] & INSTR_FIXED_POSITION) == 0 || place.count(i->id) == 0) {
                continue;
            }
            const IrInstruction* previous =
                i->hasPreviousValue() ? i->operand(i->srcCount).definition : nullptr;
            ChannelFlags written = writtenChannels(i->operand(0).selector);
            if (previous != nullptr && !sameRegister(*i, *previous)) {
                // The kept components move in after the cycle, except those
                // another instruction of the cycle writes there.
                ChannelFlags moved = keptChainChannels(*i);
                for (const IrInstruction* other :
                     blockCycles[static_cast<size_t>(place[i->id].cycle)])
                    if (other != i && other->hasRegisterResult() && sameRegister(*other, *i))
                        moved &= ~writtenChannels(other->operand(0).selector);
                written |= moved;
            }
            for (int c = 0; c < 4; ++c)
                if (hasChannel(written, c)) writes.push_back({i, c, place[i->id].cycle});
        }
        // No read value may be overwritten between its definition and its
        // last read by a write of another value into its register
        // component (writing the very value it holds again is harmless).
        for (const auto& [key, x] : live) {
            const IrInstruction* first = key.first;
            const int c = key.second;
            for (const Write& w : writes) {
                if (w.by == first || w.component != c || !sameRegister(*w.by, *first)) continue;
                if (!(x.defined <= w.cycle && w.cycle < x.lastRead)) continue;
                if (originOf(w.by, c) == originOf(first, c)) continue;
                problem("register " + std::to_string(first->operand(0).number) + "." + "xyzw"[c] +
                        " of " + describe(*first) + " is overwritten by " + describe(*w.by) +
                        " in cycle " + std::to_string(w.cycle) + " before its read in cycle " +
                        std::to_string(x.lastRead));
            }
        }
        for (IrInstruction* i : blockInstructions(*block)) {
            if (i->isLive() && i->hasRegisterResult() && i->operand(0).number < 0)
                problem(describe(*i) + " has no register");
        }
    }
    // Values that are not in fixed registers have registers of their own,
    // shared only along a chain of partial writes.
    std::map<std::pair<uint32_t, int32_t>, std::vector<const IrInstruction*>> byRegister;
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        for (IrInstruction* i : blockInstructions(*block)) {
            if (i->isLive() && i->hasRegisterResult() && !i->isPhi() &&
                (i->flags[0] & INSTR_FIXED_POSITION) == 0) {
                byRegister[{i->operand(0).kind, i->operand(0).number}].push_back(i);
            }
        }
    }
    auto extends = [](const IrInstruction* later, const IrInstruction* earlier) {
        for (const IrInstruction* d = later; d != nullptr && d->hasPreviousValue();) {
            d = d->operand(d->srcCount).definition;
            if (d == earlier) return true;
        }
        return false;
    };
    for (const auto& [reg, values] : byRegister) {
        for (size_t a = 0; a < values.size(); ++a) {
            for (size_t b = a + 1; b < values.size(); ++b) {
                if (!extends(values[a], values[b]) && !extends(values[b], values[a])) {
                    problem(describe(*values[a]) + " and " + describe(*values[b]) +
                            " share virtual register " + std::to_string(reg.second));
                }
            }
        }
    }
    (void)ctx;
    return check;
}

namespace {

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void giveInputs(IrInterpreter& interpreter, const IrProgram& program, const float base[4]) {
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind >= REGISTER_TYPE_NONE) return;
        if (kind == REGTYPE_I) {
            const uint32_t loop[4] = {2, 0, 1, 0};
            interpreter.setInput(kind, number, loop);
            return;
        }
        uint32_t w[4];
        for (int c = 0; c < 4; ++c) {
            const float scale = 1.0f + 0.125f * static_cast<float>((number & 7) + kind % 5 + c);
            w[c] = bitsOf(base[c] * scale);
        }
        interpreter.setInput(kind, number, w);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->isDeclaration()) give(in->operand(0).kind, in->operand(0).number);
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).definition == nullptr && in->operand(i).kind != REGTYPE_R)
                    give(in->operand(i).kind, in->operand(i).number);
        }
}

}  // namespace

InterpretedRows interpretRows(IrProgram& program, IrContext& ctx) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float rows[][4] = {
        {0.25f, 0.75f, 1.25f, 1.0f}, {-0.5f, 2.0f, -3.0f, 0.5f}, {0.0f, -0.0f, 1.0f, -1.0f},
        {tiny, 0.25f, -tiny, -0.0f}, {inf, -inf, nan, 2.0f},     {nan, 1.0f, -0.0f, inf},
    };
    InterpretedRows result;
    for (const auto& row : rows) {
        IrInterpreter interpreter(ctx);
        giveInputs(interpreter, program, row);
        const InterpreterResult run = interpreter.run(program);
        if (!run.ok) result.errors.push_back(run.error);
        if (!run.undefinedReads.empty()) result.undefinedReads.push_back(run.undefinedReads[0]);
        FoldedOutputs folded;
        for (const InterpreterOutput& o : run.outputs) {
            InterpreterValue& v = folded[{o.kind, o.number}];
            for (int c = 0; c < 4; ++c) {
                if (!o.value.has(c)) continue;
                v.words[c] = o.value.words[c];
                v.written |= static_cast<uint8_t>(1u << c);
            }
        }
        result.outputs.push_back(std::move(folded));
    }
    return result;
}

std::string compareRows(const InterpretedRows& before, const InterpretedRows& after) {
    if (!after.errors.empty() && before.errors.empty()) return "run failed: " + after.errors[0];
    if (!after.undefinedReads.empty() && before.undefinedReads.empty())
        return "reads an unwritten component: " + after.undefinedReads[0];
    for (size_t r = 0; r < before.outputs.size() && r < after.outputs.size(); ++r) {
        if (before.outputs[r].size() != after.outputs[r].size())
            return "row " + std::to_string(r) + ": output count differs";
        for (const auto& [key, value] : before.outputs[r]) {
            auto other = after.outputs[r].find(key);
            if (other == after.outputs[r].end())
                return "row " + std::to_string(r) + ": output " + std::to_string(key.first) + "/" +
                       std::to_string(key.second) + " missing";
            for (int c = 0; c < 4; ++c) {
                if (value.has(c) != other->second.has(c) ||
                    (value.has(c) && value.words[c] != other->second.words[c])) {
                    std::ostringstream out;
                    out << "row " << r << ": output " << key.first << "/" << key.second << "."
                        << "xyzw"[c] << " was 0x" << std::hex << value.words[c] << " is 0x"
                        << other->second.words[c];
                    return out.str();
                }
            }
        }
    }
    return {};
}

}  // namespace zel
