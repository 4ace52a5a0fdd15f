// SSE2 form of the 8x8 integer IDCT, bit-identical to the scalar one: the same integer
// linear combinations, each product pair formed exactly by PMADDWD in 32 bits. 16-bit lanes
// hold the inputs of both passes, so a block whose coefficients or first-pass results do
// not fit 16 bits, or whose samples would need the scalar path's wrap-around, is refused
// (false) and left to the scalar code. Callers own the floating-point state (they bracket
// the decode with KeSaveFloatingPointState / KeRestoreFloatingPointState).
// Written with the compiler's vector extensions: no intrinsic headers (they pull in libc).
#include "jpegint.h"

#if defined(VOXA_JPEG_SSE2)
#if !defined(__SSE2__)
#error "this file is built with SSE2 code generation"
#endif

namespace vj {

namespace {

typedef short v8hi __attribute__((vector_size(16)));
typedef int v4si __attribute__((vector_size(16)));
typedef unsigned v4su __attribute__((vector_size(16)));
typedef long long v2di __attribute__((vector_size(16)));
typedef char v16qi __attribute__((vector_size(16)));

inline v8hi Lo16(v8hi a, v8hi b) { return __builtin_shuffle(a, b, (v8hi){0, 8, 1, 9, 2, 10, 3, 11}); }
inline v8hi Hi16(v8hi a, v8hi b) { return __builtin_shuffle(a, b, (v8hi){4, 12, 5, 13, 6, 14, 7, 15}); }
inline v4si Lo32(v4si a, v4si b) { return __builtin_shuffle(a, b, (v4si){0, 4, 1, 5}); }
inline v4si Hi32(v4si a, v4si b) { return __builtin_shuffle(a, b, (v4si){2, 6, 3, 7}); }
inline v2di Lo64(v2di a, v2di b) { return __builtin_shuffle(a, b, (v2di){0, 2}); }
inline v2di Hi64(v2di a, v2di b) { return __builtin_shuffle(a, b, (v2di){1, 3}); }
inline v4si Madd(v8hi a, v8hi b) { return __builtin_ia32_pmaddwd128(a, b); }
inline v8hi Pack(v4si a, v4si b) { return __builtin_ia32_packssdw128(a, b); }
inline v8hi Pair(short a, short b) { return (v8hi){a, b, a, b, a, b, a, b}; }

void Transpose(v8hi r[8]) {
    v8hi a0 = Lo16(r[0], r[1]), a1 = Hi16(r[0], r[1]), a2 = Lo16(r[2], r[3]),
         a3 = Hi16(r[2], r[3]), a4 = Lo16(r[4], r[5]), a5 = Hi16(r[4], r[5]),
         a6 = Lo16(r[6], r[7]), a7 = Hi16(r[6], r[7]);
    v4si b0 = Lo32((v4si)a0, (v4si)a2), b1 = Hi32((v4si)a0, (v4si)a2),
         b2 = Lo32((v4si)a1, (v4si)a3), b3 = Hi32((v4si)a1, (v4si)a3),
         b4 = Lo32((v4si)a4, (v4si)a6), b5 = Hi32((v4si)a4, (v4si)a6),
         b6 = Lo32((v4si)a5, (v4si)a7), b7 = Hi32((v4si)a5, (v4si)a7);
    r[0] = (v8hi)Lo64((v2di)b0, (v2di)b4);
    r[1] = (v8hi)Hi64((v2di)b0, (v2di)b4);
    r[2] = (v8hi)Lo64((v2di)b1, (v2di)b5);
    r[3] = (v8hi)Hi64((v2di)b1, (v2di)b5);
    r[4] = (v8hi)Lo64((v2di)b2, (v2di)b6);
    r[5] = (v8hi)Hi64((v2di)b2, (v2di)b6);
    r[6] = (v8hi)Lo64((v2di)b3, (v2di)b7);
    r[7] = (v8hi)Hi64((v2di)b3, (v2di)b7);
}

// One 8-point pass over lanes: in[k] holds coefficient k of eight transforms; out[k] gets
// output k in 32 bits, columns 0-3 in lo and 4-7 in hi.
struct Out32 {
    v4si lo[8], hi[8];
};

inline void Half(const v8hi p04, const v8hi p26, const v8hi p13, const v8hi p57, v4si o[8]) {
    v4si t0 = Madd(p04, Pair(8192, 8192)), t1 = Madd(p04, Pair(8192, -8192));
    v4si t2 = Madd(p26, Pair(4433, -10704)), t3 = Madd(p26, Pair(10703, 4433));
    v4si t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    v4si a0 = Madd(p13, Pair(2260, -6436)) + Madd(p57, Pair(9633, -11363));
    v4si a1 = Madd(p13, Pair(6437, -11362)) + Madd(p57, Pair(2261, 9633));
    v4si a2 = Madd(p13, Pair(9633, -2259)) + Madd(p57, Pair(-11362, -6436));
    v4si a3 = Madd(p13, Pair(11363, 9633)) + Madd(p57, Pair(6437, 2260));
    o[0] = t10 + a3;
    o[7] = t10 - a3;
    o[1] = t11 + a2;
    o[6] = t11 - a2;
    o[2] = t12 + a1;
    o[5] = t12 - a1;
    o[3] = t13 + a0;
    o[4] = t13 - a0;
}

inline void Pass(const v8hi in[8], Out32 &out) {
    Half(Lo16(in[0], in[4]), Lo16(in[2], in[6]), Lo16(in[1], in[3]), Lo16(in[5], in[7]), out.lo);
    Half(Hi16(in[0], in[4]), Hi16(in[2], in[6]), Hi16(in[1], in[3]), Hi16(in[5], in[7]), out.hi);
}

}  // namespace

bool IdctSse2(const int32_t *blk, uint8_t *dst, uint32_t stride) {
    v8hi r[8];
    v4si big = {0, 0, 0, 0};
    for (int i = 0; i < 8; i++) {
        v4si lo, hi;
        Copy(&lo, blk + 8 * i, 16);
        Copy(&hi, blk + 8 * i + 4, 16);
        big |= (v4si)((v4su)(lo + 32768) >> 16) | (v4si)((v4su)(hi + 32768) >> 16);
        r[i] = Pack(lo, hi);
    }
    Out32 o;
    Pass(r, o);
    for (int i = 0; i < 8; i++) {
        v4si lo = (o.lo[i] + 1024) >> 11, hi = (o.hi[i] + 1024) >> 11;
        big |= (v4si)((v4su)(lo + 32768) >> 16) | (v4si)((v4su)(hi + 32768) >> 16);
        r[i] = Pack(lo, hi);
    }
    Transpose(r);   // lanes now run down the rows
    Pass(r, o);
    v8hi px[8];
    for (int i = 0; i < 8; i++) {
        v4si lo = (o.lo[i] + (1 << 17)) >> 18, hi = (o.hi[i] + (1 << 17)) >> 18;
        big |= (v4si)((v4su)(lo + 512) >> 10) | (v4si)((v4su)(hi + 512) >> 10);
        px[i] = Pack(lo + 128, hi + 128);   // px[x][y]: column x of the block
    }
    v4si any = big | __builtin_shuffle(big, (v4si){2, 3, 0, 1});
    any |= __builtin_shuffle(any, (v4si){1, 0, 3, 2});
    if (any[0]) return false;
    Transpose(px);
    for (int y = 0; y < 8; y += 2) {
        v16qi b = __builtin_ia32_packuswb128(px[y], px[y + 1]);
        Copy(dst + y * stride, &b, 8);
        Copy(dst + (y + 1) * stride, (const char *)&b + 8, 8);
    }
    return true;
}

}  // namespace vj

#endif
