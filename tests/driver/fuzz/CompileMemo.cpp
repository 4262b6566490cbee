// The compile memo of the driver's fuzz module (d3dm_zel_fuzz): the
// driver's code, linked with every call of compilerCompile sent here.
//
// The driver fuzz targets are there for the driver's handling of records
// and command buffers; the compiler has a target of its own
// (fuzz_il_compile). Yet each input makes a context, and each context and
// many draws compile fixed-function programs, which would cost most of every
// input. So the first compile of each distinct request runs the compiler and
// keeps what it answered; a later request with the same bytes gets the same
// answer without compiling again. A request is everything the compiler
// reads: the input record with the token stream and link input it points
// to, and the output record as the caller prepared it (pointers left out).
// The answer is the result code, the whole output record and the constant
// lists and tables it points to.
//
// Entries are kept for the process's life, up to MEMO_BYTES; past that,
// requests not kept are compiled each time. An input that compiled something
// new holds more blocks after it than before, but run again it compiles
// nothing: libFuzzer's leak check, which looks closer only at inputs that
// hold more blocks after a second run too, keeps working for the whole run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "contracts/compiler/Compiler.h"

using namespace zel;

// The real entry (the linker's --wrap names it so).
extern "C" std::int32_t
__real__ZN3zel15compilerCompileEPNS_16CompilerInstanceEPKNS_12CompileInputEPNS_10ShaderInfoE(
    CompilerInstance* instance, const CompileInput* input, ShaderInfo* output);

namespace {

constexpr std::size_t MEMO_BYTES = std::size_t{768} << 20;

// Two independent 64-bit hashes of the request's bytes: equal requests have
// equal keys, and two requests that differ share a key with a chance of
// about 2^-128.
struct Key {
    std::uint64_t a = 0xCBF29CE484222325ull;
    std::uint64_t b = 0x9E3779B97F4A7C15ull;

    // Adds `size` bytes (a multiple of 4: every part is made of words),
    // eight at a time: a vertex record alone is about 15 KB.
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            mix(word);
        }
        if (i + 4 <= size) {
            std::uint32_t word;
            std::memcpy(&word, bytes + i, 4);
            mix(word);
        }
        // The length, so that runs of words cannot slide between parts.
        a = (a ^ size) * 0x100000001B3ull;
        b = (b ^ size) * 0xD6E8FEB86659FD93ull;
    }
    void mix(std::uint64_t word) {
        a = (a ^ word) * 0x100000001B3ull;
        b = (b + word + 1) * 0xD6E8FEB86659FD93ull;
        b ^= b >> 29;
    }
    // Adds a pointer field as its presence only.
    void addPresence(const void* pointer) {
        const std::uint32_t present = pointer != nullptr;
        add(&present, 4);
    }
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const { return static_cast<std::size_t>(key.a); }
};

// The output record with its pointers cleared, kept as runs of non-zero
// 32-bit words (the record is mostly zero: a microcode area of which a
// program uses a little, unused tables).
struct Answer {
    std::int32_t result = 0;
    std::vector<std::uint32_t> runs;  // offset, count, words...; offsets in words
    std::vector<ShaderConstantEntry> lists[3];
    std::vector<KeyedConstant> tables[3];

    std::size_t bytes() const {
        std::size_t total = sizeof *this + runs.size() * 4;
        for (int i = 0; i < 3; ++i)
            total += lists[i].size() * sizeof(ShaderConstantEntry) +
                     tables[i].size() * sizeof(KeyedConstant);
        return total;
    }
};

struct Memo {
    std::unordered_map<Key, Answer, KeyHash> answers;
    std::size_t bytes = 0;
};

Memo& memo() {
    static Memo* kept = new Memo;  // reachable for the whole run, never destroyed
    return *kept;
}

// The size of the output record the compiler writes for the record's shader
// kind; 0 for kinds the driver does not compile.
std::size_t recordSize(const ShaderInfo& output) {
    if (output.shaderKind == SHADER_KIND_PIXEL) return sizeof(PixelShaderInfo);
    if (output.shaderKind == SHADER_KIND_VERTEX) return sizeof(VertexShaderInfo);
    return 0;
}

// The record's words with its six pointers cleared.
std::vector<std::uint32_t> recordWords(const ShaderInfo& output, std::size_t size) {
    std::vector<std::uint32_t> words(size / 4);
    std::memcpy(words.data(), &output, size);
    auto clear = [&](const void* field) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(field) -
                                                        reinterpret_cast<const char*>(&output));
        std::memset(reinterpret_cast<char*>(words.data()) + at, 0, sizeof(void*));
    };
    for (int i = 0; i < 3; ++i) {
        clear(&output.listEntries[i]);
        clear(&output.tableEntries[i]);
    }
    return words;
}

bool requestKey(const CompileInput* input, const ShaderInfo* output, std::size_t size, Key& key) {
    if (!input || !output || !input->tokens || !input->linkInput) return false;
    // Requests with caller constants or a control record are not the
    // driver's: they go to the compiler unmemoized.
    for (int i = 0; i < 2; ++i)
        if (input->intConstants[i] || input->boolConstants[i] || input->floatConstants[i])
            return false;
    if (input->linkInput->controlRecord) return false;
    CompileInput plain = *input;
    plain.linkInput = nullptr;
    plain.tokens = nullptr;
    key.add(&plain, sizeof plain);
    key.add(input->linkInput, sizeof *input->linkInput);
    key.add(input->tokens, std::size_t{input->tokenCapacity} * 4);
    // The output record as prepared, in the pieces between its pointers.
    const char* record = reinterpret_cast<const char*>(output);
    const char* pointers[] = {reinterpret_cast<const char*>(&output->listEntries),
                              reinterpret_cast<const char*>(&output->tableEntries)};
    key.add(record, static_cast<std::size_t>(pointers[0] - record));
    for (int i = 0; i < 3; ++i) key.addPresence(output->listEntries[i]);
    const char* between = pointers[0] + sizeof output->listEntries;
    key.add(between, static_cast<std::size_t>(pointers[1] - between));
    for (int i = 0; i < 3; ++i) key.addPresence(output->tableEntries[i]);
    const char* rest = pointers[1] + sizeof output->tableEntries;
    key.add(rest, size - static_cast<std::size_t>(rest - record));
    return true;
}

Answer capture(std::int32_t result, const ShaderInfo& output, std::size_t size) {
    Answer answer;
    answer.result = result;
    std::vector<std::uint32_t> words = recordWords(output, size);
    for (std::size_t at = 0; at < words.size();) {
        if (words[at] == 0) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < words.size() && words[end] != 0) ++end;
        answer.runs.push_back(static_cast<std::uint32_t>(at));
        answer.runs.push_back(static_cast<std::uint32_t>(end - at));
        answer.runs.insert(answer.runs.end(), words.begin() + at, words.begin() + end);
        at = end;
    }
    for (int i = 0; i < 3; ++i) {
        if (output.listEntries[i])
            answer.lists[i].assign(
                output.listEntries[i],
                output.listEntries[i] + std::min(output.listCount[i], output.listCapacity[i]));
        if (output.tableEntries[i])
            answer.tables[i].assign(
                output.tableEntries[i],
                output.tableEntries[i] + std::min(output.tableCount[i], output.tableCapacity[i]));
    }
    return answer;
}

void replay(const Answer& answer, ShaderInfo& output, std::size_t size) {
    ShaderConstantEntry* lists[3];
    KeyedConstant* tables[3];
    for (int i = 0; i < 3; ++i) {
        lists[i] = output.listEntries[i];
        tables[i] = output.tableEntries[i];
    }
    auto* words = reinterpret_cast<std::uint32_t*>(&output);
    std::memset(words, 0, size);
    for (std::size_t at = 0; at < answer.runs.size();) {
        const std::uint32_t offset = answer.runs[at], count = answer.runs[at + 1];
        std::memcpy(words + offset, &answer.runs[at + 2], std::size_t{count} * 4);
        at += 2 + count;
    }
    for (int i = 0; i < 3; ++i) {
        output.listEntries[i] = lists[i];
        output.tableEntries[i] = tables[i];
        if (lists[i] && !answer.lists[i].empty())
            std::memcpy(lists[i], answer.lists[i].data(),
                        answer.lists[i].size() * sizeof(ShaderConstantEntry));
        if (tables[i] && !answer.tables[i].empty())
            std::memcpy(tables[i], answer.tables[i].data(),
                        answer.tables[i].size() * sizeof(KeyedConstant));
    }
}

}  // namespace

extern "C" std::int32_t
__wrap__ZN3zel15compilerCompileEPNS_16CompilerInstanceEPKNS_12CompileInputEPNS_10ShaderInfoE(
    CompilerInstance* instance, const CompileInput* input, ShaderInfo* output) {
    const std::size_t size = output ? recordSize(*output) : 0;
    Key key;
    if (size == 0 || !requestKey(input, output, size, key))
        return __real__ZN3zel15compilerCompileEPNS_16CompilerInstanceEPKNS_12CompileInputEPNS_10ShaderInfoE(
            instance, input, output);
    Memo& m = memo();
    if (auto found = m.answers.find(key); found != m.answers.end()) {
        replay(found->second, *output, size);
        return found->second.result;
    }
    const std::int32_t result =
        __real__ZN3zel15compilerCompileEPNS_16CompilerInstanceEPKNS_12CompileInputEPNS_10ShaderInfoE(
            instance, input, output);
    // A compile that ran out of memory says nothing about the request.
    if (result == COMPILE_RESULT_OUT_OF_MEMORY || m.bytes >= MEMO_BYTES) return result;
    Answer answer = capture(result, *output, size);
    m.bytes += answer.bytes();
    m.answers.emplace(key, std::move(answer));
    return result;
}
