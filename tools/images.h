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
// Bytes of a 24-bit bottom-up BGR capture buffer of that size (rows padded to four bytes).
size_t CaptureBufferSize(int width, int height);
RgbImage FromCaptureBuffer(const uint8_t *buffer, int width, int height);
void WritePpm(const std::string &path, const RgbImage &image);
void WritePng(const std::string &path, const RgbImage &image);
// Frames side by side in rows of `columns`, scaled down to at most `cell` pixels wide.
RgbImage ContactSheet(const std::vector<RgbImage> &frames, int columns, int cell);
// Nearest-neighbour resampling to width x height.
RgbImage Scaled(const RgbImage &image, int width, int height);
// An animated GIF that loops for ever, `delayCs` hundredths of a second a frame, every frame
// scaled as the first is to at most `maxWidth` pixels wide, each with its own colour table.
void WriteGif(const std::string &path, const std::vector<RgbImage> &frames, int delayCs, int maxWidth);

} // namespace voxacam
