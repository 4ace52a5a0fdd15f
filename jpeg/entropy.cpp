// Huffman entropy decoding: the bit reader, restart markers, sequential and progressive
// coefficient decoding. Damaged data never stops the walk over the MCUs: once a segment's
// data runs out the remaining MCUs of that restart interval decode as zero blocks.
#include "jpegint.h"

namespace vj {

namespace {

constexpr BitBuf kOnes = (BitBuf)0x0101010101010101ull, kHighs = (BitBuf)0x8080808080808080ull;

VJ_INLINE BitBuf LoadBe(const uint8_t *p) { // x86 is little-endian; the stream is MSB first
    BitBuf w;
    Copy(&w, p, sizeof w);
    if constexpr (kBufBits == 64)
        return (BitBuf)__builtin_bswap64((uint64_t)w);
    else
        return (BitBuf)__builtin_bswap32((uint32_t)w);
}

// Fewer valid bits than this start a refill, which only adds whole bytes: afterwards there
// are at least this many (32 bits hold a code and its value; 25 hold two lookahead entries).
constexpr int kRefillBelow = kBufBits == 64 ? 32 : 25;

// The bytes one at a time, through stuffed zeros, up to a marker or the end of the data;
// from there on zero bits (counted in fake) as the reference decoder reads missing data.
void Refill(BitReader &b) {
    if (!b.atMarker) {
        while (b.bits <= kBufBits - 8) {
            if (b.p >= b.end) {
                b.atMarker = true;
                break;
            }
            uint32_t c = *b.p;
            if (c == 0xFF) {
                const uint8_t *q = b.p + 1;
                while (q < b.end && *q == 0xFF) q++;
                if (q < b.end && *q == 0) {
                    b.p = q + 1;
                } else {
                    b.atMarker = true; // b.p stays on the marker for NextMarker
                    break;
                }
            } else {
                b.p++;
            }
            b.buf |= (BitBuf)c << (kBufBits - 8 - b.bits);
            b.bits += 8;
        }
        if (!b.atMarker) return;
    }
    b.wordEnd = 0;
    if (b.bits < kBufBits) {
        b.fake += kBufBits - b.bits;
        b.bits = kBufBits;
    }
}

// The reader emptied, to read on from b.p.
void Rewind(BitReader &b) {
    b.buf = 0;
    b.bits = b.fake = 0;
    b.atMarker = false;
    b.wordEnd = (uintptr_t)b.end - sizeof(BitBuf);
}

// Bits are held in locals inside the block decoders, and so is the read position; these
// keep them in step with the reader.
struct Bits {
    BitReader &b;
    BitBuf buf;
    int32_t bits;
    const uint8_t *p;
    explicit Bits(BitReader &r) : b(r), buf(r.buf), bits(r.bits), p(r.p) {}
    void Save() {
        b.buf = buf;
        b.bits = bits;
        b.p = p;
    }
    // At least kRefillBelow bits afterwards.
    VJ_INLINE void Need() {
        if (bits >= kRefillBelow) return;
        Fill();
    }
    // At least n bits afterwards (n <= kRefillBelow): refills only below n, and then as far as
    // Need does, so short codes go through a whole refill between them.
    VJ_INLINE void Have(int n) {
        if (bits < n) Fill();
    }
    VJ_INLINE void Fill() {
        if ((uintptr_t)p <= b.wordEnd) {
            // the common case inline: the next whole bytes, none of them 0xFF (the test may
            // flag a byte needlessly, never miss one)
            BitBuf w = LoadBe(p);
            int k = (kBufBits - bits) >> 3;
            BitBuf take = ~(BitBuf)0 << (kBufBits - 8 * k);
            if (!((~w - kOnes) & w & kHighs & take)) {
                buf |= (w & take) >> bits;
                bits += 8 * k;
                p += k;
                return;
            }
        }
        Save();
        Refill(b);
        buf = b.buf;
        bits = b.bits;
        p = b.p;
    }
    VJ_INLINE uint32_t Peek() const { return (uint32_t)(buf >> (kBufBits - kLookBits)); }
    VJ_INLINE void Drop(int n) {
        buf <<= n;
        bits -= n;
    }
    VJ_INLINE uint32_t Get(int n) { // 1 <= n <= 16
        uint32_t v = (uint32_t)(buf >> (kBufBits - n));
        Drop(n);
        return v;
    }
    // Without a branch on the value's sign, which the data decides.
    VJ_INLINE int32_t Extend(int s) { // s in 1..15
        int32_t v = (int32_t)Get(s);
        int32_t clear = (v >> (s - 1)) - 1; // -1 when the top bit is clear: a negative value
        return v + (clear & (1 - (1 << s)));
    }
};

// A symbol from its lookahead entry e, or by the code limits when the code is longer.
// Afterwards at least 16 bits are there: enough for the symbol's value bits. Check: the scan's
// tables have symbols of sizes no 8-bit picture has, whose entries are kLookOdd; the slow
// path takes them from the code length the entry gives (0: a longer code) and reports them.
// Without such tables the check is compiled out.
template <bool Check> VJ_INLINE int SymbolFrom(Bits &x, const Huff &h, int32_t e, Reason &bad) {
    if (Check ? e > 0 : e != 0) {
        x.Drop((int)(e & kLookLen));
        return (int)((e >> 8) & 0xFF);
    }
    int sym = 0;
    int l = Check && (e & 31) ? (int)(e & 31) : kLookBits + 1;
    for (; l <= 16; l++) {
        int32_t code = (int32_t)(x.buf >> (kBufBits - l));
        if (code <= h.maxcode[l]) {
            sym = h.raw[16 + ((code + h.valoff[l]) & 0xFF)];
            if (Check && e < 0 && (h.isDc ? sym > kMaxDcSize : (sym & 15) > kMaxAcSize)) bad = WHY_COEF_SIZE;
            break;
        }
    }
    if (l > 16) bad = WHY_BAD_CODE; // no such code: seventeen bits gone, read as symbol 0
    x.Drop(l);
    if constexpr (kBufBits < 64) x.Need();
    return sym;
}

// Refills as DecodeSeqBlock does: a whole entry's value bits are in the buffer afterwards,
// any other symbol's after a full refill; other bits (an end-of-band run's) need a refill.
template <bool Check> VJ_INLINE int DecodeSym(Bits &x, const Huff &h, Reason &bad) {
    x.Have(kLookBits);
    int32_t e = h.look[x.Peek()];
    if (e & kLookFull) { // the code alone: its value bits stay for the caller
        int sym = (e >> 8) & 0xFF;
        x.Drop((int)(e & kLookLen) - (h.isDc ? sym : sym & 15));
        return sym;
    }
    x.Need();
    return SymbolFrom<Check>(x, h, e, bad);
}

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

// Sequential block into a coefficient buffer (multi-scan sequential pictures).
template <bool Check>
void DecodeSeqCoef(BitReader &br, const Huff &dc, const Huff &ac, int32_t &pred, int16_t *c, Reason &bad) {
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

template <bool Check>
void DecodeDcFirst(BitReader &br, const Huff &dc, int al, int32_t &pred, int16_t *c, Reason &bad) {
    Bits x(br);
    int s = DecodeSym<Check>(x, dc, bad);
    int32_t diff = s ? x.Extend(s) : 0;
    pred = (int32_t)((uint32_t)pred + (uint32_t)diff);
    c[0] = (int16_t)(int32_t)((uint32_t)pred << al);
    x.Save();
}

VJ_INLINE void DecodeDcRefine(BitReader &br, int al, int16_t *c) {
    Bits x(br);
    x.Have(1);
    if (x.Get(1)) c[0] = (int16_t)(c[0] | (1 << al));
    x.Save();
}

// True when it wrote a coefficient.
template <bool Check> bool DecodeAcFirst(Decoder &d, const Huff &ac, int16_t *c, Reason &bad) {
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
            k += 15;
        } else {
            uint32_t run = 1u << r;
            if (r) {
                x.Need();
                run += x.Get(r);
            }
            d.eobrun = run - 1;
            break;
        }
    }
    x.Save();
    return wrote;
}

// Natural -> zigzag order.
struct Zigzag {
    uint8_t k[64];
};
constexpr Zigzag MakeZigzag() {
    Zigzag z = {};
    for (int k = 0; k < 64; k++) z.k[kNatural[k]] = (uint8_t)k;
    return z;
}
constexpr Zigzag kZigzag = MakeZigzag();

// The zigzag index of the block's last nonzero AC coefficient, 0 for none, read from the
// block itself (a refinement's end-of-band run stops there instead of at the band's end).
// Along a row the zigzag index grows with the column: the last of each row's nonzero ones
// is its candidate.
VJ_INLINE int LastAc(const int16_t *cf) {
    int last = 0;
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++) {
        uint64_t lo, hi; // columns 0-3 and 4-7
        Copy(&lo, cf + 8 * r, 8);
        Copy(&hi, cf + 8 * r + 4, 8);
        if (r == 0) lo &= ~(uint64_t)0xFFFF; // the DC coefficient
        // selects, not branches: which rows hold coefficients is the data's
        const uint64_t v = hi ? hi : lo;
        const int col = (hi ? 4 : 0) + ((63 - __builtin_clzll(v | 1)) >> 4);
        const int k = (lo | hi) ? kZigzag.k[8 * r + col] : 0;
        last = k > last ? k : last;
    }
    return last;
}

// last: where the block's coefficients before this scan end, as LastAc gives it (past it
// every coefficient is zero, and an end-of-band run has nothing to refine there), or -1 to
// ask LastAc when a run starts in the block. True when it gave
// a coefficient its first bit.
template <bool Check> bool DecodeAcRefine(Decoder &d, const Huff &ac, int16_t *c, int last, Reason &bad) {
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
                s = x.Get(1) ? p1 : m1;
            } else if (r != 15) {
                uint32_t run = 1u << r;
                if (r) {
                    x.Need();
                    run += x.Get(r);
                }
                d.eobrun = run;
                break; // the EOB band below refines the rest of this block
            }
            // pass r zero coefficients (refining the nonzero ones on the way)
            do {
                int16_t *cp = c + kNatural[k];
                if (*cp != 0) {
                    x.Have(1);
                    if (x.Get(1) && (*cp & p1) == 0) *cp = (int16_t)(*cp >= 0 ? *cp + p1 : *cp + m1);
                } else {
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

// True when the reader stands at a marker or the end of the data: no entropy data follows.
bool NoDataAt(const BitReader &b) {
    const uint8_t *p = b.p;
    if (p >= b.end) return true;
    if (*p != 0xFF) return false;
    while (p < b.end && *p == 0xFF) p++;
    return p >= b.end || *p != 0;
}

void MarkBits(Decoder &d) {
    d.workP = d.br.p;
    d.workBits = d.br.bits;
    d.workFake = d.br.fake;
}

// What a restart marker other than the expected one means for the reader.
enum RestartMove : uint8_t {
    RS_TAKE, // read it as the expected one
    RS_SKIP, // an earlier marker (or not a marker at all): look for the next
    RS_LEAVE // it belongs further on: leave it for later intervals or the next segment
};

RestartMove MoveFor(int code, int want) {
    if (code < M_SOF0) return RS_SKIP;
    if (code < M_RST0 || code > M_RST7) return RS_LEAVE;
    if (code == M_RST0 + ((want + 1) & 7) || code == M_RST0 + ((want + 2) & 7)) return RS_LEAVE;
    if (code == M_RST0 + ((want - 1) & 7) || code == M_RST0 + ((want - 2) & 7)) return RS_SKIP;
    return RS_TAKE;
}

// Whole bytes a scan segment left undecoded before its marker, bits already buffered and
// bytes further on alike (fill bytes 0xFF not counted). A few are a camera's habit; more
// than that mean the data did not decode as it was encoded: lost or garbled on the way.
uint32_t UnusedBytes(Decoder &d, const uint8_t **marker, int *code) {
    BitReader &b = d.br;
    uint32_t junk = b.bits > b.fake ? (uint32_t)(b.bits - b.fake) / 8 : 0;
    const uint8_t *p = b.p;
    uint32_t skipped;
    *code = NextMarker(d, &p, &skipped);
    *marker = p;
    return junk + skipped;
}

// The markers a scan can end at: the end of the picture, another scan or the segments that
// may come before one. Anything else where a scan ends (a restart marker after the last
// interval, reserved codes, 0xFF and a byte that is no marker) is garbled data.
bool CanFollowScan(int code) {
    return code == M_EOI || code == M_SOS || code == M_DHT || code == M_DQT || code == M_DRI || code == M_DNL ||
           code == M_DAC || code == 0xFE || (code >= M_APP0 && code <= M_APP15); // 0xFE: COM
}

// Restart marker between intervals. Returns with the reader positioned after the marker,
// or (for a marker that belongs further on) in front of it, as a resynchronising decoder
// should.
void ProcessRestart(Decoder &d) {
    BitReader &b = d.br;
    CountBits(d);
    d.work += kWorkSegment;
    // A few stray bytes before the marker are only a warning (cameras leave some); many,
    // or a missing or out-of-turn marker, mean lost or garbled data.
    const uint8_t *p;
    int code;
    if (UnusedBytes(d, &p, &code) > kMaxStrayBytes) Damage(d, WHY_STRAY_BYTES);
    uint32_t skipped;
    Rewind(b);
    int want = d.nextRestart;
    bool consumed = true;
    if (code != M_RST0 + want) {
        Damage(d, WHY_RESTART);
        for (;;) {
            RestartMove move = MoveFor(code, want);
            if (move == RS_TAKE) break;
            if (move == RS_LEAVE) {
                consumed = false;
                if (MarkerBefore(d, p, code)) p -= 2;
                break;
            }
            code = NextMarker(d, &p, &skipped);
        }
    }
    b.p = p;
    MarkBits(d);
    d.nextRestart = (d.nextRestart + 1) & 7;
    for (int i = 0; i < d.ncomp; i++) d.comp[i].dcpred = 0;
    d.eobrun = 0;
    // An interval whose data ran out before its marker lost data, whatever follows.
    if (d.insufficient) Damage(d, WHY_DATA_ENDED);
    if (consumed) {
        d.insufficient = NoDataAt(b); // an interval of no data is filled, not decoded
    } else if (code < M_RST0 || code > M_RST7) {
        // the scan's data ends here: no interval after this one has any
        d.insufficient = d.dataOver = true;
    }
}

// After a block: once kExactPadMcus MCUs have been decoded from the zero bits that stand for
// missing data, a block that ran out of data ends its MCU (the rest is filled).
VJ_INLINE void RanOut(Decoder &d) {
    if (d.br.bits < d.br.fake) d.insufficient = true;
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

// Streaming: the block's samples go to dst in the ring.
// Kept out of line: the walk stays small and the block decoder gets its own registers. On
// i386 its three arguments come in registers, not through the stack, once per block.
#if VOXA_I386
#define VJ_REGPARM __attribute__((regparm(3)))
#else
#define VJ_REGPARM
#endif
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

// Buffered: the block's coefficients, by the scan's kind. Its row counted it as decoded; a
// block passed over gives back the difference.
template <bool Check> void DoCoefBlock(Decoder &d, Component &c, uint32_t bx, uint32_t by, Reason &bad) {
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

void CountBits(Decoder &d) {
    const BitReader &b = d.br;
    // bytes read (stuffed zeros too), zero bits made up, less what the buffer still holds
    uint32_t bits =
        (uint32_t)(b.p - d.workP) * 8 + (uint32_t)(b.fake - d.workFake) + (uint32_t)d.workBits - (uint32_t)b.bits;
    d.work += bits / 2;
    MarkBits(d);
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
