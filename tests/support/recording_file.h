// Checks of downloaded files against the emulated logger's recordings, whose
// bytes follow from the recording's number and the offset alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace vkt::test {

// Whether the stream `in` holds exactly the first `length` bytes of recording
// `number`, compared a MiB at a time so that nothing is ever held whole. Reads
// to the end of the stream in any case (a writer on a pipe is never cut off).
::testing::AssertionResult StreamHoldsRecording(std::FILE* in, std::uint32_t number, std::uint64_t length);

// The same for the file `path`.
::testing::AssertionResult HoldsRecording(const std::filesystem::path& path, std::uint32_t number,
                                          std::uint64_t length);

}  // namespace vkt::test
