// A scan's walk over its MCUs (or the blocks of a one-component scan), row by row: restart
// intervals, the work budget, and the blocks of missing data. Damaged data never stops the
// walk: once a segment's data runs out the remaining MCUs of that restart interval decode as
// zero blocks.
#include "bitreader.h"

namespace vj {

namespace {

// The markers a scan can end at: the end of the picture, another scan or the segments that
// may come before one. Anything else where a scan ends (a restart marker after the last
// interval, reserved codes, 0xFF and a byte that is no marker) is garbled data.
bool CanFollowScan(int code) {
    return code == M_EOI || code == M_SOS || code == M_DHT || code == M_DQT || code == M_DRI || code == M_DNL ||
           code == M_DAC || code == 0xFE || (code >= M_APP0 && code <= M_APP15); // 0xFE: COM
}

// After a block: once kExactPadMcus MCUs have been decoded from the zero bits that stand for
// missing data, a block that ran out of data ends its MCU (the rest is filled).
VJ_INLINE void RanOut(Decoder &d) {
    if (d.br.bits < d.br.fake) d.insufficient = true;
}

// Buffered: the block's coefficients, by the scan's kind. Its row counted it as decoded; a
// block passed over gives back the difference. Inlined into the walk, so that a block costs
// one call, to its kind's decoder.
template <bool Check> VJ_INLINE void DoCoefBlock(Decoder &d, Component &c, uint32_t bx, uint32_t by, Reason &bad) {
    if (d.insufficient) {
        d.work -= d.giveBack;
        return;
    }
    const SIZE_T b = (SIZE_T)by * c.bw + bx;
    int16_t *cf = c.coef + b * 64;
    PrefetchBlock(d, cf);
    uint8_t &any = c.acAny[b >> 3];
    const uint8_t bit = (uint8_t)(1u << (b & 7));
    switch (d.kind) {
    case SC_SEQ:
        DecodeSeqCoef<Check>(d.br, *d.dct[c.td], *d.act[c.ta], c.dcpred, cf, bad);
        any |= bit; // no refinement follows; kept true all the same
        break;
    case SC_DC_FIRST: DecodeDcFirst<Check>(d.br, *d.dct[c.td], d.Al, c.dcpred, cf, bad); break;
    case SC_DC_REFINE: DecodeDcRefine(d.br, d.Al, cf); break;
    case SC_AC_FIRST:
        if (d.eobrun) {
            d.work -= d.giveBack;
            d.eobrun--;
            break;
        }
        if (DecodeAcFirst<Check>(d, *d.act[c.ta], cf, bad)) any |= bit;
        break;
    case SC_AC_REFINE:
        // An end-of-band run over a block no scan gave an AC coefficient has nothing to refine:
        // its coefficients are not even read, so long runs cost a test per block.
        if (d.eobrun && !(any & bit)) {
            d.work -= d.giveBack;
            d.eobrun--;
            break;
        }
        // a block without AC coefficients before this scan has none past those it sets now
        if (DecodeAcRefine<Check>(d, *d.act[c.ta], cf, !(any & bit) ? 0 : d.eobrun ? LastAc(cf) : -1, bad)) any |= bit;
        break;
    }
}

// Before each MCU (or block of a one-component scan): take a due restart marker. True when
// the rest of the scan can be skipped: without restarts (or with none left), once the data
// has run out nothing later in a buffered scan can change a coefficient.
template <bool Buffered> __attribute__((always_inline)) inline bool BeginUnit(Decoder &d, uint32_t ri) {
    if (ri && !d.dataOver) {
        if (d.restartsToGo == 0) {
            ProcessRestart(d);
            d.restartsToGo = ri;
        }
        d.restartsToGo--;
        return false;
    }
    return Buffered && d.insufficient;
}

// The data of the interval ran out in the unit just decoded.
inline void RanDry(Decoder &d) {
    if (!d.insufficient && ++d.padMcus >= kExactPadMcus) d.padCap = true;
    d.insufficient = true;
}

// Before each row of blocks or MCUs: past its budget the picture is decoded no further, as if
// its data had ended.
inline void CheckBudget(Decoder &d) {
    CountBits(d);
    if (d.work <= d.workLimit) return;
    d.overBudget = d.insufficient = d.dataOver = true;
    Damage(d, WHY_WORK_LIMIT);
}

// Capped: the picture has decoded kExactPadMcus MCUs from missing data; rows walked after
// that end an MCU at the block that runs dry. Check: see SymbolFrom.
template <bool Buffered, bool Capped, bool Check> void Walk(Decoder &d, uint32_t r0, uint32_t r1) {
    Reason bad = WHY_NONE;
    const uint32_t ri = d.restartInterval;
    const int ns = d.ns; // one scan's components: the same for every MCU of it
    if (ns == 1) {
        int ci = d.sc[0];
        Component &c = d.comp[ci];
        uint32_t b0 = r0 * c.v, b1 = r1 * c.v;
        if (b1 > c.nbh) b1 = c.nbh;
        for (uint32_t by = b0; by < b1; by++) {
            uint8_t *row = Buffered ? nullptr : c.ring + (by % c.v) * c.bs * c.stride;
            CheckBudget(d);
            if (!Buffered && (!ri || d.dataOver) && d.insufficient) {
                // no restart can bring the data back: the rest is zero blocks
                d.work += c.nbw * kWorkFill;
                Fill(row, 128, (SIZE_T)c.bs * c.stride);
                continue;
            }
            d.work += c.nbw * d.blockWork; // the blocks filled or passed over give theirs back
            for (uint32_t bx = 0; bx < c.nbw; bx++) {
                if (BeginUnit<Buffered>(d, ri)) goto done;
                if (Buffered)
                    DoCoefBlock<Check>(d, c, bx, by, bad);
                else
                    DoSampleBlock<Check>(d, c, row + bx * c.bs);
                if (d.br.bits < d.br.fake) RanDry(d);
            }
        }
    } else {
        for (uint32_t my = r0; my < r1; my++) {
            // streaming: each component's ring, found once per row
            uint8_t *rowBase[4] = {nullptr, nullptr, nullptr, nullptr};
            CheckBudget(d);
            if (!Buffered) {
                for (int i = 0; i < ns; i++) rowBase[i] = d.comp[d.sc[i]].ring;
                if ((!ri || d.dataOver) && d.insufficient) {
                    for (int i = 0; i < ns; i++) {
                        const Component &c = d.comp[d.sc[i]];
                        d.work += d.mcux * c.h * c.v * kWorkFill;
                        Fill(rowBase[i], 128, (SIZE_T)c.rows * c.stride);
                    }
                    continue;
                }
            }
            for (int i = 0; i < ns; i++) {
                const Component &c = d.comp[d.sc[i]];
                d.work += d.mcux * c.h * c.v * d.blockWork; // the blocks filled or passed over give theirs back
            }
            for (uint32_t mx = 0; mx < d.mcux; mx++) {
                if (BeginUnit<Buffered>(d, ri)) goto done;
                for (int i = 0; i < ns; i++) {
                    int ci = d.sc[i];
                    Component &c = d.comp[ci];
                    if (!Buffered) {
                        uint8_t *p = rowBase[i] + mx * c.h * c.bs;
                        for (uint32_t v = 0; v < c.v; v++, p += c.bs * c.stride)
                            for (uint32_t h = 0; h < c.h; h++) {
                                DoSampleBlock<Check>(d, c, p + h * c.bs);
                                if (Capped) RanOut(d);
                            }
                        continue;
                    }
                    for (uint32_t v = 0; v < c.v; v++)
                        for (uint32_t h = 0; h < c.h; h++) {
                            DoCoefBlock<Check>(d, c, mx * c.h + h, my * c.v + v, bad);
                            if (Capped) RanOut(d);
                        }
                }
                if (d.br.bits < d.br.fake) RanDry(d);
            }
        }
    }
done:
    if (bad) Damage(d, bad);
}

} // namespace

void StartScanBits(Decoder &d, const uint8_t *p) {
    BitReader &b = d.br;
    b.p = p;
    b.end = d.dataEnd;
    Rewind(b);
    MarkBits(d);
    d.restartsToGo = d.restartInterval;
    d.nextRestart = 0;
    d.eobrun = 0;
    d.insufficient = NoDataAt(b);
    d.dataOver = false;
    // an AC block walks its band, with data or without
    d.blockWork = kWorkBlock;
    if (d.kind == SC_AC_FIRST || d.kind == SC_AC_REFINE) d.blockWork += (uint32_t)(d.Se - d.Ss + 1) / 2;
    d.giveBack = d.blockWork - kWorkFill;
    for (int i = 0; i < d.ncomp; i++) d.comp[i].dcpred = 0;
}

void DecodeRows(Decoder &d, uint32_t r0, uint32_t r1) {
    if (d.checkSizes) {
        if (d.buffered)
            d.padCap ? Walk<true, true, true>(d, r0, r1) : Walk<true, false, true>(d, r0, r1);
        else if (d.padCap)
            Walk<false, true, true>(d, r0, r1);
        else
            Walk<false, false, true>(d, r0, r1);
    } else {
        if (d.buffered)
            d.padCap ? Walk<true, true, false>(d, r0, r1) : Walk<true, false, false>(d, r0, r1);
        else if (d.padCap)
            Walk<false, true, false>(d, r0, r1);
        else
            Walk<false, false, false>(d, r0, r1);
    }
}

void FinishScanBits(Decoder &d) {
    BitReader &b = d.br;
    // Running out of entropy data is damage, and so is leaving more of it than a few stray
    // bytes undecoded, or ending at a marker no scan ends at (garbled data).
    const uint8_t *p;
    int code;
    if (UnusedBytes(d, &p, &code) > kMaxStrayBytes) Damage(d, WHY_STRAY_BYTES);
    if (!CanFollowScan(code)) Damage(d, WHY_FALSE_MARKER);
    if (d.insufficient && !d.overBudget) Damage(d, WHY_DATA_ENDED);
    CountBits(d);
    Rewind(b);
}

} // namespace vj
