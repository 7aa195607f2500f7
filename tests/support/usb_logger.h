// The emulated logger plugged in as a USB device (umockdev), with the
// device and controller that SimLogger builds for the socket.
#pragma once

#include <memory>

#include "logger_controller.h"
#include "logger_device.h"
#include "umockdev_usb_device.h"
#include "volumes/volume.h"

namespace vkt::test {

using sim::UsbTestbed;
using UsbLoggerOptions = sim::UsbDeviceOptions;

// Unlike SimLogger, it checks nothing when destroyed: the owner has to read HostMistakes() and the
// device's HostProtocolErrors() before letting it go, as UsbFixture::TearDown does. That fixture
// also destroys it before the testbed it was plugged into.
class UsbLogger {
public:
    UsbLogger(UsbTestbed& testbed, std::shared_ptr<sim::Volume> volume, UsbLoggerOptions options = {});
    UsbLogger(const UsbLogger&) = delete;
    UsbLogger& operator=(const UsbLogger&) = delete;

    sim::LoggerDevice& device() { return *device_; }
    sim::LoggerController& controller() { return *controller_; }
    sim::UmockdevUsbDevice& usb() { return *usb_; }
    const std::string& Node() const { return usb_->Node(); }
    // Acts on the emulated device alone; the USB object stays, so its counters can still be read
    // afterwards.
    void Unplug() { device_->Unplug(); }
    int Opens() const { return usb_->Opens(); }
    int Calls() const { return usb_->Calls(); }
    bool KernelDriverBound() const { return usb_->KernelDriverBound(); }
    int Detaches() const { return usb_->Detaches(); }
    int Attaches() const { return usb_->Attaches(); }
    std::vector<std::string> HostMistakes() const { return usb_->HostMistakes(); }
    bool ClaimedNow() const { return usb_->ClaimedNow(); }
    // The next `count` URBs are held (UmockdevUsbDevice::HoldUrbs).
    void HoldUrbs(int count, std::uint32_t inFirst = 0) { usb_->HoldUrbs(count, inFirst); }
    int HeldNow() const { return usb_->HeldNow(); }
    int Discards() const { return usb_->Discards(); }

private:
    // Members are destroyed in reverse order, so the USB side goes first, while this object still
    // holds the device and the controller.
    std::shared_ptr<sim::LoggerDevice> device_;
    std::shared_ptr<sim::LoggerController> controller_;
    std::unique_ptr<sim::UmockdevUsbDevice> usb_;
};

}  // namespace vkt::test
