// Start, stop and trigger a recording (exports). Start and stop are gated by
// the record-state model and launch its watchers; the logger is not asked.
#include "VKT_API.h"
#include "logger/command_frames.h"
#include "logger/library_state.h"
#include "logger/record_state_model.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

namespace {

// Body byte of the start, stop and trigger frames.
constexpr std::uint8_t kRecordingBody = 0x01;

}  // namespace

extern "C" {

VKT_EXPORT int VKT_CALL VKT_RecordStart(void) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordStart: not connected to\tUSB.\n");
        return 1;
    }
    if (vkt::recordModel.startPermitted.load() == 0) {
        vkt::LogPrintf("Status VKT_RecordStart: denied\n");
        return 0;
    }
    // The watcher clears the permissions itself once it runs.
    vkt::StartLagStartWatcher();
    vkt::SendFrame(channel, vkt::kControllerAddress, vkt::kCommandStartRecording, kRecordingBody);
    vkt::LogPrintf("Status VKT_RecordStart: success\n");
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_RecordStop(void) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordStop: not connected\tto USB.\n");
        return 1;
    }
    if (vkt::recordModel.stopPermitted.load() == 0) {
        vkt::LogPrintf("Status VKT_RecordStop: denied\n");
        return 0;
    }
    vkt::StartLagStopWatcher();
    vkt::SendFrame(channel, vkt::kControllerAddress, vkt::kCommandStopRecording, kRecordingBody);
    vkt::LogPrintf("Status VKT_RecordStop: success\n");
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_RecordTrigger(void) {
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordTrigger: not connected to USB.\n");
        return 1;
    }
    vkt::SendFrame(channel, vkt::kControllerAddress, vkt::kCommandTrigger, kRecordingBody);
    vkt::LogPrintf("Status VKT_RecordTrigger: command written to\tUSB.\n");
    return 0;
}

}  // extern "C"
