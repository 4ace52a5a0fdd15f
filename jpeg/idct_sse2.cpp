// The 8x8 IDCT kernels: the scalar transform's integer linear combinations, each product
// pair formed exactly by PMADDWD in 32 bits. 16-bit lanes hold the inputs of both passes,
// and of the samples, and the intermediate block is transposed in them, so a block whose
// coefficients or first-pass results do not fit 16 bits, or whose samples would need the
// scalar path's wrap-around, is refused (false, the block untouched, its samples perhaps
// written) and left to the scalar code. One kernel per block shape, which the entropy
// decoder knows from the block's last coefficient; the AVX2 build does both halves of
// a pass in one 256-bit register, where zero rows save first-pass work and zero columns
// second-pass work. Callers own the floating-point state.
#include "simd.h"

namespace vj {

namespace {

using namespace simd;

VJ_INLINE v8hi LoadS(const int16_t *p) {
    v8hi v;
    Copy(&v, p, 16);
    return v;
}

// One 8-point pass over four of the eight transforms in the lanes (lanes 0-3, or 4-7 for
// H), from the inputs' pairs p[0..3] = (0,4), (2,6), (1,3), (5,7) interleaved. Outputs 2j
// and 2j+1, descaled by Shift (the rounding comes with the even part), share q[j], packed
// to 16 bits with saturation. Tail: inputs 4..7 are zero.
template <bool Tail, int Shift> VJ_INLINE void Half(const v8hi p[4], v4si rnd, v8hi q[4]) {
    v4si t0 = Madd(p[0], Pair(8192, 8192)) + rnd;
    v4si t1 = Tail ? t0 : Madd(p[0], Pair(8192, -8192)) + rnd;
    v4si t2 = Madd(p[1], Pair(4433, -10704)), t3 = Madd(p[1], Pair(10703, 4433));
    v4si e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
    v4si a0 = Madd(p[2], Pair(2260, -6436)), a1 = Madd(p[2], Pair(6437, -11362));
    v4si a2 = Madd(p[2], Pair(9633, -2259)), a3 = Madd(p[2], Pair(11363, 9633));
    if (!Tail) {
        a0 += Madd(p[3], Pair(9633, -11363));
        a1 += Madd(p[3], Pair(2261, 9633));
        a2 += Madd(p[3], Pair(-11362, -6436));
        a3 += Madd(p[3], Pair(6437, 2260));
    }
    q[0] = Pack((e0 + a3) >> Shift, (e1 + a2) >> Shift);
    q[3] = Pack((e1 - a2) >> Shift, (e0 - a3) >> Shift);
    q[1] = Pack((e2 + a1) >> Shift, (e3 + a0) >> Shift);
    q[2] = Pack((e3 - a0) >> Shift, (e2 - a1) >> Shift);
}

// The input pairs of both halves; once made, the inputs themselves are dead.
template <bool Tail> VJ_INLINE void Pairs(const v8hi x[8], v8hi lo[4], v8hi hi[4]) {
    const v8hi zero = {0};
    const v8hi x4 = Tail ? zero : x[4], x5 = Tail ? zero : x[5], x6 = Tail ? zero : x[6], x7 = Tail ? zero : x[7];
    lo[0] = Lo16(x[0], x4), hi[0] = Hi16(x[0], x4);
    lo[1] = Lo16(x[2], x6), hi[1] = Hi16(x[2], x6);
    lo[2] = Lo16(x[1], x[3]), hi[2] = Hi16(x[1], x[3]);
    lo[3] = Lo16(x5, x7), hi[3] = Hi16(x5, x7);
}

// q[j] holds vectors 2j and 2j+1 of four lanes each; c[i] gets lane i of all eight.
VJ_INLINE void Gather(const v8hi q[4], v8hi c[4]) {
    v8hi a = Lo16(q[0], q[1]), b = Hi16(q[0], q[1]), a2 = Lo16(q[2], q[3]), b2 = Hi16(q[2], q[3]);
    v2di e = (v2di)Lo16(a, b), f = (v2di)Hi16(a, b), e2 = (v2di)Lo16(a2, b2), f2 = (v2di)Hi16(a2, b2);
    c[0] = (v8hi)Lo64(e, e2);
    c[1] = (v8hi)Hi64(e, e2);
    c[2] = (v8hi)Lo64(f, f2);
    c[3] = (v8hi)Hi64(f, f2);
}

// A 4x4 block of bytes from column order to row order.
VJ_INLINE v16qi Rows4(v16qi b) {
    b = LoBytes(b, (v16qi)BytesDown<8>((v2di)b));
    return LoBytes(b, (v16qi)BytesDown<8>((v2di)b));
}

// Written as selects, which both compilers make PMAXSW / PMINSW (the masked form was kept
// as compares and logic).
VJ_INLINE void Spread(v8hi v, v8hi &mx, v8hi &mn) {
    mx = v > mx ? v : mx;
    mn = v < mn ? v : mn;
}

// RowTail: coefficient rows 4..7 are zero; ColTail: columns 4..7 are zero. Each drops the
// products that would only add zeros. x: the dequantised rows, saturated to 16 bits (rows
// 4..7 unread with RowTail); sMax, sMin: their lane-wise extremes.
template <bool RowTail, bool ColTail>
VJ_INLINE bool Transform(v8hi x[8], v8hi sMax, v8hi sMin, uint8_t *dst, uint32_t stride) {
    v8hi lo[4], hi[4], q[4];
    // Inputs within +-kSmall keep the first pass inside 16 bits (its largest sum of
    // weights is 61214, and (1096 * 61214 + 1024) >> 11 = 32759): camera blocks are that
    // small, and skip watching that pass's results.
    constexpr short kSmall = 1096;
    const bool small = !__builtin_ia32_pmovmskb128((v16qi)((sMax > Splat(kSmall)) | (sMin < Splat(-kSmall))));
    // down the columns (a lane per column): each half gives four columns of the
    // intermediate block, gathered to x[c] = column c, a lane per row
    const v4si r1 = {1024, 1024, 1024, 1024};
    Pairs<RowTail>(x, lo, hi);
    Half<RowTail, 11>(lo, r1, q);
    if (!small)
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) Spread(q[j], sMax, sMin);
    Gather(q, x);
    if (!ColTail) {
        Half<RowTail, 11>(hi, r1, q);
        if (!small)
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) Spread(q[j], sMax, sMin);
        Gather(q, x + 4);
    }
    // a saturated pack (a value beyond 16 bits, or exactly at a bound: refused needlessly,
    // harmlessly) is known now: nothing written yet
    if (!small) {
        v8hi sat = (sMax == Splat(32767)) | (sMin == Splat(-32768));
        if (__builtin_ia32_pmovmskb128((v16qi)sat)) return false;
    }
    // across the rows: each half gives four rows of samples, stored as made. The rounding
    // and the +128 level shift come in one add; a wrap this could add moves the sample by
    // 16384 and fails the range test; after the shift every value fits 16 bits.
    constexpr int kR = (1 << 17) + (128 << 18);
    const v4si r2 = {kR, kR, kR, kR};
    v8hi oMax = {0}, oMin = {0};
    Pairs<ColTail>(x, lo, hi);
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
        Half<ColTail, 18>(h ? hi : lo, r2, q);
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) Spread(q[j], oMax, oMin);
        // q[j]: columns 2j, 2j+1 of four rows
        v4si l = (v4si)Rows4(__builtin_ia32_packuswb128(q[0], q[1]));
        v4si r = (v4si)Rows4(__builtin_ia32_packuswb128(q[2], q[3]));
        v4si a = Lo32(l, r), b = Hi32(l, r);
        uint8_t *o = dst + 4 * h * stride;
        Copy(o, &a, 8);
        Copy(o + stride, (const char *)&a + 8, 8);
        Copy(o + 2 * stride, &b, 8);
        Copy(o + 3 * stride, (const char *)&b + 8, 8);
    }
    // a sample outside the range where clamping and wrapping agree; the scalar transform
    // the caller falls back on writes them all again
    v8hi bad = (oMax > Splat(639)) | (oMin < Splat(-384));
    return !__builtin_ia32_pmovmskb128((v16qi)bad);
}

template <bool RowTail, bool ColTail> VJ_INLINE bool Idct(int32_t *blk, uint8_t *dst, uint32_t stride) {
    v8hi x[8];
    // lane-wise extremes: of the 16-bit inputs of both passes, and of the samples
    v8hi sMax = {0}, sMin = {0};
    const v4si zero = {0, 0, 0, 0};
#pragma GCC unroll 8
    for (int i = 0; i < (RowTail ? 4 : 8); i++) {
        v4si l, h = zero;
        Copy(&l, blk + 8 * i, 16);
        if (!ColTail) Copy(&h, blk + 8 * i + 4, 16);
        x[i] = Pack(l, h);
        Spread(x[i], sMax, sMin);
    }
    if (!Transform<RowTail, ColTail>(x, sMax, sMin, dst, stride)) return false;
        // the block decoder expects a zero block back: clear what was read (the rest is zero
        // by the shape), cheaper here than a separate wide clear
#pragma GCC unroll 8
    for (int i = 0; i < (RowTail ? 4 : 8); i++) {
        Copy(blk + 8 * i, &zero, 16);
        if (!ColTail) Copy(blk + 8 * i + 4, &zero, 16);
    }
    return true;
}

template <bool RowTail, bool ColTail>
__attribute__((noinline)) bool IdctS(int32_t *blk, uint8_t *dst, uint32_t stride) {
    return Idct<RowTail, ColTail>(blk, dst, stride);
}

// Row r of an edge block's samples, less the clamp: c[r] in every lane, plus h.
template <int R> VJ_INLINE v8hi EdgeRow(v8hi c, v8hi h) {
    return (__builtin_shufflevector(c, c, R, R, R, R, R, R, R, R) + h) >> 5;
}

// The DC and its two neighbours alone, in the arithmetic IdctEdgeW gives its reasons for:
// a sample is 128 + ((c[r] + h[j] + 16) >> 5), no range watch within -1024..1023.
bool IdctEdgeS(int32_t *blk, uint8_t *dst, uint32_t stride) {
    const int32_t x00 = blk[0], x01 = blk[1], x10 = blk[8];
    if ((((uint32_t)x00 + 1024) | ((uint32_t)x01 + 1024) | ((uint32_t)x10 + 1024)) & ~2047u)
        return IdctS<true, true>(blk, dst, stride);
    const int32_t a = (int32_t)(((uint32_t)x00 & 0xFFFF) | ((uint32_t)x10 << 16));
    const v4si pa = {a, a, a, a}, pb = {x01, x01, x01, x01}, r1 = {1024, 1024, 1024, 1024};
    const v4si kBias = {16 + (128 << 5), 16 + (128 << 5), 16 + (128 << 5), 16 + (128 << 5)};
    const v8hi c = Pack((Madd((v8hi)pa, (v8hi){8192, 11363, 8192, 9633, 8192, 6437, 8192, 2260}) + r1) >> 11,
                        (Madd((v8hi)pa, (v8hi){8192, -2260, 8192, -6437, 8192, -9633, 8192, -11363}) + r1) >> 11);
    const v8hi h = Pack((Madd((v8hi)pb, (v8hi){11363, 0, 9633, 0, 6437, 0, 2260, 0}) >> 11) + kBias,
                        (Madd((v8hi)pb, (v8hi){-2260, 0, -6437, 0, -9633, 0, -11363, 0}) >> 11) + kBias);
    const v8hi s[8] = {EdgeRow<0>(c, h), EdgeRow<1>(c, h), EdgeRow<2>(c, h), EdgeRow<3>(c, h),
                       EdgeRow<4>(c, h), EdgeRow<5>(c, h), EdgeRow<6>(c, h), EdgeRow<7>(c, h)};
#pragma GCC unroll 4
    for (int r = 0; r < 8; r += 2) {
        const v16qi b = __builtin_ia32_packuswb128(s[r], s[r + 1]);
        Copy(dst + r * stride, &b, 8);
        Copy(dst + (r + 1) * stride, (const char *)&b + 8, 8);
    }
    blk[0] = blk[1] = blk[8] = 0;
    return true;
}

#if VJ_AVX2_KERNELS
// The full-width form of the same arithmetic: both halves of a pass in one register,
// the left (or top) four lanes' work in its low 128 bits and the right (or bottom) in its
// high, so the instructions stay within 128-bit lanes but for the regrouping between the
// passes. Half the instructions of two 128-bit halves, zero columns or not.
VJ_INLINE VJ_AVX2 w8si MaddW(w16hi a, short ca, short cb) {
    return __builtin_ia32_pmaddwd256(a, (w16hi){ca, cb, ca, cb, ca, cb, ca, cb, ca, cb, ca, cb, ca, cb, ca, cb});
}
VJ_INLINE VJ_AVX2 w16hi PackW(w8si a, w8si b) { return __builtin_ia32_packssdw256(a, b); }
VJ_INLINE VJ_AVX2 void SpreadW(w16hi v, w16hi &mx, w16hi &mn) {
    mx = v > mx ? v : mx;
    mn = v < mn ? v : mn;
}
VJ_INLINE VJ_AVX2 bool AnyW(w16hi m) { return __builtin_ia32_pmovmskb256((w32qi)m) != 0; }
// Words 0-3 of each 128-bit lane interleaved with words 4-7.
VJ_INLINE VJ_AVX2 w16hi ZipW(w16hi v) {
    return __builtin_shufflevector(v, v, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
}
// Rows4 in each 128-bit lane: one byte shuffle.
VJ_INLINE VJ_AVX2 w32qi Rows4W(w32qi b) {
    const w32qi kT = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                      0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    return __builtin_ia32_pshufb256(b, kT);
}

// Half on both halves at once (Tail: inputs 4..7 zero).
// Eight rows of eight samples from two 32-byte vectors: rows 0, 1 and 4, 5 in `a`'s halves,
// rows 2, 3 and 6, 7 in `b`'s.
VJ_INLINE void StoreRowPairs(uint8_t *dst, uint32_t stride, const char *a, const char *b) {
    Copy(dst, a, 8);
    Copy(dst + stride, a + 8, 8);
    Copy(dst + 2 * stride, b, 8);
    Copy(dst + 3 * stride, b + 8, 8);
    Copy(dst + 4 * stride, a + 16, 8);
    Copy(dst + 5 * stride, a + 24, 8);
    Copy(dst + 6 * stride, b + 16, 8);
    Copy(dst + 7 * stride, b + 24, 8);
}

template <bool Tail, int Shift> VJ_INLINE VJ_AVX2 void HalfW(const w16hi p[4], w8si rnd, w16hi q[4]) {
    w8si t0 = MaddW(p[0], 8192, 8192) + rnd;
    w8si t1 = Tail ? t0 : MaddW(p[0], 8192, -8192) + rnd;
    w8si t2 = MaddW(p[1], 4433, -10704), t3 = MaddW(p[1], 10703, 4433);
    w8si e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
    w8si a0 = MaddW(p[2], 2260, -6436), a1 = MaddW(p[2], 6437, -11362);
    w8si a2 = MaddW(p[2], 9633, -2259), a3 = MaddW(p[2], 11363, 9633);
    if (!Tail) {
        a0 += MaddW(p[3], 9633, -11363);
        a1 += MaddW(p[3], 2261, 9633);
        a2 += MaddW(p[3], -11362, -6436);
        a3 += MaddW(p[3], 6437, 2260);
    }
    q[0] = PackW((e0 + a3) >> Shift, (e1 + a2) >> Shift);
    q[3] = PackW((e1 - a2) >> Shift, (e0 - a3) >> Shift);
    q[1] = PackW((e2 + a1) >> Shift, (e3 + a0) >> Shift);
    q[2] = PackW((e3 - a0) >> Shift, (e2 - a1) >> Shift);
}

// Idct at full width, for every shape (RowTail: rows 4-7 zero; ColTail: columns 4-7 zero,
// so the second pass has zero inputs 4-7 too).
template <bool RowTail, bool ColTail> VJ_AVX2 bool IdctW(int32_t *blk, uint8_t *dst, uint32_t stride) {
    // the pairs of rows (0,4), (2,6), (1,3), (5,7): columns 0-3 low, 4-7 high
    const int kRow[4][2] = {{0, 4}, {2, 6}, {1, 3}, {5, 7}};
    const w8si zero = {0, 0, 0, 0, 0, 0, 0, 0};
    w16hi p[4], q[4], sMax = {0}, sMin = {0};
#pragma GCC unroll 4
    for (int i = 0; i < (RowTail ? 3 : 4); i++) {
        w8si a, b = zero;
        Copy(&a, blk + 8 * kRow[i][0], 32);
        if (!RowTail || kRow[i][1] < 4) Copy(&b, blk + 8 * kRow[i][1], 32);
        p[i] = ZipW(PackW(a, b));
        SpreadW(p[i], sMax, sMin);
    }
    constexpr short kSmall = 1096; // as in Idct
    const bool small = !AnyW((sMax > SplatW(kSmall)) | (sMin < SplatW(-kSmall)));
    const w8si r1 = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
    HalfW<RowTail, 11>(p, r1, q);
    if (!small) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) SpreadW(q[j], sMax, sMin);
        if (AnyW((sMax == SplatW(32767)) | (sMin == SplatW(-32768)))) return false;
    }
    // columns: c[i] holds column i low and column 4 + i high, a lane per row
    w16hi c[4];
    {
        w16hi a = Lo16W(q[0], q[1]), b = Hi16W(q[0], q[1]), a2 = Lo16W(q[2], q[3]), b2 = Hi16W(q[2], q[3]);
        w4di e = (w4di)Lo16W(a, b), f = (w4di)Hi16W(a, b), e2 = (w4di)Lo16W(a2, b2), f2 = (w4di)Hi16W(a2, b2);
        c[0] = (w16hi)__builtin_shufflevector(e, e2, 0, 4, 2, 6);
        c[1] = (w16hi)__builtin_shufflevector(e, e2, 1, 5, 3, 7);
        c[2] = (w16hi)__builtin_shufflevector(f, f2, 0, 4, 2, 6);
        c[3] = (w16hi)__builtin_shufflevector(f, f2, 1, 5, 3, 7);
    }
    // the pairs of columns (0,4), (2,6), (1,3), (5,7): rows 0-3 low, 4-7 high
    p[0] = ZipW((w16hi)__builtin_shufflevector((w4di)c[0], (w4di)c[0], 0, 2, 1, 3));
    p[1] = ZipW((w16hi)__builtin_shufflevector((w4di)c[2], (w4di)c[2], 0, 2, 1, 3));
    {
        w4di l = (w4di)Lo16W(c[1], c[3]), h = (w4di)Hi16W(c[1], c[3]);
        p[2] = (w16hi)__builtin_shufflevector(l, h, 0, 1, 4, 5);
        p[3] = (w16hi)__builtin_shufflevector(l, h, 2, 3, 6, 7);
    }
    constexpr int kR = (1 << 17) + (128 << 18);
    const w8si r2 = {kR, kR, kR, kR, kR, kR, kR, kR};
    HalfW<ColTail, 18>(p, r2, q);
    w16hi oMax = {0}, oMin = {0};
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) SpreadW(q[j], oMax, oMin);
    // q[j]: columns 2j, 2j+1 of rows 0-3 low, of rows 4-7 high
    w32qi l8 = Rows4W(__builtin_ia32_packuswb256(q[0], q[1])), r8 = Rows4W(__builtin_ia32_packuswb256(q[2], q[3]));
    w8si a = __builtin_shufflevector((w8si)l8, (w8si)r8, 0, 8, 1, 9, 4, 12, 5, 13);
    w8si b = __builtin_shufflevector((w8si)l8, (w8si)r8, 2, 10, 3, 11, 6, 14, 7, 15);
    // a: rows 0, 1 low and 4, 5 high; b: rows 2, 3 and 6, 7
    StoreRowPairs(dst, stride, (const char *)&a, (const char *)&b);
    if (AnyW((oMax > SplatW(639)) | (oMin < SplatW(-384)))) return false;
#pragma GCC unroll 8
    for (int i = 0; i < (RowTail ? 4 : 8); i++) Copy(blk + 8 * i, &zero, 32);
    return true;
}

VJ_INLINE VJ_AVX2 w8si Pair32W(short lo0, short hi0, short lo1, short hi1) {
    return (w8si)(w16hi){lo0, hi0, lo0, hi0, lo0, hi0, lo0, hi0, lo1, hi1, lo1, hi1, lo1, hi1, lo1, hi1};
}

// The top-left quarter alone. Within +-kSmall each 32-bit coefficient is its own 16-bit
// pair with a zero partner, so the transform's products come from the 32-bit words as they
// lie. The first pass has four columns, half a register: both halves hold them and work out
// different outputs (t2 beside t3, a1 beside a0, a2 beside a3), so each butterfly step is
// done once for two. Its eight rows of four then feed the second pass a row per lane; larger
// blocks go to the full-width kernel. The ten coefficients the shape allows are read one by
// one: the block decoder has just stored them so, and a wide load would wait for its stores.
VJ_AVX2 bool IdctCornerW(int32_t *blk, uint8_t *dst, uint32_t stride) {
    const v4si r[4] = {
        {blk[0], blk[1], blk[2], blk[3]}, {blk[8], blk[9], blk[10], 0}, {blk[16], blk[17], 0, 0}, {blk[24], 0, 0, 0}};
    constexpr int kSmall = 1096; // as in Idct
    {
        const w8si a = __builtin_shufflevector(r[0], r[2], 0, 1, 2, 3, 4, 5, 6, 7);
        const w8si b = __builtin_shufflevector(r[1], r[3], 0, 1, 2, 3, 4, 5, 6, 7);
        const w8si mx = a > b ? a : b, mn = a < b ? a : b;
        const w8si k = {kSmall, kSmall, kSmall, kSmall, kSmall, kSmall, kSmall, kSmall};
        if (!__builtin_ia32_ptestz256((w4di)((mx > k) | (mn < -k)), (w4di)((mx > k) | (mn < -k))))
            return IdctW<true, true>(blk, dst, stride);
    }
    // first pass, columns in the lanes of both halves
    const w8si x0 = __builtin_shufflevector(r[0], r[0], 0, 1, 2, 3, 0, 1, 2, 3);
    const w8si x1 = __builtin_shufflevector(r[1], r[1], 0, 1, 2, 3, 0, 1, 2, 3);
    const w8si x2 = __builtin_shufflevector(r[2], r[2], 0, 1, 2, 3, 0, 1, 2, 3);
    const w8si x3 = __builtin_shufflevector(r[3], r[3], 0, 1, 2, 3, 0, 1, 2, 3);
    const w8si r1 = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
    const w8si t = (x0 << 13) + r1;
    const w8si tt = __builtin_ia32_pmaddwd256((w16hi)x2, (w16hi)Pair32W(4433, 0, 10703, 0)); // t2 | t3
    const w16hi p13 = __builtin_shufflevector((w16hi)x1, (w16hi)(x3 << 16), 0, 17, 2, 19, 4, 21, 6, 23, 8, 25, 10, 27,
                                              12, 29, 14, 31);
    const w8si a10 = __builtin_ia32_pmaddwd256(p13, (w16hi)Pair32W(6437, -11362, 2260, -6436));
    const w8si a23 = __builtin_ia32_pmaddwd256(p13, (w16hi)Pair32W(9633, -2259, 11363, 9633));
    const w8si ep = t + tt, em = t - tt; // e1 | e0, e2 | e3
    // rows (1, 2 | 0, 3) and (6, 5 | 7, 4) of the intermediate block, four columns each
    const w16hi ra = PackW((ep + a23) >> 11, (em + a10) >> 11);
    const w16hi rb = PackW((ep - a23) >> 11, (em - a10) >> 11);
    // second pass, a row per lane: u holds columns (0, 1) of the row, v (2, 3)
    const w8si u = __builtin_shufflevector((w8si)ra, (w8si)rb, 0, 2, 8, 10, 4, 6, 12, 14);
    const w8si v = __builtin_shufflevector((w8si)ra, (w8si)rb, 1, 3, 9, 11, 5, 7, 13, 15);
    constexpr int kR = (1 << 17) + (128 << 18); // as in Transform
    const w8si r2 = {kR, kR, kR, kR, kR, kR, kR, kR};
    const w8si e = MaddW((w16hi)u, 8192, 0) + r2;
    const w8si t2 = MaddW((w16hi)v, 4433, 0), t3 = MaddW((w16hi)v, 10703, 0);
    const w16hi q13 =
        __builtin_shufflevector((w16hi)(u >> 16), (w16hi)v, 0, 17, 2, 19, 4, 21, 6, 23, 8, 25, 10, 27, 12, 29, 14, 31);
    const w8si a0 = MaddW(q13, 2260, -6436), a1 = MaddW(q13, 6437, -11362);
    const w8si a2 = MaddW(q13, 9633, -2259), a3 = MaddW(q13, 11363, 9633);
    const w8si e0 = e + t3, e3 = e - t3, e1 = e + t2, e2 = e - t2;
    const w16hi c01 = PackW((e0 + a3) >> 18, (e1 + a2) >> 18), c23 = PackW((e2 + a1) >> 18, (e3 + a0) >> 18);
    const w16hi c45 = PackW((e3 - a0) >> 18, (e2 - a1) >> 18), c67 = PackW((e1 - a2) >> 18, (e0 - a3) >> 18);
    // samples within -384..639 (where clamping and wrapping agree) are 0..1023 once moved up
    // by 384; a saturated pack lies outside
    const w16hi up = SplatW(384), out = SplatW(-1024);
    const w16hi any = (c01 + up) | (c23 + up) | (c45 + up) | (c67 + up);
    if (!__builtin_ia32_ptestz256((w4di)any, (w4di)out)) return false;
    // each half: columns 0-3 (4-7) of its four rows, column by column; to row order
    const w8si lo = (w8si)Rows4W(__builtin_ia32_packuswb256(c01, c23));
    const w8si hi = (w8si)Rows4W(__builtin_ia32_packuswb256(c45, c67));
    const w8si ab = __builtin_shufflevector(lo, hi, 0, 8, 1, 9, 4, 12, 5, 13);
    const w8si cd = __builtin_shufflevector(lo, hi, 2, 10, 3, 11, 6, 14, 7, 15);
    // the rows of the lanes: 1, 2, 6, 5 | 0, 3, 7, 4
    const char *pa = (const char *)&ab, *pc = (const char *)&cd;
    Copy(dst + stride, pa, 8);
    Copy(dst + 2 * stride, pa + 8, 8);
    Copy(dst, pa + 16, 8);
    Copy(dst + 3 * stride, pa + 24, 8);
    Copy(dst + 6 * stride, pc, 8);
    Copy(dst + 5 * stride, pc + 8, 8);
    Copy(dst + 7 * stride, pc + 16, 8);
    Copy(dst + 4 * stride, pc + 24, 8);
    const v4si zero = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) Copy(blk + 8 * i, &zero, 16);
    return true;
}

// The DC and its two neighbours alone (camera pictures have more of these than of any
// shape but DC only). Column 1 gives every row 4 x01 in the first pass, so a sample is
// (8192 c[r] + 4 x01 w[j] + kR) >> 18, with c[r] = (8192 x00 + w[r] x10 + 1024) >> 11 and
// w the odd part's weights of input 1: the same bits as 128 + ((c[r] + h[j] + 16) >> 5) with
// h[j] = (x01 w[j]) >> 11 (8192 c[r] is a multiple of 2^13): 16-bit sums, two rows a
// register. Within -1024..1023 the samples cannot leave the range where clamping and wrapping
// agree: c[r] and h[j] stay within 9777 and 5682 in size, so the samples within -355..611;
// other blocks go to the quarter kernel.
VJ_AVX2 bool IdctEdgeW(int32_t *blk, uint8_t *dst, uint32_t stride) {
    const int32_t x00 = blk[0], x01 = blk[1], x10 = blk[8];
    if ((((uint32_t)x00 + 1024) | ((uint32_t)x01 + 1024) | ((uint32_t)x10 + 1024)) & ~2047u)
        return IdctCornerW(blk, dst, stride);
    const int32_t a = (int32_t)(((uint32_t)x00 & 0xFFFF) | ((uint32_t)x10 << 16));
    const w8si pa = {a, a, a, a, a, a, a, a}, pb = {x01, x01, x01, x01, x01, x01, x01, x01};
    const w16hi kA = {8192, 11363, 8192, 9633,  8192, 6437,  8192, 2260,
                      8192, -2260, 8192, -6437, 8192, -9633, 8192, -11363};
    const w16hi kB = {11363, 0, 9633, 0, 6437, 0, 2260, 0, -2260, 0, -6437, 0, -9633, 0, -11363, 0};
    const w8si c = (__builtin_ia32_pmaddwd256((w16hi)pa, kA) + 1024) >> 11;
    const w8si h = (__builtin_ia32_pmaddwd256((w16hi)pb, kB) >> 11) + (16 + (128 << 5));
    // hw: h[0..7] in both halves; cw: c[0..3] twice below, c[4..7] twice above
    const w16hi hw = (w16hi)__builtin_shufflevector((w4di)PackW(h, h), (w4di)PackW(h, h), 0, 2, 0, 2);
    const w32qi cw = (w32qi)PackW(c, c);
    w16hi s[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        const char b0 = (char)(2 * k), b1 = (char)(2 * k + 1);
        const w32qi m = {b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1,
                         b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1, b0, b1};
        s[k] = ((w16hi)__builtin_ia32_pshufb256(cw, m) + hw) >> 5; // rows k and k + 4
    }
    const w32qi r01 = __builtin_ia32_packuswb256(s[0], s[1]), r23 = __builtin_ia32_packuswb256(s[2], s[3]);
    StoreRowPairs(dst, stride, (const char *)&r01, (const char *)&r23);
    blk[0] = blk[1] = blk[8] = 0;
    return true;
}
#endif

// Whole-picture coefficients: the products of PMULLW and PMULHW are the exact 32-bit ones
// of the scalar dequantisation, packed with saturation as Idct packs them.
template <bool RowTail, bool ColTail>
__attribute__((noinline)) bool IdctCoefOf(const int16_t *coef, const int16_t *qt, uint8_t *dst, uint32_t stride) {
    v8hi x[8], sMax = {0}, sMin = {0};
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        x[i] = (v8hi){0};
        if (RowTail && i >= 4) continue;
        v8hi c = LoadS(coef + 8 * i), k = LoadS(qt + 8 * i);
        v8hi pl = c * k, ph = __builtin_ia32_pmulhw128(c, k);
        x[i] = Pack((v4si)Lo16(pl, ph), (v4si)Hi16(pl, ph));
        Spread(x[i], sMax, sMin);
    }
    return Transform<RowTail, ColTail>(x, sMax, sMin, dst, stride);
}

} // namespace

// The block's shape comes from its coefficients (a zero multiplier only makes more zeros),
// and a DC-only block is one rounding, as in the scalar transform.
bool IdctCoefSse2(const int16_t *coef, const int16_t *qt, uint8_t *dst, uint32_t stride) {
    v8hi any = {0}, low = {0};
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        v8hi c = LoadS(coef + 8 * i);
        if (i >= 4) low |= c;
        any |= i ? c : c & (v8hi){0, -1, -1, -1, -1, -1, -1, -1};
    }
    const int none = __builtin_ia32_pmovmskb128((v16qi)(any == (v8hi){0}));
    if (none == 0xFFFF) {
        int32_t v = (coef[0] * qt[0] * 4 + 16) >> 5;
        if (v < -128 || v > 127) return false; // the scalar path's wrap-around
        uint64_t fill = 0x0101010101010101ull * (uint8_t)(v + 128);
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) Copy(dst + r * stride, &fill, 8);
        return true;
    }
    const bool rowTail = __builtin_ia32_pmovmskb128((v16qi)(low == (v8hi){0})) == 0xFFFF;
    const bool colTail = (none & 0xFF00) == 0xFF00;
    if (rowTail)
        return colTail ? IdctCoefOf<true, true>(coef, qt, dst, stride) : IdctCoefOf<true, false>(coef, qt, dst, stride);
    return colTail ? IdctCoefOf<false, true>(coef, qt, dst, stride) : IdctCoefOf<false, false>(coef, qt, dst, stride);
}

// By BlockShape: bit 0 rows 4-7 zero, bit 1 columns 4-7 zero; then SH_EDGE.
const IdctKernel kIdctSse2[SH_COUNT] = {IdctS<false, false>, IdctS<true, false>, IdctS<false, true>, IdctS<true, true>,
                                        IdctEdgeS};
#if VJ_AVX2_KERNELS
const IdctKernel kIdctAvx2[SH_COUNT] = {IdctW<false, false>, IdctW<true, false>, IdctW<false, true>, IdctCornerW,
                                        IdctEdgeW};
#endif

} // namespace vj
