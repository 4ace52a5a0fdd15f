/*
 * Draws synthetic pictures, applies brightness, contrast and hue to them, encodes them through
 * TurboJPEG, damages encoded bytes, and scores a capture buffer against the picture it should
 * show. Pictures are top-down RGB, three bytes per pixel with no padding between rows; capture
 * buffers are bottom-up BGR with padded rows, and DibToRgb brings them to the first form before
 * PsnrAgainstRgb compares. Drawing depends only on its arguments, so a caller can draw the same
 * picture again as its reference. EncodeJpeg is the one function that touches process-wide state:
 * it sets an environment variable while it encodes with a restart interval.
 */
#include "sim/scene.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Adding 0.5 before truncation rounds to nearest, so 127.5 becomes 128. The range tests come first
// because converting a double that does not fit uint8_t is undefined.
uint8_t Clamp(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v + 0.5);
}

// 0 inside, 1 outside, with a one-pixel ramp between: edges a camera lens would soften.
double Soft(double distanceOutside) {
    if (distanceOutside <= -0.5) return 0.0;
    if (distanceOutside >= 0.5) return 1.0;
    return distanceOutside + 0.5;
}

} // namespace

// Adding 3 and clearing the two low bits rounds up to a multiple of four: width 5 gives 15, then
// 18, then 16; width 4 stays at 12.
size_t DibStride(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t(3); }

// Blends in a fixed order, background, bars, then disc, so the disc covers the bars. Positions
// scale with the picture's size, except the bars' drift, which is two pixels a frame.
void Scene::Render(int width, int height, uint64_t frame, uint8_t *rgb) {
    const double t = static_cast<double>(frame);
    const double w = width, h = height;
    // The disc travels a Lissajous path; the bars drift to the right.
    const double cx = w * (0.5 + 0.3 * std::sin(2 * kPi * t / 47.0));
    // Periods of 47 and 31 frames share no factor, so the path closes only after 1457 frames.
    const double cy = h * (0.5 + 0.25 * std::sin(2 * kPi * t / 31.0 + 1.0));
    const double radius = h * 0.18;
    const double barShift = t * 2.0;
    const double barTop = h * 0.72, barBottom = h * 0.92;

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double fx = x / w, fy = y / h;
            double r = 128 + 90 * std::sin(2 * kPi * (fx + t / 60.0));
            double g = 128 + 90 * std::sin(2 * kPi * (fy * 0.8 - t / 90.0) + 0.7);
            double b = 40 + 170 * (0.5 * fx + 0.5 * (1.0 - fy));

            // Soft vertical bars: eight hues cycling, each blended over the background.
            if (y >= barTop && y < barBottom) {
                // At width 640 and frame 10, pixel 150 gives fmod(170, 160) / 160 = 0.0625.
                const double u = std::fmod(x + barShift, w / 4.0) / (w / 4.0); // 0..1 across a bar pair
                const double mix = 0.5 - 0.5 * std::cos(2 * kPi * u);
                r = r * 0.4 + 0.6 * (60 + 170 * mix);
                g = g * 0.4 + 0.6 * (200 - 120 * mix);
                b = b * 0.4 + 0.6 * (90 + 100 * std::sin(kPi * u));
            }

            // The half pixels measure from the pixel's centre; the distance is negative inside the
            // disc.
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius;
            const double outside = Soft(d);
            r = r * outside + 235 * (1 - outside);
            g = g * outside + 205 * (1 - outside);
            b = b * outside + 50 * (1 - outside);

            // The cast widens y before the multiplication, so large pictures do not overflow int.
            uint8_t *p = rgb + (static_cast<size_t>(y) * width + x) * 3;
            p[0] = Clamp(r);
            p[1] = Clamp(g);
            p[2] = Clamp(b);
        }
    }
}

std::vector<uint8_t> Scene::Render(int width, int height, uint64_t frame) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    Render(width, height, frame, rgb.data());
    return rgb;
}

namespace {

// Where a value sits in its range, from 0 to 1; the middle for a range of one value.
double Position(const PictureControl &c) {
    if (c.max <= c.min) return 0.5;
    const int v = std::min(std::max(c.value, c.min), c.max);
    return static_cast<double>(v - c.min) / (c.max - c.min);
}

// Doubling the offset keeps odd ranges exact: 0..7 has no middle, as twice a whole number is never
// 7. A value outside its range never matches, so no clamping is needed.
bool Middle(const PictureControl &c) { return c.max <= c.min || 2 * (c.value - c.min) == c.max - c.min; }

constexpr double kBrightnessSpan = 128; // luma offset from the minimum to the maximum
constexpr double kContrastOctaves = 2;  // x0.5 to x2
constexpr double kMidGrey = 128;

} // namespace

bool PictureControls::Neutral() const {
    return Middle(brightness) && Middle(contrast) && (hue.max <= hue.min || hue.value <= hue.min);
}

void ApplyPictureControls(uint8_t *rgb, size_t pixels, const PictureControls &controls) {
    if (controls.Neutral()) return;
    // Brightness 6 of 0..8 sits at 0.75 and adds 32.
    const double offset = (Position(controls.brightness) - 0.5) * kBrightnessSpan;
    const double gain = std::exp2((Position(controls.contrast) - 0.5) * kContrastOctaves);
    const PictureControl &h = controls.hue;
    // The added 1 stops the maximum one step short of a full turn: in 0..6, value 6 turns by 6/7,
    // where a full turn would look like value 0.
    const double turn = h.max > h.min ? static_cast<double>(std::min(std::max(h.value, h.min), h.max) - h.min) /
                                            (static_cast<double>(h.max - h.min) + 1)
                                      : 0.0;
    const double cosA = std::cos(2 * kPi * turn), sinA = std::sin(2 * kPi * turn);
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t *p = rgb + 3 * i;
        const double r = p[0], g = p[1], b = p[2];
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        const double cb = -0.168736 * r - 0.331264 * g + 0.5 * b;
        const double cr = 0.5 * r - 0.418688 * g - 0.081312 * b;
        // The offset is added after the gain, so contrast does not scale brightness.
        const double y2 = (y - kMidGrey) * gain + kMidGrey + offset;
        const double cb2 = cb * cosA - cr * sinA, cr2 = cb * sinA + cr * cosA;
        p[0] = Clamp(y2 + 1.402 * cr2);
        p[1] = Clamp(y2 - 0.344136 * cb2 - 0.714136 * cr2);
        p[2] = Clamp(y2 + 1.772 * cb2);
    }
}

std::vector<uint8_t> NoisyPattern(int w, int h, unsigned seed) {
    // Gradients, a few hard edges and some sensor-like noise: something a camera might see.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    uint32_t s = seed * 2654435761u + 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            s = s * 1664525u + 1013904223u;
            // The top four bits give noise of -8..7. The low bits of such a generator repeat after
            // short periods. All three channels share n, so the noise changes brightness more than
            // colour.
            int n = (int)(s >> 28) - 8;
            uint8_t *p = &px[(static_cast<size_t>(y) * w + x) * 3];
            bool box = (x / 37 + y / 29) % 3 == 0;
            // The guards avoid dividing by zero when the picture is one pixel wide or high.
            int r = x * 255 / (w > 1 ? w - 1 : 1), g = y * 255 / (h > 1 ? h - 1 : 1);
            int b = box ? 220 : (x ^ y) & 0x7F;
            if ((x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < (h / 4) * (h / 4))
                r = 255 - r, g = 40, b = 255 - b;
            p[0] = (uint8_t)std::min(255, std::max(0, r + n));
            p[1] = (uint8_t)std::min(255, std::max(0, g + n));
            p[2] = (uint8_t)std::min(255, std::max(0, b + n));
        }
    return px;
}

std::vector<uint8_t> EncodeJpeg(const uint8_t *rgb, int width, int height, int quality, int restartRows) {
    JpegOptions options;
    options.quality = quality;
    options.restartRows = restartRows;
    return EncodeJpeg(rgb, width, height, options);
}

std::vector<uint8_t> EncodeJpeg(const uint8_t *rgb, int width, int height, const JpegOptions &options) {
    // Indexed by the value of Sampling, so the order must follow its enumerators.
    static const int kTjSampling[] = {TJSAMP_444, TJSAMP_422, TJSAMP_420, TJSAMP_440, TJSAMP_411, TJSAMP_GRAY};
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
    if (!tj) throw std::runtime_error("tjInitCompress failed");
    // A null buffer makes tjCompress2 allocate one, which has to be released with tjFree on both
    // paths below.
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // TurboJPEG's 2.x interface takes a restart interval only from its environment.
    struct RestartSetting {
        explicit RestartSetting(int rows) : set(rows > 0) {
            if (set) setenv("TJ_RESTART", std::to_string(rows).c_str(), 1);
        }
        // Runs on the throw below as well, so a later encode without restarts does not inherit the
        // interval.
        ~RestartSetting() {
            if (set) unsetenv("TJ_RESTART");
        }
        bool set;
    } restart(options.restartRows);
    const int flags = (options.accurateDct ? TJFLAG_ACCURATEDCT : 0) | (options.progressive ? TJFLAG_PROGRESSIVE : 0);
    if (tjCompress2(tj.get(), rgb, width, 0, height, TJPF_RGB, &out, &size,
                    kTjSampling[static_cast<int>(options.sampling)], options.quality, flags) != 0) {
        // Copied before the throw, because the text belongs to the handle that unwinding destroys.
        std::string why = tjGetErrorStr2(tj.get());
        tjFree(out);
        throw std::runtime_error("tjCompress2 failed: " + why);
    }
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    return jpeg;
}

// Needs at least the two bytes of the start marker, which are copied unseen.
std::vector<uint8_t> StripHuffmanTables(const std::vector<uint8_t> &jpeg) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        // The length field counts itself but not the marker: bytes 01 A2 mean 418, so the segment
        // takes 420.
        const size_t segment = 2 + ((static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3]);
        if (marker == 0xDA || at + segment > jpeg.size()) break; // the scan: the rest as it is
        if (marker != 0xC4)
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(at + segment));
        at += segment;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

// A state of zero would stay zero for good. The low half of the state is returned.
uint32_t JpegMutator::Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_);
}

void JpegMutator::Mutate(std::vector<uint8_t> &jpeg, int maxEdits) {
    if (jpeg.empty()) return;
    const int edits = 1 + static_cast<int>(Next() % static_cast<uint32_t>(maxEdits > 0 ? maxEdits : 1));
    for (int e = 0; e < edits; ++e) {
        // The size is read again for each edit because edits change it; it never reaches zero, so
        // the remainder is defined.
        const size_t at = Next() % jpeg.size();
        const auto where = jpeg.begin() + static_cast<std::ptrdiff_t>(at);
        switch (Next() % 6) {
        case 0: jpeg[at] ^= static_cast<uint8_t>(1u << (Next() % 8)); break;
        case 1: jpeg[at] = static_cast<uint8_t>(Next()); break;
        // Keeps the chosen byte, so a cut at position 0 still leaves one.
        case 2: jpeg.resize(at + 1); break;
        case 3: jpeg[at] = 0xFF; break;
        case 4: jpeg.insert(where, static_cast<uint8_t>(Next())); break;
        case 5:
            if (jpeg.size() > 2) jpeg.erase(where);
            break;
        }
    }
}

std::vector<uint8_t> DibToRgb(const uint8_t *dib, int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    const size_t stride = DibStride(width);
    for (int y = 0; y < height; ++y) {
        // The top row is stored last: with height 4, y = 0 reads stored row 3.
        const uint8_t *row = dib + stride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = row[x * 3 + 2];
            p[1] = row[x * 3 + 1];
            p[2] = row[x * 3 + 0];
        }
    }
    return rgb;
}

double PsnrAgainstRgb(const uint8_t *rgb, const uint8_t *dib, int width, int height) {
    const std::vector<uint8_t> got = DibToRgb(dib, width, height);
    double sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double e = static_cast<double>(got[i]) - rgb[i];
        sum += e * e;
    }
    // Avoids dividing by zero, for an empty picture too.
    if (sum == 0) return std::numeric_limits<double>::infinity();
    const double mse = sum / static_cast<double>(got.size());
    // A mean squared error of 65.025 gives a ratio of 1000, which is 30 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace sim
