// What runs on several threads at once in a real system: trace lines from every context, the
// decoder called by several cameras, and two cameras streaming side by side. Meant for the
// ThreadSanitizer build (the tsan preset runs this suite), and a plain check everywhere else.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/voxa.h"
#include "jpeg/jpeg.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr int kThreads = 6; // below the decoder's eight slots, so that none is turned away
constexpr double kMinPsnr = 30.0;

class ThreadsTest : public VoxaTest {
protected:
    template <class F> static void OnThreads(int n, F body) {
        std::vector<std::thread> threads;
        for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
        for (std::thread &t : threads) t.join();
    }
};

TEST_F(ThreadsTest, TraceLinesFromManyThreadsStayWhole) {
    constexpr int kLines = 400;
    const std::string padding(200, 'p'); // long enough that formatting takes a while
    OnThreads(kThreads, [&](int t) {
        for (int i = 0; i < kLines; ++i)
            VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "thread %d line %d %s", t, i, padding.c_str());
    });
    // A message finding every slot busy is dropped (under this load whole threads may see
    // nothing but busy slots); one that is printed is whole and its own.
    const std::vector<std::string> lines = Lines();
    EXPECT_FALSE(lines.empty());
    for (const std::string &line : lines) {
        int t = -1, i = -1, n = 0;
        const bool parsed = std::sscanf(line.c_str(), "VOXA(IRQL 00): thread %d line %d %n", &t, &i, &n) == 2;
        ASSERT_TRUE(parsed && t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
        EXPECT_EQ(line.substr(static_cast<size_t>(n)), padding + "\n") << line;
    }
}

TEST_F(ThreadsTest, DecodesOnSeparateThreadsMatchOneAtATime) {
    struct Picture {
        std::vector<uint8_t> jpeg;
        int w, h;
        std::vector<uint8_t> expected;
    };
    std::vector<Picture> pictures;
    for (const auto &[w, h, restartRows] : {std::tuple{320, 240, 0}, {160, 128, 0}, {160, 128, 1}}) {
        Picture p{sim::EncodeJpeg(sim::Scene::Render(w, h, 5).data(), w, h, 75, restartRows), w, h, {}};
        p.expected.assign(static_cast<size_t>((w * 3 + 3) & ~3) * h, 0);
        ASSERT_EQ(ConvertJpeg2RGB(p.jpeg.data(), static_cast<ULONG>(p.jpeg.size()), p.expected.data(),
                                  static_cast<ULONG>(p.expected.size()), w, h),
                  STATUS_SUCCESS);
        pictures.push_back(std::move(p));
    }
    ASSERT_NE(JpegStartup(), 0u);
    std::atomic<int> mismatches{0};
    OnThreads(kThreads, [&](int t) {
        std::vector<uint8_t> out;
        for (int i = 0; i < 12; ++i) {
            Picture &p = pictures[static_cast<size_t>(t + i) % pictures.size()];
            out.assign(p.expected.size(), 0xA5);
            const NTSTATUS status = ConvertJpeg2RGB(p.jpeg.data(), static_cast<ULONG>(p.jpeg.size()), out.data(),
                                                    static_cast<ULONG>(out.size()), p.w, p.h);
            if (status != STATUS_SUCCESS || out != p.expected) ++mismatches;
        }
    });
    JpegShutdown();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(VoxaJpegUnload(), 0u);
}

TEST_F(ThreadsTest, TwoCamerasStreamAtOnce) {
    constexpr int kFrames = 15;
    sim::VirtualCamera cameras[2];
    std::unique_ptr<sim::Device> devices[2];
    // Start-up is one device at a time, as the system starts devices; then both stream.
    for (int c = 0; c < 2; ++c) {
        cameras[c].frameInterval100ns = 0;
        devices[c] = std::make_unique<sim::Device>(&cameras[c]);
        ASSERT_EQ(devices[c]->BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = devices[c]->GetStreamInfo();
        ASSERT_EQ(info.formats.size(), 2u);
        const sim::IntersectResult r = devices[c]->Intersect(info.formats[static_cast<size_t>(c)]);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(devices[c]->OpenStream(r.videoFormat()), STATUS_SUCCESS);
        ASSERT_EQ(devices[c]->StartCapture(), STATUS_SUCCESS);
    }
    std::string failures[2];
    OnThreads(2, [&](int c) {
        for (int i = 0; i < kFrames && failures[c].empty(); ++i) {
            const sim::CaptureFrame frame = devices[c]->ReadFrame(128);
            if (!frame.delivered) {
                failures[c] = "frame " + std::to_string(i) + " not delivered";
                break;
            }
            const std::vector<uint8_t> scene =
                sim::Scene::Render(frame.width, frame.height, cameras[c].sentPictures().back().sceneFrame);
            const double psnr = sim::PsnrAgainstRgb(scene.data(), frame.data.data(), frame.width, frame.height);
            if (psnr < kMinPsnr) failures[c] = "frame " + std::to_string(i) + ": " + std::to_string(psnr) + " dB";
        }
    });
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(failures[c], "") << "camera " << c;
        EXPECT_EQ(devices[c]->captureStats().frames, static_cast<size_t>(kFrames)) << "camera " << c;
        EXPECT_EQ(devices[c]->CloseStream(), STATUS_SUCCESS);
        devices[c].reset();
    }
}

} // namespace
