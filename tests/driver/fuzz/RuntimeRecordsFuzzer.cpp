// fuzz_runtime_records: the module's eleven entry points on records the
// fuzzer fills.
//
// Input: byte 0 chooses the entry (modulo 11); byte 1 holds flags (bit 0: a
// null record; bits 1..7: the record's pointer fields that are null, in
// declaration order); then the record's non-pointer fields in declaration
// order, as little-endian 32-bit words (missing bytes read as 0; the result
// word is not read, the harness sets it to a value no entry answers). Words
// that name live objects (0xFFFF0000 + k) are replaced by their handles.
// Pointer fields are the harness's own buffers, of the sizes the record
// claims:
//  - driver information: each destination holds exactly what the driver
//    says it writes (its counts, learnt from a call with null destinations);
//  - lock: the address is an out field (null in);
//  - command buffer: a buffer of `end` bytes (end is cut to 16 bits so the
//    harness can own it) holding the input's remaining bytes.
// The entry must answer 1 with an HRESULT of the driver's; a created context
// or resource is destroyed again; a lock that succeeds is checked by
// touching the first and last bytes it promises, then unlocked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DriverFuzzHarness.h"
#include "driver/D3dmDriver.h"

using namespace driver_fuzz;
using namespace d3dm_runtime;

namespace {

constexpr std::int32_t RESULT_UNSET = 0x7EADBEEF;

class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Word word() {
        Word value = 0;
        for (int i = 0; i < 4; ++i, ++at_)
            if (at_ < size_) value |= Word(data_[at_]) << (8 * i);
        return value;
    }
    const std::uint8_t* rest() const { return data_ + (at_ < size_ ? at_ : size_); }
    std::size_t restSize() const { return at_ < size_ ? size_ - at_ : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Heap buffers of exact sizes, so that a write past one is caught.
class Buffers {
public:
    void* make(std::size_t size) {
        owned_.emplace_back(new std::uint8_t[size ? size : 1]());
        return owned_.back().get();
    }

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> owned_;
};

// What the driver writes through the information record's destinations.
struct InfoSizes {
    std::size_t modes, formats, extra1, extra2, blob;
};

InfoSizes infoSizes() {
    static const InfoSizes sizes = [] {
        GetDriverInfoArgs info;
        if (driverTable().call(SLOT_GET_DRIVER_INFO, &info) != 1 || info.result != 0)
            fault("driver information with null destinations failed");
        return InfoSizes{info.modeCount * sizeof(d3dm::DisplayMode),
                         info.formatCount * sizeof(d3dm::FormatEntry), info.extraList1Count * 4u,
                         info.extraList2Count * 4u, info.blobSize};
    }();
    return sizes;
}

void check(Word answer, std::int32_t result) {
    if (answer != 1) fault("an entry did not answer 1", answer);
    if (!isDriverResult(result))
        fault("an entry answered an HRESULT of no meaning", static_cast<Word>(result));
}

// Calls the entry; true when it was given the record and succeeded.
template <typename Args>
bool call(EntrySlot slot, Args& args, bool nullRecord) {
    if (nullRecord) {
        // A null record: the entry must answer 1 and touch nothing.
        if (driverTable().call(slot, nullptr) != 1) fault("an entry refused a null record", slot);
        return false;
    }
    args.result = RESULT_UNSET;
    check(driverTable().call(slot, &args), args.result);
    return args.result == 0;
}

void destroyResource(Word handle) {
    HandleArgs destroy;
    destroy.handle = handle;
    check(driverTable().call(SLOT_DESTROY_RESOURCE, &destroy), destroy.result);
}

void destroyContext(Word handle) {
    HandleArgs destroy;
    destroy.handle = handle;
    check(driverTable().call(SLOT_DESTROY_CONTEXT, &destroy), destroy.result);
}

// Touches the first and last bytes a successful lock of a live object
// promises (for a surface or texture level of 4-byte texels: the rectangle's
// rows at the pitch; for a buffer: from the offset to its end).
void touchLocked(const LiveSet& live, const LockResourceArgs& lock) {
    auto* address = static_cast<volatile std::uint8_t*>(lock.address);
    if (!address) fault("a successful lock gave no address");
    std::size_t span = 0;
    if (lock.handle == live.handle(LIVE_TRIANGLE_VB) || lock.handle == live.handle(LIVE_MESH_VB) ||
        lock.handle == live.handle(LIVE_INDEX_BUFFER)) {
        const Word size = lock.handle == live.handle(LIVE_TRIANGLE_VB) ? TRIANGLE_VERTICES * 16
                          : lock.handle == live.handle(LIVE_MESH_VB)   ? MESH_VERTICES * 32
                                                                       : MESH_INDICES * 2;
        span = size - static_cast<Word>(lock.rect.left);
    } else if (lock.handle != live.handle(LIVE_PRIMARY)) {
        const RuntimeRect& r = lock.rect;
        if (r.right > r.left && r.bottom > r.top)
            span =
                std::size_t(r.bottom - r.top - 1) * lock.pitch + std::size_t(r.right - r.left) * 4;
    }
    if (span == 0) return;
    address[0] = static_cast<std::uint8_t>(address[0] + 1);
    address[span - 1] = static_cast<std::uint8_t>(address[span - 1] + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    prepareDriver();
    infoSizes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 0x10000) return -1;
    const auto slot = static_cast<EntrySlot>(data[0] % DRIVER_ENTRY_COUNT);
    const std::uint8_t flags = data[1];
    const bool nullRecord = flags & 1;
    auto nullPointer = [flags](int index) { return (flags >> (1 + index) & 1) != 0; };
    InputReader in(data + 2, size - 2);
    LiveSet live;
    Buffers buffers;
    auto handle = [&] { return live.resolve(in.word()); };
    bool succeeded = false;

    switch (slot) {
        case SLOT_GET_DRIVER_INFO: {
            const InfoSizes sizes = infoSizes();
            GetDriverInfoArgs info;
            info.modeCount = in.word();
            info.currentMode = in.word();
            info.formatCount = in.word();
            info.extraList1Count = in.word();
            info.extraList2Count = in.word();
            info.blobSize = in.word();
            info.further0 = in.word();
            info.further1 = in.word();
            auto dest = [&](int index, std::size_t bytes) {
                return nullPointer(index) ? nullptr : buffers.make(bytes);
            };
            info.adapterIdDest = dest(0, d3dm::ADAPTER_ID_SIZE);
            info.capsDest = dest(1, d3dm::CAPS_WORDS * 4);
            info.modeListDest = dest(2, sizes.modes);
            info.formatListDest = dest(3, sizes.formats);
            info.extraList1Dest = dest(4, sizes.extra1);
            info.extraList2Dest = dest(5, sizes.extra2);
            info.blobDest = dest(6, sizes.blob);
            succeeded = call(slot, info, nullRecord);
            break;
        }
        case SLOT_CREATE_CONTEXT: {
            CreateContextArgs create;
            create.value0 = in.word();
            create.presentMode = in.word();
            create.value2 = in.word();
            create.context = handle();
            succeeded = call(slot, create, nullRecord);
            if (succeeded) {
                if (!create.context) fault("a created context has no handle");
                destroyContext(create.context);
            }
            break;
        }
        case SLOT_DESTROY_CONTEXT:
        case SLOT_DESTROY_RESOURCE:
        case SLOT_UNLOCK_RESOURCE: {
            HandleArgs args;
            args.handle = handle();
            succeeded = call(slot, args, nullRecord);
            break;
        }
        case SLOT_CREATE_RESOURCE: {
            CreateResourceArgs r;
            r.type = in.word();
            r.format = in.word();
            r.unused8 = in.word();
            r.usage = in.word();
            r.placement = in.word();
            r.size = in.word();
            r.fvf = in.word();
            r.width = in.word();
            r.height = in.word();
            r.level = in.word();
            r.levelCount = in.word();
            r.context = handle();
            r.handle = handle();
            succeeded = call(slot, r, nullRecord);
            if (succeeded) {
                if (!r.handle) fault("a created resource has no handle", r.type);
                // The primary surface is the adapter's: destroying it is a no-op.
                destroyResource(r.handle);
            }
            break;
        }
        case SLOT_LOCK_RESOURCE: {
            LockResourceArgs lock;
            lock.rect.left = static_cast<std::int32_t>(in.word());
            lock.rect.top = static_cast<std::int32_t>(in.word());
            lock.rect.right = static_cast<std::int32_t>(in.word());
            lock.rect.bottom = static_cast<std::int32_t>(in.word());
            lock.pitch = in.word();
            lock.handle = handle();
            lock.flags = in.word();
            succeeded = call(slot, lock, nullRecord);
            if (succeeded) {
                touchLocked(live, lock);
                HandleArgs unlock;
                unlock.handle = lock.handle;
                check(driverTable().call(SLOT_UNLOCK_RESOURCE, &unlock), unlock.result);
            }
            break;
        }
        case SLOT_PROCESS_COMMAND_BUFFER: {
            ProcessCommandBufferArgs process;
            process.context = handle();
            process.start = in.word();
            process.end = in.word() & 0xFFFF;
            if (!nullPointer(0)) {
                auto* bytes = static_cast<std::uint8_t*>(buffers.make(process.end));
                const std::size_t copied =
                    in.restSize() < process.end ? in.restSize() : process.end;
                std::memcpy(bytes, in.rest(), copied);
                live.substitute(bytes, process.end);
                process.buffer = bytes;
            }
            succeeded = call(slot, process, nullRecord);
            break;
        }
        case SLOT_QUERY_VERTEX_STREAM: {
            QueryVertexStreamArgs query;
            query.context = handle();
            query.bound = in.word();
            succeeded = call(slot, query, nullRecord);
            break;
        }
        case SLOT_UNSUPPORTED: {
            UnsupportedArgs args;
            for (Word& word : args.words) word = in.word();
            succeeded = call(slot, args, nullRecord);
            break;
        }
        case SLOT_QUERY_RESOURCE: {
            QueryResourceArgs query;
            query.kind = in.word();
            query.unused4 = in.word();
            query.unused8 = in.word();
            query.handle = handle();
            query.unused16 = in.word();
            succeeded = call(slot, query, nullRecord);
            break;
        }
        default: break;
    }
    // The set is destroyed with the input (and checked): whatever the entry
    // ended, made or changed goes with it.
    return 0;
}
