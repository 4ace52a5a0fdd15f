// Host imitation of the stream class and the camera class extension, driven the way the real
// ones drive a camera minidriver. It knows the driver only through what the driver registers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt.h"
#include "platform/strmini.h"
#include "platform/usbcamex.h"

struct _DEVICE_OBJECT {
    uint32_t magic;
    std::function<NTSTATUS(PIRP)> dispatch;  // who answers IRPs sent to this object
    const char *name;
};
struct _DRIVER_OBJECT {
    uint32_t magic;
};

namespace sim {

class VirtualCamera;

// What the driver registered at DriverEntry.
struct Registration {
    bool done = false;
    ULONG deviceContextSize = 0;
    ULONG frameContextSize = 0;
    PVOXA_ADAPTER_RECEIVE_PACKET adapterReceivePacket = nullptr;
};
Registration &DriverRegistration();

// How the class extension answers the query-interface request.
enum class QueryAnswer { Answer, Fail, Pend, NoDriver };

// One SRB as the simulated stream class sends it, with completion bookkeeping.
struct SrbRecord {
    HW_STREAM_REQUEST_BLOCK srb{};
    int completedByDriver = 0;   // StreamClassDeviceNotification / StreamNotification
    int completedByClassExt = 0; // pass-through
    NTSTATUS status() const { return srb.Status; }
    int completions() const { return completedByDriver + completedByClassExt; }
};

class Device;

// Checks every SRB sent was completed exactly once; returns readable problems.
std::vector<std::string> SrbProblems();
void ResetSrbTracking();

class Device {
public:
    explicit Device(VirtualCamera *camera = nullptr);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    PVOID devCtx() { return devCtx_.data(); }
    template <class T> T *ctx() { return reinterpret_cast<T *>(devCtx_.data()); }
    DEVICE_OBJECT *classDeviceObject() { return &classDo_; }
    DEVICE_OBJECT *physicalDeviceObject() { return &pdo_; }
    VirtualCamera *camera() { return camera_; }

    // Registered callback table (after SRB_INITIALIZE_DEVICE).
    const USBCAMEX_DEVICE_DATA2 *callbacksEx() const { return callbacksEx_; }
    ULONG interfaceVersion() const { return interfaceVersion_; }
    ULONG interfaceFlags() const { return interfaceFlags_; }

    // ---- query-interface behaviour ----
    QueryAnswer queryAnswer = QueryAnswer::Answer;
    NTSTATUS queryFailStatus = STATUS_NOT_SUPPORTED;
    ULONG setVideoFormatResult = TRUE;   // what SetVideoFormat answers
    int setVideoFormatCalls = 0;
    IO_STACK_LOCATION lastQuery{};       // the stack location the driver filled
    NTSTATUS lastQueryIrpInitialStatus = 0;

    // ---- SRBs, as the stream class sends them ----
    // Sends an adapter SRB; the record stays alive with the device.
    SrbRecord &SendAdapterSrb(SRB_COMMAND command, std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare = {});
    // Sends a stream control SRB to the stream's installed control routine.
    SrbRecord &SendStreamControlSrb(SRB_COMMAND command, std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare = {});

    // ---- bring-up as the stream class and class extension do it ----
    // SRB_INITIALIZE_DEVICE (configures and initialises the camera through the callbacks),
    // then SRB_INITIALIZATION_COMPLETE. Returns the status of the second.
    NTSTATUS BringUp();

    HW_STREAM_OBJECT &streamObject() { return streamObject_; }
    bool streamOpen() const { return streamOpen_; }

    // Internal, used by the class extension imitation.
    void OnPassThrough(HW_STREAM_REQUEST_BLOCK *srb, PUSBCAMEX_DEVICE_DATA table);
    void SetCallbacks(const USBCAMEX_DEVICE_DATA2 *table, ULONG version, ULONG flags);
    NTSTATUS AnswerQuery(PIRP irp);

    // Pass-through behaviour for the commands it answers itself.
    NTSTATUS passThroughStatus = STATUS_SUCCESS;
    std::vector<ULONG> passedThrough;   // commands handed over, in order

private:
    std::vector<uint8_t> devCtx_;
    DEVICE_OBJECT classDo_{};
    DEVICE_OBJECT pdo_{};
    VirtualCamera *camera_;
    const USBCAMEX_DEVICE_DATA2 *callbacksEx_ = nullptr;
    ULONG interfaceVersion_ = 0;
    ULONG interfaceFlags_ = 0;
    HW_STREAM_OBJECT streamObject_{};
    bool streamOpen_ = false;
    std::vector<std::unique_ptr<SrbRecord>> srbs_;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<uint8_t> interfaceInfo_;
};

// Loads the driver (DriverEntry) once per process; returns its status.
NTSTATUS LoadDriver();

}  // namespace sim
