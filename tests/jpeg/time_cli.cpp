// voxajpeg_time FILE [--repeat N] [--size WxH]: median decode time of one picture (the
// command-line twin of `voxacam bench decode`; voxajpeg_bench is the side-by-side suite).
// With --size the picture is decoded into a capture buffer of that size, whatever its frame
// header says, and the status is shown: how hostile pictures are timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "sim/simulation.h"
#include "tools/bench_decode.h"
#include "jpeg_util.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: voxajpeg_time FILE [--repeat N] [--size WxH]\n");
    return 2;
}

// Median time of `repeat` decodes into a w x h buffer (after one warm-up call).
int TimeAtSize(std::vector<uint8_t> &jpeg, unsigned repeat, int w, int h) {
    std::vector<uint8_t> dib(jt::Stride(w) * h);
    std::vector<double> us;
    JpegStartup();
    const char *why = nullptr;
    NTSTATUS st = VoxaJpegConvert(jpeg.data(), (ULONG)jpeg.size(), dib.data(), (ULONG)dib.size(), w, h, &why);
    for (unsigned i = 0; i < repeat; i++) {
        auto t0 = std::chrono::steady_clock::now();
        ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), dib.data(), (ULONG)dib.size(), w, h);
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    JpegShutdown();
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    printf("%u pictures, median %.2f us per picture into %dx%d, status 0x%08x%s%s\n", repeat, us[us.size() / 2], w, h,
           (unsigned)st, why ? ": " : "", why ? why : "");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const sim::Simulation simulation; // the decoder's pool
    const char *file = nullptr;
    unsigned repeat = 100;
    int w = 0, h = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
            char *end;
            long n = strtol(argv[++i], &end, 10);
            if (*end || n <= 0) {
                fprintf(stderr, "voxajpeg_time: --repeat needs a positive count\n");
                return 2;
            }
            repeat = (unsigned)n;
        } else if (!strcmp(argv[i], "--size") && i + 1 < argc) {
            char x = 0, extra = 0;
            if (sscanf(argv[++i], "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w <= 0 || h <= 0 || w > 4096 ||
                h > 4096) {
                fprintf(stderr, "voxajpeg_time: --size needs WxH, each 1 to 4096\n");
                return 2;
            }
        } else if (!file) {
            file = argv[i];
        } else {
            return Usage();
        }
    }
    if (!file) return Usage();
    std::vector<uint8_t> jpeg;
    if (!jt::ReadFile(file, &jpeg)) {
        fprintf(stderr, "voxajpeg_time: cannot read %s\n", file);
        return 1;
    }
    if (w) return TimeAtSize(jpeg, repeat, w, h);
    BenchDecodeResult r;
    std::string error;
    if (!BenchDecode(jpeg.data(), jpeg.size(), repeat, &r, &error)) {
        fprintf(stderr, "voxajpeg_time: %s: %s\n", file, error.c_str());
        return 1;
    }
    printf("%s\n", BenchDecodeLine(r).c_str());
    return 0;
}
