// Vendor requests on the wire, camera initialisation and the parameter block.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/camera.h"
#include "tests/descriptor_tables.h"
#include "tests/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Goes through the pointer table on each call and returns a reference to the live record, so what
// it shows is whatever the driver wrote last. There are two slots; i must be 0 or 1.
const KS_DATARANGE_VIDEO &Slot(int i) { return *reinterpret_cast<const KS_DATARANGE_VIDEO *>(StreamFormats[i]); }

// The size-dependent values of every camera size the tests announce, worked out by hand:
// frame bytes (rows of W x 3 padded to four bytes) x H, bytes per second that times 15, bit
// rate that times 8.
struct StatedSize {
    uint32_t w, h;
    uint32_t frameBytes, bytesPerSecond, bitRate;
};
// Resized looks sizes up here, so a size added to the slots of a test case needs a row too.
// 640x480 has none because no case expects it to be published. The 320x240 row: 960 bytes x 240 =
// 230400, x 15 = 3456000, x 8 = 27648000.
constexpr StatedSize kStatedSizes[] = {
    {.w = 320, .h = 240, .frameBytes = 230400, .bytesPerSecond = 3456000, .bitRate = 27648000},
    {.w = 160, .h = 128, .frameBytes = 61440, .bytesPerSecond = 921600, .bitRate = 7372800},
    {.w = 176, .h = 144, .frameBytes = 76032, .bytesPerSecond = 1140480, .bitRate = 9123840},
    {.w = 352, .h = 288, .frameBytes = 304128, .bytesPerSecond = 4561920, .bitRate = 36495360},
    {.w = 322,
     .h = 240,
     .frameBytes = 232320,
     .bytesPerSecond = 3484800,
     .bitRate = 27878400}, // 966-byte rows padded to 968
    {.w = 4096, .h = 240, .frameBytes = 2949120, .bytesPerSecond = 44236800, .bitRate = 353894400},
};

// The record as it must read after a camera size w x h was written into `before`: only the
// fields that follow the size change.
KS_DATARANGE_VIDEO Resized(KS_DATARANGE_VIDEO r, uint32_t w, uint32_t h) {
    const StatedSize *stated = nullptr;
    // Width and height must both match, since 320x240, 322x240 and 4096x240 share a height.
    for (const StatedSize &s : kStatedSizes)
        if (s.w == w && s.h == h) stated = &s;
    // ADD_FAILURE is used because ASSERT macros need a function that returns void. The test
    // carries on with the record unchanged, so the missing row is reported instead of a null
    // pointer being read.
    if (stated == nullptr) {
        ADD_FAILURE() << "no stated values for " << w << "x" << h;
        return r;
    }
    const SIZE size{static_cast<LONG>(w), static_cast<LONG>(h)};
    // Input, cropping and output sizes all collapse to the one size: a camera size is offered as
    // it is, with no range to crop or scale within.
    r.ConfigCaps.InputSize = r.ConfigCaps.MinCroppingSize = r.ConfigCaps.MaxCroppingSize = size;
    r.ConfigCaps.MinOutputSize = r.ConfigCaps.MaxOutputSize = size;
    // The two caps fields are expected to hold byte counts, the frame and then the second: 230400
    // and 3456000 for 320x240. The rate in bits goes into dwBitRate below. The largest stated
    // value, 353894400, still fits a signed LONG.
    r.ConfigCaps.MinBitsPerSecond = static_cast<LONG>(stated->frameBytes);
    r.ConfigCaps.MaxBitsPerSecond = static_cast<LONG>(stated->bytesPerSecond);
    r.VideoInfoHeader.dwBitRate = stated->bitRate;
    r.VideoInfoHeader.bmiHeader.biWidth = static_cast<LONG>(w);
    r.VideoInfoHeader.bmiHeader.biHeight = static_cast<LONG>(h);
    r.VideoInfoHeader.bmiHeader.biSizeImage = stated->frameBytes;
    return r;
}

// Compares whole records, so a stray write to a field that Resized leaves alone shows as well as a
// wrong size.
bool SameRecord(const KS_DATARANGE_VIDEO &a, const KS_DATARANGE_VIDEO &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Names a record by its header's width and height, as in "320x240". Tests use it both in failure
// messages and to check which size was published.
std::string Describe(const KS_DATARANGE_VIDEO &r) {
    return std::to_string(r.VideoInfoHeader.bmiHeader.biWidth) + "x" +
           std::to_string(r.VideoInfoHeader.bmiHeader.biHeight);
}

// A camera whose parameter block tests shape; VOXA_Initialize is called on its context.
class ParamTest : public VoxaTest {
protected:
    // Declared before the device, which keeps a pointer to it: members are destroyed in reverse
    // order, so the camera outlives the device.
    sim::VirtualCamera camera;
    sim::Device device{&camera};
    DEV_CTX *ctx() { return device.ctx<DEV_CTX>(); }

    // The snapshot is taken before the test body runs, so `before` holds the tables as they stood
    // ahead of the test's own calls. Taking it after an Initialize would make the later
    // comparisons pass on changed tables.
    void SetUp() override {
        VoxaTest::SetUp();
        before = voxatest::DescriptorTables::Take();
    }
    void TearDown() override { VoxaTest::TearDown(); }

    // Initialise the camera with a device context that holds other values first, so that
    // the reset is visible too.
    NTSTATUS Initialize() {
        // 77 is neither a built-in value (4, 3 and 0) nor one that a test's camera reports, so a
        // field the driver forgets to write stays recognisable.
        ctx()->lBrightness = ctx()->lContrast = ctx()->lHue = 77;
        // Both flags start raised so that a test can see initialisation clear them; starting from
        // zero would prove nothing.
        ctx()->bStreamOpened = ctx()->bWaitHeader = 1;
        return VOXA_Initialize(nullptr, device.devCtx());
    }

    // Compares the live globals byte for byte with the snapshot from SetUp. The reason passed in
    // is added to each message, so a failure tells which test step changed a table. The default
    // values, such as BrightnessDefault, are not part of the comparison.
    void ExpectTablesUnchanged(const std::string &why) {
        EXPECT_EQ(std::memcmp(&StreamFormat320x240, &before.range320x240, sizeof StreamFormat320x240), 0) << why;
        EXPECT_EQ(std::memcmp(&StreamFormat160x128, &before.range160x128, sizeof StreamFormat160x128), 0) << why;
        EXPECT_EQ(FrameSizeCount, before.frameSizeCount) << why;
        EXPECT_EQ(std::memcmp(FrameWidths, before.frameWidths, sizeof FrameWidths), 0) << why;
        EXPECT_EQ(std::memcmp(&StreamInfo, &before.info, sizeof StreamInfo), 0) << why;
        EXPECT_EQ(std::memcmp(&BrightnessRange, &before.brightness, sizeof BrightnessRange), 0) << why;
        EXPECT_EQ(std::memcmp(&ContrastRange, &before.contrast, sizeof ContrastRange), 0) << why;
        EXPECT_EQ(std::memcmp(&HueRange, &before.hue, sizeof HueRange), 0) << why;
    }

    // Turns the recorded asserts into "file: condition" texts in the order they fired, for example
    // "Param: pDevCtx != NULL". The kernel's list keeps growing until ClearAsserts, so a test that
    // loops clears it before each case.
    std::vector<std::string> AssertTexts() {
        std::vector<std::string> texts;
        for (const sim::AssertRecord &a : sim::Kernel::Current().Asserts())
            texts.push_back(a.file + ": " + a.condition);
        return texts;
    }

    // Filled by SetUp. Tests also use its two records as the starting point for Resized.
    voxatest::DescriptorTables before{};
};

} // namespace

// ---------------- vendor requests ----------------

TEST_F(ParamTest, EveryVendorRequestGoesOutWithItsExactFields) {
    // One call into the driver and the request it must cause. The value field picks the control,
    // while the setting itself travels as two data bytes, high byte first: 8 goes out as {0x00,
    // 0x08}.
    struct Case {
        const char *name;
        std::function<NTSTATUS(PDEV_CTX)> send;
        uint8_t request;
        uint16_t value;
        Bytes data;
    };
    // The order matters for the checks after the loop. Frame size 1 comes before 0 and streaming
    // on before off, so the camera must end at index 0 and not streaming, with brightness still at
    // the 8 of the first case.
    const Case cases[] = {
        {.name = "brightness 8",
         .send = [](PDEV_CTX c) { return VOXA_SendPictureControl(c, VendorCmdTable.wBrightnessSel, 8); },
         .request = 0x01,
         .value = 1,
         .data = {0x00, 0x08}},
        {.name = "contrast 6",
         .send = [](PDEV_CTX c) { return VOXA_SendPictureControl(c, VendorCmdTable.wContrastSel, 6); },
         .request = 0x01,
         .value = 2,
         .data = {0x00, 0x06}},
        {.name = "hue 0",
         .send = [](PDEV_CTX c) { return VOXA_SendPictureControl(c, VendorCmdTable.wHueSel, 0); },
         .request = 0x01,
         .value = 3,
         .data = {0x00, 0x00}},
        {.name = "frame size 1",
         .send = [](PDEV_CTX c) { return VOXA_SendFrameSize(c, 1); },
         .request = 0x01,
         .value = 5,
         .data = {0x00, 0x01}},
        {.name = "frame size 0",
         .send = [](PDEV_CTX c) { return VOXA_SendFrameSize(c, 0); },
         .request = 0x01,
         .value = 5,
         .data = {0x00, 0x00}},
        {.name = "streaming on",
         .send = [](PDEV_CTX c) { return VOXA_SendStreaming(c, TRUE); },
         .request = 0x00,
         .value = 6,
         .data = {0x00, 0x01}},
        {.name = "streaming off",
         .send = [](PDEV_CTX c) { return VOXA_SendStreaming(c, FALSE); },
         .request = 0x00,
         .value = 6,
         .data = {0x00, 0x00}},
    };
    for (const Case &c : cases) {
        // Without this the request looked at below would be the first case's each time.
        camera.ClearRequests();
        EXPECT_EQ(c.send(ctx()), STATUS_SUCCESS) << c.name;
        // Fatal, because the next line takes element 0. It also catches a driver that sends a
        // request twice.
        ASSERT_EQ(camera.requests().size(), 1u) << c.name;
        const sim::VendorRequest &r = camera.requests()[0];
        EXPECT_EQ(r.request, c.request) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.index, 0) << c.name;
        EXPECT_FALSE(r.toHost) << c.name;
        EXPECT_EQ(r.lengthIn, 2u) << c.name;
        EXPECT_EQ(r.data, c.data) << c.name;
        EXPECT_TRUE(r.hadCompletion) << c.name; // waited for should it pend
    }
    // The camera took them as it should.
    EXPECT_FALSE(camera.streaming());
    EXPECT_EQ(camera.frameSizeIndex(), 0);
    // Control 1 is brightness, the same number that the first case expects as its request value.
    EXPECT_EQ(camera.control(1), 8);

    // Request 0x00 is the one that carries streaming on and off. The driver has to hand the
    // camera's own status back to its caller, not one of its choosing.
    camera.refuseRequest = 0x00;
    EXPECT_EQ(VOXA_SendStreaming(ctx(), TRUE), camera.refuseStatus);
}

// The class extension may finish a request later: below DISPATCH_LEVEL the driver waits for
// the final status (and, for the read, for the bytes) before it goes on. At DISPATCH_LEVEL the
// class extension defers every request and nothing may wait: the request is still sent, with
// a context that outlives the call, and its completion traces a refusal. A read sent so
// brings no block, and the built-in tables stay.
TEST_F(ParamTest, VendorRequestsWaitBelowDispatchLevelAndAreDeferredAtIt) {
    constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC0000001L);
    struct Case {
        const char *name;
        // pend makes the class extension finish a request later even at PASSIVE_LEVEL; refuse
        // makes the camera turn the request down.
        bool pend, refuse;
        KIRQL irql;
        NTSTATUS status;
        // How many kernel waits the call may cause. It must be 0 at DISPATCH_LEVEL, where a thread
        // may not block.
        size_t waits;
        bool applied; // the read's block reached the driver
    };
    // The IRQL decides as much as pend does. At APC_LEVEL pend is false, yet the request is
    // deferred and one wait is expected, because waiting is still allowed there. At DISPATCH_LEVEL
    // the call returns success even if the camera refuses later, since the outcome is not known
    // when it returns.
    const Case cases[] = {
        {.name = "answered at once",
         .pend = false,
         .refuse = false,
         .irql = PASSIVE_LEVEL,
         .status = STATUS_SUCCESS,
         .waits = 0,
         .applied = true},
        {.name = "refused at once",
         .pend = false,
         .refuse = true,
         .irql = PASSIVE_LEVEL,
         .status = kRefused,
         .waits = 0,
         .applied = false},
        {.name = "answered after pending",
         .pend = true,
         .refuse = false,
         .irql = PASSIVE_LEVEL,
         .status = STATUS_SUCCESS,
         .waits = 1,
         .applied = true},
        {.name = "refused after pending",
         .pend = true,
         .refuse = true,
         .irql = PASSIVE_LEVEL,
         .status = kRefused,
         .waits = 1,
         .applied = false},
        {.name = "deferred at APC_LEVEL",
         .pend = false,
         .refuse = false,
         .irql = APC_LEVEL,
         .status = STATUS_SUCCESS,
         .waits = 1,
         .applied = true},
        {.name = "deferred at DISPATCH_LEVEL",
         .pend = false,
         .refuse = false,
         .irql = DISPATCH_LEVEL,
         .status = STATUS_SUCCESS,
         .waits = 0,
         .applied = false},
        {.name = "deferred and refused at DISPATCH_LEVEL",
         .pend = false,
         .refuse = true,
         .irql = DISPATCH_LEVEL,
         .status = STATUS_SUCCESS,
         .waits = 0,
         .applied = false},
    };
    sim::CameraDescription d;
    // 7 differs from the built-in 4, so the context shows whether the camera's block was applied.
    d.brightness = 7;
    // The same cases run once for the read, which brings data back, and once for a picture
    // control, which only sends.
    for (bool read : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (read ? ", parameter read" : ", picture control"));
            // The read rewrites global tables, so each case starts again from the tables as
            // loaded.
            voxatest::TablesAtLoad().Restore();
            camera.SetDescription(d);
            camera.ClearRequests();
            // -1 refuses whatever request comes and -2 refuses none. Other tests put a request
            // number here, and 0 is a real one, so neither marker can be 0.
            camera.refuseRequest = c.refuse ? -1 : -2;
            sim::Kernel::Current().ClearAsserts();
            device.pendVendorRequests = c.pend;
            // These counters run on through the whole test, so the checks below compare
            // differences with these starting points, not totals.
            const size_t waitsBefore = sim::Kernel::Current().Waits();
            const size_t deferredBefore = device.deferredRequests();
            const size_t blocksBefore = sim::Kernel::Current().Pool().liveBlocks;
            NTSTATUS status;
            {
                // The braces end the raised IRQL before the flush and the checks that follow. Only
                // the driver call itself runs at the case's level.
                sim::IrqlScope irql(c.irql);
                status = read ? Initialize() : VOXA_SendPictureControl(ctx(), VendorCmdTable.wContrastSel, 5);
            }
            // Drops the lines traced by the call, so that what Lines() returns further down comes
            // from the flush alone.
            ClearLines();
            // Completes what was put off. The request count, the camera's state and the pool count
            // below are meaningful only after this, as a request deferred at DISPATCH_LEVEL is
            // still outstanding until then.
            device.FlushDeferred();
            device.pendVendorRequests = false;
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(sim::Kernel::Current().Waits() - waitsBefore, c.waits);
            // Raised IRQL defers exactly one request. One that merely pends at PASSIVE_LEVEL does
            // not count as deferred.
            EXPECT_EQ(device.deferredRequests() - deferredBefore, c.irql > PASSIVE_LEVEL ? 1u : 0u);
            // A refusal must not lead to a second try, and a deferred request must still reach the
            // camera.
            EXPECT_EQ(camera.requests().size(), 1u);
            if (read) {
                // The 4 also proves that the reset ran, because Initialize had put 77 there. At
                // DISPATCH_LEVEL it must still be 4 after the flush: a block that arrives late is
                // dropped, not applied behind the caller's back.
                EXPECT_EQ(ctx()->lBrightness, c.applied ? 7 : 4) << "block applied once received";
            } else if (!c.refuse) {
                EXPECT_EQ(camera.control(2), 5);
            }
            // Only the completion of a deferred request has something to say afterwards: a
            // warning that carries the camera's refusal. Its wording and the IRQL the class
            // extension completes it at are nobody's contract.
            const std::vector<std::string> after = Lines();
            if (c.irql == DISPATCH_LEVEL && c.refuse) {
                EXPECT_EQ(after.size(), 1u) << AllLines();
                // A loop instead of element 0, so that an empty list is reported by the count
                // above and not read out of bounds.
                for (const std::string &line : after) {
                    EXPECT_NE(line.find("!WARNING! "), std::string::npos) << line;
                    EXPECT_NE(line.find("0xc0000001"), std::string::npos) << line;
                }
            } else {
                EXPECT_TRUE(after.empty()) << AllLines();
            }
            // Running at raised IRQL is an expected state for the driver, so it may not trip one
            // of its own asserts.
            EXPECT_EQ(AssertTexts(), std::vector<std::string>{});
            EXPECT_EQ(sim::Kernel::Current().Pool().liveBlocks, blocksBefore) << "deferred contexts returned";
        }
    }
    camera.refuseRequest = -2;
}

TEST_F(ParamTest, ParameterBlockIsReadAs256BytesWithValueAndIndexZero) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    // Initialisation sends this one request and nothing else; frame size and streaming are left
    // for later.
    ASSERT_EQ(camera.requests().size(), 1u);
    const sim::VendorRequest &r = camera.requests()[0];
    EXPECT_EQ(r.request, 0x02);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.index, 0);
    EXPECT_TRUE(r.toHost);
    EXPECT_EQ(r.lengthIn, 256u);
    EXPECT_TRUE(r.hadCompletion);
    // Compares the bytes that went to the host with the camera's own block, so a short or altered
    // transfer would show.
    EXPECT_EQ(r.data, camera.ParameterBlock());
}

// ---------------- blocks, applied as far as they can be trusted ----------------

// What a block leaves: the sizes published in slot order, the camera indexes looked at
// (FrameSizeCount) with their widths (0 where a size was refused), the picture values when
// all nine words came, and a warning for every part refused.
struct BlockCase {
    const char *name;
    // Prepares the camera just before the case's Initialize. It runs after the loop has reset the
    // answer length and can override it.
    std::function<void(sim::VirtualCamera &)> shape;
    // One entry for each published size, so its length is also the expected
    // NumberOfFormatArrayEntries.
    std::vector<sim::FrameSize> slots;
    // Can be larger than the number of slots, because a refused size keeps its number. With 0x240
    // and 160x128 there is one slot but a count of 2.
    uint32_t frameSizeCount;
    std::vector<uint32_t> frameWidths;
    LONG brightness = 5;                    // the camera's; 4 when the picture values were not applied
    // A case that lists any refusal must also trace the general parse failure, and one that lists
    // none must not.
    std::vector<std::string> refusals = {}; // level-2 texts, in order; none: applied whole
    std::vector<std::string> asserts = {};
    LONG brightnessMin = 0, brightnessMax = 8; // published brightness range
    // Changes only if the accepted range leaves the built-in 4 outside: 2..15 keeps 4, 5..5 moves
    // it to 5.
    LONG brightnessDefault = 4;
};

TEST_F(ParamTest, BlocksApplyWhatFitsAndTraceWhatIsRefused) {
    // answer is the number of bytes the camera returns, -1 for no limit. With no skip words the
    // count lies at 26, the first size at 28..31 and the second at 32..35. So 35 bytes cut off the
    // second height's last byte, and 26 bytes end just before the count.
    auto described = [](std::function<void(sim::CameraDescription &)> shape, int answer = -1) {
        // Captures by copy, because the returned function runs in the loop at the end of the test,
        // long after this call's parameters are gone.
        return [shape, answer](sim::VirtualCamera &cam) {
            sim::CameraDescription d;
            d.brightness = 5;
            shape(d);
            cam.SetDescription(d);
            cam.answerLength = answer;
        };
    };
    auto sizes = [&](std::vector<sim::FrameSize> list, uint16_t defaultIndex = 0) {
        return described([list, defaultIndex](sim::CameraDescription &d) {
            d.sizes = list;
            d.defaultIndex = defaultIndex;
        });
    };
    // Sends the given bytes as they are, for blocks that a description would not produce. It
    // leaves answerLength alone, which is why the loop resets that for each case.
    auto raw = [](Bytes block) { return [block](sim::VirtualCamera &cam) { cam.SetRawParameterBlock(block); }; };
    // Offset 22 is the skip count; 24 + 2n the default index, then the count.
    Bytes skipPastEnd(256, 0);
    // 0x0070 is 112 words to skip, so the default index lies at 24 + 2 x 112 = 248. The first size
    // fills 252..255, the last four bytes of the block, and the second would start at 256.
    skipPastEnd[23] = 0x70; // default index at offset 248, count at 250, first size at 252
    skipPastEnd[251] = 0x02;
    const std::vector<sim::FrameSize> builtIn = {{320, 240}, {160, 128}};
    // Larger than the two slots. 640x480 is listed last so that a default index of 4 names a size
    // that cannot be published.
    const std::vector<sim::FrameSize> five = {{320, 240}, {160, 128}, {176, 144}, {352, 288}, {640, 480}};
    const std::vector<sim::FrameSize> four(five.begin(), five.end() - 1);
    // The value is judged against the range that was kept, not the one that was sent. With 10..2
    // the built-in 0..8 stays and 5 is fine; with 2..15 a value of 1 becomes 2.
    auto brightness = [&](uint16_t value, uint16_t min, uint16_t max) {
        return described([value, min, max](sim::CameraDescription &d) {
            d.brightness = value, d.brightnessMin = min, d.brightnessMax = max;
        });
    };
    // The nine picture words take bytes 2 to 19, after the length word. Nine bytes hold some of
    // them, but they are applied together or not at all.
    const char *const noPicture9 = "Parameter block of 9 bytes refused: no picture values";

    // Slots start with the default size if it was accepted and then follow camera order, while
    // frameWidths stays in camera order throughout. Two cases rest on 32-bit limits: 65532x21847
    // needs 196596 x 21847 = 4295032812 bytes, which would wrap to 65516, and 4096x4096 needs
    // 50331648 x 15 x 8 = 6039797760 bits a second. A size that wrapped unnoticed would be
    // published with far too small a buffer or rate.
    const BlockCase cases[] = {
        {.name = "default 0: camera order",
         .shape = sizes(builtIn),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160}},
        {.name = "default 1: default first, FrameWidths in camera order",
         .shape = sizes({{160, 128}, {320, 240}}, 1),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {160, 320}},
        {.name = "count 1",
         .shape = sizes({{176, 144}}),
         .slots = {{176, 144}},
         .frameSizeCount = 1,
         .frameWidths = {176}},
        {.name = "count 0: nothing offered, nothing published",
         .shape = sizes({}),
         .slots = {},
         .frameSizeCount = 0,
         .frameWidths = {},
         .refusals = {"No frame size published: 0 offered"}},
        {.name = "skip count 3: default at 30, count at 32, first width at 34",
         .shape = described([](sim::CameraDescription &d) {
             // The words skipped hold values that would pass for an index or a count. A parser
             // that ignored the skip count would take 1 as the default index and 2 as the count.
             d.skipWords = {0x0001, 0x0002, 0xFFFF};
             d.sizes = {{352, 288}, {176, 144}};
         }),
         .slots = {{352, 288}, {176, 144}},
         .frameSizeCount = 2,
         .frameWidths = {352, 176}},
        {.name = "width 322 is reported and published with padded rows",
         .shape = sizes({{322, 240}, {160, 128}}),
         .slots = {{322, 240}, {160, 128}},
         .frameSizeCount = 2,
         .frameWidths = {322, 160}},
        {.name = "width 4096 is within what the decoder fills",
         .shape = sizes({{4096, 240}}),
         .slots = {{4096, 240}},
         .frameSizeCount = 1,
         .frameWidths = {4096}},
        {.name = "length word above the bytes received is reported",
         .shape = described([](sim::CameraDescription &d) { d.lengthWordOverride = 0xFFFF; }),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160}},
        {.name = "count 3: the first two sizes fill the two records",
         .shape = sizes({{320, 240}, {160, 128}, {640, 480}}),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Frame sizes 2 to 2 refused: only 2 format slots"}},
        {.name = "count 5 with default 4: the default has no slot",
         .shape = sizes(five, 4),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Frame sizes 2 to 4 refused: only 2 format slots", "Default frame size 4 refused"}},
        {.name = "count 4 with default 0",
         .shape = sizes(four),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Frame sizes 2 to 3 refused: only 2 format slots"}},
        {.name = "count 5 with default 1",
         .shape = sizes(five, 1),
         .slots = {{160, 128}, {320, 240}},
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Frame sizes 2 to 4 refused: only 2 format slots"}},
        {.name = "count word 0xFFFF",
         .shape = described([](sim::CameraDescription &d) { d.countOverride = 0xFFFF; }),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Frame sizes 2 to 65534 refused: only 2 format slots"}},
        {.name = "default index equal to the count",
         .shape = sizes(builtIn, 2),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Default frame size 2 refused"}},
        {.name = "default index 0xFFFF",
         .shape = sizes(builtIn, 0xFFFF),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Default frame size 65535 refused"}},
        {.name = "default index 1 of count 1: 176x144 is not stretched into another size",
         .shape = sizes({{176, 144}}, 1),
         .slots = {{176, 144}},
         .frameSizeCount = 1,
         .frameWidths = {176},
         .refusals = {"Default frame size 1 refused"}},
        {.name = "zero width",
         .shape = sizes({{0, 240}, {160, 128}}),
         .slots = {{160, 128}},
         .frameSizeCount = 2,
         .frameWidths = {0, 160},
         .refusals = {"Frame size 0 (0x240) refused: not deliverable", "Default frame size 0 refused"}},
        {.name = "zero height",
         .shape = sizes({{320, 0}}),
         .slots = {},
         .frameSizeCount = 1,
         .frameWidths = {0},
         .refusals = {"Frame size 0 (320x0) refused: not deliverable", "Default frame size 0 refused",
                      "No frame size published: 1 offered"}},
        {.name = "wider than the decoder fills; the default stays first",
         .shape = sizes({{4100, 240}, {160, 128}}, 1),
         .slots = {{160, 128}},
         .frameSizeCount = 2,
         .frameWidths = {0, 160},
         .refusals = {"Frame size 0 (4100x240) refused: not deliverable"}},
        {.name = "65532x21847: its byte count wraps",
         .shape = sizes({{65532, 21847}}),
         .slots = {},
         .frameSizeCount = 1,
         .frameWidths = {0},
         .refusals = {"Frame size 0 (65532x21847) refused: not deliverable", "Default frame size 0 refused",
                      "No frame size published: 1 offered"}},
        {.name = "4096x4096: its bit rate wraps",
         .shape = sizes({{4096, 4096}, {160, 128}}),
         .slots = {{160, 128}},
         .frameSizeCount = 2,
         .frameWidths = {0, 160},
         .refusals = {"Frame size 0 (4096x4096) refused: not deliverable", "Default frame size 0 refused"}},
        {.name = "skip count runs the second size past 256 bytes",
         .shape = described([](sim::CameraDescription &d) { d.skipWords.assign(112, 0); }),
         .slots = {{320, 240}},
         .frameSizeCount = 2,
         .frameWidths = {320, 0},
         .refusals = {"Frame size 1 refused: past the 256 bytes received"}},
        {.name = "skip count 112: a zero first size, the second past the end",
         .shape = raw(skipPastEnd),
         .slots = {},
         .frameSizeCount = 2,
         .frameWidths = {0, 0},
         .brightness = 0,
         .refusals = {"Frame size 0 (0x0) refused: not deliverable",
                      "Frame size 1 refused: past the 256 bytes received", "Default frame size 0 refused",
                      "No frame size published: 2 offered"},
         .asserts = {},
         .brightnessMin = 0,
         .brightnessMax = 0,
         .brightnessDefault = 0},
        {.name = "skip count 0xFFFF: ranges of 65535 refused, sizes kept",
         .shape = raw(Bytes(256, 0xFF)),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .brightness = 8,
         .refusals = {"Brightness range 65535 to 65535 refused: built-in 0 to 8 kept",
                      "Brightness value 65535 refused: 8 taken",
                      "Contrast range 65535 to 65535 refused: built-in 0 to 6 kept",
                      "Contrast value 65535 refused: 6 taken", "Hue range 65535 to 65535 refused: built-in 0 to 6 kept",
                      "Hue value 65535 refused: 6 taken", "Frame sizes refused: past the 256 bytes received"}},
        {.name = "brightness 0..15 taken",
         .shape = brightness(12, 0, 15),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .brightness = 12,
         .asserts = {},
         .brightnessMin = 0,
         .brightnessMax = 15},
        {.name = "brightness 0..255: the most one byte carries",
         .shape = brightness(255, 0, 255),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .brightness = 255,
         .asserts = {},
         .brightnessMin = 0,
         .brightnessMax = 255},
        {.name = "brightness 5..5: the default is brought within",
         .shape = brightness(5, 5, 5),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .asserts = {},
         .brightnessMin = 5,
         .brightnessMax = 5,
         .brightnessDefault = 5},
        {.name = "brightness 10..2 is empty: built-in kept",
         .shape = brightness(5, 10, 2),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Brightness range 10 to 2 refused: built-in 0 to 8 kept"}},
        {.name = "brightness 0..256 does not fit a byte",
         .shape = brightness(5, 0, 256),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Brightness range 0 to 256 refused: built-in 0 to 8 kept"}},
        {.name = "brightness 1 below 2..15: the nearest bound taken",
         .shape = brightness(1, 2, 15),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .brightness = 2,
         .refusals = {"Brightness value 1 refused: 2 taken"},
         .asserts = {},
         .brightnessMin = 2,
         .brightnessMax = 15},
        {.name = "answer stops inside the last height",
         .shape = described([](sim::CameraDescription &) {}, 35),
         .slots = {{320, 240}},
         .frameSizeCount = 2,
         .frameWidths = {320, 0},
         .refusals = {"Frame size 1 refused: past the 35 bytes received"}},
        {.name = "answer stops before the count",
         .shape = described([](sim::CameraDescription &) {}, 26),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .refusals = {"Frame sizes refused: past the 26 bytes received"}},
        {.name = "answer stops inside the picture words",
         .shape = described([](sim::CameraDescription &) {}, 9),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .brightness = 4,
         .refusals = {noPicture9}},
        {.name = "one byte received",
         .shape = described([](sim::CameraDescription &) {}, 1),
         .slots = builtIn,
         .frameSizeCount = 2,
         .frameWidths = {320, 160},
         .brightness = 4,
         .refusals = {"Parameter block of 1 bytes refused: no picture values"}},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Initialize changes global records, ranges and counts, and refused parts keep earlier
        // contents. Without the restore a case would inherit the previous camera's sizes.
        voxatest::TablesAtLoad().Restore();
        sim::Kernel::Current().ClearAsserts();
        ClearLines();
        // Undoes a short answer left by an earlier case, before shape may set a new one.
        camera.answerLength = -1;
        c.shape(camera);
        // Refused parts do not fail initialisation: the status is success for the worst block here
        // too, and the refusals show only in the trace.
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);

        EXPECT_EQ(StreamInfo.NumberOfFormatArrayEntries, c.slots.size());
        EXPECT_EQ(FrameSizeCount, c.frameSizeCount);
        // Each slot has its own record, whichever size is put in it. When 160x128 is published
        // first it is written into the 320x240 record, so that record is the base for the
        // comparison.
        const KS_DATARANGE_VIDEO *built[] = {&before.range320x240, &before.range160x128};
        for (size_t i = 0; i < 2; ++i) {
            // Published slots hold the camera's sizes; the rest keep their earlier contents.
            const KS_DATARANGE_VIDEO want =
                i < c.slots.size() ? Resized(*built[i], c.slots[i].width, c.slots[i].height) : *built[i];
            EXPECT_TRUE(SameRecord(Slot(static_cast<int>(i)), want)) << "slot " << i << " holds " << Describe(Slot(i));
        }
        // k is the camera's own number for a size, not a slot. Cases with an empty list check
        // nothing here.
        for (size_t k = 0; k < c.frameWidths.size(); ++k) EXPECT_EQ(FrameWidths[k], c.frameWidths[k]) << "k=" << k;
        EXPECT_EQ(std::memcmp(StreamFormats, before.formats, sizeof StreamFormats), 0) << "slot pointers never change";
        EXPECT_EQ(ctx()->lBrightness, c.brightness);
        EXPECT_EQ(BrightnessRange.Bounds.SignedMinimum, c.brightnessMin);
        EXPECT_EQ(BrightnessRange.Bounds.SignedMaximum, c.brightnessMax);
        EXPECT_EQ(BrightnessDefault, c.brightnessDefault);
        EXPECT_EQ(AssertTexts(), c.asserts);

        std::vector<std::string> warnings;
        // rfind with position 0 tests for a prefix. Other lines, such as the sizes received, are
        // left out so that only the warnings and their order are compared.
        for (const std::string &line : Lines())
            if (line.rfind("VOXA(IRQL 00): !WARNING! ", 0) == 0) warnings.push_back(line);
        std::vector<std::string> want;
        for (const std::string &text : c.refusals) want.push_back(Trace(2, text));
        EXPECT_EQ(warnings, want) << AllLines();
        // Checked both ways: the line must appear when something was refused and must be absent
        // when the block was applied whole.
        EXPECT_EQ(HasLine(Trace(4, "Paser Param fail!")), !c.refusals.empty());
        EXPECT_EQ(Lines().back(), Trace(3, "VOXA_Initialize -- ( 0x0 )"));
    }
}

TEST_F(ParamTest, InitialisationTracesAndTakesTheCamerasPictureValues) {
    // Six distinct non-zero bounds, so that a bound taken from a neighbouring word shows.
    sim::CameraDescription d;
    d.brightness = 5, d.brightnessMin = 2, d.brightnessMax = 15; // wider than built in
    // 200 lies far above the built-in maximum of 6, so it survives only if the camera's range is
    // taken before the value is checked against it.
    d.contrast = 200, d.contrastMin = 1, d.contrastMax = 254;
    d.hue = 3, d.hueMin = 3, d.hueMax = 4;
    camera.SetDescription(d);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);

    // Compares the complete trace, so a warning for any part of this valid block would fail the
    // test.
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{Trace(3, "VOXA_Initialize ++"), Trace(4, "Received w=320, h=240"),
                                        Trace(4, "Received w=160, h=128"), Trace(3, "VOXA_Initialize -- ( 0x0 )")}));
    EXPECT_EQ(ctx()->lBrightness, 5);
    EXPECT_EQ(ctx()->lContrast, 200);
    EXPECT_EQ(ctx()->lHue, 3);
    // Initialize had raised both flags beforehand, so a zero here was written by the driver.
    EXPECT_EQ(ctx()->bStreamOpened, 0);
    EXPECT_EQ(ctx()->bWaitHeader, 0);
    // Only the bounds follow the camera; stepping delta and reserved word stay as built in.
    struct Range {
        const char *name;
        // A reference to the driver's live range, not a copy, so the loop reads what
        // initialisation left there.
        const KSPROPERTY_STEPPING_LONG &actual;
        LONG min, max;
    };
    const Range ranges[] = {
        {.name = "brightness", .actual = BrightnessRange, .min = 2, .max = 15},
        {.name = "contrast", .actual = ContrastRange, .min = 1, .max = 254},
        {.name = "hue", .actual = HueRange, .min = 3, .max = 4},
    };
    for (const Range &r : ranges) {
        EXPECT_EQ(r.actual.Bounds.SignedMinimum, r.min) << r.name;
        EXPECT_EQ(r.actual.Bounds.SignedMaximum, r.max) << r.name;
        EXPECT_EQ(r.actual.SteppingDelta, 1u) << r.name;
        EXPECT_EQ(r.actual.Reserved, 0u) << r.name;
    }
    // The built-in 4 already lies within the camera's 2..15 and is not moved.
    EXPECT_EQ(BrightnessDefault, 4);
    EXPECT_EQ(HueDefault, 3) << "the built-in 0 brought within 3..4";

    // The built-in 320x240 products, now computed from the camera's words.
    EXPECT_EQ(Slot(0).ConfigCaps.MinBitsPerSecond, 230400);
    EXPECT_EQ(Slot(0).ConfigCaps.MaxBitsPerSecond, 3456000);
    EXPECT_EQ(Slot(0).VideoInfoHeader.dwBitRate, 27648000u);
    EXPECT_EQ(Slot(0).VideoInfoHeader.bmiHeader.biSizeImage, 230400u);
    EXPECT_EQ(Slot(1).VideoInfoHeader.dwBitRate, 7372800u);
    // In units of 100 ns this is a fifteenth of a second, the same 15 frames that the byte and bit
    // rates are multiplied by. It does not depend on the size.
    EXPECT_EQ(Slot(0).VideoInfoHeader.AvgTimePerFrame, 666666);
    EXPECT_TRUE(sim::Kernel::Current().Asserts().empty());
}

// The parser is handed exactly the bytes received: under the sanitizers a read past them
// is an error, whatever the words say.
TEST_F(ParamTest, ParserReadsOnlyTheBytesItIsGiven) {
    const Bytes full = camera.ParameterBlock();
    // Tries each prefix of a valid block, from nothing up to the whole. Only the full length may
    // parse as true; a shorter one must return false without reading on.
    for (size_t len = 0; len <= full.size(); ++len) {
        voxatest::TablesAtLoad().Restore();
        // A heap block of the exact length puts the first byte past it out of bounds for the
        // sanitizers. A larger buffer with a smaller length would hide such a read.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
        std::memcpy(exact.get(), full.data(), len);
        EXPECT_EQ(VOXA_ParseCameraParam(ctx(), exact.get(), static_cast<ULONG>(len)), len == full.size()) << len;
    }
    // 24 bytes that end right after a skip count of 0xFFFF. The default index would lie at 24 + 2
    // x 65535 = 131094, so the parser has to check the computed offset before reading there.
    Bytes skip = {0x00, 0x24, 0, 4, 0, 0, 0, 8, 0, 3, 0, 0, 0, 6, 0, 0, 0, 0, 0, 6, 0, 0, 0xFF, 0xFF};
    EXPECT_FALSE(VOXA_ParseCameraParam(ctx(), skip.data(), static_cast<ULONG>(skip.size())));
    sim::Kernel::Current().ClearAsserts();
    // A null context is answered with one assert and a false result, before the block is used. The
    // cast is needed because the parser takes a pointer to non-const bytes.
    EXPECT_FALSE(VOXA_ParseCameraParam(nullptr, const_cast<uint8_t *>(full.data()), static_cast<ULONG>(full.size())));
    EXPECT_EQ(AssertTexts(), std::vector<std::string>{"Param: pDevCtx != NULL"});
}

// The received length comes back from below the driver. However many bytes it claims, the
// parser sees the 256 the buffer holds: a read beyond them is a stack overrun under the
// sanitizers, and the block is applied as those 256 bytes say.
TEST_F(ParamTest, ReportedLengthAboveTheBufferIsTakenAs256Bytes) {
    // Skip 112 words: default index 0 at offset 248, count 2 at 250, sizes from 252, so the
    // second size would lie at 256..259.
    Bytes crossing(256, 0);
    crossing[0] = 0x01; // length word 256
    crossing[23] = 0x70;
    crossing[251] = 0x02;
    crossing[252] = 0x01, crossing[253] = 0x40, crossing[254] = 0x00, crossing[255] = 0xF0; // 320x240
    sim::CameraDescription whole;
    whole.brightness = 7;
    whole.lengthWordOverride = 300;

    struct Case {
        const char *name;
        std::function<void(sim::VirtualCamera &)> shape;
        // True when the block goes in whole, so that the parse failure line must be absent.
        bool applied;
        std::vector<std::string> asserts = {};
    };
    const Case cases[] = {
        {.name = "whole block, length word 300: above the 256 bytes held",
         .shape = [&](sim::VirtualCamera &cam) { cam.SetDescription(whole); },
         .applied = true},
        {.name = "second size beyond byte 256: the first is published alone",
         .shape = [&](sim::VirtualCamera &cam) { cam.SetRawParameterBlock(crossing); },
         .applied = false,
         .asserts = {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        voxatest::TablesAtLoad().Restore();
        sim::Kernel::Current().ClearAsserts();
        ClearLines();
        c.shape(camera);
        // Makes the camera claim 300 bytes received although the driver asked for 256. It is set
        // after shape and stays the same for both cases.
        camera.reportedLengthOverride = 300;
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(HasLine(Trace(4, "Paser Param fail!")), !c.applied) << AllLines();
        EXPECT_EQ(AssertTexts(), c.asserts);
        if (c.applied) {
            EXPECT_EQ(ctx()->lBrightness, 7);
            EXPECT_EQ(FrameSizeCount, 2u);
            EXPECT_TRUE(SameRecord(Slot(0), Resized(before.range320x240, 320, 240)));
            EXPECT_TRUE(SameRecord(Slot(1), Resized(before.range160x128, 160, 128)));
        } else {
            // The picture words of this block are all zero. They form a valid range of 0..0, so 0
            // is taken and the built-in 4 is not.
            EXPECT_EQ(ctx()->lBrightness, 0);
            EXPECT_EQ(StreamInfo.NumberOfFormatArrayEntries, 1u);
            EXPECT_TRUE(SameRecord(Slot(0), Resized(before.range320x240, 320, 240)));
            // The text names 256 and not the 300 reported, which shows that the length was cut
            // down before the parser saw it.
            EXPECT_TRUE(HasLine(Trace(2, "Frame size 1 refused: past the 256 bytes received"))) << AllLines();
        }
    }
}

// A real camera reads a two-byte payload as one big-endian word and knows no value above
// 0xFF: {0x01, 0x05} is 261, not 5.
TEST_F(ParamTest, VirtualCameraReadsTwoBytePayloadsAsOneBigEndianWord) {
    struct Case {
        const char *name;
        uint16_t selector;
        Bytes data;
        NTSTATUS status;
        // Expected after the case, with earlier cases still in effect: the index stays 1 from the
        // first case on, and brightness stays 4 until the last one sets it.
        int frameSizeIndex, brightness; // the camera's state afterwards
    };
    const Case cases[] = {
        {.name = "frame size 0x0001",
         .selector = 5,
         .data = {0x00, 0x01},
         .status = STATUS_SUCCESS,
         .frameSizeIndex = 1,
         .brightness = 4},
        {.name = "frame size 0x0105",
         .selector = 5,
         .data = {0x01, 0x05},
         .status = STATUS_UNSUCCESSFUL,
         .frameSizeIndex = 1,
         .brightness = 4},
        {.name = "brightness 0x0105",
         .selector = 1,
         .data = {0x01, 0x05},
         .status = STATUS_UNSUCCESSFUL,
         .frameSizeIndex = 1,
         .brightness = 4},
        {.name = "brightness 0x00FF",
         .selector = 1,
         .data = {0x00, 0xFF},
         .status = STATUS_SUCCESS,
         .frameSizeIndex = 1,
         .brightness = 0xFF},
    };
    for (const Case &c : cases) {
        // The camera takes a writable buffer and a pointer to the length, so both are made afresh
        // and the case table stays untouched.
        Bytes data = c.data;
        uint32_t length = static_cast<uint32_t>(data.size());
        // Calls the camera directly, without the driver. A wrong model here would let the driver
        // send malformed payloads and still pass the other tests.
        EXPECT_EQ(camera.HandleVendorRequest(0x01, c.selector, 0, data.data(), &length, false, false), c.status)
            << c.name;
        EXPECT_EQ(camera.frameSizeIndex(), c.frameSizeIndex) << c.name;
        EXPECT_EQ(camera.control(1), c.brightness) << c.name;
    }
}

// ---------------- a failed read ----------------

TEST_F(ParamTest, FailedReadKeepsDefaultsAndTablesAndReleasesTheInterfaceCopy) {
    sim::CameraDescription d;
    // Unlike both built-in sizes, and the brightness of 7 is unlike the built-in 4, so any part of
    // the description that leaked through would be visible.
    d.sizes = {{176, 144}};
    d.brightness = 7;
    camera.SetDescription(d);
    camera.refuseRequest = 0x02;
    // Stands for the copy that the context owns by the time initialisation runs. It carries the
    // driver's pool tag, so the count of live blocks with that tag tells whether it was freed.
    ctx()->pUsbInterfaceInfo =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, 64, VOXA_POOL_TAG));
    ASSERT_NE(ctx()->pUsbInterfaceInfo, nullptr);

    EXPECT_EQ(Initialize(), camera.refuseStatus);
    // Clearing the pointer matters as much as freeing: VOXA_UnInitialize is called later in this
    // test and would otherwise free the same block again.
    EXPECT_EQ(ctx()->pUsbInterfaceInfo, nullptr);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 0u);
    // The built-in 4, 3 and 0 must replace the 77s even though the read failed, so the reset
    // cannot depend on the camera's answer.
    EXPECT_EQ(ctx()->lBrightness, 4);
    EXPECT_EQ(ctx()->lContrast, 3);
    EXPECT_EQ(ctx()->lHue, 0);
    ExpectTablesUnchanged("failed read");
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{Trace(3, "VOXA_Initialize ++"), Trace(4, "Get Init Param From Camera fail!"),
                                        Trace(3, "VOXA_Initialize -- ( 0xC0000001 )")}));

    // Uninitialisation afterwards finds nothing to free.
    ClearLines();
    EXPECT_EQ(VOXA_UnInitialize(nullptr, device.devCtx()), STATUS_SUCCESS);
    EXPECT_EQ(Lines(), (std::vector<std::string>{Trace(3, "VOXA_UnInitialize ++"), Trace(3, "VOXA_UnInitialize --")}));
}

TEST_F(ParamTest, UninitialisationReleasesTheInterfaceCopyOnce) {
    // Allocated by the test in place of bringing up a device. The first call must free it and
    // clear the pointer; the second must then find nothing to do.
    ctx()->pUsbInterfaceInfo =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, 64, VOXA_POOL_TAG));
    EXPECT_EQ(VOXA_UnInitialize(nullptr, device.devCtx()), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->pUsbInterfaceInfo, nullptr);
    EXPECT_EQ(VOXA_UnInitialize(nullptr, device.devCtx()), STATUS_SUCCESS);
    EXPECT_EQ(sim::Kernel::Current().LiveBlocksWithTag(VOXA_POOL_TAG), 0u);
}

// ---------------- through the simulated stream class ----------------

TEST_F(ParamTest, CameraDefaultSizeIsOfferedFirstAndItsPictureValuesAreServed) {
    sim::CameraDescription d;
    // The camera numbers 160x128 as 0 and 320x240 as 1. The default of 1 turns the order round for
    // publishing, so slot and camera index differ and a mix-up of the two shows.
    d.sizes = {{160, 128}, {320, 240}};
    d.defaultIndex = 1;
    d.brightness = 6;
    camera.SetDescription(d);
    ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);

    sim::StreamInfoView view = device.GetStreamInfo();
    ASSERT_EQ(view.info.NumberOfFormatArrayEntries, 2u);
    ASSERT_EQ(view.formats.size(), 2u);
    EXPECT_EQ(Describe(view.formats[0]), "320x240");
    EXPECT_EQ(Describe(view.formats[1]), "160x128");
    // Indexed by the camera's number, so the widths are in the reverse order of the formats
    // offered above.
    EXPECT_EQ(FrameWidths[0], 160u);
    EXPECT_EQ(FrameWidths[1], 320u);

    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    request.Property.Id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_VIDEOPROCAMP_S reply{};
    const sim::PropertyAnswer a = device.DeviceProperty(&request, sizeof request, &reply, sizeof reply);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    // Makes sure the driver itself gave the answer, so the 6 below comes from its context and not
    // from the simulated class.
    EXPECT_TRUE(a.reachedDriver);
    EXPECT_EQ(reply.Value, 6);

    // The size offered first is the camera's number 1: that is the index selected for it.
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    // A data range and a data format share the same leading structure, so it can be copied over.
    // FormatSize and SampleSize are then set again, because the range's size describes the range
    // record and not this format.
    std::memcpy(&format.DataFormat, &view.formats[0].DataRange, sizeof format.DataFormat);
    format.DataFormat.FormatSize = sizeof format;
    format.DataFormat.SampleSize = view.formats[0].VideoInfoHeader.bmiHeader.biSizeImage;
    format.VideoInfoHeader = view.formats[0].VideoInfoHeader;
    ASSERT_EQ(device.OpenStream(format), STATUS_SUCCESS);
    ASSERT_EQ(device.StartCapture(), STATUS_SUCCESS);
    // The stream was opened with slot 0, yet the camera must be told 1. Sending the slot number
    // would select 160x128 for a 320x240 stream.
    EXPECT_EQ(camera.frameSizeIndex(), 1);
    // The stream is closed before the device is uninitialised, so no capture is running when the
    // context is given up.
    EXPECT_EQ(device.CloseStream(), STATUS_SUCCESS);
    device.SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
}

// A refused camera size keeps its place in the camera's numbering: the size published in its
// stead is still selected by its own index, and its pictures are not stretched into another.
TEST_F(ParamTest, SizeAfterARefusedOneIsSelectedByItsOwnIndex) {
    sim::CameraDescription d;
    // 4100 is wider than the 4096 the driver accepts, so number 0 is refused and only number 1 is
    // published, in slot 0.
    d.sizes = {{4100, 240}, {176, 144}};
    d.defaultIndex = 1;
    camera.SetDescription(d);
    ASSERT_EQ(device.BringUp(), STATUS_SUCCESS);

    const sim::StreamInfoView view = device.GetStreamInfo();
    ASSERT_EQ(view.formats.size(), 1u);
    EXPECT_EQ(Describe(view.formats[0]), "176x144");
    // Gets the format to open from the driver's own intersection of the offered range, where the
    // test above fills one in by hand.
    const sim::IntersectResult r = device.Intersect(view.formats[0]);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(device.OpenStream(r.videoFormat()), STATUS_SUCCESS);
    ASSERT_EQ(device.StartCapture(), STATUS_SUCCESS);
    // Refused sizes are not closed up in the numbering. An index of 0 here would ask the camera
    // for the 4100-wide picture.
    EXPECT_EQ(camera.frameSizeIndex(), 1);
    // Checks the camera's side too: the pictures it now makes have the width that the stream was
    // opened with.
    EXPECT_EQ(camera.pictureSize().width, 176);
    EXPECT_EQ(device.CloseStream(), STATUS_SUCCESS);
    device.SendAdapterSrb(SRB_UNINITIALIZE_DEVICE);
}
