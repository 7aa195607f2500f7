/*
 * Turns printf-style or plain text into time-stamped lines and appends them to the log file while
 * a process-wide switch is on. Both text exports test that switch first, so with logging off, the
 * initial state, nothing is formatted or written. The stamp is taken when the line is written, not
 * when the text was prepared. No newline is added on this path: callers end their own text.
 */
#include "diagnostic_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace vkt {

namespace {

std::atomic<int> logSwitch{0};

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatLogTimeStamp(const platform::LocalTime& t) {
    char clockText[32];
    // The double modulo keeps both table indexes in range even for bad input: weekday -1 gives 6,
    // "Sat", and month 0 gives 11, "Dec".
    std::snprintf(clockText, sizeof clockText, "%s %s %02d %02d:%02d:%02d", kWeekdays[(t.weekday % 7 + 7) % 7],
                  kMonths[((t.month - 1) % 12 + 12) % 12], t.day, t.hour, t.minute, t.second);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%.19s,%03hu\t", clockText, t.millisecond);
    return stamp;
}

namespace {

// The whole line is built first and written with one locked append, so that
// lines of several threads or processes never mix and none is dropped.
void WriteLine(const std::string& message) {
    std::string line = FormatLogTimeStamp(platform::CurrentLocalTime());
    line += message;
    platform::AppendLockedToFile(kLogFileName, line.data(), line.size());
}

}  // namespace

bool LoggingOn() { return logSwitch.load() != 0; }

}  // namespace vkt

extern "C" {

VKT_EXPORT void VKT_CALL TTT_LogPrintf(const char* format, ...) {
    if (!vkt::LoggingOn() || format == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    // Measuring uses up the list it is given, so it works on a copy and `arguments` stays fresh
    // for the second pass.
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
        // One byte more than the text for the terminator, which the resize below drops again.
        std::string message(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, arguments);
        message.resize(static_cast<std::size_t>(length));
        vkt::WriteLine(message);
    }
    va_end(arguments);
}

VKT_EXPORT void VKT_CALL TTT_LogPuts(const char* text) {
    if (!vkt::LoggingOn() || text == nullptr) return;
    vkt::WriteLine(text);
}

VKT_EXPORT int VKT_CALL VKT_LogDLL(int on) {
    vkt::logSwitch.store(on);
    return on;
}

}  // extern "C"
