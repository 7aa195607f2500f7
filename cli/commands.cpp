#include "commands.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include "posix_on_windows.h"
#else
#include <poll.h>
#endif
#include <unistd.h>

#include "VKT_API.h"
#include "listing.h"
#include "signals.h"
#include "text.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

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

#ifndef VKT_PACKAGE_VERSION
#define VKT_PACKAGE_VERSION "unknown"
#endif

// vkt --version: the package's version, then the version and date of the
// library this vkt has loaded.
int VersionOption() {
    std::printf("vkt %s\n", VKT_PACKAGE_VERSION);
    return Version(Arguments {});
}

namespace {

bool LoggerPlugged() {
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    return plugged != 0;
}

#ifndef _WIN32
// Asks the library whether a logger can be opened; `lines` gets where it
// looked, and which device it was not let open, as the library appends them
// to the file that VKT_DEVICE_REPORT names.
bool AskPlugged(std::vector<std::string>& lines) {
    char reportPath[] = "/tmp/vkt-plugged-XXXXXX";
    const int reportFile = mkstemp(reportPath);
    if (reportFile >= 0) {
        close(reportFile);
        setenv("VKT_DEVICE_REPORT", reportPath, 1);
    }
    const bool plugged = LoggerPlugged();
    if (reportFile >= 0) {
        if (FILE* in = std::fopen(reportPath, "r")) {
            char line[1024];
            while (std::fgets(line, sizeof line, in)) lines.push_back(line);
            std::fclose(in);
        }
        unlink(reportPath);
    }
    return plugged;
}

// Names the first USB logger that this user may not open, and with
// `verbose` all the places looked at; true when there was such a logger.
bool ReportNotOpened(const std::vector<std::string>& lines, bool verbose) {
    bool denied = false;
    for (const std::string& line : lines) {
        const std::size_t at = line.find(": permission denied");
        const std::size_t kind = line.find(": usb: ");
        if (at == std::string::npos || kind == std::string::npos || denied) continue;
        denied = true;
        std::printf("logger at %s found, but this user may not open it: permission denied\n",
                    line.substr(kind + 7, at - kind - 7).c_str());
    }
    if (verbose) {
        std::printf("looked for the logger here:\n");
        for (const std::string& line : lines) std::printf("  %s", line.c_str());
    }
    return denied;
}
#endif

}  // namespace

int Plugged(const Arguments& args) {
#ifndef _WIN32
    std::vector<std::string> lines;
    const bool plugged = AskPlugged(lines);
    if (!plugged && ReportNotOpened(lines, args.verbose)) return kFailed;
#else
    (void)args;
    const bool plugged = LoggerPlugged();
#endif
    std::printf("%s\n", plugged ? "logger plugged in" : "no logger plugged in");
    return plugged ? kOk : kFailed;
}

int Count(const Arguments&) {
    Listing listing;
    if (!ReadListing(listing)) return kFailed;
    std::printf("%d\n", listing.count);
    return kOk;
}

namespace {

// The list as a JSON array, one object per recording.
void PrintJsonList(const Listing& listing) {
    std::printf("[");
    for (int r = 0; r < listing.count; ++r) {
        const FileInfoRow& row = listing.rows[static_cast<std::size_t>(r)];
        std::uint64_t size = 0;
        const std::string sizeJson = RowSize(row, size) ? std::to_string(size) : "null";
        const std::string iso = IsoDateTime(FieldText(row.date), FieldText(row.time));
        const std::string isoJson = iso.empty() ? "null" : JsonString(iso);
        std::printf("%s\n  {\"number\": %d, \"name\": %s, \"date\": %s, \"time\": %s, \"datetime\": %s, "
                    "\"size\": %s}",
                    r == 0 ? "" : ",", r + 1, JsonString(FieldText(row.name)).c_str(),
                    JsonString(FieldText(row.date)).c_str(), JsonString(FieldText(row.time)).c_str(),
                    isoJson.c_str(), sizeJson.c_str());
    }
    std::printf(listing.count > 0 ? "\n]\n" : "]\n");
}

// The list as a table under the count. Each text of a row is printed up to
// its zero byte or the end of its field; a size of 12 or more digits goes on
// in the reserved bytes behind it.
void PrintTable(const Listing& listing) {
    std::printf("recordings: %d\n", listing.count);
    if (listing.count == 0) return;
    std::printf("%4s  %-12s  %-10s  %-8s  %s\n", "no.", "name", "date", "time", "size");
    for (int r = 0; r < listing.count; ++r) {
        const FileInfoRow& row = listing.rows[static_cast<std::size_t>(r)];
        std::printf("%4d  %-12s  %-10s  %-8s  %s\n", r + 1, TerminalText(FieldText(row.name)).c_str(),
                    TerminalText(FieldText(row.date)).c_str(), TerminalText(FieldText(row.time)).c_str(),
                    TerminalText(SizeText(row)).c_str());
    }
}

}  // namespace

int List(const Arguments& args) {
    Listing listing;
    if (!ReadListing(listing)) return kFailed;
    if (args.json) {
        PrintJsonList(listing);
    } else {
        PrintTable(listing);
    }
    return kOk;
}

namespace {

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

}  // namespace

int Start(const Arguments&) { return SendCommand(VKT_RecordStart, "start sent"); }
int Stop(const Arguments&) { return SendCommand(VKT_RecordStop, "stop sent"); }
int Trigger(const Arguments&) { return SendCommand(VKT_RecordTrigger, "trigger sent"); }

namespace {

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

// The library's status query: 0 when answered.
int QueryStatus(StatusReading& status) {
    return VKT_RecordGetStatus(&status.state, &status.triggers, &status.record);
}

// The status, or false with the cause on stderr.
bool ReadStatus(StatusReading& status) {
    if (QueryStatus(status) == 0) return true;
    std::fprintf(stderr, LoggerPlugged() ? "vkt: the logger did not answer the status query\n"
                                         : "vkt: no logger plugged in\n");
    return false;
}

}  // namespace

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

namespace {

// The library asks the logger 2 s after the erase-all command and then once a
// second, 181 times at most (about 182 s); the flag it keeps is final a
// little after that.
constexpr int kEraseWaitSeconds = 185;

// On a terminal the user confirms; "y" or "yes" goes on.
bool ConfirmErase() {
    if (!LoggerPlugged()) return true;  // nothing to lose; the erase itself says that no logger answers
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

// kOk when the user said yes; else the exit code. Off a terminal nobody can
// answer: an erase from a script or with input from a file or pipe must say
// --yes.
int AskToErase() {
    if (!IsTerminal(STDIN_FILENO) || !IsTerminal(STDERR_FILENO)) {
        std::fprintf(stderr, "vkt erase: cannot ask for confirmation off a terminal; "
                             "'vkt erase --yes' erases without asking\n");
        return kBadUsage;
    }
    if (!ConfirmErase()) {
        std::fprintf(stderr, "vkt: nothing erased\n");
        return kFailed;
    }
    return kOk;
}

// Waits until the logger reports the erase done, with a spinner on stderr.
int WaitForErase(bool spinner) {
    static const char kSpin[] = "|/-\\";
    const auto started = Clock::now();
    int step = 0;
    for (int second = 1; second <= kEraseWaitSeconds; ++second) {
        // Ten spinner steps per second; the flag itself is read once a second.
        for (int tenth = 0; tenth < 10; ++tenth) {
            if (SignalCame()) {
                if (spinner) std::fprintf(stderr, "\n");
                std::fprintf(stderr, "vkt: stopped waiting; the logger goes on erasing\n");
                return Interrupted();
            }
            if (spinner) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
                std::fprintf(stderr, "\r%c erasing all recordings... %lld s", kSpin[step++ % 4],
                             static_cast<long long>(elapsed.count()));
            }
            Pause(std::chrono::milliseconds(100));
        }
        if (VKT_DeleteAllFiles_IsWorking() == 0) {
            if (spinner) std::fprintf(stderr, "\r\x1b[K");
            std::printf("Ready!\n");
            return kOk;
        }
    }
    if (spinner) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "vkt: the logger still reports busy after %d s\n", kEraseWaitSeconds);
    return kFailed;
}

}  // namespace

// The spinner and the notes go to stderr, so that standard output holds the
// result ("Ready!") alone.
int Erase(const Arguments& args) {
    if (!args.yes) {
        if (const int code = AskToErase(); code != kOk) return code;
    }
    if (VKT_DeleteAllFiles() != 0) {
        std::fprintf(stderr, "vkt: cannot erase: no logger plugged in\n");
        return kFailed;
    }
    CatchInterrupts();
    const bool spinner = !args.quiet && IsTerminal(STDERR_FILENO);
    if (!spinner && !args.quiet) std::fprintf(stderr, "erasing all recordings...\n");
    return WaitForErase(spinner);
}

namespace {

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
    if (CallCut(call) != 0) {
        std::fprintf(stderr, "vkt monitor: %s not sent: no logger plugged in\n", word.c_str());
        return;
    }
    std::printf("%s %s sent\n", TimeOfDay().c_str(), word.c_str());
    std::fflush(stdout);
}

// vkt monitor: polls the plug state and the status about once a second,
// prints what changed, and sends the commands typed meanwhile.
class Monitoring {
public:
    int Run() {
        while (!SignalCame()) {
            const auto pollStart = Clock::now();
            PollLogger();
            // Nobody reads the output any more (a closed pipe, a full disk):
            // the end of the program reports it.
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kFailed;
            TakeCommands(pollStart);
        }
        return kOk;
    }

private:
    void PollLogger() {
        char plugged = 0;
        CallCut([&] { return VKT_IsDatenloggerPluged(&plugged); });
        if (plugged != lastPlugged_) {
            std::printf("%s %s\n", TimeOfDay().c_str(), plugged ? "logger plugged in" : "no logger plugged in");
            lastPlugged_ = plugged;
            haveStatus_ = false;
            statusFailed_ = false;
        }
        if (plugged) PollStatus();
    }

    void PollStatus() {
        StatusReading now;
        if (CallCut([&] { return QueryStatus(now); }) == 0) {
            if (!haveStatus_ || !(now == last_)) {
                std::printf("%s record state %u (%s), trigger count %u, record number %u\n", TimeOfDay().c_str(),
                            now.state, StateName(now.state), now.triggers, now.record);
            }
            last_ = now;
            haveStatus_ = true;
            statusFailed_ = false;
        } else if (!statusFailed_) {
            std::printf("%s the logger did not answer the status query\n", TimeOfDay().c_str());
            statusFailed_ = true;
            haveStatus_ = false;
        }
    }

    // The rest of the second from `pollStart` goes to the commands typed
    // meanwhile; those typed during a poll (the status query alone takes
    // 1.3 s) are taken right after it.
    void TakeCommands(Clock::time_point pollStart) {
        for (bool first = true;; first = false) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::seconds(1) - (Clock::now() - pollStart));
            if (SignalCame() || (!first && left.count() <= 0)) break;
            const int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            if (readInput_) {
                ReadInput(timeout);
            } else {
                Pause(std::chrono::milliseconds(timeout));
            }
        }
    }

    // What standard input has within `timeout` milliseconds; each whole line
    // is a command, as is the last one at the end of the input.
    void ReadInput(int timeout) {
        pollfd input {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, timeout) <= 0) return;
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) return;
            readInput_ = false;  // end of input: go on watching
            if (!pending_.empty()) MonitorInput(pending_);
            pending_.clear();
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
            MonitorInput(pending_.substr(0, newline));
            pending_.erase(0, newline + 1);
        }
    }

    bool readInput_ = true;
    std::string pending_;  // typed, not yet a whole line
    int lastPlugged_ = -1;
    bool haveStatus_ = false;
    bool statusFailed_ = false;
    StatusReading last_;
};

}  // namespace

int Monitor(const Arguments&) {
    CatchInterrupts();
    if (IsTerminal(STDIN_FILENO)) {
        std::fprintf(stderr, "vkt monitor: type start, stop or trigger and Enter; Ctrl-C ends\n");
    }
    return Monitoring().Run();
}

}  // namespace vkt
