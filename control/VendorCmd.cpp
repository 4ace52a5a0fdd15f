// The vendor requests the camera understands. Every value on the wire is big-endian; the
// two-byte payloads carry a value below 256, so the first byte is always 0x00.
#define VOXA_ASSERT_FILE "VendorCmd"
#include "driver/voxa.h"

const VENDOR_CMD_TABLE VendorCmdTable = {
    0x01,         // bSetRequest
    0x02,         // bGetRequest
    1,            // wBrightnessSel
    2,            // wContrastSel
    3,            // wHueSel
    5,            // wFrameSizeSel
    6,            // wStreamingSel
    {0x00, 0x01}, // abStreamingOn
};

static const UCHAR abStreamingOff[2] = {0x00, 0x00};

// One request below DISPATCH_LEVEL, waited for. The class extension may answer STATUS_PENDING
// and finish the transfer later; the buffers live on the caller's stack, so the caller must
// not go on until then.
typedef struct _VOXA_VENDOR_WAIT {
    KEVENT Event;
    NTSTATUS Status;
} VOXA_VENDOR_WAIT;

static VOID NTAPI VOXA_VendorRequestDone(PVOID pDevCtx, PVOID pContext, NTSTATUS status) {
    VOXA_VENDOR_WAIT *pWait = (VOXA_VENDOR_WAIT *)pContext;

    (void)pDevCtx;
    pWait->Status = status;
    KeSetEvent(&pWait->Event, 0, FALSE);
}

static NTSTATUS VOXA_SendAndWait(PDEV_CTX pDevCtx, UCHAR bRequest, USHORT wSelector, PVOID pBuf, PULONG plLen,
                                 BOOLEAN bRead) {
    VOXA_VENDOR_WAIT Wait;
    NTSTATUS status;

    KeInitializeEvent(&Wait.Event, NotificationEvent, FALSE);
    Wait.Status = STATUS_PENDING;
    status = USBCAMEX_ControlVendorCommand(pDevCtx, bRequest, wSelector, 0, pBuf, plLen, bRead, VOXA_VendorRequestDone,
                                           &Wait);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&Wait.Event, Executive, KernelMode, FALSE, NULL);
        status = Wait.Status;
    }
    return status;
}

// The record goes back where it came from; after this nothing may touch it.
static VOID VOXA_EndDeferredRequest(VOXA_DEFERRED_REQUEST *pRequest) {
    if (pRequest->bPooled) {
        ExFreePool(pRequest);
    } else {
        (void)InterlockedExchange(&pRequest->lClaimed, 0);
    }
}

static VOID NTAPI VOXA_DeferredRequestDone(PVOID pDevCtx, PVOID pContext, NTSTATUS status) {
    (void)pDevCtx;
    if (!NT_SUCCESS(status)) VOXA_DebugPrint(VOXA_TRACE_WARNING, "Deferred VenCmd(status: 0x%x )", status);
    VOXA_EndDeferredRequest((VOXA_DEFERRED_REQUEST *)pContext);
}

// A record for a request of lLen bytes that lives until its completion; NULL when there is none.
static VOXA_DEFERRED_REQUEST *VOXA_NewDeferredRequest(PDEV_CTX pDevCtx, ULONG lLen, BOOLEAN bRead) {
    VOXA_DEFERRED_REQUEST *pRequest = NULL;

    if (lLen <= VOXA_PARAM_BLOCK_SIZE) {
        pRequest = (VOXA_DEFERRED_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VOXA_DEFERRED_REQUEST) + lLen,
                                                                  VOXA_POOL_TAG);
    }
    if (pRequest != NULL) {
        pRequest->bPooled = TRUE;
        pRequest->pbData = (PUCHAR)(pRequest + 1);
    } else if (!bRead && lLen <= VOXA_RESIDENT_REQUEST_DATA &&
               InterlockedCompareExchange(&pDevCtx->ResidentRequest.lClaimed, 1, 0) == 0) {
        pRequest = &pDevCtx->ResidentRequest;
        pRequest->bPooled = FALSE;
        pRequest->pbData = pRequest->abData;
    } else {
        return NULL;
    }
    pRequest->lLen = lLen;
    return pRequest;
}

// One request at DISPATCH_LEVEL: handed over, never waited for (voxa.h).
static NTSTATUS VOXA_SendDeferred(PDEV_CTX pDevCtx, UCHAR bRequest, USHORT wSelector, PVOID pBuf, PULONG plLen,
                                  BOOLEAN bRead) {
    VOXA_DEFERRED_REQUEST *pRequest = VOXA_NewDeferredRequest(pDevCtx, *plLen, bRead);
    NTSTATUS status;

    if (pRequest == NULL) {
        VOXA_DebugPrint(VOXA_TRACE_ERROR, "allocate pool fail");
        if (bRead) *plLen = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!bRead && pRequest->lLen != 0) RtlCopyMemory(pRequest->pbData, pBuf, pRequest->lLen);
    status = USBCAMEX_ControlVendorCommand(pDevCtx, bRequest, wSelector, 0, pRequest->pbData, &pRequest->lLen, bRead,
                                           VOXA_DeferredRequestDone, pRequest);
    if (status == STATUS_PENDING) {
        // The completion may already have run on another processor: the record is its.
        if (bRead) *plLen = 0;
        return STATUS_SUCCESS;
    }
    // Answered at once: the completion is not called, the record is still ours.
    if (bRead) {
        if (NT_SUCCESS(status) && pRequest->lLen <= *plLen) {
            RtlCopyMemory(pBuf, pRequest->pbData, pRequest->lLen);
            *plLen = pRequest->lLen;
        } else {
            *plLen = 0;
        }
    }
    VOXA_EndDeferredRequest(pRequest);
    return status;
}

static NTSTATUS VOXA_SendRequest(PDEV_CTX pDevCtx, UCHAR bRequest, USHORT wSelector, PVOID pBuf, PULONG plLen,
                                 BOOLEAN bRead) {
    KIRQL irql = KeGetCurrentIrql();

    if (irql < DISPATCH_LEVEL) return VOXA_SendAndWait(pDevCtx, bRequest, wSelector, pBuf, plLen, bRead);
    if (irql == DISPATCH_LEVEL) return VOXA_SendDeferred(pDevCtx, bRequest, wSelector, pBuf, plLen, bRead);
    return STATUS_INVALID_DEVICE_STATE;
}

// Host-to-camera request with a two-byte payload.
static NTSTATUS VOXA_SendTwoBytes(PDEV_CTX pDevCtx, UCHAR bRequest, USHORT wSelector, UCHAR bFirst, UCHAR bSecond) {
    UCHAR abData[2];
    ULONG lLen = sizeof(abData);

    abData[0] = bFirst;
    abData[1] = bSecond;
    return VOXA_SendRequest(pDevCtx, bRequest, wSelector, abData, &lLen, FALSE);
}

// Reads the parameter block into pBuf; *plLen holds the buffer size on entry and the
// number of bytes the camera sent afterwards.
NTSTATUS NTAPI VOXA_SendReadParam(PDEV_CTX pDevCtx, PUCHAR pBuf, PULONG plLen) {
    return VOXA_SendRequest(pDevCtx, VendorCmdTable.bGetRequest, VOXA_PARAM_SELECTOR, pBuf, plLen, TRUE);
}

// Only the low 8 bits of lValue travel; callers keep values within 0..255.
NTSTATUS NTAPI VOXA_SendPictureControl(PDEV_CTX pDevCtx, USHORT wSelector, LONG lValue) {
    return VOXA_SendTwoBytes(pDevCtx, VendorCmdTable.bSetRequest, wSelector, 0x00, (UCHAR)(lValue & 0xFF));
}

// lIndex is the camera's own frame-size number (the position in FrameWidths).
NTSTATUS NTAPI VOXA_SendFrameSize(PDEV_CTX pDevCtx, ULONG lIndex) {
    return VOXA_SendTwoBytes(pDevCtx, VendorCmdTable.bSetRequest, VendorCmdTable.wFrameSizeSel, 0x00,
                             (UCHAR)(lIndex & 0xFF));
}

// Streaming on and off go out with request code 0x00, not the set request code.
NTSTATUS NTAPI VOXA_SendStreaming(PDEV_CTX pDevCtx, BOOLEAN bOn) {
    const UCHAR *pbData = bOn ? VendorCmdTable.abStreamingOn : abStreamingOff;

    return VOXA_SendTwoBytes(pDevCtx, VOXA_STREAMING_REQUEST, VendorCmdTable.wStreamingSel, pbData[0], pbData[1]);
}
