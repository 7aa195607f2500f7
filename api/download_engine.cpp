#include "download_engine.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "VKT_API.h"
#include "device_channel.h"
#include "platform/platform.h"
#include "volume_reader.h"

namespace vkt {

namespace {

constexpr int kNoSpaceLeft = ENOSPC;

// One download at a time. `running` is set before the worker is created and
// cleared by the worker when it is done with the file, so that a worker that
// ends at once can never leave a download marked as running. The fields below
// it are written by VKT_DownloadStart before the worker exists and then used
// by the worker alone until it clears `running`.
struct DownloadState {
    std::atomic<bool> running{false};
    std::atomic<int> cancelRequested{0};
    std::atomic<int> outOfSpace{0};
    std::atomic<int> progress{kProgressIdle};
    std::uint64_t totalSize = 0;
    std::uint64_t remaining = 0;
    std::uint32_t nextSector = 0;
    std::FILE* output = nullptr;
    DeviceChannel* channel = nullptr;
};

DownloadState state;

// Serialises the start and cancel exports, so that two callers cannot both
// find no download running and start one each.
std::mutex startLock;

// The download channel lives as long as the process: a worker may still read
// through it while the process ends, so it is never destroyed.
DeviceChannel& DownloadChannel() {
    static DeviceChannel* channel = new DeviceChannel;
    return *channel;
}

// Writes `length` bytes; false when the file did not take them all.
bool WriteChunk(const std::uint8_t* data, std::size_t length) {
    return std::fwrite(data, 1, length, state.output) == length;
}

void DownloadThreadProc(void*) {
    errno = 0;
    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::uint64_t copied = 0;
    while (state.remaining != 0) {
        std::uint16_t sectors = kChunkSectors;
        std::size_t bytes = kChunkBytes;
        if (state.remaining < kChunkBytes) {
            sectors = static_cast<std::uint16_t>((state.remaining + 511) / 512);
            bytes = static_cast<std::size_t>(state.remaining);
        }
        // A failed read appends nothing, also for the last chunk, and is
        // reported: the file then holds only what was read before.
        if (!state.channel->ReadSectors(0, state.nextSector, sectors, buffer.data())) {
            TTT_LogPrintf("Error  DownloadThreadProc: read of sector\t%u failed, %llu of %llu bytes copied.\n",
                          state.nextSector, static_cast<unsigned long long>(copied),
                          static_cast<unsigned long long>(state.totalSize));
            break;
        }
        state.remaining -= bytes;
        state.nextSector += sectors;
        // The socket reads leave their own error numbers behind; only what
        // this write reports counts.
        errno = 0;
        bool written = WriteChunk(buffer.data(), bytes);
        if (errno == kNoSpaceLeft) {
            state.outOfSpace.store(1);
            TTT_LogPrintf("Error  DownloadThreadStart: No space left on device.\n");
            break;
        }
        if (!written) {
            TTT_LogPrintf("Error  DownloadThreadProc: write failed (error %d), %llu of %llu bytes copied.\n",
                          errno, static_cast<unsigned long long>(copied),
                          static_cast<unsigned long long>(state.totalSize));
            break;
        }
        copied += bytes;
        if (state.cancelRequested.load() == 1 || state.remaining == 0) break;
        state.progress.store(DownloadProgress(state.remaining, state.totalSize));
    }
    if (state.output != nullptr) {
        if (std::fclose(state.output) != 0 && errno == kNoSpaceLeft) state.outOfSpace.store(1);
        state.output = nullptr;
    }
    state.progress.store(kProgressIdle);
    state.running.store(false);
    // A pause before the thread ends, as callers may expect the thread to
    // outlive the download by a second.
    platform::Sleep(1000);
}

}  // namespace

int DownloadProgress(std::uint64_t remaining, std::uint64_t total) {
    float quotient = static_cast<float>(static_cast<double>(remaining) / static_cast<double>(total) * 100.0);
    return 100 - static_cast<int>(quotient);
}

int DownloadThreadStart(DeviceChannel& channel) {
    state.cancelRequested.store(0);
    state.outOfSpace.store(0);
    state.channel = &channel;
    state.running.store(true);
    if (!platform::StartThread(DownloadThreadProc, nullptr)) {
        state.running.store(false);
        TTT_LogPrintf("Error  DownloadThreadStart: could not create\tdownload thread.\n");
        return 1;
    }
    TTT_LogPrintf("Status DownloadThreadStart: thread created.\n");
    return 0;
}

}  // namespace vkt

using vkt::state;

namespace {

int StartDownload(int index, const char* path) {
    if (state.running.load()) {
        TTT_LogPrintf("Status VKT_DownloadStart: start breaks running download.\n");
        VKT_DownloadCancel();
        return 0;
    }
    vkt::DeviceChannel& channel = vkt::DownloadChannel();
    if (!channel.Open()) {
        TTT_LogPrintf("Status VKT_DownloadStart: not connected\tto USB.\n");
        return 0;
    }
    std::uint8_t luns = 0;
    if (!channel.CheckLuns(&luns)) {
        TTT_LogPrintf("Error  VKT_DownloadStart: got no\tLUNs.\n");
        return 1;
    }
    std::uint32_t directoryLba = 0;
    if (!channel.GetDirectoryLba(0, &directoryLba)) {
        TTT_LogPrintf("Error  VKT_DownloadStart: got no\tdirectory\n");
        return 1;
    }
    if (directoryLba == 0) return 0;
    vkt::DirEntryList list;
    channel.ReadDirectory(0, directoryLba, &list);

    if (path == nullptr) {
        TTT_LogPrintf("Error  VKT_DownloadStart: could not open\t%s.\n", "(null)");
        return 1;
    }
    std::FILE* output = std::fopen(path, "wb");
    if (output == nullptr) {
        TTT_LogPrintf("Error  VKT_DownloadStart: could not open\t%s.\n", path);
        return 1;
    }
    // Unbuffered: every chunk reaches the file system in its own write, so a
    // full disk shows at the write that hit it.
    std::setvbuf(output, nullptr, _IONBF, 0);

    // Index n is record n + 2; an index that names no record is refused and
    // the file just created is removed again.
    const vkt::DirEntryRecord* record = nullptr;
    if (index >= -2 && index <= INT32_MAX - 2) record = list.At(static_cast<std::size_t>(index + 2));
    if (record == nullptr) {
        std::fclose(output);
        std::remove(path);
        TTT_LogPrintf("Error  VKT_DownloadStart: no recording\t%d (%u records listed).\n", index,
                      static_cast<unsigned>(list.Size()));
        return 1;
    }
    state.totalSize = record->GetTotalSize();
    state.remaining = state.totalSize;
    state.nextSector = record->GetFirstSector();

    std::uint64_t freeBytes = 0;
    if (vkt::platform::FreeDiskSpace(path, &freeBytes) && freeBytes < state.totalSize) {
        std::fclose(output);
        std::remove(path);
        TTT_LogPrintf("Error  DownloadThreadStart: Not enough harddisk-memory left on device.\n");
        return 3;
    }
    state.output = output;
    channel.SetUnit(0);
    if (vkt::DownloadThreadStart(channel) == 1) {
        std::fclose(output);
        state.output = nullptr;
    }
    return 0;
}

}  // namespace

extern "C" {

VKT_EXPORT int VKT_CALL VKT_DownloadStart(int index, const char* path) {
    std::lock_guard<std::mutex> guard(vkt::startLock);
    return StartDownload(index, path);
}

VKT_EXPORT int VKT_CALL VKT_DownloadStart2(int index) {
    char folder[260];
    char path[260];
    if (!vkt::platform::FixedDownloadFolder(folder, sizeof folder)) {
        TTT_LogPrintf("Error  VKT_DownloadStart2: no download folder.\n");
        return 1;
    }
    vkt::platform::CreateDirectory(folder);
    int n = std::snprintf(path, sizeof path, "%s%cVKT.QZx", folder, vkt::platform::kPathSeparator);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        TTT_LogPrintf("Error  VKT_DownloadStart2: download folder name too long.\n");
        return 1;
    }
    TTT_LogPrintf("Status VKT_DownloadStart2: see %s\n", path);
    return VKT_DownloadStart(index, path);
}

VKT_EXPORT int VKT_CALL VKT_DownloadCancel(void) {
    if (state.running.load()) {
        state.cancelRequested.store(1);
        state.outOfSpace.store(0);
        TTT_LogPrintf("Status VKT_DownloadCancel: stopped.\n");
    } else {
        TTT_LogPrintf("Status VKT_DownloadCancel:\tno download\tpending.\n");
    }
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_DownloadGetProgress(void) {
    if (state.outOfSpace.load() != 0) return vkt::kProgressOutOfSpace;
    return state.running.load() ? state.progress.load() : vkt::kProgressIdle;
}

}  // extern "C"
