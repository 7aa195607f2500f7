// The download engine: copies one recording from the logger into a file on a
// worker thread, in chunks of 110 sectors, with progress and cancel.
#pragma once

#include <cstdint>

namespace vkt {

class DeviceChannel;

inline constexpr std::uint16_t kChunkSectors = 110;
inline constexpr std::uint32_t kChunkBytes = kChunkSectors * 512;  // 56,320

// Progress codes of VKT_DownloadGetProgress besides 0..100.
inline constexpr int kProgressIdle = -1;
inline constexpr int kProgressOutOfSpace = -10;

// Starts the worker on `channel`; 0 when it runs, 1 when it could not be created.
int DownloadThreadStart(DeviceChannel& channel);

// 100 minus the integer part of remaining / total * 100, the quotient rounded
// to single precision first.
int DownloadProgress(std::uint64_t remaining, std::uint64_t total);

}  // namespace vkt
