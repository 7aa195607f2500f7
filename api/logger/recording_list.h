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
class DirEntryRecord;

// A FileInfoRow: name, date, time and size texts of 12 bytes each, then 12
// bytes that only an overlong size text reaches.
inline constexpr std::size_t kFileInfoRowSize = 60;

// The number of recordings that a directory with `records` records lists
// (negative for fewer than four records).
int RecordingCount(std::size_t records);

// The recordings that a directory read lists, in order: its records from the
// first after the leading ones on, less the final record, which the entry
// that ended the directory made. Where that final record names a recording
// all the same (the directory fills every entry the library reads), it is
// listed too and *more (if given) says that recordings may follow that the
// read did not reach.
std::size_t ListedRecordings(const DirEntryList& list, bool* more);

// The record of recording `number` (1 for the first) of ListedRecordings;
// null when there is none.
const DirEntryRecord* RecordingRecord(const DirEntryList& list, std::size_t number);

// The file name as the entry stores it, its name and extension joined by a
// dot, each without the blanks (or zero bytes) that pad it ("RC000010.VKT",
// "A.B.VKT" for "A.B     " and "VKT"); no dot when the extension is empty;
// bytes outside printable ASCII as '_'. The one name of a recording that
// every client shows (vktl_recording.name); `text` holds kStoredNameSize bytes.
inline constexpr std::size_t kStoredNameSize = 13;
void StoredName(const DirEntryRecord& record, char* text);

// Fills `count` rows of kFileInfoRowSize bytes at `rows` from `list`; a row
// without a record gets "?" in each of its four texts.
void FillFileInfoRows(const DirEntryList& list, std::uint8_t* rows, unsigned int count);

}  // namespace vkt
