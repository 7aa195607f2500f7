// Reply blocks are outside input: thousands of random blocks, served by the
// emulated logger, must split into records without a read outside the block
// (the sanitizer builds watch for that), and every record taken must be the
// block's own bytes at its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "logger/command_frames.h"
#include "transport/device_channel.h"
#include "sim_logger.h"

namespace {

using vkt::TlvRecord;
using Bytes = std::vector<std::uint8_t>;

class ReplyBlockFuzzTest : public vkt::test::LoggerTest {};

// A random block. The count is biased towards small values, so that the
// split also ends inside the block and not only at its end.
Bytes RandomBlock(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes block(vkt::kReplyBlockSize);
    for (auto& b : block) b = static_cast<std::uint8_t>(byte(rng));
    switch (rng() % 4) {
    case 0: block[0] = 0; break;                               // up to 255
    case 1: block[0] = static_cast<std::uint8_t>(rng() % 3); break;  // around the block size
    case 2: block[0] = 0; block[1] = static_cast<std::uint8_t>(rng() % 16); break;  // tiny
    default: break;                                              // anything up to 65535
    }
    if (rng() % 3 == 0) block[6] = 0x55;  // first record keeps its command byte
    return block;
}

void CheckSplit(const Bytes& block, bool result, const std::vector<TlvRecord>& records) {
    const int count = block[0] << 8 | block[1];
    ASSERT_EQ(result, count != 0);
    ASSERT_EQ(result, !records.empty());
    const int wanted = count > 512 ? 512 : count;

    std::size_t position = 2;
    int taken = 0;
    for (const auto& r : records) {
        const std::size_t size = static_cast<std::size_t>(r.length) + 7;
        ASSERT_LE(position + size, block.size());
        const std::uint8_t* at = block.data() + position;
        ASSERT_EQ(r.start, at[0]);
        ASSERT_EQ(r.second, at[1]);
        ASSERT_EQ(r.address, at[2]);
        ASSERT_EQ(r.command, at[3] == 0x55 ? 0x55 : at[5]);
        ASSERT_EQ(r.length, at[4]);
        for (std::size_t i = 0; i < vkt::kTlvBodySize; ++i)
            ASSERT_EQ(r.body[i], i <= r.length ? at[5 + i] : 0) << "body byte " << i;
        ASSERT_EQ(r.checksum, at[size - 1]);
        ASSERT_LT(taken, wanted) << "a record was taken after the count ran out";
        position += size;
        taken += static_cast<int>(size);
    }
    if (taken < wanted) {
        // Split ended before the count did: only because the next record
        // would reach beyond the block.
        const std::size_t left = block.size() - position;
        ASSERT_TRUE(left < 5 || static_cast<std::size_t>(block[position + 4]) + 7 > left);
    }
}

TEST_F(ReplyBlockFuzzTest, RandomBlocksSplitWithinTheBlock) {
    auto& logger = Plug();
    logger.device().SetTraceEnabled(false);
    vkt::DeviceChannel channel;
    ASSERT_TRUE(channel.Open());
    std::mt19937 rng(20090911);  // fixed start value: every run sees the same blocks
    std::vector<TlvRecord> records;
    for (int i = 0; i < 3000; ++i) {
        Bytes block = RandomBlock(rng);
        logger.controller().SetNextReplyBlock(block);
        bool result = ReadTLV(channel, &records);
        ASSERT_NO_FATAL_FAILURE(CheckSplit(block, result, records)) << "block " << i;
    }
}

TEST_F(ReplyBlockFuzzTest, SplitTLVStaysInsideABufferOfExactlyTheGivenSize) {
    // The record area on the heap with nothing behind it, so that the
    // address sanitizer catches a read past its end at once.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes block = RandomBlock(rng);
        std::size_t cut = 2 + rng() % (block.size() - 2);
        Bytes area(block.begin() + 2, block.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<TlvRecord> records;
        vkt::SplitTLV(&records, area, 512);
        std::size_t used = 0;
        for (const auto& r : records) used += r.length + 7u;
        ASSERT_LE(used, area.size());
    }
}

}  // namespace
