/*
 * Maps byte offsets of a recording to whole-sector reads and hands on just the bytes wanted, to
 * memory or to a file. Both loops read up to one chunk into a buffer, drop the bytes before the
 * offset, trim the tail and advance. The first failed read or write ends them.
 */
#include "logger/recording_copy.h"

#include <algorithm>
#include <vector>

#include "logger/download_engine.h"
#include "logger/volume_reader.h"
#include "transport/device_channel.h"

namespace vkt {

namespace {

// Call it straight after the failed read, while the channel's last control failure is still that
// read's.
CopyEnd ReadFailure(const DeviceChannel& channel) {
    return channel.LastControlFailure() == platform::ControlResult::kDeviceGone ? CopyEnd::kDeviceGone
                                                                                 : CopyEnd::kReadFailed;
}

}  // namespace

CopyEnd ReadRecordingBytes(DeviceChannel& channel, const DirEntryRecord& record, std::uint64_t from,
                           std::size_t length, std::uint8_t* out) {
    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::uint32_t sector = record.GetFirstSector() + static_cast<std::uint32_t>(from / kSectorSize);
    std::size_t skip = static_cast<std::size_t>(from % kSectorSize);
    while (length > 0) {
        // Rounds up so that skipped and wanted bytes both fit: with 512-byte sectors, from 1000
        // and length 100 give skip 488 and two sectors.
        const std::uint16_t sectors = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(kChunkSectors, (std::uint64_t{skip} + length + kSectorSize - 1) / kSectorSize));
        if (!channel.ReadSectors(0, sector, sectors, buffer.data())) return ReadFailure(channel);
        const std::size_t bytes = std::min<std::size_t>(std::size_t{sectors} * kSectorSize - skip, length);
        std::copy_n(buffer.data() + skip, bytes, out);
        out += bytes;
        length -= bytes;
        sector += sectors;
        // A chunk that is not the last ends on a sector boundary, so just the first one skips.
        skip = 0;
    }
    return CopyEnd::kDone;
}

CopyEnd CopyRecording(DeviceChannel& channel, const DirEntryRecord& record, std::uint64_t start,
                      platform::OutputFile* target, CopyProgress progress, void* context, std::uint64_t* held) {
    // A start at or past the end is clamped to the total: the loop never runs and the result is
    // kDone with nothing appended.
    const std::uint64_t total = record.GetTotalSize();
    *held = std::min(start, total);
    // Sector numbers are 32 bits wide on the wire and wrap as the record's
    // first sector does.
    std::uint32_t sector = record.GetFirstSector() + static_cast<std::uint32_t>(*held / kSectorSize);
    std::size_t skip = static_cast<std::size_t>(*held % kSectorSize);
    std::vector<std::uint8_t> buffer(kChunkBytes);
    while (*held < total) {
        const std::uint64_t wanted = total - *held + skip;  // bytes from `sector` on that belong to the copy
        const std::uint16_t sectors =
            static_cast<std::uint16_t>(std::min<std::uint64_t>(kChunkSectors, (wanted + kSectorSize - 1) / kSectorSize));
        if (!channel.ReadSectors(0, sector, sectors, buffer.data())) return ReadFailure(channel);
        // `wanted` includes the skipped bytes, so skip comes off after the minimum.
        const std::size_t bytes =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{sectors} * kSectorSize, wanted)) - skip;
        switch (platform::AppendToOutputFile(target, buffer.data() + skip, bytes)) {
            case platform::WriteResult::kOk:
                break;
            case platform::WriteResult::kNoSpace:
                return CopyEnd::kTargetFull;
            case platform::WriteResult::kFailed:
                return CopyEnd::kWriteFailed;
        }
        *held += bytes;
        sector += sectors;
        skip = 0;
        // A false after the last chunk is ignored, as the copy is complete by then.
        if (progress != nullptr && !progress(context, *held, total) && *held < total) return CopyEnd::kCancelled;
    }
    return CopyEnd::kDone;
}

}  // namespace vkt
