// The SSE2 paths give the scalar paths' bytes: the IDCT on random blocks of every size class
// (including ones it must hand back to the scalar code), and whole pictures either way.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "jpeg_util.h"

namespace {

TEST(JpegSimd, IdctMatchesScalarOnRandomBlocks) {
    if (!vj::kHaveSse2Code) GTEST_SKIP() << "built without the SSE2 code";
    auto d = std::make_unique<vj::Decoder>();
    uint32_t s = 99;
    auto rnd = [&] { return s = s * 1664525u + 1013904223u, s >> 8; };
    int refused = 0;
    const bool avx = vj::CpuHasAvx2();
    for (int i = 0; i < 20000; i++) {
        int32_t blk[64] = {}, copy[64];
        int range = (int[]){8, 200, 2048, 16000, 40000, 1 << 20}[i % 6];
        bool tail = i % 2;   // the variant for blocks with only the top-left 4x4 coefficients
        int n = 1 + rnd() % 64;
        for (int k = 0; k < n; k++)
            blk[vj::kNatural[rnd() % (tail ? 10 : 64)]] = (int32_t)(rnd() % (2 * range + 1)) - range;
        memcpy(copy, blk, sizeof blk);
        uint8_t a[8 * 8], b[8 * 8];
        memset(a, 0, sizeof a);
        // the AVX2 build on every other pair of blocks, where the processor has it
        bool avx2 = avx && (i & 2);
        bool done = tail ? vj::IdctSse2Tail(blk, a, 8, avx2) : vj::IdctSse2(blk, a, 8, avx2);
        static const int32_t kZero[64] = {};
        EXPECT_EQ(0, memcmp(done ? kZero : copy, blk, sizeof blk))
            << (done ? "a done block is left zero" : "a refused block is left as it was");
        d->simd = false;
        vj::IdctBlock(*d, copy, 63, b, 8, 8);
        if (!done) {
            refused++;
            continue;
        }
        ASSERT_EQ(0, memcmp(a, b, 64)) << "block " << i << " range " << range;
    }
    EXPECT_GT(refused, 0) << "the out-of-range fallback was exercised";
    EXPECT_GT(20000 - refused, 6000) << "most sane blocks take the SSE2 path";
}

TEST(JpegSimd, PicturesAreTheSameWithAndWithoutSse2) {
    JpegStartup();
    struct { int w, h; jt::Sub sub; } cases[] = {{320, 240, jt::S422}, {227, 149, jt::S420},
                                                 {161, 97, jt::S444}, {64, 47, jt::SGRAY},
                                                 {33, 16, jt::S420}, {17, 9, jt::S422}};
    for (auto c : cases) {
        std::vector<uint8_t> jpeg = jt::Encode(jt::Scene(c.w, c.h), c.sub, 90), on, sse2, off;
        VoxaJpegUseSimd(TRUE);
        ASSERT_EQ(jt::Decode(jpeg, c.w, c.h, &on), STATUS_SUCCESS);
        vj::AllowAvx2(false);   // the SSE2 build alone, as on a processor without AVX2
        ASSERT_EQ(jt::Decode(jpeg, c.w, c.h, &sse2), STATUS_SUCCESS);
        vj::AllowAvx2(true);
        VoxaJpegUseSimd(FALSE);
        ASSERT_EQ(jt::Decode(jpeg, c.w, c.h, &off), STATUS_SUCCESS);
        EXPECT_EQ(on, off) << c.w << "x" << c.h;
        EXPECT_EQ(sse2, off) << c.w << "x" << c.h;
    }
    VoxaJpegUseSimd(TRUE);
    JpegShutdown();
    VoxaJpegUnload();
}

}  // namespace
