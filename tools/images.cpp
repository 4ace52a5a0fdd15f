#include "tools/images.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace voxacam {

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool JpegSize(const std::vector<uint8_t> &jpeg, int &width, int &height) {
    tjhandle handle = tjInitDecompress();
    if (!handle) return false;
    int subsamp = 0, colorspace = 0;
    int rc = tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                                 &subsamp, &colorspace);
    tjDestroy(handle);
    return rc == 0 && width > 0 && height > 0;
}

size_t CaptureBufferSize(int width, int height) {
    return ((static_cast<size_t>(width) * 3 + 3) & ~size_t(3)) * static_cast<size_t>(height);
}

RgbImage FromCaptureBuffer(const uint8_t *buffer, int width, int height) {
    RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = buffer + stride * static_cast<size_t>(height - 1 - y);   // bottom-up
        uint8_t *out = &image.rgb[static_cast<size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            out[3 * x + 0] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x + 0];
        }
    }
    return image;
}

void WritePpm(const std::string &path, const RgbImage &image) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char *>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WritePng(const std::string &path, const RgbImage &image) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng cannot start");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, &image.rgb[static_cast<size_t>(y) * image.width * 3]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

RgbImage ContactSheet(const std::vector<RgbImage> &frames, int columns, int cell) {
    if (frames.empty()) return {};
    int maxW = 0, maxH = 0;
    for (const RgbImage &f : frames) {
        maxW = std::max(maxW, f.width);
        maxH = std::max(maxH, f.height);
    }
    int scale = std::max(1, (maxW + cell - 1) / cell);
    int cw = maxW / scale, ch = maxH / scale, gap = 4;
    int rows = (static_cast<int>(frames.size()) + columns - 1) / columns;
    int cols = std::min<int>(columns, static_cast<int>(frames.size()));
    RgbImage sheet{cols * (cw + gap) + gap, rows * (ch + gap) + gap, {}};
    sheet.rgb.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, 32);
    for (size_t i = 0; i < frames.size(); ++i) {
        const RgbImage &f = frames[i];
        int ox = gap + static_cast<int>(i % columns) * (cw + gap);
        int oy = gap + static_cast<int>(i / columns) * (ch + gap);
        for (int y = 0; y < f.height / scale; ++y) {
            for (int x = 0; x < f.width / scale; ++x) {
                const uint8_t *src = &f.rgb[(static_cast<size_t>(y * scale) * f.width + x * scale) * 3];
                uint8_t *dst = &sheet.rgb[(static_cast<size_t>(oy + y) * sheet.width + ox + x) * 3];
                std::copy(src, src + 3, dst);
            }
        }
    }
    return sheet;
}

}  // namespace voxacam
