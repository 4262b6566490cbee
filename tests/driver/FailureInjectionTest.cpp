// Failure injection: every n-th os_ allocation and every backend allocation
// during attach, context creation and resource creation fails as specified
// and leaks nothing.
#include "DriverFixture.h"
#include "compiler_stub.h"
#include "driver/D3dmDriver.h"
#include "driver/ObjectRegistry.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "driver/programs/FixedFunctionPipeline.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/rerovavizi.h"

using namespace zel;

namespace driver_test {
namespace {

using namespace d3dm_runtime;

class DriverFailureInjectionTest : public DriverTest {
protected:
    DriverFailureInjectionTest() { createDefaultContext_ = false; }

    void expectNothingLeft(const std::string& what) {
        EXPECT_EQ(host::osAllocStats().liveBlocks, liveBlocksBefore_) << what;
        EXPECT_EQ(host::dvLiveObjects(), 0) << what;
        EXPECT_EQ(host::pxlOpenDevices(), 0) << what;
        EXPECT_EQ(compiler_stub::liveInstances(), 0u) << what;
        EXPECT_EQ(d3dm::currentDriver(), nullptr) << what;
        EXPECT_EQ(d3dm::ObjectRegistry::capacity(), 0u) << what;
    }
};

// Attach with its n-th allocation failing, for every n it reaches: through
// os_ alone, then through the shared point that counts every allocator
// (os_ memory, GPU memory, backend objects, the compiler's host blocks).
TEST_F(DriverFailureInjectionTest, EveryAllocationOfAttach) {
    detach();
    for (const std::string_view point : {std::string_view("os_malloc"), host::ALLOCATION_POINT}) {
        SCOPED_TRACE(std::string(point));
        unsigned failures = 0;
        for (unsigned n = 1; n < 1000; ++n) {
            host::resetFailures();
            host::resetPxl();
            host::failNth(point, n);
            const bool attached = attach();
            const bool reached = host::callCount(point) >= n;
            host::resetFailures();
            if (!reached) {
                EXPECT_TRUE(attached) << "allocation " << n;
                EXPECT_GT(n, 3u) << "attach allocates the registry, the lists and the primary";
                detach();
                expectNothingLeft("clean attach after " + std::to_string(n));
                break;
            }
            EXPECT_FALSE(attached) << "allocation " << n;
            if (attached) detach();
            ++failures;
            expectNothingLeft("allocation #" + std::to_string(n));
            // The driver is usable afterwards.
            host::resetPxl();
            ASSERT_TRUE(attach()) << "allocation " << n;
            detach();
            expectNothingLeft("attach after allocation #" + std::to_string(n));
        }
        EXPECT_GE(failures, 6u);
    }
    host::resetFailures();
    host::resetPxl();
    EXPECT_TRUE(attach());
}

// The driver's own objects are blocks of the OS library like the rest of
// its memory: its accounting sees them, and the sweeps above reach them.
template <typename Object>
void expectAnOsBlock(const char* what) {
    SCOPED_TRACE(what);
    const unsigned before = host::osAllocStats().liveBlocks;
    auto* object = new (std::nothrow) Object;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(host::osAllocStats().liveBlocks, before + 1);
    delete object;
    EXPECT_EQ(host::osAllocStats().liveBlocks, before);
    host::failNth("os_malloc", 1);
    EXPECT_EQ(new (std::nothrow) Object, nullptr);
    host::resetFailures();
    EXPECT_EQ(host::osAllocStats().liveBlocks, before);
}

TEST_F(DriverFailureInjectionTest, DriverObjectsAreOsBlocks) {
    expectAnOsBlock<d3dm::Surface>("a surface");
    expectAnOsBlock<d3dm::RenderContext>("a context");
    expectAnOsBlock<d3dm::FixedFunctionPipeline>("a context's pipeline");
}

TEST_F(DriverFailureInjectionTest, GpuAndCompilerFailuresAtAttach) {
    detach();
    for (const char* point : {"pxl_library_open", "pxl_device_open", "compilerCreate"}) {
        host::resetFailures();
        host::resetPxl();
        host::failNth(point, 1);
        EXPECT_FALSE(attach()) << point;
        expectNothingLeft(point);
    }
    host::resetFailures();
    host::resetPxl();
    EXPECT_TRUE(attach());
}

TEST_F(DriverFailureInjectionTest, EveryBackendAllocationOfContextCreation) {
    for (const char* point : {"dv_context_create", "dv_gpuprogram_alloc"}) {
        const int objects = host::dvLiveObjects();
        host::failNth(point, 1);
        Word context = 0x1234;
        EXPECT_EQ(createContext(context), E_FAIL) << point;
        EXPECT_EQ(context, 0u);
        EXPECT_EQ(host::dvLiveObjects(), objects) << point;
        EXPECT_EQ(d3dm::RenderContext::firstLive(), nullptr) << point;
    }
    Word context = 0;
    ASSERT_EQ(createContext(context), HR_OK);
    EXPECT_EQ(destroyContext(context), HR_OK);
    EXPECT_EQ(host::dvLiveObjects(), 0);
}

// Context creation with its n-th allocation failing, for every n it
// reaches across every allocator: the creation is refused, nothing of it
// is left, and the next creation works.
TEST_F(DriverFailureInjectionTest, EveryAllocationOfContextCreation) {
    const unsigned blocks = host::osAllocStats().liveBlocks;
    const int objects = host::dvLiveObjects();
    const int gpuAllocations = host::pxlLiveAllocations();
    const unsigned instances = compiler_stub::liveInstances();
    const unsigned live = d3dm::ObjectRegistry::liveCount();
    unsigned failures = 0;
    for (unsigned n = 1; n < 1000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        host::resetFailures();
        host::failNth(host::ALLOCATION_POINT, n);
        Word context = 0x1234;
        const HRESULT hr = createContext(context);
        const bool reached = host::callCount(host::ALLOCATION_POINT) >= n;
        host::resetFailures();
        if (!reached) {
            EXPECT_EQ(hr, HR_OK);
            EXPECT_EQ(destroyContext(context), HR_OK);
        } else {
            ++failures;
            EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == E_FAIL) << std::hex << hr;
            EXPECT_EQ(context, 0u);
            EXPECT_EQ(d3dm::RenderContext::firstLive(), nullptr);
        }
        EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
        EXPECT_EQ(host::dvLiveObjects(), objects);
        EXPECT_EQ(host::pxlLiveAllocations(), gpuAllocations);
        EXPECT_EQ(compiler_stub::liveInstances(), instances);
        EXPECT_EQ(d3dm::ObjectRegistry::liveCount(), live);
        if (!reached) break;
        // The driver is usable afterwards.
        ASSERT_EQ(createContext(context), HR_OK);
        EXPECT_EQ(destroyContext(context), HR_OK);
        EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
        EXPECT_EQ(host::dvLiveObjects(), objects);
    }
    // The context record, its backend context and programs, its lists.
    EXPECT_GE(failures, 4u);
}

TEST_F(DriverFailureInjectionTest, EveryAllocationOfResourceCreation) {
    ASSERT_EQ(createContext(context_), HR_OK);
    struct Kind {
        const char* name;
        CreateResourceArgs args;
    };
    auto make = [this](Word type, Word format, Word width, Word height, Word usage, Word size,
                       Word fvf) {
        CreateResourceArgs args;
        args.type = type;
        args.format = format;
        args.width = width;
        args.height = height;
        args.usage = usage;
        args.size = size;
        args.fvf = fvf;
        args.levelCount = 1;
        args.context = context_;
        return args;
    };
    const Kind kinds[] = {
        {"cpu render target", make(1, 4, 8, 8, 0, 0, 0)},
        {"backend render target", make(1, 2, 8, 8, 1, 0, 0)},
        {"depth", make(2, 24, 8, 8, 0, 0, 0)},
        {"texture", make(3, 2, 8, 8, 0, 0, 0)},
        {"back buffer", make(5, 2, 8, 8, 1, 0, 0)},
        {"vertex buffer", make(6, 0, 0, 0, 0, 64, 0x240)},
        {"index buffer", make(7, 27, 0, 0, 0, 64, 0)},
    };
    for (const Kind& kind : kinds) {
        for (const char* point :
             {"os_malloc", "dv_surface_alloc", "dv_texture_alloc", "dv_vbo_alloc"}) {
            for (unsigned n = 1; n <= 4; ++n) {
                const unsigned blocks = host::osAllocStats().liveBlocks;
                const int objects = host::dvLiveObjects();
                const unsigned live = d3dm::ObjectRegistry::liveCount();
                host::resetFailures();
                host::failNth(point, n);
                CreateResourceArgs args = kind.args;
                const HRESULT hr = createResource(args);
                host::resetFailures();
                if (hr == HR_OK) {
                    EXPECT_NE(args.handle, 0u);
                    EXPECT_EQ(destroyResource(args.handle), HR_OK);
                } else {
                    EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == E_FAIL)
                        << kind.name << " " << point << " " << n;
                    EXPECT_EQ(args.handle, 0u);
                }
                EXPECT_EQ(host::osAllocStats().liveBlocks, blocks)
                    << kind.name << " " << point << " " << n;
                EXPECT_EQ(host::dvLiveObjects(), objects) << kind.name << " " << point << " " << n;
                EXPECT_EQ(d3dm::ObjectRegistry::liveCount(), live)
                    << kind.name << " " << point << " " << n;
            }
        }
    }
    EXPECT_EQ(d3dm::currentDriver()->pendingContainer(), nullptr);
}

// A registry that cannot grow cannot track the new object, and a handle
// that is not in the registry is refused by every entry: the creation is
// refused as out of memory instead of handing out a handle that can never be
// used or freed, and the object is deleted at once.
TEST_F(DriverFailureInjectionTest, ObjectTheRegistryCannotTrackIsRefused) {
    ASSERT_EQ(createContext(context_), HR_OK);
    std::vector<Word> buffers;
    while (d3dm::ObjectRegistry::liveCount() < d3dm::ObjectRegistry::capacity())
        buffers.push_back(createVertexBuffer(0x40, 16));
    const unsigned blocks = host::osAllocStats().liveBlocks;
    const int objects = host::dvLiveObjects();
    // The next registration needs to grow the slot array, which fails.
    host::failNth("os_malloc", 1);
    CreateResourceArgs args;
    args.type = 6;
    args.fvf = 0x40;
    args.size = 16;
    args.context = context_;
    args.handle = 0x99;
    EXPECT_EQ(createResource(args), E_OUTOFMEMORY);
    EXPECT_EQ(args.handle, 0u);
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
    EXPECT_EQ(host::dvLiveObjects(), objects);
    EXPECT_EQ(d3dm::ObjectRegistry::capacity(), 30u);
    // A depth surface that was bound to its context as it was made is
    // unbound again when it is refused.
    host::failNth("os_malloc", 1);
    CreateResourceArgs depth;
    depth.type = 2;
    depth.format = 24;
    depth.width = depth.height = 8;
    depth.context = context_;
    EXPECT_EQ(createResource(depth), E_OUTOFMEMORY);
    EXPECT_EQ(d3dm::RenderContext::findLive(context_)->depthStencil(), nullptr);
    // Contexts are tracked too: one the registry cannot take gets no handle.
    host::failNth("os_malloc", 1);
    Word context = 0x77;
    EXPECT_EQ(createContext(context), E_OUTOFMEMORY);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
    EXPECT_EQ(host::dvLiveObjects(), objects);
    // Once the registry can grow again, creation works.
    host::resetFailures();
    EXPECT_EQ(createResource(args), HR_OK);
    EXPECT_EQ(d3dm::ObjectRegistry::capacity(), 60u);
    EXPECT_EQ(destroyResource(args.handle), HR_OK);
    for (Word handle : buffers) EXPECT_EQ(destroyResource(handle), HR_OK);
}

}  // namespace
}  // namespace driver_test
