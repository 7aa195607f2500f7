// The operations on a handle but the download: plug check, USB address,
// recording control and status, the recording list and erase.
#include <cstring>
#include <string>

#include "handles/logger_handle.h"
#include "logger/directory_access.h"
#include "logger/erase_all.h"
#include "logger/library_state.h"
#include "logger/record_state_model.h"
#include "logger/recording_control.h"
#include "logger/recording_list.h"
#include "logger/shared_record_state.h"
#include "logger/volume_reader.h"
#include "platform/platform.h"

using namespace vkt::handles;

namespace {

// Turns the outcome of one controller question into a status. Success goes through Succeed, which
// logs nothing, so an operation made of several questions can still end in a single Done line of
// its own.
vktl_status AnswerStatus(vktl_logger* logger, vkt::Answer answer, const char* question) {
    switch (answer) {
        case vkt::Answer::kAnswered:
            return Succeed(logger);
        case vkt::Answer::kNoReplyBlock:
            // Only this case goes through FailCommand: when the block could not be read at all,
            // the logger may be gone or held by another program, and the status then says so. In
            // the two cases below a block was read, so VKTL_NO_ANSWER stands as it is.
            return FailCommand(logger, VKTL_NO_ANSWER, "%s: the reply block could not be read",
                        question);
        case vkt::Answer::kNoReply:
            return Fail(logger, VKTL_NO_ANSWER, "%s: no answer in the reply block", question);
        case vkt::Answer::kNotAcknowledged:
            return Fail(logger, VKTL_NO_ANSWER, "%s: answered without acknowledgement", question);
    }
    return VKTL_NO_ANSWER;
}

// A frame's write reports nothing the exports look at; a handle tells it.
// `refusal`: why the record-state model refused it.
vktl_status FrameSent(vktl_logger* logger, vkt::Sent sent, const char* what, const std::string& refusal = "") {
    switch (sent) {
        case vkt::Sent::kWritten:
            return Done(logger, "%s sent", what);
        case vkt::Sent::kDenied:
            // The refusal passes through "%s", so a percent sign in its text is not taken as a
            // conversion.
            return Fail(logger, VKTL_DENIED, "%s", refusal.c_str());
        // Leaves the switch for the shared tail, where FailCommand works out whether the logger is
        // gone, held elsewhere or silent.
        case vkt::Sent::kNotWritten:
            break;
    }
    return FailCommand(logger, VKTL_NO_ANSWER, "%s: the frame could not be written", what);
}

}  // namespace

namespace vkt::handles {

// The logger's directory read once into *list. VKTL_OK, or the failure noted.
vktl_status ReadListing(vktl_logger* logger, vkt::DirEntryList* list) {
    // Reach has already noted its own failure, so the status is handed on without a second Fail
    // that would overwrite the details.
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    bool sectorsRead = false;
    switch (vkt::AccessOpenDirectory(logger->channel, list, &sectorsRead)) {
        case vkt::DirectoryAccess::kNotConnected:
            return Fail(logger, VKTL_NOT_FOUND, "%s: not there", logger->name.c_str());
        case vkt::DirectoryAccess::kNoUnits:
            return FailCommand(logger, VKTL_NO_VOLUME, "the logical units could not be checked");
        case vkt::DirectoryAccess::kNoDirectory:
            return FailCommand(logger, VKTL_NO_VOLUME, "the volume's directory cannot be located");
        // A volume without entries is a success, returned before sectorsRead is looked at, so
        // callers go on with the list as AccessOpenDirectory left it.
        case vkt::DirectoryAccess::kEmptyVolume:
            return VKTL_OK;
        case vkt::DirectoryAccess::kRead:
            break;
    }
    // kRead alone does not prove that the sectors arrived; that is reported separately through
    // sectorsRead, which starts out false.
    if (!sectorsRead)
        return FailCommand(logger, VKTL_READ_FAILED, "the directory's sectors could not be read");
    return VKTL_OK;
}

}  // namespace vkt::handles

extern "C" {

VKT_EXPORT vktl_status VKT_CALL vktl_plugged(vktl_logger* logger, int* plugged) {
    if (logger == nullptr || plugged == nullptr) return VKTL_BAD_ARGUMENT;
    // A logger too busy to take the connection is there all the same.
    const vktl_status reached = Reach(logger);
    *plugged = reached == VKTL_OK || reached == VKTL_BUSY ? 1 : 0;
    // Ending in Done even when Reach failed makes "not plugged in" an answer rather than an error.
    // Busy is tested first because *plugged is 1 in that case too, and the plain "plugged in" text
    // would otherwise win.
    return Done(logger, "%s",
                reached == VKTL_BUSY ? "plugged in, too busy to take another connection"
                : *plugged           ? "plugged in"
                                     : "not plugged in");
}

VKT_EXPORT vktl_status VKT_CALL vktl_usb_address(vktl_logger* logger, unsigned char* address) {
    if (logger == nullptr || address == nullptr) return VKTL_BAD_ARGUMENT;
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    std::uint8_t value = 0;
    std::size_t records = 0;
    // The answer goes into a local first, so the caller's *address keeps its old value when the
    // question fails.
    const vktl_status status = AnswerStatus(logger, vkt::AskUsbAddress(logger->channel, &value, &records), "USB address");
    if (status != VKTL_OK) return status;
    *address = value;
    return Done(logger, "USB address 0x%x", static_cast<unsigned>(value));
}

VKT_EXPORT vktl_status VKT_CALL vktl_record_start(vktl_logger* logger) {
    if (logger == nullptr) return VKTL_BAD_ARGUMENT;
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    std::string refusal;
    // FrameSent takes `refusal` by reference and reads it only in its body, after
    // SharedStartRecording has run, so the text is filled in whatever order the arguments are
    // evaluated. Passing a copy instead could capture it while still empty.
    return FrameSent(logger, vkt::SharedStartRecording(logger->channel, &refusal), "start", refusal);
}

VKT_EXPORT vktl_status VKT_CALL vktl_record_stop(vktl_logger* logger) {
    if (logger == nullptr) return VKTL_BAD_ARGUMENT;
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    std::string refusal;
    return FrameSent(logger, vkt::SharedStopRecording(logger->channel, &refusal), "stop", refusal);
}

VKT_EXPORT vktl_status VKT_CALL vktl_record_trigger(vktl_logger* logger) {
    if (logger == nullptr) return VKTL_BAD_ARGUMENT;
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    // TriggerRecording has no refusal output, so FrameSent's default empty text is used.
    return FrameSent(logger, vkt::TriggerRecording(logger->channel), "trigger");
}

VKT_EXPORT vktl_status VKT_CALL vktl_record_status(vktl_logger* logger, vktl_record_state* status) {
    if (logger == nullptr || status == nullptr) return VKTL_BAD_ARGUMENT;
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    std::uint8_t address = 0;
    std::size_t records = 0;
    // This question must come first, because its answer is the address the status question is sent
    // to.
    vktl_status result = AnswerStatus(logger, vkt::AskUsbAddress(logger->channel, &address, &records), "USB address");
    if (result != VKTL_OK) return result;
    std::uint16_t triggers = 0, number = 0;
    result = AnswerStatus(logger, vkt::AskRecordStatus(logger->channel, address, &triggers, &number, &records),
                          "record status");
    if (result != VKTL_OK) return result;
    // Counts come from the logger, but the state comes from the shared model, looked up by the
    // channel's device name. Nothing is written to *status until both questions have been
    // acknowledged, so a failure leaves it untouched.
    status->state = vkt::SharedRecordView(logger->channel.DeviceNameCopy().c_str()).state;
    status->triggerCount = triggers;
    status->recordNumber = number;
    return Done(logger, "USB address 0x%x: record state %d, trigger count %u, record number %u",
                static_cast<unsigned>(address), status->state, status->triggerCount, status->recordNumber);
}

// Reads the directory once, then copies out as many rows as fit. A null `recordings` is accepted
// only with capacity 0, which serves to ask for the count alone; *count and *more are set only
// after a successful read.
VKT_EXPORT vktl_status VKT_CALL vktl_recordings(vktl_logger* logger, vktl_recording* recordings, size_t capacity,
                                                size_t* count, int* more) {
    if (logger == nullptr || count == nullptr || (recordings == nullptr && capacity > 0)) return VKTL_BAD_ARGUMENT;
    vkt::DirEntryList list;
    if (vktl_status read = ReadListing(logger, &list); read != VKTL_OK) return read;
    bool beyond = false;
    const std::size_t listed = vkt::ListedRecordings(list, &beyond);
    // Stops at the smaller of the two limits: with 5 recordings listed and capacity 3, entries 0
    // to 2 receive numbers 1 to 3 and *count still becomes 5. RecordingRecord counts from 1, hence
    // i + 1, and its result is dereferenced unchecked, which relies on i staying below `listed`.
    for (std::size_t i = 0; i < listed && i < capacity; ++i) {
        const vkt::DirEntryRecord& record = *vkt::RecordingRecord(list, i + 1);
        vktl_recording& out = recordings[i];
        out = vktl_recording{};
        out.number = static_cast<int>(i + 1);
        // Stops the build if the public name array ever becomes smaller than what StoredName may
        // need.
        static_assert(sizeof out.name >= vkt::kStoredNameSize, "a stored name fits");
        vkt::StoredName(record, out.name);
        out.size = record.GetTotalSize();
        // These three serve the date and then the time, so the date must be copied out before
        // CreationTime overwrites them.
        unsigned a, b, c;
        record.CreationDate(&a, &b, &c);
        out.year = static_cast<int>(a), out.month = static_cast<int>(b), out.day = static_cast<int>(c);
        record.CreationTime(&a, &b, &c);
        out.hour = static_cast<int>(a), out.minute = static_cast<int>(b), out.second = static_cast<int>(c);
    }
    *count = listed;
    if (more != nullptr) *more = beyond ? 1 : 0;
    return Done(logger, "%llu recordings listed%s", static_cast<unsigned long long>(listed),
                beyond ? ", and the directory fills every entry read" : "");
}

// Sends the erase frame once, then polls on the caller's thread until the logger is done, the poll
// count is used up or the time limit would be passed.
VKT_EXPORT vktl_status VKT_CALL vktl_erase_all(vktl_logger* logger, unsigned timeoutMs) {
    if (logger == nullptr) return VKTL_BAD_ARGUMENT;
    // Checked before Reach so that a refusal costs no connection; SendEraseAll can still answer
    // kDenied, which is reported in the same way.
    if (vkt::DownloadRunning()) return Fail(logger, VKTL_IN_USE, "a download of this process is running");
    if (vktl_status reached = Reach(logger); reached != VKTL_OK) return reached;
    switch (vkt::SendEraseAll(logger->channel)) {
        case vkt::Sent::kDenied:
            return Fail(logger, VKTL_IN_USE, "a download of this process is running");
        case vkt::Sent::kNotWritten:
            return FailCommand(logger, VKTL_NO_ANSWER, "the erase frame could not be written");
        case vkt::Sent::kWritten:
            break;
    }
    logger->channel.SetUnit(0);
    // Stays 1 throughout the polling. The loop is left only by its condition or a break, so
    // control reaches the store that clears it; a return added inside the loop would leave it set.
    vkt::eraseWorking.store(1);
    vkt::platform::Clock& clock = vkt::platform::ActiveClock();
    const std::uint64_t start = clock.NowMilliseconds();
    vktl_status result = VKTL_TIMED_OUT;
    bool gone = false;
    for (int n = 1; n <= vkt::kMaxErasePolls; ++n) {
        const std::uint32_t pause = n == 1 ? vkt::kFirstErasePollDelay : vkt::kErasePollInterval;
        // Gives up before a pause that would end past the limit, instead of sleeping through it:
        // at 4200 ms elapsed, a 1000 ms pause and timeoutMs 5000, 5200 exceeds 5000 and the loop
        // ends. A limit shorter than the first pause therefore ends without any poll. With
        // timeoutMs 0 only the poll count limits the wait.
        if (timeoutMs != 0 && clock.NowMilliseconds() - start + pause > timeoutMs) break;
        clock.SleepMilliseconds(pause);
        // Reconnects only after a poll lost the device. A failed attempt uses up one round and
        // leaves `gone` set, so a logger that returns later is still polled, and one that never
        // does ends as VKTL_GONE.
        if (gone && Reach(logger) != VKTL_OK) continue;
        gone = false;
        const vkt::ErasePoll poll = vkt::PollErase(logger->channel);
        if (poll == vkt::ErasePoll::kDeviceGone) gone = true;
        if (poll == vkt::ErasePoll::kDone) {
            result = VKTL_OK;
            break;
        }
    }
    vkt::eraseWorking.store(0);
    if (result == VKTL_OK)
        return Done(logger, "erased in %llu ms", static_cast<unsigned long long>(clock.NowMilliseconds() - start));
    // `gone` reflects the latest contact, not the whole wait: a logger that vanished, came back
    // and kept erasing is reported as timed out. This Fail also replaces details noted by a failed
    // Reach in the loop.
    return Fail(logger, gone ? VKTL_GONE : VKTL_TIMED_OUT, "the logger was still erasing after %llu ms",
                static_cast<unsigned long long>(clock.NowMilliseconds() - start));
}

}  // extern "C"
