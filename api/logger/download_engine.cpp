#include "logger/download_engine.h"

#include <climits>
#include <mutex>
#include <vector>

#include "VKT_API.h"
#include "logger/library_state.h"
#include "logger/volume_reader.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

DownloadState& state = downloadState;

void DownloadThreadProc(void*) {
    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::uint64_t copied = 0;
    bool noSpace = false;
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
        const platform::WriteResult written = platform::AppendToOutputFile(state.output, buffer.data(), bytes);
        if (written == platform::WriteResult::kNoSpace) {
            noSpace = true;
            TTT_LogPrintf("Error  DownloadThreadStart: No space left on device.\n");
            break;
        }
        if (written != platform::WriteResult::kOk) {
            TTT_LogPrintf("Error  DownloadThreadProc: write failed, %llu of %llu bytes copied.\n",
                          static_cast<unsigned long long>(copied), static_cast<unsigned long long>(state.totalSize));
            break;
        }
        copied += bytes;
        if (state.cancelRequested.load() == 1 || state.remaining == 0) break;
        state.progress.store(DownloadProgress(state.remaining, state.totalSize));
    }
    if (state.output != nullptr) {
        if (platform::CloseOutputFile(state.output) == platform::WriteResult::kNoSpace) noSpace = true;
        state.output = nullptr;
    }
    {
        // The out-of-space mark and the end of the download become visible
        // together, under the lock that a cancel holds while it tests
        // `running`: a cancel can no longer clear the mark of a download that
        // has already ended on a full disk.
        std::lock_guard<std::mutex> guard(downloadStartLock);
        if (noSpace) state.outOfSpace.store(1);
        state.progress.store(kProgressIdle);
        state.running.store(false);
    }
    // A pause before the thread ends, as callers may expect the thread to
    // outlive the download by a second.
    platform::SleepMilliseconds(1000);
}

}  // namespace

const DirEntryRecord* RecordOfIndex(const DirEntryList& list, int index) {
    if (index < -2 || index > INT_MAX - 2) return nullptr;
    return list.At(static_cast<std::size_t>(index + 2));
}

int DownloadProgress(std::uint64_t remaining, std::uint64_t total) {
    float quotient = static_cast<float>(static_cast<double>(remaining) / static_cast<double>(total) * 100.0);
    return 100 - static_cast<int>(quotient);
}

bool DownloadThreadStart(DeviceChannel& channel, platform::OutputFile* output, const DirEntryRecord& record) {
    state.totalSize = record.GetTotalSize();
    state.remaining = state.totalSize;
    state.nextSector = record.GetFirstSector();
    state.output = output;
    state.cancelRequested.store(0);
    state.outOfSpace.store(0);
    state.channel = &channel;
    state.running.store(true);
    if (!platform::StartThread(DownloadThreadProc, nullptr)) {
        state.output = nullptr;
        state.running.store(false);
        TTT_LogPrintf("Error  DownloadThreadStart: could not create\tdownload thread.\n");
        return false;
    }
    TTT_LogPrintf("Status DownloadThreadStart: thread created.\n");
    return true;
}

}  // namespace vkt
