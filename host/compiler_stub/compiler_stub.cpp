// The compiler stand-in: compilerCreate, compilerCompile, compilerDestroy,
// compilerPrintIl and compilerTargetForChip over the real interface records.
#include "compiler_stub.h"

#include <cstring>
#include <mutex>

#include "contracts/compiler/Compiler.h"
#include "contracts/platform/trace.h"

namespace zel {
// The tag comes first so that compile and destroy can check it before they use anything else. The
// descriptor is held by value, which lets destroy reach the host's free callback without the
// caller passing it again.
struct CompilerInstance {
    std::uint32_t magic;
    CompilerHostDesc desc;
};
}  // namespace zel

namespace compiler_stub {

using namespace zel;
namespace {

constexpr std::uint32_t INSTANCE_MAGIC = 0x5354554Bu;  // "STUB"
// The IL end token (the single word 0x28) ends a program;
// reading also stops at the stream's capacity and at this many tokens.
constexpr std::uint32_t END_TOKEN = 0x28;
// Bounds the read when the caller gives no capacity (0) or one larger than this.
constexpr std::uint32_t MAX_TOKENS = 4096;

// Process-wide record shared by all instances. `live` goes up in compilerCreate and down in
// compilerDestroy.
struct StubState {
    std::mutex mutex;
    std::vector<RecordedCompile> compiles;
    unsigned creates = 0;
    unsigned live = 0;
    // 0 means that no failure is armed.
    unsigned failAt = 0;  // compile number (from the last arming) that fails
    unsigned sinceArm = 0;
    CompilerHostDesc lastDesc = {};
};

StubState& state() {
    static StubState s;  // released with the library
    return s;
}

host::CallTrace& stubTrace() { return host::trace("compiler"); }

}  // namespace

const std::vector<RecordedCompile>& compiles() { return state().compiles; }
unsigned createCount() { return state().creates; }
unsigned liveInstances() { return state().live; }
CompilerHostDesc lastDescriptor() { return state().lastDesc; }

// Restarting the count makes n relative to this call: after failNthCompile(2) the next compile
// brings sinceArm to 1 and passes, the one after brings it to 2 and fails. Passing 0 disarms.
void failNthCompile(unsigned n) {
    std::lock_guard lock(state().mutex);
    state().failAt = n;
    state().sinceArm = 0;
}

// `live` is left alone because compilerDestroy still decrements it for each surviving instance;
// from zero the unsigned count would wrap.
void reset() {
    std::lock_guard lock(state().mutex);
    state().compiles.clear();
    state().creates = 0;
    state().failAt = 0;
    state().sinceArm = 0;
}

std::vector<std::uint32_t> microcodeFor(const std::vector<std::uint32_t>& tokens) {
    // Three words (one 96-bit instruction) per token: the token, its running
    // FNV-1a hash and the token's index.
    std::vector<std::uint32_t> words;
    std::uint32_t hash = 2166136261u;
    // Stops while three more words still fit, so the result never exceeds
    // MICROCODE_CAPACITY_BYTES. compilerCompile relies on this when it copies the words into the
    // output.
    for (std::size_t i = 0; i < tokens.size() && words.size() + 3 <= MICROCODE_CAPACITY_BYTES / 4;
         ++i) {
        // The token's bytes go in lowest first, and the hash carries over from token to token, so
        // each instruction's second word depends on the whole stream up to it.
        for (int b = 0; b < 4; ++b) hash = (hash ^ ((tokens[i] >> (8 * b)) & 0xFF)) * 16777619u;
        words.push_back(tokens[i]);
        words.push_back(hash);
        words.push_back(static_cast<std::uint32_t>(i));
    }
    return words;
}

}  // namespace compiler_stub

namespace zel {

using namespace compiler_stub;

CompilerInstance* compilerCreate(const CompilerHostDesc* desc, const void* token,
                                 std::uint32_t version) {
    stubTrace().recordf("compilerCreate target=%d", desc ? desc->targetId : -1);
    // Every callback is required, although only allocate and free are called here.
    if (!desc || !token || !desc->allocate || !desc->free || !desc->query || !desc->fileOpen ||
        !desc->fileClose || !desc->fileRead || !desc->fileWrite)
        return nullptr;
    // The failure point is consulted only once the target matches, so a wrong target does not
    // reach it.
    if (desc->targetId != COMPILER_TARGET_VARROW || host::shouldFail("compilerCreate"))
        return nullptr;
    auto* instance =
        static_cast<CompilerInstance*>(desc->allocate(desc->userData, sizeof(CompilerInstance)));
    if (!instance) return nullptr;
    instance->magic = INSTANCE_MAGIC;
    instance->desc = *desc;
    // Taken after the allocate callback has returned, so the host's code never runs under this
    // mutex.
    std::lock_guard lock(state().mutex);
    ++state().creates;
    ++state().live;
    state().lastDesc = *desc;
    return instance;
}

std::int32_t compilerCompile(CompilerInstance* instance, const CompileInput* input,
                             ShaderInfo* output) {
    if (!instance || instance->magic != INSTANCE_MAGIC) return COMPILE_RESULT_INVALID_INSTANCE;
    if (!input || !output || !input->tokens) return COMPILE_RESULT_INVALID_INPUT;

    RecordedCompile record{};
    // The copied input still holds the caller's pointers, so the link input and the tokens are
    // copied separately to outlast the call.
    record.input = *input;
    record.hasLinkInput = input->linkInput != nullptr;
    if (input->linkInput) record.linkInput = *input->linkInput;
    // A capacity of 100 reads at most 100 tokens; 0 or 5000 reads at most 4096.
    const std::uint32_t limit = input->tokenCapacity && input->tokenCapacity < MAX_TOKENS
                                    ? input->tokenCapacity
                                    : MAX_TOKENS;
    for (std::uint32_t i = 0; i < limit; ++i) {
        record.tokens.push_back(input->tokens[i]);
        // The end token is kept in the record, and at index 0 it does not end the stream.
        if (i > 0 && input->tokens[i] == END_TOKEN) break;
    }

    bool fail = host::shouldFail("compilerCompile");
    {
        std::lock_guard lock(state().mutex);
        ++state().sinceArm;
        if (state().failAt != 0 && state().sinceArm == state().failAt) {
            // Disarms, so that one arming fails one compile.
            state().failAt = 0;
            fail = true;
        }
    }
    record.result = fail ? COMPILE_RESULT_FAILED : COMPILE_RESULT_OK;
    stubTrace().recordf("compilerCompile tokens=%u result=%d",
                        static_cast<unsigned>(record.tokens.size()), record.result);
    if (!fail) {
        const std::vector<std::uint32_t> code = microcodeFor(record.tokens);
        std::memcpy(output->microcode, code.data(), code.size() * 4);
        // Two tokens give six words: 24 bytes and 2 instructions.
        output->microcodeSize = static_cast<std::uint32_t>(code.size() * 4);
        output->instructionCount = static_cast<std::uint32_t>(code.size() / 3);
        output->aluInstructionCount = output->instructionCount;
        output->targetId = COMPILER_TARGET_VARROW;
    }
    // Failed compiles are recorded too, with their result.
    std::lock_guard lock(state().mutex);
    state().compiles.push_back(std::move(record));
    return fail ? COMPILE_RESULT_FAILED : COMPILE_RESULT_OK;
}

std::int32_t compilerDestroy(CompilerInstance* instance) {
    if (!instance || instance->magic != INSTANCE_MAGIC) return COMPILE_RESULT_INVALID_INSTANCE;
    stubTrace().record("compilerDestroy");
    instance->magic = 0;
    // Copied out first, because the free callback releases the memory that holds the descriptor.
    const CompilerHostDesc desc = instance->desc;
    desc.free(desc.userData, instance);
    std::lock_guard lock(state().mutex);
    --state().live;
    return 0;
}

void* compilerPrintIl(void* dumpHandle, const std::uint32_t*, std::uint32_t, CompilerPrintFn) {
    return dumpHandle;
}

std::int32_t compilerTargetForChip(std::uint32_t chipId) {
    return chipId == COMPILER_CHIP_VARROW ? COMPILER_TARGET_VARROW : COMPILER_TARGET_NONE;
}

}  // namespace zel
