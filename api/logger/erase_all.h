// Erasing all recordings: after the erase-all frame, the erase watcher asks
// the logger once a second whether it is still busy and keeps
// eraseWorking (library_state.h) up to date.
#pragma once

namespace vkt {

class DeviceChannel;

// Starts the erase watcher on `channel`; false (with a log line) when it
// could not be created.
bool StartEraseWatcher(DeviceChannel& channel);

}  // namespace vkt
