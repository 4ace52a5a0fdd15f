// SSE2 forms of the hottest stages, bit-identical to their scalar versions.
//
// The 8x8 integer IDCT: the same integer
// linear combinations, each product pair formed exactly by PMADDWD in 32 bits. 16-bit lanes
// hold the inputs of both passes, so a block whose coefficients or first-pass results do
// not fit 16 bits, or whose samples would need the scalar path's wrap-around, is refused
// (false) and left to the scalar code. Callers own the floating-point state (they bracket
// the decode with KeSaveFloatingPointState / KeRestoreFloatingPointState).
// Written with the compiler's vector extensions: no intrinsic headers (they pull in libc).
// The same code is also built with AVX2 enabled for processors that have it (checked with
// CPUID and XGETBV), used inside the same floating-point bracket: 128-bit operations only,
// the same ones, so the same bits. Only the host simulation uses that build: on the target
// the AVX state is not covered by the floating-point save.
#include "jpegint.h"

#if defined(VOXA_JPEG_SSE2)
#if !defined(__SSE2__)
#error "this file is built with SSE2 code generation"
#endif

namespace vj {

namespace {

#define VJ_AVX2 __attribute__((target("avx2")))

typedef short v8hi __attribute__((vector_size(16)));
typedef int v4si __attribute__((vector_size(16)));
typedef long long v2di __attribute__((vector_size(16)));
typedef char v16qi __attribute__((vector_size(16)));

// Lane moves are written as generic shuffles, which both GCC and Clang turn into the
// unpack and byte-shift instructions; the named unpack builtins exist in GCC only.
VJ_INLINE v16qi LoBytes(v16qi a, v16qi b) {
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
VJ_INLINE v16qi HiBytes(v16qi a, v16qi b) {
    return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
VJ_INLINE v8hi Lo16(v8hi a, v8hi b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
VJ_INLINE v8hi Hi16(v8hi a, v8hi b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
VJ_INLINE v4si Lo32(v4si a, v4si b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
VJ_INLINE v4si Hi32(v4si a, v4si b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }
VJ_INLINE v2di Lo64(v2di a, v2di b) { return __builtin_shufflevector(a, b, 0, 2); }
VJ_INLINE v2di Hi64(v2di a, v2di b) { return __builtin_shufflevector(a, b, 1, 3); }
VJ_INLINE v8hi Widen(v16qi a) { return (v8hi)LoBytes(a, (v16qi){0}); }
VJ_INLINE v8hi WidenHi(v16qi a) { return (v8hi)HiBytes(a, (v16qi){0}); }
// Whole-register byte shifts (psrldq / pslldq), zeros shifted in.
template <int N> VJ_INLINE v2di BytesDown(v2di a) {
    return (v2di)__builtin_shufflevector((v16qi)a, (v16qi){0}, N, N + 1, N + 2, N + 3, N + 4, N + 5, N + 6,
                                         N + 7, N + 8, N + 9, N + 10, N + 11, N + 12, N + 13, N + 14, N + 15);
}
template <int N> VJ_INLINE v2di BytesUp(v2di a) {
    return (v2di)__builtin_shufflevector((v16qi){0}, (v16qi)a, 16 - N, 17 - N, 18 - N, 19 - N, 20 - N, 21 - N,
                                         22 - N, 23 - N, 24 - N, 25 - N, 26 - N, 27 - N, 28 - N, 29 - N,
                                         30 - N, 31 - N);
}
VJ_INLINE v4si Madd(v8hi a, v8hi b) { return __builtin_ia32_pmaddwd128(a, b); }
VJ_INLINE v8hi Pack(v4si a, v4si b) { return __builtin_ia32_packssdw128(a, b); }
VJ_INLINE v8hi Pair(short a, short b) { return (v8hi){a, b, a, b, a, b, a, b}; }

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

VJ_INLINE v8hi Splat(short v) { return (v8hi){v, v, v, v, v, v, v, v}; }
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
    v8hi px[8];   // px[y]: row y of samples, level-shifted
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
#pragma GCC unroll 4
        for (int y = 0; y < 4; y++) {
            px[4 * h + y] = Pack(o[y], o[4 + y]);
            Spread(px[4 * h + y], oMax, oMin);
        }
    }
    // a saturated pack (a value beyond 16 bits, or exactly at a bound: refused needlessly,
    // harmlessly), or a sample outside the range where clamping and wrapping agree
    v8hi bad = (sMax == Splat(32767)) | (sMin == Splat(-32768)) | (oMax > Splat(639)) |
               (oMin < Splat(-384));
    if (__builtin_ia32_pmovmskb128((v16qi)bad)) return false;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2) {
        v16qi b = __builtin_ia32_packuswb128(px[y], px[y + 1]);
        Copy(dst + y * stride, &b, 8);
        Copy(dst + (y + 1) * stride, (const char *)&b + 8, 8);
    }
    // the block decoder expects a zero block back: clear what was read (the rest is zero
    // by the shape), cheaper here than a separate wide clear
#pragma GCC unroll 8
    for (int i = 0; i < (RowTail ? 4 : 8); i++) {
        Copy(blk + 8 * i, &zero, 16);
        if (!ColTail) Copy(blk + 8 * i + 4, &zero, 16);
    }
    return true;
}

// Each shape twice: as built for SSE2, and with AVX2 enabled, where the three-operand forms
// of the same instructions spare most register copies (the same operations: the same bits).
template <bool RowTail, bool ColTail>
bool IdctS(int32_t *blk, uint8_t *dst, uint32_t stride) {
    return Idct<RowTail, ColTail>(blk, dst, stride);
}
template <bool RowTail, bool ColTail>
VJ_AVX2 bool IdctA(int32_t *blk, uint8_t *dst, uint32_t stride) {
    return Idct<RowTail, ColTail>(blk, dst, stride);
}

}  // namespace

bool IdctSse2(int32_t *blk, uint8_t *dst, uint32_t stride, bool avx2) {
    // which quarter-free shape the block has: high rows, high columns
    v4si rows = {0, 0, 0, 0}, cols = {0, 0, 0, 0};
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        v4si lo, hi;
        Copy(&lo, blk + 8 * i, 16);
        Copy(&hi, blk + 8 * i + 4, 16);
        cols |= hi;
        if (i >= 4) rows |= lo | hi;
    }
    rows |= __builtin_ia32_pshufd(rows, 0x4E);
    rows |= __builtin_ia32_pshufd(rows, 0xB1);
    cols |= __builtin_ia32_pshufd(cols, 0x4E);
    cols |= __builtin_ia32_pshufd(cols, 0xB1);
    if (avx2) {
        if (rows[0] == 0) return cols[0] == 0 ? IdctA<true, true>(blk, dst, stride)
                                              : IdctA<true, false>(blk, dst, stride);
        return cols[0] == 0 ? IdctA<false, true>(blk, dst, stride)
                            : IdctA<false, false>(blk, dst, stride);
    }
    if (rows[0] == 0) return cols[0] == 0 ? IdctS<true, true>(blk, dst, stride)
                                          : IdctS<true, false>(blk, dst, stride);
    return cols[0] == 0 ? IdctS<false, true>(blk, dst, stride)
                        : IdctS<false, false>(blk, dst, stride);
}

bool IdctSse2Tail(int32_t *blk, uint8_t *dst, uint32_t stride, bool avx2) {
    return avx2 ? IdctA<true, true>(blk, dst, stride) : IdctS<true, true>(blk, dst, stride);
}

bool CpuHasAvx2() {
#if defined(_WIN32)
    // VEX-encoded instructions clear the upper halves of the YMM registers, which the
    // kernel's floating-point save does not preserve for the interrupted thread: the
    // target keeps to the SSE2 build.
    return false;
#else
    uint32_t a = 0, b, c = 0, d;
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    if (a < 7) return false;
    a = 1;
    c = 0;
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    if (!((c >> 27) & 1) || !((c >> 28) & 1)) return false;   // OSXSAVE, AVX
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 6) != 6) return false;   // the system saves the SSE and AVX state
    a = 7;
    c = 0;
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return (b >> 5) & 1;
#endif
}

// Fused 2:1 chroma upsampling and colour conversion, sixteen pixels at a time. The fixed-
// point products are split so every constant fits 16 bits, e.g. 1.402 * 2^16 = 91881 =
// 65536 + 26345, so (91881 x + 32768) >> 16 == x + ((26345 x + 32768) >> 16) exactly.
namespace {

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

// Byte shuffle (VPSHUFB) for the AVX2 build only: written as an instruction so the SSE2
// build of the shared code compiles it without ever running it.
VJ_INLINE v16qi Shuffle(v16qi v, v16qi m) {
    v16qi o;
    __asm__("vpshufb %2, %1, %0" : "=x"(o) : "x"(v), "xm"(m));
    return o;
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

// Shuf: the AVX2 build, where byte shuffles interleave the colours.
template <bool Shuf>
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
        if (Shuf && g + 1 < groups) {
            // a byte shuffle per colour and output vector (the row's last group goes bytewise)
#pragma GCC unroll 3
            for (int q = 0; q < 3; q++) {
                v16qi mb, mg, mr;
                Copy(&mb, kInterleave.m[q][0], 16);
                Copy(&mg, kInterleave.m[q][1], 16);
                Copy(&mr, kInterleave.m[q][2], 16);
                v16qi v = Shuffle(b, mb) | Shuffle(gg, mg) | Shuffle(r, mr);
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

void FusedRowS(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    FusedRow<false>(d, y, dst, up);
}
VJ_AVX2 void FusedRowA(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    FusedRow<true>(d, y, dst, up);
}

}  // namespace

void FusedRowSse2(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    if (d.avx2) FusedRowA(d, y, dst, up);
    else FusedRowS(d, y, dst, up);
}

}  // namespace vj

#endif
