// IlReader: hands the IL translator one instruction at a time.
//
// Besides finding instruction boundaries the reader folds ifs whose outcome
// the program's own constants decide, skips code that follows a break or a
// continue up to the end of its block, expands the convenience opcodes
// (conditional break, conditional call, conditional return) into if-blocks,
// unrolls a switch into its case passes by re-reading the stream, and, when
// inlining is on, inlines subroutines by re-reading their bodies at every
// call. It keeps the program's constant definitions in three lists and can
// evaluate a constant source under its modifier.
//
// The stream carries no length of its own, so the reader is given the
// capacity of the token array and every read is checked against it. A
// stream that runs past its capacity, an instruction longer than the
// 128-token buffer, an opcode outside the table, a sub-opcode without a
// record, a relative mode of 3, a matrix copy whose register number leaves
// its 16-bit field, or an unbalanced structure (else, endif or endloop
// without an opener, break outside any block, blocks still open at the end)
// ends the compile with COMPILE_ERROR_UNSUPPORTED_OPCODE through the
// context's abort. So do the opcodes that the opcode table does not
// translate but that the reader would otherwise expand into structures the
// translator cannot build (conditional break and call forms 101-104, the
// switch opcodes 105 and 108-114, the conditional returns 116 and 117 and
// the fixed sequence 210), unless the options allow them for a test of the
// expansions themselves. A program type other than 0, 1, 4 and 5 ends it
// with COMPILE_ERROR_UNSUPPORTED_TARGET.
//
// All memory comes from the context's program pool and dies with it.
#pragma once

#include <cstdint>

#include "compiler/il/il.h"
#include "compiler/ir/IrContext.h"

namespace zel::il {

struct IlReaderOptions {
    bool inlineSubroutines = true;  // the session's inlining switch
    bool dropDefinitions = false;   // compile option 0: constant definitions are swallowed
    bool recordConstants = true;    // compile option 1: definitions feed compile-time ifs
    // Refuse the opcodes that the table does not translate but that the
    // reader expands into structures (see the file comment).
    bool refuseUntranslatedStructures = true;
    // Called once with the program-type token of the first stream.
    void (*selectProgramType)(void* user, uint32_t programTypeToken) = nullptr;
    void* selectProgramTypeUser = nullptr;
};

// Opcode tests on an instruction token; opcodes of 342 and above count as 0.
bool ilIsIfOpcode(uint32_t token);
bool ilIsElse(uint32_t token);
bool ilIsEndIf(uint32_t token);
bool ilIsSubroutineLabel(uint32_t token);
bool ilClosesBlock(uint32_t token);
bool ilOpensBlock(uint32_t token);

class IlIntStack;

class IlReader {
public:
    static constexpr uint32_t BUFFER_TOKENS = 128;
    static constexpr uint32_t MAX_SOURCES = 6;
    static constexpr uint32_t MAX_ROWS = 4;
    static constexpr uint32_t SOURCE_COPY_TOKENS = 5;
    static constexpr uint32_t DESTINATION_COPY_TOKENS = 30;
    static constexpr uint32_t MAX_CALL_DEPTH = 32;
    static constexpr uint32_t NO_BLOCK = IL_OPCODE_NONE;

    // Builds a reader in the context's program pool over `capacity` tokens.
    // A null token pointer gives a reader that delivers nothing.
    static IlReader* create(IrContext& ctx, const uint32_t* tokens, uint32_t capacity,
                            const IlReaderOptions& options);
    // The next program stage, read after this stream's end instruction.
    void setNextReader(const uint32_t* tokens, uint32_t capacity);

    // The translator's entry: true with the next instruction in the buffer,
    // false at the end of the program.
    bool nextInstruction();

    // The instruction in the buffer -------------------------------------------
    uint32_t currentOpcode() const { return buffer_[0] & 0xFFFF; }
    uint32_t instructionToken() const { return buffer_[0]; }
    uint32_t tokenCount() const { return count_; }
    void setTokenCount(uint32_t count) { count_ = count < BUFFER_TOKENS ? count : BUFFER_TOKENS; }
    uint32_t token(uint32_t i) const { return i < BUFFER_TOKENS ? buffer_[i] : 0; }
    // Extra instruction tokens, in stream order (bit 31's token first).
    uint32_t extraTokenCount() const { return extraCount_; }
    uint32_t extraToken(uint32_t i) const { return i < extraCount_ ? buffer_[1 + i] : 0; }
    // Operand tokens: row 0 is the instruction itself, rows 1-3 the repeated
    // copies of a matrix operand; null when absent. The translator may
    // rewrite the tokens in place.
    uint32_t* destination(uint32_t row = 0) const {
        return row < MAX_ROWS ? destinationTable_[row] : nullptr;
    }
    uint32_t* source(uint32_t i, uint32_t row = 0) const {
        return (i < MAX_SOURCES && row < MAX_ROWS) ? sourceTable_[row][i] : nullptr;
    }
    uint32_t sourceCount() const { return sourceCount_; }
    // Rows the instruction's operands have: 1, or 1 + the most rows a
    // matrix operand repeats; every operand row at or past it is null.
    uint32_t rowCount() const { return rowCount_; }
    bool hasDestination() const { return destinationTable_[0] != nullptr; }
    uint32_t trailingPosition() const { return trailingPosition_; }
    uint32_t trailingCount() const { return trailingCount_; }
    uint32_t trailingToken(uint32_t i) const {
        return i < trailingCount_ ? token(trailingPosition_ + i) : 0;
    }
    // An operand of the instruction names a register number below 0 (bit 15
    // of its token, the number's sign), a matrix row's copy included; the
    // translator looks for which one only then.
    bool hasNegativeOperandNumber() const { return negativeNumber_ != 0; }
    // The extended group's instruction token had bit 29 set: the second of
    // its extra tokens (bits 28-31, one each) is present.
    bool hasSecondExtraToken() const { return secondExtraToken_; }

    // Structure ---------------------------------------------------------------
    // Kind of the innermost open loop (IL_OPCODE_LOOP or
    // IL_OPCODE_LOOP_COUNTERLESS), switch (IL_OPCODE_SWITCH) or inlined call
    // (IL_OPCODE_CALL); NO_BLOCK when none is open.
    uint32_t innermostBlockKind() const;
    bool isSwitchingStream() const { return mode_ == MODE_SWITCH_STREAM; }
    uint32_t deliveredCount() const { return delivered_; }
    uint32_t callDepth() const { return callDepth_ < 0 ? 0 : static_cast<uint32_t>(callDepth_); }
    uint32_t programTypeToken() const { return programTypeToken_; }

    // Constants ---------------------------------------------------------------
    void addBoolConstant(int32_t reg, bool value);
    void addIntegerConstant(int32_t reg, const uint32_t values[4]);
    void addFloatConstant(int32_t reg, const uint32_t valueBits[4]);
    // 0 or 1, or -1 when the register holds no boolean constant.
    int lookupBoolConstant(int32_t reg) const;
    // Evaluates float constant `reg` under `modifier` (0 selects x everywhere);
    // false when the register is not a known float constant or the modifier
    // cannot be evaluated. A saturating modifier clamps the result to [0, 1],
    // exactly as the run-time source would be.
    bool evaluateLiteralSource(int32_t reg, uint32_t modifier, float out[4]) const;

private:
    enum Mode : uint32_t {
        MODE_STREAM = 0,
        MODE_PENDING = 1,
        MODE_ENDED = 2,
        MODE_SWITCH_STREAM = 3,
    };
    enum SkipState : uint32_t {
        SKIP_NONE = 0,
        SKIP_LABEL_SEARCH = 1,
        SKIP_FALSE_THEN = 2,
        SKIP_TRUE_ELSE = 3,
        SKIP_DEFAULT_BODY = 4,
        SKIP_TO_SWITCH_END = 5,
    };
    struct BlockRecord {
        uint32_t kind;
        uint8_t caseOpen;
        int32_t savedCase;  // word offset of a saved case, -1 none
        int32_t openIfs;
        int32_t defaultPosition;  // word offset of the default, -1 none
        uint8_t defaultPass;
    };
    struct ConstantNode {
        int32_t key;
        uint32_t values[4];
        ConstantNode* next;
    };
    struct ConstantList {
        ConstantNode* head;
        ConstantNode* tail;
    };

    IlReader() = default;
    // Ends the compile: the stream is malformed; `reason` names the check.
    [[noreturn]] void malformed(const char* reason = nullptr) const;

    uint32_t streamWord(uint32_t index) const;
    bool readToken(uint32_t slot);
    void readTokenInto(uint32_t slot);
    // Appends the next token of the current instruction to the buffer. The
    // usual case, a word of the stream inside both bounds, is inline: every
    // operand token comes through here.
    uint32_t appendToken() {
        if (mode_ == MODE_STREAM && count_ < BUFFER_TOKENS && cursor_ < capacity_) {
            lastReadFromStream_ = 1;
            return buffer_[count_++] = stream_[cursor_++];
        }
        return appendTokenSlow();
    }
    uint32_t appendTokenSlow();
    bool readInstruction();
    void readExtraTokens(uint32_t opcode, uint32_t& extraSources);
    void readDestination();
    void readSourcePart(bool first);
    // The opcodes whose operands can stand for several rows (the matrix
    // products): only their operands are copied per row.
    static bool hasMatrixRows(uint32_t opcode) {
        return opcode == IL_OPCODE_30 || opcode == IL_OPCODE_98 ||
               (opcode >= IL_SUB_OPCODE_BASE && opcode <= IL_OPCODE_M3X2);
    }
    void copyMatrixRows(uint32_t opcode);
    void skipCommentWords();

    bool passesSkipStates();
    bool passesBlockEndSkip();
    // The per-opcode step: true when the instruction is delivered.
    bool processOpcode();
    bool processBreak(BlockRecord* block);
    bool expandConvenienceForm(uint32_t op);
    bool recordDefinition(uint32_t op);
    int ifConstantCondition() const;
    bool foldIf(bool outcome);
    bool openRuntimeIf(BlockRecord* block);
    bool processElse();
    bool processEndIf(BlockRecord* block);
    bool processCall();
    bool processReturn(BlockRecord* block);
    bool processInnerReturn(BlockRecord* block);
    bool processCase(BlockRecord* block);
    bool processDefault(BlockRecord* block);
    bool processEndSwitch(BlockRecord* block);

    void pushRestoreFrame();
    void applyRestoreFrame();
    void inject(uint32_t newOpcode, const uint32_t* extra, uint32_t extraCount);
    void queueFollowUp(uint32_t token);
    void injectFixedSequence();
    void enterSecondStream();
    void checkBalancedAtEnd() const;

    BlockRecord* innermostBlock() const;
    BlockRecord* pushBlock(uint32_t kind);
    void popBlock();
    int32_t cursorOffset() const {
        return static_cast<int32_t>(cursor_) - static_cast<int32_t>(instructionStart_);
    }
    void setCursorOffset(int32_t offset);

    static const ConstantNode* findConstant(const ConstantList& list, int32_t key);
    void appendConstant(ConstantList& list, int32_t key, const uint32_t values[4]);

    bool foldIfCompare(bool& outcome) const;

    IrContext* ctx_ = nullptr;
    IlReaderOptions options_;

    const uint32_t* stream_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t instructionStart_ = 2;
    uint32_t cursor_ = 0;
    const uint32_t* nextStream_ = nullptr;
    uint32_t nextCapacity_ = 0;
    uint8_t nextEntered_ = 0;
    uint32_t programTypeToken_ = 0;

    ConstantList boolConstants_{};
    ConstantList intConstants_{};
    ConstantList floatConstants_{};

    uint32_t delivered_ = 0;
    uint8_t skipToBlockEnd_ = 0;
    int32_t blockEndDepth_ = 0;
    int32_t skipNesting_ = 0;
    uint32_t searchedLabel_ = 0;

    IlIntStack* ifStack_ = nullptr;
    IrPtrVector* blockStack_ = nullptr;
    IlIntStack* callFrames_ = nullptr;
    IlIntStack* pending_ = nullptr;

    int32_t openIfs_ = 0;
    int32_t openLoops_ = 0;
    uint8_t returnSeen_ = 0;
    int32_t callDepth_ = 0;
    uint8_t inliningDisabled_ = 0;

    uint32_t mode_ = MODE_STREAM;
    uint32_t skipState_ = SKIP_NONE;
    // Where token 0 of the buffered instruction came from: its word offset in
    // the stream, or -1 when it came from the pending stack.
    int32_t instructionOffset_ = -1;
    uint8_t lastReadFromStream_ = 0;

    uint32_t trailingPosition_ = 0;
    uint32_t trailingCount_ = 0;
    uint32_t extraCount_ = 0;
    uint32_t sourceCount_ = 0;
    uint8_t secondExtraToken_ = 0;
    // Bit 15 of each operand's register token and of each matrix row's
    // copy, ORed.
    uint32_t negativeNumber_ = 0;
    // Start and length of each operand in the buffer (0 destination, 1.. sources).
    uint32_t operandStart_[1 + MAX_SOURCES] = {};
    uint32_t operandLength_[1 + MAX_SOURCES] = {};
    uint32_t rowCount_ = 1;
    uint32_t* destinationTable_[MAX_ROWS] = {};
    uint32_t* sourceTable_[MAX_ROWS][MAX_SOURCES] = {};
    uint32_t destinationCopy_[MAX_ROWS][DESTINATION_COPY_TOKENS] = {};
    uint32_t sourceCopy_[MAX_ROWS][MAX_SOURCES][SOURCE_COPY_TOKENS] = {};

    uint32_t buffer_[BUFFER_TOKENS] = {};
    uint32_t count_ = 0;
};

}  // namespace zel::il
