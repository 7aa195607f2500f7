// The device objects of platform.h, dispatched to the backends of this
// build (device_backend.h).
//
// Which backend serves "\\.\Ezusb-N": the backends are asked in the order of
// kBackends, and the first that opens the name serves it. On POSIX that is
// the emulator's socket Ezusb-N when it is in the device directory and
// answers, otherwise the N-th USB logger (see usb_devices_libusb.cpp). The
// environment variable VKT_DEVICES ("socket", "usb", or both, comma
// separated) restricts the library to the kinds it names.
//
// VKT_DEVICE_REPORT names a file to which every open that finds nothing
// appends where it looked, one line per place (`vkt plugged --verbose` shows
// it).
#include "platform/devices/device_backend.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vkt::platform {

using devices::Backend;
using devices::OpenFailure;

namespace {

constexpr const Backend* kBackends[] = {
#ifdef VKT_WITH_SOCKET_DEVICES
    &devices::kSocketDevices,
#endif
#ifdef VKT_WITH_LIBUSB
    &devices::kUsbDevices,
#endif
#ifdef VKT_WITH_DRIVER_DEVICES
    &devices::kDriverDevices,
#endif
    nullptr,  // keeps the array valid in a build without device backends
};

struct DeviceObject {
    const Backend* backend;
    void* device;
};

// Whether VKT_DEVICES lets the library use `kind` (every kind when unset or empty).
bool KindAllowed(const char* kind) {
    const char* allowed = std::getenv("VKT_DEVICES");
    if (allowed == nullptr || *allowed == '\0') return true;
    const std::size_t length = std::strlen(kind);
    for (const char* p = allowed; *p != '\0';) {
        const char* end = std::strchr(p, ',');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n == length && std::strncmp(p, kind, n) == 0) return true;
        p += n;
        if (*p == ',') ++p;
    }
    return false;
}

const char* NameOf(const char* path) {
    const char* name = DeviceObjectName(path);
    return name != nullptr ? name : path;
}

bool ReportWanted() {
    const char* file = std::getenv("VKT_DEVICE_REPORT");
    return file != nullptr && *file != '\0';
}

void Report(const char* path, const std::string& lines) {
    if (!ReportWanted() || lines.empty()) return;
    const char* file = std::getenv("VKT_DEVICE_REPORT");
    std::string text;
    const std::string prefix = std::string(NameOf(path)) + ": ";
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        text += prefix + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    // The file is the caller's own (vkt makes it for --verbose); a holder
    // of it still delays an open by a second at most.
    AppendLockedToFile(file, [&text] { return text; }, 1000);
}

}  // namespace

DeviceHandle OpenDevice(const char* path, std::chrono::steady_clock::time_point busyUntil, bool* busy) {
    if (busy != nullptr) *busy = false;
    if (path == nullptr) return kInvalidDevice;
    std::string report;
    for (const Backend* backend : kBackends) {
        if (backend == nullptr) continue;
        if (!KindAllowed(backend->kind)) {
            report += std::string(backend->kind) + ": not looked at (VKT_DEVICES=" + std::getenv("VKT_DEVICES") + ")\n";
            continue;
        }
        OpenFailure failure = OpenFailure::kNotThere;
        std::string where;
        void* device = backend->open(path, &failure, &where, busyUntil);
        if (device != nullptr) {
            auto* object = new (std::nothrow) DeviceObject{backend, device};
            if (object == nullptr) {
                backend->close(device);
                return kInvalidDevice;
            }
            return reinterpret_cast<DeviceHandle>(object);
        }
        // A device object that is there but busy is the one the name means:
        // no other backend's object stands in for it.
        if (failure == OpenFailure::kBusy) {
            if (busy != nullptr) *busy = true;
            report += std::string(backend->kind) + ": " + where + ": too busy to take another connection\n";
            break;
        }
        if (failure == OpenFailure::kPermissionDenied)
            report += std::string(backend->kind) + ": " + where + ": permission denied\n";
        else if (failure == OpenFailure::kFailed)
            report += std::string(backend->kind) + ": " + where + ": does not answer\n";
        else if (ReportWanted())
            backend->describe(path, &report);
    }
    Report(path, report);
    return kInvalidDevice;
}

ControlResult DeviceControl(DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inLength,
                            void* out, std::uint32_t outLength, std::uint32_t* returned) {
    if (handle == kNoDevice || handle == kInvalidDevice) {
        if (returned) *returned = 0;
        return ControlResult::kDeviceGone;
    }
    auto* object = reinterpret_cast<DeviceObject*>(handle);
    if (object->backend->control != nullptr)
        return object->backend->control(object->device, code, in, inLength, out, outLength, returned);
    return devices::ControlResultOf(DeviceTransfer(handle, code, in, inLength, out, outLength, kNoDeadline, nullptr),
                                    returned);
}

void TransferCancel::Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_.store(true, std::memory_order_release);
    if (wake_) {
        std::function<void()> wake = std::move(wake_);
        wake_ = nullptr;
        wake();
    }
}

void TransferCancel::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    set_.store(false, std::memory_order_release);
}

bool TransferCancel::Watch(std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(lock_);
    if (set_.load(std::memory_order_acquire)) return false;
    wake_ = std::move(wake);
    return true;
}

void TransferCancel::Unwatch() {
    // Set calls the waker while it holds the lock, so taking it here waits
    // for that call to return.
    std::lock_guard<std::mutex> guard(lock_);
    wake_ = nullptr;
}

// A PendingTransfer is the backend's own record of the transfer; the handle
// says whose.
PendingTransfer* SubmitTransfer(DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inLength,
                                void* buffer, std::uint32_t length, TransferResult* failed) {
    TransferResult ignored;
    TransferResult& why = failed != nullptr ? *failed : ignored;
    if (handle == kNoDevice || handle == kInvalidDevice) {
        why = TransferResult{TransferStatus::kDeviceGone, 0};
        return nullptr;
    }
    auto* object = reinterpret_cast<DeviceObject*>(handle);
    return static_cast<PendingTransfer*>(object->backend->submit(object->device, code, in, inLength, buffer, length,
                                                                 &why));
}

TransferResult CollectTransfer(DeviceHandle handle, PendingTransfer* transfer,
                               std::chrono::steady_clock::time_point deadline, TransferCancel* cancel) {
    if (transfer == nullptr || handle == kNoDevice || handle == kInvalidDevice)
        return TransferResult{TransferStatus::kFailed, 0};
    auto* object = reinterpret_cast<DeviceObject*>(handle);
    return object->backend->collect(object->device, transfer, deadline, cancel);
}

TransferResult DeviceTransfer(DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inLength,
                              void* buffer, std::uint32_t length, std::chrono::steady_clock::time_point deadline,
                              TransferCancel* cancel) {
    // Nothing reaches the device once the cancel is set.
    if (cancel != nullptr && cancel->IsSet()) return TransferResult{TransferStatus::kCancelled, 0};
    TransferResult failed;
    PendingTransfer* pending = SubmitTransfer(handle, code, in, inLength, buffer, length, &failed);
    if (pending == nullptr) return failed;
    return CollectTransfer(handle, pending, deadline, cancel);
}

void CloseDevice(DeviceHandle handle) {
    if (handle == kNoDevice || handle == kInvalidDevice) return;
    auto* object = reinterpret_cast<DeviceObject*>(handle);
    object->backend->close(object->device);
    delete object;
}

void AcquireDevice(DeviceHandle handle) {
    if (handle == kNoDevice || handle == kInvalidDevice) return;
    auto* object = reinterpret_cast<DeviceObject*>(handle);
    if (object->backend->acquire) object->backend->acquire(object->device);
}

void ReleaseDevice(DeviceHandle handle) {
    if (handle == kNoDevice || handle == kInvalidDevice) return;
    auto* object = reinterpret_cast<DeviceObject*>(handle);
    if (object->backend->release) object->backend->release(object->device);
}

std::vector<DeviceObjectInfo> ListDeviceObjects() {
    std::vector<DeviceObjectInfo> objects;
    for (const Backend* backend : kBackends) {
        if (backend == nullptr || !KindAllowed(backend->kind)) continue;
        std::vector<std::string> names;
        backend->list(&names);
        for (std::string& name : names) objects.push_back(DeviceObjectInfo{std::move(name), backend->kind});
    }
    return objects;
}

bool DeviceLockKey(const char* path, std::string* key) { return devices::DeviceLockName(path, key, nullptr); }

bool devices::DeviceLockName(const char* path, std::string* name, bool* lockFile) {
    bool file = false;
    for (const Backend* backend : kBackends) {
        if (backend == nullptr || !KindAllowed(backend->kind)) continue;
        if (backend->lockName(path, name, &file)) {
            if (lockFile != nullptr) *lockFile = file;
            return true;
        }
    }
    return false;
}

}  // namespace vkt::platform
