// One simulated machine: the kernel, and the stream class and class extension with the
// driver's registration and the devices plugged in. Each test, each run of the tool and each
// fuzz input makes its own and drops it at the end, with all it holds: pool, trace, findings,
// the registration (the next one calls DriverEntry again).
//
// The drivers call the platform as plain routines, so those reach the running simulation:
// one runs at a time in a process (a second while one lives stops the process), shared by
// every thread the test or the simulation starts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/classext.h"
#include "sim/kernel.h"

namespace sim {

// Writable driver data that a simulation puts back, when it ends, as it found it: the static
// tables a camera's initialisation rewrites, which would otherwise carry one simulation's
// camera into the next. The simulation knows the driver only through what it registers, so
// whoever links the driver names them.
struct DriverData {
    void *address;
    size_t size;
};

class Simulation {
public:
    explicit Simulation(const std::vector<DriverData> &kept = {});
    // Every device must be gone first.
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // The running one; stops the process when none runs.
    static Simulation &Current();

    Kernel &kernel() { return kernel_; }
    const Kernel &kernel() const { return kernel_; }
    ClassExtension &classExtension() { return classExtension_; }
    const ClassExtension &classExtension() const { return classExtension_; }

    // The driver: what it registered, loading it, and whose DriverEntry loads it.
    Registration &registration() { return classExtension_.registration(); }
    NTSTATUS LoadDriver() { return classExtension_.LoadDriver(); }
    void UseDriverEntry(PDRIVER_ENTRY_ROUTINE entry) { classExtension_.UseDriverEntry(entry); }

    // What a driver verifier would report so far: the kernel's findings (leaks, overruns,
    // IRQL rule breaks), then each SRB not completed exactly once, "SRB: " before it.
    std::vector<std::string> Problems() const;

private:
    struct Kept {
        DriverData data;
        std::vector<uint8_t> bytes;
    };
    std::vector<Kept> kept_;
    Kernel kernel_; // first in, last out: the class extension uses it
    ClassExtension classExtension_;
};

} // namespace sim
