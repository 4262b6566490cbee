// The register table and the literal constants.
//
// Registers are found by (type, number, extra) in a hash set keyed by
// type + number. Literal declarations are filed in four sets, by 1-4
// components: a declaration of n values is filed once for every subset of
// them (the fixed rows below), each under the hash of that subset's sum,
// so a later request for any subset of the values, in any order, lands in
// a bucket that holds the declaration; the match then finds the positions.
#include "compiler/ir/RegisterTable.h"

#include <bit>
#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Opcode.h"

namespace zel {

// IrHashSet -------------------------------------------------------------------

IrHashSet* IrHashSet::create(IrContext& ctx, uint32_t buckets, int pool) {
    IrHashSet* s = new (ctx.alloc(pool, sizeof(IrHashSet))) IrHashSet();
    s->ctx_ = &ctx;
    s->pool_ = pool;
    s->count_ = s->entryCount_ = s->entryCapacity_ = 0;
    s->entries_ = nullptr;
    s->newBuckets(buckets);
    return s;
}

// Replaces the bucket arrays without giving the old ones back, which is why grow keeps its own
// pointer to them. The count must be a power of two, since removeFirst masks the hash with count -
// 1.
void IrHashSet::newBuckets(uint32_t count) {
    if (count > UINT32_MAX / (2 * sizeof(uint32_t)))
        ctx_->fail(IR_ERROR_OUT_OF_MEMORY, "hash set bucket count overflows");
    // One block holds the heads and, behind them, the tails: 16 buckets take 128 bytes. Zero means
    // an empty chain, as entry indexes start at 1.
    heads_ = static_cast<uint32_t*>(ctx_->allocStorage(pool_, 2 * count * sizeof(uint32_t)));
    std::memset(heads_, 0, 2 * count * sizeof(uint32_t));
    tails_ = heads_ + count;
    bucketCount_ = count;
}

void IrHashSet::reserveEntries(uint32_t entries) {
    if (entryCapacity_ != 0 || entries == 0) return;
    if (entries > UINT32_MAX / sizeof(Entry))
        ctx_->fail(IR_ERROR_OUT_OF_MEMORY, "hash set entry count overflows");
    entries_ = static_cast<Entry*>(ctx_->alloc(pool_, entries * sizeof(Entry)));
    entryCapacity_ = entries;
}

// Hands out the next entry index, counted from 1 because 0 ends a chain. Indexes of removed
// entries are not reused, so entryCount_ can run ahead of count_.
uint32_t IrHashSet::newEntry() {
    if (entryCount_ == entryCapacity_) {
        const uint32_t capacity =
            entryCapacity_ == 0 ? (bucketCount_ < 4 ? 4 : bucketCount_) : 2 * entryCapacity_;
        if (capacity > UINT32_MAX / sizeof(Entry) || capacity <= entryCount_)
            ctx_->fail(IR_ERROR_OUT_OF_MEMORY, "hash set entry count overflows");
        // The array grows where it stands when nothing was allocated behind
        // it; otherwise the entries move and the old array serves a later
        // container.
        const size_t bytes = size_t{entryCapacity_} * sizeof(Entry);
        const size_t grown = size_t{capacity} * sizeof(Entry);
        if (!ctx_->extendStorage(pool_, entries_, bytes, grown)) {
            auto* entries = static_cast<Entry*>(ctx_->allocStorage(pool_, grown));
            if (entryCount_ != 0) std::memcpy(entries, entries_, entryCount_ * sizeof(Entry));
            ctx_->giveBackStorage(pool_, entries_, bytes);
            entries_ = entries;
        }
        entryCapacity_ = capacity;
    }
    return ++entryCount_;
}

void IrHashSet::insertSlow(uint32_t hash, void* element) {
    // The limit is two elements per bucket on average: with 16 buckets, the 33rd element first
    // doubles them to 32.
    if (count_ >= 2 * bucketCount_) grow();
    // newEntry may move the array, so the entry is addressed by its index afterwards. The hash is
    // stored before append, which gets nothing but that index.
    const uint32_t e = newEntry();
    entry(e).element = element;
    entry(e).hash = hash;
    append(e);
    ++count_;
}

// Unlinks the first entry in the chain that has both this hash and this element; further entries
// for the same element stay. Returns false when none fits.
bool IrHashSet::removeFirst(uint32_t hash, void* element) {
    const uint32_t b = hash & (bucketCount_ - 1);
    for (uint32_t e = heads_[b]; e != 0; e = entry(e).next) {
        Entry& x = entry(e);
        if (x.element != element || x.hash != hash) continue;
        if (x.prev != 0)
            entry(x.prev).next = x.next;
        else
            heads_[b] = x.next;
        if (x.next != 0)
            entry(x.next).prev = x.prev;
        else
            tails_[b] = x.prev;
        --count_;
        return true;
    }
    return false;
}

// Doubles the buckets and relinks the entries, which keep their places and indexes. With 16
// buckets the hashes 5 and 21 share bucket 5; with 32 they part.
void IrHashSet::grow() {
    // Old buckets in order, each chain oldest first: every new bucket gets
    // its entries from one old bucket, in that bucket's order.
    const uint32_t oldCount = bucketCount_;
    uint32_t* oldHeads = heads_;
    newBuckets(oldCount * 2);
    for (uint32_t b = 0; b < oldCount; ++b) {
        for (uint32_t e = oldHeads[b]; e != 0;) {
            // Read first, because append relinks the entry.
            const uint32_t next = entry(e).next;
            append(e);
            e = next;
        }
    }
    // The size covers the old tails too, which lie in the same block.
    ctx_->giveBackStorage(pool_, oldHeads, 2 * size_t{oldCount} * sizeof(uint32_t));
}

// Registers -------------------------------------------------------------------

namespace {
// Different registers can share a sum, such as type 2 number 5 and type 5 number 2, so find also
// compares type, number and extra.
uint32_t registerKeyHash(uint32_t type, int32_t number) {
    return type + static_cast<uint32_t>(number);
}
}  // namespace

RegisterTable* RegisterTable::create(IrContext& ctx, bool vertexProgram) {
    RegisterTable* t = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(RegisterTable))) RegisterTable();
    t->ctx_ = &ctx;
    t->registers_ = IrHashSet::create(ctx, 16);
    // The literal sets are made by the first literal filed in each.
    IrPtrVector* vectors[2];
    IrPtrVector::createSeveral(ctx, IR_POOL_PROGRAM, vectors, 2);
    t->ilLiterals_ = vectors[0];
    t->targetConstants_ = vectors[1];
    t->vertex_ = vertexProgram ? 1 : 0;
    t->nextLiteral_ = -1;
    ctx.registerCounter = 0;
    ctx.valueCounter = 1;
    ctx.constantRegisterCounter = 0;
    return t;
}

void RegisterTable::destroy() {
    // Registers own nothing outside the pools; forgetting them is enough.
    registers_ = IrHashSet::create(*ctx_, 2);
}

IlRegister* RegisterTable::find(uint32_t type, int32_t number, uint32_t extra) const {
    // create applies the same remapping before it hashes, so an aliased output is filed and found
    // under one key.
    remapOutputAlias(type, number);
    return static_cast<IlRegister*>(registers_->find(registerKeyHash(type, number), [=](void* e) {
        const IlRegister* r = static_cast<const IlRegister*>(e);
        return r->type == type && r->number == number && r->extra == extra;
    }));
}

IlRegister* RegisterTable::create(uint32_t type, int32_t number, uint32_t extra) {
    remapOutputAlias(type, number);
    IlRegister* r = RegisterTypeTable::createRegister(number, type, extra, *ctx_);
    registers_->insert(registerKeyHash(type, number), r);
    return r;
}

IlRegister* RegisterTable::findOrCreate(uint32_t type, int32_t number, uint32_t extra) {
    // A paired compile numbers the primary's outputs and the secondary's
    // constants apart, until the numbers are taken as given (flag 0x1).
    const IrProgram* program = ctx_->program;
    // The shift comes before the lookup, so find and create both see the final number; neither
    // shifts by itself. With pairedConstantBase 15, constant 3 of a secondary becomes 19, while
    // negative constant numbers stay as they are.
    if (program != nullptr && (program->flags & PROGRAM_RAW_NUMBERS) == 0) {
        if (type == REGTYPE_PIVO && program->isPairedPrimary())
            number += 32;
        else if (type == REGTYPE_K && number >= 0 && program->isPairedSecondary())
            number += program->pairedConstantBase + 1;
    }
    if (IlRegister* r = find(type, number, extra)) return r;
    return create(type, number, extra);
}

// The first entry in definitions serves as the declaration. A register without one gets a new
// literal instruction, which also goes into the entry block when the program has one.
IrInstruction* RegisterTable::findOrCreateDeclaration(uint32_t type, int32_t number) {
    IlRegister* r = findOrCreate(type, number, 0);
    if (!r->definitions->empty()) return r->definitions->get<IrInstruction>(0);
    IrInstruction* d = IrInstruction::create(OP_LITERAL, *ctx_);
    d->bindOperandRegister(0, r);
    r->definitions->insertAt(0, d);
    if (ctx_->program != nullptr && ctx_->program->entry != nullptr)
        ctx_->program->entry->insertDeclaration(d);
    r->assignDestination(d);
    return d;
}

// IL literals and target constants --------------------------------------------------

namespace {
// Equal bits match, so a NaN matches itself, and so do +0.0 and -0.0: 0x00000000 | 0x80000000
// leaves nothing once the sign bit is masked off.
bool sameFloat(uint32_t a, uint32_t b) { return a == b || ((a | b) & 0x7fffffffu) == 0; }
uint32_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
bool definedFloat(const IrInstruction& d, int c) {
    return ((d.literalDefinedBits() >> c) & 1) != 0 && d.literalKind(c) == LITERAL_FLOAT;
}
}  // namespace

// Returns 1 when a declaration already listed has a defined component whose bits differ from
// values, otherwise 0. A declaration seen for the first time is listed without a comparison.
int RegisterTable::addIlLiteral(IrInstruction* declaration, int n, const uint32_t* values) {
    if (!ilLiterals_->contains(declaration)) {
        ilLiterals_->push(declaration);
        return 0;
    }
    for (int c = 0; c < n && c < 4; ++c)
        if (((declaration->literalDefinedBits() >> c) & 1) &&
            declaration->literalValue(c) != values[c])
            return 1;
    return 0;
}

// Takes the first live declaration whose components, as named by the swizzle, hold the values
// position by position. A byte of 4 marks a position that is not read; a byte above 4 matches
// nothing.
IrInstruction* RegisterTable::findFloatLiteral(const float values[4], uint32_t swizzle) {
    for (void* p : *ilLiterals_) {
        IrInstruction* d = static_cast<IrInstruction*>(p);
        if (!d->isLive()) continue;
        bool all = true;
        for (int q = 0; q < 4 && all; ++q) {
            const uint32_t c = selectorByte(swizzle, q);
            if (c == 4) continue;
            all = c < 4 && definedFloat(*d, static_cast<int>(c)) &&
                  sameFloat(d->literalValue(static_cast<int>(c)), floatBits(values[q]));
        }
        if (!all) continue;
        d->operand(0).selector = WRITE_MASK_ALL;
        return d;
    }
    return nullptr;
}

// Keeps the component the swizzle names if it fits, else takes the lowest one that holds the
// value. For 1.0 and 2.0 with swizzle bytes 0, 1, 4, 4, a declaration starting 2.0, 1.0 gives 1,
// 0, 4, 4. The caller's swizzle changes on success alone.
IrInstruction* RegisterTable::findFloatLiteralAnyOrder(const float values[4], uint32_t* swizzle) {
    for (void* p : *ilLiterals_) {
        IrInstruction* d = static_cast<IrInstruction*>(p);
        if (!d->isLive()) continue;
        uint32_t rewritten = *swizzle;
        bool all = true;
        for (int q = 0; q < 4 && all; ++q) {
            const uint32_t c = selectorByte(*swizzle, q);
            if (c == 4) continue;
            const uint32_t wanted = floatBits(values[q]);
            if (c < 4 && definedFloat(*d, static_cast<int>(c)) &&
                sameFloat(d->literalValue(static_cast<int>(c)), wanted))
                continue;
            all = false;
            for (int k = 0; k < 4; ++k)
                if (definedFloat(*d, k) && sameFloat(d->literalValue(k), wanted)) {
                    rewritten = withSelectorByte(rewritten, q, static_cast<uint32_t>(k));
                    all = true;
                    break;
                }
        }
        if (!all) continue;
        if (ctx_->target != nullptr && !ctx_->target->acceptsDotSwizzleAlternative(rewritten))
            continue;
        *swizzle = rewritten;
        d->operand(0).selector = WRITE_MASK_ALL;
        return d;
    }
    return nullptr;
}

IrInstruction* RegisterTable::targetConstantLiteral(const float values[4]) {
    const int32_t id = ctx_->target != nullptr ? ctx_->target->builtInConstant(values) : -1;
    if (id < 0) return nullptr;
    for (void* p : *targetConstants_) {
        IrInstruction* d = static_cast<IrInstruction*>(p);
        if (!d->isLive() || static_cast<int32_t>(d->perChannel[1]) != id) continue;
        bool same = true;
        for (int c = 0; c < 4 && same; ++c)
            same = sameFloat(d->literalValue(c), floatBits(values[c]));
        if (same) return d;
    }
    IrProgram* program = ctx_->program;
    IrInstruction* d;
    // In a linked program the declaration is built without a register and put in the entry block
    // here; otherwise a new register supplies it.
    if (program->isLinked()) {
        d = IrInstruction::create(OP_LITERAL, *ctx_);
        d->operand(0).kind = REGTYPE_ENC;
        d->operand(0).number = nextLiteralNumber();
        if (program->entry != nullptr) program->entry->insertDeclaration(d);
    } else {
        d = create(REGTYPE_ENC, nextLiteralNumber(), 0)->declaration;
    }
    d->perChannel[1] = static_cast<uint32_t>(id);
    for (int c = 0; c < 4; ++c) d->setLiteralComponent(c, LITERAL_FLOAT, floatBits(values[c]));
    d->setLiteralDefinedBits(0xf);
    targetConstants_->push(d);
    return d;
}

// Literal tests ----------------------------------------------------------------------

namespace {
// The operand's direct definition has priority, and the register's declaration is used when there
// is none. Null means that no literal declaration was found.
const IrInstruction* literalSource(const IrInstruction& instruction, int i) {
    const IrInstruction* d = instruction.operand(i).definition;
    if (d == nullptr && instruction.operand(i).reg != nullptr)
        d = instruction.operand(i).reg->declaration;
    return d != nullptr && d->isLiteralDeclaration() ? d : nullptr;
}
}  // namespace

// values is indexed by position, not by component: with selector bytes 2, 0, component 2 is
// compared with values[0]. A nonzero mask byte or a selector above 3 skips the position, and if
// every position is skipped the result is true. Words are compared bit for bit, whatever their
// kind.
bool operandMatchesLiteral(const IrInstruction& instruction, int i, uint32_t mask,
                           const uint32_t values[4]) {
    const IrInstruction* d = literalSource(instruction, i);
    if (d == nullptr) return false;
    const uint32_t swizzle = instruction.operand(i).selector;
    for (int p = 0; p < 4; ++p) {
        const uint32_t s = selectorByte(swizzle, p);
        if (selectorByte(mask, p) != 0 || s > 3) continue;
        if (!d->isLiteralComponentDefined(static_cast<int>(s)) ||
            d->literalValue(static_cast<int>(s)) != values[p])
            return false;
    }
    return true;
}

// Succeeds when all positions read carry one value, which goes to out with the kind of the first.
// Unlike operandMatchesLiteral, it fails when no position is read; out is then left alone.
bool operandSingleLiteral(const IrInstruction& instruction, int i, uint32_t mask,
                          LiteralComponent* out) {
    const IrInstruction* d = literalSource(instruction, i);
    if (d == nullptr) return false;
    const IrOperand& o = instruction.operand(i);
    bool found = false;
    LiteralComponent first{0, 0};
    for (int p = 0; p < 4; ++p) {
        const uint32_t s = selectorByte(o.selector, p);
        if (selectorByte(mask, p) != 0 || s > 3) continue;
        if (!d->isLiteralComponentDefined(static_cast<int>(s))) return false;
        const uint32_t v = d->literalValue(static_cast<int>(s));
        if (!found) {
            first = {d->literalKind(static_cast<int>(s)), v};
            found = true;
        } else if (!sameFloat(v, first.value)) {
            return false;
        }
    }
    if (!found) return false;
    // Absolute value comes before negation, so both together give -|x|: 2.0, 0x40000000, becomes
    // 0xC0000000.
    if (o.absolute()) first.value &= 0x7fffffffu;
    if (o.negated()) first.value ^= 0x80000000u;
    *out = first;
    return true;
}

bool operandIsNonNegativeFloatLiteral(const IrInstruction& instruction, int i) {
    const IrInstruction* d = literalSource(instruction, i);
    if (d == nullptr) return false;
    for (int p = 0; p < 4; ++p) {
        const uint32_t s = selectorByte(instruction.operand(i).selector, p);
        if (s > 3) continue;
        if (!definedFloat(*d, static_cast<int>(s))) return false;
        const uint32_t v = d->literalValue(static_cast<int>(s));
        // -0 counts as non-negative; a NaN is not a known non-negative value.
        if ((v & 0x7fffffffu) > 0x7f800000u) return false;
        if ((v & 0x80000000u) != 0 && (v & 0x7fffffffu) != 0) return false;
    }
    return true;
}

// The operand comes from instruction, but user decides which channels count: a byte of 1 in its
// result selector takes a channel out. Each remaining value, with negation applied, must be an
// inline constant of the target.
bool operandLiteralsEncodable(const IrInstruction& instruction, int i, const IrInstruction& user,
                              const IrContext& ctx) {
    if (!isVectorAluInstruction(ctx, user) || ctx.target == nullptr) return false;
    const IrOperand& o = instruction.operand(i);
    const IrInstruction* d = literalSource(instruction, i);
    if (d == nullptr) return false;
    const uint32_t kind = d->operand(0).kind;
    if (kind == REGTYPE_ENC && o.negated()) return false;
    if (kind != REGTYPE_C && kind != REGTYPE_K && kind != REGTYPE_ENC) return false;
    for (int p = 0; p < 4; ++p) {
        if (selectorByte(user.operand(0).selector, p) == 1) continue;
        const uint32_t s = selectorByte(o.selector, p);
        if (s > 3) continue;
        if ((kind == REGTYPE_C || kind == REGTYPE_K) &&
            !d->isLiteralComponentDefined(static_cast<int>(s)))
            return false;
        uint32_t v = d->literalValue(static_cast<int>(s));
        if (o.negated()) v ^= 0x80000000u;
        if (!ctx.target->isInlineConstant(v)) return false;
    }
    return true;
}

// Literal helpers ------------------------------------------------------------------

uint32_t literalKeyHash(uint32_t word) {
    // Zero has no set bit to stop at: the shift would be 32, which is undefined for a 32-bit word.
    if (word == 0) return 0;
    // The word without its trailing zero bits, marked with how many there were.
    const auto shift = static_cast<uint32_t>(std::countr_zero(word));
    // Common floats end in long runs of zero bits and would otherwise crowd into bucket 0. For
    // 1.0, 0x3F800000, shift is 23 and the result is 0x7F ^ 23 = 0x68, bucket 8 of 16; 2.0 gives 1
    // ^ 30 = 31, bucket 15.
    return (word >> shift) ^ shift;
}

// Addition makes the hash independent of order. The sum wraps at 32 bits here as in sumOf and
// indexLiteral, and the three must stay in step or lookups miss.
uint32_t literalHash(int n, const IrInstruction& declaration) {
    uint32_t sum = 0;
    for (int c = 0; c < n; ++c) sum += declaration.literalValue(c);
    return literalKeyHash(sum);
}

// A pattern that is not a gapless run from component 0, such as 0x5 or 0, also gives 4. A caller
// that needs a real run must check the bits again, as packLiteral does.
int literalDefinedPrefix(uint32_t bits) {
    switch (bits & 0xf) {
        case 0x1: return 1;
        case 0x3: return 2;
        case 0x7: return 3;
        default: return 4;
    }
}

namespace {

bool componentsMatch(const IrInstruction& candidate, int c, const LiteralComponent& wanted) {
    if (((candidate.literalDefinedBits() >> c) & 1) == 0) return false;
    // Bits are compared exactly, so +0.0 and -0.0 differ here, unlike in sameFloat. Apart from
    // driver constants the kind is ignored: an integer 0x3F800000 can share the component of a
    // 1.0.
    if (candidate.literalValue(c) != wanted.value) return false;
    // A driver constant is a draw-time value: it matches only its own kind.
    const uint32_t kind = candidate.literalKind(c);
    if ((kind == LITERAL_DRIVER_CONSTANT || wanted.kind == LITERAL_DRIVER_CONSTANT) &&
        kind != wanted.kind)
        return false;
    return true;
}

// The subsets a declaration of n values is filed under (rows 0-14).
struct IndexRow {
    uint8_t size;
    uint8_t components[4];
};
// The row order lets one table serve every size: from FIRST_ROW_FOR_SIZE[n] to the end, the rows
// use just components below n. For n = 3, rows 8 to 14 are the seven non-empty subsets of
// components 0, 1 and 2.
constexpr IndexRow INDEX_ROWS[15] = {
    {4, {0, 1, 2, 3}}, {3, {0, 1, 3}}, {3, {0, 2, 3}}, {3, {1, 2, 3}}, {2, {0, 3}},
    {2, {1, 3}},       {2, {2, 3}},    {1, {3}},       {3, {0, 1, 2}}, {2, {0, 2}},
    {2, {1, 2}},       {1, {2}},       {2, {0, 1}},    {1, {1}},       {1, {0}},
};
constexpr int FIRST_ROW_FOR_SIZE[5] = {15, 14, 12, 8, 0};

uint32_t sumOf(const LiteralComponent* pairs, int n) {
    uint32_t s = 0;
    for (int i = 0; i < n; ++i) s += pairs[i].value;
    return s;
}

}  // namespace

// On a match the result is left in the candidate's operand 1 selector, where lookupLiteral picks
// it up; byte k names the component that holds probe value k. A candidate 1, 2, 3 and the probe 3,
// 1 give the bytes 2, 0. A failed match leaves the candidate unchanged.
bool matchLiteral(int n, IrInstruction& candidate, const LiteralComponent* probe, uint32_t) {
    if (!candidate.isLive()) return false;
    // Each probe value takes the first candidate component that holds it.
    // A later value never needs an earlier value's component (it would have
    // to be the same value), so the first fit is the answer a backtracking
    // search gives.
    uint32_t swizzle = SWIZZLE_NONE;
    for (int k = 0; k < n; ++k) {
        int c = 0;
        while (c < 4 && !componentsMatch(candidate, c, probe[k])) ++c;
        if (c == 4) return false;
        swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(k), static_cast<uint8_t>(c));
    }
    candidate.operand(1).selector = swizzle;
    return true;
}

IrInstruction* RegisterTable::lookupLiteral(int n, const LiteralComponent* pairs,
                                            uint32_t definedBits, uint32_t* swizzle) const {
    const IrHashSet* set = literalSets_[n - 1];
    if (set == nullptr) return nullptr;
    const uint32_t hash = literalKeyHash(sumOf(pairs, n));
    // Equal hashes do not prove equal values, since 1 + 4 and 2 + 3 have the same sum, so the
    // values themselves are matched too.
    void* hit = set->find(hash, [&](void* e) {
        return matchLiteral(n, *static_cast<IrInstruction*>(e), pairs, definedBits);
    });
    if (hit == nullptr) return nullptr;
    // The selector is read at once, because a later lookup may write a different one into the same
    // declaration.
    IrInstruction* d = static_cast<IrInstruction*>(hit);
    *swizzle = d->operand(1).selector;
    return d;
}

// The component values must be final before this call, because the hashes are taken from them.
// With n = 2 the pair goes into the set for two values and each component into the set for one.
void RegisterTable::indexLiteral(int n, IrInstruction* declaration) {
    if (n < 1 || n > 4) return;
    for (int row = FIRST_ROW_FOR_SIZE[n]; row < 15; ++row) {
        const IndexRow& r = INDEX_ROWS[row];
        uint32_t sum = 0;
        for (int k = 0; k < r.size; ++k) sum += declaration->literalValue(r.components[k]);
        IrHashSet*& set = literalSets_[r.size - 1];
        if (set == nullptr) set = IrHashSet::create(*ctx_, 16);
        set->insert(literalKeyHash(sum), declaration);
    }
}

void RegisterTable::unindexLiteral(IrInstruction* declaration) {
    // The hash is worked out again from the current values, so they and the defined bits must
    // still be those the declaration was filed with.
    const int n = literalDefinedPrefix(declaration->literalDefinedBits());
    if (IrHashSet* set = literalSets_[n - 1])
        set->removeFirst(literalHash(n, *declaration), declaration);
}

// The counterpart of findOrCreateLiteralRegister that works without a register; setLiteralOperand
// uses it for linked programs. On return, swizzle tells which component holds each of the n
// values.
IrInstruction* RegisterTable::findOrCreateLiteralDecl(int n, const LiteralComponent* pairs,
                                                      uint32_t* swizzle) {
    if (IrInstruction* hit = lookupLiteral(n, pairs, (1u << n) - 1, swizzle)) return hit;
    IrContext& ctx = *ctx_;
    IrProgram* program = ctx.program;
    IrInstruction* d = IrInstruction::create(OP_LITERAL, ctx);
    d->operand(0).kind = REGTYPE_K;
    d->operand(0).number = (program->flags & PROGRAM_LITERAL_SLOTS) != 0 && ctx.target != nullptr
                               ? ctx.target->allocateConstantSlot(ctx, REGTYPE_K, pairs[0].kind, -1)
                               : nextLiteralNumber();
    uint32_t defined = 0;
    for (int c = 0; c < n; ++c) {
        d->setLiteralComponent(c, pairs[c].kind, pairs[c].value);
        // A driver constant gets its value but no defined bit, which is why packLiteral looks at
        // the kinds as well as the bits.
        if (pairs[c].kind != LITERAL_DRIVER_CONSTANT) defined |= 1u << c;
    }
    d->setLiteralDefinedBits(defined);
    if (program->entry != nullptr) program->entry->insertDeclaration(d);
    indexLiteral(literalDefinedPrefix(defined), d);
    *swizzle = SWIZZLE_IDENTITY;
    d->operand(1).selector = SWIZZLE_IDENTITY;
    return d;
}

// Looks backwards from start for a declaration with room for n values behind a gapless run of
// defined ones. With bits 0x3 and n = 2 the values go to components 2 and 3, the bits become 0xF
// and the first two selector bytes 2 and 3. The caller must file the declaration again.
IrInstruction* RegisterTable::packLiteral(IrInstruction* start, int n,
                                          const LiteralComponent* pairs) {
    for (IrListNode* node = start; node != nullptr && node->prev != nullptr; node = node->prev) {
        IrInstruction* d = IrInstruction::fromNode(node);
        if (d->category() == 29) break;
        if (!d->isLive() || !d->isLiteralDeclaration() || d->operand(0).kind != REGTYPE_K) continue;
        const uint32_t bits = d->literalDefinedBits();
        const int f = literalDefinedPrefix(bits);
        // The first test turns away gaps and declarations with nothing defined, for which
        // literalDefinedPrefix answers 4; the second turns away those with too little room.
        if (bits != (1u << f) - 1 || 4 - f < n) continue;
        // Driver-constant components are never marked defined but hold their
        // place: a declaration with one is never packed into.
        for (int c = 0; c < 4; ++c)
            if (d->literalKind(c) == LITERAL_DRIVER_CONSTANT) return nullptr;
        uint32_t selector = d->operand(1).selector;
        for (int k = 0; k < n; ++k) {
            d->setLiteralComponent(f + k, pairs[k].kind, pairs[k].value);
            selector = withSelectorByte(selector, k, static_cast<uint32_t>(f + k));
        }
        d->setLiteralDefinedBits(bits | (((1u << n) - 1) << f));
        d->operand(1).selector = selector;
        return d;
    }
    return nullptr;
}

// Tries in order a declaration that already holds the values, free room in an earlier declaration,
// and a new register.
IlRegister* RegisterTable::findOrCreateLiteralRegister(int n, const LiteralComponent* pairs,
                                                       uint32_t* swizzle) {
    bool driver = false;
    for (int c = 0; c < n; ++c) driver |= pairs[c].kind == LITERAL_DRIVER_CONSTANT;
    if (IrInstruction* hit = lookupLiteral(n, pairs, (1u << n) - 1, swizzle))
        return hit->operand(0).reg;
    IrContext& ctx = *ctx_;
    IrProgram* program = ctx.program;
    // Packing marks the added components as defined, which driver constants must not be, so a
    // single driver constant rules it out.
    if (ctx.target != nullptr && (ctx.target->flags() & 0x1) && !driver &&
        program->entry != nullptr) {
        if (IrInstruction* packed = packLiteral(program->entry->lastDeclaration, n, pairs)) {
            // The declaration now holds more values and is filed for the longer run. Subsets filed
            // earlier get a second entry, and a lookup can stop at either.
            indexLiteral(literalDefinedPrefix(packed->literalDefinedBits()), packed);
            *swizzle = packed->operand(1).selector;
            return packed->operand(0).reg;
        }
    }
    *swizzle = SWIZZLE_IDENTITY;
    IlRegister* r = create(REGTYPE_K, nextLiteralNumber(), 0);
    IrInstruction* d = r->declaration;
    uint32_t defined = 0;
    for (int c = 0; c < 4; ++c) d->setLiteralComponent(c, 0, 0);
    for (int c = 0; c < n; ++c) {
        d->setLiteralComponent(c, pairs[c].kind, pairs[c].value);
        if (pairs[c].kind != LITERAL_DRIVER_CONSTANT) defined |= 1u << c;
    }
    d->setLiteralDefinedBits(defined);
    indexLiteral(n, d);
    d->operand(1).selector = SWIZZLE_IDENTITY;
    return r;
}

IlRegister* RegisterTable::literalRegister(const LiteralComponent pairs[4]) {
    return literalRegister(sortLiteral(pairs));
}

IlRegister* RegisterTable::literalRegister(const SortedLiteral& literal) {
    uint32_t swizzle = SWIZZLE_IDENTITY;
    return findOrCreateLiteralRegister(literal.n, literal.sorted, &swizzle);
}

// Points operand i at a declaration that holds the given values. Four floats try a built-in
// constant first; all else is sorted, looked up or created, and the selector is rewritten. The
// selector must be set before the call, since it tells which positions are read.
void setLiteralOperand(IrInstruction& instruction, IrContext& ctx, int i,
                       const LiteralComponent pairs[4]) {
    IrProgram& program = *ctx.program;
    // Four floats the target supplies as a built-in constant read it.
    if (pairs[0].kind == LITERAL_FLOAT && pairs[1].kind == LITERAL_FLOAT &&
        pairs[2].kind == LITERAL_FLOAT && pairs[3].kind == LITERAL_FLOAT) {
        float values[4];
        for (int c = 0; c < 4; ++c) std::memcpy(&values[c], &pairs[c].value, 4);
        if (IrInstruction* d = program.registers->targetConstantLiteral(values)) {
            if (program.isLinked()) {
                const bool lists = program.keepsUseLists();
                instruction.setOperandDefinition(i, d, lists, ctx);
                if (!lists) d->addUse(program);
            } else {
                instruction.bindOperandRegister(i, d->operand(0).reg);
            }
            const uint32_t swizzle = instruction.operand(i).selector;
            for (int p = 0; p < 4; ++p) {
                const uint32_t c = selectorByte(swizzle, p);
                if (c > 3) continue;
                // Component c is marked 0 in the result selector and recorded as used: c = 2 sets
                // bit 18, which is bit 2 of byte 2.
                d->operand(0).selector =
                    withSelectorByte(d->operand(0).selector, static_cast<int>(c), 0);
                d->usedComponents |= 1u << (8 * c + c);
            }
            return;
        }
    }
    const SortedLiteral literal = sortLiteral(pairs);
    const LiteralComponent* sorted = literal.sorted;
    const int n = literal.n;
    IrOperand& source = instruction.operand(i);
    // Maps each position to the place its value got in the sorted list; positions that are not
    // read get 4.
    uint32_t positionMap = 0;
    for (int p = 0; p < 4; ++p) {
        const uint32_t s = selectorByte(source.selector, p);
        positionMap = withSelectorByte(positionMap, p,
                                       s > 3 ? 4 : static_cast<uint32_t>(literal.position[p]));
    }
    uint32_t swizzle = SWIZZLE_IDENTITY;
    if (program.isLinked()) {
        IrInstruction* d = program.registers->findOrCreateLiteralDecl(n, sorted, &swizzle);
        const bool lists = program.keepsUseLists();
        instruction.setOperandDefinition(i, d, lists, ctx);
        if (!lists) d->addUse(program);
        // No register is bound on this path, so the operand takes its kind and number from the
        // declaration.
        instruction.operand(i).kind = d->operand(0).kind;
        instruction.operand(i).number = d->operand(0).number;
    } else {
        IlRegister* r = program.registers->findOrCreateLiteralRegister(n, sorted, &swizzle);
        instruction.bindOperandRegister(i, r);
    }
    // Joins two steps: from a position to its sorted value, then from that value to the component
    // holding it. If position 0 uses sorted value 1 and the declaration keeps that value in
    // component 2, position 0 reads component 2.
    instruction.operand(i).selector =
        composeSwizzles(InnerSwizzle{swizzle}, OuterSwizzle{positionMap});
}

void setFloatLiteralOperand(IrInstruction& instruction, IrContext& ctx, int i,
                            const float values[4]) {
    LiteralComponent pairs[4];
    for (int c = 0; c < 4; ++c) {
        pairs[c].kind = LITERAL_FLOAT;
        // Copies the bits unchanged, so the sign of zero and NaN payloads survive.
        std::memcpy(&pairs[c].value, &values[c], 4);
    }
    setLiteralOperand(instruction, ctx, i, pairs);
}

void setIntLiteralOperand(IrInstruction& instruction, IrContext& ctx, int i,
                          const int32_t values[4]) {
    LiteralComponent pairs[4];
    // The integer kind keeps these values off the built-in constant path, even when the words
    // would also be valid floats.
    for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_INTEGER, static_cast<uint32_t>(values[c])};
    setLiteralOperand(instruction, ctx, i, pairs);
}

void setDriverConstantOperand(IrInstruction& instruction, IrContext& ctx, int i,
                              const uint32_t references[4]) {
    LiteralComponent pairs[4];
    // This kind rules out both the built-in constants and packing.
    for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_DRIVER_CONSTANT, references[c]};
    setLiteralOperand(instruction, ctx, i, pairs);
}

namespace {

// Component c of a literal declaration is a defined float of these bits.
bool holdsFloat(const IrInstruction& declaration, uint32_t c, uint32_t bits) {
    return ((declaration.literalDefinedBits() >> c) & 1u) != 0 &&
           declaration.literalKind(static_cast<int>(c)) == LITERAL_FLOAT &&
           declaration.literalValue(static_cast<int>(c)) == bits;
}

}  // namespace

// An existing literal declaration of ENTRY that holds the wanted values:
// first one that holds each value at the position the swizzle names, then
// one that holds each anywhere (the swizzle is then rewritten to point at
// the components found). Values compare as bit patterns, so +0.0 and -0.0
// differ as they do everywhere in value numbering. Nothing is created.
IrInstruction* findEntryFloatLiteral(IrProgram& program, const uint32_t values[4],
                                     uint32_t* swizzle) {
    // With no position to read, any literal declaration would fit, so the search is not started.
    if (*swizzle == SWIZZLE_NONE || program.entry == nullptr) return nullptr;
    const IrList& list = program.entry->instructions();
    auto forEachDeclaration = [&list](auto visit) -> IrInstruction* {
        for (const IrListNode* node = list.head.next; node != nullptr && node != &list.tail;
             node = node->next) {
            auto* instruction = const_cast<IrInstruction*>(IrInstruction::fromNode(node));
            if (instruction->isLive() && instruction->opcode() == OP_LITERAL &&
                instruction->isLiteralDeclaration() && visit(*instruction)) {
                return instruction;
            }
        }
        return nullptr;
    };
    const uint32_t wanted = *swizzle;
    // This pass takes the swizzle as it stands: position i wants values[i] in the component it
    // names, and bytes of 4 and above want nothing.
    IrInstruction* found = forEachDeclaration([&](const IrInstruction& d) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t s = (wanted >> (8 * i)) & 0xFFu;
            if (s < 4 && !holdsFloat(d, s, values[i])) return false;
        }
        return true;
    });
    if (found != nullptr) return found;
    uint32_t rewritten = wanted;
    found = forEachDeclaration([&](const IrInstruction& d) {
        // Starts afresh for each declaration, as one that failed part-way may have left changed
        // bytes behind.
        rewritten = wanted;
        for (uint32_t i = 0; i < 4; ++i) {
            if (((wanted >> (8 * i)) & 0xFFu) >= 4) continue;
            uint32_t c = 0;
            while (c < 4 && !holdsFloat(d, c, values[i])) ++c;
            if (c == 4) return false;
            // Replaces byte i alone: for i = 1 and c = 2, bits 8 to 15 are cleared and 0x200 is
            // put in.
            rewritten = (rewritten & ~(0xFFu << (8 * i))) | (c << (8 * i));
        }
        return true;
    });
    if (found != nullptr) *swizzle = rewritten;
    return found;
}

}  // namespace zel

namespace zel {

// An opcode without a property entry counts as unsupported, as does one whose hardware opcode is
// -1.
bool IrTarget::supportsOpcode(uint32_t opcode) const {
    const OpcodeProperty* p = opcodeProperty(opcode);
    return p != nullptr && p->hardwareOpcode != -1;
}

// Searches the entry block and creates nothing, so on null the caller still has to provide the
// values itself.
IrInstruction* IrTarget::findConstantPoolLiteral(IrProgram& program, const uint32_t values[4],
                                                 uint32_t* swizzle) const {
    return findEntryFloatLiteral(program, values, swizzle);
}

}  // namespace zel
