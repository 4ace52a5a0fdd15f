// Format negotiation through the simulated stream class: data intersection with its buffer
// protocol, format verification, the stream's control and data routines, and the whole
// stream-information / intersection / open sequence on a camera that has been brought up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

// BufferSizeProtocol stores this value in a ULONG column as a marker and casts it back when
// comparing. The marker therefore has to differ from the real byte counts in that table, 4 and
// 152; 0x5EED is 24301.
constexpr NTSTATUS kNotWritten = 0x5EED; // a status the driver never gives

// The helpers turn the debugger output into lists that can be compared, so a test states the path
// a routine took through its checks as well as its result. Tests that use `dev` work on the format
// tables as they stand in the fresh simulation, and may edit those globals to stand for another
// camera.
class FormatTest : public VoxaTest {
protected:
    // The routine's own lines in its last call: from its entry line to its exit line.
    static std::vector<std::string> RoutineLines(const std::string &entry, const std::string &exitPrefix) {
        // Trace adds the newline that ends a debugger line, so it has to come off before the text
        // can serve as a prefix. The prefix is needed because the exit line goes on with the
        // result: "VOXA_AdapterFormatFromRange --" must match "VOXA_AdapterFormatFromRange --(
        // 0xc0000225 )".
        const std::string exitLine = Trace(3, exitPrefix);
        const std::string exitStart = exitLine.substr(0, exitLine.size() - 1); // without the newline
        std::vector<std::string> block, last;
        bool in = false;
        for (const std::string &l : Lines()) {
            // The entry line is compared whole, newline included, so `entry` must carry any
            // trailing blank the driver prints. The exit line below is compared by its beginning
            // alone.
            if (l == Trace(3, entry)) {
                in = true;
                // A new entry drops what was collected before it. An intersection can run the
                // routine twice, once for the size and once for the data, and the block kept in
                // the end is that of the later run.
                block.clear();
            }
            // Lines printed outside the routine, by its callers for instance, are left out, so
            // expectations need not name them.
            if (!in) continue;
            block.push_back(l);
            if (l.rfind(exitStart, 0) == 0) {
                // The block is handed over at the exit line and not before. A call that never
                // reaches its exit line leaves the previous complete block in place, or an empty
                // list if there was none, which then fails the comparison.
                last = block;
                in = false;
            }
        }
        return last;
    }
    // Text for failure messages; the lines bring their own newlines, so none is added here.
    static std::string Show(const std::vector<std::string> &lines) {
        std::string s;
        for (const std::string &l : lines) s += "  " + l;
        return s;
    }
    // Takes pairs of trace level and text and wraps them as Trace does, so {4, "match found"}
    // becomes "VOXA(IRQL 00):     match found\n". The order of the pairs matters, since callers
    // compare whole vectors.
    static std::vector<std::string> Expect(std::initializer_list<std::pair<int, std::string>> lines) {
        std::vector<std::string> out;
        for (const auto &l : lines) out.push_back(Trace(l.first, l.second));
        return out;
    }
    static std::vector<std::string> IntersectionLines() {
        return RoutineLines("VOXA_AdapterFormatFromRange ++", "VOXA_AdapterFormatFromRange --");
    }
    // The blank after "++" is part of the driver's text; without it the entry line would not be
    // found and the result would be empty.
    static std::vector<std::string> VerifyLines() {
        return RoutineLines("VOXA_AdapterVerifyFormat ++ ", "VOXA_AdapterVerifyFormat --");
    }

    // Built without a camera of its own. Being a member of the derived fixture, it is destroyed
    // before the base class gives its verdict, so leaks in its removal are counted too.
    sim::Device dev;
};

// The published 320x240 record's video-info part as a 152-byte format would carry it.
KS_DATAFORMAT_VIDEOINFOHEADER FormatFrom(const KS_DATARANGE_VIDEO &range) {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    f.DataFormat = range.DataRange;
    // The copied header still holds the size of the range record, so it is replaced by that of the
    // format, 152. SampleSize is set to the image size, the smallest value verification accepts:
    // 230400 for 320x240 passes and 230399 does not.
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.SampleSize = range.VideoInfoHeader.bmiHeader.biSizeImage;
    f.VideoInfoHeader = range.VideoInfoHeader;
    return f;
}

// ---------------- data intersection ----------------

TEST_F(FormatTest, PublishedRangeYieldsThe152ByteFormat) {
    // Intersect sends a sizing request first and, when that reports a size, a second one with a
    // buffer of that size. sizeStatus and sizeNeeded belong to the first request, format and
    // bytesTransferred to the second.
    sim::IntersectResult r = dev.Intersect(StreamFormat320x240);
    EXPECT_EQ(r.sizeStatus, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.sizeNeeded, 152u);
    ASSERT_TRUE(r.secondCall);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytesTransferred, 152u);

    ASSERT_EQ(r.format.size(), 152u);
    // The record is checked by byte offset and not through the struct, so a change in packing or
    // member order shows up. Its parts are 64 bytes of data format, 48 bytes of video info up to
    // the bitmap header at offset 112, and 40 bytes of bitmap header: 152 in all.
    voxatest::ExpectedRecord e(152);
    e.U32(0, "FormatSize", 152);
    e.U32(4, "Flags", 0);
    // One picture of 320 * 240 * 3 bytes. At 15 pictures a second and 8 bits a byte this gives the
    // bit rate expected at offset 96: 230400 * 15 * 8 = 27648000.
    e.U32(8, "SampleSize", 230400);
    e.U32(12, "Reserved", 0);
    e.Guid(16, "MajorFormat", voxatest::kVideo);
    e.Guid(32, "SubFormat", voxatest::kRgb24);
    e.Guid(48, "Specifier", voxatest::kVideoInfo);
    e.Zero(64, "rcSource", 16);
    e.Zero(80, "rcTarget", 16);
    e.U32(96, "dwBitRate (as the range carried it)", 27648000);
    e.U32(100, "dwBitErrorRate", 0);
    e.I64(104, "AvgTimePerFrame", 666666);
    e.U32(112, "biSize", 40);
    e.U32(116, "biWidth", 320);
    e.U32(120, "biHeight", 240);
    e.U16(124, "biPlanes", 1);
    e.U16(126, "biBitCount", 24);
    e.U32(128, "biCompression", 0);
    e.U32(132, "biSizeImage", 230400);
    e.Zero(136, "biXPelsPerMeter..biClrImportant", 16);
    EXPECT_EQ(e.Diff(r.format.data()), "");

    EXPECT_EQ(IntersectionLines(), Expect({{3, "VOXA_AdapterFormatFromRange ++"},
                                           {4, "StreamNumber=0"},
                                           {4, " j = 0"},
                                           {4, "match found"},
                                           {4, "MajorFormat = 0x73646976"},
                                           {4, "SubFormat = 0xe436eb7d"},
                                           {4, "biSizeImage = 230400"},
                                           {3, "VOXA_AdapterFormatFromRange --( 0x0 )"}}))
        << AllLines();
}

// The buffer size selects the answer. Size 0 asks for the needed size in ActualBytesTransferred,
// size 4 receives that size as a ULONG in the buffer, and 152 or more receives the format itself.
// The sizes in between that are tried here are refused with nothing written.
TEST_F(FormatTest, BufferSizeProtocol) {
    const struct {
        ULONG size;
        NTSTATUS status;
        ULONG transferred; // kNotWritten: left as the stream class set it (the buffer size)
        size_t written;    // leading bytes of the buffer the driver may write
        bool tooSmallTrace;
    } cases[] = {
        {.size = 0, .status = STATUS_BUFFER_OVERFLOW, .transferred = 152, .written = 0, .tooSmallTrace = false},
        {.size = 4, .status = STATUS_SUCCESS, .transferred = 4, .written = 4, .tooSmallTrace = false},
        {.size = 2, .status = STATUS_BUFFER_TOO_SMALL, .transferred = kNotWritten, .written = 0, .tooSmallTrace = true},
        {.size = 100,
         .status = STATUS_BUFFER_TOO_SMALL,
         .transferred = kNotWritten,
         .written = 0,
         .tooSmallTrace = true},
        {.size = 151,
         .status = STATUS_BUFFER_TOO_SMALL,
         .transferred = kNotWritten,
         .written = 0,
         .tooSmallTrace = true},
        {.size = 152, .status = STATUS_SUCCESS, .transferred = 152, .written = 152, .tooSmallTrace = false},
        {.size = 400, .status = STATUS_SUCCESS, .transferred = 152, .written = 152, .tooSmallTrace = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("buffer of " + std::to_string(c.size) + " bytes");
        ClearLines();
        // The 64 extra bytes are a guard behind the size the driver is told, and they also give
        // the zero-size case a real address. For a 400-byte buffer the loop below checks bytes 152
        // to 463, which covers both the unused tail of the buffer and the guard.
        std::vector<uint8_t> buffer(c.size + 64, 0xEE);
        sim::SrbRecord &r = dev.SendIntersection(&StreamFormat320x240, 0, buffer.data(), c.size);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.completedByDriver, 1);
        // In the refused cases the driver leaves the field alone, so the buffer size the stream
        // class put there must still be seen: 100 for the 100-byte buffer.
        EXPECT_EQ(r.srb.ActualBytesTransferred, c.transferred == ULONG(kNotWritten) ? c.size : c.transferred);
        for (size_t i = c.written; i < buffer.size(); ++i) {
            // A fatal check, so that one overrun stops at its first byte and does not report every
            // byte after it.
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written";
        }
        if (c.size == 4) {
            ULONG v;
            std::memcpy(&v, buffer.data(), 4);
            EXPECT_EQ(v, 152u);
        }
        EXPECT_EQ(HasLine(Trace(4, "size of data format buffer is too small")), c.tooSmallTrace) << AllLines();
        // The range matches slot 0 in all of these cases, so a buffer that is too small must not
        // be reported as a missing format.
        EXPECT_FALSE(HasLine(Trace(4, "No Format match")));
    }
}

// 61440 is 160 * 128 * 3. Slot 0 is refused here with "format does not match", while a range that
// differs from a slot in its width alone gets the "Width or Height not match" lines, as
// WidthMismatchIsTracedAndNothingMatches shows.
TEST_F(FormatTest, SmallerRecordMatchesTheSecondSlot) {
    sim::IntersectResult r = dev.Intersect(StreamFormat160x128);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    KS_DATAFORMAT_VIDEOINFOHEADER f = r.videoFormat();
    EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biWidth, 160);
    EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biHeight, 128);
    EXPECT_EQ(f.DataFormat.SampleSize, 61440u);
    EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biSizeImage, 61440u);
    EXPECT_EQ(IntersectionLines(), Expect({{3, "VOXA_AdapterFormatFromRange ++"},
                                           {4, "StreamNumber=0"},
                                           {4, " j = 0"},
                                           {4, "format does not match"},
                                           {4, " j = 1"},
                                           {4, "match found"},
                                           {4, "MajorFormat = 0x73646976"},
                                           {4, "SubFormat = 0xe436eb7d"},
                                           {4, "biSizeImage = 61440"},
                                           {3, "VOXA_AdapterFormatFromRange --( 0x0 )"}}))
        << AllLines();
}

// All three proposals end at the one interval the record offers, 666666 units of 100 ns or about
// 15 pictures a second. The bit rate tells which bound was applied: a shorter interval takes the
// record's maximum, a longer one its minimum, and an equal one leaves the proposed rate alone.
TEST_F(FormatTest, FrameIntervalIsBroughtIntoTheRecordsBounds) {
    const struct {
        const char *name;
        int64_t proposed;
        // An arbitrary value that equals neither bound, so finding it in the result proves that
        // the rate was carried over and not recomputed.
        DWORD bitRate = 12345; // what the range carries
        DWORD expectedBitRate;
    } cases[] = {
        {.name = "faster than offered", .proposed = 333333, .expectedBitRate = 3456000}, // MaxBitsPerSecond
        {.name = "slower than offered", .proposed = 1000000, .expectedBitRate = 230400}, // MinBitsPerSecond
        {.name = "exactly offered", .proposed = 666666, .expectedBitRate = 12345},       // the range's own
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KS_DATARANGE_VIDEO range = StreamFormat320x240;
        range.VideoInfoHeader.AvgTimePerFrame = c.proposed;
        range.VideoInfoHeader.dwBitRate = c.bitRate;
        sim::IntersectResult r = dev.Intersect(range);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        KS_DATAFORMAT_VIDEOINFOHEADER f = r.videoFormat();
        EXPECT_EQ(f.VideoInfoHeader.AvgTimePerFrame, 666666);
        EXPECT_EQ(f.VideoInfoHeader.dwBitRate, c.expectedBitRate);
    }
}

TEST_F(FormatTest, WidthMismatchIsTracedAndNothingMatches) {
    KS_DATARANGE_VIDEO range = StreamFormat320x240;
    // Width is the one field changed. The image size still agrees with slot 0, so the search gets
    // as far as comparing dimensions there and prints both pairs; slot 1 is refused earlier, with
    // the general message.
    range.VideoInfoHeader.bmiHeader.biWidth = 321;
    sim::IntersectResult r = dev.Intersect(range);
    // The sizing request already fails, so there is no size to allocate and no second request
    // follows.
    EXPECT_EQ(r.sizeStatus, STATUS_NOT_FOUND);
    EXPECT_FALSE(r.secondCall);
    EXPECT_EQ(IntersectionLines(), Expect({{3, "VOXA_AdapterFormatFromRange ++"},
                                           {4, "StreamNumber=0"},
                                           {4, " j = 0"},
                                           {4, "Width or Height not match"},
                                           {4, "Width: toverify(321),available(320)"},
                                           {4, "Height: toverify(240),available(240)"},
                                           {4, " j = 1"},
                                           {4, "format does not match"},
                                           {4, "No Format match"},
                                           {3, "VOXA_AdapterFormatFromRange --( 0xc0000225 )"}}))
        << AllLines();
}

// The bitmap header size decides the format size; one that does not fit the range, or that
// stops short of biSizeImage (which the driver computes and stores), ends the search.
TEST_F(FormatTest, BitmapHeaderSizeGuard) {
    // The format size is 112 + biSize, which gives 136 for 24 and 152 for 40. In the bitmap header
    // biSizeImage occupies bytes 20 to 23, so 24 is the smallest header that holds it. In 32 bits
    // 112 + 0xFFFFFFF0 would come to 96, a plausible small size, which is why the wrap needs a
    // case of its own.
    const struct {
        DWORD biSize;
        NTSTATUS status;
        ULONG formatSize;
    } cases[] = {
        {0, STATUS_INVALID_PARAMETER, 0},
        {23, STATUS_INVALID_PARAMETER, 0},
        {24, STATUS_SUCCESS, 136},
        {40, STATUS_SUCCESS, 152},
        {41, STATUS_INVALID_PARAMETER, 0},
        {44, STATUS_INVALID_PARAMETER, 0},
        {0xFFFFFFF0u, STATUS_INVALID_PARAMETER, 0}, // header size wraps
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("biSize " + std::to_string(c.biSize));
        ClearLines();
        KS_DATARANGE_VIDEO range = StreamFormat320x240;
        range.VideoInfoHeader.bmiHeader.biSize = c.biSize;
        sim::IntersectResult r = dev.Intersect(range);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(r.sizeStatus, c.status);
            EXPECT_FALSE(r.secondCall);
            // The trace ends at slot 0, with neither " j = 1" nor "No Format match": a bad header
            // size is an invalid request, not a range that some later slot could still satisfy.
            EXPECT_EQ(IntersectionLines(), Expect({{3, "VOXA_AdapterFormatFromRange ++"},
                                                   {4, "StreamNumber=0"},
                                                   {4, " j = 0"},
                                                   {2, "Size does not match"},
                                                   {3, "VOXA_AdapterFormatFromRange --( 0xc000000d )"}}))
                << AllLines();
            continue;
        }
        EXPECT_EQ(r.sizeNeeded, c.formatSize);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytesTransferred, c.formatSize);
        ASSERT_EQ(r.format.size(), c.formatSize); // guard bytes past it are checked by the stream class
        KS_DATAFORMAT_VIDEOINFOHEADER f = r.videoFormat();
        // With biSize 24 the format ends right after biSizeImage, at byte 136, so the fields
        // compared here are present in both accepted sizes. Fields behind it would not be.
        EXPECT_EQ(f.DataFormat.FormatSize, c.formatSize);
        EXPECT_EQ(f.DataFormat.SampleSize, 230400u);
        EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biSizeImage, 230400u);
    }
}

TEST_F(FormatTest, OnlyStreamZeroIsIntersected) {
    sim::IntersectResult r = dev.Intersect(StreamFormat320x240, 1);
    EXPECT_EQ(r.sizeStatus, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(r.secondCall);
    // The "StreamNumber=" line is absent because the stream number is refused before the search
    // begins.
    EXPECT_EQ(IntersectionLines(),
              Expect({{3, "VOXA_AdapterFormatFromRange ++"}, {3, "VOXA_AdapterFormatFromRange --( 0xc000000d )"}}))
        << AllLines();
}

// A range that declares only a KSDATARANGE is read no further than that (the simulated
// stream class hands it over in a buffer of exactly 64 bytes).
TEST_F(FormatTest, ShortRangeIsNotReadPastItsSize) {
    KS_DATARANGE_VIDEO range = StreamFormat320x240;
    // The rest of the range still equals slot 0, so the declared size is the one thing that can
    // cause the refusal. Both slots are tried, and each is turned down at the first check.
    range.DataRange.FormatSize = sizeof(KSDATARANGE);
    sim::IntersectResult r = dev.Intersect(range);
    EXPECT_EQ(r.sizeStatus, STATUS_NOT_FOUND);
    EXPECT_EQ(IntersectionLines(), Expect({{3, "VOXA_AdapterFormatFromRange ++"},
                                           {4, "StreamNumber=0"},
                                           {4, " j = 0"},
                                           {4, "GUID and FormatSize not match"},
                                           {4, " j = 1"},
                                           {4, "GUID and FormatSize not match"},
                                           {4, "No Format match"},
                                           {3, "VOXA_AdapterFormatFromRange --( 0xc0000225 )"}}))
        << AllLines();
}

// ---------------- verification ----------------

TEST_F(FormatTest, VerificationAcceptsAndRejects) {
    // Each row starts from a valid 320x240 format and spoils at most one property, so the result
    // and the trace can be put down to that property. Rows name the lines they expect in `after`;
    // a row without any must produce no warning or error at all.
    const struct {
        const char *name;
        std::function<void(KS_DATAFORMAT_VIDEOINFOHEADER &)> change;
        ULONG stream = 0;
        ULONG result;
        std::vector<std::pair<int, std::string>> after = {}; // lines after the four detail lines
    } cases[] = {
        {.name = "published 320x240", .change = [](auto &) {}, .result = 1},
        {.name = "larger sample size", .change = [](auto &f) { f.DataFormat.SampleSize = 300000; }, .result = 1},
        {.name = "sample size one short",
         .change = [](auto &f) { f.DataFormat.SampleSize = 230399; },
         .result = 0,
         .after = {{2, "Format mismatch Width=320 Height=240  image size=230400"},
                   {4, "VerifiedInfo: Width=320 Height=240 biBitCount=24, SizeImage=230400"}}},
        {.name = "image size one more",
         .change =
             [](auto &f) {
                 // Both sizes are raised together so that the sample still holds the image.
                 // Raising biSizeImage alone would also break the sample-size rule and hide which
                 // check refused the format.
                 f.VideoInfoHeader.bmiHeader.biSizeImage = 230401;
                 f.DataFormat.SampleSize = 230401;
             },
         .result = 0,
         .after = {{2, "Format mismatch Width=320 Height=240  image size=230401"},
                   {4, "VerifiedInfo: Width=320 Height=240 biBitCount=24, SizeImage=230401"}}},
        {.name = "FormatSize 151",
         .change = [](auto &f) { f.DataFormat.FormatSize = 151; },
         .result = 0,
         .after = {{1, "FormatSize tool small"}}},
        {.name = "biSize 41",
         .change = [](auto &f) { f.VideoInfoHeader.bmiHeader.biSize = 41; },
         .result = 0,
         .after = {{1, "FormatSize Incorrect"}}},
        {.name = "size of no record",
         .change =
             [](auto &f) {
                 // The image size keeps its 320x240 value. As no record has these dimensions there
                 // is nothing to disagree with, so a detail line is expected and no "Format
                 // mismatch" warning.
                 f.VideoInfoHeader.bmiHeader.biWidth = 200;
                 f.VideoInfoHeader.bmiHeader.biHeight = 100;
             },
         .result = 0,
         .after = {{4, "VerifiedInfo: Width=200 Height=100 biBitCount=24, SizeImage=230400"}}},
        {.name = "other subtype", .change = [](auto &f) { f.DataFormat.SubFormat.Data1 ^= 1; }, .result = 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        KS_DATAFORMAT_VIDEOINFOHEADER f = FormatFrom(StreamFormat320x240);
        c.change(f);
        // The verifier is called directly, without a request around it, so the trace holds this
        // routine's work and its return value can be checked as it is.
        EXPECT_EQ(VOXA_AdapterVerifyFormat(&f, c.stream), c.result);
        std::vector<std::string> lines = VerifyLines();
        // The expected head is built from the format after the change, because some rows alter
        // what it prints: FormatSize becomes 151 in one, and the first subtype field goes from
        // e436eb7d to e436eb7c in another.
        std::vector<std::string> head = Expect({{3, "VOXA_AdapterVerifyFormat ++ "},
                                                {4, "StreamNumber=0"},
                                                {4, "FormatSize=" + std::to_string(f.DataFormat.FormatSize)},
                                                {4, "MajorFormat=0x73646976"},
                                                {4, "SubFormat=0x" + [&] {
                                                     std::ostringstream s;
                                                     s << std::hex << f.DataFormat.SubFormat.Data1;
                                                     return s.str();
                                                 }()}});
        // Must be fatal: the next line takes five entries from the front, which a shorter list
        // does not have. The one line more is the exit line, checked through back().
        ASSERT_GE(lines.size(), head.size() + 1) << Show(lines);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), head) << Show(lines);
        EXPECT_EQ(lines.back(), Trace(3, "VOXA_AdapterVerifyFormat -- Match( " + std::to_string(c.result) + " )"));
        for (const auto &l : c.after) EXPECT_TRUE(HasLine(Trace(l.first, l.second))) << l.second << "\n" << Show(lines);
        // Warnings and errors are only the ones named.
        size_t named = 0;
        // Levels 1 and 2 are the error and the warning; the comparison adds 1 for either. The
        // count must equal that of the marked lines below, so an extra warning fails the row even
        // when every named line was found.
        for (const auto &l : c.after) named += l.first <= 2;
        size_t marked = 0;
        for (const std::string &l : lines)
            marked += l.find("!WARNING!") != std::string::npos || l.find("!!ERROR!!") != std::string::npos;
        EXPECT_EQ(marked, named) << Show(lines);
    }
}

// The stream delivers 24-bit uncompressed RGB in one plane: a range or format asking for
// any other layout gets no match, however consistent its sizes are.
TEST_F(FormatTest, OnlyTheDeliveredPixelLayoutMatches) {
    // The layout rule is tested on both paths, first by intersecting a range and then by verifying
    // a format with the same bitmap header. Two of the refused layouts, MJPG and two planes, keep
    // the image size of 230400, so a check of sizes alone would let them through.
    const uint32_t kMjpg = 0x47504A4D;
    const struct {
        const char *name;
        uint16_t planes, bitCount;
        uint32_t compression;
        uint32_t imageSize; // what that layout would need at 320x240
        bool match;
    } cases[] = {
        {.name = "RGB24", .planes = 1, .bitCount = 24, .compression = KS_BI_RGB, .imageSize = 230400, .match = true},
        {.name = "32 bits", .planes = 1, .bitCount = 32, .compression = KS_BI_RGB, .imageSize = 307200, .match = false},
        {.name = "0 bits", .planes = 1, .bitCount = 0, .compression = KS_BI_RGB, .imageSize = 0, .match = false},
        {.name = "16 bits", .planes = 1, .bitCount = 16, .compression = KS_BI_RGB, .imageSize = 153600, .match = false},
        {.name = "MJPG", .planes = 1, .bitCount = 24, .compression = kMjpg, .imageSize = 230400, .match = false},
        {.name = "two planes",
         .planes = 2,
         .bitCount = 24,
         .compression = KS_BI_RGB,
         .imageSize = 230400,
         .match = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KS_DATARANGE_VIDEO range = StreamFormat320x240;
        // A reference into `range`, so the edits below change what is intersected; the same header
        // is copied into the format for the verification further down.
        KS_BITMAPINFOHEADER &rb = range.VideoInfoHeader.bmiHeader;
        rb.biPlanes = c.planes;
        rb.biBitCount = c.bitCount;
        rb.biCompression = c.compression;
        ClearLines();
        const sim::IntersectResult r = dev.Intersect(range);
        EXPECT_EQ(r.sizeStatus, c.match ? STATUS_BUFFER_OVERFLOW : STATUS_NOT_FOUND);
        EXPECT_EQ(r.status, c.match ? STATUS_SUCCESS : STATUS_NOT_FOUND);
        if (!c.match) {
            // Slot 0 passes every rule of the published search and is refused by the layout
            // rule alone: one detail line of its own (its wording is ours), no refusal of the
            // published search, then slot 1.
            const std::vector<std::string> lines = Lines();
            const auto slot0 = std::find(lines.begin(), lines.end(), Trace(4, " j = 0"));
            const auto slot1 = std::find(lines.begin(), lines.end(), Trace(4, " j = 1"));
            ASSERT_TRUE(slot0 != lines.end() && slot1 != lines.end()) << AllLines();
            // A distance of 2 means exactly one line between the two slot lines. The assertion
            // also covers the reads of slot0[1] that follow.
            ASSERT_EQ(slot1 - slot0, 2) << AllLines();
            EXPECT_EQ(slot0[1].rfind("VOXA(IRQL 00):     ", 0), 0u) << "a detail line: " << slot0[1];
            for (const char *published : {"GUID and FormatSize not match", "format does not match",
                                          "Width or Height not match", "Size does not match"})
                EXPECT_EQ(slot0[1].find(published), std::string::npos) << slot0[1];
        }

        KS_DATAFORMAT_VIDEOINFOHEADER f = FormatFrom(StreamFormat320x240);
        f.VideoInfoHeader.bmiHeader = rb;
        // Image and sample size are set to what the layout itself needs, 307200 for 32 bits for
        // example, so that the sample is never too small for the image and cannot be the reason
        // for a refusal.
        f.VideoInfoHeader.bmiHeader.biSizeImage = f.DataFormat.SampleSize = c.imageSize;
        ClearLines();
        EXPECT_EQ(VOXA_AdapterVerifyFormat(&f, 0), c.match ? 1u : 0u);
        // Where the size still agrees with the record, the layout is what is named.
        if (!c.match && c.imageSize == 230400) {
            const std::vector<std::string> lines = Lines();
            const auto mismatch = std::find(lines.begin(), lines.end(),
                                            Trace(2, "Format mismatch Width=320 Height=240  image size=230400"));
            // Both conditions are needed before mismatch[1] is read: the general warning must
            // exist, and a line must follow it.
            ASSERT_TRUE(mismatch != lines.end() && mismatch + 1 != lines.end()) << AllLines();
            EXPECT_EQ(mismatch[1].rfind("VOXA(IRQL 00): !WARNING! ", 0), 0u) << "a warning of its own: " << mismatch[1];
        }
    }
}

// Every size a camera announces and the driver publishes can be intersected and opened; the
// ones it cannot deliver are not published at all.
TEST_F(FormatTest, EveryPublishedSizeIntersectsAndOpens) {
    const struct {
        uint16_t width, height;
        bool published;
        uint32_t imageSize;
    } cases[] = {
        {.width = 320, .height = 240, .published = true, .imageSize = 230400},
        {.width = 322, .height = 240, .published = true, .imageSize = 232320}, // 966-byte rows padded to 968
        {.width = 4096, .height = 240, .published = true, .imageSize = 2949120},
        {.width = 65532, .height = 21847, .published = false, .imageSize = 0}, // its byte count would wrap to 65516
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Bringing up a camera rewrites the global format tables, so every case starts from the
        // tables as loaded and not from what the previous camera left in them.
        voxatest::TablesAtLoad().Restore();
        sim::CameraDescription d;
        d.sizes = {{c.width, c.height}};
        sim::VirtualCamera camera(d);
        // The device holds a pointer to the camera. Declaring it second makes it go first at the
        // end of the iteration, while the camera still exists.
        sim::Device device(&camera);
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        const sim::StreamInfoView view = device.GetStreamInfo();
        // The undeliverable size leaves the list empty, yet the bring-up above still succeeds: a
        // size the driver cannot use is dropped and does not fail the device. Being fatal, the
        // check also protects formats[0] below.
        ASSERT_EQ(view.formats.size(), c.published ? 1u : 0u);
        if (!c.published) continue;
        const KS_DATARANGE_VIDEO &range = view.formats[0];
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biSizeImage, c.imageSize);
        EXPECT_EQ(static_cast<uint32_t>(range.ConfigCaps.MinBitsPerSecond), c.imageSize);
        const sim::IntersectResult r = device.Intersect(range);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.videoFormat().VideoInfoHeader.bmiHeader.biSizeImage, c.imageSize);
        EXPECT_EQ(device.OpenStream(r.videoFormat()), STATUS_SUCCESS);
        EXPECT_EQ(device.CloseStream(), STATUS_SUCCESS);
    }
}

TEST_F(FormatTest, VerificationRefusesNullFormatAndOtherStreams) {
    EXPECT_EQ(VOXA_AdapterVerifyFormat(nullptr, 0), 0u);
    // With no format to read, the trace goes from the warning straight to the exit line; none of
    // the detail lines that print fields may appear. The same holds for the wrong stream number
    // below.
    EXPECT_EQ(VerifyLines(), Expect({{3, "VOXA_AdapterVerifyFormat ++ "},
                                     {2, "PKS_DATAFORMAT_VIDEOINFOHEADER is NULL"},
                                     {3, "VOXA_AdapterVerifyFormat -- Match( 0 )"}}));
    ClearLines();
    KS_DATAFORMAT_VIDEOINFOHEADER f = FormatFrom(StreamFormat320x240);
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f, 1), 0u);
    EXPECT_EQ(VerifyLines(), Expect({{3, "VOXA_AdapterVerifyFormat ++ "},
                                     {2, "StreamNumber(1) >= MAX_STREAM_NUM(1)"},
                                     {3, "VOXA_AdapterVerifyFormat -- Match( 0 )"}}));
}

// A format that declares only its KSDATAFORMAT is handed over in exactly 64 bytes; the
// verification stops at its size (a sanitizer build sees any read past it).
TEST_F(FormatTest, ShortFormatIsNotReadPastItsSize) {
    KS_DATAFORMAT_VIDEOINFOHEADER whole = FormatFrom(StreamFormat320x240);
    whole.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
    std::vector<uint8_t> bytes(sizeof(KSDATAFORMAT));
    // The copy has to come after FormatSize is lowered, since that field is among the 64 bytes
    // copied. The vector is exactly that long, so the next byte lies outside its allocation.
    std::memcpy(bytes.data(), &whole, bytes.size());
    EXPECT_EQ(VOXA_AdapterVerifyFormat(reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(bytes.data()), 0), 0u);
    EXPECT_TRUE(HasLine(Trace(1, "FormatSize tool small"))) << AllLines();
}

// Verification follows the tables as the camera initialised last left them.
TEST_F(FormatTest, VerificationFollowsTheCurrentTables) {
    // Both formats are taken before the tables are edited. f320 has to keep the old dimensions, or
    // the refusal below would be tested against the new record itself.
    KS_DATAFORMAT_VIDEOINFOHEADER f320 = FormatFrom(StreamFormat320x240);
    KS_DATAFORMAT_VIDEOINFOHEADER f160 = FormatFrom(StreamFormat160x128);

    // A camera that offers 640x480 in place of 320x240.
    KS_BITMAPINFOHEADER &bmi = StreamFormat320x240.VideoInfoHeader.bmiHeader;
    bmi.biWidth = 640;
    bmi.biHeight = 480;
    bmi.biSizeImage = 640 * 480 * 3;
    KS_DATAFORMAT_VIDEOINFOHEADER f640 = FormatFrom(StreamFormat320x240);
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f320, 0), 0u);
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f640, 0), 1u);
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f160, 0), 1u);

    // One frame size in use: the second slot is not offered.
    StreamInfo.NumberOfFormatArrayEntries = 1;
    // The slot still points at the 160x128 record, which was accepted a moment ago; lowering the
    // count is enough to withdraw it from both verification and intersection.
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f160, 0), 0u);
    EXPECT_EQ(dev.Intersect(StreamFormat160x128).sizeStatus, STATUS_NOT_FOUND);
}

// A format count beyond the backed slots (a broken table) never reaches an empty slot.
TEST_F(FormatTest, FormatCountBeyondTheBackedSlotsStopsAtTheFirstEmptySlot) {
    StreamInfo.NumberOfFormatArrayEntries = MAX_STREAM_FORMAT_NUM + 2;
    KS_DATARANGE_VIDEO range = StreamFormat320x240;
    // A width that no record has, so the search cannot end early on a match and has to run to
    // whatever limit stops it.
    range.VideoInfoHeader.bmiHeader.biWidth = 200;
    EXPECT_EQ(dev.Intersect(range).sizeStatus, STATUS_NOT_FOUND);
    // The two backed slots are 0 and 1. The search must stop before it reports slot 2, which shows
    // that the empty pointer is noticed before the slot is used.
    EXPECT_FALSE(HasLine(Trace(4, " j = 2"))) << AllLines();

    KS_DATAFORMAT_VIDEOINFOHEADER f = FormatFrom(StreamFormat320x240);
    f.VideoInfoHeader.bmiHeader.biWidth = 200;
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f, 0), 0u);

    // Every slot backed: the search ends with the table, not with the count.
    for (int i = 2; i < MAX_STREAM_FORMAT_NUM; ++i) StreamFormats[i] = &StreamFormat160x128.DataRange;
    // The checks below look for a slot line that must be there and one that must not, so the lines
    // of the first search have to go. With no empty slot left, the size of the table is the limit:
    // the last index is MAX_STREAM_FORMAT_NUM - 1, although the count claims three more.
    ClearLines();
    EXPECT_EQ(dev.Intersect(range).sizeStatus, STATUS_NOT_FOUND);
    EXPECT_TRUE(HasLine(Trace(4, " j = " + std::to_string(MAX_STREAM_FORMAT_NUM - 1)))) << AllLines();
    EXPECT_FALSE(HasLine(Trace(4, " j = " + std::to_string(MAX_STREAM_FORMAT_NUM)))) << AllLines();
    EXPECT_EQ(VOXA_AdapterVerifyFormat(&f, 0), 0u);
}

// A bottom-up record and a top-down one need the same bytes: the image size is built from
// the height's magnitude.
TEST_F(FormatTest, TopDownHeightGivesTheSameImageSize) {
    // The table is changed before the range is copied from it, so both carry -240 and the heights
    // agree. The range's biSizeImage is then cleared, which means the 230400 in the result can
    // only have been computed: 320 * 3 * 240.
    StreamFormat320x240.VideoInfoHeader.bmiHeader.biHeight = -240;
    KS_DATARANGE_VIDEO range = StreamFormat320x240;
    range.VideoInfoHeader.bmiHeader.biSizeImage = 0;
    const sim::IntersectResult r = dev.Intersect(range);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.videoFormat().VideoInfoHeader.bmiHeader.biSizeImage, 230400u);
    EXPECT_EQ(r.videoFormat().DataFormat.SampleSize, 230400u);
}

// ---------------- the stream's control and data routines ----------------

struct SetFormatProbe {
    // The driver receives a plain function pointer, which has no room for state of its own, so the
    // answer to give and the record of the calls are static. They outlive a test and must be reset
    // before each use.
    static ULONG answer;
    static int calls;
    static PVOID lastCtx;
    static ULONG NTAPI Routine(PVOID ctx, PHW_STREAM_REQUEST_BLOCK) {
        ++calls;
        lastCtx = ctx;
        return answer;
    }
};
ULONG SetFormatProbe::answer = TRUE;
int SetFormatProbe::calls = 0;
PVOID SetFormatProbe::lastCtx = nullptr;

// Starts each test with a stream already open at 320x240, so that 160x128 is a real change and a
// refused request can be recognised by the size staying as it was.
class StreamRoutineTest : public FormatTest {
protected:
    void SetUp() override {
        FormatTest::SetUp();
        f320 = FormatFrom(StreamFormat320x240);
        f160 = FormatFrom(StreamFormat160x128);
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // stream that did not open.
        ASSERT_EQ(dev.OpenStream(f320), STATUS_SUCCESS);
        ctx = dev.ctx<DEV_CTX>();
        SetFormatProbe::calls = 0;
        SetFormatProbe::lastCtx = nullptr;
        // Comes last so that the lines of the open are gone; GetDataFormatIsNotImplemented and
        // DataRequestsAreLeftUntouched compare the whole debugger output.
        ClearLines();
    }
    // Sends a stream control request whose format pointer is null unless one is given, and returns
    // the record of it, from which the tests read the status and who completed the request.
    sim::SrbRecord &Control(SRB_COMMAND command, KS_DATAFORMAT_VIDEOINFOHEADER *format = nullptr) {
        return dev.SendStreamControlSrb(command, [format](HW_STREAM_REQUEST_BLOCK &srb) {
            srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(format);
        });
    }
    KS_DATAFORMAT_VIDEOINFOHEADER f320{}, f160{};
    DEV_CTX *ctx = nullptr;
};

TEST_F(StreamRoutineTest, ProposeDataFormat) {
    sim::SrbRecord &ok = Control(SRB_PROPOSE_DATA_FORMAT, &f160);
    EXPECT_EQ(ok.status(), STATUS_SUCCESS);
    EXPECT_EQ(ok.completedByDriver, 1);

    KS_DATAFORMAT_VIDEOINFOHEADER bad = f160;
    bad.VideoInfoHeader.bmiHeader.biWidth = 161;
    ClearLines();
    sim::SrbRecord &refused = Control(SRB_PROPOSE_DATA_FORMAT, &bad);
    EXPECT_EQ(refused.status(), STATUS_NO_MATCH);
    EXPECT_EQ(refused.completedByDriver, 1);
    EXPECT_TRUE(HasLine(Trace(4, "SRB_PROPOSE_DATA_FORMAT FAILED"))) << AllLines();
    // Checked after both proposals, so it also covers the accepted one: agreeing to 160x128 must
    // leave the open stream at 320x240.
    EXPECT_EQ(ctx->lWidth, 320); // a proposal stores nothing
    EXPECT_EQ(ctx->lHeight, 240);
}

TEST_F(StreamRoutineTest, SetDataFormatFollowsTheClassInterface) {
    const struct {
        const char *name;
        USHORT version;
        ULONG answer;
        int calls;
        NTSTATUS status; // success only once the new size is in force
        LONG width, height;
    } cases[] = {
        {.name = "no interface (Version 0)",
         .version = 0,
         .answer = TRUE,
         .calls = 0,
         .status = STATUS_NOT_SUPPORTED,
         .width = 320,
         .height = 240},
        {.name = "SetVideoFormat refuses",
         .version = 0x200,
         .answer = FALSE,
         .calls = 1,
         .status = STATUS_UNSUCCESSFUL,
         .width = 320,
         .height = 240},
        {.name = "SetVideoFormat accepts",
         .version = 0x200,
         .answer = TRUE,
         .calls = 1,
         .status = STATUS_SUCCESS,
         .width = 160,
         .height = 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one context and the accepting case changes its size, so the size and the
        // whole interface are put back each time and the order of the rows does not matter.
        ctx->lWidth = 320;
        ctx->lHeight = 240;
        ctx->ClassIf = CAM_CLASS_INTERFACE{};
        ctx->ClassIf.Version = c.version;
        // The routine is set even in the Version 0 case. That the probe then counts no call shows
        // that the version decides whether an interface exists, not the pointer.
        ctx->ClassIf.SetVideoFormat = &SetFormatProbe::Routine;
        SetFormatProbe::answer = c.answer;
        SetFormatProbe::calls = 0;
        sim::SrbRecord &r = Control(SRB_SET_DATA_FORMAT, &f160);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.completedByDriver, 1);
        EXPECT_EQ(SetFormatProbe::calls, c.calls);
        if (c.calls) {
            EXPECT_EQ(SetFormatProbe::lastCtx, dev.devCtx());
        }
        // In the refusing case the probe was called but the size must still be 320x240: the new
        // dimensions are stored after the routine has accepted them, not before.
        EXPECT_EQ(ctx->lWidth, c.width);
        EXPECT_EQ(ctx->lHeight, c.height);
    }
}

TEST_F(StreamRoutineTest, SetDataFormatRefusedOrWithoutRoutine) {
    ctx->ClassIf.Version = 0x200;
    ctx->ClassIf.SetVideoFormat = &SetFormatProbe::Routine;
    KS_DATAFORMAT_VIDEOINFOHEADER bad = f160;
    // The interface is complete, so the format alone can stop the request: a sample of 1 byte
    // cannot hold the 61440-byte image. The zero call count shows that verification runs before
    // the class routine.
    bad.DataFormat.SampleSize = 1;
    sim::SrbRecord &r = Control(SRB_SET_DATA_FORMAT, &bad);
    EXPECT_EQ(r.status(), STATUS_NO_MATCH);
    EXPECT_EQ(r.completedByDriver, 1);
    EXPECT_EQ(SetFormatProbe::calls, 0);
    // The leading blank and the newline belong to the driver's own text, so the finished line ends
    // with two newlines.
    EXPECT_TRUE(HasLine(Trace(4, " SRB_SET_DATA_FORMAT FAILED\n"))) << AllLines();

    // An interface that names a version but no routine: the format stays as it was, and
    // the application is told so.
    ctx->ClassIf.SetVideoFormat = nullptr;
    sim::SrbRecord &r2 = Control(SRB_SET_DATA_FORMAT, &f160);
    EXPECT_EQ(r2.status(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ctx->lWidth, 320);
    EXPECT_EQ(ctx->lHeight, 240);
}

TEST_F(StreamRoutineTest, GetDataFormatIsNotImplemented) {
    sim::SrbRecord &r = Control(SRB_GET_DATA_FORMAT);
    EXPECT_EQ(r.status(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(r.completedByDriver, 1);
    EXPECT_EQ(Lines(), Expect({{3, "VOXA_ReceiveStreamCtrlPacket ++"},
                               {4, "SRB_GET_DATA_FORMAT"},
                               {3, "VOXA_ReceiveStreamCtrlPacket --"}}))
        << AllLines();
}

TEST_F(StreamRoutineTest, OtherControlRequestsAreHandedBack) {
    const SRB_COMMAND others[] = {SRB_SET_STREAM_STATE,    SRB_GET_STREAM_STATE,  SRB_GET_STREAM_PROPERTY,
                                  SRB_SET_STREAM_PROPERTY, SRB_OPEN_MASTER_CLOCK, SRB_PROPOSE_STREAM_RATE};
    // None of these may be marked as completed by the driver. The completion flag comes back FALSE
    // and the class extension finishes the request, once; finishing it on both sides would
    // complete it twice.
    for (SRB_COMMAND command : others) {
        SCOPED_TRACE(VOXA_SrbCommandName(command));
        sim::SrbRecord &r = Control(command);
        EXPECT_EQ(r.completedByDriver, 0);   // left to the class extension
        EXPECT_EQ(r.completedByClassExt, 1); // the simulation's count of a FALSE completion flag
        EXPECT_EQ(r.status(), STATUS_SUCCESS);
    }
}

TEST_F(StreamRoutineTest, DataRequestsAreLeftUntouched) {
    // The routine is called directly with a request made here, so nothing but the driver can touch
    // it. The cast goes by way of void (*)(void), the form that compilers accept between function
    // pointer types without a warning.
    auto routine = reinterpret_cast<PCAM_STREAM_PACKET_ROUTINE>(
        reinterpret_cast<void (*)(void)>(dev.streamObject().ReceiveDataPacket));
    ASSERT_NE(routine, nullptr);
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.Command = SRB_READ_DATA;
    srb.Status = STATUS_PENDING;
    srb.StreamObject = &dev.streamObject();
    srb.NumberOfBytesToTransfer = 230400;
    // A copy of the entire request, compared byte for byte afterwards, so a write to any field is
    // noticed and not just one to Status.
    HW_STREAM_REQUEST_BLOCK before = srb;
    // Neither TRUE nor FALSE, so a write of either value by the routine would show.
    BOOLEAN completed = 0x5A;
    routine(&srb, dev.devCtx(), &completed);
    EXPECT_EQ(std::memcmp(&srb, &before, sizeof srb), 0);
    EXPECT_EQ(completed, 0x5A);
    EXPECT_EQ(Lines(), Expect({{3, "VOXA_ReceiveStreamDataPacket ++."}, {3, "VOXA_ReceiveStreamDataPacket --."}}));
}

// ---------------- the whole negotiation on a camera that has been brought up ----------------

TEST_F(FormatTest, StreamClassSeesTwoFormatsIntersectsAndOpens160x128) {
    sim::VirtualCamera camera;
    sim::Device device(&camera);
    ASSERT_EQ(device.BringUp(), STATUS_SUCCESS) << AllLines();

    sim::StreamInfoView view = device.GetStreamInfo();
    EXPECT_EQ(view.header.NumberOfStreams, 1u);
    EXPECT_EQ(view.header.SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
    EXPECT_EQ(view.header.NumDevPropArrayEntries, 2u);
    // Fatal because the two entries are indexed next.
    ASSERT_EQ(view.formats.size(), 2u);
    EXPECT_EQ(view.formats[0].VideoInfoHeader.bmiHeader.biWidth, 320);
    EXPECT_EQ(view.formats[0].VideoInfoHeader.bmiHeader.biHeight, 240);
    EXPECT_EQ(view.formats[1].VideoInfoHeader.bmiHeader.biWidth, 160);
    EXPECT_EQ(view.formats[1].VideoInfoHeader.bmiHeader.biHeight, 128);

    // The range comes from the stream information the device returned and not from the global
    // table, so the test follows the path of a real client: what was published is intersected, and
    // the result is what gets opened.
    sim::IntersectResult r = device.Intersect(view.formats[1]);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.bytesTransferred, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));

    ASSERT_EQ(device.OpenStream(r.videoFormat()), STATUS_SUCCESS) << AllLines();
    const DEV_CTX *c = device.ctx<DEV_CTX>();
    EXPECT_EQ(c->lWidth, 160);
    EXPECT_EQ(c->lHeight, 128);
    EXPECT_EQ(c->bStreamOpened, 1);
    EXPECT_TRUE(device.streamOpen());
}

TEST_F(FormatTest, RejectedOpenIsCompletedByTheDriverAndLeavesTheContext) {
    KS_DATAFORMAT_VIDEOINFOHEADER f = FormatFrom(StreamFormat160x128);
    // A valid format but for its height, one line above the 128 of the record, so the open must
    // fail at verification.
    f.VideoInfoHeader.bmiHeader.biHeight = 129;
    sim::SrbRecord &r = dev.SendOpenStream(&f, 0);
    EXPECT_EQ(r.status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.completedByDriver, 1);
    const DEV_CTX *c = dev.ctx<DEV_CTX>();
    // The device is fresh, so zeros are the untouched state: a refused open must not leave its
    // dimensions or the open flag behind.
    EXPECT_EQ(c->bStreamOpened, 0);
    EXPECT_EQ(c->lWidth, 0);
    EXPECT_EQ(c->lHeight, 0);
    EXPECT_FALSE(dev.streamOpen());
}

} // namespace
