// Version report and plug check.
#include "VKT_API.h"
#include "logger/library_version.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

extern "C" {

VKT_EXPORT int VKT_CALL VKT_GetDLLInfo(char* version, char* date) {
    if (version == nullptr || date == nullptr) return 1;
    vkt::FormatLibraryVersion(version, date);
    vkt::LogPrintf("Status GetDLLInfo: Date\t  =\t%s\n", date);
    vkt::LogPrintf("Status GetDLLInfo: Version =\t%s\n", version);
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_IsDatenloggerPluged(char* plugged) {
    if (plugged == nullptr) return 1;
    vkt::DeviceChannel channel;
    // A logger too busy to take the connection throughout the wait limit is
    // plugged in all the same.
    if (channel.Open() || channel.GaveUpWaiting()) {
        *plugged = 1;
    } else {
        *plugged = 0;
        vkt::LogPrintf("Status Logger is\tunplugged.\n");
    }
    return 0;
}

}  // extern "C"
