// The whole life of a camera (bring-up, intersection, open, streaming, a format change,
// picture controls, close, removal) run once per pool allocation it makes with that one
// allocation refused, and once per vendor request it sends with that one request refused.
// Each run must stay clean (no leak, no verifier finding, every SRB completed exactly once),
// fail the step that met the refusal with the status named for it, and stream again where
// a caller can recover: a start that failed succeeds when retried, and a picture lost to a
// refused allocation is followed by good ones.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr size_t kTransfersPerRead = 256;
constexpr int kReadsPerPhase = 3;
constexpr double kMinPsnr = 30.0;
constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC0000001L); // what the camera answers

struct Step {
    std::string name;
    NTSTATUS status;
};

// One run of the scenario on a fresh camera; what each step answered, in order.
class Scenario {
public:
    Scenario() {
        // Above the start's frame buffer, so that the first picture enlarges it.
        camera.jpegQuality = 98;
    }

    sim::VirtualCamera camera;
    std::vector<Step> steps;
    std::vector<std::string> recoveryFailures;
    sim::PoolStats pool; // at the end of the run

    void Run(const std::function<void()> &arm) {
        auto device = std::make_unique<sim::Device>(&camera);
        arm();
        if (!Record("SRB_INITIALIZE_DEVICE", device->SendAdapterSrb(SRB_INITIALIZE_DEVICE).status()) ||
            !Record("SRB_INITIALIZATION_COMPLETE", device->SendAdapterSrb(SRB_INITIALIZATION_COMPLETE).status()))
            return; // the stream class fails the device's start and removes it
        const sim::StreamInfoView info = device->GetStreamInfo();
        if (!Record("SRB_GET_STREAM_INFO", info.status) || info.formats.size() < 2) return;
        const sim::IntersectResult large = device->Intersect(info.formats[0]);
        const sim::IntersectResult small = device->Intersect(info.formats[1]);
        if (!Record("SRB_GET_DATA_INTERSECTION", large.status) || !Record("SRB_GET_DATA_INTERSECTION", small.status))
            return;
        if (!Record("SRB_OPEN_STREAM", device->OpenStream(large.videoFormat()))) return;

        if (Started(*device, device->StartCapture(), "start")) Stream(*device, "320x240");
        const NTSTATUS change = device->SetDataFormat(small.videoFormat());
        // A change that could not restart the capture leaves it stopped; the caller starts again.
        if (Started(*device, change, "format change")) Stream(*device, "160x128");

        for (ULONG id :
             {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_VIDEOPROCAMP_CONTRAST, KSPROPERTY_VIDEOPROCAMP_HUE})
            Record("SRB_SET_DEVICE_PROPERTY", SetControl(*device, id, 3));
        Record("close", device->CloseStream());
    }

private:
    bool Record(const std::string &name, NTSTATUS status) {
        steps.push_back({name, status});
        return NT_SUCCESS(status);
    }

    // A failed start is retried once, as an application restarts its graph.
    bool Started(sim::Device &device, NTSTATUS status, const char *what) {
        if (Record(what, status)) return true;
        if (NT_SUCCESS(device.StartCapture())) return true;
        recoveryFailures.push_back(std::string("the capture did not start again after the failed ") + what);
        return false;
    }

    void Stream(sim::Device &device, const std::string &phase) {
        sim::CaptureFrame frame;
        for (int i = 0; i < kReadsPerPhase; ++i) frame = device.ReadFrame(kTransfersPerRead);
        if (!frame.delivered || camera.sentPictures().empty()) {
            recoveryFailures.push_back(phase + ": the last read of the phase delivered no frame");
            return;
        }
        const std::vector<uint8_t> scene =
            sim::Scene::Render(frame.width, frame.height, camera.sentPictures().back().sceneFrame);
        const double psnr = sim::PsnrAgainstRgb(scene.data(), frame.data.data(), frame.width, frame.height);
        if (psnr < kMinPsnr)
            recoveryFailures.push_back(phase + ": the last frame is not the picture sent (" + std::to_string(psnr) +
                                       " dB)");
    }

    static NTSTATUS SetControl(sim::Device &device, ULONG id, LONG value) {
        KSPROPERTY_VIDEOPROCAMP_S request{};
        request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        request.Property.Id = id;
        KSPROPERTY_VIDEOPROCAMP_S data = request;
        data.Value = value;
        data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        STREAM_PROPERTY_DESCRIPTOR desc{&request.Property, 0, &data, sizeof request, sizeof data};
        return device
            .SendAdapterSrb(SRB_SET_DEVICE_PROPERTY,
                            [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.PropertyInfo = &desc; })
            .status();
    }
};

std::string Describe(const std::vector<Step> &steps) {
    std::string s;
    for (const Step &step : steps) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(step.status));
        s += "  " + step.name + ": " + status + "\n";
    }
    return s;
}

const Step *FirstFailure(const std::vector<Step> &steps) {
    for (const Step &step : steps)
        if (!NT_SUCCESS(step.status)) return &step;
    return nullptr;
}

class FailureSweepTest : public VoxaTest {
protected:
    // Runs the scenario with `arm` applied once the camera exists; reports what the verifier
    // and the SRB bookkeeping found, and leaves a fresh simulation behind.
    std::unique_ptr<Scenario> RunCase(const std::string &label, const std::function<void(Scenario &)> &arm) {
        auto s = std::make_unique<Scenario>();
        s->Run([&] { arm(*s); });
        s->pool = sim::Kernel::Current().Pool();
        for (const std::string &p : s->recoveryFailures)
            ADD_FAILURE() << label << ": " << p << "\n" << Describe(s->steps);
        // A refused request or allocation is handled, not an invariant broken.
        for (const sim::AssertRecord &a : sim::Kernel::Current().Asserts())
            ADD_FAILURE() << label << ": assertion " << a.condition << " (" << a.file << ":" << a.line << ")";
        NewSimulation(label);
        return s;
    }
};

TEST_F(FailureSweepTest, EveryPoolAllocationRefusedInTurn) {
    const std::unique_ptr<Scenario> clean = RunCase("no refusal", [](Scenario &) {});
    ASSERT_EQ(FirstFailure(clean->steps), nullptr) << Describe(clean->steps);
    const size_t allocations = clean->pool.totalAllocations;
    ASSERT_GE(allocations, 3u); // the interface copy, the frame buffer and its enlargement at least

    for (unsigned n = 1; n <= allocations; ++n) {
        const std::string label = "allocation " + std::to_string(n) + " of " + std::to_string(allocations);
        const std::unique_ptr<Scenario> s =
            RunCase(label, [&](Scenario &) { sim::Kernel::Current().FailNthAllocation(n); });
        EXPECT_EQ(s->pool.failedAllocations, 1u) << label;
        // Pool exhaustion is reported as such wherever a step gives up.
        if (const Step *failed = FirstFailure(s->steps)) {
            EXPECT_EQ(failed->status, STATUS_INSUFFICIENT_RESOURCES) << label << " failed " << failed->name << "\n"
                                                                     << Describe(s->steps);
        }
    }
}

TEST_F(FailureSweepTest, EveryVendorRequestRefusedInTurn) {
    const std::unique_ptr<Scenario> clean = RunCase("no refusal", [](Scenario &) {});
    ASSERT_EQ(FirstFailure(clean->steps), nullptr) << Describe(clean->steps);
    const std::vector<sim::VendorRequest> requests = clean->camera.requests();
    ASSERT_GE(requests.size(), 8u);

    for (unsigned n = 1; n <= requests.size(); ++n) {
        const sim::VendorRequest &r = requests[n - 1];
        const std::string label = "request " + std::to_string(n) + " (code " + std::to_string(r.request) +
                                  ", selector " + std::to_string(r.value) + ")";
        const std::unique_ptr<Scenario> s = RunCase(label, [&](Scenario &sc) {
            sc.camera.refuseNth = n;
            sc.camera.refuseStatus = kRefused;
        });
        // Switching streaming off is the one request whose failure no step reports: a stop
        // never fails.
        const bool streamingOff = r.request == VOXA_STREAMING_REQUEST && r.data.size() == 2 && r.data[1] == 0;
        const Step *failed = FirstFailure(s->steps);
        if (streamingOff) {
            EXPECT_EQ(failed, nullptr) << label << "\n" << Describe(s->steps);
        } else {
            ASSERT_NE(failed, nullptr) << label << " was not reported by any step\n" << Describe(s->steps);
            EXPECT_EQ(failed->status, kRefused) << label << " failed " << failed->name << "\n" << Describe(s->steps);
        }
    }
}

TEST_F(FailureSweepTest, QueryRequestThatCannotBeBuilt) {
    const std::unique_ptr<Scenario> s =
        RunCase("no IRP", [](Scenario &) { sim::Kernel::Current().FailIrpBuild(true); });
    const Step *failed = FirstFailure(s->steps);
    ASSERT_NE(failed, nullptr) << Describe(s->steps);
    EXPECT_EQ(failed->name, "SRB_INITIALIZATION_COMPLETE");
    EXPECT_EQ(failed->status, STATUS_INSUFFICIENT_RESOURCES);
}

} // namespace
