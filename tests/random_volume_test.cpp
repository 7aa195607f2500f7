// Volumes of random bytes and random directories, from a fixed random start
// value: every call ends with a failure or a list, never with a fault (run
// under AddressSanitizer and UndefinedBehaviorSanitizer in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VKT_API.h"
#include "transport/device_channel.h"
#include "raw_volume.h"
#include "sim_logger.h"
#include "logger/volume_reader.h"

namespace {

using vkt::test::RawEntry;
using vkt::test::SectorMapVolume;

// Both ends are included, so Pick(rng, 0, 7) has eight outcomes. Each call advances rng, so
// adding, removing or reordering a draw changes every volume that follows for the same start
// value.
std::uint32_t Pick(std::mt19937& rng, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
}

std::vector<std::uint8_t> RandomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// With a three-character extension the name fills the 11 bytes of an entry: "RC", five digits from
// 10000 to 99999, the eighth character, then the extension, as in RC123450VKT.
std::string RcName(std::mt19937& rng, char eighth, const char* extension) {
    std::string name = "RC" + std::to_string(10000 + Pick(rng, 0, 89999)) + eighth + extension;
    return name.substr(0, 11);
}

// A directory entry as a logger, a damaged logger or noise would leave it.
std::vector<std::uint8_t> RandomEntry(std::mt19937& rng) {
    RawEntry e;
    // One entry in ten points at an arbitrary 32-bit cluster; the others stay within 70000, just
    // past what 16 bits hold.
    e.cluster = Pick(rng, 0, 9) == 0 ? static_cast<std::uint32_t>(rng()) : Pick(rng, 0, 70000);
    e.size = Pick(rng, 0, 100000);
    e.date = static_cast<std::uint16_t>(rng());
    e.time = static_cast<std::uint16_t>(rng());
    e.attributes = Pick(rng, 0, 1) ? 0x20 : static_cast<std::uint8_t>(rng());
    switch (Pick(rng, 0, 7)) {
    // Pure noise: the fields drawn above are dropped.
    case 0: return RandomBytes(rng, 32);
    case 1: e.name = RcName(rng, '0', "VKT"); e.size = 0xFFFF0000; break;  // a size run piece
    case 2: e.name = RcName(rng, '0', "VKT"); break;                       // a base
    case 3: e.name = RcName(rng, static_cast<char>('1' + Pick(rng, 0, 8)), "VKT"); break;
    case 4: e.name = RcName(rng, '0', "TXT"); break;
    // 0xE5 as first byte marks a deleted FAT entry. The literal is split because the hex escape
    // would otherwise take in the "C0000" behind it.
    case 5: e.name = "\xE5" "C0000X0VKT"; break;
    // One time in 21 the name is eleven zero bytes; in FAT a zero first byte ends the directory.
    case 6: e.name = Pick(rng, 0, 20) == 0 ? std::string(11, '\0') : "NOTES   TXT"; break;
    default: e.name = RcName(rng, static_cast<char>(rng()), "VKT"); break;
    }
    auto bytes = e.Bytes();
    return {bytes.begin(), bytes.end()};
}

// Partition table, boot sector and directory, each sensible or garbage.
std::shared_ptr<SectorMapVolume> RandomVolume(std::mt19937& rng) {
    const std::uint64_t sectors = Pick(rng, 0, 5) == 0 ? Pick(rng, 1, 200) : Pick(rng, 200, 30000);
    auto volume = std::make_shared<SectorMapVolume>(sectors);
    if (Pick(rng, 0, 7) == 0) {
        volume->Put(0, RandomBytes(rng, 512));
    } else {
        // Edge values for the partition start: none, the first sectors, the last sector, at or
        // just past the end, and anything.
        const std::uint32_t starts[] = {0, 1, static_cast<std::uint32_t>(sectors - 1),
                                        static_cast<std::uint32_t>(sectors + Pick(rng, 0, 5)),
                                        static_cast<std::uint32_t>(rng())};
        // 0x1C6 is the start sector in the first partition table entry (446 + 8). Two volumes in
        // three get a plausible 1 to 64.
        volume->PutLe(0x1C6, Pick(rng, 0, 2) ? Pick(rng, 1, 64) : starts[Pick(rng, 0, 4)], 4);
    }
    std::uint8_t start[4];
    std::vector<std::uint8_t> sector0(512);
    // The start is read back from the volume, so the random sector and the written field take the
    // same path from here on.
    volume->Read(0, 1, sector0.data());
    std::memcpy(start, sector0.data() + 0x1C6, 4);
    const std::uint64_t partition = start[0] | start[1] << 8 | start[2] << 16 | static_cast<std::uint64_t>(start[3]) << 24;
    // Without a partition inside the volume there is no place for a boot sector.
    if (partition == 0 || partition >= sectors) return volume;

    const std::uint64_t boot = partition * 512;
    if (Pick(rng, 0, 7) == 0) {
        volume->Put(boot, RandomBytes(rng, 512));
    } else {
        // Sectors per cluster, with 0 among the choices, which no valid FAT volume has.
        const std::uint8_t spc[] = {0, 1, 8, 64, static_cast<std::uint8_t>(rng())};
        volume->PutLe(boot + 13, spc[Pick(rng, 0, 4)], 1);
        volume->PutLe(boot + 14, Pick(rng, 0, 7) ? Pick(rng, 0, 40) : Pick(rng, 0, 0xFFFF), 2);
        volume->PutLe(boot + 16, Pick(rng, 0, 7) ? Pick(rng, 0, 2) : Pick(rng, 0, 255), 1);
        volume->PutLe(boot + 36, Pick(rng, 0, 7) ? Pick(rng, 0, 200) : static_cast<std::uint32_t>(rng()), 4);
    }
    std::vector<std::uint8_t> bootSector(512);
    volume->Read(partition, 1, bootSector.data());
    vkt::BootParameters fields;
    std::memcpy(fields.bytes, bootSector.data(), sizeof fields.bytes);
    // Reserved sectors and FATs lie ahead of the directory: partition 8, 32 reserved and 2 FATs of
    // 100 sectors give sector 240.
    const std::uint32_t lba = static_cast<std::uint32_t>(partition) + fields.ReservedSectors() +
                              fields.NumberOfFats() * fields.SectorsPerFat();
    if (lba >= sectors) return volume;
    // One directory in four gets 1700 entries, more than the 1600 that Check accepts in a list.
    const std::uint32_t entries = Pick(rng, 0, 3) == 0 ? 1700 : Pick(rng, 0, 60);
    // An entry is written only if it ends within the volume; a directory in the last sector gets
    // 16 at most.
    for (std::uint32_t i = 0; i < entries && lba * 512ull + (i + 1) * 32ull <= sectors * 512; ++i)
        volume->Put(lba * 512ull + i * 32ull, RandomEntry(rng));
    return volume;
}

// The texts of a row end within their fields: name, date and time within
// 12 bytes each, the size within the 24 bytes behind offset 36.
bool RowWellFormed(const std::uint8_t* row) {
    // True when a zero byte lies inside the field; the four fields together cover the 60 bytes of
    // a row.
    auto endsWithin = [&](std::size_t at, std::size_t width) {
        return std::find(row + at, row + at + width, 0) != row + at + width;
    };
    return endsWithin(0, 12) && endsWithin(12, 12) && endsWithin(24, 12) && endsWithin(36, 24);
}

class RandomVolumeTest : public vkt::test::LoggerTest {
protected:
    // One generator runs through all rounds, so a failing volume is reproduced by running from the
    // same start value. A failed ASSERT leaves this method and skips the remaining volumes.
    void Check(std::mt19937::result_type start, int volumes) {
        std::mt19937 rng(start);
        auto& logger = Plug(0, std::make_shared<vkt::sim::ZeroVolume>(1));
        logger.device().SetTraceEnabled(false);
        for (int v = 0; v < volumes; ++v) {
            SCOPED_TRACE("volume " + std::to_string(v));
            logger.device().SetVolume(RandomVolume(rng));

            // A value no call may leave behind: a failure has to set the count to 0, and 12345 is
            // outside the range checked below.
            int count = 12345;
            const int result = VKT_GetNumberOfRecords(&count);
            ASSERT_TRUE(result == 0 || result == 1);
            if (result == 1) {
                ASSERT_EQ(count, 0);
            }
            ASSERT_GE(count, -4);
            ASSERT_LE(count, 1596);

            // The count may be negative, so it is raised to 0 first: -4 asks for 2 rows, 1596 for
            // 1598.
            const unsigned rows = static_cast<unsigned>(std::max(count, 0) + 2);
            // The extra 60 bytes are a guard row that must still be 0xEE after the call.
            std::vector<std::uint8_t> buffer(rows * 60u + 60u, 0xEE);
            const int filled = VKT_GetFileInfo(buffer.data(), rows);
            ASSERT_TRUE(filled == 0 || filled == 1);
            ASSERT_TRUE(std::all_of(buffer.end() - 60, buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
            // A first byte of 0xEE is taken as a buffer left unwritten. Otherwise the rows past
            // the count are checked too, and one left at 0xEE would fail for want of a zero byte.
            if (filled == 0 && buffer[0] != 0xEE) {
                for (unsigned r = 0; r < rows; ++r) ASSERT_TRUE(RowWellFormed(buffer.data() + r * 60u)) << "row " << r;
            }

            // The same volume again, now through the directory functions themselves; a directory
            // that cannot be located is an accepted result.
            vkt::DeviceChannel channel;
            ASSERT_TRUE(channel.Open());
            std::uint32_t lba = 0;
            if (!GetDirectoryLba(channel, 0, &lba)) continue;
            vkt::DirEntryList list;
            if (!ReadDirectory(channel, 0, lba, &list)) {
                // A failed read must not leave a partial list.
                ASSERT_EQ(list.Size(), 0u);
                continue;
            }
            ASSERT_GE(list.Size(), 1u);
            ASSERT_LE(list.Size(), 1600u);
            for (std::size_t i = 0; i < list.Size(); ++i) {
                char name[vkt::DirEntryRecord::kNameTextSize], date[vkt::DirEntryRecord::kDateTextSize],
                    time[vkt::DirEntryRecord::kTimeTextSize];
                list.At(i)->CopyRecordText(name);
                list.At(i)->FormatDate(date);
                list.At(i)->FormatTime(time);
                ASSERT_LE(std::strlen(name), 45u);
                // Date and time come from random 16-bit values, yet the texts keep their width:
                // FAT date 0xFFFF is day 31, month 15, year 2107, still ten characters.
                ASSERT_EQ(std::strlen(date), 10u);
                ASSERT_EQ(std::strlen(time), 8u);
                (void)list.At(i)->GetFirstSector();
            }
        }
    }
};

TEST_F(RandomVolumeTest, RandomVolumesFromStartValue1) { Check(1, 150); }
TEST_F(RandomVolumeTest, RandomVolumesFromStartValue20090911) { Check(20090911, 150); }

}  // namespace
