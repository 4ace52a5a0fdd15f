// Accurate integer inverse DCT (the Loeffler-Ligtenberg-Moschytz factorisation with 13-bit
// constants, two passes, 2 extra bits kept between them). Sparse blocks take shortcuts that
// drop only terms known to be zero, so every path gives the same bits as the full one.
// Arithmetic wraps (the library is built with -fwrapv): only corrupt data comes near it. The
// transform's sums are machine words, as in the reference decoder (its JLONG, a C long):
// on corrupt data the target's 32-bit build and the 64-bit host each give that decoder's
// bits on the same ABI; the stored results are 32-bit on both.
#include "jpegint.h"

namespace vj {

namespace {

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
// round(c * 2^13)
constexpr int32_t F0_298 = 2446, F0_390 = 3196, F0_541 = 4433, F0_765 = 6270, F0_899 = 7373, F1_175 = 9633,
                  F1_501 = 12299, F1_847 = 15137, F1_961 = 16069, F2_053 = 16819, F2_562 = 20995, F3_072 = 25172;

// Output samples wrap modulo 1024 before clamping, as the reference decoder's range table
// does; for sane data this is a plain clamp to 0..255 around the +128 level shift.
struct Limit {
    uint8_t t[1024];
};
constexpr Limit MakeLimit() {
    Limit l{};
    for (int i = 0; i < 1024; i++) l.t[i] = (uint8_t)(i < 128 ? i + 128 : i < 512 ? 255 : i < 896 ? 0 : i - 896);
    return l;
}
constexpr Limit kLimit = MakeLimit();

inline uint8_t Clamp(intptr_t v) { return kLimit.t[v & 1023]; }

// The transform's arithmetic: the machine word.
typedef intptr_t Wide;

// One 8-point transform. Tail: inputs 4..7 are zero.
template <bool Tail>
inline void Idct1D(Wide d0, Wide d1, Wide d2, Wide d3, Wide d4, Wide d5, Wide d6, Wide d7, Wide o[8]) {
    if (Tail) d4 = d5 = d6 = d7 = 0;
    Wide z1 = (d2 + d6) * F0_541;
    Wide t2 = z1 + d6 * -F1_847;
    Wide t3 = z1 + d2 * F0_765;
    Wide t0 = (d0 + d4) * (1 << kConstBits);
    Wide t1 = (d0 - d4) * (1 << kConstBits);
    Wide t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;

    Wide a0 = d7, a1 = d5, a2 = d3, a3 = d1;
    Wide y1 = a0 + a3, y2 = a1 + a2, y3 = a0 + a2, y4 = a1 + a3;
    Wide y5 = (y3 + y4) * F1_175;
    a0 *= F0_298;
    a1 *= F2_053;
    a2 *= F3_072;
    a3 *= F1_501;
    y1 *= -F0_899;
    y2 *= -F2_562;
    y3 = y3 * -F1_961 + y5;
    y4 = y4 * -F0_390 + y5;
    a0 += y1 + y3;
    a1 += y2 + y4;
    a2 += y2 + y3;
    a3 += y1 + y4;

    o[0] = t10 + a3;
    o[7] = t10 - a3;
    o[1] = t11 + a2;
    o[6] = t11 - a2;
    o[2] = t12 + a1;
    o[5] = t12 - a1;
    o[3] = t13 + a0;
    o[4] = t13 - a0;
}

// Columns of in -> ws, scaled by 2^kPass1Bits. Cols: number of columns that may be nonzero.
template <bool Tail> inline void Pass1(const int32_t *in, int32_t *ws, int cols) {
    constexpr int kShift = kConstBits - kPass1Bits;
    constexpr Wide kRound = 1 << (kShift - 1);
    for (int c = 0; c < cols; c++) {
        const int32_t *p = in + c;
        int32_t *w = ws + c;
        bool acZero = (p[8] | p[16] | p[24]) == 0 && (Tail || (p[32] | p[40] | p[48] | p[56]) == 0);
        if (acZero) {
            int32_t dc = p[0] * (1 << kPass1Bits);
            for (int r = 0; r < 8; r++) w[r * 8] = dc;
            continue;
        }
        Wide o[8];
        if (Tail || (p[32] | p[40] | p[48] | p[56]) == 0)
            Idct1D<true>(p[0], p[8], p[16], p[24], 0, 0, 0, 0, o);
        else
            Idct1D<false>(p[0], p[8], p[16], p[24], p[32], p[40], p[48], p[56], o);
        for (int r = 0; r < 8; r++) w[r * 8] = (int32_t)((o[r] + kRound) >> kShift);
    }
    for (int c = cols; c < 8; c++)
        for (int r = 0; r < 8; r++) ws[r * 8 + c] = 0;
}

// Rows of ws -> samples, removing the scaling of both passes and the factor 8.
template <bool Tail> inline void Pass2(const int32_t *ws, uint8_t *dst, uint32_t stride) {
    constexpr int kShift = kConstBits + kPass1Bits + 3;
    constexpr Wide kRound = 1 << (kShift - 1);
    for (int r = 0; r < 8; r++, ws += 8, dst += stride) {
        bool acZero = (ws[1] | ws[2] | ws[3]) == 0 && (Tail || (ws[4] | ws[5] | ws[6] | ws[7]) == 0);
        if (acZero) {
            uint8_t v = Clamp(((Wide)ws[0] + (1 << (kPass1Bits + 2))) >> (kPass1Bits + 3));
            Fill(dst, v, 8);
            continue;
        }
        Wide o[8];
        if (Tail || (ws[4] | ws[5] | ws[6] | ws[7]) == 0)
            Idct1D<true>(ws[0], ws[1], ws[2], ws[3], 0, 0, 0, 0, o);
        else
            Idct1D<false>(ws[0], ws[1], ws[2], ws[3], ws[4], ws[5], ws[6], ws[7], o);
        for (int i = 0; i < 8; i++) dst[i] = Clamp((o[i] + kRound) >> kShift);
    }
}

inline void Pass2Raw(const int32_t *ws, int32_t *out) {
    constexpr int kShift = kConstBits + kPass1Bits + 3;
    for (int r = 0; r < 8; r++, ws += 8, out += 8) {
        Wide o[8];
        Idct1D<false>(ws[0], ws[1], ws[2], ws[3], ws[4], ws[5], ws[6], ws[7], o);
        for (int i = 0; i < 8; i++) out[i] = (int32_t)((o[i] + (1 << (kShift - 1))) >> kShift);
    }
}

// Reduced transforms for decoding at 1/2, 1/4, 1/8: the low 4x4 (2x2, 1x1) coefficients
// through a 4-point (2-point) IDCT, the same fixed-point scheme and rounding as the 8-point
// one, so a DC-only block gives the same level at every scale.
void Idct4(const int32_t *in, int32_t *ws, uint8_t *dst, uint32_t stride) {
    constexpr int32_t F1_306 = F0_541 + F0_765;
    for (int c = 0; c < 4; c++) {
        int32_t d0 = in[c], d1 = in[8 + c], d2 = in[16 + c], d3 = in[24 + c];
        int32_t t0 = (d0 + d2) * (1 << kConstBits), t1 = (d0 - d2) * (1 << kConstBits);
        int32_t a = d1 * F1_306 + d3 * F0_541, b = d1 * F0_541 - d3 * F1_306;
        constexpr int kS = kConstBits - kPass1Bits;
        ws[c] = (t0 + a + (1 << (kS - 1))) >> kS;
        ws[4 + c] = (t1 + b + (1 << (kS - 1))) >> kS;
        ws[8 + c] = (t1 - b + (1 << (kS - 1))) >> kS;
        ws[12 + c] = (t0 - a + (1 << (kS - 1))) >> kS;
    }
    for (int r = 0; r < 4; r++, ws += 4, dst += stride) {
        int32_t d0 = ws[0], d1 = ws[1], d2 = ws[2], d3 = ws[3];
        int32_t t0 = (d0 + d2) * (1 << kConstBits), t1 = (d0 - d2) * (1 << kConstBits);
        int32_t a = d1 * F1_306 + d3 * F0_541, b = d1 * F0_541 - d3 * F1_306;
        constexpr int kS = kConstBits + kPass1Bits + 3;
        dst[0] = Clamp((t0 + a + (1 << (kS - 1))) >> kS);
        dst[1] = Clamp((t1 + b + (1 << (kS - 1))) >> kS);
        dst[2] = Clamp((t1 - b + (1 << (kS - 1))) >> kS);
        dst[3] = Clamp((t0 - a + (1 << (kS - 1))) >> kS);
    }
}

void Idct2(const int32_t *in, uint8_t *dst, uint32_t stride) {
    int32_t a = in[0] + in[8], b = in[0] - in[8], c = in[1] + in[9], e = in[1] - in[9];
    dst[0] = Clamp((a + c + 4) >> 3);
    dst[1] = Clamp((a - c + 4) >> 3);
    dst[stride] = Clamp((b + e + 4) >> 3);
    dst[stride + 1] = Clamp((b - e + 4) >> 3);
}

void ZeroBlock(int32_t *blk, int last) {
    if (last >= 16) { // past a quarter of the zigzag one wide clear is cheaper
        Fill(blk, 0, 64 * sizeof(int32_t));
    } else {
        for (int k = 0; k <= last; k++) blk[kNatural[k]] = 0;
    }
}

} // namespace

void IdctRaw(const int32_t *in, int32_t *ws, int32_t *out) {
    Pass1<false>(in, ws, 8);
    Pass2Raw(ws, out);
}

void IdctBlock(Decoder &d, int32_t *blk, int last, uint8_t *dst, uint32_t stride, uint32_t bs) {
    if (bs != 8) {
        if (bs == 4)
            Idct4(blk, d.ws, dst, stride);
        else if (bs == 2)
            Idct2(blk, dst, stride);
        else
            dst[0] = Clamp((blk[0] + 4) >> 3);
        ZeroBlock(blk, last);
        return;
    }
    if (last == 0) {
        // DC only: both passes reduce to one rounding
        uint8_t v = Clamp(((Wide)(blk[0] * 4) + 16) >> 5);
        blk[0] = 0;
        for (int r = 0; r < 8; r++) Fill(dst + r * stride, v, 8);
        return;
    }
    if (last <= 9) {
        // zigzag 0..9 lie inside the top-left 4x4 quarter
        Pass1<true>(blk, d.ws, 4);
        Pass2<true>(d.ws, dst, stride);
        for (int k = 0; k <= last; k++) blk[kNatural[k]] = 0;
        return;
    }
    Pass1<false>(blk, d.ws, 8);
    Pass2<false>(d.ws, dst, stride);
    ZeroBlock(blk, last);
}

void IdctFromCoef(Decoder &d, const int16_t *coef, int ci, uint8_t *dst, uint32_t stride, uint32_t bs) {
    if (bs == 8 && d.kernels && d.kernels->idctCoef(coef, d.qn[ci], dst, stride)) return;
    const ZStep *zs = d.zs[ci];
    int32_t *blk = d.blk;
    int32_t any = 0;
    for (int i = 1; i < 64; i++) any |= coef[i];
    blk[0] = coef[0] * zs[0].q;
    if (!any) {
        IdctBlock(d, blk, 0, dst, stride, bs);
        return;
    }
    for (int k = 1; k < 64; k++) blk[kNatural[k]] = coef[kNatural[k]] * zs[k].q;
    IdctBlock(d, blk, 63, dst, stride, bs);
}

} // namespace vj
