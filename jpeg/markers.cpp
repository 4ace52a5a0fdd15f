// Marker segments: frame and scan headers, tables, and the skipping of everything else.
#include "jpegint.h"

namespace vj {

namespace {

// The typical tables of the JPEG standard (Annex K.3): Motion-JPEG streams omit DHT and
// rely on these.
constexpr uint8_t kDcLumBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChrBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcLumVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChrBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChrVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

inline uint32_t Be16(const uint8_t *p) { return ((uint32_t)p[0] << 8) | p[1]; }

Reason ReadSof(Decoder &d, const uint8_t *s, uint32_t n, int code) {
    if (d.sawSOF) return WHY_BAD_FRAME; // a second frame in one picture
    if (n < 6) return WHY_BAD_FRAME;
    // every field the segment holds first, so that a refused frame still says what it is
    d.sofCode = (uint8_t)code;
    d.precision = s[0];
    d.H = Be16(s + 1);
    d.W = Be16(s + 3);
    d.ncomp = s[5];
    for (int i = 0; i < 3; i++) {
        Component &c = d.comp[i];
        const bool read = i < d.ncomp && 9u + 3u * i <= n;
        c.id = read ? s[6 + 3 * i] : 0;
        c.h = read ? s[7 + 3 * i] >> 4 : 0; // 0: not in the header
        c.v = read ? s[7 + 3 * i] & 15 : 0;
        c.tq = read ? s[8 + 3 * i] : 0;
    }
    if (d.precision != 8) return WHY_PRECISION;
    if (d.H == 0) return WHY_DNL_HEIGHT;
    if (d.W == 0) return WHY_BAD_FRAME;
    if (d.W > kMaxDim || d.H > kMaxDim) return WHY_FRAME_SIZE;
    if (d.ncomp != 1 && d.ncomp != 3) return WHY_COMPONENTS;
    if (n != 6 + 3u * (uint32_t)d.ncomp) return WHY_BAD_FRAME;
    d.hmax = d.vmax = 1;
    for (int i = 0; i < d.ncomp; i++) {
        const Component &c = d.comp[i];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return WHY_BAD_FRAME;
        if (c.tq > 3) return WHY_TABLE_SELECTOR;
        // a scan names its components by identifier: two alike leave it naming neither
        for (int j = 0; j < i; j++)
            if (d.comp[j].id == c.id) return WHY_COMPONENT_ID;
        if (c.h > d.hmax) d.hmax = c.h;
        if (c.v > d.vmax) d.vmax = c.v;
    }
    d.progressive = code == M_SOF2;
    d.sawSOF = true;
    return WHY_NONE;
}

Reason ReadDqt(Decoder &d, const uint8_t *s, uint32_t n) {
    while (n > 0) {
        uint32_t pq = s[0] >> 4, tq = s[0] & 15;
        uint32_t need = 1 + (pq ? 128 : 64);
        if (pq > 1 || tq > 3 || n < need) return WHY_BAD_TABLE;
        for (int k = 0; k < 64; k++) {
            uint32_t v = pq ? Be16(s + 1 + 2 * k) : s[1 + k];
            d.q[tq][kNatural[k]] = (int16_t)(uint16_t)v; // multiplier tables are 16-bit signed
        }
        d.qdef[tq] = true;
        s += need;
        n -= need;
    }
    return WHY_NONE;
}

// Takes a table's bytes; its decoding tables wait for a scan that uses it.
void StoreHuff(Huff &h, const uint8_t *raw, uint32_t count, bool isDc) {
    // RtlCompareMemory: the kernel has no memcmp export to link against.
    if (h.count == count && h.isDc == isDc && RtlCompareMemory(h.raw, raw, 16 + (SIZE_T)count) == 16 + (SIZE_T)count)
        return;
    Copy(h.raw, raw, 16 + (SIZE_T)count);
    h.count = (uint16_t)count;
    h.isDc = isDc;
    h.built = false;
}

Reason ReadDht(Decoder &d, const uint8_t *s, uint32_t n) {
    while (n > 0) {
        if (n < 17) return WHY_BAD_TABLE;
        uint32_t tc = s[0] >> 4, th = s[0] & 15;
        if (tc > 1 || th > 3) return WHY_BAD_TABLE;
        uint32_t count = 0;
        for (int i = 0; i < 16; i++) count += s[1 + i];
        if (count > 256 || n < 17 + count) return WHY_BAD_TABLE;
        Huff *t = th < 2 ? (tc ? &d.ac[th] : &d.dc[th]) : d.more[tc][th - 2];
        if (!t) {
            t = (Huff *)ExAllocatePoolWithTag(NonPagedPool, sizeof(Huff), kPoolTag);
            if (!t) return WHY_NO_MEMORY;
            Fill(t, 0, sizeof(Huff)); // an empty cache entry
            d.more[tc][th - 2] = t;
        }
        Huff &h = *t;
        StoreHuff(h, s + 1, count, tc == 0);
        if (tc)
            d.act[th] = &h;
        else
            d.dct[th] = &h;
        s += 17 + count;
        n -= 17 + count;
    }
    return WHY_NONE;
}

} // namespace

void ReleaseTables(Decoder &d) {
    for (int tc = 0; tc < 2; tc++)
        for (int i = 0; i < 2; i++) {
            if (d.more[tc][i]) ExFreePool(d.more[tc][i]);
            d.more[tc][i] = nullptr;
        }
}

namespace {

// The decoder's own slot of table th of class tc (0 DC, 1 AC): kept inline for tables 0
// and 1, from the pool for 2 and 3; null while the pool has none.
Huff *OwnHuff(Decoder &d, uint32_t tc, uint32_t th) {
    if (th < 2) return tc ? &d.ac[th] : &d.dc[th];
    return d.more[tc][th - 2];
}

// The decoding tables of a table in force, built when a scan first needs them.
Reason ReadyHuff(Decoder &d, Huff *own, const Huff *inForce) {
    if (inForce != own || own->built) return WHY_NONE;
    d.work += kWorkTable;
    return BuildHuff(*own);
}

// The scan fields a scan of its frame may have, and its kind.
Reason ScanKindOf(Decoder &d, int ns) {
    if (!d.progressive) {
        d.kind = SC_SEQ;
        if (d.Ss == 0 && d.Se == 63 && d.Ah == 0 && d.Al == 0) return WHY_NONE;
        // all four zero: a habit of some early baseline encoders, which decode as any
        // sequential scan
        if (d.Ss == 0 && d.Se == 0 && d.Ah == 0 && d.Al == 0) return WHY_NONE;
        return WHY_SCAN_FIELDS;
    }
    bool bad = false;
    if (d.Ss == 0) {
        if (d.Se != 0) bad = true;
    } else {
        if (d.Ss > d.Se || d.Se > 63 || ns != 1) bad = true; // AC bands: one component
    }
    if (d.Ah != 0 && d.Al != d.Ah - 1) bad = true;
    if (d.Al > 13) bad = true;
    if (bad) return WHY_SCAN_FIELDS;
    if (d.Ss == 0)
        d.kind = d.Ah ? SC_DC_REFINE : SC_DC_FIRST;
    else
        d.kind = d.Ah ? SC_AC_REFINE : SC_AC_FIRST;
    return WHY_NONE;
}

// A progressive scan must follow the scans before it: AC only after DC, every coefficient's
// first scan with Ah 0 and each refinement at the bit the one before left (the reference
// decoder warns and decodes on; so does this one, the picture damaged).
void CheckProgression(Decoder &d) {
    for (int i = 0; i < d.ns; i++) {
        int8_t *bits = d.coefBits[d.sc[i]];
        if (d.Ss > 0 && bits[0] < 0) Damage(d, WHY_PROGRESSION);
        for (int k = d.Ss; k <= d.Se; k++) {
            if (d.Ah != (bits[k] < 0 ? 0 : bits[k])) Damage(d, WHY_PROGRESSION);
            bits[k] = (int8_t)d.Al;
        }
    }
}

Reason ReadSos(Decoder &d, const uint8_t *s, uint32_t n) {
    if (!d.sawSOF || n < 1) return WHY_BAD_SCAN;
    int ns = s[0];
    if (ns < 1 || ns > 4 || n != 4 + 2u * (uint32_t)ns) return WHY_BAD_SCAN;
    if (ns > d.ncomp) return WHY_COMPONENT_SELECTOR; // one of them names nothing or repeats
    d.ns = ns;
    uint32_t blocks = 0;
    for (int i = 0; i < ns; i++) {
        int id = s[1 + 2 * i], ci = -1;
        for (int j = 0; j < d.ncomp; j++)
            if (d.comp[j].id == id) {
                ci = j;
                break;
            }
        if (ci < 0) return WHY_COMPONENT_SELECTOR;
        for (int j = 0; j < i; j++)
            if (d.sc[j] == ci) return WHY_COMPONENT_SELECTOR;
        d.sc[i] = ci;
        d.comp[ci].td = s[2 + 2 * i] >> 4;
        d.comp[ci].ta = s[2 + 2 * i] & 15;
        if (d.comp[ci].td > 3 || d.comp[ci].ta > 3) return WHY_TABLE_SELECTOR;
        blocks += (uint32_t)d.comp[ci].h * d.comp[ci].v;
    }
    if (ns > 1 && blocks > kMaxMcuBlocks) return WHY_MCU_SIZE;
    const uint8_t *t = s + 1 + 2 * ns;
    d.Ss = t[0];
    d.Se = t[1];
    d.Ah = t[2] >> 4;
    d.Al = t[2] & 15;
    Reason why = ScanKindOf(d, ns);
    if (why) return why;
    if (d.progressive) CheckProgression(d);
    // every table the scan will use must be there, its decoding tables built
    const bool needDc = d.kind == SC_SEQ || d.kind == SC_DC_FIRST;
    const bool needAc = d.kind == SC_SEQ || d.kind == SC_AC_FIRST || d.kind == SC_AC_REFINE;
    d.checkSizes = false;
    for (int i = 0; i < ns; i++) {
        const Component &c = d.comp[d.sc[i]];
        if (!d.qdef[c.tq]) return WHY_TABLE_SELECTOR;
        if ((needDc && !d.dct[c.td]) || (needAc && !d.act[c.ta])) return WHY_TABLE_SELECTOR;
        if (needDc && (why = ReadyHuff(d, OwnHuff(d, 0, c.td), d.dct[c.td])) != WHY_NONE) return why;
        if (needAc && (why = ReadyHuff(d, OwnHuff(d, 1, c.ta), d.act[c.ta])) != WHY_NONE) return why;
        if ((needDc && d.dct[c.td]->odd) || (needAc && d.act[c.ta]->odd)) d.checkSizes = true;
    }
    return WHY_NONE;
}

void ReadApp(Decoder &d, int code, const uint8_t *s, uint32_t n) {
    if (code == M_APP0 && n >= 14 && s[0] == 'J' && s[1] == 'F' && s[2] == 'I' && s[3] == 'F' && s[4] == 0)
        d.sawJFIF = true;
    if (code == M_APP14 && n >= 12 && s[0] == 'A' && s[1] == 'd' && s[2] == 'o' && s[3] == 'b' && s[4] == 'e') {
        d.sawAdobe = true;
        d.adobeTransform = s[11];
    }
}

} // namespace

namespace {

// The lookup table and code limits of h from its raw bytes (look[] all zero on entry).
// Constant-evaluated for the typical tables, so those cost no pool and no building.
constexpr Reason BuildCore(Huff &h) {
    const uint8_t *bits = h.raw, *vals = h.raw + 16;
    const bool isDc = h.isDc;
    h.odd = false;
    for (int i = 0; i < h.count; i++)
        if (isDc && vals[i] > 15) return WHY_BAD_TABLE;
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; l++) {
        int nl = bits[l - 1];
        h.valoff[l] = nl ? k - code : 0;
        for (int i = 0; i < nl; i++, k++, code++) {
            if (code >= (1 << l)) return WHY_HUFF_OVERFLOW; // more codes than the length holds
            int sym = vals[k], s = isDc ? sym : sym & 15;
            const bool odd = s > (isDc ? kMaxDcSize : kMaxAcSize);
            if (odd) h.odd = true;
            if (l > kLookBits) {
                // the longer codes behind this lookahead entry are taken with a check
                if (odd) h.look[code >> (l - kLookBits)] = kLookOdd;
                continue;
            }
            int span = 1 << (kLookBits - l), base = code << (kLookBits - l);
            for (int j = 0; j < span; j++) {
                int32_t e = (sym << 8) | l | (odd ? kLookOdd : 0);
                if (!odd && s && l + s <= kLookBits) {
                    // the value bits follow the code inside the lookahead
                    int32_t v = (j >> (kLookBits - l - s)) & ((1 << s) - 1);
                    if (v < (1 << (s - 1))) v -= (1 << s) - 1;
                    e = (int32_t)((uint32_t)v << 16) | (sym << 8) | kLookFull | (l + s);
                }
                h.look[base + j] = e;
            }
        }
        h.maxcode[l] = nl ? code - 1 : -1;
        if (code >= (1 << l)) return WHY_HUFF_OVERFLOW; // an all-ones code is not allowed
        code <<= 1;
    }
    h.maxcode[17] = 0x7FFFFFFF;
    h.valoff[17] = 0;
    h.built = true;
    return WHY_NONE;
}

constexpr Huff MakeHuff(const uint8_t *bits, const uint8_t *vals, int count, bool isDc) {
    Huff h{};
    for (int i = 0; i < 16; i++) h.raw[i] = bits[i];
    for (int i = 0; i < count; i++) h.raw[16 + i] = vals[i];
    h.count = (uint16_t)count;
    h.isDc = isDc;
    BuildCore(h);
    return h;
}

// The typical tables, shared by every decode.
constexpr Huff kStdDc[2] = {MakeHuff(kDcLumBits, kDcVals, 12, true), MakeHuff(kDcChrBits, kDcVals, 12, true)};
constexpr Huff kStdAc[2] = {MakeHuff(kAcLumBits, kAcLumVals, 162, false), MakeHuff(kAcChrBits, kAcChrVals, 162, false)};
static_assert(kStdDc[0].built && kStdDc[1].built && kStdAc[0].built && kStdAc[1].built, "typical tables build");

} // namespace

Reason BuildHuff(Huff &h) {
    if (h.built) return WHY_NONE;
    Fill(h.look, 0, sizeof h.look);
    Reason why = BuildCore(h);
    if (why) h.built = false;
    return why;
}

void InstallStandardTables(Decoder &d) {
    d.dct[0] = &kStdDc[0];
    d.dct[1] = &kStdDc[1];
    d.act[0] = &kStdAc[0];
    d.act[1] = &kStdAc[1];
    d.dct[2] = d.dct[3] = d.act[2] = d.act[3] = nullptr;
}

void ResetPicture(Decoder &d) {
    d.sawSOF = d.sawJFIF = d.sawAdobe = false;
    d.progressive = false;
    d.adobeTransform = 0;
    d.restartInterval = 0;
    for (int i = 0; i < 4; i++) d.qdef[i] = false;
    for (int i = 0; i < 3; i++) d.latched[i] = false;
    Fill(d.coefBits, -1, sizeof d.coefBits);
    d.damage = WHY_NONE;
    d.work = 0;
    d.overBudget = false;
    d.padMcus = 0;
    d.padCap = false;
    d.tempSize = 0;
    d.tempMem = nullptr;
    d.buffered = false;
    d.scans = 0;
    d.ncomp = 0;
    d.W = d.H = 0;
    d.sofCode = d.precision = 0;
}

// Finds the next marker at or after *pos, skipping stray bytes (counted in *skipped) and fill
// bytes. The end of the data reads as EOI.
int NextMarker(Decoder &d, const uint8_t **pos, uint32_t *skipped) {
    const uint8_t *p = *pos, *end = d.dataEnd;
    uint32_t junk = 0;
    for (;;) {
        while (p < end && *p != 0xFF) {
            p++;
            junk++;
        }
        if (p >= end) break;
        while (p < end && *p == 0xFF) p++;
        if (p >= end) break;
        int code = *p++;
        if (code != 0) {
            *pos = p;
            *skipped = junk;
            return code;
        }
        junk += 2; // a stuffed 0xFF 0x00 outside entropy data is junk too
    }
    *pos = end;
    *skipped = junk;
    return M_EOI;
}

SegResult ReadMarkers(Decoder &d) {
    const uint8_t *p = d.br.p;
    for (;;) {
        uint32_t skipped;
        // A few stray bytes before a marker are a warning; more, a segment garbled.
        int code = NextMarker(d, &p, &skipped);
        if (skipped > kMaxStrayBytes) Damage(d, WHY_STRAY_BYTES);
        if (code == M_EOI) {
            d.br.p = p;
            return {SEG_EOI, WHY_NONE};
        }
        d.work += kWorkSegment;
        if (code == M_SOI) return {SEG_REFUSED, WHY_SECOND_SOI};
        if (code == M_TEM || (code >= M_RST0 && code <= M_RST7)) continue;
        if (code < M_SOF0) return {SEG_REFUSED, WHY_RESERVED_MARKER};
        // JPG, JPGn and the hierarchical DHP and EXP: extensions this decoder does not read
        if (code == M_JPG || (code >= M_JPG0 && code <= M_JPG13) || code == M_DHP || code == M_EXP)
            return {SEG_REFUSED, WHY_PROCESS};
        if ((uint32_t)(d.dataEnd - p) < 2) return {SEG_REFUSED, WHY_BAD_SEGMENT};
        uint32_t len = Be16(p);
        if (len < 2 || (uint32_t)(d.dataEnd - p) < len) return {SEG_REFUSED, WHY_BAD_SEGMENT};
        const uint8_t *s = p + 2;
        uint32_t n = len - 2;
        p += len;
        Reason why = WHY_NONE;
        switch (code) {
        case M_SOF0:
        case M_SOF1:
        case M_SOF2: why = ReadSof(d, s, n, code); break;
        case M_DHT: why = ReadDht(d, s, n); break;
        case M_DQT: why = ReadDqt(d, s, n); break;
        case M_DRI:
            if (n != 2) return {SEG_REFUSED, WHY_BAD_SEGMENT};
            d.restartInterval = Be16(s);
            break;
        case M_SOS:
            why = ReadSos(d, s, n);
            if (why) return {SEG_REFUSED, why};
            d.br.p = p;
            return {SEG_SOS, WHY_NONE};
        default:
            // lossless, hierarchical and arithmetic frames (every SOFn but 0-2)
            if (code >= M_SOF3 && code <= M_SOF15 && code != M_DHT && code != M_DAC) {
                if (!d.sawSOF) d.sofCode = (uint8_t)code;
                return {SEG_REFUSED, WHY_PROCESS};
            }
            if (code >= M_APP0 && code <= M_APP15) ReadApp(d, code, s, n);
            break; // APPn, COM, DNL and DAC: skipped by their length
        }
        if (why) return {SEG_REFUSED, why};
    }
}

} // namespace vj
