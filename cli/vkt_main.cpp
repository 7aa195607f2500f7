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
#include "listing.h"
#include "signals.h"
#include "text.h"
#include "tool.h"

namespace vkt {
namespace {

using Clock = std::chrono::steady_clock;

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

// "12.3 MB" (powers of 1000, as the rate).
std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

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

// ---- Download ------------------------------------------------------------------

// The library's fixed download target on this system, as VKT_API.h states
// it for VKT_DownloadStart2: "C:\QuendixDownload\VKT.QZx" on Windows, else
// QuendixDownload/VKT.QZx in the home directory ($HOME, else the password
// database's); "" when there is no home directory. `folder` gets its folder.
std::string FixedTarget(std::string& folder) {
#ifdef _WIN32
    folder = "C:\\QuendixDownload";
    return folder + "\\VKT.QZx";
#else
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* entry = getpwuid(getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || *home == '\0') return "";
    folder = home;
    if (folder.back() != '/') folder += '/';
    folder += "QuendixDownload";
    return folder + "/VKT.QZx";
#endif
}

bool MakeFolder(const std::string& folder) {
#ifdef _WIN32
    return CreateDirectoryA(folder.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
#endif
}

// The new file a download goes into before it is put in place as its
// target: ".NAME.vkt-XXXXXX" in the target's folder, created exclusively, so
// that no other program or run writes it, and removed again unless it was
// put in place. It stays open: where the system can name an open file
// (/proc/self/fd), the library is given that name, so the file it writes is
// the one made here, whatever another program that may write the folder puts
// in its name's place meanwhile (a link to another file); and it is put in
// place only while its name still is that file.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        Remove();
        if (fd_ >= 0) close(fd_);
    }

    // Creates it for `target` holding `marker` bytes, with the permissions
    // `mode` (less the umask); false with errno set.
    bool Create(const std::string& target, std::size_t marker, int mode) {
        const std::size_t slash = target.find_last_of(kSeparators);
        const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string name = ShortenedName(folder, slash == std::string::npos ? target : target.substr(slash + 1));
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string suffix;
            for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
            const std::string candidate = folder + "." + name + ".vkt-" + suffix;
            int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, mode);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return false;
            const std::string bytes(marker, 'm');
            const bool written = write(fd, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                                 static_cast<long>(bytes.size());
            const int error = errno;
            path_ = candidate;
            fd_ = fd;
#ifdef _WIN32
            // The library opens it again by name, which Windows refuses
            // while it is open here.
            close(fd_);
            fd_ = -1;
#endif
            if (!written) {
                Remove();
                errno = error;
                return false;
            }
            return true;
        }
        errno = EEXIST;
        return false;
    }
    const std::string& Path() const { return path_; }
    // The name the library is to open.
    std::string LibraryPath() const {
#ifndef _WIN32
        const std::string open = "/proc/self/fd/" + std::to_string(fd_);
        struct stat viaProc {}, here {};
        if (fd_ >= 0 && stat(open.c_str(), &viaProc) == 0 && fstat(fd_, &here) == 0 && viaProc.st_dev == here.st_dev &&
            viaProc.st_ino == here.st_ino)
            return open;
#endif
        return path_;
    }
    // Its size; -1 when it cannot be told.
    long long Size() const {
#ifndef _WIN32
        struct stat st {};
        if (fd_ >= 0) return fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
#endif
        return FileSize(path_);
    }
    // Whether its name still is the file made here.
    bool NameIsOurs() const {
#ifndef _WIN32
        if (fd_ < 0) return true;
        struct stat named {}, here {};
        return lstat(path_.c_str(), &named) == 0 && fstat(fd_, &here) == 0 && S_ISREG(named.st_mode) &&
               named.st_dev == here.st_dev && named.st_ino == here.st_ino;
#else
        return true;
#endif
    }
    // Gives it the permissions of `like` (and where the user may, its owner
    // and group), as the file it replaces had them.
    void TakeOwnershipOf(const struct stat& like) {
#ifndef _WIN32
        if (fd_ < 0) return;
        if (fchown(fd_, like.st_uid, like.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), like.st_gid) != 0) {
            // Neither owner nor group can be given: the user's own stay.
        }
        if (fchmod(fd_, like.st_mode & 07777) != 0) {
            // The permissions the part was made with (those of `like` less the umask) stay.
        }
#else
        (void)like;
#endif
    }
    // Removes it, unless its name has become another file's; false (the
    // name kept) when it could not be removed.
    bool Remove() {
        if (path_.empty()) return true;
        if (!NameIsOurs()) {
            path_.clear();
            return true;
        }
        if (unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
        path_.clear();
        return true;
    }
    // Gives up its name: it stays where it is.
    void Keep() { path_.clear(); }
    // Puts it in place as `target`, replacing a file there; false with errno
    // (EEXIST when its name has become another file's).
    bool PutInPlace(const std::string& target) {
#ifdef _WIN32
        // The worker may still hold it open for a moment after its last byte.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (MoveFileExA(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                path_.clear();
                return true;
            }
            Pause(std::chrono::milliseconds(100));
        }
        errno = EACCES;
        return false;
#else
        if (!NameIsOurs()) {
            errno = EEXIST;
            return false;
        }
        if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
#endif
    }

private:
#ifdef _WIN32
    static constexpr const char* kSeparators = "\\/";
    static constexpr int kOpenFlags = O_BINARY;
#else
    static constexpr const char* kSeparators = "/";
    static constexpr int kOpenFlags = O_CLOEXEC;
#endif
    // What the part's name holds of `name`: all of it, or where the name
    // would make the part's name longer than the folder allows, its first
    // bytes (whole UTF-8 characters).
    static std::string ShortenedName(const std::string& folder, const std::string& name) {
        constexpr std::size_t kAdded = 1 + 5 + 6;  // ".", ".vkt-", the suffix
        std::size_t limit = 255;
#ifndef _WIN32
        const long most = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
        if (most > 0) limit = static_cast<std::size_t>(most);
#else
        (void)folder;
#endif
        if (name.size() + kAdded <= limit) return name;
        std::size_t keep = limit > kAdded ? limit - kAdded : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        return name.substr(0, keep);
    }
    std::string path_;
    int fd_ = -1;
};

// The folder part of `path` ("." for a bare name).
std::string FolderOf(const std::string& path) {
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("\\/");
#else
    const std::size_t slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Where `path` leads: itself, or the file at the end of its symbolic links
// (also one that does not exist yet).
std::string LinkTarget(const std::string& path) {
#ifndef _WIN32
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(at.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return at;
        const std::string to(text.data(), static_cast<std::size_t>(n));
        at = to.front() == '/' || at.find('/') == std::string::npos ? to : FolderOf(at) + "/" + to;
    }
    return at;
#else
    return path;
#endif
}

// Says where the part of an unfinished download went: removed, or, when it
// cannot be removed, kept under its own name. `untouched` says what was left
// as it was ("one.bin is left as it was").
std::string WherePartWent(PartFile& part, const std::string& untouched) {
    if (part.Remove()) return untouched + "; the part copied was discarded";
    return untouched + "; the part copied is in " + part.Path();
}

// The folder for temporary files: $TMPDIR (on Windows %TEMP%, %TMP%), else /tmp.
std::string TemporaryFolder() {
#ifdef _WIN32
    const char* const kNames[] = {"TMPDIR", "TEMP", "TMP"};
    const char* const kDefault = ".";
#else
    const char* const kNames[] = {"TMPDIR"};
    const char* const kDefault = "/tmp";
#endif
    for (const char* name : kNames) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return kDefault;
}

#ifdef _WIN32
constexpr int kReadFlags = O_BINARY;
#else
constexpr int kReadFlags = O_CLOEXEC;
#endif

// Writes the file `path` to standard output; false with the cause on stderr.
// A signal stops it (`interrupted` then set).
bool CopyToOutput(const std::string& path, std::uint64_t expected, bool& interrupted) {
    interrupted = false;
    const int in = open(path.c_str(), O_RDONLY | kReadFlags);
    if (in < 0) {
        std::fprintf(stderr, "vkt: cannot read the download's own file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
#ifdef _WIN32
    _setmode(STDOUT_FILENO, _O_BINARY);  // the recording's bytes as they are, no CR added
#endif
    std::fflush(stdout);
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    bool ok = true;
    while (ok) {
        const auto got = read(in, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0 && errno == EINTR && !SignalCame()) continue;
        if (SignalCame()) {
            interrupted = true;
            ok = false;
            break;
        }
        if (got < 0) {
            std::fprintf(stderr, "vkt: cannot read the download's own file %s: %s\n", path.c_str(),
                         std::strerror(errno));
            ok = false;
            break;
        }
        if (got == 0) break;
        for (long done = 0; done < static_cast<long>(got);) {
            const auto put = write(STDOUT_FILENO, buffer.data() + done, static_cast<unsigned>(got - done));
            if (put < 0 && errno == EINTR && !SignalCame()) continue;
            if (SignalCame()) {
                interrupted = true;
                ok = false;
                break;
            }
            if (put <= 0) {
                std::fprintf(stderr, "vkt: cannot write the output: %s\n", std::strerror(put < 0 ? errno : EIO));
                ok = false;
                break;
            }
            done += static_cast<long>(put);
        }
        copied += static_cast<std::uint64_t>(got);
    }
    close(in);
    if (ok && copied != expected) {
        std::fprintf(stderr, "vkt: the download's own file %s holds %llu bytes, not %llu\n", path.c_str(),
                     static_cast<unsigned long long>(copied), static_cast<unsigned long long>(expected));
        ok = false;
    }
    return ok;
}

// One line of the progress bar, at most `width` characters: the percentage,
// a bar of at least 10 places filling what the texts leave, and as many of
// the texts as fit (bytes copied and total, rate, time left; narrower forms
// first drop the rate, then the bytes).
std::string ProgressLine(int width, int percent, std::uint64_t copied, std::uint64_t total, double rate,
                         const std::string& left) {
    char head[16];
    std::snprintf(head, sizeof head, "%3d%% ", percent);
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "  %.1f MB/s", rate / 1e6);
    char shortBytes[64];
    std::snprintf(shortBytes, sizeof shortBytes, " %.1f/%.1f MB", static_cast<double>(copied) / 1e6,
                  static_cast<double>(total) / 1e6);
    const std::string bytes = " " + Megabytes(copied) + " of " + Megabytes(total);
    const std::string leftText = "  " + left + " left";
    const std::string tails[] = {bytes + rateText + leftText, shortBytes + std::string(rateText) + leftText,
                                 shortBytes + leftText, " " + left + " left", ""};
    constexpr int kMinBar = 10;
    for (const std::string& tail : tails) {
        const int places = width - static_cast<int>(std::strlen(head) + 2 + tail.size());
        if (places < kMinBar) continue;
        const int filled = std::clamp(percent, 0, 100) * places / 100;
        return head + ("[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(places - filled), '-') + "]") + tail;
    }
    std::string line = head;  // narrower than any bar: the percentage alone
    line.pop_back();
    return line.substr(0, static_cast<std::size_t>(std::max(width, 0)));
}

// Shows how far the download is, on stderr: a bar redrawn in place on a
// terminal, fitted to its width at every redraw; a line per new percentage
// elsewhere; nothing with --quiet.
class ProgressView {
public:
    ProgressView(std::uint64_t total, bool quiet)
        : total_(total), quiet_(quiet), terminal_(IsTerminal(STDERR_FILENO)), started_(Clock::now()) {}

    void Update(int percent, std::uint64_t copied) {
        if (quiet_) return;
        if (!terminal_) {
            if (percent < 0 || percent == shown_) return;
            shown_ = percent;
            std::fprintf(stderr, "%3d %%  %llu of %llu bytes\n", percent, static_cast<unsigned long long>(copied),
                         static_cast<unsigned long long>(total_));
            return;
        }
        if (percent < 0) percent = 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const double rate = seconds > 0 ? static_cast<double>(copied) / seconds : 0;
        char left[32] = "--:--";
        if (rate > 0 && copied < total_) {
            const long long s = static_cast<long long>(static_cast<double>(total_ - copied) / rate);
            std::snprintf(left, sizeof left, "%lld:%02lld", s / 60, s % 60);
        } else if (copied >= total_) {
            std::snprintf(left, sizeof left, "0:00");
        }
        // One column stays free: a line that fills the last one makes some
        // terminals wrap at once, and the next redraw would start a line lower.
        const std::string line =
            "\r" + ProgressLine(TerminalColumns(STDERR_FILENO) - 1, percent, copied, total_, rate, left) + "\x1b[K";
        std::fputs(line.c_str(), stderr);  // one write: stderr is unbuffered
        drawn_ = true;
    }

    // Ends the bar's line, so that what follows starts on a line of its own.
    void Finish() {
        if (terminal_ && drawn_) std::fputs("\n", stderr);
        drawn_ = false;
    }

private:
    std::uint64_t total_;
    bool quiet_;
    bool terminal_;
    Clock::time_point started_;
    int shown_ = -1;
    bool drawn_ = false;
};

// After a cancel: the worker copies the chunk in hand, closes the file and
// pauses a second before it ends. A worker not gone after this long waits for
// a logger that stopped answering (the library has no time-out on a
// transfer), and vkt ends without it.
constexpr auto kWorkerEndWait = std::chrono::seconds(5);
// Without /proc the worker's end cannot be seen; a file that has not grown
// for this long with the progress at -1 counts as a download that ended
// (after a cancel, kCancelQuiet).
constexpr auto kStalled = std::chrono::seconds(10);
constexpr auto kCancelQuiet = std::chrono::seconds(2);

// Downloads follow the completion rule of VKT_API.h: into a new file of
// vkt's own (PartFile) holding a marker, judged on that file alone, and put
// in place as FILE only when it holds the recording's bytes exactly. FILE
// stays as it was on every other end.
// FILE "-" is standard output: the part goes into the temporary folder
// (readable by the user alone) and is copied out only once it holds the whole
// recording, so a reader gets the recording or nothing, never a piece that
// looks whole; the part is removed on every end.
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
    if (!fixedTarget && args.words[1].empty()) {
        std::fprintf(stderr, "vkt download: the empty path is no FILE name\n");
        return kBadUsage;
    }
    std::string folder;
    const std::string path = fixedTarget ? FixedTarget(folder) : args.words[1];
    if (path.empty()) {
        std::fprintf(stderr, "vkt: no home directory ($HOME) for the fixed download target; give a FILE\n");
        return kFailed;
    }
    const bool toOutput = !fixedTarget && path == "-";
    // Where the part goes and what the messages name: FILE, or the
    // temporary folder for standard output.
    const std::string where = toOutput ? TemporaryFolder() : path;
    // Where the download is put in place: FILE, or where FILE links to (it is
    // written through a link, as cp writes).
    const std::string destination = toOutput ? "" : LinkTarget(path);
    const std::string partFor = toOutput ? where + "/vkt-recording-" + std::to_string(number) : destination;
    const std::string untouched = toOutput ? "nothing was written to the output" : path + " is left as it was";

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

    // A device or folder at the target is never replaced. An existing file
    // is replaced by one with its permissions (and where the user may, its
    // owner and group).
    struct stat existing {};
    const bool exists = !toOutput && stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        std::fprintf(stderr, "vkt: %s is no regular file; downloads go into regular files only\n", path.c_str());
        return kFailed;
    }
    if (fixedTarget && !MakeFolder(folder)) {
        std::fprintf(stderr, "vkt: cannot make the folder %s: %s\n", folder.c_str(), std::strerror(errno));
        return kFailed;
    }
    // The marker tells a start that started nothing: a started worker has
    // emptied the file, and no download makes it longer than the recording.
    const std::size_t marker = expected == 1 ? 2 : 1;
    PartFile part;
    const int mode = toOutput ? 0600 : exists ? static_cast<int>(existing.st_mode & 0777) : 0666;
    if (!part.Create(partFor, marker, mode)) {
        const int error = errno;
        if (!toOutput && (error == EACCES || error == EPERM || error == EROFS)) {
            // The download is made beside FILE before it replaces it: it is
            // the folder that refuses, whatever FILE itself allows.
            std::fprintf(stderr, "vkt: cannot write %s: no file can be made in its folder %s (%s)\n", path.c_str(),
                         FolderOf(partFor).c_str(), std::strerror(error));
        } else {
            std::fprintf(stderr, "vkt: cannot write %s: %s\n", toOutput ? (where + "/").c_str() : path.c_str(),
                         std::strerror(error));
        }
        return kFailed;
    }
    if (part.Path().size() > 259) {
        std::fprintf(stderr, "vkt: the download's own file %s is longer than 259 characters; give a shorter FILE\n",
                     part.Path().c_str());
        return kFailed;
    }
    CatchInterrupts();
    WorkerWatch worker;
    worker.Before();
    const int started = VKT_DownloadStart(static_cast<int>(number), part.LibraryPath().c_str());
    worker.After();
    if (started == VKT_DOWNLOAD_NO_ROOM) {
        std::fprintf(stderr, "vkt: too little free space for %llu bytes where %s lies\n",
                     static_cast<unsigned long long>(expected), where.c_str());
        return kNoRoom;
    }
    if (started != 0) {
        std::fprintf(stderr, "vkt: the download did not start: the logger's directory cannot be read\n");
        return kFailed;
    }
    if (part.Size() == static_cast<long long>(marker)) {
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

    ProgressView view(expected, args.quiet);
    constexpr auto kPoll = std::chrono::milliseconds(100);
    bool cancelled = false;
    auto cancelTime = Clock::now();
    bool seenPercent = false;
    long long lastSize = 0;
    auto lastGrowth = Clock::now();
    auto workerEnded = [&](std::chrono::seconds still) {
        return worker.Known() ? worker.Ended()
                              : VKT_DownloadGetProgress() == VKT_PROGRESS_IDLE && Clock::now() - lastGrowth > still;
    };
    for (;;) {
        const int progress = VKT_DownloadGetProgress();
        const long long size = part.Size();
        if (size != lastSize) {
            lastSize = size;
            lastGrowth = Clock::now();
        }
        if (SignalCame() && !cancelled) {
            VKT_DownloadCancel();
            cancelled = true;
            cancelTime = Clock::now();
            view.Finish();
            if (!args.quiet) std::fprintf(stderr, "vkt: cancelling the download...\n");
        }
        if (cancelled) {
            if (workerEnded(kCancelQuiet)) break;
            if (Clock::now() - cancelTime > kWorkerEndWait) {
                // The worker waits for the logger inside a transfer, which
                // the library never gives up: end without it.
                std::fprintf(stderr,
                             "vkt: the logger stopped answering; the download was abandoned after %lld of %llu "
                             "bytes; %s\n",
                             size < 0 ? 0 : size, static_cast<unsigned long long>(expected),
                             WherePartWent(part, untouched).c_str());
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(Interrupted());
            }
            Pause(kPoll);
            continue;
        }
        if (progress == VKT_PROGRESS_OUT_OF_SPACE) {
            view.Finish();
            std::fprintf(stderr, "vkt: the file system of %s ran out of space after %lld of %llu bytes; %s\n",
                         where.c_str(), size, static_cast<unsigned long long>(expected),
                         WherePartWent(part, untouched).c_str());
            return kOutOfSpace;
        }
        if (progress >= 0) seenPercent = true;
        view.Update(progress, size < 0 ? 0 : static_cast<std::uint64_t>(size));
        if (progress == VKT_PROGRESS_IDLE) {
            if (size >= 0 && static_cast<std::uint64_t>(size) == expected) break;
            if (seenPercent || workerEnded(std::chrono::duration_cast<std::chrono::seconds>(kStalled))) {
                view.Finish();
                if (size < 0) {
                    std::fprintf(stderr, "vkt: the download stopped: its own file %s is gone; %s\n",
                                 part.Path().c_str(), untouched.c_str());
                } else {
                    std::fprintf(stderr,
                                 "vkt: the download stopped after %lld of %llu bytes (a read from the logger "
                                 "failed; 'vkt --log' writes why into VKT_API.log); %s\n",
                                 size, static_cast<unsigned long long>(expected),
                                 WherePartWent(part, untouched).c_str());
                }
                return kFailed;
            }
        }
        Pause(kPoll);
    }
    if (cancelled) {
        const long long size = part.Size();
        std::fprintf(stderr, "vkt: download cancelled after %lld of %llu bytes; %s\n", size < 0 ? 0 : size,
                     static_cast<unsigned long long>(expected), WherePartWent(part, untouched).c_str());
        return Interrupted();
    }
    // The bytes are the recording's only if the logger still lists it as it
    // did at the start: another program may have erased the logger (or put
    // other recordings in place) meanwhile.
    switch (StillListed(listing, number)) {
        case Listed::kSame:
            break;
        case Listed::kChanged:
            view.Finish();
            std::fprintf(stderr,
                         "vkt: recording %ld changed on the logger during the download (erased by another "
                         "program?): the bytes copied are not the recording listed at the start; %s\n",
                         number, WherePartWent(part, untouched).c_str());
            return kFailed;
        case Listed::kUnknown: {
            view.Finish();
            const std::string kept = part.Path();
            part.Keep();
            std::fprintf(stderr,
                         "vkt: the logger cannot be asked again whether recording %ld is still the one it "
                         "listed; %s; the copy is kept in %s\n",
                         number, untouched.c_str(), toOutput ? "nothing (the output)" : kept.c_str());
            return kFailed;
        }
    }
    if (toOutput) {
        view.Update(100, expected);
        view.Finish();
        bool interrupted = false;
        if (!CopyToOutput(part.Path(), expected, interrupted)) {
            if (interrupted) {
                std::fprintf(stderr, "vkt: interrupted while writing recording %ld to the output\n", number);
                return Interrupted();
            }
            return kFailed;
        }
        if (!args.quiet) {
            std::fprintf(stderr, "vkt: downloaded recording %ld, %llu bytes, to the output\n", number,
                         static_cast<unsigned long long>(expected));
        }
        return kOk;  // the part is removed as it goes out of scope
    }
    if (exists) part.TakeOwnershipOf(existing);
    if (!part.PutInPlace(destination)) {
        if (errno == EEXIST) {
            const std::string name = part.Path();
            part.Keep();
            std::fprintf(stderr,
                         "vkt: the download's own file %s was replaced by another file during the download; %s\n",
                         name.c_str(), untouched.c_str());
            return kFailed;
        }
        std::fprintf(stderr, "vkt: cannot put the download in place as %s: %s; it is in %s\n", path.c_str(),
                     std::strerror(errno), part.Path().c_str());
        return kFailed;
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
