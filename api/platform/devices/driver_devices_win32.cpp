// The EZ-USB driver's device objects on Windows, through CreateFileA and
// DeviceIoControl (overlapped where the driver allows it), with the waits of
// transfer_win32.h. Only ANSI (...A) functions are called, so the paths the
// library builds are taken as they stand.
#include "platform/devices/device_backend.h"
#include "platform/transfer_win32.h"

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
#include <vector>

namespace vkt::platform::devices {

namespace {

// ERROR_NO_SUCH_DEVICE, missing from some SDKs' headers.
constexpr DWORD kNoSuchDevice = 433;

struct Win32Device {
    HANDLE handle;
    bool overlapped;  // opened for overlapped I/O
    std::atomic<bool> gone{false};
    char path[260];
};

// Opens a device object with the access the driver expects of its callers:
// write access only, shared with other writers; `flags` FILE_FLAG_OVERLAPPED
// or 0.
HANDLE OpenDeviceObjectHandle(const char* path, DWORD flags = 0) {
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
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
//
// The device object is opened for overlapped I/O, so that a transfer can be
// waited for with a deadline and cancelled (CancelIoEx). A driver that refuses
// overlapped opens gets a handle without; its transfers are synchronous calls
// on the collecting thread, which a watcher thread cancels with
// CancelSynchronousIo.

void* DriverOpen(const char* path, OpenFailure* failure, std::string* where, std::chrono::steady_clock::time_point) {
    *failure = OpenFailure::kNotThere;
    *where = path ? path : "";
    if (path == nullptr || std::strlen(path) >= sizeof(Win32Device::path)) return nullptr;
    bool overlapped = true;
    HANDLE handle = OpenDeviceObjectHandle(path, FILE_FLAG_OVERLAPPED);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            overlapped = false;
            handle = OpenDeviceObjectHandle(path);
        }
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_ACCESS_DENIED) *failure = OpenFailure::kPermissionDenied;
            return nullptr;
        }
    }
    auto* device = new (std::nothrow) Win32Device;
    if (device == nullptr) {
        CloseHandle(handle);
        *failure = OpenFailure::kFailed;
        return nullptr;
    }
    device->handle = handle;
    device->overlapped = overlapped;
    std::strcpy(device->path, path);
    return device;
}

// The device counts as gone when the driver says it is not connected or no
// longer exists, when the handle is no longer valid, or when a plain device
// error (or a request cancelled by the removal) comes while the device object
// itself has disappeared. A refused transfer (a stalled pipe) keeps its device
// object and is kFailed: the next call may pass.
TransferStatus FailedCall(Win32Device* device, DWORD error) {
    bool gone = MeansDeviceGone(error);
    if (!gone && (error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED))
        gone = !DeviceObjectStillThere(device->path);
    if (gone) {
        device->gone.store(true);
        return TransferStatus::kDeviceGone;
    }
    return TransferStatus::kFailed;
}

// One transfer between its submit and its collect.
struct DriverTransfer {
    OVERLAPPED overlapped{};  // of an overlapped device; hEvent a manual-reset event
    bool pending = false;     // the overlapped call is under way
    win32::IoOutcome atOnce;  // the overlapped call's outcome when it completed in DeviceIoControl
    // The call, made when collected on a device without overlapped I/O. The
    // input is copied, as the caller's may be gone by then.
    std::uint32_t code = 0;
    std::vector<std::uint8_t> in;
    void* buffer = nullptr;
    std::uint32_t length = 0;
};

void FreeTransfer(DriverTransfer* transfer) {
    if (transfer->overlapped.hEvent != nullptr) CloseHandle(transfer->overlapped.hEvent);
    delete transfer;
}

void* DriverSubmit(void* opaque, std::uint32_t code, const void* in, std::uint32_t inLength, void* buffer,
                   std::uint32_t length, TransferResult* failed) {
    auto* device = static_cast<Win32Device*>(opaque);
    *failed = TransferResult{TransferStatus::kFailed, 0};
    if ((inLength > 0 && in == nullptr) || (length > 0 && buffer == nullptr)) return nullptr;
    if (device->gone.load()) {
        failed->status = TransferStatus::kDeviceGone;
        return nullptr;
    }
    auto* transfer = new (std::nothrow) DriverTransfer;
    if (transfer == nullptr) return nullptr;
    transfer->code = code;
    transfer->buffer = buffer;
    transfer->length = length;
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(in);
        transfer->in.assign(bytes, bytes + inLength);
    } catch (const std::bad_alloc&) {
        delete transfer;
        return nullptr;
    }
    if (!device->overlapped) return transfer;

    transfer->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (transfer->overlapped.hEvent == nullptr) {
        FreeTransfer(transfer);
        return nullptr;
    }
    void* input = transfer->in.empty() ? nullptr : transfer->in.data();
    DWORD ignored = 0;
    if (DeviceIoControl(device->handle, code, input, inLength, buffer, length, &ignored, &transfer->overlapped)) {
        DWORD moved = 0;
        GetOverlappedResult(device->handle, &transfer->overlapped, &moved, FALSE);
        transfer->atOnce = win32::IoOutcome{TransferStatus::kDone, 0, moved};
        return transfer;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        transfer->pending = true;
        return transfer;
    }
    FreeTransfer(transfer);
    failed->status = FailedCall(device, error);
    return nullptr;
}

TransferResult DriverCollect(void* opaque, void* record, std::chrono::steady_clock::time_point deadline,
                             TransferCancel* cancel) {
    auto* device = static_cast<Win32Device*>(opaque);
    auto* transfer = static_cast<DriverTransfer*>(record);
    win32::IoOutcome outcome;
    if (device->overlapped) {
        outcome = transfer->pending ? win32::WaitForOverlapped(device->handle, &transfer->overlapped, deadline, cancel)
                                    : transfer->atOnce;
    } else {
        outcome = win32::RunSynchronousIo(
            [device, transfer] {
                DWORD moved = 0;
                void* input = transfer->in.empty() ? nullptr : transfer->in.data();
                if (DeviceIoControl(device->handle, transfer->code, input, static_cast<DWORD>(transfer->in.size()),
                                    transfer->buffer, transfer->length, &moved, nullptr))
                    return win32::IoOutcome{TransferStatus::kDone, 0, moved};
                return win32::IoOutcome{TransferStatus::kFailed, GetLastError(), 0};
            },
            deadline, cancel);
    }
    FreeTransfer(transfer);

    TransferResult result{outcome.status, 0};
    switch (outcome.status) {
        case TransferStatus::kDone:
            result.bytes = outcome.bytes;
            break;
        case TransferStatus::kTimedOut:
        case TransferStatus::kCancelled:
            // Cancelled by us; a device that went away meanwhile says so.
            result.bytes = outcome.bytes;
            if (MeansDeviceGone(outcome.error)) {
                device->gone.store(true);
                result = TransferResult{TransferStatus::kDeviceGone, 0};
            }
            break;
        default:
            result.status = FailedCall(device, outcome.error);
            break;
    }
    return result;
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

const Backend kDriverDevices = {"driver",       DriverOpen, nullptr,        DriverSubmit, DriverCollect, DriverClose,
                                DriverLockName, nullptr,    nullptr,        DriverList,   DriverDescribe};

}  // namespace vkt::platform::devices
