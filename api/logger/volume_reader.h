// The logger's FAT32 volume as the library reads it: four fields of the boot
// sector, the root directory taken to start at the first sector of the data
// region (cluster 2), and its entries turned into DirEntryRecords with
// recordings stored in pieces joined into one record each.
//
// The library never follows a FAT chain: it relies on the logger writing its
// directory and every recording into consecutive sectors. All sector numbers
// count 512-byte sectors of the logical unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/device_channel.h"

namespace vkt {

// Where the first partition's starting sector lies in sector 0 (4 bytes, LE).
inline constexpr std::uint32_t kPartitionStartOffset = 0x1C6;
// The root directory is fetched with one read of this many sectors.
inline constexpr std::uint16_t kDirectorySectors = 100;
inline constexpr std::uint32_t kDirEntrySize = 32;
inline constexpr std::size_t kDirectoryBytes = std::size_t{kDirectorySectors} * kSectorSize;  // 51,200
inline constexpr std::uint32_t kDirectoryEntries = kDirectoryBytes / kDirEntrySize;              // 1,600
// Every piece of a size run but the last is exactly this long.
inline constexpr std::uint32_t kRunPieceSize = 0xFFFF0000;
// The leading records of a directory that are not recordings.
inline constexpr std::size_t kLeadingRecords = 3;

// The first 90 bytes of the partition's boot sector, as stored.
struct BootParameters {
    std::uint8_t bytes[90] = {};

    std::uint8_t SectorsPerCluster() const { return bytes[13]; }
    std::uint16_t ReservedSectors() const { return static_cast<std::uint16_t>(bytes[14] | bytes[15] << 8); }
    std::uint8_t NumberOfFats() const { return bytes[16]; }
    std::uint32_t SectorsPerFat() const;  // the 32-bit field at offset 36
};

// One record of the directory list: a directory entry as stored, with the
// total size of the recording it starts (the sum of its pieces when it was
// stored in several), the data start it was read with and the volume's
// sectors per cluster.
class DirEntryRecord {
public:
    // Text buffer sizes that the formatting functions need.
    static constexpr std::size_t kDateTextSize = 11;  // "DD.MM.YYYY" and its zero byte
    static constexpr std::size_t kTimeTextSize = 9;   // "hh:mm:ss" and its zero byte
    static constexpr std::size_t kNameTextSize = 48;  // every byte of the record and a zero byte

    DirEntryRecord() = default;
    // `entry`: the 32 bytes of a directory entry.
    DirEntryRecord(const std::uint8_t* entry, std::uint64_t totalSize, std::uint32_t dataStart,
                   std::uint32_t sectorsPerCluster);

    const std::uint8_t* Entry() const { return entry_; }
    std::uint64_t GetTotalSize() const { return totalSize_; }
    void AddToTotalSize(std::uint64_t bytes) { totalSize_ += bytes; }
    std::uint32_t DataStart() const { return dataStart_; }
    std::uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }

    // The creation date and time as numbers: year (field + 1980), month,
    // day; hours, minutes, seconds (field x 2).
    void CreationDate(unsigned* year, unsigned* month, unsigned* day) const;
    void CreationTime(unsigned* hours, unsigned* minutes, unsigned* seconds) const;
    // Creation date "DD.MM.YYYY" (year field + 1980); `text` holds kDateTextSize bytes.
    void FormatDate(char* text) const;
    // Creation time "hh:mm:ss" (seconds field × 2); `text` holds kTimeTextSize bytes.
    void FormatTime(char* text) const;
    // High word << 16 | low word.
    std::uint32_t GetFirstCluster() const;
    // (first cluster − 2) × sectors per cluster + data start, wrapping in 32 bits.
    std::uint32_t GetFirstSector() const;
    // The record's bytes in field order (entry, total size, data start,
    // sectors per cluster; numbers little-endian) up to the first zero byte,
    // as a zero-terminated text; `text` holds kNameTextSize bytes. For an
    // ordinary entry: eight name and three extension characters, then the
    // attribute byte when it is not zero, and so on.
    void CopyRecordText(char* text) const;

    bool HasRecordingName() const;  // name begins "RC" and the extension is "VKT"
    char EighthNameCharacter() const { return static_cast<char>(entry_[7]); }

private:
    std::uint8_t entry_[kDirEntrySize] = {};
    std::uint64_t totalSize_ = 0;
    std::uint32_t dataStart_ = 0;
    std::uint32_t sectorsPerCluster_ = 0;
};

// The records of one directory read, in directory order. At() is the only
// indexed access and gives null for an index outside the list.
class DirEntryList {
public:
    std::size_t Size() const { return records_.size(); }
    const DirEntryRecord* At(std::size_t index) const;
    DirEntryRecord* At(std::size_t index);
    void Append(const DirEntryRecord& record) { records_.push_back(record); }
    // Removes the record at `index`; false when there is none.
    bool Remove(std::size_t index);

private:
    std::vector<DirEntryRecord> records_;
};

// ---- Pure parsers: functions of the sector bytes alone ----------------------
//
// The reads that feed them (ReadBootParameters, GetDirectoryLba,
// ReadDirectory, below) keep the order of sector reads that the logger sees
// and leave the interpretation of the bytes to these.

// The first partition's starting sector, from sector 0 of the unit.
std::uint32_t PartitionStart(std::span<const std::uint8_t, kSectorSize> firstSector);
// The boot parameters from the partition's boot sector.
BootParameters ParseBootParameters(std::span<const std::uint8_t, kSectorSize> bootSector);
// Partition start + reserved sectors + FATs x sectors per FAT (32-bit,
// wrapping): the first sector of cluster 2, where the root directory begins.
std::uint32_t DirectoryLba(std::uint32_t partitionStart, const BootParameters& boot);
// Turns the directory's sectors (kDirectoryBytes; a shorter input reads as
// padded with zero bytes, a longer one is cut) into records appended to
// *list, with recordings stored in pieces joined. `lba` and
// `sectorsPerCluster` are kept in every record to locate its data.
void ParseDirectory(std::span<const std::uint8_t> sectors, std::uint32_t lba, std::uint32_t sectorsPerCluster,
                    DirEntryList* list);

// ---- Reads over the channel -----------------------------------------------------
//
// Each reads sector 0 and the boot sector afresh; a failed read gives false
// and leaves the output alone.
bool ReadBootParameters(DeviceChannel& channel, std::uint8_t unit, BootParameters* parameters);
// Partition start + reserved sectors + FATs x sectors per FAT (32-bit,
// wrapping): the first sector of cluster 2, where the root directory begins.
// 0 for an all-zero volume.
bool GetDirectoryLba(DeviceChannel& channel, std::uint8_t unit, std::uint32_t* lba);
// Appends the records of the root directory at `lba` to *list.
bool ReadDirectory(DeviceChannel& channel, std::uint8_t unit, std::uint32_t lba, DirEntryList* list);

}  // namespace vkt
