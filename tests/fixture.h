// Common test fixture: a simulation of its own per test, and a verdict at the end of it on
// what a driver verifier would catch (leaks, overruns, IRQL rule breaks, SRB completion).
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "sim/classext.h"
#include "sim/kernel.h"
#include "sim/simulation.h"
#include "tests/machine.h"

// A proc-amp get or set sent through the adapter dispatcher, as a property request reaches
// the driver; its status, and the data record as it came back.
struct ProcAmpReply {
    NTSTATUS status;
    KSPROPERTY_VIDEOPROCAMP_S data;
};
inline ProcAmpReply SendProcAmp(sim::Device &device, bool set, ULONG id, LONG value = 0) {
    ProcAmpReply reply{};
    reply.data.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    reply.data.Property.Id = id;
    reply.data.Value = value;
    reply.data.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    KSPROPERTY request = reply.data.Property;
    STREAM_PROPERTY_DESCRIPTOR desc{&request, 0, &reply.data, sizeof request, sizeof reply.data};
    reply.status = device
                       .SendAdapterSrb(set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY,
                                       [&](HW_STREAM_REQUEST_BLOCK &s) { s.CommandData.PropertyInfo = &desc; })
                       .status();
    return reply;
}

class VoxaTest : public ::testing::Test {
protected:
    // Made before the fixture's own members (devices among them), so gone after them: the
    // verdict comes once they are gone, their removal included.
    VoxaTest() { StartSimulation(); }
    ~VoxaTest() override { Verdict(""); }

    void SetUp() override { simulation().kernel().ClearDbgLines(); }

    sim::Simulation &simulation() { return machine_->simulation(); }
    // Ends the test's simulation with the verdict a test gets at its end (each finding after
    // `label`), and starts a fresh one: for cases that each need a machine of their own. Every
    // device must be gone first.
    void NewSimulation(const std::string &label) {
        Verdict(label);
        machine_.reset(); // one simulation at a time
        StartSimulation();
    }

    static std::vector<std::string> Lines() { return sim::Kernel::Current().DbgLines(); }
    static void ClearLines() { sim::Kernel::Current().ClearDbgLines(); }

    // The debugger line of one trace, as the trace log wraps it at IRQL 0.
    static std::string Trace(int level, const std::string &text) {
        switch (level) {
        case 1: return "VOXA(IRQL 00): !!ERROR!! " + text + " !!\n";
        case 2: return "VOXA(IRQL 00): !WARNING! " + text + "!\n";
        case 4: return "VOXA(IRQL 00):     " + text + "\n";
        default: return "VOXA(IRQL 00): " + text + "\n";
        }
    }

    static bool HasLine(const std::string &line) {
        for (const std::string &l : Lines())
            if (l == line) return true;
        return false;
    }

    // The conditions of the assertions reported so far, all expected from `file`.
    static std::vector<std::string> AssertTexts(const char *file) {
        std::vector<std::string> out;
        for (const sim::AssertRecord &a : sim::Kernel::Current().Asserts()) {
            EXPECT_EQ(a.file, file) << a.condition;
            out.push_back(a.condition);
        }
        return out;
    }

    // Every assertion reported so far, one readable line each; empty when none fired.
    static std::string FiredAsserts() {
        std::string all;
        for (const sim::AssertRecord &a : sim::Kernel::Current().Asserts())
            all += "  " + a.condition + " (" + a.file + ":" + std::to_string(a.line) + ")\n";
        return all;
    }

    static std::string AllLines() {
        std::string all;
        for (const std::string &l : Lines()) all += "  " + l;
        return all;
    }

private:
    void StartSimulation() {
        machine_.emplace();
        simulation().LoadDriver();
        simulation().kernel().ClearDbgLines();
    }
    void Verdict(const std::string &label) {
        const std::string prefix = label.empty() ? "" : label + ": ";
        for (const std::string &p : simulation().kernel().Problems()) ADD_FAILURE() << prefix << "verifier: " << p;
        for (const std::string &p : simulation().classExtension().SrbProblems())
            ADD_FAILURE() << prefix << "SRB: " << p;
    }

    std::optional<voxatest::Machine> machine_;
};
