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
#if defined(_WIN32)
    // VEX-encoded instructions clear the upper halves of the YMM registers, which the
    // kernel's floating-point save does not preserve for the interrupted thread: the
    // target stops at SSSE3.
    return KL_SSSE3;
#else
    if (Ask(0).a < 7) return KL_SSSE3;
    if (!((one.c >> 27) & 1) || !((one.c >> 28) & 1)) return KL_SSSE3; // OSXSAVE, AVX
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 6) != 6) return KL_SSSE3; // the system saves the SSE and AVX state
    return (Ask(7).b >> 5) & 1 ? KL_AVX2 : KL_SSSE3;
#endif
}

const Kernels kSse2 = {KL_SSE2, kIdctSse2, IdctCoefSse2, FusedRowSse2};
const Kernels kSsse3 = {KL_SSSE3, kIdctSse2, IdctCoefSse2, FusedRowSsse3};
#if !defined(_WIN32)
const Kernels kAvx2 = {KL_AVX2, kIdctAvx2, IdctCoefSse2, FusedRowAvx2};
#endif

LONG volatile g_level = -1; // the processor's level, once asked

} // namespace

const Kernels *ChooseKernels(KernelLevel limit) {
    // CPUID once (it is slow under a hypervisor); racing first callers find the same answer.
    LONG have = InterlockedCompareExchange(&g_level, -1, -1);
    if (have < 0) {
        have = AskProcessor();
        InterlockedExchange(&g_level, have);
    }
    LONG level = have < limit ? have : limit;
    switch (level) {
    case KL_SSE2: return &kSse2;
    case KL_SSSE3: return &kSsse3;
#if !defined(_WIN32)
    case KL_AVX2: return &kAvx2;
#endif
    default: return nullptr;
    }
}

} // namespace vj
