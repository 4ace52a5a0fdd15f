// The interval the stream actually delivers, measured at picture completion.
//
// Each completed picture is stamped with the performance counter; the counter difference to
// the previous picture, converted to 100 ns units, is one sample. lFrameRate is an
// exponential average of the samples with weight 1/8 (about the last eight pictures), kept
// times 8 in lFrameIntervalAcc so that the average loses no precision. All arithmetic is
// integer; the one 64-bit division is done by shifts, since the target links no runtime
// helpers for it.
#include "driver/voxa.h"

// A longer gap is a pause of the stream (stalled camera, capture stopped and restarted),
// not an interval it delivers: the timing starts again from the picture after it.
#define MAX_MEASURED_INTERVAL (10 * VOXA_HUNDRED_NS_PER_SECOND)
#define INTERVAL_WEIGHT_SHIFT 3

// (llNum / lDen), 64 by 32 bits, by restoring binary division.
static ULONGLONG VOXA_DivU64By32(ULONGLONG llNum, ULONG lDen) {
    ULONGLONG llQuot = 0;
    ULONGLONG llRem = 0;
    int i;

    for (i = 63; i >= 0; --i) {
        llRem = (llRem << 1) | ((llNum >> i) & 1);
        if (llRem >= lDen) {
            llRem -= lDen;
            llQuot |= (ULONGLONG)1 << i;
        }
    }
    return llQuot;
}

// Counter ticks to 100 ns units, for a tick count of at most MAX_MEASURED_INTERVAL worth.
static ULONG VOXA_TicksTo100ns(ULONGLONG llTicks, ULONGLONG llFreq) {
    // Counters faster than 4 GHz: drop low bits of both until the rate fits 32 bits.
    while (llFreq > 0xFFFFFFFFULL) {
        llFreq >>= 1;
        llTicks >>= 1;
    }
    // llTicks is at most 10 s worth, below 2^36, so the product stays below 2^60.
    return (ULONG)VOXA_DivU64By32(llTicks * VOXA_HUNDRED_NS_PER_SECOND, (ULONG)llFreq);
}

VOID NTAPI VOXA_ResetFrameRate(PDEV_CTX pDevCtx) {
    pDevCtx->lFrameRate = 0;
    pDevCtx->lFrameIntervalAcc = 0;
    pDevCtx->liLastFrameTime.QuadPart = 0;
    pDevCtx->bFrameTimeValid = FALSE;
}

// Each capture measures its own interval: the last one's (another frame size, another
// rate) says nothing about this one.
VOID NTAPI VOXA_NoteCaptureStarted(PDEV_CTX pDevCtx) {
    if (pDevCtx != NULL) VOXA_ResetFrameRate(pDevCtx);
}

VOID NTAPI VOXA_NoteFrameCompleted(PDEV_CTX pDevCtx) {
    LARGE_INTEGER liFreq;
    LARGE_INTEGER liNow;
    LONGLONG llTicks;
    ULONG lSample;

    if (pDevCtx == NULL) return;
    liFreq.QuadPart = 0;
    liNow = KeQueryPerformanceCounter(&liFreq);
    if (liFreq.QuadPart <= 0) return;
    llTicks = liNow.QuadPart - pDevCtx->liLastFrameTime.QuadPart;
    if (pDevCtx->bFrameTimeValid && llTicks == 0)
        return; // two pictures within one tick: nothing measurable, keep the older stamp
    if (!pDevCtx->bFrameTimeValid || llTicks < 0 ||
        (ULONGLONG)llTicks > (ULONGLONG)liFreq.QuadPart * (MAX_MEASURED_INTERVAL / VOXA_HUNDRED_NS_PER_SECOND)) {
        pDevCtx->liLastFrameTime = liNow;
        pDevCtx->bFrameTimeValid = TRUE;
        return;
    }
    pDevCtx->liLastFrameTime = liNow;
    lSample = VOXA_TicksTo100ns((ULONGLONG)llTicks, (ULONGLONG)liFreq.QuadPart);
    if (lSample == 0) lSample = 1; // a rounded-away sub-100 ns interval still counts as the shortest
    if (pDevCtx->lFrameIntervalAcc == 0)
        pDevCtx->lFrameIntervalAcc = lSample << INTERVAL_WEIGHT_SHIFT;
    else
        pDevCtx->lFrameIntervalAcc =
            pDevCtx->lFrameIntervalAcc - (pDevCtx->lFrameIntervalAcc >> INTERVAL_WEIGHT_SHIFT) + lSample;
    // Rounded down: a steady stream settles exactly on its interval.
    pDevCtx->lFrameRate = pDevCtx->lFrameIntervalAcc >> INTERVAL_WEIGHT_SHIFT;
}
