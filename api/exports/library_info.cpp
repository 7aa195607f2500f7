// Version report and plug check.
#include <cstdio>

#include "VKT_API.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 15;
constexpr int kDateDay = 11;
constexpr int kDateMonth = 9;
constexpr int kDateYear = 2009;

}  // namespace

extern "C" {

VKT_EXPORT int VKT_CALL VKT_GetDLLInfo(char* version, char* date) {
    if (version == nullptr || date == nullptr) return 1;
    std::sprintf(date, "%2.2d.%2.2d.%4.4d", kDateDay, kDateMonth, kDateYear);
    std::sprintf(version, "%d.%2.2d", kVersionMajor, kVersionMinor);
    vkt::LogPrintf("Status GetDLLInfo: Date\t  =\t%s\n", date);
    vkt::LogPrintf("Status GetDLLInfo: Version =\t%s\n", version);
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_IsDatenloggerPluged(char* plugged) {
    if (plugged == nullptr) return 1;
    vkt::DeviceChannel channel;
    if (channel.Open()) {
        *plugged = 1;
    } else {
        *plugged = 0;
        vkt::LogPrintf("Status Logger is\tunplugged.\n");
    }
    return 0;
}

}  // extern "C"
