// The bit reader's slow path and its work count, and the Huffman decoding tables: built from
// a DHT segment's bytes when a scan first uses them, or constant for the typical tables.
#include "bitreader.h"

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

bool IsStandardTable(const Huff *t) { return t == &kStdDc[0] || t == &kStdDc[1] || t == &kStdAc[0] || t == &kStdAc[1]; }

void InstallStandardTables(Decoder &d) {
    d.dct[0] = &kStdDc[0];
    d.dct[1] = &kStdDc[1];
    d.act[0] = &kStdAc[0];
    d.act[1] = &kStdAc[1];
    d.dct[2] = d.dct[3] = d.act[2] = d.act[3] = nullptr;
}

bool NoDataAt(const BitReader &b) {
    const uint8_t *p = b.p;
    if (p >= b.end) return true;
    if (*p != 0xFF) return false;
    while (p < b.end && *p == 0xFF) p++;
    return p >= b.end || *p != 0;
}

void CountBits(Decoder &d) {
    const BitReader &b = d.br;
    // bytes read (stuffed zeros too), zero bits made up, less what the buffer still holds
    uint32_t bits =
        (uint32_t)(b.p - d.workP) * 8 + (uint32_t)(b.fake - d.workFake) + (uint32_t)d.workBits - (uint32_t)b.bits;
    d.work += bits / 2;
    MarkBits(d);
}

} // namespace vj
