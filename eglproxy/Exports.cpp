// The export directory of libEGL.
#include "eglproxy/EglProxy.h"
#include "contracts/platform/module.h"

namespace {

using namespace eglproxy;

// An own row carries a function's address; a forward row names the vendor export of the same name.
const ModuleExport exports[] = {
#define PROXY_OWN(name)     ModuleExport{#name, reinterpret_cast<FARPROC>(&eglproxy::name), nullptr},
#define PROXY_FORWARD(name) ZEL_FORWARD(#name, "libEGL_org." #name),
#include "eglproxy/ProxyExports.inc"
#undef PROXY_OWN
#undef PROXY_FORWARD
};
// Adding or dropping a row without changing this count stops the build.
static_assert(std::size(exports) == 128);

}  // namespace

ZEL_DEFINE_MODULE_IMAGE = {
    MODULE_IMAGE_VERSION, "libEGL.dll", &eglproxy::proxyDllMain, exports, std::size(exports), 1};
