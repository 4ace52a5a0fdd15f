// Private declarations of the JPEG decoder driver: limits, decoder state and its stages,
// one file each, which decode.cpp strings together for every picture:
//   markers.cpp  segments: frame and scan headers, tables
//   entropy decoding into dequantised blocks (streaming) or coefficients (buffered):
//     bitreader.cpp  the bit reader (inline in bitreader.h) and the Huffman decoding tables
//     walk.cpp       a scan's walk over its MCUs, from its first bit to its last marker
//     scan_seq.cpp   sequential blocks                        scan_prog.cpp  progressive ones
//     restart.cpp    restart markers between intervals
//   idct.cpp     inverse DCT into the ring of sample rows    (kernels: idct_sse2.cpp)
//   color.cpp    upsampling and colour conversion to B,G,R  (kernels: color_sse2.cpp)
//   output.cpp   rows into the caller's DIB, scaling
// cpu.cpp asks the processor once and gives each decode its table of SIMD kernels; entry.cpp
// holds the exports and the decoding contexts.
#pragma once
#include "../platform/nt.h"
#include "reasons.h"

namespace vj {

// ---- limits (device input is untrusted; these bound memory and work) ----
constexpr uint32_t kMaxDim = 4096;           // larger SOF dimensions are refused at once
constexpr uint32_t kMaxOutDim = 4096;        // larger output rectangles are filled grey, refused
constexpr uint32_t kMaxCoefBytes = 8u << 20; // whole-picture coefficients (progressive):
                                             // 1448x1448 4:2:0 or 1182x1182 4:4:4; and no
                                             // more than CoefLimit of the output
// Whole-picture coefficients may take kCoefPerOutput times the output DIB's bytes, and
// kCoefFloor whatever the output: a picture twice the output's width and height at 4:2:0
// (4:4:4 at its size), and a 640x480 4:2:0 one into any output.
constexpr uint32_t kCoefPerOutput = 4, kCoefFloor = 1u << 20;
constexpr int kMaxScans = 256;         // scans per picture
constexpr uint32_t kMaxMcuBlocks = 10; // blocks in an interleaved scan's MCU (the standard's limit)
// Work, in units of about one Huffman symbol's decoding: a block passed over or filled costs
// kWorkFill; a block decoded kWorkBlock, plus a unit per two bits of entropy data it took
// (missing data read as zero bits included) and, in progressive AC scans, per two
// coefficients of its band; a marker or segment kWorkSegment; building a Huffman table's
// decoding tables kWorkTable. About 2 ns a unit on the target's processors.
constexpr uint32_t kWorkFill = 1, kWorkBlock = 4, kWorkSegment = 8, kWorkTable = 512;
// What one picture may cost: kWorkFloor, and kWorkPerByte for every byte it has, to at most
// kMaxWork. A valid picture costs at most about 20 units a byte (two-bit blocks), and every
// picture of the standard progressive script within kMaxCoefBytes stays under kWorkFloor;
// a picture past its budget is decoded no further (the rest is filled).
constexpr uint32_t kWorkFloor = 2u << 20, kWorkPerByte = 24, kMaxWork = 32u << 20;
// MCUs a picture may decode from the zero bits that stand for missing data, as the reference
// decoder does: past these, a block that ran out of data ends its MCU (the rest is filled).
constexpr uint32_t kExactPadMcus = 4;
// Workspace up to this size stays with the slot for the next picture; a larger picture gets
// its own block, freed when it is done, so the pool returns to what camera pictures need.
constexpr SIZE_T kKeepWorkspace = 256u << 10;
constexpr int kSlots = 8; // decodes that may run at the same time
// Workspace of their own that all decodes running at once may hold together (beyond what
// each slot keeps, kKeepWorkspace at most): two of the largest pictures.
constexpr uint32_t kMaxSharedPool = 2 * kMaxCoefBytes + (1u << 20);
constexpr ULONG kPoolTag = ((ULONG)'V' << 24) | ((ULONG)'J' << 16) | ((ULONG)'P' << 8) | 'G';
constexpr uint8_t kFillGrey = 128; // refused or never-decoded picture area

struct Result {
    Outcome outcome;
    Reason why;        // WHY_NONE exactly when RES_OK
    uint32_t work = 0; // what it cost (kWork* units); 0 when no decoding context was used
};
// A refusal, of the class its reason's row gives.
inline Result Refusal(Reason why) { return {ClassOf(why), why}; }

// The bit buffer is the machine word: 32 bits on the target, where a 64-bit buffer costs
// register pairs and double shifts in the block decoder, 64 on the host.
typedef uintptr_t BitBuf;
constexpr int kBufBits = 8 * (int)sizeof(BitBuf);

// Huffman lookahead. On the target 9 bits hold most camera codes together with their value
// bits in a 2 KB table per Huffman table (10 and 11 bits measured within noise of it there, at
// 4 and 8 KB); the 64-bit host, with bits to spare in its buffer, gains 4 % from 11.
constexpr int kLookBits = kBufBits == 64 ? 11 : 9;
// A look[] entry: bits 0-4 the bits it consumes, bit 5 clear (so the entry masked to the
// buffer's shift width is that count, and x86's shift takes the entry itself); kLookFull when
// those include the value bits, which then stand signed in bits 16-31; the symbol in bits 8-15;
// kLookOdd (the sign; never with kLookFull) for a symbol of a size no 8-bit picture has,
// which the slow path decodes from its code length and reports. 0: a longer code.
constexpr int32_t kLookLen = kBufBits - 1, kLookFull = 64, kLookOdd = INT32_MIN;
// Largest sizes of 8-bit data: an AC coefficient takes at most 10 bits, a DC difference 11.
constexpr int kMaxAcSize = 10, kMaxDcSize = 11;
// Stray bytes a picture may hold before a marker and still be whole (webcams leave a few
// before restart markers); more is data lost or garbled on the way.
constexpr uint32_t kMaxStrayBytes = 16;

// A Huffman table as its DHT segment gave it, and the decoding tables built from that when a
// scan first uses it: a segment costs a copy, and only the tables scans use are built.
struct Huff {
    int32_t look[1 << kLookBits];
    int32_t maxcode[18]; // largest code of each length, -1 if none; [17] sentinel
    int32_t valoff[18];  // value index of a code of each length = code + valoff
    uint16_t count;      // values in the table
    bool isDc;           // DC tables: symbols are sizes, at most 15
    bool built;          // look, maxcode and valoff are those of raw
    bool odd;            // built: some symbol has a size no 8-bit picture has (kLookOdd)
    // The DHT bytes (16 counts, then the values): cameras repeat their tables in every
    // picture, so an identical table is neither copied nor rebuilt.
    uint8_t raw[16 + 256];
};

struct Component {
    uint8_t id, h, v, tq;
    uint8_t he, ve;    // expansion to full size: (hmax / h, vmax / v) * scaleSide / bs
    uint8_t bs;        // samples per block side (8; less when decoding reduced)
    uint8_t up;        // Upsample method
    uint8_t td, ta;    // Huffman tables of the current scan
    uint32_t dsw, dsh; // samples of this component inside the picture
    uint32_t bw, bh;   // blocks, padded to whole MCUs
    uint32_t nbw, nbh; // blocks a single-component scan covers
    uint32_t stride;   // ring row stride (bw * bs)
    uint32_t rows;     // sample rows per iMCU row (v * bs)
    uint32_t base;     // first sample row the ring holds: rows * the iMCU row decoded last
    int32_t dcpred;
    uint8_t *ring;  // one iMCU row of samples (workspace)
    uint8_t *side;  // when output lags: sample row base - 1, kept before the ring was
                    // overwritten (workspace), else null
    int16_t *coef;  // whole-picture coefficients in buffered mode (workspace)
    uint8_t *acAny; // buffered: a bit per block, set once a scan gave it an AC coefficient
    uint8_t *urow;  // one upsampled row (workspace); null when the component needs none
};

enum Upsample : uint8_t { UP_NONE, UP_H2V1_FANCY, UP_H2V2_FANCY, UP_H1V2_FANCY, UP_BOX };
enum Color : uint8_t { CS_GRAY, CS_YCC, CS_RGB };
enum ScanKind : uint8_t { SC_SEQ, SC_DC_FIRST, SC_DC_REFINE, SC_AC_FIRST, SC_AC_REFINE };

struct BitReader {
    const uint8_t *p; // next unread byte (at the 0xFF of a marker once one is reached)
    const uint8_t *end;
    BitBuf buf;        // MSB-aligned; bits below the valid ones are zero
    int32_t bits;      // valid bits in buf, real and padded
    int32_t fake;      // zero bits padded after the segment's last real bit
    bool atMarker;     // segment ended: a marker or the end of the data
    uintptr_t wordEnd; // a whole word may be loaded at p up to here; 0 once atMarker
};

struct Kernels;

// One zigzag position of a component's block: its dequantisation value, and where its
// coefficient goes as a byte offset from this entry to Decoder.blk. The block decoder then
// walks one pointer for both, which i386's few registers can keep.
struct ZStep {
    int32_t q;
    int32_t toBlk;
};

// Per-decode state: one per slot, from the pool; the big tables live here, not on the stack.
struct Decoder {
    // picture
    uint32_t W, H;
    int ncomp;
    Component comp[3];
    uint32_t hmax, vmax, mcux, mcuy;
    uint32_t scaleSide; // samples per block side of a full-resolution component: 8, or
                        // 4/2/1 when decoding at 1/2..1/8 (each component's own: its bs)
    uint32_t SW, SH;    // size of the decoded picture (W, H reduced by scaleSide / 8)
    uint32_t lag;       // output rows of an iMCU row that wait for the next one: 1 when a
                        // vertical filter needs the sample row below, else 0
    bool progressive, sawSOF, sawJFIF, sawAdobe;
    uint8_t sofCode, precision; // the frame header's marker and sample precision (0: none read)
    uint8_t adobeTransform;
    Color color;
    uint32_t restartInterval;
    int16_t q[4][64]; // dequantisation as DQT gives it, natural order (widened when latched)
    bool qdef[4];
    ZStep zs[3][80]; // each component's table in zigzag order, latched at its first scan (80:
                     // runs past the end land on 63)
    bool latched[3];
    int16_t qn[3][64]; // the same multipliers in natural order, for the buffered IDCT
    // progressive: the successive-approximation bit each coefficient of each component was
    // last sent down to, -1 before its first scan
    int8_t coefBits[3][64];
    Huff dc[2], ac[2];           // tables 0 and 1 from DHT segments (kept between pictures as a cache)
    Huff *more[2][2];            // tables 2 and 3 by class (0 DC, 1 AC), cached alike: from the pool
                                 // when a DHT first defines one, which few pictures do; owned here,
                                 // freed by ReleaseTables
    const Huff *dct[4], *act[4]; // tables in force in this picture (null: none)

    // current scan
    int ns;
    int sc[4]; // component indices of the scan
    int Ss, Se, Ah, Al;
    ScanKind kind;
    uint32_t eobrun;
    uint32_t restartsToGo;
    int nextRestart;
    bool insufficient;            // data of this restart interval ran out: remaining MCUs are zero
    bool dataOver;                // no restart marker is left in the scan: the rest of it is filled
    uint32_t padMcus;             // MCUs decoded from the zero bits of missing data
    bool padCap;                  // padMcus reached kExactPadMcus
    bool checkSizes;              // a table of the current scan has symbols of sizes to report
    uint32_t blockWork, giveBack; // a block of this scan decoded; less a block passed over
    BitReader br;
    const uint8_t *data, *dataEnd;
    Reason damage;          // the first damage met (the picture is still filled), or
                            // WHY_NONE; a few stray bytes and a missing EOI are not damage
    bool buffered;          // coefficients for the whole picture (progressive, multi-scan)
    const Kernels *kernels; // SIMD kernels of this call (floating-point state saved);
                            // null: scalar code only
    int scans;
    uint32_t work;      // what the picture cost so far (kWork* units)
    uint32_t workLimit; // its budget
    bool overBudget;    // past it: nothing more is decoded
    // the reader's place when its work was last counted
    const uint8_t *workP;
    int32_t workBits, workFake;
    SIZE_T tempSize;  // bytes of tempMem, counted in the decodes' shared pool
    uint8_t *tempMem; // this picture's own workspace (oversized pictures), else null

    // output
    uint8_t *out;
    uint32_t outLen;
    uint32_t ow, oh, ostride;
    bool topDown;
    bool scaled;
    uint8_t *tmpRow; // one BGR row of the picture's own width (+ padding); null when the
                     // output is neither scaled nor cut short
    uint32_t *xmap;  // scaled output: source byte offset of each output column
    uint32_t nextOy; // scaled output: next output row to produce

    // block scratch (dequantised coefficients, natural order) and IDCT workspace
    int32_t blk[64]; // no alignment assumed: pool blocks are 8-byte aligned on x86
    int32_t ws[64];
};

struct Slot {
    LONG volatile state; // SLOT_FREE, SLOT_BUSY (a decode owns it), SLOT_RECLAIM
    Decoder *dec;        // owned by the slot; freed when reclaimed
    uint8_t *mem;        // workspace, owned by the slot; grows, never shrinks
    SIZE_T memSize;
};
enum : LONG { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_RECLAIM = 2 };

// Zigzag -> natural order; entries 64..79 clamp to 63: a corrupt run may step past the last
// coefficient, and lands on 63 harmlessly.
inline constexpr uint8_t kNatural[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// Kernel sets by what they need of the processor.
enum KernelLevel : LONG { KL_SCALAR, KL_SSE2, KL_SSSE3, KL_AVX2 };

// Header helpers are always inlined: the SSE2 file must not leave out-of-line copies built
// for SSE2 that other files could end up calling.
#define VJ_INLINE inline __attribute__((always_inline))
VJ_INLINE void Fill(void *d, int v, SIZE_T n) { __builtin_memset(d, v, n); }

// Sample row j of a component, clamped into the picture (edge rows repeat): in the ring, or
// the side row when it lies above it. Output asks only for rows that are there: those of
// the iMCU row decoded last and, when output lags, the last row of the one before.
VJ_INLINE const uint8_t *RingRow(const Component &c, int32_t j) {
    if (j < 0) j = 0;
    if ((uint32_t)j >= c.dsh) j = (int32_t)c.dsh - 1;
    if ((uint32_t)j < c.base) return c.side;
    return c.ring + ((uint32_t)j - c.base) * c.stride;
}
VJ_INLINE void Copy(void *d, const void *s, SIZE_T n) { __builtin_memcpy(d, s, n); }

// Whole-picture coefficients lie 128 bytes a block, far more than the cache holds: a scan that
// spends a bit of data per block waits on memory at every block unless the ones ahead are
// asked for early. PREFETCHT0 needs SSE, which a decode that has kernels has; it never faults.
constexpr int kPrefetchBlocks = 16;
VJ_INLINE void PrefetchBlock(const Decoder &d, const int16_t *cf) {
    if (d.kernels) __asm__ volatile("prefetcht0 (%0)" ::"r"(cf + 64 * kPrefetchBlocks));
}

// Marker codes (the second byte of a marker), for every stage.
enum MarkerCode : int {
    M_SOF0 = 0xC0,
    M_SOF1 = 0xC1,
    M_SOF2 = 0xC2,
    M_SOF3 = 0xC3,
    M_DHT = 0xC4,
    M_SOF5 = 0xC5,
    M_SOF7 = 0xC7,
    M_JPG = 0xC8,
    M_SOF9 = 0xC9,
    M_DAC = 0xCC,
    M_SOF15 = 0xCF,
    M_RST0 = 0xD0,
    M_RST7 = 0xD7,
    M_SOI = 0xD8,
    M_EOI = 0xD9,
    M_SOS = 0xDA,
    M_DQT = 0xDB,
    M_DNL = 0xDC,
    M_DRI = 0xDD,
    M_DHP = 0xDE,
    M_EXP = 0xDF,
    M_APP0 = 0xE0,
    M_APP14 = 0xEE,
    M_APP15 = 0xEF,
    M_JPG0 = 0xF0,
    M_JPG13 = 0xFD,
    M_TEM = 0x01
};

// markers.cpp
void ResetPicture(Decoder &d);
// What the segments up to the next scan came to: a scan to decode (its header read), the
// end of the picture, or a refusal with its reason.
enum SegEnd : uint8_t { SEG_SOS, SEG_EOI, SEG_REFUSED };
struct SegResult {
    SegEnd end;
    Reason why; // SEG_REFUSED only
};
SegResult ReadMarkers(Decoder &d);
// The code of the next marker at or after *pos (left just past it), skipping stray bytes
// (counted in *skipped); the end of the data reads as M_EOI.
int NextMarker(Decoder &d, const uint8_t **pos, uint32_t *skipped);
void ReleaseTables(Decoder &d); // before the decoder itself is freed

// bitreader.cpp
// The decoding tables of h from its raw bytes, unless built already: WHY_NONE, or why the
// table cannot be used.
Reason BuildHuff(Huff &h);
void InstallStandardTables(Decoder &d);
// One of the tables above, not one the picture defined.
bool IsStandardTable(const Huff *t);
// True when the reader stands at a marker or the end of the data: no entropy data follows.
bool NoDataAt(const BitReader &b);
// Adds what the reader took since last counted to the picture's work.
void CountBits(Decoder &d);

// walk.cpp
void StartScanBits(Decoder &d, const uint8_t *p);
void DecodeRows(Decoder &d, uint32_t r0, uint32_t r1); // MCU rows [r0, r1) of the scan
void FinishScanBits(Decoder &d);

// The block decoders are called once per block from the walk in another file: on i386 their
// first three arguments come in registers, not through the stack.
#if VOXA_I386
#define VJ_REGPARM __attribute__((regparm(3)))
#else
#define VJ_REGPARM
#endif

// scan_seq.cpp. Check: the scan's tables have symbols of sizes no 8-bit picture has (see
// SymbolFrom in bitreader.h), which are decoded and reported.
// Streaming: the block's samples go to dst in the ring.
template <bool Check> VJ_REGPARM void DoSampleBlock(Decoder &d, Component &c, uint8_t *dst);
// Sequential block into a coefficient buffer (multi-scan sequential pictures).
template <bool Check>
VJ_REGPARM void DecodeSeqCoef(BitReader &br, const Huff &dc, const Huff &ac, int32_t &pred, int16_t *c, Reason &bad);

// scan_prog.cpp: the blocks of progressive scans, into whole-picture coefficients.
template <bool Check>
VJ_REGPARM void DecodeDcFirst(BitReader &br, const Huff &dc, int al, int32_t &pred, int16_t *c, Reason &bad);
VJ_REGPARM void DecodeDcRefine(BitReader &br, int al, int16_t *c);
// True when it wrote a coefficient.
template <bool Check> VJ_REGPARM bool DecodeAcFirst(Decoder &d, const Huff &ac, int16_t *c, Reason &bad);
// last: where the block's coefficients before this scan end, as LastAc gives it (past it
// every coefficient is zero, and an end-of-band run has nothing to refine there), or -1 to
// ask LastAc when a run starts in the block. True when it gave a coefficient its first bit.
template <bool Check> VJ_REGPARM bool DecodeAcRefine(Decoder &d, const Huff &ac, int16_t *c, int last, Reason &bad);

// restart.cpp
// Restart marker between intervals. Returns with the reader positioned after the marker,
// or (for a marker that belongs further on) in front of it, as a resynchronising decoder
// should.
void ProcessRestart(Decoder &d);
// Whole bytes a scan segment left undecoded before its marker, bits already buffered and
// bytes further on alike (fill bytes 0xFF not counted); the marker's code and the place
// just past it.
uint32_t UnusedBytes(Decoder &d, const uint8_t **marker, int *code);

// idct.cpp: the scalar transforms (every block size and shape; the reference for the
// kernels).
void IdctBlock(Decoder &d, int32_t *blk, int last, uint8_t *dst, uint32_t stride, uint32_t bs);
// The same transform without level shift and clamping, for the accuracy test.
void IdctRaw(const int32_t *in, int32_t *ws, int32_t *out);
// Component ci's block of whole-picture coefficients (natural order, not dequantised).
void IdctFromCoef(Decoder &d, const int16_t *coef, int ci, uint8_t *dst, uint32_t stride, uint32_t bs);

// The shape of an 8x8 block, known to the entropy decoder from its last coefficient: bit 0
// set when rows 4-7 are zero, bit 1 when columns 4-7 are; SH_EDGE when only the first three
// zigzag coefficients may be nonzero (the DC and its two neighbours).
enum BlockShape : uint8_t { SH_FULL = 0, SH_TOP = 1, SH_LEFT = 2, SH_QUARTER = 3, SH_EDGE = 4, SH_COUNT };
struct ShapeTable {
    uint8_t s[64];
};
constexpr ShapeTable MakeShapes() {
    ShapeTable t{};
    int row = 0, col = 0;
    for (int k = 0; k < 64; k++) {
        if (kNatural[k] / 8 > row) row = kNatural[k] / 8;
        if (kNatural[k] % 8 > col) col = kNatural[k] % 8;
        t.s[k] = k <= 2 ? (uint8_t)SH_EDGE : (uint8_t)((row < 4 ? SH_TOP : 0) | (col < 4 ? SH_LEFT : 0));
    }
    return t;
}
inline constexpr ShapeTable kShapeOf = MakeShapes(); // by the last coefficient's zigzag index

// Natural -> zigzag order.
struct Zigzag {
    uint8_t k[64];
};
constexpr Zigzag MakeZigzag() {
    Zigzag z = {};
    for (int k = 0; k < 64; k++) z.k[kNatural[k]] = (uint8_t)k;
    return z;
}
inline constexpr Zigzag kZigzag = MakeZigzag();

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

// ---- SIMD kernels (*_sse2.cpp), chosen once per decode through a table (cpu.cpp) ----
// An 8x8 IDCT for one block shape: the scalar results, blk left zero; false (blk untouched,
// dst perhaps written: the scalar transform writes it again) for a block it cannot do
// exactly.
typedef bool (*IdctKernel)(int32_t *blk, uint8_t *dst, uint32_t stride);
// The same from a block of whole-picture coefficients and its multipliers (both natural
// order), any shape: dequantised, shaped and transformed in vector registers; false (nothing
// but dst perhaps written) for a block it cannot do exactly.
typedef bool (*CoefIdctKernel)(const int16_t *coef, const int16_t *q, uint8_t *dst, uint32_t stride);
// Output row y of a YCbCr picture with full-size luma and chroma at 1:1 (up 0), 2:1
// horizontally (1) or 2:1 both ways (2), as the scalar paths make it.
typedef void (*RowKernel)(const Decoder &d, uint32_t y, uint8_t *dst, int up);
struct Kernels {
    KernelLevel level;
    const IdctKernel *idct; // by BlockShape
    CoefIdctKernel idctCoef;
    RowKernel fusedRow;
    RowKernel greyRow; // output row y of a grey picture (up unused)
};
extern const IdctKernel kIdctSse2[SH_COUNT];
bool IdctCoefSse2(const int16_t *coef, const int16_t *q, uint8_t *dst, uint32_t stride);
void FusedRowSse2(const Decoder &d, uint32_t y, uint8_t *dst, int up);
void FusedRowSsse3(const Decoder &d, uint32_t y, uint8_t *dst, int up);
void GreyRowSse2(const Decoder &d, uint32_t y, uint8_t *dst, int up);
void GreyRowSsse3(const Decoder &d, uint32_t y, uint8_t *dst, int up);
void GreyRowAvx2(const Decoder &d, uint32_t y, uint8_t *dst, int up);
extern const IdctKernel kIdctAvx2[SH_COUNT];
void FusedRowAvx2(const Decoder &d, uint32_t y, uint8_t *dst, int up);
// cpu.cpp: the best kernels the processor has, at most `limit`; null for scalar code only.
// The processor is asked once. The AVX2 kernels need the extended state saved beside the
// floating-point state: on the target only where the system has the routines for it.
const Kernels *ChooseKernels(KernelLevel limit);
// Looks the extended-state routines up (the target, at PASSIVE_LEVEL, when the image loads).
void FindExtendedStateSave();
// Around a decode on the AVX2 kernels, inside the floating-point save: false when the state
// could not be saved (the decode then stays with the SSE kernels).
bool SaveExtendedState(XSTATE_SAVE *save);
void RestoreExtendedState(XSTATE_SAVE *save);

// color.cpp: output row y (of the decoded picture) as B,G,R bytes at dst.
void ConvertRow(Decoder &d, uint32_t y, uint8_t *dst);

// output.cpp
void SetupOutput(Decoder &d);
void EmitRows(Decoder &d, uint32_t y0, uint32_t y1); // rows [y0, y1) of the decoded picture
void FillGrey(uint8_t *out, uint32_t outLen, uint32_t w, uint32_t h);

// True when the two bytes before p are the marker 0xFF code (not the end of the data, which
// NextMarker reads as M_EOI).
VJ_INLINE bool MarkerBefore(const Decoder &d, const uint8_t *p, int code) {
    return p - d.data >= 2 && p[-1] == code && p[-2] == 0xFF;
}
// The first damage of a picture is the one it reports.
VJ_INLINE void Damage(Decoder &d, Reason why) {
    if (d.damage == WHY_NONE) d.damage = why;
}

// entry.cpp: the pool decodes share beyond their slots: true when `bytes` more fit.
bool TakeSharedPool(SIZE_T bytes);
void ReturnSharedPool(SIZE_T bytes);

// entry.cpp: ConvertJpeg2RGB with its result as the decoder's own (the export turns it into
// an NTSTATUS).
Result Convert(const uint8_t *jpeg, uint32_t len, uint8_t *out, uint32_t outLen, LONG width, LONG height);

// decode.cpp
// The header mode: every check a decode makes before its workspace (d.ow 0: an output of the
// picture's own size), nothing decoded, nothing allocated; the frame's fields in d as far as
// its header was read.
Result ReadHeader(Decoder &d, const uint8_t *jpeg, uint32_t len);
Result Decode(Decoder &d, Slot &slot, const uint8_t *jpeg, uint32_t len);

} // namespace vj
