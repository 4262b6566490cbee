// IR dump: the stable text listing of blocks and instructions.
#include "compiler/ir/IrDump.h"

#include <cstdio>
#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Opcode.h"

namespace zel {

namespace {

// A line under construction on the stack; long lines are cut, not spilled.
class Line {
public:
    explicit Line(IrTextSink sink) : sink_(sink) { text_[0] = '\0'; }
    // Appends what fits and drops the rest. used_ stays at 511 or less, which keeps the last byte
    // for the terminator.
    Line& add(const char* text) {
        const size_t n = std::strlen(text);
        const size_t room = sizeof(text_) - 1 - used_;
        const size_t k = n < room ? n : room;
        std::memcpy(text_ + used_, text, k);
        used_ += k;
        text_[used_] = '\0';
        return *this;
    }
    template <class... Args>
    Line& format(const char* fmt, Args... args) {
        // One call adds at most 95 characters, whatever room the line has; longer text has to go
        // through add.
        char piece[96];
        std::snprintf(piece, sizeof(piece), fmt, args...);
        return add(piece);
    }
    void end() {
        add("\n");
        // The sink gets a pointer into this object's buffer, which is emptied right after the
        // call, so a sink that keeps the text must copy it. Without a write function the line is
        // dropped. Text not finished by end() is never written.
        if (sink_.write != nullptr) sink_.write(sink_.user, text_);
        used_ = 0;
        text_[0] = '\0';
    }

private:
    IrTextSink sink_;
    char text_[512];
    size_t used_ = 0;
};

void addRegister(Line& line, uint32_t kind, int32_t number) {
    if (kind == REGISTER_TYPE_NONE) {
        line.add("none");
        return;
    }
    line.format("%s%d", RegisterTypeTable::name(kind), static_cast<int>(number));
}

void addSwizzle(Line& line, uint32_t swizzle) {
    char text[6] = {'.', 0, 0, 0, 0, 0};
    for (int c = 0; c < 4; ++c) {
        const uint32_t b = selectorByte(swizzle, c);
        // Selectors 0 to 3 name a source component, so an all-zero swizzle prints as .xxxx. Values
        // above 4 show only their last decimal digit: 5 and 15 both print as 5.
        text[1 + c] = b < 4 ? "xyzw"[b] : b == 4 ? '_' : static_cast<char>('0' + (b % 10));
    }
    line.add(text);
}

void addMask(Line& line, uint32_t mask) {
    char text[6] = {'.', 0, 0, 0, 0, 0};
    for (int c = 0; c < 4; ++c) {
        const uint32_t b = selectorByte(mask, c);
        // Unlike in a swizzle, a zero byte here stands for the component's own letter, so an
        // all-zero mask prints as .xyzw and the bytes 0, 1, 0, 3 print as .x_z1.
        text[1 + c] = b == 0 ? "xyzw"[c] : b == 1 ? '_' : b == 2 ? '0' : b == 3 ? '1' : '?';
    }
    line.add(text);
}

void addLiteralComponent(Line& line, const IrInstruction& d, int c) {
    // A driver constant is printed even when its defined bit is clear; any other undefined
    // component becomes a dash.
    if (((d.literalDefinedBits() >> c) & 1) == 0 && d.literalKind(c) != LITERAL_DRIVER_CONSTANT) {
        line.add("-");
        return;
    }
    const uint32_t value = d.literalValue(c);
    switch (d.literalKind(c)) {
        case LITERAL_FLOAT: {
            float f;
            // Copies the bits unchanged into a float; nine significant digits are enough to tell
            // any two single-precision values apart.
            std::memcpy(&f, &value, 4);
            line.format("f %.9g", static_cast<double>(f));
            break;
        }
        case LITERAL_INTEGER: line.format("i %d", static_cast<int>(value)); break;
        case LITERAL_BOOLEAN: line.format("b %u", value); break;
        case LITERAL_DRIVER_CONSTANT: line.format("dc 0x%x", value); break;
        case LITERAL_LOOP_CONSTANT: line.add("loop"); break;
        default: line.format("? 0x%x", value); break;
    }
}

void addBlockIds(Line& line, const char* label, const Block& block, bool successors) {
    line.format(" %s=[", label);
    const uint32_t n = successors ? block.successorCount() : block.predecessorCount();
    for (uint32_t i = 0; i < n; ++i) {
        const Block* b = successors ? block.successor(i) : block.predecessor(i);
        // A null neighbour keeps its place in the list as -1, so positions still match the edge
        // numbers.
        line.format(i == 0 ? "%d" : ",%d", b != nullptr ? static_cast<int>(b->id) : -1);
    }
    line.add("]");
}

}  // namespace

// Writes one instruction as one line: id, opcode name and modifiers, destination, sources, literal
// values, then flags. With `linked` set, a source that has a definition is shown as that
// instruction's id, otherwise as its register.
void dumpInstruction(const IrInstruction& in, bool linked, IrTextSink sink) {
    Line line(sink);
    line.format("  %%%d %s", static_cast<int>(in.id), in.descriptor->name());
    if (in.saturate) line.add("_sat");
    if (in.outputShift != 0) line.format("<<%d", static_cast<int>(in.outputShift));
    const IrOperand& d = in.operand(0);
    bool first = true;
    // Operand 0 is the destination slot. It is shown when the instruction declares a destination
    // or when the slot names a register anyway.
    if (in.dstCount != 0 || d.kind != REGISTER_TYPE_NONE) {
        line.add(" ");
        addRegister(line, d.kind, d.number);
        addMask(line, d.selector);
        first = false;
    }
    // Sources start at operand 1, so the last valid index is operandCount() - 1. With srcCount 3
    // and operandCount() 3, only operands 1 and 2 are read.
    const int count = in.srcCount < in.operandCount() ? in.srcCount : in.operandCount() - 1;
    for (int i = 1; i <= count; ++i) {
        const IrOperand& s = in.operand(i);
        line.add(first ? " " : ", ");
        first = false;
        // The minus goes outside the bars, so a source with both modifiers reads like -|%5|.xyzw.
        if (s.negated()) line.add("-");
        if (s.absolute()) line.add("|");
        if (s.definition != nullptr && linked)
            line.format("%%%d", static_cast<int>(s.definition->id));
        else
            addRegister(line, s.kind, s.number);
        if (s.absolute()) line.add("|");
        addSwizzle(line, s.selector);
    }
    if (in.isLiteralDeclaration()) {
        line.add(" = (");
        for (int c = 0; c < 4; ++c) {
            if (c != 0) line.add(", ");
            addLiteralComponent(line, in, c);
        }
        line.add(")");
    }
    // The live bit is masked out because only its absence is worth showing, as [dead] below.
    const uint32_t flags = in.flags[0] & ~INSTR_LIVE;
    if (flags != 0) line.format(" [0x%x]", flags);
    if (!in.isLive()) line.add(" [dead]");
    line.end();
}

void dumpBlock(const Block& block, IrTextSink sink) {
    Line line(sink);
    // The number after B is the block's index, while the succ and pred lists print ids; follow an
    // edge by matching id=, not the B number.
    line.format("B%d %s id=%d depth=%d level=%d", static_cast<int>(block.index), block.name(),
                static_cast<int>(block.id), static_cast<int>(block.loopDepth),
                static_cast<int>(block.level));
    addBlockIds(line, "succ", block, true);
    addBlockIds(line, "pred", block, false);
    // The header must go out before the loop, because dumpInstruction writes to the sink through a
    // Line of its own.
    line.end();
    // A block without a program counts as unlinked, so its sources print as registers.
    const bool linked = block.program != nullptr && block.program->isLinked();
    const IrList& list = block.instructions();
    // first() gives null for an empty list; otherwise the walk ends at the tail sentinel, which is
    // a bare node and must not reach fromNode.
    for (IrListNode* n = list.first(); n != nullptr && !list.isEnd(n); n = n->next) {
        const IrInstruction* in = IrInstruction::fromNode(n);
        // The begin and end markers sit in the same list as the real instructions and are left out
        // of the listing.
        if (in == block.beginMarker() || in == block.endMarker()) continue;
        dumpInstruction(*in, linked, sink);
    }
}

void dumpProgram(const IrProgram& program, IrTextSink sink) {
    Line line(sink);
    line.format("program kind=%d flags=0x%x", static_cast<int>(program.shaderKind), program.flags);
    line.end();
    // Blocks appear in the order nextBlock gives, which need not follow their ids.
    for (const Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        dumpBlock(*b, sink);
}

}  // namespace zel
