// The EZ-USB driver's device objects on Windows, through CreateFileA and
// DeviceIoControl. Only ANSI (...A) functions are called, so the paths the
// library builds are taken as they stand.
#include "platform/devices/device_backend.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace vkt::platform::devices {

namespace {

// ERROR_NO_SUCH_DEVICE, missing from some SDKs' headers.
constexpr DWORD kNoSuchDevice = 433;

struct Win32Device {
    HANDLE handle;
    std::atomic<bool> gone{false};
    char path[260];
};

// Opens a device object with the access the driver expects of its callers:
// write access only, shared with other writers, no overlapped I/O.
HANDLE OpenDeviceObjectHandle(const char* path) {
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A call that failed with a plain "device error" may be a stall of the pipe
// (the device refused this transfer) or the device's removal, which the driver
// reports the same way for the requests that were under way. The device object
// disappears with the device, so it tells the two apart.
bool DeviceObjectStillThere(const char* path) {
    HANDLE probe = OpenDeviceObjectHandle(path);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return true;
    }
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_DEV_NOT_EXIST &&
           error != ERROR_DEVICE_NOT_CONNECTED && error != kNoSuchDevice;
}

bool MeansDeviceGone(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case kNoSuchDevice:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEVICE_REMOVED:
            return true;
        default:
            return false;
    }
}

// ---- Device objects ----------------------------------------------------------
//
// CreateFileA on a device object does not wait for the device: the driver
// completes the open itself, so an open never blocks on a logger that does not
// answer. Such a logger shows at its first transfer instead.

void* DriverOpen(const char* path, OpenFailure* failure, std::string* where, std::chrono::steady_clock::time_point) {
    *failure = OpenFailure::kNotThere;
    *where = path ? path : "";
    if (path == nullptr || std::strlen(path) >= sizeof(Win32Device::path)) return nullptr;
    HANDLE handle = OpenDeviceObjectHandle(path);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED) *failure = OpenFailure::kPermissionDenied;
        return nullptr;
    }
    auto* device = new (std::nothrow) Win32Device;
    if (device == nullptr) {
        CloseHandle(handle);
        *failure = OpenFailure::kFailed;
        return nullptr;
    }
    device->handle = handle;
    std::strcpy(device->path, path);
    return device;
}

// The device counts as gone when the driver says it is not connected or no
// longer exists, when the handle is no longer valid, or when a plain device
// error (or a request cancelled by the removal) comes while the device object
// itself has disappeared. A refused transfer (a stalled pipe) keeps its device
// object and is kFailed: the next call may pass.
ControlResult DriverControl(void* opaque, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) {
    if (returned) *returned = 0;
    if ((inLength > 0 && in == nullptr) || (outLength > 0 && out == nullptr)) return ControlResult::kFailed;
    auto* device = static_cast<Win32Device*>(opaque);
    if (device->gone.load()) return ControlResult::kDeviceGone;

    DWORD moved = 0;
    // The driver reads its control record from the input buffer only; the
    // cast drops a const the API does not express.
    if (DeviceIoControl(device->handle, code, const_cast<void*>(in), inLength, out, outLength, &moved, nullptr)) {
        if (returned) *returned = moved;
        return ControlResult::kOk;
    }
    DWORD error = GetLastError();
    bool gone = MeansDeviceGone(error);
    if (!gone && (error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED))
        gone = !DeviceObjectStillThere(device->path);
    if (gone) {
        device->gone.store(true);
        return ControlResult::kDeviceGone;
    }
    return ControlResult::kFailed;
}

void DriverClose(void* opaque) {
    auto* device = static_cast<Win32Device*>(opaque);
    CloseHandle(device->handle);
    delete device;
}

// The mutex "VKT_DeviceLock_Ezusb-0" of the user's session, shared by exactly
// the processes that reach this device object.
bool DriverLockName(const char* path, std::string* name, bool* lockFile) {
    *lockFile = false;
    const char* device = DeviceObjectName(path);
    if (device == nullptr || *device == '\0' || std::strchr(device, '\\') != nullptr || std::strlen(device) > 200) return false;
    *name = std::string("VKT_DeviceLock_") + device;
    return true;
}

// The driver numbers its device objects from 0 without gaps while devices
// stay plugged in; a few beyond the first missing one are tried as well, as
// a device unplugged in between leaves its number free.
constexpr int kDriverObjectsTried = 16;

void DriverList(std::vector<std::string>* names) {
    for (int n = 0; n < kDriverObjectsTried; ++n) {
        const std::string name = "Ezusb-" + std::to_string(n);
        HANDLE probe = OpenDeviceObjectHandle(DeviceObjectPath(name.c_str()).c_str());
        if (probe == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_ACCESS_DENIED) names->push_back(name);
            continue;
        }
        CloseHandle(probe);
        names->push_back(name);
    }
}

void DriverDescribe(const char* path, std::string* report) {
    *report += std::string("driver: no device object ") + (path ? path : "") + "\n";
}

}  // namespace

const Backend kDriverDevices = {"driver", DriverOpen, DriverControl, nullptr, nullptr, DriverClose, DriverLockName,
                                nullptr,  nullptr,    DriverList,  DriverDescribe};

}  // namespace vkt::platform::devices
