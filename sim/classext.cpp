// The simulated stream class and camera class extension: device contexts, SRB hand-over and
// completion bookkeeping, camera bring-up through the registered callbacks, vendor requests.
#include "sim/classext.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "sim/camera.h"
#include "sim/image_stack.h"
#include "sim/streamclass_descriptors.h"

// The driver's entry point, the only symbol of the driver the simulation calls by name.
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace sim {
namespace {

// The exports at the end of the file are plain functions without an object, so they reach the
// running simulation through this pointer. The constructor sets it and the destructor clears it.
std::atomic<ClassExtension *> gRunning{nullptr};

} // namespace

// The mutex guards both sets and srbProblems, which driver calls on different threads may reach.
// The sets only point at devices and records: each Device owns its records and takes itself and
// them out when it is destroyed.
struct ClassExtension::State {
    mutable std::mutex mutex;
    std::set<Device *> devices;
    std::set<SrbRecord *> srbs;
    std::vector<std::string> srbProblems; // of the devices gone
    DRIVER_OBJECT driverObject{"voxacam"};
    WCHAR registryPathText[10] = {'\\', 'R', 'e', 'g', 'i', 's', 't', 'r', 'y', 0};
    // Both lengths count bytes, not characters: nine 16-bit characters make 18, and the
    // terminating zero brings the buffer to 20.
    UNICODE_STRING registryPath{18, 20, registryPathText};
};

namespace {

ClassExtension::State &X() { return ClassExtension::Current().state(); }

std::string CommandName(ULONG command) {
    std::ostringstream s;
    s << "SRB 0x" << std::hex << command;
    return s.str();
}

// The pointer is only compared with the registered devices and not read before it is found, so a
// stale or foreign one gives null. The lock ends with the return, so the caller relies on the
// device staying alive.
Device *FindDeviceByExtension(PVOID extension) {
    std::lock_guard<std::mutex> lock(X().mutex);
    auto *d = static_cast<Device *>(extension);
    return X().devices.count(d) ? d : nullptr;
}

// The driver knows a device by its context buffer, not by the Device, so each one's buffer address
// is compared in turn.
Device *FindDeviceByContext(PVOID devCtx) {
    std::lock_guard<std::mutex> lock(X().mutex);
    for (Device *d : X().devices) {
        if (d->devCtx() == devCtx) return d;
    }
    return nullptr;
}

// The SRB is not read here, so any pointer may be passed in; one that NewSrb did not register,
// null included, gives null.
SrbRecord *FindRecord(PHW_STREAM_REQUEST_BLOCK srb) {
    std::lock_guard<std::mutex> lock(X().mutex);
    auto *r = reinterpret_cast<SrbRecord *>(srb); // srb is the record's first member
    return X().srbs.count(r) ? r : nullptr;
}

// Whether p lies on the calling thread's own stack.
bool OnThreadStack(const void *p) {
    // The stack's bounds come from the thread library; the lowest address belongs to the stack and
    // the end does not. If they cannot be had the answer is false, so the caller reports nothing.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void *base = nullptr;
    size_t size = 0;
    const bool got = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    const uint8_t *b = static_cast<const uint8_t *>(p), *low = static_cast<const uint8_t *>(base);
    return got && b >= low && b < low + size;
}

// Books one completion by the driver. More than one in total, whoever made them, is reported at
// once; an SRB that is never completed shows up only in SrbProblems or when its device is
// destroyed.
void DriverCompleted(PHW_STREAM_REQUEST_BLOCK srb, const char *how) {
    SrbRecord *r = FindRecord(srb);
    if (!r) {
        Kernel::Current().AddViolation(std::string(how) + " for an SRB the stream class never sent");
        return;
    }
    ++r->completedByDriver;
    if (r->completions() > 1) {
        Kernel::Current().AddViolation(std::string(how) + ": " + CommandName(srb->Command) +
                                       " completed again (driver " + std::to_string(r->completedByDriver) +
                                       ", class extension " + std::to_string(r->completedByClassExt) + ")");
    }
}

VOID NTAPI InterfaceReferenceRoutine(PVOID context) {
    // The context is the Device pointer that AnswerQuery put into the interface, looked up rather
    // than trusted because a driver may call after the device is gone.
    if (Device *d = FindDeviceByExtension(context)) {
        d->ReferenceInterface(true);
    } else {
        Kernel::Current().AddViolation("InterfaceReference with a context no class interface has");
    }
}

VOID NTAPI InterfaceDereferenceRoutine(PVOID context) {
    if (Device *d = FindDeviceByExtension(context)) {
        d->ReferenceInterface(false);
    } else {
        Kernel::Current().AddViolation("InterfaceDereference with a context no class interface has "
                                       "(its device is gone)");
    }
}

// A refusal sets the request's status itself, as the real routine does.
ULONG NTAPI SetVideoFormatRoutine(PVOID devCtx, PHW_STREAM_REQUEST_BLOCK srb) {
    Device *d = FindDeviceByContext(devCtx);
    if (!d) {
        if (srb) srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    ++d->setVideoFormatCalls;
    // Only a refusal touches the request; on success its status is left for the driver to set.
    if (!d->setVideoFormatResult && srb) srb->Status = d->setVideoFormatFailStatus;
    return d->setVideoFormatResult;
}

// Every device's deferred requests, run while a caller waits.
void FlushEveryDevice() {
    std::vector<Device *> devices;
    {
        std::lock_guard<std::mutex> lock(X().mutex);
        // The devices are copied out because FlushDeferred runs driver code whose calls look
        // devices up under this same mutex; holding it over the loop would deadlock.
        devices.assign(X().devices.begin(), X().devices.end());
    }
    for (Device *d : devices) d->FlushDeferred();
}
} // namespace

ClassExtension::ClassExtension() : entry_(DriverEntry), state_(std::make_unique<State>()) {
    ClassExtension *none = nullptr;
    // The exchange succeeds only while no instance is registered, so two simulations started at
    // once cannot both win.
    if (!gRunning.compare_exchange_strong(none, this)) {
        std::fputs("sim: a second simulation while one runs (one at a time per process)\n", stderr);
        std::abort();
    }
    Kernel::Current().SetBeforeWait(FlushEveryDevice);
}

ClassExtension::~ClassExtension() {
    // A Device unregisters itself through the running instance, so every Device must be destroyed
    // before this object.
    if (!state_->devices.empty()) {
        std::fputs("sim: a device outlives its simulation\n", stderr);
        std::abort();
    }
    Kernel::Current().SetBeforeWait(nullptr);
    gRunning = nullptr;
}

ClassExtension &ClassExtension::Current() {
    ClassExtension *x = gRunning.load(std::memory_order_acquire);
    if (!x) {
        std::fputs("sim: the stream class was called while no simulation runs (create a sim::Simulation)\n", stderr);
        std::abort();
    }
    return *x;
}

// The entry routine is expected to call USBCAMEX_DriverEntry, which fills in the registration that
// Device and SendAdapterSrb work from.
NTSTATUS ClassExtension::LoadDriver() { return CallImage(entry_, &state_->driverObject, &state_->registryPath); }

// Null goes back to the driver linked into the program. Clearing the registration makes the next
// Device load the new entry, as its constructor loads only while reg.done is false.
void ClassExtension::UseDriverEntry(PDRIVER_ENTRY_ROUTINE entry) {
    entry_ = entry ? entry : DriverEntry;
    registration_ = Registration{};
}

// Joins what destroyed devices left behind with the live SRBs not completed exactly once. An SRB
// still under way counts as completed 0 times, so ask when nothing is outstanding.
std::vector<std::string> ClassExtension::SrbProblems() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out = state_->srbProblems;
    for (SrbRecord *r : state_->srbs) {
        if (r->completions() != 1) {
            out.push_back(CommandName(r->srb.Command) + " completed " + std::to_string(r->completions()) +
                          " times (driver " + std::to_string(r->completedByDriver) + ", class extension " +
                          std::to_string(r->completedByClassExt) + ")");
        }
    }
    return out;
}

Device::Device(VirtualCamera *camera) : camera_(camera) {
    ClassExtension &classExtension = ClassExtension::Current();
    Registration &reg = classExtension.registration();
    // Loading comes first because the driver's registration gives the size of the device context
    // allocated next. Later devices reuse the same registration.
    if (!reg.done) classExtension.LoadDriver();
    devCtx_.assign(reg.deviceContextSize, 0);
    classDo_.name = "stream class device";
    classDo_.dispatch = [this](PIRP irp) { return AnswerQuery(irp); };
    pdo_.name = "physical device";
    config_.SizeOfThisPacket = sizeof config_;
    config_.HwDeviceExtension = this;
    config_.ClassDeviceObject = &classDo_;
    config_.PhysicalDeviceObject = &pdo_;
    config_.RealPhysicalDeviceObject = &pdo_;
    config_.StreamDescriptorSize = sizeof(HW_STREAM_DESCRIPTOR);

    // A camera interface with a data pipe and a second pipe that carries no stream data.
    interfaceInfo_.assign(VOXA_USB_INTERFACE_SIZE(2), 0);
    // The buffer is sized for two pipes while the structure declares room for one, so it lives in
    // a byte vector and is reached through this accessor.
    auto *info = interfaceInfo();
    info->Length = static_cast<USHORT>(interfaceInfo_.size());
    info->NumberOfPipes = 2;
    info->Pipes[0].MaximumPacketSize = 1023;
    info->Pipes[0].EndpointAddress = 0x81;
    info->Pipes[0].PipeType = UsbdPipeTypeBulk; // the camera streams over a bulk pipe
    info->Pipes[0].MaximumTransferSize = 0x1000;
    // Pipes[1] lies past the declared one-element array: write it through the byte buffer.
    auto *pipes =
        reinterpret_cast<USBD_PIPE_INFORMATION *>(interfaceInfo_.data() + offsetof(USBD_INTERFACE_INFORMATION, Pipes));
    pipes[1].MaximumPacketSize = 8;
    pipes[1].EndpointAddress = 0x82;
    pipes[1].PipeType = UsbdPipeTypeInterrupt;
    pipes[1].MaximumTransferSize = 0x1000;

    // Registered last, so that the lookups find only a device whose context and interface data are
    // ready.
    std::lock_guard<std::mutex> lock(X().mutex);
    X().devices.insert(this);
}

// Tears down in the order a removal takes: outstanding work, capture, uninitialize, then the
// worker. Each of the first three may still call the driver, so the device stays registered until
// the very end.
Device::~Device() {
    FlushDeferred();
    if (capturing()) StopCapture(); // a removal stops a running capture first
    if (initialized_) {
        // Removal: the stream class uninitialises the device, the class extension the camera.
        SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
    }
    FlushDeferred();
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Set under the mutex the worker waits with, so the change cannot slip in between its
            // test and its sleep. The worker empties its queue before it ends.
            workerStop_ = true;
        }
        workChanged_.notify_all();
        worker_.join();
    }
    // AnswerQuery counts a reference for each interface it fills in, and each must have come back
    // through InterfaceDereference by now.
    if (interfaceReferences_ > 0) {
        Kernel::Current().AddViolation("class interface: " + std::to_string(interfaceReferences_.load()) +
                                       " reference(s) the query took never returned (InterfaceDereference)");
    }
    // The records are freed with srbs_, so their addresses must leave the shared set first. Their
    // faults are kept as text, which lets SrbProblems still report them.
    std::lock_guard<std::mutex> lock(X().mutex);
    for (auto &r : srbs_) {
        if (r->completions() != 1) {
            X().srbProblems.push_back(CommandName(r->srb.Command) + " completed " + std::to_string(r->completions()) +
                                      " times (driver " + std::to_string(r->completedByDriver) + ", class extension " +
                                      std::to_string(r->completedByClassExt) + ")");
        }
        X().srbs.erase(r.get());
    }
    X().devices.erase(this);
}

// A fresh SRB as the stream class builds one, tracked until the device goes.
SrbRecord &Device::NewSrb(SRB_COMMAND command, HW_STREAM_OBJECT *stream,
                          const std::function<void(HW_STREAM_REQUEST_BLOCK &)> &prepare) {
    // Each record has its own allocation, so the returned reference and the address the driver
    // holds stay valid while srbs_ grows.
    auto record = std::make_unique<SrbRecord>();
    SrbRecord &r = *record;
    r.srb.SizeOfThisPacket = sizeof r.srb;
    r.srb.Command = command;
    r.srb.Status = STATUS_PENDING;
    r.srb.HwDeviceExtension = this;
    r.srb.StreamObject = stream;
    if (command == SRB_INITIALIZE_DEVICE) r.srb.CommandData.ConfigInfo = &config_;
    // Runs after the defaults are set, so a caller can fill in command data or override any of
    // them, and before the SRB is registered.
    if (prepare) prepare(r.srb);
    std::lock_guard<std::mutex> lock(X().mutex);
    X().srbs.insert(&r);
    srbs_.push_back(std::move(record));
    return r;
}

// Sends one SRB to the driver's adapter routine and returns its record. The driver may complete it
// itself or pass it on through USBCAMEX_AdapterReceivePacket, which leads to OnPassThrough; the
// record counts either way.
SrbRecord &Device::SendAdapterSrb(SRB_COMMAND command, std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare) {
    if (command == SRB_INITIALIZE_DEVICE) initializeSent_ = true;
    if (command == SRB_INITIALIZATION_COMPLETE && !initializeSent_) {
        Kernel::Current().AddViolation("SRB_INITIALIZATION_COMPLETE sent before SRB_INITIALIZE_DEVICE "
                                       "(a stream class never does)");
    }
    SrbRecord &r = NewSrb(command, nullptr, prepare);
    Registration &reg = ClassExtension::Current().registration();
    CallImage(reg.adapterReceivePacket, &r.srb);
    // Requests the driver deferred while handling the SRB are carried out before the caller sees
    // the result.
    FlushDeferred();
    return r;
}

// Sends an SRB to the control routine the driver installed on the stream. Who completes it depends
// on the flag the routine gives back, unlike an adapter SRB, where the driver passes it on
// explicitly.
SrbRecord &Device::SendStreamControlSrb(SRB_COMMAND command, std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare) {
    SrbRecord &r = NewSrb(command, &streamObject_, prepare);
    auto routine = reinterpret_cast<PCAM_STREAM_PACKET_ROUTINE>(
        reinterpret_cast<void (*)(void)>(streamObject_.ReceiveControlPacket));
    if (!routine) {
        ++r.completedByClassExt; // no stream routine installed: the class extension answers
        r.srb.Status = STATUS_NOT_SUPPORTED;
        return r;
    }
    // Starts as FALSE, so a routine that leaves the flag alone has handed the SRB back.
    BOOLEAN completed = FALSE;
    CallImage(routine, &r.srb, devCtx(), &completed);
    FlushDeferred();
    if (!completed) {
        ++r.completedByClassExt; // handed back: the class extension finishes it
    } else if (r.completedByDriver == 0) {
        Kernel::Current().AddViolation(CommandName(command) +
                                       ": the stream routine said it completed the SRB but never did");
    }
    return r;
}

// Plays the class extension's part for an SRB the driver passes on: notes what was handed over,
// runs the camera callbacks the command calls for, then sets the status and books the completion.
// Commands without a case of their own get passThroughStatus.
void Device::OnPassThrough(HW_STREAM_REQUEST_BLOCK *srb, PUSBCAMEX_DEVICE_DATA table) {
    passedThrough.push_back(srb->Command);
    if (SrbRecord *r = FindRecord(srb)) {
        // What the driver filled in is copied now, because its buffers and the stream object may
        // change after this call.
        SrbRecord::HandOver &h = r->handOver;
        h.happened = true;
        h.table = table;
        h.callbacksRegistered = callbacksEx_ != nullptr;
        if (srb->Command == SRB_GET_STREAM_INFO && srb->CommandData.StreamBuffer) {
            auto *bytes = reinterpret_cast<const uint8_t *>(srb->CommandData.StreamBuffer);
            h.buffer.assign(bytes, bytes + srb->NumberOfBytesToTransfer);
        }
        if (srb->Command == SRB_OPEN_STREAM && srb->StreamObject) {
            h.dataRoutine = reinterpret_cast<PVOID>(srb->StreamObject->ReceiveDataPacket);
            h.controlRoutine = reinterpret_cast<PVOID>(srb->StreamObject->ReceiveControlPacket);
        }
    }
    NTSTATUS status = passThroughStatus;
    switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
        status = STATUS_SUCCESS;
        if (DescriptorReader reader(ClassExtension::Current().driverCode());
            !ReadCallbackTable(reader, table, "SRB_INITIALIZE_DEVICE's CameraCallbacks")) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The driver must have called USBCAMEX_InitializeNewInterface before passing this SRB on;
        // without an accepted table the bring-up fails here.
        if (!callbacksEx_) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // Configuration comes before initialization, and a failure in it skips CamInitialize. The
        // 2 is the number of pipes described in interfaceInfo, each with an entry in pipeConfig
        // for the driver to fill.
        status = CallImage(callbacksEx_->CamConfigureEx, &pdo_, devCtx(), interfaceInfo(), nullptr, 2,
                           &pipeConfig[0][0], nullptr);
        configureStatus = status;
        if (!NT_SUCCESS(status)) break;
        status = CallImage(callbacksEx_->CamInitialize, &pdo_, devCtx());
        initializeStatus = status;
        // Set only once both callbacks have succeeded, since this flag decides whether
        // CamUnInitialize is called later.
        if (NT_SUCCESS(status)) initialized_ = true;
        break;
    }
    case SRB_UNINITIALIZE_DEVICE:
        // The camera's outstanding requests are finished before it goes.
        FlushDeferred();
        if (callbacksEx_ && initialized_) CallImage(callbacksEx_->CamUnInitialize, &pdo_, devCtx());
        // Cleared so that a second uninitialize, or the destructor after a surprise removal, does
        // not call the driver again.
        initialized_ = false;
        status = STATUS_SUCCESS;
        break;
    case SRB_OPEN_STREAM:
        // A failing passThroughStatus leaves the stream closed, so a surprise removal will not
        // stop a stream that never opened.
        if (NT_SUCCESS(status)) streamOpen_ = true;
        break;
    case SRB_CLOSE_STREAM: streamOpen_ = false; break;
    case SRB_CHANGE_POWER_STATE: OnPowerState(srb->CommandData.DeviceState); break;
    case SRB_SURPRISE_REMOVAL: OnSurpriseRemoval(); break;
    default: break;
    }
    // Written after the callbacks have run, so it replaces whatever status they or the driver left
    // in the SRB.
    srb->Status = status;
    SrbRecord *r = FindRecord(srb);
    if (!r) {
        Kernel::Current().AddViolation("pass-through of an SRB the stream class never sent");
        return;
    }
    ++r->completedByClassExt;
    // Catches a driver that completes an SRB and passes it on as well: the total is then 2.
    if (r->completions() > 1) {
        Kernel::Current().AddViolation(CommandName(srb->Command) + " handed to the class extension after completion");
    }
}

void Device::SetCallbacks(const USBCAMEX_DEVICE_DATA2 *table, ULONG version, ULONG flags) {
    DescriptorReader reader(ClassExtension::Current().driverCode());
    // A table that fails the reader's check is stored as null, which makes SRB_INITIALIZE_DEVICE
    // fail and keeps the other paths from calling through it. Version and flags are kept either
    // way.
    if (!ReadCallbackTable(reader, table, "registered CameraCallbacksEx")) table = nullptr;
    callbacksEx_ = table;
    interfaceVersion_ = version;
    interfaceFlags_ = flags;
}

// Answers the driver's query for the class interface in the way the test chose with queryAnswer.
// The request is recorded first, before anything can change it, so tests can inspect what the
// driver asked.
NTSTATUS Device::AnswerQuery(PIRP irp) {
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    lastQuery = *stack;
    lastQueryIrpInitialStatus = irp->IoStatus.Status;
    lastQueryRequestorMode = irp->RequestorMode;
    // Captures the stack location by value as a pointer, so the Pend case can run it later on
    // another thread while the IRP is still outstanding.
    auto fill = [stack, this] {
        auto *itf = reinterpret_cast<PCAM_CLASS_INTERFACE>(stack->Parameters.QueryInterface.Interface);
        if (!itf) return;
        itf->Size = sizeof(CAM_CLASS_INTERFACE);
        itf->Version = 0x200;
        itf->Context = this;
        itf->InterfaceReference =
            reinterpret_cast<PINTERFACE_REFERENCE>(ImageCallable(reinterpret_cast<void *>(InterfaceReferenceRoutine)));
        itf->InterfaceDereference = reinterpret_cast<PINTERFACE_DEREFERENCE>(
            ImageCallable(reinterpret_cast<void *>(InterfaceDereferenceRoutine)));
        ++interfaceReferences_; // the requester's
        itf->SetVideoFormat =
            reinterpret_cast<PCAM_SET_VIDEO_FORMAT>(ImageCallable(reinterpret_cast<void *>(SetVideoFormatRoutine)));
    };
    const auto &q = stack->Parameters.QueryInterface;
    static const GUID kClassInterface = {0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
    bool ours = stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
                q.InterfaceType && std::memcmp(q.InterfaceType, &kClassInterface, sizeof kClassInterface) == 0 &&
                q.Size >= 36 && q.Version == 0x200 && q.Interface;
    // An unknown query gets back the status it came with, except that Fail refuses every query.
    if (!ours && queryAnswer != QueryAnswer::Fail) return irp->IoStatus.Status; // not an interface we know
    switch (queryAnswer) {
    case QueryAnswer::Answer: fill(); return STATUS_SUCCESS;
    case QueryAnswer::Fail: return queryFailStatus;
    case QueryAnswer::NoDriver: return irp->IoStatus.Status;
    case QueryAnswer::Pend:
        // Answered later from another thread, as a bus driver would from its completion.
        Later([irp, fill] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            fill();
            CompleteIrp(irp, STATUS_SUCCESS);
        });
        return STATUS_PENDING;
    }
    return STATUS_NOT_SUPPORTED;
}

void Device::Later(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // The thread starts at once and is only kept here to be joined, which FlushDeferred does. The
    // work runs beside the caller, not after it.
    pending_.emplace_back(std::move(work));
}

// Queues work that must not run inside the driver's call. By default it waits for the next
// FlushDeferred; with concurrentDeferral a worker thread, started at the first use, takes it up
// right away.
void Device::Defer(std::function<void()> work) {
    ++deferredCount_;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    deferred_.push_back(std::move(work));
    if (concurrentDeferral) {
        if (!worker_.joinable()) worker_ = std::thread([this] { WorkerLoop(); });
        workChanged_.notify_all();
    }
}

void Device::WorkerLoop() {
    std::unique_lock<std::mutex> lock(pendingMutex_);
    for (;;) {
        workChanged_.wait(lock, [this] { return workerStop_ || !deferred_.empty(); });
        // The wait ends with an empty queue only when stopping, so work queued before the stop is
        // still done.
        if (deferred_.empty()) return;
        std::function<void()> work = std::move(deferred_.front());
        deferred_.erase(deferred_.begin());
        // The queue can be empty while its last item still runs; this flag lets FlushDeferred tell
        // the two apart.
        workerBusy_ = true;
        // The lock is released while the work runs, because the work may call the driver, and that
        // may defer again and need the same mutex.
        lock.unlock();
        work();
        lock.lock();
        workerBusy_ = false;
        workChanged_.notify_all();
    }
}

// Returns once nothing queued or pending is left: first it lets a running worker finish, then it
// runs what remains itself and joins the threads Later started.
void Device::FlushDeferred() {
    {
        std::unique_lock<std::mutex> lock(pendingMutex_);
        if (worker_.joinable()) {
            workChanged_.wait(lock, [this] { return deferred_.empty() && !workerBusy_; });
        }
    }
    // A completion may send (and so defer) again: until nothing is left.
    for (;;) {
        std::vector<std::function<void()>> batch;
        std::vector<std::thread> late;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Swapping both lists out lets the work run without the mutex; anything it adds lands
            // in the emptied lists and is met on the next round.
            batch.swap(deferred_);
            late.swap(pending_);
        }
        if (batch.empty() && late.empty()) return;
        if (!batch.empty()) {
            // The class extension's worker: one thread, the requests in the order sent.
            std::thread worker([&batch] {
                for (auto &work : batch) work();
            });
            worker.join();
        }
        for (auto &t : late) t.join();
    }
}

void Device::ReferenceInterface(bool take) {
    if (take) {
        ++interfaceReferences_;
        return;
    }
    // A return without a reference is reported and not counted, so the number never goes below 0
    // and one mistake is not reported again by the destructor.
    if (interfaceReferences_ <= 0) {
        Kernel::Current().AddViolation("InterfaceDereference of a class interface with no reference left "
                                       "(returned twice, or never taken)");
        return;
    }
    --interfaceReferences_;
}

void Device::CallStateRoutine(PCAM_STATE_ROUTINE routine, const char *name) {
    if (!routine) {
        Kernel::Current().AddViolation(std::string("callback table without a ") + name + " routine");
        return;
    }
    const NTSTATUS status = CallImage(routine, &pdo_, devCtx());
    // Compares with STATUS_SUCCESS itself, so even a status that NT_SUCCESS accepts, such as
    // STATUS_PENDING, is reported.
    if (status != STATUS_SUCCESS) {
        std::ostringstream s;
        s << name << " answered 0x" << std::hex << static_cast<ULONG>(status) << " (it must succeed)";
        Kernel::Current().AddViolation(s.str());
    }
}

NTSTATUS Device::SetPowerState(DEVICE_POWER_STATE state) {
    // The power change itself happens in OnPowerState, which runs when the driver passes this SRB
    // on.
    return SendAdapterSrb(SRB_CHANGE_POWER_STATE,
                          [state](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.DeviceState = state; })
        .status();
}

// Follows a change between D0 and the low-power states with the callbacks the driver registered.
// Leaving D0 stops a capture and saves the state; returning restores it and starts the capture
// again.
void Device::OnPowerState(DEVICE_POWER_STATE state) {
    if (state < PowerDeviceD0 || state > PowerDeviceD3) return; // not a device power state
    // Without a change, a callback table or a device still present there is nobody to tell, so
    // only the state is noted.
    if (state == powerState_ || !callbacksEx_ || removed_) {
        powerState_ = state;
        return;
    }
    const ULONG stream = streamObject_.StreamNumber;
    if (state != PowerDeviceD0) {
        // Only the step out of D0 saves and stops. Going from D1 to D3, for example, just records
        // the new state.
        if (powerState_ == PowerDeviceD0) {
            {
                IrqlScope irql(lifecycleIrql);
                // capturing_ stays true over the low-power time, which is how the return to D0
                // knows to start the capture again.
                if (capturing_) CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
                CallStateRoutine(callbacksEx_->CamSaveState, "save state");
            }
            FlushDeferred(); // what the stop sent reaches the camera before its power goes
            if (camera_) camera_->PowerOff();
        }
        powerState_ = state;
        return;
    }
    // Power returns before the restore callback, so requests the driver sends from there meet a
    // running camera.
    if (camera_) camera_->PowerOn();
    powerState_ = PowerDeviceD0;
    IrqlScope irql(lifecycleIrql);
    CallStateRoutine(callbacksEx_->CamRestoreState, "restore state");
    if (capturing_) {
        CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
        // The result is kept for tests and does not change the status of the power SRB.
        lastPowerUpStart = CallImage(callbacksEx_->CamStartCaptureEx, &pdo_, devCtx(), stream);
    }
}

void Device::SurpriseRemove() {
    if (removed_) return;
    // Set before the SRB is sent, so vendor requests the driver makes while handling the removal
    // already fail with STATUS_DEVICE_NOT_CONNECTED. It also makes a second call do nothing.
    removed_ = true;
    SendAdapterSrb(SRB_SURPRISE_REMOVAL);
    if (initialized_) SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
}

void Device::OnSurpriseRemoval() {
    readCancelled_ = true;
    // An open stream is stopped and then gives up its bandwidth, in that order. With no stream
    // open the driver gets no callback.
    if (streamOpen_ && callbacksEx_) {
        const ULONG stream = streamObject_.StreamNumber;
        IrqlScope irql(lifecycleIrql);
        CallImage(callbacksEx_->CamStopCaptureEx, &pdo_, devCtx(), stream);
        CallImage(callbacksEx_->CamFreeBandwidthEx, &pdo_, devCtx(), stream);
    }
    // The stream goes with the device: no close follows.
    capturing_ = false;
    streamOpen_ = false;
}

// Sends the two SRBs that start a device. The second goes out only if the first succeeded;
// otherwise the first one's failure is returned.
NTSTATUS Device::BringUp() {
    SrbRecord &init = SendAdapterSrb(SRB_INITIALIZE_DEVICE);
    if (!NT_SUCCESS(init.status())) return init.status();
    return SendAdapterSrb(SRB_INITIALIZATION_COMPLETE).status();
}

} // namespace sim

using namespace sim;

// ---------------- the class extension's exports ----------------

EXTERN_C NTSTATUS NTAPI USBCAMEX_DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING, ULONG DeviceContextSize,
                                             ULONG FrameContextSize, PVOXA_ADAPTER_RECEIVE_PACKET ReceivePacket) {
    Registration &reg = ClassExtension::Current().registration();
    // A test can set a failing entryResult to have the registration refused. Nothing is recorded
    // then, so reg.done stays false.
    if (!NT_SUCCESS(reg.entryResult)) return reg.entryResult;
    reg.done = true;
    reg.deviceContextSize = DeviceContextSize;
    reg.frameContextSize = FrameContextSize;
    reg.adapterReceivePacket = ReceivePacket;
    return STATUS_SUCCESS;
}

EXTERN_C PVOID NTAPI USBCAMEX_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK Srb, PUSBCAMEX_DEVICE_DATA DeviceData,
                                                   PDEVICE_OBJECT *, BOOLEAN NeedsCompletion) {
    // The SRB names its device through the extension pointer NewSrb put in; it must be a
    // registered one.
    Device *d = Srb ? FindDeviceByExtension(Srb->HwDeviceExtension) : nullptr;
    if (!d) {
        Kernel::Current().AddViolation("USBCAMEX_AdapterReceivePacket with an SRB of no known device");
        return nullptr;
    }
    // With FALSE the driver only asks for its device context and keeps the SRB to complete itself;
    // with TRUE the SRB is finished in OnPassThrough before this returns.
    if (NeedsCompletion) {
        if (!DeviceData) Kernel::Current().AddViolation("pass-through without a callback table");
        d->OnPassThrough(Srb, DeviceData);
    }
    return d->devCtx();
}

EXTERN_C ULONG NTAPI USBCAMEX_InitializeNewInterface(PVOID DeviceContext, PVOID DeviceData, ULONG Version,
                                                     ULONG CamControlFlag) {
    Device *d = FindDeviceByContext(DeviceContext);
    if (!d) {
        Kernel::Current().AddViolation("USBCAMEX_InitializeNewInterface with an unknown device context");
        return 0;
    }
    d->SetCallbacks(static_cast<const USBCAMEX_DEVICE_DATA2 *>(DeviceData), Version, CamControlFlag);
    // Says only that the device was found. A table that SetCallbacks turned down is noticed at
    // SRB_INITIALIZE_DEVICE.
    return 1;
}

EXTERN_C NTSTATUS NTAPI USBCAMEX_ControlVendorCommand(PVOID DeviceContext, UCHAR Request, USHORT Value, USHORT Index,
                                                      PVOID Buffer, PULONG BufferLength, BOOLEAN GetData,
                                                      PCOMMAND_COMPLETE_FUNCTION CommandComplete,
                                                      PVOID CommandContext) {
    // The caller's IRQL picks the path: above DISPATCH_LEVEL the request is refused, above
    // PASSIVE_LEVEL it is deferred, and at PASSIVE_LEVEL it runs at once unless pendVendorRequests
    // asks for a later completion.
    const KIRQL irql = Kernel::Current().Irql();
    if (irql > DISPATCH_LEVEL) {
        Kernel::Current().AddViolation("vendor request at IRQL " + std::to_string(irql) +
                                       " (the class extension takes them up to DISPATCH_LEVEL)");
        return STATUS_INVALID_DEVICE_STATE;
    }
    Device *d = FindDeviceByContext(DeviceContext);
    if (!d || !d->camera()) return STATUS_UNSUCCESSFUL;
    if (d->removed()) {
        // A read that fails because the device is gone reports 0 bytes, so the caller does not
        // take its buffer for filled.
        if (GetData && BufferLength) *BufferLength = 0;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // The one transfer that all paths share. It holds the caller's buffer and length as pointers,
    // so on the delayed paths both must stay valid until it has run. Removal is tested again
    // because the device may go in between.
    auto transfer = [d, Request, Value, Index, Buffer, BufferLength, GetData, CommandComplete, CommandContext] {
        if (d->removed()) {
            if (GetData && BufferLength) *BufferLength = 0;
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        uint32_t length = BufferLength ? *BufferLength : 0;
        NTSTATUS status = d->camera()->HandleVendorRequest(Request, Value, Index, Buffer, &length, GetData != FALSE,
                                                           CommandComplete != nullptr || CommandContext != nullptr);
        // The length handed in is the room offered; the one written back is what the camera made
        // of it.
        if (BufferLength) *BufferLength = length;
        return status;
    };
    if (irql > PASSIVE_LEVEL) {
        // Deferred: sent later on the worker, and only then is the caller told.
        if (!CommandComplete) {
            Kernel::Current().AddViolation("vendor request at IRQL " + std::to_string(irql) +
                                           " without a completion routine: it is deferred, and the caller cannot "
                                           "know when its buffer is done with");
        }
        // At DISPATCH_LEVEL the caller cannot wait for the completion, so its stack is gone by then.
        const ImageStack *imageStack = ImageStack::Current();
        for (const void *p : {static_cast<const void *>(Buffer), static_cast<const void *>(BufferLength)}) {
            // Code of the driver may run on the thread's own stack or on a separate image stack,
            // so both are searched. One report is enough when buffer and length both lie there.
            if (irql == DISPATCH_LEVEL && p && (OnThreadStack(p) || (imageStack && imageStack->Contains(p)))) {
                Kernel::Current().AddViolation("deferred vendor request with its buffer or length on the caller's "
                                               "stack: they must stay valid until the completion routine");
                break;
            }
        }
        const uint32_t offered = BufferLength ? *BufferLength : 0;
        std::vector<uint8_t> sent;
        // Only data going to the camera is copied. The copy serves the comparison below; the
        // transfer still reads the caller's buffer.
        if (!GetData && Buffer) sent.assign(static_cast<uint8_t *>(Buffer), static_cast<uint8_t *>(Buffer) + offered);
        d->Defer([transfer, sent, Buffer, DeviceContext, CommandComplete, CommandContext] {
            if (!sent.empty() && std::memcmp(sent.data(), Buffer, sent.size()) != 0) {
                Kernel::Current().AddViolation("deferred vendor request: its data changed before it was sent");
            }
            const NTSTATUS status = transfer();
            // Raised only after the transfer, so the completion routine runs at DISPATCH_LEVEL and
            // the level drops back when the work ends.
            IrqlScope completion(DISPATCH_LEVEL);
            if (CommandComplete) CallImage(CommandComplete, DeviceContext, CommandContext, status);
        });
        return STATUS_PENDING;
    }
    if (!d->pendVendorRequests) return transfer();
    if (!CommandComplete) {
        Kernel::Current().AddViolation("vendor request without a completion routine answered STATUS_PENDING: "
                                       "the caller cannot know when its buffer is done with");
        // The transfer is still carried out at once, so the camera sees the request, but its
        // status is lost to the caller.
        transfer();
        return STATUS_PENDING;
    }
    // The transfer runs later, as the bus would finish it, and only then is the caller told.
    d->Later([transfer, DeviceContext, CommandComplete, CommandContext] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The transfer is evaluated as an argument, so it has finished and written the length back
        // before the completion routine starts.
        CallImage(CommandComplete, DeviceContext, CommandContext, transfer());
    });
    return STATUS_PENDING;
}

// ---------------- the stream class's notifications ----------------

namespace {
// The SRB argument of a completion notification: its status must be set, and the device
// extension or stream object named must be the SRB's own.
void CompletionNotified(PHW_STREAM_REQUEST_BLOCK srb, const char *how, bool ownerMatches, const char *owner) {
    // A null SRB passes both tests here and is then reported by DriverCompleted as one never sent.
    if (srb && srb->Status == STATUS_PENDING) {
        Kernel::Current().AddViolation(std::string(how) + " of an SRB whose status was never set");
    }
    if (srb && !ownerMatches)
        Kernel::Current().AddViolation(std::string(how) + " with " + owner + " other than the SRB's");
    DriverCompleted(srb, how);
}

PHW_STREAM_REQUEST_BLOCK SrbArgument(va_list args) { return va_arg(args, PHW_STREAM_REQUEST_BLOCK); }
} // namespace

EXTERN_C VOID VOXA_CDECL StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                                       PVOID HwDeviceExtension, ...) {
    if (NotificationType != DeviceRequestComplete) return; // the others carry no SRB here
    va_list args;
    va_start(args, HwDeviceExtension);
    PHW_STREAM_REQUEST_BLOCK srb = SrbArgument(args);
    va_end(args);
    // The null test comes first so that an SRB argument of null is not read for its owner.
    CompletionNotified(srb, "DeviceRequestComplete", !srb || srb->HwDeviceExtension == HwDeviceExtension,
                       "a device extension");
}

EXTERN_C VOID VOXA_CDECL StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                                       PHW_STREAM_OBJECT StreamObject, ...) {
    if (NotificationType != StreamRequestComplete) return;
    va_list args;
    va_start(args, StreamObject);
    PHW_STREAM_REQUEST_BLOCK srb = SrbArgument(args);
    va_end(args);
    CompletionNotified(srb, "StreamRequestComplete", !srb || srb->StreamObject == StreamObject, "a stream object");
}
