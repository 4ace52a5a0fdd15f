// One test's machine: a simulation that keeps the driver's tables, and whatever the test
// program loads into each one it makes (the image tests: the shipped images, so that the
// shared suites they run drive the images).
#pragma once
#include <functional>
#include <memory>

#include "sim/simulation.h"
#include "tests/driver_tables.h"

namespace voxatest {

// What a program loads into a machine's simulation; it goes before the simulation does.
class MachineLoad {
public:
    virtual ~MachineLoad() = default;
};
// Set once by a program's main, before any test runs; none by default.
inline std::function<std::unique_ptr<MachineLoad>()> gMachineLoad;

class Machine {
public:
    Machine() : load_(gMachineLoad ? gMachineLoad() : nullptr) {}
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    sim::Simulation &simulation() { return simulation_; }

private:
    sim::Simulation simulation_{DriverTables()};
    std::unique_ptr<MachineLoad> load_; // after the simulation: unloaded before it ends
};

} // namespace voxatest
