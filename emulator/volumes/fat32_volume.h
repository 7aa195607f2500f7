// The logger's FAT32 volume as the logger lays it out:
//
//   sector 0             partition table, one FAT32 (LBA) partition
//   partition start      boot sector, FSInfo (1), backup boot sector (6) and
//                        backup FSInfo (7) in 32 reserved sectors; two FATs
//   cluster 2 on         root directory, at least 100 sectors long: volume
//                        label, "LOGGER.CFG", "EVENTS.LOG", then one entry
//                        per recording file
//   after it             the contents of LOGGER.CFG (one cluster), then the
//                        recordings in consecutive clusters, in order
//
// Recording n (counted from 1) is named "RCnnnnnp.VKT": five digits of n and
// the piece character p, '0' for the first piece and '1'…'9', 'A'…'Z' for
// further pieces. A recording is one file, a size run (pieces of exactly
// 0xFFFF0000 bytes and a last piece of the rest) or a base file with
// continuation files. The pieces of a recording follow one another in
// consecutive clusters, so its contents are contiguous from its first sector.
//
// Only the metadata is kept: the reserved sectors, the directory and the
// settings file. FAT sectors are computed when read, and recording sectors
// are generated from RecordingWord, a function of the recording's number and
// the byte offset within the recording, so that recordings of many GiB cost
// neither memory nor disk and any read of them can be checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "volumes/volume.h"

namespace vkt::sim {

// A date and time as a directory entry stores them (seconds in steps of 2).
struct DosTimestamp {
    unsigned year = 2009, month = 9, day = 11;
    unsigned hour = 15, minute = 30, second = 10;
};

enum class Pieces {
    Single,        // one file; at most 0xFFFFFFFF bytes, and not exactly 0xFFFF0000
    SizeRun,       // pieces of 0xFFFF0000 bytes and a last piece of the rest (possibly 0)
    Continuation,  // a base file and continuation files of pieceSize bytes, the last of the rest
};

struct RecordingPlan {
    std::uint64_t size = 0;
    Pieces pieces = Pieces::Single;
    // Continuation: bytes of every piece but the last; a whole number of
    // clusters, below 0xFFFF0000 (which would make the pieces a size run).
    std::uint64_t pieceSize = 0;
    // Creation date and time of every piece; by default 11.09.2009, 15:30:10
    // plus one minute for each earlier recording.
    std::optional<DosTimestamp> created;

    static RecordingPlan Single(std::uint64_t size) { return {size, Pieces::Single, 0, {}}; }
    static RecordingPlan Run(std::uint64_t size) { return {size, Pieces::SizeRun, 0, {}}; }
    static RecordingPlan Continued(std::uint64_t size, std::uint64_t pieceSize) {
        return {size, Pieces::Continuation, pieceSize, {}};
    }
};

struct Fat32Options {
    std::uint32_t partitionStart = 2048;
    // 1 to 128, a power of two; 0 chooses by the size of the recordings.
    std::uint32_t sectorsPerCluster = 0;
    // Sectors of the whole unit, partition table included; 0 makes room for
    // the recordings and a quarter more (at least FAT32's 65,525 clusters).
    std::uint64_t totalSectors = 0;
    std::string label = "VKT LOGGER";  // at most 11 characters
};

// One recording as laid out on the volume.
struct RecordingInfo {
    std::uint32_t number = 0;  // key of its contents in RecordingWord; 1 for RC000010
    std::uint64_t size = 0;
    std::vector<std::string> pieceNames;  // "RC000010.VKT", …
    std::vector<std::uint64_t> pieceSizes;
    std::uint32_t firstCluster = 0;
    std::uint64_t firstSector = 0;  // sector of the unit where its contents begin
    DosTimestamp created;
};

class Fat32Volume final : public Volume {
public:
    static constexpr std::uint64_t kRunPieceSize = 0xFFFF0000;
    static constexpr std::uint32_t kReservedSectors = 32;
    static constexpr std::uint32_t kNumberOfFats = 2;
    static constexpr std::uint32_t kLeadingEntries = 3;

    // Lays out the volume; throws std::invalid_argument when the options or
    // recordings cannot be laid out (the message says why).
    explicit Fat32Volume(Fat32Options options = {}, const std::vector<RecordingPlan>& recordings = {});

    std::uint64_t SectorCount() const override { return totalSectors_; }
    bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) override;

    // Adds a recording behind the last one; throws std::invalid_argument when
    // it does not fit. Returns its position in Recordings().
    std::size_t AddRecording(const RecordingPlan& plan);
    // Removes every recording; the three leading entries stay. Later
    // recordings take numbers that were never used.
    void EraseRecordings();
    std::vector<RecordingInfo> Recordings() const;

    // Writes the whole unit into a file of SectorCount() × 512 bytes, seeking
    // over free space so that the file stays sparse. False with a reason in
    // *error; a partly written file is removed.
    bool WriteImage(const std::string& path, std::string* error) const;

    // Contents of recording `number`: the little-endian 64-bit word at byte
    // offset 8 × wordIndex.
    static std::uint64_t RecordingWord(std::uint32_t number, std::uint64_t wordIndex) {
        std::uint64_t x = (wordIndex + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{number} + 1) * 0xD6E8FEB86659FD93ull;
        return x ^ (x >> 29);
    }
    static std::uint8_t RecordingByte(std::uint32_t number, std::uint64_t offset) {
        return static_cast<std::uint8_t>(RecordingWord(number, offset >> 3) >> (8 * (offset & 7)));
    }
    // Fills out[0, length) with the recording's bytes from `offset` on.
    static void FillRecording(std::uint32_t number, std::uint64_t offset, std::uint8_t* out, std::size_t length);

    std::uint64_t PartitionStart() const { return partitionStart_; }
    std::uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
    std::uint32_t SectorsPerFat() const { return fatSectors_; }
    std::uint32_t ClusterCount() const { return clusterCount_; }
    // First sector of cluster 2 on the unit, where the directory begins.
    std::uint64_t DataStart() const { return partitionStart_ + kReservedSectors + kNumberOfFats * fatSectors_; }
    std::uint64_t ClusterSector(std::uint32_t cluster) const {
        return DataStart() + static_cast<std::uint64_t>(cluster - 2) * sectorsPerCluster_;
    }
    // The FAT entry of `cluster` as the volume stores it.
    std::uint32_t FatEntry(std::uint32_t cluster) const;

private:
    // Consecutive clusters holding one chain: the directory, the settings
    // file or one piece of a recording.
    struct Chain {
        std::uint32_t first;
        std::uint32_t count;
    };
    struct Recording {
        RecordingInfo info;
        std::uint32_t start;     // first cluster, also for an empty recording (which takes none)
        std::uint32_t clusters;  // of all pieces together
    };

    void ReadUnlocked(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) const;
    std::uint32_t ReadDataSectors(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) const;
    std::uint32_t FatEntryUnlocked(std::uint32_t cluster) const;
    void FillFatSector(std::uint32_t firstCluster, std::uint8_t* out) const;  // 128 entries
    std::uint32_t ClustersFor(std::uint64_t bytes) const;
    std::uint32_t NextFreeCluster() const;
    std::size_t AddUnlocked(const RecordingPlan& plan);
    void Rebuild();  // directory, chains and reserved sectors from the recordings

    std::uint32_t partitionStart_ = 0;
    std::uint32_t sectorsPerCluster_ = 0;
    std::uint64_t totalSectors_ = 0;
    std::uint32_t partitionSectors_ = 0;
    std::uint32_t fatSectors_ = 0;
    std::uint32_t clusterCount_ = 0;
    std::uint32_t directoryClusters_ = 0;
    std::uint32_t settingsCluster_ = 0;
    std::string label_;

    mutable std::mutex lock_;
    std::vector<Recording> recordings_;
    std::uint32_t nextNumber_ = 1;
    std::vector<Chain> chains_;  // sorted by first cluster
    std::vector<std::uint8_t> reserved_;
    std::vector<std::uint8_t> directory_;
    std::vector<std::uint8_t> settings_;
    std::uint8_t partitionTable_[kSectorSize] = {};
};

}  // namespace vkt::sim
