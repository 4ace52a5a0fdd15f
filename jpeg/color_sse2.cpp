// Fused 2:1 chroma upsampling and colour conversion, sixteen pixels at a time, with the
// scalar path's bits. The fixed-point products are split so every constant fits 16 bits,
// e.g. 1.402 * 2^16 = 91881 = 65536 + 26345, so (91881 x + 32768) >> 16 ==
// x + ((26345 x + 32768) >> 16) exactly. Three builds differ in how the colour bytes are
// interleaved: shifts and masks (SSE2), byte shuffles (SSSE3), and AVX2; the two
// with SSSE3 also make blue's product in one instruction.
#include "simd.h"

namespace vj {

namespace {

using namespace simd;

VJ_INLINE v8hi Load8(const uint8_t *p) { // eight bytes, zero-extended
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
    v2du w = (v2du)px; // two pixels per 64-bit lane: 6 bytes wanted of 8
    w = (w & 0xFFFFFFull) | ((w >> 8) & 0xFFFFFF000000ull);
    const v2du lo = {0xFFFFFFFFFFFFull, 0}, mid = {0xFFFF000000000000ull, 0xFFFFFFFFull};
    return (v2di)((w & lo) | ((v2du)BytesDown<2>((v2di)w) & mid));
}

// How a build puts the B, G and R bytes of sixteen pixels in order.
enum Interleaving { IL_SQUEEZE, IL_PSHUFB, IL_VPSHUFB };

// Byte shuffle: PSHUFB (SSSE3, legacy encoding) or its VEX form for the AVX2 build.
// Written as instructions so the SSE2 code generation of this file still compiles them;
// they run only where the processor has them.
template <Interleaving I> VJ_INLINE v16qi Shuffle(v16qi v, v16qi m) {
    if (I == IL_VPSHUFB) {
        v16qi o;
        __asm__("vpshufb %2, %1, %0" : "=x"(o) : "x"(v), "xm"(m));
        return o;
    }
    __asm__("pshufb %1, %0" : "+x"(v) : "xm"(m));
    return v;
}

// Selectors that put eight pixels' B, G, R bytes in order: from the vector holding B in bytes
// 0-7 and G in bytes 8-15 (m[0] for output bytes 0-15, m[2] for 16-23), and from the one
// holding R in bytes 0-7 (m[1], m[3]); 0x80 gives a zero byte.
struct Interleave {
    alignas(16) uint8_t m[4][16];
};
constexpr Interleave MakeInterleave() {
    Interleave t{};
    for (int i = 0; i < 32; i++) {
        int p = i / 3, c = i % 3, half = i / 16, at = i % 16;
        bool out = i >= 24;
        t.m[2 * half][at] = (uint8_t)(out || c == 2 ? 0x80 : c == 0 ? p : 8 + p);
        t.m[2 * half + 1][at] = (uint8_t)(out || c != 2 ? 0x80 : p);
    }
    return t;
}
constexpr Interleave kInterleave = MakeInterleave();

// (x * c + 32768) >> 16 for an even c: PMULHRSW's (x * (c / 2) + 16384) >> 15 is the same
// number, in one instruction where the processor has it.
template <Interleaving I> VJ_INLINE v8hi MulRoundEven(v8hi x, short c) {
    if (I == IL_SQUEEZE) return MulRound(x, c);
    const short h = (short)(c / 2);
    const v8hi k = {h, h, h, h, h, h, h, h};
    if (I == IL_VPSHUFB) {
        v8hi o;
        __asm__("vpmulhrsw %2, %1, %0" : "=x"(o) : "x"(x), "xm"(k));
        return o;
    }
    __asm__("pmulhrsw %1, %0" : "+x"(x) : "xm"(k));
    return x;
}

// Eight pixels' colour bytes (B, G, R in the low eight bytes of each) to 24 bytes at o.
template <Interleaving I> VJ_INLINE void Store8(v16qi b, v16qi g, v16qi r, uint8_t *o) {
    if (I != IL_SQUEEZE) {
        v16qi bg = (v16qi)Lo64((v2di)b, (v2di)g), m0, m1, m2, m3;
        Copy(&m0, kInterleave.m[0], 16);
        Copy(&m1, kInterleave.m[1], 16);
        Copy(&m2, kInterleave.m[2], 16);
        Copy(&m3, kInterleave.m[3], 16);
        v16qi lo = Shuffle<I>(bg, m0) | Shuffle<I>(r, m1);
        v16qi hi = Shuffle<I>(bg, m2) | Shuffle<I>(r, m3);
        Copy(o, &lo, 16);
        Copy(o + 16, &hi, 8);
        return;
    }
    // B,G,R,0 words squeezed to twelve bytes per four pixels
    v8hi bg = (v8hi)LoBytes(b, g), rw = Widen(r);
    v2di q0 = Squeeze(Lo16(bg, rw)), q1 = Squeeze(Hi16(bg, rw));
    v2di lo = q0 | BytesUp<12>(q1), hi = BytesDown<4>(q1);
    Copy(o, &lo, 16);
    Copy(o + 16, &hi, 8);
}

// Column sums of one chroma row (or the samples themselves), edge samples repeated on both
// sides: cs[-1] = cs[0], cs[n] = cs[n-1], and on to the vector width.
VJ_INLINE void ColumnSums(const uint8_t *nearRow, const uint8_t *farRow, uint32_t n, uint32_t count, bool v2,
                          int16_t *cs) {
    for (uint32_t i = 0; i < count; i += 8) {
        v8hi a = Load8(nearRow + i);
        if (v2) a = a * 3 + Load8(farRow + i);
        Copy(cs + i, &a, 16);
    }
    cs[-1] = cs[0];
    for (uint32_t i = n; i < count + 8; i++) cs[i] = cs[n - 1];
}

#if VJ_AVX2_KERNELS
// The AVX2 build takes the row's whole 32-pixel groups at full width first: each
// 128-bit lane does what the loop below does for sixteen pixels, the low lane for the
// group's first sixteen and the high lane for the next.
// Bytes 0-7 (Hi: 8-15) of each lane, zero-extended.
template <bool Hi> VJ_INLINE VJ_AVX2 w16hi WidenW(w32qi a) {
    constexpr int o = Hi ? 8 : 0;
    return (w16hi)__builtin_shufflevector(a, (w32qi){0}, o, 32, o + 1, 32, o + 2, 32, o + 3, 32, o + 4, 32, o + 5, 32,
                                          o + 6, 32, o + 7, 32, o + 16, 32, o + 17, 32, o + 18, 32, o + 19, 32, o + 20,
                                          32, o + 21, 32, o + 22, 32, o + 23, 32);
}
VJ_INLINE VJ_AVX2 w16hi LoadW(const int16_t *p) {
    w16hi v;
    Copy(&v, p, 32);
    return v;
}
VJ_INLINE VJ_AVX2 w16hi MulRoundW(w16hi x, short c) { // MulRound
    const w16hi k = SplatW(c);
    typedef unsigned short w16hu __attribute__((vector_size(32)));
    return __builtin_ia32_pmulhw256(x, k) + (w16hi)((w16hu)(x * k) >> 15);
}
VJ_INLINE VJ_AVX2 w16hi MulHiW(w16hi a, w16hi b, short ca, short cb, int add) { // MulHi
    const w16hi k = {ca, cb, ca, cb, ca, cb, ca, cb, ca, cb, ca, cb, ca, cb, ca, cb};
    const w8si r = {add, add, add, add, add, add, add, add};
    w8si lo = (__builtin_ia32_pmaddwd256(Lo16W(a, b), k) + r) >> 16;
    w8si hi = (__builtin_ia32_pmaddwd256(Hi16W(a, b), k) + r) >> 16;
    return __builtin_ia32_packssdw256(lo, hi);
}

// The low n bytes (16 or 8) of each 128-bit lane of v: the low lane's at o, the high lane's
// 48 bytes on.
VJ_INLINE VJ_AVX2 void StoreLanes(uint8_t *o, w32qi v, int n) {
    const v16qi l = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const v16qi h = __builtin_shufflevector(v, v, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    if (n == 16) {
        Copy(o, &l, 16);
        Copy(o + 48, &h, 16);
    } else {
        const uint64_t a = (uint64_t)((v2di)l)[0], b = (uint64_t)((v2di)h)[0];
        Copy(o, &a, 8);
        Copy(o + 48, &b, 8);
    }
}

// The whole 32-pixel groups of the row at dst (x from 0 while 32 more fit in w); returns
// how many.
template <int Up>
VJ_AVX2 uint32_t WideGroups(const uint8_t *Y, const int16_t *csb, const int16_t *csr, const uint8_t *cbRow,
                            const uint8_t *crRow, uint32_t w, uint8_t *dst) {
    constexpr int sh = Up == 2 ? 4 : 2;
    const w16hi k128 = SplatW(128);
    const w16hi kEven = SplatW((short)((Up == 2 ? 8 : 1) - (128 << sh)));
    const w16hi kOdd = SplatW((short)((Up == 2 ? 7 : 2) - (128 << sh)));
    w32qi m[4];
    for (int i = 0; i < 4; i++) {
        Copy(&m[i], kInterleave.m[i], 16);
        Copy((char *)&m[i] + 16, kInterleave.m[i], 16);
    }
    const uint32_t groups = w / 32;
    for (uint32_t g = 0; g < groups; g++) {
        w16hi eb, ob, er, orr;
        if (Up == 0) {
            w32qi sb, sr;
            Copy(&sb, cbRow + 32 * g, 32);
            Copy(&sr, crRow + 32 * g, 32);
            eb = WidenW<false>(sb) - k128;
            ob = WidenW<true>(sb) - k128;
            er = WidenW<false>(sr) - k128;
            orr = WidenW<true>(sr) - k128;
        } else {
            const int16_t *b = csb + 16 * g, *r = csr + 16 * g;
            w16hi cb3 = LoadW(b) * 3, cr3 = LoadW(r) * 3;
            eb = (cb3 + LoadW(b - 1) + kEven) >> sh;
            ob = (cb3 + LoadW(b + 1) + kOdd) >> sh;
            er = (cr3 + LoadW(r - 1) + kEven) >> sh;
            orr = (cr3 + LoadW(r + 1) + kOdd) >> sh;
        }
        w32qi yv;
        Copy(&yv, Y + 32 * g, 32);
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            w16hi xb, xr;
            if (Up == 0) {
                xb = h ? ob : eb;
                xr = h ? orr : er;
            } else {
                xb = h ? Hi16W(eb, ob) : Lo16W(eb, ob);
                xr = h ? Hi16W(er, orr) : Lo16W(er, orr);
            }
            w16hi yh = h ? WidenW<true>(yv) : WidenW<false>(yv);
            w16hi R = yh + xr + MulRoundW(xr, 26345);
            w16hi B = yh + xb + xb + __builtin_ia32_pmulhrsw256(xb, SplatW(-14942 / 2)); // MulRoundEven
            w16hi G = yh - xr + MulHiW(xb, xr, -22554, 18734, 32768);
            w32qi b = __builtin_ia32_packuswb256(B, B), gg = __builtin_ia32_packuswb256(G, G),
                  r = __builtin_ia32_packuswb256(R, R);
            // as Store8, in each lane: eight pixels at 32g + 8h, eight more 16 pixels on
            w32qi bg = (w32qi)__builtin_shufflevector((w4di)b, (w4di)gg, 0, 4, 2, 6);
            w32qi lo = __builtin_ia32_pshufb256(bg, m[0]) | __builtin_ia32_pshufb256(r, m[1]);
            w32qi hi = __builtin_ia32_pshufb256(bg, m[2]) | __builtin_ia32_pshufb256(r, m[3]);
            uint8_t *o = dst + 3 * (32 * g + 8 * h);
            // the lanes taken apart in registers: through the stack, the upper lane's loads
            // would wait for the whole store
            StoreLanes(o, lo, 16);
            StoreLanes(o + 16, hi, 8);
        }
    }
    return groups;
}
#endif

// Up as a constant: the filter's shift then is an immediate (a shift count in a register
// is built through memory on i386 and stalls the loop).
template <Interleaving I, int Up> VJ_INLINE void FusedRowOf(const Decoder &d, uint32_t y, uint8_t *dst) {
    constexpr int up = Up;
    const Component &cy = d.comp[0], &ccb = d.comp[1], &ccr = d.comp[2];
    const uint8_t *Y = RingRow(cy, (int32_t)y);
    constexpr bool v2 = Up == 2;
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
    constexpr int sh = Up == 2 ? 4 : 2;
    // the rounding terms less 128 << sh: the shift then leaves the sample less 128 at once
    const v8hi kEven = Splat((short)((v2 ? 8 : 1) - (128 << sh)));
    const v8hi kOdd = Splat((short)((v2 ? 7 : 2) - (128 << sh)));
    uint32_t g = 0;
#if VJ_AVX2_KERNELS
    if constexpr (I == IL_VPSHUFB) g = 2 * WideGroups<Up>(Y, csb, csr, cbRow, crRow, w, dst);
#endif
    for (; g < groups; g++) {
        // chroma of sixteen pixels: the 1:1 samples, or the even and odd outputs of the
        // triangle filter for eight chroma samples
        v8hi eb, ob, er, orr;
        if (up == 0) {
            v16qi sb, sr;
            Copy(&sb, cbRow + 16 * g, 16);
            Copy(&sr, crRow + 16 * g, 16);
            eb = Widen(sb) - k128;
            ob = WidenHi(sb) - k128;
            er = Widen(sr) - k128;
            orr = WidenHi(sr) - k128;
        } else {
            const int16_t *b = csb + 8 * g, *r = csr + 8 * g;
            v8hi cb3 = LoadS(b) * 3, cr3 = LoadS(r) * 3;
            eb = (cb3 + LoadS(b - 1) + kEven) >> sh;
            ob = (cb3 + LoadS(b + 1) + kOdd) >> sh;
            er = (cr3 + LoadS(r - 1) + kEven) >> sh;
            orr = (cr3 + LoadS(r + 1) + kOdd) >> sh;
        }
        v16qi yv;
        Copy(&yv, Y + 16 * g, 16);
        // each half of eight pixels through to its bytes, so few vectors live at once
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            v8hi xb, xr, yh;
            if (up == 0) {
                xb = h ? ob : eb;
                xr = h ? orr : er;
            } else {
                xb = h ? Hi16(eb, ob) : Lo16(eb, ob);
                xr = h ? Hi16(er, orr) : Lo16(er, orr);
            }
            yh = h ? WidenHi(yv) : Widen(yv);
            v8hi R = yh + xr + MulRound(xr, 26345);
            v8hi B = yh + xb + xb + MulRoundEven<I>(xb, -14942);
            v8hi G = yh - xr + MulHi(xb, xr, -22554, 18734, 32768);
            v16qi b = __builtin_ia32_packuswb128(B, B), gg = __builtin_ia32_packuswb128(G, G),
                  r = __builtin_ia32_packuswb128(R, R);
            uint32_t x0 = 16 * g + 8 * h;
            if (x0 >= w) break;
            uint8_t *o = dst + 3 * x0;
            if (x0 + 8 <= w) {
                Store8<I>(b, gg, r, o);
                continue;
            }
            // the row's last pixels, bytewise: nothing past the row is written
            alignas(16) uint8_t bgr[3][16];
            Copy(bgr[0], &b, 16);
            Copy(bgr[1], &gg, 16);
            Copy(bgr[2], &r, 16);
            for (uint32_t k = 0; k < w - x0; k++, o += 3) {
                o[0] = bgr[0][k];
                o[1] = bgr[1][k];
                o[2] = bgr[2][k];
            }
        }
    }
}

template <Interleaving I> VJ_INLINE void FusedRow(const Decoder &d, uint32_t y, uint8_t *dst, int up) {
    if (up == 0)
        FusedRowOf<I, 0>(d, y, dst);
    else if (up == 1)
        FusedRowOf<I, 1>(d, y, dst);
    else
        FusedRowOf<I, 2>(d, y, dst);
}

// A grey row as B,G,R bytes: each sample three times, sixteen at a time through the same
// interleaving as colour; the row's last samples bytewise.
template <Interleaving I> VJ_INLINE void GreyRowOf(const Decoder &d, uint32_t y, uint8_t *dst) {
    const uint8_t *Y = RingRow(d.comp[0], (int32_t)y);
    const uint32_t w = d.SW;
    uint32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        v16qi v;
        Copy(&v, Y + x, 16);
        const v16qi h = (v16qi)BytesDown<8>((v2di)v);
        Store8<I>(v, v, v, dst + 3 * x);
        Store8<I>(h, h, h, dst + 3 * x + 24);
    }
    for (; x < w; x++) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = Y[x];
}

} // namespace

void GreyRowSse2(const Decoder &d, uint32_t y, uint8_t *dst, int) { GreyRowOf<IL_SQUEEZE>(d, y, dst); }
void GreyRowSsse3(const Decoder &d, uint32_t y, uint8_t *dst, int) { GreyRowOf<IL_PSHUFB>(d, y, dst); }
#if VJ_AVX2_KERNELS
VJ_AVX2 void GreyRowAvx2(const Decoder &d, uint32_t y, uint8_t *dst, int) { GreyRowOf<IL_VPSHUFB>(d, y, dst); }
#endif
void FusedRowSse2(const Decoder &d, uint32_t y, uint8_t *dst, int up) { FusedRow<IL_SQUEEZE>(d, y, dst, up); }
void FusedRowSsse3(const Decoder &d, uint32_t y, uint8_t *dst, int up) { FusedRow<IL_PSHUFB>(d, y, dst, up); }
#if VJ_AVX2_KERNELS
VJ_AVX2 void FusedRowAvx2(const Decoder &d, uint32_t y, uint8_t *dst, int up) { FusedRow<IL_VPSHUFB>(d, y, dst, up); }
#endif

} // namespace vj
