// Bit-exactness against the reference decoder (libjpeg-turbo, default settings): the shared
// test pictures and camera-like pictures generated here.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>

#include "jpeg/jpeg.h"
#include "jpeg_util.h"
#include "decoder_fixture.h"

namespace {

// The base fixture gives a simulation and reports its kernel's problems at the end, but does not
// start the decoder, so each test body calls JpegStartup and JpegShutdown itself.
class JpegExact : public DecoderSimulationTest {};

struct Outcome {
    long status;
    jt::Diff diff;
};

// Decodes at the reference's own size and compares as top-down RGB without row padding. The
// comparison runs whatever the status, so after a refusal the diff only describes what was left in
// the buffer.
Outcome Check(const std::vector<uint8_t> &jpeg, const jt::Rgb &ref) {
    std::vector<uint8_t> dib;
    long st = jt::Decode(jpeg, ref.w, ref.h, &dib);
    return {st, jt::Compare(jt::DibToRgb(dib, ref.w, ref.h), ref)};
}

// Returns bare names without the directory. A directory that can't be opened gives an empty list,
// and the suffix match is case-sensitive.
std::vector<std::string> JpegFiles(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each picture falls into one of three cases: refused by the reference, arithmetic-coded, or
// decoded by both. The first two must end in STATUS_NOT_SUPPORTED; only the third must match by
// pixels and is counted.
TEST_F(JpegExact, SharedTestPictures) {
    std::string root = jt::TestDataDir();
    if (root.empty()) GTEST_SKIP() << "shared test pictures not found at " VOXA_TESTDATA_DIR;
    JpegStartup();
    int compared = 0;
    for (std::string sub : {"", "/generated"}) {
        for (const std::string &name : JpegFiles(root + sub)) {
            std::vector<uint8_t> jpeg;
            ASSERT_TRUE(jt::ReadFile(root + sub + "/" + name, &jpeg));
            jt::Rgb ref;
            if (!jt::Reference(jpeg, &ref)) {
                // 12-bit and the like: the reference refuses; so must we, with a filled area
                std::vector<uint8_t> dib;
                long st = jt::Decode(jpeg, 64, 48, &dib);
                printf("  %-28s reference refuses; ours: 0x%08x\n", name.c_str(), (unsigned)st);
                EXPECT_EQ(st, (long)STATUS_NOT_SUPPORTED) << name;
                continue;
            }
            Outcome o = Check(jpeg, ref);
            printf("  %-28s %dx%d status 0x%08x exact %.4f%% max diff %d\n", name.c_str(), ref.w, ref.h,
                   (unsigned)o.status, 100 * o.diff.exactShare, o.diff.maxDiff);
            // The reference takes these pictures and our decoder is expected to refuse them. The
            // file name is all that tells them apart, so a new picture with "ari" anywhere in its
            // name is held to a refusal.
            bool arithmetic = name.find("ari") != std::string::npos;
            if (arithmetic) {
                EXPECT_EQ(o.status, (long)STATUS_NOT_SUPPORTED) << name;
                continue;
            }
            EXPECT_EQ(o.status, (long)STATUS_SUCCESS) << name;
            EXPECT_EQ(o.diff.maxDiff, 0) << name;
            compared++;
        }
    }
    // Missing directories give empty lists, and loops over nothing would pass. At least 11
    // pictures must have reached the pixel comparison.
    EXPECT_GT(compared, 10);
    JpegShutdown();
}

struct CameraCase {
    const char *name;
    int w, h;
    jt::Sub sub;
    int quality;
    bool progressive = false;
    int restartMcus = 0; // 0: none
    bool stripDht = false;
};

// 227x149 is no multiple of an MCU, so the right and bottom MCUs lie partly outside the picture.
// At 4:2:0 an MCU is 16 x 16, so 640 pixels make 40 MCUs and restartMcus = 40 makes each interval
// one MCU row. At 4:2:2, 227 pixels need 15 MCUs, so intervals of 7 end in the middle of rows.
const CameraCase kCameraCases[] = {
    {.name = "320x240 4:2:2 q75", .w = 320, .h = 240, .sub = jt::S422, .quality = 75},
    {.name = "640x480 4:2:0 q90", .w = 640, .h = 480, .sub = jt::S420, .quality = 90},
    {.name = "320x240 4:4:4 q85", .w = 320, .h = 240, .sub = jt::S444, .quality = 85},
    {.name = "320x240 gray q75", .w = 320, .h = 240, .sub = jt::SGRAY, .quality = 75},
    {.name = "227x149 4:2:0 q75", .w = 227, .h = 149, .sub = jt::S420, .quality = 75},
    {.name = "227x149 4:2:2 q50", .w = 227, .h = 149, .sub = jt::S422, .quality = 50},
    {.name = "161x97 4:4:0 q80", .w = 161, .h = 97, .sub = jt::S440, .quality = 80},
    {.name = "171x65 4:1:1 q80", .w = 171, .h = 65, .sub = jt::S411, .quality = 80},
    {.name = "3x3 4:2:0 q90", .w = 3, .h = 3, .sub = jt::S420, .quality = 90},
    {.name = "1x1 4:2:2 q90", .w = 1, .h = 1, .sub = jt::S422, .quality = 90},
    {.name = "2x17 4:2:0 q90", .w = 2, .h = 17, .sub = jt::S420, .quality = 90},
    {.name = "640x480 4:2:0 q90 restart/row", .w = 640, .h = 480, .sub = jt::S420, .quality = 90, .restartMcus = 40},
    {.name = "227x149 4:2:2 restart 7", .w = 227, .h = 149, .sub = jt::S422, .quality = 75, .restartMcus = 7},
    {.name = "320x240 4:2:2 MJPEG no DHT", .w = 320, .h = 240, .sub = jt::S422, .quality = 75, .stripDht = true},
    {.name = "320x240 4:2:0 progressive", .w = 320, .h = 240, .sub = jt::S420, .quality = 80, .progressive = true},
    {.name = "227x149 4:4:4 progressive", .w = 227, .h = 149, .sub = jt::S444, .quality = 95, .progressive = true},
    {.name = "227x149 gray progressive", .w = 227, .h = 149, .sub = jt::SGRAY, .quality = 60, .progressive = true},
    {.name = "99x61 4:2:2 progressive+restart",
     .w = 99,
     .h = 61,
     .sub = jt::S422,
     .quality = 70,
     .progressive = true,
     .restartMcus = 3},
};

TEST_F(JpegExact, GeneratedCameraPictures) {
    JpegStartup();
    for (const CameraCase &c : kCameraCases) {
        std::vector<uint8_t> jpeg = jt::Encode(jt::Scene(c.w, c.h), c.sub, c.quality, c.progressive);
        ASSERT_FALSE(jpeg.empty()) << c.name;
        if (c.restartMcus) {
            jpeg = jt::WithRestarts(jpeg, c.restartMcus);
            // An empty result drops this case alone; the cases without restart markers still run.
            if (jpeg.empty()) {
                printf("  %-34s skipped: jpegtran not available\n", c.name);
                continue;
            }
        }
        jt::Rgb ref;
        ASSERT_TRUE(jt::Reference(jpeg, &ref)) << c.name;
        // Stripped only after the reference has decoded the picture with its tables: our decoder
        // must reach the same pixels without them.
        if (c.stripDht) jpeg = jt::StripDht(jpeg);
        Outcome o = Check(jpeg, ref);
        printf("  %-34s exact %.4f%% max diff %d\n", c.name, 100 * o.diff.exactShare, o.diff.maxDiff);
        EXPECT_EQ(o.status, (long)STATUS_SUCCESS) << c.name;
        EXPECT_EQ(o.diff.maxDiff, 0) << c.name;
    }
    JpegShutdown();
}

// Sampling factors from 1 to 4 in each direction (within the reference's ten blocks per MCU),
// through the generic upsampling paths too.
TEST_F(JpegExact, EverySamplingLayout) {
    JpegStartup();
    // Horizontal x vertical factors for Y, Cb and Cr. "4x2,1x1,1x1" makes 8 + 1 + 1 = 10 blocks
    // per MCU, the limit. In "2x1,2x1,2x1" the factors are equal, so chroma has full size although
    // its factors are not 1x1.
    const char *layouts[] = {"1x1,1x1,1x1", "2x1,1x1,1x1", "2x2,1x1,1x1", "1x2,1x1,1x1", "4x1,1x1,1x1", "1x4,1x1,1x1",
                             "4x2,1x1,1x1", "2x4,1x1,1x1", "3x1,1x1,1x1", "1x3,1x1,1x1", "3x2,1x1,1x1", "2x3,1x1,1x1",
                             "2x2,2x1,1x2", "2x2,1x2,2x1", "4x1,2x1,1x1", "2x1,2x1,2x1"};
    for (const char *l : layouts)
        for (bool progressive : {false, true}) {
            std::vector<uint8_t> jpeg = jt::EncodeSampled(jt::Scene(101, 67), l, 85, progressive);
            if (jpeg.empty()) GTEST_SKIP() << "cjpeg not available (or refused " << l << ")";
            jt::Rgb ref;
            ASSERT_TRUE(jt::Reference(jpeg, &ref)) << l;
            Outcome o = Check(jpeg, ref);
            printf("  %-12s %-11s exact %.4f%% max diff %d\n", l, progressive ? "progressive" : "baseline",
                   100 * o.diff.exactShare, o.diff.maxDiff);
            EXPECT_EQ(o.status, (long)STATUS_SUCCESS) << l;
            EXPECT_EQ(o.diff.maxDiff, 0) << l << (progressive ? " progressive" : "");
        }
    JpegShutdown();
}

// Heights around the iMCU row where a vertical filter holds an output row back for the next
// one: a single row, a row held back at the very end, and last iMCU rows of one or two rows,
// streamed and buffered.
TEST_F(JpegExact, HeightsAroundTheHeldBackRow) {
    JpegStartup();
    for (jt::Sub sub : {jt::S420, jt::S440})
        for (bool progressive : {false, true})
            for (int h : {1, 2, 15, 16, 17, 18, 31, 32, 33}) {
                // An iMCU row is 16 pixel rows in both samplings. Heights 17 and 33 leave one row
                // in the last iMCU row, 18 leaves two, 16 and 32 fill it, and 15 and 31 stop one
                // short. The width of 37 also ends inside an MCU.
                std::vector<uint8_t> jpeg = jt::Encode(jt::Scene(37, h), sub, 90, progressive);
                ASSERT_FALSE(jpeg.empty()) << h;
                jt::Rgb ref;
                ASSERT_TRUE(jt::Reference(jpeg, &ref)) << h;
                Outcome o = Check(jpeg, ref);
                const char *name = sub == jt::S420 ? "4:2:0" : "4:4:0";
                EXPECT_EQ(o.status, (long)STATUS_SUCCESS) << name << " 37x" << h;
                EXPECT_EQ(o.diff.maxDiff, 0) << name << " 37x" << h << (progressive ? " progressive" : "");
            }
    JpegShutdown();
}

// Multi-scan pictures from scan scripts: sequential scans one component each, and a
// progressive script with spectral selection and successive approximation of our own.
TEST_F(JpegExact, ScanScripts) {
    JpegStartup();
    struct {
        // Each scan lists component indexes, then for progressive ones the coefficient band and
        // the high and low approximation bits. In the third script DC first comes without its two
        // low bits (0, 2) and gains one bit per later DC scan (2, 1 and 1, 0). Luma AC comes in
        // two bands without the lowest bit, which the last scan adds.
        const char *name, *script;
    } scripts[] = {
        {"sequential, one scan per component", "0;\n1;\n2;\n"},
        {"sequential, luma then chroma together", "0;\n1 2;\n"},
        {"progressive, DC refined, AC in bands", "0 1 2: 0-0, 0, 2;\n0: 1-9, 0, 1;\n1: 1-63, 0, 0;\n"
                                                 "2: 1-63, 0, 0;\n0: 10-63, 0, 1;\n0 1 2: 0-0, 2, 1;\n"
                                                 "0 1 2: 0-0, 1, 0;\n0: 1-63, 1, 0;\n"},
    };
    for (auto &sc : scripts) {
        // The progressive flag stays false since the script alone decides. 133 pixels take 9 MCUs
        // of 16, so an interleaved scan codes 18 luma blocks across, while a scan of luma alone
        // codes only the 17 the picture needs.
        std::vector<uint8_t> jpeg = jt::EncodeSampled(jt::Scene(133, 77), "2x2,1x1,1x1", 80, false, sc.script);
        if (jpeg.empty()) GTEST_SKIP() << "cjpeg not available";
        jt::Rgb ref;
        ASSERT_TRUE(jt::Reference(jpeg, &ref)) << sc.name;
        Outcome o = Check(jpeg, ref);
        printf("  %-40s exact %.4f%% max diff %d\n", sc.name, 100 * o.diff.exactShare, o.diff.maxDiff);
        EXPECT_EQ(o.status, (long)STATUS_SUCCESS) << sc.name;
        EXPECT_EQ(o.diff.maxDiff, 0) << sc.name;
    }
    JpegShutdown();
}

} // namespace
