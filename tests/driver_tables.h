// The driver's writable data that each simulation of the tests and fuzz targets puts back.
#pragma once
#include <vector>

#include "driver/voxa.h"
#include "sim/simulation.h"

namespace voxatest {

// The driver's writable tables: camera initialisation rewrites the published ranges, sizes
// and picture-control ranges, and tests spoil the rest (and the trace level). A test's simulation puts them back
// as it found them, so that every test starts from the tables as loaded.
inline std::vector<sim::DriverData> DriverTables() {
    return {
        {&StreamFormat320x240, sizeof StreamFormat320x240},
        {&StreamFormat160x128, sizeof StreamFormat160x128},
        {StreamFormats, sizeof StreamFormats},
        {&FrameSizeCount, sizeof FrameSizeCount},
        {FrameWidths, sizeof FrameWidths},
        {&BrightnessRange, sizeof BrightnessRange},
        {&ContrastRange, sizeof ContrastRange},
        {&HueRange, sizeof HueRange},
        {&BrightnessDefault, sizeof BrightnessDefault},
        {&ContrastDefault, sizeof ContrastDefault},
        {&HueDefault, sizeof HueDefault},
        {&StreamInfo, sizeof StreamInfo},
        {&StreamHeader, sizeof StreamHeader},
        {&Topology, sizeof Topology},
        {DevicePropertySets, sizeof DevicePropertySets},
        {StreamPropertySets, sizeof StreamPropertySets},
        {&CameraCallbacks, sizeof CameraCallbacks},
        {&CameraCallbacksEx, sizeof CameraCallbacksEx},
        {&StandardMedium, sizeof StandardMedium},
        {&DebugLevel, sizeof DebugLevel},
    };
}

} // namespace voxatest
