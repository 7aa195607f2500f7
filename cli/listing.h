// The recordings on the logger as the library lists them (vktl_recordings):
// the one place where vkt reads the list, and the texts it shows of a row.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "logger.h"

namespace vkt {

struct Listing {
    std::vector<vktl_recording> rows;  // recording 1 first
    bool more = false;                 // the directory goes on past what the library reads
    int Count() const { return static_cast<int>(rows.size()); }
};

// The recordings, read in one pass of the directory, or false with the cause
// on stderr (after `prefix`). Where the directory fills every entry the
// library reads, a warning says that recordings after the last cannot be listed.
bool ReadListing(const Logger& logger, Listing& listing, const std::string& prefix = "vkt: ");

// The entry's date "DD.MM.YYYY" and time "hh:mm:ss".
std::string DateText(const vktl_recording& row);
std::string TimeText(const vktl_recording& row);

// The entry's date and time as a moment of the local time zone; false when
// they name no real moment (day 0, the hour 24, ...).
bool LocalMoment(const vktl_recording& row, std::time_t& moment);

}  // namespace vkt
