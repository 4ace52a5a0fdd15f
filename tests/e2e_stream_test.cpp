// End to end in the simulation: a virtual camera brought up through the real driver, its
// stream negotiated and opened as the stream class does it, and its pictures streamed by the
// class extension through the driver's frame assembly and the real decoder.
#include <cmath>
#include <memory>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr double kMinPsnr = 30.0;
// A picture of either size takes a handful of transfers; a few spoiled ones around it less
// than a hundred.
constexpr size_t kTransfersPerRead = 128;

bool HasMarker(const std::vector<uint8_t> &jpeg, uint8_t marker) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
    return false;
}

class StreamTest : public VoxaTest {
protected:
    void SetUp() override {
        VoxaTest::SetUp();
        sim::Kernel::Current().SetTime100ns(0);
        device = std::make_unique<sim::Device>(&camera);
    }
    // The device goes before the verdict, so that its SRBs are counted in it.
    void TearDown() override {
        if (device) device->CloseStream();
        device.reset();
        VoxaTest::TearDown();
    }

    DEV_CTX *ctx() { return device->ctx<DEV_CTX>(); }

    // Brings the camera up and opens its stream with the size the intersection answers for
    // the published range of that size; then the class extension starts capturing.
    void OpenAndStart(int width, int height) {
        ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
        KS_DATAFORMAT_VIDEOINFOHEADER format = Negotiate(width, height);
        ASSERT_EQ(device->OpenStream(format), STATUS_SUCCESS);
        ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
        ASSERT_TRUE(camera.streaming());
        ASSERT_EQ(device->captureStats().rawFrameLength, 1024u);
    }

    KS_DATAFORMAT_VIDEOINFOHEADER Negotiate(int width, int height) {
        const sim::StreamInfoView info = device->GetStreamInfo();
        EXPECT_EQ(info.status, STATUS_SUCCESS);
        for (const KS_DATARANGE_VIDEO &range : info.formats) {
            if (range.VideoInfoHeader.bmiHeader.biWidth != width || range.VideoInfoHeader.bmiHeader.biHeight != height)
                continue;
            const sim::IntersectResult result = device->Intersect(range);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            return result.videoFormat();
        }
        ADD_FAILURE() << "no published range of " << width << "x" << height;
        return {};
    }

    // Reads one frame and checks it against the scene picture the camera encoded last.
    double ReadAndCompare(int width, int height) {
        const sim::CaptureFrame frame = device->ReadFrame(kTransfersPerRead);
        EXPECT_TRUE(frame.delivered);
        EXPECT_EQ(frame.srbStatus, STATUS_SUCCESS);
        EXPECT_EQ(frame.bytes, static_cast<ULONG>(((width * 3 + 3) & ~3) * height)); // rows padded to 4 bytes
        EXPECT_EQ(frame.width, width);
        EXPECT_EQ(frame.height, height);
        if (!frame.delivered || camera.sentPictures().empty()) return 0;
        const sim::SentPicture &sent = camera.sentPictures().back();
        EXPECT_EQ(sent.size.width, width);
        EXPECT_EQ(sent.size.height, height);
        const std::vector<uint8_t> scene = sim::Scene::Render(width, height, sent.sceneFrame);
        return sim::PsnrAgainstRgb(scene.data(), frame.data.data(), width, height);
    }

    // The frame interval an application reads through the video-control property.
    LONGLONG ActualFrameRate() {
        KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S request{};
        request.Property.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
        request.Property.Id = KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S reply{};
        const sim::PropertyAnswer a = device->DeviceProperty(&request, sizeof request, &reply, sizeof reply);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.bytes, sizeof reply);
        EXPECT_EQ(reply.CurrentMaxAvailableFrameRate, reply.CurrentActualFrameRate);
        return reply.CurrentActualFrameRate;
    }

    std::vector<std::vector<int>> RequestsAfterInitialisation() {
        std::vector<std::vector<int>> out;
        for (const sim::VendorRequest &r : camera.requests()) {
            if (r.toHost) continue; // the parameter-block read
            out.push_back({r.request, r.value, r.data.size() == 2 ? r.data[1] : -1});
        }
        return out;
    }

    sim::VirtualCamera camera;
    std::unique_ptr<sim::Device> device;
};

TEST_F(StreamTest, HundredFramesThroughTheDecoderThenAFormatChangeMidStream) {
    OpenAndStart(320, 240);
    EXPECT_EQ(camera.frameSizeIndex(), 0);

    double worstLarge = INFINITY;
    size_t allocationsAfterFirst = 0;
    for (int i = 0; i < 100 && !HasFailure(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        worstLarge = std::min(worstLarge, ReadAndCompare(320, 240));
        if (i == 0) allocationsAfterFirst = sim::Kernel::Current().Pool().totalAllocations;
    }
    EXPECT_GT(worstLarge, kMinPsnr);
    // Once streaming, no frame costs a pool allocation (buffer and decoder memory reused).
    const size_t steadyAllocations = sim::Kernel::Current().Pool().totalAllocations - allocationsAfterFirst;
    EXPECT_EQ(steadyAllocations, 0u);
    EXPECT_EQ(device->captureStats().frames, 100u);
    EXPECT_EQ(camera.sentPictures().size(), 100u);
    // The camera makes a picture every 666666 x 100 ns; the driver measured just that.
    EXPECT_EQ(ctx()->lFrameRate, 666666u);
    EXPECT_EQ(ActualFrameRate(), 666666);

    ASSERT_EQ(device->SetDataFormat(Negotiate(160, 128)), STATUS_SUCCESS);
    EXPECT_EQ(device->setVideoFormatCalls, 1);
    EXPECT_EQ(ctx()->lWidth, 160);
    EXPECT_EQ(ctx()->lHeight, 128);
    EXPECT_EQ(camera.frameSizeIndex(), 1);
    double worstSmall = INFINITY;
    for (int i = 0; i < 20 && !HasFailure(); ++i) {
        SCOPED_TRACE("small frame " + std::to_string(i));
        worstSmall = std::min(worstSmall, ReadAndCompare(160, 128));
    }
    EXPECT_GT(worstSmall, kMinPsnr);

    EXPECT_EQ(device->CloseStream(), STATUS_SUCCESS);
    EXPECT_FALSE(camera.streaming());
    EXPECT_EQ(ctx()->pFrameBuf, nullptr);
    EXPECT_EQ(RequestsAfterInitialisation(),
              (std::vector<std::vector<int>>{
                  {0x01, 5, 0}, {0x00, 6, 1}, {0x00, 6, 0}, {0x01, 5, 1}, {0x00, 6, 1}, {0x00, 6, 0}}));
    // What stays is the interface copy, until the device goes.
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 1u);
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    std::printf("[ figures  ] worst PSNR: 320x240 %.1f dB (100 frames), 160x128 %.1f dB (20 frames); pool "
                "allocations in 99 frames after the first: %zu\n",
                worstLarge, worstSmall, steadyAllocations);
}

// A camera size whose rows need padding is offered, intersected, opened and streamed like
// any other: every byte count of it is the padded one.
TEST_F(StreamTest, WidthOf322StreamsWithPaddedRows) {
    sim::CameraDescription d;
    d.sizes = {{322, 240}};
    camera.SetDescription(d);
    OpenAndStart(322, 240);
    const auto &format = *reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER *>(device->openFormat().data());
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 232320u); // 968-byte rows
    EXPECT_EQ(format.DataFormat.SampleSize, 232320u);
    for (int i = 0; i < 5 && !HasFailure(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_GT(ReadAndCompare(322, 240), kMinPsnr);
    }
}

// A format change the class extension refuses fails with the status it set on the request
// (STATUS_UNSUCCESSFUL should it have left a success there), and the frames keep coming at
// the size the application last agreed.
TEST_F(StreamTest, RefusedFormatChangeFailsAndTheStreamKeepsItsSize) {
    OpenAndStart(320, 240);
    device->setVideoFormatResult = FALSE;
    const struct {
        NTSTATUS set, expected;
    } cases[] = {{static_cast<NTSTATUS>(0xC0000010L), static_cast<NTSTATUS>(0xC0000010L)},
                 {static_cast<NTSTATUS>(0xC000009AL), static_cast<NTSTATUS>(0xC000009AL)},
                 {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        device->setVideoFormatFailStatus = c.set;
        const int calls = device->setVideoFormatCalls;
        EXPECT_EQ(device->SetDataFormat(Negotiate(160, 128)), c.expected);
        EXPECT_EQ(device->setVideoFormatCalls, calls + 1);
        EXPECT_EQ(ctx()->lWidth, 320);
        EXPECT_EQ(ctx()->lHeight, 240);
        EXPECT_GT(ReadAndCompare(320, 240), kMinPsnr);
    }
}

// Each kind of misbehaviour spoils at most its own picture; the stream goes on with the next.
TEST_F(StreamTest, MisbehavingCameraLosesOnlyTheSpoiledPicture) {
    using F = sim::PictureFault;
    struct Case {
        F fault;
        bool delivered; // the spoiled picture itself reaches the application
        bool faithful;  // and shows the scene
    } cases[] = {
        {.fault = F::BadMarker, .delivered = false, .faithful = false},
        {.fault = F::ShortFirstChunk, .delivered = false, .faithful = false},
        {.fault = F::ZeroLength, .delivered = false, .faithful = false},
        {.fault = F::HugeLength, .delivered = false, .faithful = false},
        {.fault = F::EmptyTransfers, .delivered = true, .faithful = true},
        {.fault = F::TruncatedJpeg, .delivered = false, .faithful = false},
        {.fault = F::CorruptJpeg, .delivered = false, .faithful = false},
        {.fault = F::EndOnBoundary, .delivered = true, .faithful = true},
        {.fault = F::TrailingBytes, .delivered = true, .faithful = true},
        {.fault = F::NoHuffmanTables, .delivered = true, .faithful = true},
        {.fault = F::RestartMarkers, .delivered = true, .faithful = true},
        {.fault = F::FillZeros, .delivered = true, .faithful = true},
        {.fault = F::FillOnes, .delivered = true, .faithful = true},
    };
    OpenAndStart(320, 240);
    ReadAndCompare(320, 240);
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        camera.QueueFault(c.fault);
        const sim::CaptureFrame frame = device->ReadFrame(kTransfersPerRead);
        ASSERT_TRUE(frame.delivered);
        const size_t spoiled = camera.sentPictures().size() - (c.delivered ? 1 : 2);
        EXPECT_EQ(camera.sentPictures()[spoiled].fault, c.fault);
        const sim::SentPicture &shown = camera.sentPictures().back();
        EXPECT_EQ(shown.fault, c.delivered ? c.fault : F::None);
        const std::vector<uint8_t> scene = sim::Scene::Render(320, 240, shown.sceneFrame);
        const double psnr = sim::PsnrAgainstRgb(scene.data(), frame.data.data(), 320, 240);
        if (c.faithful || !c.delivered) {
            EXPECT_GT(psnr, kMinPsnr);
        }
        if (c.fault == F::EndOnBoundary || c.fault == F::FillZeros || c.fault == F::FillOnes) {
            EXPECT_EQ((shown.jpegLength + 4) % 1024, 0u);
        }
        if (c.fault == F::NoHuffmanTables) {
            EXPECT_FALSE(HasMarker(camera.lastJpeg(), 0xC4));
        }
        if (c.fault == F::RestartMarkers) {
            EXPECT_TRUE(HasMarker(camera.lastJpeg(), 0xDD));
            EXPECT_TRUE(HasMarker(camera.lastJpeg(), 0xD0));
        }
        EXPECT_GT(ReadAndCompare(320, 240), kMinPsnr) << "the picture after it";
    }
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    EXPECT_EQ(FiredAsserts(), "") << "a camera's misbehaviour is handled, not an invariant broken";
}

// A camera slower than the published 15 frames a second: applications see its own pace.
TEST_F(StreamTest, ActualFrameRateIsTheIntervalTheCameraDelivers) {
    camera.frameInterval100ns = 2000000;
    OpenAndStart(160, 128);
    for (int i = 0; i < 10 && !HasFailure(); ++i) ReadAndCompare(160, 128);
    EXPECT_EQ(ActualFrameRate(), 2000000);

    // The next capture measures its own pace: the published interval until two of its
    // pictures are timed.
    ASSERT_EQ(device->StopCapture(), STATUS_SUCCESS);
    camera.frameInterval100ns = 500000;
    ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
    ReadAndCompare(160, 128);
    EXPECT_EQ(ActualFrameRate(), 666666);
    ReadAndCompare(160, 128);
    EXPECT_EQ(ActualFrameRate(), 500000);
}

// The stream class's data requests stay with the class extension and each completes once;
// with the camera silent a read ends cancelled rather than hanging.
TEST_F(StreamTest, ReadsWithoutPicturesEndCancelledAndEverySrbCompletesOnce) {
    OpenAndStart(160, 128);
    ASSERT_TRUE(device->ReadFrame().delivered);
    ASSERT_EQ(device->StopCapture(), STATUS_SUCCESS);
    ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
    // Streaming off on the camera's side only: the class extension still reads.
    uint32_t length = 2;
    uint8_t off[2] = {0, 0};
    camera.HandleVendorRequest(0x00, 6, 0, off, &length, false, false);
    const sim::CaptureFrame frame = device->ReadFrame(50);
    EXPECT_FALSE(frame.delivered);
    EXPECT_EQ(frame.srbStatus, static_cast<NTSTATUS>(0xC0000120));
    EXPECT_EQ(frame.transfers, 50u);
    EXPECT_EQ(device->CloseStream(), STATUS_SUCCESS);
    device.reset();
    EXPECT_TRUE(simulation().classExtension().SrbProblems().empty());
}

} // namespace
