// Frame reassembly: chunks of the camera's pictures handed to the raw-frame routine of the
// registered table, the way the class extension hands its raw transfers over, decoded by
// the real decoder. Every chunk sits in a buffer of exactly its length, so that a read past
// it is a sanitizer finding; the frame buffer's pool guard bytes catch a write past it.
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/call_log.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr ULONG kCaptureSize = kWidth * kHeight * 3; // rows of 144 bytes: no padding
constexpr ULONG kUntouched = 0xDEADBEEF;
constexpr uint8_t kSentinel = 0xEE;

// A baseline JPEG of the scene padded with comment segments to exactly `length` bytes.
std::vector<uint8_t> JpegOfLength(size_t length, uint64_t frame = 0) {
    const std::vector<uint8_t> rgb = sim::Scene::Render(kWidth, kHeight, frame);
    std::vector<uint8_t> jpeg = sim::EncodeJpeg(rgb.data(), kWidth, kHeight);
    EXPECT_TRUE(length == jpeg.size() || length >= jpeg.size() + 4) << "picture of " << jpeg.size() << " bytes";
    size_t need = length - jpeg.size();
    std::vector<uint8_t> pad;
    while (need > 0) {
        const size_t segment = need > 65537 ? 60000 : need; // marker + length word + data
        pad.insert(pad.end(),
                   {0xFF, 0xFE, static_cast<uint8_t>((segment - 2) >> 8), static_cast<uint8_t>(segment - 2)});
        pad.insert(pad.end(), segment - 4, 'c');
        need -= segment;
    }
    jpeg.insert(jpeg.begin() + 2, pad.begin(), pad.end());
    return jpeg;
}

// The bytes of one picture on the data pipe: length word, JPEG, then `trailing` bytes that
// belong to no picture (the rest of the completing transfer).
std::vector<uint8_t> Wire(const std::vector<uint8_t> &jpeg, uint32_t announced, size_t trailing = 0) {
    std::vector<uint8_t> wire(4 + jpeg.size());
    for (int i = 0; i < 4; ++i) wire[i] = static_cast<uint8_t>(announced >> (24 - 8 * i));
    std::copy(jpeg.begin(), jpeg.end(), wire.begin() + 4);
    wire.insert(wire.end(), trailing, 0x5A);
    return wire;
}

// The wire cut into chunks of the given lengths (the last takes what is left if 0).
std::vector<std::vector<uint8_t>> Cut(const std::vector<uint8_t> &wire, const std::vector<size_t> &lengths) {
    std::vector<std::vector<uint8_t>> chunks;
    size_t at = 0;
    for (size_t n : lengths) {
        n = std::min(n, wire.size() - at);
        chunks.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                            wire.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    EXPECT_EQ(at, wire.size()) << "the chunk lengths do not cover the picture";
    return chunks;
}

std::vector<std::vector<uint8_t>> CutEvenly(const std::vector<uint8_t> &wire, size_t length = ONCE_TRANS_LEN) {
    std::vector<size_t> lengths((wire.size() + length - 1) / length, length);
    return Cut(wire, lengths);
}

// What a reference decoder makes of the JPEG, in the capture buffer's layout.
std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t> &jpeg) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    std::vector<uint8_t> dib(kCaptureSize);
    EXPECT_EQ(tjDecompress2(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), dib.data(), kWidth,
                            kWidth * 3, kHeight, TJPF_BGR, TJFLAG_BOTTOMUP),
              0);
    return dib;
}

struct ChunkResult {
    NTSTATUS status;
    ULONG returned;
};

class ReassemblyTest : public VoxaTest {
protected:
    void SetUp() override {
        VoxaTest::SetUp();
        // A camera that published one small size: the start's buffer holds MAX_FRAME_SIZE.
        StreamFormats[0] = &StreamFormat160x128.DataRange;
        StreamFormats[1] = nullptr;
        FrameSizeCount = 1;
        device = std::make_unique<sim::Device>(&camera);
        ASSERT_EQ(CameraCallbacksEx.CamStartCaptureEx(nullptr, device->devCtx(), 0), STATUS_SUCCESS);
        ctx()->lWidth = kWidth;
        ctx()->lHeight = kHeight;
        capture.assign(kCaptureSize, kSentinel);
        ClearLines();
        sim::Kernel::Current().ClearAsserts();
    }
    void TearDown() override {
        CameraCallbacksEx.CamStopCaptureEx(nullptr, device->devCtx(), 0);
        device.reset();
        VoxaTest::TearDown();
    }

    DEV_CTX *ctx() { return device->ctx<DEV_CTX>(); }

    // One raw transfer through the registered table, from a buffer of exactly its length.
    ChunkResult Feed(const std::vector<uint8_t> &chunk, ULONG rawLength = ONCE_TRANS_LEN, ULONG stream = 0,
                     sim::Device *on = nullptr) {
        sim::Device &d = on ? *on : *device;
        std::unique_ptr<uint8_t[]> raw(new uint8_t[std::max<size_t>(chunk.size(), 1)]);
        if (!chunk.empty()) std::memcpy(raw.get(), chunk.data(), chunk.size());
        ChunkResult r{STATUS_PENDING, kUntouched};
        r.status = CameraCallbacksEx.CamProcessRawVideoFrameEx(nullptr, d.devCtx(), nullptr, capture.data(),
                                                               kCaptureSize, raw.get(), rawLength, 1, &r.returned,
                                                               static_cast<ULONG>(chunk.size()), stream);
        return r;
    }

    // Feeds a whole picture and expects it delivered on its last chunk only. The class
    // extension's read completion runs at DISPATCH_LEVEL, and so do these chunks.
    void ExpectDelivered(const std::vector<std::vector<uint8_t>> &chunks, const std::vector<uint8_t> &jpeg) {
        capture.assign(kCaptureSize, kSentinel);
        const voxatest::CallRecording calls;
        sim::IrqlScope dispatch(DISPATCH_LEVEL);
        for (size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            const ChunkResult r = Feed(chunks[i]);
            if (i + 1 < chunks.size()) {
                EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(r.returned, 0u);
                EXPECT_TRUE(CaptureUntouched()) << "decoded before the picture was complete";
            } else {
                EXPECT_EQ(r.status, STATUS_SUCCESS);
                EXPECT_EQ(r.returned, kCaptureSize);
            }
        }
        ExpectDecoded(jpeg, calls);
    }

    // The frame buffer held the announced picture and the decoder, called once with it,
    // turned it into the capture buffer: the picture as a reference decoder sees it.
    void ExpectDecoded(const std::vector<uint8_t> &jpeg, const voxatest::CallRecording &calls) {
        EXPECT_EQ(calls.Named("ConvertJpeg2RGB"),
                  (std::vector<voxatest::Call>{voxatest::Call::Decode(ctx()->pFrameBuf, jpeg.size(), capture.data(),
                                                                      kCaptureSize, kWidth, kHeight)}));
        EXPECT_EQ(ctx()->bWaitHeader, 1);
        EXPECT_EQ(ctx()->lFrameLen, jpeg.size());
        ASSERT_NE(ctx()->pFrameBuf, nullptr);
        ASSERT_GE(ctx()->lFrameBufSize, jpeg.size());
        EXPECT_EQ(std::memcmp(ctx()->pFrameBuf, jpeg.data(), jpeg.size()), 0);
        const std::vector<uint8_t> reference = sim::DibToRgb(ReferenceDecode(jpeg).data(), kWidth, kHeight);
        EXPECT_GT(sim::PsnrAgainstRgb(reference.data(), capture.data(), kWidth, kHeight), 40.0);
    }

    bool CaptureUntouched() const {
        return std::all_of(capture.begin(), capture.end(), [](uint8_t b) { return b == kSentinel; });
    }

    static std::vector<std::string> AssertTexts() { return VoxaTest::AssertTexts("VoxaDrv"); }

    // The frame buffer's pool block: (size, address).
    std::pair<size_t, const void *> FrameBufferBlock() {
        std::pair<size_t, const void *> found{0, nullptr};
        int count = 0;
        for (const sim::LiveBlock &b : sim::Kernel::Current().LiveBlocks()) {
            if (b.tag != VOXA_POOL_TAG) continue;
            found = {b.size, b.address};
            ++count;
        }
        EXPECT_LE(count, 1) << "more than one frame buffer held";
        return found;
    }

    std::vector<std::string> Chunk(NTSTATUS status, const std::vector<std::string> &middle, ULONG actual) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "0x%x",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(capture.data())));
        std::vector<std::string> lines = {Trace(3, "VOXA_ProcessRawVideoFrameEx ++ "),
                                          Trace(4, std::string("FrameBuffer = ") + buffer),
                                          Trace(4, "Frame Len: " + std::to_string(kCaptureSize) +
                                                       ", RawFrame Len: 1024, ActualLen: " + std::to_string(actual))};
        lines.insert(lines.end(), middle.begin(), middle.end());
        std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(status));
        lines.push_back(Trace(3, std::string("VOXA_ProcessRawVideoFrameEx -- (") + buffer + ")"));
        return lines;
    }

    sim::VirtualCamera camera;
    std::unique_ptr<sim::Device> device;
    std::vector<uint8_t> capture;
};

// ---------------------------------------------------------------------------------------
// Pictures as a well-behaved camera sends them
// ---------------------------------------------------------------------------------------

TEST_F(ReassemblyTest, PicturesCompleteOnTheChunkThatReachesTheAnnouncedLength) {
    struct Case {
        const char *name;
        size_t length;              // L
        std::vector<size_t> chunks; // transfer lengths, the first with the length word
        ULONG stream;
    } cases[] = {
        {.name = "five full chunks, 116 bytes dropped",
         .length = 1020 + 3 * 1024 + 908,
         .chunks = {1024, 1024, 1024, 1024, 1024},
         .stream = 0},
        {.name = "ends exactly on the chunk boundary", .length = 1020 + 1024, .chunks = {1024, 1024}, .stream = 0},
        {.name = "one byte over the boundary", .length = 1020 + 1024 + 1, .chunks = {1024, 1024, 1024}, .stream = 0},
        {.name = "short last transfer", .length = 1500, .chunks = {1024, 480}, .stream = 0},
        {.name = "empty chunk in the middle", .length = 2500, .chunks = {1024, 0, 1024, 456}, .stream = 0},
        {.name = "stream number 1", .length = 2044, .chunks = {1024, 1024}, .stream = 1},
        {.name = "stream number 0xFFFFFFFF", .length = 2500, .chunks = {1024, 1024, 1024}, .stream = 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> jpeg = JpegOfLength(c.length);
        size_t total = 0;
        for (size_t n : c.chunks) total += n;
        const std::vector<std::vector<uint8_t>> chunks =
            Cut(Wire(jpeg, static_cast<uint32_t>(c.length), total - 4 - c.length), c.chunks);
        capture.assign(kCaptureSize, kSentinel);
        const voxatest::CallRecording calls;
        for (size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            ClearLines();
            const ChunkResult r = Feed(chunks[i], ONCE_TRANS_LEN, c.stream);
            const bool last = i + 1 == chunks.size();
            EXPECT_EQ(r.status, last ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
            EXPECT_EQ(r.returned, last ? kCaptureSize : 0u);
            if (chunks[i].empty()) {
                EXPECT_TRUE(Lines().empty()) << AllLines();
            }
            if (!last) {
                EXPECT_TRUE(CaptureUntouched()) << "decoded before the picture was complete";
            }
        }
        ExpectDecoded(jpeg, calls);
    }
    EXPECT_TRUE(AssertTexts().empty());
}

// The class extension tells a frame from none by a change of the capture buffer's first four
// bytes. A frame that happens to begin with the bytes it found there (here: the same picture
// into a buffer that still holds it) is told apart by the lowest bit of its first byte; a
// damaged picture puts back what the decoder overwrote.
TEST_F(ReassemblyTest, FirstFourBytesTellAFrameFromNone) {
    const std::vector<uint8_t> jpeg = JpegOfLength(2500, 4);
    ExpectDelivered(CutEvenly(Wire(jpeg, 2500)), jpeg);
    const std::vector<uint8_t> first = capture;
    const auto chunks = CutEvenly(Wire(jpeg, 2500));
    ChunkResult r{};
    for (const auto &chunk : chunks) r = Feed(chunk);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(capture[0], first[0] ^ 1);
    EXPECT_TRUE(std::equal(capture.begin() + 1, capture.end(), first.begin() + 1));

    // Cut short before its end marker: decoded as far as it goes, then refused.
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + 1500);
    cut.insert(cut.end(), {0xFF, 0xD9});
    capture.assign(kCaptureSize, kSentinel);
    const std::vector<uint8_t> found = {0xEF, 0xBE, 0xAD, 0xDE};
    std::copy(found.begin(), found.end(), capture.begin());
    for (const auto &chunk : CutEvenly(Wire(cut, static_cast<uint32_t>(cut.size())))) r = Feed(chunk);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(std::equal(found.begin(), found.end(), capture.begin()));
    EXPECT_FALSE(std::all_of(capture.begin() + 4, capture.end(), [](uint8_t b) { return b == kSentinel; }))
        << "the decoder wrote nothing: the test shows nothing";
    EXPECT_TRUE(HasLine(Trace(1, "Damaged frame, not process ( 0xc000003e )"))) << AllLines();
}

TEST_F(ReassemblyTest, ChunksTraceTheirLengthsAndTheAcceptedPictureLength) {
    const std::vector<uint8_t> jpeg = JpegOfLength(1500);
    const auto chunks = Cut(Wire(jpeg, 1500), {1024, 480});

    EXPECT_EQ(Feed(chunks[0]).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Lines(), Chunk(STATUS_INVALID_PARAMETER, {Trace(4, "Actual Frame Len = 1500")}, 1024));
    ClearLines();
    EXPECT_EQ(Feed(chunks[1]).status, STATUS_SUCCESS);
    EXPECT_EQ(Lines(), Chunk(STATUS_SUCCESS, {}, 480));

    // A capture buffer length of 0 or an empty chunk: no trace, no assertion, nothing
    // written but the count of no bytes (the class extension need not have cleared it).
    ClearLines();
    ULONG returned = kUntouched;
    uint8_t byte = 0;
    EXPECT_EQ(CameraCallbacksEx.CamProcessRawVideoFrameEx(nullptr, ctx(), nullptr, capture.data(), 0, &byte, 1024, 1,
                                                          &returned, 1, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(AssertTexts().empty());
}

// The start sized the buffer for the longest picture of the frame size: pictures of every
// length up to it, longer and shorter in turn, allocate nothing and stay inside it.
TEST_F(ReassemblyTest, PicturesOfAnyLengthReuseTheBufferTheStartMade) {
    const auto held = FrameBufferBlock();
    ASSERT_EQ(held.first, MAX_FRAME_SIZE);

    const std::vector<uint8_t> large = JpegOfLength(0x5000, 1);
    ExpectDelivered(CutEvenly(Wire(large, 0x5000)), large);
    const size_t allocations = sim::Kernel::Current().Pool().totalAllocations; // the decoder's first picture
    const std::vector<uint8_t> small = JpegOfLength(3000, 2);
    const auto chunks = CutEvenly(Wire(small, 3000));
    ASSERT_EQ(Feed(chunks[0]).status, STATUS_INVALID_PARAMETER);
    // The end is the picture's, not the buffer's.
    EXPECT_EQ(ctx()->pFrameBufEnd, ctx()->pFrameBuf + 3000);
    EXPECT_EQ(ctx()->pFrameBufPos, ctx()->pFrameBuf + 1020);
    ExpectDelivered(std::vector<std::vector<uint8_t>>(chunks.begin() + 1, chunks.end()), small);
    EXPECT_EQ(ctx()->pFrameBufPos, ctx()->pFrameBuf + 2044) << "the completing chunk advanced the position";
    // A picture that fills the buffer exactly, with bytes after it in the completing chunk:
    // only the picture's own bytes may land (the guard bytes tell at the free).
    const std::vector<uint8_t> full = JpegOfLength(MAX_FRAME_SIZE, 3);
    ExpectDelivered(CutEvenly(Wire(full, MAX_FRAME_SIZE, 20)), full);

    EXPECT_EQ(FrameBufferBlock(), held);
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, allocations);
}

// Device input within the limit is no broken invariant: no assertion.
TEST_F(ReassemblyTest, AnnouncedLengthOfMaxFrameSizeIsAssembledWithoutAssertion) {
    const std::vector<uint8_t> jpeg = JpegOfLength(MAX_FRAME_SIZE);
    ExpectDelivered(CutEvenly(Wire(jpeg, MAX_FRAME_SIZE)), jpeg);
    EXPECT_EQ(FrameBufferBlock().first, 65536u);
    EXPECT_TRUE(AssertTexts().empty());
}

TEST_F(ReassemblyTest, AnnouncedLengthBeyondTheBufferLimitIsDroppedWithoutAllocating) {
    const std::vector<uint8_t> jpeg = JpegOfLength(3000, 1);
    const auto held = FrameBufferBlock();
    const size_t allocations = sim::Kernel::Current().Pool().totalAllocations;
    for (uint32_t announced : {uint32_t(VOXA_MAX_FRAME_BUF_SIZE + 1), uint32_t(0xFFFFFF00)}) {
        const ChunkResult r = Feed(CutEvenly(Wire(jpeg, announced))[0]);
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(ctx()->bWaitHeader, 1);
    }
    EXPECT_TRUE(HasLine(Trace(1, "Invalid frame length, not process"))) << AllLines();
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, allocations);
    EXPECT_EQ(FrameBufferBlock(), held);
    ExpectDelivered(CutEvenly(Wire(jpeg, 3000)), jpeg);
}

// Either marker byte damaged. The length word is taken before the marker is looked at.
TEST_F(ReassemblyTest, ChunksWithoutTheMarkerAreRefusedUntilOneStartsAPicture) {
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    for (size_t damaged : {4, 5}) {
        SCOPED_TRACE("byte " + std::to_string(damaged));
        std::vector<uint8_t> wire = Wire(jpeg, 2500);
        wire[damaged] = 0x00;
        ctx()->lFrameLen = 7;
        capture.assign(kCaptureSize, kSentinel);
        const auto chunks = CutEvenly(wire);
        for (size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            ClearLines();
            const ChunkResult r = Feed(chunks[i]);
            EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(r.returned, 0u);
            EXPECT_EQ(ctx()->bWaitHeader, 1);
            EXPECT_TRUE(HasLine(Trace(1, "Invalide frame, not process"))) << AllLines();
            if (i == 0) {
                EXPECT_EQ(ctx()->lFrameLen, 2500u);
            }
        }
        EXPECT_TRUE(CaptureUntouched());

        ExpectDelivered(CutEvenly(Wire(jpeg, 2500)), jpeg);
    }
}

// A middle chunk is taken for a new picture only if it could be one: the end-of-image
// marker after a length word a picture of this size can have. Anything less (here in a
// comment segment, where any bytes may stand) is data of the picture in progress.
TEST_F(ReassemblyTest, MiddleChunksThatOnlyResembleAStartContinueThePicture) {
    struct Case {
        const char *name;
        std::vector<uint8_t> head; // the second chunk's first six bytes
    } cases[] = {
        {.name = "length word below the shortest JPEG", .head = {0x00, 0x00, 0x00, 0x05, 0xFF, 0xD8}},
        {.name = "length word above the longest picture", .head = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xD8}},
        {.name = "0xD8 after a byte other than 0xFF", .head = {0x00, 0x00, 0x09, 0xC4, 0x12, 0xD8}},
        {.name = "0xFF before a byte other than 0xD8", .head = {0x00, 0x00, 0x09, 0xC4, 0xFF, 0x12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> jpeg = JpegOfLength(2500);
        // the wire's second chunk starts at JPEG offset 1020, inside the padding comment
        ASSERT_EQ(jpeg[1019], 'c');
        std::copy(c.head.begin(), c.head.end(), jpeg.begin() + 1020);
        ExpectDelivered(CutEvenly(Wire(jpeg, 2500)), jpeg);
    }
}

// The end-of-image marker is both its bytes: a picture that ends in 0xD9 after any other
// byte lost or gained bytes on the way, and never reaches the decoder.
TEST_F(ReassemblyTest, PictureEndingInHalfAnEndMarkerIsDropped) {
    std::vector<uint8_t> jpeg = JpegOfLength(2500);
    ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    jpeg[jpeg.size() - 2] = 0x12;
    const auto chunks = CutEvenly(Wire(jpeg, 2500));
    const voxatest::CallRecording calls;
    ChunkResult r{};
    for (const auto &chunk : chunks) r = Feed(chunk);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(HasLine(Trace(1, "Incomplete frame, not process"))) << AllLines();
    EXPECT_TRUE(calls.Named("ConvertJpeg2RGB").empty());
    EXPECT_TRUE(CaptureUntouched());
    const std::vector<uint8_t> good = JpegOfLength(2500);
    ExpectDelivered(CutEvenly(Wire(good, 2500)), good);
}

// Fill bytes after the end-of-image marker are the camera's, not the picture's: the decoder
// is handed the JPEG up to its marker.
TEST_F(ReassemblyTest, FillBytesAfterTheEndMarkerAreNotDecoded) {
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    std::vector<uint8_t> padded = jpeg;
    padded.insert(padded.end(), {0x00, 0xFF, 0x00});
    const auto chunks = CutEvenly(Wire(padded, static_cast<uint32_t>(padded.size())));
    const voxatest::CallRecording calls;
    ChunkResult r{};
    for (const auto &chunk : chunks) r = Feed(chunk);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(calls.Named("ConvertJpeg2RGB"),
              (std::vector<voxatest::Call>{voxatest::Call::Decode(ctx()->pFrameBuf, jpeg.size(), capture.data(),
                                                                  kCaptureSize, kWidth, kHeight)}));
}

// ---------------------------------------------------------------------------------------
// Hostile device input: nothing written outside the buffer, nothing read past the chunk,
// assembly resumes at the next picture start.
// ---------------------------------------------------------------------------------------

TEST_F(ReassemblyTest, PictureStartShorterThanSixBytesIsDropped) {
    const std::vector<uint8_t> head = {0x00, 0x00, 0x09, 0xC4, 0xFF, 0xD8};
    for (size_t n = 1; n < head.size(); ++n) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        ClearLines();
        ctx()->lFrameLen = 7;
        const ChunkResult r = Feed(std::vector<uint8_t>(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(ctx()->bWaitHeader, 1);
        EXPECT_EQ(ctx()->lFrameLen, 7u);
        EXPECT_TRUE(HasLine(Trace(1, "Invalide frame, not process"))) << AllLines();
    }
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    ExpectDelivered(CutEvenly(Wire(jpeg, 2500)), jpeg);
}

// A picture no longer than its first chunk's payload (a dark scene, a small frame size) is
// complete in that chunk. A length shorter than any JPEG, or one whose end holds no
// end-of-image marker, is no picture: dropped, and the next one taken.
TEST_F(ReassemblyTest, PictureWithinItsFirstChunkIsDeliveredThere) {
    const std::vector<uint8_t> rgb = sim::Scene::Render(kWidth, kHeight, 0);
    const std::vector<uint8_t> tiny = sim::EncodeJpeg(rgb.data(), kWidth, kHeight);
    ASSERT_LT(tiny.size(), 1020u);
    for (size_t trailing : {size_t(0), 1020 - tiny.size(), size_t(7)}) {
        SCOPED_TRACE("trailing " + std::to_string(trailing));
        ExpectDelivered({Wire(tiny, static_cast<uint32_t>(tiny.size()), trailing)}, tiny);
    }
    const std::vector<uint8_t> filling = JpegOfLength(1020);
    ExpectDelivered({Wire(filling, 1020)}, filling);

    const auto block = FrameBufferBlock();
    struct Case {
        uint32_t announced;
        size_t chunk;
        const char *trace;
    } cases[] = {{0, 1024, "Invalid frame length, not process"},
                 {1, 1024, "Invalid frame length, not process"},
                 {VOXA_MIN_PICTURE_LEN - 1, 1024, "Invalid frame length, not process"},
                 {VOXA_MIN_PICTURE_LEN, 1024, "Incomplete frame, not process"},
                 {500, 1024, "Incomplete frame, not process"},
                 {100, 104, "Incomplete frame, not process"}};
    for (const Case &c : cases) {
        SCOPED_TRACE("announced " + std::to_string(c.announced) + ", chunk " + std::to_string(c.chunk));
        ClearLines();
        capture.assign(kCaptureSize, kSentinel);
        std::vector<uint8_t> wire = Wire(filling, c.announced);
        wire.resize(c.chunk);
        const voxatest::CallRecording calls;
        const ChunkResult r = Feed(wire);
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(ctx()->bWaitHeader, 1);
        EXPECT_TRUE(HasLine(Trace(1, c.trace))) << AllLines();
        EXPECT_TRUE(calls.Named("ConvertJpeg2RGB").empty());
        EXPECT_EQ(FrameBufferBlock(), block);
    }
    EXPECT_TRUE(CaptureUntouched());
    ExpectDelivered(CutEvenly(Wire(tiny, static_cast<uint32_t>(tiny.size()))), tiny);
}

// A start that got only the initial buffer grows it once, to the limit, when a longer
// picture comes. The old buffer is gone before the larger one is asked for; when that
// fails assembly falls back to a buffer of the start's size and waits for the next picture.
TEST_F(ReassemblyTest, BufferOfTheStartsOwnSizeGrowsOnceOrFallsBack) {
    CameraCallbacksEx.CamStopCaptureEx(nullptr, ctx(), 0);
    sim::Kernel::Current().FailNthAllocation(1);
    ASSERT_EQ(CameraCallbacksEx.CamStartCaptureEx(nullptr, ctx(), 0), STATUS_SUCCESS);
    ASSERT_EQ(FrameBufferBlock().first, 0x4000u);

    const std::vector<uint8_t> large = JpegOfLength(0x5000, 1);
    const auto chunks = CutEvenly(Wire(large, 0x5000));
    sim::Kernel::Current().FailNthAllocation(1);
    ClearLines();
    const ChunkResult r = Feed(chunks[0]);

    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(HasLine(Trace(1, "allocate pool fail"))) << AllLines();
    EXPECT_EQ(ctx()->bWaitHeader, 1);
    EXPECT_EQ(ctx()->lFrameBufSize, 0x4000u);
    EXPECT_EQ(FrameBufferBlock().first, 0x4000u);
    EXPECT_EQ(ctx()->pFrameBufPos, ctx()->pFrameBuf);
    // The rest of the lost picture is not a picture start.
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(Feed(chunks[i]).status, STATUS_INSUFFICIENT_RESOURCES);

    const std::vector<uint8_t> small = JpegOfLength(3000, 2);
    ExpectDelivered(CutEvenly(Wire(small, 3000)), small);
    ExpectDelivered(chunks, large);
    EXPECT_EQ(FrameBufferBlock().first, MAX_FRAME_SIZE);
    const size_t allocations = sim::Kernel::Current().Pool().totalAllocations;
    const std::vector<uint8_t> larger = JpegOfLength(0x6000, 3);
    ExpectDelivered(CutEvenly(Wire(larger, 0x6000)), larger);
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, allocations);
}

TEST_F(ReassemblyTest, WithoutAnyBufferChunksAreRefusedUntilTheNextStart) {
    CameraCallbacksEx.CamStopCaptureEx(nullptr, ctx(), 0);
    sim::Kernel::Current().FailNthAllocation(1);
    ASSERT_EQ(CameraCallbacksEx.CamStartCaptureEx(nullptr, ctx(), 0), STATUS_SUCCESS);
    sim::Kernel::Current().ClearAsserts();
    const std::vector<uint8_t> large = JpegOfLength(0x5000, 1);
    sim::Kernel::Current().FailAllAllocations(true);
    EXPECT_EQ(Feed(CutEvenly(Wire(large, 0x5000))[0]).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ctx()->pFrameBuf, nullptr);
    EXPECT_EQ(ctx()->lFrameBufSize, 0u);
    sim::Kernel::Current().FailAllAllocations(false);

    const size_t attempts =
        sim::Kernel::Current().Pool().totalAllocations + sim::Kernel::Current().Pool().failedAllocations;
    const std::vector<uint8_t> small = JpegOfLength(3000, 2);
    for (const auto &chunk : CutEvenly(Wire(small, 3000))) {
        ClearLines();
        const ChunkResult r = Feed(chunk);
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_TRUE(HasLine(Trace(2, "No frame buffer, not process"))) << AllLines();
    }
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations + sim::Kernel::Current().Pool().failedAllocations,
              attempts);
    EXPECT_TRUE(CaptureUntouched());
    EXPECT_TRUE(AssertTexts().empty()) << "a pool that ran dry is no broken invariant";

    ASSERT_EQ(CameraCallbacksEx.CamStopCaptureEx(nullptr, ctx(), 0), STATUS_SUCCESS);
    ASSERT_EQ(CameraCallbacksEx.CamStartCaptureEx(nullptr, ctx(), 0), STATUS_SUCCESS);
    ExpectDelivered(CutEvenly(Wire(small, 3000)), small);
}

// Before the first start (the context as the class extension allocates it), after a stop,
// and after a start that got no buffer: the chunk is dropped without a byte written.
TEST_F(ReassemblyTest, ChunksWhileNoBufferIsHeldAreDropped) {
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    const auto chunks = CutEvenly(Wire(jpeg, 2500));
    sim::Device fresh(&camera);
    struct Case {
        const char *name;
        sim::Device *device;
        std::function<void()> arrange;
    } cases[] = {
        {"never started", &fresh, [] {}},
        {"after a stop", device.get(), [this] { CameraCallbacksEx.CamStopCaptureEx(nullptr, ctx(), 0); }},
        {"after a start without buffer", device.get(),
         [this] {
             sim::Kernel::Current().FailAllAllocations(true);
             CameraCallbacksEx.CamStartCaptureEx(nullptr, ctx(), 0);
             sim::Kernel::Current().FailAllAllocations(false);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        sim::Kernel::Current().ClearAsserts();
        const size_t allocations = sim::Kernel::Current().Pool().totalAllocations;
        for (const auto &chunk : chunks) {
            const ChunkResult r = Feed(chunk, ONCE_TRANS_LEN, 0, c.device);
            EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(r.returned, 0u);
        }
        EXPECT_TRUE(CaptureUntouched());
        EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, allocations);
        // A transfer late for a stop is a benign race: traced, not asserted.
        EXPECT_TRUE(AssertTexts().empty());
        EXPECT_TRUE(HasLine(Trace(2, "No frame buffer, not process"))) << AllLines();
        EXPECT_EQ(c.device->ctx<DEV_CTX>()->pFrameBuf, nullptr);
    }
    CameraCallbacksEx.CamStartCaptureEx(nullptr, ctx(), 0);
    ExpectDelivered(chunks, jpeg);
}

// A chunk claiming more bytes than the transfer it was read into: the count is not believed,
// neither as a picture start nor in the middle of one.
TEST_F(ReassemblyTest, ChunkLongerThanItsTransferIsDroppedWithItsPicture) {
    const std::vector<uint8_t> jpeg = JpegOfLength(0x3000);
    const std::vector<uint8_t> wire = Wire(jpeg, 0x3000);

    ClearLines();
    ChunkResult r = Feed(std::vector<uint8_t>(wire.begin(), wire.begin() + 2000), ONCE_TRANS_LEN);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(HasLine(Trace(1, "Invalid chunk length, not process"))) << AllLines();
    EXPECT_TRUE(AssertTexts().empty()); // traced and dropped, not asserted
    EXPECT_EQ(ctx()->bWaitHeader, 1);

    const auto chunks = CutEvenly(wire);
    EXPECT_EQ(Feed(chunks[0]).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Feed(std::vector<uint8_t>(1500, 0x11), ONCE_TRANS_LEN).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ctx()->bWaitHeader, 1);
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(Feed(chunks[i]).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(CaptureUntouched());

    ExpectDelivered(chunks, jpeg);
}

// Transfers longer than the agreed length (only asserted): a first chunk whose payload is
// larger than the buffer is taken only after the buffer has grown to the picture's length.
TEST_F(ReassemblyTest, LongTransfersNeverRunPastTheFrameBuffer) {
    const ULONG rawLength = 0x6000;
    const std::vector<uint8_t> jpeg = JpegOfLength(0x7000);
    const std::vector<uint8_t> wire = Wire(jpeg, 0x7000);

    ChunkResult r = Feed(std::vector<uint8_t>(wire.begin(), wire.begin() + rawLength), rawLength);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FrameBufferBlock().first, MAX_FRAME_SIZE);
    {
        const voxatest::CallRecording calls;
        r = Feed(std::vector<uint8_t>(wire.begin() + rawLength, wire.end()), rawLength);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        ExpectDecoded(jpeg, calls);
    }
    EXPECT_EQ(AssertTexts(), std::vector<std::string>(2, "RawFrameLength <= ONCE_TRANS_LEN"));

    // Announced shorter than that first payload: complete in it, the rest dropped.
    const std::vector<uint8_t> shorterJpeg = JpegOfLength(0x5000);
    const std::vector<uint8_t> shorter = Wire(shorterJpeg, 0x5000, rawLength - 0x5004);
    const voxatest::CallRecording calls;
    r = Feed(std::vector<uint8_t>(shorter.begin(), shorter.begin() + rawLength), rawLength);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ExpectDecoded(shorterJpeg, calls);
}

// The name is new, the value is what a missing buffer always answered.
static_assert(VOXA_STATUS_NO_BUFFER == STATUS_INVALID_PARAMETER, "missing buffers keep their status");

TEST_F(ReassemblyTest, MissingBuffersFromTheClassExtensionLoseOnlyTheirPicture) {
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    const auto chunks = CutEvenly(Wire(jpeg, 2500));
    ASSERT_EQ(Feed(chunks[0]).status, STATUS_INVALID_PARAMETER);
    ULONG returned = kUntouched;

    EXPECT_EQ(CameraCallbacksEx.CamProcessRawVideoFrameEx(nullptr, ctx(), nullptr, nullptr, kCaptureSize,
                                                          const_cast<uint8_t *>(chunks[1].data()), 1024, 1, &returned,
                                                          1024, 0),
              VOXA_STATUS_NO_BUFFER);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(ctx()->bWaitHeader, 1);
    EXPECT_EQ(CameraCallbacksEx.CamProcessRawVideoFrameEx(nullptr, ctx(), nullptr, capture.data(), kCaptureSize,
                                                          nullptr, 1024, 1, nullptr, 1024, 0),
              VOXA_STATUS_NO_BUFFER);
    EXPECT_EQ(AssertTexts(),
              (std::vector<std::string>{"FrameBuffer != NULL", "RawFrameBuffer != NULL", "BytesReturned != NULL"}));

    ExpectDelivered(chunks, jpeg);
}

// Random device input, chunk after chunk, with the pool failing now and then: after every
// call the assembly state describes the buffer actually held, and a picture in progress lies
// inside it. Reads past a chunk are left to the sanitizer build.
// Only a picture start sets the assembly's fields; should they ever disagree (here set by
// hand), a middle chunk copies nothing, is dropped, and the next picture start is awaited.
TEST_F(ReassemblyTest, MiddleChunkWithInconsistentFieldsIsDropped) {
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    const auto chunks = CutEvenly(Wire(jpeg, 2500));
    const auto start = [&] {
        ASSERT_EQ(Feed(chunks[0]).status, STATUS_INVALID_PARAMETER);
        ASSERT_EQ(ctx()->bWaitHeader, 0);
    };
    struct Case {
        const char *name;
        std::function<void(DEV_CTX *)> spoil;
    } cases[] = {
        {.name = "position at the buffer's start", .spoil = [](DEV_CTX *c) { c->pFrameBufPos = c->pFrameBuf; }},
        {.name = "position at the announced end",
         .spoil = [](DEV_CTX *c) { c->pFrameBufPos = c->pFrameBuf + c->lFrameLen; }},
        {.name = "announced length beyond the buffer",
         .spoil = [](DEV_CTX *c) { c->lFrameLen = c->lFrameBufSize + 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const std::vector<uint8_t> before(ctx()->pFrameBuf, ctx()->pFrameBuf + ctx()->lFrameBufSize);
        c.spoil(ctx());
        const ChunkResult r = Feed(chunks[1]);
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(ctx()->bWaitHeader, 1);
        EXPECT_EQ(std::vector<uint8_t>(ctx()->pFrameBuf, ctx()->pFrameBuf + ctx()->lFrameBufSize), before);
        sim::Kernel::Current().ClearAsserts();
    }
    ExpectDelivered(chunks, jpeg);
}

TEST_F(ReassemblyTest, RandomChunksKeepTheAssemblyInside) {
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    const std::vector<uint8_t> jpeg = JpegOfLength(2500);
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const ULONG rawLength = next(8) == 0 ? next(4096) : ONCE_TRANS_LEN;
        std::vector<uint8_t> chunk(next(5) == 0 ? next(8) : next(rawLength + 64) + 1);
        for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = jpeg[(k + next(16)) % jpeg.size()];
        if (chunk.size() >= 6 && next(2) == 0) {
            const uint32_t lengths[] = {
                0, 1, next(0x800), next(0x8000), 0x4000 + next(0x4000), 0xFFFFFFF0u, next(0x20000)};
            const uint32_t announced = lengths[next(7)];
            for (int b = 0; b < 4; ++b) chunk[b] = static_cast<uint8_t>(announced >> (24 - 8 * b));
            chunk[4] = 0xFF;
            chunk[5] = 0xD8;
        }
        if (next(50) == 0) sim::Kernel::Current().FailNthAllocation(1);

        const ChunkResult r = Feed(chunk, rawLength);
        sim::Kernel::Current().FailNthAllocation(0);

        ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_INVALID_PARAMETER ||
                    r.status == STATUS_INSUFFICIENT_RESOURCES);
        const DEV_CTX &c = *ctx();
        const auto block = FrameBufferBlock();
        ASSERT_EQ(c.pFrameBuf, block.second);
        ASSERT_EQ(c.lFrameBufSize, block.first);
        if (!c.bWaitHeader) {
            ASSERT_NE(c.pFrameBuf, nullptr);
            ASSERT_GT(c.pFrameBufPos, c.pFrameBuf);
            ASSERT_LT(c.pFrameBufPos, c.pFrameBufEnd);
            ASSERT_LE(c.pFrameBufEnd, c.pFrameBuf + c.lFrameBufSize);
        }
    }
    EXPECT_TRUE(sim::Kernel::Current().Violations().empty());
}

} // namespace
