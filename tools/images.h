// Picture files the tool reads and writes: JPEG in, PPM and PNG out, capture-buffer layout.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace voxacam {

// Top-down RGB, three bytes a pixel.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

std::vector<uint8_t> ReadFile(const std::string &path);
// The picture's own size from its frame header; false if it has none.
bool JpegSize(const std::vector<uint8_t> &jpeg, int &width, int &height);
// Bytes of a 24-bit bottom-up BGR capture buffer of that size (rows padded to four bytes).
size_t CaptureBufferSize(int width, int height);
RgbImage FromCaptureBuffer(const uint8_t *buffer, int width, int height);
void WritePpm(const std::string &path, const RgbImage &image);
void WritePng(const std::string &path, const RgbImage &image);
// Frames side by side in rows of `columns`, scaled down to at most `cell` pixels wide.
RgbImage ContactSheet(const std::vector<RgbImage> &frames, int columns, int cell);

}  // namespace voxacam
