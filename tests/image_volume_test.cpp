// Image files served by the emulator: a volume made by mkfs.fat and mcopy
// listed by the library as mdir sees it, and copy-on-write serving.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VKT_API.h"
#include "transport/device_channel.h"
#include "volumes/image_volume.h"
#include "sim_logger.h"
#include "tools.h"
#include "logger/volume_reader.h"

namespace {

using vkt::sim::ImageVolume;
using Bytes = std::vector<std::uint8_t>;

// The same start is written out again as 2048 in the mkfs.fat options and as 1M (2048 * 512 bytes)
// in the mtools image arguments, so all of them have to change together.
constexpr std::uint32_t kPartitionStart = 2048;
constexpr std::uint64_t kImageSectors = 131072;  // 64 MiB

// An image file of zeros with one partition table entry: FAT32 (LBA) from
// sector 2048 to the end.
void WriteEmptyImage(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    Bytes mbr(512, 0);
    // 131072 - 2048 = 129024 sectors, or 0x1F800; the loop below stores it low byte first as 00 F8
    // 01 00, and the start as 00 08 00 00.
    const std::uint32_t length = static_cast<std::uint32_t>(kImageSectors - kPartitionStart);
    std::uint8_t* entry = mbr.data() + 0x1BE;
    entry[4] = 0x0C;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<std::uint8_t>(kPartitionStart >> (8 * i));
        entry[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    out.write(reinterpret_cast<const char*>(mbr.data()), 512);
    // Writing only the last byte, at offset 67108863, gives the file its full 64 MiB; the skipped
    // range reads back as zeros.
    out.seekp(static_cast<std::streamoff>(kImageSectors * 512 - 1));
    out.put('\0');
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The term i * 7 alone repeats every 256 bytes, which would make all 512-byte sectors equal and
// hide a read from the wrong sector. Adding i / 251 shifts the pattern: with start 1, byte 0 is 1
// and byte 512 is 3. Different starts tell the files apart.
Bytes Counting(std::size_t n, unsigned start) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7 + i / 251);
    return bytes;
}

class ImageVolumeTest : public vkt::test::LoggerTest {};

// One file line of mdir: name, extension, size, date, hours, minutes.
struct MdirFile {
    // Eight characters of name and three of extension, padded with spaces and without a dot, as in
    // RC000010VKT; the library's row names are compared with this form.
    std::string name11;
    std::uint64_t size;
    std::string date;  // DD.MM.YYYY
    std::string hoursMinutes;
};

std::vector<MdirFile> ParseMdir(const std::string& listing) {
    std::vector<MdirFile> files;
    // A line counts as a file only if it has a numeric size, a date and a time in this order, so
    // headers, totals and blank lines fall through.
    const std::regex line(R"(^(\S{1,8}) +(\S{0,3}) +(\d+) (\d{4})-(\d\d)-(\d\d) +(\d{1,2}):(\d\d))");
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        std::string name = m[1].str();
        name.resize(8, ' ');
        std::string extension = m[2].str();
        extension.resize(3, ' ');
        std::string hours = m[7].str();
        // The hour may come with one digit, while the library's time text has two: 8:05 becomes
        // 08:05.
        if (hours.size() == 1) hours = "0" + hours;
        files.push_back({name + extension, std::stoull(m[3].str()), m[6].str() + "." + m[5].str() + "." + m[4].str(),
                         hours + ":" + m[8].str()});
    }
    return files;
}

TEST_F(ImageVolumeTest, VolumeMadeByMkfsAndMcopyListsAsMdirShowsIt) {
    const std::string mkfs = vkt::test::FindTool("mkfs.fat");
    const std::string mcopy = vkt::test::FindTool("mcopy");
    const std::string mdir = vkt::test::FindTool("mdir");
    if (mkfs.empty() || mcopy.empty() || mdir.empty())
        GTEST_SKIP() << "mkfs.fat (dosfstools) or mcopy and mdir (mtools) are not installed";

    const std::string image = work() / "logger.img";
    WriteEmptyImage(image);
    std::string output;
    // One sector per cluster makes RC000030's 2048 bytes fill exactly four clusters. It also keeps
    // the volume large enough for FAT32, which needs at least 65525 clusters: two sectors per
    // cluster would leave fewer than 64512.
    ASSERT_EQ(vkt::test::Run(mkfs + " -F 32 --offset 2048 -h 2048 -s 1 -n LABEL " + image, &output), 0) << output;

    // The label and two files lead the directory; RC000030 continues in
    // RC000031 (its base is a whole number of 512-byte clusters).
    struct Source {
        const char* name;
        Bytes bytes;
        const char* stamp;  // local time, which mcopy -m stores as creation and write time
        const char* timeText;
    };
    // The order here is the directory order that the later indices rely on. Seconds are even
    // because FAT write times count in steps of two. A null timeText marks a file that gets no row
    // of its own: the two leading files and the continuation RC000031.
    const std::vector<Source> sources = {
        {"LOGGER.CFG", Counting(40, 1), "2009-09-11 10:00:00", nullptr},
        {"EVENTS.LOG", {}, "2009-09-11 10:00:00", nullptr},
        {"RC000010.VKT", Counting(3000, 2), "2009-09-11 08:05:06", "08:05:06"},
        {"RC000020.VKT", Counting(100000, 3), "2010-01-02 23:59:58", "23:59:58"},
        {"RC000030.VKT", Counting(2048, 4), "2011-12-31 00:00:00", "00:00:00"},
        {"RC000031.VKT", Counting(1000, 5), "2011-12-31 00:00:00", nullptr},
        {"RC000040.VKT", Counting(513, 6), "2020-02-29 12:34:56", "12:34:56"},
    };
    std::string copy = mcopy + " -m -i " + image + "@@1M";
    for (const auto& source : sources) {
        const std::string path = work() / source.name;
        WriteFile(path, source.bytes);
        // The stamp is set after the content is written, since writing would replace the
        // modification time that mcopy -m carries over.
        ASSERT_EQ(vkt::test::Run("touch -d '" + std::string(source.stamp) + "' " + path), 0);
        copy += " " + path;
    }
    // A single mcopy call takes all files in the order of sources, so the entries of the fresh
    // root directory follow that order.
    ASSERT_EQ(vkt::test::Run(copy + " ::", &output), 0) << output;
    std::string listing;
    ASSERT_EQ(vkt::test::Run(mdir + " -i " + image + "@@1M ::", &listing), 0) << listing;
    std::vector<MdirFile> files = ParseMdir(listing);
    ASSERT_EQ(files.size(), sources.size()) << listing;

    // mdir's files behind the two leading ones, continuation files joined.
    std::vector<MdirFile> recordings;
    for (std::size_t i = 2; i < files.size(); ++i) {
        // Index 7 is the last digit of the name: 0 starts a recording, anything else continues the
        // one before. RC000031 is added to RC000030, giving 2048 + 1000 = 3048 bytes under the
        // base's name and date.
        if (!recordings.empty() && recordings.back().name11[7] == '0' && files[i].name11[7] != '0')
            recordings.back().size += files[i].size;
        else
            recordings.push_back(files[i]);
    }

    auto volume = ImageVolume::Open(image, ImageVolume::Mode::ReadOnly, &output);
    ASSERT_TRUE(volume) << output;
    Plug(0, volume);
    int count = -1;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    ASSERT_EQ(count, static_cast<int>(recordings.size()));
    std::vector<FileInfoRow> rows(recordings.size());
    ASSERT_EQ(VKT_GetFileInfo(rows.data(), static_cast<unsigned>(rows.size())), 0);
    // Leaves four texts, one for each joined recording and in the same order, so times[r] belongs
    // to rows[r].
    std::vector<const char*> times;
    for (const auto& source : sources)
        if (source.timeText != nullptr) times.push_back(source.timeText);
    for (std::size_t r = 0; r < recordings.size(); ++r) {
        SCOPED_TRACE(recordings[r].name11);
        EXPECT_STREQ(rows[r].name, recordings[r].name11.c_str());
        EXPECT_STREQ(rows[r].date, recordings[r].date.c_str());
        // The mdir listing gives only hours and minutes; the seconds are checked against the
        // source's own stamp in the next line.
        EXPECT_EQ(std::string(rows[r].time).substr(0, 5), recordings[r].hoursMinutes);
        EXPECT_STREQ(rows[r].time, times[r]);
        EXPECT_EQ(rows[r].size, std::to_string(recordings[r].size));
    }

    // Each recording's bytes lie in consecutive sectors from its first sector.
    vkt::DeviceChannel channel;
    ASSERT_TRUE(channel.Open());
    std::uint32_t lba = 0;
    ASSERT_TRUE(GetDirectoryLba(channel, 0, &lba));
    vkt::DirEntryList list;
    ASSERT_TRUE(ReadDirectory(channel, 0, lba, &list));
    const std::vector<Bytes> contents = {sources[2].bytes, sources[3].bytes, [&] {
                                             Bytes joined = sources[4].bytes;
                                             joined.insert(joined.end(), sources[5].bytes.begin(), sources[5].bytes.end());
                                             return joined;
                                         }(),
                                         sources[6].bytes};
    for (std::size_t r = 0; r < contents.size(); ++r) {
        // Entries 0 to 2 are the label, LOGGER.CFG and EVENTS.LOG. RC000040 is expected at 6,
        // directly after RC000030 at 5, so the list must have joined the continuation too.
        const vkt::DirEntryRecord* record = list.At(3 + r);
        ASSERT_NE(record, nullptr);
        // Rounds up to whole sectors: 513 bytes take 2, the joined 3048 take 6, and 100000 take
        // 196, which the loop reads as 110 and then 86.
        const std::uint16_t sectors = static_cast<std::uint16_t>((record->GetTotalSize() + 511) / 512);
        Bytes read(static_cast<std::size_t>(sectors) * 512);
        for (std::uint16_t done = 0; done < sectors;) {
            const std::uint16_t n = static_cast<std::uint16_t>(std::min(sectors - done, 110));
            ASSERT_TRUE(channel.ReadSectors(0, record->GetFirstSector() + done, n, read.data() + done * 512u));
            done = static_cast<std::uint16_t>(done + n);
        }
        // Drops the rest of the last sector, which lies beyond the recording's end.
        read.resize(static_cast<std::size_t>(record->GetTotalSize()));
        EXPECT_EQ(read, contents[r]) << "recording " << r + 1;
    }
}

TEST_F(ImageVolumeTest, CopyOnWriteKeepsWritesInMemoryAndTheFileUnchanged) {
    const std::string image = work() / "unit.img";
    Bytes original = Counting(64 * 512, 9);
    WriteFile(image, original);
    std::string error;
    auto volume = ImageVolume::Open(image, ImageVolume::Mode::CopyOnWrite, &error);
    ASSERT_TRUE(volume) << error;
    EXPECT_EQ(volume->SectorCount(), 64u);

    const Bytes written(2 * 512, 0xA5);
    ASSERT_TRUE(volume->Write(10, 2, written.data()));
    // Sector 63 is the last one, so the second sector would fall outside. The write is refused as
    // a whole: the count of written sectors below is still 2.
    EXPECT_FALSE(volume->Write(63, 2, written.data()));  // leaves the volume
    Bytes read(4 * 512);
    // Sectors 9 to 12 straddle the written pair 10 and 11, so one read has to mix file content
    // with the sectors kept in memory.
    ASSERT_TRUE(volume->Read(9, 4, read.data()));
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 512), Bytes(original.begin() + 9 * 512, original.begin() + 10 * 512));
    EXPECT_EQ(Bytes(read.begin() + 512, read.begin() + 3 * 512), written);
    EXPECT_EQ(Bytes(read.begin() + 3 * 512, read.end()), Bytes(original.begin() + 12 * 512, original.begin() + 13 * 512));
    EXPECT_FALSE(volume->Read(62, 3, read.data()));
    EXPECT_EQ(volume->WrittenSectors(), 2u);
    EXPECT_EQ(ReadFile(image), original);

    // Opened while the copy-on-write volume still holds its changes; here a write is refused
    // outright instead of being kept in memory.
    auto readOnly = ImageVolume::Open(image, ImageVolume::Mode::ReadOnly, &error);
    ASSERT_TRUE(readOnly) << error;
    EXPECT_FALSE(readOnly->Write(10, 1, written.data()));
    EXPECT_EQ(ReadFile(image), original);
}

TEST_F(ImageVolumeTest, MissingOrTooShortFilesAreNotServed) {
    std::string error;
    EXPECT_EQ(ImageVolume::Open((work() / "missing.img").string(), ImageVolume::Mode::ReadOnly, &error), nullptr);
    EXPECT_NE(error.find("missing.img"), std::string::npos);
    // One byte less than a sector, the largest file that holds no whole sector.
    WriteFile(work() / "short.img", Bytes(511, 1));
    EXPECT_EQ(ImageVolume::Open((work() / "short.img").string(), ImageVolume::Mode::ReadOnly, &error), nullptr);
}

}  // namespace
