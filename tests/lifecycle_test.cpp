// A camera's life as the class extension documents it around a capture: vendor requests at
// every IRQL it takes them at (deferred above PASSIVE_LEVEL), power changes (D0 to D3: stop,
// save; D3 to D0: restore, stop, start, no bandwidth call) with a camera that comes back with
// its power-on settings, surprise removal at any point of a capture, and the class interface's
// reference. Run on the host build and on the shipped images alike.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "sim/capture_score.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr double kMinPsnr = 30.0;
constexpr size_t kTransfersPerRead = 128;
constexpr uint8_t kStreamingRequest = 0x00;
constexpr uint16_t kStreamingSelector = 6;

class LifecycleTest : public VoxaTest {
protected:
    void SetUp() override {
        VoxaTest::SetUp();
        camera = std::make_unique<sim::VirtualCamera>();
        device = std::make_unique<sim::Device>(camera.get());
    }
    void TearDown() override {
        if (device) device->CloseStream();
        device.reset();
        VoxaTest::TearDown();
    }

    // Brought up, the stream opened at the published size of that width, capturing.
    void OpenAndStart(LONG width) {
        ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = device->GetStreamInfo();
        for (const KS_DATARANGE_VIDEO &range : info.formats) {
            if (range.VideoInfoHeader.bmiHeader.biWidth != width) continue;
            const sim::IntersectResult r = device->Intersect(range);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_EQ(device->OpenStream(r.videoFormat()), STATUS_SUCCESS);
            ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
            ASSERT_TRUE(camera->streaming());
            return;
        }
        FAIL() << "no published size of width " << width;
    }

    // A proc-amp get or set through the adapter dispatcher: its status, and the value.
    std::pair<NTSTATUS, LONG> ProcAmp(bool set, ULONG id, LONG value = 0) {
        const ProcAmpReply reply = SendProcAmp(*device, set, id, value);
        return {reply.status, reply.data.Value};
    }

    // Reads n frames and judges each against the picture that completed it.
    void Read(size_t n, sim::CaptureJudge &judge, size_t *delivered = nullptr) {
        for (size_t i = 0; i < n; ++i) {
            const sim::CaptureFrame frame = device->ReadFrame(kTransfersPerRead);
            judge.Look(frame);
            if (delivered && frame.delivered) ++*delivered;
        }
    }

    size_t StreamingOffRequests() const {
        size_t n = 0;
        for (const sim::VendorRequest &r : camera->requests())
            n +=
                r.request == kStreamingRequest && r.value == kStreamingSelector && r.data == std::vector<uint8_t>{0, 0};
        return n;
    }

    static size_t Count(const std::vector<std::string> &lines, const std::string &text) {
        size_t n = 0;
        for (const std::string &l : lines) n += l.find(text) != std::string::npos;
        return n;
    }

    std::unique_ptr<sim::VirtualCamera> camera;
    std::unique_ptr<sim::Device> device;
};

// ---------------- vendor requests at every IRQL the class extension takes ----------------

// Each routine that talks to the camera, called at PASSIVE, APC and DISPATCH_LEVEL, with the
// pool working and refusing everything: what it sends reaches the camera, nobody waits at
// DISPATCH_LEVEL, and every context comes back. A stop whose streaming-off does not go out at
// DISPATCH_LEVEL leaves the camera streaming.
TEST_F(LifecycleTest, EveryRequestGoesOutAtEveryIrqlTheClassExtensionTakes) {
    OpenAndStart(320);
    const auto &table = *device->callbacksEx();
    PVOID ctx = device->devCtx();
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    std::memcpy(&format, device->openFormat().data(), std::min(sizeof format, device->openFormat().size()));
    struct Operation {
        const char *name;
        std::function<void()> call;
        std::function<bool()> reached; // the camera took it
        bool withPoolOut;              // one request of two bytes: it goes out with no pool at all
    } operations[] = {
        {.name = "stop",
         .call = [&] { table.CamStopCaptureEx(nullptr, ctx, 0); },
         .reached = [&] { return !camera->streaming(); },
         .withPoolOut = true},
        {.name = "start",
         .call =
             [&] {
                 table.CamStopCaptureEx(nullptr, ctx, 0);
                 table.CamStartCaptureEx(nullptr, ctx, 0);
             },
         .reached = [&] { return camera->streaming(); },
         .withPoolOut = false},
        {.name = "allocate bandwidth",
         .call =
             [&] {
                 ULONG length = 0;
                 table.CamAllocateBandwidthEx(nullptr, ctx, &length, &format, 0);
             },
         .reached = [&] { return !camera->requests().empty() && camera->requests().back().value == 5; },
         .withPoolOut = true},
        {.name = "restore state",
         .call = [&] { table.CamRestoreState(nullptr, ctx); },
         .reached = [&] { return camera->requests().size() == 4 && camera->requests().back().value == 3; },
         .withPoolOut = false},
    };
    for (KIRQL irql : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        for (bool poolOut : {false, true}) {
            for (const Operation &op : operations) {
                if (poolOut && (!op.withPoolOut || irql != DISPATCH_LEVEL)) continue;
                SCOPED_TRACE(std::string(op.name) + " at IRQL " + std::to_string(irql) +
                             (poolOut ? ", pool refusing" : ""));
                device->FlushDeferred();
                camera->ClearRequests();
                const size_t waits = sim::Kernel::Current().Waits();
                sim::Kernel::Current().FailAllAllocations(poolOut);
                {
                    sim::IrqlScope at(irql);
                    op.call();
                }
                sim::Kernel::Current().FailAllAllocations(false);
                device->FlushDeferred();
                EXPECT_TRUE(op.reached()) << camera->requests().size() << " requests";
                if (irql == DISPATCH_LEVEL) {
                    EXPECT_EQ(sim::Kernel::Current().Waits(), waits);
                }
                for (const sim::LiveBlock &b : sim::Kernel::Current().LiveBlocks())
                    EXPECT_NE(b.size, sizeof(VOXA_DEFERRED_REQUEST) + 2) << "a deferred context left";
                EXPECT_EQ(device->ctx<DEV_CTX>()->ResidentRequest.lClaimed, 0);
            }
        }
    }
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
}

// The class extension's worker may run the request before the send has returned, on another
// processor: many stops and starts at DISPATCH_LEVEL racing their completions leave nothing
// touched after its release (the sanitizer build would say), nothing held, and the camera as
// the last request left it.
TEST_F(LifecycleTest, DeferredCompletionsRacingTheirSendersLoseNothing) {
    OpenAndStart(160);
    device->concurrentDeferral = true;
    const auto &table = *device->callbacksEx();
    const size_t blocks = sim::Kernel::Current().Pool().liveBlocks;
    {
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        for (int i = 0; i < 100; ++i) {
            table.CamStopCaptureEx(nullptr, device->devCtx(), 0);
            table.CamStartCaptureEx(nullptr, device->devCtx(), 0);
        }
        table.CamStopCaptureEx(nullptr, device->devCtx(), 0);
    }
    device->FlushDeferred();
    EXPECT_EQ(StreamingOffRequests(), 101u);
    EXPECT_EQ(device->deferredRequests(), 201u);
    EXPECT_LE(sim::Kernel::Current().Pool().liveBlocks, blocks) << "contexts or buffers left";
    device->concurrentDeferral = false;
    table.CamStartCaptureEx(nullptr, device->devCtx(), 0);
}

// ---------------- power ----------------

// Suspend and resume across a capture at the camera's second size with its controls set: the
// class extension calls stop and save on the way down; restore, stop and start on the way up,
// with no bandwidth call. Frames go on at the open size, each showing its picture, and the
// camera and the properties keep every value, whether it forgets its settings in D3 or not.
TEST_F(LifecycleTest, PowerCycleKeepsTheFrameSizeAndEveryControl) {
    struct Case {
        const char *name;
        bool forgets;
        KIRQL irql;
        bool midPicture; // the suspend comes between two transfers of a picture
    } cases[] = {
        {.name = "camera forgets, at PASSIVE_LEVEL", .forgets = true, .irql = PASSIVE_LEVEL, .midPicture = false},
        {.name = "camera forgets, at DISPATCH_LEVEL", .forgets = true, .irql = DISPATCH_LEVEL, .midPicture = false},
        {.name = "camera keeps its settings", .forgets = false, .irql = PASSIVE_LEVEL, .midPicture = false},
        {.name = "in the middle of a picture", .forgets = true, .irql = PASSIVE_LEVEL, .midPicture = true},
        {.name = "in the middle of a picture, at DISPATCH_LEVEL",
         .forgets = true,
         .irql = DISPATCH_LEVEL,
         .midPicture = true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        camera->forgetsSettingsWhenOff = c.forgets;
        device->lifecycleIrql = c.irql;
        OpenAndStart(160);
        ASSERT_EQ(camera->frameSizeIndex(), 1);
        ASSERT_EQ(ProcAmp(true, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 7).first, STATUS_SUCCESS);
        ASSERT_EQ(ProcAmp(true, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 1).first, STATUS_SUCCESS);
        ASSERT_EQ(ProcAmp(true, KSPROPERTY_VIDEOPROCAMP_HUE, 5).first, STATUS_SUCCESS);
        sim::CaptureJudge judge(*camera, kMinPsnr);
        Read(3, judge);

        ClearLines();
        auto cycle = [&] {
            EXPECT_EQ(device->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
            EXPECT_FALSE(camera->streaming());
            EXPECT_FALSE(camera->powered());
            EXPECT_EQ(device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
        };
        size_t delivered = 0;
        if (c.midPicture) {
            device->betweenTransfers = [&](size_t transfers) {
                if (transfers != 2) return;
                device->betweenTransfers = nullptr;
                cycle();
            };
            Read(1, judge, &delivered);
        } else {
            cycle();
        }
        const std::vector<std::string> lines = Lines();
        EXPECT_EQ(Count(lines, "VOXA_SaveState ++"), 1u);
        EXPECT_EQ(Count(lines, "VOXA_RestoreState ++"), 1u);
        EXPECT_EQ(Count(lines, "VOXA_StopVideoCaptureEx ++"), 2u);
        EXPECT_EQ(Count(lines, "VOXA_StartVideoCaptureEx ++"), 1u);
        EXPECT_EQ(Count(lines, "VOXA_AllocateBandwidthEx ++"), 0u) << "no bandwidth call on power-up";
        EXPECT_EQ(device->lastPowerUpStart, STATUS_SUCCESS);

        EXPECT_TRUE(camera->streaming());
        EXPECT_EQ(camera->frameSizeIndex(), 1) << "frame size put back";
        EXPECT_EQ(camera->control(1), 7);
        EXPECT_EQ(camera->control(2), 1);
        EXPECT_EQ(camera->control(3), 5);
        EXPECT_EQ(ProcAmp(false, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), std::make_pair(STATUS_SUCCESS, LONG{7}));
        EXPECT_EQ(ProcAmp(false, KSPROPERTY_VIDEOPROCAMP_CONTRAST), std::make_pair(STATUS_SUCCESS, LONG{1}));
        EXPECT_EQ(ProcAmp(false, KSPROPERTY_VIDEOPROCAMP_HUE), std::make_pair(STATUS_SUCCESS, LONG{5}));

        Read(5, judge, &delivered);
        EXPECT_EQ(delivered, c.midPicture ? 6u : 5u);
        for (size_t p = camera->sentPictures().size() - 5; p < camera->sentPictures().size(); ++p) {
            EXPECT_EQ(camera->sentPictures()[p].size.width, 160) << "picture " << p;
        }
        const sim::CaptureScore score = judge.Score(device->captureStats().transfers);
        EXPECT_EQ(score.wrong, 0u);
        EXPECT_EQ(score.untouchedLost, 0u);
        EXPECT_EQ(score.faithful, c.midPicture ? 9u : 8u);
        EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    }
}

// A stream open but not capturing, and a device suspended before any stream: the power-up
// restores what there is and starts nothing; the next capture selects its size as usual.
TEST_F(LifecycleTest, PowerCycleWithoutACapture) {
    ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(ProcAmp(true, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 5).first, STATUS_SUCCESS);
    ClearLines();
    EXPECT_EQ(device->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(Count(lines, "VOXA_StopVideoCaptureEx ++") + Count(lines, "VOXA_StartVideoCaptureEx ++"), 0u);
    EXPECT_EQ(camera->control(2), 5);
    EXPECT_FALSE(camera->streaming());
    for (const sim::VendorRequest &r : camera->requests()) EXPECT_NE(r.value, 5) << "no size was ever selected";
    sim::CaptureJudge judge(*camera, kMinPsnr);
    OpenAndStart(160);
    size_t delivered = 0;
    Read(3, judge, &delivered);
    EXPECT_EQ(delivered, 3u);
}

// ---------------- surprise removal ----------------

// The camera pulled out at every point of its life: nothing hangs, no frame is reported
// after it, every request to it fails, and the device goes with nothing held (the fixture's
// verdict: pool, SRBs, the interface's reference).
TEST_F(LifecycleTest, SurpriseRemovalAtAnyPointLeavesNothingBehind) {
    enum class At { Initialized, Open, Capturing, MidPicture, Suspended, PendingRequests };
    struct Case {
        const char *name;
        At at;
        KIRQL irql;
    } cases[] = {
        {"brought up, no stream", At::Initialized, PASSIVE_LEVEL},
        {"stream open, not capturing", At::Open, PASSIVE_LEVEL},
        {"capturing, between reads", At::Capturing, PASSIVE_LEVEL},
        {"capturing, stop at DISPATCH_LEVEL", At::Capturing, DISPATCH_LEVEL},
        {"in the middle of a picture", At::MidPicture, PASSIVE_LEVEL},
        {"in the middle of a picture, stop at DISPATCH_LEVEL", At::MidPicture, DISPATCH_LEVEL},
        {"suspended", At::Suspended, PASSIVE_LEVEL},
        {"requests answered late", At::PendingRequests, PASSIVE_LEVEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device->lifecycleIrql = c.irql;
        device->pendVendorRequests = c.at == At::PendingRequests;
        if (c.at == At::Initialized) {
            ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
        } else if (c.at == At::Open) {
            ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
            const sim::IntersectResult r = device->Intersect(device->GetStreamInfo().formats[0]);
            ASSERT_EQ(device->OpenStream(r.videoFormat()), STATUS_SUCCESS);
        } else {
            OpenAndStart(320);
        }
        sim::CaptureJudge judge(*camera, kMinPsnr);
        if (c.at != At::Initialized && c.at != At::Open) Read(2, judge);
        if (c.at == At::Suspended) {
            ASSERT_EQ(device->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
        }
        ClearLines();
        if (c.at == At::MidPicture) {
            device->betweenTransfers = [&](size_t transfers) {
                if (transfers == 3) device->SurpriseRemove();
            };
            const sim::CaptureFrame frame = device->ReadFrame(kTransfersPerRead);
            EXPECT_FALSE(frame.delivered);
            EXPECT_EQ(frame.srbStatus, static_cast<NTSTATUS>(0xC0000120L)) << "the pending read cancelled";
            device->betweenTransfers = nullptr;
        } else {
            device->SurpriseRemove();
        }
        const std::vector<std::string> lines = Lines();
        const bool open = c.at != At::Initialized;
        EXPECT_EQ(Count(lines, "VOXA_StopVideoCaptureEx ++"), open ? 1u : 0u);
        EXPECT_EQ(Count(lines, "VOXA_FreeBandwidthEx ++"), open ? 1u : 0u);
        EXPECT_EQ(Count(lines, "VOXA_UnInitialize ++"), 1u);
        EXPECT_EQ(device->interfaceReferences(), 0);
        EXPECT_FALSE(device->ReadFrame(kTransfersPerRead).delivered);
        EXPECT_EQ(ProcAmp(true, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 6).first, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_FALSE(device->capturing());
        EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 0u) << "frame buffer, interface copy";
        EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    }
}

// The read completion on another processor goes on handing over transfers it had already
// read while the removal stops the capture and uninitialises the camera: none of them makes
// a frame, nothing freed is touched (the sanitizer build would say), and nothing is held.
TEST_F(LifecycleTest, TransfersRacingARemovalMakeNoFrame) {
    sim::Kernel::Current().SetKeepDbgLines(false);
    OpenAndStart(160);
    std::vector<std::vector<uint8_t>> transfers;
    std::vector<uint8_t> raw(ONCE_TRANS_LEN);
    while (camera->sentPictures().size() < 4) {
        const uint32_t n = camera->ReadTransfer(raw.data(), ONCE_TRANS_LEN);
        transfers.emplace_back(raw.begin(), raw.begin() + n);
    }
    transfers.pop_back(); // the first of the fourth picture
    EXPECT_EQ(device->OverlapRemovalWithTransfers(transfers, 200), 0u) << "frames after the removal";
    EXPECT_TRUE(device->removed());
    EXPECT_EQ(device->interfaceReferences(), 0);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 0u);
}

// ---------------- the class interface's reference ----------------

// The query takes a reference for the driver; the driver returns it once: at
// uninitialisation, or before a second query replaces the interface. A failed query took
// none and returns none.
TEST_F(LifecycleTest, ClassInterfaceReferenceIsReturnedOnce) {
    struct Case {
        const char *name;
        sim::QueryAnswer answer;
        int queries;
        int held; // after the queries
    } cases[] = {
        {.name = "answered", .answer = sim::QueryAnswer::Answer, .queries = 1, .held = 1},
        {.name = "answered after pending", .answer = sim::QueryAnswer::Pend, .queries = 1, .held = 1},
        {.name = "queried twice", .answer = sim::QueryAnswer::Answer, .queries = 2, .held = 1},
        {.name = "failed", .answer = sim::QueryAnswer::Fail, .queries = 1, .held = 0},
        {.name = "no driver answers", .answer = sim::QueryAnswer::NoDriver, .queries = 2, .held = 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device->queryAnswer = c.answer;
        ASSERT_EQ(device->SendAdapterSrb(SRB_INITIALIZE_DEVICE).status(), STATUS_SUCCESS);
        for (int i = 0; i < c.queries; ++i) device->SendAdapterSrb(SRB_INITIALIZATION_COMPLETE);
        EXPECT_EQ(device->interfaceReferences(), c.held);
        const auto &table = *device->callbacksEx();
        table.CamUnInitialize(nullptr, device->devCtx());
        EXPECT_EQ(device->interfaceReferences(), 0);
        table.CamUnInitialize(nullptr, device->devCtx()); // the class extension's own, at removal
        EXPECT_EQ(device->interfaceReferences(), 0);
        EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    }
}

// What the simulation's interface reports: a reference returned twice, and one never returned.
TEST_F(LifecycleTest, SimulationReportsAReferenceReturnedTwiceOrNeverReturned) {
    ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
    const CAM_CLASS_INTERFACE itf = device->ctx<DEV_CTX>()->ClassIf;
    ASSERT_NE(itf.InterfaceDereference, nullptr);
    itf.InterfaceDereference(itf.Context);
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    itf.InterfaceDereference(itf.Context);
    ASSERT_EQ(sim::Kernel::Current().Violations().size(), 1u);
    EXPECT_NE(sim::Kernel::Current().Violations()[0].find("returned twice"), std::string::npos);
    sim::Kernel::Current().ClearViolations();

    itf.InterfaceReference(itf.Context); // the driver's again, and then forgotten
    device->ctx<DEV_CTX>()->bClassIfHeld = FALSE;
    device.reset();
    ASSERT_EQ(sim::Kernel::Current().Violations().size(), 1u);
    EXPECT_NE(sim::Kernel::Current().Violations()[0].find("never returned"), std::string::npos);
    sim::Kernel::Current().ClearViolations();
}

// The seeded run again, with the camera suspended and resumed (the class extension's stop and
// start at PASSIVE and DISPATCH_LEVEL in turn) and pulled out and plugged in again at random
// points of its pictures. The stream runs at the camera's second size, so that a power-up that
// forgot it would show. Only pictures a fault, a suspend or a removal cut are lost; no frame is
// wrong or of another size; no assertion fires; every removal leaves the pool as it was, and
// every interface reference comes back.
TEST_F(LifecycleTest, SeededFaultRunWithPowerCyclesAndRemovals) {
    constexpr size_t kTransfers = 50000;
    constexpr double kPowerCycleRate = 1.0 / 700, kRemovalRate = 1.0 / 1500; // per transfer
    // A trace of this many transfers is no use, and formatting it would be most of the run.
    const ULONG level = DebugLevel;
    DebugLevel = 0;
    sim::Kernel::Current().SetKeepDbgLines(false);
    device.reset();
    const sim::FrameSize sizes[] = {{96, 64}, {64, 48}};
    auto pictures = std::make_shared<std::map<int, std::vector<std::vector<uint8_t>>>>();
    for (const sim::FrameSize &size : sizes) {
        for (uint64_t i = 0; i < 16; ++i) {
            (*pictures)[size.width].push_back(
                sim::EncodeJpeg(sim::Scene::Render(size.width, size.height, i).data(), size.width, size.height, 100));
        }
    }
    sim::CameraDescription description;
    description.sizes = {sizes[0], sizes[1]};
    camera = std::make_unique<sim::VirtualCamera>(description);
    sim::VirtualCamera &cam = *camera;
    cam.pictureSource = [pictures](const sim::FrameSize &size, uint64_t frame) {
        const auto &list = (*pictures)[size.width];
        return list[frame % list.size()];
    };
    sim::TransferFaultRates rates;
    rates.lost = rates.duplicated = rates.truncated = rates.corrupt = rates.falseStart = 0.002;
    rates.seed = 20270103;
    cam.SetTransferFaults(rates);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    sim::CaptureJudge judge(cam, kMinPsnr);

    size_t transfers = 0, powerCycles = 0, removals = 0, otherSize = 0;
    const size_t poolBefore = sim::Kernel::Current().Pool().liveBlocks;
    auto plugIn = [&] {
        cam.PowerOn();
        device = std::make_unique<sim::Device>(&cam);
        ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = device->GetStreamInfo();
        ASSERT_EQ(info.formats.size(), 2u);
        const sim::IntersectResult r = device->Intersect(info.formats[1]);
        ASSERT_EQ(r.videoFormat().VideoInfoHeader.bmiHeader.biWidth, sizes[1].width);
        ASSERT_EQ(device->OpenStream(r.videoFormat()), STATUS_SUCCESS);
        ASSERT_EQ(device->StartCapture(), STATUS_SUCCESS);
        sim::Device *d = device.get();
        d->betweenTransfers = [&, d](size_t) {
            const double x = uniform(rng);
            if (x < kPowerCycleRate) {
                d->lifecycleIrql = powerCycles % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL;
                d->SetPowerState(PowerDeviceD3);
                d->SetPowerState(PowerDeviceD0);
                EXPECT_EQ(d->lastPowerUpStart, STATUS_SUCCESS);
                ++powerCycles;
            } else if (x < kPowerCycleRate + kRemovalRate) {
                d->SurpriseRemove();
                cam.PowerOff(); // pulled out
                ++removals;
            }
        };
    };
    plugIn();
    while (transfers + device->captureStats().transfers < kTransfers && !HasFatalFailure()) {
        const sim::CaptureFrame frame = device->ReadFrame(kTransfersPerRead);
        if (frame.delivered) {
            const int64_t p = cam.lastTransferPicture();
            otherSize += p < 0 || cam.sentPictures()[static_cast<size_t>(p)].size.width != sizes[1].width;
        }
        judge.Look(frame);
        if (device->removed()) {
            EXPECT_EQ(device->interfaceReferences(), 0);
            transfers += device->captureStats().transfers;
            device.reset();
            EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, poolBefore) << "after removal " << removals;
            plugIn();
        }
    }
    transfers += device->captureStats().transfers;
    device.reset();
    DebugLevel = level;
    sim::Kernel::Current().SetKeepDbgLines(true);

    const sim::CaptureScore score = judge.Score(transfers);
    EXPECT_GT(powerCycles, 40u);
    EXPECT_GT(removals, 15u);
    EXPECT_EQ(score.wrong, score.undetectable) << "frames delivered that are not their picture";
    EXPECT_EQ(otherSize, 0u) << "frames of another size than the stream's";
    EXPECT_EQ(score.untouchedLost, 0u) << "pictures nothing touched, not delivered";
    EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, poolBefore);
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
    std::vector<std::string> asserts;
    for (const sim::AssertRecord &a : sim::Kernel::Current().Asserts())
        asserts.push_back(a.file + ":" + std::to_string(a.line) + " " + a.condition);
    EXPECT_EQ(asserts, std::vector<std::string>{}) << "assertions on input the driver handles";
    std::string dropped;
    for (const auto &d : score.dropped) dropped += " " + d.first + " " + std::to_string(d.second) + ",";
    std::printf("[ figures  ] %zu transfers, %zu power cycles, %zu removals, %zu pictures: %zu delivered, %zu "
                "wrong, %zu untouched lost; dropped by cause:%s\n",
                score.transfers, powerCycles, removals, score.pictures, score.delivered, score.wrong,
                score.untouchedLost, dropped.c_str());
}

} // namespace
