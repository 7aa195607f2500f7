#include "commands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "posix_on_windows.h"
#else
#include <poll.h>
#endif
#include <unistd.h>

#include "listing.h"
#include "logger.h"
#include "signals.h"
#include "text.h"
#include "vktl.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int Version(const Arguments&) {
    char version[16] = {};
    char date[16] = {};
    if (vktl_version(version, sizeof version, date, sizeof date) != VKTL_OK) {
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

// Whether the logger of `choice` can be opened now (within --wait).
bool LoggerPlugged(const DeviceChoice& choice) {
    Logger logger;
    // A logger too busy to take another connection is there all the same.
    const vktl_status opened = logger.Open(choice);
    return opened == VKTL_OK || opened == VKTL_BUSY;
}

#ifndef _WIN32
// Asks the library whether the logger can be opened; `lines` gets where it
// looked, and which device it was not let open, as the library appends them
// to the file that VKT_DEVICE_REPORT names.
bool AskPlugged(const DeviceChoice& choice, std::vector<std::string>& lines) {
    char reportPath[] = "/tmp/vkt-plugged-XXXXXX";
    const int reportFile = mkstemp(reportPath);
    if (reportFile >= 0) {
        close(reportFile);
        setenv("VKT_DEVICE_REPORT", reportPath, 1);
    }
    const bool plugged = LoggerPlugged(choice);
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
    const bool plugged = AskPlugged(args.device, lines);
    if (!plugged && ReportNotOpened(lines, args.verbose)) return kFailed;
#else
    const bool plugged = LoggerPlugged(args.device);
#endif
    std::printf("%s\n", plugged ? "logger plugged in" : NoLoggerText(args.device).c_str());
    return plugged ? kOk : kFailed;
}

int Devices(const Arguments& args) {
    std::vector<vktl_device_info> devices;
    // With --wait: until one is attached, tried every 200 ms.
    const auto until = Clock::now() + std::chrono::milliseconds(args.device.waitMs);
    for (;;) {
        const int count = vktl_list_devices(nullptr, 0);
        devices.assign(static_cast<std::size_t>(count > 0 ? count : 0), vktl_device_info {});
        const int listed = vktl_list_devices(devices.data(), count);
        devices.resize(static_cast<std::size_t>(listed < count ? listed : count));
        if (!devices.empty() || Clock::now() >= until) break;
        Pause(std::chrono::milliseconds(200));
    }
    if (args.json) {
        std::printf("[");
        for (std::size_t i = 0; i < devices.size(); ++i) {
            std::printf("%s\n  {\"name\": %s, \"kind\": %s}", i == 0 ? "" : ",", JsonString(devices[i].name).c_str(),
                        JsonString(devices[i].kind).c_str());
        }
        std::printf(devices.empty() ? "]\n" : "\n]\n");
    } else {
        for (const vktl_device_info& device : devices) {
            std::printf("%-20s %s\n", TerminalText(device.name).c_str(), TerminalText(device.kind).c_str());
        }
    }
    if (devices.empty() && !args.quiet) std::fprintf(stderr, "vkt: no logger attached\n");
    return kOk;
}

int Count(const Arguments& args) {
    Logger logger;
    Listing listing;
    if (!OpenLogger(args.device, logger) || !ReadListing(logger, listing)) return kFailed;
    std::printf("%d\n", listing.Count());
    return kOk;
}

namespace {

// The list as a JSON array, one object per recording.
void PrintJsonList(const Listing& listing) {
    std::printf("[");
    for (const vktl_recording& row : listing.rows) {
        const std::string iso = IsoDateTime(DateText(row), TimeText(row));
        const std::string isoJson = iso.empty() ? "null" : JsonString(iso);
        std::printf("%s\n  {\"number\": %d, \"name\": %s, \"date\": %s, \"time\": %s, \"datetime\": %s, "
                    "\"size\": %llu}",
                    row.number == 1 ? "" : ",", row.number, JsonString(row.name).c_str(),
                    JsonString(DateText(row)).c_str(), JsonString(TimeText(row)).c_str(), isoJson.c_str(),
                    static_cast<unsigned long long>(row.size));
    }
    std::printf(listing.rows.empty() ? "]\n" : "\n]\n");
}

// The list as a table under the count.
void PrintTable(const Listing& listing) {
    std::printf("recordings: %d\n", listing.Count());
    if (listing.rows.empty()) return;
    std::printf("%4s  %-12s  %-10s  %-8s  %s\n", "no.", "name", "date", "time", "size");
    for (const vktl_recording& row : listing.rows) {
        std::printf("%4d  %-12s  %-10s  %-8s  %llu\n", row.number, TerminalText(row.name).c_str(),
                    DateText(row).c_str(), TimeText(row).c_str(), static_cast<unsigned long long>(row.size));
    }
}

}  // namespace

int List(const Arguments& args) {
    Logger logger;
    Listing listing;
    if (!OpenLogger(args.device, logger) || !ReadListing(logger, listing)) return kFailed;
    if (args.json) {
        PrintJsonList(listing);
    } else {
        PrintTable(listing);
    }
    return kOk;
}

namespace {

using RecordCall = vktl_status (*)(vktl_logger*);

// Why the logger's record-state model refused `what`, as the library says
// it ("start refused: a recording started 5 s ago is waiting for record
// (20 s)").
std::string Refused(const Logger& logger, const char* what) {
    const std::string details = logger.Details();
    return details.empty() ? std::string(what) + " refused: " + vktl_strerror(VKTL_DENIED) : details;
}

// Start, stop or trigger: 0 when the command was sent; 1 when the logger's
// record-state model refused it (the reason on stderr) or it did not reach
// the logger.
int SendCommand(const Arguments& args, RecordCall call, const char* what) {
    Logger logger;
    if (!OpenLogger(args.device, logger)) return kFailed;
    const vktl_status status = call(logger.get());
    if (NoLogger(status)) {
        std::fprintf(stderr, "vkt: %s\n", NoLoggerText(args.device).c_str());
        return kFailed;
    }
    if (status == VKTL_DENIED) {
        std::fprintf(stderr, "vkt: %s\n", Refused(logger, what).c_str());
        return kFailed;
    }
    if (status != VKTL_OK) {
        std::fprintf(stderr, "vkt: %s not sent: %s\n", what, logger.Cause(status).c_str());
        return kFailed;
    }
    std::printf("%s sent\n", what);
    return kOk;
}

}  // namespace

int Start(const Arguments& args) { return SendCommand(args, vktl_record_start, "start"); }
int Stop(const Arguments& args) { return SendCommand(args, vktl_record_stop, "stop"); }
int Trigger(const Arguments& args) { return SendCommand(args, vktl_record_trigger, "trigger"); }

namespace {

const char* StateName(int state) {
    static const char* const kNames[] = {"Stopped", "Recording", "Waiting for Stop", "Waiting for Record"};
    return state >= 0 && state < 4 ? kNames[state] : "unknown";
}

bool operator==(const vktl_record_state& a, const vktl_record_state& b) {
    return a.state == b.state && a.triggerCount == b.triggerCount && a.recordNumber == b.recordNumber;
}

// The status, or false with the cause on stderr.
bool ReadStatus(const Arguments& args, vktl_record_state& status) {
    Logger logger;
    if (!OpenLogger(args.device, logger)) return false;
    const vktl_status asked = vktl_record_status(logger.get(), &status);
    if (asked == VKTL_OK) return true;
    if (NoLogger(asked)) {
        std::fprintf(stderr, "vkt: %s\n", NoLoggerText(args.device).c_str());
    } else if (asked == VKTL_NO_ANSWER) {
        std::fprintf(stderr, "vkt: the logger did not answer the status query\n");
    } else {
        std::fprintf(stderr, "vkt: the status query failed: %s\n", logger.Cause(asked).c_str());
    }
    return false;
}

}  // namespace

int Status(const Arguments& args) {
    vktl_record_state status {};
    if (!ReadStatus(args, status)) return kFailed;
    if (args.json) {
        std::printf("{\"record_state\": %d, \"record_state_name\": %s, \"trigger_count\": %u, \"record_number\": %u}\n",
                    status.state, JsonString(StateName(status.state)).c_str(), status.triggerCount,
                    status.recordNumber);
        return kOk;
    }
    std::printf("record state  %d (%s)\n", status.state, StateName(status.state));
    std::printf("trigger count %u\n", status.triggerCount);
    std::printf("record number %u\n", status.recordNumber);
    return kOk;
}

namespace {

// The library asks the logger 2 s after the erase-all command and then once a
// second, 181 times at most (about 182 s); vkt waits a little longer.
constexpr unsigned kEraseWaitSeconds = 185;
// The library's first look 2 s after the command: an erase that failed
// before it had sent nothing.
constexpr auto kFirstErasePoll = std::chrono::seconds(2);

// On a terminal the user confirms; "y" or "yes" goes on. The question names
// the logger as 'vkt devices' does.
bool ConfirmErase(const Logger& logger) {
    std::size_t count = 0;
    const std::string name = TerminalText(logger.Name());
    if (vktl_recordings(logger.get(), nullptr, 0, &count, nullptr) == VKTL_OK) {
        std::fprintf(stderr, "Erase all %llu recording%s on the logger %s? [y/N] ",
                     static_cast<unsigned long long>(count), count == 1 ? "" : "s", name.c_str());
    } else {
        std::fprintf(stderr, "Erase all recordings on the logger %s? [y/N] ", name.c_str());
    }
    std::fflush(stderr);
    char answer[32] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
    std::string text(answer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text == "y" || text == "Y" || text == "yes" || text == "YES" || text == "Yes";
}

// kOk when the answer can be asked for; off a terminal nobody can answer: an
// erase from a script or with input from a file or pipe must say --yes.
int CanAsk() {
    if (IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO)) return kOk;
    std::fprintf(stderr, "vkt erase: cannot ask for confirmation off a terminal; "
                         "'vkt erase --yes' erases without asking\n");
    return kBadUsage;
}

// The erase and its wait run on a thread of their own (vktl_erase_all
// returns once the logger is done); this thread shows a spinner and takes
// the signals. A signal ends the program while the erase still waits: the
// logger goes on erasing.
int WaitForErase(const Logger& logger, const DeviceChoice& choice, bool spinner) {
    static const char kSpin[] = "|/-\\";
    std::atomic<bool> ended {false};
    vktl_status status = VKTL_OK;
    const auto started = Clock::now();
    std::thread eraser = StartWorker([&] {
        status = vktl_erase_all(logger.get(), kEraseWaitSeconds * 1000);
        ended = true;
    });
    std::optional<LineInPlace> line;
    if (spinner) line.emplace(STDERR_FILENO);
    for (int step = 0; !ended; ++step) {
        if (SignalCame()) {
            if (spinner) std::fprintf(stderr, "\n");
            std::fprintf(stderr, "vkt: stopped waiting; the logger goes on erasing\n");
            EndNow(Interrupted());  // the eraser waits in the library
        }
        if (spinner) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
            const std::string text = std::string(1, kSpin[step % 4]) + " erasing all recordings... " +
                                     std::to_string(static_cast<long long>(elapsed.count())) + " s";
            std::fputs(line->Draw(text).c_str(), stderr);
        }
        Pause(std::chrono::milliseconds(100));
    }
    eraser.join();
    const auto waited = Clock::now() - started;
    if (spinner) std::fputs(status == VKTL_OK ? line->Clear().c_str() : "\n", stderr);
    if (status == VKTL_OK) {
        std::printf("Ready!\n");
        return kOk;
    }
    if (waited < kFirstErasePoll || status == VKTL_NO_ANSWER || status == VKTL_BUSY || status == VKTL_NOT_FOUND) {
        // Nothing was sent.
        if (NoLogger(status)) {
            std::fprintf(stderr, "vkt: cannot erase: %s\n", NoLoggerText(choice).c_str());
        } else {
            std::fprintf(stderr, "vkt: cannot erase: %s\n", logger.Cause(status).c_str());
        }
        return kFailed;
    }
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (status == VKTL_GONE) {
        std::fprintf(stderr, "vkt: the logger went away while it erased and did not answer again within %lld s\n",
                     seconds);
    } else {
        std::fprintf(stderr, "vkt: the logger still reports busy after %lld s\n", seconds);
    }
    return kFailed;
}

}  // namespace

// The spinner and the notes go to stderr, so that standard output holds the
// result ("Ready!") alone.
int Erase(const Arguments& args) {
    if (!args.yes) {
        if (const int code = CanAsk(); code != kOk) return code;
    }
    Logger logger;
    if (logger.Open(args.device) != VKTL_OK) {
        std::fprintf(stderr, "vkt: cannot erase: %s\n", NoLoggerText(args.device).c_str());
        return kFailed;
    }
    if (!args.yes && !ConfirmErase(logger)) {
        std::fprintf(stderr, "vkt: nothing erased\n");
        return kFailed;
    }
    CatchInterrupts();
    const bool spinner = !args.quiet && IsTerminal(STDERR_FILENO);
    if (!spinner && !args.quiet) std::fprintf(stderr, "erasing all recordings...\n");
    return WaitForErase(logger, args.device, spinner);
}

namespace {

// vkt monitor: polls the plug state and the status about once a second,
// prints what changed, and sends the commands typed meanwhile. Its handle
// outlives an unplug; without --device it is opened anew on the first
// logger that answers once its own has gone.
class Monitoring {
public:
    explicit Monitoring(const DeviceChoice& choice) : choice_(choice) { choice_.waitMs = 0; }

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
    // Whether the logger answers now, reaching it through the handle.
    bool Reached() {
        if (!logger_.IsOpen()) {
            CallCut([&] { return static_cast<int>(logger_.Open(choice_)); });
            return logger_.IsOpen();
        }
        int plugged = 0;
        CallCut([&] { return static_cast<int>(vktl_plugged(logger_.get(), &plugged)); });
        if (plugged == 0 && choice_.name.empty()) logger_.Close();  // the next logger that answers
        return plugged != 0;
    }

    void PollLogger() {
        const int plugged = Reached() ? 1 : 0;
        if (plugged != lastPlugged_) {
            std::printf("%s %s\n", TimeOfDay().c_str(),
                        plugged ? "logger plugged in" : NoLoggerText(choice_).c_str());
            lastPlugged_ = plugged;
            haveStatus_ = false;
            statusFailed_ = false;
        }
        if (plugged) PollStatus();
    }

    void PollStatus() {
        vktl_record_state now {};
        if (CallCut([&] { return static_cast<int>(vktl_record_status(logger_.get(), &now)); }) == VKTL_OK) {
            if (!haveStatus_ || !(now == last_)) {
                std::printf("%s record state %d (%s), trigger count %u, record number %u\n", TimeOfDay().c_str(),
                            now.state, StateName(now.state), now.triggerCount, now.recordNumber);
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

    // One line typed on standard input: start, stop or trigger.
    void Command(const std::string& line) {
        std::string word = line;
        while (!word.empty() && (word.back() == '\r' || word.back() == ' ' || word.back() == '\t')) word.pop_back();
        std::size_t first = word.find_first_not_of(" \t");
        word = first == std::string::npos ? "" : word.substr(first);
        if (word.empty()) return;
        RecordCall call = nullptr;
        if (word == "start") call = vktl_record_start;
        if (word == "stop") call = vktl_record_stop;
        if (word == "trigger") call = vktl_record_trigger;
        if (call == nullptr) {
            std::fprintf(stderr, "vkt monitor: '%s' is no command (start, stop or trigger)\n", word.c_str());
            return;
        }
        vktl_status status = VKTL_NOT_FOUND;
        if (logger_.IsOpen())
            status = static_cast<vktl_status>(CallCut([&] { return static_cast<int>(call(logger_.get())); }));
        if (NoLogger(status)) {
            std::fprintf(stderr, "vkt monitor: %s not sent: %s\n", word.c_str(), NoLoggerText(choice_).c_str());
            return;
        }
        if (status == VKTL_DENIED) {
            std::fprintf(stderr, "vkt monitor: %s\n", Refused(logger_, word.c_str()).c_str());
            return;
        }
        if (status != VKTL_OK) {
            std::fprintf(stderr, "vkt monitor: %s not sent: %s\n", word.c_str(), logger_.Cause(status).c_str());
            return;
        }
        std::printf("%s %s sent\n", TimeOfDay().c_str(), word.c_str());
        std::fflush(stdout);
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
            if (!pending_.empty()) Command(pending_);
            pending_.clear();
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
            Command(pending_.substr(0, newline));
            pending_.erase(0, newline + 1);
        }
    }

    DeviceChoice choice_;
    Logger logger_;
    bool readInput_ = true;
    std::string pending_;  // typed, not yet a whole line
    int lastPlugged_ = -1;
    bool haveStatus_ = false;
    bool statusFailed_ = false;
    vktl_record_state last_ {};
};

}  // namespace

int Monitor(const Arguments& args) {
    CatchInterrupts();
    if (IsTerminal(STDIN_FILENO)) {
        std::fprintf(stderr, "vkt monitor: type start, stop or trigger and Enter; Ctrl-C ends\n");
    }
    return Monitoring(args.device).Run();
}

}  // namespace vkt
