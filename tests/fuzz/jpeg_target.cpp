// ConvertJpeg2RGB alone. The input: output width and height (signed 16-bit; a negative
// height asks for a top-down picture), how the output length is chosen and the best SIMD
// kernels allowed, then the JPEG. The output is a heap block of exactly that length, so a
// write one byte past it is caught. Every kernel level must give the scalar code's status
// and bytes; a decode with SIMD kernels is compared with one without.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jpeg/jpeg.h"
#include "sim/scene.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/jpeg/jpeg_util.h"

namespace {

using voxafuzz::Bytes;

// Large enough for every picture of the camera's sizes, small enough to keep inputs fast.
constexpr uint32_t kMaxOut = 4u << 20;

enum LengthChoice : uint8_t { kExact, kShort, kAny, kLong, kChoices };
// Kernel levels of VoxaJpegLimitKernels: scalar, SSE2, SSSE3, AVX2; in the mode byte's high half.
constexpr ULONG kKernelLevels = 4;
constexpr ULONG kBestKernels = kKernelLevels - 1;
constexpr uint8_t kFill = 0xA5; // both outputs start alike, so that bytes left alone compare

uint32_t DibBytes(int w, int h) {
    const uint64_t stride = (static_cast<uint64_t>(w < 0 ? -w : w) * 3 + 3) & ~3ull;
    const uint64_t bytes = stride * static_cast<uint64_t>(h < 0 ? -h : h);
    return bytes < kMaxOut ? static_cast<uint32_t>(bytes) : kMaxOut;
}

Bytes Request(int w, int h, LengthChoice choice, uint32_t n, const Bytes &jpeg) {
    voxafuzz::Writer wr;
    wr.U16(static_cast<uint16_t>(w)).U16(static_cast<uint16_t>(h)).U8(choice | kBestKernels << 4).U32(n).Put(jpeg);
    return wr.out;
}

} // namespace

std::vector<Bytes> voxafuzz::Seeds() {
    std::vector<Bytes> seeds;
    // The camera's own pictures at its two sizes, asked for at their size, scaled and short.
    for (int frame : {0, 7}) {
        const Bytes cam = sim::EncodeJpeg(sim::Scene::Render(160, 128, frame).data(), 160, 128);
        seeds.push_back(Request(160, 128, kExact, 0, cam));
        seeds.push_back(Request(160, -128, kShort, 1000, cam));
        seeds.push_back(Request(40, 32, kExact, 0, cam));
    }
    const Bytes big = sim::EncodeJpeg(sim::Scene::Render(320, 240, 3).data(), 320, 240, 75, 1);
    seeds.push_back(Request(320, 240, kExact, 0, big));
    // Every sampling layout the tests use, progressive and restart-marked ones too.
    for (auto s : {jt::S420, jt::S422, jt::S444, jt::SGRAY, jt::S440, jt::S411})
        seeds.push_back(Request(48, 32, kExact, 0, jt::Encode(jt::Scene(48, 32, s), s, 85)));
    seeds.push_back(Request(40, 40, kExact, 0, jt::Encode(jt::Scene(40, 40), jt::S420, 90, true)));
    const Bytes rst = jt::WithRestarts(jt::Encode(jt::Scene(48, 32), jt::S420, 85), 1);
    if (!rst.empty()) seeds.push_back(Request(48, 32, kLong, 8, rst));
    seeds.push_back(Request(48, 32, kExact, 0, jt::StripDht(jt::Encode(jt::Scene(48, 32), jt::S422, 70))));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    voxafuzz::Input in(data, size);
    const int w = static_cast<int16_t>(in.U16());
    const int h = static_cast<int16_t>(in.U16());
    const uint8_t mode = in.U8();
    const uint8_t choice = mode % kChoices;
    const ULONG level = (mode >> 4) % kKernelLevels;
    const uint32_t n = in.U32();
    const Bytes jpeg = in.Rest();

    const uint32_t exact = DibBytes(w, h);
    uint32_t length = exact;
    switch (choice) {
    case kShort: length = exact - n % (exact + 1); break;
    case kAny: length = n % (kMaxOut + 1); break;
    case kLong: length = exact + n % 64 < kMaxOut ? exact + n % 64 : kMaxOut; break;
    default: break;
    }

    const voxafuzz::InputSimulation input("ConvertJpeg2RGB");
    // Both exactly sized heap blocks: the decoder may touch neither past its end.
    std::unique_ptr<uint8_t[]> picture(new uint8_t[jpeg.size()]);
    std::copy(jpeg.begin(), jpeg.end(), picture.get());
    auto decode = [&](ULONG kernels, uint8_t *out) {
        VoxaJpegLimitKernels(kernels);
        std::memset(out, kFill, length);
        return ConvertJpeg2RGB(jpeg.empty() ? nullptr : picture.get(), static_cast<ULONG>(jpeg.size()), out, length, w,
                               h);
    };
    std::unique_ptr<uint8_t[]> out(new uint8_t[length]);
    JpegStartup();
    const NTSTATUS status = decode(level, out.get());
    if (level != 0) {
        std::unique_ptr<uint8_t[]> scalar(new uint8_t[length]);
        const NTSTATUS scalarStatus = decode(0, scalar.get());
        const uint8_t *a = out.get(), *b = scalar.get();
        const size_t at = static_cast<size_t>(std::mismatch(a, a + length, b).first - a);
        if (status != scalarStatus || at != length) {
            std::fprintf(stderr, "kernel level %lu: status 0x%08lX, byte %zu of %u is %u; scalar: 0x%08lX, %u\n",
                         static_cast<unsigned long>(level), static_cast<unsigned long>(status), at, length,
                         at < length ? a[at] : 0, static_cast<unsigned long>(scalarStatus), at < length ? b[at] : 0);
            std::abort();
        }
    }
    JpegShutdown();
    if (VoxaJpegUnload() != 0) {
        std::fprintf(stderr, "decoder slot still busy after the call returned\n");
        std::abort();
    }
    return 0;
}
