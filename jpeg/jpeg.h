// What the decoder driver offers beyond its three exports: the unload routine its hosts
// (the export driver's DllUnload, the simulation, tests) call when the module goes away.
#pragma once
#include "../platform/voxajpeg.h"

// Frees every workspace no decode is using and forgets outstanding startups. Returns the
// number of decodes still running (their memory is freed when they finish); 0 when clean.
EXTERN_C ULONG NTAPI VoxaJpegUnload(void);

// Lets tests and benchmarks switch every SIMD kernel (IDCT and colour) off, or back on to
// the best the processor has; results are the same either way.
EXTERN_C VOID NTAPI VoxaJpegUseSimd(BOOLEAN Use);

// The best kernels later decodes may use, for tests and benchmarks: 0 scalar, 1 SSE2, 2 SSSE3,
// 3 AVX2 (host only); the processor still decides. Results are the same at every level.
EXTERN_C VOID NTAPI VoxaJpegLimitKernels(ULONG Level);

// ConvertJpeg2RGB, telling in *ppWhy (when not null) why a picture is not whole: a few words
// of the check that refused it or of the first damage met; null for a whole picture.
EXTERN_C NTSTATUS NTAPI VoxaJpegConvert(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                        LONG lHeight, const char **ppWhy);
