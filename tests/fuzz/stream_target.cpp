// The raw transfer stream into VOXA_ProcessRawVideoFrameEx, with the real decoder behind it,
// across capture stop, start and format change. The input picks the opening format, then is
// a list of steps; a transfer step gives its length and bytes, so transfer boundaries fall
// wherever the input puts them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/camera.h"
#include "sim/classext.h"
#include "sim/scene.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

using voxafuzz::Bytes;

// kRefusePool: one of the next pool allocations fails, as under low resources.
enum Step : uint8_t { kTransfer, kStop, kStart, kFormat, kRefusePool, kSteps };
constexpr ULONG kMaxImage = 64u << 20;  // what a class extension would allocate at most
constexpr ULONG kTransferLength = 1024; // what allocate bandwidth answers for stream 0
constexpr uint32_t kSeedTransfer = kTransferLength;

KS_DATAFORMAT_VIDEOINFOHEADER AsFormat(const std::vector<uint8_t> &bytes) {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f, bytes.data(), std::min(bytes.size(), sizeof f));
    return f;
}

// The format the intersection answers for published range `pick`; false when it refuses.
bool Negotiate(sim::Device &device, uint8_t pick, KS_DATAFORMAT_VIDEOINFOHEADER *format) {
    const sim::StreamInfoView info = device.GetStreamInfo();
    if (info.formats.empty()) return false;
    const sim::IntersectResult r = device.Intersect(info.formats[pick % info.formats.size()]);
    if (r.status != STATUS_SUCCESS) return false;
    *format = r.videoFormat();
    return true;
}

// One transfer as the class extension hands it over: a raw buffer of the length allocate
// bandwidth answered, `bytes` at its start, and the read's capture buffer, each an exactly
// sized heap block. Also when no capture runs, which the class extension should not do but
// the driver must survive.
void Transfer(sim::Device &device, std::vector<uint8_t> &frameCtx, const Bytes &bytes) {
    const ULONG answered = device.captureStats().rawFrameLength;
    const ULONG rawLength = answered != 0 ? answered : kTransferLength;
    const ULONG image = std::min(AsFormat(device.openFormat()).VideoInfoHeader.bmiHeader.biSizeImage, kMaxImage);
    std::unique_ptr<uint8_t[]> raw(new uint8_t[rawLength]());
    if (!bytes.empty()) std::memcpy(raw.get(), bytes.data(), std::min<size_t>(bytes.size(), rawLength));
    std::unique_ptr<uint8_t[]> capture(new uint8_t[image]);
    // The class extension's marker: a call that reports no frame must leave it as it was.
    static const uint8_t kMarker[] = {0xEF, 0xBE, 0xAD, 0xDE};
    const size_t marker = std::min<size_t>(image, sizeof kMarker);
    std::memcpy(capture.get(), kMarker, marker);
    ULONG returned = 0xDEADBEEF;
    sim::IrqlScope irql(DISPATCH_LEVEL);
    const NTSTATUS status = device.callbacksEx()->CamProcessRawVideoFrameEx(
        device.physicalDeviceObject(), device.devCtx(), frameCtx.data(), capture.get(), image, raw.get(), rawLength, 1,
        &returned, static_cast<ULONG>(std::min<size_t>(bytes.size(), rawLength)), 0);
    if (status == STATUS_SUCCESS && returned > image) {
        std::fprintf(stderr, "raw-frame routine reported %lu bytes of a %lu-byte capture buffer\n",
                     static_cast<unsigned long>(returned), static_cast<unsigned long>(image));
        std::abort();
    }
    if (status != STATUS_SUCCESS && (returned != 0 || std::memcmp(capture.get(), kMarker, marker) != 0)) {
        std::fprintf(stderr,
                     "raw-frame routine reported no frame (0x%lX) but returned %lu bytes or changed the marker\n",
                     static_cast<unsigned long>(status), static_cast<unsigned long>(returned));
        std::abort();
    }
}

// A picture as the camera sends it: length word, JPEG, cut into transfers.
void PutPicture(voxafuzz::Writer &w, const Bytes &jpeg, uint32_t announced) {
    Bytes wire = {static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                  static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
    wire.insert(wire.end(), jpeg.begin(), jpeg.end());
    for (size_t at = 0; at < wire.size(); at += kSeedTransfer) {
        const size_t n = std::min<size_t>(kSeedTransfer, wire.size() - at);
        w.U8(kTransfer).U16(static_cast<uint32_t>(n));
        w.Put(
            Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
}

Bytes Picture(int w, int h, int frame, int restartRows = 0) {
    return sim::EncodeJpeg(sim::Scene::Render(w, h, frame).data(), w, h, 75, restartRows);
}

} // namespace

std::vector<Bytes> voxafuzz::Seeds() {
    std::vector<Bytes> seeds;
    // Published ranges: 0 is 320x240, 1 is 160x128.
    const Bytes small = Picture(160, 128, 1), large = Picture(320, 240, 2), marked = Picture(160, 128, 3, 1);
    {
        voxafuzz::Writer w;
        w.U8(1);
        PutPicture(w, small, static_cast<uint32_t>(small.size()));
        PutPicture(w, marked, static_cast<uint32_t>(marked.size()));
        seeds.push_back(w.out);
    }
    { // a picture cut short by a stop, then a format change while capturing
        voxafuzz::Writer w;
        w.U8(0);
        PutPicture(w, large, static_cast<uint32_t>(large.size()));
        w.U8(kTransfer).U16(600).Put(Bytes(large.begin(), large.begin() + 600));
        w.U8(kStop).U8(kStart).U8(kFormat).U8(1);
        PutPicture(w, small, static_cast<uint32_t>(small.size()));
        seeds.push_back(w.out);
    }
    { // a length word that overstates the picture, then an empty transfer
        voxafuzz::Writer w;
        w.U8(1);
        PutPicture(w, small, static_cast<uint32_t>(small.size() + 3000));
        w.U8(kTransfer).U16(0);
        PutPicture(w, small, static_cast<uint32_t>(small.size()));
        seeds.push_back(w.out);
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    voxafuzz::Input in(data, size);
    voxafuzz::InputSimulation input("VOXA_ProcessRawVideoFrameEx");
    {
        sim::VirtualCamera camera;
        sim::Device device(&camera);
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        if (device.BringUp() == STATUS_SUCCESS && Negotiate(device, in.U8(), &format) &&
            device.OpenStream(format) == STATUS_SUCCESS && device.StartCapture() == STATUS_SUCCESS) {
            std::vector<uint8_t> frameCtx(std::max<ULONG>(input.simulation().registration().frameContextSize, 1));
            while (!in.Done()) {
                switch (in.U8() % kSteps) {
                case kTransfer: {
                    const uint16_t length = in.U16();
                    const Bytes bytes = in.Take(length);
                    Transfer(device, frameCtx, bytes);
                    break;
                }
                case kStop: device.StopCapture(); break;
                case kStart: device.StartCapture(); break;
                case kFormat:
                    if (Negotiate(device, in.U8(), &format)) device.SetDataFormat(format);
                    break;
                case kRefusePool: sim::Kernel::Current().FailNthAllocation(1 + in.U8() % 4); break;
                }
            }
        }
        device.CloseStream();
    }
    return 0;
}
