/*
 * Carries a host's driver calls through the fault plan, the target, the trace and the link pacer.
 * Control and ControlWaiting repeat TryControl until the call is served, fails or is given up; a
 * try held by a hang returns the hang's number, and the waiting is done between tries. lock_
 * guards the target, the unit, the trace and the unplugged state, while the fault plan and the
 * pacer have locks of their own. The command hook and the unplug callback run without lock_, so
 * they can call back into the device.
 */
#include "logger_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vkt::sim {

// The pacer and the hang times share one clock, so a clock put in by a test drives both.
LoggerDevice::LoggerDevice(std::shared_ptr<Volume> volume, PacingClock& clock)
    : clock_(clock), unit_(std::move(volume), faults_), target_(unit_, faults_), pacer_(clock) {}

void LoggerDevice::SetFrameController(std::shared_ptr<FrameController> controller) {
    std::lock_guard<std::mutex> guard(lock_);
    unit_.SetFrameController(std::move(controller));
}

// TryControl holds lock_ while it serves a call, so the volume changes between driver calls,
// though possibly between two calls of one command.
void LoggerDevice::SetVolume(std::shared_ptr<Volume> volume) {
    std::lock_guard<std::mutex> guard(lock_);
    unit_.SetVolume(std::move(volume));
}

std::shared_ptr<Volume> LoggerDevice::CurrentVolume() {
    std::lock_guard<std::mutex> guard(lock_);
    return unit_.CurrentVolume();
}

void LoggerDevice::SetMaxLun(std::uint8_t lun) {
    std::lock_guard<std::mutex> guard(lock_);
    unit_.SetMaxLun(lun);
}

bool LoggerDevice::Control(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data, std::uint32_t length,
                           std::uint32_t* transferred, std::uint64_t connection) {
    // Without an `abandoned` function the wait cannot give up, so there is always a value here. A
    // call held by a hang without a time blocks until a reset or an unplug comes from another
    // thread.
    return ControlWaiting(code, pipe, data, length, transferred, connection, {}).value_or(false);
}

// Returns nullopt when `abandoned` ended the wait. A held call has not reached BeginCall, so it is
// not counted, traced or booked until a later try serves it.
std::optional<bool> LoggerDevice::ControlWaiting(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data,
                                                 std::uint32_t length, std::uint32_t* transferred,
                                                 std::uint64_t connection, const std::function<bool()>& abandoned) {
    for (;;) {
        std::optional<std::uint64_t> held;
        const bool ok = TryControl(code, pipe, data, length, transferred, connection, &held);
        if (!held) return ok;
        // The hang's time runs on the device's clock, which cannot wake
        // anyone: it is looked at every few milliseconds.
        for (;;) {
            const HangOutcome outcome = HeldOutcome(*held);
            if (outcome == HangOutcome::OverByReset || Unplugged()) return false;
            // Starts over with a full try, which may itself be held by a newer hang.
            if (outcome == HangOutcome::OverByTime) break;
            if (abandoned && abandoned()) return std::nullopt;
            std::unique_lock<std::mutex> guard(lock_);
            // A notify that comes between the checks above and this lock is missed; the 2 ms limit
            // bounds the delay. An early wake does no harm, as the outcome is read again.
            hangOver_.wait_for(guard, std::chrono::milliseconds(2));
        }
    }
}

HangOutcome LoggerDevice::HeldOutcome(std::uint64_t hang) { return faults_.Outcome(hang, clock_.NowNanoseconds()); }

void LoggerDevice::BulkOnlyReset() {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the waiters are woken, so that they find OverByReset and fail instead of
    // being served.
    faults_.EndHangByReset();
    target_.Reset();
    hangOver_.notify_all();
}

bool LoggerDevice::TryControl(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data, std::uint32_t length,
                              std::uint32_t* transferred, std::uint64_t connection,
                              std::optional<std::uint64_t>* held) {
    *transferred = 0;
    held->reset();
    // Asks only for calls that would reach Out or In below, so a pipe reset gets through while the
    // logger is hung. This stands before BeginCall so that a held call uses up no call number and
    // no fault.
    if (code == kIoctlBulk && pipe <= 1 && (data != nullptr || length == 0)) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!unplugged_) {
            const auto carried = target_.WouldCarry(pipe, length);
            *held = faults_.HoldTransfer(carried ? std::optional(carried->kind) : std::nullopt,
                                         carried ? carried->dataBytes : 0, clock_.NowNanoseconds());
            if (*held) return false;
        }
    }
    // A command wrapper: 31 bytes out on pipe 0 that begin with "USBC". Its hook runs before the
    // call is counted.
    if (code == kIoctlBulk && pipe == 0 && length == 31 && data != nullptr && std::memcmp(data, "USBC", 4) == 0) {
        std::shared_ptr<const CommandHook> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The shared pointer keeps this hook alive if SetCommandHook replaces it while it
            // runs.
            hook = commandHook_;
        }
        if (hook) (*hook)(data);
    }
    std::unique_lock<std::mutex> guard(lock_);
    const std::optional<FaultKind> fault = faults_.BeginCall();
    const bool outbound = code == kIoctlBulk && pipe == 0;
    bool ok = false;
    bool landed = false;
    bool unplugNow = false;
    // Read under the lock taken anew, since the logger may have been unplugged while the hook ran.
    // The call has been counted all the same.
    if (unplugged_) {
        ok = false;
    } else if (fault == FaultKind::Unplug || fault == FaultKind::CallFails) {
        landed = true;
        // Only noted here: Unplug takes lock_ itself and would deadlock.
        unplugNow = fault == FaultKind::Unplug;
    } else if (code == kIoctlResetPipe) {
        ok = pipe <= 2;
        if (ok && faults_.Hung(clock_.NowNanoseconds())) {
            // A reset ends a hang: the target starts over.
            faults_.EndHangByReset();
            // The whole target starts over, not just the pipe named; the pipe's own reset follows
            // below.
            target_.Reset();
            hangOver_.notify_all();
        }
        if (ok) target_.ResetPipe(pipe);
        else target_.NoteHostError("reset of pipe " + std::to_string(pipe) + ", which the logger does not have");
    } else if (code != kIoctlBulk) {
        target_.NoteHostError("unknown control code");
    } else if (data == nullptr && length != 0) {
        target_.NoteHostError("transfer without a buffer");
    } else if (pipe == 0) {
        ok = target_.Out(data, length, transferred, fault, &landed);
    } else if (pipe == 1) {
        ok = target_.In(data, length, transferred, fault, &landed);
    } else {
        target_.NoteHostError("transfer on pipe " + std::to_string(pipe) + ", which carries nothing");
    }
    // Still under lock_, as another connection's BeginCall would move the count that NoteLanded
    // reads.
    if (landed) faults_.NoteLanded(*fault);
    Record(code, pipe, data, length, *transferred, ok, outbound, connection, landed ? fault : std::nullopt);
    // Booked in the order the calls are served; the wait for the wire runs
    // without the lock, so that another connection's call can be served.
    const std::optional<std::int64_t> due = pacer_.Book(*transferred);
    guard.unlock();
    if (unplugNow) Unplug();
    if (due) pacer_.WaitUntil(*due);
    return ok;
}

void LoggerDevice::Record(std::uint32_t code, std::uint32_t pipe, const std::uint8_t* data, std::uint32_t length,
                          std::uint32_t transferred, bool ok, bool outbound, std::uint64_t connection,
                          std::optional<FaultKind> fault) {
    if (!traceEnabled_) return;
    TraceEntry entry{code, pipe, length, transferred, ok, {}, connection, fault};
    if (data != nullptr) {
        // Outbound data is kept whole even when less was taken: a wrapper cut to 30 bytes is
        // traced with all 31. Inbound data is kept up to what was moved, at most
        // kTraceInboundBytes.
        std::uint32_t keep = outbound ? length : std::min(transferred, kTraceInboundBytes);
        entry.data.assign(data, data + keep);
    }
    trace_.push_back(std::move(entry));
}

void LoggerDevice::SetLink(LinkModel link) { pacer_.SetModel(link); }

LinkFigures LoggerDevice::Link() const { return pacer_.Figures(); }

void LoggerDevice::Unplug() {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second unplug ends here, so the callback runs at most once.
        if (unplugged_) return;
        unplugged_ = true;
        callback = unplugCallback_;
        // Wakes the held calls after the flag is set; they see it and fail.
        hangOver_.notify_all();
    }
    if (callback) callback();
}

bool LoggerDevice::Unplugged() const {
    std::lock_guard<std::mutex> guard(lock_);
    return unplugged_;
}

// A callback set after the unplug is not called.
void LoggerDevice::SetUnplugCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    unplugCallback_ = std::move(callback);
}

void LoggerDevice::SetCommandHook(CommandHook hook) {
    // An empty hook becomes a null pointer, which TryControl skips.
    auto shared = hook ? std::make_shared<const CommandHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    commandHook_ = std::move(shared);
}

// Hands out a copy, so the caller can read it while calls go on.
std::vector<TraceEntry> LoggerDevice::Trace() const {
    std::lock_guard<std::mutex> guard(lock_);
    return trace_;
}

void LoggerDevice::ClearTrace() {
    std::lock_guard<std::mutex> guard(lock_);
    trace_.clear();
}

// Turning the trace off keeps the entries already made.
void LoggerDevice::SetTraceEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    traceEnabled_ = enabled;
}

int LoggerDevice::HostProtocolErrors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return target_.HostProtocolErrors();
}

std::vector<std::string> LoggerDevice::HostProtocolErrorLog() const {
    std::lock_guard<std::mutex> guard(lock_);
    return target_.HostErrorLog();
}

}  // namespace vkt::sim
