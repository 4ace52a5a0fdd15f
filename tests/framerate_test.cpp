// The measured frame interval (lFrameRate): samples at picture completion, the 1/8 average,
// the pauses that are no interval, and the counter rates real machines have. Expected values
// are worked out by hand from the rule: the average is kept times 8, acc' = acc - acc/8 +
// sample, and lFrameRate = acc' / 8, rounded down.
#include "driver/voxa.h"
#include "tests/fixture.h"

namespace {

constexpr int64_t kSecond = 10000000; // in 100 ns units

class FrameRateTest : public VoxaTest {
protected:
    DEV_CTX ctx{};
    sim::Kernel &k = sim::Kernel::Current();

    void Start(int64_t counterHz, int64_t time100ns) {
        k.SetPerformanceFrequency(counterHz);
        k.SetTime100ns(time100ns);
        ctx = DEV_CTX{};
        VOXA_ResetFrameRate(&ctx);
        VOXA_NoteCaptureStarted(&ctx);
    }
    void PictureAfter(int64_t interval100ns) {
        k.AdvanceTime100ns(interval100ns);
        VOXA_NoteFrameCompleted(&ctx);
    }
};

TEST_F(FrameRateTest, MeasuredAtPictureCompletionWithWeightOneEighth) {
    Start(10000000, 5000000);
    VOXA_NoteFrameCompleted(&ctx);
    EXPECT_EQ(ctx.lFrameRate, 0u) << "one picture is no interval";
    VOXA_NoteFrameCompleted(&ctx);
    EXPECT_EQ(ctx.lFrameRate, 0u) << "nor are two within one tick";

    for (int i = 0; i < 10; ++i) PictureAfter(666666);
    EXPECT_EQ(ctx.lFrameRate, 666666u);

    // (8 x 666666 - 666666 + 1000000) / 8 = 5666662 / 8
    PictureAfter(1000000);
    EXPECT_EQ(ctx.lFrameRate, 708332u);
    for (int i = 0; i < 200; ++i) PictureAfter(1000000);
    EXPECT_EQ(ctx.lFrameRate, 1000000u);

    // A pause longer than ten seconds is no interval the stream delivered; nor is the time
    // between a capture's stop and the next start. A new capture measures afresh: nothing
    // (the published interval) until two of its own pictures are timed.
    PictureAfter(20 * kSecond);
    EXPECT_EQ(ctx.lFrameRate, 1000000u);
    k.AdvanceTime100ns(3 * kSecond);
    VOXA_NoteCaptureStarted(&ctx);
    EXPECT_EQ(ctx.lFrameRate, 0u);
    VOXA_NoteFrameCompleted(&ctx);
    EXPECT_EQ(ctx.lFrameRate, 0u);
    PictureAfter(500000);
    EXPECT_EQ(ctx.lFrameRate, 500000u);

    // A clock that went back restarts the timing.
    k.SetTime100ns(0);
    VOXA_NoteFrameCompleted(&ctx);
    EXPECT_EQ(ctx.lFrameRate, 500000u);
}

TEST_F(FrameRateTest, SteadyStreamSettlesOnItsIntervalWhateverTheCounterRate) {
    for (int64_t frequency : {int64_t(3579545), int64_t(10000000), int64_t(2400000000), int64_t(9000000000)}) {
        Start(frequency, 123456789);
        for (int i = 0; i < 40; ++i) PictureAfter(333333); // 30 pictures a second
        // A counter tick is coarser than 100 ns at the ACPI rate: within one tick of it.
        EXPECT_NEAR(static_cast<double>(ctx.lFrameRate), 333333.0, 3.0) << "counter at " << frequency << " Hz";
    }
}

// Ten seconds is the longest gap still taken as an interval; one counter tick more is a pause,
// after which the timing starts again from the late picture.
TEST_F(FrameRateTest, TenSecondsIsMeasuredOneTickMoreRestartsTheTiming) {
    struct Case {
        int64_t frequency;
        int64_t gap;
        uint32_t afterGap, afterNext;
    };
    // Measured: acc 8 s -> 8 s - 1 s + 10 s = 17 s, shown 21250000; then 17 s - 2.125 s + 2 s
    // = 16.875 s, shown 21093750. A pause: acc stays 8 s; then 8 s - 1 s + 2 s = 9 s, shown
    // 11250000. One tick is 3 (ACPI counter, 2.79 x 100 ns rounded up) or 1 (10 MHz) units.
    const Case cases[] = {
        {.frequency = 3579545, .gap = 10 * kSecond, .afterGap = 21250000, .afterNext = 21093750},
        {.frequency = 3579545, .gap = 10 * kSecond + 3, .afterGap = uint32_t(kSecond), .afterNext = 11250000},
        {.frequency = 10000000, .gap = 10 * kSecond, .afterGap = 21250000, .afterNext = 21093750},
        {.frequency = 10000000, .gap = 10 * kSecond + 1, .afterGap = uint32_t(kSecond), .afterNext = 11250000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("counter at " + std::to_string(c.frequency) + " Hz, gap " + std::to_string(c.gap));
        Start(c.frequency, 5 * kSecond); // whole seconds: the counter reads exact multiples of the rate
        VOXA_NoteFrameCompleted(&ctx);
        PictureAfter(kSecond);
        ASSERT_EQ(ctx.lFrameRate, uint32_t(kSecond));
        PictureAfter(c.gap);
        EXPECT_EQ(ctx.lFrameRate, c.afterGap);
        // The next interval counts from the picture after the gap.
        PictureAfter(2 * kSecond);
        EXPECT_EQ(ctx.lFrameRate, c.afterNext);
    }
}

} // namespace
