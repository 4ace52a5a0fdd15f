// The shipped decoder images against libjpeg-turbo, side by side in one 32-bit process:
// each image is loaded as the kernel loads an export driver (sim/image_loader.h), and every
// round times each decoder once, in an order that turns from round to round, so that drift
// of a shared machine hits all of them. The ratio of a decoder is the median of its rounds'
// own ratios to libjpeg-turbo's time in the same round; the spread is the quartiles of those
// ratios. Every decoder's output is compared byte for byte with libjpeg-turbo's (bottom-up
// BGR, rows padded to four bytes) before anything is timed. A benchmark, not a test.
//
//   voxajpeg_images_bench [--rounds N] [--only TEXT] [--host] [--save DIR] [--no-xstate] IMAGE.sys...
//
// --save writes each picture to DIR (for callgrind and voxajpeg_time) as well. --no-xstate
// loads the images on a system without the extended-state save: their SSE kernels.
// --host adds this program's own build of the decoder (on its best kernels unless
// VOXA_JPEG_PATH says otherwise); the 64-bit build runs that one alone. libjpeg-turbo runs with its own SIMD choice
// unless JSIMD_FORCESSE2=1 or JSIMD_FORCENONE=1 limit it.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "jpeg_util.h"
#include "sim/image_loader.h"
#include "sim/kernel.h"
#include "sim/scene.h"
#include "sim/simulation.h"
#include "tools/bench_decode.h"

namespace {

enum class Source { Noise, Camera };

struct Case {
    const char *name;
    int w, h;
    jt::Sub sub;
    int quality;
    Source source = Source::Noise;
    int restartMcus = 0;
    bool stripDht = false;
    bool progressive = false;
};

// The camera cases first, then progressive. "camera" pictures are the virtual camera's scene
// through the camera's own encoder, the nearest thing here to a real webcam frame.
const Case kCases[] = {
    {.name = "320x240 4:2:2 q75", .w = 320, .h = 240, .sub = jt::S422, .quality = 75},
    {.name = "320x240 4:2:0 q90", .w = 320, .h = 240, .sub = jt::S420, .quality = 90},
    {.name = "640x480 4:2:2 q75", .w = 640, .h = 480, .sub = jt::S422, .quality = 75},
    {.name = "640x480 4:2:2 q75 mjpeg",
     .w = 640,
     .h = 480,
     .sub = jt::S422,
     .quality = 75,
     .source = Source::Noise,
     .restartMcus = 0,
     .stripDht = true},
    {.name = "640x480 4:2:0 q90", .w = 640, .h = 480, .sub = jt::S420, .quality = 90},
    {.name = "640x480 4:4:4 q85", .w = 640, .h = 480, .sub = jt::S444, .quality = 85},
    {.name = "640x480 grey q80", .w = 640, .h = 480, .sub = jt::SGRAY, .quality = 80},
    {.name = "1280x720 4:2:2 rst",
     .w = 1280,
     .h = 720,
     .sub = jt::S422,
     .quality = 75,
     .source = Source::Noise,
     .restartMcus = 80},
    {.name = "camera 960x720", .w = 960, .h = 720, .sub = jt::S422, .quality = 75, .source = Source::Camera},
    {.name = "camera 1280x720", .w = 1280, .h = 720, .sub = jt::S422, .quality = 75, .source = Source::Camera},
    {.name = "640x480 prog 4:2:0",
     .w = 640,
     .h = 480,
     .sub = jt::S420,
     .quality = 75,
     .source = Source::Noise,
     .restartMcus = 0,
     .stripDht = false,
     .progressive = true},
};

std::vector<uint8_t> Picture(const Case &c) {
    std::vector<uint8_t> j;
    if (c.source == Source::Camera) {
        const std::vector<uint8_t> rgb = sim::Scene::Render(c.w, c.h, 3);
        j = sim::EncodeJpeg(rgb.data(), c.w, c.h);
    } else {
        j = jt::Encode(jt::Scene(c.w, c.h, 7), c.sub, c.quality, c.progressive);
    }
    if (c.restartMcus) {
        std::vector<uint8_t> r = jt::WithRestarts(j, c.restartMcus);
        if (!r.empty()) j = r;
    }
    if (c.stripDht) j = jt::StripDht(j);
    return j;
}

using Clock = std::chrono::steady_clock;

struct Decoder {
    std::string label;
    std::function<void(const std::vector<uint8_t> &, std::vector<uint8_t> &, int, int)> decode;
};

double TimeOne(const Decoder &d, const std::vector<uint8_t> &jpeg, std::vector<uint8_t> &dib, int w, int h, int calls) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; i++) d.decode(jpeg, dib, w, h);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    double at = q * (double)(v.size() - 1);
    size_t i = (size_t)at;
    double f = at - (double)i;
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

int Usage() {
    std::fprintf(stderr, "usage: voxajpeg_images_bench [--rounds N] [--only TEXT] [--host] [--save DIR] [--no-xstate] "
                         "IMAGE.sys...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const sim::Simulation simulation; // the decoder's pool and the images' kernel
    int rounds = 21;
    std::string only, save;
    bool host = false, xstate = true;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--save" && i + 1 < argc) {
            save = argv[++i];
        } else if (a == "--no-xstate") {
            xstate = false;
        } else if (a == "--host") {
            host = true;
        } else if (a == "--help") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty() && !host && save.empty()) return Usage();
    if (!paths.empty() && sizeof(void *) != 4) {
        std::fprintf(stderr, "voxajpeg_images_bench: the images run only in the 32-bit build (--host runs here)\n");
        return 2;
    }
    if (!SelectDecoderKernels(std::getenv("VOXA_JPEG_PATH"))) {
        std::fprintf(stderr, "voxajpeg_images_bench: VOXA_JPEG_PATH is scalar, sse2, ssse3 or auto\n");
        return 2;
    }

    sim::Kernel::Current().OfferExtendedStateSave(xstate);
    // One loader per image: both are named voxajpeg.sys.
    std::vector<std::unique_ptr<sim::ImageLoader>> loaders;
    std::vector<std::unique_ptr<sim::DecoderImage>> images;
    std::vector<Decoder> decoders;
    tjhandle tj = tjInitDecompress();
    decoders.push_back({"libjpeg-turbo", [tj](const std::vector<uint8_t> &j, std::vector<uint8_t> &dib, int w, int h) {
                            tjDecompress2(tj, j.data(), (unsigned long)j.size(), dib.data(), w, (int)jt::Stride(w), h,
                                          TJPF_BGR, TJFLAG_BOTTOMUP);
                        }});
    for (const std::string &p : paths) {
        loaders.push_back(std::make_unique<sim::ImageLoader>());
        try {
            images.push_back(std::make_unique<sim::DecoderImage>(*loaders.back(), p));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "voxajpeg_images_bench: %s\n", e.what());
            return 1;
        }
        auto convert = images.back()->convertJpeg2Rgb;
        images.back()->jpegStartup();
        char at[64];
        std::snprintf(at, sizeof at, " (mapped at 0x%lx, linked at 0x%lx)",
                      (unsigned long)images.back()->image().base(),
                      (unsigned long)images.back()->image().preferredBase());
        decoders.push_back({p + at, [convert](const std::vector<uint8_t> &j, std::vector<uint8_t> &dib, int w, int h) {
                                convert(const_cast<PUCHAR>(j.data()), (ULONG)j.size(), dib.data(), (ULONG)dib.size(), w,
                                        h);
                            }});
    }
    if (host) {
        JpegStartup();
        decoders.push_back({"this build", [](const std::vector<uint8_t> &j, std::vector<uint8_t> &dib, int w, int h) {
                                ConvertJpeg2RGB(const_cast<PUCHAR>(j.data()), (ULONG)j.size(), dib.data(),
                                                (ULONG)dib.size(), w, h);
                            }});
    }
    const std::string turboLabel = TurboPathLabel();
    std::printf("%s; ratio = our time / its time, median of %d rounds [quartiles]; each line ends with the\n"
                "kernels %s%slibjpeg-turbo run on its picture\n",
                turboLabel.c_str(), rounds,
                images.empty() ? ""
                : host         ? "the images, "
                               : "the images and ",
                host ? "this build and " : "");
    for (size_t i = 1; i < decoders.size(); i++) std::printf("  [%zu] %s\n", i, decoders[i].label.c_str());
    std::printf("%-24s %8s %9s", "picture", "bytes", "turbo us");
    for (size_t i = 1; i < decoders.size(); i++) std::printf("   [%zu] us  ratio [quartiles]   ", i);
    std::printf("\n");

    int failures = 0;
    for (const Case &c : kCases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        const std::vector<uint8_t> jpeg = Picture(c);
        if (!save.empty()) {
            std::string file = save + "/" + c.name + ".jpg";
            std::replace(file.begin() + (std::ptrdiff_t)save.size() + 1, file.end(), ' ', '_');
            std::replace(file.begin() + (std::ptrdiff_t)save.size() + 1, file.end(), ':', '-');
            if (FILE *f = std::fopen(file.c_str(), "wb")) {
                std::fwrite(jpeg.data(), 1, jpeg.size(), f);
                std::fclose(f);
            }
        }
        const size_t dibSize = (size_t)jt::Stride(c.w) * c.h;
        std::vector<std::vector<uint8_t>> dibs(decoders.size(), std::vector<uint8_t>(dibSize, 0));
        for (size_t i = 0; i < decoders.size(); i++) decoders[i].decode(jpeg, dibs[i], c.w, c.h);
        bool same = true;
        for (size_t i = 1; i < decoders.size(); i++)
            if (dibs[i] != dibs[0]) {
                size_t at = std::mismatch(dibs[i].begin(), dibs[i].end(), dibs[0].begin()).first - dibs[i].begin();
                std::printf("%-24s [%zu] differs from libjpeg-turbo at byte %zu\n", c.name, i, at);
                same = false;
            }
        if (!same) {
            failures++;
            continue;
        }
        std::vector<uint8_t> &dib = dibs[0];
        const double once = TimeOne(decoders[0], jpeg, dib, c.w, c.h, 3);
        const int calls = std::max(1, (int)(10000 / std::max(once, 1.0)));
        std::vector<std::vector<double>> us(decoders.size()), ratio(decoders.size());
        for (int r = 0; r < rounds; r++) {
            std::vector<double> t(decoders.size());
            for (size_t k = 0; k < decoders.size(); k++) {
                size_t i = (k + (size_t)r) % decoders.size();
                t[i] = TimeOne(decoders[i], jpeg, dib, c.w, c.h, calls);
            }
            for (size_t i = 0; i < decoders.size(); i++) {
                us[i].push_back(t[i]);
                ratio[i].push_back(t[i] / t[0]);
            }
        }
        std::printf("%-24s %8zu %9.1f", c.name, jpeg.size(), Quantile(us[0], 0.5));
        for (size_t i = 1; i < decoders.size(); i++)
            std::printf("   %9.1f  %5.3f [%5.3f %5.3f]", Quantile(us[i], 0.5), Quantile(ratio[i], 0.5),
                        Quantile(ratio[i], 0.25), Quantile(ratio[i], 0.75));
        // the images choose as the 32-bit build does: AVX2 only inside the extended-state save
        if (!images.empty())
            std::printf("   images: %s;", OurPathLabel(jpeg.data(), jpeg.size(), xstate ? "auto" : "ssse3").c_str());
        if (host)
            std::printf("   this build: %s;",
                        OurPathLabel(jpeg.data(), jpeg.size(), std::getenv("VOXA_JPEG_PATH")).c_str());
        std::printf(" %s\n", turboLabel.c_str());
        std::fflush(stdout);
    }
    for (auto &image : images) image->jpegShutdown();
    if (host) {
        JpegShutdown();
        VoxaJpegUnload();
    }
    tjDestroy(tj);
    return failures ? 1 : 0;
}
