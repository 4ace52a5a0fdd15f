// The 8x8 IDCT kernels: the scalar transform's integer linear combinations, each product
// pair formed exactly by PMADDWD in 32 bits. 16-bit lanes hold the inputs of both passes,
// so a block whose coefficients or first-pass results do not fit 16 bits, or whose samples
// would need the scalar path's wrap-around, is refused (false, the block untouched, its
// samples perhaps written) and left to the scalar code. One kernel per block shape, which
// the entropy decoder knows from the block's last coefficient. Callers own the
// floating-point state.
#include "simd.h"

namespace vj {

namespace {

using namespace simd;

// One 8-point pass over lanes: in[k] holds coefficient k of eight transforms; out[k] gets
// output k in 32 bits, columns 0-3 in lo and 4-7 in hi.

// Tail: inputs 4..7 are zero (p57 and the second halves of p04, p26 are not looked at).
template <bool Tail>
__attribute__((always_inline)) inline void Half(const v8hi p04, const v8hi p26, const v8hi p13,
                                                const v8hi p57, v4si o[8]) {
    v4si t0 = Madd(p04, Pair(8192, 8192)), t1 = Tail ? t0 : Madd(p04, Pair(8192, -8192));
    v4si t2 = Madd(p26, Pair(4433, -10704)), t3 = Madd(p26, Pair(10703, 4433));
    v4si t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    v4si a0 = Madd(p13, Pair(2260, -6436)), a1 = Madd(p13, Pair(6437, -11362));
    v4si a2 = Madd(p13, Pair(9633, -2259)), a3 = Madd(p13, Pair(11363, 9633));
    if (!Tail) {
        a0 += Madd(p57, Pair(9633, -11363));
        a1 += Madd(p57, Pair(2261, 9633));
        a2 += Madd(p57, Pair(-11362, -6436));
        a3 += Madd(p57, Pair(6437, 2260));
    }
    o[0] = t10 + a3;
    o[7] = t10 - a3;
    o[1] = t11 + a2;
    o[6] = t11 - a2;
    o[2] = t12 + a1;
    o[5] = t12 - a1;
    o[3] = t13 + a0;
    o[4] = t13 - a0;
}

__attribute__((always_inline)) inline void T4(v4si &a, v4si &b, v4si &c, v4si &d) {
    v4si t0 = Lo32(a, b), t1 = Hi32(a, b), t2 = Lo32(c, d), t3 = Hi32(c, d);
    a = (v4si)Lo64((v2di)t0, (v2di)t2);
    b = (v4si)Hi64((v2di)t0, (v2di)t2);
    c = (v4si)Lo64((v2di)t1, (v2di)t3);
    d = (v4si)Hi64((v2di)t1, (v2di)t3);
}

// Half of a pass (lanes 0-3 or 4-7 of the eight transforms), outputs in 32 bits.
template <bool Tail>
__attribute__((always_inline)) inline void HalfPass(const v8hi in[8], bool hi, v4si o[8]) {
    if (hi)
        Half<Tail>(Hi16(in[0], in[4]), Hi16(in[2], in[6]), Hi16(in[1], in[3]),
                   Hi16(in[5], in[7]), o);
    else
        Half<Tail>(Lo16(in[0], in[4]), Lo16(in[2], in[6]), Lo16(in[1], in[3]),
                   Lo16(in[5], in[7]), o);
}

VJ_INLINE void Spread(v8hi v, v8hi &mx, v8hi &mn) {
    const v8hi above = v > mx, below = v < mn;   // pmaxsw / pminsw
    mx = (v & above) | (mx & ~above);
    mn = (v & below) | (mn & ~below);
}

// RowTail: coefficient rows 4..7 are zero; ColTail: columns 4..7 are zero. Each drops the
// products that would only add zeros.
template <bool RowTail, bool ColTail>
VJ_INLINE bool Idct(int32_t *blk, uint8_t *dst, uint32_t stride) {
    v8hi r[8], t[8];
    // lane-wise extremes: of the 16-bit inputs of both passes, and of the samples
    v8hi sMax = {0}, sMin = {0}, oMax = {0}, oMin = {0};
    const v4si zero = {0, 0, 0, 0};
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        if (RowTail && i >= 4) {
            r[i] = (v8hi)zero;
            continue;
        }
        v4si lo, hi = zero;
        Copy(&lo, blk + 8 * i, 16);
        if (!ColTail) Copy(&hi, blk + 8 * i + 4, 16);
        r[i] = Pack(lo, hi);
        Spread(r[i], sMax, sMin);
    }
    // First pass down the columns; each half is transposed on the way so the second pass
    // finds the rows in its lanes: t[c] = column c of the intermediate block.
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
        v4si o[8];
        if (ColTail && h) {   // columns 4..7 stay zero
            for (int c = 4; c < 8; c++) t[c] = (v8hi)zero;
            break;
        }
        HalfPass<RowTail>(r, h, o);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) o[i] = (o[i] + 1024) >> 11;
        T4(o[0], o[1], o[2], o[3]);
        T4(o[4], o[5], o[6], o[7]);
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) {
            t[4 * h + c] = Pack(o[c], o[4 + c]);
            Spread(t[4 * h + c], sMax, sMin);
        }
    }
    // a saturated pack (a value beyond 16 bits, or exactly at a bound: refused needlessly,
    // harmlessly) is known now: nothing written yet
    v8hi sat = (sMax == Splat(32767)) | (sMin == Splat(-32768));
    if (__builtin_ia32_pmovmskb128((v16qi)sat)) return false;
    // Each half's rows are stored as soon as they are made, so few vectors stay live (eight
    // XMM registers on the target); a block refused at the end has had its samples written,
    // and the scalar transform the caller falls back on writes them all again.
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
        v4si o[8];
        HalfPass<ColTail>(t, h, o);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            // rounding and the +128 level shift in one add; a wrap this could add moves the
            // sample by 16384 and fails the range test
            o[i] = (o[i] + ((1 << 17) + (128 << 18))) >> 18;
        }
        T4(o[0], o[1], o[2], o[3]);
        T4(o[4], o[5], o[6], o[7]);
        // after the shift every value fits 16 bits: the range test runs on the packed rows,
        // eight samples at a time
#pragma GCC unroll 2
        for (int y = 0; y < 4; y += 2) {
            v8hi p0 = Pack(o[y], o[4 + y]), p1 = Pack(o[y + 1], o[5 + y]);
            Spread(p0, oMax, oMin);
            Spread(p1, oMax, oMin);
            v16qi b = __builtin_ia32_packuswb128(p0, p1);
            Copy(dst + (4 * h + y) * stride, &b, 8);
            Copy(dst + (4 * h + y + 1) * stride, (const char *)&b + 8, 8);
        }
    }
    // a sample outside the range where clamping and wrapping agree
    v8hi bad = (oMax > Splat(639)) | (oMin < Splat(-384));
    if (__builtin_ia32_pmovmskb128((v16qi)bad)) return false;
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
bool IdctS(int32_t *blk, uint8_t *dst, uint32_t stride) {
    return Idct<RowTail, ColTail>(blk, dst, stride);
}
#if VJ_HOST_AVX2
template <bool RowTail, bool ColTail>
VJ_AVX2 bool IdctA(int32_t *blk, uint8_t *dst, uint32_t stride) {
    return Idct<RowTail, ColTail>(blk, dst, stride);
}
#endif

}  // namespace

// By BlockShape: bit 0 rows 4-7 zero, bit 1 columns 4-7 zero.
const IdctKernel kIdctSse2[4] = {IdctS<false, false>, IdctS<true, false>, IdctS<false, true>,
                                 IdctS<true, true>};
#if VJ_HOST_AVX2
const IdctKernel kIdctAvx2[4] = {IdctA<false, false>, IdctA<true, false>, IdctA<false, true>,
                                 IdctA<true, true>};
#endif

}  // namespace vj
