// Command frame checksums and the splitting of reply blocks into records,
// with the blocks served by the emulated logger's controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "logger/command_frames.h"
#include "transport/device_channel.h"
#include "sim_logger.h"

namespace {

using vkt::TlvRecord;
using vkt::test::LoggerTest;
using Bytes = std::vector<std::uint8_t>;

// A record in frame layout with the given checksum byte.
Bytes Record(std::uint8_t address, std::uint8_t commandByte, const Bytes& body, std::uint8_t checksum) {
    // The length byte is the body size less one, so a body needs at least one byte and at most
    // 256; an empty one would wrap to 255. The whole record takes body size plus 6 bytes.
    Bytes record = {0x80, 0xFF, address, commandByte, static_cast<std::uint8_t>(body.size() - 1)};
    record.insert(record.end(), body.begin(), body.end());
    record.push_back(checksum);
    return record;
}

// A reply block: the count, then the records back to back.
Bytes Block(std::uint16_t count, const std::vector<Bytes>& records) {
    // The count goes high byte first, so 0x0203 becomes 02 03. It is passed separately from the
    // records so that a case can make it disagree with the bytes that follow.
    Bytes block = {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    for (const auto& r : records) block.insert(block.end(), r.begin(), r.end());
    return block;
}

// One record as ReadTLV should deliver it. The command can differ from byte 3 of the frame,
// because it is normally taken from the first body byte.
struct Expected {
    std::uint8_t address, command;
    Bytes body;  // the n+1 bytes received
    std::uint8_t checksum;
};

void ExpectRecord(const TlvRecord& got, const Expected& want) {
    EXPECT_EQ(got.start, 0x80);
    EXPECT_EQ(got.second, 0xFF);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.length, want.body.size() - 1);
    Bytes body(got.body, got.body + want.body.size());
    EXPECT_EQ(body, want.body);
    // Bytes behind the received body must be zero. ASSERT stops at the first wrong one instead of
    // reporting the whole tail.
    for (std::size_t i = want.body.size(); i < vkt::kTlvBodySize; ++i) ASSERT_EQ(got.body[i], 0) << "body byte " << i;
    EXPECT_EQ(got.checksum, want.checksum);
}

using CommandFramesTest = vkt::test::OpenChannelTest;

// Byte 4 holds n, which tells SetChecksum where the sum ends and where the result goes, at n+6. In
// the first case the bytes add up to 0x227; less one is 0x226, and the low byte 0x26 is stored.
TEST(SetChecksum, IsTheSumOfBytes0ToNPlus5MinusOne) {
    struct Case {
        Bytes frame;  // bytes 0 to n+5
        std::uint8_t checksum;
    };
    const Case cases[] = {
        {{0x80, 0xFF, 0x07, 0xA0, 0x00, 0x01}, 0x26},
        {{0x80, 0xFF, 0x07, 0xA1, 0x00, 0x01}, 0x27},
        {{0x80, 0xFF, 0x07, 0xA2, 0x00, 0x01}, 0x28},
        {{0x80, 0xFF, 0x12, 0xB7, 0x02, 0x01, 0x02, 0x03}, 0x4F},  // n = 2: eight bytes summed
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xFF},              // 0 - 1 wraps
    };
    for (const auto& c : cases) {
        Bytes frame = c.frame;
        // Room for the checksum at index n+6, which SetChecksum overwrites.
        frame.push_back(0x00);
        frame.push_back(0xEE);  // behind the frame: must stay
        vkt::SetChecksum(frame.data());
        EXPECT_EQ(frame[c.frame.size()], c.checksum) << "frame of " << c.frame.size() << " bytes";
        EXPECT_EQ(frame.back(), 0xEE);
    }
}

TEST_F(CommandFramesTest, ReplyBlocksSplitIntoRecords) {
    Bytes n255(256);
    std::iota(n255.begin(), n255.end(), 0);
    Bytes n237(238, 0x5A);
    std::vector<Bytes> fullOfEmpties(72, Record(0x01, 0x02, {0x03}, 0x04));  // 504 bytes, 6 left

    struct Case {
        std::string name;
        Bytes block;
        bool result;
        std::vector<Expected> records;
    };
    const std::vector<Case> cases = {
        {"count 0 reads nothing whatever follows",
         Block(0, {Record(0x12, 0xA9, {0xA9, 0x01, 0x12}, 0x00)}), false, {}},
        {"byte 3 is kept only when it is 0x55",
         Block(14, {Record(0x12, 0x55, {0xA9}, 0x11), Record(0x12, 0x33, {0xB7}, 0x22)}), true,
         {{0x12, 0x55, {0xA9}, 0x11}, {0x12, 0xB7, {0xB7}, 0x22}}},
        {"n = 0 still has one body byte; the next record begins 7 bytes on",
         Block(14, {Record(0x01, 0x02, {0x03}, 0x04), Record(0x05, 0x06, {0x07}, 0x08)}), true,
         {{0x01, 0x03, {0x03}, 0x04}, {0x05, 0x07, {0x07}, 0x08}}},
        {"n = 2 and n = 5 take 9 and 12 bytes; a record behind the count is not taken",
         Block(21, {Record(0x12, 0xA9, {0xA9, 0x01, 0x12}, 0x31), Record(0x12, 0xB7, {0xB7, 0x01, 1, 2, 0, 7}, 0x32),
                    Record(0x12, 0xA2, {0xA2}, 0x33)}),
         true, {{0x12, 0xA9, {0xA9, 0x01, 0x12}, 0x31}, {0x12, 0xB7, {0xB7, 0x01, 1, 2, 0, 7}, 0x32}}},
        {"the last record is taken whole where it reaches beyond the count",
         Block(1, {Record(0x12, 0xB7, {0xB7, 0x01, 1, 2, 0, 7}, 0x41), Record(0x12, 0xA2, {0xA2}, 0x42)}), true,
         {{0x12, 0xB7, {0xB7, 0x01, 1, 2, 0, 7}, 0x41}}},
        {"a record reaching beyond the block is dropped",
         Block(510, {Record(0x12, 0x10, n255, 0x51), Record(0x12, 0x10, n255, 0x52)}), true,
         {{0x12, 0x00, n255, 0x51}}},
        {"a header cut off by the block's end is dropped",
         Block(0xFFFF, {Record(0x12, 0x10, n255, 0x61), Record(0x13, 0x10, n237, 0x62), Bytes{0x80, 0xFF, 0x14, 0x10}}),
         true, {{0x12, 0x00, n255, 0x61}, {0x13, 0x5A, n237, 0x62}}},
        {"a count of 515 reads up to the block's end", Block(0x0203, fullOfEmpties), true,
         std::vector<Expected>(72, Expected{0x01, 0x03, {0x03}, 0x04})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller().SetNextReplyBlock(c.block);
        std::vector<TlvRecord> records;
        EXPECT_EQ(ReadTLV(channel_, &records), c.result);
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) ExpectRecord(records[i], c.records[i]);
    }
}

TEST_F(CommandFramesTest, RecordsWithN255FillTheBodyAndWhatDoesNotFitWaitsForTheNextBlock) {
    Bytes body(256);
    std::iota(body.begin(), body.end(), 0);
    body[0] = 0xC4;
    controller().QueueReply(body);
    controller().QueueReply(body);
    for (int read = 0; read < 2; ++read) {
        std::vector<TlvRecord> records;
        ASSERT_TRUE(ReadTLV(channel_, &records));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].length, 255);
        EXPECT_EQ(Bytes(records[0].body, records[0].body + 256), body);
        // The controller closes every record with a correct checksum.
        std::uint8_t sum = 0x80 + 0xFF + records[0].address + 0xC4 + 255;
        for (auto b : body) sum = static_cast<std::uint8_t>(sum + b);
        EXPECT_EQ(records[0].checksum, static_cast<std::uint8_t>(sum - 1));
    }
    std::vector<TlvRecord> records;
    EXPECT_FALSE(ReadTLV(channel_, &records));
}

TEST_F(CommandFramesTest, ACountAbove512IsTakenAs512) {
    // One reply of 9 bytes; the logger claims 515: the rest of the block is
    // zeros, read as 71 records of 7 bytes, and the last 4 bytes are dropped.
    controller().QueueReply({0xA9, 0x01, 0x12});
    controller().SetCountOverride(515);
    std::vector<TlvRecord> records;
    ASSERT_TRUE(ReadTLV(channel_, &records));
    ASSERT_EQ(records.size(), 72u);
    ExpectRecord(records[0], {0x12, 0xA9, {0xA9, 0x01, 0x12}, records[0].checksum});
    EXPECT_EQ(records[71].start, 0);
    EXPECT_EQ(records[71].length, 0);
}

TEST_F(CommandFramesTest, ReadTLVEmptiesTheSequenceFirstAlsoWhenItFails) {
    std::vector<TlvRecord> records(3);
    EXPECT_FALSE(ReadTLV(channel_, &records));  // nothing pending: count 0
    EXPECT_TRUE(records.empty());

    records.resize(3);
    controller().QueueReply({0xA2, 0x01});
    ASSERT_TRUE(ReadTLV(channel_, &records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].command, 0xA2);

    controller().QueueReply({0xA2, 0x01});
    controller().FailReplyReads(1);
    EXPECT_FALSE(ReadTLV(channel_, &records));
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(ReadTLV(channel_, nullptr));
}

}  // namespace
