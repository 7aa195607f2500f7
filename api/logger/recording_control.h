// Recording control and the controller's two questions, on a channel that
// the caller has opened: what both faces of the library (the exports and
// the handles) do on the logger, each face keeping its own status codes and
// log lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkt {

class DeviceChannel;

// How a recording command went: refused by the record-state model (nothing
// sent), or sent and written or not (the exports do not look at the write).
enum class Sent { kDenied, kWritten, kNotWritten };

// The exports' start and stop follow the process's record-state model:
// kDenied when it refuses them now; otherwise its watcher starts and the
// frame goes out (and is noted in the logger's shared model,
// shared_record_state.h, which gates the handles). Trigger is always sent.
Sent StartRecording(DeviceChannel& channel);
Sent StopRecording(DeviceChannel& channel);
Sent TriggerRecording(DeviceChannel& channel);

// How a question to the controller ended.
enum class Answer {
    kAnswered,
    kNoReplyBlock,     // the reply block could not be read (or was empty)
    kNoReply,          // no record in it answers the question
    kNotAcknowledged,  // the answer came without the logger's acknowledgement
};

// The logger's USB address (asked at the broadcast address; the reply is read
// after a fixed wait). *records: the reply records read.
Answer AskUsbAddress(DeviceChannel& channel, std::uint8_t* address, std::size_t* records);

// The trigger count and record number, asked at the logger's USB address. On
// a reply block read, *recordNr holds the number of its records until the
// answer's values replace it (so also when no answer is found).
Answer AskRecordStatus(DeviceChannel& channel, std::uint8_t address, std::uint16_t* triggerCount,
                       std::uint16_t* recordNr, std::size_t* records);

}  // namespace vkt
