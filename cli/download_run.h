// One recording downloaded into one target, step by step: the target
// checked, the part file made (or, with --resume, the one kept before taken
// up again), the library's copy into it, and the part put in place only when
// it holds the recording's bytes exactly.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#ifdef _WIN32
#include "posix_on_windows.h"
#endif
#include <sys/stat.h>

#include "logger.h"
#include "part_file.h"
#include "progress.h"
#include "transfer.h"

#if defined(__GNUC__)
#define VKT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VKT_PRINTF(f, a)
#endif

namespace vkt {

// Where a download goes, and what its messages name.
struct DownloadTarget {
    bool fixed = false;       // no FILE given: the library's fixed target
    std::string path;         // FILE, or the fixed target
    bool toOutput = false;    // FILE "-": standard output
    std::string where;        // where the part goes and what the messages name: FILE, or the temporary folder
    std::string destination;  // where the download is put in place: FILE, or where FILE links to
    std::string partFor;      // the name the part's name is made from
    std::string untouched;    // what an unfinished download left as it was
};

// Where recording `number` goes: `file`, standard output ("-") or, when
// `file` is null, the fixed target. FILE is written through its links, as
// cp writes, but not through one that LinkTarget refuses (kFailed). kOk, or
// the exit code with the cause on stderr (after `prefix` where it names the
// file).
int ChooseTarget(const std::string* file, int number, DownloadTarget& target, const std::string& prefix = "vkt: ");

class DownloadRun;

// One logger's share of a download from several loggers at once, for the
// thread that shows the summary and takes the signals.
struct GroupSlot {
    std::mutex lock;
    CopyWatch* copying = nullptr;  // the copy under way; guarded by lock
    DownloadRun* run = nullptr;    // the run it belongs to; guarded by lock
    std::atomic<std::uint64_t> planned {0};   // bytes of the recordings this logger is to download
    std::atomic<std::uint64_t> finished {0};  // of those, the bytes of the recordings whose run has ended
    std::atomic<bool> done {false};
};

struct RunSettings {
    bool quiet = false;
    bool resume = false;     // keep an unfinished part for the next run, and take it up again
    bool noClobber = false;  // an existing file is skipped
    bool stamp = false;      // the file's modification time from the recording's date and time
    std::string prefix = "vkt: ";  // before each message on stderr
    GroupSlot* slot = nullptr;     // several loggers at once: lines written whole, the copy watched by the group
};

class DownloadRun final : public TransferListener {
public:
    DownloadRun(const Logger& logger, const vktl_recording& recording, const DownloadTarget& target,
                const RunSettings& settings)
        : logger_(logger), recording_(recording), target_(target), settings_(settings) {}

    // Each step returns kOk to go on, or the exit code that ends the run.
    int Run();

    // The copy did not come back after a cancel (see TransferListener):
    // says so and leaves the part as --resume wants it. The caller ends the
    // program.
    void ReportAbandoned(std::uint64_t held);

private:
    int CheckTarget();
    int MakePart();
    int TakeKeptPart();
    int ReportNoPart(int error) const;
    int Copy();
    int ReportEnd(const TransferResult& result);
    int ReportNotStarted(vktl_status status);
    int CheckComplete();
    int WriteToOutput();
    int PutInPlace();
    int ReportNotInPlace(int error);
    std::string WherePartWent(bool mayKeep = true);
    TransferResult GroupCopy();

    void Progress(std::uint64_t held) override;
    void Cancelling() override;
    [[noreturn]] void Abandon(std::uint64_t held) override;

    // A failure and a warning on stderr (after the prefix), a note on stderr
    // and a result on standard output (neither when quiet); each a whole line.
    void Fail(const char* format, ...) const VKT_PRINTF(2, 3);
    void Warn(const char* format, ...) const VKT_PRINTF(2, 3);
    void Note(const char* format, ...) const VKT_PRINTF(2, 3);
    void Result(const char* format, ...) const VKT_PRINTF(2, 3);
    void Say(std::FILE* stream, bool prefixed, const char* format, va_list arguments) const;
    void FinishView() const;

    const Logger& logger_;
    const vktl_recording recording_;
    const DownloadTarget target_;
    const RunSettings settings_;
    const std::uint64_t expected_ = recording_.size;
    bool exists_ = false;  // FILE exists, as `existing_` tells
    struct stat existing_ {};
    bool skipped_ = false;
    PartFile part_;
    std::uint64_t offset_ = 0;  // where the copy starts: the bytes a kept part holds
    std::uint64_t held_ = 0;    // the bytes of the recording in the part
    vktl_status status_ = VKTL_OK;
    mutable std::optional<ProgressView> view_;  // from the copy's start on
};

}  // namespace vkt
