// The device backends: the kinds of device object the library can reach,
// each behind the same small table of operations. platform.h's OpenDevice,
// DeviceControl and CloseDevice dispatch through them (device_objects.cpp),
// so nothing above the platform layer knows which kind a handle is.
//
// A build carries every backend its system has, side by side:
//   POSIX    kSocketDevices (the emulator's device objects, Unix-domain
//            sockets in the device directory) and, when built with libusb,
//            kUsbDevices (loggers on the USB bus, through usbfs)
//   Windows  kDriverDevices (the EZ-USB driver's device objects)
// Which one serves a name is decided at run time (device_objects.cpp).
//
// Every operation maps the OS's errors to the results below itself; the
// callers never see errno or a system error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vkt::platform::devices {

// Why an open found no device object.
enum class OpenFailure {
    kNotThere,          // this backend has no device object by that name
    kPermissionDenied,  // there is one, but this user may not open it
    kFailed,            // there is one, but it could not be opened or does not answer
    kBusy,              // there is one, but it stayed too busy to take this opener
};

struct Backend {
    // The backend's name in VKT_DEVICES and in the device report: "socket",
    // "usb" or "driver".
    const char* kind;

    // Opens the device object `path` ("\\.\Ezusb-N"). Null when this backend
    // has none by that name or it cannot be opened; *failure says which and
    // *where names what was tried (a socket or device node), for the report.
    // May block while the device answers the open, and, for a device that is
    // there but too busy to take the opener now, until `busyUntil` (real
    // time) while trying again (kBusy when it stays busy).
    void* (*open)(const char* path, OpenFailure* failure, std::string* where,
                  std::chrono::steady_clock::time_point busyUntil);

    // One device control call, with the contract of platform::DeviceControl.
    // Blocks until the device has answered; there is no time-out. Null in a
    // backend with `submit` and `collect` that has nothing of its own to do
    // here: DeviceControl then submits and collects without a limit.
    ControlResult (*control)(void* device, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                             std::uint32_t outLength, std::uint32_t* returned);

    // A transfer with a deadline and a cancel, started and collected apart,
    // with the contract of platform::SubmitTransfer and CollectTransfer:
    // `submit` returns the backend's record of the transfer (null when it
    // could not be started, *failed saying why) and never blocks on the
    // device; `collect` waits until the transfer ends, cancels it on the
    // deadline or the cancel and waits for the cancellation to complete,
    // frees the record and says how it ended. Every backend has both.
    void* (*submit)(void* device, std::uint32_t code, const void* in, std::uint32_t inLength, void* buffer,
                    std::uint32_t length, TransferResult* failed);
    TransferResult (*collect)(void* device, void* transfer, std::chrono::steady_clock::time_point deadline,
                              TransferCancel* cancel);

    // Closes what `open` returned. Never blocks on the device.
    void (*close)(void* device);

    // The name of the cross-process lock of the device object `path`, as this
    // backend would open it now: on POSIX the file whose locks are the
    // device's, a lock file the library makes when missing (*lockFile true)
    // or a file that is there, such as the device node (false); on Windows a
    // kernel object's name. False when the backend has no such device object.
    bool (*lockName)(const char* path, std::string* name, bool* lockFile);

    // Called when the caller starts and ends one command (all its calls) while
    // it holds the device's cross-process lock; null when the backend has
    // nothing to do then. A USB device object claims its interface only in
    // between, so that another process's open can claim it in turn.
    void (*acquire)(void* device);
    void (*release)(void* device);

    // Appends the names (without "\\.\") of the device objects this
    // backend has now, in a stable order: the emulator's sockets "Ezusb-N" by
    // N, USB loggers "usb-BUS-PORT.PORT" by bus and port, the driver's
    // objects "Ezusb-N" by N. Nothing is sent to a device.
    void (*list)(std::vector<std::string>* names);

    // Appends to *report one line per place this backend looks for `path`
    // (directories, configuration files, the devices it passed over).
    void (*describe)(const char* path, std::string* report);
};

// A transfer's end as DeviceControl reports it (the bytes moved into
// *returned, when given): a stall, a time-out or a cancel is a failed call.
inline ControlResult ControlResultOf(const TransferResult& result, std::uint32_t* returned) {
    if (returned) *returned = result.status == TransferStatus::kDone ? result.bytes : 0;
    switch (result.status) {
        case TransferStatus::kDone:
            return ControlResult::kOk;
        case TransferStatus::kDeviceGone:
            return ControlResult::kDeviceGone;
        default:
            return ControlResult::kFailed;
    }
}

// The build says which backends it carries (api/CMakeLists.txt).
#ifdef VKT_WITH_SOCKET_DEVICES
extern const Backend kSocketDevices;
#endif
#ifdef VKT_WITH_LIBUSB
extern const Backend kUsbDevices;
// Gives every interface whose kernel driver this process detached back to
// that driver. Runs when the library is unloaded or the process ends.
void GiveBackKernelDrivers();
#endif
#ifdef VKT_WITH_DRIVER_DEVICES
extern const Backend kDriverDevices;
#endif

// The name of the cross-process lock of the device object `path` (see
// Backend::lockName), taken from the backend that serves `path` now. False
// when none does. `lockFile` may be null.
bool DeviceLockName(const char* path, std::string* name, bool* lockFile);

}  // namespace vkt::platform::devices
