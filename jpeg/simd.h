// Private to the SIMD kernel files (*_sse2.cpp): 128-bit vector types and the lane moves
// both kernels use, written with the compiler's vector extensions (no intrinsic headers:
// they pull in libc). Only SSE2 instructions, legacy-encoded; a kernel that needs more
// says so at its own functions.
#pragma once
#include "jpegint.h"

#if !defined(__SSE2__)
#error "the SIMD kernel files are built with SSE2 code generation"
#endif

namespace vj {
namespace simd {

// The extra build of the same kernels with AVX2 code generation (three-operand forms,
// fewer register copies, the same operations and bits). The target runs them only inside
// the kernel's extended-state save, where the system has one (cpu.cpp).
#define VJ_AVX2_KERNELS 1
#define VJ_AVX2 __attribute__((target("avx2")))

typedef short v8hi __attribute__((vector_size(16)));
typedef int v4si __attribute__((vector_size(16)));
typedef long long v2di __attribute__((vector_size(16)));
typedef char v16qi __attribute__((vector_size(16)));

// Lane moves are written as generic shuffles, which both GCC and Clang turn into the
// unpack and byte-shift instructions; the named unpack builtins exist in GCC only.
VJ_INLINE v16qi LoBytes(v16qi a, v16qi b) {
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
VJ_INLINE v16qi HiBytes(v16qi a, v16qi b) {
    return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
VJ_INLINE v8hi Lo16(v8hi a, v8hi b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
VJ_INLINE v8hi Hi16(v8hi a, v8hi b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
VJ_INLINE v4si Lo32(v4si a, v4si b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
VJ_INLINE v4si Hi32(v4si a, v4si b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }
VJ_INLINE v2di Lo64(v2di a, v2di b) { return __builtin_shufflevector(a, b, 0, 2); }
VJ_INLINE v2di Hi64(v2di a, v2di b) { return __builtin_shufflevector(a, b, 1, 3); }
VJ_INLINE v8hi Widen(v16qi a) { return (v8hi)LoBytes(a, (v16qi){0}); }
VJ_INLINE v8hi WidenHi(v16qi a) { return (v8hi)HiBytes(a, (v16qi){0}); }
// Whole-register byte shifts (psrldq / pslldq), zeros shifted in.
template <int N> VJ_INLINE v2di BytesDown(v2di a) {
    return (v2di)__builtin_shufflevector((v16qi)a, (v16qi){0}, N, N + 1, N + 2, N + 3, N + 4, N + 5, N + 6, N + 7,
                                         N + 8, N + 9, N + 10, N + 11, N + 12, N + 13, N + 14, N + 15);
}
template <int N> VJ_INLINE v2di BytesUp(v2di a) {
    return (v2di)__builtin_shufflevector((v16qi){0}, (v16qi)a, 16 - N, 17 - N, 18 - N, 19 - N, 20 - N, 21 - N, 22 - N,
                                         23 - N, 24 - N, 25 - N, 26 - N, 27 - N, 28 - N, 29 - N, 30 - N, 31 - N);
}
VJ_INLINE v4si Madd(v8hi a, v8hi b) { return __builtin_ia32_pmaddwd128(a, b); }
VJ_INLINE v8hi Pack(v4si a, v4si b) { return __builtin_ia32_packssdw128(a, b); }
VJ_INLINE v8hi Pair(short a, short b) { return (v8hi){a, b, a, b, a, b, a, b}; }

VJ_INLINE v8hi Splat(short v) { return (v8hi){v, v, v, v, v, v, v, v}; }

#if VJ_AVX2_KERNELS
// The AVX2 build's 256-bit forms, for kernels that run two 128-bit lanes' work at once.
typedef short w16hi __attribute__((vector_size(32)));
typedef int w8si __attribute__((vector_size(32)));
typedef long long w4di __attribute__((vector_size(32)));
typedef char w32qi __attribute__((vector_size(32)));
VJ_INLINE VJ_AVX2 w16hi SplatW(short v) { return (w16hi){v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v}; }
// Lo16 and Hi16 in each lane.
VJ_INLINE VJ_AVX2 w16hi Lo16W(w16hi a, w16hi b) {
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 8, 24, 9, 25, 10, 26, 11, 27);
}
VJ_INLINE VJ_AVX2 w16hi Hi16W(w16hi a, w16hi b) {
    return __builtin_shufflevector(a, b, 4, 20, 5, 21, 6, 22, 7, 23, 12, 28, 13, 29, 14, 30, 15, 31);
}
#endif

} // namespace simd
} // namespace vj
