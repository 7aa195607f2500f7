// The logger's Bulk-Only Transport target on pipes 0 (out) and 1 (in), in
// front of its SCSI unit. It keeps the stages of a real one:
//
//   Command     waits for a command wrapper on pipe 0
//   DataIn      sends the command's data on pipe 1
//   DataOut     takes the command's data on pipe 0
//   Status      sends the 13-byte status wrapper on pipe 1
//   NeedsReset  after an invalid wrapper (not 31 bytes, no "USBC"): both pipes
//               stall until the host resets pipe 1, the reset recovery of
//               this driver (every open of the device object does it)
//
// A wrapper that is valid but not meaningful (reserved flag bits, block
// length outside 1..16, a logical unit the logger does not have) and a
// command the unit refuses stall the in pipe: the host resets pipe 1 and
// reads a status wrapper with status 1; REQUEST SENSE tells why.
//
// Every mistake of the host's (a wrapper while a command is still open, a
// status read with nothing to send, a wrapper that contradicts its command,
// a transfer on a pipe that carries nothing, ...) is counted as a host
// protocol error; the target goes on as tolerantly as a real controller.
//
// Not thread-safe: the device serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "scsi_unit.h"

namespace vkt::sim {

class BulkOnlyTarget {
public:
    enum class Stage { Command, DataIn, DataOut, Status, NeedsReset };

    BulkOnlyTarget(ScsiUnit& unit, FaultPlan& faults);

    // One transfer on pipe 0 or 1 and a reset of a pipe. `fault` is the fault
    // planned for this driver call (ShortTransfer, CswStatus1,
    // CswBadSignature or StallDataPhase); *landed tells whether it fitted.
    bool Out(const std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred,
             std::optional<FaultKind> fault, bool* landed);
    bool In(std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred, std::optional<FaultKind> fault,
            bool* landed);
    void ResetPipe(std::uint32_t pipe);
    // The Bulk-Only reset: the open command is dropped and the target waits
    // for a command wrapper. A halted pipe stays halted until its reset.
    void Reset();

    // What a transfer of `length` bytes on `pipe` would carry now, and for a
    // data transfer how many data bytes; nullopt when the target would refuse
    // it (a halted pipe, nothing to send).
    struct Carried {
        TransferKind kind;
        std::uint32_t dataBytes;
    };
    std::optional<Carried> WouldCarry(std::uint32_t pipe, std::uint32_t length) const;

    void NoteHostError(std::string what);
    int HostProtocolErrors() const { return hostErrors_; }
    // What the first host errors were (at most kHostErrorsKept).
    const std::vector<std::string>& HostErrorLog() const { return hostErrorLog_; }
    static constexpr std::size_t kHostErrorsKept = 16;

private:
    void StartCommand(const std::uint8_t* cbw);
    // Ends the command with status 1; `stall` halts the in pipe.
    void Fail(bool stall);
    bool SendStatus(std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred,
                    std::optional<FaultKind> fault, bool* landed);

    ScsiUnit& unit_;
    FaultPlan& faults_;
    Stage stage_ = Stage::Command;
    bool inHalted_ = false;
    std::uint32_t tag_ = 0;
    std::uint32_t expected_ = 0;  // dCBWDataTransferLength of the open command
    std::uint32_t available_ = 0; // bytes the unit sends in a DataIn phase
    std::uint32_t moved_ = 0;     // bytes of the data phase moved so far
    std::uint8_t status_ = 0;     // bCSWStatus to report
    std::vector<std::uint8_t> outBytes_;
    int hostErrors_ = 0;
    std::vector<std::string> hostErrorLog_;
};

}  // namespace vkt::sim
