// The lock of a device object: one per object name inside the process, and
// behind it the lock of the same device shared with every other process
// (platform::SharedLock). A command holds it from its first transfer to its
// last, so that the logger takes one command at a time, whoever sends it.
#pragma once

#include <climits>
#include <cstdint>

namespace vkt {

// How long a command waits for the device while other threads or programs
// use it, in real time: far beyond what one command of a working logger
// takes (a question to its controller holds it for a second), also behind a
// queue of other programs' commands, and short enough
// that a program stopped while holding the device (Ctrl-Z on a download)
// makes the others fail, not hang.
inline constexpr std::uint32_t kDeviceLockWaitMilliseconds = 15000;

struct DeviceLockEntry;

// The lock of the device object `name` ("Ezusb-0"), made on its first use and
// kept for the life of the process; null when it cannot be made.
DeviceLockEntry* DeviceLockFor(const char* name);

// Takes the device: false when it could not be had within `limit`
// milliseconds (the wait limit unless given); nothing is held then.
// Recursive for the thread that holds it. `checkShared`: look at once
// whether the cross-process lock is still the device object's (at an open).
bool LockDevice(DeviceLockEntry* entry, bool checkShared, std::uint32_t limit = UINT32_MAX);
void UnlockDevice(DeviceLockEntry* entry);

// The wait limit for the whole process (0: the default,
// kDeviceLockWaitMilliseconds).
void SetDeviceLockWaitLimit(std::uint32_t milliseconds);
// The wait limit now, in milliseconds; an open waits as long at most for a
// device that is there but too busy to take the connection.
std::uint32_t DeviceLockWaitLimit();

}  // namespace vkt
