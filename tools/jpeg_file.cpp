/*
 * Turns the decoder's verdict on a picture's headers into a line a user can read, and cuts a run
 * of concatenated JPEG pictures into single ones. For the verdict, the decoder's frame record is
 * copied into a FrameHeader; on a refusal that copy and the reason code go to the wording helpers,
 * which name the coding process and the sampling. The splitter does not ask the decoder: it walks
 * the markers itself, so it also returns pictures that the header check then refuses. Neither path
 * keeps state here between calls.
 */
#include "tools/jpeg_file.h"

#include <algorithm>
#include <cstdio>

#include "jpeg/jpeg.h"
#include "jpeg/reasons.h"

namespace voxacam {
namespace {

// The picture's own size is the output the tool asks for: the decoder's output limit.
constexpr uint32_t kMaxDim = VOXAJPEG_MAX_OUTPUT_DIMENSION;

// Second bytes of markers, after 0xFF. TEM stands alone, without a length field, so the splitter
// must not read one after it.
constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kTem = 0x01;

// Expects a frame marker: any value not listed, 0 included, gets the last name. Refusal therefore
// tests for 0 before it asks for a description.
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
    // Only chroma at 1x1 gets a short name: luma 2x1 over it is 4:2:2. With 2x2 for all three
    // components the factors are printed instead, as "2x2,2x2,2x2 sampling".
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

// Reads two bytes, so the caller makes sure that both exist: 0x00 0x10 gives 16.
uint32_t Be16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

} // namespace

std::string DescribeFrame(const FrameHeader &f) {
    char sof[16];
    // The number is the distance from SOF0: marker 0xC3 gives "lossless (SOF3)".
    std::snprintf(sof, sizeof sof, " (SOF%d)", f.marker - 0xC0);
    if (f.marker != 0xC0 && f.marker != 0xC1 && f.marker != 0xC2) return ProcessName(f.marker) + std::string(sof);
    return std::string(ProcessName(f.marker)) + " " + Sampling(f);
}

namespace {

// The decoder's reason, with what the frame header says around it where that tells more.
std::string Refusal(const FrameHeader &f, vj::Reason why) {
    // Empty when no frame header was reached; the common ending then leaves out the prefix.
    const std::string kind = f.marker ? DescribeFrame(f) : "";
    const std::string text = vj::ReasonText(why);
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", f.width, f.height);
    // Reasons for which the header tells more return a sentence of their own; the others leave the
    // switch and get the decoder's text after a verdict chosen by its class.
    switch (why) {
    case vj::WHY_NOT_JPEG: return "not a JPEG picture (it does not begin with a start-of-image marker)";
    case vj::WHY_NO_FRAME: return "damaged: no frame header before the scan";
    case vj::WHY_PROCESS:
        if (f.marker) return kind + ": the decoder reads baseline, extended and progressive pictures only";
        break;
    case vj::WHY_PRECISION:
        return kind + ", " + std::to_string(f.precision) + "-bit samples: the decoder reads 8-bit samples only";
    case vj::WHY_DNL_HEIGHT: return kind + ": " + text + ", which the decoder does not read";
    case vj::WHY_FRAME_SIZE:
        return kind + " announcing " + size + ": above the decoder's limit of " + std::to_string(kMaxDim) + "x" +
               std::to_string(kMaxDim);
    case vj::WHY_COMPONENTS:
        return kind + " " + size + ": the decoder reads greyscale and three-component pictures only";
    default: break;
    }
    const char *verdict = "refused: ";
    switch (vj::ClassOf(why)) {
    case vj::RES_BAD: verdict = "damaged, "; break;
    case vj::RES_UNSUPPORTED: verdict = "refused (not supported): "; break;
    case vj::RES_NOMEM: verdict = "refused for now: "; break;
    default: break;
    }
    return (kind.empty() ? "" : kind + ": ") + verdict + text;
}

} // namespace

bool ReadFrameHeader(const uint8_t *p, size_t n, FrameHeader *f, std::string *why) {
    *f = FrameHeader{};
    VOXAJPEG_FRAME frame;
    // a file past what a ULONG counts is read as far as one does: its headers are at its start
    const ULONG len = static_cast<ULONG>(std::min<size_t>(n, 0xFFFFFFFFu));
    const NTSTATUS status = VoxaJpegReadHeader(const_cast<PUCHAR>(p), len, 0, 0, &frame);
    // Copied whatever the status, because a refusal is worded from as much of the header as was
    // read.
    f->marker = frame.Marker;
    f->precision = frame.Precision;
    f->width = static_cast<int>(frame.Width);
    f->height = static_cast<int>(frame.Height);
    f->components = frame.Components;
    for (int c = 0; c < 3; ++c) {
        f->h[c] = frame.H[c];
        f->v[c] = frame.V[c];
    }
    if (status == STATUS_SUCCESS) {
        // Cleared so that a string used for several pictures does not keep an earlier refusal.
        why->clear();
        return true;
    }
    *why = Refusal(*f, static_cast<vj::Reason>(frame.Reason));
    return false;
}

// The outer loop looks for a start-of-image, the inner one walks from there to the picture's end.
// A thumbnail inside a segment is jumped over with it, so its own start and end markers do not
// split the picture.
std::vector<std::vector<uint8_t>> SplitMotionJpeg(const std::vector<uint8_t> &file) {
    std::vector<std::vector<uint8_t>> pictures;
    const size_t n = file.size();
    size_t i = 0;
    // Written as i + 1 < n because n - 1 would wrap for an empty file; files of zero or one byte
    // give no picture.
    while (i + 1 < n) {
        if (file[i] != 0xFF || file[i + 1] != kSoi) {
            ++i;
            continue;
        }
        const size_t start = i;
        i += 2;
        // Holds unless an end is found, so a picture cut off in the middle runs to the end of the
        // file.
        size_t end = n;
        while (i + 1 < n) {
            if (file[i] != 0xFF) {
                ++i;
                continue;
            }
            const uint8_t m = file[i + 1];
            // After 0xFF 0xFF only one byte is passed, since the second may begin a marker: in FF
            // FF D9 the next step finds FF D9.
            if (m == 0xFF || m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m == kTem) {
                i += (m == 0xFF) ? 1 : 2; // fill, stuffed zero, restart: inside the picture
                continue;
            }
            if (m == kEoi) {
                end = i + 2;
                break;
            }
            if (m == kSoi) { // a new picture before this one ended: this one stops here
                // The new start marker is left in place for the outer loop to find.
                end = i;
                break;
            }
            // Both length bytes must lie inside the file before Be16 reads them. The length counts
            // itself but not the marker, hence the 2 added below: FF E0 00 10 moves on by 18
            // bytes.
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
        // Goes back to the picture's end if a segment length led past the file. The end is at
        // least two bytes after the start, so the outer loop always advances.
        i = std::min(end, n);
    }
    return pictures;
}

} // namespace voxacam
