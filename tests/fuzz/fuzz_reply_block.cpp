// Reply blocks as the logger's controller might garble them: the count of
// record bytes, record lengths reaching past the block, any bytes at all.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "logger/command_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The block as one vendor read delivers it: 512 bytes, zero behind a short read.
    std::uint8_t block[vkt::kReplyBlockSize] = {};
    std::memcpy(block, data, size < sizeof block ? size : sizeof block);
    std::vector<vkt::TlvRecord> records;
    vkt::ParseReplyBlock(block, &records);

    // The splitter alone, on an area of any length and any count.
    if (size >= 2) {
        int count = data[0] << 8 | data[1];
        records.clear();
        vkt::SplitTLV(&records, std::span<const std::uint8_t>(data + 2, size - 2), count);
    }
    return 0;
}
