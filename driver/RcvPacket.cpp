// Adapter request dispatch, device start-up and the class-interface query.
#define VOXA_ASSERT_FILE "RcvPacket"
#include "driver/voxa.h"

// Answers the requests the stream class driver sends for the camera device.
// VOXA_AdapterReceivePacket switches on the command, and each request block is given up once,
// either completed here with a status or passed on to the USBCAMEX class extension. The handlers
// share the device context, which they fetch from the extension through the request block.
// Initialisation must come first: it fills in the device objects, and the later
// initialization-complete request sends its interface query to one of them.
#define RCVPACKET_LINE_STREAM_INFO 43
#define RCVPACKET_LINE_PNP_OBJECT 295
// Bytes needed for one header followed by MAX_STREAM_NUM stream entries; a transfer even one byte
// shorter is refused with STATUS_BUFFER_TOO_SMALL.
#define VOXA_STREAM_DESCRIPTOR_SIZE (sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION) * MAX_STREAM_NUM)

// {2BCB75C0-B27F-11D1-BA41-00A0C90D2B05}
const GUID GUID_USBCAMEX_CLASS_INTERFACE = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};

#define VOXA_CLASS_INTERFACE_SIZE 36
#define VOXA_CLASS_INTERFACE_VERSION 0x200
#define VOXA_CAMERA_CONTROL_FLAGS 0x0C

// The stream object stores plain routine pointers; the class extension calls them with
// the device context and completion flag as well.
#define VOXA_AS_ROUTINE(type, fn) reinterpret_cast<type>(reinterpret_cast<void (*)(void)>(fn))

// Gives the request block back to the stream class, so the status is stored before the
// notification and callers must not touch pSrb afterwards.
static VOID VOXA_CompleteDeviceSrb(PHW_STREAM_REQUEST_BLOCK pSrb, NTSTATUS status) {
    pSrb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, pSrb->HwDeviceExtension, pSrb);
}

// With no callback table and FALSE as the last argument, the call is used just to obtain the
// context. The request stays open, and the caller still has to complete it or pass it on.
static PDEV_CTX VOXA_LookupDevCtx(PHW_STREAM_REQUEST_BLOCK pSrb) {
    return (PDEV_CTX)USBCAMEX_AdapterReceivePacket(pSrb, NULL, NULL, FALSE);
}

// Hands the request over for good, with the version-1 callback table. Anything still needed from
// pSrb has to be read before this call.
static PDEV_CTX VOXA_PassThrough(PHW_STREAM_REQUEST_BLOCK pSrb) {
    return (PDEV_CTX)USBCAMEX_AdapterReceivePacket(pSrb, &CameraCallbacks, NULL, TRUE);
}

PKSPROPERTY_SET NTAPI VOXA_GetDevicePropertyTable(PULONG pCount) {
    *pCount = VOXA_ARRAY_COUNT(DevicePropertySets);
    return DevicePropertySets;
}

static VOID VOXA_GetStreamInfo(PHW_STREAM_REQUEST_BLOCK pSrb) {
    PHW_STREAM_DESCRIPTOR pDescriptor = pSrb->CommandData.StreamBuffer;
    ULONG i;
    ULONG lCount;

    VOXA_ASSERT_AT(RCVPACKET_LINE_STREAM_INFO,
                   pSrb->NumberOfBytesToTransfer >=
                       sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION) * MAX_STREAM_NUM);
    if (pDescriptor == NULL || pSrb->NumberOfBytesToTransfer < VOXA_STREAM_DESCRIPTOR_SIZE) {
        // Handing a descriptor we could not write to the stream class as a success would
        // have it read whatever the buffer held.
        VOXA_CompleteDeviceSrb(pSrb, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    // Every stream gets the same StreamInfo template, so the streams do not differ in what is
    // reported here.
    for (i = 0; i < MAX_STREAM_NUM; i++) {
        RtlCopyMemory(&pDescriptor->StreamInfo[i], &StreamInfo, sizeof(HW_STREAM_INFORMATION));
    }
    // The shared StreamHeader must receive the property table and its count before it is copied
    // out, or the caller would get a header without them.
    StreamHeader.DevicePropertiesArray = VOXA_GetDevicePropertyTable(&lCount);
    StreamHeader.NumDevPropArrayEntries = lCount;
    RtlCopyMemory(&pDescriptor->StreamHeader, &StreamHeader, sizeof(HW_STREAM_HEADER));
    VOXA_PassThrough(pSrb);
}

static VOID VOXA_OpenStream(PHW_STREAM_REQUEST_BLOCK pSrb) {
    PHW_STREAM_OBJECT pStream = pSrb->StreamObject;
    PKS_DATAFORMAT_VIDEOINFOHEADER pFormat = (PKS_DATAFORMAT_VIDEOINFOHEADER)pSrb->CommandData.OpenFormat;
    PDEV_CTX pDevCtx;
    LONG lWidth;
    LONG lHeight;

    pStream->ReceiveDataPacket = VOXA_AS_ROUTINE(PHW_RECEIVE_STREAM_DATA_SRB, VOXA_ReceiveStreamDataPacket);
    pStream->ReceiveControlPacket = VOXA_AS_ROUTINE(PHW_RECEIVE_STREAM_CONTROL_SRB, VOXA_ReceiveStreamCtrlPacket);

    // A rejected format ends the request here: the extension never sees the open, and the context
    // keeps its previous size.
    if (!VOXA_AdapterVerifyFormat(pFormat, pStream->StreamNumber)) {
        VOXA_CompleteDeviceSrb(pSrb, STATUS_INVALID_PARAMETER);
        return;
    }
    // Read before the hand-over: the SRB belongs to the class extension afterwards. The size
    // is in place before the stream can run, so no picture is decoded to the old one.
    lWidth = pFormat->VideoInfoHeader.bmiHeader.biWidth;
    lHeight = pFormat->VideoInfoHeader.bmiHeader.biHeight;
    pDevCtx = VOXA_LookupDevCtx(pSrb);
    pDevCtx->lWidth = lWidth;
    pDevCtx->lHeight = lHeight;
    VOXA_PassThrough(pSrb);
    // Goes through the context pointer fetched earlier, since pSrb is no longer ours at this
    // point.
    pDevCtx->bStreamOpened = TRUE;
}

VOID NTAPI VOXA_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK pSrb) {
    PDEV_CTX pDevCtx;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AdapterReceivePacket ++");
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "%s", VOXA_SrbCommandName((ULONG)pSrb->Command));

    switch ((ULONG)pSrb->Command) {
    case SRB_GET_STREAM_INFO: VOXA_GetStreamInfo(pSrb); break;
    case SRB_OPEN_STREAM: VOXA_OpenStream(pSrb); break;
    case SRB_GET_DEVICE_PROPERTY:
        pDevCtx = VOXA_LookupDevCtx(pSrb);
        // The property handler runs first, as an argument, and its result becomes the status of
        // the completed request. FALSE selects a read, TRUE in the next case a write.
        VOXA_CompleteDeviceSrb(pSrb, VOXA_DeviceProperty(FALSE, pDevCtx, pSrb));
        break;
    case SRB_SET_DEVICE_PROPERTY:
        pDevCtx = VOXA_LookupDevCtx(pSrb);
        VOXA_CompleteDeviceSrb(pSrb, VOXA_DeviceProperty(TRUE, pDevCtx, pSrb));
        break;
    case SRB_INITIALIZE_DEVICE: VOXA_HwInitialize(pSrb); break;
    case SRB_GET_DATA_INTERSECTION: VOXA_CompleteDeviceSrb(pSrb, VOXA_AdapterFormatFromRange(pSrb)); break;
    case SRB_INITIALIZATION_COMPLETE: VOXA_CompleteDeviceSrb(pSrb, VOXA_CompleteInitialization(pSrb)); break;
    // Commands without a case of their own still have to reach the extension, otherwise nobody
    // would complete them.
    default: VOXA_PassThrough(pSrb); break;
    }

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AdapterReceivePacket --");
}

VOID NTAPI VOXA_HwInitialize(PHW_STREAM_REQUEST_BLOCK pSrb) {
    PPORT_CONFIGURATION_INFORMATION pConfig = pSrb->CommandData.ConfigInfo;
    PDEV_CTX pDevCtx;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_HwInitialize ++");
    pDevCtx = VOXA_LookupDevCtx(pSrb);

    pDevCtx->pDvcObj = pConfig->ClassDeviceObject;
    pDevCtx->pPnPDvcObj = pConfig->RealPhysicalDeviceObject;
    VOXA_AssemblyEvent(pDevCtx, VOXA_EVENT_DEVICE_START);
    if (pDevCtx->pPnPDvcObj == NULL) {
        pDevCtx->pPnPDvcObj = pConfig->PhysicalDeviceObject;
    }
    VOXA_ASSERT_AT(RCVPACKET_LINE_PNP_OBJECT, pDevCtx->pPnPDvcObj != NULL);

    // Registered before the hand-over so the class extension configures and initialises
    // the camera through the version-2 routines.
    USBCAMEX_InitializeNewInterface(pDevCtx, &CameraCallbacksEx, USBCAMEX_VERSION_200, VOXA_CAMERA_CONTROL_FLAGS);
    VOXA_PassThrough(pSrb);

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_HwInitialize --");
}

NTSTATUS NTAPI VOXA_CompleteInitialization(PHW_STREAM_REQUEST_BLOCK pSrb) {
    PDEV_CTX pDevCtx;
    NTSTATUS status;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_CompleteInitialization ++");
    pDevCtx = VOXA_LookupDevCtx(pSrb);
    // A second query replaces the interface: the reference the first one took goes back.
    VOXA_ReleaseClassInterface(pDevCtx);
    status = VOXA_QueryClassInterface(pDevCtx->pDvcObj, &pDevCtx->ClassIf);
    if (NT_SUCCESS(status)) {
        pDevCtx->bClassIfHeld = TRUE;
    } else {
        // No reference was taken: nothing of the record is to be used or returned.
        RtlZeroMemory(&pDevCtx->ClassIf, sizeof(CAM_CLASS_INTERFACE));
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_CompleteInitialization -- ( 0x%x )", status);
    return status;
}

VOID NTAPI VOXA_ReleaseClassInterface(PDEV_CTX pDevCtx) {
    PINTERFACE_DEREFERENCE pDereference = pDevCtx->ClassIf.InterfaceDereference;
    PVOID pContext = pDevCtx->ClassIf.Context;

    // Forgotten before the reference goes, so that nothing calls an interface no longer held.
    RtlZeroMemory(&pDevCtx->ClassIf, sizeof(CAM_CLASS_INTERFACE));
    if (pDevCtx->bClassIfHeld) {
        pDevCtx->bClassIfHeld = FALSE;
        if (pDereference != NULL) pDereference(pContext);
    }
}

// Sends a PnP query-interface request to pTarget and waits for the answer, which the responding
// driver writes straight into pIf. The structure must therefore stay valid for the whole call.
NTSTATUS NTAPI VOXA_QueryClassInterface(PDEVICE_OBJECT pTarget, PCAM_CLASS_INTERFACE pIf) {
    KEVENT Event;
    IO_STATUS_BLOCK IoStatus;
    PIRP pIrp;
    PIO_STACK_LOCATION pStack;
    NTSTATUS status;

    // Building the request and waiting for it both need an IRQL below DISPATCH_LEVEL.
    VOXA_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    RtlZeroMemory(&IoStatus, sizeof(IoStatus));
    // The I/O manager frees this IRP on completion, so there is no free here, and pIrp must not be
    // used after IofCallDriver.
    pIrp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pTarget, NULL, 0, NULL, &Event, &IoStatus);
    if (pIrp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pIrp->RequestorMode = KernelMode;
    // PnP requests start out as not supported: a driver that does not know the interface passes
    // the IRP on with its status unchanged, and the caller then sees a failure.
    pIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    // The parameters go into the next stack location because that is the one the target driver
    // will read as its own.
    pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    pStack->Parameters.QueryInterface.InterfaceType = &GUID_USBCAMEX_CLASS_INTERFACE;
    pStack->Parameters.QueryInterface.Size = VOXA_CLASS_INTERFACE_SIZE;
    pStack->Parameters.QueryInterface.Version = VOXA_CLASS_INTERFACE_VERSION;
    pStack->Parameters.QueryInterface.Interface = (PINTERFACE)pIf;
    pStack->Parameters.QueryInterface.InterfaceSpecificData = NULL;

    status = IofCallDriver(pTarget, pIrp);
    if (status == STATUS_PENDING) {
        // Event and IoStatus live on this stack, so the wait has no timeout; returning early would
        // let the completion write into a dead frame. The final status is in IoStatus, as
        // STATUS_PENDING says nothing about the outcome.
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
        status = IoStatus.Status;
    }
    return status;
}
