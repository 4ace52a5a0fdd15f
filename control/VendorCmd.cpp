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

// One request, waited for. The class extension may answer STATUS_PENDING and finish the
// transfer later; the buffers live on the caller's stack, so the caller must not go on until
// then. Waiting needs an IRQL below DISPATCH_LEVEL, and so does the transfer itself: above
// that the request is refused before it is sent.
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

static NTSTATUS VOXA_SendRequest(PDEV_CTX pDevCtx, UCHAR bRequest, USHORT wSelector, PVOID pBuf, PULONG plLen,
                                 BOOLEAN bRead) {
    VOXA_VENDOR_WAIT Wait;
    NTSTATUS status;

    VOXA_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_STATE;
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
