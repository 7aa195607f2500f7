// The logger's USB address and the recording status (exports). Each question
// is a frame followed, after a fixed wait, by one read of the reply block;
// the reply is the first record whose body byte 0 is the command's code.
#include <vector>

#include "VKT_API.h"
#include "logger/command_frames.h"
#include "logger/record_state_model.h"
#include "platform/diagnostic_log.h"
#include "platform/platform.h"
#include "transport/device_channel.h"

namespace {

// The logger needs this long to put its answer into the reply block.
constexpr std::uint32_t kAddressReplyWaitMs = 1000;
constexpr std::uint32_t kStatusReplyWaitMs = 300;

// Body byte of the question frames; the logger does not look at it.
constexpr std::uint8_t kQuestionBody = 0x00;

const vkt::TlvRecord* FindReply(const std::vector<vkt::TlvRecord>& records, std::uint8_t command) {
    for (const auto& record : records)
        if (record.body[0] == command) return &record;
    return nullptr;
}

}  // namespace

extern "C" {

VKT_EXPORT int VKT_CALL VKT_RecordGetUSBAdr(unsigned char* usbAdr) {
    if (usbAdr == nullptr) return 1;
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordGetUSBAdr: not connected to\tUSB.\n");
        return 1;
    }
    vkt::SendFrame(channel, vkt::kBroadcastAddress, vkt::kCommandGetUsbAddress, kQuestionBody);
    vkt::platform::SleepMilliseconds(kAddressReplyWaitMs);

    std::vector<vkt::TlvRecord> records;
    if (!ReadTLV(channel, &records)) {
        vkt::LogPrintf("Error  VKT_RecordGetUSBAdr: ReadTLV = false\n");
        return 1;
    }
    vkt::LogPrintf("Info   VKT_RecordGetUSBAdr Size =%d\n", static_cast<int>(records.size()));
    const vkt::TlvRecord* reply = FindReply(records, vkt::kCommandGetUsbAddress);
    if (reply == nullptr) {
        vkt::LogPrintf("Error  VKT_RecordGetUSBAdr: no adress received.\n");
        return 1;
    }
    if (reply->body[1] != vkt::kAcknowledged) {
        vkt::LogPrintf("Error  VKT_RecordGetUSBAdr: USB adress, no Ack.\n");
        return 1;
    }
    *usbAdr = reply->body[2];
    vkt::LogPrintf("Status VKT_RecordGetUSBAdr: 0x%x\tsuccess.\n", static_cast<unsigned>(*usbAdr));
    return 0;
}

VKT_EXPORT int VKT_CALL VKT_RecordGetStatus(unsigned char* recordState, unsigned short* triggerCount,
                                            unsigned short* recordNr) {
    if (recordState == nullptr || triggerCount == nullptr || recordNr == nullptr) return 1;
    unsigned char address = 0;
    if (VKT_RecordGetUSBAdr(&address) != 0) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: missing USB address.\n");
        return 1;
    }
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordGetStatus: not connected to\tUSB.\n");
        return 1;
    }
    vkt::SendFrame(channel, address, vkt::kCommandGetStatus, kQuestionBody);
    vkt::platform::SleepMilliseconds(kStatusReplyWaitMs);

    std::vector<vkt::TlvRecord> records;
    if (!ReadTLV(channel, &records)) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: could not read from USB.\n");
        return 1;
    }
    // Written before the reply is looked for, so also when none comes: the
    // number of reply records stands in the record number until then.
    *recordNr = static_cast<unsigned short>(records.size());
    *recordState = static_cast<unsigned char>(vkt::RecordState());
    vkt::LogPrintf("Status VKT_RecordGetStatus: TLV.size=%d\n", static_cast<int>(records.size()));

    const vkt::TlvRecord* reply = FindReply(records, vkt::kCommandGetStatus);
    if (reply == nullptr) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: got no status.\n");
        return 1;
    }
    if (reply->body[1] != vkt::kAcknowledged) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: GetRecord status\tnot\tacknowleged.\n");
        return 1;
    }
    *triggerCount = static_cast<unsigned short>(reply->body[2] << 8 | reply->body[3]);
    *recordNr = static_cast<unsigned short>(reply->body[4] << 8 | reply->body[5]);
    vkt::LogPrintf("Status VKT_RecordGetStatus: successive.\n");
    return 0;
}

}  // extern "C"
