/*
 * Serves sectors from an image file and, in copy-on-write mode, lays sectors written since over
 * them. Open checks the file and fixes the sector count, Read takes the bytes from the file and
 * then copies newer sectors from written_ over them, and Write changes written_ alone. lock_
 * guards that map; the file reads need no lock because pread does not use the shared file
 * position.
 */
#include "volumes/image_volume.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkt::sim {

std::shared_ptr<ImageVolume> ImageVolume::Open(const std::string& path, Mode mode, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(kSectorSize)) {
        *error = path + " is not an image file of at least one sector";
        ::close(fd);
        return nullptr;
    }
    // Integer division drops a partial last sector: 1300 bytes give 2 sectors. The volume takes
    // over fd and closes it in its destructor.
    return std::shared_ptr<ImageVolume>(new ImageVolume(fd, static_cast<std::uint64_t>(info.st_size) / kSectorSize, mode));
}

ImageVolume::~ImageVolume() { ::close(fd_); }

bool ImageVolume::Read(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
    // Subtracting, instead of adding lba + count, keeps a huge lba from wrapping round. lba ==
    // sectors_ passes with count 0 alone.
    if (lba > sectors_ || count > sectors_ - lba) return false;
    const std::size_t bytes = static_cast<std::size_t>(count) * kSectorSize;
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(lba * kSectorSize + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {  // the file shrank under us: what is gone reads as zero
            std::memset(out + done, 0, bytes - done);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = written_.lower_bound(lba); it != written_.end() && it->first < lba + count; ++it)
        std::memcpy(out + (it->first - lba) * kSectorSize, it->second.data(), kSectorSize);
    return true;
}

bool ImageVolume::Write(std::uint64_t lba, std::uint32_t count, const std::uint8_t* in) {
    if (mode_ != Mode::CopyOnWrite || lba > sectors_ || count > sectors_ - lba) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (std::uint32_t i = 0; i < count; ++i)
        std::memcpy(written_[lba + i].data(), in + static_cast<std::size_t>(i) * kSectorSize, kSectorSize);
    return true;
}

std::size_t ImageVolume::WrittenSectors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return written_.size();
}

}  // namespace vkt::sim
