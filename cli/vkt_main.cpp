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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#ifdef _WIN32
#include "posix_on_windows.h"
#else
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VKT_API.h"
#include "download.h"
#include "listing.h"
#include "signals.h"
#include "text.h"
#include "tool.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Commands ----------------------------------------------------------------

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
    Listing listing;
    if (!ReadListing(listing)) return kFailed;
    std::printf("%d\n", listing.count);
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
            const std::string iso = IsoDateTime(FieldText(row.date), FieldText(row.time));
            const std::string isoJson = iso.empty() ? "null" : JsonString(iso);
            std::printf("%s\n  {\"number\": %d, \"name\": %s, \"date\": %s, \"time\": %s, \"datetime\": %s, "
                        "\"size\": %s}",
                        r == 0 ? "" : ",", r + 1, JsonString(FieldText(row.name)).c_str(),
                        JsonString(FieldText(row.date)).c_str(), JsonString(FieldText(row.time)).c_str(),
                        isoJson.c_str(), sizeJson.c_str());
        }
        std::printf(listing.count > 0 ? "\n]\n" : "]\n");
        return kOk;
    }
    std::printf("recordings: %d\n", listing.count);
    if (listing.count == 0) return kOk;
    std::printf("%4s  %-12s  %-10s  %-8s  %s\n", "no.", "name", "date", "time", "size");
    for (int r = 0; r < listing.count; ++r) {
        const FileInfoRow& row = listing.rows[static_cast<std::size_t>(r)];
        std::printf("%4d  %-12s  %-10s  %-8s  %s\n", r + 1, TerminalText(FieldText(row.name)).c_str(),
                    TerminalText(FieldText(row.date)).c_str(), TerminalText(FieldText(row.time)).c_str(),
                    TerminalText(SizeText(row)).c_str());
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

// The spinner and the notes go to stderr, so that standard output holds the
// result ("Ready!") alone.
int Erase(const Arguments& args) {
    if (!args.yes) {
        // Off a terminal nobody can answer: an erase from a script or with
        // input from a file or pipe must say --yes.
        if (!IsTerminal(STDIN_FILENO) || !IsTerminal(STDERR_FILENO)) {
            std::fprintf(stderr, "vkt erase: cannot ask for confirmation off a terminal; "
                                 "'vkt erase --yes' erases without asking\n");
            return kBadUsage;
        }
        if (!ConfirmErase()) {
            std::fprintf(stderr, "vkt: nothing erased\n");
            return kFailed;
        }
    }
    if (VKT_DeleteAllFiles() != 0) {
        std::fprintf(stderr, "vkt: cannot erase: no logger plugged in\n");
        return kFailed;
    }
    CatchInterrupts();
    const bool spinner = !args.quiet && IsTerminal(STDERR_FILENO);
    if (!spinner && !args.quiet) std::fprintf(stderr, "erasing all recordings...\n");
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
    if (CallCut(call) != 0) {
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
    while (!SignalCame()) {
        const auto pollStart = Clock::now();
        char plugged = 0;
        CallCut([&] { return VKT_IsDatenloggerPluged(&plugged); });
        if (plugged != lastPlugged) {
            std::printf("%s %s\n", TimeOfDay().c_str(), plugged ? "logger plugged in" : "no logger plugged in");
            lastPlugged = plugged;
            haveStatus = false;
            statusFailed = false;
        }
        if (plugged) {
            StatusReading now;
            if (CallCut([&] { return VKT_RecordGetStatus(&now.state, &now.triggers, &now.record); }) == 0) {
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
        // Nobody reads the output any more (a closed pipe, a full disk): the
        // end of the program reports it.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kFailed;
        // The rest of the second goes to the commands typed meanwhile; those
        // typed during a poll (the status query alone takes 1.3 s) are taken
        // right after it.
        for (bool first = true;; first = false) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::seconds(1) - (Clock::now() - pollStart));
            if (SignalCame() || (!first && left.count() <= 0)) break;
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
     "size in bytes. Bytes of the logger's texts outside printable ASCII show as\n"
     "\\xHH, a backslash as \\\\.\n"
     "\n"
     "  --json   a JSON array instead, one object per recording with the keys\n"
     "           number, name, date, time (texts as the logger gives them),\n"
     "           datetime (the two as ISO 8601 \"YYYY-MM-DDThh:mm:ss\", null when\n"
     "           they name no real date and time) and size (a number of bytes)\n"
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
     "finished (\"Ready!\"; at most about three minutes), with a spinner on stderr\n"
     "when it is a terminal. It first asks for confirmation on the terminal; where\n"
     "it cannot ask (standard input or error is no terminal) it erases nothing\n"
     "without --yes.\n"
     "\n"
     "  --yes, -y     do not ask\n"
     "  --quiet, -q   no spinner\n"
     "\n"
     "Exit code 1 when not confirmed, when no logger answers or when the logger\n"
     "still reports busy at the end; 2 when it cannot ask and --yes is missing;\n"
     "130 when interrupted, 143 on SIGTERM (the logger goes on erasing).\n",
     0, 0, false, true},
    {"download", Download, "N [FILE]", "download recording N into FILE",
     "Downloads recording N (the number 'list' shows) into FILE and waits for the\n"
     "end. The progress goes to stderr: a bar fitted to the terminal's width\n"
     "(percentage, bytes copied, MB/s, time left), or a line per percentage when\n"
     "stderr is no terminal (\" 42 %  BYTES of TOTAL bytes\").\n"
     "Without FILE the library's fixed target is used: $HOME/QuendixDownload/VKT.QZx\n"
     "(C:\\QuendixDownload\\VKT.QZx on Windows). The download goes into a new file\n"
     ".FILE.vkt-XXXXXX beside FILE, which replaces FILE only once it holds the whole\n"
     "recording and the logger still lists the recording as it did at the start\n"
     "(another program may have erased it); on any other end FILE is left as it\n"
     "was and the part is removed. An existing FILE's permissions (and where the\n"
     "user may, its owner and group) are kept; a FILE that is a symbolic link gets\n"
     "the recording where it points; other hard links of FILE keep the old file.\n"
     "FILE - writes the recording to standard output once it is complete (the part\n"
     "goes into $TMPDIR, else /tmp, and is removed at the end); ./- is a file.\n"
     "Ctrl-C or SIGTERM cancels the download, waits for the library's worker to\n"
     "end and reports how many bytes were copied; when the logger stopped\n"
     "answering, vkt says so and ends after 5 s.\n"
     "\n"
     "  --quiet, -q   no progress\n"
     "\n"
     "Exit codes: 0 FILE holds the whole recording; 1 no logger, no such\n"
     "recording, FILE cannot be written, or the download stopped short; 3 the\n"
     "file system of FILE has less free space than the recording; 4 it ran out\n"
     "of space during the download; 130 cancelled by Ctrl-C, 143 by SIGTERM.\n",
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
    std::fprintf(out, "usage: vkt [--log] [--quiet] COMMAND [ARGUMENTS]\n  or:  vkt --version | --help\n\ncommands:\n");
    for (const CommandInfo& command : kCommands) {
        std::string head = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
        std::fprintf(out, "  %-18s %s\n", head.c_str(), command.summary);
    }
    std::fprintf(out,
                 "\n"
                 "options:\n"
                 "  --log          write the library's diagnostic log VKT_API.log in the current\n"
                 "                 directory\n"
                 "  --quiet, -q    no progress and no notes on stderr, only failures\n"
                 "  --version, -V  vkt's version, and the version and date of the library\n"
                 "  --help, -h     this help\n"
                 "\n"
                 "Progress goes to stderr: a bar fitted to the terminal's width, or a line per\n"
                 "step when stderr is no terminal. 'vkt COMMAND --help' explains a command.\n"
                 "Exit codes: 0 done, 1 failed (the cause on stderr), 2 bad command or\n"
                 "arguments, 130 interrupted (Ctrl-C), 143 terminated (SIGTERM).\n");
}

void CommandHelp(const CommandInfo& command) {
    std::printf("usage: vkt [--log] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "", command.synopsis,
                command.help);
}

// The commands that show progress take --quiet after their name too.
bool TakesQuiet(const CommandInfo& command) { return command.run == Download || command.run == Erase; }

int BadUsage(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return kBadUsage;
}

// Standard input, output or error closed by the caller: /dev/null holds the
// descriptor, so that no file or device socket the library opens becomes
// "standard output" and takes this program's text. True for each one that
// was closed.
void HoldStandardDescriptors(bool closed[3]) {
#ifdef _WIN32
    (void)closed;  // the C runtime gives a program without them invalid streams of its own
#else
    for (int fd = 0; fd < 3; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (!closed[fd]) continue;
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held >= 0 && held != fd) close(held);  // taken in order, so the lowest free one is fd
    }
#endif
}

// Output that did not reach standard output is a failure: the flush of what
// is buffered, any earlier write error, or an output that was closed.
int FinishOutput(int result, bool outputClosed) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = outputClosed ? EBADF : errno;
    if (flushed && !std::ferror(stdout) && !outputClosed) return result;
    std::fprintf(stderr, "vkt: cannot write the output: %s\n", std::strerror(error != 0 ? error : EIO));
    return result == kOk ? kFailed : result;
}

int Run(int argc, char** argv) {
    bool quiet = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--log") {
            VKT_LogDLL(1);
        } else if (option == "--quiet" || option == "-q") {
            quiet = true;
        } else if (option == "--version" || option == "-V") {
            return VersionOption();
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
    args.quiet = quiet;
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
        } else if (!optionsEnd && TakesQuiet(*command) && (word == "--quiet" || word == "-q")) {
            args.quiet = true;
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

}  // namespace
}  // namespace vkt

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool closed[3] = {};
    vkt::HoldStandardDescriptors(closed);
    const int result = vkt::Run(argc, argv);
    return vkt::FinishOutput(result, closed[1]);
}
