#include "logger/erase_all.h"

#include <cstdint>
#include <mutex>

#include "platform/diagnostic_log.h"
#include "logger/command_frames.h"
#include "logger/library_state.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

constexpr std::uint32_t kPollLength = 255;

// Polls until the logger's first two bytes read 0, at most kMaxErasePolls
// times. A poll whose read fails tells nothing: the flag stays as it is (1
// from the start) and the next poll follows, so a logger that cannot be
// asked is never reported as done. A handle whose device has gone (unplugged)
// never works again, so the next poll opens the channel anew first: a logger
// plugged in again is asked like any other.
void EraseWatcher(void* argument) {
    auto* channel = static_cast<DeviceChannel*>(argument);
    bool deviceGone = false;
    for (int n = 1; n <= kMaxErasePolls; ++n) {
        platform::SleepMilliseconds(n == 1 ? kFirstErasePollDelay : kErasePollInterval);
        if (deviceGone && !channel->Open()) continue;
        deviceGone = false;
        const ErasePoll poll = PollErase(*channel);
        if (poll == ErasePoll::kDeviceGone) deviceGone = true;
        if (poll == ErasePoll::kBusy || poll == ErasePoll::kDone) eraseWorking.store(poll == ErasePoll::kBusy ? 1 : 0);
        if (poll == ErasePoll::kDone) break;
    }
}

}  // namespace

Sent SendEraseAll(DeviceChannel& channel) {
    std::lock_guard<std::mutex> guard(downloadStartLock);
    if (DownloadRunning()) return Sent::kDenied;
    return SendFrame(channel, kControllerAddress, kCommandEraseAll, 0x01) ? Sent::kWritten : Sent::kNotWritten;
}

ErasePoll PollErase(DeviceChannel& channel) {
    std::uint8_t poll[256] = {};
    if (!channel.VendorRead(poll, kPollLength))
        return channel.LastControlFailure() == platform::ControlResult::kDeviceGone ? ErasePoll::kDeviceGone
                                                                                     : ErasePoll::kNoAnswer;
    return (poll[0] << 8 | poll[1]) != 0 ? ErasePoll::kBusy : ErasePoll::kDone;
}

bool StartEraseWatcher(DeviceChannel& channel) {
    if (!platform::StartThread(EraseWatcher, &channel)) {
        LogPrintf("Error  FormatTreadStart:\tcould not start\tThread.\n");
        return false;
    }
    return true;
}

}  // namespace vkt
