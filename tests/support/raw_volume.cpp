/*
 * Builds a small FAT volume in memory, keeping only the sectors that were written.
 * RawDirectoryVolume turns a layout and its entries into byte offsets and stores them through Put
 * and PutLe; Read later hands out whole sectors from the same map and never adds to it.
 */
#include "raw_volume.h"

#include <algorithm>
#include <cstring>

namespace vkt::test {

bool SectorMapVolume::Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
    // Checking lba first keeps the subtraction from wrapping; comparing lba + count instead could
    // overflow.
    if (lba > sectors_ || count > sectors_ - lba) return false;
    std::memset(out, 0, static_cast<std::size_t>(count) * kSectorSize);
    for (auto it = written_.lower_bound(lba); it != written_.end() && it->first < lba + count; ++it)
        std::memcpy(out + (it->first - lba) * kSectorSize, it->second.data(), kSectorSize);
    return true;
}

void SectorMapVolume::Put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto& sector = written_[(offset + i) / kSectorSize];  // value-initialised: zero
        sector[(offset + i) % kSectorSize] = bytes[i];
    }
}

void SectorMapVolume::PutLe(std::uint64_t offset, std::uint64_t value, int width) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    Put(offset, bytes);
}

std::array<std::uint8_t, 32> RawEntry::Bytes() const {
    std::array<std::uint8_t, 32> e{};
    // A name shorter than 11 characters leaves zero bytes, not spaces, behind it; a longer one is
    // cut.
    std::memcpy(e.data(), name.data(), std::min<std::size_t>(name.size(), 11));
    e[11] = attributes;
    auto le = [&](std::size_t at, std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) e[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    le(14, time, 2);
    le(16, date, 2);
    // Cluster 0x00012345 is stored as 0x0001 here and as 0x2345 at offset 26.
    le(20, cluster >> 16, 2);
    le(26, cluster & 0xFFFF, 2);
    le(28, size, 4);
    return e;
}

std::shared_ptr<SectorMapVolume> RawDirectoryVolume(const RawLayout& layout, const std::vector<RawEntry>& entries) {
    auto volume = std::make_shared<SectorMapVolume>(layout.sectors);
    volume->PutLe(0x1C6, layout.partitionStart, 4);
    const std::uint64_t boot = static_cast<std::uint64_t>(layout.partitionStart) * 512;
    volume->PutLe(boot + 13, layout.sectorsPerCluster, 1);
    volume->PutLe(boot + 14, layout.reservedSectors, 2);
    volume->PutLe(boot + 16, layout.fats, 1);
    volume->PutLe(boot + 36, layout.sectorsPerFat, 4);
    // With the default layout this is sector 16 + 2 + 2 * 1 = 20, byte 10240; sixteen entries of
    // 32 bytes fill a sector.
    std::uint64_t at = static_cast<std::uint64_t>(layout.DirectoryLba()) * 512;
    for (const auto& entry : entries) {
        auto bytes = entry.Bytes();
        volume->Put(at, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        at += 32;
    }
    return volume;
}

}  // namespace vkt::test
