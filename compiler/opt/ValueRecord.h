// Value records: what an instruction's destination components hold.
// (Value numbering as a whole: compiler/opt/ValueNumbering.h.)
//
// Every live instruction of a program in SSA form gets a ValueRecord while
// the program's values are numbered: the value id each destination
// component holds after the instruction, the facts known about those
// values, and a key that describes the computation. Value numbering
// (ValueNumbering.h) looks records up by key or by result to find an
// earlier instruction in a dominating block that computes the same thing,
// and the simplifier's rules read and rebuild records as they rewrite.
//
// Value ids: 0 not set; 1 the value of an undefined definition (and the
// previous value of an instruction without a previous-value operand); 2 an
// unwritten component without previous value; 3 any value (probes only);
// 5 and up name ValueNodes; -3 and below name ConstantNodes, one node per
// distinct 32-bit pattern (so +0.0 and -0.0 are different constants).
//
// A record lives in the pass pool (IR_POOL_PASS) and is attachment 0 of its
// instruction's attached-value vector; attachment n of a phi is the record
// of the value that arrives through predecessor n.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/Swizzle.h"

namespace zel {

class Block;
class IlRegister;
class IrInstruction;
class IrProgram;
struct IrOperand;

// Value ids with a fixed meaning.
constexpr int32_t VALUE_NOT_SET = 0;
constexpr int32_t VALUE_UNDEFINED = 1;
constexpr int32_t VALUE_UNWRITTEN = 2;
constexpr int32_t VALUE_ANY = 3;
// The first ids the two counters hand out (value nodes count up from 4,
// constant nodes down from -2, each changed before use).
constexpr int32_t FIRST_VALUE_NODE_ID = 5;
constexpr int32_t FIRST_CONSTANT_NODE_ID = -3;
// Bits of a constant node or probe that stand for an unknown channel.
constexpr uint32_t CONSTANT_BITS_UNKNOWN = 0x7FFFFFFE;
// Source component "none".
constexpr int32_t NO_SOURCE_COMPONENT = 4;

inline bool isConstantValueId(int32_t id) { return id <= FIRST_CONSTANT_NODE_ID; }
inline bool isValueNodeId(int32_t id) { return id > 0; }

// Facts of one component of a value, read by the value-fact rules. A set of
// facts is shared by every component that holds it and never changes once
// made; a component without a set has every fact 0, no source component and
// no writer. The classes and the source component are small numbers and
// take a byte each (a large program holds several hundred sets).
struct ComponentFacts {
    IrInstruction* writer;  // the instruction that really writes the component
    int32_t addConstant;
    int32_t mulConstant;
    int32_t otherValue;
    int8_t signClass;        // a SignClass
    int8_t rangeClass;       // a RangeClass
    int8_t sourceComponent;  // 0-3; NO_SOURCE_COMPONENT = none
    uint8_t hasAddFact;
    uint8_t hasMulFact;

    // No facts: every field 0, sourceComponent NO_SOURCE_COMPONENT.
    static ComponentFacts none();
};

// Per-component values and facts of one side of a record (result,
// computed, previous). The facts of a component stand in a shared set
// (null: none), so clearing and copying components moves a few words.
struct ValueComponents {
    int32_t value[4];
    const ComponentFacts* facts[4];

    // Every value 0, no facts.
    void clear();
    // Value and facts of component c from component `from` of `source`.
    void copyComponent(int c, const ValueComponents& source, int from);
    // The facts of component c (ComponentFacts::none() when it has none).
    ComponentFacts factsOf(int c) const;
    // Gives component c a copy of `f` (pass pool); no facts at all keep no
    // set, and a set equal to `f` is kept as it is.
    void setFacts(int c, const ComponentFacts& f, IrContext& ctx);
    int32_t signClass(int c) const { return facts[c] != nullptr ? facts[c]->signClass : 0; }
    int32_t rangeClass(int c) const { return facts[c] != nullptr ? facts[c]->rangeClass : 0; }
    int32_t sourceComponent(int c) const {
        return facts[c] != nullptr ? facts[c]->sourceComponent : NO_SOURCE_COMPONENT;
    }
    IrInstruction* writer(int c) const { return facts[c] != nullptr ? facts[c]->writer : nullptr; }
};

// The words of a computation that only some instructions have: the
// per-channel words and a fetch's parameters. Most keys have none (every
// word zero) and point at no block; the others point at a block of the pass
// pool that never changes once made, so that keys and their copies can
// share it.
struct ValueKeyWords {
    uint32_t channelWords[12];
    uint32_t resourceRecord[9];
};

// The key of a computation: 124 bytes compared as they stand (from
// `opcode` to the end), then the extra words, compared by content. Unused
// bytes are 0. Sources are numbered 1-5: the accessors take the source
// number and the arrays hold only those five. The modifiers are flags, a
// byte per source (bits 0-3 negate per read position, bits 4-7 abs), so
// that the key that is built, hashed and compared for every record stays
// small.
struct ValueKey {
    const ValueKeyWords* extra;  // null when every extra word is 0; compared by content
    uint32_t opcode;
    uint32_t destKind;           // when the destination is not a plain general register
    int32_t destNumber;          // likewise
    uint32_t identity;           // instruction id (or word) of instructions that stand alone
    int32_t sourceValues[5][4];  // per source 1-5 and read position: the value id supplied
    uint32_t companions[5];
    uint8_t modifierFlags[5];  // per source 1-5: the negate and abs flags
    uint8_t saturate;
    int8_t outputShift;
    uint8_t spare;  // always 0, so that the compared bytes end on a whole word

    static constexpr int SOURCES = 5;
    // The bytes compared as they stand: from `opcode` to the end.
    static constexpr size_t FIXED_BYTES = 31 * sizeof(uint32_t);
    const void* fixedBytes() const { return &opcode; }
    int32_t& sourceValue(int n, int c) { return sourceValues[n - 1][c]; }
    int32_t sourceValue(int n, int c) const { return sourceValues[n - 1][c]; }
    uint32_t& companion(int n) { return companions[n - 1]; }
    uint32_t companion(int n) const { return companions[n - 1]; }
    uint8_t& modifiers(int n) { return modifierFlags[n - 1]; }
    uint8_t modifiers(int n) const { return modifierFlags[n - 1]; }
    uint32_t negate(int n, int c) const { return (modifiers(n) >> c) & 1u; }
    uint32_t absolute(int n, int c) const { return (modifiers(n) >> (4 + c)) & 1u; }
    void setModifiers(int n, int c, uint32_t negateFlag, uint32_t absoluteFlag) {
        const auto bits = static_cast<uint8_t>((1u << c) | (1u << (4 + c)));
        modifiers(n) =
            static_cast<uint8_t>((modifiers(n) & ~bits) | (negateFlag != 0 ? 1u << c : 0u) |
                                 (absoluteFlag != 0 ? 1u << (4 + c) : 0u));
    }
    // Same computation: equal fixed bytes and equal extra words.
    bool equals(const ValueKey& other) const;
};
static_assert(offsetof(ValueKey, opcode) == sizeof(void*) &&
                  offsetof(ValueKey, spare) + 1 == sizeof(void*) + ValueKey::FIXED_BYTES,
              "the compared bytes follow the extra words' pointer without a gap");

struct ValueRecord;

// A value identity (ids 1, 2, 3 and 5 up). Never freed individually.
// Pointers first, then words, then bytes: nothing is padded but the tail.
// The component, the classes and the source component are small numbers
// and take a byte each (a large program makes over a thousand nodes).
struct ValueNode {
    ValueRecord* record;  // the record that created it
    IrInstruction* writer;
    int32_t id;
    int32_t addConstant;
    int32_t mulConstant;
    int32_t otherValue;
    int8_t component;        // 0-3; -1 = none
    int8_t signClass;        // a SignClass
    int8_t rangeClass;       // a RangeClass
    int8_t sourceComponent;  // 0-3; NO_SOURCE_COMPONENT = none
    uint8_t hasAddFact;
    uint8_t hasMulFact;
};

// A constant identity: one per distinct 32-bit pattern.
struct ConstantNode {
    uint32_t bits;
    int32_t id;
    uint8_t kind;  // 2 for a literal component of a literal declaration
    uint8_t flags;
    IrInstruction* literal;       // the declaring instruction of a literal component
    IlRegister* literalRegister;  // its destination register
    int32_t component;            // NO_SOURCE_COMPONENT = none
    uint32_t literalValue;        // CONSTANT_BITS_UNKNOWN when none
    uint8_t literalByte;          // filled by the simplifier for literals
    uint32_t literalWord;         // likewise
};

// Source slots a record keeps definitions and read components for: sources
// 1-8 (the most an opcode has) and the slot after the last source, which
// holds the destination's current definition. Slot 0 is unused.
constexpr int VALUE_RECORD_SOURCE_SLOTS = 10;

struct ValueRecord {
    // Fields, in order.
    ValueComponents result;    // what each destination component holds after the instruction
    ValueComponents computed;  // values and facts computed for the written components
    ValueComponents previous;  // values of the previous-value operand (1 when none)
    IrInstruction* instruction;
    IrContext* session;
    ConstantNode* resultConstants[4];  // per component, the known constant; null when unknown
    ValueNode* resultNodes[4];         // per component, the node created for the result
    ValueKey key;
    IrInstruction* sourceDefinitions[VALUE_RECORD_SOURCE_SLOTS];  // by source number (0 unused)
    int32_t scopeHigh;  // highest scope level searched (the insertion level); -1 until set
    int32_t scopeLow;   // lowest scope level searched; -1 until set
    // The key's computation hash (ValueNumbering::computationHash), worked
    // out at the first lookup or filing after buildKey and kept while the
    // key stays (keyHashed set); a rebuilt key is hashed again only when it
    // is looked up.
    mutable uint32_t keyHash;
    // Per source slot, the positions the instruction reads: bit c for
    // position c (readsComponent).
    uint8_t readMasks[VALUE_RECORD_SOURCE_SLOTS];
    uint8_t probeComponents[4];  // components a reader takes while probing the fact tables
    mutable uint8_t keyHashed;
    int8_t factVariableSource;  // add/multiply-by-constant facts: source of the variable
    int8_t factConstantSource;  // and of the constant; -1 until set
    // Set once anything outside the record's own instruction keeps a
    // pointer to it: a value table's entry, a value node, a phi's incoming
    // values. The walk gives a record back for reuse (takeBack) only while
    // this is clear.
    uint8_t held;

    // Creation ----------------------------------------------------------------
    // A new record for the instruction (pass pool), initialised; an
    // instruction without attached values gets the vector with the record
    // as attachment 0. The walk numbers it.
    static ValueRecord* create(IrInstruction* instruction, IrContext& ctx);
    // As create, for an instruction that findEquivalentOrInsert numbers
    // next: read masks stay clear until that step computes them (it
    // does so before anything reads them).
    // `reuse`, when given, is a record given back by takeBack: it is
    // cleared and made the new one instead of a block of the pass pool.
    static ValueRecord* createForNumbering(IrInstruction* instruction, IrContext& ctx,
                                           ValueRecord* reuse = nullptr);
    // The record of an instruction the walk has just removed, when nothing
    // but that instruction points at it (held clear, the instruction's own
    // record, not its destination register's current value): the
    // instruction forgets it and it is answered for createForNumbering to
    // reuse. Null when it must stay.
    static ValueRecord* takeBack(ValueRecord* record);
    // The record of a definition the IR makes outside the walk (initial
    // definitions, entry phis, call copies, values pushed again): the
    // instruction's own record when it has one, else a new record that,
    // while value numbering runs (IrContext::valueNumbering), gets its
    // values at once (numberAlone) so that no reader keys on an unset
    // value. This is what IrContext::makeValueRecord calls.
    static ValueRecord* forDefinition(IrInstruction* instruction, IrContext& ctx);
    // Key and values of the instruction without looking anything up or
    // inserting it anywhere.
    void numberAlone();
    // The instruction a record stands for (IrContext::valueRecordInstruction).
    static IrInstruction* instructionOf(void* host, ValueRecord* record);
    // Clears the three sub-records, sets the scope range and fact sources to
    // -1, clears result nodes and the key, computes the read masks and makes
    // sure the instruction has its attached-value vector.
    void init();
    static void initComponents(ValueComponents& components) { components.clear(); }
    // A copy (pass pool) of the three sub-records, instruction,
    // probeComponents, session and key; other fields zero.
    ValueRecord* clone() const;
    // A copy that holds only the sub-records, instruction, probeComponents
    // and session.
    ValueRecord* cloneHead() const;

    // Building ---------------------------------------------------------------
    // Clears the key, recomputes the read masks and rebuilds the key; every
    // rule that changes the instruction calls it.
    void refresh();
    // As refresh after a rule changed only source n's swizzle: source n's
    // read components and key entries are made again, the rest stays; the
    // key is the one refresh would build. A record whose key already stands
    // for its own instruction (a source without a known value) is refreshed
    // whole.
    void refreshSource(int n);
    void buildKey();
    void computeReadComponents();
    // The current definition of every source register in the instruction's
    // block (sourceDefinitions); under options 9 and 11 also the
    // destination register's, in the slot after the last source.
    void collectSourceDefinitions();
    // Sorts the sources of a commutative opcode so that the smaller value id
    // comes first; true when it swapped (the record is then refreshed).
    bool orderCommutativeSources();
    void computeValues();
    void absorbPreviousValue();
    // Result values from computed and previous ones; the record becomes
    // attachment 0 of its instruction.
    void settleResult();
    void settleValues();
    // Fills result values with source 1's values for written components
    // and with previous values for kept ones.
    void resultFromFirstSource();

    // Numbering ----------------------------------------------------------------
    // Numbers the instruction against the scoped tables of levels high down
    // to low. True when the instruction was removed or replaced; *survivor
    // (when given) then names the surviving record. False when the record
    // was inserted and the instruction stays.
    bool findEquivalentOrInsert(IrProgram& program, int32_t high, int32_t low,
                                ValueRecord** survivor = nullptr);
    // Replaces the instruction by the equivalent record `by`; false when
    // refused (flags 0x8 and 0x10).
    bool replaceBy(ValueRecord* by, IrProgram& program);
    // The rule loop of the simplifier (ValueNumbering.h,
    // ValueSimplifierHooks); false when option 11 is off.
    bool simplify();
    // Drops the fetch's last coordinate when source 1 supplies the constant
    // +0.0 or -0.0 in w and the target has the reduced opcode.
    bool reduceFetchCoordinate();

    // Steps of the walk over the dominator tree (defined with the walk).
    bool foldSourceMoves(IrProgram& program);
    bool simplifyGradientFetch();

    // Queries -------------------------------------------------------------------
    // The instruction reads position c of source slot n.
    bool readsComponent(int n, int c) const { return ((readMasks[n] >> c) & 1u) != 0; }
    // The key's computation hash, kept with the key once worked out.
    uint32_t computationHashOf() const;
    // Sources other than the previous-value operand.
    int plainSourceCount() const {
        if (instruction == nullptr) return 0;
        const int n =
            instruction->hasPreviousValue() ? instruction->srcCount - 1 : instruction->srcCount;
        return n < 0 ? 0 : n;
    }
    // The definition of source n: sourceDefinitions[n], else the operand's.
    // In line: the simplifier's rules ask it of every source.
    IrInstruction* sourceDefinition(int n) const {
        if (n > 0 && n < VALUE_RECORD_SOURCE_SLOTS && sourceDefinitions[n] != nullptr)
            return sourceDefinitions[n];
        return instruction->operand(n).definition;
    }
    // The record supplying source n: the source register's current value
    // in the instruction's block when it is that definition's, else the
    // definition's own record.
    ValueRecord* sourceRecord(int n) const;
    // The value source n supplies at source position c (0 for selector 4
    // or an unknown value): a constant read through abs and negate is the
    // constant it reads; for other values *negate and *absolute name the
    // modifiers. A phi's source n supplies attachment n's value.
    int32_t suppliedValue(int n, int c, uint32_t* negate, uint32_t* absolute) const;
    // The same from a given record of the source's definition.
    int32_t suppliedValueFrom(const ValueRecord* definition, int n, int c, uint32_t* negate,
                              uint32_t* absolute) const;
    int32_t sourceValueAt(int n, int c) const;
    // The destination mask writes component c (computed or constant).
    bool writesComponent(int c) const {
        return instruction != nullptr && instruction->dstCount != 0 &&
               selectorByte(instruction->operand(0).selector, static_cast<uint32_t>(c)) !=
                   MASK_SKIPPED;
    }
    bool writesAnyComponent() const;
    int32_t resultValue(int c) const { return result.value[c]; }
    // Each written component is computed from the same position of every
    // source (the read rules of the opcode), so equal inputs there give
    // equal results.
    bool isComponentWise() const;
    // New value nodes of the record may be shared with equal computations
    // (vector ALU results computed component-wise, and phis).
    bool sharesValueNodes() const;
    bool hasUndefinedPhiSource() const;

private:
    // Bit c: component c's constant moved through saturate came out
    // unchanged.
    uint8_t saturateChangesNothing_;
    bool saturateKeeps(int c) const { return ((saturateChangesNothing_ >> c) & 1u) != 0; }
    void setSaturateKeeps(int c, bool keeps) {
        const auto bit = static_cast<uint8_t>(1u << c);
        saturateChangesNothing_ = static_cast<uint8_t>(keeps ? saturateChangesNothing_ | bit
                                                             : saturateChangesNothing_ & ~bit);
    }
    // The key met a source whose value is not known (or a source beyond the
    // keyed five): the instruction is its own computation.
    uint8_t unknownSource_;
    // Source n's key entries (values and modifier flags at its read
    // positions) on a cleared entry; whether a read position has no known
    // value.
    bool keySource(int n, bool plainScalar);
    // While computeValues runs the instruction does not change, so whether
    // it is component-wise and whether it shares value nodes are worked out
    // once: -1 not yet known, else 0 or 1; only kept while caching_ is set.
    uint8_t caching_;
    mutable int8_t componentWiseCache_;
    mutable int8_t sharesCache_;

    // Fills the fields init sets on a record that is still all zero.
    void initFresh(bool withReadComponents);
    bool computeComponentWise() const;
    bool computeSharesValueNodes() const;

    ValueRecord* sourceRecordWithFacts(int n);
    int32_t freshValue(int c);
    int32_t computedValue(int c);
    int32_t movedValue(int n, int c);
    int constantSelectSource(int c) const;
    // The phases of computeValues.
    void keepFactNodes();
    void chooseValues();
    void mergeValues();
    void literalValues();
    void computeOneOrPerComponent();
    void maskConstantValues();
    void computeFacts(uint8_t saturateChanged[4]);
    void dropNeedlessSaturate(const uint8_t saturateChanged[4]);
    void absorbPrevious(bool rewrite);
    void dropPreviousValueOperand();
    IrInstruction* liveInstructionOf(const ValueRecord* record) const;
    void becomeMoveFrom(IrInstruction* source, uint32_t swizzle);
    bool propagateNewMove(IrProgram& program);
    bool coversWrittenComponents(const IrInstruction& other) const;
    // The phases of findEquivalentOrInsert.
    void splitBeforeKeying();
    bool simplifyBeforeLookup(IrProgram& program);
    ValueRecord* lookUpComputation(int32_t high, int32_t low);
    bool replaceBySpecialResult(IrProgram& program, ValueRecord** survivor);
    bool becomeMoveFromCover(IrProgram& program, int32_t high, int32_t low, bool* rewritten);
    bool rewriteAsMoveOfEqualValues(IrProgram& program, ValueRecord* computation, int32_t high,
                                    int32_t low);
    bool removeDeadWrite(IrProgram& program);
};

// The ValueRecord callbacks of the IR context: valueRecordInstruction is
// ValueRecord::instructionOf; makeValueRecord maps the context's host to the
// context and calls ValueRecord::forDefinition. The owner of the host fills
// both with this, naming how its host finds the context.
template <IrContext& (*ContextOfHost)(void* host)>
void installValueRecordCallbacks(IrContext& ctx) {
    ctx.makeValueRecord = [](void* host, IrInstruction* instruction) {
        return ValueRecord::forDefinition(instruction, ContextOfHost(host));
    };
    ctx.valueRecordInstruction = &ValueRecord::instructionOf;
}

// Attached values -------------------------------------------------------------
// Attachment n of the instruction (0 its own record); null when none.
ValueRecord* attachedValue(const IrInstruction& instruction, uint32_t n);
void setAttachedValue(IrInstruction& instruction, uint32_t n, ValueRecord* record, IrContext& ctx);
// Result value id of component c of attachment n; 0 when there is none.
int32_t attachedValueId(const IrInstruction& instruction, uint32_t n, int c);
// The instruction's own record, created when it has none.
ValueRecord* ownRecord(IrInstruction& instruction, IrContext& ctx);

// Shared predicates ---------------------------------------------------------------
// No saturate, no output shift, and source n has neither negate nor abs.
bool isUnmodifiedSource(const IrInstruction& instruction, int n);
// 283 -> 277, 298 -> 296, 304 -> 301, any other -> 102.
uint32_t gradientFreeFetchOpcode(uint32_t opcode);
// A register result, or a destination of kind CF_INDEX or AR.
bool hasValueResult(const IrInstruction& instruction);
// An index load (category 27) into kind AR.
bool isAddressRegisterLoad(const IrInstruction& instruction);
// Category 18 or 14.
bool isExport(const IrInstruction& instruction);

}  // namespace zel
