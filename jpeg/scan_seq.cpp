// Sequential (baseline and extended) scans: a block straight into the ring of sample rows,
// dequantised and transformed (streaming), or into whole-picture coefficients when the
// picture's components come in scans of their own (buffered).
#include "bitreader.h"

namespace vj {

namespace {

// A coefficient dequantised into the block its step points to.
VJ_INLINE void Put(const ZStep *z, int32_t v) { *(int32_t *)((const uint8_t *)z + z->toBlk) = v * z->q; }

// Sequential block, dequantised into the block zs points to (natural order); zs is the
// component's steps in zigzag order. Returns a zigzag index at or past the last coefficient
// written (0: DC only).
template <bool Check>
VJ_INLINE int DecodeSeqBlock(BitReader &br, const Huff &dc, const Huff &ac, const ZStep *zs, int32_t &pred,
                             Reason &bad) {
    Bits x(br);
    // A whole lookahead entry (code and value) needs only the bits it looks at; any other
    // symbol takes a full refill first, for a long code and its value bits.
    if constexpr (kBufBits == 64)
        x.Need(); // as for the AC coefficients below
    else
        x.Have(kLookBits);
    int32_t diff;
    int32_t e = dc.look[x.Peek()];
    if (e & kLookFull) {
        x.Drop(e & kLookLen);
        diff = e >> 16;
    } else {
        x.Need();
        int s = SymbolFrom<Check>(x, dc, e, bad);
        diff = s ? x.Extend(s) : 0;
    }
    pred = (int32_t)((uint32_t)pred + (uint32_t)diff);
    Put(zs, (int32_t)(int16_t)pred);
    const ZStep *z = zs + 1, *const end = zs + 64;
    while (z < end) {
        if constexpr (kBufBits == 64) {
            // The 64-bit buffer refills seven bytes at a time whatever it waits for: it keeps
            // enough for two whole entries and for any symbol's value bits instead, which
            // spares the data-dependent test between them.
            x.Need();
            e = ac.look[x.Peek()];
            if (e & kLookFull) {
                z += (e >> 12) & 15;
                x.Drop(e & kLookLen);
                Put(z, e >> 16);
                if (++z >= end) break;
                e = ac.look[x.Peek()];
                if (e & kLookFull) {
                    z += (e >> 12) & 15;
                    x.Drop(e & kLookLen);
                    Put(z, e >> 16);
                    z++;
                }
                continue;
            }
        } else {
            x.Have(kLookBits);
            e = ac.look[x.Peek()];
            if (e & kLookFull) {
                z += (e >> 12) & 15;
                x.Drop(e & kLookLen);
                Put(z, e >> 16);
                z++;
                continue;
            }
        }
        // end of block, once per block: its entry is its code length alone (symbol 0, no
        // flags). The 64-bit loop, with its bits already there, measured faster without.
        if (kBufBits < 64 && (uint32_t)e - 1 < (uint32_t)kLookBits) {
            x.Drop(e);
            break;
        }
        if constexpr (kBufBits < 64) x.Need();
        int sym = SymbolFrom<Check>(x, ac, e, bad);
        int r = sym >> 4, s = sym & 15;
        if (s) {
            z += r;
            Put(z, x.Extend(s));
            z++;
        } else if (r == 15) {
            z += 16; // a run of zeros: z may overstate the last coefficient, harmlessly
        } else {
            break;
        }
    }
    x.Save();
    int k = (int)(z - zs) - 1;
    return k > 63 ? 63 : k;
}

// A zero block: mid-grey samples. Whole blocks as fixed-size stores, not a string store
// per row.
inline void FillBlock(uint8_t *dst, uint32_t stride, uint32_t bs) {
    if (bs == 8) {
        for (int r = 0; r < 8; r++) Fill(dst + r * stride, 128, 8);
        return;
    }
    for (uint32_t r = 0; r < bs; r++) Fill(dst + r * stride, 128, bs);
}

} // namespace

// Kept out of line: the walk stays small and the block decoder gets its own registers.
template <bool Check> __attribute__((noinline)) VJ_REGPARM void DoSampleBlock(Decoder &d, Component &c, uint8_t *dst) {
    if (d.insufficient) {
        d.work -= d.giveBack; // counted as decoded with its row
        FillBlock(dst, c.stride, c.bs);
        return;
    }
    Reason bad = WHY_NONE;
    int last = DecodeSeqBlock<Check>(d.br, *d.dct[c.td], *d.act[c.ta], d.zs[&c - d.comp], c.dcpred, bad);
    if (bad) Damage(d, bad);
    if (c.bs == 8) {
        if (last == 0) {
            // DC only, the commonest block of camera pictures: the transform's one rounding,
            // here (a level the transform would wrap goes to it)
            const int32_t v = (d.blk[0] * 4 + 16) >> 5;
            if ((uint32_t)(v + 128) < 256) {
                const uint32_t fill = 0x01010101u * (uint32_t)(v + 128);
                for (int r = 0; r < 8; r++) {
                    Copy(dst + r * c.stride, &fill, 4);
                    Copy(dst + r * c.stride + 4, &fill, 4);
                }
                d.blk[0] = 0;
                return;
            }
        } else if (d.kernels && d.kernels->idct[kShapeOf.s[last]](d.blk, dst, c.stride)) {
            // the block's shape picks its SIMD kernel; a block the kernel refuses goes to the
            // scalar transform, untouched, and is not offered again
            return;
        }
    }
    IdctBlock(d, d.blk, last, dst, c.stride, c.bs);
}

template <bool Check>
VJ_REGPARM void DecodeSeqCoef(BitReader &br, const Huff &dc, const Huff &ac, int32_t &pred, int16_t *c, Reason &bad) {
    Bits x(br);
    int s = DecodeSym<Check>(x, dc, bad);
    int32_t diff = s ? x.Extend(s) : 0;
    pred = (int32_t)((uint32_t)pred + (uint32_t)diff);
    c[0] = (int16_t)pred;
    for (int k = 1; k < 64; k++) {
        int sym = DecodeSym<Check>(x, ac, bad);
        int r = sym >> 4;
        s = sym & 15;
        if (s) {
            k += r;
            c[kNatural[k]] = (int16_t)x.Extend(s);
        } else if (r == 15) {
            k += 15;
        } else {
            break;
        }
    }
    x.Save();
}

template VJ_REGPARM void DoSampleBlock<false>(Decoder &d, Component &c, uint8_t *dst);
template VJ_REGPARM void DoSampleBlock<true>(Decoder &d, Component &c, uint8_t *dst);
template VJ_REGPARM void DecodeSeqCoef<false>(BitReader &br, const Huff &dc, const Huff &ac, int32_t &pred, int16_t *c,
                                              Reason &bad);
template VJ_REGPARM void DecodeSeqCoef<true>(BitReader &br, const Huff &dc, const Huff &ac, int32_t &pred, int16_t *c,
                                             Reason &bad);

} // namespace vj
