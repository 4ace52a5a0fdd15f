// Device property requests: picture controls and video control.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Fills each reply buffer before a request goes out, so a byte the driver leaves alone can be told
// from one it writes as zero. Send compares against it afterwards; a handler that wrote this very
// value would go unnoticed.
constexpr uint8_t kPoison = 0xCC;

// One property request as the stream class hands it over: the request record at Property
// and the data record at PropertyInfo, each in a heap buffer of exactly its stated size so
// that the sanitizers see any access past it.
struct PropertyRequest {
    Bytes request;
    Bytes data;

    // The request is zeroed to its stated size and then receives as much of the KSPROPERTY header
    // as fits. With requestSize equal to sizeof(GUID), 16 bytes, the set GUID arrives whole but
    // the id is cut off, which is how a request shorter than its header is made. Flags stay 0,
    // because Send picks get or set by the SRB command instead.
    PropertyRequest(const GUID &set, ULONG id, size_t requestSize, size_t dataSize)
        : request(requestSize, 0), data(dataSize, kPoison) {
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        std::memcpy(request.data(), &p, std::min(requestSize, sizeof p));
    }
    // In and Out view the raw bytes as a record and check no size: the buffer must have been made
    // at least sizeof(T) long, otherwise the access itself runs past the heap block.
    template <class T> T &In() { return *reinterpret_cast<T *>(request.data()); }
    template <class T> T &Out() { return *reinterpret_cast<T *>(data.data()); }
};

// What one Send observed. A status alone would not show a handler that refuses a request after it
// has already written part of the reply or the transfer count, so all three are kept.
struct Answer {
    NTSTATUS status;
    ULONG bytes;        // ActualBytesTransferred
    bool dataUntouched; // every data byte still holds the poison
};

// Preset transfer count of each request. Finding it again in Answer::bytes means the handler did
// not set the count at all, which differs from a handler that reports 0 bytes.
constexpr ULONG kUntouched = 0xDEADBEEF;

// Runs the driver against a simulated camera and sends it property requests. Tests look at four
// things: the answer, the requests that reached the camera, the trace lines and the raw bytes of
// the device context.
class PropertyTest : public VoxaTest {
protected:
    // The device keeps a pointer to the camera, so the camera has to be declared first: members
    // are built in order and destroyed in reverse, and the camera thus outlives the device.
    sim::VirtualCamera camera{Description()};
    sim::Device device{&camera};
    DEV_CTX *ctx() { return device.ctx<DEV_CTX>(); }

    // Static because it runs in a member initializer, before the fixture is complete. The three
    // values differ from each other, so a handler that mixes up two controls returns a visibly
    // wrong number.
    static sim::CameraDescription Description() {
        sim::CameraDescription d;
        d.brightness = 5;
        d.contrast = 2;
        d.hue = 1;
        return d;
    }

    // Bring-up causes camera requests and trace lines of its own. Both logs are cleared
    // afterwards, so that a test can compare them exactly with what its own requests caused.
    void SetUp() override {
        VoxaTest::SetUp();
        ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);
        camera.ClearRequests();
        ClearLines();
    }
    void TearDown() override {
        device.SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
        VoxaTest::TearDown();
    }

    // Through the adapter dispatcher, as the stream class sends it.
    Answer Send(bool set, PropertyRequest &p) {
        // An empty buffer is passed as a null pointer with size 0, since data() of an empty vector
        // need not be null. This is how the cases without a reply buffer reach the driver.
        auto *req = reinterpret_cast<PKSPROPERTY>(p.request.empty() ? nullptr : p.request.data());
        STREAM_PROPERTY_DESCRIPTOR desc{req, 0, p.data.empty() ? nullptr : p.data.data(),
                                        static_cast<ULONG>(p.request.size()), static_cast<ULONG>(p.data.size())};
        // The descriptor lives on this stack frame and the SRB points to it, so the driver has to
        // finish the request before SendAdapterSrb returns. The lambda fills in the SRB before it
        // is dispatched.
        sim::SrbRecord &r = device.SendAdapterSrb(set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY,
                                                  [&](HW_STREAM_REQUEST_BLOCK &srb) {
                                                      srb.CommandData.PropertyInfo = &desc;
                                                      srb.ActualBytesTransferred = kUntouched;
                                                  });
        EXPECT_EQ(r.completedByDriver, 1);
        // An empty data buffer counts as untouched. For a set the result means something only if
        // the data still held the poison when sent: Set() overwrites it with a real record, so its
        // answers report false here.
        bool untouched = true;
        for (uint8_t b : p.data) untouched = untouched && b == kPoison;
        return {r.status(), r.srb.ActualBytesTransferred, untouched};
    }

    static PropertyRequest ProcAmp(ULONG id, size_t dataSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S)) {
        return PropertyRequest(PROPSETID_VIDCAP_VIDEOPROCAMP, id, sizeof(KSPROPERTY_VIDEOPROCAMP_S), dataSize);
    }
    // StreamIndex follows the KSPROPERTY header in each of these records, so writing it through
    // the caps record suits all of them. A request of just sizeof(KSPROPERTY) has no room for it,
    // and the size check keeps the helper from writing past the buffer. The default size is that
    // of the frame rates record, which also covers caps and mode.
    static PropertyRequest VideoControl(ULONG id, ULONG streamIndex, size_t dataSize,
                                        size_t requestSize = sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S)) {
        PropertyRequest p(PROPSETID_VIDCAP_VIDEOCONTROL, id, requestSize, dataSize);
        if (requestSize >= sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S))
            p.In<KSPROPERTY_VIDEOCONTROL_CAPS_S>().StreamIndex = streamIndex;
        return p;
    }

    // Reads a control back through the driver. The status check does not stop the test, so after a
    // failed get the returned value is the poison read as a LONG, -858993460. The get also adds
    // trace lines, so compare Lines() before calling this.
    LONG Get(ULONG id) {
        PropertyRequest p = ProcAmp(id);
        EXPECT_EQ(Send(false, p).status, STATUS_SUCCESS);
        return p.Out<KSPROPERTY_VIDEOPROCAMP_S>().Value;
    }
    // The new value travels in the data record, not in the request record. The data record is
    // zeroed first, so that no poison is left in the fields the test does not set.
    Answer Set(ULONG id, LONG value, ULONG flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL) {
        PropertyRequest p = ProcAmp(id);
        p.Out<KSPROPERTY_VIDEOPROCAMP_S>() = KSPROPERTY_VIDEOPROCAMP_S{};
        p.Out<KSPROPERTY_VIDEOPROCAMP_S>().Value = value;
        p.Out<KSPROPERTY_VIDEOPROCAMP_S>().Flags = flags;
        return Send(true, p);
    }

    // Takes a raw copy of the whole device context. Comparing two copies shows a change in any
    // field, without the test having to know which fields a handler might touch.
    Bytes CtxBytes() {
        const auto *b = reinterpret_cast<const uint8_t *>(device.devCtx());
        return Bytes(b, b + sizeof(DEV_CTX));
    }

    // Joins file and condition of each recorded assertion, in order. Expected texts therefore
    // repeat the driver's assertion source to the letter, and rewording an assertion there means
    // changing them here.
    std::vector<std::string> AssertTexts() {
        std::vector<std::string> texts;
        for (const sim::AssertRecord &a : sim::Kernel::Current().Asserts())
            texts.push_back(a.file + ": " + a.condition);
        return texts;
    }

    // The lines of one property SRB: the dispatcher's around the handler's own.
    static std::vector<std::string> Dispatched(bool set, std::vector<std::string> handler) {
        std::vector<std::string> lines{Trace(3, "VOXA_AdapterReceivePacket ++"),
                                       Trace(4, set ? "SRB_SET_DEVICE_PROPERTY" : "SRB_GET_DEVICE_PROPERTY")};
        lines.insert(lines.end(), handler.begin(), handler.end());
        lines.push_back(Trace(3, "VOXA_AdapterReceivePacket --"));
        return lines;
    }
    // Formats a status as the driver's traces do, in lower case and without leading zeros:
    // STATUS_SUCCESS gives 0x0 and STATUS_NOT_SUPPORTED gives 0xc00000bb.
    static std::string Hex(NTSTATUS status) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(status));
        return text;
    }
    // Searches for part of a line, for the case where a message must be absent whatever status it
    // carries.
    static bool AnyLineHas(const std::string &part) {
        for (const std::string &l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

} // namespace

// ---------------- picture controls ----------------

TEST_F(PropertyTest, GetAnswersTheCamerasCurrentValueInACleanRecord) {
    // Indexed by property id: brightness 0, contrast 1, hue 2, with the values from Description().
    const LONG expected[] = {5, 2, 1};
    for (ULONG id = 0; id < 3; ++id) {
        PropertyRequest p = ProcAmp(id);
        ClearLines();
        const Answer a = Send(false, p);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.bytes, 40u);
        // The comparison covers all 40 bytes, so the embedded Property header has to come back as
        // zeros too, neither poison nor a copy of the request.
        KSPROPERTY_VIDEOPROCAMP_S want{};
        want.Value = expected[id];
        want.Flags = want.Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        EXPECT_EQ(std::memcmp(p.data.data(), &want, sizeof want), 0) << "id " << id;
        EXPECT_TRUE(HasLine(Trace(3, "VOXA_GetCameraProperty ++")));
        EXPECT_TRUE(HasLine(Trace(3, "VOXA_GetCameraProperty --( 0x 0 )")));
    }
    EXPECT_TRUE(camera.requests().empty()) << "a get never asks the camera";
}

TEST_F(PropertyTest, SetWithinTheFixedLimitsIsStoredAndSent) {
    const Answer a = Set(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 8);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, 40u);
    ASSERT_EQ(camera.requests().size(), 1u);
    EXPECT_EQ(camera.requests()[0].request, 0x01);
    // The camera counts its controls from 1 while property ids start at 0, so brightness, id 0, is
    // selector 1 and hue, id 2, is selector 3 below. The value sits in the second of the two data
    // bytes.
    EXPECT_EQ(camera.requests()[0].value, 1);
    EXPECT_EQ(camera.requests()[0].data, (Bytes{0x00, 0x08}));
    for (const char *line : {"VOXA_SetCameraProperty ++ ", "Set Brightness( 8 )", "Result(status: 0x0 )",
                             "VOXA_SetCameraProperty -- ( 0x0 ) "})
        EXPECT_TRUE(HasLine(Trace(4, line))) << line << "\n" << AllLines();
    EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), 8);

    // Automatic control is not offered: the value is set as a manual one.
    EXPECT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_HUE, 0, KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO).status, STATUS_SUCCESS);
    EXPECT_EQ(camera.requests().back().value, 3);
    EXPECT_EQ(camera.requests().back().data, (Bytes{0x00, 0x00}));
    EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_HUE), 0);
}

// A set is checked against the range the application was told: the camera's when usable,
// the built-in one otherwise.
TEST_F(PropertyTest, SetIsCheckedAgainstThePublishedRange) {
    // One set against one camera range. When the camera's range is usable it replaces the built-in
    // one in both directions: 0..15 admits a brightness of 12, and 1..4 refuses a hue of 0.
    struct Case {
        ULONG id;
        uint16_t min, max; // the range the camera's block gives for that control
        LONG value;
        NTSTATUS status;
    };
    // An unusable range is dropped as a whole, not clipped. The camera's 10..2 is empty, so 0..8
    // applies: 8 is taken and 10 refused, although the camera named 10 as its minimum. A maximum
    // of 256 does not fit in one byte, so contrast stays at 0..6, while 255 still fits and is
    // accepted for hue.
    const Case cases[] = {
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, .min = 0, .max = 8, .value = 9, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, .min = 0, .max = 8, .value = -1, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, .min = 0, .max = 8, .value = 0, .status = STATUS_SUCCESS},
        {.id = KSPROPERTY_VIDEOPROCAMP_CONTRAST, .min = 0, .max = 6, .value = 7, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_CONTRAST, .min = 0, .max = 6, .value = -1, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_CONTRAST, .min = 0, .max = 6, .value = 6, .status = STATUS_SUCCESS},
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE, .min = 0, .max = 6, .value = 7, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE, .min = 0, .max = 6, .value = -1, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .min = 0,
         .max = 15,
         .value = 12,
         .status = STATUS_SUCCESS}, // above the built-in 8
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, .min = 0, .max = 15, .value = 15, .status = STATUS_SUCCESS},
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .min = 0,
         .max = 15,
         .value = 16,
         .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE,
         .min = 1,
         .max = 4,
         .value = 0,
         .status = STATUS_INVALID_PARAMETER}, // within the built-in 0..6
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE, .min = 1, .max = 4, .value = 5, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE, .min = 1, .max = 4, .value = 4, .status = STATUS_SUCCESS},
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE,
         .min = 0,
         .max = 255,
         .value = 255,
         .status = STATUS_SUCCESS}, // the most one byte carries
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .min = 10,
         .max = 2,
         .value = 8,
         .status = STATUS_SUCCESS}, // empty: built-in 0..8 kept
        {.id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
         .min = 10,
         .max = 2,
         .value = 10,
         .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE,
         .min = 65535,
         .max = 65535,
         .value = 6,
         .status = STATUS_SUCCESS}, // past one byte: built-in 0..6
        {.id = KSPROPERTY_VIDEOPROCAMP_HUE, .min = 65535, .max = 65535, .value = 7, .status = STATUS_INVALID_PARAMETER},
        {.id = KSPROPERTY_VIDEOPROCAMP_CONTRAST, .min = 0, .max = 256, .value = 6, .status = STATUS_SUCCESS},
        {.id = KSPROPERTY_VIDEOPROCAMP_CONTRAST, .min = 0, .max = 256, .value = 7, .status = STATUS_INVALID_PARAMETER},
        {.id = 3, .min = 0, .max = 6, .value = 1, .status = STATUS_NOT_SUPPORTED},
    };
    const char *const names[] = {"Brightness", "Contrast", "Hue"};
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.value) + " camera range " +
                     std::to_string(c.min) + ".." + std::to_string(c.max));
        // Each case starts from the tables as they were at load. Without this, a range published
        // for an earlier case could still be in force where a later one expects the built-in
        // range.
        voxatest::TablesAtLoad().Restore();
        sim::CameraDescription d = Description();
        // One row for each control, minimum then maximum, pointing into this round's description.
        // Id 3 has no row, hence the test before the write below.
        uint16_t *bounds[][2] = {
            {&d.brightnessMin, &d.brightnessMax}, {&d.contrastMin, &d.contrastMax}, {&d.hueMin, &d.hueMax}};
        if (c.id < 3) *bounds[c.id][0] = c.min, *bounds[c.id][1] = c.max;
        camera.SetDescription(d);
        // The driver has to be initialised again after the description changes, so that it picks
        // up the new range. The logs are cleared and the context is saved after that, so that the
        // checks below see the effect of the set alone.
        ASSERT_EQ(VOXA_Initialize(nullptr, device.devCtx()), STATUS_SUCCESS);
        camera.ClearRequests();
        ClearLines();
        const Bytes saved = CtxBytes();

        const Answer a = Set(c.id, c.value);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.bytes, c.status == STATUS_SUCCESS ? 40u : 0u);
        // The value is traced before it is checked.
        std::vector<std::string> handler{Trace(4, "VOXA_SetCameraProperty ++ ")};
        // Id 3 names no control, so its trace holds just the entry and exit lines with the status,
        // and there is no entry in names to look up.
        if (c.id < 3) {
            handler.push_back(Trace(4, std::string("Set ") + names[c.id] + "( " + std::to_string(c.value) + " )"));
            handler.push_back(Trace(4, "Result(status: " + Hex(c.status) + " )"));
        }
        handler.push_back(Trace(4, "VOXA_SetCameraProperty -- ( " + Hex(c.status) + " ) "));
        // Compares the complete trace, order included. It has to stay ahead of the Get below,
        // whose own SRB would add lines.
        EXPECT_EQ(Lines(), Dispatched(true, handler));
        if (c.status == STATUS_SUCCESS) {
            ASSERT_EQ(camera.requests().size(), 1u);
            EXPECT_EQ(camera.requests()[0].request, 0x01);
            EXPECT_EQ(camera.requests()[0].value, c.id + 1) << "selector";
            EXPECT_EQ(camera.requests()[0].data, (Bytes{0x00, static_cast<uint8_t>(c.value)}));
            EXPECT_EQ(Get(c.id), c.value);
        } else {
            EXPECT_TRUE(camera.requests().empty());
            EXPECT_EQ(CtxBytes(), saved) << "device context changed";
        }
    }
}

// Indexes outside the three controls, as only a direct caller could pass them: nothing is
// written, not even the transfer count.
TEST_F(PropertyTest, ProcAmpIndexesOutsideTheThreeControlsAreNotSupported) {
    // VOXA_GetProcAmpValue and VOXA_SetProcAmpValue take the index counted from 1, so 0 and 4 are
    // the nearest values on either side of the three controls.
    for (LONG index : {0, 4}) {
        SCOPED_TRACE("index " + std::to_string(index));
        Bytes reply(sizeof(KSPROPERTY_VIDEOPROCAMP_S), kPoison);
        // The call skips the dispatcher, so there is no request record: Property is null and its
        // size 0. The reply buffer is large enough, which leaves the index as the reason for the
        // refusal.
        STREAM_PROPERTY_DESCRIPTOR getDesc{nullptr, 0, reply.data(), 0, static_cast<ULONG>(reply.size())};
        HW_STREAM_REQUEST_BLOCK get{};
        get.CommandData.PropertyInfo = &getDesc;
        get.ActualBytesTransferred = kUntouched;
        EXPECT_EQ(VOXA_GetProcAmpValue(index, ctx(), &get), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(reply, Bytes(sizeof(KSPROPERTY_VIDEOPROCAMP_S), kPoison));
        EXPECT_EQ(get.ActualBytesTransferred, kUntouched);

        KSPROPERTY_VIDEOPROCAMP_S record{};
        record.Value = 1;
        STREAM_PROPERTY_DESCRIPTOR setDesc{nullptr, 0, &record, 0, sizeof record};
        HW_STREAM_REQUEST_BLOCK set{};
        set.CommandData.PropertyInfo = &setDesc;
        ClearLines();
        const Bytes saved = CtxBytes();
        EXPECT_EQ(VOXA_SetProcAmpValue(index, ctx(), &set), STATUS_NOT_SUPPORTED);
        // These strings must match the driver's trace to the letter, spelling included. The value
        // 1 is traced even though the index is then refused.
        EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(4, "Set Unknow cammand( 1 )"), Trace(4, "Invalid Property"),
                                                     Trace(4, "Result(status: 0xc00000bb )")}));
        EXPECT_EQ(CtxBytes(), saved);
    }
    EXPECT_TRUE(camera.requests().empty());
}

// Only exact success counts as taken: an informational status is no error, so it is not
// traced as a failed request, yet the set reports no bytes and the value is not recorded:
// a get reports what the camera last took.
TEST_F(PropertyTest, SetTheCameraRefusesKeepsTheOldValueAndFails) {
    // The first status is negative as an NTSTATUS, an error. The second is positive, so a plain
    // test for failure would let it pass as success; it shows that the driver compares with
    // STATUS_SUCCESS itself.
    for (NTSTATUS refusal : {static_cast<NTSTATUS>(0xC0000001L), static_cast<NTSTATUS>(0x40000000L)}) {
        SCOPED_TRACE(Hex(refusal));
        const LONG before = Get(KSPROPERTY_VIDEOPROCAMP_CONTRAST);
        // If the old value were already 6, a refused set that was recorded all the same would look
        // no different from one that was not.
        ASSERT_NE(before, 6);
        camera.refuseRequest = 0x01;
        // Selector 2 is contrast, property id 1 plus one.
        camera.refuseSelector = 2;
        camera.refuseStatus = refusal;
        ClearLines();
        const Answer a = Set(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 6);
        EXPECT_EQ(a.status, refusal);
        EXPECT_EQ(a.bytes, 0u);
        if (refusal < 0) {
            EXPECT_TRUE(HasLine(Trace(2, "Exe VenCmd(status: " + Hex(refusal) + " )"))) << AllLines();
        } else {
            EXPECT_FALSE(AnyLineHas("Exe VenCmd")) << AllLines();
        }
        EXPECT_TRUE(HasLine(Trace(4, "Result(status: " + Hex(refusal) + " )")));
        EXPECT_TRUE(HasLine(Trace(4, "VOXA_SetCameraProperty -- ( " + Hex(refusal) + " ) ")));
        // Lifts the refusal before the closing Set, which shows that a refused request does not
        // keep the control from being set later. That Set also leaves contrast at 2 for the next
        // round.
        camera.refuseRequest = -2;
        EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_CONTRAST), before);
        ASSERT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 2).status, STATUS_SUCCESS);
        EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_CONTRAST), 2);
    }
}

// The whole 16-byte set GUID decides: one differing in its last byte only is another set.
TEST_F(PropertyTest, UnknownPropertiesAreNotSupported) {
    // Data4[7] is the last byte of the GUID. Flipping its lowest bit leaves the other 15 bytes
    // equal, so a comparison that stopped short would take this for the real set.
    GUID nearProcAmp = PROPSETID_VIDCAP_VIDEOPROCAMP;
    nearProcAmp.Data4[7] ^= 0x01;
    GUID nearVideoControl = PROPSETID_VIDCAP_VIDEOCONTROL;
    nearVideoControl.Data4[7] ^= 0x01;
    for (const GUID &set : {KSDATAFORMAT_TYPE_VIDEO, nearProcAmp, nearVideoControl}) {
        for (bool isSet : {false, true}) {
            SCOPED_TRACE(voxatest::GuidText(set) + (isSet ? " set" : " get"));
            PropertyRequest other(set, 0, sizeof(KSPROPERTY_VIDEOPROCAMP_S), 40);
            const Bytes saved = CtxBytes();
            const Answer a = Send(isSet, other);
            EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
            // For an unknown set the count is not written in either direction. A proc-amp set that
            // is refused differs: it reports 0 bytes.
            EXPECT_EQ(a.bytes, kUntouched);
            EXPECT_TRUE(a.dataUntouched);
            EXPECT_EQ(CtxBytes(), saved);
        }
    }
    EXPECT_TRUE(camera.requests().empty());
    // Here the set is known but the item is not. The get then returns without its exit trace,
    // unlike the video control get, which traces its exit even for an unknown item.
    PropertyRequest saturation = ProcAmp(3);
    ClearLines();
    const Answer a = Send(false, saturation);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(a.bytes, kUntouched);
    EXPECT_TRUE(a.dataUntouched);
    for (const std::string &line : Lines())
        EXPECT_EQ(line.find("VOXA_GetCameraProperty --"), std::string::npos) << "no exit trace: " << line;
}

// ---------------- video control ----------------

TEST_F(PropertyTest, VideoControlCapsAndModeAnswerZeroRecords) {
    // The reply starts out as poison, so 32 zero bytes prove that the whole record was written.
    // Caps are answered for stream 0 and refused for stream 1, whereas mode is answered for stream
    // 7 as well.
    PropertyRequest caps = VideoControl(KSPROPERTY_VIDEOCONTROL_CAPS, 0, 32);
    Answer a = Send(false, caps);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, 32u);
    EXPECT_EQ(caps.data, Bytes(32, 0));

    PropertyRequest caps1 = VideoControl(KSPROPERTY_VIDEOCONTROL_CAPS, 1, 32);
    a = Send(false, caps1);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(a.dataUntouched);

    for (ULONG stream : {0u, 7u}) {
        PropertyRequest mode = VideoControl(KSPROPERTY_VIDEOCONTROL_MODE, stream, 32);
        a = Send(false, mode);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.bytes, 32u);
        EXPECT_EQ(mode.data, Bytes(32, 0));
    }

    // A mode set is taken and changes nothing.
    PropertyRequest set = VideoControl(KSPROPERTY_VIDEOCONTROL_MODE, 0, 32, sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S));
    set.In<KSPROPERTY_VIDEOCONTROL_MODE_S>().Mode = 0x7F;
    ClearLines();
    EXPECT_EQ(Send(true, set).status, STATUS_SUCCESS);
    EXPECT_TRUE(HasLine(Trace(3, "VOXA_SetCameraControl ++")));
    EXPECT_TRUE(HasLine(Trace(3, "VOXA_SetCameraControl (0x0) --")));
    PropertyRequest mode = VideoControl(KSPROPERTY_VIDEOCONTROL_MODE, 0, 32);
    EXPECT_EQ(Send(false, mode).status, STATUS_SUCCESS);
    EXPECT_EQ(mode.Out<KSPROPERTY_VIDEOCONTROL_MODE_S>().Mode, 0);

    // Id 4 lies just past the last item, mode. The 64-byte buffer exceeds every reply size used
    // here, so the refusal cannot be due to size.
    PropertyRequest unknown = VideoControl(4, 0, 64);
    ClearLines();
    EXPECT_EQ(Send(false, unknown).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{Trace(3, "VOXA_AdapterReceivePacket ++"), Trace(4, "SRB_GET_DEVICE_PROPERTY"),
                                        Trace(3, "VOXA_GetCameraControl ++"), Trace(4, " Unknown"),
                                        Trace(3, "VOXA_GetCameraControl --( 0xc00000bb )"),
                                        Trace(3, "VOXA_AdapterReceivePacket --")}));
    EXPECT_TRUE(camera.requests().empty());
}

TEST_F(PropertyTest, VideoControlGetsTraceTheirItemVerbatim) {
    struct Case {
        ULONG id;
        size_t replySize;
        const char *item; // every item line begins with a blank
    };
    const Case cases[] = {
        {KSPROPERTY_VIDEOCONTROL_CAPS, 32, " KSPROPERTY_VIDEOCONTROL_CAPS"},
        {KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, 56, " KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE"},
        {KSPROPERTY_VIDEOCONTROL_FRAME_RATES, 16, " KSPROPERTY_VIDEOCONTROL_FRAME_RATES"},
        {KSPROPERTY_VIDEOCONTROL_MODE, 32, " KSPROPERTY_VIDEOCONTROL_MODE"},
    };
    // The actual frame rate is refused until a stream has been opened, and that case would
    // otherwise fail. The flag is set directly, which spares the test a real open.
    ctx()->bStreamOpened = TRUE;
    for (const Case &c : cases) {
        PropertyRequest p = VideoControl(c.id, 0, c.replySize);
        ClearLines();
        EXPECT_EQ(Send(false, p).status, STATUS_SUCCESS) << c.item;
        EXPECT_EQ(Lines(), Dispatched(false, {Trace(3, "VOXA_GetCameraControl ++"), Trace(4, c.item),
                                              Trace(3, "VOXA_GetCameraControl --( 0x0 )")}));
    }
}

TEST_F(PropertyTest, FrameRatesFollowTheSizeProtocol) {
    // A reply size of 0 asks how much room is needed: the answer is STATUS_BUFFER_OVERFLOW with 16
    // as the count. A nonzero size that is too small, such as 8, gets STATUS_BUFFER_TOO_SMALL and
    // no count.
    PropertyRequest query = VideoControl(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, 0, 0);
    Answer a = Send(false, query);
    EXPECT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.bytes, 16u);

    PropertyRequest small = VideoControl(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, 0, 8);
    a = Send(false, small);
    EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.bytes, kUntouched);
    EXPECT_TRUE(a.dataUntouched);

    PropertyRequest list = VideoControl(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, 0, 16);
    // RangeIndex and Dimensions match nothing the camera offers, and the request still succeeds:
    // the driver does not use them to choose the list.
    list.In<KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S>().RangeIndex = 9;
    list.In<KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S>().Dimensions = {1234, 5678};
    a = Send(false, list);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, 16u);
    // The 16 bytes are an 8-byte KSMULTIPLE_ITEM head, whose Size counts itself, and one 8-byte
    // frame interval. Intervals are in units of 100 ns, so 666666 is about 66.7 ms, or 15 frames
    // per second.
    KSMULTIPLE_ITEM head;
    int64_t interval;
    std::memcpy(&head, list.data.data(), sizeof head);
    std::memcpy(&interval, list.data.data() + sizeof head, sizeof interval);
    EXPECT_EQ(head.Size, 16u);
    EXPECT_EQ(head.Count, 1u);
    EXPECT_EQ(interval, 666666);
    EXPECT_TRUE(HasLine(Trace(4, " KSPROPERTY_VIDEOCONTROL_FRAME_RATES")));

    PropertyRequest other = VideoControl(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, 1, 16);
    a = Send(false, other);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(a.dataUntouched);
}

TEST_F(PropertyTest, ActualFrameRateNeedsAnOpenedStreamAndStaysAfterClose) {
    // Sends one request with a fresh, poisoned reply and hands back both the answer and the
    // buffer, so that no reply can be mistaken for an earlier one.
    auto ask = [&](ULONG stream, Answer *answer) {
        PropertyRequest p = VideoControl(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, stream, 56);
        *answer = Send(false, p);
        return p;
    };
    Answer a{};
    ask(0, &a);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED) << "no stream opened since initialisation";
    EXPECT_TRUE(a.dataUntouched);

    ctx()->bStreamOpened = TRUE; // what an accepted open leaves; a close does not clear it
    PropertyRequest p = ask(0, &a);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, 56u);
    // With lFrameRate still 0 the driver reports the nominal interval in both rate fields. The
    // rest of the record must be zero, since all 56 bytes are compared.
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S want{};
    want.CurrentActualFrameRate = want.CurrentMaxAvailableFrameRate = 666666; // nothing measured yet
    EXPECT_EQ(std::memcmp(p.data.data(), &want, sizeof want), 0);

    // Differs from the nominal 666666, so the answer can come from nowhere but the measured value,
    // and both fields have to follow it.
    ctx()->lFrameRate = 700001;
    p = ask(0, &a);
    EXPECT_EQ(p.Out<KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S>().CurrentActualFrameRate, 700001);
    EXPECT_EQ(p.Out<KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S>().CurrentMaxAvailableFrameRate, 700001);

    ask(1, &a);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);

    ASSERT_EQ(VOXA_Initialize(nullptr, device.devCtx()), STATUS_SUCCESS);
    ask(0, &a);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED) << "initialisation forgets the opened stream";
    EXPECT_EQ(ctx()->lFrameRate, 0u) << "and the measure";
}

// ---------------- buffers shorter than stated needs ----------------

// A handler never writes past PropertyOutputSize nor reads past PropertyInputSize: it answers
// STATUS_BUFFER_TOO_SMALL and leaves the reply, the transfer count and the device alone. The
// debug assertion, where there is one, still reports first.
TEST_F(PropertyTest, ShortBuffersAreRefusedUntouched) {
    // Each case shortens one buffer and leaves the other long enough, so the refusal can be traced
    // to that buffer. An empty asserts list means that the driver must refuse without any
    // assertion.
    struct Case {
        const char *name;
        bool set;
        PropertyRequest request;
        std::vector<std::string> asserts;
    };
    // Reply sizes are mostly one byte below the need, such as 39 of 40 or 55 of 56. The 20-byte
    // set record ends before Value, which starts at offset 24. The last request holds just the set
    // GUID, so not even the property id can be read from it.
    Case cases[] = {
        {.name = "proc-amp get, 39-byte reply",
         .set = false,
         .request = ProcAmp(0, 39),
         .asserts = {"prpfun_get: pPropDesc->PropertyOutputSize >= sizeof(KSPROPERTY_VIDEOPROCAMP_S)"}},
        {.name = "proc-amp get, no reply buffer",
         .set = false,
         .request = ProcAmp(1, 0),
         .asserts = {"prpfun_get: pPropDesc->PropertyOutputSize >= sizeof(KSPROPERTY_VIDEOPROCAMP_S)"}},
        {.name = "proc-amp set, 20-byte data record", .set = true, .request = ProcAmp(0, 20), .asserts = {}},
        {.name = "caps, 31-byte reply",
         .set = false,
         .request = VideoControl(KSPROPERTY_VIDEOCONTROL_CAPS, 0, 31),
         .asserts = {"prpfun_get: pPropDesc->PropertyOutputSize >= lSize"}},
        {.name = "caps, request without a stream index",
         .set = false,
         .request = VideoControl(KSPROPERTY_VIDEOCONTROL_CAPS, 0, 32, sizeof(KSPROPERTY)),
         .asserts = {}},
        {.name = "actual frame rate, 55-byte reply",
         .set = false,
         .request = VideoControl(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, 0, 55),
         .asserts = {"prpfun_get: pPropDesc->PropertyOutputSize >= lSize"}},
        {.name = "frame rates, request without a stream index",
         .set = false,
         .request = VideoControl(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, 0, 16, sizeof(KSPROPERTY)),
         .asserts = {}},
        {.name = "mode, 31-byte reply",
         .set = false,
         .request = VideoControl(KSPROPERTY_VIDEOCONTROL_MODE, 0, 31),
         .asserts = {}},
        {.name = "request shorter than a KSPROPERTY",
         .set = false,
         .request = PropertyRequest(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, sizeof(GUID), 40),
         .asserts = {}},
    };
    // Without an opened stream the 55-byte case would be answered with STATUS_NOT_SUPPORTED and
    // would not test the size. It is set before the contexts are saved, so it does not count as a
    // change.
    ctx()->bStreamOpened = TRUE;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Kernel::Current().ClearAsserts();
        const Bytes saved = CtxBytes();
        const Answer a = Send(c.set, c.request);
        EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_TRUE(a.dataUntouched);
        // A refused proc-amp set writes 0 as its count, while the gets leave the preset count in
        // place.
        EXPECT_EQ(a.bytes, c.set ? 0u : kUntouched);
        EXPECT_EQ(CtxBytes(), saved);
        EXPECT_EQ(AssertTexts(), c.asserts);
    }
    EXPECT_TRUE(camera.requests().empty());

    // A mode set reads nothing from its record: a short one is reported and still taken.
    sim::Kernel::Current().ClearAsserts();
    PropertyRequest shortSet = VideoControl(KSPROPERTY_VIDEOCONTROL_MODE, 0, 32, sizeof(KSPROPERTY));
    EXPECT_EQ(Send(true, shortSet).status, STATUS_SUCCESS);
    EXPECT_EQ(AssertTexts(),
              std::vector<std::string>{
                  "prpfun_set: pPropDesc->PropertyInputSize >= sizeof (KSPROPERTY_VIDEOCONTROL_MODE_S)"});
}
