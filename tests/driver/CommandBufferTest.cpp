// The command-buffer interpreter: walking the records, the sticky error,
// the scene flag, lights, the skipped records and the state-change word.
#include <cstring>
#include <functional>
#include <vector>

#include "DriverFixture.h"
#include "driver/RenderContext.h"

namespace driver_test {
namespace {

using namespace d3dm_runtime;

// context() looks the fixture's context up by handle at each use instead of keeping a pointer. Its
// result is null once the handle names no live context.
class CommandBufferTest : public DriverTest {
protected:
    d3dm::RenderContext* context() { return d3dm::RenderContext::findLive(context_); }
};

// The runtime's writer lays each command out as the phone's runtime does:
// a header word (opcode, spare byte, 16-bit count) and records of 32-bit
// little-endian words, handles included, in both builds.
TEST(CommandBufferWriterTest, RecordsAreLaidOutAsTheRuntimeSendsThem) {
    const Word handleA = 0x11223344, handleB = 0xA0B0C0D0;
    // The count fills the upper 16 bits and the opcode the low byte, so the byte between them
    // stays 0 for the small opcodes used here. Opcode 6 with count 2 gives 0x00020006.
    auto header = [](Word opcode, Word count) { return opcode | count << 16; };
    // write is a std::function, not a plain function pointer, because several of the lambdas
    // capture the two handles by reference.
    struct Case {
        const char* name;
        std::function<void(CommandBufferWriter&)> write;
        std::vector<Word> words;
    };
    const Case cases[] = {
        {"present with a clip",
         [&](CommandBufferWriter& w) {
             // Both rectangles come first, then the number of clip rectangles (the 1 after the 8),
             // then the clip rectangles themselves. A reader needs that number to find the end of
             // the record.
             w.present(handleA, {1, 2, 3, 4}, {5, 6, 7, 8}, {{9, 10, 11, 12}});
         },
         {header(2, 1), handleA, 1, 2, 3, 4, 5, 6, 7, 8, 1, 9, 10, 11, 12}},
        {"copy rect",
         [&](CommandBufferWriter& w) {
             // A negative destination coordinate travels as its two's complement word: -5 becomes
             // 0xFFFFFFFB.
             w.copyRect(handleA, {1, 2, 3, 4}, handleB, -5, 6);
         },
         {header(3, 1), handleA, 1, 2, 3, 4, handleB, Word(-5), 6}},
        {"clear",
         [](CommandBufferWriter& w) {
             // This overload writes a clear command, while clear() without arguments empties the
             // writer. The float 1.0 is sent as its bit pattern 0x3F800000, not converted to an
             // integer.
             w.clear(7, 0xFF102030, 1.0f, 3, {{0, 0, 2, 2}});
         },
         {header(4, 1), 7, 0xFF102030, 0x3F800000, 3, 1, 0, 0, 2, 2}},
        {"render target",
         [&](CommandBufferWriter& w) { w.setRenderTarget(handleA, handleB); },
         {header(5, 1), handleA, handleB}},
        {"render states",
         [](CommandBufferWriter& w) {
             // Two states share one header: the count becomes 2 and the index and value pairs
             // follow without another header.
             w.setRenderStates({{9, 1}, {48, 2}});
         },
         {header(6, 2), 9, 1, 48, 2}},
        {"viewport",
         [](CommandBufferWriter& w) { w.setViewport(1, 2, 3, 4, 0.0f, 1.0f); },
         {header(8, 1), 1, 2, 3, 4, 0, 0x3F800000}},
        {"light enable",
         [](CommandBufferWriter& w) { w.lightEnable(3, false); },
         {header(11, 1), 3, 1}},
        {"texture stage state",
         [&](CommandBufferWriter& w) { w.setTextureStageState(2, 0, handleA); },
         {header(12, 1), 2, handleA}},
        {"process vertices",
         [&](CommandBufferWriter& w) { w.processVertices(1, 2, 3, handleB, 1); },
         {header(15, 1), 1, 2, 3, handleB, 1}},
        {"draw",
         [](CommandBufferWriter& w) { w.drawPrimitive(4, 5, 6); },
         {header(16, 1), 4, 5, 6}},
        {"stream source",
         [&](CommandBufferWriter& w) { w.setStreamSource(0, handleA); },
         {header(18, 1), 0, handleA, 0}},
        {"indices",
         [&](CommandBufferWriter& w) { w.setIndices(handleB); },
         {header(19, 1), handleB, 0}},
        {"colour fill",
         [&](CommandBufferWriter& w) {
             w.colorFill(0xFF00FF00, handleA, {1, 2, 3, 4});
         },
         {header(20, 1), 0xFF00FF00, handleA, 1, 2, 3, 4}},
        {"stretch rect",
         [&](CommandBufferWriter& w) {
             w.stretchRect(handleA, {1, 2, 3, 4}, handleB, {5, 6, 7, 8}, 2);
         },
         {header(21, 1), handleA, 1, 2, 3, 4, handleB, 5, 6, 7, 8, 2}},
    };
    for (const Case& c : cases) {
        CommandBufferWriter writer;
        c.write(writer);
        std::vector<std::uint8_t> expected;
        // Splitting each word by shifts keeps the expected bytes independent of the host's byte
        // order. 0x11223344 becomes 44, 33, 22, 11.
        for (Word word : c.words)
            for (int i = 0; i < 4; ++i)
                expected.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        // Comparing the whole vector also catches missing or extra bytes, since the lengths must
        // match too.
        EXPECT_EQ(writer.bytes(), expected) << c.name;
    }
}

TEST_F(CommandBufferTest, EmptyRangeAnswersZeroAndClearsTheStickyError) {
    CommandBufferWriter writer;
    writer.setRenderState(99, 1);
    ASSERT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->stickyError(), E_FAIL);
    // Start and end are both 4, so no record is read even though the buffer still holds the
    // failing one. The answer is 0 and the error left by the previous call is reset.
    EXPECT_EQ(run(context_, writer.data(), 4, 4), HR_OK);
    EXPECT_EQ(context()->stickyError(), HR_OK);
    // A start beyond the end reads nothing.
    EXPECT_EQ(run(context_, writer.data(), 8, 4), HR_OK);
}

TEST_F(CommandBufferTest, SceneFlagFollowsBeginAndEndCounts) {
    CommandBufferWriter writer;
    // With a count of 0 the command carries no scene to begin, so the flag must stay false. Only a
    // count above 0 switches it.
    writer.beginScene(0);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_FALSE(context()->inScene());
    // Emptying the writer drops the records already run, so the next run sends just the new one.
    // The context keeps its scene flag from run to run.
    writer.clear();
    // A count of 3 sets the flag once and is not kept as a nesting depth: the single endScene()
    // further down clears it again.
    writer.beginScene(3);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_TRUE(context()->inScene());
    writer.clear();
    writer.endScene(0);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_TRUE(context()->inScene());
    writer.clear();
    writer.endScene();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_FALSE(context()->inScene());
}

TEST_F(CommandBufferTest, BadRecordSetsTheStickyErrorAndLaterRecordsStillRun) {
    CommandBufferWriter writer;
    // All four records sit under one header and the second, state 50, is the bad one. Alpha ref
    // ending at 9 instead of 7 proves that the third record ran, and the texture factor proves the
    // fourth did.
    writer.setRenderStates(
        {{d3dm::RS_ALPHA_REF, 7}, {50, 1}, {d3dm::RS_ALPHA_REF, 9}, {d3dm::RS_TEXTURE_FACTOR, 5}});
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderState(d3dm::RS_ALPHA_REF), 9u);
    EXPECT_EQ(context()->renderState(d3dm::RS_TEXTURE_FACTOR), 5u);
}

TEST_F(CommandBufferTest, UnknownOpcodeStopsAtOnce) {
    CommandBufferWriter writer;
    writer.setRenderState(d3dm::RS_ALPHA_REF, 3);
    // Opcode 22 has no known record size, so the interpreter can't step over it. Alpha ref
    // therefore keeps the 3 set before it, and the 4 written after it is never applied.
    writer.header(22, 1);
    writer.word(0);
    writer.setRenderState(d3dm::RS_ALPHA_REF, 4);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderState(d3dm::RS_ALPHA_REF), 3u)
        << "records after opcode 22 are not read";
    EXPECT_EQ(context()->stickyError(), HR_OK) << "the sticky error is not changed";
}

TEST_F(CommandBufferTest, LightRecords) {
    Word data[23] = {};
    data[0] = 3;                           // light type
    data[1] = static_cast<Word>(0x10000);  // diffuse red 1.0 in 16.16
    data[13] = 0x12345;                    // position x kept as sent
    CommandBufferWriter writer;
    // The last argument is left at its default here, and light 2 comes out enabled. Light 6 below
    // passes false, so its data is stored while its enable bit stays 0.
    writer.lightSet(2, data, VALUE_FIXED);
    writer.lightEnable(5, true);
    writer.lightSet(6, data, VALUE_FLOAT, false);
    ASSERT_EQ(run(writer), HR_OK);
    // Bits 2 and 5 give 0x24; bit 6 must be missing.
    EXPECT_EQ(context()->lightEnableBits(), (1u << 2) | (1u << 5));
    const d3dm::LightState& light = context()->light(2);
    EXPECT_EQ(light.data[0], 3u);
    // A fixed-point record is converted on arrival: 0x10000 / 65536 = 1.0. The light type and word
    // 13 are exceptions and keep the integers that were sent.
    EXPECT_EQ(d3dm::wordToFloat(light.data[1]), 1.0f);
    EXPECT_EQ(light.data[13], 0x12345u);
    EXPECT_EQ(context()->light(6).data[1], 0x10000u) << "float records are copied";

    // Index 8 consumes its 8 bytes, changes nothing and fails the call.
    writer.clear();
    writer.lightEnable(8, true);
    // This valid record follows the bad one under its own header. It is read correctly only if the
    // bad record's 8 bytes were consumed, and it clears bit 5, so 0x24 becomes 0x04.
    writer.lightEnable(5, false);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->lightEnableBits(), 1u << 2);

    // An unknown operation ends the call.
    writer.clear();
    writer.header(d3dm::CMD_LIGHT, 1);
    // Light 1 with operation 4. Unlike a bad index, this stops the reading, so the enable of light
    // 1 that follows has no effect and bit 1 stays clear.
    writer.words({1, 4});
    writer.lightEnable(1, true);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->lightEnableBits(), 1u << 2);
}

TEST_F(CommandBufferTest, ReservedRecordsAreSkippedBySize) {
    CommandBufferWriter writer;
    writer.reserved10(0xFFFFFFFF);
    writer.reserved13(0xFFFFFFFF);
    writer.reserved14(1);
    writer.reserved14(0);
    writer.setRenderState(d3dm::RS_ALPHA_REF, 11);
    // The terms are pairs of header and body, 1076 bytes in all. reserved14 has two body sizes,
    // 1032 bytes for argument 1 and 8 for argument 0. A wrong skip would make the interpreter read
    // the final render state from the wrong offset.
    ASSERT_EQ(writer.size(), 4u + 4 + 4 + 4 + 4 + 1032 + 4 + 8 + 4 + 8);
    EXPECT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->renderState(d3dm::RS_ALPHA_REF), 11u);

    writer.clear();
    // Argument 2 matches neither known size, so the call ends there and alpha ref stays at 11 from
    // the first run.
    writer.reserved14(2);
    writer.setRenderState(d3dm::RS_ALPHA_REF, 12);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderState(d3dm::RS_ALPHA_REF), 11u);
}

// A new context starts with every state-change bit set, so the first draw
// prepares every piece of state whatever the runtime sent first; bits are
// only ever added.
TEST_F(CommandBufferTest, StateChangeWordStartsFullAndOnlyGrows) {
    EXPECT_EQ(context()->stateChanges(), d3dm::INITIAL_STATE_CHANGES);
    EXPECT_EQ(d3dm::INITIAL_STATE_CHANGES, 0xFFFFFFFFu);
    CommandBufferWriter writer;
    // Fog colour has a bit of its own, but with all 32 already set the word can't change. The next
    // test empties the word first to make single bits visible.
    writer.setRenderState(d3dm::RS_FOG_COLOR, 0x11223344);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->stateChanges(), 0xFFFFFFFFu);
}

// The setters of each state-change group, seen on a context whose word was
// emptied (the value a runtime sees when it starts from zero instead).
TEST_F(CommandBufferTest, StateChangeBitsOfEachCommand) {
    struct Case {
        const char* name;
        void (*write)(CommandBufferWriter&);
        Word bits;
    };
    // Static storage lets the lambdas name the matrix without capturing it. They must capture
    // nothing to convert to the plain function pointer in Case.
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // One command may set several bits: fog enable gives 0x202, which is 0x200 plus the fog colour
    // bit 0x2. Lighting and ambient share 0x400, and alpha ref sets none.
    const Case cases[] = {
        {"fog colour", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_FOG_COLOR, 0); },
         0x2},
        {"fog enable", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_FOG_ENABLE, 0); },
         0x202},
        {"texture factor",
         [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_TEXTURE_FACTOR, 0); }, 0x4},
        {"specular", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_SPECULAR_ENABLE, 0); },
         0x1008},
        {"state 36", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_STATE_36, 0); }, 0x100},
        {"range fog",
         [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_RANGE_FOG_ENABLE, 0); }, 0x200},
        {"lighting", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_LIGHTING, 0); }, 0x400},
        {"ambient", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_AMBIENT, 0); }, 0x400},
        {"colour vertex",
         [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_COLOR_VERTEX, 0); }, 0x800},
        {"stage 2 colour op", [](CommandBufferWriter& w) { w.setTextureStageState(2, 1, 2); },
         0x40},
        {"stage 3 coords", [](CommandBufferWriter& w) { w.setTextureStageState(3, 7, 0); },
         0x2000000},
        {"stage 1 transform flags",
         [](CommandBufferWriter& w) { w.setTextureStageState(1, 17, 2); }, 0x800000},
        {"world", [](CommandBufferWriter& w) { w.setTransformFloat(0, identity); }, 0x2000},
        {"projection", [](CommandBufferWriter& w) { w.setTransformFloat(2, identity); }, 0x8000},
        {"texture 2", [](CommandBufferWriter& w) { w.setTransformFloat(5, identity); }, 0x40000},
        {"viewport", [](CommandBufferWriter& w) { w.setViewport(0, 0, 8, 8, 0, 1); }, 0x100000},
        {"stream", [](CommandBufferWriter& w) { w.setStreamSource(0, 0); }, 0x200000},
        {"alpha ref", [](CommandBufferWriter& w) { w.setRenderState(d3dm::RS_ALPHA_REF, 0); }, 0},
    };
    for (const Case& c : cases) {
        // Bits only accumulate, so every case gets its own context. The word is emptied after
        // creation and before the run; otherwise it would still read 0xFFFFFFFF.
        Word fresh = 0;
        ASSERT_EQ(createContext(fresh), HR_OK);
        d3dm::RenderContext* ctx = d3dm::RenderContext::findLive(fresh);
        d3dm::RenderContextTestAccess::clearStateChanges(*ctx);
        CommandBufferWriter writer;
        c.write(writer);
        EXPECT_EQ(run(fresh, writer.data(), 0, writer.size()), HR_OK) << c.name;
        EXPECT_EQ(ctx->stateChanges(), c.bits) << c.name;
        destroyContext(fresh);
    }
}

TEST_F(CommandBufferTest, BuffersAreReadAtAnyAlignment) {
    CommandBufferWriter writer;
    writer.setRenderState(d3dm::RS_ALPHA_REF, 0x01020304);
    // The 12-byte buffer is copied behind 3 spare bytes, which puts its words at odd offsets.
    // Start is then 3 and end 15: both are offsets from the buffer's beginning, not a length.
    std::vector<std::uint8_t> shifted(writer.size() + 3);
    std::memcpy(shifted.data() + 3, writer.data(), writer.size());
    EXPECT_EQ(run(context_, shifted.data(), 3, static_cast<Word>(shifted.size())), HR_OK);
    EXPECT_EQ(context()->renderState(d3dm::RS_ALPHA_REF), 0x01020304u);
}

}  // namespace
}  // namespace driver_test
