// A camera brought up for the tool as the platform brings one up: the driver loaded (this
// build's, or the shipped images from a directory), a virtual camera plugged in, start-up and
// stream information through the stream class, one stream opened at a published size, and
// every property request through the stream class's property layer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "sim/camera.h"
#include "sim/classext.h"
#include "sim/image_loader.h"
#include "sim/kernel.h"
#include "sim/simulation.h"

namespace voxacam {

std::string SizeText(long width, long height);
std::string StatusHex(NTSTATUS status);

class CameraSession {
public:
    // Loads the driver into the simulation (from `imagesDir` when it is not empty: the 32-bit
    // tool only) and brings the camera up; throws one line when any step fails. The simulation
    // outlives the session.
    CameraSession(sim::Simulation &simulation, const sim::CameraDescription &description, const std::string &imagesDir);
    // Stops and closes the stream; the device then goes (uninitialised), the images after it.
    ~CameraSession();
    CameraSession(const CameraSession &) = delete;
    CameraSession &operator=(const CameraSession &) = delete;

    sim::Device &device() { return *device_; }
    sim::VirtualCamera &camera() { return camera_; }
    const sim::StreamInfoView &info() const { return info_; }
    // "voxacam.sys (this build)" or the images' directory.
    const std::string &driverName() const { return driverName_; }

    // The published format of that size (0x0: the first one, the camera's default); throws
    // with the sizes published when there is none.
    const KS_DATARANGE_VIDEO &Format(int width, int height) const;
    // Data intersection and stream open at that format, then the capture start.
    void Open(const KS_DATARANGE_VIDEO &format);
    void Start();
    // Capture stop and stream close, as the stream class and class extension do them.
    void Close();
    long width() const { return width_; }
    long height() const { return height_; }

private:
    std::unique_ptr<sim::ShippedImages> images_; // outlives the device: its code runs the driver
    sim::VirtualCamera camera_;
    std::unique_ptr<sim::Device> device_;
    sim::StreamInfoView info_;
    std::string driverName_;
    long width_ = 0, height_ = 0;
};

// ---- what an application reads and sets, through the property layer ----

struct ProcAmpName {
    const char *name;
    ULONG id;
};
// The proc-amp items an application may find (the standard set's first ten).
const std::vector<ProcAmpName> &ProcAmpItems();
// The id of "brightness", "contrast" or "hue"...; false for a name not in ProcAmpItems.
bool ProcAmpId(const std::string &name, ULONG *id);

struct ControlView {
    std::string name;
    ULONG id = 0;
    bool published = false; // basic support answered a stepped range
    LONG minimum = 0, maximum = 0, step = 0;
    bool hasDefault = false;
    LONG defaultValue = 0;
    NTSTATUS getStatus = STATUS_PENDING;
    LONG value = 0;        // the current value, when getStatus succeeded
    bool settable = false; // basic support's access flags
};
// One item: basic support, default values, and a get.
ControlView ReadControl(sim::Device &device, const ProcAmpName &item);

struct SetResult {
    NTSTATUS setStatus = STATUS_PENDING;
    NTSTATUS getStatus = STATUS_PENDING;
    LONG value = 0; // read back
};
// A set, then a get, as an application sets a control and reads it back.
SetResult SetControl(sim::Device &device, ULONG id, LONG value);
// "the driver publishes 0..8", or why the range could not be read.
std::string PublishedRange(sim::Device &device, ULONG id);

// KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE of stream 0: the interval in 100 ns units.
NTSTATUS ActualFrameInterval(sim::Device &device, int64_t *interval, int64_t *maxAvailable);
// KSPROPERTY_VIDEOCONTROL_CAPS of stream 0.
NTSTATUS VideoControlCaps(sim::Device &device, ULONG *caps);
NTSTATUS VideoControlMode(sim::Device &device, LONG *mode);
// KSPROPERTY_VIDEOCONTROL_FRAME_RATES of stream 0 at format `range`: the intervals offered.
NTSTATUS FrameRates(sim::Device &device, ULONG range, long width, long height, std::vector<int64_t> *intervals);
// KSPROPERTY_DROPPEDFRAMES_CURRENT of the open stream.
NTSTATUS DroppedFrames(sim::Device &device, KSPROPERTY_DROPPEDFRAMES_CURRENT_S *reply);

// Frames per second of an interval in 100 ns units.
double FramesPerSecond(int64_t interval100ns);

// Prints every verifier and SRB finding of the run on stderr; how many there were.
int ReportVerifierProblems(const sim::Simulation &simulation);

} // namespace voxacam
