// The picture controls as a user sees them: the virtual camera's sensor applies brightness,
// contrast and hue to its scene, so a set through the property path changes the frames the
// driver delivers, in the direction the control names.
#include <cmath>
#include <complex>
#include <memory>

#include "platform/ks.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kTransfersPerRead = 128;

// Full-range luma and chroma of top-down RGB, as the sensor's mapping defines them.
struct Ycc {
    double y, cb, cr;
};
Ycc ToYcc(const uint8_t *p) {
    return {0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2], -0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2],
            0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2]};
}

struct Stats {
    double meanLuma = 0, lumaSpread = 0; // mean and standard deviation
    std::vector<std::complex<double>> chroma;
};
Stats Measure(const std::vector<uint8_t> &rgb) {
    Stats s;
    const size_t n = rgb.size() / 3;
    double sum = 0, squares = 0;
    for (size_t i = 0; i < n; ++i) {
        const Ycc c = ToYcc(&rgb[3 * i]);
        sum += c.y;
        squares += c.y * c.y;
        s.chroma.emplace_back(c.cb, c.cr);
    }
    s.meanLuma = sum / n;
    s.lumaSpread = std::sqrt(std::max(0.0, squares / n - s.meanLuma * s.meanLuma));
    return s;
}
// How far the colours of `after` are turned from those of `before`, in degrees (-180..180),
// weighted by how coloured each pixel is.
double TurnDegrees(const Stats &before, const Stats &after) {
    std::complex<double> sum;
    for (size_t i = 0; i < before.chroma.size(); ++i) sum += std::conj(before.chroma[i]) * after.chroma[i];
    return std::arg(sum) * 180 / kPi;
}

TEST(PictureControls, MappingOnPlainColours) {
    const struct Case {
        const char *what;
        sim::PictureControls controls;
        uint8_t in[3];
        int out[3]; // expected, within one level
    } cases[] = {
        {.what = "built-in power-on values: unchanged", .controls = {}, .in = {201, 99, 7}, .out = {201, 99, 7}},
        {.what = "brightness at its minimum: luma -64",
         .controls = {{0, 0, 8}, {3, 0, 6}, {0, 0, 6}},
         .in = {128, 128, 128},
         .out = {64, 64, 64}},
        {.what = "brightness at its maximum: luma +64",
         .controls = {{8, 0, 8}, {3, 0, 6}, {0, 0, 6}},
         .in = {128, 128, 128},
         .out = {192, 192, 192}},
        {.what = "brightness one step above the middle",
         .controls = {{5, 0, 8}, {3, 0, 6}, {0, 0, 6}},
         .in = {100, 100, 100},
         .out = {116, 116, 116}},
        {.what = "brightness below its range counts as its minimum",
         .controls = {{0, 2, 10}, {3, 0, 6}, {0, 0, 6}},
         .in = {128, 128, 128},
         .out = {64, 64, 64}},
        {.what = "contrast at its minimum: x0.5 about mid-grey",
         .controls = {{4, 0, 8}, {0, 0, 6}, {0, 0, 6}},
         .in = {200, 200, 200},
         .out = {164, 164, 164}},
        {.what = "contrast at its maximum: x2, clipped",
         .controls = {{4, 0, 8}, {6, 0, 6}, {0, 0, 6}},
         .in = {160, 160, 160},
         .out = {192, 192, 192}},
        {.what = "range of one value: neutral",
         .controls = {{9, 9, 9}, {3, 3, 3}, {5, 5, 5}},
         .in = {10, 20, 30},
         .out = {10, 20, 30}},
        // A half turn negates the chroma and keeps the luma (109.25 here): each channel c
        // becomes 2 * luma - c.
        {.what = "hue half a turn",
         .controls = {{4, 0, 8}, {3, 0, 6}, {1, 0, 1}},
         .in = {150, 100, 50},
         .out = {69, 119, 169}},
    };
    for (const Case &c : cases) {
        uint8_t px[3] = {c.in[0], c.in[1], c.in[2]};
        sim::ApplyPictureControls(px, 1, c.controls);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.out[k], 1) << c.what << ", channel " << k;
    }
}

class PictureControlsStreamTest : public VoxaTest {
protected:
    // Streams the built-in camera through the driver: one frame as the camera powered on,
    // then the control set through the property path while streaming, then the frame that
    // shows it. Returns both frames as top-down RGB.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Stream(ULONG id, LONG value) {
        sim::VirtualCamera camera;
        sim::Device device(&camera);
        std::pair<std::vector<uint8_t>, std::vector<uint8_t>> frames;
        EXPECT_EQ(device.BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView info = device.GetStreamInfo();
        if (info.formats.empty()) {
            ADD_FAILURE() << "no format published";
            return frames;
        }
        const sim::IntersectResult r = device.Intersect(info.formats[0]);
        EXPECT_EQ(device.OpenStream(r.videoFormat()), STATUS_SUCCESS);
        EXPECT_EQ(device.StartCapture(), STATUS_SUCCESS);
        auto read = [&] {
            sim::CaptureFrame f = device.ReadFrame(kTransfersPerRead);
            EXPECT_TRUE(f.delivered);
            return f.delivered ? sim::DibToRgb(f.data.data(), f.width, f.height) : std::vector<uint8_t>();
        };
        frames.first = read();
        KSPROPERTY_VIDEOPROCAMP_S request{}, data{};
        request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        request.Property.Id = id;
        request.Property.Flags = KSPROPERTY_TYPE_SET;
        data = request;
        data.Value = value;
        data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        EXPECT_EQ(device.DeviceProperty(&request, sizeof request, &data, sizeof data).status, STATUS_SUCCESS);
        read(); // may have begun before the set
        frames.second = read();
        device.CloseStream();
        return frames;
    }
};

// The scene moves between the two frames, but far less than any control step changes it.
TEST_F(PictureControlsStreamTest, FramesChangeInTheDirectionOfTheControl) {
    const struct Case {
        const char *what;
        ULONG id;
        LONG value;
        double (*measure)(const Stats &before, const Stats &after);
        double low, high; // the measure must fall in this range
    } cases[] = {
        {.what = "brightness 8: mean luma up by about 64",
         .id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .value = 8,
         .measure = [](const Stats &b, const Stats &a) { return a.meanLuma - b.meanLuma; },
         .low = 40,
         .high = 70},
        {.what = "brightness 0: mean luma down by about 64",
         .id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .value = 0,
         .measure = [](const Stats &b, const Stats &a) { return a.meanLuma - b.meanLuma; },
         .low = -70,
         .high = -40},
        {.what = "contrast 6: luma spread doubled",
         .id = KSPROPERTY_VIDEOPROCAMP_CONTRAST,
         .value = 6,
         .measure = [](const Stats &b, const Stats &a) { return a.lumaSpread / b.lumaSpread; },
         .low = 1.5,
         .high = 2.1},
        {.what = "contrast 0: luma spread halved",
         .id = KSPROPERTY_VIDEOPROCAMP_CONTRAST,
         .value = 0,
         .measure = [](const Stats &b, const Stats &a) { return a.lumaSpread / b.lumaSpread; },
         .low = 0.45,
         .high = 0.55},
        {.what = "hue 2 of 0..6: colours turned 2/7 of a turn",
         .id = KSPROPERTY_VIDEOPROCAMP_HUE,
         .value = 2,
         .measure = [](const Stats &b, const Stats &a) { return TurnDegrees(b, a); },
         .low = 360.0 * 2 / 7 - 8,
         .high = 360.0 * 2 / 7 + 8},
        {.what = "hue 0: colours kept",
         .id = KSPROPERTY_VIDEOPROCAMP_HUE,
         .value = 0,
         .measure = [](const Stats &b, const Stats &a) { return TurnDegrees(b, a); },
         .low = -8,
         .high = 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto frames = Stream(c.id, c.value);
        if (frames.first.empty() || frames.second.empty()) continue;
        const double m = c.measure(Measure(frames.first), Measure(frames.second));
        EXPECT_GE(m, c.low);
        EXPECT_LE(m, c.high);
    }
}

} // namespace
