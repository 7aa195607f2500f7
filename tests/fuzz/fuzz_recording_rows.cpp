// The rows of the recording list from any directory, for any number of rows
// a caller asks for: each row stays within its 60 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "logger/recording_list.h"
#include "logger/volume_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned int count = data[0] % 64;  // rows the caller allocated
    vkt::DirEntryList list;
    vkt::ParseDirectory(std::span<const std::uint8_t>(data + 1, size - 1), 0, data[0], &list);
    // Exactly count rows: AddressSanitizer catches a write behind the last one.
    auto rows = std::make_unique<std::uint8_t[]>(count * vkt::kFileInfoRowSize);
    vkt::FillFileInfoRows(list, rows.get(), count);
    for (unsigned int r = 0; r < count; ++r) {
        const std::uint8_t* row = rows.get() + r * vkt::kFileInfoRowSize;
        // The name field always ends within its 12 bytes.
        if (std::memchr(row, 0, 12) == nullptr) __builtin_trap();
    }
    (void)vkt::RecordingCount(list.Size());
    return 0;
}
