/*
 * Makes one simulation findable by the platform routines while it lives, and copies the named
 * driver data at construction so that the destructor can write it back.
 */
#include "sim/simulation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {
std::atomic<Simulation *> gRunning{nullptr};
} // namespace

Simulation::Simulation(const std::vector<DriverData> &kept) {
    for (const DriverData &d : kept) {
        const auto *bytes = static_cast<const uint8_t *>(d.address);
        kept_.push_back({d, std::vector<uint8_t>(bytes, bytes + d.size)});
    }
    gRunning = this; // the kernel has made sure it is the only one
}

Simulation::~Simulation() {
    for (const Kept &k : kept_) std::memcpy(k.data.address, k.bytes.data(), k.bytes.size());
    // The members are destroyed after this body, so their destructors must not rely on Current().
    gRunning = nullptr;
}

Simulation &Simulation::Current() {
    Simulation *s = gRunning.load(std::memory_order_acquire);
    if (!s) {
        std::fputs("sim: no simulation runs (create a sim::Simulation)\n", stderr);
        std::abort();
    }
    return *s;
}

std::vector<std::string> Simulation::Problems() const {
    std::vector<std::string> out = kernel_.Problems();
    for (const std::string &p : classExtension_.SrbProblems()) out.push_back("SRB: " + p);
    return out;
}

} // namespace sim
