// Vertex processing: constants, vertex fetches and the vertex program runs.
#include "host/dodadozivod/VertexProcessing.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace dv {
namespace {

using namespace zel::gpu;

constexpr DWORD ELEMENT_UNSIGNED_BYTE = 1;
constexpr DWORD ELEMENT_FLOAT = 4;
// Signed 16.16 fixed point: fetch divides the stored integer by 65536, so 0x00018000 reads as 1.5.
constexpr DWORD ELEMENT_FIXED = 5;

// The fetch callbacks of one draw: the fetch table, the elements and the
// buffers they read.
class VertexFetcher final : public FetchSource {
public:
    // Keeps the reference and the pointer without copying what they name, so the stage input and
    // the linker's fetch table must outlive every run that uses this fetcher.
    VertexFetcher(const VertexStageInput& input, const int32_t (*table)[7])
        : input_(input), table_(table) {}

    bool fetchVertex(const VertexFetchRequest& request, uint32_t result[4]) override {
        return fetch(request, result);
    }

    // Empty until a fetch is refused. shadeVertices puts this text in place of the interpreter's
    // own message when a run ends with FETCH_FAILED.
    const std::string& error() const { return error_; }

private:
    // Keeps the first message only, so the root cause survives later refusals. The constant false
    // lets fetch refuse and return in one statement.
    bool refuse(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // Resolves a fetch in steps: the constant must be listed in the fetch table, the attribute map
    // turns it into an element, and the element gives buffer, offset, stride and format. The
    // result is written only after every check has passed.
    bool fetch(const VertexFetchRequest& request, uint32_t result[4]) {
        const uint32_t constant = request.constantIndex;
        if (!table_) return refuse("vertex fetch without a fetch table in the linker data");
        // Only the first column of each row is read, as a list of permitted constants; the format
        // comes from the attached element. All FETCH_TABLE_ENTRIES rows are scanned, so the table
        // must be that long.
        bool listed = false;
        for (uint32_t i = 0; i < FETCH_TABLE_ENTRIES; ++i)
            listed |= table_[i][0] == static_cast<int32_t>(constant);
        if (!listed)
            return refuse("fetch constant " + std::to_string(constant) +
                          " has no entry in the fetch table");
        const host::DvContextInfo& info = *input_.info;
        const DvVertexElement* element = nullptr;
        // Entry j of the map holds the fetch constant that element j feeds. The first match wins,
        // and the scan ends with the shorter of the two arrays.
        for (std::size_t j = 0; j < info.elements.size() && j < info.attributeMap.size(); ++j)
            if (info.attributeMap[j] == static_cast<int>(constant)) {
                element = &info.elements[j];
                break;
            }
        if (!element)
            return refuse("vertex input " + std::to_string(constant) + " has no attached element");

        const float indexValue = floatOf(request.index);
        // Written as a negated comparison so that NaN is refused along with negative values.
        if (!(indexValue >= 0.0f) || indexValue >= 4294967296.0f)
            return refuse("vertex index outside the buffer");
        const uint64_t index = static_cast<uint64_t>(std::lround(double(indexValue)));

        const DWORD bytes = element->type == ELEMENT_UNSIGNED_BYTE ? 1 : 4;
        if ((element->type != ELEMENT_UNSIGNED_BYTE && element->type != ELEMENT_FLOAT &&
             element->type != ELEMENT_FIXED) ||
            element->componentCount < 1 || element->componentCount > 4)
            return refuse("vertex element of type " + std::to_string(element->type) + " with " +
                          std::to_string(element->componentCount) + " components");
        const std::vector<BYTE>* data = input_.buffer ? input_.buffer(element->buffer) : nullptr;
        if (!data) return refuse("vertex element without a live buffer");
        // Computed in 64 bits so the bounds test sees the true end. With offset 12, stride 20,
        // index 3 and three floats, start is 72 and length 12, so the buffer needs at least 84
        // bytes. A stride of 0 is taken literally: every index then reads the same bytes.
        const uint64_t start = uint64_t(element->offset) + index * element->stride;
        const uint64_t length = uint64_t(bytes) * element->componentCount;
        if (start + length > data->size())
            return refuse("vertex fetch outside its buffer (vertex " + std::to_string(index) +
                          ", input " + std::to_string(constant) + ")");

        float stored[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        for (DWORD c = 0; c < element->componentCount; ++c) {
            const BYTE* p = data->data() + start + c * bytes;
            if (element->type == ELEMENT_UNSIGNED_BYTE) {
                // Normalized bytes map 0-255 onto 0-1, so 51 becomes 0.2. The flag has no effect
                // on float and fixed elements.
                stored[c] = element->normalized ? float(*p) / 255.0f : float(*p);
            } else {
                uint32_t w;
                // Copied rather than dereferenced, because offset and stride may leave the
                // component unaligned.
                std::memcpy(&w, p, 4);
                stored[c] = element->type == ELEMENT_FLOAT
                                ? floatOf(w)
                                : float(static_cast<int32_t>(w)) * (1.0f / 65536.0f);
            }
        }
        for (int c = 0; c < 4; ++c) {
            // Two bits per result component, lowest bits first: 0xE4 keeps x, y, z, w in order,
            // 0xC6 swaps x and z.
            const uint32_t from = (element->swizzle >> (2 * c)) & 3u;
            // A swizzle names only stored components; the rest keep their defaults.
            const float defaults[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            // The default follows the destination, not the source: a two-component element under
            // 0xE4 yields (x, y, 0, 1).
            result[c] = wordOf(from < element->componentCount ? stored[from] : defaults[c]);
        }
        return true;
    }

    const VertexStageInput& input_;
    const int32_t (*table_)[7];
    std::string error_;
};

}  // namespace

// Fills float constants from the loaded values, then literals, loops and booleans from the
// linker's records. Nothing is cleared first, so registers that neither source names keep the
// caller's contents, and a refused record block leaves the floats already written.
bool loadStageConstants(GpuConstants& out, const std::vector<float>& loaded, const void* records,
                        DWORD recordCount, std::string& error) {
    // Four consecutive floats make one register, so value 5 lands in register 1, component y.
    // Values past the last register are ignored.
    for (std::size_t f = 0; f < loaded.size() && f < FLOAT_CONSTANT_COUNT * 4; ++f)
        out.floats[f / 4][f % 4] = wordOf(loaded[f]);
    // Must come before the pointer check: a null record pointer is acceptable when the count is
    // zero.
    if (recordCount == 0) return true;
    if (!records || recordCount > MAX_CONSTANT_RECORDS) {
        error = "bad linker data: " + std::to_string(recordCount) + " constant records at " +
                (records ? "an address" : "null");
        return false;
    }
    for (DWORD i = 0; i < recordCount; ++i) {
        ConstantRecord r;
        std::memcpy(&r, static_cast<const BYTE*>(records) + std::size_t(i) * sizeof r, sizeof r);
        if (r.category != 0) continue;  // filled by the backend's own state, if at all
        // A record with an unknown kind or a register number out of range matches no branch and is
        // skipped without an error.
        if (r.valueKind == 0 && r.registerNumber < LITERAL_CONSTANT_COUNT) {
            std::memcpy(out.literals[r.registerNumber], r.values, sizeof r.values);
        } else if (r.valueKind == 1 && r.registerNumber < LOOP_CONSTANT_COUNT) {
            out.loops[r.registerNumber] = {static_cast<int32_t>(r.values[0]),
                                           static_cast<int32_t>(r.values[1]),
                                           static_cast<int32_t>(r.values[2])};
        } else if (r.valueKind == 2 && r.registerNumber < BOOL_CONSTANT_COUNT) {
            out.bools[r.registerNumber] = r.values[0] != 0;
        }
    }
    return true;
}

// Returns the interpreter for these bytes from a per-thread cache compared by content, decoding on
// a miss. The reference holds only until a later call on the same thread evicts the entry. The
// interpreter is shared between draws, so callers set its constants and sources again before
// running it.
zel::gpu::MicrocodeInterpreter& decodedProgram(const std::vector<BYTE>& microcode) {
    struct Entry {
        std::vector<BYTE> bytes;
        std::unique_ptr<MicrocodeInterpreter> program;
        uint64_t lastUse = 0;
    };
    // A draw uses a vertex and a pixel program; a scene alternates a few.
    constexpr std::size_t CAPACITY = 16;
    thread_local std::vector<Entry> entries;
    thread_local uint64_t clock = 0;
    ++clock;
    for (Entry& e : entries)
        if (e.bytes == microcode) {
            e.lastUse = clock;
            return *e.program;
        }
    // Whole words only, as the interpreter reads them.
    std::vector<uint32_t> words(microcode.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), microcode.data(), words.size() * 4);
    auto program =
        std::make_unique<MicrocodeInterpreter>(words.data(), static_cast<uint32_t>(words.size()));
    Entry* slot;
    if (entries.size() < CAPACITY) {
        // Growing the vector moves the entries but not the interpreters, which sit behind
        // unique_ptr, so references returned earlier stay valid.
        slot = &entries.emplace_back();
    } else {
        // When full, the entry with the oldest lastUse is replaced, which destroys its
        // interpreter.
        slot = &entries.front();
        for (Entry& e : entries)
            if (e.lastUse < slot->lastUse) slot = &e;
    }
    slot->bytes = microcode;
    slot->program = std::move(program);
    slot->lastUse = clock;
    return *slot->program;
}

// Produces one shaded vertex per index, in index order, running the program once per distinct
// index. A missing binary or linker data fails before out is touched; a failure during the runs
// leaves it partly filled.
bool shadeVertices(const VertexStageInput& input, const std::vector<uint32_t>& indices,
                   std::vector<ShadedVertex>& out, std::string& error) {
    if (!input.binary || input.binary->empty()) {
        error = "no vertex program binary";
        return false;
    }
    if (!input.linker) {
        error = "no linker data";
        return false;
    }
    const DvLinkerData& linker = *input.linker;
    auto constants = std::make_unique<GpuConstants>();
    if (!loadStageConstants(*constants, input.info->constants[0], linker.vertexConstants,
                            linker.vertexConstantCount, error))
        return false;

    // May be null; that matters only if the program fetches, when the fetcher refuses.
    const auto* table = static_cast<const int32_t(*)[7]>(linker.vertexFetches);
    VertexFetcher fetcher(input, table);
    MicrocodeInterpreter& program = decodedProgram(*input.binary);
    program.setConstants(constants.get());
    program.setFetchSource(&fetcher);
    program.setTextureSampler(nullptr);

    out.assign(indices.size(), ShadedVertex{});
    std::unordered_map<uint32_t, std::size_t> shaded;  // index -> first position in out
    MicrocodeRunResult run;                            // reused by every vertex
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const uint32_t index = indices[i];
        if (auto it = shaded.find(index); it != shaded.end()) {
            out[i] = out[it->second];
            continue;
        }
        MicrocodeInvocation invocation;
        // The program receives the vertex index as a float in the first component of register 0.
        invocation.registers[0][0] = wordOf(float(index));
        program.run(invocation, run);
        if (!run.ok()) {
            error = "vertex program: " +
                    (run.error == MicrocodeError::FETCH_FAILED && !fetcher.error().empty()
                         ? fetcher.error()
                         : std::string(microcodeErrorName(run.error)) + ": " + run.message);
            return false;
        }
        const ExportValue* position = run.exportOf(POSITION_EXPORT);
        // All four components must have been written, since clipping and the perspective divide
        // use each of them.
        if (!position || (position->written & 0xF) != 0xF) {
            error = "vertex program: no position export";
            return false;
        }
        ShadedVertex& v = out[i];
        for (int c = 0; c < 4; ++c) v.position[c] = floatOf(position->words[c]);
        for (const ExportValue& e : run.exports) {
            if (e.number >= MAX_PARAMETER_SLOTS) continue;
            v.parameterMask |= 1u << e.number;
            // Components the program did not write become 0, or 1 for w: an export of x and y
            // alone gives (x, y, 0, 1).
            for (int c = 0; c < 4; ++c)
                v.parameters[e.number][c] = e.has(c) ? floatOf(e.words[c]) : c == 3 ? 1.0f : 0.0f;
        }
        // Recorded only once out[i] is complete, because later repeats of the index copy that
        // entry whole.
        shaded.emplace(index, i);
    }
    return true;
}

}  // namespace dv
