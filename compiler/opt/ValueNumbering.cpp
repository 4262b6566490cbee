// Value numbering state: node tables, node creation and the scoped table.
//
// Every table keeps each entry's hash beside it: a lookup compares a
// stored record with the probe only when the two hashes (and, in the
// scoped table, the kinds) are equal, and then the equality below decides.
// Which records meet therefore depends on the hash and equality functions
// and the levels alone, never on the bucket count or on how far a table
// has grown. Lookups take the innermost level's newest equal entry.
#include "compiler/opt/ValueNumbering.h"

#include <bit>
#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/IoPacking.h"

namespace zel {

namespace {

// The two hashed node tables start small and grow with their entries (which
// entries meet depends on hash and equality only, not on the bucket count).
// The table of shared value nodes starts with a bucket for every second
// instruction made so far (at least this many): a program shares about one
// node for every two of its instructions, so a large one fills it without
// the three or four doublings (each moving every entry) it took from the
// smallest size, and a small one keeps the smallest.
constexpr uint32_t NODE_TABLE_BUCKETS = 64;
// The scoped table starts with a bucket for each instruction made so far
// (at least this many) and doubles whenever it holds more entries than
// buckets.
constexpr uint32_t SCOPED_TABLE_BUCKETS = 64;

// FNV-1a, one 32-bit word at a time.
constexpr uint32_t FNV_OFFSET = 2166136261u;
constexpr uint32_t FNV_PRIME = 16777619u;
uint32_t hashWord(uint32_t hash, uint32_t word) { return (hash ^ word) * FNV_PRIME; }

// The word a constant node is filed under in the table by bits: its bits
// times 37, mixed. The table picks a bucket by the low bits of that word,
// and the patterns a shader uses most (0.0, 1.0, 0.5, 2.0 and the like)
// have their low twenty bits or more clear, which multiplying by 37 keeps
// clear: unmixed, they would all share the first bucket.
uint32_t constantTableHash(uint32_t bits) {
    uint32_t h = bits * 37u;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    return h;
}

// |v| as an unsigned word (no overflow for INT32_MIN).
uint32_t magnitude(int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

bool isLiveRecord(const ValueRecord* record) {
    return record != nullptr && record->instruction != nullptr && record->instruction->isLive();
}

// The bucket of a hash of one kind: the low bits of a mix of both, so
// that doubling the table splits each chain into two, keeping its order.
uint32_t bucketKey(uint32_t hash, uint32_t kind) {
    uint32_t h = hash ^ (kind * 0x9E3779B9u);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    return h;
}

}  // namespace

// One record filed in the scoped table, in its chain (newest first).
struct ValueNumbering::Entry {
    Entry* next;
    ValueRecord* record;
    BlockScope* scope;  // the scope of the block it was filed for
    uint32_t hash;
    uint32_t kind;
};

// The entries of one block: what a block's own tables were. The block
// keeps its scope while the walk may enter it again; dropping the block
// gives it a fresh scope the next time, while levels that have the old one
// open still see its entries. A block may be open at more than one level
// at once (a subroutine body walked again from a call inside it): `level`
// is the innermost, `outer` the others, lowest first (made when needed).
struct ValueNumbering::BlockScope {
    Block* block;
    int32_t level;  // -1 while not open
    IrPtrVector* outer;
};

ValueNumbering* ValueNumbering::start(IrContext& ctx, const ValueSimplifierHooks* simplifier,
                                      const ValueWalkHooks* walk) {
    ValueNumbering* vn = ctx.make<ValueNumbering>(IR_POOL_PASS);
    vn->ctx_ = &ctx;
    vn->simplifier_ = simplifier;
    vn->walk_ = walk;
    vn->constantsByBits_ = IrHashSet::create(ctx, NODE_TABLE_BUCKETS, IR_POOL_PASS);
    vn->firstValueId_ = ctx.valueNodeCounter + 1;
    vn->firstConstantId_ = ctx.constantNodeCounter - 1;
    vn->idsInPlace_ = true;
    vn->factsFiled_ = false;
    vn->factWalkConstantsMade_ = false;
    std::memset(vn->factHashBits_, 0, sizeof vn->factHashBits_);
    uint32_t nodeBuckets = NODE_TABLE_BUCKETS;
    while (nodeBuckets < static_cast<uint32_t>(ctx.instructionCounter) / 2 &&
           nodeBuckets < (1u << 20))
        nodeBuckets *= 2;
    vn->nodesByComputation_ = IrHashSet::create(ctx, nodeBuckets, IR_POOL_PASS);
    // Programs file up to about two shared nodes for every three
    // instructions (the largest vertex program 0.61, smaller ones a quarter
    // or less): the entries start with room for three in four.
    vn->nodesByComputation_->reserveEntries(static_cast<uint32_t>(ctx.instructionCounter) / 4 * 3);
    vn->constantProbe_ = ctx.make<ConstantNode>(IR_POOL_PASS);
    vn->valueProbe_ = ctx.make<ValueNode>(IR_POOL_PASS);
    // Programs make one to one and a half value nodes per instruction: the
    // list of nodes starts with room for a quarter more than one each, so
    // that a large program's list does not double several times over (each
    // doubling leaves the earlier storage unused in the pool).
    const auto instructions = static_cast<uint32_t>(ctx.instructionCounter);
    vn->valueNodes_ = IrPtrVector::create(
        ctx, IR_POOL_PASS,
        static_cast<uint32_t>(FIXED_VALUE_NODES) + instructions + instructions / 4);
    vn->constantNodes_ = IrPtrVector::create(ctx, IR_POOL_PASS);
    uint32_t buckets = SCOPED_TABLE_BUCKETS;
    while (buckets < static_cast<uint32_t>(ctx.instructionCounter) && buckets < (1u << 20))
        buckets *= 2;
    vn->bucketMask_ = buckets - 1;
    vn->buckets_ = static_cast<Entry**>(ctx.alloc(IR_POOL_PASS, sizeof(Entry*) * buckets));
    std::memset(vn->buckets_, 0, sizeof(Entry*) * buckets);
    vn->entryCount_ = 0;
    vn->levelScopes_ = IrPtrVector::create(ctx, IR_POOL_PASS);
    vn->blockScopes_ = IrPtrVector::create(ctx, IR_POOL_PASS);
    vn->level_ = -1;
    vn->indexedReadMet_ = false;
    vn->programHasIndexedRead_ = -1;
    ctx.valueNumbering = vn;
    // The three fixed values: undefined, unwritten, any.
    for (int32_t id = VALUE_UNDEFINED; id <= VALUE_ANY; ++id) {
        ValueNode* node = ctx.make<ValueNode>(IR_POOL_PASS);
        node->id = id;
        node->component = -1;
        node->sourceComponent = NO_SOURCE_COMPONENT;
        vn->valueNodes_->push(node);
    }
    return vn;
}

void ValueNumbering::finish() {
    while (level_ >= 0) popScope();
    // Output-register packing, on a target that asks for it: every export
    // that kept its value record is recorded, then packed.
    IrProgram* program = ctx_->program;
    if (program != nullptr && ctx_->target != nullptr && ctx_->target->packsOutputRegisters()) {
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();) {
                IrInstruction* next = IrInstruction::fromNode(in->next);
                if (in->isLive() && isPackableExport(*in))
                    if (ValueRecord* record = attachedValue(*in, 0))
                        recordExportForPacking(*program, *ctx_, *record);
                in = next;
            }
        packOutputsAfterNumbering(*program, *ctx_);
    }
    // Branch facts live in the pass pool: no block keeps any past the run.
    if (ctx_->program != nullptr)
        for (Block* b = ctx_->program->firstBlock(); b != nullptr; b = ctx_->program->nextBlock(b))
            b->branchFacts = nullptr;
    if (ctx_->valueNumbering == this) ctx_->valueNumbering = nullptr;
}

void resetValueCounters(IrContext& ctx) {
    const IrContext fresh;
    ctx.valueNodeCounter = fresh.valueNodeCounter;
    ctx.constantNodeCounter = fresh.constantNodeCounter;
}

// Nodes ---------------------------------------------------------------------------

ConstantNode* ValueNumbering::findOrCreateConstantNode(uint32_t bits) {
    constantProbe_->bits = bits;
    const ConstantNode* probe = constantProbe_;
    const uint32_t hash = constantTableHash(bits);
    void* found = constantsByBits_->findLatest(hash, [probe](void* element) {
        return static_cast<const ConstantNode*>(element)->bits == probe->bits;
    });
    if (found != nullptr) return static_cast<ConstantNode*>(found);
    if (ctx_->constantNodeCounter <= INT32_MIN + 1)
        ctx_->fail(IR_ERROR_OUT_OF_MEMORY, "constant value ids used up");
    ConstantNode* node = ctx_->make<ConstantNode>(IR_POOL_PASS);
    node->bits = bits;
    node->id = --ctx_->constantNodeCounter;
    node->component = NO_SOURCE_COMPONENT;
    node->literalValue = CONSTANT_BITS_UNKNOWN;
    if (static_cast<int64_t>(firstConstantId_) - node->id != constantNodes_->size())
        idsInPlace_ = false;
    constantNodes_->push(node);
    constantsByBits_->insert(hash, node);
    return node;
}

const int32_t* ValueNumbering::factWalkConstants() {
    if (!factWalkConstantsMade_) {
        for (int k = 0; k < FACT_WALK_CONSTANTS; ++k)
            factWalkConstants_[k] = findOrCreateConstantNode(FACT_WALK_CONSTANT_BITS[k])->id;
        factWalkConstantsMade_ = true;
    }
    return factWalkConstants_;
}

// Ids are handed out one after the other, so a node is found by its place
// in the list of nodes. When a counter was reset while numbering ran, an
// id may name several nodes: the newest one counts.
ConstantNode* ValueNumbering::findConstantNodeById(int32_t id) const {
    const int64_t place = static_cast<int64_t>(firstConstantId_) - id;
    if (idsInPlace_) {
        if (place < 0 || place >= static_cast<int64_t>(constantNodes_->size())) return nullptr;
        auto* node = constantNodes_->get<ConstantNode>(static_cast<uint32_t>(place));
        return node->id == id ? node : nullptr;
    }
    for (uint32_t i = constantNodes_->size(); i-- > 0;) {
        auto* node = constantNodes_->get<ConstantNode>(i);
        if (node->id == id) return node;
    }
    return nullptr;
}

uint32_t ValueNumbering::constantBits(int32_t id) const {
    const ConstantNode* node = isConstantValueId(id) ? findConstantNodeById(id) : nullptr;
    return node != nullptr ? node->bits : CONSTANT_BITS_UNKNOWN;
}

ValueNode* ValueNumbering::findValueNodeSlowly(int32_t id) const {
    if (id == 0) return nullptr;
    const int64_t place = id >= VALUE_UNDEFINED && id <= VALUE_ANY
                              ? id - VALUE_UNDEFINED
                              : static_cast<int64_t>(id) - firstValueId_ + FIXED_VALUE_NODES;
    if (idsInPlace_) {
        // Ids between the fixed ones and the first one made here name nothing.
        if (place < 0 || place >= static_cast<int64_t>(valueNodes_->size())) return nullptr;
        auto* node = valueNodes_->get<ValueNode>(static_cast<uint32_t>(place));
        return node->id == id ? node : nullptr;
    }
    for (uint32_t i = valueNodes_->size(); i-- > 0;) {
        auto* node = valueNodes_->get<ValueNode>(i);
        if (node->id == id) return node;
    }
    return nullptr;
}

ValueNode* ValueNumbering::newValueNode(ValueRecord* record, int component) {
    if (ctx_->valueNodeCounter >= INT32_MAX - 1)
        ctx_->fail(IR_ERROR_OUT_OF_MEMORY, "value ids used up");
    ValueNode* node = ctx_->make<ValueNode>(IR_POOL_PASS);
    node->id = ++ctx_->valueNodeCounter;
    node->record = record;
    if (record != nullptr) record->held = 1;
    node->component = component;
    node->sourceComponent = NO_SOURCE_COMPONENT;
    if (static_cast<int64_t>(node->id) - firstValueId_ + FIXED_VALUE_NODES != valueNodes_->size())
        idsInPlace_ = false;
    valueNodes_->push(node);
    return node;
}

namespace {

// Two nodes stand for the same value when their records compute the same
// thing in the nodes' components: same opcode, saturate, output shift,
// instruction words (identity, per-channel words, resource record), for
// phis the same block, and per source the same value, companion and
// modifiers at the node's own component.
bool sameComputation(const ValueNode* a, const ValueNode* b) {
    const ValueRecord* ra = a->record;
    const ValueRecord* rb = b->record;
    if (ra == nullptr || rb == nullptr || a->component < 0 || b->component < 0) return false;
    const ValueKey& ka = ra->key;
    const ValueKey& kb = rb->key;
    if (ka.opcode != kb.opcode || ka.saturate != kb.saturate || ka.outputShift != kb.outputShift ||
        ka.identity != kb.identity ||
        (ka.extra != kb.extra && (ka.extra == nullptr || kb.extra == nullptr ||
                                  std::memcmp(ka.extra, kb.extra, sizeof(ValueKeyWords)) != 0)))
        return false;
    if (ra->instruction == nullptr || rb->instruction == nullptr) return false;
    if (ra->instruction->isPhi() && ra->instruction->owner != rb->instruction->owner) return false;
    const int ca = a->component;
    const int cb = b->component;
    for (int n = 1; n <= ValueKey::SOURCES; ++n) {
        if (ka.sourceValue(n, ca) != kb.sourceValue(n, cb) || ka.companion(n) != kb.companion(n) ||
            ka.negate(n, ca) != kb.negate(n, cb) || ka.absolute(n, ca) != kb.absolute(n, cb))
            return false;
    }
    return true;
}

}  // namespace

ValueNode* ValueNumbering::createValueNode(ValueRecord* record, int component) {
    const bool shared = record != nullptr && record->sharesValueNodes();
    // A node not found is filed under the hash it was looked up by.
    uint32_t hash = 0;
    if (shared) {
        hash = valueNodeHash(record, component);
        valueProbe_->record = record;
        valueProbe_->component = component;
        const ValueNode* probe = valueProbe_;
        void* found = nodesByComputation_->findLatest(hash, [probe](void* element) {
            return sameComputation(static_cast<const ValueNode*>(element), probe);
        });
        valueProbe_->record = nullptr;
        if (found != nullptr) return static_cast<ValueNode*>(found);
    }
    ValueNode* node = newValueNode(record, component);
    if (shared) nodesByComputation_->insert(hash, node);
    return node;
}

ValueNode* ValueNumbering::findOrCreateValueNode(ValueRecord* record, int component) {
    if (record != nullptr && record->resultNodes[component] != nullptr)
        return record->resultNodes[component];
    ValueNode* node = createValueNode(record, component);
    if (record != nullptr) record->resultNodes[component] = node;
    return node;
}

// Scopes ------------------------------------------------------------------------------

void ValueNumbering::file(ValueTableKind kind, uint32_t hash, BlockScope* scope,
                          ValueRecord* record) {
    if (kind == VALUE_TABLE_FACT) {
        factsFiled_ = true;
        factHashBits_[(hash >> 6) & 3] |= uint64_t{1} << (hash & 63);
    }
    Entry* entry = ctx_->make<Entry>(IR_POOL_PASS);
    entry->record = record;
    record->held = 1;
    entry->scope = scope;
    entry->hash = hash;
    entry->kind = static_cast<uint32_t>(kind);
    Entry*& head = buckets_[bucketKey(hash, entry->kind) & bucketMask_];
    entry->next = head;
    head = entry;
    if (++entryCount_ > bucketMask_) grow();
}

// Doubles the buckets. Each chain splits into two, each in the order it
// had (newest first).
void ValueNumbering::grow() {
    const uint32_t count = (bucketMask_ + 1) * 2;
    auto** buckets = static_cast<Entry**>(ctx_->alloc(IR_POOL_PASS, sizeof(Entry*) * count));
    std::memset(buckets, 0, sizeof(Entry*) * count);
    for (uint32_t b = 0; b <= bucketMask_; ++b) {
        Entry** tails[2] = {&buckets[b], &buckets[b + bucketMask_ + 1]};
        for (Entry* e = buckets_[b]; e != nullptr;) {
            Entry* next = e->next;
            Entry**& tail = tails[(bucketKey(e->hash, e->kind) & (count - 1)) > bucketMask_];
            e->next = nullptr;
            *tail = e;
            tail = &e->next;
            e = next;
        }
    }
    buckets_ = buckets;
    bucketMask_ = count - 1;
}

ValueNumbering::BlockScope* ValueNumbering::scopeAt(int32_t level) const {
    return levelScopes_->get<BlockScope>(static_cast<uint32_t>(level));
}

int32_t ValueNumbering::pushScope(Block* block) {
    const uint32_t slot = static_cast<uint32_t>(block->id);
    while (blockScopes_->size() <= slot) blockScopes_->push(nullptr);
    auto* scope = blockScopes_->get<BlockScope>(slot);
    const bool fresh = scope == nullptr;
    if (fresh) {
        scope = ctx_->make<BlockScope>(IR_POOL_PASS);
        scope->block = block;
        scope->level = -1;
        blockScopes_->set(slot, scope);
    }
    ++level_;
    if (scope->level >= 0) {
        if (scope->outer == nullptr) scope->outer = IrPtrVector::create(*ctx_, IR_POOL_PASS);
        scope->outer->pushWord(static_cast<uint32_t>(scope->level));
    }
    scope->level = level_;
    levelScopes_->push(scope);
    if (fresh) {
        // The block's branch facts become facts of its scope.
        if (IrPtrVector* facts = block->branchFacts)
            for (uint32_t i = 0; i < facts->size(); ++i)
                if (ValueRecord* fact = facts->get<ValueRecord>(i))
                    file(VALUE_TABLE_FACT, factHash(fact), scope, fact);
        block->branchFacts = nullptr;
    }
    return level_;
}

void ValueNumbering::popScope() {
    if (level_ < 0) return;
    BlockScope* scope = scopeAt(level_);
    scope->level = -1;
    if (IrPtrVector* outer = scope->outer; outer != nullptr && !outer->empty()) {
        scope->level = static_cast<int32_t>(outer->wordAt(outer->size() - 1));
        outer->popBack();
    }
    levelScopes_->popBack();
    --level_;
}

void ValueNumbering::dropScope() {
    if (level_ < 0) return;
    BlockScope* scope = scopeAt(level_);
    const uint32_t slot = static_cast<uint32_t>(scope->block->id);
    if (slot < blockScopes_->size() && blockScopes_->get<BlockScope>(slot) == scope)
        blockScopes_->set(slot, nullptr);
    popScope();
}

Block* ValueNumbering::blockAt(int32_t level) const {
    return level >= 0 && level <= level_ ? scopeAt(level)->block : nullptr;
}

void ValueNumbering::insert(ValueTableKind kind, int32_t level, ValueRecord* record) {
    if (level < 0 || level > level_) return;
    uint32_t hash = 0;
    switch (kind) {
        case VALUE_TABLE_COMPUTATION: hash = record->computationHashOf(); break;
        case VALUE_TABLE_RESULT: hash = resultHash(record); break;
        case VALUE_TABLE_COVER: hash = coverHash(record); break;
        default: hash = factHash(record); break;
    }
    file(kind, hash, scopeAt(level), record);
}

// The innermost level at most `high` at which the scope is open; -1 when
// none.
int32_t ValueNumbering::openLevelAtMost(const BlockScope* scope, int32_t high) {
    if (scope->level <= high) return scope->level;
    if (scope->outer != nullptr)
        for (uint32_t i = scope->outer->size(); i-- > 0;) {
            const auto level = static_cast<int32_t>(scope->outer->wordAt(i));
            if (level <= high) return level;
        }
    return -1;
}

// One probe of the scoped table: among the entries of the kind and hash
// whose block is open at a level from high down to low and that the
// equality accepts, the one of the innermost level, newest first there.
// An entry is compared only when it could beat the best so far.
template <class Equal>
ValueRecord* ValueNumbering::find(ValueTableKind kind, uint32_t hash, const ValueRecord* probe,
                                  int32_t high, int32_t low, Equal equal) const {
    if (high > level_) high = level_;
    if (low < 0) low = 0;
    if (high < low) return nullptr;
    ValueRecord* best = nullptr;
    int32_t bestLevel = low - 1;
    for (const Entry* e = buckets_[bucketKey(hash, kind) & bucketMask_]; e != nullptr;
         e = e->next) {
        if (e->hash != hash || e->kind != static_cast<uint32_t>(kind)) continue;
        int32_t level = e->scope->level;
        if (level > high) level = openLevelAtMost(e->scope, high);
        if (level <= bestLevel) continue;
        if (e->record == probe || !equal(e->record, probe)) continue;
        best = e->record;
        bestLevel = level;
        if (level == high) break;
    }
    return best;
}

// Only records whose instruction is still live can stand for a value.
ValueRecord* ValueNumbering::findComputation(const ValueRecord* probe, int32_t high,
                                             int32_t low) const {
    return find(VALUE_TABLE_COMPUTATION, probe->computationHashOf(), probe, high, low,
                [](const ValueRecord* s, const ValueRecord* p) {
                    return isLiveRecord(s) && computationEqual(s, p);
                });
}

ValueRecord* ValueNumbering::findResult(const ValueRecord* probe, int32_t high, int32_t low) const {
    return find(VALUE_TABLE_RESULT, resultHash(probe), probe, high, low,
                [](const ValueRecord* s, const ValueRecord* p) {
                    return isLiveRecord(s) && resultEqual(s, p);
                });
}

ValueRecord* ValueNumbering::findCover(const ValueRecord* probe, int32_t high, int32_t low) const {
    return find(VALUE_TABLE_COVER, coverHash(probe), probe, high, low,
                [](const ValueRecord* s, const ValueRecord* p) {
                    return s->instruction != nullptr && coverEqual(s, p);
                });
}

ValueRecord* ValueNumbering::findFact(const ValueRecord* probe, int32_t high, int32_t low) const {
    // Most programs file no fact at all, and most definitions have none.
    if (!mayHoldFact(probe)) return nullptr;
    const uint32_t hash = factHash(probe);
    return find(VALUE_TABLE_FACT, hash, probe, high, low,
                [](const ValueRecord* s, const ValueRecord* p) { return factEqual(s, p); });
}

// Table functions ---------------------------------------------------------------------

// The whole key: equal keys have equal fixed bytes and equal extra words,
// so they hash alike, and a long block of one opcode over one first source
// (common in unrolled or expanded code), or of declarations that differ
// only in their channel words, spreads over the table instead of filling
// one chain. The words are taken eight bytes at a time (a multiply and a
// rotate mix each in) and folded to 32 bits. A record works it out once
// per key it builds, when the key is first looked up or filed
// (ValueRecord::computationHashOf).
namespace {
constexpr uint64_t KEY_HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

uint64_t mixKeyBytes(uint64_t hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        hash = std::rotl((hash ^ word) * KEY_HASH_MULTIPLIER, 29);
    }
    for (; i < size; i += sizeof(uint32_t)) {
        uint32_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        hash = std::rotl((hash ^ word) * KEY_HASH_MULTIPLIER, 29);
    }
    return hash;
}
}  // namespace

uint32_t ValueNumbering::computationHash(const ValueRecord* record) {
    static_assert(ValueKey::FIXED_BYTES % sizeof(uint32_t) == 0 &&
                      sizeof(ValueKeyWords) % sizeof(uint32_t) == 0,
                  "the key is hashed in whole words");
    uint64_t hash =
        mixKeyBytes(0x243F6A8885A308D3ull, record->key.fixedBytes(), ValueKey::FIXED_BYTES);
    if (record->key.extra != nullptr)
        hash = mixKeyBytes(hash, record->key.extra, sizeof(ValueKeyWords));
    hash *= KEY_HASH_MULTIPLIER;
    return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
}

bool ValueNumbering::computationEqual(const ValueRecord* stored, const ValueRecord* probe) {
    return stored->key.equals(probe->key);
}

uint32_t ValueNumbering::resultHash(const ValueRecord* record) {
    return magnitude(record->result.value[0]);
}

bool ValueNumbering::resultEqual(const ValueRecord* stored, const ValueRecord* probe) {
    for (int c = 0; c < 4; ++c) {
        const int32_t s = stored->result.value[c];
        const int32_t p = probe->result.value[c];
        if (s != p && s != VALUE_ANY && p != VALUE_ANY) return false;
    }
    return stored->key.destKind == probe->key.destKind &&
           stored->key.destNumber == probe->key.destNumber &&
           stored->key.identity == probe->key.identity;
}

uint32_t ValueNumbering::coverHash(const ValueRecord* record) {
    uint32_t largest = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t m = magnitude(record->result.value[c]);
        if (m > largest) largest = m;
    }
    return largest;
}

bool ValueNumbering::coverEqual(const ValueRecord* stored, const ValueRecord* probe) {
    for (int c = 0; c < 4; ++c) {
        if (!probe->writesComponent(c)) continue;
        const int32_t v = probe->result.value[c];
        bool held = false;
        for (int k = 0; k < 4 && !held; ++k)
            held = v != VALUE_NOT_SET && stored->result.value[k] == v;
        if (!held) return false;
    }
    return true;
}

bool ValueNumbering::factEqual(const ValueRecord* stored, const ValueRecord* probe) {
    return stored->instruction == probe->instruction &&
           std::memcmp(stored->probeComponents, probe->probeComponents,
                       sizeof stored->probeComponents) == 0;
}

// The opcode and the node's own component of every source value: nodes
// that stand for the same value (sameComputation) agree on all of them.
uint32_t ValueNumbering::valueNodeHash(const ValueRecord* record, int component) {
    uint32_t hash = hashWord(FNV_OFFSET, record->key.opcode);
    if (component < 0 || component >= 4) return hash;
    for (int n = 1; n <= ValueKey::SOURCES; ++n)
        hash = hashWord(hash, static_cast<uint32_t>(record->key.sourceValue(n, component)));
    return hash;
}

bool ValueNumbering::programHasIndexedRead(const IrProgram& program) {
    if (programHasIndexedRead_ < 0) {
        programHasIndexedRead_ = 0;
        for (Block* b = program.firstBlock(); b != nullptr && programHasIndexedRead_ == 0;
             b = program.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                if (in->isLive() && in->isIndexedRead()) {
                    programHasIndexedRead_ = 1;
                    break;
                }
    }
    return programHasIndexedRead_ != 0;
}

// The value-record rules the opcode hooks reach ----------------------------------------

namespace {
bool reduceFetchCoordinateRule(ValueRecord* record, IrContext&) {
    return record != nullptr && record->reduceFetchCoordinate();
}
void refreshRule(ValueRecord* record, IrContext&) {
    if (record != nullptr) record->refresh();
}
}  // namespace

void installValueRecordRules(SimplifierRuleTable& rules) {
    rules.reduceFetchCoordinate = &reduceFetchCoordinateRule;
    rules.refresh = &refreshRule;
}

}  // namespace zel
