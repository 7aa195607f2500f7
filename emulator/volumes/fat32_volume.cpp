/*
 * Presents a FAT32 disk that is computed on demand instead of stored: the directory and reserved
 * sectors are kept as bytes, while FAT sectors and recording contents are worked out at each read.
 * The constructor fixes the geometry, then the list of recordings is the source from which Rebuild
 * derives the cluster chains, the directory and the boot sectors. Read and WriteImage both go
 * through ReadUnlocked, which picks the source of each sector by its region. Chains and recordings
 * stay in ascending cluster order, because lookups are binary searches. One lock guards this
 * state; the Unlocked methods and Rebuild expect it to be held, except during construction.
 */
#include "volumes/fat32_volume.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "byte_order.h"

namespace vkt::sim {

namespace {

constexpr std::uint32_t kFatEndOfChain = 0x0FFFFFFF;
constexpr std::uint32_t kMinClusters = 65525;  // fewer make a FAT16 volume
// Clusters are numbered from 2, so this count makes 0x0FFFFFF6 the last number, one below the mark
// for a bad cluster, 0x0FFFFFF7.
constexpr std::uint32_t kMaxClusters = 0x0FFFFFF5;
constexpr std::uint32_t kDirectorySectors = 100;  // what the library reads of the directory
constexpr std::uint32_t kEntrySize = 32;
constexpr std::uint32_t kBackupBootSector = 6;
constexpr std::uint32_t kFsInfoSector = 1;
constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kAttrArchive = 0x20;

// Gets exactly one cluster on the volume, so the text must fit the smallest one, a single sector.
constexpr char kSettingsText[] =
    "[Logger]\r\n"
    "Channels=8\r\n"
    "SampleRate=1000\r\n"
    "Trigger=Manual\r\n";

// Zero gives zero, which is why an empty file takes no cluster.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Seven bits of years since 1980, four of month, five of day: 2009-09-11 becomes 29 << 9 | 9 << 5
// | 11 = 0x3B2B.
std::uint16_t DosDate(const DosTimestamp& t) {
    return static_cast<std::uint16_t>((t.year - 1980) << 9 | t.month << 5 | t.day);
}

// Seconds are stored halved to fit five bits, so an odd second is rounded down; 15:30:00 becomes
// 0x7BC0.
std::uint16_t DosTime(const DosTimestamp& t) {
    return static_cast<std::uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
}

// The year range is what seven bits can hold: 1980 + 127 = 2107. The day is checked against 31
// whatever the month.
bool ValidTimestamp(const DosTimestamp& t) {
    return t.year >= 1980 && t.year <= 2107 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// A short directory entry; `name11` is the space-padded name and extension.
void PutEntry(std::uint8_t* e, const char* name11, std::uint8_t attributes, const DosTimestamp& t,
              std::uint32_t cluster, std::uint32_t size) {
    // Bytes 12 and 13 are not written, so the entry must be zeroed beforehand; Rebuild clears the
    // whole directory first. The name needs no terminator.
    std::memcpy(e, name11, 11);
    e[11] = attributes;
    PutLe16(e + 14, DosTime(t));
    PutLe16(e + 16, DosDate(t));
    PutLe16(e + 18, DosDate(t));  // last access
    // FAT32 splits the cluster number: the high half goes here, the low half at offset 26.
    PutLe16(e + 20, cluster >> 16);
    PutLe16(e + 22, DosTime(t));  // last write
    PutLe16(e + 24, DosDate(t));
    PutLe16(e + 26, cluster & 0xFFFF);
    PutLe32(e + 28, size);
}

// Cylinder-head-sector form of a sector in a partition table entry, for 255
// heads and 63 sectors per track; beyond what it can express, its maximum.
void PutChs(std::uint8_t* p, std::uint64_t lba) {
    // Sectors count from 1, cylinders and heads from 0: sector 2048 of the disk is cylinder 0,
    // head 32, sector 33.
    std::uint64_t cylinder = lba / (255 * 63);
    std::uint32_t head = static_cast<std::uint32_t>(lba / 63 % 255);
    std::uint32_t sector = static_cast<std::uint32_t>(lba % 63 + 1);
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    p[0] = static_cast<std::uint8_t>(head);
    // The cylinder has ten bits; its top two share this byte with the six-bit sector. Cylinder 300
    // puts 0x40 here and 44 in the next byte.
    p[1] = static_cast<std::uint8_t>(sector | (cylinder >> 8) << 6);
    p[2] = static_cast<std::uint8_t>(cylinder);
}

char PieceCharacter(std::size_t piece) {
    return piece < 10 ? static_cast<char>('0' + piece) : static_cast<char>('A' + (piece - 10));
}
constexpr std::size_t kMaxPieces = 36;  // '0'…'9', 'A'…'Z'

// The sizes of the files a recording is stored in.
std::vector<std::uint64_t> PieceSizes(const RecordingPlan& plan, std::uint32_t clusterBytes) {
    std::vector<std::uint64_t> pieces;
    switch (plan.pieces) {
    case Pieces::Single:
        if (plan.size > 0xFFFFFFFFu)
            throw std::invalid_argument("a recording in one file holds at most 4294967295 bytes");
        // A file of this size tells a reader that another piece follows, so a single file must not
        // have it.
        if (plan.size == Fat32Volume::kRunPieceSize)
            throw std::invalid_argument("a recording of exactly 0xFFFF0000 bytes is a size run");
        pieces.push_back(plan.size);
        break;
    case Pieces::SizeRun:
        if (plan.size < Fat32Volume::kRunPieceSize)
            throw std::invalid_argument("a size run holds at least 0xFFFF0000 bytes");
        // Full pieces, then the remainder, which is written even when it is 0: the run ends at the
        // first piece that is not full size. 5 GiB gives one full piece and one of 1073807360
        // bytes; exactly two full pieces are followed by an empty third.
        pieces.assign(plan.size / Fat32Volume::kRunPieceSize, Fat32Volume::kRunPieceSize);
        pieces.push_back(plan.size % Fat32Volume::kRunPieceSize);
        break;
    case Pieces::Continuation: {
        // Whole clusters let the pieces lie back to back, so a recording is one unbroken stretch
        // of clusters. The full size of a run is refused because it would read as a size run.
        if (plan.pieceSize == 0 || plan.pieceSize % clusterBytes != 0 || plan.pieceSize > 0xFFFFFFFFu ||
            plan.pieceSize == Fat32Volume::kRunPieceSize)
            throw std::invalid_argument("continuation pieces must be a whole number of clusters (" +
                                        std::to_string(clusterBytes) + " bytes), below 4 GiB and not 0xFFFF0000");
        std::uint64_t left = plan.size;
        // Runs at least once, so an empty recording still gets one empty file. 10 MiB in pieces of
        // 4 MiB gives 4, 4 and 2; unlike a size run, an exact multiple gets no empty piece at the
        // end.
        do {
            std::uint64_t piece = std::min(left, plan.pieceSize);
            pieces.push_back(piece);
            left -= piece;
        } while (left > 0);
        break;
    }
    }
    // The piece is told apart by one character of the file name, and PieceCharacter relies on this
    // limit.
    if (pieces.size() > kMaxPieces) throw std::invalid_argument("a recording is stored in at most 36 files");
    return pieces;
}

// Chosen by the recorded bytes, not the volume's size. A volume sized automatically has at least
// 65536 clusters, so one-sector clusters keep a small one near 32 MiB where eight-sector ones
// would need 256 MiB.
std::uint32_t ChooseSectorsPerCluster(std::uint64_t bytes) {
    constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
    if (bytes <= 64 * MiB) return 1;
    if (bytes <= 8 * GiB) return 8;
    if (bytes <= 16 * GiB) return 16;
    if (bytes <= 32 * GiB) return 32;
    return 64;
}

}  // namespace

Fat32Volume::Fat32Volume(Fat32Options options, const std::vector<RecordingPlan>& recordings)
    : partitionStart_(options.partitionStart), label_(options.label) {
    if (label_.size() > 11) throw std::invalid_argument("the volume label has at most 11 characters");
    // Padded to the fixed 11 bytes that Rebuild copies into both the label entry and the boot
    // sector.
    label_.resize(11, ' ');
    if (partitionStart_ < 1) throw std::invalid_argument("the partition cannot start in sector 0");

    std::uint64_t recordedBytes = 0;
    for (const auto& plan : recordings) recordedBytes += plan.size;
    sectorsPerCluster_ = options.sectorsPerCluster != 0 ? options.sectorsPerCluster
                                                        : ChooseSectorsPerCluster(recordedBytes);
    // Zero would pass the bit test, but it has already been replaced by a chosen size above.
    if (sectorsPerCluster_ > 128 || (sectorsPerCluster_ & (sectorsPerCluster_ - 1)) != 0)
        throw std::invalid_argument("sectors per cluster must be a power of two from 1 to 128");
    const std::uint32_t clusterBytes = sectorsPerCluster_ * kSectorSize;

    std::uint64_t recordingClusters = 0;
    std::uint64_t entries = kLeadingEntries + 1;  // and an entry that ends the directory
    for (const auto& plan : recordings) {
        // PieceSizes also checks the plan, so a bad one throws before any of the volume is laid
        // out.
        entries += PieceSizes(plan, clusterBytes).size();
        // Rounded up once per recording, not per piece, since only the last piece can end inside a
        // cluster.
        recordingClusters += ClustersFor(plan.size);
    }
    // The directory keeps this size for the life of the volume, so it also limits later additions.
    // With eight sectors per cluster, 100 sectors round up to 13 clusters, room for 1664 entries.
    directoryClusters_ = static_cast<std::uint32_t>(
        std::max(CeilDiv(kDirectorySectors, sectorsPerCluster_), CeilDiv(entries * kEntrySize, clusterBytes)));
    // The directory starts at cluster 2, the settings follow it and the recordings follow them:
    // with 13 directory clusters the settings are in 15 and recordings start at 16.
    settingsCluster_ = 2 + directoryClusters_;
    const std::uint64_t needed = directoryClusters_ + 1 + recordingClusters;

    // Each entry takes 4 bytes, and entries 0 and 1 stand for no cluster, hence the 2: 65536
    // clusters need 513 sectors.
    auto fatSectorsFor = [](std::uint64_t clusters) { return CeilDiv((clusters + 2) * 4, kSectorSize); };
    std::uint64_t partitionSectors = 0, clusters = 0, fatSectors = 0;
    if (options.totalSectors == 0) {
        // Leaves about a quarter of the needed clusters free for later recordings, and at least
        // 65536 clusters in all.
        clusters = std::max<std::uint64_t>(needed + needed / 4 + 16, kMinClusters + 11);
        fatSectors = fatSectorsFor(clusters);
        partitionSectors = kReservedSectors + kNumberOfFats * fatSectors + clusters * sectorsPerCluster_;
        totalSectors_ = partitionStart_ + partitionSectors;
    } else {
        totalSectors_ = options.totalSectors;
        if (totalSectors_ <= partitionStart_ + kReservedSectors)
            throw std::invalid_argument("the volume is too small for its partition");
        partitionSectors = totalSectors_ - partitionStart_;
        // The FAT must cover the clusters that remain beside it.
        for (fatSectors = 1;;) {
            std::uint64_t rest = partitionSectors - kReservedSectors;
            clusters = rest > kNumberOfFats * fatSectors ? (rest - kNumberOfFats * fatSectors) / sectorsPerCluster_ : 0;
            std::uint64_t want = fatSectorsFor(clusters);
            // A larger FAT leaves fewer clusters and so never wants more sectors, which ends the
            // loop by the second pass. With 1000000 sectors to share, two FATs and one sector per
            // cluster, the first pass wants 7813; the second has 984374 clusters, wants 7691 and
            // stops with 7813.
            if (want <= fatSectors) break;
            fatSectors = want;
        }
    }
    // The partition table and boot sector store these in 32-bit fields, and the casts below rely
    // on this check.
    if (totalSectors_ > 0xFFFFFFFFu || partitionSectors > 0xFFFFFFFFu)
        throw std::invalid_argument("the volume exceeds 32-bit sector numbers");
    if (clusters < kMinClusters)
        throw std::invalid_argument("a FAT32 volume needs at least 65525 clusters; this one has " +
                                    std::to_string(clusters));
    if (clusters > kMaxClusters) throw std::invalid_argument("too many clusters for FAT32");
    if (needed > clusters) throw std::invalid_argument("the recordings do not fit on the volume");
    partitionSectors_ = static_cast<std::uint32_t>(partitionSectors);
    clusterCount_ = static_cast<std::uint32_t>(clusters);
    fatSectors_ = static_cast<std::uint32_t>(fatSectors);

    // The first of four 16-byte entries; they end at byte 510, where the signature begins.
    std::uint8_t* entry = partitionTable_ + 0x1BE;
    entry[0] = 0x00;  // not bootable
    PutChs(entry + 1, partitionStart_);
    entry[4] = 0x0C;  // FAT32 with LBA addressing
    // The last sector is inclusive, hence the 1 taken off.
    PutChs(entry + 5, static_cast<std::uint64_t>(partitionStart_) + partitionSectors_ - 1);
    PutLe32(entry + 8, partitionStart_);
    PutLe32(entry + 12, partitionSectors_);
    partitionTable_[510] = 0x55;
    partitionTable_[511] = 0xAA;

    // Padded to a full cluster, because ReadDataSectors copies any sector of it straight from
    // here.
    settings_.assign(clusterBytes, 0);
    std::memcpy(settings_.data(), kSettingsText, sizeof kSettingsText - 1);

    // Must come before the first AddUnlocked, which asks NextFreeCluster, and that needs the
    // chains of the directory and settings in place.
    Rebuild();
    for (const auto& plan : recordings) AddUnlocked(plan);
}

// Rounds up: with clusters of 4096 bytes, 4096 bytes take one and 4097 take two.
std::uint32_t Fat32Volume::ClustersFor(std::uint64_t bytes) const {
    return static_cast<std::uint32_t>(CeilDiv(bytes, static_cast<std::uint64_t>(sectorsPerCluster_) * kSectorSize));
}

// Valid because chains are kept in ascending order without gaps, so the end of the last one is
// where free space begins. Must not be called before the first Rebuild.
std::uint32_t Fat32Volume::NextFreeCluster() const {
    const Chain& last = chains_.back();  // the settings file's chain at least
    return last.first + last.count;
}

// Returns the index of the new recording in the list that Recordings() gives.
std::size_t Fat32Volume::AddRecording(const RecordingPlan& plan) {
    std::lock_guard<std::mutex> guard(lock_);
    return AddUnlocked(plan);
}

// Every refusal of a plan happens before a member is changed, so after std::invalid_argument the
// volume is as it was.
std::size_t Fat32Volume::AddUnlocked(const RecordingPlan& plan) {
    const std::uint32_t clusterBytes = sectorsPerCluster_ * kSectorSize;
    std::vector<std::uint64_t> pieces = PieceSizes(plan, clusterBytes);
    // The name has room for five digits: "RC", the number and the piece character fill the eight
    // characters of a short name.
    if (nextNumber_ > 99999) throw std::invalid_argument("recording numbers end at 99999");
    DosTimestamp created;
    if (plan.created) {
        created = *plan.created;
    } else {
        // Without a given time, recordings are a minute apart from 15:30 on: the first gets 15:30,
        // the 31st 16:00. The hour wraps at midnight and the date does not advance.
        unsigned minutes = 30 + static_cast<unsigned>(recordings_.size());
        created.minute = minutes % 60;
        created.hour = (15 + minutes / 60) % 24;
    }
    if (!ValidTimestamp(created)) throw std::invalid_argument("creation date or time out of range");

    std::size_t entries = kLeadingEntries + 1;
    for (const auto& r : recordings_) entries += r.info.pieceSizes.size();
    if ((entries + pieces.size()) * kEntrySize > static_cast<std::uint64_t>(directoryClusters_) * clusterBytes)
        throw std::invalid_argument("the directory is full");
    const std::uint32_t first = NextFreeCluster();
    const std::uint32_t clusters = ClustersFor(plan.size);
    // Cluster numbers run from 2 to clusterCount_ + 1, so a recording may end exactly at
    // clusterCount_ + 2. Summed in 64 bits so that a large recording cannot wrap around.
    if (static_cast<std::uint64_t>(first) + clusters > static_cast<std::uint64_t>(clusterCount_) + 2)
        throw std::invalid_argument("the recording does not fit on the volume");

    Recording r;
    // Erasing does not reset the counter, so a later recording gets a new number and, with it, its
    // own name and contents.
    r.info.number = nextNumber_++;
    r.info.size = plan.size;
    r.info.pieceSizes = pieces;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        char name[16];
        // The first piece of recording 1 is RC000010.VKT, the eleventh RC00001A.VKT.
        std::snprintf(name, sizeof name, "RC%05u%c.VKT", static_cast<unsigned>(r.info.number), PieceCharacter(i));
        r.info.pieceNames.push_back(name);
    }
    // An empty file has first cluster 0 in FAT.
    r.info.firstCluster = clusters > 0 ? first : 0;
    r.info.firstSector = clusters > 0 ? ClusterSector(first) : 0;
    r.info.created = created;
    // Kept even for an empty recording, unlike info.firstCluster, so that recordings_ stays sorted
    // by start for the search in ReadDataSectors.
    r.start = first;
    r.clusters = clusters;
    recordings_.push_back(std::move(r));
    // Also brings the chains up to date, from which the next addition finds its first free
    // cluster.
    Rebuild();
    return recordings_.size() - 1;
}

// The clusters become free and read as zeros from then on; the directory and settings stay.
void Fat32Volume::EraseRecordings() {
    std::lock_guard<std::mutex> guard(lock_);
    recordings_.clear();
    Rebuild();
}

std::vector<RecordingInfo> Fat32Volume::Recordings() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<RecordingInfo> infos;
    for (const auto& r : recordings_) infos.push_back(r.info);
    return infos;
}

// Derives everything anew from recordings_, so adding and erasing need no updates in place. Needs
// the geometry, label and settings cluster to be set.
void Fat32Volume::Rebuild() {
    const std::uint32_t clusterBytes = sectorsPerCluster_ * kSectorSize;
    const DosTimestamp made{};  // the volume's own entries carry the date of the firmware

    // Chains must be pushed in ascending cluster order, which FatEntryUnlocked, FillFatSector and
    // NextFreeCluster depend on.
    chains_.clear();
    chains_.push_back({2, directoryClusters_});
    chains_.push_back({settingsCluster_, 1});
    directory_.assign(static_cast<std::size_t>(directoryClusters_) * clusterBytes, 0);
    std::uint8_t* e = directory_.data();
    PutEntry(e, label_.c_str(), kAttrVolumeLabel, made, 0, 0);
    PutEntry(e + kEntrySize, "LOGGER  CFG", kAttrArchive, made, settingsCluster_,
             static_cast<std::uint32_t>(sizeof kSettingsText - 1));
    PutEntry(e + 2 * kEntrySize, "EVENTS  LOG", kAttrArchive, made, 0, 0);
    // kLeadingEntries must match the entries written above: too large leaves a zero entry, which
    // ends the directory early, and too small overwrites one.
    e += kLeadingEntries * kEntrySize;
    for (const auto& r : recordings_) {
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < r.info.pieceSizes.size(); ++i) {
            const std::uint64_t size = r.info.pieceSizes[i];
            // A piece starts as many clusters into the recording as the pieces before it fill:
            // after a 4 MiB piece with 4 KiB clusters, 1024 further on.
            const std::uint32_t pieceClusters = ClustersFor(size);
            // Every piece but the last is a whole number of clusters.
            const std::uint32_t first = pieceClusters > 0 ? r.info.firstCluster + ClustersFor(offset) : 0;
            // Each piece gets its own chain and end mark although the clusters are adjacent. An
            // empty piece gets none, since FillFatSector expects at least one cluster in a chain.
            if (pieceClusters > 0) chains_.push_back({first, pieceClusters});
            char name11[12];
            // The first eight characters fill the base name exactly, so no padding is needed.
            std::memcpy(name11, r.info.pieceNames[i].c_str(), 8);
            std::memcpy(name11 + 8, "VKT", 3);
            PutEntry(e, name11, kAttrArchive, r.info.created, first, static_cast<std::uint32_t>(size));
            e += kEntrySize;
            offset += size;
        }
    }

    std::uint32_t used = 0;
    for (const auto& chain : chains_) used += chain.count;
    const std::uint32_t nextFree = NextFreeCluster();

    // Fields not set below must be zero; for FAT32 that includes the 16-bit root entry count,
    // sector count and FAT size.
    reserved_.assign(static_cast<std::size_t>(kReservedSectors) * kSectorSize, 0);
    std::uint8_t* boot = reserved_.data();
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "MSWIN4.1", 8);
    PutLe16(boot + 11, kSectorSize);
    boot[13] = static_cast<std::uint8_t>(sectorsPerCluster_);
    PutLe16(boot + 14, kReservedSectors);
    boot[16] = kNumberOfFats;
    boot[21] = 0xF8;  // fixed disk
    // The same geometry that PutChs assumes.
    PutLe16(boot + 24, 63);   // sectors per track
    PutLe16(boot + 26, 255);  // heads
    // The number of sectors in front of the partition.
    PutLe32(boot + 28, partitionStart_);
    PutLe32(boot + 32, partitionSectors_);
    PutLe32(boot + 36, fatSectors_);
    PutLe32(boot + 44, 2);  // root directory cluster
    PutLe16(boot + 48, kFsInfoSector);
    PutLe16(boot + 50, kBackupBootSector);
    boot[64] = 0x80;  // drive number
    boot[66] = 0x29;  // extended boot signature: id, label and type follow
    PutLe32(boot + 67, 0x20090911);
    std::memcpy(boot + 71, label_.c_str(), 11);
    std::memcpy(boot + 82, "FAT32   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;

    std::uint8_t* info = boot + kFsInfoSector * kSectorSize;
    PutLe32(info, 0x41615252);
    PutLe32(info + 484, 0x61417272);
    PutLe32(info + 488, clusterCount_ - used);
    // On a full volume the next cluster would lie past the end, so the hint becomes 0xFFFFFFFF,
    // meaning unknown.
    PutLe32(info + 492, nextFree < clusterCount_ + 2 ? nextFree : 0xFFFFFFFF);
    PutLe32(info + 508, 0xAA550000);

    // Copies the boot sector and the FSInfo sector behind it together, so it has to come after
    // both are complete.
    std::memcpy(boot + kBackupBootSector * kSectorSize, boot, 2 * kSectorSize);
}

// The lock is not recursive, so code that already holds it calls FatEntryUnlocked instead.
std::uint32_t Fat32Volume::FatEntry(std::uint32_t cluster) const {
    std::lock_guard<std::mutex> guard(lock_);
    return FatEntryUnlocked(cluster);
}

std::uint32_t Fat32Volume::FatEntryUnlocked(std::uint32_t cluster) const {
    if (cluster == 0) return 0x0FFFFFF8;  // media byte
    if (cluster == 1) return kFatEndOfChain;
    // Finds the first chain that starts after the cluster; the one before it is the only chain
    // that can contain it. For a chain of three from 16, clusters 16 and 17 give 17 and 18, 18
    // gives the end mark and 19 gives 0, free.
    auto next = std::upper_bound(chains_.begin(), chains_.end(), cluster,
                                 [](std::uint32_t c, const Chain& chain) { return c < chain.first; });
    if (next == chains_.begin()) return 0;
    const Chain& chain = *(next - 1);
    if (cluster - chain.first >= chain.count) return 0;
    return cluster + 1 == chain.first + chain.count ? kFatEndOfChain : cluster + 1;
}

// Gives the same entries as FatEntryUnlocked for 128 clusters, with one search instead of one per
// cluster. `first` is the cluster of the sector's first entry.
void Fat32Volume::FillFatSector(std::uint32_t first, std::uint8_t* out) const {
    std::memset(out, 0, kSectorSize);
    const std::uint32_t end = first + 128;
    // Entries 0 and 1 belong to no chain; this runs only for the first sector of the FAT.
    for (std::uint32_t c = first; c < std::min(end, 2u); ++c) PutLe32(out + 4 * (c - first), FatEntryUnlocked(c));
    // The chains that reach into [first, end), walked in order.
    auto chain = std::upper_bound(chains_.begin(), chains_.end(), first,
                                  [](std::uint32_t c, const Chain& k) { return c < k.first; });
    // The chain before may reach into this sector. If it ends earlier, the inner loop below writes
    // nothing.
    if (chain != chains_.begin()) --chain;
    for (; chain != chains_.end() && chain->first < end; ++chain) {
        const std::uint32_t last = chain->first + chain->count - 1;
        // A chain of clusters 100 to 299 fills all of the sector that starts at 128; in the one
        // that starts at 256 it writes up to 299, which gets the end mark.
        for (std::uint32_t c = std::max(chain->first, first); c <= last && c < end; ++c)
            PutLe32(out + 4 * (c - first), c == last ? kFatEndOfChain : c + 1);
    }
}

// Works out the contents from the recording number and offset alone, so any range can be read in
// any order. Single bytes lead up to an 8-byte boundary, whole words follow, then the remaining
// bytes: 20 bytes from offset 5 are 3 bytes, 2 words and 1 byte.
void Fat32Volume::FillRecording(std::uint32_t number, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    while (length > 0 && (offset & 7) != 0) {
        *out++ = RecordingByte(number, offset++);
        --length;
    }
    for (std::uint64_t word = offset >> 3; length >= 8; ++word, out += 8, length -= 8, offset += 8) {
        std::uint64_t v = RecordingWord(number, word);
        // Words are laid out lowest byte first on any host, so that they join up with the single
        // bytes around them.
        if constexpr (std::endian::native != std::endian::little) {
            std::uint64_t swapped = 0;
            for (int k = 0; k < 8; ++k) swapped |= ((v >> (8 * k)) & 0xFF) << (56 - 8 * k);
            v = swapped;
        }
        std::memcpy(out, &v, 8);
    }
    while (length > 0) {
        *out++ = RecordingByte(number, offset++);
        --length;
    }
}

bool Fat32Volume::Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
    // Comparing with what is left after lba avoids a sum that could overflow. On false, `out` is
    // untouched.
    if (lba > totalSectors_ || count > totalSectors_ - lba) return false;
    std::lock_guard<std::mutex> guard(lock_);
    ReadUnlocked(lba, count, out);
    return true;
}

// Each pass fills as many sectors as one region can supply, so a read may cross regions. The
// caller has checked the range. The tests go in ascending order, each relying on the ones before
// it.
void Fat32Volume::ReadUnlocked(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) const {
    const std::uint64_t fatStart = partitionStart_ + kReservedSectors;
    const std::uint64_t dataEnd = DataStart() + static_cast<std::uint64_t>(clusterCount_) * sectorsPerCluster_;
    while (count > 0) {
        std::uint32_t n = 1;
        if (lba == 0) {
            std::memcpy(out, partitionTable_, kSectorSize);
        } else if (lba < partitionStart_) {
            n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, partitionStart_ - lba));
            std::memset(out, 0, static_cast<std::size_t>(n) * kSectorSize);
        } else if (lba < fatStart) {
            n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, fatStart - lba));
            std::memcpy(out, reserved_.data() + (lba - partitionStart_) * kSectorSize,
                        static_cast<std::size_t>(n) * kSectorSize);
        } else if (lba < DataStart()) {
            // The remainder makes all FAT copies read the same. With 513 sectors per FAT, sector
            // 514 of the area is sector 1 of the second copy and starts at cluster 128.
            FillFatSector(static_cast<std::uint32_t>((lba - fatStart) % fatSectors_) * 128, out);
        } else if (lba < dataEnd) {
            n = ReadDataSectors(lba, count, out);
        } else {
            // Sectors behind the last cluster, and behind the partition.
            n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, totalSectors_ - lba));
            std::memset(out, 0, static_cast<std::size_t>(n) * kSectorSize);
        }
        lba += n;
        count -= n;
        out += static_cast<std::size_t>(n) * kSectorSize;
    }
}

// Sectors of the data region from `sector` on, up to the end of the chain or
// free stretch it lies in; returns how many were filled (at least 1).
std::uint32_t Fat32Volume::ReadDataSectors(std::uint64_t sector, std::uint32_t count, std::uint8_t* out) const {
    // The data region begins with cluster 2: at eight sectors per cluster, its sector 20 lies in
    // cluster 4.
    const std::uint32_t cluster = static_cast<std::uint32_t>(2 + (sector - DataStart()) / sectorsPerCluster_);
    const std::uint64_t dataEnd = DataStart() + static_cast<std::uint64_t>(clusterCount_) * sectorsPerCluster_;
    auto take = [&](std::uint64_t end) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, end - sector));
    };
    auto copyStored = [&](const std::vector<std::uint8_t>& bytes, std::uint32_t firstCluster) {
        const std::uint64_t start = ClusterSector(firstCluster);
        const std::uint32_t n = take(start + bytes.size() / kSectorSize);
        std::memcpy(out, bytes.data() + (sector - start) * kSectorSize, static_cast<std::size_t>(n) * kSectorSize);
        return n;
    };
    if (cluster < settingsCluster_) return copyStored(directory_, 2);
    if (cluster == settingsCluster_) return copyStored(settings_, settingsCluster_);

    // Where an empty recording shares its start with the next one, this lands on the later of the
    // two, which is the one that can hold the cluster.
    auto next = std::upper_bound(recordings_.begin(), recordings_.end(), cluster,
                                 [](std::uint32_t c, const Recording& r) { return c < r.start; });
    if (next != recordings_.begin()) {
        const Recording& r = *(next - 1);
        if (cluster - r.start < r.clusters) {
            const std::uint32_t n = take(ClusterSector(r.start + r.clusters));
            // Counted from the start of the recording, not of the piece; one read can cross pieces
            // because they lie back to back.
            const std::uint64_t offset = (sector - r.info.firstSector) * kSectorSize;
            const std::size_t bytes = static_cast<std::size_t>(n) * kSectorSize;
            // Whole sectors can lie past the end of the data. For 5000 bytes in 4 KiB clusters,
            // sector 9 holds 392 bytes and sector 10 none.
            const std::size_t data =
                offset < r.info.size ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes, r.info.size - offset)) : 0;
            FillRecording(r.info.number, offset, out, data);
            std::memset(out + data, 0, bytes - data);  // the rest of the last cluster
            return n;
        }
    }
    // Free clusters up to the next recording.
    std::uint64_t end = dataEnd;
    // Empty recordings have a start but occupy nothing, so they do not end the free stretch.
    for (auto it = next; it != recordings_.end(); ++it)
        if (it->clusters > 0) {
            end = ClusterSector(it->start);
            break;
        }
    const std::uint32_t n = take(end);
    std::memset(out, 0, static_cast<std::size_t>(n) * kSectorSize);
    return n;
}

// Holds the lock throughout, so the image shows one state of the volume. An existing file is
// overwritten; after a failure past the opening, the file is removed. `error` must not be null, as
// it is written on failure.
bool Fat32Volume::WriteImage(const std::string& path, std::string* error) const {
    std::lock_guard<std::mutex> guard(lock_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The message is built first because close and unlink may change errno.
    auto fail = [&](const char* what) {
        *error = std::string(what) + " " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    };
    // Gives the file its full size at once, so skipped parts read as zeros.
    if (::ftruncate(fd, static_cast<off_t>(totalSectors_ * kSectorSize)) != 0) return fail("cannot size");

    // Everything outside these ranges is zero and stays a hole in the file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{0, 1}, {partitionStart_, DataStart()}};
    // Free clusters are left out, so the work grows with the recorded data and not with the size
    // of the volume.
    for (const auto& chain : chains_)
        ranges.emplace_back(ClusterSector(chain.first), ClusterSector(chain.first + chain.count));

    constexpr std::uint32_t kChunk = 256;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kChunk) * kSectorSize);
    for (const auto& [begin, end] : ranges) {
        for (std::uint64_t lba = begin; lba < end; lba += kChunk) {
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, end - lba));
            const std::size_t bytes = static_cast<std::size_t>(n) * kSectorSize;
            ReadUnlocked(lba, n, buffer.data());
            // Much of a FAT or directory is zero as well, so such chunks are left as holes too.
            if (std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes),
                            [](std::uint8_t b) { return b == 0; }))
                continue;
            std::size_t done = 0;
            // pwrite may write less than asked, so it goes on from where it stopped. A signal
            // leads to another try; a result of 0 counts as failure, which keeps the loop from
            // running forever.
            while (done < bytes) {
                ssize_t w = ::pwrite(fd, buffer.data() + done, bytes - done,
                                     static_cast<off_t>(lba * kSectorSize + done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return fail("cannot write");
                done += static_cast<std::size_t>(w);
            }
        }
    }
    // A delayed write error can show up here. `fail` is not used because it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace vkt::sim
