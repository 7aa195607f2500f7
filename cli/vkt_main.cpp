// vkt: the logger from the command line, through the library's exports only.
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#ifdef _WIN32
#include "posix_on_windows.h"
#else
#include <poll.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "VKT_API.h"

namespace {

// Exit codes shared by all commands.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kInterrupted = 130;  // 128 + SIGINT, as shells report it

using Clock = std::chrono::steady_clock;

// ---- Signals ----------------------------------------------------------------

volatile std::sig_atomic_t interrupts = 0;

extern "C" void OnInterrupt(int) { interrupts = interrupts + 1; }

// SIGINT and SIGTERM only set a flag, so that a download can be cancelled
// through the library and its worker waited for; without SA_RESTART they
// also wake a sleeping poll() at once.
void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Sleeps `duration` unless a signal comes first.
void Pause(std::chrono::milliseconds duration) {
    poll(nullptr, 0, static_cast<int>(duration.count()));
}

// ---- Small helpers -----------------------------------------------------------

bool IsTerminal(int fd) { return isatty(fd) == 1; }

// Bytes in the file `path`; -1 when there is no such file.
long long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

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

// The text of a 12-byte field up to its zero byte.
std::string FieldText(const char (&field)[12]) {
    return std::string(field, strnlen(field, sizeof field));
}

// The size text of a row, which runs on into the reserved bytes from 12 digits on.
std::string SizeText(const FileInfoRow& row) {
    char size[sizeof row.size + sizeof row.reserved + 1] = {};
    std::memcpy(size, row.size, sizeof row.size);
    std::memcpy(size + sizeof row.size, row.reserved, sizeof row.reserved);
    return size;
}

// The size of a row as a number; false when the text is no number.
bool RowSize(const FileInfoRow& row, std::uint64_t& size) {
    const std::string text = SizeText(row);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    size = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// A JSON string; the row texts are bytes from the logger, so bytes outside
// ASCII are taken as Latin-1 and written as \u escapes.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string TimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// "12.3 MB" (powers of 1000, as the rate).
std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// ---- Reading the recording list ------------------------------------------------

struct Listing {
    int count = 0;
    std::vector<FileInfoRow> rows;
};

// The recordings, or false with the cause on stderr.
bool ReadListing(Listing& listing) {
    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0) {
        char plugged = 0;
        VKT_IsDatenloggerPluged(&plugged);
        std::fprintf(stderr, plugged ? "vkt: the logger's directory cannot be located\n"
                                     : "vkt: no logger plugged in\n");
        return false;
    }
    if (count < 0) {
        std::fprintf(stderr, "vkt: the logger's directory cannot be read\n");
        return false;
    }
    listing.count = count;
    listing.rows.assign(static_cast<std::size_t>(count), FileInfoRow {});
    if (count > 0 && VKT_GetFileInfo(listing.rows.data(), static_cast<unsigned int>(count)) != 0) {
        std::fprintf(stderr, "vkt: the logger did not list its recordings\n");
        return false;
    }
    return true;
}

// ---- Commands ----------------------------------------------------------------

struct Arguments {
    std::vector<std::string> words;  // what is not an option
    bool json = false;
    bool yes = false;
    bool verbose = false;
};

int Version(const Arguments&) {
    char version[16] = {};
    char date[16] = {};
    if (VKT_GetDLLInfo(version, date) != 0) {
        std::fprintf(stderr, "vkt: the library gave no version\n");
        return kFailed;
    }
    std::printf("VKT_API %s of %s\n", version, date);
    return kOk;
}

int Plugged(const Arguments& args) {
    char plugged = 0;
#ifndef _WIN32
    // The library appends where it looked, and which device it was not let
    // open, to the file that VKT_DEVICE_REPORT names.
    char reportPath[] = "/tmp/vkt-plugged-XXXXXX";
    const int reportFile = mkstemp(reportPath);
    if (reportFile >= 0) {
        close(reportFile);
        setenv("VKT_DEVICE_REPORT", reportPath, 1);
    }
    VKT_IsDatenloggerPluged(&plugged);
    std::vector<std::string> lines;
    if (reportFile >= 0) {
        if (FILE* in = std::fopen(reportPath, "r")) {
            char line[1024];
            while (std::fgets(line, sizeof line, in)) lines.push_back(line);
            std::fclose(in);
        }
        unlink(reportPath);
    }
    if (!plugged) {
        bool denied = false;
        for (const std::string& line : lines) {
            const std::size_t at = line.find(": permission denied");
            const std::size_t kind = line.find(": usb: ");
            if (at == std::string::npos || kind == std::string::npos || denied) continue;
            denied = true;
            std::printf("logger at %s found, but this user may not open it: permission denied\n",
                        line.substr(kind + 7, at - kind - 7).c_str());
        }
        if (args.verbose) {
            std::printf("looked for the logger here:\n");
            for (const std::string& line : lines) std::printf("  %s", line.c_str());
        }
        if (denied) return kFailed;
    }
#else
    (void)args;
    VKT_IsDatenloggerPluged(&plugged);
#endif
    std::printf("%s\n", plugged ? "logger plugged in" : "no logger plugged in");
    return plugged ? kOk : kFailed;
}

int Count(const Arguments&) {
    int count = 0;
    if (VKT_GetNumberOfRecords(&count) != 0) {
        char plugged = 0;
        VKT_IsDatenloggerPluged(&plugged);
        std::fprintf(stderr, plugged ? "vkt: the logger's directory cannot be located\n"
                                     : "vkt: no logger plugged in\n");
        return kFailed;
    }
    if (count < 0) {
        std::fprintf(stderr, "vkt: the logger's directory cannot be read\n");
        return kFailed;
    }
    std::printf("%d\n", count);
    return kOk;
}

// Each text of a row is printed up to its zero byte or the end of its field;
// a size of 12 or more digits goes on in the reserved bytes behind it.
int List(const Arguments& args) {
    Listing listing;
    if (!ReadListing(listing)) return kFailed;
    if (args.json) {
        std::printf("[");
        for (int r = 0; r < listing.count; ++r) {
            const FileInfoRow& row = listing.rows[static_cast<std::size_t>(r)];
            std::uint64_t size = 0;
            const std::string sizeJson = RowSize(row, size) ? std::to_string(size) : "null";
            std::printf("%s\n  {\"number\": %d, \"name\": %s, \"date\": %s, \"time\": %s, \"size\": %s}",
                        r == 0 ? "" : ",", r + 1, JsonString(FieldText(row.name)).c_str(),
                        JsonString(FieldText(row.date)).c_str(), JsonString(FieldText(row.time)).c_str(),
                        sizeJson.c_str());
        }
        std::printf(listing.count > 0 ? "\n]\n" : "]\n");
        return kOk;
    }
    std::printf("recordings: %d\n", listing.count);
    if (listing.count == 0) return kOk;
    std::printf("%4s  %-12s  %-10s  %-8s  %s\n", "no.", "name", "date", "time", "size");
    for (int r = 0; r < listing.count; ++r) {
        const FileInfoRow& row = listing.rows[static_cast<std::size_t>(r)];
        std::printf("%4d  %-12s  %-10s  %-8s  %s\n", r + 1, FieldText(row.name).c_str(), FieldText(row.date).c_str(),
                    FieldText(row.time).c_str(), SizeText(row).c_str());
    }
    return kOk;
}

// Start, stop or trigger: 0 also when the library refused a start or stop
// (its log says "denied"); 1 only when no logger was reached.
int SendCommand(int (*call)(), const char* done) {
    if (call() != 0) {
        std::fprintf(stderr, "vkt: no logger plugged in\n");
        return kFailed;
    }
    std::printf("%s\n", done);
    return kOk;
}

int Start(const Arguments&) { return SendCommand(VKT_RecordStart, "start sent"); }
int Stop(const Arguments&) { return SendCommand(VKT_RecordStop, "stop sent"); }
int Trigger(const Arguments&) { return SendCommand(VKT_RecordTrigger, "trigger sent"); }

const char* StateName(unsigned state) {
    static const char* const kNames[] = {"Stopped", "Recording", "Waiting for Stop", "Waiting for Record"};
    return state < 4 ? kNames[state] : "unknown";
}

struct StatusReading {
    unsigned char state = 0;
    unsigned short triggers = 0;
    unsigned short record = 0;
    bool operator==(const StatusReading&) const = default;
};

// The status, or false with the cause on stderr.
bool ReadStatus(StatusReading& status) {
    if (VKT_RecordGetStatus(&status.state, &status.triggers, &status.record) == 0) return true;
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    std::fprintf(stderr, plugged ? "vkt: the logger did not answer the status query\n"
                                 : "vkt: no logger plugged in\n");
    return false;
}

int Status(const Arguments& args) {
    StatusReading status;
    if (!ReadStatus(status)) return kFailed;
    if (args.json) {
        std::printf("{\"record_state\": %u, \"record_state_name\": %s, \"trigger_count\": %u, \"record_number\": %u}\n",
                    status.state, JsonString(StateName(status.state)).c_str(), status.triggers, status.record);
        return kOk;
    }
    std::printf("record state  %u (%s)\n", status.state, StateName(status.state));
    std::printf("trigger count %u\n", status.triggers);
    std::printf("record number %u\n", status.record);
    return kOk;
}

// The library asks the logger 2 s after the erase-all command and then once a
// second, 181 times at most (about 182 s); the flag it keeps is final a
// little after that.
constexpr int kEraseWaitSeconds = 185;

// On a terminal the user confirms; "y" or "yes" goes on.
bool ConfirmErase() {
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    if (!plugged) return true;  // nothing to lose; the erase itself says that no logger answers
    int count = -1;
    VKT_GetNumberOfRecords(&count);
    if (count >= 0) {
        std::fprintf(stderr, "Erase all %d recording%s on the logger? [y/N] ", count, count == 1 ? "" : "s");
    } else {
        std::fprintf(stderr, "Erase all recordings on the logger? [y/N] ");
    }
    std::fflush(stderr);
    char answer[32] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
    std::string text(answer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text == "y" || text == "Y" || text == "yes" || text == "YES" || text == "Yes";
}

int Erase(const Arguments& args) {
    if (!args.yes && IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO) && !ConfirmErase()) {
        std::fprintf(stderr, "vkt: nothing erased\n");
        return kFailed;
    }
    if (VKT_DeleteAllFiles() != 0) {
        std::fprintf(stderr, "vkt: cannot erase: no logger plugged in\n");
        return kFailed;
    }
    CatchInterrupts();
    const bool spinner = IsTerminal(STDOUT_FILENO);
    if (!spinner) {
        std::printf("erasing all recordings...\n");
        std::fflush(stdout);
    }
    static const char kSpin[] = "|/-\\";
    const auto started = Clock::now();
    int step = 0;
    for (int second = 1; second <= kEraseWaitSeconds; ++second) {
        // Ten spinner steps per second; the flag itself is read once a second.
        for (int tenth = 0; tenth < 10; ++tenth) {
            if (interrupts > 0) {
                if (spinner) std::printf("\n");
                std::fprintf(stderr, "vkt: stopped waiting; the logger goes on erasing\n");
                return kInterrupted;
            }
            if (spinner) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
                std::printf("\r%c erasing all recordings... %lld s", kSpin[step++ % 4],
                            static_cast<long long>(elapsed.count()));
                std::fflush(stdout);
            }
            Pause(std::chrono::milliseconds(100));
        }
        if (VKT_DeleteAllFiles_IsWorking() == 0) {
            if (spinner) std::printf("\r\x1b[K");
            std::printf("Ready!\n");
            return kOk;
        }
    }
    if (spinner) std::printf("\n");
    std::fprintf(stderr, "vkt: the logger still reports busy after %d s\n", kEraseWaitSeconds);
    return kFailed;
}

// ---- Download ------------------------------------------------------------------

// The fixed target of VKT_DownloadStart2 on this system, or "" without $HOME.
std::string FixedTarget() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "";
    std::string path = home;
    if (path.back() != '/') path += '/';
    return path + "QuendixDownload/VKT.QZx";
}

// Shows how far the download is: a bar redrawn in place on a terminal, a
// line per new percentage elsewhere.
class ProgressView {
public:
    ProgressView(std::uint64_t total, bool terminal) : total_(total), terminal_(terminal), started_(Clock::now()) {}

    void Update(int percent, std::uint64_t copied) {
        if (!terminal_) {
            if (percent < 0 || percent == shown_) return;
            shown_ = percent;
            std::printf("%3d %%  %llu of %llu bytes\n", percent, static_cast<unsigned long long>(copied),
                        static_cast<unsigned long long>(total_));
            std::fflush(stdout);
            return;
        }
        if (percent < 0) percent = 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const double rate = seconds > 0 ? static_cast<double>(copied) / seconds : 0;
        constexpr int kWidth = 30;
        char bar[kWidth + 1] = {};
        const int filled = percent * kWidth / 100;
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
        char left[32] = "--:--";
        if (rate > 0 && copied < total_) {
            const long long s = static_cast<long long>(static_cast<double>(total_ - copied) / rate);
            std::snprintf(left, sizeof left, "%lld:%02lld", s / 60, s % 60);
        } else if (copied >= total_) {
            std::snprintf(left, sizeof left, "0:00");
        }
        std::printf("\r%3d%% [%s] %s of %s  %.1f MB/s  %s left\x1b[K", percent, bar, Megabytes(copied).c_str(),
                    Megabytes(total_).c_str(), rate / 1e6, left);
        std::fflush(stdout);
        drawn_ = true;
    }

    // Ends the bar's line, so that what follows starts on a line of its own.
    void Finish() {
        if (terminal_ && drawn_) std::printf("\n");
        drawn_ = false;
    }

private:
    std::uint64_t total_;
    bool terminal_;
    Clock::time_point started_;
    int shown_ = -1;
    bool drawn_ = false;
};

// After a cancel: the worker copies the chunk in hand, closes the file and
// pauses a second before it ends. Waits for that end, at most this long.
constexpr auto kWorkerEndWait = std::chrono::seconds(60);
// Without /proc the worker's end cannot be seen; a file that has not grown
// for this long with the progress at -1 counts as a download that ended.
constexpr auto kStalled = std::chrono::seconds(10);

// How the end of a download is told without guessing. The library reports
// -1 both before the first chunk is copied and after the end, so -1 alone
// never means "done":
//  - a file at the target left from earlier is removed before the start, so
//    every byte seen there afterwards was written by this download;
//  - done is the progress at -1 with the file exactly the size the list
//    gives for the recording;
//  - a download that ended short is the progress back at -1 after it showed
//    a percentage, or the worker thread gone (a thread that appeared during
//    the start has left /proc/self/task) with the file short;
//  - -10 is out of space.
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
    const std::string path = fixedTarget ? FixedTarget() : args.words[1];
    if (path.empty()) {
        std::fprintf(stderr, "vkt: no home directory ($HOME) for the fixed download target; give a FILE\n");
        return kFailed;
    }
    if (fixedTarget && path.size() > 259) {
        std::fprintf(stderr, "vkt: the fixed download target %s is longer than 259 characters; give a FILE\n",
                     path.c_str());
        return kFailed;
    }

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

    // The end is seen from the file's size, which only a regular file has;
    // and a device or folder at the target must never be removed.
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        std::fprintf(stderr, "vkt: %s is no regular file; downloads go into regular files only\n", path.c_str());
        return kFailed;
    }
    // A file left from an earlier run must never pass for this download.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "vkt: cannot remove the earlier %s: %s\n", path.c_str(), std::strerror(errno));
        return kFailed;
    }
    CatchInterrupts();
    WorkerWatch worker;
    worker.Before();
    const int started = fixedTarget ? VKT_DownloadStart2(static_cast<int>(number))
                                    : VKT_DownloadStart(static_cast<int>(number), path.c_str());
    worker.After();
    if (started == 3) {
        std::fprintf(stderr, "vkt: too little free space for %llu bytes where %s lies\n",
                     static_cast<unsigned long long>(expected), path.c_str());
        return 3;
    }
    if (started != 0) {
        // Tell a target that cannot be written from a logger that failed.
        FILE* probe = std::fopen(path.c_str(), "wb");
        if (probe == nullptr) {
            std::fprintf(stderr, "vkt: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        } else {
            std::fclose(probe);
            unlink(path.c_str());
            std::fprintf(stderr, "vkt: the download did not start: the logger's directory cannot be read\n");
        }
        return kFailed;
    }
    // 0 without a file: nothing was started (no logger answered, or its
    // volume is all zero).
    if (FileSize(path) < 0) {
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

    ProgressView view(expected, IsTerminal(STDOUT_FILENO));
    constexpr auto kPoll = std::chrono::milliseconds(100);
    bool cancelled = false;
    auto cancelTime = Clock::now();
    bool seenPercent = false;
    long long lastSize = 0;
    auto lastGrowth = Clock::now();
    auto workerEnded = [&] { return worker.Known() ? worker.Ended() : Clock::now() - lastGrowth > kStalled; };
    for (;;) {
        const int progress = VKT_DownloadGetProgress();
        const long long size = FileSize(path);
        if (size != lastSize) {
            lastSize = size;
            lastGrowth = Clock::now();
        }
        if (interrupts > 0 && !cancelled) {
            VKT_DownloadCancel();
            cancelled = true;
            cancelTime = Clock::now();
            view.Finish();
            std::fprintf(stderr, "vkt: cancelling the download...\n");
        }
        if (cancelled) {
            if (workerEnded()) break;
            if (Clock::now() - cancelTime > kWorkerEndWait) {
                std::fprintf(stderr, "vkt: the download worker did not end within %lld s\n",
                             static_cast<long long>(kWorkerEndWait.count()));
                break;
            }
            Pause(kPoll);
            continue;
        }
        if (progress == -10) {
            view.Finish();
            std::fprintf(stderr, "vkt: the file system of %s ran out of space after %lld of %llu bytes\n",
                         path.c_str(), size, static_cast<unsigned long long>(expected));
            return 4;
        }
        if (progress >= 0) seenPercent = true;
        view.Update(progress, size < 0 ? 0 : static_cast<std::uint64_t>(size));
        if (progress == -1) {
            if (size >= 0 && static_cast<std::uint64_t>(size) == expected) break;
            if (seenPercent || workerEnded()) {
                view.Finish();
                if (size < 0) {
                    std::fprintf(stderr, "vkt: the download stopped and %s is gone\n", path.c_str());
                } else {
                    std::fprintf(stderr,
                                 "vkt: the download stopped after %lld of %llu bytes (a read from the logger "
                                 "failed; 'vkt --log' writes why into VKT_API.log)\n",
                                 size, static_cast<unsigned long long>(expected));
                }
                return kFailed;
            }
        }
        Pause(kPoll);
    }
    if (cancelled) {
        const long long size = FileSize(path);
        std::fprintf(stderr, "vkt: download cancelled; %s holds %lld of %llu bytes\n", path.c_str(),
                     size < 0 ? 0 : size, static_cast<unsigned long long>(expected));
        return kInterrupted;
    }
    view.Update(100, expected);
    view.Finish();
    std::printf("downloaded recording %ld, %llu bytes, into %s\n", number, static_cast<unsigned long long>(expected),
                path.c_str());
    return kOk;
}

// ---- Monitor -------------------------------------------------------------------

// One line typed on standard input: start, stop or trigger.
void MonitorInput(const std::string& line) {
    std::string word = line;
    while (!word.empty() && (word.back() == '\r' || word.back() == ' ' || word.back() == '\t')) word.pop_back();
    std::size_t first = word.find_first_not_of(" \t");
    word = first == std::string::npos ? "" : word.substr(first);
    if (word.empty()) return;
    int (*call)() = nullptr;
    if (word == "start") call = VKT_RecordStart;
    if (word == "stop") call = VKT_RecordStop;
    if (word == "trigger") call = VKT_RecordTrigger;
    if (call == nullptr) {
        std::fprintf(stderr, "vkt monitor: '%s' is no command (start, stop or trigger)\n", word.c_str());
        return;
    }
    if (call() != 0) {
        std::fprintf(stderr, "vkt monitor: %s not sent: no logger plugged in\n", word.c_str());
        return;
    }
    std::printf("%s %s sent\n", TimeOfDay().c_str(), word.c_str());
    std::fflush(stdout);
}

int Monitor(const Arguments&) {
    CatchInterrupts();
    if (IsTerminal(STDIN_FILENO)) {
        std::fprintf(stderr, "vkt monitor: type start, stop or trigger and Enter; Ctrl-C ends\n");
    }
    bool readInput = true;
    std::string pending;
    int lastPlugged = -1;
    bool haveStatus = false;
    bool statusFailed = false;
    StatusReading last;
    while (interrupts == 0) {
        const auto pollStart = Clock::now();
        char plugged = 0;
        VKT_IsDatenloggerPluged(&plugged);
        if (plugged != lastPlugged) {
            std::printf("%s %s\n", TimeOfDay().c_str(), plugged ? "logger plugged in" : "no logger plugged in");
            lastPlugged = plugged;
            haveStatus = false;
            statusFailed = false;
        }
        if (plugged) {
            StatusReading now;
            if (VKT_RecordGetStatus(&now.state, &now.triggers, &now.record) == 0) {
                if (!haveStatus || !(now == last)) {
                    std::printf("%s record state %u (%s), trigger count %u, record number %u\n", TimeOfDay().c_str(),
                                now.state, StateName(now.state), now.triggers, now.record);
                }
                last = now;
                haveStatus = true;
                statusFailed = false;
            } else if (!statusFailed) {
                std::printf("%s the logger did not answer the status query\n", TimeOfDay().c_str());
                statusFailed = true;
                haveStatus = false;
            }
        }
        std::fflush(stdout);
        // The rest of the second goes to the commands typed meanwhile; those
        // typed during a poll (the status query alone takes 1.3 s) are taken
        // right after it.
        for (bool first = true;; first = false) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::seconds(1) - (Clock::now() - pollStart));
            if (interrupts > 0 || (!first && left.count() <= 0)) break;
            const int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            if (!readInput) {
                Pause(std::chrono::milliseconds(timeout));
                continue;
            }
            pollfd input {STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, timeout) <= 0) continue;
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                readInput = false;  // end of input: go on watching
                if (!pending.empty()) MonitorInput(pending);
                pending.clear();
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
                MonitorInput(pending.substr(0, newline));
                pending.erase(0, newline + 1);
            }
        }
    }
    return kOk;
}

// ---- Command table and arguments ---------------------------------------------------

struct CommandInfo {
    const char* name;
    int (*run)(const Arguments&);
    const char* synopsis;  // after "vkt [--log] NAME"
    const char* summary;   // one line for the overview
    const char* help;      // vkt NAME --help
    int minWords;
    int maxWords;
    bool takesJson;
    bool takesYes;
};

const CommandInfo kCommands[] = {
    {"version", Version, "", "library version and date",
     "Prints the library's version and date, as VKT_GetDLLInfo reports them.\n", 0, 0, false, false},
    {"plugged", Plugged, "[--verbose]", "whether a logger is plugged in",
     "Prints whether a logger can be opened. Exit code 0 when one is plugged in,\n1 when not.\n"
     "A USB logger whose device node this user may not open is named, with\n"
     "\"permission denied\".\n"
     "\n"
     "  --verbose, -v   when none is found, where the library looked: the\n"
     "                  emulator's device directory, the listed USB pairs and\n"
     "                  where they came from, the USB devices passed over\n",
     0, 0, false, false},
    {"count", Count, "", "the number of recordings on the logger",
     "Prints the number of recordings on the logger, alone on its line.\n"
     "Exit code 1 when no logger answers or its directory cannot be read.\n",
     0, 0, false, false},
    {"list", List, "[--json]", "the recordings: number, name, date, time, size",
     "Lists the recordings on the logger: the count, then one line per recording\n"
     "with its number (from 1, the number 'download' takes), name, date, time and\n"
     "size in bytes.\n"
     "\n"
     "  --json   a JSON array instead, one object per recording with the keys\n"
     "           number, name, date, time (texts as the logger gives them) and\n"
     "           size (a number of bytes)\n"
     "\n"
     "Exit code 1 when no logger answers or its directory cannot be read.\n",
     0, 0, true, false},
    {"start", Start, "", "start a recording",
     "Sends the start command to the logger. Exit code 0 also when the library's\n"
     "record-state model refused the start (its log says \"denied\"); 1 when no\n"
     "logger answers.\n",
     0, 0, false, false},
    {"stop", Stop, "", "stop the recording",
     "Sends the stop command to the logger. Exit code 0 also when the library's\n"
     "record-state model refused the stop; 1 when no logger answers.\n",
     0, 0, false, false},
    {"trigger", Trigger, "", "send a trigger to the recording",
     "Sends a trigger to the logger. Exit code 1 when no logger answers.\n", 0, 0, false, false},
    {"status", Status, "[--json]", "record state, trigger count and record number (1.3 s)",
     "Prints the record state, the trigger count and the record number; takes\n"
     "1.3 s, as the library waits for the logger's replies. The record state is\n"
     "the library's model of this process, so a status of its own reports 0\n"
     "(Stopped); 'vkt monitor' keeps one process for a meaningful state.\n"
     "\n"
     "  --json   one JSON object with the keys record_state (0 to 3),\n"
     "           record_state_name, trigger_count and record_number\n"
     "\n"
     "Exit code 1 when no logger answers or its reply is missing.\n",
     0, 0, true, false},
    {"erase", Erase, "[--yes]", "erase all recordings and wait for the logger",
     "Erases all recordings on the logger and waits until it reports that it has\n"
     "finished (\"Ready!\"; at most about three minutes), with a spinner on a\n"
     "terminal. On a terminal it first asks for confirmation.\n"
     "\n"
     "  --yes, -y   do not ask\n"
     "\n"
     "Exit code 1 when not confirmed, when no logger answers or when the logger\n"
     "still reports busy at the end; 130 when interrupted (the logger goes on).\n",
     0, 0, false, true},
    {"download", Download, "N [FILE]", "download recording N into FILE",
     "Downloads recording N (the number 'list' shows) into FILE and waits for the\n"
     "end, with a progress bar on a terminal (percentage, bytes copied, MB/s,\n"
     "time left) and a line per percentage otherwise (\" 42 %  BYTES of TOTAL bytes\").\n"
     "Without FILE the library's fixed target is used, $HOME/QuendixDownload/VKT.QZx.\n"
     "A file already at the target is removed first. Ctrl-C or SIGTERM cancels the\n"
     "download, waits for the library's worker to end and reports how many bytes\n"
     "the file holds.\n"
     "\n"
     "Exit codes: 0 FILE holds the whole recording; 1 no logger, no such\n"
     "recording, FILE cannot be written, or the download stopped short; 3 the\n"
     "file system of FILE has less free space than the recording; 4 it ran out\n"
     "of space during the download; 130 cancelled.\n",
     1, 2, false, false},
    {"monitor", Monitor, "", "watch the plug state and status; send start/stop/trigger from stdin",
     "Polls the plug state and the recording status about once a second and prints\n"
     "a line, with the time, whenever something changes, until Ctrl-C or SIGTERM\n"
     "(exit code 0). Lines typed on standard input, \"start\", \"stop\" or\n"
     "\"trigger\", are sent to the logger from this process, so the record state\n"
     "shown follows the library's model of the recording started here.\n",
     0, 0, false, false},
};

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

void Usage(FILE* out) {
    std::fprintf(out, "usage: vkt [--log] COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const CommandInfo& command : kCommands) {
        std::string head = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
        std::fprintf(out, "  %-18s %s\n", head.c_str(), command.summary);
    }
    std::fprintf(out,
                 "\n"
                 "  --log   write the library's diagnostic log VKT_API.log in the current directory\n"
                 "\n"
                 "'vkt COMMAND --help' explains a command. Exit codes: 0 done, 1 failed (the\n"
                 "cause on stderr), 2 bad command or arguments, 130 interrupted.\n");
}

void CommandHelp(const CommandInfo& command) {
    std::printf("usage: vkt [--log] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "", command.synopsis,
                command.help);
}

int BadUsage(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return kBadUsage;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--log") {
            VKT_LogDLL(1);
        } else if (option == "--help" || option == "-h") {
            Usage(stdout);
            return kOk;
        } else {
            return BadUsage("vkt: unknown option '" + option + "' (try 'vkt --help')");
        }
    }
    if (i >= argc) return BadUsage("vkt: no command given (try 'vkt --help')");
    const std::string name = argv[i++];
    if (name == "help") {
        if (i >= argc) {
            Usage(stdout);
            return kOk;
        }
        const CommandInfo* command = FindCommand(argv[i]);
        if (command == nullptr) return BadUsage(std::string("vkt: unknown command '") + argv[i] + "'");
        CommandHelp(*command);
        return kOk;
    }
    const CommandInfo* command = FindCommand(name);
    if (command == nullptr) return BadUsage("vkt: unknown command '" + name + "' (try 'vkt --help')");

    Arguments args;
    const std::string tryHelp = " (try 'vkt " + name + " --help')";
    bool optionsEnd = false;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (!optionsEnd && word == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && (word == "--help" || word == "-h")) {
            CommandHelp(*command);
            return kOk;
        } else if (!optionsEnd && command->takesJson && word == "--json") {
            args.json = true;
        } else if (!optionsEnd && command->takesYes && (word == "--yes" || word == "-y")) {
            args.yes = true;
        } else if (!optionsEnd && command->run == Plugged && (word == "--verbose" || word == "-v")) {
            args.verbose = true;
        } else if (!optionsEnd && word.size() > 1 && word[0] == '-') {
            return BadUsage("vkt " + name + ": unknown option '" + word + "'" + tryHelp);
        } else {
            args.words.push_back(word);
        }
    }
    const int words = static_cast<int>(args.words.size());
    if (words < command->minWords) return BadUsage("vkt " + name + ": missing arguments" + tryHelp);
    if (words > command->maxWords) {
        return BadUsage("vkt " + name + ": unexpected argument '" + args.words[static_cast<std::size_t>(command->maxWords)] +
                        "'" + tryHelp);
    }
    return command->run(args);
}
