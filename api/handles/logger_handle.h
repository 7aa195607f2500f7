// What a handle of vktl.h is, and the steps every operation on one shares:
// reaching the logger afresh and noting how the last operation ended.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "logger/volume_reader.h"
#include "transport/device_channel.h"
#include "vktl.h"

struct vktl_logger {
    vkt::DeviceChannel channel;
    std::string name;   // the device object it reaches; empty only while the first of Ezusb-0..2 is looked for
    mutable std::mutex errorLock;
    std::string lastError;  // guarded by errorLock
};

namespace vkt::handles {

// Opens the handle's channel anew. VKTL_OK, or VKTL_NOT_FOUND (VKTL_BUSY: the
// logger is there but took no connection throughout the wait limit) with the
// details noted.
vktl_status Reach(vktl_logger* logger);

// The logger's directory read once into *list. VKTL_OK, or the failure
// noted.
vktl_status ReadListing(vktl_logger* logger, vkt::DirEntryList* list);

// Notes the details of a failure (printf-style) and returns `status`.
vktl_status Fail(vktl_logger* logger, vktl_status status, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
// Notes that a step did its work (no log line).
vktl_status Succeed(vktl_logger* logger);
// Notes that the operation did its work, and logs what it did
// (printf-style).
vktl_status Done(vktl_logger* logger, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The status of a command on the channel that failed: the logger gone, held
// by another program, or not answering (`otherwise`).
vktl_status CommandFailure(const vktl_logger* logger, vktl_status otherwise);
// Notes a failed command with CommandFailure's status. The details
// (printf-style) say what failed; when another program held the logger all
// along, they say that instead, as nothing was asked of the logger.
vktl_status FailCommand(vktl_logger* logger, vktl_status otherwise, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

}  // namespace vkt::handles
