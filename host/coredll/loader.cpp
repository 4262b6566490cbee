// Host module loader: load by name, attach and detach entries, entry lookup
// by name or ordinal, export forwarders, thread-detach notifications.

#include "platform/loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// Kept per thread, so a failure on one thread leaves another's GetLastError alone. Success does
// not reset it.
thread_local DWORD lastError = ERROR_SUCCESS;

// The address of a Module is the HMODULE callers hold. The list owns modules through unique_ptr,
// so growing or erasing from the vector moves pointers, not modules, and the other handles stay
// good.
struct Module {
    std::string key;   // lower-case name without ".dll"
    std::string path;  // empty for a registered in-process image
    void* library = nullptr;
    const ModuleImage* image = nullptr;
    // Counts references from LoadLibraryW and from forwarders alike; FreeLibrary unloads the
    // module when it reaches zero.
    int loads = 0;
    bool threadCalls = true;
    std::vector<HMODULE> forwardTargets;  // kept loaded until this module goes
};

struct Loader {
    // Recursive because a module entry may call back into the loader on the same thread, and
    // because resolveForwarder, already under the lock, calls loadByKey and FreeLibrary, which
    // lock again.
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

// Compares addresses without dereferencing the handle, so a stale or made-up handle gives null.
// The caller must hold the loader lock.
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
    // Strips one suffix only: "Foo.DLL" becomes "foo", while "a.dll.dll" becomes "a.dll".
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
    return !key.empty();
}

// Scans the folder instead of building a path, so that key "foo" finds "Foo.so" on a
// case-sensitive file system. If several names differ only in case, the first one readdir returns
// wins. An unreadable folder looks the same as no match.
std::string findModuleFile(const std::string& key) {
    std::string folder = host::moduleFolder();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (lower(entry->d_name) == key + ".so") {
            found = folder + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

HMODULE loadByKey(const std::string& key);

FARPROC lookup(Module* module, std::string_view name, WORD ordinal, int depth);

// Follows a forwarder written as "module.entry" or "module.#ordinal": loads the target, which
// takes one reference, looks the entry up there, then keeps or gives back that reference.
FARPROC resolveForwarder(Module* module, const char* forwarder, int depth) {
    // Stops modules that forward to each other from recursing without end. The depth is 0 for the
    // export first asked for and grows by one per forwarder followed.
    if (depth >= host::MAX_FORWARD_DEPTH) {
        loaderTrace().recordf("forward-depth %s", forwarder);
        return nullptr;
    }
    std::string_view text(forwarder);
    // Splits at the first dot, so "core.Func.x" means entry "Func.x" in module "core". Both halves
    // must be non-empty, which also gives entry.front() below a character to read.
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return nullptr;
    std::string key;
    if (!moduleKey(text.substr(0, dot), key)) return nullptr;
    HMODULE target = loadByKey(key);
    if (!target) return nullptr;
    std::string_view entry = text.substr(dot + 1);
    WORD ordinal = 0;
    // "core.#12" becomes ordinal 12 with an empty name, since an empty name is what makes lookup
    // go by ordinal.
    if (entry.front() == '#') {
        ordinal =
            static_cast<WORD>(std::strtoul(std::string(entry.substr(1)).c_str(), nullptr, 10));
        entry = {};
    }
    FARPROC address = lookup(findLive(target), entry, ordinal, depth + 1);
    // The forwarding module keeps one reference on each target it resolved
    // through, as the platform binds a forwarded import to its target for
    // the importer's life. A failed lookup and a module forwarding to itself
    // keep none.
    bool held = std::find(module->forwardTargets.begin(), module->forwardTargets.end(), target) !=
                module->forwardTargets.end();
    // unload releases one reference per forwardTargets item, so a target already held gives the
    // new one back: three lookups through the same target raise its count by one. A reference to
    // itself would keep a module's count from ever reaching zero.
    if (!address || held || target == handleOf(module))
        FreeLibrary(target);
    else
        module->forwardTargets.push_back(target);
    return address;
}

FARPROC lookup(Module* module, std::string_view name, WORD ordinal, int depth) {
    const ModuleImage* image = module->image;
    const ModuleExport* found = nullptr;
    if (name.empty()) {
        // With base 5 and 3 exports, ordinals 5 to 7 select indexes 0 to 2. The base is tested
        // first, so the subtraction cannot go below zero.
        if (ordinal >= image->ordinalBase && ordinal - image->ordinalBase < image->exportCount)
            found = &image->exports[ordinal - image->ordinalBase];
    } else {
        // Names match case-sensitively and the first match wins. Exports without a name are
        // skipped here and can be reached only by ordinal.
        for (DWORD i = 0; i < image->exportCount; ++i)
            if (image->exports[i].name && name == image->exports[i].name) {
                found = &image->exports[i];
                break;
            }
    }
    if (found && !name.empty() &&
        host::shouldFail("entry:" + module->key + "!" + std::string(name)))
        found = nullptr;
    if (!found) return nullptr;
    if (found->forwarder) return resolveForwarder(module, found->forwarder, depth);
    return found->address;
}

// Called under the loader lock once the count is zero. The entry runs while the module is still
// listed and mapped, so its handle still works in calls it makes.
void unload(Module* module) {
    Loader& l = loader();
    loaderTrace().recordf("detach %s", module->key.c_str());
    if (module->image->entry) module->image->entry(handleOf(module), DLL_PROCESS_DETACH, nullptr);
    // Moved out, like the library pointer, because the erase below destroys the Module.
    std::vector<HMODULE> targets = std::move(module->forwardTargets);
    void* library = module->library;
    l.modules.erase(std::find_if(l.modules.begin(), l.modules.end(),
                                 [&](auto& m) { return m.get() == module; }));
    for (HMODULE target : targets) FreeLibrary(target);
    // Comes after the detach entry has run, because the image and its code lie inside this
    // library.
    if (library) dlclose(library);
}

// Answers from the loaded modules first, then the registered images, then the module folder. Each
// success adds one reference that the caller must release with FreeLibrary.
HMODULE loadByKey(const std::string& key) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    // A repeated load only adds a reference; the attach entry does not run again.
    if (Module* module = findByKey(key)) {
        ++module->loads;
        return handleOf(module);
    }
    if (host::shouldFail("module:" + key)) {
        lastError = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    auto module = std::make_unique<Module>();
    module->key = key;
    for (auto& [name, image] : l.registered)
        if (name == key) module->image = image;
    if (!module->image) {
        module->path = findModuleFile(key);
        if (module->path.empty()) {
            loaderTrace().recordf("missing %s", key.c_str());
            lastError = ERROR_MOD_NOT_FOUND;
            return nullptr;
        }
        // RTLD_NOW makes an unresolved function fail here instead of at its first call, and
        // RTLD_LOCAL keeps the module's symbols from satisfying libraries loaded later.
        module->library = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module->library)
            module->image =
                static_cast<const ModuleImage*>(dlsym(module->library, ZEL_MODULE_IMAGE_SYMBOL));
        // The image is still null if dlopen or dlsym failed, so this one test covers both as well
        // as a version mismatch.
        if (!module->image || module->image->version != MODULE_IMAGE_VERSION) {
            loaderTrace().recordf("bad-module %s", key.c_str());
            if (module->library) dlclose(module->library);
            lastError = ERROR_MOD_NOT_FOUND;
            return nullptr;
        }
    }
    // Counted and listed before the entry runs, so that calls the entry makes with its own handle
    // or name find this module instead of loading it a second time.
    module->loads = 1;
    Module* raw = module.get();
    l.modules.push_back(std::move(module));
    loaderTrace().recordf("attach %s", key.c_str());
    if (raw->image->entry && !raw->image->entry(handleOf(raw), DLL_PROCESS_ATTACH, nullptr)) {
        loaderTrace().recordf("attach-failed %s", key.c_str());
        std::vector<HMODULE> targets = std::move(raw->forwardTargets);
        void* library = raw->library;
        // Searched by address because the entry may have loaded other modules, which then stand
        // after this one.
        l.modules.erase(std::find_if(l.modules.begin(), l.modules.end(),
                                     [&](auto& m) { return m.get() == raw; }));
        for (HMODULE target : targets) FreeLibrary(target);
        if (library) dlclose(library);
        // Set after the cleanup, since releasing targets and closing the library can run code that
        // changes the last error.
        lastError = ERROR_DLL_INIT_FAILED;
        return nullptr;
    }
    return handleOf(raw);
}

// A name pointer below 0x10000 carries an ordinal in place of an address. Null would count as
// ordinal 0, so GetProcAddressW refuses it first.
bool isOrdinal(LPCWSTR name) { return reinterpret_cast<UINT_PTR>(name) < 0x10000; }

// Reports a thread's end to the modules that asked for thread notifications.
struct ThreadWatch {
    bool active = false;
    ~ThreadWatch() {
        if (!active) return;
        Loader& l = loader();
        std::lock_guard lock(l.mutex);
        // A copy of the list, because an entry may load or free modules and so change l.modules
        // during the walk.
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

// Its destructor does the reporting as the thread ends. A thread that never reaches
// watchCurrentThread stays inactive and reports nothing.
thread_local ThreadWatch threadWatch;

}  // namespace

extern "C" {

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

HMODULE LoadLibraryW(LPCWSTR name) {
    host::watchCurrentThread();
    std::string key;
    if (!name || !moduleKey(host::narrow(name), key)) {
        loaderTrace().record("refused");
        lastError = ERROR_INVALID_NAME;
        return nullptr;
    }
    return loadByKey(key);
}

BOOL FreeLibrary(HMODULE handle) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    Module* module = findLive(handle);
    if (!module) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // The module is gone after unload, so it must not be touched past this line.
    if (--module->loads == 0) unload(module);
    return TRUE;
}

FARPROC GetProcAddressW(HMODULE handle, LPCWSTR name) {
    host::watchCurrentThread();
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    Module* module = findLive(handle);
    if (!module || !name) {
        lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    FARPROC address =
        isOrdinal(name) ? lookup(module, {}, static_cast<WORD>(reinterpret_cast<UINT_PTR>(name)), 0)
                        : lookup(module, host::narrow(name), 0, 0);
    // Replaces any code left by a forwarder whose target failed to load, such as
    // ERROR_MOD_NOT_FOUND.
    if (!address) lastError = ERROR_PROC_NOT_FOUND;
    return address;
}

BOOL DisableThreadLibraryCalls(HMODULE handle) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    Module* module = findLive(handle);
    if (!module) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // Affects thread-end notices only; the process detach entry still runs.
    module->threadCalls = false;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE handle, LPWSTR buffer, DWORD size) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    Module* module = findLive(handle);
    if (!module || !buffer || size == 0) {
        lastError = ERROR_INVALID_HANDLE;
        return 0;
    }
    // A registered image has no file, so its name is made from the key: "foo" gives "foo.dll",
    // without a folder.
    std::u16string path = host::widen(module->path.empty() ? module->key + ".dll" : module->path);
    // Leaves room for the terminator: a 20-character path with size 8 copies 7 characters and
    // returns 7. Size 0 was refused above, so size - 1 cannot wrap.
    DWORD n = std::min<DWORD>(static_cast<DWORD>(path.size()), size - 1);
    std::copy_n(path.begin(), n, buffer);
    buffer[n] = 0;
    return n;
}

}  // extern "C"

namespace host {

// The lock covers only the lookup. The image of a module loaded from a file lies in its library,
// so the pointer is good only while the module stays loaded.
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

// Replaces an earlier image of the same key; a null image just withdraws it. A module already
// loaded keeps the image it has. Only the pointer is stored, so the image must outlive its use
// here.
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
    // Falls back to the folder of the binary that contains this function: "/opt/app/libhost.so"
    // gives "/opt/app". A path without a slash ends at ".".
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

// Each non-ASCII unit becomes '?', which moduleKey refuses, so such a module name is rejected
// instead of matching another.
std::string narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::u16string widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Read as unsigned char so that byte 0xE9 becomes 0x00E9 and is not sign-extended to 0xFFE9.
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

}  // namespace host
