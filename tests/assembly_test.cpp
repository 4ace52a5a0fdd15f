// The frame assembly's state machine on its own: the rule of every state and event, and a
// device context walked through its states by chunks and events, with no stream class and
// no class extension in between.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/voxa.h"
#include "sim/scene.h"
#include "tests/fixture.h"

namespace {

// Kept as ULONG to match the arguments of the rule lookup. The context's state word is a LONG, so
// comparisons with it cast these constants.
constexpr ULONG kStopped = VOXA_ASSEMBLY_STOPPED;
constexpr ULONG kWaiting = VOXA_ASSEMBLY_WAITING;
constexpr ULONG kTaking = VOXA_ASSEMBLY_TAKING;

// One expected row of the driver's rule table. The state is left for next when the action succeeds
// and for failed when it does not. They differ in three rows: a start while waiting, and a start
// or body chunk during a picture. In these, success means a picture in progress and failure means
// waiting for another start.
struct RuleCase {
    ULONG state;
    ULONG event;
    ULONG next;
    ULONG failed;
    ULONG action;
};

// clang-format off
const RuleCase kRules[] = {
    // No capture: every chunk is refused where it stands.
    {.state = kStopped, .event = VOXA_CHUNK_NO_BUFFERS, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_OVERLONG, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_NO_FRAME_BUFFER, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_SHORT, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_NO_MARKER, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_BAD_LENGTH, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_START, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_WHOLE, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_BODY, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_LAST, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_CHUNK_ASTRAY, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_REFUSE},
    {.state = kStopped, .event = VOXA_EVENT_DEVICE_START, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_FORGET},
    {.state = kStopped, .event = VOXA_EVENT_INITIALIZE, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_CLEAR_FLAG},
    {.state = kStopped, .event = VOXA_EVENT_START, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_READY},
    {.state = kStopped, .event = VOXA_EVENT_STOP, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_ABANDON},
    // Waiting for a picture start.
    {.state = kWaiting, .event = VOXA_CHUNK_NO_BUFFERS, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_LOSE},
    {.state = kWaiting, .event = VOXA_CHUNK_OVERLONG, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_OVERLONG},
    {.state = kWaiting, .event = VOXA_CHUNK_NO_FRAME_BUFFER, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_REFUSE},
    {.state = kWaiting, .event = VOXA_CHUNK_SHORT, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_INVALID},
    {.state = kWaiting, .event = VOXA_CHUNK_NO_MARKER, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_NOTE_INVALID},
    {.state = kWaiting, .event = VOXA_CHUNK_BAD_LENGTH, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_NOTE_BAD_LENGTH},
    {.state = kWaiting, .event = VOXA_CHUNK_START, .next = kTaking, .failed = kWaiting, .action = VOXA_ACTION_TAKE_START},
    {.state = kWaiting, .event = VOXA_CHUNK_WHOLE, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_TAKE_WHOLE},
    {.state = kWaiting, .event = VOXA_CHUNK_BODY, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_INVALID},
    {.state = kWaiting, .event = VOXA_CHUNK_LAST, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_INVALID},
    {.state = kWaiting, .event = VOXA_CHUNK_ASTRAY, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_INVALID},
    {.state = kWaiting, .event = VOXA_EVENT_DEVICE_START, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_ABANDON},
    {.state = kWaiting, .event = VOXA_EVENT_INITIALIZE, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_NONE},
    {.state = kWaiting, .event = VOXA_EVENT_START, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_READY},
    {.state = kWaiting, .event = VOXA_EVENT_STOP, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_ABANDON},
    // A picture in progress.
    {.state = kTaking, .event = VOXA_CHUNK_NO_BUFFERS, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_LOSE},
    {.state = kTaking, .event = VOXA_CHUNK_OVERLONG, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_OVERLONG},
    {.state = kTaking, .event = VOXA_CHUNK_NO_FRAME_BUFFER, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_REFUSE},
    {.state = kTaking, .event = VOXA_CHUNK_SHORT, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_PICTURE},
    {.state = kTaking, .event = VOXA_CHUNK_NO_MARKER, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_PICTURE},
    {.state = kTaking, .event = VOXA_CHUNK_BAD_LENGTH, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_PICTURE},
    {.state = kTaking, .event = VOXA_CHUNK_START, .next = kTaking, .failed = kWaiting, .action = VOXA_ACTION_RETAKE_START},
    {.state = kTaking, .event = VOXA_CHUNK_WHOLE, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_RETAKE_WHOLE},
    {.state = kTaking, .event = VOXA_CHUNK_BODY, .next = kTaking, .failed = kWaiting, .action = VOXA_ACTION_TAKE_BODY},
    {.state = kTaking, .event = VOXA_CHUNK_LAST, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_TAKE_LAST},
    {.state = kTaking, .event = VOXA_CHUNK_ASTRAY, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_DROP_PICTURE},
    {.state = kTaking, .event = VOXA_EVENT_DEVICE_START, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_ABANDON},
    {.state = kTaking, .event = VOXA_EVENT_INITIALIZE, .next = kTaking, .failed = kTaking, .action = VOXA_ACTION_NONE},
    {.state = kTaking, .event = VOXA_EVENT_START, .next = kWaiting, .failed = kWaiting, .action = VOXA_ACTION_READY},
    {.state = kTaking, .event = VOXA_EVENT_STOP, .next = kStopped, .failed = kStopped, .action = VOXA_ACTION_ABANDON},
};
// clang-format on

std::string Describe(const RuleCase &c) {
    // Gives the numbers rather than names, which is enough to find the row when a check inside the
    // loop fails.
    return "state " + std::to_string(c.state) + ", event " + std::to_string(c.event);
}

TEST(AssemblyRules, EveryStateAndEventHasItsRule) {
    // Sized by the driver's own counts, so a state or event added there without a row in the table
    // above is reported by the loop at the end. Together with the check for rows listed twice,
    // this makes the table cover every pair exactly once.
    bool seen[VOXA_ASSEMBLY_STATE_COUNT][VOXA_ASSEMBLY_EVENT_COUNT] = {};
    for (const RuleCase &c : kRules) {
        SCOPED_TRACE(Describe(c));
        // Fatal, as both numbers index the array a few lines below.
        ASSERT_LT(c.state, VOXA_ASSEMBLY_STATE_COUNT);
        ASSERT_LT(c.event, VOXA_ASSEMBLY_EVENT_COUNT);
        EXPECT_FALSE(seen[c.state][c.event]) << "listed twice";
        seen[c.state][c.event] = true;
        const VOXA_ASSEMBLY_RULE *rule = VOXA_AssemblyRule(c.state, c.event);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->bNext, c.next);
        EXPECT_EQ(rule->bFailed, c.failed);
        EXPECT_EQ(rule->bAction, c.action);
    }
    for (ULONG s = 0; s < VOXA_ASSEMBLY_STATE_COUNT; ++s)
        for (ULONG e = 0; e < VOXA_ASSEMBLY_EVENT_COUNT; ++e)
            EXPECT_TRUE(seen[s][e]) << "no case for state " << s << ", event " << e;
}

// A state word no transition wrote, or an event no routine sends: the assembly stops, and a
// chunk is refused without a byte written.
TEST(AssemblyRules, UnknownStatesAndEventsStopAndRefuse) {
    // Covers the first number past each table with the other argument valid, then both far out of
    // range. The busy row matters most: a state word with the busy mark added is not a plain state
    // number, so it must find the refusing rule and not the one for waiting.
    const struct {
        ULONG state;
        ULONG event;
    } cases[] = {
        {.state = VOXA_ASSEMBLY_STATE_COUNT, .event = VOXA_CHUNK_START},
        {.state = VOXA_ASSEMBLY_BUSY | kWaiting, .event = VOXA_CHUNK_BODY},
        {.state = kTaking, .event = VOXA_ASSEMBLY_EVENT_COUNT},
        {.state = 0xFFFFFFFF, .event = 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + ", event " + std::to_string(c.event));
        const VOXA_ASSEMBLY_RULE *rule = VOXA_AssemblyRule(c.state, c.event);
        // The lookup answers unknown input with a rule of its own rather than null, so that a
        // caller can follow the result without a check.
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->bNext, kStopped);
        EXPECT_EQ(rule->bFailed, kStopped);
        EXPECT_EQ(rule->bAction, VOXA_ACTION_REFUSE);
    }
}

// A device context of its own, walked by chunks and events directly.
class AssemblyMachineTest : public VoxaTest {
protected:
    // The context is plain memory zeroed by hand, with no device behind it. The picture size has
    // to be set before a frame buffer is sized, since the length limit is worked out from it.
    void SetUp() override {
        VoxaTest::SetUp();
        std::memset(&ctx, 0, sizeof ctx);
        ctx.lWidth = 160;
        ctx.lHeight = 128;
        // Room for one decoded picture at three bytes a pixel, 61440 bytes. The fill value makes
        // any write into it visible.
        capture.assign(160 * 128 * 3, 0xEE);
    }
    // A stop gives the frame buffer back to the pool, whatever state a test ended in, and it has
    // to do so before the base class clears up. A context already stopped takes it without harm,
    // as its rule stays in the stopped state.
    void TearDown() override {
        VOXA_AssemblyEvent(&ctx, VOXA_EVENT_STOP);
        VoxaTest::TearDown();
    }

    // A picture's first chunk: the length word, the start-of-image marker, then filler.
    static std::vector<uint8_t> StartChunk(uint32_t announced, size_t length = ONCE_TRANS_LEN) {
        // The length word is written most significant byte first: 3000 is 0x0BB8, so the chunk
        // opens with 00 00 0B B8. The length must be at least 6, because the marker is written at
        // offsets 4 and 5 whatever the size. The marker is part of the picture and counts towards
        // the announced length; the four bytes before it do not.
        std::vector<uint8_t> chunk(length, 0x11);
        for (int i = 0; i < 4; ++i) chunk[i] = static_cast<uint8_t>(announced >> (24 - 8 * i));
        chunk[4] = 0xFF;
        chunk[5] = 0xD8;
        return chunk;
    }

    // The chunk's own size says how many bytes arrived and rawLength how large the transfer was,
    // so passing a rawLength below the chunk's size makes an overlong chunk. The returned count
    // starts at a value no picture has, which shows whether the driver wrote to it.
    NTSTATUS Feed(std::vector<uint8_t> chunk, bool withCapture = true, ULONG rawLength = ONCE_TRANS_LEN) {
        returned = 0xDEADBEEF;
        return VOXA_AssembleChunk(&ctx, withCapture ? capture.data() : nullptr, static_cast<ULONG>(capture.size()),
                                  chunk.data(), rawLength, static_cast<ULONG>(chunk.size()), &returned);
    }

    // A capture started on a frame buffer of lSize bytes.
    void StartCapture(ULONG lSize) {
        // Allocation comes first: the start event sets the write position and the end from the
        // buffer, so it needs one in place. No buffer may be held on entry, which is why tests
        // that come here repeatedly send a stop in between.
        ASSERT_TRUE(VOXA_AllocateFrameBuffer(&ctx, lSize));
        VOXA_AssemblyEvent(&ctx, VOXA_EVENT_START);
        ASSERT_EQ(ctx.lAssembly, static_cast<LONG>(kWaiting));
    }

    // How far into the frame buffer the next byte goes; -1 when there is no position.
    long Held() const { return ctx.pFrameBufPos ? static_cast<long>(ctx.pFrameBufPos - ctx.pFrameBuf) : -1; }

    DEV_CTX ctx;
    std::vector<uint8_t> capture;
    ULONG returned = 0;
};

// One walk, not a set of separate cases: each row begins with the context the row before it left
// behind, so inserting, removing or reordering rows changes what the later ones must expect.
TEST_F(AssemblyMachineTest, ChunksAndEventsWalkTheStates) {
    // Kept apart from -1, which means that there is no end pointer. The loop replaces it with the
    // actual buffer size, which the table cannot state as a number of its own.
    constexpr long kBufferEnd = -2; // the whole buffer is free
    enum Step { Chunk, Event };
    struct Case {
        const char *name;
        Step step;
        ULONG event = 0;                  // for events
        std::vector<uint8_t> chunk{};     // for chunks
        // Without it the driver gets a null capture pointer, though the capture size is still
        // passed.
        bool withCapture = true;          // for chunks: a capture buffer handed over
        ULONG rawLength = ONCE_TRANS_LEN; // for chunks: the transfer it was read into
        NTSTATUS status = 0;              // for chunks
        ULONG state;
        int waitHeader;
        // A full transfer is 1024 bytes, so a start stores 1020 after its length word and a full
        // data chunk brings that to 2044. Three bytes after a start give 1023, and a six-byte
        // start stores just its marker, 2. When a chunk ends the picture early, the position stays
        // where it was until the next start rewinds it.
        long held;                         // bytes held in the frame buffer, -1 for no position
        long end;                          // end of the picture from the buffer's start, -1 for none, kBufferEnd
        // Holds the last length word read, even a rejected one. A chunk of 0x22 bytes is read as a
        // length before its missing marker is noticed, which leaves 0x22222222 here. A refused
        // chunk leaves the old value, and so does a stop; a capture start sets it to 0.
        ULONG frameLen;                    // lFrameLen afterwards
        std::vector<std::string> traces{}; // among the lines traced
    } cases[] = {
        {.name = "device start-up",
         .step = Event,
         .event = VOXA_EVENT_DEVICE_START,
         .state = kStopped,
         .waitHeader = 0,
         .held = -1,
         .end = -1,
         .frameLen = 0},
        {.name = "initialisation",
         .step = Event,
         .event = VOXA_EVENT_INITIALIZE,
         .state = kStopped,
         .waitHeader = 0,
         .held = -1,
         .end = -1,
         .frameLen = 0},
        {.name = "a picture start before the capture",
         .step = Chunk,
         .chunk = StartChunk(3000),
         .status = VOXA_STATUS_CHUNK_DROPPED,
         .state = kStopped,
         .waitHeader = 0,
         .held = -1,
         .end = -1,
         .frameLen = 0,
         .traces = {"!WARNING! No frame buffer, not process!"}},
        {.name = "no capture buffer before the capture",
         .step = Chunk,
         .chunk = StartChunk(3000),
         .withCapture = false,
         .status = VOXA_STATUS_CHUNK_DROPPED,
         .state = kStopped,
         .waitHeader = 0,
         .held = -1,
         .end = -1,
         .frameLen = 0,
         .traces = {"!WARNING! No frame buffer, not process!"}},
        {.name = "a chunk longer than its transfer before the capture",
         .step = Chunk,
         .chunk = StartChunk(3000),
         .rawLength = 16,
         .status = VOXA_STATUS_CHUNK_DROPPED,
         .state = kStopped,
         .waitHeader = 0,
         .held = -1,
         .end = -1,
         .frameLen = 0,
         .traces = {"!WARNING! No frame buffer, not process!"}},
        {.name = "capture start",
         .step = Event,
         .event = VOXA_EVENT_START,
         .state = kWaiting,
         .waitHeader = 1,
         .held = 0,
         .end = kBufferEnd,
         .frameLen = 0},
        {.name = "picture data while waiting",
         .step = Chunk,
         .chunk = std::vector<uint8_t>(ONCE_TRANS_LEN, 0x22),
         .status = VOXA_STATUS_CHUNK_DROPPED,
         .state = kWaiting,
         .waitHeader = 1,
         .held = 0,
         .end = kBufferEnd,
         .frameLen = 0x22222222,
         .traces = {"!!ERROR!! Invalide frame, not process !!"}},
        {.name = "a picture start",
         .step = Chunk,
         .chunk = StartChunk(3000),
         .status = VOXA_STATUS_PICTURE_INCOMPLETE,
         .state = kTaking,
         .waitHeader = 0,
         .held = 1020,
         .end = 3000,
         .frameLen = 3000,
         .traces = {"    Actual Frame Len = 3000"}},
        {.name = "picture data",
         .step = Chunk,
         .chunk = std::vector<uint8_t>(ONCE_TRANS_LEN, 0x33),
         .status = VOXA_STATUS_PICTURE_INCOMPLETE,
         .state = kTaking,
         .waitHeader = 0,
         .held = 2044,
         .end = 3000,
         .frameLen = 3000},
        {.name = "a new picture start abandons the one in progress",
         .step = Chunk,
         .chunk = StartChunk(2500),
         .status = VOXA_STATUS_PICTURE_INCOMPLETE,
         .state = kTaking,
         .waitHeader = 0,
         .held = 1020,
         .end = 2500,
         .frameLen = 2500,
         .traces = {"!!ERROR!! Incomplete frame, not process !!"}},
        {.name = "no capture buffer",
         .step = Chunk,
         .chunk = std::vector<uint8_t>(ONCE_TRANS_LEN, 0x44),
         .withCapture = false,
         .status = VOXA_STATUS_NO_BUFFER,
         .state = kWaiting,
         .waitHeader = 1,
         .held = 1020,
         .end = 2500,
         .frameLen = 2500},
        {.name = "a picture start with a length word beyond the limit",
         .step = Chunk,
         .chunk = StartChunk(VOXA_MAX_FRAME_BUF_SIZE + 1),
         .status = VOXA_STATUS_CHUNK_DROPPED,
         .state = kWaiting,
         .waitHeader = 1,
         .held = 1020,
         .end = 2500,
         .frameLen = VOXA_MAX_FRAME_BUF_SIZE + 1,
         .traces = {"    Actual Frame Len = 4194305", "!!ERROR!! Invalid frame length, not process !!"}},
        {.name = "a picture start again",
         .step = Chunk,
         .chunk = StartChunk(2100),
         .status = VOXA_STATUS_PICTURE_INCOMPLETE,
         .state = kTaking,
         .waitHeader = 0,
         .held = 1020,
         .end = 2100,
         .frameLen = 2100},
        {.name = "a short chunk is data",
         .step = Chunk,
         .chunk = std::vector<uint8_t>(3, 0x55),
         .status = VOXA_STATUS_PICTURE_INCOMPLETE,
         .state = kTaking,
         .waitHeader = 0,
         .held = 1023,
         .end = 2100,
         .frameLen = 2100},
        {.name = "six bytes are a picture start too",
         .step = Chunk,
         .chunk = StartChunk(2100, 6),
         .status = VOXA_STATUS_PICTURE_INCOMPLETE,
         .state = kTaking,
         .waitHeader = 0,
         .held = 2,
         .end = 2100,
         .frameLen = 2100,
         .traces = {"!!ERROR!! Incomplete frame, not process !!"}},
        {.name = "capture stop in the middle of a picture",
         .step = Event,
         .event = VOXA_EVENT_STOP,
         .state = kStopped,
         .waitHeader = 1,
         .held = -1,
         .end = -1,
         .frameLen = 2100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLines();
        if (c.step == Event) {
            // The driver's start event does not allocate, so the buffer has to be provided first,
            // here as large as the longest picture believed of the open size.
            if (c.event == VOXA_EVENT_START) {
                ASSERT_TRUE(VOXA_AllocateFrameBuffer(&ctx, VOXA_PictureLenLimit(&ctx)));
            }
            VOXA_AssemblyEvent(&ctx, c.event);
        } else {
            EXPECT_EQ(Feed(c.chunk, c.withCapture, c.rawLength), c.status);
            EXPECT_EQ(returned, 0xDEADBEEF) << "no picture was complete, and the raw-frame routine clears the count";
        }
        EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(c.state));
        EXPECT_EQ(ctx.bWaitHeader, c.waitHeader);
        EXPECT_EQ(Held(), c.held);
        // The difference is taken only when there is an end pointer. After a stop both pointers
        // are null, and -1 stands for that.
        EXPECT_EQ(ctx.pFrameBufEnd ? ctx.pFrameBufEnd - ctx.pFrameBuf : -1,
                  c.end == kBufferEnd ? static_cast<long>(ctx.lFrameBufSize) : c.end);
        EXPECT_EQ(ctx.lFrameLen, c.frameLen);
        // Holds in both directions: a buffer exists in the waiting and taking states and is gone
        // once the assembly has stopped. The walk can rely on this because it allocates right
        // before the start event.
        EXPECT_EQ(ctx.pFrameBuf == nullptr, c.state == kStopped);
        for (const std::string &trace : c.traces) {
            EXPECT_TRUE(HasLine("VOXA(IRQL 00): " + trace + "\n")) << AllLines();
        }
    }
    // No chunk in the walk completed a picture, so the decoder had no cause to write and the fill
    // must be intact from end to end.
    EXPECT_TRUE(std::all_of(capture.begin(), capture.end(), [](uint8_t b) { return b == 0xEE; }));
}

// The driver's own steps while a capture runs: start-up and stop end it, the buffer goes
// back to the pool (the verifier sees any left), a start readies the buffer again, and an
// initialisation leaves the capture alone.
TEST_F(AssemblyMachineTest, EventsWhileCapturing) {
    // Unlike the walk above, these cases are independent: the loop rebuilds the starting state
    // named by from before it sends the event. Waiting cases begin with length 0x22222222 and
    // position 0, picture cases with length 3000 and position 1020, so the expected values show
    // which fields an event touched. A start clears the length and rewinds; a stop or device
    // start-up releases the buffer but leaves the length.
    struct Case {
        const char *name;
        ULONG from;
        ULONG event;
        ULONG state;
        int waitHeader;
        bool bufferHeld;
        long held;
        ULONG frameLen;
    } cases[] = {
        {.name = "device start-up while waiting",
         .from = kWaiting,
         .event = VOXA_EVENT_DEVICE_START,
         .state = kStopped,
         .waitHeader = 1,
         .bufferHeld = false,
         .held = -1,
         .frameLen = 0x22222222},
        {.name = "initialisation while waiting",
         .from = kWaiting,
         .event = VOXA_EVENT_INITIALIZE,
         .state = kWaiting,
         .waitHeader = 1,
         .bufferHeld = true,
         .held = 0,
         .frameLen = 0x22222222},
        {.name = "start while waiting",
         .from = kWaiting,
         .event = VOXA_EVENT_START,
         .state = kWaiting,
         .waitHeader = 1,
         .bufferHeld = true,
         .held = 0,
         .frameLen = 0},
        {.name = "stop while waiting",
         .from = kWaiting,
         .event = VOXA_EVENT_STOP,
         .state = kStopped,
         .waitHeader = 1,
         .bufferHeld = false,
         .held = -1,
         .frameLen = 0x22222222},
        {.name = "device start-up in a picture",
         .from = kTaking,
         .event = VOXA_EVENT_DEVICE_START,
         .state = kStopped,
         .waitHeader = 1,
         .bufferHeld = false,
         .held = -1,
         .frameLen = 3000},
        {.name = "initialisation in a picture",
         .from = kTaking,
         .event = VOXA_EVENT_INITIALIZE,
         .state = kTaking,
         .waitHeader = 0,
         .bufferHeld = true,
         .held = 1020,
         .frameLen = 3000},
        {.name = "start in a picture",
         .from = kTaking,
         .event = VOXA_EVENT_START,
         .state = kWaiting,
         .waitHeader = 1,
         .bufferHeld = true,
         .held = 0,
         .frameLen = 0},
        {.name = "stop in a picture",
         .from = kTaking,
         .event = VOXA_EVENT_STOP,
         .state = kStopped,
         .waitHeader = 1,
         .bufferHeld = false,
         .held = -1,
         .frameLen = 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases, such as initialisation, leave the capture running with its buffer. It has to
        // be released before StartCapture allocates the next one.
        VOXA_AssemblyEvent(&ctx, VOXA_EVENT_STOP);
        StartCapture(MAX_FRAME_SIZE);
        // A length word without its marker: noted, and still waiting.
        ASSERT_EQ(Feed(std::vector<uint8_t>(ONCE_TRANS_LEN, 0x22)), VOXA_STATUS_CHUNK_DROPPED);
        // The start follows the stray chunk, so its length of 3000 replaces the 0x22222222 noted
        // before.
        if (c.from == kTaking) {
            ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
        }
        ASSERT_EQ(ctx.lAssembly, static_cast<LONG>(c.from));

        VOXA_AssemblyEvent(&ctx, c.event);
        EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(c.state));
        EXPECT_EQ(ctx.bWaitHeader, c.waitHeader);
        EXPECT_EQ(ctx.pFrameBuf != nullptr, c.bufferHeld);
        // The recorded size has to go to 0 with the buffer, or a later length check would trust
        // room that no longer exists.
        EXPECT_EQ(ctx.lFrameBufSize, c.bufferHeld ? MAX_FRAME_SIZE : 0u);
        EXPECT_EQ(Held(), c.held);
        EXPECT_EQ(ctx.lFrameLen, c.frameLen);
    }
}

// What can end a picture in progress besides its own last chunk: fields that no longer bound
// a copy, a larger picture start the pool cannot make room for, a whole picture. Each ends
// it, and the assembly waits for the next start.
TEST_F(AssemblyMachineTest, PictureInProgressEndsWithoutItsLastChunk) {
    // The small starting size matters further down: pictures of 3000 bytes need no new allocation,
    // while one of 0x5000 does.
    StartCapture(VOXA_INITIAL_FRAME_BUF_SIZE);
    // Data, or a new start: neither is written without the buffer.
    for (const std::vector<uint8_t> &chunk : {std::vector<uint8_t>(ONCE_TRANS_LEN, 0x33), StartChunk(2500)}) {
        ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
        // The pointer is taken out of the context for one chunk and put back straight after it.
        // Left null, it would leak the buffer and spoil the next round, which begins with a new
        // start on the same buffer.
        const PUCHAR buffer = ctx.pFrameBuf;
        ctx.pFrameBuf = nullptr;
        ClearLines();
        EXPECT_EQ(Feed(chunk), VOXA_STATUS_CHUNK_DROPPED);
        ctx.pFrameBuf = buffer;
        EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kWaiting));
        EXPECT_EQ(ctx.bWaitHeader, 1);
        // Still the old length even when the refused chunk was a start announcing 2500: the driver
        // checks for the buffer before it reads the length word.
        EXPECT_EQ(ctx.lFrameLen, 3000u);
        EXPECT_EQ(Lines(), std::vector<std::string>{Trace(2, "No frame buffer, not process")});
        EXPECT_EQ(AssertTexts("VoxaDrv"), std::vector<std::string>{"pDevCtx->pFrameBuf != NULL"});
        // The missing buffer trips an assertion in the driver, which is wanted here. It is cleared
        // so that the next round again finds exactly one, and so that it is not taken for an
        // unexpected one later.
        simulation().kernel().ClearAsserts();
    }

    // A position past the announced end bounds no copy: nothing is written.
    ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
    // One byte past the end at 3000. The room left would come out as -1, a huge number once taken
    // as unsigned, so the driver must compare the two pointers before it copies.
    ctx.pFrameBufPos = ctx.pFrameBuf + ctx.lFrameLen + 1;
    // The whole buffer is saved, not just the part in use, so a write at any offset would be seen.
    const std::vector<uint8_t> before(ctx.pFrameBuf, ctx.pFrameBuf + ctx.lFrameBufSize);
    EXPECT_EQ(Feed(std::vector<uint8_t>(ONCE_TRANS_LEN, 0x44)), VOXA_STATUS_CHUNK_DROPPED);
    EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kWaiting));
    EXPECT_EQ(std::vector<uint8_t>(ctx.pFrameBuf, ctx.pFrameBuf + ctx.lFrameBufSize), before);
    simulation().kernel().ClearAsserts();

    // A start that needs more than the start's own size, with the pool refusing it.
    ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
    // Refuses the next allocation, the one the larger start below must make. 0x5000 is 20480
    // bytes.
    simulation().kernel().FailNthAllocation(1);
    ClearLines();
    // The pool's failure is passed on as its own status, unlike a chunk that is merely dropped.
    // Both trace lines are expected because the picture in progress is given up first and the
    // larger buffer asked for afterwards.
    EXPECT_EQ(Feed(StartChunk(0x5000)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kWaiting));
    EXPECT_EQ(ctx.bWaitHeader, 1);
    EXPECT_TRUE(HasLine(Trace(1, "Incomplete frame, not process"))) << AllLines();
    EXPECT_TRUE(HasLine(Trace(1, "allocate pool fail"))) << AllLines();
    // The old buffer is kept when the larger one cannot be had, so the capture goes on with it;
    // the next start of 3000 bytes shows that it still works.
    EXPECT_EQ(ctx.lFrameBufSize, static_cast<ULONG>(VOXA_INITIAL_FRAME_BUF_SIZE));
    // Rewound, with nothing of the refused start stored.
    EXPECT_EQ(Held(), 0);

    // A whole picture in one chunk (here one the decoder refuses) ends the one in progress too.
    ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
    // Announces 200 picture bytes in a 300-byte chunk. They lie at offsets 4 to 203, so the
    // end-of-image marker belongs at 202 and 203, and the 96 bytes behind it are filler. What lies
    // between the markers is no JPEG data, so the chunk passes as a whole picture and is refused
    // by the decoder.
    std::vector<uint8_t> whole = StartChunk(200, 300);
    whole[4 + 198] = 0xFF;
    whole[4 + 199] = 0xD9;
    ClearLines();
    EXPECT_EQ(Feed(whole), VOXA_STATUS_CHUNK_DROPPED);
    EXPECT_TRUE(HasLine(Trace(1, "Incomplete frame, not process"))) << AllLines();
    EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kWaiting));
    EXPECT_EQ(ctx.bWaitHeader, 1);
    EXPECT_EQ(ctx.lFrameLen, 200u);
    // All 200 bytes were stored before the decoder saw them, so the position has reached the end
    // and the two pointers meet. The state is waiting all the same, and the next start rewinds.
    EXPECT_EQ(Held(), 200);
    EXPECT_EQ(ctx.pFrameBufEnd, ctx.pFrameBufPos);
    EXPECT_EQ(std::vector<uint8_t>(capture.begin(), capture.begin() + 4), std::vector<uint8_t>(4, 0xEE));

    // One the decoder takes is delivered there, and the next chunk must start a picture.
    ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
    // Plain grey in the size of the context, so that the picture the encoder makes decodes to
    // exactly the dimensions the driver expects.
    const std::vector<uint8_t> flat(capture.size(), 0x80);
    const std::vector<uint8_t> jpeg = sim::EncodeJpeg(flat.data(), 160, 128);
    // The six-byte start already carries the start-of-image marker, the first two bytes of the
    // JPEG. They are skipped when the rest is appended, or the marker would appear twice and the
    // picture would run two bytes past its announced length.
    std::vector<uint8_t> delivered = StartChunk(static_cast<uint32_t>(jpeg.size()), 6);
    delivered.insert(delivered.end(), jpeg.begin() + 2, jpeg.end());
    // The transfer is declared as long as the chunk, because the encoded picture need not fit the
    // usual 1024 bytes and would be taken for overlong.
    EXPECT_EQ(Feed(delivered, true, static_cast<ULONG>(delivered.size())), STATUS_SUCCESS);
    // The count is that of the decoded picture, 160 by 128 at three bytes, and not of the JPEG
    // data that came in.
    EXPECT_EQ(returned, capture.size());
    EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kWaiting));
    EXPECT_EQ(ctx.bWaitHeader, 1);
}

// A chunk's kind sent as a routine's event (there is no chunk to act on): the assembly stops,
// the buffer stays for the stop to release, and nothing is read.
TEST_F(AssemblyMachineTest, ChunkKindsAreNoEventsOfTheRoutines) {
    // These are kinds whose rules would store bytes or complete a picture, so acting on them
    // without a chunk would mean reading through pointers that do not exist.
    for (ULONG event : {VOXA_CHUNK_START, VOXA_CHUNK_WHOLE, VOXA_CHUNK_LAST}) {
        SCOPED_TRACE("event " + std::to_string(event));
        StartCapture(MAX_FRAME_SIZE);
        ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
        VOXA_AssemblyEvent(&ctx, event);
        // In this state the rule for a start chunk would keep the picture in progress, so stopping
        // shows that the event routine does not follow the chunk rules at all.
        EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kStopped));
        EXPECT_NE(ctx.pFrameBuf, nullptr);
        // Releases the buffer the stray event left in place. This also makes the next round's
        // StartCapture possible, as it allocates afresh.
        VOXA_AssemblyEvent(&ctx, VOXA_EVENT_STOP);
        EXPECT_EQ(ctx.pFrameBuf, nullptr);
    }
}

// While one party makes a transition the others keep out: a chunk that finds the busy mark
// is refused and changes nothing, whatever it is.
TEST_F(AssemblyMachineTest, ABusyAssemblyRefusesChunksUntouched) {
    ASSERT_TRUE(VOXA_AllocateFrameBuffer(&ctx, VOXA_PictureLenLimit(&ctx)));
    VOXA_AssemblyEvent(&ctx, VOXA_EVENT_START);
    ASSERT_EQ(Feed(StartChunk(3000)), VOXA_STATUS_PICTURE_INCOMPLETE);
    const PUCHAR pos = ctx.pFrameBufPos;
    const std::vector<uint8_t> held(ctx.pFrameBuf, ctx.pFrameBuf + ctx.lFrameBufSize);
    // Stands in for another party halfway through a transition: the mark is added to the state and
    // does not replace it, so the state beneath can still be read.
    ctx.lAssembly |= VOXA_ASSEMBLY_BUSY;
    for (const std::vector<uint8_t> &chunk : {StartChunk(2500), std::vector<uint8_t>(ONCE_TRANS_LEN, 0x66)}) {
        ClearLines();
        EXPECT_EQ(Feed(chunk), VOXA_STATUS_CHUNK_DROPPED);
        EXPECT_EQ(Lines(), std::vector<std::string>{Trace(2, "No frame buffer, not process")});
        // The mark must still be there afterwards. It belongs to whoever set it, and a refused
        // chunk that cleared it would let a third party in during the transition.
        EXPECT_EQ(ctx.lAssembly, static_cast<LONG>(kTaking | VOXA_ASSEMBLY_BUSY));
        EXPECT_EQ(ctx.pFrameBufPos, pos);
        // A start announcing 2500 was refused before its length word was read. Together with the
        // unchanged position and contents, this shows that the picture in progress is untouched.
        EXPECT_EQ(ctx.lFrameLen, 3000u);
        EXPECT_EQ(std::vector<uint8_t>(ctx.pFrameBuf, ctx.pFrameBuf + ctx.lFrameBufSize), held);
    }
    // Written directly, as the party that held the mark would finish by storing a plain state. The
    // picture then carries on where it was: 1020 bytes from the start and 1024 more make 2044.
    ctx.lAssembly = kTaking;
    EXPECT_EQ(Feed(std::vector<uint8_t>(ONCE_TRANS_LEN, 0x66)), VOXA_STATUS_PICTURE_INCOMPLETE);
    EXPECT_EQ(Held(), 2044);
}

} // namespace

namespace {

// The longest picture believed of the open size: its raw 4:2:0 samples plus header room,
// never above what the pool is asked for, also where width times height overflows; and a
// count of published sizes beyond the tables reads no slot past them.
TEST(AssemblyLimit, LongestPictureOfAFrameSize) {
    // For 640 by 480 the samples take 460800 bytes, and a negative height, as a bottom-up bitmap
    // has, counts by its magnitude. 1920 by 1600 would need 4608000, above the maximum of 4194304,
    // so the limit is cut to that. 0x10000 squared is 2 to the 32nd, which wraps to 0 in 32 bits
    // and would leave just the header room if the product were not guarded.
    const struct {
        LONG width;
        LONG height;
        ULONG limit;
    } cases[] = {
        {.width = 640, .height = 480, .limit = 640 * 480 / 2 * 3 + VOXA_PICTURE_HEADER_ROOM},
        {.width = 640, .height = -480, .limit = 640 * 480 / 2 * 3 + VOXA_PICTURE_HEADER_ROOM},
        {.width = 1920, .height = 1600, .limit = VOXA_MAX_FRAME_BUF_SIZE},
        {.width = 0x10000, .height = 0x10000, .limit = VOXA_MAX_FRAME_BUF_SIZE},
    };
    // A global shared with the rest of the driver. It is saved here and put back after every case,
    // since later tests would otherwise run with a count far beyond the tables. The checks between
    // are not fatal, so the restoring line is reached even when one fails.
    const ULONG count = FrameSizeCount;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        DEV_CTX ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.lWidth = c.width;
        ctx.lHeight = c.height;
        EXPECT_EQ(VOXA_PictureLenLimit(&ctx), c.limit);
        // The largest possible count. A loop that trusted it would run past the published sizes;
        // the limit must come out the same as with the true count.
        FrameSizeCount = 0xFFFFFFFF;
        EXPECT_EQ(VOXA_PictureLenLimit(&ctx), c.limit);
        FrameSizeCount = count;
    }
}

} // namespace
