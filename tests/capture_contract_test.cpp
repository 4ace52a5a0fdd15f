// The capture path held to the class extension's documented contract: the capture buffer's
// marker, the new-frame call before each read, the bulk data pipe, refused settings, and
// pictures as cameras send them (fill bytes, another of the camera's sizes). Every test goes
// through the registered tables only, so that it runs on the host build and on the loaded
// images of both toolchains alike.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/voxajpeg.h"
#include "sim/camera.h"
#include "sim/capture_score.h"
#include "sim/image_stack.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

// What the class extension stores in the capture buffer's first bytes before each call.
constexpr uint8_t kMarker[] = {0xEF, 0xBE, 0xAD, 0xDE};
constexpr uint8_t kUnwritten = 0x5A;
constexpr ULONG kTransfer = 1024;
constexpr ULONG kNotSet = 0x12345678;

struct CallResult {
    NTSTATUS status;
    ULONG returned;
};

// The 4-byte big-endian length, then the JPEG: the bytes of one picture on the data pipe.
std::vector<uint8_t> Wire(const std::vector<uint8_t> &jpeg, uint32_t announced) {
    std::vector<uint8_t> wire = {static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                                 static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
    wire.insert(wire.end(), jpeg.begin(), jpeg.end());
    return wire;
}

std::vector<std::vector<uint8_t>> Transfers(const std::vector<uint8_t> &wire) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < wire.size(); at += kTransfer)
        out.emplace_back(wire.begin() + at, wire.begin() + std::min<size_t>(wire.size(), at + kTransfer));
    return out;
}

bool MarkerInPlace(const std::vector<uint8_t> &capture) { return std::memcmp(capture.data(), kMarker, 4) == 0; }

class CaptureContractTest : public VoxaTest {
protected:
    void TearDown() override {
        if (device) device->CloseStream();
        device.reset();
        camera.reset();
        VoxaTest::TearDown();
    }

    // A camera brought up and streaming at the published size width x height.
    void Open(const sim::CameraDescription &description, int width, int height) {
        camera = std::make_unique<sim::VirtualCamera>(description);
        device = std::make_unique<sim::Device>(camera.get());
        ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = device->GetStreamInfo();
        for (const KS_DATARANGE_VIDEO &range : info.formats) {
            const KS_BITMAPINFOHEADER &bmi = range.VideoInfoHeader.bmiHeader;
            if (bmi.biWidth != width || bmi.biHeight != height) continue;
            const sim::IntersectResult result = device->Intersect(range);
            ASSERT_EQ(result.status, STATUS_SUCCESS);
            ASSERT_EQ(device->OpenStream(result.videoFormat()), STATUS_SUCCESS);
            ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
            capture.assign(static_cast<size_t>((width * 3 + 3) & ~3) * height, kUnwritten);
            return;
        }
        FAIL() << "no published range of " << width << "x" << height;
    }

    // One raw transfer handed over as the class extension's read completion does it: the
    // marker stored first, at DISPATCH_LEVEL, through the registered table.
    CallResult Feed(const std::vector<uint8_t> &transfer) {
        std::memcpy(capture.data(), kMarker, sizeof kMarker);
        std::vector<uint8_t> raw(kTransfer);
        std::copy(transfer.begin(), transfer.end(), raw.begin());
        CallResult r{STATUS_PENDING, kNotSet};
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        r.status = sim::CallImage(device->callbacksEx()->CamProcessRawVideoFrameEx, device->physicalDeviceObject(),
                                  device->devCtx(), nullptr, static_cast<PVOID>(capture.data()),
                                  static_cast<ULONG>(capture.size()), static_cast<PVOID>(raw.data()), kTransfer, 1,
                                  &r.returned, static_cast<ULONG>(transfer.size()), 0);
        return r;
    }

    // Feeds one picture; every call but the last must report no frame with the marker as
    // found. Returns the last call's result.
    CallResult FeedPicture(const std::vector<uint8_t> &wire) {
        const auto transfers = Transfers(wire);
        CallResult r{STATUS_PENDING, kNotSet};
        for (size_t i = 0; i < transfers.size(); ++i) {
            r = Feed(transfers[i]);
            if (i + 1 < transfers.size()) {
                EXPECT_NE(r.status, STATUS_SUCCESS) << "transfer " << i;
                EXPECT_TRUE(MarkerInPlace(capture)) << "transfer " << i;
            }
        }
        return r;
    }

    // The picture as the decoder the driver uses turns it into a capture buffer of ours.
    std::vector<uint8_t> Decoded(std::vector<uint8_t> jpeg, int width, int height) {
        std::vector<uint8_t> out(capture.size(), 0);
        EXPECT_EQ(ConvertJpeg2RGB(jpeg.data(), static_cast<ULONG>(jpeg.size()), out.data(),
                                  static_cast<ULONG>(out.size()), width, height),
                  STATUS_SUCCESS);
        return out;
    }

    std::unique_ptr<sim::VirtualCamera> camera;
    std::unique_ptr<sim::Device> device;
    std::vector<uint8_t> capture;
};

std::vector<uint8_t> ScenePicture(int width, int height, uint64_t frame, int quality = 75) {
    return sim::EncodeJpeg(sim::Scene::Render(width, height, frame).data(), width, height, quality);
}

// Whatever made a picture fail, "no frame" leaves the capture buffer's first four bytes as
// the class extension stored them, and a byte count of 0, also where the decoder had already
// written the buffer; a frame changes them.
TEST_F(CaptureContractTest, NoFrameLeavesTheMarkerAsFound) {
    Open(sim::CameraDescription{}, 160, 128);
    const std::vector<uint8_t> good = ScenePicture(160, 128, 1);
    // The entropy data cut in half, the end-of-image marker after it: decoded as far as it goes.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
    cut.insert(cut.end(), {0xFF, 0xD9});
    // A lossless frame header: refused by the decoder, which fills the buffer grey.
    std::vector<uint8_t> lossless = good;
    for (size_t i = 0; i + 1 < lossless.size(); ++i) {
        if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
            lossless[i + 1] = 0xC3;
            break;
        }
    }
    std::vector<uint8_t> noEnd = good;
    noEnd[noEnd.size() - 1] = 0x11;
    const struct Case {
        const char *name;
        const std::vector<uint8_t> &jpeg;
        bool frame;
        bool decoderWrote;
    } cases[] = {
        {.name = "whole picture", .jpeg = good, .frame = true, .decoderWrote = true},
        {.name = "entropy data cut short", .jpeg = cut, .frame = false, .decoderWrote = true},
        {.name = "frame type the decoder refuses", .jpeg = lossless, .frame = false, .decoderWrote = true},
        {.name = "no end-of-image marker at the announced end", .jpeg = noEnd, .frame = false, .decoderWrote = false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(capture.begin(), capture.end(), kUnwritten);
        const CallResult r = FeedPicture(Wire(c.jpeg, static_cast<uint32_t>(c.jpeg.size())));
        EXPECT_EQ(r.status == STATUS_SUCCESS, c.frame);
        EXPECT_EQ(r.returned, c.frame ? capture.size() : 0u);
        EXPECT_EQ(MarkerInPlace(capture), !c.frame) << "the class extension would judge the call wrongly";
        const bool wrote = std::any_of(capture.begin() + 4, capture.end(), [](uint8_t b) { return b != kUnwritten; });
        EXPECT_EQ(wrote, c.decoderWrote);
        // The stream goes on with the next picture.
        EXPECT_EQ(FeedPicture(Wire(good, static_cast<uint32_t>(good.size()))).status, STATUS_SUCCESS);
        EXPECT_EQ(capture, Decoded(good, 160, 128));
    }
    EXPECT_EQ(FiredAsserts(), "");
}

// Before each read the class extension calls the new-frame routine at DISPATCH_LEVEL; the
// data pipe it reads is bulk.
TEST_F(CaptureContractTest, EveryReadHearsOfItsNewFrameFirst) {
    Open(sim::CameraDescription{}, 160, 128);
    EXPECT_EQ(device->interfaceInfo()->Pipes[0].PipeType, UsbdPipeTypeBulk);
    ClearLines();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(device->ReadFrame(64).delivered);
    EXPECT_EQ(device->captureStats().newFrames, 3u);
    const std::string newFrame = "VOXA(IRQL 02): VOXA_NewVideoFrameEx ++\n";
    const std::string rawFrame = "VOXA(IRQL 02): VOXA_ProcessRawVideoFrameEx ++ \n";
    std::vector<std::string> order; // the first line of each kind per read
    for (const std::string &line : Lines()) {
        if (line == newFrame || (line == rawFrame && (order.empty() || order.back() != rawFrame)))
            order.push_back(line);
    }
    EXPECT_EQ(order, (std::vector<std::string>{newFrame, rawFrame, newFrame, rawFrame, newFrame, rawFrame}));
}

// The driver assembles pictures from the bulk flow alone: over a data pipe of any other type
// nothing would reach the raw-frame routine, so configuration refuses it and the camera does
// not start, rather than start and stay dark.
TEST_F(CaptureContractTest, DataPipeOfAnotherTypeIsRefusedAtConfiguration) {
    const struct {
        USBD_PIPE_TYPE type;
        NTSTATUS status;
    } cases[] = {{UsbdPipeTypeBulk, STATUS_SUCCESS},
                 {UsbdPipeTypeIsochronous, STATUS_NOT_SUPPORTED},
                 {UsbdPipeTypeInterrupt, STATUS_NOT_SUPPORTED},
                 {UsbdPipeTypeControl, STATUS_NOT_SUPPORTED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        sim::VirtualCamera cam;
        {
            sim::Device d(&cam);
            d.interfaceInfo()->Pipes[0].PipeType = c.type;
            ClearLines();
            EXPECT_EQ(d.BringUp(), c.status);
            EXPECT_EQ(d.configureStatus, c.status);
            EXPECT_EQ(d.initialized(), NT_SUCCESS(c.status));
            EXPECT_EQ(HasLine(Trace(1, "Invalid device")), !NT_SUCCESS(c.status)) << AllLines();
            // The roles are reported either way; only a configured camera keeps its copy.
            EXPECT_EQ(std::vector<UCHAR>(&d.pipeConfig[0][0], &d.pipeConfig[0][0] + 4),
                      (std::vector<UCHAR>{0x01, 0x01, 0x00, 0x08}));
            EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_MAKE_TAG('V', 'O', 'X', 'A')),
                      NT_SUCCESS(c.status) ? 1u : 0u);
            EXPECT_TRUE(cam.requests().empty() || NT_SUCCESS(c.status));
        }
        EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, 0u);
    }
    EXPECT_EQ(FiredAsserts(), "");
}

// A picture control the camera refuses is not recorded: the next get reports the value the
// camera last took.
TEST_F(CaptureContractTest, RefusedPictureControlSetIsNotRecorded) {
    Open(sim::CameraDescription{}, 160, 128);
    auto property = [&](bool set, ULONG id, LONG value, LONG *got) {
        const ProcAmpReply reply = SendProcAmp(*device, set, id, value);
        if (got) *got = reply.data.Value;
        return reply.status;
    };
    const NTSTATUS refusal = static_cast<NTSTATUS>(0xC0000001L);
    const struct {
        const char *name;
        ULONG id;
        int selector;
        LONG value;
    } cases[] = {{.name = "brightness", .id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, .selector = 1, .value = 7},
                 {.name = "contrast", .id = KSPROPERTY_VIDEOPROCAMP_CONTRAST, .selector = 2, .value = 5},
                 {.name = "hue", .id = KSPROPERTY_VIDEOPROCAMP_HUE, .selector = 3, .value = 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LONG before = -1, after = -1;
        ASSERT_EQ(property(false, c.id, 0, &before), STATUS_SUCCESS);
        ASSERT_NE(before, c.value);
        camera->refuseRequest = 0x01;
        camera->refuseSelector = c.selector;
        camera->refuseStatus = refusal;
        EXPECT_EQ(property(true, c.id, c.value, nullptr), refusal);
        EXPECT_EQ(property(false, c.id, 0, &after), STATUS_SUCCESS);
        EXPECT_EQ(after, before) << "the refused value was recorded";
        camera->refuseRequest = -2;
        EXPECT_EQ(property(true, c.id, c.value, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(property(false, c.id, 0, &after), STATUS_SUCCESS);
        EXPECT_EQ(after, c.value);
        EXPECT_EQ(camera->control(c.selector), c.value);
    }
    EXPECT_EQ(FiredAsserts(), "");
}

// A picture whose announced length counts fill bytes (0x00 or 0xFF) after its end-of-image
// marker is delivered whole, up to one transfer's worth of them; other bytes there, or more
// fill than that, mean the picture lost or gained bytes on the way.
TEST_F(CaptureContractTest, FillBytesAfterTheEndMarkerWithinOneTransfer) {
    Open(sim::CameraDescription{}, 160, 128);
    const std::vector<uint8_t> jpeg = ScenePicture(160, 128, 2);
    const std::vector<uint8_t> frame = Decoded(jpeg, 160, 128);
    const struct Case {
        const char *name;
        std::vector<uint8_t> fill;
        bool delivered;
    } cases[] = {
        {"none", {}, true},
        {"one zero", {0x00}, true},
        {"three 0xFF", {0xFF, 0xFF, 0xFF}, true},
        {"zeros and 0xFF mixed", {0x00, 0xFF, 0x00, 0x00}, true},
        {"a whole transfer of zeros", std::vector<uint8_t>(kTransfer, 0x00), true},
        {"a whole transfer of 0xFF", std::vector<uint8_t>(kTransfer, 0xFF), true},
        {"one byte more than a transfer", std::vector<uint8_t>(kTransfer + 1, 0x00), false},
        {"bytes that are no fill", {0xA5, 0xA5, 0xA5}, false},
        {"fill, then a stray byte", {0x00, 0x00, 0x17}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> padded = jpeg;
        padded.insert(padded.end(), c.fill.begin(), c.fill.end());
        std::fill(capture.begin(), capture.end(), kUnwritten);
        const CallResult r = FeedPicture(Wire(padded, static_cast<uint32_t>(padded.size())));
        EXPECT_EQ(r.status == STATUS_SUCCESS, c.delivered);
        EXPECT_EQ(MarkerInPlace(capture), !c.delivered);
        if (c.delivered) {
            EXPECT_EQ(capture, frame);
        }
    }
    // Through the camera's own pipe, padded to whole transfers.
    for (sim::PictureFault fill : {sim::PictureFault::FillZeros, sim::PictureFault::FillOnes}) {
        camera->QueueFault(fill);
        const sim::CaptureFrame f = device->ReadFrame(64);
        EXPECT_TRUE(f.delivered);
        EXPECT_EQ(camera->sentPictures().back().fault, fill);
        EXPECT_EQ((camera->sentPictures().back().announcedLength + 4) % kTransfer, 0u);
    }
    EXPECT_EQ(FiredAsserts(), "");
}

// A camera that streams another of its published sizes than the one opened still delivers,
// each picture scaled into the capture buffer by the decoder: the largest size, in pictures
// longer than any of the open size could be (the length bound is the largest size's), and
// the smallest, scaled up. A stray picture start of an impossible length is still refused.
TEST_F(CaptureContractTest, CameraStreamingAnotherOfItsSizesIsScaledIntoTheBuffer) {
    const struct Case {
        const char *name;
        sim::FrameSize opened, streamed;
        size_t comment; // a comment segment, as cameras that add their own data send them
    } cases[] = {
        {.name = "largest size into the smallest", .opened = {160, 120}, .streamed = {640, 480}, .comment = 0xC000},
        {.name = "smallest size into the largest", .opened = {640, 480}, .streamed = {160, 120}, .comment = 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (device) device->CloseStream();
        device.reset();
        sim::CameraDescription description;
        description.sizes = {{160, 120}, {640, 480}};
        Open(description, c.opened.width, c.opened.height);
        ASSERT_FALSE(HasFatalFailure());
        auto pictures = std::make_shared<std::vector<std::vector<uint8_t>>>();
        for (uint64_t i = 0; i < 3; ++i) {
            std::vector<uint8_t> jpeg = ScenePicture(c.streamed.width, c.streamed.height, i, 90);
            if (c.comment != 0) {
                std::vector<uint8_t> segment = {0xFF, 0xFE, static_cast<uint8_t>((c.comment - 2) >> 8),
                                                static_cast<uint8_t>(c.comment - 2)};
                segment.resize(c.comment + 2, 'v');
                jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
                ASSERT_GT(jpeg.size(), 0x10000u) << "longer than the open size's bound";
            }
            pictures->push_back(std::move(jpeg));
        }
        camera->pictureSource = [pictures](const sim::FrameSize &, uint64_t frame) {
            return (*pictures)[frame % pictures->size()];
        };
        camera->ScriptTransferFault(1, 0, sim::TransferFault::FalseStart, sim::FalseStartLength::Huge);
        for (uint64_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const sim::CaptureFrame f = device->ReadFrame(256);
            ASSERT_TRUE(f.delivered);
            EXPECT_EQ(camera->sentPictures().size(), i + 1) << "a picture was lost";
            EXPECT_EQ(f.bytes, capture.size());
            EXPECT_EQ(f.data, Decoded((*pictures)[i], c.opened.width, c.opened.height))
                << "not the picture scaled into the buffer";
        }
    }
    EXPECT_EQ(FiredAsserts(), "");
}

// The seeded fault run in short, every kind of pipe fault at random among pictures that are
// damaged, padded or of the camera's other size: every call judged sound by the class
// extension's marker (a verifier finding otherwise), every picture no fault touched
// delivered, no wrong frame, the pool flat, and on a checked build no assertion.
TEST_F(CaptureContractTest, SeededFaultRunKeepsTheContract) {
    constexpr size_t kTransfers = 12000;
    sim::CameraDescription description;
    description.sizes = {{64, 48}, {96, 72}};
    Open(description, 64, 48);
    auto pictures = std::make_shared<std::vector<std::vector<uint8_t>>>();
    // One picture in eight of the camera's other size, scaled into the open one.
    for (uint64_t i = 0; i < 8; ++i)
        pictures->push_back(i == 5 ? ScenePicture(96, 72, i) : ScenePicture(64, 48, i, 100));
    camera->pictureSource = [pictures](const sim::FrameSize &, uint64_t frame) {
        return (*pictures)[frame % pictures->size()];
    };
    sim::TransferFaultRates rates;
    rates.lost = rates.duplicated = rates.truncated = rates.corrupt = rates.falseStart = 0.002;
    rates.seed = 20270103;
    camera->SetTransferFaults(rates);
    const sim::PictureFault kinds[] = {sim::PictureFault::None, sim::PictureFault::CorruptJpeg,
                                       sim::PictureFault::FillZeros, sim::PictureFault::TruncatedJpeg,
                                       sim::PictureFault::FillOnes};
    for (size_t i = 0; i < 20000; ++i) camera->QueueFault(kinds[i % 5 == 0 ? 1 + i / 5 % 4 : 0]);
    sim::Kernel::Current().SetKeepDbgLines(false);
    sim::CaptureJudge judge(*camera, 30.0);
    judge.Look(device->ReadFrame(64));
    const sim::PoolStats before = sim::Kernel::Current().Pool();
    while (device->captureStats().transfers < kTransfers && !HasFatalFailure()) judge.Look(device->ReadFrame(64));
    const sim::PoolStats after = sim::Kernel::Current().Pool();
    sim::Kernel::Current().SetKeepDbgLines(true);

    const sim::CaptureScore score = judge.Score(device->captureStats().transfers);
    EXPECT_GT(score.delivered, score.pictures / 2);
    EXPECT_EQ(score.wrong, score.undetectable);
    EXPECT_EQ(score.untouchedLost, 0u);
    EXPECT_GT(score.dropped.size(), 3u) << "faults of several kinds";
    EXPECT_EQ(after.totalAllocations, before.totalAllocations);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty()) << sim::Kernel::Current().Violations().front();
    EXPECT_EQ(FiredAsserts(), "");
}

} // namespace
