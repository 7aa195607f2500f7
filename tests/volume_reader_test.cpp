// The directory reader through the emulated logger: boot sector fields,
// joining recordings stored in pieces, and records of raw directories.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/device_channel.h"
#include "raw_volume.h"
#include "sim_logger.h"
#include "logger/volume_reader.h"

namespace {

using vkt::DeviceChannel;
using vkt::DirEntryList;
using vkt::DirEntryRecord;
using vkt::test::RawDirectoryVolume;
using vkt::test::RawEntry;
using vkt::test::RawLayout;

// The size that marks a piece with more to follow: an entry of exactly 4,294,901,760 bytes opens
// or continues a run, and the cases below expect an entry of another size to close it.
constexpr std::uint32_t kPiece = 0xFFFF0000;

// Reading goes through a real channel to the emulated logger, so a test sets up raw directory
// bytes on a volume and checks the records that come out in list_. One test may read several
// volumes in turn.
class VolumeReaderTest : public vkt::test::LoggerTest {
protected:
    // Serves `volume` on the logger and reads its directory into list_.
    bool ReadDirectoryOf(std::shared_ptr<vkt::sim::Volume> volume) {
        // The first call plugs a logger in; later calls swap the volume of the one already there.
        // Plugging again would add a second logger, and the check for exactly one device below
        // would fail.
        if (loggers_.empty())
            Plug(0, std::move(volume));
        else
            loggers_.front()->device().SetVolume(std::move(volume));
        // Starts from an empty list, so records of an earlier read can't be counted with the new
        // ones.
        list_ = DirEntryList();
        if (channel_.Open() != 1) return false;
        std::uint32_t lba = 0;
        // The && matters: lba holds the directory's sector only once GetDirectoryLba has
        // succeeded, and it is passed on by value after that.
        return GetDirectoryLba(channel_, 0, &lba) && ReadDirectory(channel_, 0, lba, &list_);
    }

    DeviceChannel channel_;
    DirEntryList list_;
};

// Takes exactly 11 bytes by explicit length, because the name in an entry has no terminator and
// may itself hold zero bytes, as the long-name case and the end entry do.
std::string Name11(const DirEntryRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.Entry()), 11);
}

// The name of the record that the end entry yields. It is built by count, since a plain literal
// would stop at its first zero byte.
const std::string kZero(11, '\0');

// The 3 is the first cluster, which plays no part in joining. Rc and Other build the same kind of
// entry; the two names only tell the reader of a case which entries are meant as recordings.
RawEntry Rc(const std::string& name, std::uint32_t size) { return {name, size, 3}; }
RawEntry Other(const std::string& name, std::uint32_t size = 10) { return {name, size, 3}; }

// The three entries that lead a logger's directory.
std::vector<RawEntry> Leading(std::vector<RawEntry> rest) {
    // With these three in front, the entries of a case begin at record 3, clear of records 0 and
    // 1, which can't be the base of a continuation.
    std::vector<RawEntry> entries = {{"VKT LOGGER ", 0, 0, 0x08}, Other("LOGGER  CFG"), Other("EVENTS  LOG")};
    entries.insert(entries.end(), rest.begin(), rest.end());
    return entries;
}

// The total has 64 bits because a joined recording can exceed the 32-bit size field of a single
// entry.
struct Expected {
    std::string name;
    std::uint64_t total;
};

struct DirectoryCase {
    const char* title;
    std::vector<RawEntry> entries;
    std::vector<Expected> records;
};

class DirectoryCases : public VolumeReaderTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryCases, RecordsAndTotals) {
    const DirectoryCase& c = GetParam();
    ASSERT_TRUE(ReadDirectoryOf(RawDirectoryVolume(RawLayout{}, c.entries)));
    // Must stop the test on a mismatch: At gives nullptr outside the list, and the loop
    // dereferences its result.
    ASSERT_EQ(list_.Size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(Name11(*list_.At(i)), c.records[i].name);
        EXPECT_EQ(list_.At(i)->GetTotalSize(), c.records[i].total);
    }
}

const std::vector<Expected> kLeadingRecords = {{"VKT LOGGER ", 0}, {"LOGGER  CFG", 10}, {"EVENTS  LOG", 10}};
// Adds the zero-named record that closes a directory with an end entry, so a case lists just what
// follows the leading three.
std::vector<Expected> LeadingThen(std::vector<Expected> rest) {
    std::vector<Expected> records = kLeadingRecords;
    records.insert(records.end(), rest.begin(), rest.end());
    records.push_back({kZero, 0});
    return records;
}

// Worked totals: two pieces give 4,294,901,760 + 1000 = 4,294,902,760, and a base with two
// continuations gives 100 + 200 + 300 = 600. For the entry inside an open run, the pieces lie at 3
// and 5 and OTHER at 4; the run ends behind 5 and has two pieces, so it is listed under entry 4,
// and OTHER's own 5 bytes aren't added. The titles become test names, so they must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Directories, DirectoryCases,
    ::testing::Values(
        DirectoryCase{"EmptyDirectoryGivesOneRecord", {}, {{kZero, 0}}},
        DirectoryCase{"RunOfTwoPieces",
                      Leading({Rc("RC000010VKT", kPiece), Rc("RC000011VKT", 1000)}),
                      LeadingThen({{"RC000010VKT", 4294902760ull}})},
        DirectoryCase{"RunOfThreePieces",
                      Leading({Rc("RC000010VKT", kPiece), Rc("RC000011VKT", kPiece), Rc("RC000012VKT", 500),
                               Rc("RC000020VKT", 77)}),
                      LeadingThen({{"RC000010VKT", 8589804020ull}, {"RC000020VKT", 77}})},
        DirectoryCase{"RunStillOpenAtTheEndIsDropped",
                      Leading({Rc("RC000010VKT", 5), Rc("RC000020VKT", kPiece)}),
                      LeadingThen({{"RC000010VKT", 5}})},
        DirectoryCase{"RcEntryOfAnotherSizeWithoutRunIsItsOwnRecord",
                      {Rc("RC000010VKT", 1000), Rc("RC000020TXT", 2000)},
                      {{"RC000010VKT", 1000}, {"RC000020TXT", 2000}, {kZero, 0}}},
        // While a run is open other entries are dropped, and the run is
        // listed under the entry that lies as many places before its end as
        // the run has pieces.
        DirectoryCase{"EntriesInsideAnOpenRunAreDropped",
                      Leading({Rc("RC000010VKT", kPiece), Other("OTHER   TXT", 5), Rc("RC000011VKT", 1000)}),
                      LeadingThen({{"OTHER   TXT", 4294902760ull}})},
        DirectoryCase{"BaseAndTwoContinuations",
                      Leading({Rc("RC000010VKT", 100), Rc("RC000011VKT", 200), Rc("RC000012VKT", 300),
                               Rc("RC000020VKT", 7)}),
                      LeadingThen({{"RC000010VKT", 600}, {"RC000020VKT", 7}})},
        DirectoryCase{"ContinuationAfterANonBaseStays",
                      Leading({Rc("RC000021VKT", 100), Rc("RC000022VKT", 200)}),
                      LeadingThen({{"RC000021VKT", 100}, {"RC000022VKT", 200}})},
        DirectoryCase{"ContinuationNotDirectlyAfterItsBaseStays",
                      Leading({Rc("RC000030VKT", 100), Other("NOTES   TXT", 5), Rc("RC000031VKT", 7)}),
                      LeadingThen({{"RC000030VKT", 100}, {"NOTES   TXT", 5}, {"RC000031VKT", 7}})},
        DirectoryCase{"ContinuationNeedsRcAndVkt",
                      Leading({Rc("RC000010VKT", 100), Rc("RC000011TXT", 200), Rc("RC000020VKT", 1),
                               Other("XC000021VKT", 2)}),
                      LeadingThen({{"RC000010VKT", 100}, {"RC000011TXT", 200}, {"RC000020VKT", 1},
                                   {"XC000021VKT", 2}})},
        // The base itself is not tested for "RC" or "VKT", but records 0 and
        // 1 are never bases.
        DirectoryCase{"AnyBaseFromRecordTwoOn",
                      {Other("LABEL      "), Rc("RC000010VKT", 1), Rc("RC000011VKT", 2), Other("SETUP  0INI", 3),
                       Rc("RC000021VKT", 4)},
                      {{"LABEL      ", 10}, {"RC000010VKT", 1}, {"RC000011VKT", 2}, {"SETUP  0INI", 7}, {kZero, 0}}},
        DirectoryCase{"DeletedAndLongNameEntriesAreRecords",
                      {{"\xE5" "C000010VKT", 9, 3}, {std::string("A\0b\0c\0d\0e\0f", 11), 0, 0, 0x0F}},
                      {{"\xE5" "C000010VKT", 9}, {std::string("A\0b\0c\0d\0e\0f", 11), 0}, {kZero, 0}}},
        DirectoryCase{"EntriesBehindTheEndEntryAreNotRead",
                      {Other("FIRST   TXT"), {std::string(11, '\0'), 0, 0}, Other("BEHIND  TXT")},
                      {{"FIRST   TXT", 10}, {kZero, 0}}}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) { return std::string(param.param.title); });

// The read covers 100 sectors of 16 entries with 32 bytes each, hence 1600 of the 1700 entries. No
// end entry was met, so no zero-named record follows and the last one is entry 1599.
TEST_F(VolumeReaderTest, FullDirectoryWithoutEndEntryGives1600Records) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < 1700; ++i) entries.push_back(Other("F" + std::to_string(1000000 + i) + "DAT", i));
    ASSERT_TRUE(ReadDirectoryOf(RawDirectoryVolume(RawLayout{}, entries)));
    ASSERT_EQ(list_.Size(), 1600u);
    EXPECT_EQ(Name11(*list_.At(1599)), "F1001599DAT");
    EXPECT_EQ(list_.At(1600), nullptr);
}

TEST_F(VolumeReaderTest, BootFieldsGiveDirectoryLbaAndFirstSector) {
    // 2048 + 32 + 2 × 3056 = 8192; cluster 0x0001'0002 = 65,538.
    RawLayout layout{2048, 32, 2, 3056, 64, 9000};
    // The cluster number needs more than 16 bits, so both halves of the entry's split cluster
    // field must be joined: 1 above, 2 below.
    ASSERT_TRUE(ReadDirectoryOf(RawDirectoryVolume(layout, {{"RC000010VKT", 1, 0x00010002}})));
    std::uint32_t lba = 0;
    ASSERT_TRUE(GetDirectoryLba(channel_, 0, &lba));
    EXPECT_EQ(lba, 8192u);
    const DirEntryRecord* record = list_.At(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->DataStart(), 8192u);
    EXPECT_EQ(record->SectorsPerCluster(), 64u);
    EXPECT_EQ(record->GetFirstCluster(), 65538u);
    // Clusters count from 2: 8192 + (65,538 - 2) × 64 = 4,202,496.
    EXPECT_EQ(record->GetFirstSector(), 4202496u);
}

TEST_F(VolumeReaderTest, ClustersBelowTwoAndSectorsPerClusterZeroWrapWithoutFault) {
    RawLayout layout;
    layout.sectorsPerCluster = 0;
    ASSERT_TRUE(ReadDirectoryOf(RawDirectoryVolume(layout, {{"RC000010VKT", 1, 0}, {"RC000020VKT", 1, 7}})));
    // With zero sectors per cluster the product is zero for any cluster, so clusters 0 and 7 both
    // land on the directory's own sector.
    EXPECT_EQ(list_.At(0)->GetFirstSector(), layout.DirectoryLba());
    EXPECT_EQ(list_.At(1)->GetFirstSector(), layout.DirectoryLba());
    ASSERT_TRUE(ReadDirectoryOf(RawDirectoryVolume(RawLayout{}, {{"RC000010VKT", 1, 1}})));
    // Cluster 1 gives (1 - 2) × 4 in unsigned arithmetic, which wraps to four sectors before the
    // directory.
    EXPECT_EQ(list_.At(0)->GetFirstSector(), RawLayout{}.DirectoryLba() - 4u);
}

TEST_F(VolumeReaderTest, AllZeroVolumeHasDirectoryLbaZero) {
    Plug(0, std::make_shared<vkt::sim::ZeroVolume>(1000));
    ASSERT_TRUE(channel_.Open());
    // Starts at 77 so that the zero below must have been written by the call. Zero is thus a valid
    // result, and only the return value tells success from failure.
    std::uint32_t lba = 77;
    ASSERT_TRUE(GetDirectoryLba(channel_, 0, &lba));
    EXPECT_EQ(lba, 0u);
}

TEST_F(VolumeReaderTest, FailedReadsLeaveTheOutputsAlone) {
    RawLayout beyond;
    beyond.partitionStart = 5000;  // behind the last sector
    Plug(0, RawDirectoryVolume(beyond, {}));
    ASSERT_TRUE(channel_.Open());
    std::uint32_t lba = 77;
    EXPECT_FALSE(GetDirectoryLba(channel_, 0, &lba));
    EXPECT_EQ(lba, 77u);
    vkt::BootParameters boot;
    // Byte 13 of the boot sector is sectors per cluster; the 9 serves as a mark that the failed
    // read must not overwrite.
    boot.bytes[13] = 9;
    EXPECT_FALSE(ReadBootParameters(channel_, 0, &boot));
    EXPECT_EQ(boot.SectorsPerCluster(), 9);

    // One record put in beforehand shows that a failed read neither clears the list nor appends to
    // it.
    list_.Append(DirEntryRecord());
    RawLayout ok;
    loggers_.front()->device().SetVolume(RawDirectoryVolume(ok, {Other("FIRST   TXT")}));
    // Starting 50 sectors before the end, the first half of the read would exist, yet the whole
    // call must fail and deliver nothing from it.
    EXPECT_FALSE(ReadDirectory(channel_, 0, static_cast<std::uint32_t>(ok.sectors - 50), &list_));  // 100 sectors do not fit
    EXPECT_EQ(list_.Size(), 1u);
}

// ---- A record's texts and numbers --------------------------------------

DirEntryRecord RecordOf(std::array<std::uint8_t, 32> entry, std::uint64_t total = 0, std::uint32_t dataStart = 0,
                        std::uint32_t sectorsPerCluster = 0) {
    return DirEntryRecord(entry.data(), total, dataStart, sectorsPerCluster);
}

struct StampCase {
    std::uint16_t date, time;
    const char* dateText;
    const char* timeText;
};

// The date packs years since 1980 from bit 9, the month from bit 5 and the day below: 29, 9, 11 is
// 11.09.2009. The time packs hours from bit 11, minutes from bit 5 and seconds in steps of two, so
// 5 reads as 10. Values are printed without a range check, as month 15 and minute 63 show.
TEST(DirEntryRecordTest, DateAndTimeTexts) {
    const StampCase cases[] = {
        {29 << 9 | 9 << 5 | 11, 15 << 11 | 30 << 5 | 5, "11.09.2009", "15:30:10"},
        {0, 0, "00.00.1980", "00:00:00"},
        {0xFFFF, 0xFFFF, "31.15.2107", "31:63:62"},  // every field at its largest: still ten and eight characters
    };
    for (const auto& c : cases) {
        RawEntry entry{"RC000010VKT", 0, 0, 0, c.date, c.time};
        DirEntryRecord record = RecordOf(entry.Bytes());
        char date[DirEntryRecord::kDateTextSize], time[DirEntryRecord::kTimeTextSize];
        record.FormatDate(date);
        record.FormatTime(time);
        EXPECT_STREQ(date, c.dateText);
        EXPECT_STREQ(time, c.timeText);
    }
}

TEST(DirEntryRecordTest, NameTextRunsOnUntilAZeroByte) {
    char text[DirEntryRecord::kNameTextSize];
    // The attribute byte right behind the name is zero here and ends the text after 11 characters;
    // with 0x20 it becomes a twelfth character.
    RecordOf(RawEntry{"RC000010VKT", 5, 3}.Bytes()).CopyRecordText(text);
    EXPECT_STREQ(text, "RC000010VKT");
    RecordOf(RawEntry{"RC000010VKT", 5, 3, 0x20}.Bytes()).CopyRecordText(text);
    EXPECT_STREQ(text, "RC000010VKT ");  // the archive attribute is a blank
    // No zero byte anywhere up to sectors per cluster, whose upper bytes end it.
    std::array<std::uint8_t, 32> full;
    full.fill('A');
    // The text runs through the entry, the total, the data start and the sectors per cluster in
    // that order: 32 + 8 + 4 + 1 = 45 characters. It relies on these fields lying back to back
    // with the low byte first, so reordering them changes the text.
    RecordOf(full, 0x4242424242424242ull, 0x43434343u, 0x44u).CopyRecordText(text);
    EXPECT_EQ(std::string(text), std::string(32, 'A') + std::string(8, 'B') + std::string(4, 'C') + "D");
}

TEST(DirEntryListTest, IndexesOutsideTheListGiveNothing) {
    DirEntryList list;
    EXPECT_EQ(list.At(0), nullptr);
    EXPECT_FALSE(list.Remove(0));
    list.Append(DirEntryRecord());
    EXPECT_NE(list.At(0), nullptr);
    EXPECT_EQ(list.At(1), nullptr);
    // The largest possible index, which a bounds check that adds one to the index would wrap to
    // zero and let through.
    EXPECT_EQ(list.At(static_cast<std::size_t>(-1)), nullptr);
    EXPECT_FALSE(list.Remove(1));
    EXPECT_TRUE(list.Remove(0));
    EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
