// The trace log: level filter, wrappers, IRQL, the 511-character cut, the four slots.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "driver/voxa.h"
#include "tests/fixture.h"

// Adds nothing to VoxaTest; the separate name only groups the trace tests into a suite of their
// own.
class TraceLogTest : public VoxaTest {};

TEST_F(TraceLogTest, EachLevelHasItsWrapper) {
    // Levels 0 and 3 print the same plain line, and 4 indents the message by four spaces. 5 is the
    // first level past the filter; 0xFFFFFFFF would be -1 if the level were compared as a signed
    // number, and would then slip under the limit.
    struct Case {
        ULONG level;
        const char *line; // nullptr: nothing printed
    } cases[] = {
        {0, "VOXA(IRQL 00): FormatSize=296\n"},
        {1, "VOXA(IRQL 00): !!ERROR!! FormatSize=296 !!\n"},
        {2, "VOXA(IRQL 00): !WARNING! FormatSize=296!\n"},
        {3, "VOXA(IRQL 00): FormatSize=296\n"},
        {4, "VOXA(IRQL 00):     FormatSize=296\n"},
        {5, nullptr},
        {0xFFFFFFFFu, nullptr},
    };
    for (const Case &c : cases) {
        ClearLines();
        std::memset(DebugSlots, 0x55, sizeof DebugSlots); // a suppressed level must not format
        VOXA_DebugPrint(c.level, "FormatSize=%d", 296);
        if (c.line) {
            EXPECT_EQ(Lines(), std::vector<std::string>{c.line}) << "level " << c.level;
        } else {
            // An empty line list alone doesn't show that formatting was skipped. Had the message
            // been formatted into slot 0, its first byte would be 'F' and no longer the 0x55 fill.
            EXPECT_TRUE(Lines().empty()) << "level " << c.level;
            EXPECT_EQ(static_cast<unsigned char>(DebugSlots[0][0]), 0x55) << "level " << c.level;
        }
    }
}

TEST_F(TraceLogTest, IrqlPrintsWithAtLeastTwoDigits) {
    // 10 and 31 pin the number as decimal: in hex they would read 0A and 1F. The braced pairs
    // after the first take their type from it.
    for (auto [irql, shown] : {std::pair<KIRQL, const char *>{0, "00"}, {2, "02"}, {10, "10"}, {31, "31"}}) {
        ClearLines();
        {
            // The inner block limits the raised IRQL to the one trace call; the lines are read
            // after it has ended.
            sim::IrqlScope scope(irql);
            VOXA_DebugPrint(3, "x");
        }
        EXPECT_EQ(Lines(), std::vector<std::string>{std::string("VOXA(IRQL ") + shown + "): x\n"});
    }
}

// One DbgPrint carries 512 bytes, its NUL included: the message is cut so that the whole line,
// wrapper and line feed with it, fits, whatever the level and however many digits the IRQL has.
TEST_F(TraceLogTest, LongestLineFitsOneDbgPrintWithItsLineFeed) {
    std::string text(600, 'a');
    // A repeating alphabet rather than one letter, so that a message shifted or with characters
    // missing in the middle can't pass for a correct cut.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    struct Case {
        ULONG level;
        KIRQL irql;
        std::string head, tail;
    };
    const Case cases[] = {
        {.level = 3, .irql = 0, .head = "VOXA(IRQL 00): ", .tail = "\n"},
        {.level = 0, .irql = 2, .head = "VOXA(IRQL 02): ", .tail = "\n"},
        {.level = 4, .irql = 0, .head = "VOXA(IRQL 00):     ", .tail = "\n"},
        {.level = 1, .irql = 0, .head = "VOXA(IRQL 00): !!ERROR!! ", .tail = " !!\n"},
        {.level = 2, .irql = 0, .head = "VOXA(IRQL 00): !WARNING! ", .tail = "!\n"},
        {.level = 1, .irql = 200, .head = "VOXA(IRQL 200): !!ERROR!! ", .tail = " !!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " IRQL " + std::to_string(c.irql));
        // What is left for the message out of 511 characters. Level 3 at IRQL 0 has a head of 15
        // and a tail of 1, so 495; level 1 at IRQL 200 has 26 and 4, so 481, the third digit
        // costing one character of message.
        const size_t room = 511 - c.head.size() - c.tail.size();
        // Far too long, one too long, an exact fit and one short. For level 3 at IRQL 0 that is
        // 600, 496, 495 and 494: the first three must all print 495 characters, the last is
        // printed whole.
        for (size_t length : {text.size(), room + 1, room, room - 1}) {
            ClearLines();
            {
                sim::IrqlScope scope(c.irql);
                VOXA_DebugPrint(c.level, "%s", text.substr(0, length).c_str());
            }
            // The tail is expected even after a cut: the message gives way, never the closing
            // marks or the line feed.
            const std::string line = c.head + text.substr(0, std::min(length, room)) + c.tail;
            EXPECT_EQ(Lines(), std::vector<std::string>{line}) << "message of " << length;
            EXPECT_LE(line.size(), 511u);
        }
    }
}

// The debugger takes what one call carries, as the real one does.
TEST_F(TraceLogTest, SimulatedDbgPrintCutsAt512Bytes) {
    const std::string text(700, 'x');
    DbgPrint("%s\n", text.c_str());
    // The line feed comes after the 700 characters and is lost with those past 511. This is what
    // the driver's own cut has to prevent.
    EXPECT_EQ(Lines(), std::vector<std::string>{text.substr(0, 511)});
}

TEST_F(TraceLogTest, PercentInsideTheMessageIsPrintedLiterally) {
    // The finished message must travel on as data. Used as a format a second time, its %d and %s
    // would fetch arguments nobody passed.
    VOXA_DebugPrint(4, "%s", "100%d%s");
    EXPECT_EQ(Lines(), std::vector<std::string>{"VOXA(IRQL 00):     100%d%s\n"});
}

// Four callers hold the four slots (their DbgPrint blocks); a fifth drops its message; once
// one slot is released the next caller gets the lowest free slot.
TEST_F(TraceLogTest, FifthConcurrentCallerDropsItsMessageAndLowestFreeSlotIsReused) {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool release[4] = {};
    std::string seenInSlot1;
    // Stands in for a slow debugger: a call that prints "holder i" stays inside DbgPrint, and so
    // keeps its slot, until release[i] is set. Lines without a known text pass straight through.
    sim::Kernel::Current().SetDbgSink([&](const std::string &line) {
        for (int i = 0; i < 4; ++i) {
            if (line.find("holder " + std::to_string(i)) != std::string::npos) {
                std::unique_lock<std::mutex> lock(m);
                ++entered;
                cv.notify_all();
                // All holders share one condition variable, so every notify wakes each of them;
                // the test on its own flag sends the others back to sleep.
                cv.wait(lock, [&] { return release[i]; });
                return;
            }
        }
        if (line.find("after release") != std::string::npos) {
            // Read while the caller is still inside DbgPrint and owns the slot. The slot holds the
            // bare message, without the IRQL wrapper.
            seenInSlot1 = DebugSlots[1];
            EXPECT_EQ(DebugSlotBusy[1], 1);
        }
    });

    std::vector<std::thread> holders;
    // Holders start one at a time, each waiting for the one before to reach the sink. Started
    // together they could take the slots in any order, and release[1] might then free a slot other
    // than 1.
    for (int i = 0; i < 4; ++i) {
        holders.emplace_back([i] { VOXA_DebugPrint(3, "holder %d", i); });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered == i + 1; }); // slot i is now held
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(DebugSlotBusy[i], 1) << "slot " << i;

    // Runs on the test's own thread, so it must return without waiting for a slot: the releases
    // come only further down, and a wait here would hang the test.
    VOXA_DebugPrint(3, "fifth caller");
    for (const std::string &l : Lines()) EXPECT_EQ(l.find("fifth caller"), std::string::npos);

    {
        // The flag changes under the mutex, so a holder can't test it, miss the notify and then
        // sleep for good.
        std::lock_guard<std::mutex> lock(m);
        release[1] = true;
    }
    cv.notify_all();
    // The join guarantees that the holder's trace call has returned, and with it the release of
    // its slot, before the busy flag is read.
    holders[1].join();
    EXPECT_EQ(DebugSlotBusy[1], 0);

    // Slots 0, 2 and 3 are still held, so slot 1 is the only one this call can get.
    VOXA_DebugPrint(3, "after release");
    EXPECT_EQ(seenInSlot1, "after release");
    EXPECT_TRUE(HasLine("VOXA(IRQL 00): after release\n"));

    {
        std::lock_guard<std::mutex> lock(m);
        release[0] = release[2] = release[3] = true;
    }
    cv.notify_all();
    for (int i : {0, 2, 3}) holders[i].join();
    // The sink captures this function's locals by reference, so it is taken out before they go,
    // and only after the joins, when no holder can still be inside it.
    sim::Kernel::Current().SetDbgSink(nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(DebugSlotBusy[i], 0);
}

TEST(NameTables, CommandAndProcAmpNames) {
    // The codes form two runs, 0x00 to 0x10 and 0x100 to 0x10E. The cases probe both ends of each
    // run and the first code past it, where the fallback text must come back.
    struct Case {
        ULONG code;
        const char *name;
    } commands[] = {
        {0x00, "SRB_READ_DATA"},          {0x0A, "SRB_PROPOSE_DATA_FORMAT"},    {0x10, "SRB_END_FLUSH"},
        {0x11, "Unknow Srb Command"},     {0xFF, "Unknow Srb Command"},         {0x100, "SRB_GET_STREAM_INFO"},
        {0x107, "SRB_INITIALIZE_DEVICE"}, {0x10C, "SRB_GET_DATA_INTERSECTION"}, {0x10E, "SRB_SURPRISE_REMOVAL"},
        {0x10F, "Unknow Srb Command"},    {0xFFFFFFFFu, "Unknow Srb Command"},
    };
    for (const Case &c : commands) EXPECT_STREQ(VOXA_SrbCommandName(c.code), c.name) << std::hex << c.code;

    const char *all[] = {"SRB_READ_DATA",
                         "SRB_WRITE_DATA",
                         "SRB_GET_STREAM_STATE",
                         "SRB_SET_STREAM_STATE",
                         "SRB_SET_STREAM_PROPERTY",
                         "SRB_GET_STREAM_PROPERTY",
                         "SRB_OPEN_MASTER_CLOCK",
                         "SRB_INDICATE_MASTER_CLOCK",
                         "SRB_UNKNOWN_STREAM_COMMAND",
                         "SRB_SET_STREAM_RATE",
                         "SRB_PROPOSE_DATA_FORMAT",
                         "SRB_CLOSE_MASTER_CLOCK",
                         "SRB_PROPOSE_STREAM_RATE",
                         "SRB_SET_DATA_FORMAT",
                         "SRB_GET_DATA_FORMAT",
                         "SRB_BEGIN_FLUSH",
                         "SRB_END_FLUSH"};
    // The array index is the command code itself: entry 10 is 0x0A.
    for (ULONG i = 0; i < 17; ++i) EXPECT_STREQ(VOXA_SrbCommandName(i), all[i]);
    const char *dev[] = {"SRB_GET_STREAM_INFO",        "SRB_OPEN_STREAM",
                         "SRB_CLOSE_STREAM",           "SRB_OPEN_DEVICE_INSTANCE",
                         "SRB_CLOSE_DEVICE_INSTANCE",  "SRB_GET_DEVICE_PROPERTY",
                         "SRB_SET_DEVICE_PROPERTY",    "SRB_INITIALIZE_DEVICE",
                         "SRB_CHANGE_POWER_STATE",     "SRB_UNINITIALIZE_DEVICE",
                         "SRB_UNKNOWN_DEVICE_COMMAND", "SRB_PAGING_OUT_DRIVER",
                         "SRB_GET_DATA_INTERSECTION",  "SRB_INITIALIZATION_COMPLETE",
                         "SRB_SURPRISE_REMOVAL"};
    // Here the index is the offset from 0x100: entry 12 is 0x10C.
    for (ULONG i = 0; i < 15; ++i) EXPECT_STREQ(VOXA_SrbCommandName(0x100 + i), dev[i]);

    EXPECT_STREQ(VOXA_ProcAmpName(1), "Brightness");
    EXPECT_STREQ(VOXA_ProcAmpName(2), "Contrast");
    EXPECT_STREQ(VOXA_ProcAmpName(3), "Hue");
    // Both neighbours of the valid range 1 to 3, and a negative value, which a check of the upper
    // bound alone would let through.
    for (LONG bad : {0, 4, -1}) EXPECT_STREQ(VOXA_ProcAmpName(bad), "Unknow cammand");
}
