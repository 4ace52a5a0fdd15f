// The SIMD kernels give the scalar paths' bytes: each IDCT kernel on random blocks of its
// shape (including ones it must hand back to the scalar code), and whole pictures at every
// kernel level the processor has.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "jpeg_util.h"
#include "decoder_fixture.h"

namespace {

class JpegSimd : public DecoderSimulationTest {};

// The kernel sets this processor can run, best last.
std::vector<const vj::Kernels *> AvailableKernels() {
    std::vector<const vj::Kernels *> v;
    for (vj::KernelLevel l : {vj::KL_SSE2, vj::KL_SSSE3, vj::KL_AVX2}) {
        const vj::Kernels *k = vj::ChooseKernels(l);
        if (k && k->level == l) v.push_back(k);
    }
    return v;
}

TEST_F(JpegSimd, IdctKernelsMatchScalarOnRandomBlocksOfTheirShape) {
    auto d = std::make_unique<vj::Decoder>();
    d->kernels = nullptr;
    for (const vj::Kernels *k : AvailableKernels()) {
        uint32_t s = 99;
        auto rnd = [&] { return s = s * 1664525u + 1013904223u, s >> 8; };
        int refused = 0;
        for (int i = 0; i < 20000; i++) {
            int32_t blk[64] = {}, copy[64];
            int range = (int[]){8, 200, 2048, 16000, 40000, 1 << 20}[i % 6];
            // a last coefficient, and coefficients up to it: the shape the entropy decoder
            // would report for this block
            int last = 1 + rnd() % 63, n = 1 + rnd() % (last + 1);
            for (int j = 0; j < n; j++)
                blk[vj::kNatural[rnd() % (last + 1)]] = (int32_t)(rnd() % (2 * range + 1)) - range;
            blk[vj::kNatural[last]] |= 1;
            memcpy(copy, blk, sizeof blk);
            uint8_t a[8 * 8], b[8 * 8];
            memset(a, 0, sizeof a);
            bool done = k->idct[vj::kShapeOf.s[last]](blk, a, 8);
            static const int32_t kZero[64] = {};
            EXPECT_EQ(0, memcmp(done ? kZero : copy, blk, sizeof blk))
                << (done ? "a done block is left zero" : "a refused block is left as it was");
            vj::IdctBlock(*d, copy, last, b, 8, 8);
            if (!done) {
                refused++;
                continue;
            }
            ASSERT_EQ(0, memcmp(a, b, 64)) << "level " << k->level << " block " << i << " range " << range;
        }
        EXPECT_GT(refused, 0) << "the out-of-range fallback was exercised";
        EXPECT_GT(20000 - refused, 6000) << "most sane blocks take the SIMD path";
    }
}

// Blocks of the sparse shapes with coefficients at and just past the bounds within which
// their kernels skip range checks (+-1024 with three coefficients, +-1096 with ten), all
// of one sign or mixed: the kernels must give the scalar bytes or hand the block back.
TEST_F(JpegSimd, SparseIdctKernelsMatchScalarAtTheirBounds) {
    auto d = std::make_unique<vj::Decoder>();
    d->kernels = nullptr;
    const int32_t kValues[] = {-1097, -1096, -1025, -1024, -1, 0, 1, 1023, 1024, 1096, 1097};
    const int kCount = (int)(sizeof kValues / sizeof kValues[0]);
    for (const vj::Kernels *k : AvailableKernels()) {
        uint32_t s = 5;
        auto rnd = [&] { return s = s * 1664525u + 1013904223u, s >> 8; };
        int taken = 0;
        for (int last : {1, 2, 4, 9}) {
            for (int i = 0; i < 3000; i++) {
                int32_t blk[64] = {}, copy[64];
                // the first blocks put one value everywhere the shape allows, the rest mix them
                for (int z = 0; z <= last; z++)
                    blk[vj::kNatural[z]] =
                        kValues[i < kCount ? i : rnd() % kCount] * (i < kCount || rnd() % 2 ? 1 : -1);
                blk[vj::kNatural[last]] |= 1;
                memcpy(copy, blk, sizeof blk);
                uint8_t a[64] = {}, b[64];
                const bool done = k->idct[vj::kShapeOf.s[last]](blk, a, 8);
                vj::IdctBlock(*d, copy, last, b, 8, 8);
                if (!done) continue;
                taken++;
                ASSERT_EQ(0, memcmp(a, b, 64)) << "level " << k->level << " last " << last << " block " << i;
            }
        }
        EXPECT_GT(taken, 3000) << "the kernels took blocks near their bounds";
    }
}

// Whole-picture coefficients (16-bit, natural order) with their multipliers: any shape,
// DC-only blocks, multipliers as large as a 16-bit table gives (read as signed) and
// coefficients that push the products past 16 bits, all as the scalar path makes them.
TEST_F(JpegSimd, CoefficientIdctMatchesScalarOnRandomBlocks) {
    auto d = std::make_unique<vj::Decoder>();
    d->kernels = nullptr;
    for (const vj::Kernels *k : AvailableKernels()) {
        uint32_t s = 7;
        auto rnd = [&] { return s = s * 1664525u + 1013904223u, s >> 8; };
        int refused = 0, dcOnly = 0;
        for (int i = 0; i < 20000; i++) {
            int16_t coef[64] = {};
            const int range = (int[]){4, 60, 1000, 32767}[i % 4];
            const int qmax = (int[]){16, 255, 65535}[i / 4 % 3];
            for (int j = 0; j < 64; j++) d->qn[0][j] = (int16_t)(uint16_t)(1 + rnd() % qmax);
            const int last = i % 5 == 0 ? 0 : (int)(rnd() % 64), n = 1 + (int)(rnd() % (last + 1));
            for (int j = 0; j < n; j++)
                coef[vj::kNatural[rnd() % (last + 1)]] = (int16_t)((int)(rnd() % (2 * range + 1)) - range);
            for (int j = 0; j < 80; j++) d->zs[0][j].q = d->qn[0][vj::kNatural[j]];
            uint8_t a[64], b[64];
            memset(a, 0, sizeof a);
            const bool done = k->idctCoef(coef, d->qn[0], a, 8);
            const vj::Kernels *keep = d->kernels;
            vj::IdctFromCoef(*d, coef, 0, b, 8, 8); // no kernels: the scalar path
            d->kernels = keep;
            if (!done) {
                refused++;
                continue;
            }
            if (last == 0) dcOnly++;
            ASSERT_EQ(0, memcmp(a, b, 64)) << "level " << k->level << " block " << i << " range " << range;
        }
        EXPECT_GT(refused, 0) << "the out-of-range fallback was exercised";
        EXPECT_GT(dcOnly, 0) << "DC-only blocks took the kernel's shortcut";
        EXPECT_GT(20000 - refused, 3000) << "sane blocks take the SIMD path";
    }
}

TEST_F(JpegSimd, PicturesAreTheSameAtEveryKernelLevel) {
    JpegStartup();
    struct {
        int w, h;
        jt::Sub sub;
        bool progressive = false;
    } cases[] = {{.w = 320, .h = 240, .sub = jt::S422}, {.w = 227, .h = 149, .sub = jt::S420},
                 {.w = 161, .h = 97, .sub = jt::S444},  {.w = 64, .h = 47, .sub = jt::SGRAY},
                 {.w = 71, .h = 33, .sub = jt::SGRAY},  {.w = 33, .h = 16, .sub = jt::S420},
                 {.w = 17, .h = 9, .sub = jt::S422},    {.w = 131, .h = 77, .sub = jt::S420, .progressive = true}};
    for (auto c : cases) {
        std::vector<uint8_t> jpeg = jt::Encode(jt::Scene(c.w, c.h), c.sub, 90, c.progressive), scalar;
        VoxaJpegLimitKernels(vj::KL_SCALAR);
        ASSERT_EQ(jt::Decode(jpeg, c.w, c.h, &scalar), STATUS_SUCCESS);
        for (const vj::Kernels *k : AvailableKernels()) {
            std::vector<uint8_t> got;
            VoxaJpegLimitKernels(k->level);
            ASSERT_EQ(jt::Decode(jpeg, c.w, c.h, &got), STATUS_SUCCESS);
            EXPECT_EQ(got, scalar) << c.w << "x" << c.h << " at level " << k->level;
        }
    }
    VoxaJpegLimitKernels(vj::KL_AVX2);
    JpegShutdown();
    VoxaJpegUnload();
}

} // namespace
