// The host's side of the Bulk-Only wire, for tests that move transfers by
// hand: command wrappers, and the names of how a transfer ended.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace vkt::test {

// The command wrapper of READ(10) of `sectors` sectors (at most 255) at `lba`.
inline std::vector<std::uint8_t> Read10Wrapper(std::uint32_t lba, std::uint32_t tag, std::uint8_t sectors = 1) {
    std::vector<std::uint8_t> cbw(31, 0);
    cbw[0] = 'U', cbw[1] = 'S', cbw[2] = 'B', cbw[3] = 'C';
    for (int i = 0; i < 4; ++i) {
        cbw[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
        cbw[8 + i] = static_cast<std::uint8_t>((512u * sectors) >> (8 * i));
        cbw[17 + i] = static_cast<std::uint8_t>(lba >> (8 * (3 - i)));
    }
    cbw[12] = 0x80;  // data in
    cbw[14] = 10;    // command block length
    cbw[15] = 0x28;
    cbw[23] = sectors;
    return cbw;
}

inline const char* TransferStatusName(platform::TransferStatus status) {
    switch (status) {
        case platform::TransferStatus::kDone: return "done";
        case platform::TransferStatus::kFailed: return "failed";
        case platform::TransferStatus::kStalled: return "stalled";
        case platform::TransferStatus::kDeviceGone: return "device gone";
        case platform::TransferStatus::kTimedOut: return "timed out";
        case platform::TransferStatus::kCancelled: return "cancelled";
    }
    return "?";
}

}  // namespace vkt::test
