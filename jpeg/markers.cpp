// Marker segments: frame and scan headers, tables, and the skipping of everything else.
#include "jpegint.h"

namespace vj {

namespace {

// Does no bounds check: the caller must already know that two bytes are there.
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

// One segment may carry several tables back to back, so the loop runs until the payload is used
// up. Tables stored before a bad one stay in place.
Reason ReadDqt(Decoder &d, const uint8_t *s, uint32_t n) {
    while (n > 0) {
        uint32_t pq = s[0] >> 4, tq = s[0] & 15;
        // The leading byte plus 64 entries of one or two bytes: 65 or 129 in all.
        uint32_t need = 1 + (pq ? 128 : 64);
        if (pq > 1 || tq > 3 || n < need) return WHY_BAD_TABLE;
        for (int k = 0; k < 64; k++) {
            uint32_t v = pq ? Be16(s + 1 + 2 * k) : s[1 + k];
            // Entries arrive in zigzag order and kNatural gives the place of each. Values above
            // 32767 wrap: 40000 is stored as -25536.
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
        // Motion JPEG leaves out the typical tables of sequential pictures; no progressive
        // encoder does, so there a missing table is damage, as libjpeg-turbo also has it.
        if (d.progressive && ((needDc && IsStandardTable(d.dct[c.td])) || (needAc && IsStandardTable(d.act[c.ta]))))
            return WHY_TABLE_SELECTOR;
        if (needDc && (why = ReadyHuff(d, OwnHuff(d, 0, c.td), d.dct[c.td])) != WHY_NONE) return why;
        if (needAc && (why = ReadyHuff(d, OwnHuff(d, 1, c.ta), d.act[c.ta])) != WHY_NONE) return why;
        if ((needDc && d.dct[c.td]->odd) || (needAc && d.act[c.ta]->odd)) d.checkSizes = true;
    }
    return WHY_NONE;
}

// Only notes recognised signatures; an unknown or short segment is ignored and never refuses the
// picture.
void ReadApp(Decoder &d, int code, const uint8_t *s, uint32_t n) {
    if (code == M_APP0 && n >= 14 && s[0] == 'J' && s[1] == 'F' && s[2] == 'I' && s[3] == 'F' && s[4] == 0)
        d.sawJFIF = true;
    if (code == M_APP14 && n >= 12 && s[0] == 'A' && s[1] == 'd' && s[2] == 'o' && s[3] == 'b' && s[4] == 'e') {
        d.sawAdobe = true;
        d.adobeTransform = s[11];
    }
}

} // namespace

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
    // For the bytes 12 34 FF D8 the result is D8, with *skipped = 2 and *pos just past the marker.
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
