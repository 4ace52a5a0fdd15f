// Device property requests: routing by property set, and the get handlers of the picture
// controls and the video-control set.
//
// Caller buffers are believed only as far as their stated sizes: a handler that would read
// past PropertyInputSize (the request record at Property) or write past PropertyOutputSize
// (the data record at PropertyInfo) answers STATUS_BUFFER_TOO_SMALL and writes nothing.
#define VOXA_ASSERT_FILE "prpfun_get"
#include "driver/voxa.h"

// The request record holds at least lBytes.
static BOOLEAN VOXA_RequestHolds(PSTREAM_PROPERTY_DESCRIPTOR pPropDesc, ULONG lBytes) {
    // A missing record counts as one that is too short, so a NULL pointer with a nonzero size
    // still ends in STATUS_BUFFER_TOO_SMALL and is never dereferenced.
    return pPropDesc->Property != NULL && pPropDesc->PropertyInputSize >= lBytes;
}

// The data record takes at least lBytes.
static BOOLEAN VOXA_ReplyHolds(PSTREAM_PROPERTY_DESCRIPTOR pPropDesc, ULONG lBytes) {
    // The size is a minimum: a larger buffer is accepted, and the handlers still write and report
    // only the size of their own record.
    return pPropDesc->PropertyInfo != NULL && pPropDesc->PropertyOutputSize >= lBytes;
}

// RtlCompareMemory returns the number of leading bytes that match, not an ordering as memcmp does,
// so equality is the full 16 bytes of a GUID; a result of 0 means the first byte already differs.
static BOOLEAN VOXA_IsPropertySet(const KSPROPERTY *pProperty, const GUID *pSet) {
    return RtlCompareMemory(&pProperty->Set, pSet, sizeof(GUID)) == sizeof(GUID);
}

// Entry point for both directions. It checks the descriptor and the KSPROPERTY header once, and
// the get and set handlers below it read Property->Id without checking again, so a new route must
// stay behind these checks. pDevCtx is passed on untested; the handlers that use it test it
// themselves.
NTSTATUS NTAPI VOXA_DeviceProperty(BOOLEAN bSet, PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc;

    if (pSrb == NULL || pSrb->CommandData.PropertyInfo == NULL) return STATUS_INVALID_PARAMETER;
    pPropDesc = pSrb->CommandData.PropertyInfo;
    // Every handler reads the set and the Id.
    if (!VOXA_RequestHolds(pPropDesc, sizeof(KSPROPERTY))) return STATUS_BUFFER_TOO_SMALL;
    if (VOXA_IsPropertySet(pPropDesc->Property, &PROPSETID_VIDCAP_VIDEOPROCAMP))
        return bSet ? VOXA_SetCameraProperty(pDevCtx, pSrb) : VOXA_GetCameraProperty(pDevCtx, pSrb);
    if (VOXA_IsPropertySet(pPropDesc->Property, &PROPSETID_VIDCAP_VIDEOCONTROL))
        return bSet ? VOXA_SetCameraControl(pDevCtx, pSrb) : VOXA_GetCameraControl(pDevCtx, pSrb);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS NTAPI VOXA_GetCameraProperty(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc = pSrb->CommandData.PropertyInfo;
    NTSTATUS status;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_GetCameraProperty ++");
    // The size is tested again in VOXA_GetProcAmpValue, and that test is the one that produces the
    // error status.
    VOXA_ASSERT(pPropDesc->PropertyOutputSize >= sizeof(KSPROPERTY_VIDEOPROCAMP_S));
    switch (pPropDesc->Property->Id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
    case KSPROPERTY_VIDEOPROCAMP_HUE:
        // Property Ids count from 0 and control indexes from 1: hue has Id 2, becomes index 3, and
        // VOXA_PictureControlOf turns that back into PictureControls[2]. The table order therefore
        // has to follow the Ids.
        status = VOXA_GetProcAmpValue((LONG)pPropDesc->Property->Id + 1, pDevCtx, pSrb);
        break;
    default: return STATUS_NOT_SUPPORTED; // refused without the exit trace, as it always was
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_GetCameraProperty --( 0x %x )", status);
    return status;
}

// Answers from the device context without a request to the camera. The value is the one from the
// parameter block, the built-in default, or the last one set, even if the camera refused that set.
NTSTATUS NTAPI VOXA_GetProcAmpValue(LONG lIndex, PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc;
    PKSPROPERTY_VIDEOPROCAMP_S pReply;
    const VOXA_PICTURE_CONTROL *pControl;
    LONG lValue;

    VOXA_ASSERT(pDevCtx != NULL);
    VOXA_ASSERT(pSrb != NULL);
    if (pDevCtx == NULL || pSrb == NULL) return STATUS_INVALID_PARAMETER;
    pControl = VOXA_PictureControlOf(lIndex);
    if (pControl == NULL) return STATUS_NOT_SUPPORTED;
    lValue = *VOXA_PictureControlValue(pDevCtx, pControl);
    pPropDesc = pSrb->CommandData.PropertyInfo;
    // Tested after the index, so an unknown control is reported as unsupported whatever the buffer
    // size.
    if (!VOXA_ReplyHolds(pPropDesc, sizeof(KSPROPERTY_VIDEOPROCAMP_S))) return STATUS_BUFFER_TOO_SMALL;
    pReply = (PKSPROPERTY_VIDEOPROCAMP_S)pPropDesc->PropertyInfo;
    pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    RtlZeroMemory(pReply, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
    pReply->Value = lValue;
    // Manual is the only mode offered and the only one reported; there is no automatic setting.
    pReply->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    pReply->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    return STATUS_SUCCESS;
}

// The StreamIndex that follows the KSPROPERTY in every video-control request record.
static BOOLEAN VOXA_StreamIndexOf(PSTREAM_PROPERTY_DESCRIPTOR pPropDesc, PULONG plStreamIndex) {
    // Asks for the 24-byte KSPROPERTY plus the 4-byte index, 28 bytes, rather than a whole record.
    // The cast to the caps record serves only to reach StreamIndex, which lies at the same offset
    // in the other requests read through here.
    if (!VOXA_RequestHolds(pPropDesc, sizeof(KSPROPERTY) + sizeof(ULONG))) return FALSE;
    *plStreamIndex = ((PKSPROPERTY_VIDEOCONTROL_CAPS_S)pPropDesc->Property)->StreamIndex;
    return TRUE;
}

static NTSTATUS VOXA_GetVideoControlCaps(PSTREAM_PROPERTY_DESCRIPTOR pPropDesc, PHW_STREAM_REQUEST_BLOCK pSrb) {
    ULONG lSize = sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S);
    ULONG lStreamIndex;

    VOXA_ASSERT(pPropDesc->PropertyOutputSize >= lSize);
    if (!VOXA_StreamIndexOf(pPropDesc, &lStreamIndex) || !VOXA_ReplyHolds(pPropDesc, lSize))
        return STATUS_BUFFER_TOO_SMALL;
    // Sizes are judged first, so a short buffer for another stream gets the size error, not this
    // one.
    if (lStreamIndex != 0) return STATUS_NOT_SUPPORTED;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, " KSPROPERTY_VIDEOCONTROL_CAPS");
    // An all-zero record is the full answer: no capability bits, and a stream index of 0, the only
    // one that gets this far.
    RtlZeroMemory(pPropDesc->PropertyInfo, lSize);
    pSrb->ActualBytesTransferred = lSize;
    return STATUS_SUCCESS;
}

static NTSTATUS VOXA_GetActualFrameRate(PDEV_CTX pDevCtx, PSTREAM_PROPERTY_DESCRIPTOR pPropDesc,
                                        PHW_STREAM_REQUEST_BLOCK pSrb) {
    ULONG lSize = sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S);
    PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S pReply;
    ULONG lStreamIndex;
    LONGLONG llInterval;

    VOXA_ASSERT(pPropDesc->PropertyOutputSize >= lSize);
    if (!VOXA_StreamIndexOf(pPropDesc, &lStreamIndex) || !VOXA_ReplyHolds(pPropDesc, lSize))
        return STATUS_BUFFER_TOO_SMALL;
    // A rate exists only while the stream is open; before that even the published interval is
    // withheld.
    if (pDevCtx == NULL || !pDevCtx->bStreamOpened || lStreamIndex != 0) return STATUS_NOT_SUPPORTED;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, " KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE");
    // Until two pictures have been timed the stream is taken to run at its published rate.
    llInterval = pDevCtx->lFrameRate != 0 ? (LONGLONG)pDevCtx->lFrameRate : FrameInterval;
    pReply = (PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S)pPropDesc->PropertyInfo;
    RtlZeroMemory(pReply, lSize);
    // Despite the field names both values are intervals in 100 ns units, so a larger number is a
    // slower stream: 333333 is about 30 pictures a second. The maximum repeats the current value.
    pReply->CurrentActualFrameRate = llInterval;
    pReply->CurrentMaxAvailableFrameRate = llInterval;
    pSrb->ActualBytesTransferred = lSize;
    return STATUS_SUCCESS;
}

static NTSTATUS VOXA_GetFrameRates(PSTREAM_PROPERTY_DESCRIPTOR pPropDesc, PHW_STREAM_REQUEST_BLOCK pSrb) {
    ULONG lSize = sizeof(KSMULTIPLE_ITEM) + sizeof(LONGLONG);
    PKSMULTIPLE_ITEM pList;
    ULONG lStreamIndex;

    // First half of a two-call exchange: a caller with no buffer learns the size needed, 8 bytes
    // of header plus one 8-byte interval, 16 in all. This comes before the stream index is read,
    // so it is answered for any stream.
    if (pPropDesc->PropertyOutputSize == 0) {
        pSrb->ActualBytesTransferred = lSize;
        return VOXA_STATUS_SIZE_REPORTED;
    }
    if (!VOXA_ReplyHolds(pPropDesc, lSize) || !VOXA_StreamIndexOf(pPropDesc, &lStreamIndex))
        return STATUS_BUFFER_TOO_SMALL;
    if (lStreamIndex != 0) return STATUS_NOT_SUPPORTED;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, " KSPROPERTY_VIDEOCONTROL_FRAME_RATES");
    pList = (PKSMULTIPLE_ITEM)pPropDesc->PropertyInfo;
    // Size counts the header as well as the item.
    pList->Size = lSize;
    pList->Count = 1;
    // The caller's buffer need not be 8-aligned after the 8-byte header.
    RtlCopyMemory(pList + 1, &FrameInterval, sizeof(LONGLONG));
    pSrb->ActualBytesTransferred = lSize;
    return STATUS_SUCCESS;
}

// Reads no stream index, so each stream gets the same answer. The mode is always 0, also after a
// set, because VOXA_SetCameraControl stores nothing.
static NTSTATUS VOXA_GetVideoControlMode(PSTREAM_PROPERTY_DESCRIPTOR pPropDesc, PHW_STREAM_REQUEST_BLOCK pSrb) {
    ULONG lSize = sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S);

    if (!VOXA_ReplyHolds(pPropDesc, lSize)) return STATUS_BUFFER_TOO_SMALL;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, " KSPROPERTY_VIDEOCONTROL_MODE");
    RtlZeroMemory(pPropDesc->PropertyInfo, lSize);
    pSrb->ActualBytesTransferred = lSize;
    return STATUS_SUCCESS;
}

// The handlers fill ActualBytesTransferred only on success or when reporting a size; on other
// results it keeps the value it came with.
NTSTATUS NTAPI VOXA_GetCameraControl(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc = pSrb->CommandData.PropertyInfo;
    NTSTATUS status;

    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_GetCameraControl ++");
    switch (pPropDesc->Property->Id) {
    case KSPROPERTY_VIDEOCONTROL_CAPS: status = VOXA_GetVideoControlCaps(pPropDesc, pSrb); break;
    case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE: status = VOXA_GetActualFrameRate(pDevCtx, pPropDesc, pSrb); break;
    case KSPROPERTY_VIDEOCONTROL_FRAME_RATES: status = VOXA_GetFrameRates(pPropDesc, pSrb); break;
    case KSPROPERTY_VIDEOCONTROL_MODE: status = VOXA_GetVideoControlMode(pPropDesc, pSrb); break;
    default:
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, " Unknown");
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_GetCameraControl --( 0x%x )", status);
    return status;
}
