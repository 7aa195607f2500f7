// The logger's USB address and the recording status (exports). Each question
// is a frame followed, after a fixed wait, by one read of the reply block,
// with the logger held throughout (recording_control.cpp); the reply is the
// first record whose body byte 0 is the command's code.
#include "VKT_API.h"
#include "logger/record_state_model.h"
#include "logger/recording_control.h"
#include "platform/diagnostic_log.h"
#include "transport/device_channel.h"

extern "C" {

VKT_EXPORT int VKT_CALL VKT_RecordGetUSBAdr(unsigned char* usbAdr) {
    if (usbAdr == nullptr) return 1;
    vkt::DeviceChannel channel;
    if (!channel.Open()) {
        vkt::LogPrintf("Status VKT_RecordGetUSBAdr: not connected to\tUSB.\n");
        return 1;
    }
    std::uint8_t address = 0;
    std::size_t records = 0;
    const vkt::Answer answer = vkt::AskUsbAddress(channel, &address, &records);
    if (answer == vkt::Answer::kNoReplyBlock) {
        vkt::LogPrintf("Error  VKT_RecordGetUSBAdr: ReadTLV = false\n");
        return 1;
    }
    vkt::LogPrintf("Info   VKT_RecordGetUSBAdr Size =%d\n", static_cast<int>(records));
    if (answer == vkt::Answer::kNoReply) {
        vkt::LogPrintf("Error  VKT_RecordGetUSBAdr: no adress received.\n");
        return 1;
    }
    if (answer == vkt::Answer::kNotAcknowledged) {
        vkt::LogPrintf("Error  VKT_RecordGetUSBAdr: USB adress, no Ack.\n");
        return 1;
    }
    *usbAdr = address;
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
    std::uint16_t triggers = 0, number = 0;
    std::size_t records = 0;
    const vkt::Answer answer = vkt::AskRecordStatus(channel, address, &triggers, &number, &records);
    if (answer == vkt::Answer::kNoReplyBlock) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: could not read from USB.\n");
        return 1;
    }
    // Written before the reply is looked at, so also when none comes: the
    // number of reply records stands in the record number until then.
    *recordNr = static_cast<unsigned short>(records);
    *recordState = static_cast<unsigned char>(vkt::RecordState());
    vkt::LogPrintf("Status VKT_RecordGetStatus: TLV.size=%d\n", static_cast<int>(records));
    if (answer == vkt::Answer::kNoReply) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: got no status.\n");
        return 1;
    }
    if (answer == vkt::Answer::kNotAcknowledged) {
        vkt::LogPrintf("Error  VKT_RecordGetStatus: GetRecord status\tnot\tacknowleged.\n");
        return 1;
    }
    *triggerCount = triggers;
    *recordNr = number;
    vkt::LogPrintf("Status VKT_RecordGetStatus: successive.\n");
    return 0;
}

}  // extern "C"
