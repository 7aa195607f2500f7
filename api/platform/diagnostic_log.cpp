/*
 * Turns printf-style calls into stamped lines appended to the log file. LogPrintf forwards to
 * LogVPrintf, which drops the call while logSwitch is 0 and otherwise formats the whole text in
 * memory for WriteLogLine. WriteLogLine does not test the switch itself, so a direct call writes
 * even while it is 0.
 */
#include "platform/diagnostic_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace vkt {

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatLogTimeStamp(const platform::LocalTime& t) {
    char clockText[32];
    // The double modulo keeps the index inside the table for out-of-range values: month 0 gives
    // -1, then 11, "Dec".
    std::snprintf(clockText, sizeof clockText, "%s %s %02d %02d:%02d:%02d", kWeekdays[(t.weekday % 7 + 7) % 7],
                  kMonths[((t.month - 1) % 12 + 12) % 12], t.day, t.hour, t.minute, t.second);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%.19s,%03hu\t", clockText, t.millisecond);
    return stamp;
}

void WriteLogLine(const std::string& message) {
    // The time is read once the file is held, so lines of waiting writers
    // land in the order of their stamps.
    platform::AppendLockedToFile(kLogFileName,
                                 [&message] { return FormatLogTimeStamp(platform::CurrentLocalTime()) + message; });
}

constinit std::atomic<int> logSwitch{0};

bool LoggingOn() { return logSwitch.load() != 0; }

void LogVPrintf(const char* format, va_list arguments) {
    if (!LoggingOn() || format == nullptr) return;
    va_list measure;
    // Measuring consumes a va_list, so it runs on a copy and `arguments` stays intact for the
    // second pass.
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    // One extra byte holds vsnprintf's terminating null; the resize below drops it again.
    std::string message(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, arguments);
    message.resize(static_cast<std::size_t>(length));
    WriteLogLine(message);
}

void LogPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogVPrintf(format, arguments);
    va_end(arguments);
}

}  // namespace vkt
