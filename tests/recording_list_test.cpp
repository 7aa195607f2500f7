// VKT_GetNumberOfRecords and VKT_GetFileInfo against emulated loggers: row
// layout, rows without a record, failures and their log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VKT_API.h"
#include "volumes/fat32_volume.h"
#include "raw_volume.h"
#include "sim_logger.h"

namespace {

using vkt::sim::DosTimestamp;
using vkt::sim::Fat32Options;
using vkt::sim::Fat32Volume;
using vkt::sim::Pieces;
using vkt::sim::RecordingPlan;
using Row = std::vector<std::uint8_t>;

// The value is neither zero nor a character of the expected texts, so a byte the library never
// wrote stays apart from text and terminators.
constexpr std::uint8_t kUntouched = 0xEE;
// In decimal 4294901760, which is why a run of kPiece + 1000 bytes must be listed as 4294902760.
constexpr std::uint64_t kPiece = 0xFFFF0000;

// A row as the caller sees it after the library filled it: the texts with
// their zero bytes at 0, 12, 24 and 36, every other byte as it was.
Row ExpectedRow(const char* name, const char* date, const char* time, const char* size) {
    // Each copy takes the terminator along but does not pad. "11.09.2009" fills bytes 12 to 22 and
    // byte 23 keeps kUntouched; an eleven-character name fills its twelve bytes exactly. Bytes 48
    // to 59 stay as they were unless the size has twelve digits or more.
    Row row(60, kUntouched);
    std::size_t at = 0;
    for (const char* text : {name, date, time, size}) {
        std::memcpy(row.data() + at, text, std::strlen(text) + 1);
        at += 12;
    }
    return row;
}

const Row kQuestionRow = ExpectedRow("?", "?", "?", "?");

using vkt::test::VolumeOf;

class RecordingListTest : public vkt::test::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        VKT_LogDLL(1);
    }
    // Calls VKT_GetFileInfo for `count` rows that start out untouched.
    std::vector<Row> FileInfo(unsigned count, int* result) {
        // One byte more than the rows need, as a guard: for two rows the library may write bytes 0
        // to 119, and byte 120 must still hold kUntouched.
        std::vector<std::uint8_t> bytes(count * 60u + 1, kUntouched);
        *result = VKT_GetFileInfo(bytes.data(), count);
        EXPECT_EQ(bytes.back(), kUntouched) << "wrote behind the last row";
        std::vector<Row> rows;
        for (unsigned r = 0; r < count; ++r) rows.emplace_back(bytes.begin() + r * 60, bytes.begin() + (r + 1) * 60);
        return rows;
    }
    // The log's messages without their time stamps.
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        std::istringstream in(ReadLog());
        // Only the text up to the first tab is cut off, so tabs inside a message survive and
        // belong to the expected texts. A line without a tab is kept whole, because npos + 1 wraps
        // to 0.
        for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find('\t') + 1));
        return messages;
    }
};

TEST_F(RecordingListTest, RowsOfRecordingsInOneFileAndInPieces) {
    Fat32Options options;
    options.sectorsPerCluster = 8;
    // Four plans must give four rows, each with the size of the whole recording and not of a
    // piece: 2 * kPiece + 500 is 8589804020, more than 32 bits can hold, and 3 * 4096 + 10 is
    // 12298. The first plan sets its own time with one-digit parts, to check the padding with
    // zeros.
    auto volume = std::make_shared<Fat32Volume>(
        options, std::vector<RecordingPlan>{{1000, Pieces::Single, 0, DosTimestamp{2009, 9, 11, 8, 5, 6}},
                                            RecordingPlan::Run(kPiece + 1000), RecordingPlan::Run(2 * kPiece + 500),
                                            RecordingPlan::Continued(3 * 4096 + 10, 4096)});
    Plug(0, volume);
    // A start value no outcome here yields, so a call that succeeds without storing a count is
    // noticed.
    int count = -99;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    ASSERT_EQ(count, 4);
    int result = -1;
    auto rows = FileInfo(4, &result);
    ASSERT_EQ(result, 0);
    // The logger's files carry the archive attribute, a blank behind the
    // extension in the name text; the name field ends after the extension.
    EXPECT_EQ(rows[0], ExpectedRow("RC000010VKT", "11.09.2009", "08:05:06", "1000"));
    EXPECT_EQ(rows[1], ExpectedRow("RC000020VKT", "11.09.2009", "15:31:10", "4294902760"));
    EXPECT_EQ(rows[2], ExpectedRow("RC000030VKT", "11.09.2009", "15:32:10", "8589804020"));
    EXPECT_EQ(rows[3], ExpectedRow("RC000040VKT", "11.09.2009", "15:33:10", "12298"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Status VKT_GetNumberOfRecords: success.",
                                                    "Status VKT_GetFileInfo:", "Status VKT_GetFileInfo: success."}));
}

TEST_F(RecordingListTest, RowAfterTheLastShowsTheEndEntryAndRowsBeyondGetQuestionMarks) {
    Plug(0, VolumeOf({RecordingPlan::Single(10), RecordingPlan::Single(20)}));
    int result = -1;
    auto rows = FileInfo(5, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(rows[1], ExpectedRow("RC000020VKT", "11.09.2009", "15:31:10", "20"));
    // The end entry is formatted like a recording with all fields zero: no name, day and month 0,
    // and the year 1980, from which FAT dates count.
    EXPECT_EQ(rows[2], ExpectedRow("", "00.00.1980", "00:00:00", "0"));
    EXPECT_EQ(rows[3], kQuestionRow);
    EXPECT_EQ(rows[4], kQuestionRow);
}

TEST_F(RecordingListTest, SizeOfTwelveDigitsRunsOnIntoTheReservedBytes) {
    Plug(0, VolumeOf({RecordingPlan::Run(100000000000ull)}));
    int result = -1;
    auto rows = FileInfo(1, &result);
    ASSERT_EQ(result, 0);
    // Twelve digits and the zero take 13 bytes, 36 to 48, one more than the other columns have. A
    // caller must therefore not put data of its own right behind byte 47.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows[0].data() + 36)), "100000000000");
    EXPECT_EQ(rows[0][48], 0);
    EXPECT_EQ(rows[0][49], kUntouched);
}

TEST_F(RecordingListTest, DirectoryThatEndsAtOnceCountsMinusThree) {
    Plug(0, vkt::test::RawDirectoryVolume(vkt::test::RawLayout{}, {}));
    int count = 0;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    // The call still returns 0, so a caller has to check the count for negative values before
    // using it as a number of rows.
    EXPECT_EQ(count, -3);
    int result = -1;
    auto rows = FileInfo(1, &result);
    EXPECT_EQ(result, 0);
    // Here even the first row gets question marks, unlike the row after the last recording, which
    // shows the end entry.
    EXPECT_EQ(rows[0], kQuestionRow);
}

TEST_F(RecordingListTest, UnreadableDirectoryCountsMinusFourAndGivesQuestionMarks) {
    vkt::test::RawLayout layout;
    layout.sectors = layout.DirectoryLba() + 50;  // the 100 directory sectors do not fit
    Plug(0, vkt::test::RawDirectoryVolume(layout, {{"RC000010VKT", 5, 3}}));
    int count = 0;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    // The failed directory read is told by the count alone; both calls return 0 although the
    // volume was given an entry.
    EXPECT_EQ(count, -4);
    int result = -1;
    auto rows = FileInfo(2, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rows[0], kQuestionRow);
    EXPECT_EQ(rows[1], kQuestionRow);
}

TEST_F(RecordingListTest, AllZeroVolumeCountsZeroAndLeavesTheRowsAlone) {
    Plug(0, std::make_shared<vkt::sim::ZeroVolume>(4096));
    int count = 5;
    ASSERT_EQ(VKT_GetNumberOfRecords(&count), 0);
    EXPECT_EQ(count, 0);
    int result = -1;
    auto rows = FileInfo(3, &result);
    EXPECT_EQ(result, 0);
    // Success does not mean that the rows were filled: a caller that passes uninitialised memory
    // would read it back as texts. Only the count of 0 tells this case apart.
    for (const auto& row : rows) EXPECT_EQ(row, Row(60, kUntouched));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Status VKT_GetNumberOfRecords: success.",
                                                    "Status VKT_GetFileInfo:", "Status VKT_GetFileInfo: success."}));
}

// One way for both calls to fail, with the complete log expected from the two together. The opcode
// is an int so that -1 lies outside the byte values; the title becomes part of the test's name and
// so must be unique and free of blanks.
struct FailureCase {
    const char* title;
    int failingOpcode;  // -1: no logger at all
    std::vector<std::string> log;
};

class ListFailures : public RecordingListTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListFailures, ReturnOneWithNothingWritten) {
    if (GetParam().failingOpcode >= 0) {
        auto& logger = Plug(0, VolumeOf({RecordingPlan::Single(10)}));
        logger.device().Faults().FailCommand(static_cast<std::uint8_t>(GetParam().failingOpcode), -1);
    }
    int count = 77;
    EXPECT_EQ(VKT_GetNumberOfRecords(&count), 1);
    // A failure overwrites the caller's count with 0, whereas the rows below keep every byte.
    EXPECT_EQ(count, 0);
    int result = -1;
    auto rows = FileInfo(2, &result);
    EXPECT_EQ(result, 1);
    for (const auto& row : rows) EXPECT_EQ(row, Row(60, kUntouched));
    EXPECT_EQ(Messages(), GetParam().log);
}

// The cases fail at successive stages, and the log shows how far each call came. Without a logger
// VKT_GetFileInfo logs one line; once connected it logs its opening line first and then the error.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ListFailures,
    ::testing::Values(FailureCase{"NoLogger",
                                  -1,
                                  {"Status VKT_GetNumberOfRecords: not connected\tto USB.",
                                   "Status VKT_GetFileInfo: not connected to\tUSB."}},
                      FailureCase{"UnitCommandFails",
                                  0xD1,
                                  {"Error  VKT_GetNumberOfRecords: missing LUNs", "Status VKT_GetFileInfo:",
                                   "Error  VKT_GetFileInfo: missing LUNs"}},
                      FailureCase{"SectorReadsFail",
                                  0x28,
                                  {"Error  VKT_GetNumberOfRecords: directory\tLBA\tnot\tfound.",
                                   "Status VKT_GetFileInfo:", "Error  VKT_GetFileInfo: got no directory\tLBA."}}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.title); });

TEST_F(RecordingListTest, NullPointersFailWithoutDeviceWork) {
    auto& logger = Plug(0, VolumeOf({RecordingPlan::Single(10)}));
    // Empties the trace after plugging in, so that what it holds later comes from the calls under
    // test.
    logger.device().ClearTrace();
    EXPECT_EQ(VKT_GetNumberOfRecords(nullptr), 1);
    EXPECT_EQ(VKT_GetFileInfo(nullptr, 1), 1);
    EXPECT_TRUE(logger.device().Trace().empty());
    // No rows asked for: all the device work is done, nothing is written.
    EXPECT_EQ(VKT_GetFileInfo(nullptr, 0), 0);
    auto wrappers = vkt::test::CommandWrappers(logger.device().Trace());
    // The SCSI command starts at byte 15 of the wrapper, so its transfer length, bytes 7 and 8
    // with the high one first, is at 22 and 23: 0 * 256 + 100 sectors. One match is enough, since
    // other commands are traced too.
    EXPECT_TRUE(std::any_of(wrappers.begin(), wrappers.end(), [](const std::vector<std::uint8_t>& cbw) {
        return cbw[15] == 0x28 && cbw[22] == 0 && cbw[23] == 100;  // READ(10) of the 100 directory sectors
    }));
}

}  // namespace
