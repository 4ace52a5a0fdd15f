// Camera initialisation: reads the camera's parameter block and applies it to the device
// context and to the shared frame-size and picture-control tables.
//
// The block is device input. It is applied whole or not at all: before anything is written
// the parser checks that every word it will read lies within the bytes received, that
// every camera size has a backed format slot, and that the default index names one of the
// sizes. A block failing any of these is refused (FALSE) and leaves the device context and
// the tables as they were.
#include "driver/voxa.h"

#define PARAM_FILE "Param"

// Byte offsets of the fixed part of the block (16-bit big-endian words).
#define PARAM_OFS_LENGTH 0
#define PARAM_OFS_PICTURE 2       // nine words: brightness, contrast, hue as current, min, max
#define PARAM_PICTURE_WORDS 9
#define PARAM_OFS_SKIP_COUNT 22
#define PARAM_OFS_SKIPPED 24      // skip count words, then default index, count, sizes
#define PARAM_SIZE_BYTES 4        // width word, height word

enum { PIC_BRIGHTNESS, PIC_BRIGHTNESS_MIN, PIC_BRIGHTNESS_MAX, PIC_CONTRAST, PIC_CONTRAST_MIN,
       PIC_CONTRAST_MAX, PIC_HUE, PIC_HUE_MIN, PIC_HUE_MAX };

// The word at lOffset, when both its bytes were received.
static BOOLEAN VOXA_ParamWord(const UCHAR *pBuf, ULONG lBufLen, ULONG lOffset, USHORT *pwValue)
{
    if (lOffset > lBufLen || lBufLen - lOffset < 2)
        return FALSE;
    *pwValue = (USHORT)(((USHORT)pBuf[lOffset] << 8) | pBuf[lOffset + 1]);
    return TRUE;
}

// Only slots that point at a record may be published; the rest of StreamFormats is empty.
static BOOLEAN VOXA_FormatSlotsBacked(ULONG lCount)
{
    ULONG i;

    if (lCount > MAX_STREAM_FORMAT_NUM)
        return FALSE;
    for (i = 0; i < lCount; ++i) {
        if (StreamFormats[i] == NULL)
            return FALSE;
    }
    return TRUE;
}

// The fields of a data range that follow its frame size; products in 32-bit unsigned.
static VOID VOXA_SetRangeSize(PKS_DATARANGE_VIDEO pRange, ULONG lWidth, ULONG lHeight)
{
    KS_VIDEO_STREAM_CONFIG_CAPS *pCaps = &pRange->ConfigCaps;
    ULONG lFrameBytes = lWidth * lHeight * 3;

    pCaps->InputSize.cx = (LONG)lWidth;
    pCaps->InputSize.cy = (LONG)lHeight;
    pCaps->MinCroppingSize = pCaps->InputSize;
    pCaps->MaxCroppingSize = pCaps->InputSize;
    pCaps->MinOutputSize = pCaps->InputSize;
    pCaps->MaxOutputSize = pCaps->InputSize;
    pCaps->MinBitsPerSecond = (LONG)lFrameBytes;
    pCaps->MaxBitsPerSecond = (LONG)(lFrameBytes * 15);
    pRange->VideoInfoHeader.dwBitRate = lWidth * lHeight * 24 * 15;
    pRange->VideoInfoHeader.bmiHeader.biWidth = (LONG)lWidth;
    pRange->VideoInfoHeader.bmiHeader.biHeight = (LONG)lHeight;
    pRange->VideoInfoHeader.bmiHeader.biSizeImage = lFrameBytes;
}

// The default size goes to slot 0, the others follow in the camera's order.
static ULONG VOXA_SlotOfCameraSize(ULONG k, ULONG lDefault)
{
    if (k == lDefault)
        return 0;
    return k < lDefault ? k + 1 : k;
}

BOOLEAN NTAPI VOXA_ParseCameraParam(PDEV_CTX pDevCtx, PUCHAR pBuf, ULONG lBufLen)
{
    USHORT wValue = 0;
    USHORT awPicture[PARAM_PICTURE_WORDS];
    USHORT wSkip;
    USHORT wDefault;
    USHORT wNum;
    USHORT wWidth = 0;
    USHORT wHeight = 0;
    USHORT k;
    ULONG lOffset;
    ULONG i;
    BOOLEAN bHaveLength;

    if (pBuf == NULL)
        lBufLen = 0;
    bHaveLength = VOXA_ParamWord(pBuf, lBufLen, PARAM_OFS_LENGTH, &wValue);
    VOXA_ASSERT(PARAM_FILE, pDevCtx != NULL);
    if (pDevCtx == NULL || !bHaveLength)
        return FALSE;
    VOXA_ASSERT(PARAM_FILE, wValue <= lBufLen);

    for (i = 0; i < PARAM_PICTURE_WORDS; ++i) {
        if (!VOXA_ParamWord(pBuf, lBufLen, PARAM_OFS_PICTURE + 2 * i, &awPicture[i]))
            return FALSE;
    }
    if (!VOXA_ParamWord(pBuf, lBufLen, PARAM_OFS_SKIP_COUNT, &wSkip))
        return FALSE;
    lOffset = PARAM_OFS_SKIPPED + 2 * (ULONG)wSkip;
    if (!VOXA_ParamWord(pBuf, lBufLen, lOffset, &wDefault) ||
        !VOXA_ParamWord(pBuf, lBufLen, lOffset + 2, &wNum))
        return FALSE;
    VOXA_ASSERT(PARAM_FILE, wNum <= MAX_STREAM_FORMAT_NUM);
    lOffset += 4;
    if (lOffset > lBufLen || (lBufLen - lOffset) / PARAM_SIZE_BYTES < wNum)
        return FALSE;   // the sizes run past the bytes received
    if (!VOXA_FormatSlotsBacked(wNum))
        return FALSE;   // more sizes than format records
    if (wNum != 0 && wDefault >= wNum)
        return FALSE;   // slot 0 would keep a size the camera did not give

    pDevCtx->lBrightness = awPicture[PIC_BRIGHTNESS];
    BrightnessRange.Bounds.SignedMinimum = awPicture[PIC_BRIGHTNESS_MIN];
    BrightnessRange.Bounds.SignedMaximum = awPicture[PIC_BRIGHTNESS_MAX];
    pDevCtx->lContrast = awPicture[PIC_CONTRAST];
    ContrastRange.Bounds.SignedMinimum = awPicture[PIC_CONTRAST_MIN];
    ContrastRange.Bounds.SignedMaximum = awPicture[PIC_CONTRAST_MAX];
    pDevCtx->lHue = awPicture[PIC_HUE];
    HueRange.Bounds.SignedMinimum = awPicture[PIC_HUE_MIN];
    HueRange.Bounds.SignedMaximum = awPicture[PIC_HUE_MAX];

    FrameSizeCount = wNum;
    StreamInfo.NumberOfFormatArrayEntries = wNum;
    for (k = 0; k < wNum; ++k) {
        PKS_DATARANGE_VIDEO pRange =
            (PKS_DATARANGE_VIDEO)StreamFormats[VOXA_SlotOfCameraSize(k, wDefault)];

        // Both words were bounds-checked above.
        VOXA_ParamWord(pBuf, lBufLen, lOffset, &wWidth);
        VOXA_ParamWord(pBuf, lBufLen, lOffset + 2, &wHeight);
        lOffset += PARAM_SIZE_BYTES;
        FrameWidths[k] = wWidth;
        VOXA_ASSERT(PARAM_FILE, wWidth % 4 == 0);
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Received w=%d, h=%d", (int)wWidth, (int)wHeight);
        VOXA_SetRangeSize(pRange, wWidth, wHeight);
    }
    return TRUE;
}

// The pool copy of the interface goes with the camera; the pointer is cleared so that it is
// never freed twice.
static VOID VOXA_ReleaseInterfaceCopy(PDEV_CTX pDevCtx)
{
    if (pDevCtx->pUsbInterfaceInfo != NULL) {
        ExFreePool(pDevCtx->pUsbInterfaceInfo);
        pDevCtx->pUsbInterfaceInfo = NULL;
    }
}

NTSTATUS NTAPI VOXA_Initialize(PDEVICE_OBJECT pBusDvcObj, PVOID pContext)
{
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    UCHAR abParam[VOXA_PARAM_BLOCK_SIZE];
    ULONG lLen = sizeof(abParam);
    NTSTATUS status;

    (void)pBusDvcObj;
    RtlZeroMemory(abParam, sizeof(abParam));
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Initialize ++");
    pDevCtx->bWaitHeader = 0;
    pDevCtx->bStreamOpened = 0;
    pDevCtx->lBrightness = BrightnessDefault;
    pDevCtx->lContrast = ContrastDefault;
    pDevCtx->lHue = HueDefault;
    VOXA_ResetFrameRate(pDevCtx);

    status = VOXA_SendReadParam(pDevCtx, abParam, &lLen);
    if (NT_SUCCESS(status)) {
        // The count comes back from below us; the block cannot be longer than our buffer.
        if (lLen > sizeof(abParam))
            lLen = sizeof(abParam);
        if (!VOXA_ParseCameraParam(pDevCtx, abParam, lLen))
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Paser Param fail!");
    } else {
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Get Init Param From Camera fail!");
        VOXA_ReleaseInterfaceCopy(pDevCtx);
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Initialize -- ( 0x%X )", status);
    return status;
}

NTSTATUS NTAPI VOXA_UnInitialize(PDEVICE_OBJECT pBusDvcObj, PVOID pContext)
{
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;

    (void)pBusDvcObj;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_UnInitialize ++");
    VOXA_ReleaseInterfaceCopy(pDevCtx);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_UnInitialize --");
    return STATUS_SUCCESS;
}
