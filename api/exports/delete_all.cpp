// Erase all recordings: VKT_DeleteAllFiles, VKT_DeleteAllFiles_IsWorking.
#include "VKT_API.h"
#include "logger/command_frames.h"
#include "logger/delete_all.h"
#include "logger/library_state.h"
#include "transport/device_channel.h"

extern "C" {

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void) {
    // The shared channel, not a local one, because the format thread goes on using it after this
    // export has returned.
    vkt::DeviceChannel& channel = vkt::DeleteAllChannel();
    if (!channel.Open()) {
        TTT_LogPrintf("Status VKT_DeleteAllFiles: not connected\tto USB.\n");
        return 1;
    }
    vkt::SendFrame(channel, vkt::kControllerAddress, vkt::kCommandEraseAll, 0x01);
    channel.SetUnit(0);
    // Set before the thread is started, so that a caller polling right after this export reads 1,
    // and a 0 stored by a fast thread is not overwritten.
    vkt::deleteAllWorking.store(1);
    if (!vkt::FormatTreadStart(channel)) {
        TTT_LogPrintf("Error  VKT_DeleteAllFiles: could\tnot\tstart format thread\n");
        return 1;
    }
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void) { return vkt::deleteAllWorking.load(); }

}  // extern "C"
