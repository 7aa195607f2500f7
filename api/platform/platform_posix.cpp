// POSIX implementation of the platform layer.
#include "platform.h"
#include "devices/device_backend.h"
#include "diagnostic_log.h"
#include "device_link/device_link_protocol.h"
#include "device_link/device_link_posix.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

namespace vkt::platform {

namespace {

// Per-user directory for named mutexes, next to the device directory. A
// folder that someone else owns or may change is refused (*refused set, with
// a log line), as the device directory is: whoever controls it controls the
// mutexes.
bool LockDirectory(std::string* out, bool* refused) {
    *refused = false;
    std::string dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        dir = std::string(run) + "/vkt-locks";
    else
        dir = "/tmp/vkt-locks-" + std::to_string(getuid());
    std::string why;
    if (!device_link::PrepareDeviceDirectory(dir.c_str(), &why)) {
        *refused = true;
        LogPrintf("Error  AcquireNamedMutex: lock folder refused: %s\n", why.c_str());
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

// The device lock is a small file beside the device's socket, mapped into
// every process that uses the device. It holds a queue of tickets: a process
// draws the next ticket and holds the lock while the head of the queue is its
// ticket; letting go moves the head on, so the lock goes round in the order it
// was asked for. The queue's words are guarded by a process-shared robust
// mutex that is held only for a few instructions; without a rival neither the
// guard nor the lock makes a system call. Waiters sleep on a futex word that
// changes whenever the head moves, in steps of at most kLockPollMilliseconds,
// and skip a head whose process is gone (died holding or waiting) or whose
// waiter gave up.
namespace {

constexpr std::uint32_t kLockMagic = 0x564B4C31;  // "VKL1": this layout
constexpr std::uint32_t kLockSlots = 64;          // processes waiting at once
constexpr std::uint32_t kLockPollMilliseconds = 50;

struct LockFile {
    std::uint32_t magic;
    std::uint32_t size;  // sizeof(LockFile) of the process that laid it out
    pthread_mutex_t guard;
    std::atomic<std::uint32_t> moved;  // futex word: bumped whenever the head moves
    std::uint32_t head;                // the ticket that holds the lock
    std::uint32_t tail;                // the next ticket to draw
    std::int32_t pid[kLockSlots];      // process of ticket t at t % kLockSlots; 0 when given up
};

bool ProcessAlive(std::int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// This process's id without a system call on every lock; a forked child
// learns its own.
std::atomic<std::int32_t> ownPid{0};

void LearnOwnPid() { ownPid.store(static_cast<std::int32_t>(getpid())); }

int Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
    return static_cast<int>(syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0));
}

// Takes the guard; a guard whose holder died is made consistent (the queue's
// words are each written whole, a slot before the tail that counts it).
void Guard(LockFile* f) {
    if (pthread_mutex_lock(&f->guard) == EOWNERDEAD) pthread_mutex_consistent(&f->guard);
}

void Unguard(LockFile* f) { pthread_mutex_unlock(&f->guard); }

// Moves the head past tickets given up; with the guard held.
void SkipGivenUp(LockFile* f) {
    while (f->head != f->tail && f->pid[f->head % kLockSlots] == 0) ++f->head;
}

bool LayOut(LockFile* f) {
    std::memset(static_cast<void*>(f), 0, sizeof *f);
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&f->guard, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok) return false;
    f->size = sizeof *f;
    std::atomic_thread_fence(std::memory_order_release);
    f->magic = kLockMagic;
    return true;
}

}  // namespace

struct SharedLock {
    int fd;
    LockFile* file;
    dev_t device;
    ino_t inode;
    std::uint32_t ticket;  // the ticket that holds, while held
};

SharedLock* OpenDeviceLock(const char* path) {
    // The lock file the device backend names: "Ezusb-0.lock" beside the
    // emulator's socket, or one per USB logger in the device directory.
    std::string lockPath;
    if (!devices::DeviceLockName(path, &lockPath)) return nullptr;
    static std::once_flag learn;
    std::call_once(learn, [] {
        LearnOwnPid();
        pthread_atfork(nullptr, nullptr, LearnOwnPid);
    });
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    LockFile* file = nullptr;
    // The file is laid out once, by the first process that finds it empty
    // (or not of this layout), under flock so that two first users do not
    // both do it.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid();
    if (ok && static_cast<std::size_t>(st.st_size) != sizeof(LockFile))
        ok = ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(LockFile)) == 0;
    if (ok) {
        void* mapped = mmap(nullptr, sizeof(LockFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = mapped != MAP_FAILED;
        if (ok) file = static_cast<LockFile*>(mapped);
    }
    if (ok && (file->magic != kLockMagic || file->size != sizeof(LockFile))) ok = LayOut(file);
    flock(fd, LOCK_UN);
    SharedLock* lock = ok ? new (std::nothrow) SharedLock{fd, file, st.st_dev, st.st_ino, 0} : nullptr;
    if (lock == nullptr) {
        if (file != nullptr) munmap(file, sizeof(LockFile));
        close(fd);
    }
    return lock;
}

bool DeviceLockIsCurrent(SharedLock* lock, const char* path) {
    if (lock == nullptr) return false;
    std::string lockPath;
    if (!devices::DeviceLockName(path, &lockPath)) return false;
    struct stat st {};
    return lstat(lockPath.c_str(), &st) == 0 && st.st_dev == lock->device &&
           st.st_ino == lock->inode;
}

bool LockShared(SharedLock* lock, std::chrono::steady_clock::time_point deadline) {
    if (lock == nullptr) return true;
    LockFile* f = lock->file;
    const std::int32_t self = ownPid.load();
    Guard(f);
    // A full queue (more waiting processes than slots) waits like a held lock.
    while (f->tail - f->head >= kLockSlots) {
        const std::uint32_t seen = f->moved.load();
        Unguard(f);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        timespec step{0, static_cast<long>(kLockPollMilliseconds) * 1000000L};
        Futex(&f->moved, FUTEX_WAIT, seen, &step);
        Guard(f);
        if (!ProcessAlive(f->pid[f->head % kLockSlots])) {
            ++f->head;
            SkipGivenUp(f);
            f->moved.fetch_add(1);
        }
    }
    const std::uint32_t ticket = f->tail;
    f->pid[ticket % kLockSlots] = self;  // before the tail counts it
    f->tail = ticket + 1;
    bool woke = false;
    for (;;) {
        if (f->head == ticket) break;
        const std::int32_t holder = f->pid[f->head % kLockSlots];
        if (holder == 0 || !ProcessAlive(holder)) {
            // Gone while holding or waiting: its turn passes.
            ++f->head;
            SkipGivenUp(f);
            f->moved.fetch_add(1);
            woke = true;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            f->pid[ticket % kLockSlots] = 0;  // given up: the head passes it
            Unguard(f);
            if (woke) Futex(&f->moved, FUTEX_WAKE, INT32_MAX, nullptr);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        const long long step = std::min<long long>(left, kLockPollMilliseconds * 1000000LL);
        timespec timeout{static_cast<time_t>(step / 1000000000LL), static_cast<long>(step % 1000000000LL)};
        const std::uint32_t seen = f->moved.load();
        Unguard(f);
        if (woke) {
            Futex(&f->moved, FUTEX_WAKE, INT32_MAX, nullptr);
            woke = false;
        }
        Futex(&f->moved, FUTEX_WAIT, seen, &timeout);
        Guard(f);
    }
    Unguard(f);
    if (woke) Futex(&f->moved, FUTEX_WAKE, INT32_MAX, nullptr);
    lock->ticket = ticket;
    return true;
}

void UnlockShared(SharedLock* lock) {
    if (lock == nullptr) return;
    LockFile* f = lock->file;
    Guard(f);
    bool waiting = false;
    if (f->head == lock->ticket) {
        ++f->head;
        SkipGivenUp(f);
        f->moved.fetch_add(1);
        waiting = f->head != f->tail;
    }
    Unguard(f);
    if (waiting) Futex(&f->moved, FUTEX_WAKE, INT32_MAX, nullptr);
}

void CloseSharedLock(SharedLock* lock) {
    if (lock == nullptr) return;
    munmap(lock->file, sizeof(LockFile));
    close(lock->fd);
    delete lock;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

// ---- Threads ---------------------------------------------------------------------

namespace {

struct ThreadStart {
    ThreadFunction function;
    void* argument;
    Clock* clock;
};

void* ThreadMain(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.clock->ThreadStarting();
    start.function(start.argument);
    start.clock->ThreadEnded();
    return nullptr;
}

}  // namespace

bool StartThread(ThreadFunction function, void* argument) {
    Clock& clock = ActiveClock();
    auto* start = new (std::nothrow) ThreadStart{function, argument, &clock};
    if (start == nullptr) return false;
    clock.ThreadCreating();
    pthread_attr_t attributes;
    pthread_t thread;
    bool ok = pthread_attr_init(&attributes) == 0;
    ok = ok && pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
    ok = ok && pthread_create(&thread, &attributes, ThreadMain, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) {
        delete start;
        clock.ThreadCreateFailed();
    }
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

// Never destroyed: detached library threads (the record-state watchers) may
// still sleep on it while the process ends and runs its exit handlers.
PosixClock& TheSystemClock() {
    static PosixClock* clock = new PosixClock;
    return *clock;
}

std::atomic<Clock*> activeClock{nullptr};

}  // namespace

void SetClock(Clock* clock) { activeClock.store(clock); }

Clock& ActiveClock() {
    Clock* c = activeClock.load();
    return c ? *c : TheSystemClock();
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

void AppendLockedToFile(const char* name, const std::function<std::string()>& compose) {
    // A symbolic link at the name is not followed: whoever may write the
    // directory could otherwise make the lines land in any file of ours.
    // Nor is anything but a regular file written: opened without waiting, a
    // FIFO or device planted at the name cannot hold the caller.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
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
}

bool MakeDirectory(const char* path) {
    return mkdir(path, 0755) == 0 || errno == EEXIST;
}

struct OutputFile {
    int fd;
};

OutputFile* OpenOutputFile(const char* path, bool* created) {
    *created = false;
    if (path == nullptr) return nullptr;
    // Never wait in the open: a FIFO without a reader would hold the caller
    // (and everyone waiting behind it) for ever. What cannot be opened at once
    // is a target that cannot be opened.
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        *created = true;
    } else if (errno == EEXIST) {
        do {
            fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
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
    auto* file = new (std::nothrow) OutputFile{fd};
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
    // system of the file it names.
    struct statvfs info {};
    if (file == nullptr || fstatvfs(file->fd, &info) != 0) return false;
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

namespace {

WriteResult WriteFailure(int error) {
    return error == ENOSPC || error == EDQUOT ? WriteResult::kNoSpace : WriteResult::kFailed;
}

}  // namespace

WriteResult AppendToOutputFile(OutputFile* file, const void* data, std::size_t length) {
    if (file == nullptr) return WriteResult::kFailed;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(file->fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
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
