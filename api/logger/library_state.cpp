#include "logger/library_state.h"

#include "transport/device_channel.h"

namespace vkt {

constinit RecordStateModel recordModel;
constinit std::atomic<int> deleteAllWorking{0};
constinit DownloadState downloadState;
VKT_CONSTINIT_MUTEX std::mutex downloadStartLock;

// Made once, also when two threads make their first call together.
DeviceChannel& DeleteAllChannel() {
    static DeviceChannel* channel = new DeviceChannel;
    return *channel;
}

DeviceChannel& DownloadChannel() {
    static DeviceChannel* channel = new DeviceChannel;
    return *channel;
}

}  // namespace vkt
