// The list scheduler's rewrites, driven by hand: each test builds a block,
// its dependence graph, groups and counts as the block analysis makes them,
// issues nodes as the cycle loop would, and calls one rewrite. After every
// rewrite a checker recounts what the scheduler keeps (pending
// predecessors, remaining uses, edge ownership, groups, list membership
// and the model's counts) and compares. Rewrites that change instructions
// are run through the IR interpreter before and after (the new
// instructions placed where commit would put them) and the program is
// verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "compiler/backend/ListScheduler.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "tools/irinterp/IrInterpreter.h"
#include "TargetProgramFixture.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {
namespace {

// A write mask has one byte per component, x in the lowest, and a zero byte means written:
// 0x01010000 writes x and y, and 0x00000001 writes y, z and w.
constexpr WriteMask WRITE_MASK_XY = 0x01010000;
// Channel flags run the opposite way to write masks: a nonzero byte means the component is
// carried. X as flags is 0x00000001, the very word that as a write mask leaves x alone, so the two
// types must not be mixed.
constexpr ChannelFlags X = 0x00000001;
constexpr ChannelFlags Y = 0x00000100;
constexpr ChannelFlags ALL = 0x01010101;

// Copies the representation instead of converting the value, so negative zero keeps its sign bit
// and 1.0f gives 0x3F800000.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Leaf words with ±0, infinities, NaN and denormals.
const std::vector<uint32_t>& fullWords() {
    // The table's length is also the number of interpreter rows, since run() makes one row per
    // word. Over those rows each leaf component takes each word once, so adding a word lengthens
    // every test that uses the table.
    static const std::vector<uint32_t> words = {
        bitsOf(1.0f),   bitsOf(-2.5f),  bitsOf(0.5f), 0x00000000u,    0x80000000u,
        0x7F800000u,    0xFF800000u,    0x7FC00000u,  0x00000001u,    0x807FFFFFu,
        bitsOf(3.0e9f), bitsOf(-0.25f), bitsOf(7.0f), bitsOf(1e-30f), bitsOf(0.1f),
    };
    return words;
}

// Small values whose products and sums are exact in single precision in
// any order, without zeros: sums of products give the same bits however
// they are associated, and a zero product never meets the legacy
// zero-times-anything rule. Used where a rewrite reassociates a sum or
// replaces the multiply-add's legacy product by the scalar unit's IEEE one.
const std::vector<uint32_t>& exactWords() {
    // Any word added here must keep products and sums of a few terms exact. With a rounding step
    // in between, a reassociated sum could differ in its last bit and fail the comparison although
    // the rewrite was right.
    static const std::vector<uint32_t> words = {
        bitsOf(1.0f),   bitsOf(-2.5f), bitsOf(0.5f), bitsOf(3.0f),
        bitsOf(-0.25f), bitsOf(7.0f),  bitsOf(4.0f), bitsOf(-1.5f),
    };
    return words;
}

// A model under test control for the splits the Varrow model never offers:
// every instruction fits, and the split answers a prepared instruction.
class TestModel final : public SchedulingModel {
public:
    explicit TestModel(TargetHost* host) : SchedulingModel(host) {}
    // Clearing `accept` makes the model refuse whatever it is asked about, which is how a test
    // reaches the path where a rewrite has built an instruction and must take it back.
    bool canIssue(const IrInstruction&) override { return accept; }
    void issue(IrInstruction&) override {}
    int32_t unitClass(const IrInstruction&) override { return UNIT_VECTOR; }
    // Hands out the prepared instruction once: `answer` is cleared, so a second call returns null
    // until a test loads another. The two positions are written even when null is returned.
    IrInstruction* splitForScalar(IrInstruction&, int32_t* first, int32_t* last) override {
        *first = answerFirst;
        *last = answerLast;
        IrInstruction* made = answer;
        answer = nullptr;
        return made;
    }
    // The tests set `pairing` to 0 for a model that refuses the pairing and to 1 for one that
    // allows it.
    int32_t pairsWithSameCycleSource() override { return pairing; }
    bool isCycleEmpty() override { return true; }

    bool accept = true;
    IrInstruction* answer = nullptr;
    int32_t answerFirst = 0;
    int32_t answerLast = 0;
    int32_t pairing = 1;
};

class RewriteTest : public TargetProgramFixture {
protected:
    // Builds the smallest program a block can be scheduled in, entry to body to exit, and connects
    // the scheduler to the target's own model. Tests that need another model call useModel() again
    // before prepare().
    RewriteTest() {
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        ctx.program = program;
        // The list is searched at each query, so a test may assign `options` halfway through and
        // the next call sees it. OPTION_SCHEDULE_FREE_ORDER answers true whether or not it is
        // listed.
        ctx.optionEnabled = [](void* self, int option) {
            // The cast from void* goes to the base fixture first and then down to this class. A
            // void* may only be cast back to the type it was made from; the step to the derived
            // class needs a typed pointer.
            auto* fixture = static_cast<RewriteTest*>(static_cast<TargetProgramFixture*>(self));
            return option == OPTION_SCHEDULE_FREE_ORDER ||
                   std::find(fixture->options.begin(), fixture->options.end(), option) !=
                       fixture->options.end();
        };
        body = Block::create(ctx);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
        useModel(target->schedulingModel());
    }

    // The scheduler and its graph each hold the models, so they are changed together here. Call
    // this before prepare(), which asks the model for unit classes and fills that model's counts.
    void useModel(SchedulingModel* m) {
        sched.model = m;
        sched.secondaryModel = target->secondaryModel;
        sched.graph.setModels(m, target->secondaryModel);
        sched.graph.setTarget(target);
    }

    // Appends to the end of the body, so the order of calls in a test is the program order. A
    // declaration keeps the register kind it was created with; other instructions with a
    // destination and no kind yet get a general register.
    IrInstruction* emit(uint32_t opcode) {
        IrInstruction* i = body->appendInstruction(IrInstruction::create(opcode, ctx));
        // Numbering the destination by the instruction's own id gives each result a register of
        // its own, so two values in a test share a register only where the test says so.
        i->operand(0).number = i->id;
        if (i->dstCount != 0 && i->operand(0).kind == REGISTER_TYPE_NONE && !i->isDeclaration())
            i->operand(0).kind = REGTYPE_R;
        return i;
    }
    // Copies the register kind and number of the definition as they stand at this moment. A test
    // that wants a source in another register must change the definition's destination before
    // linking its users, or the users keep naming the old register.
    void link(IrInstruction* user, int i, IrInstruction* definition,
              Swizzle swizzle = SWIZZLE_IDENTITY) {
        user->setOperandDefinition(i, definition, true, ctx);
        user->operand(i).kind = definition->operand(0).kind;
        user->operand(i).number = definition->operand(0).number;
        user->operand(i).selector = swizzle;
    }
    // Operand 0 is the destination, so sources are linked from operand 1 on. Each is read with the
    // identity swizzle; a test that wants another one overwrites the selector before prepare(),
    // because the edges are built from the operands as they are then.
    IrInstruction* op(uint32_t opcode, std::initializer_list<IrInstruction*> sources,
                      WriteMask mask = WRITE_MASK_ALL) {
        IrInstruction* i = emit(opcode);
        int n = 1;
        for (IrInstruction* s : sources) link(i, n++, s);
        i->operand(0).selector = mask;
        return i;
    }
    // The position in `leaves` decides which words the value gets in run(), so creating leaves in
    // another order changes the input rows. In the graph a leaf is found among the external nodes
    // and not among the block's own.
    IrInstruction* leaf() {
        IrInstruction* i = emit(OP_INPUT_DECL);
        leaves.push_back(i);
        return i;
    }
    // Does not go through emit(), since the destination is output `n` and not a register numbered
    // by the instruction's id. Tests with two results must pass different numbers to keep them
    // apart.
    IrInstruction* exportValue(IrInstruction* value, int32_t n = 0,
                               Swizzle swizzle = SWIZZLE_IDENTITY) {
        IrInstruction* e = body->appendInstruction(IrInstruction::create(OP_EXPORT, ctx));
        link(e, 1, value, swizzle);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = n;
        e->operand(0).selector = WRITE_MASK_ALL;
        return e;
    }
    // The four components get the same word, so the caller needs the declaration alone and can
    // drop the swizzle that is passed by address.
    IrInstruction* literal(float v) {
        LiteralComponent pairs[4];
        for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_FLOAT, bitsOf(v)};
        Swizzle swizzle = SWIZZLE_IDENTITY;
        return program->registers->findOrCreateLiteralDecl(4, pairs, &swizzle);
    }

    // The graph, groups and counts as the block analysis leaves them.
    void prepare() {
        // The steps depend on each other: groups are built from the graph, and pending
        // predecessors, remaining uses and model counts are then derived from its edges and nodes.
        // A test that prepares a second time must release the graph first, because the pending
        // counters below are added to and not reset.
        sched.block = body;
        sched.program = program;
        sched.graph.build(*body);
        sched.graph.buildRegisterGroups();
        // Counts one per edge and not one per source: a user that reads the same value in two
        // operands waits for two. Edges from external nodes are left out because the walk covers
        // the block's nodes only; leaves count as issued from the start.
        for (ScheduleNode* n : sched.graph.nodes) {
            for (uint32_t e = 0; e < n->successors->size(); ++e)
                ++n->successors->get<DependenceEdge>(e)->to->pendingPredecessors;
        }
        // External nodes are cleared too, since the next loop counts the reads of leaves on them.
        for (PoolVector<ScheduleNode*>* list : {&sched.graph.nodes, &sched.graph.externalNodes})
            for (ScheduleNode* n : *list) std::fill(n->remainingUses, n->remainingUses + 4, 0);
        // A data edge adds one use to each component it carries. Order edges are skipped: they
        // hold back the later node but read no value.
        for (ScheduleNode* n : sched.graph.nodes) {
            for (uint32_t e = 0; e < n->predecessors->size(); ++e) {
                DependenceEdge* edge = n->predecessors->get<DependenceEdge>(e);
                if (edge->kind != DEP_DATA) continue;
                for (int c = 0; c < 4; ++c)
                    if (edge->carries(c)) ++edge->from->remainingUses[c];
            }
        }
        // The counts live in the model and not in the graph, so anything left from an earlier
        // prepare() would be added to.
        clearCounts(*sched.model);
        for (ScheduleNode* n : sched.graph.nodes) {
            n->unitClass = sched.model->unitClass(*n->instruction);
            sched.model->addToCounts(*n);
        }
        sched.cycle = 1;
    }
    static void clearCounts(SchedulingModel& m) {
        m.vectorCount = m.scalarCount = m.eitherCount = 0;
        std::fill(m.componentWriteCount, m.componentWriteCount + 4, 0);
    }
    ScheduleNode* node(const IrInstruction* i) { return sched.graph.nodeOf(*i); }
    // Returns null when the instruction has no external node, so callers check the result before
    // using it.
    ScheduleNode* external(const IrInstruction* i) {
        for (ScheduleNode* n : sched.graph.externalNodes)
            if (n->instruction == i) return n;
        return nullptr;
    }

    // Issues `n` as the cycle loop does as far as the counts go.
    void issue(ScheduleNode* n) {
        // Keeps the same books that expectConsistent() recounts: the node leaves its list and the
        // model's counts, its reads are taken off its sources' remaining uses, and its users wait
        // for one edge less. The current cycle is not advanced; a test that needs a later one sets
        // it.
        leaveList(n);
        n->issueCycle = n->readyCycle = sched.cycle;
        sched.model->removeFromCounts(*n);
        // Takes back exactly what prepare() added for this node, channel by channel, again for
        // data edges alone. When the last reader of a component has issued, that component's count
        // is zero.
        for (uint32_t e = 0; e < n->predecessors->size(); ++e) {
            DependenceEdge* edge = n->predecessors->get<DependenceEdge>(e);
            if (edge->kind != DEP_DATA) continue;
            for (int c = 0; c < 4; ++c)
                if (edge->carries(c)) --edge->from->remainingUses[c];
        }
        for (uint32_t e = 0; e < n->successors->size(); ++e) {
            DependenceEdge* edge = n->successors->get<DependenceEdge>(e);
            --edge->to->pendingPredecessors;
            // A user can start once its slowest source is done, hence the maximum. A node issued
            // in cycle 1 over an edge of latency 1 makes its user ready in cycle 2 at the
            // earliest, and a later time set by another source is kept.
            edge->to->readyCycle = std::max(edge->to->readyCycle, edge->latency + n->issueCycle);
        }
    }
    // Issues the nodes in the order given, all in the current cycle. Sources should be listed
    // ahead of their users so that a user has nothing pending when its turn comes.
    void issue(std::initializer_list<IrInstruction*> instructions) {
        for (IrInstruction* i : instructions) issue(node(i));
    }

    bool isExternal(const ScheduleNode* n) const {
        return std::find(sched.graph.externalNodes.begin(), sched.graph.externalNodes.end(), n) !=
               sched.graph.externalNodes.end();
    }

    // Recounts everything the scheduler keeps about the graph and compares.
    void expectConsistent(const char* where) {
        // Adds the caller's label to each failure below, so that a mismatch already present before
        // the rewrite can be told from one the rewrite caused.
        SCOPED_TRACE(where);
        std::vector<ScheduleNode*> all(sched.graph.nodes.begin(), sched.graph.nodes.end());
        all.insert(all.end(), sched.graph.externalNodes.begin(), sched.graph.externalNodes.end());
        std::map<const ScheduleNode*, std::array<int32_t, 4>> uses;
        std::map<RegisterGroup*, std::vector<ScheduleNode*>> groups;
        for (ScheduleNode* n : all) {
            // Giving each known node an entry first does two things: a node without readers is
            // compared against zero, and the count() test further down can skip edges whose source
            // is in neither list.
            uses[n] = {0, 0, 0, 0};
            if (n->group != nullptr) groups[n->group].push_back(n);
        }
        for (ScheduleNode* n : all) {
            // An edge kept by its source must also be found at its user. The other direction is
            // checked in the next loop, with an exception for shadow edges.
            for (uint32_t e = 0; e < n->successors->size(); ++e) {
                DependenceEdge* edge = n->successors->get<DependenceEdge>(e);
                EXPECT_EQ(edge->from, n) << "successor edge of %" << n->instruction->id;
                EXPECT_TRUE(edge->to->predecessors->contains(edge))
                    << "edge %" << n->instruction->id << " -> %" << edge->to->instruction->id
                    << " missing from the user's predecessors";
            }
            int32_t pending = 0;
            for (uint32_t e = 0; e < n->predecessors->size(); ++e) {
                DependenceEdge* edge = n->predecessors->get<DependenceEdge>(e);
                EXPECT_EQ(edge->to, n);
                const bool owned = edge->from->successors->contains(edge);
                // Only a shadow fetch edge sits in its user's vector alone.
                EXPECT_TRUE(owned || edge->fromFetch != 0)
                    << "edge %" << edge->from->instruction->id << " -> %" << n->instruction->id
                    << " missing from the source's successors";
                // Edges missing from the source's successors are left out, because issuing the
                // source walks its successors and would never count such an edge down. Edges from
                // issued sources are left out since they were counted down already.
                if (owned && edge->from->issueCycle < 0) ++pending;
                // Ownership is not asked for here: a shadow fetch edge counts as a use of its
                // source although it is never pending. Reads by issued users are gone from the
                // counters, so just unissued users are added up.
                if (edge->kind == DEP_DATA && n->issueCycle < 0 && uses.count(edge->from) != 0)
                    for (int c = 0; c < 4; ++c)
                        if (edge->carries(c)) ++uses[edge->from][c];
            }
            // Issued nodes and external nodes are skipped, as their pending counters have no
            // further meaning for the comparison.
            if (!isExternal(n) && n->issueCycle < 0) {
                EXPECT_EQ(n->pendingPredecessors, pending)
                    << "pending predecessors of %" << n->instruction->id;
            }
            // A rewrite that adds a source to a ready node must also take it off the ready list.
            // This catches a node that stayed there while it waits again.
            if (n->list == &sched.aluReady || n->list == &sched.fetchReady) {
                EXPECT_EQ(n->pendingPredecessors, 0)
                    << "%" << n->instruction->id << " ready with pending predecessors";
            }
        }
        for (ScheduleNode* n : all) {
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(n->remainingUses[c], uses[n][c])
                    << "remaining uses of %" << n->instruction->id << " component " << c;
        }
        // Recounts each group from the members that point to it. With one member writing x and
        // another writing y, z and w, the group has two members and one writer per component; the
        // flag for a component must be set exactly when its writer count is above zero.
        for (auto& [group, members] : groups) {
            EXPECT_EQ(group->members, static_cast<int32_t>(members.size()));
            for (int c = 0; c < 4; ++c) {
                int32_t writers = 0;
                for (ScheduleNode* m : members)
                    if (selectorByte(writtenChannels(m->instruction->operand(0).selector),
                                     static_cast<uint32_t>(c)) != 0)
                        ++writers;
                EXPECT_EQ(group->memberComponents[c], writers) << "group component " << c;
                EXPECT_EQ(group->components[c] != 0, writers > 0) << "group component " << c;
            }
        }
        // The model counts the nodes that have not issued.
        SchedulingModel& m = *sched.model;
        // The kept counts are copied out because the recount is made in the model itself, through
        // the same addToCounts() that prepare() uses. Entries 0 to 2 are the unit counts and 3 to
        // 6 the writes of x, y, z and w, which is how to read the index in a failure message.
        const int32_t saved[7] = {m.vectorCount,
                                  m.scalarCount,
                                  m.eitherCount,
                                  m.componentWriteCount[0],
                                  m.componentWriteCount[1],
                                  m.componentWriteCount[2],
                                  m.componentWriteCount[3]};
        // The recounted values stay in the model afterwards. When the check passes nothing has
        // changed; when it fails, later checks start from the recount and do not report the same
        // difference again.
        clearCounts(m);
        for (ScheduleNode* n : sched.graph.nodes)
            if (n->issueCycle < 0) m.addToCounts(*n);
        const int32_t recount[7] = {m.vectorCount,
                                    m.scalarCount,
                                    m.eitherCount,
                                    m.componentWriteCount[0],
                                    m.componentWriteCount[1],
                                    m.componentWriteCount[2],
                                    m.componentWriteCount[3]};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(saved[i], recount[i]) << "model count " << i;
    }

    // Interpreter runs, one per row of `words` (leaf k, component c of row r
    // takes word (r + 3k + c) mod n).
    std::vector<InterpreterResult> run(const std::vector<uint32_t>& words) {
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < words.size(); ++row) {
            // A new interpreter for each row, so no register contents carry over from one row to
            // the next.
            IrInterpreter interpreter(ctx);
            for (size_t k = 0; k < leaves.size(); ++k) {
                uint32_t value[4];
                // With the 15 full words, leaf 0 takes words 0 to 3 in row 0 and leaf 1 takes
                // words 3 to 6; in row 14 leaf 0 wraps round to words 14, 0, 1 and 2. Neighbouring
                // components and leaves hold different words, so a wrong swizzle or a swapped
                // source shows up in the outputs.
                for (int c = 0; c < 4; ++c) value[c] = words[(row + 3 * k + c) % words.size()];
                interpreter.setLeafValue(leaves[k], value);
            }
            results.push_back(interpreter.run(*program));
        }
        return results;
    }
    std::string dump() {
        std::string listing;
        // The sink takes a plain function pointer, so the lambda may not capture; the string to
        // append to travels through the user pointer instead.
        IrTextSink sink{
            [](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
            &listing};
        dumpProgram(*program, sink);
        return listing;
    }
    void verify() {
        std::string messages;
        IrTextSink sink{
            [](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
            &messages};
        // The verifier's text is collected first so that it can be printed with the failure. The
        // expectation does not stop the test, and the comparison of outputs still runs.
        EXPECT_EQ(verifyProgram(*program, sink), 0) << messages;
    }
    // The program computes the same outputs after `rewrite` (which places
    // the instructions it made in the block) on every row of `words`, and
    // still verifies.
    void expectMeaningKept(const std::vector<uint32_t>& words,
                           const std::function<void()>& rewrite) {
        const std::vector<InterpreterResult> before = run(words);
        // The program has to run before the rewrite, or there is nothing to compare with. On
        // failure the assertion leaves this helper without calling `rewrite`, so variables that
        // the lambda would have set keep their initial values.
        for (const auto& r : before) ASSERT_TRUE(r.ok) << r.error << "\n" << dump();
        // By the time this returns the new instructions must stand in the block. The rewrite links
        // them to their users but does not place them, and the verifier and interpreter work on
        // the block's instruction order.
        rewrite();
        verify();
        const std::vector<InterpreterResult> after = run(words);
        // Both result lists were made from the same words in the same order, so equal indices mean
        // equal inputs. A differing row is reported with the listing and the remaining rows are
        // still compared.
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << dump();
        }
    }
    // Does by hand what commit does at the end of scheduling. The position must lie after
    // everything `made` reads and before its first reader.
    void placeBefore(IrInstruction* position, IrInstruction* made) {
        body->insertInstructionBefore(position, made);
    }

    // Returns the first match among the successors of `from`. Pass a source index when the user
    // reads the same value in more than one operand; -1 accepts any. A shadow fetch edge is not
    // found here, as it is missing from that list.
    DependenceEdge* edgeBetween(const ScheduleNode* from, const ScheduleNode* to,
                                int32_t sourceIndex = -1) {
        for (uint32_t e = 0; e < from->successors->size(); ++e) {
            DependenceEdge* edge = from->successors->get<DependenceEdge>(e);
            if (edge->to == to && (sourceIndex < 0 || edge->sourceIndex == sourceIndex))
                return edge;
        }
        return nullptr;
    }

    // Options that are on for this test, in addition to the one the constructor's callback always
    // grants.
    std::vector<int> options;
    std::vector<IrInstruction*> leaves;
    Block* body = nullptr;
    SchedulerSettings settings;
    // Must stay below `settings`: members are initialised in the order they are declared, and this
    // initialiser reads it. The context and the target come from the base fixture, which is
    // complete by then.
    ListScheduler sched{ctx, *target, settings};
};

// ---------------------------------------------------------------------------
// Copies

TEST_F(RewriteTest, CopyNodeIsAMoveInItsOwnRegister) {
    IrInstruction* a = leaf();
    IrInstruction* v = op(OP_ADD_V, {a, a});
    // Marks the value as leaving its block. The copy has to carry the mark as well, since it may
    // be what the readers outside end up using.
    v->flags[0] |= INSTR_CROSSES_BLOCK;
    exportValue(v);
    prepare();
    ScheduleNode* attributes = node(v);
    // Three different values that a new node would not have by chance, so the checks below show
    // that program order, height and fetch level were taken from the attributes node.
    attributes->programOrder = 7;
    attributes->height = 5;
    attributes->fetchLevel = 2;
    const size_t before = sched.graph.nodes.size();
    // The arguments are the value to copy, the components to write, the ready cycle and the node
    // that lends its scheduling attributes.
    ScheduleNode* copy = sched.createCopyNode(v, WRITE_MASK_XY, 4, attributes);
    ASSERT_NE(copy, nullptr);
    IrInstruction& k = *copy->instruction;
    EXPECT_EQ(k.opcode(), OP_MOV);
    EXPECT_EQ(k.operand(0).number, k.id);
    EXPECT_EQ(k.operand(0).kind, REGTYPE_R);
    EXPECT_EQ(k.operand(0).selector, WRITE_MASK_XY);
    EXPECT_EQ(k.operand(1).definition, v);
    // Positions of the unwritten components are unused.
    EXPECT_EQ(k.operand(1).selector, 0x04040100u);
    EXPECT_NE(k.flags[0] & INSTR_CROSSES_BLOCK, 0u);
    EXPECT_EQ(copy->readyCycle, 4);
    EXPECT_EQ(copy->issueCycle, -1);
    EXPECT_EQ(copy->programOrder, 7);
    EXPECT_EQ(copy->height, 5);
    EXPECT_EQ(copy->fetchLevel, 2);
    EXPECT_EQ(sched.graph.nodes.size(), before + 1);
    EXPECT_EQ(sched.graph.nodes.back(), copy);
    // The word stored on the instruction is the node's index plus one: the new node is at index
    // `before` and the word is `before + 1`.
    EXPECT_EQ(scheduleNodeWord(k), static_cast<uint32_t>(before + 1));
    // A value that stays in its block gives a copy that does too.
    IrInstruction* w = op(OP_MUL_V, {a, a});
    // `w` was created after prepare() and has no node of its own, which is enough here because the
    // attributes come from another node.
    ScheduleNode* local = sched.createCopyNode(w, WRITE_MASK_ALL, 1, attributes);
    EXPECT_EQ(local->instruction->flags[0] & INSTR_CROSSES_BLOCK, 0u);
}

// N writes y, z and w over `low`, so it is a member of a group, and two users read it. After the
// split N writes a register outside the group, and the copy takes its place both in the group and
// for the users.
TEST_F(RewriteTest, SplitOffCopyHandsEveryUserToTheCopy) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* low = op(OP_MUL_V, {a, b}, WRITE_MASK_X);
    IrInstruction* n = op(OP_ADD_V, {a, b}, 0x00000001u);  // writes y, z, w over `low`
    // The components N does not write come from its previous value, read straight through: a user
    // of N sees x from `low` and y, z and w from N.
    n->setPreviousValueOperand(low, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* u1 = op(OP_MUL_V, {n, a});
    IrInstruction* u2 = op(OP_ADD_V, {b, n});
    exportValue(u1, 0);
    exportValue(u2, 1);
    prepare();
    ScheduleNode* nn = node(n);
    ASSERT_NE(nn->group, nullptr);
    RegisterGroup* group = nn->group;
    // `low` issues first, so the copy, which inherits it as previous value, has an issued source
    // there and waits for N alone.
    issue({low});
    expectConsistent("before");
    ScheduleNode* copy = nullptr;
    expectMeaningKept(fullWords(), [&] {
        copy = sched.splitOffCopy(nn);
        ASSERT_NE(copy, nullptr);
        // In front of the first user is the one place needed: the copy then follows N and precedes
        // both users.
        placeBefore(u1, copy->instruction);
    });
    expectConsistent("after");
    IrInstruction& k = *copy->instruction;
    EXPECT_EQ(k.operand(0).selector, n->operand(0).selector);
    EXPECT_EQ(copy->readyCycle, nn->readyCycle + 1);
    // The copy holds the group and the previous value.
    EXPECT_EQ(copy->group, group);
    EXPECT_EQ(nn->group, nullptr);
    EXPECT_FALSE(n->hasPreviousValue());
    ASSERT_TRUE(k.hasPreviousValue());
    EXPECT_EQ(k.operand(k.srcCount).definition, low);
    // Every user reads the copy, which waits for N.
    EXPECT_EQ(u1->operand(1).definition, &k);
    EXPECT_EQ(u2->operand(2).definition, &k);
    EXPECT_NE(edgeBetween(copy, node(u1)), nullptr);
    EXPECT_NE(edgeBetween(copy, node(u2)), nullptr);
    DependenceEdge* wait = edgeBetween(nn, copy);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->sourceIndex, 1);
    // The copy reads just the components N writes. ALL without X is 0x01010100, that is y, z and
    // w; x reaches the copy through its previous value instead.
    EXPECT_EQ(wait->channels(), ALL & ~X);
    EXPECT_EQ(nn->successors->size(), 1u);
}

// The user does not read N directly but through a MIX, which has no result of its own to wait for.
// The graph looks through it, and the rewrite must redirect the operand inside the MIX and not the
// one on the user.
TEST_F(RewriteTest, SplitOffCopyReachesUsersThroughAMix) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_ADD_V, {a, b});
    // x from N, y, z and w from b.
    IrInstruction* mix = emit(OP_MIX);
    // The operand count is set by hand before the sources are linked. The swizzles divide the
    // positions between the two sources: 0x04040400 reads x at position 0, 0x03020104 reads y, z
    // and w at the others, and 4 marks a position as unused.
    mix->srcCount = 2;
    link(mix, 1, n, 0x04040400u);
    link(mix, 2, b, 0x03020104u);
    IrInstruction* user = op(OP_MUL_V, {mix, a});
    exportValue(user);
    prepare();
    ScheduleNode* nn = node(n);
    ScheduleNode* un = node(user);
    ASSERT_NE(edgeBetween(nn, un), nullptr);
    // The edge runs from N straight to the user. Its sub-index, 1, is the operand of the MIX the
    // value comes through.
    EXPECT_EQ(edgeBetween(nn, un)->subIndex, 1);
    expectConsistent("before");
    ScheduleNode* copy = nullptr;
    expectMeaningKept(fullWords(), [&] {
        copy = sched.splitOffCopy(nn);
        ASSERT_NE(copy, nullptr);
        placeBefore(mix, copy->instruction);
        // A clone of the MIX reading the copy, when one was made, goes
        // before the user.
        IrInstruction* reader = user->operand(1).definition;
        if (reader != mix) placeBefore(user, reader);
    });
    expectConsistent("after");
    // Nothing reads N but the copy.
    EXPECT_EQ(nn->successors->size(), 1u);
    EXPECT_EQ(nn->successors->get<DependenceEdge>(0)->to, copy);
    IrInstruction* reader = user->operand(1).definition;
    ASSERT_EQ(reader->category(), CATEGORY_MIX);
    EXPECT_EQ(reader->operand(1).definition, copy->instruction);
}

// One user has issued and one has not. The issued one must keep reading N, since its place in the
// schedule is fixed; the other is moved to the copy and goes back to waiting.
TEST_F(RewriteTest, MoveUsersToCopyTakesOnlyUnissuedUsers) {
    IrInstruction* a = leaf();
    IrInstruction* n = op(OP_ADD_V, {a, a});
    IrInstruction* early = op(OP_MUL_V, {n, a});
    // Reads N in both operands, so there are two edges to move, and two pending predecessors
    // afterwards.
    IrInstruction* late = op(OP_MUL_V, {n, n}, WRITE_MASK_XY);
    exportValue(early, 0);
    exportValue(late, 1);
    prepare();
    issue(node(n));
    issue(node(early));
    // With N issued this node has nothing pending and may stand in the ready list. The rewrite has
    // to take it out again, because its new source has not issued.
    sched.aluReady.pushBack(node(late));
    sched.cycle = 3;
    expectConsistent("before");
    ScheduleNode* copy = nullptr;
    expectMeaningKept(fullWords(), [&] {
        // The last argument names an index slot; -1 means none. The next test passes 0 to take the
        // edge of the node in slot 0 as well.
        copy = sched.moveUsersToCopy(node(n), WRITE_MASK_ALL, -1);
        ASSERT_NE(copy, nullptr);
        placeBefore(late, copy->instruction);
    });
    expectConsistent("after");
    EXPECT_EQ(early->operand(1).definition, n);
    EXPECT_EQ(late->operand(1).definition, copy->instruction);
    EXPECT_EQ(late->operand(2).definition, copy->instruction);
    // The user waits again (once per edge, both from the copy) and left the
    // ready list; the copy waits for nothing (N has issued) but N's latency.
    EXPECT_EQ(node(late)->pendingPredecessors, 2);
    EXPECT_EQ(node(late)->list, nullptr);
    EXPECT_EQ(copy->pendingPredecessors, 0);
    const int32_t latency = sched.graph.edgeLatency(*n, *copy->instruction, DEP_DATA);
    // N issued in cycle 1 and the current cycle is 3, so the copy is ready at the later of 3 and 1
    // plus the latency.
    EXPECT_EQ(copy->readyCycle, std::max(3, latency + node(n)->issueCycle));
}

// The user reads N in source 1 and the slot's value in source 2. With slot 0 passed in, the second
// edge is moved to the copy too, and the user waits for the copy twice. Only the graph is checked
// here; the program is not interpreted.
TEST_F(RewriteTest, MoveUsersToCopyTakesTheIndexSlotEdge) {
    IrInstruction* a = leaf();
    IrInstruction* n = op(OP_ADD_V, {a, a});
    IrInstruction* slot = op(OP_MOV, {a});
    IrInstruction* user = op(OP_ADD_V, {n, slot});
    exportValue(user);
    prepare();
    issue({n, slot});
    // The slot is filled by hand with a node that has issued, as the cycle loop would have left
    // it.
    sched.indexSlots[0] = node(slot);
    ScheduleNode* copy = sched.moveUsersToCopy(node(n), WRITE_MASK_ALL, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(edgeBetween(node(slot), node(user)), nullptr);
    EXPECT_NE(edgeBetween(copy, node(user), 2), nullptr);
    EXPECT_EQ(node(user)->pendingPredecessors, 2);
    expectConsistent("after");
}

// ---------------------------------------------------------------------------
// Constant reads

TEST_F(RewriteTest, ConstantReadSplitCopiesSourceOneIntoTheSecondRange) {
    // Three issued values feed one three-source instruction. The split gives source 1 a copy in a
    // REGTYPE_RT register and leaves the other two sources as they are.
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* p = op(OP_MUL_V, {a, b});
    IrInstruction* q = op(OP_ADD_V, {a, b});
    IrInstruction* r = op(OP_MAX_V, {a, b});
    IrInstruction* x = op(OP_CNDE_V, {p, q, r});
    // Positions 0 to 3 read x, y, z and z. The copy therefore needs just x, y and z, which is the
    // mask 0x01000000 below, and the edge from it carries 0x00010101.
    x->operand(1).selector = 0x02020100;  // reads x, y, z
    exportValue(x);
    prepare();
    issue({p, q, r});
    sched.aluReady.pushBack(node(x));
    sched.cycle = 2;
    ScheduleNode* copy = nullptr;
    expectMeaningKept(fullWords(), [&] {
        copy = sched.splitConstantRead(node(x));
        ASSERT_NE(copy, nullptr);
        placeBefore(x, copy->instruction);
    });
    expectConsistent("after");
    IrInstruction& k = *copy->instruction;
    EXPECT_EQ(k.operand(1).definition, p);
    EXPECT_EQ(k.operand(0).selector, 0x01000000u);  // x, y, z
    EXPECT_EQ(k.operand(0).kind, REGTYPE_RT);
    EXPECT_EQ(k.operand(0).number, k.id);
    EXPECT_EQ(copy->scalarSplit, 1);
    // The sources have issued and the current cycle is 2, so the copy can go at once. The user has
    // left the ready list and waits for it.
    EXPECT_EQ(copy->readyCycle, 2);
    EXPECT_EQ(x->operand(1).definition, &k);
    EXPECT_EQ(node(x)->list, nullptr);
    DependenceEdge* edge = edgeBetween(copy, node(x), 1);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->channels(), 0x00010101u);
    // The copy now reads the value X read, so the value's edge feeds it.
    EXPECT_NE(edgeBetween(node(p), copy), nullptr);
    EXPECT_EQ(edgeBetween(node(p), node(x)), nullptr);
}

// Both sources are in REGTYPE_RT registers with different numbers. The first serves as the
// reference and stays; the second is read through a copy in a general register.
TEST_F(RewriteTest, ConstantReadSplitCopiesTheSecondRangeSourceThatDiffers) {
    IrInstruction* a = leaf();
    IrInstruction* r1 = op(OP_MOV, {a});
    IrInstruction* r2 = op(OP_MUL_V, {a, a});
    // The registers are changed before `x` is built, because link() copies the kind and number
    // into the user at that moment.
    r1->operand(0).kind = REGTYPE_RT;
    r1->operand(0).number = 1;
    r2->operand(0).kind = REGTYPE_RT;
    r2->operand(0).number = 2;
    IrInstruction* x = op(OP_ADD_V, {r1, r2});
    exportValue(x);
    prepare();
    issue({r1, r2});
    ScheduleNode* copy = nullptr;
    expectMeaningKept(fullWords(), [&] {
        copy = sched.splitConstantRead(node(x));
        ASSERT_NE(copy, nullptr);
        placeBefore(x, copy->instruction);
    });
    expectConsistent("after");
    // Source 1 names the reference register; source 2 is read through a
    // copy in a general register.
    EXPECT_EQ(copy->instruction->operand(1).definition, r2);
    EXPECT_EQ(copy->instruction->operand(0).kind, REGTYPE_R);
    EXPECT_EQ(x->operand(2).definition, copy->instruction);
    EXPECT_EQ(x->operand(1).definition, r1);

    // The same register twice: nothing to split.
    IrInstruction* y = op(OP_ADD_V, {r1, r1});
    exportValue(y, 1);
    // The added instruction needs a node, so the graph is released and built again. Without the
    // release, prepare() would add to counters that already hold the first build's values.
    sched.graph.release();
    prepare();
    EXPECT_EQ(sched.splitConstantRead(node(y)), nullptr);
}

// One source is defined in another block that this run has not scheduled. There the value can
// simply be given a different register, so no copy is made and the split answers null.
TEST_F(RewriteTest, ConstantReadSplitRenumbersSourcesFromUnscheduledBlocks) {
    IrInstruction* a = leaf();
    IrInstruction* here = op(OP_MOV, {a});
    here->operand(0).kind = REGTYPE_RT;
    here->operand(0).number = 1;
    Block* later = Block::create(ctx);
    program->insertBlockAfter(body, later);
    // The stamp differs from the scheduler's own, set to 5 below, and that difference marks the
    // block as not yet scheduled in this run.
    later->scheduleStamp = 99;
    // Built by hand because emit() would append it to the body and number its register by its id.
    IrInstruction* far = later->appendInstruction(IrInstruction::create(OP_MOV, ctx));
    link(far, 1, a);
    far->operand(0).kind = REGTYPE_RT;
    far->operand(0).number = 2;
    IrInstruction* x = op(OP_ADD_V, {far, here});
    prepare();
    sched.scheduleStamp = 5;
    EXPECT_EQ(sched.splitConstantRead(node(x)), nullptr);
    // The source from the block not yet scheduled goes to a general register
    // of its own.
    EXPECT_EQ(far->operand(0).kind, REGTYPE_R);
    EXPECT_EQ(far->operand(0).number, far->id);
    EXPECT_EQ(here->operand(0).kind, REGTYPE_RT);
}

// ---------------------------------------------------------------------------
// Folded address computations

TEST_F(RewriteTest, PseudoDifferenceBecomesAnAdd) {
    // The pseudo instruction stands for a difference. `reference` computes the same a minus b as
    // an ordinary add with a negated second source, so that at the end the two outputs can be
    // compared with each other.
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* x = op(OP_DUP2, {a, b});
    IrInstruction* user = op(OP_MUL_V, {x, a});
    IrInstruction* reference = op(OP_ADD_V, {a, b});
    reference->operand(2).modifiers |= OPERAND_NEGATE;
    IrInstruction* check = op(OP_MUL_V, {reference, a});
    exportValue(user, 0);
    exportValue(check, 1);
    prepare();
    ScheduleNode* xn = node(x);
    // The pseudo node issued into the pseudo list; its user reads through
    // it from the sources as well (a look-through edge).
    issue(xn);
    sched.pseudoNodes.pushBack(xn);
    // Adds an edge for source 1, sub-index 1, as if the user read the leaf through the pseudo
    // instruction. Adding it raises the user's pending count, which the next line takes back
    // because a leaf never issues in the block.
    sched.addDataEdge(sched.graph.externalNodes[0], node(user), 1, 1, ALL);
    --node(user)->pendingPredecessors;  // the leaf has issued
    expectConsistent("before");
    ScheduleNode* answer = sched.materialisePseudoInstruction();
    ASSERT_EQ(answer, xn);
    IrInstruction& add = *xn->instruction;
    EXPECT_EQ(add.opcode(), OP_ADD_V);
    EXPECT_EQ(add.operand(0).number, add.id);
    EXPECT_EQ(add.operand(1).definition, a);
    EXPECT_EQ(add.operand(2).definition, b);
    EXPECT_TRUE(add.isSourceNegated(2));
    // The node is unissued again and in no list, so the cycle loop can issue the add like any
    // other instruction; the user waits for it with one edge.
    EXPECT_EQ(xn->issueCycle, -1);
    EXPECT_EQ(xn->list, nullptr);
    EXPECT_TRUE(sched.pseudoNodes.empty());
    EXPECT_EQ(user->operand(1).definition, &add);
    EXPECT_EQ(node(user)->pendingPredecessors, 1);
    // An edge with a sub-index other than 0 would still read through the pseudo instruction. Once
    // the add exists the user reads its result directly, and those edges have to be gone.
    for (uint32_t e = 0; e < node(user)->predecessors->size(); ++e)
        EXPECT_EQ(node(user)->predecessors->get<DependenceEdge>(e)->subIndex, 0);
    expectConsistent("after");
    // The interpreter has no rule for the pseudo opcodes: the materialised
    // add must compute what the reference difference computes. The pseudo
    // instruction itself is never committed back.
    placeBefore(user, &add);
    // Removed before verifying and running, since the user no longer reads it and the interpreter
    // could not execute it.
    x->remove(ctx);
    verify();
    for (const InterpreterResult& r : run(fullWords())) {
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.outputs.size(), 2u);
        EXPECT_EQ(r.outputs[0].value.written, r.outputs[1].value.written);
        // Compares bits and not floats: NaN would never equal itself, and the two zeros would
        // compare equal although their signs differ.
        EXPECT_EQ(std::memcmp(r.outputs[0].value.words, r.outputs[1].value.words,
                              sizeof r.outputs[0].value.words),
                  0);
    }
}

// The one reader issues after the pseudo instruction, which brings the remaining uses to zero.
// Building an add would then produce a value nobody reads, so the node just leaves the pseudo list
// and its instruction stays what it was.
TEST_F(RewriteTest, PseudoWithoutRemainingUsesIsDropped) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* x = op(OP_DUP2B, {a, b});
    IrInstruction* user = op(OP_MOV, {x});
    exportValue(user);
    prepare();
    issue({x, user});
    sched.pseudoNodes.pushBack(node(x));
    EXPECT_EQ(sched.materialisePseudoInstruction(), nullptr);
    EXPECT_TRUE(sched.pseudoNodes.empty());
    EXPECT_EQ(node(x)->instruction, x);
    EXPECT_EQ(user->operand(1).definition, x);
}

// The model refuses the add after it has been built. The reads the add made of its sources must be
// returned, and the pseudo node stays in its list with its old instruction, unlike the case
// without remaining uses.
TEST_F(RewriteTest, RejectedAddIsDeletedWithItsReads) {
    TestModel refusing(&host);
    refusing.accept = false;
    useModel(&refusing);
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* x = op(OP_DUP2, {a, b});
    IrInstruction* user = op(OP_MOV, {x});
    exportValue(user);
    prepare();
    issue(node(x));
    sched.pseudoNodes.pushBack(node(x));
    // Taken before the attempt: an add that was dropped without giving up its operands would leave
    // this count higher.
    const int32_t usesA = a->useCount(*program);
    EXPECT_EQ(sched.materialisePseudoInstruction(), nullptr);
    EXPECT_EQ(a->useCount(*program), usesA);
    EXPECT_EQ(node(x)->instruction, x);
    EXPECT_EQ(sched.pseudoNodes.size(), 1u);
}

// ---------------------------------------------------------------------------
// Scalar split on the Varrow model

TEST_F(RewriteTest, MultiplyAddSplitLeavesAnAddWaitingForTheProduct) {
    // N computes a.x * a.x + c.x. The product moves to the scalar unit as a node of its own, and N
    // turns into an add that reads it.
    options = {OPTION_EITHER_UNIT};
    IrInstruction* a = leaf();
    IrInstruction* c = leaf();
    // The scalar unit takes a product of one value with itself.
    IrInstruction* n = op(OP_MULADD_V, {a, a, c}, WRITE_MASK_X);
    IrInstruction* user = op(OP_ADD_V, {n, n}, WRITE_MASK_X);
    user->operand(1).selector = SWIZZLE_XXXX;
    user->operand(2).selector = SWIZZLE_XXXX;
    exportValue(user, 0, SWIZZLE_XXXX);
    prepare();
    ScheduleNode* nn = node(n);
    // The product can issue in cycle 3. With a latency of 1 the add is ready in cycle 4, which is
    // checked below.
    sched.cycle = 3;
    ScheduleNode* s = nullptr;
    // A square is the same under the multiply-add's legacy product (zero
    // times anything is +0) and the scalar unit's IEEE multiply, so the
    // whole table applies, signed zeros, infinities and NaN included.
    expectMeaningKept(fullWords(), [&] {
        s = sched.splitForScalarUnit(nn, 1);
        ASSERT_NE(s, nullptr);
        placeBefore(n, s->instruction);
    });
    expectConsistent("after");
    IrInstruction& m = *s->instruction;
    EXPECT_EQ(m.opcode(), OP_MUL_S);
    EXPECT_EQ(m.operand(1).definition, a);
    EXPECT_EQ(m.operand(2).definition, a);
    EXPECT_EQ(n->opcode(), OP_ADD_V);
    // The product takes the place of the two factors, so the addend moves from source 3 to source
    // 2 and the operand count falls from 3 to 2.
    EXPECT_EQ(n->srcCount, 2);
    EXPECT_EQ(n->operand(1).definition, &m);
    EXPECT_EQ(n->operand(1).selector, 0x04040400u);  // x, other positions unused
    // Any sign or absolute value on the factors belongs to the multiply now. Left on the add, it
    // would be applied to the product.
    EXPECT_EQ(n->operand(1).modifiers & (OPERAND_NEGATE | OPERAND_ABS), 0u);
    EXPECT_EQ(n->operand(2).definition, c);
    // The add waits one data latency after the product.
    DependenceEdge* wait = edgeBetween(s, nn, 1);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->channels(), X);
    EXPECT_EQ(wait->latency, 1);
    EXPECT_EQ(nn->readyCycle, 4);
    EXPECT_EQ(nn->pendingPredecessors, 1);
    EXPECT_EQ(s->remainingUses[0], 1);
    EXPECT_EQ(sched.splitCount, 1);
    // The sources of the product now feed the scalar node; c still feeds N.
    for (uint32_t p = 0; p < nn->predecessors->size(); ++p) {
        const DependenceEdge* edge = nn->predecessors->get<DependenceEdge>(p);
        EXPECT_TRUE(edge->from == s || edge->sourceIndex == 2);
    }
    // One edge for each factor, although both come from the same leaf.
    EXPECT_EQ(s->predecessors->size(), 2u);
}

// N writes x over a value that supplies y, z and w, and the user reads all of it. The previous
// value sits behind the ordinary sources, so when the multiply-add shrinks to an add it has to
// move down from operand 4 to operand 3.
TEST_F(RewriteTest, MultiplyAddSplitKeepsThePreviousValue) {
    IrInstruction* a = leaf();
    IrInstruction* c = leaf();
    // Flipping each byte of a write mask gives the opposite components: the mask for x becomes the
    // one for y, z and w.
    IrInstruction* below = op(OP_ADD_V, {a, c}, WRITE_MASK_X ^ 0x01010101u);  // y, z, w
    IrInstruction* n = op(OP_MULADD_V, {a, a, c}, WRITE_MASK_X);
    n->operand(1).selector = SWIZZLE_WWWW;
    n->operand(2).selector = SWIZZLE_WWWW;
    n->setPreviousValueOperand(below, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* user = op(OP_MUL_V, {n, c});
    exportValue(user);
    prepare();
    issue(node(below));
    ScheduleNode* s = nullptr;
    expectMeaningKept(fullWords(), [&] {
        s = sched.splitForScalarUnit(node(n), 1);
        ASSERT_NE(s, nullptr);
        placeBefore(n, s->instruction);
    });
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_ADD_V);
    ASSERT_TRUE(n->hasPreviousValue());
    // The count includes the previous value: two sources of the add and one more. That is why
    // operand(srcCount) finds the previous value throughout these tests.
    EXPECT_EQ(n->srcCount, 3);
    EXPECT_EQ(n->operand(3).definition, below);
    EXPECT_EQ(n->operand(3).selector, SWIZZLE_IDENTITY);
}

// The limit is compared with the number of splits already made. A limit of 0 refuses the first
// split, and a limit of 1 refuses once the count is 1. A refused split must leave the nodes, the
// use counts and the opcode as they were.
TEST_F(RewriteTest, SplitLimitStopsFurtherSplits) {
    IrInstruction* a = leaf();
    IrInstruction* n = op(OP_MULADD_V, {a, a, a}, WRITE_MASK_X);
    exportValue(n);
    prepare();
    sched.settings.splitLimit = 0;
    const size_t nodes = sched.graph.nodes.size();
    const int32_t uses = a->useCount(*program);
    EXPECT_EQ(sched.splitForScalarUnit(node(n), 1), nullptr);
    EXPECT_EQ(sched.splitCount, 0);
    EXPECT_EQ(sched.graph.nodes.size(), nodes);
    EXPECT_EQ(a->useCount(*program), uses);
    EXPECT_EQ(n->opcode(), OP_MULADD_V);
    sched.settings.splitLimit = 1;
    sched.splitCount = 1;
    EXPECT_EQ(sched.splitForScalarUnit(node(n), 1), nullptr);
    EXPECT_EQ(n->opcode(), OP_MULADD_V);
}

// N writes x and y from independent operations, so x can be computed by the scalar unit and y by
// N. The two results form one register value, with the scalar part as N's previous value.
TEST_F(RewriteTest, TwoComponentSplitMovesOneComponentToTheScalarUnit) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_ADD_V, {a, a}, WRITE_MASK_XY);
    IrInstruction* onlyX = op(OP_MUL_V, {n, a});
    // This user reads x alone, so it no longer needs N and can be pointed at the scalar result.
    // The other user reads x and y and has to go on reading the completed value.
    onlyX->operand(1).selector = SWIZZLE_XXXX;
    IrInstruction* both = op(OP_MUL_V, {n, b});
    both->operand(1).selector = 0x01000100;  // x y x y
    exportValue(onlyX, 0);
    exportValue(both, 1);
    prepare();
    ScheduleNode* nn = node(n);
    ScheduleNode* s = nullptr;
    expectMeaningKept(fullWords(), [&] {
        s = sched.splitForScalarUnit(nn, 2);
        ASSERT_NE(s, nullptr);
        placeBefore(n, s->instruction);
    });
    expectConsistent("after");
    IrInstruction& m = *s->instruction;
    EXPECT_EQ(m.operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(n->operand(0).selector, WRITE_MASK_Y);
    // N no longer computes x, so position 0 of its source is marked unused and the source's x is
    // not counted as read by N.
    EXPECT_EQ(n->operand(1).selector & 0xff, SWIZZLE_UNUSED);
    ASSERT_TRUE(n->hasPreviousValue());
    EXPECT_EQ(n->operand(n->srcCount).definition, &m);
    // The user of x alone reads the scalar result; the user of both keeps
    // reading N and gets an edge from S for x.
    EXPECT_EQ(onlyX->operand(1).definition, &m);
    EXPECT_EQ(both->operand(1).definition, n);
    ASSERT_NE(edgeBetween(s, node(both)), nullptr);
    EXPECT_EQ(edgeBetween(s, node(both))->channels(), X);
    EXPECT_EQ(edgeBetween(nn, node(both), 1)->channels(), Y);
    ASSERT_NE(nn->group, nullptr);
    EXPECT_EQ(nn->group, s->group);
    EXPECT_EQ(nn->group->members, 2);
    EXPECT_EQ(nn->remainingUses[0], 0);
    // One use by each of the two users. N's own counter for x is zero, as it no longer supplies
    // that component.
    EXPECT_EQ(s->remainingUses[0], 2);
}

// N already completes `below` in a group. The scalar node goes between them, giving the chain
// below, S, N with z and w, then x, then y. The scalar node must also take over N's order
// constraints.
TEST_F(RewriteTest, ComponentSplitOfAPartialWriteKeepsTheChainAndTheGroup) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* below = op(OP_MUL_V, {a, b}, 0x00000101u);  // z, w
    IrInstruction* n = op(OP_ADD_V, {a, a}, WRITE_MASK_XY);
    n->setPreviousValueOperand(below, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* user = op(OP_MUL_V, {n, b});
    exportValue(user);
    prepare();
    ScheduleNode* nn = node(n);
    RegisterGroup* group = nn->group;
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group, node(below)->group);
    // An order edge from N must hold for the new node as well.
    ScheduleNode* later = node(user);
    sched.graph.addEdge(nn, later, DEP_ANTI, ALL);
    // The graph's addEdge() records the edge but leaves the counter alone, so it is raised by hand
    // to keep the check before the rewrite true.
    ++later->pendingPredecessors;
    expectConsistent("before");
    ScheduleNode* s = nullptr;
    expectMeaningKept(fullWords(), [&] {
        s = sched.splitForScalarUnit(nn, 2);
        ASSERT_NE(s, nullptr);
        placeBefore(n, s->instruction);
    });
    expectConsistent("after");
    IrInstruction& m = *s->instruction;
    // S joins N's group below N: it takes the chain's previous value, N
    // completes S.
    EXPECT_EQ(s->group, group);
    EXPECT_EQ(group->members, 3);
    ASSERT_TRUE(m.hasPreviousValue());
    EXPECT_EQ(m.operand(m.srcCount).definition, below);
    EXPECT_EQ(n->operand(n->srcCount).definition, &m);
    bool ordered = false;
    // Looks for the edge by kind. edgeBetween() returns the first match and could find the data
    // edge to the same user instead.
    for (uint32_t e = 0; e < s->successors->size(); ++e) {
        const DependenceEdge* edge = s->successors->get<DependenceEdge>(e);
        if (edge->kind == DEP_ANTI && edge->to == later) ordered = true;
    }
    EXPECT_TRUE(ordered);
}

// With the partial-write chains rebuilt at issue, a move of x and w over a
// move of y and z gives x to the scalar unit; w is read by nobody, so the
// move is left without uses and issues dead. The members issued after it
// chain onto the scalar part: the dropped move is nobody's previous value,
// and the dot product reads the whole chain through its last member.
TEST_F(RewriteTest, MoveLeftWithAnUnreadComponentIssuesDeadOutsideTheChain) {
    options = {OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES};
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* k = literal(-2.5f);
    IrInstruction* lower = op(OP_MOV, {a}, 0x01000001u);  // _yz_
    lower->operand(1).selector = 0x04020104u;             // ._yz_
    IrInstruction* n = op(OP_MOV, {k}, 0x00010100u);      // x__w
    n->operand(1).selector = 0x03040400u;                 // .x__w
    n->setPreviousValueOperand(lower, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* dot = op(OP_DOT3_V, {n, b});
    // Positions read x, y, z and x again, so w is never asked for. That is why the use count of w
    // below is zero from the start.
    dot->operand(1).selector = 0x00020100u;  // .xyzx
    dot->operand(2).selector = 0x00020100u;
    IrInstruction* out = exportValue(dot);
    prepare();
    ScheduleNode* nn = node(n);
    ScheduleNode* nl = node(lower);
    ScheduleNode* nd = node(dot);
    ASSERT_NE(nn->group, nullptr);
    ASSERT_EQ(nn->group, nl->group);
    EXPECT_EQ(nn->remainingUses[3], 0);
    // Unlike the fixture's issue(), this calls the scheduler's own bookkeeping, because the
    // rebuilding of the partial-write chain that happens there is what this test is about.
    auto issueWithBookkeeping = [&](ScheduleNode* issued) {
        leaveList(issued);
        issued->issueCycle = issued->readyCycle = sched.cycle;
        sched.onIssueBookkeeping(issued);
        ++sched.cycle;
    };
    ScheduleNode* s = nullptr;
    expectMeaningKept(fullWords(), [&] {
        // x goes to the scalar unit and N keeps w. N's previous value now has to be dropped from
        // the chain without breaking what the others read.
        s = sched.splitForScalarUnit(nn, 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(n->operand(0).selector, WRITE_MASK_W);
        issueWithBookkeeping(s);
        // Only the unread w is left: the ready list drops the move.
        sched.insertReady(nn);
        EXPECT_GE(nn->issueCycle, 0);
        EXPECT_FALSE(n->isLive());
        issueWithBookkeeping(nl);
        issueWithBookkeeping(nd);
        // The block in issue order, as commit leaves it.
        for (IrInstruction* i : {s->instruction, lower, dot, out}) {
            if (i->isLinked()) i->unlink();
            body->appendInstruction(i);
        }
    });
    IrInstruction* m = s->instruction;
    // The chain is now the scalar part with x and then the lower move with y and z. The lower move
    // is the last writer, so it is the one the dot product reads.
    EXPECT_EQ(nn->group->lastNode, nl);
    ASSERT_TRUE(lower->hasPreviousValue());
    EXPECT_EQ(lower->operand(lower->srcCount).definition, m);
    EXPECT_EQ(m->operand(0).definition, lower);
    EXPECT_EQ(dot->operand(1).definition, lower);
}

// ---------------------------------------------------------------------------
// Scalar split of dot products and product sums (not offered by the Varrow
// model; built on constructed answers)

class DotProductSplitTest : public RewriteTest {
protected:
    // The base class connects the target's model first; here the controlled model replaces it.
    // `fake` is a member and so exists by the time the constructor's body runs.
    DotProductSplitTest() : fake(&host) { useModel(&fake); }

    // A product instruction of `opcode` reading `sources` through `swizzles`,
    // writing component `c`, not placed in a block.
    IrInstruction* made(uint32_t opcode, std::vector<IrInstruction*> sources,
                        std::vector<Swizzle> swizzles, int32_t c) {
        // Linked to its sources but kept out of the block, as a model would return it. Linking
        // already counts as reading the sources, so when the scheduler declines the instruction it
        // has to release those reads.
        IrInstruction* i = IrInstruction::create(opcode, ctx);
        i->operand(0).kind = REGTYPE_R;
        i->operand(0).number = i->id;
        i->operand(0).selector = SINGLE_CHANNEL_MASKS[c];
        for (size_t s = 0; s < sources.size(); ++s) {
            link(i, static_cast<int>(s) + 1, sources[s], swizzles[s]);
        }
        return i;
    }
    // `c` must be the component the prepared instruction writes. `f` is the position or pair it
    // takes out of N; with a DOT3 answer it is the one position left in N. The result is placed in
    // front of N only when the split was made.
    ScheduleNode* split(IrInstruction* n, IrInstruction* m, int32_t f, int32_t c,
                        int32_t kind = 1) {
        fake.answer = m;
        fake.answerFirst = f;
        fake.answerLast = c;
        ScheduleNode* s = sched.splitForScalarUnit(node(n), kind);
        if (s != nullptr) placeBefore(n, s->instruction);
        return s;
    }

    TestModel fake;
};

// N = a.x*b.x + a.y*b.y + a.z*b.z, and the product at position 2 is split off into y of a new
// value. In row 0, a is (1, -2.5, 0.5) and b is (3, -0.25, 7): the product is 3.5, N keeps 3 +
// 0.625, and the sum is 7.125 either way.
TEST_F(DotProductSplitTest, ThreeComponentDotProductSplitOnAMultiplyBecomesOpcode29) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_DOT3_V, {a, b}, WRITE_MASK_X);
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    sched.cycle = 2;
    ScheduleNode* s = nullptr;
    expectMeaningKept(exactWords(), [&] {
        s = split(n, made(OP_MUL_V, {a, b}, {SWIZZLE_ZZZZ, SWIZZLE_ZZZZ}, 1), 2, 1);
        ASSERT_NE(s, nullptr);
    });
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_DOT2ADD_V);
    // Position 2 is the product's now; position 3 stays as it was.
    EXPECT_EQ(n->operand(1).selector, 0x03040100u);
    EXPECT_EQ(n->operand(3).definition, s->instruction);
    EXPECT_EQ(n->operand(3).selector, 0x04010404u);  // position 2 selects y
    DependenceEdge* wait = edgeBetween(s, node(n), 3);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->channels(), Y);
    EXPECT_EQ(s->remainingUses[1], 1);
    // The product is ready in the current cycle, 2, and N follows after the latency of the edge
    // between them.
    EXPECT_EQ(node(n)->readyCycle, 2 + wait->latency);
}

// The product at position 0 is taken, a.w * b.x, but the remaining ones must stand at positions 0
// to 2. Each swizzle moves down by one byte and an unused position enters at the top: 0x00010203
// becomes 0x04000102. The scalar result is read at position 3.
TEST_F(DotProductSplitTest, FirstProductSplitMovesTheSwizzlesDown) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_DOT4_V, {a, b}, WRITE_MASK_X);
    n->operand(1).selector = 0x00010203;  // w z y x
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    ScheduleNode* s = split(n, made(OP_MUL_V, {a, b}, {SWIZZLE_WWWW, SWIZZLE_XXXX}, 0), 0, 0);
    ASSERT_NE(s, nullptr);
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_158);
    EXPECT_EQ(n->operand(1).selector, 0x04000102u);  // z y x, position 3 unused
    EXPECT_EQ(n->operand(2).selector, 0x04030201u);
    EXPECT_EQ(n->operand(3).selector, 0x00040404u);
}

// The prepared DOT3 covers x, y and z, so N keeps the single product of the w components and adds
// the rest. In row 0 that is 3 * 4 + 7.125 = 19.125. The factor moves to position 0, where
// 0x04040403 selects w.
TEST_F(DotProductSplitTest, FourComponentDotProductSplitOnADot3BecomesAMultiplyAdd) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_DOT4_V, {a, b}, WRITE_MASK_X);
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    ScheduleNode* s = nullptr;
    expectMeaningKept(exactWords(), [&] {
        s = split(n, made(OP_DOT3_V, {a, b}, {SWIZZLE_IDENTITY, SWIZZLE_IDENTITY}, 0), 3, 0);
        ASSERT_NE(s, nullptr);
    });
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_MULADD_V);
    EXPECT_EQ(n->operand(1).selector, 0x04040403u);
    EXPECT_EQ(n->operand(3).selector, 0x04040400u);
    EXPECT_EQ(edgeBetween(s, node(n), 3)->channels(), X);
}

// The split takes one product and the addend together, and its result becomes the new addend. In
// row 0, m = -2.5 * -0.25 + 1 = 1.625 and N = 1 * 3 + 1.625 = 4.625. The result is written to z,
// which is why source 3 selects component 2.
TEST_F(DotProductSplitTest, DotPlusAddendSplitOnAMultiplyAddBecomesAMultiplyAdd) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* n = op(OP_DOT2ADD_V, {a, b, c}, WRITE_MASK_X);
    n->operand(3).selector = SWIZZLE_ZZZZ;
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    ScheduleNode* s = nullptr;
    // m = a.y * b.y + c.z, so N = a.x * b.x + m.
    expectMeaningKept(exactWords(), [&] {
        s = split(n, made(OP_MULADD_V, {a, b, c}, {SWIZZLE_YYYY, SWIZZLE_YYYY, SWIZZLE_ZZZZ}, 2), 1,
                  2);
        ASSERT_NE(s, nullptr);
    });
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_MULADD_V);
    EXPECT_EQ(n->operand(1).selector, 0x04040400u);
    EXPECT_EQ(n->operand(3).definition, s->instruction);
    EXPECT_EQ(n->operand(3).selector, 0x04040402u);
    // The addend is read by the product now.
    ScheduleNode* addend = external(c);
    ASSERT_NE(addend, nullptr);
    EXPECT_EQ(edgeBetween(addend, node(n)), nullptr);
    EXPECT_NE(edgeBetween(addend, s, 3), nullptr);
}

// The first product and the addend move out. The products of y and z move down to positions 0 and
// 1, position 2 becomes unused and position 3 keeps what it had: 0x03020100 becomes 0x03040201.
// The new addend is read at position 2.
TEST_F(DotProductSplitTest, ThreeProductAddSplitBecomesOpcode29) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* n = op(OP_158, {a, b, c}, WRITE_MASK_X);
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    ScheduleNode* s =
        split(n, made(OP_MULADD_V, {a, b, c}, {SWIZZLE_XXXX, SWIZZLE_XXXX, SWIZZLE_WWWW}, 0), 0, 0);
    ASSERT_NE(s, nullptr);
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_DOT2ADD_V);
    EXPECT_EQ(n->operand(1).selector, 0x03040201u);
    EXPECT_EQ(n->operand(3).selector, 0x04000404u);
}

// For these opcodes there is no rewrite, so the scheduler must give the instruction back: its
// reads of a and b are released, it is no longer live, and no node or split is counted.
TEST_F(DotProductSplitTest, OtherPairingsAreDeclinedWithoutTrace) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_DOT2ADD_V, {a, b, a}, WRITE_MASK_X);
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    const size_t nodes = sched.graph.nodes.size();
    const int32_t usesA = a->useCount(*program);
    const int32_t usesB = b->useCount(*program);
    struct Case {
        const char* name;
        uint32_t opcode;
    };
    for (const Case& k :
         {Case{"multiply on opcode 29", OP_MUL_V}, Case{"an opcode no step covers", OP_MAX_V}}) {
        SCOPED_TRACE(k.name);
        // A new instruction for each case, as the previous one was deleted when it was declined.
        IrInstruction* m = made(k.opcode, {a, b}, {SWIZZLE_XXXX, SWIZZLE_XXXX}, 0);
        fake.answer = m;
        EXPECT_EQ(sched.splitForScalarUnit(node(n), 1), nullptr);
        EXPECT_EQ(sched.graph.nodes.size(), nodes);
        EXPECT_EQ(a->useCount(*program), usesA);
        EXPECT_EQ(b->useCount(*program), usesB);
        EXPECT_FALSE(m->isLive());
        EXPECT_EQ(n->opcode(), OP_DOT2ADD_V);
        EXPECT_EQ(sched.splitCount, 0);
    }
    expectConsistent("after");
}

// Two products, a.z * b.y and a.w * b.x, each read at a position of its own. The second is split
// off, so what is left is one product plus a value, which is a multiply-add with three sources in
// place of eight.
TEST_F(DotProductSplitTest, ProductSumOfTwoPairsBecomesAMultiplyAdd) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_268, {a, b, a, b, a, b, a, b}, WRITE_MASK_X);
    n->operand(1).selector = 0x04040402u;  // pair 0 at position 0: a.z
    n->operand(2).selector = 0x04040401u;  // b.y
    n->operand(3).selector = 0x04040304u;  // pair 1 at position 1: a.w
    n->operand(4).selector = 0x04040004u;  // b.x
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    // m is the product of pair 1.
    ScheduleNode* s = split(n, made(OP_MUL_V, {a, b}, {SWIZZLE_WWWW, SWIZZLE_XXXX}, 0), 1, 0, 1);
    ASSERT_NE(s, nullptr);
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_MULADD_V);
    EXPECT_EQ(n->srcCount, 3);
    // Only position 0 matters for a result in x. It reads z of a and y of b, the first pair, and
    // then x of the split product.
    EXPECT_EQ(n->operand(1).selector & 0xff, 2u);
    EXPECT_EQ(n->operand(2).selector & 0xff, 1u);
    EXPECT_EQ(n->operand(3).definition, s->instruction);
    EXPECT_EQ(n->operand(3).selector & 0xff, 0u);
    DependenceEdge* wait = edgeBetween(s, node(n), 3);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->channels(), X);
}

// Pair 0 is split off and pair 2, a.w * b.y, fills its place, moving from position 2 to position
// 0. The freed pair 2 then brings the split product back into the sum as a factor of 1.0, so the
// opcode stays the same.
TEST_F(DotProductSplitTest, ProductSumMovesTheLastPairIntoTheSplitPlace) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* n = op(OP_269, {a, b, a, b, a, b, a, b}, WRITE_MASK_X);
    n->operand(5).selector = 0x04030404u;  // pair 2 at position 2: a.w
    n->operand(6).selector = 0x04010404u;  // b.y
    exportValue(n, 0, SWIZZLE_XXXX);
    prepare();
    ScheduleNode* s = split(n, made(OP_MUL_V, {a, b}, {SWIZZLE_XXXX, SWIZZLE_XXXX}, 0), 0, 0, 2);
    ASSERT_NE(s, nullptr);
    expectConsistent("after");
    EXPECT_EQ(n->opcode(), OP_269);
    // Pair 2 took pair 0's place, position 0 only.
    EXPECT_EQ(n->operand(1).selector, 0x04040403u);
    EXPECT_EQ(n->operand(2).selector, 0x04040401u);
    // Pair 2 reads the product times 1.0 at position 2.
    EXPECT_EQ(n->operand(5).definition, s->instruction);
    EXPECT_EQ(n->operand(5).selector, 0x04000404u);
    ASSERT_NE(n->operand(6).definition, nullptr);
    // The literal is checked at component 2 because that is what the selector 0x04020404 reads at
    // position 2.
    EXPECT_EQ(n->operand(6).definition->literalValue(2), bitsOf(1.0f));
    EXPECT_EQ(n->operand(6).selector, 0x04020404u);
}

// ---------------------------------------------------------------------------
// Last resort

TEST_F(RewriteTest, RegroupMovesTheBlockingChainIntoANewGroup) {
    // `low` writes x and `high` completes it with y, z and w, so they share a group. Regrouping
    // hands back `low`, taken off its ready list and moved to a different group, with all counters
    // still in agreement.
    IrInstruction* a = leaf();
    IrInstruction* low = op(OP_MOV, {a}, WRITE_MASK_X);
    IrInstruction* high = op(OP_ADD_V, {a, a}, 0x00000001u);
    high->setPreviousValueOperand(low, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* user = op(OP_MUL_V, {high, a});
    exportValue(user);
    prepare();
    RegisterGroup* old = node(low)->group;
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old, node(high)->group);
    sched.aluReady.pushBack(node(low));
    expectConsistent("before");
    ScheduleNode* answer = sched.regroupNode(0x7fffffff);
    ASSERT_EQ(answer, node(low));
    EXPECT_EQ(answer->list, nullptr);
    EXPECT_NE(answer->group, old);
    expectConsistent("after");
}

// The value in x has issued and may not move, while `high` is still to come. `high` goes to a new
// group, which then lacks x, so x is copied from the fixed value on top of `high` and the user
// reads the copy.
TEST_F(RewriteTest, RegroupReadsAnIssuedFixedSourceThroughACopy) {
    IrInstruction* a = leaf();
    IrInstruction* fixed = op(OP_MOV, {a}, WRITE_MASK_X);
    fixed->flags[0] |= INSTR_FIXED_POSITION;
    IrInstruction* high = op(OP_ADD_V, {a, a}, 0x00000001u);
    high->setPreviousValueOperand(fixed, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* user = op(OP_MUL_V, {high, a});
    exportValue(user);
    prepare();
    // The partial-write chain into `user`: edges from both writers for
    // source 1 (the data edges of the walk).
    issue(node(fixed));
    sched.aluReady.pushBack(node(high));
    expectConsistent("before");
    ScheduleNode* answer = nullptr;
    ScheduleNode* copy = nullptr;
    expectMeaningKept(fullWords(), [&] {
        answer = sched.regroupNode(0x7fffffff);
        ASSERT_EQ(answer, node(high));
        // New nodes are appended, so the copy is the last one. Had none been made, this would be a
        // node that prepare() built, and the checks after the rewrite would fail.
        copy = sched.graph.nodes.back();
        placeBefore(user, copy->instruction);
    });
    expectConsistent("after");
    // The user reads the fixed value's components through a copy over
    // `high` in the new group.
    ASSERT_NE(copy, node(user));
    EXPECT_EQ(copy->instruction->opcode(), OP_MOV);
    EXPECT_EQ(copy->group, answer->group);
    EXPECT_EQ(copy->instruction->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(copy->instruction->operand(copy->instruction->srcCount).definition, high);
    // The user has to read the copy and not `high`: the copy is the last writer, and through its
    // previous value it also gives y, z and w.
    EXPECT_EQ(user->operand(1).definition, copy->instruction);
    EXPECT_NE(edgeBetween(node(fixed), copy), nullptr);
}

// Two issued fixed writes supply what the user reads through one value:
// their copies are laid over that value one after the other, and the user
// reads the last, so that it sees every component.
TEST_F(RewriteTest, RegroupChainsTheCopiesOverOneValue) {
    // x comes from `first`, y from `second`, and z and w from `high`. If both copies were laid
    // directly over `high`, the user could read one of them and would miss the other's component.
    IrInstruction* a = leaf();
    IrInstruction* first = op(OP_MOV, {a}, WRITE_MASK_X);
    first->flags[0] |= INSTR_FIXED_POSITION;
    IrInstruction* second = op(OP_ADD_V, {a, a}, WRITE_MASK_Y);
    second->flags[0] |= INSTR_FIXED_POSITION;
    second->setPreviousValueOperand(first, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* high = op(OP_MUL_V, {a, a}, 0x00000101u);  // z and w
    high->setPreviousValueOperand(second, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* user = op(OP_MUL_V, {high, a});
    exportValue(user);
    prepare();
    issue(node(first));
    issue(node(second));
    sched.aluReady.pushBack(node(high));
    expectConsistent("before");
    std::vector<ScheduleNode*> copies;
    expectMeaningKept(fullWords(), [&] {
        // Nodes from this index on were added by the rewrite, in the order they were made.
        const size_t before = sched.graph.nodes.size();
        ASSERT_EQ(sched.regroupNode(0x7fffffff), node(high));
        for (size_t i = before; i < sched.graph.nodes.size(); ++i)
            copies.push_back(sched.graph.nodes[i]);
        ASSERT_EQ(copies.size(), 2u);
        // Each goes directly in front of the user, so the one made first ends up first and the
        // upper copy follows the lower one it reads.
        for (ScheduleNode* copy : copies) placeBefore(user, copy->instruction);
    });
    expectConsistent("after");
    IrInstruction& lower = *copies[0]->instruction;
    IrInstruction& upper = *copies[1]->instruction;
    EXPECT_EQ(lower.operand(lower.srcCount).definition, high);
    EXPECT_EQ(upper.operand(upper.srcCount).definition, &lower);
    EXPECT_EQ(user->operand(1).definition, &upper);
    // The upper copy writes over the lower one: it issues after it.
    EXPECT_NE(edgeBetween(copies[0], copies[1]), nullptr);
    EXPECT_EQ(copies[0]->group, copies[1]->group);
}

// `z` shares a group with a fixed value that `u1` reads. Asked on behalf of `u2`, the answer is
// yes, because the fixed sibling serves another user; asked on behalf of `u1` itself, it is no.
TEST_F(RewriteTest, FixedSiblingOfAnotherUser) {
    IrInstruction* a = leaf();
    IrInstruction* z = op(OP_MOV, {a}, WRITE_MASK_X);
    IrInstruction* fixed = op(OP_MOV, {a}, 0x00000001u);
    fixed->flags[0] |= INSTR_FIXED_POSITION;
    fixed->setPreviousValueOperand(z, true, ctx).selector = SWIZZLE_IDENTITY;
    IrInstruction* u1 = op(OP_MUL_V, {fixed, a});
    IrInstruction* u2 = op(OP_MOV, {z});
    exportValue(u1, 0);
    exportValue(u2, 1);
    prepare();
    EXPECT_TRUE(sched.hasFixedSibling(node(z), node(u2)));
    EXPECT_FALSE(sched.hasFixedSibling(node(z), node(u1)));
}

// `t` must respect the latency of the fetch that `n` waits for. The edge is added at `t` alone:
// the source does not know of it, so it counts as a use and limits the ready cycle but never holds
// `t` as pending.
TEST_F(RewriteTest, ShadowFetchEdgeConstrainsWithoutPending) {
    IrInstruction* a = leaf();
    IrInstruction* n = op(OP_ADD_V, {a, a});
    IrInstruction* t = op(OP_MOV, {a});
    exportValue(n, 0);
    exportValue(t, 1);
    prepare();
    ScheduleNode* external = sched.graph.externalNodes[0];
    // `n` reads the leaf twice, so it has two incoming edges. The second is turned into a fetch
    // edge by hand, with a latency that is easy to recognise in the copy.
    DependenceEdge* fetch = node(n)->predecessors->get<DependenceEdge>(1);
    fetch->fromFetch = 1;
    fetch->latency = 3;
    const int32_t pending = node(t)->pendingPredecessors;
    const int32_t uses = external->remainingUses[0];
    const uint32_t before = node(t)->predecessors->size();
    sched.addShadowFetchEdge(node(n), node(t));
    ASSERT_EQ(node(t)->predecessors->size(), before + 1);
    DependenceEdge* shadow = node(t)->predecessors->get<DependenceEdge>(before);
    EXPECT_EQ(shadow->from, external);
    EXPECT_EQ(shadow->latency, 3);
    EXPECT_EQ(shadow->fromFetch, 1);
    EXPECT_FALSE(external->successors->contains(shadow));
    EXPECT_EQ(node(t)->pendingPredecessors, pending);
    EXPECT_EQ(external->remainingUses[0], uses + 1);
    expectConsistent("after");
}

// ---------------------------------------------------------------------------
// Same-cycle pairing

TEST_F(RewriteTest, SameCyclePairingMarksTheInstructions) {
    // `v` issues in the current cycle and `w` reads it over an edge of latency 0, which is the
    // situation a pairing needs. These fields are set directly and not through issue(), so no
    // consistency check is made in this test.
    TestModel fake(&host);
    useModel(&fake);
    IrInstruction* a = leaf();
    IrInstruction* v = op(OP_MOV, {a}, WRITE_MASK_Z);
    IrInstruction* w = op(OP_ADD_V, {a, v});
    exportValue(w);
    prepare();
    sched.cycle = 4;
    ScheduleNode* vn = node(v);
    vn->issueCycle = 4;
    vn->unitClass = UNIT_VECTOR;
    DependenceEdge* edge = edgeBetween(vn, node(w));
    ASSERT_NE(edge, nullptr);
    edge->latency = 0;
    int32_t component = -1;
    int32_t source = -1;
    // Returns the number of such sources and reports where the one found is: component 2 is z, the
    // single component `v` writes, and source 2 is the operand through which `w` reads it.
    EXPECT_EQ(sched.findSameCycleVectorSource(node(w), &component, &source), 1);
    EXPECT_EQ(component, 2);
    EXPECT_EQ(source, 2);
    // Option 87 off: no pairing.
    EXPECT_EQ(sched.tryPairSameCycleSource(node(w)), nullptr);
    // Setting the option takes effect at once, since the callback searches the list on each query.
    // Up to here the same call has answered null.
    options = {OPTION_PAIR_SAME_CYCLE_SOURCES};
    EXPECT_EQ(sched.tryPairSameCycleSource(node(w)), node(w));
    EXPECT_EQ(sched.pairCount, 1);
    EXPECT_NE(w->flags[0] & 0x8000000u, 0u);
    EXPECT_EQ(w->flags[0] & 0x4000000u, 0u);
    EXPECT_NE(v->flags[0] & 0x10000000u, 0u);  // the source is a move
    // A model that refuses, or a source in x, does not pair.
    fake.pairing = 0;
    EXPECT_EQ(sched.tryPairSameCycleSource(node(w)), nullptr);
    fake.pairing = 1;
    v->operand(0).selector = WRITE_MASK_X;
    EXPECT_EQ(sched.tryPairSameCycleSource(node(w)), nullptr);
    // Neither refusal was counted: the total is still the one successful pairing.
    EXPECT_EQ(sched.pairCount, 1);
}

// ---------------------------------------------------------------------------
// Equivalent instructions

TEST_F(RewriteTest, EquivalentTableFindsOrRecords) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    // Null marks a free entry, and entries are filled from the front, so the table must start
    // zeroed.
    IrInstruction* table[EQUIVALENT_TABLE_SIZE] = {};
    IrInstruction* first = op(OP_ADD_V, {a, b});
    // An instruction not found is stored and returned itself. A caller can tell an earlier
    // equivalent from a new entry by comparing the answer with what it passed in.
    EXPECT_EQ(findOrRecordEquivalent(table, first), first);
    EXPECT_EQ(table[0], first);
    IrInstruction* same = op(OP_ADD_V, {a, b});
    EXPECT_EQ(findOrRecordEquivalent(table, same), first);
    // A match stores nothing, so the table holds one instruction per distinct computation.
    EXPECT_EQ(table[1], nullptr);
    struct Case {
        const char* name;
        std::function<void(IrInstruction*)> change;
    };
    // Each case changes one property of an otherwise equal add. Any of them alters the result, so
    // none may match the first entry or one another.
    const Case cases[] = {
        {"negated", [](IrInstruction* i) { i->operand(2).modifiers |= OPERAND_NEGATE; }},
        {"absolute", [](IrInstruction* i) { i->operand(1).modifiers |= OPERAND_ABS; }},
        {"swizzle", [](IrInstruction* i) { i->operand(1).selector = SWIZZLE_XXXX; }},
        {"saturate", [](IrInstruction* i) { i->saturate = 1; }},
        {"shift", [](IrInstruction* i) { i->outputShift = 1; }},
        {"mask", [](IrInstruction* i) { i->operand(0).selector = WRITE_MASK_X; }},
    };
    // Entry 0 holds the plain add, so the six variants fill entries 1 to 6.
    uint32_t stored = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IrInstruction* other = op(OP_ADD_V, {a, b});
        k.change(other);
        EXPECT_EQ(findOrRecordEquivalent(table, other), other);
        EXPECT_EQ(table[stored++], other);
    }
    // Sources are compared by position: b + a is kept apart from a + b although addition gives the
    // same sum.
    IrInstruction* swapped = op(OP_ADD_V, {b, a});
    EXPECT_EQ(findOrRecordEquivalent(table, swapped), swapped);
    // A full table answers the instruction without storing it.
    for (uint32_t e = 0; e < EQUIVALENT_TABLE_SIZE; ++e)
        if (table[e] == nullptr) table[e] = first;
    // A different opcode, so no entry can match and the lookup goes through the whole table
    // without finding a free place.
    IrInstruction* late = op(OP_MUL_V, {a, b});
    EXPECT_EQ(findOrRecordEquivalent(table, late), late);
    for (IrInstruction* entry : table) EXPECT_NE(entry, late);
}

}  // namespace
}  // namespace zel
