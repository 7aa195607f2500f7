/*
 * Reads the logger's directory into rows and turns a row's fields into text or a local moment.
 * ReadListing repeats its read until the buffer holds the whole count, and only then trims the
 * rows and sets `more`. LocalMoment takes the two texts of the same row to check it before any
 * conversion.
 */
#include "listing.h"

#include <cstdio>

#include "progress.h"
#include "text.h"

namespace vkt {
namespace {

// More than the entries the library reads, so that one read fills the list.
constexpr std::size_t kFirstCapacity = 2048;

}  // namespace

bool ReadListing(const Logger& logger, Listing& listing, const std::string& prefix) {
    listing.rows.assign(kFirstCapacity, vktl_recording {});
    for (;;) {
        std::size_t count = 0;
        int more = 0;
        const vktl_status status =
            vktl_recordings(logger.get(), listing.rows.data(), listing.rows.size(), &count, &more);
        if (status != VKTL_OK) {
            listing.rows.clear();
            // Through WriteLine: several loggers' threads may list at once.
            WriteLine(stderr, prefix + (NoLogger(status) ? "no logger plugged in"
                                                         : "the logger's directory cannot be read: " +
                                                               logger.Cause(status)));
            return false;
        }
        // The count can exceed the buffer: 3000 entries against 2048 rows give a buffer of 3000
        // and a second read, whose own count is checked again.
        if (count > listing.rows.size()) {
            listing.rows.assign(count, vktl_recording {});  // grown since: read again
            continue;
        }
        // Drops the zeroed spare rows, so that Count() is the number of recordings: 3 of 2048,
        // say.
        listing.rows.resize(count);
        listing.more = more != 0;
        break;
    }
    if (listing.more) {
        WriteLine(stderr, prefix +
                              "warning: the logger's directory fills all the entries the library reads; "
                              "recordings after number " +
                              std::to_string(listing.Count()) + " cannot be listed");
    }
    return true;
}

std::string DateText(const vktl_recording& row) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", row.day, row.month, row.year);
    return text;
}

std::string TimeText(const vktl_recording& row) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", row.hour, row.minute, row.second);
    return text;
}

bool LocalMoment(const vktl_recording& row, std::time_t& moment) {
    // Must come before mktime, which refuses no field out of range but carries it over: 31
    // February would become a day in March.
    if (IsoDateTime(DateText(row), TimeText(row)).empty()) return false;
    std::tm local {};
    // std::tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
    local.tm_year = row.year - 1900;
    local.tm_mon = row.month - 1;
    local.tm_mday = row.day;
    local.tm_hour = row.hour;
    local.tm_min = row.minute;
    local.tm_sec = row.second;
    local.tm_isdst = -1;  // as the zone's rules have it on that day
    moment = std::mktime(&local);
    return moment != static_cast<std::time_t>(-1);
}

}  // namespace vkt
