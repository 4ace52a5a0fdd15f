// `voxacam run`: the stream class and class extension of the simulation drive a virtual
// camera through the real driver and decoder, as they would on the target.
#include "tools/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/ks.h"
#include "sim/camera.h"
#include "sim/capture_score.h"
#include "sim/classext.h"
#include "sim/kernel.h"
#include "sim/scene.h"
#include "tools/camera_file.h"
#include "tools/decoder_clock.h"
#include "tools/images.h"
#include "tools/jpeg_file.h"

namespace voxacam {
namespace {

constexpr int kScenePictures = 60;    // the built-in scene repeats after this many
constexpr int kAnimationFrames = 150; // ten seconds of the camera's 15 frames a second
constexpr int kAnimationDelayCs = 7;  // 1/15 s, rounded to the GIF's hundredths
constexpr int kAnimationWidth = 320;
constexpr int kProgressWidth = 40;
constexpr double kMinPsnr = 30.0; // a frame shows its picture above this, as in the end-to-end tests

std::string SizeText(long w, long h) { return std::to_string(w) + "x" + std::to_string(h); }

// Pictures the user gave: one file (a picture, or Motion-JPEG: pictures one after another),
// or every .jpg/.jpeg of a directory in name order.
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
        std::vector<std::vector<uint8_t>> pictures = SplitMotionJpeg(ReadFile(source));
        if (pictures.empty()) throw std::runtime_error(source + " holds no JPEG picture");
        return pictures;
    } else {
        throw std::runtime_error("--source " + source + ": no such file or directory (or use 'pattern')");
    }
    std::vector<std::vector<uint8_t>> pictures;
    for (const std::string &p : paths) pictures.push_back(ReadFile(p));
    return pictures;
}

// A picture control as an application sets and reads it: a set, then a get, of the proc-amp
// item, through the stream class's property layer to the driver.
struct ControlResult {
    NTSTATUS setStatus = STATUS_PENDING;
    NTSTATUS getStatus = STATUS_PENDING;
    LONG value = 0; // read back
};

ControlResult SetControl(sim::Device &device, ULONG id, LONG value) {
    ControlResult result;
    for (bool set : {true, false}) {
        KSPROPERTY_VIDEOPROCAMP_S request{}, data{};
        request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        request.Property.Id = id;
        request.Property.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
        data = request;
        data.Value = value;
        data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        sim::PropertyAnswer answer = device.DeviceProperty(&request, sizeof request, &data, sizeof data);
        (set ? result.setStatus : result.getStatus) = answer.status;
        if (!set) result.value = data.Value;
    }
    return result;
}

struct NamedControl {
    const char *name;
    ULONG id;
};
const NamedControl kControls[] = {
    {"brightness", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS},
    {"contrast", KSPROPERTY_VIDEOPROCAMP_CONTRAST},
    {"hue", KSPROPERTY_VIDEOPROCAMP_HUE},
};

std::string StatusHex(NTSTATUS s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    return text;
}

// The range an application is told: the control's basic support, through the property layer.
std::string PublishedRange(sim::Device &device, ULONG id) {
    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    request.Property.Id = id;
    request.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    struct {
        KSPROPERTY_DESCRIPTION head;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG range;
    } data{};
    sim::PropertyAnswer answer = device.DeviceProperty(&request, sizeof request, &data, sizeof data);
    if (!NT_SUCCESS(answer.status) || answer.bytes != sizeof data || data.head.MembersListCount != 1 ||
        data.members.MembersFlags != KSPROPERTY_MEMBER_STEPPEDRANGES) {
        return "its range could not be read (status " + StatusHex(answer.status) + ")";
    }
    return "the driver publishes " + std::to_string(data.range.Bounds.SignedMinimum) + ".." +
           std::to_string(data.range.Bounds.SignedMaximum);
}

// "[#####.....]  12/60 frames" on one terminal line, redrawn in place.
class ProgressBar {
public:
    ProgressBar(bool enabled, int total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
    void Update(int done) {
        if (!enabled_ || (!shown_ && Clock::now() - start_ < std::chrono::seconds(1))) return;
        const int filled = static_cast<int>(static_cast<int64_t>(done) * kProgressWidth / total_);
        if (shown_ && filled == lastFilled_ && done != total_) return;
        shown_ = true;
        lastFilled_ = filled;
        std::printf("\r[%s%s] %d/%d frames", std::string(filled, '#').c_str(),
                    std::string(kProgressWidth - filled, '.').c_str(), done, total_);
        std::fflush(stdout);
    }
    void Done() {
        if (shown_) std::printf("\n");
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    int total_;
    Clock::time_point start_;
    bool shown_ = false;
    int lastFilled_ = -1;
};

} // namespace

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

    const sim::CameraDescription description =
        options.cameraFile.empty() ? sim::CameraDescription{} : ReadCameraFile(options.cameraFile);
    sim::VirtualCamera camera(description);
    std::vector<std::vector<uint8_t>> pictures;
    if (options.source != "pattern") pictures = LoadPictures(options.source);

    int delivered = 0, failedReads = 0;
    sim::CaptureScore score;
    std::vector<RgbImage> frames;
    long width = 0, height = 0;
    uint64_t totalNs = 0, driverNs = 0, decoderNs = 0, keepNs = 0;
    double cpuShare = 1.0; // of the streaming loop's time, the thread was on a processor
    {
        sim::Device device(&camera);
        NTSTATUS status = device.BringUp();
        if (!NT_SUCCESS(status)) throw std::runtime_error("camera bring-up failed: status " + StatusHex(status));

        // The stream class reads the stream information first: it publishes the property sets too.
        sim::StreamInfoView info = device.GetStreamInfo();
        for (const auto &[name, value] : options.controls) {
            const NamedControl *control = nullptr;
            for (const NamedControl &c : kControls) control = name == c.name ? &c : control;
            ControlResult r = SetControl(device, control->id, static_cast<LONG>(value));
            if (!NT_SUCCESS(r.setStatus)) {
                throw std::runtime_error(name + "=" + std::to_string(value) + " refused (status " +
                                         StatusHex(r.setStatus) + "; " + PublishedRange(device, control->id) + ")");
            }
            if (!NT_SUCCESS(r.getStatus)) {
                throw std::runtime_error(name + ": reading it back failed (status " + StatusHex(r.getStatus) + ")");
            }
            std::printf("%s: set %ld, reads back %ld\n", name.c_str(), value, static_cast<long>(r.value));
        }

        const KS_DATARANGE_VIDEO *range = nullptr;
        std::string offered;
        for (const KS_DATARANGE_VIDEO &r : info.formats) {
            const long w = r.VideoInfoHeader.bmiHeader.biWidth, h = r.VideoInfoHeader.bmiHeader.biHeight;
            offered += (offered.empty() ? "" : ", ") + SizeText(w, h);
            if (!range &&
                ((options.width == 0 && options.height == 0) || (w == options.width && h == options.height))) {
                range = &r;
            }
        }
        if (!range) {
            if (offered.empty()) throw std::runtime_error("the driver offers no frame size for this camera");
            throw std::runtime_error("the driver publishes " + offered + "; not " +
                                     SizeText(options.width, options.height));
        }
        width = range->VideoInfoHeader.bmiHeader.biWidth;
        height = range->VideoInfoHeader.bmiHeader.biHeight;
        sim::IntersectResult intersection = device.Intersect(*range);
        if (!NT_SUCCESS(intersection.status)) {
            throw std::runtime_error("data intersection for " + SizeText(width, height) + " failed: status " +
                                     StatusHex(intersection.status));
        }
        status = device.OpenStream(intersection.videoFormat());
        if (!NT_SUCCESS(status)) {
            throw std::runtime_error("opening the stream at " + SizeText(width, height) + " failed: status " +
                                     StatusHex(status));
        }

        camera.pictureSource = [&pictures](const sim::FrameSize &, uint64_t frame) {
            return pictures[frame % pictures.size()];
        };
        sim::TransferFaultRates rates;
        rates.lost = options.lossRate;
        rates.corrupt = options.corruptRate;
        rates.seed = options.seed;
        camera.SetTransferFaults(rates);
        status = device.StartCapture();
        if (!NT_SUCCESS(status)) throw std::runtime_error("capture start failed: status " + StatusHex(status));
        // The scene is encoded before streaming, at the frame size the capture start selected
        // on the camera, so that the simulation's figure is what streaming costs.
        if (options.source == "pattern") {
            const sim::FrameSize size = camera.pictureSize();
            for (int i = 0; i < std::min(options.frames, kScenePictures); ++i) {
                pictures.push_back(camera.ScenePicture(size, static_cast<uint64_t>(i)));
            }
        }
        // Each frame against the picture the camera sent for it.
        sim::CaptureJudge judge(camera, kMinPsnr);

        ProgressBar progress(options.progress, options.frames);
        // Intervals by the monotonic clock, cheap enough for every transfer; the thread's CPU
        // clock, read around the whole loop, scales them to CPU time.
        const uint64_t cpu0 = sim::ThreadCpuNs(), wall0 = sim::MonotonicNs(), decoder0 = DecoderCpuNs();
        for (int i = 0; i < options.frames; ++i) {
            sim::CaptureFrame frame = device.ReadFrame();
            const uint64_t judge0 = sim::MonotonicNs();
            judge.Look(frame);
            keepNs += sim::MonotonicNs() - judge0; // the tool's own work, in no figure
            if (frame.delivered) {
                ++delivered;
                if (!options.outDir.empty()) {
                    const uint64_t keep0 = sim::MonotonicNs();
                    frames.push_back(FromCaptureBuffer(frame.data.data(), frame.width, frame.height));
                    keepNs += sim::MonotonicNs() - keep0;
                }
            } else {
                ++failedReads; // no frame within the transfers a read may take
            }
            progress.Update(i + 1);
        }
        const uint64_t wall = sim::MonotonicNs() - wall0, cpu = sim::ThreadCpuNs() - cpu0;
        cpuShare = wall ? std::min(1.0, static_cast<double>(cpu) / static_cast<double>(wall)) : 1.0;
        totalNs = wall > keepNs ? wall - keepNs : 0;
        decoderNs = DecoderCpuNs() - decoder0;
        driverNs = device.captureStats().driverNs;
        // Every picture the camera finished either became a frame or was dropped by the
        // driver, for the fault that hit it ("none": a good picture lost).
        score = judge.Score(device.captureStats().transfers);
        progress.Done();
        device.CloseStream();
    }

    std::string written;
    if (!options.outDir.empty() && !frames.empty()) {
        namespace fs = std::filesystem;
        fs::create_directories(options.outDir);
        for (size_t i = 0; i < frames.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame%04zu.png", i);
            WritePng((fs::path(options.outDir) / name).string(), frames[i]);
        }
        WritePng((fs::path(options.outDir) / "contact.png").string(), ContactSheet(frames, 10, 160));
        if (frames.size() > static_cast<size_t>(kAnimationFrames)) frames.resize(kAnimationFrames);
        WriteGif((fs::path(options.outDir) / "run.gif").string(), frames, kAnimationDelayCs, kAnimationWidth);
        written = options.outDir + "/: frame0000.png.., contact.png, run.gif";
    }

    const int total = options.frames;
    size_t droppedAll = 0;
    std::string causes;
    for (const auto &[cause, count] : score.dropped) {
        droppedAll += count;
        causes += (causes.empty() ? " (" : ", ") + cause + ": " + std::to_string(count);
    }
    if (!causes.empty()) causes += ")";
    // The decoder runs inside the driver's raw-frame routine: the driver path is the rest of it.
    const uint64_t driverOnly = driverNs > decoderNs ? driverNs - decoderNs : 0;
    const uint64_t simulation = totalNs > driverNs ? totalNs - driverNs : 0;
    auto perFrame = [total, cpuShare](uint64_t ns) {
        return total ? cpuShare * static_cast<double>(ns) / 1e3 / total : 0.0;
    };
    std::printf("%ldx%ld: %d frames delivered, %zu dropped%s", width, height, delivered, droppedAll, causes.c_str());
    if (failedReads) std::printf(", %d reads ended without a frame", failedReads);
    std::printf("\n");
    std::printf("good frames lost: %zu; frames not showing their picture: %zu", score.untouchedLost, score.wrong);
    if (score.undetectable) std::printf(" (%zu garbled into pictures no decoder can tell)", score.undetectable);
    std::printf("\n");
    std::printf("CPU per frame: driver path %.1f us, decoder %.1f us, simulation %.1f us\n", perFrame(driverOnly),
                perFrame(decoderNs), perFrame(simulation));
    if (!written.empty()) std::printf("frames: %s\n", written.c_str());
    if (!options.traceFile.empty()) std::printf("trace: %s\n", options.traceFile.c_str());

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
    return problems == 0 && failedReads == 0 ? 0 : 1;
}

} // namespace voxacam
