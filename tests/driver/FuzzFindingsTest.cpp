// Inputs the driver's fuzz targets found faults with, replayed through the
// module as the targets run them (tests/driver/fuzz/DriverFuzzHarness.h):
// the module loaded by name with its real compiler, a fresh live set, the
// input's live-handle words replaced. They run under the sanitizers in the
// sanitizer build; the harness stops the program on a wrong answer or on
// anything the input leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/driver/fuzz/DriverFuzzHarness.h"

namespace {

using namespace driver_fuzz;
using namespace d3dm_runtime;

std::vector<std::uint8_t> readSeed(const std::string& name) {
    std::ifstream file(std::string(ZEL_DRIVER_FUZZ_CORPUS) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs a command-buffer input of fuzz_command_buffer (two prefix bytes of
// start offset and cut, then the buffer) on a fresh live set.
std::int32_t runCommandBufferInput(const std::vector<std::uint8_t>& input) {
    EXPECT_GE(input.size(), 2u);
    if (input.size() < 2) return -1;
    std::vector<std::uint8_t> buffer(input.begin() + 2, input.end());
    const std::size_t cut = input[1] < buffer.size() ? input[1] : buffer.size();
    buffer.resize(buffer.size() - cut);
    const auto end = static_cast<Word>(buffer.size());
    const Word start = input[0] < end ? input[0] : end;
    std::int32_t result = -1;
    {
        LiveSet live;
        live.substitute(buffer.data(), buffer.size());
        ProcessCommandBufferArgs process;
        process.context = live.handle(LIVE_CONTEXT);
        process.buffer = buffer.data();
        process.start = start;
        process.end = end;
        EXPECT_EQ(driverTable().call(SLOT_PROCESS_COMMAND_BUFFER, &process), 1u);
        result = process.result;
    }
    return result;
}

class FuzzFindingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prepareDriver(); }
};

// A world matrix whose w column holds NaN gave the rasterizer window x
// coordinates it rounded to the lowest 64-bit integer, and its area sum
// overflowed; such triangles are now dropped.
TEST_F(FuzzFindingsTest, DrawWithNanWindowPositionDoesNotOverflowTheRasterizer) {
    const std::vector<std::uint8_t> input = readSeed("command_buffer/nan_window_position.bin");
    ASSERT_FALSE(input.empty());
    const std::int32_t result = runCommandBufferInput(input);
    EXPECT_TRUE(isDriverResult(result)) << std::hex << result;
}

// A copy to a destination position far outside the surface (near the
// lowest 32-bit value) overflowed the source rectangle while cutting it to
// the destination; such a copy now copies nothing.
TEST_F(FuzzFindingsTest, CopyFarOutsideTheDestinationDoesNotOverflowTheSourceRectangle) {
    const std::vector<std::uint8_t> input =
        readSeed("command_buffer/copy_far_outside_destination.bin");
    ASSERT_FALSE(input.empty());
    const std::int32_t result = runCommandBufferInput(input);
    EXPECT_TRUE(isDriverResult(result)) << std::hex << result;
}

// A vertex buffer of nearly 4 GB made the driver ask the heap for that
// much (the host gave it); the phone's heap cannot, and the creation fails
// with E_OUTOFMEMORY, leaving nothing behind.
TEST_F(FuzzFindingsTest, VertexBufferLargerThanTheHeapIsRefused) {
    LiveSet live;
    CreateResourceArgs r;
    r.type = 6;
    r.fvf = 0x40;
    r.size = 0xF9000060u;
    r.context = live.handle(LIVE_CONTEXT);
    EXPECT_EQ(driverTable().call(SLOT_CREATE_RESOURCE, &r), 1u);
    EXPECT_EQ(r.result, E_OUTOFMEMORY);
    EXPECT_EQ(r.handle, 0u);
}

}  // namespace
