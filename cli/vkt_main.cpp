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
#include <vector>

#include <fcntl.h>
#include <getopt.h>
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

// The words of the help texts for what differs between the systems: where
// files go, the signals that cancel, what an existing file keeps.
#ifdef _WIN32
#define VKT_HELP_CANCEL "Ctrl-C or Ctrl-Break"
// Each of these names must be a string literal, since the table below joins it to its neighbours
// by literal concatenation, which a const char pointer would not allow. A name added to this
// branch needs a twin in the other one, because the help texts use both sets without a condition.
#define VKT_HELP_FIXED_TARGET "C:\\QuendixDownload\\VKT.QZx"
#define VKT_HELP_EXISTING "An existing FILE is replaced by the new file; other hard links of FILE keep\nthe old file.\n"
// The closing parenthesis belongs to "(the part goes into" in download's help, so it must stay in
// both variants.
#define VKT_HELP_TEMPORARY "%TMPDIR%, %TEMP% or %TMP%, else the current folder, and is\nremoved at the end)"
#define VKT_HELP_CANCEL_CODES "130 cancelled by Ctrl-C or Ctrl-Break"
#define VKT_HELP_ERASE_CODES "130 when interrupted by Ctrl-C or Ctrl-Break"
#define VKT_HELP_SIGNAL_CODES "(Ctrl-C or Ctrl-Break).\n"
#else
// Used in the middle of a sentence by the download and monitor helps, so it carries no newline or
// full stop of its own.
#define VKT_HELP_CANCEL "Ctrl-C or SIGTERM"
#define VKT_HELP_FIXED_TARGET "$HOME/QuendixDownload/VKT.QZx (C:\\QuendixDownload\\VKT.QZx on Windows)"
// Made of whole lines, each with its own newline, because it stands in download's help between two
// literals that begin at the left edge.
#define VKT_HELP_EXISTING                                                         \
    "An existing FILE's permissions (and where the user may, its owner and group)\n" \
    "are kept; a FILE that is a symbolic link gets the recording where it points;\n" \
    "other hard links of FILE keep the old file. A link in a sticky folder that\n" \
    "every user may write (as /tmp) is followed only when it is the user's or the\n" \
    "folder owner's, as the kernel's protected_symlinks rule follows one (whatever\n" \
    "that setting is): another user's is refused (exit code 1, nothing written),\n" \
    "as FILE, at any step of a chain of links, as DIR or an entry in it with -d,\n" \
    "and as DIR/NAME.\n"
#define VKT_HELP_TEMPORARY "$TMPDIR, else /tmp, and is removed at the end)"
// It has no full stop or newline at its end: download's help adds ". With several recordings"
// right after it.
#define VKT_HELP_CANCEL_CODES "130 cancelled by Ctrl-C, 143 by SIGTERM"
#define VKT_HELP_ERASE_CODES "130 when interrupted, 143 on SIGTERM"
// This one completes the sentence "130 interrupted" at the end of Usage, so it starts with the
// parenthesis and ends with the newline that closes the whole text.
#define VKT_HELP_SIGNAL_CODES "(Ctrl-C), 143 terminated (SIGTERM), 129 hung up (SIGHUP).\n"
#endif

// One row of the command table. The rows are filled by position, so a field added or moved here
// means changing each row; two neighbouring bools swapped by mistake would still compile.
struct CommandInfo {
    const char* name;
    // Besides being called by Run, the pointer identifies the command: TakesQuiet, CommandOptions
    // and CheckWords compare it with Download, Erase, Plugged or UsbSetup to give that command its
    // special treatment.
    int (*run)(const Arguments&);
    // Empty for a command without arguments, but not null: Usage and CommandHelp read its first
    // character to decide whether a space is needed before it.
    const char* synopsis;  // after "vkt [--log] NAME"
    const char* summary;   // one line for the overview
    const char* help;      // vkt NAME --help
    // Both bounds are inclusive and count the words left once the options are taken out. For
    // download they describe the form N [FILE], so 1 and 2; CheckWords changes them when a folder
    // is given.
    int minWords;
    int maxWords;
    // Decides whether --json is registered with getopt_long for this command. Where it is false
    // the option is refused as unknown, so the command itself need not check for it.
    bool takesJson;
    bool takesYes;
};

// The order here is the order in which Usage prints the commands. "help" has no row, as Run
// handles it before the lookup, and usb-setup exists only where its source is built.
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
     "size in bytes. A name is the file name as the logger stores it, with its dot\n"
     "(RC000010.VKT), as 'download -d' names the file; bytes outside printable\n"
     "ASCII show as \"_\" and a backslash as \\\\.\n"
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
     VKT_HELP_ERASE_CODES " (the logger goes on erasing).\n",
     0, 0, false, true},
    {"download", Download, "N [FILE] | -d DIR N...|--all", "download recordings into FILE or DIR",
     "Downloads recording N (the number 'list' shows) into FILE and waits for the\n"
     "end. The progress goes to stderr: a bar fitted to the terminal's width\n"
     "(percentage, bytes copied, MB/s, time left), or a line per percentage when\n"
     "stderr is no terminal (\" 42 %  BYTES of TOTAL bytes\").\n"
     "Without FILE the library's fixed target is used:\n" VKT_HELP_FIXED_TARGET ".\n"
     "The download goes into a new file .FILE.vkt-XXXXXX beside FILE, which\n"
     "replaces FILE only once it holds the whole recording and the logger still\n"
     "lists the recording as it did at the start (another program may have erased\n"
     "it); on any other end FILE is left as it was and the part is removed.\n"
     VKT_HELP_EXISTING
     "FILE - writes the recording to standard output once it is complete (the part\n"
     "goes into " VKT_HELP_TEMPORARY "; ./- is a file.\n"
     VKT_HELP_CANCEL " cancels the download, waits for the library's copy to\n"
     "end and reports how many bytes were copied; when the logger stopped\n"
     "answering, vkt says so and ends after 5 s.\n"
     "\n"
     "With -d DIR the recordings numbered, or with --all every one, go into the\n"
     "folder DIR (made when missing), one after the other, each file named as the\n"
     "logger stores it (RC000010.VKT) and dated with the recording's date and time\n"
     "(local time); each is put in place by the same rules as FILE. The numbers N...\n"
     "are one or more words, each a number, a range N-M or a list of both separated\n"
     "by commas: 'download -d DIR 1-3' or '-d DIR 1,3,5-7'; each recording is\n"
     "downloaded once, in the order named. A range or list needs -d DIR.\n"
     "A run never puts two recordings into one file: one whose file an earlier one\n"
     "of the run took (two stored under one name, a byte outside printable ASCII\n"
     "shown as _, or two names that lead to one file) goes into RC00001_-2.VKT\n"
     "(-3, ...), said on stderr.\n"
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
     "                     once its last chunk matches the recording's bytes (else\n"
     "                     it starts over, said on stderr)\n"
     "  --quiet, -q        no progress, no notes, and no report on stdout (with\n"
     "                     FILE -, stdout holds the recording alone); a file put\n"
     "                     under a numbered name is still said\n"
     "\n"
     "Exit codes: 0 FILE holds the whole recording (with -d: every recording asked\n"
     "for is there or was skipped); 1 no logger, no such recording, FILE cannot be\n"
     "written, or the download stopped short; 3 the file system of FILE has less\n"
     "free space than the recording; 4 it ran out of space during the download\n"
     "(with FILE -, also the output's file system);\n"
     VKT_HELP_CANCEL_CODES ". With several recordings, the code of\n"
     "the first that failed.\n",
     1, 2, false, false},
    {"monitor", Monitor, "", "watch the plug state and status; send start/stop/trigger from stdin",
     "Polls the plug state and the recording status about once a second and prints\n"
     "a line, with the time, whenever something changes, until " VKT_HELP_CANCEL "\n"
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

// The match is exact, with upper and lower case distinct and no abbreviations. The pointer leads
// into the static table, so it stays valid for the whole run; callers must test for null, which
// means an unknown name.
const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Both callers pass stdout, as help that was asked for is normal output; a failure to write it is
// then caught by FinishOutput.
void Usage(FILE* out) {
    std::fprintf(out, "usage: vkt [--log] [--quiet] COMMAND [ARGUMENTS]\n"
                      "  or:  vkt [--device NAME|all] [--wait SECONDS] [--log] [--quiet] COMMAND [ARGUMENTS]\n"
                      "  or:  vkt --version | --help\n\ncommands:\n");
    for (const CommandInfo& command : kCommands) {
        std::string head = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
        // The limit equals the column width in the format below, so a longer head would push its
        // summary out of line. "devices [--json]" has 16 characters and stays whole; "plugged
        // [--verbose]" has 19 and is cut to "plugged".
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
                 "  --quiet, -q      no progress and no notes on stderr, only failures (and a\n"
                 "                   file put under a numbered name), and no download\n"
                 "                   report on stdout\n"
                 "  --version, -V    vkt's version, and the version and date of the library\n"
                 "  --help, -h       this help\n"
                 "\n"
                 "Progress goes to stderr: a bar fitted to the terminal's width, or a line per\n"
                 "step when stderr is no terminal. 'vkt COMMAND --help' explains a command.\n"
                 "Exit codes: 0 done, 1 failed (the cause on stderr), 2 bad command or\n"
                 "arguments, 3 and 4 too little space for a download, 130 interrupted\n"
                 VKT_HELP_SIGNAL_CODES);
}

// The help text follows the synopsis after an empty line and brings its own final newline, so the
// format ends without one.
void CommandHelp(const CommandInfo& command) {
    std::printf("usage: vkt [--log] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "", command.synopsis,
                command.help);
}

// The commands that show progress take --quiet after their name too.
bool TakesQuiet(const CommandInfo& command) { return command.run == Download || command.run == Erase; }

// getopt_long's codes of the options without a short form.
enum : int { kLogOption = 256, kDeviceOption, kWaitOption, kJsonOption, kAllOption, kResumeOption, kRootOption };

// The options before the command: "+" ends them at the first word that is
// none (the command), ":" reports a missing value apart.
constexpr char kGlobalShort[] = "+:qVh";
// With a null flag pointer getopt_long returns the last column. --quiet, --version and --help
// return the same letters as their short forms, so one case in ReadOptions serves both spellings.
// The row of zeros ends the table for getopt_long and for the loop in Refused.
const option kGlobalOptions[] = {
    {"device", required_argument, nullptr, kDeviceOption},
    {"wait", required_argument, nullptr, kWaitOption},
    {"log", no_argument, nullptr, kLogOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The options of `command`, for getopt_long: "-" hands over each word that
// is no option in its place, so that options and words may mix.
struct CommandOptions {
    // The colon in second place makes a missing value come back as ':' instead of '?'. The 'h' is
    // listed here already, which is why Add leaves it out.
    std::string shorts = "-:h";
    // The rows hold plain pointers to option names, so Add must be given strings that outlive the
    // scan, as the literals below do.
    std::vector<option> longs;

    // Only what this command understands is registered, so an option of another command is refused
    // by getopt_long itself. For download the short options come out as "-:hqd:n".
    explicit CommandOptions(const CommandInfo& command) {
        Add("help", no_argument, 'h');
        if (command.takesJson) Add("json", no_argument, kJsonOption);
        if (command.takesYes) Add("yes", no_argument, 'y');
        if (command.run == Plugged) Add("verbose", no_argument, 'v');
        if (TakesQuiet(command)) Add("quiet", no_argument, 'q');
        if (command.run == Download) {
            Add("dir", required_argument, 'd');
            Add("all", no_argument, kAllOption);
            Add("no-clobber", no_argument, 'n');
            Add("resume", no_argument, kResumeOption);
        }
#ifndef _WIN32
        if (command.run == UsbSetup) Add("root", required_argument, kRootOption);
#endif
        // The end marker has to come last: a row added after it would not be seen by getopt_long
        // or Refused.
        longs.push_back({nullptr, 0, nullptr, 0});
    }

    // `code` is what getopt_long will return, and it must have a case in ReadArguments; otherwise
    // the option falls into the default branch and is reported as refused.
    void Add(const char* name, int hasValue, int code) {
        longs.push_back({name, hasValue, nullptr, code});
        // Codes below 256 are characters and get a short form as well, followed by a colon when a
        // value is required: "dir" with 'd' adds "d:". kJsonOption and the other codes from 256 up
        // have the long form only.
        if (code < 256 && code != 'h') shorts += std::string(1, static_cast<char>(code)) + (hasValue ? ":" : "");
    }
};

// What getopt_long refused, as a message after "vkt: " or "vkt NAME: ": an
// unknown option, a value missing, or a value given to an option that takes
// none ("--log=1"). getopt_long leaves the code of a known option in optopt,
// that of an unknown short option, or 0 for an unknown long option, whose
// word is then the one before optind; a value can only be missing at the
// end of the words.
std::string Refused(int argc, char** argv, const option* longs, const std::string& needs) {
    // Must be called straight after the failing getopt_long and with the same argc, argv and
    // table, since optopt and optind are globals that the next scan overwrites.
    const option* known = nullptr;
    for (const option* o = longs; optopt != 0 && o->name != nullptr; ++o) {
        if (o->val == optopt) known = o;
    }
    // With no letter to show, the message has to quote the word itself. A code of 256 or more that
    // is not in the table cannot be printed as a character either, so it takes the same way.
    if (optopt == 0 || (known == nullptr && optopt >= 256)) {
        // The bounds check keeps the index inside argv; "--" stands in if optind is outside it.
        std::string word = optind >= 1 && optind <= argc ? argv[optind - 1] : "--";
        // The value is cut off, so "--colour=1" is reported as '--colour'. Without an equals sign
        // find gives npos and the word stays whole.
        return "unknown option '" + word.substr(0, word.find('=')) + "'";
    }
    // Only the offending letter is named, also when it sits in a group: "-qx" gives '-x'.
    if (known == nullptr) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    // Only a long option can be given a value it does not take.
    if (known->has_arg == no_argument) return std::string("--") + known->name + " takes no value";
    // What is left is a missing value, so the last word tells how the option was typed. "-d" or
    // "-qd" at the end gives "-d needs a folder", while "--dir" gives "--dir needs a folder",
    // although both return 'd'. A code from 256 up is always shown in its long form.
    const std::string last = argv[argc - 1];
    const bool shortForm = optopt < 256 && last.rfind("--", 0) != 0;
    return (shortForm ? std::string("-") + static_cast<char>(optopt) : std::string("--") + known->name) + " " + needs;
}

// --wait SECONDS: a number of seconds up to a day; false when it is none.
bool ReadWait(const std::string& text, unsigned& milliseconds) {
    char* end = nullptr;
    // strtod sets errno on a number out of range but does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // An empty text needs its own test, because strtod then stops at the terminating zero just as
    // after a full number. "5s" fails on the leftover 's'. The test is written as !(seconds >= 0)
    // so that "nan", for which every comparison is false, is refused too; "inf" fails the upper
    // limit.
    if (text.empty() || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 86400) return false;
    // Adding 0.5 rounds to the nearest millisecond: "1.5" gives 1500 and "0.0004" gives 0. The
    // longest wait, 86400000 ms, fits in 32 bits. On a refusal above, `milliseconds` keeps its old
    // value.
    milliseconds = static_cast<unsigned>(seconds * 1000 + 0.5);
    return true;
}

// Returns the exit code so that a caller can print and leave in one statement, whether it returns
// an int or an optional.
int BadUsage(const std::string& what) {
    // The text goes through %s because it may quote the user's words, where a percent sign would
    // otherwise be read as a format.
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
    // The ascending order matters: open gives the lowest free number, and by the time fd is
    // reached the ones below it have been found open or filled. With only standard output closed,
    // 0 is in use and open returns 1.
    for (int fd = 0; fd < 3; ++fd) {
        // Asking for the descriptor's flags changes nothing and fails with EBADF only when it is
        // not open. The answer is recorded before the hole is filled, since afterwards a closed
        // output can no longer be told from an open one.
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (!closed[fd]) continue;
        // If this fails the descriptor simply stays closed and the run goes on; `closed` still
        // says so.
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held >= 0 && held != fd) close(held);  // taken in order, so the lowest free one is fd
    }
#endif
}

// Output that did not reach standard output is a failure: the flush of what
// is buffered, any earlier write error, or an output that was closed.
int FinishOutput(int result, bool outputClosed) {
    // Cleared so that the value read after fflush comes from this flush and not from some earlier
    // call.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    // An output that was closed now leads to /dev/null, where the flush succeeds, so the error has
    // to be supplied here.
    const int error = outputClosed ? EBADF : errno;
    if (flushed && !std::ferror(stdout) && !outputClosed) return result;
    // When an earlier write failed but the last flush did not, errno is still 0; EIO then gives a
    // message instead of "Success".
    std::fprintf(stderr, "vkt: cannot write the output: %s\n", std::strerror(error != 0 ? error : EIO));
    // A command that failed already keeps its own code, such as 3 for too little space; only a
    // success is turned into kFailed.
    return result == kOk ? kFailed : result;
}

// The options before the command; `next` is left at the command. An exit
// code when an option ends the run (--version, --help, a bad option).
std::optional<int> ReadOptions(int argc, char** argv, int& next, Arguments& args) {
    // In GNU getopt the value 0, unlike 1, also resets the hidden state and rereads the "+" at the
    // start of the short options.
    optind = 0;  // a fresh scan, from argv[1]
    // Silences getopt_long's own messages; the default branch words them through Refused.
    opterr = 0;
    for (;;) {
        const int code = getopt_long(argc, argv, kGlobalShort, kGlobalOptions, nullptr);
        if (code == -1) break;
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
            case kDeviceOption:
                // Catches "--device=" and an empty word, which getopt_long accepts as values. A
                // missing value ends in the default branch and gets the same message.
                if (value.empty())
                    return BadUsage("vkt: --device needs a logger's name ('vkt devices' lists them) or all");
                args.device.name = value;
                break;
            case kWaitOption:
                if (!ReadWait(value, args.device.waitMs))
                    return BadUsage("vkt: --wait needs a number of seconds (up to 86400)");
                break;
            case kLogOption:
                // Takes effect at once, before the command is known, so the library calls the
                // command makes later are covered by the log.
                vktl_set_logging(1);
                // The log is written line by line into the current folder; where
                // that cannot be, the lines are lost without a word of their own.
                if (access("VKT_API.log", W_OK) != 0 && access(".", W_OK) != 0)
                    std::fprintf(stderr, "vkt: warning: --log: VKT_API.log cannot be written in this folder\n");
                break;
            case 'q':
                // The same field is set by --quiet after the command's name, so either place has
                // the same effect.
                args.quiet = true;
                break;
            case 'V':
                // Ends the run here: options and words after it are not looked at. The same holds
                // for --help.
                return VersionOption();
            case 'h':
                Usage(stdout);
                return kOk;
            default:  // '?' or ':'
                // The two global options that need a value are dealt with before Refused is
                // called, which is why it can be given an empty text for what is needed.
                if (optopt == kDeviceOption)
                    return BadUsage("vkt: --device needs a logger's name ('vkt devices' lists them) or all");
                if (optopt == kWaitOption) return BadUsage("vkt: --wait needs a number of seconds (up to 86400)");
                return BadUsage("vkt: " + Refused(argc, argv, kGlobalOptions, "") + " (try 'vkt --help')");
        }
    }
    // The index of the command in argv, or argc when there is none. A "--" before the command has
    // been stepped over.
    next = optind;
    return std::nullopt;
}

// vkt help [COMMAND]; `name` is null without COMMAND.
int Help(const char* name) {
    // Tested first because FindCommand takes a std::string, which must not be made from null.
    if (name == nullptr) {
        Usage(stdout);
        return kOk;
    }
    const CommandInfo* command = FindCommand(name);
    if (command == nullptr) return BadUsage(std::string("vkt: unknown command '") + name + "'");
    CommandHelp(*command);
    return kOk;
}

// Too few or too many words for `command`: the exit code. Into a folder,
// download takes any number of recording numbers, or none with --all.
std::optional<int> CheckWords(const CommandInfo& command, const Arguments& args, const std::string& tryHelp) {
    const std::string name = command.name;
    const int words = static_cast<int>(args.words.size());
    int least = command.minWords;
    int most = command.maxWords;
    // With --all the recordings come from the logger, so a number beside it would contradict it,
    // and the lower bound of 1 from the table has to drop to 0.
    if (command.run == Download && args.all && !args.folder.empty()) {
        if (words > 0) return BadUsage("vkt download: --all takes no recording numbers" + tryHelp);
        least = 0;
    } else if (command.run == Download && args.all) {
        return BadUsage("vkt download: --all needs -d DIR" + tryHelp);
    } else if (command.run == Download && !args.folder.empty()) {
        // Only the upper bound is lifted. The lower one stays 1, so "download -d DIR" without a
        // number or --all is refused as missing arguments.
        most = 0x7FFFFFFF;
    }
    if (words < least) return BadUsage("vkt " + name + ": missing arguments" + tryHelp);
    if (words > most) {
        // Words are counted from 0, so index `most` is the first one too many: "count x" names
        // 'x', and "download 1 a b" with its limit of 2 names 'b'.
        return BadUsage("vkt " + name + ": unexpected argument '" + args.words[static_cast<std::size_t>(most)] + "'" +
                        tryHelp);
    }
    // Comes after the word counts, so with both mistakes the wrong number of words is the one
    // reported.
    if (args.device.All() && command.run != Download) {
        return BadUsage("vkt " + name + ": --device all is for 'vkt download -d DIR' only");
    }
    return std::nullopt;
}

// The options and words after the command's name: argv[0] is the name. An
// exit code when they end the run (--help, a bad option, too few or too many
// words).
std::optional<int> ReadArguments(const CommandInfo& command, int argc, char** argv, Arguments& args) {
    const std::string name = command.name;
    const std::string tryHelp = " (try 'vkt " + name + " --help')";
    // Has to live until the scan is over, as getopt_long and Refused read its string and table
    // through pointers.
    const CommandOptions options(command);
    // Needed again although ReadOptions did the same: optind still holds an index into the full
    // argv, while this argv starts at the command, and the ordering changes from "+" to "-".
    optind = 0;  // a fresh scan, from argv[1]
    opterr = 0;
    for (;;) {
        const int code = getopt_long(argc, argv, options.shorts.c_str(), options.longs.data(), nullptr);
        if (code == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
            case 1:  // a word that is no option
                // Words keep the order in which they were typed, whatever options stand between
                // them: "1 -n 3" gives "1" and "3".
                args.words.push_back(value);
                break;
            case 'h':
                // Returns before CheckWords, so "download --help" works without a recording
                // number.
                CommandHelp(command);
                return kOk;
            case kJsonOption:
                args.json = true;
                break;
            case 'y':
                args.yes = true;
                break;
            case 'v':
                args.verbose = true;
                break;
            case 'q':
                args.quiet = true;
                break;
            case 'd':
                if (value.empty()) {
                    // The option's word: the one before its value, or the
                    // one that holds it (-d'', --dir=).
                    const bool apart = optarg == argv[optind - 1] && optind >= 2;
                    // `apart` compares pointers, not texts: for "--dir ''" optarg is the last word
                    // read itself and the option is the word before it, while for "--dir=" optarg
                    // points into the option's own word. The message can then name the form that
                    // was typed.
                    const std::string word = apart ? argv[optind - 2] : argv[optind - 1];
                    return BadUsage("vkt download: " + std::string(word.rfind("--", 0) == 0 ? "--dir" : "-d") +
                                    " needs a folder" + tryHelp);
                }
                // When the option is repeated, the last folder counts.
                args.folder = value;
                break;
            case kAllOption:
                args.all = true;
                break;
            case 'n':
                args.noClobber = true;
                break;
            case kResumeOption:
                args.resume = true;
                break;
            case kRootOption:
                if (value.empty()) return BadUsage("vkt usb-setup: --root needs a folder" + tryHelp);
                args.root = value;
                break;
            default:  // '?' or ':'
                // One text for a missing value is enough, because the command options that require
                // one, --dir and --root, both take a folder. A new option with another kind of
                // value would need its own.
                return BadUsage("vkt " + name + ": " + Refused(argc, argv, options.longs.data(), "needs a folder") +
                                tryHelp);
        }
    }
    // After "--": words only.
    for (int i = optind; i < argc; ++i) args.words.emplace_back(argv[i]);
    // The check waits for the end of the scan, since --all and -d may come after the words and
    // they change how many are allowed.
    return CheckWords(command, args, tryHelp);
}

int Run(int argc, char** argv) {
    Arguments args;
    // Overwritten by ReadOptions with the index of the command.
    int i = 1;
    // A filled optional means the run is over, with that exit code, even if it is kOk as after
    // --help; an empty one means carry on.
    if (const std::optional<int> done = ReadOptions(argc, argv, i, args)) return *done;
    if (i >= argc) return BadUsage("vkt: no command given (try 'vkt --help')");
    const std::string name = argv[i];
    // Handled before the lookup because "help" is not in the table. Only the first word after it
    // is used; global options before it have already been applied.
    if (name == "help") return Help(i + 1 < argc ? argv[i + 1] : nullptr);
    const CommandInfo* command = FindCommand(name);
    if (command == nullptr) return BadUsage("vkt: unknown command '" + name + "' (try 'vkt --help')");
    // Moves the start of argv to the command, which getopt_long then skips as if it were the
    // program's name. For "vkt --log list --json" i is 2, so the scan gets two words, "list" and
    // "--json".
    if (const std::optional<int> done = ReadArguments(*command, argc - i, argv + i, args)) return *done;
    return command->run(args);
}

}  // namespace
}  // namespace vkt

int main(int argc, char** argv) {
    // Without this, writing to a pipe whose reader has gone would end the program on the spot.
    // Ignored, the write fails with an error instead, which FinishOutput can report and turn into
    // an exit code.
    std::signal(SIGPIPE, SIG_IGN);
    // Must start as false: on Windows HoldStandardDescriptors leaves the array untouched.
    bool closed[3] = {};
    // Has to come before Run, as the first file opened there could otherwise land on a free number
    // from 0 to 2.
    vkt::HoldStandardDescriptors(closed);
    const int result = vkt::Run(argc, argv);
    // Runs on every return from Run, including bad usage and help. Only a closed standard output
    // counts here; closed standard input or error does not change the exit code.
    return vkt::FinishOutput(result, closed[1]);
}
