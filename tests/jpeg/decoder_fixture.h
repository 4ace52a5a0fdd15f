// A decoder started for each test and checked when it ends: nothing of the decoder's pool
// left, no verifier finding.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "sim/kernel.h"

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Kernel::Get().Reset();
        JpegStartup();
    }
    void TearDown() override {
        JpegShutdown();
        EXPECT_EQ(VoxaJpegUnload(), 0u);
        EXPECT_EQ(sim::Kernel::Get().LiveBlocksWithTag(vj::kPoolTag), 0u) << "decoder leaked";
        for (const std::string &p : sim::Kernel::Get().Problems()) ADD_FAILURE() << p;
        sim::Kernel::Get().ReleaseAllBlocks();
    }
};
