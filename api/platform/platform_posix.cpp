// POSIX implementation of the platform layer.
#include "platform.h"
#include "os_backend.h"
#include "diagnostic_log.h"
#include "device_link/device_link_posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vkt::platform {

namespace {

// Per-user directory for named mutexes and the state files, next to the
// device directory. A folder that someone else owns or may change is refused
// (*refused set, with a log line from `speaker` unless it is null), as the
// device directory is: whoever controls it controls the mutexes.
bool LockDirectory(std::string* out, bool* refused, const char* speaker = "AcquireNamedMutex") {
    *refused = false;
    std::string dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        dir = std::string(run) + "/vkt-locks";
    else
        dir = "/tmp/vkt-locks-" + std::to_string(getuid());
    std::string why;
    if (!device_link::PrepareDeviceDirectory(dir.c_str(), &why)) {
        *refused = true;
        if (speaker != nullptr) LogPrintf("Error  %s: lock folder refused: %s\n", speaker, why.c_str());
        return false;
    }
    *out = dir;
    return true;
}

}  // namespace

// ---- Mutexes -------------------------------------------------------------------

struct Mutex {
    pthread_mutex_t mutex;
};

Mutex* NewMutex() {
    auto* m = new (std::nothrow) Mutex;
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    bool ok = pthread_mutexattr_init(&attributes) == 0;
    ok = ok && pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;
    ok = ok && pthread_mutex_init(&m->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok) {
        delete m;
        return nullptr;
    }
    return m;
}

void LockMutex(Mutex* m) {
    if (m) pthread_mutex_lock(&m->mutex);
}

void UnlockMutex(Mutex* m) {
    if (m) pthread_mutex_unlock(&m->mutex);
}

void DeleteMutex(Mutex* m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mutex);
    delete m;
}

struct NamedMutex {
    int fd;
};

NamedMutex* AcquireNamedMutex(const char* name, bool* alreadyExists) {
    *alreadyExists = false;
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return nullptr;
    std::string dir;
    bool refused = false;
    if (!LockDirectory(&dir, &refused)) {
        // Someone else may hold the name there: the mutex counts as taken.
        *alreadyExists = refused;
        return nullptr;
    }
    std::string path = dir + "/" + name + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // flock locks belong to the open file description, so a second open of the
    // same name conflicts also inside one process, as a second owner would.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *alreadyExists = errno == EWOULDBLOCK;
        close(fd);
        return nullptr;
    }
    auto* m = new (std::nothrow) NamedMutex{fd};
    if (m == nullptr) close(fd);
    return m;
}

void ReleaseNamedMutex(NamedMutex* m) {
    if (m == nullptr) return;
    flock(m->fd, LOCK_UN);
    close(m->fd);
    delete m;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

// ---- Threads ---------------------------------------------------------------------

namespace {

struct DetachedStart {
    void (*entry)(void*);
    void* argument;
};

void* DetachedMain(void* raw) {
    const DetachedStart start = *static_cast<DetachedStart*>(raw);
    delete static_cast<DetachedStart*>(raw);
    start.entry(start.argument);
    return nullptr;
}

}  // namespace

bool os::StartDetachedThread(void (*entry)(void*), void* argument) {
    auto* start = new (std::nothrow) DetachedStart{entry, argument};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    pthread_t thread;
    bool ok = pthread_attr_init(&attributes) == 0;
    ok = ok && pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
    ok = ok && pthread_create(&thread, &attributes, DetachedMain, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) delete start;
    return ok;
}

// ---- Time ------------------------------------------------------------------------

namespace {

class PosixClock final : public Clock {
public:
    std::uint64_t NowMilliseconds() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    }
    void SleepMilliseconds(std::uint32_t milliseconds) override {
        timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

Clock& os::SystemClock() {
    static PosixClock* clock = new PosixClock;
    return *clock;
}

LocalTime CurrentLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday,
                     local.tm_hour,        local.tm_min,     local.tm_sec,
                     static_cast<unsigned short>(ts.tv_nsec / 1000000L)};
}

// ---- Files -----------------------------------------------------------------------

namespace {

// Locks `fd` for writing, trying again for at most `waitMilliseconds` while
// another open file holds a lock on it: false when it stayed held. A file
// system without such locks (an error other than "held") is written
// unlocked, as before the lock existed.
bool LockWithin(int fd, std::uint32_t waitMilliseconds) {
    Clock& clock = os::SystemClock();
    const std::uint64_t start = clock.NowMilliseconds();
    std::uint32_t pause = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        const std::uint64_t waited = clock.NowMilliseconds() - start;
        if (waited >= waitMilliseconds) return false;
        clock.SleepMilliseconds(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(pause, waitMilliseconds - waited)));
        pause = std::min<std::uint32_t>(pause * 2, 8);
    }
}

}  // namespace

AppendResult AppendLockedToFile(const char* name, const std::function<std::string()>& compose,
                                std::uint32_t waitMilliseconds) {
    // A symbolic link at the name is not followed: whoever may write the
    // directory could otherwise make the lines land in any file of ours.
    // Nor is anything but a regular file written: opened without waiting, a
    // FIFO or device planted at the name cannot hold the caller.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return AppendResult::kNotOpened;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return AppendResult::kNotOpened;
    }
    // Whoever may open the file may lock it (a shared lock needs no more than
    // reading): the wait is bounded so that no one holds the writer.
    if (!LockWithin(fd, waitMilliseconds)) {
        close(fd);
        return AppendResult::kBusy;
    }
    const std::string text = compose();
    const char* data = text.data();
    std::size_t length = text.size();
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    close(fd);  // also drops the lock
    return AppendResult::kWritten;
}

bool MakeDirectory(const char* path) {
    return mkdir(path, 0755) == 0 || errno == EEXIST;
}

struct OutputFile {
    explicit OutputFile(int descriptor) : fd(descriptor) {
        struct stat st {};
        pipe = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    }
    int fd;
    bool pipe = false;  // a pipe or a socket, whose reader may go away
};

OutputFile* OpenOutputFile(const char* path, bool* created) {
    *created = false;
    if (path == nullptr) return nullptr;
    // Never wait in the open: a FIFO without a reader would hold the caller
    // (and everyone waiting behind it) for ever. What cannot be opened at once
    // is a target that cannot be opened.
    // Opened for reading too where the file allows it, so that a resumed
    // download can read back the bytes it keeps.
    int fd;
    do {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        *created = true;
    } else if (errno == EEXIST) {
        do {
            fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        // A FIFO opened for reading as well never lacks a reader, and its
        // writes would wait for ever once it is full: it is opened for
        // writing only, which tells whether someone reads it.
        if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode))) {
            close(fd);
            fd = -1;
            errno = EACCES;
        }
        if (fd < 0 && (errno == EACCES || errno == EPERM)) {
            do {
                fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
            } while (fd < 0 && errno == EINTR);
        }
    }
    if (fd < 0) return nullptr;
    // Writes block as usual once the file is open.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        if (*created) unlink(path);
        *created = false;
        return nullptr;
    }
    auto* file = new (std::nothrow) OutputFile(fd);
    if (file == nullptr) {
        close(fd);
        if (*created) unlink(path);
        *created = false;
    }
    return file;
}

std::uint64_t OutputFileAllocated(OutputFile* file) {
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool OutputFileFreeSpace(OutputFile* file, std::uint64_t* freeBytes) {
    // Asked of the open file, so a symbolic link counts with the file
    // system of the file it names. A pipe, a socket or a device takes its
    // bytes elsewhere: the free space of pipefs or devtmpfs says nothing.
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct statvfs info {};
    if (fstatvfs(file->fd, &info) != 0) return false;
    *freeBytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
}

bool TruncateOutputFile(OutputFile* file) {
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0) return false;
    // An empty file is left alone: truncating it changes nothing, and on
    // ext4 it would mark the file as replaced by truncation, so that its
    // close writes every page back in the closing thread (the end of the
    // download) instead of in the background.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
    int result;
    do {
        result = ftruncate(file->fd, 0);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

OutputFile* AdoptOutputFile(std::intptr_t descriptor) {
    if (descriptor < 0 || descriptor > INT_MAX) return nullptr;
    const int flags = fcntl(static_cast<int>(descriptor), F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) return nullptr;
    const int fd = fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto* file = new (std::nothrow) OutputFile(fd);
    if (file == nullptr) close(fd);
    return file;
}

bool OutputFileHolds(OutputFile* file, std::uint64_t length) {
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return length == 0;
    return length <= static_cast<std::uint64_t>(st.st_size);
}

bool OutputFilePosition(OutputFile* file, std::uint64_t* position) {
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = fcntl(file->fd, F_GETFL);
    if (flags == -1) return false;
    // Every write of a file opened for appending lands at its end.
    if ((flags & O_APPEND) != 0) {
        *position = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    const off_t at = lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) return false;
    *position = static_cast<std::uint64_t>(at);
    return true;
}

bool ReadOutputFileAt(OutputFile* file, std::uint64_t at, void* data, std::size_t length) {
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (at > static_cast<std::uint64_t>(st.st_size) || length > static_cast<std::uint64_t>(st.st_size) - at)
        return false;
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = pread(file->fd, bytes, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // not open for reading (EBADF), or the file shrank meanwhile
        bytes += n;
        at += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool KeepOutputFilePrefix(OutputFile* file, std::uint64_t length) {
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return length == 0;
    if (length > static_cast<std::uint64_t>(st.st_size) || length > static_cast<std::uint64_t>(INT64_MAX)) return false;
    if (length < static_cast<std::uint64_t>(st.st_size)) {
        int result;
        do {
            result = ftruncate(file->fd, static_cast<off_t>(length));
        } while (result != 0 && errno == EINTR);
        if (result != 0) return false;
    }
    return lseek(file->fd, static_cast<off_t>(length), SEEK_SET) == static_cast<off_t>(length);
}

namespace {

WriteResult WriteFailure(int error) {
    return error == ENOSPC || error == EDQUOT ? WriteResult::kNoSpace : WriteResult::kFailed;
}

// A write into a pipe or socket whose reader has gone fails with EPIPE and
// raises SIGPIPE, whose default action ends the process: while one lives,
// the signal is held back on this thread, and one that a write raised is
// taken off again (unless it was pending before), so that the write just
// fails.
class QuietPipe {
public:
    explicit QuietPipe(bool needed) : needed_(needed) {
        if (!needed_) return;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        needed_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    }
    ~QuietPipe() {
        if (needed_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;
    void Broken() {
        if (!needed_ || wasPending_) return;
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
        }
    }

private:
    bool needed_;
    bool wasPending_ = false;
    sigset_t pipe_{}, before_{};
};

}  // namespace

WriteResult AppendToOutputFile(OutputFile* file, const void* data, std::size_t length) {
    if (file == nullptr) return WriteResult::kFailed;
    QuietPipe quiet(file->pipe);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(file->fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            quiet.Broken();
            return WriteResult::kFailed;
        }
        // A short write without an error means the file system took no more:
        // write() reports the reason on the next attempt.
        if (n < 0) return WriteFailure(errno);
        if (n == 0) return WriteResult::kFailed;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return WriteResult::kOk;
}

WriteResult CloseOutputFile(OutputFile* file) {
    if (file == nullptr) return WriteResult::kFailed;
    int result = close(file->fd);
    int error = errno;
    delete file;
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (result != 0 && error != EINTR) return WriteFailure(error);
    return WriteResult::kOk;
}

bool RemoveFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool StateFilePath(const char* name, std::string* path, bool quiet) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return false;
    std::string dir;
    bool refused = false;
    if (!LockDirectory(&dir, &refused, quiet ? nullptr : "StateFile")) return false;
    *path = dir + "/" + name;
    return true;
}

bool ReadStateFile(const char* path, void* data, std::size_t size, std::size_t* length) {
    *length = 0;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid();
    auto* bytes = static_cast<char*>(data);
    while (ok && *length < size) {
        const ssize_t n = read(fd, bytes + *length, size - *length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        *length += static_cast<std::size_t>(n);
    }
    close(fd);
    return ok;
}

bool ReplaceStateFile(const char* path, const void* data, std::size_t length) {
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    const auto* bytes = static_cast<const char*>(data);
    bool ok = true;
    for (std::size_t done = 0; ok && done < length;) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

namespace {

// The kernel's random identity of this boot, as a number (Linux); false
// where the system has none.
bool KernelBootId(std::uint64_t* id) {
    static const std::pair<bool, std::uint64_t> known = [] {
        char text[64] = {};
        std::size_t length = 0;
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::pair<bool, std::uint64_t>{false, 0};
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0) length = static_cast<std::size_t>(n);
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
        return std::pair<bool, std::uint64_t>{length > 0, hash};
    }();
    *id = known.second;
    return known.first;
}

// Elsewhere: the second of the wall clock at which the boot-time clock (which
// also counts a suspend) read 0; setting the date moves it.
std::uint64_t BootSecond() {
    timespec wall{}, boot{};
    clock_gettime(CLOCK_REALTIME, &wall);
#ifdef CLOCK_BOOTTIME
    clock_gettime(CLOCK_BOOTTIME, &boot);
#else
    clock_gettime(CLOCK_MONOTONIC, &boot);
#endif
    return static_cast<std::uint64_t>(wall.tv_sec - boot.tv_sec);
}

// How far the boot's second may seem to move between two readings.
constexpr std::uint64_t kBootSecondSlack = 60;

}  // namespace

std::uint64_t BootIdentity() {
    std::uint64_t id = 0;
    return KernelBootId(&id) ? id : BootSecond();
}

bool IsThisBoot(std::uint64_t identity) {
    std::uint64_t id = 0;
    if (KernelBootId(&id)) return identity == id;
    const std::uint64_t now = BootSecond();
    return (now > identity ? now - identity : identity - now) <= kBootSecondSlack;
}

bool FixedDownloadFolder(char* out, std::size_t size) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        passwd* entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (home == nullptr) return false;
    int n = std::snprintf(out, size, "%s/QuendixDownload", home);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace vkt::platform
