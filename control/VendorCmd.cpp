// The vendor requests the camera understands. Every value on the wire is big-endian; the
// two-byte payloads carry a value below 256, so the first byte is always 0x00.
#include "driver/voxa.h"

const VENDOR_CMD_TABLE VendorCmdTable = {
    0x01,           // bSetRequest
    0x02,           // bGetRequest
    1,              // wBrightnessSel
    2,              // wContrastSel
    3,              // wHueSel
    5,              // wFrameSizeSel
    6,              // wStreamingSel
    {0x00, 0x01},   // abStreamingOn
};

static const UCHAR abStreamingOff[2] = {0x00, 0x00};

// Host-to-camera request with a two-byte payload. No completion routine: the class
// extension returns once the transfer is over, so the payload may live on the stack.
static NTSTATUS VOXA_SendTwoBytes(PDEV_CTX pDevCtx, UCHAR bRequest, USHORT wSelector,
                                  UCHAR bFirst, UCHAR bSecond)
{
    UCHAR abData[2];
    ULONG lLen = sizeof(abData);

    abData[0] = bFirst;
    abData[1] = bSecond;
    return USBCAMEX_ControlVendorCommand(pDevCtx, bRequest, wSelector, 0, abData, &lLen, FALSE,
                                         NULL, NULL);
}

// Reads the parameter block into pBuf; *plLen holds the buffer size on entry and the
// number of bytes the camera sent afterwards.
NTSTATUS NTAPI VOXA_SendReadParam(PDEV_CTX pDevCtx, PUCHAR pBuf, PULONG plLen)
{
    return USBCAMEX_ControlVendorCommand(pDevCtx, VendorCmdTable.bGetRequest, VOXA_PARAM_SELECTOR,
                                         0, pBuf, plLen, TRUE, NULL, NULL);
}

// Only the low 8 bits of lValue travel; callers keep values within 0..255.
NTSTATUS NTAPI VOXA_SendPictureControl(PDEV_CTX pDevCtx, USHORT wSelector, LONG lValue)
{
    return VOXA_SendTwoBytes(pDevCtx, VendorCmdTable.bSetRequest, wSelector, 0x00,
                             (UCHAR)(lValue & 0xFF));
}

// lIndex is the camera's own frame-size number (the position in FrameWidths).
NTSTATUS NTAPI VOXA_SendFrameSize(PDEV_CTX pDevCtx, ULONG lIndex)
{
    return VOXA_SendTwoBytes(pDevCtx, VendorCmdTable.bSetRequest, VendorCmdTable.wFrameSizeSel,
                             0x00, (UCHAR)(lIndex & 0xFF));
}

// Streaming on and off go out with request code 0x00, not the set request code.
NTSTATUS NTAPI VOXA_SendStreaming(PDEV_CTX pDevCtx, BOOLEAN bOn)
{
    const UCHAR *pbData = bOn ? VendorCmdTable.abStreamingOn : abStreamingOff;

    return VOXA_SendTwoBytes(pDevCtx, VOXA_STREAMING_REQUEST, VendorCmdTable.wStreamingSel,
                             pbData[0], pbData[1]);
}
