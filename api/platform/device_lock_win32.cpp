// The cross-process lock of a device object on Windows: a named mutex of the
// user's session, which the kernel gives up for a holder that dies
// (WAIT_ABANDONED) and which lives as long as a handle to it is open.
#include "platform.h"
#include "devices/device_backend.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

namespace vkt::platform {

struct SharedLock {
    HANDLE handle;
};

SharedLock* OpenDeviceLock(const char* path) {
    // The mutex the device backend names ("VKT_DeviceLock_Ezusb-0").
    std::string name;
    if (!devices::DeviceLockName(path, &name, nullptr)) return nullptr;
    HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
    if (handle == nullptr) return nullptr;
    auto* lock = new (std::nothrow) SharedLock{handle};
    if (lock == nullptr) CloseHandle(handle);
    return lock;
}

// A named mutex lives as long as a handle to it is open: it cannot be
// removed under its users, so the one opened stays the device's.
bool DeviceLockIsCurrent(SharedLock* lock, const char*) { return lock != nullptr; }

// Lock and unlock on the same thread (a Win32 mutex belongs to a thread).
bool LockShared(SharedLock* lock, std::chrono::steady_clock::time_point deadline) {
    if (lock == nullptr) return true;
    // A wait may end up to a timer tick before the time it was given: wait
    // again, rounded up, until the deadline has passed.
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
        // WAIT_ABANDONED: the last holder died holding it; it is ours now.
        // What that holder left half done on the device is the next
        // command's problem, as after any failed transfer.
        const DWORD result = WaitForSingleObject(lock->handle, wait);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
        if (result != WAIT_TIMEOUT || wait == 0) return false;
    }
}

void UnlockShared(SharedLock* lock) {
    if (lock != nullptr) ReleaseMutex(lock->handle);
}

void CloseSharedLock(SharedLock* lock) {
    if (lock == nullptr) return;
    CloseHandle(lock->handle);
    delete lock;
}

}  // namespace vkt::platform
