// fuzz_command_buffer: the driver module's command-buffer entry
// (SLOT_PROCESS_COMMAND_BUFFER) on buffers the fuzzer writes.
//
// Input: one byte of start offset, one byte of bytes cut from the end, then
// the command buffer. The buffer is copied into an allocation that ends at
// the end offset, so a read or write past it is caught; live-handle words
// (0xFFFF0000 + k, see DriverFuzzHarness.h) are replaced by the handles of
// the input's live set first. Each input finds a new context with nothing
// bound, so the buffer sets what its draws need. The call must answer 1 with
// an HRESULT of the driver's, and the set must be destroyed without
// anything left behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DriverFuzzHarness.h"

using namespace driver_fuzz;
using namespace d3dm_runtime;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    prepareDriver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t PREFIX = 2;
    if (size < PREFIX || size - PREFIX > 0x10000) return -1;
    const std::size_t length = size - PREFIX;
    const std::size_t cut = data[1] < length ? data[1] : length;
    const auto end = static_cast<Word>(length - cut);
    const Word start = data[0] < end ? data[0] : end;

    LiveSet live;
    // At least one byte, so the buffer is a real allocation even when empty.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[end ? end : 1]);
    std::memcpy(buffer.get(), data + PREFIX, end);
    live.substitute(buffer.get(), end);

    ProcessCommandBufferArgs process;
    process.context = live.handle(LIVE_CONTEXT);
    process.buffer = buffer.get();
    process.start = start;
    process.end = end;
    if (driverTable().call(SLOT_PROCESS_COMMAND_BUFFER, &process) != 1)
        fault("the command-buffer entry did not answer 1");
    if (std::getenv("ZEL_FUZZ_VERBOSE"))
        std::fprintf(stderr, "command buffer of %u bytes from %u: HRESULT 0x%08X\n", end, start,
                     static_cast<Word>(process.result));
    if (!isDriverResult(process.result))
        fault("the command-buffer entry answered an HRESULT of no meaning",
              static_cast<Word>(process.result));
    return 0;
}
