// The measured frame interval on the counter rates real machines have.
#include "driver/voxa.h"
#include "tests/fixture.h"

class FrameRateClockTest : public VoxaTest {};

TEST_F(FrameRateClockTest, SteadyStreamSettlesOnItsIntervalWhateverTheCounterRate) {
    for (int64_t frequency : {int64_t(3579545), int64_t(10000000), int64_t(2400000000), int64_t(9000000000)}) {
        auto &k = sim::Kernel::Get();
        k.SetPerformanceFrequency(frequency);
        k.SetTime100ns(123456789);
        DEV_CTX ctx{};
        VOXA_ResetFrameRate(&ctx);
        VOXA_NoteCaptureStarted(&ctx);
        for (int i = 0; i < 40; ++i) {
            k.AdvanceTime100ns(333333);   // 30 pictures a second
            VOXA_NoteFrameCompleted(&ctx);
        }
        // A counter tick is coarser than 100 ns at the ACPI rate: within one tick of it.
        EXPECT_NEAR(static_cast<double>(ctx.lFrameRate), 333333.0, 3.0) << "counter at " << frequency << " Hz";
    }
}

// Ten seconds is the longest gap still taken as an interval; one counter tick more is a pause,
// after which the timing starts again from the late picture.
TEST_F(FrameRateClockTest, TenSecondsIsMeasuredOneTickMoreRestartsTheTiming) {
    const int64_t second = 10000000;  // in 100 ns units
    for (int64_t frequency : {int64_t(3579545), int64_t(10000000)}) {
        // The least 100 ns step that moves the counter by one tick from a whole second.
        const int64_t oneTick = (second + frequency - 1) / frequency;
        struct Case {
            int64_t gap;
            bool measured;
        };
        for (const Case &c : {Case{10 * second, true}, Case{10 * second + oneTick, false}}) {
            SCOPED_TRACE("counter at " + std::to_string(frequency) + " Hz, gap " + std::to_string(c.gap));
            auto &k = sim::Kernel::Get();
            k.SetPerformanceFrequency(frequency);
            k.SetTime100ns(5 * second);  // whole seconds: the counter reads exact multiples of the rate
            DEV_CTX ctx{};
            VOXA_ResetFrameRate(&ctx);
            VOXA_NoteCaptureStarted(&ctx);
            VOXA_NoteFrameCompleted(&ctx);
            k.AdvanceTime100ns(second);
            VOXA_NoteFrameCompleted(&ctx);
            ASSERT_EQ(ctx.lFrameRate, uint32_t(second));

            k.AdvanceTime100ns(c.gap);
            VOXA_NoteFrameCompleted(&ctx);
            const uint32_t acc = 8 * uint32_t(second) - uint32_t(second) + uint32_t(10 * second);
            EXPECT_EQ(ctx.lFrameRate, c.measured ? acc >> 3 : uint32_t(second));

            // The next interval counts from the picture after the gap.
            k.AdvanceTime100ns(2 * second);
            VOXA_NoteFrameCompleted(&ctx);
            const uint32_t before = c.measured ? acc : 8 * uint32_t(second);
            EXPECT_EQ(ctx.lFrameRate, (before - (before >> 3) + uint32_t(2 * second)) >> 3);
        }
    }
}
