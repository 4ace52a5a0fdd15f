// Rows of B,G,R bytes to the caller's DIB: bottom-up (or top-down) rows padded to four
// bytes, nearest-neighbour scaling when the picture's size differs from the requested one.
// Nothing is written at or past outLen.
#include "jpegint.h"

namespace vj {

namespace {

inline uint32_t RowOffset(const Decoder &d, uint32_t oy) { return (d.topDown ? oy : d.oh - 1 - oy) * d.ostride; }

// Stores one finished output row from src (ostride bytes incl. zero padding), clipped.
inline void PutRow(Decoder &d, uint32_t oy, const uint8_t *src) {
    uint32_t off = RowOffset(d, oy);
    if (off >= d.outLen) return;
    uint32_t n = d.outLen - off < d.ostride ? d.outLen - off : d.ostride;
    Copy(d.out + off, src, n);
}

inline uint32_t SourceRow(const Decoder &d, uint32_t oy) {
    return ((2 * oy + 1) * d.SH) / (2 * d.oh); // both sides <= 4096: fits 32 bits
}

} // namespace

void FillGrey(uint8_t *out, uint32_t outLen, uint32_t w, uint32_t h) {
    uint64_t used = (uint64_t)w * 3, stride = (used + 3) & ~(uint64_t)3;
    for (uint64_t y = 0; y < h; y++) {
        uint64_t off = y * stride;
        if (off >= outLen) break;
        uint64_t room = outLen - off;
        Fill(out + off, kFillGrey, (SIZE_T)(room < used ? room : used));
        if (room > used) Fill(out + off + used, 0, (SIZE_T)((room < stride ? room : stride) - used));
    }
}

void SetupOutput(Decoder &d) {
    d.scaled = d.ow != d.SW || d.oh != d.SH;
    d.nextOy = 0;
    if (d.scaled)
        for (uint32_t x = 0; x < d.ow; x++) d.xmap[x] = ((2 * x + 1) * d.SW) / (2 * d.ow) * 3;
}

void EmitRows(Decoder &d, uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; y++) {
        uint8_t *target;
        if (!d.scaled) {
            uint32_t off = RowOffset(d, y);
            if (off >= d.outLen) continue;
            bool whole = d.outLen - off >= d.ostride;
            target = whole ? d.out + off : d.tmpRow;
            ConvertRow(d, y, target);
            Fill(target + d.SW * 3, 0, d.ostride - d.SW * 3);
            if (!whole) PutRow(d, y, target);
            continue;
        }
        if (d.nextOy >= d.oh || SourceRow(d, d.nextOy) != y) continue;
        ConvertRow(d, y, d.tmpRow);
        uint8_t *line = d.tmpRow + ((d.SW * 3 + 15) & ~15u);
        for (uint32_t x = 0; x < d.ow; x++) {
            const uint8_t *s = d.tmpRow + d.xmap[x];
            line[3 * x] = s[0];
            line[3 * x + 1] = s[1];
            line[3 * x + 2] = s[2];
        }
        Fill(line + d.ow * 3, 0, d.ostride - d.ow * 3);
        while (d.nextOy < d.oh && SourceRow(d, d.nextOy) == y) PutRow(d, d.nextOy++, line);
    }
}

} // namespace vj
