// Command frames to the logger's controller and the reply records it sends
// back.
//
// Frame (n+7 bytes, every field one byte):
//   0 start 0x80 | 1 0xFF | 2 address | 3 command | 4 length n |
//   5..5+n body (n+1 bytes) | n+6 checksum (sum of bytes 0..n+5, minus 1)
// Every frame the library sends has n = 0, so it is 7 bytes long.
//
// Reply block (one vendor read of 512 bytes):
//   0..1 count of record bytes that follow, big-endian |
//   2..511 reply records back to back, each in the frame layout above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/device_channel.h"

namespace vkt {

// Command codes (frame byte 3; a reply carries the code in its body byte 0).
inline constexpr std::uint8_t kCommandStartRecording = 0xA0;
inline constexpr std::uint8_t kCommandStopRecording = 0xA1;
inline constexpr std::uint8_t kCommandTrigger = 0xA2;
inline constexpr std::uint8_t kCommandEraseAll = 0xA3;
inline constexpr std::uint8_t kCommandGetUsbAddress = 0xA9;
inline constexpr std::uint8_t kCommandGetStatus = 0xB7;

// Body byte of the start, stop and trigger frames.
inline constexpr std::uint8_t kRecordingBody = 0x01;

// Frame byte 2: the controller's own address for the recording commands and
// erase-all, the broadcast address for get-USB-address; get-status goes to
// the USB address the logger reported.
inline constexpr std::uint8_t kControllerAddress = 0x07;
inline constexpr std::uint8_t kBroadcastAddress = 0xFF;

inline constexpr std::uint8_t kFrameStart = 0x80;
inline constexpr std::uint8_t kFrameSecond = 0xFF;
// Byte 3 of a reply record that keeps its own command byte (the letter "U").
inline constexpr std::uint8_t kKeepCommandByte = 0x55;
// Body byte 1 of a reply: the logger acknowledged the command.
inline constexpr std::uint8_t kAcknowledged = 0x01;

inline constexpr std::size_t kReplyBlockSize = 512;
inline constexpr std::size_t kTlvBodySize = 256;

// The in-memory form of one reply record.
struct TlvRecord {
    std::uint8_t start;
    std::uint8_t second;
    std::uint8_t address;
    // Byte 3 as received when it is 0x55, otherwise body byte 0 (the code of
    // the command the record answers).
    std::uint8_t command;
    std::uint8_t length;  // n: the body holds n+1 bytes
    std::uint8_t body[kTlvBodySize];  // zero behind the n+1 bytes received
    std::uint8_t checksum;            // as received, never verified

    // Length 0 and a zeroed body; the other fields stay as they are.
    void Clear();
};
static_assert(sizeof(TlvRecord) == 262, "a reply record is kept in 262 bytes");

// Stores the checksum of the frame at byte n+6; bytes 0 to n+5 must be filled.
void SetChecksum(std::uint8_t* frame);

// Appends the records found in `bytes` (the record area of a reply block,
// from its first record byte to the end of the block) while `count` record
// bytes remain. The last record is taken whole even where it reaches beyond
// the count; a record that would reach beyond `bytes` is dropped.
void SplitTLV(std::vector<TlvRecord>* records, std::span<const std::uint8_t> bytes, int count);

// Appends the records of a whole reply block to *records; false (nothing
// appended) when its count of record bytes is 0.
bool ParseReplyBlock(std::span<const std::uint8_t, kReplyBlockSize> block, std::vector<TlvRecord>* records);

// Reads one reply block from the controller (a vendor read of kReplyBlockSize
// bytes) into *records, emptied first; false when the read fails or the
// block's count is 0.
bool ReadTLV(DeviceChannel& channel, std::vector<TlvRecord>* records);

// Builds the 7-byte frame (address, command, one body byte), closes it with
// its checksum and writes it with the vendor write command. Returns what the
// write reported; the callers go on either way.
bool SendFrame(DeviceChannel& channel, std::uint8_t address, std::uint8_t command, std::uint8_t body);

}  // namespace vkt
