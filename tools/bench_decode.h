// Decoder timing over one JPEG file in memory: the loop behind `voxajpeg_time` and
// `voxacam bench decode`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct BenchDecodeResult {
    unsigned pictures = 0;
    double medianUs = 0;    // median time of one ConvertJpeg2RGB call, microseconds
    long status = 0;        // status of the last call
    int width = 0, height = 0;
};

// Decodes the picture `repeat` times (after one warm-up call) into a capture buffer of its
// own size. False with a one-line reason when the data has no readable frame header.
bool BenchDecode(const uint8_t *jpeg, size_t len, unsigned repeat, BenchDecodeResult *out,
                 std::string *error);

// "N pictures, median X.XX us per picture"
std::string BenchDecodeLine(const BenchDecodeResult &r);

// Limits the decoder's kernels by name: "scalar", "sse2", "ssse3" or "auto" (the best the
// processor has). False for any other name. Null is "auto".
bool SelectDecoderKernels(const char *name);
