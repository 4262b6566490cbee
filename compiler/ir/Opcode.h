// The opcode as the IR sees it.
//
// Every IR instruction points at the OpcodeDescriptor of its opcode: a
// process-wide record holding the opcode's category, id, usage class and
// flags, and its row of the opcode list. The IR reads those, derives the
// source count a category fixes and asks the target's opcode property
// records; everything else about an opcode (the table itself, the setups
// that give a new instruction its shape, the evaluation, folding and
// combining rules) belongs to the opcode library above the IR. The IR
// reaches the table through IrOpcodeTable, which the owner of the compile
// hands it in the IR context.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;

constexpr uint32_t OPCODE_FLAG_FETCH_RESOURCE = 0x1;
constexpr uint32_t OPCODE_FLAG_PLACEMENT_RESTRICTED = 0x2;

constexpr uint32_t OPCODE_ID_COUNT = 427;  // ids 0-426
constexpr uint32_t OPCODE_FILLED_COUNT = 402;

// Descriptor categories the passes name.
inline constexpr uint32_t CATEGORY_EXPORT_GROUP = 1;
inline constexpr uint32_t CATEGORY_LOOP = 4;
inline constexpr uint32_t CATEGORY_LOOP_NC = 5;
inline constexpr uint32_t CATEGORY_IF = 8;
inline constexpr uint32_t CATEGORY_IF_REG = 12;
inline constexpr uint32_t CATEGORY_IF_CMP = 13;
inline constexpr uint32_t CATEGORY_EXPORT = 18;
inline constexpr uint32_t CATEGORY_MOVE = 21;
inline constexpr uint32_t CATEGORY_PHI = 23;
inline constexpr uint32_t CATEGORY_MIX = 24;
inline constexpr uint32_t CATEGORY_PSEUDO_A = 25;
inline constexpr uint32_t CATEGORY_PSEUDO_B = 26;
inline constexpr uint32_t CATEGORY_INDEX_LOAD = 27;
inline constexpr uint32_t CATEGORY_BEGIN = 29;
inline constexpr uint32_t CATEGORY_END = 30;
inline constexpr uint32_t CATEGORY_DECLARATION = 31;
inline constexpr uint32_t CATEGORY_INTERPOLATED_INPUT = 33;
inline constexpr uint32_t CATEGORY_INPUT_FETCH = 38;
inline constexpr uint32_t CATEGORY_SCRATCH_WRITE = 39;
inline constexpr uint32_t CATEGORY_SCRATCH_WRITE_B = 40;

// IR opcode ids under the names the opcode list gives them.
enum IrOpcodeId : uint32_t {
#define ZEL_OPCODE(id, category, usage, flags, dsts, srcs, setup, iflags, outputList, extra, \
                   overrides, xc, name, enumerator)                                          \
    enumerator = id,
#include "compiler/ir/OpcodeList.def"
#undef ZEL_OPCODE
};

// The shared setups a row of the opcode list runs.
enum OpcodeSetupKind : uint8_t {
    SETUP_NONE,          // empty default: both counts stay 0
    SETUP_PLAIN,         // counts and instruction flags (and the output list)
    SETUP_FETCH,         // setupFetch, then the row's source count
    SETUP_VERTEX_FETCH,  // setupVertexFetch, then the row's source count
    SETUP_LITERAL_DECL,  // setupLiteralDeclaration
    SETUP_MIX,           // setupMixInstruction
    SETUP_EXPORT,        // setupExportInstruction
};

// Slots an opcode overrides (the letters of the opcode list).
enum OpcodeOverride : uint16_t {
    OV_E = 0x001,  // evaluateComponent
    OV_D = 0x002,  // evaluateDotProduct
    OV_R = 0x004,  // compareResult
    OV_I = 0x008,  // isIntegerCompare
    OV_F = 0x010,  // isFloatCompare
    OV_H = 0x020,  // simplifyHook
    OV_N = 0x040,  // normaliseIndexSource
    OV_Z = 0x080,  // foldConstant
    OV_K = 0x100,  // combineHook
    OV_M = 0x200,  // isMarkedOpcode
    OV_P = 0x400,  // combinePattern
};

// One row of the opcode list, as compiled in.
struct OpcodeRow {
    uint16_t id;
    uint8_t category;
    uint8_t usageClass;
    uint8_t flags;
    uint8_t destinations;
    uint8_t sources;
    OpcodeSetupKind setup;
    uint32_t instructionFlags;
    uint8_t outputList;
    uint8_t extraSetup;
    uint16_t overrides;
    uint8_t extraCoordinates;
    const char* name;
};

class OpcodeDescriptor {
public:
    // Changed only through OpcodeTable (init, setCategory), which derive the
    // source rule below again whenever it changes.
    uint32_t category = 0;
    uint32_t opcodeId = 0;
    uint32_t usageClass = 0;
    uint32_t flags = 0;

    const OpcodeRow& row() const { return *row_; }
    const char* name() const { return row_->name; }
    bool overrides(uint16_t slot) const { return (row_->overrides & slot) != 0; }

    bool isIntegerCompare() const { return overrides(OV_I); }
    bool isFloatCompare() const { return overrides(OV_F); }
    bool isMarkedOpcode() const { return overrides(OV_M); }
    uint32_t extraCoordinateComponents() const { return row_->extraCoordinates; }
    bool isLdsOperation() const { return category >= 55 && category <= 61; }

    // Sources the category fixes; -1 when the instruction's own count applies.
    // Defined with IrInstruction (it reads the instruction's own count).
    int32_t sourceCount(const IrInstruction& instruction) const;
    // The same for an instruction with ownSources sources of its own. Read
    // for every instruction the front end builds and every source walk, so
    // the category's rule is worked out once, when the category is set.
    int32_t sourceCountFor(int32_t ownSources) const {
        switch (sourceRule_) {
            case SourceRule::FIXED: break;
            case SourceRule::OWN_PLUS: return ownSources + sourceBase_;
            case SourceRule::ONE_OR_TWO_PLUS: return (ownSources == 1 ? 1 : 2) + sourceBase_;
        }
        return sourceBase_;
    }

private:
    // How sourceCountFor answers: the base alone (a count, or -1 when the
    // category fixes none), or the base added to the own count, or to one
    // for a single own source and two otherwise.
    enum class SourceRule : uint8_t { FIXED, OWN_PLUS, ONE_OR_TWO_PLUS };

    // Derives the source rule from the category and the opcode id.
    void deriveSourceRule();

    // The opcode table fills the descriptors from the opcode list.
    friend class OpcodeTable;
    const OpcodeRow* row_ = nullptr;
    // Category 0 fixes no count: the rule of a descriptor never filled.
    int8_t sourceBase_ = -1;
    SourceRule sourceRule_ = SourceRule::FIXED;
};

// The opcode table as the IR reaches it. The opcode library implements it;
// the compile session (or a test) puts it in IrContext::opcodes.
class IrOpcodeTable {
public:
    // Descriptor of an id. An id beyond the table fails the compile with
    // COMPILE_ERROR_UNSUPPORTED_OPCODE; an id without a row answers null.
    virtual OpcodeDescriptor* lookup(uint32_t id, IrContext& ctx) const = 0;
    // Gives a new instruction the shape of its opcode (counts, flags, fixed
    // operands, list membership); may change the descriptor's category.
    virtual void setupInstruction(OpcodeDescriptor& descriptor, IrInstruction& instruction,
                                  IrContext& ctx) const = 0;

protected:
    ~IrOpcodeTable() = default;
};

// Opcode-id predicates used by the source count and by fetch rewriting.
bool opcodeHasOneExtraSource(const OpcodeDescriptor& descriptor);
bool opcodeHasTwoExtraSources(const OpcodeDescriptor& descriptor);
bool reducedFetchKeepsThirdCoordinate(const OpcodeDescriptor& descriptor);
uint32_t reducedFetchOpcode(uint32_t id);

// Capability queries on the target's opcode property records by opcode id
// are in IrTarget.h; these ask them of an instruction.
bool isScalarUnitInstruction(const IrContext& ctx, const IrInstruction& instruction);
bool isScalarUnitInstructionIfEnabled(const IrContext& ctx, const IrInstruction& instruction);
bool isVectorAluInstruction(const IrContext& ctx, const IrInstruction& instruction);

// Target flag: the fetch opcodes below may not be placed under a condition.
inline constexpr uint32_t TARGET_FLAG_RESTRICTED_FETCHES = 0x800000;
// Opcodes 169, 278, 282, 299, 303, 314 and 318.
bool isTargetRestrictedFetchOpcode(uint32_t opcode);
// An instruction that may not be placed under a condition: its descriptor
// says so (OPCODE_FLAG_PLACEMENT_RESTRICTED), or the target's flag word has
// TARGET_FLAG_RESTRICTED_FETCHES and its opcode is a restricted fetch.
bool isPlacementRestricted(const IrInstruction& instruction, uint32_t targetFlags);

}  // namespace zel
