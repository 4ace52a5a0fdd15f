// Our decoder against TurboJPEG side by side in one process (bottom-up BGR, one handle reused),
// on camera pictures. Rounds alternate the two decoders so drift of the machine hits both; the
// figure per picture is the median of the rounds. Built for the host and for the 32-bit target
// ABI (host32), where it times what ships. The ratio is the median of the rounds' own ratios:
// a round times both decoders back to back, so a slow spell of a shared machine cancels out.
//
// VOXA_JPEG_PATH=scalar|sse2|ssse3|auto picks our kernels (auto: the best the processor has,
// as the driver does; the target never goes past ssse3). JSIMD_FORCESSE2=1 / JSIMD_FORCENONE=1
// limit TurboJPEG the same way. VOXA_BENCH_ROUNDS sets the number of rounds (default 15),
// VOXA_BENCH_ONLY=TEXT keeps the pictures whose name contains TEXT. Each line ends with the
// kernels both sides run on that picture, on this processor.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "jpeg_util.h"
#include "sim/simulation.h"
#include "tools/bench_decode.h"

namespace {

struct Case {
    const char *name;
    int w, h;
    jt::Sub sub;
    int quality;
    int restartMcus = 0;
    bool stripDht = false;
    bool truncate = false; // the first half of the data only
    // the worst known inputs, 2048x2048 grey with 256 scans: end-of-band runs (a few bytes a
    // scan), DC refinements (a bit per block and scan)
    enum Hostile { NONE, EOB_RUNS, DC_REFINE } hostile = NONE;
};
const Case kCases[] = {
    {.name = "320x240_422_q75", .w = 320, .h = 240, .sub = jt::S422, .quality = 75},
    {.name = "320x240_420_q90", .w = 320, .h = 240, .sub = jt::S420, .quality = 90},
    {.name = "640x480_422_q75", .w = 640, .h = 480, .sub = jt::S422, .quality = 75},
    {.name = "640x480_420_q90", .w = 640, .h = 480, .sub = jt::S420, .quality = 90},
    {.name = "640x480_422_q75_mjpeg", .w = 640, .h = 480, .sub = jt::S422, .quality = 75, .stripDht = true},
    {.name = "1280x720_422_q75_rst", .w = 1280, .h = 720, .sub = jt::S422, .quality = 75, .restartMcus = 80},
    {.name = "1280x720_420_q90", .w = 1280, .h = 720, .sub = jt::S420, .quality = 90},
    {.name = "640x480_444_q75", .w = 640, .h = 480, .sub = jt::S444, .quality = 75},
    {.name = "320x240_422_q75_trunc", .w = 320, .h = 240, .sub = jt::S422, .quality = 75, .truncate = true},
    {.name = "eob_runs_2048_into_640", .w = 640, .h = 480, .sub = jt::SGRAY, .quality = 0, .hostile = Case::EOB_RUNS},
    {.name = "dc_refine_2048_into_640", .w = 640, .h = 480, .sub = jt::SGRAY, .quality = 0, .hostile = Case::DC_REFINE},
};

std::vector<uint8_t> Picture(const Case &c) {
    if (c.hostile == Case::EOB_RUNS) return jt::EobRunProgressive(2048, 256);
    if (c.hostile == Case::DC_REFINE) return jt::DcRefineProgressive(2048, 255);
    std::vector<uint8_t> j = jt::Encode(jt::Scene(c.w, c.h, 7), c.sub, c.quality);
    if (c.restartMcus) {
        std::vector<uint8_t> r = jt::WithRestarts(j, c.restartMcus);
        if (!r.empty()) j = r;
    }
    if (c.stripDht) j = jt::StripDht(j);
    if (c.truncate) j.resize(j.size() / 2);
    return j;
}

using Clock = std::chrono::steady_clock;

// Microseconds per call of f, over enough calls to fill about 20 ms.
double TimeOne(const std::function<void()> &f, int calls) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; i++) f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    const sim::Simulation simulation; // the decoder's pool
    const char *path = getenv("VOXA_JPEG_PATH");
    if (!SelectDecoderKernels(path)) {
        fprintf(stderr, "voxajpeg_bench: VOXA_JPEG_PATH is scalar, sse2, ssse3 or auto\n");
        return 2;
    }
    const char *r = getenv("VOXA_BENCH_ROUNDS");
    const int defaultRounds = r && atoi(r) > 0 ? atoi(r) : 15;
    const std::string turboLabel = TurboPathLabel();
    printf("voxajpeg %u-bit, VOXA_JPEG_PATH=%s, against %s, medians of %d rounds\n", (unsigned)(8 * sizeof(void *)),
           path ? path : "auto", turboLabel.c_str(), defaultRounds);
    printf("  %-24s %10s %10s %7s   %s\n", "picture", "ours us", "turbo us", "ratio", "timed");
    JpegStartup();
    tjhandle h = tjInitDecompress();
    double wholeUs = 0;
    const char *only = getenv("VOXA_BENCH_ONLY"); // pictures whose name contains this
    for (const Case &c : kCases) {
        if (only && !strstr(c.name, only)) continue;
        std::vector<uint8_t> jpeg = Picture(c), dib(jt::Stride(c.w) * c.h);
        auto ours = [&] { ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), dib.data(), (ULONG)dib.size(), c.w, c.h); };
        auto turbo = [&] {
            tjDecompress2(h, jpeg.data(), (unsigned long)jpeg.size(), dib.data(), c.w, (int)jt::Stride(c.w), c.h,
                          TJPF_BGR, TJFLAG_BOTTOMUP);
        };
        ours();
        turbo();
        double once = TimeOne(ours, 3);
        const int rounds = c.hostile ? 3 : defaultRounds;
        int calls = std::max(1, (int)(20000 / std::max(once, 1.0)));
        if (c.hostile) once = std::max(once, TimeOne(turbo, 1));
        std::vector<double> a, b, ratio;
        for (int i = 0; i < rounds; i++) {
            if (i & 1) {
                b.push_back(TimeOne(turbo, calls));
                a.push_back(TimeOne(ours, calls));
            } else {
                a.push_back(TimeOne(ours, calls));
                b.push_back(TimeOne(turbo, calls));
            }
            ratio.push_back(a.back() / b.back());
        }
        double ma = Median(a), mb = Median(b);
        printf("  %-24s %10.1f %10.1f %7.3f", c.name, ma, mb, Median(ratio));
        printf("   %s; %s", OurPathLabel(jpeg.data(), jpeg.size(), path).c_str(), turboLabel.c_str());
        if (c.truncate && wholeUs > 0) printf(" (%.3f of the whole picture)", ma / wholeUs);
        printf("\n");
        if (!c.truncate && c.w == 320 && c.sub == jt::S422) wholeUs = ma;
    }
    tjDestroy(h);
    JpegShutdown();
    VoxaJpegUnload();
    return 0;
}
