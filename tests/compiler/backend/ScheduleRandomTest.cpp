// The list scheduler on generated straight-line blocks of the Varrow target.
//
// A seeded generator (its own PRNG, so the programs are the same on every
// host and in every build) builds one SSA block per seed: inputs and float
// literals, then ALU work with random swizzles, negate/abs modifiers and
// partial writes that assemble values from several instructions through
// the previous-value operand, a texture fetch now and then, and exports of
// computed values. Every program is scheduled with the driver's options and
// again with each of the scheduler's own options off; afterwards every dependence
// holds with its latency, every cycle is one issue group of the model, the
// registers are consistent, the outputs are the same words on the table of
// inputs and the IR verifier accepts the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/backend/DependenceGraph.h"
#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/CompileError.h"
#include "compiler/opcodes/SelectorRules.h"
#include "tests/compiler/backend/ScheduleChecker.h"
#include "tests/compiler/backend/TargetTestHost.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/backend/VarrowRuleFixture.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::test {
namespace {

constexpr uint32_t SAME_CYCLE = 0x4;
constexpr int32_t SEED_COUNT = 200;
// The scheduler's own options, each of which a test turns off in turn.
const std::initializer_list<int> SCHEDULER_OPTIONS = {
    OPTION_SCHEDULE_FREE_ORDER, OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES,
    OPTION_SCALAR_SPLIT, OPTION_EITHER_UNIT};
// What the driver runs the scheduler with: its options and the marking of
// restricted fetch sources.
const std::vector<int> DRIVER_OPTIONS = {
    OPTION_SCHEDULE_FREE_ORDER, OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES,
    OPTION_SCALAR_SPLIT,        OPTION_EITHER_UNIT,         OPTION_MARK_RESTRICTED_FETCH_SOURCES};

std::vector<int> driverOptionsWithout(int off) {
    std::vector<int> options;
    for (int o : DRIVER_OPTIONS)
        if (o != off) options.push_back(o);
    return options;
}

// splitmix64: a small generator whose sequence depends on nothing but the
// seed.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number in [0, n).
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // A number in [low, high].
    int32_t between(int32_t low, int32_t high) {
        return low + static_cast<int32_t>(below(static_cast<uint32_t>(high - low + 1)));
    }
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    uint64_t state_;
};

// The opcodes the generator draws from, by how many sources they read and
// whether they work on one component.
struct GeneratedOpcode {
    uint32_t opcode;
    int sources;
    bool scalar;
};
constexpr GeneratedOpcode GENERATED_OPCODES[] = {
    {OP_ADD_V, 2, false}, {OP_MUL_V, 2, false}, {OP_MULADD_V, 3, false}, {OP_MIN_V, 2, false},
    {OP_MAX_V, 2, false}, {OP_MOV, 1, false},   {OP_DOT3_V, 2, false},   {OP_DOT4_V, 2, false},
    {OP_ADD_V, 2, false}, {OP_MUL_V, 2, false}, {OP_MULADD_V, 3, false}, {OP_ADD_S, 2, true},
    {OP_MUL_S, 2, true},  {OP_MAX_S, 2, true},  {OP_MIN_S, 2, true},     {OP_MOV_S, 1, true},
};

class ScheduleRandomTest : public VarrowRuleFixture {
protected:
    // A random swizzle (each position any component).
    static uint32_t randomSwizzle(Random& random) {
        if (random.chance(40)) return SWIZZLE_IDENTITY;
        uint32_t s = 0;
        for (int c = 0; c < 4; ++c) s |= random.below(4) << (8 * c);
        return s;
    }
    // A write mask of some but not all components.
    static uint32_t partialMask(Random& random) {
        const uint32_t written = 1 + random.below(14);  // 1..14: not none, not all
        uint32_t mask = 0;
        for (int c = 0; c < 4; ++c)
            if (((written >> c) & 1u) == 0) mask |= static_cast<uint32_t>(MASK_SKIPPED) << (8 * c);
        return mask;
    }
    static uint32_t singleMask(uint32_t component) {
        return WRITE_MASK_NONE & ~(0xFFu << (8 * component));
    }

    // Builds the program of `seed` in the fixture's fresh program.
    void generate(uint64_t seed) {
        Random random(seed * 0x2545F4914F6CDD1Dull + 1);
        std::vector<IrInstruction*> values;
        const int32_t inputs = random.between(1, 4);
        for (int32_t k = 0; k < inputs; ++k) {
            IrInstruction* in = leaf();
            in->operand(0).kind = REGTYPE_V;
            in->operand(0).number = k;
            values.push_back(in);
        }
        const int32_t literals = random.between(0, 2);
        for (int32_t k = 0; k < literals; ++k) {
            float v[4];
            for (float& f : v) f = static_cast<float>(random.between(-16, 16)) * 0.25f;
            values.push_back(floatLiteral(v[0], v[1], v[2], v[3]));
        }
        auto pick = [&]() { return values[random.below(static_cast<uint32_t>(values.size()))]; };
        std::vector<IrInstruction*> computed;
        // The value a partial write completes: any value when declarations
        // may stand there, else a computed one (none yet: the write is full).
        auto pickPrevious = [&]() -> IrInstruction* {
            if (!partialWrites) return nullptr;
            if (declarationPrevious) return pick();
            if (computed.empty()) return nullptr;
            return computed[random.below(static_cast<uint32_t>(computed.size()))];
        };
        const int32_t count = random.between(5, maxInstructions);
        int32_t fetches = random.chance(30) ? random.between(1, 2) : 0;
        for (int32_t n = 0; n < count; ++n) {
            if (fetches > 0 && random.chance(15)) {
                --fetches;
                // The fetch reads x, y and z, but the interpreter's fetch
                // model also takes w (0 where nothing wrote it): the
                // coordinates get w = 0.0 so that a copy of only the read
                // positions fetches the same words.
                IrInstruction* coordinates = op(OP_MOV, {pick()});
                coordinates->operand(1).selector = randomSwizzle(random);
                coordinates->operand(0).selector = static_cast<uint32_t>(MASK_ZERO) << 24;
                IrInstruction* s = op(OP_SAMPLE_3DNOISE, {coordinates});
                s->perChannel[1] = random.below(2);
                values.push_back(s);
                computed.push_back(s);
                continue;
            }
            if (simplifierShapes && random.chance(8)) {
                // A move that writes nothing: the value is its previous one.
                IrInstruction* previous = pickPrevious();
                if (previous != nullptr) {
                    IrInstruction* m = op(OP_MOV, {pick()});
                    m->operand(1).selector = SWIZZLE_NONE;
                    m->operand(0).selector = WRITE_MASK_NONE;
                    m->setPreviousValueOperand(previous, true, context).selector = SWIZZLE_IDENTITY;
                    values.push_back(m);
                    computed.push_back(m);
                    continue;
                }
            }
            const GeneratedOpcode* pickedOpcode =
                &GENERATED_OPCODES[random.below(std::size(GENERATED_OPCODES))];
            while (!scalarMultiply && pickedOpcode->opcode == OP_MUL_S)
                pickedOpcode = &GENERATED_OPCODES[random.below(std::size(GENERATED_OPCODES))];
            const GeneratedOpcode& g = *pickedOpcode;
            IrInstruction* i = emit(g.opcode);
            for (int k = 1; k <= g.sources; ++k) {
                // The swizzle is drawn before the value: the order the
                // seeds' programs have always been generated in, whatever
                // order a compiler evaluates call arguments in.
                const uint32_t swizzle =
                    g.scalar ? random.below(4) * 0x01010101u : randomSwizzle(random);
                link(i, k, pick(), swizzle);
                if (random.chance(20)) i->operand(k).modifiers |= OPERAND_NEGATE;
                if (random.chance(15)) i->operand(k).modifiers |= OPERAND_ABS;
            }
            // Scalar results write one component over a previous value;
            // vector ones write all or, now and then, part of one.
            // Without a value to complete, a scalar result is replicated.
            IrInstruction* previous = nullptr;
            if (g.scalar) {
                previous = pickPrevious();
                if (previous != nullptr) i->operand(0).selector = singleMask(random.below(4));
            } else if (random.chance(35)) {
                previous = pickPrevious();
                if (previous != nullptr) i->operand(0).selector = partialMask(random);
            }
            if (previous != nullptr)
                i->setPreviousValueOperand(previous, true, context).selector = SWIZZLE_IDENTITY;
            if (simplifierShapes && !g.scalar) {
                // Positions that select nothing: those a componentwise
                // instruction does not write, and the fourth of a DOT3.
                if (g.opcode == OP_DOT3_V) {
                    for (int k = 1; k <= g.sources; ++k)
                        i->operand(k).selector =
                            withSelectorByte(i->operand(k).selector, 3, SWIZZLE_UNUSED);
                } else if (g.opcode != OP_DOT4_V) {
                    clearUnwrittenSourcePositions(*i);
                }
            }
            values.push_back(i);
            computed.push_back(i);
        }
        // A few exports of computed values (the last one always).
        const int32_t exports = random.between(1, 3);
        exportValue(computed.back(), 0);
        for (int32_t k = 1; k < exports; ++k) {
            const uint32_t swizzle = randomSwizzle(random);  // before the value, as above
            exportValue(computed[random.below(static_cast<uint32_t>(computed.size()))], k, swizzle);
        }
    }

    struct Outcome {
        std::string failure;  // empty when everything held
        int32_t coIssued = 0;
        int32_t edges = 0;
    };

    // Builds the program of `seed`, schedules it with `options` on and
    // checks the result.
    Outcome scheduleSeed(uint64_t seed, const std::vector<int>& options) {
        return scheduleBuilt(seed, options, [&] { generate(seed); });
    }
    // The same for a program `build` makes (seed only names it).
    Outcome scheduleBuilt(uint64_t seed, const std::vector<int>& options,
                          const std::function<void()>& build) {
        Outcome outcome;
        // The pipeline releases the pass pool between its steps; so does
        // every seed here, before its program.
        t.host.releasePool(IR_POOL_PASS);
        newProgram();
        t.options = options;
        for (bool& o : host.options) o = false;
        for (int o : options) host.options[o] = true;
        build();
        const std::string listing = dump();
        auto fail = [&](const std::string& why) {
            outcome.failure = "seed " + std::to_string(seed) + ": " + why + "\n" + listing;
            return outcome;
        };
        try {
            const std::vector<CapturedEdge> edges = captureDependences(*program, context, *varrow);
            const InterpretedRows before = interpretRows(*program, context);
            if (!before.errors.empty())
                return fail("the generated program fails to run: " + before.errors[0]);
            scheduleProgram(*program, context, *varrow, SchedulerSettings{});
            const ScheduleCheck check = checkSchedule(*program, context, *varrow, edges);
            if (!check.problems.empty()) return fail(check.problems[0] + "\n" + dump());
            const std::string meaning = compareRows(before, interpretRows(*program, context));
            if (!meaning.empty()) return fail(meaning + "\n" + dump());
            outcome.edges = check.edgesChecked;
        } catch (const IrAbort& abort) {
            return fail("error " + std::to_string(abort.code) + " " +
                        (abort.reason != nullptr ? abort.reason : ""));
        } catch (const TargetAbort& abort) {
            return fail("target error " + std::to_string(abort.code) + " " +
                        (abort.reason != nullptr ? abort.reason : ""));
        }
        std::string messages;
        IrTextSink sink{
            [](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
            &messages};
        if (verifyProgram(*program, sink) != 0) return fail("verifier: " + messages);
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* i = b->firstInstruction(); i != nullptr && i != b->endMarker();
                 i = IrInstruction::fromNode(i->next))
                if ((i->flags[0] & SAME_CYCLE) != 0) ++outcome.coIssued;
        return outcome;
    }

    // Every seed under `options`: the number of failures is reported with
    // the first few, and the schedules must pair instructions somewhere.
    void scheduleEverySeed(const std::vector<int>& options) {
        int32_t failures = 0;
        int32_t coIssued = 0;
        int32_t edges = 0;
        std::string failed;
        for (int32_t seed = 1; seed <= SEED_COUNT; ++seed) {
            const Outcome outcome = scheduleSeed(static_cast<uint64_t>(seed), options);
            if (!outcome.failure.empty()) {
                if (++failures <= 3) ADD_FAILURE() << outcome.failure;
                failed += " " + std::to_string(seed);
                continue;
            }
            coIssued += outcome.coIssued;
            edges += outcome.edges;
        }
        EXPECT_EQ(failures, 0) << "seeds:" << failed;
        EXPECT_GT(coIssued, 0) << "no instruction shares a cycle (flag 0x4) in any seed";
        // The checker saw dependences: five a block, three in small ones.
        EXPECT_GT(edges, SEED_COUNT * (maxInstructions >= 20 ? 5 : 3));
    }

    // Every seed with each of the driver's options in `offs` (free
    // reordering, register binding, partial-write chains, scalar splits,
    // either-unit issue) off on its own.
    void scheduleEachOptionOff(std::initializer_list<int> offs) {
        for (int off : offs) {
            SCOPED_TRACE("option " + std::to_string(off) + " off");
            const std::vector<int> options = driverOptionsWithout(off);
            int32_t failures = 0;
            std::string failed;
            for (int32_t seed = 1; seed <= SEED_COUNT; ++seed) {
                const Outcome outcome = scheduleSeed(static_cast<uint64_t>(seed), options);
                if (outcome.failure.empty()) continue;
                if (++failures <= 3) ADD_FAILURE() << outcome.failure;
                failed += " " + std::to_string(seed);
            }
            EXPECT_EQ(failures, 0) << "seeds:" << failed;
        }
    }

    // Partial writes may complete an input or a literal declaration.
    bool declarationPrevious = false;
    // Without partial writes every result is written whole (scalar results
    // replicated).
    bool partialWrites = true;
    // Whether the scalar multiply (MULs) is drawn.
    bool scalarMultiply = true;
    // The shapes the simplifier leaves: source positions that select
    // nothing where the instruction does not write (and in a DOT3's fourth),
    // and moves that write nothing over a previous value.
    bool simplifierShapes = false;
    int32_t maxInstructions = 40;
};

// The listing of one seed does not depend on anything but the seed.
TEST_F(ScheduleRandomTest, GeneratorIsDeterministic) {
    auto listingOf = [this](uint64_t seed) {
        newProgram();
        generate(seed);
        // Ids keep counting across programs: compare the listings without
        // them.
        std::string text;
        for (IrInstruction* i = body->firstInstruction(); i != body->endMarker();
             i = IrInstruction::fromNode(i->next)) {
            text += std::to_string(i->opcode()) + "/" + std::to_string(i->srcCount) + "/" +
                    std::to_string(i->operand(0).selector) + ";";
            for (int k = 1; k <= i->srcCount; ++k)
                text += std::to_string(i->operand(k).selector) + "," +
                        std::to_string(i->operand(k).modifiers) + ";";
        }
        return text;
    };
    EXPECT_EQ(listingOf(17), listingOf(17));
    EXPECT_NE(listingOf(17), listingOf(18));
}

// A value completed by a scalar write, that value completed again, and both
// read whole.
TEST_F(ScheduleRandomTest, ChainOfPartialWritesReadWhole) {
    const Outcome outcome = scheduleBuilt(0, DRIVER_OPTIONS, [this] {
        IrInstruction* x = leaf();
        x->operand(0).kind = REGTYPE_V;
        IrInstruction* y = leaf();
        y->operand(0).kind = REGTYPE_V;
        y->operand(0).number = 1;
        IrInstruction* a = op(OP_ADD_V, {x, y});
        IrInstruction* b = op(OP_MOV_S, {y});
        b->operand(1).selector = SWIZZLE_WWWW;
        b->operand(0).selector = WRITE_MASK_W;
        b->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
        IrInstruction* e = op(OP_MOV_S, {x});
        e->operand(0).selector = WRITE_MASK_Z;
        e->setPreviousValueOperand(b, true, context).selector = SWIZZLE_IDENTITY;
        IrInstruction* c = op(OP_MUL_V, {b, x});
        IrInstruction* d = op(OP_ADD_V, {e, x});
        exportValue(c, 0);
        exportValue(d, 1);
    });
    EXPECT_EQ(outcome.failure, "");
}

// Whole writes only: the driver's options (without the scalar multiply),
// then each of the scheduler's options off.
TEST_F(ScheduleRandomTest, WholeWritesDriverOptions) {
    partialWrites = false;
    scalarMultiply = false;
    scheduleEverySeed(DRIVER_OPTIONS);
}
TEST_F(ScheduleRandomTest, WholeWritesEachSchedulerOptionOff) {
    partialWrites = false;
    scheduleEachOptionOff(SCHEDULER_OPTIONS);
}

// The same with the scalar multiply: only squares change units.
TEST_F(ScheduleRandomTest, WholeWritesWithScalarMultiply) {
    partialWrites = false;
    scheduleEverySeed(DRIVER_OPTIONS);
}

// With partial writes over computed values.
TEST_F(ScheduleRandomTest, PartialWritesDriverOptions) { scheduleEverySeed(DRIVER_OPTIONS); }
TEST_F(ScheduleRandomTest, PartialWritesEachSchedulerOptionOff) {
    scheduleEachOptionOff(SCHEDULER_OPTIONS);
}

// Partial writes whose previous value is an input or a literal declaration:
// rebuilt chains start from a copy of it.
TEST_F(ScheduleRandomTest, PartialWritesOverDeclarations) {
    declarationPrevious = true;
    scheduleEverySeed(DRIVER_OPTIONS);
    scheduleEachOptionOff(SCHEDULER_OPTIONS);
}

// Programs in the shapes the simplifier leaves, with partial writes over
// computed values and over declarations, in large and small blocks.
TEST_F(ScheduleRandomTest, SimplifierShapesDriverOptionsAndEachOptionOff) {
    simplifierShapes = true;
    for (bool declarations : {false, true}) {
        declarationPrevious = declarations;
        for (int32_t limit : {8, 40}) {
            SCOPED_TRACE("at most " + std::to_string(limit) + " instructions" +
                         (declarations ? " over declarations" : ""));
            maxInstructions = limit;
            scheduleEverySeed(DRIVER_OPTIONS);
            scheduleEachOptionOff(SCHEDULER_OPTIONS);
        }
    }
}

// Small blocks (at most 5 to 12 instructions) crowd a few registers with
// forks of partial writes over one value, and copies laid over each other.
TEST_F(ScheduleRandomTest, SmallBlocksDriverOptions) {
    for (bool declarations : {false, true}) {
        declarationPrevious = declarations;
        for (int32_t limit : {5, 6, 8, 12}) {
            SCOPED_TRACE("at most " + std::to_string(limit) + " instructions" +
                         (declarations ? " over declarations" : ""));
            maxInstructions = limit;
            scheduleEverySeed(DRIVER_OPTIONS);
        }
    }
}
TEST_F(ScheduleRandomTest, SmallBlocksEachSchedulerOptionOff) {
    for (int32_t limit : {5, 6, 8, 12, 20}) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " instructions");
        maxInstructions = limit;
        scheduleEachOptionOff(SCHEDULER_OPTIONS);
    }
}

// Seed 101 of the small generator (at most 8 instructions) once issued a
// scalar multiply as a vector one (+0.0 for -0.0 x |v|) and, with register
// binding or partial-write chains off, left the output's z unwritten.
TEST_F(ScheduleRandomTest, SmallSeed101) {
    maxInstructions = 8;
    for (const std::vector<int>& options :
         {DRIVER_OPTIONS, driverOptionsWithout(OPTION_SCHEDULER_REGISTERS),
          driverOptionsWithout(OPTION_REBUILD_PARTIAL_WRITES)}) {
        const Outcome outcome = scheduleSeed(101, options);
        EXPECT_EQ(outcome.failure, "");
    }
}

}  // namespace
}  // namespace zel::test
