#include "bulk_only_target.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace vkt::sim {

namespace {

constexpr std::uint32_t kCbwLength = 31;
constexpr std::uint32_t kCswLength = 13;

const char* StageName(BulkOnlyTarget::Stage stage) {
    switch (stage) {
    case BulkOnlyTarget::Stage::Command: return "command";
    case BulkOnlyTarget::Stage::DataIn: return "data in";
    case BulkOnlyTarget::Stage::DataOut: return "data out";
    case BulkOnlyTarget::Stage::Status: return "status";
    case BulkOnlyTarget::Stage::NeedsReset: return "needs reset";
    }
    return "?";
}

}  // namespace

// Both objects are held by reference and must outlive the target.
BulkOnlyTarget::BulkOnlyTarget(ScsiUnit& unit, FaultPlan& faults) : unit_(unit), faults_(faults) {}

void BulkOnlyTarget::NoteHostError(std::string what) {
    ++hostErrors_;
    // The counter goes on after the log is full, so it can exceed the number of texts kept.
    if (hostErrorLog_.size() < kHostErrorsKept) hostErrorLog_.push_back(std::move(what));
}

void BulkOnlyTarget::Fail(bool stall) {
    status_ = 1;
    stage_ = Stage::Status;
    // A halt that is already set survives a failure without a stall; ResetPipe(1) is what lifts
    // it.
    inHalted_ = inHalted_ || stall;
}

bool BulkOnlyTarget::Out(const std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred,
                         std::optional<FaultKind> fault, bool* landed) {
    if (stage_ == Stage::NeedsReset) return false;  // the out pipe stalls too
    if (stage_ == Stage::DataOut) {
        if (fault == FaultKind::StallDataPhase) {
            *landed = true;
            unit_.SetSense({kSenseHardwareError, 0x44, 0x00});
            // No halt here, so the host can read the failed status at once without resetting pipe
            // 1.
            Fail(false);
            return false;
        }
        // moved_ never passes expected_ in this phase because take is clamped below, so the
        // subtraction cannot wrap. With 100 bytes announced and 64 moved, another 64 are noted as
        // an error and 36 of them are taken.
        const std::uint32_t remaining = expected_ - moved_;
        if (length > remaining) NoteHostError("data-out transfer longer than its wrapper announced");
        std::uint32_t take = std::min(length, remaining);
        if (fault == FaultKind::ShortTransfer && take > 0) {
            *landed = true;
            // Half of the transfer arrives, rounded down: 31 bytes become 15 and a single byte
            // becomes 0. The stage moves on without FinishOut, so the unit never gets the partial
            // data.
            take /= 2;
            outBytes_.insert(outBytes_.end(), data, data + take);
            moved_ += take;
            *transferred = take;
            unit_.SetSense({kSenseIllegalRequest, 0x26, 0x00});  // the frame came incomplete
            Fail(false);
            return true;
        }
        outBytes_.insert(outBytes_.end(), data, data + take);
        moved_ += take;
        *transferred = take;
        // The data may come in several transfers; the unit sees it once, when the announced length
        // is complete. A command that StartCommand already marked as failed takes its data but
        // does not hand it over.
        if (moved_ == expected_) {
            stage_ = Stage::Status;
            if (status_ == 0 && !unit_.FinishOut(outBytes_.data(), moved_)) status_ = 1;
        }
        return true;
    }
    // The wrapper is still processed: if it is valid, StartCommand overwrites the state of the
    // command that was open.
    if (stage_ != Stage::Command)
        NoteHostError(std::string("command wrapper while the last command is in its ") + StageName(stage_) +
                      " stage");
    if (fault == FaultKind::ShortTransfer && length > 0) {
        *landed = true;
        // The result is never 31, so the check below always rejects it: 31 and 64 both become 30,
        // and 20 becomes 19.
        length = length > kCbwLength ? kCbwLength - 1 : length - 1;
    }
    *transferred = length;
    // The length is tested first, so memcmp runs only on a full wrapper. A fault that was injected
    // on purpose is not booked as the host's error.
    if (length != kCbwLength || std::memcmp(data, "USBC", 4) != 0) {
        // Not a command wrapper: nothing of it can be trusted.
        if (!*landed)
            NoteHostError("invalid command wrapper (" + std::to_string(length) + " bytes" +
                          (length >= 4 && std::memcmp(data, "USBC", 4) != 0 ? ", no USBC signature)" : ")"));
        // The transfer itself succeeds; the host notices the rejection when its next transfer
        // fails.
        stage_ = Stage::NeedsReset;
        inHalted_ = true;
        return true;
    }
    StartCommand(data);
    return true;
}

// Expects the 31 bytes and the signature to have been checked by Out. The fields sit at fixed
// offsets: tag at 4, data length at 8, flags at 12, unit at 13, block length at 14 and the command
// block from 15.
void BulkOnlyTarget::StartCommand(const std::uint8_t* cbw) {
    tag_ = GetLe32(cbw + 4);
    expected_ = GetLe32(cbw + 8);
    // Leftovers of an abandoned command must go, or its byte count and data would mix with the new
    // ones.
    moved_ = 0;
    available_ = 0;
    status_ = 0;
    outBytes_.clear();
    const std::uint8_t flags = cbw[12];
    const std::uint8_t lun = cbw[13];
    const std::uint8_t blockLength = cbw[14];
    // Only the top flag bit, the direction, may be set: 0x80 means data to the host.
    if (blockLength < 1 || blockLength > 16 || (flags & 0x7F) != 0) {
        NoteHostError("command wrapper with reserved flag bits or a block length outside 1..16");
        unit_.SetSense({kSenseIllegalRequest, 0x24, 0x00});
        Fail(true);
        return;
    }
    if (lun > unit_.MaxLun()) {
        NoteHostError("command wrapper for logical unit " + std::to_string(lun) + ", which the logger does not have");
        unit_.SetSense({kSenseIllegalRequest, 0x25, 0x00});  // logical unit not supported
        Fail(true);
        return;
    }
    UnitPlan plan = unit_.Begin({cbw + 15, lun, expected_, (flags & 0x80) != 0});
    switch (plan.phase) {
    case UnitPlan::Phase::Refused:
        if (plan.hostError != nullptr) NoteHostError(plan.hostError);
        Fail(true);
        return;
    case UnitPlan::Phase::In:
        available_ = plan.inLength;
        stage_ = Stage::DataIn;
        break;
    case UnitPlan::Phase::Out:
        stage_ = Stage::DataOut;
        break;
    }
    // The data phase of a failed plan still takes place; the host learns of the failure from the
    // status wrapper that follows.
    if (plan.failed) status_ = 1;
}

bool BulkOnlyTarget::In(std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred,
                        std::optional<FaultKind> fault, bool* landed) {
    if (stage_ == Stage::NeedsReset || inHalted_) return false;
    if (stage_ == Stage::DataIn) {
        if (fault == FaultKind::StallDataPhase) {
            *landed = true;
            unit_.SetSense({kSenseMediumError, 0x11, 0x00});
            // The stage is Status already, but the halt makes reads fail until pipe 1 is reset;
            // the next read then fetches status 1.
            Fail(true);
            return false;
        }
        // With 36 bytes left and 512 asked, n is 36, and being less than length it also ends the
        // phase below.
        std::uint32_t n = std::min(length, available_ - moved_);
        bool cut = false;
        if (fault == FaultKind::ShortTransfer && n > 0) {
            *landed = true;
            n /= 2;
            cut = true;
        }
        // moved_ serves as the offset into the unit's data, so the host may fetch one phase in
        // several reads.
        if (!unit_.ReadIn(moved_, data, n)) {
            Fail(true);
            return false;
        }
        moved_ += n;
        *transferred = n;
        // A transfer shorter than asked ends with the device's short packet;
        // the data phase is over once everything was sent.
        if (cut || moved_ == available_ || n < length) stage_ = Stage::Status;
        return true;
    }
    if (stage_ == Stage::Status) return SendStatus(data, length, transferred, fault, landed);
    NoteHostError(std::string("read on the in pipe with nothing to send (") + StageName(stage_) + " stage)");
    return false;  // the host's read would wait for ever
}

bool BulkOnlyTarget::SendStatus(std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred,
                                std::optional<FaultKind> fault, bool* landed) {
    stage_ = Stage::Command;
    if (length < kCswLength) NoteHostError("status read into fewer than 13 bytes");
    CswFault garble = faults_.TakeCswFault();
    if (garble == CswFault::Missing) return false;
    std::uint8_t csw[kCswLength];
    std::memcpy(csw, "USBS", 4);
    PutLe32(csw + 4, tag_);
    PutLe32(csw + 8, expected_ - std::min(expected_, moved_));
    csw[12] = status_;
    std::uint32_t size = kCswLength;
    if (garble == CswFault::BadSignature) std::memcpy(csw, "USBX", 4);
    if (garble == CswFault::Short) size = kCswLength - 1;
    if (faults_.TakePhaseError()) csw[12] = 2;
    if (fault == FaultKind::CswStatus1) csw[12] = 1;
    if (fault == FaultKind::CswBadSignature) std::memcpy(csw, "USBX", 4);
    if (fault == FaultKind::ShortTransfer) size = kCswLength - 1;
    *landed = fault == FaultKind::CswStatus1 || fault == FaultKind::CswBadSignature ||
              fault == FaultKind::ShortTransfer;
    std::uint32_t n = std::min(size, length);
    std::memcpy(data, csw, n);
    *transferred = n;
    return true;
}

// Resetting pipe 1 clears the halt and leaves NeedsReset, but keeps the other stages, so the
// status of a stalled command can still be read. Resets of other pipes have no effect.
void BulkOnlyTarget::ResetPipe(std::uint32_t pipe) {
    if (pipe != 1) return;
    inHalted_ = false;
    if (stage_ == Stage::NeedsReset) stage_ = Stage::Command;
}

void BulkOnlyTarget::Reset() {
    stage_ = Stage::Command;
    moved_ = available_ = expected_ = 0;
    status_ = 0;
    outBytes_.clear();
}

std::optional<BulkOnlyTarget::Carried> BulkOnlyTarget::WouldCarry(std::uint32_t pipe, std::uint32_t length) const {
    if (stage_ == Stage::NeedsReset) return std::nullopt;
    if (pipe == 0) {
        if (stage_ == Stage::DataOut) return Carried{TransferKind::Data, std::min(length, expected_ - moved_)};
        return Carried{TransferKind::Cbw, 0};
    }
    if (pipe != 1 || inHalted_) return std::nullopt;
    if (stage_ == Stage::DataIn) return Carried{TransferKind::Data, std::min(length, available_ - moved_)};
    if (stage_ == Stage::Status) return Carried{TransferKind::Csw, 0};
    return std::nullopt;
}

}  // namespace vkt::sim
