// Compiler tests over a counting host: its interface descriptor, and helpers
// that build sessions and IL headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "contracts/compiler/ShaderInfo.h"
#include "contracts/compiler/Compiler.h"
#include "compiler/core/Session.h"
#include "tests/compiler/ir/CountingHost.h"

using namespace zel;

// A descriptor with every callback set on the counting host, targeting the
// Varrow GPU.
CompilerHostDesc hostDescriptor(CountingHost& host);

// A session made directly on the host, without an instance.
CompilerSession* newSession(CountingHost& host);
void deleteSession(CountingHost& host, CompilerSession* session);

// The smallest IL program of a shader type (byte 2 of token 1) that the
// front end builds: vertex-like types export a position, a pixel program
// gets the default colour export.
std::vector<std::uint32_t> ilProgram(std::uint32_t shaderType);

// An output record with room for either kind, cleared.
union AnyShaderRecord {
    PixelShaderInfo pixel;
    VertexShaderInfo vertex;
};
std::unique_ptr<AnyShaderRecord> newShaderRecord();

// Compiles exactly `tokens` into `record` and answers the interface's result.
std::int32_t compileTokens(CompilerInstance* instance, const std::vector<std::uint32_t>& tokens,
                           AnyShaderRecord& record);
