// The decoder tests' layer over the picture toolkit (sim/scene.h): files, a noisy test
// picture, cjpeg and jpegtran encodings, TurboJPEG and djpeg as the reference, our decoder
// into a capture-buffer DIB, and comparison figures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/scene.h"

namespace jt {

std::string TestDataDir(); // empty when the shared test pictures are absent
bool ReadFile(const std::string &path, std::vector<uint8_t> *out);

// Offset of the first segment with marker m before the first scan's data, or of the first
// scan's SOS when m is SOS; 0 if none.
size_t FindSegment(const std::vector<uint8_t> &jpeg, uint8_t m);

// Top-down RGB pictures.
struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px; // w * h * 3
};

Rgb Scene(int w, int h, unsigned seed = 1);

enum Sub { S444, S422, S420, S440, S411, SGRAY };
// TurboJPEG encode (standard Huffman tables, baseline unless progressive).
std::vector<uint8_t> Encode(const Rgb &img, Sub sub, int quality, bool progressive = false);
// Adds restart markers every `mcus` MCUs (jpegtran); empty when jpegtran is not there.
std::vector<uint8_t> WithRestarts(const std::vector<uint8_t> &jpeg, int mcus);
// cjpeg with free sampling factors ("4x2,1x1,1x1"); empty when cjpeg is not there.
// A scan script (cjpeg -scans syntax) gives multi-scan pictures, sequential or progressive.
std::vector<uint8_t> EncodeSampled(const Rgb &img, const std::string &sample, int quality, bool progressive = false,
                                   const std::string &scans = "");
// A hostile progressive picture: side x side grey, a DC scan of zero differences, then
// `refinements` AC refinement scans (band 1..63) that are nothing but end-of-band runs
// over all blocks: a few bytes of data per scan, a full pass over the coefficients each.
std::vector<uint8_t> EobRunProgressive(int side, int refinements);
// A grey side x side progressive picture whose scans after the first are DC refinements: one
// bit of data per block and scan, every scan touching every block's coefficients.
std::vector<uint8_t> DcRefineProgressive(int side, int refinements);
// Drops every DHT segment (the Motion-JPEG habit).
std::vector<uint8_t> StripDht(const std::vector<uint8_t> &jpeg);

// Pictures made by hand: entropy data MSB first with 0xFF bytes stuffed, padded with ones.
struct BitWriter {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    void Put(uint32_t v, int bits);
    void Byte();
    std::vector<uint8_t> Done();
};
// Appends the segment 0xFF marker, its length and body.
void Segment(std::vector<uint8_t> &j, uint8_t marker, const std::vector<uint8_t> &body);

// Reference decode (default flags: accurate IDCT, fancy upsampling). False if refused.
// Damaged: accept a decode that ended with a warning (truncated or corrupt data).
bool Reference(const std::vector<uint8_t> &jpeg, Rgb *out, bool damaged = false);

// Our decoder into a bottom-up BGR DIB of w x h; status returned.
long Decode(const std::vector<uint8_t> &jpeg, int w, int h, std::vector<uint8_t> *dib);
Rgb DibToRgb(const std::vector<uint8_t> &dib, int w, int h);
inline uint32_t Stride(int w) { return (uint32_t)sim::DibStride(w); }

struct Diff {
    double exactShare = 0; // share of equal bytes
    int maxDiff = 0;
};
Diff Compare(const Rgb &a, const Rgb &b);

} // namespace jt
