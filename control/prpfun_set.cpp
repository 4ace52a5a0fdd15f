// Set handlers of the picture controls and the video-control set.
#define VOXA_ASSERT_FILE "prpfun_set"
#include "driver/voxa.h"

NTSTATUS NTAPI VOXA_SetCameraProperty(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc = pSrb->CommandData.PropertyInfo;
    NTSTATUS status;

    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "VOXA_SetCameraProperty ++ ");
    switch (pPropDesc->Property->Id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
    case KSPROPERTY_VIDEOPROCAMP_HUE:
        status = VOXA_SetProcAmpValue((LONG)pPropDesc->Property->Id + 1, pDevCtx, pSrb);
        break;
    default: status = STATUS_NOT_SUPPORTED; break;
    }
    pSrb->ActualBytesTransferred = status == STATUS_SUCCESS ? sizeof(KSPROPERTY_VIDEOPROCAMP_S) : 0;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "VOXA_SetCameraProperty -- ( 0x%x ) ", status);
    return status;
}

// The value is recorded only once the camera has taken it: a get reports what the camera
// shows, and a refused set leaves the value before it.
NTSTATUS NTAPI VOXA_SetProcAmpValue(LONG lIndex, PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc = pSrb->CommandData.PropertyInfo;
    NTSTATUS status = STATUS_SUCCESS;
    const VOXA_PICTURE_CONTROL *pControl;
    USHORT wSelector = 0;
    LONG lValue;

    // The value arrives in the data record; refuse a record too short to hold it.
    if (pDevCtx == NULL || pPropDesc->PropertyInfo == NULL ||
        pPropDesc->PropertyOutputSize < sizeof(KSPROPERTY_VIDEOPROCAMP_S))
        return STATUS_BUFFER_TOO_SMALL;
    lValue = ((PKSPROPERTY_VIDEOPROCAMP_S)pPropDesc->PropertyInfo)->Value;
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Set %s( %d )", VOXA_ProcAmpName(lIndex), lValue);

    pControl = VOXA_PictureControlOf(lIndex);
    if (pControl == NULL) {
        VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Invalid Property");
        status = STATUS_NOT_SUPPORTED;
    } else if (lValue < pControl->pRange->Bounds.SignedMinimum || lValue > pControl->pRange->Bounds.SignedMaximum) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        wSelector = VOXA_PictureControlSelector(pControl);
    }

    if (NT_SUCCESS(status)) {
        status = VOXA_SendPictureControl(pDevCtx, wSelector, lValue);
        // Taken on exact success only, as the set's reply counts it.
        if (status == STATUS_SUCCESS) {
            *VOXA_PictureControlValue(pDevCtx, pControl) = lValue;
        } else if (!NT_SUCCESS(status)) {
            VOXA_DebugPrint(VOXA_TRACE_WARNING, "Exe VenCmd(status: 0x%x )", status);
        }
    }
    VOXA_DebugPrint(VOXA_TRACE_DETAIL, "Result(status: 0x%x )", status);
    return status;
}

// The camera has no video-control features: a mode set is taken and changes nothing.
NTSTATUS NTAPI VOXA_SetCameraControl(PDEV_CTX pDevCtx, PHW_STREAM_REQUEST_BLOCK pSrb) {
    PSTREAM_PROPERTY_DESCRIPTOR pPropDesc = pSrb->CommandData.PropertyInfo;

    (void)pDevCtx;
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_SetCameraControl ++");
    // The condition's text is what the assertion reports: kept as written.
    // clang-format off
    VOXA_ASSERT(pPropDesc->PropertyInputSize >= sizeof (KSPROPERTY_VIDEOCONTROL_MODE_S));
    // clang-format on
    VOXA_DebugPrint(VOXA_TRACE_ROUTINE, "VOXA_SetCameraControl (0x%x) --", STATUS_SUCCESS);
    return STATUS_SUCCESS;
}
