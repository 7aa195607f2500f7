// The recording list: rows of texts for the recordings of a directory read.
//
// Row r of the list shows record r + 3 of the directory; the three leading
// records are not recordings and neither is the final record, the one made
// from the entry that ended the directory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkt {

class DirEntryList;

// A FileInfoRow: name, date, time and size texts of 12 bytes each, then 12
// bytes that only an overlong size text reaches.
inline constexpr std::size_t kFileInfoRowSize = 60;

// The number of recordings that a directory with `records` records lists
// (negative for fewer than four records).
int RecordingCount(std::size_t records);

// Fills `count` rows of kFileInfoRowSize bytes at `rows` from `list`; a row
// without a record gets "?" in each of its four texts.
void FillFileInfoRows(const DirEntryList& list, std::uint8_t* rows, unsigned int count);

}  // namespace vkt
