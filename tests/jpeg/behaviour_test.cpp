// What the capture path relies on: the DIB layout, never writing past the buffer, filling
// the whole area whatever the data, damaged and refused pictures, lifetime and concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "header_agrees.h"
#include "jpeg_util.h"
#include "sim/kernel.h"
#include "sim/simulation.h"
#include <turbojpeg.h>

namespace {

// Runs the JPEG converter inside a simulated kernel and checks its status codes, the pixels it
// writes and the pool memory it holds. Each test usually encodes a synthetic scene, alters the
// bytes if it needs damage, converts them to a padded BGR DIB and compares the result with the
// TurboJPEG reference or with an earlier decode of the same picture. Tests bring the decoder up
// with JpegStartup and give it back with JpegShutdown, and the fixture then checks that no decoder
// memory outlives the test. Tests that need cjpeg or jpegtran mostly skip themselves when the tool
// yields nothing.
constexpr long kOk = STATUS_SUCCESS, kDamaged = STATUS_DATA_ERROR, kRefused = STATUS_NOT_SUPPORTED,
               kBadArg = STATUS_INVALID_PARAMETER;

// googletest builds a new fixture for each test, so pool counters, recorded problems and live
// blocks are not shared between tests.
class Jpeg : public ::testing::Test {
protected:
    void TearDown() override {
        // Unload comes before the block count, so whatever it still releases is not reported as a
        // leak.
        EXPECT_EQ(VoxaJpegUnload(), 0u);
        EXPECT_EQ(simulation.kernel().LiveBlocksWithTag(vj::kPoolTag), 0u) << "decoder leaked";
        // Every problem the simulated kernel recorded becomes a failure of its own, so a test can
        // fail here although its own expectations all held.
        for (const std::string &p : simulation.kernel().Problems()) ADD_FAILURE() << p;
    }
    sim::Simulation simulation;
    // A running total, so only the difference between two readings says anything: equal readings
    // before and after a call mean that the call allocated nothing.
    static size_t Allocations() { return sim::Kernel::Current().Pool().totalAllocations; }
};

std::vector<uint8_t> Camera(int w = 320, int h = 240, jt::Sub sub = jt::S422, int q = 75) {
    return jt::Encode(jt::Scene(w, h), sub, q);
}

// Grey means 128 in every colour byte and 0 in the row padding. At width 149 a row has 447 bytes
// of 128 and then one padding byte of 0; at width 64 the 192 colour bytes need no padding.
bool AllGrey(const std::vector<uint8_t> &dib, int w, int h) {
    for (int y = 0; y < h; y++)
        for (uint32_t x = 0; x < jt::Stride(w); x++)
            if (dib[y * jt::Stride(w) + x] != (x < (uint32_t)w * 3 ? 128 : 0)) return false;
    return true;
}

TEST_F(Jpeg, DibLayoutIsBottomUpBgrWithZeroPadding) {
    JpegStartup();
    // The width is chosen so that padding exists: 227 * 3 = 681, and the next multiple of four is
    // 684. A width divisible by four would leave the padding check with nothing to look at.
    const int w = 227, h = 149; // 681 bytes of pixels, 3 bytes of padding per row
    std::vector<uint8_t> jpeg = Camera(w, h, jt::S420), dib;
    jt::Rgb ref;
    ASSERT_TRUE(jt::Reference(jpeg, &ref));
    ASSERT_EQ(jt::Decode(jpeg, w, h, &dib), kOk);
    for (int y = 0; y < h; y++) {
        const uint8_t *row = &dib[(size_t)y * jt::Stride(w)];
        // The reference is top-down RGB without padding, so its row offset uses w * 3 where the
        // DIB uses the stride. The first pixel of each row is enough to show a wrong row order or
        // swapped colour channels.
        const uint8_t *top = &ref.px[(size_t)(h - 1 - y) * w * 3]; // DIB row 0 = bottom
        EXPECT_EQ(row[0], top[2]);
        EXPECT_EQ(row[1], top[1]);
        EXPECT_EQ(row[2], top[0]);
        // The three bytes are ORed together, so a single nonzero padding byte fails the row.
        EXPECT_EQ(row[681] | row[682] | row[683], 0) << "padding of row " << y;
    }
    // a negative height asks for the same rows top-down
    std::vector<uint8_t> down(dib.size());
    // The buffer has the same size for both orientations; only the row order may differ. Whole
    // strides are compared below, so the padding has to match too.
    ASSERT_EQ(ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), down.data(), (ULONG)down.size(), w, -h), kOk);
    for (int y = 0; y < h; y++)
        ASSERT_EQ(0,
                  memcmp(&down[(size_t)y * jt::Stride(w)], &dib[(size_t)(h - 1 - y) * jt::Stride(w)], jt::Stride(w)));
    JpegShutdown();
}

TEST_F(Jpeg, ShortOutputBufferIsFilledUpToItsEndOnly) {
    JpegStartup();
    const int w = 161, h = 97;
    std::vector<uint8_t> jpeg = Camera(w, h, jt::S420), full;
    ASSERT_EQ(jt::Decode(jpeg, w, h, &full), kOk);
    // The lengths stop at awkward places. A row is 484 bytes (483 of colour, one of padding) and
    // the picture 46948: 100 ends one byte into the 34th pixel, 23481 ends inside row 48, and
    // 46947 leaves out only the last padding byte.
    for (size_t len : {(size_t)1, (size_t)100, full.size() / 2 + 7, full.size() - 1}) {
        // The real allocation is 64 bytes longer than the full picture while the call is told only
        // len, so a write past len lands on a 0xEE byte and is found by the loop below.
        std::vector<uint8_t> buf(full.size() + 64, 0xEE);
        long st = ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), buf.data(), (ULONG)len, w, h);
        EXPECT_EQ(st, kOk);
        EXPECT_EQ(0, memcmp(buf.data(), full.data(), len)) << len;
        for (size_t i = len; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << "wrote at " << i;
    }
    JpegShutdown();
}

// The reference decoder scaled by 1/2, 1/4, 1/8 (its DCT-domain scaling).
bool ReferenceScaled(const std::vector<uint8_t> &jpeg, int w, int h, jt::Rgb *out) {
    // TurboJPEG picks the scaling factor from the requested size, so w and h must be exactly what
    // one of its factors yields; otherwise it makes a smaller picture and part of the output keeps
    // its zeros. A pitch of 0 means tightly packed rows, which is how jt::Rgb is indexed here.
    tjhandle t = tjInitDecompress();
    out->w = w;
    out->h = h;
    out->px.assign((size_t)w * h * 3, 0);
    bool ok = tjDecompress2(t, jpeg.data(), jpeg.size(), out->px.data(), w, 0, h, TJPF_RGB, 0) == 0;
    tjDestroy(t);
    return ok;
}

TEST_F(Jpeg, SizeMismatchScalesToFillTheRequestedArea) {
    JpegStartup();
    std::vector<uint8_t> jpeg = Camera(320, 240, jt::S420, 90);
    jt::Rgb ref;
    ASSERT_TRUE(jt::Reference(jpeg, &ref));
    struct {
        int w, h;
        // Selects the comparison: true for exact halves, quarters and eighths of 320x240, false
        // where pixels are picked from the full decode. The false cases cover enlarging (640x480),
        // a changed aspect ratio (176x144), and shrinking one side while stretching the other
        // (37x300).
        bool dct;
    } sizes[] = {{.w = 160, .h = 120, .dct = true},  {.w = 80, .h = 60, .dct = true},
                 {.w = 40, .h = 30, .dct = true},    {.w = 640, .h = 480, .dct = false},
                 {.w = 176, .h = 144, .dct = false}, {.w = 37, .h = 300, .dct = false}};
    for (auto s : sizes) {
        // The same picture is decoded over two different backgrounds. A byte the converter skips
        // keeps 0x00 in one buffer and 0xFF in the other, so the comparison exposes it without
        // knowing the right pixel value.
        std::vector<uint8_t> a(jt::Stride(s.w) * s.h, 0x00), b(a.size(), 0xFF);
        ASSERT_EQ(ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), a.data(), (ULONG)a.size(), s.w, s.h), kOk);
        ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), b.data(), (ULONG)b.size(), s.w, s.h);
        EXPECT_EQ(a, b) << "bytes left unwritten at " << s.w << "x" << s.h;
        jt::Rgb got = jt::DibToRgb(a, s.w, s.h);
        if (s.dct) {
            // decoded at 1/2, 1/4, 1/8 in the DCT domain: close to the reference's own
            // scaled decode (its reduced transforms differ from ours in the last bits)
            jt::Rgb scaled;
            ASSERT_TRUE(ReferenceScaled(jpeg, s.w, s.h, &scaled));
            jt::Diff d = jt::Compare(got, scaled);
            double sum = 0;
            // The mean is what gets limited, because single samples may differ more where the two
            // reduced transforms round differently.
            for (size_t i = 0; i < got.px.size(); i++) sum += std::abs(got.px[i] - scaled.px[i]);
            printf("  %dx%d (DCT-domain) vs reference scaled decode: exact %.2f%%, max diff %d, "
                   "mean %.3f\n",
                   s.w, s.h, 100 * d.exactShare, d.maxDiff, sum / got.px.size());
            EXPECT_LT(sum / got.px.size(), 2.0);
            continue;
        }
        // otherwise: the full decode resampled to the nearest pixel
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++) {
                // Maps the centre of an output pixel to the source pixel containing it, in
                // integers. At width 176, x = 0 gives 320 / 352 = 0, x = 1 gives 960 / 352 = 2,
                // and x = 175 gives 112320 / 352 = 319, so the last column stays inside the
                // source.
                int sx = (2 * x + 1) * 320 / (2 * s.w), sy = (2 * y + 1) * 240 / (2 * s.h);
                ASSERT_EQ(0, memcmp(&got.px[((size_t)y * s.w + x) * 3], &ref.px[((size_t)sy * 320 + sx) * 3], 3))
                    << s.w << "x" << s.h << " at " << x << "," << y;
            }
    }
    JpegShutdown();
}

// Chroma taller than a reduced luma block still takes the vertical filter, holding an output
// row back per iMCU row as at full size: every row stays close to the reference's own scaled
// decode.
TEST_F(Jpeg, ScaledDecodesWithVerticalChromaFilterKeepEveryRow) {
    JpegStartup();
    struct {
        const char *layout;
        int w, h, side; // side: output size is the picture's * side / 8
    } cases[] = {{.layout = "1x2,1x1,1x1", .w = 161, .h = 97, .side = 4},
                 {.layout = "1x2,1x1,1x1", .w = 161, .h = 97, .side = 2},
                 {.layout = "2x4,1x1,1x1", .w = 101, .h = 67, .side = 4},
                 {.layout = "2x4,1x1,1x1", .w = 101, .h = 67, .side = 2}};
    for (auto c : cases) {
        std::vector<uint8_t> jpeg = jt::EncodeSampled(jt::Scene(c.w, c.h), c.layout, 85);
        if (jpeg.empty()) GTEST_SKIP() << "cjpeg not available (or refused " << c.layout << ")";
        // Rounds up, since a partly covered last pixel still counts: 161 * 4 / 8 = 80.5 becomes 81
        // and 97 * 2 / 8 = 24.25 becomes 25. Rounding down would ask for a size that is not the
        // exact scaled one and would compare different pictures.
        int w = (c.w * c.side + 7) / 8, h = (c.h * c.side + 7) / 8;
        std::vector<uint8_t> dib(jt::Stride(w) * h);
        ASSERT_EQ(ConvertJpeg2RGB(jpeg.data(), (ULONG)jpeg.size(), dib.data(), (ULONG)dib.size(), w, h), kOk);
        jt::Rgb got = jt::DibToRgb(dib, w, h), ref;
        ASSERT_TRUE(ReferenceScaled(jpeg, w, h, &ref));
        // Tracks the worst row instead of the picture's mean. One lost row that is off by 30
        // levels in a picture of 49 rows would move the overall mean by only about 0.6 and go
        // unnoticed.
        double worst = 0;
        for (int y = 0; y < h; y++) {
            double sum = 0;
            for (int i = 0; i < w * 3; i++)
                sum += std::abs(got.px[(size_t)y * w * 3 + i] - ref.px[(size_t)y * w * 3 + i]);
            worst = std::max(worst, sum / (w * 3));
        }
        jt::Diff d = jt::Compare(got, ref);
        printf("  %s %dx%d at %d/8: exact %.2f%%, max diff %d, worst row mean %.3f\n", c.layout, c.w, c.h, c.side,
               100 * d.exactShare, d.maxDiff, worst);
        // the reduced transforms differ from the reference's by a few levels per row at most;
        // a row of wrong samples differs by tens
        EXPECT_LT(worst, 6.0) << c.layout << " at " << c.side << "/8";
    }
    JpegShutdown();
}

TEST_F(Jpeg, TruncatedPicturesDecodeAsFarAsTheDataGoes) {
    JpegStartup();
    for (const std::vector<uint8_t> &whole : {Camera(320, 240, jt::S422), Camera(227, 149, jt::S420),
                                              jt::Encode(jt::Scene(160, 120), jt::S420, 80, true)}) {
        // The percentages are of the whole file, headers included, so a small one leaves little or
        // no scan data. Damage is expected at every cut, even when a single percent is missing.
        for (int pct : {5, 30, 50, 77, 99}) {
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() * pct / 100);
            jt::Rgb ref;
            // The intact picture is decoded here only for its width and height, which the cut data
            // may no longer tell. The same variable is overwritten below by the reference's decode
            // of the cut data.
            ASSERT_TRUE(jt::Reference(whole, &ref));
            std::vector<uint8_t> dib;
            long st = jt::Decode(cut, ref.w, ref.h, &dib);
            EXPECT_EQ(st, kDamaged) << pct << "%";
            // With AC scans missing the reference smooths blocks (estimates low AC terms
            // from neighbouring DC values); this decoder shows the coefficients it received.
            bool progressive = jt::FindSegment(whole, 0xC2) != 0;
            // If the reference gives up on the cut data there is nothing to compare with, and only
            // the status check above counts. When it does decode, baseline pictures must match it
            // exactly, including the part past the end of the data.
            if (!progressive && jt::Reference(cut, &ref, true)) {
                jt::Diff d = jt::Compare(jt::DibToRgb(dib, ref.w, ref.h), ref);
                EXPECT_EQ(d.maxDiff, 0) << pct << "% exact " << d.exactShare;
            }
        }
    }
    JpegShutdown();
}

TEST_F(Jpeg, CorruptEntropyDataResynchronisesAtTheNextRestartMarker) {
    JpegStartup();
    // At 4:2:0 an MCU is 16x16 pixels, so 20 MCUs make one row of a 320 pixel wide picture. Each
    // restart interval is therefore one MCU row, which lets the test turn a marker index into
    // pixel rows.
    std::vector<uint8_t> clean = jt::WithRestarts(Camera(320, 240, jt::S420, 90), 20);
    if (clean.empty()) GTEST_SKIP() << "jpegtran not available";
    std::vector<uint8_t> good;
    ASSERT_EQ(jt::Decode(clean, 320, 240, &good), kOk);
    size_t sos = jt::FindSegment(clean, 0xDA);
    // find the entropy data between the 3rd and 4th restart markers (MCU row 1 of 15)
    std::vector<size_t> rst;
    // In entropy-coded data a 0xFF data byte is followed by a stuffed 0x00, so 0xFF with 0xD0 to
    // 0xD7 after it is a real restart marker. 240 / 16 = 15 MCU rows have 14 markers between them.
    for (size_t i = sos; i + 1 < clean.size(); i++)
        if (clean[i] == 0xFF && clean[i + 1] >= 0xD0 && clean[i + 1] <= 0xD7) rst.push_back(i);
    ASSERT_GE(rst.size(), 10u);
    // rst[0] opens MCU row 1, so the bytes from rst[2] to rst[3] hold MCU row 3. Changes stay 10
    // bytes clear of both markers and leave alone a 0xFF, the byte after one, and 0xA5, which the
    // XOR would turn into 0xFF.
    std::vector<uint8_t> bad = clean;
    // scrambled bits, but no new markers (those would be a different damage)
    for (size_t i = rst[2] + 10; i < rst[3] - 10; i += 3)
        if (bad[i] != 0xFF && bad[i - 1] != 0xFF && (bad[i] ^ 0x5A) != 0xFF) bad[i] ^= 0x5A;
    std::vector<uint8_t> dib;
    long st = jt::Decode(bad, 320, 240, &dib);
    EXPECT_EQ(st, kDamaged);
    // MCU row 3 (pixel rows 48..63) is damaged; row 64 takes chroma context from it; from
    // row 65 on the picture is clean again
    jt::Rgb a = jt::DibToRgb(dib, 320, 240), b = jt::DibToRgb(good, 320, 240);
    // Vertical chroma interpolation spreads the damage by one pixel row each way. Row 47 belongs
    // to chroma row 23 but blends in row 24, the first damaged one; row 64 belongs to row 32 but
    // blends in 31. Row 65 blends 32 with 33, both intact.
    EXPECT_EQ(0, memcmp(a.px.data(), b.px.data(), 47 * 320 * 3)); // row 47 looks below
    EXPECT_EQ(0, memcmp(&a.px[65 * 320 * 3], &b.px[65 * 320 * 3], (240 - 65) * 320 * 3));
    // Inside the damaged interval garbage coefficients overflow the IDCT's 32 bits, where
    // the reference's SIMD code saturates 16-bit lanes: only reported.
    jt::Rgb ref;
    if (jt::Reference(bad, &ref, true)) {
        jt::Diff d = jt::Compare(a, ref);
        printf("  corrupt interval vs reference: exact %.4f%%, max diff %d\n", 100 * d.exactShare, d.maxDiff);
    }
    JpegShutdown();
}

// All of these streams still carry every coded block, so each must report success and give the
// same bytes as the unmodified picture.
TEST_F(Jpeg, StreamOddities) {
    JpegStartup();
    std::vector<uint8_t> base = Camera(320, 240, jt::S422), want;
    ASSERT_EQ(jt::Decode(base, 320, 240, &want), kOk);
    size_t dqt = jt::FindSegment(base, 0xDB);
    ASSERT_GT(dqt, 0u);
    // Works on a fresh copy of the base picture, so each case has one oddity only. Inserting at a
    // segment's offset puts the bytes directly before its 0xFF.
    auto insert = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> j = base;
        j.insert(j.begin() + at, bytes.begin(), bytes.end());
        return j;
    };
    // Segment lengths include their own two bytes: 16 for the APP0 and 5 for the comment with
    // three letters. The garbage after EOI contains a second EOI, so decoding must end at the
    // first. Leaving EOI out is no damage, because the scan is already complete.
    struct {
        const char *name;
        std::vector<uint8_t> jpeg;
    } cases[] = {
        {"AVI1 APP0 and COM", insert(dqt, {0xFF, 0xE0, 0, 16, 'A', 'V',  'I',  '1', 0, 0,   0,   0,  0,
                                           0,    0,    0, 0,  0,   0xFF, 0xFE, 0,   5, 'h', 'i', '!'})},
        {"garbage after EOI", insert(base.size(), {0x12, 0xFF, 0xD9, 0xFF, 0xFF, 0x00, 0x34})},
        {"fill bytes before a marker", insert(dqt, {0xFF, 0xFF, 0xFF})},
        {"stray bytes before a table", insert(dqt, {0x12, 0x34, 0x56})},
        {"stray bytes before EOI", insert(base.size() - 2, {0x12, 0x34, 0x00, 0x56})},
        {"no EOI after the scan", std::vector<uint8_t>(base.begin(), base.end() - 2)},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> dib;
        EXPECT_EQ(jt::Decode(c.jpeg, 320, 240, &dib), kOk) << c.name;
        EXPECT_EQ(dib, want) << c.name;
    }
    JpegShutdown();
}

// A whole picture with a few stray bytes in front of a marker (what some webcams send) is a
// good picture; more of them, or a restart interval or marker that went missing, is damage.
TEST_F(Jpeg, RestartMarkersTellStrayBytesFromLostData) {
    JpegStartup();
    // At 4:2:2 an MCU is 16x8 pixels, so an interval of 20 is again one MCU row: 30 intervals with
    // 29 markers between them.
    std::vector<uint8_t> clean = jt::WithRestarts(Camera(320, 240, jt::S422, 85), 20);
    if (clean.empty()) GTEST_SKIP() << "jpegtran not available";
    std::vector<uint8_t> good;
    ASSERT_EQ(jt::Decode(clean, 320, 240, &good), kOk);
    std::vector<size_t> rst;
    for (size_t i = jt::FindSegment(clean, 0xDA); i + 1 < clean.size(); i++)
        if (clean[i] == 0xFF && clean[i + 1] >= 0xD0 && clean[i + 1] <= 0xD7) rst.push_back(i);
    ASSERT_GE(rst.size(), 6u);
    // Removes drop bytes at the offset and then inserts the new ones there. With drop 0 it only
    // inserts, and with an empty list it only deletes.
    auto edit = [&](size_t at, size_t drop, std::vector<uint8_t> add) {
        std::vector<uint8_t> j = clean;
        j.erase(j.begin() + at, j.begin() + at + drop);
        j.insert(j.begin() + at, add.begin(), add.end());
        return j;
    };
    // Up to 16 stray bytes before a marker are tolerated and 17 are damage, hence the cases on
    // both sides. The last of 29 markers has number 28 % 8 = 4, so the extra 0xD5 is next in turn
    // and is still damage, as no interval is left. The table claims 67 bytes but only a few
    // follow. The out-of-turn case adds 4 modulo 8, turning 0xD3 into 0xD7.
    struct {
        const char *name;
        std::vector<uint8_t> jpeg;
        long status;
    } cases[] = {
        {"6 stray bytes before a restart marker", edit(rst[3], 0, {1, 2, 3, 4, 5, 6}), kOk},
        {"16 stray bytes before a restart marker", edit(rst[3], 0, std::vector<uint8_t>(16, 0x21)), kOk},
        {"17 stray bytes before a restart marker: a garbled interval", edit(rst[3], 0, std::vector<uint8_t>(17, 0x21)),
         kDamaged},
        {"17 stray bytes before EOI", edit(clean.size() - 2, 0, std::vector<uint8_t>(17, 0x21)), kDamaged},
        {"17 stray bytes before a table", edit(jt::FindSegment(clean, 0xDB), 0, std::vector<uint8_t>(17, 0x21)),
         kDamaged},
        {"scan ended by 0xFF and a byte that is no marker", edit(clean.size() - 2, 0, {0xFF, 0x31}), kDamaged},
        {"restart marker after the last interval", edit(clean.size() - 2, 0, {0xFF, 0xD5}), kDamaged},
        {"scan ended at a reserved marker", edit(clean.size() - 2, 0, {0xFF, 0xF3}), kDamaged},
        {"comment between the scan and EOI", edit(clean.size() - 2, 0, {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'}), kOk},
        {"a table that cannot be read after the scan", edit(clean.size() - 2, 0, {0xFF, 0xDB, 0x00, 0x43, 0x06}),
         kDamaged},
        {"restart marker lost", edit(rst[3], 2, {}), kDamaged},
        {"restart interval cut short", edit(rst[3] - 40, 40, {}), kDamaged},
        {"restart interval lost", edit(rst[2], rst[3] - rst[2], {}), kDamaged},
        {"restart markers out of turn", edit(rst[3] + 1, 1, {(uint8_t)(0xD0 + (clean[rst[3] + 1] + 4) % 8)}), kDamaged},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> dib;
        EXPECT_EQ(jt::Decode(c.jpeg, 320, 240, &dib), c.status) << c.name;
        // A damaged stream is checked for its status only; which pixels it shows depends on where
        // the data broke. Streams reported as good must match both the clean decode and the
        // reference.
        if (c.status != kOk) continue;
        EXPECT_EQ(dib, good) << c.name;
        jt::Rgb ref;
        if (jt::Reference(c.jpeg, &ref, true)) {
            EXPECT_EQ(jt::Compare(jt::DibToRgb(dib, 320, 240), ref).maxDiff, 0) << c.name;
        }
    }
    JpegShutdown();
}

TEST_F(Jpeg, RefusedPicturesAreFilledGrey) {
    JpegStartup();
    std::vector<uint8_t> base = Camera(64, 48, jt::S420);
    size_t sof = jt::FindSegment(base, 0xC0);
    ASSERT_GT(sof, 0u);
    // Overwrites bytes in place, so the length and all later offsets stay valid. Counted from the
    // frame marker, precision is at 4, height at 5, width at 7, the component count at 9 and the
    // first sampling byte at 11.
    auto patch = [&](size_t off, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> j = base;
        std::copy(bytes.begin(), bytes.end(), j.begin() + off);
        return j;
    };
    // Only the header claims 2048x2048; the scan data is still that of a 64x48 picture. At 4:2:0
    // that means 2048 * 2048 * 1.5 = 6291456 coefficients, and the refusal has to come from this
    // size before the scan is read.
    auto progressive2048 = [] {
        std::vector<uint8_t> j = jt::Encode(jt::Scene(64, 48), jt::S420, 75, true);
        size_t at = jt::FindSegment(j, 0xC2);
        j[at + 5] = j[at + 7] = 0x08; // 2048 high and wide
        j[at + 6] = j[at + 8] = 0x00;
        return j;
    };
    // the status, and the check that refused the picture
    struct {
        const char *name;
        std::vector<uint8_t> jpeg;
        long status;
        vj::Reason why;
    } cases[] = {
        {.name = "12-bit", .jpeg = patch(sof + 4, {12}), .status = kRefused, .why = vj::WHY_PRECISION},
        {.name = "arithmetic", .jpeg = patch(sof + 1, {0xC9}), .status = kRefused, .why = vj::WHY_PROCESS},
        {.name = "lossless", .jpeg = patch(sof + 1, {0xC3}), .status = kRefused, .why = vj::WHY_PROCESS},
        {.name = "65535x65535",
         .jpeg = patch(sof + 5, {0xFF, 0xFF, 0xFF, 0xFF}),
         .status = kRefused,
         .why = vj::WHY_FRAME_SIZE},
        {.name = "4097 wide", .jpeg = patch(sof + 7, {0x10, 0x01}), .status = kRefused, .why = vj::WHY_FRAME_SIZE},
        {.name = "height from DNL", .jpeg = patch(sof + 5, {0, 0}), .status = kRefused, .why = vj::WHY_DNL_HEIGHT},
        {.name = "two components", .jpeg = patch(sof + 9, {2}), .status = kRefused, .why = vj::WHY_COMPONENTS},
        {.name = "fractional sampling",
         .jpeg = patch(sof + 11, {0x32, 0, 2, 0x21}),
         .status = kRefused,
         .why = vj::WHY_SAMPLING},
        {.name = "progressive 2048x2048 (coefficient memory)",
         .jpeg = progressive2048(),
         .status = kRefused,
         .why = vj::WHY_COEF_MEMORY},
        {.name = "not a JPEG", .jpeg = patch(0, {0x00}), .status = kDamaged, .why = vj::WHY_NOT_JPEG},
        {.name = "no frame",
         .jpeg = std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9},
         .status = kDamaged,
         .why = vj::WHY_NO_FRAME},
        {.name = "header cut short",
         .jpeg = std::vector<uint8_t>(base.begin(), base.begin() + sof + 6),
         .status = kDamaged,
         .why = vj::WHY_BAD_SEGMENT},
        {.name = "frame header too short",
         .jpeg = patch(sof + 2, {0, 7}),
         .status = kDamaged,
         .why = vj::WHY_BAD_FRAME},
        {.name = "scan before the frame",
         .jpeg = std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0},
         .status = kDamaged,
         .why = vj::WHY_BAD_SCAN},
    };
    std::string root = jt::TestDataDir();
    std::vector<uint8_t> monkey;
    for (auto &c : cases) {
        std::vector<uint8_t> dib;
        // Startup has already made its allocations, so any increase from here on belongs to the
        // refused picture.
        size_t before = Allocations();
        EXPECT_EQ(jt::Decode(c.jpeg, 64, 48, &dib), c.status) << c.name;
        EXPECT_TRUE(AllGrey(dib, 64, 48)) << c.name;
        EXPECT_EQ(Allocations(), before) << c.name << ": refused before any work";
        // The public call returns only a status, so the picture is converted again through the
        // internal entry point to learn which check stopped it. Without that, a case could pass
        // because some other check refused it first.
        const vj::Result r =
            vj::Convert(c.jpeg.data(), (uint32_t)c.jpeg.size(), dib.data(), (uint32_t)dib.size(), 64, 48);
        EXPECT_EQ(r.why, c.why) << c.name;
        EXPECT_TRUE(jt::HeaderAgrees(c.jpeg, 64, 48, r)) << c.name;
    }
    // Runs only if the test data directory is set and holds the picture; otherwise it is left out
    // without failing or skipping the test.
    if (!root.empty() && jt::ReadFile(root + "/monkey12.jpg", &monkey)) {
        std::vector<uint8_t> dib;
        EXPECT_EQ(jt::Decode(monkey, 149, 227, &dib), kRefused);
        EXPECT_TRUE(AllGrey(dib, 149, 227));
    }
    JpegShutdown();
}

// Pool held by one decoding context once camera pictures have been decoded: the decoder
// record and the workspace the largest of them needs.
size_t DecoderPool() {
    size_t n = 0;
    for (const sim::LiveBlock &b : sim::Kernel::Current().LiveBlocks())
        if (b.tag == vj::kPoolTag) n += b.size;
    return n;
}

// The header mode tells the frame as its header gives it, and allocates nothing; a frame it
// refuses is told as far as its header was read.
TEST_F(Jpeg, HeaderModeTellsTheFrame) {
    // Startup must come first: it makes the allocations, and the counts below would not stay level
    // if the header call had to create a context itself.
    ASSERT_EQ(JpegStartup(), 1u); // the decoding context it reads into
    struct {
        const char *what;
        std::vector<uint8_t> jpeg;
        UCHAR marker, components, h0, v0;
        vj::Reason why;
    } cases[] = {
        {.what = "baseline 4:2:0",
         .jpeg = jt::Encode(jt::Scene(50, 30), jt::S420, 80),
         .marker = 0xC0,
         .components = 3,
         .h0 = 2,
         .v0 = 2,
         .why = vj::WHY_NONE},
        {.what = "progressive 4:2:2",
         .jpeg = jt::Encode(jt::Scene(50, 30), jt::S422, 80, true),
         .marker = 0xC2,
         .components = 3,
         .h0 = 2,
         .v0 = 1,
         .why = vj::WHY_NONE},
        {.what = "greyscale",
         .jpeg = jt::Encode(jt::Scene(50, 30), jt::SGRAY, 80),
         .marker = 0xC0,
         .components = 1,
         .h0 = 1,
         .v0 = 1,
         .why = vj::WHY_NONE},
    };
    for (auto &c : cases) {
        const size_t before = Allocations();
        VOXAJPEG_FRAME f;
        EXPECT_EQ(VoxaJpegReadHeader(c.jpeg.data(), (ULONG)c.jpeg.size(), 0, 0, &f), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Allocations(), before) << c.what;
        EXPECT_EQ(f.Width, 50u) << c.what;
        EXPECT_EQ(f.Height, 30u) << c.what;
        EXPECT_EQ(f.Marker, c.marker) << c.what;
        EXPECT_EQ(f.Precision, 8) << c.what;
        EXPECT_EQ(f.Components, c.components) << c.what;
        EXPECT_EQ(f.H[0], c.h0) << c.what;
        EXPECT_EQ(f.V[0], c.v0) << c.what;
        EXPECT_EQ(f.Reason, vj::WHY_NONE) << c.what;
        EXPECT_EQ(f.Why, nullptr) << c.what;
    }
    // 12-bit: refused, and still told
    std::vector<uint8_t> deep = cases[0].jpeg;
    // Looks for the baseline frame marker and turns it into 0xC1, extended sequential, where the
    // standard allows 12-bit samples. The precision byte sits four bytes in, after the marker and
    // the two length bytes.
    for (size_t i = 2; i + 4 < deep.size(); ++i)
        if (deep[i] == 0xFF && deep[i + 1] == 0xC0) {
            deep[i + 1] = 0xC1;
            deep[i + 4] = 12;
            break;
        }
    VOXAJPEG_FRAME f;
    EXPECT_EQ(VoxaJpegReadHeader(deep.data(), (ULONG)deep.size(), 0, 0, &f), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(f.Reason, vj::WHY_PRECISION);
    EXPECT_STREQ(f.Why, vj::ReasonText(vj::WHY_PRECISION));
    EXPECT_EQ(f.Marker, 0xC1);
    EXPECT_EQ(f.Precision, 12);
    EXPECT_EQ(f.Width, 50u);
    // The second component's sampling factor is filled in although the precision was refused, so
    // the precision check must not cut the reading of the component list short.
    EXPECT_EQ(f.H[1], 1);
    JpegShutdown();
}

TEST_F(Jpeg, PoolPerContextStaysSmallAndComesBackAfterOversizedPictures) {
    JpegStartup();
    struct {
        const char *name;
        int w, h;
        jt::Sub sub;
        int q;
        int restartMcus = 0; // 0: none
        bool stripDht = false;
    } cameras[] = {
        {.name = "320x240 4:2:2", .w = 320, .h = 240, .sub = jt::S422, .q = 75},
        {.name = "320x240 4:2:0", .w = 320, .h = 240, .sub = jt::S420, .q = 90},
        {.name = "640x480 4:2:0", .w = 640, .h = 480, .sub = jt::S420, .q = 90},
        {.name = "640x480 4:2:2", .w = 640, .h = 480, .sub = jt::S422, .q = 75},
        {.name = "640x480 4:2:2 Motion-JPEG", .w = 640, .h = 480, .sub = jt::S422, .q = 75, .stripDht = true},
        {.name = "1280x720 4:2:2 restarts", .w = 1280, .h = 720, .sub = jt::S422, .q = 75, .restartMcus = 80},
        {.name = "1280x720 4:2:0", .w = 1280, .h = 720, .sub = jt::S420, .q = 90}};
    // One context decodes all the pictures in turn and the limit is checked after each, so it
    // bounds whatever the workspace has grown to so far, not just the need of the latest picture.
    for (auto c : cameras) {
        std::vector<uint8_t> jpeg = Camera(c.w, c.h, c.sub, c.q), dib;
        if (c.restartMcus) jpeg = jt::WithRestarts(jpeg, c.restartMcus);
        // A missing jpegtran fails the test here instead of skipping it, unlike in the restart
        // marker tests.
        ASSERT_FALSE(jpeg.empty()) << c.name << ": jpegtran not available";
        // Motion-JPEG frames commonly leave out their Huffman tables, so the decoder has to supply
        // the standard ones and still stay within the same limit.
        if (c.stripDht) jpeg = jt::StripDht(jpeg);
        ASSERT_EQ(jt::Decode(jpeg, c.w, c.h, &dib), kOk) << c.name;
        // 64 KB in the target's ABI; the 64-bit host's longer Huffman lookahead takes 48 KB more
        EXPECT_LE(DecoderPool(), (sizeof(void *) == 4 ? 64u : 112u) << 10) << c.name;
        printf("  %-26s pool %zu bytes\n", c.name, DecoderPool());
    }
    // The level to return to. The test below is for equality, so the extra workspace must be gone
    // after each big picture while the camera workspace is kept.
    const size_t camera = DecoderPool();
    // far more workspace than a camera picture: held only while it is decoded
    struct {
        const char *name;
        std::vector<uint8_t> jpeg;
        int w, h;
    } big[] = {{.name = "progressive 1024x1024",
                .jpeg = jt::Encode(jt::Scene(1024, 1024), jt::S420, 75, true),
                .w = 1024,
                .h = 1024},
               {.name = "end-of-band runs 2048x2048", .jpeg = jt::EobRunProgressive(2048, 40), .w = 640, .h = 480}};
    for (auto &b : big) {
        std::vector<uint8_t> dib;
        // The status is deliberately not looked at; what matters is the pool afterwards, whatever
        // the outcome.
        jt::Decode(b.jpeg, b.w, b.h, &dib);
        EXPECT_EQ(DecoderPool(), camera) << b.name;
    }
    JpegShutdown();
}

TEST_F(Jpeg, BadArguments) {
    std::vector<uint8_t> jpeg = Camera(32, 32), buf(jt::Stride(32) * 32, 0xEE);
    PUCHAR in = jpeg.data(), out = buf.data();
    ULONG n = (ULONG)jpeg.size(), m = (ULONG)buf.size();
    EXPECT_EQ(ConvertJpeg2RGB(in, n, nullptr, m, 32, 32), kBadArg);
    EXPECT_EQ(ConvertJpeg2RGB(in, n, out, 0, 32, 32), kBadArg);
    EXPECT_EQ(ConvertJpeg2RGB(in, n, out, m, 0, 32), kBadArg);
    // A negative width is an error, while a negative height is a valid request for top-down rows.
    EXPECT_EQ(ConvertJpeg2RGB(in, n, out, m, -32, 32), kBadArg);
    EXPECT_EQ(ConvertJpeg2RGB(in, n, out, m, 32, 0), kBadArg);
    // This must stand before the call without input, since that one does write: it has a usable
    // output area and fills it with grey. The five calls above have no valid area to fill.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), (long)buf.size()) << "nothing written";
    EXPECT_EQ(ConvertJpeg2RGB(nullptr, n, out, m, 32, 32), kBadArg);
    EXPECT_TRUE(AllGrey(buf, 32, 32)) << "no input: the area is still filled";
    // A width of 100000 is well formed but too large, so it is refused and not called a bad
    // argument. One such row would take 300000 bytes while the buffer has 3072, so the length
    // passed in must still bound the fill.
    EXPECT_EQ(ConvertJpeg2RGB(in, n, out, m, 100000, 2), kRefused);
}

TEST_F(Jpeg, NoAllocationPerPicture) {
    ASSERT_NE(JpegStartup(), 0u);
    std::vector<uint8_t> jpeg = Camera(640, 480, jt::S420, 90), dib;
    // The first decode lets the workspace grow to what this picture needs. Counting starts after
    // it, so the hundred repeats must get by with what is already there.
    ASSERT_EQ(jt::Decode(jpeg, 640, 480, &dib), kOk);
    size_t before = Allocations();
    for (int i = 0; i < 100; i++) ASSERT_EQ(jt::Decode(jpeg, 640, 480, &dib), kOk);
    EXPECT_EQ(Allocations(), before);
    JpegShutdown();
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(vj::kPoolTag), 0u) << "freed at last shutdown";
}

TEST_F(Jpeg, UnbalancedStartupAndShutdown) {
    std::vector<uint8_t> jpeg = Camera(64, 48), dib;
    // Surplus shutdowns must not drive the startup count below zero. If they did, the two startups
    // further down would only bring it back to zero, and the check that one camera still runs
    // would fail.
    JpegShutdown(); // without a startup
    JpegShutdown();
    EXPECT_EQ(jt::Decode(jpeg, 64, 48, &dib), kOk) << "decoding needs no startup";
    // A decode without a startup must give back whatever it took, leaving nothing in the pool.
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(vj::kPoolTag), 0u);
    EXPECT_NE(JpegStartup(), 0u);
    EXPECT_NE(JpegStartup(), 0u);
    EXPECT_EQ(jt::Decode(jpeg, 64, 48, &dib), kOk);
    JpegShutdown();
    EXPECT_GT(sim::Kernel::Current().LiveBlocksWithTag(vj::kPoolTag), 0u) << "one camera still runs";
    JpegShutdown();
    JpegShutdown();
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(vj::kPoolTag), 0u);
    // Failure is switched on only after everything has been freed, so both the startup and the
    // decode have to ask for new memory and be denied. The decode must still paint the area grey.
    sim::Kernel::Current().FailAllAllocations(true);
    EXPECT_EQ(JpegStartup(), 0u) << "no memory: not ready";
    EXPECT_EQ(jt::Decode(jpeg, 64, 48, &dib), (long)STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(AllGrey(dib, 64, 48));
    sim::Kernel::Current().FailAllAllocations(false);
    JpegShutdown();
}

TEST_F(Jpeg, ConcurrentDecodesWithStartupsAndShutdownsInBetween) {
    // A picture with the DIB that a single-threaded decode gave. The list is complete before any
    // thread starts and is only read afterwards, so the threads share it without a lock.
    struct Pic {
        std::vector<uint8_t> jpeg, want;
        int w, h;
    };
    std::vector<Pic> pics;
    JpegStartup();
    for (auto [w, h, sub] :
         {std::tuple{320, 240, jt::S422}, {160, 120, jt::S420}, {227, 149, jt::S444}, {96, 64, jt::SGRAY}}) {
        Pic p{Camera(w, h, sub), {}, w, h};
        ASSERT_EQ(jt::Decode(p.jpeg, w, h, &p.want), kOk);
        pics.push_back(p);
    }
    JpegShutdown();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, decoded{0};
    std::vector<std::thread> cams;
    for (int t = 0; t < 6; t++)
        cams.emplace_back([&, t] {
            std::vector<uint8_t> dib;
            for (int i = 0; i < 60; i++) {
                // Offset by the thread number, so neighbouring threads work on pictures of
                // different size and sampling at the same moment. Workspace shared by mistake
                // would then show up as wrong pixels.
                const Pic &p = pics[(t + i) % pics.size()];
                long st = jt::Decode(p.jpeg, p.w, p.h, &dib);
                // with more cameras than decoder slots a call may be turned away, filled
                if (st == (long)STATUS_INSUFFICIENT_RESOURCES) continue;
                if (st != kOk || dib != p.want) wrong++;
                decoded++;
            }
        });
    std::thread control([&] {
        // Shutdowns outnumber startups: 15 passes make 10 startups and 18 shutdowns. The count
        // therefore keeps falling to zero while decodes are under way, which is the race being
        // tested.
        for (int i = 0; !stop; i++) {
            if (i % 3) JpegStartup();
            JpegShutdown();
            if (i % 5 == 0) JpegShutdown();
            std::this_thread::yield();
        }
    });
    // The cameras are joined before stop is set, so startups and shutdowns go on until the last
    // decode has returned.
    for (auto &c : cams) c.join();
    stop = true;
    control.join();
    EXPECT_EQ(wrong.load(), 0);
    // Six threads make 360 calls in all, so at most 59 may be turned away for lack of a slot.
    // Without this bound the test could pass with hardly anything decoded.
    EXPECT_GT(decoded.load(), 300);
    JpegShutdown();
}

// Deterministic mutations of a few pictures: every call returns, fills the area, writes
// nothing past the buffer, and reads nothing past the input (the sanitizer build checks).
TEST_F(Jpeg, MutatedPicturesNeverCrash) {
    JpegStartup();
    std::vector<std::vector<uint8_t>> seeds = {Camera(64, 48, jt::S420), Camera(40, 24, jt::S422, 95),
                                               jt::Encode(jt::Scene(48, 40), jt::S444, 90, true),
                                               Camera(33, 17, jt::SGRAY)};
    // Adds a seed with restart markers if jpegtran is there. The number of seeds decides which
    // picture each round starts from, so a failing index repeats only with the same set.
    std::vector<uint8_t> r = jt::WithRestarts(seeds[0], 2);
    if (!r.empty()) seeds.push_back(r);
    // The fixed seed makes each run produce the same mutations, so the picture number in a failure
    // message is enough to find the case again.
    sim::JpegMutator mutator(12345);
    const int w = 64, h = 48;
    // The last 16 bytes are a guard area that is not included in the length passed to the
    // converter.
    std::vector<uint8_t> buf(jt::Stride(w) * h + 16);
    for (int i = 0; i < 2000; i++) {
        std::vector<uint8_t> j = seeds[i % seeds.size()];
        mutator.Mutate(j, 8);
        std::fill(buf.begin(), buf.end(), 0xEE);
        long st = ConvertJpeg2RGB(j.data(), (ULONG)j.size(), buf.data(), (ULONG)(buf.size() - 16), w, h);
        ASSERT_TRUE(st == kOk || st == kDamaged || st == kRefused) << i << " " << std::hex << st;
        for (size_t k = buf.size() - 16; k < buf.size(); k++) ASSERT_EQ(buf[k], 0xEE) << i;
        // Checks the first and last colour byte of each row. A real pixel may happen to be 0xEE,
        // so a row counts as unwritten only when both bytes still hold the fill value.
        for (int y = 0; y < h; y++)
            ASSERT_EQ(buf[y * jt::Stride(w) + w * 3 - 1] == 0xEE && buf[y * jt::Stride(w)] == 0xEE, false)
                << "row " << y << " left unwritten, picture " << i;
    }
    JpegShutdown();
}

} // namespace
