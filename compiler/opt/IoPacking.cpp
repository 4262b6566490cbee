/*
 * Packs a shader's exports into fewer output registers and gives a pixel program's interpolated
 * inputs their registers. For outputs, recordExportForPacking turns a packable export into an
 * IoEntry plus one OutputLinkRecord per written component; packOutputsAfterNumbering later
 * renumbers the colour list and runs OutputPacker on the lists that options and target select. The
 * link records are shared by all these steps: when a value changes register or lane its record has
 * to follow, or it names a place the value has left. For inputs, mergePartialInputs joins narrow
 * declarations and assignPixelInputRegisters then numbers them; merging belongs first, because it
 * names a new declaration by instruction id, not by register.
 */
#include "compiler/opt/IoPacking.h"

#include <algorithm>

#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Per-channel words of exports and input declarations: the register kind
// (an input's usage kind), the register number (an input's usage register)
// and an input's interpolation flags.
constexpr int KIND_WORD = 4;
constexpr int NUMBER_WORD = 5;
constexpr int INTERPOLATION_WORD = 8;

// Usage kinds of interpolated inputs the assignment orders apart.
constexpr uint32_t USAGE_KIND_AP = REGTYPE_AP;
constexpr uint32_t USAGE_KIND_FOG = REGTYPE_INFOG;
constexpr uint32_t USAGE_KIND_PRIMITIVE_COORDINATE = REGTYPE_PRIMC;
constexpr uint32_t USAGE_KIND_PRIMITIVE_TYPE = REGTYPE_PRIMT;
constexpr uint32_t USAGE_KIND_BARYCENTRIC = REGTYPE_BARY_COORD;
constexpr uint32_t USAGE_KIND_PIVO = REGTYPE_PIVO;
// The destination kind of a special input given a register of its own.
constexpr uint32_t SPECIAL_INPUT_KIND = REGTYPE_LDS_PARAM;
// Component usages whose link semantic comes from the colour register.
constexpr uint32_t USAGE_DIFFUSE_COLOUR = 7;
constexpr uint32_t USAGE_SPECULAR_COLOUR = 8;
// Target feature flag: registers past the general registers are allowed.
constexpr uint32_t TARGET_FLAG_WIDE_REGISTERS = 0x8000;

uint32_t outputKind(const IrInstruction& in) { return in.perChannel[KIND_WORD]; }

// A byte other than MASK_SKIPPED counts as a write, so the test does not depend on the byte being
// exactly MASK_WRITTEN.
bool writesLane(uint32_t mask, int c) {
    return selectorByte(mask, static_cast<uint32_t>(c)) != MASK_SKIPPED;
}

int32_t exportRegister(const IrInstruction& in) { return in.operand(0).number; }

// An export's register is held twice, in the destination operand and in the per-channel number
// word. Both change here together so that a reader of either one sees the same register.
void setExportRegister(IrInstruction& in, int32_t reg) {
    in.operand(0).number = reg;
    in.perChannel[NUMBER_WORD] = static_cast<uint32_t>(reg);
}

// Returns the list pointer by reference because recordExportForPacking creates the list on first
// use and stores it through this result. Whatever is neither INC nor fog falls to the general
// list, so the caller has to filter with isPackableExport beforehand.
IrPtrVector*& entryList(IrProgram& program, const IrInstruction& in) {
    if (isIncExport(in)) return program.incExportEntries;
    if (isFogExport(in)) return program.fogExportEntries;
    return program.generalExportEntries;
}

// Link records of `ioClass` at (reg, component) move to (toReg, toComponent).
void moveLinkRecords(IrProgram& program, int32_t ioClass, int32_t reg, int32_t component,
                     int32_t toReg, int32_t toComponent) {
    // Records are found by their current place, not by value, so several records that already
    // share a place move together. A caller that shifts more than one lane must therefore never
    // move records onto a place whose own records are still waiting to move.
    if (program.outputLinkRecords == nullptr) return;
    for (void* p : *program.outputLinkRecords) {
        auto* r = static_cast<OutputLinkRecord*>(p);
        if (r->ioClass == ioClass && r->currentRegister == reg &&
            r->currentComponent == component) {
            r->currentRegister = toReg;
            r->currentComponent = toComponent;
        }
    }
}

// The instruction leaves the program's output list first; one that is already dead is not removed
// a second time but still counts as a removed export.
void removeExport(IrProgram& program, IrContext& ctx, IrInstruction* in) {
    program.removeOutputInstruction(in);
    if (in->isLive()) in->remove(ctx);
    ++program.removedExportCount;
}

// The number of distinct keys among the records of `ioClass` (without
// those whose key is VALUE_NOT_SET when `skipUnset`), counted without a
// table: the lists are short.
template <class Key>
int32_t distinctKeyCount(const IrPtrVector& records, int32_t ioClass, bool skipUnset, Key key) {
    // A record counts only when no earlier record of the class has the same key: registers 2, 0, 2
    // give 2. The inner scan needs no test for VALUE_NOT_SET, since the outer one has already
    // passed over such a key when it is to be skipped.
    int32_t count = 0;
    for (uint32_t i = 0; i < records.size(); ++i) {
        const auto* r = records.get<const OutputLinkRecord>(i);
        if (r->ioClass != ioClass || (skipUnset && key(*r) == VALUE_NOT_SET)) continue;
        bool earlier = false;
        for (uint32_t j = 0; j < i && !earlier; ++j) {
            const auto* q = records.get<const OutputLinkRecord>(j);
            earlier = q->ioClass == ioClass && key(*q) == key(*r);
        }
        if (!earlier) ++count;
    }
    return count;
}

// Unset values are left out because they identify nothing. OutputPacker::run divides this count by
// four lanes to get the fewest registers the class can fit in.
int32_t distinctValueCount(const IrPtrVector& records, int32_t ioClass) {
    return distinctKeyCount(records, ioClass, true,
                            [](const OutputLinkRecord& r) { return r.value; });
}

// Empties lane l of `entry`: the export stops writing it.
void clearLane(IoEntry& entry, int l) {
    // laneCount drops only when the lane held a value, so clearing an empty lane leaves the count
    // right. The mask byte goes with the value, because some steps read the lanes from the mask
    // and others from the values. Link records are left to the caller.
    if (entry.lanes[l] != VALUE_NOT_SET) --entry.laneCount;
    entry.lanes[l] = VALUE_NOT_SET;
    IrInstruction& in = *entry.exportInstruction;
    in.operand(0).selector =
        withSelectorByte(in.operand(0).selector, static_cast<uint32_t>(l), MASK_SKIPPED);
}

// Exchanges lanes a and b of an entry: mask bytes, values, source-1 bytes.
void exchangeLanes(IoEntry& entry, int a, int b) {
    // Mask byte, source byte and value number of a lane describe one write and have to travel
    // together: lane l writes the component that source byte l selects. Swapping only the mask
    // would make the export write a different component. The link records are not touched here.
    IrInstruction& in = *entry.exportInstruction;
    const auto ua = static_cast<uint32_t>(a);
    const auto ub = static_cast<uint32_t>(b);
    uint32_t& mask = in.operand(0).selector;
    uint32_t& swizzle = in.operand(1).selector;
    const uint8_t ma = selectorByte(mask, ua), mb = selectorByte(mask, ub);
    mask = withSelectorByte(withSelectorByte(mask, ua, mb), ub, ma);
    const uint8_t sa = selectorByte(swizzle, ua), sb = selectorByte(swizzle, ub);
    swizzle = withSelectorByte(withSelectorByte(swizzle, ua, sb), ub, sa);
    std::swap(entry.lanes[a], entry.lanes[b]);
}

}  // namespace

// Predicates -----------------------------------------------------------------------

bool isPackableExport(const IrInstruction& in) {
    if (!isExport(in)) return false;
    const uint32_t kind = outputKind(in);
    return kind != REGTYPE_EP && kind != REGTYPE_ES;
}

// Together with isIncExport and isFogExport this splits the packable exports into three groups
// without overlap, matching the three entry lists that entryList chooses from.
bool isGeneralExport(const IrInstruction& in) {
    if (!isPackableExport(in)) return false;
    const uint32_t kind = outputKind(in);
    return kind != REGTYPE_INC0 && kind != REGTYPE_INC1 && kind != REGTYPE_INFOG;
}

bool isIncExport(const IrInstruction& in) {
    const uint32_t kind = outputKind(in);
    return isExport(in) && (kind == REGTYPE_INC0 || kind == REGTYPE_INC1);
}

bool isFogExport(const IrInstruction& in) {
    return isExport(in) && outputKind(in) == REGTYPE_INFOG;
}

// INC1 shares the colour class with INC0 (both are colour interpolators),
// so that the renumbering of the INC list moves the records of both.
int32_t ioEntryClass(uint32_t kind) {
    if (kind == REGTYPE_INFOG) return IO_CLASS_FOG;
    const uint32_t canonical = canonicalInputKind(kind);
    if (canonical == REGTYPE_INTEX) return IO_CLASS_TEXTURE;
    if (kind == REGTYPE_INC0 || canonical == REGTYPE_INC0) return IO_CLASS_COLOUR;
    return IO_CLASS_GENERAL;
}

// Counts the registers the records point to now, so it follows every move made through the
// records. OutputPacker::run compares it with the minimum to see whether packing can save
// anything.
int32_t countUsedRegisters(const IrPtrVector& records, int32_t ioClass) {
    return distinctKeyCount(records, ioClass, false,
                            [](const OutputLinkRecord& r) { return r.currentRegister; });
}

bool containsLinkValue(const IoEntry& entry, int32_t value) {
    // Unwritten lanes hold VALUE_NOT_SET, so without this test an unset value would match any
    // entry that has an empty lane, and removeSharedLanes would treat two empty lanes as a shared
    // value.
    if (value == VALUE_NOT_SET) return false;
    for (int l = 0; l < 4; ++l)
        if (entry.lanes[l] == value) return true;
    return false;
}

// Negative when a writes more channels than b, so a sort by this result puts the widest
// instruction first: three channels against one gives -1. Equal counts give 0, which lets a stable
// sort keep program order among them.
int compareWrittenChannelCount(const void* a, const void* b) {
    const auto* x = static_cast<const IrInstruction*>(a);
    const auto* y = static_cast<const IrInstruction*>(b);
    const uint32_t nx = writtenChannelCount(x->operand(0).selector);
    const uint32_t ny = writtenChannelCount(y->operand(0).selector);
    return nx == ny ? 0 : nx > ny ? -1 : 1;
}

// Interleaves the two colour kinds: INC0 register 0 gives 0, INC1 register 0 gives 1, INC0
// register 1 gives 2 and INC1 register 1 gives 3. Other kinds and higher registers keep their own
// number.
int32_t incRegisterCode(uint32_t kind, int32_t registerNumber) {
    if (kind == REGTYPE_INC0 && registerNumber == 1) return 2;
    if (kind == REGTYPE_INC1 && registerNumber == 0) return 1;
    if (kind == REGTYPE_INC1 && registerNumber == 1) return 3;
    return registerNumber;
}

// IoEntry ----------------------------------------------------------------------------

void IoEntry::init(IrInstruction* in, int32_t cls) {
    // Leaves an entry without values. fillLaneValues adds to laneCount instead of setting it, so
    // it relies on this reset and may run only once after it.
    exportInstruction = in;
    for (int l = 0; l < 4; ++l) {
        lanes[l] = VALUE_NOT_SET;
        laneTaken[l] = 0;
    }
    laneCount = 0;
    ioClass = cls;
}

// Each written lane holds the value its source-1 component reads: the
// value of the source's definition at the swizzled component. A lane whose
// value has no identity of its own (undefined or unknown, or read through
// a negate or absolute modifier) gets a fresh id: it equals no other lane.
void IoEntry::fillLaneValues(IrContext& ctx) {
    const IrInstruction& in = *exportInstruction;
    const uint32_t mask = in.operand(0).selector;
    const IrOperand& source = in.operand(1);
    // An export without a source, or whose source has no definition or no value record, has
    // nothing to look up; all its written lanes then get fresh ids below.
    const ValueRecord* definition = in.srcCount >= 1 && source.definition != nullptr
                                        ? attachedValue(*source.definition, 0)
                                        : nullptr;
    const bool plain = !source.negated() && !source.absolute();
    for (int l = 0; l < 4; ++l) {
        if (!writesLane(mask, l)) continue;
        const uint8_t sel = selectorByte(source.selector, static_cast<uint32_t>(l));
        // The source byte picks which component's value the lane carries, and only 0 to 3 index
        // the value array. With source bytes 0, 0, 1, 2 and a full mask, lanes 0 and 1 get the
        // same number, which dropDuplicateLanes later reduces to one lane.
        int32_t value = definition != nullptr && plain && sel < 4 ? definition->result.value[sel]
                                                                  : VALUE_NOT_SET;
        // Only value node ids and constant ids identify a value. Anything else must not compare
        // equal to another lane, or two different values would be merged into one; taking the next
        // id from the program-wide counter rules that out.
        if (!(value >= FIRST_VALUE_NODE_ID || isConstantValueId(value)))
            value = ++ctx.valueNodeCounter;
        lanes[l] = value;
        ++laneCount;
    }
}

// Answers the lowest earlier lane with the same value, or -1 for a lane that is out of range,
// empty or the first of its value. Values a, b, a, a give 0 for lane 2 and again 0 for lane 3.
int IoEntry::duplicateLane(int lane) const {
    if (lane < 0 || lane > 3 || lanes[lane] == VALUE_NOT_SET) return -1;
    for (int k = 0; k < lane; ++k)
        if (lanes[k] == lanes[lane]) return k;
    return -1;
}

// Fills map with the lane of the other entry that carries each value here, and -1 for empty lanes.
// The lanes need not line up: values a, b against b, c, a give map 2, 0, -1, -1. On a false answer
// the map is only partly filled and must not be used.
bool IoEntry::isSubsetOf(const IoEntry& other, int map[4]) const {
    for (int l = 0; l < 4; ++l) {
        map[l] = -1;
        if (lanes[l] == VALUE_NOT_SET) continue;
        for (int k = 0; k < 4 && map[l] < 0; ++k)
            if (other.lanes[k] == lanes[l]) map[l] = k;
        if (map[l] < 0) return false;
    }
    return true;
}

// A hole is a skipped lane with a written one after it. Writing x and z has a hole; writing x and
// y has none, since skipped lanes at the end do not count.
bool IoEntry::hasHoles() const {
    const uint32_t mask = exportInstruction->operand(0).selector;
    bool skipped = false;
    for (int l = 0; l < 4; ++l) {
        if (!writesLane(mask, l))
            skipped = true;
        else if (skipped)
            return true;
    }
    return false;
}

// A lane counts as used when this export writes it or when laneTaken marks it as occupied by
// another export of the same register. The marks are set only once packing has placed the entries,
// so before that the answer covers this export alone.
int IoEntry::usedLaneCount() const {
    const uint32_t mask = exportInstruction->operand(0).selector;
    int n = 0;
    for (int l = 0; l < 4; ++l) n += writesLane(mask, l) || laneTaken[l] != 0;
    return n;
}

bool IoEntry::isLaneFree(int lane) const {
    if (lane < 0 || lane > 3) return false;
    return laneTaken[lane] == 0 && !writesLane(exportInstruction->operand(0).selector, lane);
}

// Clears from the other entries every lane whose value this entry already carries, making this
// entry the value's one exporter. Their laneCount may fall to 0, in which case takeInLaneOrder
// drops them. The records of cleared lanes still name the old place until updateLinkRecords runs.
void IoEntry::removeSharedLanes(IrPtrVector& entries) {
    for (void* p : entries) {
        auto* other = static_cast<IoEntry*>(p);
        if (other == this) continue;
        for (int l = 0; l < 4; ++l)
            if (containsLinkValue(*this, other->lanes[l])) clearLane(*other, l);
    }
}

// Matches by value, not by place, so it also draws in records of lanes that removeSharedLanes has
// just cleared in other entries. After the call each record of the class whose value this entry
// holds points to this export's register and lane.
void IoEntry::updateLinkRecords(IrPtrVector& records) const {
    const int32_t reg = exportRegister(*exportInstruction);
    for (void* p : records) {
        auto* r = static_cast<OutputLinkRecord*>(p);
        if (r->ioClass != ioClass) continue;
        for (int l = 0; l < 4; ++l)
            if (lanes[l] != VALUE_NOT_SET && lanes[l] == r->value) {
                r->currentRegister = reg;
                r->currentComponent = l;
                break;
            }
    }
}

// Recording ----------------------------------------------------------------------------

void recordExportForPacking(IrProgram& program, IrContext& ctx, ValueRecord& record) {
    IrInstruction* in = record.instruction;
    if (in == nullptr || !in->isLive() || !isPackableExport(*in)) return;
    const uint32_t mask = in->operand(0).selector;
    // An export that writes nothing gets neither an entry nor link records, so the later steps can
    // count on at least one written lane in whatever they are handed. It is not added to
    // removedExportCount.
    if (mask == WRITE_MASK_NONE) {
        // It exports nothing.
        program.removeOutputInstruction(in);
        in->remove(ctx);
        return;
    }
    // The entry lives in the program pool because the lists are kept on the program and read again
    // by the packing that runs later.
    auto* entry = ctx.make<IoEntry>(IR_POOL_PROGRAM);
    entry->init(in, ioEntryClass(outputKind(*in)));
    IrPtrVector*& list = entryList(program, *in);
    if (list == nullptr) list = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    list->push(entry);
    // Without value numbering the lanes stay VALUE_NOT_SET and laneCount stays 0. The records
    // below then carry no value either, which is why packOutputsAfterNumbering requires the same
    // option.
    if (ctx.isOptionEnabled(OPTION_VALUE_NUMBERING)) {
        entry->fillLaneValues(ctx);
    }
    if (program.outputLinkRecords == nullptr)
        program.outputLinkRecords = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    const int32_t reg = exportRegister(*in);
    for (int c = 0; c < 4; ++c) {
        if (!writesLane(mask, c)) continue;
        auto* r = ctx.make<OutputLinkRecord>(IR_POOL_PROGRAM);
        r->value = entry->lanes[c];
        r->usageCode = in->componentUsage(c);
        r->usageRegister = in->componentRegisterNumber(c);
        // Initial and current place start out equal. Packing changes only the current pair, so a
        // record keeps the place where the export wrote the component before it was packed.
        r->initialRegister = r->currentRegister = reg;
        r->initialComponent = r->currentComponent = c;
        r->ioClass = entry->ioClass;
        program.outputLinkRecords->push(r);
    }
}

// Renumbering ----------------------------------------------------------------------------

void renumberExports(IrProgram& program, IrContext&, int32_t ioClass, IrPtrVector* entries) {
    // Gives every export the register equal to its place in the list, closing gaps in the
    // numbering. This has to happen before packing: the match below needs the components in their
    // first lanes and the usages still on the export, and finishPartials clears those usages.
    if (entries == nullptr) return;
    for (uint32_t i = 0; i < entries->size(); ++i) {
        IoEntry& entry = *entries->get<IoEntry>(i);
        IrInstruction& in = *entry.exportInstruction;
        const auto reg = static_cast<int32_t>(i);
        if (exportRegister(in) == reg) continue;
        for (int c = 0; c < 4 && program.outputLinkRecords != nullptr; ++c) {
            if (!writesLane(in.operand(0).selector, c)) continue;
            for (void* p : *program.outputLinkRecords) {
                auto* r = static_cast<OutputLinkRecord*>(p);
                // Records are matched by usage and first component, not by register, because old
                // and new numbers overlap while the loop runs. With exports at registers 2 and 0,
                // the first becomes 0 and the second 1; a match on register 0 in the second round
                // would also take the records just moved there.
                if (r->ioClass == ioClass && r->usageCode == in.componentUsage(c) &&
                    r->usageRegister == in.componentRegisterNumber(c) && r->initialComponent == c)
                    r->initialRegister = r->currentRegister = reg;
            }
        }
        setExportRegister(in, reg);
    }
}

// Packing ------------------------------------------------------------------------------

namespace {

// Packs the entries of one class for a single run. Entries pass from live_ through slots_, which
// groups them by register, to partial_ when the register has room left or straight to result_ when
// it is full; result_ finally replaces the caller's list. The working vectors come from the pass
// pool, while the entries themselves belong to the program pool and outlive the packer.
class OutputPacker {
public:
    OutputPacker(IrProgram& program, IrContext& ctx, int32_t ioClass, IrPtrVector& entries)
        : program_(program),
          ctx_(ctx),
          ioClass_(ioClass),
          entries_(entries),
          live_(ctx.memory(IR_POOL_PASS)),
          partial_(ctx.memory(IR_POOL_PASS)),
          result_(ctx.memory(IR_POOL_PASS)) {}

    void run();

private:
    bool registersInRange() const;
    void dropDuplicateLanes();
    void compactHoles();
    void dropSubsets();
    void takeInLaneOrder();
    void dropEntry(IoEntry& entry, PoolVector<IoEntry*>& from);
    void fillSlots();
    void binPack();
    void moveInto(OutputSlot& to, OutputSlot& from);
    void finishPartials();
    void spreadSmallest(int32_t minimum);
    int32_t resultRegisterCount() const;

    IrProgram& program_;
    IrContext& ctx_;
    int32_t ioClass_;
    // The caller's own list. It is read at the start, and by takeInLaneOrder to find shared
    // values, and is rewritten only at the end of run.
    IrPtrVector& entries_;
    PoolVector<IoEntry*> live_;
    // One slot per output register, indexed by register number; several exports may write
    // different lanes of the same slot.
    OutputSlot slots_[OUTPUT_SLOT_COUNT] = {};
    // Slots with one to three free lanes, the only ones binPack can still join.
    PoolVector<OutputSlot*> partial_;
    // Entries whose register and lanes are settled. Their order becomes the order of the exports
    // in the exit block.
    PoolVector<IoEntry*> result_;
};

// fillSlots uses the register number as an index into slots_, so a single export outside that
// range makes run leave the whole list alone.
bool OutputPacker::registersInRange() const {
    for (void* p : entries_) {
        const int32_t reg = exportRegister(*static_cast<IoEntry*>(p)->exportInstruction);
        if (reg < 0 || reg >= OUTPUT_SLOT_COUNT) return false;
    }
    return true;
}

// Works upwards from lane 1, so a value is kept in its first lane and the records of later copies
// move there. For a, a, a, lane 1 is cleared first and lane 2 then also finds lane 0, never the
// emptied lane 1.
void OutputPacker::dropDuplicateLanes() {
    for (IoEntry* e : live_) {
        const int32_t reg = exportRegister(*e->exportInstruction);
        for (int l = 1; l < 4; ++l) {
            const int k = e->duplicateLane(l);
            if (k < 0) continue;
            clearLane(*e, l);
            moveLinkRecords(program_, ioClass_, reg, l, reg, k);
        }
    }
}

// Pulls written lanes down so that they start at lane 0 without gaps. For an export of x and z, p
// = 1 finds q = 2, the two lanes are exchanged and the records of z move to y; at p = 2 nothing
// written follows, so the loop ends. The mask is read again in each round because the exchange
// changes it.
void OutputPacker::compactHoles() {
    for (IoEntry* e : live_) {
        if (!e->hasHoles()) continue;
        const int32_t reg = exportRegister(*e->exportInstruction);
        for (int p = 0; p < 4; ++p) {
            const uint32_t mask = e->exportInstruction->operand(0).selector;
            if (writesLane(mask, p)) continue;
            int q = p + 1;
            while (q < 4 && !writesLane(mask, q)) ++q;
            if (q == 4) break;
            exchangeLanes(*e, p, q);
            moveLinkRecords(program_, ioClass_, reg, q, reg, p);
        }
    }
}

// The entry has to be in the given vector: the result of the search goes straight to erase. As
// erasing shifts the later entries down, loops that call this do not advance their index
// afterwards.
void OutputPacker::dropEntry(IoEntry& entry, PoolVector<IoEntry*>& from) {
    from.erase(std::find(from.begin(), from.end(), &entry));
    removeExport(program_, ctx_, entry.exportInstruction);
}

// Removes every export whose values another export already carries, trying the widest covers
// first. Of two entries with equal values the earlier one goes, and the later one then has no
// cover left, so one always remains. The records move through map to the cover's lanes before the
// export is removed, since afterwards its register would no longer be written.
void OutputPacker::dropSubsets() {
    for (int n = 4; n >= 1; --n) {
        for (size_t i = 0; i < live_.size();) {
            IoEntry* e = live_[i];
            IoEntry* cover = nullptr;
            int map[4];
            for (IoEntry* c : live_)
                if (c != e && c->laneCount == n && e->isSubsetOf(*c, map)) {
                    cover = c;
                    break;
                }
            if (cover == nullptr) {
                ++i;
                continue;
            }
            const int32_t reg = exportRegister(*e->exportInstruction);
            const int32_t to = exportRegister(*cover->exportInstruction);
            for (int l = 0; l < 4; ++l)
                if (map[l] >= 0) moveLinkRecords(program_, ioClass_, reg, l, to, map[l]);
            dropEntry(*e, live_);
        }
    }
}

// Used instead of dropSubsets when the target keeps the export order. The widest entry is taken
// first and its values are cleared from all others, so values are shared out lane by lane and an
// entry need not be fully covered to shrink. An entry that shrinks is taken later, at its new lane
// count. Entries a, b, c and c, d end up as a, b, c and d, with d still in its second lane.
void OutputPacker::takeInLaneOrder() {
    PoolVector<IoEntry*> taken(ctx_.memory(IR_POOL_PASS));
    IrPtrVector* records = program_.outputLinkRecords;
    auto dropEmpty = [&] {
        for (size_t i = 0; i < live_.size();) {
            if (live_[i]->laneCount == 0)
                dropEntry(*live_[i], live_);
            else
                ++i;
        }
    };
    for (int n = 4; n >= 1; --n) {
        // Taking entries at the previous count may have emptied others, so these are dropped
        // before the next count is tried; the call after the loop does the same for the last
        // round.
        dropEmpty();
        for (size_t i = 0; i < live_.size();) {
            IoEntry* e = live_[i];
            if (e->laneCount != n) {
                ++i;
                continue;
            }
            e->removeSharedLanes(entries_);
            if (records != nullptr) e->updateLinkRecords(*records);
            taken.push_back(e);
            // The erase moves the next entry to index i, so the index stays where it is; advancing
            // would skip that entry.
            live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    dropEmpty();
    live_ = taken;
}

void OutputPacker::fillSlots() {
    // Collects what each register holds: laneFlags is the union of its exports' masks and
    // freeCount the lanes left. A lane written by two exports of a register is subtracted once
    // only.
    for (int32_t r = 0; r < OUTPUT_SLOT_COUNT; ++r) {
        slots_[r].registerIndex = r;
        slots_[r].laneFlags = WRITE_MASK_NONE;
        slots_[r].freeCount = 4;
        slots_[r].entries = IrPtrVector::create(ctx_, IR_POOL_PASS);
    }
    for (IoEntry* e : live_) {
        OutputSlot& slot = slots_[exportRegister(*e->exportInstruction)];
        const uint32_t mask = e->exportInstruction->operand(0).selector;
        for (int l = 0; l < 4; ++l) {
            if (!writesLane(mask, l) || selectorByte(slot.laneFlags, l) == MASK_WRITTEN) continue;
            slot.laneFlags =
                withSelectorByte(slot.laneFlags, static_cast<uint32_t>(l), MASK_WRITTEN);
            --slot.freeCount;
        }
        slot.entries->push(e);
    }
    for (OutputSlot& slot : slots_) {
        if (slot.entries->empty()) continue;
        // A full register can take in nothing and goes to the result at once, with all its lanes
        // marked as taken so that spreadSmallest finds no room there.
        if (slot.freeCount >= 1 && slot.freeCount <= 3) {
            partial_.push_back(&slot);
        } else {
            for (void* p : *slot.entries) {
                auto* e = static_cast<IoEntry*>(p);
                for (int l = 0; l < 4; ++l) e->laneTaken[l] = slot.freeCount == 0;
                result_.push_back(e);
            }
        }
    }
}

// The entries of `from` move into the free lanes of `to`, each entry's
// written lanes in order.
void OutputPacker::moveInto(OutputSlot& to, OutputSlot& from) {
    // The source register has to fit: binPack calls this only when it uses no more lanes than the
    // target register has free. If the target writes x and y, and the entry writes x from source
    // component 3, the entry ends up writing z: mask byte 2 is set, source byte 2 becomes 3, and
    // the records go from lane 0 to lane 2.
    for (void* p : *from.entries) {
        auto* e = static_cast<IoEntry*>(p);
        IrInstruction& in = *e->exportInstruction;
        const uint32_t oldMask = in.operand(0).selector;
        // Mask, swizzle and lane values are saved before the lanes are reassigned, because old and
        // new lanes may overlap and a byte written early could be the one a later lane still has
        // to read.
        const uint32_t oldSwizzle = in.operand(1).selector;
        int32_t oldLanes[4];
        std::copy(e->lanes, e->lanes + 4, oldLanes);
        uint32_t mask = WRITE_MASK_NONE;
        uint32_t swizzle = oldSwizzle;
        for (int l = 0; l < 4; ++l) e->lanes[l] = VALUE_NOT_SET;
        int l = 0;
        for (int k = 0; k < 4; ++k) {
            if (selectorByte(to.laneFlags, static_cast<uint32_t>(k)) != MASK_SKIPPED) continue;
            while (l < 4 && !writesLane(oldMask, l)) ++l;
            if (l == 4) break;
            const auto uk = static_cast<uint32_t>(k);
            mask = withSelectorByte(mask, uk, MASK_WRITTEN);
            swizzle =
                withSelectorByte(swizzle, uk, selectorByte(oldSwizzle, static_cast<uint32_t>(l)));
            e->lanes[k] = oldLanes[l];
            // Marking the lane at once keeps the next entry of the same source register from
            // choosing it too.
            to.laneFlags = withSelectorByte(to.laneFlags, uk, MASK_WRITTEN);
            --to.freeCount;
            moveLinkRecords(program_, ioClass_, from.registerIndex, l, to.registerIndex, k);
            ++l;
        }
        in.operand(0).selector = mask;
        in.operand(1).selector = swizzle;
        setExportRegister(in, to.registerIndex);
        to.entries->push(e);
    }
    from.entries->clear();
}

// Looks for a register with exactly n free lanes, starting with the fullest, and moves in the
// first other register that uses at most n lanes. A register using x, y, z and another using only
// x join at n = 1: the first has one lane free, the second needs one, and the merged register is
// full. Each merge takes one slot out of partial_, so the loop ends even though n can go back
// down.
void OutputPacker::binPack() {
    int n = 1;
    size_t pos = 0;
    while (n < 4) {
        if (pos >= partial_.size()) {
            ++n;
            pos = 0;
            continue;
        }
        OutputSlot* e = partial_[pos];
        if (e->freeCount != n) {
            ++pos;
            continue;
        }
        size_t f = 0;
        while (f < partial_.size() && (partial_[f] == e || 4 - partial_[f]->freeCount > n)) ++f;
        if (f == partial_.size()) {
            ++pos;
            continue;
        }
        OutputSlot* from = partial_[f];
        partial_.erase(partial_.begin() + static_cast<std::ptrdiff_t>(f));
        // Erasing a slot in front of the receiver shifts the receiver down by one; pos has to
        // follow, because it is used below to erase the receiver itself once it is full.
        if (f < pos) --pos;
        moveInto(*e, *from);
        if (e->freeCount == 0) {
            for (void* p : *e->entries) {
                auto* x = static_cast<IoEntry*>(p);
                for (int l = 0; l < 4; ++l) x->laneTaken[l] = 1;
                result_.push_back(x);
            }
            partial_.erase(partial_.begin() + static_cast<std::ptrdiff_t>(pos));
        } else {
            // The receiver now has fewer free lanes than n, so the search goes back to a smaller
            // count to give it another chance. After 3 free lanes and a merge that used one, 2 are
            // left and n becomes 1, then rises to 2, where the receiver is found again.
            n = e->freeCount - 1;
            pos = 1;
        }
    }
}

// Marks for every entry the lanes its whole register occupies, not only its own, so that
// isLaneFree and usedLaneCount answer for the register. spreadSmallest depends on this and
// therefore runs afterwards.
void OutputPacker::finishPartials() {
    for (OutputSlot* slot : partial_)
        for (void* p : *slot->entries) {
            auto* e = static_cast<IoEntry*>(p);
            for (int l = 0; l < 4; ++l)
                e->laneTaken[l] =
                    selectorByte(slot->laneFlags, static_cast<uint32_t>(l)) == MASK_WRITTEN;
            result_.push_back(e);
        }
    partial_.clear();
    // The usages of each component were copied into the link records when the export was recorded.
    // The lanes have moved since, so the old per-channel usages no longer fit and are cleared.
    for (IoEntry* e : result_)
        for (int c = 0; c < 4; ++c) e->exportInstruction->setComponentUsage(c, 0, 0);
}

// Counts each register once, as several exports can share one after packing.
int32_t OutputPacker::resultRegisterCount() const {
    int32_t count = 0;
    for (size_t i = 0; i < result_.size(); ++i) {
        const int32_t reg = exportRegister(*result_[i]->exportInstruction);
        bool earlier = false;
        for (size_t j = 0; j < i && !earlier; ++j)
            earlier = exportRegister(*result_[j]->exportInstruction) == reg;
        if (!earlier) ++count;
    }
    return count;
}

// Registers past the minimum give their values away, one register at a
// time, the entry with the fewest lanes first: each value goes to a free
// lane of another register through a single-channel copy of its export.
void OutputPacker::spreadSmallest(int32_t minimum) {
    for (int32_t excess = resultRegisterCount() - minimum; excess > 0; --excess) {
        IoEntry* smallest = nullptr;
        for (int want = 1; want <= 4 && smallest == nullptr; ++want)
            for (IoEntry* e : result_)
                if (e->laneCount == want) {
                    smallest = e;
                    break;
                }
        if (smallest == nullptr) return;
        result_.erase(std::find(result_.begin(), result_.end(), smallest));
        IrInstruction& taken = *smallest->exportInstruction;
        const int32_t takenRegister = exportRegister(taken);
        // next runs over the lanes of the removed entry that still hold a value; it moves on only
        // after a lane has been placed, so each value is copied once.
        int next = 0;
        auto advance = [&] {
            while (next < 4 && smallest->lanes[next] == VALUE_NOT_SET) ++next;
        };
        advance();
        PoolVector<IoEntry*> clones(ctx_.memory(IR_POOL_PASS));
        // Receivers are tried from the fullest register to the emptiest, so nearly full registers
        // are topped up before others are opened further.
        for (int used = 3; used >= 1 && next < 4; --used) {
            for (size_t i = 0; i < result_.size() && next < 4; ++i) {
                IoEntry* receiver = result_[i];
                if (receiver->usedLaneCount() != used) continue;
                for (int k = 0; k < 4 && next < 4; ++k) {
                    if (!receiver->isLaneFree(k)) continue;
                    const int32_t reg = exportRegister(*receiver->exportInstruction);
                    IrInstruction* copy = IrInstruction::clone(taken, ctx_, false);
                    // The copy is linked up by hand: it is marked live, registered as a reader of
                    // each source definition, and further down added to the program's outputs.
                    copy->flags[0] |= INSTR_LIVE;
                    for (int n = 1; n <= copy->srcCount; ++n)
                        addReaderUse(copy->operand(n).definition, copy, ctx_);
                    setExportRegister(*copy, reg);
                    copy->operand(0).selector = SINGLE_CHANNEL_MASKS[k];
                    // The source byte of the lane being moved is repeated in all four positions,
                    // so the copy reads the right component whatever lane k it writes. A value
                    // from source component 2 placed in lane 3 gives a w-only mask with all bytes
                    // 2.
                    const uint8_t from =
                        selectorByte(taken.operand(1).selector, static_cast<uint32_t>(next));
                    copy->operand(1).selector = makeSelector(from, from, from, from);
                    program_.addOutputInstruction(copy);
                    auto* entry = ctx_.make<IoEntry>(IR_POOL_PROGRAM);
                    entry->init(copy, ioClass_);
                    entry->lanes[k] = smallest->lanes[next];
                    entry->laneCount = 1;
                    // Every entry on the receiving register has to learn that lane k is gone, or a
                    // later round could pick the same lane through another export of that
                    // register.
                    for (IoEntry* same : result_)
                        if (exportRegister(*same->exportInstruction) == reg) same->laneTaken[k] = 1;
                    for (int l = 0; l < 4; ++l) entry->laneTaken[l] = receiver->laneTaken[l];
                    moveLinkRecords(program_, ioClass_, takenRegister, next, reg, k);
                    clones.push_back(entry);
                    ++next;
                    advance();
                }
            }
        }
        program_.removeOutputInstruction(&taken);
        taken.remove(ctx_);
        // The copies are kept apart until the scan is over, so a copy just made is not taken as a
        // receiver for the remaining values of the same entry.
        result_.insert(result_.end(), clones.begin(), clones.end());
    }
}

void OutputPacker::run() {
    IrPtrVector* records = program_.outputLinkRecords;
    if (records == nullptr || entries_.empty() || !registersInRange()) return;
    const int32_t values = distinctValueCount(*records, ioClass_);
    program_.packedValueCount = values;
    // Rounds up to whole registers of four lanes: 5 values give (5 + 3) / 4 = 2. If no more than
    // that many registers are in use, packing cannot save one and the list and exports stay as
    // they are.
    const int32_t minimum = (values + 3) / 4;
    if (minimum >= countUsedRegisters(*records, ioClass_)) return;

    for (void* p : entries_) {
        auto* e = static_cast<IoEntry*>(p);
        // Exports that died since they were recorded are left out here and so disappear from the
        // list when it is rebuilt.
        if (e->exportInstruction->isLive()) live_.push_back(e);
    }
    dropDuplicateLanes();
    // Targets that keep the export order take the route through takeInLaneOrder and later
    // spreadSmallest; the others close holes and drop covered exports. Holes are closed before
    // fillSlots so that the slots see the final lanes.
    const bool keepOrder = ctx_.target != nullptr && ctx_.target->keepsExportOrder();
    if (!keepOrder) {
        compactHoles();
        dropSubsets();
    } else {
        takeInLaneOrder();
    }
    fillSlots();
    binPack();
    finishPartials();
    if (keepOrder) spreadSmallest(minimum);

    Block* exit = program_.exit;
    entries_.clear();
    for (IoEntry* e : result_) {
        IrInstruction* in = e->exportInstruction;
        if (exit != nullptr) {
            // Appending the exports again in result order makes their order in the exit block
            // match the rebuilt list. An instruction has to leave its old place before it can be
            // linked into the new one.
            if (in->isLinked()) in->unlink();
            exit->appendInstruction(in);
        }
        entries_.push(e);
    }
}

}  // namespace

void packOutputRegisters(IrProgram& program, IrContext& ctx, int32_t ioClass,
                         IrPtrVector* entries) {
    if (entries == nullptr) return;
    OutputPacker(program, ctx, ioClass, *entries).run();
}

void packOutputsAfterNumbering(IrProgram& program, IrContext& ctx) {
    const IrTarget* target = ctx.target;
    // Packing compares the exported values: without value numbering no
    // two components are known to hold the same value.
    if (target == nullptr || !target->packsOutputRegisters() ||
        !ctx.isOptionEnabled(OPTION_VALUE_NUMBERING))
        return;
    // The colour list is renumbered even if the target does not pack it. Where it is packed, the
    // dense numbers also help it pass the range check in run.
    renumberExports(program, ctx, IO_CLASS_COLOUR, program.incExportEntries);
    if (ctx.isOptionEnabled(OPTION_PACK_GENERAL_OUTPUTS))
        packOutputRegisters(program, ctx, IO_CLASS_TEXTURE, program.generalExportEntries);
    if (target->packsIncOutputRegisters())
        packOutputRegisters(program, ctx, IO_CLASS_COLOUR, program.incExportEntries);
}

// Pixel input registers ---------------------------------------------------------------

namespace {

class InputOrder {
public:
    explicit InputOrder(IrContext& ctx) : ctx_(ctx) {}
    void append(IrInstruction* d) {
        // Lets the caller append the fog, primitive and AP inputs without testing for them; an
        // absent one leaves no gap in the order.
        if (d == nullptr) return;
        if (count_ >= MAX_ORDERED_INPUTS)
            ctx_.fail(COMPILE_ERROR_TARGET_COUNT_LIMIT,
                      "more interpolated inputs than a pixel program may declare");
        list_[count_++] = d;
    }
    int32_t size() const { return count_; }
    IrInstruction* operator[](int32_t i) const { return list_[i]; }

private:
    IrContext& ctx_;
    IrInstruction* list_[MAX_ORDERED_INPUTS] = {};
    int32_t count_ = 0;
};

// The link records of a special input at register r: one per group of
// imported, written components that share usage and register number.
void recordInputLinks(IrProgram& program, const IrTarget& target, IrInstruction& d, int32_t r) {
    const uint32_t kind = d.perChannel[KIND_WORD];
    // An input of this kind takes the assigned register as its number. This must come before
    // usageRegister is read on the next line, as that value goes into the link record.
    if (kind == USAGE_KIND_PIVO) d.perChannel[NUMBER_WORD] = static_cast<uint32_t>(r);
    const auto usageRegister = static_cast<int32_t>(d.perChannel[NUMBER_WORD]);
    const uint32_t interpolation = d.perChannel[INTERPOLATION_WORD];
    const uint32_t mask = d.operand(0).selector;
    const uint32_t defaults = d.importDefaultSwizzle();
    const uint8_t defaultSwizzle[4] = {selectorByte(defaults, 0), selectorByte(defaults, 1),
                                       selectorByte(defaults, 2), selectorByte(defaults, 3)};
    auto linked = [&](int c) { return d.componentImportMode(c) != 0 && writesLane(mask, c); };
    // One bit per component not yet covered by a record. If x and y share usage and number and z
    // and w share another pair, component 0 forms group 0x3, component 1 is passed over and
    // component 2 forms 0xC: two records.
    uint32_t pending = 0xF;
    for (int c = 0; c < 4; ++c) {
        if ((pending & (1u << c)) == 0 || !linked(c)) continue;
        const uint32_t usage = d.componentUsage(c);
        const uint32_t number = d.componentRegisterNumber(c);
        uint32_t group = 1u << c;
        for (int k = c + 1; k < 4; ++k)
            if ((pending & (1u << k)) != 0 && linked(k) && d.componentUsage(k) == usage &&
                d.componentRegisterNumber(k) == number)
                group |= 1u << k;
        pending &= ~group;
        // The two colour usages take their semantic from the interleaved register code, the others
        // from the component's own number. A colour input of kind INC1 at register 0 thus gets 1.
        const int32_t semantic = usage == USAGE_DIFFUSE_COLOUR || usage == USAGE_SPECULAR_COLOUR
                                     ? incRegisterCode(kind, usageRegister)
                                     : static_cast<int32_t>(number);
        // The interpolation bits are passed in the order 0, 3, 2, 1, which follows the parameters
        // of addLinkRecord and not the bit positions.
        target.addLinkRecord(
            r, static_cast<int32_t>(exportUsageCode(usage)), semantic, d.operand(1).selector,
            (interpolation >> 0) & 1, (interpolation >> 3) & 1, (interpolation >> 2) & 1,
            (interpolation >> 1) & 1, group, usageRegister, defaultSwizzle, program);
    }
}

}  // namespace

void assignPixelInputRegisters(IrProgram& program, IrContext& ctx) {
    const IrTarget* target = ctx.target;
    Block* block = program.entry;
    if (target == nullptr || block == nullptr) return;

    // 1. The order: every other input, then the fog, primitive and AP inputs.
    InputOrder order(ctx);
    IrInstruction* fog = nullptr;
    IrInstruction* primitive = nullptr;
    IrInstruction* ap = nullptr;
    IrPtrVector* barycentric = nullptr;
    for (IrInstruction* d = block->firstInstruction(); d != block->endMarker();
         d = IrInstruction::fromNode(d->next)) {
        // Barycentric inputs are collected apart and handed to the target. They never enter the
        // order, so the loop below gives them neither a register nor a link record.
        if (!d->isLive() || d->category() != CATEGORY_INTERPOLATED_INPUT) continue;
        switch (d->perChannel[KIND_WORD]) {
            case USAGE_KIND_AP: ap = d; break;
            case USAGE_KIND_FOG: fog = d; break;
            case USAGE_KIND_PRIMITIVE_COORDINATE:
            case USAGE_KIND_PRIMITIVE_TYPE: primitive = d; break;
            case USAGE_KIND_BARYCENTRIC:
                if (barycentric == nullptr) barycentric = IrPtrVector::create(ctx, IR_POOL_PASS);
                barycentric->push(d);
                break;
            default: order.append(d); break;
        }
    }
    order.append(fog);
    order.append(primitive);
    order.append(ap);
    if (barycentric != nullptr) target->writeExportOrder(program, *barycentric);

    // 2.-4. Registers, the input bitmap and the link records.
    const int32_t budget = target->generalRegisterCount();
    const bool wide = (target->flags() & TARGET_FLAG_WIDE_REGISTERS) != 0;
    const bool ownSpecialRegisters = target->assignsSpecialInputRegisters();
    int32_t cursor = 0;
    int32_t specialCounter = 0;
    for (int32_t i = 0; i < order.size(); ++i) {
        IrInstruction& d = *order[i];
        const bool special = d.isSpecialInputDeclaration(ctx);
        int32_t r = -1;
        if (ownSpecialRegisters && special) {
            // The target decides where the number of a special input comes from: either the first
            // imported component names it, or the inputs are counted up in order. When no
            // component is imported r stays -1 and the range check reports an error.
            if (target->specialInputRegisterSource() > 0) {
                for (int c = 0; c < 4 && r < 0; ++c)
                    if (d.componentImportMode(c) != 0)
                        r = static_cast<int32_t>(d.componentRegisterNumber(c));
            } else {
                r = specialCounter++;
            }
            if (r < 0 || r >= target->specialInputRegisterLimit())
                ctx.fail(COMPILE_ERROR_TARGET_COUNT_LIMIT,
                         "a special input outside the target's input registers");
            d.operand(0).kind = SPECIAL_INPUT_KIND;
            d.operand(0).number = r;
        } else {
            // An input already fixed to a general register keeps it. The others take the next
            // register that is allocatable and unused, and are then fixed there so that later
            // passes can see the choice. The cursor only moves forward, so registers it has passed
            // are not looked at again.
            if ((d.flags[0] & INSTR_FIXED_POSITION) != 0 && d.operand(0).kind == REGTYPE_R) {
                r = d.operand(0).number;
            } else {
                while (cursor >= 0 && cursor < budget &&
                       !(program.isPhysicalRegisterAllocatable(cursor) &&
                         program.isPhysicalRegisterUnused(cursor)))
                    ++cursor;
                if (cursor < 0 || cursor >= budget)
                    ctx.fail(COMPILE_ERROR_SCRATCH_REGISTERS,
                             "no register left for an interpolated input");
                r = cursor++;
                d.flags[0] |= INSTR_FIXED_POSITION;
                d.operand(0).kind = REGTYPE_R;
                d.operand(0).number = r;
            }
            // The cursor stays below the budget, so the upper bound matters for inputs that came
            // with a fixed register. Only a target with wide registers accepts such a register
            // past the budget.
            if (r < 0 || (r >= budget && !wide))
                ctx.fail(COMPILE_ERROR_SCRATCH_REGISTERS,
                         "an interpolated input outside the general registers");
            program.markPhysicalRegisterUsed(r);
        }
        if (r > program.highestPixelInputPosition) program.highestPixelInputPosition = r;
        // The bitmap has 32 bits and a shift by 32 or more is undefined, so higher registers show
        // up only in highestPixelInputPosition. Register 3 sets bit 0x8.
        if (r < 32) program.pixelInputMask |= 1u << r;
        // An AP input gets a register and its bit in the bitmap but no link record.
        if (special && d.perChannel[KIND_WORD] != USAGE_KIND_AP)
            recordInputLinks(program, *target, d, r);
    }
}

// Partial inputs ----------------------------------------------------------------------

namespace {

// One component a merged group of declarations imports.
struct CollectedComponent {
    uint32_t usage;
    uint32_t number;
    uint32_t channel;
};

// The entry block's live interpolated declarations of the kinds that merge
// (REGTYPE_PIVO, REGTYPE_INTEX) that write one to three channels (inside the
// declared input range when there is one), fewest channels first.
void collectPartialInputs(IrProgram& program, Block* block,
                          PoolVector<IrInstruction*>& candidates) {
    const bool ranged = (program.rangeFlags & INPUT_RANGE_PIXEL_DECLARED) != 0;
    for (IrInstruction* d = block->firstInstruction(); d != block->endMarker();
         d = IrInstruction::fromNode(d->next)) {
        if (!d->isLive() || d->category() != CATEGORY_INTERPOLATED_INPUT) continue;
        const uint32_t kind = d->perChannel[KIND_WORD];
        if (kind != REGTYPE_PIVO && kind != REGTYPE_INTEX) continue;
        const uint32_t written = writtenChannelCount(d->operand(0).selector);
        // A declaration that writes all four channels has no room for another, and one that writes
        // none has nothing to share.
        if (written < 1 || written > 3) continue;
        const auto usageRegister = static_cast<int32_t>(d->perChannel[NUMBER_WORD]);
        if (ranged && !(usageRegister > program.pixelInputs.lowest &&
                        usageRegister < program.pixelInputs.highest))
            continue;
        candidates.push_back(d);
    }
    stableSort(candidates, [](const IrInstruction* a, const IrInstruction* b) {
        return compareWrittenChannelCount(a, b) < 0;
    });
}

// The shared declaration of a group: writes components 0 .. k-1, component j
// importing the j-th collected component.
IrInstruction* createSharedDeclaration(IrProgram& program, Block* block, const IrInstruction& d,
                                       const PoolVector<CollectedComponent>& components,
                                       IrContext& ctx) {
    // Kind, register number and interpolation flags come from the group's first member. Members
    // agree on kind and interpolation but not necessarily on the number; what each component
    // imports is kept per component below.
    IrInstruction* shared = IrInstruction::create(OP_INPUT_DECL, ctx);
    shared->flags[0] |= INSTR_LIVE;
    shared->perChannel[KIND_WORD] = d.perChannel[KIND_WORD];
    shared->perChannel[NUMBER_WORD] = d.perChannel[NUMBER_WORD];
    shared->perChannel[INTERPOLATION_WORD] = d.perChannel[INTERPOLATION_WORD];
    IrOperand& destination = shared->operand(0);
    if (d.operand(0).kind == REGTYPE_R) {
        // In SSA form a value is named by its instruction.
        destination.kind = REGTYPE_R;
        destination.number = static_cast<int32_t>(shared->id);
    } else {
        destination.kind = d.perChannel[KIND_WORD];
        destination.number = static_cast<int32_t>(d.perChannel[NUMBER_WORD]);
    }
    destination.selector = WRITE_MASK_NONE;
    uint32_t swizzle = SWIZZLE_IDENTITY;
    for (size_t j = 0; j < components.size(); ++j) {
        const auto uj = static_cast<uint32_t>(j);
        destination.selector = withSelectorByte(destination.selector, uj, MASK_WRITTEN);
        shared->setComponentImport(static_cast<int>(j), 3, components[j].usage,
                                   components[j].number);
        // Component j reads the channel its value had in the old declaration. If one member wrote
        // x and y and another wrote z, the swizzle starts with 0, 1, 2.
        swizzle = withSelectorByte(swizzle, uj, static_cast<uint8_t>(components[j].channel));
    }
    shared->operand(1).selector = swizzle;
    shared->useCountRaw = program.useCountBase;
    block->insertDeclaration(shared);
    return shared;
}

// Each declaration of the group becomes a move that reads its components
// from the shared declaration, in the group's order.
void readFromSharedDeclaration(Block* block, const PoolVector<IrInstruction*>& group,
                               IrInstruction* shared, IrContext& ctx) {
    // position counts across the whole group in the order in which mergePartialInputs collected
    // the components. Another order here would make the moves read each other's inputs.
    uint32_t position = 0;
    for (IrInstruction* x : group) {
        const uint32_t mask = x->operand(0).selector;
        // Existing readers of the declaration now read the move, so its use count is carried over
        // the change of opcode unchanged.
        const int32_t uses = x->useCountRaw;
        x->changeOpcode(OP_MOV, ctx);
        x->useCountRaw = uses;
        x->srcCount = 1;
        // The result is now an ordinary value and no longer an input bound to a register, so the
        // fixed position must not stay.
        x->flags[0] &= ~INSTR_FIXED_POSITION;
        IrOperand& source = x->operand(1);
        source.clear();
        source.definition = shared;
        addReaderUse(shared, x, ctx);
        uint32_t read = 0;
        uint8_t last = 0;
        for (int c = 0; c < 4; ++c) {
            // Channels that are not written repeat the last component read, or 0 before the first.
            // For a member writing only z whose component is number 2, the bytes become 0, 0, 2,
            // 2.
            if (writesLane(mask, c)) last = static_cast<uint8_t>(position++);
            read = withSelectorByte(read, static_cast<uint32_t>(c), last);
        }
        source.selector = read;
        for (int c = 0; c < 4; ++c) x->perChannel[c] = 0;
        x->unlink();
        // Moving the instruction to the end of the block puts it behind the shared declaration it
        // reads.
        block->appendInstruction(x);
    }
}

}  // namespace

void mergePartialInputs(IrProgram& program, IrContext& ctx) {
    Block* block = program.entry;
    if (block == nullptr) return;
    PoolVector<IrInstruction*> candidates(ctx.memory(IR_POOL_PASS));
    collectPartialInputs(program, block, candidates);

    // Groups of up to four components of one kind and interpolation, each
    // read through one shared declaration.
    PoolVector<bool> combined(candidates.size(), false, ctx.memory(IR_POOL_PASS));
    // Fills groups greedily. As candidates come widest first, counts 3, 2, 2, 1 give two full
    // groups: the 3 skips both 2s, which would make 5, and takes the 1; then the two 2s join.
    // Narrow ones first would leave the 3 without a partner.
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (combined[i]) continue;
        IrInstruction* d = candidates[i];
        PoolVector<CollectedComponent> components(ctx.memory(IR_POOL_PASS));
        PoolVector<IrInstruction*> group(ctx.memory(IR_POOL_PASS));
        auto collect = [&](IrInstruction* x) {
            for (int c = 0; c < 4; ++c)
                if (writesLane(x->operand(0).selector, c))
                    components.push_back({x->componentUsage(c), x->componentRegisterNumber(c),
                                          static_cast<uint32_t>(c)});
            group.push_back(x);
        };
        collect(d);
        for (size_t j = i + 1; j < candidates.size() && components.size() < 4; ++j) {
            IrInstruction* e = candidates[j];
            if (combined[j] || e->perChannel[KIND_WORD] != d->perChannel[KIND_WORD] ||
                e->perChannel[INTERPOLATION_WORD] != d->perChannel[INTERPOLATION_WORD] ||
                components.size() + writtenChannelCount(e->operand(0).selector) > 4)
                continue;
            collect(e);
            combined[j] = true;
        }
        // A declaration that found no partner stays as it is; a shared declaration for it alone
        // would only add a move.
        if (group.size() < 2) continue;
        IrInstruction* shared = createSharedDeclaration(program, block, *d, components, ctx);
        readFromSharedDeclaration(block, group, shared, ctx);
    }
}

}  // namespace zel
