#include "logger/recording_list.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "logger/volume_reader.h"

namespace vkt {

namespace {

constexpr std::size_t kNameField = 0;
constexpr std::size_t kDateField = 12;
constexpr std::size_t kTimeField = 24;
constexpr std::size_t kSizeField = 36;
// The name field takes the eight name and three extension characters and a
// zero byte; the attribute byte that the name text may carry behind them is
// left out, so the field always ends within itself.
constexpr std::size_t kNameCharacters = 11;

void PutText(std::uint8_t* row, std::size_t field, const char* text) {
    std::memcpy(row + field, text, std::strlen(text) + 1);
}

// Name, date, time and size in this order, each with its zero byte. A size
// of 12 or more digits runs on into the bytes behind the size field, which
// the row leaves to the library (20 digits and a sign at most: 24 bytes).
void FillRow(std::uint8_t* row, const DirEntryRecord& record) {
    char name[DirEntryRecord::kNameTextSize];
    record.CopyRecordText(name);
    std::size_t length = std::strlen(name);
    if (length > kNameCharacters) length = kNameCharacters;
    std::memcpy(row + kNameField, name, length);
    row[kNameField + length] = 0;

    char date[DirEntryRecord::kDateTextSize];
    record.FormatDate(date);
    PutText(row, kDateField, date);

    char time[DirEntryRecord::kTimeTextSize];
    record.FormatTime(time);
    PutText(row, kTimeField, time);

    char size[24];
    std::snprintf(size, sizeof size, "%" PRId64, static_cast<std::int64_t>(record.GetTotalSize()));
    PutText(row, kSizeField, size);
}

void FillRowWithoutRecord(std::uint8_t* row) {
    for (std::size_t field : {kNameField, kDateField, kTimeField, kSizeField}) PutText(row, field, "?");
}

}  // namespace

int RecordingCount(std::size_t records) {
    return static_cast<int>(records) - static_cast<int>(kLeadingRecords + 1);
}

void FillFileInfoRows(const DirEntryList& list, std::uint8_t* rows, unsigned int count) {
    for (unsigned int r = 0; r < count; ++r) {
        std::uint8_t* row = rows + static_cast<std::size_t>(r) * kFileInfoRowSize;
        if (const DirEntryRecord* record = list.At(r + kLeadingRecords))
            FillRow(row, *record);
        else
            FillRowWithoutRecord(row);
    }
}

}  // namespace vkt
