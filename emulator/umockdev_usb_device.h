// The emulated logger served as a USB device through umockdev: a device in
// the testbed's sysfs and /dev, whose usbfs calls (submit, reap, discard,
// claim, release, clear-halt, the kernel-driver calls, capabilities) are
// answered by a LoggerDevice, the same one vkt-logger-sim serves as a socket.
//
// The usbfs calls are answered on umockdev's worker thread; everything read
// from here is guarded by the object's lock.
//
// The testbed redirects /sys and /dev for every program that runs with
// umockdev's preload and its UMOCKDEV_DIR: a test that links the preload
// stays in an executable of its own; vkt-logger-sim --usb runs its command
// under the preload.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace vkt::sim {

// One per process, made before any thread starts (it sets UMOCKDEV_DIR) and
// before the first libusb context of the process.
class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;
    bool Ok() const { return testbed_ != nullptr; }
    UMockdevTestbed* get() { return testbed_; }
    std::string RootDir() const;

private:
    UMockdevTestbed* testbed_;
};

struct UsbDeviceOptions {
    std::uint16_t vendor = 0x1d6b;
    std::uint16_t product = 0x0104;
    int bus = 1;
    int address = 5;
    int port = 2;
    // The interface's class, subclass and protocol (a logger: 08/06/50).
    std::uint8_t interfaceClass = 0x08, interfaceSubClass = 0x06, interfaceProtocol = 0x50;
    // The kernel's mass-storage driver holds the interface when plugged in.
    bool kernelDriverBound = true;
};

class UmockdevUsbDevice {
public:
    // Plugs `device` into the testbed; Error() says what failed, if anything.
    // Takes the device's unplug callback: LoggerDevice::Unplug() pulls the plug.
    UmockdevUsbDevice(UsbTestbed& testbed, std::shared_ptr<LoggerDevice> device, UsbDeviceOptions options = {});
    ~UmockdevUsbDevice();
    UmockdevUsbDevice(const UmockdevUsbDevice&) = delete;
    UmockdevUsbDevice& operator=(const UmockdevUsbDevice&) = delete;

    const std::string& Error() const { return error_; }
    const std::string& Node() const { return node_; }

    // ---- What the host did ----
    int Opens() const;           // open files of the node so far
    int Calls() const;           // usbfs calls of any kind
    bool KernelDriverBound() const;
    int Detaches() const;        // kernel driver disconnects
    int Attaches() const;        // kernel driver connects
    // usbfs calls the kernel would refuse because the caller had not claimed
    // the interface, and other misuse.
    std::vector<std::string> HostMistakes() const;
    bool ClaimedNow() const;

    // ---- A device that does not complete ----
    // The next `count` URBs submitted (by any open file) are held: a held
    // URB on an in pipe first gets up to `inFirst` bytes from the logger
    // (what moved before the host gave up), the logger sees nothing else of
    // it; a discard completes it as cancelled with those bytes, the unplug
    // as the device gone. For tests of the host's deadlines and cancels.
    void HoldUrbs(int count, std::uint32_t inFirst = 0);
    int HeldNow() const;   // URBs held and not yet discarded
    int Discards() const;  // URBs the host discarded

private:
    static int HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void ClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool Handle(UMockdevIoctlClient* client);
    void OnUnplugged();
    int PipeOf(unsigned endpoint) const;

    // A submitted URB the logger has not served yet: a hang holds it.
    struct HeldUrb {
        UMockdevIoctlData* urb = nullptr;
        UMockdevIoctlData* buffer = nullptr;  // null for no data
        int pipe = 0;
        std::optional<std::uint64_t> hang;    // the hang holding it; none: not tried yet
    };
    // Serves the held URBs of every client in order, as far as the logger
    // answers them now.
    void ServeHeld();
    // Moves the index-th held URB of `client` to the reaped ones with
    // `status` and `moved` bytes. Lock held.
    void CompleteHeld(UMockdevIoctlClient* client, std::size_t index, int status, std::uint32_t moved);

    struct Client {
        std::vector<UMockdevIoctlData*> done;  // completed URBs waiting to be reaped
        std::vector<UMockdevIoctlData*> hooked;  // URBs that HoldUrbs keeps from completing
        std::deque<HeldUrb> held;                // submitted, not completed, in order
        bool claimed = false;
    };

    UsbTestbed& testbed_;
    UsbDeviceOptions options_;
    std::shared_ptr<LoggerDevice> device_;
    std::string error_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string node_, sysPath_;
    std::uint8_t endpoints_[3] = {0x01, 0x81, 0x82};

    mutable std::mutex lock_;
    std::map<UMockdevIoctlClient*, Client> clients_;
    bool gone_ = false;
    bool driverBound_ = false;
    int opens_ = 0, calls_ = 0, detaches_ = 0, attaches_ = 0;
    int toHold_ = 0, discards_ = 0;
    std::uint32_t holdInFirst_ = 0;
    std::vector<std::string> mistakes_;
};

}  // namespace vkt::sim
