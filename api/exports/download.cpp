// The download: VKT_DownloadStart, VKT_DownloadStart2, VKT_DownloadCancel,
// VKT_DownloadGetProgress.
#include <cstdio>
#include <mutex>

#include "VKT_API.h"
#include "logger/directory_access.h"
#include "logger/download_engine.h"
#include "logger/library_state.h"
#include "logger/volume_reader.h"
#include "platform/diagnostic_log.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace {

vkt::DownloadState& state = vkt::downloadState;

static_assert(vkt::kProgressIdle == VKT_PROGRESS_IDLE && vkt::kProgressOutOfSpace == VKT_PROGRESS_OUT_OF_SPACE,
              "the progress codes are the header's");

// VKT_DownloadCancel with downloadStartLock held.
int CancelDownload() {
    if (state.running.load()) {
        state.cancelRequested.store(1);
        state.outOfSpace.store(0);
        vkt::LogPrintf("Status VKT_DownloadCancel: stopped.\n");
    } else {
        vkt::LogPrintf("Status VKT_DownloadCancel:\tno download\tpending.\n");
    }
    return 0;
}

int StartDownload(int index, const char* path) {
    if (state.running.load()) {
        vkt::LogPrintf("Status VKT_DownloadStart: start breaks running download.\n");
        CancelDownload();
        return 0;
    }
    vkt::DeviceChannel& channel = vkt::DownloadChannel();
    vkt::DirEntryList list;
    switch (vkt::AccessDirectory(channel, &list)) {
        case vkt::DirectoryAccess::kNotConnected:
            vkt::LogPrintf("Status VKT_DownloadStart: not connected\tto USB.\n");
            return 0;
        case vkt::DirectoryAccess::kNoUnits:
            vkt::LogPrintf("Error  VKT_DownloadStart: got no\tLUNs.\n");
            return 1;
        case vkt::DirectoryAccess::kNoDirectory:
            vkt::LogPrintf("Error  VKT_DownloadStart: got no\tdirectory\n");
            return 1;
        case vkt::DirectoryAccess::kEmptyVolume:
            return 0;
        case vkt::DirectoryAccess::kRead:
            break;
    }

    // The target is opened without truncating it, and a refused start removes
    // only a file that it created itself: a wrong index or too little space
    // never costs the caller a file that was there before.
    bool created = false;
    vkt::platform::OutputFile* output = vkt::platform::OpenOutputFile(path, &created);
    if (output == nullptr) {
        vkt::LogPrintf("Error  VKT_DownloadStart: could not open\t%s.\n", path ? path : "(null)");
        return 1;
    }
    auto refuse = [&](int code) {
        vkt::platform::CloseOutputFile(output);
        if (created) vkt::platform::RemoveFile(path);
        return code;
    };
    const vkt::DirEntryRecord* record = vkt::RecordOfIndex(list, index);
    if (record == nullptr) {
        vkt::LogPrintf("Error  VKT_DownloadStart: no recording\t%d (%u records listed).\n", index,
                      static_cast<unsigned>(list.Size()));
        return refuse(1);
    }
    // An existing target gives back what it takes on its file system when it
    // is emptied: its allocated blocks (a sparse file has fewer than its size
    // says), on the file system that really holds it (a symbolic link's
    // target), which is the one asked for its free space.
    std::uint64_t freeBytes = 0;
    const std::uint64_t reusable = created ? 0 : vkt::platform::OutputFileAllocated(output);
    if (vkt::platform::OutputFileFreeSpace(output, &freeBytes) && freeBytes + reusable < record->GetTotalSize()) {
        vkt::LogPrintf("Error  DownloadThreadStart: Not enough harddisk-memory left on device.\n");
        return refuse(VKT_DOWNLOAD_NO_ROOM);
    }
    if (!vkt::platform::TruncateOutputFile(output)) {
        vkt::LogPrintf("Error  VKT_DownloadStart: could not open\t%s.\n", path);
        return refuse(1);
    }
    channel.SetUnit(0);
    if (!vkt::DownloadThreadStart(channel, output, *record)) vkt::platform::CloseOutputFile(output);
    return 0;
}

}  // namespace

extern "C" {

VKT_EXPORT int VKT_CALL VKT_DownloadStart(int index, const char* path) {
    std::lock_guard<std::mutex> guard(vkt::downloadStartLock);
    return StartDownload(index, path);
}

VKT_EXPORT int VKT_CALL VKT_DownloadStart2(int index) {
    char folder[260];
    char path[260];
    if (!vkt::platform::FixedDownloadFolder(folder, sizeof folder)) {
        vkt::LogPrintf("Error  VKT_DownloadStart2: no download folder.\n");
        return 1;
    }
    vkt::platform::MakeDirectory(folder);
    int n = std::snprintf(path, sizeof path, "%s%c%s", folder, vkt::platform::kPathSeparator,
                          vkt::platform::kFixedDownloadFile);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        vkt::LogPrintf("Error  VKT_DownloadStart2: download folder name too long.\n");
        return 1;
    }
    vkt::LogPrintf("Status VKT_DownloadStart2: see %s\n", path);
    return VKT_DownloadStart(index, path);
}

VKT_EXPORT int VKT_CALL VKT_DownloadCancel(void) {
    std::lock_guard<std::mutex> guard(vkt::downloadStartLock);
    return CancelDownload();
}

VKT_EXPORT int VKT_CALL VKT_DownloadGetProgress(void) {
    if (state.outOfSpace.load() != 0) return vkt::kProgressOutOfSpace;
    return state.running.load() ? state.progress.load() : vkt::kProgressIdle;
}

}  // extern "C"
