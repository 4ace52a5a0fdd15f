// The bit reader of the entropy-coded segments and the Huffman symbol decoding on it. Inline
// throughout: the block decoders of every scan kind keep the reader's state in their own
// registers, and a call per symbol would cost them that.
#pragma once
#include "jpegint.h"

namespace vj {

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
// Each file of block decoders has its own copy, not declared inline: the compiler inlines it
// or calls it as it sees fit for that file (gcc calls it, clang inlines it), as it did when
// all of them were one file.
[[maybe_unused]] static void Refill(BitReader &b) {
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
VJ_INLINE void Rewind(BitReader &b) {
    b.buf = 0;
    b.bits = b.fake = 0;
    b.atMarker = false;
    b.wordEnd = (uintptr_t)b.end - sizeof(BitBuf);
}

// The reader's place, from which CountBits counts the bits taken next.
VJ_INLINE void MarkBits(Decoder &d) {
    d.workP = d.br.p;
    d.workBits = d.br.bits;
    d.workFake = d.br.fake;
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
        if constexpr (kBufBits == 64)
            Step<4>();
        else
            Fill();
    }
    // At least n bits afterwards (n <= kRefillBelow): refills only below n, so short codes go
    // through a whole refill between them: four bytes on the 64-bit buffer, three on the
    // 32-bit one for a lookahead, else as far as Need does.
    VJ_INLINE void Have(int n) {
        if (bits >= n) return;
        if constexpr (kBufBits == 64)
            Step<4>();
        else if (n <= kLookBits)
            Step<3>();
        else
            Fill();
    }
    // K more whole bytes, where no more than kBufBits - 8 K bits are held: a fixed step keeps
    // the count's arithmetic off the chain of dependences through the buffer.
    static_assert(kBufBits == 64 || kLookBits - 1 <= kBufBits - 8 * 3, "three bytes fit below a lookahead");
    template <int K> VJ_INLINE void Step() {
        if ((uintptr_t)p <= b.wordEnd) {
#ifdef __clang_analyzer__
            if (!p) __builtin_unreachable(); // as in Fill
#endif
            const BitBuf w = LoadBe(p), take = ~(BitBuf)0 << (kBufBits - 8 * K);
            if (!((~w - kOnes) & w & kHighs & take)) {
                buf |= (w & take) >> bits;
                bits += 8 * K;
                p += K;
                return;
            }
        }
        Fill();
    }
    VJ_INLINE void Fill() {
        if ((uintptr_t)p <= b.wordEnd) {
            // the common case inline: the next whole bytes, none of them 0xFF (the test may
            // flag a byte needlessly, never miss one)
#ifdef __clang_analyzer__
            // for the analyzer, which loses track of the refill: the reader stands in the
            // picture's data from the scan's start to its end
            if (!p) __builtin_unreachable();
#endif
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

} // namespace vj
