// Progressive scans, into whole-picture coefficients: DC and AC bands, each in its first scan
// and its refinements.
#include "bitreader.h"

namespace vj {

// Adds the decoded difference to pred, which stays unshifted from block to block; only the stored
// coefficient is scaled by al. With pred 5, a difference of -2 and al 1, pred becomes 3 and c[0]
// becomes 6.
template <bool Check>
VJ_REGPARM void DecodeDcFirst(BitReader &br, const Huff &dc, int al, int32_t &pred, int16_t *c, Reason &bad) {
    Bits x(br);
    int s = DecodeSym<Check>(x, dc, bad);
    int32_t diff = s ? x.Extend(s) : 0;
    // Added as unsigned so that a garbled stream wraps instead of overflowing a signed int.
    pred = (int32_t)((uint32_t)pred + (uint32_t)diff);
    c[0] = (int16_t)(int32_t)((uint32_t)pred << al);
    x.Save();
}

VJ_REGPARM void DecodeDcRefine(BitReader &br, int al, int16_t *c) {
    Bits x(br);
    x.Have(1);
    // OR works for negative values too, in two's complement: -3 sent with al 1 is stored as -4,
    // and a set bit at al 0 makes it -3.
    if (x.Get(1)) c[0] = (int16_t)(c[0] | (1 << al));
    x.Save();
}

// Sets d.eobrun but never tests it, so a block already covered by a run must not be passed in.
// Returns whether a coefficient was stored.
template <bool Check> VJ_REGPARM bool DecodeAcFirst(Decoder &d, const Huff &ac, int16_t *c, Reason &bad) {
    bool wrote = false;
    Bits x(d.br);
    for (int k = d.Ss; k <= d.Se; k++) {
        int sym = DecodeSym<Check>(x, ac, bad);
        int r = sym >> 4, s = sym & 15;
        if (s) {
            k += r;
            c[kNatural[k]] = (int16_t)(int32_t)((uint32_t)x.Extend(s) << d.Al);
            wrote = true;
        } else if (r == 15) {
            // The loop's own k++ makes it sixteen zeros.
            k += 15;
        } else {
            uint32_t run = 1u << r;
            if (r) {
                x.Need();
                run += x.Get(r);
            }
            // This block is the first of the run, hence the minus one: r = 3 with extra bits 5
            // gives 8 + 5 = 13 blocks, 12 of them still to come.
            d.eobrun = run - 1;
            break;
        }
    }
    x.Save();
    return wrote;
}

// Returns true only when a new coefficient was placed; corrections to existing ones don't count. A
// negative last makes the end-of-band pass find the last coefficient itself.
template <bool Check> VJ_REGPARM bool DecodeAcRefine(Decoder &d, const Huff &ac, int16_t *c, int last, Reason &bad) {
    const int p1 = 1 << d.Al, m1 = -p1;
    bool wrote = false;
    int k = d.Ss;
    Bits x(d.br);
    if (d.eobrun == 0) {
        for (; k <= d.Se; k++) {
            int sym = DecodeSym<Check>(x, ac, bad);
            int r = sym >> 4, s = sym & 15;
            if (s) {
                if (s != 1) bad = WHY_BAD_CODE;
                // The sign bit comes before the correction bits read in the loop below. From here
                // s is the new coefficient's value, or 0 for a run of sixteen zeros.
                s = x.Get(1) ? p1 : m1;
            } else if (r != 15) {
                uint32_t run = 1u << r;
                if (r) {
                    x.Need();
                    run += x.Get(r);
                }
                // Not reduced by one as in DecodeAcFirst: the pass below handles this block and
                // then counts it off.
                d.eobrun = run;
                break; // the EOB band below refines the rest of this block
            }
            // pass r zero coefficients (refining the nonzero ones on the way)
            do {
                int16_t *cp = c + kNatural[k];
                if (*cp != 0) {
                    x.Have(1);
                    // A correction moves the value away from zero: with p1 = 1, 6 becomes 7 and -6
                    // becomes -7. One that already has the bit is left alone.
                    if (x.Get(1) && (*cp & p1) == 0) *cp = (int16_t)(*cp >= 0 ? *cp + p1 : *cp + m1);
                } else {
                    // Stops on the zero after the r skipped ones, the new coefficient's place.
                    if (--r < 0) break;
                }
                k++;
            } while (k <= d.Se);
            if (s) {
                c[kNatural[k]] = (int16_t)s;
                wrote = true;
            }
        }
    }
    if (d.eobrun > 0) {
        // the coefficients this block's codes set lie before k
        int end = last >= 0 ? last : LastAc(c);
        // Zeros carry no correction bits, so ending at the last nonzero coefficient reads the same
        // bits as going on to Se.
        if (end > d.Se) end = d.Se;
        for (; k <= end; k++) {
            int16_t *cp = c + kNatural[k];
            if (*cp != 0) {
                x.Have(1);
                if (x.Get(1) && (*cp & p1) == 0) *cp = (int16_t)(*cp >= 0 ? *cp + p1 : *cp + m1);
            }
        }
        d.eobrun--;
    }
    x.Save();
    return wrote;
}

// The template bodies are visible only here, so both Check variants are instantiated for callers
// elsewhere.
template VJ_REGPARM void DecodeDcFirst<false>(BitReader &br, const Huff &dc, int al, int32_t &pred, int16_t *c,
                                              Reason &bad);
template VJ_REGPARM void DecodeDcFirst<true>(BitReader &br, const Huff &dc, int al, int32_t &pred, int16_t *c,
                                             Reason &bad);
template VJ_REGPARM bool DecodeAcFirst<false>(Decoder &d, const Huff &ac, int16_t *c, Reason &bad);
template VJ_REGPARM bool DecodeAcFirst<true>(Decoder &d, const Huff &ac, int16_t *c, Reason &bad);
template VJ_REGPARM bool DecodeAcRefine<false>(Decoder &d, const Huff &ac, int16_t *c, int last, Reason &bad);
template VJ_REGPARM bool DecodeAcRefine<true>(Decoder &d, const Huff &ac, int16_t *c, int last, Reason &bad);

} // namespace vj
