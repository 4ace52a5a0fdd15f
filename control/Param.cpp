// Camera initialisation: reads the camera's parameter block and applies it to the device
// context and to the shared frame-size and picture-control tables.
//
// The block is device input, applied as far as it can be trusted. Nothing is read beyond
// the bytes received. The picture values and ranges are applied once all nine words are
// there. Of the frame sizes, only as many as there are format records can be published, and
// each must be one the stream can deliver: a size of zero, one larger than the decoder
// fills, or one whose byte counts do not fit their 32-bit fields is refused. The default
// goes first when it names a published size; otherwise the first published size does. A
// picture range is taken when it is not empty and fits the byte a value travels in. Every
// refusal is traced, and the parser then answers FALSE: the block was not applied whole.
#define VOXA_ASSERT_FILE "Param"
#include "driver/voxa.h"

// Byte offsets of the fixed part of the block (16-bit big-endian words).
#define PARAM_OFS_LENGTH 0
#define PARAM_OFS_PICTURE 2 // brightness, contrast, hue: current, min, max each
#define PARAM_PICTURE_WORDS (3 * VOXA_PICTURE_CONTROL_COUNT)
#define PARAM_OFS_SKIP_COUNT 22
#define PARAM_OFS_SKIPPED 24 // skip count words, then default index, count, sizes
#define PARAM_SIZE_BYTES 4   // width word, height word

// The largest frame whose published counts fit their fields: the bit rate of a second of
// frames is the largest, and its field is 32 bits unsigned.
#define PARAM_MAX_FRAME_BYTES (0xFFFFFFFFUL / (8 * VOXA_FRAMES_PER_SECOND))

// The word at lOffset, when both its bytes were received.
static BOOLEAN VOXA_ParamWord(const UCHAR *pBuf, ULONG lBufLen, ULONG lOffset, USHORT *pwValue) {
    if (lOffset > lBufLen || lBufLen - lOffset < 2) return FALSE;
    *pwValue = (USHORT)(((USHORT)pBuf[lOffset] << 8) | pBuf[lOffset + 1]);
    return TRUE;
}

// Format slots that point at a record, counted from slot 0: the most sizes that can be
// published.
static ULONG VOXA_BackedSlotCount(void) {
    ULONG i;

    for (i = 0; i < MAX_STREAM_FORMAT_NUM && StreamFormats[i] != NULL; ++i) {}
    return i;
}

// A size the stream can deliver: not empty, within what the decoder fills, and with every
// count derived from it representable.
static BOOLEAN VOXA_SizeDeliverable(ULONG lWidth, ULONG lHeight) {
    if (lWidth == 0 || lHeight == 0 || lWidth > VOXAJPEG_MAX_OUTPUT_DIMENSION ||
        lHeight > VOXAJPEG_MAX_OUTPUT_DIMENSION)
        return FALSE;
    return VOXA_RGB24_ROW_BYTES(lWidth) <= PARAM_MAX_FRAME_BYTES / lHeight;
}

// The fields of a data range that follow its frame size; the size is deliverable, so no
// product wraps.
static VOID VOXA_SetRangeSize(PKS_DATARANGE_VIDEO pRange, ULONG lWidth, ULONG lHeight) {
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

// lValue brought within lMin..lMax.
static LONG VOXA_WithinRange(LONG lValue, LONG lMin, LONG lMax) {
    return lValue < lMin ? lMin : lValue > lMax ? lMax : lValue;
}

// Each control has three words: current value, minimum, maximum. A range that is empty or
// does not fit the wire byte leaves the built-in one published. The default, and a current
// value outside the range, are brought within it, so that everything an application reads
// can be set again. Returns FALSE when anything was refused.
static BOOLEAN VOXA_ApplyPictureValues(PDEV_CTX pDevCtx, const USHORT *awPicture) {
    BOOLEAN bWhole = TRUE;
    ULONG i;

    for (i = 0; i < VOXA_PICTURE_CONTROL_COUNT; ++i) {
        const VOXA_PICTURE_CONTROL *pControl = &PictureControls[i];
        LONG lValue = awPicture[3 * i];
        LONG lMin = awPicture[3 * i + 1];
        LONG lMax = awPicture[3 * i + 2];

        if (lMin > lMax || lMax > VOXA_PICTURE_WIRE_MAX) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "%s range %d to %d refused: built-in %d to %d kept", pControl->pszName,
                            (int)lMin, (int)lMax, VOXA_PICTURE_BUILT_IN_MIN, (int)pControl->lBuiltInMax);
            lMin = VOXA_PICTURE_BUILT_IN_MIN;
            lMax = pControl->lBuiltInMax;
            bWhole = FALSE;
        }
        if (lValue < lMin || lValue > lMax) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "%s value %d refused: %d taken", pControl->pszName, (int)lValue,
                            (int)VOXA_WithinRange(lValue, lMin, lMax));
            lValue = VOXA_WithinRange(lValue, lMin, lMax);
            bWhole = FALSE;
        }
        *VOXA_PictureControlValue(pDevCtx, pControl) = lValue;
        pControl->pRange->Bounds.SignedMinimum = lMin;
        pControl->pRange->Bounds.SignedMaximum = lMax;
        *pControl->plDefault = VOXA_WithinRange(pControl->lBuiltInDefault, lMin, lMax);
    }
    return bWhole;
}

// Applies the frame-size list that starts at lOffset. FrameWidths keeps the camera's own
// numbering, which frame-size selection sends back: a refused size leaves a width of 0 there,
// which no format has. FrameSizeCount covers the camera indexes looked at, the format count
// only the sizes published. Returns FALSE when anything was refused.
static BOOLEAN VOXA_ApplyFrameSizes(const UCHAR *pBuf, ULONG lBufLen, ULONG lOffset, ULONG lDefault, ULONG lNum) {
    ULONG alCamIndex[MAX_STREAM_FORMAT_NUM]; // camera index of each published size, camera order
    USHORT awWidth[MAX_STREAM_FORMAT_NUM];
    USHORT awHeight[MAX_STREAM_FORMAT_NUM];
    ULONG lSlots = VOXA_BackedSlotCount();
    ULONG lLooked = lNum < lSlots ? lNum : lSlots;
    ULONG lPublished = 0;
    ULONG lFirst;
    ULONG lSlot;
    ULONG k;
    USHORT wWidth;
    BOOLEAN bWhole = TRUE;

    if (lNum > lLooked) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "Frame sizes %d to %d refused: only %d format slots", (int)lLooked,
                        (int)lNum - 1, (int)lSlots);
        bWhole = FALSE;
    }
    for (k = 0; k < lLooked; ++k) {
        ULONG lAt = lOffset + PARAM_SIZE_BYTES * k;

        FrameWidths[k] = 0;
        if (!VOXA_ParamWord(pBuf, lBufLen, lAt, &awWidth[k]) || !VOXA_ParamWord(pBuf, lBufLen, lAt + 2, &awHeight[k])) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "Frame size %d refused: past the %d bytes received", (int)k,
                            (int)lBufLen);
            bWhole = FALSE;
            continue;
        }
        // A width that is no multiple of 4 is delivered with padded rows: traced just below.
        wWidth = awWidth[k];
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Received w=%d, h=%d", (int)wWidth, (int)awHeight[k]);
        if (!VOXA_SizeDeliverable(wWidth, awHeight[k])) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "Frame size %d (%dx%d) refused: not deliverable", (int)k, (int)wWidth,
                            (int)awHeight[k]);
            bWhole = FALSE;
            continue;
        }
        FrameWidths[k] = wWidth;
        alCamIndex[lPublished++] = k;
    }

    // The default is published first when it is one of the published sizes.
    lFirst = 0;
    for (k = 0; k < lPublished; ++k) {
        // Every entry below lPublished was written by the loop above.
        // cppcheck-suppress uninitvar
        if (alCamIndex[k] == lDefault) lFirst = k;
    }
    if (lNum != 0 && (lPublished == 0 || alCamIndex[lFirst] != lDefault)) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "Default frame size %d refused", (int)lDefault);
        bWhole = FALSE;
    }
    // A camera with no usable size gets no format rather than sizes it never offered: the
    // stream then cannot be opened, which is the plain failure.
    if (lPublished == 0) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "No frame size published: %d offered", (int)lNum);
        bWhole = FALSE;
    }

    lSlot = 0;
    if (lPublished != 0) {
        k = alCamIndex[lFirst];
        VOXA_SetRangeSize((PKS_DATARANGE_VIDEO)StreamFormats[lSlot++], awWidth[k], awHeight[k]);
    }
    for (k = 0; k < lPublished; ++k) {
        if (k != lFirst) {
            ULONG lCam = alCamIndex[k];
            VOXA_SetRangeSize((PKS_DATARANGE_VIDEO)StreamFormats[lSlot++], awWidth[lCam], awHeight[lCam]);
        }
    }
    FrameSizeCount = lLooked;
    StreamInfo.NumberOfFormatArrayEntries = lPublished;
    return bWhole;
}

BOOLEAN NTAPI VOXA_ParseCameraParam(PDEV_CTX pDevCtx, PUCHAR pBuf, ULONG lBufLen) {
    USHORT wValue = 0;
    USHORT awPicture[PARAM_PICTURE_WORDS];
    USHORT wSkip;
    USHORT wDefault;
    USHORT wNum;
    ULONG lOffset;
    ULONG i;
    BOOLEAN bHaveLength;
    BOOLEAN bWhole;

    if (pBuf == NULL) lBufLen = 0;
    // Only its presence counts: a length word above the bytes received is the camera's
    // oddity, and every word past them is refused, with its trace, wherever it is read.
    bHaveLength = VOXA_ParamWord(pBuf, lBufLen, PARAM_OFS_LENGTH, &wValue);
    VOXA_ASSERT(pDevCtx != NULL);
    if (pDevCtx == NULL) return FALSE;

    for (i = 0; i < PARAM_PICTURE_WORDS; ++i) {
        if (!bHaveLength || !VOXA_ParamWord(pBuf, lBufLen, PARAM_OFS_PICTURE + 2 * i, &awPicture[i])) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "Parameter block of %d bytes refused: no picture values", (int)lBufLen);
            return FALSE;
        }
    }
    bWhole = VOXA_ApplyPictureValues(pDevCtx, awPicture);

    lOffset = PARAM_OFS_SKIPPED;
    if (VOXA_ParamWord(pBuf, lBufLen, PARAM_OFS_SKIP_COUNT, &wSkip)) {
        lOffset += 2 * (ULONG)wSkip;
        if (VOXA_ParamWord(pBuf, lBufLen, lOffset, &wDefault) && VOXA_ParamWord(pBuf, lBufLen, lOffset + 2, &wNum)) {
            // More sizes than slots: the extra ones are refused, with their trace.
            return VOXA_ApplyFrameSizes(pBuf, lBufLen, lOffset + 4, wDefault, wNum) && bWhole;
        }
    }
    VOXA_DebugPrint(VOXA_TRACE_WARNING, "Frame sizes refused: past the %d bytes received", (int)lBufLen);
    return FALSE;
}

NTSTATUS NTAPI VOXA_Initialize(PDEVICE_OBJECT pBusDvcObj, PVOID pContext) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;
    UCHAR abParam[VOXA_PARAM_BLOCK_SIZE];
    ULONG lLen = sizeof(abParam);
    ULONG i;
    NTSTATUS status;

    (void)pBusDvcObj;
    RtlZeroMemory(abParam, sizeof(abParam));
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Initialize ++");
    VOXA_AssemblyEvent(pDevCtx, VOXA_EVENT_INITIALIZE);
    pDevCtx->bStreamOpened = 0;
    for (i = 0; i < VOXA_PICTURE_CONTROL_COUNT; ++i)
        *VOXA_PictureControlValue(pDevCtx, &PictureControls[i]) = PictureControls[i].lBuiltInDefault;
    VOXA_ResetFrameRate(pDevCtx);

    status = VOXA_SendReadParam(pDevCtx, abParam, &lLen);
    if (NT_SUCCESS(status)) {
        // The count comes back from below us; the block cannot be longer than our buffer.
        if (lLen > sizeof(abParam)) lLen = sizeof(abParam);
        if (!VOXA_ParseCameraParam(pDevCtx, abParam, lLen)) VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Paser Param fail!");
    } else {
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Get Init Param From Camera fail!");
        VOXA_ReleaseInterfaceCopy(pDevCtx);
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_Initialize -- ( 0x%X )", status);
    return status;
}

NTSTATUS NTAPI VOXA_UnInitialize(PDEVICE_OBJECT pBusDvcObj, PVOID pContext) {
    PDEV_CTX pDevCtx = (PDEV_CTX)pContext;

    (void)pBusDvcObj;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_UnInitialize ++");
    // A camera removed while capturing is never stopped: its capture goes with it.
    VOXA_ReleaseCapture(pDevCtx);
    VOXA_ReleaseInterfaceCopy(pDevCtx);
    VOXA_ReleaseClassInterface(pDevCtx);
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_UnInitialize --");
    return STATUS_SUCCESS;
}
