// Erasing all recordings: after the erase-all frame, the format thread asks
// the logger once a second whether it is still busy and keeps
// deleteAllWorking (library_state.h) up to date.
#pragma once

namespace vkt {

class DeviceChannel;

// Starts the format thread on `channel`; false (with a log line) when it
// could not be created.
bool FormatTreadStart(DeviceChannel& channel);

}  // namespace vkt
