// The simulated kernel's own checks: they are what make the driver tests trustworthy.
#include <cstring>
#include <memory>

#include "driver/voxa.h"
#include "tests/fixture.h"

// Exercises the simulated kernel through the calls a driver makes, then checks what sim::Kernel
// recorded about them. Most tests break a rule on purpose and compare the text and order of the
// findings. Violations() holds broken rules, while Problems() also reports what is still
// outstanding, such as a live block or a pending request, so it can shrink again once the work is
// finished. Tests that provoke violations clear them at the end. The last two tests use no
// fixture, because they construct sim::Simulation themselves and only one may run at a time.
class SimKernelTest : public VoxaTest {};

TEST_F(SimKernelTest, PoolTracksTagsAndCatchesOverrunLeakAndDoubleFree) {
    auto &k = sim::Kernel::Current();
    auto *p = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, 16, VOXA_POOL_TAG));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(k.LiveBlocksWithTag(VOXA_POOL_TAG), 1u);
    EXPECT_EQ(k.Problems().size(), 1u); // live block = leak if the test ended now
    // Valid indexes are 0 to 15. A plain store cannot report itself, so the overrun shows up only
    // when the kernel later examines the block, ahead of the finding for the second free.
    p[16] = 0;                          // one byte past the end
    ExFreePool(p);
    ExFreePool(p);
    auto v = k.Violations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[0].find("buffer overrun"), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("double or bad free"), std::string::npos) << v[1];
    k.ClearViolations();
}

TEST_F(SimKernelTest, AllocationFailureInjection) {
    auto &k = sim::Kernel::Current();
    // The count starts here and hits one allocation: a succeeds, b fails, c succeeds again.
    k.FailNthAllocation(2);
    void *a = ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG);
    void *b = ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG);
    void *c = ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    k.FailAllAllocations(true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG), nullptr);
    k.FailAllAllocations(false);
    // One failure is b, the other the call made while all allocations were failing.
    EXPECT_EQ(k.Pool().failedAllocations, 2u);
    ExFreePool(a);
    ExFreePool(c);
}

TEST_F(SimKernelTest, IrqlRulesAreChecked) {
    auto &k = sim::Kernel::Current();
    KEVENT event;
    // Already signalled, so the wait below has nothing to wait for and only its IRQL is in
    // question.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    {
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        void *p = ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG); // allowed here
        ExFreePool(p);
        EXPECT_TRUE(k.Violations().empty());
        // A null timeout means wait without limit, which the kernel permits only below
        // DISPATCH_LEVEL.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    {
        // DISPATCH_LEVEL is 2, so this block runs at 3, where even nonpaged pool is off limits.
        // The inner allocation is evaluated first, hence its finding precedes the one for the
        // free.
        sim::IrqlScope high(DISPATCH_LEVEL + 1);
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG));
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    auto v = k.Violations();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NE(v[0].find("KeWaitForSingleObject at IRQL 2"), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("ExAllocatePoolWithTag at IRQL 3"), std::string::npos) << v[1];
    EXPECT_NE(v[2].find("ExFreePool at IRQL 3"), std::string::npos) << v[2];
    k.ClearViolations();
}

// The driver's assertion macro, reporting as one of its files would.
#define VOXA_ASSERT_FILE "Param"

TEST_F(SimKernelTest, AssertionsAreRecordedNotFatal) {
    // The macro keeps the condition's source text and execution carries on, so the checks below
    // can run.
    VOXA_ASSERT(1 + 1 == 3);
    auto a = sim::Kernel::Current().Asserts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].condition, "1 + 1 == 3");
    EXPECT_EQ(a[0].file, "Param");
    EXPECT_GT(a[0].line, 0u);
}

TEST_F(SimKernelTest, BoundedFormatterBehavesLikeTheKernelOne) {
    char buf[8];
    // The filler shows which bytes the formatter touched.
    std::memset(buf, 'x', sizeof buf);
    auto format = [&](size_t count, const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        int n = _vsnprintf(buf, count, fmt, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(format(8, "%d", 123), 3);
    EXPECT_STREQ(buf, "123");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(format(4, "%s", "abcdef"), -1); // cut, and left without a terminator
    // Compared by length because nothing in buf ends the string: four characters were written and
    // the other four bytes are still filler.
    EXPECT_EQ(std::string(buf, 8), "abcdxxxx");
}

TEST_F(SimKernelTest, QueryRequestMachineryIsCheckedLikeTheIoManager) {
    auto &k = sim::Kernel::Current();
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    DEVICE_OBJECT target;
    PIO_STACK_LOCATION seen = nullptr;
    target.dispatch = [&](PIRP irp) {
        seen = irp->Tail.Overlay.CurrentStackLocation;
        return STATUS_PENDING; // completed below, as a driver completing later would
    };
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, &target, nullptr, 0, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_PNP);
    EXPECT_EQ(IofCallDriver(&target, irp), STATUS_PENDING);
    EXPECT_EQ(seen, next); // the next location became the target's
    EXPECT_EQ(seen->DeviceObject, &target);
    ASSERT_EQ(k.Problems().size(), 1u); // pending and not completed
    EXPECT_NE(k.Problems()[0].find("never completed"), std::string::npos);
    // Completion fills iosb and signals the event, which is what a caller that got STATUS_PENDING
    // waits on.
    sim::CompleteIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(event.Header.SignalState, 1);
    EXPECT_TRUE(k.Problems().empty());

    // Stays raised to the end of the test. Building the request is what requires PASSIVE_LEVEL;
    // completing it at once keeps a pending request out of the findings.
    sim::IrqlScope dispatch(DISPATCH_LEVEL);
    sim::CompleteIrp(IoBuildSynchronousFsdRequest(IRP_MJ_PNP, &target, nullptr, 0, nullptr, &event, &iosb), 0);
    ASSERT_EQ(k.Violations().size(), 1u);
    EXPECT_NE(k.Violations()[0].find("needs PASSIVE_LEVEL"), std::string::npos);
    k.ClearViolations();
}

TEST_F(SimKernelTest, FloatingPointSavesAreRestoredInOrderAtTheirIrql) {
    auto &k = sim::Kernel::Current();
    KFLOATING_SAVE outer, inner;
    ASSERT_EQ(KeSaveFloatingPointState(&outer), STATUS_SUCCESS);
    ASSERT_EQ(KeSaveFloatingPointState(&inner), STATUS_SUCCESS);
    // The refused restore releases nothing: both saves stay outstanding and are reported together
    // as one problem beside the violation.
    KeRestoreFloatingPointState(&outer); // not the latest
    EXPECT_EQ(k.Problems().size(), 2u);  // that, and two saves outstanding
    KeRestoreFloatingPointState(&inner);
    {
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        // Wrong IRQL, yet the save is still taken off, so afterwards Problems() equals the
        // violations alone.
        KeRestoreFloatingPointState(&outer); // saved at PASSIVE_LEVEL
    }
    const std::vector<std::string> v = k.Violations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[0].find("not the latest save of this thread"), std::string::npos) << v[0];
    EXPECT_EQ(v[1], "KeRestoreFloatingPointState at IRQL 2, saved at IRQL 0");
    EXPECT_EQ(k.Problems(), v); // nothing left outstanding
    k.ClearViolations();
}

// Each simulation is a machine of its own: what one leaves (raised IRQL, pool, findings,
// rewritten driver data, the registration) is not found by the next.
TEST(Simulation, StartsCleanAndPutsBackTheDriverDataItKeeps) {
    ULONG table = 7;
    {
        // The listed range is remembered on construction and written back on destruction, so table
        // goes from 9 back to 7.
        sim::Simulation first({{&table, sizeof table}});
        EXPECT_EQ(first.LoadDriver(), STATUS_SUCCESS);
        table = 9;
        sim::Kernel::Current().SetIrql(DISPATCH_LEVEL);
        ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG); // left for the simulation to take
        sim::Kernel::Current().AddViolation("left behind");
    }
    EXPECT_EQ(table, 7u);
    sim::Simulation second;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(second.Problems().empty());
    EXPECT_EQ(second.kernel().Pool().totalAllocations, 0u);
    EXPECT_FALSE(second.registration().done);
    EXPECT_EQ(&sim::Simulation::Current(), &second);
}

TEST(SimulationDeathTest, OneRunsAtATimeAndThePlatformNeedsOne) {
    // The statement runs in a child process, so its abort leaves this one without a simulation, as
    // the next check needs.
    EXPECT_DEATH(
        {
            sim::Simulation first;
            sim::Simulation second;
        },
        "a second simulation while one runs");
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPool, 8, VOXA_POOL_TAG), "no simulation runs");
    // release() gives up ownership without running the destructor, so the device is still attached
    // when the simulation is destroyed.
    EXPECT_DEATH(
        {
            sim::Simulation simulation;
            auto device = std::make_unique<sim::Device>();
            device.release(); // never unplugged
        },
        "a device outlives its simulation");
}
