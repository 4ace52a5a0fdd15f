// Property, intersection, format and stream SRBs through the adapter dispatcher and the
// stream's control routine of a camera that came up normally. The input is a list of
// requests; each gives its command, sizes, GUIDs, ids, flags and record bytes. Every record
// handed over is an exactly sized heap block, so an access past what was handed over is caught.
#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/camera.h"
#include "sim/classext.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

using voxafuzz::Bytes;
using voxafuzz::Input;

// kCapture starts the capture of an open stream, or reads a frame from a running one: the
// requests may come while pictures arrive. kRefusePool has one of the next pool allocations
// fail, as under low resources.
enum Request : uint8_t {
    kDeviceProperty,
    kStreamProperty,
    kIntersection,
    kOpen,
    kClose,
    kSetFormat,
    kStreamCommand,
    kDeviceCommand,
    kCapture,
    kRefusePool,
    kRequests
};
constexpr size_t kTransfersPerRead = 64;
// Frames read per input at most: each costs a decode, and the requests are what is fuzzed.
constexpr int kReadsPerInput = 2;

constexpr ULONG kMaxProperty = 512;
constexpr ULONG kMaxFormat = 512;
constexpr ULONG kMaxOutput = 1024;

const GUID *const kSets[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEOCONTROL, &KSPROPSETID_Connection,
                             &PROPSETID_VIDCAP_DROPPEDFRAMES, &KSDATAFORMAT_TYPE_VIDEO};
constexpr size_t kSetCount = sizeof kSets / sizeof kSets[0];

const SRB_COMMAND kStreamCommands[] = {SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE,      SRB_PROPOSE_DATA_FORMAT,
                                       SRB_GET_DATA_FORMAT,  SRB_OPEN_MASTER_CLOCK,     SRB_SET_STREAM_RATE,
                                       SRB_BEGIN_FLUSH,      SRB_UNKNOWN_STREAM_COMMAND};
// Initialisation and removal are the stream class's own sequence, not a caller's request.
const SRB_COMMAND kDeviceCommands[] = {
    SRB_CHANGE_POWER_STATE, SRB_OPEN_DEVICE_INSTANCE,    SRB_CLOSE_DEVICE_INSTANCE, SRB_UNKNOWN_DEVICE_COMMAND,
    SRB_PAGING_OUT_DRIVER,  SRB_INITIALIZATION_COMPLETE, SRB_GET_STREAM_INFO};

// A heap block of exactly n bytes: fill first, then the input's bytes over it.
struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    ULONG size = 0;
    Block(ULONG n, Input &in, uint8_t fill) : bytes(new uint8_t[n]), size(n) {
        std::memset(bytes.get(), fill, n);
        const Bytes b = in.Take(n);
        if (!b.empty()) std::memcpy(bytes.get(), b.data(), b.size());
    }
    Block(const Bytes &start, ULONG n) : bytes(new uint8_t[n]()), size(n) {
        if (!start.empty()) std::memcpy(bytes.get(), start.data(), std::min<size_t>(start.size(), n));
    }
    uint8_t *get() { return size ? bytes.get() : nullptr; }
};

// A property request: the request record starts with a KSPROPERTY of the input's set, id and
// flags, then the input's bytes; the data record is the input's bytes. A zero size hands over
// no record at all.
struct Property {
    Block request, data;
    STREAM_PROPERTY_DESCRIPTOR desc{};
    Property(Input &in) : request(in.U16() % kMaxProperty, in, 0), data(in.U16() % kMaxOutput, in, 0xCC) {
        KSPROPERTY p{};
        const uint8_t set = in.U8();
        if (set % (kSetCount + 1) < kSetCount)
            p.Set = *kSets[set % (kSetCount + 1)];
        else
            for (auto &b : p.Set.Data4) b = in.U8();
        p.Id = set & 0x80 ? in.U32() : in.U8() % 16;
        p.Flags = in.U32();
        if (request.size) std::memcpy(request.get(), &p, std::min<size_t>(request.size, sizeof p));
        desc = {reinterpret_cast<PKSPROPERTY>(request.get()), in.U8(), data.get(), request.size, data.size};
    }
};

// A format or range: the negotiated format's bytes as the start, the declared size from the
// input (at least the fixed head), then a few bytes patched by the input.
Block Format(Input &in, const Bytes &start, size_t head) {
    const ULONG size = std::max<ULONG>(in.U16() % kMaxFormat, static_cast<ULONG>(head));
    Block b(start, size);
    for (uint8_t n = in.U8() % 8; n > 0; --n) {
        const uint16_t at = in.U16();
        b.bytes[at % size] = in.U8();
    }
    reinterpret_cast<KSDATAFORMAT *>(b.get())->FormatSize = size;
    return b;
}

Bytes AsBytes(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

void Send(sim::Device &device, Input &in, const Bytes &range, const Bytes &format, int &reads) {
    const uint8_t op = in.U8();
    switch (op % kRequests) {
    case kDeviceProperty: {
        Property p(in);
        device.SendAdapterSrb(op & 0x80 ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY,
                              [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.PropertyInfo = &p.desc; });
        break;
    }
    case kStreamProperty: {
        Property p(in);
        if (device.streamOpen())
            device.SendStreamControlSrb(op & 0x80 ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY,
                                        [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.PropertyInfo = &p.desc; });
        break;
    }
    case kIntersection: {
        Block r = Format(in, range, sizeof(KSDATARANGE));
        const ULONG stream = in.U8() % 3;
        Block out(in.U16() % kMaxOutput, in, 0xEE);
        device.SendIntersection(r.get(), stream, out.get(), out.size);
        break;
    }
    case kOpen: {
        Block f = Format(in, format, sizeof(KSDATAFORMAT));
        const ULONG stream = in.U8() % 3;
        // The stream class opens one instance of the one stream at a time.
        if (!device.streamOpen()) device.SendOpenStream(f.get(), stream);
        break;
    }
    case kClose: device.CloseStream(); break;
    case kSetFormat: {
        Block f = Format(in, format, sizeof(KSDATAFORMAT));
        if (device.streamOpen())
            device.SendStreamControlSrb(SRB_SET_DATA_FORMAT, [&](HW_STREAM_REQUEST_BLOCK &srb) {
                srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(f.get());
            });
        break;
    }
    case kStreamCommand: {
        const SRB_COMMAND command = kStreamCommands[in.U8() % (sizeof kStreamCommands / sizeof kStreamCommands[0])];
        Block f = Format(in, format, sizeof(KSDATAFORMAT));
        const uint32_t value = in.U32();
        if (device.streamOpen())
            device.SendStreamControlSrb(command, [&](HW_STREAM_REQUEST_BLOCK &srb) {
                if (command == SRB_PROPOSE_DATA_FORMAT)
                    srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(f.get());
                else
                    srb.CommandData.StreamState = static_cast<KSSTATE>(value);
            });
        break;
    }
    case kCapture:
        if (!device.capturing()) {
            if (device.streamOpen()) device.StartCapture();
        } else if (reads < kReadsPerInput) {
            ++reads;
            device.ReadFrame(kTransfersPerRead);
        }
        break;
    case kRefusePool: sim::Kernel::Current().FailNthAllocation(1 + in.U8() % 4); break;
    case kDeviceCommand: {
        const SRB_COMMAND command = kDeviceCommands[in.U8() % (sizeof kDeviceCommands / sizeof kDeviceCommands[0])];
        const uint32_t value = in.U32();
        if (command == SRB_GET_STREAM_INFO) {
            device.GetStreamInfo();
        } else {
            device.SendAdapterSrb(command, [&](HW_STREAM_REQUEST_BLOCK &srb) {
                srb.CommandData.DeviceState = static_cast<DEVICE_POWER_STATE>(value);
            });
        }
        break;
    }
    }
}

} // namespace

std::vector<Bytes> voxafuzz::Seeds() {
    std::vector<Bytes> seeds;
    auto property = [](voxafuzz::Writer &w, uint8_t op, uint16_t in, uint16_t out, uint8_t set, uint8_t id) {
        w.U8(op).U16(in).Put(Bytes(in, 0)).U16(out).Put(Bytes(out, 0)).U8(set).U8(id).U32(0).U8(0);
    };
    { // every picture control read, then set, at the usual sizes
        voxafuzz::Writer w;
        for (uint8_t id = 0; id < 3; ++id) {
            property(w, kDeviceProperty, 40, 40, 0, id);
            property(w, kDeviceProperty | 0x80, 40, 40, 0, id);
        }
        seeds.push_back(w.out);
    }
    { // intersection size query and call, open, stream properties, format change, close
        voxafuzz::Writer w;
        w.U8(kIntersection).U16(0).U8(0).U8(0).U16(0);
        w.U8(kIntersection).U16(0).U8(0).U8(0).U16(200).Put(Bytes(200, 0));
        w.U8(kOpen).U16(0).U8(0).U8(0);
        for (uint8_t id = 0; id < 6; ++id) property(w, kStreamProperty, 40, 48, 1, id);
        w.U8(kCapture).U8(kCapture).U8(kCapture); // start, then two frames
        property(w, kDeviceProperty, 32, 64, 1, 4);
        const size_t width = offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader.bmiHeader.biWidth);
        w.U8(kSetFormat).U16(0).U8(2).U16(width).U8(0xA0).U16(width + 1).U8(0); // another width
        w.U8(kStreamCommand).U8(2).U16(0).U8(0).U32(0);
        w.U8(kClose);
        seeds.push_back(w.out);
    }
    { // the other adapter requests with nothing handed over
        voxafuzz::Writer w;
        for (uint8_t c = 0; c < 7; ++c) w.U8(kDeviceCommand).U8(c).U32(c);
        property(w, kDeviceProperty, 0, 0, 0, 0);
        seeds.push_back(w.out);
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const voxafuzz::InputSimulation input("SRB dispatch");
    {
        sim::VirtualCamera camera;
        sim::Device device(&camera);
        if (device.BringUp() == STATUS_SUCCESS) {
            const sim::StreamInfoView info = device.GetStreamInfo();
            Bytes range, format;
            if (!info.formats.empty()) {
                range = AsBytes(&info.formats[0], sizeof info.formats[0]);
                const sim::IntersectResult r = device.Intersect(info.formats[0]);
                format = r.format;
            }
            int reads = 0;
            while (!in.Done()) Send(device, in, range, format, reads);
            device.CloseStream();
        }
    }
    return 0;
}
