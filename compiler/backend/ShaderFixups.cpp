// The shader-type fix-up passes of the Varrow target and the readers of the
// compile-control record (slots 26, 27, 30, 208 and 209).
//
// The fix-ups work on the program as the IL translation leaves it: register
// form, every operand bound to its IlRegister, exports in EXIT reading the
// temporaries that carry their values. New instructions are bound the same
// way (a write of an export or interpolator register writes its value
// temporary, a partial write of a temporary reads the temporary's previous
// value as its last source), so the program build goes on as if the IL had
// asked for them.
#include "compiler/backend/ShaderFixups.h"

#include <cstring>
#include <limits>

#include "contracts/compiler/CompileInput.h"
#include "compiler/backend/ProgramRecords.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/il/il.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/LatePasses.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

// ===========================================================================
// The compile-control record

ControlIdEntry controlIdEntry(int32_t id) {
    switch (id) {
        case 0: return {7, 0};
        case 1: return {6, 0};
        case 2: return {8, 0};
        case 3: return {9, 0};
        case 4: return {12, 0x80};
        case 5: return {12, 0x8};
        case 7: return {4, 0};
        case 9: return {12, 0x10};
        case 10: return {12, 0x200};
        case 11: return {12, 0x400};
        case 12: return {12, 0x800};
        case 13: return {12, 0x2000};
        case 14: return {12, 0x4000};
        case 15: return {12, 0x8000};
        case 16: return {0, 0};
        case 17: return {1, 0};
        case 18: return {2, 0};
        case 19: return {12, 0x40};
        case 20: return {12, 0x20};
        case 30: return {10, 0};
        case 31: return {12, 0x1};
        case 32: return {12, 0x2};
        case 33: return {12, 0x4};
        case 35: return {5, 0};
        case 36: return {12, 0x100};
        case 37: return {12, 0x1000};
        case 39: return {3, 0};
        case 40: return {11, 0};
        case 41: return {12, 0x10000};
        default: return {-1, 0};
    }
}

int32_t readControlFlag(const CompileControlRecord* record, int32_t id, int32_t argument) {
    if (record == nullptr) return 0;
    const ControlIdEntry entry = controlIdEntry(id);
    if (entry.word < 0) return 0;
    if (entry.bit != 0) return (record->flags & entry.bit) != 0 ? 1 : 0;
    // Bit n of a bit set: n is the argument's low byte, and only bits 0-31
    // exist.
    const uint32_t n = static_cast<uint32_t>(argument) & 0xFFu;
    if (n >= 32) return 0;
    return static_cast<int32_t>((record->bitSets[entry.word] >> n) & 1u);
}

void readControlValue(const CompileControlRecord* record, int32_t id, int32_t index,
                      uint32_t* out) {
    if (record == nullptr || out == nullptr || index < 0) return;
    const uint32_t i = static_cast<uint32_t>(index);
    if (id == CONTROL_SAMPLE_VALUE) {
        if (i < CONTROL_VALUE_WORDS) *out = record->values[i];
    } else if (id == CONTROL_FETCH_DESCRIPTION) {
        if (i < CONTROL_FETCH_DESCRIPTIONS)
            std::memcpy(out, record->fetchDescriptions[i], sizeof record->fetchDescriptions[i]);
    }
}

const CompileLinkInput* compileLinkInput(const TargetDescription& target) {
    const CompileInput* input = target.host().compileInput();
    return input != nullptr ? input->linkInput : nullptr;
}

const CompileControlRecord* compileControlRecord(const TargetDescription& target) {
    const CompileLinkInput* link = compileLinkInput(target);
    return link != nullptr ? link->controlRecord : nullptr;
}

int32_t VarrowTarget::controlFlag(int32_t id, int32_t argument, CompilerSession*) {
    return readControlFlag(compileControlRecord(*this), id, argument);
}

void VarrowTarget::controlValue(int32_t id, int32_t index, uint32_t* out, CompilerSession*) {
    readControlValue(compileControlRecord(*this), id, index, out);
}

// ===========================================================================
// Option-query helpers

namespace {
int32_t flagOf(TargetDescription& target, int32_t id) { return target.controlFlag(id, 0, nullptr); }
// The resource (or fetch slot) of a fetch: per-channel word 1.
int32_t resourceOf(const IrInstruction& instruction) {
    return static_cast<int32_t>(instruction.perChannel[1]);
}
}  // namespace

int32_t controlBitQuery(TargetDescription& target, uint32_t bit) {
    return target.controlFlag(CONTROL_BITS, static_cast<int32_t>(bit & 0xFFu), nullptr);
}
int32_t controlFlag4(TargetDescription& target) { return flagOf(target, 4); }
int32_t controlFlag5(TargetDescription& target) { return flagOf(target, 5); }
int32_t controlFlag8(TargetDescription& target) { return flagOf(target, 8); }
int32_t controlFlag9(TargetDescription& target) { return flagOf(target, 9); }
int32_t controlFlag10(TargetDescription& target) { return flagOf(target, 10); }
int32_t controlFlag11(TargetDescription& target) { return flagOf(target, 11); }
int32_t controlFlag12(TargetDescription& target) { return flagOf(target, 12); }
int32_t controlFlag13(TargetDescription& target) { return flagOf(target, 13); }
int32_t controlFlag14(TargetDescription& target) { return flagOf(target, 14); }
int32_t controlFlag15(TargetDescription& target) { return flagOf(target, 15); }
int32_t controlFlag18(TargetDescription& target) { return flagOf(target, 18); }
int32_t controlFlag19(TargetDescription& target) { return flagOf(target, 19); }
int32_t controlFlag36(TargetDescription& target) { return flagOf(target, 36); }
int32_t controlFlag37(TargetDescription& target) { return flagOf(target, 37); }
int32_t controlFlag41(TargetDescription& target) { return flagOf(target, 41); }

int32_t controlResourceFlag(TargetDescription& target, const IrInstruction& instruction) {
    return target.controlFlag(CONTROL_RESOURCE, resourceOf(instruction), nullptr);
}

void controlRecordValue(TargetDescription& target, const IrInstruction& instruction,
                        uint32_t* out) {
    target.controlValue(CONTROL_FETCH_DESCRIPTION, resourceOf(instruction), out, nullptr);
}

uint32_t controlSampleValue(TargetDescription& target, const IrInstruction& instruction) {
    uint32_t value = 0;
    target.controlValue(CONTROL_SAMPLE_VALUE, resourceOf(instruction), &value, nullptr);
    return value;
}

int32_t sampleCountQuery(TargetDescription&, int32_t* out) {
    if (out != nullptr) *out = 1;
    return 1;
}

int32_t sampleSwizzleQuery(TargetDescription&, const IrInstruction*, uint32_t*) { return 0; }

int32_t defaultInputQuery(TargetDescription&, int32_t* out) {
    if (out != nullptr) *out = -1;
    return 1;
}

int32_t largeConstantQuery(TargetDescription&, uint32_t* out) {
    if (out != nullptr) *out = 0x4a7ffffeu;
    return 1;
}

int32_t unitConstantQuery(TargetDescription&, uint32_t* out) {
    if (out != nullptr) *out = 0x3f800000u;
    return 1;
}

int32_t constantQuery(TargetDescription&, ConstantQuery, uint32_t*) { return 0; }

uint32_t semanticIndex(uint32_t usage, uint32_t index) {
    if (usage == 7) return 2 * index;
    if (usage == 8) return 2 * index + 1;
    return index;
}

int32_t extraOutputQuery(IrProgram*, int32_t, int32_t, int32_t* out) {
    if (out != nullptr) *out = 0;
    return 0;
}

uint32_t linkRecordsInUse(TargetDescription& target, const CompileLinkInput& link) {
    if (link.linkRecordCount > MAX_LINK_INPUT_RECORDS)
        target.host().abortCompile(COMPILE_ERROR_TARGET_COUNT_LIMIT,
                                   "link record count beyond the link block's records");
    return link.linkRecordCount;
}

// ===========================================================================
// Building register-form IR

namespace {

float floatOfBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool isPartialMask(uint32_t mask) {
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) == MASK_SKIPPED) return true;
    return false;
}

// Lists the instruction once among the register's readers.
void noteUse(IlRegister* reg, IrInstruction* instruction) {
    if (reg != nullptr && !reg->uses->contains(instruction)) reg->uses->push(instruction);
}

bool readsRegister(const IrInstruction& instruction, const IlRegister* reg) {
    for (int i = 1; i <= instruction.srcCount; ++i)
        if (instruction.operand(i).reg == reg) return true;
    return false;
}

bool isExportInstruction(const IrInstruction& instruction) { return instruction.category() == 18; }

class Fixups {
public:
    Fixups(VarrowTarget& target, IrProgram& program)
        : target_(target), program_(program), ctx_(*program.ctx) {}

    // Steps of slot 30 ----------------------------------------------------------
    void vertexList();
    void pixelList();

private:
    // Building -------------------------------------------------------------------
    IlRegister* registerOf(uint32_t kind, int32_t number) {
        return program_.registers->findOrCreate(kind, number, 0);
    }
    IlRegister* temporary() { return registerOf(REGTYPE_R, ctx_.nextTemporaryNumber()); }
    // A new instruction writing `mask` of what a write of `destination`
    // writes (none for an instruction without a destination).
    IrInstruction* make(uint32_t opcode, IlRegister* destination, uint32_t mask);
    void source(IrInstruction* instruction, int i, IlRegister* reg, uint32_t swizzle,
                uint32_t modifiers = 0);
    void literal(IrInstruction* instruction, int i, const float values[4]);
    void literal(IrInstruction* instruction, int i, float x, float y, float z, float w) {
        const float values[4] = {x, y, z, w};
        literal(instruction, i, values);
    }
    // A partial write of a temporary reads the temporary's previous value as
    // its last source.
    IrInstruction* finish(IrInstruction* instruction);
    // Source i reads `to` instead of its register (swizzle and modifiers stay).
    void rebindSource(IrInstruction* instruction, int i, IlRegister* to);
    // Every source of a live instruction that reads a register of `kind`
    // reads `to` instead.
    void replaceReadsOfKind(uint32_t kind, IlRegister* to);
    void replaceReadsOf(const IlRegister* reg, IlRegister* to);
    void deleteInstruction(IrInstruction* instruction);
    bool hasRegisterOfKind(uint32_t kind) const;
    // An if on the edge from EXIT's last predecessor into EXIT: header (with
    // the condition), then- and else-block, footer and a plain block behind
    // it; answers the then-block (null when EXIT has no predecessor).
    Block* ifRegionBeforeExit(IrInstruction* condition);
    IlRegister* colourValueRegister() const;

    // Vertex steps -----------------------------------------------------------------
    void defaultFogOutput();
    void vertexFetchOutput();
    void clampPointSize();
    void linkParameters(const CompileLinkInput& link);
    void memoryExportSequence();

    // Pixel steps ------------------------------------------------------------------
    void adjustWindowPosition();
    IlRegister* windowPositionForEmulation();
    void emulateFace();
    void emulatePrimitiveCoordinates();
    void emulatePrimitiveType();
    void pixelSubList();
    void colourTest();
    void killTest();
    void blendFog();
    void recordLargestColourExport();

    VarrowTarget& target_;
    IrProgram& program_;
    IrContext& ctx_;
};

IrInstruction* Fixups::make(uint32_t opcode, IlRegister* destination, uint32_t mask) {
    IrInstruction* instruction = IrInstruction::create(opcode, ctx_);
    if (destination != nullptr) {
        IlRegister* written = destination->valueRegister(mask, ctx_);
        instruction->bindOperandRegister(0, written);
        instruction->operand(0).selector = mask;
        written->addDefinition(instruction);
    }
    return instruction;
}

void Fixups::source(IrInstruction* instruction, int i, IlRegister* reg, uint32_t swizzle,
                    uint32_t modifiers) {
    IlRegister* read = reg->valueRegister(WRITE_MASK_NONE, ctx_);
    instruction->bindOperandRegister(i, read);
    IrOperand& o = instruction->operand(i);
    o.selector = swizzle;
    o.setFlags(OPERAND_NEGATE, (modifiers & OPERAND_NEGATE) != 0);
    o.setFlags(OPERAND_ABS, (modifiers & OPERAND_ABS) != 0);
    noteUse(read, instruction);
}

void Fixups::literal(IrInstruction* instruction, int i, const float values[4]) {
    IrOperand& o = instruction->operand(i);
    o.selector = SWIZZLE_IDENTITY;
    o.setFlags(OPERAND_NEGATE | OPERAND_ABS, false);
    setFloatLiteralOperand(*instruction, ctx_, i, values);
}

IrInstruction* Fixups::finish(IrInstruction* instruction) {
    IlRegister* written = instruction->operand(0).reg;
    if (instruction->dstCount != 0 && written != nullptr && written->type == REGTYPE_R &&
        isPartialMask(instruction->operand(0).selector)) {
        instruction->appendSourceRegister(written);
        noteUse(written, instruction);
    }
    return instruction;
}

void Fixups::rebindSource(IrInstruction* instruction, int i, IlRegister* to) {
    IlRegister* from = instruction->operand(i).reg;
    instruction->bindOperandRegister(i, to);
    noteUse(to, instruction);
    if (from != nullptr && from != to && !readsRegister(*instruction, from))
        from->removeUse(instruction);
}

void Fixups::replaceReadsOfKind(uint32_t kind, IlRegister* to) {
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive()) continue;
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).kind == kind && in->operand(i).reg != nullptr)
                    rebindSource(in, i, to);
        }
    }
}

void Fixups::replaceReadsOf(const IlRegister* reg, IlRegister* to) {
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive()) continue;
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).reg == reg) rebindSource(in, i, to);
        }
    }
}

// The instruction leaves its block, the output list and its registers'
// lists of definitions and readers.
void Fixups::deleteInstruction(IrInstruction* instruction) {
    program_.removeOutputInstruction(instruction);
    for (int i = 1; i <= instruction->srcCount; ++i)
        if (IlRegister* reg = instruction->operand(i).reg) reg->removeUse(instruction);
    if (IlRegister* reg = instruction->operand(0).reg) reg->removeDefinition(instruction);
    instruction->detach();
}

bool Fixups::hasRegisterOfKind(uint32_t kind) const {
    bool found = false;
    program_.registers->forEachRegister([&](IlRegister* r) { found = found || r->type == kind; });
    return found;
}

Block* Fixups::ifRegionBeforeExit(IrInstruction* condition) {
    Block* exit = program_.exit;
    if (exit == nullptr || !exit->hasPredecessors()) return nullptr;
    Block* predecessor = exit->predecessor(exit->predecessorCount() - 1);
    IfHeaderBlock* header = IfHeaderBlock::create(condition, nullptr, nullptr, ctx_);
    Block* elseBlock = Block::create(ctx_);
    header->elseBlock = elseBlock;
    header->addEdge(elseBlock);
    header->setLoopDepth(predecessor->loopDepth);
    Block* behind = Block::create(ctx_);
    behind->loopDepth = predecessor->loopDepth;
    header->thenBlock->addEdge(header->footer);
    elseBlock->addEdge(header->footer);
    header->footer->addEdge(behind);
    exit->insertRegionOnEdge(predecessor, exit, header, behind);
    for (Block* b : {static_cast<Block*>(header), header->thenBlock, elseBlock,
                     static_cast<Block*>(header->footer), behind})
        program_.insertBlockBefore(exit, b);
    return header->thenBlock;
}

// The temporary the program's colour export (EC 0) reads; null without one.
IlRegister* Fixups::colourValueRegister() const {
    const IrInstruction* colour = program_.colorExport0;
    if (colour == nullptr || !colour->isLive() || colour->srcCount < 1) return nullptr;
    return colour->operand(1).reg;
}

// ===========================================================================
// Vertex list (slot 208)

void Fixups::vertexList() {
    if (controlFlag5(target_) != 0) defaultFogOutput();
    // Output scaling (control id 8) and the generated-output step
    // (extraOutputQuery) have gates that never open: control id 8 answers 0
    // whatever the record holds, and extraOutputQuery answers 0. Neither
    // step therefore has a body.
    if (controlFlag19(target_) != 0) vertexFetchOutput();
    bool clampBits = false;
    for (uint32_t bit = 0; bit < 5; ++bit) clampBits = clampBits || controlBitQuery(target_, bit);
    if (clampBits) clampPointSize();
    const CompileLinkInput* link = compileLinkInput(target_);
    if (link != nullptr && link->linkMode == 1) linkParameters(*link);
    if (link != nullptr && link->memoryExportMode != 0) memoryExportSequence();
}

// Control 5 without an INFOG export: the fog output is (0, 0, 0, 1).
void Fixups::defaultFogOutput() {
    Block* exit = program_.exit;
    if (exit == nullptr) return;
    for (IrInstruction* in = exit->firstInstruction(); in != exit->endMarker();
         in = IrInstruction::fromNode(in->next))
        if (in->isLive() && isExportInstruction(*in) && exportRegisterKind(*in) == REGTYPE_INFOG)
            return;
    IlRegister* fog = registerOf(REGTYPE_INFOG, 0);
    IrInstruction* move = make(OP_MOV, fog, WRITE_MASK_ALL);
    literal(move, 1, 0.0f, 0.0f, 0.0f, 1.0f);
    IrInstruction* fogExport = fog->outputInstruction();
    if (fogExport != nullptr && fogExport->owner == exit)
        exit->insertInstructionBefore(fogExport, finish(move));
    else
        exit->appendInstruction(finish(move));
}

// Control 19: input V n (n from defaultInputQuery) is fetched at ENTRY
// through the texture-sample expansion, with the immediate coordinate SI 0.x
// and every component taken from the fetch; ES 0.y then receives V n.x.
void Fixups::vertexFetchOutput() {
    int32_t n = 0;
    defaultInputQuery(target_, &n);
    const uint32_t token =
        (static_cast<uint32_t>(il::IL_REGISTER_V) << 16) | (static_cast<uint32_t>(n) & 0xFFFFu);
    const uint32_t selectorWord = 0x07060504;
    target_.expandTextureSample(&program_, n, token, &selectorWord, program_.entry, true, nullptr);
    IlRegister* size = registerOf(REGTYPE_ES, 0);
    IrInstruction* move = make(OP_MOV, size, WRITE_MASK_Y);
    source(move, 1, registerOf(REGTYPE_V, n), SWIZZLE_XXXX);
    if (program_.exit != nullptr) program_.exit->prependInstruction(finish(move));
    program_.fogFlag = 1;
}

// Bits 0-4 of control id 40 with an ES export: the point size is clamped
// to the bounds the two clamp constants supply. A bound whose query
// supplies no value (answers 0) is not applied: clamping to an unset 0
// would replace every point size by 0.
void Fixups::clampPointSize() {
    IrInstruction* size = program_.pointSizeExport;
    if (size == nullptr || !size->isLive() || size->owner == nullptr || size->srcCount < 1) return;
    IlRegister* value = size->operand(1).reg;
    if (value == nullptr) return;
    uint32_t bounds[2] = {0, 0};
    const bool hasLow = constantQuery(target_, CONSTANT_ES_CLAMP_LOW, &bounds[0]) != 0;
    const bool hasHigh = constantQuery(target_, CONSTANT_ES_CLAMP_HIGH, &bounds[1]) != 0;
    const uint32_t opcodes[2] = {OP_MAX_V, OP_MIN_V};
    const bool apply[2] = {hasLow, hasHigh};
    for (int k = 0; k < 2; ++k) {
        if (!apply[k]) continue;
        const float bound = floatOfBits(bounds[k]);
        IrInstruction* clamp = make(opcodes[k], value, WRITE_MASK_ALL);
        source(clamp, 1, value, SWIZZLE_IDENTITY);
        literal(clamp, 2, bound, bound, bound, bound);
        size->owner->insertInstructionBefore(size, finish(clamp));
    }
}

// Each parameter export of EXIT takes the slot of the pixel program's link
// record for its usage and semantic, or leaves the program when the pixel
// program reads no such input; with addDefaultParameters, the pixel inputs
// no export feeds get their default values.
void Fixups::linkParameters(const CompileLinkInput& link) {
    const uint32_t count = linkRecordsInUse(target_, link);
    uint32_t remembered[8] = {};
    auto remember = [&](uint32_t s) { remembered[s / 32] |= 1u << (s % 32); };
    auto isRemembered = [&](uint32_t s) { return ((remembered[s / 32] >> (s % 32)) & 1u) != 0; };
    auto slotOf = [&](uint32_t kind, uint32_t semantic) -> int32_t {
        for (uint32_t r = 0; r < count; ++r) {
            const uint32_t word = link.records[r].word0;
            const uint32_t slot = (word >> 16) & 0xFFu;
            // A record without a slot names no parameter to write.
            if ((word & 0xFFu) == kind && ((word >> 8) & 0xFFu) == semantic &&
                slot != LINK_SLOT_NONE)
                return static_cast<int32_t>(slot);
        }
        return -1;
    };

    Block* exit = program_.exit;
    if (exit == nullptr) return;
    for (IrInstruction* in = exit->firstInstruction(); in != exit->endMarker();) {
        IrInstruction* next = IrInstruction::fromNode(in->next);
        const uint32_t kind = exportRegisterKind(*in);
        if (in->isLive() && isExportInstruction(*in) && kind != REGTYPE_EP && kind != REGTYPE_ES) {
            int32_t slot = -1;
            for (int c = 0; c < 4; ++c) {
                const uint32_t usage = in->componentUsage(c);
                slot = slotOf(exportUsageCode(usage),
                              semanticIndex(usage, in->componentRegisterNumber(c)));
            }
            if (slot < 0) {
                deleteInstruction(in);
            } else {
                bindToParameterSlot(*in, slot);
                if (target_.nextParameterSlot < slot + 1) target_.nextParameterSlot = slot + 1;
                remember(static_cast<uint32_t>(slot));
            }
        }
        in = next;
    }

    if (link.addDefaultParameters == 0) return;
    static constexpr float DEFAULTS[4][4] = {{0.0f, 0.0f, 0.0f, 0.0f},
                                             {0.0f, 0.0f, 0.0f, 1.0f},
                                             {1.0f, 1.0f, 1.0f, 0.0f},
                                             {1.0f, 1.0f, 1.0f, 1.0f}};
    for (uint32_t r = 0; r < count; ++r) {
        const uint32_t word = link.records[r].word0;
        const uint32_t kind = word & 0xFFu;
        const uint32_t semantic = (word >> 8) & 0xFFu;
        const uint32_t slot = (word >> 16) & 0xFFu;
        if ((kind != 2 && kind != 4 && kind != 6) || slot == LINK_SLOT_NONE || isRemembered(slot))
            continue;
        // The parameter count covers the slot written (an increment alone
        // could leave it below a slot above the ones handed out).
        const int32_t s = static_cast<int32_t>(slot);
        target_.nextParameterSlot += 1;
        if (target_.nextParameterSlot < s + 1) target_.nextParameterSlot = s + 1;
        remember(slot);
        IlRegister* parameter = registerOf(REGTYPE_SLOT, s);
        IrInstruction* e =
            IrInstruction::create(static_cast<uint32_t>(target_.exportOpcode(nullptr, 0)), ctx_);
        e->bindOperandRegister(0, parameter);
        parameter->addDefinition(e);
        e->operand(0).selector = WRITE_MASK_ALL;
        bindToParameterSlot(*e, s);
        e->perChannel[4] = REGTYPE_SLOT;
        e->perChannel[5] = slot;
        for (int c = 0; c < 4; ++c) e->setComponentUsage(c, kind, semantic);
        literal(e, 1, DEFAULTS[(word >> 24) & 3u]);
        exit->appendInstruction(e);
    }
}

// The memory-export sequence behind the exports: the position P, scaled
// into the memory layout, is written to MEM 0 at the address the driver
// constants (19, 18, 17, 16) and SI 2.x give.
void Fixups::memoryExportSequence() {
    const IrInstruction* position = program_.positionExport;
    Block* exit = program_.exit;
    if (exit == nullptr || position == nullptr || !position->isLive() || position->srcCount < 1)
        return;
    IlRegister* p = position->operand(1).reg;
    if (p == nullptr) return;
    IlRegister* t1 = temporary();
    IlRegister* t2 = temporary();
    IlRegister* t3 = temporary();
    IlRegister* t4 = temporary();

    IrInstruction* in = make(OP_MOV, t1, WRITE_MASK_ALL);
    literal(in, 1, 1.0f, 0.0f, 0.0f, 0.0f);
    exit->appendInstruction(finish(in));
    in = make(OP_RECIP_IEEE_S, t1, WRITE_MASK_Y);
    source(in, 1, p, SWIZZLE_WWWW, OPERAND_ABS);
    exit->appendInstruction(finish(in));
    in = make(OP_MUL_V, t2, WRITE_MASK_ALL);
    source(in, 1, p, SWIZZLE_IDENTITY);
    literal(in, 2, 0.375f, 0.375f, 0.1666667f, -std::numeric_limits<float>::infinity());
    exit->appendInstruction(finish(in));
    in = make(OP_MULADD_V, t3, WRITE_MASK_ALL);
    in->saturate = 1;
    source(in, 1, t2, SWIZZLE_IDENTITY);
    source(in, 2, t1, makeSelector(1, 1, 1, 0));
    literal(in, 3, 0.5f, 0.5f, 0.5f, 0.0f);
    exit->appendInstruction(finish(in));
    in = make(OP_MULADD_V, t4, withSelectorByte(WRITE_MASK_ALL, 3, MASK_SKIPPED));
    source(in, 1, t3, SWIZZLE_IDENTITY);
    literal(in, 2, 0.0f, 0.0f, 0.75f, 0.0f);
    source(in, 3, t3, makeSelector(0, 1, 3, 3));
    exit->appendInstruction(finish(in));

    IlRegister* resource = registerOf(REGTYPE_M_RSC, 0);
    IlRegister* address = registerOf(REGTYPE_ADDR, 0);
    IrInstruction* mark = make(OP_MEMEXPORT_MARK, resource, WRITE_MASK_ALL);
    mark->perChannel[0] = 0;
    exit->appendInstruction(mark);

    IrInstruction* addressWrite = make(OP_MULADD_V, address, WRITE_MASK_ALL);
    source(addressWrite, 1, registerOf(REGTYPE_SI, 2), SWIZZLE_XXXX);
    literal(addressWrite, 2, 0.0f, 1.0f, 0.0f, 0.0f);
    const uint32_t references[4] = {19, 18, 17, 16};
    addressWrite->operand(3).selector = SWIZZLE_IDENTITY;
    setDriverConstantOperand(*addressWrite, ctx_, 3, references);
    addressWrite->addSourceRegister(resource);
    noteUse(resource, addressWrite);
    addressWrite->makeOutputWrite(ctx_, REGTYPE_ADDR, 0);
    addressWrite->flags[0] |= INSTR_KEEP;
    addressWrite->dstCount = 1;
    exit->appendInstruction(addressWrite);

    IrInstruction* data =
        make(OP_MOV, registerOf(REGTYPE_MEM, 0), withSelectorByte(WRITE_MASK_ALL, 3, MASK_SKIPPED));
    source(data, 1, t4, SWIZZLE_IDENTITY);
    data->addSourceRegister(address);
    noteUse(address, data);
    data->addSourceRegister(resource);
    noteUse(resource, data);
    data->makeOutputWrite(ctx_, REGTYPE_MEM, 0);
    data->flags[0] |= INSTR_KEEP;
    exit->appendInstruction(data);

    program_.memoryExportFlags[0] = 1;
    program_.memoryExportFlags[1] = 1;
}

// ===========================================================================
// Pixel list (slot 209)

void Fixups::pixelList() {
    if (controlFlag41(target_) != 0) adjustWindowPosition();
    if (hasRegisterOfKind(REGTYPE_FACE)) emulateFace();
    if (hasRegisterOfKind(REGTYPE_PRIMC)) emulatePrimitiveCoordinates();
    if (hasRegisterOfKind(REGTYPE_PRIMT)) emulatePrimitiveType();
    pixelSubList();
    if (controlFlag4(target_) != 0) program_.paramRegister();
}

// Control 41 with WP 0: the window position read everywhere is |WP| moved
// by the driver's offset (flag 0x10) or by -4194304, then by 0.5 unless
// flag 0x40, with y negated under flag 0x20.
void Fixups::adjustWindowPosition() {
    IlRegister* wp = program_.registers->find(REGTYPE_WP, 0, 0);
    if (wp == nullptr || program_.entry == nullptr) return;
    const uint32_t flags = wp->declaration != nullptr ? wp->declaration->perChannel[8] : 0;
    IlRegister* t = temporary();
    replaceReadsOf(wp, t);
    Block* entry = program_.entry;
    const uint32_t xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
    IrInstruction* in = make(OP_ADD_V, t, xy);
    source(in, 1, wp, SWIZZLE_IDENTITY, OPERAND_ABS);
    if (flags & 0x10) {
        const uint32_t references[4] = {11, 12, 11, 12};
        in->operand(2).selector = SWIZZLE_IDENTITY;
        setDriverConstantOperand(*in, ctx_, 2, references);
    } else {
        literal(in, 2, -4194304.0f, -4194304.0f, -4194304.0f, -4194304.0f);
    }
    entry->appendInstruction(finish(in));
    if ((flags & 0x40) == 0) {
        in = make(OP_ADD_V, t, xy);
        source(in, 1, t, SWIZZLE_IDENTITY);
        literal(in, 2, 0.5f, 0.5f, 0.5f, 0.5f);
        entry->appendInstruction(finish(in));
    }
    if (flags & 0x20) {
        in = make(OP_MOV, t, WRITE_MASK_Y);
        source(in, 1, t, SWIZZLE_IDENTITY, OPERAND_NEGATE);
        entry->appendInstruction(finish(in));
    }
}

// The three emulations read the facing and primitive facts the hardware
// leaves in WP: its declaration imports component 0 with usage 10, number
// 0 and import mode 3.
IlRegister* Fixups::windowPositionForEmulation() {
    IlRegister* wp = registerOf(REGTYPE_WP, 0);
    if (wp->declaration != nullptr) wp->declaration->setComponentImport(0, 3, 10, 0);
    return wp;
}

// FACE reads 1.0 for front faces and -1.0 for back faces: the sign of WP.x
// through a clamped reciprocal (which keeps the sign of a zero).
void Fixups::emulateFace() {
    IlRegister* wp = windowPositionForEmulation();
    IlRegister* t = temporary();
    replaceReadsOfKind(REGTYPE_FACE, t);
    if (program_.entry == nullptr) return;
    IrInstruction* in = make(OP_RECIP_CLAMP_S, t, WRITE_MASK_ALL);
    source(in, 1, wp, SWIZZLE_XXXX);
    program_.entry->appendInstruction(finish(in));
    in = make(OP_CNDGTE_V, t, WRITE_MASK_X);
    source(in, 1, t, SWIZZLE_XXXX);
    literal(in, 2, 1.0f, 1.0f, 1.0f, 1.0f);
    literal(in, 3, -1.0f, -1.0f, -1.0f, -1.0f);
    program_.entry->appendInstruction(finish(in));
}

// PRIMC reads |WP.zw| in x and y.
void Fixups::emulatePrimitiveCoordinates() {
    IlRegister* wp = windowPositionForEmulation();
    IlRegister* t = temporary();
    replaceReadsOfKind(REGTYPE_PRIMC, t);
    if (program_.entry == nullptr) return;
    const uint32_t xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
    IrInstruction* in = make(OP_MOV, t, xy);
    source(in, 1, wp, makeSelector(2, 3, 3, 3), OPERAND_ABS);
    program_.entry->appendInstruction(finish(in));
}

// PRIMT reads the signs of WP.y and WP.z as 1.0 or -1.0 in x and y.
void Fixups::emulatePrimitiveType() {
    IlRegister* wp = windowPositionForEmulation();
    IlRegister* t = temporary();
    replaceReadsOfKind(REGTYPE_PRIMT, t);
    if (program_.entry == nullptr) return;
    const uint32_t xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
    IrInstruction* in = make(OP_RECIP_CLAMP_S, t, xy);
    source(in, 1, wp, makeSelector(1, 2, 3, 3));
    program_.entry->appendInstruction(finish(in));
    in = make(OP_CNDGTE_V, t, xy);
    source(in, 1, t, SWIZZLE_IDENTITY);
    literal(in, 2, 1.0f, 1.0f, 1.0f, 1.0f);
    literal(in, 3, -1.0f, -1.0f, -1.0f, -1.0f);
    program_.entry->appendInstruction(finish(in));
}

void Fixups::pixelSubList() {
    if (controlFlag9(target_) != 0) colourTest();
    if (controlFlag18(target_) != 0) killTest();
    if (controlFlag5(target_) != 0) blendFog();
    // The alternative blend (control id 8) never runs: id 8 answers 0
    // whatever the record holds.
    recordLargestColourExport();
    // A fog export still remembered is blended now; one the control-5 step
    // blended is forgotten there, so no fog export is blended twice.
    blendFog();
}

// Control 9: when PARAM 0.y passes (compare kind 4), a fetch of PARAM 0.zw
// decides a kill and scales the colour's alpha.
void Fixups::colourTest() {
    IlRegister* param = program_.paramRegister();
    IrInstruction* condition = make(OP_IF, nullptr, 0);
    source(condition, 1, param, SWIZZLE_YYYY);
    condition->perChannel[0] = 4;
    Block* then = ifRegionBeforeExit(condition);
    if (then == nullptr) return;
    IlRegister* t = temporary();
    IrInstruction* fetch = make(OP_SAMPLE_102, t, WRITE_MASK_ALL);
    source(fetch, 1, param, makeSelector(2, 3, 3, 3));
    then->appendInstruction(finish(fetch));
    IrInstruction* kill = make(OP_KILLE_S, registerOf(REGTYPE_KN, 0), WRITE_MASK_ALL);
    source(kill, 1, t, SWIZZLE_IDENTITY);
    then->appendInstruction(finish(kill));
    if (IlRegister* colour = colourValueRegister()) {
        IrInstruction* scale = make(OP_MUL_V, colour, WRITE_MASK_W);
        source(scale, 1, colour, SWIZZLE_WWWW);
        source(scale, 2, t, SWIZZLE_WWWW);
        then->appendInstruction(finish(scale));
    }
}

// Control 18: a kill decided by a fetch at |PARAM 0| moved by the large
// constant and scaled by 1/32, when the value selected from PARAM 0.z and
// PARAM 0.y passes (compare kind 2).
void Fixups::killTest() {
    target_.registerCountFromColour = 1;
    Block* exit = program_.exit;
    if (exit == nullptr || !exit->hasPredecessors()) return;
    Block* last = exit->predecessor(exit->predecessorCount() - 1);
    IlRegister* param = program_.paramRegister();
    IlRegister* t1 = temporary();
    IlRegister* t2 = temporary();
    IrInstruction* in = make(OP_RECIP_IEEE_S, t2, WRITE_MASK_X);
    in->saturate = 1;
    source(in, 1, param, SWIZZLE_ZZZZ);
    last->appendInstruction(finish(in));
    in = make(OP_CNDE_V, t2, WRITE_MASK_X);
    source(in, 1, t2, SWIZZLE_XXXX);
    source(in, 2, param, SWIZZLE_YYYY);
    source(in, 3, t2, SWIZZLE_XXXX);
    last->appendInstruction(finish(in));

    IrInstruction* condition = make(OP_IF, nullptr, 0);
    source(condition, 1, t2, SWIZZLE_XXXX);
    condition->perChannel[0] = 2;
    Block* then = ifRegionBeforeExit(condition);
    if (then == nullptr) return;
    uint32_t k1 = 0;
    uint32_t k2 = 0;  // its query supplies no value: 0.0 stays
    largeConstantQuery(target_, &k1);
    constantQuery(target_, CONSTANT_KILL_TEST_SECOND, &k2);
    const float a = floatOfBits(k1);
    const float b = floatOfBits(k2);
    const uint32_t xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
    in = make(OP_MOV, t2, WRITE_MASK_ALL);
    source(in, 1, param, SWIZZLE_IDENTITY, OPERAND_ABS);
    then->appendInstruction(finish(in));
    in = make(OP_ADD_V, t2, xy);
    source(in, 1, t2, SWIZZLE_IDENTITY, OPERAND_NEGATE);
    literal(in, 2, a, b, a, b);
    then->appendInstruction(finish(in));
    in = make(OP_MUL_V, t2, xy);
    source(in, 1, t2, SWIZZLE_IDENTITY, OPERAND_ABS);
    literal(in, 2, 0.03125f, 0.03125f, 0.03125f, 0.03125f);
    then->appendInstruction(finish(in));
    in = make(OP_SAMPLE_102, t1, WRITE_MASK_ALL);
    source(in, 1, t2, SWIZZLE_IDENTITY);
    then->appendInstruction(finish(in));
    in = make(OP_KILLE_S, registerOf(REGTYPE_KN, 0), WRITE_MASK_ALL);
    source(in, 1, t1, SWIZZLE_XXXX);
    then->appendInstruction(finish(in));
}

// The remembered fog export and the colour export (EC 0) become one
// opcode-180 instruction that writes the colour export's register from both
// values; it is the program's colour export from then on. The fog export is
// forgotten, so it is blended at most once.
void Fixups::blendFog() {
    IrInstruction* fog = target_.fogExportInstruction();
    IrInstruction* colour = program_.colorExport0;
    Block* exit = program_.exit;
    if (fog == nullptr || colour == nullptr || exit == nullptr || fog == colour) return;
    if (!fog->isLive() || !colour->isLive() || fog->owner == nullptr || colour->owner == nullptr)
        return;
    IrInstruction* blend = IrInstruction::create(OP_180, ctx_);
    blend->operand(0).assign(colour->operand(0));
    blend->dstCount = colour->dstCount;
    blend->operand(1).assign(colour->operand(1));
    blend->operand(2).assign(fog->operand(1));
    std::memcpy(blend->perChannel, colour->perChannel, sizeof blend->perChannel);
    blend->flags[0] |= colour->flags[0] & (INSTR_OUTPUT_WRITE | INSTR_KEEP | INSTR_FIXED_POSITION);
    IlRegister* written = colour->operand(0).reg;
    deleteInstruction(colour);
    deleteInstruction(fog);
    if (written != nullptr) {
        written->addDefinition(blend);
        if (written->exportInstruction == colour) written->exportInstruction = blend;
    }
    noteUse(blend->operand(1).reg, blend);
    noteUse(blend->operand(2).reg, blend);
    exit->appendInstruction(blend);
    program_.addOutputInstruction(blend);
    program_.colorExport0 = blend;
    target_.fogExport = nullptr;
}

void Fixups::recordLargestColourExport() {
    int32_t largest = -1;
    const IrPtrVector* outputs = program_.outputList;
    for (uint32_t i = 0; outputs != nullptr && i < outputs->size(); ++i) {
        const IrInstruction* in = outputs->get<IrInstruction>(i);
        if (in->isLive() && in->operand(0).kind == REGTYPE_EC && in->operand(0).number > largest)
            largest = in->operand(0).number;
    }
    program_.largestColourExport = largest;
}

}  // namespace

// ===========================================================================
// Constant separation

void separateConstantReads(IrProgram& program, IrContext& ctx) {
    auto isCallerConstant = [](uint32_t kind) {
        return kind == REGTYPE_C || kind == REGTYPE_B || kind == REGTYPE_I;
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive() || in->srcCount < 1) continue;
            int32_t caller = 0;
            int32_t driver = 0;
            for (int i = 1; i <= in->srcCount; ++i) {
                const uint32_t kind = in->operand(i).kind;
                if (isCallerConstant(kind)) ++caller;
                if (kind == REGTYPE_K) ++driver;
            }
            if (caller == 0 || driver == 0) continue;
            const bool copyDriver = driver < caller;
            for (int i = 1; i <= in->srcCount; ++i) {
                IrOperand& o = in->operand(i);
                const bool copied = copyDriver ? o.kind == REGTYPE_K : isCallerConstant(o.kind);
                if (!copied || o.reg == nullptr) continue;
                IlRegister* from = o.reg;
                IlRegister* t =
                    program.registers->findOrCreate(REGTYPE_R, ctx.nextTemporaryNumber(), 0);
                IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
                move->bindOperandRegister(0, t);
                move->operand(0).selector = WRITE_MASK_ALL;
                t->addDefinition(move);
                move->bindOperandRegister(1, from);
                move->operand(1).selector = SWIZZLE_IDENTITY;
                noteUse(from, move);
                b->insertInstructionBefore(in, move);
                in->bindOperandRegister(i, t);
                noteUse(t, in);
                if (!readsRegister(*in, from)) from->removeUse(in);
            }
        }
    }
}

// ===========================================================================
// Slots 30, 208 and 209

void VarrowTarget::runShaderTypeFixups(int32_t shaderType, CompilerSession* s) {
    IrContext* ctx = host().irContext();
    if (ctx == nullptr || ctx->program == nullptr) return;
    IrProgram& program = *ctx->program;
    if (shaderType == 0) {
        if (host().isOptionEnabled(OPTION_GROUP_INPUT_FETCHES)) groupInputFetches(program, *ctx);
        program.registers->findOrCreate(REGTYPE_SI, 0, 0);
        runVertexFixups(&program, s);
    } else if (shaderType == 1) {
        runPixelFixups(&program, s);
    }
    separateConstantReads(program, *ctx);
}

namespace {
IrProgram* fixupProgram(TargetHost& host, IrProgram* program) {
    if (program != nullptr) return program->ctx != nullptr ? program : nullptr;
    IrContext* ctx = host.irContext();
    return ctx != nullptr ? ctx->program : nullptr;
}
}  // namespace

void VarrowTarget::runVertexFixups(IrProgram* program, CompilerSession*) {
    if (IrProgram* p = fixupProgram(host(), program)) Fixups(*this, *p).vertexList();
}

void VarrowTarget::runPixelFixups(IrProgram* program, CompilerSession*) {
    if (IrProgram* p = fixupProgram(host(), program)) Fixups(*this, *p).pixelList();
}

}  // namespace zel
