// Bulk-Only Transport commands: wire bytes, the sector read's retries, and
// status wrappers that must not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "transport/device_channel.h"
#include "sim_logger.h"

namespace {

using vkt::DeviceChannel;
using vkt::sim::CswFault;
using vkt::test::CommandOpcodes;
using vkt::test::CommandWrappers;
using vkt::test::LoggerTest;
using vkt::test::PatternVolume;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kReadCapacity = 0x25, kRead10 = 0x28, kRequestSense = 0x03;

// Plugs in a logger whose content can be computed from the offset and opens a channel on it; tests
// then compare the device's trace with the expected wire traffic, often after arming a fault.
class TransportTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        logger_ = &Plug(0, std::make_shared<PatternVolume>(4096));
        ASSERT_TRUE(channel_.Open());
        // Drops whatever opening the channel put on the wire, so that indexes and counts in the
        // tests start at their own first command.
        logger_->device().ClearTrace();
    }
    vkt::sim::LoggerDevice& device() { return logger_->device(); }
    int PipeResets(std::uint32_t pipe) {
        auto trace = device().Trace();
        return static_cast<int>(std::count_if(trace.begin(), trace.end(), [&](const auto& e) {
            return e.code == vkt::kIoctlResetPipe && e.pipe == pipe;
        }));
    }

    // Owned by loggers_; valid until TearDown clears that list.
    vkt::test::SimLogger* logger_ = nullptr;
    DeviceChannel channel_;
};

// Builds the expected 31-byte wrapper: 15 header bytes with a zero tag and a little-endian length,
// then the block padded with zeros to 16. A length of 56320 (0xDC00) becomes 00 DC 00 00.
Bytes Cbw(std::uint32_t length, std::uint8_t flags, std::uint8_t lun, Bytes block) {
    Bytes cbw = {'U', 'S', 'B', 'C', 0, 0, 0, 0, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), flags, lun, 12};
    block.resize(16, 0);
    cbw.insert(cbw.end(), block.begin(), block.end());
    return cbw;
}

TEST_F(TransportTest, CheckLunsWrapperBytes) {
    std::uint8_t answer = 0xFF;
    ASSERT_TRUE(channel_.CheckLuns(&answer));
    auto wrappers = CommandWrappers(device().Trace());
    ASSERT_EQ(wrappers.size(), 1u);
    EXPECT_EQ(wrappers[0], Cbw(1, 0x80, 0, {0xD1}));
}

TEST_F(TransportTest, ReadSectorsWrapperBytesForUnit1Address258Count110) {
    device().SetMaxLun(1);
    std::vector<std::uint8_t> buffer(110 * 512);
    ASSERT_TRUE(channel_.ReadSectors(1, 258, 110, buffer.data()));
    auto wrappers = CommandWrappers(device().Trace());
    ASSERT_EQ(wrappers.size(), 2u);
    EXPECT_EQ(wrappers[0], Cbw(8, 0x80, 1, {0x25, 0x20}));
    // Unit 1 also appears as 0x20 (1 << 5) in the block; address 258 is 00 00 01 02 and count 110
    // is 00 6E, both big-endian, while 110 * 512 = 56320 goes into the wrapper.
    EXPECT_EQ(wrappers[1], Cbw(56320, 0x80, 1, {0x28, 0x20, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x6E}));
    EXPECT_EQ(channel_.Unit(), 1);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], PatternVolume::ByteAt(258 * 512 + i)) << "at byte " << i;
}

TEST_F(TransportTest, VendorWriteSendsTheFrameWithLengthFromItsByte4) {
    const std::uint8_t frame[7] = {0x80, 0xFF, 0x07, 0xA0, 0x00, 0x01, 0x26};
    EXPECT_TRUE(channel_.VendorWrite(frame));
    auto trace = device().Trace();
    auto wrappers = CommandWrappers(trace);
    ASSERT_EQ(wrappers.size(), 1u);
    EXPECT_EQ(wrappers[0], Cbw(7, 0x00, 0, {0xD2}));
    ASSERT_GE(trace.size(), 2u);
    // The frame follows its wrapper directly, on the same outbound pipe; the call passes no
    // separate length, so the 7 has to come from the frame.
    EXPECT_EQ(trace[1].pipe, 0u);
    EXPECT_EQ(trace[1].data, Bytes(frame, frame + 7));
}

TEST_F(TransportTest, VendorReadWrapperBytes) {
    std::uint8_t block[512];
    EXPECT_TRUE(channel_.VendorRead(block, 512));
    auto wrappers = CommandWrappers(device().Trace());
    ASSERT_EQ(wrappers.size(), 1u);
    EXPECT_EQ(wrappers[0], Cbw(512, 0x80, 0, {0xD3}));
}

TEST_F(TransportTest, TwoFailedDataPhasesAreRetriedWithResetAndSense) {
    device().Faults().StallReadData(2);
    std::vector<std::uint8_t> buffer(2 * 512);
    ASSERT_TRUE(channel_.ReadSectors(0, 10, 2, buffer.data()));
    // The capacity is asked once; each failed data phase costs one sense request before the next
    // READ(10), and the third attempt succeeds.
    EXPECT_EQ(CommandOpcodes(device().Trace()),
              Bytes({kReadCapacity, kRead10, kRequestSense, kRead10, kRequestSense, kRead10}));
    EXPECT_EQ(PipeResets(1), 2);
    // Index 2 is the first REQUEST SENSE, which asks for 18 bytes in both the wrapper and the
    // block.
    EXPECT_EQ(CommandWrappers(device().Trace())[2], Cbw(18, 0x80, 0, {0x03, 0x00, 0x00, 0x00, 18}));
    EXPECT_EQ(buffer[0], PatternVolume::ByteAt(10 * 512));
    for (const auto& cbw : CommandWrappers(device().Trace())) {
        EXPECT_EQ(Bytes(cbw.begin() + 4, cbw.begin() + 8), Bytes(4, 0));  // tag
        EXPECT_EQ(cbw[14], 12);                                           // block length
    }
}

TEST_F(TransportTest, SixFailedDataPhasesFailTheRead) {
    device().Faults().StallReadData(6);
    std::vector<std::uint8_t> buffer(512);
    EXPECT_FALSE(channel_.ReadSectors(0, 0, 1, buffer.data()));
    Bytes expected = {kReadCapacity};
    // Six attempts are the limit: the sixth failure still fetches sense data, but no seventh
    // READ(10) follows.
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {kRead10, kRequestSense});
    EXPECT_EQ(CommandOpcodes(device().Trace()), expected);
    EXPECT_EQ(PipeResets(1), 6);
    // The last sense data is left in the caller's buffer: medium error.
    EXPECT_EQ(buffer[0], 0x70);
    // Byte 2 of fixed-format sense data, marked by 0x70 in byte 0, carries the sense key.
    EXPECT_EQ(buffer[2], 0x03);
}

TEST_F(TransportTest, StatusOneAfterAGoodDataPhaseFailsWithoutRetry) {
    device().Faults().FailCommand(kRead10, 1);
    std::vector<std::uint8_t> buffer(512);
    EXPECT_FALSE(channel_.ReadSectors(0, 0, 1, buffer.data()));
    // A failing status is final: neither a sense request nor a second READ(10) is sent, unlike
    // after a stalled data phase.
    EXPECT_EQ(CommandOpcodes(device().Trace()), Bytes({kReadCapacity, kRead10}));
}

TEST_F(TransportTest, AFailedReadCapacitySendsNoRead10) {
    device().Faults().FailCommand(kReadCapacity, -1);
    std::vector<std::uint8_t> buffer(512);
    EXPECT_FALSE(channel_.ReadSectors(0, 0, 1, buffer.data()));
    EXPECT_FALSE(channel_.ReadFirstSector(0, buffer.data()));
    // One READ CAPACITY for each of the two calls: neither retries it nor goes on to read.
    EXPECT_EQ(CommandOpcodes(device().Trace()), Bytes({kReadCapacity, kReadCapacity}));
    EXPECT_EQ(channel_.ReadCapacity(0), vkt::CapacityResult::kFailed);
}

TEST_F(TransportTest, AShortDataPhaseIsRetriedNotTakenAsRead) {
    device().Faults().ShortReadData(1, 512);
    // The filler makes bytes that were never delivered stand out: the first attempt brings only
    // 512 of the 2048.
    std::vector<std::uint8_t> buffer(4 * 512, 0xEE);
    ASSERT_TRUE(channel_.ReadSectors(0, 100, 4, buffer.data()));
    EXPECT_EQ(CommandOpcodes(device().Trace()), Bytes({kReadCapacity, kRead10, kRequestSense, kRead10}));
    for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], PatternVolume::ByteAt(100 * 512 + i)) << "at byte " << i;
}

TEST_F(TransportTest, AReadOutsideTheVolumeFails) {
    std::vector<std::uint8_t> buffer(2 * 512);
    // The volume has 4096 sectors: 4095 + 2 passes the end, 4094 + 2 = 4096 just fits, and a count
    // of zero is refused.
    EXPECT_FALSE(channel_.ReadSectors(0, 4095, 2, buffer.data()));
    EXPECT_TRUE(channel_.ReadSectors(0, 4094, 2, buffer.data()));
    EXPECT_FALSE(channel_.ReadSectors(0, 0, 0, buffer.data()));
}

TEST_F(TransportTest, AGarbledOrMissingStatusWrapperFailsTheCommand) {
    for (CswFault fault : {CswFault::Short, CswFault::BadSignature, CswFault::Missing}) {
        SCOPED_TRACE(static_cast<int>(fault));
        std::uint8_t answer = 0;
        device().Faults().GarbleCsw(fault);
        EXPECT_FALSE(channel_.CheckLuns(&answer));
        EXPECT_TRUE(channel_.CheckLuns(&answer));  // the next command is fine again
        // Each arming spoils one status wrapper, so the fault is set again before every command
        // meant to fail.
        device().Faults().GarbleCsw(fault);
        std::vector<std::uint8_t> buffer(512);
        EXPECT_FALSE(channel_.ReadSectors(0, 0, 1, buffer.data()));  // its READ CAPACITY fails
        device().Faults().GarbleCsw(fault);
        EXPECT_EQ(channel_.ReadCapacity(0), vkt::CapacityResult::kFailed);
        EXPECT_EQ(channel_.ReadCapacity(0), vkt::CapacityResult::kPassed);
    }
}

TEST_F(TransportTest, AFailedWrapperSendFailsTheReadAtOnce) {
    std::vector<std::uint8_t> buffer(512);
    // Call 1 is the READ CAPACITY wrapper; 4 is the READ(10) wrapper.
    device().Faults().Mark();
    device().Faults().InjectAtCall(4, vkt::sim::FaultKind::CallFails);
    EXPECT_FALSE(channel_.ReadSectors(0, 0, 1, buffer.data()));
    auto trace = device().Trace();
    // Three calls for READ CAPACITY and the failed send; a reset, sense request or retry would add
    // entries.
    EXPECT_EQ(trace.size(), 4u);
    EXPECT_FALSE(trace.back().ok);
}

TEST_F(TransportTest, ChannelsOnOneDeviceNeverInterleaveTheirCommands) {
    // A second channel on the same device object, as a listing call beside a
    // running download.
    DeviceChannel other;
    ASSERT_EQ(other.Open(), 1);
    // Stops at the first bad read. Checking the first and last byte is enough to notice swapped
    // answers: they are 240 and 194 for the read at sector 16, but 4 and 214 for the one at sector
    // 1024.
    auto reader = [](DeviceChannel& channel, std::uint32_t lba, bool* ok) {
        std::vector<std::uint8_t> buffer(8 * 512);
        for (int i = 0; i < 150 && *ok; ++i) {
            *ok = channel.ReadSectors(0, lba, 8, buffer.data()) && buffer[0] == PatternVolume::ByteAt(lba * 512) &&
                  buffer.back() == PatternVolume::ByteAt(lba * 512 + buffer.size() - 1);
        }
    };
    bool ok1 = true, ok2 = true;
    std::thread a(reader, std::ref(channel_), 16, &ok1);
    std::thread b(reader, std::ref(other), 1024, &ok2);
    // Each thread writes only its own flag, so the flags may be read once both are joined.
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

}  // namespace
