/*
 * Runs the steps to the directory in order and stops at the first that fails, so each early
 * outcome names the step reached.
 */
#include "logger/directory_access.h"

#include <cstdint>

#include "logger/volume_reader.h"
#include "transport/device_channel.h"

namespace vkt {

DirectoryAccess AccessDirectory(DeviceChannel& channel, DirEntryList* list) {
    if (!channel.Open()) return DirectoryAccess::kNotConnected;
    return AccessOpenDirectory(channel, list);
}

DirectoryAccess AccessOpenDirectory(DeviceChannel& channel, DirEntryList* list, bool* sectorsRead) {
    // Cleared first so that every early return leaves it defined.
    if (sectorsRead != nullptr) *sectorsRead = false;
    std::uint8_t units = 0;
    if (!channel.CheckLuns(&units)) return DirectoryAccess::kNoUnits;
    std::uint32_t lba = 0;
    if (!GetDirectoryLba(channel, 0, &lba)) return DirectoryAccess::kNoDirectory;
    // Stopping here keeps sector 0 from being read as directory records.
    if (lba == 0) return DirectoryAccess::kEmptyVolume;
    const bool read = ReadDirectory(channel, 0, lba, list);
    if (sectorsRead != nullptr) *sectorsRead = read;
    return DirectoryAccess::kRead;
}

}  // namespace vkt
