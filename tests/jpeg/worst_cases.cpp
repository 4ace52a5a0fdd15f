#include "worst_cases.h"

#include <algorithm>

#include "jpeg_util.h"

namespace jt {

namespace {

using Bytes = std::vector<uint8_t>;

// SOI, one quantisation table of ones, the frame (components 1..n, table 0), and a restart
// interval when ri is nonzero.
Bytes Start(uint8_t sof, int w, int h, const Bytes &hv, int ri) {
    Bytes j = {0xFF, 0xD8};
    Bytes dqt(65, 1);
    dqt[0] = 0;
    Segment(j, 0xDB, dqt);
    Bytes f = {8, (uint8_t)(h >> 8), (uint8_t)h, (uint8_t)(w >> 8), (uint8_t)w, (uint8_t)hv.size()};
    for (size_t i = 0; i < hv.size(); i++) f.insert(f.end(), {(uint8_t)(i + 1), hv[i], 0});
    Segment(j, sof, f);
    if (ri) Segment(j, 0xDD, {(uint8_t)(ri >> 8), (uint8_t)ri});
    return j;
}

// A table of one code "0" for the symbol.
void OneCode(Bytes &j, uint8_t tcth, uint8_t symbol) {
    Bytes body = {tcth, 1};
    body.resize(17, 0);
    body.push_back(symbol);
    Segment(j, 0xC4, body);
}

void Sos(Bytes &j, int ncomp, int ss, int se, int ahal) {
    Bytes s = {(uint8_t)ncomp};
    for (int i = 0; i < ncomp; i++) s.insert(s.end(), {(uint8_t)(i + 1), 0x00});
    s.insert(s.end(), {(uint8_t)ss, (uint8_t)se, (uint8_t)ahal});
    Segment(j, 0xDA, s);
}

void Append(Bytes &j, const Bytes &d) { j.insert(j.end(), d.begin(), d.end()); }

uint32_t Blocks(int side) { return (uint32_t)((side + 7) / 8) * (uint32_t)((side + 7) / 8); }

} // namespace

Bytes RestartFlood(int side, const Bytes &hv, int dataBytes, uint8_t fill, size_t limit) {
    int hmax = 1, vmax = 1;
    for (uint8_t f : hv) {
        hmax = std::max(hmax, f >> 4);
        vmax = std::max(vmax, f & 15);
    }
    const int ncomp = (int)hv.size();
    const long mcus = (long)((side + 8 * hmax - 1) / (8 * hmax)) * ((side + 8 * vmax - 1) / (8 * vmax));
    Bytes j = Start(0xC0, side, side, hv, 1);
    Sos(j, ncomp, 0, 63, 0);
    for (long m = 0; m < mcus && j.size() + (size_t)dataBytes + 4 <= limit; m++) {
        if (m) j.insert(j.end(), {0xFF, (uint8_t)(0xD0 + (m - 1) % 8)});
        j.insert(j.end(), (size_t)dataBytes, fill);
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

Bytes DhtFlood(size_t limit) {
    Bytes j = Start(0xC0, 16, 16, {0x11}, 0);
    OneCode(j, 0x00, 0);
    for (int i = 0; j.size() + 64 < limit; i++) OneCode(j, 0x10, i % 2 ? 0x00 : 0x01);
    OneCode(j, 0x10, 0x00);
    Sos(j, 1, 0, 63, 0);
    BitWriter b;
    for (int k = 0; k < 4; k++) b.Put(0, 2); // DC size 0, end of block
    Append(j, b.Done());
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

Bytes EmptyIntervalsProgressive(int side, size_t limit) {
    Bytes j = Start(0xC2, side, side, {0x11}, 1);
    OneCode(j, 0x00, 0);
    OneCode(j, 0x10, 0x00);
    const uint32_t blocks = Blocks(side);
    for (int scan = 0; j.size() + 2 * (size_t)blocks + 16 <= limit; scan++) {
        Sos(j, 1, scan ? 1 : 0, scan ? 63 : 0, 0);
        for (uint32_t b = 1; b < blocks; b++) j.insert(j.end(), {0xFF, (uint8_t)(0xD0 + (b - 1) % 8)});
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

Bytes AcFlood(int side, size_t limit) {
    Bytes j = Start(0xC2, side, side, {0x11}, 0);
    OneCode(j, 0x00, 0);
    OneCode(j, 0x10, 0x0A);
    const uint32_t blocks = Blocks(side);
    Sos(j, 1, 0, 0, 0);
    BitWriter dc;
    for (uint32_t b = 0; b < blocks; b++) dc.Put(0, 1);
    Append(j, dc.Done());
    while (j.size() + 64 < limit) {
        BitWriter ac;
        for (uint32_t b = 0; b < blocks && j.size() + ac.out.size() + 64 < limit; b++)
            for (int k = 1; k <= 63; k++) ac.Put(0x200, 11); // code "0", then 512
        Sos(j, 1, 1, 63, 0);
        Append(j, ac.Done());
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

Bytes RefineWalk(int side, size_t limit) {
    Bytes j = Start(0xC2, side, side, {0x11}, 0);
    OneCode(j, 0x00, 0);
    Segment(j, 0xC4, {0x10, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0xE1}); // "0", "10"
    OneCode(j, 0x11, 0xE0);                                                               // a run of 2^14 bands
    const uint32_t blocks = Blocks(side);
    Sos(j, 1, 0, 0, 0);
    BitWriter dc;
    for (uint32_t b = 0; b < blocks; b++) dc.Put(0, 1);
    Append(j, dc.Done());
    Sos(j, 1, 1, 63, 0x01);
    BitWriter first; // three runs of 16 zeros, then 14 more and a coefficient at 63
    for (uint32_t b = 0; b < blocks; b++) first.Put(0x5, 6);
    Append(j, first.Done());
    while (j.size() + blocks / 8 + 64 < limit) {
        Bytes s = {1, 1, 0x01, 1, 63, 0x10};
        Segment(j, 0xDA, s);
        BitWriter r;
        r.Put(0, 1 + 14); // one end-of-band run over every block
        for (uint32_t b = 0; b < blocks; b++) r.Put(b & 1, 1);
        Append(j, r.Done());
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

Bytes FlatBlocks(int side, const Bytes &hv) {
    Bytes j = Start(0xC0, side, side, hv, 0);
    OneCode(j, 0x00, 0);
    OneCode(j, 0x10, 0x00);
    Sos(j, (int)hv.size(), 0, 63, 0);
    int hmax = 1, vmax = 1;
    uint32_t perMcu = 0;
    for (uint8_t f : hv) {
        hmax = std::max(hmax, f >> 4);
        vmax = std::max(vmax, f & 15);
        perMcu += (uint32_t)(f >> 4) * (f & 15);
    }
    const uint64_t mcus = (uint64_t)((side + 8 * hmax - 1) / (8 * hmax)) * ((side + 8 * vmax - 1) / (8 * vmax));
    BitWriter b;
    for (uint64_t k = 0; k < mcus * perMcu; k++) b.Put(0, 2);
    Append(j, b.Done());
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

std::vector<WorstCase> WorstCases() {
    const Bytes s420 = {0x22, 0x11, 0x11}, s444 = {0x11, 0x11, 0x11}, s10 = {0x42, 0x11, 0x11};
    return {
        {"restarts-48-blocks", RestartFlood(4096, {0x44, 0x44, 0x44}, 0, 0, kStreamLimit320)},
        {"restarts-10-blocks", RestartFlood(4096, s10, 0, 0, kStreamLimit320)},
        {"restarts-10-blocks-1-byte", RestartFlood(4096, s10, 1, 0x00, kStreamLimit320)},
        {"restarts-grey-128k", RestartFlood(4096, {0x11}, 0, 0, kStreamLimit320)},
        {"restarts-grey-1-byte-128k", RestartFlood(4096, {0x11}, 1, 0x00, kStreamLimit320)},
        {"restarts-grey-1-byte-4m", RestartFlood(4096, {0x11}, 1, 0x00, kFourMiB)},
        {"restarts-444-1-byte-4m", RestartFlood(4096, s444, 1, 0x00, kFourMiB)},
        {"dht-flood-128k", DhtFlood(kStreamLimit320)},
        {"dht-flood-4m", DhtFlood(kFourMiB)},
        {"progressive-empty-intervals-2048", EmptyIntervalsProgressive(2048, 786u << 10)},
        {"progressive-empty-intervals-720-4m", EmptyIntervalsProgressive(720, kFourMiB)},
        {"ac-flood-2048", AcFlood(2048, kFourMiB)},
        {"ac-flood-720", AcFlood(720, kFourMiB)},
        {"ac-flood-720-128k", AcFlood(720, kStreamLimit320)},
        {"refine-walk-720-128k", RefineWalk(720, kStreamLimit320)},
        {"refine-walk-720-4m", RefineWalk(720, kFourMiB)},
        {"flat-4096-420", FlatBlocks(4096, s420)},
        {"flat-4096-444", FlatBlocks(4096, s444)},
    };
}

} // namespace jt
