// A capture over a real USB pipe: transfers lost, repeated, cut short or garbled, stray
// picture starts, tiny pictures; two cameras; a stop that overlaps a transfer on another
// processor. Whatever happens, a fault costs only the picture it hit, and every frame
// delivered shows the picture the camera sent for it.
#include <algorithm>
#include <memory>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "sim/capture_score.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr double kMinPsnr = 30.0; // as the end-to-end stream test
constexpr size_t kTransfersPerRead = 64;

using sim::FalseStartLength;
using sim::TransferFault;

// A camera of one frame size whose pictures come from `source` (the scene by default).
struct Camera {
    explicit Camera(int width, int height) {
        sim::CameraDescription description;
        description.sizes = {{static_cast<uint16_t>(width), static_cast<uint16_t>(height)}};
        camera = std::make_unique<sim::VirtualCamera>(description);
        device = std::make_unique<sim::Device>(camera.get());
    }
    ~Camera() {
        if (device) device->CloseStream();
    }

    void OpenAndStart() {
        ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = device->GetStreamInfo();
        ASSERT_FALSE(info.formats.empty());
        const sim::IntersectResult result = device->Intersect(info.formats[0]);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        ASSERT_EQ(device->OpenStream(result.videoFormat()), STATUS_SUCCESS);
        ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
    }

    // Reads until the camera has begun picture `pictures` (all before it are complete).
    void StreamPictures(size_t pictures, sim::CaptureJudge &judge) {
        while (camera->sentPictures().size() <= pictures && !::testing::Test::HasFatalFailure()) {
            judge.Look(device->ReadFrame(kTransfersPerRead));
        }
    }

    std::unique_ptr<sim::VirtualCamera> camera;
    std::unique_ptr<sim::Device> device;
};

class ResyncTest : public VoxaTest {};

// Motion-JPEG pictures of one flat shade each (a dark scene): a few hundred bytes at 160x128.
std::vector<uint8_t> FlatPicture(const sim::FrameSize &size, uint64_t frame) {
    std::vector<uint8_t> rgb(static_cast<size_t>(size.width) * size.height * 3, static_cast<uint8_t>(8 + 9 * frame));
    return sim::StripHuffmanTables(sim::EncodeJpeg(rgb.data(), size.width, size.height));
}

// One fault on picture 2 of six; every other picture is delivered, picture 2 as the table
// says, and no frame shows anything but its own picture.
TEST_F(ResyncTest, EachFaultCostsAtMostThePictureItHit) {
    enum Where { First, Middle, Last };
    struct Case {
        const char *name;
        TransferFault fault;
        Where where;
        FalseStartLength length = {}; // for false starts only
        bool delivered;
        sim::PictureFault pictureFault = sim::PictureFault::None;
        bool flat = false;
    } cases[] = {
        {.name = "lost first transfer", .fault = TransferFault::Lost, .where = First, .delivered = false},
        {.name = "lost middle transfer", .fault = TransferFault::Lost, .where = Middle, .delivered = false},
        {.name = "lost last transfer", .fault = TransferFault::Lost, .where = Last, .delivered = false},
        {.name = "duplicated first transfer", .fault = TransferFault::Duplicated, .where = First, .delivered = true},
        {.name = "duplicated middle transfer", .fault = TransferFault::Duplicated, .where = Middle, .delivered = false},
        {.name = "duplicated last transfer", .fault = TransferFault::Duplicated, .where = Last, .delivered = true},
        {.name = "truncated first transfer", .fault = TransferFault::Truncated, .where = First, .delivered = false},
        {.name = "truncated middle transfer", .fault = TransferFault::Truncated, .where = Middle, .delivered = false},
        {.name = "truncated last transfer", .fault = TransferFault::Truncated, .where = Last, .delivered = false},
        {.name = "corrupt middle transfer", .fault = TransferFault::Corrupt, .where = Middle, .delivered = false},
        {.name = "corrupt last transfer", .fault = TransferFault::Corrupt, .where = Last, .delivered = false},
        {.name = "small false start before the picture",
         .fault = TransferFault::FalseStart,
         .where = First,
         .length = FalseStartLength::Small,
         .delivered = true},
        {.name = "plausible false start before the picture",
         .fault = TransferFault::FalseStart,
         .where = First,
         .length = FalseStartLength::Plausible,
         .delivered = true},
        {.name = "huge false start before the picture",
         .fault = TransferFault::FalseStart,
         .where = First,
         .length = FalseStartLength::Huge,
         .delivered = true},
        {.name = "small false start inside the picture",
         .fault = TransferFault::FalseStart,
         .where = Middle,
         .length = FalseStartLength::Small,
         .delivered = false},
        {.name = "plausible false start inside the picture",
         .fault = TransferFault::FalseStart,
         .where = Middle,
         .length = FalseStartLength::Plausible,
         .delivered = false},
        {.name = "huge false start inside the picture",
         .fault = TransferFault::FalseStart,
         .where = Middle,
         .length = FalseStartLength::Huge,
         .delivered = false},
        {.name = "picture ending on a transfer boundary",
         .fault = TransferFault::None,
         .where = First,
         .delivered = true,
         .pictureFault = sim::PictureFault::EndOnBoundary},
        {.name = "pictures shorter than one transfer",
         .fault = TransferFault::None,
         .where = First,
         .delivered = true,
         .pictureFault = sim::PictureFault::None,
         .flat = true},
        {.name = "picture shorter than one transfer, its only transfer lost",
         .fault = TransferFault::Lost,
         .where = First,
         .delivered = false,
         .pictureFault = sim::PictureFault::None,
         .flat = true},
    };
    const uint64_t target = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NewSimulation(c.name);
        Camera cam(160, 128);
        if (c.flat) cam.camera->pictureSource = FlatPicture;
        // The camera's pictures are the same every run: picture 2's transfers are known.
        const sim::FrameSize size{160, 128};
        const std::vector<uint8_t> jpeg =
            c.flat ? FlatPicture(size, target)
                   : sim::EncodeJpeg(sim::Scene::Render(160, 128, target).data(), 160, 128, cam.camera->jpegQuality);
        const uint32_t transfers = static_cast<uint32_t>((4 + jpeg.size() + ONCE_TRANS_LEN - 1) / ONCE_TRANS_LEN);
        if (c.flat) {
            ASSERT_EQ(transfers, 1u) << jpeg.size() << " bytes";
        } else {
            ASSERT_GE(transfers, 3u);
        }
        const uint32_t at = c.where == First ? 0 : c.where == Last ? transfers - 1 : transfers / 2;
        if (c.fault != TransferFault::None) cam.camera->ScriptTransferFault(target, at, c.fault, c.length);
        for (uint64_t p = 0; p < target; ++p) cam.camera->QueueFault(sim::PictureFault::None);
        cam.camera->QueueFault(c.pictureFault);

        cam.OpenAndStart();
        sim::CaptureJudge judge(*cam.camera, kMinPsnr);
        cam.StreamPictures(6, judge);
        ASSERT_EQ(cam.camera->sentPictures()[target].transfers,
                  c.pictureFault == sim::PictureFault::None ? transfers : cam.camera->sentPictures()[target].transfers);

        const sim::CaptureScore score = judge.Score(cam.device->captureStats().transfers);
        // Garbled bytes can decode into a picture that is whole by every rule: delivered,
        // and no decoder could have known.
        EXPECT_EQ(score.wrong, score.undetectable) << "a frame that is not its picture";
        if (score.undetectable) std::printf("[ note     ] %s: garbled into a whole-looking picture\n", c.name);
        for (size_t p = 0; p < 6; ++p) {
            EXPECT_EQ(judge.Delivered(p), p != target || (c.delivered && !score.undetectable)) << "picture " << p;
        }
        if (c.fault != TransferFault::None) {
            EXPECT_EQ(cam.camera->sentPictures()[target].transferFault, c.fault);
        }
        EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
        EXPECT_EQ(FiredAsserts(), "") << "a fault the driver handles fired an assertion";
    }
}

// The buffer the start sized holds every picture of the frame size: a 640x480 stream, whose
// pictures vary in length, allocates nothing after its first picture (the decoder's
// workspace).
TEST_F(ResyncTest, LargeFrameSizeStreamsWithoutAllocating) {
    Camera cam(640, 480);
    cam.camera->jpegQuality = 90;
    cam.OpenAndStart();
    sim::CaptureJudge judge(*cam.camera, kMinPsnr);
    judge.Look(cam.device->ReadFrame(kTransfersPerRead * 4));
    const size_t allocations = sim::Kernel::Current().Pool().totalAllocations;
    uint32_t shortest = ~0u, longest = 0;
    for (int i = 0; i < 30; ++i) {
        judge.Look(cam.device->ReadFrame(kTransfersPerRead * 4));
        shortest = std::min(shortest, cam.camera->sentPictures().back().jpegLength);
        longest = std::max(longest, cam.camera->sentPictures().back().jpegLength);
    }
    EXPECT_GT(longest, VOXA_INITIAL_FRAME_BUF_SIZE);
    EXPECT_LT(shortest, longest);
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, allocations);
    EXPECT_EQ(judge.Score(0).faithful, 31u);
}

// Camera B stopped without a start, then started and stopped, while camera A streams: A's
// pictures keep their decoder, allocate nothing (not even with the pool refusing everything)
// and arrive intact.
TEST_F(ResyncTest, TwoCamerasOneStoppedAndStartedTheOtherStreamsOn) {
    Camera a(320, 240), b(160, 128);
    a.OpenAndStart();
    ASSERT_EQ(b.device->BringUp(), STATUS_SUCCESS);
    sim::CaptureJudge judge(*a.camera, kMinPsnr);
    for (int i = 0; i < 3; ++i) judge.Look(a.device->ReadFrame(kTransfersPerRead));
    const size_t allocations = sim::Kernel::Current().Pool().totalAllocations;

    const auto &table = *b.device->callbacksEx();
    EXPECT_EQ(table.CamStopCaptureEx(nullptr, b.device->devCtx(), 0), STATUS_SUCCESS); // never started
    for (int i = 0; i < 5; ++i) judge.Look(a.device->ReadFrame(kTransfersPerRead));
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, allocations);
    EXPECT_EQ(table.CamStartCaptureEx(nullptr, b.device->devCtx(), 0), STATUS_SUCCESS);
    EXPECT_EQ(table.CamStopCaptureEx(nullptr, b.device->devCtx(), 0), STATUS_SUCCESS);
    EXPECT_EQ(table.CamStopCaptureEx(nullptr, b.device->devCtx(), 0), STATUS_SUCCESS);
    const size_t afterB = sim::Kernel::Current().Pool().totalAllocations;
    sim::Kernel::Current().FailAllAllocations(true);
    for (int i = 0; i < 20; ++i) judge.Look(a.device->ReadFrame(kTransfersPerRead));
    sim::Kernel::Current().FailAllAllocations(false);

    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, afterB) << "camera A's pictures allocated";
    EXPECT_EQ(sim::Kernel::Current().Pool().failedAllocations, 0u);
    const sim::CaptureScore score = judge.Score(a.device->captureStats().transfers);
    EXPECT_EQ(score.faithful, 28u);
    EXPECT_EQ(score.wrong, 0u);
}

// The class extension stops and restarts the capture while its read completion hands
// transfers over on another processor: nothing freed is touched (the sanitizer build would
// say), the pool is clean afterwards, and pictures keep coming between the restarts.
TEST_F(ResyncTest, StopOverlappingATransferOnAnotherProcessor) {
    sim::Kernel::Current().SetKeepDbgLines(false);
    Camera cam(160, 128);
    cam.OpenAndStart();
    // The camera's transfers of a few pictures, handed over round and round.
    std::vector<std::vector<uint8_t>> transfers;
    std::vector<uint8_t> raw(ONCE_TRANS_LEN);
    while (cam.camera->sentPictures().size() < 4) {
        const uint32_t n = cam.camera->ReadTransfer(raw.data(), ONCE_TRANS_LEN);
        transfers.emplace_back(raw.begin(), raw.begin() + n);
    }
    transfers.pop_back(); // the first of the fourth picture
    const size_t frames = cam.device->OverlapStopsWithTransfers(transfers, 200);
    EXPECT_GE(frames, 100u) << "pictures between the restarts";
    EXPECT_EQ(cam.device->ctx<DEV_CTX>()->pFrameBuf, nullptr);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 1u) << "only the interface copy";
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
}

// A long seeded run with every kind of fault at random, 1 % of the transfers in all: no frame
// delivered shows anything but its picture, every picture no fault touched is delivered, the
// pool holds what it held after the first picture, the class extension's marker judged every
// call sound (a verifier finding otherwise), and in this checked build no assertion fired: a
// checked system would have stopped in the debugger on each.
TEST_F(ResyncTest, SeededFaultRunLosesOnlyTouchedPictures) {
    static_assert(DBG, "the host builds are checked: assertions are compiled in and recorded");
    constexpr size_t kTransfers = 100000;
    // A trace of 100,000 transfers is no use here, and formatting it would be most of the run.
    const ULONG level = DebugLevel;
    DebugLevel = 0;
    // A small frame size at the highest quality: pictures of three transfers, as at 160x128,
    // for a fraction of the decoding. Made once: the run is the driver's, not the encoder's.
    constexpr int kWidth = 64, kHeight = 48;
    Camera cam(kWidth, kHeight);
    auto pictures = std::make_shared<std::vector<std::vector<uint8_t>>>();
    for (uint64_t i = 0; i < 16; ++i) {
        pictures->push_back(sim::EncodeJpeg(sim::Scene::Render(kWidth, kHeight, i).data(), kWidth, kHeight, 100));
        ASSERT_GT(pictures->back().size(), 2u * ONCE_TRANS_LEN);
    }
    cam.camera->pictureSource = [pictures](const sim::FrameSize &, uint64_t frame) {
        return (*pictures)[frame % pictures->size()];
    };
    sim::TransferFaultRates rates;
    rates.lost = rates.duplicated = rates.truncated = rates.corrupt = rates.falseStart = 0.002;
    rates.seed = 20261218;
    cam.camera->SetTransferFaults(rates);
    cam.OpenAndStart();
    sim::CaptureJudge judge(*cam.camera, kMinPsnr);
    judge.Look(cam.device->ReadFrame(kTransfersPerRead));
    const sim::PoolStats before = sim::Kernel::Current().Pool();
    while (cam.device->captureStats().transfers < kTransfers && !HasFatalFailure())
        judge.Look(cam.device->ReadFrame(kTransfersPerRead));
    const sim::PoolStats after = sim::Kernel::Current().Pool();
    DebugLevel = level;

    const sim::CaptureScore score = judge.Score(cam.device->captureStats().transfers);
    EXPECT_EQ(score.wrong, score.undetectable) << "frames delivered that are not their picture";
    EXPECT_EQ(score.untouchedLost, 0u) << "pictures no fault touched, not delivered";
    EXPECT_EQ(after.totalAllocations, before.totalAllocations);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    EXPECT_EQ(FiredAsserts(), "") << "assertions in a checked build";
    std::string dropped;
    for (const auto &d : score.dropped) dropped += " " + d.first + " " + std::to_string(d.second) + ",";
    std::printf("[ figures  ] %zu transfers, %zu pictures: %zu delivered (%zu touched by a fault), %zu wrong "
                "(%zu garbled past any decoder), %zu untouched lost; dropped by cause:%s worst PSNR %.1f dB; "
                "allocations after the first picture %zu\n",
                score.transfers, score.pictures, score.delivered, score.touchedDelivered, score.wrong,
                score.undetectable, score.untouchedLost, dropped.c_str(), score.worstPsnr,
                after.totalAllocations - before.totalAllocations);
}

} // namespace
