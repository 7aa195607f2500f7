// vkt-logger-sim: a software logger served as the device object Ezusb-N.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#ifdef VKT_SIM_USB
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include "umockdev_usb_device.h"
#endif

#include "device_server.h"
#include "volumes/fat32_volume.h"
#include "volumes/image_volume.h"
#include "logger_controller.h"
#include "link_pacer.h"
#include "logger_device.h"
#include "volumes/volume.h"

namespace {

// Turns the command line into a volume, a fault plan and a link model, builds one LoggerDevice
// from them and serves it until a signal or, with --usb, until the command it runs has ended. The
// Parse functions turn option text into values, and main checks the combinations only once every
// option is read, so the order of options is free. The volume comes next, then the signal mask,
// then the device with its faults and controller, and serving last, because threads take over the
// mask that is set when they start. A bad command line exits with 2, a failure to open, write or
// serve with 1.
constexpr char kSynopsis[] =
    "usage: vkt-logger-sim [--dir DIR] [--slot N] [--usb-address N] [--erase-time MS] [--link MODEL]\n"
#ifdef VKT_SIM_USB
    "                      [--usb [-- COMMAND ARGS...]]"
#else
    "                     "
#endif
    " [fault options] [volume options]\n"
    "       vkt-logger-sim --help | --version\n";

// The defaults and ranges in the text are written out by hand, so a change in main or
// DefaultRecordings has to be repeated here: 0x12 for the address, 3000 ms for the erase, 3600 s
// as the longest hang, and the four default recordings.
void Usage(FILE* out) {
    std::fprintf(out, "%s", kSynopsis);
    // This text is itself the format string and has no arguments after it, so a percent sign added
    // to it must be doubled. The synopsis above goes through %s and has no such rule.
    std::fprintf(out,
                 "\n"
                 "Serves a software data logger as the device object Ezusb-N, a Unix socket\n"
                 "in the device directory, until SIGINT or SIGTERM.\n"
                 "\n"
                 "  --dir DIR   device directory (default: $EZUSB_DEVICE_DIR, else\n"
                 "              $XDG_RUNTIME_DIR/ezusb, else /tmp/ezusb-<uid>)\n"
                 "  --slot N    device object number N of Ezusb-N (default 0)\n"
                 "  --usb-address N\n"
                 "              the USB address the logger reports (0 to 255, decimal or 0x..;\n"
                 "              default 0x12)\n"
                 "  --erase-time MS\n"
                 "              how long an erase-all keeps the logger busy (default 3000);\n"
                 "              afterwards a generated volume has no recordings\n"
                 "  --link MODEL\n"
                 "              pace every driver call as a USB link would carry it: its latency\n"
                 "              plus its bytes at the payload rate. MODEL is usb2 (USB 2.0 high\n"
                 "              speed: 40e6 bytes/s, 125 us per call) or RATE:LATENCY_US, for\n"
                 "              example 40e6:125. At exit a line \"link: N calls, B bytes,\n"
                 "              modelled S s\" gives the wire time of everything served\n"
                 "  --usb [-- COMMAND ARGS...]\n"
                 "              serve the logger as a USB device (vendor:product 1d6b:0104) in a\n"
                 "              umockdev testbed instead of a socket, and run COMMAND in it (under\n"
                 "              umockdev's preload, with VKT_USB_DEVICES=1d6b:0104 unless set);\n"
                 "              exits with COMMAND's exit code. Without COMMAND it prints the\n"
                 "              environment a program needs to reach the device and serves until\n"
                 "              SIGINT or SIGTERM\n"
                 "  --help      this text\n"
                 "  --version   the program's version\n"
                 "\n"
                 "Faults the logger commits (counted from the start over the bulk transfers that\n"
                 "carry something: command wrappers, data, status wrappers):\n"
                 "\n"
                 "  --hang-at-transfer N[:cbw|:data|:csw]\n"
                 "                       stop answering at the N-th transfer (N from 1), or the\n"
                 "                       N-th of that kind: it and every later transfer get no\n"
                 "                       completion or reply until the hang ends\n"
                 "  --hang-after-bytes SIZE\n"
                 "                       stop answering at the data transfer that would carry a\n"
                 "                       byte past the first SIZE data bytes (K, M or G allowed)\n"
                 "  --hang-for SECONDS   the hang ends after SECONDS (above 0, at most 3600,\n"
                 "                       fractions allowed); the transfers held are then served\n"
                 "  --hang-until-reset   the hang ends at a reset (the default): the Bulk-Only\n"
                 "                       reset (class request 0xFF) or a pipe reset (USB:\n"
                 "                       CLEAR_HALT); the transfers held then fail and the\n"
                 "                       logger waits for a command wrapper. Any hang ends so\n"
                 "  --phase-error-at N   the N-th status wrapper (N from 1) reports status 2,\n"
                 "                       phase error\n"
                 "\n"
                 "The logger's volume is a generated FAT32 volume, or an image file:\n"
                 "\n"
                 "  --recording PLAN     a recording on the generated volume (repeatable), PLAN:\n"
                 "                         SIZE             one file\n"
                 "                         SIZE:run         files of 0xFFFF0000 bytes and one of the rest\n"
                 "                         SIZE:cont:PIECE  a base file and continuation files of\n"
                 "                                          PIECE bytes (whole clusters), the last\n"
                 "                                          of the rest\n"
                 "                       sizes in bytes, or with K, M or G (times 1024, 1024^2, 1024^3)\n"
                 "  --no-recordings      generate a volume without recordings\n"
                 "  --cluster-sectors N  sectors per cluster (1 to 128, a power of two; default by size)\n"
                 "  --volume-size SIZE   size of the generated volume (default: room for the\n"
                 "                       recordings and a quarter more, at least 65,525 clusters)\n"
                 "  --write-image FILE   write the generated volume to FILE (sparse) and exit\n"
                 "  --image FILE         serve FILE, an image of the whole unit (partition table\n"
                 "                       in front), read-only\n"
                 "  --cow                with --image: keep writes in memory, never change FILE\n"
                 "\n"
                 "Without --recording, --no-recordings or --image the volume holds four recordings:\n"
                 "1,000,000 bytes, 56,321 bytes, 5 MiB as a base file and two continuation files\n"
                 "of 2 MiB and 1 MiB, and 5 GiB as a size run of two files. Recording n is named\n"
                 "RCnnnnn0.VKT, its further files RCnnnnn1.VKT, RCnnnnn2.VKT and so on; its bytes\n"
                 "follow a fixed pattern of their offset, generated when read.\n");
}

// Bytes, with an optional K, M or G suffix (powers of 1024). "" when `text`
// is such a size, else what is wrong with it.
std::string ParseSize(const std::string& text, std::uint64_t* value) {
    // Checked by itself because the next test reads text[0]. It also gives "5M:cont:" a clear
    // message, since ParseRecording then passes on an empty piece size.
    if (text.empty()) return "a size is missing";
    // strtoull would skip leading blanks and accept a sign, turning "-1" into
    // 18446744073709551615. Requiring a digit first keeps both out.
    if (text[0] < '0' || text[0] > '9') return "'" + text + "' is no size (bytes, or a number with K, M or G)";
    char* end = nullptr;
    // strtoull sets errno only on failure and never clears it, so an old value would otherwise
    // look like an overflow.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return "'" + text + "' is too large";
    std::uint64_t unit = 1;
    // end stands on the first character after the digits. A unit other than 1 also records that a
    // suffix letter was found, which the next two steps rely on.
    if (*end == 'K' || *end == 'k') unit = 1ull << 10;
    else if (*end == 'M' || *end == 'm') unit = 1ull << 20;
    else if (*end == 'G' || *end == 'g') unit = 1ull << 30;
    if (unit != 1) ++end;
    if (*end != '\0') {
        // Once a unit letter has been stepped over, end - 1 takes it back into the message: "5KB"
        // reports the suffix "KB", while "5x" reports "x".
        const std::string suffix = unit != 1 ? std::string(end - 1) : std::string(end);
        return "'" + text + "' has an unknown suffix '" + suffix + "' (K, M or G)";
    }
    // Dividing the limit avoids the overflow that multiplying first would cause. With G the
    // largest number accepted is 17179869183; 17179869184G would be exactly 2^64 and is refused.
    // *value is written only after this test.
    if (v > UINT64_MAX / unit) return "'" + text + "' is too large";
    *value = v * unit;
    return "";
}

// SIZE, SIZE:run or SIZE:cont:PIECE; "" or what is wrong.
std::string ParseRecording(const std::string& text, vkt::sim::RecordingPlan* plan) {
    // Without a colon find gives npos, and substr(0, npos) is the whole text, so a plain SIZE
    // takes the same path as the longer forms. "5M:cont:2M" is cut into "5M" and "cont:2M".
    std::size_t colon = text.find(':');
    if (std::string error = ParseSize(text.substr(0, colon), &plan->size); !error.empty()) return error;
    // A plain SIZE leaves plan->pieces and plan->pieceSize as the caller's RecordingPlan had them.
    if (colon == std::string::npos) return "";
    std::string kind = text.substr(colon + 1);
    if (kind == "run") {
        plan->pieces = vkt::sim::Pieces::SizeRun;
        return "";
    }
    // rfind with start 0 can match only at the front, so this is a prefix test. The 5 in substr
    // below is the length of "cont:"; "cont" without its colon ends in the error at the bottom.
    if (kind.rfind("cont:", 0) == 0) {
        plan->pieces = vkt::sim::Pieces::Continuation;
        return ParseSize(kind.substr(5), &plan->pieceSize);
    }
    return "'" + kind + "' is no kind of pieces (run or cont:PIECE)";
}

// Used when the command line names no recording, no --no-recordings and no image.
std::vector<vkt::sim::RecordingPlan> DefaultRecordings() {
    using vkt::sim::RecordingPlan;
    // 5u << 20 is 5242880 bytes, cut into pieces of 2, 2 and 1 MiB. The run needs the ull: 5 GiB
    // is 5368709120 and does not fit 32 bits. It becomes one file of 0xFFFF0000 (4294901760) bytes
    // and one of the remaining 1073807360.
    return {RecordingPlan::Single(1000000), RecordingPlan::Single(56321), RecordingPlan::Continued(5u << 20, 2u << 20),
            RecordingPlan::Run(5ull << 30)};
}

// "N", "N:cbw", "N:data" or "N:csw" with N from 1; false when it is none.
bool ParseHangPoint(const std::string& text, std::uint64_t* n, std::optional<vkt::sim::TransferKind>* kind) {
    // Also serves --phase-error-at, which then refuses a kind itself. On false the outputs may
    // already have been changed, so a caller must not use them.
    const std::size_t colon = text.find(':');
    const std::string number = text.substr(0, colon);
    // Only digits may stand before the colon, which keeps out the blanks and signs strtoull would
    // take, and makes an end pointer unnecessary.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *n = std::strtoull(number.c_str(), nullptr, 10);
    // Counting starts at 1, so 0 names no transfer. A number past 64 bits shows only in errno.
    if (errno != 0 || *n == 0) return false;
    // Clears what an earlier use of the option left: "--hang-at-transfer 3:csw --hang-at-transfer
    // 5" must mean the fifth transfer of whatever kind.
    kind->reset();
    if (colon == std::string::npos) return true;
    // A trailing colon, as in "3:", gives an empty name, which matches no kind and is refused.
    const std::string name = text.substr(colon + 1);
    if (name == "cbw") *kind = vkt::sim::TransferKind::Cbw;
    else if (name == "data") *kind = vkt::sim::TransferKind::Data;
    else if (name == "csw") *kind = vkt::sim::TransferKind::Csw;
    else return false;
    return true;
}

// Seconds above 0 and at most 3600, fractions allowed, as nanoseconds.
bool ParseSeconds(const char* text, std::int64_t* nanoseconds) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    // !(seconds > 0) is also true for NaN, which strtod accepts and which seconds <= 0 would let
    // through. Infinity fails the upper limit. That limit also keeps the product below at 3.6e12
    // at most, well within 64 bits.
    if (end == text || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 3600) return false;
    *nanoseconds = static_cast<std::int64_t>(seconds * 1e9);
    // The conversion cuts off fractions of a nanosecond: 0.5 gives 500000000, but 1e-10 gives 0
    // and is refused although it is above zero.
    return *nanoseconds > 0;
}

// low and high are both allowed values. *value is written only on success, so the caller's default
// survives a refusal.
bool ParseNumber(const char* text, long low, long high, long* value, int base = 10) {
    char* end = nullptr;
    long v = std::strtol(text, &end, base);
    // end == text catches text without digits, *end trailing characters such as "12x". errno is
    // not needed for overflow as long as high is below LONG_MAX: strtol then returns LONG_MAX or
    // LONG_MIN, which the range refuses.
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

#ifdef VKT_SIM_USB
// AddressSanitizer's runtime must come before umockdev's preload in the
// command's LD_PRELOAD: the one this program runs with, if any. (Preloaded
// so, it also serves a shell that runs the command; ThreadSanitizer's does
// not ask to come first, and would not serve a shell.)
int FindSanitizerRuntime(dl_phdr_info* info, std::size_t, void* found) {
    // Called by dl_iterate_phdr once for each loaded object, with found pointing to the caller's
    // string. The string stays empty when no object's path matches.
    const char* name = info->dlpi_name;
    if (name && std::strstr(name, "/libasan.so"))
        *static_cast<std::string*>(found) = name;
    // Zero lets the iteration go on; another value would end it.
    return 0;
}

// Serves `device` as a USB device in a umockdev testbed; runs `command` in
// it when given. Called before any thread of this program exists (the
// testbed sets UMOCKDEV_DIR).
int ServeUsb(const std::shared_ptr<vkt::sim::LoggerDevice>& device, const std::vector<char*>& command,
             sigset_t signals) {
    // Declared ahead of usb, which is built on it, and so destroyed after it on every return path.
    vkt::sim::UsbTestbed testbed;
    if (!testbed.Ok()) {
        std::fprintf(stderr, "vkt-logger-sim: umockdev cannot make a testbed\n");
        return 1;
    }
    vkt::sim::UmockdevUsbDevice usb(testbed, device);
    if (!usb.Error().empty()) {
        std::fprintf(stderr, "vkt-logger-sim: %s\n", usb.Error().c_str());
        return 1;
    }
    std::string preload = "libumockdev-preload.so.0";
    std::string runtime;
    dl_iterate_phdr(FindSanitizerRuntime, &runtime);
    // The loader takes the list from left to right, so the result is the sanitizer runtime if
    // there is one, then umockdev's library, then whatever the user had preloaded already.
    if (!runtime.empty()) preload = runtime + ":" + preload;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing) preload += std::string(":") + existing;
    std::printf("vkt-logger-sim: ready, serving a USB logger 1d6b:0104 at %s\n", usb.Node().c_str());
    if (command.empty()) {
        std::printf("vkt-logger-sim: run programs with UMOCKDEV_DIR=%s LD_PRELOAD=%s VKT_USB_DEVICES=1d6b:0104\n",
                    testbed.RootDir().c_str(), preload.c_str());
        // stdout is fully buffered when it goes to a pipe or file. Without the flush, a script
        // that waits for these lines would not see them while the logger serves.
        std::fflush(stdout);
        int received = 0;
        // Needs the signals blocked already, which main has done; an unblocked SIGINT would end
        // the process instead of being returned here.
        sigwait(&signals, &received);
        std::printf("vkt-logger-sim: stopped\n");
        return 0;
    }
    // Brings the ready line out ahead of the command's own output.
    std::fflush(stdout);
    // SIGCHLD joins the blocked set ahead of fork. Unblocked, the signal of a command that ends at
    // once would be discarded, its default action, and the loop below would wait for a signal that
    // has already gone.
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("vkt-logger-sim: fork");
        return 1;
    }
    if (child == 0) {
        // A signal mask survives exec, so without this the command would start with SIGINT and
        // SIGTERM blocked and could not be stopped by them in the usual way.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        // Overwrites, since preload already contains the old value. The next call passes 0
        // instead, so a VKT_USB_DEVICES set by the user stays.
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("VKT_USB_DEVICES", "1d6b:0104", 0);
        std::vector<char*> argv(command);
        // execvp finds the end of the arguments by a null pointer. argv[0] exists because an empty
        // command has returned further up.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "vkt-logger-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, which would otherwise run or be written twice; 127 is the shell's code
        // for a command that cannot be found.
        _exit(127);
    }
    int status = 0;
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        // SIGINT and SIGTERM are passed on and the loop continues, so the command decides how it
        // ends and its exit code is still collected. The pid cannot have been reused here, as the
        // child is reaped only by the waitpid below.
        if (received != SIGCHLD) kill(child, received);
        // SIGCHLD also arrives when the child is merely stopped. WNOHANG then returns 0 and the
        // loop waits for the next signal instead of blocking in waitpid, where signals could not
        // be passed on.
        if (waitpid(child, &status, WNOHANG) == child) break;
    }
    std::printf("vkt-logger-sim: usb: %d opens, kernel driver detached %d times, given back %d times\n", usb.Opens(),
                usb.Detaches(), usb.Attaches());
    // Follows the shell: a command ended by a signal gives 128 plus its number, so SIGTERM (15)
    // gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

int main(int argc, char** argv) {
    std::string dir;
    long slot = 0;
    long usbAddress = 0x12;
    long eraseMilliseconds = 3000;
    vkt::sim::LinkModel link;
    std::string image, writeImage;
    bool cow = false, noRecordings = false;
    std::vector<vkt::sim::RecordingPlan> recordings;
    vkt::sim::Fat32Options options;
    // Stays false in a build without VKT_SIM_USB, where --usb is reported as an unknown argument.
    bool usb = false;
    std::vector<char*> command;
    // Faults: one hang at most, and a phase error.
    std::optional<std::uint64_t> hangAtTransfer, hangAfterBytes;
    std::optional<vkt::sim::TransferKind> hangKind;
    std::optional<std::int64_t> hangFor;
    // Serves only to find contradictions between options. The device is not told of it, because an
    // empty hangFor already means a hang that lasts until a reset.
    bool hangUntilReset = false;
    std::uint64_t phaseErrorAt = 0;
    // Returns the exit code so that a caller can print and leave main in one statement.
    auto bad = [](const char* message) {
        std::fprintf(stderr, "vkt-logger-sim: %s\n", message);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value but comes last matches none of its branches and ends as an
        // unknown argument. Otherwise the next argument is taken as the value even if it begins
        // with dashes.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version" || arg == "-V") {
            std::printf("vkt-logger-sim %s\n", VKT_PACKAGE_VERSION);
            return 0;
#ifdef VKT_SIM_USB
        } else if (arg == "--usb") {
            usb = true;
        } else if (arg == "--" && usb) {
            // Everything after -- belongs to the command, so the loop stops and its --help or
            // --slot is not read here. -- counts only after --usb. The pointers remain valid
            // because argv lasts as long as main.
            command.assign(argv + i + 1, argv + argc);
            if (command.empty()) return bad("-- needs a command");
            break;
#endif
        } else if (arg == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (arg == "--slot" && hasValue) {
            if (!ParseNumber(argv[++i], 0, 255, &slot)) return bad("--slot needs a number from 0 to 255");
        } else if (arg == "--erase-time" && hasValue) {
            if (!ParseNumber(argv[++i], 0, 3600000, &eraseMilliseconds))
                return bad("--erase-time needs milliseconds from 0 to 3600000");
        } else if (arg == "--usb-address" && hasValue) {
            const char* text = argv[++i];
            // Base 0 would read a leading zero as octal; this way "012" is 12 and "0x12" is 18.
            // Reading text[1] is within bounds even for "0", where it is the terminator.
            int base = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
            if (!ParseNumber(text, 0, 255, &usbAddress, base)) return bad("--usb-address needs a number from 0 to 255");
        } else if (arg == "--link" && hasValue) {
            auto model = vkt::sim::ParseLinkModel(argv[++i]);
            if (!model) return bad("--link needs usb2 or RATE:LATENCY_US (bytes per second above 0, whole microseconds)");
            link = *model;
        } else if (arg == "--hang-at-transfer" && hasValue) {
            std::uint64_t n = 0;
            if (!ParseHangPoint(argv[++i], &n, &hangKind))
                return bad("--hang-at-transfer needs N, N:cbw, N:data or N:csw with N from 1");
            hangAtTransfer = n;
        } else if (arg == "--hang-after-bytes" && hasValue) {
            std::uint64_t bytes = 0;
            if (std::string error = ParseSize(argv[++i], &bytes); !error.empty())
                return bad(("--hang-after-bytes needs a size: " + error).c_str());
            hangAfterBytes = bytes;
        } else if (arg == "--hang-for" && hasValue) {
            std::int64_t nanoseconds = 0;
            if (!ParseSeconds(argv[++i], &nanoseconds))
                return bad("--hang-for needs seconds above 0 and at most 3600");
            hangFor = nanoseconds;
        } else if (arg == "--hang-until-reset") {
            hangUntilReset = true;
        } else if (arg == "--phase-error-at" && hasValue) {
            std::uint64_t n = 0;
            std::optional<vkt::sim::TransferKind> kind;
            // Shares the number rules of --hang-at-transfer, but the count is over status wrappers
            // alone, so a kind as in "3:csw" is refused.
            if (!ParseHangPoint(argv[++i], &n, &kind) || kind)
                return bad("--phase-error-at needs a number from 1");
            phaseErrorAt = n;
        } else if (arg == "--image" && hasValue) {
            image = argv[++i];
        } else if (arg == "--cow") {
            cow = true;
        } else if (arg == "--recording" && hasValue) {
            vkt::sim::RecordingPlan plan;
            if (std::string error = ParseRecording(argv[++i], &plan); !error.empty()) {
                // The joined string is a temporary that lives until the end of the full
                // expression, long enough for bad to print it.
                return bad(("--recording needs SIZE, SIZE:run or SIZE:cont:PIECE: " + error).c_str());
            }
            // Recordings add up in the order given, whereas repeating an option with a single
            // value keeps the last one.
            recordings.push_back(plan);
        } else if (arg == "--no-recordings") {
            noRecordings = true;
        } else if (arg == "--cluster-sectors" && hasValue) {
            long n = 0;
            // Checks the range alone. A number such as 3, which is no power of two, goes on to the
            // Fat32Volume constructor.
            if (!ParseNumber(argv[++i], 1, 128, &n)) return bad("--cluster-sectors needs a number from 1 to 128");
            options.sectorsPerCluster = static_cast<std::uint32_t>(n);
        } else if (arg == "--volume-size" && hasValue) {
            std::uint64_t bytes = 0;
            if (std::string error = ParseSize(argv[++i], &bytes); !error.empty()) {
                return bad(("--volume-size needs a size: " + error).c_str());
            }
            // Less than a sector would divide to 0, which the test after the loop takes as no size
            // given. Larger sizes are rounded down to whole sectors: 1000 bytes become 1.
            if (bytes < vkt::sim::Volume::kSectorSize) return bad("--volume-size needs at least one sector (512 bytes)");
            options.totalSectors = bytes / vkt::sim::Volume::kSectorSize;
        } else if (arg == "--write-image" && hasValue) {
            writeImage = argv[++i];
        } else {
            std::fprintf(stderr, "vkt-logger-sim: unknown argument '%s'\n%s(vkt-logger-sim --help lists every option)\n",
                         arg.c_str(), kSynopsis);
            return 2;
        }
    }
    // Tells whether an option of the generated volume was used. Zero can stand for an absent
    // option because neither --cluster-sectors nor --volume-size lets a 0 through.
    const bool generating = !recordings.empty() || noRecordings || options.sectorsPerCluster != 0 ||
                            options.totalSectors != 0 || !writeImage.empty();
    if (!image.empty() && generating) return bad("--image serves a file; it takes no options of a generated volume");
    if (cow && image.empty()) return bad("--cow goes with --image");
    if (!recordings.empty() && noRecordings) return bad("--recording and --no-recordings exclude each other");
    if (hangAtTransfer && hangAfterBytes) return bad("--hang-at-transfer and --hang-after-bytes exclude each other");
    if (hangFor && hangUntilReset) return bad("--hang-for and --hang-until-reset exclude each other");
    // A length or an end for a hang means nothing without the point where it begins, so it is
    // refused rather than ignored.
    if ((hangFor || hangUntilReset) && !hangAtTransfer && !hangAfterBytes)
        return bad("--hang-for and --hang-until-reset go with --hang-at-transfer or --hang-after-bytes");

    std::shared_ptr<vkt::sim::Volume> volume;
    // The same object as volume, kept under its own type because erasing needs EraseRecordings. It
    // stays null for an image file.
    std::shared_ptr<vkt::sim::Fat32Volume> generated;
    std::string error;
    if (!image.empty()) {
        volume = vkt::sim::ImageVolume::Open(
            image, cow ? vkt::sim::ImageVolume::Mode::CopyOnWrite : vkt::sim::ImageVolume::Mode::ReadOnly, &error);
        if (!volume) {
            std::fprintf(stderr, "vkt-logger-sim: %s\n", error.c_str());
            return 1;
        }
    } else {
        // --no-recordings has to reach the constructor as an empty list, so the defaults step in
        // only when that option is absent too.
        if (recordings.empty() && !noRecordings) recordings = DefaultRecordings();
        std::shared_ptr<vkt::sim::Fat32Volume> fat;
        try {
            fat = std::make_shared<vkt::sim::Fat32Volume>(options, recordings);
        } catch (const std::invalid_argument& e) {
            // A layout the constructor refuses comes from the options, hence the exit code of a
            // bad command line; a failed write below gives 1.
            std::fprintf(stderr, "vkt-logger-sim: cannot lay out the volume: %s\n", e.what());
            return 2;
        }
        // Writing an image ends the program here, before a device exists, so fault, link and
        // serving options have no effect with it.
        if (!writeImage.empty()) {
            if (!fat->WriteImage(writeImage, &error)) {
                std::fprintf(stderr, "vkt-logger-sim: %s\n", error.c_str());
                return 1;
            }
            std::printf("vkt-logger-sim: wrote %s (%llu sectors, partition at sector %llu)\n", writeImage.c_str(),
                        static_cast<unsigned long long>(fat->SectorCount()),
                        static_cast<unsigned long long>(fat->PartitionStart()));
            return 0;
        }
        volume = fat;
        generated = fat;
    }

    // Signals are taken by sigwait below; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Makes a write to a socket or pipe whose other end has closed fail with EPIPE instead of
    // ending the whole program.
    std::signal(SIGPIPE, SIG_IGN);

    auto device = std::make_shared<vkt::sim::LoggerDevice>(volume);
    // Nothing in this program reads the trace, and its entries hold outbound data in full, so a
    // long session would only pile up memory.
    device->SetTraceEnabled(false);
    device->SetLink(link);
    // An empty hangKind counts transfers of every kind; an empty hangFor leaves the hang to a
    // reset. The plan is complete before serving starts, so the counts begin with the host's first
    // transfer.
    if (hangAtTransfer) device->Faults().HangAtTransfer(*hangAtTransfer, hangKind, hangFor);
    if (hangAfterBytes) device->Faults().HangAfterBytes(*hangAfterBytes, hangFor);
    if (phaseErrorAt != 0) device->Faults().PhaseErrorAt(phaseErrorAt);
    auto controller = std::make_shared<vkt::sim::LoggerController>();
    // The cast loses nothing, as the option was limited to 0 to 255.
    controller->SetUsbAddress(static_cast<std::uint8_t>(usbAddress));
    controller->SetEraseDuration(static_cast<std::uint64_t>(eraseMilliseconds));
    // Erase-all empties a generated volume; an image file is left as it is.
    if (generated) controller->SetEraseDoneCallback([generated] { generated->EraseRecordings(); });
    device->SetFrameController(controller);
#ifdef VKT_SIM_USB
    // Leaves before the socket server is built, so --slot and --dir play no part here. ServeUsb
    // must be called while the program has a single thread, so nothing above may start one.
    if (usb) return ServeUsb(device, command, signals);
#endif
    vkt::sim::DeviceServer server(device, static_cast<int>(slot), dir);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "vkt-logger-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("vkt-logger-sim: ready, serving Ezusb-%ld at %s\n", slot, server.SocketPath().c_str());
    // Lets a script that starts the logger through a pipe see the ready line and the socket path
    // at once.
    std::fflush(stdout);

    int received = 0;
    // SIGINT and SIGTERM end the serving alike, so the number received is not looked at. The
    // return value of main is 0 for both.
    sigwait(&signals, &received);
    server.Stop();
    // The wire time is the link model's: without one there is none to tell.
    if (link.Enabled()) std::printf("vkt-logger-sim: %s\n", vkt::sim::FormatLinkFigures(device->Link()).c_str());
    std::printf("vkt-logger-sim: stopped\n");
    return 0;
}
