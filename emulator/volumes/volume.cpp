/*
 * Reads of a ZeroVolume check the range without overflow, then clear the caller's buffer.
 */
#include "volumes/volume.h"

#include <cstring>

namespace vkt::sim {

bool ZeroVolume::Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
    if (lba > sectors_ || count > sectors_ - lba) return false;
    std::memset(out, 0, static_cast<std::size_t>(count) * kSectorSize);
    return true;
}

}  // namespace vkt::sim
