// The decoder image's deepest stack, measured by running it: the target's budget is 2 KiB per
// call chain, and only the compiled code of each toolchain shows what a chain really takes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/scene.h"
#include "tests/image/images.h"

namespace {

constexpr size_t kBudget = 2048;
constexpr size_t kPainted = 16384; // below the measuring frame
constexpr size_t kGap = 512;       // left alone: the painting call's own frame
constexpr uint8_t kPaint = 0xA5;

// Paints the stack below this frame, runs `call`, and answers how far below the frame it
// wrote: the call's depth, the std::function call included.
__attribute__((noinline)) size_t StackDepth(const std::function<void()> &call) {
    uint8_t *const frame = static_cast<uint8_t *>(__builtin_frame_address(0));
    uint8_t *const low = frame - kPainted;
    std::memset(low, kPaint, kPainted - kGap);
    call();
    const uint8_t *p = low;
    while (p < frame - kGap && *p == kPaint) ++p;
    return static_cast<size_t>(frame - p);
}

struct Picture {
    const char *what;
    int width, height;
    sim::JpegOptions options;
    int outWidth, outHeight; // the capture buffer's size
};

TEST(DecoderImageStack, EveryKindOfPictureStaysWithinTheBudget) {
    sim::JpegOptions progressive;
    progressive.progressive = true;
    progressive.sampling = sim::Sampling::S420;
    sim::JpegOptions restarts;
    restarts.restartRows = 1;
    sim::JpegOptions full;
    full.sampling = sim::Sampling::S444;
    const Picture pictures[] = {
        {"camera 320x240", 320, 240, {}, 320, 240},
        {"camera 640x480", 640, 480, {}, 640, 480},
        {"progressive 4:2:0", 320, 240, progressive, 320, 240},
        {"restart markers", 320, 240, restarts, 320, 240},
        {"4:4:4 scaled down to 1/4 and resampled", 640, 480, full, 150, 110},
    };
    sim::DecoderImage &decoder = voxaimage::Images().decoder();
    ASSERT_NE(decoder.jpegStartup(), 0u);
    for (const Picture &p : pictures) {
        SCOPED_TRACE(p.what);
        const std::vector<uint8_t> rgb = sim::Scene::Render(p.width, p.height, 3);
        std::vector<uint8_t> jpeg = sim::EncodeJpeg(rgb.data(), p.width, p.height, p.options);
        std::vector<uint8_t> dib(sim::DibStride(p.outWidth) * p.outHeight);
        NTSTATUS status = STATUS_PENDING;
        auto decode = [&] {
            status = decoder.convertJpeg2Rgb(jpeg.data(), static_cast<ULONG>(jpeg.size()), dib.data(),
                                             static_cast<ULONG>(dib.size()), p.outWidth, p.outHeight);
        };
        decode(); // the first call of a size allocates its memory (the pool's own stack)
        ASSERT_EQ(status, STATUS_SUCCESS);
        const size_t depth = StackDepth(decode);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_LE(depth, kBudget);
        std::printf("[ figures  ] %s: %zu bytes of stack in %s\n", p.what, depth, decoder.image().name().c_str());
    }
    decoder.jpegShutdown();
}

} // namespace
