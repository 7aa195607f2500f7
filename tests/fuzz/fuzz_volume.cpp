// The volume and directory reader on any bytes: sector 0, the boot sector and
// the directory's sectors as the logger might deliver them, with every
// record's texts and sector numbers worked out as the exports do.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "logger/volume_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t first[vkt::kSectorSize] = {};
    std::uint8_t boot[vkt::kSectorSize] = {};
    std::size_t used = size < sizeof first ? size : sizeof first;
    std::memcpy(first, data, used);
    std::size_t more = size - used < sizeof boot ? size - used : sizeof boot;
    std::memcpy(boot, data + used, more);
    used += more;

    const vkt::BootParameters parameters = vkt::ParseBootParameters(boot);
    const std::uint32_t lba = vkt::DirectoryLba(vkt::PartitionStart(first), parameters);
    vkt::DirEntryList list;
    vkt::ParseDirectory(std::span<const std::uint8_t>(data + used, size - used), lba,
                        parameters.SectorsPerCluster(), &list);
    for (std::size_t i = 0; i < list.Size(); ++i) {
        const vkt::DirEntryRecord* record = list.At(i);
        char date[vkt::DirEntryRecord::kDateTextSize];
        char time[vkt::DirEntryRecord::kTimeTextSize];
        char name[vkt::DirEntryRecord::kNameTextSize];
        record->FormatDate(date);
        record->FormatTime(time);
        record->CopyRecordText(name);
        if (std::strlen(date) >= sizeof date || std::strlen(name) >= sizeof name) __builtin_trap();
        (void)record->GetFirstSector();
    }
    if (list.At(list.Size()) != nullptr) __builtin_trap();
    return 0;
}
