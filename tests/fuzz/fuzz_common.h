// What every fuzz target shares: a reader over the input bytes, the seed corpus writer, and
// the verdict after each input (the verifier's findings are crashes, so libFuzzer keeps them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/simulation.h"

namespace voxafuzz {

using Bytes = std::vector<uint8_t>;

// Reads fixed fields from the front of the input; past its end every field reads as zero, so
// a short input is still a whole (if dull) request.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
    // Up to n bytes (fewer at the end of the input).
    Bytes Take(size_t n);
    Bytes Rest() { return Take(size_ - at_); }
    bool Done() const { return at_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Appends fields as Input reads them.
struct Writer {
    Bytes out;
    Writer &U8(uint32_t v) {
        out.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Writer &U16(uint32_t v) { return U8(v >> 8).U8(v); }
    Writer &U32(uint32_t v) { return U16(v >> 16).U16(v); }
    Writer &Put(const Bytes &b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
};

// Each target defines its seeds; `--seeds=DIR` on the command line writes them there and exits.
Bytes::size_type WriteSeeds(const char *dir);
std::vector<Bytes> Seeds();
// A target's own "--" flags (libFuzzer leaves them alone), before the first input; by
// default there are none.
void TargetFlags(int argc, char **argv);

// A simulation of its own for one input of `target`: the driver loaded, trace lines
// formatted but not kept, the driver's tables put back at its end. Made before the input's
// devices, so that it ends after them: then any leak, overrun, IRQL rule break or SRB not
// completed exactly once aborts (a finding).
class InputSimulation {
public:
    explicit InputSimulation(const char *target);
    ~InputSimulation();
    InputSimulation(const InputSimulation &) = delete;
    InputSimulation &operator=(const InputSimulation &) = delete;

    sim::Simulation &simulation() { return simulation_; }

private:
    const char *target_;
    sim::Simulation simulation_;
};

} // namespace voxafuzz
