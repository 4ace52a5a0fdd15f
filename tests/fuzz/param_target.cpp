// The parameter block through VOXA_Initialize: the camera answers the input's bytes, as many
// of them as the input says, and reports whatever received length the input says. A camera
// that came up is then described, negotiated, opened and streamed from, which is where the
// sizes it gave are used.
#include "sim/camera.h"
#include "sim/classext.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

using voxafuzz::Bytes;

enum Answer : uint8_t { kWhole = 0, kCut = 1, kMisreport = 2, kRefuse = 4 }; // flags

Bytes Request(uint8_t flags, uint16_t answered, uint16_t reported, const Bytes &block) {
    voxafuzz::Writer w;
    w.U8(flags).U16(answered).U16(reported).Put(block);
    return w.out;
}

} // namespace

std::vector<Bytes> voxafuzz::Seeds() {
    std::vector<Bytes> seeds;
    sim::CameraDescription plain;
    sim::CameraDescription many;
    many.sizes = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};
    many.defaultIndex = 2;
    many.skipWords = {1, 2, 3};
    sim::CameraDescription odd;
    odd.sizes = {{1, 1}, {4095, 3}};
    odd.countOverride = 6;
    odd.lengthWordOverride = 300;
    for (const sim::CameraDescription &d : {plain, many, odd}) {
        const Bytes block = sim::VirtualCamera(d).ParameterBlock();
        seeds.push_back(Request(kWhole, 0, 0, block));
        seeds.push_back(Request(kCut, static_cast<uint16_t>(block.size() - 3), 0, block));
        seeds.push_back(Request(kMisreport, 0, 1000, block));
        seeds.push_back(Request(kRefuse, 0, 0, block));
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    voxafuzz::Input in(data, size);
    const uint8_t flags = in.U8();
    const uint16_t answered = in.U16();
    const uint16_t reported = in.U16();
    // Initialisation rewrites the driver's tables: the input's simulation puts them back.
    const voxafuzz::InputSimulation input("VOXA_Initialize");
    {
        sim::VirtualCamera camera;
        camera.SetRawParameterBlock(in.Rest());
        if (flags & kCut) camera.answerLength = answered;
        if (flags & kMisreport) camera.reportedLengthOverride = reported;
        if (flags & kRefuse) camera.refuseNth = 1; // the read itself fails
        sim::Device device(&camera);
        if (device.BringUp() == STATUS_SUCCESS) {
            const sim::StreamInfoView info = device.GetStreamInfo();
            bool opened = false;
            for (const KS_DATARANGE_VIDEO &range : info.formats) {
                const sim::IntersectResult r = device.Intersect(range);
                if (!opened && r.status == STATUS_SUCCESS)
                    opened = device.OpenStream(r.videoFormat()) == STATUS_SUCCESS;
            }
            if (opened && device.StartCapture() == STATUS_SUCCESS) device.ReadFrame(64);
            device.CloseStream();
        }
    }
    return 0;
}
