// The download engine: copies one recording from the logger into a file on a
// worker thread, in chunks of 110 sectors, with progress and cancel. Its
// state is downloadState (library_state.h); the exports are in
// exports/download.cpp.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace vkt {

class DeviceChannel;
class DirEntryList;
class DirEntryRecord;

inline constexpr std::uint16_t kChunkSectors = 110;
inline constexpr std::uint32_t kChunkBytes = kChunkSectors * 512;  // 56,320

// The record that download index `index` names: index n is row n - 1 of the
// recording list (record n + 2); null when there is none.
const DirEntryRecord* RecordOfIndex(const DirEntryList& list, int index);

// Hands `output` and the recording to the worker and starts it on `channel`.
// True when it runs; false (with a log line) when the thread could not be
// created, `output` then still belonging to the caller.
bool DownloadThreadStart(DeviceChannel& channel, platform::OutputFile* output, const DirEntryRecord& record);

// 100 minus the integer part of remaining / total * 100, the quotient rounded
// to single precision first.
int DownloadProgress(std::uint64_t remaining, std::uint64_t total);

}  // namespace vkt
