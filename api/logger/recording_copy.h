// A recording copied into a target on the caller's own thread, from any
// byte offset on: the handles' download. The chunks are those of the
// download worker (download_engine.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace vkt {

class DeviceChannel;
class DirEntryRecord;

enum class CopyEnd {
    kDone,         // every byte from the start offset on is in the target
    kCancelled,    // the progress function asked to stop
    kTargetFull,   // the target's file system ran out of space
    kWriteFailed,  // the target refused a write for another reason
    kReadFailed,   // a read from the logger failed; it is still there
    kDeviceGone,   // the logger went away (unplugged, link lost)
};

// Told after every chunk: `held` bytes of the recording's `total` are in
// the target now (counted from the recording's start). False stops the copy
// there, which then ends as kCancelled.
using CopyProgress = bool (*)(void* context, std::uint64_t held, std::uint64_t total);

// Appends the recording's bytes from `start` to its end to `target`, in
// chunks of at most kChunkSectors sectors; each chunk is written before the
// next is read, so the target never holds a byte that is not the
// recording's. *held receives the bytes of the recording that the target
// holds at the end (start plus those appended), whatever the end.
CopyEnd CopyRecording(DeviceChannel& channel, const DirEntryRecord& record, std::uint64_t start,
                      platform::OutputFile* target, CopyProgress progress, void* context, std::uint64_t* held);

// Reads the recording's `length` bytes from byte `from` on into `out`
// (`from + length` within the recording), in reads of at most kChunkSectors
// sectors: kDone, kReadFailed or kDeviceGone.
CopyEnd ReadRecordingBytes(DeviceChannel& channel, const DirEntryRecord& record, std::uint64_t from,
                           std::size_t length, std::uint8_t* out);

}  // namespace vkt
