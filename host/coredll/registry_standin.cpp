// Host registry: the three roots kept in one text file, shared by every
// process of the user (format and location in contracts/platform/registry.h).
//
// The in-memory tree is a cache of the file. Each call first reads the file
// (it is small) and parses it again when its bytes differ from those last
// read or written, so changes of other processes are seen at once. Changes are made under an
// exclusive lock on the file's folder: the file is re-checked, the change is
// applied to a copy of the tree, the copy is written to a temporary file in
// the same folder, synced and renamed over the registry, and only then does
// the copy become the cache. A failure anywhere leaves file and cache as
// they were. A damaged file makes every call that needs the tree answer
// ERROR_BADDB, and no change is ever written over it.

#include "contracts/platform/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "contracts/platform/loader.h"
#include "contracts/platform/shell.h"

namespace {

constexpr const char* FILE_MAGIC = "zel-registry";
constexpr int FILE_VERSION = 1;
// Longest piece of a damaged line quoted in an error message.
constexpr std::size_t MAX_QUOTED = 60;
// Most symbolic links followed from the registry's path to its file.
constexpr int MAX_LINKS = 40;

constexpr std::array<const char*, 3> ROOT_WORDS = {"HKCR", "HKCU", "HKLM"};
constexpr UINT_PTR ROOT_BASE = 0x80000000u;

host::CallTrace& registryTrace() {
    static host::CallTrace& t = host::trace("registry");
    return t;
}

// ---------------------------------------------------------------------------
// Names

// Upper-case mapping used to compare names: ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic letters.
char16_t upperCase(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return static_cast<char16_t>(c & ~1u);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1u) ? c : static_cast<char16_t>(c - 1);
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if (c >= 0x3B1 && c <= 0x3C9) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// The form of a name that lookups compare: every unit upper-cased.
std::u16string foldedName(std::u16string_view name) {
    std::u16string folded(name.size(), u'\0');
    for (std::size_t i = 0; i < name.size(); ++i) folded[i] = upperCase(name[i]);
    return folded;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A key name component: 1 to 255 units, no backslash, no control character,
// no unpaired surrogate (the file format writes key names without escapes).
bool validKeyName(std::u16string_view name) {
    if (name.empty() || name.size() > REGISTRY_MAX_KEY_NAME) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c == u'\\' || c < 0x20 || c == 0x7F) return false;
        if (isHighSurrogate(c)) {
            if (i + 1 == name.size() || !isLowSurrogate(name[i + 1])) return false;
            ++i;
        } else if (isLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

// Splits a sub-key path into its components. Null and empty name the key
// itself; an empty component ("A\\B", a leading or trailing backslash) is
// not a key name.
bool splitKeyPath(LPCWSTR subKey, std::vector<std::u16string>& parts) {
    parts.clear();
    if (!subKey || !*subKey) return true;
    std::u16string_view rest(subKey);
    for (;;) {
        std::size_t cut = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, cut);
        if (!validKeyName(part)) return false;
        parts.emplace_back(part);
        if (cut == std::u16string_view::npos) return true;
        rest.remove_prefix(cut + 1);
    }
}

// ---------------------------------------------------------------------------
// The tree

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A key's sub-keys and values are kept in the order they were made, each
// list with an index by folded name, so that reading a file with many
// siblings costs time in proportion to the file.
struct Key {
    std::u16string name;
    std::vector<Value> values;  // in the order they were first stored
    std::vector<Key> children;  // in the order they were created
    std::unordered_map<std::u16string, std::size_t> valueIndex;
    std::unordered_map<std::u16string, std::size_t> childIndex;

    Key* child(std::u16string_view childName) {
        auto it = childIndex.find(foldedName(childName));
        return it == childIndex.end() ? nullptr : &children[it->second];
    }

    Value* value(std::u16string_view valueName) {
        auto it = valueIndex.find(foldedName(valueName));
        return it == valueIndex.end() ? nullptr : &values[it->second];
    }

    Key& addChild(std::u16string_view childName) {
        childIndex.emplace(foldedName(childName), children.size());
        children.push_back(Key{std::u16string(childName), {}, {}, {}, {}});
        return children.back();
    }

    void addValue(Value value) {
        valueIndex.emplace(foldedName(value.name), values.size());
        values.push_back(std::move(value));
    }
};

struct Tree {
    std::array<Key, 3> roots;

    Key* find(int root, const std::vector<std::u16string>& path) {
        Key* key = &roots[root];
        for (const std::u16string& part : path) {
            key = key->child(part);
            if (!key) return nullptr;
        }
        return key;
    }

    // Finds or creates the key; `created` tells whether the last component
    // was new.
    Key* make(int root, const std::vector<std::u16string>& path, bool& created) {
        created = false;
        Key* key = &roots[root];
        for (const std::u16string& part : path) {
            Key* next = key->child(part);
            if (!next) {
                next = &key->addChild(part);
                created = true;
            } else {
                created = false;
            }
            key = next;
        }
        return key;
    }
};

// ---------------------------------------------------------------------------
// Writing the file

void appendHexByte(std::string& out, BYTE b) {
    static const char digits[] = "0123456789abcdef";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
}

void appendQuoted(std::string& out, std::u16string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        switch (c) {
            case u'\\': out += "\\\\"; continue;
            case u'"': out += "\\\""; continue;
            case u'\n': out += "\\n"; continue;
            case u'\r': out += "\\r"; continue;
            case u'\t': out += "\\t"; continue;
            default: break;
        }
        bool pair = isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1]);
        if (c < 0x20 || c == 0x7F || (!pair && (isHighSurrogate(c) || isLowSurrogate(c)))) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else if (pair) {
            out += host::utf8(text.substr(i, 2));
            ++i;
        } else {
            out += host::utf8(text.substr(i, 1));
        }
    }
    out.push_back('"');
}

// A REG_SZ value that is exactly one terminated string is written as text.
bool isPlainString(const Value& v) {
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    std::size_t units = v.data.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        if ((c == 0) != (i + 1 == units)) return false;
    }
    return true;
}

void appendValue(std::string& out, const Value& v) {
    if (v.name.empty())
        out.push_back('@');
    else
        appendQuoted(out, v.name);
    out.push_back('=');
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD word;
        std::memcpy(&word, v.data.data(), 4);
        char text[16];
        std::snprintf(text, sizeof text, "dword:%08x", word);
        out += text;
    } else if (isPlainString(v)) {
        std::u16string text(v.data.size() / 2 - 1, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        out += "sz:";
        appendQuoted(out, text);
    } else {
        out += "hex(" + std::to_string(v.type) + "):";
        for (std::size_t i = 0; i < v.data.size(); ++i) {
            if (i) out.push_back(',');
            appendHexByte(out, v.data[i]);
        }
    }
    out.push_back('\n');
}

// Writes the key's line and values when it holds values or is a leaf (the
// keys on the way to a leaf are implied by its path), then its sub-keys.
// `path` is the key's full path; it is extended and restored in place, so the
// cost is that of the lines written.
void appendKey(std::string& out, const Key& key, std::string& path, bool isRoot) {
    if (!key.values.empty() || (!isRoot && key.children.empty())) {
        out += "\n[";
        out += path;
        out += "]\n";
        for (const Value& v : key.values) appendValue(out, v);
    }
    for (const Key& child : key.children) {
        std::size_t length = path.size();
        path += '\\';
        path += host::utf8(child.name);
        appendKey(out, child, path, false);
        path.resize(length);
    }
}

std::string formatTree(const Tree& tree) {
    std::string out = std::string(FILE_MAGIC) + " " + std::to_string(FILE_VERSION) + "\n";
    for (int root = 0; root < 3; ++root) {
        std::string path = ROOT_WORDS[root];
        appendKey(out, tree.roots[root], path, true);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reading the file

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Fills `tree`; on failure `error` says what is wrong and where.
    bool parse(Tree& tree, std::string& error) {
        std::size_t pos = 0;
        int lineNumber = 0;
        Key* current = nullptr;
        while (pos < text_.size()) {
            std::size_t end = text_.find('\n', pos);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos, end - pos);
            pos = end + 1;
            ++lineNumber;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::string problem;
            if (lineNumber == 1) {
                problem = header(line);
            } else if (line.empty() || line.front() == '#') {
                continue;
            } else if (line.front() == '[') {
                problem = keyLine(line, tree, current);
            } else if (!current) {
                problem = "value outside a key";
            } else {
                problem = valueLine(line, *current);
            }
            if (!problem.empty()) {
                error = "line " + std::to_string(lineNumber) + ": " + problem;
                return false;
            }
        }
        if (lineNumber == 0) {
            error = "empty file (no \"zel-registry 1\" header)";
            return false;
        }
        return true;
    }

private:
    static std::string header(std::string_view line) {
        std::string_view magic(FILE_MAGIC);
        if (line.substr(0, magic.size()) != magic || line.size() <= magic.size() ||
            line[magic.size()] != ' ')
            return "not a registry file (no \"zel-registry 1\" header)";
        std::string_view version = line.substr(magic.size() + 1);
        if (version != std::to_string(FILE_VERSION))
            return "unsupported format version \"" + std::string(version) + "\"";
        return {};
    }

    // The start of a long piece of text, for an error message.
    static std::string excerpt(std::u16string_view text) {
        if (text.size() <= MAX_QUOTED) return "\"" + host::utf8(text) + "\"";
        return "\"" + host::utf8(text.substr(0, MAX_QUOTED)) + "...\" (" +
               std::to_string(text.size()) + " characters)";
    }

    static std::string valueTooLarge() {
        return "value larger than " + std::to_string(REGISTRY_MAX_VALUE_SIZE) +
               " bytes, the most the registry holds";
    }

    static std::string keyLine(std::string_view line, Tree& tree, Key*& current) {
        if (line.size() < 2 || line.back() != ']') return "key line without closing ']'";
        std::u16string path;
        if (!host::utf16(line.substr(1, line.size() - 2), path)) return "key name is not UTF-8";
        std::size_t cut = path.find(u'\\');
        std::u16string_view rootWord = std::u16string_view(path).substr(0, cut);
        int root = -1;
        for (int r = 0; r < 3; ++r)
            if (rootWord == host::widen(ROOT_WORDS[r])) root = r;
        if (root < 0) return "unknown root " + excerpt(rootWord);
        std::vector<std::u16string> parts;
        if (cut != std::u16string::npos) {
            // The depth is counted before anything is made, so a deep line
            // costs no more than reading it.
            std::size_t depth = 1 + std::count(path.begin() + cut + 1, path.end(), u'\\');
            if (depth > REGISTRY_MAX_DEPTH)
                return "key " + excerpt(path) + " is " + std::to_string(depth) +
                       " levels deep; the registry holds " + std::to_string(REGISTRY_MAX_DEPTH);
            std::u16string_view rest = std::u16string_view(path).substr(cut + 1);
            for (;;) {
                std::size_t end = rest.find(u'\\');
                std::u16string_view part = rest.substr(0, end);
                if (part.size() > REGISTRY_MAX_KEY_NAME)
                    return "key name " + excerpt(part) + " is longer than " +
                           std::to_string(REGISTRY_MAX_KEY_NAME) + " characters";
                if (!validKeyName(part)) return "bad key name in " + excerpt(path);
                parts.emplace_back(part);
                if (end == std::u16string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
        bool created = false;
        current = tree.make(root, parts, created);
        return {};
    }

    std::string valueLine(std::string_view line, Key& key) {
        line_ = line;
        at_ = 0;
        std::u16string name;
        if (peek() == '@') {
            ++at_;
        } else if (peek() == '"') {
            std::string problem = quoted(name);
            if (!problem.empty()) return problem;
            if (name.empty()) return "empty value name (the unnamed value is written @)";
            if (name.size() > REGISTRY_MAX_VALUE_NAME)
                return "value name " + excerpt(name) + " is longer than " +
                       std::to_string(REGISTRY_MAX_VALUE_NAME) + " characters";
        } else {
            return "expected a key line, a quoted value name or @";
        }
        if (peek() != '=') return "expected '=' after the value name";
        ++at_;
        Value value{name, REG_NONE, {}};
        std::string problem = data(value);
        if (!problem.empty()) return problem;
        if (at_ != line_.size()) return "unexpected text after the value";
        if (key.value(name)) return "value " + excerpt(name) + " appears twice in its key";
        key.addValue(std::move(value));
        return {};
    }

    char peek() const { return at_ < line_.size() ? line_[at_] : '\0'; }

    bool take(std::string_view word) {
        if (line_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads `count` hex digits.
    bool hexNumber(int count, unsigned long& out) {
        out = 0;
        for (int i = 0; i < count; ++i) {
            int d = hexDigit(peek());
            if (d < 0) return false;
            out = out * 16 + static_cast<unsigned long>(d);
            ++at_;
        }
        return true;
    }

    std::string quoted(std::u16string& out) {
        out.clear();
        ++at_;  // opening quote
        std::size_t runStart = at_;
        auto flushRun = [&]() -> bool {
            std::u16string run;
            if (!host::utf16(line_.substr(runStart, at_ - runStart), run)) return false;
            out += run;
            return true;
        };
        for (;;) {
            if (at_ >= line_.size()) return "string without closing quote";
            char c = line_[at_];
            if (c == '"') {
                if (!flushRun()) return "string is not UTF-8";
                ++at_;
                return {};
            }
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return "control character in a string (write it as an escape)";
            if (c != '\\') {
                ++at_;
                continue;
            }
            if (!flushRun()) return "string is not UTF-8";
            ++at_;
            char e = peek();
            ++at_;
            switch (e) {
                case '\\': out.push_back(u'\\'); break;
                case '"': out.push_back(u'"'); break;
                case 'n': out.push_back(u'\n'); break;
                case 'r': out.push_back(u'\r'); break;
                case 't': out.push_back(u'\t'); break;
                case 'u': {
                    unsigned long unit;
                    if (!hexNumber(4, unit)) return "\\u needs four hex digits";
                    out.push_back(static_cast<char16_t>(unit));
                    break;
                }
                default: return "unknown escape in a string";
            }
            runStart = at_;
        }
    }

    std::string data(Value& value) {
        if (take("dword:")) {
            unsigned long word;
            if (!hexNumber(8, word)) return "dword needs eight hex digits";
            value.type = REG_DWORD;
            value.data.resize(4);
            DWORD w = static_cast<DWORD>(word);
            std::memcpy(value.data.data(), &w, 4);
            return {};
        }
        if (take("sz:")) {
            if (peek() != '"') return "sz needs a quoted string";
            std::u16string text;
            std::string problem = quoted(text);
            if (!problem.empty()) return problem;
            if (text.find(u'\0') != std::u16string::npos) return "sz string holds a null character";
            if (2 * (text.size() + 1) > REGISTRY_MAX_VALUE_SIZE) return valueTooLarge();
            value.type = REG_SZ;
            for (char16_t c : text) {
                value.data.push_back(static_cast<BYTE>(c & 0xFF));
                value.data.push_back(static_cast<BYTE>(c >> 8));
            }
            value.data.push_back(0);
            value.data.push_back(0);
            return {};
        }
        if (take("hex(")) {
            unsigned long type = 0;
            std::size_t digits = 0;
            while (peek() >= '0' && peek() <= '9' && digits < 10) {
                type = type * 10 + static_cast<unsigned long>(peek() - '0');
                ++at_;
                ++digits;
            }
            if (digits == 0 || type > 0xFFFFFFFFul || !take("):"))
                return "hex needs a decimal type: hex(N):";
            value.type = static_cast<DWORD>(type);
            while (at_ < line_.size()) {
                if (!value.data.empty() && !take(",")) return "hex bytes are separated by commas";
                unsigned long b;
                if (!hexNumber(2, b)) return "hex byte needs two hex digits";
                value.data.push_back(static_cast<BYTE>(b));
                if (value.data.size() > REGISTRY_MAX_VALUE_SIZE) return valueTooLarge();
            }
            if (value.type == REG_DWORD && value.data.size() != 4)
                return "a REG_DWORD value holds four bytes";
            return {};
        }
        return "unknown value type (expected dword:, sz: or hex(N):)";
    }

    std::string_view text_;
    std::string_view line_;
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// The file

std::string defaultRegistryFile() {
    if (const char* path = std::getenv("ZEL_REGISTRY_FILE"); path && *path) return path;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/zel/registry";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return {};
    return std::string(home) + "/.local/state/zel/registry";
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a change replaces: `path` with its symbolic links followed, so
// that a registry kept behind a link is written where the link points (a
// link may name a file not made yet). False, with `error` set, when the
// links go round or end at something that is not a regular file.
bool followLinks(const std::string& path, std::string& target, std::string& error) {
    target = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;  // made by the change
            error = "cannot be examined: " + std::string(std::strerror(errno));
            return false;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode)) return true;
            error = "\"" + target + "\" is not a regular file";
            return false;
        }
        if (links == MAX_LINKS) {
            error = "too many levels of symbolic links";
            return false;
        }
        std::vector<char> text(4096);
        ssize_t n = readlink(target.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) == text.size()) {
            error = "symbolic link \"" + target + "\" cannot be read";
            return false;
        }
        std::string next(text.data(), static_cast<std::size_t>(n));
        target = next.front() == '/' ? next : folderOf(target) + "/" + next;
    }
}

bool makeFolders(const std::string& folder) {
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        std::string prefix = folder.substr(0, at);
        if (prefix.empty()) continue;
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An exclusive lock on the registry's folder, taken around every change so
// that changes of several processes do not overwrite each other.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) {
        fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Removes the temporary files that writers of earlier versions named with
// random suffixes (".registry.Ab12Cd") and left behind when they were
// killed. The caller holds the folder lock, under which no writer is using
// one.
void removeStrayTemporaries(const std::string& folder, const std::string& base) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::string prefix = "." + base + ".";
    while (dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        std::string_view suffix = name.substr(prefix.size());
        if (std::all_of(suffix.begin(), suffix.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::string& text) {
    text.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------
// Registry state

struct OpenKey {
    int root;
    std::vector<std::u16string> path;  // names as stored when the key was opened
    REGSAM access;
};

struct Registry {
    std::mutex mutex;
    std::string overridePath;
    std::string path;                // the file the cache belongs to
    bool loaded = false;             // the cache reflects the file as last read or written
    bool exists = false;             // the file existed and could be read
    std::string content;             // the file's bytes as last read or written
    LSTATUS status = ERROR_SUCCESS;  // ERROR_BADDB or ERROR_REGISTRY_IO_FAILED for a bad file
    Tree tree;
    std::map<UINT_PTR, OpenKey> handles;
    UINT_PTR nextHandle = 1;

    std::string location() const {
        return overridePath.empty() ? defaultRegistryFile() : overridePath;
    }

    void complain(const std::string& what) {
        std::fprintf(stderr, "registry: %s: %s; the file is left unchanged\n", path.c_str(),
                     what.c_str());
    }

    // Brings the cache up to date with the file; answers the file's state.
    LSTATUS refresh() {
        std::string now = location();
        if (now.empty()) {
            if (!loaded || !path.empty() || status != ERROR_REGISTRY_IO_FAILED)
                std::fprintf(stderr, "registry: no registry file: set ZEL_REGISTRY_FILE or HOME\n");
            path.clear();
            return forget(ERROR_REGISTRY_IO_FAILED);
        }
        if (now != path) {
            path = now;
            loaded = false;
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // No file yet: an empty registry.
            if (!loaded || exists || status != ERROR_SUCCESS) forget(ERROR_SUCCESS);
            return status;
        }
        std::string text;
        bool read = fd >= 0 && readAll(fd, text);
        int readErrno = errno;
        if (fd >= 0) close(fd);
        if (!read) {
            if (!loaded || exists || status != ERROR_REGISTRY_IO_FAILED)
                complain(std::string("cannot be read: ") + std::strerror(readErrno));
            return forget(ERROR_REGISTRY_IO_FAILED);
        }
        // Compared by content: timestamps and inode numbers can repeat
        // between two quick writes, bytes that differ cannot look alike.
        if (loaded && exists && text == content) return status;
        loaded = true;
        exists = true;
        content = std::move(text);
        tree = Tree{};
        std::string error;
        Tree fresh;
        if (!Parser(content).parse(fresh, error)) {
            status = ERROR_BADDB;
            complain("damaged registry file: " + error);
            return status;
        }
        tree = std::move(fresh);
        status = ERROR_SUCCESS;
        return status;
    }

    // Empties the cache, as for a missing or unreadable file.
    LSTATUS forget(LSTATUS newStatus) {
        loaded = true;
        exists = false;
        content.clear();
        tree = Tree{};
        status = newStatus;
        return status;
    }

    // Finds the file a change replaces (`target`: the registry's path with
    // its links followed), makes its folder and takes the folder's lock.
    // The caller has refreshed; it refreshes again under the lock.
    LSTATUS lockForChange(std::string& target, std::optional<FolderLock>& lock) {
        std::string error;
        if (!followLinks(path, target, error)) {
            complain(error);
            return ERROR_REGISTRY_IO_FAILED;
        }
        std::string folder = folderOf(target);
        if (!makeFolders(folder)) {
            complain("cannot create its folder: " + std::string(std::strerror(errno)));
            return ERROR_REGISTRY_IO_FAILED;
        }
        lock.emplace(folder);
        return lock->held() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    }

    // Replaces `target` (see lockForChange) by `next` and makes it the
    // cache. The caller holds the lock and has refreshed under it. The new
    // file keeps the old one's mode (0600 for a first file); a file without
    // write permission is left as it is.
    LSTATUS commit(const FolderLock& lock, const std::string& target, Tree&& next) {
        mode_t mode = 0600;
        struct stat st;
        if (stat(target.c_str(), &st) == 0) {
            // Write bits are asked for as well as access: the superuser may
            // write anything, but a file nobody may write is meant to stay.
            if ((st.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0) {
                char text[64];
                std::snprintf(text, sizeof text, "is read-only (mode %04o)",
                              static_cast<unsigned>(st.st_mode & 07777));
                complain(text);
                return ERROR_ACCESS_DENIED;
            }
            mode = st.st_mode & 07777;
        }
        std::string folder = folderOf(target);
        std::string base = baseOf(target);
        removeStrayTemporaries(folder, base);
        // One fixed name, used only under the lock: a writer killed before
        // the rename leaves this file, and the next write replaces it.
        std::string temp = folder + "/." + base + ".tmp";
        if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
            complain("cannot remove \"" + temp + "\": " + std::strerror(errno));
            return ERROR_REGISTRY_IO_FAILED;
        }
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            complain(std::string("cannot create a temporary file: ") + std::strerror(errno));
            return ERROR_REGISTRY_IO_FAILED;
        }
        std::string text = formatTree(next);
        bool ok = writeAll(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
        int savedErrno = errno;
        close(fd);
        if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
            if (ok) savedErrno = errno;
            unlink(temp.c_str());
            complain(std::string("cannot be written: ") + std::strerror(savedErrno));
            return ERROR_REGISTRY_IO_FAILED;
        }
        // The rename is durable once the folder is synced.
        fsync(lock.fd());
        content = std::move(text);
        exists = true;
        tree = std::move(next);
        status = ERROR_SUCCESS;
        loaded = true;
        return ERROR_SUCCESS;
    }

    // Resolves a handle: a root or an open key. Null for anything else.
    const OpenKey* resolve(HKEY key, OpenKey& rootKey) const {
        UINT_PTR value = reinterpret_cast<UINT_PTR>(key);
        if (value >= ROOT_BASE && value < ROOT_BASE + 3) {
            rootKey = OpenKey{static_cast<int>(value - ROOT_BASE), {}, KEY_ALL_ACCESS};
            return &rootKey;
        }
        auto it = handles.find(value);
        return it == handles.end() ? nullptr : &it->second;
    }

    HKEY addHandle(OpenKey key) {
        UINT_PTR value = nextHandle++;  // never reused: a closed handle stays invalid
        handles.emplace(value, std::move(key));
        return reinterpret_cast<HKEY>(value);
    }
};

Registry& registry() {
    static Registry* instance = new Registry;  // used from exit paths
    return *instance;
}

// "HKLM", "#3" or "0x1234" for a handle, for the trace.
std::string describe(HKEY key) {
    UINT_PTR value = reinterpret_cast<UINT_PTR>(key);
    if (value >= ROOT_BASE && value < ROOT_BASE + 3) return ROOT_WORDS[value - ROOT_BASE];
    char text[24];
    if (registry().handles.count(value))
        std::snprintf(text, sizeof text, "#%lu", static_cast<unsigned long>(value));
    else
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

std::string quote(LPCWSTR text) {
    if (!text) return "null";
    return "\"" + host::utf8(text) + "\"";
}

std::vector<std::u16string> joined(const std::vector<std::u16string>& a,
                                   const std::vector<std::u16string>& b) {
    std::vector<std::u16string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The canonical names of the key at `path` (as stored, not as asked for).
std::vector<std::u16string> storedNames(Tree& tree, int root,
                                        const std::vector<std::u16string>& path) {
    std::vector<std::u16string> names;
    Key* key = &tree.roots[root];
    for (const std::u16string& part : path) {
        key = key->child(part);
        if (!key) return path;
        names.push_back(key->name);
    }
    return names;
}

// The opening step of every registry call: holds the registry's lock for
// the call, keeps the call's trace line (the call adds what it learns) and
// records that line with the status the call answers.
struct RegistryCall {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock{r.mutex};
    std::string trace;
    OpenKey rootKey;  // holds a root key that openKey resolves

    // The open key `key` names (a root or an open handle), or null.
    const OpenKey* openKey(HKEY key) { return r.resolve(key, rootKey); }
    LSTATUS answer(LSTATUS status) {
        registryTrace().recordf("%s -> %d", trace.c_str(), status);
        return status;
    }
};

}  // namespace

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    RegistryCall call;
    call.trace = "RegOpenKeyExW " + describe(key) + " " + quote(subKey);
    Registry& r = call.r;
    auto answer = [&](LSTATUS status, HKEY opened) {
        if (result) *result = opened;
        if (opened)
            registryTrace().recordf("%s access=0x%x -> %d %s", call.trace.c_str(), access, status,
                                    describe(opened).c_str());
        else
            registryTrace().recordf("%s access=0x%x -> %d", call.trace.c_str(), access, status);
        return status;
    };
    const OpenKey* base = call.openKey(key);
    std::vector<std::u16string> parts;
    if (!result) return answer(ERROR_INVALID_PARAMETER, nullptr);
    if (!base) return answer(ERROR_INVALID_HANDLE, nullptr);
    if (!splitKeyPath(subKey, parts)) return answer(ERROR_INVALID_NAME, nullptr);
    if (host::shouldFail("RegOpenKeyExW")) return answer(ERROR_ACCESS_DENIED, nullptr);
    if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return answer(status, nullptr);
    std::vector<std::u16string> path = joined(base->path, parts);
    int root = base->root;
    if (!r.tree.find(root, path)) return answer(ERROR_FILE_NOT_FOUND, nullptr);
    return answer(ERROR_SUCCESS,
                  r.addHandle(OpenKey{root, storedNames(r.tree, root, path), access}));
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    RegistryCall call;
    call.trace = "RegQueryValueExW " + describe(key) + " " + quote(valueName);
    Registry& r = call.r;
    const OpenKey* open = call.openKey(key);
    if (!open) return call.answer(ERROR_INVALID_HANDLE);
    if (reserved || (data && !dataSize)) return call.answer(ERROR_INVALID_PARAMETER);
    if (!(open->access & KEY_QUERY_VALUE)) return call.answer(ERROR_ACCESS_DENIED);
    if (host::shouldFail("RegQueryValueExW")) return call.answer(ERROR_ACCESS_DENIED);
    if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return call.answer(status);
    Key* found = r.tree.find(open->root, open->path);
    if (!found) return call.answer(ERROR_KEY_DELETED);
    const Value* value =
        found->value(valueName ? std::u16string_view(valueName) : std::u16string_view());
    if (!value) return call.answer(ERROR_FILE_NOT_FOUND);
    DWORD needed = static_cast<DWORD>(value->data.size());
    if (type) *type = value->type;
    call.trace += " type=" + std::to_string(value->type) + " size=" + std::to_string(needed);
    if (!data) {
        if (dataSize) *dataSize = needed;
        return call.answer(ERROR_SUCCESS);
    }
    if (*dataSize < needed) {
        *dataSize = needed;
        return call.answer(ERROR_MORE_DATA);
    }
    if (needed) std::memcpy(data, value->data.data(), needed);
    *dataSize = needed;
    return call.answer(ERROR_SUCCESS);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition) {
    RegistryCall call;
    call.trace = "RegCreateKeyExW " + describe(key) + " " + quote(subKey);
    Registry& r = call.r;
    DWORD outcome = 0;
    auto answer = [&](LSTATUS status, HKEY opened) {
        if (result) *result = opened;
        if (opened) {
            if (disposition) *disposition = outcome;
            registryTrace().recordf("%s access=0x%x -> %d %s %s", call.trace.c_str(), access,
                                    status, describe(opened).c_str(),
                                    outcome == REG_CREATED_NEW_KEY ? "created" : "opened");
        } else {
            registryTrace().recordf("%s access=0x%x -> %d", call.trace.c_str(), access, status);
        }
        return status;
    };
    const OpenKey* base = call.openKey(key);
    std::vector<std::u16string> parts;
    if (!result || reserved != 0 || options != REG_OPTION_NON_VOLATILE)
        return answer(ERROR_INVALID_PARAMETER, nullptr);
    if (!base) return answer(ERROR_INVALID_HANDLE, nullptr);
    if (!splitKeyPath(subKey, parts)) return answer(ERROR_INVALID_NAME, nullptr);
    if (host::shouldFail("RegCreateKeyExW")) return answer(ERROR_ACCESS_DENIED, nullptr);
    int root = base->root;
    std::vector<std::u16string> path = joined(base->path, parts);
    REGSAM baseAccess = base->access;
    // Deeper than the registry holds: refused, as a file holding it would be.
    if (path.size() > REGISTRY_MAX_DEPTH) return answer(ERROR_INVALID_PARAMETER, nullptr);

    // Only creating keys touches the file; an existing key is just opened.
    if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return answer(status, nullptr);
    if (!r.tree.find(root, path)) {
        if (!(baseAccess & KEY_CREATE_SUB_KEY)) return answer(ERROR_ACCESS_DENIED, nullptr);
        std::string target;
        std::optional<FolderLock> folderLock;
        if (LSTATUS status = r.lockForChange(target, folderLock); status != ERROR_SUCCESS)
            return answer(status, nullptr);
        if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return answer(status, nullptr);
        if (!r.tree.find(root, path)) {
            Tree next = r.tree;
            bool created = false;
            next.make(root, path, created);
            if (LSTATUS status = r.commit(*folderLock, target, std::move(next));
                status != ERROR_SUCCESS)
                return answer(status, nullptr);
            outcome = REG_CREATED_NEW_KEY;
        }
    }
    if (outcome == 0) outcome = REG_OPENED_EXISTING_KEY;
    return answer(ERROR_SUCCESS,
                  r.addHandle(OpenKey{root, storedNames(r.tree, root, path), access}));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    RegistryCall call;
    Registry& r = call.r;
    std::u16string name = valueName ? std::u16string(valueName) : std::u16string();
    call.trace = "RegSetValueExW " + describe(key) + " " + quote(valueName) +
                 " type=" + std::to_string(type) + " size=" + std::to_string(dataSize);
    if (type == REG_DWORD && data && dataSize == 4) {
        DWORD word;
        std::memcpy(&word, data, 4);
        call.trace += " value=" + std::to_string(word);
    }
    const OpenKey* open = call.openKey(key);
    if (!open) return call.answer(ERROR_INVALID_HANDLE);
    if (reserved != 0 || (!data && dataSize != 0) || dataSize > REGISTRY_MAX_VALUE_SIZE ||
        name.size() > REGISTRY_MAX_VALUE_NAME || (type == REG_DWORD && dataSize != 4))
        return call.answer(ERROR_INVALID_PARAMETER);
    if (!(open->access & KEY_SET_VALUE)) return call.answer(ERROR_ACCESS_DENIED);
    if (host::shouldFail("RegSetValueExW")) return call.answer(ERROR_ACCESS_DENIED);
    int root = open->root;
    std::vector<std::u16string> path = open->path;

    if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return call.answer(status);
    std::string file;
    std::optional<FolderLock> folderLock;
    if (LSTATUS status = r.lockForChange(file, folderLock); status != ERROR_SUCCESS)
        return call.answer(status);
    if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return call.answer(status);
    Tree next = r.tree;
    Key* target = next.find(root, path);
    if (!target) return call.answer(ERROR_KEY_DELETED);
    std::vector<BYTE> bytes(data, data + dataSize);
    if (Value* existing = target->value(name)) {
        if (existing->type == type && existing->data == bytes) return call.answer(ERROR_SUCCESS);
        existing->type = type;
        existing->data = std::move(bytes);
    } else {
        target->addValue(Value{name, type, std::move(bytes)});
    }
    return call.answer(r.commit(*folderLock, file, std::move(next)));
}

LSTATUS RegFlushKey(HKEY key) {
    RegistryCall call;
    call.trace = "RegFlushKey " + describe(key);
    Registry& r = call.r;
    const OpenKey* open = call.openKey(key);
    if (!open) return call.answer(ERROR_INVALID_HANDLE);
    if (host::shouldFail("RegFlushKey")) return call.answer(ERROR_REGISTRY_IO_FAILED);
    // Every change is already written and synced when its call returns, so
    // there is nothing left to write; a flush reports the file's state.
    if (LSTATUS status = r.refresh(); status != ERROR_SUCCESS) return call.answer(status);
    if (!r.tree.find(open->root, open->path)) return call.answer(ERROR_KEY_DELETED);
    return call.answer(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY key) {
    RegistryCall call;
    call.trace = "RegCloseKey " + describe(key);
    Registry& r = call.r;
    UINT_PTR value = reinterpret_cast<UINT_PTR>(key);
    if (value >= ROOT_BASE && value < ROOT_BASE + 3)
        return call.answer(ERROR_SUCCESS);  // the roots are never closed
    if (!r.handles.count(value)) return call.answer(ERROR_INVALID_HANDLE);
    if (host::shouldFail("RegCloseKey")) return call.answer(ERROR_ACCESS_DENIED);
    r.handles.erase(value);
    return call.answer(ERROR_SUCCESS);
}

}  // extern "C"

namespace host {

std::string registryFile() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.location();
}

void setRegistryFile(std::string path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.overridePath = std::move(path);
}

int openRegistryKeyCount() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return static_cast<int>(r.handles.size());
}

void resetRegistry() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.handles.clear();
    r.path.clear();
    r.forget(ERROR_SUCCESS);
    r.loaded = false;
}

}  // namespace host
