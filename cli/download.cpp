#include "download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#ifdef _WIN32
#include "posix_on_windows.h"
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "VKT_API.h"
#include "download_target.h"
#include "listing.h"
#include "part_file.h"
#include "progress.h"
#include "signals.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

// Downloads follow the completion rule of VKT_API.h: into a new file of
// vkt's own (PartFile) holding a marker, judged on that file alone, and put
// in place as FILE only when it holds the recording's bytes exactly. FILE
// stays as it was on every other end.
// FILE "-" is standard output: the part goes into the temporary folder
// (readable by the user alone) and is copied out only once it holds the whole
// recording, so a reader gets the recording or nothing, never a piece that
// looks whole; the part is removed on every end.
int Download(const Arguments& args) {
    const std::string& numberText = args.words[0];
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(numberText.c_str(), &end, 10);
    if (end == numberText.c_str() || *end != '\0' || errno != 0 || number < 1 || number > 0x7FFFFFFF) {
        std::fprintf(stderr, "vkt download: '%s' is no recording number (1, 2, ... as 'vkt list' shows)\n",
                     numberText.c_str());
        return kBadUsage;
    }
    const bool fixedTarget = args.words.size() < 2;
    if (!fixedTarget && args.words[1].empty()) {
        std::fprintf(stderr, "vkt download: the empty path is no FILE name\n");
        return kBadUsage;
    }
    std::string folder;
    const std::string path = fixedTarget ? FixedTarget(folder) : args.words[1];
    if (path.empty()) {
        std::fprintf(stderr, "vkt: no home directory ($HOME) for the fixed download target; give a FILE\n");
        return kFailed;
    }
    const bool toOutput = !fixedTarget && path == "-";
    // Where the part goes and what the messages name: FILE, or the
    // temporary folder for standard output.
    const std::string where = toOutput ? TemporaryFolder() : path;
    // Where the download is put in place: FILE, or where FILE links to (it is
    // written through a link, as cp writes).
    const std::string destination = toOutput ? "" : LinkTarget(path);
    const std::string partFor = toOutput ? where + "/vkt-recording-" + std::to_string(number) : destination;
    const std::string untouched = toOutput ? "nothing was written to the output" : path + " is left as it was";

    Listing listing;
    if (!ReadListing(listing)) return kFailed;
    if (number > listing.count) {
        std::fprintf(stderr, "vkt: there is no recording %ld; the logger has %d\n", number, listing.count);
        return kFailed;
    }
    std::uint64_t expected = 0;
    if (!RowSize(listing.rows[static_cast<std::size_t>(number - 1)], expected)) {
        std::fprintf(stderr, "vkt: the logger lists no size for recording %ld\n", number);
        return kFailed;
    }

    // A device or folder at the target is never replaced. An existing file
    // is replaced by one with its permissions (and where the user may, its
    // owner and group).
    struct stat existing {};
    const bool exists = !toOutput && stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        std::fprintf(stderr, "vkt: %s is no regular file; downloads go into regular files only\n", path.c_str());
        return kFailed;
    }
    if (fixedTarget && !MakeFolder(folder)) {
        std::fprintf(stderr, "vkt: cannot make the folder %s: %s\n", folder.c_str(), std::strerror(errno));
        return kFailed;
    }
    // The marker tells a start that started nothing: a started worker has
    // emptied the file, and no download makes it longer than the recording.
    const std::size_t marker = expected == 1 ? 2 : 1;
    PartFile part;
    const int mode = toOutput ? 0600 : exists ? static_cast<int>(existing.st_mode & 0777) : 0666;
    if (!part.Create(partFor, marker, mode)) {
        const int error = errno;
        if (!toOutput && (error == EACCES || error == EPERM || error == EROFS)) {
            // The download is made beside FILE before it replaces it: it is
            // the folder that refuses, whatever FILE itself allows.
            std::fprintf(stderr, "vkt: cannot write %s: no file can be made in its folder %s (%s)\n", path.c_str(),
                         FolderOf(partFor).c_str(), std::strerror(error));
        } else {
            std::fprintf(stderr, "vkt: cannot write %s: %s\n", toOutput ? (where + "/").c_str() : path.c_str(),
                         std::strerror(error));
        }
        return kFailed;
    }
    if (part.Path().size() > 259) {
        std::fprintf(stderr, "vkt: the download's own file %s is longer than 259 characters; give a shorter FILE\n",
                     part.Path().c_str());
        return kFailed;
    }
    CatchInterrupts();
    WorkerWatch worker;
    worker.Before();
    const int started = VKT_DownloadStart(static_cast<int>(number), part.LibraryPath().c_str());
    worker.After();
    if (started == VKT_DOWNLOAD_NO_ROOM) {
        std::fprintf(stderr, "vkt: too little free space for %llu bytes where %s lies\n",
                     static_cast<unsigned long long>(expected), where.c_str());
        return kNoRoom;
    }
    if (started != 0) {
        std::fprintf(stderr, "vkt: the download did not start: the logger's directory cannot be read\n");
        return kFailed;
    }
    if (part.Size() == static_cast<long long>(marker)) {
        char plugged = 0;
        VKT_IsDatenloggerPluged(&plugged);
        std::fprintf(stderr, plugged ? "vkt: the download did not start: the logger's volume is empty\n"
                                     : "vkt: the download did not start: no logger plugged in\n");
        return kFailed;
    }
    if (fixedTarget) {
        std::printf("downloading recording %ld into %s\n", number, path.c_str());
        std::fflush(stdout);
    }

    ProgressView view(expected, args.quiet);
    constexpr auto kPoll = std::chrono::milliseconds(100);
    bool cancelled = false;
    auto cancelTime = Clock::now();
    bool seenPercent = false;
    long long lastSize = 0;
    auto lastGrowth = Clock::now();
    auto workerEnded = [&](std::chrono::seconds still) {
        return worker.Known() ? worker.Ended()
                              : VKT_DownloadGetProgress() == VKT_PROGRESS_IDLE && Clock::now() - lastGrowth > still;
    };
    for (;;) {
        const int progress = VKT_DownloadGetProgress();
        const long long size = part.Size();
        if (size != lastSize) {
            lastSize = size;
            lastGrowth = Clock::now();
        }
        if (SignalCame() && !cancelled) {
            VKT_DownloadCancel();
            cancelled = true;
            cancelTime = Clock::now();
            view.Finish();
            if (!args.quiet) std::fprintf(stderr, "vkt: cancelling the download...\n");
        }
        if (cancelled) {
            if (workerEnded(kCancelQuiet)) break;
            if (Clock::now() - cancelTime > kWorkerEndWait) {
                // The worker waits for the logger inside a transfer, which
                // the library never gives up: end without it.
                std::fprintf(stderr,
                             "vkt: the logger stopped answering; the download was abandoned after %lld of %llu "
                             "bytes; %s\n",
                             size < 0 ? 0 : size, static_cast<unsigned long long>(expected),
                             WherePartWent(part, untouched).c_str());
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(Interrupted());
            }
            Pause(kPoll);
            continue;
        }
        if (progress == VKT_PROGRESS_OUT_OF_SPACE) {
            view.Finish();
            std::fprintf(stderr, "vkt: the file system of %s ran out of space after %lld of %llu bytes; %s\n",
                         where.c_str(), size, static_cast<unsigned long long>(expected),
                         WherePartWent(part, untouched).c_str());
            return kOutOfSpace;
        }
        if (progress >= 0) seenPercent = true;
        view.Update(progress, size < 0 ? 0 : static_cast<std::uint64_t>(size));
        if (progress == VKT_PROGRESS_IDLE) {
            if (size >= 0 && static_cast<std::uint64_t>(size) == expected) break;
            if (seenPercent || workerEnded(std::chrono::duration_cast<std::chrono::seconds>(kStalled))) {
                view.Finish();
                if (size < 0) {
                    std::fprintf(stderr, "vkt: the download stopped: its own file %s is gone; %s\n",
                                 part.Path().c_str(), untouched.c_str());
                } else {
                    std::fprintf(stderr,
                                 "vkt: the download stopped after %lld of %llu bytes (a read from the logger "
                                 "failed; 'vkt --log' writes why into VKT_API.log); %s\n",
                                 size, static_cast<unsigned long long>(expected),
                                 WherePartWent(part, untouched).c_str());
                }
                return kFailed;
            }
        }
        Pause(kPoll);
    }
    if (cancelled) {
        const long long size = part.Size();
        std::fprintf(stderr, "vkt: download cancelled after %lld of %llu bytes; %s\n", size < 0 ? 0 : size,
                     static_cast<unsigned long long>(expected), WherePartWent(part, untouched).c_str());
        return Interrupted();
    }
    // The bytes are the recording's only if the logger still lists it as it
    // did at the start: another program may have erased the logger (or put
    // other recordings in place) meanwhile.
    switch (StillListed(listing, number)) {
        case Listed::kSame:
            break;
        case Listed::kChanged:
            view.Finish();
            std::fprintf(stderr,
                         "vkt: recording %ld changed on the logger during the download (erased by another "
                         "program?): the bytes copied are not the recording listed at the start; %s\n",
                         number, WherePartWent(part, untouched).c_str());
            return kFailed;
        case Listed::kUnknown: {
            view.Finish();
            const std::string kept = part.Path();
            part.Keep();
            std::fprintf(stderr,
                         "vkt: the logger cannot be asked again whether recording %ld is still the one it "
                         "listed; %s; the copy is kept in %s\n",
                         number, untouched.c_str(), toOutput ? "nothing (the output)" : kept.c_str());
            return kFailed;
        }
    }
    if (toOutput) {
        view.Update(100, expected);
        view.Finish();
        bool interrupted = false;
        if (!CopyToOutput(part.Path(), expected, interrupted)) {
            if (interrupted) {
                std::fprintf(stderr, "vkt: interrupted while writing recording %ld to the output\n", number);
                return Interrupted();
            }
            return kFailed;
        }
        if (!args.quiet) {
            std::fprintf(stderr, "vkt: downloaded recording %ld, %llu bytes, to the output\n", number,
                         static_cast<unsigned long long>(expected));
        }
        return kOk;  // the part is removed as it goes out of scope
    }
    if (exists) part.TakeOwnershipOf(existing);
    if (!part.PutInPlace(destination)) {
        if (errno == EEXIST) {
            const std::string name = part.Path();
            part.Keep();
            std::fprintf(stderr,
                         "vkt: the download's own file %s was replaced by another file during the download; %s\n",
                         name.c_str(), untouched.c_str());
            return kFailed;
        }
        std::fprintf(stderr, "vkt: cannot put the download in place as %s: %s; it is in %s\n", path.c_str(),
                     std::strerror(errno), part.Path().c_str());
        return kFailed;
    }
    view.Update(100, expected);
    view.Finish();
    std::printf("downloaded recording %ld, %llu bytes, into %s\n", number, static_cast<unsigned long long>(expected),
                path.c_str());
    return kOk;
}

}  // namespace vkt
