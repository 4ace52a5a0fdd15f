// The images under test: the shipped pair of one target build, loaded afresh into every
// simulation a test makes, so that each starts with the driver's tables and trace slots as
// the kernel loads them.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "sim/image_loader.h"
#include "sim/simulation.h"

namespace voxaimage {

// The build directory's bin/ given on the command line.
const std::string &ImageDirectory();
// The images loaded into the running simulation.
sim::ShippedImages &Images();

// A test of the images: a simulation of its own, the images loaded into it.
class ImageTest : public ::testing::Test {
protected:
    ImageTest();
    ~ImageTest() override;
};
// Ends the running ImageTest's simulation and starts another, the images loaded afresh into
// it: for a run that must start as a machine starts. Every device must be gone first.
sim::Simulation &FreshSimulation();

// While it lives, the test's simulation (a fresh one) drives the simulation's own 32-bit
// build of the driver and decoder instead of the images; a fresh one with the images follows.
class HostBuild {
public:
    HostBuild();
    ~HostBuild();
    HostBuild(const HostBuild &) = delete;
    HostBuild &operator=(const HostBuild &) = delete;
};

} // namespace voxaimage
