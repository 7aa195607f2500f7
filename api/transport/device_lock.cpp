#include "transport/device_lock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "platform/diagnostic_log.h"

namespace vkt {

// One lock per device object name, shared by every channel of the process,
// and behind it a lock of the same device shared with every other process:
// the logger takes one command at a time, whoever sends it.
//
// Inside the process the lock is handed on in the order it was asked for (a
// ticket lock), so that a listing or status query beside a download gets its
// turn between two chunks instead of waiting for the download's end. It is
// recursive for the thread that holds it; the cross-process lock (not
// recursive) is taken once by the holder.
//
// Both waits together last at most the device lock's wait limit: a command
// that cannot have the device by then (another program stopped while it held
// it, a device that has stopped answering another program's command) fails
// as a failed transfer does. A ticket whose waiter gave up is passed over.
// Until someone has had the device again, later waits of the process are
// short, so that a program's calls do not each wait the whole limit.
//
// The cross-process lock is the one of the device object as it is now: it is
// checked against the lock file at every open of a channel and at most a
// second apart while commands go on, and opened anew when the object was made
// anew. A lock that cannot be opened is logged and tried again then.
struct DeviceLockEntry {
    std::mutex guard;
    std::condition_variable turn;
    std::uint64_t nextTicket = 0;         // guarded by `guard`
    std::uint64_t serving = 0;            // guarded by `guard`
    std::set<std::uint64_t> givenUp;      // guarded by `guard`: tickets not yet served whose waiter left
    std::thread::id owner;                // guarded by `guard`
    // A wait for the device ran out and nobody has had it since (a program
    // stopped while holding it): later waits are short until it moves again.
    std::atomic<bool> stuck{false};
    int depth = 0;                        // used by the owner only
    // Used by the owner only:
    platform::SharedLock* shared = nullptr;
    std::chrono::steady_clock::time_point checked{};
    std::string path;  // "\\\\.\\Ezusb-0"
};

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kRecheckInterval = std::chrono::seconds(1);
// The wait while the device is stuck: long beside any one command, short
// beside the wait limit.
constexpr std::uint32_t kStuckWaitMilliseconds = 500;

std::atomic<std::uint32_t> lockWaitLimit{kDeviceLockWaitMilliseconds};

// The registry and its entries are never freed: worker threads may still use
// them while the process is being torn down.
struct LockRegistry {
    std::mutex lock;
    std::map<std::string, DeviceLockEntry*> entries;
};

LockRegistry& Registry() {
    static LockRegistry* registry = new LockRegistry;
    return *registry;
}

// Around a fork: no entry changes hands while the process is copied, and the
// child, in which only the forking thread lives, starts with every lock free
// (a holder or waiter of the parent does not exist there). The child shares
// the parent's open lock files, and with them whatever the parent holds: it
// closes its copies, which leaves the parent's locks as they are, and opens
// its own on its next command.
void BeforeFork() {
    LockRegistry& r = Registry();
    r.lock.lock();
    for (auto& [name, entry] : r.entries) entry->guard.lock();
}

void AfterForkInParent() {
    LockRegistry& r = Registry();
    for (auto& [name, entry] : r.entries) entry->guard.unlock();
    r.lock.unlock();
}

void AfterForkInChild() {
    LockRegistry& r = Registry();
    for (auto& [name, entry] : r.entries) {
        entry->guard.unlock();
        // The parent's waiters are counted in the condition variable; the
        // child has none.
        new (&entry->turn) std::condition_variable;
        entry->nextTicket = 0;
        entry->serving = 0;
        entry->givenUp.clear();
        entry->owner = std::thread::id();
        entry->depth = 0;
        entry->stuck.store(false);
        platform::CloseSharedLock(entry->shared);
        entry->shared = nullptr;
        entry->checked = {};
    }
    r.lock.unlock();
}

}  // namespace

DeviceLockEntry* DeviceLockFor(const char* name) {
    static std::once_flag forkWatch;
    std::call_once(forkWatch, [] { platform::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild); });
    LockRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto& slot = r.entries[name];
    if (slot == nullptr) {
        slot = new (std::nothrow) DeviceLockEntry;
        if (slot == nullptr) return nullptr;
        slot->path = platform::DeviceObjectPath(name);
    }
    return slot;
}

namespace {

// With the in-process lock held: makes `shared` the lock of the device object
// as it is now, when asked to or when the last look is a second old.
void CheckSharedLock(DeviceLockEntry* entry, bool always) {
    const auto now = SteadyClock::now();
    if (!always && now - entry->checked < kRecheckInterval) return;
    entry->checked = now;
    if (entry->shared != nullptr && platform::DeviceLockIsCurrent(entry->shared, entry->path.c_str())) return;
    platform::CloseSharedLock(entry->shared);
    entry->shared = platform::OpenDeviceLock(entry->path.c_str());
    // Without it the commands of this process are still ordered among
    // themselves; only the guard against other processes is missing until
    // the next look.
    if (entry->shared == nullptr)
        LogPrintf("Error  DeviceChannel: could not open the lock of %s.\n",
                  platform::DeviceObjectName(entry->path.c_str()));
}

void PassOn(DeviceLockEntry* entry) {
    std::lock_guard<std::mutex> guard(entry->guard);
    entry->owner = std::thread::id();
    ++entry->serving;
    while (entry->givenUp.erase(entry->serving) != 0) ++entry->serving;
    entry->turn.notify_all();
}

}  // namespace

// False when the device could not be had within `limit` milliseconds (the
// wait limit unless given); nothing is held then.
bool LockDevice(DeviceLockEntry* entry, bool checkShared, std::uint32_t limit) {
    const std::thread::id self = std::this_thread::get_id();
    if (limit == UINT32_MAX) limit = entry->stuck.load() ? kStuckWaitMilliseconds : lockWaitLimit.load();
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limit);
    {
        std::unique_lock<std::mutex> guard(entry->guard);
        if (entry->owner == self) {
            ++entry->depth;
            return true;
        }
        const std::uint64_t ticket = entry->nextTicket++;
        if (!entry->turn.wait_until(guard, deadline, [&] { return entry->serving == ticket; })) {
            entry->givenUp.insert(ticket);
            entry->stuck.store(true);
            return false;
        }
        entry->owner = self;
    }
    entry->depth = 1;
    CheckSharedLock(entry, checkShared);
    if (!platform::LockShared(entry->shared, deadline)) {
        entry->depth = 0;
        entry->stuck.store(true);
        PassOn(entry);
        return false;
    }
    entry->stuck.store(false);
    return true;
}

void UnlockDevice(DeviceLockEntry* entry) {
    if (--entry->depth > 0) return;
    platform::UnlockShared(entry->shared);
    PassOn(entry);
}

void SetDeviceLockWaitLimit(std::uint32_t milliseconds) {
    lockWaitLimit.store(milliseconds == 0 ? kDeviceLockWaitMilliseconds : milliseconds);
}

std::uint32_t DeviceLockWaitLimit() { return lockWaitLimit.load(); }

}  // namespace vkt
