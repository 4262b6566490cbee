// Compile glue of the generated programs: compile requests, output
// records, driver constant records, link records and the linker data.
#include "driver/programs/CompileGlue.h"

#include <cstdio>

#include "contracts/varrow/Disassembler.h"
#include "driver/programs/IlDump.h"
#include <cstring>

namespace d3dm {
namespace {

using fft::fftCalloc;
using fft::fftFree;

// Both capacities size the allocations and are also reported to the compiler through attach(). The
// two uses must stay equal, or the compiler would be told of room the arrays do not have.
constexpr std::uint32_t FLOAT_LIST_CAPACITY = 256;
constexpr std::uint32_t INT_LIST_CAPACITY = 32;

// The four list and table arrays of one compile, freed whatever happens.
struct ConstantArrays {
    // The pointers start null so that the destructor has defined values to release even when
    // allocate() stops short of a full set.
    ShaderConstantEntry* floatList = nullptr;
    KeyedConstant* floatTable = nullptr;
    ShaderConstantEntry* intList = nullptr;
    KeyedConstant* intTable = nullptr;

    // Tries all four allocations before testing them. After a partial failure the arrays that did
    // succeed stay in their fields, and the destructor releases them.
    bool allocate() {
        floatList = static_cast<ShaderConstantEntry*>(
            fftCalloc(FLOAT_LIST_CAPACITY, sizeof(ShaderConstantEntry)));
        floatTable =
            static_cast<KeyedConstant*>(fftCalloc(FLOAT_LIST_CAPACITY, sizeof(KeyedConstant)));
        intList = static_cast<ShaderConstantEntry*>(
            fftCalloc(INT_LIST_CAPACITY, sizeof(ShaderConstantEntry)));
        intTable = static_cast<KeyedConstant*>(fftCalloc(INT_LIST_CAPACITY, sizeof(KeyedConstant)));
        return floatList && floatTable && intList && intTable;
    }
    ~ConstantArrays() {
        fftFree(floatList);
        fftFree(floatTable);
        fftFree(intList);
        fftFree(intTable);
    }
    // Lends the arrays to the compiler's output structure for the length of one compile. Ownership
    // stays here, so detach() has to run before this object goes out of scope.
    void attach(ShaderInfo& info) const {
        info.listCapacity[CONSTANT_LIST_FLOAT] = FLOAT_LIST_CAPACITY;
        info.listCapacity[CONSTANT_LIST_INT] = INT_LIST_CAPACITY;
        info.tableCapacity[CONSTANT_LIST_FLOAT] = FLOAT_LIST_CAPACITY;
        info.tableCapacity[CONSTANT_LIST_INT] = INT_LIST_CAPACITY;
        info.listEntries[CONSTANT_LIST_FLOAT] = floatList;
        info.tableEntries[CONSTANT_LIST_FLOAT] = floatTable;
        info.listEntries[CONSTANT_LIST_INT] = intList;
        info.tableEntries[CONSTANT_LIST_INT] = intTable;
    }
    // The ShaderInfo sits in an output record that outlives the arrays. Without this step it would
    // keep pointers to freed memory.
    static void detach(ShaderInfo& info) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            info.listEntries[i] = nullptr;
            info.tableEntries[i] = nullptr;
        }
    }
};

void printRule(const char* text) { std::fputs(text, stdout); }

void dumpSource(const fft::IlTokenStream& tokens) {
    printRule("\n------------------------- Source Shader --------------------------------------\n");
    dumpIlProgram(nullptr, &tokens, stdout);
    printRule(
        "\n--------------------------------------------------------------------------------\n\n");
}

// The reported size is clamped to the microcode buffer's capacity, so the listing never reads past
// the buffer.
void dumpMicrocode(const ShaderInfo& info) {
    // The back end's listing, with the hardware header and closing rule.
    zel::printHardwareListing(
        stdout, info.microcode,
        std::min<std::uint32_t>(info.microcodeSize, MICROCODE_CAPACITY_BYTES));
    std::fflush(stdout);
}

// Driver constant records of an inline table, replacing earlier ones.
bool collectConstants(const InlineConstantTable& table, DriverConstantRecord*& records,
                      std::uint32_t& count) {
    // The old array is released and both outputs are reset before anything can return. An empty
    // table or a failed allocation therefore leaves a null pointer with a count of 0, not a stale
    // pair.
    fftFree(records);
    records = nullptr;
    count = 0;
    const std::uint32_t entries = std::min<std::uint32_t>(table.count, INLINE_CONSTANT_CAPACITY);
    if (entries == 0) return true;
    // One record per table entry is the worst case, since an entry opens at most one record.
    // Entries that share a register merge, so the count may end up lower: entries for registers 5,
    // 5 and 7 allocate three records and use two.
    records = static_cast<DriverConstantRecord*>(fftCalloc(entries, sizeof(DriverConstantRecord)));
    if (!records) return false;
    count = collectShaderConstants(table.entries, entries, records, entries);
    return true;
}

}  // namespace

// Folds single-component entries into one record per register and returns the number of records
// written. Entries for register 5 with component 0 value a and component 2 value b give one record
// holding {a, 0, b, 0}. If a component appears twice, the later value wins.
std::uint32_t collectShaderConstants(const ShaderConstantEntry* entries, std::uint32_t count,
                                     DriverConstantRecord* out, std::uint32_t capacity) {
    std::uint32_t records = 0;
    // Both live outside the loop because the default case below relies on them carrying over from
    // the previous entry. An unlisted type in first position gets kind 0 and category 0.
    std::uint32_t kind = 0, category = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        const ShaderConstantEntry& e = entries[n];
        switch (e.entryType) {
            case SHADER_CONSTANT_INT:
                kind = 1;
                category = 0;
                break;
            case SHADER_CONSTANT_FLOAT:
                kind = 0;
                category = 0;
                break;
            case SHADER_CONSTANT_BOOL:
                kind = 2;
                category = 0;
                break;
            case 11:
            case 12:
                kind = 0;
                category = 1;
                break;
            case 19:
                kind = 0;
                category = 2;
                break;
            default: break;  // other driver constants keep the previous kind
        }
        // Kinds 0 and 1 place the value at its component, kind 2 at x.
        const std::uint32_t component = kind == 2 ? 0 : static_cast<std::uint32_t>(e.component) & 3;
        bool found = false;
        // The search goes by register number alone, so a merged record keeps the kind and category
        // of the entry that opened it.
        for (std::uint32_t r = 0; r < records; ++r) {
            if (out[r].registerNumber == static_cast<std::uint32_t>(e.registerNumber)) {
                out[r].values[component] = e.value;
                found = true;
            }
        }
        // When the output is full, entries for new registers are dropped, but the loop goes on
        // because later entries may still fill components of existing records.
        if (found || records >= capacity) continue;
        DriverConstantRecord& r = out[records++];
        // The four values are zeroed first, so components that no entry supplies read as 0.
        r = {kind, 1, category, static_cast<std::uint32_t>(e.registerNumber), {0, 0, 0, 0}};
        r.values[component] = e.value;
    }
    return records;
}

// Shared path of the pixel and vertex compiles. It does not clear the output, so callers zero the
// shader record beforehand and put any presets in after that. False means failure, and
// lastFailureWasMemory_ is reset here so that an earlier memory failure is not taken for this
// one's.
bool ProgramCompiler::compile(const std::uint32_t* tokens, std::uint32_t tokenCapacity,
                              const CompileLinkInput& link, ShaderInfo& output,
                              std::int32_t shaderKind, std::uint32_t constantCapacity,
                              std::uint32_t constantCount, bool vertex) {
    lastFailureWasMemory_ = false;
    if (!tokens) return false;
    ConstantArrays arrays;
    if (!arrays.allocate()) return memoryFailure();
    arrays.attach(output);
    output.shaderKind = shaderKind;

    CompileInput input{};
    input.linkInput = &link;
    input.tokens = tokens;
    input.tokenCapacity = tokenCapacity;
    // The free map holds one bit per float constant, 32 to a word, and 256 constants fill words 0
    // to 7. A capacity of 224 sets seven words and leaves 224-255 unavailable. A constantCount of
    // 40 then clears all of word 0 and bits 0-7 of word 1.
    const std::uint32_t capacity = std::min<std::uint32_t>(constantCapacity, 256);
    for (std::uint32_t w = 0; w < (capacity + 31) / 32; ++w)
        input.freeFloatConstantMap[w] = 0xFFFFFFFFu;
    // The program's own constants are not free.
    for (std::uint32_t r = 0; r < constantCount && r < 256; ++r)
        input.freeFloatConstantMap[r / 32] &= ~(1u << (r % 32));
    // Float constants 253-255 belong to the position variants.
    if (vertex) input.freeFloatConstantMap[7] &= ~0xE0000000u;

    const std::int32_t result = compilerCompile(instance_, &input, &output);
    // Done before the result is looked at, so success and failure alike leave no borrowed pointers
    // in the output.
    ConstantArrays::detach(output);
    if (result == COMPILE_RESULT_OUT_OF_MEMORY) return memoryFailure();
    return result == COMPILE_RESULT_OK;
}

// Needs program.output to hold a pixel record already, and a token stream that recorded no
// failure. On success it also stores the link records that the next vertex compile reads, so the
// pixel program has to be compiled first.
bool ProgramCompiler::compilePixelProgram(fft::PixelFftProgram& program,
                                          std::uint32_t constantCapacity) {
    auto* out = static_cast<PixelOutputRecord*>(program.output);
    if (!out || program.tokens.failed()) return false;
    // Applying the link records only clears bits, so the mask must start full on each compile.
    // Otherwise bits cleared by an earlier compile would stay cleared.
    program.shadeMask = 0xFFFFFFFFu;
    out->masksStamp = 0;
    if (debug_) dumpSource(program.tokens);

    CompileLinkInput link{};
    // Only the shader part is zeroed. The constants pointer next to it must survive, because
    // collectConstants() frees the old array through it.
    std::memset(&out->shader, 0, sizeof out->shader);
    if (!compile(program.tokens.items, program.tokens.capacity, link, out->shader.info,
                 SHADER_KIND_PIXEL, constantCapacity, program.constantCount, false))
        return false;
    if (debug_) dumpMicrocode(out->shader.info);

    const PixelShaderTail& tail = out->shader.tail;
    if (!collectConstants(tail.inlineConstants, out->constants, out->constantCount))
        return memoryFailure();
    std::memcpy(out->summary, tail.summary, sizeof out->summary);

    // Keep a copy of the link records for the vertex compiles that follow.
    linkRecordCount_ = std::min<std::uint32_t>(tail.linkRecordCount, PIXEL_LINK_RECORD_CAPACITY);
    std::memcpy(linkRecords_, tail.linkRecords, linkRecordCount_ * sizeof(LinkRecord));
    applyPixelLinkRecords(program, linkRecords_, linkRecordCount_);
    return true;
}

// Turns link records into program state: kind 2 removes a slot from the shade mask, kind 6 assigns
// an interpolator slot to a stage, and other kinds are ignored.
void applyPixelLinkRecords(fft::PixelFftProgram& program, const LinkRecord* records,
                           std::uint32_t count) {
    count = std::min<std::uint32_t>(count, PIXEL_LINK_RECORD_CAPACITY);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The low three bytes are kind, usage and slot. 0x00030002 is kind 2 with slot 3 and
        // clears mask bit 3, giving 0xFFFFFFF7 from a full mask. 0x00020506 is kind 6 and gives
        // slot 2 to the stage whose texture coordinate input is 5.
        const std::uint32_t word = records[i].word0;
        const std::uint32_t kind = word & 0xFF;
        const std::int8_t usage = static_cast<std::int8_t>((word >> 8) & 0xFF);
        // The signed type turns 0xFF into -1, which the slot >= 0 test below relies on before
        // shifting.
        const std::int8_t slot = static_cast<std::int8_t>((word >> 16) & 0xFF);
        if (kind == 2) {
            // A slot outside the mask (0xFF is "none") changes nothing.
            if (slot >= 0 && slot < 32) program.shadeMask &= ~(1u << slot);
        } else if (kind == 6) {
            // Only the first stage with a matching input receives the slot, even if a later stage
            // uses the same input.
            for (std::uint32_t s = 0; s < fft::FFT_STAGE_COUNT; ++s) {
                if (static_cast<std::int32_t>(program.texCoordInputs[s]) == usage) {
                    program.interpolatorSlots[s] = slot;
                    break;
                }
            }
        }
    }
}

// Compiles against the link records kept from the last successful pixel compile, then rebuilds the
// stream, fetch and constant arrays of the output record. A failed compile returns before those
// arrays are touched.
bool ProgramCompiler::compileVertexProgram(fft::VertexFftProgram& program,
                                           std::uint32_t constantCapacity) {
    auto* out = static_cast<VertexOutputRecord*>(program.output);
    if (!out || program.tokens.failed()) return false;
    if (debug_) dumpSource(program.tokens);

    CompileLinkInput link{};
    link.linkMode = 1;
    // The kept records are clamped again because the link input has its own capacity. Records
    // beyond it are not passed on.
    link.linkRecordCount = std::min<std::uint32_t>(linkRecordCount_, MAX_LINK_INPUT_RECORDS);
    std::memcpy(link.records, linkRecords_, link.linkRecordCount * sizeof(LinkRecord));

    std::memset(&out->shader, 0, sizeof out->shader);
    // The cached link record points at the arrays replaced below, so it is invalidated before the
    // compile. linkPrograms() then has to rebuild it.
    out->linkReady = out->mapReady = false;
    // Presets each link word with its index in the second byte and 0xFF in the top two, so entry 3
    // becomes 0xFFFF0300. This has to follow the memset, which would wipe it, and precede the
    // compile.
    for (std::uint32_t i = 0; i < VERTEX_FIRST_GROUP_LINK_RECORDS; ++i)
        out->shader.tail.firstGroupLinks[i].word0 = (i << 8) | 0xFFFF0000u;
    if (!compile(program.tokens.items, program.tokens.capacity, link, out->shader.info,
                 SHADER_KIND_VERTEX, constantCapacity, program.constantCount, true))
        return false;
    if (debug_) dumpMicrocode(out->shader.info);

    fftFree(out->streams);
    fftFree(out->fetches);
    // The pointers are cleared right after the frees because later steps can still return early.
    // Releasing or recompiling the program would otherwise free the same arrays twice.
    out->streams = nullptr;
    out->fetches = nullptr;
    out->streamCount = 0;
    const VertexShaderTail& tail = out->shader.tail;
    if (!collectConstants(tail.inlineConstants, out->constants, out->constantCount))
        return memoryFailure();
    out->streams = static_cast<VertexStreamEntry*>(
        fftCalloc(VERTEX_STREAM_ENTRIES, sizeof(VertexStreamEntry)));
    out->fetches =
        static_cast<VertexFetchEntry*>(fftCalloc(VERTEX_FETCH_ENTRIES, sizeof(VertexFetchEntry)));
    // If only one allocation succeeded, that array stays owned by the record, and the next compile
    // or releaseVertexOutput() frees it.
    if (!out->streams || !out->fetches) return memoryFailure();
    // An identity mapping that depends only on the index: entry 3 becomes {0, 0, 3, 3, 0}.
    for (std::uint32_t i = 0; i < VERTEX_STREAM_ENTRIES; ++i) out->streams[i] = {{0, 0, i, i, 0}};
    out->streamCount = VERTEX_STREAM_ENTRIES;

    const std::uint32_t fetchCount =
        std::min<std::uint32_t>(tail.fetchRecordCount, VERTEX_FETCH_RECORD_CAPACITY);
    for (std::uint32_t i = 0; i < VERTEX_FETCH_ENTRIES; ++i) {
        // Every entry gets this default first, and it remains when no fetch record names constant
        // i.
        out->fetches[i] = {{-1, 0, 0, 0, 1, 2, 3}};
        for (std::uint32_t f = 0; f < fetchCount; ++f) {
            if (tail.fetchRecords[f].fetchConstant == static_cast<std::int32_t>(i)) {
                // Copies the leading bytes of the fetch record, so the start of its layout must
                // match VertexFetchEntry. The first record for a constant wins, and constants
                // outside the table are never matched.
                std::memcpy(&out->fetches[i], &tail.fetchRecords[f], sizeof(VertexFetchEntry));
                break;
            }
        }
    }
    out->firstGroupLinkCount =
        std::min<std::uint32_t>(tail.firstGroupLinkCount, VERTEX_FIRST_GROUP_LINK_RECORDS);
    const bool processVertices = program.key.control & fft::VC_PROCESS_VERTICES;
    // The summary words change order here: {a, b, c, d, e} is stored as {b, c, a, d, e}. With the
    // process-vertices flag set, the last word is 1 whatever the compiler reported.
    out->tail[0] = tail.summary[1];
    out->tail[1] = tail.summary[2];
    out->tail[2] = tail.summary[0];
    out->tail[3] = tail.summary[3];
    out->tail[4] = processVertices ? 1 : tail.summary[4];
    return true;
}

// The first compile frees the record's old constants pointer, so the record has to start zeroed. A
// null result can be stored as is, since the compile functions reject a program without an output.
PixelOutputRecord* allocatePixelOutput() {
    return static_cast<PixelOutputRecord*>(fftCalloc(1, sizeof(PixelOutputRecord)));
}

// Zeroed memory also means linkReady starts false, so the first link fills the cached record
// completely.
VertexOutputRecord* allocateVertexOutput() {
    return static_cast<VertexOutputRecord*>(fftCalloc(1, sizeof(VertexOutputRecord)));
}

// Frees the owned array before the record that holds its pointer. Clearing program.output makes a
// second call do nothing.
void releasePixelOutput(fft::PixelFftProgram& program) {
    auto* out = static_cast<PixelOutputRecord*>(program.output);
    if (!out) return;
    fftFree(out->constants);
    fftFree(out);
    program.output = nullptr;
}

// Also ends the life of the cached link record embedded in the output, so a pointer returned by
// linkPrograms() for this program is invalid afterwards.
void releaseVertexOutput(fft::VertexFftProgram& program) {
    auto* out = static_cast<VertexOutputRecord*>(program.output);
    if (!out) return;
    fftFree(out->streams);
    fftFree(out->constants);
    fftFree(out->fetches);
    fftFree(out);
    program.output = nullptr;
}

namespace {

const VertexOutputRecord& vertexOutput(const fft::VertexFftProgram* program) {
    // Stands in for a missing program or output. Its null pointers and zero counts let the fill
    // code run without checks of its own.
    static const VertexOutputRecord EMPTY{};
    return program && program->output ? *static_cast<const VertexOutputRecord*>(program->output)
                                      : EMPTY;
}

// The fields of the vertex program `v` and its variant `x`; the others are
// left as they are.
void fillVertexFields(LinkerData& data, const VertexOutputRecord& v, const VertexOutputRecord& x) {
    // Pointers are borrowed from the output record, not copied, so the linker data is usable only
    // while those arrays live.
    data.vertexStreams = v.streams;
    data.vertexStreamCount = v.streamCount;
    data.vertexConstants = v.constants;
    data.vertexConstantCount = v.constantCount;
    // In the paired fields, index 0 is the variant and index 1 the main vertex program. The order
    // must be the same for constants, summaries, fetches and link counts.
    data.binaryConstants[0] = x.constants;
    data.binaryConstants[1] = v.constants;
    data.binaryConstantCounts[0] = x.constantCount;
    data.binaryConstantCounts[1] = v.constantCount;
    static_assert(sizeof data.vertexSummary == sizeof v.tail);
    std::memcpy(data.vertexSummary, v.tail, sizeof v.tail);
    std::memcpy(data.binarySummaries[0], x.tail, sizeof x.tail);
    std::memcpy(data.binarySummaries[1], v.tail, sizeof v.tail);
    data.vertexFetches = v.fetches;
    data.vertexLinkCount = v.firstGroupLinkCount;
    data.binaryFetches[0] = x.fetches;
    data.binaryFetches[1] = v.fetches;
    data.binaryLinkCounts[0] = x.firstGroupLinkCount;
    data.binaryLinkCounts[1] = v.firstGroupLinkCount;
}

// The pixel program's fields.
void fillPixelFields(LinkerData& data, const fft::PixelFftProgram* pixel) {
    static const PixelOutputRecord EMPTY{};
    const PixelOutputRecord& p =
        pixel && pixel->output ? *static_cast<const PixelOutputRecord*>(pixel->output) : EMPTY;
    data.pixelConstants = p.constants;
    data.pixelConstantCount = p.constantCount;
    // The copy below takes its length from the source, so the build must fail if the two summary
    // sizes ever differ.
    static_assert(sizeof data.pixelSummary == sizeof p.summary);
    std::memcpy(data.pixelSummary, p.summary, sizeof p.summary);
}

}  // namespace

void fillLinkerData(LinkerData& data, const fft::VertexFftProgram* vertex,
                    const fft::VertexFftProgram* variant, const fft::PixelFftProgram* pixel) {
    // Cleared first: the words nothing sets stay 0, and so do the padding
    // bytes of the 64-bit build's record, which the backend copies too.
    std::memset(&data, 0, sizeof data);
    // A null vertex, variant or pixel program is allowed and leaves its fields null or zero.
    fillVertexFields(data, vertexOutput(vertex), vertexOutput(variant));
    fillPixelFields(data, pixel);
}

void setLinkerData(BackendContext context, BackendGpuProgram gpuProgram, LinkerData& data,
                   const fft::VertexFftProgram* vertex, const fft::VertexFftProgram* variant,
                   const fft::PixelFftProgram* pixel) {
    fillLinkerData(data, vertex, variant, pixel);
    dv_gpuprogram_setlinkerdata(context, gpuProgram, &data);
}

// Sends the linker data to the backend and returns the record that was sent. That is the caller's
// data when there is no vertex output, and otherwise a record cached in the vertex output, in
// which case data is left untouched.
const LinkerData* linkPrograms(BackendContext context, BackendGpuProgram gpuProgram,
                               LinkerData& data, const fft::VertexFftProgram* vertex,
                               const fft::VertexFftProgram* variant,
                               const fft::PixelFftProgram* pixel) {
    auto* out = vertex ? static_cast<VertexOutputRecord*>(vertex->output) : nullptr;
    if (!out) {
        setLinkerData(context, gpuProgram, data, vertex, variant, pixel);
        return &data;
    }
    // Only the last variant is remembered, so linking with variants A, B and A again fills the
    // whole record three times. A null variant is a valid key as well.
    if (!out->linkReady || out->linkedVariant != variant) {
        fillLinkerData(out->linkRecord, vertex, variant, pixel);
        out->linkedVariant = variant;
        out->linkReady = true;
    } else {
        // The pixel program is not part of the cache key and may differ from the last call, so its
        // fields are refreshed even when the vertex part is reused.
        fillPixelFields(out->linkRecord, pixel);
    }
    dv_gpuprogram_setlinkerdata(context, gpuProgram, &out->linkRecord);
    return &out->linkRecord;
}

}  // namespace d3dm
