/*
 * Carries out a test's side of the conversation with the driver: each helper fills an argument
 * record, calls through the entry table and hands back the result stored in that record. SetUp
 * resets the platform, notes the number of live allocations, attaches the driver and, if asked,
 * creates a context. TearDown undoes this in reverse and then compares what is left with that
 * starting point. The context handle and the attached flag are shared by these steps, so a test
 * that destroys the context or detaches on its own must leave them up to date.
 */
#include "DriverFixture.h"

// The fixture serves the driver with the compiler stand-in (the default)
// and with the real compiler (ZEL_DRIVER_TEST_REAL_COMPILER), which has no
// stand-in state to reset or check.
#ifndef ZEL_DRIVER_TEST_REAL_COMPILER
#include "compiler_stub.h"
#endif
#include "driver/DriverEntry.h"
#include "driver/RenderContext.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"

using namespace zel;

namespace driver_test {

using namespace d3dm_runtime;

void resetPlatform() {
    host::resetFailures();
    host::clearTraces();
    host::resetScreen();
    host::resetPanelSettings();
    host::resetPxl();
#ifndef ZEL_DRIVER_TEST_REAL_COMPILER
    compiler_stub::reset();
#endif
}

// The block count is taken before the attach, so whatever the driver allocates while attaching
// must also be gone by the end of TearDown.
void DriverTest::SetUp() {
    resetPlatform();
    liveBlocksBefore_ = host::osAllocStats().liveBlocks;
    ASSERT_TRUE(attach());
    // The flag is read here, so a derived fixture has to change it earlier, in its constructor.
    if (createDefaultContext_) {
        ASSERT_EQ(createContext(context_), HR_OK);
    }
}

void DriverTest::TearDown() {
    // A failure that a test armed but never triggered must not hit the cleanup calls below.
    host::resetFailures();
    if (context_ != 0) destroyContext(context_);
    context_ = 0;
    // A test may have detached already, or its attach may have been refused. In both cases the
    // flag is false and no second detach is sent.
    if (attached_) detach();
    // Detach deletes every resource left; contexts whose runtime reference
    // was released are gone with their last resource.
    EXPECT_EQ(host::osAllocStats().liveBlocks, liveBlocksBefore_) << "os_ blocks leaked";
    EXPECT_EQ(host::dvLiveObjects(), 0) << "backend objects leaked";
    EXPECT_EQ(host::pxlOpenDevices(), 0);
#ifndef ZEL_DRIVER_TEST_REAL_COMPILER
    EXPECT_EQ(compiler_stub::liveInstances(), 0u);
#endif
}

// On refusal the flag stays false and the table isn't filled, so TearDown won't detach a driver
// that never attached.
bool DriverTest::attach() {
    if (!d3dm::driverDllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) return false;
    attached_ = true;
    EXPECT_EQ(D3DM_Initialize(table_.entries), 1u);
    return true;
}

// The entry table keeps its pointers, which lets a test call entries after the detach and look at
// their answer.
void DriverTest::detach() {
    d3dm::driverDllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    attached_ = false;
}

// The table call answers 1 even when the driver fails; the outcome is in the record. The handle is
// copied out in both cases, so a test can check that a failure sets it to 0.
HRESULT DriverTest::createContext(Word& context, Word presentMode) {
    CreateContextArgs args;
    args.presentMode = presentMode;
    EXPECT_EQ(table_.call(SLOT_CREATE_CONTEXT, &args), 1u);
    context = args.context;
    return args.result;
}

HRESULT DriverTest::destroyContext(Word context) {
    HandleArgs args;
    args.handle = context;
    table_.call(SLOT_DESTROY_CONTEXT, &args);
    return args.result;
}

HRESULT DriverTest::createResource(CreateResourceArgs& args) {
    EXPECT_EQ(table_.call(SLOT_CREATE_RESOURCE, &args), 1u);
    return args.result;
}

// A failed creation is reported but doesn't stop the test, which goes on with whatever handle the
// record holds. To test a refusal, use createResource directly.
Word DriverTest::createSurface(Word type, Word width, Word height, Word format, Word usage) {
    CreateResourceArgs args;
    args.type = type;
    args.width = width;
    args.height = height;
    args.format = format;
    args.usage = usage;
    args.context = context_;
    EXPECT_EQ(createResource(args), HR_OK) << "surface type " << type << " format " << format;
    return args.handle;
}

Word DriverTest::createVertexBuffer(Word fvf, Word size) {
    CreateResourceArgs args;
    args.type = 6;
    args.fvf = fvf;
    args.size = size;
    args.context = context_;
    EXPECT_EQ(createResource(args), HR_OK);
    return args.handle;
}

Word DriverTest::createIndexBuffer(Word format, Word size) {
    CreateResourceArgs args;
    args.type = 7;
    args.format = format;
    args.size = size;
    args.context = context_;
    EXPECT_EQ(createResource(args), HR_OK);
    return args.handle;
}

std::vector<Word> DriverTest::createTexture(Word width, Word height, Word format, Word levels) {
    std::vector<Word> handles;
    for (Word level = 0; level < levels; ++level) {
        CreateResourceArgs args;
        args.type = 3;
        args.format = format;
        // Each level is a resource of its own with halved sides: 8x8 with 3 levels gives 8x8, 4x4
        // and 2x2. The shift has no lower limit of 1, so an 8x8 texture can take 4 levels before a
        // side becomes 0.
        args.width = width >> level;
        args.height = height >> level;
        args.level = level;
        args.levelCount = levels;
        args.context = context_;
        EXPECT_EQ(createResource(args), HR_OK) << "level " << level;
        handles.push_back(args.handle);
    }
    return handles;
}

HRESULT DriverTest::destroyResource(Word handle) {
    HandleArgs args;
    args.handle = handle;
    table_.call(SLOT_DESTROY_RESOURCE, &args);
    return args.result;
}

HRESULT DriverTest::lock(Word handle, RuntimeRect rect, Word& pitch, std::uint8_t*& address) {
    LockResourceArgs args;
    args.rect = rect;
    args.handle = handle;
    table_.call(SLOT_LOCK_RESOURCE, &args);
    pitch = args.pitch;
    address = static_cast<std::uint8_t*>(args.address);
    return args.result;
}

HRESULT DriverTest::unlock(Word handle) {
    HandleArgs args;
    args.handle = handle;
    table_.call(SLOT_UNLOCK_RESOURCE, &args);
    return args.result;
}

HRESULT DriverTest::run(CommandBufferWriter& writer) {
    return run(context_, writer.data(), 0, writer.size());
}

HRESULT DriverTest::run(Word context, std::uint8_t* buffer, Word start, Word end) {
    ProcessCommandBufferArgs args;
    args.context = context;
    args.buffer = buffer;
    args.start = start;
    args.end = end;
    table_.call(SLOT_PROCESS_COMMAND_BUFFER, &args);
    return args.result;
}

std::vector<std::string> DriverTest::dvLines(const std::string& prefix) const {
    return host::trace("dv").linesStartingWith(prefix);
}

std::vector<std::string> DriverTest::dvCalls(const std::string& name) const {
    std::vector<std::string> calls;
    // The added space keeps a name from matching longer names that begin with it.
    for (const std::string& line : host::trace("dv").linesStartingWith(name + " ")) {
        const std::size_t handleStart = name.size() + 1;
        const std::size_t handleEnd = line.find(' ', handleStart);
        // For "dv_blend_func #1 1 0 1 0" the handle starts at 14, the space after it is at 16 and
        // the result begins at 17. A call without further arguments adds an empty string, so the
        // number of entries still equals the number of calls.
        calls.push_back(handleEnd == std::string::npos ? "" : line.substr(handleEnd + 1));
    }
    return calls;
}

}  // namespace driver_test

void d3dm::RenderContextTestAccess::clearStateChanges(RenderContext& context) {
    context.stateChanges_ = 0;
}
