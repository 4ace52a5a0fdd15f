#include "tools/jpeg_file.h"

#include <algorithm>
#include <cstdio>

#include "platform/voxajpeg.h"

namespace voxacam {
namespace {

// The picture's own size is the output the tool asks for: the decoder's output limit.
constexpr uint32_t kMaxDim = VOXAJPEG_MAX_OUTPUT_DIMENSION;

constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDht = 0xC4, kJpg = 0xC8, kDac = 0xCC, kTem = 0x01;

bool IsSof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != kDht && m != kJpg && m != kDac; }
// Markers without a length: RSTn, SOI, EOI, TEM.
bool StandsAlone(uint8_t m) { return (m >= 0xD0 && m <= kEoi) || m == kTem; }

const char *ProcessName(uint8_t m) {
    switch (m) {
    case 0xC0: return "baseline";
    case 0xC1: return "extended sequential";
    case 0xC2: return "progressive";
    case 0xC3: return "lossless";
    case 0xC5: return "hierarchical sequential";
    case 0xC6: return "hierarchical progressive";
    case 0xC7: return "hierarchical lossless";
    case 0xC9: return "arithmetic-coded sequential";
    case 0xCA: return "arithmetic-coded progressive";
    case 0xCB: return "arithmetic-coded lossless";
    default: return "arithmetic-coded hierarchical";
    }
}

std::string Sampling(const FrameHeader &f) {
    if (f.components == 1) return "greyscale";
    if (f.components != 3) return std::to_string(f.components) + " components";
    const int h = f.h[0], v = f.v[0];
    const bool chromaSame = f.h[1] == f.h[2] && f.v[1] == f.v[2] && f.h[1] == 1 && f.v[1] == 1;
    if (chromaSame && h == 1 && v == 1) return "4:4:4";
    if (chromaSame && h == 2 && v == 1) return "4:2:2";
    if (chromaSame && h == 2 && v == 2) return "4:2:0";
    if (chromaSame && h == 1 && v == 2) return "4:4:0";
    if (chromaSame && h == 4 && v == 1) return "4:1:1";
    char text[48];
    std::snprintf(text, sizeof text, "%dx%d,%dx%d,%dx%d sampling", f.h[0], f.v[0], f.h[1], f.v[1], f.h[2], f.v[2]);
    return text;
}

uint32_t Be16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

} // namespace

std::string DescribeFrame(const FrameHeader &f) {
    char sof[16];
    std::snprintf(sof, sizeof sof, " (SOF%d)", f.marker - 0xC0);
    if (f.marker != 0xC0 && f.marker != 0xC1 && f.marker != 0xC2) return ProcessName(f.marker) + std::string(sof);
    return std::string(ProcessName(f.marker)) + " " + Sampling(f);
}

bool ReadFrameHeader(const uint8_t *p, size_t n, FrameHeader *f, std::string *why) {
    *f = FrameHeader{};
    if (n < 2 || p[0] != 0xFF || p[1] != kSoi) {
        *why = "not a JPEG picture (it does not begin with a start-of-image marker)";
        return false;
    }
    size_t i = 2;
    for (;;) {
        while (i < n && p[i] != 0xFF) ++i; // stray bytes: the decoder skips them too
        while (i < n && p[i] == 0xFF) ++i; // fill bytes
        if (i >= n) break;
        const uint8_t m = p[i++];
        if (StandsAlone(m)) {
            if (m == kEoi) break;
            continue;
        }
        if (n - i < 2 || Be16(p + i) < 2 || n - i < Be16(p + i)) {
            *why = "damaged: a segment runs past the end of the file before any frame header";
            return false;
        }
        const uint32_t len = Be16(p + i);
        const uint8_t *s = p + i + 2;
        if (m == kSos) break;
        if (!IsSof(m)) {
            i += len;
            continue;
        }
        f->marker = m;
        if (len < 8) {
            *why = "damaged: its frame header is too short";
            return false;
        }
        f->precision = s[0];
        f->height = static_cast<int>(Be16(s + 1));
        f->width = static_cast<int>(Be16(s + 3));
        f->components = s[5];
        for (int c = 0; c < f->components && c < 4 && 8u + 3u * (c + 1u) <= len; ++c) {
            f->h[c] = s[7 + 3 * c] >> 4;
            f->v[c] = s[7 + 3 * c] & 15;
        }
        const std::string kind = DescribeFrame(*f);
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", f->width, f->height);
        if (m != 0xC0 && m != 0xC1 && m != 0xC2) {
            *why = kind + ": the decoder reads baseline, extended and progressive pictures only";
        } else if (f->precision != 8) {
            *why = kind + ", " + std::to_string(f->precision) + "-bit samples: the decoder reads 8-bit samples only";
        } else if (f->height == 0) {
            *why = kind + ": its height comes later (DNL segment), which the decoder does not read";
        } else if (f->width == 0) {
            *why = kind + ": damaged, its frame header announces a width of 0";
        } else if (static_cast<uint32_t>(f->width) > kMaxDim || static_cast<uint32_t>(f->height) > kMaxDim) {
            *why = kind + " announcing " + size + ": above the decoder's limit of " + std::to_string(kMaxDim) + "x" +
                   std::to_string(kMaxDim);
        } else if (f->components != 1 && f->components != 3) {
            *why = kind + " " + size + ": the decoder reads greyscale and three-component pictures only";
        } else if (len < 8u + 3u * f->components) {
            *why = kind + ": damaged, its frame header is shorter than its components";
        } else {
            for (int c = 0; c < f->components; ++c) {
                if (f->h[c] < 1 || f->h[c] > 4 || f->v[c] < 1 || f->v[c] > 4) {
                    *why = kind + ": damaged, sampling factors outside 1..4";
                    return false;
                }
            }
            why->clear();
            return true;
        }
        return false;
    }
    *why = "damaged: no frame header before the scan";
    return false;
}

std::vector<std::vector<uint8_t>> SplitMotionJpeg(const std::vector<uint8_t> &file) {
    std::vector<std::vector<uint8_t>> pictures;
    const size_t n = file.size();
    size_t i = 0;
    while (i + 1 < n) {
        if (file[i] != 0xFF || file[i + 1] != kSoi) {
            ++i;
            continue;
        }
        const size_t start = i;
        i += 2;
        size_t end = n;
        while (i + 1 < n) {
            if (file[i] != 0xFF) {
                ++i;
                continue;
            }
            const uint8_t m = file[i + 1];
            if (m == 0xFF || m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m == kTem) {
                i += (m == 0xFF) ? 1 : 2; // fill, stuffed zero, restart: inside the picture
                continue;
            }
            if (m == kEoi) {
                end = i + 2;
                break;
            }
            if (m == kSoi) { // a new picture before this one ended: this one stops here
                end = i;
                break;
            }
            if (i + 3 >= n) {
                i = n;
                break;
            }
            // Segments are skipped by their length, so their bytes are never read as markers;
            // entropy-coded data after SOS is scanned byte by byte.
            i += 2 + Be16(&file[i + 2]);
        }
        pictures.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(start),
                              file.begin() + static_cast<std::ptrdiff_t>(std::min(end, n)));
        i = std::min(end, n);
    }
    return pictures;
}

} // namespace voxacam
