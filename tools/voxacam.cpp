// voxacam: the simulation's command-line face. Streams a virtual camera through the real
// driver, decodes pictures through the real decoder, times the decoder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg/jpeg.h"
#include "platform/voxajpeg.h"
#include "sim/image_loader.h"
#include "sim/kernel.h"
#include "tools/bench_decode.h"
#include "tools/images.h"
#include "tools/run.h"

namespace {

using voxacam::RgbImage;

[[noreturn]] void Usage() {
    std::fputs(
        "usage:\n"
        "  voxacam run [--frames N] [--size WxH] [--source pattern|DIR|FILE] [--out DIR] [--trace FILE]\n"
        "  voxacam decode IN.jpg OUT.ppm [--size WxH]\n"
        "  voxacam bench decode FILE [--repeat N] [--image PATH/voxajpeg.sys]\n",
        stderr);
    std::exit(2);
}

bool ParseSize(const std::string &text, int &w, int &h) {
    char x = 0;
    return std::sscanf(text.c_str(), "%d%c%d", &w, &x, &h) == 3 && (x == 'x' || x == 'X') && w > 0 && h > 0 &&
           w <= 4096 && h <= 4096;
}

int ParseCount(const std::string &text, const char *what) {
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (!end || *end || v <= 0 || v > 1000000) throw std::runtime_error(std::string("bad ") + what + ": " + text);
    return static_cast<int>(v);
}

// The decoder's three calls around one use, as a camera's start and stop make them.
struct DecoderSession {
    DecoderSession() {
        if (!JpegStartup()) throw std::runtime_error("the decoder did not start");
    }
    ~DecoderSession() {
        JpegShutdown();
        VoxaJpegUnload();
    }
};

const char *StatusText(NTSTATUS s) {
    switch (s) {
    case STATUS_SUCCESS: return "decoded";
    case STATUS_DATA_ERROR: return "damaged, filled as far as the data goes";
    case STATUS_NOT_SUPPORTED: return "refused (not supported), picture filled";
    case STATUS_INVALID_PARAMETER: return "refused (invalid parameter)";
    default: return "failed";
    }
}

int Decode(const std::vector<std::string> &args) {
    if (args.size() < 2) Usage();
    int w = 0, h = 0;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--size" && i + 1 < args.size()) {
            if (!ParseSize(args[++i], w, h)) throw std::runtime_error("bad --size: " + args[i]);
        } else {
            Usage();
        }
    }
    std::vector<uint8_t> jpeg = voxacam::ReadFile(args[0]);
    if (w == 0 && !voxacam::JpegSize(jpeg, w, h)) {
        throw std::runtime_error(args[0] + " has no JPEG frame header; give --size WxH");
    }
    std::vector<uint8_t> capture(voxacam::CaptureBufferSize(w, h));
    NTSTATUS status;
    {
        DecoderSession session;
        status = ConvertJpeg2RGB(jpeg.data(), static_cast<ULONG>(jpeg.size()), capture.data(),
                                 static_cast<ULONG>(capture.size()), w, h);
    }
    voxacam::WritePpm(args[1], voxacam::FromCaptureBuffer(capture.data(), w, h));
    std::printf("%s: %dx%d, %s\n", args[1].c_str(), w, h, StatusText(status));
    return status == STATUS_SUCCESS ? 0 : 1;
}

int Bench(const std::vector<std::string> &args) {
    if (args.size() < 2 || args[0] != "decode") Usage();
    int repeat = 200;
    std::string image;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--repeat" && i + 1 < args.size()) {
            repeat = ParseCount(args[++i], "--repeat");
        } else if (args[i] == "--image" && i + 1 < args.size()) {
            image = args[++i];
        } else {
            Usage();
        }
    }
    std::vector<uint8_t> jpeg = voxacam::ReadFile(args[1]);
    const unsigned n = static_cast<unsigned>(repeat);
    BenchDecodeResult result;
    std::string error;
    if (image.empty()) {
        if (!BenchDecode(jpeg.data(), jpeg.size(), n, &result, &error)) throw std::runtime_error(args[1] + ": " + error);
        std::printf("%s\n", BenchDecodeLine(result).c_str());
        return 0;
    }
    // The shipped decoder, its code on the target's ABI, then in the same run this tool's own
    // build of it and libjpeg-turbo on the same picture.
    if (sizeof(void *) != 4) throw std::runtime_error("--image needs the 32-bit tool (build/host32/bin/voxacam)");
    sim::ImageLoader loader;
    sim::DecoderImage decoder(loader, image);
    const DecoderRoutines shipped{decoder.jpegStartup, decoder.jpegShutdown, decoder.convertJpeg2Rgb};
    if (!BenchDecode(jpeg.data(), jpeg.size(), n, &result, &error, shipped))
        throw std::runtime_error(args[1] + ": " + error);
    BenchDecodeResult own, turbo;
    BenchDecode(jpeg.data(), jpeg.size(), n, &own, &error);
    if (!BenchTurboJpeg(jpeg.data(), jpeg.size(), n, &turbo, &error)) throw std::runtime_error(args[1] + ": " + error);
    std::printf("%s\n", BenchDecodeLine(result).c_str());
    std::printf("same run, %dx%d: %s %.2f us, this tool's build %.2f us, libjpeg-turbo %.2f us per picture\n",
                result.width, result.height, decoder.image().name().c_str(), result.medianUs, own.medianUs,
                turbo.medianUs);
    return 0;
}

int Run(const std::vector<std::string> &args) {
    voxacam::RunOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> const std::string & {
            if (i + 1 >= args.size()) Usage();
            return args[++i];
        };
        if (args[i] == "--frames") {
            options.frames = ParseCount(value(), "--frames");
        } else if (args[i] == "--size") {
            if (!ParseSize(value(), options.width, options.height)) throw std::runtime_error("bad --size: " + args[i]);
        } else if (args[i] == "--source") {
            options.source = value();
        } else if (args[i] == "--out") {
            options.outDir = value();
        } else if (args[i] == "--trace") {
            options.traceFile = value();
        } else {
            Usage();
        }
    }
    return voxacam::RunCamera(options);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) Usage();
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "decode") return Decode(args);
        if (command == "bench") return Bench(args);
        if (command == "run") return Run(args);
        Usage();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "voxacam: %s\n", e.what());
        return 1;
    }
}
