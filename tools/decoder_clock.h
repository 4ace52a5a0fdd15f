// The decoder's share of the CPU in `voxacam run`.
#pragma once
#include <cstdint>

namespace voxacam {

// Time (sim::MonotonicNs) spent in ConvertJpeg2RGB since the program started.
uint64_t DecoderCpuNs();

} // namespace voxacam
