// Volumes written sector by sector by a test: a partition table entry, the
// four boot sector fields the library reads and raw directory entries, for
// directories that a real logger would never write.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "volumes/volume.h"

namespace vkt::test {

// Only the sectors that were written hold data; the rest read as zero.
class SectorMapVolume final : public sim::Volume {
public:
    explicit SectorMapVolume(std::uint64_t sectors) : sectors_(sectors) {}
    std::uint64_t SectorCount() const override { return sectors_; }
    bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) override;
    // Writes `bytes` at byte `offset` of the unit (sectors are made as needed).
    void Put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
    void PutLe(std::uint64_t offset, std::uint64_t value, int width);

private:
    std::uint64_t sectors_;
    std::map<std::uint64_t, std::array<std::uint8_t, kSectorSize>> written_;
};

struct RawLayout {
    std::uint32_t partitionStart = 16;
    std::uint16_t reservedSectors = 2;
    std::uint8_t fats = 2;
    std::uint32_t sectorsPerFat = 1;
    std::uint8_t sectorsPerCluster = 4;
    std::uint64_t sectors = 4096;

    std::uint32_t DirectoryLba() const { return partitionStart + reservedSectors + fats * sectorsPerFat; }
};

// One directory entry; `name` is the 8 + 3 characters as stored ("RC000010VKT").
struct RawEntry {
    std::string name;
    std::uint32_t size = 0;
    std::uint32_t cluster = 0;
    std::uint8_t attributes = 0;
    std::uint16_t date = 0;  // creation date and time as stored
    std::uint16_t time = 0;

    std::array<std::uint8_t, 32> Bytes() const;
};

// The layout with `entries` from the directory's first sector on; nothing
// after them, so an all-zero entry ends the directory unless 1,600 are given.
std::shared_ptr<SectorMapVolume> RawDirectoryVolume(const RawLayout& layout, const std::vector<RawEntry>& entries);

}  // namespace vkt::test
