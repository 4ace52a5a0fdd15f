// The images under test: the shipped pair of one target build, loaded afresh for every test
// so that each starts with the driver's tables and trace slots as the kernel loads them.
#pragma once
#include <string>

#include "sim/image_loader.h"

namespace voxaimage {

// The build directory's bin/ given on the command line.
const std::string &ImageDirectory();
// The images of the running test.
sim::ShippedImages &Images();

// While it lives, the simulation drives its own 32-bit build of the driver and decoder
// instead of the images.
class HostBuild {
public:
    HostBuild();
    ~HostBuild();
    HostBuild(const HostBuild &) = delete;
    HostBuild &operator=(const HostBuild &) = delete;
};

} // namespace voxaimage
