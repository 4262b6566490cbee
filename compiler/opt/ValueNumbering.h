// Value numbering: the front door. Everything that decides which
// instructions compute the same value starts here.
//
// Requires: a program in register form whose dominator tree is built and
// whose phis are placed (the SSA pass group, compiler/opt/Ssa.h, runs it
// as part of its renaming walk, numberValues, when option 9 is on); an IR
// context whose makeValueRecord and valueRecordInstruction callbacks are
// installed (installValueRecordCallbacks, ValueRecord.h); optionally the
// simplifier's hooks (ValueSimplifierHooks below, filled by
// compiler/simplify/Simplifier.h, the library above this one) and the
// walk's hooks (ValueWalkHooks).
//
// Produces: every live instruction's ValueRecord as its attachment 0, with
// the value id each destination component holds and the facts known about
// it; instructions whose computation or result an instruction of a
// dominating block already has removed, their readers renamed to it, or
// turned into moves from it; constant results folded and rewrites of the
// simplifier made (within the session's rewrite limits); outputs packed on
// targets that ask for it. The records, nodes and table live in the pass
// pool and go with it.
//
// The pieces, in the order one instruction meets them:
//   the walk        Ssa.cpp, SsaWalk::numberInstruction: opens a scope per
//                   block of the dominator tree (pushScope/popScope), makes
//                   the instruction's record, propagates and folds moves;
//   the record      ValueRecord.h, ValueRecord::findEquivalentOrInsert: the
//                   record's key (buildKey), the simplifier's rule loop
//                   (ValueRecord::simplify), the computation lookup, the
//                   values and facts (computeValues), the result and cover
//                   lookups, the rewrites into moves, the insertions;
//   the table       this file: the scoped table of records, the value and
//                   constant nodes;
//   the simplifier  compiler/simplify/Simplifier.h: each opcode's rule set,
//                   chosen by the opcode before any rule runs (the list
//                   RULE_SETS in Simplifier.cpp, indexed by ruleSetOf); the
//                   rules rewrite the record's instruction and keep the
//                   record current (ValueRecord::refresh). The rules
//                   themselves, all in compiler/simplify: WholeInstruction.h
//                   (the frame of transforms around the step, the hooks
//                   below), FloatRules.h (float opcodes), IntegerRules.h
//                   (integer opcodes, called by their descriptors),
//                   ValueFacts.h (sign, range and branch facts),
//                   ValueQueries.h (what a rule asks of a record); the
//                   compile plugs them in through simplifierHooks()
//                   (compiler/core/PipelineSteps.cpp).
//
// Which records meet is decided by the table functions below (hash and
// equality) and the scope levels alone.
//
// The state: one ValueNumbering object holds the session's state while a
// program's values are numbered (IrContext::valueNumbering): the tables of
// value and constant nodes, the two probe nodes, the lists of every node
// made, and the scoped table of records. A scope level is one block on the
// current dominator-tree path. Records are filed in four kinds:
//
//   computation  records by what they compute (the key)
//   result       records by the values they produce
//   cover        records whose values can serve another record by a swizzle
//   fact         records that carry facts about one definition in one scope
//
// all in one hash table whose entries carry the block (and so the level)
// they were filed at. A lookup probes the table once and takes, among the
// equal entries of blocks open at levels from the record's scopeHigh down
// to its scopeLow, the innermost level's newest. The walk over the
// dominator tree pushes a block's level when it enters the block
// (pushScope) and pops it when it leaves (popScope); a block entered again
// sees its entries again, a dropped block (dropScope) starts afresh the
// next time (levels that still have it open keep seeing its entries). A
// block may be open at several levels at once.
//
// Nothing is freed one by one. The table only compares records filed under
// the same hash.
#pragma once

#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/opt/ValueRecord.h"

namespace zel {

class Block;
class IrHashSet;
class IrProgram;

enum ValueTableKind : int {
    VALUE_TABLE_COMPUTATION = 0,
    VALUE_TABLE_RESULT = 1,
    VALUE_TABLE_COVER = 2,
    VALUE_TABLE_FACT = 3,
    VALUE_TABLE_KINDS = 4,
};

// The simplifier's rule loop, plugged in by the simplifier (a null entry
// answers "no change"). Each rule receives the record, keeps it current
// (ValueRecord::refresh) when it rewrites, checks the session's rewrite
// limit itself and answers whether it changed the instruction.
struct ValueSimplifierHooks {
    using Rule = bool (*)(ValueRecord* record, IrContext& ctx);
    Rule resolveIndexedSources;     // refresh on change
    Rule simplifySourceSwizzles;    // keeps the record current itself
    Rule insertSourceCopies;        // a temporary copy for a source that needs one
    Rule simplifyInstruction;       // per-instruction step, run while it changes (16 at most)
    Rule simplifyMove;              // keeps the record current itself
    Rule moveConstantsToLiteral;    // refresh on change
    Rule simplifyConstantOperands;  // keeps the record current itself

    // Fact building, called by ValueRecord::computeValues in this order (a
    // null entry does nothing): the opcode's own facts first; then, for each
    // result component whose value is newly made, its sign class and its
    // range class (one step, with the per-component saturate-changed bytes,
    // which start at 1) and the copy of the node's facts into the computed
    // component; finally the sign and range classes of the written result.
    void (*buildOpcodeFacts)(ValueRecord* record) = nullptr;
    void (*propagateSignAndRangeClasses)(ValueRecord* record, int c,
                                         uint8_t saturateChanged[4]) = nullptr;
    void (*copyValueNodeFacts)(ValueRecord* record, int c, const ValueNode* node) = nullptr;
    void (*computeResultClasses)(ValueRecord* record) = nullptr;
};

// Steps of the walk that numbering one instruction calls back into.
struct ValueWalkHooks {
    // Move propagation: removes a plain move whose destination can take
    // its source's value; true when it removed the move. Null: never.
    bool (*propagateMove)(IrProgram& program, IrInstruction* move, Block* block, IrContext& ctx);
    // Splitting w off a vector result (option 60) and expanding dot products
    // (option 18); true when the instruction changed. Null: never.
    bool (*splitW)(ValueRecord* record, IrContext& ctx);
    bool (*expandDotProduct)(ValueRecord* record, IrContext& ctx);
    // The target's hook for a literal's constant node on first use; null:
    // nothing.
    void (*literalNode)(ConstantNode* node, IrContext& ctx);
};

class ValueNumbering {
public:
    // Starts numbering for the context's program: the node lists, the node
    // tables by bits and by computation, value nodes 1, 2 and 3, the level
    // vectors;
    // makes it the context's valueNumbering. Hooks may be null.
    static ValueNumbering* start(IrContext& ctx, const ValueSimplifierHooks* simplifier,
                                 const ValueWalkHooks* walk);
    // Pops every level still open and detaches from the context.
    void finish();
    static ValueNumbering* of(const IrContext& ctx) { return ctx.valueNumbering; }

    // Nodes -----------------------------------------------------------------
    // The constant node of a 32-bit pattern, made on first use.
    ConstantNode* findOrCreateConstantNode(uint32_t bits);
    ConstantNode* findConstantNodeById(int32_t id) const;
    // The ids of the constants of the branch-fact walk, in the order of
    // FACT_WALK_CONSTANT_BITS: made in that order at the first walk of the
    // run and then kept, since no constant node goes while numbering runs.
    static constexpr int FACT_WALK_CONSTANTS = 5;
    static constexpr uint32_t FACT_WALK_CONSTANT_BITS[FACT_WALK_CONSTANTS] = {
        0u, 1u, 0xFFFFFFFFu, 0x3F800000u, 0xBF800000u};
    const int32_t* factWalkConstants();
    // Bits of a constant id (CONSTANT_BITS_UNKNOWN when it names none).
    uint32_t constantBits(int32_t id) const;
    // A new value node for component c of the record: for vector-ALU results
    // and phis, an equal node (same computation in that component) already
    // in the table is returned instead.
    ValueNode* createValueNode(ValueRecord* record, int component);
    ValueNode* findOrCreateValueNode(ValueRecord* record, int component);
    ValueNode* findValueNode(int32_t id) const {
        // While every node has the id of its place in the list, a node made
        // here is found by its place; otherwise (and for the fixed ids) the
        // list is searched.
        if (idsInPlace_ && id > VALUE_ANY) {
            const int64_t place = static_cast<int64_t>(id) - firstValueId_ + FIXED_VALUE_NODES;
            if (place < FIXED_VALUE_NODES || place >= static_cast<int64_t>(valueNodes_->size()))
                return nullptr;
            ValueNode* node = valueNodes_->get<ValueNode>(static_cast<uint32_t>(place));
            return node->id == id ? node : nullptr;
        }
        return findValueNodeSlowly(id);
    }
    // A fresh node nobody else shares.
    ValueNode* newValueNode(ValueRecord* record, int component);

    // Scopes ---------------------------------------------------------------------
    // Opens the next level for the block: the entries it had when it was
    // open before become visible again; a block entered for the first time
    // files its branch facts. Answers the level.
    int32_t pushScope(Block* block);
    // Closes the innermost level; its block keeps its entries.
    void popScope();
    // Closes the innermost level and forgets its block's entries.
    void dropScope();
    int32_t level() const { return level_; }
    Block* blockAt(int32_t level) const;

    // Lookups over levels high down to low; the first hit of the innermost
    // level wins. Probe records are not inserted.
    ValueRecord* findComputation(const ValueRecord* probe, int32_t high, int32_t low) const;
    ValueRecord* findResult(const ValueRecord* probe, int32_t high, int32_t low) const;
    ValueRecord* findCover(const ValueRecord* probe, int32_t high, int32_t low) const;
    ValueRecord* findFact(const ValueRecord* probe, int32_t high, int32_t low) const;
    // False when no fact can be filed for the probe's instruction (no fact
    // at all, or none under its hash), whatever components it probes:
    // findFact would answer null.
    bool mayHoldFact(const ValueRecord* probe) const {
        if (!factsFiled_) return false;
        const uint32_t hash = factHash(probe);
        return ((factHashBits_[(hash >> 6) & 3] >> (hash & 63)) & 1u) != 0;
    }
    void insert(ValueTableKind kind, int32_t level, ValueRecord* record);

    // Table functions (hash of a record; equality of a stored record and a
    // probe, true = equal). A hash may only tell apart what its equality
    // tells apart; the finer it is, the fewer entries a lookup compares.
    // The computation hash is the one ValueRecord::buildKey keeps with the
    // key it builds (ValueRecord::keyHash).
    static uint32_t computationHash(const ValueRecord* record);
    static bool computationEqual(const ValueRecord* stored, const ValueRecord* probe);
    static uint32_t resultHash(const ValueRecord* record);
    static bool resultEqual(const ValueRecord* stored, const ValueRecord* probe);
    static uint32_t coverHash(const ValueRecord* record);
    static bool coverEqual(const ValueRecord* stored, const ValueRecord* probe);
    static uint32_t factHash(const ValueRecord* record) {
        return record->instruction != nullptr ? static_cast<uint32_t>(record->instruction->id) : 0u;
    }
    static bool factEqual(const ValueRecord* stored, const ValueRecord* probe);
    // Hash of the value node for component c of a record in the table of
    // shared value nodes.
    static uint32_t valueNodeHash(const ValueRecord* record, int component);

    // Whether the walk has met an indexed read (categories 41-43) so far;
    // the walk notes each one as it links the reader's sources.
    bool indexedReadMet() const { return indexedReadMet_; }
    void noteIndexedRead() { indexedReadMet_ = true; }
    // Whether any live instruction of the program is an indexed read
    // (scanned once).
    bool programHasIndexedRead(const IrProgram& program);

    IrContext& context() const { return *ctx_; }
    const ValueSimplifierHooks* simplifier() const { return simplifier_; }
    const ValueWalkHooks* walkHooks() const { return walk_; }
    IrPtrVector* valueNodes() const { return valueNodes_; }
    IrPtrVector* constantNodes() const { return constantNodes_; }

private:
    // The three fixed value nodes (ids 1-3) lead the list of value nodes.
    static constexpr int64_t FIXED_VALUE_NODES = 3;
    ValueNode* findValueNodeSlowly(int32_t id) const;

    IrContext* ctx_;
    const ValueSimplifierHooks* simplifier_;
    const ValueWalkHooks* walk_;
    IrHashSet* constantsByBits_;
    IrHashSet* nodesByComputation_;
    // The ids of the first value node and the first constant node made
    // here: nodes are found by id through their place in the node lists.
    int32_t firstValueId_;
    int32_t firstConstantId_;
    bool idsInPlace_;  // every node made so far has the id of its place
    bool factsFiled_;  // some fact table has had an entry
    // Bit (hash mod 256) set for the hash of every fact filed: a probe whose
    // bit is clear has no fact to find. Few definitions carry facts, and
    // every source of every record is probed for them.
    uint64_t factHashBits_[4];
    bool factWalkConstantsMade_;
    int32_t factWalkConstants_[FACT_WALK_CONSTANTS];
    ConstantNode* constantProbe_;
    ValueNode* valueProbe_;
    IrPtrVector* valueNodes_;
    IrPtrVector* constantNodes_;
    // The scoped table: chains of entries by hash, newest first.
    struct Entry;
    struct BlockScope;
    Entry** buckets_;
    uint32_t bucketMask_;
    uint32_t entryCount_;
    // The scope of each open level (index = level) and every block's
    // current scope by block id (null: none yet, or dropped).
    IrPtrVector* levelScopes_;
    IrPtrVector* blockScopes_;

    BlockScope* scopeAt(int32_t level) const;
    static int32_t openLevelAtMost(const BlockScope* scope, int32_t high);
    void file(ValueTableKind kind, uint32_t hash, BlockScope* scope, ValueRecord* record);
    void grow();
    template <class Equal>
    ValueRecord* find(ValueTableKind kind, uint32_t hash, const ValueRecord* probe, int32_t high,
                      int32_t low, Equal equal) const;
    int32_t level_;
    bool indexedReadMet_;
    int8_t programHasIndexedRead_;  // -1 until the program was scanned
};

// Value counters back to their start (value nodes 4, constants -2), at
// every stage reset.
void resetValueCounters(IrContext& ctx);

// The rules of value records that opcode value hooks call through the
// simplifier's rule table (reduceFetchCoordinate and refresh).
struct SimplifierRuleTable;
void installValueRecordRules(SimplifierRuleTable& rules);

}  // namespace zel
