// The emulated logger served as a USB device through umockdev: a device in
// the testbed's sysfs and /dev, whose usbfs calls (submit, reap, discard,
// claim, release, clear-halt, the kernel-driver calls, capabilities) are
// answered by the emulator's own LoggerDevice (the Bulk-Only target, SCSI
// unit and controller that vkt-logger-sim serves).
//
// The usbfs calls are answered on umockdev's worker thread; everything a
// test reads from here is guarded by the object's lock.
//
// The testbed redirects /sys and /dev for the whole process: programs that
// use it link libumockdev-preload and stay in executables of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger_controller.h"
#include "logger_device.h"
#include "volumes/volume.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace vkt::test {

// One per process, made before any thread starts (it sets UMOCKDEV_DIR) and
// before the library's first open.
class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;
    UMockdevTestbed* get() { return testbed_; }
    std::string RootDir() const;

private:
    UMockdevTestbed* testbed_;
};

struct UsbLoggerOptions {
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

class UsbLogger {
public:
    UsbLogger(UsbTestbed& testbed, std::shared_ptr<sim::Volume> volume, UsbLoggerOptions options = {});
    ~UsbLogger();
    UsbLogger(const UsbLogger&) = delete;
    UsbLogger& operator=(const UsbLogger&) = delete;

    sim::LoggerDevice& device() { return *device_; }
    sim::LoggerController& controller() { return *controller_; }
    const std::string& Node() const { return node_; }
    // Pulls the plug: every later usbfs call fails with ENODEV and the
    // system hears of the removal.
    void Unplug() { device_->Unplug(); }

    // ---- What the host did ----
    int Opens() const;           // open files of the node so far
    int Calls() const;           // usbfs calls of any kind
    bool KernelDriverBound() const;
    int Detaches() const;        // kernel driver disconnects
    int Attaches() const;        // kernel driver connects
    // usbfs calls the kernel would refuse because the caller had not claimed
    // the interface (or another open file had), and other misuse.
    std::vector<std::string> HostMistakes() const;
    bool ClaimedNow() const;

private:
    static int HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void ClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool Handle(UMockdevIoctlClient* client);
    void OnUnplugged();
    int PipeOf(unsigned endpoint) const;

    struct Client {
        std::vector<UMockdevIoctlData*> done;  // completed URBs waiting to be reaped
        bool claimed = false;
    };

    UsbTestbed& testbed_;
    UsbLoggerOptions options_;
    std::shared_ptr<sim::LoggerDevice> device_;
    std::shared_ptr<sim::LoggerController> controller_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string node_, sysPath_;
    std::uint8_t endpoints_[3] = {0x01, 0x81, 0x82};

    mutable std::mutex lock_;
    std::map<UMockdevIoctlClient*, Client> clients_;
    bool gone_ = false;
    bool driverBound_ = false;
    int opens_ = 0, calls_ = 0, detaches_ = 0, attaches_ = 0;
    std::vector<std::string> mistakes_;
};

}  // namespace vkt::test
