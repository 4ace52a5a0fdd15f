// What the tool asks of JPEG files: the frame header, read by the decoder's own header mode
// (to size a capture buffer and to refuse, before any allocation, a picture the decoder would
// not take), and the pictures of a Motion-JPEG file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voxacam {

struct FrameHeader {
    uint8_t marker = 0; // SOFn: 0xC0 baseline, 0xC1 extended, 0xC2 progressive, ...
    int precision = 0;  // bits per sample
    int width = 0, height = 0;
    int components = 0;
    uint8_t h[3] = {}, v[3] = {}; // sampling factors of the first three components
};

// "baseline 4:2:2", "progressive 3x2 sampling", "lossless (SOF3)"...: the picture's kind.
std::string DescribeFrame(const FrameHeader &frame);

// Reads the picture up to its first scan as the decoder does, for an output of its own size.
// True when the decoder would decode it; otherwise *why says, in one line, what kind of picture
// this is and why the decoder refuses it. *frame is filled as far as the frame header was read.
bool ReadFrameHeader(const uint8_t *data, size_t length, FrameHeader *frame, std::string *why);

// The pictures of a Motion-JPEG file, start-of-image to end-of-image, in order; bytes between
// pictures are skipped. A last picture without its end runs to the end of the file.
std::vector<std::vector<uint8_t>> SplitMotionJpeg(const std::vector<uint8_t> &file);

} // namespace voxacam
