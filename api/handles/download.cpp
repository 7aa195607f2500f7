// The download of a handle, on the caller's thread, and its cancel token.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "handles/logger_handle.h"
#include "logger/directory_access.h"
#include "logger/download_engine.h"
#include "logger/library_state.h"
#include "logger/recording_copy.h"
#include "logger/recording_list.h"
#include "logger/volume_reader.h"
#include "platform/diagnostic_log.h"
#include "platform/platform.h"

static_assert(VKTL_CHUNK_BYTES == vkt::kChunkBytes, "the header states the download's chunk");

struct vktl_cancel {
    std::atomic<int> set{0};
};

using namespace vkt::handles;

namespace {

struct Watch {
    vktl_progress_fn progress;
    void* context;
    vktl_cancel* cancel;
};

bool GoOn(void* raw, std::uint64_t held, std::uint64_t total) {
    const Watch& watch = *static_cast<const Watch*>(raw);
    if (watch.progress != nullptr && watch.progress(watch.context, held, total) != 0) return false;
    return watch.cancel == nullptr || watch.cancel->set.load() == 0;
}

// The same recording: the same entry where it was, of the same size.
bool SameRecording(const vkt::DirEntryRecord& a, const vkt::DirEntryRecord& b) {
    char x[vkt::DirEntryRecord::kNameTextSize], y[vkt::DirEntryRecord::kNameTextSize];
    a.CopyRecordText(x);
    b.CopyRecordText(y);
    return std::string(x) == y && a.GetTotalSize() == b.GetTotalSize() && a.GetFirstSector() == b.GetFirstSector();
}

// Counts this thread's download among the process's running ones, so that
// an erase through either face is refused meanwhile.
class RunningDownload {
public:
    RunningDownload() {
        std::lock_guard<std::mutex> guard(vkt::downloadStartLock);
        vkt::handleDownloads.fetch_add(1);
    }
    ~RunningDownload() { vkt::handleDownloads.fetch_sub(1); }
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;
};

// The target: the file `path`, kept up to `offset`, or the caller's open file.
struct Target {
    const char* path = nullptr;
    std::intptr_t fd = -1;
};

// Closes the target on every way out of the download.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() {
        if (file_ != nullptr) vkt::platform::CloseOutputFile(file_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    vkt::platform::OutputFile*& get() { return file_; }
    vkt::platform::WriteResult Close() {
        vkt::platform::OutputFile* file = file_;
        file_ = nullptr;
        return vkt::platform::CloseOutputFile(file);
    }

private:
    vkt::platform::OutputFile* file_ = nullptr;
};

vktl_status CopyFailure(vktl_logger* logger, vkt::CopyEnd end, unsigned long long bytes);

constexpr char kStartedOver[] = "the part did not match the recording; downloaded from the start";

// Opens the target for the recording's bytes from `offset` on into *file and
// says where the copy starts (*start). A resume (`offset` > 0) first
// compares the last bytes the target keeps before the offset (a chunk at
// most) with the same bytes read from the logger: where they differ, the
// target holds a part of another recording, which is discarded, and the
// copy starts at 0. A file named by its path is cut only once the download
// is sure to start: a refused one leaves it as it was, and one made here
// goes. A cancel token set already refuses it before the target is opened.
vktl_status OpenTarget(vktl_logger* logger, int number, const vkt::DirEntryRecord& record, Target target,
                       std::uint64_t offset, const Watch& watch, std::uint64_t* start,
                       vkt::platform::OutputFile** file) {
    *start = offset;
    bool created = false;
    const char* name = target.path != nullptr ? target.path : "the file descriptor";
    if (watch.cancel != nullptr && watch.cancel->set.load() != 0)
        return Fail(logger, VKTL_CANCELLED, "cancelled before the download started; %s is as it was", name);
    *file = target.path != nullptr ? vkt::platform::OpenOutputFile(target.path, &created)
                                   : vkt::platform::AdoptOutputFile(target.fd);
    if (*file == nullptr) return Fail(logger, VKTL_BAD_ARGUMENT, "%s cannot be opened for writing", name);
    auto refuse = [&](vktl_status status) {
        vkt::platform::CloseOutputFile(*file);
        *file = nullptr;
        if (created) vkt::platform::RemoveFile(target.path);
        return status;
    };
    const auto bytes = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    // Where the recording's first byte lies in the file: at its start for a
    // path, `offset` bytes before the write position for a descriptor.
    std::uint64_t base = 0;
    if (target.path != nullptr) {
        if (!vkt::platform::OutputFileHolds(*file, offset))
            return refuse(Fail(logger, VKTL_BAD_ARGUMENT, "%s holds fewer than the %llu bytes to keep", target.path,
                               bytes(offset)));
    } else if (offset > 0) {
        std::uint64_t position = 0;
        if (!vkt::platform::OutputFilePosition(*file, &position))
            return refuse(Fail(logger, VKTL_BAD_ARGUMENT,
                               "offset %llu: the file descriptor is no regular file, whose bytes before its position "
                               "could be read back",
                               bytes(offset)));
        if (position < offset)
            return refuse(Fail(logger, VKTL_BAD_ARGUMENT,
                               "the file descriptor holds %llu bytes before its position, fewer than the %llu to keep",
                               bytes(position), bytes(offset)));
        base = position - offset;
    }
    if (offset > 0) {
        const std::size_t compared = static_cast<std::size_t>(std::min<std::uint64_t>(offset, vkt::kChunkBytes));
        std::vector<std::uint8_t> kept(compared), recorded(compared);
        if (!vkt::platform::ReadOutputFileAt(*file, base + offset - compared, kept.data(), compared))
            return refuse(Fail(logger, VKTL_BAD_ARGUMENT,
                               "%s cannot be read back to compare the bytes it keeps with the recording's "
                               "(open it for reading and writing)",
                               name));
        const vkt::CopyEnd read =
            vkt::ReadRecordingBytes(logger->channel, record, offset - compared, compared, recorded.data());
        if (read != vkt::CopyEnd::kDone) return refuse(CopyFailure(logger, read, offset));
        if (kept != recorded) {
            *start = 0;
            vkt::LogPrintf("Status vktl %s: recording %d: the %llu bytes kept before byte %llu are not the "
                           "recording's: the part did not match the recording; downloading it from the start\n",
                           logger->name.c_str(), number, bytes(compared), bytes(offset));
        }
    }
    const bool startedOver = *start != offset;
    std::uint64_t reusable = 0;
    if (target.path != nullptr || startedOver) {
        // What cutting the file gives back (roughly: its blocks after the cut).
        const std::uint64_t allocated = vkt::platform::OutputFileAllocated(*file);
        const std::uint64_t cut = base + *start;
        reusable = allocated > cut ? allocated - cut : 0;
    }
    const std::uint64_t rest = record.GetTotalSize() - *start;
    std::uint64_t freeBytes = 0;
    if (vkt::platform::OutputFileFreeSpace(*file, &freeBytes) && freeBytes + reusable < rest)
        return refuse(Fail(logger, VKTL_NO_ROOM, "%llu bytes to write%s, %llu free", bytes(rest),
                           startedOver ? " (the part did not match the recording: all of it)" : "",
                           bytes(freeBytes)));
    if ((target.path != nullptr || startedOver) && !vkt::platform::KeepOutputFilePrefix(*file, base + *start))
        return refuse(Fail(logger, VKTL_WRITE_FAILED, "%s cannot be cut at %llu bytes", name, bytes(base + *start)));
    return VKTL_OK;
}

// Puts `before` ahead of the details of the handle's last failure.
void PrefixLastError(vktl_logger* logger, const char* before) {
    std::lock_guard<std::mutex> guard(logger->errorLock);
    logger->lastError = std::string(before) + "; " + logger->lastError;
}

// The status of a copy that did not get every byte.
vktl_status CopyFailure(vktl_logger* logger, vkt::CopyEnd end, unsigned long long bytes) {
    switch (end) {
        case vkt::CopyEnd::kDone:
            break;
        case vkt::CopyEnd::kCancelled:
            return Fail(logger, VKTL_CANCELLED, "cancelled after %llu bytes", bytes);
        case vkt::CopyEnd::kTargetFull:
            return Fail(logger, VKTL_TARGET_FULL, "the target's file system is full after %llu bytes", bytes);
        case vkt::CopyEnd::kWriteFailed:
            return Fail(logger, VKTL_WRITE_FAILED, "a write to the target failed after %llu bytes", bytes);
        case vkt::CopyEnd::kReadFailed:
            // A logger pulled out in the middle of a command may answer it
            // with a plain failure: whether it is still there tells.
            if (CommandFailure(logger, VKTL_READ_FAILED) == VKTL_READ_FAILED && Reach(logger) != VKTL_OK)
                return Fail(logger, VKTL_GONE, "the logger went away after %llu bytes", bytes);
            return FailCommand(logger, VKTL_READ_FAILED, "a read failed after %llu bytes", bytes);
        case vkt::CopyEnd::kDeviceGone:
            return Fail(logger, VKTL_GONE, "the logger went away after %llu bytes", bytes);
    }
    return VKTL_OK;
}

// How a copy that began at byte `start` ended: VKTL_OK (VKTL_RESTARTED
// after a start over) only while the logger still lists the recording as
// it did at the start; an erase by another program in between leaves bytes
// that are not the recording's.
vktl_status Finish(vktl_logger* logger, int number, const vkt::DirEntryRecord& record, vkt::CopyEnd end,
                   std::uint64_t start, bool startedOver, std::uint64_t held) {
    if (end != vkt::CopyEnd::kDone) return CopyFailure(logger, end, held);
    vkt::DirEntryList now;
    if (vktl_status again = ReadListing(logger, &now); again != VKTL_OK) return again;
    const vkt::DirEntryRecord* still = vkt::RecordingRecord(now, static_cast<std::size_t>(number));
    if (still == nullptr || !SameRecording(record, *still))
        return Fail(logger, VKTL_CHANGED, "recording %d changed on the logger during the download", number);
    if (startedOver) {
        vkt::LogPrintf("Status vktl %s: recording %d downloaded, %llu bytes from byte 0 on: %s\n", logger->name.c_str(),
                       number, static_cast<unsigned long long>(held), kStartedOver);
        std::lock_guard<std::mutex> guard(logger->errorLock);
        logger->lastError = kStartedOver;
        return VKTL_RESTARTED;
    }
    return Done(logger, "recording %d downloaded, %llu bytes from byte %llu on", number,
                static_cast<unsigned long long>(held - start), static_cast<unsigned long long>(start));
}

vktl_status Download(vktl_logger* logger, int number, Target target, std::uint64_t offset, Watch watch,
                     std::uint64_t* held) {
    std::uint64_t ignored = 0;
    if (held == nullptr) held = &ignored;
    *held = offset;
    if (logger == nullptr) return VKTL_BAD_ARGUMENT;
    if (number < 1) return Fail(logger, VKTL_BAD_ARGUMENT, "recording %d: numbers start at 1", number);
    if (target.path == nullptr && target.fd < 0) return Fail(logger, VKTL_BAD_ARGUMENT, "no target");

    vkt::DirEntryList list;
    if (vktl_status read = ReadListing(logger, &list); read != VKTL_OK) return read;
    const vkt::DirEntryRecord* found = vkt::RecordingRecord(list, static_cast<std::size_t>(number));
    if (found == nullptr)
        return Fail(logger, VKTL_NO_RECORDING, "recording %d: the logger lists %llu recordings", number,
                    static_cast<unsigned long long>(vkt::ListedRecordings(list, nullptr)));
    const vkt::DirEntryRecord record = *found;
    if (offset > record.GetTotalSize())
        return Fail(logger, VKTL_BAD_ARGUMENT, "offset %llu: recording %d has %llu bytes",
                    static_cast<unsigned long long>(offset), number,
                    static_cast<unsigned long long>(record.GetTotalSize()));

    // The download counts as running from the first read of the recording
    // on, and the target is closed, on every way out that C++ sees.
    OpenFile file;
    std::uint64_t start = offset;
    vkt::CopyEnd end = vkt::CopyEnd::kDone;
    {
        RunningDownload running;
        if (vktl_status opened = OpenTarget(logger, number, record, target, offset, watch, &start, &file.get());
            opened != VKTL_OK)
            return opened;
        if (start != offset) {
            // The target is empty again: the progress function hears so first.
            *held = start;
            if (!GoOn(&watch, start, record.GetTotalSize())) end = vkt::CopyEnd::kCancelled;
        }
        if (end == vkt::CopyEnd::kDone)
            end = vkt::CopyRecording(logger->channel, record, start, file.get(), GoOn, &watch, held);
    }
    if (file.Close() == vkt::platform::WriteResult::kNoSpace && end == vkt::CopyEnd::kDone)
        end = vkt::CopyEnd::kTargetFull;
    const vktl_status status = Finish(logger, number, record, end, start, start != offset, *held);
    if (start != offset && status != VKTL_RESTARTED) PrefixLastError(logger, kStartedOver);
    return status;
}

}  // namespace

extern "C" {

VKT_EXPORT vktl_cancel* VKT_CALL vktl_cancel_new(void) { return new (std::nothrow) vktl_cancel; }
VKT_EXPORT void VKT_CALL vktl_cancel_set(vktl_cancel* cancel) {
    if (cancel != nullptr) cancel->set.store(1);
}
VKT_EXPORT void VKT_CALL vktl_cancel_reset(vktl_cancel* cancel) {
    if (cancel != nullptr) cancel->set.store(0);
}
VKT_EXPORT int VKT_CALL vktl_cancel_is_set(const vktl_cancel* cancel) {
    return cancel != nullptr && cancel->set.load() != 0 ? 1 : 0;
}
VKT_EXPORT void VKT_CALL vktl_cancel_free(vktl_cancel* cancel) { delete cancel; }

VKT_EXPORT vktl_status VKT_CALL vktl_download(vktl_logger* logger, int number, const char* path, uint64_t offset,
                                              vktl_progress_fn progress, void* context, vktl_cancel* cancel,
                                              uint64_t* held) {
    if (path == nullptr) {
        if (held != nullptr) *held = offset;
        return logger == nullptr ? VKTL_BAD_ARGUMENT : Fail(logger, VKTL_BAD_ARGUMENT, "no target path");
    }
    return Download(logger, number, Target{path, -1}, offset, Watch{progress, context, cancel}, held);
}

VKT_EXPORT vktl_status VKT_CALL vktl_download_fd(vktl_logger* logger, int number, intptr_t fd, uint64_t offset,
                                                 vktl_progress_fn progress, void* context, vktl_cancel* cancel,
                                                 uint64_t* held) {
    return Download(logger, number, Target{nullptr, fd}, offset, Watch{progress, context, cancel}, held);
}

}  // extern "C"
