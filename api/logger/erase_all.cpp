#include "logger/erase_all.h"

#include <cstdint>

#include "platform/diagnostic_log.h"
#include "logger/library_state.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

constexpr int kMaxPolls = 181;
constexpr std::uint32_t kPollLength = 255;
constexpr std::uint32_t kFirstPollDelay = 2000;  // ms after the erase-all frame
constexpr std::uint32_t kPollInterval = 1000;    // ms between later polls

// Polls until the logger's first two bytes read 0, at most 181 times. A poll
// whose read fails tells nothing: the flag stays as it is (1 from the start)
// and the next poll follows, so a logger that cannot be asked is never
// reported as done. A handle whose device has gone (unplugged) never works
// again, so the next poll opens the channel anew first: a logger plugged in
// again is asked like any other.
void EraseWatcher(void* argument) {
    auto* channel = static_cast<DeviceChannel*>(argument);
    std::uint8_t poll[256] = {};
    bool deviceGone = false;
    for (int n = 1; n <= kMaxPolls; ++n) {
        platform::SleepMilliseconds(n == 1 ? kFirstPollDelay : kPollInterval);
        if (deviceGone && !channel->Open()) continue;
        deviceGone = false;
        if (!channel->VendorRead(poll, kPollLength)) {
            deviceGone = channel->LastControlFailure() == platform::ControlResult::kDeviceGone;
            continue;
        }
        int busy = (poll[0] << 8 | poll[1]) != 0 ? 1 : 0;
        eraseWorking.store(busy);
        if (busy == 0) break;
    }
}

}  // namespace

bool StartEraseWatcher(DeviceChannel& channel) {
    if (!platform::StartThread(EraseWatcher, &channel)) {
        LogPrintf("Error  FormatTreadStart:\tcould not start\tThread.\n");
        return false;
    }
    return true;
}

}  // namespace vkt
