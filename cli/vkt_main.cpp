// vkt: the logger from the command line, through the library's exports only.
// Here: the command table, the options and arguments, and main; the
// commands are in commands.cpp and download.cpp.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#ifdef _WIN32
#include "posix_on_windows.h"
#endif
#include <unistd.h>

#include "VKT_API.h"
#include "commands.h"
#include "download.h"
#include "tool.h"

namespace vkt {
namespace {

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

// The options before the command, from argv[i] on; `i` is left at the
// command. An exit code when an option ends the run (--version, --help, an
// unknown option).
std::optional<int> ReadOptions(int argc, char** argv, int& i, bool& quiet) {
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
    return std::nullopt;
}

// vkt help [COMMAND]; `name` is null without COMMAND.
int Help(const char* name) {
    if (name == nullptr) {
        Usage(stdout);
        return kOk;
    }
    const CommandInfo* command = FindCommand(name);
    if (command == nullptr) return BadUsage(std::string("vkt: unknown command '") + name + "'");
    CommandHelp(*command);
    return kOk;
}

// Takes `word` as one of the options of `command` into `args`; false when
// it is none of them.
bool TakeOption(const CommandInfo& command, const std::string& word, Arguments& args) {
    if (command.takesJson && word == "--json") {
        args.json = true;
    } else if (command.takesYes && (word == "--yes" || word == "-y")) {
        args.yes = true;
    } else if (command.run == Plugged && (word == "--verbose" || word == "-v")) {
        args.verbose = true;
    } else if (TakesQuiet(command) && (word == "--quiet" || word == "-q")) {
        args.quiet = true;
    } else {
        return false;
    }
    return true;
}

// The options and words after the command's name, from argv[i] on. An exit
// code when they end the run (--help, an unknown option, too few or too many
// words).
std::optional<int> ReadArguments(const CommandInfo& command, int argc, char** argv, int i, Arguments& args) {
    const std::string name = command.name;
    const std::string tryHelp = " (try 'vkt " + name + " --help')";
    bool optionsEnd = false;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (optionsEnd || word.size() <= 1 || word[0] != '-') {
            args.words.push_back(word);
        } else if (word == "--") {
            optionsEnd = true;
        } else if (word == "--help" || word == "-h") {
            CommandHelp(command);
            return kOk;
        } else if (!TakeOption(command, word, args)) {
            return BadUsage("vkt " + name + ": unknown option '" + word + "'" + tryHelp);
        }
    }
    const int words = static_cast<int>(args.words.size());
    if (words < command.minWords) return BadUsage("vkt " + name + ": missing arguments" + tryHelp);
    if (words > command.maxWords) {
        return BadUsage("vkt " + name + ": unexpected argument '" +
                        args.words[static_cast<std::size_t>(command.maxWords)] + "'" + tryHelp);
    }
    return std::nullopt;
}

int Run(int argc, char** argv) {
    Arguments args;
    int i = 1;
    if (const std::optional<int> done = ReadOptions(argc, argv, i, args.quiet)) return *done;
    if (i >= argc) return BadUsage("vkt: no command given (try 'vkt --help')");
    const std::string name = argv[i++];
    if (name == "help") return Help(i < argc ? argv[i] : nullptr);
    const CommandInfo* command = FindCommand(name);
    if (command == nullptr) return BadUsage("vkt: unknown command '" + name + "' (try 'vkt --help')");
    if (const std::optional<int> done = ReadArguments(*command, argc, argv, i, args)) return *done;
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
