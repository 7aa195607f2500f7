// The emulator's FAT32 volume: its layout as the library reads it, its FAT
// chains, erasing, and images that dosfstools and mtools accept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "VKT_API.h"
#include "transport/device_channel.h"
#include "volumes/fat32_volume.h"
#include "volumes/image_volume.h"
#include "sim_logger.h"
#include "tools.h"
#include "logger/volume_reader.h"

namespace {

using vkt::sim::Fat32Options;
using vkt::sim::Fat32Volume;
using vkt::sim::RecordingInfo;
using vkt::sim::RecordingPlan;
using Bytes = std::vector<std::uint8_t>;

// Single() is refused from this size up and Run() below it. It is a multiple of 65536, so a piece
// of this size always ends on a sector boundary.
constexpr std::uint64_t kPiece = 0xFFFF0000;

// The reference bytes come from the generator itself, addressed by recording number and by offset
// into the whole recording, across its pieces. Only the requested window is built, so a recording
// of several gigabytes can be checked at chosen spots.
Bytes Expected(const RecordingInfo& r, std::uint64_t offset, std::size_t length) {
    Bytes bytes(length);
    Fat32Volume::FillRecording(r.number, offset, bytes.data(), length);
    return bytes;
}

// The top byte is cast before the shift because it would otherwise be shifted as a signed int and
// overflow from 0x80 on. The bytes F8 FF FF 0F give 0x0FFFFFF8.
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Adds a channel of the test's own beside the exported functions. A test must plug a volume in and
// open the channel before it calls ReadThroughLogger.
class Fat32VolumeTest : public vkt::test::LoggerTest {
protected:
    // Sectors of the volume as the library reads them through the logger.
    Bytes ReadThroughLogger(std::uint32_t lba, std::uint16_t count) {
        // A failed read is recorded with its sector but does not stop the test, because a function
        // that returns a value cannot use ASSERT. The buffer is returned either way.
        Bytes bytes(count * 512u);
        EXPECT_TRUE(channel_.ReadSectors(0, lba, count, bytes.data())) << "sector " << lba;
        return bytes;
    }
    vkt::DeviceChannel channel_;
};

TEST_F(Fat32VolumeTest, RecordingsAsTheLibraryFindsThem) {
    Fat32Options options;
    options.sectorsPerCluster = 8;
    // With clusters of 4096 bytes, the continued recording of 41083 bytes splits into pieces of
    // 16384, 16384 and 8315 bytes, which gives two boundaries to check.
    auto volume = std::make_shared<Fat32Volume>(
        options, std::vector<RecordingPlan>{RecordingPlan::Single(100000), RecordingPlan::Continued(10 * 4096 + 123, 4 * 4096),
                                            RecordingPlan::Run(2 * kPiece + 5000), RecordingPlan::Single(0),
                                            RecordingPlan::Single(777)});
    Plug(0, volume);
    ASSERT_TRUE(channel_.Open());
    std::uint32_t lba = 0;
    ASSERT_TRUE(GetDirectoryLba(channel_, 0, &lba));
    EXPECT_EQ(lba, volume->DataStart());
    vkt::DirEntryList list;
    ASSERT_TRUE(ReadDirectory(channel_, 0, lba, &list));

    const auto recordings = volume->Recordings();
    // Three entries stand before the recordings and one more is listed besides them. A recording
    // in several pieces counts once. The check is fatal because the loop dereferences At(3 + i).
    ASSERT_EQ(list.Size(), 3 + recordings.size() + 1);
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        const RecordingInfo& r = recordings[i];
        SCOPED_TRACE(r.pieceNames[0]);
        const vkt::DirEntryRecord& record = *list.At(3 + i);
        // The directory entry holds the name as 11 bytes without a dot or terminator, so
        // "RC000030.VKT" has to become "RC000030VKT", and the length is given explicitly below.
        std::string name = r.pieceNames[0].substr(0, 8) + r.pieceNames[0].substr(9, 3);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Entry()), 11), name);
        EXPECT_EQ(record.GetTotalSize(), r.size);
        // An empty recording has no data to read, and r.size - 1 below would wrap around.
        if (r.size == 0) continue;
        EXPECT_EQ(record.GetFirstSector(), r.firstSector);
        // Its first sector, every piece boundary and the sector of its last
        // byte, whose remainder is zero.
        std::uint64_t boundary = 0;
        // Stops before the last piece, whose end is checked separately below. Reading at
        // firstSector + boundary / 512 also demands that the pieces lie back to back on the
        // volume.
        for (std::size_t p = 0; p + 1 < r.pieceSizes.size(); ++p) {
            boundary += r.pieceSizes[p];
            EXPECT_EQ(ReadThroughLogger(static_cast<std::uint32_t>(r.firstSector + boundary / 512), 1),
                      Expected(r, boundary, 512));
        }
        EXPECT_EQ(ReadThroughLogger(static_cast<std::uint32_t>(r.firstSector), 1), Expected(r, 0, 512));
        // Subtracting 1 keeps a size that is a multiple of 512 in its own last sector. For 100000
        // bytes this is sector 195, which starts at byte 99840, so 160 bytes are used and 352 must
        // be zero.
        const std::uint64_t lastSector = (r.size - 1) / 512;
        Bytes last = ReadThroughLogger(static_cast<std::uint32_t>(r.firstSector + lastSector), 1);
        const std::size_t used = static_cast<std::size_t>(r.size - lastSector * 512);
        EXPECT_EQ(Bytes(last.begin(), last.begin() + used), Expected(r, lastSector * 512, used));
        EXPECT_EQ(Bytes(last.begin() + used, last.end()), Bytes(512 - used, 0));
    }
    EXPECT_EQ(recordings[2].size, 2 * kPiece + 5000);  // more than 8 GiB, generated as it is read
}

TEST_F(Fat32VolumeTest, EveryPieceHasAConsecutiveChainInBothFats) {
    Fat32Options options;
    options.sectorsPerCluster = 1;
    // With clusters of 512 bytes these take 1, then 2 + 2 + 2, then 137 clusters. The 144 together
    // exceed the 128 entries of one FAT sector, so the chains also cross into another sector.
    Fat32Volume volume(options, {RecordingPlan::Single(1), RecordingPlan::Continued(3000, 1024),
                                 RecordingPlan::Single(70000)});
    const std::uint64_t fatStart = volume.PartitionStart() + Fat32Volume::kReservedSectors;
    // A FAT sector holds 128 entries of 4 bytes: cluster 200 is entry 72 of the second sector, at
    // byte 288. The second FAT follows directly after the first.
    auto entry = [&](std::uint32_t cluster, int fat) {
        Bytes sector(512);
        EXPECT_TRUE(volume.Read(fatStart + fat * volume.SectorsPerFat() + cluster / 128, 1, sector.data()));
        return Le32(sector.data() + 4 * (cluster % 128));
    };
    std::uint32_t used = 0;
    for (const auto& r : volume.Recordings()) {
        // Set once per recording and never reset between pieces, so each piece must begin in the
        // cluster right after the end of the one before.
        std::uint32_t cluster = r.firstCluster;
        for (std::uint64_t size : r.pieceSizes) {
            const std::uint32_t clusters = static_cast<std::uint32_t>((size + 511) / 512);
            for (std::uint32_t k = 1; k <= clusters; ++k, ++cluster) {
                // Every piece is a file of its own and ends its own chain, even when the next
                // cluster belongs to the same recording.
                const std::uint32_t want = k == clusters ? 0x0FFFFFFF : cluster + 1;
                ASSERT_EQ(entry(cluster, 0), want) << r.pieceNames[0] << " cluster " << cluster;
                ASSERT_EQ(entry(cluster, 1), want);
            }
            used += clusters;
        }
    }
    EXPECT_EQ(entry(0, 0), 0x0FFFFFF8u);
    // 70000 bytes round up to 137 clusters, so this is the first cluster after the last recording.
    EXPECT_EQ(entry(volume.Recordings().back().firstCluster + 137, 0), 0u);  // free behind the last
    // FSInfo counts the free clusters: all but the recordings', the
    // directory's (100 sectors) and the settings file's.
    Bytes info(512);
    ASSERT_TRUE(volume.Read(volume.PartitionStart() + 1, 1, info.data()));
    EXPECT_EQ(Le32(info.data() + 488), volume.ClusterCount() - used - 100 - 1);
}

TEST_F(Fat32VolumeTest, EraseLeavesTheLeadingEntriesAndFreesEverything) {
    Fat32Options options;
    // The reference for the comparison below: same options, but no recording was ever added.
    Fat32Volume fresh(options);
    auto volume = std::make_shared<Fat32Volume>(options, std::vector<RecordingPlan>{RecordingPlan::Single(5000),
                                                                                    RecordingPlan::Single(7000)});
    // Kept before the erase, which empties the list of recordings.
    const std::uint32_t firstCluster = volume->Recordings()[0].firstCluster;
    Plug(0, volume);
    volume->EraseRecordings();
    EXPECT_TRUE(volume->Recordings().empty());
    int count = -1;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(count, 0);
    // Boot sector, FSInfo and the first FAT sector are those of a volume that
    // never held a recording.
    Bytes a(512 * 33), b(512 * 33);
    ASSERT_TRUE(volume->Read(volume->PartitionStart(), 33, a.data()));
    ASSERT_TRUE(fresh.Read(fresh.PartitionStart(), 33, b.data()));
    EXPECT_EQ(a, b);

    volume->AddRecording(RecordingPlan::Single(300));
    const RecordingInfo next = volume->Recordings().at(0);
    EXPECT_EQ(next.pieceNames[0], "RC000030.VKT");  // numbers are not used twice
    // Unlike the numbers, the clusters are used again: the new recording starts where the first
    // erased one did.
    EXPECT_EQ(next.firstCluster, firstCluster);
    FileInfoRow row{};
    ASSERT_EQ(VKT_GetFileInfo(&row, 1), 0);
    EXPECT_STREQ(row.name, "RC000030VKT");
    EXPECT_STREQ(row.size, "300");
}

TEST(Fat32VolumeLayout, ImpossibleLayoutsAreRefused) {
    // Each layout is built inside a function so that its exception is raised within EXPECT_THROW,
    // and the title names the case that failed. Several values sit right at a limit, such as a run
    // one byte too short or a label one character too long.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"single of 0xFFFF0000", [] { Fat32Volume({}, {RecordingPlan::Single(kPiece)}); }},
        {"single over 4 GiB", [] { Fat32Volume({}, {RecordingPlan::Single(1ull << 32)}); }},
        {"run under 0xFFFF0000", [] { Fat32Volume({}, {RecordingPlan::Run(kPiece - 1)}); }},
        {"piece not whole clusters", [] { Fat32Volume({}, {RecordingPlan::Continued(10000, 1000)}); }},
        {"piece of 0xFFFF0000", [] { Fat32Volume({}, {RecordingPlan::Continued(2 * kPiece, kPiece)}); }},
        {"37 pieces", [] { Fat32Volume({}, {RecordingPlan::Continued(37 * 512, 512)}); }},
        {"label of 12 characters", [] { Fat32Volume({0, 0, 0, "TWELVE CHARS"}); }},
        {"cluster of 3 sectors", [] { Fat32Volume({2048, 3, 0, "L"}); }},
        {"too few clusters", [] { Fat32Volume({2048, 1, 60000, "L"}); }},
        {"recordings larger than the volume",
         [] { Fat32Volume({2048, 1, 80000, "L"}, {RecordingPlan::Single(40000000)}); }},
    };
    for (const auto& [title, make] : cases) EXPECT_THROW(make(), std::invalid_argument) << title;
    // Built outside EXPECT_THROW, which shows that the empty layout is accepted and that the
    // recording causes the refusal. Its 40000000 bytes need 78125 clusters of one sector, more
    // than 80000 sectors can spare beside the FATs and other fixed areas.
    Fat32Volume full({2048, 1, 80000, "L"});
    EXPECT_THROW(full.AddRecording(RecordingPlan::Single(40000000)), std::invalid_argument);
    // A refused recording must leave no trace in the list.
    EXPECT_TRUE(full.Recordings().empty());
}

TEST_F(Fat32VolumeTest, ImageOfAnEmptyEightGiBVolumeIsSparse) {
    Fat32Options options;
    options.sectorsPerCluster = 8;
    options.totalSectors = 8ull << 21;  // 8 GiB
    Fat32Volume volume(options, {RecordingPlan::Single(100000)});
    const auto path = work() / "big.img";
    std::string error;
    ASSERT_TRUE(volume.WriteImage(path, &error)) << error;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), 8ull << 30);
    // st_blocks counts allocated units of 512 bytes. With about two million clusters each FAT is
    // close to 8 MiB, so two tables written out in full would come to about the limit; their empty
    // parts must stay holes too.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 16ull << 20);
}

TEST_F(Fat32VolumeTest, ImagePassesFsckAndMcopyExtractsEveryRecording) {
    const std::string fsck = vkt::test::FindTool("fsck.fat");
    const std::string mcopy = vkt::test::FindTool("mcopy");
    if (fsck.empty() || mcopy.empty()) GTEST_SKIP() << "fsck.fat (dosfstools) or mcopy (mtools) is not installed";

    Fat32Options options;
    options.sectorsPerCluster = 1;
    // Covers a recording in three pieces (2048, 2048 and 904 bytes), an empty one, and one that is
    // a single byte longer than a cluster.
    auto volume = std::make_shared<Fat32Volume>(
        options, std::vector<RecordingPlan>{RecordingPlan::Single(100000), RecordingPlan::Continued(5000, 2048),
                                            RecordingPlan::Single(0), RecordingPlan::Single(513)});
    const std::string image = work() / "logger.img";
    const std::string partition = work() / "partition.img";
    std::string error;
    ASSERT_TRUE(volume->WriteImage(image, &error)) << error;
    // fsck.fat checks a file system that starts at the beginning of its file.
    ASSERT_EQ(vkt::test::Run("dd if=" + image + " of=" + partition + " bs=512 skip=" +
                             std::to_string(volume->PartitionStart()) + " conv=sparse status=none"),
              0);
    std::string report;
    // With -n fsck.fat only reports and changes nothing. The report is searched as well, so that a
    // wrong free cluster count in FSInfo is noticed by its message.
    EXPECT_EQ(vkt::test::Run(fsck + " -n " + partition, &report), 0) << report;
    EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << report;

    for (const auto& r : volume->Recordings()) {
        Bytes contents;
        // mcopy sees each piece as a separate file, so the pieces are extracted one by one and
        // joined in order before the comparison with the whole recording.
        for (const auto& piece : r.pieceNames) {
            const std::string out = work() / piece;
            // The offset after @@ is in bytes, hence the factor 512, while dd above skips in
            // sectors.
            ASSERT_EQ(vkt::test::Run(mcopy + " -n -i " + image + "@@" + std::to_string(volume->PartitionStart() * 512) +
                                     " ::" + piece + " " + out),
                      0)
                << piece;
            std::ifstream in(out, std::ios::binary);
            contents.insert(contents.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(contents, Expected(r, 0, static_cast<std::size_t>(r.size))) << r.pieceNames[0];
    }

    // Served from the image file, the volume lists as it does from memory.
    Plug(0, vkt::sim::ImageVolume::Open(image, vkt::sim::ImageVolume::Mode::ReadOnly, &error));
    int count = -1;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    // Four recordings are listed although they are stored as six files. The check is fatal because
    // the rows below are sized and indexed for four.
    ASSERT_EQ(count, 4);
    std::vector<FileInfoRow> rows(4);
    ASSERT_EQ(VKT_GetFileInfo(rows.data(), 4), 0);
    EXPECT_STREQ(rows[1].name, "RC000020VKT");
    EXPECT_STREQ(rows[1].size, "5000");
    EXPECT_STREQ(rows[2].size, "0");
}

}  // namespace
