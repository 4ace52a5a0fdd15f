/*
 * Times repeated decodes of one JPEG and reduces the samples to a median, either for a decoder
 * given as three routines or for libjpeg-turbo. Both loops size a padded 24-bit buffer from the
 * frame header, make one untimed call, then time each repeat and pass the samples to Summary. The
 * first also sets the kernel limit from VOXA_JPEG_PATH before it starts the decoder.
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
#include "tools/jpeg_file.h"

namespace {

// The picture's size from its frame header, when the decoder takes what it announces: a
// small file announcing a huge frame must not size the buffers.
bool FrameSize(const uint8_t *p, size_t len, int *w, int *h, std::string *error) {
    // The sizes are written only on success, so callers must return on false before using them.
    voxacam::FrameHeader frame;
    if (!voxacam::ReadFrameHeader(p, len, &frame, error)) return false;
    *w = frame.width;
    *h = frame.height;
    return true;
}

// Partially sorts the caller's samples in place. An even count gives the upper middle value: with
// four samples, index 2 is the third smallest. The vector must not be empty, which is why both
// loops raise a repeat of 0 to 1.
double Median(std::vector<double> &us) {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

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

bool SelectDecoderKernels(const char *name) {
    static const struct {
        const char *name;
        ULONG level;
    } kLevels[] = {{"scalar", 0}, {"sse2", 1}, {"ssse3", 2}, {"auto", 3}};
    // Null is replaced before strcmp sees it, so the result of getenv can be passed straight in.
    // An unknown name leaves the current limit unchanged.
    if (!name) name = "auto";
    for (const auto &l : kLevels)
        if (!strcmp(name, l.name)) {
            VoxaJpegLimitKernels(l.level);
            return true;
        }
    return false;
}

// The order must match the struct's fields: startup and shutdown have the same type, so swapping
// them would still compile.
DecoderRoutines BuiltInDecoder() { return {JpegStartup, JpegShutdown, ConvertJpeg2RGB}; }

bool BenchDecode(const uint8_t *jpeg, size_t len, unsigned repeat, BenchDecodeResult *out, std::string *error,
                 const DecoderRoutines &decoder) {
    int w, h;
    if (!FrameSize(jpeg, len, &w, &h, error)) return false;
    if (repeat == 0) repeat = 1;
    if (!SelectDecoderKernels(getenv("VOXA_JPEG_PATH"))) {
        *error = "VOXA_JPEG_PATH is scalar, sse2, ssse3 or auto";
        return false;
    }
    // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    std::vector<uint8_t> dib((size_t)((w * 3 + 3) & ~3) * h);
    std::vector<uint8_t> in(jpeg, jpeg + len); // the driver hands over a writable buffer
    std::vector<double> us;
    us.reserve(repeat);
    decoder.startup();
    // Warm-up, kept out of the samples. Its status is always replaced, since at least one timed
    // call follows.
    long st = decoder.convert(in.data(), (ULONG)len, dib.data(), (ULONG)dib.size(), w, h);
    for (unsigned i = 0; i < repeat; i++) {
        auto t0 = std::chrono::steady_clock::now();
        // A failing decode does not stop the loop or make the function return false; the caller
        // finds it in out->status.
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
    for (unsigned i = 0; i <= repeat; i++) { // the first call warms up
        auto t0 = std::chrono::steady_clock::now();
        // BGR order, the padded pitch and the bottom-up flag make this output laid out like the
        // other decoder's, so both timings cover the same work.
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
