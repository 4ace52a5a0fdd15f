// `voxacam run`: the stream class and class extension of the simulation drive a virtual
// camera through the real driver and decoder, as they would on the target.
#include "tools/run.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "sim/camera.h"
#include "sim/classext.h"
#include "sim/kernel.h"
#include "sim/scene.h"
#include "tools/images.h"

namespace voxacam {
namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Pictures the user gave: one file, or every .jpg/.jpeg of a directory in name order.
std::vector<std::vector<uint8_t>> LoadPictures(const std::string &source) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    if (fs::is_directory(source)) {
        for (const auto &entry : fs::directory_iterator(source)) {
            std::string ext = entry.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
            if (ext == ".jpg" || ext == ".jpeg") paths.push_back(entry.path().string());
        }
        std::sort(paths.begin(), paths.end());
        if (paths.empty()) throw std::runtime_error("no .jpg files in " + source);
    } else if (fs::exists(source)) {
        paths.push_back(source);
    } else {
        throw std::runtime_error("--source " + source + ": no such file or directory (or use 'pattern')");
    }
    std::vector<std::vector<uint8_t>> pictures;
    for (const std::string &p : paths) pictures.push_back(ReadFile(p));
    return pictures;
}

}  // namespace

int RunCamera(const RunOptions &options) {
    sim::Kernel &kernel = sim::Kernel::Get();
    kernel.Reset();
    sim::ResetSrbTracking();
    kernel.SetKeepDbgLines(false);
    std::unique_ptr<std::ofstream> trace;
    if (!options.traceFile.empty()) {
        trace = std::make_unique<std::ofstream>(options.traceFile);
        if (!*trace) throw std::runtime_error("cannot write " + options.traceFile);
        kernel.SetDbgSink([&trace](const std::string &line) { *trace << line; });
    }
    if (!sim::DriverRegistration().done && !NT_SUCCESS(sim::LoadDriver())) {
        throw std::runtime_error("DriverEntry failed");
    }

    // The camera announces the asked-for size as its default, and the other standard one.
    sim::CameraDescription description;
    sim::FrameSize wanted{static_cast<uint16_t>(options.width), static_cast<uint16_t>(options.height)};
    sim::FrameSize other = (options.width == 160 && options.height == 128) ? sim::FrameSize{320, 240}
                                                                            : sim::FrameSize{160, 128};
    description.sizes = {wanted, other};
    description.defaultIndex = 0;
    sim::VirtualCamera camera(description);
    // Pictures are made before streaming, so the CPU figure is the driver's and decoder's.
    std::shared_ptr<std::vector<std::vector<uint8_t>>> pictures;
    if (options.source != "pattern") {
        pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(LoadPictures(options.source));
    } else {
        pictures = std::make_shared<std::vector<std::vector<uint8_t>>>();
        for (int i = 0; i < std::min(options.frames, 60); ++i) {
            std::vector<uint8_t> rgb = sim::Scene::Render(options.width, options.height, static_cast<uint64_t>(i));
            pictures->push_back(sim::EncodeJpeg(rgb.data(), options.width, options.height));
        }
    }
    camera.pictureSource = [pictures](const sim::FrameSize &, uint64_t frame) {
        return (*pictures)[frame % pictures->size()];
    };

    int delivered = 0, dropped = 0;
    std::vector<RgbImage> frames;
    double cpu = 0;
    {
        sim::Device device(&camera);
        NTSTATUS status = device.BringUp();
        if (!NT_SUCCESS(status)) throw std::runtime_error("camera bring-up failed: status " + std::to_string(status));
        sim::StreamInfoView info = device.GetStreamInfo();
        const KS_DATARANGE_VIDEO *range = nullptr;
        for (const KS_DATARANGE_VIDEO &r : info.formats) {
            if (r.VideoInfoHeader.bmiHeader.biWidth == options.width &&
                r.VideoInfoHeader.bmiHeader.biHeight == options.height) {
                range = &r;
            }
        }
        if (!range) throw std::runtime_error("the driver offers no " + std::to_string(options.width) + "x" +
                                             std::to_string(options.height) + " format");
        sim::IntersectResult intersection = device.Intersect(*range);
        if (!NT_SUCCESS(intersection.status)) throw std::runtime_error("data intersection failed");
        if (!NT_SUCCESS(device.OpenStream(intersection.videoFormat()))) throw std::runtime_error("stream open failed");
        if (!NT_SUCCESS(device.StartCapture())) throw std::runtime_error("capture start failed");

        double cpu0 = CpuSeconds();
        for (int i = 0; i < options.frames; ++i) {
            sim::CaptureFrame frame = device.ReadFrame();
            if (frame.delivered) {
                ++delivered;
                if (!options.outDir.empty()) frames.push_back(FromCaptureBuffer(frame.data.data(), frame.width, frame.height));
            } else {
                ++dropped;
            }
            if (options.frames >= 100 && (i + 1) % (options.frames / 10) == 0) {
                std::fprintf(stderr, "\r%d/%d frames", i + 1, options.frames);
            }
        }
        if (options.frames >= 100) std::fputc('\n', stderr);
        cpu = CpuSeconds() - cpu0;
        device.CloseStream();
    }

    if (!options.outDir.empty()) {
        std::filesystem::create_directories(options.outDir);
        for (size_t i = 0; i < frames.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame%04zu.png", i);
            WritePng((std::filesystem::path(options.outDir) / name).string(), frames[i]);
        }
        WritePng((std::filesystem::path(options.outDir) / "contact.png").string(), ContactSheet(frames, 10, 160));
    }

    std::printf("frames delivered: %d, dropped: %d, CPU per frame: %.1f us (%dx%d, driver and decoder)\n", delivered, dropped,
                delivered + dropped ? cpu * 1e6 / (delivered + dropped) : 0.0, options.width, options.height);
    if (!options.outDir.empty()) std::printf("frames written to %s (contact sheet contact.png)\n", options.outDir.c_str());

    int problems = 0;
    for (const std::string &p : kernel.Problems()) {
        std::fprintf(stderr, "voxacam: verifier: %s\n", p.c_str());
        ++problems;
    }
    for (const std::string &p : sim::SrbProblems()) {
        std::fprintf(stderr, "voxacam: SRB: %s\n", p.c_str());
        ++problems;
    }
    kernel.SetDbgSink(nullptr);
    return problems == 0 && dropped == 0 ? 0 : 1;
}

}  // namespace voxacam
