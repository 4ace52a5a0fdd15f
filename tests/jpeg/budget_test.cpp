// Bounded work and pool for every input: the hostile pictures of worst_cases.h decoded into a
// 320x240 capture buffer, each with the work it is counted (never timed here: voxajpeg_worst
// and voxajpeg_time do that), and the pool one decode and all decodes together may take.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "header_agrees.h"
#include "decoder_fixture.h"
#include "jpeg_util.h"
#include "sim/kernel.h"
#include "worst_cases.h"

namespace {

using Bytes = std::vector<uint8_t>;

class JpegBudget : public DecoderTest {
protected:
    static vj::Result Decode(const Bytes &jpeg, int w = 320, int h = 240) {
        std::vector<uint8_t> dib(jt::Stride(w) * h);
        return vj::Convert(jpeg.data(), (uint32_t)jpeg.size(), dib.data(), (uint32_t)dib.size(), w, h);
    }
};

// The budget of a picture of n bytes.
uint64_t Budget(size_t n) { return std::min<uint64_t>(vj::kMaxWork, vj::kWorkFloor + (uint64_t)vj::kWorkPerByte * n); }

// Past its budget a picture stops at the end of a row of MCUs: at most a row of the widest
// frame's largest MCUs, each block decoded from 63 coefficients of made-up zero bits, more.
constexpr uint64_t kRowOvershoot = 512ull * vj::kMaxMcuBlocks * (vj::kWorkBlock + 64 * 11 / 2);

TEST_F(JpegBudget, WorstCasesCostWhatTheirBytesBuy) {
    struct Expect {
        vj::Outcome outcome;
        vj::Reason why;
        uint64_t most;      // work it may cost at most; 0: its budget
        bool stops = false; // its bytes would buy more: decoding stops at the budget
    };
    const uint64_t segment = vj::kWorkSegment, fill = vj::kWorkFill;
    // 4096x4096 at 4x2,1x1,1x1: 32768 intervals of ten blocks, all there; grey: 262144
    // intervals of one block, the markers of those that fit in 128.5 KB
    const uint64_t intervals10 = 32768, markersGrey = jt::kStreamLimit320 / 2, blocksGrey = 512 * 512;
    const std::map<std::string, Expect> expect = {
        {"restarts-48-blocks", {vj::RES_BAD, vj::WHY_MCU_SIZE, 64}},
        // intervals without data are filled, not decoded
        {"restarts-10-blocks", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, intervals10 * (segment + 10 * fill) + 64}},
        {"restarts-grey-128k", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, markersGrey * segment + blocksGrey * fill + 64}},
        {"restarts-10-blocks-1-byte", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, 0}},
        {"restarts-grey-1-byte-128k", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, 0}},
        {"restarts-grey-1-byte-4m", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, 0, true}},
        {"restarts-444-1-byte-4m", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, 0, true}},
        // tables are copied at their segments and built once, when the scan needs them
        {"dht-flood-128k", {vj::RES_OK, vj::WHY_NONE, jt::kStreamLimit320 / 22 * segment + 2 * vj::kWorkTable + 64}},
        {"dht-flood-4m", {vj::RES_OK, vj::WHY_NONE, jt::kFourMiB / 22 * segment + 2 * vj::kWorkTable + 64}},
        // coefficients for 2048x2048 are far more than a 320x240 output needs
        {"progressive-empty-intervals-2048", {vj::RES_UNSUPPORTED, vj::WHY_COEF_MEMORY, 64}},
        {"ac-flood-2048", {vj::RES_UNSUPPORTED, vj::WHY_COEF_MEMORY, 64}},
        {"progressive-empty-intervals-720-4m", {vj::RES_DAMAGED, vj::WHY_DATA_ENDED, 0}},
        // the last scan is cut where the file ends: its blocks run into the padding
        {"ac-flood-720", {vj::RES_DAMAGED, vj::WHY_BAD_CODE, 0}},
        {"ac-flood-720-128k", {vj::RES_DAMAGED, vj::WHY_BAD_CODE, 0}},
        // refinements of bits refined already: damaged, and decoded up to the budget
        {"refine-walk-720-128k", {vj::RES_DAMAGED, vj::WHY_PROGRESSION, 0, true}},
        {"refine-walk-720-4m", {vj::RES_DAMAGED, vj::WHY_PROGRESSION, 0, true}},
        // valid pictures, the densest in blocks a byte can be: whole
        {"flat-4096-420", {vj::RES_OK, vj::WHY_NONE, 0}},
        {"flat-4096-444", {vj::RES_OK, vj::WHY_NONE, 0}},
    };
    for (const jt::WorstCase &c : jt::WorstCases()) {
        auto e = expect.find(c.name);
        ASSERT_NE(e, expect.end()) << c.name << ": no expectation";
        vj::Result r = Decode(c.jpeg);
        printf("  %-36s %8zu bytes  work %9u of %9llu  %s\n", c.name.c_str(), c.jpeg.size(), r.work,
               (unsigned long long)Budget(c.jpeg.size()), vj::ReasonText(r.why));
        EXPECT_EQ(r.outcome, e->second.outcome) << c.name;
        EXPECT_EQ(r.why, e->second.why) << c.name << ": " << vj::ReasonText(r.why);
        EXPECT_TRUE(jt::HeaderAgrees(c.jpeg, 320, 240, r)) << c.name;
        const uint64_t most = e->second.most ? e->second.most : Budget(c.jpeg.size()) + kRowOvershoot;
        EXPECT_LE(r.work, most) << c.name;
        if (e->second.stops) {
            EXPECT_GE(r.work, Budget(c.jpeg.size())) << c.name;
        }
    }
}

// The work counted is the work done: every restart marker read and every block filled
// counts, so that a flood of them reaches the budget as surely as decoding does.
TEST_F(JpegBudget, WorkCountsEveryRestartMarkerAndFilledBlock) {
    const uint64_t segment = vj::kWorkSegment, fill = vj::kWorkFill;
    const uint64_t intervals10 = 32768, markersGrey = jt::kStreamLimit320 / 2, blocksGrey = 512 * 512;
    const std::map<std::string, uint64_t> least = {
        // a marker before every interval but the first
        {"restarts-10-blocks", (intervals10 - 1) * segment + intervals10 * 10 * fill},
        // the file's first bytes are its header, not markers
        {"restarts-grey-128k", (markersGrey - 64) * segment + blocksGrey * fill},
        {"restarts-10-blocks-1-byte", intervals10 * 10 * fill}, // every block filled
    };
    size_t seen = 0;
    for (const jt::WorstCase &c : jt::WorstCases()) {
        auto e = least.find(c.name);
        if (e == least.end()) continue;
        seen++;
        EXPECT_GE(Decode(c.jpeg).work, e->second) << c.name;
    }
    EXPECT_EQ(seen, least.size());
}

// A picture is not decoded past its budget: what the budget leaves out is filled; the
// standard progressive script at the largest coefficient memory stays whole. (Refining the
// same bits again and again breaks the progression, which is damage by itself.)
TEST_F(JpegBudget, ManyScansStopAtTheBudget) {
    const int out = 1024; // 2048x2048 grey's coefficients: 8 MiB, what a 1024x1024 output allows
    std::vector<uint8_t> dib(jt::Stride(out) * out);
    struct {
        const char *what;
        Bytes jpeg;
        vj::Reason why;
        bool stops;
    } cases[] = {
        {.what = "standard progressive script",
         .jpeg = jt::Encode(jt::Scene(2048, 2048), jt::SGRAY, 75, true),
         .why = vj::WHY_NONE,
         .stops = false},
        {.what = "5 end-of-band refinements",
         .jpeg = jt::EobRunProgressive(2048, 5),
         .why = vj::WHY_PROGRESSION,
         .stops = false},
        {.what = "250 end-of-band refinements",
         .jpeg = jt::EobRunProgressive(2048, 250),
         .why = vj::WHY_PROGRESSION,
         .stops = true},
        {.what = "5 DC refinements",
         .jpeg = jt::DcRefineProgressive(2048, 5),
         .why = vj::WHY_PROGRESSION,
         .stops = false},
        {.what = "250 DC refinements",
         .jpeg = jt::DcRefineProgressive(2048, 250),
         .why = vj::WHY_PROGRESSION,
         .stops = true},
    };
    for (auto &c : cases) {
        vj::Result r = vj::Convert(c.jpeg.data(), (uint32_t)c.jpeg.size(), dib.data(), (uint32_t)dib.size(), out, out);
        EXPECT_EQ(r.why, c.why) << c.what << ": " << vj::ReasonText(r.why);
        EXPECT_LE(r.work, Budget(c.jpeg.size()) + kRowOvershoot) << c.what;
        if (c.stops) {
            EXPECT_GE(r.work + 2 * 65536 * vj::kWorkBlock, Budget(c.jpeg.size())) << c.what << ": a scan not begun";
        } else {
            EXPECT_LT(r.work, Budget(c.jpeg.size())) << c.what;
        }
    }
}

// One decode's pool follows its output: coefficients of a picture larger than the output
// shows are refused before any allocation; the same picture into an output of its size is
// decoded.
TEST_F(JpegBudget, CoefficientMemoryFollowsTheOutput) {
    const Bytes p640 = jt::Encode(jt::Scene(640, 480), jt::S420, 75, true);
    const Bytes p1024 = jt::Encode(jt::Scene(1024, 1024), jt::S444, 75, true);
    struct {
        const char *what;
        const Bytes &jpeg;
        int w, h;
        vj::Reason why;
    } cases[] = {
        {.what = "640x480 4:2:0 into 320x240 (under the floor)", .jpeg = p640, .w = 320, .h = 240, .why = vj::WHY_NONE},
        {.what = "1024x1024 4:4:4 into 1024x1024", .jpeg = p1024, .w = 1024, .h = 1024, .why = vj::WHY_NONE},
        {.what = "1024x1024 4:4:4 into 320x240", .jpeg = p1024, .w = 320, .h = 240, .why = vj::WHY_COEF_MEMORY},
        {.what = "1024x1024 4:4:4 into 360x360", .jpeg = p1024, .w = 360, .h = 360, .why = vj::WHY_COEF_MEMORY},
    };
    for (auto &c : cases) {
        size_t before = sim::Kernel::Current().Pool().totalAllocations;
        EXPECT_EQ(Decode(c.jpeg, c.w, c.h).why, c.why) << c.what;
        if (c.why != vj::WHY_NONE) {
            EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, before) << c.what;
        }
    }
    // 1024x1024 4:4:4: 6 MiB of coefficients; 4 bytes of them for each byte of 1024x1024 DIB
    EXPECT_LE(vj::kCoefPerOutput * (size_t)jt::Stride(1024) * 1024, 16u << 20);
}

// Decodes running together take no more pool of their own than kMaxSharedPool: one that
// would go past it is turned away (filled grey, no memory), and decodes once it is back.
TEST_F(JpegBudget, ConcurrentDecodesShareABoundedPool) {
    const Bytes big = jt::Encode(jt::Scene(1024, 1024), jt::S444, 50, true); // 6 MiB of coefficients
    const int w = 1024, h = 1024;
    ASSERT_TRUE(vj::TakeSharedPool(vj::kMaxCoefBytes));
    ASSERT_TRUE(vj::TakeSharedPool(vj::kMaxCoefBytes)); // two of the largest decodes run
    size_t before = sim::Kernel::Current().Pool().totalAllocations;
    vj::Result r = Decode(big, w, h);
    EXPECT_EQ(r.outcome, vj::RES_NOMEM);
    EXPECT_EQ(r.why, vj::WHY_POOL_SHARE);
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, before) << "turned away before allocating";
    vj::ReturnSharedPool(vj::kMaxCoefBytes);
    EXPECT_EQ(Decode(big, w, h).outcome, vj::RES_OK);
    vj::ReturnSharedPool(vj::kMaxCoefBytes);
    // every slot at once: each decode is whole or turned away, and the share comes back
    std::atomic<int> whole{0}, turnedAway{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < vj::kSlots; t++)
        threads.emplace_back([&] {
            vj::Result x = Decode(big, w, h);
            if (x.outcome == vj::RES_OK)
                whole++;
            else if (x.why == vj::WHY_POOL_SHARE)
                turnedAway++;
            else
                wrong++;
        });
    for (auto &t : threads) t.join();
    printf("  %d slots at once: %d whole, %d turned away\n", vj::kSlots, whole.load(), turnedAway.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(whole.load(), 0);
    EXPECT_TRUE(vj::TakeSharedPool(vj::kMaxSharedPool)) << "every decode gave its share back";
    vj::ReturnSharedPool(vj::kMaxSharedPool);
}

} // namespace
