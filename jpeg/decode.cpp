// One picture: headers, frame geometry, workspace, then either streaming (a single scan
// with every component: decode an iMCU row, emit the one before it) or buffered
// (progressive or multi-scan: all scans into coefficients, then IDCT and emit).
#include "jpegint.h"

namespace vj {

namespace {

inline uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
inline SIZE_T Align64(SIZE_T n) { return (n + 63) & ~(SIZE_T)63; }

bool SetupFrame(Decoder &d) {
    d.mcux = CeilDiv(d.W, 8 * d.hmax);
    d.mcuy = CeilDiv(d.H, 8 * d.vmax);
    // A much smaller output is decoded at 1/2, 1/4 or 1/8 in the DCT domain: the smallest
    // reduction that still covers the requested size; any remainder is resampled.
    d.bs = 8;
    for (uint32_t bs = 1; bs < 8; bs *= 2)
        if (CeilDiv(d.W * bs, 8) >= d.ow && CeilDiv(d.H * bs, 8) >= d.oh) {
            d.bs = bs;
            break;
        }
    d.SW = CeilDiv(d.W * d.bs, 8);
    d.SH = CeilDiv(d.H * d.bs, 8);
    for (int i = 0; i < d.ncomp; i++) {
        Component &c = d.comp[i];
        if (d.hmax % c.h || d.vmax % c.v) return false;   // fractional sampling ratios
        // A subsampled component decoded reduced keeps more of its own resolution (a larger
        // block) where that spares upsampling in both directions.
        uint32_t bs = d.bs;
        while (bs < 8 && (d.hmax * d.bs) % (c.h * bs * 2) == 0 &&
               (d.vmax * d.bs) % (c.v * bs * 2) == 0)
            bs *= 2;
        c.bs = (uint8_t)bs;
        c.he = (uint8_t)(d.hmax * d.bs / (c.h * bs));
        c.ve = (uint8_t)(d.vmax * d.bs / (c.v * bs));
        c.dsw = CeilDiv(d.W * c.h * bs, d.hmax * 8);
        c.dsh = CeilDiv(d.H * c.v * bs, d.vmax * 8);
        c.bw = d.mcux * c.h;
        c.bh = d.mcuy * c.v;
        c.nbw = CeilDiv(CeilDiv(d.W * c.h, d.hmax), 8);
        c.nbh = CeilDiv(CeilDiv(d.H * c.v, d.vmax), 8);
        c.stride = c.bw * bs;
        c.rows = c.v * bs;
        bool fancy = d.bs > 1;   // at 1/8 a block is one sample: replicate
        if (c.he == 1 && c.ve == 1) c.up = UP_NONE;
        else if (c.he == 2 && c.ve == 1) c.up = fancy && c.dsw > 2 ? UP_H2V1_FANCY : UP_BOX;
        else if (c.he == 2 && c.ve == 2) c.up = fancy && c.dsw > 2 ? UP_H2V2_FANCY : UP_BOX;
        else if (c.he == 1 && c.ve == 2) c.up = fancy ? UP_H1V2_FANCY : UP_BOX;
        else c.up = UP_BOX;
    }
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
    return true;
}

// Carves the workspace; grows the slot's block when it is too small. False: out of memory
// (*tooBig: the picture needs more than the decoder will ever hold).
bool SetupMemory(Decoder &d, Slot &slot, bool *tooBig) {
    *tooBig = false;
    SIZE_T need = 0, coefBytes = 0;
    SIZE_T upw = Align64((SIZE_T)d.mcux * d.hmax * 8 + 64);
    uint32_t widest = d.W > d.ow ? d.W : d.ow;
    for (int i = 0; i < d.ncomp; i++) {
        const Component &c = d.comp[i];
        need += Align64((SIZE_T)3 * c.rows * c.stride) + upw;
        if (d.buffered) coefBytes += Align64((SIZE_T)c.bw * c.bh * 64 * sizeof(int16_t));
    }
    if (coefBytes > kMaxCoefBytes) {
        *tooBig = true;
        return false;
    }
    SIZE_T tmp = Align64((SIZE_T)widest * 3 + 16) * 2 + 64;
    need += coefBytes + tmp + Align64((SIZE_T)d.ow * sizeof(uint32_t));
    if (need > slot.memSize) {
        if (slot.mem) ExFreePool(slot.mem);
        slot.memSize = 0;
        SIZE_T size = (need + 0xFFFF) & ~(SIZE_T)0xFFFF;
        slot.mem = (uint8_t *)ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag);
        if (!slot.mem) return false;
        slot.memSize = size;
    }
    uint8_t *p = slot.mem;
    for (int i = 0; i < d.ncomp; i++) {
        Component &c = d.comp[i];
        c.ring = p;
        p += Align64((SIZE_T)3 * c.rows * c.stride);
        c.urow = p;
        p += upw;
        c.coef = nullptr;
        if (d.buffered) {
            SIZE_T n = Align64((SIZE_T)c.bw * c.bh * 64 * sizeof(int16_t));
            c.coef = (int16_t *)p;
            Fill(p, 0, n);
            p += n;
        }
    }
    d.tmpRow = p;
    p += tmp;
    d.xmap = (uint32_t *)p;
    return true;
}

void LatchTables(Decoder &d) {
    for (int i = 0; i < d.ns; i++) {
        int ci = d.sc[i];
        if (d.latched[ci]) continue;
        Copy(d.cq[ci], d.q[d.comp[ci].tq], sizeof d.cq[ci]);
        for (int k = 0; k < 80; k++) d.cqz[ci][k] = d.cq[ci][kNatural[k]];
        d.latched[ci] = true;
    }
}

// Samples of iMCU row r from the coefficient buffers.
void IdctRow(Decoder &d, uint32_t r) {
    for (int i = 0; i < d.ncomp; i++) {
        Component &c = d.comp[i];
        uint32_t slot = r % 3;
        for (uint32_t v = 0; v < c.v; v++) {
            uint32_t by = r * c.v + v;
            uint8_t *dst = c.ring + (slot * c.v + v) * c.bs * c.stride;
            const int16_t *cf = c.coef + (SIZE_T)by * c.bw * 64;
            for (uint32_t bx = 0; bx < c.bw; bx++, cf += 64, dst += c.bs)
                IdctFromCoef(d, cf, d.cq[i], dst, c.stride, c.bs);
        }
    }
}

}  // namespace

Result Decode(Decoder &d, Slot &slot, const uint8_t *jpeg, uint32_t len) {
    ResetPicture(d);
    InstallStandardTables(d);
    Fill(d.blk, 0, sizeof d.blk);   // the block decoders expect a zero block and leave one
    d.data = jpeg;
    d.dataEnd = jpeg + len;
    if (len < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return RES_BAD;
    d.br.p = jpeg + 2;
    int m = ReadMarkers(d);
    if (m == MK_UNSUP) return RES_UNSUPPORTED;
    if (m != MK_SOS) return RES_BAD;
    if (!SetupFrame(d)) return RES_UNSUPPORTED;
    d.buffered = d.progressive || d.ns < d.ncomp;
    bool tooBig;
    if (!SetupMemory(d, slot, &tooBig)) return tooBig ? RES_UNSUPPORTED : RES_NOMEM;
    SetupOutput(d);

    if (!d.buffered) {
        LatchTables(d);
        StartScanBits(d, d.br.p);
        for (uint32_t r = 0; r < d.mcuy; r++) {
            DecodeRows(d, r, r + 1);
            if (r) EmitRow(d, r - 1);
        }
        EmitRow(d, d.mcuy - 1);
        // Whatever follows the scan (stray bytes, no EOI at all) leaves the picture whole.
        FinishScanBits(d);
    } else {
        for (;;) {
            LatchTables(d);
            StartScanBits(d, d.br.p);
            DecodeRows(d, 0, d.mcuy);
            FinishScanBits(d);
            if (++d.scans >= kMaxScans) {
                d.damaged = true;
                break;
            }
            m = ReadMarkers(d);
            if (m == MK_SOS) continue;
            if (m == MK_EOI) {
                // Data that stops between scans may have lost the scans still to come.
                const uint8_t *p = d.br.p;
                if (!(p - d.data >= 2 && p[-1] == 0xD9 && p[-2] == 0xFF)) d.damaged = true;
            } else {
                d.damaged = true;   // a bad segment between scans: keep what was decoded
            }
            break;
        }
        for (uint32_t r = 0; r < d.mcuy; r++) {
            IdctRow(d, r);
            if (r) EmitRow(d, r - 1);
        }
        EmitRow(d, d.mcuy - 1);
    }
    return d.damaged ? RES_DAMAGED : RES_OK;
}

}  // namespace vj
