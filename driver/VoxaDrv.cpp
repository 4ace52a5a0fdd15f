// Camera callbacks of the capture path: pipe configuration, the routines with nothing to
// do, capture start/stop with frame-size selection, and the reassembly of the camera's JPEG
// pictures from raw transfers into the frame buffer, decoded into the capture buffer.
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

// A picture's first chunk: four length bytes, then the JPEG start-of-image marker.
#define VOXA_PICTURE_HEADER_LEN 4
#define VOXA_PICTURE_START_MIN_LEN (VOXA_PICTURE_HEADER_LEN + 2)
// Cameras that pad their pictures count fill bytes (0x00 or 0xFF) after the end-of-image
// marker in the announced length; at most what fills up the last transfer.
#define VOXA_PICTURE_FILL_MAX ONCE_TRANS_LEN
// The class extension tells a frame from none by the capture buffer's first bytes: it
// stores a marker there before each raw-frame call and looks whether it changed.
#define VOXA_CAPTURE_MARKER_LEN 4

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
    VOXA_ASSERT(pDevCtx->pUsbInterfaceInfo == NULL);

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

NTSTATUS NTAPI VOXA_RestoreState(PDEVICE_OBJECT, PVOID) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_RestoreState ++");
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

// Releases the frame buffer, if one is held, and forgets every pointer into it.
static VOID VOXA_ReleaseFrameBuffer(PDEV_CTX pDevCtx) {
    if (pDevCtx->pFrameBuf != NULL) {
        ExFreePool(pDevCtx->pFrameBuf);
        pDevCtx->pFrameBuf = NULL;
    }
    pDevCtx->pFrameBufPos = NULL;
    pDevCtx->pFrameBufEnd = NULL;
    pDevCtx->lFrameBufSize = 0;
}

// Allocates a frame buffer of lSize bytes, empty; no buffer and size 0 when the pool is out.
static BOOLEAN VOXA_AllocateFrameBuffer(PDEV_CTX pDevCtx, ULONG lSize) {
    pDevCtx->pFrameBuf = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, lSize, VOXA_POOL_TAG);
    if (pDevCtx->pFrameBuf == NULL) {
        VOXA_ReleaseFrameBuffer(pDevCtx);
        return FALSE;
    }
    pDevCtx->lFrameBufSize = lSize;
    pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf;
    pDevCtx->pFrameBufEnd = pDevCtx->pFrameBuf + lSize;
    return TRUE;
}

// The longest picture believed of one frame size (voxa.h says why), clamped.
static ULONG VOXA_SizeLenLimit(LONG lSignedWidth, LONG lSignedHeight) {
    ULONG lWidth = lSignedWidth > 0 ? (ULONG)lSignedWidth : 0;
    ULONG lHeight = lSignedHeight < 0 ? 0 - (ULONG)lSignedHeight : (ULONG)lSignedHeight;
    ULONG lLimit;

    if (lWidth != 0 && lHeight > VOXA_MAX_FRAME_BUF_SIZE / lWidth) return VOXA_MAX_FRAME_BUF_SIZE;
    lLimit = lWidth * lHeight / 2 * VOXA_PICTURE_BYTES_PER_2_PIXELS + VOXA_PICTURE_HEADER_ROOM;
    if (lLimit < MAX_FRAME_SIZE) lLimit = MAX_FRAME_SIZE;
    if (lLimit > VOXA_MAX_FRAME_BUF_SIZE) lLimit = VOXA_MAX_FRAME_BUF_SIZE;
    return lLimit;
}

// The longest announced length believed: that of the largest size the camera published,
// or of the open one should it be larger. A camera may stream any of its sizes whatever
// was opened (the decoder scales its pictures into the capture buffer), so the bound must
// not make it go dark.
static ULONG VOXA_PictureLenLimit(const DEV_CTX *pDevCtx) {
    ULONG lLimit = VOXA_SizeLenLimit(pDevCtx->lWidth, pDevCtx->lHeight);
    ULONG lCount = FrameSizeCount;
    ULONG lSize;
    PKS_DATARANGE_VIDEO pkdv;
    ULONG i;

    if (lCount > MAX_STREAM_FORMAT_NUM) lCount = MAX_STREAM_FORMAT_NUM;
    for (i = 0; i < lCount; i++) {
        pkdv = (PKS_DATARANGE_VIDEO)StreamFormats[i];
        if (pkdv == NULL) continue;
        lSize = VOXA_SizeLenLimit(pkdv->VideoInfoHeader.bmiHeader.biWidth, pkdv->VideoInfoHeader.bmiHeader.biHeight);
        if (lSize > lLimit) lLimit = lSize;
    }
    return lLimit;
}

static inline VOID VOXA_YieldProcessor(void) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes the frame-buffer fields away from raw-frame calls until the next start. A call in
// progress on another processor is waited for: it is short (one chunk copied, at most one
// picture decoded) and never waits itself.
static VOID VOXA_EndAssembly(PDEV_CTX pDevCtx) {
    while (InterlockedCompareExchange(&pDevCtx->lAssembly, VOXA_ASSEMBLY_STOPPED, VOXA_ASSEMBLY_IDLE) ==
           VOXA_ASSEMBLY_BUSY)
        VOXA_YieldProcessor();
}

VOID NTAPI VOXA_ReleaseCapture(PDEV_CTX pDevCtx) {
    VOXA_EndAssembly(pDevCtx);
    pDevCtx->bWaitHeader = 1;
    if (pDevCtx->pFrameBuf != NULL) VOXA_ReleaseFrameBuffer(pDevCtx);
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
    VOXA_EndAssembly(pDevCtx);
    VOXA_ReleaseFrameBuffer(pDevCtx);
    pDevCtx->bWaitHeader = 1;
    pDevCtx->lFrameLen = 0;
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
            (void)InterlockedExchange(&pDevCtx->lAssembly, VOXA_ASSEMBLY_IDLE);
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
// Frame assembly
// ---------------------------------------------------------------------------------------
//
// Every length below comes from the camera or the class extension and is checked before a
// byte moves: a chunk is never read past ActualRawFrameLength (nor past RawFrameLength, the
// size of the transfer it was read into), and the frame buffer is never written past
// pFrameBuf + lFrameBufSize. An announced length is believed only between the shortest
// JPEG and the longest picture of the largest size, and only when the buffer holds it,
// so while a picture is assembled pFrameBuf < pFrameBufPos < pFrameBufEnd <= pFrameBuf +
// lFrameBufSize holds and bounds every later copy.
//
// A picture is delivered only when it arrived whole: every one of its bytes came in its
// own transfers, its announced end holds the JPEG end-of-image marker, and the decoder
// found its data intact. A transfer that was lost, repeated, cut short or damaged costs the
// picture it belongs to, never the next one: a chunk that starts a picture (JPEG entropy
// data never holds 0xFF 0xD8) abandons the picture in progress and is taken as a start.
// The capture buffer of a dropped picture holds no frame, and its first four bytes are as
// the class extension left them; the next good picture fills it.

// The length word of a chunk that begins a picture, big-endian.
static ULONG VOXA_PictureLength(const UCHAR *pbChunk) {
    return ((ULONG)pbChunk[0] << 24) | ((ULONG)pbChunk[1] << 16) | ((ULONG)pbChunk[2] << 8) | (ULONG)pbChunk[3];
}

// A chunk that a camera could have sent as the first of a picture of the open frame size.
static BOOLEAN VOXA_IsPictureStart(const DEV_CTX *pDevCtx, const UCHAR *pbChunk, ULONG lChunkLen) {
    ULONG lLen;

    if (lChunkLen < VOXA_PICTURE_START_MIN_LEN || pbChunk[4] != 0xFF || pbChunk[5] != 0xD8) return FALSE;
    lLen = VOXA_PictureLength(pbChunk);
    return lLen >= VOXA_MIN_PICTURE_LEN && lLen <= VOXA_PictureLenLimit(pDevCtx);
}

// The picture's last byte has arrived: it becomes a frame only if it is whole.
static NTSTATUS VOXA_FinishPicture(PDEV_CTX pDevCtx, PVOID FrameBuffer, ULONG FrameLength, PULONG BytesReturned) {
    const UCHAR *pbJpeg = pDevCtx->pFrameBuf;
    UCHAR abMarker[VOXA_CAPTURE_MARKER_LEN];
    ULONG lMarkerLen = FrameLength < VOXA_CAPTURE_MARKER_LEN ? FrameLength : VOXA_CAPTURE_MARKER_LEN;
    ULONG lJpegLen = pDevCtx->lFrameLen;
    ULONG lFill = 0;
    NTSTATUS status;

    pDevCtx->bWaitHeader = 1;
    // The camera's length counts the JPEG up to and including its end-of-image marker, and
    // perhaps fill bytes after it; a picture that does not end with the marker there lost
    // or gained bytes on the way. Entropy-coded data never holds 0xFF 0xD9.
    while (lJpegLen > 2 && lFill < VOXA_PICTURE_FILL_MAX &&
           (pbJpeg[lJpegLen - 1] == 0x00 || pbJpeg[lJpegLen - 1] == 0xFF)) {
        lJpegLen--;
        lFill++;
    }
    if (pbJpeg[lJpegLen - 2] != 0xFF || pbJpeg[lJpegLen - 1] != 0xD9) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Incomplete frame, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }
    if (lFill != 0) VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Fill bytes after the picture = %d", lFill);

    // The decoder writes the capture buffer even for a picture it finds damaged: the bytes
    // the class extension judges by are put back, so that "no frame" is what it sees.
    RtlCopyMemory(abMarker, FrameBuffer, lMarkerLen);
    status = ConvertJpeg2RGB(pDevCtx->pFrameBuf, lJpegLen, (PUCHAR)FrameBuffer, FrameLength, pDevCtx->lWidth,
                             pDevCtx->lHeight);
    if (!NT_SUCCESS(status)) {
        RtlCopyMemory(FrameBuffer, abMarker, lMarkerLen);
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Damaged frame, not process ( 0x%x )", status);
        return VOXA_STATUS_CHUNK_DROPPED;
    }
    // A frame whose first pixel happens to read as the class extension's marker would be
    // taken for no frame: the lowest bit of its first blue value tells them apart.
    if (lMarkerLen == VOXA_CAPTURE_MARKER_LEN && RtlCompareMemory(FrameBuffer, abMarker, lMarkerLen) == lMarkerLen)
        ((PUCHAR)FrameBuffer)[0] ^= 1;
    if (BytesReturned != NULL) *BytesReturned = FrameLength;
    VOXA_NoteFrameCompleted(pDevCtx);
    return STATUS_SUCCESS;
}

// A picture start: the length word, then the JPEG data from its start-of-image marker. A
// picture no longer than the chunk's payload is complete at once.
static NTSTATUS VOXA_TakePictureStart(PDEV_CTX pDevCtx, const UCHAR *pbChunk, ULONG lChunkLen, PVOID FrameBuffer,
                                      ULONG FrameLength, PULONG BytesReturned) {
    const UCHAR *pbPayload;
    ULONG lPayloadLen;
    ULONG lLimit;

    // A pool that refused even the fallback buffer leaves none until the next start.
    if (pDevCtx->pFrameBuf == NULL) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "No frame buffer, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    // Too short to hold the length and the marker: dropped like a chunk without the marker.
    if (lChunkLen < VOXA_PICTURE_START_MIN_LEN) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalide frame, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    pDevCtx->lFrameLen = VOXA_PictureLength(pbChunk);
    pbPayload = pbChunk + VOXA_PICTURE_HEADER_LEN;
    lPayloadLen = lChunkLen - VOXA_PICTURE_HEADER_LEN;

    if (pbPayload[0] != 0xFF || pbPayload[1] != 0xD8) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalide frame, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Actual Frame Len = %d", pDevCtx->lFrameLen);

    // A length word is device input: shorter than any JPEG, or longer than a picture of this
    // size can be, it is a broken or false start, and it does not get to claim the pool.
    lLimit = VOXA_PictureLenLimit(pDevCtx);
    if (pDevCtx->lFrameLen < VOXA_MIN_PICTURE_LEN || pDevCtx->lFrameLen > lLimit) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid frame length, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    // The start sized the buffer for this frame size; only a buffer that had to fall back to
    // the start's size (or a format changed under a running capture) grows, once, to the
    // limit. Nothing past the announced length is ever stored, whatever the chunk's length.
    if (pDevCtx->lFrameLen > pDevCtx->lFrameBufSize) {
        // Released first: never two frame buffers per device, and nothing is kept.
        VOXA_ReleaseFrameBuffer(pDevCtx);
        if (!VOXA_AllocateFrameBuffer(pDevCtx, lLimit)) {
            VOXA_DebugPrint(VOXA_TRACE_ERROR, "allocate pool fail");
            // Back to a buffer of the start's size, so that the stream goes on with the next
            // picture that fits; without even that, chunks are refused until the next start.
            (void)VOXA_AllocateFrameBuffer(pDevCtx, VOXA_INITIAL_FRAME_BUF_SIZE);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    if (pDevCtx->lFrameLen <= lPayloadLen) {
        // The rest of the chunk belongs to no picture.
        RtlCopyMemory(pDevCtx->pFrameBuf, pbPayload, pDevCtx->lFrameLen);
        pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf + pDevCtx->lFrameLen;
        pDevCtx->pFrameBufEnd = pDevCtx->pFrameBufPos;
        return VOXA_FinishPicture(pDevCtx, FrameBuffer, FrameLength, BytesReturned);
    }

    RtlCopyMemory(pDevCtx->pFrameBuf, pbPayload, lPayloadLen);
    pDevCtx->pFrameBufPos = pDevCtx->pFrameBuf + lPayloadLen;
    pDevCtx->pFrameBufEnd = pDevCtx->pFrameBuf + pDevCtx->lFrameLen;
    pDevCtx->bWaitHeader = 0;
    return VOXA_STATUS_PICTURE_INCOMPLETE;
}

// A later chunk of the picture being assembled; the one that reaches the announced length
// completes it.
static NTSTATUS VOXA_TakePictureData(PDEV_CTX pDevCtx, const UCHAR *pbChunk, ULONG lChunkLen, PVOID FrameBuffer,
                                     ULONG FrameLength, PULONG BytesReturned) {
    ULONG lLen;

    VOXA_ASSERT(pDevCtx->pFrameBuf != NULL);
    if (pDevCtx->pFrameBuf == NULL) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "No frame buffer, not process");
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    // The picture in progress lost its end (or more): the next one has begun.
    if (VOXA_IsPictureStart(pDevCtx, pbChunk, lChunkLen)) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "Incomplete frame, not process");
        pDevCtx->bWaitHeader = 1;
        return VOXA_TakePictureStart(pDevCtx, pbChunk, lChunkLen, FrameBuffer, FrameLength, BytesReturned);
    }

    lLen = (ULONG)(pDevCtx->pFrameBufPos - pDevCtx->pFrameBuf);
    VOXA_ASSERT(lLen > 0 && lLen < pDevCtx->lFrameLen);
    // Only the picture start sets these; should they ever disagree, no copy is bounded.
    if (pDevCtx->pFrameBufPos <= pDevCtx->pFrameBuf || !(lLen < pDevCtx->lFrameLen) ||
        pDevCtx->lFrameLen > pDevCtx->lFrameBufSize) {
        pDevCtx->bWaitHeader = 1;
        return VOXA_STATUS_CHUNK_DROPPED;
    }

    lLen = pDevCtx->lFrameLen - lLen;
    VOXA_ASSERT(lLen > 0);

    if (lLen <= lChunkLen) {
        RtlCopyMemory(pDevCtx->pFrameBufPos, pbChunk, lLen);
        return VOXA_FinishPicture(pDevCtx, FrameBuffer, FrameLength, BytesReturned);
    }

    RtlCopyMemory(pDevCtx->pFrameBufPos, pbChunk, lChunkLen);
    pDevCtx->pFrameBufPos += lChunkLen;
    VOXA_ASSERT(pDevCtx->pFrameBufPos < pDevCtx->pFrameBufEnd);
    return VOXA_STATUS_PICTURE_INCOMPLETE;
}

NTSTATUS NTAPI VOXA_ProcessRawVideoFrameEx(PDEVICE_OBJECT pBusDvcObj, PVOID pContext, PVOID pFrameCtx,
                                           PVOID FrameBuffer, ULONG FrameLength, PVOID RawFrameBuffer,
                                           ULONG RawFrameLength, ULONG NumberOfPackets, PULONG BytesReturned,
                                           ULONG ActualRawFrameLength, ULONG StreamNumber) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    NTSTATUS status;
    BOOLEAN bCapturing;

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
    VOXA_ASSERT(ActualRawFrameLength <= RawFrameLength);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "FrameBuffer = 0x%x", (ULONG)(ULONG_PTR)FrameBuffer);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Frame Len: %d, RawFrame Len: %d, ActualLen: %d", FrameLength, RawFrameLength,
                    ActualRawFrameLength);
    if (BytesReturned != NULL) *BytesReturned = 0;

    // The frame-buffer fields are this call's until it ends, or not at all: no capture
    // running, a stop under way, or another transfer of this camera still in hand (the
    // class extension promises one at a time; should it not, the chunk is lost, not the
    // buffer).
    // A transfer read before a stop may be handed over after it: a benign race, traced.
    bCapturing =
        InterlockedCompareExchange(&pDevCtx->lAssembly, VOXA_ASSEMBLY_BUSY, VOXA_ASSEMBLY_IDLE) == VOXA_ASSEMBLY_IDLE;
    if (!bCapturing) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "No frame buffer, not process");
        status = VOXA_STATUS_CHUNK_DROPPED;
    } else {
        if (FrameBuffer == NULL || RawFrameBuffer == NULL) {
            // Nothing to read from or decode into: the chunk is lost, and with it its picture.
            pDevCtx->bWaitHeader = 1;
            status = VOXA_STATUS_NO_BUFFER;
        } else if (ActualRawFrameLength > RawFrameLength) {
            // More bytes than the transfer it was read into can hold: the count is not to be
            // believed, so the chunk and the picture it belongs to are dropped.
            VOXA_DebugPrint(VOXA_TRACE_ERROR, "Invalid chunk length, not process");
            pDevCtx->bWaitHeader = 1;
            status = VOXA_STATUS_CHUNK_DROPPED;
        } else if (pDevCtx->bWaitHeader) {
            status = VOXA_TakePictureStart(pDevCtx, (const UCHAR *)RawFrameBuffer, ActualRawFrameLength, FrameBuffer,
                                           FrameLength, BytesReturned);
        } else {
            status = VOXA_TakePictureData(pDevCtx, (const UCHAR *)RawFrameBuffer, ActualRawFrameLength, FrameBuffer,
                                          FrameLength, BytesReturned);
        }
        (void)InterlockedExchange(&pDevCtx->lAssembly, VOXA_ASSEMBLY_IDLE);
    }

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ProcessRawVideoFrameEx -- (0x%x)", status);
    return status;
}
