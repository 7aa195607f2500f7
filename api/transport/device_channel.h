// DeviceChannel: the library's hold on one logger. It finds the logger among
// the driver's device objects, keeps the open device handle and the logical
// unit and tag that command wrappers carry, and owns the mutex that keeps the
// transfers of one command together.
//
// The raw operations (ReadBulk, WriteBulk, ResetPipe) take no lock; the
// mass-storage commands (bulk_only_transport.cpp) hold the channel's mutex and
// the device-wide lock of the device object for the whole of one command, so
// that neither another thread on this channel, nor another channel of this
// process, nor another process addressing the same device can interleave
// with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace vkt {

struct DeviceLockEntry;

// Control codes of the USB driver (kept by the platform layer, whose device
// backends take them).
using platform::kIoctlBulkTransfer;
using platform::kIoctlResetPipe;

// Pipes of the logger.
inline constexpr std::uint32_t kPipeOut = 0;    // command wrappers and outbound data
inline constexpr std::uint32_t kPipeIn = 1;     // inbound data and status wrappers
inline constexpr std::uint32_t kPipeSpare = 2;  // reset on open, carries nothing

inline constexpr std::uint32_t kSectorSize = 512;

// READ CAPACITY reports its outcome with the values the logger's command set
// documents for it.
enum class CapacityResult : int { kPassed = 1, kFailed = -1 };

class DeviceChannel {
public:
    DeviceChannel();
    ~DeviceChannel();
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    // Tries Ezusb-0, Ezusb-1, Ezusb-2 in this order; on the first that opens,
    // resets pipes 1 and 2 and returns true. False when none opens (also when
    // one was there but too busy: GaveUpWaiting). A device object too busy to
    // take the connection at once is tried again within the device lock's
    // wait limit. A handle held from an earlier Open is closed once no
    // command is using it.
    bool Open();
    // The same for the device object `name` alone ("Ezusb-1", "usb-1-2.3").
    bool OpenNamed(const char* name);

    bool ReadBulk(void* buffer, std::uint32_t length, std::uint32_t* transferred);
    bool WriteBulk(const void* buffer, std::uint32_t length, std::uint32_t* transferred);
    bool ResetPipe(std::uint32_t pipe);

    // Mass-storage and vendor commands (bulk_only_transport.cpp).
    bool CheckLuns(std::uint8_t* answer);
    CapacityResult ReadCapacity(std::uint8_t unit);
    bool VendorWrite(const std::uint8_t* frame);
    bool VendorRead(void* buffer, std::uint32_t length);
    bool RequestSense(void* buffer);  // 18 bytes; caller holds the command lock
    bool ReadSectors(std::uint8_t unit, std::uint32_t lba, std::uint16_t count, void* buffer);
    bool ReadFirstSector(std::uint8_t unit, void* buffer);

    void SetUnit(std::uint8_t unit) { unit_.store(unit); }
    std::uint8_t Unit() const { return unit_.load(); }
    std::uint32_t Tag() const { return tag_; }
    // The name of the device object the channel reached last: a pointer for
    // those who hold the channel's mutex (a CommandLock), a copy for others,
    // since another thread's Open may be writing it.
    const char* DeviceName() const { return deviceName_; }
    std::string DeviceNameCopy() const;
    // Sets the device lock's wait limit for the whole process (0: the
    // default, 15 s). For tests.
    static void SetDeviceLockWaitLimit(std::uint32_t milliseconds);
    // In the child of a fork: the commands that the parent's threads had in
    // flight on this channel do not exist here; its mutex is made anew. The
    // device handle is the parent's connection and is used only after the
    // next Open, which replaces it.
    void ForgetCommandsAfterFork() { mutex_ = platform::NewMutex(); }
    // How the last driver call since the last Open that did not pass failed
    // (kOk before any did; kDeviceGone after an Open that found nothing):
    // tells a refused transfer from a device that has gone away.
    platform::ControlResult LastControlFailure() const { return lastFailure_.load(); }
    // Whether a command of this channel found the device held by another
    // program past the wait limit since the last Open, or the last Open found
    // the device there but too busy to take the connection throughout the
    // wait limit (Open then returned false).
    bool GaveUpWaiting() const { return gaveUp_.load(); }

private:
    // Open on the first of `names` that opens.
    bool OpenFirstOf(const char* const* names, int count);
    // Opens the device object `name` into *handle (kInvalidDevice on failure),
    // waiting until `busyUntil` for one that is there but too busy to take
    // the connection (*busy when it stayed so).
    static bool OpenDeviceObject(const char* name, std::chrono::steady_clock::time_point busyUntil,
                                 platform::DeviceHandle* handle, bool* busy);
    friend class CommandLock;

    platform::Mutex* mutex_;
    platform::DeviceHandle device_;
    char deviceName_[260];
    std::atomic<std::uint8_t> unit_;
    const std::uint32_t tag_;
    DeviceLockEntry* deviceLock_ = nullptr;  // shared by all channels on deviceName_
    std::atomic<platform::ControlResult> lastFailure_{platform::ControlResult::kOk};
    std::atomic<bool> gaveUp_{false};  // a wait for the device ran out since the last Open

    bool Control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* returned);
};

// Holds a channel's mutex and its device's lock for the duration of one
// command (or of all attempts of a sector read, or of a question to the
// logger's controller: its frame, the wait and the reply's read; nested
// holds on one thread count as one). When the device could not be
// had within the wait limit, Held() is false and the command fails as a
// failed transfer does.
class CommandLock {
public:
    explicit CommandLock(DeviceChannel& channel);
    ~CommandLock();
    bool Held() const { return held_; }
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;

private:
    DeviceChannel& channel_;
    DeviceLockEntry* deviceLock_;
    bool held_ = true;
};

}  // namespace vkt
