// The simulated stream class and camera class extension: device contexts, SRB hand-over and
// completion bookkeeping, camera bring-up through the registered callbacks, vendor requests.
#include "sim/classext.h"

#include <algorithm>
#include <chrono>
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

std::mutex gMutex;
std::set<Device *> gDevices;
std::set<SrbRecord *> gSrbs;
std::vector<std::string> gSrbProblems;
DRIVER_OBJECT gDriverObject{"voxacam"};
WCHAR gRegistryPathText[] = {'\\', 'R', 'e', 'g', 'i', 's', 't', 'r', 'y', 0};
UNICODE_STRING gRegistryPath{18, 20, gRegistryPathText};

std::string CommandName(ULONG command) {
    std::ostringstream s;
    s << "SRB 0x" << std::hex << command;
    return s.str();
}

Device *FindDeviceByExtension(PVOID extension) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto *d = static_cast<Device *>(extension);
    return gDevices.count(d) ? d : nullptr;
}

Device *FindDeviceByContext(PVOID devCtx) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Device *d : gDevices) {
        if (d->devCtx() == devCtx) return d;
    }
    return nullptr;
}

SrbRecord *FindRecord(PHW_STREAM_REQUEST_BLOCK srb) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto *r = reinterpret_cast<SrbRecord *>(srb); // srb is the record's first member
    return gSrbs.count(r) ? r : nullptr;
}

void DriverCompleted(PHW_STREAM_REQUEST_BLOCK srb, const char *how) {
    SrbRecord *r = FindRecord(srb);
    if (!r) {
        Kernel::Get().AddViolation(std::string(how) + " for an SRB the stream class never sent");
        return;
    }
    ++r->completedByDriver;
    if (r->completions() > 1) {
        Kernel::Get().AddViolation(std::string(how) + ": " + CommandName(srb->Command) + " completed again (driver " +
                                   std::to_string(r->completedByDriver) + ", class extension " +
                                   std::to_string(r->completedByClassExt) + ")");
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
    if (!d->setVideoFormatResult && srb) srb->Status = d->setVideoFormatFailStatus;
    return d->setVideoFormatResult;
}

} // namespace

Registration &DriverRegistration() {
    static Registration registration;
    return registration;
}

namespace {
NTSTATUS(NTAPI *gDriverEntry)(PDRIVER_OBJECT, PUNICODE_STRING) = DriverEntry;
}

NTSTATUS LoadDriver() { return CallImage(gDriverEntry, &gDriverObject, &gRegistryPath); }

void UseDriverEntry(NTSTATUS(NTAPI *entry)(PDRIVER_OBJECT, PUNICODE_STRING)) {
    gDriverEntry = entry ? entry : DriverEntry;
    DriverRegistration() = Registration{};
}

std::vector<std::string> SrbProblems() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> out = gSrbProblems;
    for (SrbRecord *r : gSrbs) {
        if (r->completions() != 1) {
            out.push_back(CommandName(r->srb.Command) + " completed " + std::to_string(r->completions()) +
                          " times (driver " + std::to_string(r->completedByDriver) + ", class extension " +
                          std::to_string(r->completedByClassExt) + ")");
        }
    }
    return out;
}

void ResetSrbTracking() {
    std::lock_guard<std::mutex> lock(gMutex);
    gSrbProblems.clear();
}

Device::Device(VirtualCamera *camera) : camera_(camera) {
    Registration &reg = DriverRegistration();
    if (!reg.done) LoadDriver();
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

    std::lock_guard<std::mutex> lock(gMutex);
    gDevices.insert(this);
}

Device::~Device() {
    for (auto &t : pending_) t.join();
    if (capturing()) StopCapture(); // a removal stops a running capture first
    if (initialized_) {
        // Removal: the stream class uninitialises the device, the class extension the camera.
        SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto &r : srbs_) {
        if (r->completions() != 1) {
            gSrbProblems.push_back(CommandName(r->srb.Command) + " completed " + std::to_string(r->completions()) +
                                   " times (driver " + std::to_string(r->completedByDriver) + ", class extension " +
                                   std::to_string(r->completedByClassExt) + ")");
        }
        gSrbs.erase(r.get());
    }
    gDevices.erase(this);
}

// A fresh SRB as the stream class builds one, tracked until the device goes.
SrbRecord &Device::NewSrb(SRB_COMMAND command, HW_STREAM_OBJECT *stream,
                          const std::function<void(HW_STREAM_REQUEST_BLOCK &)> &prepare) {
    auto record = std::make_unique<SrbRecord>();
    SrbRecord &r = *record;
    r.srb.SizeOfThisPacket = sizeof r.srb;
    r.srb.Command = command;
    r.srb.Status = STATUS_PENDING;
    r.srb.HwDeviceExtension = this;
    r.srb.StreamObject = stream;
    if (command == SRB_INITIALIZE_DEVICE) r.srb.CommandData.ConfigInfo = &config_;
    if (prepare) prepare(r.srb);
    std::lock_guard<std::mutex> lock(gMutex);
    gSrbs.insert(&r);
    srbs_.push_back(std::move(record));
    return r;
}

SrbRecord &Device::SendAdapterSrb(SRB_COMMAND command, std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare) {
    if (command == SRB_INITIALIZE_DEVICE) initializeSent_ = true;
    if (command == SRB_INITIALIZATION_COMPLETE && !initializeSent_) {
        Kernel::Get().AddViolation("SRB_INITIALIZATION_COMPLETE sent before SRB_INITIALIZE_DEVICE "
                                   "(a stream class never does)");
    }
    SrbRecord &r = NewSrb(command, nullptr, prepare);
    Registration &reg = DriverRegistration();
    CallImage(reg.adapterReceivePacket, &r.srb);
    return r;
}

SrbRecord &Device::SendStreamControlSrb(SRB_COMMAND command, std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare) {
    SrbRecord &r = NewSrb(command, &streamObject_, prepare);
    auto routine = reinterpret_cast<PCAM_STREAM_PACKET_ROUTINE>(
        reinterpret_cast<void (*)(void)>(streamObject_.ReceiveControlPacket));
    if (!routine) {
        ++r.completedByClassExt; // no stream routine installed: the class extension answers
        r.srb.Status = STATUS_NOT_SUPPORTED;
        return r;
    }
    BOOLEAN completed = FALSE;
    CallImage(routine, &r.srb, devCtx(), &completed);
    if (!completed) {
        ++r.completedByClassExt; // handed back: the class extension finishes it
    } else if (r.completedByDriver == 0) {
        Kernel::Get().AddViolation(CommandName(command) +
                                   ": the stream routine said it completed the SRB but never did");
    }
    return r;
}

void Device::OnPassThrough(HW_STREAM_REQUEST_BLOCK *srb, PUSBCAMEX_DEVICE_DATA table) {
    passedThrough.push_back(srb->Command);
    if (SrbRecord *r = FindRecord(srb)) {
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
        if (DescriptorReader reader; !ReadCallbackTable(reader, table, "SRB_INITIALIZE_DEVICE's CameraCallbacks")) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (!callbacksEx_) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = CallImage(callbacksEx_->CamConfigureEx, &pdo_, devCtx(), interfaceInfo(), nullptr, 2,
                           &pipeConfig[0][0], nullptr);
        configureStatus = status;
        if (!NT_SUCCESS(status)) break;
        status = CallImage(callbacksEx_->CamInitialize, &pdo_, devCtx());
        initializeStatus = status;
        if (NT_SUCCESS(status)) initialized_ = true;
        break;
    }
    case SRB_UNINITIALIZE_DEVICE:
        if (callbacksEx_ && initialized_) CallImage(callbacksEx_->CamUnInitialize, &pdo_, devCtx());
        initialized_ = false;
        status = STATUS_SUCCESS;
        break;
    case SRB_OPEN_STREAM:
        if (NT_SUCCESS(status)) streamOpen_ = true;
        break;
    case SRB_CLOSE_STREAM: streamOpen_ = false; break;
    default: break;
    }
    srb->Status = status;
    SrbRecord *r = FindRecord(srb);
    if (!r) {
        Kernel::Get().AddViolation("pass-through of an SRB the stream class never sent");
        return;
    }
    ++r->completedByClassExt;
    if (r->completions() > 1) {
        Kernel::Get().AddViolation(CommandName(srb->Command) + " handed to the class extension after completion");
    }
}

void Device::SetCallbacks(const USBCAMEX_DEVICE_DATA2 *table, ULONG version, ULONG flags) {
    DescriptorReader reader;
    if (!ReadCallbackTable(reader, table, "registered CameraCallbacksEx")) table = nullptr;
    callbacksEx_ = table;
    interfaceVersion_ = version;
    interfaceFlags_ = flags;
}

NTSTATUS Device::AnswerQuery(PIRP irp) {
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    lastQuery = *stack;
    lastQueryIrpInitialStatus = irp->IoStatus.Status;
    lastQueryRequestorMode = irp->RequestorMode;
    auto fill = [stack, this] {
        auto *itf = reinterpret_cast<PCAM_CLASS_INTERFACE>(stack->Parameters.QueryInterface.Interface);
        if (!itf) return;
        itf->Size = sizeof(CAM_CLASS_INTERFACE);
        itf->Version = 0x200;
        itf->Context = this;
        itf->SetVideoFormat =
            reinterpret_cast<PCAM_SET_VIDEO_FORMAT>(ImageCallable(reinterpret_cast<void *>(SetVideoFormatRoutine)));
    };
    const auto &q = stack->Parameters.QueryInterface;
    static const GUID kClassInterface = {0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
    bool ours = stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
                q.InterfaceType && std::memcmp(q.InterfaceType, &kClassInterface, sizeof kClassInterface) == 0 &&
                q.Size >= 36 && q.Version == 0x200 && q.Interface;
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
    pending_.emplace_back(std::move(work));
}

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
    Registration &reg = DriverRegistration();
    if (!NT_SUCCESS(reg.entryResult)) return reg.entryResult;
    reg.done = true;
    reg.deviceContextSize = DeviceContextSize;
    reg.frameContextSize = FrameContextSize;
    reg.adapterReceivePacket = ReceivePacket;
    return STATUS_SUCCESS;
}

EXTERN_C PVOID NTAPI USBCAMEX_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK Srb, PUSBCAMEX_DEVICE_DATA DeviceData,
                                                   PDEVICE_OBJECT *, BOOLEAN NeedsCompletion) {
    Device *d = Srb ? FindDeviceByExtension(Srb->HwDeviceExtension) : nullptr;
    if (!d) {
        Kernel::Get().AddViolation("USBCAMEX_AdapterReceivePacket with an SRB of no known device");
        return nullptr;
    }
    if (NeedsCompletion) {
        if (!DeviceData) Kernel::Get().AddViolation("pass-through without a callback table");
        d->OnPassThrough(Srb, DeviceData);
    }
    return d->devCtx();
}

EXTERN_C ULONG NTAPI USBCAMEX_InitializeNewInterface(PVOID DeviceContext, PVOID DeviceData, ULONG Version,
                                                     ULONG CamControlFlag) {
    Device *d = FindDeviceByContext(DeviceContext);
    if (!d) {
        Kernel::Get().AddViolation("USBCAMEX_InitializeNewInterface with an unknown device context");
        return 0;
    }
    d->SetCallbacks(static_cast<const USBCAMEX_DEVICE_DATA2 *>(DeviceData), Version, CamControlFlag);
    return 1;
}

EXTERN_C NTSTATUS NTAPI USBCAMEX_ControlVendorCommand(PVOID DeviceContext, UCHAR Request, USHORT Value, USHORT Index,
                                                      PVOID Buffer, PULONG BufferLength, BOOLEAN GetData,
                                                      PCOMMAND_COMPLETE_FUNCTION CommandComplete,
                                                      PVOID CommandContext) {
    if (Kernel::Get().Irql() >= DISPATCH_LEVEL) {
        Kernel::Get().AddViolation("vendor request at IRQL " + std::to_string(Kernel::Get().Irql()) +
                                   " (the transfer needs IRQL below DISPATCH_LEVEL)");
    }
    Device *d = FindDeviceByContext(DeviceContext);
    if (!d || !d->camera()) return STATUS_UNSUCCESSFUL;
    auto transfer = [d, Request, Value, Index, Buffer, BufferLength, GetData, CommandComplete, CommandContext] {
        uint32_t length = BufferLength ? *BufferLength : 0;
        NTSTATUS status = d->camera()->HandleVendorRequest(Request, Value, Index, Buffer, &length, GetData != FALSE,
                                                           CommandComplete != nullptr || CommandContext != nullptr);
        if (BufferLength) *BufferLength = length;
        return status;
    };
    if (!d->pendVendorRequests) return transfer();
    if (!CommandComplete) {
        Kernel::Get().AddViolation("vendor request without a completion routine answered STATUS_PENDING: "
                                   "the caller cannot know when its buffer is done with");
        transfer();
        return STATUS_PENDING;
    }
    // The transfer runs later, as the bus would finish it, and only then is the caller told.
    d->Later([transfer, DeviceContext, CommandComplete, CommandContext] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CallImage(CommandComplete, DeviceContext, CommandContext, transfer());
    });
    return STATUS_PENDING;
}

// ---------------- the stream class's notifications ----------------

namespace {
// The SRB argument of a completion notification: its status must be set, and the device
// extension or stream object named must be the SRB's own.
void CompletionNotified(PHW_STREAM_REQUEST_BLOCK srb, const char *how, bool ownerMatches, const char *owner) {
    if (srb && srb->Status == STATUS_PENDING) {
        Kernel::Get().AddViolation(std::string(how) + " of an SRB whose status was never set");
    }
    if (srb && !ownerMatches) Kernel::Get().AddViolation(std::string(how) + " with " + owner + " other than the SRB's");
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
