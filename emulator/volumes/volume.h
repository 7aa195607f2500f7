// The storage behind the logger's logical unit 0: 512-byte sectors.
#pragma once

#include <cstdint>

namespace vkt::sim {

class Volume {
public:
    static constexpr std::uint32_t kSectorSize = 512;

    virtual ~Volume() = default;
    virtual std::uint64_t SectorCount() const = 0;
    // Fills count sectors from lba into out (count * 512 bytes). False when
    // the range leaves the volume or the backing store fails.
    virtual bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) = 0;
};

// A volume of zeroed sectors; costs no memory whatever its size.
class ZeroVolume final : public Volume {
public:
    explicit ZeroVolume(std::uint64_t sectors) : sectors_(sectors) {}
    std::uint64_t SectorCount() const override { return sectors_; }
    bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) override;

private:
    std::uint64_t sectors_;
};

}  // namespace vkt::sim
