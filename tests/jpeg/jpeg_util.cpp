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

namespace jt {

std::string TestDataDir() {
    std::string dir = std::string(VOXA_TESTDATA_DIR) + "/libjpeg-turbo";
    return access((dir + "/testorig.jpg").c_str(), R_OK) == 0 ? dir : std::string();
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

Rgb Scene(int w, int h, unsigned seed) {
    // Gradients, a few hard edges and some sensor-like noise: something a camera might see.
    Rgb img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 3);
    uint32_t s = seed * 2654435761u + 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            s = s * 1664525u + 1013904223u;
            int n = (int)(s >> 28) - 8;
            uint8_t *p = &img.px[((size_t)y * w + x) * 3];
            bool box = (x / 37 + y / 29) % 3 == 0;
            int r = x * 255 / (w > 1 ? w - 1 : 1), g = y * 255 / (h > 1 ? h - 1 : 1);
            int b = box ? 220 : (x ^ y) & 0x7F;
            if ((x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < (h / 4) * (h / 4))
                r = 255 - r, g = 40, b = 255 - b;
            p[0] = (uint8_t)std::min(255, std::max(0, r + n));
            p[1] = (uint8_t)std::min(255, std::max(0, g + n));
            p[2] = (uint8_t)std::min(255, std::max(0, b + n));
        }
    return img;
}

std::vector<uint8_t> Encode(const Rgb &img, Sub sub, int quality, bool progressive) {
    static const int kTj[] = {TJSAMP_444, TJSAMP_422, TJSAMP_420, TJSAMP_440, TJSAMP_411,
                              TJSAMP_GRAY};
    tjhandle h = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    int flags = TJFLAG_ACCURATEDCT | (progressive ? TJFLAG_PROGRESSIVE : 0);
    std::vector<uint8_t> out;
    if (tjCompress2(h, img.px.data(), img.w, 0, img.h, TJPF_RGB, &buf, &len, kTj[sub], quality,
                    flags) == 0)
        out.assign(buf, buf + len);
    tjFree(buf);
    tjDestroy(h);
    return out;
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
    std::string cmd = "jpegtran -restart " + std::to_string(mcus) + "b -outfile " + outPath +
                      " " + in + " 2>/dev/null";
    std::vector<uint8_t> out;
    if (system(cmd.c_str()) == 0) ReadFile(outPath, &out);
    unlink(in);
    unlink(outPath.c_str());
    return out;
}

std::vector<uint8_t> EncodeSampled(const Rgb &img, const std::string &sample, int quality,
                                   bool progressive, const std::string &scans) {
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
                      (progressive ? " -progressive" : "") +
                      (scans.empty() ? "" : " -scans " + script) + " -outfile " + out + " " + in +
                      " 2>/dev/null";
    std::vector<uint8_t> j;
    if (ok && system(cmd.c_str()) == 0) ReadFile(out, &j);
    unlink(in);
    unlink(out.c_str());
    unlink(script.c_str());
    return j;
}

std::vector<uint8_t> StripDht(const std::vector<uint8_t> &jpeg) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        uint8_t m = jpeg[i + 1];
        size_t len = ((size_t)jpeg[i + 2] << 8) | jpeg[i + 3];
        if (m == 0xDA) break;
        if (m != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + len);
        i += 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + i, jpeg.end());
    return out;
}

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
    size_t start = (size_t)n + 1, size = (size_t)w * h * 3;
    if (maxv != 255 || f.size() < start + size) return false;
    out->w = w;
    out->h = h;
    out->px.assign(f.begin() + start, f.begin() + start + size);
    return true;
}

}  // namespace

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
    if (!ok && !damaged) ok = DjpegReference(jpeg, out);
    return ok;
}

long Decode(const std::vector<uint8_t> &jpeg, int w, int h, std::vector<uint8_t> *dib) {
    dib->assign((size_t)Stride(w) * h, 0xA5);
    return ConvertJpeg2RGB((PUCHAR)jpeg.data(), (ULONG)jpeg.size(), dib->data(),
                           (ULONG)dib->size(), w, h);
}

Rgb DibToRgb(const std::vector<uint8_t> &dib, int w, int h) {
    Rgb r;
    r.w = w;
    r.h = h;
    r.px.resize((size_t)w * h * 3);
    for (int y = 0; y < h; y++) {
        const uint8_t *s = &dib[(size_t)(h - 1 - y) * Stride(w)];
        uint8_t *d = &r.px[(size_t)y * w * 3];
        for (int x = 0; x < w; x++) {
            d[3 * x] = s[3 * x + 2];
            d[3 * x + 1] = s[3 * x + 1];
            d[3 * x + 2] = s[3 * x];
        }
    }
    return r;
}

Diff Compare(const Rgb &a, const Rgb &b) {
    Diff d;
    if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size()) {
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

}  // namespace jt
