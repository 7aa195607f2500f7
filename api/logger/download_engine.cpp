#include "logger/download_engine.h"

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/diagnostic_log.h"
#include "logger/library_state.h"
#include "logger/volume_reader.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

DownloadState& state = downloadState;

// The download's two buffers and their hand-over between the worker, which
// reads chunk k + 1 from the logger, and the writer, which meanwhile appends
// chunk k to the file. A chunk is handed over with the bytes that remain
// behind it, which is all the writer needs for the progress.
struct Pipeline {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint8_t> buffers[2];
    std::size_t bytes[2] = {};
    std::uint64_t remainingAfter[2] = {};
    bool queued[2] = {};         // handed to the writer and not yet written
    int nextToWrite = 0;         // buffers are written in the order they were read
    bool readerDone = false;     // no further chunk will come
    bool writerEnded = false;    // the writer takes no further chunk and has left its loop
    std::uint64_t copied = 0;    // bytes in the file
    bool noSpace = false;
};

// Appends one chunk; false when the download must end there (full disk,
// failed write, or the last chunk). Used by the writer, or by the
// worker itself when no writer thread could be started.
bool WriteChunk(Pipeline& p, const std::uint8_t* data, std::size_t bytes, std::uint64_t remainingAfter) {
    const platform::WriteResult written = platform::AppendToOutputFile(state.output, data, bytes);
    if (written == platform::WriteResult::kNoSpace) {
        p.noSpace = true;
        LogPrintf("Error  DownloadThreadStart: No space left on device.\n");
        return false;
    }
    if (written != platform::WriteResult::kOk) {
        LogPrintf("Error  DownloadThreadProc: write failed, %llu of %llu bytes copied.\n",
                      static_cast<unsigned long long>(p.copied), static_cast<unsigned long long>(state.totalSize));
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.copied += bytes;
    }
    return remainingAfter != 0;
}

// The progress after chunk k is shown once chunk k is read and on its way to
// the file, before chunk k + 1 is asked of the logger, as callers have always
// seen it; none after the last chunk.
void ShowProgress(std::uint64_t remainingAfter) {
    if (remainingAfter != 0) state.progress.store(DownloadProgress(remainingAfter, state.totalSize));
}

// Runs until the reader is done and everything is written, or a chunk ends
// the download. The pipeline is shared: the worker may leave as soon as it
// sees writerEnded, while this thread is still letting go of the lock.
void WriterThread(void* argument) {
    std::unique_ptr<std::shared_ptr<Pipeline>> owner(static_cast<std::shared_ptr<Pipeline>*>(argument));
    const std::shared_ptr<Pipeline> shared = *owner;
    Pipeline& p = *shared;
    std::unique_lock<std::mutex> guard(p.lock);
    for (;;) {
        p.changed.wait(guard, [&] { return p.queued[p.nextToWrite] || p.readerDone; });
        const int i = p.nextToWrite;
        if (!p.queued[i]) break;  // the reader is done and everything is written
        guard.unlock();
        const bool goOn = WriteChunk(p, p.buffers[i].data(), p.bytes[i], p.remainingAfter[i]);
        guard.lock();
        p.queued[i] = false;
        p.nextToWrite = 1 - i;
        p.changed.notify_all();
        if (!goOn) break;
    }
    p.writerEnded = true;
    p.changed.notify_all();
}

// A write that takes this long (milliseconds, on the platform clock) kept
// the worker from reading: later chunks go to the writer thread.
constexpr std::uint64_t kSlowWriteMilliseconds = 2;

void DownloadThreadProc(void*) {
    const auto shared = std::make_shared<Pipeline>();
    Pipeline& p = *shared;
    p.buffers[0].resize(kChunkBytes);
    p.buffers[1].resize(kChunkBytes);
    // Without a writer thread the worker writes each chunk itself, one after
    // the other.
    auto* handle = new std::shared_ptr<Pipeline>(shared);
    const bool overlapped = platform::StartThread(WriterThread, handle);
    if (!overlapped) delete handle;
    int fill = 0;
    // The worker writes each chunk itself while the file system takes it at
    // once (into the page cache, microseconds): handing it to the writer
    // would cost two thread switches for nothing. Once a write has kept the
    // worker waiting (the file system holds writes back, or a slow medium),
    // the writer takes every later chunk while the worker reads the next.
    bool handOver = false;
    while (state.remaining != 0) {
        {
            std::unique_lock<std::mutex> guard(p.lock);
            // The buffer to fill must be written first; a writer that has
            // stopped ends the download.
            p.changed.wait(guard, [&] { return !p.queued[fill] || p.writerEnded; });
            if (p.writerEnded) break;
        }
        std::uint16_t sectors = kChunkSectors;
        std::size_t bytes = kChunkBytes;
        if (state.remaining < kChunkBytes) {
            sectors = static_cast<std::uint16_t>((state.remaining + 511) / 512);
            bytes = static_cast<std::size_t>(state.remaining);
        }
        // A failed read appends nothing, also for the last chunk, and is
        // reported once the chunks before it are in the file: the file then
        // holds only what was read before.
        if (!state.channel->ReadSectors(0, state.nextSector, sectors, p.buffers[fill].data())) {
            std::unique_lock<std::mutex> guard(p.lock);
            p.changed.wait(guard, [&] { return (!p.queued[0] && !p.queued[1]) || p.writerEnded; });
            LogPrintf("Error  DownloadThreadProc: read of sector\t%u failed, %llu of %llu bytes copied.\n",
                          state.nextSector, static_cast<unsigned long long>(p.copied),
                          static_cast<unsigned long long>(state.totalSize));
            break;
        }
        state.remaining -= bytes;
        state.nextSector += sectors;
        // A cancel is seen between chunks: the chunk whose read was under way
        // is still written, and no further chunk is read.
        const bool cancelled = state.cancelRequested.load() == 1;
        if (!overlapped || !handOver) {
            const std::uint64_t before = platform::NowMilliseconds();
            if (!WriteChunk(p, p.buffers[fill].data(), bytes, state.remaining) || cancelled) break;
            if (platform::NowMilliseconds() - before >= kSlowWriteMilliseconds) handOver = true;
            ShowProgress(state.remaining);
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(p.lock);
            p.bytes[fill] = bytes;
            p.remainingAfter[fill] = state.remaining;
            p.queued[fill] = true;
            p.changed.notify_all();
        }
        if (cancelled) break;
        ShowProgress(state.remaining);
        fill = 1 - fill;
    }
    if (overlapped) {
        std::unique_lock<std::mutex> guard(p.lock);
        p.readerDone = true;
        p.changed.notify_all();
        p.changed.wait(guard, [&] { return p.writerEnded; });
    }
    const bool noSpace = p.noSpace;
    bool closeNoSpace = false;
    if (state.output != nullptr) {
        if (platform::CloseOutputFile(state.output) == platform::WriteResult::kNoSpace) closeNoSpace = true;
        state.output = nullptr;
    }
    {
        // The out-of-space mark and the end of the download become visible
        // together, under the lock that a cancel holds while it tests
        // `running`: a cancel can no longer clear the mark of a download that
        // has already ended on a full disk.
        std::lock_guard<std::mutex> guard(downloadStartLock);
        if (noSpace || closeNoSpace) state.outOfSpace.store(1);
        state.progress.store(kProgressIdle);
        state.running.store(false);
    }
    // A pause before the thread ends, as callers may expect the thread to
    // outlive the download by a second.
    platform::SleepMilliseconds(1000);
}

}  // namespace

const DirEntryRecord* RecordOfIndex(const DirEntryList& list, int index) {
    // Index n is row n - 1 of the listing, which shows the records from the
    // first after the leading ones on.
    constexpr int kOffset = static_cast<int>(kLeadingRecords) - 1;
    if (index < -kOffset || index > INT_MAX - kOffset) return nullptr;
    return list.At(static_cast<std::size_t>(index + kOffset));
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
        LogPrintf("Error  DownloadThreadStart: could not create\tdownload thread.\n");
        return false;
    }
    LogPrintf("Status DownloadThreadStart: thread created.\n");
    return true;
}

}  // namespace vkt
