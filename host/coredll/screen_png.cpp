// Saving the in-memory screen as a PNG image, so a person can look at what
// the system presented.
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <png.h>

#include "contracts/platform/gdi.h"

namespace {

// libpng reports errors by long jump back here; nothing in this frame has a
// destructor or changes after the jump point.
bool writeImage(png_structp png, png_infop info, std::FILE* file, int width, int height,
                png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

namespace host {

bool savePng(const std::string& path) {
    int width = screenWidth();
    int height = screenHeight();
    std::vector<DWORD> pixels = screenPixels();
    if (pixels.size() != std::size_t(width) * height) return false;  // resized meanwhile
    std::vector<png_byte> rows(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        rows[3 * i] = static_cast<png_byte>(pixels[i] >> 16);
        rows[3 * i + 1] = static_cast<png_byte>(pixels[i] >> 8);
        rows[3 * i + 2] = static_cast<png_byte>(pixels[i]);
    }
    std::vector<png_bytep> rowPointers(height);
    for (int y = 0; y < height; ++y) rowPointers[y] = rows.data() + std::size_t(y) * width * 3;

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && writeImage(png, info, file, width, height, rowPointers.data());
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    ok = std::fclose(file) == 0 && ok;
    trace("gdi").recordf("(test) savePng %s -> %d", path.c_str(), ok);
    return ok;
}

}  // namespace host
