// The virtual camera's built-in picture: an animated scene of moving gradients, soft bars
// and a travelling disc, rendered at any size for any frame number. The same (size, frame)
// always gives the same pixels, so a test can render what the camera encoded and compare.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

class Scene {
public:
    // Top-down RGB, 3 bytes per pixel, width * height * 3 bytes.
    static std::vector<uint8_t> Render(int width, int height, uint64_t frame);
    static void Render(int width, int height, uint64_t frame, uint8_t *rgb);
};

// Baseline JPEG of a top-down RGB picture, as the camera sends it: 4:2:2, quality 75;
// with restartRows > 0, a restart marker after every that many MCU rows.
std::vector<uint8_t> EncodeJpeg(const uint8_t *rgb, int width, int height, int quality = 75, int restartRows = 0);

// Peak signal-to-noise ratio (dB, over R, G and B) of a capture buffer against the scene it
// should show. The capture buffer is the stream's layout: a bottom-up BGR DIB whose rows are
// padded to four bytes. Identical pictures give +infinity.
double PsnrAgainstRgb(const uint8_t *rgb, const uint8_t *dib, int width, int height);

// A capture buffer (bottom-up BGR DIB) as top-down RGB.
std::vector<uint8_t> DibToRgb(const uint8_t *dib, int width, int height);

}  // namespace sim
