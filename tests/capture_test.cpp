// Pipe configuration, the idle callbacks, frame-size selection and capture start/stop, each
// reached through the callback table the driver registered, the way the class extension
// calls them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/call_log.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

// Decoder memory and the driver's own blocks come from the same simulated pool; this tag lets a
// test count the decoder's blocks apart from those under VOXA_POOL_TAG.
constexpr ULONG kDecoderTag = VOXA_MAKE_TAG('V', 'J', 'P', 'G');

// Builds a 24-bit format whose image size is three bytes a pixel, so 320x240 gives 230400. The
// product is taken in LONG before the cast, so only ordinary picture sizes belong here; the
// extreme sizes tried further down are written straight into the device context instead.
KS_DATAFORMAT_VIDEOINFOHEADER FormatOf(LONG width, LONG height) {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    f.DataFormat.FormatSize = sizeof f;
    f.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    f.VideoInfoHeader.bmiHeader.biWidth = width;
    f.VideoInfoHeader.bmiHeader.biHeight = height;
    f.VideoInfoHeader.bmiHeader.biBitCount = 24;
    f.VideoInfoHeader.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * 3);
    return f;
}

// An interface record of `pipes` pipes in a buffer of exactly its Length.
std::vector<uint8_t> InterfaceRecord(ULONG pipes) {
    // The 0x11 filler gives every field not set below a known non-zero value, so a whole-record
    // comparison shows any stray write.
    std::vector<uint8_t> bytes(VOXA_USB_INTERFACE_SIZE(pipes), 0x11);
    auto *info = reinterpret_cast<USBD_INTERFACE_INFORMATION *>(bytes.data());
    info->Length = static_cast<USHORT>(bytes.size());
    info->NumberOfPipes = pipes;
    // The pipes are reached by offset and not through the declared array, so the same code serves
    // records of zero, one or three pipes.
    auto *pipe = reinterpret_cast<USBD_PIPE_INFORMATION *>(bytes.data() + offsetof(USBD_INTERFACE_INFORMATION, Pipes));
    // 0x1234 is neither of the sizes the driver sets (32768 and 4096), so a test can tell a pipe
    // that was configured from one that was left alone.
    for (ULONG i = 0; i < pipes; ++i) pipe[i].MaximumTransferSize = 0x1234;
    if (pipes > 0) pipe[0].PipeType = UsbdPipeTypeBulk;
    return bytes;
}

// Copies the pipe out by offset, which needs no aligned or typed access to the byte buffer. There
// is no bounds check: the index must be below the pipe count the record was built with.
ULONG TransferSize(const std::vector<uint8_t> &record, int pipe) {
    USBD_PIPE_INFORMATION p;
    std::memcpy(&p, record.data() + offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipe * sizeof p, sizeof p);
    return p.MaximumTransferSize;
}

// Fixture that puts one simulated device on one simulated camera. Tests drive the driver through
// its callback tables, then judge it by four records: the requests the camera received, the trace
// lines, the pool's counters and the fields of the device context.
class CaptureTest : public VoxaTest {
protected:
    void SetUp() override {
        VoxaTest::SetUp();
        // The base fixture is set up first, and the device is built on it with the address of the
        // camera member.
        device = std::make_unique<sim::Device>(&camera);
    }
    void TearDown() override {
        // The reverse of SetUp: the device is destroyed while the base fixture's state is still in
        // place.
        device.reset();
        VoxaTest::TearDown();
    }

    DEV_CTX *ctx() { return device->ctx<DEV_CTX>(); }
    // The table of the Ex callbacks, which take a stream number or list size. Tests of the
    // version-1 routines go to CameraCallbacks directly.
    const USBCAMEX_DEVICE_DATA2 &table() { return CameraCallbacksEx; }

    // Calls the Ex configuration slot. The list size counts two-byte entries, not bytes, so a
    // UCHAR[3][2] is passed as 3. A null record reaches the driver as a null interface pointer.
    NTSTATUS ConfigureEx(std::vector<uint8_t> *record, UCHAR *list, ULONG listSize) {
        return table().CamConfigureEx(nullptr, device->devCtx(),
                                      record ? reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record->data()) : nullptr,
                                      nullptr, listSize, list, nullptr);
    }
    NTSTATUS Allocate(const KS_DATAFORMAT_VIDEOINFOHEADER &format, ULONG *length, ULONG stream = 0) {
        // The slot takes a pointer to a writable format, so it gets a local copy; that also lets
        // callers pass a temporary straight from FormatOf.
        KS_DATAFORMAT_VIDEOINFOHEADER copy = format;
        return table().CamAllocateBandwidthEx(nullptr, device->devCtx(), length, &copy, stream);
    }
    NTSTATUS Start(ULONG stream = 0) { return table().CamStartCaptureEx(nullptr, device->devCtx(), stream); }
    NTSTATUS Stop(ULONG stream = 0) { return table().CamStopCaptureEx(nullptr, device->devCtx(), stream); }

    // The vendor requests as (request, value, second data byte).
    std::vector<std::vector<int>> Requests() {
        // Checks the shape every request must share while converting it, so the tests compare only
        // the parts that vary. Requests pile up until ClearRequests, and a refused one is listed
        // too. Each call to this helper repeats the checks but does not empty the list.
        std::vector<std::vector<int>> out;
        for (const sim::VendorRequest &r : camera.requests()) {
            EXPECT_FALSE(r.toHost);
            EXPECT_EQ(r.index, 0);
            EXPECT_EQ(r.lengthIn, 2u);
            EXPECT_TRUE(r.hadCompletion); // waited for should it pend
            EXPECT_EQ(r.data.size(), 2u);
            if (r.data.size() == 2) {
                EXPECT_EQ(r.data[0], 0x00);
            }
            // A payload of the wrong length yields -1 as its last element, which matches no
            // expected row and avoids reading past the data.
            out.push_back({r.request, r.value, r.data.size() == 2 ? r.data[1] : -1});
        }
        return out;
    }

    static std::vector<std::string> AssertTexts() { return VoxaTest::AssertTexts("VoxaDrv"); }

    // Declared before the device because members are destroyed in reverse order: the device keeps
    // this camera's address, so the camera has to outlive it.
    sim::VirtualCamera camera;
    std::unique_ptr<sim::Device> device;
};

// Streaming on and off as Requests() reports them: request 0x00, value 6, and the second data byte
// as the switch.
const std::vector<int> kStreamingOn = {0x00, 6, 1};
const std::vector<int> kStreamingOff = {0x00, 6, 0};

using voxatest::Call;
// The same two requests in the form of the call log, with both data bytes. The log also holds
// frees and decoder calls, so it can prove the order between them, which Requests() cannot.
const Call kCallStreamingOn = Call::Vendor(0x00, 6, {0x00, 0x01});
const Call kCallStreamingOff = Call::Vendor(0x00, 6, {0x00, 0x00});
// The frame buffer a capture start sizes for the longest picture believed at a frame size:
// 1.5 bytes a pixel plus 16 KiB of header room, at least 64 KiB, at most 4 MiB.
constexpr ULONG kBuffer320x240 = 320 * 240 * 3 / 2 + 0x4000;

// ---------------------------------------------------------------------------------------
// Pipe configuration
// ---------------------------------------------------------------------------------------

TEST_F(CaptureTest, ConfigurationSetsPipeRolesTransferSizesAndKeepsACopy) {
    std::vector<uint8_t> record = InterfaceRecord(2);
    // One entry more than the record has pipes. The third must keep its 0xEE bytes, which shows
    // that the driver fills entries by pipe and not by the size of the list.
    UCHAR list[3][2] = {{0xEE, 0xEE}, {0xEE, 0xEE}, {0xEE, 0xEE}};

    EXPECT_EQ(ConfigureEx(&record, &list[0][0], 3), STATUS_SUCCESS);

    EXPECT_EQ(std::vector<UCHAR>(&list[0][0], &list[0][0] + 6),
              (std::vector<UCHAR>{0x01, 0x01, 0x00, 0x08, 0xEE, 0xEE}));
    // The driver writes the transfer sizes into the caller's record, replacing 0x1234 in both
    // pipes.
    EXPECT_EQ(TransferSize(record, 0), 32768u);
    EXPECT_EQ(TransferSize(record, 1), 4096u);
    ASSERT_NE(ctx()->pUsbInterfaceInfo, nullptr);
    // Equality with the record as it stands after the call means that the kept copy includes the
    // new transfer sizes, not the values handed in.
    EXPECT_EQ(std::memcmp(ctx()->pUsbInterfaceInfo, record.data(), record.size()), 0);
    ASSERT_EQ(sim::Kernel::Current().LiveBlocks().size(), 1u);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocks()[0].tag, VOXA_POOL_TAG);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocks()[0].size, record.size());
    EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "VOXA_ConfigureEx ++"), Trace(3, "VOXA_Configure ++"),
                                                 Trace(3, "VOXA_Configure -- ( 0x0 )"),
                                                 Trace(3, "VOXA_ConfigureEx -- ( 0x0 )")}));
    EXPECT_TRUE(AssertTexts().empty());
    // The kept copy is a pool block, released here by hand. The context's pointer is not cleared
    // by this, so nothing after it may follow the pointer.
    ExFreePool(ctx()->pUsbInterfaceInfo);
}

TEST_F(CaptureTest, ConfigurationRefusesAShortListOrNoRecord) {
    struct Case {
        const char *name;
        bool record;
        ULONG listSize;
        bool list;
    } cases[] = {{.name = "one entry", .record = true, .listSize = 1, .list = true},
                 {.name = "no entries", .record = true, .listSize = 0, .list = true},
                 {.name = "no record", .record = false, .listSize = 2, .list = true},
                 {.name = "no list", .record = true, .listSize = 2, .list = false}};
    // Each case breaks a single precondition and leaves the others valid: a list of fewer than two
    // entries, a missing record or a missing list.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        // Record and list are rebuilt for each case, so a write made in one cannot hide in the
        // next.
        std::vector<uint8_t> record = InterfaceRecord(2);
        const std::vector<uint8_t> before = record;
        UCHAR list[2][2] = {{0xEE, 0xEE}, {0xEE, 0xEE}};
        EXPECT_EQ(ConfigureEx(c.record ? &record : nullptr, c.list ? &list[0][0] : nullptr, c.listSize),
                  STATUS_NOT_SUPPORTED);
        EXPECT_EQ(record, before);
        EXPECT_EQ(list[0][0], 0xEE);
        EXPECT_EQ(list[1][1], 0xEE);
        EXPECT_EQ(ctx()->pUsbInterfaceInfo, nullptr);
        // The pool counter is not reset between cases, so zero here means no case so far has
        // allocated anything.
        EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, 0u);
        // There is no VOXA_Configure line: the Ex routine refuses by itself, before it hands over
        // to the version-1 routine.
        EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "VOXA_ConfigureEx ++"), Trace(1, "Invalid device"),
                                                     Trace(3, "VOXA_ConfigureEx -- ( 0xc00000bb )")}));
    }
}

TEST_F(CaptureTest, ConfigurationWithoutPoolWritesTheListButNotTheRecord) {
    std::vector<uint8_t> record = InterfaceRecord(2);
    const std::vector<uint8_t> before = record;
    UCHAR list[2][2] = {};
    // Fails the next allocation, which is the one for the kept copy of the record.
    sim::Kernel::Current().FailNthAllocation(1);

    EXPECT_EQ(ConfigureEx(&record, &list[0][0], 2), STATUS_INSUFFICIENT_RESOURCES);

    // The order inside the driver shows here: the list is filled before the allocation, the
    // transfer sizes are written only after it succeeds. On failure the caller therefore sees a
    // complete list of 01 01 00 08 while both pipes still read 0x1234.
    EXPECT_EQ(record, before);
    EXPECT_EQ(std::vector<UCHAR>(&list[0][0], &list[0][0] + 4), (std::vector<UCHAR>{0x01, 0x01, 0x00, 0x08}));
    EXPECT_EQ(ctx()->pUsbInterfaceInfo, nullptr);
    EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "VOXA_ConfigureEx ++"), Trace(3, "VOXA_Configure ++"),
                                                 Trace(3, "VOXA_Configure -- ( 0xc000009a )"),
                                                 Trace(3, "VOXA_ConfigureEx -- ( 0xc000009a )")}));

    // The version-1 routine writes the pipe indices all the same.
    LONG data = -1, sync = -1;
    // The earlier failure was used up by the Ex call, so it is armed again for this one.
    sim::Kernel::Current().FailNthAllocation(1);
    EXPECT_EQ(CameraCallbacks.CamConfigure(nullptr, device->devCtx(),
                                           reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record.data()), nullptr, &data,
                                           &sync),
              STATUS_INSUFFICIENT_RESOURCES);
    // Both start at -1, so 0 and 1 can only have been written by the failing call: pipe 0 for
    // data, pipe 1 for sync.
    EXPECT_EQ(data, 0);
    EXPECT_EQ(sync, 1);
}

TEST_F(CaptureTest, SecondConfigurationReplacesTheCopyWithoutLosingTheOld) {
    std::vector<uint8_t> record = InterfaceRecord(2);
    UCHAR list[2][2] = {};
    ASSERT_EQ(ConfigureEx(&record, &list[0][0], 2), STATUS_SUCCESS);
    std::vector<uint8_t> larger = InterfaceRecord(3);

    // The list has two entries while the record has three pipes, and the call still succeeds: two
    // entries are the minimum, not one for each pipe.
    EXPECT_EQ(ConfigureEx(&larger, &list[0][0], 2), STATUS_SUCCESS);

    // the copy is replaced above: a handled case, not an assertion
    EXPECT_TRUE(AssertTexts().empty());
    // One live block of the new size means the first copy was freed. Had it merely been
    // overwritten in the context, two blocks would remain.
    ASSERT_EQ(sim::Kernel::Current().LiveBlocks().size(), 1u);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocks()[0].size, larger.size());
    EXPECT_EQ(std::memcmp(ctx()->pUsbInterfaceInfo, larger.data(), larger.size()), 0);
    ExFreePool(ctx()->pUsbInterfaceInfo);
}

// Through the version-1 slot nothing vets the record: its Length and pipe count decide.
TEST_F(CaptureTest, VersionOneConfigurationRefusesARecordOfFewerThanTwoPipes) {
    // Both the Length word and the pipe count have to allow for two pipes. The cases let each of
    // them claim two while the other says one, so a check of either alone would let one of the
    // cases through.
    struct Case {
        const char *name;
        ULONG pipesInBuffer;
        ULONG numberOfPipes;
        size_t length; // the Length word, and the buffer handed over
    } cases[] = {
        {.name = "one pipe", .pipesInBuffer = 1, .numberOfPipes = 1, .length = VOXA_USB_INTERFACE_SIZE(1)},
        {.name = "count says two, Length one",
         .pipesInBuffer = 1,
         .numberOfPipes = 2,
         .length = VOXA_USB_INTERFACE_SIZE(1)},
        {.name = "Length says two, count one",
         .pipesInBuffer = 2,
         .numberOfPipes = 1,
         .length = VOXA_USB_INTERFACE_SIZE(2)},
        {.name = "no pipes", .pipesInBuffer = 0, .numberOfPipes = 0, .length = VOXA_USB_INTERFACE_SIZE(0)},
        {.name = "Length shorter than the head", .pipesInBuffer = 0, .numberOfPipes = 2, .length = 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        std::vector<uint8_t> record = InterfaceRecord(c.pipesInBuffer);
        // Cuts the buffer to exactly the length it declares, so that reading a second pipe would
        // run past the end of the vector.
        record.resize(c.length);
        auto *info = reinterpret_cast<USBD_INTERFACE_INFORMATION *>(record.data());
        info->Length = static_cast<USHORT>(c.length);
        // With a Length of 8 the pipe count lies outside the buffer, so it is not written. The
        // driver has to refuse that record on its Length before it looks at the count.
        if (c.length >= offsetof(USBD_INTERFACE_INFORMATION, Pipes)) info->NumberOfPipes = c.numberOfPipes;
        const std::vector<uint8_t> before = record;
        LONG data = -1, sync = -1;

        EXPECT_EQ(CameraCallbacks.CamConfigure(nullptr, device->devCtx(), info, nullptr, &data, &sync),
                  STATUS_NOT_SUPPORTED);

        EXPECT_EQ(record, before);
        // Still -1, unlike after a failed allocation: a refused record ends the call before the
        // pipe indices are written.
        EXPECT_EQ(data, -1);
        EXPECT_EQ(sync, -1);
        EXPECT_EQ(ctx()->pUsbInterfaceInfo, nullptr);
        EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, 0u);
        EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "VOXA_Configure ++"), Trace(1, "Invalid device"),
                                                     Trace(3, "VOXA_Configure -- ( 0xc00000bb )")}));
    }
}

TEST_F(CaptureTest, IdleRoutinesOnlyTraceAndAnswerTheirFixedResult) {
    BOOLEAN flag = FALSE;
    // An arbitrary value handed to the routines that take a length pointer; the check after the
    // loop shows that none of them wrote to it.
    ULONG length = 77;
    struct Case {
        const char *name;
        std::function<ULONG()> call;
        ULONG result;
    } cases[] = {
        {"VOXA_ProcessUSBPacketEx",
         [&] {
             return table().CamProcessUSBPacketEx(nullptr, ctx(), nullptr, nullptr, nullptr, nullptr, nullptr, &flag,
                                                  &flag, 3);
         },
         0},
        {"VOXA_ProcessUSBPacket",
         [&] {
             return CameraCallbacks.CamProcessUSBPacket(nullptr, ctx(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        &flag, &flag);
         },
         0},
        {"VOXA_NewVideoFrameEx",
         [&] {
             // The result of this slot is not used and the lambda answers 0 itself, so for the
             // new-frame routines the proof lies in the trace lines and the untouched state.
             table().CamNewVideoFrameEx(ctx(), nullptr, 0, &length);
             return 0u;
         },
         0},
        {"VOXA_NewVideoFrame",
         [&] {
             CameraCallbacks.CamNewVideoFrame(ctx(), nullptr);
             return 0u;
         },
         0},
        {"VOXA_ProcessRawVideoFrame",
         [&] {
             return static_cast<ULONG>(CameraCallbacks.CamProcessRawVideoFrame(nullptr, ctx(), nullptr, nullptr, 10,
                                                                               nullptr, 1024, 1, &length));
         },
         STATUS_SUCCESS},
        {"VOXA_SaveState", [&] { return static_cast<ULONG>(table().CamSaveState(nullptr, ctx())); }, STATUS_SUCCESS},
        {"VOXA_RestoreState", [&] { return static_cast<ULONG>(table().CamRestoreState(nullptr, ctx())); },
         STATUS_SUCCESS},
    };
    // Snapshot of every byte of the device context, from its start to one past its end. Comparing
    // it after the loop catches a change to any field, without naming the fields.
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(ctx()), reinterpret_cast<uint8_t *>(ctx() + 1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        EXPECT_EQ(c.call(), c.result);
        // These routines close with a bare "--" and no status in brackets, even those that return
        // an NTSTATUS.
        EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, std::string(c.name) + " ++"),
                                                     Trace(3, std::string(c.name) + " --")}));
    }
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(ctx()), reinterpret_cast<uint8_t *>(ctx() + 1)), before);
}

// ---------------------------------------------------------------------------------------
// Frame-size selection
// ---------------------------------------------------------------------------------------

TEST_F(CaptureTest, BandwidthSelectsTheCameraFrameSizeByWidth) {
    // A matched width sends its index and traces it. An unmatched one still succeeds and sends
    // index 0, the same index 320x240 gets, so only the missing trace line tells the two apart.
    struct Case {
        const char *name;
        LONG width, height;
        int index; // the camera frame-size index sent
        bool indexTrace;
    } cases[] = {{.name = "320x240", .width = 320, .height = 240, .index = 0, .indexTrace = true},
                 {.name = "160x128", .width = 160, .height = 128, .index = 1, .indexTrace = true},
                 {.name = "640x480: no match", .width = 640, .height = 480, .index = 0, .indexTrace = false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        camera.ClearRequests();
        ULONG length = 0;

        EXPECT_EQ(Allocate(FormatOf(c.width, c.height), &length), STATUS_SUCCESS);

        // The transfer length is 1024 for each of the sizes, the unmatched one included: it does
        // not depend on the picture.
        EXPECT_EQ(length, 1024u);
        EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{{0x01, 5, c.index}}));
        std::vector<std::string> expected = {Trace(3, "VOXA_AllocateBandwidthEx ++"),
                                             Trace(3, "VOXA_AllocateBandwidth ++")};
        if (c.indexTrace) {
            expected.push_back(Trace(4, "FrameSize index = " + std::to_string(c.index) +
                                            ",w=" + std::to_string(c.width) + ",h=" + std::to_string(c.height)));
        }
        expected.push_back(Trace(3, "VOXA_AllocateBandwidth -- ( 0x0 )"));
        expected.push_back(Trace(3, "VOXA_AllocateBandwidthEx -- ( 0x0 )"));
        EXPECT_EQ(Lines(), expected);
    }
    EXPECT_TRUE(AssertTexts().empty());
}

// A camera whose own order is 160x128, 320x240 with 320x240 its default: the offered order
// puts the default first, the camera's index comes from FrameWidths.
TEST_F(CaptureTest, BandwidthTakesTheIndexFromTheCameraOrder) {
    // The two tables now disagree: 320x240 sits in slot 0 of StreamFormats but its width in slot 1
    // of FrameWidths. Index 1 has to be sent; taking the slot of the offered format would send 0
    // and select 160x128.
    StreamFormats[0] = &StreamFormat320x240.DataRange;
    StreamFormats[1] = &StreamFormat160x128.DataRange;
    FrameWidths[0] = 160;
    FrameWidths[1] = 320;
    ULONG length = 0;

    EXPECT_EQ(Allocate(FormatOf(320, 240), &length), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{{0x01, 5, 1}}));
    EXPECT_TRUE(HasLine(Trace(4, "FrameSize index = 1,w=320,h=240"))) << AllLines();

    // Heights are only asserted: the index found by width is sent.
    camera.ClearRequests();
    // The width 160 matches slot 0 of FrameWidths, but the height is 120 where the format says
    // 128. The mismatch raises the recorded assertion and changes neither the status nor the index
    // sent.
    EXPECT_EQ(Allocate(FormatOf(160, 120), &length), STATUS_SUCCESS);
    EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{{0x01, 5, 0}}));
    EXPECT_EQ(AssertTexts(), (std::vector<std::string>{"pkdv->VideoInfoHeader.bmiHeader.biHeight == pbh->biHeight"}));
}

TEST_F(CaptureTest, BandwidthReportsARefusedFrameSizeButStillGivesTheTransferLength) {
    // Request 0x01 with value 5 is the frame-size selection, so only that request is refused.
    camera.refuseRequest = 0x01;
    camera.refuseSelector = 5;
    ULONG length = 0;

    // The camera's own status comes back through both routines unchanged, and the length is set in
    // spite of it.
    EXPECT_EQ(Allocate(FormatOf(160, 128), &length), camera.refuseStatus);

    EXPECT_EQ(length, 1024u);
    EXPECT_EQ(Lines().back(), Trace(3, "VOXA_AllocateBandwidthEx -- ( 0xc0000001 )"));
}

// The count and the slots come from a camera's parameter block: whatever they say, no slot
// beyond the count and no empty slot is read, in either table.
TEST_F(CaptureTest, BandwidthStaysInsideTablesAParameterBlockBroke) {
    PKSDATAFORMAT const r320 = &StreamFormat320x240.DataRange;
    PKSDATAFORMAT const r160 = &StreamFormat160x128.DataRange;
    struct Case {
        const char *name;
        // A count of 0xFFFFFFFF means that the driver's search must also stop at the end of the
        // tables, not only at the count.
        ULONG count;
        // An empty slot is skipped and does not end the search: with slot 0 null and 160x128 in
        // slot 1, the width 160 is still found and index 1 sent.
        std::vector<PKSDATAFORMAT> formats; // StreamFormats
        // The size has to be within the count in both tables. With a count of 1, a width of 160 in
        // FrameWidths[0] is not enough if StreamFormats[0] is 320x240, nor is a 160x128 format in
        // slot 0 if FrameWidths[0] is 320. Both fall back to index 0 without an index trace.
        std::vector<ULONG> widths;          // FrameWidths
        LONG width;
        int index;
        bool indexTrace;
    } cases[] = {
        {.name = "count beyond the tables",
         .count = 0xFFFFFFFF,
         .formats = {r320, r160, nullptr, nullptr, nullptr},
         .widths = {320, 160, 0, 0, 0},
         .width = 640,
         .index = 0,
         .indexTrace = false},
        {.name = "empty first slot",
         .count = 2,
         .formats = {nullptr, r160, nullptr, nullptr, nullptr},
         .widths = {320, 160, 0, 0, 0},
         .width = 160,
         .index = 1,
         .indexTrace = true},
        {.name = "count over empty slots",
         .count = 5,
         .formats = {r320, nullptr, nullptr, nullptr, nullptr},
         .widths = {320, 160, 0, 0, 0},
         .width = 160,
         .index = 0,
         .indexTrace = false},
        {.name = "size beyond the count",
         .count = 1,
         .formats = {r320, r160, nullptr, nullptr, nullptr},
         .widths = {320, 160, 0, 0, 0},
         .width = 160,
         .index = 0,
         .indexTrace = false},
        {.name = "size beyond the count, its width within",
         .count = 1,
         .formats = {r320, r160, nullptr, nullptr, nullptr},
         .widths = {160, 320, 0, 0, 0},
         .width = 160,
         .index = 0,
         .indexTrace = false},
        {.name = "width beyond the count",
         .count = 1,
         .formats = {r160, r320, nullptr, nullptr, nullptr},
         .widths = {320, 160, 0, 0, 0},
         .width = 160,
         .index = 0,
         .indexTrace = false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera.ClearRequests();
        // Puts the tables back before each case writes its rows, so that no case inherits the
        // count or slots of the one before. The copies below do not check their destination: a
        // case must not list more slots than the tables have.
        voxatest::TablesAtLoad().Restore();
        FrameSizeCount = c.count;
        std::copy(c.formats.begin(), c.formats.end(), StreamFormats);
        std::copy(c.widths.begin(), c.widths.end(), FrameWidths);
        ClearLines();
        ULONG length = 0;
        // The height that belongs to each width, so that a match does not raise the height
        // assertion; the check after the loop expects none.
        const LONG height = c.width == 160 ? 128 : c.width == 320 ? 240 : 480;
        EXPECT_EQ(Allocate(FormatOf(c.width, height), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 1024u);
        EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{{0x01, 5, c.index}}));
        const std::string indexTrace = Trace(4, "FrameSize index = " + std::to_string(c.index) +
                                                    ",w=" + std::to_string(c.width) + ",h=" + std::to_string(height));
        const std::vector<std::string> lines = Lines();
        const bool anyIndexTrace = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("FrameSize index") != std::string::npos;
        });
        // Two checks, because looking for the exact line alone would miss a trace that carries a
        // wrong index.
        EXPECT_EQ(anyIndexTrace, c.indexTrace) << AllLines();
        EXPECT_EQ(HasLine(indexTrace), c.indexTrace) << AllLines();
    }
    EXPECT_TRUE(AssertTexts().empty());
}

TEST_F(CaptureTest, OtherStreamNumbersAreAnsweredWithSuccessAndNothingElse) {
    // Stream 1 must leave the whole context alone, so all its bytes are compared and not just the
    // capture fields.
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(ctx()), reinterpret_cast<uint8_t *>(ctx() + 1));
    ULONG length = 1234;

    EXPECT_EQ(Allocate(FormatOf(320, 240), &length, 1), STATUS_SUCCESS);
    // The one visible effect is that the length, 1234 beforehand, is set to 0: no bandwidth is
    // asked for this stream.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Start(1), STATUS_SUCCESS);
    EXPECT_EQ(Stop(1), STATUS_SUCCESS);
    EXPECT_EQ(table().CamFreeBandwidthEx(nullptr, ctx(), 1), STATUS_SUCCESS);

    EXPECT_TRUE(camera.requests().empty());
    EXPECT_EQ(sim::Kernel::Current().Pool().totalAllocations, 0u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(ctx()), reinterpret_cast<uint8_t *>(ctx() + 1)), before);
    // Only Ex lines appear, so the version-1 routines, which have no stream number, are not
    // entered for another stream.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           Trace(3, "VOXA_AllocateBandwidthEx ++"), Trace(3, "VOXA_AllocateBandwidthEx -- ( 0x0 )"),
                           Trace(3, "VOXA_StartVideoCaptureEx ++"), Trace(3, "VOXA_StartVideoCaptureEx -- ( 0x0 )"),
                           Trace(3, "VOXA_StopVideoCaptureEx ++"), Trace(3, "VOXA_StopVideoCaptureEx -- ( 0x0 )"),
                           Trace(3, "VOXA_FreeBandwidthEx ++"), Trace(3, "VOXA_FreeBandwidthEx -- ( 0x0 )")}));
}

// ---------------------------------------------------------------------------------------
// Capture start and stop
// ---------------------------------------------------------------------------------------

TEST_F(CaptureTest, StartReadiesBufferAndDecoderThenSwitchesStreamingOnAndStopUndoesIt) {
    // The decoder is shared between cameras and counted by references. One left over would make
    // the checks on its memory below pass or fail for the wrong reason, so the test stops at once.
    ASSERT_EQ(sim::Kernel::Current().LiveBlocksWithTag(kDecoderTag), 0u) << "an earlier test left the decoder started";
    ULONG length = 0;
    ASSERT_EQ(Allocate(FormatOf(320, 240), &length), STATUS_SUCCESS);
    ctx()->lWidth = 320;
    ctx()->lHeight = 240;
    // A stale length, planted so that the zero checked after the start can only come from the
    // start itself.
    ctx()->lFrameLen = 999;
    ClearLines();
    std::vector<Call> calls;

    {
        // Records just the calls made inside this block; the list is copied out before the
        // recording ends.
        const voxatest::CallRecording recording;
        EXPECT_EQ(Start(), STATUS_SUCCESS);
        calls = recording.Calls();
    }

    // Buffer and decoder are ready before the camera sends anything.
    EXPECT_EQ(calls, (std::vector<Call>{Call::Startup(), kCallStreamingOn}));
    EXPECT_EQ(ctx()->bWaitHeader, 1);
    EXPECT_EQ(ctx()->lFrameLen, 0u);
    // 320 * 240 * 3 / 2 is 115200, and 16384 bytes of header room make 131584.
    EXPECT_EQ(ctx()->lFrameBufSize, kBuffer320x240);
    ASSERT_NE(ctx()->pFrameBuf, nullptr);
    // An empty buffer has its write position at the start, and the end pointer lies one byte past
    // the last.
    EXPECT_EQ(ctx()->pFrameBufPos, ctx()->pFrameBuf);
    EXPECT_EQ(ctx()->pFrameBufEnd, ctx()->pFrameBuf + kBuffer320x240);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 1u);
    EXPECT_GE(sim::Kernel::Current().LiveBlocksWithTag(kDecoderTag), 1u); // JpegStartup readied a decoder
    EXPECT_TRUE(camera.streaming());
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{Trace(3, "VOXA_StartVideoCaptureEx ++"), Trace(3, "VOXA_StartVideoCapture ++"),
                                        Trace(3, "VOXA_StartVideoCapture -- ( 0x0 )"),
                                        Trace(3, "VOXA_StartVideoCaptureEx -- ( 0x0 )")}));
    ClearLines();
    // Cleared by hand as if a header had been seen, so the 1 checked after the stop proves that
    // the stop sets it again.
    ctx()->bWaitHeader = 0;
    // Kept because the stop clears the context's pointer, and the call log identifies a free by
    // its address.
    const PUCHAR buffer = ctx()->pFrameBuf;

    {
        const voxatest::CallRecording recording;
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
        calls = recording.Calls();
    }

    // The camera stops before the buffer goes, and the decoder goes last.
    EXPECT_EQ(calls, (std::vector<Call>{kCallStreamingOff, Call::Free(buffer), Call::Shutdown()}));
    EXPECT_EQ(ctx()->bWaitHeader, 1);
    EXPECT_EQ(ctx()->pFrameBuf, nullptr);
    EXPECT_EQ(ctx()->pFrameBufPos, nullptr);
    EXPECT_EQ(ctx()->pFrameBufEnd, nullptr);
    EXPECT_EQ(ctx()->lFrameBufSize, 0u);
    EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, 0u); // frame buffer and decoder memory
    EXPECT_FALSE(camera.streaming());
    // The requests were not cleared along the way, so this is the whole session: frame-size index
    // 0, streaming on, streaming off.
    EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{{0x01, 5, 0}, kStreamingOn, kStreamingOff}));
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{Trace(3, "VOXA_StopVideoCaptureEx ++"), Trace(3, "VOXA_StopVideoCapture ++"),
                                        Trace(3, "VOXA_StopVideoCapture -- ( 0x0 )"),
                                        Trace(3, "VOXA_StopVideoCaptureEx -- ( 0x0 )")}));
    EXPECT_TRUE(AssertTexts().empty());
}

// Failures at each step of the start: the later steps do not happen, what was obtained stays
// until the stop, and the stop always succeeds.
TEST_F(CaptureTest, StartFailuresLeaveWhatTheyObtainedForTheStop) {
    ASSERT_EQ(sim::Kernel::Current().LiveBlocksWithTag(kDecoderTag), 0u) << "an earlier test left the decoder started";
    struct Case {
        const char *name;
        std::function<void()> arrange;
        NTSTATUS status;
        // The expected buffer size after the start, with 0 standing for no buffer at all. The
        // second case gets 0x4000, or 16384 bytes: when the first allocation fails the start tries
        // again with that smaller size and carries on.
        ULONG bufferHeld;
        std::vector<std::vector<int>> requests;
        std::vector<std::string> lines;
    } cases[] = {
        {.name = "no frame buffer",
         .arrange = [] { sim::Kernel::Current().FailAllAllocations(true); },
         .status = STATUS_INSUFFICIENT_RESOURCES,
         .bufferHeld = 0,
         .requests = {},
         .lines = {Trace(3, "VOXA_StartVideoCapture ++"), Trace(1, "allocate frame buffer fail"),
                   Trace(3, "VOXA_StartVideoCapture -- ( 0xc000009a )")}},
        {.name = "no buffer of the frame size: the start's own size",
         .arrange = [] { sim::Kernel::Current().FailNthAllocation(1); },
         .status = STATUS_SUCCESS,
         .bufferHeld = 0x4000,
         .requests = {kStreamingOn},
         .lines = {Trace(3, "VOXA_StartVideoCapture ++"), Trace(3, "VOXA_StartVideoCapture -- ( 0x0 )")}},
        // The decoder's first allocation is the one JpegStartup makes for its first slot.
        {.name = "JpegStartup fails",
         .arrange = [] { sim::Kernel::Current().FailNthAllocation(2); },
         .status = STATUS_INSUFFICIENT_RESOURCES,
         .bufferHeld = kBuffer320x240,
         .requests = {},
         .lines = {Trace(3, "VOXA_StartVideoCapture ++"), Trace(3, "VOXA_StartVideoCapture -- ( 0xc000009a )")}},
        {.name = "camera refuses streaming",
         .arrange =
             [this] {
                 // The refused request is still received and listed, so this case expects a
                 // streaming-on request together with a failure status.
                 camera.refuseRequest = 0x00;
                 camera.refuseSelector = 6;
             },
         .status = static_cast<NTSTATUS>(0xC0000001),
         .bufferHeld = kBuffer320x240,
         .requests = {kStreamingOn},
         .lines = {Trace(3, "VOXA_StartVideoCapture ++"), Trace(3, "VOXA_StartVideoCapture -- ( 0xc0000001 )")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera.ClearRequests();
        c.arrange();
        ClearLines();

        // Goes through the version-1 slot, so the expected lines hold no Ex pair. The Ex stop
        // below then clears up after it, since both work on the same context.
        EXPECT_EQ(CameraCallbacks.CamStartCapture(nullptr, device->devCtx()), c.status);
        // The blanket failure lasts until it is switched off, and would otherwise reach into the
        // next case.
        sim::Kernel::Current().FailAllAllocations(false);

        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_EQ(ctx()->pFrameBuf != nullptr, c.bufferHeld != 0);
        EXPECT_EQ(ctx()->lFrameBufSize, c.bufferHeld);
        EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), c.bufferHeld ? 1u : 0u);
        EXPECT_EQ(camera.streaming(), NT_SUCCESS(c.status));
        // The stop sends the same request 0x00 with value 6 that the last case refuses, so the
        // refusal is lifted first by a value that matches none of the requests used here.
        camera.refuseRequest = -2;
        camera.ClearRequests();

        // The stop returns the decoder reference the start took, also when the startup failed.
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
        EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{kStreamingOff}));
        // Each case must end with an empty pool, both for the final check and because the next
        // case counts allocations from a clean start.
        EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, 0u);
    }
}

// A stop returns only the decoder reference its camera holds: never started, or stopped
// already, it holds none, and another camera's decoder stays up.
TEST_F(CaptureTest, StopsWithoutAStartSwitchStreamingOffAndReturnNoDecoderReference) {
    // The returned 1 shows that this is the first reference. It keeps the decoder up throughout,
    // so a stop that returned one reference too many would take it down.
    ASSERT_EQ(JpegStartup(), 1u); // another camera's reference
    {
        const voxatest::CallRecording recording;
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
        // Neither a free nor a shutdown is logged: with no buffer and no reference held, switching
        // streaming off is all that is left to do.
        EXPECT_EQ(recording.Calls(), (std::vector<Call>{kCallStreamingOff}));
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    ClearLines();
    // This recording lasts to the end of the test, but its calls are read before the JpegShutdown
    // below, which therefore does not show up in the comparison.
    const voxatest::CallRecording recording;
    EXPECT_EQ(Stop(), STATUS_SUCCESS);

    EXPECT_EQ(recording.Calls(), (std::vector<Call>{kCallStreamingOff}));
    EXPECT_GE(sim::Kernel::Current().LiveBlocksWithTag(kDecoderTag), 1u) << "the other camera's decoder went";
    // Returns the test's own reference, after which the decoder's memory has to be gone for the
    // count of frees to match.
    JpegShutdown();
    // One off from the stop before any start, an on and an off from the real capture, and a last
    // off from the repeated stop.
    EXPECT_EQ(Requests(), (std::vector<std::vector<int>>{kStreamingOff, kStreamingOn, kStreamingOff, kStreamingOff}));
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{Trace(3, "VOXA_StopVideoCaptureEx ++"), Trace(3, "VOXA_StopVideoCapture ++"),
                                        Trace(3, "VOXA_StopVideoCapture -- ( 0x0 )"),
                                        Trace(3, "VOXA_StopVideoCaptureEx -- ( 0x0 )")}));
    // As many frees as allocations over the whole test, so the extra stops neither leaked a block
    // nor freed one twice.
    EXPECT_EQ(sim::Kernel::Current().Pool().frees, sim::Kernel::Current().Pool().totalAllocations);
    EXPECT_EQ(ctx()->lFrameBufSize, 0u);
}

// A camera removed while capturing is uninitialised without a stop: its frame buffer and
// its decoder reference go with it, and nothing is said to the camera that is gone.
TEST_F(CaptureTest, UninitialisationEndsACaptureStillRunning) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PUCHAR buffer = ctx()->pFrameBuf;
    // Drops the streaming-on request, so that an empty list afterwards means the uninitialisation
    // sent nothing.
    camera.ClearRequests();
    {
        const voxatest::CallRecording recording;
        EXPECT_EQ(table().CamUnInitialize(nullptr, device->devCtx()), STATUS_SUCCESS);
        // The buffer goes before the decoder, as in a stop, but without the streaming-off request
        // that a stop puts first.
        EXPECT_EQ(recording.Calls(), (std::vector<Call>{Call::Free(buffer), Call::Shutdown()}));
    }
    EXPECT_EQ(ctx()->pFrameBuf, nullptr);
    EXPECT_EQ(ctx()->lFrameBufSize, 0u);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, 0u);
    // The class extension's stop after it, if any, has nothing left to return.
    const voxatest::CallRecording recording;
    // Only the request is left: the uninitialisation cleared the pointer and gave up the
    // reference, so neither is released again.
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(recording.Calls(), (std::vector<Call>{kCallStreamingOff}));
}

// Each start sizes the buffer once for the largest size the camera published (or the open
// one, should it be larger), so that no picture allocates, whichever size the camera sends.
TEST_F(CaptureTest, StartSizesTheFrameBufferForTheLargestPublishedSize) {
    struct Case {
        // The open size, written straight into the context. Zero leaves the choice to the
        // published sizes. A height of -240 must not be taken for a huge unsigned value, and the
        // sides of 0x7FFFFFFF, whose product does not fit 32 bits, must end at the upper limit and
        // not at a wrapped small size.
        LONG width, height;
        bool only160x128 = false; // the camera published 160x128 alone
        // For 640x480 the sum is 460800 + 16384 = 477184. For 160x128 alone it is 30720 + 16384 =
        // 47104, which is below the minimum and so raised to MAX_FRAME_SIZE. With the loaded
        // tables an open 160x128 still gets the 320x240 buffer, because the larger published size
        // wins.
        ULONG size;
    } cases[] = {
        {.width = 0, .height = 0, .size = kBuffer320x240},
        {.width = 160, .height = 128, .size = kBuffer320x240},
        {.width = 320, .height = 240, .size = kBuffer320x240},
        {.width = 320, .height = -240, .size = kBuffer320x240},
        {.width = 640, .height = 480, .size = 640 * 480 * 3 / 2 + 0x4000},
        {.width = 4096, .height = 4096, .size = VOXA_MAX_FRAME_BUF_SIZE},
        {.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .size = VOXA_MAX_FRAME_BUF_SIZE},
        {.width = 160, .height = 128, .only160x128 = true, .size = MAX_FRAME_SIZE},
        {.width = 0, .height = 0, .only160x128 = true, .size = MAX_FRAME_SIZE},
        {.width = 320, .height = 240, .only160x128 = true, .size = kBuffer320x240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.only160x128 ? ", 160x128 published alone" : ""));
        // Undoes the single-size tables of an earlier case, so that each case starts from the
        // published sizes as loaded.
        voxatest::TablesAtLoad().Restore();
        if (c.only160x128) {
            StreamFormats[0] = &StreamFormat160x128.DataRange;
            StreamFormats[1] = nullptr;
            // The count is lowered along with the slot, so the tables consistently describe a
            // camera with one size.
            FrameSizeCount = 1;
        }
        ctx()->lWidth = c.width;
        ctx()->lHeight = c.height;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(ctx()->lFrameBufSize, c.size);
        // Whatever is not decoder memory must be exactly one block, the frame buffer, so no case
        // may leave an earlier buffer behind.
        ASSERT_EQ(sim::Kernel::Current().LiveBlocks().size() - sim::Kernel::Current().LiveBlocksWithTag(kDecoderTag),
                  1u);
        EXPECT_EQ(ctx()->bWaitHeader, 1);
        EXPECT_EQ(Stop(), STATUS_SUCCESS);
    }
}

// A second start with no stop between: the held buffer is released before the new one, and
// the camera keeps its one decoder reference.
TEST_F(CaptureTest, SecondStartReleasesTheBufferItStillHolds) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Saved before the second start, which replaces the pointer in the context.
    const PUCHAR first = ctx()->pFrameBuf;
    {
        const voxatest::CallRecording recording;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // The free comes before streaming is switched on again, and no second decoder startup
        // appears in the list. A second reference would outlast the single stop below and leave
        // the decoder's blocks in the pool.
        EXPECT_EQ(recording.Calls(), (std::vector<Call>{Call::Free(first), kCallStreamingOn}));
    }

    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 1u);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, 0u) << "one stop returns the one reference";
}

} // namespace
