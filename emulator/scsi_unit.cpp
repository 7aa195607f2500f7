/*
 * Runs SCSI commands for the emulated logger in two steps. Begin decodes the command block, checks
 * it against its wrapper and returns a plan; ReadIn then serves the bytes of an In plan piece by
 * piece, or FinishOut takes the whole data of an Out plan. The steps share state: Begin leaves the
 * opcode and the data source for the later calls, and errors leave sense data that a REQUEST SENSE
 * reports and clears.
 */
#include "scsi_unit.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace vkt::sim {

namespace {

constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kOpReadCapacity = 0x25;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpCheckLuns = 0xD1;
constexpr std::uint8_t kOpVendorWrite = 0xD2;
constexpr std::uint8_t kOpVendorRead = 0xD3;

constexpr Sense kInvalidField{kSenseIllegalRequest, 0x24, 0x00};  // invalid field in command block

}  // namespace

// faults is held by reference and must outlive the unit; a null volume counts as one of zero
// sectors.
ScsiUnit::ScsiUnit(std::shared_ptr<Volume> volume, FaultPlan& faults) : volume_(std::move(volume)), faults_(faults) {}

// The default plan already has phase Refused and length 0, so only the sense data and the host
// error are filled in.
UnitPlan ScsiUnit::Refuse(Sense sense, const char* hostError) {
    sense_ = sense;
    UnitPlan plan;
    plan.hostError = hostError;
    return plan;
}

// The plan carries only a length, so the bytes move into the unit, where ReadIn finds them.
UnitPlan ScsiUnit::SendBytes(std::vector<std::uint8_t> bytes) {
    inBytes_ = std::move(bytes);
    inFromVolume_ = false;
    UnitPlan plan;
    plan.phase = UnitPlan::Phase::In;
    plan.inLength = static_cast<std::uint32_t>(inBytes_.size());
    return plan;
}

UnitPlan ScsiUnit::Begin(const UnitCommand& command) {
    const std::uint8_t* block = command.block;
    opcode_ = block[0];
    inBytes_.clear();
    inFromVolume_ = false;

    // Every command of this unit moves data; its direction must match.
    const bool wantsOut = opcode_ == kOpVendorWrite;
    if (command.length == 0) return Refuse(kInvalidField, "command wrapper without a data phase");
    // Opcodes other than the vendor write count as In, unknown ones too: 0x00 sent with an Out
    // wrapper is refused here as a host error and does not reach the switch's default.
    if (command.dataIn == wantsOut) return Refuse(kInvalidField, "command wrapper with the wrong direction");
    const bool failing = faults_.TakeCommandFailure(opcode_);
    const Sense failure = opcode_ == kOpReadCapacity ? Sense{kSenseNotReady, 0x3A, 0x00}
                                                     : Sense{kSenseHardwareError, 0x44, 0x00};

    UnitPlan plan;
    switch (opcode_) {
    case kOpCheckLuns:
        plan = SendBytes({maxLun_});
        break;
    case kOpReadCapacity: {
        std::uint64_t sectors = volume_ ? volume_->SectorCount() : 0;
        std::uint32_t last =
            sectors == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu));
        // The last block's address and the block length, big-endian.
        plan = SendBytes({static_cast<std::uint8_t>(last >> 24), static_cast<std::uint8_t>(last >> 16),
                          static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last), 0, 0,
                          static_cast<std::uint8_t>(Volume::kSectorSize >> 8), 0});
        break;
    }
    case kOpRequestSense: {
        std::vector<std::uint8_t> sense(18, 0);
        sense[0] = 0x70;  // current error, fixed format
        sense[2] = sense_.key;
        sense[7] = 10;  // additional sense length
        sense[12] = sense_.asc;
        sense[13] = sense_.ascq;
        sense.resize(std::min<std::uint32_t>(block[4], 18));
        // Cleared only after the copy above; a second REQUEST SENSE right after this one reports
        // zeros.
        sense_ = {};
        plan = SendBytes(std::move(sense));
        break;
    }
    case kOpRead10: {
        std::uint32_t lba = GetBe32(block + 2);
        std::uint32_t count = static_cast<std::uint32_t>(block[7]) << 8 | block[8];
        std::uint64_t sectors = volume_ ? volume_->SectorCount() : 0;
        // A count of 256 sectors needs a wrapper length of 131072. A count of 0 cannot match,
        // since length 0 was refused above.
        if (static_cast<std::uint64_t>(count) * Volume::kSectorSize != command.length)
            return Refuse(kInvalidField, "READ(10) whose sector count disagrees with its wrapper's length");
        // Added in 64 bits: lba 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and pass.
        if (static_cast<std::uint64_t>(lba) + count > sectors)
            return Refuse({kSenseIllegalRequest, 0x21, 0x00});  // logical block address out of range
        if (faults_.TakeReadStall()) return Refuse({kSenseMediumError, 0x11, 0x00});  // unrecovered read error
        inFromVolume_ = true;
        inLba_ = lba;
        plan.phase = UnitPlan::Phase::In;
        plan.inLength = command.length;
        if (auto cut = faults_.TakeShortRead()) plan.inLength = std::min(plan.inLength, *cut);
        break;
    }
    case kOpVendorWrite:
        plan.phase = UnitPlan::Phase::Out;
        break;
    case kOpVendorRead: {
        std::vector<std::uint8_t> reply(command.length, 0);
        if (!controller_ || !controller_->FillReplyBlock(reply.data(), command.length))
            return Refuse({kSenseIllegalRequest, 0x20, 0x00});
        plan = SendBytes(std::move(reply));
        break;
    }
    default:
        return Refuse({kSenseIllegalRequest, 0x20, 0x00});  // invalid command operation code
    }
    // A host may ask for less than the reply holds: 8 capacity bytes under a wrapper length of 4
    // go out as the first 4.
    plan.inLength = std::min(plan.inLength, command.length);
    if (failing) {
        // The data phase still runs; only the status reports the failure.
        plan.failed = true;
        sense_ = failure;
    }
    return plan;
}

// The caller keeps offset + n within the planned data.
bool ScsiUnit::ReadIn(std::uint32_t offset, std::uint8_t* out, std::uint32_t n) {
    if (n == 0) return true;
    if (!inFromVolume_) {
        std::memcpy(out, inBytes_.data() + offset, n);
        return true;
    }
    // Sector-aligned reads go straight into the caller's buffer.
    std::uint32_t first = offset / Volume::kSectorSize;
    std::uint32_t within = offset % Volume::kSectorSize;
    // Offset 700 and n 1000 give first 1, within 188 and (188 + 1000 + 511) / 512 = 3 sectors.
    std::uint32_t sectors = (within + n + Volume::kSectorSize - 1) / Volume::kSectorSize;
    bool ok;
    if (within == 0 && n % Volume::kSectorSize == 0) {
        ok = volume_->Read(inLba_ + first, sectors, out);
    } else {
        std::vector<std::uint8_t> temp(static_cast<std::size_t>(sectors) * Volume::kSectorSize);
        ok = volume_->Read(inLba_ + first, sectors, temp.data());
        if (ok) std::memcpy(out, temp.data() + within, n);
    }
    if (!ok) sense_ = {kSenseMediumError, 0x11, 0x00};
    return ok;
}

bool ScsiUnit::FinishOut(const std::uint8_t* data, std::uint32_t length) {
    // Without a controller a vendor write fails too.
    if (opcode_ == kOpVendorWrite && !(controller_ && controller_->ReceiveFrame(data, length))) {
        sense_ = {kSenseIllegalRequest, 0x26, 0x00};  // invalid field in parameter list
        return false;
    }
    return true;
}

}  // namespace vkt::sim
