// Malformed command buffers and records: each answers its error, reads and
// writes nothing outside the buffers and resources (this test runs under
// AddressSanitizer in the sanitizer build), and leaves the context usable.
#include <cstring>
#include <functional>
#include <memory>

#include "DriverFixture.h"
#include "driver/D3dmDriver.h"
#include "driver/ObjectRegistry.h"
#include "driver/RenderContext.h"
#include "contracts/platform/gdi.h"

namespace driver_test {
namespace {

using namespace d3dm_runtime;

// Feeds the driver broken command buffers, handles, rectangles and creation records, and checks
// the result code each one gives back. The command buffer tests build records with a
// CommandBufferWriter and pass them to runExact; the table-driven and random tests then call
// expectUsable to prove that the same context still executes a good buffer. The last two tests use
// the entry calls for locking, destroying, running and creating instead. Cases within a test share
// one context, so state set by one buffer is still there for the next.
class DriverBadInputTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The surfaces differ only in the last argument: 1 gives one the backend holds, 0 a
        // CPU-only one. The out-of-range rectangles below depend on their 16 by 16 size, and the
        // lock offsets 48 and 49 on the vertex buffer's 48 bytes.
        target_ = createSurface(1, 16, 16, 2, 1);
        cpuSurface_ = createSurface(1, 16, 16, 2, 0);
        vb_ = createVertexBuffer(0x40, 48);
    }

    // Runs exactly the writer's bytes from a heap block of that size, so
    // any read past the end is caught by the sanitizer.
    HRESULT runExact(const CommandBufferWriter& writer) {
        const std::size_t size = writer.size();
        // The run gets its own copy, so rectangles that the driver clips in place change the copy
        // and not the writer's bytes. An empty writer still gets a real pointer, passed with
        // length 0, and skips the memcpy because its data pointer may be null.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
        if (size) std::memcpy(copy.get(), writer.bytes().data(), size);
        return run(context_, copy.get(), 0, static_cast<Word>(size));
    }

    // The context still interprets a good buffer.
    void expectUsable(const char* name) {
        CommandBufferWriter good;
        good.setRenderState(d3dm::RS_ALPHA_REF, 0x42);
        // The fill makes the check cover a resource lookup and a pixel write as well as a plain
        // state change.
        good.colorFill(0xFF010203, cpuSurface_, {0, 0, 1, 1});
        EXPECT_EQ(runExact(good), HR_OK) << name;
        EXPECT_EQ(d3dm::RenderContext::findLive(context_)->renderState(d3dm::RS_ALPHA_REF), 0x42u)
            << name;
    }

    Word target_ = 0, cpuSurface_ = 0, vb_ = 0;
};

TEST_F(DriverBadInputTest, MalformedCommandBuffers) {
    const Word notAResource = 0xDEADBEE0;
    struct Case {
        const char* name;
        std::function<void(CommandBufferWriter&)> write;
        HRESULT expected;
    };
    // A local copy lets a [=] lambda capture the handle by value; naming context_ there would
    // capture this instead.
    const Word context = context_;
    const Case cases[] = {
        {"header cut short",
         [](CommandBufferWriter& w) {
             // A header takes four bytes, so these two end the buffer inside it.
             w.byte(d3dm::CMD_SET_RENDER_STATE);
             w.byte(0);
         },
         E_FAIL},
        {"record past the end",
         [](CommandBufferWriter& w) {
             // A render state record is two words, an id and a value; the one promised here stops
             // after its id.
             w.header(d3dm::CMD_SET_RENDER_STATE, 1);
             w.word(d3dm::RS_ALPHA_REF);
         },
         E_FAIL},
        {"count beyond the records",
         [](CommandBufferWriter& w) {
             // Three records need 24 bytes, but only two records, 16 bytes, follow.
             w.header(d3dm::CMD_SET_RENDER_STATE, 3);
             w.words({d3dm::RS_ALPHA_REF, 1, d3dm::RS_ALPHA_REF, 2});
         },
         E_FAIL},
        {"present rectangle count too large",
         [this](CommandBufferWriter& w) {
             w.header(d3dm::CMD_PRESENT, 1);
             w.word(target_);
             // The last word counts the clip rectangles that should follow. At 16 bytes each, 1000
             // of them need 16000 bytes and the buffer has none.
             w.words({0, 0, 16, 16, 0, 0, 16, 16, 1000});
         },
         E_FAIL},
        {"present rectangle count overflowing",
         [this](CommandBufferWriter& w) {
             w.header(d3dm::CMD_PRESENT, 1);
             w.word(target_);
             // 0x10000000 rectangles of 16 bytes make 0x100000000 bytes, which wraps to 0 in 32
             // bits. A size check done in 32 bits would find nothing missing and accept the
             // record.
             w.words({0, 0, 16, 16, 0, 0, 16, 16, 0x10000000});
         },
         E_FAIL},
        {"present record cut before its count",
         [this](CommandBufferWriter& w) {
             w.header(d3dm::CMD_PRESENT, 1);
             // The fixed part of a present record is ten words: a handle, two rectangles of four
             // and the count. Only three are here, so the count itself lies past the end.
             w.words({target_, 0, 0});
         },
         E_FAIL},
        {"clear rectangle count too large",
         [](CommandBufferWriter& w) {
             w.header(d3dm::CMD_CLEAR, 1);
             // The fifth word is the rectangle count. Times 16 it wraps to 0xFFFFFFF0 in 32 bits,
             // which is -16 when read as signed.
             w.words({1, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF});
         },
         E_FAIL},
        {"opcode 22", [](CommandBufferWriter& w) { w.header(22, 1); }, E_FAIL},
        {"opcode 255", [](CommandBufferWriter& w) { w.header(255, 0); }, E_FAIL},
        {"light index 8", [](CommandBufferWriter& w) { w.lightEnable(8, true); }, E_FAIL},
        {"light set cut short",
         [](CommandBufferWriter& w) {
             w.header(d3dm::CMD_LIGHT, 1);
             w.words({0, 2, 0, 0});
         },
         E_FAIL},
        {"light set index 9",
         [](CommandBufferWriter& w) {
             // All 23 data words are supplied, so the index is what gets the record refused.
             const Word data[23] = {};
             w.lightSet(9, data, VALUE_FLOAT);
         },
         E_FAIL},
        {"reserved 14 selector 2", [](CommandBufferWriter& w) { w.reserved14(2); }, E_FAIL},
        {"reserved 14 long form cut short",
         [](CommandBufferWriter& w) {
             w.header(d3dm::CMD_RESERVED_14, 1);
             w.words({0, 1, 0, 0});
         },
         E_FAIL},
        {"render target not a resource",
         [=](CommandBufferWriter& w) { w.setRenderTarget(notAResource, 0); }, E_FAIL},
        {"render target is a context",
         [=](CommandBufferWriter& w) { w.setRenderTarget(context, 0); }, E_FAIL},
        {"render target is a buffer", [this](CommandBufferWriter& w) { w.setRenderTarget(vb_, 0); },
         E_FAIL},
        {"fill not a resource",
         [=](CommandBufferWriter& w) {
             // The rectangle would fit a real surface, which leaves the handle as the reason for
             // the failure. The cases that follow keep their other arguments valid in the same
             // way.
             w.colorFill(0, notAResource, {0, 0, 1, 1});
         },
         E_FAIL},
        {"copy not a resource",
         [=, this](CommandBufferWriter& w) {
             w.copyRect(notAResource, {0, 0, 1, 1}, cpuSurface_, 0, 0);
         },
         E_FAIL},
        {"stretch not a resource",
         [=, this](CommandBufferWriter& w) {
             // Here the destination is the bad handle, while the copy case above has a bad source.
             w.stretchRect(target_, {0, 0, 1, 1}, notAResource, {0, 0, 1, 1}, 0);
         },
         E_FAIL},
        {"stream source not a resource",
         [=](CommandBufferWriter& w) { w.setStreamSource(0, notAResource); }, E_FAIL},
        {"indices not a resource", [=](CommandBufferWriter& w) { w.setIndices(notAResource); },
         E_FAIL},
        {"texture not a resource",
         [=](CommandBufferWriter& w) { w.setTextureStageState(0, 0, notAResource); }, E_FAIL},
        {"present not a resource",
         [=](CommandBufferWriter& w) {
             w.present(notAResource, {0, 0, 1, 1}, {0, 0, 1, 1});
         },
         E_FAIL},
        {"fill outside the surface",
         [this](CommandBufferWriter& w) {
             // The right edge, 17, is one past the width of 16. Fills are refused when they reach
             // outside, not clipped as copies are.
             w.colorFill(0xFFFFFFFF, cpuSurface_, {8, 8, 17, 16});
         },
         E_FAIL},
        {"fill with negative corner",
         [this](CommandBufferWriter& w) {
             w.colorFill(0xFFFFFFFF, cpuSurface_, {-1, 0, 4, 4});
         },
         E_FAIL},
        {"fill with inverted rectangle",
         [this](CommandBufferWriter& w) {
             w.colorFill(0xFFFFFFFF, target_, {4, 4, 2, 2});
         },
         E_FAIL},
        {"stretch source outside",
         [this](CommandBufferWriter& w) {
             w.stretchRect(target_, {0, 0, 32, 32}, cpuSurface_, {0, 0, 16, 16}, 0);
         },
         E_FAIL},
        {"stretch destination outside",
         [this](CommandBufferWriter& w) {
             w.stretchRect(cpuSurface_, {0, 0, 16, 16}, target_, {8, 8, 24, 24}, 2);
         },
         E_FAIL},
        {"stretch of zero size",
         [this](CommandBufferWriter& w) {
             // Left and right are both 3, so the source has no width although its height is 5.
             w.stretchRect(cpuSurface_, {3, 3, 3, 8}, target_, {0, 0, 4, 4}, 0);
         },
         E_FAIL},
        {"render state id 50", [](CommandBufferWriter& w) { w.setRenderState(50, 0); }, E_FAIL},
        {"stage 4", [](CommandBufferWriter& w) { w.setTextureStageState(4, 1, 1); }, E_FAIL},
        // Copies clip their rectangles: far outside copies nothing and succeeds.
        {"copy far outside",
         [this](CommandBufferWriter& w) {
             w.copyRect(cpuSurface_, {-100, -100, 100, 100}, target_, 1000, -1000);
         },
         HR_OK},
    };
    for (const Case& c : cases) {
        CommandBufferWriter writer;
        c.write(writer);
        EXPECT_EQ(runExact(writer), c.expected) << c.name;
        expectUsable(c.name);
    }
}

// Random command buffers: headers of every opcode with random counts and
// records of random words, some of them live handles. Whatever they hold,
// the interpreter reads and writes nothing outside the buffer and the
// resources (checked by the sanitizer build) and the context stays usable.
TEST_F(DriverBadInputTest, RandomBuffersStayInBounds) {
    const Word texture = createTexture(8, 8, 2, 1)[0];
    const Word back = createSurface(5, 32, 32, 2, 1);
    const Word handles[] = {target_, cpuSurface_, vb_, texture, back, context_, 0, 0xDEADBEE0};
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing run can be repeated. The
    // shift drops the low bits, which repeat with short periods, and leaves 24-bit results.
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 20000; ++round) {
        CommandBufferWriter writer;
        const int commands = 1 + next() % 4;
        for (int c = 0; c < commands; ++c) {
            // Opcodes run from 0 to 23, which takes in 22, refused in the table above. Counts run
            // from 0 to 2, so empty commands occur too.
            writer.header(static_cast<std::uint8_t>(next() % 24),
                          static_cast<std::uint16_t>(next() % 3));
            // The number of words is drawn independently of the count, so records come out too
            // short, exact or too long.
            const int words = next() % 24;
            for (int w = 0; w < words; ++w) {
                switch (next() % 4) {
                    case 0: writer.word(handles[next() % 8]); break;
                    case 1: writer.word(next() % 40); break;
                    case 2:
                        // Gives -20 to 59, coordinates on both sides of the surfaces' edges. The
                        // cast to signed comes before the subtraction so that it yields a true
                        // negative number.
                        writer.word(static_cast<Word>(static_cast<std::int32_t>(next() % 80) - 20));
                        break;
                    // One draw has only 24 bits; the second fills the top eight.
                    default: writer.word(next() | next() << 24); break;
                }
            }
        }
        // Cut some buffers in the middle of a record.
        CommandBufferWriter cut;
        // About half the buffers lose between 0 and all of their bytes. The modulus of size plus
        // one allows a complete cut, and the amount removed can't exceed the size, so the
        // subtraction doesn't wrap.
        const std::size_t keep = writer.size() - (next() % 2 ? next() % (writer.size() + 1) : 0);
        for (std::size_t i = 0; i < keep; ++i) cut.byte(writer.bytes()[i]);
        // The result is ignored because a random buffer may rightly succeed or fail.
        runExact(cut);
    }
    // Leave no scene open, then check the context still works.
    CommandBufferWriter end;
    end.endScene();
    EXPECT_EQ(runExact(end), HR_OK);
    expectUsable("after random buffers");
}

TEST_F(DriverBadInputTest, OverrunningRecordsLeaveEarlierRecordsInEffect) {
    CommandBufferWriter writer;
    writer.header(d3dm::CMD_SET_RENDER_STATE, 3);
    // Five words hold two whole records and the id of a third. The run fails at the third, but the
    // first two have already been applied and are not rolled back.
    writer.words({d3dm::RS_ALPHA_REF, 1, d3dm::RS_TEXTURE_FACTOR, 2, d3dm::RS_ALPHA_REF});
    EXPECT_EQ(runExact(writer), E_FAIL);
    const d3dm::RenderContext* context = d3dm::RenderContext::findLive(context_);
    EXPECT_EQ(context->renderState(d3dm::RS_ALPHA_REF), 1u);
    EXPECT_EQ(context->renderState(d3dm::RS_TEXTURE_FACTOR), 2u);
}

TEST_F(DriverBadInputTest, EntryRecordsWithBadHandlesAndRanges) {
    // Handles that name no resource (forged handles of both builds' forms
    // are covered by ObjectRegistryTest).
    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    EXPECT_EQ(lock(0xDEADBEE0, {0, 0, 1, 1}, pitch, bits), E_FAIL);
    EXPECT_EQ(lock(context_, {0, 0, 1, 1}, pitch, bits), E_FAIL);
    EXPECT_EQ(unlock(0xDEADBEE0), E_FAIL);

    // Rectangles and offsets outside the resource.
    const Word texture = createTexture(8, 8, 2, 1)[0];
    const Word ib = createIndexBuffer(27, 12);
    // For surfaces and textures the rectangle is an area; for buffers its first field is a byte
    // offset. So 49 is one past the end of the 48-byte vertex buffer, and {0, 5, 4, 4} is
    // inverted, with its top below its bottom.
    const struct {
        Word handle;
        RuntimeRect rect;
    } ranges[] = {
        {target_, {0, 0, 17, 16}}, {target_, {-1, 0, 1, 1}}, {target_, {0, 5, 4, 4}},
        {texture, {0, 0, 8, 9}},   {vb_, {49, 0, 0, 0}},     {ib, {-1, 0, 0, 0}},
    };
    for (const auto& r : ranges) {
        // Cleared each round so that a pointer stored by a refused lock would show.
        bits = nullptr;
        EXPECT_EQ(lock(r.handle, r.rect, pitch, bits), d3dm::HR_INVALID_CALL);
        EXPECT_EQ(bits, nullptr);
        EXPECT_EQ(unlock(r.handle), d3dm::HR_INVALID_CALL) << "nothing was locked";
    }
    // A buffer offset equal to the size locks an empty range.
    EXPECT_EQ(lock(vb_, {48, 0, 0, 0}, pitch, bits), HR_OK);
    EXPECT_EQ(unlock(vb_), HR_OK);

    // A destroyed handle is no longer accepted.
    const Word doomed = createVertexBuffer(0x40, 16);
    EXPECT_EQ(destroyResource(doomed), HR_OK);
    EXPECT_EQ(destroyResource(doomed), E_FAIL);
    EXPECT_EQ(lock(doomed, {0, 0, 0, 0}, pitch, bits), E_FAIL);

    // Contexts: unknown handles in every entry that takes one.
    EXPECT_EQ(destroyContext(0xDEADBEE0), E_FAIL);
    // A live handle of the wrong kind is refused just like an unknown one.
    EXPECT_EQ(destroyContext(target_), E_FAIL);
    CommandBufferWriter writer;
    writer.setRenderState(d3dm::RS_ALPHA_REF, 1);
    EXPECT_EQ(run(target_, writer.data(), 0, writer.size()), E_FAIL);
    // A null buffer with a length that is not zero must be refused before it is read.
    EXPECT_EQ(run(context_, nullptr, 0, 8), E_FAIL);
    QueryVertexStreamArgs query;
    query.context = 0xDEADBEE0;
    // This entry reports through the result field of its record.
    table_.call(SLOT_QUERY_VERTEX_STREAM, &query);
    EXPECT_EQ(query.result, E_FAIL);
}

TEST_F(DriverBadInputTest, CreateResourceRecordsThatAreRefused) {
    // Taken before the attempts, so the comparison at the end shows whether a refused creation
    // left an object registered.
    const unsigned live = d3dm::ObjectRegistry::liveCount();
    struct Case {
        const char* name;
        CreateResourceArgs args;
        HRESULT expected;
    };
    auto make = [this](Word type, Word format, Word width, Word height, Word size, Word fvf) {
        CreateResourceArgs args;
        args.type = type;
        args.format = format;
        args.width = width;
        args.height = height;
        args.size = size;
        args.fvf = fvf;
        args.usage = 1;
        args.context = context_;
        // Starts as a nonzero value, so finding 0 afterwards proves that the driver cleared the
        // handle on failure.
        args.handle = 0x99;
        return args;
    };
    // Not const, because the driver writes into each record. The oversized surface has 65536 times
    // 65536 pixels, 2 to the power 32, a product that wraps to 0 in 32 bits; it must answer out of
    // memory instead of getting a tiny allocation.
    Case cases[] = {
        {"type 0", make(0, 2, 8, 8, 0, 0), E_FAIL},
        {"type 8", make(8, 2, 8, 8, 0, 0), E_FAIL},
        {"zero width surface", make(1, 2, 0, 8, 0, 0), E_FAIL},
        {"zero height back buffer", make(5, 2, 8, 0, 0, 0), E_FAIL},
        {"surface too large", make(1, 2, 65536, 65536, 0, 0), E_OUTOFMEMORY},
        {"zero size vertex buffer", make(6, 0, 0, 0, 0, 0x40), E_FAIL},
        {"invalid vertex format", make(6, 0, 0, 0, 64, 0x800), E_FAIL},
        {"zero size index buffer", make(7, 27, 0, 0, 0, 0), E_FAIL},
        {"unknown context", make(6, 0, 0, 0, 64, 0x40), E_FAIL},
        {"texture level count 0", make(3, 2, 8, 8, 0, 0), E_FAIL},
    };
    // Index 8 is the "unknown context" row, so inserting a row before it means changing this
    // number. Its other fields are valid, leaving the context as the cause.
    cases[8].args.context = 0xDEADBEE0;
    for (Case& c : cases) {
        EXPECT_EQ(createResource(c.args), c.expected) << c.name;
        EXPECT_EQ(c.args.handle, 0u) << c.name;
    }
    EXPECT_EQ(d3dm::ObjectRegistry::liveCount(), live);
}

}  // namespace
}  // namespace driver_test
