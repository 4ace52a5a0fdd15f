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
