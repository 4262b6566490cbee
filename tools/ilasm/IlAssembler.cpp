// The IL assembler: a line parser over the token encoding.
#include "tools/ilasm/IlAssembler.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "compiler/il/il.h"

using namespace zel;

namespace iltest {
namespace {

using namespace il;

// Pairs a register's spelling with the code that parsePart places from bit 16 of the operand
// token.
struct RegisterName {
    const char* name;
    uint32_t code;
};

// Longest names first, so that a prefix never hides a longer name.
constexpr RegisterName REGISTER_NAMES[] = {
    {"infog", 16}, {"intex", 17}, {"omsk", 36}, {"dcol", 18}, {"scol", 19}, {"ezs", 27}, {"si", 6},
    {"ep", 14},    {"es", 13},    {"in", 15},   {"ec", 25},   {"ez", 26},   {"sr", 40},  {"r", 4},
    {"c", 1},      {"i", 2},      {"b", 0},     {"v", 5},     {"a", 3},     {"k", 32},
};

// Since it never returns, callers need no value or branch after it. The exception leaves
// assembleIl, so a caller gets either a whole program or none.
[[noreturn]] void fail(int line, const std::string& what) {
    throw std::invalid_argument("IL line " + std::to_string(line) + ": " + what);
}

// Returns a view into the same characters, so the text must outlive it. The casts matter because
// isspace is undefined for a negative char.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Base 0 lets the text choose its radix: 0x10 is 16, and a leading zero means octal, so 010 is 8.
// The whole text must be consumed, and `out` is written only on success. The copy into a string
// supplies the terminating null that strtoll needs.
bool parseInteger(std::string_view s, int64_t& out) {
    s = trim(s);
    if (s.empty()) return false;
    std::string text(s);
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0') {
        // Values above INT64 are not needed; accept unsigned 32-bit hex too.
        const unsigned long long u = std::strtoull(text.c_str(), &end, 0);
        if (end == text.c_str() || *end != '\0') return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    out = v;
    return true;
}

// A trailing token: an integer, or a float when it holds '.' or ends in f.
bool parseNumberToken(std::string_view s, uint32_t& out) {
    s = trim(s);
    if (s.empty()) return false;
    // A hexadecimal number may end in the digit f: 0x1f must stay the integer 31, while 1f is the
    // float 1.0.
    const bool looksFloat = s.find('.') != std::string_view::npos ||
                            ((s.back() == 'f' || s.back() == 'F') && s.substr(0, 2) != "0x");
    const char c = s.front();
    // Filters out register names, which start with a letter. A negated source such as -r0.x passes
    // this test, but then fails the conversion below and so is still read as an operand.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'))
        return false;
    if (looksFloat) {
        std::string text(s);
        if (text.back() == 'f' || text.back() == 'F') text.pop_back();
        char* end = nullptr;
        const float v = std::strtof(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0') return false;
        out = floatBits(v);
        return true;
    }
    int64_t v = 0;
    if (!parseInteger(s, v)) return false;
    // Keeps the low 32 bits, so -1 becomes 0xFFFFFFFF.
    out = static_cast<uint32_t>(v);
    return true;
}

// Accepts a mnemonic or a raw number: op300 gives opcode 300 whether or not the table names it.
// Text after "op" that is not a number from 0 to 0xFFFF falls through to the name search, so a
// mnemonic may itself begin with those letters. Unnamed table entries are skipped, which keeps an
// empty name from matching one.
uint32_t opcodeByName(std::string_view name, int line) {
    if (name.size() > 2 && name.substr(0, 2) == "op") {
        int64_t v = 0;
        if (parseInteger(name.substr(2), v) && v >= 0 && v <= 0xFFFF)
            return static_cast<uint32_t>(v);
    }
    for (uint32_t op = 0; op < IL_OPCODE_COUNT; ++op)
        if (!ilOpcodeName(op).empty() && ilOpcodeName(op) == name) return op;
    fail(line, "unknown opcode '" + std::string(name) + "'");
}

// Answers 4 for any other character; callers must test for it before using the result as a shift
// or an index.
uint32_t componentIndex(char c) {
    switch (c) {
        case 'x': return 0;
        case 'y': return 1;
        case 'z': return 2;
        case 'w': return 3;
        default: return 4;
    }
}

// One operand part, encoded as its token sequence.
struct Part {
    // Holds the register number in the low 16 bits, the register code from bit 16, and flags
    // announcing which of the tokens below follow.
    uint32_t token = 0;
    // Kept in step with the modifier bit of `token`; when false, no modifier token is emitted.
    bool hasModifier = false;
    uint32_t modifier = 0;
    std::vector<uint32_t> relative;  // address token, or address operand + modifier
    bool hasImmediate = false;
    uint32_t immediate = 0;
};

// Parses "REG[N]" at the front of s; answers the code and number.
void parseRegister(std::string_view& s, uint32_t& code, int32_t& number, int line) {
    // The form tCODE:N reaches register codes that have no name: t4:7 is code 4, number 7. No name
    // in the table starts with t, so the two forms cannot be confused.
    if (!s.empty() && s.front() == 't' && s.size() > 1 &&
        std::isdigit(static_cast<unsigned char>(s[1]))) {
        const size_t colon = s.find(':');
        if (colon == std::string_view::npos) fail(line, "tCODE needs :N");
        int64_t c = 0;
        if (!parseInteger(s.substr(1, colon - 1), c) || c < 0 || c > 63)
            fail(line, "bad register code");
        code = static_cast<uint32_t>(c);
        s.remove_prefix(colon + 1);
    } else {
        bool found = false;
        for (const RegisterName& r : REGISTER_NAMES) {
            const size_t n = std::strlen(r.name);
            if (s.size() >= n && s.substr(0, n) == r.name) {
                code = r.code;
                s.remove_prefix(n);
                found = true;
                break;
            }
        }
        if (!found) fail(line, "unknown register '" + std::string(s) + "'");
    }
    // The number is optional and defaults to 0, as in a bare omsk. A minus sign is accepted here,
    // so c-1 is register number -1.
    size_t n = 0;
    if (n < s.size() && s[n] == '-') ++n;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    number = 0;
    if (n > 0) {
        int64_t v = 0;
        if (!parseInteger(s.substr(0, n), v)) fail(line, "bad register number");
        number = static_cast<int32_t>(v);
    }
    // Leaves `s` at the first suffix character, where parsePart goes on.
    s.remove_prefix(n);
}

// Packs four 4-bit fields, x lowest: the select in the low bits and the negate flag in bit 3. A
// minus applies to the one select after it. For example, "-xy" becomes selects 0, 1, 1, 1 with
// only the first negated, which packs to 0x1118.
uint32_t sourceSelects(std::string_view sel, int line) {
    uint32_t selects[4] = {0, 1, 2, 3};
    bool negate[4] = {};
    uint32_t count = 0;
    bool pendingNegate = false;
    for (char c : sel) {
        if (c == '-') {
            pendingNegate = true;
            continue;
        }
        if (count == 4) fail(line, "more than four selects");
        uint32_t v = componentIndex(c);
        if (c == '0')
            v = IL_SELECT_0;
        else if (c == '1')
            v = IL_SELECT_1;
        else if (v == 4)
            fail(line, std::string("bad select '") + c + "'");
        selects[count] = v;
        negate[count] = pendingNegate;
        pendingNegate = false;
        ++count;
    }
    if (count == 0) fail(line, "empty select");
    // A short select repeats its last entry together with its sign, so "x" reads x four times and
    // "-w" gives 0xBBBB.
    for (uint32_t c = count; c < 4; ++c) {
        selects[c] = selects[count - 1];
        negate[c] = negate[count - 1];
    }
    uint32_t modifier = 0;
    for (uint32_t c = 0; c < 4; ++c)
        modifier |= (selects[c] << (4 * c)) | (negate[c] ? 8u << (4 * c) : 0);
    return modifier;
}

// Builds a mask of two bits per component, x in bits 0 and 1, w in bits 6 and 7. There are two
// spellings: a positional one, where each of four places holds its own letter, 0, 1 or an
// underscore, and a plain list of letters in any order.
uint32_t destinationModes(std::string_view sel, int line) {
    // A plain "xyzw" has none of the three marks and takes the list path, which sets all four
    // components as written.
    const bool positional = sel.size() == 4 && sel.find_first_of("_01") != std::string_view::npos;
    uint32_t modifier = 0;
    if (positional) {
        for (uint32_t c = 0; c < 4; ++c) {
            uint32_t mode = IL_DEST_NOT_WRITTEN;
            const char ch = sel[c];
            if (ch == '0')
                mode = IL_DEST_ZERO;
            else if (ch == '1')
                mode = IL_DEST_ONE;
            else if (ch == '_')
                mode = IL_DEST_NOT_WRITTEN;
            else if (componentIndex(ch) == c)
                mode = IL_DEST_WRITTEN;
            else
                fail(line, "bad destination position");
            modifier |= mode << (2 * c);
        }
        return modifier;
    }
    for (char ch : sel) {
        const uint32_t c = componentIndex(ch);
        if (c == 4) fail(line, std::string("bad write mask letter '") + ch + "'");
        // ORing makes a repeated letter harmless.
        modifier |= IL_DEST_WRITTEN << (2 * c);
    }
    return modifier;
}

// Consumes the text from the front in a fixed order: sign, register and number, #immediate,
// [address], .select, _flags, !raw modifier. Each step removes what it has read, so a suffix out
// of order is left over and rejected at the end. An address that is itself an operand is parsed by
// a recursive call.
Part parsePart(std::string_view s, bool destination, int line) {
    s = trim(s);
    Part part;
    bool negateAll = false;
    // Only a source may be negated; on a destination the minus reaches parseRegister and fails as
    // an unknown register.
    if (!destination && !s.empty() && s.front() == '-') {
        negateAll = true;
        s.remove_prefix(1);
    }
    uint32_t code = 0;
    int32_t number = 0;
    parseRegister(s, code, number, line);
    // The mask keeps a negative number out of the code bits: r5 is 0x40005, and c-1 is 0x1FFFF.
    part.token = (static_cast<uint32_t>(number) & 0xFFFF) | (code << 16);
    if (!s.empty() && s.front() == '#') {
        // The immediate takes letters, digits and minus signs, which covers hexadecimal and
        // negative values and stops before a following [, ., _ or !.
        size_t n = 1;
        while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '-')) ++n;
        int64_t v = 0;
        if (!parseInteger(s.substr(1, n - 1), v)) fail(line, "bad immediate");
        part.hasImmediate = true;
        part.immediate = static_cast<uint32_t>(v);
        part.token |= IL_OPERAND_IMMEDIATE;
        s.remove_prefix(n);
    }
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos) fail(line, "missing ]");
        std::string_view rel = s.substr(1, close - 1);
        s.remove_prefix(close + 1);
        if (rel == "aL") {
            part.relative.push_back(1u << 16);
            part.token |= IL_RELATIVE_ADDRESS_TOKEN << IL_OPERAND_RELATIVE_SHIFT;
        } else if (rel.size() >= 2 && rel.front() == 'a' &&
                   std::isdigit(static_cast<unsigned char>(rel[1]))) {
            const size_t dot = rel.find('.');
            int64_t reg = 0;
            // Without a dot the rest of the text is the register number, and the component stays
            // x.
            if (!parseInteger(rel.substr(1, dot == std::string_view::npos ? rel.npos : dot - 1),
                              reg))
                fail(line, "bad address register");
            uint32_t component = 0;
            if (dot != std::string_view::npos) {
                if (dot + 2 != rel.size()) fail(line, "address component is one letter");
                component = componentIndex(rel[dot + 1]);
                if (component == 4) fail(line, "bad address component");
            }
            // The component sits from bit 17, so a0.w gives 3 << 17, or 0x60000.
            part.relative.push_back((static_cast<uint32_t>(reg) & 0xFFFF) | (component << 17));
            part.token |= IL_RELATIVE_ADDRESS_TOKEN << IL_OPERAND_RELATIVE_SHIFT;
        } else {
            // Mode 2: an address operand; a source always carries its modifier.
            Part address = parsePart(rel, false, line);
            // The modifier bit is forced on, so the address always takes two tokens; the identity
            // modifier fills in when the text gave none.
            uint32_t addressToken = address.token | IL_OPERAND_MODIFIER;
            part.relative.push_back(addressToken);
            part.relative.push_back(address.hasModifier ? address.modifier : IL_SOURCE_IDENTITY);
            part.token |= IL_RELATIVE_ADDRESS_OPERAND << IL_OPERAND_RELATIVE_SHIFT;
        }
    }
    // Flags are ORed onto these defaults, so r0_sat still writes all components. `written` records
    // whether the text asked for any modifier; if it did not, the token is omitted.
    uint32_t modifier = destination ? IL_DEST_WRITE_ALL : IL_SOURCE_IDENTITY;
    bool written = false;
    if (!s.empty() && s.front() == '.') {
        size_t n = 1;
        // Decides whether an underscore in a destination mask is a place mark or starts a flag.
        // Four mask characters count as positional only when the text ends there or a flag or raw
        // modifier follows. In r0.xy_x2 the four characters "xy_x" look like a mask, but the 2
        // after them shows that the mask is "xy" and the flag is x2.
        const auto positional = [&] {
            if (!destination || s.size() < 5) return false;
            for (size_t k = 1; k <= 4; ++k)
                if (std::strchr("xyzw_01", s[k]) == nullptr) return false;
            return s.size() == 5 || s[5] == '_' || s[5] == '!';
        };
        if (positional())
            n = 5;
        else
            while (n < s.size() && s[n] != '_' && s[n] != '!') ++n;
        const std::string_view sel = s.substr(1, n - 1);
        modifier = destination ? destinationModes(sel, line) : sourceSelects(sel, line);
        written = true;
        s.remove_prefix(n);
    }
    while (!s.empty() && s.front() == '_') {
        size_t n = 1;
        while (n < s.size() && s[n] != '_' && s[n] != '!') ++n;
        const std::string_view flag = s.substr(1, n - 1);
        s.remove_prefix(n);
        written = true;
        if (destination) {
            // The scale flags are codes in one shared field, 1 to 3 multiplying and 4 to 6
            // dividing. They are ORed in, so an operand should carry only one: _x2_x4 gives 1 | 2
            // = 3, the code of x8.
            if (flag == "sat")
                modifier |= IL_DEST_CLAMP;
            else if (flag == "x2")
                modifier |= 1u << IL_DEST_SHIFT_SHIFT;
            else if (flag == "x4")
                modifier |= 2u << IL_DEST_SHIFT_SHIFT;
            else if (flag == "x8")
                modifier |= 3u << IL_DEST_SHIFT_SHIFT;
            else if (flag == "d2")
                modifier |= 4u << IL_DEST_SHIFT_SHIFT;
            else if (flag == "d4")
                modifier |= 5u << IL_DEST_SHIFT_SHIFT;
            else if (flag == "d8")
                modifier |= 6u << IL_DEST_SHIFT_SHIFT;
            else
                fail(line, "unknown destination flag '" + std::string(flag) + "'");
        } else {
            // The divide flags likewise share one field and must not be combined, while bx2 is
            // simply bias and x2 set together.
            if (flag == "inv")
                modifier |= IL_SOURCE_INVERT;
            else if (flag == "bias")
                modifier |= IL_SOURCE_BIAS;
            else if (flag == "x2")
                modifier |= IL_SOURCE_TIMES_TWO;
            else if (flag == "bx2")
                modifier |= IL_SOURCE_BIAS | IL_SOURCE_TIMES_TWO;
            else if (flag == "sign")
                modifier |= IL_SOURCE_SIGN;
            else if (flag == "abs")
                modifier |= IL_SOURCE_ABS;
            else if (flag == "dy")
                modifier |= 1u << IL_SOURCE_DIVIDE_SHIFT;
            else if (flag == "dz")
                modifier |= 2u << IL_SOURCE_DIVIDE_SHIFT;
            else if (flag == "dw")
                modifier |= 3u << IL_SOURCE_DIVIDE_SHIFT;
            else if (flag == "sat")
                modifier |= IL_SOURCE_SATURATE;
            else
                fail(line, "unknown source flag '" + std::string(flag) + "'");
        }
    }
    if (!s.empty() && s.front() == '!') {
        int64_t v = 0;
        if (!parseInteger(s.substr(1), v)) fail(line, "bad raw modifier");
        // Replaces everything gathered so far, including selects and flags, and takes all the
        // remaining text. A leading minus is still added afterwards.
        modifier = static_cast<uint32_t>(v);
        written = true;
        s = {};
    }
    if (!s.empty()) fail(line, "unexpected '" + std::string(s) + "'");
    if (negateAll) {
        modifier |= IL_SOURCE_NEGATE_ALL;
        written = true;
    }
    if (written) {
        part.hasModifier = true;
        part.modifier = modifier;
        part.token |= IL_OPERAND_MODIFIER;
    }
    return part;
}

// Writes the tokens in stream order: operand, modifier, address tokens, immediate. Flags in the
// first token announce the others, so both this order and those flags must change together.
void emitPart(const Part& part, bool destination, std::vector<uint32_t>& out) {
    out.push_back(part.token);
    if (part.hasModifier) out.push_back(part.modifier);
    // A destination's address operand carries its modifier only when its own
    // bit 22 says so; the assembler always sets the bit and writes one.
    (void)destination;
    for (uint32_t t : part.relative) out.push_back(t);
    if (part.hasImmediate) out.push_back(part.immediate);
}

// Splits at commas outside brackets, so an address stays with its operand. The views point into
// `s`.
std::vector<std::string_view> splitOperands(std::string_view s) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '[')
            ++depth;
        else if (s[i] == ']')
            --depth;
        else if (s[i] == ',' && depth == 0) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    const std::string_view last = trim(s.substr(start));
    // Blank text yields no operands at all, but a trailing comma yields an empty last one, which
    // assembleInstruction reports as an error.
    if (!last.empty() || !out.empty()) out.push_back(last);
    return out;
}

// The head reads NAME:CONTROL|BITS, with the last two optional and BITS repeatable. For example,
// op5:2|0x40000000 gives 5 | 2 << 16 = 0x20005, then 0x40020005. The operands are sorted into
// groups while they are parsed and written out afterwards.
void assembleInstruction(std::string_view head, std::string_view rest, int line,
                         std::vector<uint32_t>& out) {
    std::string_view name = head;
    std::string_view bitsText;
    // The raw bits are cut off first, so that the colon is searched for in the name part alone.
    const size_t bar = head.find('|');
    if (bar != std::string_view::npos) {
        name = head.substr(0, bar);
        bitsText = head.substr(bar + 1);
    }
    uint32_t control = 0;
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        int64_t v = 0;
        // Fourteen bits at most, so a control value placed at bit 16 cannot reach bits 30 and 31.
        if (!parseInteger(name.substr(colon + 1), v) || v < 0 || v > 0x3FFF)
            fail(line, "bad control");
        control = static_cast<uint32_t>(v);
        name = name.substr(0, colon);
    }
    const uint32_t opcode = opcodeByName(name, line);
    uint32_t token = (opcode & 0xFFFF) | (control << 16);
    while (!bitsText.empty()) {
        const size_t next = bitsText.find('|');
        int64_t v = 0;
        if (!parseInteger(bitsText.substr(0, next), v)) fail(line, "bad instruction bits");
        token |= static_cast<uint32_t>(v);
        bitsText = next == std::string_view::npos ? std::string_view{} : bitsText.substr(next + 1);
    }
    uint32_t recordOpcode = opcode;
    // Matrix instructions share one opcode and are told apart by their control value, so the
    // record that tells whether there is a destination is looked up by sub-opcode.
    if (opcode == IL_OPCODE_MATRIX) recordOpcode = IL_SUB_OPCODE_BASE + control;
    const IlOpcodeRecord* record = ilOpcodeRecord(recordOpcode);
    // An opcode without a record counts as having no destination, so its first operand is parsed
    // as a source.
    const bool hasDestination = record != nullptr && record->destinationCount() != 0;

    // Four groups, because the stream has a fixed order whatever order the text uses.
    std::vector<uint32_t> extras31, extras30, operands, trailing;
    bool destinationDone = !hasDestination;
    for (std::string_view op : splitOperands(rest)) {
        if (op.empty()) fail(line, "empty operand");
        if (op.substr(0, 4) == "e31=" || op.substr(0, 4) == "e30=") {
            int64_t v = 0;
            if (!parseInteger(op.substr(4), v)) fail(line, "bad extra token");
            (op[1] == '3' && op[2] == '1' ? extras31 : extras30)
                .push_back(static_cast<uint32_t>(v));
            // The flag tells that extra tokens follow, so it is set here with the first one;
            // repeats only add tokens.
            token |= op[2] == '1' ? IL_INSTRUCTION_EXTRA_31 : IL_INSTRUCTION_EXTRA_30;
            continue;
        }
        uint32_t number = 0;
        // Tried before the operand parser. A number does not use up the destination, so the first
        // register operand takes that role even after a number.
        if (parseNumberToken(op, number)) {
            trailing.push_back(number);
            continue;
        }
        const bool destination = !destinationDone;
        destinationDone = true;
        // An ampersand joins two source parts into one operand, the first flagged to announce the
        // second. In a destination it is left in the text, and parsePart rejects it.
        const size_t amp = op.find('&');
        if (amp != std::string_view::npos && !destination) {
            Part first = parsePart(op.substr(0, amp), false, line);
            first.token |= IL_OPERAND_SECOND_PART;
            emitPart(first, false, operands);
            emitPart(parsePart(op.substr(amp + 1), false, line), false, operands);
        } else {
            emitPart(parsePart(op, destination, line), destination, operands);
        }
    }
    // Written only now because the operand loop may still have added flag bits to the token.
    out.push_back(token);
    out.insert(out.end(), extras31.begin(), extras31.end());
    out.insert(out.end(), extras30.begin(), extras30.end());
    out.insert(out.end(), operands.begin(), operands.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
}

}  // namespace

// Copies the representation instead of converting the value: 1.0f gives 0x3F800000.
uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Handles one line at a time and appends its tokens directly. Nothing is added on its own: the
// text must supply the program header and the end instruction itself.
std::vector<uint32_t> assembleIl(std::string_view text) {
    std::vector<uint32_t> out;
    int line = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the text.
        ++line;
        const size_t nl = text.find('\n');
        std::string_view s = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // A semicolon or a double slash starts a comment that runs to the end of the line.
        const size_t semi = s.find(';');
        if (semi != std::string_view::npos) s = s.substr(0, semi);
        const size_t slashes = s.find("//");
        if (slashes != std::string_view::npos) s = s.substr(0, slashes);
        s = trim(s);
        if (s.empty()) continue;
        size_t sp = 0;
        while (sp < s.size() && !std::isspace(static_cast<unsigned char>(s[sp]))) ++sp;
        const std::string_view head = s.substr(0, sp);
        const std::string_view rest = trim(s.substr(sp));
        if (head == "vs" || head == "ps") {
            out.push_back(IL_LANGUAGE_TOKEN);
            out.push_back(ilProgramTypeToken(head == "vs" ? IL_PROGRAM_VERTEX : IL_PROGRAM_PIXEL));
        } else if (head == "type") {
            int64_t v = 0;
            if (!parseInteger(rest, v)) fail(line, "bad program type");
            out.push_back(IL_LANGUAGE_TOKEN);
            out.push_back(ilProgramTypeToken(static_cast<uint32_t>(v)));
        } else if (head == "word") {
            // Puts numbers into the stream with no check against the opcode table: "word 0x10 1.0"
            // appends 0x10 and 0x3F800000. This allows token sequences that the instruction syntax
            // cannot express.
            std::string_view words = rest;
            while (!words.empty()) {
                size_t e = 0;
                while (e < words.size() && !std::isspace(static_cast<unsigned char>(words[e]))) ++e;
                uint32_t v = 0;
                if (!parseNumberToken(words.substr(0, e), v)) fail(line, "bad word");
                out.push_back(v);
                words = trim(words.substr(e));
            }
        } else {
            assembleInstruction(head, rest, line, out);
        }
    }
    return out;
}

}  // namespace iltest
