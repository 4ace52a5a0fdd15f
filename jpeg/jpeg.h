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

// What the header mode found of a picture's frame, as far as its frame header was read (zero
// where nothing was), and why the decoder would refuse the picture.
typedef struct _VOXAJPEG_FRAME {
    ULONG Width, Height;
    UCHAR Marker;     // the frame's SOFn code: 0xC0 baseline, 0xC1 extended, 0xC2 progressive...
    UCHAR Precision;  // bits per sample
    UCHAR Components; // as the header announces them
    UCHAR H[3], V[3]; // sampling factors of the first three components
    UCHAR Reason;     // the refusal's vj::Reason (jpeg/reasons.h); 0 when the picture is taken
    const char *Why;  // its text; null when the picture is taken
} VOXAJPEG_FRAME;

// Reads a picture up to its first scan with every rule a decode into an lWidth x lHeight
// output applies before decoding (0 x 0: an output of the picture's own size), and answers
// the status a refusal would bring, or STATUS_SUCCESS when the decode would begin. Nothing is
// decoded or allocated beyond a decoding context. Host only: not one of the image's exports.
EXTERN_C NTSTATUS NTAPI VoxaJpegReadHeader(PUCHAR pJpeg, ULONG lJpegLen, LONG lWidth, LONG lHeight,
                                           VOXAJPEG_FRAME *pFrame);
