// IEEE 1180-1990 accuracy of the integer IDCT: random blocks in three ranges (and their
// negations), forward-transformed and rounded in double precision, inverse-transformed by
// the decoder and by a double-precision reference, compared with the standard's limits.
#include <gtest/gtest.h>

#include <cmath>

#include "jpeg/jpegint.h"

namespace {

struct Rand1180 { // the generator the standard prescribes
    long seed = 1;
    // Gives whole numbers from -lo to hi. For (256, 255), x is below 1 before scaling, so it ends
    // below 512, is cut to 0..511 and shifted to -256..255.
    long Next(long lo, long hi) {
        // The mask keeps the state at 32 bits where long is wider.
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFFL;
        long i = seed & 0x7FFFFFFEL;
        double x = (double)i / (double)0x7FFFFFFF;
        x *= (double)(hi + lo + 1);
        return (long)x - lo;
    }
};

// Separable double-precision transforms: C[u][x] = c(u)/2 cos((2x+1)u pi/16).
struct Basis {
    double c[8][8];
    Basis() {
        // The rows are orthonormal, so the same table serves both directions, transposed for the
        // inverse. Row 0 is a constant 0.3536, and a block of all ones gets a DC of 64 x 0.125 =
        // 8.
        for (int u = 0; u < 8; u++)
            for (int x = 0; x < 8; x++) c[u][x] = (u ? 0.5 : 0.5 * M_SQRT1_2) * std::cos((2 * x + 1) * u * M_PI / 16);
    }
};
const Basis kB;

// Rows first, then columns: t holds horizontal frequencies for each line y, which makes 2 x 512
// products instead of 4096.
void Fdct(const double in[64], double out[64]) {
    double t[64];
    for (int y = 0; y < 8; y++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int x = 0; x < 8; x++) s += kB.c[u][x] * in[y * 8 + x];
            t[y * 8 + u] = s;
        }
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int y = 0; y < 8; y++) s += kB.c[v][y] * t[y * 8 + u];
            out[v * 8 + u] = s;
        }
}

// Leaves its results unrounded; the test rounds them once, just before comparing.
void Idct(const double in[64], double out[64]) {
    double t[64];
    for (int v = 0; v < 8; v++)
        for (int x = 0; x < 8; x++) {
            double s = 0;
            for (int u = 0; u < 8; u++) s += kB.c[u][x] * in[v * 8 + u];
            t[v * 8 + x] = s;
        }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double s = 0;
            for (int v = 0; v < 8; v++) s += kB.c[v][y] * t[v * 8 + x];
            out[y * 8 + x] = s;
        }
}

double Clip(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

TEST(JpegIdct, MeetsIeee1180) {
    struct Range {
        long lo, hi;
    } ranges[] = {{256, 255}, {5, 5}, {300, 300}};
    const int kBlocks = 10000;
    for (Range r : ranges)
        for (int sign : {1, -1}) {
            // Restarted for each pass, so sign -1 sees exactly the negated blocks of sign 1.
            Rand1180 rnd;
            double err[64] = {}, sq[64] = {};
            long peak = 0;
            for (int b = 0; b < kBlocks; b++) {
                double px[64], coefD[64], ref[64];
                for (int i = 0; i < 64; i++) px[i] = (double)(rnd.Next(r.lo, r.hi) * sign);
                Fdct(px, coefD);
                int32_t coef[64], ws[64], out[64];
                for (int i = 0; i < 64; i++) {
                    // Both inverse transforms start from the same rounded 12-bit coefficients, so
                    // the forward transform's rounding never counts as an error of the decoder.
                    coefD[i] = Clip(std::nearbyint(coefD[i]), -2048, 2047);
                    coef[i] = (int32_t)coefD[i];
                }
                Idct(coefD, ref);
                vj::IdctRaw(coef, ws, out);
                for (int i = 0; i < 64; i++) {
                    long want = (long)Clip(std::nearbyint(ref[i]), -256, 255);
                    long got = (long)Clip(out[i], -256, 255);
                    long e = got - want;
                    if (std::labs(e) > peak) peak = std::labs(e);
                    // Signed errors cancel and so reveal a bias at this position; the squares
                    // below add up regardless of sign.
                    err[i] += (double)e;
                    sq[i] += (double)(e * e);
                }
            }
            double totalErr = 0, totalSq = 0, worstMse = 0, worstMe = 0;
            for (int i = 0; i < 64; i++) {
                totalErr += err[i];
                totalSq += sq[i];
                worstMse = std::max(worstMse, sq[i] / kBlocks);
                worstMe = std::max(worstMe, std::fabs(err[i]) / kBlocks);
            }
            SCOPED_TRACE(testing::Message() << "range -" << r.lo << ".." << r.hi << " sign " << sign);
            // With a peak of 1, each squared error counts as one miss. Over 10000 blocks, 0.06
            // allows 600 misses at one position and 0.015 a net bias of 150; over all 640000
            // samples, 0.02 allows 12800 misses and 0.0015 a net bias of 960.
            EXPECT_LE(peak, 1);
            EXPECT_LE(worstMse, 0.06);
            EXPECT_LE(totalSq / (64.0 * kBlocks), 0.02);
            EXPECT_LE(worstMe, 0.015);
            EXPECT_LE(std::fabs(totalErr) / (64.0 * kBlocks), 0.0015);
        }
    // An all-zero block has to come out as exact zeros, with no tolerance.
    int32_t zero[64] = {}, ws[64], out[64];
    vj::IdctRaw(zero, ws, out);
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[i], 0);
}

} // namespace
