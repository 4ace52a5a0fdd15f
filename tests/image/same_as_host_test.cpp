// The loaded images against the simulation's own 32-bit build of the same sources: one camera
// taken through bring-up, stream information, intersection, open, streaming, picture
// controls, a format change, close and removal, twice; then suspend and resume, requests
// answered late or deferred, and a surprise removal in the middle of a picture. Every trace
// line, status, frame byte and vendor request must be the same.
#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include "sim/camera.h"
#include "sim/image_stack.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"
#include "tests/image/images.h"

namespace {

class SameAsHostBuild : public voxaimage::ImageTest {};

struct Record {
    std::vector<std::string> lines;
    std::vector<std::string> statuses; // "what: 0x..."
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> requests;
    std::vector<std::string> problems; // verifier and SRB findings
    std::vector<std::string> asserts;  // "condition file:line"
};

class Recorder {
public:
    explicit Recorder(Record &r) : r_(r) {}
    void Status(const std::string &what, NTSTATUS status) {
        std::ostringstream s;
        s << what << ": 0x" << std::hex << static_cast<ULONG>(status);
        r_.statuses.push_back(s.str());
    }
    void Bytes(const std::string &what, const void *p, size_t n) {
        Status(what + " (" + std::to_string(n) + " bytes)", STATUS_SUCCESS);
        r_.frames.emplace_back(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    }

private:
    Record &r_;
};

// A proc-amp property through the adapter dispatcher; the data record comes back recorded.
void ProcAmp(sim::Device &device, Recorder &rec, bool set, ULONG id, LONG value) {
    const ProcAmpReply reply = SendProcAmp(device, set, id, value);
    rec.Status(std::string(set ? "set" : "get") + " proc-amp " + std::to_string(id), reply.status);
    rec.Bytes("proc-amp data", &reply.data, sizeof reply.data);
}

void Frames(sim::Device &device, Recorder &rec, int count) {
    for (int i = 0; i < count; ++i) {
        const sim::CaptureFrame frame = device.ReadFrame(128);
        rec.Status("read " + std::to_string(frame.bytes), frame.srbStatus);
        rec.Bytes("frame", frame.data.data(), frame.data.size());
    }
}

// A stream's life on a camera that came up: stream information, intersection, open,
// streaming with spoiled pictures among good ones, picture controls (one refused), format
// changes (one refused), close.
void Stream(sim::Device &device, sim::VirtualCamera &camera, Recorder &rec) {
    const sim::StreamInfoView info = device.GetStreamInfo();
    rec.Status("stream info", info.status);
    KS_DATAFORMAT_VIDEOINFOHEADER formats[2] = {};
    for (size_t i = 0; i < info.formats.size(); ++i) {
        const sim::IntersectResult x = device.Intersect(info.formats[i]);
        rec.Status("intersection size", x.sizeStatus);
        rec.Status("intersection", x.status);
        rec.Bytes("format", x.format.data(), x.format.size());
        if (i < 2) formats[i] = x.videoFormat();
    }
    rec.Status("open", device.OpenStream(formats[0]));
    rec.Status("start", device.StartCapture());
    Frames(device, rec, 8);
    // Damaged pictures (the marker put back after the decoder wrote), pictures with fill
    // bytes after their end, each followed by a good one.
    for (sim::PictureFault fault : {sim::PictureFault::CorruptJpeg, sim::PictureFault::TruncatedJpeg,
                                    sim::PictureFault::FillZeros, sim::PictureFault::FillOnes}) {
        camera.QueueFault(fault);
        Frames(device, rec, 1);
    }
    ProcAmp(device, rec, false, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0);
    ProcAmp(device, rec, true, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 5);
    ProcAmp(device, rec, true, KSPROPERTY_VIDEOPROCAMP_HUE, 99); // out of range
    ProcAmp(device, rec, false, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 0);
    // A set the camera refuses, then the get that must report the value before it.
    camera.refuseRequest = 0x01;
    camera.refuseSelector = 1;
    ProcAmp(device, rec, true, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 6);
    camera.refuseRequest = -2;
    ProcAmp(device, rec, false, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0);
    // A format change the class extension refuses, with the status it set.
    device.setVideoFormatResult = FALSE;
    rec.Status("refused format change", device.SetDataFormat(formats[1]));
    device.setVideoFormatResult = TRUE;
    rec.Status("format change", device.SetDataFormat(formats[1]));
    Frames(device, rec, 4);
    rec.Status("new-frame calls " + std::to_string(device.captureStats().newFrames), STATUS_SUCCESS);
    // A transfer longer than the length allocate bandwidth answered: the class extension's
    // own promise broken, the one assertion these runs must show in a checked build.
    {
        std::vector<uint8_t> capture(64), raw(2048);
        ULONG returned = 0xDEADBEEF;
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        rec.Status("overlong transfer",
                   sim::CallImage(device.callbacksEx()->CamProcessRawVideoFrameEx, device.physicalDeviceObject(),
                                  device.devCtx(), nullptr, static_cast<PVOID>(capture.data()), 64u,
                                  static_cast<PVOID>(raw.data()), 2048u, 1u, &returned, 16u, 0u));
        rec.Status("overlong transfer, bytes returned " + std::to_string(returned), STATUS_SUCCESS);
    }
    rec.Status("close", device.CloseStream());
}

// Suspend and resume at both IRQLs, requests answered late, stop and start at DISPATCH_LEVEL
// (their requests deferred), and a surprise removal in the middle of a picture.
void PowerPendingDeferredAndRemoval(sim::Device &device, sim::VirtualCamera &camera, Recorder &rec) {
    const sim::StreamInfoView info = device.GetStreamInfo();
    rec.Status("stream info", info.status);
    const sim::IntersectResult x = device.Intersect(info.formats.at(1));
    rec.Status("intersection", x.status);
    rec.Status("open", device.OpenStream(x.videoFormat()));
    rec.Status("start", device.StartCapture());
    ProcAmp(device, rec, true, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 6);
    Frames(device, rec, 3);
    for (KIRQL irql : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        device.lifecycleIrql = irql;
        rec.Status("suspend", device.SetPowerState(PowerDeviceD3));
        rec.Status("resume", device.SetPowerState(PowerDeviceD0));
        rec.Status("start after resume", device.lastPowerUpStart);
        Frames(device, rec, 3);
    }
    device.pendVendorRequests = true;
    ProcAmp(device, rec, true, KSPROPERTY_VIDEOPROCAMP_HUE, 4);
    device.lifecycleIrql = PASSIVE_LEVEL;
    rec.Status("suspend, answered late", device.SetPowerState(PowerDeviceD3));
    rec.Status("resume, answered late", device.SetPowerState(PowerDeviceD0));
    device.pendVendorRequests = false;
    Frames(device, rec, 2);
    {
        const auto &table = *device.callbacksEx();
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        rec.Status("stop at DISPATCH_LEVEL", table.CamStopCaptureEx(nullptr, device.devCtx(), 0));
        rec.Status("start at DISPATCH_LEVEL", table.CamStartCaptureEx(nullptr, device.devCtx(), 0));
    }
    device.FlushDeferred();
    Frames(device, rec, 2);
    device.betweenTransfers = [&device](size_t transfers) {
        if (transfers == 2) device.SurpriseRemove();
    };
    Frames(device, rec, 1);
    device.betweenTransfers = nullptr;
    Frames(device, rec, 1);
    ProcAmp(device, rec, true, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 2);
    rec.Status("camera streaming", camera.streaming() ? 1 : 0);
    rec.Status("interface references", device.interfaceReferences());
}

// What a run does beyond the camera's description.
struct Variation {
    USBD_PIPE_TYPE dataPipe = UsbdPipeTypeBulk;
    // Pictures of this size whatever size was opened (0: the camera's own choice).
    sim::FrameSize streamed{0, 0};
    // What the camera that came up goes through.
    void (*life)(sim::Device &, sim::VirtualCamera &, Recorder &) = Stream;
};

Record RunCamera(const sim::CameraDescription &description, const Variation &variation = {}) {
    Record r;
    Recorder rec(r);
    sim::Simulation &simulation = voxaimage::FreshSimulation();
    sim::VirtualCamera camera(description);
    if (variation.streamed.width != 0) {
        const sim::FrameSize size = variation.streamed;
        camera.pictureSource = [size](const sim::FrameSize &, uint64_t frame) {
            return sim::EncodeJpeg(sim::Scene::Render(size.width, size.height, frame).data(), size.width, size.height,
                                   95);
        };
    }
    {
        sim::Device device(&camera);
        device.interfaceInfo()->Pipes[0].PipeType = variation.dataPipe;
        const NTSTATUS up = device.BringUp();
        rec.Status("bring-up", up);
        if (NT_SUCCESS(up)) variation.life(device, camera, rec);
    } // removal
    // The capture buffer's address is the one value that differs from run to run.
    const std::regex address("FrameBuffer = 0x[0-9a-f]+");
    for (const std::string &line : simulation.kernel().DbgLines())
        r.lines.push_back(std::regex_replace(line, address, "FrameBuffer = (address)"));
    for (const sim::VendorRequest &q : camera.requests()) {
        std::ostringstream s;
        s << int(q.request) << " " << q.value << " " << q.index << " " << q.toHost << " " << q.lengthIn << " "
          << q.data.size();
        r.requests.push_back(s.str());
    }
    for (const sim::AssertRecord &a : simulation.kernel().Asserts())
        r.asserts.push_back(a.condition + " " + a.file + ":" + std::to_string(a.line));
    r.problems = simulation.Problems();
    return r;
}

// The first place two line lists part, readable; empty when they are the same.
std::string FirstDifference(const std::vector<std::string> &image, const std::vector<std::string> &host) {
    for (size_t i = 0; i < std::max(image.size(), host.size()); ++i) {
        const std::string a = i < image.size() ? image[i] : "(none)", b = i < host.size() ? host[i] : "(none)";
        if (a != b) return "line " + std::to_string(i) + ": image \"" + a + "\", host \"" + b + "\"";
    }
    return "";
}

// Checked images report through RtlAssert, free ones have no assertions compiled in.
bool CheckedImage() {
    for (const std::string &i : voxaimage::Images().camera().Imports())
        if (i == "ntoskrnl.exe!RtlAssert") return true;
    return false;
}

TEST_F(SameAsHostBuild, EveryTraceLineStatusFrameByteAndRequest) {
    // The camera as it ships, and one announcing three sizes (one past the format slots, one
    // of a width delivered with padded rows) after skipped words, with its own default.
    sim::CameraDescription odd;
    odd.sizes = {{322, 240}, {160, 120}, {640, 480}};
    odd.defaultIndex = 1;
    odd.skipWords = {7, 7};
    odd.brightness = 9;
    odd.brightnessMax = 12;
    // One streaming its largest size into the smaller one opened, and one whose data pipe is
    // isochronous.
    const sim::CameraDescription shipped{};
    sim::CameraDescription twoSizes;
    twoSizes.sizes = {{160, 120}, {640, 480}};
    Variation large, iso;
    large.streamed = {640, 480};
    iso.dataPipe = UsbdPipeTypeIsochronous;
    const struct {
        const char *name;
        const sim::CameraDescription &camera;
        Variation variation;
        std::vector<std::string> shown; // line texts the run must show, so that it means something
        std::string status = "";        // and a status it must record
    } runs[] = {
        {.name = "camera as it ships",
         .camera = shipped,
         .variation = {},
         .shown = {"Damaged frame, not process", "Incomplete frame, not process", "Fill bytes after the picture",
                   "VOXA_NewVideoFrameEx ++", "Exe VenCmd(status: 0xc0000001 )"}},
        {.name = "odd camera", .camera = odd, .variation = {}, .shown = {}},
        {.name = "camera streaming its largest size",
         .camera = twoSizes,
         .variation = large,
         .shown = {"Actual Frame Len = "},
         .status = "read 57600: 0x0"},
        {.name = "camera with an isochronous data pipe",
         .camera = shipped,
         .variation = iso,
         .shown = {"Data pipe type 1 is not bulk"}}};
    for (const auto &run : runs) {
        const sim::CameraDescription &camera = run.camera;
        SCOPED_TRACE(run.name);
        const Record image = RunCamera(camera, run.variation);
        Record host;
        {
            voxaimage::HostBuild hostBuild;
            host = RunCamera(camera, run.variation);
        }
        EXPECT_EQ(FirstDifference(image.statuses, host.statuses), "");
        EXPECT_EQ(FirstDifference(image.lines, host.lines), "");
        EXPECT_EQ(FirstDifference(image.requests, host.requests), "");
        EXPECT_EQ(image.asserts, CheckedImage() ? host.asserts : std::vector<std::string>{});
        // Device input of every kind is handled without an assertion; only the class
        // extension's broken promise is asserted, once (so that the comparison means something).
        const bool streams = run.variation.dataPipe == UsbdPipeTypeBulk;
        ASSERT_EQ(host.asserts.size(), streams ? 1u : 0u) << (host.asserts.empty() ? "" : host.asserts.front());
        if (streams) {
            EXPECT_EQ(host.asserts[0].rfind("RawFrameLength <= ONCE_TRANS_LEN VoxaDrv:", 0), 0u) << host.asserts[0];
        }
        EXPECT_TRUE(image.problems.empty()) << image.problems.front();
        EXPECT_TRUE(host.problems.empty()) << host.problems.front();
        ASSERT_EQ(image.frames.size(), host.frames.size());
        for (size_t i = 0; i < image.frames.size(); ++i)
            EXPECT_TRUE(image.frames[i] == host.frames[i]) << "record " << i;
        EXPECT_GT(image.lines.size(), run.variation.dataPipe == UsbdPipeTypeBulk ? 100u : 5u);
        for (const std::string &text : run.shown) {
            EXPECT_TRUE(std::any_of(image.lines.begin(), image.lines.end(), [&](const std::string &l) {
                return l.find(text) != std::string::npos;
            })) << text;
        }
        if (!run.status.empty()) {
            EXPECT_NE(std::find(image.statuses.begin(), image.statuses.end(), run.status), image.statuses.end())
                << run.status;
        }
    }
}

// Power changes, late and deferred requests and a removal take the same slots and import
// thunks of the images (save and restore state, the completion routines, the interface's
// dereference) as of the host build, with the same outcome and no assertion.
TEST_F(SameAsHostBuild, PowerRemovalPendingAndDeferredRequests) {
    Variation lifecycle;
    lifecycle.life = PowerPendingDeferredAndRemoval;
    const Record image = RunCamera(sim::CameraDescription{}, lifecycle);
    Record host;
    {
        voxaimage::HostBuild hostBuild;
        host = RunCamera(sim::CameraDescription{}, lifecycle);
    }
    EXPECT_EQ(FirstDifference(image.statuses, host.statuses), "");
    EXPECT_EQ(FirstDifference(image.lines, host.lines), "");
    EXPECT_EQ(FirstDifference(image.requests, host.requests), "");
    EXPECT_EQ(image.asserts, std::vector<std::string>{});
    EXPECT_EQ(host.asserts, std::vector<std::string>{});
    EXPECT_TRUE(image.problems.empty()) << image.problems.front();
    EXPECT_TRUE(host.problems.empty()) << host.problems.front();
    ASSERT_EQ(image.frames.size(), host.frames.size());
    for (size_t i = 0; i < image.frames.size(); ++i) EXPECT_TRUE(image.frames[i] == host.frames[i]) << "record " << i;
    // The run means something: every slot and path it is for shows.
    for (const char *text : {"VOXA_SaveState ++", "VOXA_RestoreState ++", "VOXA(IRQL 02): VOXA_StopVideoCapture ++",
                             "VOXA_UnInitialize ++"}) {
        EXPECT_TRUE(std::any_of(image.lines.begin(), image.lines.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        })) << text;
    }
}

} // namespace
