#include "logger/recording_control.h"

#include <vector>

#include "logger/command_frames.h"
#include "logger/library_state.h"
#include "logger/record_state_model.h"
#include "logger/shared_record_state.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

// Body byte of the question frames; the logger does not look at it.
constexpr std::uint8_t kQuestionBody = 0x00;

// The logger needs this long to put its answer into the reply block.
constexpr std::uint32_t kAddressReplyWaitMs = 1000;
constexpr std::uint32_t kStatusReplyWaitMs = 300;

const TlvRecord* FindReply(const std::vector<TlvRecord>& records, std::uint8_t command) {
    for (const auto& record : records)
        if (record.body[0] == command) return &record;
    return nullptr;
}

// Sends the question `command` to `address`, waits `waitMs` for the logger's
// answer and reads the reply block into *replies; *reply is the
// acknowledged answer to `command` when the result is kAnswered.
//
// The three steps are one command: the logger is held from the frame
// through the wait to the reply's read, against the other threads of this
// process and against other programs, so that nobody else's question or
// reply read comes in between (the reply block holds whatever answers are
// pending, and a read takes them all). A logger that cannot be had within
// the device lock's wait is asked nothing, and the reply block counts as
// not read.
Answer Ask(DeviceChannel& channel, std::uint8_t address, std::uint8_t command, std::uint32_t waitMs,
           std::vector<TlvRecord>* replies, const TlvRecord** reply) {
    replies->clear();
    CommandLock held(channel);
    if (!held.Held()) return Answer::kNoReplyBlock;
    SendFrame(channel, address, command, kQuestionBody);
    platform::SleepMilliseconds(waitMs);
    if (!ReadTLV(channel, replies)) return Answer::kNoReplyBlock;
    *reply = FindReply(*replies, command);
    if (*reply == nullptr) return Answer::kNoReply;
    if ((*reply)->body[1] != kAcknowledged) return Answer::kNotAcknowledged;
    return Answer::kAnswered;
}

}  // namespace

Sent StartRecording(DeviceChannel& channel) {
    if (recordModel.startPermitted.load() == 0) return Sent::kDenied;
    // The watcher clears the permissions itself once it runs.
    StartLagStartWatcher();
    return SendNotedRecordingFrame(channel, true) ? Sent::kWritten : Sent::kNotWritten;
}

Sent StopRecording(DeviceChannel& channel) {
    if (recordModel.stopPermitted.load() == 0) return Sent::kDenied;
    StartLagStopWatcher();
    return SendNotedRecordingFrame(channel, false) ? Sent::kWritten : Sent::kNotWritten;
}

Sent TriggerRecording(DeviceChannel& channel) {
    return SendFrame(channel, kControllerAddress, kCommandTrigger, kRecordingBody) ? Sent::kWritten
                                                                                    : Sent::kNotWritten;
}

Answer AskUsbAddress(DeviceChannel& channel, std::uint8_t* address, std::size_t* records) {
    std::vector<TlvRecord> replies;
    const TlvRecord* reply = nullptr;
    const Answer answer = Ask(channel, kBroadcastAddress, kCommandGetUsbAddress, kAddressReplyWaitMs, &replies, &reply);
    *records = replies.size();
    if (answer == Answer::kAnswered) *address = reply->body[2];
    return answer;
}

Answer AskRecordStatus(DeviceChannel& channel, std::uint8_t address, std::uint16_t* triggerCount,
                       std::uint16_t* recordNr, std::size_t* records) {
    std::vector<TlvRecord> replies;
    const TlvRecord* reply = nullptr;
    const Answer answer = Ask(channel, address, kCommandGetStatus, kStatusReplyWaitMs, &replies, &reply);
    *records = replies.size();
    // A reply block read without the answer still counts its records here.
    if (answer != Answer::kNoReplyBlock) *recordNr = static_cast<std::uint16_t>(replies.size());
    if (answer == Answer::kAnswered) {
        *triggerCount = static_cast<std::uint16_t>(reply->body[2] << 8 | reply->body[3]);
        *recordNr = static_cast<std::uint16_t>(reply->body[4] << 8 | reply->body[5]);
    }
    return answer;
}

}  // namespace vkt
