// Devices and handles: listing, open and close, names and errors.
#include "handles/logger_handle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "logger/library_state.h"
#include "logger/library_version.h"
#include "platform/diagnostic_log.h"
#include "platform/platform.h"

namespace vkt::handles {

// Connects the handle's channel: by name once the handle has one, otherwise to whichever logger
// the channel finds. A failure has already been logged and stored through Fail, so callers can
// return the status as it is. Besides opening, it serves the download as a test of whether the
// logger is still there after a failed read.
vktl_status Reach(vktl_logger* logger) {
    const bool opened = logger->name.empty() ? logger->channel.Open() : logger->channel.OpenNamed(logger->name.c_str());
    if (opened) return VKTL_OK;
    const char* name = logger->name.empty() ? "Ezusb-0..2" : logger->name.c_str();
    // There, but taking no more connections throughout the wait (many
    // programs opening it at once): busy, not missing.
    if (logger->channel.GaveUpWaiting())
        return Fail(logger, VKTL_BUSY, "%s: too busy to take another connection throughout the wait; try again", name);
    return Fail(logger, VKTL_NOT_FOUND, "%s: not there", name);
}

// Returns the status it was given, so a caller can fail and return in one statement. Text beyond
// 511 characters is cut.
vktl_status Fail(vktl_logger* logger, vktl_status status, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The diagnostic log, shared with the exports, gets every failure of a
    // handle with the logger's name.
    vkt::LogPrintf("Error  vktl %s: %s (%s)\n", logger->name.empty() ? "Ezusb-0..2" : logger->name.c_str(), text,
                   vktl_strerror(status));
    // The lock is taken only after formatting and logging, and covers just the assignment.
    // vktl_last_error reads the string under the same lock, so another thread does not see it half
    // replaced.
    std::lock_guard<std::mutex> guard(logger->errorLock);
    logger->lastError = text;
    return status;
}

vktl_status Succeed(vktl_logger* logger) {
    std::lock_guard<std::mutex> guard(logger->errorLock);
    logger->lastError.clear();
    return VKTL_OK;
}

// The text goes to the log only, so it is not formatted while logging is off; the stored error is
// cleared either way.
vktl_status Done(vktl_logger* logger, const char* format, ...) {
    if (vkt::LoggingOn()) {
        char text[512];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        vkt::LogPrintf("Status vktl %s: %s\n", logger->name.empty() ? "Ezusb-0..2" : logger->name.c_str(), text);
    }
    return Succeed(logger);
}

// Busy is tested before gone, and either one replaces the caller's own status. Nothing is logged
// or stored here, so it can also be used just to ask, as the download's CopyFailure does.
vktl_status CommandFailure(const vktl_logger* logger, vktl_status otherwise) {
    if (logger->channel.GaveUpWaiting()) return VKTL_BUSY;
    if (logger->channel.LastControlFailure() == platform::ControlResult::kDeviceGone) return VKTL_GONE;
    return otherwise;
}

// With VKTL_READ_FAILED passed in and the device gone, the caller's text is stored under
// VKTL_GONE. When busy, that text is dropped for the one about the lock.
vktl_status FailCommand(vktl_logger* logger, vktl_status otherwise, const char* format, ...) {
    const vktl_status status = CommandFailure(logger, otherwise);
    if (status == VKTL_BUSY)
        return Fail(logger, status, "its lock stayed taken throughout the wait; try again once the other program is done");
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Passed through "%s" because the text is already formatted: a percent sign in it must not be
    // read as a conversion.
    return Fail(logger, status, "%s", text);
}

}  // namespace vkt::handles

using namespace vkt::handles;

namespace {

// Cuts the text to fit and always terminates it: "hello" into 4 bytes gives "hel". Size 0 has to
// be turned away first, since size - 1 would wrap to a huge value.
void CopyText(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

// The strings are literals: they stay valid and must not be freed. A value outside the list falls
// out of the switch to the last return.
VKT_EXPORT const char* VKT_CALL vktl_strerror(vktl_status status) {
    switch (status) {
        case VKTL_OK: return "done";
        case VKTL_CANCELLED: return "cancelled";
        case VKTL_TARGET_FULL: return "the target's file system is full";
        case VKTL_NO_ROOM: return "too little free space for the recording";
        case VKTL_GONE: return "the logger has gone";
        case VKTL_READ_FAILED: return "a read from the logger failed";
        case VKTL_BAD_ARGUMENT: return "bad argument";
        case VKTL_NOT_FOUND: return "no such logger";
        case VKTL_BUSY: return "another program keeps the logger busy";
        case VKTL_NO_ANSWER: return "the logger's controller did not answer";
        case VKTL_DENIED: return "refused by the record state";
        case VKTL_NO_RECORDING: return "no such recording";
        case VKTL_WRITE_FAILED: return "a write to the target failed";
        case VKTL_NO_VOLUME: return "the logger's volume cannot be read";
        case VKTL_CHANGED: return "the recording changed on the logger during the download";
        case VKTL_IN_USE: return "a download is running";
        case VKTL_TIMED_OUT: return "timed out";
        case VKTL_NO_MEMORY: return "out of memory";
        case VKTL_RESTARTED: return "downloaded from the start: the part held was not this recording's";
    }
    return "unknown status";
}

VKT_EXPORT vktl_status VKT_CALL vktl_version(char* version, size_t versionSize, char* date, size_t dateSize) {
    char v[vkt::kVersionTextSize] = {}, d[vkt::kDateTextSize] = {};
    vkt::FormatLibraryVersion(v, d);
    // Both sizes are checked before either copy, so a refusal leaves both buffers untouched. A
    // size equal to the text length is too small, as the terminator needs a byte; a null pointer
    // skips that text.
    if ((version != nullptr && versionSize <= std::strlen(v)) || (date != nullptr && dateSize <= std::strlen(d)))
        return VKTL_BAD_ARGUMENT;
    CopyText(version, versionSize, v);
    CopyText(date, dateSize, d);
    return VKTL_OK;
}

VKT_EXPORT void VKT_CALL vktl_set_logging(int on) { vkt::logSwitch.store(on != 0 ? 1 : 0); }

VKT_EXPORT vktl_status VKT_CALL vktl_fixed_target(char* path, size_t size) {
    char folder[260];
    if (!vkt::platform::FixedDownloadFolder(folder, sizeof folder)) return VKTL_NOT_FOUND;
    const std::string target = std::string(folder) + vkt::platform::kPathSeparator + vkt::platform::kFixedDownloadFile;
    // Checked before the folder is made, so a call with too small a buffer creates nothing on
    // disk.
    if (path == nullptr || size <= target.size()) return VKTL_BAD_ARGUMENT;
    if (!vkt::platform::MakeDirectory(folder)) return VKTL_WRITE_FAILED;
    CopyText(path, size, target);
    return VKTL_OK;
}

// Returns how many devices were found, not how many were filled in: with 3 found and a capacity of
// 2, two entries are written and 3 is returned. A null array just asks for the number.
VKT_EXPORT int VKT_CALL vktl_list_devices(vktl_device_info* devices, int capacity) {
    const std::vector<vkt::platform::DeviceObjectInfo> objects = vkt::platform::ListDeviceObjects();
    for (int i = 0; devices != nullptr && i < capacity && static_cast<std::size_t>(i) < objects.size(); ++i) {
        vktl_device_info& info = devices[i];
        CopyText(info.name, sizeof info.name, objects[static_cast<std::size_t>(i)].name);
        CopyText(info.kind, sizeof info.kind, objects[static_cast<std::size_t>(i)].kind);
    }
    return static_cast<int>(objects.size());
}

// A timeout of 0 means a single attempt, since the time waited is then at once at the limit.
VKT_EXPORT vktl_status VKT_CALL vktl_open(const char* name, vktl_logger** logger) {
    return vktl_open_wait(name, 0, logger);
}

VKT_EXPORT vktl_status VKT_CALL vktl_open_wait(const char* name, unsigned timeoutMs, vktl_logger** logger) {
    if (logger == nullptr) return VKTL_BAD_ARGUMENT;
    *logger = nullptr;
    if (name != nullptr && std::strlen(name) >= VKTL_NAME_SIZE) return VKTL_BAD_ARGUMENT;
    vkt::WatchForks();
    auto* handle = new (std::nothrow) vktl_logger;
    if (handle == nullptr) return VKTL_NO_MEMORY;
    if (name != nullptr) handle->name = name;
    constexpr std::uint32_t kRetryMs = 200;
    vkt::platform::Clock& clock = vkt::platform::ActiveClock();
    const std::uint64_t start = clock.NowMilliseconds();
    for (;;) {
        const vktl_status reached = Reach(handle);
        if (reached == VKTL_OK) break;
        const std::uint64_t waited = clock.NowMilliseconds() - start;
        // A logger that is there but stayed busy throughout the wait limit
        // has been waited for already.
        if (reached == VKTL_BUSY || waited >= timeoutMs) {
            // The stored error text goes with the handle, so the caller is left with the status
            // alone.
            delete handle;
            return reached;
        }
        // The last pause is shortened to end at the limit: with 500 ms and instant attempts, tries
        // fall at about 0, 200, 400 and 500 ms.
        clock.SleepMilliseconds(static_cast<std::uint32_t>(std::min<std::uint64_t>(kRetryMs, timeoutMs - waited)));
    }
    // A handle on "the first" stays on the logger it found.
    if (handle->name.empty()) handle->name = handle->channel.DeviceName();
    // Also clears the error that failed attempts in the loop left in the handle.
    Done(handle, "opened");
    *logger = handle;
    return VKTL_OK;
}

VKT_EXPORT void VKT_CALL vktl_close(vktl_logger* logger) { delete logger; }

// The pointer leads into the handle's own string, so it must not be used after vktl_close.
VKT_EXPORT const char* VKT_CALL vktl_name(const vktl_logger* logger) {
    return logger == nullptr ? "" : logger->name.c_str();
}

// Returns the full length even when the copy was cut, so a caller can ask with a null buffer first
// and then provide one byte more than the result.
VKT_EXPORT size_t VKT_CALL vktl_last_error(const vktl_logger* logger, char* text, size_t size) {
    if (logger == nullptr) {
        CopyText(text, size, "");
        return 0;
    }
    std::lock_guard<std::mutex> guard(logger->errorLock);
    CopyText(text, size, logger->lastError);
    return logger->lastError.size();
}

}  // extern "C"
