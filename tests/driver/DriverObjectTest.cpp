// Attach and detach, D3DM_Initialize, the adapter description, the object
// registry and the entries that answer about contexts and resources.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <unistd.h>

#include "DriverFixture.h"
#include "compiler_stub.h"
#include "driver/D3dmDriver.h"
#include "driver/DriverEntry.h"
#include "driver/ObjectRegistry.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"

using namespace zel;

namespace driver_test {
namespace {

using namespace d3dm_runtime;

class DriverAttachTest : public DriverTest {
protected:
    // The base SetUp runs after this constructor and so skips the context. The traces then hold
    // only what the attach itself did.
    DriverAttachTest() { createDefaultContext_ = false; }
};

TEST_F(DriverAttachTest, OpensTheGpuInOrderAndClosesItAtDetach) {
    // These lines come from the attach in SetUp, which cleared the traces just before it.
    const auto lines = host::trace("pxl").lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("pxl_library_open"), std::string::npos);
    EXPECT_NE(lines[1].find("pxl_device_getcount"), std::string::npos);
    EXPECT_NE(lines[2].find("pxl_device_open"), std::string::npos);
    EXPECT_EQ(host::pxlOpenDevices(), 1);
    // Dropping the attach lines leaves only what detach does in the second trace.
    host::clearTraces();
    detach();
    const auto after = host::trace("pxl").lines();
    ASSERT_GE(after.size(), 2u);
    // The device has to be closed before the library it belongs to, so the last two lines are
    // checked in that order.
    EXPECT_NE(after[after.size() - 2].find("pxl_device_close"), std::string::npos);
    EXPECT_NE(after.back().find("pxl_library_close"), std::string::npos);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    EXPECT_EQ(d3dm::currentDriver(), nullptr);
}

TEST_F(DriverAttachTest, PanelBit31OpensTheDeviceInMode1) {
    // The setting is read while attaching, so the driver attached by SetUp must go first. Clearing
    // the trace then leaves a single open call to look at.
    detach();
    host::clearTraces();
    host::panelSettings().words[0] = PANEL0_DEVICE_OPEN_MODE;
    ASSERT_TRUE(attach());
    const auto opens = host::trace("pxl").linesStartingWith("pxl_device_open");
    ASSERT_EQ(opens.size(), 1u);
    // rfind with position 0 tests for a prefix. The space at its end makes the second argument
    // exactly 1, so that 10 would not pass.
    EXPECT_EQ(opens[0].rfind("pxl_device_open 1 1 ", 0), 0u) << opens[0];
}

TEST_F(DriverAttachTest, NoDeviceFailsTheAttachAndLeavesTheLibraryOpen) {
    detach();
    // With no device to open, the attach must fail and also undo its earlier steps: no current
    // driver is left and the registry holds no slots.
    host::setPxlDeviceCount(0);
    EXPECT_FALSE(attach());
    // Without a device handle detach never closes the GPU system layer.
    EXPECT_EQ(host::pxlOpenDevices(), 0);
    EXPECT_EQ(d3dm::currentDriver(), nullptr);
    EXPECT_EQ(d3dm::ObjectRegistry::capacity(), 0u);
    // The refused attach left attached_ false, so TearDown sends no detach; the changed device
    // count is put back here.
    host::resetPxl();
}

TEST_F(DriverAttachTest, InitializeFillsElevenEntriesAndRefusesANullTable) {
    // The table has one element more than the driver may fill. Its marker value must survive,
    // which shows that D3DM_Initialize stops after the last entry.
    EntryFn entries[DRIVER_ENTRY_COUNT + 1] = {};
    entries[DRIVER_ENTRY_COUNT] = reinterpret_cast<EntryFn>(0x1234);
    EXPECT_EQ(D3DM_Initialize(entries), 1u);
    for (unsigned i = 0; i < DRIVER_ENTRY_COUNT; ++i) EXPECT_NE(entries[i], nullptr) << i;
    EXPECT_EQ(entries[DRIVER_ENTRY_COUNT], reinterpret_cast<EntryFn>(0x1234))
        << "wrote past the table";
    EXPECT_EQ(entries[SLOT_PROCESS_COMMAND_BUFFER], &d3dm::entryProcessCommandBuffer);
    // A second call answers the same way.
    EXPECT_EQ(D3DM_Initialize(entries), 1u);
    EXPECT_EQ(D3DM_Initialize(nullptr), 0u);
}

TEST_F(DriverAttachTest, CompilerInstanceIsCreatedWithTheHostDescriptor) {
    EXPECT_EQ(compiler_stub::createCount(), 1u);
    EXPECT_EQ(compiler_stub::liveInstances(), 1u);
    const CompilerHostDesc desc = compiler_stub::lastDescriptor();
    EXPECT_EQ(desc.callerWord0, -1);
    EXPECT_EQ(desc.targetId, COMPILER_TARGET_VARROW);
    EXPECT_EQ(desc.instructionLimit, 0u);
    EXPECT_EQ(desc.secondaryInstructionLimit, 0u);
    EXPECT_EQ(desc.unused[5], 2u);
    // The descriptor hands the driver's own host object to the compiler as user data, and the
    // callbacks below are called with it as the compiler would.
    EXPECT_EQ(desc.userData, &d3dm::currentDriver()->compilerHost());
    EXPECT_NE(desc.fileOpen, nullptr);
    EXPECT_NE(desc.allocInto, nullptr);
    // The allocation callback zero-fills through the counting allocator.
    const unsigned before = host::osAllocStats().liveBlocks;
    // The last of the 64 bytes is read to show that zero-filling reaches the end of the block.
    auto* block = static_cast<std::uint8_t*>(desc.allocate(desc.userData, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[63], 0);
    EXPECT_EQ(host::osAllocStats().liveBlocks, before + 1);
    EXPECT_EQ(desc.free(desc.userData, block), 0);
    // Starting from 7 makes sure the 0 checked below was written by the query and wasn't there
    // before.
    std::uint32_t out = 7;
    EXPECT_EQ(desc.query(desc.userData, 5, &out), 0);
    EXPECT_EQ(out, 0u);
    // The file callbacks work over the C library's streams...
    const std::string path = ::testing::TempDir() + "d3dm_host_file-" + std::to_string(getpid());
    void* stream = desc.fileOpen(desc.userData, path.c_str(), HOST_FILE_WRITE);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(desc.fileWrite(desc.userData, stream, "zel", 3), 3u);
    // The close callback answers 1 for success and 0 for a null stream, unlike free and query
    // above, where 0 is the normal answer.
    EXPECT_EQ(desc.fileClose(desc.userData, stream), 1);
    stream = desc.fileOpen(desc.userData, path.c_str(), HOST_FILE_READ);
    ASSERT_NE(stream, nullptr);
    // The array is zeroed and one byte longer than the read, so the 3 bytes stay a terminated
    // string.
    char text[4] = {};
    EXPECT_EQ(desc.fileRead(desc.userData, stream, text, 3), 3u);
    EXPECT_STREQ(text, "zel");
    EXPECT_EQ(desc.fileClose(desc.userData, stream), 1);
    std::remove(path.c_str());
    // ...and refuse bad arguments.
    EXPECT_EQ(desc.fileOpen(desc.userData, "/tmp/never", 9), nullptr);
    EXPECT_EQ(desc.fileClose(desc.userData, nullptr), 0);
    EXPECT_EQ(desc.fileWrite(desc.userData, nullptr, "x", 1), 0u);
    EXPECT_EQ(desc.fileRead(desc.userData, nullptr, &out, 4), 0u);
    detach();
    EXPECT_EQ(compiler_stub::liveInstances(), 0u);
}

// Contexts the runtime never destroyed go with the module instead of
// outliving the driver and the device.
TEST_F(DriverAttachTest, DetachDeletesContextsTheRuntimeForgot) {
    Word first = 0, second = 0;
    ASSERT_EQ(createContext(first), HR_OK);
    ASSERT_EQ(createContext(second), HR_OK);
    CreateResourceArgs vb;
    vb.type = 6;
    vb.fvf = 0x40;
    vb.size = 48;
    vb.context = second;
    ASSERT_EQ(createResource(vb), HR_OK);
    // This releases only the runtime's reference. The vertex buffer still holds one, so detach
    // meets two kinds of leftover: a context never destroyed and one kept alive by its resource.
    ASSERT_EQ(destroyContext(second), HR_OK);  // alive for its buffer
    detach();
    EXPECT_EQ(d3dm::RenderContext::firstLive(), nullptr);
    EXPECT_EQ(host::dvLiveObjects(), 0);
    const auto dv = host::trace("dv").lines();
    ASSERT_FALSE(dv.empty());
    // The last backend call must destroy a context, which means that the buffer's backend objects
    // went before it.
    EXPECT_EQ(dv.back().rfind("dv_context_destroy", 0), 0u);
}

TEST_F(DriverAttachTest, RefusedCompilerFailsTheAttach) {
    detach();
    // The failure is armed after the detach, so it hits the first compiler creation of the next
    // attach and not the one SetUp caused.
    host::failNth("compilerCreate", 1);
    EXPECT_FALSE(attach());
    // The earlier detach had closed the device, so an open one here could only come from the
    // refused attach.
    EXPECT_EQ(host::pxlOpenDevices(), 0);
}

// Entry points used outside an attach answer E_FAIL in their record.
TEST_F(DriverAttachTest, EntriesAfterDetachAnswerFailure) {
    detach();
    CreateContextArgs args;
    args.context = 0x77;
    // The table filled by SetUp still points at the entries. The call itself answers 1, the
    // failure is in the record, and the preset 0x77 shows that the handle is overwritten with 0.
    EXPECT_EQ(table_.call(SLOT_CREATE_CONTEXT, &args), 1u);
    EXPECT_EQ(args.result, E_FAIL);
    EXPECT_EQ(args.context, 0u);
}

using DriverInfoTest = DriverTest;

TEST_F(DriverInfoTest, ReportsIdentifierCapabilitiesModesAndFormats) {
    // The sizes are exact: 39 capability words make 156 bytes, 4 modes of 4 words make 64, and 11
    // formats of 3 words make 132. The 0xCC filling exposes a byte the driver forgot to write.
    std::vector<std::uint8_t> id(2088, 0xCC), caps(156, 0xCC), modes(64, 0xCC), formats(132, 0xCC);
    Word extra1 = 0xCCCCCCCC, extra2 = 0xCCCCCCCC;
    GetDriverInfoArgs args;
    args.adapterIdDest = id.data();
    args.capsDest = caps.data();
    args.modeListDest = modes.data();
    args.formatListDest = formats.data();
    args.extraList1Dest = &extra1;
    args.extraList2Dest = &extra2;
    // A value other than 0, so that the 0 expected below has to come from the driver.
    args.result = 99;
    EXPECT_EQ(table_.call(SLOT_GET_DRIVER_INFO, &args), 1u);
    EXPECT_EQ(args.result, 0);
    EXPECT_EQ(args.modeCount, 4u);
    EXPECT_EQ(args.currentMode, 0u);
    EXPECT_EQ(args.formatCount, 11u);
    EXPECT_EQ(args.extraList1Count, 1u);
    EXPECT_EQ(args.extraList2Count, 1u);
    EXPECT_EQ(args.blobSize, 0u);
    EXPECT_EQ(extra1, 0u);
    EXPECT_EQ(extra2, 0u);

    const char16_t name[] = u"VARROW_D3DM";
    // sizeof counts the terminator too: 11 characters and the final zero make 24 bytes. Byte 24 is
    // checked next and must be 0 instead of 0xCC, so the rest of the field is cleared as well.
    EXPECT_EQ(std::memcmp(id.data(), name, sizeof name), 0);
    EXPECT_EQ(id[sizeof name], 0);
    EXPECT_EQ(id[1022], 0);
    const char16_t description[] = u"Norvik Varrow D3D Mobile Driver";
    EXPECT_EQ(std::memcmp(id.data() + 1024, description, sizeof description), 0);
    Word version[2];
    // The buffer is an array of bytes, so its words are copied out instead of read through a cast
    // pointer.
    std::memcpy(version, id.data() + 2048, 8);
    EXPECT_EQ(version[0], 0x10000u);
    EXPECT_EQ(version[1], 0u);
    const std::uint8_t guid[16] = {0xC8, 0xEB, 0x45, 0x62, 0xB8, 0x5B, 0x87, 0x44,
                                   0xBB, 0xBE, 0xB3, 0xBE, 0xB8, 0xC2, 0xE2, 0xDD};
    // The identifier takes the last 16 bytes of the record: 2072 + 16 = 2088, the size of the
    // buffer.
    EXPECT_EQ(std::memcmp(id.data() + 2072, guid, 16), 0);

    Word capWords[39];
    std::memcpy(capWords, caps.data(), sizeof capWords);
    // The capability record is compared word by word, so a failure names the index that changed.
    // Negative limits are stored in two's complement: Word(-2048) is 0xFFFFF800.
    const Word expectedCaps[39] = {0,           0,          0x80000001, 0x1009080C, 0x00042FEA,
                                   111,         0x013B6187, 255,        2047,       2047,
                                   31,          255,        0x00084208, 0x00004607, 0x07030700,
                                   0x03000300,  23,         13,         1024,       1024,
                                   128,         1024,       16,         0xFFFF,     Word(-2048),
                                   Word(-2048), 2048,       2048,       0,          255,
                                   255,         0x03807FFE, 4,          4,          59,
                                   8,           0x8000,     0xFFFF,     0};
    for (int i = 0; i < 39; ++i) EXPECT_EQ(capWords[i], expectedCaps[i]) << "capability word " << i;

    Word modeWords[16];
    std::memcpy(modeWords, modes.data(), sizeof modeWords);
    // The four modes share the screen's size and a zero third word; they differ only in the
    // format, and its order counts.
    const Word expectedFormats[4] = {2, 7, 6, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(modeWords[4 * i], static_cast<Word>(host::screenWidth()));
        EXPECT_EQ(modeWords[4 * i + 1], static_cast<Word>(host::screenHeight()));
        EXPECT_EQ(modeWords[4 * i + 2], 0u);
        EXPECT_EQ(modeWords[4 * i + 3], expectedFormats[i]);
    }
    Word formatWords[33];
    std::memcpy(formatWords, formats.data(), sizeof formatWords);
    // Read this in groups of three, which the line breaks do not follow: (4, 50, 1), (7, 50, 1)
    // and so on up to (25, 4, 0). Formats 2, 4, 6 and 7 appear in two entries each, so the order
    // of the list matters to a lookup that takes the last match.
    const Word expected[33] = {4, 50, 1,  7, 50, 1,  6, 50, 1, 2, 50, 1, 7, 10, 9, 4, 10,
                               9, 6,  10, 9, 2,  10, 9, 24, 4, 0, 23, 4, 0, 25, 4, 0};
    for (int i = 0; i < 33; ++i) EXPECT_EQ(formatWords[i], expected[i]) << i;
}

TEST_F(DriverInfoTest, CountsAreWrittenWithoutDestinations) {
    GetDriverInfoArgs args;
    // No destination is set, yet the counts are filled in. A caller can therefore ask for them
    // first and provide buffers afterwards.
    table_.call(SLOT_GET_DRIVER_INFO, &args);
    EXPECT_EQ(args.modeCount, 4u);
    EXPECT_EQ(args.formatCount, 11u);
    EXPECT_EQ(args.currentMode, 0u);
    EXPECT_EQ(args.extraList1Count, 1u);
    EXPECT_EQ(args.result, 0);
}

TEST_F(DriverInfoTest, FormatSupportFollowsTheLastMatchingEntry) {
    const d3dm::D3dmDriver* driver = d3dm::currentDriver();
    EXPECT_TRUE(driver->isFormatSupported(2, 9, 1));
    EXPECT_TRUE(driver->isFormatSupported(24, 0, 2));
    EXPECT_FALSE(driver->isFormatSupported(24, 1, 2));
    EXPECT_FALSE(driver->isFormatSupported(24, 8, 2));
    // Format 3 isn't in the list, so it is refused for each of the types 1 to 7.
    for (Word type = 1; type <= 7; ++type) EXPECT_FALSE(driver->isFormatSupported(3, 0, type));
    // Types 32 and 0xFFFFFFFF lie beyond the bits of a 32-bit word. They must answer false instead
    // of matching by accident.
    EXPECT_FALSE(driver->isFormatSupported(2, 0, 32));
    EXPECT_FALSE(driver->isFormatSupported(2, 0, 0xFFFFFFFFu));
}

using PrimarySurfaceTest = DriverTest;

TEST_F(PrimarySurfaceTest, TypeFourAnswersThePrimaryWithoutCreatingIt) {
    // The count is taken before the request so that the check below can show no object was added.
    const unsigned live = d3dm::ObjectRegistry::liveCount();
    CreateResourceArgs args;
    args.type = 4;
    ASSERT_EQ(createResource(args), HR_OK);
    ASSERT_NE(args.handle, 0u);
    // The handle leads to the driver's own primary surface, not to a new object that describes the
    // screen.
    EXPECT_EQ(d3dm::D3dmDriver::findResource(args.handle), d3dm::currentDriver()->primarySurface());
    EXPECT_EQ(args.format, 2u);
    EXPECT_EQ(args.width, static_cast<Word>(host::screenWidth()));
    EXPECT_EQ(args.height, static_cast<Word>(host::screenHeight()));
    // Four bytes per pixel and no padding at the end of a row.
    EXPECT_EQ(args.size, args.width * args.height * 4);
    EXPECT_EQ(args.placement, 0u);
    EXPECT_EQ(d3dm::ObjectRegistry::liveCount(), live);
    // Destroying it through the entry is ignored and answers 0.
    EXPECT_EQ(destroyResource(args.handle), HR_OK);
    // The handle must still work, because the surface belongs to the driver and the runtime can't
    // delete it.
    EXPECT_EQ(d3dm::D3dmDriver::findResource(args.handle), d3dm::currentDriver()->primarySurface());
}

TEST_F(PrimarySurfaceTest, LockReadsTheScreenRectangle) {
    host::setScreenPixel(5, 6, 0x00123456);
    host::setScreenPixel(6, 6, 0x00ABCDEF);
    CreateResourceArgs args;
    args.type = 4;
    ASSERT_EQ(createResource(args), HR_OK);
    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    // The rectangle covers x from 4 up to 8 and the single row y = 6, which contains both pixels
    // set above.
    ASSERT_EQ(lock(args.handle, {4, 6, 8, 7}, pitch, bits), HR_OK);
    // The pitch is that of a full screen row, although the locked rectangle is just 4 pixels wide.
    EXPECT_EQ(pitch, static_cast<Word>(host::screenWidth() * 4));
    Word pixel[2];
    // The address points at the rectangle's corner (4, 6), so pixel (5, 6) lies 4 bytes further
    // and (6, 6) 8 bytes further.
    std::memcpy(pixel, bits + 4, 8);
    // The top byte is masked off because only the three colour bytes are compared.
    EXPECT_EQ(pixel[0] & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(pixel[1] & 0xFFFFFF, 0xABCDEFu);
    EXPECT_EQ(unlock(args.handle), HR_OK);
    // The lock may use a device context and a bitmap to read the screen; after the unlock neither
    // may be left.
    EXPECT_EQ(host::liveDeviceContexts(), 0);
    EXPECT_EQ(host::liveBitmaps(), 0);
}

using DriverEntryTest = DriverTest;

TEST_F(DriverEntryTest, UnsupportedAndResourceQueries) {
    UnsupportedArgs unsupported;
    // An unsupported entry still answers 1 from the call and puts its error code into the record.
    EXPECT_EQ(table_.call(SLOT_UNSUPPORTED, &unsupported), 1u);
    EXPECT_EQ(unsupported.result, d3dm::HR_UNSUPPORTED);

    CreateResourceArgs vb;
    vb.type = 6;
    vb.fvf = 0x40;
    vb.size = 64;
    vb.placement = 2;
    vb.context = context_;
    ASSERT_EQ(createResource(vb), HR_OK);
    EXPECT_EQ(vb.placement, 2u);
    const Word surface = createSurface(1, 8, 8, 2, 1);

    struct Case {
        Word kind;
        Word handle;
        HRESULT expected;
    };
    // Kind 0 succeeds even with handle 0. Kinds 1 and 2 accept the vertex buffer and refuse the
    // surface, kind 3 is unsupported whatever valid handle comes with it, and a handle that names
    // nothing gives E_FAIL.
    const Case cases[] = {
        {0, 0, HR_OK},
        {1, vb.handle, HR_OK},
        {2, vb.handle, HR_OK},
        {1, surface, d3dm::HR_INVALID_CALL},
        {2, surface, d3dm::HR_INVALID_CALL},
        {3, vb.handle, d3dm::HR_UNSUPPORTED},
        {1, 0xDEADBEE0, E_FAIL},
    };
    for (const Case& c : cases) {
        QueryResourceArgs query;
        query.kind = c.kind;
        query.handle = c.handle;
        EXPECT_EQ(table_.call(SLOT_QUERY_RESOURCE, &query), 1u);
        EXPECT_EQ(query.result, c.expected) << "kind " << c.kind;
    }
}

TEST_F(DriverEntryTest, VertexStreamQueryFollowsTheBinding) {
    QueryVertexStreamArgs query;
    query.context = context_;
    // The preset 7 shows that the entry writes 0 when no stream is bound, besides answering an
    // error.
    query.bound = 7;
    table_.call(SLOT_QUERY_VERTEX_STREAM, &query);
    EXPECT_EQ(query.bound, 0u);
    EXPECT_EQ(query.result, d3dm::HR_INVALID_CALL);

    const Word vb = createVertexBuffer(0x40, 48);
    CommandBufferWriter writer;
    writer.setStreamSource(0, vb);
    ASSERT_EQ(run(writer), HR_OK);
    // The same record is sent again, so both the 0 and the error of the first call must be
    // replaced.
    table_.call(SLOT_QUERY_VERTEX_STREAM, &query);
    EXPECT_EQ(query.bound, 1u);
    EXPECT_EQ(query.result, HR_OK);
}

TEST_F(DriverEntryTest, ContextLivesUntilItsLastResourceIsDestroyed) {
    const Word vb = createVertexBuffer(0x40, 48);
    d3dm::RenderContext* context = d3dm::RenderContext::findLive(context_);
    ASSERT_NE(context, nullptr);
    // One reference belongs to the runtime and one to the vertex buffer.
    EXPECT_EQ(context->refCount(), 2u);
    EXPECT_EQ(destroyContext(context_), HR_OK);
    // With the buffer alive the handle still finds the same context, even though the runtime has
    // given it up.
    EXPECT_EQ(d3dm::RenderContext::findLive(context_), context);
    // A second destroy must not take the resource's reference.
    EXPECT_EQ(destroyContext(context_), E_FAIL);
    EXPECT_EQ(context->refCount(), 1u);
    const auto destroys = dvLines("dv_context_destroy").size();
    // Dropping the last reference deletes the context, so exactly one more destroy call appears in
    // the backend trace.
    EXPECT_EQ(destroyResource(vb), HR_OK);
    EXPECT_EQ(d3dm::RenderContext::findLive(context_), nullptr);
    EXPECT_EQ(dvLines("dv_context_destroy").size(), destroys + 1);
    // The context is gone, so TearDown must not try to destroy it again.
    context_ = 0;
}

TEST_F(DriverEntryTest, ContextInitPutsTheBackendDefaultsInOrder) {
    // Removes the calls made for the fixture's own context, so the trace holds the creation of the
    // second one only.
    host::clearTraces();
    Word second = 0;
    ASSERT_EQ(createContext(second), HR_OK);
    std::vector<std::string> calls;
    for (const std::string& line : host::trace("dv").lines())
        calls.push_back(line.substr(0, line.find(' ')));
    // The program managers, pixel first, read their constant capacities
    // (and compile their pre-built programs) before the backend program is
    // allocated.
    const std::vector<std::string> expected = {"dv_context_create",
                                               "dv_gpushader_supportedvalues",
                                               "dv_gpushader_supportedvalues",
                                               "dv_gpuprogram_alloc",
                                               "dv_state_enables",
                                               "dv_state_enables",
                                               "dv_state_enables",
                                               "dv_sample_coverage",
                                               "dv_line_width",
                                               "dv_point_size",
                                               "dv_rop",
                                               "dv_pixel_center",
                                               "dv_round_mode",
                                               "dv_clip_mode",
                                               "dv_provoking_mode",
                                               "dv_state_enables",
                                               "dv_rop"};
    EXPECT_EQ(calls, expected);
    // dvCalls drops the first argument, which here is the kind and not a handle, and leaves the
    // result. The kinds are checked separately below.
    EXPECT_EQ(dvCalls("dv_gpushader_supportedvalues"), (std::vector<std::string>{"-> 0", "-> 0"}));
    const auto kinds = dvLines("dv_gpushader_supportedvalues");
    ASSERT_EQ(kinds.size(), 2u);
    // Kind 5 must come before kind 4, which fixes the order in which the two program managers
    // start.
    EXPECT_EQ(kinds[0].rfind("dv_gpushader_supportedvalues 5 ", 0), 0u);
    EXPECT_EQ(kinds[1].rfind("dv_gpushader_supportedvalues 4 ", 0), 0u);
    EXPECT_EQ(destroyContext(second), HR_OK);
}

TEST_F(DriverEntryTest, FailedContextInitReturnsNoHandleAndLeavesNoReference) {
    // The two points fail at different depths. At the first nothing exists yet; at the second the
    // backend context has already been made and must be taken back.
    for (const char* point : {"dv_context_create", "dv_gpuprogram_alloc"}) {
        host::failNth(point, 1);
        // A preset value shows that the handle is set to 0 on failure and not merely left alone.
        Word context = 0x55;
        EXPECT_EQ(createContext(context), E_FAIL) << point;
        EXPECT_EQ(context, 0u);
    }
    // A half-built context left in the live list would appear here as the second element. Leaked
    // backend objects would show up in TearDown.
    EXPECT_EQ(d3dm::RenderContext::firstLive()->nextLive(), nullptr)
        << "only the fixture's context is live";
}

class ObjectRegistryTest : public DriverTest {};

TEST_F(ObjectRegistryTest, GrowsPastThirtyAndLowersUsedCountOnRemoval) {
    const Word used = d3dm::ObjectRegistry::usedCount();
    EXPECT_EQ(d3dm::ObjectRegistry::capacity(), 30u);
    std::vector<Word> buffers;
    while (d3dm::ObjectRegistry::liveCount() < 31) buffers.push_back(createVertexBuffer(0x40, 16));
    // The 31st object doesn't fit into 30 slots, and the capacity doubles.
    EXPECT_EQ(d3dm::ObjectRegistry::capacity(), 60u);
    EXPECT_EQ(d3dm::ObjectRegistry::usedCount(), 31u);
    // Free a run below the top, then the top: usedCount drops past the run.
    for (std::size_t i = buffers.size() - 4; i < buffers.size() - 1; ++i)
        EXPECT_EQ(destroyResource(buffers[i]), HR_OK);
    // Three slots below the top are free now, but the used count follows the highest slot in use,
    // which is still taken.
    EXPECT_EQ(d3dm::ObjectRegistry::usedCount(), 31u);
    EXPECT_EQ(destroyResource(buffers.back()), HR_OK);
    // Freeing the top slot also passes over the three empty ones beneath it: 31 - 4 = 27.
    EXPECT_EQ(d3dm::ObjectRegistry::usedCount(), 27u);
    (void)used;
}

// Every handle the driver hands out names its object until the object goes,
// whatever its kind, and no two live objects share one.
TEST_F(ObjectRegistryTest, HandlesNameTheirObjectsUntilTheyGo) {
    std::vector<Word> handles = {context_, createVertexBuffer(0x40, 48), createIndexBuffer(27, 12),
                                 createSurface(1, 8, 8, 2, 1)};
    // Each level of a texture has a handle of its own, so the list ends up with seven handles.
    for (Word handle : createTexture(8, 8, 2, 3)) handles.push_back(handle);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ASSERT_NE(handles[i], 0u) << i;
        const d3dm::TrackedObject* object = d3dm::ObjectRegistry::find(handles[i]);
        ASSERT_NE(object, nullptr) << i;
        EXPECT_EQ(d3dm::ObjectRegistry::handleOf(object), handles[i]) << i;
        // Each handle is compared with those before it, which covers every pair once.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]) << i << " and " << j;
    }
    // Kinds are kept apart: a context is not a resource and the reverse.
    EXPECT_NE(d3dm::RenderContext::findLive(context_), nullptr);
    // The context's handle is valid in the registry, but the resource lookup also checks the kind
    // and answers null.
    EXPECT_EQ(d3dm::D3dmDriver::findResource(context_), nullptr);
    EXPECT_EQ(d3dm::RenderContext::findLive(handles[1]), nullptr);
    EXPECT_EQ(d3dm::ObjectRegistry::handleOf(nullptr), 0u);

    // Index 0 is the context, which goes last. While a resource referred to it, destroyContext
    // would leave it alive and the check that its handle is gone would fail.
    for (std::size_t i = 1; i < handles.size(); ++i) {
        ASSERT_EQ(destroyResource(handles[i]), HR_OK) << i;
        EXPECT_EQ(d3dm::ObjectRegistry::find(handles[i]), nullptr) << i;
        // A second destroy must fail and not touch anything, since the handle no longer names an
        // object.
        EXPECT_EQ(destroyResource(handles[i]), E_FAIL) << i;
    }
    ASSERT_EQ(destroyContext(context_), HR_OK);
    EXPECT_EQ(d3dm::ObjectRegistry::find(context_), nullptr);
    EXPECT_EQ(destroyContext(context_), E_FAIL);
    context_ = 0;
}

// Handles that name no object, in the form of each build: every entry and
// command that takes a handle refuses them, and the object a forged handle
// was made from is untouched.
TEST_F(ObjectRegistryTest, ForgedHandlesAreRefusedEverywhere) {
    const Word vb = createVertexBuffer(0x40, 48);
    const Word used = d3dm::ObjectRegistry::usedCount();
    int onStack = 0;
    // These two values are tried in both builds; the others depend on how the build forms its
    // handles.
    std::vector<std::pair<std::string, Word>> forged = {{"0xDEADBEE0", 0xDEADBEE0},
                                                        {"all ones", 0xFFFFFFFF}};
    if constexpr (d3dm::ObjectRegistry::SLOT_HANDLES) {
        using R = d3dm::ObjectRegistry;
        // The low SLOT_BITS of a handle are the slot and the bits above them the generation, so
        // each part can be forged while the other stays right.
        const Word slot = vb & R::SLOT_MASK, generation = vb >> R::SLOT_BITS;
        forged.push_back({"wrong generation", R::slotHandle(slot, generation + 1)});
        forged.push_back({"generation 0", R::slotHandle(slot, 0)});
        // Slots are counted from 0, so the used count itself is the first index beyond those in
        // use.
        forged.push_back({"slot past the used ones", R::slotHandle(used, generation)});
        forged.push_back({"last slot", R::slotHandle(R::SLOT_MASK, 1)});
    } else {
        // Addresses: inside the object, and memory that holds no object.
        forged.push_back({"inside the object", vb + 4});
        forged.push_back(
            {"a stack address",
             zel::toWord32(reinterpret_cast<std::uintptr_t>(&onStack), "a stack address")});
    }
    for (const auto& [name, handle] : forged) {
        Word pitch = 0;
        std::uint8_t* bits = nullptr;
        EXPECT_EQ(d3dm::ObjectRegistry::find(handle), nullptr) << name;
        EXPECT_EQ(lock(handle, {0, 0, 0, 0}, pitch, bits), E_FAIL) << name;
        EXPECT_EQ(unlock(handle), E_FAIL) << name;
        EXPECT_EQ(destroyResource(handle), E_FAIL) << name;
        EXPECT_EQ(destroyContext(handle), E_FAIL) << name;
        QueryResourceArgs query;
        query.kind = 1;
        query.handle = handle;
        table_.call(SLOT_QUERY_RESOURCE, &query);
        EXPECT_EQ(query.result, E_FAIL) << name;
        CommandBufferWriter writer;
        // The record is valid in itself, so the failure can only come from the forged context
        // handle.
        writer.setRenderState(d3dm::RS_ALPHA_REF, 1);
        EXPECT_EQ(run(handle, writer.data(), 0, writer.size()), E_FAIL) << name;
        writer.clear();
        // Here the context is the real one and the forged handle travels inside the command, where
        // it must be refused too.
        writer.setStreamSource(0, handle);
        EXPECT_EQ(run(writer), E_FAIL) << name;
    }
    // The integer whose address served as a handle must not have been written to.
    EXPECT_EQ(onStack, 0);
    EXPECT_EQ(d3dm::ObjectRegistry::usedCount(), used);
    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    // The real buffer still locks and unlocks, so none of the refused calls destroyed it or left
    // it locked.
    EXPECT_EQ(lock(vb, {0, 0, 0, 0}, pitch, bits), HR_OK);
    EXPECT_EQ(unlock(vb), HR_OK);
}

// A destroyed object's slot is taken by the next object; its old handle
// must not name the newcomer.
TEST_F(ObjectRegistryTest, StaleHandleOfAReusedSlotIsRefused) {
    if constexpr (!d3dm::ObjectRegistry::SLOT_HANDLES)
        GTEST_SKIP() << "handles of the 32-bit build are addresses, as on the phone: an object "
                        "made at a freed "
                        "address takes the old handle";
    using R = d3dm::ObjectRegistry;
    const Word doomed = createVertexBuffer(0x40, 16);
    ASSERT_EQ(destroyResource(doomed), HR_OK);
    const Word fresh = createVertexBuffer(0x40, 16);
    EXPECT_EQ(fresh & R::SLOT_MASK, doomed & R::SLOT_MASK) << "the slot is reused";
    // The slot is the same, so the generation must have changed; this difference is what lets the
    // old handle be refused.
    EXPECT_NE(fresh, doomed);
    EXPECT_EQ(R::find(doomed), nullptr);
    EXPECT_EQ(destroyResource(doomed), E_FAIL);
    // The same for a context's handle taken by a resource.
    Word second = 0;
    ASSERT_EQ(createContext(second), HR_OK);
    ASSERT_EQ(destroyContext(second), HR_OK);
    // The buffer takes the slot the context has just left, so an old context handle now points at
    // a slot holding a resource.
    const Word buffer = createVertexBuffer(0x40, 16);
    EXPECT_EQ(buffer & R::SLOT_MASK, second & R::SLOT_MASK);
    EXPECT_EQ(d3dm::RenderContext::findLive(second), nullptr);
    EXPECT_EQ(destroyContext(second), E_FAIL);
    // The refused destroy must have left the new owner of the slot in place.
    EXPECT_NE(d3dm::D3dmDriver::findResource(buffer), nullptr);
}

// An object the registry tracks without anything else (no backend, no context).
class Probe : public d3dm::TrackedObject {
public:
    // The base class registers the object on construction, and its destruction frees the slot
    // again. The tests below rely on both.
    Probe() : TrackedObject(d3dm::TrackedKind::RESOURCE) {}
};

// A slot's generation runs through every value and wraps past 0: no handle
// is 0, and each differs from the one before it.
TEST_F(ObjectRegistryTest, SlotGenerationsWrapWithoutAZeroHandle) {
    if constexpr (!d3dm::ObjectRegistry::SLOT_HANDLES)
        GTEST_SKIP() << "handles of the 32-bit build are addresses and have no generation";
    using R = d3dm::ObjectRegistry;
    Word previous = 0, first = 0;
    // Each probe dies at the end of its round, so the next one gets the same slot with the next
    // generation. The loop makes MAX_GENERATION objects in all.
    for (Word round = 0; round < R::MAX_GENERATION; ++round) {
        Probe probe;
        const Word handle = R::handleOf(&probe);
        ASSERT_NE(handle, 0u) << round;
        ASSERT_NE(handle, previous) << round;
        // The lookup must work for each generation, including the one right after the wrap.
        ASSERT_EQ(R::find(handle), &probe) << round;
        if (round == 0)
            first = handle;
        else
            ASSERT_EQ(handle & R::SLOT_MASK, first & R::SLOT_MASK) << round;
        previous = handle;
    }
    // MAX_GENERATION objects have used the slot, one of each generation:
    // the next one wraps to where they started.
    Probe probe;
    // Generation 0 is skipped, so the cycle is MAX_GENERATION long. If the maximum were 3 and the
    // first generation 2, the probes would get 2, 3, 1, and this one 2 again.
    EXPECT_EQ(R::handleOf(&probe), first);
}

// Handles can name only so many slots: past them an object is not tracked
// (and the driver refuses to create it) instead of sharing a handle.
TEST_F(ObjectRegistryTest, NoMoreSlotsThanHandlesCanName) {
    if constexpr (!d3dm::ObjectRegistry::SLOT_HANDLES)
        GTEST_SKIP()
            << "handles of the 32-bit build are addresses: the slot count is not bounded by them";
    using R = d3dm::ObjectRegistry;
    std::vector<std::unique_ptr<Probe>> probes;
    // The number of free slots is worked out once, before the loop, because liveCount grows with
    // every probe. The fixture's own objects are already counted in it.
    for (Word free = R::MAX_CAPACITY - R::liveCount(); free > 0; --free) {
        // Driver objects are made only by the non-throwing form.
        probes.emplace_back(new (std::nothrow) Probe);
        ASSERT_TRUE(R::contains(probes.back().get())) << probes.size();
    }
    EXPECT_EQ(R::liveCount(), R::MAX_CAPACITY);
    EXPECT_EQ(R::capacity(), R::MAX_CAPACITY);
    Probe extra;
    // The probe itself is constructed normally; it just has no slot, and its handle is therefore
    // 0.
    EXPECT_FALSE(R::contains(&extra));
    EXPECT_EQ(R::handleOf(&extra), 0u);
    CreateResourceArgs args;
    args.type = 6;
    args.fvf = 0x40;
    args.size = 16;
    args.context = context_;
    // Without a slot there is no handle to give out, so the driver reports a lack of memory and
    // leaves the handle at 0.
    EXPECT_EQ(createResource(args), E_OUTOFMEMORY);
    EXPECT_EQ(args.handle, 0u);
    Word context = 0x55;
    EXPECT_EQ(createContext(context), E_OUTOFMEMORY);
    EXPECT_EQ(context, 0u);
    // Once a slot is free the next object takes it.
    probes.pop_back();
    EXPECT_EQ(createResource(args), HR_OK);
    EXPECT_NE(args.handle, 0u);
    EXPECT_EQ(destroyResource(args.handle), HR_OK);
}

TEST_F(ObjectRegistryTest, DetachDeletesWhatTheRuntimeForgot) {
    // The handles are dropped, so six resources stay behind: two buffers, three texture levels and
    // a surface. TearDown gives up the context first, which then lives on until detach deletes the
    // last resource that refers to it.
    createVertexBuffer(0x40, 48);
    createIndexBuffer(27, 12);
    createTexture(8, 8, 2, 3);
    createSurface(1, 16, 16, 4, 1);
    // TearDown detaches and checks that nothing is left.
}

}  // namespace
}  // namespace driver_test
