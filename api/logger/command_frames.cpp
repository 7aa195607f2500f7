#include "logger/command_frames.h"

#include <cstring>

namespace vkt {

void TlvRecord::Clear() {
    length = 0;
    std::memset(body, 0, sizeof body);
}

void SetChecksum(std::uint8_t* frame) {
    const std::size_t covered = static_cast<std::size_t>(frame[4]) + 6;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < covered; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
    frame[covered] = static_cast<std::uint8_t>(sum - 1);
}

void SplitTLV(std::vector<TlvRecord>* records, std::span<const std::uint8_t> bytes, int count) {
    std::size_t position = 0;
    while (count > 0) {
        // The count comes from the logger and may promise more than the block
        // holds: a record whose header or body would reach beyond the block is
        // dropped, and nothing behind it can be found either.
        if (bytes.size() - position < 5) return;
        const std::uint8_t* record = bytes.data() + position;
        const std::size_t size = static_cast<std::size_t>(record[4]) + 7;
        if (bytes.size() - position < size) return;

        TlvRecord tlv;
        tlv.Clear();
        tlv.start = record[0];
        tlv.second = record[1];
        tlv.address = record[2];
        tlv.command = record[3] == kKeepCommandByte ? record[3] : record[5];
        tlv.length = record[4];
        std::memcpy(tlv.body, record + 5, size - 6);
        tlv.checksum = record[size - 1];
        records->push_back(tlv);

        position += size;
        count -= static_cast<int>(size);
    }
}

bool ParseReplyBlock(std::span<const std::uint8_t, kReplyBlockSize> block, std::vector<TlvRecord>* records) {
    if (block[0] == 0 && block[1] == 0) return false;
    int count = block[0] << 8 | block[1];
    if (count > static_cast<int>(kReplyBlockSize)) count = kReplyBlockSize;
    // The first record starts at byte 2 and is at most 262 bytes long, so it
    // always fits: a non-zero count yields at least one record.
    SplitTLV(records, block.subspan(2), count);
    return true;
}

bool ReadTLV(DeviceChannel& channel, std::vector<TlvRecord>* records) {
    if (records == nullptr) return false;
    records->clear();
    std::uint8_t block[kReplyBlockSize] = {};
    if (!channel.VendorRead(block, sizeof block)) return false;
    return ParseReplyBlock(block, records);
}

bool SendFrame(DeviceChannel& channel, std::uint8_t address, std::uint8_t command, std::uint8_t body) {
    std::uint8_t frame[7] = {kFrameStart, kFrameSecond, address, command, 0, body, 0};
    SetChecksum(frame);
    return channel.VendorWrite(frame);
}

}  // namespace vkt
