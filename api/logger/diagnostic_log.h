// The diagnostic log "VKT_API.log" in the caller's current directory. The
// exports that write it (TTT_LogPrintf, TTT_LogPuts) and switch it
// (VKT_LogDLL) are in exports/log.cpp.
#pragma once

#include <string>

#include "platform/platform.h"

namespace vkt {

inline constexpr char kLogFileName[] = "VKT_API.log";

bool LoggingOn();

// The stamp that starts every log line: "Www Mmm DD hh:mm:ss,mmm" and a tab,
// with English names whatever the locale.
std::string FormatLogTimeStamp(const platform::LocalTime& t);

// Writes one line (`message` after the time stamp, read once the file is
// locked) with one locked append, so that lines of several threads or
// processes never mix, none is dropped, and their stamps follow their order.
void WriteLogLine(const std::string& message);

}  // namespace vkt
