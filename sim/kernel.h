// Host imitation of the NT kernel services the drivers call, with the checks a driver
// verifier makes. Each simulation (sim/simulation.h) owns one; the platform routines reach
// the running simulation's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt.h"

// The simulation's own device and driver objects; the drivers only pass pointers to them.
struct _DEVICE_OBJECT {
    std::function<NTSTATUS(PIRP)> dispatch; // who answers IRPs sent to this object
    const char *name = "";
};
struct _DRIVER_OBJECT {
    const char *name = "";
};

namespace sim {
// A driver's entry point, as the simulation calls the host build's or a loaded image's.
typedef NTSTATUS(NTAPI *PDRIVER_ENTRY_ROUTINE)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
} // namespace sim

namespace sim {

struct AssertRecord {
    std::string condition;
    std::string file;
    unsigned line;
};

struct PoolStats {
    size_t liveBlocks = 0;
    size_t liveBytes = 0;
    size_t totalAllocations = 0;  // successful allocations so far
    size_t failedAllocations = 0; // refused (injected) allocations so far
    size_t frees = 0;
};

struct LiveBlock {
    ULONG tag;
    size_t size;
    const void *address;
};

class Simulation;

class Kernel {
public:
    // The running simulation's kernel. A platform routine called while no simulation runs is
    // a broken test or tool: it stops the process with a line that says so.
    static Kernel &Current();
    // Frees the blocks still live: a simulation takes its pool with it.
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    // ---- debug output ----
    std::vector<std::string> DbgLines() const; // each DbgPrint call, text as printed
    void ClearDbgLines();
    void SetEcho(bool echo); // also print DbgPrint lines to stderr
    void SetDbgSink(std::function<void(const std::string &)> sink);
    // Whether DbgLines keeps what is printed (long runs turn it off and use a sink).
    void SetKeepDbgLines(bool keep);

    // ---- assertions ----
    std::vector<AssertRecord> Asserts() const;
    void ClearAsserts();

    // ---- IRQL, per calling thread (PASSIVE_LEVEL for every thread of a new kernel) ----
    void SetIrql(KIRQL irql);
    KIRQL Irql() const;

    // ---- pool ----
    PoolStats Pool() const;
    std::vector<LiveBlock> LiveBlocks() const;
    size_t LiveBlocksWithTag(ULONG tag) const;
    // The nth allocation from now fails (1 = the next one); 0 cancels.
    void FailNthAllocation(unsigned nth);
    void FailAllAllocations(bool fail);

    // ---- verifier findings: IRQL rule breaks, pool overruns, bad or double frees ----
    std::vector<std::string> Violations() const;
    void AddViolation(const std::string &what);
    // Forgets the findings so far: a test whose findings were the point has read them.
    void ClearViolations();

    // Leaks (live blocks) and violations as readable lines; empty when clean.
    std::vector<std::string> Problems() const;

    // Waits so far (KeWaitForSingleObject calls).
    size_t Waits() const;
    // Runs before every wait: a thread that blocks lets deferred work run (the class
    // extension's worker), as a processor that waits lets others on.
    void SetBeforeWait(std::function<void()> hook);

    // ---- I/O manager ----
    void FailIrpBuild(bool fail);

    // ---- clock behind KeQueryPerformanceCounter (10 MHz: one tick = 100 ns) ----
    void SetTime100ns(int64_t t);
    void AdvanceTime100ns(int64_t dt);
    int64_t Time100ns() const;
    // Counter ticks per second KeQueryPerformanceCounter reports (10 MHz by default; real
    // machines show the ACPI timer's 3.579545 MHz, the TSC's GHz, and more).
    void SetPerformanceFrequency(int64_t ticksPerSecond);

    // ---- extended processor state (AVX): a later system's routines, found at run time ----
    // Whether MmGetSystemRoutineAddress finds KeSaveExtendedProcessorState and its restore
    // (yes by default, as on every system with AVX; no, as on the earlier ones).
    void OfferExtendedStateSave(bool offer);
    size_t ExtendedStateSaves() const; // so far

    // What the platform routines of kernel.cpp keep; defined there.
    struct State;
    State &state() const { return *state_; }

private:
    friend class Simulation; // a kernel lives and dies with its simulation
    Kernel();

    std::unique_ptr<State> state_;
};

// Completes an IRP the way the I/O manager does for a synchronous request: status block,
// event, release. For targets that answered STATUS_PENDING.
void CompleteIrp(PIRP irp, NTSTATUS status);

// Restores the caller's IRQL when it leaves scope.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql) : saved_(Kernel::Current().Irql()) { Kernel::Current().SetIrql(irql); }
    ~IrqlScope() { Kernel::Current().SetIrql(saved_); }
    IrqlScope(const IrqlScope &) = delete;
    IrqlScope &operator=(const IrqlScope &) = delete;

private:
    KIRQL saved_;
};

} // namespace sim
