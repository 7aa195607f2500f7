// The recordings on the logger as the library lists them: the one place
// where vkt reads the list (VKT_GetNumberOfRecords, VKT_GetFileInfo).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "VKT_API.h"

namespace vkt {

struct Listing {
    int count = 0;
    std::vector<FileInfoRow> rows;  // `count` rows, recording 1 first
};

// The recordings, or false with the cause on stderr.
bool ReadListing(Listing& listing);

// Whether the logger still lists recording `number` (from 1) as `before` did.
enum class Listed { kSame, kChanged, kUnknown };
Listed StillListed(const Listing& before, long number);

// The text of a 12-byte field up to its zero byte.
std::string FieldText(const char (&field)[12]);

// The size text of a row, which runs on into the reserved bytes from 12 digits on.
std::string SizeText(const FileInfoRow& row);

// The size of a row as a number; false when the text is no number.
bool RowSize(const FileInfoRow& row, std::uint64_t& size);

}  // namespace vkt
