// The diagnostic log "VKT_API.log" (exports TTT_LogPrintf, TTT_LogPuts, VKT_LogDLL).
#pragma once

#include <string>

#include "VKT_API.h"
#include "platform/platform.h"

namespace vkt {

inline constexpr char kLogFileName[] = "VKT_API.log";

bool LoggingOn();

// The stamp that starts every log line: "Www Mmm DD hh:mm:ss,mmm" and a tab,
// with English names whatever the locale.
std::string FormatLogTimeStamp(const platform::LocalTime& t);

}  // namespace vkt
