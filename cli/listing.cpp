#include "listing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vkt {

std::string FieldText(const char (&field)[12]) {
    return std::string(field, strnlen(field, sizeof field));
}

std::string SizeText(const FileInfoRow& row) {
    char size[sizeof row.size + sizeof row.reserved + 1] = {};
    std::memcpy(size, row.size, sizeof row.size);
    std::memcpy(size + sizeof row.size, row.reserved, sizeof row.reserved);
    return size;
}

bool RowSize(const FileInfoRow& row, std::uint64_t& size) {
    const std::string text = SizeText(row);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    size = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

namespace {

// The number of recordings the library counts, or false with the cause on
// stderr.
bool ReadCount(int& count) {
    if (VKT_GetNumberOfRecords(&count) != 0) {
        char plugged = 0;
        VKT_IsDatenloggerPluged(&plugged);
        std::fprintf(stderr, plugged ? "vkt: the logger's directory cannot be located\n"
                                     : "vkt: no logger plugged in\n");
        return false;
    }
    if (count < 0) {
        std::fprintf(stderr, "vkt: the logger's directory cannot be read\n");
        return false;
    }
    return true;
}

// The row after the `count` counted ones: dropped, or where it names a
// recording, kept as one more (see ReadListing).
void TakeRowBeyond(Listing& listing, int count) {
    const std::string beyond = FieldText(listing.rows.back().name);
    if (beyond.empty() || beyond == "?") {
        listing.rows.pop_back();
        return;
    }
    listing.count = count + 1;
    static bool warned = false;
    if (!warned) {
        std::fprintf(stderr,
                     "vkt: warning: the logger's directory fills all the entries the library reads; "
                     "recordings after number %d cannot be listed\n",
                     listing.count);
    }
    warned = true;
}

// The library fills a row for which its second read of the directory found
// no recording with "?" in every text (and still reports success): the
// directory could not be read again, or it lost recordings since the count.
// A real row always has a date of ten characters. False, with the cause on
// stderr, for such a row among the first `count`.
bool RowsFilled(const Listing& listing, int count) {
    for (int r = 0; r < count; ++r) {
        if (FieldText(listing.rows[static_cast<std::size_t>(r)].date) == "?") {
            std::fprintf(stderr,
                         "vkt: the logger's directory cannot be read: the list found %d of the %d recordings "
                         "it counted\n",
                         r, count);
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadListing(Listing& listing) {
    int count = 0;
    if (!ReadCount(count)) return false;
    // One row more than counted: the library takes the last record it reads
    // for the entry that ends the directory and does not count it. Where the
    // directory goes on past the entries the library reads, that record is a
    // recording all the same: it is listed (the download takes its number),
    // and the listing says that more may follow.
    listing.count = count;
    listing.rows.assign(static_cast<std::size_t>(count) + 1, FileInfoRow {});
    if (VKT_GetFileInfo(listing.rows.data(), static_cast<unsigned int>(count) + 1) != 0) {
        std::fprintf(stderr, "vkt: the logger did not list its recordings\n");
        return false;
    }
    TakeRowBeyond(listing, count);
    return RowsFilled(listing, count);
}

Listed StillListed(const Listing& before, long number) {
    Listing now;
    if (!ReadListing(now)) return Listed::kUnknown;
    if (number > now.count) return Listed::kChanged;
    const FileInfoRow& a = before.rows[static_cast<std::size_t>(number - 1)];
    const FileInfoRow& b = now.rows[static_cast<std::size_t>(number - 1)];
    const bool same = FieldText(a.name) == FieldText(b.name) && FieldText(a.date) == FieldText(b.date) &&
                      FieldText(a.time) == FieldText(b.time) && SizeText(a) == SizeText(b);
    return same ? Listed::kSame : Listed::kChanged;
}

}  // namespace vkt
