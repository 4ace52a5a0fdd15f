// The static stream descriptors, checked against their published layout: every byte of both
// data ranges, every identifier, every record and property item the stream class reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

using namespace voxatest;

// One row of expectations for a video data range. The width and height feed every size field of
// the record, while the rates and image size are literals rather than values computed from w and
// h, so a change to the driver's tables has to be matched here by hand.
struct RangeCase {
    const char *name;
    const KS_DATARANGE_VIDEO *record;
    int32_t w, h;
    uint32_t minBps, maxBps, bitRate, imageSize; // the published load-time values, as stated
};

// Builds the whole 296-byte record that a range must equal, written in ascending offset order
// because ExpectedRecord::Diff walks the fields in the order they were added and reports any
// offset that doesn't continue from the previous field. A field that is inserted, resized or moved
// therefore needs its neighbours' offsets adjusted too. Only the fields taken from the case differ
// between the two ranges.
ExpectedRecord ExpectedRange(const RangeCase &c) {
    ExpectedRecord r(296);
    r.U32(0, "DataRange.FormatSize", 296);
    r.U32(4, "DataRange.Flags", 0);
    r.U32(8, "DataRange.SampleSize", 0);
    r.U32(12, "DataRange.Reserved", 0);
    r.Guid(16, "DataRange.MajorFormat", kVideo);
    r.Guid(32, "DataRange.SubFormat", kRgb24);
    r.Guid(48, "DataRange.Specifier", kVideoInfo);
    r.U32(64, "bFixedSizeSamples", 1);
    r.U32(68, "bTemporalCompression", 1);
    r.U32(72, "StreamDescriptionFlags", 0);
    r.U32(76, "MemoryAllocationFlags", 0);
    r.Guid(80, "ConfigCaps.guid", kVideoInfo);
    r.U32(96, "ConfigCaps.VideoStandard", 0);
    const char *sizes[] = {"InputSize", "MinCroppingSize", "MaxCroppingSize"};
    // Three consecutive cx/cy pairs of 8 bytes each: i = 0 writes offsets 100 and 104, i = 2
    // writes 116 and 120, so the next field starts at 124. All three carry the same size, which
    // means the range offers no cropping.
    for (int i = 0; i < 3; ++i) {
        r.U32(100 + 8 * i, std::string("ConfigCaps.") + sizes[i] + ".cx", c.w);
        r.U32(104 + 8 * i, std::string("ConfigCaps.") + sizes[i] + ".cy", c.h);
    }
    r.U32(124, "CropGranularityX", 1);
    r.U32(128, "CropGranularityY", 1);
    r.U32(132, "CropAlignX", 1);
    r.U32(136, "CropAlignY", 1);
    r.U32(140, "ConfigCaps.MinOutputSize.cx", c.w);
    r.U32(144, "ConfigCaps.MinOutputSize.cy", c.h);
    r.U32(148, "ConfigCaps.MaxOutputSize.cx", c.w);
    r.U32(152, "ConfigCaps.MaxOutputSize.cy", c.h);
    r.U32(156, "OutputGranularityX", 1);
    r.U32(160, "OutputGranularityY", 1);
    r.U32(164, "StretchTapsX", 0);
    r.U32(168, "StretchTapsY", 0);
    r.U32(172, "ShrinkTapsX", 0);
    r.U32(176, "ShrinkTapsY", 0);
    // ShrinkTapsY ends at 180, but the 64-bit interval after it needs an 8-byte boundary, so it
    // starts at 184. The padding is compared like any field and has to be zero; leaving it out
    // would make Diff report a gap.
    r.Zero(180, "alignment gap", 4);
    // Intervals count 100 ns units: 10,000,000 / 666,666 is about 15 frames per second. Minimum
    // and maximum are equal, so a single rate is offered.
    r.I64(184, "ConfigCaps.MinFrameInterval", 666666);
    r.I64(192, "ConfigCaps.MaxFrameInterval", 666666);
    r.U32(200, "ConfigCaps.MinBitsPerSecond", c.minBps);
    r.U32(204, "ConfigCaps.MaxBitsPerSecond", c.maxBps);
    r.Zero(208, "VideoInfoHeader.rcSource", 16);
    r.Zero(224, "VideoInfoHeader.rcTarget", 16);
    r.U32(240, "VideoInfoHeader.dwBitRate", c.bitRate);
    r.U32(244, "VideoInfoHeader.dwBitErrorRate", 0);
    r.I64(248, "VideoInfoHeader.AvgTimePerFrame", 666666);
    r.U32(256, "bmiHeader.biSize", 40);
    r.U32(260, "bmiHeader.biWidth", c.w);
    r.U32(264, "bmiHeader.biHeight", c.h);
    r.U16(268, "bmiHeader.biPlanes", 1);
    r.U16(270, "bmiHeader.biBitCount", 24);
    r.U32(272, "bmiHeader.biCompression", 0);
    r.U32(276, "bmiHeader.biSizeImage", c.imageSize);
    // Four 32-bit fields checked as one block. It ends at 280 + 16 = 296, the record size Diff
    // expects the table to reach.
    r.Zero(280, "biXPelsPerMeter..biClrImportant", 16);
    return r;
}

// Adds nothing to VoxaTest but a name for the group. The tests read the driver's writable globals
// directly, so the load-time values they expect hold only if whatever ran before has put those
// tables back.
class DescriptorTest : public VoxaTest {};

// For 320x240 at 24 bits a pixel, the image takes 320 * 240 * 3 = 230400 bytes, and 15 such frames
// a second give 230400 * 8 * 15 = 27648000 bits. The 160x128 row follows the same way: 61440 bytes
// and 7372800 bits.
TEST_F(DescriptorTest, BothDataRangesMatchThePublishedLayoutByteForByte) {
    const RangeCase cases[] = {
        {.name = "320x240",
         .record = &StreamFormat320x240,
         .w = 320,
         .h = 240,
         .minBps = 230400,
         .maxBps = 3456000,
         .bitRate = 27648000,
         .imageSize = 230400},
        {.name = "160x128",
         .record = &StreamFormat160x128,
         .w = 160,
         .h = 128,
         .minBps = 61440,
         .maxBps = 921600,
         .bitRate = 7372800,
         .imageSize = 61440},
    };
    // Fatal on purpose: Diff reads 296 raw bytes through an untyped pointer, so with a smaller
    // structure the loop below would read past its end.
    ASSERT_EQ(sizeof(KS_DATARANGE_VIDEO), 296u);
    for (const RangeCase &c : cases) EXPECT_EQ(ExpectedRange(c).Diff(c.record), "") << c.name << " record";
}

TEST_F(DescriptorTest, IdentifiersHaveTheirPlatformValues) {
    const struct {
        const char *name;
        const GUID *guid;
        const char *text;
    } ids[] = {
        {"KSDATAFORMAT_TYPE_VIDEO", &KSDATAFORMAT_TYPE_VIDEO, kVideo},
        {"KSDATAFORMAT_SUBTYPE_RGB24", &KSDATAFORMAT_SUBTYPE_RGB24, kRgb24},
        {"KSDATAFORMAT_SPECIFIER_VIDEOINFO", &KSDATAFORMAT_SPECIFIER_VIDEOINFO, kVideoInfo},
        {"KSMEDIUMSETID_Standard", &KSMEDIUMSETID_Standard, "4747B320-62CE-11CF-A5D6-28DB04C10000"},
        {"PINNAME_VIDEO_CAPTURE", &PINNAME_VIDEO_CAPTURE, "FB6C4281-0353-11D1-905F-0000C0CC16BA"},
        {"KSCATEGORY_VIDEO", &KSCATEGORY_VIDEO, "6994AD05-93EF-11D0-A3CC-00A0C9223196"},
        {"KSCATEGORY_CAPTURE", &KSCATEGORY_CAPTURE, "65E8773D-8F56-11D0-A3B9-00A0C9223196"},
        {"PROPSETID_VIDCAP_VIDEOPROCAMP", &PROPSETID_VIDCAP_VIDEOPROCAMP, "C6E13360-30AC-11D0-A18C-00A0C9118956"},
        {"PROPSETID_VIDCAP_VIDEOCONTROL", &PROPSETID_VIDCAP_VIDEOCONTROL, "6A2E0670-28E4-11D0-A18C-00A0C9118956"},
        {"KSPROPSETID_Connection", &KSPROPSETID_Connection, "1D58C920-AC9B-11CF-A5D6-28DB04C10000"},
        {"PROPSETID_VIDCAP_DROPPEDFRAMES", &PROPSETID_VIDCAP_DROPPEDFRAMES, "C6E13344-30AC-11D0-A18C-00A0C9118956"},
        {"KSPROPTYPESETID_General", &KSPROPTYPESETID_General, "97E99BA0-BDEA-11CF-A5D6-28DB04C10000"},
    };
    // GuidText prints fixed-width upper-case hex, so the expected texts must be upper case with
    // leading zeros kept. Comparing as text also makes a failure show both identifiers in readable
    // form.
    for (const auto &id : ids) EXPECT_EQ(GuidText(*id.guid), id.text) << id.name;
}

// Formats and widths are parallel arrays: slot 0 is the 320-wide range and slot 1 the 160-wide
// one. FrameSizeCount has to agree with the number of filled slots, and the slots beyond it stay
// null or zero.
TEST_F(DescriptorTest, FormatSlotsSizesAndScalarsAtLoad) {
    EXPECT_EQ(StreamFormats[0], &StreamFormat320x240.DataRange);
    EXPECT_EQ(StreamFormats[1], &StreamFormat160x128.DataRange);
    for (int i = 2; i < MAX_STREAM_FORMAT_NUM; ++i) EXPECT_EQ(StreamFormats[i], nullptr) << "slot " << i;
    EXPECT_EQ(FrameSizeCount, 2u);
    const ULONG widths[MAX_STREAM_FORMAT_NUM] = {320, 160, 0, 0, 0};
    for (int i = 0; i < MAX_STREAM_FORMAT_NUM; ++i) EXPECT_EQ(FrameWidths[i], widths[i]) << "FrameWidths[" << i << "]";
    EXPECT_EQ(FrameInterval, 666666);
    EXPECT_EQ(BrightnessDefault, 4);
    EXPECT_EQ(ContrastDefault, 3);
    EXPECT_EQ(HueDefault, 0);
}

TEST_F(DescriptorTest, StreamInformationMediumAndTopology) {
    const HW_STREAM_INFORMATION &si = StreamInfo;
    EXPECT_EQ(si.NumberOfPossibleInstances, 1u);
    EXPECT_EQ(si.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(si.DataAccessible, TRUE);
    EXPECT_EQ(si.NumberOfFormatArrayEntries, 2u);
    // Tables are compared by address here and below, so a copy with equal contents would fail. The
    // contents themselves are checked in the other tests.
    EXPECT_EQ(si.StreamFormatsArray, StreamFormats);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(si.ClassReserved[i], nullptr);
    EXPECT_EQ(si.NumStreamPropArrayEntries, 2u);
    EXPECT_EQ(si.StreamPropertiesArray, StreamPropertySets);
    EXPECT_EQ(si.NumStreamEventArrayEntries, 0u);
    EXPECT_EQ(si.StreamEventsArray, nullptr);
    EXPECT_EQ(si.Category, &PINNAME_VIDEO_CAPTURE);
    EXPECT_EQ(si.Name, &PINNAME_VIDEO_CAPTURE); // the same object, not an equal copy
    EXPECT_EQ(si.MediumsCount, 1u);
    EXPECT_EQ(si.Mediums, &StandardMedium);
    EXPECT_EQ(si.BridgeStream, FALSE);
    EXPECT_EQ(si.Reserved[0], 0u);
    EXPECT_EQ(si.Reserved[1], 0u);

    // The medium holds its identifier by value, unlike the Category and Name pointers above, so it
    // is compared by content.
    EXPECT_EQ(GuidText(StandardMedium.Set), GuidText(KSMEDIUMSETID_Standard));
    EXPECT_EQ(StandardMedium.Id, 0u);
    EXPECT_EQ(StandardMedium.Flags, 0u);

    // Stops the test on a wrong count, since the next two lines index the category array.
    ASSERT_EQ(Topology.CategoriesCount, 2u);
    EXPECT_EQ(GuidText(Topology.Categories[0]), GuidText(KSCATEGORY_VIDEO));
    EXPECT_EQ(GuidText(Topology.Categories[1]), GuidText(KSCATEGORY_CAPTURE));
    EXPECT_EQ(Topology.TopologyNodesCount, 0u);
    EXPECT_EQ(Topology.TopologyNodes, nullptr);
    EXPECT_EQ(Topology.TopologyConnectionsCount, 0u);
    EXPECT_EQ(Topology.TopologyConnections, nullptr);
    EXPECT_EQ(Topology.TopologyNodesNames, nullptr);
    EXPECT_EQ(Topology.Reserved, 0u);
}

// The static header starts without device property sets, and the driver fills them in while
// answering the stream information request. The first block must therefore run before
// GetStreamInfo, which changes StreamHeader itself and not just the copy returned in the view.
TEST_F(DescriptorTest, StreamHeaderPublishesDevicePropertiesOnlyAfterStreamInfo) {
    const HW_STREAM_HEADER &h = StreamHeader;
    EXPECT_EQ(h.NumberOfStreams, 1u);
    EXPECT_EQ(h.SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
    EXPECT_EQ(h.NumDevPropArrayEntries, 0u);
    EXPECT_EQ(h.DevicePropertiesArray, nullptr);
    EXPECT_EQ(h.NumDevEventArrayEntries, 0u);
    EXPECT_EQ(h.DeviceEventsArray, nullptr);
    EXPECT_EQ(h.Topology, &Topology);
    EXPECT_EQ(h.DeviceEventRoutine, nullptr);
    EXPECT_EQ(h.NumDevMethodArrayEntries, 0);
    EXPECT_EQ(h.DeviceMethodsArray, nullptr);

    sim::Device dev;
    sim::StreamInfoView view = dev.GetStreamInfo();
    EXPECT_EQ(view.header.NumDevPropArrayEntries, 2u);
    EXPECT_EQ(view.header.DevicePropertiesArray, DevicePropertySets);
    EXPECT_EQ(StreamHeader.NumDevPropArrayEntries, 2u); // the static header keeps them
    EXPECT_EQ(StreamHeader.DevicePropertiesArray, DevicePropertySets);
}

// ---- property sets ----

struct ItemCase {
    ULONG id;
    BOOLEAN get;
    ULONG minProperty, minData;
    BOOLEAN set;
    // Records only whether a Values pointer is present; what it leads to is checked by
    // PictureControlValuesLinkSteppedRangeAndDefault.
    bool hasValues;
    ULONG serializedSize;
};

// Compares one property set with its expected items by position, not by property id: the
// connection set's item 0, for example, has id 3. The set's GUID pointer must be the very object
// passed in. A count mismatch returns from this helper before any item is indexed, but the calling
// test carries on with its next set.
void ExpectItems(const KSPROPERTY_SET &set, const char *setName, const GUID &guid, const std::vector<ItemCase> &items) {
    EXPECT_EQ(set.Set, &guid) << setName;
    ASSERT_EQ(set.PropertiesCount, items.size()) << setName;
    EXPECT_EQ(set.FastIoCount, 0u) << setName;
    EXPECT_EQ(set.FastIoTable, nullptr) << setName;
    for (size_t i = 0; i < items.size(); ++i) {
        const KSPROPERTY_ITEM &it = set.PropertyItem[i];
        const ItemCase &e = items[i];
        SCOPED_TRACE(std::string(setName) + " item " + std::to_string(i));
        EXPECT_EQ(it.PropertyId, e.id);
        EXPECT_EQ(it.GetSupported, e.get);
        EXPECT_EQ(it.MinProperty, e.minProperty);
        EXPECT_EQ(it.MinData, e.minData);
        EXPECT_EQ(it.SetSupported, e.set);
        EXPECT_EQ(it.Values != nullptr, e.hasValues);
        EXPECT_EQ(it.RelationsCount, 0u);
        EXPECT_EQ(it.Relations, nullptr);
        EXPECT_EQ(it.SupportHandler, nullptr);
        EXPECT_EQ(it.SerializedSize, e.serializedSize);
    }
}

TEST_F(DescriptorTest, DevicePropertySetsPublishTheirItems) {
    // Each row reads id, get, minimum request size, minimum data size, set, has values, serialized
    // size. So {0, TRUE, 40, 40, TRUE, true, 4} is property 0, readable and writable, with at
    // least 40 bytes each for request and data, a value description and 4 serialized bytes.
    ExpectItems(DevicePropertySets[0], "proc-amp", PROPSETID_VIDCAP_VIDEOPROCAMP,
                {{0, TRUE, 40, 40, TRUE, true, 4}, {1, TRUE, 40, 40, TRUE, true, 4}, {2, TRUE, 40, 40, TRUE, true, 4}});
    // Frame rates: published as not gettable, with no data size.
    ExpectItems(DevicePropertySets[1], "video control", PROPSETID_VIDCAP_VIDEOCONTROL,
                {{0, TRUE, 32, 32, FALSE, false, 0},
                 {1, TRUE, 56, 56, FALSE, false, 0},
                 {2, FALSE, 40, 0, FALSE, false, 0},
                 {3, TRUE, 32, 32, TRUE, false, 0}});
}

TEST_F(DescriptorTest, StreamPropertySetsPublishTheirItems) {
    ExpectItems(StreamPropertySets[0], "connection", KSPROPSETID_Connection, {{3, TRUE, 24, 24, TRUE, false, 4}});
    ExpectItems(StreamPropertySets[1], "dropped frames", PROPSETID_VIDCAP_DROPPEDFRAMES,
                {{0, TRUE, 48, 48, TRUE, false, 0}});
}

TEST_F(DescriptorTest, PictureControlValuesLinkSteppedRangeAndDefault) {
    const struct {
        const char *name;
        const KSPROPERTY_STEPPING_LONG *range;
        const LONG *dflt;
        LONG min, max, dfltValue;
    } controls[] = {
        {.name = "brightness",
         .range = &BrightnessRange,
         .dflt = &BrightnessDefault,
         .min = 0,
         .max = 8,
         .dfltValue = 4},
        {.name = "contrast", .range = &ContrastRange, .dflt = &ContrastDefault, .min = 0, .max = 6, .dfltValue = 3},
        {.name = "hue", .range = &HueRange, .dflt = &HueDefault, .min = 0, .max = 6, .dfltValue = 0},
    };
    // The index ties controls[] to the items of the proc-amp set, so both must keep the order
    // brightness, contrast, hue. A failed ASSERT in the body ends the whole test, leaving the
    // later controls unchecked.
    for (int i = 0; i < 3; ++i) {
        const auto &c = controls[i];
        SCOPED_TRACE(c.name);
        const KSPROPERTY_VALUES *v = DevicePropertySets[0].PropertyItem[i].Values;
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(GuidText(v->PropTypeSet.Set), GuidText(KSPROPTYPESETID_General));
        EXPECT_EQ(v->PropTypeSet.Id, ULONG(VT_I4));
        EXPECT_EQ(v->PropTypeSet.Flags, 0u);
        ASSERT_EQ(v->MembersListCount, 2u);

        const KSPROPERTY_MEMBERSLIST &stepped = v->MembersList[0];
        EXPECT_EQ(stepped.MembersHeader.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        // 16 bytes cover one stepped range: SteppingDelta, Reserved and the two signed bounds, 4
        // bytes each.
        EXPECT_EQ(stepped.MembersHeader.MembersSize, 16u);
        EXPECT_EQ(stepped.MembersHeader.MembersCount, 1u);
        EXPECT_EQ(stepped.MembersHeader.Flags, 0u);
        EXPECT_EQ(stepped.Members, c.range); // the writable range the parameter block rewrites
        EXPECT_EQ(c.range->SteppingDelta, 1u);
        EXPECT_EQ(c.range->Reserved, 0u);
        EXPECT_EQ(c.range->Bounds.SignedMinimum, c.min);
        EXPECT_EQ(c.range->Bounds.SignedMaximum, c.max);

        const KSPROPERTY_MEMBERSLIST &values = v->MembersList[1];
        EXPECT_EQ(values.MembersHeader.MembersFlags, ULONG(KSPROPERTY_MEMBER_VALUES));
        EXPECT_EQ(values.MembersHeader.MembersSize, 4u);
        EXPECT_EQ(values.MembersHeader.MembersCount, 1u);
        EXPECT_EQ(values.MembersHeader.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_DEFAULT));
        // The list points at the default variable itself, so a reader of the descriptor sees
        // whatever value that global holds at the time.
        EXPECT_EQ(values.Members, c.dflt);
        EXPECT_EQ(*c.dflt, c.dfltValue);
    }
}

// Driver globals are constant-initialised: the kernel image runs no C++ constructors.
TEST(DriverImage, HasNoStaticConstructors) {
    const std::string lib = std::string(VOXA_BINARY_DIR) + "/libvoxadrv.a";
    FILE *f = std::fopen(lib.c_str(), "rb");
    // Probed first because nm's error output is discarded below; a library that wasn't built is
    // then skipped with its path in the message.
    if (!f) GTEST_SKIP() << "no " << lib;
    std::fclose(f);
    // With -A, nm puts the archive and member name before each symbol, so a failure shows which
    // object file is responsible. The single quotes keep a path with spaces in one piece.
    FILE *p = popen(("nm -A '" + lib + "' 2>/dev/null").c_str(), "r");
    if (!p) GTEST_SKIP() << "nm not available";
    std::string found;
    size_t symbols = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        ++symbols;
        // GCC and Clang use these prefixes for the functions that run a translation unit's static
        // constructors and destructors.
        if (std::strstr(line, "_GLOBAL__sub_I_") || std::strstr(line, "_GLOBAL__sub_D_")) found += line;
    }
    pclose(p);
    // If nm is absent, the shell still starts and simply yields no lines. Without this check,
    // found would be empty and the test would pass having examined nothing.
    if (symbols == 0) GTEST_SKIP() << "nm listed nothing";
    EXPECT_EQ(found, "") << "static constructors or destructors in the driver library";
}

} // namespace
