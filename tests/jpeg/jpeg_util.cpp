/*
 * Makes JPEG pictures, decodes them with our decoder and with a reference, and measures how far
 * the pixels differ. Raw RGB goes through an encoder and may then gain restart markers or lose its
 * Huffman tables; the bytes feed the decoders, whose outputs meet as top-down RGB in Compare. Some
 * steps run cjpeg, jpegtran or djpeg through the shell on files in /tmp and report failure as an
 * empty vector or false, so a missing tool looks like a refused picture. Other progressive
 * pictures are written segment by segment and bit by bit.
 */
#include "jpeg_util.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "platform/voxajpeg.h"
#include "sim/scene.h"

namespace jt {

std::string TestDataDir() {
    std::string dir = std::string(VOXA_TESTDATA_DIR) + "/libjpeg-turbo";
    return access((dir + "/testorig.jpg").c_str(), R_OK) == 0 ? dir : std::string();
}

// False means the file could not be opened, and *out is then untouched. An empty file gives true
// and an empty vector.
bool ReadFile(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

Rgb Scene(int w, int h, unsigned seed) {
    Rgb img;
    img.w = w;
    img.h = h;
    img.px = sim::NoisyPattern(w, h, seed);
    return img;
}

std::vector<uint8_t> Encode(const Rgb &img, Sub sub, int quality, bool progressive) {
    // Indexed by Sub, so the order must follow the enum: S420 is 2 and picks the third entry. A
    // value added to one needs its place in the other.
    static const sim::Sampling kSampling[] = {sim::Sampling::S444, sim::Sampling::S422, sim::Sampling::S420,
                                              sim::Sampling::S440, sim::Sampling::S411, sim::Sampling::Gray};
    sim::JpegOptions options;
    options.quality = quality;
    options.sampling = kSampling[sub];
    options.progressive = progressive;
    options.accurateDct = true;
    try {
        return sim::EncodeJpeg(img.px.data(), img.w, img.h, options);
    } catch (const std::exception &) {
        return {};
    }
}

std::vector<uint8_t> WithRestarts(const std::vector<uint8_t> &jpeg, int mcus) {
    char in[] = "/tmp/voxajpeg_rstXXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return {};
    if (write(fd, jpeg.data(), jpeg.size()) != (ssize_t)jpeg.size()) {
        close(fd);
        unlink(in);
        return {};
    }
    close(fd);
    std::string outPath = std::string(in) + ".out";
    // The b makes jpegtran count MCUs; a bare number would mean MCU rows.
    std::string cmd = "jpegtran -restart " + std::to_string(mcus) + "b -outfile " + outPath + " " + in + " 2>/dev/null";
    std::vector<uint8_t> out;
    if (system(cmd.c_str()) == 0) ReadFile(outPath, &out);
    unlink(in);
    unlink(outPath.c_str());
    return out;
}

std::vector<uint8_t> EncodeSampled(const Rgb &img, const std::string &sample, int quality, bool progressive,
                                   const std::string &scans) {
    char in[] = "/tmp/voxajpeg_ppmXXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return {};
    std::string head = "P6\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\n255\n";
    bool ok = write(fd, head.data(), head.size()) == (ssize_t)head.size() &&
              write(fd, img.px.data(), img.px.size()) == (ssize_t)img.px.size();
    close(fd);
    std::string out = std::string(in) + ".jpg", script = std::string(in) + ".scan";
    if (!scans.empty()) {
        FILE *f = fopen(script.c_str(), "w");
        ok = ok && f && fputs(scans.c_str(), f) >= 0;
        if (f) fclose(f);
    }
    std::string cmd = "cjpeg -dct int -quality " + std::to_string(quality) + " -sample " + sample +
                      (progressive ? " -progressive" : "") + (scans.empty() ? "" : " -scans " + script) + " -outfile " +
                      out + " " + in + " 2>/dev/null";
    std::vector<uint8_t> j;
    if (ok && system(cmd.c_str()) == 0) ReadFile(out, &j);
    unlink(in);
    unlink(out.c_str());
    unlink(script.c_str());
    return j;
}

// Put(5, 3) on an empty writer leaves the bits 101 in acc and n = 3; Done then adds five ones and
// the byte is 10111111, 0xBF.
void BitWriter::Put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
        acc = (acc << 1) | ((v >> i) & 1);
        if (++n == 8) Byte();
    }
}

void BitWriter::Byte() {
    out.push_back((uint8_t)acc);
    // A decoder would take 0xFF followed by a non-zero byte for a marker, so a zero goes after
    // each 0xFF.
    if (acc == 0xFF) out.push_back(0);
    acc = 0;
    n = 0;
}

// Padding can itself complete a 0xFF, which Byte stuffs as usual. On a byte boundary nothing is
// added, so a second call returns the same bytes.
std::vector<uint8_t> BitWriter::Done() {
    while (n) Put(1, 1);
    return out;
}

void Segment(std::vector<uint8_t> &j, uint8_t marker, const std::vector<uint8_t> &body) {
    // The length counts its own two bytes but not the marker: a body of 65 gives 67, written 0x00
    // 0x43. The field has 16 bits, so a body may hold at most 65533 bytes.
    size_t len = body.size() + 2;
    j.insert(j.end(), {0xFF, marker, (uint8_t)(len >> 8), (uint8_t)len});
    j.insert(j.end(), body.begin(), body.end());
}

namespace {

void Scan(std::vector<uint8_t> &j, const std::vector<uint8_t> &header, BitWriter &bits) {
    Segment(j, 0xDA, header);
    std::vector<uint8_t> d = bits.Done();
    j.insert(j.end(), d.begin(), d.end());
}

// A side x side grey progressive picture up to its first scan's data, DC differences of zero
// (shifted by al): one 1-bit DC code for size 0, one 1-bit AC code for a run of 2^14+ bands.
std::vector<uint8_t> GreyProgressive(int side, int al, uint32_t *blocks) {
    std::vector<uint8_t> j = {0xFF, 0xD8};
    std::vector<uint8_t> dqt(65, 1);
    dqt[0] = 0;
    Segment(j, 0xDB, dqt);
    Segment(j, 0xC2, {8, (uint8_t)(side >> 8), (uint8_t)side, (uint8_t)(side >> 8), (uint8_t)side, 1, 1, 0x11, 0});
    Segment(j, 0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
                      0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0});
    *blocks = (uint32_t)((side + 7) / 8) * (uint32_t)((side + 7) / 8);
    BitWriter dc;
    for (uint32_t b = 0; b < *blocks; b++) dc.Put(0, 1);
    Scan(j, {1, 1, 0x00, 0, 0, (uint8_t)al}, dc);
    return j;
}

} // namespace

std::vector<uint8_t> EobRunProgressive(int side, int refinements) {
    uint32_t blocks;
    std::vector<uint8_t> j = GreyProgressive(side, 0, &blocks);
    for (int s = 0; s < refinements; s++) {
        BitWriter ac;
        for (uint32_t left = blocks; left > 0;) {
            // One code carries 16384 to 32767 blocks. Side 1600 has 40000: the first run takes
            // 32767, the remaining 7233 are covered by a run of 16384, and the scan is two codes
            // of 15 bits, padded to 4 bytes.
            uint32_t run = left < 32767 ? left : 32767;
            run = run < 16384 ? 16384 : run; // a run past the last block ends the scan
            ac.Put(0, 1);
            ac.Put(run - 16384, 14);
            // left is unsigned, so subtracting a run longer than what remains would wrap and keep
            // the loop going.
            left -= run < left ? run : left;
        }
        Scan(j, {1, 1, 0x00, 1, 63, 0x10}, ac);
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

std::vector<uint8_t> DcRefineProgressive(int side, int refinements) {
    uint32_t blocks;
    std::vector<uint8_t> j = GreyProgressive(side, 1, &blocks);
    uint32_t seed = 1;
    for (int s = 0; s < refinements; s++) {
        BitWriter bits; // one refinement bit per block, in no pattern
        for (uint32_t b = 0; b < blocks; b++) {
            seed = seed * 1103515245u + 12345u;
            // The top bit is used because the low bits of such a generator repeat after short
            // periods. seed runs on from scan to scan but starts at 1 in each call, so equal
            // arguments give the same picture.
            bits.Put(seed >> 31, 1);
        }
        Scan(j, {1, 1, 0x00, 0, 0, 0x10}, bits);
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

std::vector<uint8_t> StripDht(const std::vector<uint8_t> &jpeg) { return sim::StripHuffmanTables(jpeg); }

namespace {

// djpeg decodes a few pictures TurboJPEG's API refuses (sampling factors like 3x2).
bool DjpegReference(const std::vector<uint8_t> &jpeg, Rgb *out) {
    char in[] = "/tmp/voxajpeg_refXXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return false;
    bool ok = write(fd, jpeg.data(), jpeg.size()) == (ssize_t)jpeg.size();
    close(fd);
    std::string ppm = std::string(in) + ".ppm";
    std::string cmd = std::string("djpeg -rgb -pnm -outfile ") + ppm + " " + in + " 2>/dev/null";
    std::vector<uint8_t> f;
    ok = ok && system(cmd.c_str()) == 0 && ReadFile(ppm, &f);
    unlink(in);
    unlink(ppm.c_str());
    int w, h, maxv, n = 0;
    if (!ok || sscanf((const char *)f.data(), "P6 %d %d %d%n", &w, &h, &maxv, &n) != 3) return false;
    // For a 3 x 3 picture the header up to 255 ends at n = 10; one whitespace byte follows, so the
    // pixels start at 11 and 27 bytes must be there.
    size_t start = (size_t)n + 1, size = (size_t)w * h * 3;
    if (maxv != 255 || f.size() < start + size) return false;
    out->w = w;
    out->h = h;
    out->px.assign(f.begin() + start, f.begin() + start + size);
    return true;
}

} // namespace

bool Reference(const std::vector<uint8_t> &jpeg, Rgb *out, bool damaged) {
    tjhandle h = tjInitDecompress();
    int w, hh, sub, cs;
    bool ok = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs) == 0;
    if (ok) {
        out->w = w;
        out->h = hh;
        out->px.assign((size_t)w * hh * 3, 0);
        int r = tjDecompress2(h, jpeg.data(), jpeg.size(), out->px.data(), w, 0, hh, TJPF_RGB, 0);
        // damaged data: a warning still leaves the whole picture decoded
        ok = r == 0 || (damaged && tjGetErrorCode(h) == TJERR_WARNING);
    }
    tjDestroy(h);
    // With damaged set, TurboJPEG's verdict is final. After a failure *out may already hold a size
    // and pixels, so callers must look at the result first.
    if (!ok && !damaged) ok = DjpegReference(jpeg, out);
    return ok;
}

long Decode(const std::vector<uint8_t> &jpeg, int w, int h, std::vector<uint8_t> *dib) {
    // The fill lets bytes that the decoder never wrote show up as differences instead of passing
    // for black.
    dib->assign((size_t)Stride(w) * h, 0xA5);
    return ConvertJpeg2RGB((PUCHAR)jpeg.data(), (ULONG)jpeg.size(), dib->data(), (ULONG)dib->size(), w, h);
}

Rgb DibToRgb(const std::vector<uint8_t> &dib, int w, int h) {
    Rgb r;
    r.w = w;
    r.h = h;
    r.px = sim::DibToRgb(dib.data(), w, h);
    return r;
}

Diff Compare(const Rgb &a, const Rgb &b) {
    Diff d;
    if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size()) {
        // 256 lies above any byte difference, so a size mismatch can't be mistaken for a pixel
        // error.
        d.maxDiff = 256;
        return d;
    }
    size_t same = 0;
    for (size_t i = 0; i < a.px.size(); i++) {
        int e = std::abs((int)a.px[i] - (int)b.px[i]);
        if (e == 0) same++;
        if (e > d.maxDiff) d.maxDiff = e;
    }
    d.exactShare = a.px.empty() ? 1.0 : (double)same / (double)a.px.size();
    return d;
}

size_t FindSegment(const std::vector<uint8_t> &j, uint8_t m) {
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        if (j[i + 1] == m) return i;
        if (j[i + 1] == 0xDA) break;
        // The length leaves out the marker's two bytes: a 65-byte body at offset 2 has length 67,
        // and the next segment starts at 2 + 2 + 67 = 71.
        i += 2 + (((size_t)j[i + 2] << 8) | j[i + 3]);
    }
    return 0;
}

} // namespace jt
