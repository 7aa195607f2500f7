// Erasing all recordings (VKT_DeleteAllFiles): the erase-all frame and the
// format thread that follows the logger's erasure.
#pragma once

namespace vkt {

class DeviceChannel;

// Starts the format thread on the delete-all channel; 0 when it runs, 1 (with
// a log line) when it could not be created.
int FormatTreadStart(DeviceChannel& channel);

}  // namespace vkt
