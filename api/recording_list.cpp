// The recording list: the number of recordings and one row of texts for each
// (exports VKT_GetNumberOfRecords, VKT_GetFileInfo).
//
// Row r of the list shows record r + 3 of the directory; the three leading
// records are not recordings and neither is the final record, the one made
// from the entry that ended the directory.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "VKT_API.h"
#include "device_channel.h"
#include "volume_reader.h"

namespace {

constexpr std::size_t kRowSize = 60;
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
void FillRow(std::uint8_t* row, const vkt::DirEntryRecord& record) {
    char name[vkt::DirEntryRecord::kNameTextSize];
    record.CopyName(name);
    std::size_t length = std::strlen(name);
    if (length > kNameCharacters) length = kNameCharacters;
    std::memcpy(row + kNameField, name, length);
    row[kNameField + length] = 0;

    char date[vkt::DirEntryRecord::kDateTextSize];
    record.FormatDate(date);
    PutText(row, kDateField, date);

    char time[vkt::DirEntryRecord::kTimeTextSize];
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

extern "C" {

VKT_EXPORT int VKT_CALL VKT_GetNumberOfRecords(int* count) {
    if (count == nullptr) return 1;
    *count = 0;
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        TTT_LogPrintf("Status VKT_GetNumberOfRecords: not connected\tto USB.\n");
        return 1;
    }
    std::uint8_t units = 0;
    if (!channel.CheckLuns(&units)) {
        TTT_LogPrintf("Error  VKT_GetNumberOfRecords: missing LUNs\n");
        return 1;
    }
    std::uint32_t lba = 0;
    if (!channel.GetDirectoryLba(0, &lba)) {
        TTT_LogPrintf("Error  VKT_GetNumberOfRecords: directory\tLBA\tnot\tfound.\n");
        return 1;
    }
    if (lba != 0) {
        // A failed directory read leaves the list empty: the count is then -4.
        vkt::DirEntryList list;
        channel.ReadDirectory(0, lba, &list);
        *count = static_cast<int>(list.Size()) - static_cast<int>(vkt::kLeadingRecords + 1);
    }
    TTT_LogPrintf("Status VKT_GetNumberOfRecords: success.\n");
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_GetFileInfo(void* rows, unsigned int count) {
    if (rows == nullptr && count != 0) return 1;
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        TTT_LogPrintf("Status VKT_GetFileInfo: not connected to\tUSB.\n");
        return 1;
    }
    TTT_LogPrintf("Status VKT_GetFileInfo:\n");
    std::uint8_t units = 0;
    if (!channel.CheckLuns(&units)) {
        TTT_LogPrintf("Error  VKT_GetFileInfo: missing LUNs\n");
        return 1;
    }
    std::uint32_t lba = 0;
    if (!channel.GetDirectoryLba(0, &lba)) {
        TTT_LogPrintf("Error  VKT_GetFileInfo: got no directory\tLBA.\n");
        return 1;
    }
    if (lba != 0) {
        vkt::DirEntryList list;
        channel.ReadDirectory(0, lba, &list);
        auto* bytes = static_cast<std::uint8_t*>(rows);
        for (unsigned int r = 0; r < count; ++r) {
            std::uint8_t* row = bytes + static_cast<std::size_t>(r) * kRowSize;
            if (const vkt::DirEntryRecord* record = list.At(r + vkt::kLeadingRecords))
                FillRow(row, *record);
            else
                FillRowWithoutRecord(row);
        }
    }
    TTT_LogPrintf("Status VKT_GetFileInfo: success.\n");
    return 0;
}

}  // extern "C"
