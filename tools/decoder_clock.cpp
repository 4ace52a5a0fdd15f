// The decoder's share of the CPU in `voxacam run`: the link routes every ConvertJpeg2RGB
// call (the driver's included) through here.
#include "platform/voxajpeg.h"
#include "sim/classext.h"
#include "tools/decoder_clock.h"

EXTERN_C NTSTATUS NTAPI __real_ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                               LONG lHeight);

namespace {
uint64_t g_decoderNs = 0; // the tool decodes on one thread
}

uint64_t voxacam::DecoderCpuNs() { return g_decoderNs; }

EXTERN_C NTSTATUS NTAPI __wrap_ConvertJpeg2RGB(PUCHAR pJpeg, ULONG lJpegLen, PUCHAR pOut, ULONG lOutLen, LONG lWidth,
                                               LONG lHeight) {
    const uint64_t t0 = sim::MonotonicNs();
    NTSTATUS status = __real_ConvertJpeg2RGB(pJpeg, lJpegLen, pOut, lOutLen, lWidth, lHeight);
    g_decoderNs += sim::MonotonicNs() - t0;
    return status;
}
