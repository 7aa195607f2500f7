// The logger's controller: takes the command frames of vendor command 0xD2
// and hands out its reply block on vendor command 0xD3.
//
// Frames are checked as the real controller checks them: start 0x80 0xFF,
// a length that matches byte 4, and the checksum (sum of bytes 0..n+5,
// minus 1). A frame that fails, or that is not addressed to the controller,
// is ignored and counted. The controller answers
//   0xA9 get-USB-address (address 0xFF):   A9 01 <USB address>
//   0xB7 get-status (to its USB address):  B7 01 <trigger count BE16> <record number BE16>
// and acts on 0xA0 start, 0xA1 stop, 0xA2 trigger and 0xA3 erase-all (all to
// address 0x07) without a reply.
//
// Reply block (0xD3 of `length` bytes): a big-endian count of the record
// bytes that follow, then the pending reply records in frame layout, each
// with a correct checksum, as many whole records as fit. Delivered records
// are gone; the rest wait for the next read.
//
// Erase-all keeps the logger busy for a settable time, measured by the time
// source given to the constructor. While it is busy every reply block starts
// with a non-zero big-endian 16-bit value (the seconds still to run, at least
// 1) and carries no records; the first frame or read after the time is over
// calls the erase-done callback once, and reply blocks start with 0x00 0x00
// again.
//
// Callbacks run on the thread that serves the device command, while the
// device handles it: they must not call into the LoggerDevice.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "frame_controller.h"

namespace vkt::sim {

class LoggerController final : public FrameController {
public:
    using TimeSource = std::function<std::uint64_t()>;  // milliseconds, monotonic

    // `now` empty: the steady clock of the process.
    explicit LoggerController(TimeSource now = {}, std::function<void()> onEraseDone = {});

    bool ReceiveFrame(const std::uint8_t* frame, std::uint32_t length) override;
    bool FillReplyBlock(std::uint8_t* out, std::uint32_t length) override;

    // ---- The logger's own state ----
    void SetUsbAddress(std::uint8_t address);  // default 0x12
    std::uint8_t UsbAddress() const;
    bool Recording() const;
    std::uint16_t RecordNumber() const;  // counts the recordings started
    std::uint16_t TriggerCount() const;  // triggers of the current recording
    void SetRecordNumber(std::uint16_t number);
    void SetTriggerCount(std::uint16_t count);
    void SetEraseDuration(std::uint64_t milliseconds);  // default 3000
    void SetEraseDoneCallback(std::function<void()> onEraseDone);
    // From an erase-all frame until the erasure was finished (callback called).
    bool Erasing() const;

    // ---- Observation ----
    std::vector<std::vector<std::uint8_t>> Frames() const;  // every frame received, in order
    int IgnoredFrames() const;  // bad layout or checksum, foreign address, unknown command
    std::size_t PendingReplies() const;

    // ---- Fault injection ----
    void SetWithheld(std::uint8_t command, bool withheld);  // no reply record for `command`
    void SetAcknowledge(std::uint8_t command, std::uint8_t ack);  // body byte 1 of its replies (default 0x01)
    // Queues a reply record with this body (1 to 256 bytes; n = size - 1),
    // ahead of the replies still to come. Byte 3 is `commandByte`, or body
    // byte 0 when not given.
    void QueueReply(std::vector<std::uint8_t> body, std::optional<std::uint8_t> commandByte = std::nullopt);
    // Reply blocks report this count instead of the true one (records still
    // as many as fit); nullopt restores the true count.
    void SetCountOverride(std::optional<std::uint16_t> count);
    // The next reply block is these bytes as they stand (cut or zero-padded
    // to the length read); pending records stay pending.
    void SetNextReplyBlock(std::vector<std::uint8_t> block);
    // The next `times` reads 0xD3 fail (-1: all of them).
    void FailReplyReads(int times);
    // Called after every reply block that carried records.
    void SetAfterReplyBlock(std::function<void()> callback);
    // Called at the start of every read 0xD3, before its block is filled:
    // the read's command is open and the host waits for its data.
    void SetBeforeReplyBlock(std::function<void()> callback);

private:
    static std::vector<std::uint8_t> Record(std::uint8_t address, std::uint8_t commandByte,
                                            const std::vector<std::uint8_t>& body);
    bool Act(std::uint8_t address, std::uint8_t command);  // lock held; false: not for this controller
    void Answer(std::uint8_t command, std::vector<std::uint8_t> values);  // lock held
    std::uint64_t Now() const;
    // Ends an erasure whose time is over; returns whether the callback is due.
    bool FinishEraseIfOver(std::uint64_t now);  // lock held

    mutable std::mutex lock_;
    TimeSource now_;
    std::function<void()> onEraseDone_;
    std::function<void()> afterReplyBlock_;
    std::function<void()> beforeReplyBlock_;

    std::uint8_t usbAddress_ = 0x12;
    bool recording_ = false;
    std::uint16_t recordNumber_ = 0;
    std::uint16_t triggerCount_ = 0;
    std::uint64_t eraseDuration_ = 3000;
    bool erasing_ = false;
    std::uint64_t eraseEnd_ = 0;

    std::deque<std::vector<std::uint8_t>> pending_;  // reply records in frame layout
    std::vector<std::vector<std::uint8_t>> frames_;
    int ignored_ = 0;

    std::set<std::uint8_t> withheld_;
    std::uint8_t acknowledge_[256];
    std::optional<std::uint16_t> countOverride_;
    std::optional<std::vector<std::uint8_t>> nextBlock_;
    int failReads_ = 0;
};

}  // namespace vkt::sim
