// The register table and the literal constants.
//
// Each program owns one RegisterTable: it maps a register's identity (type,
// number, extra) to its one IlRegister, creating it through the type's
// class on first use, and it indexes the literal declarations so that any
// subset of a declaration's component values, in any order, finds it again.
//
// Literal components are (kind, value) pairs: 1 driver constant, 2 float,
// 3 integer, 4 boolean, 5 loop constant. A literal declaration is an
// OP_LITERAL instruction in ENTRY; one declaration serves every operand
// that reads the same values. Matching compares the 32-bit values; where
// either side is a driver constant the kinds must be equal too, because a
// driver constant is a value supplied at draw time, not its id's bits.
#pragma once

#include <bit>
#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

class IlRegister;
class IrInstruction;
class IrProgram;

enum LiteralKind : uint32_t {
    LITERAL_DRIVER_CONSTANT = 1,
    LITERAL_FLOAT = 2,
    LITERAL_INTEGER = 3,
    LITERAL_BOOLEAN = 4,
    LITERAL_LOOP_CONSTANT = 5,
};

struct LiteralComponent {
    uint32_t kind;
    uint32_t value;
};

// Strict order: by kind, then floats numerically (NaN never less, +0 == -0),
// other kinds as unsigned values.
constexpr bool literalComponentLess(const LiteralComponent& a, const LiteralComponent& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.kind == LITERAL_FLOAT)
        return std::bit_cast<float>(a.value) < std::bit_cast<float>(b.value);
    return a.value < b.value;
}

// A literal's distinct components, largest first, and where each of its four
// components went: the form literals are looked up and filed in.
struct SortedLiteral {
    LiteralComponent sorted[4];
    int n;            // distinct components
    int position[4];  // component c is sorted[position[c]]
};

constexpr SortedLiteral sortLiteral(const LiteralComponent pairs[4]) {
    // The common case, one value in all four components: one distinct
    // component that every component reads.
    auto same = [&](int c) {
        return pairs[c].kind == pairs[0].kind && pairs[c].value == pairs[0].value;
    };
    if (same(1) && same(2) && same(3)) {
        SortedLiteral one{};
        one.sorted[0] = pairs[0];
        one.n = 1;
        return one;
    }
    // Distinct components and the map of each component to its distinct one.
    LiteralComponent distinct[4] = {};
    int map[4] = {};
    int n = 0;
    for (int c = 0; c < 4; ++c) {
        int k = 0;
        while (k < n && !(distinct[k].kind == pairs[c].kind && distinct[k].value == pairs[c].value))
            ++k;
        if (k == n) distinct[n++] = pairs[c];
        map[c] = k;
    }
    // Descending order, bubble sort swapping only when strictly less.
    int order[4] = {0, 1, 2, 3};
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int k = 0; k + 1 < n; ++k)
            if (literalComponentLess(distinct[order[k]], distinct[order[k + 1]])) {
                const int t = order[k];
                order[k] = order[k + 1];
                order[k + 1] = t;
                swapped = true;
            }
    }
    SortedLiteral out{};
    out.n = n;
    int sortedPosition[4] = {};
    for (int k = 0; k < n; ++k) {
        out.sorted[k] = distinct[order[k]];
        sortedPosition[order[k]] = k;
    }
    for (int c = 0; c < 4; ++c) out.position[c] = sortedPosition[map[c]];
    return out;
}

// Hash set with chained buckets of (hash, element) entries. The hash is
// kept with the entry, so an element may be filed under a hash that is no
// longer recomputable from it (the literal sets do that). Entries live in
// one array that doubles as it fills and are chained per bucket by index,
// both ways, in the order they were filed: filing an entry costs no
// allocation of its own, and a bucket reads oldest first (find, forEach) or
// newest first (findLatest). Growing the bucket array re-chains the entries
// in place; each new bucket takes its entries from one old bucket in their
// order, so every bucket stays in filing order.
class IrHashSet {
public:
    // `buckets` must be a power of two; the table, its buckets and its
    // entries come from `pool`. The entry array is made with the first
    // entry, so a table that stays empty costs only its bucket array.
    static IrHashSet* create(IrContext& ctx, uint32_t buckets, int pool = IR_POOL_PROGRAM);
    // Makes the entry array of a table nothing was filed in yet with room
    // for `entries`, for a caller that knows about how many it will file:
    // each doubling of the array copies the entries.
    void reserveEntries(uint32_t entries);
    // Inline while the table neither grows nor needs a larger entry array:
    // every register and every subset of a literal is filed through here.
    void insert(uint32_t hash, void* element) {
        if (count_ >= 2 * bucketCount_ || entryCount_ == entryCapacity_) {
            insertSlow(hash, element);
            return;
        }
        const uint32_t e = ++entryCount_;
        entry(e).element = element;
        entry(e).hash = hash;
        append(e);
        ++count_;
    }
    bool removeFirst(uint32_t hash, void* element);
    // Calls match(element) for the entries filed under hash, in insertion
    // order; answers the first element it accepts.
    template <class Match>
    void* find(uint32_t hash, Match match) const {
        for (uint32_t e = heads_[hash & (bucketCount_ - 1)]; e != 0; e = entry(e).next) {
            const Entry& x = entry(e);
            if (x.hash == hash && match(x.element)) return x.element;
        }
        return nullptr;
    }
    // As find, newest entry first.
    template <class Match>
    void* findLatest(uint32_t hash, Match match) const {
        for (uint32_t e = tails_[hash & (bucketCount_ - 1)]; e != 0; e = entry(e).prev) {
            const Entry& x = entry(e);
            if (x.hash == hash && match(x.element)) return x.element;
        }
        return nullptr;
    }
    // Every element, bucket by bucket, each bucket in filing order.
    template <class Visit>
    void forEach(Visit visit) const {
        for (uint32_t b = 0; b < bucketCount_; ++b)
            for (uint32_t e = heads_[b]; e != 0; e = entry(e).next) visit(entry(e).element);
    }
    uint32_t size() const { return count_; }

private:
    // Links are entry numbers from 1; 0 ends a chain (and marks an empty
    // bucket, so a zeroed bucket array is an empty one).
    struct Entry {
        void* element;
        uint32_t hash;
        uint32_t next;
        uint32_t prev;
    };
    const Entry& entry(uint32_t link) const { return entries_[link - 1]; }
    Entry& entry(uint32_t link) { return entries_[link - 1]; }
    void grow();
    // An entry slot at the end of the array, the array doubled when full.
    uint32_t newEntry();
    // Empty head and tail arrays for `count` buckets.
    void newBuckets(uint32_t count);
    // Links entry e at the end of its bucket's chain.
    void append(uint32_t e) {
        Entry& x = entry(e);
        const uint32_t b = x.hash & (bucketCount_ - 1);
        x.next = 0;
        x.prev = tails_[b];
        if (tails_[b] != 0)
            entry(tails_[b]).next = e;
        else
            heads_[b] = e;
        tails_[b] = e;
    }
    // insert when the buckets or the entry array must grow first.
    void insertSlow(uint32_t hash, void* element);
    IrContext* ctx_;
    int pool_;
    uint32_t bucketCount_;
    uint32_t count_;       // entries filed and not removed
    uint32_t entryCount_;  // slots used, removed entries included
    uint32_t entryCapacity_;
    uint32_t* heads_;  // first (oldest) entry of each bucket
    uint32_t* tails_;  // last (newest) entry of each bucket
    Entry* entries_;
};

class RegisterTable {
public:
    static RegisterTable* create(IrContext& ctx, bool vertexProgram);
    void destroy();

    IlRegister* find(uint32_t type, int32_t number, uint32_t extra) const;
    IlRegister* create(uint32_t type, int32_t number, uint32_t extra);
    IlRegister* findOrCreate(uint32_t type, int32_t number, uint32_t extra);
    // The position and point-size outputs of a vertex program are the EP and
    // ES registers. Inline: every look-up and creation starts with it.
    void remapOutputAlias(uint32_t& type, int32_t& number) const {
        if (type != REGTYPE_PIVO) return;
        if (number == positionOutputNumber) {
            type = REGTYPE_EP;
            number = 0;
        } else if (number == pointSizeOutputNumber) {
            type = REGTYPE_ES;
            number = 0;
        }
    }
    int32_t nextLiteralNumber() { return nextLiteral_--; }
    uint32_t registerCount() const { return registers_->size(); }
    template <class Visit>
    void forEachRegister(Visit visit) const {
        registers_->forEach([&](void* r) { visit(static_cast<IlRegister*>(r)); });
    }

    // Literals -------------------------------------------------------------
    // Linked form: the declaration holding the n pairs; *swizzle selects them.
    IrInstruction* findOrCreateLiteralDecl(int n, const LiteralComponent* pairs, uint32_t* swizzle);
    // Register form: the K register whose declaration holds them.
    IlRegister* findOrCreateLiteralRegister(int n, const LiteralComponent* pairs,
                                            uint32_t* swizzle);
    // Register form: the K register a source reading the four pairs is bound
    // to by setLiteralOperand when the target has no built-in constant for
    // them (the same look-up, packing and filing).
    IlRegister* literalRegister(const LiteralComponent pairs[4]);
    // The same for a literal already in sorted form (a table's literal,
    // sorted when this compiler was built).
    IlRegister* literalRegister(const SortedLiteral& literal);
    IrInstruction* packLiteral(IrInstruction* start, int n, const LiteralComponent* pairs);
    void indexLiteral(int n, IrInstruction* declaration);
    void unindexLiteral(IrInstruction* declaration);
    IrInstruction* findOrCreateDeclaration(uint32_t type, int32_t number);

    // IL literals: 1 when the declaration is listed and one of its first n
    // components is defined with another value, else 0 (listing it if new).
    int addIlLiteral(IrInstruction* declaration, int n, const uint32_t* values);
    IrInstruction* findFloatLiteral(const float values[4], uint32_t swizzle);
    IrInstruction* findFloatLiteralAnyOrder(const float values[4], uint32_t* swizzle);
    // The declaration of the target's built-in constant for the four floats;
    // null when the target has none.
    IrInstruction* targetConstantLiteral(const float values[4]);

    int32_t positionOutputNumber = -1;
    int32_t pointSizeOutputNumber = -1;

private:
    IrInstruction* lookupLiteral(int n, const LiteralComponent* pairs, uint32_t definedBits,
                                 uint32_t* swizzle) const;

    IrContext* ctx_;
    IrHashSet* registers_;
    IrPtrVector* ilLiterals_;
    IrPtrVector* targetConstants_;
    IrHashSet* literalSets_[4] = {};  // by literal size; null until a literal is filed
    uint8_t vertex_;
    int32_t nextLiteral_;
};

// Literal helpers ----------------------------------------------------------

uint32_t literalKeyHash(uint32_t word);
// Hash of the sum of the first n component values of a declaration.
uint32_t literalHash(int n, const IrInstruction& declaration);
// Defined prefix: 1-4 leading defined components; other patterns count 4.
int literalDefinedPrefix(uint32_t definedBits);
// Matches the n probe pairs against the candidate's defined components (any
// positions, backtracking); on success writes the found positions into the
// candidate's source-1 selector and answers true.
bool matchLiteral(int n, IrInstruction& candidate, const LiteralComponent* probe,
                  uint32_t probeDefined);

// Literal tests on source i of an instruction (the source's definition
// must be a literal declaration).
bool operandMatchesLiteral(const IrInstruction& instruction, int i, uint32_t mask,
                           const uint32_t values[4]);
bool operandSingleLiteral(const IrInstruction& instruction, int i, uint32_t mask,
                          LiteralComponent* out);
bool operandIsNonNegativeFloatLiteral(const IrInstruction& instruction, int i);
bool operandLiteralsEncodable(const IrInstruction& instruction, int i, const IrInstruction& user,
                              const IrContext& ctx);

// Makes source i of instruction read the four literal pairs, sharing a
// declaration with every other reader of the same values.
void setLiteralOperand(IrInstruction& instruction, IrContext& ctx, int i,
                       const LiteralComponent pairs[4]);
void setFloatLiteralOperand(IrInstruction& instruction, IrContext& ctx, int i,
                            const float values[4]);
// A live float literal declaration of the program's ENTRY block that holds
// `values` at the positions `*swizzle` uses: first one holding each value at
// the position the swizzle names, then one holding each anywhere (the
// swizzle is then rewritten to the components found). Values compare as bit
// patterns. Null when none exists or the swizzle uses no position; nothing
// is created.
IrInstruction* findEntryFloatLiteral(IrProgram& program, const uint32_t values[4],
                                     uint32_t* swizzle);
void setIntLiteralOperand(IrInstruction& instruction, IrContext& ctx, int i,
                          const int32_t values[4]);
void setDriverConstantOperand(IrInstruction& instruction, IrContext& ctx, int i,
                              const uint32_t references[4]);

}  // namespace zel
