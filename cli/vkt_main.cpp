// vkt: the loggers from the command line, through the library's handles
// (vktl.h) as any outside program would reach them. Here: the command
// table, the options and arguments, and main; the commands are in
// commands.cpp and download.cpp.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#ifdef _WIN32
#include "posix_on_windows.h"
#endif
#include <unistd.h>

#include "commands.h"
#include "download.h"
#include "tool.h"
#ifndef _WIN32
#include "usb_setup.h"
#endif
#include "vktl.h"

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
     "Prints the library's version and date (\"VKT_API 1.15 of 11.09.2009\").\n", 0, 0, false, false},
    {"devices", Devices, "[--json]", "the attached loggers: name and kind",
     "Lists the loggers attached now, one a line: the name that --device takes\n"
     "(\"Ezusb-0\" for the emulator's sockets, \"usb-BUS-PORT.PORT\" for a USB logger\n"
     "by its place on the bus) and the kind (socket, usb or driver). Nothing is\n"
     "sent to a logger, so one listed may still fail to open. With --wait, waits\n"
     "for one to be attached.\n"
     "\n"
     "  --json   a JSON array instead, one object per logger with the keys name\n"
     "           and kind\n"
     "\n"
     "Exit code 0, also when none is attached (\"vkt: no logger attached\" on\n"
     "stderr).\n",
     0, 0, true, false},
    {"plugged", Plugged, "[--verbose]", "whether a logger is plugged in",
     "Prints whether a logger can be opened. Exit code 0 when one is plugged in,\n1 when not.\n"
     "A USB logger whose device node this user may not open is named, with\n"
     "\"permission denied\".\n"
     "\n"
     "  --verbose, -v   when none is found, where the library looked: the\n"
     "                  emulator's device directory, the listed USB pairs and\n"
     "                  where they came from, the USB devices passed over (a\n"
     "                  mass-storage device not listed, with the command that\n"
     "                  lists it)\n",
     0, 0, false, false},
    {"count", Count, "", "the number of recordings on the logger",
     "Prints the number of recordings on the logger, alone on its line.\n"
     "Exit code 1 when no logger answers or its directory cannot be read.\n",
     0, 0, false, false},
    {"list", List, "[--json]", "the recordings: number, name, date, time, size",
     "Lists the recordings on the logger: the count, then one line per recording\n"
     "with its number (from 1, the number 'download' takes), name, date, time and\n"
     "size in bytes. A name holds the bytes of the logger's directory entry, those\n"
     "outside printable ASCII as \"_\" and a backslash shown as \\\\.\n"
     "\n"
     "  --json   a JSON array instead, one object per recording with the keys\n"
     "           number, name, date, time (texts as the logger gives them),\n"
     "           datetime (the two as ISO 8601 \"YYYY-MM-DDThh:mm:ss\", null when\n"
     "           they name no real date and time) and size (a number of bytes)\n"
     "\n"
     "Exit code 1 when no logger answers or its directory cannot be read.\n",
     0, 0, true, false},
    {"start", Start, "", "start a recording",
     "Sends the start command to the logger. The logger's record-state model,\n"
     "shared by all programs of the user, refuses a start while a recording waits\n"
     "for record or runs, and until a stop's lag has run out: nothing is sent then,\n"
     "stderr says why and the exit code is 1, as when no logger answers.\n",
     0, 0, false, false},
    {"stop", Stop, "", "stop the recording",
     "Sends the stop command to the logger. The record-state model refuses a stop\n"
     "in the 20 s after a start and after a stop until the next start: nothing is\n"
     "sent then, stderr says why and the exit code is 1, as when no logger answers.\n",
     0, 0, false, false},
    {"trigger", Trigger, "", "send a trigger to the recording",
     "Sends a trigger to the logger. Exit code 1 when no logger answers.\n", 0, 0, false, false},
    {"status", Status, "[--json]", "record state, trigger count and record number (1.3 s)",
     "Prints the record state, the trigger count and the record number; takes\n"
     "1.3 s, as the library waits for the logger's replies. The record state is\n"
     "the library's model of the logger, kept from the start and stop commands\n"
     "that this user's programs sent it: 3 for 20 s after a start, then 1; after a\n"
     "stop 1, then 2 while its lag counts down, then 0.\n"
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
    {"download", Download, "N [FILE] | -d DIR N...|--all", "download recordings into FILE or DIR",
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
     "Ctrl-C or SIGTERM cancels the download, waits for the library's copy to\n"
     "end and reports how many bytes were copied; when the logger stopped\n"
     "answering, vkt says so and ends after 5 s.\n"
     "\n"
     "With -d DIR the recordings numbered (one or more), or with --all every one,\n"
     "go into the folder DIR (made when missing), one after the other, each file\n"
     "named as the logger stores it (RC000010.VKT) and dated with the recording's\n"
     "date and time (local time); each is put in place by the same rules as FILE.\n"
     "A failed recording does not stop the others. With --device all before the\n"
     "command, every attached logger is downloaded from at once, each into\n"
     "DIR/NAME/ (NAME as 'vkt devices' shows it), with one summary line of the\n"
     "progress.\n"
     "\n"
     "  -d DIR, --dir DIR  into the folder DIR, under the names stored on the logger\n"
     "  --all              every recording (with -d)\n"
     "  --no-clobber, -n   a file that exists is skipped (said on stderr)\n"
     "  --resume           an unfinished download keeps its part beside FILE as\n"
     "                     .FILE.vkt-partial-IIIIIIII (IIIIIIII names the recording),\n"
     "                     and the next run with --resume continues it from its end\n"
     "  --quiet, -q        no progress\n"
     "\n"
     "Exit codes: 0 FILE holds the whole recording (with -d: every recording asked\n"
     "for is there or was skipped); 1 no logger, no such recording, FILE cannot be\n"
     "written, or the download stopped short; 3 the file system of FILE has less\n"
     "free space than the recording; 4 it ran out of space during the download\n"
     "(with FILE -, also the output's file system);\n"
     "130 cancelled by Ctrl-C, 143 by SIGTERM. With several recordings, the code of\n"
     "the first that failed.\n",
     1, 2, false, false},
    {"monitor", Monitor, "", "watch the plug state and status; send start/stop/trigger from stdin",
     "Polls the plug state and the recording status about once a second and prints\n"
     "a line, with the time, whenever something changes, until Ctrl-C or SIGTERM\n"
     "(exit code 0). Lines typed on standard input, \"start\", \"stop\" or\n"
     "\"trigger\", are sent to the logger (or stderr says why the record-state\n"
     "model refused them); the record state shown is the logger's, whichever\n"
     "program sent its commands.\n",
     0, 0, false, false},
#ifndef _WIN32
    {"usb-setup", UsbSetup, "[--root DIR] list | add VVVV:PPPP | remove VVVV:PPPP",
     "let the library and udev reach a USB logger (root)", kUsbSetupHelp, 1, 2, false, false},
#endif
};

const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

void Usage(FILE* out) {
    std::fprintf(out, "usage: vkt [--log] [--quiet] COMMAND [ARGUMENTS]\n"
                      "  or:  vkt [--device NAME|all] [--wait SECONDS] [--log] [--quiet] COMMAND [ARGUMENTS]\n"
                      "  or:  vkt --version | --help\n\ncommands:\n");
    for (const CommandInfo& command : kCommands) {
        std::string head = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
        if (head.size() > 18) head = command.name;  // the details are in 'vkt COMMAND --help'
        std::fprintf(out, "  %-18s %s\n", head.c_str(), command.summary);
    }
    std::fprintf(out,
                 "\n"
                 "options:\n"
                 "  --device NAME    the logger NAME as 'vkt devices' lists it (default: the\n"
                 "                   first that answers); all: every attached one (download -d)\n"
                 "  --wait SECONDS   wait up to SECONDS for the logger to be plugged in\n"
                 "  --log            write the library's diagnostic log VKT_API.log in the\n"
                 "                   current directory\n"
                 "  --quiet, -q      no progress and no notes on stderr, only failures\n"
                 "  --version, -V    vkt's version, and the version and date of the library\n"
                 "  --help, -h       this help\n"
                 "\n"
                 "Progress goes to stderr: a bar fitted to the terminal's width, or a line per\n"
                 "step when stderr is no terminal. 'vkt COMMAND --help' explains a command.\n"
                 "Exit codes: 0 done, 1 failed (the cause on stderr), 2 bad command or\n"
                 "arguments, 3 and 4 too little space for a download, 130 interrupted\n"
                 "(Ctrl-C), 143 terminated (SIGTERM), 129 hung up (SIGHUP).\n");
}

void CommandHelp(const CommandInfo& command) {
    std::printf("usage: vkt [--log] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "", command.synopsis,
                command.help);
}

// The commands that show progress take --quiet after their name too.
bool TakesQuiet(const CommandInfo& command) { return command.run == Download || command.run == Erase; }

// The value of an option that takes one, from "--name=VALUE" or the next
// word (argv[i + 1], `i` then moved on); false when there is none.
bool OptionValue(const std::string& name, int argc, char** argv, int& i, std::string& value) {
    const std::string word = argv[i];
    if (word.rfind(name + "=", 0) == 0) {
        value = word.substr(name.size() + 1);
        return true;
    }
    if (word != name || i + 1 >= argc) return false;
    value = argv[++i];
    return true;
}

// Whether argv[i] is the option `name`, alone or as "name=VALUE".
bool IsOption(const char* word, const std::string& name) {
    const std::string text = word;
    return text == name || text.rfind(name + "=", 0) == 0;
}

// --wait SECONDS: a number of seconds up to a day; false when it is none.
bool ReadWait(const std::string& text, unsigned& milliseconds) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 86400) return false;
    milliseconds = static_cast<unsigned>(seconds * 1000 + 0.5);
    return true;
}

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
std::optional<int> ReadOptions(int argc, char** argv, int& i, Arguments& args) {
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        std::string value;
        if (option == "--") {
            ++i;
            break;
        }
        if (IsOption(argv[i], "--device")) {
            if (!OptionValue("--device", argc, argv, i, value) || value.empty())
                return BadUsage("vkt: --device needs a logger's name ('vkt devices' lists them) or all");
            args.device.name = value;
        } else if (IsOption(argv[i], "--wait")) {
            if (!OptionValue("--wait", argc, argv, i, value) || !ReadWait(value, args.device.waitMs))
                return BadUsage("vkt: --wait needs a number of seconds (up to 86400)");
        } else if (option == "--log") {
            vktl_set_logging(1);
            // The log is written line by line into the current folder; where
            // that cannot be, the lines are lost without a word of their own.
            if (access("VKT_API.log", W_OK) != 0 && access(".", W_OK) != 0)
                std::fprintf(stderr, "vkt: warning: --log: VKT_API.log cannot be written in this folder\n");
        } else if (option == "--quiet" || option == "-q") {
            args.quiet = true;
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
    } else if (command.run == Download && word == "--all") {
        args.all = true;
    } else if (command.run == Download && (word == "--no-clobber" || word == "-n")) {
        args.noClobber = true;
    } else if (command.run == Download && word == "--resume") {
        args.resume = true;
    } else {
        return false;
    }
    return true;
}

// Too few or too many words for `command`: the exit code. Into a folder,
// download takes any number of recording numbers, or none with --all.
std::optional<int> CheckWords(const CommandInfo& command, const Arguments& args, const std::string& tryHelp) {
    const std::string name = command.name;
    const int words = static_cast<int>(args.words.size());
    int least = command.minWords;
    int most = command.maxWords;
    if (command.run == Download && args.all && !args.folder.empty()) {
        if (words > 0) return BadUsage("vkt download: --all takes no recording numbers" + tryHelp);
        least = 0;
    } else if (command.run == Download && args.all) {
        return BadUsage("vkt download: --all needs -d DIR" + tryHelp);
    } else if (command.run == Download && !args.folder.empty()) {
        most = 0x7FFFFFFF;
    }
    if (words < least) return BadUsage("vkt " + name + ": missing arguments" + tryHelp);
    if (words > most) {
        return BadUsage("vkt " + name + ": unexpected argument '" + args.words[static_cast<std::size_t>(most)] + "'" +
                        tryHelp);
    }
    if (args.device.All() && command.run != Download) {
        return BadUsage("vkt " + name + ": --device all is for 'vkt download -d DIR' only");
    }
    return std::nullopt;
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
        } else if (command.run == Download && (word == "-d" || IsOption(argv[i], "--dir"))) {
            std::string folder;
            const bool given = word == "-d" ? OptionValue("-d", argc, argv, i, folder)
                                            : OptionValue("--dir", argc, argv, i, folder);
            if (!given || folder.empty()) return BadUsage("vkt download: " + word + " needs a folder" + tryHelp);
            args.folder = folder;
#ifndef _WIN32
        } else if (command.run == UsbSetup && IsOption(argv[i], "--root")) {
            std::string root;
            if (!OptionValue("--root", argc, argv, i, root) || root.empty())
                return BadUsage("vkt usb-setup: --root needs a folder" + tryHelp);
            args.root = root;
#endif
        } else if (!TakeOption(command, word, args)) {
            return BadUsage("vkt " + name + ": unknown option '" + word + "'" + tryHelp);
        }
    }
    return CheckWords(command, args, tryHelp);
}

int Run(int argc, char** argv) {
    Arguments args;
    int i = 1;
    if (const std::optional<int> done = ReadOptions(argc, argv, i, args)) return *done;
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
