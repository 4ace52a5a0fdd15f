// Format negotiation: data intersection against the published data ranges, verification of
// concrete formats, and the stream's control and data routines.
#include "driver/voxa.h"

// Sizes derived from a bitmap header size (unsigned, wrapping: the value is caller input).
#define VOXA_VIDEOINFO_FIXED_SIZE offsetof(KS_VIDEOINFOHEADER, bmiHeader)         // 48
#define VOXA_RANGE_FIXED_SIZE offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader)       // 208
#define VOXA_FORMAT_FIXED_SIZE (sizeof(KSDATAFORMAT) + VOXA_VIDEOINFO_FIXED_SIZE) // 112
// A bitmap header must reach past biSizeImage: the built format's image size is computed
// from biWidth, biHeight and biBitCount and stored in biSizeImage.
#define VOXA_MIN_BITMAP_HEADER_SIZE (offsetof(KS_BITMAPINFOHEADER, biSizeImage) + sizeof(DWORD)) // 24

static_assert(VOXA_VIDEOINFO_FIXED_SIZE == 48, "video-info header without bitmap header");
static_assert(VOXA_RANGE_FIXED_SIZE == 208, "data range without video-info header");
static_assert(VOXA_FORMAT_FIXED_SIZE == 112, "format without bitmap header");
static_assert(VOXA_MIN_BITMAP_HEADER_SIZE == 24, "bitmap header up to biSizeImage");
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152, "format with a 40-byte bitmap header");
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80 && sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128,
              "ConfigCaps compared as bytes 80 to 207");

static BOOLEAN VOXA_SameGuid(const GUID *pA, const GUID *pB) {
    return RtlCompareMemory(pA, pB, sizeof(GUID)) == sizeof(GUID);
}

// Row bytes rounded up to 32 bits, times the height's magnitude; wraps like the platform's.
static ULONG VOXA_ImageSize(const KS_BITMAPINFOHEADER *pBmi) {
    ULONG lRowBytes = (((ULONG)pBmi->biBitCount * (ULONG)pBmi->biWidth + 31) & ~(ULONG)31) / 8;
    ULONG lRows = pBmi->biHeight < 0 ? (ULONG)0 - (ULONG)pBmi->biHeight : (ULONG)pBmi->biHeight;
    return lRowBytes * lRows;
}

// Planes, bit count and compression: what a frame's bytes are, beyond its size.
static BOOLEAN VOXA_SameLayout(const KS_BITMAPINFOHEADER *pAsked, const KS_BITMAPINFOHEADER *pRecord) {
    return pAsked->biPlanes == pRecord->biPlanes && pAsked->biBitCount == pRecord->biBitCount &&
           pAsked->biCompression == pRecord->biCompression;
}

// Slots below the published count are the only candidates; a slot beyond the table or
// without a record is never dereferenced.
static PKS_DATARANGE_VIDEO VOXA_CandidateRange(ULONG j) {
    if (j >= MAX_STREAM_FORMAT_NUM) {
        return NULL;
    }
    return (PKS_DATARANGE_VIDEO)StreamFormats[j];
}

NTSTATUS NTAPI VOXA_AdapterFormatFromRange(PHW_STREAM_REQUEST_BLOCK pSrb) {
    NTSTATUS status = STATUS_SUCCESS;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AdapterFormatFromRange ++");

    PSTREAM_DATA_INTERSECT_INFO pInfo = pSrb->CommandData.IntersectInfo;
    ULONG lStreamNumber = pInfo->StreamNumber;
    // Only the first 64 bytes are known readable until FormatSize has matched a record's.
    PKS_DATARANGE_VIDEO pRange = (PKS_DATARANGE_VIDEO)pInfo->DataRange;
    PUCHAR pBuf = (PUCHAR)pInfo->DataFormatBuffer;
    ULONG lBufSize = pInfo->SizeOfDataFormatBuffer;

    if (lStreamNumber >= MAX_STREAM_NUM) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "StreamNumber=%d", lStreamNumber);

    for (ULONG j = 0; j < StreamInfo.NumberOfFormatArrayEntries; j++) {
        PKS_DATARANGE_VIDEO pCand = VOXA_CandidateRange(j);
        if (pCand == NULL) {
            break;
        }
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, " j = %d", j);

        if (!VOXA_SameGuid(&pRange->DataRange.MajorFormat, &pCand->DataRange.MajorFormat) ||
            !VOXA_SameGuid(&pRange->DataRange.SubFormat, &pCand->DataRange.SubFormat) ||
            !VOXA_SameGuid(&pRange->DataRange.Specifier, &pCand->DataRange.Specifier) ||
            pRange->DataRange.FormatSize != pCand->DataRange.FormatSize) {
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "GUID and FormatSize not match");
            continue;
        }
        if (!VOXA_SameGuid(&pRange->DataRange.Specifier, &KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
            continue;
        }
        // From here on the range is as long as a record: all of it may be read.
        if (pRange->bFixedSizeSamples != pCand->bFixedSizeSamples ||
            pRange->bTemporalCompression != pCand->bTemporalCompression ||
            pRange->StreamDescriptionFlags != pCand->StreamDescriptionFlags ||
            pRange->MemoryAllocationFlags != pCand->MemoryAllocationFlags ||
            RtlCompareMemory(&pRange->ConfigCaps, &pCand->ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) !=
                sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) {
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "format does not match");
            continue;
        }
        const KS_BITMAPINFOHEADER *pRangeBmi = &pRange->VideoInfoHeader.bmiHeader;
        const KS_BITMAPINFOHEADER *pCandBmi = &pCand->VideoInfoHeader.bmiHeader;
        if (pRangeBmi->biWidth != pCandBmi->biWidth || pRangeBmi->biHeight != pCandBmi->biHeight) {
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Width or Height not match");
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Width: toverify(%d),available(%d)", pRangeBmi->biWidth,
                            pCandBmi->biWidth);
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Height: toverify(%d),available(%d)", pRangeBmi->biHeight,
                            pCandBmi->biHeight);
            continue;
        }
        // The stream delivers one pixel layout only; a range asking for another gets no
        // format that would then be filled with RGB24 bytes.
        if (!VOXA_SameLayout(pRangeBmi, pCandBmi)) {
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "biBitCount(%d) or biCompression(0x%x) not match", pRangeBmi->biBitCount,
                            pRangeBmi->biCompression);
            continue;
        }

        // The header must fit the range as declared, and must hold the fields the image size
        // is built from and stored in; anything else ends the search.
        ULONG lBiSize = pRangeBmi->biSize;
        ULONG lHeaderSize = lBiSize + (ULONG)VOXA_VIDEOINFO_FIXED_SIZE;
        ULONG lRangeSize = lHeaderSize + (ULONG)VOXA_RANGE_FIXED_SIZE;
        if (lHeaderSize < lBiSize || lRangeSize < lHeaderSize || lRangeSize > pRange->DataRange.FormatSize ||
            lBiSize < (ULONG)VOXA_MIN_BITMAP_HEADER_SIZE) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "Size does not match");
            status = STATUS_INVALID_PARAMETER;
            goto Exit;
        }

        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "match found");
        ULONG lFormatSize = lBiSize + (ULONG)VOXA_FORMAT_FIXED_SIZE;

        // The stream class's two-pass protocol: a size query, then the real call.
        if (lBufSize == sizeof(ULONG)) {
            *(PULONG)pBuf = lFormatSize;
            pSrb->ActualBytesTransferred = sizeof(ULONG);
            goto Exit;
        }
        if (lBufSize == 0) {
            pSrb->ActualBytesTransferred = lFormatSize;
            status = VOXA_STATUS_SIZE_REPORTED;
            goto Exit;
        }
        if (lBufSize < lFormatSize) {
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "size of data format buffer is too small");
            status = STATUS_BUFFER_TOO_SMALL;
            goto Exit;
        }

        // The format is the range's own KSDATARANGE and video-info header; the capabilities
        // are not part of a format and nothing comes from the record.
        PKS_DATAFORMAT_VIDEOINFOHEADER pFormat = (PKS_DATAFORMAT_VIDEOINFOHEADER)pBuf;
        RtlCopyMemory(pBuf, &pRange->DataRange, sizeof(KSDATARANGE));
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "MajorFormat = 0x%x", pRange->DataRange.MajorFormat.Data1);
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "SubFormat = 0x%x", pRange->DataRange.SubFormat.Data1);
        pFormat->DataFormat.FormatSize = lFormatSize;
        pSrb->ActualBytesTransferred = lFormatSize;
        RtlCopyMemory(&pFormat->VideoInfoHeader, &pRange->VideoInfoHeader, lHeaderSize);

        KS_VIDEOINFOHEADER *pVih = &pFormat->VideoInfoHeader;
        ULONG lImageSize = VOXA_ImageSize(&pVih->bmiHeader);
        pFormat->DataFormat.SampleSize = lImageSize;
        pVih->bmiHeader.biSizeImage = lImageSize;
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "biSizeImage = %d", lImageSize);

        if (pVih->AvgTimePerFrame > pCand->ConfigCaps.MaxFrameInterval) {
            pVih->AvgTimePerFrame = pCand->ConfigCaps.MaxFrameInterval;
            pVih->dwBitRate = (DWORD)pCand->ConfigCaps.MinBitsPerSecond;
        }
        if (pVih->AvgTimePerFrame < pCand->ConfigCaps.MinFrameInterval) {
            pVih->AvgTimePerFrame = pCand->ConfigCaps.MinFrameInterval;
            pVih->dwBitRate = (DWORD)pCand->ConfigCaps.MaxBitsPerSecond;
        }
        goto Exit;
    }

    // Every match ends the search above; reaching here means none was found.
    status = STATUS_NOT_FOUND;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "No Format match");

Exit:
    pSrb->Status = status;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AdapterFormatFromRange --( 0x%x )", status);
    return status;
}

ULONG NTAPI VOXA_AdapterVerifyFormat(PKS_DATAFORMAT_VIDEOINFOHEADER pFormat, ULONG StreamNumber) {
    ULONG lMatch = 0;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AdapterVerifyFormat ++ ");

    if (pFormat == NULL) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "PKS_DATAFORMAT_VIDEOINFOHEADER is NULL");
        goto Exit;
    }
    if (StreamNumber >= MAX_STREAM_NUM) {
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "StreamNumber(%d) >= MAX_STREAM_NUM(%d)", StreamNumber, MAX_STREAM_NUM);
        goto Exit;
    }
    // Only the KSDATAFORMAT is known readable until FormatSize has been checked.
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "StreamNumber=%d", StreamNumber);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "FormatSize=%d", pFormat->DataFormat.FormatSize);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "MajorFormat=0x%x", pFormat->DataFormat.MajorFormat.Data1);
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "SubFormat=0x%x", pFormat->DataFormat.SubFormat.Data1);

    for (ULONG i = 0; i < StreamInfo.NumberOfFormatArrayEntries; i++) {
        PKS_DATARANGE_VIDEO pRec = VOXA_CandidateRange(i);
        if (pRec == NULL) {
            break;
        }
        // FormatSize is not compared: a format is shorter than a range.
        if (!VOXA_SameGuid(&pFormat->DataFormat.MajorFormat, &pRec->DataRange.MajorFormat) ||
            !VOXA_SameGuid(&pFormat->DataFormat.SubFormat, &pRec->DataRange.SubFormat) ||
            !VOXA_SameGuid(&pFormat->DataFormat.Specifier, &pRec->DataRange.Specifier)) {
            continue;
        }
        if (!VOXA_SameGuid(&pRec->DataRange.Specifier, &KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
            continue;
        }
        if (pFormat->DataFormat.FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
            VOXA_DebugPrint(VOXA_TRACE_ERROR, "FormatSize tool small");
            goto Exit;
        }
        // From here on the whole 152-byte format may be read.
        const KS_BITMAPINFOHEADER *pBmi = &pFormat->VideoInfoHeader.bmiHeader;
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "VerifiedInfo: Width=%d Height=%d biBitCount=%d, SizeImage=%d",
                        pBmi->biWidth, pBmi->biHeight, pBmi->biBitCount, pBmi->biSizeImage);

        ULONG lHeaderSize = pBmi->biSize + (ULONG)VOXA_VIDEOINFO_FIXED_SIZE;
        ULONG lNeeded = lHeaderSize + (ULONG)sizeof(KSDATAFORMAT);
        if (lHeaderSize < pBmi->biSize || lNeeded < lHeaderSize || lNeeded > pFormat->DataFormat.FormatSize) {
            VOXA_DebugPrint(VOXA_TRACE_ERROR, "FormatSize Incorrect");
            goto Exit;
        }

        const KS_BITMAPINFOHEADER *pRecBmi = &pRec->VideoInfoHeader.bmiHeader;
        if (pBmi->biWidth != pRecBmi->biWidth || pBmi->biHeight != pRecBmi->biHeight) {
            continue;
        }
        if (VOXA_SameLayout(pBmi, pRecBmi) && pBmi->biSizeImage == pRecBmi->biSizeImage &&
            pBmi->biSizeImage <= pFormat->DataFormat.SampleSize) {
            lMatch = 1;
            goto Exit;
        }
        VOXA_DebugPrint(VOXA_TRACE_WARNING, "Format mismatch Width=%d Height=%d  image size=%d", pBmi->biWidth,
                        pBmi->biHeight, pBmi->biSizeImage);
        if (!VOXA_SameLayout(pBmi, pRecBmi)) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "Format mismatch biBitCount=%d biCompression=0x%x", pBmi->biBitCount,
                            pBmi->biCompression);
        }
    }

Exit:
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_AdapterVerifyFormat -- Match( %d )", lMatch);
    return lMatch;
}

VOID NTAPI VOXA_ReceiveStreamCtrlPacket(PHW_STREAM_REQUEST_BLOCK pSrb, PVOID pDevCtx, PBOOLEAN pCompleted) {
    PDEV_CTX pCtx = (PDEV_CTX)pDevCtx;
    BOOLEAN bCompleted = TRUE;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ReceiveStreamCtrlPacket ++");
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "%s", VOXA_SrbCommandName((ULONG)pSrb->Command));

    // Requests handed back keep this status too; the class extension sets its own.
    pSrb->Status = STATUS_SUCCESS;

    switch ((ULONG)pSrb->Command) {
    case SRB_PROPOSE_DATA_FORMAT:
        if (!VOXA_AdapterVerifyFormat((PKS_DATAFORMAT_VIDEOINFOHEADER)pSrb->CommandData.OpenFormat,
                                      pSrb->StreamObject->StreamNumber)) {
            pSrb->Status = STATUS_NO_MATCH;
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, "SRB_PROPOSE_DATA_FORMAT FAILED");
        }
        break;

    case SRB_SET_DATA_FORMAT: {
        PKS_DATAFORMAT_VIDEOINFOHEADER pFormat = (PKS_DATAFORMAT_VIDEOINFOHEADER)pSrb->CommandData.OpenFormat;
        if (!VOXA_AdapterVerifyFormat(pFormat, pSrb->StreamObject->StreamNumber)) {
            pSrb->Status = STATUS_NO_MATCH;
            VOXA_DebugPrint(VOXA_TRACE_DETAIL, " SRB_SET_DATA_FORMAT FAILED\n");
            break;
        }
        // Only the class extension can change what the camera sends. Without its interface
        // (or its routine), or when it refuses, the stream goes on at the size last agreed,
        // and the application must not be told otherwise.
        if (pCtx->ClassIf.Version == 0 || pCtx->ClassIf.SetVideoFormat == NULL) {
            pSrb->Status = STATUS_NOT_SUPPORTED;
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "SRB_SET_DATA_FORMAT: no class interface to apply it");
            break;
        }
        // A refusing class extension sets the request's status itself; only a refusal that
        // left a success status behind needs one of ours.
        if (!pCtx->ClassIf.SetVideoFormat(pDevCtx, pSrb)) {
            if (NT_SUCCESS(pSrb->Status)) pSrb->Status = STATUS_UNSUCCESSFUL;
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "SRB_SET_DATA_FORMAT refused by the class extension");
            break;
        }
        pCtx->lWidth = pFormat->VideoInfoHeader.bmiHeader.biWidth;
        pCtx->lHeight = pFormat->VideoInfoHeader.bmiHeader.biHeight;
        break;
    }

    case SRB_GET_DATA_FORMAT: pSrb->Status = STATUS_NOT_IMPLEMENTED; break;

    default: bCompleted = FALSE; break;
    }

    *pCompleted = bCompleted;
    if (bCompleted) {
        StreamClassStreamNotification(StreamRequestComplete, pSrb->StreamObject, pSrb);
    }

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ReceiveStreamCtrlPacket --");
}

// Data requests stay with the class extension, which fills capture buffers through the
// raw-frame callback.
VOID NTAPI VOXA_ReceiveStreamDataPacket(PHW_STREAM_REQUEST_BLOCK, PVOID, PBOOLEAN) {
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ReceiveStreamDataPacket ++.");
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_ReceiveStreamDataPacket --.");
}
