// Levelled trace log and the name tables that turn numbers into words for it.
#include "driver/voxa.h"

ULONG DebugLevel = 4;

// Callers at any IRQL share these; a slot belongs to one call between claim and release.
CHAR DebugSlots[VOXA_DEBUG_SLOT_COUNT][VOXA_DEBUG_SLOT_SIZE];
LONG volatile DebugSlotBusy[VOXA_DEBUG_SLOT_COUNT];

// The wrapper of each level. DbgPrint carries at most VOXA_DEBUG_SLOT_SIZE bytes per call
// (the terminating NUL included), so the message is cut to what the wrapper leaves.
#define VOXA_WRAPPER_ERROR "VOXA(IRQL %2.2d): !!ERROR!! %s !!\n"
#define VOXA_WRAPPER_WARNING "VOXA(IRQL %2.2d): !WARNING! %s!\n"
#define VOXA_WRAPPER_DETAIL "VOXA(IRQL %2.2d):     %s\n"
#define VOXA_WRAPPER_ROUTINE "VOXA(IRQL %2.2d): %s\n"
// The conversions of a wrapper: "%2.2d" and "%s".
#define VOXA_WRAPPER_CONVERSION_CHARS 7

static PCSTR VOXA_WrapperOf(ULONG level) {
    switch (level) {
    case VOXA_TRACE_ERROR: return VOXA_WRAPPER_ERROR;
    case VOXA_TRACE_WARNING: return VOXA_WRAPPER_WARNING;
    case VOXA_TRACE_DETAIL: return VOXA_WRAPPER_DETAIL;
    default: return VOXA_WRAPPER_ROUTINE;
    }
}

// Characters the wrapper adds around the message at this IRQL.
static ULONG VOXA_WrapperLength(PCSTR pszWrapper, KIRQL irql) {
    ULONG lLen = 0;

    while (pszWrapper[lLen] != '\0') lLen++;
    return lLen - VOXA_WRAPPER_CONVERSION_CHARS + (irql >= 100 ? 3 : 2);
}

VOID VOXA_CDECL VOXA_DebugPrint(ULONG level, PCSTR format, ...) {
    ULONG i;
    va_list args;
    KIRQL irql;
    PCSTR pszWrapper;
    ULONG lRoom;

    if (level > DebugLevel) {
        return;
    }
    for (i = 0; i < VOXA_DEBUG_SLOT_COUNT; i++) {
        if (InterlockedCompareExchange(&DebugSlotBusy[i], 1, 0) == 0) {
            break;
        }
    }
    if (i == VOXA_DEBUG_SLOT_COUNT) {
        return; // every slot busy: the message is dropped rather than waited for
    }

    irql = KeGetCurrentIrql();
    pszWrapper = VOXA_WrapperOf(level);
    // Room for the message with its NUL: what one DbgPrint carries less the wrapper.
    lRoom = VOXA_DEBUG_SLOT_SIZE - VOXA_WrapperLength(pszWrapper, irql);

    va_start(args, format);
    _vsnprintf(DebugSlots[i], lRoom - 1, format, args);
    va_end(args);
    DebugSlots[i][lRoom - 1] = '\0'; // the formatter leaves a cut text open

    DbgPrint(pszWrapper, (int)irql, DebugSlots[i]);

    InterlockedExchange(&DebugSlotBusy[i], 0);
}

static const PCSTR StreamCommandNames[] = {
    "SRB_READ_DATA",
    "SRB_WRITE_DATA",
    "SRB_GET_STREAM_STATE",
    "SRB_SET_STREAM_STATE",
    "SRB_SET_STREAM_PROPERTY",
    "SRB_GET_STREAM_PROPERTY",
    "SRB_OPEN_MASTER_CLOCK",
    "SRB_INDICATE_MASTER_CLOCK",
    "SRB_UNKNOWN_STREAM_COMMAND",
    "SRB_SET_STREAM_RATE",
    "SRB_PROPOSE_DATA_FORMAT",
    "SRB_CLOSE_MASTER_CLOCK",
    "SRB_PROPOSE_STREAM_RATE",
    "SRB_SET_DATA_FORMAT",
    "SRB_GET_DATA_FORMAT",
    "SRB_BEGIN_FLUSH",
    "SRB_END_FLUSH",
};

static const PCSTR DeviceCommandNames[] = {
    "SRB_GET_STREAM_INFO",        "SRB_OPEN_STREAM",
    "SRB_CLOSE_STREAM",           "SRB_OPEN_DEVICE_INSTANCE",
    "SRB_CLOSE_DEVICE_INSTANCE",  "SRB_GET_DEVICE_PROPERTY",
    "SRB_SET_DEVICE_PROPERTY",    "SRB_INITIALIZE_DEVICE",
    "SRB_CHANGE_POWER_STATE",     "SRB_UNINITIALIZE_DEVICE",
    "SRB_UNKNOWN_DEVICE_COMMAND", "SRB_PAGING_OUT_DRIVER",
    "SRB_GET_DATA_INTERSECTION",  "SRB_INITIALIZATION_COMPLETE",
    "SRB_SURPRISE_REMOVAL",
};

PCSTR NTAPI VOXA_SrbCommandName(ULONG code) {
    if (code < VOXA_ARRAY_COUNT(StreamCommandNames)) {
        return StreamCommandNames[code];
    }
    if (code >= SRB_GET_STREAM_INFO && code - SRB_GET_STREAM_INFO < VOXA_ARRAY_COUNT(DeviceCommandNames)) {
        return DeviceCommandNames[code - SRB_GET_STREAM_INFO];
    }
    return "Unknow Srb Command";
}

PCSTR NTAPI VOXA_ProcAmpName(LONG index) {
    const VOXA_PICTURE_CONTROL *pControl = VOXA_PictureControlOf(index);

    return pControl != NULL ? pControl->pszName : "Unknow cammand";
}
