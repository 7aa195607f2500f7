#include "transport/device_channel.h"
#include "transport/device_lock.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "platform/diagnostic_log.h"

namespace vkt {

void DeviceChannel::SetDeviceLockWaitLimit(std::uint32_t milliseconds) { vkt::SetDeviceLockWaitLimit(milliseconds); }

DeviceChannel::DeviceChannel()
    : mutex_(platform::NewMutex()), device_(platform::kNoDevice), unit_(0), tag_(0) {
    deviceName_[0] = '\0';
}

DeviceChannel::~DeviceChannel() {
    platform::CloseDevice(device_);
    platform::DeleteMutex(mutex_);
}

bool DeviceChannel::OpenDeviceObject(const char* name, std::chrono::steady_clock::time_point busyUntil,
                                     platform::DeviceHandle* handle, bool* busy) {
    *handle = platform::OpenDevice(platform::DeviceObjectPath(name).c_str(), busyUntil, busy);
    return *handle != platform::kInvalidDevice;
}

bool DeviceChannel::Open() {
    char names[3][sizeof "Ezusb-0"];
    const char* tried[3];
    for (int n = 0; n <= 2; ++n) {
        std::snprintf(names[n], sizeof names[n], "Ezusb-%d", n);
        tried[n] = names[n];
    }
    return OpenFirstOf(tried, 3);
}

bool DeviceChannel::OpenNamed(const char* name) {
    if (name == nullptr || std::strlen(name) >= sizeof deviceName_) return false;
    return OpenFirstOf(&name, 1);
}

std::string DeviceChannel::DeviceNameCopy() const {
    if (mutex_ == nullptr) return std::string();
    platform::LockMutex(mutex_);
    std::string name(deviceName_);
    platform::UnlockMutex(mutex_);
    return name;
}

bool DeviceChannel::OpenFirstOf(const char* const* names, int count) {
    if (mutex_ == nullptr) {
        LogPrintf("Error  DeviceChannel: could not create mutex.\n");
        return false;
    }
    platform::DeviceHandle opened = platform::kInvalidDevice;
    char name[sizeof deviceName_] = {};
    // A device object too busy to take the connection now is waited for
    // within the device lock's wait, one bound for all the names tried.
    const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(DeviceLockWaitLimit());
    bool busy = false;
    for (int n = 0; n < count; ++n) {
        std::snprintf(name, sizeof name, "%s", names[n]);
        bool objectBusy = false;
        if (OpenDeviceObject(name, busyUntil, &opened, &objectBusy)) break;
        busy = busy || objectBusy;
    }
    if (opened != platform::kInvalidDevice) busy = false;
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
    // The device lock is checked against the device object at every open.
    // When another program keeps the device past the wait limit the pipes
    // stay as they are: the device is there, and the commands that follow
    // fail on the lock as this reset would.
    gaveUp_.store(busy);
    lastFailure_.store(opened != platform::kInvalidDevice ? platform::ControlResult::kOk
                                                          : platform::ControlResult::kDeviceGone);
    if (opened != platform::kInvalidDevice) {
        if (LockDevice(deviceLock, true)) {
            platform::AcquireDevice(device_);
            ResetPipe(kPipeIn);
            ResetPipe(kPipeSpare);
            platform::ReleaseDevice(device_);
            UnlockDevice(deviceLock);
        } else {
            gaveUp_.store(true);
        }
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
    // Once a wait of this channel has run out, its later commands only take
    // a free device until the channel is opened again: one call waits the
    // limit once, not once for each of its commands.
    if (deviceLock_ != nullptr && !LockDevice(deviceLock_, false, channel_.gaveUp_.load() ? 0 : UINT32_MAX)) {
        channel_.gaveUp_.store(true);
        deviceLock_ = nullptr;
        held_ = false;
        channel_.lastFailure_.store(platform::ControlResult::kFailed);
    }
    if (held_) platform::AcquireDevice(channel_.device_);
}

CommandLock::~CommandLock() {
    if (held_) platform::ReleaseDevice(channel_.device_);
    if (deviceLock_ != nullptr) UnlockDevice(deviceLock_);
    platform::UnlockMutex(channel_.mutex_);
}

}  // namespace vkt
