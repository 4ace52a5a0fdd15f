// The decoder image on a system with the extended-state save (AVX kernels, every decode
// inside KeSaveExtendedProcessorState) and on one without it (the SSE kernels): the same
// bytes either way, the routines found at load rather than imported, every save restored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/image_loader.h"
#include "sim/image_stack.h"
#include "sim/kernel.h"
#include "sim/scene.h"
#include "tests/image/images.h"

namespace {

class ExtendedState : public voxaimage::ImageTest {};

bool ProcessorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

struct Decodes {
    std::vector<std::vector<uint8_t>> frames;
    size_t saves = 0;
};

// Every picture through a freshly loaded decoder image, on a system that does or does not
// offer the extended-state routines.
Decodes DecodeAll(bool offer, const std::vector<std::vector<uint8_t>> &pictures, int w, int h) {
    sim::Kernel &k = sim::Kernel::Current();
    k.OfferExtendedStateSave(offer);
    const size_t before = k.ExtendedStateSaves();
    Decodes run;
    {
        sim::ImageLoader loader;
        sim::DecoderImage decoder(loader, voxaimage::ImageDirectory() + "/voxajpeg.sys");
        for (const std::string &i : decoder.image().Imports())
            EXPECT_EQ(i.find("ExtendedProcessorState"), std::string::npos) << "imported by name: " << i;
        sim::CallImage(decoder.jpegStartup);
        for (const std::vector<uint8_t> &jpeg : pictures) {
            std::vector<uint8_t> in(jpeg), dib(sim::DibStride(w) * h);
            EXPECT_EQ(sim::CallImage(decoder.convertJpeg2Rgb, in.data(), (ULONG)in.size(), dib.data(),
                                     (ULONG)dib.size(), w, h),
                      STATUS_SUCCESS);
            run.frames.push_back(dib);
        }
        sim::CallImage(decoder.jpegShutdown);
    }
    run.saves = k.ExtendedStateSaves() - before;
    k.OfferExtendedStateSave(true);
    EXPECT_TRUE(k.Problems().empty()) << k.Problems().front();
    return run;
}

TEST_F(ExtendedState, SameBytesWithAndWithoutTheExtendedStateSave) {
    const int w = 320, h = 240;
    std::vector<std::vector<uint8_t>> pictures;
    const std::vector<uint8_t> rgb = sim::Scene::Render(w, h, 5);
    for (sim::Sampling s : {sim::Sampling::S422, sim::Sampling::S420, sim::Sampling::S444}) {
        sim::JpegOptions o;
        o.sampling = s;
        pictures.push_back(sim::EncodeJpeg(rgb.data(), w, h, o));
        o.progressive = true;
        pictures.push_back(sim::EncodeJpeg(rgb.data(), w, h, o));
    }
    const Decodes with = DecodeAll(true, pictures, w, h), without = DecodeAll(false, pictures, w, h);
    EXPECT_EQ(without.saves, 0u) << "no extended-state save where the system has none";
    if (ProcessorHasAvx2())
        EXPECT_EQ(with.saves, pictures.size()) << "one extended-state save per decode on the AVX2 kernels";
    else
        EXPECT_EQ(with.saves, 0u) << "no AVX2 here: the SSE kernels need no extended-state save";
    ASSERT_EQ(with.frames.size(), without.frames.size());
    for (size_t i = 0; i < with.frames.size(); i++) EXPECT_EQ(with.frames[i], without.frames[i]) << "picture " << i;
}

} // namespace
