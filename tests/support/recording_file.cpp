/*
 * Compares a stream with the generated content of a recording, chunk by chunk, and reports the
 * first differing byte or else a wrong total length. HoldsRecording opens and closes the file and
 * leaves the comparison to StreamHoldsRecording, which neither closes nor rewinds its stream.
 */
#include "recording_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "volumes/fat32_volume.h"

namespace vkt::test {

::testing::AssertionResult StreamHoldsRecording(std::FILE* in, std::uint32_t number, std::uint64_t length) {
    std::vector<std::uint8_t> got(1 << 20), want(1 << 20);
    std::uint64_t offset = 0;
    std::uint64_t firstDifference = UINT64_MAX;
    for (std::size_t read; (read = std::fread(got.data(), 1, got.size(), in)) > 0; offset += read) {
        // After a difference, or past the expected length, the loop only reads on and counts.
        if (firstDifference != UINT64_MAX || offset >= length) continue;
        // Bytes beyond the expected end are not compared: with length 1,500,000 the second full
        // chunk gives n = 451,424, and the surplus shows in offset.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(read, length - offset));
        sim::Fat32Volume::FillRecording(number, offset, want.data(), n);
        if (std::memcmp(got.data(), want.data(), n) != 0) {
            auto at = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()).first;
            firstDifference = offset + static_cast<std::uint64_t>(at - got.begin());
        }
    }
    if (firstDifference != UINT64_MAX)
        return ::testing::AssertionFailure() << "differs from recording " << number << " at byte " << firstDifference;
    if (offset != length) return ::testing::AssertionFailure() << "holds " << offset << " bytes, not " << length;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HoldsRecording(const std::filesystem::path& path, std::uint32_t number,
                                          std::uint64_t length) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return ::testing::AssertionFailure() << path << " cannot be opened";
    auto result = StreamHoldsRecording(in, number, length);
    std::fclose(in);
    return result << " (" << path << ")";
}

}  // namespace vkt::test
