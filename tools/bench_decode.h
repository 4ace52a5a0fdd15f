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

// What a figure times, so that it can be reproduced from outside. Ours: the kernels this
// build chooses at the level `path` allows (VOXA_JPEG_PATH's names; null is "auto") on this
// processor, and which of them this picture runs, e.g. "ours ssse3 (IDCT sse2, 2:1
// upsampling and colour ssse3)". The shipped images choose as the 32-bit build at "auto"
// where the system saves the extended state, and as it does at "ssse3" where it does not.
std::string OurPathLabel(const uint8_t *jpeg, size_t len, const char *path);
// libjpeg-turbo's: version, ABI, and the SIMD kernels it runs here under JSIMD_FORCENONE and
// JSIMD_FORCESSE2, e.g. "libjpeg-turbo 2.1.5 i386, SIMD avx2 (its own choice)".
std::string TurboPathLabel();

// Limits the decoder's kernels by name: "scalar", "sse2", "ssse3" or "auto" (the best the
// processor has). False for any other name. Null is "auto".
bool SelectDecoderKernels(const char *name);
