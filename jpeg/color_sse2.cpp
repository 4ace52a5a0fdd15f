// Fused 2:1 chroma upsampling and colour conversion, sixteen pixels at a time, with the
// scalar path's bits. The fixed-point products are split so every constant fits 16 bits,
// e.g. 1.402 * 2^16 = 91881 = 65536 + 26345, so (91881 x + 32768) >> 16 ==
// x + ((26345 x + 32768) >> 16) exactly. Three builds differ only in how the colour bytes
// are interleaved: shifts and masks (SSE2), byte shuffles (SSSE3), and the host's AVX2.
#include "simd.h"

namespace vj {

namespace {

using namespace simd;

VJ_INLINE v8hi Load8(const uint8_t *p) {   // eight bytes, zero-extended
    v2di v = {0, 0};
    Copy(&v, p, 8);
    return Widen((v16qi)v);
}
VJ_INLINE v8hi LoadS(const int16_t *p) {
    v8hi v;
    Copy(&v, p, 16);
    return v;
}

// (x * c + 32768) >> 16 for eight lanes: the high half of the product, plus one when the
// low half reaches 32768 (the rounding carry).
VJ_INLINE v8hi MulRound(v8hi x, short c) {
    const v8hi k = {c, c, c, c, c, c, c, c};
    v8hi hi = __builtin_ia32_pmulhw128(x, k);
    v8hi lo = (v8hi)((unsigned short __attribute__((vector_size(16))))(x * k) >> 15);
    return hi + lo;
}

// (a * ca + b * cb + add) >> 16 for eight lanes, exactly, in 32 bits.
VJ_INLINE v8hi MulHi(v8hi a, v8hi b, short ca, short cb, int add) {
    v4si k = {add, add, add, add};
    v4si lo = (Madd(Lo16(a, b), Pair(ca, cb)) + k) >> 16;
    v4si hi = (Madd(Hi16(a, b), Pair(ca, cb)) + k) >> 16;
    return Pack(lo, hi);
}

// Four B,G,R,0 words -> their twelve colour bytes at the bottom, zeros above.
VJ_INLINE v2di Squeeze(v8hi px) {
    typedef unsigned long long v2du __attribute__((vector_size(16)));
    v2du w = (v2du)px;   // two pixels per 64-bit lane: 6 bytes wanted of 8
    w = (w & 0xFFFFFFull) | ((w >> 8) & 0xFFFFFF000000ull);
    const v2du lo = {0xFFFFFFFFFFFFull, 0}, mid = {0xFFFF000000000000ull, 0xFFFFFFFFull};
    return (v2di)((w & lo) | ((v2du)BytesDown<2>((v2di)w) & mid));
}

// How a build puts the B, G and R bytes of sixteen pixels in order.
enum Interleaving { IL_SQUEEZE, IL_PSHUFB, IL_VPSHUFB };

// Byte shuffle: PSHUFB (SSSE3, legacy encoding) or its VEX form for the host's AVX2 build.
// Written as instructions so the SSE2 code generation of this file still compiles them;
// they run only where the processor has them.
template <Interleaving I>
VJ_INLINE v16qi Shuffle(v16qi v, v16qi m) {
    if (I == IL_VPSHUFB) {
        v16qi o;
        __asm__("vpshufb %2, %1, %0" : "=x"(o) : "x"(v), "xm"(m));
        return o;
    }
    __asm__("pshufb %1, %0" : "+x"(v) : "xm"(m));
    return v;
}

// Selectors for output vector q (bytes 16q..16q+15 of sixteen B,G,R pixels) from the B, G
// and R vectors: pixel index where that colour's byte goes, 0x80 (zero) elsewhere.
struct Interleave {
    alignas(16) uint8_t m[3][3][16];
};
constexpr Interleave MakeInterleave() {
    Interleave t{};
    for (int q = 0; q < 3; q++)
        for (int c = 0; c < 3; c++)
            for (int i = 0; i < 16; i++)
                t.m[q][c][i] = (uint8_t)((16 * q + i) % 3 == c ? (16 * q + i) / 3 : 0x80);
    return t;
}
constexpr Interleave kInterleave = MakeInterleave();

// Column sums of one chroma row (or the samples themselves), edge samples repeated on both
// sides: cs[-1] = cs[0], cs[n] = cs[n-1], and on to the vector width.
VJ_INLINE void ColumnSums(const uint8_t *nearRow, const uint8_t *farRow, uint32_t n, uint32_t count,
                bool v2, int16_t *cs) {
    for (uint32_t i = 0; i < count; i += 8) {
        v8hi a = Load8(nearRow + i);
        if (v2) a = a * 3 + Load8(farRow + i);
        Copy(cs + i, &a, 16);
    }
    cs[-1] = cs[0];
    for (uint32_t i = n; i < count + 8; i++) cs[i] = cs[n - 1];
}

template <Interleaving I>
VJ_INLINE void FusedRow(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    const Component &cy = d.comp[0], &ccb = d.comp[1], &ccr = d.comp[2];
    const uint8_t *Y = RingRow(cy, (int32_t)y);
    const bool v2 = up == 2;
    // 1:1 chroma: rows read sixteen samples at a time (rows are padded to whole blocks and
    // the workspace continues past the last one)
    const uint8_t *cbRow = RingRow(ccb, (int32_t)y), *crRow = RingRow(ccr, (int32_t)y);
    int32_t j = v2 ? (int32_t)(y >> 1) : (int32_t)y, f = v2 ? ((y & 1) ? j + 1 : j - 1) : j;
    const uint32_t n = ccb.dsw, w = d.SW, groups = (w + 15) / 16;
    // the component row buffers are free here: column sums go there (+8 for cs[-1])
    int16_t *csb = (int16_t *)ccb.urow + 8, *csr = (int16_t *)ccr.urow + 8;
    if (up) {
        ColumnSums(RingRow(ccb, j), RingRow(ccb, f), n, groups * 8, v2, csb);
        ColumnSums(RingRow(ccr, j), RingRow(ccr, f), n, groups * 8, v2, csr);
    }
    const v8hi k128 = {128, 128, 128, 128, 128, 128, 128, 128};
    const int sh = v2 ? 4 : 2;
    // the rounding terms less 128 << sh: the shift then leaves the sample less 128 at once
    const v8hi kEven = Splat((short)((v2 ? 8 : 1) - (128 << sh)));
    const v8hi kOdd = Splat((short)((v2 ? 7 : 2) - (128 << sh)));
    alignas(16) uint8_t bgr[3][16];
    for (uint32_t g = 0; g < groups; g++) {
        v8hi c[2][2];   // [cb, cr][pixels 0-7, 8-15]
#pragma GCC unroll 2
        for (int p = 0; up == 0 && p < 2; p++) {
            v16qi s;
            Copy(&s, (p ? crRow : cbRow) + 16 * g, 16);
            c[p][0] = Widen(s) - k128;
            c[p][1] = WidenHi(s) - k128;
        }
#pragma GCC unroll 2
        for (int p = 0; up != 0 && p < 2; p++) {
            const int16_t *cs = (p ? csr : csb) + 8 * g;
            v8hi cur = LoadS(cs) * 3;
            v8hi even = (cur + LoadS(cs - 1) + kEven) >> sh;
            v8hi odd = (cur + LoadS(cs + 1) + kOdd) >> sh;
            c[p][0] = Lo16(even, odd);
            c[p][1] = Hi16(even, odd);
        }
        v16qi yv;
        Copy(&yv, Y + 16 * g, 16);
        v8hi yh[2] = {Widen(yv), WidenHi(yv)};
        v8hi B[2], G[2], R[2];
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            v8hi xb = c[0][h], xr = c[1][h];
            R[h] = yh[h] + xr + MulRound(xr, 26345);
            B[h] = yh[h] + xb + xb + MulRound(xb, -14942);
            G[h] = yh[h] - xr + MulHi(xb, xr, -22554, 18734, 32768);
        }
        v16qi b = __builtin_ia32_packuswb128(B[0], B[1]);
        v16qi gg = __builtin_ia32_packuswb128(G[0], G[1]);
        v16qi r = __builtin_ia32_packuswb128(R[0], R[1]);
        uint8_t *o = dst + 48 * g;
        if (I != IL_SQUEEZE && g + 1 < groups) {
            // a byte shuffle per colour and output vector (the row's last group goes bytewise)
#pragma GCC unroll 3
            for (int q = 0; q < 3; q++) {
                v16qi mb, mg, mr;
                Copy(&mb, kInterleave.m[q][0], 16);
                Copy(&mg, kInterleave.m[q][1], 16);
                Copy(&mr, kInterleave.m[q][2], 16);
                v16qi v = Shuffle<I>(b, mb) | Shuffle<I>(gg, mg) | Shuffle<I>(r, mr);
                Copy(o + 16 * q, &v, 16);
            }
            continue;
        }
        if (g + 1 < groups) {
            // B,G,R,0 words squeezed to twelve bytes per four pixels, then three 16-byte
            // stores (the row's last group goes bytewise)
            v8hi bgl = (v8hi)LoBytes(b, gg);
            v8hi bgh = (v8hi)HiBytes(b, gg);
            v8hi rl = Widen(r), rh = WidenHi(r);
            v2di q[4] = {Squeeze(Lo16(bgl, rl)), Squeeze(Hi16(bgl, rl)), Squeeze(Lo16(bgh, rh)),
                         Squeeze(Hi16(bgh, rh))};
            v2di s0 = q[0] | BytesUp<12>(q[1]);
            v2di s1 = BytesDown<4>(q[1]) | BytesUp<8>(q[2]);
            v2di s2 = BytesDown<8>(q[2]) | BytesUp<4>(q[3]);
            Copy(o, &s0, 16);
            Copy(o + 16, &s1, 16);
            Copy(o + 32, &s2, 16);
            continue;
        }
        Copy(bgr[0], &b, 16);
        Copy(bgr[1], &gg, 16);
        Copy(bgr[2], &r, 16);
        uint32_t m = w - 16 * g;
        for (uint32_t k = 0; k < m; k++, o += 3) {
            o[0] = bgr[0][k];
            o[1] = bgr[1][k];
            o[2] = bgr[2][k];
        }
    }
}

}  // namespace

void FusedRowSse2(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    FusedRow<IL_SQUEEZE>(d, y, dst, up);
}
void FusedRowSsse3(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    FusedRow<IL_PSHUFB>(d, y, dst, up);
}
#if VJ_HOST_AVX2
VJ_AVX2 void FusedRowAvx2(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    FusedRow<IL_VPSHUFB>(d, y, dst, up);
}
#endif

}  // namespace vj
