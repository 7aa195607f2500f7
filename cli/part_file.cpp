#include "part_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <sys/utime.h>
#else
#include <sys/file.h>
#endif
#include <unistd.h>

#include "signals.h"

namespace vkt {
namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
constexpr int kOpenFlags = O_BINARY;
#else
constexpr const char* kSeparators = "/";
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;
#endif

// What the part's name holds of `name`: all of it, or where the name would
// make the part's name longer than the folder allows, its first bytes (whole
// UTF-8 characters).
std::string ShortenedName(const std::string& folder, const std::string& name, std::size_t added) {
    std::size_t limit = 255;
#ifndef _WIN32
    const long most = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (most > 0) limit = static_cast<std::size_t>(most);
#else
    (void)folder;
#endif
    if (name.size() + added <= limit) return name;
    std::size_t keep = limit > added ? limit - added : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep);
}

// Writes `size` bytes at `data` to standard output; false with the cause on
// stderr and in errno, or at a signal (`interrupted` then set).
bool WriteOut(const char* data, long size, bool& interrupted) {
    for (long done = 0; done < size;) {
        const auto put = write(STDOUT_FILENO, data + done, static_cast<unsigned>(size - done));
        if (put < 0 && errno == EINTR && !SignalCame()) continue;
        if (SignalCame()) {
            interrupted = true;
            return false;
        }
        if (put <= 0) {
            const int error = put < 0 ? errno : EIO;
            std::fprintf(stderr, "vkt: cannot write the output: %s\n", std::strerror(error));
            errno = error;
            return false;
        }
        done += static_cast<long>(put);
    }
    return true;
}

// A name of six random letters and digits.
std::string RandomSuffix(std::random_device& random) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
    return suffix;
}

long long SeekTo(int fd, long long offset, int whence) {
#ifdef _WIN32
    return _lseeki64(fd, offset, whence);
#else
    return lseek(fd, static_cast<off_t>(offset), whence);
#endif
}

// Takes the part `fd` open at `path` after OpenKept's checks; "" when it may
// be written, else why not.
std::string KeptPartRefused(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "cannot be checked: " + std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return path + " is no regular file";
#ifndef _WIN32
    if (st.st_uid != geteuid()) return path + " belongs to another user";
    if (st.st_nlink != 1) return path + " has other names (hard links)";
    // Another run with --resume writes it: the two would take turns in it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? "another vkt is downloading into " + path
                                    : "cannot lock " + path + ": " + std::strerror(errno);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return "cannot use " + path;
#else
    (void)path;
#endif
    return "";
}

}  // namespace

std::string PartName(const std::string& target, const std::string& suffix) {
    const std::size_t slash = target.find_last_of(kSeparators);
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + "." + ShortenedName(folder, name, 1 + 5 + suffix.size()) + ".vkt-" + suffix;
}

PartFile::~PartFile() {
    Remove();
    Close();
}

void PartFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool PartFile::Create(const std::string& target, int mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = PartName(target, RandomSuffix(random));
        const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return false;
        path_ = candidate;
        fd_ = fd;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool PartFile::OpenKept(const std::string& target, const std::string& identity, int mode, std::string& why) {
    const std::string path = PartName(target, "partial-" + identity);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, mode);
#ifndef _WIN32
    // One that is there: opened without waiting, should it be a FIFO.
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), O_RDWR | O_NONBLOCK | kOpenFlags);
#else
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), O_RDWR | kOpenFlags);
#endif
    if (fd < 0) {
        const int error = errno;
        why = error == ELOOP ? path + " is a symbolic link, which is not followed"
                             : "cannot write " + path + ": " + std::strerror(error);
        errno = error;
        return false;
    }
    why = KeptPartRefused(fd, path);
    if (!why.empty()) {
        close(fd);
        return false;
    }
    path_ = path;
    fd_ = fd;
    if (SeekTo(fd_, 0, SEEK_END) < 0) {
        why = "cannot use " + path + ": " + std::strerror(errno);
        Keep();
        Close();
        return false;
    }
    return true;
}

std::intptr_t PartFile::Descriptor() const {
#ifdef _WIN32
    return static_cast<std::intptr_t>(_get_osfhandle(fd_));
#else
    return fd_;
#endif
}

long long PartFile::Size() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

bool PartFile::CutTo(std::uint64_t length) {
#ifdef _WIN32
    if (_chsize_s(fd_, static_cast<__int64>(length)) != 0) return false;
#else
    int result;
    do {
        result = ftruncate(fd_, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
#endif
    return SeekTo(fd_, static_cast<long long>(length), SEEK_SET) == static_cast<long long>(length);
}

bool PartFile::NameIsOurs() const {
#ifndef _WIN32
    if (fd_ < 0) return true;
    struct stat named {}, here {};
    return lstat(path_.c_str(), &named) == 0 && fstat(fd_, &here) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == here.st_dev && named.st_ino == here.st_ino;
#else
    return true;
#endif
}

void PartFile::TakeOwnershipOf(const struct stat& like) {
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

void PartFile::SetModified(const std::time_t* moment) {
    if (fd_ < 0) return;
#ifdef _WIN32
    __utimbuf64 times {};
    if (moment != nullptr) times.actime = times.modtime = *moment;
    if (_futime64(fd_, moment != nullptr ? &times : nullptr) != 0) {
        // The time of the last write stays.
    }
#else
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (moment != nullptr) times[1] = {*moment, 0};
    if (futimens(fd_, times) != 0) {
        // The time of the last write stays.
    }
#endif
}

bool PartFile::Remove() {
    if (path_.empty()) return true;
    if (!NameIsOurs()) {
        path_.clear();
        return true;
    }
#ifdef _WIN32
    Close();  // Windows removes no open file
#endif
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
    path_.clear();
    return true;
}

bool PartFile::PutInPlace(const std::string& target, bool replace) {
#ifdef _WIN32
    Close();  // Windows moves no open file
    const DWORD flags = (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (MoveFileExA(path_.c_str(), target.c_str(), flags)) {
            path_.clear();
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            errno = EEXIST;
            return false;
        }
        // A scanner of the system may hold it open for a moment.
        Pause(std::chrono::milliseconds(100));
    }
    errno = EACCES;
    return false;
#else
    if (!NameIsOurs()) {
        errno = EEXIST;
        return false;
    }
    if (replace) {
        if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    } else if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without the flag: a second name, then the first one let go.
        if (link(path_.c_str(), target.c_str()) != 0) return false;
        unlink(path_.c_str());
    }
    path_.clear();
    return true;
#endif
}

bool PartFile::CopyToOutput(std::uint64_t expected, bool& interrupted) const {
    interrupted = false;
    if (SeekTo(fd_, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "vkt: cannot read the download's own file %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
#ifdef _WIN32
    _setmode(STDOUT_FILENO, _O_BINARY);  // the recording's bytes as they are, no CR added
#endif
    std::fflush(stdout);
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    for (;;) {
        const auto got = read(fd_, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0 && errno == EINTR && !SignalCame()) continue;
        if (SignalCame()) {
            interrupted = true;
            return false;
        }
        if (got < 0) {
            std::fprintf(stderr, "vkt: cannot read the download's own file %s: %s\n", path_.c_str(),
                         std::strerror(errno));
            return false;
        }
        if (got == 0) break;
        if (!WriteOut(buffer.data(), static_cast<long>(got), interrupted)) return false;
        copied += static_cast<std::uint64_t>(got);
    }
    if (copied != expected) {
        std::fprintf(stderr, "vkt: the download's own file %s holds %llu bytes, not %llu\n", path_.c_str(),
                     static_cast<unsigned long long>(copied), static_cast<unsigned long long>(expected));
        return false;
    }
    return true;
}

}  // namespace vkt
