// Erase all recordings: VKT_DeleteAllFiles, VKT_DeleteAllFiles_IsWorking.
#include "VKT_API.h"

#include "logger/erase_all.h"
#include "logger/library_state.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

extern "C" {

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void) {
    // Refused while a download of this process runs (SendEraseAll): asked
    // before the device is opened too, as the download holds it.
    auto refused = [] {
        vkt::LogPrintf("Error  VKT_DeleteAllFiles: a download is running.\n");
        return 1;
    };
    if (vkt::DownloadRunning()) return refused();
    vkt::DeviceChannel& channel = vkt::EraseChannel();
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_DeleteAllFiles: not connected\tto USB.\n");
        return 1;
    }
    if (vkt::SendEraseAll(channel) == vkt::Sent::kDenied) return refused();
    channel.SetUnit(0);
    vkt::eraseWorking.store(1);
    if (!vkt::StartEraseWatcher(channel)) {
        vkt::LogPrintf("Error  VKT_DeleteAllFiles: could\tnot\tstart format thread\n");
        return 1;
    }
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void) { return vkt::eraseWorking.load(); }

}  // extern "C"
