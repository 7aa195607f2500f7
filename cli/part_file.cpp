#include "part_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "signals.h"

namespace vkt {
namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
constexpr int kOpenFlags = O_BINARY;
#else
constexpr const char* kSeparators = "/";
constexpr int kOpenFlags = O_CLOEXEC;
#endif

// Bytes in the file `path`; -1 when there is no such file.
long long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// What the part's name holds of `name`: all of it, or where the name would
// make the part's name longer than the folder allows, its first bytes (whole
// UTF-8 characters).
std::string ShortenedName(const std::string& folder, const std::string& name) {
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

// Writes `size` bytes at `data` to standard output; false with the cause on
// stderr, or at a signal (`interrupted` then set).
bool WriteOut(const char* data, long size, bool& interrupted) {
    for (long done = 0; done < size;) {
        const auto put = write(STDOUT_FILENO, data + done, static_cast<unsigned>(size - done));
        if (put < 0 && errno == EINTR && !SignalCame()) continue;
        if (SignalCame()) {
            interrupted = true;
            return false;
        }
        if (put <= 0) {
            std::fprintf(stderr, "vkt: cannot write the output: %s\n", std::strerror(put < 0 ? errno : EIO));
            return false;
        }
        done += static_cast<long>(put);
    }
    return true;
}

// Copies the open file `in` (named `path`) to standard output, counting the
// bytes in `copied`; false as WriteOut.
bool CopyOut(int in, const std::string& path, std::uint64_t& copied, bool& interrupted) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const auto got = read(in, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0 && errno == EINTR && !SignalCame()) continue;
        if (SignalCame()) {
            interrupted = true;
            return false;
        }
        if (got < 0) {
            std::fprintf(stderr, "vkt: cannot read the download's own file %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        if (got == 0) return true;
        if (!WriteOut(buffer.data(), static_cast<long>(got), interrupted)) return false;
        copied += static_cast<std::uint64_t>(got);
    }
}

// A name of six random letters and digits.
std::string RandomSuffix(std::random_device& random) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

PartFile::~PartFile() {
    Remove();
    if (fd_ >= 0) close(fd_);
}

bool PartFile::Create(const std::string& target, std::size_t marker, int mode) {
    const std::size_t slash = target.find_last_of(kSeparators);
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = ShortenedName(folder, slash == std::string::npos ? target : target.substr(slash + 1));
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = folder + "." + name + ".vkt-" + RandomSuffix(random);
        const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return false;
        return TakeNew(candidate, fd, marker);
    }
    errno = EEXIST;
    return false;
}

bool PartFile::TakeNew(const std::string& path, int fd, std::size_t marker) {
    const std::string bytes(marker, 'm');
    const bool written =
        write(fd, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<long>(bytes.size());
    const int error = errno;
    path_ = path;
    fd_ = fd;
#ifdef _WIN32
    // The library opens it again by name, which Windows refuses while it is
    // open here.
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

std::string PartFile::LibraryPath() const {
#ifndef _WIN32
    const std::string open = "/proc/self/fd/" + std::to_string(fd_);
    struct stat viaProc {}, here {};
    if (fd_ >= 0 && stat(open.c_str(), &viaProc) == 0 && fstat(fd_, &here) == 0 && viaProc.st_dev == here.st_dev &&
        viaProc.st_ino == here.st_ino)
        return open;
#endif
    return path_;
}

long long PartFile::Size() const {
#ifndef _WIN32
    struct stat st {};
    if (fd_ >= 0) return fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
#endif
    return FileSize(path_);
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

bool PartFile::Remove() {
    if (path_.empty()) return true;
    if (!NameIsOurs()) {
        path_.clear();
        return true;
    }
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
    path_.clear();
    return true;
}

bool PartFile::PutInPlace(const std::string& target) {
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

std::string WherePartWent(PartFile& part, const std::string& untouched) {
    if (part.Remove()) return untouched + "; the part copied was discarded";
    return untouched + "; the part copied is in " + part.Path();
}

bool CopyToOutput(const std::string& path, std::uint64_t expected, bool& interrupted) {
    interrupted = false;
    const int in = open(path.c_str(), O_RDONLY | kOpenFlags);
    if (in < 0) {
        std::fprintf(stderr, "vkt: cannot read the download's own file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
#ifdef _WIN32
    _setmode(STDOUT_FILENO, _O_BINARY);  // the recording's bytes as they are, no CR added
#endif
    std::fflush(stdout);
    std::uint64_t copied = 0;
    bool ok = CopyOut(in, path, copied, interrupted);
    close(in);
    if (ok && copied != expected) {
        std::fprintf(stderr, "vkt: the download's own file %s holds %llu bytes, not %llu\n", path.c_str(),
                     static_cast<unsigned long long>(copied), static_cast<unsigned long long>(expected));
        ok = false;
    }
    return ok;
}

}  // namespace vkt
