// The diagnostic log "VKT_API.log" in the caller's current directory, below
// every layer that writes it: the device backends, the transport and the
// logger's side call LogPrintf. The exports that write it (TTT_LogPrintf,
// TTT_LogPuts) and switch it (VKT_LogDLL) are in exports/log.cpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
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

// How long a line waits at most for the log file while another thread or
// program holds it; then the line is given up.
inline constexpr std::uint32_t kLogWaitMilliseconds = 100;

// The line that the first line to reach the file after lines were given up
// carries before its own message (with the same stamp).
inline constexpr char kLinesLostNote[] = "Error  TTT_LogPrintf: lines were lost while another program held the log.\n";

// Writes one line (`message` after the time stamp, read once the file is
// locked) with one locked append, so that lines of several threads or
// processes never mix and their stamps follow their order. A line waits at
// most kLogWaitMilliseconds for the file; if another holder keeps it that
// long, the line is given up, and so are the following ones that find the
// file held (each tries it once, without waiting), until a line gets the
// file again: that line comes after kLinesLostNote.
void WriteLogLine(const std::string& message);

}  // namespace vkt
