// `voxacam run`: the stream class and class extension of the simulation drive a virtual
// camera through the real driver and decoder, as they would on the target.
#include "tools/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "jpeg/jpeg.h"
#include "platform/ks.h"
#include "platform/voxajpeg.h"
#include "sim/camera.h"
#include "sim/capture_score.h"
#include "sim/classext.h"
#include "sim/kernel.h"
#include "sim/simulation.h"
#include "sim/scene.h"
#include "tools/camera_file.h"
#include "tools/decoder_clock.h"
#include "tools/images.h"
#include "tools/jpeg_file.h"
#include "tools/session.h"

namespace voxacam {
namespace {

namespace fs = std::filesystem;

constexpr int kScenePictures = 60;    // the built-in scene repeats after this many
constexpr int kAnimationFrames = 150; // ten seconds of the camera's 15 frames a second
constexpr int kAnimationDelayCs = 7;  // 1/15 s, rounded to the GIF's hundredths
constexpr int kAnimationWidth = 320;
constexpr size_t kContactCells = 60; // six rows of ten, sampled evenly over the run
constexpr int kContactColumns = 10;
constexpr int kContactCell = 160;
constexpr int kProgressWidth = 40;
constexpr double kMinPsnr = 30.0;               // a frame shows its picture above this, as in the end-to-end tests
constexpr size_t kPictureHeader = 4;            // the length word before each picture on the pipe
constexpr size_t kCameraPictureLimit = 0x10000; // the longest picture a camera is built to announce

// ---- SIGINT and SIGTERM: the capture ends at the next frame, and every file is finished ----

volatile sig_atomic_t gStopSignal = 0;

extern "C" void OnStopSignal(int signal) { gStopSignal = signal; }

// Installed for the run; a second signal of the same kind ends the process at once.
class StopSignals {
public:
    StopSignals() {
        gStopSignal = 0;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    static bool Stopped() { return gStopSignal != 0; }
    static const char *Name() { return gStopSignal == SIGTERM ? "SIGTERM" : "SIGINT"; }

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// The kernel's trace sink for a scope: whatever leaves it, exceptions included, takes the sink
// away before what it writes to goes.
class TraceSink {
public:
    TraceSink(sim::Kernel &kernel, std::function<void(const std::string &)> sink) : kernel_(kernel) {
        kernel_.SetDbgSink(std::move(sink));
    }
    ~TraceSink() { kernel_.SetDbgSink(nullptr); }
    TraceSink(const TraceSink &) = delete;
    TraceSink &operator=(const TraceSink &) = delete;

private:
    sim::Kernel &kernel_;
};

// ---- the pictures a user gives ----

struct SourcePicture {
    std::string name; // for messages: the file, or "FILE picture N" of a Motion-JPEG file
    std::vector<uint8_t> jpeg;
};

// One file (a picture, or Motion-JPEG: pictures one after another), or every .jpg/.jpeg of a
// directory in name order.
std::vector<SourcePicture> LoadPictures(const std::string &source) {
    std::vector<SourcePicture> pictures;
    std::error_code error;
    if (fs::is_directory(source, error)) {
        std::vector<std::string> paths;
        for (const auto &entry : fs::directory_iterator(source, error)) {
            std::string ext = entry.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
            if (ext == ".jpg" || ext == ".jpeg") paths.push_back(entry.path().string());
        }
        if (error) throw std::runtime_error("cannot read the directory " + source + ": " + error.message());
        std::sort(paths.begin(), paths.end());
        if (paths.empty()) throw std::runtime_error("no .jpg files in " + source);
        // Each file's picture as a camera sends it: start-of-image to end-of-image.
        for (const std::string &p : paths) {
            std::vector<std::vector<uint8_t>> split = SplitMotionJpeg(ReadFile(p));
            if (split.empty()) throw std::runtime_error(p + " holds no JPEG picture");
            pictures.push_back({p, std::move(split.front())});
        }
        return pictures;
    }
    if (!fs::exists(source, error))
        throw std::runtime_error("--source " + source + ": no such file or directory (or use 'pattern')");
    std::vector<std::vector<uint8_t>> split = SplitMotionJpeg(ReadFile(source));
    if (split.empty()) throw std::runtime_error(source + " holds no JPEG picture");
    for (size_t i = 0; i < split.size(); ++i) {
        pictures.push_back(
            {split.size() == 1 ? source : source + " picture " + std::to_string(i + 1), std::move(split[i])});
    }
    return pictures;
}

// What the driver made of one source picture sent alone over a clean pipe.
struct Verdict {
    bool delivered = true;
    std::string cause; // when not: "length refused for the size", "refused kind", "damaged", "not whole"
    std::string why;   // a readable reason for a refusal before streaming
};

// The decoder's own words for why it does not take a picture, from this build of it.
std::string DecoderReason(const std::vector<uint8_t> &jpeg, long width, long height) {
    if (!JpegStartup()) return "";
    std::vector<uint8_t> capture(CaptureBufferSize(static_cast<int>(width), static_cast<int>(height)));
    const char *reason = nullptr;
    VoxaJpegConvert(const_cast<PUCHAR>(jpeg.data()), static_cast<ULONG>(jpeg.size()), capture.data(),
                    static_cast<ULONG>(capture.size()), width, height, &reason);
    JpegShutdown();
    return reason ? reason : "";
}

// The cause the driver's own trace gives for a picture it dropped.
Verdict VerdictFromTrace(const std::vector<std::string> &lines, const SourcePicture &picture, long w, long h) {
    Verdict v;
    v.delivered = false;
    for (const std::string &line : lines) {
        if (line.find("Invalid frame length, not process") != std::string::npos) {
            v.cause = "length refused for the size";
            // The driver believes every length up to the 64 KiB cameras are built to, and more
            // for larger frames: a length it refuses at or below that is too short.
            v.why =
                std::to_string(picture.jpeg.size()) +
                (picture.jpeg.size() > kCameraPictureLimit ? " bytes: longer than the driver takes for a picture of "
                                                           : " bytes: too short for the driver at ") +
                SizeText(w, h);
            return v;
        }
        const size_t damaged = line.find("Damaged frame, not process ( 0x");
        unsigned status = 0;
        static const char kDamaged[] = "Damaged frame, not process ( ";
        if (damaged != std::string::npos &&
            std::sscanf(line.c_str() + damaged + sizeof kDamaged - 1, "0x%x", &status) == 1) {
            if (static_cast<NTSTATUS>(status) == STATUS_NOT_SUPPORTED) {
                v.cause = "refused kind";
                const std::string reason = DecoderReason(picture.jpeg, w, h);
                v.why = "the decoder refuses it (status " + StatusHex(static_cast<NTSTATUS>(status)) + ")" +
                        (reason.empty() ? "" : ": " + reason);
            } else {
                v.cause = "damaged";
            }
            return v;
        }
        if (line.find("Incomplete frame, not process") != std::string::npos) {
            v.cause = "not whole";
            return v;
        }
    }
    v.cause = "refused";
    return v;
}

// Sends each picture once through a camera of its own, brought up like the run's, and keeps
// what the driver made of it: the driver and decoder are the judges of what they deliver.
std::vector<Verdict> TryPictures(sim::Simulation &simulation, const sim::CameraDescription &description,
                                 const RunOptions &options, const std::vector<SourcePicture> &pictures, size_t count) {
    std::vector<std::string> lines;
    std::vector<Verdict> verdicts;
    {
        const TraceSink sink(simulation.kernel(), [&lines](const std::string &line) { lines.push_back(line); });
        CameraSession session(simulation, description, options.imagesDir);
        session.Open(session.Format(options.width, options.height));
        size_t current = 0;
        session.camera().pictureSource = [&](const sim::FrameSize &, uint64_t) { return pictures[current].jpeg; };
        session.Start();
        const size_t raw = std::max<size_t>(1, session.device().captureStats().rawFrameLength);
        for (current = 0; current < count; ++current) {
            lines.clear();
            const size_t transfers = (kPictureHeader + pictures[current].jpeg.size() + raw - 1) / raw;
            const sim::CaptureFrame frame = session.device().ReadFrame(transfers);
            verdicts.push_back(frame.delivered
                                   ? Verdict{}
                                   : VerdictFromTrace(lines, pictures[current], session.width(), session.height()));
        }
    }
    return verdicts;
}

// ---- what the run keeps ----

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
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    int total_;
    Clock::time_point start_;
    bool shown_ = false;
    int lastFilled_ = -1;
};

// --out DIR: frames written as they arrive, a sampled contact sheet, the first ten seconds
// as an animation. Made before streaming, so that a directory that cannot be written costs
// no capture.
class FrameFiles {
public:
    explicit FrameFiles(const std::string &dir) : dir_(dir), sampler_(kContactCells, kContactCell) {
        std::error_code error;
        if (fs::exists(dir, error) && !fs::is_directory(dir, error))
            throw std::runtime_error("--out " + dir + ": exists and is not a directory");
        fs::create_directories(dir, error);
        if (error || !fs::is_directory(dir, error)) throw std::runtime_error("--out " + dir + ": " + error.message());
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            throw std::runtime_error("cannot write in " + dir + ": " + std::strerror(errno));
        gif_ = std::make_unique<GifWriter>(Path("run.gif"), kAnimationDelayCs, kAnimationWidth);
    }
    void Add(const RgbImage &frame) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%04zu.png", written_);
        WritePng(Path(name), frame);
        sampler_.Offer(written_, frame);
        if (gif_->frames() < static_cast<size_t>(kAnimationFrames)) gif_->Add(frame);
        ++written_;
    }
    // The contact sheet and the animation's end.
    std::string Finish() {
        if (written_ != 0) WritePng(Path("contact.png"), sampler_.Sheet(kContactColumns));
        gif_->Close();
        if (written_ == 0) return dir_ + "/: no frame delivered (run.gif holds one black frame)";
        char last[32];
        std::snprintf(last, sizeof last, "frame%04zu.png", written_ - 1);
        return dir_ + "/: frame0000.png.." + last + ", contact.png (" + std::to_string(sampler_.kept()) + " of " +
               std::to_string(written_) + " frames), run.gif (" + std::to_string(gif_->frames()) + " frames)";
    }

private:
    std::string Path(const char *name) const { return (fs::path(dir_) / name).string(); }
    std::string dir_;
    ContactSampler sampler_;
    std::unique_ptr<GifWriter> gif_;
    size_t written_ = 0;
};

// --mjpeg FILE: every picture the camera finished sending, as it made it, one after another.
class MotionJpegFile {
public:
    explicit MotionJpegFile(const std::string &path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    // Pictures before `end` (indices in the camera's sentPictures()).
    void WriteUpTo(const sim::VirtualCamera &camera, size_t end) {
        for (; next_ < end; ++next_) {
            const std::vector<uint8_t> *jpeg = camera.JpegOf(next_);
            if (!jpeg) {
                ++missed_; // older than the camera keeps: a read that took very many pictures
                continue;
            }
            out_.write(reinterpret_cast<const char *>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
            ++written_;
        }
    }
    std::string Finish() {
        out_.close();
        if (!out_) throw std::runtime_error("cannot write " + path_);
        std::string text = path_ + ": " + std::to_string(written_) + " pictures";
        if (missed_) text += " (" + std::to_string(missed_) + " no longer held by the camera)";
        return text;
    }

private:
    std::string path_;
    std::ofstream out_;
    size_t next_ = 0, written_ = 0, missed_ = 0;
};

// Intervals between delivered frames by the kernel's clock, in 100 ns units.
class IntervalStats {
public:
    void Note(int64_t t) {
        if (count_ != 0) {
            const double x = static_cast<double>(t - last_);
            ++intervals_;
            const double delta = x - mean_;
            mean_ += delta / static_cast<double>(intervals_);
            m2_ += delta * (x - mean_);
        } else {
            first_ = t;
        }
        last_ = t;
        ++count_;
    }
    bool Measured() const { return intervals_ != 0 && last_ > first_; }
    double Fps() const { return 1e7 * static_cast<double>(intervals_) / static_cast<double>(last_ - first_); }
    double MeanMs() const { return mean_ / 1e4; }
    double JitterMs() const { return intervals_ > 1 ? std::sqrt(m2_ / static_cast<double>(intervals_)) / 1e4 : 0; }

private:
    size_t count_ = 0, intervals_ = 0;
    int64_t first_ = 0, last_ = 0;
    double mean_ = 0, m2_ = 0; // Welford's running mean and sum of squares
};

// "CAUSE: N, ..." in name order.
std::string CauseList(const std::map<std::string, size_t> &causes) {
    std::string text;
    for (const auto &[cause, count] : causes)
        text += (text.empty() ? " (" : ", ") + cause + ": " + std::to_string(count);
    return text.empty() ? text : text + ")";
}

} // namespace

int RunCamera(const RunOptions &options) {
    sim::Simulation simulation;
    sim::Kernel &kernel = simulation.kernel();
    kernel.SetKeepDbgLines(false);
    StopSignals signals;

    const sim::CameraDescription description =
        options.cameraFile.empty() ? sim::CameraDescription{} : ReadCameraFile(options.cameraFile);
    std::vector<SourcePicture> pictures;
    std::vector<Verdict> verdicts;
    if (options.source != "pattern") {
        pictures = LoadPictures(options.source);
        // A picture the run could never deliver stops it here, as decode refuses it.
        const size_t used = std::min(pictures.size(), static_cast<size_t>(options.frames));
        for (size_t i = 0; i < used; ++i) {
            FrameHeader frame;
            std::string why;
            if (!ReadFrameHeader(pictures[i].jpeg.data(), pictures[i].jpeg.size(), &frame, &why))
                throw std::runtime_error(pictures[i].name + ": " + why);
        }
        verdicts = TryPictures(simulation, description, options, pictures, used);
        for (size_t i = 0; i < used; ++i) {
            if (!verdicts[i].why.empty()) throw std::runtime_error(pictures[i].name + ": " + verdicts[i].why);
        }
    }

    // Every file before streaming: a long run must not be lost to a path that cannot be written.
    // The trace first, so that it holds the camera's bring-up.
    std::unique_ptr<std::ofstream> trace;
    size_t traceLines = 0;
    if (!options.traceFile.empty()) {
        trace = std::make_unique<std::ofstream>(options.traceFile);
        if (!*trace) throw std::runtime_error("cannot write " + options.traceFile + ": " + std::strerror(errno));
    }
    std::unique_ptr<FrameFiles> frameFiles;
    std::unique_ptr<MotionJpegFile> mjpeg;
    std::unique_ptr<TraceSink> traceSink;
    if (trace) {
        traceSink = std::make_unique<TraceSink>(kernel, [&trace, &traceLines](const std::string &line) {
            *trace << line;
            ++traceLines;
        });
    }

    int delivered = 0, failedReads = 0, reads = 0;
    sim::CaptureScore score;
    std::map<std::string, size_t> dropped;
    size_t goodLost = 0;
    std::vector<uint32_t> pictureBytes;
    double transfersPerPicture = 0;
    IntervalStats intervals;
    NTSTATUS rateStatus = STATUS_PENDING, dropStatus = STATUS_PENDING;
    int64_t driverInterval = 0, driverMaxInterval = 0;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S droppedFrames{};
    long width = 0, height = 0;
    uint64_t totalNs = 0, driverNs = 0, decoderNs = 0, keepNs = 0;
    double cpuShare = 1.0; // of the streaming loop's time, the thread was on a processor
    ProgressBar progress(options.progress, options.frames);
    {
        CameraSession session(simulation, description, options.imagesDir);
        sim::Device &device = session.device();
        sim::VirtualCamera &camera = session.camera();
        for (const auto &[name, value] : options.controls) {
            ULONG id = 0;
            ProcAmpId(name, &id);
            const SetResult r = SetControl(device, id, static_cast<LONG>(value));
            if (!NT_SUCCESS(r.setStatus)) {
                throw std::runtime_error(name + "=" + std::to_string(value) + " refused (status " +
                                         StatusHex(r.setStatus) + "; " + PublishedRange(device, id) + ")");
            }
            if (!NT_SUCCESS(r.getStatus)) {
                throw std::runtime_error(name + ": reading it back failed (status " + StatusHex(r.getStatus) + ")");
            }
            std::printf("%s: set %ld, reads back %ld\n", name.c_str(), value, static_cast<long>(r.value));
        }
        session.Open(session.Format(options.width, options.height));
        width = session.width();
        height = session.height();
        // The frames' files once nothing but a path can refuse the run: before streaming.
        if (!options.outDir.empty()) frameFiles = std::make_unique<FrameFiles>(options.outDir);
        if (!options.mjpegFile.empty()) mjpeg = std::make_unique<MotionJpegFile>(options.mjpegFile);

        std::vector<std::vector<uint8_t>> jpegs;
        for (SourcePicture &p : pictures) jpegs.push_back(std::move(p.jpeg));
        camera.pictureSource = [&jpegs](const sim::FrameSize &, uint64_t frame) { return jpegs[frame % jpegs.size()]; };
        sim::TransferFaultRates rates;
        rates.lost = options.lossRate;
        rates.corrupt = options.corruptRate;
        rates.seed = options.seed;
        camera.SetTransferFaults(rates);
        session.Start();
        // The scene is encoded before streaming, at the frame size the capture start selected
        // on the camera, so that the simulation's figure is what streaming costs.
        if (options.source == "pattern") {
            const sim::FrameSize size = camera.pictureSize();
            for (int i = 0; i < std::min(options.frames, kScenePictures) && !StopSignals::Stopped(); ++i) {
                jpegs.push_back(camera.ScenePicture(size, static_cast<uint64_t>(i)));
            }
        }
        // Each frame against the picture the camera sent for it.
        sim::CaptureJudge judge(camera, kMinPsnr);

        // Intervals by the monotonic clock, cheap enough for every transfer; the thread's CPU
        // clock, read around the whole loop, scales them to CPU time.
        const uint64_t cpu0 = sim::ThreadCpuNs(), wall0 = sim::MonotonicNs(), decoder0 = DecoderCpuNs();
        for (; reads < options.frames && !StopSignals::Stopped(); ++reads) {
            const sim::CaptureFrame frame = device.ReadFrame();
            const uint64_t keep0 = sim::MonotonicNs();
            judge.Look(frame);
            if (frame.delivered) {
                ++delivered;
                intervals.Note(kernel.Time100ns());
                if (frameFiles) frameFiles->Add(FromCaptureBuffer(frame.data.data(), frame.width, frame.height));
            } else {
                ++failedReads; // no frame within the transfers a read may take
            }
            if (mjpeg) {
                // The picture being sent is done when it made this frame; those before it are.
                const size_t sent = camera.sentPictures().size();
                mjpeg->WriteUpTo(camera,
                                 frame.delivered && camera.lastTransferPicture() + 1 == static_cast<int64_t>(sent)
                                     ? sent
                                     : sent - std::min<size_t>(sent, 1));
            }
            keepNs += sim::MonotonicNs() - keep0; // the tool's own work, in no figure
            progress.Update(reads + 1);
        }
        const uint64_t wall = sim::MonotonicNs() - wall0, cpu = sim::ThreadCpuNs() - cpu0;
        cpuShare = wall ? std::min(1.0, static_cast<double>(cpu) / static_cast<double>(wall)) : 1.0;
        totalNs = wall > keepNs ? wall - keepNs : 0;
        decoderNs = DecoderCpuNs() - decoder0;
        driverNs = device.captureStats().driverNs;
        progress.Done();

        // What an application reads about the stream, while it is open.
        rateStatus = ActualFrameInterval(device, &driverInterval, &driverMaxInterval);
        dropStatus = DroppedFrames(device, &droppedFrames);

        // Every picture the camera finished either became a frame or was dropped, for the
        // fault that hit it or for what the driver made of it alone.
        score = judge.Score(device.captureStats().transfers);
        const std::vector<sim::SentPicture> &sent = camera.sentPictures();
        const size_t finished = !sent.empty() && judge.Delivered(sent.size() - 1) ? sent.size() : score.pictures;
        for (size_t i = 0; i < finished; ++i) {
            pictureBytes.push_back(sent[i].jpegLength);
            if (judge.Delivered(i)) continue;
            const sim::SentPicture &p = sent[i];
            std::string cause = "none";
            if (p.transferFault != sim::TransferFault::None) {
                cause = sim::TransferFaultName(p.transferFault);
            } else if (p.fault != sim::PictureFault::None) {
                cause = "camera fault";
            } else if (!p.endsWithEoi) {
                cause = "not whole";
            } else if (!verdicts.empty() && !verdicts[p.sceneFrame % verdicts.size()].delivered) {
                cause = verdicts[p.sceneFrame % verdicts.size()].cause;
            }
            if (cause == "none") ++goodLost;
            ++dropped[cause];
        }
        if (!sent.empty())
            transfersPerPicture =
                static_cast<double>(device.captureStats().transfers) / static_cast<double>(sent.size());
        session.Close();
    }

    // Every file finished, also after a signal: frames so far, sheet, animation, trace.
    std::vector<std::string> written;
    if (frameFiles) written.push_back("frames: " + frameFiles->Finish());
    if (mjpeg) written.push_back("mjpeg: " + mjpeg->Finish());
    traceSink.reset();
    if (trace) {
        trace->close();
        if (!*trace) throw std::runtime_error("cannot write " + options.traceFile);
        written.push_back("trace: " + options.traceFile + " (" + std::to_string(traceLines) + " lines)");
    }

    const bool stopped = StopSignals::Stopped();
    if (stopped) std::printf("stopped by %s after %d of %d frames\n", StopSignals::Name(), reads, options.frames);
    size_t droppedAll = 0;
    for (const auto &[cause, count] : dropped) droppedAll += count;
    std::printf("%ldx%ld: %d frames delivered, %zu dropped%s", width, height, delivered, droppedAll,
                CauseList(dropped).c_str());
    if (failedReads) std::printf(", %d reads ended without a frame", failedReads);
    std::printf("\n");
    std::printf("good frames lost: %zu; frames not showing their picture: %zu", goodLost, score.wrong);
    if (score.undetectable) std::printf(" (%zu garbled into pictures no decoder can tell)", score.undetectable);
    std::printf("\n");

    std::string rate = intervals.Measured() ? [&] {
        char text[96];
        std::snprintf(text, sizeof text, "%.2f fps measured (interval %.2f ms, jitter %.2f ms)", intervals.Fps(),
                      intervals.MeanMs(), intervals.JitterMs());
        return std::string(text);
    }()
                                            : std::string("not measured (fewer than two frames)");
    if (NT_SUCCESS(rateStatus)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f fps as the driver reports it", FramesPerSecond(driverInterval));
        rate += std::string(", ") + text;
    } else {
        rate += ", the driver's actual frame rate not readable (status " + StatusHex(rateStatus) + ")";
    }
    std::printf("frame rate: %s\n", rate.c_str());
    if (!pictureBytes.empty()) {
        std::sort(pictureBytes.begin(), pictureBytes.end());
        std::printf("pictures: %u bytes smallest, %u median, %u largest; %.1f transfers per picture\n",
                    pictureBytes.front(), pictureBytes[pictureBytes.size() / 2], pictureBytes.back(),
                    transfersPerPicture);
    }
    if (NT_SUCCESS(dropStatus)) {
        std::printf("dropped-frames property: %lld dropped of %lld pictures, frames of %lu bytes\n",
                    static_cast<long long>(droppedFrames.DropCount),
                    static_cast<long long>(droppedFrames.PictureNumber),
                    static_cast<unsigned long>(droppedFrames.AverageFrameSize));
    } else {
        std::printf("dropped-frames property: not readable (status %s)\n", StatusHex(dropStatus).c_str());
    }

    // The decoder runs inside the driver's raw-frame routine: the driver path is the rest of it.
    // A loaded driver image calls the loaded decoder image directly: no clock between them.
    const uint64_t driverOnly = driverNs > decoderNs ? driverNs - decoderNs : 0;
    const uint64_t simulationNs = totalNs > driverNs ? totalNs - driverNs : 0;
    auto perFrame = [reads, cpuShare](uint64_t ns) {
        return reads ? cpuShare * static_cast<double>(ns) / 1e3 / reads : 0.0;
    };
    if (options.imagesDir.empty()) {
        std::printf("CPU per frame: driver path %.1f us, decoder %.1f us, simulation %.1f us\n", perFrame(driverOnly),
                    perFrame(decoderNs), perFrame(simulationNs));
    } else {
        std::printf("CPU per frame: driver and decoder images %.1f us, simulation %.1f us\n", perFrame(driverNs),
                    perFrame(simulationNs));
    }
    for (const std::string &w : written) std::printf("%s\n", w.c_str());
    std::fflush(stdout);

    const int problems = ReportVerifierProblems(simulation);
    if (stopped) return kInterruptedStatus;
    return problems == 0 && failedReads == 0 ? 0 : 1;
}

} // namespace voxacam
