// The logger a command works on: a handle of vktl.h on the logger that
// --device names (the first that answers without it), opened at once or
// within --wait, and the texts that say why an operation on it failed.
#pragma once
#include <string>

#include "tool.h"
#include "vktl.h"

namespace vkt {

// What "no logger" means for `choice`: "no logger plugged in", or for a
// named one "no logger Ezusb-1 plugged in"; with --wait, how long was waited.
std::string NoLoggerText(const DeviceChoice& choice);

// A handle, closed at the end of its scope.
class Logger {
public:
    Logger() = default;
    ~Logger() { vktl_close(handle_); }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens the logger of `choice` (waiting as it says); the status, no message.
    vktl_status Open(const DeviceChoice& choice);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    vktl_logger* get() const { return handle_; }
    // The device it reaches ("Ezusb-0").
    std::string Name() const { return vktl_name(handle_); }
    // What the last failed operation names ("recording 7: the logger lists
    // 3 recordings"); "" when it names nothing.
    std::string Details() const;
    // The status's text with the details behind it, for a message.
    std::string Cause(vktl_status status) const;

private:
    vktl_logger* handle_ = nullptr;
};

// Opens the logger of `choice`, or says on stderr why not ("vkt: no logger
// plugged in", after `prefix`); false then.
bool OpenLogger(const DeviceChoice& choice, Logger& logger, const std::string& prefix = "vkt: ");

// Whether the status says that no logger answers: not there, or gone.
inline bool NoLogger(vktl_status status) { return status == VKTL_NOT_FOUND || status == VKTL_GONE; }

}  // namespace vkt
