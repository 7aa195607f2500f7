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

std::size_t ListedRecordings(const DirEntryList& list, bool* more) {
    if (more != nullptr) *more = false;
    if (list.Size() <= kLeadingRecords) return 0;
    const std::size_t counted = list.Size() - kLeadingRecords - 1;
    char text[DirEntryRecord::kNameTextSize];
    list.At(list.Size() - 1)->CopyRecordText(text);
    if (text[0] == '\0') return counted;
    if (more != nullptr) *more = true;
    return counted + 1;
}

const DirEntryRecord* RecordingRecord(const DirEntryList& list, std::size_t number) {
    if (number == 0 || number > ListedRecordings(list, nullptr)) return nullptr;
    return list.At(kLeadingRecords + number - 1);
}

void StoredName(const DirEntryRecord& record, char* text) {
    const std::uint8_t* entry = record.Entry();
    std::size_t n = 0;
    auto copy = [&](std::size_t from, std::size_t length) {
        std::size_t end = from + length;
        while (end > from && (entry[end - 1] == ' ' || entry[end - 1] == 0)) --end;
        for (std::size_t i = from; i < end; ++i) text[n++] = entry[i] >= 0x20 && entry[i] < 0x7F ? static_cast<char>(entry[i]) : '_';
    };
    copy(0, 8);
    const std::size_t stem = n;
    copy(8, 3);
    if (n > stem) {
        // The extension moves one place to make room for the dot.
        for (std::size_t i = n; i > stem; --i) text[i] = text[i - 1];
        text[stem] = '.';
        ++n;
    }
    text[n] = '\0';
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
