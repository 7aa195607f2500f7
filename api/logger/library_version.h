// The library's version and date, as both faces report them.
#pragma once

#include <cstddef>

namespace vkt {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 15;
inline constexpr int kDateDay = 11;
inline constexpr int kDateMonth = 9;
inline constexpr int kDateYear = 2009;

// "1.15" and "11.09.2009" into buffers of at least kVersionTextSize and
// kDateTextSize bytes.
inline constexpr std::size_t kVersionTextSize = 8;
inline constexpr std::size_t kDateTextSize = 12;
void FormatLibraryVersion(char* version, char* date);

}  // namespace vkt
