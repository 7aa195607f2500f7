// The library's download calls, all in one place: VKT_DownloadStart has the
// library's worker copy a recording into a file, VKT_DownloadGetProgress and
// the file's size tell how far it is, VKT_DownloadCancel stops it. How its
// end is told is the rule written in VKT_API.h above the download functions.
#pragma once
#include <cstddef>
#include <cstdint>

#include "part_file.h"

namespace vkt {

// How a download ended.
enum class TransferEnd {
    kTooLittleSpace,  // not started: too little free space for the recording
    kNoDirectory,     // not started: the logger's directory cannot be read
    kEmptyVolume,     // nothing started: the logger's volume is empty
    kNoLogger,        // nothing started: no logger plugged in
    kComplete,        // the part holds as many bytes as the recording
    kRanOutOfSpace,   // the file system of the part ran out of space
    kStopped,         // it ended short (a read from the logger failed), or the part is gone
    kCancelled,       // cancelled, and the worker has ended
    kAbandoned,       // cancelled, but the worker waits for a logger that stopped answering
};

struct TransferResult {
    TransferEnd end;
    long long size;  // bytes in the part at the end (-1: it cannot be told); 0 when nothing started
};

// What a download tells its caller while it runs, all on the caller's thread.
class TransferListener {
public:
    // The worker runs.
    virtual void Started() = 0;
    // At every poll: the library's percentage (VKT_PROGRESS_IDLE, -1, when it
    // has none) and the bytes in the part.
    virtual void Progress(int percent, std::uint64_t bytes) = 0;
    // Asked at every poll until it says yes; the download is then cancelled.
    virtual bool CancelWanted() = 0;
    // The cancel has been sent; the worker is being waited for.
    virtual void Cancelling() = 0;

protected:
    ~TransferListener() = default;
};

// Downloads recording `number` (from 1) into `part`, which holds `marker`
// bytes (1, or 2 for a recording of 1 byte: a started worker empties the
// part, so a part still at the marker's length means that nothing started)
// and is to get the recording's `expected` bytes. Returns when the download
// has ended, after a cancel when the worker has ended too, or at most 5 s
// later (kAbandoned: the worker still runs, and the caller should end the
// process without it).
TransferResult Transfer(long number, const PartFile& part, std::uint64_t expected, std::size_t marker,
                        TransferListener& listener);

}  // namespace vkt
