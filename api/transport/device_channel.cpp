#include "transport/device_channel.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "byte_order.h"
#include "VKT_API.h"

namespace vkt {

// One lock per device object name, shared by every channel of the process,
// and behind it a lock of the same device shared with every other process:
// the logger takes one command at a time, whoever sends it. `depth` counts
// how often this process holds the recursive in-process mutex, so that the
// cross-process lock (which is not recursive) is taken once.
struct DeviceLockEntry {
    platform::Mutex* mutex = nullptr;
    platform::SharedLock* shared = nullptr;
    int depth = 0;  // guarded by `mutex`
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
        platform::Mutex* mutex = platform::NewMutex();
        if (mutex == nullptr) return nullptr;
        char path[272];
        std::snprintf(path, sizeof path, "\\\\.\\%.250s", name);
        // Without the shared lock the commands of this process are still
        // ordered among themselves; only the guard against other processes
        // is lost.
        slot = new DeviceLockEntry{mutex, platform::OpenDeviceLock(path), 0};
    }
    return slot;
}

void LockDevice(DeviceLockEntry* entry) {
    platform::LockMutex(entry->mutex);
    if (entry->depth++ == 0) platform::LockShared(entry->shared);
}

void UnlockDevice(DeviceLockEntry* entry) {
    if (--entry->depth == 0) platform::UnlockShared(entry->shared);
    platform::UnlockMutex(entry->mutex);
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
        TTT_LogPrintf("Error  DeviceChannel: could not create mutex.\n");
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
            TTT_LogPrintf("Error  DeviceChannel: could not create mutex.\n");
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
        ResetPipe(kPipeIn);
        ResetPipe(kPipeSpare);
        UnlockDevice(deviceLock);
    }
    platform::UnlockMutex(mutex_);
    return opened != platform::kInvalidDevice;
}

bool DeviceChannel::Control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) {
    platform::ControlResult result = platform::DeviceControl(device_, code, in, inLength, out, outLength, returned);
    if (result == platform::ControlResult::kOk) return true;
    lastFailure_.store(result);
    return false;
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
}

CommandLock::~CommandLock() {
    if (deviceLock_ != nullptr) UnlockDevice(deviceLock_);
    platform::UnlockMutex(channel_.mutex_);
}

}  // namespace vkt
