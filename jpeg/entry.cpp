// The three exports and the lifetime of the decoder's memory.
//
// Up to kSlots (8) decodes run at once, each in a slot claimed with a compare-and-exchange;
// a ninth concurrent call is turned away (filled grey, STATUS_INSUFFICIENT_RESOURCES). A
// slot owns its Decoder and workspace; both stay allocated between pictures (no allocation
// per picture; the workspace grows only for a larger picture) and are freed only when the
// last JpegShutdown has come and no decode holds the slot: whichever of "last shutdown" and
// "decode finished" happens second frees it. VoxaJpegUnload frees whatever is left.
//
// Statuses: STATUS_SUCCESS (a whole picture: up to kMaxStrayBytes stray bytes before a
// marker, bytes after EOI or no EOI after complete data are tolerated), STATUS_DATA_ERROR
// (data missing or corrupt, more stray bytes than that, or what no encoder writes: decoded
// as far as the data goes, missing entropy data read as zero bits the way the reference
// decoder reads them, so a truncated picture ends in mid-grey; or grey throughout when the
// headers could not be taken; also a picture whose work went past its budget, decoded up to
// there), STATUS_NOT_SUPPORTED (12-bit, arithmetic, lossless, hierarchical, JPEG
// extensions, 2 or 4 components, fractional sampling ratios, frames over 4096x4096,
// whole-picture coefficients over CoefLimit of the output, output over 4096x4096: refused
// before any decoding, filled grey), STATUS_INSUFFICIENT_RESOURCES (no slot, no memory, or
// the pool decodes share held by those running: filled grey), STATUS_INVALID_PARAMETER (no
// output buffer, zero length or an empty rectangle: nothing written; no input: filled
// grey). VoxaJpegConvert also says why, in a few words.
//
// The output is a 24-bit BI_RGB DIB: B,G,R bytes, rows padded with zeros to four bytes,
// bottom-up for a positive height and top-down for a negative one; nothing at or past
// lOutLen is written (a short buffer gets the rows, and the part of a row, that fit).
// A picture of another size than the rectangle is scaled to fill it: decoded at 1/2, 1/4
// or 1/8 in the DCT domain when the rectangle is that much smaller, and resampled to the
// nearest pixel for what remains.
#include "jpeg.h"
#include "jpegint.h"

using namespace vj;

namespace {

Slot g_slots[kSlots];
LONG volatile g_users;           // startups not yet matched by a shutdown; never below 0
LONG volatile g_limit = KL_AVX2; // the best kernels decodes may use (tests lower it)
LONG volatile g_shared;          // bytes of their own workspace all decodes hold now

inline LONG Read(LONG volatile *p) { return InterlockedCompareExchange(p, 0, 0); }

void FreeSlotMemory(Slot &s) {
    if (s.mem) ExFreePool(s.mem);
    if (s.dec) {
        ReleaseTables(*s.dec);
        ExFreePool(s.dec);
    }
    s.mem = nullptr;
    s.dec = nullptr;
    s.memSize = 0;
}

// Frees every slot nobody holds. Returns the number of slots still busy.
ULONG ReclaimIdle() {
    ULONG busy = 0;
    for (int i = 0; i < kSlots; i++) {
        Slot &s = g_slots[i];
        if (InterlockedCompareExchange(&s.state, SLOT_RECLAIM, SLOT_FREE) != SLOT_FREE) {
            busy++;
            continue;
        }
        FreeSlotMemory(s);
        InterlockedExchange(&s.state, SLOT_FREE);
    }
    return busy;
}

Slot *Claim() {
    for (int i = 0; i < kSlots; i++)
        if (InterlockedCompareExchange(&g_slots[i].state, SLOT_BUSY, SLOT_FREE) == SLOT_FREE) return &g_slots[i];
    return nullptr;
}

void Release(Slot *s) {
    InterlockedExchange(&s->state, SLOT_FREE);
    if (Read(&g_users) == 0) ReclaimIdle();
}

bool EnsureDecoder(Slot &s) {
    if (!s.dec) {
        s.dec = (Decoder *)ExAllocatePoolWithTag(NonPagedPool, sizeof(Decoder), kPoolTag);
        if (s.dec) Fill(s.dec, 0, sizeof(Decoder)); // no tables built, empty caches
    }
    return s.dec != nullptr;
}

} // namespace

EXTERN_C ULONG NTAPI JpegStartup(void) {
    InterlockedIncrement(&g_users);
    // One decoder ready now, so the first picture does not wait for the pool.
    Slot *s = Claim();
    if (!s) return 1; // every slot is decoding: memory is plainly there
    bool ok = EnsureDecoder(*s);
    Release(s);
    return ok ? 1 : 0;
}

EXTERN_C ULONG NTAPI JpegShutdown(void) {
    LONG v;
    for (;;) {
        v = Read(&g_users);
        if (v <= 0) break;
        if (InterlockedCompareExchange(&g_users, v - 1, v) == v) {
            v--;
            break;
        }
    }
    if (v <= 0) ReclaimIdle();
    return (ULONG)(v < 0 ? 0 : v);
}

EXTERN_C VOID NTAPI VoxaJpegUseSimd(BOOLEAN Use) { VoxaJpegLimitKernels(Use ? KL_AVX2 : KL_SCALAR); }

EXTERN_C VOID NTAPI VoxaJpegLimitKernels(ULONG Level) {
    InterlockedExchange(&g_limit, Level > KL_AVX2 ? KL_AVX2 : (LONG)Level);
}

EXTERN_C ULONG NTAPI VoxaJpegUnload(void) {
    InterlockedExchange(&g_users, 0);
    return ReclaimIdle();
}

namespace vj {

bool TakeSharedPool(SIZE_T bytes) {
    if (bytes > kMaxSharedPool) return false;
    for (;;) {
        LONG held = Read(&g_shared);
        if ((SIZE_T)held + bytes > kMaxSharedPool) return false;
        if (InterlockedCompareExchange(&g_shared, held + (LONG)bytes, held) == held) return true;
    }
}

void ReturnSharedPool(SIZE_T bytes) {
    for (;;) {
        LONG held = Read(&g_shared);
        if (InterlockedCompareExchange(&g_shared, held - (LONG)bytes, held) == held) return;
    }
}

// The camera driver publishes no frame size beyond the one its header states.
static_assert(kMaxOutDim == VOXAJPEG_MAX_OUTPUT_DIMENSION, "output limit as the decoder interface states it");

Result Convert(const uint8_t *jpeg, uint32_t len, uint8_t *out, uint32_t outLen, LONG width, LONG height) {
    if (!out || outLen == 0 || width <= 0 || height == 0 || height == (LONG)0x80000000) return Refusal(WHY_BAD_OUTPUT);
    uint32_t ow = (uint32_t)width, oh = (uint32_t)(height < 0 ? -height : height);
    Result r;
    Slot *s = nullptr;
    if (ow > kMaxOutDim || oh > kMaxOutDim) {
        r = Refusal(WHY_OUTPUT_SIZE);
    } else if (!jpeg || len == 0) {
        r = Refusal(WHY_NO_INPUT);
    } else if (!(s = Claim())) {
        r = Refusal(WHY_BUSY);
    } else if (!EnsureDecoder(*s)) {
        r = Refusal(WHY_NO_MEMORY);
    } else {
        Decoder &d = *s->dec;
        d.out = out;
        d.outLen = outLen;
        d.ow = ow;
        d.oh = oh;
        d.ostride = (ow * 3 + 3) & ~3u;
        d.topDown = height < 0;
        // the kernels for this whole decode, once; they need the floating-point state saved
        KFLOATING_SAVE fpu;
        XSTATE_SAVE xstate;
        bool extended = false;
        d.kernels = ChooseKernels((KernelLevel)Read(&g_limit));
        if (d.kernels && !NT_SUCCESS(KeSaveFloatingPointState(&fpu))) d.kernels = nullptr;
        if (d.kernels && d.kernels->level == KL_AVX2) {
            extended = SaveExtendedState(&xstate);
            if (!extended) d.kernels = ChooseKernels(KL_SSSE3);
        }
        r = Decode(d, *s, jpeg, len);
        if (extended) RestoreExtendedState(&xstate);
        if (d.kernels) KeRestoreFloatingPointState(&fpu);
    }
    if (s) Release(s);
    // only a decoded (possibly damaged) picture has filled the area itself
    if (r.outcome != RES_OK && r.outcome != RES_DAMAGED) FillGrey(out, outLen, ow, oh);
    return r;
}

// The header mode: Convert's checks and the decoder's up to its first scan, into no output.
Result Inspect(const uint8_t *jpeg, uint32_t len, LONG width, LONG height, VOXAJPEG_FRAME *frame) {
    Fill(frame, 0, sizeof *frame);
    if (width < 0 || height == (LONG)0x80000000 || (width == 0) != (height == 0)) return Refusal(WHY_BAD_OUTPUT);
    uint32_t ow = (uint32_t)width, oh = (uint32_t)(height < 0 ? -height : height);
    if (ow > kMaxOutDim || oh > kMaxOutDim) return Refusal(WHY_OUTPUT_SIZE);
    if (!jpeg || len == 0) return Refusal(WHY_NO_INPUT);
    Slot *s = Claim();
    if (!s) return Refusal(WHY_BUSY);
    Result r;
    if (!EnsureDecoder(*s)) {
        r = Refusal(WHY_NO_MEMORY);
    } else {
        Decoder &d = *s->dec;
        d.out = nullptr;
        d.outLen = 0;
        d.ow = ow;
        d.oh = oh;
        d.ostride = (ow * 3 + 3) & ~3u;
        d.topDown = height < 0;
        d.kernels = nullptr; // no sample is made
        r = ReadHeader(d, jpeg, len);
        frame->Marker = d.sofCode;
        frame->Precision = d.precision;
        frame->Width = d.W;
        frame->Height = d.H;
        frame->Components = (UCHAR)d.ncomp;
        for (int i = 0; i < d.ncomp && i < 3; i++) {
            frame->H[i] = d.comp[i].h;
            frame->V[i] = d.comp[i].v;
        }
    }
    Release(s);
    return r;
}

} // namespace vj

namespace {

NTSTATUS StatusOf(Outcome o) {
    switch (o) {
    case RES_OK: return STATUS_SUCCESS;
    case RES_UNSUPPORTED: return STATUS_NOT_SUPPORTED;
    case RES_NOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case RES_INVALID: return STATUS_INVALID_PARAMETER;
    default: return STATUS_DATA_ERROR;
    }
}

} // namespace

EXTERN_C NTSTATUS NTAPI ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                        LONG lHeight) {
    return StatusOf(Convert(pJpeg, lJpegLen, pOut, lOutLen, lWidth, lHeight).outcome);
}

EXTERN_C NTSTATUS NTAPI VoxaJpegConvert(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                        LONG lHeight, const char **ppWhy) {
    Result r = Convert(pJpeg, lJpegLen, pOut, lOutLen, lWidth, lHeight);
    if (ppWhy) *ppWhy = r.outcome == RES_OK ? nullptr : ReasonText(r.why);
    return StatusOf(r.outcome);
}

EXTERN_C NTSTATUS NTAPI VoxaJpegReadHeader(PUCHAR pJpeg, ULONG lJpegLen, LONG lWidth, LONG lHeight,
                                           VOXAJPEG_FRAME *pFrame) {
    Result r = Inspect(pJpeg, lJpegLen, lWidth, lHeight, pFrame);
    pFrame->Reason = r.why;
    pFrame->Why = r.outcome == RES_OK ? nullptr : ReasonText(r.why);
    return StatusOf(r.outcome);
}

#if defined(_WIN32)
// Export driver entry points: the loader calls DriverEntry never for an export driver
// loaded by import, but the image needs one; DllInitialize/DllUnload bracket its life.
EXTERN_C NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    (void)DriverObject;
    (void)RegistryPath;
    return STATUS_SUCCESS;
}
EXTERN_C NTSTATUS NTAPI DllInitialize(PUNICODE_STRING RegistryPath) {
    (void)RegistryPath;
    FindExtendedStateSave(); // at PASSIVE_LEVEL, as the lookup needs
    return STATUS_SUCCESS;
}
EXTERN_C NTSTATUS NTAPI DllUnload(void) {
    VoxaJpegUnload();
    return STATUS_SUCCESS;
}
#endif
