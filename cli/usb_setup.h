// vkt usb-setup (POSIX): the system's list of USB loggers and the udev rule
// made from it.
#pragma once
#include "tool.h"

namespace vkt {

int UsbSetup(const Arguments& args);
// vkt usb-setup --help, after its usage line.
extern const char kUsbSetupHelp[];

}  // namespace vkt
