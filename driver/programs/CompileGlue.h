// Compile glue: compiles generated programs through the compiler interface
// and turns the output into what the render backend needs.
//
// A pixel compile leaves its interpolator link records with the glue for
// the vertex compiles that follow; the glue keeps its own copy of them, so
// they stay valid when the pixel program that produced them is freed by a
// cache flush. Every field taken from the compiler's output (counts, slot
// numbers, shift amounts) is bounded before it is used.
#pragma once

#include <cstdint>

#include "driver/RenderContext.h"
#include "driver/fft/FftProgram.h"
#include "driver/programs/ProgramOutput.h"

namespace d3dm {

class ProgramCompiler {
public:
    explicit ProgramCompiler(CompilerInstance* instance = nullptr) : instance_(instance) {}

    void setInstance(CompilerInstance* instance) { instance_ = instance; }
    CompilerInstance* instance() const { return instance_; }
    // When on, each compile prints its source header and, when it succeeds,
    // the microcode words to standard output.
    void setDebug(bool on) { debug_ = on; }
    bool debug() const { return debug_; }

    // Compile a program whose token stream is written. true on success;
    // false leaves the program's output tail and the kept link records
    // unchanged. `constantCapacity` is the cache's constant-layout capacity.
    bool compilePixelProgram(fft::PixelFftProgram& program, std::uint32_t constantCapacity);
    bool compileVertexProgram(fft::VertexFftProgram& program, std::uint32_t constantCapacity);

    // Whether the last compile that failed failed for lack of memory (the
    // compiler's or the driver's own): another try may succeed once memory
    // is back, where any other failure would only repeat.
    bool lastFailureWasMemory() const { return lastFailureWasMemory_; }

    // The link records of the last compiled pixel program (a copy).
    const LinkRecord* pixelLinkRecords() const { return linkRecords_; }
    std::uint32_t pixelLinkRecordCount() const { return linkRecordCount_; }

private:
    bool compile(const std::uint32_t* tokens, std::uint32_t tokenCapacity,
                 const CompileLinkInput& link, ShaderInfo& output, std::int32_t shaderKind,
                 std::uint32_t constantCapacity, std::uint32_t constantCount, bool vertex);

    CompilerInstance* instance_;
    LinkRecord linkRecords_[MAX_LINK_INPUT_RECORDS] = {};
    std::uint32_t linkRecordCount_ = 0;
    bool debug_ = false;
    bool lastFailureWasMemory_ = false;
    bool memoryFailure() {
        lastFailureWasMemory_ = true;
        return false;
    }
};

// The pixel program's shade mask and interpolator slots from its link
// records (byte 0 kind, byte 1 usage index, byte 2 slot; bytes signed).
// At most 48 records are read; a slot outside 0-31 leaves the mask alone.
void applyPixelLinkRecords(fft::PixelFftProgram& program, const LinkRecord* records,
                           std::uint32_t count);

// Driver constant records from a program's inline constant entries; answers
// the number of records written (at most `capacity`).
std::uint32_t collectShaderConstants(const ShaderConstantEntry* entries, std::uint32_t count,
                                     DriverConstantRecord* out, std::uint32_t capacity);

// Output records: allocated zeroed, freed with their side arrays.
PixelOutputRecord* allocatePixelOutput();
VertexOutputRecord* allocateVertexOutput();
void releasePixelOutput(fft::PixelFftProgram& program);
void releaseVertexOutput(fft::VertexFftProgram& program);

// Fills the linker data from the current vertex program, its pre-built
// variant and the current pixel program (every byte: the words nothing
// sets are 0).
void fillLinkerData(LinkerData& data, const fft::VertexFftProgram* vertex,
                    const fft::VertexFftProgram* variant, const fft::PixelFftProgram* pixel);

// fillLinkerData, then hands the record to the backend.
void setLinkerData(BackendContext context, BackendGpuProgram gpuProgram, LinkerData& data,
                   const fft::VertexFftProgram* vertex, const fft::VertexFftProgram* variant,
                   const fft::PixelFftProgram* pixel);

// The same record kept in the vertex program's output record: its vertex
// fields are filled at the program's first link with `variant`, its pixel
// fields at each link; the kept record is handed to the backend and
// answered (its bytes equal setLinkerData's). A vertex program without an
// output record takes setLinkerData's path with `data`, which is answered.
const LinkerData* linkPrograms(BackendContext context, BackendGpuProgram gpuProgram,
                               LinkerData& data, const fft::VertexFftProgram* vertex,
                               const fft::VertexFftProgram* variant,
                               const fft::PixelFftProgram* pixel);

}  // namespace d3dm
