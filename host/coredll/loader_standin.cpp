// Host module loader: load by name, attach and detach entries, entry lookup
// by name or ordinal, export forwarders, thread-detach notifications.
//
// A module file comes from a folder anyone may have written to, so it is
// checked before the host's dynamic loader maps it: the host maps each
// loadable segment from the file and dies of a bus error when one reaches
// past the file's end, so a truncated module must never get that far. Every
// failure keeps its reason as the thread's last-error detail.

#include "contracts/platform/loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>

// Module folders are listed with readdir, which fails with EOVERFLOW when a
// file system hands out 64-bit directory offsets or inode numbers to a
// program built with the 32-bit interfaces (seen under user-mode emulation
// and on large or network file systems).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with the large-file interfaces");
static_assert(sizeof(std::time_t) == 8, "build with the 64-bit time interfaces");

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;
thread_local std::string lastDetail;

host::CallTrace& loaderTrace();

// Sets the thread's last error and its detail.
void failWith(DWORD code, std::string detail) {
    lastError = code;
    lastDetail = std::move(detail);
}

// ---------------------------------------------------------------------------
// Checking a module file

#if defined(__x86_64__)
constexpr unsigned char OWN_CLASS = ELFCLASS64;
constexpr Elf64_Half OWN_MACHINE = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned char OWN_CLASS = ELFCLASS32;
constexpr Elf32_Half OWN_MACHINE = EM_386;
#elif defined(__aarch64__)
constexpr unsigned char OWN_CLASS = ELFCLASS64;
constexpr Elf64_Half OWN_MACHINE = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned char OWN_CLASS = ELFCLASS32;
constexpr Elf32_Half OWN_MACHINE = EM_ARM;
#else
#error "the module loader does not know this architecture's ELF machine"
#endif
constexpr unsigned char OWN_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

std::string machineName(unsigned machine) {
    switch (machine) {
        case EM_386: return "32-bit x86";
        case EM_X86_64: return "x86-64";
        case EM_ARM: return "32-bit ARM";
        case EM_AARCH64: return "64-bit ARM";
        default: return "machine " + std::to_string(machine);
    }
}

// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The checks past the identification bytes, for this process's ELF class.
// Answers the reason the file cannot be mapped, or nothing.
template <typename Ehdr, typename Phdr>
std::string checkElfLayout(int fd, std::uint64_t fileSize) {
    Ehdr header;
    if (fileSize < sizeof header || !readAt(fd, &header, sizeof header, 0))
        return "truncated: " + std::to_string(fileSize) + " bytes, shorter than an ELF header";
    if (header.e_machine != OWN_MACHINE)
        return "built for " + machineName(header.e_machine) + ", this process is " +
               machineName(OWN_MACHINE);
    if (header.e_type != ET_DYN)
        return "not a shared library (ELF file type " + std::to_string(header.e_type) + ")";
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0)
        return "damaged: no valid program header table";
    std::uint64_t tableEnd =
        std::uint64_t{header.e_phoff} + std::uint64_t{header.e_phnum} * sizeof(Phdr);
    if (header.e_phoff > fileSize || tableEnd > fileSize)
        return "truncated: its program headers end at byte " + std::to_string(tableEnd) +
               ", the file has " + std::to_string(fileSize);
    std::vector<Phdr> segments(header.e_phnum);
    if (!readAt(fd, segments.data(), segments.size() * sizeof(Phdr), header.e_phoff))
        return "cannot be read: " + std::string(std::strerror(errno));
    bool loads = false;
    for (const Phdr& segment : segments) {
        if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC) continue;
        loads = loads || segment.p_type == PT_LOAD;
        std::uint64_t end = std::uint64_t{segment.p_offset} + segment.p_filesz;
        if (end < segment.p_offset || end > fileSize)
            return "truncated: its " +
                   std::string(segment.p_type == PT_LOAD ? "loadable segment" : "dynamic section") +
                   " at byte " + std::to_string(segment.p_offset) + " ends at byte " +
                   std::to_string(end) + ", the file has " + std::to_string(fileSize);
        if (segment.p_type == PT_LOAD && segment.p_memsz < segment.p_filesz)
            return "damaged: a loadable segment is larger in the file than in memory";
    }
    if (!loads) return "damaged: no loadable segment";
    return {};
}

// Checks that the file at `path` is something the host's dynamic loader can
// map whole: a readable, regular, complete ELF shared library of this
// process's architecture. Answers false with the error code and reason.
bool checkModuleFile(const std::string& path, DWORD& code, std::string& reason) {
    code = ERROR_BAD_EXE_FORMAT;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        code = errno == ENOENT ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED;
        reason = "cannot be opened: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        reason = "cannot be examined: " + std::string(std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        code = ERROR_ACCESS_DENIED;
        reason = "is a folder, not a module";
    } else if (!S_ISREG(st.st_mode)) {
        reason = "is not a regular file";
    } else if (st.st_size == 0) {
        reason = "is empty";
    } else {
        unsigned char ident[EI_NIDENT] = {};
        auto size = static_cast<std::uint64_t>(st.st_size);
        bool whole = size >= EI_NIDENT && readAt(fd, ident, EI_NIDENT, 0);
        if (!whole || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
            reason = "not a shared library (no ELF header)";
        else if (ident[EI_CLASS] != OWN_CLASS)
            reason =
                std::string("built for ") + (ident[EI_CLASS] == ELFCLASS64 ? "64-bit" : "32-bit") +
                " processes, this process is " + (OWN_CLASS == ELFCLASS64 ? "64" : "32") + "-bit";
        else if (ident[EI_DATA] != OWN_DATA)
            reason = "built for the other byte order";
        else if (OWN_CLASS == ELFCLASS64)
            reason = checkElfLayout<Elf64_Ehdr, Elf64_Phdr>(fd, size);
        else
            reason = checkElfLayout<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    }
    close(fd);
    return reason.empty();
}

struct Module {
    std::string key;   // lower-case name without ".dll"
    std::string path;  // empty for a registered in-process image
    void* library = nullptr;
    const ModuleImage* image = nullptr;
    int loads = 0;
    bool threadCalls = true;
    std::vector<HMODULE> forwardTargets;  // kept loaded until this module goes
};

struct Loader {
    std::recursive_mutex mutex;                    // the loader lock: held across module entries
    std::vector<std::unique_ptr<Module>> modules;  // in load order
    std::vector<std::pair<std::string, const ModuleImage*>> registered;
};

Loader& loader() {
    static Loader* instance = new Loader;  // outlives every thread's exit
    return *instance;
}

host::CallTrace& loaderTrace() {
    static host::CallTrace& t = host::trace("loader");
    return t;
}

HMODULE handleOf(Module* module) { return reinterpret_cast<HMODULE>(module); }

Module* findLive(HMODULE handle) {
    for (auto& module : loader().modules)
        if (handleOf(module.get()) == handle) return module.get();
    return nullptr;
}

Module* findByKey(const std::string& key) {
    for (auto& module : loader().modules)
        if (module->key == key) return module.get();
    return nullptr;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Checks a module name and reduces it to its lookup key. Only plain names
// are accepted: a name can never reach outside the module folder.
bool moduleKey(std::string_view name, std::string& key) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    if (name.find("..") != std::string_view::npos || name.front() == '.') return false;
    key = lower(std::string(name));
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
    return !key.empty();
}

// The module's file in the module folder; empty, with `reason` set, when
// there is none.
std::string findModuleFile(const std::string& key, std::string& reason) {
    std::string folder = host::moduleFolder();
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        reason = "the module folder " + folder + " cannot be read: " + std::strerror(errno);
        return {};
    }
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (lower(entry->d_name) == key + ".so") {
            found = folder + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    if (found.empty()) reason = "no file " + key + ".so in " + folder;
    return found;
}

HMODULE loadByKey(const std::string& key);

// Lookups answer null with `why` set to the reason.
FARPROC lookup(Module* module, std::string_view name, WORD ordinal, int depth, std::string& why);

FARPROC resolveForwarder(Module* module, const char* forwarder, int depth, std::string& why) {
    if (depth >= host::MAX_FORWARD_DEPTH) {
        loaderTrace().recordf("forward-depth %s", forwarder);
        why = "forwarded more than " + std::to_string(host::MAX_FORWARD_DEPTH) + " times";
        return nullptr;
    }
    std::string_view text(forwarder);
    std::size_t dot = text.find('.');
    std::string key;
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size() ||
        !moduleKey(text.substr(0, dot), key)) {
        why = "malformed forwarder \"" + std::string(text) + "\"";
        return nullptr;
    }
    HMODULE target = loadByKey(key);
    if (!target) {
        why =
            "forwarded to " + std::string(text) + ", whose module cannot be loaded: " + lastDetail;
        loaderTrace().recordf("forward-failed %s: %s", forwarder, lastDetail.c_str());
        return nullptr;
    }
    std::string_view entry = text.substr(dot + 1);
    WORD ordinal = 0;
    if (entry.front() == '#') {
        ordinal =
            static_cast<WORD>(std::strtoul(std::string(entry.substr(1)).c_str(), nullptr, 10));
        entry = {};
    }
    FARPROC address = lookup(findLive(target), entry, ordinal, depth + 1, why);
    if (!address) why = "forwarded to " + std::string(text) + ": " + why;
    // The forwarding module keeps one reference on each target it resolved
    // through, as the platform binds a forwarded import to its target for
    // the importer's life. A failed lookup and a module forwarding to itself
    // keep none.
    bool held = std::find(module->forwardTargets.begin(), module->forwardTargets.end(), target) !=
                module->forwardTargets.end();
    if (!address || held || target == handleOf(module))
        FreeLibrary(target);
    else
        module->forwardTargets.push_back(target);
    return address;
}

FARPROC lookup(Module* module, std::string_view name, WORD ordinal, int depth, std::string& why) {
    const ModuleImage* image = module->image;
    const ModuleExport* found = nullptr;
    if (name.empty()) {
        if (ordinal >= image->ordinalBase && ordinal - image->ordinalBase < image->exportCount)
            found = &image->exports[ordinal - image->ordinalBase];
    } else {
        for (DWORD i = 0; i < image->exportCount; ++i)
            if (image->exports[i].name && name == image->exports[i].name) {
                found = &image->exports[i];
                break;
            }
    }
    if (found && !name.empty() &&
        host::shouldFail("entry:" + module->key + "!" + std::string(name)))
        found = nullptr;
    if (!found) {
        why = module->key + " has no entry " +
              (name.empty() ? "of ordinal " + std::to_string(ordinal)
                            : "\"" + std::string(name) + "\"");
        return nullptr;
    }
    if (found->forwarder) return resolveForwarder(module, found->forwarder, depth, why);
    return found->address;
}

void unload(Module* module) {
    Loader& l = loader();
    loaderTrace().recordf("detach %s", module->key.c_str());
    if (module->image->entry) module->image->entry(handleOf(module), DLL_PROCESS_DETACH, nullptr);
    std::vector<HMODULE> targets = std::move(module->forwardTargets);
    void* library = module->library;
    l.modules.erase(std::find_if(l.modules.begin(), l.modules.end(),
                                 [&](auto& m) { return m.get() == module; }));
    for (HMODULE target : targets) FreeLibrary(target);
    if (library) dlclose(library);
}

HMODULE loadByKey(const std::string& key) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    if (Module* module = findByKey(key)) {
        ++module->loads;
        return handleOf(module);
    }
    if (host::shouldFail("module:" + key)) {
        failWith(ERROR_MOD_NOT_FOUND, key + ": missing (injected failure)");
        return nullptr;
    }
    auto module = std::make_unique<Module>();
    module->key = key;
    for (auto& [name, image] : l.registered)
        if (name == key) module->image = image;
    if (!module->image) {
        std::string reason;
        module->path = findModuleFile(key, reason);
        if (module->path.empty()) {
            loaderTrace().recordf("missing %s: %s", key.c_str(), reason.c_str());
            failWith(ERROR_MOD_NOT_FOUND, reason);
            return nullptr;
        }
        DWORD code = ERROR_BAD_EXE_FORMAT;
        if (checkModuleFile(module->path, code, reason)) {
            dlerror();
            module->library = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!module->library) {
                const char* why = dlerror();
                reason = why ? why : "the dynamic loader refused it";
            } else {
                module->image = static_cast<const ModuleImage*>(
                    dlsym(module->library, ZEL_MODULE_IMAGE_SYMBOL));
                if (!module->image)
                    reason = "not a module: it has no module image (" ZEL_MODULE_IMAGE_SYMBOL ")";
                else if (module->image->version != MODULE_IMAGE_VERSION)
                    reason = "module image version " + std::to_string(module->image->version) +
                             ", this loader reads version " + std::to_string(MODULE_IMAGE_VERSION);
            }
        }
        if (!reason.empty()) {
            // The host's message names the file already; the others get it.
            if (reason.rfind(module->path, 0) != 0) reason = module->path + ": " + reason;
            loaderTrace().recordf("bad-module %s: %s", key.c_str(), reason.c_str());
            if (module->library) dlclose(module->library);
            failWith(code, reason);
            return nullptr;
        }
    }
    module->loads = 1;
    Module* raw = module.get();
    l.modules.push_back(std::move(module));
    loaderTrace().recordf("attach %s", key.c_str());
    if (raw->image->entry && !raw->image->entry(handleOf(raw), DLL_PROCESS_ATTACH, nullptr)) {
        loaderTrace().recordf("attach-failed %s", key.c_str());
        std::vector<HMODULE> targets = std::move(raw->forwardTargets);
        void* library = raw->library;
        l.modules.erase(std::find_if(l.modules.begin(), l.modules.end(),
                                     [&](auto& m) { return m.get() == raw; }));
        for (HMODULE target : targets) FreeLibrary(target);
        if (library) dlclose(library);
        failWith(ERROR_DLL_INIT_FAILED, key + ": its entry refused to attach");
        return nullptr;
    }
    return handleOf(raw);
}

bool isOrdinal(LPCWSTR name) { return reinterpret_cast<UINT_PTR>(name) < 0x10000; }

// The opening step of every call on a module handle: holds the loader lock
// for the call and finds the live module the handle names. A handle that
// names none, or arguments the call cannot take (`argumentsUsable` false),
// set ERROR_INVALID_HANDLE and leave module() null.
class ModuleCall {
public:
    explicit ModuleCall(HMODULE handle, bool argumentsUsable = true)
        : lock_(loader().mutex), module_(argumentsUsable ? findLive(handle) : nullptr) {
        if (!module_) failWith(ERROR_INVALID_HANDLE, {});
    }
    Module* module() const { return module_; }

private:
    std::lock_guard<std::recursive_mutex> lock_;
    Module* module_;
};

// Reports a thread's end to the modules that asked for thread notifications.
struct ThreadWatch {
    bool active = false;
    ~ThreadWatch() {
        if (!active) return;
        Loader& l = loader();
        std::lock_guard lock(l.mutex);
        std::vector<Module*> targets;
        for (auto& module : l.modules)
            if (module->threadCalls && module->image->entry) targets.push_back(module.get());
        for (Module* module : targets) {
            if (!findLive(handleOf(module))) continue;  // released by an earlier module's detach
            loaderTrace().recordf("thread-detach %s", module->key.c_str());
            module->image->entry(handleOf(module), DLL_THREAD_DETACH, nullptr);
        }
    }
};

thread_local ThreadWatch threadWatch;

}  // namespace

extern "C" {

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { failWith(error, {}); }

HMODULE LoadLibraryW(LPCWSTR name) {
    host::watchCurrentThread();
    std::string key;
    if (!name || !moduleKey(host::narrow(name), key)) {
        loaderTrace().record("refused");
        failWith(ERROR_INVALID_NAME, "not a plain module name");
        return nullptr;
    }
    return loadByKey(key);
}

BOOL FreeLibrary(HMODULE handle) {
    ModuleCall call(handle);
    Module* module = call.module();
    if (!module) return FALSE;
    if (--module->loads == 0) unload(module);
    return TRUE;
}

FARPROC GetProcAddressW(HMODULE handle, LPCWSTR name) {
    host::watchCurrentThread();
    ModuleCall call(handle, name != nullptr);
    Module* module = call.module();
    if (!module) return nullptr;
    std::string why;
    FARPROC address =
        isOrdinal(name)
            ? lookup(module, {}, static_cast<WORD>(reinterpret_cast<UINT_PTR>(name)), 0, why)
            : lookup(module, host::narrow(name), 0, 0, why);
    if (!address) failWith(ERROR_PROC_NOT_FOUND, why);
    return address;
}

BOOL DisableThreadLibraryCalls(HMODULE handle) {
    ModuleCall call(handle);
    Module* module = call.module();
    if (!module) return FALSE;
    module->threadCalls = false;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE handle, LPWSTR buffer, DWORD size) {
    ModuleCall call(handle, buffer != nullptr && size != 0);
    Module* module = call.module();
    if (!module) return 0;
    std::u16string path = host::widen(module->path.empty() ? module->key + ".dll" : module->path);
    DWORD n = std::min<DWORD>(static_cast<DWORD>(path.size()), size - 1);
    std::copy_n(path.begin(), n, buffer);
    buffer[n] = 0;
    return n;
}

}  // extern "C"

namespace host {

std::string lastErrorDetail() { return lastDetail; }

std::string lastErrorText() {
    std::string code = "error " + std::to_string(lastError);
    return lastDetail.empty() ? code : lastDetail + " (" + code + ")";
}

const ModuleImage* moduleImage(HMODULE handle) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    Module* module = findLive(handle);
    return module ? module->image : nullptr;
}

int moduleLoadCount(std::u16string_view name) {
    std::string key;
    if (!moduleKey(narrow(name), key)) return 0;
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    Module* module = findByKey(key);
    return module ? module->loads : 0;
}

void registerModuleImage(std::u16string_view name, const ModuleImage* image) {
    std::string key;
    if (!moduleKey(narrow(name), key)) return;
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.registered, [&](auto& entry) { return entry.first == key; });
    if (image) l.registered.emplace_back(key, image);
}

std::string moduleFolder() {
    if (const char* folder = std::getenv("ZEL_MODULE_PATH"); folder && *folder) return folder;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) return path.substr(0, slash);
    }
    return ".";
}

void watchCurrentThread() {
    // Called on hot paths (every critical section and thread-id call): after
    // the first call on a thread it is one thread-local test.
    thread_local bool seen = false;
    if (seen) return;
    seen = true;
    // The first thread ends with the process, which reports no thread detach.
    if (syscall(SYS_gettid) != getpid()) threadWatch.active = true;
}

std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::u16string widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

}  // namespace host
