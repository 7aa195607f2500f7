// The recording list: VKT_GetNumberOfRecords, VKT_GetFileInfo.
#include <cstdint>

#include "VKT_API.h"
#include "logger/directory_access.h"
#include "logger/recording_list.h"
#include "logger/volume_reader.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

extern "C" {

// *count is zeroed before the logger is tried, so each return of 1 past the null check leaves 0
// there, not whatever the caller had in it.
VKT_EXPORT int VKT_CALL VKT_GetNumberOfRecords(int* count) {
    if (count == nullptr) return 1;
    *count = 0;
    vkt::DeviceChannel channel;
    vkt::DirEntryList list;
    switch (vkt::AccessDirectory(channel, &list)) {
        case vkt::DirectoryAccess::kNotConnected:
            vkt::LogPrintf("Status VKT_GetNumberOfRecords: not connected\tto USB.\n");
            return 1;
        case vkt::DirectoryAccess::kNoUnits:
            vkt::LogPrintf("Error  VKT_GetNumberOfRecords: missing LUNs\n");
            return 1;
        case vkt::DirectoryAccess::kNoDirectory:
            vkt::LogPrintf("Error  VKT_GetNumberOfRecords: directory\tLBA\tnot\tfound.\n");
            return 1;
        case vkt::DirectoryAccess::kEmptyVolume:
            break;  // count 0
        // The listing outcome still ends in return 0, so a caller has to be ready for a negative
        // count as well as for a return of 1.
        case vkt::DirectoryAccess::kRead:
            // A failed directory read leaves the list empty: the count is then -4.
            *count = vkt::RecordingCount(list.Size());
            break;
    }
    vkt::LogPrintf("Status VKT_GetNumberOfRecords: success.\n");
    return 0;
}

// A null rows is accepted only together with a count of 0.
VKT_EXPORT int VKT_CALL VKT_GetFileInfo(void* rows, unsigned int count) {
    if (rows == nullptr && count != 0) return 1;
    vkt::DeviceChannel channel;
    vkt::DirEntryList list;
    // One call both connects and reads the listing. Its result is kept because it is looked at
    // twice: a missing connection is answered before the heading line is logged, the other
    // outcomes after it.
    const vkt::DirectoryAccess access = vkt::AccessDirectory(channel, &list);
    if (access == vkt::DirectoryAccess::kNotConnected) {
        vkt::LogPrintf("Status VKT_GetFileInfo: not connected to\tUSB.\n");
        return 1;
    }
    vkt::LogPrintf("Status VKT_GetFileInfo:\n");
    switch (access) {
        case vkt::DirectoryAccess::kNotConnected:
            break;  // answered above
        case vkt::DirectoryAccess::kNoUnits:
            vkt::LogPrintf("Error  VKT_GetFileInfo: missing LUNs\n");
            return 1;
        case vkt::DirectoryAccess::kNoDirectory:
            vkt::LogPrintf("Error  VKT_GetFileInfo: got no directory\tLBA.\n");
            return 1;
        case vkt::DirectoryAccess::kEmptyVolume:
            break;  // the rows are left as they are
        case vkt::DirectoryAccess::kRead:
            // rows comes without a type, so the caller's count is the only bound handed on for the
            // buffer; it has to match the memory really behind rows.
            vkt::FillFileInfoRows(list, static_cast<std::uint8_t*>(rows), count);
            break;
    }
    vkt::LogPrintf("Status VKT_GetFileInfo: success.\n");
    return 0;
}

}  // extern "C"
