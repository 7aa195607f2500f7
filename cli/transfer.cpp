#include "transfer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>

#include "VKT_API.h"
#include "signals.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
// After a cancel: the worker copies the chunk in hand, closes the file and
// pauses a second before it ends. A worker not gone after this long waits for
// a logger that stopped answering (the library has no time-out on a
// transfer), and vkt ends without it.
constexpr auto kWorkerEndWait = std::chrono::seconds(5);
// Without /proc the worker's end cannot be seen; a file that has not grown
// for this long with the progress at -1 counts as a download that ended
// (after a cancel, kCancelQuiet).
constexpr auto kStalled = std::chrono::seconds(10);
constexpr auto kCancelQuiet = std::chrono::seconds(2);

// The thread ids of this process; false where /proc does not tell. The
// download worker is a thread of this process, so its id leaving the list is
// the one certain sign that it has ended.
bool ThreadIds(std::vector<std::string>& ids) {
    ids.clear();
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

// Watches the threads that appeared while a download was started: the
// library's worker and, in some builds, a runtime's helper that stays. The
// worker has ended once any of them is gone (or none appeared).
class WorkerWatch {
public:
    void Before() { known_ = ThreadIds(before_); }
    void After() {
        std::vector<std::string> after;
        known_ = known_ && ThreadIds(after);
        for (const std::string& id : after) {
            if (std::find(before_.begin(), before_.end(), id) == before_.end()) started_.push_back(id);
        }
    }
    bool Known() const { return known_; }
    bool Ended() const {
        std::vector<std::string> now;
        if (!ThreadIds(now)) return false;
        for (const std::string& id : started_) {
            if (std::find(now.begin(), now.end(), id) == now.end()) return true;
        }
        return started_.empty();
    }

private:
    bool known_ = false;
    std::vector<std::string> before_;
    std::vector<std::string> started_;
};

// Follows a started download until it ends, polling the library's progress
// and the part's size.
class Follower {
public:
    Follower(const PartFile& part, std::uint64_t expected, const WorkerWatch& worker, TransferListener& listener)
        : part_(part), expected_(expected), worker_(worker), listener_(listener) {}

    TransferResult Run() {
        for (;;) {
            const int progress = VKT_DownloadGetProgress();
            const long long size = part_.Size();
            NoteGrowth(size);
            if (!cancelled_ && listener_.CancelWanted()) Cancel();
            const std::optional<TransferEnd> end = cancelled_ ? CancelEnd() : End(progress, size);
            if (end == TransferEnd::kCancelled) return {*end, part_.Size()};
            if (end) return {*end, size};
            Pause(kPoll);
        }
    }

private:
    void NoteGrowth(long long size) {
        if (size == lastSize_) return;
        lastSize_ = size;
        lastGrowth_ = Clock::now();
    }

    void Cancel() {
        VKT_DownloadCancel();
        cancelled_ = true;
        cancelTime_ = Clock::now();
        listener_.Cancelling();
    }

    // Whether the worker has ended: seen in the threads where /proc tells,
    // else guessed from a part that has not grown for `still`.
    bool WorkerEnded(Clock::duration still) const {
        return worker_.Known() ? worker_.Ended()
                               : VKT_DownloadGetProgress() == VKT_PROGRESS_IDLE && Clock::now() - lastGrowth_ > still;
    }

    // After the cancel: the end once the worker has ended, or once it has
    // been waited for long enough.
    std::optional<TransferEnd> CancelEnd() const {
        if (WorkerEnded(kCancelQuiet)) return TransferEnd::kCancelled;
        if (Clock::now() - cancelTime_ > kWorkerEndWait) return TransferEnd::kAbandoned;
        return std::nullopt;
    }

    // The end by the rule of VKT_API.h, if the download has ended: done when
    // the progress is -1 and the part has the recording's size; short when
    // the progress went back to -1 after a percentage, or the worker ended.
    std::optional<TransferEnd> End(int progress, long long size) {
        if (progress == VKT_PROGRESS_OUT_OF_SPACE) return TransferEnd::kRanOutOfSpace;
        if (progress >= 0) seenPercent_ = true;
        listener_.Progress(progress, size < 0 ? 0 : static_cast<std::uint64_t>(size));
        if (progress != VKT_PROGRESS_IDLE) return std::nullopt;
        if (size >= 0 && static_cast<std::uint64_t>(size) == expected_) return TransferEnd::kComplete;
        if (seenPercent_ || WorkerEnded(kStalled)) return TransferEnd::kStopped;
        return std::nullopt;
    }

    const PartFile& part_;
    const std::uint64_t expected_;
    const WorkerWatch& worker_;
    TransferListener& listener_;
    bool cancelled_ = false;
    Clock::time_point cancelTime_ = Clock::now();
    bool seenPercent_ = false;
    long long lastSize_ = 0;
    Clock::time_point lastGrowth_ = Clock::now();
};

}  // namespace

TransferResult Transfer(long number, const PartFile& part, std::uint64_t expected, std::size_t marker,
                        TransferListener& listener) {
    WorkerWatch worker;
    worker.Before();
    const int started = VKT_DownloadStart(static_cast<int>(number), part.LibraryPath().c_str());
    worker.After();
    if (started == VKT_DOWNLOAD_NO_ROOM) return {TransferEnd::kTooLittleSpace, 0};
    if (started != 0) return {TransferEnd::kNoDirectory, 0};
    if (part.Size() == static_cast<long long>(marker)) {
        char plugged = 0;
        VKT_IsDatenloggerPluged(&plugged);
        return {plugged ? TransferEnd::kEmptyVolume : TransferEnd::kNoLogger, 0};
    }
    listener.Started();
    return Follower(part, expected, worker, listener).Run();
}

}  // namespace vkt
