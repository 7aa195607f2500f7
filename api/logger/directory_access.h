// The one way the exports reach the logger's directory: open the channel,
// check the logical units, find the directory's sector, read the directory.
// Count, list and download each map the outcome to their own status code
// and log line.
#pragma once

namespace vkt {

class DeviceChannel;
class DirEntryList;

enum class DirectoryAccess {
    kNotConnected,  // no device object could be opened
    kNoUnits,       // the logical-unit check failed
    kNoDirectory,   // sector 0 or the boot sector could not be read
    kEmptyVolume,   // the directory's sector computes to 0: an all-zero volume
    kRead,          // the directory was read into the list; a failed read of
                    // the directory sectors leaves the list empty
};

// Runs the steps on `channel` (opening it afresh) and appends the records to
// *list when the outcome is kRead.
DirectoryAccess AccessDirectory(DeviceChannel& channel, DirEntryList* list);
// The steps after the open, on a channel that the caller has opened.
// *sectorsRead (if given) tells, for kRead, whether the directory's sectors
// were read (false: the list is empty because their read failed).
DirectoryAccess AccessOpenDirectory(DeviceChannel& channel, DirEntryList* list, bool* sectorsRead = nullptr);

}  // namespace vkt
