// Start, stop and trigger a recording (exports). Start and stop are gated by
// the record-state model and launch its watchers; the logger is not asked.
#include "VKT_API.h"
#include "logger/recording_control.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

extern "C" {

VKT_EXPORT int VKT_CALL VKT_RecordStart(void) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordStart: not connected to\tUSB.\n");
        return 1;
    }
    if (vkt::StartRecording(channel) == vkt::Sent::kDenied) {
        vkt::LogPrintf("Status VKT_RecordStart: denied\n");
        return 0;
    }
    vkt::LogPrintf("Status VKT_RecordStart: success\n");
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_RecordStop(void) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordStop: not connected\tto USB.\n");
        return 1;
    }
    if (vkt::StopRecording(channel) == vkt::Sent::kDenied) {
        vkt::LogPrintf("Status VKT_RecordStop: denied\n");
        return 0;
    }
    vkt::LogPrintf("Status VKT_RecordStop: success\n");
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_RecordTrigger(void) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordTrigger: not connected to USB.\n");
        return 1;
    }
    vkt::TriggerRecording(channel);
    vkt::LogPrintf("Status VKT_RecordTrigger: command written to\tUSB.\n");
    return 0;
}

}  // extern "C"
