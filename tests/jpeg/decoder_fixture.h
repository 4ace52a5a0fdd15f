// A simulation of its own for each decoder test, and a verdict when the test ends: no
// verifier finding. DecoderTest also starts the decoder and finds nothing of its pool left.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "sim/kernel.h"
#include "sim/simulation.h"
#include "tests/machine.h"

class DecoderSimulationTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string &p : simulation.kernel().Problems()) ADD_FAILURE() << p;
    }

    voxatest::Machine machine;
    sim::Simulation &simulation = machine.simulation();
};

class DecoderTest : public DecoderSimulationTest {
protected:
    void SetUp() override { JpegStartup(); }
    void TearDown() override {
        JpegShutdown();
        EXPECT_EQ(VoxaJpegUnload(), 0u);
        EXPECT_EQ(simulation.kernel().LiveBlocksWithTag(vj::kPoolTag), 0u) << "decoder leaked";
        DecoderSimulationTest::TearDown();
    }
};
