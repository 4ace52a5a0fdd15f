// Our decoder against TurboJPEG (bottom-up BGR, one handle reused) on camera-like pictures,
// then the time ratio per picture. Run with JSIMD_FORCENONE=1 to compare against
// TurboJPEG's plain C paths.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "jpeg_util.h"

namespace {

struct Case {
    const char *name;
    int w, h;
    jt::Sub sub;
    int quality;
    int restartMcus;
};
const Case kCases[] = {
    {"320x240_422_q75", 320, 240, jt::S422, 75, 0},
    {"640x480_420_q90", 640, 480, jt::S420, 90, 0},
    {"640x480_420_q90_rst_row", 640, 480, jt::S420, 90, 40},
    {"320x240_420_q90", 320, 240, jt::S420, 90, 0},
    {"640x480_444_q75", 640, 480, jt::S444, 75, 0},
};

std::vector<uint8_t> Picture(const Case &c) {
    std::vector<uint8_t> j = jt::Encode(jt::Scene(c.w, c.h, 7), c.sub, c.quality);
    if (c.restartMcus) {
        std::vector<uint8_t> r = jt::WithRestarts(j, c.restartMcus);
        if (!r.empty()) j = r;
    }
    return j;
}

void Ours(benchmark::State &state, const Case &c, bool simd) {
    std::vector<uint8_t> jpeg = Picture(c), dib(jt::Stride(c.w) * c.h);
    VoxaJpegUseSimd(simd);
    JpegStartup();
    for (auto _ : state) {
        long st = ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), dib.data(), (ULONG)dib.size(),
                                  c.w, c.h);
        benchmark::DoNotOptimize(st);
        benchmark::ClobberMemory();
    }
    JpegShutdown();
    VoxaJpegUseSimd(TRUE);
}

void Turbo(benchmark::State &state, const Case &c) {
    std::vector<uint8_t> jpeg = Picture(c), dib(jt::Stride(c.w) * c.h);
    tjhandle h = tjInitDecompress();
    for (auto _ : state) {
        int r = tjDecompress2(h, jpeg.data(), jpeg.size(), dib.data(), c.w, (int)jt::Stride(c.w),
                              c.h, TJPF_BGR, TJFLAG_BOTTOMUP);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    tjDestroy(h);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    // VOXA_JPEG_SSE2_ONLY=1: the build the real target runs (no AVX2 encoding in the kernel).
    const char *sse2Only = getenv("VOXA_JPEG_SSE2_ONLY");
    if (sse2Only && *sse2Only == '1') {
        vj::AllowAvx2(false);
        printf("decoder limited to its SSE2 build, as on the target\n");
    }
    for (const Case &c : kCases) {
        benchmark::RegisterBenchmark((std::string("voxajpeg/") + c.name).c_str(), Ours, c, true);
        benchmark::RegisterBenchmark((std::string("voxajpeg_scalar/") + c.name).c_str(), Ours, c,
                                     false);
        benchmark::RegisterBenchmark((std::string("turbojpeg/") + c.name).c_str(), Turbo, c);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const char *simd = getenv("JSIMD_FORCENONE");
    printf("\ntime ratio to turbojpeg (%s): below 1 means faster\n",
           simd && *simd == '1' ? "TurboJPEG without SIMD" : "TurboJPEG with SIMD");
    printf("  %-26s %10s %16s\n", "picture", "voxajpeg", "voxajpeg_scalar");
    for (const Case &c : kCases) {
        auto a = rep.ns.find(std::string("voxajpeg/") + c.name);
        auto s = rep.ns.find(std::string("voxajpeg_scalar/") + c.name);
        auto b = rep.ns.find(std::string("turbojpeg/") + c.name);
        if (a != rep.ns.end() && s != rep.ns.end() && b != rep.ns.end() && b->second > 0)
            printf("  %-26s %10.2f %16.2f\n", c.name, a->second / b->second,
                   s->second / b->second);
    }
    return 0;
}
