// Test fixture that plays the runtime against the driver linked in: it
// attaches the driver, fills an entry table through D3DM_Initialize, offers
// one helper per entry, and checks at the end that detach leaves no os_
// allocation, backend object or open device behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "d3dm_runtime.h"
#include "contracts/d3dm/Records.h"

namespace driver_test {

using d3dm_runtime::CommandBufferWriter;
using d3dm_runtime::RuntimeRect;
using d3dm_runtime::Word;

constexpr HRESULT HR_OK = 0;

// Resets every platform stand-in (traces, failures, screen, panel, GPU
// layer, compiler stand-in).
void resetPlatform();

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    bool attach();
    void detach();

    // Entry helpers: each fills a record, calls the entry and answers the HRESULT.
    HRESULT createContext(Word& context, Word presentMode = 1);
    HRESULT destroyContext(Word context);
    HRESULT createResource(d3dm_runtime::CreateResourceArgs& args);
    Word createSurface(Word type, Word width, Word height, Word format, Word usage);
    Word createVertexBuffer(Word fvf, Word size);
    Word createIndexBuffer(Word format, Word size);
    // One texture of `levels` levels of width >> i; answers the level handles.
    std::vector<Word> createTexture(Word width, Word height, Word format, Word levels);
    HRESULT destroyResource(Word handle);
    HRESULT lock(Word handle, RuntimeRect rect, Word& pitch, std::uint8_t*& address);
    HRESULT unlock(Word handle);
    HRESULT run(CommandBufferWriter& writer);
    // The driver writes clipped rectangles back into the buffer.
    HRESULT run(Word context, std::uint8_t* buffer, Word start, Word end);

    // Lines of the backend trace that start with a prefix.
    std::vector<std::string> dvLines(const std::string& prefix) const;
    // Arguments of every backend call `name`, without its first handle
    // argument ("dv_blend_func #1 1 0 1 0" gives "1 0 1 0").
    std::vector<std::string> dvCalls(const std::string& name) const;

    d3dm_runtime::EntryTable table_;
    Word context_ = 0;  // created by SetUp when createDefaultContext_ is true
    bool createDefaultContext_ = true;
    bool attached_ = false;
    unsigned liveBlocksBefore_ = 0;
};

}  // namespace driver_test

namespace d3dm {
class RenderContext;
// Reaches the context's private state for tests of its state-change word.
class RenderContextTestAccess {
public:
    static void clearStateChanges(RenderContext& context);
};
}  // namespace d3dm
