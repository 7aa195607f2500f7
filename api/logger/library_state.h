// Everything the library keeps for the whole process, in one place.
//
// Loading the library runs no code of its own: every variable here is
// constant-initialised (log off, start and stop permitted, no download,
// progress -1, no erasure), so it is valid before any export is called and
// whatever the order in which a program's static objects are made.
//
// The two kept channels, of the delete-all and of the download, are made on
// first use and never destroyed. The threads that the library starts are
// detached and never joined: a format thread or download worker may still be
// sending through its channel while the process ends and runs its exit
// handlers, and destroying the channel then would close the device and free
// the mutex under a command in flight. The same holds for the device locks
// of the transport (device_channel.cpp) and the platform's clock, which live
// below this layer and follow the same rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "logger/record_state_model.h"
#include "platform/platform.h"

namespace vkt {

class DeviceChannel;

// Progress codes of VKT_DownloadGetProgress besides 0..100.
inline constexpr int kProgressIdle = -1;
inline constexpr int kProgressOutOfSpace = -10;

// One download at a time. `running` is set before the worker is created and
// cleared by the worker when it is done with the file, so that a worker that
// ends at once can never leave a download marked as running. The plain
// fields are written by VKT_DownloadStart before the worker exists and then
// used by the worker alone until it clears `running`.
struct DownloadState {
    std::atomic<bool> running{false};
    std::atomic<int> cancelRequested{0};
    std::atomic<int> outOfSpace{0};
    std::atomic<int> progress{kProgressIdle};
    std::uint64_t totalSize = 0;
    std::uint64_t remaining = 0;
    std::uint32_t nextSector = 0;
    platform::OutputFile* output = nullptr;
    DeviceChannel* channel = nullptr;
};

// The record-state model of the recording exports and their watchers.
extern constinit RecordStateModel recordModel;

// VKT_DeleteAllFiles_IsWorking: 1 from an erase-all until the logger is done.
extern constinit std::atomic<int> eraseWorking;

extern constinit DownloadState downloadState;

// Downloads of the handles (vktl.h) running now, each on its caller's thread.
extern constinit std::atomic<int> handleDownloads;
// Whether a download of this process runs, through either face: an erase
// then is refused. Asked with downloadStartLock held, under which both faces
// start their downloads.
bool DownloadRunning();
// Serialises the download's start and cancel exports, so that two callers
// cannot both find no download running and start one each, and orders a
// cancel against the worker's end (download_engine.cpp).
// (MinGW's std::mutex has no constant initialiser: there it is set up when
// the library is loaded, which only stores its initial value.)
#ifdef __MINGW32__
#define VKT_CONSTINIT_MUTEX
#else
#define VKT_CONSTINIT_MUTEX constinit
#endif
extern VKT_CONSTINIT_MUTEX std::mutex downloadStartLock;

// The kept channels (see above).
DeviceChannel& EraseChannel();
DeviceChannel& DownloadChannel();

// After a fork() the child can use the library at once: no download, erase
// watch or recording watcher is believed running there, and no lock held by
// one of the parent's threads is held in the child. Called (once is enough)
// before anything that starts a thread or keeps a channel.
void WatchForks();

}  // namespace vkt
