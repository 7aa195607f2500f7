// Erase all recordings: VKT_DeleteAllFiles, VKT_DeleteAllFiles_IsWorking.
#include "VKT_API.h"

#include <mutex>

#include "logger/command_frames.h"
#include "logger/erase_all.h"
#include "logger/library_state.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

extern "C" {

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void) {
    // An erase under a running download would leave the download's file with
    // bytes that are not the recording's, and the download would end as if
    // complete: refused. Asked before the device is opened (the download
    // holds it), and again under the lock that a download's start takes, so
    // that none starts before the frame is out.
    auto downloading = [] {
        if (!vkt::DownloadRunning()) return false;
        vkt::LogPrintf("Error  VKT_DeleteAllFiles: a download is running.\n");
        return true;
    };
    if (downloading()) return 1;
    vkt::DeviceChannel& channel = vkt::EraseChannel();
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_DeleteAllFiles: not connected\tto USB.\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(vkt::downloadStartLock);
        if (downloading()) return 1;
        vkt::SendFrame(channel, vkt::kControllerAddress, vkt::kCommandEraseAll, 0x01);
    }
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
