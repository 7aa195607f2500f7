// The diagnostic log "VKT_API.log" in the caller's current directory, below
// every layer that writes it: the device backends, the transport and the
// logger's side call LogPrintf. The exports that write it (TTT_LogPrintf,
// TTT_LogPuts) and switch it (VKT_LogDLL) are in exports/log.cpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/platform.h"

namespace vkt {

inline constexpr char kLogFileName[] = "VKT_API.log";

// VKT_LogDLL's switch: lines are written while it is not 0.
extern constinit std::atomic<int> logSwitch;

bool LoggingOn();

// Formats one line as printf does and writes it (WriteLogLine) while the log
// is on. The line carries its own "\n".
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void LogPrintf(const char* format, ...);
void LogVPrintf(const char* format, va_list arguments);

// The stamp that starts every log line: "Www Mmm DD hh:mm:ss,mmm" and a tab,
// with English names whatever the locale.
std::string FormatLogTimeStamp(const platform::LocalTime& t);

// Writes one line (`message` after the time stamp, read once the file is
// locked) with one locked append, so that lines of several threads or
// processes never mix, none is dropped, and their stamps follow their order.
void WriteLogLine(const std::string& message);

}  // namespace vkt
