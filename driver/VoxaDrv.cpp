// Camera callbacks of the capture path: pipe configuration, the routines with nothing to
// do, capture start/stop with frame-size selection, and the raw-frame routine, which hands
// each transfer to the frame assembly (Assembly.cpp).
#define VOXA_ASSERT_FILE "VoxaDrv"
#include "driver/voxa.h"

// Pipe 0 carries the video stream's data; pipe 1 carries no stream data.
static const UCHAR PipeConfigList[2][2] = {
    {0x01, 0x01},
    {0x00, 0x08},
};

#define VOXA_DATA_PIPE_TRANSFER_SIZE 0x8000
#define VOXA_OTHER_PIPE_TRANSFER_SIZE 0x1000
#define VOXA_PIPES_CONFIGURED 2 // pipes whose transfer size the driver sets

// ---------------------------------------------------------------------------------------
// Pipe configuration
// ---------------------------------------------------------------------------------------

NTSTATUS NTAPI VOXA_ConfigureEx(PDEVICE_OBJECT pBusDvcObj, PVOID pContext, PUSBD_INTERFACE_INFORMATION Interface,
                                PUSB_CONFIGURATION_DESCRIPTOR pConfigDesc, ULONG lPipeConfigListSize,
                                PUCHAR pPipeConfig, PUSB_DEVICE_DESCRIPTOR pDeviceDesc) {
    NTSTATUS status;
    LONG lDataPipe = 0;
    LONG lSyncPipe = 0;

    (void)pDeviceDesc;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ConfigureEx ++");

    // A list pointer is needed as much as its length: nothing is written through none.
    if (lPipeConfigListSize < VOXA_ARRAY_COUNT(PipeConfigList) || Interface == NULL || pPipeConfig == NULL) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid device");
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }

    status = VOXA_Configure(pBusDvcObj, pContext, Interface, pConfigDesc, &lDataPipe, &lSyncPipe);

    // The class extension needs the pipe roles even when the copy could not be made.
    RtlCopyMemory(pPipeConfig, PipeConfigList, sizeof(PipeConfigList));

Exit:
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ConfigureEx -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_Configure(PDEVICE_OBJECT pBusDvcObj, PVOID pContext, PUSBD_INTERFACE_INFORMATION Interface,
                              PUSB_CONFIGURATION_DESCRIPTOR pConfigDesc, PLONG pDataPipeIndex, PLONG pSyncPipeIndex) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    NTSTATUS status;
    ULONG lLength;

    (void)pBusDvcObj;
    (void)pConfigDesc;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Configure ++");
    VOXA_ASSERT(Interface != NULL);

    // Reached through the version-1 table the record is not vetted by the Ex form: the two
    // pipes written must exist by both the record's length (read first: it says how much
    // of the record may be read at all) and its count.
    if (Interface == NULL || Interface->Length < VOXA_USB_INTERFACE_SIZE(VOXA_PIPES_CONFIGURED) ||
        Interface->NumberOfPipes < VOXA_PIPES_CONFIGURED) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid device");
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    // Pictures are assembled from the bulk flow alone (one raw-frame call per transfer);
    // over any other pipe type nothing would ever reach the raw-frame routine, and a camera
    // that starts but stays dark is worse than one that fails to start.
    if (Interface->Pipes[0].PipeType != UsbdPipeTypeBulk) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Data pipe type %d is not bulk", (int)Interface->Pipes[0].PipeType);
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid device");
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    lLength = Interface->Length;

    // A repeated configuration replaces the copy; the old one would otherwise be lost.
    VOXA_ReleaseInterfaceCopy(pDevCtx);
    pDevCtx->pUsbInterfaceInfo =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, lLength, VOXA_POOL_TAG);

    if (pDataPipeIndex != NULL) *pDataPipeIndex = 0;
    if (pSyncPipeIndex != NULL) *pSyncPipeIndex = 1;

    if (pDevCtx->pUsbInterfaceInfo != NULL) {
        Interface->Pipes[1].MaximumTransferSize = VOXA_OTHER_PIPE_TRANSFER_SIZE;
        Interface->Pipes[0].MaximumTransferSize = VOXA_DATA_PIPE_TRANSFER_SIZE;
        RtlCopyMemory(pDevCtx->pUsbInterfaceInfo, Interface, lLength);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }

Exit:
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Configure -- ( 0x%x )", status);
    return status;
}

// The copy goes with the camera (uninitialisation, or an initialisation that failed); the
// pointer is cleared so that it is never freed twice.
VOID NTAPI VOXA_ReleaseInterfaceCopy(PDEV_CTX pDevCtx) {
    if (pDevCtx->pUsbInterfaceInfo != NULL) {
        ExFreePool(pDevCtx->pUsbInterfaceInfo);
        pDevCtx->pUsbInterfaceInfo = NULL;
    }
}

// ---------------------------------------------------------------------------------------
// Routines the tables must hold but that have nothing to do here
// ---------------------------------------------------------------------------------------

ULONG NTAPI VOXA_ProcessUSBPacketEx(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PVOID,
                                    PUSBD_ISO_PACKET_DESCRIPTOR, PVOID, PBOOLEAN, PBOOLEAN, ULONG) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessUSBPacketEx ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessUSBPacketEx --");
    return 0;
}

ULONG NTAPI VOXA_ProcessUSBPacket(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PVOID,
                                  PUSBD_ISO_PACKET_DESCRIPTOR, PVOID, PBOOLEAN, PBOOLEAN) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessUSBPacket ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessUSBPacket --");
    return 0;
}

VOID NTAPI VOXA_NewVideoFrameEx(PVOID, PVOID, ULONG, PULONG) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_NewVideoFrameEx ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_NewVideoFrameEx --");
}

VOID NTAPI VOXA_NewVideoFrame(PVOID, PVOID) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_NewVideoFrame ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_NewVideoFrame --");
}

// The version-1 class extension would hand transfers here; pictures are assembled only
// through the version-2 routine, which knows the transfer's actual length.
NTSTATUS NTAPI VOXA_ProcessRawVideoFrame(PDEVICE_OBJECT, PVOID, PVOID, PVOID, ULONG, PVOID, ULONG, ULONG, PULONG) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessRawVideoFrame ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessRawVideoFrame --");
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI VOXA_SaveState(PDEVICE_OBJECT, PVOID) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_SaveState ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_SaveState --");
    return STATUS_SUCCESS;
}

// Power-up: the camera may be back with its power-on settings, and the class extension goes on
// with stop and start, with no bandwidth call. The frame size and the picture controls the
// stream runs with go back to it here. A camera that refuses leaves the start to fail.
NTSTATUS NTAPI VOXA_RestoreState(PDEVICE_OBJECT, PVOID pContext) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    ULONG i;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_RestoreState ++");
    if (pDevCtx->bFrameSizeSelected) (void)VOXA_SendFrameSize(pDevCtx, pDevCtx->bFrameSizeIndex);
    for (i = 0; i < VOXA_PICTURE_CONTROL_COUNT; i++) {
        (void)VOXA_SendPictureControl(pDevCtx, VOXA_PictureControlSelector(&PictureControls[i]),
                                      *VOXA_PictureControlValue(pDevCtx, &PictureControls[i]));
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_RestoreState --");
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Bandwidth: frame-size selection
// ---------------------------------------------------------------------------------------

NTSTATUS NTAPI VOXA_AllocateBandwidthEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, PULONG pRawFrameLength, PVOID pFormat,
                                        ULONG StreamNumber) {
    NTSTATUS status = STATUS_SUCCESS;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AllocateBandwidthEx ++");
    if (StreamNumber == 0) {
        status = VOXA_AllocateBandwidth(pBusDvcObj, pDevCtx, pRawFrameLength, pFormat);
    } else if (pRawFrameLength != NULL) {
        *pRawFrameLength = 0;
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AllocateBandwidthEx -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_AllocateBandwidth(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, PULONG pRawFrameLength, PVOID pFormat) {
    PKS_DATAFORMAT_VIDEOINFOHEADER pdfvih = (PKS_DATAFORMAT_VIDEOINFOHEADER)pFormat;
    KS_BITMAPINFOHEADER *pbh;
    PKS_DATARANGE_VIDEO pkdv;
    UCHAR bIndex = 0;
    ULONG lCount;
    ULONG i;
    ULONG j;
    NTSTATUS status;

    (void)pBusDvcObj;
    VOXA_ASSERT(pdfvih != NULL);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AllocateBandwidth ++");

    // The count comes from the camera's parameter block: never search beyond the tables.
    lCount = FrameSizeCount;
    if (lCount > MAX_STREAM_FORMAT_NUM) lCount = MAX_STREAM_FORMAT_NUM;

    if (pdfvih != NULL) {
        pbh = &pdfvih->VideoInfoHeader.bmiHeader;
        for (i = 0; i < lCount; i++) {
            pkdv = (PKS_DATARANGE_VIDEO)StreamFormats[i];
            if (pkdv == NULL) continue;
            if (pkdv->VideoInfoHeader.bmiHeader.biWidth != pbh->biWidth) continue;
            VOXA_ASSERT(pkdv->VideoInfoHeader.bmiHeader.biHeight == pbh->biHeight);
            for (j = 0; j < lCount; j++) {
                if (FrameWidths[j] == (ULONG)pbh->biWidth) {
                    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "FrameSize index = %d,w=%d,h=%d", j, pbh->biWidth,
                                    pbh->biHeight);
                    bIndex = (UCHAR)j;
                    break;
                }
            }
            break;
        }
    }

    status = VOXA_SendFrameSize((PDEV_CTX)pDevCtx, bIndex);
    ((PDEV_CTX)pDevCtx)->bFrameSizeIndex = bIndex;
    ((PDEV_CTX)pDevCtx)->bFrameSizeSelected = TRUE;

    // The class extension reads with this length whatever the camera made of the request.
    if (pRawFrameLength != NULL) *pRawFrameLength = ONCE_TRANS_LEN;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AllocateBandwidth -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_FreeBandwidthEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, ULONG StreamNumber) {
    NTSTATUS status = STATUS_SUCCESS;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_FreeBandwidthEx ++");
    if (StreamNumber == 0) status = VOXA_FreeBandwidth(pBusDvcObj, pDevCtx);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_FreeBandwidthEx -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_FreeBandwidth(PDEVICE_OBJECT, PVOID) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_FreeBandwidth ++");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_FreeBandwidth -- ( 0x%x )", STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Capture start and stop
// ---------------------------------------------------------------------------------------

VOID NTAPI VOXA_ReleaseCapture(PDEV_CTX pDevCtx) {
    VOXA_AssemblyEvent(pDevCtx, VOXA_EVENT_STOP);
    // Only the reference this camera took: another camera's decoder stays up.
    if (pDevCtx->bDecoderStarted) {
        pDevCtx->bDecoderStarted = FALSE;
        (void)JpegShutdown();
    }
}

NTSTATUS NTAPI VOXA_StartVideoCaptureEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, ULONG StreamNumber) {
    NTSTATUS status = STATUS_SUCCESS;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StartVideoCaptureEx ++");
    if (StreamNumber == 0) status = VOXA_StartVideoCapture(pBusDvcObj, pDevCtx);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StartVideoCaptureEx -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_StartVideoCapture(PDEVICE_OBJECT pBusDvcObj, PVOID pContext) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    NTSTATUS status;

    (void)pBusDvcObj;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StartVideoCapture ++");

    // A start without a stop in between must not lose the buffer it still holds, nor pull
    // it from under a transfer in progress.
    VOXA_AssemblyEvent(pDevCtx, VOXA_EVENT_STOP);
    VOXA_NoteCaptureStarted(pDevCtx);

    // Sized once, here at PASSIVE_LEVEL, for the longest picture of the open frame size: no
    // picture of the capture allocates. The start's own size if that much is not to be had.
    if (!VOXA_AllocateFrameBuffer(pDevCtx, VOXA_PictureLenLimit(pDevCtx)) &&
        !VOXA_AllocateFrameBuffer(pDevCtx, VOXA_INITIAL_FRAME_BUF_SIZE)) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "allocate frame buffer fail");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // One decoder reference per camera, however often it is started. A startup that
        // answered 0 is counted by the decoder all the same, so the stop returns it too.
        status = STATUS_SUCCESS;
        if (!pDevCtx->bDecoderStarted) {
            pDevCtx->bDecoderStarted = TRUE;
            if (JpegStartup() == 0) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status)) {
            VOXA_AssemblyEvent(pDevCtx, VOXA_EVENT_START);
            status = VOXA_SendStreaming(pDevCtx, TRUE);
        }
    }

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StartVideoCapture -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_StopVideoCaptureEx(PDEVICE_OBJECT pBusDvcObj, PVOID pDevCtx, ULONG StreamNumber) {
    NTSTATUS status = STATUS_SUCCESS;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StopVideoCaptureEx ++");
    if (StreamNumber == 0) status = VOXA_StopVideoCapture(pBusDvcObj, pDevCtx);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StopVideoCaptureEx -- ( 0x%x )", status);
    return status;
}

NTSTATUS NTAPI VOXA_StopVideoCapture(PDEVICE_OBJECT pBusDvcObj, PVOID pContext) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;

    (void)pBusDvcObj;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StopVideoCapture ++");

    // The camera stops first so that nothing arrives for a buffer about to go.
    (void)VOXA_SendStreaming(pDevCtx, FALSE);
    VOXA_ReleaseCapture(pDevCtx);

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_StopVideoCapture -- ( 0x%x )", STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Raw frames
// ---------------------------------------------------------------------------------------

NTSTATUS NTAPI VOXA_ProcessRawVideoFrameEx(PDEVICE_OBJECT pBusDvcObj, PVOID pContext, PVOID pFrameCtx,
                                           PVOID FrameBuffer, ULONG FrameLength, PVOID RawFrameBuffer,
                                           ULONG RawFrameLength, ULONG NumberOfPackets, PULONG BytesReturned,
                                           ULONG ActualRawFrameLength, ULONG StreamNumber) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    NTSTATUS status;

    (void)pBusDvcObj;
    (void)pFrameCtx;
    (void)NumberOfPackets;
    (void)StreamNumber;

    // No frame, so no bytes returned: the class extension need not have cleared the count.
    if (FrameLength == 0 || ActualRawFrameLength == 0) {
        if (BytesReturned != NULL) *BytesReturned = 0;
        return STATUS_INVALID_PARAMETER;
    }

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessRawVideoFrameEx ++ ");
    VOXA_ASSERT(FrameBuffer != NULL);
    VOXA_ASSERT(RawFrameBuffer != NULL);
    VOXA_ASSERT(BytesReturned != NULL);
    VOXA_ASSERT(RawFrameLength <= ONCE_TRANS_LEN);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "FrameBuffer = 0x%x", (ULONG)(ULONG_PTR)FrameBuffer);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Frame Len: %d, RawFrame Len: %d, ActualLen: %d", FrameLength, RawFrameLength,
                    ActualRawFrameLength);
    if (BytesReturned != NULL) *BytesReturned = 0;

    status = VOXA_AssembleChunk(pDevCtx, FrameBuffer, FrameLength, RawFrameBuffer, RawFrameLength, ActualRawFrameLength,
                                BytesReturned);

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessRawVideoFrameEx -- (0x%x)", status);
    return status;
}
