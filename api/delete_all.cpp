// Erasing all recordings: the erase-all frame, then a format thread that asks
// the logger once a second whether it is still busy.
#include <atomic>
#include <cstdint>

#include "VKT_API.h"
#include "command_frames.h"
#include "delete_all.h"
#include "device_channel.h"
#include "platform/platform.h"

namespace vkt {

namespace {

constexpr int kMaxPolls = 181;
constexpr std::uint32_t kPollLength = 255;
constexpr std::uint32_t kFirstPollDelay = 2000;  // ms after the erase-all frame
constexpr std::uint32_t kPollInterval = 1000;    // ms between later polls

std::atomic<int> deleteAllWorking{0};

// The delete-all channel lives as long as the process: a format thread may
// still poll through it while the process ends, so it is never destroyed.
// Created once, also when two threads make their first call together.
DeviceChannel& DeleteAllChannel() {
    static DeviceChannel* channel = new DeviceChannel;
    return *channel;
}

// Polls until the logger's first two bytes read 0, at most 181 times.
void FormatThread(void* argument) {
    auto* channel = static_cast<DeviceChannel*>(argument);
    // Zeroed, so that a poll whose read delivers nothing before any read
    // succeeded counts as done rather than testing stale memory.
    std::uint8_t poll[256] = {};
    for (int n = 1; n <= kMaxPolls; ++n) {
        platform::Sleep(n == 1 ? kFirstPollDelay : kPollInterval);
        channel->VendorRead(poll, kPollLength);
        int busy = (poll[0] << 8 | poll[1]) != 0 ? 1 : 0;
        deleteAllWorking.store(busy);
        if (busy == 0) break;
    }
}

}  // namespace

int FormatTreadStart(DeviceChannel& channel) {
    if (!platform::StartThread(FormatThread, &channel)) {
        TTT_LogPrintf("Error  FormatTreadStart:\tcould not start\tThread.\n");
        return 1;
    }
    return 0;
}

}  // namespace vkt

extern "C" {

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void) {
    vkt::DeviceChannel& channel = vkt::DeleteAllChannel();
    if (!channel.Open()) {
        TTT_LogPrintf("Status VKT_DeleteAllFiles: not connected\tto USB.\n");
        return 1;
    }
    vkt::SendFrame(channel, vkt::kControllerAddress, vkt::kCommandEraseAll, 0x01);
    channel.SetUnit(0);
    vkt::deleteAllWorking.store(1);
    if (vkt::FormatTreadStart(channel) == 1) {
        TTT_LogPrintf("Error  VKT_DeleteAllFiles: could\tnot\tstart format thread\n");
        return 1;
    }
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void) { return vkt::deleteAllWorking.load(); }

}  // extern "C"
