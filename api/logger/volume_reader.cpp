#include "logger/volume_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

// Offsets within a directory entry.
constexpr std::size_t kExtension = 8;
constexpr std::size_t kCreateTime = 14;
constexpr std::size_t kCreateDate = 16;
constexpr std::size_t kClusterHigh = 20;
constexpr std::size_t kClusterLow = 26;
constexpr std::size_t kFileSize = 28;

bool BeginsRc(const std::uint8_t* entry) { return entry[0] == 'R' && entry[1] == 'C'; }

// One item of the work table of ReadDirectory.
struct WorkItem {
    std::uint8_t entry[kDirEntrySize];
    std::uint64_t total;
};

}  // namespace

std::uint32_t BootParameters::SectorsPerFat() const { return GetLe32(bytes + 36); }

DirEntryRecord::DirEntryRecord(const std::uint8_t* entry, std::uint64_t totalSize, std::uint32_t dataStart,
                               std::uint32_t sectorsPerCluster)
    : totalSize_(totalSize), dataStart_(dataStart), sectorsPerCluster_(sectorsPerCluster) {
    std::memcpy(entry_, entry, kDirEntrySize);
}

void DirEntryRecord::CreationDate(unsigned* year, unsigned* month, unsigned* day) const {
    const unsigned date = GetLe16(entry_ + kCreateDate);
    *year = (date >> 9) + 1980u;
    *month = (date >> 5) & 0x0Fu;
    *day = date & 0x1Fu;
}

void DirEntryRecord::CreationTime(unsigned* hours, unsigned* minutes, unsigned* seconds) const {
    const unsigned time = GetLe16(entry_ + kCreateTime);
    *hours = time >> 11;
    *minutes = (time >> 5) & 0x3Fu;
    *seconds = (time & 0x1Fu) * 2;
}

void DirEntryRecord::FormatDate(char* text) const {
    unsigned year, month, day;
    CreationDate(&year, &month, &day);
    std::snprintf(text, kDateTextSize, "%02u.%02u.%04u", day, month, year);
}

void DirEntryRecord::FormatTime(char* text) const {
    unsigned hours, minutes, seconds;
    CreationTime(&hours, &minutes, &seconds);
    std::snprintf(text, kTimeTextSize, "%02u:%02u:%02u", hours, minutes, seconds);
}

std::uint32_t DirEntryRecord::GetFirstCluster() const {
    return static_cast<std::uint32_t>(GetLe16(entry_ + kClusterHigh)) << 16 | GetLe16(entry_ + kClusterLow);
}

std::uint32_t DirEntryRecord::GetFirstSector() const {
    return (GetFirstCluster() - 2u) * sectorsPerCluster_ + dataStart_;
}

void DirEntryRecord::CopyRecordText(char* text) const {
    // The record as laid out in memory: entry, total size, data start,
    // sectors per cluster. The last field never exceeds one byte, so its
    // upper bytes end the text at the latest.
    std::uint8_t bytes[kNameTextSize] = {};
    std::memcpy(bytes, entry_, kDirEntrySize);
    PutLe(bytes + 32, totalSize_, 8);
    PutLe(bytes + 40, dataStart_, 4);
    PutLe(bytes + 44, sectorsPerCluster_, 4);
    std::size_t n = 0;
    while (n < kNameTextSize - 1 && bytes[n] != 0) {
        text[n] = static_cast<char>(bytes[n]);
        ++n;
    }
    text[n] = '\0';
}

bool DirEntryRecord::HasRecordingName() const {
    return BeginsRc(entry_) && std::memcmp(entry_ + kExtension, "VKT", 3) == 0;
}

const DirEntryRecord* DirEntryList::At(std::size_t index) const {
    return index < records_.size() ? &records_[index] : nullptr;
}

DirEntryRecord* DirEntryList::At(std::size_t index) {
    return index < records_.size() ? &records_[index] : nullptr;
}

bool DirEntryList::Remove(std::size_t index) {
    if (index >= records_.size()) return false;
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

std::uint32_t PartitionStart(std::span<const std::uint8_t, kSectorSize> firstSector) {
    return GetLe32(firstSector.data() + kPartitionStartOffset);
}

BootParameters ParseBootParameters(std::span<const std::uint8_t, kSectorSize> bootSector) {
    BootParameters parameters;
    std::memcpy(parameters.bytes, bootSector.data(), sizeof parameters.bytes);
    return parameters;
}

std::uint32_t DirectoryLba(std::uint32_t partitionStart, const BootParameters& boot) {
    return partitionStart + boot.ReservedSectors() + static_cast<std::uint32_t>(boot.NumberOfFats()) * boot.SectorsPerFat();
}

void ParseDirectory(std::span<const std::uint8_t> sectors, std::uint32_t lba, std::uint32_t sectorsPerCluster,
                    DirEntryList* list) {
    // Bytes missing behind a short input read as zero, as the unread rest of
    // a zeroed read buffer would.
    auto directory = std::make_unique<std::uint8_t[]>(kDirectoryBytes);  // zeroed
    if (!sectors.empty())
        std::memcpy(directory.get(), sectors.data(), std::min<std::size_t>(sectors.size(), kDirectoryBytes));

    // First pass: a run of "RC" entries of exactly kRunPieceSize bytes,
    // closed by an "RC" entry of any other size, becomes one item with the
    // run's total. Entries that do not begin "RC" are dropped while a run is
    // open, and a run still open at the end is dropped.
    auto work = std::make_unique<WorkItem[]>(kDirectoryEntries);  // zeroed
    std::size_t used = 0;
    std::uint32_t runCount = 0;
    std::uint64_t runSum = 0;
    for (std::size_t i = 0; i < kDirectoryEntries; ++i) {
        const std::uint8_t* entry = directory.get() + i * kDirEntrySize;
        const std::uint32_t size = GetLe32(entry + kFileSize);
        bool runComplete = false;
        std::uint64_t runTotal = 0;
        if (BeginsRc(entry)) {
            if (size == kRunPieceSize) {
                ++runCount;
                runSum += size;
            } else if (runCount >= 1) {
                ++runCount;
                runComplete = true;
                runTotal = runSum + size;
            }
        }
        if (runCount == 0) {
            std::memcpy(work[used].entry, entry, kDirEntrySize);
            work[used].total = size;
            ++used;
        }
        if (runComplete) {
            // runCount counts entries up to i only, so the position is >= 0;
            // it is the run's first entry when the run's entries are adjacent.
            const std::size_t first = i + 1 - runCount;
            std::memcpy(work[used].entry, directory.get() + first * kDirEntrySize, kDirEntrySize);
            work[used].total = runTotal;
            ++used;
            runCount = 0;
            runSum = 0;
        }
        if (entry[0] == 0) break;
    }

    // Second pass: records up to and including the first item that begins
    // with a zero byte; the unfilled rest of the table is all zero.
    DirEntryList records;
    for (std::size_t i = 0; i < kDirectoryEntries; ++i) {
        records.Append(DirEntryRecord(work[i].entry, work[i].total, lba, sectorsPerCluster));
        if (work[i].entry[0] == 0) break;
    }

    // Third pass: a record whose eighth name character is '0' takes in the
    // sizes of the "RC….VKT" records that directly follow it with another
    // eighth character. Every join starts the scan again from record 2.
    std::size_t j = 2;
    while (j + 1 < records.Size()) {
        const std::size_t n = j + 1;
        DirEntryRecord* base = records.At(j);
        const DirEntryRecord* next = records.At(n);
        if (next->HasRecordingName() && next->EighthNameCharacter() != '0' && base->EighthNameCharacter() == '0') {
            base->AddToTotalSize(next->GetTotalSize());
            records.Remove(n);
            j = 2;
        } else {
            j = n;
        }
    }

    for (std::size_t i = 0; i < records.Size(); ++i) list->Append(*records.At(i));
}

// ---- Reads over the channel: the wire order of each is pinned by tests ----

bool ReadBootParameters(DeviceChannel& channel, std::uint8_t unit, BootParameters* parameters) {
    std::uint8_t sector[kSectorSize] = {};
    if (!channel.ReadFirstSector(unit, sector)) return false;
    const std::uint32_t partitionStart = PartitionStart(sector);
    if (!channel.ReadSectors(unit, partitionStart, 1, sector)) return false;
    *parameters = ParseBootParameters(sector);
    return true;
}

bool GetDirectoryLba(DeviceChannel& channel, std::uint8_t unit, std::uint32_t* lba) {
    std::uint8_t sector[kSectorSize] = {};
    if (!channel.ReadFirstSector(unit, sector)) return false;
    BootParameters boot;
    if (!ReadBootParameters(channel, unit, &boot)) return false;
    *lba = DirectoryLba(PartitionStart(sector), boot);
    return true;
}

bool ReadDirectory(DeviceChannel& channel, std::uint8_t unit, std::uint32_t lba, DirEntryList* list) {
    auto directory = std::make_unique<std::uint8_t[]>(kDirectoryBytes);  // zeroed
    if (!channel.ReadSectors(unit, lba, kDirectorySectors, directory.get())) return false;
    BootParameters boot;
    if (!ReadBootParameters(channel, unit, &boot)) return false;
    ParseDirectory(std::span<const std::uint8_t>(directory.get(), kDirectoryBytes), lba, boot.SectorsPerCluster(),
                   list);
    return true;
}

}  // namespace vkt
