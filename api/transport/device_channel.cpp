#include "transport/device_channel.h"

#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <new>
#include <thread>
#include <mutex>
#include <string>

#include "byte_order.h"
#include "VKT_API.h"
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
struct DeviceLockEntry {
    std::mutex guard;
    std::condition_variable turn;
    std::uint64_t nextTicket = 0;  // guarded by `guard`
    std::uint64_t serving = 0;     // guarded by `guard`
    std::thread::id owner;         // guarded by `guard`
    int depth = 0;                 // used by the owner only
    platform::SharedLock* shared = nullptr;
};

namespace {

// The registry and its entries are never freed: worker threads may still use
// them while the process is being torn down.
DeviceLockEntry* DeviceLockFor(const char* name) {
    static std::mutex* registryLock = new std::mutex;
    static auto* registry = new std::map<std::string, DeviceLockEntry*>;
    std::lock_guard<std::mutex> guard(*registryLock);
    auto& slot = (*registry)[name];
    if (slot == nullptr) {
        slot = new (std::nothrow) DeviceLockEntry;
        if (slot == nullptr) return nullptr;
        char path[272];
        std::snprintf(path, sizeof path, "\\\\.\\%.250s", name);
        // Without the shared lock the commands of this process are still
        // ordered among themselves; only the guard against other processes
        // is lost.
        slot->shared = platform::OpenDeviceLock(path);
    }
    return slot;
}

void LockDevice(DeviceLockEntry* entry) {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> guard(entry->guard);
        if (entry->owner == self) {
            ++entry->depth;
            return;
        }
        const std::uint64_t ticket = entry->nextTicket++;
        entry->turn.wait(guard, [&] { return entry->serving == ticket; });
        entry->owner = self;
    }
    entry->depth = 1;
    platform::LockShared(entry->shared);
}

void UnlockDevice(DeviceLockEntry* entry) {
    if (--entry->depth > 0) return;
    platform::UnlockShared(entry->shared);
    std::lock_guard<std::mutex> guard(entry->guard);
    entry->owner = std::thread::id();
    ++entry->serving;
    entry->turn.notify_all();
}

}  // namespace

DeviceChannel::DeviceChannel()
    : mutex_(platform::NewMutex()), device_(platform::kNoDevice), unit_(0), tag_(0) {
    deviceName_[0] = '\0';
}

DeviceChannel::~DeviceChannel() {
    platform::CloseDevice(device_);
    platform::DeleteMutex(mutex_);
}

bool DeviceChannel::OpenDeviceObject(const char* name, platform::DeviceHandle* handle) {
    char path[260];
    std::snprintf(path, sizeof path, "\\\\.\\%.250s", name);
    *handle = platform::OpenDevice(path);
    return *handle != platform::kInvalidDevice;
}

bool DeviceChannel::Open() {
    if (mutex_ == nullptr) {
        LogPrintf("Error  DeviceChannel: could not create mutex.\n");
        return false;
    }
    platform::DeviceHandle opened = platform::kInvalidDevice;
    char name[sizeof deviceName_];
    for (int n = 0; n <= 2; ++n) {
        std::snprintf(name, sizeof name, "Ezusb-%d", n);
        if (OpenDeviceObject(name, &opened)) break;
    }
    DeviceLockEntry* deviceLock = nullptr;
    if (opened != platform::kInvalidDevice) {
        deviceLock = DeviceLockFor(name);
        if (deviceLock == nullptr) {
            LogPrintf("Error  DeviceChannel: could not create mutex.\n");
            platform::CloseDevice(opened);
            opened = platform::kInvalidDevice;
        }
    }

    // Swap the handle only while no command of this channel runs, so that a
    // worker thread sharing the channel is never cut off mid-command.
    platform::LockMutex(mutex_);
    platform::DeviceHandle old = device_;
    std::memcpy(deviceName_, name, sizeof deviceName_);
    device_ = opened;
    deviceLock_ = deviceLock;
    platform::CloseDevice(old);
    if (opened != platform::kInvalidDevice) {
        LockDevice(deviceLock);
        platform::AcquireDevice(device_);
        ResetPipe(kPipeIn);
        ResetPipe(kPipeSpare);
        platform::ReleaseDevice(device_);
        UnlockDevice(deviceLock);
    }
    platform::UnlockMutex(mutex_);
    return opened != platform::kInvalidDevice;
}

bool DeviceChannel::Control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) {
    return platform::DeviceControl(device_, code, in, inLength, out, outLength, returned) ==
           platform::ControlResult::kOk;
}

bool DeviceChannel::ReadBulk(void* buffer, std::uint32_t length, std::uint32_t* transferred) {
    std::uint8_t pipe[4] = {kPipeIn, 0, 0, 0};
    return Control(kIoctlBulkTransfer, pipe, sizeof pipe, buffer, length, transferred);
}

bool DeviceChannel::WriteBulk(const void* buffer, std::uint32_t length, std::uint32_t* transferred) {
    std::uint8_t pipe[4] = {kPipeOut, 0, 0, 0};
    // The driver takes outbound data through the output buffer of the call.
    return Control(kIoctlBulkTransfer, pipe, sizeof pipe, const_cast<void*>(buffer), length, transferred);
}

bool DeviceChannel::ResetPipe(std::uint32_t pipe) {
    std::uint8_t record[4];
    PutLe32(record, pipe);
    std::uint32_t returned = 0;
    return Control(kIoctlResetPipe, record, sizeof record, nullptr, 0, &returned);
}

CommandLock::CommandLock(DeviceChannel& channel) : channel_(channel) {
    platform::LockMutex(channel_.mutex_);
    deviceLock_ = channel_.deviceLock_;
    if (deviceLock_ != nullptr) LockDevice(deviceLock_);
    platform::AcquireDevice(channel_.device_);
}

CommandLock::~CommandLock() {
    platform::ReleaseDevice(channel_.device_);
    if (deviceLock_ != nullptr) UnlockDevice(deviceLock_);
    platform::UnlockMutex(channel_.mutex_);
}

}  // namespace vkt
