// Erasing all recordings: after the erase-all frame, the erase watcher asks
// the logger once a second whether it is still busy and keeps
// eraseWorking (library_state.h) up to date.
#pragma once

#include <cstdint>

#include "logger/recording_control.h"

namespace vkt {

class DeviceChannel;

// The logger's answer to one poll after the erase-all frame.
enum class ErasePoll {
    kBusy,        // still erasing
    kDone,        // the first two bytes of its answer read 0
    kNoAnswer,    // the read failed; the logger is still there
    kDeviceGone,  // the device went away; only a new open reaches it again
};

// The poll's timing: the first this long after the frame, then one a second,
// at most kMaxErasePolls in all.
inline constexpr std::uint32_t kFirstErasePollDelay = 2000;  // ms
inline constexpr std::uint32_t kErasePollInterval = 1000;    // ms
inline constexpr int kMaxErasePolls = 181;

// Sends the erase-all frame, under the lock that every download's start
// takes: an erase under a running download of this process would leave the
// download's file with bytes that are not the recording's, so it is refused
// then (kDenied), and no download starts before the frame is out.
Sent SendEraseAll(DeviceChannel& channel);

// Asks the logger once whether it is still erasing.
ErasePoll PollErase(DeviceChannel& channel);

// Starts the erase watcher on `channel`; false (with a log line) when it
// could not be created.
bool StartEraseWatcher(DeviceChannel& channel);

}  // namespace vkt
