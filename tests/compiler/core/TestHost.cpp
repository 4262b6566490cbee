// The counting host's interface descriptor and the session and IL helpers
// of the compiler tests (TestHost.h).
#include "tests/compiler/core/TestHost.h"

#include <cstring>

#include <cstdlib>
#include <new>
#include <string>

#include "tools/ilasm/IlAssembler.h"

namespace {
// Connects the compiler to a counting host for tests and fuzz targets. The file and query
// callbacks are inert stubs, while allocation goes to the host, which can then account for the
// compiler's memory. The helpers build on that descriptor to place a session in host memory,
// assemble a minimal program and compile tokens into a cleared record.
std::int32_t query(void*, std::uint32_t, std::uint32_t* out) {
    *out = 0;
    return 0;
}
void* fileOpen(void*, const char*, std::int32_t) { return nullptr; }
std::int32_t fileClose(void*, void*) { return 0; }
std::uint32_t fileRead(void*, void*, void*, std::uint32_t) { return 0; }
std::uint32_t fileWrite(void*, void*, const void*, std::uint32_t) { return 0; }
}  // namespace

CompilerHostDesc hostDescriptor(CountingHost& host) {
    CompilerHostDesc desc{};
    desc.callerWord0 = -1;
    desc.targetId = compilerTargetForChip(COMPILER_CHIP_VARROW);
    desc.unused[5] = 2;
    // Handed back to allocate and free as their first argument, so the host must outlive whatever
    // is made from this descriptor.
    desc.userData = &host;
    desc.allocate = &CountingHost::allocate;
    desc.free = &CountingHost::free;
    desc.query = query;
    desc.fileOpen = fileOpen;
    desc.fileClose = fileClose;
    desc.fileRead = fileRead;
    desc.fileWrite = fileWrite;
    return desc;
}

CompilerSession* newSession(CountingHost& host) {
    void* block = CountingHost::allocate(&host, sizeof(CompilerSession));
    auto* session = new (block) CompilerSession();
    CompilerHostDesc d = hostDescriptor(host);
    session->init(d.userData, d.allocate, d.free, d.debugPrint, d.fileOpen, d.fileClose, d.fileRead,
                  d.fileWrite, d.query);
    return session;
}

void deleteSession(CountingHost& host, CompilerSession* session) {
    // Must come before the free, because the session object itself lies in that block.
    session->releaseResources(true);
    CountingHost::free(&host, session);
}

std::unique_ptr<AnyShaderRecord> newShaderRecord() {
    auto record = std::make_unique<AnyShaderRecord>();
    // Clears padding and the bytes of both union members, so whole records can be compared with
    // memcmp.
    std::memset(static_cast<void*>(record.get()), 0, sizeof(AnyShaderRecord));
    return record;
}

std::int32_t compileTokens(CompilerInstance* instance, const std::vector<std::uint32_t>& tokens,
                           AnyShaderRecord& record) {
    CompileInput input{};
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
    // Pixel programs also go through the vertex member: both union members start at the same
    // address.
    return compilerCompile(instance, &input, &record.vertex.info);
}

std::vector<std::uint32_t> ilProgram(std::uint32_t shaderType) {
    std::string text = "type " + std::to_string(shaderType) + "\n";
    // Type 0 gives "type 0, mov ep0, v0, end"; type 1 gives only "type 1, end".
    if (shaderType != 1) text += "mov ep0, v0\n";
    text += "end\n";
    return iltest::assembleIl(text);
}
