// The picture toolkit of the simulation, the tool, the tests, the fuzzer and the benchmarks:
// pictures, their JPEG encoding, capture-buffer conversion and comparison, and damage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// The virtual camera's built-in picture: an animated scene of moving gradients, soft bars
// and a travelling disc, rendered at any size for any frame number. The same (size, frame)
// always gives the same pixels, so a test can render what the camera encoded and compare.
class Scene {
public:
    // Top-down RGB, 3 bytes per pixel, width * height * 3 bytes.
    static std::vector<uint8_t> Render(int width, int height, uint64_t frame);
    static void Render(int width, int height, uint64_t frame, uint8_t *rgb);
};

// The camera's picture controls as its sensor applies them to what it sees, before the
// JPEG encoder. Each control's value is placed in the range the camera announces for it:
// - brightness adds an offset to every pixel's luma, from -64 at the minimum to +64 at the
//   maximum, none at the middle of the range;
// - contrast scales luma about mid-grey (128), from x0.5 at the minimum to x2 at the maximum
//   (equal steps in the exponent), x1 at the middle;
// - hue turns the chroma plane (Cb, Cr) by 360 degrees x (value - minimum) / (steps + 1),
//   none at the minimum, so the range's steps share one turn and none repeats another.
// Luma and chroma are JFIF's full-range YCbCr. A range of one value leaves its control
// neutral; a value outside its range counts as the nearer end. The built-in camera's power-on
// values (brightness 4 of 0..8, contrast 3 of 0..6, hue 0) are neutral: its pictures are the
// scene unchanged.
struct PictureControl {
    int value = 0, min = 0, max = 0;
};
struct PictureControls {
    PictureControl brightness{4, 0, 8}, contrast{3, 0, 6}, hue{0, 0, 6};
    bool Neutral() const;
};
// Top-down RGB, `pixels` of three bytes.
void ApplyPictureControls(uint8_t *rgb, size_t pixels, const PictureControls &controls);

// A still test picture: gradients, hard-edged boxes, a disc and seeded sensor-like noise,
// hard on a decoder's IDCT and upsampling. Top-down RGB.
std::vector<uint8_t> NoisyPattern(int width, int height, unsigned seed);

// Chroma sampling of an encoded picture.
enum class Sampling { S444, S422, S420, S440, S411, Gray };

// How a picture is encoded (TurboJPEG, standard Huffman tables). The defaults are what the
// camera sends: baseline 4:2:2, quality 75, TurboJPEG's fast forward DCT.
struct JpegOptions {
    int quality = 75;
    int restartRows = 0; // > 0: a restart marker after every that many MCU rows
    Sampling sampling = Sampling::S422;
    bool progressive = false;
    bool accurateDct = false;
};
std::vector<uint8_t> EncodeJpeg(const uint8_t *rgb, int width, int height, const JpegOptions &options);
// The camera's encoding at another quality or restart interval.
std::vector<uint8_t> EncodeJpeg(const uint8_t *rgb, int width, int height, int quality = 75, int restartRows = 0);

// The JPEG without its Huffman table segments before the first scan, as Motion-JPEG cameras
// send it.
std::vector<uint8_t> StripHuffmanTables(const std::vector<uint8_t> &jpeg);

// Random damage to JPEG data, for robustness tests, fuzzing and benchmarks: the same seed
// gives the same edits. Each edit flips a bit, writes a random byte or 0xFF, cuts the data,
// or inserts or erases a byte.
class JpegMutator {
public:
    explicit JpegMutator(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t Next(); // the next pseudo-random number (xorshift64)
    // Between 1 and maxEdits edits; the data keeps at least one byte.
    void Mutate(std::vector<uint8_t> &jpeg, int maxEdits);

private:
    uint64_t state_;
};

// Peak signal-to-noise ratio (dB, over R, G and B) of a capture buffer against the scene it
// should show. The capture buffer is the stream's layout: a bottom-up BGR DIB whose rows are
// padded to four bytes. Identical pictures give +infinity.
double PsnrAgainstRgb(const uint8_t *rgb, const uint8_t *dib, int width, int height);

// Bytes per row of a capture buffer: three per pixel, padded to four.
size_t DibStride(int width);

// A capture buffer (bottom-up BGR DIB) as top-down RGB.
std::vector<uint8_t> DibToRgb(const uint8_t *dib, int width, int height);

} // namespace sim
