#include "download_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "download_target.h"
#include "listing.h"
#include "signals.h"

namespace vkt {
namespace {

// A write that failed because the file system (or the user's quota on it)
// is full.
bool RanOutOfSpace(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

// What tells a recording from another one for a kept part: its stored name,
// size, date and time, as eight hex digits (FNV-1a).
std::string Identity(const vktl_recording& recording) {
    char text[128];
    std::snprintf(text, sizeof text, "%s|%llu|%d-%d-%d|%d:%d:%d", recording.name,
                  static_cast<unsigned long long>(recording.size), recording.year, recording.month, recording.day,
                  recording.hour, recording.minute, recording.second);
    std::uint32_t hash = 2166136261u;
    for (const char* c = text; *c != '\0'; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    return hex;
}

unsigned long long Bytes(std::uint64_t bytes) { return static_cast<unsigned long long>(bytes); }

}  // namespace

int ChooseTarget(const std::string* file, int number, DownloadTarget& target, const std::string& prefix) {
    target.fixed = file == nullptr;
    if (!target.fixed && file->empty()) {
        std::fprintf(stderr, "vkt download: the empty path is no FILE name\n");
        return kBadUsage;
    }
    if (target.fixed) {
        // The library's fixed target, its folder made.
        char fixed[4096];
        const vktl_status status = vktl_fixed_target(fixed, sizeof fixed);
        if (status == VKTL_NOT_FOUND) {
            std::fprintf(stderr, "vkt: no home directory ($HOME) for the fixed download target; give a FILE\n");
            return kFailed;
        }
        if (status != VKTL_OK) {
            std::fprintf(stderr, "vkt: the fixed download target cannot be used: %s; give a FILE\n",
                         status == VKTL_WRITE_FAILED ? "its folder cannot be made" : vktl_strerror(status));
            return kFailed;
        }
        target.path = fixed;
    } else {
        target.path = *file;
    }
    target.toOutput = !target.fixed && target.path == "-";
    target.where = target.toOutput ? TemporaryFolder() : target.path;
    std::string refused;
    if (!target.toOutput && !LinkTarget(target.path, target.destination, refused)) {
        WriteLine(stderr, prefix + refused + "; nothing was written");
        return kFailed;
    }
    target.partFor =
        target.toOutput ? target.where + "/vkt-recording-" + std::to_string(number) : target.destination;
    target.untouched = target.toOutput ? "nothing was written to the output" : target.path + " is left as it was";
    return kOk;
}

int DownloadRun::Run() {
    int code = CheckTarget();
    if (code == kOk && !skipped_) code = MakePart();
    if (code == kOk && !skipped_) code = Copy();
    if (code == kOk && !skipped_) code = CheckComplete();
    if (code == kOk && !skipped_) code = target_.toOutput ? WriteToOutput() : PutInPlace();
    return code;
}

// A device or folder at the target is never replaced. An existing file is
// replaced by one with its permissions (and where the user may, its owner
// and group), or with --no-clobber left alone.
int DownloadRun::CheckTarget() {
    const std::string& path = target_.path;
    if (settings_.noClobber && !target_.toOutput) {
        struct stat any {};
        if (lstat(path.c_str(), &any) == 0) {
            Note("%s exists; recording %d is skipped (--no-clobber)", path.c_str(), recording_.number);
            skipped_ = true;
            return kOk;
        }
    }
    exists_ = !target_.toOutput && stat(path.c_str(), &existing_) == 0;
    if (exists_ && !S_ISREG(existing_.st_mode)) {
        Fail("%s is no regular file; downloads go into regular files only", path.c_str());
        return kFailed;
    }
    return kOk;
}

int DownloadRun::MakePart() {
    if (settings_.resume) return TakeKeptPart();
    const int mode = target_.toOutput ? 0600 : exists_ ? static_cast<int>(existing_.st_mode & 0777) : 0666;
    if (!part_.Create(target_.partFor, mode)) return ReportNoPart(errno);
    return kOk;
}

// With --resume the part has a name of its own: one kept by an earlier run
// for this recording is taken up where it ends.
int DownloadRun::TakeKeptPart() {
    const int mode = target_.toOutput ? 0600 : exists_ ? static_cast<int>(existing_.st_mode & 0777) : 0666;
    std::string why;
    if (!part_.OpenKept(target_.partFor, Identity(recording_), mode, why)) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT || errno == ENOTDIR)
            return ReportNoPart(errno);
        Fail("cannot resume into %s: %s (remove it, or download without --resume)", target_.path.c_str(),
             why.c_str());
        return kFailed;
    }
    const long long size = part_.Size();
    if (size < 0 || static_cast<std::uint64_t>(size) > expected_) {
        // Longer than the recording: not a part of it.
        if (!part_.CutTo(0)) {
            Fail("cannot write %s: %s", part_.Path().c_str(), std::strerror(errno));
            return kFailed;
        }
        Note("%s was longer than recording %d; the download starts again", part_.Path().c_str(), recording_.number);
    } else {
        offset_ = static_cast<std::uint64_t>(size);
    }
    if (offset_ > 0) {
        Note("resuming recording %d at %llu of %llu bytes from %s", recording_.number, Bytes(offset_),
             Bytes(expected_), part_.Path().c_str());
    }
    return kOk;
}

int DownloadRun::ReportNoPart(int error) const {
    if (!target_.toOutput && (error == EACCES || error == EPERM || error == EROFS)) {
        // The download is made beside FILE before it replaces it: it is the
        // folder that refuses, whatever FILE itself allows.
        Fail("cannot write %s: no file can be made in its folder %s (%s)", target_.path.c_str(),
             FolderOf(target_.partFor).c_str(), std::strerror(error));
    } else {
        Fail("cannot write %s: %s", target_.toOutput ? (target_.where + "/").c_str() : target_.path.c_str(),
             std::strerror(error));
    }
    return kFailed;
}

int DownloadRun::Copy() {
    held_ = offset_;
    // Where a download without FILE goes is not the caller's choice: a note
    // says it (not with --quiet); the result line names it again at the end.
    if (target_.fixed) Note("downloading recording %d into %s", recording_.number, target_.path.c_str());
    if (settings_.slot == nullptr) {
        CatchInterrupts();
        std::fflush(stdout);
        view_.emplace(expected_, settings_.quiet, offset_);
    }
    const TransferResult result = settings_.slot == nullptr
                                      ? WatchedTransfer(logger_, recording_.number, part_, offset_, *this)
                                      : GroupCopy();
    held_ = result.held;
    status_ = result.status;
    if (result.startedOver) {
        // Said also with --quiet: the bytes the part held are gone.
        Warn("the part %s did not match recording %d (its bytes are another recording's); downloaded from the start",
             part_.Path().c_str(), recording_.number);
        offset_ = 0;
    }
    return ReportEnd(result);
}

// The copy of a run among several loggers' on this logger's thread; the
// thread that shows the summary cancels it at a signal.
TransferResult DownloadRun::GroupCopy() {
    GroupSlot& slot = *settings_.slot;
    CopyWatch watch;
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.copying = &watch;
        slot.run = this;
    }
    if (SignalCame()) watch.Cancel();
    const TransferResult result = Transfer(logger_, recording_.number, part_, offset_, watch);
    // After the group gave up waiting for this copy, the lock stays taken
    // until the program ends.
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.copying = nullptr;
    slot.run = nullptr;
    return result;
}

int DownloadRun::ReportEnd(const TransferResult& result) {
    const unsigned long long held = Bytes(result.held), expected = Bytes(expected_);
    switch (result.status) {
        case VKTL_OK:
            return kOk;
        case VKTL_CANCELLED:
            FinishView();
            Fail("download cancelled after %llu of %llu bytes; %s", held, expected, WherePartWent().c_str());
            return Interrupted();
        case VKTL_TARGET_FULL:
            Fail("the file system of %s ran out of space after %llu of %llu bytes; %s", target_.where.c_str(), held,
                 expected, WherePartWent().c_str());
            return kOutOfSpace;
        case VKTL_NO_ROOM:
            if (offset_ == 0) part_.Remove();
            part_.Keep();  // a kept part is as it was
            Fail("too little free space for %llu bytes where %s lies", Bytes(expected_ - offset_),
                 target_.where.c_str());
            return kNoRoom;
        case VKTL_WRITE_FAILED:
            Fail("cannot write %s: a write failed after %llu of %llu bytes; %s", target_.where.c_str(), held,
                 expected, WherePartWent().c_str());
            return kFailed;
        case VKTL_GONE:
            if (result.held == offset_) break;
            Fail("the download stopped after %llu of %llu bytes: the logger went away; %s", held, expected,
                 WherePartWent().c_str());
            return kFailed;
        case VKTL_READ_FAILED:
            Fail("the download stopped after %llu of %llu bytes (a read from the logger failed); %s", held, expected,
                 WherePartWent().c_str());
            return kFailed;
        case VKTL_CHANGED:
            // The bytes are not all of one recording: never kept for --resume.
            Fail("recording %d changed on the logger during the download (erased by another program?): the bytes "
                 "copied are not the recording listed at the start; %s",
                 recording_.number, WherePartWent(false).c_str());
            return kFailed;
        default:
            break;
    }
    if (result.held == expected_ && result.held > offset_) {
        // Every byte is in, but the logger could not be asked again whether
        // the recording is still the one it listed.
        const std::string kept = part_.Path();
        part_.Keep();
        Fail("the logger cannot be asked again whether recording %d is still the one it listed; %s; the copy is "
             "kept in %s",
             recording_.number, target_.untouched.c_str(), kept.c_str());
        return kFailed;
    }
    if (result.held > offset_) {
        Fail("the download stopped after %llu of %llu bytes: %s; %s", held, expected,
             logger_.Cause(result.status).c_str(), WherePartWent().c_str());
        return kFailed;
    }
    return ReportNotStarted(result.status);
}

int DownloadRun::ReportNotStarted(vktl_status status) {
    std::string cause;
    if (NoLogger(status)) {
        cause = "no logger plugged in";
    } else if (status == VKTL_NO_VOLUME) {
        cause = "the logger's directory cannot be read";
    } else if (status == VKTL_NO_RECORDING) {
        cause = logger_.Details();
    } else {
        cause = logger_.Cause(status);
    }
    const std::string part = settings_.resume && offset_ > 0 ? WherePartWent() : "";
    if (!settings_.resume || offset_ == 0) part_.Remove();
    FinishView();
    Fail("the download did not start: %s%s%s", cause.c_str(), part.empty() ? "" : "; ", part.c_str());
    return kFailed;
}

// The library reports the bytes it wrote; the part is put in place only when
// it holds the recording's bytes exactly.
int DownloadRun::CheckComplete() {
    const long long size = part_.Size();
    if (held_ == expected_ && size >= 0 && static_cast<std::uint64_t>(size) == expected_) return kOk;
    FinishView();
    Fail("the download's own file %s holds %lld bytes, not the %llu of recording %d; %s", part_.Path().c_str(), size,
         Bytes(expected_), recording_.number, WherePartWent(false).c_str());
    return kFailed;
}

// Standard output gets the part once it holds the whole recording; the part
// is removed then, and on every other end as it goes out of scope.
int DownloadRun::WriteToOutput() {
    if (view_) view_->Update(100, expected_);
    FinishView();
    bool interrupted = false;
    if (!part_.CopyToOutput(expected_, interrupted)) {
        if (!interrupted) return RanOutOfSpace(errno) ? kOutOfSpace : kFailed;
        Fail("interrupted while writing recording %d to the output", recording_.number);
        return Interrupted();
    }
    part_.Remove();
    Note("downloaded recording %d, %llu bytes, to the output", recording_.number, Bytes(expected_));
    return kOk;
}

int DownloadRun::PutInPlace() {
    if (exists_) part_.TakeOwnershipOf(existing_);
    std::time_t moment = 0;
    const bool stamped = settings_.stamp && LocalMoment(recording_, moment);
    part_.SetModified(stamped ? &moment : nullptr);
    if (!part_.PutInPlace(target_.destination, !settings_.noClobber)) return ReportNotInPlace(errno);
    if (view_) view_->Update(100, expected_);
    FinishView();
    Result("downloaded recording %d, %llu bytes, into %s", recording_.number, Bytes(expected_), target_.path.c_str());
    return kOk;
}

int DownloadRun::ReportNotInPlace(int error) {
    FinishView();
    if (error == EEXIST && part_.NameIsOurs()) {
        // --no-clobber: another program made the file meanwhile.
        part_.Remove();
        Note("%s appeared during the download; recording %d is skipped (--no-clobber)", target_.path.c_str(),
             recording_.number);
        return kOk;
    }
    if (error == EEXIST) {
        const std::string name = part_.Path();
        part_.Keep();
        Fail("the download's own file %s was replaced by another file during the download; %s", name.c_str(),
             target_.untouched.c_str());
        return kFailed;
    }
    Fail("cannot put the download in place as %s: %s; it is in %s", target_.path.c_str(), std::strerror(error),
         part_.Path().c_str());
    part_.Keep();
    return kFailed;
}

// Says where the part of an unfinished download went: with --resume kept
// for the next run (cut to the bytes the library counts), else removed, or
// where it cannot be removed, kept under its own name.
std::string DownloadRun::WherePartWent(bool mayKeep) {
    const std::string& untouched = target_.untouched;
    if (settings_.resume && mayKeep && held_ > 0 && part_.CutTo(held_)) {
        const std::string kept = part_.Path();
        part_.Keep();
        return untouched + "; the part copied is kept in " + kept + " for --resume";
    }
    if (part_.Remove()) return untouched + "; the part copied was discarded";
    return untouched + "; the part copied is in " + part_.Path();
}

void DownloadRun::ReportAbandoned(std::uint64_t held) {
    FinishView();
    held_ = held;
    std::string where;
    if (settings_.resume && held > 0) {
        // The copy may still add a chunk: the part is not cut.
        where = target_.untouched + "; the part copied is kept in " + part_.Path() + " for --resume";
        part_.Keep();
    } else {
        where = WherePartWent(false);
    }
    Fail("the logger stopped answering; the download was abandoned after %llu of %llu bytes; %s", Bytes(held),
         Bytes(expected_), where.c_str());
}

void DownloadRun::Progress(std::uint64_t held) {
    if (!view_) return;
    const int percent = expected_ == 0 ? 100 : static_cast<int>(held * 100 / expected_);
    view_->Update(percent, held);
}

void DownloadRun::Cancelling() {
    FinishView();
    Note("cancelling the download...");
}

void DownloadRun::Abandon(std::uint64_t held) {
    ReportAbandoned(held);
    EndNow(Interrupted());
}

void DownloadRun::Fail(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    Say(stderr, true, format, arguments);
    va_end(arguments);
}

void DownloadRun::Warn(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    Say(stderr, true, format, arguments);
    va_end(arguments);
}

void DownloadRun::Note(const char* format, ...) const {
    if (settings_.quiet) return;
    va_list arguments;
    va_start(arguments, format);
    Say(stderr, true, format, arguments);
    va_end(arguments);
}

void DownloadRun::Result(const char* format, ...) const {
    if (settings_.quiet) return;  // the recording in its file is what was asked for
    va_list arguments;
    va_start(arguments, format);
    Say(stdout, false, format, arguments);
    va_end(arguments);
}

void DownloadRun::Say(std::FILE* stream, bool prefixed, const char* format, va_list arguments) const {
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::vector<char> text(static_cast<std::size_t>(length > 0 ? length : 0) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    const std::string line = (prefixed ? settings_.prefix : "") + text.data();
    if (settings_.slot != nullptr) {
        WriteLine(stream, line);
        return;
    }
    FinishView();
    std::fprintf(stream, "%s\n", line.c_str());
}

void DownloadRun::FinishView() const {
    if (view_) view_->Finish();
}

}  // namespace vkt
