// One picture: headers, frame geometry, workspace, then either streaming (a single scan
// with every component: decode an iMCU row, emit what it completes) or buffered
// (progressive or multi-scan: all scans into coefficients, then IDCT and emit).
#include "jpegint.h"

namespace vj {

namespace {

inline uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
inline SIZE_T Align64(SIZE_T n) { return (n + 63) & ~(SIZE_T)63; }

// A bit per block: whether a scan gave it an AC coefficient.
inline SIZE_T AnyBytes(const Component &c) { return Align64(((SIZE_T)c.bw * c.bh + 7) / 8); }

Reason SetupFrame(Decoder &d) {
    d.mcux = CeilDiv(d.W, 8 * d.hmax);
    d.mcuy = CeilDiv(d.H, 8 * d.vmax);
    // A much smaller output is decoded at 1/2, 1/4 or 1/8 in the DCT domain: the smallest
    // reduction that still covers the requested size; any remainder is resampled.
    d.scaleSide = 8;
    for (uint32_t side = 1; side < 8; side *= 2)
        if (CeilDiv(d.W * side, 8) >= d.ow && CeilDiv(d.H * side, 8) >= d.oh) {
            d.scaleSide = side;
            break;
        }
    d.SW = CeilDiv(d.W * d.scaleSide, 8);
    d.SH = CeilDiv(d.H * d.scaleSide, 8);
    for (int i = 0; i < d.ncomp; i++) {
        Component &c = d.comp[i];
        if (d.hmax % c.h || d.vmax % c.v) return WHY_SAMPLING;
        // A subsampled component decoded reduced keeps more of its own resolution (a larger
        // block) where that spares upsampling in both directions.
        uint32_t bs = d.scaleSide;
        while (bs < 8 && (d.hmax * d.scaleSide) % (c.h * bs * 2) == 0 && (d.vmax * d.scaleSide) % (c.v * bs * 2) == 0)
            bs *= 2;
        c.bs = (uint8_t)bs;
        c.he = (uint8_t)(d.hmax * d.scaleSide / (c.h * bs));
        c.ve = (uint8_t)(d.vmax * d.scaleSide / (c.v * bs));
        c.dsw = CeilDiv(d.W * c.h * bs, d.hmax * 8);
        c.dsh = CeilDiv(d.H * c.v * bs, d.vmax * 8);
        c.bw = d.mcux * c.h;
        c.bh = d.mcuy * c.v;
        c.nbw = CeilDiv(CeilDiv(d.W * c.h, d.hmax), 8);
        c.nbh = CeilDiv(CeilDiv(d.H * c.v, d.vmax), 8);
        c.stride = c.bw * bs;
        c.rows = c.v * bs;
        bool fancy = d.scaleSide > 1; // at 1/8 a block is one sample: replicate
        if (c.he == 1 && c.ve == 1)
            c.up = UP_NONE;
        else if (c.he == 2 && c.ve == 1)
            c.up = fancy && c.dsw > 2 ? UP_H2V1_FANCY : UP_BOX;
        else if (c.he == 2 && c.ve == 2)
            c.up = fancy && c.dsw > 2 ? UP_H2V2_FANCY : UP_BOX;
        else if (c.he == 1 && c.ve == 2)
            c.up = fancy ? UP_H1V2_FANCY : UP_BOX;
        else
            c.up = UP_BOX;
    }
    // Only the vertical triangle filters read below an iMCU row, and only for its last output
    // row, which needs the first sample row of the next one: that row waits, and every
    // component keeps its last sample row beside the ring for it and the row after.
    d.lag = 0;
    for (int i = 0; i < d.ncomp; i++)
        if (d.comp[i].up == UP_H2V2_FANCY || d.comp[i].up == UP_H1V2_FANCY) d.lag = 1;
    if (d.ncomp == 1) {
        d.color = CS_GRAY;
    } else if (d.sawJFIF) {
        d.color = CS_YCC;
    } else if (d.sawAdobe) {
        d.color = d.adobeTransform == 0 ? CS_RGB : CS_YCC;
    } else {
        const Component *c = d.comp;
        d.color = (c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B') ? CS_RGB : CS_YCC;
    }
    return WHY_NONE;
}

// A component's ring and, when output lags, its side row.
SIZE_T RingBytes(const Decoder &d, const Component &c) { return Align64((SIZE_T)(c.rows + d.lag) * c.stride); }

// Whole-picture coefficients a picture may have for its output: its own decode cannot need
// much more than the picture the output shows.
SIZE_T CoefLimit(const Decoder &d) {
    uint64_t n = (uint64_t)d.ostride * d.oh * kCoefPerOutput;
    if (n < kCoefFloor) n = kCoefFloor;
    return n > kMaxCoefBytes ? kMaxCoefBytes : (SIZE_T)n;
}

// Whole-picture coefficients of a buffered picture; none for a streamed one.
SIZE_T CoefBytes(const Decoder &d) {
    SIZE_T n = 0;
    if (d.buffered)
        for (int i = 0; i < d.ncomp; i++) n += Align64((SIZE_T)d.comp[i].bw * d.comp[i].bh * 64 * sizeof(int16_t));
    return n;
}

// Carves the workspace: the slot's block when the picture fits it (grown when needed, kept
// up to kKeepWorkspace), else a block of this picture's own.
Reason SetupMemory(Decoder &d, Slot &slot) {
    SIZE_T need = 0, coefBytes = CoefBytes(d);
    SIZE_T upw = Align64((SIZE_T)d.mcux * d.hmax * 8 + 64);
    uint32_t widest = d.W > d.ow ? d.W : d.ow;
    for (int i = 0; i < d.ncomp; i++) {
        const Component &c = d.comp[i];
        need += RingBytes(d, c) + (c.up == UP_NONE ? 0 : upw);
        if (d.buffered) need += AnyBytes(c);
    }
    // one output row for a row the buffer cuts short (a buffer that holds the whole DIB, as
    // a capture buffer does, needs none); scaling also builds each row there before
    // resampling it into the second
    d.scaled = d.ow != d.SW || d.oh != d.SH;
    SIZE_T row = Align64((SIZE_T)widest * 3 + 16);
    const bool cutShort = d.outLen < (uint64_t)d.ostride * d.oh;
    SIZE_T tmp = d.scaled ? row * 2 + 64 : cutShort ? row : 0;
    need += coefBytes + tmp + (d.scaled ? Align64((SIZE_T)d.ow * sizeof(uint32_t)) : 0);
    uint8_t *p;
    if (need > kKeepWorkspace) {
        if (!TakeSharedPool(need)) return WHY_POOL_SHARE;
        d.tempMem = (uint8_t *)ExAllocatePoolWithTag(NonPagedPool, need, kPoolTag);
        if (!d.tempMem) {
            ReturnSharedPool(need);
            return WHY_NO_MEMORY;
        }
        d.tempSize = need;
        p = d.tempMem;
    } else {
        if (need > slot.memSize) {
            if (slot.mem) ExFreePool(slot.mem);
            slot.memSize = 0;
            SIZE_T size = (need + 0xFFF) & ~(SIZE_T)0xFFF;
            slot.mem = (uint8_t *)ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag);
            if (!slot.mem) return WHY_NO_MEMORY;
            slot.memSize = size;
        }
        p = slot.mem;
    }
    for (int i = 0; i < d.ncomp; i++) {
        Component &c = d.comp[i];
        // the side row follows the ring: the SIMD kernels' reads past a row's end stay in
        // the workspace
        c.ring = p;
        c.side = d.lag ? p + (SIZE_T)c.rows * c.stride : nullptr;
        c.base = 0;
        p += RingBytes(d, c);
        c.urow = c.up == UP_NONE ? nullptr : p;
        if (c.urow) p += upw;
        c.coef = nullptr;
        c.acAny = nullptr;
        if (d.buffered) {
            SIZE_T n = Align64((SIZE_T)c.bw * c.bh * 64 * sizeof(int16_t)) + AnyBytes(c);
            c.coef = (int16_t *)p;
            c.acAny = p + n - AnyBytes(c);
            Fill(p, 0, n);
            p += n;
        }
    }
    d.tmpRow = tmp ? p : nullptr;
    p += tmp;
    d.xmap = d.scaled ? (uint32_t *)p : nullptr;
    return WHY_NONE;
}

void LatchTables(Decoder &d) {
    for (int i = 0; i < d.ns; i++) {
        int ci = d.sc[i];
        if (d.latched[ci]) continue;
        for (int k = 0; k < 80; k++) {
            ZStep &z = d.zs[ci][k];
            z.q = d.q[d.comp[ci].tq][kNatural[k]];
            SIZE_T step = offsetof(Decoder, zs) + ((SIZE_T)ci * 80 + k) * sizeof(ZStep);
            z.toBlk = (int32_t)(offsetof(Decoder, blk) + kNatural[k] * sizeof(int32_t) - step);
        }
        Copy(d.qn[ci], d.q[d.comp[ci].tq], sizeof d.qn[ci]);
        d.latched[ci] = true;
    }
}

// Samples of iMCU row r from the coefficient buffers.
void IdctRow(Decoder &d, uint32_t r) {
    for (int i = 0; i < d.ncomp; i++) {
        Component &c = d.comp[i];
        for (uint32_t v = 0; v < c.v; v++) {
            uint32_t by = r * c.v + v;
            uint8_t *dst = c.ring + v * c.bs * c.stride;
            const int16_t *cf = c.coef + (SIZE_T)by * c.bw * 64;
            for (uint32_t bx = 0; bx < c.bw; bx++, cf += 64, dst += c.bs) {
                PrefetchBlock(d, cf);
                IdctFromCoef(d, cf, i, dst, c.stride, c.bs);
            }
        }
    }
}

// Blocks the current scan visits.
uint32_t ScanVisits(const Decoder &d) {
    uint32_t blocks = 0;
    if (d.ns == 1) {
        const Component &c = d.comp[d.sc[0]];
        blocks = c.nbw * c.nbh;
    } else {
        for (int i = 0; i < d.ns; i++) {
            const Component &c = d.comp[d.sc[i]];
            blocks += d.mcux * d.mcuy * c.h * c.v;
        }
    }
    return blocks;
}

// Each decoded iMCU row brings out every output row whose samples are there: its own but the
// last `lag`, and those the row before held back. The ring then takes the next iMCU row.
template <bool Buffered> void DecodeAndEmit(Decoder &d) {
    const uint32_t perRow = d.scaleSide * d.vmax; // output rows of an iMCU row
    uint32_t y = 0;                               // first output row not yet emitted
    for (uint32_t r = 0; r < d.mcuy; r++) {
        if (r && d.lag)
            for (int i = 0; i < d.ncomp; i++) {
                Component &c = d.comp[i];
                Copy(c.side, c.ring + (SIZE_T)(c.rows - 1) * c.stride, c.stride);
            }
        for (int i = 0; i < d.ncomp; i++) d.comp[i].base = r * d.comp[i].rows;
        if (Buffered)
            IdctRow(d, r);
        else
            DecodeRows(d, r, r + 1);
        uint32_t end = r + 1 == d.mcuy ? d.SH : (r + 1) * perRow - d.lag;
        if (end > d.SH) end = d.SH;
        EmitRows(d, y, end);
        y = end;
    }
}

// Damage by a segment after a scan: one that cannot be read says so; one that breaks a rule
// names the rule.
Reason LaterSegment(Reason why) {
    return why == WHY_BAD_SEGMENT || why == WHY_BAD_TABLE || why == WHY_BAD_FRAME || why == WHY_BAD_SCAN
               ? WHY_BAD_LATER_SEGMENT
               : why;
}

// Every check a picture meets before its workspace, in the decoder's order: the segments up
// to the first scan, the frame's geometry for the output, its coefficients' memory. The
// header mode stops here; a decode goes on from the first scan.
Reason ReadHeaders(Decoder &d, const uint8_t *jpeg, uint32_t len) {
    ResetPicture(d);
    InstallStandardTables(d);
    d.data = jpeg;
    d.dataEnd = jpeg + len;
    const uint64_t budget = kWorkFloor + (uint64_t)kWorkPerByte * len;
    d.workLimit = budget > kMaxWork ? kMaxWork : (uint32_t)budget;
    if (len < 4 || jpeg[0] != 0xFF || jpeg[1] != M_SOI) return WHY_NOT_JPEG;
    d.br.p = jpeg + 2;
    SegResult seg = ReadMarkers(d);
    if (seg.end == SEG_REFUSED) return seg.why;
    if (seg.end == SEG_EOI) return WHY_NO_FRAME;
    if (d.ow == 0) { // the header mode's "as large as the picture"
        d.ow = d.W;
        d.oh = d.H;
        d.ostride = (d.ow * 3 + 3) & ~3u;
    }
    Reason why = SetupFrame(d);
    if (why) return why;
    d.buffered = d.progressive || d.ns < d.ncomp;
    return CoefBytes(d) > CoefLimit(d) ? WHY_COEF_MEMORY : WHY_NONE;
}

Result DecodePicture(Decoder &d, Slot &slot, const uint8_t *jpeg, uint32_t len) {
    Fill(d.blk, 0, sizeof d.blk); // the block decoders expect a zero block and leave one
    Reason why = ReadHeaders(d, jpeg, len);
    if (why) return Refusal(why);
    why = SetupMemory(d, slot);
    if (why) return Refusal(why);
    SetupOutput(d);

    if (!d.buffered) {
        LatchTables(d);
        StartScanBits(d, d.br.p);
        DecodeAndEmit<false>(d);
        FinishScanBits(d);
        // Up to EOI, as a reader of the whole file would: no EOI at all leaves the picture
        // whole; a segment that cannot be read there is garbled data, and so is another
        // scan, since this one held every component.
        SegResult seg = ReadMarkers(d);
        if (seg.end == SEG_REFUSED) Damage(d, LaterSegment(seg.why));
        if (seg.end == SEG_SOS) Damage(d, WHY_EXTRA_SCAN);
    } else {
        for (;;) {
            // a scan costs at least a pass over its blocks: one past the budget is not begun
            if (d.work + (uint64_t)ScanVisits(d) * kWorkFill > d.workLimit) {
                Damage(d, WHY_WORK_LIMIT);
                break;
            }
            LatchTables(d);
            StartScanBits(d, d.br.p);
            DecodeRows(d, 0, d.mcuy);
            FinishScanBits(d);
            if (d.overBudget) break;
            if (++d.scans >= kMaxScans) {
                Damage(d, WHY_SCAN_LIMIT);
                break;
            }
            SegResult seg = ReadMarkers(d);
            if (seg.end == SEG_SOS) continue;
            if (seg.end == SEG_REFUSED)
                Damage(d, LaterSegment(seg.why)); // keep what was decoded
            else if (!MarkerBefore(d, d.br.p, M_EOI))
                Damage(d, WHY_CUT_BETWEEN_SCANS);
            break;
        }
        DecodeAndEmit<true>(d);
    }
    if (d.damage) return {RES_DAMAGED, d.damage, d.work};
    return {RES_OK, WHY_NONE, d.work};
}

} // namespace

Result ReadHeader(Decoder &d, const uint8_t *jpeg, uint32_t len) {
    Reason why = ReadHeaders(d, jpeg, len);
    return why ? Refusal(why) : Result{RES_OK, WHY_NONE};
}

Result Decode(Decoder &d, Slot &slot, const uint8_t *jpeg, uint32_t len) {
    Result r = DecodePicture(d, slot, jpeg, len);
    r.work = d.work;
    if (d.tempMem) {
        ExFreePool(d.tempMem);
        ReturnSharedPool(d.tempSize);
        d.tempMem = nullptr;
        d.tempSize = 0;
    }
    return r;
}

} // namespace vj
