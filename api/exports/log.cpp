// The diagnostic log's exports: TTT_LogPrintf, TTT_LogPuts, VKT_LogDLL.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "VKT_API.h"
#include "logger/diagnostic_log.h"
#include "logger/library_state.h"

extern "C" {

VKT_EXPORT void VKT_CALL TTT_LogPrintf(const char* format, ...) {
    if (!vkt::LoggingOn() || format == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
        std::string message(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, arguments);
        message.resize(static_cast<std::size_t>(length));
        vkt::WriteLogLine(message);
    }
    va_end(arguments);
}

VKT_EXPORT void VKT_CALL TTT_LogPuts(const char* text) {
    if (!vkt::LoggingOn() || text == nullptr) return;
    vkt::WriteLogLine(text);
}

VKT_EXPORT int VKT_CALL VKT_LogDLL(int on) {
    vkt::logSwitch.store(on);
    return on;
}

}  // extern "C"
