// What no encoder writes is refused like the damage it is: one case per rule, each with the
// reason the decoder gives and what libjpeg-turbo makes of the same bytes; and the oddities
// real cameras send, which stay whole.
#include <gtest/gtest.h>

#include <functional>

#include "jpeg/jpeg.h"
#include "jpeg/jpegint.h"
#include "header_agrees.h"
#include "decoder_fixture.h"
#include "jpeg_util.h"
#include "sim/kernel.h"
#include <turbojpeg.h>

namespace {

using Bytes = std::vector<uint8_t>;

// libjpeg-turbo on the same bytes: stops with an error, decodes with a warning, or decodes.
enum Turbo { T_FATAL, T_WARNS, T_DECODES };

// The verdict starts as fatal and is only raised, so a header the library fails on, for whatever
// cause, and a decode error that is not a warning both end there. tjDecompress2 returns non-zero
// for warnings too, which is why the error code has to be asked before the two can be told apart.
// The pitch of 0 means rows packed without padding, which is what the w * h * 3 buffer holds.
Turbo TurboVerdict(const Bytes &jpeg) {
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, sub, cs;
    Turbo v = T_FATAL;
    if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
        std::vector<uint8_t> px((size_t)w * h * 3);
        if (tjDecompress2(t, jpeg.data(), jpeg.size(), px.data(), w, 0, h, TJPF_RGB, 0) == 0)
            v = T_DECODES;
        else if (tjGetErrorCode(t) == TJERR_WARNING)
            v = T_WARNS;
    }
    tjDestroy(t);
    return v;
}

// Overwrites bytes in place and keeps the length, so offsets found in the original still hold in
// the result. The picture is taken by value, which lets one base serve many cases. The range from
// at must lie within the picture, since std::copy does not extend the vector.
Bytes Patch(Bytes j, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), j.begin() + (long)at);
    return j;
}

// Puts the bytes in front of what stood at the offset. Given a marker's offset, the new segment
// lands just before that marker; offsets at or past it, taken from the original, are then too
// small by the inserted size.
Bytes Insert(Bytes j, size_t at, const Bytes &bytes) {
    j.insert(j.begin() + (long)at, bytes.begin(), bytes.end());
    return j;
}

// A segment made one byte longer (a zero byte at its end): what its kind cannot hold.
Bytes Lengthened(const Bytes &j, size_t seg) {
    // A segment's length counts its own two bytes but not the two of the marker, so the segment
    // ends at seg + 2 + len. That is where the extra byte goes.
    size_t len = ((size_t)j[seg + 2] << 8) | j[seg + 3];
    Bytes k = Insert(j, seg + 2 + len, {0});
    // Both bytes are rewritten so that a carry is kept: a length of 0x00FF becomes 0x01, 0x00.
    // With the length raised to match, the next marker is still found in its place and the only
    // fault is the segment's size.
    k[seg + 2] = (uint8_t)((len + 1) >> 8);
    k[seg + 3] = (uint8_t)(len + 1);
    return k;
}

// A three-component picture with every component's sampling factors set to hv.
Bytes Sampled(Bytes j, uint8_t hv) {
    const size_t sof = jt::FindSegment(j, 0xC0);
    // Ten bytes come before the first component: marker 2, length 2, precision 1, height 2, width
    // 2, count 1. Each component then takes three bytes (identifier, sampling, table), so the
    // sampling bytes are at sof + 11, 14 and 17. With hv 0x22 each component has 4 blocks, 12 in
    // an MCU, where JPEG allows ten in an interleaved scan.
    for (int i = 0; i < 3; i++) j[sof + 11 + 3 * i] = hv;
    return j;
}

// Builds a whole Huffman table segment. The high half of tcth is the class (0 DC, 1 AC), the low
// half the table number. Callers give the counts of code lengths 1, 2 and so on only as far as
// they need, and the rest of the sixteen become zero. Nothing here compares the counts with the
// number of values, so a caller must keep them equal unless the mismatch is what it wants.
Bytes Dht(uint8_t tcth, std::vector<uint8_t> counts, const Bytes &vals) {
    counts.resize(16, 0);
    Bytes j, body = {tcth};
    body.insert(body.end(), counts.begin(), counts.end());
    body.insert(body.end(), vals.begin(), vals.end());
    jt::Segment(j, 0xC4, body);
    return j;
}

// One grey 8x8 block with the given tables (dequantisation 1) and entropy data.
Bytes OneBlock(const Bytes &dcTable, const Bytes &acTable, const std::function<void(jt::BitWriter &)> &data) {
    Bytes j = {0xFF, 0xD8};
    // One byte for precision and table number, here 8-bit values and table 0, then 64 multipliers
    // of 1, so that coefficients pass through dequantisation unchanged.
    Bytes dqt(65, 1);
    dqt[0] = 0;
    jt::Segment(j, 0xDB, dqt);
    // Eight-bit samples, height 8, width 8, one component with identifier 1, sampling 1x1 and
    // quantisation table 0. The scan header below names the same identifier and takes DC and AC
    // table 0, so both tables passed in must be numbered 0.
    jt::Segment(j, 0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    j.insert(j.end(), dcTable.begin(), dcTable.end());
    j.insert(j.end(), acTable.begin(), acTable.end());
    jt::Segment(j, 0xDA, {1, 1, 0x00, 0, 63, 0});
    jt::BitWriter bits;
    data(bits);
    Bytes d = bits.Done();
    j.insert(j.end(), d.begin(), d.end());
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// DC: the size at the code "0", or at the 12-bit code "100000000000" after a size 0 at "0";
// AC: the end of the block at "0", the size at "10" or at that 12-bit code.
Bytes Sizes(int dcSize, bool dcLongCode, int acSize, bool acLongCode) {
    // Codes are handed out in order of length, each continuing from the last. After "0" the next
    // free code is "1", and lengthened to 12 bits it is 100000000000, or 0x800. The long form
    // needs the one-bit symbol in front to get that code.
    Bytes dc = dcLongCode ? Dht(0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, (uint8_t)dcSize})
                          : Dht(0x00, {1}, {(uint8_t)dcSize});
    // The size stands alone in the low half of the symbol, so the run of zeros is 0 and the
    // coefficient is the first one after DC. Sizes up to 15 fit there; 16 would spill into the
    // run.
    Bytes ac = acLongCode ? Dht(0x10, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x00, (uint8_t)acSize})
                          : Dht(0x10, {1, 1}, {0x00, (uint8_t)acSize});
    return OneBlock(dc, ac, [&](jt::BitWriter &b) {
        if (dcLongCode)
            b.Put(0x800, 12);
        else
            b.Put(0, 1);
        // A set top bit marks a positive value, so size 11 writes 1024 and size 12 writes 2048.
        // The size must be at least 1, or the shift count would be negative.
        b.Put(1u << (dcSize - 1), dcSize); // a positive value of its size
        if (acLongCode)
            b.Put(0x800, 12);
        else
            b.Put(2, 2);
        b.Put(1u << (acSize - 1), acSize);
        b.Put(0, 1); // end of block
    });
}

class JpegStrict : public DecoderTest {};

// One damaged or odd picture with two separate expectations: the outcome and reason from this
// decoder, and the verdict of libjpeg-turbo. The rule text labels the failure messages. The cases
// name their fields in initializers, which must follow the order of declaration here.
struct Case {
    const char *rule;
    Bytes jpeg;
    vj::Outcome outcome;
    vj::Reason why;
    Turbo turbo;
};

// Puts each picture through the decoder's inner entry, the exported one, libjpeg-turbo and the
// header comparison, and expects them to tell one story. All cases in a list share w and h, from
// which the output buffer is sized. A wrong result is noted and the loop goes on, but an empty
// picture, the sign of a case that was not built, ends it.
void Check(const std::vector<Case> &cases, int w, int h) {
    for (const Case &c : cases) {
        ASSERT_FALSE(c.jpeg.empty()) << c.rule;
        std::vector<uint8_t> dib(jt::Stride(w) * h);
        vj::Result r = vj::Convert(c.jpeg.data(), (uint32_t)c.jpeg.size(), dib.data(), (uint32_t)dib.size(), w, h);
        EXPECT_EQ(r.outcome, c.outcome) << c.rule;
        EXPECT_EQ(r.why, c.why) << c.rule << ": " << vj::ReasonText(r.why);
        EXPECT_EQ(TurboVerdict(c.jpeg), c.turbo) << c.rule << ": libjpeg-turbo";
        const char *text = nullptr;
        VoxaJpegConvert((PUCHAR)c.jpeg.data(), (ULONG)c.jpeg.size(), dib.data(), (ULONG)dib.size(), w, h, &text);
        // The exported call must give the same reason text as the inner result, and no text at all
        // for a whole picture.
        EXPECT_STREQ(text, c.outcome == vj::RES_OK ? nullptr : vj::ReasonText(c.why)) << c.rule;
        EXPECT_TRUE(jt::HeaderAgrees(c.jpeg, w, h, r)) << c.rule;
    }
}

TEST_F(JpegStrict, HeadersNoEncoderWrites) {
    const Bytes base = jt::Encode(jt::Scene(64, 48), jt::S422, 75);
    const size_t sof = jt::FindSegment(base, 0xC0), sos = jt::FindSegment(base, 0xDA),
                 dqt = jt::FindSegment(base, 0xDB);
    // A picture's own start marker is at offset 0, so no segment searched for can be there, and a
    // zero means the search failed. Without this check the patches below would hit unrelated
    // bytes.
    ASSERT_TRUE(sof && sos && dqt);
    // The terms are marker, component count, three selectors of two bytes and length, 11 bytes in
    // all. Se follows at fields + 1 and the byte holding Ah and Al at fields + 2, which is why the
    // cases patch three bytes from here.
    const size_t fields = sos + 2 + 1 + 2 * 3 + 2; // Ss of the 3-component scan
    const Bytes v444 = jt::Encode(jt::Scene(64, 48), jt::S444, 75);
    const Bytes prog = jt::Encode(jt::Scene(64, 48), jt::S420, 75, true);
    // the first AC scan of the progressive picture (the scans after the first DC scan)
    size_t acScan = 0;
    // The byte at i + 4 is the scan's component count n, and Ss comes after n selectors of two
    // bytes, at i + 5 + 2n. A non-zero Ss marks an AC scan. Searching through entropy data is
    // sound because an 0xFF there is followed by a zero or a restart marker, never by 0xDA.
    for (size_t i = jt::FindSegment(prog, 0xDA) + 2; i + 8 < prog.size(); i++)
        if (prog[i] == 0xFF && prog[i + 1] == 0xDA && prog[i + 5 + 2 * prog[i + 4]] != 0) {
            acScan = i;
            break;
        }
    ASSERT_GT(acScan, 0u);
    // One past Ss is Se, and acSe + 1 is the Ah and Al byte. Writing 0x10 there claims Ah 1, a
    // refinement, although no earlier scan has sent any AC bits.
    const size_t acSe = acScan + 5 + 2 * prog[acScan + 4] + 1;
    // the progressive picture without its first scan (DC of every component)
    Bytes noDc = prog;
    const size_t dcScan = jt::FindSegment(prog, 0xDA);
    size_t next = dcScan + 2;
    // The scan's data runs to the next real marker: an 0xFF followed by neither a stuffed zero nor
    // a restart marker. The mask 0xF8 folds 0xD0 to 0xD7 into one value. Stopping at either would
    // leave part of the DC data behind.
    while (next + 1 < prog.size() && !(prog[next] == 0xFF && prog[next + 1] != 0 && (prog[next + 1] & 0xF8) != 0xD0))
        next++;
    noDc.erase(noDc.begin() + (long)dcScan, noDc.begin() + (long)next);
    // SOF and SOS naming the second component by the first one's identifier
    Bytes sameId = Patch(base, sof + 10 + 3, {base[sof + 10]});
    // The scan has to be changed along with the frame. Otherwise its second selector would name an
    // identifier the frame no longer has, and the picture would break a second rule.
    sameId[sos + 5 + 2] = base[sof + 10];
    // A single bit gives only two codes, so three codes of length 1 cannot exist. Two of them do
    // fit, as "0" and "1", but "1" is all ones, which JPEG reserves. Both tables carry number 0
    // and go in just before the scan, so they replace the ones it selects; the same overflow in AC
    // table 3, which no scan selects, is among the cases that decode.
    const Bytes overflowDc = Dht(0x00, {3}, {0, 1, 2}), allOnesAc = Dht(0x10, {2}, {0x00, 0x01});
    // Copies everything from the scan header up to the closing EOI and puts it in again before
    // that EOI, so the one scan, which already covered every component, comes twice.
    const Bytes full = Insert(base, base.size() - 2, Bytes(base.begin() + (long)sos, base.end() - 2));

    // The offsets used below: sos + 5 is the first selector's component, sos + 6 its tables with
    // DC in the high half, and sos + 7 the second selector's component, so 0x20 asks for DC table
    // 2 and 0x04 for AC table 4. In the frame header sof + 12 is the first component's
    // quantisation table. The copied frame header is 19 bytes: marker 2, length 2, six fixed bytes
    // and three for each of three components. A length of 2 is an empty segment.
    std::vector<Case> cases = {
        {.rule = "sequential scan, Se 62",
         .jpeg = Patch(base, fields, {0, 62, 0x00}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_SCAN_FIELDS,
         .turbo = T_WARNS},
        {.rule = "sequential scan, Ss 1",
         .jpeg = Patch(base, fields, {1, 63, 0x00}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_SCAN_FIELDS,
         .turbo = T_WARNS},
        {.rule = "sequential scan, Ah 1",
         .jpeg = Patch(base, fields, {0, 63, 0x10}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_SCAN_FIELDS,
         .turbo = T_WARNS},
        {.rule = "sequential scan, Al 1",
         .jpeg = Patch(base, fields, {0, 63, 0x01}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_SCAN_FIELDS,
         .turbo = T_WARNS},
        {.rule = "progressive AC scan, Se 64",
         .jpeg = Patch(prog, acSe, {64}),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_SCAN_FIELDS,
         .turbo = T_FATAL},
        {.rule = "progressive AC scans without a DC scan",
         .jpeg = noDc,
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_PROGRESSION,
         .turbo = T_WARNS},
        {.rule = "progressive refinement of bits never sent",
         .jpeg = Patch(prog, acSe + 1, {0x10}),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_PROGRESSION,
         .turbo = T_WARNS},
        {.rule = "scan selects DC table 2, not defined",
         .jpeg = Patch(base, sos + 6, {0x20}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_TABLE_SELECTOR,
         .turbo = T_FATAL},
        {.rule = "scan selects AC table 4",
         .jpeg = Patch(base, sos + 6, {0x04}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_TABLE_SELECTOR,
         .turbo = T_FATAL},
        {.rule = "progressive scans on tables never defined",
         .jpeg = jt::StripDht(prog),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_TABLE_SELECTOR,
         .turbo = T_FATAL},
        {.rule = "frame selects quantisation table 4",
         .jpeg = Patch(base, sof + 12, {4}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_TABLE_SELECTOR,
         .turbo = T_FATAL},
        {.rule = "frame selects quantisation table 3, not defined",
         .jpeg = Patch(base, sof + 12, {3}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_TABLE_SELECTOR,
         .turbo = T_FATAL},
        {.rule = "scan selects component 9",
         .jpeg = Patch(base, sos + 5, {9}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_COMPONENT_SELECTOR,
         .turbo = T_FATAL},
        {.rule = "scan selects a component twice",
         .jpeg = Patch(base, sos + 7, {base[sos + 5]}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_COMPONENT_SELECTOR,
         .turbo = T_FATAL},
        // libjpeg-turbo pairs the n-th use of an identifier with its n-th component
        {.rule = "two components with one identifier",
         .jpeg = sameId,
         .outcome = vj::RES_BAD,
         .why = vj::WHY_COMPONENT_ID,
         .turbo = T_DECODES},
        {.rule = "DC table of three codes of length 1",
         .jpeg = Insert(base, sos, overflowDc),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_HUFF_OVERFLOW,
         .turbo = T_FATAL},
        {.rule = "AC table whose last code is all ones",
         .jpeg = Insert(base, sos, allOnesAc),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_HUFF_OVERFLOW,
         .turbo = T_FATAL},
        {.rule = "4:4:4 frame sampled 2x2 each: 12 blocks per MCU",
         .jpeg = Sampled(v444, 0x22),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_MCU_SIZE,
         .turbo = T_FATAL},
        {.rule = "reserved marker 0x02",
         .jpeg = Insert(base, dqt, {0xFF, 0x02, 0, 2}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_RESERVED_MARKER,
         .turbo = T_FATAL},
        {.rule = "second SOI",
         .jpeg = Insert(base, 2, {0xFF, 0xD8}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_SECOND_SOI,
         .turbo = T_FATAL},
        {.rule = "frame header one byte long",
         .jpeg = Lengthened(base, sof),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "a second frame header before the scan",
         .jpeg = Insert(base, sos, Bytes(base.begin() + (long)sof, base.begin() + (long)sof + 19)),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "scan header one byte long",
         .jpeg = Lengthened(base, sos),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_SCAN,
         .turbo = T_FATAL},
        {.rule = "restart interval segment one byte long",
         .jpeg = Insert(base, dqt, {0xFF, 0xDD, 0, 5, 0, 0, 0}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_SEGMENT,
         .turbo = T_FATAL},
        {.rule = "a second scan after a scan of every component",
         .jpeg = full,
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_EXTRA_SCAN,
         .turbo = T_FATAL},
        // extensions and processes this decoder does not read
        {.rule = "JPG marker",
         .jpeg = Insert(base, dqt, {0xFF, 0xC8, 0, 2}),
         .outcome = vj::RES_UNSUPPORTED,
         .why = vj::WHY_PROCESS,
         .turbo = T_FATAL},
        {.rule = "JPG7 marker (JPEG-LS frame)",
         .jpeg = Insert(base, dqt, {0xFF, 0xF7, 0, 2}),
         .outcome = vj::RES_UNSUPPORTED,
         .why = vj::WHY_PROCESS,
         .turbo = T_FATAL},
        {.rule = "DHP marker",
         .jpeg = Insert(base, dqt, {0xFF, 0xDE, 0, 2}),
         .outcome = vj::RES_UNSUPPORTED,
         .why = vj::WHY_PROCESS,
         .turbo = T_FATAL},
        // kept: what libjpeg-turbo takes, and a habit of early baseline encoders
        {.rule = "sequential scan, all four fields zero",
         .jpeg = Patch(base, fields, {0, 0, 0x00}),
         .outcome = vj::RES_OK,
         .why = vj::WHY_NONE,
         .turbo = T_WARNS},
        {.rule = "an overflowing table no scan uses",
         .jpeg = Insert(base, sos, Dht(0x13, {3}, {1, 2, 3})),
         .outcome = vj::RES_OK,
         .why = vj::WHY_NONE,
         .turbo = T_DECODES},
    };
    Check(cases, 64, 48);
}

// Sizes above what 8-bit samples give are reported when data uses them, whether the code
// sits in the lookahead or is longer; the largest sizes 8-bit data has stay whole.
TEST_F(JpegStrict, CoefficientSizes) {
    // Arguments are DC size, long DC code, AC size, long AC code. The coefficient not under test
    // keeps size 1, so only one size can be at fault. The first case sends "0" and "1" for a DC of
    // 1, then "10" and an 11-bit 1024, then "0" to end the block. The limits lie between the
    // cases: AC 10 and DC 11 pass, AC 11 and DC 12 do not. libjpeg-turbo decodes them all, so here
    // the decoder is the stricter one.
    std::vector<Case> cases = {
        {.rule = "AC size 11, short code",
         .jpeg = Sizes(1, false, 11, false),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_COEF_SIZE,
         .turbo = T_DECODES},
        {.rule = "AC size 11, 12-bit code",
         .jpeg = Sizes(1, false, 11, true),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_COEF_SIZE,
         .turbo = T_DECODES},
        {.rule = "AC size 15, short code",
         .jpeg = Sizes(1, false, 15, false),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_COEF_SIZE,
         .turbo = T_DECODES},
        {.rule = "DC size 12, short code",
         .jpeg = Sizes(12, false, 1, false),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_COEF_SIZE,
         .turbo = T_DECODES},
        {.rule = "DC size 12, 12-bit code",
         .jpeg = Sizes(12, true, 1, false),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_COEF_SIZE,
         .turbo = T_DECODES},
        {.rule = "AC size 10 and DC size 11",
         .jpeg = Sizes(11, false, 10, false),
         .outcome = vj::RES_OK,
         .why = vj::WHY_NONE,
         .turbo = T_DECODES},
        {.rule = "AC size 10 and DC size 11, long codes",
         .jpeg = Sizes(11, true, 10, true),
         .outcome = vj::RES_OK,
         .why = vj::WHY_NONE,
         .turbo = T_DECODES},
    };
    Check(cases, 8, 8);
}

// One grey progressive 8x8 block: DC, then AC coefficient 1 of its first bit, then a
// refinement scan that gives coefficient 2 its first bit through a symbol of `size` bits.
Bytes RefinedBlock(int size) {
    Bytes j = {0xFF, 0xD8};
    Bytes dqt(65, 1);
    dqt[0] = 0;
    jt::Segment(j, 0xDB, dqt);
    // Marker 0xC2 makes the frame progressive; its fields are otherwise those of the sequential
    // one-block picture.
    jt::Segment(j, 0xC2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    Bytes dc = Dht(0x00, {1}, {0}), ac = Dht(0x10, {0, 3}, {0x00, 0x01, 0x02}); // AC "00" EOB, "01", "10"
    j.insert(j.end(), dc.begin(), dc.end());
    j.insert(j.end(), ac.begin(), ac.end());
    // Adds one scan header and its data to the picture. Each scan gets a fresh bit writer, so its
    // codes start on a byte boundary as JPEG requires, and no bits carry over from the scan
    // before.
    auto scan = [&j](const Bytes &header, const std::function<void(jt::BitWriter &)> &data) {
        jt::Segment(j, 0xDA, header);
        jt::BitWriter bits;
        data(bits);
        Bytes d = bits.Done();
        j.insert(j.end(), d.begin(), d.end());
    };
    // Ss and Se 0 make this the DC scan. The single bit is the code for size 0, a difference of
    // zero, so the block's DC is 0. It has to come first: AC scans before their DC scan are
    // refused as a break in the progression.
    scan({1, 1, 0x00, 0, 0, 0x00}, [](jt::BitWriter &b) { b.Put(0, 1); });
    // The band 1 to 63 with Al 1, so the value 1 sent here stands for a coefficient of 2, its
    // lowest bit left for the refinement.
    scan({1, 1, 0x00, 1, 63, 0x01}, [](jt::BitWriter &b) {
        b.Put(1, 2); // size 1, positive, then the end of the band
        b.Put(1, 1);
        b.Put(0, 2);
    });
    // Ah 1 and Al 0 refine the band by its last bit. The AC table gives symbol 1 the code "01" and
    // symbol 2 the code "10", so writing size as two bits gives the code for that size. This works
    // for 1 and 2 only: 0 would be the end of the band, and 3 is no code at all. The run is 0, so
    // the new coefficient takes the first zero place, which is 2, and coefficient 1 on the way
    // takes a correction bit after the sign.
    scan({1, 1, 0x00, 1, 63, 0x10}, [size](jt::BitWriter &b) {
        b.Put((uint32_t)size, 2); // the new coefficient: positive
        b.Put(1, 1);
        b.Put(0, 1); // coefficient 1 passed on the way: no correction
        b.Put(0, 2); // the end of the band
    });
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// A refinement scan's new coefficients are of size 1; any other size is a bad code.
TEST_F(JpegStrict, RefinementCoefficientSizes) {
    // The two pictures differ only in that two-bit code, "01" against "10", so the difference in
    // outcome comes from the size alone.
    std::vector<Case> cases = {
        {.rule = "refinement coefficient of size 1",
         .jpeg = RefinedBlock(1),
         .outcome = vj::RES_OK,
         .why = vj::WHY_NONE,
         .turbo = T_DECODES},
        {.rule = "refinement coefficient of size 2",
         .jpeg = RefinedBlock(2),
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_BAD_CODE,
         .turbo = T_WARNS},
    };
    Check(cases, 8, 8);
}

// A grey picture cut after `tail`: the header reader reaches the data's end inside it.
Bytes EndsIn(const Bytes &tail) {
    // Only the start marker and the tail, with no EOI or padding after it, so a read past the tail
    // is a read past the data.
    Bytes j = {0xFF, 0xD8};
    j.insert(j.end(), tail.begin(), tail.end());
    return j;
}

// The fields of frame, table and scan headers past what each can hold: one case per bound.
TEST_F(JpegStrict, HeaderFieldsOutOfRange) {
    const Bytes base = jt::Encode(jt::Scene(64, 48), jt::S422, 75);
    const size_t sof = jt::FindSegment(base, 0xC0), sos = jt::FindSegment(base, 0xDA),
                 dqt = jt::FindSegment(base, 0xDB);
    ASSERT_TRUE(sof && sos && dqt);
    // The marker's two bytes plus the stored length: 2 + 17 = 19 for three components. The copy
    // goes in straight after the original, before any other segment.
    const size_t sofLen = 2 + (((size_t)base[sof + 2] << 8) | base[sof + 3]);
    const Bytes secondSof =
        Insert(base, sof + sofLen, Bytes(base.begin() + (long)sof, base.begin() + (long)(sof + sofLen)));
    // The stored length 66 covers itself, the table byte and 63 values, and the vector is filled
    // to 68 bytes to match. The segment is therefore well formed, and what is wrong is the table
    // being one value short.
    Bytes dqt63 = {0xFF, 0xDB, 0, 2 + 1 + 63, 0x01};
    dqt63.resize(4 + 1 + 63, 1);
    Bytes dhtTooMany = {0x10};
    // Sixteen counts of 17 make 272, and as many values follow, so counts and data agree.
    // Seventeen codes of length 1 would overflow as well, yet the reason expected is the bad
    // table, so the total has to be judged before the codes are.
    dhtTooMany.resize(17, 17); // 272 codes
    dhtTooMany.resize(17 + 272, 0x01);
    Bytes bigDht;
    jt::Segment(bigDht, 0xC4, dhtTooMany);
    // the progressive picture with its first AC scan moved in front of the DC scan
    const Bytes prog = jt::Encode(jt::Scene(64, 48), jt::S420, 75, true);
    // The list starts at the first SOS, so at[0] is the DC scan and at[1] is whatever follows its
    // data, a table or the next scan.
    std::vector<size_t> at; // the scans' and tables' markers after the frame header
    for (size_t i = jt::FindSegment(prog, 0xDA); i + 1 < prog.size(); i++)
        if (prog[i] == 0xFF && (prog[i + 1] == 0xDA || prog[i + 1] == 0xC4)) at.push_back(i);
    // Tables may stand between the two scans, so the second SOS is searched for, not assumed to be
    // at[1]. If the markers run SOS, DHT, SOS, DHT, second is 2 and the AC part spans at[1] up to
    // at[3]. The assertion makes sure a marker closes that part.
    size_t second = 1; // the second scan's SOS
    while (second < at.size() && prog[at[second] + 1] != 0xDA) second++;
    ASSERT_LT(second + 1, at.size());
    const long dc0 = (long)at[0], ac0 = (long)at[1], ac1 = (long)at[second + 1];
    // The pieces are joined as head, AC part, DC scan, rest. The AC scan's tables move with it and
    // the DC scan's tables stay in the head, so every scan still has its tables and only the order
    // is wrong.
    Bytes acFirst(prog.begin(), prog.begin() + dc0);
    acFirst.insert(acFirst.end(), prog.begin() + ac0, prog.begin() + ac1);
    acFirst.insert(acFirst.end(), prog.begin() + dc0, prog.begin() + ac0);
    acFirst.insert(acFirst.end(), prog.begin() + ac1, prog.end());

    // Sampling bytes hold the horizontal factor in the high half and the vertical in the low, each
    // allowed 1 to 4, so 0x01, 0x51, 0x20 and 0x25 each break one bound. The width is at sof + 7,
    // after the height. At dqt + 4 the high half is the precision and the low half the table
    // number. The Huffman segment of length 12 ends after nine of its sixteen counts; the one of
    // length 21 has all the counts, promising three codes, but room for only two values.
    std::vector<Case> cases = {
        {.rule = "second frame header",
         .jpeg = secondSof,
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "frame header of five bytes at the data's end",
         .jpeg = EndsIn({0xFF, 0xC0, 0, 7, 8, 0, 8, 0, 8}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "frame width 0",
         .jpeg = Patch(base, sof + 7, {0, 0}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "horizontal sampling 0",
         .jpeg = Patch(base, sof + 11, {0x01}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "horizontal sampling 5",
         .jpeg = Patch(base, sof + 11, {0x51}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "vertical sampling 0",
         .jpeg = Patch(base, sof + 11, {0x20}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "vertical sampling 5",
         .jpeg = Patch(base, sof + 11, {0x25}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_FRAME,
         .turbo = T_FATAL},
        {.rule = "quantisation table of precision 2",
         .jpeg = Patch(base, dqt + 4, {0x20}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "quantisation table 4",
         .jpeg = Patch(base, dqt + 4, {0x04}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "quantisation table of 63 values",
         .jpeg = Insert(base, dqt, dqt63),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "Huffman table segment shorter than its counts",
         .jpeg = Insert(base, sos, {0xFF, 0xC4, 0, 12, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "Huffman table of class 2",
         .jpeg = Insert(base, sos, Dht(0x20, {1}, {0})),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "Huffman table 4",
         .jpeg = Insert(base, sos, Dht(0x04, {1}, {0})),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "Huffman table of 272 codes",
         .jpeg = Insert(base, sos, bigDht),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "Huffman table of fewer values than its counts",
         .jpeg =
             Insert(base, sos, {0xFF, 0xC4, 0, 2 + 17 + 2, 0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "DC table with a size of 16",
         .jpeg = Insert(base, sos, Dht(0x00, {1, 1}, {0, 16})),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_TABLE,
         .turbo = T_FATAL},
        {.rule = "marker without its length at the data's end",
         .jpeg = EndsIn({0xFF, 0xC4}),
         .outcome = vj::RES_BAD,
         .why = vj::WHY_BAD_SEGMENT,
         .turbo = T_FATAL},
        {.rule = "progressive AC scan before its DC scan",
         .jpeg = acFirst,
         .outcome = vj::RES_DAMAGED,
         .why = vj::WHY_PROGRESSION,
         .turbo = T_WARNS},
    };
    Check(cases, 64, 48);
}

} // namespace

// Tables 2 and 3 live apart from 0 and 1: a picture whose scans use them decodes as the same
// picture on tables 0 and 1 does.
TEST_F(JpegStrict, TablesTwoAndThreeDecodeAsZeroAndOne) {
    const Bytes base = jt::Encode(jt::Scene(64, 48), jt::S422, 75);
    Bytes moved = base;
    size_t sos = 0;
    // Walks from segment to segment by their lengths, starting after SOI. It must stop at the scan
    // header, because the entropy data behind it has no length to step over.
    for (size_t i = 2; i + 4 <= moved.size() && moved[i] == 0xFF;) {
        const size_t len = ((size_t)moved[i + 2] << 8) | moved[i + 3];
        if (moved[i + 1] == 0xC4)
            for (size_t t = i + 4; t < i + 2 + len;) {
                uint32_t count = 0;
                for (int k = 0; k < 16; k++) count += moved[t + 1 + k];
                // Only the low half changes, so the class is kept: 0x00 becomes 0x02 and 0x11
                // becomes 0x13.
                moved[t] = (uint8_t)(moved[t] | 2); // table 0 or 1 becomes 2 or 3
                t += 17 + count;
            }
        if (moved[i + 1] == 0xDA) {
            sos = i;
            break;
        }
        i += 2 + len;
    }
    ASSERT_NE(sos, 0u);
    // Each selector has DC in the high half and AC in the low, and setting bit 1 in both turns
    // 0x00 into 0x22 and 0x11 into 0x33. This must match the renumbering of the tables above, or
    // the scan would select tables that are not defined.
    for (int c = 0; c < moved[sos + 4]; c++) moved[sos + 6 + 2 * c] = (uint8_t)(moved[sos + 6 + 2 * c] | 0x22);
    std::vector<uint8_t> want, got;
    ASSERT_EQ(jt::Decode(base, 64, 48, &want), STATUS_SUCCESS);
    ASSERT_EQ(jt::Decode(moved, 64, 48, &got), STATUS_SUCCESS);
    // The entropy data and the codes are the same in both pictures, only the table numbers differ,
    // so the pixels must be equal byte for byte.
    EXPECT_EQ(got, want);
}
