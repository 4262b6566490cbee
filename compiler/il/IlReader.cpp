// The IL reader: bounded instruction reads, compile-time ifs, block skips,
// switch passes, subroutine inlining and the constant lists.
#include "compiler/il/IlReader.h"

#include <cstring>

#include "compiler/il/il.h"

namespace zel::il {

// Growable stack of 32-bit words in a pool; grows by doubling.
class IlIntStack {
public:
    // Both the object and its first eight words come from the program pool. The context is kept in
    // the object because push needs it to allocate again.
    static IlIntStack* create(IrContext& ctx) {
        IlIntStack* s = ctx.make<IlIntStack>(IR_POOL_PROGRAM);
        s->ctx_ = &ctx;
        s->capacity_ = 8;
        s->data_ =
            static_cast<int32_t*>(ctx.alloc(IR_POOL_PROGRAM, s->capacity_ * sizeof(int32_t)));
        return s;
    }
    // Capacity runs 8, 16, 32 and so on. The outgrown block is not handed back here, and a pointer
    // into the old data would go stale after a push that grows.
    void push(int32_t v) {
        if (count_ == capacity_) {
            int32_t* grown = static_cast<int32_t*>(
                ctx_->alloc(IR_POOL_PROGRAM, capacity_ * 2 * sizeof(int32_t)));
            std::memcpy(grown, data_, count_ * sizeof(int32_t));
            data_ = grown;
            capacity_ *= 2;
        }
        data_[count_++] = v;
    }
    bool empty() const { return count_ == 0; }
    uint32_t size() const { return count_; }
    // Needs at least one word on the stack: with count_ at 0 the unsigned index would wrap.
    // processElse tests empty() before it looks.
    int32_t top() const { return data_[count_ - 1]; }
    // Popping an empty stack is a malformed stream; the caller checks first.
    int32_t pop() { return data_[--count_]; }
    // Forgets the words but keeps the storage and its capacity, so refilling needs no new
    // allocation until the old size is exceeded.
    void clear() { count_ = 0; }

private:
    IrContext* ctx_ = nullptr;
    int32_t* data_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

namespace {

// The opcode sits in the low 16 bits. A value at or above IL_OPCODE_NONE is folded to 0 here
// instead of failing; the hard range check is the one in readInstruction.
uint32_t opcodeOf(uint32_t token) {
    const uint32_t op = token & 0xFFFF;
    return op >= IL_OPCODE_NONE ? 0 : op;
}

// Selects the layout in which readExtraTokens treats bits 28 to 31 of the instruction token as one
// extra token per set bit.
bool isExtendedGroup(uint32_t op) {
    return op == IL_OPCODE_134 || (op >= IL_OPCODE_136 && op <= IL_OPCODE_141) ||
           op == IL_OPCODE_199 || op == IL_OPCODE_201 ||
           (op >= IL_OPCODE_289 && op <= IL_OPCODE_291) ||
           (op >= IL_OPCODE_316 && op <= IL_OPCODE_318);
}

// Opcodes the table does not translate but the reader would expand.
bool isUntranslatedStructure(uint32_t op) {
    // The ranges are inclusive and lean on the numeric order of the opcode constants, so
    // renumbering one of them changes which opcodes are refused.
    return (op >= IL_OPCODE_101 && op <= IL_OPCODE_CASE) ||
           (op >= IL_OPCODE_DEFAULT && op <= IL_OPCODE_SWITCH) || op == IL_OPCODE_116 ||
           op == IL_OPCODE_117 || op == IL_OPCODE_210;
}

// A block record stores the opcode that opened it as its kind, so break and endloop recognise both
// loop forms through this one test.
bool isLoopKind(uint32_t kind) {
    return kind == IL_OPCODE_LOOP || kind == IL_OPCODE_LOOP_COUNTERLESS;
}

// The 26 words of opcode 210's expansion, in reading order (the restore
// frame follows them).
constexpr uint32_t FIXED_SEQUENCE[22] = {
    118,        0x041f0000, 1,  71,         0x00040000, 0x041f0000, 0,          113,
    152,        0x00440000, 64, 0x00440000, 0,          0x00440000, 0x00001111, 112,
    0x00440000, 0x00003333, 6,  41,         211,        42,
};

float bitsToFloat(uint32_t bits) {
    float f;
    // Copying the bytes keeps the exact bit pattern and avoids reading an integer object through a
    // float pointer.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

bool ilIsIfOpcode(uint32_t token) {
    const uint32_t op = opcodeOf(token);
    return op == IL_OPCODE_IFC || op == IL_OPCODE_IF || op == IL_OPCODE_IF_RUNTIME_A ||
           op == IL_OPCODE_IF_RUNTIME_B;
}
bool ilIsElse(uint32_t token) { return opcodeOf(token) == IL_OPCODE_ELSE; }
bool ilIsEndIf(uint32_t token) { return opcodeOf(token) == IL_OPCODE_ENDIF; }
bool ilIsSubroutineLabel(uint32_t token) { return opcodeOf(token) == IL_OPCODE_LABEL; }
// Else counts as a closer here and as an opener in ilOpensBlock, because it ends one branch and
// starts the other. passesBlockEndSkip therefore handles it before it asks either predicate.
bool ilClosesBlock(uint32_t token) {
    const uint32_t op = opcodeOf(token);
    return op == IL_OPCODE_ELSE || op == IL_OPCODE_END || op == IL_OPCODE_ENDIF ||
           op == IL_OPCODE_ENDLOOP || op == IL_OPCODE_END_MAIN || op == IL_OPCODE_RET;
}
// Switch and endswitch appear in neither list, so the depth count of passesBlockEndSkip does not
// move on them.
bool ilOpensBlock(uint32_t token) {
    const uint32_t op = opcodeOf(token);
    return op == IL_OPCODE_ELSE || op == IL_OPCODE_LABEL || op == IL_OPCODE_IFC ||
           op == IL_OPCODE_IF || op == IL_OPCODE_LOOP || op == IL_OPCODE_IF_RUNTIME_A ||
           op == IL_OPCODE_IF_RUNTIME_B || op == IL_OPCODE_LOOP_COUNTERLESS;
}

// ---------------------------------------------------------------------------
// Construction

IlReader* IlReader::create(IrContext& ctx, const uint32_t* tokens, uint32_t capacity,
                           const IlReaderOptions& options) {
    IlReader* r = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(IlReader))) IlReader();
    r->ctx_ = &ctx;
    r->options_ = options;
    r->ifStack_ = IlIntStack::create(ctx);
    r->callFrames_ = IlIntStack::create(ctx);
    r->pending_ = IlIntStack::create(ctx);
    r->blockStack_ = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    // The sentinel frame ends the program when it is ever reached.
    r->pending_->push(0);
    // Frame words are pushed in the reverse of the order they are read: the -1 marker comes off
    // first, then the skip state, the mode and the offset. applyRestoreFrame depends on exactly
    // this layout.
    r->pending_->push(MODE_ENDED);
    r->pending_->push(SKIP_NONE);
    r->pending_->push(-1);
    // Without a first stream the reader starts out ended. The first read then reports the end,
    // unless setNextReader has supplied a second stream to go on with.
    if (tokens == nullptr) {
        r->mode_ = MODE_ENDED;
        return r;
    }
    r->stream_ = tokens;
    r->capacity_ = capacity;
    // The header is two words, and tokens[1] is read straight after this check.
    if (capacity < 2) r->malformed("IL stream shorter than its header");
    r->programTypeToken_ = tokens[1];
    const uint32_t type = ilProgramType(tokens[1]);
    if (type != 0 && type != 1 && type != 4 && type != 5)
        ctx.fail(COMPILE_ERROR_UNSUPPORTED_TARGET, "IL program type not provided");
    // The hook receives the whole second header word, not the type extracted from it, and runs
    // before the first instruction is read.
    if (options.selectProgramType != nullptr)
        options.selectProgramType(options.selectProgramTypeUser, tokens[1]);
    // Instructions begin behind the two header words. Saved positions such as instructionOffset_,
    // savedCase and defaultPosition count from here, so offset 0 is array index 2.
    r->instructionStart_ = 2;
    r->cursor_ = 2;
    return r;
}

// Stores the second stream without looking at it. readInstruction switches to it once, when the
// first program ends, and enterSecondStream checks it then.
void IlReader::setNextReader(const uint32_t* tokens, uint32_t capacity) {
    nextStream_ = tokens;
    nextCapacity_ = capacity;
}

// The checks in this reader have no return of their own behind this call; streamWord, for one,
// indexes the array right after it. They count on fail() not coming back.
void IlReader::malformed(const char* reason) const {
    ctx_->fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, reason);
}

// ---------------------------------------------------------------------------
// Token level

uint32_t IlReader::streamWord(uint32_t index) const {
    if (index >= capacity_) malformed("IL read past the token array");
    return stream_[index];
}

void IlReader::setCursorOffset(int32_t offset) {
    // The sum is made in 64 bits so that a large offset cannot wrap. A position equal to capacity_
    // is accepted, and the next streamWord call then reports the overrun. An offset of -1, the
    // mark of an instruction that did not come from the stream, is refused.
    const int64_t position = static_cast<int64_t>(instructionStart_) + offset;
    if (offset < 0 || position > capacity_) malformed("IL reposition outside the token array");
    cursor_ = static_cast<uint32_t>(position);
}

// Runs after readToken has consumed the -1 marker, and pops the rest of the frame in the order
// skip state, mode, offset.
void IlReader::applyRestoreFrame() {
    if (pending_->size() < 2) malformed("IL restore frame missing its words");
    skipState_ = static_cast<uint32_t>(pending_->pop());
    const uint32_t mode = static_cast<uint32_t>(pending_->pop());
    // Mode 4 comes from the frames pushed for opcodes 302 to 304. It goes back to the stream at
    // the present cursor and takes no offset, so the 0 pushed beneath it stays on the stack.
    if (mode == 4) {
        mode_ = MODE_STREAM;
        return;
    }
    if (pending_->empty() || mode > MODE_SWITCH_STREAM || skipState_ > SKIP_TO_SWITCH_END)
        malformed("IL restore frame out of range");
    // The offset is applied whatever the mode. For a frame that returns to an outer run of pending
    // words this sets the stream position for later, while mode_ keeps reading the pending words.
    setCursorOffset(pending_->pop());
    mode_ = mode;
}

// Reads the next token into buffer slot `slot`; false at the end of the
// program (only ever for slot 0).
bool IlReader::readToken(uint32_t slot) {
    // This is the bound for writes into buffer_ made by token reads, and it is tested before a
    // word is taken from its source.
    if (slot >= BUFFER_TOKENS) malformed("IL instruction overflows the token buffer");
    // The loop goes round again only after a restore frame: the frame is no token, so the word
    // that follows in the restored mode must fill the slot.
    for (;;) {
        uint32_t word = 0;
        switch (mode_) {
            case MODE_STREAM:
                word = streamWord(cursor_++);
                lastReadFromStream_ = 1;
                break;
            case MODE_PENDING:
                if (pending_->empty()) malformed("IL pending words ran out");
                word = static_cast<uint32_t>(pending_->pop());
                lastReadFromStream_ = 0;
                break;
            case MODE_ENDED: buffer_[slot] = IL_OPCODE_END_MAIN; return false;
            default: return false;
        }
        buffer_[slot] = word;
        // Operand words are passed on raw. Only token 0 may be a frame marker or a program end, so
        // an operand equal to 0xFFFFFFFF is not mistaken for a frame.
        if (slot != 0) return true;
        if (mode_ == MODE_PENDING && word == 0xFFFFFFFFu) {
            applyRestoreFrame();
            continue;
        }
        const uint32_t op = word & 0xFFFF;
        // With inlining active the program stops at the end of main, because subroutine bodies are
        // read at their calls. Otherwise that opcode is an ordinary instruction. While skipping it
        // does not stop the reader either, which lets a label search walk on into the subroutines
        // behind main.
        if (skipState_ == SKIP_NONE) {
            if (op == IL_OPCODE_END ||
                (op == IL_OPCODE_END_MAIN && options_.inlineSubroutines && !inliningDisabled_)) {
                mode_ = MODE_ENDED;
                return false;
            }
        } else if (op == IL_OPCODE_END) {
            // A skipped region or a label search that meets the end of the
            // program never closes: the stream is malformed.
            malformed("IL skipped region reaches the end");
        }
        return true;
    }
}

// Reads one token of the current instruction (never the end of it).
void IlReader::readTokenInto(uint32_t slot) {
    if (!readToken(slot)) malformed("IL instruction cut off by the end");
}

// The pending words, a switch's re-read stream, or a bound reached.
uint32_t IlReader::appendTokenSlow() {
    const uint32_t slot = count_;
    readTokenInto(slot);
    // The count moves after the read has succeeded, so count_ covers just the slots that were
    // filled.
    ++count_;
    return buffer_[slot];
}

// ---------------------------------------------------------------------------
// Instruction level

void IlReader::readExtraTokens(uint32_t opcode, uint32_t& extraSources) {
    // Extra tokens stand between token 0 and the operands, so this must run before
    // readDestination. The flag bits that announce them differ by opcode group, and some of those
    // bits also add two source operands.
    const uint32_t token = buffer_[0];
    uint32_t count = 0;
    if (isExtendedGroup(opcode)) {
        // With bits 28 and 31 set, two extra tokens are read and, because of bit 28, extraSources
        // grows by 2.
        for (uint32_t bit = 28; bit <= 31; ++bit)
            if (token & (1u << bit)) ++count;
        if (token & (1u << 29)) secondExtraToken_ = 1;
        if (token & (1u << 28)) extraSources += 2;
    } else if (opcode == IL_OPCODE_135) {
        if (token & (1u << 28)) {
            count = 1;
            extraSources += 2;
        }
    } else if (opcode == IL_OPCODE_200 || opcode == IL_OPCODE_207) {
        if (token & (1u << 26)) {
            count = 1;
            extraSources += 2;
        }
    } else if (opcode == IL_OPCODE_212 || opcode == IL_OPCODE_213 || opcode == IL_OPCODE_125 ||
               opcode == IL_OPCODE_128) {
        count = 0;
    } else if (opcode == IL_OPCODE_DATA) {
        count = 0;  // the data block is read by the caller
    } else {
        count = ((token >> 31) & 1) + ((token >> 30) & 1);
    }
    for (uint32_t i = 0; i < count; ++i) appendToken();
    extraCount_ = count;
}

void IlReader::readDestination() {
    // The order of the reads below is the order of the words in the stream: token, modifier, extra
    // token, relative address, immediate. Taking one too few or too many would misalign what
    // follows in the instruction.
    operandStart_[0] = count_;
    const uint32_t token = appendToken();
    // Register numbers are read elsewhere as signed 16-bit values, so bit 15 means a negative
    // number. The flag gathers that bit over the operands of the instruction.
    negativeNumber_ |= token & 0x8000u;
    if (ilHasModifier(token)) appendToken();
    if (ilDestinationHasExtraToken(token)) appendToken();
    switch (ilRelativeMode(token)) {
        case IL_RELATIVE_NONE: break;
        case IL_RELATIVE_ADDRESS_TOKEN: appendToken(); break;
        case IL_RELATIVE_ADDRESS_OPERAND: {
            const uint32_t address = appendToken();
            if (ilHasModifier(address)) appendToken();
            // The address operand brings a further token for its second part only when it is not
            // relative itself.
            if (ilHasSecondPart(address) && ilRelativeMode(address) == 0) appendToken();
            if (ilHasImmediate(address)) appendToken();
            break;
        }
        default: malformed("IL destination relative mode 3");
    }
    if (ilHasImmediate(token)) appendToken();
    // Start and length are kept so that copyMatrixRows can duplicate the operand with the tokens
    // that belong to it.
    operandLength_[0] = count_ - operandStart_[0];
}

// Reads one part of a source. A first part with the second-part flag calls this once more with
// first set to false, and that call cannot recurse, so a source has at most two parts.
void IlReader::readSourcePart(bool first) {
    const uint32_t token = appendToken();
    // Only an operand's first part names its register.
    if (first) negativeNumber_ |= token & 0x8000u;
    if (ilHasModifier(token)) appendToken();
    switch (ilRelativeMode(token)) {
        case IL_RELATIVE_NONE: break;
        case IL_RELATIVE_ADDRESS_TOKEN: appendToken(); break;
        case IL_RELATIVE_ADDRESS_OPERAND:
            // On a source the address operand's modifier token is always present.
            appendToken();
            appendToken();
            break;
        default: malformed("IL source relative mode 3");
    }
    if (ilHasImmediate(token)) appendToken();
    if (first && ilHasSecondPart(token)) readSourcePart(false);
}

void IlReader::copyMatrixRows(uint32_t opcode) {
    // Position 0 is the destination and positions 1 to 3 are the first three sources. Row 0 keeps
    // pointing into buffer_; the further rows need copies because their register number differs. A
    // source naming register 8 with two extra rows gets copies naming 9 and 10, and rowCount_
    // becomes 3.
    for (uint32_t position = 0; position <= sourceCount_ && position < 4; ++position) {
        const uint32_t extra = ilMatrixExtraRows(opcode, position);
        if (extra == 0) continue;
        const bool isDestination = position == 0;
        if (isDestination && destinationTable_[0] == nullptr) continue;
        if (!isDestination && sourceTable_[0][position - 1] == nullptr) continue;
        const uint32_t start = operandStart_[position];
        const uint32_t length = operandLength_[position];
        const uint32_t slot = isDestination ? DESTINATION_COPY_TOKENS : SOURCE_COPY_TOKENS;
        // The copy slots are smaller fixed arrays with different sizes for destination and source,
        // so the length must be tested before the memcpy below.
        if (length > slot) malformed("IL matrix operand too long to copy");
        for (uint32_t row = 1; row <= extra && row < MAX_ROWS; ++row) {
            uint32_t* copy = isDestination ? destinationCopy_[row] : sourceCopy_[row][position - 1];
            std::memcpy(copy, buffer_ + start, length * sizeof(uint32_t));
            const uint32_t number = (copy[0] & 0xFFFF) + row;
            // The row's register must still fit the 16-bit number field.
            if (number > 0xFFFF) malformed("IL matrix row number leaves 16 bits");
            copy[0] = (copy[0] & 0xFFFF0000u) | number;
            negativeNumber_ |= number & 0x8000u;
            // rowCount_ must cover the highest row filled, since the next readInstruction clears
            // just that many rows of the pointer tables.
            if (row >= rowCount_) rowCount_ = row + 1;
            if (isDestination)
                destinationTable_[row] = copy;
            else
                sourceTable_[row][position - 1] = copy;
        }
    }
}

void IlReader::skipCommentWords() {
    // The low half of the last trailing token holds the number of comment words. They have to be
    // stepped over in whichever source is being read, or the next instruction would start inside
    // the comment.
    if (trailingCount_ == 0) return;
    const uint32_t last = trailingPosition_ + trailingCount_ - 1;
    const uint32_t words = buffer_[last] & 0xFFFF;
    if (mode_ == MODE_STREAM) {
        // Comment words are never looked at: skip them, within the array.
        if (words > capacity_ - cursor_) malformed("IL comment runs past the token array");
        // The test above subtracts instead of adding, so a huge count cannot wrap. cursor_ does
        // not exceed capacity_ here, because streamWord checked the last word read.
        cursor_ += words;
    } else {
        for (uint32_t i = 0; i < words; ++i) {
            if (pending_->empty()) malformed("IL comment runs past the pending words");
            pending_->pop();
        }
    }
    // The words were not buffered, so the count is rewritten to 1 and a zero is placed behind it.
    // The buffered instruction then describes a one-word comment that it really holds; count_
    // itself does not move.
    buffer_[last] = (buffer_[last] & 0xFFFF0000u) | 1u;
    if (count_ < BUFFER_TOKENS) buffer_[count_] = 0;
}

// Decodes one whole instruction into buffer_ and points the operand tables at it, without acting
// on its meaning. Skipped instructions pass through here too, since their length is known only by
// decoding them. It returns false at the end of the program.
bool IlReader::readInstruction() {
    // Only the rows of the last instruction can hold operand pointers
    // (rowCount_ covers every row it filled): clear those rather than both
    // tables whole, each row's sources in one fixed-size store.
    for (uint32_t row = 0; row < rowCount_; ++row) {
        destinationTable_[row] = nullptr;
        for (uint32_t*& source : sourceTable_[row]) source = nullptr;
    }
    negativeNumber_ = 0;
    secondExtraToken_ = 0;
    extraCount_ = 0;
    sourceCount_ = 0;
    trailingPosition_ = 0;
    trailingCount_ = 0;
    // Must come after the loop above, which needs the row count of the previous instruction. Row 0
    // is in use for an ordinary instruction, hence 1.
    rowCount_ = 1;
    if (!readToken(0)) {
        ++delivered_;
        if (mode_ == MODE_ENDED) checkBalancedAtEnd();
        // The first end with a second stream waiting is delivered as an end-of-main instruction.
        // The mode set here makes the following nextInstruction call enter that stream, and
        // nextEntered_ keeps this from happening twice.
        if (nextStream_ != nullptr && !nextEntered_) {
            mode_ = MODE_SWITCH_STREAM;
            nextEntered_ = 1;
            skipState_ = SKIP_NONE;
            buffer_[0] = IL_OPCODE_END_MAIN;
            count_ = 1;
            return true;
        }
        return false;
    }
    count_ = 1;
    // Where token 0 came from (a restore frame may have moved the cursor
    // while it was read).
    instructionOffset_ = lastReadFromStream_ ? cursorOffset() - 1 : -1;

    uint32_t opcode = buffer_[0] & 0xFFFF;
    if (opcode >= IL_OPCODE_COUNT) malformed("IL opcode outside the table");
    // Applies to words read from the stream. Tokens the reader queued itself come from the pending
    // stack and may carry these opcodes.
    if (options_.refuseUntranslatedStructures && lastReadFromStream_ &&
        isUntranslatedStructure(opcode))
        malformed("IL structure opcode not translated");
    const IlOpcodeRecord* record = ilOpcodeRecord(opcode);
    // Here the control field selects the real opcode. Token 0 is rewritten with it, so the table
    // lookup below and later reads of the opcode see the resolved number while the upper half
    // stays as it was.
    if (record->opcodeClass == IL_CLASS_SUB_OPCODE) {
        const uint32_t sub = IL_SUB_OPCODE_BASE + ilControl(buffer_[0]);
        if (sub >= IL_OPCODE_COUNT) malformed("IL sub-opcode outside the table");
        opcode = sub;
        buffer_[0] = (buffer_[0] & 0xFFFF0000u) | sub;
        record = ilOpcodeRecord(opcode);
    }

    uint32_t extraSources = 0;
    readExtraTokens(opcode, extraSources);

    if (opcode == IL_OPCODE_DATA && (buffer_[0] & IL_INSTRUCTION_EXTRA_31)) {
        // A data block: a word count and that many words, one instruction.
        const uint32_t countOffset = static_cast<uint32_t>(cursorOffset());
        const uint32_t words = appendToken();
        if (mode_ == MODE_STREAM) {
            if (words > capacity_ - cursor_) malformed("IL data block runs past the token array");
            cursor_ += words;
        } else {
            // The words are read into the same slot one after another and dropped; they are
            // consumed merely to reach the next instruction.
            for (uint32_t i = 0; i < words; ++i) readTokenInto(count_);
        }
        // The block's contents stay out of the buffer. Slot 1 holds the word count and slot 2 the
        // array index of that count word: for a count at index 13 the slot holds 13, and the data
        // begins at 14.
        buffer_[count_] = countOffset + instructionStart_;
        ++count_;
        trailingPosition_ = 2;
        return true;
    }

    const uint32_t destinations = record->destinationCount();
    const uint32_t sources = record->sourceCount() + extraSources;
    uint32_t trailing = record->trailingTokenCount();
    // For these two opcodes the control field can raise the number of trailing tokens but not
    // lower it: a table value of 1 with control 3 reads three, while control 0 still reads one.
    if (opcode == IL_OPCODE_212 || opcode == IL_OPCODE_213) {
        const uint32_t minimum = ilControl(buffer_[0]);
        if (minimum > trailing) trailing = minimum;
    }
    if (destinations > 1 || sources > MAX_SOURCES)
        malformed("IL opcode operand counts out of range");
    if (trailing >= BUFFER_TOKENS) malformed("IL trailing tokens overflow the buffer");

    if (destinations == 1) {
        readDestination();
        destinationTable_[0] = buffer_ + operandStart_[0];
    }
    sourceCount_ = sources;
    // Index 0 of the operand arrays is the destination's, so source i is recorded at 1 + i. The
    // table pointers lead into buffer_ and hold until the next instruction overwrites it.
    for (uint32_t i = 0; i < sources; ++i) {
        operandStart_[1 + i] = count_;
        readSourcePart(true);
        operandLength_[1 + i] = count_ - operandStart_[1 + i];
        sourceTable_[0][i] = buffer_ + operandStart_[1 + i];
    }
    trailingPosition_ = count_;
    for (uint32_t i = 0; i < trailing; ++i) appendToken();
    trailingCount_ = trailing;
    if (opcode == IL_OPCODE_COMMENT) skipCommentWords();
    // Has to come after the operands are read, because it copies them by their recorded starts and
    // lengths.
    if (hasMatrixRows(opcode)) copyMatrixRows(opcode);
    return true;
}

// ---------------------------------------------------------------------------
// Blocks

IlReader::BlockRecord* IlReader::innermostBlock() const {
    return blockStack_->empty()
               ? nullptr
               : static_cast<BlockRecord*>(blockStack_->at(blockStack_->size() - 1));
}

// NO_BLOCK stands for an empty block stack, so a caller need not deal with a null record.
uint32_t IlReader::innermostBlockKind() const {
    const BlockRecord* b = innermostBlock();
    return b == nullptr ? NO_BLOCK : b->kind;
}

// -1 means no position saved; 0 would not do, as it is the valid offset of the first instruction.
IlReader::BlockRecord* IlReader::pushBlock(uint32_t kind) {
    BlockRecord* b = ctx_->make<BlockRecord>(IR_POOL_PROGRAM);
    b->kind = kind;
    b->savedCase = -1;
    b->defaultPosition = -1;
    blockStack_->push(b);
    return b;
}

// Removes the record from the stack only. The record itself was made in the program pool and is
// not released here.
void IlReader::popBlock() {
    if (blockStack_->empty()) malformed("IL block closed with none open");
    blockStack_->popBack();
}

void IlReader::checkBalancedAtEnd() const {
    // Ifs, loops or switches still open when the program ends: the stream
    // lost its closers. (An inlined call's record may stay open when a return
    // at depth 0 ended the program.)
    if (!ifStack_->empty()) malformed("IL if still open at the end");
    for (uint32_t i = 0; i < blockStack_->size(); ++i)
        if (static_cast<const BlockRecord*>(blockStack_->at(i))->kind != IL_OPCODE_CALL)
            malformed("IL loop or switch still open at the end");
}

// ---------------------------------------------------------------------------
// Injection

void IlReader::pushRestoreFrame() {
    // Saves where reading stands now. Since the stack is last in, first out, the frame goes down
    // before the words to be injected and is met after them. With mode_ already pending, it leads
    // back to the remaining words of the outer injection.
    pending_->push(cursorOffset());
    pending_->push(static_cast<int32_t>(mode_));
    pending_->push(static_cast<int32_t>(skipState_));
    pending_->push(-1);
}

void IlReader::inject(uint32_t newOpcode, const uint32_t* extra, uint32_t extraCount) {
    // Reading order: the instruction under its new opcode, the extra tokens,
    // an endif, then the restore frame.
    pushRestoreFrame();
    // Words go on last to first. A conditional break of three tokens, T a b, is read back as ifc a
    // b, break, endif, and then the frame.
    pending_->push(IL_OPCODE_ENDIF);
    for (uint32_t i = extraCount; i > 0; --i) pending_->push(static_cast<int32_t>(extra[i - 1]));
    // The upper half is kept, so the comparison code and the flags of the original instruction
    // carry over to the new if.
    buffer_[0] = (buffer_[0] & 0xFFFF0000u) | (newOpcode & 0xFFFF);
    for (uint32_t i = count_; i > 0; --i) pending_->push(static_cast<int32_t>(buffer_[i - 1]));
    mode_ = MODE_PENDING;
}

// Leaves the current instruction in the buffer to be delivered as it is; the queued token is what
// the next read finds, and after it the frame resumes reading.
void IlReader::queueFollowUp(uint32_t token) {
    pushRestoreFrame();
    pending_->push(static_cast<int32_t>(token));
    mode_ = MODE_PENDING;
}

void IlReader::injectFixedSequence() {
    pushRestoreFrame();
    // The 22 table words are pushed from the back so that they are read from the front; with the
    // four words of the frame that makes 26.
    for (uint32_t i = sizeof FIXED_SEQUENCE / sizeof FIXED_SEQUENCE[0]; i > 0; --i)
        pending_->push(static_cast<int32_t>(FIXED_SEQUENCE[i - 1]));
    mode_ = MODE_PENDING;
}

void IlReader::enterSecondStream() {
    // Whatever the first program left pending has no meaning in the new stream, so the stack is
    // reduced to a fresh end-of-program frame like the one made in create().
    pending_->clear();
    pending_->push(0);
    pending_->push(MODE_ENDED);
    pending_->push(SKIP_NONE);
    pending_->push(-1);
    stream_ = nextStream_;
    capacity_ = nextCapacity_;
    if (stream_ == nullptr || capacity_ < 2) malformed("IL second stream missing or too short");
    // The second stream has a two-word header as well. It is stepped over, and its program type is
    // not examined.
    instructionStart_ = 2;
    cursor_ = 2;
    mode_ = MODE_STREAM;
    callDepth_ = 0;
}

// ---------------------------------------------------------------------------
// Constants

const IlReader::ConstantNode* IlReader::findConstant(const ConstantList& list, int32_t key) {
    // The latest definition of a register wins.
    const ConstantNode* found = nullptr;
    // The search runs to the end of the list on purpose: appendConstant adds at the tail, so the
    // last match is the latest definition.
    for (const ConstantNode* n = list.head; n != nullptr; n = n->next)
        if (n->key == key) found = n;
    return found;
}

// Appends without searching for an earlier entry, so redefining a register leaves both nodes in
// the list. The four words are copied as raw bits whatever the constant's type.
void IlReader::appendConstant(ConstantList& list, int32_t key, const uint32_t values[4]) {
    ConstantNode* n = ctx_->make<ConstantNode>(IR_POOL_PROGRAM);
    n->key = key;
    std::memcpy(n->values, values, sizeof n->values);
    if (list.tail == nullptr)
        list.head = n;
    else
        list.tail->next = n;
    list.tail = n;
}

void IlReader::addBoolConstant(int32_t reg, bool value) {
    const uint32_t values[4] = {value ? 1u : 0u, 0, 0, 0};
    appendConstant(boolConstants_, reg, values);
}

void IlReader::addIntegerConstant(int32_t reg, const uint32_t values[4]) {
    appendConstant(intConstants_, reg, values);
}

void IlReader::addFloatConstant(int32_t reg, const uint32_t valueBits[4]) {
    appendConstant(floatConstants_, reg, valueBits);
}

// The result has three states: 1 or 0 for a known constant and -1 for a register with no
// definition, which the caller must not treat as true.
int IlReader::lookupBoolConstant(int32_t reg) const {
    const ConstantNode* n = findConstant(boolConstants_, reg);
    return n == nullptr ? -1 : (n->values[0] != 0 ? 1 : 0);
}

// Computes at compile time what a constant source with its modifier would yield, in the order
// select, per-component changes, divide, absolute value, negate, clamp. It returns false for a
// register without a definition or a form it does not evaluate, and the if is then left to run
// time.
bool IlReader::evaluateLiteralSource(int32_t reg, uint32_t modifier, float out[4]) const {
    const ConstantNode* n = findConstant(floatConstants_, reg);
    if (n == nullptr) return false;
    float v[4];
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t select = ilSelect(modifier, c);
        float x;
        if (select <= 3)
            x = bitsToFloat(n->values[select]);
        else if (select == IL_SELECT_0)
            x = 0.0f;
        else if (select == IL_SELECT_1)
            x = 1.0f;
        else
            return false;
        // The four steps apply in this order, each on the result of the one before. A component of
        // 0.25 with bias and times-two gives (0.25 - 0.5) * 2 = -0.5, and the sign step then makes
        // it -1.
        if (modifier & IL_SOURCE_INVERT) x = 1.0f - x;
        if (modifier & IL_SOURCE_BIAS) x = static_cast<float>(static_cast<double>(x) - 0.5);
        if (modifier & IL_SOURCE_TIMES_TWO) x = static_cast<float>(static_cast<double>(x) * 2.0);
        // NaN fails both comparisons and so comes out as 1.
        if (modifier & IL_SOURCE_SIGN) x = x < 0.0f ? -1.0f : (x == 0.0f ? 0.0f : 1.0f);
        v[c] = x;
    }
    float divisor = 1.0f;
    // Codes 1 to 3 divide by the second, third or fourth component as already modified: (6, 2,
    // ...) with code 1 scales by 0.5 and gives (3, 1, ...). Code 4 is not evaluated here.
    const uint32_t divide = ilDivideCode(modifier);
    if (divide >= 1 && divide <= 3)
        divisor = v[divide];
    else if (divide == 4)
        return false;
    const float scale = 1.0f / divisor;
    for (uint32_t c = 0; c < 4; ++c) {
        float x = v[c] * scale;
        // Absolute value precedes negation, so a source with both yields a value that is not
        // positive: -3 becomes 3 and then -3.
        if (modifier & IL_SOURCE_ABS) x = x < 0.0f ? -x : x;
        if (ilNegated(modifier, c)) x = -x;
        // The run-time source clamps last; a folded compare must see the same
        // value (NaN clamps to 0).
        if (modifier & IL_SOURCE_SATURATE) x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
        out[c] = x;
    }
    return true;
}

// The return value tells whether the comparison could be decided; the answer itself is in outcome.
// On false, processOpcode opens a run-time if and ignores outcome.
bool IlReader::foldIfCompare(bool& outcome) const {
    if (!options_.recordConstants) return false;
    float values[2][4];
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t* operand = sourceTable_[0][i];
        if (operand == nullptr) return false;
        const uint32_t token = operand[0];
        // Only plain constants are known at compile time; an indexed or
        // immediate-addressed constant is chosen at run time.
        if (ilRegisterType(token) != IL_REGISTER_C || ilRelativeMode(token) != 0 ||
            ilHasImmediate(token) || ilHasSecondPart(token))
            return false;
        const uint32_t modifier = ilHasModifier(token) ? operand[1] : 0;
        // The same signed 16-bit reading of the number is used as the key in recordDefinition; the
        // two must agree or lookups would miss.
        const int32_t reg = static_cast<int16_t>(token & 0xFFFF);
        if (!evaluateLiteralSource(reg, modifier, values[i])) return false;
    }
    // After selection and modifiers only the first component of each side takes part in the
    // compare.
    const float x = values[0][0];
    const float y = values[1][0];
    // The comparison sits in bits 16 to 18 of the token. Code 3 with x = 2 and y = 1 gives true.
    // If a side is NaN, code 0 is true and codes 1 to 5 are false; codes 6 and 7 fold to false.
    switch ((buffer_[0] >> 16) & 7) {
        case 0: outcome = x != y; break;
        case 1: outcome = x == y; break;
        case 2: outcome = x >= y; break;
        case 3: outcome = x > y; break;
        case 4: outcome = x <= y; break;
        case 5: outcome = x < y; break;
        default: outcome = false; break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The instruction loop

// True when the instruction goes on to the per-opcode step.
bool IlReader::passesSkipStates() {
    // Returning false swallows the instruction. Returning true hands it on, which includes the
    // case or endswitch that ends a switch skip, as those still need their own processing.
    const uint32_t token = buffer_[0];
    const uint32_t op = currentOpcode();
    switch (skipState_) {
        case SKIP_NONE: return true;
        case SKIP_TRUE_ELSE:
        case SKIP_FALSE_THEN:
            // Ifs inside the skipped branch are counted so that their else and endif do not end
            // the skip. For a false if holding if, endif, else, the nesting goes to 1 and back to
            // 0, and the else then resumes reading.
            if (ilIsIfOpcode(token)) {
                ++skipNesting_;
                return false;
            }
            if (op == IL_OPCODE_ENDIF) {
                if (skipNesting_ > 0) {
                    --skipNesting_;
                    return false;
                }
                // The matching endif belongs to a folded if that was not delivered. Its stack
                // entry is removed here, so the endif is swallowed and processEndIf does not see
                // it.
                if (ifStack_->empty()) malformed("IL skipped endif without an if");
                ifStack_->pop();
                skipState_ = SKIP_NONE;
                return false;
            }
            // The else is swallowed too, and the if's entry stays on ifStack_. Being non-zero, it
            // makes processEndIf swallow the endif that follows the else branch.
            if (op == IL_OPCODE_ELSE && skipState_ == SKIP_FALSE_THEN && skipNesting_ == 0)
                skipState_ = SKIP_NONE;
            return false;
        // The label instruction itself is swallowed, so delivery starts with the first instruction
        // of the subroutine body.
        case SKIP_LABEL_SEARCH:
            if (op == IL_OPCODE_LABEL && trailingCount_ > 0 &&
                (trailingToken(0) & 0xFFFF) == searchedLabel_)
                skipState_ = SKIP_NONE;
            return false;
        case SKIP_DEFAULT_BODY:
            // The state popped is the one processDefault pushed when it began the skip. Nothing
            // else may be left above it on the pending stack in between.
            if (op == IL_OPCODE_ENDSWITCH || op == IL_OPCODE_CASE) {
                if (pending_->empty()) malformed("IL switch default lost its skip state");
                skipState_ = static_cast<uint32_t>(pending_->pop());
                return true;
            }
            return false;
        case SKIP_TO_SWITCH_END:
            // Ends the skip begun by a break or an inner return in the default's pass. The
            // endswitch goes on to processEndSwitch, which closes the block.
            if (op == IL_OPCODE_ENDSWITCH) {
                if (pending_->empty()) malformed("IL switch end lost its skip state");
                skipState_ = static_cast<uint32_t>(pending_->pop());
                return true;
            }
            return false;
        default: malformed("IL reader skip state out of range");
    }
}

bool IlReader::passesBlockEndSkip() {
    // Used after a break, continue or inner return, whose remaining block cannot be reached.
    // blockEndDepth_ counts blocks opened inside the skipped part.
    if (!skipToBlockEnd_) return true;
    const uint32_t token = buffer_[0];
    // Above depth 0 the else belongs to a nested if and leaves the depth unchanged. At depth 0 it
    // falls through to the closer test, since it ends the branch being skipped.
    if (ilIsElse(token)) {
        if (blockEndDepth_ > 0) return false;
    } else if (ilOpensBlock(token)) {
        ++blockEndDepth_;
        return false;
    }
    if (ilClosesBlock(token)) {
        --blockEndDepth_;
        // For the skipped words if, endif, endif the depth runs 1, 0, -1. The closer that reaches
        // -1 is the enclosing block's own and must be processed, or its counters and stacks would
        // stay open.
        if (blockEndDepth_ >= 0) return false;
        skipToBlockEnd_ = 0;
        return true;
    }
    return false;
}

// A break: in a loop the rest of the block is skipped; inside an if of a
// switch case it becomes the early exit; in the default's pass it ends the
// switch; otherwise it closes the open case.
bool IlReader::processBreak(BlockRecord* block) {
    if (block == nullptr) malformed("IL break outside any block");
    if (isLoopKind(block->kind)) {
        skipToBlockEnd_ = 1;
        blockEndDepth_ = 0;
        return true;
    }
    // Under a run-time if the break may or may not happen, so the case cannot be closed here and
    // reading of it continues.
    if (block->openIfs > 0) {
        buffer_[0] = (buffer_[0] & 0xFFFF0000u) | IL_OPCODE_350;  // the early exit
        return true;
    }
    // The current skip state waits on the pending stack until the endswitch takes it back. The
    // break itself is swallowed.
    if (block->defaultPass) {
        pending_->push(static_cast<int32_t>(skipState_));
        skipState_ = SKIP_TO_SWITCH_END;
        return false;
    }
    // With the case closed, the next case label either opens a new pass or sends the cursor back
    // to a label saved during fall-through.
    block->caseOpen = 0;
    return true;
}

// The convenience forms: a conditional break, call or return is read again
// as an if-block around the plain instruction, opcode 210 as its fixed
// sequence. The original instruction is never delivered.
bool IlReader::expandConvenienceForm(uint32_t op) {
    // False means the original is swallowed; the words injected in its place are read by the next
    // rounds of nextInstruction and go through processOpcode like others.
    switch (op) {
        case IL_OPCODE_BREAKC: {
            const uint32_t tail[] = {IL_OPCODE_BREAK};
            inject(IL_OPCODE_IFC, tail, 1);
            return false;
        }
        case IL_OPCODE_CALLNZ: {
            // At the depth limit the conditional call is dropped whole. processCall applies the
            // same limit to plain calls.
            if (callDepth_ >= static_cast<int32_t>(MAX_CALL_DEPTH)) return false;
            if (trailingCount_ == 0) malformed("IL callnz without its label");
            const uint32_t label = trailingToken(0);
            // The label is fetched first, then cut off by shortening the buffer, since inject
            // copies count_ tokens. Tokens T s L become if s, call L, endif.
            --count_;  // the label leaves the if-true instruction
            const uint32_t tail[] = {IL_OPCODE_CALL, label};
            inject(IL_OPCODE_IF, tail, 2);
            return false;
        }
        case IL_OPCODE_101:
        case IL_OPCODE_102: {
            const uint32_t tail[] = {IL_OPCODE_BREAK};
            inject(op == IL_OPCODE_101 ? IL_OPCODE_IF_RUNTIME_A : IL_OPCODE_IF_RUNTIME_B, tail, 1);
            return false;
        }
        case IL_OPCODE_103:
        case IL_OPCODE_104: {
            if (callDepth_ >= static_cast<int32_t>(MAX_CALL_DEPTH)) return false;
            if (trailingCount_ == 0) malformed("IL conditional call without its label");
            const uint32_t label = trailingToken(0);
            --count_;
            const uint32_t tail[] = {IL_OPCODE_CALL, label};
            inject(op == IL_OPCODE_103 ? IL_OPCODE_IF_RUNTIME_A : IL_OPCODE_IF_RUNTIME_B, tail, 2);
            return false;
        }
        case IL_OPCODE_116:
        case IL_OPCODE_117: {
            // The body is opcode 115 and not a plain return, because it now stands inside an if
            // and processInnerReturn must handle it there.
            const uint32_t tail[] = {IL_OPCODE_115};
            inject(op == IL_OPCODE_116 ? IL_OPCODE_IF_RUNTIME_A : IL_OPCODE_IF_RUNTIME_B, tail, 1);
            return false;
        }
        case IL_OPCODE_210: injectFixedSequence(); return false;
        default: return true;
    }
}

// def and defb: swallowed under compile option 0; recorded for
// compile-time ifs under option 1.
bool IlReader::recordDefinition(uint32_t op) {
    if (options_.dropDefinitions) return false;
    // Recording does not swallow the definition: with recordConstants set it is both remembered
    // and delivered.
    if (!options_.recordConstants || !hasDestination()) return true;
    const uint32_t token = destinationTable_[0][0];
    const int32_t reg = static_cast<int16_t>(token & 0xFFFF);
    if (op == IL_OPCODE_DEFB) {
        addBoolConstant(reg, trailingToken(0) != 0);
        return true;
    }
    uint32_t values[4] = {};
    // The values are kept as raw bits. The destination's register type then picks the list, and a
    // type other than the two below is delivered without being recorded.
    for (uint32_t i = 0; i < 4; ++i) values[i] = trailingToken(i);
    if (ilRegisterType(token) == IL_REGISTER_C)
        addFloatConstant(reg, values);
    else if (ilRegisterType(token) == IL_REGISTER_I)
        addIntegerConstant(reg, values);
    return true;
}

// The boolean constant that decides an if at compile time: 0 or 1, or -1
// when its source is no plain boolean constant register.
int IlReader::ifConstantCondition() const {
    const uint32_t* operand = sourceTable_[0][0];
    if (operand == nullptr || ilRegisterType(operand[0]) != IL_REGISTER_B ||
        ilRelativeMode(operand[0]) != 0 || ilHasImmediate(operand[0]))
        return -1;
    // This is -1 as well when no definition of the register has been recorded, so an unknown
    // constant leaves the if to run time.
    return lookupBoolConstant(static_cast<int16_t>(operand[0] & 0xFFFF));
}

// An if whose outcome is known: swallowed, and a false then-branch skipped.
bool IlReader::foldIf(bool outcome) {
    // Entries on ifStack_ are 0 for a run-time if, 1 for one folded to true and 2 for one folded
    // to false. After a true outcome the then-branch is simply read on, and processElse later
    // finds the 1.
    ifStack_->push(outcome ? 1 : 2);
    if (!outcome) {
        skipState_ = SKIP_FALSE_THEN;
        skipNesting_ = 0;
    }
    return false;
}

// An if decided at run time: delivered and counted as open.
bool IlReader::openRuntimeIf(BlockRecord* block) {
    // Two counts are raised: openIfs_ for the subroutine being read, and the block's own, which
    // tells break and inner return whether they stand under a condition within that block.
    ifStack_->push(0);
    ++openIfs_;
    if (block != nullptr) ++block->openIfs;
    return true;
}

bool IlReader::processElse() {
    if (ifStack_->empty()) malformed("IL else without an if");
    // The then-branch of an if folded to true has just been read, so its else branch is skipped up
    // to the endif. The else of a false one was already consumed by passesSkipStates.
    if (ifStack_->top() == 1) {
        skipState_ = SKIP_TRUE_ELSE;
        skipNesting_ = 0;
        return false;
    }
    return true;
}

bool IlReader::processEndIf(BlockRecord* block) {
    if (ifStack_->empty()) malformed("IL endif without an if");
    // A non-zero entry is a folded if that was not delivered, so its endif is swallowed as well.
    // The counters stay untouched, because foldIf did not raise them.
    if (ifStack_->pop() != 0) return false;
    --openIfs_;
    if (block != nullptr) --block->openIfs;
    return true;
}

// A call: with inlining, the subroutine's body is found by searching the
// stream for its label and read in place of the call.
bool IlReader::processCall() {
    if (callDepth_ >= static_cast<int32_t>(MAX_CALL_DEPTH)) return false;
    if (!options_.inlineSubroutines || inliningDisabled_) return true;
    // The frame saves the position behind the call before the cursor moves. processReturn needs
    // only to switch back to pending mode to resume there, even when the call came from injected
    // words.
    pushRestoreFrame();
    ++callDepth_;
    // The caller's counts are saved in this order and popped in reverse by processReturn. They
    // restart at zero so that the body is judged by its own ifs and loops.
    callFrames_->push(returnSeen_);
    callFrames_->push(openLoops_);
    callFrames_->push(openIfs_);
    returnSeen_ = 0;
    openLoops_ = 0;
    openIfs_ = 0;
    pushBlock(IL_OPCODE_CALL);
    searchedLabel_ = trailingToken(0) & 0xFFFF;
    // The label may stand anywhere, so the search starts at the first instruction. It skips by
    // decoding, and acts on nothing until the label matches.
    cursor_ = instructionStart_;
    mode_ = MODE_STREAM;
    skipState_ = SKIP_LABEL_SEARCH;
    return false;
}

// A return: with inlining, the caller's state comes back and reading
// resumes behind the call; a return seen inside a block of the body is
// delivered as the return mark.
bool IlReader::processReturn(BlockRecord* block) {
    if (!options_.inlineSubroutines || inliningDisabled_) return true;
    // Must be taken before the caller's flag is restored below, since it tells whether this body
    // had an inner return.
    const uint8_t seen = returnSeen_;
    --callDepth_;
    // A depth below zero means the return stood in main, with no call frame to pop. Pending mode
    // then leads to the end-of-program frame at the bottom of the stack.
    if (callDepth_ < 0) {
        returnSeen_ = 0;
        openLoops_ = 0;
        openIfs_ = 0;
    } else {
        if (callFrames_->size() < 3) malformed("IL return lost its call frame");
        openIfs_ = callFrames_->pop();
        openLoops_ = callFrames_->pop();
        returnSeen_ = static_cast<uint8_t>(callFrames_->pop());
    }
    if (block != nullptr && block->kind == IL_OPCODE_CALL) popBlock();
    mode_ = MODE_PENDING;
    if (seen) {
        if (count_ >= BUFFER_TOKENS) malformed("IL return mark overflows the buffer");
        buffer_[0] = (buffer_[0] & 0xFFFF0000u) | IL_OPCODE_RETURN_MARK;
        trailingPosition_ = count_;
        trailingCount_ = 1;
        // The depth was lowered above, so adding 1 gives the depth at which the body ran. An inner
        // return delivered at depth 2 carries 2, and after the drop to 1 the mark carries 1 + 1 =
        // 2, which pairs them.
        buffer_[count_++] = static_cast<uint32_t>(callDepth_ + 1);
        return true;
    }
    return false;
}

// Opcode 115, a return that may stand inside an if, a loop or a switch
// case: there it carries the call depth and skips the rest of its block;
// outside any it is a plain return.
bool IlReader::processInnerReturn(BlockRecord* block) {
    // True when the return stands directly in a switch case. An open if takes precedence, because
    // then only that branch is left.
    const bool inSwitch =
        block != nullptr && block->kind == IL_OPCODE_SWITCH && block->openIfs == 0;
    if (options_.inlineSubroutines && !inliningDisabled_) {
        if (openIfs_ > 0 || openLoops_ > 0 || inSwitch) {
            if (count_ >= BUFFER_TOKENS) malformed("IL inner return overflows the buffer");
            trailingPosition_ = count_;
            trailingCount_ = 1;
            buffer_[count_++] = static_cast<uint32_t>(callDepth_ < 0 ? 0 : callDepth_);
            // Makes the body's closing return come out as a mark, so processReturn does not
            // swallow it.
            returnSeen_ = 1;
            if (!inSwitch) {
                skipToBlockEnd_ = 1;
                blockEndDepth_ = 0;
            } else if (block->defaultPass) {
                // The same handshake as in processBreak: the state is parked on the pending stack
                // until the endswitch.
                pending_->push(static_cast<int32_t>(skipState_));
                skipState_ = SKIP_TO_SWITCH_END;
            } else {
                // The return is delivered first, and then a break is read that closes the case
                // through processBreak as if it had been written there.
                queueFollowUp(IL_OPCODE_BREAK);
            }
            return true;
        }
        // Outside a block it is an ordinary return, so the token is rewritten and dispatched
        // again, which this time reaches processReturn.
        buffer_[0] = (buffer_[0] & 0xFFFF0000u) | IL_OPCODE_RET;
        return processOpcode();
    }
    if (openIfs_ > 0 || openLoops_ > 0) return true;
    if (!inSwitch) {
        buffer_[0] = (buffer_[0] & 0xFFFF0000u) | IL_OPCODE_RET;
        returnSeen_ = 0;
        openLoops_ = 0;
        openIfs_ = 0;
    }
    return true;
}

// Switch passes: each case runs from its label on, falling through into
// the next; the default's body runs in a last pass of its own.
bool IlReader::processCase(BlockRecord* block) {
    if (block == nullptr || block->kind != IL_OPCODE_SWITCH) malformed("IL case outside a switch");
    // In the default's pass a case label is merely passed on the way, so the default falls through
    // into the body behind it.
    if (block->defaultPass) return false;
    if (block->caseOpen) {
        // The first label met while a case is open is remembered for a pass of its own. In case 1:
        // A, case 2: B, break, case 3, the first pass delivers A B break; at case 3 the cursor
        // returns to case 2, which delivers B break, and then case 3 opens.
        if (block->savedCase < 0) block->savedCase = instructionOffset_;
        return false;
    }
    if (block->savedCase >= 0) {
        setCursorOffset(block->savedCase);
        // Cleared before the label is read again; otherwise it would jump back to itself without
        // end.
        block->savedCase = -1;
        skipState_ = SKIP_NONE;
        return false;
    }
    block->caseOpen = 1;
    return true;
}

bool IlReader::processDefault(BlockRecord* block) {
    if (block == nullptr || block->kind != IL_OPCODE_SWITCH)
        malformed("IL default outside a switch");
    // Stored on each encounter, so processEndSwitch can find the body for the last pass wherever
    // the default stands among the cases.
    block->defaultPosition = instructionOffset_;
    // No case falls into the default here, so its body is put off: skipped now up to the next case
    // or endswitch, and read after the cases are done.
    if (!block->caseOpen && !block->defaultPass) {
        pending_->push(static_cast<int32_t>(skipState_));
        skipState_ = SKIP_DEFAULT_BODY;
        return false;
    }
    // An open case falls through into the default. The label is swallowed and the body is read as
    // the rest of that case.
    if (block->caseOpen && !block->defaultPass) return false;
    return true;
}

bool IlReader::processEndSwitch(BlockRecord* block) {
    if (block == nullptr || block->kind != IL_OPCODE_SWITCH)
        malformed("IL endswitch outside a switch");
    // The work left is taken in a fixed order: close an open case, run a saved one, run the
    // default, and then deliver the endswitch. The first three steps swallow it, and it is met
    // again later.
    if (block->caseOpen) {
        const bool saved = block->savedCase >= 0;
        // A last case without a break gets one injected. The frame beneath leads to the saved
        // label if there is one, and otherwise back to this endswitch, which then goes on to the
        // next step.
        pending_->push(saved ? block->savedCase : instructionOffset_);
        pending_->push(MODE_STREAM);
        pending_->push(SKIP_NONE);
        pending_->push(-1);
        pending_->push(IL_OPCODE_BREAK);
        block->savedCase = -1;
        if (!saved) block->caseOpen = 0;
        mode_ = MODE_PENDING;
        return false;
    }
    if (block->savedCase >= 0) {
        setCursorOffset(block->savedCase);
        block->savedCase = -1;
        mode_ = MODE_STREAM;
        return false;
    }
    // defaultPass is set before the default label is read again, so processDefault delivers it
    // this time, and a second arrival here falls through to the end.
    if (block->defaultPosition >= 0 && !block->defaultPass) {
        setCursorOffset(block->defaultPosition);
        block->defaultPass = 1;
        mode_ = MODE_STREAM;
        return false;
    }
    popBlock();
    return true;
}

// Applies the opcode's reader action; true when the instruction is
// delivered, false when it is swallowed.
bool IlReader::processOpcode() {
    const uint32_t op = currentOpcode();
    // Looked up before the handlers run, so each receives the block the instruction stands in, not
    // one it opens itself.
    BlockRecord* block = innermostBlock();
    switch (op) {
        case IL_OPCODE_BREAK: return processBreak(block);
        case IL_OPCODE_CONTINUE:
            // Treated like a break in a loop: the instruction is delivered, and what follows it in
            // the same block is skipped.
            skipToBlockEnd_ = 1;
            blockEndDepth_ = 0;
            return true;
        case IL_OPCODE_BREAKC:
        case IL_OPCODE_CALLNZ:
        case IL_OPCODE_101:
        case IL_OPCODE_102:
        case IL_OPCODE_103:
        case IL_OPCODE_104:
        case IL_OPCODE_116:
        case IL_OPCODE_117:
        case IL_OPCODE_210: return expandConvenienceForm(op);
        case IL_OPCODE_CALL: return processCall();
        case IL_OPCODE_RET: return processReturn(block);
        case IL_OPCODE_115: return processInnerReturn(block);
        case IL_OPCODE_COMMENT: return false;
        case IL_OPCODE_DEF:
        case IL_OPCODE_DEFB: return recordDefinition(op);
        case IL_OPCODE_ELSE: return processElse();
        case IL_OPCODE_ENDIF: return processEndIf(block);
        case IL_OPCODE_IFC: {
            bool outcome = false;
            if (foldIfCompare(outcome)) return foldIf(outcome);
            return openRuntimeIf(block);
        }
        case IL_OPCODE_IF: {
            // Only a boolean constant register decides the branch at compile time.
            const int known = ifConstantCondition();
            if (known >= 0) return foldIf(known != 0);
            return openRuntimeIf(block);
        }
        case IL_OPCODE_IF_RUNTIME_A:
        case IL_OPCODE_IF_RUNTIME_B: return openRuntimeIf(block);
        case IL_OPCODE_LOOP:
        case IL_OPCODE_LOOP_COUNTERLESS:
            // openLoops_ belongs to the subroutine being read and the block record to the nesting;
            // endloop undoes both.
            ++openLoops_;
            pushBlock(op);
            return true;
        case IL_OPCODE_ENDLOOP:
            if (block == nullptr || !isLoopKind(block->kind))
                malformed("IL endloop without a loop");
            popBlock();
            --openLoops_;
            return true;
        case IL_OPCODE_SWITCH: pushBlock(IL_OPCODE_SWITCH); return true;
        case IL_OPCODE_CASE: return processCase(block);
        case IL_OPCODE_DEFAULT: return processDefault(block);
        case IL_OPCODE_ENDSWITCH: return processEndSwitch(block);
        case IL_OPCODE_302:
        case IL_OPCODE_303:
        case IL_OPCODE_304:
            // Pushes a mode 4 frame but leaves mode_ alone, so the frame waits until the reader
            // next takes words from the pending stack.
            pending_->push(0);
            pending_->push(4);
            pending_->push(static_cast<int32_t>(skipState_));
            pending_->push(-1);
            return true;
        // Holds for the rest of the reading: later calls and returns are delivered as they are,
        // and the end of main no longer stops the reader.
        case IL_OPCODE_310: inliningDisabled_ = 1; return true;
        default: return true;
    }
}

// Reads until an instruction is to be delivered. The order of the tests matters: skipped regions
// come first, then the rest of a left block, and the opcode's own action last, so a skipped
// instruction changes no if, loop, call or constant state through processOpcode.
bool IlReader::nextInstruction() {
    for (;;) {
        count_ = 0;
        if (mode_ == MODE_SWITCH_STREAM) enterSecondStream();
        if (!readInstruction()) return false;
        // Most instructions are read outside any skipped region.
        if (skipState_ != SKIP_NONE && !passesSkipStates()) continue;
        if (skipToBlockEnd_ && !passesBlockEndSkip()) continue;
        if (!processOpcode()) continue;
        ++delivered_;
        return true;
    }
}

}  // namespace zel::il
