// Property requests as an application makes them: through the simulated stream class's
// property layer, which answers what the published tables say and hands the driver only the
// gets and sets it accepted.
#include <cstring>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The literal has its top bit set, so it does not fit a signed 32-bit value. NTSTATUS is such a
// type and the constant is negative, so the cast lets it be compared with an answer's status
// without a sign mismatch.
constexpr NTSTATUS kPropsetNotFound = static_cast<NTSTATUS>(0xC0000490L);
constexpr NTSTATUS kInvalidBufferSize = static_cast<NTSTATUS>(0xC0000206L);

// The members list an item publishes: its header and the members after it.
struct Members {
    // MembersSize times MembersCount in the header gives the number of bytes that follow it. They
    // are kept raw because their type depends on MembersFlags: a stepping record for a range, a
    // plain LONG for a default. A reader must check the byte count before copying them into
    // either.
    KSPROPERTY_MEMBERSHEADER header;
    Bytes members;
};

// A basic-support or default-values answer, taken apart.
struct ValueDescription {
    KSPROPERTY_DESCRIPTION head{};
    std::vector<Members> lists;
};

// Walks the answer front to back: the fixed head, then for each announced list its header and its
// members. A range answer for a picture control is 40 bytes of head, 16 of list header and 16 of
// stepping record, so the walk ends at 72; a default-values answer has a 4-byte LONG in place of
// the record and ends at 60.
ValueDescription Parse(const Bytes &bytes) {
    ValueDescription d;
    // A fatal assertion cannot be used in a function that returns a value, so a short answer is
    // recorded as a failure and a zeroed description goes back. It holds no lists, and the
    // callers' assertion on the list count then stops the test before anything is indexed.
    if (bytes.size() < sizeof d.head) {
        ADD_FAILURE() << "description of " << bytes.size() << " bytes";
        return d;
    }
    std::memcpy(&d.head, bytes.data(), sizeof d.head);
    size_t at = sizeof d.head;
    // MembersListCount comes from the answer under test, so the loop is bounded by the bytes
    // really there as well: a header is copied only when all of it lies inside the buffer.
    for (ULONG i = 0; i < d.head.MembersListCount && at + sizeof(KSPROPERTY_MEMBERSHEADER) <= bytes.size(); ++i) {
        Members m{};
        std::memcpy(&m.header, bytes.data() + at, sizeof m.header);
        at += sizeof m.header;
        // Widened before the multiplication, so that on a 64-bit build two large 32-bit factors
        // cannot wrap to a small product and slip past the bounds check below.
        const size_t n = size_t{m.header.MembersSize} * m.header.MembersCount;
        // A list whose members run past the buffer is left out altogether, so the list count the
        // callers assert comes out too small.
        if (at + n > bytes.size()) break;
        m.members.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        d.lists.push_back(m);
    }
    // Bytes left over after the last announced list show up here, for instance when the size
    // answered to the first query is larger than what the lists fill.
    EXPECT_EQ(at, bytes.size()) << "description not taken apart whole";
    return d;
}

class ApplicationPropertyTest : public VoxaTest {
protected:
    // Static because it initialises the camera member, before SetUp runs. The hue range 1 to 4
    // leaves the built-in default outside, so the published default has to move to the nearest
    // bound, 1. Contrast gets a current value alone and keeps the range the description starts
    // with, which the first test expects to be 0 to 6.
    static sim::CameraDescription Description() {
        sim::CameraDescription d;
        d.brightness = 5, d.brightnessMin = 0, d.brightnessMax = 15; // wider than built in
        d.contrast = 2;
        d.hue = 1, d.hueMin = 1, d.hueMax = 4; // narrower, and without the built-in default
        return d;
    }

    // The order matters: the device must be up before it can be asked for its stream information,
    // and without that information every property request would be answered with an unknown set.
    // The request log is cleared last, so the tests count vendor requests from zero, without those
    // of the start-up.
    void SetUp() override {
        VoxaTest::SetUp();
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        ASSERT_EQ(device.GetStreamInfo().status, STATUS_SUCCESS); // publishes the property sets
        camera.ClearRequests();
    }
    // The test framework runs this even when an assertion in SetUp failed, so the status of the
    // request is not checked. The device is shut down before the base class clears up, the reverse
    // of the order in SetUp.
    void TearDown() override {
        device.SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
        VoxaTest::TearDown();
    }

    // One request: a KSPROPERTY with these flags, padded with zeros to requestSize; the data
    // buffer of dataSize bytes comes back in `data`.
    sim::PropertyAnswer Ask(const GUID &set, ULONG id, ULONG flags, size_t requestSize, Bytes &data) {
        // The buffer is never smaller than a KSPROPERTY, so that the copy of the whole header
        // below stays in bounds, while the length handed over is still requestSize. With
        // requestSize 16 the buffer has 24 bytes and the stream class is told of 16, which is how
        // a truncated request is made.
        Bytes request(std::max(requestSize, sizeof(KSPROPERTY)), 0);
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        p.Flags = flags;
        std::memcpy(request.data(), &p, sizeof p);
        // Cleared for each request, so that the lines a test looks at afterwards belong to this
        // request alone and an empty log means that the driver did not trace anything for it.
        ClearLines();
        // An empty vector becomes a null pointer with length 0, the form in which an application
        // asks how large the answer will be.
        return device.DeviceProperty(request.data(), static_cast<ULONG>(requestSize),
                                     data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()));
    }

    // A proc-amp request as an application sends it: the whole KSPROPERTY_VIDEOPROCAMP_S in
    // both directions.
    sim::PropertyAnswer ProcAmp(ULONG id, ULONG flags, Bytes &data) {
        return Ask(PROPSETID_VIDCAP_VIDEOPROCAMP, id, flags, sizeof(KSPROPERTY_VIDEOPROCAMP_S), data);
    }
    // Asks twice, as an application does. The call without a buffer must report an overflow
    // together with the size needed; the second call brings a buffer of exactly that size and must
    // fill it. Neither may reach the driver, since ranges and defaults were published with the
    // stream information.
    ValueDescription Describe(ULONG id, ULONG flags) {
        Bytes none;
        const sim::PropertyAnswer size = ProcAmp(id, flags, none);
        EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_FALSE(size.reachedDriver);
        Bytes data(size.bytes);
        const sim::PropertyAnswer a = ProcAmp(id, flags, data);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.bytes, data.size());
        EXPECT_FALSE(a.reachedDriver) << "answered from the published tables";
        return Parse(data);
    }
    // Reads the value back through the driver. The expectations do not stop the test, so after a
    // failed get the zeroed buffer yields whatever was filled in, and the caller's comparison may
    // fail as well. The reply is copied out because the byte vector holds no typed record.
    LONG Current(ULONG id) {
        Bytes data(sizeof(KSPROPERTY_VIDEOPROCAMP_S));
        const sim::PropertyAnswer a = ProcAmp(id, KSPROPERTY_TYPE_GET, data);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_TRUE(a.reachedDriver);
        KSPROPERTY_VIDEOPROCAMP_S reply;
        std::memcpy(&reply, data.data(), sizeof reply);
        return reply.Value;
    }
    // The new value travels in the data buffer, while the request carries the property header with
    // zeros behind it. The status is returned, not checked, because callers also try values that
    // must be refused. Even those are expected to reach the driver: the stream class checks sizes
    // and access, and the range is left to the driver.
    NTSTATUS Set(ULONG id, LONG value) {
        KSPROPERTY_VIDEOPROCAMP_S record{};
        record.Value = value;
        record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        Bytes data(sizeof record);
        std::memcpy(data.data(), &record, sizeof record);
        const sim::PropertyAnswer a = ProcAmp(id, KSPROPERTY_TYPE_SET, data);
        EXPECT_TRUE(a.reachedDriver);
        return a.status;
    }

    // Declared before the device, which holds a pointer to it. Members are destroyed in reverse
    // order, so the camera outlives the device that uses it.
    sim::VirtualCamera camera{Description()};
    sim::Device device{&camera};
};

} // namespace

// What an application learns of each picture control: its stepped range (the camera's), its
// default (the built-in one, brought within that range), its current value (the camera's),
// and that sets at the published bounds are taken while those just past them are refused.
TEST_F(ApplicationPropertyTest, EachPictureControlShowsRangeDefaultAndCurrentValue) {
    // Brightness shows a range wider than the built-in one with the default left at 4, contrast a
    // control whose range the fixture did not alter, and hue a default that had to be moved to 1
    // to fit the range.
    const struct {
        const char *name;
        ULONG id;
        LONG min, max, defaultValue, current;
    } controls[] = {
        {.name = "brightness",
         .id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .min = 0,
         .max = 15,
         .defaultValue = 4,
         .current = 5},
        {.name = "contrast",
         .id = KSPROPERTY_VIDEOPROCAMP_CONTRAST,
         .min = 0,
         .max = 6,
         .defaultValue = 3,
         .current = 2},
        {.name = "hue", .id = KSPROPERTY_VIDEOPROCAMP_HUE, .min = 1, .max = 4, .defaultValue = 1, .current = 1},
    };
    for (const auto &c : controls) {
        SCOPED_TRACE(c.name);
        const ValueDescription range = Describe(c.id, KSPROPERTY_TYPE_BASICSUPPORT);
        EXPECT_EQ(range.head.AccessFlags, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
        EXPECT_EQ(std::memcmp(&range.head.PropTypeSet.Set, &KSPROPTYPESETID_General, sizeof(GUID)), 0);
        EXPECT_EQ(range.head.PropTypeSet.Id, static_cast<ULONG>(VT_I4));
        // A fatal assertion, because the first list is indexed right below. The same goes for the
        // member size, which must match the record before it is copied.
        ASSERT_EQ(range.lists.size(), 1u);
        EXPECT_EQ(range.lists[0].header.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_STEPPEDRANGES));
        ASSERT_EQ(range.lists[0].members.size(), sizeof(KSPROPERTY_STEPPING_LONG));
        KSPROPERTY_STEPPING_LONG step;
        std::memcpy(&step, range.lists[0].members.data(), sizeof step);
        EXPECT_EQ(step.SteppingDelta, 1u);
        EXPECT_EQ(step.Bounds.SignedMinimum, c.min);
        EXPECT_EQ(step.Bounds.SignedMaximum, c.max);

        const ValueDescription defaults = Describe(c.id, KSPROPERTY_TYPE_DEFAULTVALUES);
        ASSERT_EQ(defaults.lists.size(), 1u);
        EXPECT_EQ(defaults.lists[0].header.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_VALUES));
        EXPECT_EQ(defaults.lists[0].header.Flags, static_cast<ULONG>(KSPROPERTY_MEMBER_FLAG_DEFAULT));
        // Outside every range in the table, so a value that was not filled in cannot pass for a
        // default.
        LONG defaultValue = -99;
        ASSERT_EQ(defaults.lists[0].members.size(), sizeof defaultValue);
        std::memcpy(&defaultValue, defaults.lists[0].members.data(), sizeof defaultValue);
        EXPECT_EQ(defaultValue, c.defaultValue);

        // Has to come before the sets below, which overwrite the camera's starting value.
        EXPECT_EQ(Current(c.id), c.current);
        // The maximum comes last on purpose: it is the value the refused sets must leave in place.
        // Brightness takes 0 and then 15; after that -1 and 16 are refused and a get still answers
        // 15.
        for (LONG bound : {c.min, c.max}) {
            EXPECT_EQ(Set(c.id, bound), STATUS_SUCCESS) << bound;
            EXPECT_EQ(Current(c.id), bound);
        }
        for (LONG past : {c.min - 1, c.max + 1}) {
            EXPECT_EQ(Set(c.id, past), STATUS_INVALID_PARAMETER) << past;
            EXPECT_EQ(Current(c.id), c.max) << "a refused set changes nothing";
        }
    }
    // Three controls with two accepted bounds each make 6. Gets and refused sets therefore send
    // the camera nothing, and setting hue to 1, the value it already has, still costs a request.
    EXPECT_EQ(camera.requests().size(), 6u) << "one vendor request per accepted set";
}

// The frame rates are published as not gettable: an application asking for them is told so by
// the stream class, and its basic support says the item can only be described.
TEST_F(ApplicationPropertyTest, FrameRatesArePublishedAsNotGettable) {
    // Large enough for a few rates, so the refusal cannot be put down to a missing or tiny buffer.
    Bytes list(16);
    sim::PropertyAnswer a = Ask(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                                sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S), list);
    EXPECT_EQ(a.status, STATUS_NOT_FOUND);
    EXPECT_FALSE(a.reachedDriver);
    EXPECT_TRUE(Lines().empty()) << "the driver saw nothing: " << AllLines();

    // Basic support into exactly four bytes yields the access flags alone, without the description
    // head. That the answer holds the basic-support bit and neither get nor set is what tells an
    // application that it cannot read the rates.
    Bytes access(sizeof(ULONG));
    a = Ask(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_BASICSUPPORT,
            sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S), access);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, 4u);
    ULONG flags;
    std::memcpy(&flags, access.data(), sizeof flags);
    EXPECT_EQ(flags, static_cast<ULONG>(KSPROPERTY_TYPE_BASICSUPPORT));
    EXPECT_FALSE(a.reachedDriver);
}

// Requests the published tables rule out are answered by the stream class and never reach the
// driver; the ones they allow do, with the sizes the application gave.
TEST_F(ApplicationPropertyTest, StreamClassFiltersByThePublishedTables) {
    GUID otherSet = PROPSETID_VIDCAP_VIDEOPROCAMP;
    // A single bit in the last byte differs, so a lookup that compared less than the whole GUID
    // would wrongly find the published set.
    otherSet.Data4[7] ^= 1;
    const GUID &procAmp = PROPSETID_VIDCAP_VIDEOPROCAMP;
    const GUID &control = PROPSETID_VIDCAP_VIDEOCONTROL;
    const ULONG get = KSPROPERTY_TYPE_GET, set = KSPROPERTY_TYPE_SET;
    // Most rows break one condition of a request that would otherwise pass, such as a 39-byte
    // buffer where 40 are needed. The two short requests differ: 16 bytes do not even hold a
    // KSPROPERTY, 24 hold one but not the item's 40-byte record, and each has its own status. Rows
    // that leave out bytes and reachesDriver expect 0 and false.
    const struct {
        const char *name;
        const GUID &set;
        ULONG id, flags;
        size_t requestSize, dataSize;
        NTSTATUS status;
        ULONG bytes = 0;
        bool reachesDriver = false;
    } cases[] = {
        {.name = "unpublished set",
         .set = otherSet,
         .id = 0,
         .flags = get,
         .requestSize = 40,
         .dataSize = 40,
         .status = kPropsetNotFound},
        {.name = "unpublished proc-amp id (saturation)",
         .set = procAmp,
         .id = 3,
         .flags = get,
         .requestSize = 40,
         .dataSize = 40,
         .status = STATUS_NOT_FOUND},
        {.name = "unpublished video-control id",
         .set = control,
         .id = 4,
         .flags = get,
         .requestSize = 40,
         .dataSize = 64,
         .status = STATUS_NOT_FOUND},
        {.name = "set of read-only caps",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_CAPS,
         .flags = set,
         .requestSize = 32,
         .dataSize = 32,
         .status = STATUS_NOT_FOUND},
        {.name = "set of read-only actual frame rate",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE,
         .flags = set,
         .requestSize = 56,
         .dataSize = 56,
         .status = STATUS_NOT_FOUND},
        {.name = "set of frame rates",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
         .flags = set,
         .requestSize = 40,
         .dataSize = 16,
         .status = STATUS_NOT_FOUND},
        {.name = "request type 0x100 (set support)",
         .set = procAmp,
         .id = 0,
         .flags = 0x100,
         .requestSize = 40,
         .dataSize = 40,
         .status = STATUS_INVALID_PARAMETER},
        {.name = "get and set at once",
         .set = procAmp,
         .id = 0,
         .flags = get | set,
         .requestSize = 40,
         .dataSize = 40,
         .status = STATUS_INVALID_PARAMETER},
        {.name = "request below a KSPROPERTY",
         .set = procAmp,
         .id = 0,
         .flags = get,
         .requestSize = 16,
         .dataSize = 40,
         .status = kInvalidBufferSize},
        {.name = "request below the item's minimum",
         .set = procAmp,
         .id = 0,
         .flags = get,
         .requestSize = 24,
         .dataSize = 40,
         .status = STATUS_BUFFER_TOO_SMALL},
        {.name = "get into 39 bytes",
         .set = procAmp,
         .id = 0,
         .flags = get,
         .requestSize = 40,
         .dataSize = 39,
         .status = STATUS_BUFFER_TOO_SMALL},
        {.name = "get into no buffer asks the size",
         .set = procAmp,
         .id = 0,
         .flags = get,
         .requestSize = 40,
         .dataSize = 0,
         .status = STATUS_BUFFER_OVERFLOW,
         .bytes = 40},
        {.name = "set from 20 bytes",
         .set = procAmp,
         .id = 0,
         .flags = set,
         .requestSize = 40,
         .dataSize = 20,
         .status = STATUS_BUFFER_TOO_SMALL},
        {.name = "caps into 31 bytes",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_CAPS,
         .flags = get,
         .requestSize = 32,
         .dataSize = 31,
         .status = STATUS_BUFFER_TOO_SMALL},
        {.name = "basic support into 39 bytes",
         .set = procAmp,
         .id = 0,
         .flags = KSPROPERTY_TYPE_BASICSUPPORT,
         .requestSize = 40,
         .dataSize = 39,
         .status = STATUS_BUFFER_TOO_SMALL},
        {.name = "basic support into a description head",
         .set = procAmp,
         .id = 0,
         .flags = KSPROPERTY_TYPE_BASICSUPPORT,
         .requestSize = 40,
         .dataSize = 40,
         .status = STATUS_SUCCESS,
         .bytes = 40},
        {.name = "default of an item without values",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_MODE,
         .flags = KSPROPERTY_TYPE_DEFAULTVALUES,
         .requestSize = 32,
         .dataSize = 64,
         .status = STATUS_NOT_FOUND},
        {.name = "brightness get",
         .set = procAmp,
         .id = 0,
         .flags = get,
         .requestSize = 40,
         .dataSize = 40,
         .status = STATUS_SUCCESS,
         .bytes = 40,
         .reachesDriver = true},
        {.name = "caps get",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_CAPS,
         .flags = get,
         .requestSize = 32,
         .dataSize = 32,
         .status = STATUS_SUCCESS,
         .bytes = 32,
         .reachesDriver = true},
        {.name = "mode set",
         .set = control,
         .id = KSPROPERTY_VIDEOCONTROL_MODE,
         .flags = set,
         .requestSize = 32,
         .dataSize = 32,
         .status = STATUS_SUCCESS,
         .reachesDriver = true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.dataSize, 0);
        const sim::PropertyAnswer a = Ask(c.set, c.id, c.flags, c.requestSize, data);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.bytes, c.bytes);
        EXPECT_EQ(a.reachedDriver, c.reachesDriver);
        // The log gives a second witness besides the flag in the answer: the driver traces
        // something exactly for the rows that are meant to reach it.
        EXPECT_EQ(!Lines().empty(), c.reachesDriver) << AllLines();
    }
    // Even the rows that reach the driver, among them the brightness get and the mode set, are
    // answered without a vendor request.
    EXPECT_TRUE(camera.requests().empty());
}

// Until the stream class has read the stream descriptor it knows no property set.
TEST_F(ApplicationPropertyTest, NoSetIsKnownBeforeTheStreamInformation) {
    // A second device on the same camera, brought up but not asked for its stream information. The
    // request below matches the brightness get that succeeds in the table above, so the missing
    // information is the one thing that explains the refusal.
    sim::Device fresh(&camera);
    ASSERT_EQ(fresh.BringUp(), STATUS_SUCCESS);
    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_VIDEOPROCAMP_S reply{};
    const sim::PropertyAnswer a = fresh.DeviceProperty(&request, sizeof request, &reply, sizeof reply);
    EXPECT_EQ(a.status, kPropsetNotFound);
    EXPECT_FALSE(a.reachedDriver);
    // The fixture's TearDown shuts down its own device member alone, so this one has to be shut
    // down here.
    fresh.SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
}

// The stream's dropped-frames property, as the class extension answers what the stream's
// routine hands back: the pictures the frame interval says were due since the capture
// started, those of them not delivered, and the frames' mean size.
TEST_F(ApplicationPropertyTest, DroppedFramesCountPicturesDueAndNotDelivered) {
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{}, reply{};
    request.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
    request.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    // Asked before a stream is open, so there is no stream routine to pass the request to. The
    // same request record is used again, unchanged, once capture runs.
    EXPECT_EQ(device.StreamProperty(&request, sizeof request, &reply, sizeof reply).status,
              static_cast<NTSTATUS>(0xC0000010L))
        << "no stream to ask";

    const sim::StreamInfoView info = device.GetStreamInfo();
    ASSERT_FALSE(info.formats.empty());
    ASSERT_EQ(device.OpenStream(device.Intersect(info.formats[0]).videoFormat()), STATUS_SUCCESS);
    ASSERT_EQ(device.StartCapture(), STATUS_SUCCESS);
    // Counted from zero: picture 2 is the third, and its transfer 1 goes missing.
    camera.ScriptTransferFault(2, 1, sim::TransferFault::Lost); // the third picture loses a transfer
    // Five reads are all delivered although a picture is lost between them, because the read that
    // meets the loss ends with the following picture. Six pictures were due by then, five
    // delivered and one dropped, which are the figures expected below.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(device.ReadFrame().delivered) << i;
    const sim::PropertyAnswer a = device.StreamProperty(&request, sizeof request, &reply, sizeof reply);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, sizeof reply);
    EXPECT_TRUE(a.reachedDriver);
    EXPECT_EQ(reply.PictureNumber, 6);
    EXPECT_EQ(reply.DropCount, 1);
    // The delivered frames are uncompressed and all of the same size, so their mean is the image
    // size of the open format.
    EXPECT_EQ(reply.AverageFrameSize, info.formats[0].VideoInfoHeader.bmiHeader.biSizeImage);
    // Below the item's data size the stream class refuses it before the stream sees it.
    const sim::PropertyAnswer small = device.StreamProperty(&request, sizeof request, &reply, sizeof reply - 8);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(small.reachedDriver);
    // The stream is closed before TearDown shuts the device down under it.
    device.CloseStream();
}
