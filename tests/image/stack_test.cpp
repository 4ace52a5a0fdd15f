// The stack each call chain of the shipped images takes, measured by running them: the
// target's budget is 2 KiB per chain, and only the compiled code of each toolchain shows what
// a chain really takes. The images run on a painted stack of their own (sim/image_stack.h),
// so a figure holds the simulation's arguments and return address and every image frame
// below them, the decoder's inside the driver's, and none of the simulation's frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <string>

#include "sim/camera.h"
#include "sim/classext.h"
#include "sim/image_stack.h"
#include "sim/scene.h"
#include "tests/image/images.h"

namespace {

constexpr size_t kBudget = 2048;

// The build the images came from: the name of the directory above bin/.
std::string Build() {
    std::string dir = voxaimage::ImageDirectory();
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/bin") == 0) dir.resize(dir.size() - 4);
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// The deepest call into the images that `chain` makes, every one of them measured.
size_t Measure(const std::function<void()> &chain) {
    sim::ImageStack stack;
    chain();
    EXPECT_GT(stack.Calls(), 0u) << "the chain never reached an image";
    EXPECT_EQ(stack.CallsOffStack(), 0u) << "image code ran off the measured stack";
    return stack.Deepest();
}

void Report(const std::string &chain, size_t bytes) {
    EXPECT_GT(bytes, 0u) << chain;
    EXPECT_LE(bytes, kBudget) << chain;
    std::printf("[ figures  ] %s: %zu bytes of stack in %s\n", chain.c_str(), bytes, Build().c_str());
}

class ImageStackTest : public voxaimage::ImageTest {
protected:
    void SetUp() override {
        if (!sim::kImageStackSupported) GTEST_SKIP() << "stacks are switched only in the 32-bit build";
    }
    void TearDown() override {
        for (const std::string &p : sim::Simulation::Current().Problems()) ADD_FAILURE() << "verifier: " << p;
    }
};

// A proc-amp property as the stream class hands it over: the request and its data record.
struct ProcAmp {
    KSPROPERTY_VIDEOPROCAMP_S data{};
    KSPROPERTY request{};
    STREAM_PROPERTY_DESCRIPTOR desc{};
    ProcAmp(ULONG id, LONG value) {
        data.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        data.Property.Id = id;
        data.Value = value;
        data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        request = data.Property;
        desc = {&request, 0, &data, sizeof request, sizeof data};
    }
};

// The actual frame rate, a video-control property whose request carries a stream index.
struct FrameRate {
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S request{};
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S data{};
    STREAM_PROPERTY_DESCRIPTOR desc{};
    FrameRate() {
        request.Property.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
        request.Property.Id = KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        desc = {&request.Property, 0, &data, sizeof request, sizeof data};
    }
};

// One camera from load to removal, every entry point the stream class and the class
// extension call measured on its own.
TEST_F(ImageStackTest, EveryDriverEntryPointStaysWithinTheBudget) {
    sim::CameraDescription description;
    description.sizes = {{640, 480}, {320, 240}};
    sim::VirtualCamera camera(description);
    Report("DriverEntry", Measure([] { EXPECT_EQ(sim::Simulation::Current().LoadDriver(), STATUS_SUCCESS); }));
    {
        sim::Device device(&camera);
        Report("SRB_INITIALIZE_DEVICE: configuration, parameter block",
               Measure([&] { EXPECT_EQ(device.SendAdapterSrb(SRB_INITIALIZE_DEVICE).status(), STATUS_SUCCESS); }));
        EXPECT_TRUE(device.initialized());
        Report("SRB_INITIALIZATION_COMPLETE: class interface", Measure([&] {
                   EXPECT_EQ(device.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE).status(), STATUS_SUCCESS);
               }));
        sim::StreamInfoView info;
        Report("SRB_GET_STREAM_INFO", Measure([&] { info = device.GetStreamInfo(); }));
        ASSERT_EQ(info.status, STATUS_SUCCESS);
        ASSERT_EQ(info.formats.size(), 2u);
        KS_DATAFORMAT_VIDEOINFOHEADER formats[2] = {};
        size_t intersection = 0;
        for (size_t i = 0; i < 2; ++i) {
            intersection = std::max(intersection, Measure([&] {
                                        const sim::IntersectResult x = device.Intersect(info.formats[i]);
                                        EXPECT_EQ(x.status, STATUS_SUCCESS);
                                        formats[i] = x.videoFormat();
                                    }));
        }
        Report("SRB_GET_DATA_INTERSECTION", intersection);
        Report("SRB_OPEN_STREAM", Measure([&] { EXPECT_EQ(device.OpenStream(formats[0]), STATUS_SUCCESS); }));
        Report("capture start: bandwidth, frame size, streaming on",
               Measure([&] { EXPECT_EQ(device.StartCapture(), STATUS_SUCCESS); }));
        Report("read completion: 640x480 pictures", Measure([&] {
                   for (int i = 0; i < 2; ++i) EXPECT_TRUE(device.ReadFrame().delivered);
               }));
        for (const bool set : {false, true}) {
            ProcAmp p(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 5);
            const SRB_COMMAND command = set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY;
            Report(set ? "SRB_SET_DEVICE_PROPERTY: proc-amp, vendor request" : "SRB_GET_DEVICE_PROPERTY: proc-amp",
                   Measure([&] {
                       sim::SrbRecord &srb = device.SendAdapterSrb(
                           command, [&](HW_STREAM_REQUEST_BLOCK &s) { s.CommandData.PropertyInfo = &p.desc; });
                       EXPECT_EQ(srb.status(), STATUS_SUCCESS);
                   }));
        }
        FrameRate rate;
        Report("SRB_GET_DEVICE_PROPERTY: actual frame rate", Measure([&] {
                   sim::SrbRecord &srb =
                       device.SendAdapterSrb(SRB_GET_DEVICE_PROPERTY, [&](HW_STREAM_REQUEST_BLOCK &s) {
                           s.CommandData.PropertyInfo = &rate.desc;
                       });
                   EXPECT_EQ(srb.status(), STATUS_SUCCESS);
               }));
        Report("SRB_SET_DATA_FORMAT, capture restarted at 320x240",
               Measure([&] { EXPECT_EQ(device.SetDataFormat(formats[1]), STATUS_SUCCESS); }));
        Report("read completion: 320x240 pictures", Measure([&] {
                   for (int i = 0; i < 2; ++i) EXPECT_TRUE(device.ReadFrame().delivered);
               }));
        Report("capture stop", Measure([&] { EXPECT_EQ(device.StopCapture(), STATUS_SUCCESS); }));
        Report("SRB_CLOSE_STREAM", Measure([&] { EXPECT_EQ(device.CloseStream(), STATUS_SUCCESS); }));
        Report("SRB_UNINITIALIZE_DEVICE",
               Measure([&] { EXPECT_EQ(device.SendAdapterSrb(SRB_UNINITIALIZE_DEVICE).status(), STATUS_SUCCESS); }));
    }
}

// What the decoder does for a picture depends on how it was encoded: the read completion
// with each kind of picture the decoder takes its deepest paths for, and with a picture
// larger than the stream's frame, scaled down.
struct Picture {
    const char *what;
    int width, height; // the JPEG's size
    sim::JpegOptions options;
    int outWidth, outHeight; // the capture buffer's size
};

std::vector<Picture> Pictures() {
    sim::JpegOptions progressive;
    progressive.progressive = true;
    progressive.sampling = sim::Sampling::S420;
    sim::JpegOptions restarts;
    restarts.restartRows = 1;
    sim::JpegOptions full;
    full.sampling = sim::Sampling::S444;
    return {
        {"camera 320x240", 320, 240, {}, 320, 240},
        {"camera 640x480", 640, 480, {}, 640, 480},
        {"progressive 4:2:0", 320, 240, progressive, 320, 240},
        {"restart markers", 320, 240, restarts, 320, 240},
        {"4:4:4 scaled down to 1/4 and resampled", 640, 480, full, 150, 110},
    };
}

TEST_F(ImageStackTest, ReadCompletionWithEveryKindOfPictureStaysWithinTheBudget) {
    for (const Picture &p : Pictures()) {
        SCOPED_TRACE(p.what);
        sim::CameraDescription description;
        description.sizes = {{static_cast<uint16_t>(p.outWidth), static_cast<uint16_t>(p.outHeight)}};
        sim::VirtualCamera camera(description);
        const std::vector<uint8_t> rgb = sim::Scene::Render(p.width, p.height, 3);
        const std::vector<uint8_t> jpeg = sim::EncodeJpeg(rgb.data(), p.width, p.height, p.options);
        camera.pictureSource = [&](const sim::FrameSize &, uint64_t) { return jpeg; };
        sim::Device device(&camera);
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = device.GetStreamInfo();
        ASSERT_EQ(info.formats.size(), 1u);
        ASSERT_EQ(device.OpenStream(device.Intersect(info.formats[0]).videoFormat()), STATUS_SUCCESS);
        ASSERT_EQ(device.StartCapture(), STATUS_SUCCESS);
        Report(std::string("read completion: ") + p.what, Measure([&] {
                   for (int i = 0; i < 2; ++i) EXPECT_TRUE(device.ReadFrame().delivered);
               }));
    }
}

// The paths a spoilt picture or transfer takes: refusals, traces, the decoder's errors.
TEST_F(ImageStackTest, ReadCompletionWithSpoiltPicturesAndTransfersStaysWithinTheBudget) {
    sim::VirtualCamera camera;
    const sim::PictureFault faults[] = {
        sim::PictureFault::BadMarker,       sim::PictureFault::ShortFirstChunk, sim::PictureFault::ZeroLength,
        sim::PictureFault::HugeLength,      sim::PictureFault::EmptyTransfers,  sim::PictureFault::TruncatedJpeg,
        sim::PictureFault::CorruptJpeg,     sim::PictureFault::EndOnBoundary,   sim::PictureFault::TrailingBytes,
        sim::PictureFault::NoHuffmanTables, sim::PictureFault::RestartMarkers,
    };
    for (const sim::PictureFault f : faults) camera.QueueFault(f);
    sim::Device device(&camera);
    ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
    const sim::StreamInfoView info = device.GetStreamInfo();
    ASSERT_FALSE(info.formats.empty());
    ASSERT_EQ(device.OpenStream(device.Intersect(info.formats[0]).videoFormat()), STATUS_SUCCESS);
    ASSERT_EQ(device.StartCapture(), STATUS_SUCCESS);
    Report("read completion: every picture fault", Measure([&] {
               for (size_t i = 0; i <= std::size(faults); ++i) device.ReadFrame();
               EXPECT_TRUE(device.ReadFrame().delivered);
           }));
    sim::TransferFaultRates rates;
    rates.lost = rates.duplicated = rates.truncated = rates.corrupt = rates.falseStart = 0.05;
    camera.SetTransferFaults(rates);
    Report("read completion: transfers lost, repeated, cut, garbled, false starts", Measure([&] {
               for (int i = 0; i < 8; ++i) device.ReadFrame();
           }));
    EXPECT_GT(camera.sentPictures().size(), std::size(faults) + 8);
}

TEST_F(ImageStackTest, TheDecoderExportAloneStaysWithinTheBudget) {
    sim::DecoderImage &decoder = voxaimage::Images().decoder();
    ASSERT_NE(sim::CallImage(decoder.jpegStartup), 0u);
    for (const Picture &p : Pictures()) {
        SCOPED_TRACE(p.what);
        const std::vector<uint8_t> rgb = sim::Scene::Render(p.width, p.height, 3);
        std::vector<uint8_t> jpeg = sim::EncodeJpeg(rgb.data(), p.width, p.height, p.options);
        std::vector<uint8_t> dib(sim::DibStride(p.outWidth) * p.outHeight);
        // Twice: the first call of a size allocates its memory, the second does not.
        Report(std::string("ConvertJpeg2RGB: ") + p.what, Measure([&] {
                   for (int i = 0; i < 2; ++i) {
                       EXPECT_EQ(sim::CallImage(decoder.convertJpeg2Rgb, jpeg.data(), static_cast<ULONG>(jpeg.size()),
                                                dib.data(), static_cast<ULONG>(dib.size()), p.outWidth, p.outHeight),
                                 STATUS_SUCCESS);
                   }
               }));
    }
    sim::CallImage(decoder.jpegShutdown);
}

// The measurement itself: image code run off the measured stack is caught, and a call into
// an image from a routine an image called is part of the outer call.
TEST_F(ImageStackTest, CallsThatBypassTheMeasuredStackAreCounted) {
    sim::DecoderImage &decoder = voxaimage::Images().decoder();
    sim::ImageStack stack;
    ASSERT_NE(decoder.jpegStartup(), 0u); // straight in, as no simulation call should
    EXPECT_GT(stack.CallsOffStack(), 0u);
    EXPECT_EQ(stack.Calls(), 0u);
    EXPECT_EQ(stack.Deepest(), 0u);
    sim::CallImage(decoder.jpegShutdown);
    EXPECT_EQ(stack.Calls(), 1u);
    EXPECT_GT(stack.Deepest(), 0u);
}

TEST_F(ImageStackTest, NestedCallsArePartOfTheOuterCall) {
    sim::VirtualCamera camera;
    sim::Device device(&camera);
    sim::ImageStack stack;
    // The class extension configures and initialises the camera inside the SRB's hand-over.
    ASSERT_EQ(device.SendAdapterSrb(SRB_INITIALIZE_DEVICE).status(), STATUS_SUCCESS);
    EXPECT_TRUE(device.initialized());
    EXPECT_EQ(stack.Calls(), 1u);
    EXPECT_EQ(stack.CallsOffStack(), 0u);
    EXPECT_GT(stack.Deepest(), 0u);
}

} // namespace
