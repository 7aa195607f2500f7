// The emulated logger's controller: it is as strict with frames as the real
// one, and it keeps itself busy after an erase-all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "logger/command_frames.h"
#include "transport/device_channel.h"
#include "manual_clock.h"
#include "platform/platform.h"
#include "sim_logger.h"

namespace {

using vkt::test::LoggerTest;
using Bytes = std::vector<std::uint8_t>;

// The checksum is computed last, over the finished frame, so callers can pass any address and
// command and still get a frame that fails only on those two.
Bytes Frame(std::uint8_t address, std::uint8_t command) {
    Bytes frame = {0x80, 0xFF, address, command, 0x00, 0x00, 0x00};
    vkt::SetChecksum(frame.data());
    return frame;
}

using LoggerControllerTest = vkt::test::OpenChannelTest;

TEST_F(LoggerControllerTest, FramesThatAreBrokenOrNotForItAreIgnoredAndCounted) {
    struct Case {
        const char* name;
        Bytes frame;
    };
    // The broken frames derive from the valid start frame, so one wrongly accepted would show at
    // once as Recording() turning true.
    Bytes badChecksum = Frame(0x07, 0xA0);
    badChecksum[6] ^= 1;
    Bytes badStart = Frame(0x07, 0xA0);
    badStart[0] = 0x81;
    badStart[6] = static_cast<std::uint8_t>(badStart[6] + 1);  // checksum fits the changed byte
    const Case cases[] = {
        {"checksum off by one", badChecksum},
        {"start byte not 0x80", badStart},
        {"start to another address", Frame(0x08, 0xA0)},
        {"address question not broadcast", Frame(0x07, 0xA9)},
        {"status question to another address", Frame(0x13, 0xB7)},
        {"unknown command", Frame(0x07, 0xA5)},
    };
    // The controller is shared by all cases, so its count builds up: 1 after the first frame, 6
    // after the last.
    int ignored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The write itself succeeds even for an ignored frame; only the controller's counter tells
        // that it was dropped.
        EXPECT_TRUE(channel_.VendorWrite(c.frame.data()));
        EXPECT_EQ(controller().IgnoredFrames(), ++ignored);
        EXPECT_FALSE(controller().Recording());
        EXPECT_EQ(controller().PendingReplies(), 0u);
    }
    EXPECT_TRUE(channel_.VendorWrite(Frame(0x07, 0xA0).data()));
    EXPECT_TRUE(controller().Recording());
    // 0xB7 is answered at address 0x12, while the table above shows it ignored at 0x13. The reply
    // stays queued because nothing reads it here.
    EXPECT_TRUE(channel_.VendorWrite(Frame(0x12, 0xB7).data()));
    EXPECT_EQ(controller().PendingReplies(), 1u);
    EXPECT_EQ(controller().IgnoredFrames(), ignored);
}

TEST_F(LoggerControllerTest, TheLoggerCountsRecordingsAndTheirTriggers) {
    // Traced: the first trigger comes before a recording and is not counted, 0xA0 opens recording
    // 1, and two triggers count. The second 0xA0 neither opens a new recording nor resets the
    // count, 0xA1 ends it, and the last trigger is again ignored.
    for (std::uint8_t command : {0xA2, 0xA0, 0xA2, 0xA2, 0xA0, 0xA1, 0xA2})
        ASSERT_TRUE(channel_.VendorWrite(Frame(0x07, command).data()));
    EXPECT_FALSE(controller().Recording());
    EXPECT_EQ(controller().RecordNumber(), 1);
    EXPECT_EQ(controller().TriggerCount(), 2);  // only triggers during the recording count
    ASSERT_TRUE(channel_.VendorWrite(Frame(0x07, 0xA0).data()));
    EXPECT_EQ(controller().RecordNumber(), 2);
    EXPECT_EQ(controller().TriggerCount(), 0);
}

TEST_F(LoggerControllerTest, EraseAllKeepsTheLoggerBusyForItsDuration) {
    auto& clock = vkt::test::ManualClock::Install();
    std::atomic<int> done{0};
    // The callback adds rather than sets a flag, so a second call during the sixth second would
    // show as 2.
    controller().SetEraseDoneCallback([&done] { done.fetch_add(1); });
    controller().SetEraseDuration(5000);
    auto poll = [&] {
        std::uint8_t block[255] = {};
        EXPECT_TRUE(channel_.VendorRead(block, sizeof block));
        // The first two bytes form a big-endian number, so 0x00 0x04 reads as 4.
        return block[0] << 8 | block[1];
    };
    ASSERT_TRUE(channel_.VendorWrite(Frame(0x07, 0xA3).data()));
    EXPECT_TRUE(controller().Erasing());
    std::vector<int> polls;
    for (int second = 1; second <= 6; ++second) {
        vkt::platform::SleepMilliseconds(1000);
        polls.push_back(poll());
        EXPECT_EQ(done.load(), second < 5 ? 0 : 1) << "after " << second << " s";
    }
    // Busy polls tell the seconds still to run; after 5 s the block is empty.
    EXPECT_EQ(polls, (std::vector<int>{4, 3, 2, 1, 0, 0}));
    EXPECT_FALSE(controller().Erasing());
    // Six sleeps of 1000 ms make up the whole time, so the polls themselves cost no virtual time.
    EXPECT_EQ(clock.NowMilliseconds(), 6000u);
}

}  // namespace
