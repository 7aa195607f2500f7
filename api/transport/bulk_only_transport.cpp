// Mass-storage commands of DeviceChannel over the Bulk-Only Transport: every
// command is a 31-byte Command Block Wrapper on pipe 0, an optional data
// phase, and a 13-byte Command Status Wrapper on pipe 1.
#include <cstring>

#include "byte_order.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

constexpr std::uint8_t kOpCheckLuns = 0xD1;
constexpr std::uint8_t kOpVendorWrite = 0xD2;
constexpr std::uint8_t kOpVendorRead = 0xD3;
constexpr std::uint8_t kOpReadCapacity = 0x25;
constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kOpRead10 = 0x28;

constexpr std::uint8_t kFlagDataIn = 0x80;
constexpr std::uint8_t kFlagDataOut = 0x00;
constexpr std::uint32_t kCswLength = 13;
constexpr std::uint8_t kCommandBlockLength = 12;  // for every command, READ(10) included

struct CommandBlock {
    std::uint8_t bytes[16] = {};
};

// Command Block Wrapper: "USBC", tag, data length, flags, LUN, block length, block.
void FillCbw(std::uint8_t (&cbw)[31], std::uint32_t tag, std::uint32_t dataLength, std::uint8_t flags,
             std::uint8_t unit, const CommandBlock& block) {
    std::memcpy(cbw, "USBC", 4);
    PutLe32(cbw + 4, tag);
    PutLe32(cbw + 8, dataLength);
    cbw[12] = flags;
    cbw[13] = unit;
    cbw[14] = kCommandBlockLength;
    std::memcpy(cbw + 15, block.bytes, 16);
}

// A status wrapper passes only when it is complete, carries the "USBS"
// signature and reports status 0; a short or garbled one fails its command.
bool StatusPassed(const std::uint8_t* csw, std::uint32_t received) {
    return received >= kCswLength && std::memcmp(csw, "USBS", 4) == 0 && csw[12] == 0;
}

CommandBlock UnitBlock(std::uint8_t opcode, std::uint8_t unit) {
    CommandBlock block;
    block.bytes[0] = opcode;
    block.bytes[1] = static_cast<std::uint8_t>(unit << 5);
    return block;
}

}  // namespace

// CBW, data phase, CSW with the lock held; the caller holds no lock.
static bool RunCommand(DeviceChannel& channel, const CommandBlock& block, std::uint32_t dataLength,
                       std::uint8_t flags, void* data, std::uint32_t transferLength) {
    CommandLock lock(channel);
    if (!lock.Held()) return false;
    std::uint8_t cbw[31];
    FillCbw(cbw, channel.Tag(), dataLength, flags, channel.Unit(), block);
    std::uint32_t moved = 0;
    if (!channel.WriteBulk(cbw, sizeof cbw, &moved)) return false;
    if (transferLength > 0) {
        bool ok = flags == kFlagDataOut ? channel.WriteBulk(data, transferLength, &moved)
                                        : channel.ReadBulk(data, transferLength, &moved);
        if (!ok) return false;
    }
    std::uint8_t csw[16] = {};
    if (!channel.ReadBulk(csw, sizeof csw, &moved)) return false;
    return StatusPassed(csw, moved);
}

bool DeviceChannel::CheckLuns(std::uint8_t* answer) {
    CommandBlock block;
    block.bytes[0] = kOpCheckLuns;  // the unit travels only in bCBWLUN
    return RunCommand(*this, block, 1, kFlagDataIn, answer, 1);
}

CapacityResult DeviceChannel::ReadCapacity(std::uint8_t unit) {
    SetUnit(unit);
    // The capacity data (8 bytes) is not used; the logger's short packet ends
    // the 512-byte read.
    std::uint8_t capacity[512];
    return RunCommand(*this, UnitBlock(kOpReadCapacity, unit), 8, kFlagDataIn, capacity, sizeof capacity)
               ? CapacityResult::kPassed
               : CapacityResult::kFailed;
}

bool DeviceChannel::VendorWrite(const std::uint8_t* frame) {
    std::uint32_t length = static_cast<std::uint32_t>(frame[4]) + 7;
    return RunCommand(*this, UnitBlock(kOpVendorWrite, Unit()), length, kFlagDataOut,
                      const_cast<std::uint8_t*>(frame), length);
}

bool DeviceChannel::VendorRead(void* buffer, std::uint32_t length) {
    return RunCommand(*this, UnitBlock(kOpVendorRead, Unit()), length, kFlagDataIn, buffer, length);
}

bool DeviceChannel::RequestSense(void* buffer) {
    CommandBlock block = UnitBlock(kOpRequestSense, Unit());
    block.bytes[4] = 18;  // allocation length
    std::uint8_t cbw[31];
    FillCbw(cbw, Tag(), 18, kFlagDataIn, Unit(), block);
    std::uint32_t moved = 0;
    if (!WriteBulk(cbw, sizeof cbw, &moved)) return false;
    if (!ReadBulk(buffer, 18, &moved)) return false;
    std::uint8_t csw[16] = {};
    if (!ReadBulk(csw, sizeof csw, &moved)) return false;
    return StatusPassed(csw, moved);
}

bool DeviceChannel::ReadSectors(std::uint8_t unit, std::uint32_t lba, std::uint16_t count, void* buffer) {
    // The sense data of a failed attempt lands in the buffer; a zero-length
    // buffer could not take it.
    if (count == 0 || buffer == nullptr) return false;
    // One hold of the device for READ CAPACITY and the read after it: a
    // neighbour waiting for the device gets its turn between two sector
    // reads, not between the two commands of one.
    CommandLock lock(*this);
    if (!lock.Held()) return false;
    if (ReadCapacity(unit) != CapacityResult::kPassed) return false;
    SetUnit(unit);

    const std::uint32_t length = static_cast<std::uint32_t>(count) << 9;
    CommandBlock block = UnitBlock(kOpRead10, unit);
    block.bytes[2] = static_cast<std::uint8_t>(lba >> 24);
    block.bytes[3] = static_cast<std::uint8_t>(lba >> 16);
    block.bytes[4] = static_cast<std::uint8_t>(lba >> 8);
    block.bytes[5] = static_cast<std::uint8_t>(lba);
    block.bytes[7] = static_cast<std::uint8_t>(count >> 8);
    block.bytes[8] = static_cast<std::uint8_t>(count);
    std::uint8_t cbw[31];
    FillCbw(cbw, Tag(), length, kFlagDataIn, unit, block);

    for (int attempt = 1; attempt <= 6; ++attempt) {
        std::uint32_t moved = 0;
        if (!WriteBulk(cbw, sizeof cbw, &moved)) return false;
        // A data phase that delivers fewer bytes than asked leaves stale bytes
        // in the buffer; it is treated as a failed one and retried.
        bool dataOk = ReadBulk(buffer, length, &moved) && moved == length;
        if (!dataOk) ResetPipe(kPipeIn);
        std::uint8_t csw[16] = {};
        bool cswRead = ReadBulk(csw, sizeof csw, &moved);
        if (dataOk) return cswRead && StatusPassed(csw, moved);
        RequestSense(buffer);
    }
    return false;
}

bool DeviceChannel::ReadFirstSector(std::uint8_t unit, void* buffer) {
    return ReadSectors(unit, 0, 1, buffer);
}

}  // namespace vkt
