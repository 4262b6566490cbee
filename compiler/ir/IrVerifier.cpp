// IR verifier: block links, markers, operands, use lists, SSA definitions
// and the shapes of the structured block kinds.
#include "compiler/ir/IrVerifier.h"

#include <cstdio>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"

namespace zel {

namespace {

class Verifier {
public:
    Verifier(const IrProgram& program, IrTextSink sink) : program_(program), sink_(sink) {}

    int run() {
        const Block* first = program_.firstBlock();
        if (program_.entry != nullptr && first != program_.entry)
            problem(first, "ENTRY is not the first block");
        if (program_.entry != nullptr && !inProgram(program_.entry))
            problem(nullptr, "ENTRY is not in the block list");
        if (program_.exit != nullptr && !inProgram(program_.exit))
            problem(nullptr, "EXIT is not in the block list");
        for (const Block* b = first; b != nullptr; b = program_.nextBlock(b)) {
            checkEdges(*b);
            checkInstructions(*b);
            checkShape(*b);
        }
        return problems_;
    }

private:
    // printf-style message about a block (null: the program).
    template <class... Args>
    void problem(const Block* block, const char* fmt, Args... args) {
        ++problems_;
        if (sink_.write == nullptr) return;
        char text[256];
        int n = block != nullptr ? std::snprintf(text, sizeof(text), "verify: block id=%d %s: ",
                                                 static_cast<int>(block->id), block->name())
                                 : std::snprintf(text, sizeof(text), "verify: program: ");
        if (n < 0) n = 0;
        if constexpr (sizeof...(Args) == 0)
            std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s", fmt);
        else
            std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), fmt, args...);
        sink_.write(sink_.user, text);
        sink_.write(sink_.user, "\n");
    }

    bool inProgram(const Block* block) const {
        for (const Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            if (b == block) return true;
        return false;
    }

    static uint32_t occurrences(const IrPtrVector* v, const void* value) {
        uint32_t n = 0;
        for (void* p : *v) n += p == value;
        return n;
    }

    void checkEdges(const Block& b) {
        if (b.program != &program_) problem(&b, "does not name the program");
        for (uint32_t i = 0; i < b.successorCount(); ++i) {
            const Block* s = b.successor(i);
            if (s == nullptr || !inProgram(s)) {
                problem(&b, "successor %u is not a block of the program", i);
                continue;
            }
            if (occurrences(b.successorVector(), s) != occurrences(s->predecessorVector(), &b))
                problem(&b, "edge to block id=%d is not matched by its predecessor entry",
                        static_cast<int>(s->id));
        }
        for (uint32_t i = 0; i < b.predecessorCount(); ++i) {
            const Block* p = b.predecessor(i);
            if (p == nullptr || !inProgram(p)) {
                problem(&b, "predecessor %u is not a block of the program", i);
                continue;
            }
            if (occurrences(b.predecessorVector(), p) != occurrences(p->successorVector(), &b))
                problem(&b, "edge from block id=%d is not matched by its successor entry",
                        static_cast<int>(p->id));
        }
    }

    void checkInstructions(const Block& b) {
        const IrList& list = b.instructions();
        const IrListNode* firstNode = list.first();
        const IrListNode* lastNode = list.last();
        if (firstNode == nullptr || firstNode != b.beginMarker() ||
            b.beginMarker()->category() != 29)
            problem(&b, "begin marker is not first");
        if (lastNode == nullptr || lastNode != b.endMarker() || b.endMarker()->category() != 30)
            problem(&b, "end marker is not last");
        bool phisAllowed = true;
        for (const IrListNode* n = firstNode; n != nullptr && !list.isEnd(n); n = n->next) {
            const IrInstruction& in = *IrInstruction::fromNode(n);
            if (n->next == nullptr || n->next->prev != n) {
                problem(&b, "instruction %%%d breaks the list links", static_cast<int>(in.id));
                return;
            }
            if (in.owner != &b)
                problem(&b, "instruction %%%d names another owner", static_cast<int>(in.id));
            if (!in.isLive())
                problem(&b, "instruction %%%d in the list is not live", static_cast<int>(in.id));
            if (&in == b.beginMarker() || &in == b.endMarker()) continue;
            const uint32_t c = in.category();
            if (c == 29 || c == 30)
                problem(&b, "marker %%%d inside the list", static_cast<int>(in.id));
            if (in.isPhi()) {
                if (!phisAllowed) problem(&b, "phi %%%d after a non-phi", static_cast<int>(in.id));
            } else {
                phisAllowed = false;
            }
            checkOperands(b, in);
        }
    }

    void checkOperands(const Block& b, const IrInstruction& in) {
        const int id = static_cast<int>(in.id);
        if (in.dstCount < 0 || in.dstCount > 1)
            problem(&b, "%%%d has destination count %d", id, static_cast<int>(in.dstCount));
        if (in.srcCount < 0 || in.srcCount >= in.operandCount()) {
            problem(&b, "%%%d has source count %d beyond its operands", id,
                    static_cast<int>(in.srcCount));
            return;
        }
        for (int c = 0; c < 4; ++c)
            if (selectorByte(in.operand(0).selector, c) > 3)
                problem(&b, "%%%d write-mask byte %d out of range", id, c);
        const bool useLists = program_.keepsUseLists();
        for (int i = 1; i <= in.srcCount; ++i) {
            const IrOperand& s = in.operand(i);
            for (int c = 0; c < 4; ++c)
                if (selectorByte(s.selector, c) > 6)
                    problem(&b, "%%%d source %d swizzle byte %d out of range", id, i, c);
            const IrInstruction* d = s.definition;
            if (d == nullptr) continue;
            if (!d->isLive() || d->owner == nullptr || !inProgram(d->owner)) {
                problem(&b, "%%%d source %d reads %%%d, which is not in the program", id, i,
                        static_cast<int>(d->id));
                continue;
            }
            if (useLists && d->uses != nullptr) {
                uint32_t reading = 0;
                for (int j = 1; j <= in.srcCount; ++j) reading += in.operand(j).definition == d;
                if (occurrences(d->uses, &in) != reading)
                    problem(&b, "%%%d is listed %u times in the uses of %%%d, reads it %u times",
                            id, occurrences(d->uses, &in), static_cast<int>(d->id), reading);
            }
        }
        if ((program_.flags & PROGRAM_SSA) != 0 && in.dstCount != 0 &&
            in.operand(0).reg != nullptr) {
            const IlRegister* r = in.operand(0).reg;
            uint32_t live = 0;
            for (void* p : *r->definitions) live += static_cast<const IrInstruction*>(p)->isLive();
            if (r->isTemporary() && live > 1)
                problem(&b, "%%%d: register %s%d has %u definitions in SSA form", id,
                        RegisterTypeTable::name(r->type), static_cast<int>(r->number), live);
        }
    }

    const IrInstruction* lastInstruction(const Block& b) const {
        const IrListNode* n = b.endMarker()->prev;
        return n == b.beginMarker() ? nullptr : IrInstruction::fromNode(n);
    }

    void checkShape(const Block& b) {
        switch (b.kind()) {
            case BLOCK_ENTRY:
                if (b.hasPredecessors()) problem(&b, "ENTRY has predecessors");
                break;
            case BLOCK_IF_HEADER:
            case BLOCK_IF_HEADER_S: {
                const auto& h = static_cast<const IfHeaderBlock&>(b);
                if (h.condition != nullptr && lastInstruction(b) != h.condition)
                    problem(&b, "condition is not last");
                if (h.successorCount() > 2) problem(&b, "more than two successors");
                if (h.thenBlock == nullptr || h.successorCount() < 1 ||
                    h.successor(0) != h.thenBlock)
                    problem(&b, "first successor is not the then-block");
                if (h.elseBlock != nullptr &&
                    (h.successorCount() < 2 || h.successor(1) != h.elseBlock))
                    problem(&b, "second successor is not the else-block");
                if (h.footer == nullptr || h.footer->header != &h)
                    problem(&b, "footer does not point back");
                if (h.footer != nullptr && h.footer->isSVariantIf() != h.isSVariantIf())
                    problem(&b, "footer of the other if variant");
                break;
            }
            case BLOCK_IF_FOOTER:
            case BLOCK_IF_FOOTER_S: {
                const auto& f = static_cast<const IfFooterBlock&>(b);
                if (f.header == nullptr || f.header->footer != &f)
                    problem(&b, "header does not point back");
                break;
            }
            case BLOCK_LOOP_HEADER: {
                const auto& h = static_cast<const LoopHeaderBlock&>(b);
                if (h.loopInstruction == nullptr || lastInstruction(b) != h.loopInstruction)
                    problem(&b, "loop instruction is not last");
                if (h.footer == nullptr || h.footer->header != &h)
                    problem(&b, "loop footer does not point back");
                if (h.postFooter == nullptr || h.postFooter->header != &h)
                    problem(&b, "post-loop footer does not point back");
                if (h.successorCount() > 2) problem(&b, "more than two successors");
                if (h.successorCount() == 2 && h.postFooter != nullptr) {
                    const Block* x = h.successor(1);
                    if (x->successorCount() != 1 || x->successor(0) != h.postFooter)
                        problem(&b, "exit block does not lead to the post-loop footer");
                }
                break;
            }
            case BLOCK_LOOP_FOOTER: {
                const auto& f = static_cast<const LoopFooterBlock&>(b);
                if (f.header == nullptr || f.header->footer != &f)
                    problem(&b, "header does not point back");
                if (f.header != nullptr && f.hasPredecessors() &&
                    (f.successorCount() != 1 || f.successor(0) != f.header))
                    problem(&b, "back edge does not lead to the loop header");
                break;
            }
            case BLOCK_POST_LOOP_FOOTER: {
                const auto& f = static_cast<const PostLoopFooterBlock&>(b);
                if (f.header == nullptr || f.header->postFooter != &f)
                    problem(&b, "header does not point back");
                break;
            }
            case BLOCK_BREAK:
            case BLOCK_CONTINUE: {
                const auto& j = static_cast<const JumpBlock&>(b);
                if (j.loop == nullptr) {
                    problem(&b, "no loop");
                    break;
                }
                const Block* target = b.isBreak() ? static_cast<const Block*>(j.loop->postFooter)
                                                  : static_cast<const Block*>(j.loop->footer);
                if (b.successorCount() > 1 || (b.successorCount() == 1 && b.successor(0) != target))
                    problem(&b, "does not lead to its loop's %s",
                            b.isBreak() ? "post-loop footer" : "footer");
                break;
            }
            case BLOCK_SUBR_EXIT: {
                const auto& x = static_cast<const SubrExitBlock&>(b);
                if (x.entry == nullptr || x.entry->exit != &x)
                    problem(&b, "entry does not point back");
                break;
            }
            case BLOCK_CALL: {
                const auto& c = static_cast<const CallBlock&>(b);
                if (c.subroutine != nullptr && !c.subroutine->isSubrEntry())
                    problem(&b, "calls a block that is no SUBR_ENTRY");
                break;
            }
            case BLOCK_JUMP_TABLE_FOOTER: {
                const auto& f = static_cast<const JumpTableFooterBlock&>(b);
                if (f.table == nullptr || !f.table->isJumpTable()) problem(&b, "no jump table");
                break;
            }
            case BLOCK_MIRROR: {
                const auto& m = static_cast<const MirrorBlock&>(b);
                if (m.any == nullptr || !m.any->isAny()) problem(&b, "no ANY block");
                break;
            }
            case BLOCK_SIMPLE:
            case BLOCK_EXIT:
            case BLOCK_JUMP_TABLE:
            case BLOCK_BARRIER:
            case BLOCK_SUBR_ENTRY:
            case BLOCK_INLINE_FUNC_END:
            case BLOCK_ANY: break;
        }
    }

    const IrProgram& program_;
    IrTextSink sink_;
    int problems_ = 0;
};

}  // namespace

int verifyProgram(const IrProgram& program, IrTextSink sink) {
    return Verifier(program, sink).run();
}

int irDebugAfterStep(const IrContext& ctx, const IrProgram& program, const char* stepName,
                     IrTextSink sink) {
    if (!ctx.debugVerify) return 0;
    if (sink.write != nullptr) {
        sink.write(sink.user, "after ");
        sink.write(sink.user, stepName != nullptr ? stepName : "?");
        sink.write(sink.user, ":\n");
    }
    const int problems = verifyProgram(program, sink);
    dumpProgram(program, sink);
    return problems;
}

}  // namespace zel
