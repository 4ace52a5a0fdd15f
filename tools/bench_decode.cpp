/*
 * Times two JPEG decoders, the driver's and libjpeg-turbo, on one picture held in memory, and
 * describes in words which code path each takes. Both benchmarks read the size from the frame
 * header, allocate a 24-bit picture with rows padded to four bytes, decode once untimed and then
 * time each further call; Summary reduces the samples to a median. The driver's decoder comes in
 * as a set of routines that must be started before the first conversion and shut down after the
 * last. The label functions decode nothing: they work out the path from the header, the kernel
 * choice, the CPU and the environment.
 */
#include "bench_decode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <turbojpeg.h>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "tools/jpeg_file.h"

namespace {

// The picture's size from its frame header, when the decoder takes what it announces: a
// small file announcing a huge frame must not size the buffers.
bool FrameSize(const uint8_t *p, size_t len, int *w, int *h, std::string *error) {
    voxacam::FrameHeader frame;
    if (!voxacam::ReadFrameHeader(p, len, &frame, error)) return false;
    *w = frame.width;
    *h = frame.height;
    return true;
}

// Reorders the samples and needs at least one, which the callers ensure by raising a repeat of 0
// to 1. With an even count it takes the upper of the two middle values: 10, 20, 30, 40 gives 30.
double Median(std::vector<double> &us) {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

// The status is that of the last call. A decode that fails still yields a result, so a caller has
// to look at it before trusting the time.
BenchDecodeResult Summary(unsigned repeat, std::vector<double> &us, long status, int w, int h) {
    BenchDecodeResult r;
    r.pictures = repeat;
    r.medianUs = Median(us);
    r.status = status;
    r.width = w;
    r.height = h;
    return r;
}

} // namespace

namespace {

// These are upper limits, not exact choices. "auto" is 3, the level LevelName shows as avx2, so it
// sets no lower cap.
const struct {
    const char *name;
    ULONG level;
} kLevels[] = {{"scalar", 0}, {"sse2", 1}, {"ssse3", 2}, {"auto", 3}};

// A null name, as getenv gives for an unset variable, means "auto". On an unknown name *level
// stays unwritten.
bool LevelOf(const char *name, ULONG *level) {
    if (!name) name = "auto";
    for (const auto &l : kLevels)
        if (!strcmp(name, l.name)) {
            *level = l.level;
            return true;
        }
    return false;
}

const char *LevelName(int level) {
    static const char *const kNames[] = {"scalar", "sse2", "ssse3", "avx2"};
    return level >= 0 && level <= 3 ? kNames[level] : "?";
}

bool Avx2Usable() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace

// An unknown name returns false before the limit is touched, so the earlier setting stays in
// force.
bool SelectDecoderKernels(const char *name) {
    ULONG level;
    if (!LevelOf(name, &level)) return false;
    VoxaJpegLimitKernels(level);
    return true;
}

std::string OurPathLabel(const uint8_t *jpeg, size_t len, const char *path) {
    ULONG limit;
    if (!LevelOf(path, &limit)) return "ours: unknown VOXA_JPEG_PATH";
    const vj::Kernels *k = vj::ChooseKernels(static_cast<vj::KernelLevel>(limit));
    // No kernel set at all means the plain scalar code.
    const int level = k ? k->level : vj::KL_SCALAR;
    const char *name = LevelName(level);
    voxacam::FrameHeader f;
    std::string why, colour = "colour of an unreadable frame";
    voxacam::ReadFrameHeader(jpeg, len, &f, &why);
    // the IDCT kernels: SSE2 code up to SSSE3 (it needs nothing more), its AVX2 build above,
    // and for whole-picture coefficients (progressive) the SSE2 code at every level; each
    // leaves blocks past 16 bits to the scalar transform
    const char *idct = level == vj::KL_SCALAR ? "scalar"
                       : f.marker == 0xC2     ? "sse2 from coefficients"
                       : level == vj::KL_AVX2 ? "avx2"
                                              : "sse2";
    // the colour path of a picture decoded at its own size, as the decoder's row converter
    // picks it: the fused kernels take YCbCr with full-size luma and 1x1 chroma
    const bool chroma11 = f.components == 3 && f.h[1] == 1 && f.v[1] == 1 && f.h[2] == 1 && f.v[2] == 1;
    // Decided by the sampling factors: luma 2x2 over 1x1 chroma gives "2x2", 2x1 gives "2:1", 1x1
    // needs no upsampling. Other three-component layouts, such as luma 1x2, fall through to the
    // scalar text.
    if (f.components == 1) {
        colour = std::string("grey rows ") + name;
    } else if (chroma11 && f.v[0] <= 2 && f.h[0] == 2) {
        colour = std::string(f.v[0] == 2 ? "2x2" : "2:1") + " upsampling and colour " +
                 (level == vj::KL_SCALAR ? "scalar (fused)" : name);
    } else if (chroma11 && f.h[0] == 1 && f.v[0] == 1) {
        colour = std::string("colour ") + name;
    } else if (f.components == 3) {
        colour = "scalar upsampling and colour";
    }
    // For a baseline 2x2 picture at the ssse3 level: "ours ssse3 (IDCT sse2, 2x2 upsampling and
    // colour ssse3)".
    return std::string("ours ") + name + " (IDCT " + idct + ", " + colour + ")";
}

// The library isn't asked; the text is put together from the pointer size, the two variables and
// the CPU.
std::string TurboPathLabel() {
#if defined(VOXA_TURBOJPEG_VERSION)
    std::string label = "libjpeg-turbo " VOXA_TURBOJPEG_VERSION;
#else
    std::string label = "libjpeg-turbo";
#endif
    label += sizeof(void *) == 4 ? " i386" : " x86-64";
    const char *none = getenv("JSIMD_FORCENONE"), *sse2 = getenv("JSIMD_FORCESSE2");
    // as its own start-up reads the variables (only "1" counts): none wins over SSE2
    if (none && !strcmp(none, "1")) return label + ", no SIMD (JSIMD_FORCENONE=1)";
    if (sse2 && !strcmp(sse2, "1")) return label + ", SIMD sse2 (JSIMD_FORCESSE2=1)";
    return label + ", SIMD " + (Avx2Usable() ? "avx2 where it has it, else sse2" : "sse2") + " (its own choice)";
}

// The braces fill the struct by position: startup, shutdown, then convert.
DecoderRoutines BuiltInDecoder() { return {JpegStartup, JpegShutdown, ConvertJpeg2RGB}; }

bool BenchDecode(const uint8_t *jpeg, size_t len, unsigned repeat, BenchDecodeResult *out, std::string *error,
                 const DecoderRoutines &decoder) {
    int w, h;
    if (!FrameSize(jpeg, len, &w, &h, error)) return false;
    if (repeat == 0) repeat = 1;
    // The limit is in place before startup and before any conversion, so every sample runs under
    // the same one.
    if (!SelectDecoderKernels(getenv("VOXA_JPEG_PATH"))) {
        *error = "VOXA_JPEG_PATH is scalar, sse2, ssse3 or auto";
        return false;
    }
    // Rounds a row up to a multiple of four: width 5 takes 15 bytes, padded to 16. The cast makes
    // the product with the height a size_t rather than an int.
    std::vector<uint8_t> dib((size_t)((w * 3 + 3) & ~3) * h);
    std::vector<uint8_t> in(jpeg, jpeg + len); // the driver hands over a writable buffer
    std::vector<double> us;
    us.reserve(repeat);
    decoder.startup();
    // An untimed first call, so that one-time costs such as touching fresh memory stay out of the
    // samples.
    long st = decoder.convert(in.data(), (ULONG)len, dib.data(), (ULONG)dib.size(), w, h);
    for (unsigned i = 0; i < repeat; i++) {
        auto t0 = std::chrono::steady_clock::now();
        st = decoder.convert(in.data(), (ULONG)len, dib.data(), (ULONG)dib.size(), w, h);
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    decoder.shutdown();
    *out = Summary(repeat, us, st, w, h);
    return true;
}

bool BenchTurboJpeg(const uint8_t *jpeg, size_t len, unsigned repeat, BenchDecodeResult *out, std::string *error) {
    int w, h;
    if (!FrameSize(jpeg, len, &w, &h, error)) return false;
    if (repeat == 0) repeat = 1;
    const int pitch = (w * 3 + 3) & ~3;
    std::vector<uint8_t> dib((size_t)pitch * h);
    std::vector<double> us;
    us.reserve(repeat);
    tjhandle tj = tjInitDecompress();
    if (!tj) {
        *error = "libjpeg-turbo did not start";
        return false;
    }
    int st = 0;
    // Runs repeat + 1 times and drops round 0: a repeat of 3 makes four calls and three samples.
    for (unsigned i = 0; i <= repeat; i++) { // the first call warms up
        auto t0 = std::chrono::steady_clock::now();
        // Blue-green-red with the bottom row first is the layout of a Windows DIB. The pitch is
        // passed because 0 would mean rows without padding.
        st = tjDecompress2(tj, jpeg, (unsigned long)len, dib.data(), w, pitch, h, TJPF_BGR, TJFLAG_BOTTOMUP);
        auto t1 = std::chrono::steady_clock::now();
        if (i > 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    tjDestroy(tj);
    *out = Summary(repeat, us, st, w, h);
    return true;
}

std::string BenchDecodeLine(const BenchDecodeResult &r) {
    char line[96];
    snprintf(line, sizeof line, "%u pictures, median %.2f us per picture", r.pictures, r.medianUs);
    return line;
}
