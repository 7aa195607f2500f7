// The cross-process lock of a device object on POSIX.
//
// Two open-file-description locks (fcntl F_OFD_SETLK) on one file: byte 0 is
// the lock itself, byte 1 a turnstile in front of it. The file is the device
// node for a USB logger, so every program that can reach the logger meets the
// same lock whatever its environment, and a lock file beside the socket for
// the emulator's device objects. The kernel keeps the locks: they belong to an
// open file description, not to a process id, so a holder in another PID
// namespace is told apart, and one that dies lets go with its last
// descriptor. Nothing of the file's contents is read or written, so a file
// that someone truncated, rewrote or filled up is still a good lock, and no
// memory is mapped that could fault.
//
// Order: a taker passes the turnstile first and lets go of it once it holds
// the lock. A holder that lets go and wants the lock again finds the
// turnstile held by the one who waited, so the two take turns, however
// tightly either loops. Without a rival a take is two system calls (both
// bytes in one request, then the turnstile let go) and a let-go one.
//
// Every try is non-blocking; between tries a waiter sleeps, 20 us at first
// and at most 250 us, and never past its deadline. So the bound holds whatever
// the other side does (stopped, looping, gone), and a wait ends at its
// deadline, not before it.
#include "platform.h"
#include "devices/device_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkt::platform {

namespace {

constexpr off_t kHeldByte = 0;
constexpr off_t kTurnstileByte = 1;
constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::microseconds(250);

enum class Try { kTaken, kBusy, kUnusable };

// One request for `bytes` bytes from `byte` on.
Try TryLock(int fd, off_t byte, short type, off_t bytes = 1) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = bytes;
    request.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &request) == 0) return Try::kTaken;
        if (errno == EINTR) continue;
        // A kernel or file system without these locks: the device is used
        // without the guard, as when no lock could be made.
        return errno == EAGAIN || errno == EACCES ? Try::kBusy : Try::kUnusable;
    }
}

void Let(int fd, off_t byte) { TryLock(fd, byte, F_UNLCK); }

// Takes `byte` by the deadline; false when another held it until then.
bool Take(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPause);
    for (;;) {
        switch (TryLock(fd, byte, F_WRLCK)) {
            case Try::kTaken:
            case Try::kUnusable:
                return true;
            case Try::kBusy:
                break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto sleep = std::min(pause, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
        timespec step{static_cast<time_t>(sleep.count() / 1000000000), static_cast<long>(sleep.count() % 1000000000)};
        while (nanosleep(&step, &step) != 0 && errno == EINTR) {
        }
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestPause));
    }
}

}  // namespace

struct SharedLock {
    int fd;
    dev_t device;
    ino_t inode;
};

SharedLock* OpenDeviceLock(const char* path) {
    std::string lockPath;
    bool lockFile = false;
    if (!devices::DeviceLockName(path, &lockPath, &lockFile)) return nullptr;
    // A lock file is made when missing and must be the user's own regular
    // file; a device node is used as the backend named it. O_NONBLOCK: a FIFO
    // put in the lock file's place does not hold the open.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (lockFile ? O_CREAT : 0);
    int fd = open(lockPath.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && lockFile) ok = S_ISREG(st.st_mode) && st.st_uid == getuid();
    SharedLock* lock = ok ? new (std::nothrow) SharedLock{fd, st.st_dev, st.st_ino} : nullptr;
    if (lock == nullptr) close(fd);
    return lock;
}

bool DeviceLockIsCurrent(SharedLock* lock, const char* path) {
    if (lock == nullptr) return false;
    std::string lockPath;
    if (!devices::DeviceLockName(path, &lockPath, nullptr)) return false;
    struct stat st {};
    return lstat(lockPath.c_str(), &st) == 0 && st.st_dev == lock->device && st.st_ino == lock->inode;
}

bool LockShared(SharedLock* lock, std::chrono::steady_clock::time_point deadline) {
    if (lock == nullptr) return true;
    // Nobody there: the turnstile and the lock in one request.
    static_assert(kTurnstileByte == kHeldByte + 1);
    switch (TryLock(lock->fd, kHeldByte, F_WRLCK, 2)) {
        case Try::kTaken:
            Let(lock->fd, kTurnstileByte);
            return true;
        case Try::kUnusable:
            return true;
        case Try::kBusy:
            break;
    }
    if (!Take(lock->fd, kTurnstileByte, deadline)) return false;
    const bool held = Take(lock->fd, kHeldByte, deadline);
    Let(lock->fd, kTurnstileByte);
    return held;
}

void UnlockShared(SharedLock* lock) {
    if (lock != nullptr) Let(lock->fd, kHeldByte);
}

// Closing lets go of whatever this descriptor's open file holds, unless
// another process shares it (a child forked while the lock was held): there
// the lock stays with the one who holds it.
void CloseSharedLock(SharedLock* lock) {
    if (lock == nullptr) return;
    close(lock->fd);
    delete lock;
}

}  // namespace vkt::platform
