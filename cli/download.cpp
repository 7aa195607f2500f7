#include "download.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "posix_on_windows.h"
#endif
#include <sys/stat.h>

#include "download_target.h"
#include "listing.h"
#include "part_file.h"
#include "progress.h"
#include "signals.h"
#include "transfer.h"

namespace vkt {
namespace {

// Where a download goes, and what its messages name.
struct Target {
    bool fixed = false;       // no FILE given: the library's fixed target
    std::string folder;       // the fixed target's folder
    std::string path;         // FILE, or the fixed target
    bool toOutput = false;    // FILE "-": standard output
    std::string where;        // where the part goes and what the messages name: FILE, or the temporary folder
    std::string destination;  // where the download is put in place: FILE, or where FILE links to
    std::string partFor;      // the name the part's name is made from
    std::string untouched;    // what an unfinished download left as it was
};

// The recording number N (from 1); kBadUsage with the cause on stderr.
int ReadNumber(const std::string& text, long& number) {
    char* end = nullptr;
    errno = 0;
    number = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || number < 1 || number > 0x7FFFFFFF) {
        std::fprintf(stderr, "vkt download: '%s' is no recording number (1, 2, ... as 'vkt list' shows)\n",
                     text.c_str());
        return kBadUsage;
    }
    return kOk;
}

// Where recording `number` goes: FILE (the words' second), standard output
// or the fixed target. FILE is written through its links, as cp writes.
int ChooseTarget(const std::vector<std::string>& words, long number, Target& target) {
    target.fixed = words.size() < 2;
    if (!target.fixed && words[1].empty()) {
        std::fprintf(stderr, "vkt download: the empty path is no FILE name\n");
        return kBadUsage;
    }
    target.path = target.fixed ? FixedTarget(target.folder) : words[1];
    if (target.path.empty()) {
        std::fprintf(stderr, "vkt: no home directory ($HOME) for the fixed download target; give a FILE\n");
        return kFailed;
    }
    target.toOutput = !target.fixed && target.path == "-";
    target.where = target.toOutput ? TemporaryFolder() : target.path;
    target.destination = target.toOutput ? "" : LinkTarget(target.path);
    target.partFor =
        target.toOutput ? target.where + "/vkt-recording-" + std::to_string(number) : target.destination;
    target.untouched = target.toOutput ? "nothing was written to the output" : target.path + " is left as it was";
    return kOk;
}

// One download, step by step. It follows the completion rule of VKT_API.h:
// the recording goes into a new file of vkt's own (PartFile) holding a
// marker, is judged on that file alone, and is put in place as FILE only
// when it holds the recording's bytes exactly. FILE stays as it was on every
// other end. FILE "-" is standard output: the part goes into the temporary
// folder (readable by the user alone) and is copied out only once it holds
// the whole recording, so a reader gets the recording or nothing, never a
// piece that looks whole; the part is removed on every end.
class DownloadRun final : public TransferListener {
public:
    explicit DownloadRun(bool quiet) : quiet_(quiet) {}

    // Each step returns kOk to go on, or the exit code that ends the run.
    int Run(const std::vector<std::string>& words) {
        int code = ReadNumber(words[0], number_);
        if (code == kOk) code = ChooseTarget(words, number_, target_);
        if (code == kOk) code = LookUpRecording();
        if (code == kOk) code = CheckTarget();
        if (code == kOk) code = MakePart();
        if (code == kOk) code = Copy();
        if (code == kOk) code = ConfirmStillListed();
        if (code == kOk) code = target_.toOutput ? WriteToOutput() : PutInPlace();
        return code;
    }

private:
    int LookUpRecording();
    int CheckTarget();
    int MakePart();
    int ReportNoPart(int error) const;
    int Copy();
    int ReportNotStarted(TransferEnd end) const;
    int ReportShortEnd(const TransferResult& result);
    [[noreturn]] void Abandon(long long size);
    int ConfirmStillListed();
    int WriteToOutput();
    int PutInPlace();
    int ReportNotInPlace(int error);
    void FinishView();

    // The progress while the library copies.
    void Started() override;
    void Progress(int percent, std::uint64_t bytes) override;
    bool CancelWanted() override { return SignalCame(); }
    void Cancelling() override;

    const bool quiet_;
    long number_ = 0;
    Target target_;
    Listing listing_;             // the recordings at the start
    std::uint64_t expected_ = 0;  // the recording's size as the list gives it
    bool exists_ = false;         // FILE exists, as `existing_` tells
    struct stat existing_ {};
    std::size_t marker_ = 1;
    PartFile part_;
    std::optional<ProgressView> view_;  // from the worker's start on
};

int DownloadRun::LookUpRecording() {
    if (!ReadListing(listing_)) return kFailed;
    if (number_ > listing_.count) {
        std::fprintf(stderr, "vkt: there is no recording %ld; the logger has %d\n", number_, listing_.count);
        return kFailed;
    }
    if (!RowSize(listing_.rows[static_cast<std::size_t>(number_ - 1)], expected_)) {
        std::fprintf(stderr, "vkt: the logger lists no size for recording %ld\n", number_);
        return kFailed;
    }
    return kOk;
}

// A device or folder at the target is never replaced. An existing file is
// replaced by one with its permissions (and where the user may, its owner
// and group).
int DownloadRun::CheckTarget() {
    const std::string& path = target_.path;
    exists_ = !target_.toOutput && stat(path.c_str(), &existing_) == 0;
    if (exists_ && !S_ISREG(existing_.st_mode)) {
        std::fprintf(stderr, "vkt: %s is no regular file; downloads go into regular files only\n", path.c_str());
        return kFailed;
    }
    if (target_.fixed && !MakeFolder(target_.folder)) {
        std::fprintf(stderr, "vkt: cannot make the folder %s: %s\n", target_.folder.c_str(), std::strerror(errno));
        return kFailed;
    }
    return kOk;
}

// The marker tells a start that started nothing: a started worker has
// emptied the file, and no download makes it longer than the recording.
int DownloadRun::MakePart() {
    marker_ = expected_ == 1 ? 2 : 1;
    const int mode = target_.toOutput ? 0600 : exists_ ? static_cast<int>(existing_.st_mode & 0777) : 0666;
    if (!part_.Create(target_.partFor, marker_, mode)) return ReportNoPart(errno);
    if (part_.Path().size() > 259) {
        std::fprintf(stderr, "vkt: the download's own file %s is longer than 259 characters; give a shorter FILE\n",
                     part_.Path().c_str());
        return kFailed;
    }
    return kOk;
}

int DownloadRun::ReportNoPart(int error) const {
    if (!target_.toOutput && (error == EACCES || error == EPERM || error == EROFS)) {
        // The download is made beside FILE before it replaces it: it is the
        // folder that refuses, whatever FILE itself allows.
        std::fprintf(stderr, "vkt: cannot write %s: no file can be made in its folder %s (%s)\n",
                     target_.path.c_str(), FolderOf(target_.partFor).c_str(), std::strerror(error));
    } else {
        std::fprintf(stderr, "vkt: cannot write %s: %s\n",
                     target_.toOutput ? (target_.where + "/").c_str() : target_.path.c_str(), std::strerror(error));
    }
    return kFailed;
}

int DownloadRun::Copy() {
    CatchInterrupts();
    const TransferResult result = Transfer(number_, part_, expected_, marker_, *this);
    switch (result.end) {
        case TransferEnd::kComplete:
            return kOk;
        case TransferEnd::kTooLittleSpace:
        case TransferEnd::kNoDirectory:
        case TransferEnd::kEmptyVolume:
        case TransferEnd::kNoLogger:
            return ReportNotStarted(result.end);
        case TransferEnd::kRanOutOfSpace:
        case TransferEnd::kStopped:
            return ReportShortEnd(result);
        case TransferEnd::kCancelled:
            std::fprintf(stderr, "vkt: download cancelled after %lld of %llu bytes; %s\n",
                         result.size < 0 ? 0 : result.size, static_cast<unsigned long long>(expected_),
                         WherePartWent(part_, target_.untouched).c_str());
            return Interrupted();
        case TransferEnd::kAbandoned:
            Abandon(result.size);
    }
    return kFailed;
}

int DownloadRun::ReportNotStarted(TransferEnd end) const {
    switch (end) {
        case TransferEnd::kTooLittleSpace:
            std::fprintf(stderr, "vkt: too little free space for %llu bytes where %s lies\n",
                         static_cast<unsigned long long>(expected_), target_.where.c_str());
            return kNoRoom;
        case TransferEnd::kNoDirectory:
            std::fprintf(stderr, "vkt: the download did not start: the logger's directory cannot be read\n");
            return kFailed;
        case TransferEnd::kEmptyVolume:
            std::fprintf(stderr, "vkt: the download did not start: the logger's volume is empty\n");
            return kFailed;
        default:
            std::fprintf(stderr, "vkt: the download did not start: no logger plugged in\n");
            return kFailed;
    }
}

// Out of space, or stopped short.
int DownloadRun::ReportShortEnd(const TransferResult& result) {
    const long long size = result.size;
    const auto expected = static_cast<unsigned long long>(expected_);
    FinishView();
    if (result.end == TransferEnd::kRanOutOfSpace) {
        std::fprintf(stderr, "vkt: the file system of %s ran out of space after %lld of %llu bytes; %s\n",
                     target_.where.c_str(), size, expected, WherePartWent(part_, target_.untouched).c_str());
        return kOutOfSpace;
    }
    if (size < 0) {
        std::fprintf(stderr, "vkt: the download stopped: its own file %s is gone; %s\n", part_.Path().c_str(),
                     target_.untouched.c_str());
    } else {
        std::fprintf(stderr,
                     "vkt: the download stopped after %lld of %llu bytes (a read from the logger failed; "
                     "'vkt --log' writes why into VKT_API.log); %s\n",
                     size, expected, WherePartWent(part_, target_.untouched).c_str());
    }
    return kFailed;
}

// The worker waits for the logger inside a transfer, which the library never
// gives up: vkt ends without it.
void DownloadRun::Abandon(long long size) {
    std::fprintf(stderr,
                 "vkt: the logger stopped answering; the download was abandoned after %lld of %llu bytes; %s\n",
                 size < 0 ? 0 : size, static_cast<unsigned long long>(expected_),
                 WherePartWent(part_, target_.untouched).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(Interrupted());
}

// The bytes are the recording's only if the logger still lists it as it did
// at the start: another program may have erased the logger (or put other
// recordings in place) meanwhile.
int DownloadRun::ConfirmStillListed() {
    const Listed listed = StillListed(listing_, number_);
    if (listed == Listed::kSame) return kOk;
    FinishView();
    if (listed == Listed::kChanged) {
        std::fprintf(stderr,
                     "vkt: recording %ld changed on the logger during the download (erased by another program?): "
                     "the bytes copied are not the recording listed at the start; %s\n",
                     number_, WherePartWent(part_, target_.untouched).c_str());
        return kFailed;
    }
    const std::string kept = part_.Path();
    part_.Keep();
    std::fprintf(stderr,
                 "vkt: the logger cannot be asked again whether recording %ld is still the one it listed; %s; "
                 "the copy is kept in %s\n",
                 number_, target_.untouched.c_str(), target_.toOutput ? "nothing (the output)" : kept.c_str());
    return kFailed;
}

// The part is removed as it goes out of scope.
int DownloadRun::WriteToOutput() {
    view_->Update(100, expected_);
    FinishView();
    bool interrupted = false;
    if (!CopyToOutput(part_.Path(), expected_, interrupted)) {
        if (!interrupted) return kFailed;
        std::fprintf(stderr, "vkt: interrupted while writing recording %ld to the output\n", number_);
        return Interrupted();
    }
    if (!quiet_) {
        std::fprintf(stderr, "vkt: downloaded recording %ld, %llu bytes, to the output\n", number_,
                     static_cast<unsigned long long>(expected_));
    }
    return kOk;
}

int DownloadRun::PutInPlace() {
    if (exists_) part_.TakeOwnershipOf(existing_);
    if (!part_.PutInPlace(target_.destination)) return ReportNotInPlace(errno);
    view_->Update(100, expected_);
    FinishView();
    std::printf("downloaded recording %ld, %llu bytes, into %s\n", number_,
                static_cast<unsigned long long>(expected_), target_.path.c_str());
    return kOk;
}

int DownloadRun::ReportNotInPlace(int error) {
    if (error == EEXIST) {
        const std::string name = part_.Path();
        part_.Keep();
        std::fprintf(stderr, "vkt: the download's own file %s was replaced by another file during the download; %s\n",
                     name.c_str(), target_.untouched.c_str());
        return kFailed;
    }
    std::fprintf(stderr, "vkt: cannot put the download in place as %s: %s; it is in %s\n", target_.path.c_str(),
                 std::strerror(error), part_.Path().c_str());
    return kFailed;
}

void DownloadRun::FinishView() {
    if (view_) view_->Finish();
}

void DownloadRun::Started() {
    if (target_.fixed) {
        std::printf("downloading recording %ld into %s\n", number_, target_.path.c_str());
        std::fflush(stdout);
    }
    view_.emplace(expected_, quiet_);
}

void DownloadRun::Progress(int percent, std::uint64_t bytes) { view_->Update(percent, bytes); }

void DownloadRun::Cancelling() {
    FinishView();
    if (!quiet_) std::fprintf(stderr, "vkt: cancelling the download...\n");
}

}  // namespace

int Download(const Arguments& args) {
    DownloadRun run(args.quiet);
    return run.Run(args.words);
}

}  // namespace vkt
