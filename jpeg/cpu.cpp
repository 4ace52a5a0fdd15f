// What the processor offers the decoder, asked once, and the kernel table each decode
// uses: the one place that knows both.
#include "jpegint.h"

namespace vj {

namespace {

struct Cpuid {
    uint32_t a, b, c, d;
};

Cpuid Ask(uint32_t leaf) {
    Cpuid r;
    __asm__ volatile("cpuid" : "=a"(r.a), "=b"(r.b), "=c"(r.c), "=d"(r.d) : "a"(leaf), "c"(0));
    return r;
}

// The best level the processor (and the system's saving of its registers) allows.
KernelLevel AskProcessor() {
    Cpuid one = Ask(1);
#if VOXA_I386
    if (!((one.d >> 26) & 1)) return KL_SCALAR; // SSE2 is part of x86-64
#endif
    if (!((one.c >> 9) & 1)) return KL_SSE2;
    if (Ask(0).a < 7) return KL_SSSE3;
    if (!((one.c >> 27) & 1) || !((one.c >> 28) & 1)) return KL_SSSE3; // OSXSAVE, AVX
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 6) != 6) return KL_SSSE3; // the system saves the SSE and AVX state
    return (Ask(7).b >> 5) & 1 ? KL_AVX2 : KL_SSSE3;
}

const Kernels kSse2 = {KL_SSE2, kIdctSse2, IdctCoefSse2, FusedRowSse2, GreyRowSse2};
const Kernels kSsse3 = {KL_SSSE3, kIdctSse2, IdctCoefSse2, FusedRowSsse3, GreyRowSsse3};
const Kernels kAvx2 = {KL_AVX2, kIdctAvx2, IdctCoefSse2, FusedRowAvx2, GreyRowAvx2};

LONG volatile g_level = -1; // the processor's level, once asked

#if defined(_WIN32)
// VEX-encoded instructions clear the upper halves of the YMM registers, which the kernel's
// floating-point save does not keep for the interrupted thread: the AVX2 kernels run only
// inside KeSaveExtendedProcessorState, which earlier systems lack. Found once, when the
// image loads; both or neither.
PKE_SAVE_EXTENDED_PROCESSOR_STATE g_saveXState;
PKE_RESTORE_EXTENDED_PROCESSOR_STATE g_restoreXState;

PVOID RoutineAddress(const char *name) {
    WCHAR text[40];
    USHORT n = 0;
    while (name[n] && n + 1 < (USHORT)(sizeof text / sizeof text[0])) {
        text[n] = (WCHAR)name[n];
        n++;
    }
    text[n] = 0;
    UNICODE_STRING u = {(USHORT)(n * sizeof(WCHAR)), (USHORT)((n + 1) * sizeof(WCHAR)), text};
    return MmGetSystemRoutineAddress(&u);
}
#endif

} // namespace

void FindExtendedStateSave() {
#if defined(_WIN32)
    PVOID save = RoutineAddress("KeSaveExtendedProcessorState");
    PVOID restore = RoutineAddress("KeRestoreExtendedProcessorState");
    g_saveXState = save && restore ? (PKE_SAVE_EXTENDED_PROCESSOR_STATE)save : nullptr;
    g_restoreXState = save && restore ? (PKE_RESTORE_EXTENDED_PROCESSOR_STATE)restore : nullptr;
#endif
}

bool SaveExtendedState(XSTATE_SAVE *save) {
#if defined(_WIN32)
    return g_saveXState && NT_SUCCESS(g_saveXState(XSTATE_MASK_AVX, save));
#else
    (void)save; // a user-mode host keeps every thread's whole register state
    return true;
#endif
}

void RestoreExtendedState(XSTATE_SAVE *save) {
#if defined(_WIN32)
    g_restoreXState(save);
#else
    (void)save;
#endif
}

const Kernels *ChooseKernels(KernelLevel limit) {
    // CPUID once (it is slow under a hypervisor); racing first callers find the same answer.
    LONG have = InterlockedCompareExchange(&g_level, -1, -1);
    if (have < 0) {
        have = AskProcessor();
        InterlockedExchange(&g_level, have);
    }
    LONG level = have < limit ? have : limit;
#if defined(_WIN32)
    if (level == KL_AVX2 && !g_saveXState) level = KL_SSSE3;
#endif
    switch (level) {
    case KL_SSE2: return &kSse2;
    case KL_SSSE3: return &kSsse3;
    case KL_AVX2: return &kAvx2;
    default: return nullptr;
    }
}

} // namespace vj
