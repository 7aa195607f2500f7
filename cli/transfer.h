// The library's download, all in one place: vktl_download_fd copies a
// recording into the part's open file on the calling thread and says how it
// ended; a progress function and a cancel token follow and stop it.
#pragma once
#include <atomic>
#include <cstdint>

#include "logger.h"
#include "part_file.h"

namespace vkt {

// How far a copy is, shared by the thread that copies and those that watch:
// `held` bytes of the recording's `total` are in the part (counted from the
// recording's start). Setting the token cancels the copy between two chunks.
class CopyWatch {
public:
    CopyWatch() : cancel_(vktl_cancel_new()) {}
    ~CopyWatch() { vktl_cancel_free(cancel_); }
    CopyWatch(const CopyWatch&) = delete;
    CopyWatch& operator=(const CopyWatch&) = delete;

    void Cancel() { vktl_cancel_set(cancel_); }
    bool Cancelled() const { return vktl_cancel_is_set(cancel_) != 0; }
    vktl_cancel* Token() const { return cancel_; }

    std::atomic<std::uint64_t> held {0};
    std::atomic<std::uint64_t> total {0};
    std::atomic<bool> told {false};  // the library has told the progress at least once
    // The library found that the part's bytes before the offset are not the
    // recording's, discarded them and copies from byte 0 (it tells held 0).
    std::atomic<bool> startedOver {false};

private:
    vktl_cancel* cancel_;
};

struct TransferResult {
    vktl_status status;  // VKTL_RESTARTED is given as VKTL_OK with startedOver
    std::uint64_t held;  // bytes of the recording in the part at the end, counted from its start
    // The part held bytes of another recording: the library emptied it and
    // copied from byte 0 on (whatever the end).
    bool startedOver = false;
};

// Downloads recording `number` (from 1) into `part` from byte `offset` of
// the recording on (the part holds the bytes before it and is positioned at
// its end), on the calling thread, and returns when the download has ended.
TransferResult Transfer(const Logger& logger, int number, const PartFile& part, std::uint64_t offset,
                        CopyWatch& watch);

// What a watched transfer tells the thread that watches it.
class TransferListener {
public:
    // Now and then: the bytes of the recording in the part.
    virtual void Progress(std::uint64_t held) = 0;
    // A signal came; the cancel has been given and the copy is waited for.
    virtual void Cancelling() = 0;
    // The copy did not come back within 5 s of the cancel: it waits in the
    // library for a logger that stopped answering (the library has no
    // time-out on a transfer). Ends the program.
    [[noreturn]] virtual void Abandon(std::uint64_t held) = 0;

protected:
    ~TransferListener() = default;
};

// Transfer on a thread of its own while this one shows the progress and
// takes the signals: SIGINT, SIGTERM or SIGHUP cancel the copy.
TransferResult WatchedTransfer(const Logger& logger, int number, const PartFile& part, std::uint64_t offset,
                               TransferListener& listener);

}  // namespace vkt
