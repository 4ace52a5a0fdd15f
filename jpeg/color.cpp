// Upsampling and colour conversion: a decoded row of each component to one row of B,G,R
// bytes of the picture's own width. Triangle filters for 2:1 ratios, replication otherwise;
// the common camera layouts go to the fused SIMD kernel of the decode.
#include "jpegint.h"

namespace vj {

namespace {

// YCbCr -> RGB in 16-bit fixed point (JFIF/ITU-R BT.601 full range):
// R = Y + 1.402 Cr', G = Y - 0.34414 Cb' - 0.71414 Cr', B = Y + 1.772 Cb'.
struct ColorTables {
    int32_t crR[256], cbB[256], crG[256], cbG[256];
};
constexpr ColorTables MakeColorTables() {
    ColorTables t{};
    for (int i = 0; i < 256; i++) {
        int32_t x = i - 128;
        t.crR[i] = (91881 * x + 32768) >> 16;
        t.cbB[i] = (116130 * x + 32768) >> 16;
        t.crG[i] = -46802 * x;
        t.cbG[i] = -22554 * x + 32768;
    }
    return t;
}
constexpr ColorTables kColor = MakeColorTables();

struct Clamp8 {
    uint8_t t[1024]; // index v + 384 for v in -384..639
};
constexpr Clamp8 MakeClamp8() {
    Clamp8 c{};
    for (int i = 0; i < 1024; i++) c.t[i] = (uint8_t)(i < 384 ? 0 : i > 639 ? 255 : i - 384);
    return c;
}
constexpr Clamp8 kClamp = MakeClamp8();
inline uint8_t C8(int32_t v) { return kClamp.t[v + 384]; }

void H2V1(const uint8_t *in, uint32_t n, uint8_t *out) {
    out[0] = in[0];
    out[1] = (uint8_t)((in[0] * 3 + in[1] + 2) >> 2);
    for (uint32_t i = 1; i + 1 < n; i++) {
        int32_t c = in[i] * 3;
        out[2 * i] = (uint8_t)((c + in[i - 1] + 1) >> 2);
        out[2 * i + 1] = (uint8_t)((c + in[i + 1] + 2) >> 2);
    }
    out[2 * n - 2] = (uint8_t)((in[n - 1] * 3 + in[n - 2] + 1) >> 2);
    out[2 * n - 1] = in[n - 1];
}

void H2V2(const uint8_t *nearRow, const uint8_t *farRow, uint32_t n, uint8_t *out) {
    int32_t last = nearRow[0] * 3 + farRow[0];
    int32_t cur = last;
    int32_t next = nearRow[1] * 3 + farRow[1];
    out[0] = (uint8_t)((cur * 4 + 8) >> 4);
    out[1] = (uint8_t)((cur * 3 + next + 7) >> 4);
    for (uint32_t i = 1; i + 1 < n; i++) {
        last = cur;
        cur = next;
        next = nearRow[i + 1] * 3 + farRow[i + 1];
        out[2 * i] = (uint8_t)((cur * 3 + last + 8) >> 4);
        out[2 * i + 1] = (uint8_t)((cur * 3 + next + 7) >> 4);
    }
    last = cur;
    cur = next;
    out[2 * n - 2] = (uint8_t)((cur * 3 + last + 8) >> 4);
    out[2 * n - 1] = (uint8_t)((cur * 4 + 7) >> 4);
}

void H1V2(const uint8_t *nearRow, const uint8_t *farRow, uint32_t n, int bias, uint8_t *out) {
    for (uint32_t i = 0; i < n; i++) out[i] = (uint8_t)((nearRow[i] * 3 + farRow[i] + bias) >> 2);
}

void Box(const uint8_t *in, uint32_t n, uint32_t he, uint8_t *out) {
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t k = 0; k < he; k++) *out++ = in[i];
}

// Full-width row y of component c.
const uint8_t *UpRow(Component &c, uint32_t y) {
    switch (c.up) {
    case UP_NONE: return RingRow(c, (int32_t)y);
    case UP_H2V1_FANCY: H2V1(RingRow(c, (int32_t)y), c.dsw, c.urow); return c.urow;
    case UP_H2V2_FANCY: {
        int32_t j = (int32_t)(y >> 1);
        H2V2(RingRow(c, j), RingRow(c, (y & 1) ? j + 1 : j - 1), c.dsw, c.urow);
        return c.urow;
    }
    case UP_H1V2_FANCY: {
        int32_t j = (int32_t)(y >> 1);
        H1V2(RingRow(c, j), RingRow(c, (y & 1) ? j + 1 : j - 1), c.dsw, (y & 1) ? 2 : 1, c.urow);
        return c.urow;
    }
    default: Box(RingRow(c, (int32_t)(y / c.ve)), c.dsw, c.he, c.urow); return c.urow;
    }
}

// rows holds a row per component: one for grey, three for the other colour models (pictures
// of two or four components are refused before any output), which the analyzer cannot see.
// NOLINTBEGIN(clang-analyzer-core.NullDereference)
void ToBgr(const Decoder &d, const uint8_t *const *rows, uint8_t *dst, uint32_t w) {
    if (d.color == CS_GRAY) {
        const uint8_t *y = rows[0];
        for (uint32_t x = 0; x < w; x++, dst += 3) dst[0] = dst[1] = dst[2] = y[x];
        return;
    }
    const uint8_t *c0 = rows[0], *c1 = rows[1], *c2 = rows[2];
    if (d.color == CS_RGB) {
        for (uint32_t x = 0; x < w; x++, dst += 3) {
            dst[0] = c2[x];
            dst[1] = c1[x];
            dst[2] = c0[x];
        }
        return;
    }
    for (uint32_t x = 0; x < w; x++, dst += 3) {
        int32_t y = c0[x], cb = c1[x], cr = c2[x];
        dst[0] = C8(y + kColor.cbB[cb]);
        dst[1] = C8(y + ((kColor.cbG[cb] + kColor.crG[cr]) >> 16));
        dst[2] = C8(y + kColor.crR[cr]);
    }
}
// NOLINTEND(clang-analyzer-core.NullDereference)

inline void Pixel(int32_t y, int32_t cb, int32_t cr, uint8_t *p) {
    p[0] = C8(y + kColor.cbB[cb]);
    p[1] = C8(y + ((kColor.cbG[cb] + kColor.crG[cr]) >> 16));
    p[2] = C8(y + kColor.crR[cr]);
}

// The common camera layouts (4:2:2, 4:2:0): both chroma rows upsampled by the triangle
// filter and converted in one pass, two pixels per chroma sample. Replicating the edge
// sample as its own neighbour reproduces the filter's edge formulas exactly.
template <bool V2> void FusedRow(const Decoder &d, uint32_t y, uint8_t *dst) {
    const Component &cy = d.comp[0], &ccb = d.comp[1], &ccr = d.comp[2];
    const uint8_t *Y = RingRow(cy, (int32_t)y);
    int32_t j = V2 ? (int32_t)(y >> 1) : (int32_t)y, f = V2 ? ((y & 1) ? j + 1 : j - 1) : j;
    const uint8_t *bN = RingRow(ccb, j), *bF = RingRow(ccb, f);
    const uint8_t *rN = RingRow(ccr, j), *rF = RingRow(ccr, f);
    const uint32_t n = ccb.dsw, w = d.SW;
    auto col = [&](const uint8_t *nr, const uint8_t *fr, uint32_t i) -> int32_t {
        return V2 ? nr[i] * 3 + fr[i] : nr[i];
    };
    int32_t pb = col(bN, bF, 0), cb = pb, pr = col(rN, rF, 0), cr = pr;
    for (uint32_t i = 0; i < n; i++, dst += 6) {
        int32_t nb = i + 1 < n ? col(bN, bF, i + 1) : cb;
        int32_t nr = i + 1 < n ? col(rN, rF, i + 1) : cr;
        int32_t b0, b1, r0, r1;
        if (V2) {
            b0 = (cb * 3 + pb + 8) >> 4;
            b1 = (cb * 3 + nb + 7) >> 4;
            r0 = (cr * 3 + pr + 8) >> 4;
            r1 = (cr * 3 + nr + 7) >> 4;
        } else {
            b0 = (cb * 3 + pb + 1) >> 2;
            b1 = (cb * 3 + nb + 2) >> 2;
            r0 = (cr * 3 + pr + 1) >> 2;
            r1 = (cr * 3 + nr + 2) >> 2;
        }
        Pixel(Y[2 * i], b0, r0, dst);
        if (2 * i + 1 < w) Pixel(Y[2 * i + 1], b1, r1, dst + 3);
        pb = cb;
        cb = nb;
        pr = cr;
        cr = nr;
    }
}

} // namespace

void ConvertRow(Decoder &d, uint32_t y, uint8_t *dst) {
    const Component *c = d.comp;
    if (d.color == CS_GRAY && c[0].up == UP_NONE && d.kernels) return d.kernels->greyRow(d, y, dst, 0);
    if (d.color == CS_YCC && c[0].up == UP_NONE && c[1].up == c[2].up && c[1].dsw == c[2].dsw && c[1].dsh == c[2].dsh) {
        bool v2 = c[1].up == UP_H2V2_FANCY;
        if (v2 || c[1].up == UP_H2V1_FANCY) {
            if (d.kernels) return d.kernels->fusedRow(d, y, dst, v2 ? 2 : 1);
            return v2 ? FusedRow<true>(d, y, dst) : FusedRow<false>(d, y, dst);
        }
        if (c[1].up == UP_NONE && d.kernels) return d.kernels->fusedRow(d, y, dst, 0);
    }
    const uint8_t *rows[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < d.ncomp; i++) rows[i] = UpRow(d.comp[i], y);
    ToBgr(d, rows, dst, d.SW);
}

} // namespace vj
