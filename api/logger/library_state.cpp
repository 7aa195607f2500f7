#include "logger/library_state.h"

#include "transport/device_channel.h"

#include <new>

namespace vkt {

constinit RecordStateModel recordModel;
constinit std::atomic<int> eraseWorking{0};
constinit DownloadState downloadState;
VKT_CONSTINIT_MUTEX std::mutex downloadStartLock;
constinit std::atomic<int> handleDownloads{0};

bool DownloadRunning() { return downloadState.running.load() || handleDownloads.load() > 0; }

namespace {

// The kept channels once made, for the fork handler (which must not make
// them).
std::atomic<DeviceChannel*> keptErase{nullptr};
std::atomic<DeviceChannel*> keptDownload{nullptr};

DeviceChannel* Keep(std::atomic<DeviceChannel*>* slot) {
    WatchForks();
    auto* channel = new DeviceChannel;
    slot->store(channel);
    return channel;
}

// In the child of a fork only the forking thread lives: the download worker,
// the format thread and the watchers of the parent do not, nor do the locks
// they held. The child starts as a program that has just loaded the library,
// with the log switch and the kept channels' settings of its parent.
void ResetInChild() {
    new (&downloadStartLock) std::mutex;
    // The parent's output file stays the parent's: it is neither written nor
    // closed here.
    downloadState.output = nullptr;
    downloadState.channel = nullptr;
    downloadState.cancelRequested.store(0);
    downloadState.outOfSpace.store(0);
    downloadState.progress.store(kProgressIdle);
    downloadState.running.store(false);
    eraseWorking.store(0);
    handleDownloads.store(0);
    recordModel.startPermitted.store(1);
    recordModel.stopPermitted.store(1);
    recordModel.stopRequested.store(0);
    recordModel.lagSeconds.store(0);
    recordModel.waitingForRecord.store(0);
    recordModel.waitingForStop.store(0);
    for (auto* slot : {&keptErase, &keptDownload})
        if (DeviceChannel* channel = slot->load()) channel->ForgetCommandsAfterFork();
}

}  // namespace

void WatchForks() {
    static std::once_flag once;
    std::call_once(once, [] { platform::AtFork(nullptr, nullptr, ResetInChild); });
}

// Made once, also when two threads make their first call together.
DeviceChannel& EraseChannel() {
    static DeviceChannel* channel = Keep(&keptErase);
    return *channel;
}

DeviceChannel& DownloadChannel() {
    static DeviceChannel* channel = Keep(&keptDownload);
    return *channel;
}

}  // namespace vkt
