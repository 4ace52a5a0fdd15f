// The decoder driver's exports, as voxacam.sys imports them.
#pragma once
#include "nt.h"

// Nonzero: the decoder is ready.
EXTERN_C ULONG NTAPI JpegStartup(void);
// Accepts unbalanced calls (without a startup, twice, while another camera decodes).
EXTERN_C ULONG NTAPI JpegShutdown(void);
// Largest output width and height ConvertJpeg2RGB fills; larger rectangles are refused.
#define VOXAJPEG_MAX_OUTPUT_DIMENSION 4096
// Decodes one JPEG picture into a 24-bit bottom-up BGR DIB of lWidth x lHeight,
// rows padded to four bytes, writing nothing at or beyond lOutLen.
EXTERN_C NTSTATUS NTAPI ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                        LONG lHeight);
