// The diagnostic log's exports: TTT_LogPrintf, TTT_LogPuts, VKT_LogDLL.
#include <cstdarg>

#include "VKT_API.h"
#include "platform/diagnostic_log.h"
#include "logger/library_state.h"

extern "C" {

VKT_EXPORT void VKT_CALL TTT_LogPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // A variadic call cannot pass on its "..." directly, so the arguments travel as a va_list.
    vkt::LogVPrintf(format, arguments);
    va_end(arguments);
}

// Text is written as it stands: a percent sign in it is not a format.
VKT_EXPORT void VKT_CALL TTT_LogPuts(const char* text) {
    if (!vkt::LoggingOn() || text == nullptr) return;
    vkt::WriteLogLine(text);
}

VKT_EXPORT int VKT_CALL VKT_LogDLL(int on) {
    vkt::logSwitch.store(on);
    return on;
}

}  // extern "C"
