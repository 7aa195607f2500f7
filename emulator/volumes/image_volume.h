// A volume served from an image file of the whole unit (partition table in
// front), read sector by sector as the host asks, so that images of many GiB,
// sparse or not, cost no memory. Read-only, or copy-on-write: sectors written
// are kept in memory and the file is never changed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "volumes/volume.h"

namespace vkt::sim {

class ImageVolume final : public Volume {
public:
    enum class Mode { ReadOnly, CopyOnWrite };

    // Opens `path`; null with a reason in *error when it cannot be opened or
    // holds less than one sector. A partial last sector is not served.
    static std::shared_ptr<ImageVolume> Open(const std::string& path, Mode mode, std::string* error);
    ~ImageVolume() override;
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;

    std::uint64_t SectorCount() const override { return sectors_; }
    bool Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) override;
    // Keeps count sectors from `in` in memory (copy-on-write); false when
    // read-only or when the range leaves the volume.
    bool Write(std::uint64_t lba, std::uint32_t count, const std::uint8_t* in);
    std::size_t WrittenSectors() const;

private:
    ImageVolume(int fd, std::uint64_t sectors, Mode mode) : fd_(fd), sectors_(sectors), mode_(mode) {}

    const int fd_;
    const std::uint64_t sectors_;
    const Mode mode_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, std::array<std::uint8_t, kSectorSize>> written_;
};

}  // namespace vkt::sim
