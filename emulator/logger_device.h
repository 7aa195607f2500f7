// The software logger as the USB driver sees it: device control calls on its
// pipes (bulk transfer 0x22204E, pipe reset 0x222035). Behind them three
// parts, each in a file of its own:
//
//   BulkOnlyTarget  stages and wrappers of the Bulk-Only Transport on pipes 0
//                   (out) and 1 (in), strict about what the host sends, and
//                   the count of the host's protocol errors
//   ScsiUnit        the SCSI commands over the volume and the vendor commands
//                   to the logger's controller (a FrameController)
//   FaultPlan       the faults the logger commits, by call or by command
//
// The device adds the driver's view: which call is which, unplugging, the
// trace of every call and the timing of the USB link.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bulk_only_target.h"
#include "fault_plan.h"
#include "frame_controller.h"
#include "link_pacer.h"
#include "scsi_unit.h"
#include "volumes/volume.h"

namespace vkt::sim {

inline constexpr std::uint32_t kIoctlBulk = 0x22204E;
inline constexpr std::uint32_t kIoctlResetPipe = 0x222035;

// One driver call as the device saw it.
struct TraceEntry {
    std::uint32_t code = 0;
    std::uint32_t pipe = 0;
    std::uint32_t requested = 0;    // length of the caller's buffer
    std::uint32_t transferred = 0;  // bytes moved
    bool ok = false;
    // Outbound data in full; inbound data up to kTraceInboundBytes.
    std::vector<std::uint8_t> data;
    // The host's handle the call came through, as numbered by its caller
    // (DeviceServer: one number per connection, from 1); 0 when not given.
    std::uint64_t connection = 0;
    // The fault of the FaultPlan's call plan that acted on this call.
    std::optional<FaultKind> fault;
};

class LoggerDevice {
public:
    static constexpr std::uint32_t kTraceInboundBytes = 64;

    // `clock` paces the replies under a link model.
    explicit LoggerDevice(std::shared_ptr<Volume> volume, PacingClock& clock = MonotonicClock());
    LoggerDevice(const LoggerDevice&) = delete;
    LoggerDevice& operator=(const LoggerDevice&) = delete;

    // One device control call. `data` is the caller's transfer buffer of
    // `length` bytes: read from on pipe 0, written to on pipe 1. `connection`
    // goes into the trace.
    bool Control(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data, std::uint32_t length,
                 std::uint32_t* transferred, std::uint64_t connection = 0);
    // Pipes that carry data from host to device (bit per pipe).
    static constexpr std::uint32_t OutPipeMask() { return 1u; }
    // Whether replies are held back for a link model.
    bool Paced() const { return pacer_.Model().Enabled(); }

    void SetFrameController(std::shared_ptr<FrameController> controller);
    void SetVolume(std::shared_ptr<Volume> volume);
    std::shared_ptr<Volume> CurrentVolume();
    // Highest logical unit (default 0); further units show the same volume.
    void SetMaxLun(std::uint8_t lun);

    // ---- Faults ----
    FaultPlan& Faults() { return faults_; }
    void Unplug();  // every later call fails and the device object disappears
    bool Unplugged() const;
    void SetUnplugCallback(std::function<void()> callback);
    // Called with every command wrapper (the 31 bytes the host sent) before the
    // target acts on it, on the thread serving the call and without the
    // device's lock held. It may block, holding the host in the middle of its
    // command, and faults it plans by command apply to this very command.
    // Null removes it.
    using CommandHook = std::function<void(const std::uint8_t* cbw)>;
    void SetCommandHook(CommandHook hook);
    // The USB link's timing (see LinkPacer); none by default.
    void SetLink(LinkModel link);

    // ---- Hangs (FaultPlan::HangAtTransfer, HangAfterBytes) ----
    // Control waits while a hang holds its transfer: until the hang is over
    // by time (then it serves the transfer), by a reset or an unplug (then
    // the call fails, nothing moved). ControlWaiting also ends the wait when
    // abandoned(), polled every few milliseconds, says so: nullopt then, and
    // the transfer is never served.
    std::optional<bool> ControlWaiting(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data,
                                       std::uint32_t length, std::uint32_t* transferred, std::uint64_t connection,
                                       const std::function<bool()>& abandoned);
    // Never waits: a transfer the hang holds returns false with nothing done
    // and *held set to the hang's number. The caller keeps the transfer and
    // asks HeldOutcome until the hang is over: OverByTime, make the same call
    // again (a later hang may hold it anew); OverByReset, it fails.
    bool TryControl(std::uint32_t code, std::uint32_t pipe, std::uint8_t* data, std::uint32_t length,
                    std::uint32_t* transferred, std::uint64_t connection, std::optional<std::uint64_t>* held);
    HangOutcome HeldOutcome(std::uint64_t hang);
    // The Bulk-Only reset (USB: the class request 0xFF): a hang is over and
    // the target waits for a command wrapper.
    void BulkOnlyReset();

    // ---- Observation ----
    std::vector<TraceEntry> Trace() const;
    void ClearTrace();
    void SetTraceEnabled(bool enabled);
    // Mistakes of the host's against the Bulk-Only Transport (a wrapper while a
    // command is still open, a read with nothing to send, a wrapper that
    // contradicts its command, ...), and what the first of them were. A
    // correct host makes none, also when faults are injected that it can
    // recover from.
    int HostProtocolErrors() const;
    std::vector<std::string> HostProtocolErrorLog() const;
    // Calls and bytes served, and their wire time under the link model.
    LinkFigures Link() const;

private:
    void Record(std::uint32_t code, std::uint32_t pipe, const std::uint8_t* data, std::uint32_t length,
                std::uint32_t transferred, bool ok, bool outbound, std::uint64_t connection,
                std::optional<FaultKind> fault);

    PacingClock& clock_;
    FaultPlan faults_;  // own lock; taken after lock_ where both are held
    mutable std::mutex lock_;
    ScsiUnit unit_;
    BulkOnlyTarget target_;
    bool unplugged_ = false;
    LinkPacer pacer_;  // own lock; taken after lock_
    std::function<void()> unplugCallback_;
    std::shared_ptr<const CommandHook> commandHook_;
    bool traceEnabled_ = true;
    std::vector<TraceEntry> trace_;
    std::condition_variable hangOver_;  // with lock_: a reset or an unplug ended a hang
};

}  // namespace vkt::sim
