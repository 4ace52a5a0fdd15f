// A camera's life as the class extension documents it around a capture: vendor requests at
// every IRQL it takes them at (deferred above PASSIVE_LEVEL), power changes (D0 to D3: stop,
// save; D3 to D0: restore, stop, start, no bandwidth call) with a camera that comes back with
// its power-on settings, surprise removal at any point of a capture, and the class interface's
// reference. Run on the host build and on the shipped images alike.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "sim/capture_score.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr double kMinPsnr = 30.0;
constexpr size_t kTransfersPerRead = 128;
constexpr uint8_t kStreamingRequest = 0x00;
constexpr uint16_t kStreamingSelector = 6;

class LifecycleTest : public voxatest::TablesRestoredTest {
protected:
    void SetUp() override {
        voxatest::TablesRestoredTest::SetUp();
        camera = std::make_unique<sim::VirtualCamera>();
        device = std::make_unique<sim::Device>(camera.get());
    }
    void TearDown() override {
        if (device) device->CloseStream();
        device.reset();
        voxatest::TablesRestoredTest::TearDown();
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
        KSPROPERTY_VIDEOPROCAMP_S data{};
        data.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        data.Property.Id = id;
        data.Value = value;
        data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        KSPROPERTY request = data.Property;
        STREAM_PROPERTY_DESCRIPTOR desc{&request, 0, &data, sizeof request, sizeof data};
        const sim::SrbRecord &srb =
            device->SendAdapterSrb(set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY,
                                   [&](HW_STREAM_REQUEST_BLOCK &s) { s.CommandData.PropertyInfo = &desc; });
        return {srb.status(), data.Value};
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
        {"stop", [&] { table.CamStopCaptureEx(nullptr, ctx, 0); }, [&] { return !camera->streaming(); }, true},
        {"start",
         [&] {
             table.CamStopCaptureEx(nullptr, ctx, 0);
             table.CamStartCaptureEx(nullptr, ctx, 0);
         },
         [&] { return camera->streaming(); }, false},
        {"allocate bandwidth",
         [&] {
             ULONG length = 0;
             table.CamAllocateBandwidthEx(nullptr, ctx, &length, &format, 0);
         },
         [&] { return !camera->requests().empty() && camera->requests().back().value == 5; }, true},
        {"restore state", [&] { table.CamRestoreState(nullptr, ctx); },
         [&] { return camera->requests().size() == 4 && camera->requests().back().value == 3; }, false},
    };
    for (KIRQL irql : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        for (bool poolOut : {false, true}) {
            for (const Operation &op : operations) {
                if (poolOut && (!op.withPoolOut || irql != DISPATCH_LEVEL)) continue;
                SCOPED_TRACE(std::string(op.name) + " at IRQL " + std::to_string(irql) +
                             (poolOut ? ", pool refusing" : ""));
                device->FlushDeferred();
                camera->ClearRequests();
                const size_t waits = sim::Kernel::Get().Waits();
                sim::Kernel::Get().FailAllAllocations(poolOut);
                {
                    sim::IrqlScope at(irql);
                    op.call();
                }
                sim::Kernel::Get().FailAllAllocations(false);
                device->FlushDeferred();
                EXPECT_TRUE(op.reached()) << camera->requests().size() << " requests";
                if (irql == DISPATCH_LEVEL) {
                    EXPECT_EQ(sim::Kernel::Get().Waits(), waits);
                }
                for (const sim::LiveBlock &b : sim::Kernel::Get().LiveBlocks())
                    EXPECT_NE(b.size, sizeof(VOXA_DEFERRED_REQUEST) + 2) << "a deferred context left";
                EXPECT_EQ(device->ctx<DEV_CTX>()->ResidentRequest.lClaimed, 0);
            }
        }
    }
    EXPECT_TRUE(sim::Kernel::Get().Violations().empty());
}

// The class extension's worker may run the request before the send has returned, on another
// processor: many stops and starts at DISPATCH_LEVEL racing their completions leave nothing
// touched after its release (the sanitizer build would say), nothing held, and the camera as
// the last request left it.
TEST_F(LifecycleTest, DeferredCompletionsRacingTheirSendersLoseNothing) {
    OpenAndStart(160);
    device->concurrentDeferral = true;
    const auto &table = *device->callbacksEx();
    const size_t blocks = sim::Kernel::Get().Pool().liveBlocks;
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
    EXPECT_LE(sim::Kernel::Get().Pool().liveBlocks, blocks) << "contexts or buffers left";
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
        {"camera forgets, at PASSIVE_LEVEL", true, PASSIVE_LEVEL, false},
        {"camera forgets, at DISPATCH_LEVEL", true, DISPATCH_LEVEL, false},
        {"camera keeps its settings", false, PASSIVE_LEVEL, false},
        {"in the middle of a picture", true, PASSIVE_LEVEL, true},
        {"in the middle of a picture, at DISPATCH_LEVEL", true, DISPATCH_LEVEL, true},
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
        EXPECT_TRUE(sim::Kernel::Get().Violations().empty());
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
        EXPECT_EQ(sim::Kernel::Get().LiveBlocksWithTag(VOXA_POOL_TAG), 0u) << "frame buffer, interface copy";
        EXPECT_TRUE(sim::Kernel::Get().Violations().empty());
    }
}

// The read completion on another processor goes on handing over transfers it had already
// read while the removal stops the capture and uninitialises the camera: none of them makes
// a frame, nothing freed is touched (the sanitizer build would say), and nothing is held.
TEST_F(LifecycleTest, TransfersRacingARemovalMakeNoFrame) {
    sim::Kernel::Get().SetKeepDbgLines(false);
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
    EXPECT_EQ(sim::Kernel::Get().LiveBlocksWithTag(VOXA_POOL_TAG), 0u);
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
        {"answered", sim::QueryAnswer::Answer, 1, 1},
        {"answered after pending", sim::QueryAnswer::Pend, 1, 1},
        {"queried twice", sim::QueryAnswer::Answer, 2, 1},
        {"failed", sim::QueryAnswer::Fail, 1, 0},
        {"no driver answers", sim::QueryAnswer::NoDriver, 2, 0},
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
        EXPECT_TRUE(sim::Kernel::Get().Violations().empty());
    }
}

// What the simulation's interface reports: a reference returned twice, and one never returned.
TEST_F(LifecycleTest, SimulationReportsAReferenceReturnedTwiceOrNeverReturned) {
    ASSERT_EQ(device->BringUp(), STATUS_SUCCESS);
    const CAM_CLASS_INTERFACE itf = device->ctx<DEV_CTX>()->ClassIf;
    ASSERT_NE(itf.InterfaceDereference, nullptr);
    itf.InterfaceDereference(itf.Context);
    EXPECT_TRUE(sim::Kernel::Get().Violations().empty());
    itf.InterfaceDereference(itf.Context);
    ASSERT_EQ(sim::Kernel::Get().Violations().size(), 1u);
    EXPECT_NE(sim::Kernel::Get().Violations()[0].find("returned twice"), std::string::npos);
    sim::Kernel::Get().Reset();

    itf.InterfaceReference(itf.Context); // the driver's again, and then forgotten
    device->ctx<DEV_CTX>()->bClassIfHeld = FALSE;
    device.reset();
    ASSERT_EQ(sim::Kernel::Get().Violations().size(), 1u);
    EXPECT_NE(sim::Kernel::Get().Violations()[0].find("never returned"), std::string::npos);
    sim::Kernel::Get().Reset();
}

} // namespace
