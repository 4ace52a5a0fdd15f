// Restart markers between the intervals of a scan: which marker is taken as the one due,
// which are passed over and which are left for later, as a resynchronising decoder does.
#include "bitreader.h"

namespace vj {

namespace {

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

} // namespace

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

} // namespace vj
