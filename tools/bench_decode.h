// Decoder timing over one JPEG file in memory: the loop behind `voxajpeg_time` and
// `voxacam bench decode`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/nt.h"

struct BenchDecodeResult {
    unsigned pictures = 0;
    double medianUs = 0; // median time of one ConvertJpeg2RGB call, microseconds
    long status = 0;     // status of the last call
    int width = 0, height = 0;
};

// The decoder's three exports: this program's own build, or a loaded voxajpeg.sys's.
struct DecoderRoutines {
    ULONG(NTAPI *startup)(void);
    ULONG(NTAPI *shutdown)(void);
    NTSTATUS(NTAPI *convert)(PUCHAR, ULONG, PUCHAR, ULONG, LONG, LONG);
};
DecoderRoutines BuiltInDecoder();

// Decodes the picture `repeat` times (after one warm-up call) into a capture buffer of its
// own size. False with a one-line reason when its frame header is unreadable or announces
// what the decoder does not take.
bool BenchDecode(const uint8_t *jpeg, size_t len, unsigned repeat, BenchDecodeResult *out, std::string *error,
                 const DecoderRoutines &decoder = BuiltInDecoder());
// The same loop over libjpeg-turbo's decoder (tjDecompress2) into the same bottom-up BGR
// capture buffer: the reference figure.
bool BenchTurboJpeg(const uint8_t *jpeg, size_t len, unsigned repeat, BenchDecodeResult *out, std::string *error);

// "N pictures, median X.XX us per picture"
std::string BenchDecodeLine(const BenchDecodeResult &r);

// Limits the decoder's kernels by name: "scalar", "sse2", "ssse3" or "auto" (the best the
// processor has). False for any other name. Null is "auto".
bool SelectDecoderKernels(const char *name);
