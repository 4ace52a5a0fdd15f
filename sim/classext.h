// Host imitation of the stream class and the camera class extension, driven the way the real
// ones drive a camera minidriver. It knows the driver only through what the driver registers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt.h"
#include "platform/strmini.h"
#include "platform/usbcamex.h"
#include "sim/kernel.h"

namespace sim {

class VirtualCamera;

// What the driver registered at DriverEntry.
struct Registration {
    bool done = false;
    NTSTATUS entryResult = STATUS_SUCCESS; // what USBCAMEX_DriverEntry answers
    ULONG deviceContextSize = 0;
    ULONG frameContextSize = 0;
    PVOXA_ADAPTER_RECEIVE_PACKET adapterReceivePacket = nullptr;
};

// How the class extension answers the query-interface request.
enum class QueryAnswer { Answer, Fail, Pend, NoDriver };

// One SRB as the simulated stream class sends it, with completion bookkeeping.
struct SrbRecord {
    HW_STREAM_REQUEST_BLOCK srb{};
    int completedByDriver = 0;   // StreamClassDeviceNotification / StreamNotification
    int completedByClassExt = 0; // pass-through
    // What the driver had prepared when it handed the SRB over (pass-through only).
    struct HandOver {
        bool happened = false;
        const void *table = nullptr;      // the callback table it passed
        bool callbacksRegistered = false; // a version-2 table was registered before it
        std::vector<uint8_t> buffer;      // SRB_GET_STREAM_INFO: the descriptor bytes
        PVOID dataRoutine = nullptr;      // SRB_OPEN_STREAM: the stream's routines
        PVOID controlRoutine = nullptr;
    } handOver;
    NTSTATUS status() const { return srb.Status; }
    int completions() const { return completedByDriver + completedByClassExt; }
};

class Device;

// What the stream class learns from SRB_GET_STREAM_INFO.
struct StreamInfoView {
    NTSTATUS status = STATUS_PENDING;
    HW_STREAM_HEADER header{};               // the descriptor's header as the driver left it
    HW_STREAM_INFORMATION info{};            // the one stream's record
    std::vector<KS_DATARANGE_VIDEO> formats; // info's format array read as data ranges, slot order
};

// One data intersection as the stream class runs it: a size query with a zero-length buffer,
// then, if the driver asked for a buffer, the call with a buffer of the size it reported.
struct IntersectResult {
    NTSTATUS sizeStatus = STATUS_PENDING; // the size query
    ULONG sizeNeeded = 0;                 // its ActualBytesTransferred
    bool secondCall = false;              // whether the call with a buffer was made
    NTSTATUS status = STATUS_PENDING;     // the second call's status, else sizeStatus
    ULONG bytesTransferred = 0;           // the second call's ActualBytesTransferred
    std::vector<uint8_t> format;          // the second call's buffer (sizeNeeded bytes)
    // The buffer as a video format, zero-padded when shorter.
    KS_DATAFORMAT_VIDEOINFOHEADER videoFormat() const;
};

// What an application gets back from a property request (streamclass_property.cpp).
struct PropertyAnswer {
    NTSTATUS status = STATUS_PENDING;
    ULONG bytes = 0;            // the request's Information: bytes returned, or needed
    bool reachedDriver = false; // the stream class handed it to the driver as an SRB
};

// What an application reads of a pin (KSPROPSETID_Pin: instances, data flow, category, name,
// mediums, data ranges) and of the filter's topology (KSPROPSETID_Topology). The stream class
// answers these itself from the stream descriptor (streamclass_property.cpp).
struct PinAnswer {
    NTSTATUS status = STATUS_PENDING;
    ULONG possibleInstances = 0;
    KSPIN_DATAFLOW dataFlow{};
    GUID category{}, name{};
    std::vector<KSPIN_MEDIUM> mediums;
    std::vector<KS_DATARANGE_VIDEO> ranges;
};
struct TopologyAnswer {
    NTSTATUS status = STATUS_PENDING;
    std::vector<GUID> categories;
    ULONG nodes = 0, connections = 0;
};

// One SRB_READ_DATA as the class extension finished it (classext_stream.cpp).
struct CaptureFrame {
    bool delivered = false; // completed with a frame (the raw-frame routine succeeded)
    NTSTATUS srbStatus = STATUS_PENDING;
    ULONG bytes = 0;            // bytes the driver reported, the SRB's ActualBytesTransferred
    LONG width = 0, height = 0; // the stream format the buffer was read with
    std::vector<uint8_t> data;  // the capture buffer (biSizeImage bytes, bottom-up BGR DIB)
    size_t transfers = 0;       // raw transfers it took, empty ones included
};

// What the class extension's streaming has seen since StartCapture.
struct CaptureStats {
    ULONG rawFrameLength = 0; // the transfer length allocate bandwidth answered
    size_t transfers = 0;     // raw transfers handed to the driver
    size_t emptyTransfers = 0;
    size_t newFrames = 0;    // new-frame calls, one before each read
    size_t frames = 0;       // read SRBs completed with a frame
    size_t refused = 0;      // raw-frame calls that answered neither success nor "no frame yet"
    uint64_t driverNs = 0;   // time inside the raw-frame routine, by MonotonicNs()
    int64_t start100ns = 0;  // the kernel clock when the capture started
    int64_t last100ns = 0;   // and when the last read finished
    uint64_t frameBytes = 0; // bytes of the frames delivered
};

// The calling thread's CPU time in nanoseconds. A system call on some hosts (about 1 us):
// too slow to bracket every transfer.
uint64_t ThreadCpuNs();
// A monotonic clock in nanoseconds, read without a system call: the clock of
// CaptureStats::driverNs.
uint64_t MonotonicNs();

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
    ULONG setVideoFormatResult = TRUE; // what SetVideoFormat answers
    // The status SetVideoFormat sets on the request when it answers FALSE.
    NTSTATUS setVideoFormatFailStatus = static_cast<NTSTATUS>(0xC0000010L); // STATUS_INVALID_DEVICE_REQUEST
    int setVideoFormatCalls = 0;
    IO_STACK_LOCATION lastQuery{}; // the stack location the driver filled
    NTSTATUS lastQueryIrpInitialStatus = 0;
    KPROCESSOR_MODE lastQueryRequestorMode = -1;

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

    // ---- stream information, intersection and open (streamclass_format.cpp) ----
    // SRB_GET_STREAM_INFO into a descriptor buffer of one header and one stream record.
    StreamInfoView GetStreamInfo();
    // One SRB_GET_DATA_INTERSECTION. The range is handed over in a buffer of its FormatSize
    // (at least a KSDATARANGE), and must be readable for that; the result buffer is the caller's.
    SrbRecord &SendIntersection(const void *range, ULONG streamNumber, void *buffer, ULONG bufferSize);
    IntersectResult Intersect(const KS_DATARANGE_VIDEO &range, ULONG streamNumber = 0);
    // SRB_OPEN_STREAM with a fresh stream object; the format is kept as the stream's.
    NTSTATUS OpenStream(const KS_DATAFORMAT_VIDEOINFOHEADER &format, ULONG streamNumber = 0);
    // The format must be readable for its FormatSize (at least a KSDATAFORMAT).
    SrbRecord &SendOpenStream(const void *format, ULONG streamNumber);
    const std::vector<uint8_t> &openFormat() const { return openFormat_; }

    // ---- property requests, as the stream class's property layer serves them
    //      (streamclass_property.cpp) ----
    // An application's request on the device: `request` is its KSPROPERTY (Set, Id, Flags)
    // and whatever follows it, `data` its data buffer. As a class driver does, the stream
    // class looks the item up in the property sets the last SRB_GET_STREAM_INFO published,
    // refuses what the item does not support or what is below its sizes, answers basic
    // support and default values from the item's value tables, and hands only gets and sets
    // it accepted to the driver (SRB_GET/SET_DEVICE_PROPERTY).
    PropertyAnswer DeviceProperty(void *request, ULONG requestSize, void *data, ULONG dataSize);
    // The same on the open stream, from the stream property sets of the stream information:
    // gets and sets go to the stream's control routine as SRB_GET/SET_STREAM_PROPERTY, and
    // what the driver hands back the class extension answers (the dropped-frames property).
    PropertyAnswer StreamProperty(void *request, ULONG requestSize, void *data, ULONG dataSize);
    // Pin and topology queries, answered from the descriptor of the last SRB_GET_STREAM_INFO,
    // read again (every pointer followed) for each, as the kernel-streaming proxy asks anew.
    // A pin the descriptor does not list answers STATUS_INVALID_PARAMETER; a descriptor that
    // cannot be read, STATUS_INVALID_DEVICE_STATE (and verifier findings naming it).
    PinAnswer QueryPin(ULONG pin);
    TopologyAnswer QueryTopology();

    // ---- streaming, as the class extension does it (classext_stream.cpp) ----
    // Every driver routine is reached through the registered table (callbacksEx()).
    // What the class extension does once SRB_OPEN_STREAM has succeeded: allocate bandwidth
    // with the open format (openFormat()), then start capture. Should the start fail, it is
    // undone (stop, free bandwidth) and its status returned. Nothing happens while capturing.
    NTSTATUS StartCapture();
    // One SRB_READ_DATA, handed to the stream's data routine. As the driver leaves it to the
    // class extension, it is filled from the camera's data pipe: each raw transfer (of the
    // length allocate bandwidth answered) goes to the raw-frame routine with the SRB's capture
    // buffer (biSizeImage of the stream's format bytes) until one completes a frame, and the
    // SRB is completed with it. Without a frame after maxTransfers it is completed cancelled.
    CaptureFrame ReadFrame(size_t maxTransfers = 4096);
    // SRB_SET_DATA_FORMAT through the stream's control routine. When the class extension took
    // the new format (SetVideoFormat answered TRUE) during a capture, it re-selects the frame
    // size as for any new format: stop, free bandwidth, allocate bandwidth with it, start.
    NTSTATUS SetDataFormat(const KS_DATAFORMAT_VIDEOINFOHEADER &format);
    // What the class extension does at close: stop capture, then free bandwidth.
    NTSTATUS StopCapture();
    // StopCapture, then SRB_CLOSE_STREAM as the stream class sends it; returns the close's status.
    NTSTATUS CloseStream();
    bool capturing() const { return capturing_; }
    // A class extension whose stop and start overlap its read completions, on two real
    // threads: one hands `transfers` (in turn, round and round) to the raw-frame routine at
    // DISPATCH_LEVEL while the other stops and restarts the capture `restarts` times, then
    // stops it. Returns the frames delivered. The capture must be running; it is stopped
    // afterwards (camera streaming off, capturing() false).
    size_t OverlapStopsWithTransfers(const std::vector<std::vector<uint8_t>> &transfers, int restarts);
    // The same two threads with a surprise removal: once the removal has returned, the read
    // completion still hands over `after` transfers (late ones, already read). Returns the
    // frames the driver reported for those, which must be none. The capture must be running.
    size_t OverlapRemovalWithTransfers(const std::vector<std::vector<uint8_t>> &transfers, size_t after);
    const CaptureStats &captureStats() const { return captureStats_; }
    KIRQL rawFrameIrql = DISPATCH_LEVEL; // the class extension's read completion runs here

    // Internal, used by the class extension imitation.
    // A stream property request the stream's control routine handed back (classext_stream.cpp).
    void AnswerStreamProperty(HW_STREAM_REQUEST_BLOCK &srb);
    void OnPassThrough(HW_STREAM_REQUEST_BLOCK *srb, PUSBCAMEX_DEVICE_DATA table);
    void SetCallbacks(const USBCAMEX_DEVICE_DATA2 *table, ULONG version, ULONG flags);
    NTSTATUS AnswerQuery(PIRP irp);
    PORT_CONFIGURATION_INFORMATION &portConfig() { return config_; }
    // The interface record the class extension configures the camera with (two pipes).
    PUSBD_INTERFACE_INFORMATION interfaceInfo() {
        return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(interfaceInfo_.data());
    }
    UCHAR pipeConfig[4][2] = {}; // the pipe-configuration list handed to ConfigureEx
    NTSTATUS configureStatus = STATUS_SUCCESS;
    NTSTATUS initializeStatus = STATUS_SUCCESS;
    bool initialized() const { return initialized_; }

    // Vendor requests answer STATUS_PENDING and finish later through their completion routine,
    // also at PASSIVE_LEVEL (where the class extension would send them at once).
    bool pendVendorRequests = false;
    // Runs work on another thread, joined when the device goes (late completions).
    void Later(std::function<void()> work);

    // ---- vendor requests above PASSIVE_LEVEL ----
    // The class extension defers them: it answers STATUS_PENDING and sends the request later on
    // its worker thread, then calls the completion routine there at DISPATCH_LEVEL. The worker
    // runs what was deferred whenever the class extension has control again: after each call
    // it made into the driver (SRBs, capture start and stop, power changes, removal), and
    // before it uninitialises the camera. With concurrentDeferral each request starts at once
    // on a thread of its own and races the caller, as on another processor.
    bool concurrentDeferral = false;
    // Runs (and waits for) every deferred request and late completion now.
    void FlushDeferred();
    size_t deferredRequests() const { return deferredCount_; } // deferred since construction
    void Defer(std::function<void()> work);

    // ---- the class interface's references ----
    // The query takes one for the requester; InterfaceDereference returns it. One returned
    // twice, or one still held when the device goes, is a verifier finding.
    int interfaceReferences() const { return interfaceReferences_; }
    void ReferenceInterface(bool take);

    // ---- power and removal, as the class extension handles them ----
    // SRB_CHANGE_POWER_STATE as the stream class sends it. D0 to a lower state: stop (if
    // capturing), save state, the camera powered off. Back to D0: the camera powered on,
    // restore state, then stop and start (if capturing), and no bandwidth call. Save and
    // restore must answer STATUS_SUCCESS.
    NTSTATUS SetPowerState(DEVICE_POWER_STATE state);
    DEVICE_POWER_STATE powerState() const { return powerState_; }
    // The camera pulled out: every request to it fails from now on; SRB_SURPRISE_REMOVAL (the
    // pending read cancelled, stop and free bandwidth for the open stream), then
    // SRB_UNINITIALIZE_DEVICE.
    void SurpriseRemove();
    bool removed() const { return removed_; }
    // The IRQL at which the class extension calls start, stop, save and restore state from
    // its power and removal handling.
    KIRQL lifecycleIrql = PASSIVE_LEVEL;
    // Called between the raw transfers of a read (its transfer count so far): a power change
    // or a removal there happens in the middle of a picture.
    std::function<void(size_t)> betweenTransfers;
    // The status the last power-up's start answered.
    NTSTATUS lastPowerUpStart = STATUS_SUCCESS;

    // Pass-through behaviour for the commands it answers itself.
    NTSTATUS passThroughStatus = STATUS_SUCCESS;
    std::vector<ULONG> passedThrough; // commands handed over, in order

private:
    PropertyAnswer ServeProperty(bool onStream, void *request, ULONG requestSize, void *data, ULONG dataSize);
    // Reads the last published descriptor again, every pointer; true when all of it is sound.
    bool DescriptorReadable();
    SrbRecord &NewSrb(SRB_COMMAND command, HW_STREAM_OBJECT *stream,
                      const std::function<void(HW_STREAM_REQUEST_BLOCK &)> &prepare);

    std::vector<uint8_t> devCtx_;
    DEVICE_OBJECT classDo_{};
    DEVICE_OBJECT pdo_{};
    VirtualCamera *camera_;
    const USBCAMEX_DEVICE_DATA2 *callbacksEx_ = nullptr;
    ULONG interfaceVersion_ = 0;
    ULONG interfaceFlags_ = 0;
    HW_STREAM_OBJECT streamObject_{};
    bool streamOpen_ = false;
    std::vector<uint8_t> openFormat_; // the format of the last SRB_OPEN_STREAM, FormatSize bytes
    bool initialized_ = false;
    bool initializeSent_ = false;
    // What the last SRB_GET_STREAM_INFO published, and whether all of it could be read
    // (streamclass_descriptors.h); the property sets are served only then.
    HW_STREAM_HEADER describedHeader_{};
    HW_STREAM_INFORMATION describedInfo_{};
    bool described_ = false;
    const KSPROPERTY_SET *propertySets_ = nullptr;
    ULONG propertySetCount_ = 0;
    // And the stream property sets of its stream information.
    const KSPROPERTY_SET *streamPropertySets_ = nullptr;
    ULONG streamPropertySetCount_ = 0;
    void OnPowerState(DEVICE_POWER_STATE state);
    void OnSurpriseRemoval();
    // A state routine (save, restore) must answer success.
    void CallStateRoutine(PCAM_STATE_ROUTINE routine, const char *name);

    std::mutex pendingMutex_;
    std::vector<std::thread> pending_;
    std::vector<std::function<void()>> deferred_; // guarded by pendingMutex_
    // The worker of concurrentDeferral: one thread, the requests in the order sent (the
    // control pipe takes one at a time), started at the first.
    void WorkerLoop();
    std::thread worker_;
    std::condition_variable workChanged_;
    bool workerBusy_ = false, workerStop_ = false; // guarded by pendingMutex_
    std::atomic<size_t> deferredCount_{0};
    std::atomic<int> interfaceReferences_{0};
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
    std::atomic<bool> removed_{false};
    bool readCancelled_ = false; // the read in progress was cancelled by a removal
    std::vector<std::unique_ptr<SrbRecord>> srbs_;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<uint8_t> interfaceInfo_;
    // streaming (classext_stream.cpp)
    bool capturing_ = false;
    CaptureStats captureStats_;
    std::vector<uint8_t> captureFormat_; // the stream's format while capturing, FormatSize bytes
    std::vector<uint8_t> captureBuffer_; // the read SRBs' capture buffer, guard bytes after it
    std::vector<uint8_t> rawTransfer_;   // one raw transfer
    std::vector<uint8_t> frameContext_;  // the per-frame context the driver registered
};

// What one simulation's stream class and class extension hold beside each device: the
// driver's registration and whose DriverEntry makes it, the devices plugged in, and the SRBs
// sent to them. Each simulation (sim/simulation.h) owns one; the routines the driver calls
// reach the running simulation's.
class ClassExtension {
public:
    static ClassExtension &Current(); // stops the process when no simulation runs
    ~ClassExtension();
    ClassExtension(const ClassExtension &) = delete;
    ClassExtension &operator=(const ClassExtension &) = delete;

    // What DriverEntry registered (nothing before it ran).
    Registration &registration() { return registration_; }
    // Where the registered driver's code lies (0 before DriverEntry ran): what the stream class
    // holds the driver's published records against.
    uintptr_t driverCode() const { return reinterpret_cast<uintptr_t>(registration_.adapterReceivePacket); }
    // Calls DriverEntry; returns its status. Devices call it when nothing is registered yet.
    NTSTATUS LoadDriver();
    // Whose DriverEntry LoadDriver calls: a loaded image's (the image loader), or the
    // simulation's own build of the driver (nullptr). Forgets the registration either way,
    // as unloading a driver does.
    void UseDriverEntry(PDRIVER_ENTRY_ROUTINE entry);
    // Every SRB sent that was not completed exactly once, as readable lines.
    std::vector<std::string> SrbProblems() const;

    // What classext.cpp keeps of the devices and SRBs; defined there.
    struct State;
    State &state() const { return *state_; }

private:
    friend class Simulation; // a class extension lives and dies with its simulation
    ClassExtension();

    Registration registration_;
    PDRIVER_ENTRY_ROUTINE entry_;
    std::unique_ptr<State> state_;
};

} // namespace sim
