// A small module for the tests of module files: copies of it, whole, cut
// short or with a damaged header, are loaded from a folder of their own.
#include "contracts/platform/module.h"

namespace {

INT_PTR sampleAnswer() { return 42; }

// Initialised data, so that most of the file is mapped: a copy cut anywhere
// in its first part must be refused.
struct Table {
    unsigned char bytes[64 * 1024];
    constexpr Table() : bytes() {
        for (unsigned i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
};
constexpr Table table;

INT_PTR sampleTableByte(INT_PTR at) {
    return table.bytes[static_cast<unsigned>(at) % sizeof table.bytes];
}

const ModuleExport sampleExports[] = {ZEL_EXPORT(sampleAnswer), ZEL_EXPORT(sampleTableByte)};

}  // namespace

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION, "sample.dll", nullptr, sampleExports, 2, 1};
