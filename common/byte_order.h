// Little- and big-endian fields in byte buffers (wrappers, boot sector,
// directory entries), independent of the host's byte order.
#pragma once

#include <cstdint>

namespace vkt {

inline std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint32_t GetLe32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t GetLe64(const std::uint8_t* p) {
    return GetLe32(p) | static_cast<std::uint64_t>(GetLe32(p + 4)) << 32;
}

inline std::uint32_t GetBe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Stores the low `width` bytes of `value`, least significant first.
inline void PutLe(std::uint8_t* p, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void PutLe16(std::uint8_t* p, std::uint32_t value) { PutLe(p, value, 2); }
inline void PutLe32(std::uint8_t* p, std::uint32_t value) { PutLe(p, value, 4); }

}  // namespace vkt
