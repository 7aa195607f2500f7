/*
 * Plays the far end of the command channel: frames come in through ReceiveFrame, and their answers
 * wait in a queue until FillReplyBlock carries them out. An intact frame goes to Act, which
 * changes the recording or erasure state or has Answer queue a record. Nothing runs in the
 * background, so the end of an erasure is noticed only when a later frame or read compares the
 * clock with eraseEnd_. One mutex guards the state; callbacks are copied under it and run after
 * its release, so they can call the controller's own methods without a deadlock.
 */
#include "logger_controller.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vkt::sim {

namespace {

constexpr std::uint8_t kFrameStart = 0x80;
constexpr std::uint8_t kFrameSecond = 0xFF;
constexpr std::uint8_t kControllerAddress = 0x07;
constexpr std::uint8_t kBroadcastAddress = 0xFF;

constexpr std::uint8_t kStart = 0xA0, kStop = 0xA1, kTrigger = 0xA2, kEraseAll = 0xA3, kGetUsbAddress = 0xA9,
                       kGetStatus = 0xB7;

// Used in both directions: ReceiveFrame checks with it and Record signs with it. The sum wraps at
// 8 bits, so the frame bytes 80 FF 07 A0 00 00 add up to 0x226, keep 0x26 and give the checksum
// 0x25.
std::uint8_t Checksum(const std::uint8_t* frame, std::size_t covered) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < covered; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
    return static_cast<std::uint8_t>(sum - 1);
}

// A steady clock does not follow changes of the wall clock, which would otherwise shorten or
// stretch an erasure.
std::uint64_t SteadyMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

LoggerController::LoggerController(TimeSource now, std::function<void()> onEraseDone)
    : now_(now ? std::move(now) : TimeSource(SteadyMilliseconds)), onEraseDone_(std::move(onEraseDone)) {
    // One entry for each possible command byte, so Answer can index the table without a range
    // check.
    std::memset(acknowledge_, 0x01, sizeof acknowledge_);
}

std::uint64_t LoggerController::Now() const { return now_(); }

// The body must hold at least one byte, since byte 4 stores its size minus 1. The other six bytes
// are the header and the checksum: a 3-byte body gives a 9-byte record with byte 4 = 2, the same
// length rule ReceiveFrame applies (2 + 7).
std::vector<std::uint8_t> LoggerController::Record(std::uint8_t address, std::uint8_t commandByte,
                                                   const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> record(body.size() + 6);
    record[0] = kFrameStart;
    record[1] = kFrameSecond;
    record[2] = address;
    record[3] = commandByte;
    record[4] = static_cast<std::uint8_t>(body.size() - 1);
    std::copy(body.begin(), body.end(), record.begin() + 5);
    record.back() = Checksum(record.data(), record.size() - 1);
    return record;
}

// Withholding drops only the reply; Act still reports the command as handled, so the frame is not
// counted as ignored. Address and acknowledge byte are fixed here, and later changes to them leave
// queued records as they are.
void LoggerController::Answer(std::uint8_t command, std::vector<std::uint8_t> values) {
    if (withheld_.count(command) != 0) return;
    std::vector<std::uint8_t> body = {command, acknowledge_[command]};
    body.insert(body.end(), values.begin(), values.end());
    pending_.push_back(Record(usbAddress_, command, body));
}

// Clears erasing_ as it reports the end, so one caller gets true per erasure and the callback is
// not run twice.
bool LoggerController::FinishEraseIfOver(std::uint64_t now) {
    if (!erasing_ || now < eraseEnd_) return false;
    erasing_ = false;
    return true;
}

bool LoggerController::Act(std::uint8_t address, std::uint8_t command) {
    if (address == kControllerAddress && command == kStart) {
        // A start during a recording keeps its number and triggers, but still counts as handled.
        if (!recording_) {
            recording_ = true;
            ++recordNumber_;
            triggerCount_ = 0;
        }
    } else if (address == kControllerAddress && command == kStop) {
        recording_ = false;
    } else if (address == kControllerAddress && command == kTrigger) {
        if (recording_) ++triggerCount_;
    } else if (address == kControllerAddress && command == kEraseAll) {
        recording_ = false;
        erasing_ = true;
        // The end is fixed now, so a later SetEraseDuration does not move it. Another erase-all
        // while busy starts the full time again, and one callback then covers both.
        eraseEnd_ = Now() + eraseDuration_;
    } else if (address == kBroadcastAddress && command == kGetUsbAddress) {
        Answer(kGetUsbAddress, {usbAddress_});
    } else if (address == usbAddress_ && command == kGetStatus) {
        // Both counters go out high byte first: 300 triggers are sent as 01 2C.
        Answer(kGetStatus, {static_cast<std::uint8_t>(triggerCount_ >> 8), static_cast<std::uint8_t>(triggerCount_),
                            static_cast<std::uint8_t>(recordNumber_ >> 8), static_cast<std::uint8_t>(recordNumber_)});
    } else {
        return false;
    }
    return true;
}

bool LoggerController::ReceiveFrame(const std::uint8_t* frame, std::uint32_t length) {
    std::function<void()> eraseDone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Must come before Act: an erase-all arriving after the previous erasure ran out would
        // otherwise set a new eraseEnd_, and the earlier callback would be lost.
        if (FinishEraseIfOver(Now())) eraseDone = onEraseDone_;
        // Stored before the check, so Frames also shows the frames that are ignored.
        frames_.emplace_back(frame, frame + length);
        // The controller takes a frame only whole and intact.
        bool intact = length >= 7 && frame[0] == kFrameStart && frame[1] == kFrameSecond &&
                      length == static_cast<std::uint32_t>(frame[4]) + 7 &&
                      frame[length - 1] == Checksum(frame, length - 1);
        if (!(intact && Act(frame[2], frame[3]))) ++ignored_;
    }
    if (eraseDone) eraseDone();
    // The transfer itself went through; an ignored frame only has no effect.
    return true;
}

bool LoggerController::FillReplyBlock(std::uint8_t* out, std::uint32_t length) {
    std::function<void()> eraseDone, afterBlock, beforeBlock;
    {
        std::lock_guard<std::mutex> guard(lock_);
        beforeBlock = beforeReplyBlock_;
    }
    // Runs before the queue is looked at, so a reply the callback queues can still go out in this
    // block. It also runs ahead of a read that is set to fail.
    if (beforeBlock) beforeBlock();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (failReads_ != 0) {
            // A negative value is not counted down and lasts until FailReplyReads sets another. A
            // failing read leaves pending records, a prepared block and an expired erasure for a
            // later call.
            if (failReads_ > 0) --failReads_;
            return false;
        }
        // One clock reading serves both the check and the remaining time. If erasing_ is still set
        // after the check, eraseEnd_ lies after now and the unsigned subtraction below cannot
        // wrap.
        const std::uint64_t now = Now();
        if (FinishEraseIfOver(now)) eraseDone = onEraseDone_;
        std::memset(out, 0, length);
        if (nextBlock_) {
            std::memcpy(out, nextBlock_->data(), std::min<std::size_t>(length, nextBlock_->size()));
            nextBlock_.reset();
        } else if (erasing_) {
            // Rounds up to whole seconds: 2001 ms left give 3, 1 ms gives 1. The cap keeps a very
            // long erasure from being truncated to a small or zero 16-bit value.
            std::uint64_t left = (eraseEnd_ - now + 999) / 1000;
            auto busy = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(left, 1, 0xFFFF));
            if (length >= 2) {
                out[0] = static_cast<std::uint8_t>(busy >> 8);
                out[1] = static_cast<std::uint8_t>(busy);
            }
        } else if (length >= 2) {
            std::uint32_t used = 2;
            // used never passes length, so the unsigned difference cannot wrap. The loop stops at
            // the first record that does not fit, which keeps the order: with length 20 a 9-byte
            // address reply goes out (used = 11) and a 12-byte status reply behind it waits.
            while (!pending_.empty() && pending_.front().size() <= length - used) {
                std::memcpy(out + used, pending_.front().data(), pending_.front().size());
                used += static_cast<std::uint32_t>(pending_.front().size());
                pending_.pop_front();
            }
            std::uint16_t count = countOverride_ ? *countOverride_ : static_cast<std::uint16_t>(used - 2);
            out[0] = static_cast<std::uint8_t>(count >> 8);
            out[1] = static_cast<std::uint8_t>(count);
            // Depends on the records really copied, not on the count reported under an override.
            if (used > 2) afterBlock = afterReplyBlock_;
        }
    }
    if (eraseDone) eraseDone();
    if (afterBlock) afterBlock();
    return true;
}

void LoggerController::SetUsbAddress(std::uint8_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    usbAddress_ = address;
}

std::uint8_t LoggerController::UsbAddress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return usbAddress_;
}

bool LoggerController::Recording() const {
    std::lock_guard<std::mutex> guard(lock_);
    return recording_;
}

std::uint16_t LoggerController::RecordNumber() const {
    std::lock_guard<std::mutex> guard(lock_);
    return recordNumber_;
}

std::uint16_t LoggerController::TriggerCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return triggerCount_;
}

void LoggerController::SetRecordNumber(std::uint16_t number) {
    std::lock_guard<std::mutex> guard(lock_);
    recordNumber_ = number;
}

void LoggerController::SetTriggerCount(std::uint16_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    triggerCount_ = count;
}

void LoggerController::SetEraseDuration(std::uint64_t milliseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    eraseDuration_ = milliseconds;
}

void LoggerController::SetEraseDoneCallback(std::function<void()> onEraseDone) {
    std::lock_guard<std::mutex> guard(lock_);
    onEraseDone_ = std::move(onEraseDone);
}

// Does not look at the clock: it stays true after the time has run out until a frame or read
// notices.
bool LoggerController::Erasing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return erasing_;
}

std::vector<std::vector<std::uint8_t>> LoggerController::Frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

int LoggerController::IgnoredFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ignored_;
}

std::size_t LoggerController::PendingReplies() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size();
}

void LoggerController::SetWithheld(std::uint8_t command, bool withheld) {
    std::lock_guard<std::mutex> guard(lock_);
    if (withheld)
        withheld_.insert(command);
    else
        withheld_.erase(command);
}

void LoggerController::SetAcknowledge(std::uint8_t command, std::uint8_t ack) {
    std::lock_guard<std::mutex> guard(lock_);
    acknowledge_[command] = ack;
}

void LoggerController::QueueReply(std::vector<std::uint8_t> body, std::optional<std::uint8_t> commandByte) {
    if (body.empty()) body.push_back(0);
    // Byte 4 of a record can express no more than 256 body bytes (0xFF + 1).
    if (body.size() > 256) body.resize(256);
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back(Record(usbAddress_, commandByte.value_or(body[0]), body));
}

void LoggerController::SetCountOverride(std::optional<std::uint16_t> count) {
    std::lock_guard<std::mutex> guard(lock_);
    countOverride_ = count;
}

void LoggerController::SetNextReplyBlock(std::vector<std::uint8_t> block) {
    std::lock_guard<std::mutex> guard(lock_);
    nextBlock_ = std::move(block);
}

void LoggerController::FailReplyReads(int times) {
    std::lock_guard<std::mutex> guard(lock_);
    failReads_ = times;
}

void LoggerController::SetAfterReplyBlock(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    afterReplyBlock_ = std::move(callback);
}

void LoggerController::SetBeforeReplyBlock(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    beforeReplyBlock_ = std::move(callback);
}

}  // namespace vkt::sim
