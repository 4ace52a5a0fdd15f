// Resynchronisation at restart markers: a marker lost, two lost, repeated, repeated from two
// intervals back, garbled or out of turn. Each picture's pixels are pinned by a hash of our
// decode; where libjpeg-turbo resynchronises the same way its decode must match it exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "decoder_fixture.h"
#include "jpeg_util.h"
#include "sim/kernel.h"

namespace {

constexpr long kOk = STATUS_SUCCESS, kDamaged = STATUS_DATA_ERROR;
constexpr int kW = 160, kH = 120; // 4:2:2, one MCU row (10 MCUs) per restart interval

uint64_t Fnv1a(const std::vector<uint8_t> &bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

class Restart : public DecoderTest {};

// Offsets of the restart markers in the entropy data.
std::vector<size_t> RestartMarkers(const std::vector<uint8_t> &j) {
    std::vector<size_t> at;
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA) i += 2 + (((size_t)j[i + 2] << 8) | j[i + 3]);
    for (; i + 1 < j.size(); i++)
        if (j[i] == 0xFF && j[i + 1] >= 0xD0 && j[i + 1] <= 0xD7) at.push_back(i);
    return at;
}

std::vector<uint8_t> Edit(const std::vector<uint8_t> &j, size_t at, size_t drop, const std::vector<uint8_t> &add) {
    std::vector<uint8_t> out = j;
    out.erase(out.begin() + at, out.begin() + at + drop);
    out.insert(out.begin() + at, add.begin(), add.end());
    return out;
}

TEST_F(Restart, DamagedMarkersResynchroniseToPinnedPixels) {
    std::vector<uint8_t> clean = jt::WithRestarts(jt::Encode(jt::Scene(kW, kH, 7), jt::S422, 85), 10);
    if (clean.empty()) GTEST_SKIP() << "jpegtran not available";
    const std::vector<size_t> rst = RestartMarkers(clean);
    ASSERT_EQ(rst.size(), 14u);
    std::vector<uint8_t> good;
    ASSERT_EQ(jt::Decode(clean, kW, kH, &good), kOk);
    const uint8_t code3 = clean[rst[3] + 1];
    auto marker = [](int code) { return std::vector<uint8_t>{0xFF, (uint8_t)(0xD0 + (code & 7))}; };
    struct Case {
        const char *name;
        std::function<std::vector<uint8_t>()> make;
        uint64_t hash;
        bool likeClean; // every pixel as the undamaged picture's
        // Rows of an interval that starts at a marker: it has no data and is filled grey, where
        // libjpeg-turbo decodes its first MCU from zero bits. Every other row is libjpeg-turbo's.
        int greyFrom = 0, greyTo = 0;
    } cases[] = {
        {.name = "marker lost: the interval after it decodes from no data",
         .make = [&] { return Edit(clean, rst[3], 2, {}); },
         .hash = 0x611ce3d35b25a10dull,
         .likeClean = false},
        {.name = "two markers in a row lost: two intervals decode from no data",
         .make = [&] { return Edit(Edit(clean, rst[4], 2, {}), rst[3], 2, {}); },
         .hash = 0x0db05172cec04944ull,
         .likeClean = false},
        {.name = "marker repeated: the interval after the copy is grey",
         .make = [&] { return Edit(clean, rst[3] + 2, 0, marker(code3)); },
         .hash = 0xd26ec4b0a6f0ee39ull,
         .likeClean = false,
         .greyFrom = 32,
         .greyTo = 40},
        {.name = "marker from two intervals back repeated",
         .make = [&] { return Edit(clean, rst[4] + 2, 0, marker(code3)); },
         .hash = 0x4bc18172322f95f2ull,
         .likeClean = false,
         .greyFrom = 40,
         .greyTo = 48},
        {.name = "0xFF and a byte that is no marker before a restart marker: skipped",
         .make =
             [&] {
                 return Edit(clean, rst[3], 0, {0xFF, 0x31});
             },
         .hash = 0xdef27c7a674435cbull,
         .likeClean = true},
        {.name = "marker four out of turn: read as the expected one",
         .make = [&] { return Edit(clean, rst[3] + 1, 1, {(uint8_t)(0xD0 + (code3 + 4) % 8)}); },
         .hash = 0xdef27c7a674435cbull,
         .likeClean = true},
        {.name = "interval and its marker lost",
         .make = [&] { return Edit(clean, rst[2], rst[3] - rst[2], {}); },
         .hash = 0x6ded5dcf19ea29deull,
         .likeClean = false},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> jpeg = c.make();
        std::vector<uint8_t> dib;
        EXPECT_EQ(jt::Decode(jpeg, kW, kH, &dib), kDamaged) << c.name;
        EXPECT_EQ(Fnv1a(dib), c.hash) << c.name;
        EXPECT_EQ(dib == good, c.likeClean) << c.name;
        jt::Rgb ref;
        ASSERT_TRUE(jt::Reference(jpeg, &ref, true)) << c.name;
        const jt::Rgb ours = jt::DibToRgb(dib, kW, kH);
        const size_t row = (size_t)kW * 3;
        for (int y = 0; y < kH; y++) {
            const uint8_t *p = &ours.px[y * row];
            if (y >= c.greyFrom && y < c.greyTo)
                EXPECT_EQ(std::count(p, p + row, 128), (long)row) << c.name << ": row " << y;
            else
                EXPECT_EQ(0, memcmp(p, &ref.px[y * row], row)) << c.name << ": row " << y;
        }
    }
}

// A progressive picture of 2 x 2 grey blocks whose AC scan restarts at every block: the first
// interval's end-of-band run claims seven blocks, yet a restart ends any run, so the next
// three intervals' coefficients all show.
std::vector<uint8_t> EobRunPastARestart() {
    std::vector<uint8_t> j = {0xFF, 0xD8};
    std::vector<uint8_t> dqt(65, 1);
    dqt[0] = 0;
    jt::Segment(j, 0xDB, dqt);
    jt::Segment(j, 0xC2, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    // DC: size 0 only, code "0". AC: "00" end of band, "01" size 6, "10" a run of 4..7 bands.
    std::vector<uint8_t> dht = {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0x00, 0x10,
                                0,    3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x06, 0x20};
    jt::Segment(j, 0xC4, dht);
    jt::Segment(j, 0xDA, {1, 1, 0x00, 0, 0, 0});
    jt::BitWriter dc;
    dc.Put(0, 4);
    const std::vector<uint8_t> dcBits = dc.Done();
    j.insert(j.end(), dcBits.begin(), dcBits.end());
    jt::Segment(j, 0xDD, {0, 1});
    jt::Segment(j, 0xDA, {1, 1, 0x00, 1, 63, 0x02});
    for (int block = 0; block < 4; block++) {
        jt::BitWriter ac;
        if (block == 0) {
            ac.Put(2, 2); // a run of 4 + 3 bands
            ac.Put(3, 2);
        } else {
            ac.Put(1, 2); // coefficient 1: 40 + 6 * block, then the end of the band
            ac.Put((uint32_t)(40 + 6 * block), 6);
            ac.Put(0, 2);
        }
        const std::vector<uint8_t> bits = ac.Done();
        j.insert(j.end(), bits.begin(), bits.end());
        if (block < 3) j.insert(j.end(), {0xFF, (uint8_t)(0xD0 + block)});
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

TEST_F(Restart, EndOfBandRunEndsAtARestartMarker) {
    const std::vector<uint8_t> jpeg = EobRunPastARestart();
    std::vector<uint8_t> dib;
    ASSERT_EQ(jt::Decode(jpeg, 16, 16, &dib), kOk);
    EXPECT_EQ(Fnv1a(dib), 0x76eb434f5a14eb85ull);
    jt::Rgb ref;
    ASSERT_TRUE(jt::Reference(jpeg, &ref));
    const jt::Rgb ours = jt::DibToRgb(dib, 16, 16);
    EXPECT_EQ(ours.px, ref.px);
    EXPECT_NE(ours.px[(15 * 16 + 15) * 3], 128) << "the last block lost its coefficient";
}

// Intervals cut short: the MCU in which an interval's data ran out decodes on from zero bits,
// as libjpeg-turbo's does, for the first four such intervals of a picture; later ones end
// that MCU with grey blocks, so damage costs bounded work.
TEST_F(Restart, IntervalsCutShortDecodeOnFromZeroBitsFourTimes) {
    std::vector<uint8_t> jpeg = jt::WithRestarts(jt::Encode(jt::Scene(kW, kH, 7), jt::S422, 85), 10);
    if (jpeg.empty()) GTEST_SKIP() << "jpegtran not available";
    const std::vector<size_t> rst = RestartMarkers(jpeg);
    ASSERT_EQ(rst.size(), 14u);
    for (int i = 8; i >= 1; i--) jpeg = Edit(jpeg, rst[i] - 45, 45, {}); // intervals 1..8 end early
    std::vector<uint8_t> dib;
    EXPECT_EQ(jt::Decode(jpeg, kW, kH, &dib), kDamaged);
    jt::Rgb ref;
    ASSERT_TRUE(jt::Reference(jpeg, &ref, true));
    const jt::Rgb ours = jt::DibToRgb(dib, kW, kH);
    std::vector<int> differ; // the intervals (MCU rows of 8 pixel rows) unlike the reference's
    for (int row = 0; row < kH / 8; row++)
        if (memcmp(&ours.px[row * 8 * kW * 3], &ref.px[row * 8 * kW * 3], 8 * kW * 3) != 0) differ.push_back(row);
    EXPECT_EQ(differ, (std::vector<int>{5, 6, 7, 8}));
    EXPECT_EQ(Fnv1a(dib), 0x8a6f1bb057498cf1ull);
}

} // namespace
