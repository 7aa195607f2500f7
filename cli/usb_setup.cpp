// vkt usb-setup: the system's list of USB loggers (the file the library
// reads, VKT_USB_DEVICES_FILE) and the udev rule made from it, which lets the
// user at the seat (uaccess) and the members of plugdev open them.
//
// The library reads that file itself; vkt sees the library through its
// public header only, so the few lines that read a pair are here too, for
// the same forms the library takes (one pair a line, "#" starts a comment,
// four hexadecimal digits at most each side, with or without "0x"). A pair
// given on the command line must be written out: four digits, a colon, four
// digits.
//
// Both files are replaced whole: the new text goes into a file beside the
// old one, is synced and renamed over it, so that a reader (udev, the
// library, dpkg) sees the old file or the new one. The rename replaces a
// symbolic link in the target's place rather than writing where it points;
// such a target is refused before, with a word on what to do. A change
// (add, remove) holds a lock beside the pairs file from reading it to the
// rename of the rule, so that changes at the same time take turns.
#include "usb_setup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vkt {
namespace {

#ifndef VKT_USB_DEVICES_FILE
#define VKT_USB_DEVICES_FILE "/etc/vkt-api/usb-devices"
#endif
constexpr char kPairsFile[] = VKT_USB_DEVICES_FILE;
constexpr char kRuleName[] = "70-vkt-logger.rules";
constexpr char kRulesFolder[] = "/etc/udev/rules.d";
// Where udev looks for a rules file of that name, the first found winning.
const char* const kRulesFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                     "/lib/udev/rules.d"};
// As the library: a pairs file holds a few lines.
constexpr std::size_t kFileLimit = 64 * 1024;

struct Pair {
    unsigned vendor = 0;
    unsigned product = 0;
    bool operator==(const Pair&) const = default;
};

std::string PairText(const Pair& pair) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", pair.vendor, pair.product);
    return text;
}

std::string Trim(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

bool ParseHex16(std::string text, bool strict, unsigned* value) {
    if (!strict && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    if (text.empty() || text.size() > 4 || (strict && text.size() != 4)) return false;
    unsigned v = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        v = v * 16 + static_cast<unsigned>(digit);
    }
    *value = v;
    return true;
}

// "vvvv:pppp": strict, as given on the command line; otherwise as the
// library reads the file (spaces around each side, "0x", fewer digits).
std::optional<Pair> ParsePair(const std::string& text, bool strict) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string vendor = text.substr(0, colon), product = text.substr(colon + 1);
    if (!strict) vendor = Trim(vendor), product = Trim(product);
    Pair pair;
    if (!ParseHex16(vendor, strict, &pair.vendor) || !ParseHex16(product, strict, &pair.product)) return std::nullopt;
    return pair;
}

// One line of the pairs file and the pair it holds, if any.
struct Line {
    std::string text;
    std::optional<Pair> pair;
    bool unreadable = false;  // neither empty, a comment nor a pair
};

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        Line line{text.substr(start, end - start), std::nullopt, false};
        const std::string item = Trim(line.text.substr(0, line.text.find('#')));
        if (!item.empty()) {
            line.pair = ParsePair(item, false);
            line.unreadable = !line.pair;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) text += line.text + "\n";
    return text;
}

// The pairs of `lines` in their order, each once.
std::vector<Pair> PairsOf(const std::vector<Line>& lines) {
    std::vector<Pair> pairs;
    for (const Line& line : lines)
        if (line.pair && std::find(pairs.begin(), pairs.end(), *line.pair) == pairs.end()) pairs.push_back(*line.pair);
    return pairs;
}

std::string RuleLine(const Pair& pair) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                  "ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"",
                  pair.vendor, pair.product);
    return line;
}

std::string RulesText(const std::vector<Pair>& pairs) {
    std::string text = std::string("# Generated by vkt usb-setup from ") + kPairsFile +
                       ".\n"
                       "# Do not edit: run \"sudo vkt usb-setup add VVVV:PPPP\" (or remove) instead.\n"
                       "# The USB data loggers listed there may be opened by the user at the seat\n"
                       "# (uaccess) and by the members of the group plugdev, as in an SSH session\n"
                       "# (sudo adduser USER plugdev, then log in again). This file takes the place\n"
                       "# of /usr/lib/udev/rules.d/" +
                       kRuleName + ", as udev reads a name in /etc first.\n";
    if (pairs.empty()) text += "# (no logger listed)\n";
    for (const Pair& pair : pairs) text += RuleLine(pair) + "\n";
    return text;
}

// ---- Files below the root ----------------------------------------------------
//
// Every file is reached from an open folder, never by a path name once the
// folder is open: the folders are opened one by one from the root, each in
// the one before (made there when missing, 0755 on the opened folder itself),
// and the files are read, made and renamed in their folder. Below --root DIR
// a symbolic link in a folder's place is refused: an absolute link would lead
// out of DIR, and whoever may write in the tree could plant one. Without
// --root the system's own links (as /etc/udev on some systems) are followed,
// as every program there follows them.

struct Failure {
    std::string file;
    int error = 0;
    std::string what;  // instead of strerror(error) when set
};

struct Setup {
    std::string root;     // "" for /
    std::string command;  // as the user would run it again, for the hints
    std::string rootOption;  // "--root DIR " or ""
    std::string At(const std::string& path) const { return root + path; }
};

// A file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// An open folder below the root (none when it is missing and was not to be
// made), and its name as messages show it.
struct Folder {
    Fd fd;
    std::string shown;
    bool There() const { return fd.Get() >= 0; }
    std::string Shown(const std::string& name) const { return shown + "/" + name; }
};

// The folder part and the name of an absolute path ("/etc/x/f": "/etc/x", "f").
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the folder `path` (absolute) below the root, making the folders that
// are missing when `make`: true with *folder (not There() when it is missing
// and not to be made), false with *failure.
bool OpenFolder(const Setup& setup, const std::string& path, bool make, Folder* folder, Failure* failure) {
    const bool beneath = !setup.root.empty();
    std::string shown = setup.root;
    Fd current(open(beneath ? setup.root.c_str() : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) {
        *failure = Failure{beneath ? setup.root : "/", errno, ""};
        return false;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (beneath ? O_NOFOLLOW : 0);
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        shown += "/" + name;
        if (name == "..") {
            *failure = Failure{shown, 0, "names a folder above: not followed"};
            return false;
        }
        int fd = openat(current.Get(), name.c_str(), flags);
        bool made = false;
        if (fd < 0 && errno == ENOENT && make) {
            if (mkdirat(current.Get(), name.c_str(), 0755) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                *failure = Failure{shown, errno, ""};
                return false;
            }
            fd = openat(current.Get(), name.c_str(), flags);
        }
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT && !make) {
                folder->fd.Reset();
                folder->shown = setup.At(path);
                return true;
            }
            struct stat st {};
            if (beneath && (error == ELOOP || error == ENOTDIR) &&
                fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                *failure = Failure{shown, 0, "is a symbolic link: not followed below --root (it may lead out of " +
                                                 setup.root + "; put the folder itself there)"};
            else
                *failure = Failure{shown, error, ""};
            return false;
        }
        Fd next(fd);
        // The folder made here gets its mode on the folder opened, whatever
        // the umask (the library of every user reads below it); one that
        // someone else put in its place meanwhile is left as it is.
        struct stat st {};
        if (made && fstat(next.Get(), &st) == 0 && st.st_uid == geteuid()) fchmod(next.Get(), 0755);
        current = std::move(next);
    }
    folder->fd = std::move(current);
    folder->shown = shown;
    return true;
}

// Reads `name` in `folder` (at most kFileLimit, a regular file, no symbolic
// link): false with *failure, true with *text ("" and *exists false when
// there is none).
bool ReadFile(const Folder& folder, const std::string& name, std::string* text, bool* exists, Failure* failure) {
    *exists = false;
    text->clear();
    if (!folder.There()) return true;
    const std::string file = folder.Shown(name);
    const int fd = openat(folder.fd.Get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *failure = Failure{file, errno, errno == ELOOP ? "is a symbolic link: not read (remove it, or put the file "
                                                         "itself there)"
                                                       : ""};
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kFileLimit;
    if (!ok) *failure = Failure{file, 0, "is not a regular file of at most 64 KiB: not read"};
    char buffer[4096];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = Failure{file, errno, ""};
            ok = false;
        }
        if (n <= 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
    *exists = ok;
    return ok;
}

// Reads the file `path` (absolute) below the root, as ReadFile does.
bool ReadFileAt(const Setup& setup, const std::string& path, std::string* text, bool* exists, Failure* failure) {
    const auto [folderPath, name] = SplitPath(path);
    Folder folder;
    if (!OpenFolder(setup, folderPath, false, &folder, failure)) {
        *exists = false;
        text->clear();
        return false;
    }
    return ReadFile(folder, name, text, exists, failure);
}

bool WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether `name` in `folder` may be replaced: no symbolic link or other kind
// of file in its place (a rename would replace the link, not write where it
// points, but the user meant something by it).
bool Replaceable(const Folder& folder, const std::string& name, Failure* failure) {
    struct stat st {};
    if (!folder.There() || fstatat(folder.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISLNK(st.st_mode))
        *failure = Failure{folder.Shown(name), 0,
                           "is a symbolic link: not replaced (remove it, or put the file itself there)"};
    else if (!S_ISREG(st.st_mode))
        *failure = Failure{folder.Shown(name), 0, "is not a regular file: not replaced"};
    return S_ISREG(st.st_mode);
}

// Makes a new file ".NAME.vkt-XXXXXX" in `folder`, never opening one that
// is there: its descriptor and *temporary, or -1 with errno set.
int MakeTemporary(const Folder& folder, const std::string& name, std::string* temporary) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getentropy(random, sizeof random) != 0) return -1;
        *temporary = "." + name + ".vkt-";
        for (unsigned char byte : random) *temporary += kLetters[byte % (sizeof kLetters - 1)];
        const int fd = openat(folder.fd.Get(), temporary->c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Puts `text` in place as `name` in `folder`, mode 0644: a new file beside
// it, synced, renamed over it, and the folder synced.
bool WriteAtomically(const Folder& folder, const std::string& name, const std::string& text, Failure* failure) {
    const std::string file = folder.Shown(name);
    if (!Replaceable(folder, name, failure)) return false;
    std::string temporary;
    const int fd = MakeTemporary(folder, name, &temporary);
    if (fd < 0) {
        *failure = Failure{file, errno, ""};
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && renameat(folder.fd.Get(), temporary.c_str(), folder.fd.Get(), name.c_str()) != 0)
        ok = false, error = errno;
    if (!ok) {
        unlinkat(folder.fd.Get(), temporary.c_str(), 0);
        *failure = Failure{file, error, ""};
        return false;
    }
    fsync(folder.fd.Get());
    return true;
}

// Takes the lock `name` in `folder` (made when missing, 0600: no other user
// can hold it) that every change holds from reading the pairs file to the
// rename of the rule, waiting for another change kLockWaitSeconds at most:
// true with *lock, false with *failure.
constexpr int kLockWaitSeconds = 5;

bool TakeLock(const Folder& folder, const std::string& name, Fd* lock, Failure* failure) {
    const std::string file = folder.Shown(name);
    lock->Reset();
    Fd fd(openat(folder.fd.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        *failure = Failure{file, errno, errno == ELOOP ? "is a symbolic link: not taken as the lock (remove it)" : ""};
        return false;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *failure = Failure{file, 0, "is not a regular file: not taken as the lock (remove it)"};
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *failure = Failure{file, errno, ""};
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *failure = Failure{file, 0, "stayed locked for " + std::to_string(kLockWaitSeconds) +
                                            " s by another program (another vkt usb-setup?): nothing changed; "
                                            "try again once it is done"};
            return false;
        }
        usleep(10 * 1000);
    }
    *lock = std::move(fd);
    return true;
}

int Fail(const Setup& setup, const Failure& failure) {
    std::string hint;
    if (failure.error == EACCES || failure.error == EPERM)
        hint = " (run it as root: sudo " + setup.command + ")";
    else if (failure.error == EROFS)
        hint = " (the file system is mounted read-only)";
    else if (failure.error == ENOSPC)
        hint = " (make room on its file system)";
    if (!failure.what.empty())
        std::fprintf(stderr, "vkt usb-setup: %s %s%s\n", failure.file.c_str(), failure.what.c_str(), hint.c_str());
    else
        std::fprintf(stderr, "vkt usb-setup: %s: %s%s\n", failure.file.c_str(), std::strerror(failure.error),
                     hint.c_str());
    return kFailed;
}

// Warns of each line of the pairs file that the library passes over.
void WarnUnreadable(const std::string& file, const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].unreadable) continue;
        std::fprintf(stderr, "vkt usb-setup: warning: %s line %zu: \"%s\" is not a vendor:product pair (vvvv:pppp); "
                     "the library passes over it\n", file.c_str(), i + 1, Trim(lines[i].text).c_str());
    }
}

// ---- udev ----------------------------------------------------------------------

// Runs udevadm with `arguments`, its output on stderr: its exit code, or -1
// with *error set when it could not be started.
int RunUdevadm(const std::vector<std::string>& arguments, int* error) {
    std::vector<std::string> words{"udevadm"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    std::fflush(stdout);
    *error = posix_spawnp(&pid, "udevadm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (*error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Has udev read the rules again and apply them to the devices of `pair`
// plugged in now. Anything that fails is said, with what to do: the files
// are in place all the same.
void ReloadUdev(const Setup& setup, const Pair& pair) {
    const std::string manual = "udevadm control --reload && udevadm trigger --settle --subsystem-match=usb "
                               "--attr-match=idVendor=" +
                               PairText(pair).substr(0, 4) + " --attr-match=idProduct=" + PairText(pair).substr(5);
    if (!setup.root.empty()) {
        std::printf("udevadm not run (--root): on that system, plug the logger in again after its udev has "
                    "started\n");
        return;
    }
    int error = 0;
    int code = RunUdevadm({"control", "--reload"}, &error);
    if (code == 0)
        code = RunUdevadm({"trigger", "--settle", "--subsystem-match=usb",
                           "--attr-match=idVendor=" + PairText(pair).substr(0, 4),
                           "--attr-match=idProduct=" + PairText(pair).substr(5)},
                          &error);
    if (code == 0) {
        std::printf("udev has read the rule again and applied it to the %s devices plugged in\n",
                    PairText(pair).c_str());
    } else if (code < 0 && error == ENOENT) {
        std::fprintf(stderr, "vkt usb-setup: note: udevadm not found: udev was not told; plug the logger in again "
                     "(or run: %s)\n", manual.c_str());
    } else if (code < 0) {
        std::fprintf(stderr, "vkt usb-setup: note: udevadm cannot be started: %s; plug the logger in again (or run: "
                     "%s)\n", std::strerror(error), manual.c_str());
    } else {
        std::fprintf(stderr, "vkt usb-setup: note: udevadm failed (exit code %d; no udev running here, as in a "
                     "container?): the rule takes effect where udev runs; plug the logger in again (or run: %s)\n",
                     code, manual.c_str());
    }
}

// ---- The commands --------------------------------------------------------------

// Adds (or removes) `pair` in the pairs file, then writes the rule from the
// file. The whole change holds the lock beside the pairs file, so that two
// at once take turns and neither loses the other's pair.
int Change(const Setup& setup, const Pair& pair, bool add) {
    const auto [pairsFolderPath, pairsName] = SplitPath(kPairsFile);
    Failure failure;
    // Both folders are opened before anything is written; the rule's is made
    // when it is needed.
    Folder pairsFolder, rulesFolder;
    if (!OpenFolder(setup, pairsFolderPath, true, &pairsFolder, &failure) ||
        !OpenFolder(setup, kRulesFolder, add, &rulesFolder, &failure))
        return Fail(setup, failure);
    Fd lock;
    if (!TakeLock(pairsFolder, pairsName + ".lock", &lock, &failure)) return Fail(setup, failure);

    const std::string file = pairsFolder.Shown(pairsName);
    std::string text;
    bool exists = false;
    if (!ReadFile(pairsFolder, pairsName, &text, &exists, &failure)) return Fail(setup, failure);
    std::vector<Line> lines = SplitLines(text);
    WarnUnreadable(file, lines);
    const std::vector<Pair> before = PairsOf(lines);
    const bool listed = std::find(before.begin(), before.end(), pair) != before.end();
    const std::string shown = PairText(pair);
    const std::string rules = setup.At(std::string(kRulesFolder) + "/" + kRuleName);
    // Both targets are looked at before either is written.
    if (!Replaceable(pairsFolder, pairsName, &failure) || !Replaceable(rulesFolder, kRuleName, &failure))
        return Fail(setup, failure);
    if (add && !listed) {
        if (!exists) {
            lines = SplitLines("# USB data loggers the library may open: one vendor:product pair a line\n"
                               "# (\"vkt usb-setup --help\" tells more).\n");
        }
        lines.push_back(Line{shown, pair, false});
    } else if (!add && listed) {
        std::erase_if(lines, [&](const Line& line) { return line.pair && *line.pair == pair; });
    }
    if (add != listed) {
        if (!WriteAtomically(pairsFolder, pairsName, JoinLines(lines), &failure)) return Fail(setup, failure);
        std::printf("%s %s %s %s\n", add ? "added" : "removed", shown.c_str(), add ? "to" : "from", file.c_str());
    } else {
        std::printf("%s %s listed in %s\n", shown.c_str(), add ? "is already" : "is not", file.c_str());
    }

    // The rule follows the file, also when the file was edited by hand; a
    // rule that is not there yet is not written for an empty list (it would
    // only hide the one the package ships).
    const std::vector<Pair> pairs = PairsOf(lines);
    std::string oldRules;
    bool rulesExist = false;
    Failure ignored;
    ReadFile(rulesFolder, kRuleName, &oldRules, &rulesExist, &ignored);
    const std::string newRules = RulesText(pairs);
    if (oldRules != newRules && (rulesExist || !pairs.empty())) {
        if ((!rulesFolder.There() && !OpenFolder(setup, kRulesFolder, true, &rulesFolder, &failure)) ||
            !WriteAtomically(rulesFolder, kRuleName, newRules, &failure))
            return Fail(setup, failure);
        std::printf("wrote %s (%zu logger%s)\n", rules.c_str(), pairs.size(), pairs.size() == 1 ? "" : "s");
    } else if (rulesExist) {
        std::printf("%s is up to date\n", rules.c_str());
    }
    lock.Reset();  // udev reads the files as they are now
    ReloadUdev(setup, pair);
    if (add)
        std::printf("the user at the seat may open it; for others (SSH, services): sudo adduser USER plugdev, then "
                    "log in again\n");
    return kOk;
}

// The rules file that udev reads under our name: the first found of its
// folders; "" when there is none.
std::string RulesInEffect(const Setup& setup, std::string* text) {
    for (const char* folder : kRulesFolders) {
        const std::string file = setup.At(std::string(folder) + "/" + kRuleName);
        bool exists = false;
        Failure failure;
        if (ReadFileAt(setup, std::string(folder) + "/" + kRuleName, text, &exists, &failure) && exists) return file;
        if (!failure.file.empty()) {
            *text = "";
            return file;  // there, but not readable: it still hides the later ones
        }
    }
    return "";
}

int ListPairs(const Setup& setup) {
    const std::string file = setup.At(kPairsFile);
    std::string text;
    bool exists = false;
    Failure failure;
    if (!ReadFileAt(setup, kPairsFile, &text, &exists, &failure)) return Fail(setup, failure);
    const std::vector<Line> lines = SplitLines(text);
    WarnUnreadable(file, lines);
    const std::vector<Pair> pairs = PairsOf(lines);
    if (pairs.empty())
        std::fprintf(stderr, "vkt usb-setup: %s lists no logger (add one with: sudo vkt usb-setup add VVVV:PPPP)\n",
                     exists ? file.c_str() : ("no " + file + ":").c_str());
    std::string rules;
    const std::string rulesFile = RulesInEffect(setup, &rules);
    std::vector<std::string> ruleLines;
    for (const Line& line : SplitLines(rules)) ruleLines.push_back(Trim(line.text));
    for (const Pair& pair : pairs) {
        const bool inPlace = std::find(ruleLines.begin(), ruleLines.end(), RuleLine(pair)) != ruleLines.end();
        if (inPlace)
            std::printf("%s  udev rule in place (%s)\n", PairText(pair).c_str(), rulesFile.c_str());
        else
            std::printf("%s  no udev rule for it (write it with: sudo vkt usb-setup %sadd %s)\n",
                        PairText(pair).c_str(), setup.rootOption.c_str(), PairText(pair).c_str());
    }
    // What the library reads instead of the system's file.
    if (setup.root.empty()) {
        if (std::getenv("VKT_USB_DEVICES") != nullptr)
            std::fprintf(stderr, "vkt usb-setup: note: VKT_USB_DEVICES is set: the library takes its pairs instead\n");
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        const std::string own = config && *config ? std::string(config) + "/vkt-api/usb-devices"
                                : home && *home   ? std::string(home) + "/.config/vkt-api/usb-devices"
                                                  : "";
        struct stat st {};
        if (!own.empty() && stat(own.c_str(), &st) == 0)
            std::fprintf(stderr, "vkt usb-setup: note: %s exists: the library takes its pairs instead, for this "
                         "user\n", own.c_str());
    }
    return kOk;
}

}  // namespace

const char kUsbSetupHelp[] =
    "Keeps the system's list of USB loggers, " VKT_USB_DEVICES_FILE ",\n"
    "and the udev rule made from it, /etc/udev/rules.d/70-vkt-logger.rules, which\n"
    "lets the user at the seat (uaccess) and the members of the group plugdev\n"
    "open the loggers listed (others, as in an SSH session: sudo adduser USER\n"
    "plugdev, then log in again). The library opens only the USB devices whose\n"
    "vendor:product pair is listed; 'lsusb' shows it as ID vvvv:pppp, and\n"
    "'vkt plugged --verbose' names each mass-storage device passed over.\n"
    "\n"
    "  list               the pairs listed, each with whether the udev rule for it\n"
    "                     is in place\n"
    "  add VVVV:PPPP      lists the pair (four hexadecimal digits each), keeping\n"
    "                     the file's other lines and comments, writes the rule from\n"
    "                     the file, then has udev read it and apply it to the\n"
    "                     logger plugged in (udevadm; where that fails, as in a\n"
    "                     container, a note says so). A pair already listed is no\n"
    "                     error: the rule is written again from the file, as after\n"
    "                     an edit by hand. Needs root.\n"
    "  remove VVVV:PPPP   the reverse. Needs root.\n"
    "\n"
    "  --root DIR         work on the files below DIR instead of / (an image, a\n"
    "                     package's tree); udevadm is not run. A symbolic link\n"
    "                     in a folder's place below DIR is refused (it could\n"
    "                     lead out of DIR)\n"
    "\n"
    "The rule in /etc/udev/rules.d takes the place of the one the package ships\n"
    "in /usr/lib/udev/rules.d under the same name. Each file is replaced whole\n"
    "(a new file beside it, synced and renamed, mode 0644); a symbolic link in its\n"
    "place is refused. add and remove take turns, each holding the lock\n"
    VKT_USB_DEVICES_FILE ".lock (and waiting 5 s at most for\n"
    "another one). VKT_USB_DEVICES and ~/.config/vkt-api/usb-devices, where set,\n"
    "win over the system's list for the library ('list' says so).\n"
    "\n"
    "Exit code 0 done (also for a pair already listed, or not listed for\n"
    "remove); 1 a file could not be read or written (the cause on stderr);\n"
    "2 bad arguments.\n";

int UsbSetup(const Arguments& args) {
    Setup setup;
    setup.root = args.root;
    while (setup.root.size() > 1 && setup.root.back() == '/') setup.root.pop_back();
    if (setup.root == "/") setup.root.clear();
    const std::string& action = args.words[0];
    const bool change = action == "add" || action == "remove";
    if (action != "list" && !change) {
        std::fprintf(stderr, "vkt usb-setup: unknown action '%s': list, add VVVV:PPPP or remove VVVV:PPPP (try 'vkt "
                     "usb-setup --help')\n", action.c_str());
        return kBadUsage;
    }
    if (change != (args.words.size() == 2)) {
        std::fprintf(stderr, "vkt usb-setup: %s\n",
                     change ? ("'" + action + "' needs a vendor:product pair, as: sudo vkt usb-setup " + action +
                               " 1d6b:0104 (lsusb shows it as ID vvvv:pppp)").c_str()
                            : ("unexpected argument '" + args.words[1] + "' (try 'vkt usb-setup --help')").c_str());
        return kBadUsage;
    }
    if (!setup.root.empty()) {
        struct stat st {};
        const char* problem = stat(setup.root.c_str(), &st) != 0 ? std::strerror(errno)
                              : !S_ISDIR(st.st_mode)             ? "not a folder"
                                                                 : nullptr;
        if (problem != nullptr) {
            std::fprintf(stderr, "vkt usb-setup: --root %s: %s (give an existing folder)\n", setup.root.c_str(),
                         problem);
            return kFailed;
        }
    }
    setup.rootOption = setup.root.empty() ? "" : "--root " + setup.root + " ";
    setup.command = "vkt usb-setup " + setup.rootOption + action;
    if (!change) return ListPairs(setup);
    const std::optional<Pair> pair = ParsePair(args.words[1], true);
    if (!pair) {
        std::fprintf(stderr, "vkt usb-setup: '%s' is not a vendor:product pair: give four hexadecimal digits each, "
                     "as 1d6b:0104 (lsusb shows it as ID vvvv:pppp)\n", args.words[1].c_str());
        return kBadUsage;
    }
    setup.command += " " + PairText(*pair);
    return Change(setup, *pair, action == "add");
}

}  // namespace vkt
