// Value records: key building, value computation and the numbering of one
// instruction.
//
// A record's key names what the instruction computes: its opcode, the
// destination where it is not a plain temporary, saturate and output
// shift, per source and read position the value id supplied (a constant
// read through negate or abs becomes the constant it reads, so reading
// -c and reading a literal that holds -c key alike), companions, the
// per-channel words and a fetch's parameters. Numbering looks the key up in
// the computation tables, gives the record its values and then tries to
// replace the instruction by an earlier one that holds the same values.
//
// Value ids are only ever shared where the computation really is the same
// in every bit: a value id is never derived from an unknown (0) value, a
// node is shared between components only for operations that compute each
// component from the same position of their sources, and constants are
// kept apart by their exact bit pattern.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/ValueRecord.h"

#include <cstring>
#include <type_traits>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint32_t FLOAT_ZERO_BITS = 0x00000000u;
constexpr uint32_t FLOAT_ONE_BITS = 0x3F800000u;
// Second flag word: a value an indexed read was replaced by.
constexpr uint32_t INSTR2_INDEXED_READ_VALUE = 0x40;
// The most times the per-instruction simplifier step runs on one record.
constexpr int SIMPLIFIER_STEPS = 16;

ValueNumbering* numberingOf(const IrContext* ctx) {
    return ctx != nullptr ? ctx->valueNumbering : nullptr;
}

bool limitAllows(IrContext& ctx, TransformCounter counter) {
    const IrProgram* program = ctx.program;
    return program == nullptr || program->transformCounters[counter] < ctx.limit(counter);
}

SourceReadQueries readQueries(const IrContext& ctx) {
    SourceReadQueries queries;
    if (ctx.target != nullptr) queries.targetFlags = ctx.target->flags();
    return queries;
}

bool isSelectOpcode(uint32_t opcode) { return opcode >= OP_CNDE_V && opcode <= OP_CNDGT_V; }

}  // namespace

// ValueComponents ------------------------------------------------------------------

ComponentFacts ComponentFacts::none() {
    ComponentFacts f{};
    f.sourceComponent = NO_SOURCE_COMPONENT;
    return f;
}

void ValueComponents::clear() { *this = ValueComponents{}; }

void ValueComponents::copyComponent(int c, const ValueComponents& source, int from) {
    value[c] = source.value[from];
    facts[c] = source.facts[from];
}

ComponentFacts ValueComponents::factsOf(int c) const {
    return facts[c] != nullptr ? *facts[c] : ComponentFacts::none();
}

namespace {
// Every field as ComponentFacts::none() leaves it (padding aside).
bool hasNoFacts(const ComponentFacts& f) {
    return f.signClass == 0 && f.rangeClass == 0 && f.hasAddFact == 0 && f.addConstant == 0 &&
           f.hasMulFact == 0 && f.mulConstant == 0 && f.otherValue == 0 &&
           f.sourceComponent == NO_SOURCE_COMPONENT && f.writer == nullptr;
}

// Field by field (padding aside).
bool sameFacts(const ComponentFacts& a, const ComponentFacts& b) {
    return a.signClass == b.signClass && a.rangeClass == b.rangeClass &&
           a.hasAddFact == b.hasAddFact && a.addConstant == b.addConstant &&
           a.hasMulFact == b.hasMulFact && a.mulConstant == b.mulConstant &&
           a.otherValue == b.otherValue && a.sourceComponent == b.sourceComponent &&
           a.writer == b.writer;
}
}  // namespace

void ValueComponents::setFacts(int c, const ComponentFacts& f, IrContext& ctx) {
    if (hasNoFacts(f)) {
        facts[c] = nullptr;
        return;
    }
    // The set the component holds already says the same: sets never change,
    // so it is kept rather than copied (most result classes only restate
    // the facts a component took from its value node).
    if (facts[c] != nullptr && sameFacts(*facts[c], f)) return;
    ComponentFacts* copy = ctx.make<ComponentFacts>(IR_POOL_PASS);
    *copy = f;
    facts[c] = copy;
}

// Creation -----------------------------------------------------------------------------

namespace {
// A record block from the pass pool. Pool memory is handed out zeroed and an
// all-zero record is the cleared one (sub-records, key, nodes, definitions
// and caches as init leaves them), so the block is taken as it comes rather
// than cleared again by value-initialisation: every instruction numbered
// gets a record of several hundred bytes.
ValueRecord* newRecord(IrContext& ctx) {
    static_assert(std::is_trivially_default_constructible_v<ValueRecord> &&
                      std::is_trivially_destructible_v<ValueRecord>,
                  "a record is plain data that zeroed pool memory holds as it is");
    return static_cast<ValueRecord*>(ctx.alloc(IR_POOL_PASS, sizeof(ValueRecord)));
}
}  // namespace

ValueRecord* ValueRecord::create(IrInstruction* instruction, IrContext& ctx) {
    ValueRecord* record = newRecord(ctx);
    record->instruction = instruction;
    record->session = &ctx;
    record->initFresh(true);
    return record;
}

ValueRecord* ValueRecord::createForNumbering(IrInstruction* instruction, IrContext& ctx,
                                             ValueRecord* reuse) {
    ValueRecord* record = reuse;
    if (record != nullptr)
        std::memset(static_cast<void*>(record), 0, sizeof(ValueRecord));
    else
        record = newRecord(ctx);
    record->instruction = instruction;
    record->session = &ctx;
    record->initFresh(false);
    return record;
}

ValueRecord* ValueRecord::takeBack(ValueRecord* record) {
    IrInstruction* in = record != nullptr ? record->instruction : nullptr;
    if (in == nullptr || record->held != 0 || in->isLive() || in->attachedValues.own != record)
        return nullptr;
    IlRegister* reg = in->dstCount != 0 ? in->operand(0).reg : nullptr;
    if (reg != nullptr && reg->topValue() == record) return nullptr;
    in->attachedValues.own = nullptr;
    return record;
}

ValueRecord* ValueRecord::forDefinition(IrInstruction* instruction, IrContext& ctx) {
    if (ValueRecord* own = attachedValue(*instruction, 0)) return own;
    ValueRecord* record = create(instruction, ctx);
    if (numberingOf(&ctx) != nullptr) record->numberAlone();
    return record;
}

IrInstruction* ValueRecord::instructionOf(void*, ValueRecord* record) {
    return record != nullptr ? record->instruction : nullptr;
}

void ValueRecord::init() {
    result.clear();
    computed.clear();
    previous.clear();
    std::memset(probeComponents, 0, sizeof probeComponents);
    std::memset(resultConstants, 0, sizeof resultConstants);
    std::memset(resultNodes, 0, sizeof resultNodes);
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    keyHashed = 0;
    std::memset(sourceDefinitions, 0, sizeof sourceDefinitions);
    initFresh(true);
}

void ValueRecord::initFresh(bool withReadComponents) {
    scopeHigh = scopeLow = -1;
    factVariableSource = factConstantSource = -1;
    if (withReadComponents) computeReadComponents();
    // This record is the instruction's own when nothing is attached to it
    // yet (attached here so that no other record is made for it).
    if (instruction != nullptr && !instruction->attachedValues.any())
        instruction->attachedValues.own = this;
}

ValueRecord* ValueRecord::clone() const {
    ValueRecord* copy = cloneHead();
    copy->key = key;
    copy->keyHash = keyHash;
    copy->keyHashed = keyHashed;
    return copy;
}

ValueRecord* ValueRecord::cloneHead() const {
    ValueRecord* copy = newRecord(*session);
    copy->result = result;
    copy->computed = computed;
    copy->previous = previous;
    copy->instruction = instruction;
    std::memcpy(copy->probeComponents, probeComponents, sizeof probeComponents);
    copy->session = session;
    return copy;
}

// Queries --------------------------------------------------------------------------------

uint32_t ValueRecord::computationHashOf() const {
    if (keyHashed == 0) {
        keyHash = ValueNumbering::computationHash(this);
        keyHashed = 1;
    }
    return keyHash;
}

bool ValueRecord::writesAnyComponent() const {
    for (int c = 0; c < 4; ++c)
        if (writesComponent(c)) return true;
    return false;
}

ValueRecord* ValueRecord::sourceRecord(int n) const {
    IrInstruction* definition = sourceDefinition(n);
    const IrOperand& operand = instruction->operand(n);
    if (operand.reg != nullptr && instruction->owner != nullptr) {
        ValueRecord* current = operand.reg->currentValue(instruction->owner, *session);
        if (current != nullptr && (definition == nullptr || current->instruction == definition))
            return current;
    }
    if (definition != nullptr) return ownRecord(*definition, *session);
    return nullptr;
}

int32_t ValueRecord::suppliedValue(int n, int c, uint32_t* negate, uint32_t* absolute) const {
    if (instruction->isPhi()) {
        *negate = *absolute = 0;
        const ValueRecord* incoming = attachedValue(*instruction, static_cast<uint32_t>(n));
        return incoming != nullptr ? incoming->result.value[c] : VALUE_NOT_SET;
    }
    return suppliedValueFrom(sourceRecord(n), n, c, negate, absolute);
}

namespace {
// The constant an operand reads from constant node `v`: the node itself
// when read as it is (one node per bit pattern), else the node of the bits
// with the operand's modifiers applied. Out of line: most values read are
// not constants, and the common path stays a short leaf.
[[gnu::noinline]] int32_t suppliedConstant(ValueNumbering& vn, int32_t v,
                                           const IrOperand& operand) {
    const ConstantNode* node = vn.findConstantNodeById(v);
    if (node != nullptr && !operand.absolute() && !operand.negated()) return v;
    uint32_t bits = node != nullptr ? node->bits : CONSTANT_BITS_UNKNOWN;
    if (operand.absolute()) bits &= ~SIGN_BIT;
    if (operand.negated()) bits ^= SIGN_BIT;
    return vn.findOrCreateConstantNode(bits)->id;
}
}  // namespace

int32_t ValueRecord::suppliedValueFrom(const ValueRecord* definition, int n, int c,
                                       uint32_t* negate, uint32_t* absolute) const {
    *negate = *absolute = 0;
    const IrOperand& operand = instruction->operand(n);
    const uint8_t sel = selectorByte(operand.selector, static_cast<uint32_t>(c));
    if (sel >= 4) return VALUE_NOT_SET;
    const int32_t v = definition != nullptr ? definition->result.value[sel] : VALUE_NOT_SET;
    if (isConstantValueId(v)) {
        if (ValueNumbering* vn = numberingOf(session)) return suppliedConstant(*vn, v, operand);
    }
    *negate = operand.negated() ? 1 : 0;
    *absolute = operand.absolute() ? 1 : 0;
    return v;
}

int32_t ValueRecord::sourceValueAt(int n, int c) const {
    uint32_t negate, absolute;
    return suppliedValue(n, c, &negate, &absolute);
}

bool ValueRecord::isComponentWise() const {
    if (caching_ != 0 && componentWiseCache_ >= 0) return componentWiseCache_ != 0;
    const bool wise = computeComponentWise();
    if (caching_ != 0) componentWiseCache_ = wise ? 1 : 0;
    return wise;
}

bool ValueRecord::computeComponentWise() const {
    if (instruction == nullptr || instruction->dstCount == 0) return true;
    const WriteMask mask = instruction->operand(0).selector;
    const int count = plainSourceCount();
    const SourceReadQueries queries = readQueries(*session);
    for (int n = 1; n <= count; ++n)
        if (!readsOwnPositionsOnly(*instruction, n, queries, mask, *session)) return false;
    return true;
}

bool ValueRecord::sharesValueNodes() const {
    if (caching_ != 0 && sharesCache_ >= 0) return sharesCache_ != 0;
    const bool shares = computeSharesValueNodes();
    if (caching_ != 0) sharesCache_ = shares ? 1 : 0;
    return shares;
}

bool ValueRecord::computeSharesValueNodes() const {
    // Unknown inputs are no inputs to compare: every component is its own.
    if (instruction == nullptr || unknownSource_ != 0) return false;
    if (instruction->isPhi()) return instruction->srcCount <= ValueKey::SOURCES;
    return plainSourceCount() <= ValueKey::SOURCES &&
           isVectorAluInstruction(*session, *instruction) && isComponentWise();
}

// Read components ---------------------------------------------------------------------------

namespace {
// Bits 0-3 of a read mask as four bytes of 0 and 1, for probeComponents.
struct MaskBytes {
    uint8_t bytes[16][4];
};
constexpr MaskBytes makeMaskBytes() {
    MaskBytes table{};
    for (int m = 0; m < 16; ++m)
        for (int c = 0; c < 4; ++c) table.bytes[m][c] = static_cast<uint8_t>((m >> c) & 1);
    return table;
}
constexpr MaskBytes MASK_BYTES = makeMaskBytes();

// The positions flagged in `positions` (a byte per position) as bits 0-3.
uint8_t positionBits(ChannelFlags positions) {
    uint8_t bits = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(positions, c) != 0) bits = static_cast<uint8_t>(bits | (1u << c));
    return bits;
}
}  // namespace

void ValueRecord::computeReadComponents() {
    std::memset(readMasks, 0, sizeof readMasks);
    if (instruction == nullptr) return;
    if (instruction->isPhi()) {
        for (int n = 1; n <= instruction->srcCount; ++n)
            if (instruction->operand(n).definition == nullptr) return;
        const int last = instruction->srcCount < VALUE_RECORD_SOURCE_SLOTS - 1
                             ? instruction->srcCount
                             : VALUE_RECORD_SOURCE_SLOTS - 1;
        uint8_t written = 0;
        for (int c = 0; c < 4; ++c)
            if (writesComponent(c)) written = static_cast<uint8_t>(written | (1u << c));
        for (int n = 1; n <= last; ++n) readMasks[n] = written;
        return;
    }
    const int count = plainSourceCount();
    const int last = count < VALUE_RECORD_SOURCE_SLOTS - 1 ? count : VALUE_RECORD_SOURCE_SLOTS - 1;
    if (last < 1) return;
    const SourceReadQueries queries = readQueries(*session);
    const WriteMask mask = instruction->dstCount != 0 ? instruction->operand(0).selector : 0;
    // The usage class is the instruction's, the same for every source.
    const uint32_t usageClass = sourceUsageClass(*instruction, *session);
    for (int n = 1; n <= last; ++n)
        readMasks[n] =
            positionBits(sourceReadPositionsOfClass(*instruction, n, queries, mask, usageClass));
}

void ValueRecord::collectSourceDefinitions() {
    IrContext& ctx = *session;
    Block* block = instruction->owner;
    std::memset(sourceDefinitions, 0, sizeof sourceDefinitions);
    const int count = instruction->srcCount;
    for (int n = 1; n <= count && n < VALUE_RECORD_SOURCE_SLOTS; ++n) {
        const IrOperand& operand = instruction->operand(n);
        IrInstruction* definition = operand.definition;
        if (operand.reg != nullptr && block != nullptr)
            if (ValueRecord* current = operand.reg->currentValue(block, ctx))
                definition = current->instruction;
        sourceDefinitions[n] = definition;
    }
    const int slot = count + 1;
    if (ctx.isOptionEnabled(OPTION_VALUE_NUMBERING) && ctx.isOptionEnabled(OPTION_VALUE_REWRITES) &&
        instruction->dstCount != 0 && instruction->operand(0).reg != nullptr && block != nullptr &&
        slot < VALUE_RECORD_SOURCE_SLOTS)
        // The top of the stack: asking for the register's value would make
        // an initial definition for a register this instruction defines.
        if (ValueRecord* current = instruction->operand(0).reg->topValue())
            sourceDefinitions[slot] = current->instruction;
}

// Key -------------------------------------------------------------------------------------

void ValueRecord::refresh() {
    // buildKey clears the key first.
    computeReadComponents();
    buildKey();
}

// The facts a fact-table hit knows about a definition in this scope go into
// a copy of the definition's record: its non-zero values and sign classes.
namespace {
void mergeNonZeroFacts(ValueRecord& into, const ValueRecord& facts, IrContext& ctx) {
    for (int c = 0; c < 4; ++c) {
        if (facts.result.value[c] != VALUE_NOT_SET) into.result.value[c] = facts.result.value[c];
        if (facts.result.signClass(c) != 0) {
            ComponentFacts merged = into.result.factsOf(c);
            merged.signClass = facts.result.signClass(c);
            into.result.setFacts(c, merged, ctx);
        }
    }
}
}  // namespace

ValueRecord* ValueRecord::sourceRecordWithFacts(int n) {
    ValueRecord* definition = sourceRecord(n);
    ValueNumbering* vn = numberingOf(session);
    if (definition == nullptr || vn == nullptr || scopeHigh < 0 || !vn->mayHoldFact(definition))
        return definition;
    std::memcpy(definition->probeComponents, MASK_BYTES.bytes[readMasks[n] & 0xFu],
                sizeof definition->probeComponents);
    const ValueRecord* hit = vn->findFact(definition, scopeHigh, scopeLow);
    std::memset(definition->probeComponents, 0, sizeof definition->probeComponents);
    if (hit == nullptr) return definition;
    ValueRecord* copy = definition->clone();
    mergeNonZeroFacts(*copy, *hit, *session);
    IlRegister* reg = instruction->operand(n).reg;
    Block* block = instruction->owner;
    if (reg != nullptr && block != nullptr) block->recordDefinition(reg, copy);
    vn->insert(VALUE_TABLE_COMPUTATION, scopeHigh, copy);
    vn->insert(VALUE_TABLE_RESULT, scopeHigh, copy);
    return copy;
}

namespace {
bool sameKeyWords(const ValueKeyWords* a, const ValueKeyWords* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return std::memcmp(a, b, sizeof(ValueKeyWords)) == 0;
}

// The block a key points at for its extra words: none when every word is
// 0, the key's previous block when it holds the same words (a rebuilt key
// usually does), else a new one.
const ValueKeyWords* keepKeyWords(const ValueKeyWords& words, const ValueKeyWords* previous,
                                  IrContext& ctx) {
    static constexpr ValueKeyWords NONE{};
    if (std::memcmp(&words, &NONE, sizeof words) == 0) return nullptr;
    if (previous != nullptr && std::memcmp(&words, previous, sizeof words) == 0) return previous;
    auto* block = static_cast<ValueKeyWords*>(ctx.alloc(IR_POOL_PASS, sizeof(ValueKeyWords)));
    *block = words;
    return block;
}
}  // namespace

namespace {
// The extra words of the instruction's key: its per-channel words, and a
// fetch's parameters beside them (a phi has none). Most instructions have
// every per-channel word 0 and no parameters: their key points at no block,
// found without gathering the words.
const ValueKeyWords* buildKeyWords(const IrInstruction& in, uint32_t category,
                                   const ValueKeyWords* previous, IrContext& ctx) {
    if (in.isPhi()) return nullptr;
    const bool fetch =
        (category == 20 || category == 36 || category == 37) && in.fetchParameters != nullptr;
    if (!fetch) {
        uint32_t any = 0;
        for (const uint32_t word : in.perChannel) any |= word;
        if (any == 0) return nullptr;
    }
    ValueKeyWords extra{};
    std::memcpy(extra.channelWords, in.perChannel, sizeof extra.channelWords);
    if (fetch) {
        uint16_t halves[16] = {};
        std::memcpy(halves, in.fetchParameters, sizeof(FetchParameters));
        std::memcpy(extra.resourceRecord, halves, sizeof halves);
        extra.resourceRecord[8] = in.fetchWords[0];
    }
    return keepKeyWords(extra, previous, ctx);
}
}  // namespace

bool ValueKey::equals(const ValueKey& other) const {
    return std::memcmp(fixedBytes(), other.fixedBytes(), FIXED_BYTES) == 0 &&
           sameKeyWords(extra, other.extra);
}

void ValueRecord::buildKey() {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    const uint32_t opcode = in.opcode();
    const ValueKeyWords* previousExtra = key.extra;
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    key.opcode = opcode;
    if (in.dstCount != 0 &&
        (!in.hasRegisterResult() || (in.flags[0] & INSTR_FIXED_POSITION) != 0)) {
        key.destKind = in.operand(0).kind;
        key.destNumber = in.operand(0).number;
    }
    key.saturate = in.saturate;
    key.outputShift = static_cast<int8_t>(in.outputShift);
    const int count = in.isPhi() ? in.srcCount : plainSourceCount();
    const int keyed = count < ValueKey::SOURCES ? count : ValueKey::SOURCES;
    for (int n = 1; n <= keyed; ++n) key.companion(n) = in.operandCompanionValue(n);

    bool unknownRead = false;
    if (in.isPhi()) {
        for (int n = 1; n <= keyed; ++n) {
            const ValueRecord* incoming = attachedValue(in, static_cast<uint32_t>(n));
            if (incoming == nullptr || in.operand(n).definition == nullptr) continue;
            for (int c = 0; c < 4; ++c) {
                key.sourceValue(n, c) = incoming->result.value[c];
                if (incoming->result.value[c] == VALUE_NOT_SET) unknownRead = true;
            }
        }
    } else {
        const bool plainScalar =
            opcodeIsScalarUnit(opcode, ctx) && !opcodeHasPropertyBit9(opcode, ctx);
        for (int n = 1; n <= keyed; ++n)
            if (keySource(n, plainScalar)) unknownRead = true;
    }
    // Identity of instructions that stand for themselves.
    const uint32_t category = in.category();
    if (category == 25 || category == 26 || in.isIndexLoadFromOutputIndex() || opcode == OP_175 ||
        opcode == OP_179 || opcode == OP_180 || opcode == OP_270)
        key.identity = static_cast<uint32_t>(in.id);
    else if (opcode == OP_VX_DECL)
        key.identity = in.perChannel[2];
    // A source the key cannot describe (no value known, or beyond the five
    // keyed sources) makes the instruction its own computation.
    unknownSource_ = unknownRead || count > ValueKey::SOURCES ? 1 : 0;
    if (unknownSource_ != 0) key.identity = static_cast<uint32_t>(in.id);
    key.extra = buildKeyWords(in, category, previousExtra, ctx);
    keyHashed = 0;
}

bool ValueRecord::keySource(int n, bool plainScalar) {
    const ValueRecord* definition = plainScalar ? sourceRecord(n) : sourceRecordWithFacts(n);
    // Source n's entries are clear (a new key, or refreshSource cleared
    // them): the modifier flags gather here and are stored once.
    // What suppliedValueFrom answers for each read position, with the
    // operand's words read once for all four.
    const IrOperand& operand = instruction->operand(n);
    const uint32_t selector = operand.selector;
    const uint32_t reads = plainScalar ? 0xFu : readMasks[n];
    const uint32_t modifiers = (operand.negated() ? 1u : 0u) | (operand.absolute() ? 1u << 4 : 0u);
    ValueNumbering* vn = numberingOf(session);
    int32_t* values = key.sourceValues[n - 1];
    uint32_t flags = 0;
    bool unknownRead = false;
    for (int c = 0; c < 4; ++c) {
        const uint8_t sel = selectorByte(selector, static_cast<uint32_t>(c));
        if (((reads >> c) & 1u) == 0 || sel >= 4) continue;
        int32_t v = definition != nullptr ? definition->result.value[sel] : VALUE_NOT_SET;
        if (isConstantValueId(v) && vn != nullptr)
            v = suppliedConstant(*vn, v, operand);  // the modifiers are in the constant
        else
            flags |= modifiers << c;
        if (v == VALUE_NOT_SET) unknownRead = true;
        values[c] = v;
    }
    key.modifiers(n) = static_cast<uint8_t>(flags);
    return unknownRead;
}

void ValueRecord::refreshSource(int n) {
    IrInstruction& in = *instruction;
    if (in.isPhi() || unknownSource_ != 0 || n < 1 || n > ValueKey::SOURCES ||
        n >= VALUE_RECORD_SOURCE_SLOTS || n > plainSourceCount()) {
        refresh();
        return;
    }
    IrContext& ctx = *session;
    const WriteMask mask = in.dstCount != 0 ? in.operand(0).selector : 0;
    readMasks[n] = positionBits(sourceReadPositions(in, n, readQueries(ctx), mask, ctx));
    for (int c = 0; c < 4; ++c) key.sourceValue(n, c) = 0;
    key.modifiers(n) = 0;
    const uint32_t opcode = in.opcode();
    const bool plainScalar = opcodeIsScalarUnit(opcode, ctx) && !opcodeHasPropertyBit9(opcode, ctx);
    if (keySource(n, plainScalar)) {
        unknownSource_ = 1;
        key.identity = static_cast<uint32_t>(in.id);
    }
    keyHashed = 0;
}

namespace {
// After sources 1 and 2 traded places: their key entries and read
// components trade places with them. Where the opcode reads the two
// positions alike (the read components worked out again agree) the key is
// the one a refresh builds; otherwise it is built again.
void swapKeyedSources(ValueRecord& record) {
    // Rows a and b of a per-source array trade places.
    auto swapRows = [](auto& rows, int a, int b) {
        unsigned char first[sizeof rows[a]];
        std::memcpy(first, &rows[a], sizeof first);
        std::memcpy(&rows[a], &rows[b], sizeof first);
        std::memcpy(&rows[b], first, sizeof first);
    };
    // The key's arrays hold sources 1-5 from row 0; the read masks keep
    // slot 0 unused.
    swapRows(record.key.sourceValues, 0, 1);
    swapRows(record.key.modifierFlags, 0, 1);
    swapRows(record.key.companions, 0, 1);
    swapRows(record.readMasks, 1, 2);
    uint8_t swapped[VALUE_RECORD_SOURCE_SLOTS];
    std::memcpy(swapped, record.readMasks, sizeof swapped);
    record.computeReadComponents();
    if (std::memcmp(swapped, record.readMasks, sizeof swapped) != 0) {
        record.refresh();
        return;
    }
    record.keyHashed = 0;
}
}  // namespace

bool ValueRecord::orderCommutativeSources() {
    IrInstruction& in = *instruction;
    const uint32_t opcode = in.opcode();
    // Maximum and minimum keep their order (two of them with exchanged
    // operands stay two computations).
    if (in.isPhi() || plainSourceCount() < 2 || !opcodeSourcesCommute(opcode, *session))
        return false;
    for (int c = 0; c < 4; ++c) {
        if (!readsComponent(1, c)) continue;
        const int32_t a = key.sourceValue(1, c);
        const int32_t b = key.sourceValue(2, c);
        if (a == b) continue;
        if (b >= a) return false;
        swapSourceOperands(in, 1, 2, *session);
        IrInstruction* first = sourceDefinitions[1];
        sourceDefinitions[1] = sourceDefinitions[2];
        sourceDefinitions[2] = first;
        swapKeyedSources(*this);
        return true;
    }
    return false;
}

// Values ------------------------------------------------------------------------------------

int32_t ValueRecord::freshValue(int c) {
    ValueNumbering* vn = numberingOf(session);
    return vn != nullptr ? vn->newValueNode(this, c)->id : VALUE_NOT_SET;
}

int32_t ValueRecord::computedValue(int c) {
    if (resultConstants[c] != nullptr) return resultConstants[c]->id;
    ValueNumbering* vn = numberingOf(session);
    if (vn == nullptr) return VALUE_NOT_SET;
    ValueNode* node = resultNodes[c] != nullptr ? resultNodes[c] : vn->createValueNode(this, c);
    resultNodes[c] = node;
    return node->id;
}

// The value a move-like instruction writes from source n at position c: a
// constant passes through output shift and saturate; an unmodified value
// is copied; anything else is a new value.
int32_t ValueRecord::movedValue(int n, int c) {
    IrInstruction& in = *instruction;
    uint32_t negate, absolute;
    const int32_t v = suppliedValue(n, c, &negate, &absolute);
    ValueNumbering* vn = numberingOf(session);
    if (isConstantValueId(v) && vn != nullptr) {
        const uint32_t shifted = applyOutputShift(in, vn->constantBits(v));
        const uint32_t bits = applySaturate(in, shifted);
        setSaturateKeeps(c, bits == shifted);
        return vn->findOrCreateConstantNode(bits)->id;
    }
    if (v != VALUE_NOT_SET && negate == 0 && absolute == 0 && in.saturate == 0 &&
        in.outputShift == 0)
        return v;
    return computedValue(c);
}

// For a select whose test source holds a constant in position c: the
// source it picks (2 when the test holds, else 3); 0 when not known.
int ValueRecord::constantSelectSource(int c) const {
    if (!isSelectOpcode(instruction->opcode())) return 0;
    const int32_t test = sourceValueAt(1, c);
    ValueNumbering* vn = numberingOf(session);
    if (!isConstantValueId(test) || vn == nullptr) return 0;
    return evaluateCompareKind(compareKindOf(*instruction), vn->constantBits(test), FLOAT_ZERO_BITS)
               ? 2
               : 3;
}

namespace {
// Out of line: only phis walk their sources.
[[gnu::noinline]] bool phiHasUndefinedSource(const IrInstruction& phi) {
    for (int n = 1; n <= phi.srcCount; ++n)
        if (phi.operand(n).definition == nullptr ||
            attachedValue(phi, static_cast<uint32_t>(n)) == nullptr)
            return true;
    return false;
}

// In line: every record whose values are computed asks it twice.
inline bool undefinedPhiSource(const IrInstruction& in) {
    return in.isPhi() && phiHasUndefinedSource(in);
}
}  // namespace

bool ValueRecord::hasUndefinedPhiSource() const { return undefinedPhiSource(*instruction); }

// The values of the result, in phases: the fact-carrying nodes that still
// stand for this computation are kept (keepFactNodes); each component's
// value is chosen by the kind of instruction (chooseValues); components the
// write mask sets to 0.0 or 1.0 take those constants (maskConstantValues);
// the facts follow (computeFacts); and a saturate no written component
// needs is dropped (dropNeedlessSaturate).
void ValueRecord::computeValues() {
    computed.clear();
    saturateChangesNothing_ = 0;
    keepFactNodes();
    // Nothing below changes the instruction's operands (saturate goes only
    // at the end), so component-wise and node sharing are asked once.
    struct CacheScope {
        ValueRecord& record;
        explicit CacheScope(ValueRecord& r) : record(r) {
            record.caching_ = 1;
            record.componentWiseCache_ = record.sharesCache_ = -1;
        }
        ~CacheScope() { record.caching_ = 0; }
    } cacheScope(*this);
    chooseValues();
    maskConstantValues();
    uint8_t saturateChanged[4] = {1, 1, 1, 1};
    computeFacts(saturateChanged);
    dropNeedlessSaturate(saturateChanged);
}

// Nodes made by this computation (computedValue fills them in); a node that
// already carries this instruction's add or multiply fact for the current
// operands stays.
void ValueRecord::keepFactNodes() {
    for (int c = 0; c < 4; ++c) {
        const ValueNode* node = resultNodes[c];
        const bool keep = node != nullptr && (node->hasAddFact != 0 || node->hasMulFact != 0) &&
                          factConstantSource >= 1 && factConstantSource <= ValueKey::SOURCES &&
                          factVariableSource >= 1 && factVariableSource <= ValueKey::SOURCES &&
                          node->otherValue == key.sourceValue(factVariableSource, c) &&
                          (node->hasAddFact != 0 ? node->addConstant : node->mulConstant) ==
                              key.sourceValue(factConstantSource, c);
        if (!keep) resultNodes[c] = nullptr;
    }
}

void ValueRecord::chooseValues() {
    IrInstruction& in = *instruction;
    const uint32_t opcode = in.opcode();
    const uint32_t category = in.category();
    if (undefinedPhiSource(in) || opcode == OP_CALL_VALUE || in.isIndexLoadFromOutputIndex() ||
        in.isResourceIndexLoad() || opcode == OP_175 || category == 14 || category == 28) {
        for (int c = 0; c < 4; ++c) computed.value[c] = freshValue(c);
    } else if (category == 24) {
        mergeValues();
    } else if (category == 31) {
        for (int32_t& v : computed.value) v = VALUE_UNDEFINED;
    } else if (in.isLiteralDeclaration() &&
               (in.operand(0).kind == REGTYPE_C || in.operand(0).kind == REGTYPE_K ||
                in.operand(0).kind == REGTYPE_ENC)) {
        literalValues();
    } else if (plainSourceCount() == 0 || in.isDeclaration()) {
        // Declarations and instructions without sources: every component
        // a value of its own.
        for (int c = 0; c < 4; ++c)
            computed.value[c] =
                resultConstants[c] != nullptr ? resultConstants[c]->id : freshValue(c);
    } else if (in.isPhi()) {
        for (int c = 0; c < 4; ++c) {
            int32_t same = sourceValueAt(1, c);
            for (int n = 2; n <= in.srcCount && same != VALUE_NOT_SET; ++n)
                if (sourceValueAt(n, c) != same) same = VALUE_NOT_SET;
            computed.value[c] = same != VALUE_NOT_SET ? same : computedValue(c);
        }
    } else {
        computeOneOrPerComponent();
    }
}

// A merge: each written component from the first source that supplies it.
void ValueRecord::mergeValues() {
    const IrInstruction& in = *instruction;
    const int count = plainSourceCount();
    for (int c = 0; c < 4; ++c) {
        if (!writesComponent(c)) {
            computed.value[c] = VALUE_UNWRITTEN;
            continue;
        }
        computed.value[c] = VALUE_NOT_SET;
        for (int n = 1; n <= count; ++n) {
            if (selectorByte(in.operand(n).selector, static_cast<uint32_t>(c)) == 4) continue;
            uint32_t negate, absolute;
            const int32_t v = suppliedValue(n, c, &negate, &absolute);
            computed.value[c] =
                v != VALUE_NOT_SET && negate == 0 && absolute == 0 ? v : freshValue(c);
            break;
        }
        if (computed.value[c] == VALUE_NOT_SET) computed.value[c] = freshValue(c);
    }
}

// A literal declaration: each defined component the constant node of its
// bits, the first literal to use a node becoming its source.
void ValueRecord::literalValues() {
    IrInstruction& in = *instruction;
    ValueNumbering* vn = numberingOf(session);
    for (int c = 0; c < 4; ++c) {
        if (!in.isLiteralComponentDefined(c) || vn == nullptr) {
            computed.value[c] = freshValue(c);
            continue;
        }
        ConstantNode* node = vn->findOrCreateConstantNode(in.literalValue(c));
        if (node->literal == nullptr) {
            node->kind = 2;
            node->literal = &in;
            node->literalRegister = in.operand(0).reg;
            node->component = c;
            node->literalValue = in.literalValue(c);
            const ValueWalkHooks* hooks = vn->walkHooks();
            if (hooks != nullptr && hooks->literalNode != nullptr)
                hooks->literalNode(node, *session);
        }
        computed.value[c] = node->id;
    }
}

// Components written with the constants 0.0 and 1.0.
void ValueRecord::maskConstantValues() {
    const IrInstruction& in = *instruction;
    ValueNumbering* vn = numberingOf(session);
    if (in.dstCount == 0 || vn == nullptr) return;
    for (int c = 0; c < 4; ++c) {
        const uint8_t b = selectorByte(in.operand(0).selector, static_cast<uint32_t>(c));
        if (b == MASK_ZERO) computed.value[c] = vn->findOrCreateConstantNode(FLOAT_ZERO_BITS)->id;
        if (b == MASK_ONE) computed.value[c] = vn->findOrCreateConstantNode(FLOAT_ONE_BITS)->id;
    }
}

// Saturate goes when no written component needs it: each one is a constant
// that saturation was seen to leave as it was, or a value whose range
// saturation leaves as it is. (A constant known only after saturation says
// nothing about the value before it.)
void ValueRecord::dropNeedlessSaturate(const uint8_t saturateChanged[4]) {
    IrInstruction& in = *instruction;
    if (in.saturate == 0) return;
    bool needed = false;
    for (int c = 0; c < 4; ++c)
        if (in.dstCount != 0 &&
            selectorByte(in.operand(0).selector, static_cast<uint32_t>(c)) == MASK_WRITTEN &&
            (isConstantValueId(computed.value[c]) ? !saturateKeeps(c) : saturateChanged[c] != 0))
            needed = true;
    if (!needed) in.saturate = 0;
}

// The facts of the computed values, through the simplifier's fact hooks: the
// opcode's own facts, then the sign and range of each newly made node and
// their copy into the computed component, then the classes of the written
// result. A component that holds an existing value node keeps its facts.
void ValueRecord::computeFacts(uint8_t saturateChanged[4]) {
    ValueNumbering* vn = numberingOf(session);
    const ValueSimplifierHooks* hooks = vn != nullptr ? vn->simplifier() : nullptr;
    bool given[4] = {false, false, false, false};
    // A node made for a component that ended up holding another value (the
    // one value of every component) is not the component's.
    for (int c = 0; c < 4; ++c)
        if (resultNodes[c] != nullptr && computed.value[c] != resultNodes[c]->id)
            resultNodes[c] = nullptr;
    if (hooks != nullptr) {
        if (hooks->buildOpcodeFacts != nullptr) hooks->buildOpcodeFacts(this);
        for (int c = 0; c < 4; ++c) {
            ValueNode* node = resultNodes[c];
            if (node == nullptr || computed.value[c] != node->id) continue;
            if (hooks->propagateSignAndRangeClasses != nullptr)
                hooks->propagateSignAndRangeClasses(this, c, saturateChanged);
            if (hooks->copyValueNodeFacts != nullptr) hooks->copyValueNodeFacts(this, c, node);
            given[c] = true;
        }
    }
    // Components that hold a value made elsewhere (a moved value, or the one
    // value of every component) take that value's facts. The copy of a
    // node's facts depends on the node alone, so a component that holds the
    // same value as an earlier one with its node's facts shares that
    // component's set (sets never change) instead of copying the node again.
    const bool copies = hooks != nullptr && hooks->copyValueNodeFacts != nullptr;
    // Only dropNeedlessSaturate reads the saturate-changed bytes from here
    // on, and only of an instruction that saturates: without saturate they
    // are not carried over.
    const bool carrySaturate =
        instruction->saturate != 0 && (given[0] || given[1] || given[2] || given[3]);
    bool nodeFacts[4] = {given[0], given[1], given[2], given[3]};
    for (int c = 0; c < 4; ++c) {
        const int32_t v = computed.value[c];
        if (given[c] || !isValueNodeId(v) || vn == nullptr) continue;
        int from = -1;
        for (int f = 0; f < c && from < 0; ++f)
            if (nodeFacts[f] && computed.value[f] == v) from = f;
        const ValueNode* node = from < 0 ? vn->findValueNode(v) : nullptr;
        if (from < 0 && node == nullptr) continue;
        for (int f = 0; f < 4 && carrySaturate; ++f)
            if (given[f] && computed.value[f] == v) saturateChanged[c] = saturateChanged[f];
        if (!copies) continue;
        if (from >= 0)
            computed.facts[c] = computed.facts[from];
        else
            hooks->copyValueNodeFacts(this, c, node);
        nodeFacts[c] = true;
    }
    if (hooks == nullptr) return;
    if (hooks->computeResultClasses != nullptr) hooks->computeResultClasses(this);
}

void ValueRecord::computeOneOrPerComponent() {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    const uint32_t opcode = in.opcode();
    const int count = plainSourceCount();
    const bool isMove = in.category() == 21;

    // One value for every component?
    bool one = (opcodeIsScalarUnit(opcode, ctx) && !opcodeHasPropertyBit9(opcode, ctx)) ||
               opcodeReplicatesResult(opcode, ctx);
    if (!one && count > 0 && isComponentWise()) {
        bool replicating = true;
        bool single = true;
        // Once neither can hold, the remaining sources change nothing (a
        // source's record is asked for only while one value may hold).
        for (int n = 1; n <= count && n < VALUE_RECORD_SOURCE_SLOTS && (replicating || single);
             ++n) {
            if (replicating && !isReplicateSwizzle(in.operand(n).selector)) replicating = false;
            // The source's record is the same for every position; it is
            // asked for at the first position read.
            const ValueRecord* definition = nullptr;
            bool asked = false;
            int32_t seen = VALUE_NOT_SET;
            uint32_t seenNegate = 0, seenAbsolute = 0;
            bool first = true;
            for (int c = 0; c < 4 && single; ++c) {
                if (!readsComponent(n, c)) continue;
                if (!asked) {
                    definition = sourceRecord(n);
                    asked = true;
                }
                uint32_t negate, absolute;
                const int32_t v = suppliedValueFrom(definition, n, c, &negate, &absolute);
                if (v == VALUE_NOT_SET) single = false;
                if (first) {
                    seen = v;
                    seenNegate = negate;
                    seenAbsolute = absolute;
                    first = false;
                } else if (v != seen || negate != seenNegate || absolute != seenAbsolute) {
                    single = false;
                }
            }
        }
        one = replicating || single;
    }

    auto valueAt = [&](int c) {
        if (isMove || opcode == OP_179) return movedValue(1, c);
        if (const int chosen = constantSelectSource(c)) return movedValue(chosen, c);
        return computedValue(c);
    };

    if (one) {
        int first = 0;
        while (first < 4 && !writesComponent(first)) ++first;
        if (first == 4) first = 0;
        const int32_t v = valueAt(first);
        for (int c = 0; c < 4; ++c) computed.value[c] = v;
        saturateChangesNothing_ = saturateKeeps(first) ? 0xF : 0;
        return;
    }
    for (int c = 0; c < 4; ++c) computed.value[c] = writesComponent(c) ? valueAt(c) : VALUE_NOT_SET;
}

void ValueRecord::absorbPreviousValue() { absorbPrevious(true); }

void ValueRecord::absorbPrevious(bool rewrite) {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    previous.clear();
    if (!in.hasPreviousValue()) {
        for (int32_t& v : previous.value) v = VALUE_UNDEFINED;
        return;
    }
    const int p = in.srcCount;
    const ValueRecord* prior = sourceRecord(p);
    const uint32_t selector = in.operand(p).selector;
    const uint32_t opcode = in.opcode();
    const bool widens = rewrite && in.category() != 21 &&
                        ((opcodeIsScalarUnit(opcode, ctx) && !opcodeHasPropertyBit9(opcode, ctx)) ||
                         opcodeReplicatesResult(opcode, ctx)) &&
                        !isScalarUnitInstructionIfEnabled(ctx, in);
    for (int c = 0; c < 4; ++c) {
        const uint8_t sel = selectorByte(selector, static_cast<uint32_t>(c));
        if (prior != nullptr && sel < 4)
            previous.copyComponent(c, prior->result, sel);
        else
            previous.value[c] = VALUE_UNWRITTEN;
        if (!widens || writesComponent(c)) continue;
        if (c == 3 && ctx.isOptionEnabled(OPTION_SPLIT_W)) continue;
        if (computed.value[c] == VALUE_NOT_SET || computed.value[c] != previous.value[c]) continue;
        if (!limitAllows(ctx, COUNT_VALUE_REWRITE)) continue;
        // The instruction computes the value the component already holds:
        // writing it as well changes nothing.
        in.operand(0).selector =
            withSelectorByte(in.operand(0).selector, static_cast<uint32_t>(c), MASK_WRITTEN);
        countTransform(ctx.program, COUNT_VALUE_REWRITE);
    }
    if (!rewrite || in.isIndexLoadFromOutputIndex()) return;
    for (int c = 0; c < 4; ++c)
        if (!writesComponent(c)) return;
    dropPreviousValueOperand();
}

void ValueRecord::dropPreviousValueOperand() {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    const int p = in.srcCount;
    IlRegister* reg = in.operand(p).reg;
    in.removePreviousValueOperand(ctx.program != nullptr && ctx.program->keepsUseLists(), ctx);
    in.operand(p).clear();
    if (p < VALUE_RECORD_SOURCE_SLOTS) sourceDefinitions[p] = nullptr;
    if (p + 1 < VALUE_RECORD_SOURCE_SLOTS) {
        // The destination's current definition moves down with the sources.
        sourceDefinitions[p] = sourceDefinitions[p + 1];
        sourceDefinitions[p + 1] = nullptr;
    }
    if (reg != nullptr) {
        bool stillRead = false;
        for (int n = 1; n <= in.srcCount; ++n) stillRead = stillRead || in.operand(n).reg == reg;
        if (!stillRead) reg->removeUse(&in);
    }
    countTransform(ctx.program, COUNT_PREVIOUS_VALUE_DROPPED);
}

void ValueRecord::settleValues() {
    IrInstruction& in = *instruction;
    const uint32_t category = in.category();
    const bool whole =
        category == 39 || category == 40 || isAddressRegisterLoad(in) || in.opcode() == OP_327;
    for (int c = 0; c < 4; ++c) {
        if (whole || writesComponent(c))
            result.copyComponent(c, computed, c);
        else if (in.hasPreviousValue())
            result.copyComponent(c, previous, c);
        else {
            result.copyComponent(c, previous, c);
            result.value[c] = VALUE_UNWRITTEN;
        }
    }
    ValueNumbering* vn = numberingOf(session);
    for (int c = 0; c < 4; ++c)
        if (vn != nullptr && isConstantValueId(result.value[c]))
            resultConstants[c] = vn->findConstantNodeById(result.value[c]);
}

void ValueRecord::settleResult() {
    settleValues();
    setAttachedValue(*instruction, 0, this, *session);
}

void ValueRecord::resultFromFirstSource() {
    for (int c = 0; c < 4; ++c)
        result.value[c] = writesComponent(c) ? sourceValueAt(1, c) : previous.value[c];
}

void ValueRecord::numberAlone() {
    buildKey();
    computeValues();
    absorbPrevious(false);
    settleValues();
}

// Numbering ---------------------------------------------------------------------------------

bool ValueRecord::replaceBy(ValueRecord* by, IrProgram& program) {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    if ((in.flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP | INSTR_OUTPUT_WRITE)) != 0 ||
        by == nullptr || by == this)
        return false;
    Block* block = in.owner;
    IlRegister* reg = in.dstCount != 0 ? in.operand(0).reg : nullptr;
    if ((in.isPhi() || hasValueResult(in)) && reg != nullptr && block != nullptr)
        block->recordDefinition(reg, by);
    if (in.isIndexedRead() && by->instruction != nullptr)
        by->instruction->flags[1] |= INSTR2_INDEXED_READ_VALUE;
    // The IL registers forget the instruction along with the block.
    if (reg != nullptr) reg->removeDefinition(&in);
    for (int n = 1; n <= in.srcCount; ++n)
        if (IlRegister* source = in.operand(n).reg) source->removeUse(&in);
    const bool phi = in.isPhi();
    in.remove(ctx);
    countTransform(&program, COUNT_VALUE_REPLACED);
    countTransform(&program, phi ? COUNT_VALUE_REPLACED_PHI : COUNT_VALUE_REPLACED_INSTRUCTION);
    return true;
}

IrInstruction* ValueRecord::liveInstructionOf(const ValueRecord* record) const {
    if (record == nullptr || record->instruction == nullptr) return nullptr;
    IrInstruction* source = record->instruction;
    if (source->isLive()) return source;
    IlRegister* reg = source->dstCount != 0 ? source->operand(0).reg : nullptr;
    ValueRecord* top = reg != nullptr ? reg->topValue() : nullptr;
    return top != nullptr && top->instruction != nullptr && top->instruction->isLive()
               ? top->instruction
               : nullptr;
}

void ValueRecord::becomeMoveFrom(IrInstruction* source, uint32_t swizzle) {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    const int oldCount = in.srcCount;
    const bool hadPrevious = in.hasPreviousValue();
    IrInstruction* previousDefinition =
        hadPrevious && oldCount < VALUE_RECORD_SOURCE_SLOTS ? sourceDefinitions[oldCount] : nullptr;
    IrInstruction* destinationDefinition =
        oldCount + 1 < VALUE_RECORD_SOURCE_SLOTS ? sourceDefinitions[oldCount + 1] : nullptr;
    const int plain = plainSourceCount();
    const bool keepLists = ctx.program != nullptr && ctx.program->keepsUseLists();
    for (int n = 1; n <= plain; ++n) {
        if (IlRegister* reg = in.operand(n).reg) {
            bool readElsewhere = false;
            for (int m = 1; m <= in.srcCount; ++m)
                readElsewhere = readElsewhere || (m != n && in.operand(m).reg == reg);
            if (!readElsewhere) reg->removeUse(&in);
        }
        if (keepLists) in.setOperandDefinition(n, nullptr, true, ctx);
    }
    in.changeOpcode(OP_MOV, ctx);
    IrOperand& operand = in.operand(1);
    operand.clear();
    IlRegister* reg = source->dstCount != 0 ? source->operand(0).reg : nullptr;
    operand.reg = reg;
    operand.kind = source->operand(0).kind;
    operand.number = source->operand(0).number;
    operand.selector = swizzle;
    operand.modifiers = 0;
    in.setOperandDefinition(1, source, keepLists, ctx);
    if (reg != nullptr) reg->addUse(1 + 1, &in);
    in.saturate = 0;
    in.outputShift = 0;
    std::memset(sourceDefinitions, 0, sizeof sourceDefinitions);
    sourceDefinitions[1] = source;
    int next = 2;
    if (hadPrevious) sourceDefinitions[next++] = previousDefinition;
    if (next < VALUE_RECORD_SOURCE_SLOTS) sourceDefinitions[next] = destinationDefinition;
    countTransform(ctx.program, COUNT_VALUE_REWRITE);
    refresh();
}

// The move just made is propagated when its source register still holds
// the value it reads in this block.
bool ValueRecord::propagateNewMove(IrProgram& program) {
    IrInstruction& in = *instruction;
    ValueNumbering* vn = numberingOf(session);
    const ValueWalkHooks* hooks = vn != nullptr ? vn->walkHooks() : nullptr;
    if (hooks == nullptr || hooks->propagateMove == nullptr || in.owner == nullptr) return false;
    IlRegister* reg = in.operand(1).reg;
    if (reg != nullptr) {
        ValueRecord* current = reg->currentValue(in.owner, *session);
        if (current == nullptr || current->instruction != sourceDefinitions[1]) return false;
    }
    return hooks->propagateMove(program, &in, in.owner, *session);
}

// Numbering one instruction, in phases: the splits that change it before it
// is keyed (splitBeforeKeying), its key, the simplifier's rules
// (simplifyBeforeLookup), the computation lookup or the values computed
// afresh (lookUpComputation), the result settled, then the result lookup
// (a record with the same values replaces this one), the cover lookup and
// the value rewrites (this instruction becomes a move from a record that
// holds its values), and the insertion of the record under its result.
bool ValueRecord::findEquivalentOrInsert(IrProgram& program, int32_t high, int32_t low,
                                         ValueRecord** survivor) {
    ValueNumbering* vn = numberingOf(session);
    if (survivor != nullptr) *survivor = this;
    scopeHigh = high;
    scopeLow = low;

    splitBeforeKeying();
    computeReadComponents();
    buildKey();
    orderCommutativeSources();
    if (!instruction->isPhi() && simplifyBeforeLookup(program)) return true;
    orderCommutativeSources();

    ValueRecord* computation = lookUpComputation(high, low);
    IrInstruction& in = *instruction;
    const bool fileComputation =
        computation == nullptr && vn != nullptr && hasValueResult(in) && !undefinedPhiSource(in);
    absorbPreviousValue();
    settleResult();
    // A record whose values were computed afresh (of an instruction with a
    // value result and no undefined phi source) is filed under its
    // computation once it is known to stay: a record replaced by an equal
    // one below is dead, and a computation lookup never takes a dead
    // record, so its entry would only lengthen a chain and hold the record
    // (which the walk could otherwise reuse). Nothing between here and the
    // filing looks computations up, so every later lookup meets the same
    // entries as if it had been filed at once.
    auto keep = [&] {
        if (fileComputation) vn->insert(VALUE_TABLE_COMPUTATION, high, this);
        return false;
    };

    const uint32_t kind = in.dstCount != 0 ? in.operand(0).kind : REGISTER_TYPE_NONE;
    if (hasValueResult(in) && !in.hasRegisterResult() &&
        (kind == REGTYPE_CF_INDEX || kind == REGTYPE_AR))
        return replaceBySpecialResult(program, survivor) || keep();
    if (vn == nullptr || !writesAnyComponent()) return keep();

    if (ValueRecord* equal = vn->findResult(this, high, low)) {
        if (!replaceBy(equal, program)) return keep();
        if (survivor != nullptr) *survivor = equal;
        if (equal->instruction->category() != 21) equal->instruction->addUse(program);
        return true;
    }
    keep();
    const bool movable = in.category() != 21 && !isExport(in) && !in.isIndexLoadFromOutputIndex();
    if (movable) {
        bool rewritten = false;
        if (session->isOptionEnabled(OPTION_COVER_LOOKUP) &&
            becomeMoveFromCover(program, high, low, &rewritten))
            return true;
        if (!rewritten && rewriteAsMoveOfEqualValues(program, computation, high, low)) return true;
    }
    if (!isExport(in)) vn->insert(VALUE_TABLE_RESULT, high, this);
    return false;
}

// Splitting w off a vector result (option 60) and expanding dot products
// (option 18) change the instruction before it is keyed.
void ValueRecord::splitBeforeKeying() {
    IrContext& ctx = *session;
    ValueNumbering* vn = numberingOf(session);
    const ValueWalkHooks* hooks = vn != nullptr ? vn->walkHooks() : nullptr;
    if (hooks == nullptr || instruction->isPhi()) return;
    if (ctx.isOptionEnabled(OPTION_VALUE_REWRITES) && ctx.isOptionEnabled(OPTION_SPLIT_W) &&
        hooks->splitW != nullptr && isVectorAluInstruction(ctx, *instruction) &&
        writesComponent(3) && (writesComponent(0) || writesComponent(1) || writesComponent(2)))
        hooks->splitW(this, ctx);
    if (ctx.isOptionEnabled(OPTION_EXPAND_DOT_PRODUCTS) && hooks->expandDotProduct != nullptr)
        hooks->expandDotProduct(this, ctx);
}

// The simplifier's rules, then move propagation of a rewritten move and the
// removal of a write nothing reads; true when the instruction went.
bool ValueRecord::simplifyBeforeLookup(IrProgram& program) {
    ValueNumbering* vn = numberingOf(session);
    const ValueWalkHooks* hooks = vn != nullptr ? vn->walkHooks() : nullptr;
    if (simplify() && hooks != nullptr && hooks->propagateMove != nullptr &&
        instruction->owner != nullptr &&
        hooks->propagateMove(program, instruction, instruction->owner, *session))
        return true;
    return removeDeadWrite(program);
}

// The record that already computes the same thing, whose values this one
// takes; or none, and the values are computed (findEquivalentOrInsert files
// the record under its computation if it stays). Answers the record found.
//
// The key leaves out the write mask, so the record found may have computed
// other components than this one writes (the two halves of a gradient
// fetch pair, a fetch split by components): it serves only when it holds a
// value for every component written here. Taking an unset value would make
// this record's result equal to any other's with the same gap.
ValueRecord* ValueRecord::lookUpComputation(int32_t high, int32_t low) {
    ValueNumbering* vn = numberingOf(session);
    IrInstruction& in = *instruction;
    const bool valueResult = hasValueResult(in) && !undefinedPhiSource(in);
    ValueRecord* computation = nullptr;
    if (valueResult && vn != nullptr) computation = vn->findComputation(this, high, low);
    if (computation != nullptr)
        for (int c = 0; c < 4; ++c)
            if (writesComponent(c) && computation->computed.value[c] == VALUE_NOT_SET) {
                computation = nullptr;
                break;
            }
    if (computation != nullptr) {
        for (int c = 0; c < 4; ++c) computed.copyComponent(c, computation->computed, c);
        return computation;
    }
    const uint8_t saturate = in.saturate;
    computeValues();
    if (in.saturate != saturate) refresh();
    return nullptr;
}

// A result in a control-flow index or address register: the register's
// current record replaces this one when their results are equal.
bool ValueRecord::replaceBySpecialResult(IrProgram& program, ValueRecord** survivor) {
    IlRegister* reg = instruction->operand(0).reg;
    ValueRecord* top = reg != nullptr ? reg->topValue() : nullptr;
    if (top == nullptr || top == this || top->instruction == nullptr ||
        !top->instruction->isLive() || !ValueNumbering::resultEqual(top, this) ||
        !replaceBy(top, program))
        return false;
    if (survivor != nullptr) *survivor = top;
    return true;
}

// Cover lookup: another record holds every written value somewhere, and
// the instruction becomes a move from it with the swizzle that picks them
// (*rewritten); a record no cover serves is filed as a cover itself. True
// when the new move was propagated away.
bool ValueRecord::becomeMoveFromCover(IrProgram& program, int32_t high, int32_t low,
                                      bool* rewritten) {
    ValueNumbering* vn = numberingOf(session);
    ValueRecord* cover = vn->findCover(this, high, low);
    IrInstruction* source = liveInstructionOf(cover);
    if (source != nullptr && limitAllows(*session, COUNT_VALUE_REWRITE)) {
        uint32_t swizzle = SWIZZLE_NONE;
        for (int c = 0; c < 4; ++c) {
            if (!writesComponent(c)) continue;
            for (int k = 0; k < 4; ++k)
                if (cover->result.value[k] == result.value[c]) {
                    swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(c),
                                               static_cast<uint8_t>(k));
                    break;
                }
        }
        becomeMoveFrom(source, swizzle);
        *rewritten = true;
        return propagateNewMove(program);
    }
    if (cover == nullptr && instruction->hasRegisterResult())
        vn->insert(VALUE_TABLE_COVER, high, this);
    return false;
}

// The value rewrite: the instruction becomes a plain move from the record
// that computes the same thing and writes every component this one does,
// or else from a record whose result holds the written values (unwritten
// components may hold anything). True when the new move was propagated
// away.
bool ValueRecord::rewriteAsMoveOfEqualValues(IrProgram& program, ValueRecord* computation,
                                             int32_t high, int32_t low) {
    if (!session->isOptionEnabled(OPTION_VALUE_REWRITES) ||
        !limitAllows(*session, COUNT_VALUE_REWRITE))
        return false;
    IrInstruction* source = nullptr;
    if (computation != nullptr && computation->instruction != nullptr &&
        computation->instruction->isLive() && coversWrittenComponents(*computation->instruction))
        source = computation->instruction;
    // With every component written the probe would be this record's own
    // result, which the result lookup just before found nowhere (the
    // table has not changed since): only a partial write can find more.
    const bool partial =
        !(writesComponent(0) && writesComponent(1) && writesComponent(2) && writesComponent(3));
    if (source == nullptr && partial) {
        // The probe is only looked up, never kept, so it lives on the
        // stack; the result lookup (resultHash, resultEqual) reads its
        // result values and key words alone, so only those, the instruction
        // and the session are filled: clearing the whole record would cost
        // more than the lookup.
        ValueRecord probe;
        std::memset(static_cast<void*>(&probe.key), 0, sizeof probe.key);
        probe.result = result;
        probe.instruction = instruction;
        probe.session = session;
        probe.key.destKind = key.destKind;
        probe.key.destNumber = key.destNumber;
        probe.key.identity = key.identity;
        for (int c = 0; c < 4; ++c)
            if (!writesComponent(c)) probe.result.value[c] = VALUE_ANY;
        source = liveInstructionOf(numberingOf(session)->findResult(&probe, high, low));
    }
    if (source == nullptr) return false;
    becomeMoveFrom(source, SWIZZLE_IDENTITY);
    return propagateNewMove(program);
}

bool ValueRecord::coversWrittenComponents(const IrInstruction& other) const {
    for (int c = 0; c < 4; ++c) {
        if (!writesComponent(c)) continue;
        if (other.dstCount == 0 ||
            selectorByte(other.operand(0).selector, static_cast<uint32_t>(c)) != MASK_WRITTEN)
            return false;
    }
    return true;
}

bool ValueRecord::removeDeadWrite(IrProgram& program) {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    bool dead = in.opcode() == OP_116 && in.operand(0).selector == WRITE_MASK_NONE;
    if (!dead && (in.flags[0] & INSTR_OUTPUT_WRITE) != 0 && in.operand(0).kind == REGTYPE_SMB) {
        ValueNumbering* vn = numberingOf(session);
        dead = vn != nullptr && !vn->indexedReadMet() && !vn->programHasIndexedRead(program);
        if (dead && program.shaderKind != SHADER_KIND_GEOMETRY)
            program.removeOutputInstruction(&in);
    }
    if (!dead) return false;
    for (int n = 1; n <= in.srcCount; ++n)
        if (IlRegister* source = in.operand(n).reg) source->removeUse(&in);
    if (in.dstCount != 0 && in.operand(0).reg != nullptr) in.operand(0).reg->removeDefinition(&in);
    in.remove(ctx);
    countTransform(&program, COUNT_DEAD_WRITE_REMOVED);
    return true;
}

bool ValueRecord::simplify() {
    IrContext& ctx = *session;
    if (!ctx.isOptionEnabled(OPTION_VALUE_REWRITES)) return false;
    ValueNumbering* vn = numberingOf(session);
    const ValueSimplifierHooks* hooks = vn != nullptr ? vn->simplifier() : nullptr;
    // An instruction without sources (a declaration) gives the rules about
    // sources nothing to look at: each of them reads only the sources, their
    // swizzles and the previous value, and answers "no change" at once. Only
    // the per-instruction step, which also reads the mask and runs the
    // opcode's own rules, can change such an instruction.
    const bool sourceless = instruction->srcCount == 0 && !instruction->hasPreviousValue();
    if (hooks != nullptr) {
        if (!sourceless) {
            if (hooks->resolveIndexedSources != nullptr && hooks->resolveIndexedSources(this, ctx))
                refresh();
            // Keeps the record current itself (each swizzle it changes is
            // followed by a refresh that the next source's decision reads).
            if (hooks->simplifySourceSwizzles != nullptr) hooks->simplifySourceSwizzles(this, ctx);
            if (hooks->insertSourceCopies != nullptr) hooks->insertSourceCopies(this, ctx);
        }
        if (hooks->simplifyInstruction != nullptr)
            for (int step = 0; step < SIMPLIFIER_STEPS && hooks->simplifyInstruction(this, ctx);
                 ++step) {}
        if (!sourceless) {
            // Keeps the record current itself: its rewrites leave the key's
            // source values as they are.
            if (hooks->simplifyMove != nullptr) hooks->simplifyMove(this, ctx);
            if (hooks->moveConstantsToLiteral != nullptr &&
                hooks->moveConstantsToLiteral(this, ctx))
                refresh();
            // Keeps the record current itself, as the swizzle rule does.
            if (hooks->simplifyConstantOperands != nullptr)
                hooks->simplifyConstantOperands(this, ctx);
        }
    }
    if (!instruction->attachedValues.any()) instruction->attachedValues.own = this;
    return true;
}

bool ValueRecord::reduceFetchCoordinate() {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    const uint32_t reduced = reducedFetchOpcode(in.opcode());
    if (ctx.target == nullptr || !ctx.target->supportsOpcode(reduced)) return false;
    const int32_t w = sourceValueAt(1, 3);
    ValueNumbering* vn = numberingOf(session);
    if (vn == nullptr || !isConstantValueId(w)) return false;
    const uint32_t bits = vn->constantBits(w);
    if (bits != 0x00000000u && bits != SIGN_BIT) return false;
    uint32_t selector = in.operand(1).selector;
    if (reducedFetchKeepsThirdCoordinate(*in.descriptor)) {
        selector = withSelectorByte(selector, 3, selectorByte(selector, 2));
        selector = withSelectorByte(selector, 2, SWIZZLE_UNUSED);
    } else {
        selector = withSelectorByte(selector, 3, SWIZZLE_UNUSED);
    }
    in.operand(1).selector = selector;
    in.changeOpcode(reduced, ctx);
    countTransform(ctx.program, COUNT_FETCH_COORDINATE_REDUCED);
    refresh();
    return true;
}

// Attached values --------------------------------------------------------------------------

ValueRecord* attachedValue(const IrInstruction& instruction, uint32_t n) {
    if (n == 0) return instruction.attachedValues.own;
    const IrPtrVector* incoming = instruction.attachedValues.incoming;
    return incoming != nullptr && n < incoming->size() ? incoming->get<ValueRecord>(n) : nullptr;
}

void setAttachedValue(IrInstruction& instruction, uint32_t n, ValueRecord* record, IrContext& ctx) {
    AttachedValues& values = instruction.attachedValues;
    if (n == 0) {
        values.own = record;
        return;
    }
    if (record != nullptr) record->held = 1;
    if (values.incoming == nullptr) values.incoming = newIncomingValues(instruction, ctx);
    while (values.incoming->size() <= n) values.incoming->push(nullptr);
    values.incoming->set(n, record);
}

int32_t attachedValueId(const IrInstruction& instruction, uint32_t n, int c) {
    const ValueRecord* record = attachedValue(instruction, n);
    return record != nullptr && c >= 0 && c < 4 ? record->result.value[c] : VALUE_NOT_SET;
}

ValueRecord* ownRecord(IrInstruction& instruction, IrContext& ctx) {
    if (ValueRecord* own = attachedValue(instruction, 0)) return own;
    return ValueRecord::forDefinition(&instruction, ctx);
}

// Shared predicates ----------------------------------------------------------------------------

bool isUnmodifiedSource(const IrInstruction& instruction, int n) {
    return instruction.saturate == 0 && instruction.outputShift == 0 &&
           !instruction.operand(n).negated() && !instruction.operand(n).absolute();
}

uint32_t gradientFreeFetchOpcode(uint32_t opcode) {
    switch (opcode) {
        case OP_283: return OP_277;
        case OP_298: return OP_296;
        case OP_304: return OP_301;
        default: return OP_SAMPLE_102;
    }
}

bool hasValueResult(const IrInstruction& instruction) {
    if (instruction.hasRegisterResult()) return true;
    const uint32_t kind = instruction.operand(0).kind;
    return instruction.dstCount != 0 && (kind == REGTYPE_CF_INDEX || kind == REGTYPE_AR);
}

bool isAddressRegisterLoad(const IrInstruction& instruction) {
    return instruction.category() == 27 && instruction.dstCount != 0 &&
           instruction.operand(0).kind == REGTYPE_AR;
}

bool isExport(const IrInstruction& instruction) {
    return instruction.category() == 18 || instruction.category() == 14;
}

}  // namespace zel
