// ShaderInfo record operations: constant lists, keyed tables, the
// loop-constant entry, special-register marks and the inline table.
#include "contracts/compiler/ShaderInfo.h"

namespace zel {

namespace {

// Guards the later write to values[component], so only 0 to 3 may pass; a component of 4 or -1
// makes the add functions answer 0 with nothing written.
bool validComponent(std::int32_t component) { return component >= 0 && component < 4; }

// Loop-constant entry types (see addLoopConstant).
std::int32_t loopEntryType(const LoopConstantDescription& d) {
    const std::int32_t* w = d.words;  // w[0] is the first word, w[8] the ninth
    bool secondPresent = w[1] != -1;
    if (secondPresent) {
        bool seventhPresent = w[6] != -1;
        if (!seventhPresent) return w[2] != 0 ? 26 : 27;
        return w[2] != 0 ? 29 : 30;
    }
    bool sixthPresent = w[5] != -1;
    if (!sixthPresent) return w[4] == 255 ? 22 : 23;
    return w[4] == 255 ? 24 : 25;
}

// An absent word is stored as 0, so the finished entry no longer tells absent from a real 0 in
// that field.
std::int32_t presentOrZero(std::int32_t word) { return word == -1 ? 0 : word; }

bool inMap(std::int32_t registerNumber) {
    return registerNumber >= 0 && static_cast<std::uint32_t>(registerNumber) < SHADER_MAP_BITS;
}

// The registers a loop-constant entry marks in the loop-register map: the
// first word's when there is no second, and then the sixth word's too when
// it is present.
bool marksFirstRegister(const LoopConstantDescription& d) { return d.words[1] == -1; }
// A sixth word beside a second word marks nothing, although addLoopConstant still stores it in
// wordE.
bool marksSixthRegister(const LoopConstantDescription& d) {
    return marksFirstRegister(d) && d.words[5] != -1;
}

}  // namespace

// Appends without looking for duplicates, so the same register and component can occur more than
// once. Every refusal comes before the count moves, so a 0 leaves the record unchanged.
std::int32_t ShaderInfo::addListEntry(ConstantListIndex list, std::int32_t registerNumber,
                                      std::uint32_t value, std::int32_t component,
                                      std::int32_t entryType) {
    if (!validComponent(component)) return 0;
    if (listCount[list] >= listCapacity[list] || !listEntries[list]) return 0;
    ShaderConstantEntry& entry = listEntries[list][listCount[list]++];
    // Clears whatever the slot held, so the words not set here read as their defaults until a
    // caller such as addLoopConstant fills them.
    entry = ShaderConstantEntry{};
    entry.registerNumber = registerNumber;
    entry.component = component;
    entry.entryType = entryType;
    entry.value = value;
    return 1;
}

// Keeps one entry per register and merges components into it: adding register 7 component 0, then
// register 7 component 2, uses a single entry. Adding the same component again overwrites its
// value.
std::int32_t ShaderInfo::addKeyedConstant(ConstantListIndex table, std::int32_t registerNumber,
                                          std::uint32_t value, std::int32_t component) {
    if (!validComponent(component)) return 0;
    KeyedConstant* entries = tableEntries[table];
    if (!entries) return 0;
    // The count is the caller's word: never scan or write past the capacity.
    std::uint32_t count =
        tableCount[table] < tableCapacity[table] ? tableCount[table] : tableCapacity[table];
    KeyedConstant* entry = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (entries[i].registerNumber == registerNumber) {
            entry = &entries[i];
            break;
        }
    }
    if (!entry) {
        // Reached only for a register not found, so a full table still takes further components of
        // registers it already holds.
        if (tableCount[table] >= tableCapacity[table]) return 0;
        entry = &entries[tableCount[table]++];
        *entry = KeyedConstant{};
    }
    entry->registerNumber = registerNumber;
    entry->values[component] = value;
    return 1;
}

std::int32_t ShaderInfo::addFloatConstant(std::int32_t registerNumber, std::uint32_t value,
                                          std::int32_t component, bool asListEntry) {
    return asListEntry ? addListEntry(CONSTANT_LIST_FLOAT, registerNumber, value, component,
                                      SHADER_CONSTANT_FLOAT)
                       : addKeyedConstant(CONSTANT_LIST_FLOAT, registerNumber, value, component);
}

std::int32_t ShaderInfo::addIntConstant(std::int32_t registerNumber, std::uint32_t value,
                                        std::int32_t component, bool asListEntry) {
    return asListEntry ? addListEntry(CONSTANT_LIST_INT, registerNumber, value, component,
                                      SHADER_CONSTANT_INT)
                       : addKeyedConstant(CONSTANT_LIST_INT, registerNumber, value, component);
}

std::int32_t ShaderInfo::addBoolConstant(std::int32_t registerNumber, std::uint32_t value,
                                         std::int32_t component, bool asListEntry) {
    return asListEntry ? addListEntry(CONSTANT_LIST_BOOL, registerNumber, value, component,
                                      SHADER_CONSTANT_BOOL)
                       : addKeyedConstant(CONSTANT_LIST_BOOL, registerNumber, value, component);
}

// The list entry's type field carries driverConstantId, and its value stays 0.
std::int32_t ShaderInfo::addDriverConstant(std::int32_t registerNumber,
                                           std::int32_t driverConstantId, std::int32_t unit,
                                           std::int32_t component) {
    if (!addListEntry(CONSTANT_LIST_FLOAT, registerNumber, 0, component, driverConstantId))
        return 0;
    // addListEntry has just raised the count, so the new entry sits at count - 1.
    listEntries[CONSTANT_LIST_FLOAT][listCount[CONSTANT_LIST_FLOAT] - 1].wordB = unit;
    return 1;
}

// Only words that will be marked are range-checked. With w[1] = 4, a w[0] of -5 passes; with w[1]
// = -1 the same w[0] is refused.
bool loopConstantMarksInMap(const LoopConstantDescription& description) {
    const std::int32_t* w = description.words;
    return (!marksFirstRegister(description) || inMap(w[0])) &&
           (!marksSixthRegister(description) || inMap(w[5]));
}

std::int32_t ShaderInfo::addLoopConstant(std::int32_t registerNumber, std::int32_t component,
                                         const LoopConstantDescription& description) {
    const std::int32_t* w = description.words;
    // Check the registers the entry marks before anything is written, so a
    // refused entry leaves the record as it was.
    if (!loopConstantMarksInMap(description)) return 0;
    bool marksFirst = marksFirstRegister(description);
    bool marksSixth = marksSixthRegister(description);
    if (!addListEntry(CONSTANT_LIST_INT, registerNumber, 0, component, loopEntryType(description)))
        return 0;
    ShaderConstantEntry& entry = listEntries[CONSTANT_LIST_INT][listCount[CONSTANT_LIST_INT] - 1];
    entry.wordA = w[3];
    entry.wordB = w[0];
    // Stored raw, so an absent second word stays -1 here, unlike the three words below that turn
    // -1 into 0.
    entry.wordC = w[1];
    // Marks are set only once the entry is in the list, so a full list or a bad component leaves
    // the map untouched.
    if (marksFirst) setBit(loopRegisterMap, static_cast<std::uint32_t>(w[0]));
    if (marksSixth) setBit(loopRegisterMap, static_cast<std::uint32_t>(w[5]));
    entry.wordD = presentOrZero(w[8]);
    entry.wordE = presentOrZero(w[5]);
    entry.wordF = presentOrZero(w[6]);
    return 1;
}

// Shares loopRegisterMap with the loop constants. The count goes up on each accepted call, even if
// the register's bit was already set, so it can exceed the number of set bits.
std::int32_t ShaderInfo::markSpecialRegister(std::int32_t registerNumber) {
    if (!inMap(registerNumber)) return 0;
    ++specialRegisterMarkCount;
    setBit(loopRegisterMap, static_cast<std::uint32_t>(registerNumber));
    return 1;
}

std::uint32_t shaderInfoRecordSize(std::int32_t kind) {
    if (kind == SHADER_KIND_PIXEL) return sizeof(PixelShaderInfo);
    if (isVertexLikeKind(kind)) return sizeof(VertexShaderInfo);
    return sizeof(ShaderInfo);
}

// The cast relies on kind matching the record info really belongs to, with the size
// shaderInfoRecordSize gives for it; a wrong kind would reach a tail that is not there.
InlineConstantTable* inlineConstantTable(ShaderInfo& info, std::int32_t kind) {
    if (kind == SHADER_KIND_PIXEL)
        return &reinterpret_cast<PixelShaderInfo&>(info).tail.inlineConstants;
    if (isVertexLikeKind(kind))
        return &reinterpret_cast<VertexShaderInfo&>(info).tail.inlineConstants;
    return nullptr;
}

std::int32_t appendInlineConstant(ShaderInfo& info, std::int32_t kind,
                                  const ShaderConstantEntry& entry) {
    InlineConstantTable* table = inlineConstantTable(info, kind);
    // Kinds without an inline table and full tables both answer 0, so the caller cannot tell them
    // apart.
    if (!table || table->count >= INLINE_CONSTANT_CAPACITY) return 0;
    table->entries[table->count++] = entry;
    return 1;
}

}  // namespace zel
