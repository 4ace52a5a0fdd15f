// Camera initialisation: reads the camera's parameter block and applies it to the device
// context and to the shared frame-size and picture-control tables.
//
// The block is device input. It is applied whole or not at all: before anything is written
// the parser checks that every word it will read lies within the bytes received, that
// every camera size has a backed format slot, and that the default index names one of the
// sizes. A block failing any of these is refused (FALSE) and leaves the device context and
// the tables as they were.
#define VOXA_ASSERT_FILE "Param"
#include "driver/voxa.h"

// Byte offsets of the fixed part of the block (16-bit big-endian words).
#define PARAM_OFS_LENGTH 0
#define PARAM_OFS_PICTURE 2       // brightness, contrast, hue: current, min, max each
#define PARAM_PICTURE_WORDS (3 * VOXA_PICTURE_CONTROL_COUNT)
#define PARAM_OFS_SKIP_COUNT 22
#define PARAM_OFS_SKIPPED 24      // skip count words, then default index, count, sizes
#define PARAM_SIZE_BYTES 4        // width word, height word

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
    ULONG lFrameBytes = VOXA_RGB24_FRAME_BYTES(lWidth, lHeight);

    pCaps->InputSize.cx = (LONG)lWidth;
    pCaps->InputSize.cy = (LONG)lHeight;
    pCaps->MinCroppingSize = pCaps->InputSize;
    pCaps->MaxCroppingSize = pCaps->InputSize;
    pCaps->MinOutputSize = pCaps->InputSize;
    pCaps->MaxOutputSize = pCaps->InputSize;
    pCaps->MinBitsPerSecond = (LONG)lFrameBytes;
    pCaps->MaxBitsPerSecond = (LONG)VOXA_RGB24_BYTES_PER_SECOND(lWidth, lHeight);
    pRange->VideoInfoHeader.dwBitRate = VOXA_RGB24_BIT_RATE(lWidth, lHeight);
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
    VOXA_ASSERT(pDevCtx != NULL);
    if (pDevCtx == NULL || !bHaveLength)
        return FALSE;
    VOXA_ASSERT(wValue <= lBufLen);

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
    VOXA_ASSERT(wNum <= MAX_STREAM_FORMAT_NUM);
    lOffset += 4;
    if (lOffset > lBufLen || (lBufLen - lOffset) / PARAM_SIZE_BYTES < wNum)
        return FALSE;   // the sizes run past the bytes received
    if (!VOXA_FormatSlotsBacked(wNum))
        return FALSE;   // more sizes than format records
    if (wNum != 0 && wDefault >= wNum)
        return FALSE;   // slot 0 would keep a size the camera did not give

    // Each control has three words: current value, minimum, maximum.
    for (i = 0; i < VOXA_PICTURE_CONTROL_COUNT; ++i) {
        const VOXA_PICTURE_CONTROL *pControl = &PictureControls[i];

        *VOXA_PictureControlValue(pDevCtx, pControl) = awPicture[3 * i];
        pControl->pRange->Bounds.SignedMinimum = awPicture[3 * i + 1];
        pControl->pRange->Bounds.SignedMaximum = awPicture[3 * i + 2];
    }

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
        VOXA_ASSERT(wWidth % 4 == 0);
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Received w=%d, h=%d", (int)wWidth, (int)wHeight);
        VOXA_SetRangeSize(pRange, wWidth, wHeight);
    }
    return TRUE;
}

NTSTATUS NTAPI VOXA_Initialize(PDEVICE_OBJECT pBusDvcObj, PVOID pContext)
{
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    UCHAR abParam[VOXA_PARAM_BLOCK_SIZE];
    ULONG lLen = sizeof(abParam);
    ULONG i;
    NTSTATUS status;

    (void)pBusDvcObj;
    RtlZeroMemory(abParam, sizeof(abParam));
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Initialize ++");
    pDevCtx->bWaitHeader = 0;
    pDevCtx->bStreamOpened = 0;
    for (i = 0; i < VOXA_PICTURE_CONTROL_COUNT; ++i)
        *VOXA_PictureControlValue(pDevCtx, &PictureControls[i]) = *PictureControls[i].plDefault;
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
