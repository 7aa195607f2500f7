/*
 * Opens a logger's handle and words the reasons when an operation fails. Open leaves the handle
 * that Details asks for the last error, and Cause joins that to the status's own text. OpenLogger
 * turns each failed status into one line on stderr.
 */
#include "logger.h"

#include <cstdio>
#include <vector>

namespace vkt {

std::string NoLoggerText(const DeviceChoice& choice) {
    std::string text = choice.name.empty() ? "no logger plugged in" : "no logger " + choice.name + " plugged in";
    if (choice.waitMs > 0) {
        char waited[32];
        // Whole seconds go without a decimal: 2000 gives "2 s", 1500 gives "1.5 s".
        if (choice.waitMs % 1000 == 0) {
            std::snprintf(waited, sizeof waited, " (waited %u s)", choice.waitMs / 1000);
        } else {
            std::snprintf(waited, sizeof waited, " (waited %.1f s)", choice.waitMs / 1000.0);
        }
        text += waited;
    }
    return text;
}

vktl_status Logger::Open(const DeviceChoice& choice) {
    // A handle from an earlier Open would be lost when handle_ is overwritten.
    Close();
    const char* name = choice.name.empty() ? nullptr : choice.name.c_str();
    return choice.waitMs > 0 ? vktl_open_wait(name, choice.waitMs, &handle_) : vktl_open(name, &handle_);
}

void Logger::Close() {
    vktl_close(handle_);
    // Keeps the destructor, or another Close, from closing the same handle twice.
    handle_ = nullptr;
}

std::string Logger::Details() const {
    if (handle_ == nullptr) return "";
    // Asked without a buffer first, for the length alone; the extra byte below holds the
    // terminating zero.
    const std::size_t length = vktl_last_error(handle_, nullptr, 0);
    std::vector<char> text(length + 1);
    vktl_last_error(handle_, text.data(), text.size());
    return text.data();
}

std::string Logger::Cause(vktl_status status) const {
    const std::string details = Details();
    const std::string text = vktl_strerror(status);
    // Details that only repeat the status's text are left out, so that no message says it twice.
    return details.empty() || details == text ? text : text + " (" + details + ")";
}

bool OpenLogger(const DeviceChoice& choice, Logger& logger, const std::string& prefix) {
    const vktl_status status = logger.Open(choice);
    if (status == VKTL_OK) return true;
    if (status == VKTL_NOT_FOUND) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), NoLoggerText(choice).c_str());
    } else if (status == VKTL_BAD_ARGUMENT) {
        std::fprintf(stderr, "%sno logger can be named '%s' ('vkt devices' lists them)\n", prefix.c_str(),
                     choice.name.c_str());
    } else {
        std::fprintf(stderr, "%sthe logger cannot be opened: %s\n", prefix.c_str(), vktl_strerror(status));
    }
    return false;
}

}  // namespace vkt
