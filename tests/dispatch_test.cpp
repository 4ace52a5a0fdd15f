// Driver entry, adapter dispatch, device start-up and the class-interface query.
#include <cstring>
#include <functional>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/fixture.h"

namespace {

// Sends simulated SRBs to the driver's adapter entry and checks which side completed each one, its
// status, the traces written and the device context left behind. SendAdapterSrb takes an optional
// callback that fills the request block before dispatch, and returns a record of the outcome. The
// record's handOver part holds the state as the class extension received it, which lets a test
// check order as well as result. Start-up takes two requests in a fixed order,
// SRB_INITIALIZE_DEVICE and then SRB_INITIALIZATION_COMPLETE. Tests whose cases must not see each
// other's device context build a new Device for each case instead of using the fixture's.
class DispatchTest : public VoxaTest {
protected:
    sim::Device device;
    DEV_CTX *ctx() { return device.ctx<DEV_CTX>(); }

    // The complete trace of a request whose handling writes no line of its own: entry, command
    // name, exit. Callers compare the whole list, so one extra trace on such a path fails them.
    std::vector<std::string> DispatcherLines(ULONG command) {
        return {Trace(3, "VOXA_AdapterReceivePacket ++"), Trace(4, VOXA_SrbCommandName(command)),
                Trace(3, "VOXA_AdapterReceivePacket --")};
    }
};

// A 152-byte format of a published data range.
KS_DATAFORMAT_VIDEOINFOHEADER FormatOf(const KS_DATARANGE_VIDEO &range) {
    // Zero-initialised, so whatever the copies below do not reach stays zero.
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f.DataFormat, &range.DataRange, sizeof f.DataFormat);
    // The header copied from the range carries the range's own length, so it is replaced by the
    // length of the format structure actually passed.
    f.DataFormat.FormatSize = sizeof f;
    f.VideoInfoHeader = range.VideoInfoHeader;
    // Takes the sample size from the bitmap header so that the two byte counts of the format
    // agree.
    f.DataFormat.SampleSize = range.VideoInfoHeader.bmiHeader.biSizeImage;
    return f;
}

} // namespace

TEST_F(DispatchTest, DriverEntryRegistersWithTheClassExtension) {
    // The trace comparison below is exact, so lines written before this load have to go first.
    ClearLines();
    EXPECT_EQ(simulation().LoadDriver(), STATUS_SUCCESS);
    const sim::Registration &reg = simulation().registration();
    EXPECT_EQ(reg.deviceContextSize, sizeof(DEV_CTX));
    EXPECT_EQ(reg.frameContextSize, 4u);
    EXPECT_EQ(reg.adapterReceivePacket, &VOXA_AdapterReceivePacket);
    EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "DriverEntry ++"), Trace(3, "DriverEntry -- ( 0x0 )")}));

    ClearLines();
    // Makes the simulated registration fail. DriverEntry has to return that status unchanged and
    // show it in its exit trace, here as 0xc000009a.
    simulation().registration().entryResult = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(simulation().LoadDriver(), STATUS_INSUFFICIENT_RESOURCES);
    simulation().registration().entryResult = STATUS_SUCCESS;
    EXPECT_EQ(Lines().back(), Trace(3, "DriverEntry -- ( 0xc000009a )"));
}

// The tables are called through by slot, and routines of the same signature, such as save and
// restore state, could change places without a compile error. Each slot is therefore compared with
// its routine by name.
TEST_F(DispatchTest, CallbackTablesHoldEveryRoutineInSlotOrder) {
    EXPECT_EQ(CameraCallbacks.Sig, 0u);
    EXPECT_EQ(CameraCallbacks.CamInitialize, &VOXA_Initialize);
    EXPECT_EQ(CameraCallbacks.CamUnInitialize, &VOXA_UnInitialize);
    EXPECT_EQ(CameraCallbacks.CamProcessUSBPacket, &VOXA_ProcessUSBPacket);
    EXPECT_EQ(CameraCallbacks.CamNewVideoFrame, &VOXA_NewVideoFrame);
    EXPECT_EQ(CameraCallbacks.CamProcessRawVideoFrame, &VOXA_ProcessRawVideoFrame);
    EXPECT_EQ(CameraCallbacks.CamStartCapture, &VOXA_StartVideoCapture);
    EXPECT_EQ(CameraCallbacks.CamStopCapture, &VOXA_StopVideoCapture);
    EXPECT_EQ(CameraCallbacks.CamConfigure, &VOXA_Configure);
    EXPECT_EQ(CameraCallbacks.CamSaveState, &VOXA_SaveState);
    EXPECT_EQ(CameraCallbacks.CamRestoreState, &VOXA_RestoreState);
    EXPECT_EQ(CameraCallbacks.CamAllocateBandwidth, &VOXA_AllocateBandwidth);
    EXPECT_EQ(CameraCallbacks.CamFreeBandwidth, &VOXA_FreeBandwidth);

    // The second table shares four routines with the first: initialise, uninitialise, save state
    // and restore state. The other eight slots must hold the Ex variants; a plain one there would
    // be called with the wrong arguments.
    EXPECT_EQ(CameraCallbacksEx.Sig, 0u);
    EXPECT_EQ(CameraCallbacksEx.CamInitialize, &VOXA_Initialize);
    EXPECT_EQ(CameraCallbacksEx.CamUnInitialize, &VOXA_UnInitialize);
    EXPECT_EQ(CameraCallbacksEx.CamProcessUSBPacketEx, &VOXA_ProcessUSBPacketEx);
    EXPECT_EQ(CameraCallbacksEx.CamNewVideoFrameEx, &VOXA_NewVideoFrameEx);
    EXPECT_EQ(CameraCallbacksEx.CamProcessRawVideoFrameEx, &VOXA_ProcessRawVideoFrameEx);
    EXPECT_EQ(CameraCallbacksEx.CamStartCaptureEx, &VOXA_StartVideoCaptureEx);
    EXPECT_EQ(CameraCallbacksEx.CamStopCaptureEx, &VOXA_StopVideoCaptureEx);
    EXPECT_EQ(CameraCallbacksEx.CamConfigureEx, &VOXA_ConfigureEx);
    EXPECT_EQ(CameraCallbacksEx.CamSaveState, &VOXA_SaveState);
    EXPECT_EQ(CameraCallbacksEx.CamRestoreState, &VOXA_RestoreState);
    EXPECT_EQ(CameraCallbacksEx.CamAllocateBandwidthEx, &VOXA_AllocateBandwidthEx);
    EXPECT_EQ(CameraCallbacksEx.CamFreeBandwidthEx, &VOXA_FreeBandwidthEx);
}

TEST_F(DispatchTest, CommandsWithoutDriverWorkGoToTheClassExtensionOnce) {
    std::vector<ULONG> codes;
    // Seventeen codes come from this range and twelve from the list after it. The last of the
    // list, 0xFFFFFFFF, stands for a command the driver cannot know, which must be passed on like
    // the rest.
    for (ULONG c = 0x00; c <= 0x10; ++c) codes.push_back(c);
    for (ULONG c :
         {0x102u, 0x103u, 0x104u, 0x108u, 0x109u, 0x10Au, 0x10Bu, 0x10Eu, 0x10Fu, 0x110u, 0x200u, 0xFFFFFFFFu})
        codes.push_back(c);
    for (ULONG code : codes) {
        ClearLines();
        device.passedThrough.clear();
        // Varies the status with the low four bits of the code, so a constant returned by the
        // driver would be noticed: 0x102 gives 0xC0000012 and 0x10F gives 0xC000001F.
        device.passThroughStatus = static_cast<NTSTATUS>(0xC0000010 + (code & 0xF));
        sim::SrbRecord &r = device.SendAdapterSrb(static_cast<SRB_COMMAND>(code));
        EXPECT_EQ(r.completedByDriver, 0) << std::hex << code;
        EXPECT_EQ(r.completedByClassExt, 1) << std::hex << code;
        // For the uninitialise command only the status is left unchecked; its completion counts,
        // hand-over and traces are still compared.
        if (code != SRB_UNINITIALIZE_DEVICE) {
            EXPECT_EQ(r.status(), device.passThroughStatus) << std::hex << code;
        }
        EXPECT_EQ(r.handOver.table, &CameraCallbacks) << std::hex << code;
        // Comparing with a one-element list catches a request forwarded twice as well as one not
        // forwarded.
        EXPECT_EQ(device.passedThrough, std::vector<ULONG>{code});
        EXPECT_EQ(Lines(), DispatcherLines(code)) << std::hex << code;
    }
}

// 120 bytes on the target; the host's pointers make it larger.
constexpr size_t kDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);

TEST_F(DispatchTest, StreamInfoFillsExactlyTheDescriptorAndPassesThrough) {
    // Sixteen guard bytes follow the descriptor, while the request states only the descriptor's
    // size. A write past that size changes a 0xAB and is caught at the end of the test.
    std::vector<uint8_t> buffer(kDescriptorSize + 16, 0xAB);
    sim::SrbRecord &r = device.SendAdapterSrb(SRB_GET_STREAM_INFO, [&](HW_STREAM_REQUEST_BLOCK &srb) {
        srb.CommandData.StreamBuffer = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(buffer.data());
        srb.NumberOfBytesToTransfer = kDescriptorSize;
    });
    // Filled before the class extension got it, not after.
    ASSERT_EQ(r.handOver.buffer.size(), kDescriptorSize);
    // The copy taken at the hand-over equals the final buffer, so nothing was added to the
    // descriptor afterwards.
    EXPECT_EQ(std::memcmp(r.handOver.buffer.data(), buffer.data(), kDescriptorSize), 0);
    EXPECT_EQ(r.handOver.table, &CameraCallbacks);
    auto *d = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(buffer.data());
    EXPECT_EQ(r.completedByClassExt, 1);
    EXPECT_EQ(d->StreamHeader.NumberOfStreams, 1u);
    EXPECT_EQ(d->StreamHeader.SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
    EXPECT_EQ(d->StreamHeader.NumDevPropArrayEntries, 2u);
    EXPECT_EQ(d->StreamHeader.DevicePropertiesArray, DevicePropertySets);
    // Comparing the whole structures covers the fields not checked one by one above.
    EXPECT_EQ(std::memcmp(&d->StreamHeader, &StreamHeader, sizeof StreamHeader), 0);
    EXPECT_EQ(std::memcmp(&d->StreamInfo[0], &StreamInfo, sizeof StreamInfo), 0);
    for (size_t i = kDescriptorSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i << " written";
    EXPECT_EQ(Lines(), DispatcherLines(SRB_GET_STREAM_INFO));
    EXPECT_TRUE(sim::Kernel::Current().Asserts().empty());
}

// One byte too few is the nearest failing size. With the test before it, which passes exactly the
// needed size, this pins the limit from both sides.
TEST_F(DispatchTest, ShortStreamDescriptorIsReportedAndNotWritten) {
    std::vector<uint8_t> buffer(kDescriptorSize - 1, 0xAB);
    sim::SrbRecord &r = device.SendAdapterSrb(SRB_GET_STREAM_INFO, [&](HW_STREAM_REQUEST_BLOCK &srb) {
        srb.CommandData.StreamBuffer = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(buffer.data());
        srb.NumberOfBytesToTransfer = kDescriptorSize - 1;
    });
    auto asserts = sim::Kernel::Current().Asserts();
    ASSERT_EQ(asserts.size(), 1u);
    // Condition text, file name and line number are compared literally, so rewording or
    // renumbering this assertion in the driver needs the same change here.
    EXPECT_EQ(
        asserts[0].condition,
        "pSrb->NumberOfBytesToTransfer >= sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION) * MAX_STREAM_NUM");
    EXPECT_EQ(asserts[0].file, "RcvPacket");
    EXPECT_EQ(asserts[0].line, 43u);
    EXPECT_EQ(r.status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.completedByDriver, 1);
    // Not even the part that would have fitted may be written: the size is checked before the
    // first byte is stored.
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB);
    sim::Kernel::Current().ClearAsserts();
}

TEST_F(DispatchTest, OpenStreamWithRejectedFormatIsCompletedByTheDriver) {
    // Starts from a format the driver accepts and changes only the picture size with its byte
    // counts, so the size is what gets it refused.
    KS_DATAFORMAT_VIDEOINFOHEADER vga = FormatOf(StreamFormat320x240);
    vga.VideoInfoHeader.bmiHeader.biWidth = 640;
    vga.VideoInfoHeader.bmiHeader.biHeight = 480;
    // Rows of 640 * 3 = 1920 bytes are already a multiple of four, so no padding is added and both
    // counts are 921600.
    vga.VideoInfoHeader.bmiHeader.biSizeImage = vga.DataFormat.SampleSize = 640 * 480 * 3;
    for (KS_DATAFORMAT_VIDEOINFOHEADER *format : {static_cast<KS_DATAFORMAT_VIDEOINFOHEADER *>(nullptr), &vga}) {
        sim::Device d;
        d.ctx<DEV_CTX>()->bStreamOpened = 1; // earlier open: a rejected one must not clear it
        // Width 7 and height 9 match no published size, so a refused open that stored anything,
        // even zeros, would show.
        d.ctx<DEV_CTX>()->lWidth = 7;
        d.ctx<DEV_CTX>()->lHeight = 9;
        sim::SrbRecord &r = d.SendAdapterSrb(SRB_OPEN_STREAM, [&](HW_STREAM_REQUEST_BLOCK &srb) {
            srb.StreamObject = &d.streamObject();
            // The null case passes a null OpenFormat, which the driver must refuse without reading
            // through it.
            srb.CommandData.OpenFormat = format ? &format->DataFormat : nullptr;
        });
        EXPECT_EQ(r.status(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.completedByDriver, 1);
        EXPECT_TRUE(d.passedThrough.empty());
        EXPECT_NE(d.streamObject().ReceiveDataPacket, nullptr); // installed before the check
        EXPECT_NE(d.streamObject().ReceiveControlPacket, nullptr);
        EXPECT_EQ(d.ctx<DEV_CTX>()->bStreamOpened, 1);
        EXPECT_EQ(d.ctx<DEV_CTX>()->lWidth, 7);
        EXPECT_EQ(d.ctx<DEV_CTX>()->lHeight, 9);
    }
}

TEST_F(DispatchTest, OpenStreamWithAcceptedFormatRecordsItsSize) {
    for (const KS_DATARANGE_VIDEO *range : {&StreamFormat160x128, &StreamFormat320x240}) {
        sim::Device d;
        KS_DATAFORMAT_VIDEOINFOHEADER format = FormatOf(*range);
        d.passThroughStatus = STATUS_UNSUCCESSFUL; // recorded whatever the open's status
        sim::SrbRecord &r = d.SendAdapterSrb(SRB_OPEN_STREAM, [&](HW_STREAM_REQUEST_BLOCK &srb) {
            srb.StreamObject = &d.streamObject();
            srb.CommandData.OpenFormat = &format.DataFormat;
        });
        EXPECT_EQ(r.completedByClassExt, 1);
        EXPECT_EQ(r.status(), STATUS_UNSUCCESSFUL);
        // The class extension takes the stream routines from the stream object at the hand-over.
        EXPECT_EQ(r.handOver.dataRoutine, reinterpret_cast<PVOID>(&VOXA_ReceiveStreamDataPacket));
        EXPECT_EQ(r.handOver.controlRoutine, reinterpret_cast<PVOID>(&VOXA_ReceiveStreamCtrlPacket));
        EXPECT_EQ(d.ctx<DEV_CTX>()->bStreamOpened, 1);
        EXPECT_EQ(d.ctx<DEV_CTX>()->lWidth, range->VideoInfoHeader.bmiHeader.biWidth);
        EXPECT_EQ(d.ctx<DEV_CTX>()->lHeight, range->VideoInfoHeader.bmiHeader.biHeight);

        // The close itself succeeds, so the flag still being 1 afterwards is not the effect of a
        // failed request: closing the stream leaves bStreamOpened as it was.
        d.passThroughStatus = STATUS_SUCCESS;
        d.SendAdapterSrb(SRB_CLOSE_STREAM);
        EXPECT_EQ(d.ctx<DEV_CTX>()->bStreamOpened, 1);
    }
}

TEST_F(DispatchTest, PropertyOfUnknownSetIsNotSupportedAndCompletedByTheDriver) {
    KSPROPERTY property{};
    // A valid GUID, but one that names a media type and not a property set, so no handler matches
    // it.
    property.Set = KSDATAFORMAT_TYPE_VIDEO;
    uint8_t data[64] = {};
    STREAM_PROPERTY_DESCRIPTOR desc{&property, 0, data, sizeof property, sizeof data};
    // Get and set take the same descriptor and must be refused alike, without the class extension
    // seeing either.
    for (SRB_COMMAND command : {SRB_GET_DEVICE_PROPERTY, SRB_SET_DEVICE_PROPERTY}) {
        sim::SrbRecord &r =
            device.SendAdapterSrb(command, [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.PropertyInfo = &desc; });
        EXPECT_EQ(r.status(), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.completedByDriver, 1);
        EXPECT_EQ(r.completedByClassExt, 0);
    }
}

TEST_F(DispatchTest, InitializeDeviceRecordsDeviceObjectsAndRegistersVersion2Table) {
    DEVICE_OBJECT otherPdo;
    // The cases follow the choice of device object: the real physical one wins when present,
    // PhysicalDeviceObject is the fallback, and with neither the field stays null and the driver
    // asserts.
    struct Case {
        PDEVICE_OBJECT physical, real, expected;
        bool asserts;
    } cases[] = {
        {.physical = device.physicalDeviceObject(), .real = &otherPdo, .expected = &otherPdo, .asserts = false},
        {.physical = device.physicalDeviceObject(),
         .real = nullptr,
         .expected = device.physicalDeviceObject(),
         .asserts = false},
        {.physical = nullptr, .real = nullptr, .expected = nullptr, .asserts = true},
    };
    for (const Case &c : cases) {
        sim::Device d;
        // Non-null pointers and a size of 77 stand for leftovers in the context. Start-up has to
        // reset all four, which a context that was already zero could not show.
        d.ctx<DEV_CTX>()->pFrameBuf = reinterpret_cast<PUCHAR>(1);
        d.ctx<DEV_CTX>()->pFrameBufPos = reinterpret_cast<PUCHAR>(1);
        d.ctx<DEV_CTX>()->pFrameBufEnd = reinterpret_cast<PUCHAR>(1);
        d.ctx<DEV_CTX>()->lFrameBufSize = 77;
        // The driver reads both objects from the port configuration while handling the request, so
        // they are set before it is sent.
        d.portConfig().PhysicalDeviceObject = c.physical;
        d.portConfig().RealPhysicalDeviceObject = c.real;
        ClearLines();
        sim::SrbRecord &r = d.SendAdapterSrb(SRB_INITIALIZE_DEVICE);
        DEV_CTX *p = d.ctx<DEV_CTX>();
        EXPECT_EQ(r.completedByClassExt, 1);
        EXPECT_TRUE(r.handOver.callbacksRegistered); // version-2 table registered first
        EXPECT_EQ(r.handOver.table, &CameraCallbacks);
        EXPECT_EQ(p->lFrameBufSize, 0u) << "no buffer, no size";
        EXPECT_EQ(p->pDvcObj, d.classDeviceObject());
        EXPECT_EQ(p->pPnPDvcObj, c.expected);
        EXPECT_EQ(p->pFrameBuf, nullptr);
        EXPECT_EQ(p->pFrameBufPos, nullptr);
        EXPECT_EQ(p->pFrameBufEnd, nullptr);
        EXPECT_EQ(d.callbacksEx(), &CameraCallbacksEx);
        EXPECT_EQ(d.interfaceVersion(), 0x200u);
        EXPECT_EQ(d.interfaceFlags(), 0x0Cu);
        auto asserts = sim::Kernel::Current().Asserts();
        if (c.asserts) {
            ASSERT_EQ(asserts.size(), 1u);
            EXPECT_EQ(asserts[0].condition, "pDevCtx->pPnPDvcObj != NULL");
            EXPECT_EQ(asserts[0].file, "RcvPacket");
            EXPECT_EQ(asserts[0].line, 295u);
        } else {
            EXPECT_TRUE(asserts.empty());
        }
        auto lines = Lines();
        // Five lines are the least possible: dispatcher entry, command name, initialisation entry
        // and exit, dispatcher exit. Indexing from both ends leaves room for further traces in
        // between.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[2], Trace(3, "VOXA_HwInitialize ++"));
        EXPECT_EQ(lines[lines.size() - 2], Trace(3, "VOXA_HwInitialize --"));
        // Each case counts assertions from zero, so those of one case must not reach the next.
        sim::Kernel::Current().ClearAsserts();
    }
}

TEST_F(DispatchTest, ClassInterfaceQueryCarriesTheRequestAndFillsTheInterface) {
    // The query belongs to the second start-up step, so the first has to run before it. Its traces
    // are then dropped, because the list below is compared exactly.
    device.SendAdapterSrb(SRB_INITIALIZE_DEVICE);
    ClearLines();
    sim::SrbRecord &r = device.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE);
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(r.completedByDriver, 1);
    const IO_STACK_LOCATION &q = device.lastQuery;
    EXPECT_EQ(q.MajorFunction, IRP_MJ_PNP);
    EXPECT_EQ(q.MinorFunction, IRP_MN_QUERY_INTERFACE);
    ASSERT_NE(q.Parameters.QueryInterface.InterfaceType, nullptr);
    const GUID expected = {0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
    EXPECT_EQ(std::memcmp(q.Parameters.QueryInterface.InterfaceType, &expected, sizeof expected), 0);
    // A literal and not sizeof: the host's pointers are larger than the target's, so the
    // structure's size on the host need not be 36.
    EXPECT_EQ(q.Parameters.QueryInterface.Size, 36);
    EXPECT_EQ(q.Parameters.QueryInterface.Version, 0x200);
    // The query points straight into the device context, so the answering driver fills ClassIf in
    // place. The context must therefore stay valid until the query is finished.
    EXPECT_EQ(q.Parameters.QueryInterface.Interface, reinterpret_cast<PINTERFACE>(&ctx()->ClassIf));
    EXPECT_EQ(q.Parameters.QueryInterface.InterfaceSpecificData, nullptr);
    EXPECT_EQ(q.DeviceObject, device.classDeviceObject());
    // A PnP request starts out as STATUS_NOT_SUPPORTED, and a driver that does not handle it
    // leaves that status alone. This is how an unanswered query is told from a successful one.
    EXPECT_EQ(device.lastQueryIrpInitialStatus, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device.lastQueryRequestorMode, KernelMode);
    EXPECT_EQ(ctx()->ClassIf.Version, 0x200);
    EXPECT_NE(ctx()->ClassIf.SetVideoFormat, nullptr);
    EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "VOXA_AdapterReceivePacket ++"),
                                                 Trace(4, "SRB_INITIALIZATION_COMPLETE"),
                                                 Trace(3, "VOXA_CompleteInitialization ++"),
                                                 Trace(3, "VOXA_CompleteInitialization -- ( 0x0 )"),
                                                 Trace(3, "VOXA_AdapterReceivePacket --")}));
    // No camera came up behind this device, so no class extension uninitialises it; the
    // driver's uninitialisation returns the interface's reference all the same.
    EXPECT_EQ(CameraCallbacksEx.CamUnInitialize(nullptr, device.devCtx()), STATUS_SUCCESS);
}

TEST_F(DispatchTest, ClassInterfaceQueryOutcomes) {
    struct Case {
        const char *name;
        sim::QueryAnswer answer;
        bool failIrp;
        NTSTATUS expected;
        USHORT version;
        size_t waits; // only a pending answer is waited for
        // Defaults to PASSIVE_LEVEL, so only the case about the IRQL needs to name it.
        KIRQL irql = PASSIVE_LEVEL;
    } cases[] = {
        {.name = "answered at once",
         .answer = sim::QueryAnswer::Answer,
         .failIrp = false,
         .expected = STATUS_SUCCESS,
         .version = 0x200,
         .waits = 0},
        {.name = "answered after pending",
         .answer = sim::QueryAnswer::Pend,
         .failIrp = false,
         .expected = STATUS_SUCCESS,
         .version = 0x200,
         .waits = 1},
        {.name = "failed",
         .answer = sim::QueryAnswer::Fail,
         .failIrp = false,
         .expected = static_cast<NTSTATUS>(0xC0000010),
         .version = 0,
         .waits = 0},
        {.name = "no driver answers",
         .answer = sim::QueryAnswer::NoDriver,
         .failIrp = false,
         .expected = STATUS_NOT_SUPPORTED,
         .version = 0,
         .waits = 0},
        {.name = "no IRP",
         .answer = sim::QueryAnswer::Answer,
         .failIrp = true,
         .expected = STATUS_INSUFFICIENT_RESOURCES,
         .version = 0,
         .waits = 0},
        // Neither built nor sent: building and waiting need an IRQL below DISPATCH_LEVEL.
        {.name = "at DISPATCH_LEVEL",
         .answer = sim::QueryAnswer::Answer,
         .failIrp = false,
         .expected = STATUS_INVALID_DEVICE_STATE,
         .version = 0,
         .waits = 0,
         .irql = DISPATCH_LEVEL},
    };
    for (const Case &c : cases) {
        sim::Kernel::Current().ClearAsserts();
        // Declared before the device that points to it, so it is destroyed after it.
        sim::VirtualCamera camera;
        sim::Device d(&camera);
        d.SendAdapterSrb(SRB_INITIALIZE_DEVICE);
        // A stale interface from an earlier query must not survive a failed one.
        std::memset(&d.ctx<DEV_CTX>()->ClassIf, 0x5A, sizeof(CAM_CLASS_INTERFACE));
        d.queryAnswer = c.answer;
        // Differs from the STATUS_NOT_SUPPORTED the query starts with, so the failing case shows
        // that the answering driver's own status is returned.
        d.queryFailStatus = static_cast<NTSTATUS>(0xC0000010);
        sim::Kernel::Current().FailIrpBuild(c.failIrp);
        // The kernel's wait count runs on across the cases, so each one compares the difference.
        size_t waitsBefore = sim::Kernel::Current().Waits();
        sim::SrbRecord *sent;
        {
            // The IRQL is raised for this one request and falls back at the closing brace, before
            // any check runs. The record is kept through a pointer because it is needed after the
            // block.
            sim::IrqlScope irql(c.irql);
            sent = &d.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE);
        }
        sim::SrbRecord &r = *sent;
        // The simulated kernel is shared by all cases, so the build failure is switched off before
        // the next device is started.
        sim::Kernel::Current().FailIrpBuild(false);
        EXPECT_EQ(AssertTexts("RcvPacket"), c.irql >= DISPATCH_LEVEL
                                                ? std::vector<std::string>{"KeGetCurrentIrql() < DISPATCH_LEVEL"}
                                                : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(sim::Kernel::Current().Waits() - waitsBefore, c.waits) << c.name;
        EXPECT_EQ(r.status(), c.expected) << c.name;
        EXPECT_EQ(r.completedByDriver, 1) << c.name;
        EXPECT_EQ(d.ctx<DEV_CTX>()->ClassIf.Version, c.version) << c.name;
        // The whole structure must be zero, not just its version. Left untouched, the fill above
        // would make Version read 0x5A5A and leave routine pointers that lead nowhere.
        if (c.version == 0) {
            CAM_CLASS_INTERFACE zero{};
            EXPECT_EQ(std::memcmp(&d.ctx<DEV_CTX>()->ClassIf, &zero, sizeof zero), 0) << c.name;
        }
    }
}

// A stream class sends SRB_INITIALIZATION_COMPLETE only after SRB_INITIALIZE_DEVICE; the
// simulation says so when a test does otherwise.
TEST_F(DispatchTest, InitializationCompleteBeforeInitializeDeviceIsFlagged) {
    // A new device that has received no request, so the completion is certain to come too early.
    sim::Device d;
    d.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE);
    const std::vector<std::string> v = sim::Kernel::Current().Violations();
    ASSERT_EQ(v.size(), 1u);
    // Searches for the sentence instead of comparing the whole text, so the simulation may put
    // details around it.
    EXPECT_NE(v[0].find("SRB_INITIALIZATION_COMPLETE sent before SRB_INITIALIZE_DEVICE"), std::string::npos) << v[0];
    // The violation was provoked on purpose, so it is removed once checked.
    sim::Kernel::Current().ClearViolations();
}

TEST_F(DispatchTest, SecondInitializationCompleteStartsFromAZeroInterface) {
    device.SendAdapterSrb(SRB_INITIALIZE_DEVICE);
    EXPECT_EQ(device.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE).status(), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->ClassIf.Version, 0x200);
    // The first query filled the interface. With nobody answering the second, anything still in it
    // would be left from the first, so the zero check below proves that it is cleared before each
    // query.
    device.queryAnswer = sim::QueryAnswer::NoDriver;
    EXPECT_EQ(device.SendAdapterSrb(SRB_INITIALIZATION_COMPLETE).status(), STATUS_NOT_SUPPORTED);
    CAM_CLASS_INTERFACE zero{};
    EXPECT_EQ(std::memcmp(&ctx()->ClassIf, &zero, sizeof zero), 0);
}

// Property and intersection SRBs are completed by the driver itself, with its handler's
// status, between the dispatcher's entry and exit traces.
TEST_F(DispatchTest, PropertyAndIntersectionSrbsAreCompletedByTheDriverWithTheirStatus) {
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    mode.Property.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
    mode.Property.Id = KSPROPERTY_VIDEOCONTROL_MODE;
    mode.Mode = 0x7;
    // One structure serves as both property header and data, so the descriptor points to it twice
    // and gives its size for both lengths.
    STREAM_PROPERTY_DESCRIPTOR desc{&mode.Property, 1, &mode, sizeof mode, sizeof mode};
    STREAM_DATA_INTERSECT_INFO info{1, &StreamFormat320x240.DataRange, nullptr, 0}; // stream 1: refused
    // The callbacks capture desc and info by reference, so both must outlive the loop. One case
    // succeeds and the other is refused, which shows that the handler's own status arrives and not
    // a fixed one.
    const struct Case {
        const char *name;
        SRB_COMMAND command;
        std::function<void(HW_STREAM_REQUEST_BLOCK &)> prepare;
        NTSTATUS expected;
    } cases[] = {
        {.name = "SRB_SET_DEVICE_PROPERTY",
         .command = SRB_SET_DEVICE_PROPERTY,
         .prepare = [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.PropertyInfo = &desc; },
         .expected = STATUS_SUCCESS},
        {.name = "SRB_GET_DATA_INTERSECTION",
         .command = SRB_GET_DATA_INTERSECTION,
         .prepare = [&](HW_STREAM_REQUEST_BLOCK &srb) { srb.CommandData.IntersectInfo = &info; },
         .expected = STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        sim::SrbRecord &r = device.SendAdapterSrb(c.command, c.prepare);
        EXPECT_EQ(r.status(), c.expected);
        EXPECT_EQ(r.completedByDriver, 1);
        auto lines = Lines();
        // With at least three lines, the command name at index 1 cannot also be the exit trace.
        // Handlers may write lines of their own between the two, so only the first two and the
        // last are compared.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), Trace(3, "VOXA_AdapterReceivePacket ++"));
        EXPECT_EQ(lines[1], Trace(4, c.name));
        EXPECT_EQ(lines.back(), Trace(3, "VOXA_AdapterReceivePacket --"));
    }
}
