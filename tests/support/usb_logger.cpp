/*
 * Wires the emulated device, its controller and a umockdev USB device together in one constructor.
 * The controller is attached before the USB side is made, and it asks for the time anew on each
 * call, so it follows the library's active clock.
 */
#include "usb_logger.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "volumes/fat32_volume.h"

namespace vkt::test {

UsbLogger::UsbLogger(UsbTestbed& testbed, std::shared_ptr<sim::Volume> volume, UsbLoggerOptions options)
    : device_(std::make_shared<sim::LoggerDevice>(std::move(volume))),
      controller_(std::make_shared<sim::LoggerController>([] { return platform::NowMilliseconds(); })) {
    device_->SetFrameController(controller_);
    // An erase-all empties a generated volume once the logger's busy time is over.
    if (auto fat = std::dynamic_pointer_cast<sim::Fat32Volume>(device_->CurrentVolume()))
        controller_->SetEraseDoneCallback([fat] { fat->EraseRecordings(); });
    if (!testbed.Ok()) ADD_FAILURE() << "umockdev cannot make a testbed";
    usb_ = std::make_unique<sim::UmockdevUsbDevice>(testbed, device_, options);
    // Recorded as a test failure only; the object is constructed either way.
    if (!usb_->Error().empty()) ADD_FAILURE() << usb_->Error();
}

}  // namespace vkt::test
