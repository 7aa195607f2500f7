// What the download benchmarks share: starting a program with its standard
// output on a pipe, and checking a downloaded file against the emulated
// logger's recording.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vkt::bench {

// Starts `args` (args[0] the program's path) with its standard output on a
// pipe, reads its first line into *firstLine and leaves the pipe's read end
// in *output. -1 when it could not be started.
pid_t SpawnReadingFirstLine(const std::vector<std::string>& args, int* output, std::string* firstLine);

// Whether the file `path` holds exactly the `size` bytes of the emulated
// logger's recording `number`, compared a MiB at a time.
bool HoldsRecording(const std::string& path, std::uint32_t number, std::uint64_t size);

}  // namespace vkt::bench
