// The logger's SCSI side, behind the Bulk-Only target: logical units that all
// show one volume (READ CAPACITY(10), READ(10), REQUEST SENSE), and the
// vendor commands 0xD1 (units), 0xD2 and 0xD3 (command frames and reply
// block, handed to a FrameController). It knows what each command moves; the
// target around it keeps the stages and the wrappers.
//
// Not thread-safe: the device serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fault_plan.h"
#include "frame_controller.h"
#include "volumes/volume.h"

namespace vkt::sim {

struct Sense {
    std::uint8_t key = 0, asc = 0, ascq = 0;
};

// Sense keys of the errors the unit reports.
inline constexpr std::uint8_t kSenseNotReady = 0x02, kSenseMediumError = 0x03, kSenseHardwareError = 0x04,
                              kSenseIllegalRequest = 0x05;

// A command as its wrapper brings it.
struct UnitCommand {
    const std::uint8_t* block = nullptr;  // the command block, 16 bytes
    std::uint8_t lun = 0;
    std::uint32_t length = 0;  // dCBWDataTransferLength
    bool dataIn = false;       // bmCBWFlags bit 7
};

// What the command's data phase will be.
struct UnitPlan {
    enum class Phase { In, Out, Refused };
    Phase phase = Phase::Refused;
    std::uint32_t inLength = 0;  // bytes the unit has to send (In), at most the wrapper's length
    bool failed = false;         // status 1 once the data phase is over
    // Refused because the host's wrapper contradicts its command; null when
    // the refusal is the unit's own (out of range, unknown command, ...).
    const char* hostError = nullptr;
};

class ScsiUnit {
public:
    ScsiUnit(std::shared_ptr<Volume> volume, FaultPlan& faults);

    void SetVolume(std::shared_ptr<Volume> volume) { volume_ = std::move(volume); }
    const std::shared_ptr<Volume>& CurrentVolume() const { return volume_; }
    void SetFrameController(std::shared_ptr<FrameController> controller) { controller_ = std::move(controller); }
    // Highest logical unit (default 0); further units show the same volume.
    void SetMaxLun(std::uint8_t lun) { maxLun_ = lun; }
    std::uint8_t MaxLun() const { return maxLun_; }

    // Starts a command; a refused command has set its sense data.
    UnitPlan Begin(const UnitCommand& command);
    // Bytes [offset, offset + n) of the data an In phase sends. False on a
    // medium error (sense set).
    bool ReadIn(std::uint32_t offset, std::uint8_t* out, std::uint32_t n);
    // The whole data of an Out phase. False fails the command (sense set).
    bool FinishOut(const std::uint8_t* data, std::uint32_t length);
    void SetSense(Sense sense) { sense_ = sense; }

private:
    UnitPlan Refuse(Sense sense, const char* hostError = nullptr);
    UnitPlan SendBytes(std::vector<std::uint8_t> bytes);

    std::shared_ptr<Volume> volume_;
    std::shared_ptr<FrameController> controller_;
    FaultPlan& faults_;
    std::uint8_t maxLun_ = 0;
    std::uint8_t opcode_ = 0;
    Sense sense_;
    // Data of an In phase: either bytes, or sectors streamed from the volume.
    std::vector<std::uint8_t> inBytes_;
    bool inFromVolume_ = false;
    std::uint64_t inLba_ = 0;
};

}  // namespace vkt::sim
